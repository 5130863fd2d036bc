#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <set>

#include "raycast/ray_query.h"
#include "raycast/scene_bvh.h"
#include "raycast/support/scene_fixture.h"

namespace {

std::vector<Triangle> unitCube() {
    std::vector<Triangle> t;
    appendBox(t, v3(0, 0, 0), v3(1, 1, 1));
    return t;
}

struct TreeShape {
    std::multiset<int32_t> units;   // units found in leaves
    int32_t maxDepth = 0;
    bool leavesHoldAtMostOne = true;
};

void walk(const SceneBvh& tree, const BvhNode& n, int32_t depth, TreeShape& out) {
    out.maxDepth = std::max(out.maxDepth, depth);
    if (isLeaf(n)) {
        if (leafCount(n) > 1) out.leavesHoldAtMostOne = false;
        for (uint32_t i = 0; i < leafCount(n); ++i) out.units.insert(tree.leafUnits[leafFirst(n) + i]);
        return;
    }
    EXPECT_LT(n.word, 3u);
    walk(tree, n.children[0], depth + 1, out);
    walk(tree, n.children[1], depth + 1, out);
}

TreeShape shapeOf(const SceneBvh& tree) {
    TreeShape s;
    walk(tree, tree.root, 0, s);
    return s;
}

}  // namespace

TEST(SceneBvh, OneUnitIsALeafAndTheBoundsAreItsBox) {
    SceneFixture f;
    f.addUnit(f.addMesh(unitCube()), translation(5, 6, 7));
    buildSceneBvh(f.engine->store);
    const SceneBvh& tree = *f.store().sceneBvh;
    EXPECT_EQ(tree.root.word, 6u + 8u);   // leaf, count 1, first 0
    EXPECT_EQ(tree.leafUnits[0], 0);
    EXPECT_FLOAT_EQ(tree.bounds.min.x, 5.0f - 1e-5f);
    EXPECT_FLOAT_EQ(tree.bounds.max.z, 8.0f + 1e-5f);
    EXPECT_EQ(f.engine->store.bounds.min.x, tree.bounds.min.x);
    EXPECT_EQ(f.engine->store.bounds.max.z, tree.bounds.max.z);
}

TEST(SceneBvh, TwoUnitsApartAlongYSplitOnY) {
    SceneFixture f;
    const int32_t cube = f.addMesh(unitCube());
    f.addUnit(cube, translation(0, 0, 0));
    f.addUnit(cube, translation(0, 50, 0));
    buildSceneBvh(f.engine->store);
    const SceneBvh& tree = *f.store().sceneBvh;
    ASSERT_FALSE(isLeaf(tree.root));
    EXPECT_EQ(tree.root.word, 1u);
    for (int side = 0; side < 2; ++side) {
        EXPECT_TRUE(isLeaf(tree.root.children[side]));
        EXPECT_EQ(leafCount(tree.root.children[side]), 1u);
    }
    EXPECT_EQ(shapeOf(tree).units, (std::multiset<int32_t>{0, 1}));
}

TEST(SceneBvh, IdenticalBoxesAreHalvedKeepingTheFullBox) {
    SceneFixture f;
    const int32_t slab = f.addMesh([] {
        std::vector<Triangle> t;
        appendBox(t, v3(0, 0, 0), v3(4, 1, 2));
        return t;
    }());
    f.addUnit(slab, Mat4::identity());
    f.addUnit(slab, Mat4::identity());
    buildSceneBvh(f.engine->store);
    const SceneBvh& tree = *f.store().sceneBvh;
    ASSERT_FALSE(isLeaf(tree.root));
    EXPECT_EQ(tree.root.word, 0u);   // the longest axis
    EXPECT_EQ(tree.root.clipLeft, tree.bounds.max.x);
    EXPECT_EQ(tree.root.clipRight, tree.bounds.min.x);
    EXPECT_EQ(leafCount(tree.root.children[0]), 1u);
    EXPECT_EQ(leafCount(tree.root.children[1]), 1u);
}

TEST(SceneBvh, UnitBoxesHoldAllEightTurnedCornersAndRaiseFlatExtents) {
    SceneFixture f;
    std::vector<Triangle> floor;
    appendFloor(floor, 0, 0, 10, 8, 0, 2, 2);
    const int32_t flat = f.addMesh(floor);
    const int32_t cube = f.addMesh(unitCube());
    // The mesh bounds are widened by 1e-5 a side; squashed in z the floor's box is flat.
    f.addUnit(flat, multiply(translation(0, 0, 3), scaling(1, 1, 0.2f)));
    f.addUnit(cube, rotationZ(45));
    f.addUnit(cube, scaling(-2, 1, 1));
    const Box3 floorBox = unitBox(f.engine->store, f.store().units[0]);
    EXPECT_NEAR(floorBox.min.z, 3.0f, 1e-5f);
    EXPECT_NEAR(floorBox.max.z, 3.1f, 1e-5f);
    EXPECT_NEAR(floorBox.max.x, 10.0f, 1e-4f);   // extents that are not flat stay
    // The unit cube turned 45 degrees: corner (1, 0) goes to x = 0.707, corner (0, 1) to -0.707.
    const Box3 turned = unitBox(f.engine->store, f.store().units[1]);
    EXPECT_NEAR(turned.min.x, -std::sqrt(0.5f), 1e-4f);
    EXPECT_NEAR(turned.max.x, std::sqrt(0.5f), 1e-4f);
    EXPECT_NEAR(turned.min.y, 0.0f, 1e-4f);
    EXPECT_NEAR(turned.max.y, std::sqrt(2.0f), 1e-4f);
    // A mirror swaps the corners; the box still runs from the smaller to the larger.
    const Box3 mirrored = unitBox(f.engine->store, f.store().units[2]);
    EXPECT_NEAR(mirrored.min.x, -2.0f, 1e-4f);
    EXPECT_NEAR(mirrored.max.x, 0.0f, 1e-4f);
    EXPECT_EQ(mirrored.min.w, 0.0f);
}

TEST(SceneBvh, UnitsWithoutTrianglesGetAPointBox) {
    SceneFixture f;
    const int32_t empty = f.addMesh({});
    f.addUnit(empty, translation(1, 2, 3));
    f.addUnit(f.addMesh(unitCube()), Mat4::identity());
    buildSceneBvh(f.engine->store);
    const Box3 b = unitBox(f.engine->store, f.store().units[0]);
    EXPECT_FLOAT_EQ(b.min.x, 1.0f);
    EXPECT_FLOAT_EQ(b.max.x, 1.1f);
    // The model bounds are not blown up to the empty box's 1e20.
    EXPECT_LT(f.engine->store.bounds.max.x, 10.0f);
    EXPECT_GT(f.engine->store.bounds.min.x, -10.0f);
}

TEST(SceneBvh, EveryBuildEndsWithOneUnitPerLeaf) {
    // Crowded, tiny and coincident boxes: empty-space cuts that change nothing and equal boxes
    // must still end in leaves of one unit.
    struct Case {
        const char* name;
        float spread;
        float size;
        int units;
    };
    for (const Case c : {Case{"crowded", 0.0005f, 0.00003f, 300}, Case{"coincident", 0.0f, 1.0f, 200},
                         Case{"scattered", 100.0f, 2.0f, 500}}) {
        SCOPED_TRACE(c.name);
        SceneFixture f;
        std::vector<Triangle> t;
        appendBox(t, v3(0, 0, 0), v3(c.size, c.size * 0.7f, c.size * 0.4f));
        const int32_t mesh = f.addMesh(t);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> where(0.0f, 1.0f);
        for (int i = 0; i < c.units; ++i)
            f.addUnit(mesh, translation(c.spread * where(rng), c.spread * where(rng), c.spread * where(rng)));
        buildSceneBvh(f.engine->store);
        const TreeShape s = shapeOf(*f.store().sceneBvh);
        EXPECT_TRUE(s.leavesHoldAtMostOne);
        std::multiset<int32_t> all;
        for (int i = 0; i < c.units; ++i) all.insert(i);
        EXPECT_EQ(s.units, all);
        EXPECT_LE(s.maxDepth, MAX_DEPTH + 32);
    }
}

TEST(SceneBvh, ReleaseLeavesNoHierarchy) {
    SceneFixture f;
    const int32_t cube = f.addMesh(unitCube());
    for (int i = 0; i < 20; ++i) f.addUnit(cube, translation(float(i) * 3, 0, 0));
    buildSceneBvh(f.engine->store);
    ASSERT_NE(f.store().sceneBvh, nullptr);
    releaseSceneBvh(f.engine->store);
    EXPECT_EQ(f.store().sceneBvh, nullptr);
    releaseSceneBvh(f.engine->store);   // releasing nothing is fine
}

// Units far out along x, as damaged or careless models place them: a thin wall whose length
// over the smallest cell is more than any integer count of cells, boxes whose corners overflow
// to infinity (some or all of them) and a transform that is not a number. The grids that speed
// up queries stay within their limits and queries still answer (the sanitizer build also checks
// every float-to-integer conversion on the way).
TEST(SceneBvh, ExtremeBoundsKeepTheGridsWithinTheirLimits) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A wall in the plane y = 0 from x = x0 to x1, z from 0 to 1, facing -y, in 16 quads.
    const auto wall = [](float x0, float x1) {
        std::vector<Triangle> t;
        for (int i = 0; i < 16; ++i) {
            const float a = x0 + (x1 - x0) * float(i) / 16.0f, b = x0 + (x1 - x0) * float(i + 1) / 16.0f;
            t.push_back(makeTriangle(v3(a, 0, 0), v3(b, 0, 0), v3(b, 0, 1)));
            t.push_back(makeTriangle(v3(a, 0, 0), v3(b, 0, 1), v3(a, 0, 1)));
        }
        return t;
    };
    struct Case {
        const char* name;
        float x0, x1;      // the wall's extent along x
        Mat4 first, second;
        bool hitsFirst;    // a ray towards the wall hits the first unit
    };
    const Case cases[] = {
        {"long thin wall", 0.0f, 1e13f, Mat4::identity(), translation(0, 0, 2), true},
        {"some corners overflow to infinity", 0.0f, 100.0f, Mat4::identity(), scaling(1e37f, 1, 1), true},
        {"every corner at infinity", 1.5e38f, 1.6e38f, translation(3e38f, 0, 0), translation(3e38f, 0, 2), false},
        {"transform not a number", 0.0f, 100.0f, Mat4::identity(), translation(nan, 0, 0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneFixture f;
        const int32_t mesh = f.addMesh(wall(c.x0, c.x1));
        f.addUnit(mesh, c.first);
        f.addUnit(mesh, c.second);
        buildSceneBvh(f.engine->store);
        const SceneBvh& tree = *f.store().sceneBvh;
        ASSERT_NE(tree.starts, nullptr);
        for (int a = 0; a < 3; ++a) {
            EXPECT_GE(tree.starts->dims[a], 1);
            EXPECT_LE(tree.starts->dims[a], 1024);
        }
        if (tree.columns) {
            for (int a = 0; a < 2; ++a) {
                EXPECT_GE(tree.columns->dims[a], 1);
                EXPECT_LE(tree.columns->dims[a], 4096);
            }
        }
        RayQuery q;
        q.origin = v3(c.x0 + 0.53f * (c.x1 - c.x0), 0.5f, 0.5f);   // inside a quad, off its edges
        q.segment = v3(0.0f, -1.0f, 0.0f);
        const float t = castRay(f.engine->store, q, f.engine->rayScratch);
        if (c.hitsFirst) {
            EXPECT_NEAR(t, 0.5f, 1e-3f);
            EXPECT_EQ(q.hitUnit, 0);
        } else {
            EXPECT_EQ(t, NO_HIT);
        }
    }
}
