// Two-level ray query: the scene hierarchy lists the units along the segment, and each unit's
// mesh hierarchy is traversed in the unit's own coordinates.
//
// Both traversals keep an explicit stack of (node, tMin, tMax) on the caller's stack; nothing
// is allocated. Each mesh starts from the closest hit found so far in the units before it, so
// the meshes behind a hit are left at their bounding box; only strictly closer hits replace it,
// as they would at the end of a full traversal.
//
// The scene traversal need not begin at the root: where the segment lies, at every split above
// some node, on that node's side of both planes, the walk from the root would reach that node
// alone with the root's interval, so it begins there (a grid of such starts, built with the
// scene hierarchy, finds it). Meshes gain nothing from it: most of their segments (ground
// probes) reach both sides of their upper splits.
//
// Vertical segments (ground probes) walk, in the scene and in meshes placed several times,
// copies of the hierarchy made for the column of their origin (see ColumnGrid): the splits
// across x and y that send every origin of the column the same way are resolved there, so the
// walk reaches the same leaves in the same order with fewer steps.
#include "raycast/ray_query.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "scene/mesh.h"
#include "raycast/scene_bvh.h"
#include "scene/model_store.h"

namespace {

struct StackEntry {
    const BvhNode* node;
    float tMin;
    float tMax;
};

constexpr float NO_LIMIT = __builtin_huge_valf();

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

// The axis values a traversal steps with, and per axis the index of the child the segment
// meets second: the right one (1) for a component of 0 or more, the left one for a negative one.
struct Stepper {
    alignas(16) float origin[4];
    alignas(16) float inverse[4];
    uint32_t farBits;   // bit a: the far child along axis a
    bool steps;   // false when a component is not a number: then no node pushes anything

    Stepper(__m128 o, __m128 s, __m128 inv) {
        _mm_store_ps(origin, o);
        _mm_store_ps(inverse, inv);
        const int nonNegative = _mm_movemask_ps(_mm_cmpge_ps(s, _mm_setzero_ps()));
        const int ordered = _mm_movemask_ps(_mm_cmpord_ps(s, s));
        farBits = uint32_t(nonNegative & 7);
        steps = (ordered & 7) == 7;
    }
};

// Depth-first traversal: the near child reached is visited next without a detour through the
// stack, the far child reached is pushed, so nodes are visited exactly in the order of an
// explicit stack onto which the far child is pushed before the near one. visitLeaf(node)
// answers the limit for far entries (a traversal with hits passes over entries that start
// beyond its best); empty leaves are never visited.
template <typename VisitLeaf>
[[gnu::always_inline]] inline void traverse(const BvhNode& root, float tNear, float tFar, const Stepper& st,
                                            float limit, VisitLeaf&& visitLeaf) {
    StackEntry stack[RAY_STACK_ENTRIES];
    int32_t top = 0;
    const BvhNode* node = &root;
    float tMin = tNear, tMax = tFar;
    for (;;) {
        if (isLeaf(*node)) {
            limit = visitLeaf(*node);
        } else if (st.steps) [[likely]] {
            const uint32_t a = node->word & 3u;
            // A shift rather than a table: the next node's address waits on it.
            const uint32_t far = st.farBits >> a & 1u, near = far ^ 1u;
            const float* clips = &node->clipLeft;
            const float tFarChild = (clips[far] - st.origin[a]) * st.inverse[a];
            const float tNearChild = (clips[near] - st.origin[a]) * st.inverse[a];
            const uint32_t empty = node->emptyChildren;
            const BvhNode* children = node->children;
            const float start = tFarChild > tMin ? tFarChild : tMin;
            // The stack holds at most one entry per level of the path; no hierarchy built here
            // is deeper than its room.
            // Each decision is one branch: its conditions are combined without short cuts.
            const uint32_t keepFar = uint32_t(tFarChild <= tMax) & uint32_t(start <= limit) & (~empty >> far & 1u) &
                                     uint32_t(top < RAY_STACK_ENTRIES);
            const uint32_t keepNear = uint32_t(tMin <= tNearChild) & (~empty >> near & 1u);
            if (keepFar) stack[top++] = {&children[far], start, tMax};
            if (keepNear) {
                node = &children[near];
                tMax = tNearChild < tMax ? tNearChild : tMax;
                continue;
            }
        }
        // Next: the most recent far entry that still starts within the limit.
        for (;;) {
            if (top == 0) return;
            const StackEntry& e = stack[--top];
            if (e.tMin <= limit) {
                node = e.node;
                tMin = e.tMin;
                tMax = e.tMax;
                break;
            }
        }
    }
}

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

// The same products and sums on a UnitCast's packed columns (the fourth lanes take no part).
inline __m128 transformPointPacked(const float* m, __m128 p) {
    const __m128 x = _mm_shuffle_ps(p, p, _MM_SHUFFLE(0, 0, 0, 0));
    const __m128 y = _mm_shuffle_ps(p, p, _MM_SHUFFLE(1, 1, 1, 1));
    const __m128 z = _mm_shuffle_ps(p, p, _MM_SHUFFLE(2, 2, 2, 2));
    const __m128 r = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(m), x), _mm_mul_ps(_mm_loadu_ps(m + 3), y)),
                                _mm_mul_ps(_mm_loadu_ps(m + 6), z));
    return _mm_add_ps(r, _mm_loadu_ps(m + 9));
}

inline __m128 transformDirectionPacked(const float* m, __m128 d) {
    const __m128 x = _mm_shuffle_ps(d, d, _MM_SHUFFLE(0, 0, 0, 0));
    const __m128 y = _mm_shuffle_ps(d, d, _MM_SHUFFLE(1, 1, 1, 1));
    const __m128 z = _mm_shuffle_ps(d, d, _MM_SHUFFLE(2, 2, 2, 2));
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(m), x), _mm_mul_ps(_mm_loadu_ps(m + 3), y)),
                      _mm_mul_ps(_mm_loadu_ps(m + 6), z));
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

// Lanes a, b, c, d of four vectors, transposed in place: x of each in the first, and so on.
inline void transpose(__m128& a, __m128& b, __m128& c, __m128& d) {
    const __m128 t0 = _mm_unpacklo_ps(a, b), t1 = _mm_unpacklo_ps(c, d);
    const __m128 t2 = _mm_unpackhi_ps(a, b), t3 = _mm_unpackhi_ps(c, d);
    a = _mm_movelh_ps(t0, t1);
    b = _mm_movehl_ps(t1, t0);
    c = _mm_movelh_ps(t2, t3);
    d = _mm_movehl_ps(t3, t2);
}

inline __m128 select(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }

// Coordinates of a corner of four triangles, one lane each.
struct Lanes {
    __m128 x, y, z;
};

inline Lanes sub(const Lanes& a, const Lanes& b) {
    return {_mm_sub_ps(a.x, b.x), _mm_sub_ps(a.y, b.y), _mm_sub_ps(a.z, b.z)};
}
inline Lanes cross(const Lanes& a, const Lanes& b) {
    return {_mm_sub_ps(_mm_mul_ps(a.y, b.z), _mm_mul_ps(a.z, b.y)), _mm_sub_ps(_mm_mul_ps(a.z, b.x), _mm_mul_ps(a.x, b.z)),
            _mm_sub_ps(_mm_mul_ps(a.x, b.y), _mm_mul_ps(a.y, b.x))};
}
inline __m128 dot(const Lanes& a, const Lanes& b) {
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(a.x, b.x), _mm_mul_ps(a.y, b.y)), _mm_mul_ps(a.z, b.z));
}
inline Lanes select(__m128 mask, const Lanes& a, const Lanes& b) {
    return {select(mask, a.x, b.x), select(mask, a.y, b.y), select(mask, a.z, b.z)};
}

// The segment, broadcast to four lanes.
struct SegmentLanes {
    Lanes o, d;

    SegmentLanes(__m128 origin, __m128 segment)
        : o{_mm_shuffle_ps(origin, origin, 0x00), _mm_shuffle_ps(origin, origin, 0x55), _mm_shuffle_ps(origin, origin, 0xAA)},
          d{_mm_shuffle_ps(segment, segment, 0x00), _mm_shuffle_ps(segment, segment, 0x55),
            _mm_shuffle_ps(segment, segment, 0xAA)} {}
};

// intersectTriangle for four triangles at once, lane i testing tris[i] (i < count), with the
// very operations of the single test in the same order, so results agree to the bit. Answers
// per lane t (NO_HIT for a miss) and the back-side mask.
inline __m128 intersectFour(const Triangle* const* tris, int count, const SegmentLanes& seg, __m128& backMask) {
    const Triangle* t[4] = {tris[0], tris[count > 1 ? 1 : 0], tris[count > 2 ? 2 : 0], tris[count > 3 ? 3 : 0]};
    Lanes p[3];
    for (int k = 0; k < 3; ++k) {
        __m128 a = _mm_load_ps(&t[0]->position[k].x), b = _mm_load_ps(&t[1]->position[k].x);
        __m128 c = _mm_load_ps(&t[2]->position[k].x), d = _mm_load_ps(&t[3]->position[k].x);
        transpose(a, b, c, d);
        p[k] = {a, b, c};
    }
    const Lanes& d = seg.d;
    const Lanes e1 = sub(p[1], p[0]), e2 = sub(p[2], p[0]);
    const Lanes pFront = cross(d, e2);
    const __m128 detFront = dot(e1, pFront);
    // Hit from behind: the edges change roles (worked out only when some lane needs it).
    const __m128 back = _mm_cmplt_ps(detFront, _mm_setzero_ps());
    backMask = back;
    Lanes edge1 = e1, edge2 = e2, pv = pFront;
    __m128 det = detFront;
    if (_mm_movemask_ps(back)) {
        const Lanes pBack = cross(d, e1);
        const __m128 detBack = dot(e2, pBack);
        edge1 = select(back, e2, e1);
        edge2 = select(back, e1, e2);
        pv = select(back, pBack, pFront);
        det = select(back, detBack, detFront);
    }
    __m128 ok = _mm_and_ps(_mm_cmpgt_ps(det, _mm_set1_ps(1e-7f)),
                           _mm_castsi128_ps(_mm_cmplt_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(count))));
    const __m128 lo = _mm_mul_ps(_mm_set1_ps(-1e-5f), det), hi = _mm_mul_ps(det, _mm_set1_ps(1.0f + 1e-5f));
    const Lanes s = sub(seg.o, p[0]);
    const __m128 u = dot(s, pv);
    ok = _mm_andnot_ps(_mm_or_ps(_mm_cmplt_ps(u, lo), _mm_cmpgt_ps(u, hi)), ok);
    // Most groups are missed by here.
    if (!_mm_movemask_ps(ok)) return _mm_set1_ps(NO_HIT);
    const Lanes q = cross(s, edge1);
    const __m128 v = dot(d, q);
    ok = _mm_andnot_ps(_mm_or_ps(_mm_cmplt_ps(v, lo), _mm_cmpgt_ps(_mm_add_ps(u, v), hi)), ok);
    const __m128 w = dot(edge2, q);
    ok = _mm_andnot_ps(_mm_or_ps(_mm_cmplt_ps(w, lo), _mm_cmpgt_ps(w, hi)), ok);
    return select(ok, _mm_div_ps(w, det), _mm_set1_ps(NO_HIT));
}

// The deepest node at which the traversal of the segment (origin o, vector d) over the root's
// interval [tNear, tFar] (within [0, 1]) may begin: the start of the origin's cell, or the
// nearest enclosing one, whose region holds that part of the segment with a margin of 1e-5 of
// its coordinates, far above the rounding of the planes' t (see TraversalStart). The root when
// none does, also for segments not a number.
inline const BvhNode* startNode(const StartGrid& g, __m128 o, __m128 d, float tNear, float tFar) {
    const __m128 cell = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_sub_ps(o, _mm_load_ps(&g.origin.x)), _mm_load_ps(&g.cellsPerUnit.x)),
                                              _mm_setzero_ps()),
                                   _mm_load_ps(&g.lastCell.x));
    alignas(16) int32_t c[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(c), _mm_cvttps_epi32(cell));
    uint32_t index = g.cells[(size_t(c[2]) * size_t(g.dims[1]) + size_t(c[1])) * size_t(g.dims[0]) + size_t(c[0])];
    const __m128 first = _mm_add_ps(o, _mm_mul_ps(d, _mm_set1_ps(tNear)));
    const __m128 last = _mm_add_ps(o, _mm_mul_ps(d, _mm_set1_ps(tFar)));
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 margin = _mm_mul_ps(_mm_add_ps(_mm_and_ps(o, absMask), _mm_and_ps(d, absMask)), _mm_set1_ps(1e-5f));
    const __m128 lo = _mm_sub_ps(_mm_min_ps(first, last), margin);
    const __m128 hi = _mm_add_ps(_mm_max_ps(first, last), margin);
    const TraversalStart* starts = g.starts.data();
    while (index != 0) {
        const TraversalStart& s = starts[index];
        const int inside = _mm_movemask_ps(_mm_and_ps(_mm_cmpgt_ps(lo, _mm_load_ps(&s.region.min.x)),
                                                      _mm_cmplt_ps(hi, _mm_load_ps(&s.region.max.x))));
        if ((inside & 7) == 7) return s.node;
        index = uint32_t(s.enclosing);
    }
    return starts[0].node;
}

// True when the segment spans at most a few dozen cells of the grid along each axis (false for
// segments not a number).
inline bool spansFewCells(const EmptySpace& e, __m128 segment) {
    const __m128 cells = _mm_mul_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), segment), _mm_load_ps(&e.cellsPerUnit.x));
    return (_mm_movemask_ps(_mm_cmple_ps(cells, _mm_set1_ps(32.0f))) & 7) == 7;
}

// The column copy of the hierarchy for a vertical segment (x and y zero, z a number) whose
// origin lies in a cell of the grid; null otherwise.
inline const BvhNode* columnRoot(const ColumnGrid& g, const Vec4& origin, const Vec4& segment) {
    if (!(segment.x == 0.0f && segment.y == 0.0f && segment.z == segment.z)) return nullptr;
    const auto cellOf = [](float v, float start, float perUnit, int32_t dim) {
        const float f = (v - start) * perUnit;
        return !(f > 0.0f) ? 0 : f >= float(dim - 1) ? dim - 1 : int32_t(f);
    };
    const int32_t i = cellOf(origin.x, g.originX, g.cellsPerUnitX, g.dims[0]);
    const int32_t j = cellOf(origin.y, g.originY, g.cellsPerUnitY, g.dims[1]);
    // The copies hold for the closed cell; rounding of the cell index is caught here.
    if (!(g.xs[size_t(i)] <= origin.x && origin.x <= g.xs[size_t(i) + 1] && g.ys[size_t(j)] <= origin.y &&
          origin.y <= g.ys[size_t(j) + 1]))
        return nullptr;
    static const BvhNode nothing{BVH_LEAF, 0.0f, 0.0f, 0u, nullptr};   // an empty leaf: no unit
    const uint32_t root = g.roots[size_t(j) * size_t(g.dims[0]) + size_t(i)];
    return root == NO_COLUMN_ROOT ? &nothing : &g.nodes[root];
}

// A Stepper that also takes the forks of column copies (axis 3).
inline Stepper columnStepper(__m128 o, __m128 s, __m128 inv) {
    Stepper st(o, s, inv);
    st.origin[3] = 0.0f;
    st.inverse[3] = NO_LIMIT;
    st.farBits |= 8u;
    return st;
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
    const __m128 o = _mm_load_ps(&origin.x), d = _mm_load_ps(&segment.x), inv = _mm_load_ps(&inverse.x);
    float tNear, tFar;
    if (!slabTest(tree.bounds, o, inv, tNear, tFar)) return 0;
    const BvhNode* start = tree.starts && tNear <= tFar ? startNode(*tree.starts, o, d, tNear, tFar) : &tree.root;
    if (isEmptyLeaf(*start)) return 0;
    const Stepper stepper(o, d, inv);
    int32_t count = 0;
    const int32_t* leafUnits = tree.leafUnits;
    traverse(*start, tNear, tFar, stepper, NO_LIMIT, [&](const BvhNode& leaf) {
        out[count++] = leafUnits[leafFirst(leaf)];   // scene leaves hold one unit
        return NO_LIMIT;
    });
    return count;
}

namespace {

// collectUnits for a vertical segment, walking its column's copy of the hierarchy: the same
// units in the same order. Forks are the splits along axis 3, against origin 0 and reciprocal
// +infinity with the right child as the far one.
int32_t collectInColumn(const SceneBvh& tree, const BvhNode& column, __m128 o, __m128 d, const Vec4& inverse,
                        int32_t* out) {
    const __m128 inv = _mm_load_ps(&inverse.x);
    float tNear, tFar;
    if (!slabTest(tree.bounds, o, inv, tNear, tFar)) return 0;
    if (isEmptyLeaf(column)) return 0;
    const Stepper stepper = columnStepper(o, d, inv);
    int32_t count = 0;
    const int32_t* leafUnits = tree.leafUnits;
    traverse(column, tNear, tFar, stepper, NO_LIMIT, [&](const BvhNode& leaf) {
        out[count++] = leafUnits[leafFirst(leaf)];
        return NO_LIMIT;
    });
    return count;
}

// castRayInMesh; a vertical segment walks its column's copy of the hierarchy when the mesh has
// a column grid (the same leaves in the same order: only splits whose choice is the same for
// every origin of the column are resolved, and between leaves the limit does not change, so a
// far child reached alone passes the limit exactly when its parent did).
float castInMesh(const Geometry& g, const ColumnGrid* columns, MeshQuery& q) {
    float best = q.best;
    const __m128 o = _mm_load_ps(&q.origin.x), inv = _mm_load_ps(&q.inverse.x);
    float tNear, tFar;
    if (!slabTest(g.bounds, o, inv, tNear, tFar) || tNear > best) return best;
    const __m128 segment = _mm_load_ps(&q.segment.x);
    const BvhNode* column = columns ? columnRoot(*columns, q.origin, q.segment) : nullptr;
    if (column && isEmptyLeaf(*column)) return best;
    const Stepper stepper = column ? columnStepper(o, segment, inv) : Stepper(o, segment, inv);
    const SegmentLanes lanes(o, segment);
    const Triangle* triangles = g.triangles;
    traverse(column ? *column : g.root, tNear, tFar, stepper, best, [&](const BvhNode& leaf) {
        // Triangles from the last of the range down, four at a time: a hit counts when
        // 0 < t < best, and between equal t the later triangle stays.
        const uint32_t first = leafFirst(leaf);
        for (uint32_t end = first + leafCount(leaf); end > first;) {
            const int n = int(std::min<uint32_t>(4, end - first));
            const Triangle* tris[4] = {&triangles[end - 1], &triangles[end - (n > 1 ? 2 : 1)],
                                       &triangles[end - (n > 2 ? 3 : 1)], &triangles[end - (n > 3 ? 4 : 1)]};
            __m128 backMask;
            const __m128 t = intersectFour(tris, n, lanes, backMask);
            const __m128 accepted = _mm_and_ps(_mm_cmpgt_ps(t, _mm_setzero_ps()), _mm_cmplt_ps(t, _mm_set1_ps(best)));
            if (_mm_movemask_ps(accepted)) {
                __m128 m = select(accepted, t, _mm_set1_ps(NO_HIT));
                m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
                m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
                const int lane = __builtin_ctz(unsigned(_mm_movemask_ps(_mm_and_ps(accepted, _mm_cmpeq_ps(t, m)))));
                best = _mm_cvtss_f32(m);
                q.hitTriangle = tris[lane];
                q.hitBackFace = (_mm_movemask_ps(backMask) >> lane) & 1;
            }
            end -= uint32_t(n);
        }
        return best;
    });
    q.best = best;
    return best;
}

}  // namespace

float castRayInMesh(const Geometry& g, MeshQuery& q) { return castInMesh(g, nullptr, q); }

float castRay(const ModelStore& store, RayQuery& query, RayScratch& scratch) {
    query.hitTriangle = nullptr;
    float best = NO_HIT;
    const uint32_t unitCount = store.units.count;
    if (unitCount == 0 || !store.units.storage) return best;
    const __m128 origin = _mm_load_ps(&query.origin.x);
    const __m128 segment = _mm_load_ps(&query.segment.x);
    MeshQuery local;
    // Casts into one unit's mesh, the segment given in mesh coordinates.
    const auto castMesh = [&](const Geometry& mesh, const ColumnGrid* columns, __m128 o, __m128 s, uint32_t index) {
        _mm_store_ps(&local.origin.x, o);
        _mm_store_ps(&local.segment.x, s);
        _mm_store_ps(&local.inverse.x, inverseSse(s));
        local.best = best;
        local.hitTriangle = nullptr;
        const float t = castInMesh(mesh, columns, local);
        if (t < best && local.hitTriangle) {
            best = t;
            query.hitTriangle = local.hitTriangle;
            query.hitBackFace = local.hitBackFace;
            query.hitUnit = int32_t(index);
        }
    };
    const SceneBvh* tree = store.sceneBvh;
    if (!tree) {
        for (uint32_t index = 0; index < unitCount; ++index) {
            const Unit& unit = store.units[index];
            if (unit.unitFlags & UNIT_HIDDEN) continue;
            if (unit.geometry < 0 || uint32_t(unit.geometry) >= store.geometries.count) continue;
            const Geometry* mesh = store.geometries[uint32_t(unit.geometry)].mesh;
            if (!mesh || mesh->triangleCount <= 0) continue;
            castMesh(*mesh, nullptr, transformPointSse(unit.inverseTransform, origin),
                     transformDirectionSse(unit.inverseTransform, segment), index);
        }
        return best;
    }
    // A segment far from every triangle hits nothing, whichever units it reaches. Long ones
    // (ground probes) almost never lie in clear cells alone: they skip the look.
    if (tree->empty && spansFewCells(*tree->empty, segment) && nearNoTriangle(*tree->empty, query.origin, query.segment))
        return best;
    const Vec4 inverse = toVec4(inverseSse(segment));
    const BvhNode* column = tree->columns ? columnRoot(*tree->columns, query.origin, query.segment) : nullptr;
    const size_t room = size_t(std::max(tree->unitCount, 1));
    if (scratch.candidates.size() < room) scratch.candidates.resize(room);
    int32_t* list = scratch.candidates.data();
    const uint32_t candidates = uint32_t(column ? collectInColumn(*tree, *column, origin, segment, inverse, list)
                                                : collectUnits(*tree, query.origin, query.segment, inverse, list));
    // The hierarchy's packed copies of the units' transforms and meshes; the flags are read
    // from the units themselves.
    const UnitCast* casts = tree->casts;
    const uint32_t packed = uint32_t(std::max(tree->unitCount, 0));
    for (uint32_t k = 0; k < candidates; ++k) {
        const uint32_t index = uint32_t(list[k]);
        if (index >= unitCount || index >= packed) continue;
        const UnitCast& c = casts[index];
        if (!c.mesh || (store.units[index].unitFlags & UNIT_HIDDEN)) continue;
        const ColumnGrid* columns = c.geometry < tree->meshColumnCount ? tree->meshColumns[c.geometry] : nullptr;
        castMesh(*c.mesh, columns, transformPointPacked(c.inverse, origin), transformDirectionPacked(c.inverse, segment), index);
    }
    return best;
}
