// castRay against the plain reference query of tests/raycast/support: every answer must be the
// same to the bit (t, triangle, unit, side), over the generated interior and over scenes of
// turned, mirrored and scaled units, with and without the scene hierarchy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "raycast/ray_query.h"
#include "raycast/scene_prepare.h"
#include "raycast/support/query_comparison.h"
#include "raycast/support/scene_fixture.h"

namespace {

using Segment = QuerySegment;

// Collision steps (5 to 50 cm, mostly level), long segments in any direction, ground probes,
// and every tenth one of the awkward kind: axis-parallel, of length zero, or with a component
// too small for its reciprocal.
std::vector<Segment> segmentsIn(const std::vector<Box3>& regions, int count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), signedUnit(-1.0f, 1.0f);
    std::vector<Segment> out;
    for (int i = 0; i < count; ++i) {
        const Box3& box = regions[rng() % regions.size()];
        const Vec4 o = v3(box.min.x + unit(rng) * (box.max.x - box.min.x), box.min.y + unit(rng) * (box.max.y - box.min.y),
                          box.min.z + unit(rng) * (box.max.z - box.min.z));
        const float size = length3(sub3(box.max, box.min));
        Vec4 d = v3(signedUnit(rng), signedUnit(rng), signedUnit(rng));
        d = scale3(d, 1.0f / std::max(length3(d), 1e-3f));
        switch (i % 10) {
            case 0: case 1: case 2: {
                const float a = unit(rng) * 6.2831853f, len = 0.05f + 0.45f * unit(rng);
                out.push_back({o, v3(len * std::cos(a), len * std::sin(a), 0.1f * (unit(rng) - 0.5f))});
                break;
            }
            case 3: case 4: out.push_back({o, scale3(d, 0.05f + 0.5f * unit(rng))}); break;
            case 5: case 6: out.push_back({o, scale3(d, 2.0f * size * unit(rng))}); break;
            case 7: case 8: out.push_back({o, v3(0, 0, -10000.0f)}); break;
            default:
                switch (rng() % 4) {
                    case 0: {
                        Vec4 s = v3(0, 0, 0);
                        s[int(rng() % 3)] = (rng() % 2 ? 1.0f : -1.0f) * size * unit(rng);
                        out.push_back({o, s});
                        break;
                    }
                    case 1: out.push_back({o, v3(0, 0, 0)}); break;
                    case 2: out.push_back({o, v3(d.x, d.y, 1e-39f)}); break;
                    default: out.push_back({o, v3(-0.0f, d.y * size, -0.0f)}); break;
                }
        }
    }
    return out;
}


}  // namespace

TEST(RayQueryReference, SameAnswersInTheFurnishedInterior) {
    SceneFixture f;
    const std::vector<Box3> rooms = buildInteriorScene(f, InteriorLayout{}, 17);
    // Before the scene preparation every unit is a candidate, in index order.
    EXPECT_GT(expectSameAnswersAsReference(f.engine->store, segmentsIn(rooms, 3000, 3)), 1000);
    prepareScene(f.engine->store);
    const int hits = expectSameAnswersAsReference(f.engine->store, segmentsIn(rooms, 50000, 4));
    EXPECT_GT(hits, 20000);
    // From outside the building, through it and past it.
    Box3 around = f.engine->store.bounds;
    for (int a = 0; a < 3; ++a) {
        const float e = around.max[a] - around.min[a];
        around.min[a] -= 0.5f * e;
        around.max[a] += 0.5f * e;
    }
    expectSameAnswersAsReference(f.engine->store, segmentsIn({around}, 10000, 5));
}

// One built scene, queried by several threads at once, each with its own scratch: every thread
// gets the answers of a lone query, to the bit.
TEST(RayQueryReference, ThreadsQueryOneSceneAtOnce) {
    SceneFixture f;
    const std::vector<Box3> rooms = buildInteriorScene(f, InteriorLayout{}, 17);
    prepareScene(f.engine->store);
    const ModelStore& store = f.engine->store;
    const std::vector<Segment> segments = segmentsIn(rooms, 20000, 8);
    struct Answer {
        float t;
        const Triangle* triangle;
        int32_t unit, back;
        bool operator==(const Answer&) const = default;
    };
    const auto castAll = [&](std::vector<Answer>& out) {
        RayScratch scratch;
        out.clear();
        for (const Segment& s : segments) {
            RayQuery q;
            q.origin = s.origin;
            q.segment = s.segment;
            const float t = castRay(store, q, scratch);
            out.push_back({t, q.hitTriangle, t < NO_HIT ? q.hitUnit : -1, t < NO_HIT ? q.hitBackFace : -1});
        }
    };
    std::vector<Answer> alone;
    castAll(alone);
    std::vector<std::vector<Answer>> answers(4);
    std::vector<std::thread> threads;
    for (auto& a : answers) threads.emplace_back([&castAll, &a] { castAll(a); });
    for (std::thread& t : threads) t.join();
    for (size_t k = 0; k < answers.size(); ++k) {
        size_t differing = 0;
        for (size_t i = 0; i < segments.size(); ++i)
            differing += std::memcmp(&answers[k][i].t, &alone[i].t, sizeof(float)) != 0 || !(answers[k][i] == alone[i]);
        EXPECT_EQ(differing, 0u) << "thread " << k;
    }
}

TEST(RayQueryReference, SameAnswersAmongTurnedMirroredAndScaledUnits) {
    SceneFixture f;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const std::vector<std::vector<Triangle>> pieces = interiorPieces(11);
    std::vector<int32_t> meshes;
    for (size_t i = 0; i < pieces.size() && i < 6; ++i) meshes.push_back(f.addMesh(pieces[i]));
    std::vector<Triangle> soup;
    for (int i = 0; i < 300; ++i) {
        const Vec4 c = v3(4 * unit(rng), 4 * unit(rng), 2 * unit(rng));
        soup.push_back(makeTriangle(c, add3(c, v3(unit(rng), unit(rng) - 0.5f, 0.2f * unit(rng))),
                                    add3(c, v3(unit(rng) - 0.5f, unit(rng), unit(rng) - 0.5f))));
    }
    meshes.push_back(f.addMesh(soup));
    std::vector<Box3> regions;
    for (int i = 0; i < 60; ++i) {
        const int32_t mesh = meshes[size_t(i) % meshes.size()];
        const Vec4 at = v3(12 * unit(rng), 12 * unit(rng), 3 * unit(rng));
        Mat4 shape;
        switch (i % 5) {
            case 0: shape = rotationAbout(v3(unit(rng), unit(rng), unit(rng) + 0.1f), 360 * unit(rng)); break;
            case 1: shape = scaling(-1, 1, 1); break;   // mirrored
            case 2: shape = multiply(rotationZ(90.0f * float(rng() % 4)), scaling(1.5f, 0.5f, 2.0f)); break;
            case 3: shape = multiply(rotationZ(360 * unit(rng)), scaling(-0.8f, 1.2f, -1.0f)); break;
            default: shape = Mat4::identity(); break;
        }
        const uint32_t flags = i % 17 == 16 ? UNIT_HIDDEN : 0;
        f.addUnit(mesh, multiply(translation(at.x, at.y, at.z), shape), flags);
        // Some units twice in the same place: equal hits in two units.
        if (i % 7 == 0) f.addUnit(mesh, multiply(translation(at.x, at.y, at.z), shape));
        regions.push_back({v3(at.x - 2, at.y - 2, at.z - 1), v3(at.x + 2, at.y + 2, at.z + 2)});
    }
    EXPECT_GT(expectSameAnswersAsReference(f.engine->store, segmentsIn(regions, 5000, 6)), 500);
    prepareScene(f.engine->store);
    EXPECT_GT(expectSameAnswersAsReference(f.engine->store, segmentsIn(regions, 30000, 7)), 3000);
}

namespace {

void collectClips(const BvhNode& n, std::vector<std::pair<int, float>>& out) {
    if (isLeaf(n)) return;
    out.emplace_back(int(n.word & 3u), n.clipLeft);
    out.emplace_back(int(n.word & 3u), n.clipRight);
    collectClips(n.children[0], out);
    collectClips(n.children[1], out);
}

}  // namespace

// Segments that start, end or run exactly on the planes of the scene hierarchy, or one step of
// rounding beside them, where a traversal that begins below the root must still agree.
TEST(RayQueryReference, SameAnswersOnAndBesideTheScenePlanes) {
    SceneFixture f;
    const std::vector<Box3> rooms = buildInteriorScene(f, InteriorLayout{2, 2, 2, 6}, 23);
    prepareScene(f.engine->store);
    std::vector<std::pair<int, float>> clips;
    collectClips(f.store().sceneBvh->root, clips);
    ASSERT_FALSE(clips.empty());
    std::vector<Segment> segments = segmentsIn(rooms, 20000, 8);
    std::mt19937 rng(12);
    for (size_t i = 0; i < segments.size(); ++i) {
        const auto [axis, clip] = clips[rng() % clips.size()];
        Segment& s = segments[i];
        const float at = clip == 0.0f ? clip : std::nextafter(clip, clip + float(int(rng() % 3) - 1) * clip);
        switch (i % 3) {
            case 0: s.origin[axis] = at; break;                   // starts on a plane
            case 1: s.segment[axis] = at - s.origin[axis]; break;   // ends on it
            default:                                              // runs along it
                s.origin[axis] = at;
                s.segment[axis] = 0.0f;
                break;
        }
    }
    EXPECT_GT(expectSameAnswersAsReference(f.engine->store, segments), 2000);
}

// Segments that pass just beside, just in front of and along triangles of turned, mirrored and
// scaled units, where a query that proves a segment far from every triangle must not be wrong.
TEST(RayQueryReference, SameAnswersJustBesideTriangles) {
    SceneFixture f;
    buildInteriorScene(f, InteriorLayout{2, 2, 1, 9}, 31);
    prepareScene(f.engine->store);
    const uint32_t unitCount = f.store().units.count;
    std::vector<std::vector<Triangle>> world(unitCount);
    for (uint32_t u = 0; u < unitCount; ++u) world[u] = f.worldTriangles(int32_t(u));
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), signedUnit(-1.0f, 1.0f);
    std::vector<Segment> segments;
    for (int i = 0; i < 40000; ++i) {
        const std::vector<Triangle>& tris = world[rng() % unitCount];
        if (tris.empty()) continue;
        const Triangle& t = tris[rng() % tris.size()];
        // A point near the triangle: barycentric a little outside its edges, a little off its plane.
        const float b1 = -0.05f + 1.1f * unit(rng), b2 = (-0.05f + 1.1f * unit(rng)) * (1.0f - b1);
        const Vec4 e1 = sub3(t.position[1], t.position[0]), e2 = sub3(t.position[2], t.position[0]);
        Vec4 n = cross3(e1, e2);
        const float area = length3(n);
        if (area == 0.0f) continue;
        n = scale3(n, 1.0f / area);
        const float off = std::pow(10.0f, -1.0f - 6.0f * unit(rng)) * (rng() % 2 ? 1.0f : -1.0f);
        const Vec4 p = add3(add3(t.position[0], add3(scale3(e1, b1), scale3(e2, b2))), scale3(n, off));
        Vec4 d = v3(signedUnit(rng), signedUnit(rng), signedUnit(rng));
        if (i % 2) d = sub3(d, scale3(n, dot3(d, n) * (1.0f - 1e-4f * unit(rng))));   // nearly along the plane
        d = scale3(d, (0.02f + 0.5f * unit(rng)) / std::max(length3(d), 1e-6f));
        // Ending just before the point, starting just after it, or passing it.
        const float s = i % 3 == 0 ? -1.0f : i % 3 == 1 ? -1e-3f * unit(rng) : -0.5f;
        segments.push_back({add3(p, scale3(d, s)), d});
    }
    EXPECT_GT(expectSameAnswersAsReference(f.engine->store, segments), 1000);
}
