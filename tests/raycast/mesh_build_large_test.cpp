// The in-place build puts the triangles into leaf order by following the permutation's cycles
// with several chases at once. Meshes whose leaf order moves fewer triangles than there are
// chases, or splits into many short cycles or a few long ones, must still come out exactly as
// the copying build leaves them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "raycast/mesh_build.h"
#include "raycast/support/fixtures.h"

namespace {

struct ReorderCase {
    std::string name;
    std::vector<Triangle> triangles;
};

// count small triangles scattered at random over a 100-unit cube.
std::vector<Triangle> scattered(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> place(0.0f, 100.0f);
    std::vector<Triangle> out;
    for (size_t i = 0; i < count; ++i) {
        const Vec4 p = v3(place(random), place(random), place(random));
        out.push_back(makeTriangle(p, v3(p.x + 0.5f, p.y, p.z), v3(p.x, p.y + 0.5f, p.z), 2 + uint32_t(i % 3)));
    }
    tagInOrder(out);
    return out;
}

// count triangles along x, the first at the far end: the leaf order reverses the source order.
std::vector<Triangle> reversedRow(size_t count) {
    std::vector<Triangle> out;
    for (size_t i = 0; i < count; ++i) {
        const float x = float(count - 1 - i) * 2.0f;
        out.push_back(makeTriangle(v3(x, 0, 0), v3(x + 1, 0, 0), v3(x, 1, 0)));
    }
    tagInOrder(out);
    return out;
}

// Triangles taken in turn from two clusters far apart along x, so that every split at the root
// sends every other source triangle to the same side.
std::vector<Triangle> alternatingClusters(size_t count, uint32_t seed) {
    std::vector<Triangle> out = scattered(count, seed);
    for (size_t i = 1; i < count; i += 2)
        for (Vec4& p : out[i].position) p.x += 1000.0f;
    return out;
}

std::vector<ReorderCase> reorderCases() {
    std::vector<ReorderCase> cases;
    cases.push_back({"three scattered (one leaf, nothing moves)", scattered(3, 1)});
    for (size_t n : {4u, 6u, 15u, 16u, 17u, 33u, 120u}) cases.push_back({"scattered " + std::to_string(n), scattered(n, 2 + n)});
    cases.push_back({"reversed row of 9", reversedRow(9)});
    cases.push_back({"reversed row of 500", reversedRow(500)});
    cases.push_back({"alternating clusters 5000", alternatingClusters(5000, 3)});
    return cases;
}

TEST(MeshBuildReorder, InPlaceBuildMatchesTheCopyingBuild) {
    MaterialTable materials(8);
    for (size_t i = 2; i < 8; ++i) materials.materials[i].flags = uint32_t(1) << i;
    for (const ReorderCase& c : reorderCases()) {
        SCOPED_TRACE(c.name);
        const int32_t count = int32_t(c.triangles.size());
        Geometry copied;
        ASSERT_TRUE(buildGeometry(copied, c.triangles.data(), count, materials.table()));
        void* storage = allocTriangleStorage(count);
        std::memcpy(static_cast<void*>(alignedTriangles(storage)), c.triangles.data(), c.triangles.size() * sizeof(Triangle));
        Geometry adopted;
        ASSERT_TRUE(buildGeometryInPlace(adopted, storage, count, materials.table()));

        ASSERT_EQ(adopted.triangleCount, count);
        EXPECT_EQ(std::memcmp(adopted.triangles, copied.triangles, c.triangles.size() * sizeof(Triangle)), 0);
        EXPECT_EQ(std::memcmp(adopted.frontOrder, copied.frontOrder, c.triangles.size() * sizeof(int32_t)), 0);
        EXPECT_EQ(std::memcmp(adopted.backOrder, copied.backOrder, c.triangles.size() * sizeof(int32_t)), 0);
        EXPECT_EQ(adopted.materialFlags, copied.materialFlags);
        EXPECT_EQ(adopted.maxMaterial, copied.maxMaterial);
        EXPECT_EQ(adopted.root.word, copied.root.word);

        // The leaf order is a true reordering: every source triangle is there once.
        std::vector<int> seen(c.triangles.size(), 0);
        for (int32_t i = 0; i < count; ++i) ++seen[size_t(triangleTag(adopted.triangles[i]))];
        for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1) << "triangle " << i;
        releaseGeometry(copied);
        releaseGeometry(adopted);
    }
}

// The cases above must really move triangles, or they would not exercise the reorder.
TEST(MeshBuildReorder, CasesReorderTheirTriangles) {
    for (const ReorderCase& c : reorderCases()) {
        if (c.triangles.size() < 4) continue;
        SCOPED_TRACE(c.name);
        const OwnedGeometry g = buildMesh(c.triangles);
        int32_t moved = 0;
        for (int32_t i = 0; i < g->triangleCount; ++i) moved += triangleTag(g->triangles[i]) != float(i);
        EXPECT_GE(moved, 2);
    }
}

}  // namespace
