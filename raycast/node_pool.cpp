#include "raycast/node_pool.h"
#include "common/large_block.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

// Page base address -> index of its entry in NodePool::pages.
struct NodePageIndex {
    std::unordered_map<uintptr_t, uint32_t> entries;
    uintptr_t lastPage = 0;   // the page found last, checked first: frees come in runs per page
    uint32_t lastEntry = 0;
};

namespace {

// Page memory comes from 2 MiB slabs marked for a huge page, so that a large build does not take
// a page fault for every 4 KiB of nodes; the builds that write into a slab make it resident. A
// slab hands out its pages once each, in order; when the last of them is released, the slab
// waits, idle, to become the next one. Up to KEPT_RESIDENT_SLABS idle slabs (32 MiB, the nodes
// of a mesh of about a million triangles) keep their memory and are taken first, so that the
// next build or load does not fault in and zero fresh pages for its nodes; the memory of any
// further idle slab goes back to the kernel.
//
// Slabs are mapped sixteen at a time, without the pool's lock, and never unmapped: changing the
// mappings of a process waits for the page faults of all its threads (and stops new ones), which
// while meshes are built on many threads at once takes milliseconds per call.
constexpr size_t SLAB_BYTES = size_t(2) << 20;
constexpr int32_t PAGES_PER_SLAB = int32_t(SLAB_BYTES / NODE_PAGE_BYTES);
constexpr size_t SLABS_PER_MAPPING = 16;
constexpr size_t KEPT_RESIDENT_SLABS = 16;

struct Slab {
    char* memory = nullptr;
    int32_t handedOut = 0;
    int32_t live = 0;
};

struct SlabSet {
    std::unordered_map<uintptr_t, Slab> slabs;   // by base address, those in use
    Slab* current = nullptr;
    std::vector<char*> idle;   // mapped, holding no memory, waiting to become a slab
    std::vector<char*> warm;   // idle but still resident, taken first
};

SlabSet& slabSet() {
    static SlabSet* set = new SlabSet;
    return *set;
}

// With the pool's lock held (guard): the next page of the current slab. When the slab is used
// up, the next comes from the idle ones; when there are none, the lock is let go while more are
// mapped (another thread may map some at the same time: they all become idle slabs).
char* allocPage(std::unique_lock<std::mutex>& guard) {
    SlabSet& set = slabSet();
    while (!set.current || set.current->handedOut == PAGES_PER_SLAB) {
        if (set.idle.empty() && set.warm.empty()) {
            guard.unlock();
            auto* mapped = static_cast<char*>(mapHugePageBlock(SLABS_PER_MAPPING * SLAB_BYTES, false));
            guard.lock();
            for (size_t k = SLABS_PER_MAPPING; k-- > 0;) set.idle.push_back(mapped + k * SLAB_BYTES);
            continue;
        }
        std::vector<char*>& from = set.warm.empty() ? set.idle : set.warm;
        char* memory = from.back();
        from.pop_back();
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
    if (set.warm.size() < KEPT_RESIDENT_SLABS) {
        set.warm.push_back(slab.memory);
    } else {
        releasePages(slab.memory, SLAB_BYTES);
        set.idle.push_back(slab.memory);
    }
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

// With the lock held (guard): the last page, opening a new one when it has no block left.
NodePage& pageWithRoom(NodePool& pool, std::unique_lock<std::mutex>& guard) {
    if (pool.pages.count == 0 || pool.pages[pool.pages.count - 1].usedBlocks >= NODE_PAIRS_PER_PAGE) {
        // Pages are aligned to their size, so a block's page is found by masking its address.
        char* page = allocPage(guard);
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
    std::unique_lock guard(poolLock());
    NodePage& page = pageWithRoom(pool, guard);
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
    std::unique_lock guard(poolLock());
    NodePage& last = pageWithRoom(pool, guard);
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
