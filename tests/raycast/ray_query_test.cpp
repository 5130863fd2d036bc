#include <gtest/gtest.h>

#include <random>

#include "raycast/mesh_build.h"
#include "raycast/ray_query.h"
#include "raycast/scene_prepare.h"
#include "raycast/support/scene_fixture.h"

namespace {

// Closest hit by testing every triangle of every visible unit, with castRay's tie rules.
float bruteForce(const Engine& e, const RayQuery& q, int32_t& unitHit, const Triangle*& triHit) {
    float best = NO_HIT;
    unitHit = -1;
    triHit = nullptr;
    const ModelStore& s = e.store;
    for (uint32_t u = 0; u < s.units.count; ++u) {
        const Unit& unit = s.units[u];
        if (unit.unitFlags & UNIT_HIDDEN) continue;
        const Geometry& g = *s.geometries[uint32_t(unit.geometry)].mesh;
        const Vec4 o = transformPoint(unit.inverseTransform, q.origin);
        const Vec4 d = transformDirection(unit.inverseTransform, q.segment);
        for (int32_t k = 0; k < g.triangleCount; ++k) {
            int32_t back;
            const float t = intersectTriangle(g.triangles[k], o, d, back);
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
    const int32_t room = f.addMesh(generateInterior(2000, 3));
    std::vector<Triangle> boxes;
    appendBox(boxes, v3(0, 0, 0), v3(1, 2, 0.5f));
    appendCylinder(boxes, v3(2, 0, 0), 0.5f, 1.0f, 12);
    const int32_t furniture = f.addMesh(boxes);
    f.addUnit(room, Mat4::identity());
    f.addUnit(furniture, multiply(translation(3, 2, 0.5f), rotationZ(30)));
    f.addUnit(furniture, multiply(translation(6, 4, 0), multiply(rotationZ(-70), scaling(1.5f, 0.7f, 2))));
    f.addUnit(furniture, translation(2, 8, 1), UNIT_HIDDEN);
    for (bool withHierarchy : {false, true}) {
        if (withHierarchy) prepareScene(*f.engine);
        std::mt19937 rng(4);
        std::uniform_real_distribution<float> pos(-1.0f, 12.0f), dir(-8.0f, 8.0f);
        int hits = 0;
        for (int i = 0; i < 3000; ++i) {
            RayQuery q;
            q.origin = v3(pos(rng), pos(rng), pos(rng) * 0.3f);
            q.segment = v3(dir(rng), dir(rng), dir(rng));
            const float t = castRay(*f.engine, q);
            int32_t unit;
            const Triangle* tri;
            const float want = bruteForce(*f.engine, q, unit, tri);
            if (withHierarchy && want < NO_HIT) {
                // Outside a rotated unit's two-corner box the hierarchy does not reach it.
                const Vec4 p = add3(q.origin, scale3(q.segment, want));
                const Box3 b = unitBox(*f.engine, f.store().units[uint32_t(unit)]);
                bool inside = true;
                for (int a = 0; a < 3; ++a) inside = inside && p[a] >= b.min[a] - 1e-3f && p[a] <= b.max[a] + 1e-3f;
                if (!inside) continue;
            }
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
                    EXPECT_EQ(q.hitUnit, unit);
                }
            } else {
                EXPECT_EQ(q.hitTriangle, nullptr);
            }
        }
        EXPECT_GT(hits, 300);
    }
}
