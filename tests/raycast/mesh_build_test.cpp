#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "raycast/mesh_build.h"
#include "raycast/node_pool.h"
#include "raycast/support/fixtures.h"
#include "raycast/support/reference_mesh_bvh.h"

namespace {

struct LeafInfo {
    uint32_t first;
    uint32_t countField;
    int32_t depth;
    Box3 region;
};

// Leaves in left-to-right order with the region each one's ancestors' planes leave it.
void collectLeaves(const BvhNode& node, const Box3& region, int32_t depth, std::vector<LeafInfo>& out,
                   int32_t& maxDepth) {
    maxDepth = std::max(maxDepth, depth);
    if (isLeaf(node)) {
        out.push_back({leafFirst(node), leafCount(node), depth, region});
        return;
    }
    const int axis = int(node.word & 3);
    Box3 left = region, right = region;
    left.max[axis] = node.clipLeft;
    right.min[axis] = node.clipRight;
    collectLeaves(node.children[0], left, depth + 1, out, maxDepth);
    collectLeaves(node.children[1], right, depth + 1, out, maxDepth);
}

// Checks the hierarchy invariants every build must meet and answers the leaves.
std::vector<LeafInfo> checkInvariants(const Geometry& g, const std::vector<Triangle>& source) {
    const int32_t n = g.triangleCount;
    std::vector<LeafInfo> leaves;
    int32_t maxDepth = 0;
    collectLeaves(g.root, g.bounds, 0, leaves, maxDepth);
    EXPECT_LE(maxDepth, MAX_DEPTH);

    // Node words: a leaf keeps the fresh low bits 6, an interior word is exactly its axis.
    std::function<void(const BvhNode&)> words = [&](const BvhNode& node) {
        if (isLeaf(node)) {
            EXPECT_EQ(node.word & 7u, 6u);
            return;
        }
        EXPECT_LT(node.word, 3u);
        ASSERT_NE(node.children, nullptr);
        words(node.children[0]);
        words(node.children[1]);
    };
    words(g.root);

    // Leaves tile the triangle array left to right; the count field is the leaf's span, or 0 for
    // an empty leaf or one of 128 or more (only at the depth limit).
    for (size_t i = 0; i < leaves.size(); ++i) {
        const uint32_t end = i + 1 < leaves.size() ? leaves[i + 1].first : uint32_t(n);
        EXPECT_LE(leaves[i].first, end);
        const uint32_t span = end - leaves[i].first;
        if (leaves[i].countField != 0) {
            EXPECT_EQ(leaves[i].countField, span) << "leaf " << i;
        } else if (span != 0) {
            EXPECT_GE(span, 128u);
            EXPECT_EQ(leaves[i].depth, MAX_DEPTH);
        }
        // Every triangle lies inside its leaf's region, so queries that stay in a region see it.
        for (uint32_t t = leaves[i].first; t < end; ++t)
            for (int k = 0; k < 3; ++k)
                for (int a = 0; a < 3; ++a) {
                    EXPECT_GE(g.triangles[t].position[k][a], leaves[i].region.min[a]);
                    EXPECT_LE(g.triangles[t].position[k][a], leaves[i].region.max[a]);
                }
    }
    if (!leaves.empty()) {
        EXPECT_EQ(leaves[0].first, 0u);
    }

    // Chunks tile [0, n) in order, each at most MAX_CHUNK_TRIANGLES.
    int32_t next = 0;
    for (const DrawChunk& c : g.chunks->items()) {
        EXPECT_EQ(c.firstTriangle, next);
        EXPECT_GE(c.triangleCount, 1);
        EXPECT_LE(c.triangleCount, MAX_CHUNK_TRIANGLES);
        next = c.firstTriangle + c.triangleCount;
    }
    EXPECT_EQ(next, n);

    // The triangles are the source's, each exactly once.
    std::multiset<float> want, have;
    for (const Triangle& t : source) want.insert(triangleTag(t));
    for (int32_t i = 0; i < n; ++i) have.insert(triangleTag(g.triangles[i]));
    EXPECT_EQ(want, have);
    return leaves;
}

// Triangles in [1, 64) so that centre sums are exact whatever order they are added in.
std::vector<Triangle> randomSoup(size_t count, uint32_t seed, float size) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> where(1.0f, 60.0f), offset(-size, size);
    std::vector<Triangle> out;
    for (size_t i = 0; i < count; ++i) {
        const Vec4 c = v3(where(rng), where(rng), where(rng) * 0.2f + 1.0f);
        out.push_back(makeTriangle(add3(c, v3(offset(rng), offset(rng), offset(rng))),
                                   add3(c, v3(offset(rng), offset(rng), offset(rng))),
                                   add3(c, v3(offset(rng), offset(rng), offset(rng)))));
    }
    return out;
}

}  // namespace

TEST(NodePool, HandsOutPagesInOrderAndReleasesThemWhenEmpty) {
    NodePool& pool = nodePool();
    // Start on a page of our own: allocate until a fresh page entry appears.
    std::vector<void*> mine;
    const uint32_t before = pool.pages.count;
    while (pool.pages.count == before || pool.pages[pool.pages.count - 1].usedBlocks != 1)
        mine.push_back(allocNodePair(NODE_PAIR_BYTES));
    const uint32_t ownEntry = pool.pages.count - 1;
    char* page = pool.pages[ownEntry].page;
    EXPECT_EQ(mine.back(), page);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % NODE_PAGE_BYTES, 0u);
    for (int32_t i = 1; i < NODE_PAIRS_PER_PAGE; ++i) {
        void* p = allocNodePair(NODE_PAIR_BYTES);
        EXPECT_EQ(p, page + NODE_PAIR_BYTES * size_t(i));
        mine.push_back(p);
    }
    EXPECT_EQ(pool.pages[ownEntry].liveCount, NODE_PAIRS_PER_PAGE);
    // A full page: the next pair opens a new one.
    void* nextPage = allocNodePair(NODE_PAIR_BYTES);
    EXPECT_EQ(pool.pages.count, ownEntry + 2);
    EXPECT_EQ(nextPage, pool.pages[ownEntry + 1].page);

    // Freeing pairs of the last page never lets a later allocation hand out a live block.
    void* second = allocNodePair(NODE_PAIR_BYTES);
    freeNodePair(nextPage);
    void* third = allocNodePair(NODE_PAIR_BYTES);
    EXPECT_NE(third, second);
    EXPECT_EQ(third, static_cast<char*>(second) + NODE_PAIR_BYTES);
    freeNodePair(second);
    freeNodePair(third);
    EXPECT_EQ(pool.pages.count, ownEntry + 1);   // the emptied last page was released

    // Emptying our first page releases it too; a page from further back may move into its slot.
    for (size_t i = mine.size() - size_t(NODE_PAIRS_PER_PAGE); i < mine.size(); ++i) freeNodePair(mine[i]);
    EXPECT_EQ(pool.pages.count, ownEntry);
    mine.resize(mine.size() - size_t(NODE_PAIRS_PER_PAGE));
    for (void* p : mine) freeNodePair(p);
    EXPECT_LE(pool.pages.count, before);

    // Other sizes come from the general heap and go back there.
    void* odd = allocNodePair(64);
    const uint32_t pages = pool.pages.count;
    freeNodePair(odd);
    EXPECT_EQ(pool.pages.count, pages);
}

TEST(MeshBuild, SmallMeshesAreOneLeaf) {
    for (int count = 0; count < 4; ++count) {
        SCOPED_TRACE(count);
        std::vector<Triangle> tris;
        for (int i = 0; i < count; ++i)
            tris.push_back(makeTriangle(v3(float(i), 0, 0), v3(float(i) + 1, 0, 0), v3(float(i), 1, 0)));
        const OwnedGeometry g = buildMesh(tris);
        EXPECT_EQ(g->root.word, 6u + 8u * uint32_t(count));
        EXPECT_EQ(countBvhNodes(*g), 1);
        EXPECT_EQ(g->chunks->count, count ? 1u : 0u);
        if (count == 0) {
            EXPECT_EQ(g->bounds.min.x, 1e20f);
            EXPECT_EQ(g->bounds.max.x, -1e20f);
            EXPECT_EQ(g->maxMaterial, 0u);
        } else {
            EXPECT_EQ(g->bounds.min.x, 0.0f - 1e-5f);
            EXPECT_EQ(g->bounds.max.x, float(count) + 1e-5f);
            EXPECT_EQ(g->bounds.max.y, 1.0f + 1e-5f);
            EXPECT_EQ(uintptr_t(g->triangles) % 16, 0u);
        }
    }
}

TEST(MeshBuild, RefusesMoreTrianglesThanALeafCanAddress) {
    Geometry g;
    EXPECT_FALSE(buildGeometry(g, nullptr, MAX_MESH_TRIANGLES + 1, nullptr));
    EXPECT_EQ(g.triangleCount, 0);
    EXPECT_TRUE(isLeaf(g.root));
    releaseGeometry(g);
}

TEST(MeshBuild, GeneratedMeshesKeepTheInvariantsAndMatchTheReference) {
    struct Case {
        const char* name;
        std::vector<Triangle> triangles;
    };
    std::vector<Case> cases;
    cases.push_back({"interior", generateInterior(40000, 7)});   // several chunks
    cases.push_back({"soup", randomSoup(6000, 3, 0.8f)});
    cases.push_back({"slivers", randomSoup(3000, 5, 6.0f)});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        tagInOrder(c.triangles);
        const OwnedGeometry g = buildMesh(c.triangles);
        checkInvariants(*g, c.triangles);
        const ReferenceMeshBvh ref = buildReferenceMeshBvh(c.triangles);
        expectSameTreeAsReference(g->root, ref);
        ASSERT_EQ(ref.order.size(), size_t(g->triangleCount));
        for (int32_t i = 0; i < g->triangleCount; ++i)
            ASSERT_EQ(triangleTag(g->triangles[i]), float(ref.order[size_t(i)])) << "position " << i;
        ASSERT_EQ(ref.chunks.size(), g->chunks->count);
        for (uint32_t i = 0; i < g->chunks->count; ++i) {
            EXPECT_EQ((*g->chunks)[i].firstTriangle, ref.chunks[i].firstTriangle);
            EXPECT_EQ((*g->chunks)[i].triangleCount, ref.chunks[i].triangleCount);
        }
        if (c.triangles.size() > size_t(MAX_CHUNK_TRIANGLES)) {
            EXPECT_GT(g->chunks->count, 1u);
        }
    }
}

// Extent starts bunched together (one start shared by many triangles, many within a hair of each
// other, a few far away) in meshes around the size at which the gap sweep begins and above it.
TEST(MeshBuild, BunchedStartsMatchTheReference) {
    for (const size_t count : {size_t(1999), size_t(2000), size_t(2001), size_t(6000)}) {
        SCOPED_TRACE(count);
        std::mt19937 rng{uint32_t(count)};
        std::uniform_real_distribution<float> where(1.0f, 60.0f), hair(0.0f, 0.001f);
        std::vector<Triangle> tris;
        for (size_t i = 0; i < count; ++i) {
            Vec4 c = v3(where(rng), where(rng), where(rng));
            if (i % 4 == 0) c.x = 10.0f;
            if (i % 4 == 1) c.y = 20.0f + hair(rng);
            if (i % 4 == 2) c.z = i % 40 == 2 ? 60.0f : 30.0f + hair(rng);
            tris.push_back(makeTriangle(c, add3(c, v3(0.5f, 0.25f, 0.0f)), add3(c, v3(0.0f, 0.5f, 0.25f)), 2, 2,
                                        float(i)));
        }
        const OwnedGeometry g = buildMesh(tris);
        checkInvariants(*g, tris);
        const ReferenceMeshBvh ref = buildReferenceMeshBvh(tris);
        expectSameTreeAsReference(g->root, ref);
        ASSERT_EQ(ref.order.size(), size_t(g->triangleCount));
        for (int32_t i = 0; i < g->triangleCount; ++i)
            ASSERT_EQ(triangleTag(g->triangles[i]), float(ref.order[size_t(i)])) << "position " << i;
    }
}

TEST(MeshBuild, TwoClustersSplitAtTheMean) {
    std::vector<Triangle> tris;
    for (int i = 0; i < 50; ++i) {
        const float f = float(i) / 50.0f;
        tris.push_back(makeTriangle(v3(f * 0.9f, 0, 0), v3(f * 0.9f + 0.1f, 1, 0), v3(f * 0.9f, 0, 1)));
        tris.push_back(makeTriangle(v3(9 + f * 0.9f, 0, 0), v3(9 + f * 0.9f + 0.1f, 1, 0), v3(9 + f * 0.9f, 0, 1)));
    }
    const OwnedGeometry g = buildMesh(tris);
    ASSERT_FALSE(isLeaf(g->root));
    EXPECT_EQ(g->root.word, 0u);
    EXPECT_EQ(g->root.clipLeft, 0.9f * 49.0f / 50.0f + 0.1f + 0.0001f);
    EXPECT_EQ(g->root.clipRight, 9.0f - 0.0001f);
    checkInvariants(*g, tris);
}

TEST(MeshBuild, GapSweepSplitsWhereTheMeanFallsInsideACluster) {
    // 40 thin triangles side by side filling x in [0, 1] and four more in [5, 6]; all span the
    // full y and z range, so only x can split. The mean (about 0.95) cuts through the cluster;
    // the sweep finds the gap above 1.
    std::vector<Triangle> tris;
    for (int i = 0; i < 40; ++i) {
        const float x = float(i) * 0.025f;
        tris.push_back(makeTriangle(v3(x, 0, 0), v3(x + 0.025f, 1, 0), v3(x, 0, 1)));
    }
    for (int i = 0; i < 4; ++i) {
        const float x = 5.0f + float(i) * 0.25f;
        tris.push_back(makeTriangle(v3(x, 0, 0), v3(x + 0.25f, 1, 0), v3(x, 0, 1)));
    }
    const OwnedGeometry g = buildMesh(tris);
    ASSERT_FALSE(isLeaf(g->root));
    EXPECT_EQ(g->root.word, 0u);
    const float runMax = 39.0f * 0.025f + 0.025f;
    EXPECT_EQ(g->root.clipLeft, runMax + 0.0001f);
    EXPECT_EQ(g->root.clipRight, runMax);
    checkInvariants(*g, tris);
}

TEST(MeshBuild, EmptySpaceBesideAClusterIsCutOffIntoAnEmptyLeaf) {
    // A small cluster in the corner x, y in [0, 1] and a long one along y at x in [9, 10]: the
    // mean split separates them; the small cluster's node still spans y up to 10 and cuts it off.
    std::vector<Triangle> tris;
    for (int i = 0; i < 20; ++i) {
        const float f = float(i) / 20.0f;
        tris.push_back(makeTriangle(v3(f * 0.9f, f * 0.9f, 0), v3(f * 0.9f + 0.1f, f * 0.9f, 0.5f),
                                    v3(f * 0.9f, f * 0.9f + 0.1f, 1)));
        tris.push_back(makeTriangle(v3(9 + f * 0.9f, f * 9.5f, 0), v3(9 + f * 0.9f + 0.1f, f * 9.5f, 0.5f),
                                    v3(9 + f * 0.9f, f * 9.5f + 0.5f, 1)));
    }
    const OwnedGeometry g = buildMesh(tris);
    ASSERT_FALSE(isLeaf(g->root));
    ASSERT_EQ(g->root.word, 0u);
    const BvhNode& small = g->root.children[0];
    ASSERT_FALSE(isLeaf(small));
    EXPECT_EQ(small.word, 1u);   // cut along y
    const float tightMaxY = 19.0f / 20.0f * 0.9f + 0.1f;
    EXPECT_EQ(small.clipLeft, tightMaxY + 0.0001f);
    EXPECT_EQ(small.clipRight, tightMaxY + 0.0001f);
    const BvhNode& empty = small.children[1];
    EXPECT_TRUE(isLeaf(empty));
    EXPECT_EQ(leafCount(empty), 0u);
    EXPECT_EQ(leafFirst(empty), 20u);
    checkInvariants(*g, tris);
}

TEST(MeshBuild, CoincidentTrianglesAreHalvedByCount) {
    std::vector<Triangle> tris;
    for (int i = 0; i < 40; ++i) tris.push_back(makeTriangle(v3(0, 0, 0), v3(2, 0, 0), v3(0, 1, 0), 2, 2, float(i)));
    const OwnedGeometry g = buildMesh(tris);
    ASSERT_FALSE(isLeaf(g->root));
    EXPECT_EQ(g->root.word, 0u);   // longest axis x
    EXPECT_EQ(g->root.clipLeft, g->bounds.max.x);
    EXPECT_EQ(g->root.clipRight, g->bounds.min.x);
    for (int side = 0; side < 2; ++side) {
        const BvhNode& half = g->root.children[side];
        ASSERT_FALSE(isLeaf(half));
        for (int k = 0; k < 2; ++k) {
            EXPECT_TRUE(isLeaf(half.children[k]));
            EXPECT_EQ(leafCount(half.children[k]), 10u);
        }
    }
    // Halving keeps the order.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(triangleTag(g->triangles[i]), float(i));
    EXPECT_EQ(countBvhNodes(*g), 7);
    checkInvariants(*g, tris);
}

namespace {

// Nested triangles, each spanning two axes of a cube at the cube's face on the third axis, the
// axis turning and the cube shrinking threefold each time: every triangle is split off alone,
// followed by empty-space cuts, so the chain reaches the depth limit with the few bottom
// triangles still together.
std::vector<Triangle> nestedFrames(int frames, int bottom) {
    std::vector<Triangle> t;
    double size = 1e5;
    for (int k = 0; k < frames; ++k, size /= 3.0) {
        const int a = k % 3, b = (a + 1) % 3, c = (a + 2) % 3;
        const float l = float(size);
        Vec4 p0 = v3(0, 0, 0);
        p0[a] = l;
        p0[b] = -l;
        p0[c] = -l;
        Vec4 p1 = p0, p2 = p0;
        p1[b] = l;
        p2[b] = 0.0f;
        p2[c] = l;
        t.push_back(makeTriangle(p0, p1, p2));
    }
    const float l = float(size), s = l * 0.1f;
    for (int i = 0; i < bottom; ++i) {
        const float x = l * (-0.5f + float(i) / float(bottom));
        t.push_back(makeTriangle(v3(x, -s, -s), v3(x + s, s, -s), v3(x, 0, s)));
    }
    tagInOrder(t);
    return t;
}

}  // namespace

TEST(MeshBuild, TheDepthLimitEndsAChainWithALeaf) {
    const std::vector<Triangle> tris = nestedFrames(17, 6);
    const OwnedGeometry g = buildMesh(tris);
    const std::vector<LeafInfo> leaves = checkInvariants(*g, tris);
    // The bottom cluster (which a split would separate) ends in one leaf at the limit.
    bool deepLeaf = false;
    for (size_t i = 0; i + 1 < leaves.size(); ++i)
        if (leaves[i].depth == MAX_DEPTH && leaves[i + 1].first - leaves[i].first >= 4) deepLeaf = true;
    EXPECT_TRUE(deepLeaf);
    const ReferenceMeshBvh ref = buildReferenceMeshBvh(tris);
    expectSameTreeAsReference(g->root, ref);
}

// Inside a right child the triangles run in reversed order: halving by count, leaves at the
// depth limit and plain leaves there must keep the order the reference's partitions give.
TEST(MeshBuild, OrderInsideRightChildrenMatchesTheReference) {
    const auto spread = [](float x0, int count) {
        std::vector<Triangle> t;
        for (int i = 0; i < count; ++i) {
            const float x = x0 + float(i % 10), y = float(i / 10);
            t.push_back(makeTriangle(v3(x, y, 0), v3(x + 0.5f, y, 0), v3(x, y + 0.5f, 0.5f)));
        }
        return t;
    };
    const auto stack = [](float x0, int count) {
        return std::vector<Triangle>(size_t(count), makeTriangle(v3(x0, 0, 0), v3(x0 + 2, 0, 0), v3(x0, 1, 0)));
    };
    const auto join = [](std::initializer_list<std::vector<Triangle>> parts) {
        std::vector<Triangle> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const struct {
        const char* name;
        std::vector<Triangle> triangles;
    } cases[] = {
        {"a stack split off to the right, then halved", join({spread(0, 30), stack(1000, 40)})},
        {"a stack behind two right turns", join({spread(0, 30), spread(1000, 30), stack(2000, 40)})},
        {"a stack in a left child of a right child", join({spread(0, 30), stack(1000, 40), spread(2000, 60)})},
        {"the depth limit inside a right child", join({spread(-3e5f, 30), nestedFrames(17, 6)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectSameBuildAsReference(c.triangles);
    }
}

TEST(MeshBuild, PackLeafKeepsTheLowBitsAndDropsLargeCounts) {
    BvhNode node;
    packLeaf(node, 5, 3);
    EXPECT_EQ(node.word, 6u + 8u * 3u + 1024u * 5u);
    packLeaf(node, 7, 127);
    EXPECT_EQ(node.word, 6u + 8u * 127u + 1024u * 7u);
    packLeaf(node, 7, 128);
    EXPECT_EQ(node.word, 6u + 1024u * 7u);
}
