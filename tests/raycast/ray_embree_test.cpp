// castRay against Intel Embree on the same world-space triangles.
#include <gtest/gtest.h>
#include <embree3/rtcore.h>

#include <cmath>
#include <random>

#include "raycast/scene_prepare.h"
#include "raycast/support/scene_fixture.h"

namespace {

struct EmbreeHit {
    float t = NO_HIT;
    int32_t unit = -1;
    const Triangle* triangle = nullptr;
    float u = 0.0f, v = 0.0f;
};

// Every visible unit's triangles in world space, as one Embree mesh.
struct EmbreeScene {
    RTCDevice device = rtcNewDevice("threads=1");
    RTCScene scene = rtcNewScene(device);
    std::vector<float> vertices;
    std::vector<uint32_t> indices;
    std::vector<std::pair<int32_t, const Triangle*>> source;   // by primitive id

    explicit EmbreeScene(SceneFixture& f) {
        const ModelStore& s = f.store();
        for (uint32_t u = 0; u < s.units.count; ++u) {
            if (s.units[u].unitFlags & UNIT_HIDDEN) continue;
            const Geometry& g = *s.geometries[uint32_t(s.units[u].geometry)].mesh;
            const std::vector<Triangle> world = f.worldTriangles(int32_t(u));
            for (size_t k = 0; k < world.size(); ++k) {
                for (const Vec4& p : world[k].position) vertices.insert(vertices.end(), {p.x, p.y, p.z, 0.0f});
                source.emplace_back(int32_t(u), &g.triangles[k]);
            }
        }
        for (uint32_t i = 0; i < source.size() * 3; ++i) indices.push_back(i);
        RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
        rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, vertices.data(), 0, 16,
                                   vertices.size() / 4);
        rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, indices.data(), 0, 12,
                                   source.size());
        rtcCommitGeometry(geometry);
        rtcAttachGeometry(scene, geometry);
        rtcReleaseGeometry(geometry);
        rtcCommitScene(scene);
    }
    ~EmbreeScene() {
        rtcReleaseScene(scene);
        rtcReleaseDevice(device);
    }

    EmbreeHit cast(const Vec4& origin, const Vec4& segment) const {
        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        RTCRayHit h{};
        h.ray.org_x = origin.x;
        h.ray.org_y = origin.y;
        h.ray.org_z = origin.z;
        h.ray.dir_x = segment.x;
        h.ray.dir_y = segment.y;
        h.ray.dir_z = segment.z;
        h.ray.tnear = 0.0f;
        h.ray.tfar = 1.0f;
        h.ray.mask = ~0u;
        h.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(scene, &context, &h);
        EmbreeHit r;
        if (h.hit.geomID == RTC_INVALID_GEOMETRY_ID) return r;
        r.t = h.ray.tfar;
        r.unit = source[h.hit.primID].first;
        r.triangle = source[h.hit.primID].second;
        r.u = h.hit.u;
        r.v = h.hit.v;
        return r;
    }
};

bool insideBox(const Box3& b, const Vec4& p, float margin) {
    for (int a = 0; a < 3; ++a)
        if (p[a] < b.min[a] - margin || p[a] > b.max[a] + margin) return false;
    return true;
}

// The segment in the unit's mesh space meets the triangle within 1e-4 of one of its edges, or
// nearly in its plane: there the tolerance of the triangle test (1e-5 of the determinant) and
// Embree's exact edge rules may decide differently.
bool nearEdge(const Engine& e, int32_t unit, const Triangle& t, const Vec4& origin, const Vec4& segment) {
    const Unit& u = e.store.units[uint32_t(unit)];
    const Vec4 o = transformPoint(u.inverseTransform, origin), d = transformDirection(u.inverseTransform, segment);
    const Vec4 e1 = sub3(t.position[1], t.position[0]), e2 = sub3(t.position[2], t.position[0]);
    const Vec4 p = cross3(d, e2);
    const double det = dot3(e1, p);
    if (std::fabs(det) < 1e-5 * length3(d) * length3(cross3(e1, e2))) return true;
    const Vec4 s = sub3(o, t.position[0]);
    const double b1 = dot3(s, p) / det, b2 = dot3(d, cross3(s, e1)) / det;
    const double margin = 1e-4;
    return b1 < margin || b2 < margin || 1.0 - b1 - b2 < margin;
}

// t agrees within 1e-4 relative, or within the single-precision resolution of the points on the
// segment (the query moves them into each unit's mesh space): for a short segment far from the
// origin that resolution is the larger.
float tTolerance(const Vec4& origin, const Vec4& segment, float t) {
    const float resolution = 8.0f * 1.1920929e-7f * (length3(origin) + length3(segment)) / length3(segment);
    return 1e-4f * t + resolution;
}

struct Tally {
    int compared = 0, hits = 0, outsideBox = 0, edges = 0;
};

void compare(SceneFixture& f, const EmbreeScene& peer, const std::vector<std::pair<Vec4, Vec4>>& segments, Tally& tally) {
    const Engine& e = *f.engine;
    for (size_t i = 0; i < segments.size(); ++i) {
        RayQuery q;
        q.origin = segments[i].first;
        q.segment = segments[i].second;
        const float ours = castRay(e.store, q, e.rayScratch);
        const EmbreeHit theirs = peer.cast(q.origin, q.segment);
        // Every triangle lies in its unit's box, however the unit is turned; a hit outside it
        // would mean the box is wrong.
        if (theirs.triangle) {
            const Vec4 p = add3(q.origin, scale3(q.segment, theirs.t));
            const Box3 b = unitBox(e.store, e.store.units[uint32_t(theirs.unit)]);
            if (!insideBox(b, p, 1e-4f * (1.0f + length3(sub3(b.max, b.min))))) {
                ++tally.outsideBox;
                continue;
            }
        }
        const bool oursHit = ours < NO_HIT, theirsHit = theirs.triangle != nullptr;
        if (oursHit != theirsHit || (oursHit && std::fabs(ours - theirs.t) > tTolerance(q.origin, q.segment, theirs.t))) {
            const bool edge = (oursHit && nearEdge(e, q.hitUnit, *q.hitTriangle, q.origin, q.segment)) ||
                              (theirsHit && nearEdge(e, theirs.unit, *theirs.triangle, q.origin, q.segment));
            if (edge) {
                ++tally.edges;
                continue;
            }
            ADD_FAILURE() << "segment " << i << ": ours " << ours << ", Embree " << theirs.t << " from (" << q.origin.x
                          << ", " << q.origin.y << ", " << q.origin.z << ") along (" << q.segment.x << ", "
                          << q.segment.y << ", " << q.segment.z << ")";
            continue;
        }
        ++tally.compared;
        if (!oursHit) continue;
        ++tally.hits;
        if (q.hitTriangle != theirs.triangle || q.hitUnit != theirs.unit) {
            // Two triangles hit at the same t (a shared edge, coincident faces): either is right.
            const Unit& u = e.store.units[uint32_t(q.hitUnit)];
            int32_t back;
            const float t = intersectTriangle(*q.hitTriangle, transformPoint(u.inverseTransform, q.origin),
                                              transformDirection(u.inverseTransform, q.segment), back);
            EXPECT_NEAR(t, theirs.t, tTolerance(q.origin, q.segment, theirs.t)) << "segment " << i;
        }
    }
}

// Short steps and long segments from points in box, and ground probes straight down.
std::vector<std::pair<Vec4, Vec4>> segmentsIn(const Box3& box, int count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), signedUnit(-1.0f, 1.0f);
    const auto inside = [&] {
        return v3(box.min.x + unit(rng) * (box.max.x - box.min.x), box.min.y + unit(rng) * (box.max.y - box.min.y),
                  box.min.z + unit(rng) * (box.max.z - box.min.z));
    };
    const float size = length3(sub3(box.max, box.min));
    std::vector<std::pair<Vec4, Vec4>> out;
    for (int i = 0; i < count; ++i) {
        const Vec4 o = inside();
        Vec4 d = v3(signedUnit(rng), signedUnit(rng), signedUnit(rng));
        d = scale3(d, 1.0f / std::max(length3(d), 1e-3f));
        switch (i % 3) {
            case 0: out.emplace_back(o, scale3(d, 0.05f + 0.5f * unit(rng))); break;   // collision step
            case 1: out.emplace_back(o, scale3(d, size * unit(rng))); break;            // long
            default: out.emplace_back(o, v3(0, 0, -10000.0f)); break;                  // ground probe
        }
    }
    return out;
}

void expectAgreement(SceneFixture& f, const Box3& region, int count, int minCompared) {
    prepareScene(f.engine->store);
    const EmbreeScene peer(f);
    Tally tally;
    compare(f, peer, segmentsIn(region, count, 21), tally);
    ::testing::Test::RecordProperty("compared", tally.compared);
    ::testing::Test::RecordProperty("hits", tally.hits);
    ::testing::Test::RecordProperty("outsideBox", tally.outsideBox);
    ::testing::Test::RecordProperty("edges", tally.edges);
    // Most segments are compared, and many of them hit.
    EXPECT_GE(tally.compared, minCompared) << "outside boxes " << tally.outsideBox << ", edges " << tally.edges;
    EXPECT_EQ(tally.outsideBox, 0);
    EXPECT_LE(tally.edges, count / 200);
    EXPECT_GE(tally.hits, count / 4);
}

}  // namespace

TEST(RayQueryEmbree, AgreesOnRandomSoupsUnderGeneralTransforms) {
    SceneFixture f;
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f), size(0.02f, 0.4f);
    for (int m = 0; m < 3; ++m) {
        std::vector<Triangle> soup;
        for (int i = 0; i < 1500; ++i) {
            const Vec4 c = v3(coordinate(rng), coordinate(rng), coordinate(rng));
            const float s = size(rng);
            soup.push_back(makeTriangle(add3(c, v3(s * coordinate(rng), s * coordinate(rng), s * coordinate(rng))),
                                        add3(c, v3(s * coordinate(rng), s * coordinate(rng), s * coordinate(rng))),
                                        add3(c, v3(s * coordinate(rng), s * coordinate(rng), s * coordinate(rng)))));
        }
        f.addMesh(soup);
    }
    // Turns about oblique axes, non-uniform scales, a mirror, plain translations.
    f.addUnit(0, multiply(translation(0, 0, 0), rotationAbout(v3(1, 2, 3), 37)));
    f.addUnit(1, multiply(translation(2.5f, 0.5f, 0), multiply(rotationAbout(v3(-1, 0, 1), 71), scaling(1.5f, 0.6f, 1))));
    f.addUnit(2, multiply(translation(0, 2.5f, 0.5f), scaling(-1, 1, 1.3f)));
    f.addUnit(0, translation(2.5f, 2.5f, 0));
    f.addUnit(1, multiply(translation(1.2f, 1.2f, 1.5f), rotationZ(150)));
    f.addUnit(2, multiply(translation(1.2f, 1.2f, -1.5f), rotationAbout(v3(0, 1, 0), 90)), UNIT_HIDDEN);
    // Oblique turns: every segment but those grazing an edge is compared.
    expectAgreement(f, Box3{v3(-1.5f, -1.5f, -1.5f), v3(4, 4, 2.5f)}, 4000, 3950);
}

TEST(RayQueryEmbree, AgreesInAFurnishedInterior) {
    SceneFixture f;
    const std::vector<Box3> rooms = buildInteriorScene(f, InteriorLayout{3, 2, 2, 8}, 5);
    Box3 region = rooms[0];
    for (const Box3& r : rooms) {
        growBox(region, r.min);
        growBox(region, r.max);
    }
    expectAgreement(f, region, 4000, 3800);
}

TEST(RayQueryEmbree, TurnedUnitsAreReachedWhereverTheirTrianglesAre) {
    // Cubes turned about z by a table of angles, each probed straight down at points across its
    // turned footprint (corners included): the query hits wherever Embree does, at the same t.
    for (const float degrees : {15.0f, 30.0f, 45.0f, 60.0f, 90.0f, 135.0f, 200.0f}) {
        SceneFixture f;
        std::vector<Triangle> cube;
        appendBox(cube, v3(0, 0, 0), v3(1, 1, 1));
        f.addUnit(f.addMesh(cube), rotationZ(degrees));
        prepareScene(f.engine->store);
        const EmbreeScene peer(f);
        int hits = 0;
        for (float x = -1.43f; x <= 1.45f; x += 0.1f)
            for (float y = -1.46f; y <= 1.45f; y += 0.1f) {
                RayQuery q;
                q.origin = v3(x, y, 3);
                q.segment = v3(0, 0, -5);
                const EmbreeHit theirs = peer.cast(q.origin, q.segment);
                const float ours = castRay(f.engine->store, q, f.engine->rayScratch);
                if ((theirs.triangle && nearEdge(*f.engine, theirs.unit, *theirs.triangle, q.origin, q.segment)) ||
                    (q.hitTriangle && nearEdge(*f.engine, q.hitUnit, *q.hitTriangle, q.origin, q.segment)))
                    continue;   // on an edge the two tests' tolerances may decide differently
                ASSERT_EQ(ours < NO_HIT, theirs.triangle != nullptr) << degrees << " degrees at " << x << ", " << y;
                if (ours < NO_HIT) {
                    EXPECT_NEAR(ours, theirs.t, 1e-5f);
                    ++hits;
                }
            }
        EXPECT_GT(hits, 50) << degrees;
    }
}
