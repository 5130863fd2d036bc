// The bounding-interval hierarchy of one mesh.
//
// The build works on compact 48-byte records (triangle extent and centre) rather than on the
// 256-byte triangles: the range of a node is moved between two record buffers by every split
// (left group from the front in order, right group from the back), and the triangles are
// copied once, in their final order, at the end. The record buffers live in the triangle
// storage itself, which the final copy overwrites, so the build touches no fresh memory beyond
// the mesh's own arrays. Each split also gathers the tight box and centre sum of both children,
// so a node's split search needs one pass over its range.
//
// The gap sweep needs the range sorted by extent start along each axis. A range below the
// sweep limit is sorted once; below it, the three sorted lists are split stably along with the
// records, which keeps them sorted.
#include "raycast/mesh_build.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "raycast/draw_batching.h"
#include "raycast/large_block.h"
#include "scene/records.h"

namespace {

constexpr int32_t SWEEP_LIMIT = 2000;     // the gap sweep runs for ranges below this
constexpr int32_t FALLBACK_LEAF = 16;     // without a split, ranges below this become leaves
constexpr int32_t EMPTY_CUT_MIN = 9;      // empty-space cuts need more than 8 triangles
constexpr float CLIP_MARGIN = 0.0001f;
constexpr float BOUNDS_MARGIN = 1e-5f;

struct alignas(16) BuildRecord {
    float lo[3];
    int32_t id;
    float hi[3];
    float unused0;
    float centre[3];   // (p0 + p1 + p2) * 0.3333333
    float unused1;
};
static_assert(sizeof(BuildRecord) == 48);

// Tight box and centre sum of a range of records.
struct RangeStats {
    __m128 lo;
    __m128 hi;
    __m128d sumXY;
    __m128d sumZW;
};

struct SweepEntry {
    float lo;
    float hi;
    int32_t id;
};

struct MeshBuild {
    Geometry& geometry;
    int32_t* leafOrder;   // triangle ids in their final order
    uint8_t* side;        // per triangle id: 1 when it went left in the latest split
    SweepEntry* sweepA;   // two sets of three sorted lists, SWEEP_LIMIT entries per axis
    SweepEntry* sweepB;
    int32_t sweepBase;    // first position of the range the lists were made for
    SweepEntry* sortTemp;
    uint32_t* sortKeys;
    uint32_t* sortKeysTemp;
};

inline float lane(__m128 v, int i) {
    alignas(16) float f[4];
    _mm_store_ps(f, v);
    return f[i];
}

inline __m128 loadLo(const BuildRecord& r) { return _mm_load_ps(r.lo); }
inline __m128 loadHi(const BuildRecord& r) { return _mm_load_ps(r.hi); }
inline __m128 loadCentre(const BuildRecord& r) { return _mm_load_ps(r.centre); }

RangeStats emptyStats() {
    return {_mm_set1_ps(EMPTY_LO), _mm_set1_ps(EMPTY_HI), _mm_setzero_pd(), _mm_setzero_pd()};
}

// min/max with the accumulator second, so a NaN value leaves the accumulator unchanged.
inline void addToStats(RangeStats& s, __m128 lo, __m128 hi, __m128 centre) {
    s.lo = _mm_min_ps(lo, s.lo);
    s.hi = _mm_max_ps(hi, s.hi);
    s.sumXY = _mm_add_pd(s.sumXY, _mm_cvtps_pd(centre));
    s.sumZW = _mm_add_pd(s.sumZW, _mm_cvtps_pd(_mm_movehl_ps(centre, centre)));
}

RangeStats statsOf(const BuildRecord* r, int32_t n) {
    RangeStats s = emptyStats();
    for (int32_t i = 0; i < n; ++i) addToStats(s, loadLo(r[i]), loadHi(r[i]), loadCentre(r[i]));
    return s;
}

float boxArea(float dx, float dy, float dz) { return 2.0f * (dx * dy + dx * dz + dy * dz); }

// Area of box with its extent along axis replaced.
float areaWithExtent(const float d[3], int axis, float extent) {
    float e[3] = {d[0], d[1], d[2]};
    e[axis] = extent;
    return boxArea(e[0], e[1], e[2]);
}

// Ties go to the lower axis.
int longestAxis(const Box3& box) {
    int axis = 0;
    if (box.max.y - box.min.y > box.max.x - box.min.x) axis = 1;
    if (box.max.z - box.min.z > box.max[axis] - box.min[axis]) axis = 2;
    return axis;
}

int shortestAxis(const Box3& box) {
    int axis = 0;
    if (box.max.x - box.min.x > box.max.y - box.min.y) axis = 1;
    if (box.max[axis] - box.min[axis] > box.max.z - box.min.z) axis = 2;
    return axis;
}

// Float order as an unsigned order (negative values reversed below the positive ones).
inline uint32_t sortableKey(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// Sorts entries by lo (ties in any order): insertion sort for short lists, else an LSD radix
// sort on 8-bit digits that skips the digits all keys share.
void sortByLo(MeshBuild& b, SweepEntry* e, int32_t n) {
    if (n < 48) {
        for (int32_t i = 1; i < n; ++i) {
            const SweepEntry v = e[i];
            const uint32_t k = sortableKey(v.lo);
            int32_t j = i;
            while (j > 0 && sortableKey(e[j - 1].lo) > k) {
                e[j] = e[j - 1];
                --j;
            }
            e[j] = v;
        }
        return;
    }
    uint32_t histogram[4][256] = {};
    uint32_t* keys = b.sortKeys;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t k = sortableKey(e[i].lo);
        keys[i] = k;
        ++histogram[0][k & 255];
        ++histogram[1][(k >> 8) & 255];
        ++histogram[2][(k >> 16) & 255];
        ++histogram[3][k >> 24];
    }
    SweepEntry* from = e;
    SweepEntry* to = b.sortTemp;
    uint32_t* keysFrom = keys;
    uint32_t* keysTo = b.sortKeysTemp;
    for (int digit = 0; digit < 4; ++digit) {
        const int shift = 8 * digit;
        uint32_t* h = histogram[digit];
        if (h[(keysFrom[0] >> shift) & 255] == uint32_t(n)) continue;   // every key shares it
        uint32_t offset = 0;
        for (int v = 0; v < 256; ++v) {
            const uint32_t c = h[v];
            h[v] = offset;
            offset += c;
        }
        for (int32_t i = 0; i < n; ++i) {
            const uint32_t slot = h[(keysFrom[i] >> shift) & 255]++;
            to[slot] = from[i];
            keysTo[slot] = keysFrom[i];
        }
        std::swap(from, to);
        std::swap(keysFrom, keysTo);
    }
    if (from != e) std::memcpy(static_cast<void*>(e), from, sizeof(SweepEntry) * size_t(n));
}

void makeSweepLists(MeshBuild& b, const BuildRecord* r, int32_t n) {
    for (int axis = 0; axis < 3; ++axis) {
        SweepEntry* list = b.sweepA + size_t(axis) * SWEEP_LIMIT;
        for (int32_t i = 0; i < n; ++i) list[i] = {r[i].lo[axis], r[i].hi[axis], r[i].id};
        sortByLo(b, list, n);
    }
}

// Splits every sorted list stably by side: left entries first, then right, both in list order.
void splitSweepLists(const MeshBuild& b, const SweepEntry* from, SweepEntry* to, int32_t offset, int32_t count,
                     int32_t nL) {
    for (int axis = 0; axis < 3; ++axis) {
        const SweepEntry* src = from + size_t(axis) * SWEEP_LIMIT + offset;
        SweepEntry* dst = to + size_t(axis) * SWEEP_LIMIT + offset;
        int32_t l = 0, r = nL;
        for (int32_t i = 0; i < count; ++i) {
            const bool left = b.side[src[i].id] != 0;
            dst[left ? l : r] = src[i];
            l += left;
            r += !left;
        }
    }
}

struct Candidate {
    float cost;
    int32_t axis = -1;
    float clipLeft = 0.0f;
    float clipRight = 0.0f;
    float position = 0.0f;

    void offer(float c, int32_t a, float cl, float cr, float pos) {
        if (c < cost) *this = {c, a, cl, cr, pos};
    }
};

// Left count, largest left end and smallest right start of the mean split on all three axes at
// once (one lane per axis).
struct MeanScan {
    int32_t nL[4];
    float leftMax[4];
    float rightMin[4];
};

MeanScan scanMeanSplit(const BuildRecord* r, int32_t n, __m128 s, __m128 tightLo, __m128 tightHi) {
    const __m128 negInf = _mm_set1_ps(-__builtin_huge_valf());
    const __m128 posInf = _mm_set1_ps(__builtin_huge_valf());
    __m128i count0 = _mm_setzero_si128(), count1 = _mm_setzero_si128();
    __m128 lm0 = tightLo, lm1 = tightLo, rm0 = tightHi, rm1 = tightHi;
    int32_t i = 0;
    for (; i + 1 < n; i += 2) {
        const __m128 lo0 = loadLo(r[i]), hi0 = loadHi(r[i]);
        const __m128 lo1 = loadLo(r[i + 1]), hi1 = loadHi(r[i + 1]);
        const __m128 left0 = _mm_cmplt_ps(_mm_sub_ps(hi0, s), _mm_sub_ps(s, lo0));
        const __m128 left1 = _mm_cmplt_ps(_mm_sub_ps(hi1, s), _mm_sub_ps(s, lo1));
        count0 = _mm_sub_epi32(count0, _mm_castps_si128(left0));
        count1 = _mm_sub_epi32(count1, _mm_castps_si128(left1));
        lm0 = _mm_max_ps(_mm_or_ps(_mm_and_ps(left0, hi0), _mm_andnot_ps(left0, negInf)), lm0);
        lm1 = _mm_max_ps(_mm_or_ps(_mm_and_ps(left1, hi1), _mm_andnot_ps(left1, negInf)), lm1);
        rm0 = _mm_min_ps(_mm_or_ps(_mm_and_ps(left0, posInf), _mm_andnot_ps(left0, lo0)), rm0);
        rm1 = _mm_min_ps(_mm_or_ps(_mm_and_ps(left1, posInf), _mm_andnot_ps(left1, lo1)), rm1);
    }
    if (i < n) {
        const __m128 lo0 = loadLo(r[i]), hi0 = loadHi(r[i]);
        const __m128 left0 = _mm_cmplt_ps(_mm_sub_ps(hi0, s), _mm_sub_ps(s, lo0));
        count0 = _mm_sub_epi32(count0, _mm_castps_si128(left0));
        lm0 = _mm_max_ps(_mm_or_ps(_mm_and_ps(left0, hi0), _mm_andnot_ps(left0, negInf)), lm0);
        rm0 = _mm_min_ps(_mm_or_ps(_mm_and_ps(left0, posInf), _mm_andnot_ps(left0, lo0)), rm0);
    }
    MeanScan m;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(m.nL), _mm_add_epi32(count0, count1));
    _mm_storeu_ps(m.leftMax, _mm_max_ps(lm0, lm1));
    _mm_storeu_ps(m.rightMin, _mm_min_ps(rm0, rm1));
    return m;
}

float findMeshSplit(MeshBuild& b, const Box3& box, int32_t start, int32_t count, const RangeStats& stats,
                    const BuildRecord* records, const SweepEntry* sweep, int32_t& axis, float clip[2]) {
    const int32_t n = count;
    const float fn = float(n);
    const float d[3] = {box.max.x - box.min.x, box.max.y - box.min.y, box.max.z - box.min.z};
    const float invA = 1.0f / boxArea(d[0], d[1], d[2]);
    const auto cost = [&](int32_t nL, int32_t nR, float areaLeft, float areaRight, bool imbalance) {
        const float k = (nL == 0 || nR == 0) ? 0.7f : 1.0f;
        float c = 25.0f * k * (areaLeft * float(nL) + areaRight * float(nR)) * invA + 15.0f;
        if (imbalance) c += float(std::abs(nL - nR)) / fn;
        return c;
    };
    Candidate best{25.0f * 2.0f * fn + 15.0f};

    float tightLo[4], tightHi[4];
    _mm_storeu_ps(tightLo, stats.lo);
    _mm_storeu_ps(tightHi, stats.hi);
    alignas(16) double sums[4];
    _mm_store_pd(sums, stats.sumXY);
    _mm_store_pd(sums + 2, stats.sumZW);
    const float mean[3] = {float(sums[0] / double(n)), float(sums[1] / double(n)), float(sums[2] / double(n))};

    // Phase 1: cut off empty space beside the triangles.
    if (n >= EMPTY_CUT_MIN) {
        const int shortest = shortestAxis(box);
        for (int a = 0; a < 3; ++a) {
            if (a == shortest) continue;
            const float e = tightHi[a] - tightLo[a];
            if (!(e >= 0.0002f && e / d[a] < 0.6f)) continue;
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

    // Phase 2: split at the mean centre.
    bool meanInside[3];
    bool anyInside = false;
    for (int a = 0; a < 3; ++a) {
        meanInside[a] = tightLo[a] <= mean[a] && mean[a] <= tightHi[a];
        anyInside = anyInside || meanInside[a];
    }
    if (anyInside) {
        const MeanScan scan = scanMeanSplit(records + start, n, _mm_setr_ps(mean[0], mean[1], mean[2], 0.0f), stats.lo,
                                            stats.hi);
        for (int a = 0; a < 3; ++a) {
            if (!meanInside[a]) continue;
            const int32_t nL = scan.nL[a], nR = n - nL;
            const float lm = scan.leftMax[a], rm = scan.rightMin[a];
            const float c = cost(nL, nR, areaWithExtent(d, a, lm - box.min[a]), areaWithExtent(d, a, box.max[a] - rm),
                                 true);
            if (c < best.cost && nL > 0 && nR > 0) best = {c, a, lm + CLIP_MARGIN, rm - CLIP_MARGIN, mean[a]};
        }
    }

    // Phase 3: sweep the extents sorted by start for a gap; the right part keeps two entries.
    if (n < SWEEP_LIMIT) {
        for (int a = 0; a < 3; ++a) {
            const SweepEntry* e = sweep + size_t(a) * SWEEP_LIMIT + (start - b.sweepBase);
            float runMax = e[0].hi;
            for (int32_t i = 1; i <= n - 2; ++i) {
                const float s = runMax + CLIP_MARGIN;
                if (s < e[i].lo) {
                    const float c = cost(i, n - i, areaWithExtent(d, a, runMax - box.min[a]),
                                         areaWithExtent(d, a, box.max[a] - runMax), true);
                    best.offer(c, a, s, runMax, s);
                }
                if (e[i].hi > runMax) runMax = e[i].hi;
            }
        }
    }

    axis = best.axis;
    clip[0] = best.clipLeft;
    clip[1] = best.clipRight;
    return best.position;
}

// Moves a range to `to`: triangles whose extent along axis lies mostly below s (the centred one
// goes right) from the front in order, the others from the back. Gathers both groups' stats.
int32_t partitionRecords(const BuildRecord* from, BuildRecord* to, int32_t count, int axis, float s, RangeStats& left,
                         RangeStats& right, uint8_t* side) {
    const __m128 posInf = _mm_set1_ps(__builtin_huge_valf());
    const __m128 negInf = _mm_set1_ps(-__builtin_huge_valf());
    left = emptyStats();
    right = emptyStats();
    int32_t l = 0, r = count - 1;
    for (int32_t i = 0; i < count; ++i) {
        const BuildRecord& rec = from[i];
        const bool isLeft = (rec.hi[axis] - s) < (s - rec.lo[axis]);
        const __m128 lo = loadLo(rec), hi = loadHi(rec), centre = loadCentre(rec);
        BuildRecord* dst = to + (isLeft ? l : r);
        _mm_store_ps(dst->lo, lo);
        _mm_store_ps(dst->hi, hi);
        _mm_store_ps(dst->centre, centre);
        if (side) side[rec.id] = uint8_t(isLeft);
        l += isLeft;
        r -= !isLeft;
        const __m128 m = _mm_castsi128_ps(_mm_set1_epi32(-int32_t(isLeft)));
        const __m128d md = _mm_castps_pd(m);
        left.lo = _mm_min_ps(_mm_or_ps(_mm_and_ps(m, lo), _mm_andnot_ps(m, posInf)), left.lo);
        left.hi = _mm_max_ps(_mm_or_ps(_mm_and_ps(m, hi), _mm_andnot_ps(m, negInf)), left.hi);
        right.lo = _mm_min_ps(_mm_or_ps(_mm_andnot_ps(m, lo), _mm_and_ps(m, posInf)), right.lo);
        right.hi = _mm_max_ps(_mm_or_ps(_mm_andnot_ps(m, hi), _mm_and_ps(m, negInf)), right.hi);
        const __m128d cxy = _mm_cvtps_pd(centre);
        const __m128d czw = _mm_cvtps_pd(_mm_movehl_ps(centre, centre));
        left.sumXY = _mm_add_pd(left.sumXY, _mm_and_pd(md, cxy));
        left.sumZW = _mm_add_pd(left.sumZW, _mm_and_pd(md, czw));
        right.sumXY = _mm_add_pd(right.sumXY, _mm_andnot_pd(md, cxy));
        right.sumZW = _mm_add_pd(right.sumZW, _mm_andnot_pd(md, czw));
    }
    return l;
}

void makeLeaf(MeshBuild& b, BvhNode& node, int32_t start, int32_t count, const BuildRecord* records) {
    node.word |= BVH_LEAF;
    packLeaf(node, uint32_t(start), uint32_t(count));
    for (int32_t i = 0; i < count; ++i) b.leafOrder[start + i] = records[start + i].id;
}

// records holds the node's range; spare is the other buffer, which the split fills. sweep holds
// the sorted lists once the range is below the sweep limit (null above it).
void buildMeshNode(MeshBuild& b, BvhNode& node, const Box3& box, int32_t start, int32_t count, int32_t depth,
                   bool chunkDone, const RangeStats& stats, BuildRecord* records, BuildRecord* spare,
                   SweepEntry* sweep, SweepEntry* sweepSpare) {
    if (!chunkDone && count >= 1 && count <= MAX_CHUNK_TRIANGLES) {
        b.geometry.chunks->append(DrawChunk{start, count});
        chunkDone = true;
    }
    if (count < 4 || depth == MAX_DEPTH) {
        makeLeaf(b, node, start, count, records);
        return;
    }
    if (!sweep && count < SWEEP_LIMIT) {
        b.sweepBase = start;
        makeSweepLists(b, records + start, count);
        sweep = b.sweepA;
        sweepSpare = b.sweepB;
    }

    int32_t axis = -1;
    float clip[2];
    const float position = findMeshSplit(b, box, start, count, stats, records, sweep, axis, clip);

    int32_t nL;
    RangeStats leftStats, rightStats;
    BuildRecord* childRecords = records;
    BuildRecord* childSpare = spare;
    SweepEntry* childSweep = sweep;
    SweepEntry* childSweepSpare = sweepSpare;
    if (axis < 0) {
        if (count < FALLBACK_LEAF) {
            makeLeaf(b, node, start, count, records);
            return;
        }
        // No acceptable split: halve by count, both children keeping the full extent.
        axis = longestAxis(box);
        clip[0] = box.max[axis];
        clip[1] = box.min[axis];
        nL = count / 2;
        leftStats = statsOf(records + start, nL);
        rightStats = statsOf(records + start + nL, count - nL);
        if (sweep) {
            for (int32_t i = 0; i < count; ++i) b.side[records[start + i].id] = uint8_t(i < nL);
        }
    } else {
        nL = partitionRecords(records + start, spare + start, count, axis, position, leftStats, rightStats,
                              sweep ? b.side : nullptr);
        childRecords = spare;
        childSpare = records;
    }
    if (sweep && nL > 0 && nL < count) {
        splitSweepLists(b, sweep, sweepSpare, start - b.sweepBase, count, nL);
        childSweep = sweepSpare;
        childSweepSpare = sweep;
    }

    BvhNode* pair = newNodePair();
    node.clipLeft = clip[0];
    node.clipRight = clip[1];
    node.word = (node.word & ~7u) + uint32_t(axis);
    node.children = pair;

    Box3 leftBox = box;
    leftBox.max[axis] = clip[0];
    Box3 rightBox = box;
    rightBox.min[axis] = clip[1];
    buildMeshNode(b, pair[0], leftBox, start, nL, depth + 1, chunkDone, leftStats, childRecords, childSpare, childSweep,
                  childSweepSpare);
    buildMeshNode(b, pair[1], rightBox, start + nL, count - nL, depth + 1, chunkDone, rightStats, childRecords,
                  childSpare, childSweep, childSweepSpare);
}

// Copies the source triangles into their final places with streaming stores: the destination
// is written once and not read again during the build.
void copyInOrder(Triangle* dst, const Triangle* source, const int32_t* order, int32_t count) {
    constexpr int32_t AHEAD = 8;
    constexpr int VECTORS = int(sizeof(Triangle) / 16);
    for (int32_t i = 0; i < count; ++i) {
        if (i + AHEAD < count) {
            const char* next = reinterpret_cast<const char*>(source + order[i + AHEAD]);
            for (int line = 0; line < int(sizeof(Triangle)); line += 64) _mm_prefetch(next + line, _MM_HINT_T0);
        }
        const auto* s = reinterpret_cast<const float*>(source + order[i]);
        auto* d = reinterpret_cast<float*>(dst + i);
        for (int v = 0; v < VECTORS; ++v) _mm_stream_ps(d + 4 * v, _mm_loadu_ps(s + 4 * v));
    }
    _mm_sfence();
}

void resetEmpty(Geometry& g, Material* const* materialTable) {
    g = Geometry{};
    g.materialTable = materialTable;
    g.bounds = emptyBox();
    g.bounds.min.x -= BOUNDS_MARGIN;
    g.bounds.min.y -= BOUNDS_MARGIN;
    g.bounds.min.z -= BOUNDS_MARGIN;
    g.bounds.max.x += BOUNDS_MARGIN;
    g.bounds.max.y += BOUNDS_MARGIN;
    g.bounds.max.z += BOUNDS_MARGIN;
    g.chunks = new GrowArray<DrawChunk>(32);
}

}  // namespace

void packLeaf(BvhNode& node, uint32_t first, uint32_t count) {
    node.word = (node.word & 7u) | (((count < 128 ? count : 0u) | first * 128u) * 8u);
}

bool buildGeometry(Geometry& g, const Triangle* source, int32_t count, Material* const* materialTable) {
    resetEmpty(g, materialTable);
    if (count < 0 || count > MAX_MESH_TRIANGLES) return false;
    if (count == 0) return true;

    const size_t n = size_t(count);
    g.triangleCount = count;
    g.frontOrder = static_cast<int32_t*>(allocLargeBlock(n * sizeof(int32_t)));
    g.backOrder = static_cast<int32_t*>(allocLargeBlock(n * sizeof(int32_t)));
    g.frontMaterialRuns = static_cast<DrawBatch*>(allocLargeBlock(n * sizeof(DrawBatch)));
    g.backMaterialRuns = static_cast<DrawBatch*>(allocLargeBlock(n * sizeof(DrawBatch)));
    g.triangleStorage = allocLargeBlock(n * sizeof(Triangle) + 16);
    g.triangles = reinterpret_cast<Triangle*>((reinterpret_cast<uintptr_t>(g.triangleStorage) + 15) & ~uintptr_t(15));

    // Working space inside the triangle storage: two record buffers and the side marks
    // (97 bytes per triangle of the 256 the storage holds).
    auto* recordsA = reinterpret_cast<BuildRecord*>(g.triangles);
    BuildRecord* recordsB = recordsA + n;
    auto* side = reinterpret_cast<uint8_t*>(recordsB + n);

    const Material* materials = materialTable ? *materialTable : nullptr;
    uint32_t flags = 0, maxMaterial = 0;
    RangeStats stats = emptyStats();
    const __m128 third = _mm_set1_ps(0.3333333f);
    for (size_t i = 0; i < n; ++i) {
        const Triangle& t = source[i];
        const __m128 p0 = _mm_load_ps(&t.position[0].x);
        const __m128 p1 = _mm_load_ps(&t.position[1].x);
        const __m128 p2 = _mm_load_ps(&t.position[2].x);
        const __m128 lo = _mm_min_ps(p2, _mm_min_ps(p1, p0));
        const __m128 hi = _mm_max_ps(p2, _mm_max_ps(p1, p0));
        const __m128 centre = _mm_mul_ps(_mm_add_ps(_mm_add_ps(p0, p1), p2), third);
        BuildRecord& r = recordsA[i];
        _mm_store_ps(r.lo, lo);
        _mm_store_ps(r.hi, hi);
        _mm_store_ps(r.centre, centre);
        r.id = int32_t(i);
        addToStats(stats, lo, hi, centre);
        if (materials) flags |= materials[t.frontMaterial].flags | materials[t.backMaterial].flags;
        maxMaterial = std::max(maxMaterial, std::max(t.frontMaterial, t.backMaterial));
    }
    g.materialFlags = flags;
    g.maxMaterial = maxMaterial;
    // The box of every vertex (the min/max above skip NaN coordinates the same way growBox does).
    Box3 bounds;
    _mm_store_ps(&bounds.min.x, stats.lo);
    _mm_store_ps(&bounds.max.x, stats.hi);
    bounds.min.w = bounds.max.w = 0.0f;
    for (int a = 0; a < 3; ++a) {
        bounds.min[a] -= BOUNDS_MARGIN;
        bounds.max[a] += BOUNDS_MARGIN;
    }
    g.bounds = bounds;

    const size_t sweepEntries = size_t(std::min(count, SWEEP_LIMIT));
    const size_t listBytes = 3 * size_t(SWEEP_LIMIT) * sizeof(SweepEntry);
    auto* scratch = static_cast<char*>(std::malloc(2 * listBytes + sweepEntries * (sizeof(SweepEntry) + 8)));
    if (!scratch) std::abort();
    MeshBuild b{g,
                g.frontOrder,
                side,
                reinterpret_cast<SweepEntry*>(scratch),
                reinterpret_cast<SweepEntry*>(scratch + listBytes),
                0,
                reinterpret_cast<SweepEntry*>(scratch + 2 * listBytes),
                reinterpret_cast<uint32_t*>(scratch + 2 * listBytes + sweepEntries * sizeof(SweepEntry)),
                reinterpret_cast<uint32_t*>(scratch + 2 * listBytes + sweepEntries * (sizeof(SweepEntry) + 4))};
    buildMeshNode(b, g.root, g.bounds, 0, count, 0, false, stats, recordsA, recordsB, nullptr, nullptr);
    std::free(scratch);

    // The records are done with; the storage now receives the triangles in leaf order.
    copyInOrder(g.triangles, source, b.leafOrder, count);
    buildDrawOrders(g);
    return true;
}

void releaseSubtree(BvhNode& node) {
    if (isLeaf(node) || !node.children) return;
    releaseSubtree(node.children[0]);
    releaseSubtree(node.children[1]);
    freeNodePair(node.children);
    node.children = nullptr;
}

void releaseGeometry(Geometry& g) {
    releaseSubtree(g.root);
    g.root = BvhNode{};
    delete g.chunks;
    g.chunks = nullptr;
    std::free(g.triangleStorage);
    std::free(g.frontOrder);
    std::free(g.backOrder);
    std::free(g.frontMaterialRuns);
    std::free(g.backMaterialRuns);
    g.triangleStorage = nullptr;
    g.triangles = nullptr;
    g.triangleCount = 0;
    g.frontOrder = g.backOrder = nullptr;
    g.frontMaterialRuns = g.backMaterialRuns = nullptr;
}

int32_t countSubtreeNodes(const BvhNode& node) {
    if (isLeaf(node) || !node.children) return 1;
    return 1 + countSubtreeNodes(node.children[0]) + countSubtreeNodes(node.children[1]);
}

int32_t countBvhNodes(const Geometry& g) { return countSubtreeNodes(g.root); }
