// The process-wide pool that hands out the child pairs of both hierarchies.
//
// Pairs come from 16 KiB pages, handed out in order from the last page; a page is released when
// its last live pair is freed. Blocks of a page are never handed out twice, so freeing a pair
// never lets a later allocation reuse memory that another pair still occupies. Allocating and
// freeing are safe from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/grow_array.h"
#include "scene/mesh.h"

inline constexpr size_t NODE_PAIR_BYTES = 2 * sizeof(BvhNode);
inline constexpr size_t NODE_PAGE_BYTES = 16384;
inline constexpr int32_t NODE_PAIRS_PER_PAGE = int32_t(NODE_PAGE_BYTES / NODE_PAIR_BYTES);

struct NodePage {
    int32_t liveCount;    // pairs of this page still in use
    int32_t usedBlocks;   // blocks handed out so far; only grows
    char* page;
};

struct NodePageIndex;   // page address -> entry, so a free finds its page without a scan

struct NodePool {
    GrowArray<NodePage> pages{32};
    NodePageIndex* index = nullptr;
};

// The one pool of the process, created on first use.
NodePool& nodePool();

// A request of NODE_PAIR_BYTES comes from the pool, any other size from the general heap.
void* allocNodePair(size_t size);
// Returns a block to its page (releasing the page when it was the page's last live block);
// a pointer that lies in no page goes back to the general heap. Null is ignored.
void freeNodePair(void* block);

// While one lives on a thread, that thread's pairs come from runs of pairs reserved under one
// lock each, so that hierarchies built on many threads at once do not queue for the pool. What
// is left of the run goes back when the last cache of the thread goes. Scoped to one build.
struct NodePairCache {
    NodePairCache();
    ~NodePairCache();
    NodePairCache(const NodePairCache&) = delete;
    NodePairCache& operator=(const NodePairCache&) = delete;
};

// A pair from the pool with both nodes fresh (word 6, no children).
BvhNode* newNodePair();
