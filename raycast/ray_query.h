// The program's one ray query: closest hit of a world-space segment.
#pragma once

#include <cstdint>
#include <vector>

#include "common/vec.h"

struct Triangle;
struct Geometry;
struct SceneBvh;
struct ModelStore;

inline constexpr float NO_HIT = 2.0f;
inline constexpr int32_t RAY_STACK_ENTRIES = 128;

struct alignas(16) RayQuery {
    Vec4 origin;
    Vec4 segment;                        // origin to far end; hit point = origin + t * segment
    const Triangle* hitTriangle = nullptr;
    int32_t hitBackFace = 0;
    int32_t hitUnit = 0;
};

// A query in one mesh's coordinates.
struct alignas(16) MeshQuery {
    Vec4 origin;
    Vec4 segment;
    Vec4 inverse;                        // see inverseSegment
    float best = NO_HIT;                 // closest hit so far; only closer hits are reported
    const Triangle* hitTriangle = nullptr;
    int32_t hitBackFace = 0;
};

// What one thread's queries write while they run: the units a segment reaches. Each thread
// that casts brings its own, so any number of threads may query one built scene at once.
struct RayScratch {
    std::vector<int32_t> candidates;   // grown to the scene's unit count on first use
};

// Closest hit of the segment over all units of the store that are not hidden: t in (0, 1]
// (up to the triangle test's tolerance), or NO_HIT. Sets hitTriangle (null without a hit);
// hitBackFace and hitUnit are written only on a hit. Safe on a store that never held a model.
// Reads the store only, so queries on other threads may run at the same time.
float castRay(const ModelStore& store, RayQuery& query, RayScratch& scratch);

// Componentwise reciprocal (an estimate refined by one Newton step); a zero component of either
// sign gives +infinity.
Vec4 inverseSegment(const Vec4& segment);

// Writes the units whose leaves the segment reaches, near to far, into out; answers the count.
int32_t collectUnits(const SceneBvh& tree, const Vec4& origin, const Vec4& segment, const Vec4& inverse, int32_t* out);

// Closest hit in one mesh below query.best (NO_HIT for a plain query): updates the query's hit
// fields and answers the new best (the old one without a closer hit).
float castRayInMesh(const Geometry& geometry, MeshQuery& query);

// Two-sided hit of a segment with a triangle: t (within 1e-5 of [0, 1]) or NO_HIT; back is set
// to 1 when the segment meets the triangle's back side, else 0.
float intersectTriangle(const Triangle& triangle, const Vec4& origin, const Vec4& segment, int32_t& back);
