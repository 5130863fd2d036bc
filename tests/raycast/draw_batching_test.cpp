#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "raycast/draw_batching.h"
#include "raycast/mesh_build.h"
#include "raycast/support/fixtures.h"

namespace {

// The value of every position of a chunk as the runs from slot first describe it; fails when
// the runs do not cover exactly count positions.
std::vector<uint32_t> expandRuns(const DrawBatch* runs, int32_t first, int32_t count) {
    std::vector<uint32_t> out;
    for (const DrawBatch* r = runs + first; int32_t(out.size()) < count; ++r) {
        EXPECT_GT(r->count, 0u);
        if (r > runs + first) {
            EXPECT_NE(r->key, (r - 1)->key);   // runs are maximal
        }
        out.insert(out.end(), r->count, r->key);
    }
    EXPECT_EQ(int32_t(out.size()), count);
    return out;
}

// Every chunk's order is a permutation of its range sorted by sortKey, and the material runs
// describe the materials along it.
void checkOrders(const Geometry& g, const auto& frontSortKey, const auto& backSortKey) {
    for (const DrawChunk& c : g.chunks->items()) {
        for (int side = 0; side < 2; ++side) {
            const int32_t* order = side ? g.backOrder : g.frontOrder;
            std::vector<int32_t> range(order + c.firstTriangle, order + c.firstTriangle + c.triangleCount);
            std::vector<int32_t> sorted = range;
            std::sort(sorted.begin(), sorted.end());
            for (int32_t i = 0; i < c.triangleCount; ++i) ASSERT_EQ(sorted[size_t(i)], c.firstTriangle + i);
            for (size_t i = 1; i < range.size(); ++i) {
                const uint64_t a = side ? backSortKey(range[i - 1]) : frontSortKey(range[i - 1]);
                const uint64_t b = side ? backSortKey(range[i]) : frontSortKey(range[i]);
                ASSERT_LE(a, b) << "chunk at " << c.firstTriangle << " side " << side << " position " << i;
            }
            const std::vector<uint32_t> materials =
                expandRuns(side ? g.backMaterialRuns : g.frontMaterialRuns, c.firstTriangle, c.triangleCount);
            for (size_t i = 0; i < range.size(); ++i) {
                const Triangle& t = g.triangles[range[i]];
                ASSERT_EQ(materials[i], side ? t.backMaterial : t.frontMaterial);
            }
        }
    }
}

// Materials 2.. with flags cycling through every class.
MaterialTable classTable(size_t count) {
    MaterialTable table(count);
    const uint32_t flags[] = {0, 0x04, 0x80, 0x84, 0x40, 0x44, 0xC0, 0xC4};
    for (size_t i = 2; i < count; ++i) table.materials[i].flags = flags[i % 8] | 0x200;
    return table;
}

}  // namespace

TEST(DrawBatching, MaterialClassesAndKeys) {
    MaterialTable table(40);
    const struct {
        uint32_t flags;
        uint32_t cls;
    } classes[] = {{0, 0}, {0x04, 1}, {0x80, 2}, {0x40, 4}, {0xC4, 7}, {0x300, 0}};
    for (const auto& c : classes) {
        table.materials[3].flags = c.flags;
        EXPECT_EQ(materialClass(table.materials[3]), c.cls) << c.flags;
    }

    // Largest index 3: M = 15, so class 1 starts at 16 and material 0 sorts as 15.
    table.materials[3].flags = 0x04;
    std::vector<Triangle> tris = {makeTriangle(v3(0, 0, 0), v3(1, 0, 0), v3(0, 1, 0), 3, 0)};
    OwnedGeometry g = buildMesh(tris, table.table());
    EXPECT_EQ(g->maxMaterial, 3u);
    EXPECT_EQ(materialKey(*g, 3), 16u + 3u);
    EXPECT_EQ(materialKey(*g, 2), 2u);
    EXPECT_EQ(materialKey(*g, 0), 15u);
    table.materials[0].flags = 0x40;   // material 0's class is read at the time of sorting
    EXPECT_EQ(materialKey(*g, 0), 4u * 16u + 15u);
    table.materials[0].flags = 0;

    // Largest index 30: M = 30. The mesh's flags are those of every side's material.
    table.materials[30].flags = 0x200;
    tris.push_back(makeTriangle(v3(0, 0, 0), v3(1, 0, 0), v3(0, 1, 0), 30, 30));
    g = buildMesh(tris, table.table());
    EXPECT_EQ(materialKey(*g, 0), 30u);
    EXPECT_EQ(materialKey(*g, 3), 31u + 3u);
    EXPECT_EQ(g->materialFlags, 0x04u | 0x200u);
}

TEST(DrawBatching, OrdersSortEachChunkByMaterialKeyAndRunsDescribeThem) {
    MaterialTable table = classTable(24);
    std::vector<Triangle> tris = generateInterior(36000, 11, 22);   // several chunks
    std::mt19937 rng(5);
    for (Triangle& t : tris) t.backMaterial = uint32_t(rng() % 24);   // including material 0
    const OwnedGeometry g = buildMesh(tris, table.table());
    ASSERT_GT(g->chunks->count, 2u);
    const Geometry& mesh = *g;
    checkOrders(
        mesh, [&](int32_t i) { return uint64_t(materialKey(mesh, mesh.triangles[i].frontMaterial)); },
        [&](int32_t i) { return uint64_t(materialKey(mesh, mesh.triangles[i].backMaterial)); });
    // Class 7 is drawn last in every chunk.
    for (const DrawChunk& c : g->chunks->items()) {
        const Triangle& last = g->triangles[g->frontOrder[c.firstTriangle + c.triangleCount - 1]];
        EXPECT_EQ(materialClass(table.materials[last.frontMaterial]), 7u);
    }
}

// Triangles covered by runs listed as material, count, material, count, ...
int32_t covered(const std::vector<uint32_t>& runs) {
    int32_t n = 0;
    for (size_t i = 1; i < runs.size(); i += 2) n += int32_t(runs[i]);
    return n;
}

// Material 0 sorts level with the largest index M of its class. The build keeps the two apart
// within their shared key, one run each, whether M is small or large enough for the orders to
// be sorted another way (then they may interleave; only the order and the runs are checked).
TEST(DrawBatching, MaterialZeroAndTheLargestIndexShareAKey) {
    struct Case {
        uint32_t top;
        bool oneRunEach;
    };
    for (const Case c : {Case{17, true}, Case{300, false}}) {
        SCOPED_TRACE(c.top);
        MaterialTable table(c.top + 1);
        table.materials[5].flags = 0x40;
        std::vector<Triangle> tris = generateInterior(20000, 3, 1);
        const uint32_t pick[] = {0, c.top, 5, 0, c.top};
        for (size_t i = 0; i < tris.size(); ++i) tris[i].frontMaterial = tris[i].backMaterial = pick[i % 5];
        const OwnedGeometry g = buildMesh(tris, table.table());
        const Geometry& mesh = *g;
        ASSERT_EQ(materialKey(mesh, 0), materialKey(mesh, c.top));
        const auto key = [&](int32_t i) { return uint64_t(materialKey(mesh, mesh.triangles[i].frontMaterial)); };
        checkOrders(mesh, key, key);
        if (!c.oneRunEach) continue;
        for (const DrawChunk& chunk : g->chunks->items()) {
            std::vector<uint32_t> runs;
            for (const DrawBatch* r = g->frontMaterialRuns + chunk.firstTriangle; covered(runs) < chunk.triangleCount; ++r)
                runs.insert(runs.end(), {r->key, r->count});
            EXPECT_EQ(runs.size(), 6u);
            EXPECT_EQ(runs[0], 0u);
            EXPECT_EQ(runs[2], c.top);
            EXPECT_EQ(runs[4], 5u);
        }
    }
}

TEST(DrawBatching, OneMaterialGivesOneRunPerChunk) {
    std::vector<Triangle> tris = generateInterior(20000, 2, 1);
    for (Triangle& t : tris) t.frontMaterial = t.backMaterial = 5;
    MaterialTable table(8);
    const OwnedGeometry g = buildMesh(tris, table.table());
    for (const DrawChunk& c : g->chunks->items()) {
        EXPECT_EQ(g->frontMaterialRuns[c.firstTriangle].key, 5u);
        EXPECT_EQ(g->frontMaterialRuns[c.firstTriangle].count, uint32_t(c.triangleCount));
        EXPECT_EQ(g->backMaterialRuns[c.firstTriangle].count, uint32_t(c.triangleCount));
    }
}

TEST(DrawBatching, ResortOrdersByMaterialThenUnitKey) {
    // Material 0 and the largest index 17 share a class and a key; the unit keys mix them, and
    // the mesh's material runs must follow the new order.
    MaterialTable table(18);
    table.materials[9].flags = 0x80;
    std::vector<Triangle> tris = generateInterior(30000, 4, 1);
    std::mt19937 rng(9);
    const uint32_t pick[] = {0, 17, 9, 4};
    for (Triangle& t : tris) {
        t.frontMaterial = pick[rng() % 4];
        t.backMaterial = pick[rng() % 4];
    }
    const OwnedGeometry g = buildMesh(tris, table.table());
    ASSERT_EQ(materialKey(*g, 0), materialKey(*g, 17));
    const size_t n = tris.size();
    std::vector<uint32_t> frontKeys(n), backKeys(n);
    for (size_t i = 0; i < n; ++i) {
        frontKeys[i] = uint32_t(rng() % 5) | uint32_t(rng() % 3) << 8;
        backKeys[i] = uint32_t(rng() % 7) << 16;
    }
    std::vector<DrawBatch> frontRuns(n), backRuns(n);
    resortForUnit(*g, frontRuns.data(), frontKeys.data(), backRuns.data(), backKeys.data());
    const Geometry& mesh = *g;
    checkOrders(
        mesh,
        [&](int32_t i) { return uint64_t(materialKey(mesh, mesh.triangles[i].frontMaterial)) << 32 | frontKeys[size_t(i)]; },
        [&](int32_t i) { return uint64_t(materialKey(mesh, mesh.triangles[i].backMaterial)) << 32 | backKeys[size_t(i)]; });
    for (const DrawChunk& c : g->chunks->items()) {
        const std::vector<uint32_t> front = expandRuns(frontRuns.data(), c.firstTriangle, c.triangleCount);
        const std::vector<uint32_t> back = expandRuns(backRuns.data(), c.firstTriangle, c.triangleCount);
        for (int32_t i = 0; i < c.triangleCount; ++i) {
            ASSERT_EQ(front[size_t(i)], frontKeys[size_t(g->frontOrder[c.firstTriangle + i])]);
            ASSERT_EQ(back[size_t(i)], backKeys[size_t(g->backOrder[c.firstTriangle + i])]);
        }
    }

    // Equal keys for every triangle: one key run per chunk.
    std::fill(frontKeys.begin(), frontKeys.end(), 0x0203u);
    std::fill(backKeys.begin(), backKeys.end(), 0u);
    resortForUnit(*g, frontRuns.data(), frontKeys.data(), backRuns.data(), backKeys.data());
    for (const DrawChunk& c : g->chunks->items()) {
        EXPECT_EQ(frontRuns[size_t(c.firstTriangle)].key, 0x0203u);
        EXPECT_EQ(frontRuns[size_t(c.firstTriangle)].count, uint32_t(c.triangleCount));
        EXPECT_EQ(backRuns[size_t(c.firstTriangle)].count, uint32_t(c.triangleCount));
    }
}

TEST(DrawBatching, EncodeRunsWritesFromTheFirstSlot) {
    std::vector<DrawBatch> runs(8, DrawBatch{99, 99});
    const uint32_t values[] = {5, 5, 7, 7, 7, 5};
    encodeRuns(3, 0, runs.data(), values);
    EXPECT_EQ(runs[3].key, 99u);
    encodeRuns(3, 6, runs.data(), values);
    EXPECT_EQ(runs[2].key, 99u);
    EXPECT_EQ(runs[3].key, 5u);
    EXPECT_EQ(runs[3].count, 2u);
    EXPECT_EQ(runs[4].key, 7u);
    EXPECT_EQ(runs[4].count, 3u);
    EXPECT_EQ(runs[5].key, 5u);
    EXPECT_EQ(runs[5].count, 1u);
    EXPECT_EQ(runs[6].key, 99u);
}
