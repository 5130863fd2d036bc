#include "raycast/node_pool.h"
#include "raycast/large_block.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

// Page base address -> index of its entry in NodePool::pages.
struct NodePageIndex {
    std::unordered_map<uintptr_t, uint32_t> entries;
    uintptr_t lastPage = 0;   // the page found last, checked first: frees come in runs per page
    uint32_t lastEntry = 0;
};

namespace {

// Page memory comes from 2 MiB slabs mapped for a huge page and made resident at once, so that
// a large build does not take a page fault for every 4 KiB of nodes. A slab hands out its pages
// once each, in order, and is unmapped when the last of them is released.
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
        auto* memory = static_cast<char*>(mapHugePageBlock(SLAB_BYTES));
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
    unmapBlock(slab.memory, SLAB_BYTES);
    if (set.current == &slab) set.current = nullptr;
    set.slabs.erase(it);
}

// Guards the pool, its index and the slabs: meshes are built on several threads at once.
std::mutex& poolLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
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

namespace {

// Pairs reserved for this thread while a NodePairCache lives on it: from next on, left of them,
// all on one page.
struct ReservedRun {
    int32_t depth = 0;   // caches alive on the thread
    char* next = nullptr;
    int32_t left = 0;
};
thread_local ReservedRun reserved;

// Pairs a cached thread reserves at a time.
constexpr int32_t RUN_PAIRS = 32;

// With the lock held: the last page, opening a new one when it has no block left.
NodePage& pageWithRoom(NodePool& pool) {
    if (pool.pages.count == 0 || pool.pages[pool.pages.count - 1].usedBlocks >= NODE_PAIRS_PER_PAGE) {
        // Pages are aligned to their size, so a block's page is found by masking its address.
        char* page = allocPage();
        pool.pages.append(NodePage{0, 0, page});
        pool.index->entries[reinterpret_cast<uintptr_t>(page)] = pool.pages.count - 1;
    }
    return pool.pages[pool.pages.count - 1];
}

// With the lock held: count live pairs of entry's page are gone; the page goes with its last.
void dropLive(NodePool& pool, uint32_t entry, int32_t count) {
    NodePage& page = pool.pages[entry];
    page.liveCount -= count;
    if (page.liveCount > 0) return;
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

// Reserves the next run for this thread: live from now on, handed out without the lock.
void reserveRun(NodePool& pool) {
    std::lock_guard guard(poolLock());
    NodePage& page = pageWithRoom(pool);
    const int32_t count = std::min(RUN_PAIRS, NODE_PAIRS_PER_PAGE - page.usedBlocks);
    reserved.next = page.page + NODE_PAIR_BYTES * size_t(page.usedBlocks);
    reserved.left = count;
    page.usedBlocks += count;
    page.liveCount += count;
}

// Gives back what is left of this thread's run: the blocks become free again when they are
// still the last handed out of their page, else they only stop counting as live.
void returnRun(NodePool& pool) {
    if (reserved.left == 0) return;
    std::lock_guard guard(poolLock());
    uint32_t entry;
    if (findEntry(pool, reserved.next, entry)) {
        NodePage& page = pool.pages[entry];
        const auto end = reserved.next + NODE_PAIR_BYTES * size_t(reserved.left);
        if (end == page.page + NODE_PAIR_BYTES * size_t(page.usedBlocks)) page.usedBlocks -= reserved.left;
        dropLive(pool, entry, reserved.left);
    }
    reserved.next = nullptr;
    reserved.left = 0;
}

}  // namespace

NodePairCache::NodePairCache() { ++reserved.depth; }

NodePairCache::~NodePairCache() {
    if (--reserved.depth == 0) returnRun(nodePool());
}

void* allocNodePair(size_t size) {
    if (size != NODE_PAIR_BYTES) {
        void* p = std::malloc(size ? size : 1);
        if (!p) std::abort();
        return p;
    }
    NodePool& pool = nodePool();
    if (reserved.depth > 0) {
        if (reserved.left == 0) reserveRun(pool);
        void* block = reserved.next;
        reserved.next += NODE_PAIR_BYTES;
        --reserved.left;
        return block;
    }
    std::lock_guard guard(poolLock());
    NodePage& last = pageWithRoom(pool);
    void* block = last.page + NODE_PAIR_BYTES * size_t(last.usedBlocks);
    ++last.usedBlocks;
    ++last.liveCount;
    return block;
}

void freeNodePair(void* block) {
    if (!block) return;
    NodePool& pool = nodePool();
    std::unique_lock guard(poolLock());
    uint32_t entry;
    if (!findEntry(pool, block, entry)) {
        guard.unlock();
        std::free(block);
        return;
    }
    dropLive(pool, entry, 1);
}

BvhNode* newNodePair() {
    auto* pair = static_cast<BvhNode*>(allocNodePair(NODE_PAIR_BYTES));
    new (&pair[0]) BvhNode();
    new (&pair[1]) BvhNode();
    return pair;
}
