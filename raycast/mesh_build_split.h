// The split search of a mesh hierarchy node: one scan of the node's triangles (tight box, the
// mean split on all three axes, below the sweep limit the gap sweep too), then the candidates
// scored by surface area: empty space cut off, the mean split, the gaps. Included by the
// recursion alone and inlined there: the search runs once per node, most nodes are small, and
// a call per node (with the scan handed back through memory) would show in the build time.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "common/vec.h"
#include "raycast/mesh_build_tables.h"
#include "raycast/split_cost.h"

namespace meshbuild {

// Internal linkage, as the recursion's own functions have: the compiler sees every call and
// inlines the search and its scan into the node build.
namespace {

constexpr int32_t EMPTY_CUT_MIN = 9;      // empty-space cuts need more than 8 triangles
constexpr float CLIP_MARGIN = 0.0001f;

// The axis of the smallest extent; ties go to the lower axis.
int shortestAxis(const Box3& box) {
    int axis = 0;
    if (box.max.x - box.min.x > box.max.y - box.min.y) axis = 1;
    if (box.max[axis] - box.min[axis] > box.max.z - box.min.z) axis = 2;
    return axis;
}

struct Candidate {
    float cost;
    int32_t axis = -1;
    float clipLeft = 0.0f;
    float clipRight = 0.0f;
    float position = 0.0f;
    bool atMean = false;   // the mean split, whose sides the node's scan has marked

    void offer(float c, int32_t a, float cl, float cr, float pos) {
        if (c < cost) *this = {c, a, cl, cr, pos};
    }
};

// One pass over a node's range: its tight box, and for the mean split on all three axes at
// once (one lane per axis) the left count, the largest left end and the smallest right start.
// min/max take the accumulator second, so NaN coordinates leave it unchanged. sides receives,
// by position, the sides of the mean split (bit a set when the triangle goes left on axis a),
// the very test the partition makes, so a mean split is partitioned without reading the records.
struct NodeScan {
    float tightLo[4];
    float tightHi[4];
    int32_t nL[4];
    float leftMax[4];
    float rightMin[4];
    int32_t gapCount[3];   // gaps listed per axis by scanAndSweep
};

// The scan's running values, one lane per axis.
struct ScanLanes {
    __m128i count = _mm_setzero_si128();
    __m128 leftMax = _mm_set1_ps(-__builtin_huge_valf());
    __m128 rightMin = _mm_set1_ps(__builtin_huge_valf());
    __m128 tightLo = _mm_set1_ps(EMPTY_LO);
    __m128 tightHi = _mm_set1_ps(EMPTY_HI);

    // Adds one record, whose mean split sides go to side.
    void add(const BuildRecord& rec, __m128 s, uint8_t& side) { side = uint8_t(add(loadLo(rec), loadHi(rec), s)); }

    // Adds one extent per lane, and answers the lanes where it goes left.
    int add(__m128 lo, __m128 hi, __m128 s) {
        tightLo = _mm_min_ps(lo, tightLo);
        tightHi = _mm_max_ps(hi, tightHi);
        return addToSplit(lo, hi, s);
    }

    // add without the tight box. For the left lanes' largest end and the right lanes' smallest
    // start, the other lanes count as -inf and +inf: with bound +inf on the left lanes and -inf
    // on the others, min(hi, bound) and max(bound, lo) give just that (a NaN end or start is
    // never on the left; on the right a NaN start stays NaN, which the min then skips).
    int addToSplit(__m128 lo, __m128 hi, __m128 s) {
        const __m128 negInf = _mm_set1_ps(-__builtin_huge_valf());
        const __m128 sign = _mm_set1_ps(-0.0f);
        const __m128 left = _mm_cmplt_ps(_mm_sub_ps(hi, s), _mm_sub_ps(s, lo));
        count = _mm_sub_epi32(count, _mm_castps_si128(left));
        const __m128 bound = _mm_xor_ps(_mm_and_ps(left, sign), negInf);
        leftMax = _mm_max_ps(_mm_min_ps(hi, bound), leftMax);
        rightMin = _mm_min_ps(_mm_max_ps(bound, lo), rightMin);
        return _mm_movemask_ps(left);
    }

    void merge(const ScanLanes& o) {
        count = _mm_add_epi32(count, o.count);
        leftMax = _mm_max_ps(o.leftMax, leftMax);
        rightMin = _mm_min_ps(o.rightMin, rightMin);
        tightLo = _mm_min_ps(o.tightLo, tightLo);
        tightHi = _mm_max_ps(o.tightHi, tightHi);
    }

    void store(NodeScan& m) const {
        _mm_storeu_ps(m.tightLo, tightLo);
        _mm_storeu_ps(m.tightHi, tightHi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(m.nL), count);
        _mm_storeu_ps(m.leftMax, leftMax);
        _mm_storeu_ps(m.rightMin, rightMin);
    }
};

template <class Records>
NodeScan scanNode(Records records, int32_t n, __m128 s, uint8_t* sides) {
    ScanLanes even, odd;   // two independent chains
    int32_t i = 0;
    for (; i + 1 < n; i += 2) {
        even.add(records[i], s, sides[i]);
        odd.add(records[i + 1], s, sides[i + 1]);
    }
    if (i < n) even.add(records[i], s, sides[i]);
    even.merge(odd);
    NodeScan m;
    even.store(m);
    return m;
}

// scanNode over a node of a local range (n >= 4), read from its extents through the three
// sorted lists, one lane per axis (the results do not depend on the order the triangles are
// visited in), and marking the mean split's sides by place in the lists (one byte of three bits
// per place; the split spreads the chosen axis's into a table by local number); with the gap
// sweep of phase 3 along all three axes in the same loop: for i = 1 to n - 2, entry i of an
// axis's sorted list starting more than the clip margin above the largest end of the entries
// before it is a gap. The gaps are listed in b.gaps per axis in order, to be scored once
// phases 1 and 2 have run (the sweep itself does not depend on them).
NodeScan scanAndSweep(const MeshBuild& b, int32_t n, __m128 s, const LocalIndex* sweep) {
    // Held here: its byte stores could alias b.
    uint8_t* const sides = b.meanSides;
    const LocalIndex* lx = sweep;
    const LocalIndex* ly = sweep + SWEEP_LIMIT;
    const LocalIndex* lz = sweep + 2 * size_t(SWEEP_LIMIT);
    const Extent* ex = b.extents;
    const Extent* ey = b.extents + SWEEP_LIMIT;
    const Extent* ez = b.extents + 2 * size_t(SWEEP_LIMIT);
    Gap* gx = b.gaps;
    Gap* gy = b.gaps + SWEEP_LIMIT;
    Gap* gz = b.gaps + 2 * size_t(SWEEP_LIMIT);
    // Entry i of the three lists, read once: the side stores below could alias the lists too.
    struct Entry {
        LocalIndex x, y, z;
    };
    const auto entryAt = [&](int32_t i) { return Entry{lx[i], ly[i], lz[i]}; };
    // The three axes' entries go into one register, a lane per axis: (lo, hi) of x and y, then
    // of z, as 64-bit halves, shuffled into the starts and the ends.
    const auto extentsOf = [&](Entry e, __m128& lo, __m128& hi) {
        const __m128 x = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(ex + e.x)));
        const __m128 y = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(ey + e.y)));
        const __m128 z = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(ez + e.z)));
        const __m128 xy = _mm_unpacklo_ps(x, y);   // x.lo y.lo x.hi y.hi
        lo = _mm_movelh_ps(xy, z);                  // x.lo y.lo z.lo z.hi
        hi = _mm_shuffle_ps(xy, z, _MM_SHUFFLE(1, 1, 3, 2));
    };
    const __m128 margin = _mm_set1_ps(CLIP_MARGIN);
    int32_t cx = 0, cy = 0, cz = 0;
    ScanLanes lanes;
    const auto add = [&](int32_t i, __m128 lo, __m128 hi) { sides[i] = uint8_t(lanes.addToSplit(lo, hi, s)); };
    __m128 firstLo, firstHi;
    const Entry first = entryAt(0);
    extentsOf(first, firstLo, firstHi);
    add(0, firstLo, firstHi);
    __m128 runMax = firstHi;
    for (int32_t i = 1; i <= n - 2; ++i) {
        __m128 lo, hi;
        const Entry e = entryAt(i);
        extentsOf(e, lo, hi);
        add(i, lo, hi);
        const int32_t gap = _mm_movemask_ps(_mm_cmplt_ps(_mm_add_ps(runMax, margin), lo)) & 7;
        if (gap) [[unlikely]] {
            alignas(16) float m[4];
            _mm_store_ps(m, runMax);
            if (gap & 1) gx[cx++] = {i, m[0]};
            if (gap & 2) gy[cy++] = {i, m[1]};
            if (gap & 4) gz[cz++] = {i, m[2]};
        }
        runMax = _mm_max_ps(hi, runMax);   // hi > max ? hi : max, so a NaN end is skipped
    }
    __m128 lastLo, lastHi;
    const Entry last = entryAt(n - 1);
    extentsOf(last, lastLo, lastHi);
    add(n - 1, lastLo, lastHi);
    // The tight box without a min and a max per entry: each axis's list runs by ascending start,
    // so the smallest start is the first entry's, and the largest end is the sweep's running end
    // grown by the last entry, the same maximum in the same order. That holds when the first
    // entry's start and end are ordinary (not NaN, within the empty box's bounds); otherwise the
    // box is taken entry by entry as the scan of a node of any range does.
    const __m128 ordinary = _mm_and_ps(_mm_cmplt_ps(firstLo, _mm_set1_ps(EMPTY_LO)),
                                       _mm_cmpgt_ps(firstHi, _mm_set1_ps(EMPTY_HI)));
    if ((_mm_movemask_ps(ordinary) & 7) == 7) [[likely]] {
        lanes.tightLo = firstLo;
        lanes.tightHi = _mm_max_ps(lastHi, runMax);
    } else {
        for (int32_t i = 0; i < n; ++i) {
            __m128 lo, hi;
            extentsOf(entryAt(i), lo, hi);
            lanes.tightLo = _mm_min_ps(lo, lanes.tightLo);
            lanes.tightHi = _mm_max_ps(hi, lanes.tightHi);
        }
    }
    NodeScan m;
    lanes.store(m);
    m.gapCount[0] = cx;
    m.gapCount[1] = cy;
    m.gapCount[2] = cz;
    return m;
}

// records are the node's (below the sweep limit only their centres are read); sweep (ranges
// below the sweep limit only) points at the node's stretch of the x list, the y and z lists
// following at SWEEP_LIMIT strides. scan receives the node's scan, or already holds it when
// known is set (the node has the same triangles and lists as the node it was last made for).
template <class Records>
float findMeshSplit(const MeshBuild& b, const Box3& box, int32_t count, const CentreSum& sum, Records records,
                    const LocalIndex* sweep, NodeScan& scan, bool known, int32_t& axis, float clip[2],
                    bool& atMean) {
    const int32_t n = count;
    const float fn = float(n);
    const float d[3] = {box.max.x - box.min.x, box.max.y - box.min.y, box.max.z - box.min.z};
    const float invA = 1.0f / boxArea(d[0], d[1], d[2]);
    const double inverseN = 1.0 / double(n);
    Candidate best{25.0f * 2.0f * fn + 15.0f};
    // The imbalance term is never negative, so a candidate whose cost without it is no lower than
    // the best cannot win and its division is skipped.
    const auto cost = [&](int32_t nL, int32_t nR, float areaLeft, float areaRight, bool imbalance) {
        const float k = (nL == 0 || nR == 0) ? 0.7f : 1.0f;
        float c = 25.0f * k * (areaLeft * float(nL) + areaRight * float(nR)) * invA + 15.0f;
        if (imbalance && c < best.cost) c += imbalanceOf(nL - nR, inverseN);
        return c;
    };

    alignas(16) double sums[4];
    _mm_store_pd(sums, sum.xy);
    _mm_store_pd(sums + 2, sum.zw);
    const float mean[3] = {float(sums[0] * inverseN), float(sums[1] * inverseN), float(sums[2] * inverseN)};
    constexpr bool LOCAL = std::is_same_v<Records, CentresByLocal>;
    const __m128 meanLanes = _mm_setr_ps(mean[0], mean[1], mean[2], 0.0f);
    if constexpr (LOCAL) {
        if (!known) scan = scanAndSweep(b, n, meanLanes, sweep);
    } else {
        scan = scanNode(records, n, meanLanes, b.sides);
    }
    const float* tightLo = scan.tightLo;
    const float* tightHi = scan.tightHi;

    // Phase 1: cut off empty space beside the triangles.
    if (n >= EMPTY_CUT_MIN) {
        const int shortest = shortestAxis(box);
        for (int a = 0; a < 3; ++a) {
            if (a == shortest) continue;
            const float e = tightHi[a] - tightLo[a];
            if (!(e >= 0.0002f && belowSixTenths(e, d[a]))) continue;
            const float gapLow = tightLo[a] - box.min[a];
            const float gapHigh = box.max[a] - tightHi[a];
            const bool cutHigh = gapHigh >= gapLow;
            const float s = cutHigh ? tightHi[a] + CLIP_MARGIN : tightLo[a] - CLIP_MARGIN;
            const int32_t nL = cutHigh ? n : 0;
            const float c = cost(nL, n - nL, areaWithExtent(d, a, s - box.min[a]), areaWithExtent(d, a, box.max[a] - s),
                                 false);
            best.offer(c, a, s, s, s);
        }
    }

    // Phase 2: split at the mean centre (the largest left end starts from the tight minimum and
    // the smallest right start from the tight maximum; with both groups non-empty neither start
    // value can remain).
    for (int a = 0; a < 3; ++a) {
        if (!(tightLo[a] <= mean[a] && mean[a] <= tightHi[a])) continue;
        const int32_t nL = scan.nL[a], nR = n - nL;
        if (nL == 0 || nR == 0) continue;
        const float lm = std::max(scan.leftMax[a], tightLo[a]), rm = std::min(scan.rightMin[a], tightHi[a]);
        const float c = cost(nL, nR, areaWithExtent(d, a, lm - box.min[a]), areaWithExtent(d, a, box.max[a] - rm),
                             true);
        if (c < best.cost) best = {c, a, lm + CLIP_MARGIN, rm - CLIP_MARGIN, mean[a], true};
    }

    // Phase 3: the gaps the sweep found in the extents sorted by start; the right part keeps two
    // entries. Each axis keeps its own first lowest candidate; taking them in axis order
    // afterwards with the same strict rule picks what scoring x, then y, then z against one
    // running best would. A candidate only computes its imbalance term when it could beat its
    // axis's running best, which is never below the one running best, so no winner is missed.
    // Most nodes have no gap at all.
    const bool anyGap = LOCAL && (scan.gapCount[0] | scan.gapCount[1] | scan.gapCount[2]) != 0;
    if (anyGap) {
        Candidate axisBest[3] = {{best.cost}, {best.cost}, {best.cost}};
        for (int a = 0; a < 3; ++a) {
            const Gap* gaps = b.gaps + size_t(a) * SWEEP_LIMIT;
            for (int32_t k = 0; k < scan.gapCount[a]; ++k) {
                const int32_t i = gaps[k].at;
                const float runMax = gaps[k].runMax;
                const float s = runMax + CLIP_MARGIN;
                float c = 25.0f *
                              (areaWithExtent(d, a, runMax - box.min[a]) * float(i) +
                               areaWithExtent(d, a, box.max[a] - runMax) * float(n - i)) *
                              invA +
                          15.0f;
                if (c < axisBest[a].cost) c += imbalanceOf(i - (n - i), inverseN);
                axisBest[a].offer(c, a, s, runMax, s);
            }
        }
        for (int a = 0; a < 3; ++a)
            if (axisBest[a].axis >= 0 && axisBest[a].cost < best.cost) best = axisBest[a];
    }

    axis = best.axis;
    clip[0] = best.clipLeft;
    clip[1] = best.clipRight;
    atMean = best.atMean;
    return best.position;
}


}  // namespace

}  // namespace meshbuild
