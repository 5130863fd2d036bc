/*
 * Finds the closest hit along origin + t * segment: the scene tree, if there is one, yields
 * candidate units, the segment is moved into each unit's mesh space, and the mesh tree leads to
 * the triangles to test. The direction is not normalised on the way, so t means the same in every
 * space and the best t of one unit bounds the search in the next. Since answers are compared bit
 * for bit, regrouping a sum or changing the visiting order can change the result.
 */
#include "raycast/support/reference_ray_query.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "scene/mesh.h"
#include "raycast/scene_bvh.h"
#include "scene/model_store.h"

namespace {

struct Entry {
    const BvhNode* node;
    float tMin, tMax;
};

// The estimate the hardware gives, refined by one Newton step as r (2 - r d); an overflowing
// estimate keeps the sign of d, a zero of either sign gives +infinity.
float reciprocal(float d) {
    const float r = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(d)));
    float inv = r * (2.0f - r * d);
    // For a d so small that the estimate is infinite, 2 - r d is -infinity and the product gets
    // the wrong sign: a tiny positive d would give -infinity.
    if (std::isinf(inv) && d != 0.0f) inv = std::copysign(INFINITY, d);
    // Infinity times zero is NaN, so both zeros end here; +infinity fits step, where -0 also
    // passes d[a] >= 0.
    if (std::isnan(inv)) inv = INFINITY;
    return inv;
}

Vec4 inverseOf(const Vec4& d) { return {reciprocal(d.x), reciprocal(d.y), reciprocal(d.z), 0.0f}; }

// (m0 x + m4 y) + m8 z (+ m12): the order of the products as the query sums them.
Vec4 toMeshPoint(const Mat4& t, const Vec4& p) {
    const float* m = t.m;
    return {((m[0] * p.x + m[4] * p.y) + m[8] * p.z) + m[12], ((m[1] * p.x + m[5] * p.y) + m[9] * p.z) + m[13],
            ((m[2] * p.x + m[6] * p.y) + m[10] * p.z) + m[14], 0.0f};
}
Vec4 toMeshDirection(const Mat4& t, const Vec4& d) {
    const float* m = t.m;
    return {(m[0] * d.x + m[4] * d.y) + m[8] * d.z, (m[1] * d.x + m[5] * d.y) + m[9] * d.z,
            (m[2] * d.x + m[6] * d.y) + m[10] * d.z, 0.0f};
}

// Slab test; a product of 0 and infinity counts as inside that slab.
bool slab(const Box3& box, const Vec4& o, const Vec4& inv, float& tNear, float& tFar) {
    tNear = -INFINITY;
    tFar = INFINITY;
    for (int a = 0; a < 3; ++a) {
        float t0 = (box.min[a] - o[a]) * inv[a];
        float t1 = (box.max[a] - o[a]) * inv[a];
        if (std::isnan(t0)) t0 = -INFINITY;
        if (std::isnan(t1)) t1 = INFINITY;
        tNear = std::max(tNear, std::min(t0, t1));
        tFar = std::min(tFar, std::max(t0, t1));
    }
    // The rejection comes before the clamping, so true means that the line meets the box, not that
    // the segment does: a range of 2 to 3 passes and comes out as tNear 2, tFar 1.
    if (tNear > tFar) return false;
    tNear = std::max(tNear, 0.0f);
    tFar = std::min(tFar, 1.0f);
    return true;
}

void push(Entry* stack, int& top, const BvhNode* node, float tMin, float tMax) {
    if (top == RAY_STACK_ENTRIES) std::abort();   // no hierarchy of the tests is this deep
    stack[top++] = {node, tMin, tMax};
}

// Pushes the children of an interior node the interval reaches, the one met second first.
void step(const BvhNode& n, const Vec4& o, const Vec4& d, const Vec4& inv, float tMin, float tMax, Entry* stack,
          int& top) {
    if (std::isnan(d.x) || std::isnan(d.y) || std::isnan(d.z)) return;
    const int a = int(n.word & 3u);
    const float tL = (n.clipLeft - o[a]) * inv[a];
    const float tR = (n.clipRight - o[a]) * inv[a];
    const BvhNode* left = &n.children[0];
    const BvhNode* right = &n.children[1];
    // With o 0, d 10, clipLeft 4, clipRight 6 and the interval 0 to 1, tL is about 0.4 and tR
    // about 0.6: right is pushed with 0.6 to 1, then left with 0 to 0.4, which is popped first. An
    // interval inside the gap, such as 0.45 to 0.55, pushes neither.
    if (d[a] >= 0.0f) {
        if (tR <= tMax) push(stack, top, right, std::max(tR, tMin), tMax);
        if (tMin <= tL) push(stack, top, left, tMin, std::min(tL, tMax));
    } else {
        if (tL <= tMax) push(stack, top, left, std::max(tL, tMin), tMax);
        if (tMin <= tR) push(stack, top, right, tMin, std::min(tR, tMax));
    }
}

// Solves for the barycentric u and v and the distance w, all still multiplied by det, so the one
// division waits until the hit is accepted.
float triangleHit(const Triangle& tri, const Vec4& o, const Vec4& d, int32_t& back) {
    const Vec4& p0 = tri.position[0];
    Vec4 e1 = sub3(tri.position[1], p0);
    Vec4 e2 = sub3(tri.position[2], p0);
    Vec4 p = cross3(d, e2);
    float det = dot3(e1, p);
    back = 0;
    // A negative det means the segment meets the back; swapping the edges flips its sign, so the
    // same limits serve both sides.
    if (det < 0.0f) {
        back = 1;
        std::swap(e1, e2);
        p = cross3(d, e2);
        det = dot3(e1, p);
    }
    if (!(det > 1e-7f)) return NO_HIT;
    // The margins grow with det because u, v and w carry it as a factor: for det 2, u may run from
    // -0.00002 to 2.00002.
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

// Lists one unit for each non-empty leaf reached, near children first. Nothing is pruned by a
// closest hit, as none is known yet.
int32_t collect(const SceneBvh& tree, const Vec4& o, const Vec4& d, const Vec4& inv, int32_t* out) {
    float tNear, tFar;
    if (!slab(tree.bounds, o, inv, tNear, tFar)) return 0;
    Entry stack[RAY_STACK_ENTRIES];
    int top = 0;
    int32_t count = 0;
    push(stack, top, &tree.root, tNear, tFar);
    while (top > 0) {
        const Entry e = stack[--top];
        if (!isLeaf(*e.node))
            step(*e.node, o, d, inv, e.tMin, e.tMax, stack, top);
        else if (leafCount(*e.node) != 0)
            out[count++] = tree.leafUnits[leafFirst(*e.node)];
    }
    return count;
}

// The closest hit below best (the closest one of the units cast before), as the query does it:
// a mesh whose box the segment enters beyond best is not traversed.
float meshHit(const Geometry& g, const Vec4& o, const Vec4& d, const Vec4& inv, float best, const Triangle*& hit,
              int32_t& hitBack) {
    hit = nullptr;
    float tNear, tFar;
    if (!slab(g.bounds, o, inv, tNear, tFar) || tNear > best) return best;
    Entry stack[RAY_STACK_ENTRIES];
    int top = 0;
    push(stack, top, &g.root, tNear, tFar);
    while (top > 0) {
        const Entry e = stack[--top];
        // best may have dropped since this entry was pushed, so the test belongs at the pop.
        if (!(e.tMin <= best)) continue;
        if (!isLeaf(*e.node)) {
            step(*e.node, o, d, inv, e.tMin, e.tMax, stack, top);
            continue;
        }
        const uint32_t first = leafFirst(*e.node);
        // Runs from the last triangle down; with the strict t < best, the higher index wins
        // between equal hits in one leaf.
        for (uint32_t k = first + leafCount(*e.node); k-- > first;) {
            int32_t back;
            const float t = triangleHit(g.triangles[k], o, d, back);
            if (t > 0.0f && t < best) {
                best = t;
                hit = &g.triangles[k];
                hitBack = back;
            }
        }
    }
    return best;
}

}  // namespace

float referenceCastRay(const ModelStore& store, RayQuery& query) {
    // Only hitTriangle is reset; on a miss hitUnit and hitBackFace keep what the caller put there.
    query.hitTriangle = nullptr;
    float best = NO_HIT;
    const uint32_t unitCount = store.units.count;
    if (unitCount == 0 || !store.units.storage) return best;
    const Vec4 inverse = inverseOf(query.segment);
    std::vector<int32_t> collected;
    const int32_t* list = nullptr;
    uint32_t candidates = unitCount;
    if (const SceneBvh* tree = store.sceneBvh) {
        collected.resize(size_t(std::max(tree->unitCount, 1)));
        candidates = uint32_t(collect(*tree, query.origin, query.segment, inverse, collected.data()));
        list = collected.data();
    }
    for (uint32_t k = 0; k < candidates; ++k) {
        const uint32_t index = list ? uint32_t(list[k]) : k;
        if (index >= unitCount) continue;
        const Unit& unit = store.units[index];
        if (unit.unitFlags & UNIT_HIDDEN) continue;
        if (unit.geometry < 0 || uint32_t(unit.geometry) >= store.geometries.count) continue;
        const Geometry* mesh = store.geometries[uint32_t(unit.geometry)].mesh;
        if (!mesh || mesh->triangleCount <= 0) continue;
        const Vec4 o = toMeshPoint(unit.inverseTransform, query.origin);
        const Vec4 d = toMeshDirection(unit.inverseTransform, query.segment);
        const Triangle* hit;
        int32_t back = 0;
        const float t = meshHit(*mesh, o, d, inverseOf(d), best, hit, back);
        if (t < best && hit) {
            best = t;
            query.hitTriangle = hit;
            query.hitBackFace = back;
            query.hitUnit = int32_t(index);
        }
    }
    return best;
}
