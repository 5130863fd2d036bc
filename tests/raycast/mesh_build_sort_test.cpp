// Meshes below the sweep limit whose extent starts stress the ordering the gap sweep reads:
// equal starts, starts a float step apart, runs of equal starts, bunched starts beside a far
// one, signed zeros, spans too wide for a float difference, extents beyond an empty box's bounds
// and NaN starts.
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

// A triangle whose extent starts at lo on every axis and reaches at most size beyond it.
Triangle fromCorner(const Vec4& lo, std::mt19937& rng, float size) {
    std::uniform_real_distribution<float> reach(0.05f, size);
    const Vec4 a = add3(lo, v3(reach(rng), reach(rng), 0.0f));
    const Vec4 b = add3(lo, v3(0.0f, reach(rng), reach(rng)));
    return makeTriangle(lo, a, b);
}

struct Soup {
    const char* name;
    std::function<std::vector<Triangle>(size_t count, std::mt19937& rng)> make;
};

const std::vector<Soup>& soups() {
    static const std::vector<Soup> all = {
        {"every x start equal",
         [](size_t count, std::mt19937& rng) {
             std::uniform_real_distribution<float> where(1.0f, 60.0f);
             std::vector<Triangle> out;
             for (size_t i = 0; i < count; ++i) out.push_back(fromCorner(v3(10.0f, where(rng), where(rng)), rng, 3.0f));
             return out;
         }},
        {"x starts one float step apart",
         [](size_t count, std::mt19937& rng) {
             std::uniform_real_distribution<float> where(1.0f, 60.0f);
             const float next = std::nextafter(20.0f, 30.0f);
             std::vector<Triangle> out;
             for (size_t i = 0; i < count; ++i)
                 out.push_back(fromCorner(v3(rng() % 2 ? 20.0f : next, where(rng), where(rng)), rng, 3.0f));
             return out;
         }},
        {"runs of equal starts",
         [](size_t count, std::mt19937& rng) {
             // Corners on a coarse grid, so that runs far apart in the order share starts too;
             // runs from one triangle to longer than the widest store the lists are written with.
             const size_t lengths[] = {1, 2, 2, 3, 10, 17, 40};
             std::vector<Triangle> out;
             while (out.size() < count) {
                 const Vec4 corner = v3(1.0f + float(rng() % 40) * 0.5f, 1.0f + float(rng() % 40) * 1.25f,
                                        1.0f + float(rng() % 8) * 2.5f);
                 const size_t length = lengths[rng() % 7];
                 for (size_t k = 0; k < length && out.size() < count; ++k) out.push_back(fromCorner(corner, rng, 4.0f));
             }
             return out;
         }},
        {"bunched starts beside a far one",
         [](size_t count, std::mt19937& rng) {
             std::uniform_real_distribution<float> where(1.0f, 60.0f), hair(0.0f, 0.001f);
             std::vector<Triangle> out;
             for (size_t i = 0; i < count; ++i) {
                 const float x = i % 20 == 7 ? 60.0f : 1.0f + hair(rng);
                 out.push_back(fromCorner(v3(x, 1.0f + hair(rng) * float(i % 3), where(rng)), rng, 0.5f));
             }
             return out;
         }},
        {"signed zero and negative starts",
         [](size_t count, std::mt19937& rng) {
             // Multiples of 1/64, so that centre sums stay exact in any order.
             const auto at = [&rng] { return float(int(rng() % 1025) - 512) / 64.0f; };
             std::vector<Triangle> out;
             for (size_t i = 0; i < count; ++i) {
                 Vec4 c = v3(at(), at(), at());
                 if (i % 5 == 0) c.x = -0.0f;
                 if (i % 5 == 1) c.x = 0.0f;
                 if (i % 7 == 0) c.y = -0.0f;
                 const float s = float(1 + rng() % 64) / 64.0f;
                 out.push_back(makeTriangle(c, add3(c, v3(s, s, 0.0f)), add3(c, v3(0.0f, s, s))));
             }
             return out;
         }},
        {"starts too far apart for a float difference",
         [](size_t count, std::mt19937& rng) {
             std::uniform_real_distribution<float> where(1.0f, 60.0f);
             std::vector<Triangle> out;
             for (size_t i = 0; i < count; ++i) {
                 const float x = i % 9 == 0 ? -3.0e38f : i % 9 == 1 ? 3.0e38f : where(rng);
                 const Vec4 c = v3(x, where(rng), where(rng));
                 out.push_back(makeTriangle(c, add3(c, v3(0.0f, 1.0f, 0.5f)), add3(c, v3(0.0f, 0.5f, 1.0f))));
             }
             return out;
         }},
        {"extents beyond the empty box's bounds",
         [](size_t count, std::mt19937& rng) {
             // An interior stretched along x to lie wholly above 1e20 (every third triangle) or
             // below -1e20, where an empty box's bounds are, so that nodes of one side find no
             // start below that bound, or no end above its negative.
             std::vector<Triangle> out = generateInterior(count, uint32_t(rng()));
             for (size_t i = 0; i < out.size(); ++i) {
                 for (Vec4& p : out[i].position) p.x = i % 3 == 0 ? 2e20f + p.x * 1e18f : -3e20f + p.x * 1e18f;
             }
             return out;
         }},
    };
    return all;
}

TEST(MeshBuildSort, AwkwardStartsMatchTheReference) {
    for (const Soup& soup : soups()) {
        for (const size_t count : {size_t(4), size_t(31), size_t(32), size_t(33), size_t(700), size_t(1999)}) {
            SCOPED_TRACE(std::string(soup.name) + ", " + std::to_string(count) + " triangles");
            std::mt19937 rng{uint32_t(count * 7 + 1)};
            expectSameBuildAsReference(soup.make(count, rng));
        }
    }
}

// Two clusters apart along x; every triangle spans the whole box along y and z, so only a split
// along x helps. Returns the root's axis after adding one triangle whose x coordinates are all
// nanX: a NaN start sorts above every number when its sign bit is clear (the sweep, which never
// looks at the last entry, still finds the gap between the clusters) and below every number when
// it is set (the sweep's running end starts as NaN and never grows, so no gap is found).
uint32_t rootAxisWithNaNTriangle(float nanX, size_t count) {
    std::mt19937 rng{11};
    std::uniform_real_distribution<float> inside(0.0f, 0.9f);
    std::vector<Triangle> tris;
    for (size_t i = 0; i < count; ++i) {
        const float x = (i % 2 ? 30.0f : 1.0f) + inside(rng);
        tris.push_back(makeTriangle(v3(x, 1.0f, 1.0f), v3(x + 0.1f, 60.0f, 30.0f), v3(x, 30.0f, 60.0f)));
    }
    tris.insert(tris.begin() + std::ptrdiff_t(count / 3),
                makeTriangle(v3(nanX, 2.0f, 2.0f), v3(nanX, 3.0f, 2.0f), v3(nanX, 2.0f, 3.0f)));
    const OwnedGeometry g = buildMesh(tris);
    EXPECT_EQ(g->triangleCount, int32_t(tris.size()));
    return isLeaf(g->root) ? 3u : g->root.word & 3u;
}

TEST(MeshBuildSort, NaNStartsSortByTheirSign) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const size_t count : {size_t(40), size_t(1998)}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(rootAxisWithNaNTriangle(std::copysign(nan, 1.0f), count), 0u);
        EXPECT_NE(rootAxisWithNaNTriangle(std::copysign(nan, -1.0f), count), 0u);
    }
}

// Soups mixing NaN, infinite and huge coordinates with ordinary ones build without fault, keep
// every triangle exactly once and give the reference's tree.
TEST(MeshBuildSort, NaNAndInfiniteMixesKeepEveryTriangle) {
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 1e30f,
                              -1e30f, -0.0f};
    for (const size_t count : {size_t(33), size_t(1999)}) {
        SCOPED_TRACE(count);
        std::mt19937 rng{uint32_t(count)};
        std::uniform_real_distribution<float> where(1.0f, 60.0f);
        std::vector<Triangle> tris;
        for (size_t i = 0; i < count; ++i) {
            Vec4 c = v3(where(rng), where(rng), where(rng));
            if (i % 3 == 0) c[int(rng() % 3)] = specials[rng() % 7];
            tris.push_back(makeTriangle(c, add3(c, v3(0.5f, 0.25f, 0.0f)), add3(c, v3(0.0f, 0.5f, 0.25f))));
        }
        tagInOrder(tris);
        const OwnedGeometry g = buildMesh(tris);
        ASSERT_EQ(g->triangleCount, int32_t(count));
        std::vector<int> seen(count, 0);
        for (int32_t i = 0; i < g->triangleCount; ++i) {
            const float tag = triangleTag(g->triangles[i]);
            ASSERT_TRUE(tag >= 0.0f && tag < float(count));
            ++seen[size_t(tag)];
        }
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i], 1) << "triangle " << i;
        expectSameBuildAsReference(tris);
    }
}

}  // namespace
