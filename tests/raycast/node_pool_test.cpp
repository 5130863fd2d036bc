// The node pool used from several threads at once, with and without per-thread runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "raycast/node_pool.h"

namespace {

// Allocates count pairs, each filled with its owner's mark, and appends them to pairs.
void appendMarked(std::vector<char*>& pairs, size_t count, char mark, bool cached) {
    auto take = [&] {
        for (size_t i = 0; i < count; ++i) {
            auto* p = static_cast<char*>(allocNodePair(NODE_PAIR_BYTES));
            std::memset(p, mark, NODE_PAIR_BYTES);
            pairs.push_back(p);
        }
    };
    if (cached) {
        NodePairCache cache;
        take();
    } else {
        take();
    }
}

std::vector<char*> allocMarked(size_t count, char mark, bool cached) {
    std::vector<char*> pairs;
    appendMarked(pairs, count, mark, cached);
    return pairs;
}

// Allocates pairs until the newest page holds exactly one, the last of them; answers them all.
std::vector<void*> fillToFreshPage(NodePool& pool) {
    std::vector<void*> filler;
    const uint32_t before = pool.pages.count;
    while (pool.pages.count == before || pool.pages[pool.pages.count - 1].usedBlocks != 1)
        filler.push_back(allocNodePair(NODE_PAIR_BYTES));
    return filler;
}

}  // namespace

TEST(NodePoolThreads, PairsOfConcurrentThreadsNeverOverlapAndAllPagesGoBack) {
    NodePool& pool = nodePool();
    const uint32_t pagesBefore = pool.pages.count;
    constexpr int THREADS = 8;
    constexpr size_t PAIRS = 20000;
    std::vector<std::vector<char*>> owned(THREADS);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&owned, t] { owned[size_t(t)] = allocMarked(PAIRS, char('a' + t), t % 2 == 0); });
    }
    std::vector<char*> all;
    for (int t = 0; t < THREADS; ++t) {
        for (char* p : owned[size_t(t)]) {
            // Nobody else wrote into this thread's pairs.
            ASSERT_EQ(p[0], char('a' + t));
            ASSERT_EQ(p[NODE_PAIR_BYTES - 1], char('a' + t));
            all.push_back(p);
        }
    }
    std::sort(all.begin(), all.end());
    for (size_t i = 1; i < all.size(); ++i) ASSERT_GE(all[i] - all[i - 1], ptrdiff_t(NODE_PAIR_BYTES));
    // Freed from other threads than the ones that allocated them, all at once.
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&owned, t] {
                for (char* p : owned[size_t((t + 3) % THREADS)]) freeNodePair(p);
            });
    }
    EXPECT_LE(pool.pages.count, pagesBefore);
}

TEST(NodePoolThreads, ACacheGivesBackWhatItDidNotHandOut) {
    NodePool& pool = nodePool();
    // Start on a fresh page so the run is the last thing handed out of it.
    const uint32_t before = pool.pages.count;
    std::vector<void*> filler = fillToFreshPage(pool);
    const uint32_t entry = pool.pages.count - 1;
    void* a;
    void* b;
    {
        NodePairCache outer;
        {
            NodePairCache inner;   // nested: the run stays until the outer one goes
            a = allocNodePair(NODE_PAIR_BYTES);
        }
        b = allocNodePair(NODE_PAIR_BYTES);
        EXPECT_GT(pool.pages[entry].usedBlocks, 3);   // a run is reserved
    }
    EXPECT_EQ(a, pool.pages[entry].page + NODE_PAIR_BYTES);
    EXPECT_EQ(b, pool.pages[entry].page + 2 * NODE_PAIR_BYTES);
    EXPECT_EQ(pool.pages[entry].usedBlocks, 3);   // the unused rest of the run is free again
    EXPECT_EQ(pool.pages[entry].liveCount, 3);
    void* c = allocNodePair(NODE_PAIR_BYTES);
    EXPECT_EQ(c, pool.pages[entry].page + 3 * NODE_PAIR_BYTES);
    // The page goes with its last live pair.
    freeNodePair(a);
    freeNodePair(b);
    freeNodePair(c);
    freeNodePair(filler.back());
    filler.pop_back();
    EXPECT_EQ(pool.pages.count, entry);
    for (void* p : filler) freeNodePair(p);
    EXPECT_LE(pool.pages.count, before);
}

TEST(NodePoolThreads, ARunCutByAnotherThreadStillLetsItsPageGo) {
    NodePool& pool = nodePool();
    std::vector<void*> filler = fillToFreshPage(pool);
    const uint32_t entry = pool.pages.count - 1;
    void* mine;
    std::vector<void*> theirs;
    int32_t reserved = 0;
    {
        NodePairCache cache;
        mine = allocNodePair(NODE_PAIR_BYTES);
        reserved = pool.pages[entry].usedBlocks - 1;
        // Another thread takes pairs after this run, so the run's rest cannot be handed back.
        std::jthread([&theirs] {
            for (int i = 0; i < 3; ++i) theirs.push_back(allocNodePair(NODE_PAIR_BYTES));
        }).join();
    }
    ASSERT_GT(reserved, 1);
    ASSERT_LT(reserved + 4, NODE_PAIRS_PER_PAGE);
    EXPECT_EQ(theirs[0], pool.pages[entry].page + NODE_PAIR_BYTES * size_t(1 + reserved));
    EXPECT_EQ(pool.pages[entry].usedBlocks, 1 + reserved + 3);   // the rest stays handed out
    EXPECT_EQ(pool.pages[entry].liveCount, 1 + 1 + 3);           // but does not count as live
    freeNodePair(mine);
    for (void* p : theirs) freeNodePair(p);
    freeNodePair(filler.back());
    filler.pop_back();
    EXPECT_EQ(pool.pages.count, entry);   // the page went with its last live pair
    for (void* p : filler) freeNodePair(p);
}

TEST(NodePoolMemory, ReleasedSlabsAreReused) {
    // Rounds of pairs filling three 2 MiB slabs, all freed after each round: the later rounds
    // take their pages from the released slabs (a pool that mapped new ones every round would
    // spread over three more slabs a round).
    constexpr size_t SLAB = size_t(2) << 20;
    constexpr size_t PAIRS = 3 * SLAB / NODE_PAIR_BYTES;
    std::vector<uintptr_t> slabs;
    for (int round = 0; round < 12; ++round) {
        const std::vector<char*> pairs = allocMarked(PAIRS, char('a' + round), round % 2 == 0);
        for (char* p : pairs) slabs.push_back(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(SLAB - 1));
        for (char* p : pairs) freeNodePair(p);
    }
    std::sort(slabs.begin(), slabs.end());
    slabs.erase(std::unique(slabs.begin(), slabs.end()), slabs.end());
    EXPECT_LE(slabs.size(), 8u);
    EXPECT_EQ(nodePool().pages.count, 0u);
}

namespace {

size_t residentBytes() {
    size_t pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%zu %zu", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * size_t(sysconf(_SC_PAGESIZE));
}

}  // namespace

TEST(NodePoolMemory, KeepsSixteenIdleSlabsResidentAndGivesTheRestBack) {
    // Pairs over 40 slabs, all freed: the pool keeps 16 slabs' memory for the next build and
    // gives the other 24 back to the kernel; the next 15 slabs' worth of pairs reuse the kept
    // memory instead of faulting in fresh pages. The list of pairs is allocated before the first
    // measurement, so that only the pool's memory comes and goes.
    constexpr size_t SLAB = size_t(2) << 20;
    constexpr size_t MiB = size_t(1) << 20;
    const auto pairsFor = [](size_t slabs) { return slabs * SLAB / NODE_PAIR_BYTES; };
    std::vector<char*> pairs;
    pairs.reserve(pairsFor(40));
    const auto freeAll = [&pairs] {
        for (char* p : pairs) freeNodePair(p);
        pairs.clear();
    };
    appendMarked(pairs, pairsFor(40), 'x', true);
    const size_t full = residentBytes();
    freeAll();
    const size_t idle = residentBytes();
    EXPECT_GE(full - idle, 24 * SLAB - 4 * MiB) << "idle slabs beyond the kept ones stay resident";
    EXPECT_LE(full - idle, 24 * SLAB + 4 * MiB) << "the kept slabs were given back";

    appendMarked(pairs, pairsFor(15), 'y', true);
    EXPECT_LE(residentBytes(), idle + 4 * MiB) << "the kept slabs were not reused";
    freeAll();
    EXPECT_EQ(nodePool().pages.count, 0u);
}
