// Vertical segments walk their column's copy of the scene hierarchy: every answer must be the
// same to the bit as the plain reference query's, also for origins exactly on the column grid's
// boundaries and on the hierarchy's planes, for either sign of the zero components, and for
// segments up, down, long, short and of length zero.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "raycast/ray_query.h"
#include "raycast/scene_bvh.h"
#include "raycast/scene_prepare.h"
#include "raycast/support/query_comparison.h"
#include "raycast/support/scene_fixture.h"

namespace {

using Segment = QuerySegment;


void collectPlanes(const BvhNode& n, std::vector<float> planes[2]) {
    if (isLeaf(n)) return;
    const uint32_t a = n.word & 3u;
    if (a < 2) {
        planes[a].push_back(n.clipLeft);
        planes[a].push_back(n.clipRight);
    }
    collectPlanes(n.children[0], planes);
    collectPlanes(n.children[1], planes);
}

// Vertical segments from origins in the regions; x and y drawn at random, from the column
// boundaries or from the hierarchy's planes (exactly or one step of rounding beside them).
std::vector<Segment> verticalSegments(const ColumnGrid& g, const BvhNode& root, const std::vector<Box3>& regions,
                                      int count, uint32_t seed) {
    std::vector<float> planes[2];
    collectPlanes(root, planes);
    const std::vector<float>* bounds[2] = {&g.xs, &g.ys};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const auto beside = [&](float v) {
        switch (rng() % 3) {
            case 0: return v;
            case 1: return std::nextafter(v, -INFINITY);
            default: return std::nextafter(v, INFINITY);
        }
    };
    const float lengths[] = {-10000.0f, -1.5f, -0.3f, 0.4f, 2.0f, 10000.0f, 1e-39f, 0.0f};
    std::vector<Segment> out;
    for (int i = 0; i < count; ++i) {
        const Box3& box = regions[rng() % regions.size()];
        Vec4 o = v3(box.min.x + unit(rng) * (box.max.x - box.min.x), box.min.y + unit(rng) * (box.max.y - box.min.y),
                    box.min.z + unit(rng) * (box.max.z - box.min.z));
        for (int a = 0; a < 2; ++a) {
            const uint32_t kind = rng() % 3;
            if (kind == 1) o[a] = beside((*bounds[a])[rng() % bounds[a]->size()]);
            if (kind == 2 && !planes[a].empty()) o[a] = beside(planes[a][rng() % planes[a].size()]);
        }
        const float zeroX = rng() % 2 ? 0.0f : -0.0f, zeroY = rng() % 2 ? 0.0f : -0.0f;
        out.push_back({o, v3(zeroX, zeroY, lengths[rng() % (sizeof lengths / sizeof lengths[0])])});
    }
    return out;
}

}  // namespace

TEST(RayQueryColumns, SameAnswersInTheFurnishedInterior) {
    SceneFixture f;
    const std::vector<Box3> rooms = buildInteriorScene(f, InteriorLayout{}, 17);
    prepareScene(f.engine->store);
    const SceneBvh& tree = *f.store().sceneBvh;
    ASSERT_NE(tree.columns, nullptr);
    EXPECT_GT(expectSameAnswersAsReference(f.engine->store, verticalSegments(*tree.columns, tree.root, rooms, 40000, 3)), 10000);
    // From above, below and beside the building.
    Box3 around = f.engine->store.bounds;
    for (int a = 0; a < 3; ++a) {
        const float e = around.max[a] - around.min[a];
        around.min[a] -= 0.2f * e;
        around.max[a] += 0.2f * e;
    }
    expectSameAnswersAsReference(f.engine->store, verticalSegments(*tree.columns, tree.root, {around}, 10000, 4));
}

TEST(RayQueryColumns, SameAnswersAmongTurnedMirroredHiddenAndStackedUnits) {
    SceneFixture f;
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const std::vector<std::vector<Triangle>> pieces = interiorPieces(13);
    std::vector<int32_t> meshes;
    for (size_t i = 0; i < pieces.size(); ++i) meshes.push_back(f.addMesh(pieces[i]));
    std::vector<Box3> regions;
    for (int i = 0; i < 120; ++i) {
        const int32_t mesh = meshes[size_t(i) % meshes.size()];
        const Vec4 at = v3(10 * unit(rng), 10 * unit(rng), 4 * unit(rng));
        Mat4 shape;
        switch (i % 4) {
            case 0: shape = rotationAbout(v3(unit(rng), unit(rng), unit(rng) + 0.1f), 360 * unit(rng)); break;
            case 1: shape = scaling(-1, 1, -1); break;   // mirrored and upside down
            case 2: shape = multiply(rotationZ(360 * unit(rng)), scaling(0.7f, 1.3f, 1.0f)); break;
            default: shape = Mat4::identity(); break;
        }
        f.addUnit(mesh, multiply(translation(at.x, at.y, at.z), shape), i % 11 == 10 ? UNIT_HIDDEN : 0);
        // Some units stacked in the same place: equal hits in two units.
        if (i % 6 == 0) f.addUnit(mesh, multiply(translation(at.x, at.y, at.z), shape));
        regions.push_back({v3(at.x - 2, at.y - 2, at.z - 1), v3(at.x + 2, at.y + 2, at.z + 3)});
    }
    prepareScene(f.engine->store);
    const SceneBvh& tree = *f.store().sceneBvh;
    ASSERT_NE(tree.columns, nullptr);
    EXPECT_GT(expectSameAnswersAsReference(f.engine->store, verticalSegments(*tree.columns, tree.root, regions, 40000, 5)), 5000);
}

// Units placed without a transform, so that the segments' mesh coordinates are their world
// coordinates: origins on the boundaries of each mesh's own column grid and on its planes.
// Each mesh is placed many times over (equal hits in many units), which also earns the meshes
// their grids.
TEST(RayQueryColumns, SameAnswersOnTheMeshColumnsAndPlanes) {
    SceneFixture f;
    const std::vector<std::vector<Triangle>> pieces = interiorPieces(7);
    for (const auto& p : pieces) {
        const int32_t mesh = f.addMesh(p);
        for (int copy = 0; copy < 64; ++copy) f.addUnit(mesh, Mat4::identity());
    }
    prepareScene(f.engine->store);
    const SceneBvh& tree = *f.store().sceneBvh;
    ASSERT_EQ(tree.meshColumnCount, f.store().geometries.count);
    int withColumns = 0;
    for (uint32_t g = 0; g < tree.meshColumnCount; ++g) {
        const ColumnGrid* columns = tree.meshColumns[g];
        if (!columns) continue;
        ++withColumns;
        const Geometry& mesh = *f.store().geometries[g].mesh;
        Box3 around = mesh.bounds;
        around.min.z -= 1.0f;
        around.max.z += 1.0f;
        EXPECT_GT(expectSameAnswersAsReference(f.engine->store, verticalSegments(*columns, mesh.root, {around}, 3000, 10 + g)), 300);
    }
    EXPECT_GE(withColumns, int(pieces.size()) - 1);   // the lamp's stacked rings may not fit
}
