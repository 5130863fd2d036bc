#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "common/task_pool.h"
#include "raycast/mesh_build.h"
#include "raycast/scene_prepare.h"
#include "raycast/support/scene_fixture.h"

namespace {

constexpr uint32_t MIRROR = 2;        // front program 4, reflective
constexpr uint32_t BACK_MIRROR = 3;   // back program 5, reflective

void addMirrorMaterials(SceneFixture& f) {
    f.material(MIRROR).frontProgram = 4;
    f.material(MIRROR).flags = MATERIAL_REFLECTOR;
    f.material(BACK_MIRROR).backProgram = 5;
    f.material(BACK_MIRROR).flags = MATERIAL_REFLECTOR;
}

// A 4 x 4 right triangle in the plane z = height, front side up (normal +z).
Triangle flat(float height, uint32_t front, uint32_t back, float x = 0.0f) {
    return makeTriangle(v3(x, 0, height), v3(x + 4, 0, height), v3(x, 4, height), front, back);
}

void addProbe(SceneFixture& f, const Vec4& position) {
    IrrCacheRecord r{};
    r.position = position;
    r.radius = 1e20f;
    f.store().irradiance.append(r);
}

}  // namespace

TEST(ScenePrepare, DefaultProgramsAddNoReflectorAndNoReach) {
    SceneFixture f;
    addMirrorMaterials(f);
    addProbe(f, v3(0, 0, 0));
    f.material(1).flags = MATERIAL_REFLECTOR;   // reflective, but drawn with programs 2 and 3
    const int32_t unit = f.addUnit(f.addMesh({flat(1, 1, 1)}), Mat4::identity());
    f.setKeys(unit, {1}, {1});
    prepareScene(f.engine->store);
    EXPECT_EQ(f.store().reflectors.count, 0u);
    EXPECT_EQ(f.store().irradiance[1].position.w, 0.0f);
    // Material 0 has become a copy of material 1.
    EXPECT_EQ(f.material(0).flags, f.material(1).flags);
    EXPECT_EQ(f.material(0).frontProgram, 2);
}

TEST(ScenePrepare, MirrorsWithinTwentyFourShareAReflector) {
    struct Case {
        float gap;
        uint32_t groups;
    };
    for (const Case c : {Case{10, 1}, Case{30, 2}}) {
        SCOPED_TRACE(c.gap);
        SceneFixture f;
    addMirrorMaterials(f);
        f.addUnit(f.addMesh({flat(10, MIRROR, 1), flat(10 + c.gap, MIRROR, 1, 10)}), Mat4::identity());
        prepareScene(f.engine->store);
        const ModelStore& s = f.store();
        ASSERT_EQ(s.reflectors.count, c.groups);
        const Reflector& r = s.reflectors[0];
        EXPECT_NEAR(r.normal[2], 1.0f, 1e-6f);
        if (c.groups == 1) {
            EXPECT_NEAR(r.distance, 10 + c.gap, 1e-4f);   // the larger of the two
            EXPECT_NEAR(r.area, 32.0f, 1e-3f);             // |n| of both triangles
            EXPECT_EQ(r.endVertex - r.firstVertex, 6);
        }
        EXPECT_EQ(s.reflectorVertices.count, 6u);
        EXPECT_EQ(r.vertexList, nullptr);
        EXPECT_GT(r.radius, 0.0f);
    }
}

TEST(ScenePrepare, BackMirrorsOnlyWithLitBackSides) {
    for (int lit : {0, 1}) {
        SCOPED_TRACE(lit);
        SceneFixture f;
    addMirrorMaterials(f);
        f.store().litBackSides = lit;
        f.addUnit(f.addMesh({flat(5, 1, BACK_MIRROR)}), Mat4::identity());
        prepareScene(f.engine->store);
        const ModelStore& s = f.store();
        ASSERT_EQ(s.reflectors.count, uint32_t(lit));
        if (!lit) continue;
        // The back side faces down; its corners are kept in reverse order.
        EXPECT_NEAR(s.reflectors[0].normal[2], -1.0f, 1e-6f);
        EXPECT_NEAR(s.reflectors[0].distance, -5.0f, 1e-5f);
        EXPECT_EQ(s.reflectorVertices[0].y, 4.0f);
        EXPECT_EQ(s.reflectorVertices[2].x, 0.0f);
        EXPECT_EQ(s.reflectorVertices[2].y, 0.0f);
    }
}

TEST(ScenePrepare, TrimsReflectorsToTheLargest) {
    // Three hundred equal groups (planes 30 apart): the first 255 stay.
    {
        SceneFixture f;
    addMirrorMaterials(f);
        std::vector<Triangle> t;
        for (int i = 0; i < 300; ++i) t.push_back(flat(30.0f * float(i), MIRROR, 1));
        f.addUnit(f.addMesh(t), Mat4::identity());
        prepareScene(f.engine->store);
        EXPECT_EQ(f.store().reflectors.count, 255u);
        EXPECT_EQ(f.store().reflectorVertices.count, 900u);   // dropped groups keep their points
    }
    // A group below 0.5 % of the largest goes even among the first 32; one at 1 % stays.
    {
        SceneFixture f;
    addMirrorMaterials(f);
        const auto scaled = [](float height, float size) {
            return makeTriangle(v3(0, 0, height), v3(size, 0, height), v3(0, size, height), MIRROR, 1);
        };
        f.addUnit(f.addMesh({scaled(0, 100), scaled(50, 10), scaled(100, 6)}), Mat4::identity());
        prepareScene(f.engine->store);
        ASSERT_EQ(f.store().reflectors.count, 2u);   // areas 10000, 100 (1 %), 36 (0.36 %)
        EXPECT_NEAR(f.store().reflectors[0].area, 10000.0f, 1.0f);
        EXPECT_NEAR(f.store().reflectors[1].area, 100.0f, 0.1f);
    }
}

TEST(ScenePrepare, ProbesReachTwiceTheirFarthestCorner) {
    SceneFixture f;
    addMirrorMaterials(f);
    addProbe(f, v3(0, 0, 0));
    addProbe(f, v3(50, 50, 50));   // used by no triangle
    // Corners at distances 1, 3 and sqrt(2) from the probe; its triangle is moved by the unit.
    const Triangle t = makeTriangle(v3(1, 0, 0), v3(0, 3, 0), v3(1, 1, 0), 4, 4);
    f.material(4).frontProgram = 6;
    const int32_t unit = f.addUnit(f.addMesh({t}), Mat4::identity());
    f.setKeys(unit, {1}, {0});
    prepareScene(f.engine->store);
    EXPECT_NEAR(f.store().irradiance[1].position.w, 6.0f, 1e-5f);
    EXPECT_EQ(f.store().irradiance[2].position.w, 0.0f);
    // Repeated preparations give the same reach.
    prepareScene(f.engine->store);
    EXPECT_NEAR(f.store().irradiance[1].position.w, 6.0f, 1e-5f);
}

TEST(ScenePrepare, KeysAreReadChunkByChunk) {
    // A mesh of several chunks whose triangles use the probe of their chunk: each probe reaches
    // exactly as far as its own chunk's triangles.
    SceneFixture f;
    addMirrorMaterials(f);
    f.material(4).frontProgram = 6;
    std::vector<Triangle> tris = generateInterior(40000, 9, 1);
    for (Triangle& t : tris) t.frontMaterial = t.backMaterial = 4;
    const int32_t mesh = f.addMesh(tris);
    const Geometry& g = *f.store().geometries[uint32_t(mesh)].mesh;
    const uint32_t chunks = g.chunks->count;
    ASSERT_GE(chunks, 3u);
    for (uint32_t c = 0; c < chunks; ++c) addProbe(f, v3(float(c), 0, 0));
    std::vector<uint32_t> keys(size_t(g.triangleCount));
    std::vector<float> reach(chunks + 1, 0.0f);
    for (uint32_t c = 0; c < chunks; ++c) {
        const DrawChunk& chunk = (*g.chunks)[c];
        for (int32_t i = chunk.firstTriangle; i < chunk.firstTriangle + chunk.triangleCount; ++i) {
            keys[size_t(i)] = c + 1;
            for (const Vec4& p : g.triangles[i].position)
                reach[c + 1] = std::max(reach[c + 1], length3(sub3(p, v3(float(c), 0, 0))));
        }
    }
    const int32_t unit = f.addUnit(mesh, Mat4::identity());
    f.setKeys(unit, keys, std::vector<uint32_t>(keys.size(), 0u));
    prepareScene(f.engine->store);
    for (uint32_t c = 1; c <= chunks; ++c) EXPECT_NEAR(f.store().irradiance[c].position.w, 2.0f * reach[c], 1e-3f) << c;
}

TEST(ScenePrepare, UnitOrderByFlagsAndSize) {
    SceneFixture f;
    addMirrorMaterials(f);
    f.material(5).flags = 0x80;   // later, larger ones last
    f.material(6).flags = 0x04;   // only 0x04: larger ones first
    // The flags on the front side only: the two sides' flags are added, not ORed, so two
    // 0x80 sides would carry out of the tested bits.
    const auto square = [](float size, uint32_t material) {
        return std::vector<Triangle>{makeTriangle(v3(0, 0, 0), v3(size, 0, 0), v3(0, size, size), material, 1)};
    };
    f.store().farDistance = 100.0f;
    const int32_t plainB = f.addMesh(square(1, 1));
    const int32_t plainA = f.addMesh(square(1, 1));
    const int32_t bigLater = f.addMesh(square(40, 5)), smallLater = f.addMesh(square(4, 5));
    const int32_t bigEarlier = f.addMesh(square(40, 6)), smallEarlier = f.addMesh(square(4, 6));
    // Units in an order that the sort has to change.
    for (int32_t g : {bigLater, plainA, smallEarlier, smallLater, plainB, bigEarlier}) f.addUnit(g, Mat4::identity());
    prepareScene(f.engine->store);
    std::vector<int32_t> geometryOrder;
    for (uint32_t i = 0; i < f.store().units.count; ++i)
        geometryOrder.push_back(f.store().units[uint32_t(f.store().unitOrder[i])].geometry);
    // No flags: by geometry index. 0x80: size steps N added, larger later (N 8 and 88);
    // 0x04 only: N XOR 255 added, larger earlier (167 and 247), all in the key's top bits.
    EXPECT_EQ(geometryOrder, (std::vector<int32_t>{plainB, plainA, smallLater, bigLater, bigEarlier, smallEarlier}));
    for (uint32_t i = 1; i < f.store().units.count; ++i)
        EXPECT_LE(unitOrderKey(f.engine->store, uint32_t(f.store().unitOrder[i - 1])),
                  unitOrderKey(f.engine->store, uint32_t(f.store().unitOrder[i])));
}

TEST(ScenePrepare, FindReflectorRaisesTheDistanceOfAMatchingPlane) {
    SceneFixture f;
    const float up[3] = {0, 0, 1};
    const float tilted[3] = {0, 0.06f, 0.998f};
    Reflector& first = findReflector(f.engine->store, up, 10.0f);
    first.area = 1.0f;
    Reflector& second = findReflector(f.engine->store, tilted, 30.0f);
    EXPECT_EQ(&second, &f.store().reflectors[0]);
    EXPECT_EQ(second.distance, 30.0f);
    const float side[3] = {1, 0, 0};
    findReflector(f.engine->store, side, 30.0f);
    EXPECT_EQ(f.store().reflectors.count, 2u);
}

TEST(ScenePrepare, SameResultOnAnyWorkerCountAndWithKeptLeafBoxes) {
    // A building of many units whose sides are mirrors or lit by probes: the reflectors (their
    // order, planes, points), the probes' reach and the empty-space grid must not depend on how
    // many threads prepare the scene, nor on whether the meshes keep their leaf boxes.
    SceneFixture f;
    buildInteriorScene(f, InteriorLayout{3, 3, 2, 6}, 23);
    for (uint32_t m = 1; m < f.store().materials.count; ++m) {
        f.material(m).frontProgram = 4;
        f.material(m).backProgram = 5;
        f.material(m).flags = MATERIAL_REFLECTOR;
    }
    f.store().litBackSides = 1;
    for (int p = 0; p < 6; ++p) addProbe(f, v3(float(4 * p), float(3 * p), 1.5f));
    for (uint32_t u = 0; u < f.store().units.count; ++u) {
        const Geometry& g = *f.store().geometries[uint32_t(f.store().units[u].geometry)].mesh;
        std::vector<uint32_t> front(size_t(g.triangleCount)), back(front.size());
        for (uint32_t i = 0; i < front.size(); ++i) {
            front[i] = (i * 7 + u) % 13 < 2 ? 0u : 1 + (i + u) % 6;
            back[i] = (i * 5 + u) % 17 < 2 ? 0u : 1 + (i + 2 * u) % 6;
        }
        f.setKeys(int32_t(u), front, back);
    }
    struct Prepared {
        std::vector<float> reflectors;   // every field but the vertex list, as read
        std::vector<Vec4> points;
        std::vector<float> reach;
        std::vector<uint64_t> grid;
    };
    const auto prepare = [&f](unsigned workers) {
        releaseSceneBvh(f.engine->store);
        std::optional<TaskPool> pool;
        if (workers > 0) pool.emplace(workers);   // none: a model this small is prepared on this thread
        prepareScene(f.engine->store, pool ? &*pool : nullptr);
        Prepared out;
        const ModelStore& s = f.store();
        for (const Reflector& r : s.reflectors.items()) {
            const float fields[10] = {r.normal[0], r.normal[1], r.normal[2], r.distance, r.center[0],
                                      r.center[1], r.center[2], r.radius,    r.area,      float(r.endVertex)};
            out.reflectors.insert(out.reflectors.end(), fields, fields + 10);
            out.reflectors.push_back(float(r.firstVertex));
        }
        out.points.assign(s.reflectorVertices.begin(), s.reflectorVertices.end());
        for (uint32_t p = 1; p < s.irradiance.count; ++p) out.reach.push_back(s.irradiance[p].position.w);
        EXPECT_TRUE(s.sceneBvh->empty->usable);
        out.grid = s.sceneBvh->empty->bits;
        return out;
    };
    const auto same = [](const Prepared& a, const Prepared& b) {
        EXPECT_EQ(a.reflectors, b.reflectors);
        ASSERT_EQ(a.points.size(), b.points.size());
        EXPECT_EQ(std::memcmp(a.points.data(), b.points.data(), a.points.size() * sizeof(Vec4)), 0);
        EXPECT_EQ(a.reach, b.reach);
        EXPECT_EQ(a.grid, b.grid);
    };
    size_t triangles = 0;
    for (const Unit& u : f.store().units)
        triangles += size_t(f.store().geometries[uint32_t(u.geometry)].mesh->triangleCount);
    ASSERT_LT(triangles, 100000u);   // small enough to be prepared on this thread without a pool
    const Prepared one = prepare(0);
    ASSERT_GT(f.store().reflectors.count, 3u);
    ASSERT_GT(one.points.size(), 1000u);
    for (const float r : one.reach) EXPECT_GT(r, 0.0f);
    for (const unsigned workers : {1u, 2u, 5u}) {
        SCOPED_TRACE(workers);
        same(one, prepare(workers));
    }
    for (uint32_t g = 0; g < f.store().geometries.count; ++g) makeLeafBoxes(*f.store().geometries[g].mesh);
    SCOPED_TRACE("kept leaf boxes");
    same(one, prepare(0));
    same(one, prepare(5));
}
