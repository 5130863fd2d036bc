// Two-level ray query: the scene hierarchy lists the units along the segment, and each unit's
// mesh hierarchy is traversed in the unit's own coordinates.
//
// Both traversals keep an explicit stack of (node, tMin, tMax) on the caller's stack; nothing
// is allocated. Each mesh starts from the closest hit found so far in the units before it, so
// the meshes behind a hit are left at their bounding box; only strictly closer hits replace it,
// as they would at the end of a full traversal.
#include "raycast/ray_query.h"

#include <emmintrin.h>

#include <cstring>

#include "raycast/mesh.h"
#include "raycast/scene_bvh.h"
#include "render/engine/engine.h"

namespace {

struct StackEntry {
    const BvhNode* node;
    float tMin;
    float tMax;
};

// Slab test of the segment with a box: the interval [tNear, tFar] it spends inside, clamped to
// [0, 1], or false for a miss. A product of 0 and infinity (an origin on a face while the
// segment runs parallel to it) counts as inside that slab.
inline bool slabTest(const Box3& box, __m128 origin, __m128 inverse, float& tNear, float& tFar) {
    const __m128 posInf = _mm_set1_ps(__builtin_huge_valf());
    const __m128 negInf = _mm_set1_ps(-__builtin_huge_valf());
    __m128 t0 = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(&box.min.x), origin), inverse);
    __m128 t1 = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(&box.max.x), origin), inverse);
    const __m128 nan0 = _mm_cmpunord_ps(t0, t0);
    const __m128 nan1 = _mm_cmpunord_ps(t1, t1);
    t0 = _mm_or_ps(_mm_andnot_ps(nan0, t0), _mm_and_ps(nan0, negInf));
    t1 = _mm_or_ps(_mm_andnot_ps(nan1, t1), _mm_and_ps(nan1, posInf));
    // The w lane takes no part.
    const __m128 xyz = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
    __m128 lo = _mm_min_ps(t0, t1);
    __m128 hi = _mm_max_ps(t0, t1);
    lo = _mm_or_ps(_mm_and_ps(xyz, lo), _mm_andnot_ps(xyz, negInf));
    hi = _mm_or_ps(_mm_and_ps(xyz, hi), _mm_andnot_ps(xyz, posInf));
    lo = _mm_max_ps(lo, _mm_shuffle_ps(lo, lo, _MM_SHUFFLE(1, 0, 3, 2)));
    lo = _mm_max_ps(lo, _mm_shuffle_ps(lo, lo, _MM_SHUFFLE(2, 3, 0, 1)));
    hi = _mm_min_ps(hi, _mm_shuffle_ps(hi, hi, _MM_SHUFFLE(1, 0, 3, 2)));
    hi = _mm_min_ps(hi, _mm_shuffle_ps(hi, hi, _MM_SHUFFLE(2, 3, 0, 1)));
    tNear = _mm_cvtss_f32(lo);
    tFar = _mm_cvtss_f32(hi);
    if (tNear > tFar) return false;
    if (tNear < 0.0f) tNear = 0.0f;
    if (tFar > 1.0f) tFar = 1.0f;
    return true;
}

// The axis values a traversal steps with.
struct Stepper {
    float origin[4];
    float inverse[4];
    float segment[4];

    Stepper(const Vec4& o, const Vec4& s, const Vec4& inv) {
        std::memcpy(origin, &o, sizeof origin);
        std::memcpy(segment, &s, sizeof segment);
        std::memcpy(inverse, &inv, sizeof inverse);
    }

    // Pushes the children of an interior node that the interval [tMin, tMax] reaches, the near
    // one last so that it is visited first. A segment component that is not a number pushes
    // nothing.
    void step(const BvhNode& node, float tMin, float tMax, StackEntry* stack, int32_t& top) const {
        const int a = int(node.word & 3u);
        const float tL = (node.clipLeft - origin[a]) * inverse[a];
        const float tR = (node.clipRight - origin[a]) * inverse[a];
        const BvhNode* children = node.children;
        if (segment[a] >= 0.0f) {
            if (tR <= tMax && top < RAY_STACK_ENTRIES) stack[top++] = {&children[1], tR > tMin ? tR : tMin, tMax};
            if (tMin <= tL && top < RAY_STACK_ENTRIES) stack[top++] = {&children[0], tMin, tL < tMax ? tL : tMax};
        } else if (segment[a] < 0.0f) {
            if (tL <= tMax && top < RAY_STACK_ENTRIES) stack[top++] = {&children[0], tL > tMin ? tL : tMin, tMax};
            if (tMin <= tR && top < RAY_STACK_ENTRIES) stack[top++] = {&children[1], tMin, tR < tMax ? tR : tMax};
        }
    }
};

inline __m128 transformPointSse(const Mat4& m, __m128 p) {
    const __m128 x = _mm_shuffle_ps(p, p, _MM_SHUFFLE(0, 0, 0, 0));
    const __m128 y = _mm_shuffle_ps(p, p, _MM_SHUFFLE(1, 1, 1, 1));
    const __m128 z = _mm_shuffle_ps(p, p, _MM_SHUFFLE(2, 2, 2, 2));
    const __m128 r = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_load_ps(m.m), x), _mm_mul_ps(_mm_load_ps(m.m + 4), y)),
                                _mm_mul_ps(_mm_load_ps(m.m + 8), z));
    return _mm_add_ps(r, _mm_load_ps(m.m + 12));
}

inline __m128 transformDirectionSse(const Mat4& m, __m128 d) {
    const __m128 x = _mm_shuffle_ps(d, d, _MM_SHUFFLE(0, 0, 0, 0));
    const __m128 y = _mm_shuffle_ps(d, d, _MM_SHUFFLE(1, 1, 1, 1));
    const __m128 z = _mm_shuffle_ps(d, d, _MM_SHUFFLE(2, 2, 2, 2));
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_load_ps(m.m), x), _mm_mul_ps(_mm_load_ps(m.m + 4), y)),
                      _mm_mul_ps(_mm_load_ps(m.m + 8), z));
}

// 2r - r^2 d as r (2 - r d), which cannot overflow for tiny d; where the result is not a
// number (a zero component of either sign) it becomes +infinity, and where the estimate
// overflows (a component below the smallest normal reciprocal) the infinity of d's sign.
inline __m128 inverseSse(__m128 d) {
    const __m128 posInf = _mm_set1_ps(__builtin_huge_valf());
    const __m128 r = _mm_rcp_ps(d);
    __m128 inv = _mm_mul_ps(r, _mm_sub_ps(_mm_set1_ps(2.0f), _mm_mul_ps(r, d)));
    const __m128 signBit = _mm_set1_ps(-0.0f);
    const __m128 infinite = _mm_cmpeq_ps(_mm_andnot_ps(signBit, inv), posInf);
    const __m128 overflow = _mm_and_ps(infinite, _mm_cmpneq_ps(d, _mm_setzero_ps()));
    inv = _mm_or_ps(_mm_andnot_ps(overflow, inv), _mm_and_ps(overflow, _mm_or_ps(posInf, _mm_and_ps(d, signBit))));
    const __m128 nan = _mm_cmpunord_ps(inv, inv);
    return _mm_or_ps(_mm_andnot_ps(nan, inv), _mm_and_ps(nan, posInf));
}

inline Vec4 toVec4(__m128 v) {
    Vec4 r;
    _mm_store_ps(&r.x, v);
    return r;
}

}  // namespace

Vec4 inverseSegment(const Vec4& segment) { return toVec4(inverseSse(_mm_load_ps(&segment.x))); }

float intersectTriangle(const Triangle& tri, const Vec4& o, const Vec4& d, int32_t& back) {
    const Vec4& p0 = tri.position[0];
    Vec4 e1 = sub3(tri.position[1], p0);
    Vec4 e2 = sub3(tri.position[2], p0);
    Vec4 p = cross3(d, e2);
    float det = dot3(e1, p);
    back = 0;
    if (det < 0.0f) {
        // The segment runs along the front normal: the back side is hit.
        back = 1;
        std::swap(e1, e2);
        p = cross3(d, e2);
        det = dot3(e1, p);
    }
    if (!(det > 1e-7f)) return NO_HIT;
    const float lo = -1e-5f * det, hi = det * (1.0f + 1e-5f);
    const Vec4 s = sub3(o, p0);
    const float u = dot3(s, p);
    if (u < lo || u > hi) return NO_HIT;
    const Vec4 q = cross3(s, e1);
    const float v = dot3(d, q);
    if (v < lo || u + v > hi) return NO_HIT;
    const float w = dot3(e2, q);
    if (w < lo || w > hi) return NO_HIT;
    return w / det;
}

int32_t collectUnits(const SceneBvh& tree, const Vec4& origin, const Vec4& segment, const Vec4& inverse, int32_t* out) {
    float tNear, tFar;
    if (!slabTest(tree.bounds, _mm_load_ps(&origin.x), _mm_load_ps(&inverse.x), tNear, tFar)) return 0;
    const Stepper stepper(origin, segment, inverse);
    StackEntry stack[RAY_STACK_ENTRIES];
    int32_t top = 0;
    stack[top++] = {&tree.root, tNear, tFar};
    int32_t count = 0;
    while (top > 0) {
        const StackEntry e = stack[--top];
        const BvhNode& node = *e.node;
        if (isLeaf(node)) {
            if (leafCount(node) != 0) out[count++] = tree.leafUnits[leafFirst(node)];
            continue;
        }
        stepper.step(node, e.tMin, e.tMax, stack, top);
    }
    return count;
}

float castRayInMesh(const Geometry& g, MeshQuery& q) {
    float best = q.best;
    float tNear, tFar;
    if (!slabTest(g.bounds, _mm_load_ps(&q.origin.x), _mm_load_ps(&q.inverse.x), tNear, tFar) || tNear > best)
        return best;
    const Stepper stepper(q.origin, q.segment, q.inverse);
    StackEntry stack[RAY_STACK_ENTRIES];
    int32_t top = 0;
    stack[top++] = {&g.root, tNear, tFar};
    const Triangle* triangles = g.triangles;
    while (top > 0) {
        const StackEntry e = stack[--top];
        if (e.tMin > best) continue;
        const BvhNode& node = *e.node;
        if (!isLeaf(node)) {
            stepper.step(node, e.tMin, e.tMax, stack, top);
            continue;
        }
        const uint32_t count = leafCount(node);
        const uint32_t first = leafFirst(node);
        for (uint32_t k = first + count; k-- > first;) {
            int32_t back;
            const float t = intersectTriangle(triangles[k], q.origin, q.segment, back);
            if (t > 0.0f && t < best) {
                best = t;
                q.hitTriangle = &triangles[k];
                q.hitBackFace = back;
            }
        }
    }
    q.best = best;
    return best;
}

float castRay(const Engine& engine, RayQuery& query) {
    query.hitTriangle = nullptr;
    float best = NO_HIT;
    const ModelStore& store = engine.store;
    const uint32_t unitCount = store.units.count;
    if (unitCount == 0 || !store.units.storage) return best;
    const __m128 origin = _mm_load_ps(&query.origin.x);
    const __m128 segment = _mm_load_ps(&query.segment.x);
    const int32_t* list = nullptr;
    uint32_t candidates = unitCount;
    if (const SceneBvh* tree = store.sceneBvh) {
        const Vec4 inverse = toVec4(inverseSse(segment));
        candidates = uint32_t(collectUnits(*tree, query.origin, query.segment, inverse, tree->candidates));
        list = tree->candidates;
    }
    MeshQuery local;
    for (uint32_t k = 0; k < candidates; ++k) {
        const uint32_t index = list ? uint32_t(list[k]) : k;
        if (index >= unitCount) continue;
        const Unit& unit = store.units[index];
        if (unit.unitFlags & UNIT_HIDDEN) continue;
        if (unit.geometry < 0 || uint32_t(unit.geometry) >= store.geometries.count) continue;
        const Geometry* mesh = store.geometries[uint32_t(unit.geometry)].mesh;
        if (!mesh || mesh->triangleCount <= 0) continue;
        const __m128 o = transformPointSse(unit.inverseTransform, origin);
        const __m128 s = transformDirectionSse(unit.inverseTransform, segment);
        _mm_store_ps(&local.origin.x, o);
        _mm_store_ps(&local.segment.x, s);
        _mm_store_ps(&local.inverse.x, inverseSse(s));
        local.best = best;
        local.hitTriangle = nullptr;
        const float t = castRayInMesh(*mesh, local);
        if (t < best && local.hitTriangle) {
            best = t;
            query.hitTriangle = local.hitTriangle;
            query.hitBackFace = local.hitBackFace;
            query.hitUnit = int32_t(index);
        }
    }
    return best;
}
