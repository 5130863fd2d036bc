// Building a mesh in the triangle storage it takes over gives the same mesh as building it
// from a copied source: same triangles in the same order, same tree, chunks, orders and runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "raycast/mesh_build.h"
#include "raycast/support/fixtures.h"

namespace {

void expectSameTree(const BvhNode& a, const BvhNode& b) {
    ASSERT_EQ(a.word, b.word);
    if (isLeaf(a)) return;
    ASSERT_EQ(a.clipLeft, b.clipLeft);
    ASSERT_EQ(a.clipRight, b.clipRight);
    ASSERT_NE(a.children, nullptr);
    ASSERT_NE(b.children, nullptr);
    expectSameTree(a.children[0], b.children[0]);
    expectSameTree(a.children[1], b.children[1]);
}

// The runs of a chunk: from its first slot until they cover its triangles (later slots are unused).
void expectSameRuns(const DrawBatch* a, const DrawBatch* b, const DrawChunk& chunk) {
    uint32_t covered = 0;
    for (int32_t i = chunk.firstTriangle; covered < uint32_t(chunk.triangleCount); ++i) {
        ASSERT_EQ(a[i].key, b[i].key);
        ASSERT_EQ(a[i].count, b[i].count);
        ASSERT_GT(a[i].count, 0u);
        covered += a[i].count;
    }
}

void expectSameMesh(const Geometry& a, const Geometry& b) {
    ASSERT_EQ(a.triangleCount, b.triangleCount);
    EXPECT_EQ(std::memcmp(&a.bounds, &b.bounds, sizeof a.bounds), 0);
    EXPECT_EQ(a.materialFlags, b.materialFlags);
    EXPECT_EQ(a.maxMaterial, b.maxMaterial);
    const size_t n = size_t(a.triangleCount);
    if (n > 0) {   // an empty mesh may hold no arrays at all
        EXPECT_EQ(std::memcmp(a.triangles, b.triangles, n * sizeof(Triangle)), 0);
        EXPECT_EQ(std::memcmp(a.frontOrder, b.frontOrder, n * sizeof(int32_t)), 0);
        EXPECT_EQ(std::memcmp(a.backOrder, b.backOrder, n * sizeof(int32_t)), 0);
    }
    ASSERT_EQ(a.chunks->count, b.chunks->count);
    for (uint32_t i = 0; i < a.chunks->count; ++i) {
        const DrawChunk c = (*a.chunks)[i];
        EXPECT_EQ(c.firstTriangle, (*b.chunks)[i].firstTriangle);
        EXPECT_EQ(c.triangleCount, (*b.chunks)[i].triangleCount);
        expectSameRuns(a.frontMaterialRuns, b.frontMaterialRuns, c);
        expectSameRuns(a.backMaterialRuns, b.backMaterialRuns, c);
    }
    expectSameTree(a.root, b.root);
    EXPECT_EQ(uintptr_t(b.triangles) % 16, 0u);
}

Geometry buildInPlace(const std::vector<Triangle>& triangles, Material* const* table) {
    void* storage = allocTriangleStorage(int32_t(triangles.size()));
    if (!triangles.empty())
        std::memcpy(static_cast<void*>(alignedTriangles(storage)), triangles.data(), triangles.size() * sizeof(Triangle));
    Geometry g;
    EXPECT_TRUE(buildGeometryInPlace(g, storage, int32_t(triangles.size()), table));
    return g;
}

TEST(MeshBuildInPlace, BuildsTheSameMeshAsTheCopyingBuild) {
    // generateInterior draws its eight materials from indices 2 to 9.
    MaterialTable materials(10);
    for (size_t i = 2; i < 10; ++i) materials.materials[i].flags = uint32_t(1) << i;
    struct Case {
        const char* name;
        std::vector<Triangle> triangles;
    };
    std::vector<Triangle> coincident;
    for (int i = 0; i < 40; ++i) coincident.push_back(makeTriangle(v3(0, 0, 0), v3(1, 0, 0), v3(0, 1, 0), 2, 3));
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"three triangles", generateInterior(3, 5, 8)});
    cases.push_back({"coincident", coincident});
    cases.push_back({"interior 3k", generateInterior(3000, 7, 8)});
    cases.push_back({"interior 40k, several chunks", generateInterior(40000, 9, 8)});
    {
        // Triangles already in a build's leaf order: the reorder meets many short cycles and
        // places that stay, rather than one long cycle.
        std::vector<Triangle> source = generateInterior(20000, 10, 8);
        Geometry first;
        ASSERT_TRUE(buildGeometry(first, source.data(), int32_t(source.size()), materials.table()));
        cases.push_back({"interior 20k in leaf order", {first.triangles, first.triangles + first.triangleCount}});
        releaseGeometry(first);
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == std::string("three triangles")) c.triangles.resize(3);
        tagInOrder(c.triangles);
        Geometry copied;
        ASSERT_TRUE(buildGeometry(copied, c.triangles.data(), int32_t(c.triangles.size()), materials.table()));
        Geometry adopted = buildInPlace(c.triangles, materials.table());
        expectSameMesh(copied, adopted);
        releaseGeometry(copied);
        releaseGeometry(adopted);
        EXPECT_EQ(adopted.triangleStorage, nullptr);
    }
}

// A thread keeps its working memory from one build to the next (the in-place records only up
// to 2 MiB, about 43k triangles): builds after one above that limit, in a larger kept block and
// on several threads at once still give the copying build's meshes.
TEST(MeshBuildInPlace, BuildsInSequenceAndOnSeveralThreadsMatchTheCopyingBuild) {
    MaterialTable materials(10);
    for (size_t i = 2; i < 10; ++i) materials.materials[i].flags = uint32_t(1) << i;
    const std::vector<std::vector<Triangle>> meshes = {generateInterior(150000, 11, 8), generateInterior(40000, 12, 8),
                                                       generateInterior(3000, 14, 8), generateInterior(200000, 13, 8)};
    std::vector<Geometry> copied(meshes.size());
    for (size_t m = 0; m < meshes.size(); ++m)
        ASSERT_TRUE(buildGeometry(copied[m], meshes[m].data(), int32_t(meshes[m].size()), materials.table()));
    constexpr int THREADS = 3;
    std::vector<std::vector<Geometry>> adopted(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (const std::vector<Triangle>& mesh : meshes) adopted[t].push_back(buildInPlace(mesh, materials.table()));
        });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < THREADS; ++t) {
        ASSERT_EQ(adopted[t].size(), meshes.size());
        for (size_t m = 0; m < meshes.size(); ++m) {
            SCOPED_TRACE("thread " + std::to_string(t) + ", mesh " + std::to_string(m));
            expectSameMesh(copied[m], adopted[t][m]);
            releaseGeometry(adopted[t][m]);
        }
    }
    for (Geometry& g : copied) releaseGeometry(g);
}

TEST(MeshBuildInPlace, TooLargeACountLeavesAnEmptyMeshThatOwnsTheStorage) {
    Geometry g;
    EXPECT_FALSE(buildGeometryInPlace(g, allocTriangleStorage(1), MAX_MESH_TRIANGLES + 1, nullptr));
    EXPECT_EQ(g.triangleCount, 0);
    EXPECT_NE(g.triangleStorage, nullptr);
    releaseGeometry(g);   // frees the storage (checked by the sanitizer run)
    EXPECT_EQ(g.triangleStorage, nullptr);
}

}  // namespace
