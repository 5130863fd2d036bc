// castRay for short segments, as navigation casts them (wall collision steps from the eye and
// ground probes straight down), against Intel Embree's rtcIntersect1 on an Embree scene of the
// same world-space triangles, single-threaded, timed side by side. The scene is a generated
// two-storey interior of 500 units (50 room shells and their furniture, shared meshes placed by
// translations, turns, mirrors and scales), about 200 000 triangles.
// Counters: "ours_ns" and "embree_ns" per query, "ratio" (ours / Embree; goal at most 2.0), and
// the ratio of each kind of query on its own.
#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "raycast/scene_prepare.h"
#include "raycast/support/scene_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

struct QueryScene {
    SceneFixture fixture;
    size_t triangles = 0;
    std::vector<RayQuery> queries;
    RTCDevice device = nullptr;
    RTCScene scene = nullptr;
    std::vector<float> vertices;
    std::vector<uint32_t> indices;

    QueryScene() {
        const std::vector<Box3> rooms = buildInteriorScene(fixture, InteriorLayout{}, 17);
        prepareScene(fixture.engine->store);
        for (uint32_t u = 0; u < fixture.store().units.count; ++u)
            for (const Triangle& t : fixture.worldTriangles(int32_t(u)))
                for (const Vec4& p : t.position) vertices.insert(vertices.end(), {p.x, p.y, p.z, 0.0f});
        triangles = vertices.size() / 12;
        for (uint32_t i = 0; i < triangles * 3; ++i) indices.push_back(i);
        device = rtcNewDevice("threads=1");
        scene = rtcNewScene(device);
        RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
        rtcSetSharedGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, vertices.data(), 0, 16,
                                   vertices.size() / 4);
        rtcSetSharedGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, indices.data(), 0, 12, triangles);
        rtcCommitGeometry(g);
        rtcAttachGeometry(scene, g);
        rtcReleaseGeometry(g);
        rtcCommitScene(scene);

        // Half collision steps (eye height, 5 to 50 cm in any horizontal direction), half
        // ground probes (0, 0, -10000) from eye height.
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        for (int i = 0; i < 200000; ++i) {
            const Box3& room = rooms[rng() % rooms.size()];
            RayQuery q;
            q.origin = v3(room.min.x + unit(rng) * (room.max.x - room.min.x),
                          room.min.y + unit(rng) * (room.max.y - room.min.y), room.min.z + 1.2f + 0.5f * unit(rng));
            if (i % 2 == 0) {
                const float a = unit(rng) * 2.0f * PI, len = 0.05f + 0.45f * unit(rng);
                q.segment = v3(len * std::cos(a), len * std::sin(a), 0.1f * (unit(rng) - 0.5f));
            } else {
                q.segment = v3(0, 0, -10000.0f);
            }
            queries.push_back(q);
        }
    }
    ~QueryScene() {
        rtcReleaseScene(scene);
        rtcReleaseDevice(device);
    }
};

// Both query kinds are timed apart (collision steps are the even entries, ground probes the odd
// ones), each ours then Embree's in the same iteration.
struct KindTimes {
    double ours = 0.0, peer = 0.0;
    size_t cast = 0;
};

void BM_CastRay(benchmark::State& state) {
    static QueryScene s;
    const ModelStore& store = s.fixture.engine->store;
    RayScratch scratch;
    KindTimes kinds[2];
    float checksum = 0.0f, peerChecksum = 0.0f;
    RTCIntersectContext context;
    const size_t n = s.queries.size();
    for (auto _ : state) {
        double iterationNs = 0.0;
        for (size_t kind = 0; kind < 2; ++kind) {
            const auto start = Clock::now();
            for (size_t i = kind; i < n; i += 2) checksum += castRay(store, s.queries[i], scratch);
            const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
            const auto peerStart = Clock::now();
            for (size_t i = kind; i < n; i += 2) {
                const RayQuery& q = s.queries[i];
                RTCRayHit hit;
                hit.ray.org_x = q.origin.x;
                hit.ray.org_y = q.origin.y;
                hit.ray.org_z = q.origin.z;
                hit.ray.dir_x = q.segment.x;
                hit.ray.dir_y = q.segment.y;
                hit.ray.dir_z = q.segment.z;
                hit.ray.tnear = 0.0f;
                hit.ray.tfar = 1.0f;
                hit.ray.mask = ~0u;
                hit.ray.flags = 0;
                hit.ray.time = 0.0f;
                hit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
                rtcInitIntersectContext(&context);
                rtcIntersect1(s.scene, &context, &hit);
                peerChecksum += hit.hit.geomID == RTC_INVALID_GEOMETRY_ID ? 2.0f : hit.ray.tfar;
            }
            const double peerNs = std::chrono::duration<double, std::nano>(Clock::now() - peerStart).count();
            iterationNs += ns;
            kinds[kind].ours += ns;
            kinds[kind].peer += peerNs;
            kinds[kind].cast += (n - kind + 1) / 2;
        }
        state.SetIterationTime(iterationNs * 1e-9);
    }
    benchmark::DoNotOptimize(checksum);
    benchmark::DoNotOptimize(peerChecksum);
    const double ours = kinds[0].ours + kinds[1].ours, peer = kinds[0].peer + kinds[1].peer;
    const double cast = double(kinds[0].cast + kinds[1].cast);
    state.counters["units"] = double(store.units.count);
    state.counters["triangles"] = double(s.triangles);
    state.counters["ours_ns"] = ours / cast;
    state.counters["embree_ns"] = peer / cast;
    state.counters["ratio"] = ours / peer;
    state.counters["collision_ratio"] = kinds[0].ours / kinds[0].peer;
    state.counters["probe_ratio"] = kinds[1].ours / kinds[1].peer;
    std::printf("castRay %u units, %zu triangles: %.1f ns per query, Embree %.1f ns, ratio %.2f "
                "(collision %.1f / %.1f ns = %.2f, ground probe %.1f / %.1f ns = %.2f)\n",
                store.units.count, s.triangles, ours / cast, peer / cast, ours / peer,
                kinds[0].ours / double(kinds[0].cast), kinds[0].peer / double(kinds[0].cast), kinds[0].ours / kinds[0].peer,
                kinds[1].ours / double(kinds[1].cast), kinds[1].peer / double(kinds[1].cast), kinds[1].ours / kinds[1].peer);
}

}  // namespace

BENCHMARK(BM_CastRay)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
