#include "raycast/node_pool.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

// Page base address -> index of its entry in NodePool::pages.
struct NodePageIndex {
    std::unordered_map<uintptr_t, uint32_t> entries;
    uintptr_t lastPage = 0;   // the page found last, checked first: frees come in runs per page
    uint32_t lastEntry = 0;
};

namespace {

// Page memory comes from 2 MiB slabs marked for huge pages, so that a large build does not take
// a page fault for every 4 KiB of nodes. A slab hands out its pages once each, in order, and is
// released when the last of them is.
constexpr size_t SLAB_BYTES = size_t(2) << 20;
constexpr int32_t PAGES_PER_SLAB = int32_t(SLAB_BYTES / NODE_PAGE_BYTES);

struct Slab {
    char* memory = nullptr;
    int32_t handedOut = 0;
    int32_t live = 0;
};

struct SlabSet {
    std::unordered_map<uintptr_t, Slab> slabs;   // by base address
    Slab* current = nullptr;
};

SlabSet& slabSet() {
    static SlabSet* set = new SlabSet;
    return *set;
}

char* allocPage() {
    SlabSet& set = slabSet();
    if (!set.current || set.current->handedOut == PAGES_PER_SLAB) {
        auto* memory = static_cast<char*>(std::aligned_alloc(SLAB_BYTES, SLAB_BYTES));
        if (!memory) std::abort();
        madvise(memory, SLAB_BYTES, MADV_HUGEPAGE);
        set.current = &set.slabs[reinterpret_cast<uintptr_t>(memory)];
        set.current->memory = memory;
    }
    Slab& slab = *set.current;
    ++slab.live;
    return slab.memory + NODE_PAGE_BYTES * size_t(slab.handedOut++);
}

void freePage(char* page) {
    SlabSet& set = slabSet();
    const auto it = set.slabs.find(reinterpret_cast<uintptr_t>(page) & ~uintptr_t(SLAB_BYTES - 1));
    if (it == set.slabs.end()) return;
    Slab& slab = it->second;
    if (--slab.live > 0) return;
    std::free(slab.memory);
    if (set.current == &slab) set.current = nullptr;
    set.slabs.erase(it);
}

uintptr_t pageBase(const void* p) { return reinterpret_cast<uintptr_t>(p) & ~uintptr_t(NODE_PAGE_BYTES - 1); }

bool findEntry(NodePool& pool, const void* block, uint32_t& entry) {
    NodePageIndex& index = *pool.index;
    const uintptr_t base = pageBase(block);
    if (base == index.lastPage && index.lastEntry < pool.pages.count &&
        reinterpret_cast<uintptr_t>(pool.pages[index.lastEntry].page) == base) {
        entry = index.lastEntry;
        return true;
    }
    const auto it = index.entries.find(base);
    if (it == index.entries.end()) return false;
    entry = it->second;
    index.lastPage = base;
    index.lastEntry = entry;
    return true;
}

}  // namespace

NodePool& nodePool() {
    static NodePool pool{GrowArray<NodePage>(32), new NodePageIndex};
    return pool;
}

void* allocNodePair(size_t size) {
    if (size != NODE_PAIR_BYTES) {
        void* p = std::malloc(size ? size : 1);
        if (!p) std::abort();
        return p;
    }
    NodePool& pool = nodePool();
    if (pool.pages.count == 0 || pool.pages[pool.pages.count - 1].usedBlocks >= NODE_PAIRS_PER_PAGE) {
        // Pages are aligned to their size, so a block's page is found by masking its address.
        char* page = allocPage();
        pool.pages.append(NodePage{0, 0, page});
        pool.index->entries[reinterpret_cast<uintptr_t>(page)] = pool.pages.count - 1;
    }
    NodePage& last = pool.pages[pool.pages.count - 1];
    void* block = last.page + NODE_PAIR_BYTES * size_t(last.usedBlocks);
    ++last.usedBlocks;
    ++last.liveCount;
    return block;
}

void freeNodePair(void* block) {
    if (!block) return;
    NodePool& pool = nodePool();
    uint32_t entry;
    if (!findEntry(pool, block, entry)) {
        std::free(block);
        return;
    }
    NodePage& page = pool.pages[entry];
    if (--page.liveCount > 0) return;
    NodePageIndex& index = *pool.index;
    index.entries.erase(reinterpret_cast<uintptr_t>(page.page));
    freePage(page.page);
    const uint32_t lastEntry = pool.pages.count - 1;
    if (entry != lastEntry) {
        pool.pages[entry] = pool.pages[lastEntry];
        index.entries[reinterpret_cast<uintptr_t>(pool.pages[entry].page)] = entry;
    }
    pool.pages.count = lastEntry;
    index.lastPage = 0;
}

BvhNode* newNodePair() {
    auto* pair = static_cast<BvhNode*>(allocNodePair(NODE_PAIR_BYTES));
    new (&pair[0]) BvhNode();
    new (&pair[1]) BvhNode();
    return pair;
}
