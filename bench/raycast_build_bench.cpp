// Building one mesh's hierarchy, chunks and draw orders (buildGeometry) against Intel Embree's
// single-threaded build of the same triangle soup (device "threads=1", default scene flags,
// rtcCommitScene), timed side by side in each iteration. The soups are generated interiors:
// rooms with tessellated floors and ceilings, thin walls, furniture boxes and lamps.
// Counters: "ours_ms", "embree_ms" and "ratio" (ours / Embree over all iterations; the goal is at
// most 0.7), and "median_ratio", the median of the iterations' own ratios: on a host that takes
// freed memory back, an iteration whose fresh storage comes back cold costs a few hundred
// milliseconds more, which the mean carries and the median shows apart.
// BM_BuildGeometry copies the soup into the mesh's own fresh storage, as callers holding their
// triangles do; BM_BuildGeometryInPlace builds in storage the caller has already filled, as the
// model reader does (the filling, like Embree's shared buffers, is outside the timing).
#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "raycast/mesh_build.h"
#include "raycast/support/fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct EmbreeSoup {
    std::vector<float> vertices;   // x, y, z, pad per vertex; Embree reads 16 bytes per vertex
    std::vector<uint32_t> indices;

    explicit EmbreeSoup(const std::vector<Triangle>& triangles) {
        vertices.reserve(triangles.size() * 12 + 4);
        for (const Triangle& t : triangles)
            for (const Vec4& p : t.position) vertices.insert(vertices.end(), {p.x, p.y, p.z, 0.0f});
        for (uint32_t i = 0; i < triangles.size() * 3; ++i) indices.push_back(i);
    }
};

double embreeBuild(RTCDevice device, const EmbreeSoup& soup) {
    const auto start = Clock::now();
    RTCScene scene = rtcNewScene(device);
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, soup.vertices.data(), 0,
                               4 * sizeof(float), soup.vertices.size() / 4);
    rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, soup.indices.data(), 0,
                               3 * sizeof(uint32_t), soup.indices.size() / 3);
    rtcCommitGeometry(geometry);
    rtcAttachGeometry(scene, geometry);
    rtcReleaseGeometry(geometry);
    rtcCommitScene(scene);
    const double ms = millisecondsSince(start);
    rtcReleaseScene(scene);
    return ms;
}

// Times `build` (answers its milliseconds for one build of the soup) against Embree's build of
// the same soup in every iteration, and reports both and their ratio.
template <typename Build>
void compareWithEmbree(benchmark::State& state, const char* name, const std::vector<Triangle>& triangles, Build build) {
    const EmbreeSoup soup(triangles);
    RTCDevice device = rtcNewDevice("threads=1");
    double ours = 0.0, embree = 0.0;
    std::vector<double> ratios;
    for (auto _ : state) {
        const double ms = build();
        const double peer = embreeBuild(device, soup);
        state.SetIterationTime(ms / 1000.0);
        ours += ms;
        embree += peer;
        ratios.push_back(ms / peer);
    }
    rtcReleaseDevice(device);
    const double n = double(state.iterations());
    state.counters["triangles"] = double(triangles.size());
    state.counters["ours_ms"] = ours / n;
    state.counters["embree_ms"] = embree / n;
    state.counters["ratio"] = ours / embree;
    std::sort(ratios.begin(), ratios.end());
    const size_t middle = ratios.size() / 2;
    const double median = ratios.empty()         ? 0.0
                          : ratios.size() % 2 == 1 ? ratios[middle]
                                                   : 0.5 * (ratios[middle - 1] + ratios[middle]);
    state.counters["median_ratio"] = median;
    std::printf("%s %zu triangles: %.1f ms, Embree %.1f ms, ratio %.2f, median ratio %.2f\n", name, triangles.size(),
                ours / n, embree / n, ours / embree, median);
}

void BM_BuildGeometry(benchmark::State& state) {
    const std::vector<Triangle> triangles = generateInterior(size_t(state.range(0)), 1);
    compareWithEmbree(state, "buildGeometry", triangles, [&] {
        Geometry geometry;
        const auto start = Clock::now();
        buildGeometry(geometry, triangles.data(), int32_t(triangles.size()), nullptr);
        const double ms = millisecondsSince(start);
        benchmark::DoNotOptimize(geometry.root.word);
        releaseGeometry(geometry);
        return ms;
    });
}

// The reader's way: the triangles already lie in storage the mesh takes over (the copy into it
// is not timed).
void BM_BuildGeometryInPlace(benchmark::State& state) {
    const std::vector<Triangle> triangles = generateInterior(size_t(state.range(0)), 1);
    const int32_t count = int32_t(triangles.size());
    compareWithEmbree(state, "buildGeometryInPlace", triangles, [&] {
        void* storage = allocTriangleStorage(count);
        std::memcpy(static_cast<void*>(alignedTriangles(storage)), triangles.data(), triangles.size() * sizeof(Triangle));
        Geometry geometry;
        const auto start = Clock::now();
        buildGeometryInPlace(geometry, storage, count, nullptr);
        const double ms = millisecondsSince(start);
        benchmark::DoNotOptimize(geometry.root.word);
        releaseGeometry(geometry);
        return ms;
    });
}

}  // namespace

BENCHMARK(BM_BuildGeometryInPlace)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BuildGeometry)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
