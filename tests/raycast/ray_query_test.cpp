/*
 * Checks castRay against answers found independently: an exhaustive loop over the triangles for
 * random segments, and values worked out by hand for edge cases. The query tests place meshes as
 * units in a SceneFixture, fill a RayQuery with an origin and a segment, then read the returned t
 * together with the hit fields left in the query. They cast first on the bare store and again
 * after prepareScene, so the search in index order and the search through the scene hierarchy must
 * both give the expected answer. That order matters, because the hierarchy stays in the store once
 * built.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "raycast/mesh_build.h"
#include "raycast/ray_query.h"
#include "raycast/scene_prepare.h"
#include "raycast/support/scene_fixture.h"

namespace {

// Closest hit by testing every triangle of every visible unit, with castRay's tie rules.
float bruteForce(const Engine& e, const RayQuery& q, int32_t& unitHit, const Triangle*& triHit) {
    // Starting at NO_HIT makes a search without hits return NO_HIT, with unitHit at -1 and triHit
    // null.
    float best = NO_HIT;
    unitHit = -1;
    triHit = nullptr;
    const ModelStore& s = e.store;
    for (uint32_t u = 0; u < s.units.count; ++u) {
        const Unit& unit = s.units[u];
        if (unit.unitFlags & UNIT_HIDDEN) continue;
        const Geometry& g = *s.geometries[uint32_t(unit.geometry)].mesh;
        // The segment is moved into the unit's space instead of moving the triangles out. The
        // direction is not normalized afterwards, so t remains a fraction of the world segment and
        // can be compared between units of different scale.
        const Vec4 o = transformPoint(unit.inverseTransform, q.origin);
        const Vec4 d = transformDirection(unit.inverseTransform, q.segment);
        for (int32_t k = 0; k < g.triangleCount; ++k) {
            int32_t back;
            const float t = intersectTriangle(g.triangles[k], o, d, back);
            // A hit at t = 0, on the origin itself, does not count. The strict comparison with
            // best keeps the first of several equal hits, in unit order and then triangle order.
            if (t > 0.0f && t < best) {
                best = t;
                unitHit = int32_t(u);
                triHit = &g.triangles[k];
            }
        }
    }
    return best;
}

}  // namespace

TEST(RayQuery, MatchesAnExhaustiveSearchOverTransformedUnits) {
    SceneFixture f;
    const int32_t room = f.addMesh(generateInterior(2000, 3, 6));   // materials 2 to 7
    std::vector<Triangle> boxes;
    appendBox(boxes, v3(0, 0, 0), v3(1, 2, 0.5f));
    appendCylinder(boxes, v3(2, 0, 0), 0.5f, 1.0f, 12);
    const int32_t furniture = f.addMesh(boxes);
    f.addUnit(room, Mat4::identity());
    f.addUnit(furniture, multiply(translation(3, 2, 0.5f), rotationZ(30)));
    f.addUnit(furniture, multiply(translation(6, 4, 0), multiply(rotationZ(-70), scaling(1.5f, 0.7f, 2))));
    f.addUnit(furniture, translation(2, 8, 1), UNIT_HIDDEN);
    // The first pass runs before any hierarchy exists, the second after prepareScene has built
    // one.
    for (bool withHierarchy : {false, true}) {
        if (withHierarchy) prepareScene(f.engine->store);
        // Seeding inside the loop gives both passes the same 3000 segments.
        std::mt19937 rng(4);
        std::uniform_real_distribution<float> pos(-1.0f, 12.0f), dir(-8.0f, 8.0f);
        int hits = 0;
        for (int i = 0; i < 3000; ++i) {
            RayQuery q;
            q.origin = v3(pos(rng), pos(rng), pos(rng) * 0.3f);
            q.segment = v3(dir(rng), dir(rng), dir(rng));
            const float t = castRay(f.engine->store, q, f.engine->rayScratch);
            int32_t unit;
            const Triangle* tri;
            const float want = bruteForce(*f.engine, q, unit, tri);
            // Compared without tolerance: the hierarchy may skip work but must not change the
            // result by even one rounding step.
            ASSERT_EQ(t, want) << i;
            if (want < NO_HIT) {
                ++hits;
                ASSERT_NE(q.hitTriangle, nullptr);
                if (q.hitTriangle != tri) {
                    // Two triangles hit at the same t (a shared edge): either may be reported.
                    const Unit& u = f.store().units[uint32_t(q.hitUnit)];
                    int32_t back;
                    EXPECT_EQ(intersectTriangle(*q.hitTriangle, transformPoint(u.inverseTransform, q.origin),
                                                transformDirection(u.inverseTransform, q.segment), back),
                              want);
                } else {
                    // Two visible units share the furniture mesh, so the triangle pointer alone
                    // does not tell which of them was hit.
                    EXPECT_EQ(q.hitUnit, unit);
                }
            } else {
                EXPECT_EQ(q.hitTriangle, nullptr);
            }
        }
        // Keeps the test from passing on misses alone.
        EXPECT_GT(hits, 300);
    }
}

namespace {

// One triangle in the plane z = 0 with its front side up, placed by a unit.
std::vector<Triangle> groundTriangle() { return {makeTriangle(v3(0, 0, 0), v3(4, 0, 0), v3(0, 4, 0))}; }

float cast(const Engine& e, const Vec4& origin, const Vec4& segment, RayQuery& q) {
    // Clears the results of an earlier cast, since callers reuse the same query.
    q = RayQuery{};
    q.origin = origin;
    q.segment = segment;
    q.hitBackFace = 0;
    return castRay(e.store, q, e.rayScratch);
}

}  // namespace

TEST(RayQuery, SegmentRules) {
    SceneFixture f;
    const int32_t ground = f.addMesh(groundTriangle());
    f.addUnit(ground, Mat4::identity());
    struct Case {
        const char* name;
        Vec4 origin, segment;
        float t;   // NO_HIT for none
        int32_t back;
    };
    // t is the fraction of the segment covered at the hit: from z = 2 with a segment of -4 the
    // plane z = 0 is reached at 2 / 4 = 0.5, and from z = -1 with +4 at 1 / 4 = 0.25. With a
    // segment of only -1 from z = 2 it would be reached at t = 2, past the end, so there is no
    // hit.
    const Case cases[] = {
        {"from above, front side", v3(1, 1, 2), v3(0, 0, -4), 0.5f, 0},
        {"from below, back side", v3(1, 1, -1), v3(0, 0, 4), 0.25f, 1},
        {"starting on the triangle", v3(1, 1, 0), v3(0, 0, -1), NO_HIT, 0},
        {"ending short of it", v3(1, 1, 2), v3(0, 0, -1), NO_HIT, 0},
        {"parallel to its plane", v3(-1, 1, 0), v3(5, 0, 0), NO_HIT, 0},
        {"of length zero", v3(1, 1, 0), v3(0, 0, 0), NO_HIT, 0},
        {"through a corner", v3(4, 0, 1), v3(0, 0, -2), 0.5f, 0},
        {"beside it", v3(3, 3, 1), v3(0, 0, -2), NO_HIT, 0},
    };
    for (bool withHierarchy : {false, true}) {
        if (withHierarchy) prepareScene(f.engine->store);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (withHierarchy ? " (with hierarchy)" : ""));
            RayQuery q;
            const float t = cast(*f.engine, c.origin, c.segment, q);
            if (c.t == NO_HIT) {
                EXPECT_EQ(t, NO_HIT);
                EXPECT_EQ(q.hitTriangle, nullptr);
            } else {
                EXPECT_NEAR(t, c.t, 1e-6f);
                EXPECT_NE(q.hitTriangle, nullptr);
                EXPECT_EQ(q.hitBackFace, c.back);
                EXPECT_EQ(q.hitUnit, 0);
            }
        }
    }
}

// The segment would cross the triangle at t = 0.5 if the unit were visible. Both search paths have
// to apply the flag.
TEST(RayQuery, HiddenUnitsAreNeverHit) {
    SceneFixture f;
    f.addUnit(f.addMesh(groundTriangle()), Mat4::identity(), UNIT_HIDDEN);
    RayQuery q;
    EXPECT_EQ(cast(*f.engine, v3(1, 1, 1), v3(0, 0, -2), q), NO_HIT);
    prepareScene(f.engine->store);
    EXPECT_EQ(cast(*f.engine, v3(1, 1, 1), v3(0, 0, -2), q), NO_HIT);
    EXPECT_EQ(q.hitTriangle, nullptr);
}

TEST(RayQuery, TiesGoToTheLaterTriangleAndTheEarlierUnit) {
    SceneFixture f;
    // Two coincident triangles in one leaf: the later one in the triangle order is reported.
    std::vector<Triangle> twice = {makeTriangle(v3(0, 0, 0), v3(4, 0, 0), v3(0, 4, 0), 2, 2, 1.0f),
                                   makeTriangle(v3(0, 0, 0), v3(4, 0, 0), v3(0, 4, 0), 2, 2, 2.0f)};
    const int32_t mesh = f.addMesh(twice);
    f.addUnit(mesh, Mat4::identity());
    // Both units show the same mesh in the same place, so only hitUnit can tell their equal hits
    // apart.
    f.addUnit(mesh, Mat4::identity());
    const Geometry& g = *f.store().geometries[0].mesh;
    RayQuery q;
    EXPECT_EQ(cast(*f.engine, v3(1, 1, 1), v3(0, 0, -2), q), 0.5f);
    EXPECT_EQ(q.hitTriangle, &g.triangles[1]);
    EXPECT_EQ(q.hitUnit, 0);   // without a hierarchy: units in index order
    prepareScene(f.engine->store);
    // One slot for each of the two units, as collectUnits writes through a bare pointer.
    std::vector<int32_t> candidates(2);
    const int32_t count =
        collectUnits(*f.store().sceneBvh, q.origin, q.segment, inverseSegment(q.segment), candidates.data());
    ASSERT_EQ(count, 2);
    // The order in which the hierarchy yields the units is read from collectUnits, not assumed to
    // be 0, 1.
    const int32_t first = candidates[0];
    EXPECT_EQ(cast(*f.engine, v3(1, 1, 1), v3(0, 0, -2), q), 0.5f);
    EXPECT_EQ(q.hitUnit, first);   // with one: the earlier candidate
}

TEST(RayQuery, QueriesOnModelsThatCannotBeHitAnswerNoHit) {
    // An Engine that never held a model: no arrays at all.
    Engine empty;
    RayQuery q;
    // A non-null start value that is never dereferenced, so the null check below proves that
    // castRay cleared it.
    q.hitTriangle = reinterpret_cast<const Triangle*>(&q);
    q.origin = v3(0, 0, 1);
    q.segment = v3(0, 0, -2);
    EXPECT_EQ(castRay(empty.store, q, empty.rayScratch), NO_HIT);
    EXPECT_EQ(q.hitTriangle, nullptr);

    // Units whose geometry index is out of range or whose mesh is missing or empty.
    SceneFixture f;
    const int32_t ground = f.addMesh(groundTriangle());
    const int32_t none = f.addMesh({});
    f.addUnit(none, Mat4::identity());
    f.addUnit(ground, Mat4::identity());
    f.store().units[1].geometry = 99;
    f.store().geometries.append(GeometryEntry{0, 0, nullptr, 0});
    Unit u = f.store().units[0];
    // Index of the entry just appended, the one with a null mesh.
    u.geometry = int32_t(f.store().geometries.count - 1);
    // The copy would otherwise carry the same batch pointers as unit 0.
    u.frontBatches = u.backBatches = nullptr;
    f.store().units.append(u);
    for (bool withHierarchy : {false, true}) {
        if (withHierarchy) prepareScene(f.engine->store);
        // EXPECT rather than ASSERT lets a failing test still reach the restoring lines below.
        EXPECT_EQ(cast(*f.engine, v3(1, 1, 1), v3(0, 0, -2), q), NO_HIT);
    }
    // Undoes the damage before the fixture is destroyed: the entry without a mesh and its unit are
    // dropped, and unit 1 gets a valid geometry index back.
    f.store().geometries.count -= 1;   // the fixture releases real meshes only
    f.store().units.count -= 1;
    f.store().units[1].geometry = ground;
}

TEST(RayQuery, InverseSegment) {
    const Vec4 inv = inverseSegment(v3(0.0f, -0.0f, 4.0f));
    EXPECT_EQ(inv.x, __builtin_huge_valf());
    EXPECT_EQ(inv.y, __builtin_huge_valf());
    EXPECT_NEAR(inv.z, 0.25f, 0.25f * 1e-6f);
    const Vec4 small = inverseSegment(v3(1e-30f, -1e-30f, -3.0f));
    EXPECT_GT(small.x, 1e29f);
    EXPECT_LT(small.y, -1e29f);
    EXPECT_NEAR(small.z, -1.0f / 3.0f, 1e-6f);
}
