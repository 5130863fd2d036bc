// Small ranges whose gap sweep finds gaps along several axes at the same entry of the sorted
// lists, along some axes and not others, or runs with a NaN end on one axis only: the three
// axes are swept side by side, and each must find exactly its own gaps.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "raycast/mesh_build.h"
#include "raycast/support/fixtures.h"
#include "raycast/support/reference_mesh_bvh.h"

namespace {

// A small triangle at c, reaching at most size along every axis.
Triangle near(const Vec4& c, std::mt19937& rng, float size) {
    std::uniform_real_distribution<float> reach(0.05f, size);
    return makeTriangle(c, add3(c, v3(reach(rng), reach(rng), 0.0f)), add3(c, v3(0.0f, reach(rng), reach(rng))));
}

struct Layout {
    const char* name;
    // The place of cluster k of a layout (clusters of a few triangles each).
    std::function<Vec4(size_t k, std::mt19937& rng)> cluster;
};

const std::vector<Layout>& layouts() {
    static const std::vector<Layout> all = {
        // Every gap between clusters lies on all three axes at the same sorted entry.
        {"clusters on the diagonal", [](size_t k, std::mt19937&) { return v3(float(k) * 7.0f, float(k) * 7.0f, float(k) * 7.0f); }},
        // Gaps along x only; y and z overlap throughout.
        {"clusters along x", [](size_t k, std::mt19937& rng) {
             std::uniform_real_distribution<float> where(0.0f, 1.0f);
             return v3(float(k) * 5.0f, where(rng), where(rng));
         }},
        // Gaps along z only, three clusters to one of the others: the mean falls inside a cluster.
        {"clusters along z", [](size_t k, std::mt19937& rng) {
             std::uniform_real_distribution<float> where(0.0f, 1.0f);
             return v3(where(rng), where(rng), float(k % 3 == 2 ? 2 : k % 3) * 5.0f + float(k / 3) * 20.0f);
         }},
        // Gaps along y and z at different entries: the clusters' order differs per axis.
        {"clusters in a shuffled grid", [](size_t k, std::mt19937&) {
             return v3(float(k % 4) * 6.0f, float((k * 3) % 7) * 6.0f, float((k * 5) % 11) * 6.0f);
         }},
        // Gaps only just wider than the clip margin beside ones just narrower.
        {"gaps at the margin", [](size_t k, std::mt19937&) {
             const float x = float(k) * 1.0f + (k % 2 ? 0.00005f : 0.0002f);
             return v3(x, float(k / 3) * 4.0f, 0.0f);
         }},
    };
    return all;
}

std::vector<Triangle> clusters(const Layout& layout, size_t count, std::mt19937& rng) {
    std::vector<Triangle> out;
    for (size_t k = 0; out.size() < count; ++k) {
        const Vec4 c = layout.cluster(k, rng);
        const size_t size = 1 + rng() % 5;
        for (size_t i = 0; i < size && out.size() < count; ++i) out.push_back(near(c, rng, 0.8f));
    }
    return out;
}

TEST(MeshBuildSmall, GapsOnSeveralAxesMatchTheReference) {
    for (const Layout& layout : layouts()) {
        for (const size_t count : {size_t(4), size_t(6), size_t(9), size_t(17), size_t(64), size_t(300)}) {
            SCOPED_TRACE(std::string(layout.name) + ", " + std::to_string(count) + " triangles");
            std::mt19937 rng{uint32_t(count * 13 + 5)};
            expectSameBuildAsReference(clusters(layout, count, rng));
        }
    }
}

// A triangle whose x coordinates are a NaN with the sign bit set sorts first along x, so the x
// sweep's running end is NaN and finds no gap; the y and z sweeps, which run beside it, must
// still find theirs. Clusters apart along y only: the root splits along y, as the reference does.
TEST(MeshBuildSmall, ANaNEndAlongOneAxisLeavesTheOthersGaps) {
    const float nan = std::copysign(std::numeric_limits<float>::quiet_NaN(), -1.0f);
    for (const size_t count : {size_t(12), size_t(40), size_t(500)}) {
        SCOPED_TRACE(count);
        std::mt19937 rng{uint32_t(count)};
        std::uniform_real_distribution<float> inside(0.0f, 0.9f);
        std::vector<Triangle> tris;
        for (size_t i = 0; i < count; ++i) {
            // Three clusters, the mean inside the middle one.
            const float y = float(i % 3) * 30.0f + 1.0f + inside(rng);
            tris.push_back(makeTriangle(v3(1.0f, y, 1.0f), v3(60.0f, y + 0.1f, 30.0f), v3(30.0f, y, 60.0f)));
        }
        tris.insert(tris.begin() + std::ptrdiff_t(count / 2),
                    makeTriangle(v3(nan, 2.0f, 2.0f), v3(nan, 2.5f, 2.0f), v3(nan, 2.0f, 2.5f)));
        const OwnedGeometry g = buildMesh(tris);
        ASSERT_EQ(g->triangleCount, int32_t(tris.size()));
        ASSERT_FALSE(isLeaf(g->root));
        EXPECT_EQ(g->root.word & 3u, 1u);
        expectSameBuildAsReference(tris);
    }
}

}  // namespace
