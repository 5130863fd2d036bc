// The bounding-interval hierarchy of one mesh.
//
// The build works on compact tables rather than on the 256-byte triangles: 32-byte records
// (triangle extent) and 16-byte centres, one each per triangle, in source order; the passes
// over large ranges read the extents, and only the split's sums read the centres. A node's
// range is a stretch of triangle ids in a working order; every split moves the ids between two
// such orders (left group from the front in order, right group from the back), and the
// triangles themselves are copied once, in their final order, at the end. The tables live in
// the triangle storage, which the final copy overwrites, and the two working orders in the
// draw-order arrays, which are built afterwards, so the build touches no fresh memory beyond
// the mesh's own arrays (an in-place build keeps its tables, and every build its small-range
// tables, in working memory of the thread, kept from one build to the next).
//
// A node's split search makes one pass over its range (tight box and the mean split on all
// three axes at once, and below the sweep limit the gap sweep too); after the split the
// smaller group's centres are summed, the other group's sum being the rest of the node's.
// Centre sums are kept in double precision.
//
// The gap sweep needs the range sorted by extent start along each axis. A range below the
// sweep limit is sorted once; below it, the three sorted lists are split stably, which keeps
// them sorted. Such a range is built on copies of what its passes read (the extents along each
// axis, the centres and the ids), gathered once into small tables that stay in cache and
// numbered there: a triangle's local number is its place in the range's working order. A node
// of the range is described by its three sorted lists of 16-bit local numbers; the tables
// never move, and a split's sides are a table by local number too. The node's working order
// needs no list of its own: a split keeps the left group's order and reverses the right
// group's, so the triangles of a node lie in the order of their local numbers, ascending or
// descending as the number of right turns on its path (halvings by count aside) is even or odd.
#include "raycast/mesh_build.h"
#include "raycast/split_cost.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "raycast/draw_batching.h"
#include "common/large_block.h"
#include "scene/records.h"

namespace {

constexpr int32_t SWEEP_LIMIT = 2000;     // the gap sweep runs for ranges below this
constexpr int32_t SORT_BUCKET_BITS = 11;   // at most 2048 buckets
// Bucket counts, the large buckets' starts and the counts of one radix pass over such a bucket.
constexpr size_t SORT_COUNTS = (size_t(2) << SORT_BUCKET_BITS) + 256;
constexpr uint32_t SMALL_BUCKET = 16;     // larger buckets are sorted on their own
constexpr int32_t FALLBACK_LEAF = 16;     // without a split, ranges below this become leaves
constexpr int32_t EMPTY_CUT_MIN = 9;      // empty-space cuts need more than 8 triangles
constexpr float CLIP_MARGIN = 0.0001f;
constexpr float BOUNDS_MARGIN = 1e-5f;

struct alignas(32) BuildRecord {
    float lo[3];
    int32_t id;
    float hi[3];
    int32_t unusedHi;   // 0
};
static_assert(sizeof(BuildRecord) == 32);

struct alignas(16) BuildCentre {
    float xyz[4];   // (p0 + p1 + p2) * 0.3333333
};

// Both tables in one block of workingBytes(count): the records first, on a cache line.
struct BuildTables {
    BuildRecord* records;
    BuildCentre* centres;
};

constexpr size_t workingBytes(size_t count) { return count * (sizeof(BuildRecord) + sizeof(BuildCentre)) + 64; }

BuildTables tablesIn(void* block, size_t count) {
    auto* records = reinterpret_cast<BuildRecord*>((reinterpret_cast<uintptr_t>(block) + 63) & ~uintptr_t(63));
    return {records, reinterpret_cast<BuildCentre*>(records + count)};
}

// Centre sum of a range of records.
struct CentreSum {
    __m128d xy;
    __m128d zw;
};

struct Extent {
    float lo;
    float hi;
};

// A gap the sweep found along one axis: the entries before it in the sorted list, and the
// largest end among them.
struct Gap {
    int32_t at;
    float runMax;
};

using LocalIndex = uint16_t;
static_assert(SWEEP_LIMIT <= 65536);
// A node's lists, each SWEEP_LIMIT entries after the one before: sorted by start along x, y
// and z.
constexpr int32_t NODE_LISTS = 3;

struct MeshBuild {
    Geometry& geometry;
    BuildRecord* records;        // by triangle id
    BuildCentre* centres;        // by triangle id
    int32_t* leafOrder;          // triangle ids in their final order
    // A range below the sweep limit, by local number:
    Extent* extents = nullptr;            // per axis
    float* localCentres = nullptr;        // four floats each
    int32_t* localIds = nullptr;          // the triangle ids
    uint8_t* meanSides = nullptr;         // by place in the lists of the node last scanned: bit a set
                                          // when entry a of that place goes left at the mean
    uint8_t* side = nullptr;              // 1 when it goes left in the split being made
    // and its scratch:
    LocalIndex* workingOrder = nullptr;   // SWEEP_LIMIT entries: a node's local numbers sorted
    LocalIndex* sweepA = nullptr;         // two sets of node lists, SWEEP_LIMIT entries per list
    LocalIndex* sweepB = nullptr;
    Gap* gaps = nullptr;                  // per axis, SWEEP_LIMIT entries: the gaps of the node last scanned
    uint64_t* sortWords = nullptr;        // sort scratch, one entry per triangle of the range
    uint64_t* sortWordsTemp = nullptr;
    uint32_t* sortCounts = nullptr;       // SORT_COUNTS entries
    LocalIndex* sortRunStarts = nullptr;  // per axis, SWEEP_LIMIT + 1 entries: where each run of equal starts begins
    // A node of the sweep limit or more: its mean split's sides by position (bit a for axis a).
    uint8_t* sides = nullptr;
};

inline __m128 loadLo(const BuildRecord& r) { return _mm_load_ps(r.lo); }
inline __m128 loadHi(const BuildRecord& r) { return _mm_load_ps(r.hi); }
inline __m128 loadCentre(const BuildCentre& c) { return _mm_load_ps(c.xyz); }

inline void addCentre(CentreSum& s, __m128 centre) {
    s.xy = _mm_add_pd(s.xy, _mm_cvtps_pd(centre));
    s.zw = _mm_add_pd(s.zw, _mm_cvtps_pd(_mm_movehl_ps(centre, centre)));
}

// Records read through a stretch of ids are spread over the whole table: the passes over them
// fetch this many entries ahead.
constexpr int32_t FETCH_AHEAD = 16;

// Fetches a record's cache line (a 32-byte record aligned to 32 lies in one).
inline void fetchExtent(const BuildRecord& r) { _mm_prefetch(reinterpret_cast<const char*>(&r), _MM_HINT_T0); }

// A node's records, read through its stretch of the working order (below the sweep limit, its
// centres are read through one of its lists instead). fetchCentre(i, n) asks for entry i's centre
// ahead of its use where that helps (i may lie past the stretch's n entries, which it then
// ignores). The scan asks for nothing ahead: a node's ids run in one direction, which the
// processor's own prefetching follows, and fetching them as well made the scan slower.
struct RecordsById {
    const BuildRecord* records;
    const BuildCentre* centres;
    const int32_t* ids;
    const BuildRecord& operator[](int32_t i) const { return records[ids[i]]; }
    __m128 centre(int32_t i) const { return loadCentre(centres[ids[i]]); }
    RecordsById from(int32_t i) const { return {records, centres, ids + i}; }
    void fetchCentre(int32_t i, int32_t n) const {
        if (i < n) _mm_prefetch(reinterpret_cast<const char*>(centres + ids[i]), _MM_HINT_T0);
    }
};

// The centres of a node of a local range, read through one of its lists.
struct CentresByLocal {
    const float* centres;
    const LocalIndex* order;
    __m128 centre(int32_t i) const { return _mm_load_ps(centres + 4 * size_t(order[i])); }
    CentresByLocal from(int32_t i) const { return {centres, order + i}; }
    void fetchCentre(int32_t, int32_t) const {}
};

template <class Records>
CentreSum centreSumOf(Records records, int32_t n) {
    CentreSum s{_mm_setzero_pd(), _mm_setzero_pd()};
    for (int32_t i = 0; i < n; ++i) {
        records.fetchCentre(i + FETCH_AHEAD, n);
        addCentre(s, records.centre(i));
    }
    return s;
}

CentreSum difference(const CentreSum& a, const CentreSum& b) {
    return {_mm_sub_pd(a.xy, b.xy), _mm_sub_pd(a.zw, b.zw)};
}

int shortestAxis(const Box3& box) {
    int axis = 0;
    if (box.max.x - box.min.x > box.max.y - box.min.y) axis = 1;
    if (box.max[axis] - box.min[axis] > box.max.z - box.min.z) axis = 2;
    return axis;
}

// a when pick is non-zero, else b, as a conditional move: the side of a split is unpredictable,
// and compilers turn the plain conditional into a branch that mispredicts half the time.
template <class Int>
inline Int select(Int pick, Int a, Int b) {
    static_assert(std::is_integral_v<Int> && (sizeof(Int) == 4 || sizeof(Int) == 8));
#if defined(__x86_64__)
    asm("test %[pick], %[pick]\n\tcmovnz %[a], %[b]" : [b] "+r"(b) : [pick] "r"(pick), [a] "r"(a) : "cc");
    return b;
#else
    return b ^ ((a ^ b) & -pick);
#endif
}

// Float order as an unsigned order (negative values reversed below the positive ones).
inline uint32_t sortableKey(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// The float whose order key is k.
inline float keyValue(uint32_t k) {
    const uint32_t u = (k & 0x80000000u) ? (k ^ 0x80000000u) : ~k;
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Sorts count words by their high 32 bits, least significant digit first, over the span of
// those bits only (for a bucket of many different starts). temp holds count words, counts 256.
void radixSortWords(uint64_t* words, uint64_t* temp, uint32_t* counts, int32_t count) {
    uint32_t lo = ~0u, hi = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t k = uint32_t(words[i] >> 32);
        lo = std::min(lo, k);
        hi = std::max(hi, k);
    }
    if (lo == hi) return;
    const int32_t bits = std::bit_width(hi - lo);
    const int32_t passes = (bits + 7) / 8;
    const int32_t width = (bits + passes - 1) / passes;
    const uint32_t mask = (1u << width) - 1u;
    const size_t digits = size_t(1) << width;
    uint64_t* from = words;
    uint64_t* to = temp;
    for (int32_t p = 0; p < passes; ++p) {
        const int32_t shift = p * width;
        std::memset(counts, 0, digits * sizeof(uint32_t));
        for (int32_t i = 0; i < count; ++i) ++counts[((uint32_t(from[i] >> 32) - lo) >> shift) & mask];
        uint32_t offset = 0;
        for (size_t d = 0; d < digits; ++d) {
            const uint32_t c = counts[d];
            counts[d] = offset;
            offset += c;
        }
        for (int32_t i = 0; i < count; ++i) {
            const uint64_t w = from[i];
            to[counts[((uint32_t(w >> 32) - lo) >> shift) & mask]++] = w;
        }
        std::swap(from, to);
    }
    if (from != words) std::memcpy(words, from, size_t(count) * sizeof(uint64_t));
}

// Sorts the local numbers 0 to n - 1 into list by extent start (ties in any order). The range's
// numbers come as m runs of equal starts (run r holds starts[r] to starts[r + 1] - 1; meshes put
// the triangles of a quad or a box side by side, and those often share their start), and
// keyLo and keyHi are the smallest and largest start's order key. The runs are sorted as
// 64-bit words (order key, bucket, run) in a counting pass over buckets of the start range
// (linear in the start where the range is finite, else in its order key), a non-decreasing
// function of the start: entries of lower buckets never start later. Buckets of more than a few
// runs are sorted on their own unless already in order, a final insertion pass sorts within the
// small ones, and the runs are written out in order.
void sortByStart(MeshBuild& b, const Extent* extents, const LocalIndex* starts, int32_t m, uint32_t keyLo,
                 uint32_t keyHi, LocalIndex* list, int32_t n) {
    if (keyLo == keyHi) {   // every start equal: any order is sorted
        for (int32_t i = 0; i < n; ++i) list[i] = LocalIndex(i);
        return;
    }
    const int32_t bucketBits = std::min<int32_t>(SORT_BUCKET_BITS, std::bit_width(uint32_t(2 * m - 1)));
    const int32_t buckets = 1 << bucketBits;
    uint32_t* counts = b.sortCounts;
    uint64_t* words = b.sortWordsTemp;   // in run order
    std::memset(counts, 0, sizeof(uint32_t) * size_t(buckets));
    const float lo = keyValue(keyLo);
    const float scale = float(buckets) / (keyValue(keyHi) - lo);
    if (scale > 0.0f && scale < __builtin_huge_valf()) {   // both ends finite and apart
        for (int32_t r = 0; r < m; ++r) {
            const float v = extents[starts[r]].lo;
            const float q = (v - lo) * scale;
            const uint32_t k = q < float(buckets) ? uint32_t(q) : uint32_t(buckets - 1);
            words[r] = uint64_t(sortableKey(v)) << 32 | k << 16 | uint32_t(r);
            ++counts[k];
        }
    } else {
        const int32_t shift = std::max<int32_t>(0, std::bit_width(keyHi - keyLo) - bucketBits);
        for (int32_t r = 0; r < m; ++r) {
            const uint32_t key = sortableKey(extents[starts[r]].lo);
            const uint32_t k = (key - keyLo) >> shift;
            words[r] = uint64_t(key) << 32 | k << 16 | uint32_t(r);
            ++counts[k];
        }
    }
    // Bucket starts, and the starts of the large buckets listed after the counts.
    uint32_t* large = counts + buckets;
    int32_t largeCount = 0;
    uint32_t offset = 0;
    for (int32_t k = 0; k < buckets; ++k) {
        const uint32_t c = counts[k];
        counts[k] = offset;
        if (c > SMALL_BUCKET) [[unlikely]]
            large[largeCount++] = offset;
        offset += c;
    }
    uint64_t* sorted = b.sortWords;
    for (int32_t r = 0; r < m; ++r) {
        const uint64_t w = words[r];
        sorted[counts[(w >> 16) & 0xffffu]++] = w;
    }
    // counts[k] is now the end of bucket k. Runs of equal starts arrive in order: such a bucket
    // needs no sorting.
    for (int32_t g = 0; g < largeCount; ++g) {
        const uint32_t begin = large[g];
        const uint32_t end = counts[(sorted[begin] >> 16) & 0xffffu];
        if (!std::is_sorted(sorted + begin, sorted + end))
            radixSortWords(sorted + begin, words, large + largeCount, int32_t(end - begin));
    }
    for (int32_t i = 1; i < m; ++i) {
        const uint64_t v = sorted[i];
        int32_t j = i;
        while (j > 0 && sorted[j - 1] > v) {
            sorted[j] = sorted[j - 1];
            --j;
        }
        sorted[j] = v;
    }
    // Each run's numbers are consecutive: written eight at a time, two stores covering most
    // runs, the stores past a run's end overwritten by the next run.
    const __m128i step = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i eight = _mm_set1_epi16(8);
    int32_t at = 0;
    for (int32_t i = 0; i < m; ++i) {
        const uint32_t r = uint32_t(sorted[i]) & 0xffffu;
        const int32_t first = starts[r], length = starts[r + 1] - first;
        if (at + length + 16 <= SWEEP_LIMIT) [[likely]] {
            __m128i v = _mm_add_epi16(_mm_set1_epi16(int16_t(first)), step);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(list + at), v);
            v = _mm_add_epi16(v, eight);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(list + at + 8), v);
            for (int32_t k = 16; k < length; k += 8) {
                v = _mm_add_epi16(v, eight);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(list + at + k), v);
            }
        } else {
            for (int32_t k = 0; k < length; ++k) list[at + k] = LocalIndex(first + k);
        }
        at += length;
    }
}

// Gathers the range's extents, centres and ids into the local tables, numbering the triangles
// in order, and sorts them by extent start along every axis. The gathering pass also finds
// each axis's runs of equal starts and its smallest and largest order key (as signed numbers,
// the key with its top bit flipped, which SSE2 compares).
void makeSweepLists(MeshBuild& b, const int32_t* ids, int32_t n) {
    static_assert(sizeof(Extent) == 2 * sizeof(float));   // stored as one 64-bit half of a register
    LocalIndex* runs[3] = {b.sortRunStarts, b.sortRunStarts + (SWEEP_LIMIT + 1), b.sortRunStarts + 2 * (SWEEP_LIMIT + 1)};
    int32_t mx = 0, my = 0, mz = 0;
    __m128i keyMin = _mm_set1_epi32(INT32_MAX), keyMax = _mm_set1_epi32(INT32_MIN);
    __m128i previous = _mm_setzero_si128();
    for (int32_t i = 0; i < n; ++i) {
        if (i + FETCH_AHEAD < n) {
            fetchExtent(b.records[ids[i + FETCH_AHEAD]]);
            _mm_prefetch(reinterpret_cast<const char*>(b.centres + ids[i + FETCH_AHEAD]), _MM_HINT_T0);
        }
        const BuildRecord& source = b.records[ids[i]];
        const __m128 lo4 = loadLo(source), hi4 = loadHi(source);
        _mm_store_ps(b.localCentres + 4 * size_t(i), loadCentre(b.centres[ids[i]]));
        b.localIds[i] = ids[i];
        const __m128 xy = _mm_unpacklo_ps(lo4, hi4);
        _mm_storel_pi(reinterpret_cast<__m64*>(b.extents + i), xy);
        _mm_storeh_pi(reinterpret_cast<__m64*>(b.extents + SWEEP_LIMIT + i), xy);
        _mm_storel_pi(reinterpret_cast<__m64*>(b.extents + 2 * SWEEP_LIMIT + i), _mm_unpackhi_ps(lo4, hi4));
        // sortableKey with its top bit flipped: the bits of a positive start, those of a negative
        // one with all but the sign bit inverted.
        const __m128i u = _mm_castps_si128(lo4);
        const __m128i key = _mm_xor_si128(u, _mm_srli_epi32(_mm_srai_epi32(u, 31), 1));
        const __m128i below = _mm_cmplt_epi32(key, keyMin);
        keyMin = _mm_or_si128(_mm_and_si128(below, key), _mm_andnot_si128(below, keyMin));
        const __m128i above = _mm_cmpgt_epi32(key, keyMax);
        keyMax = _mm_or_si128(_mm_and_si128(above, key), _mm_andnot_si128(above, keyMax));
        const int32_t fresh = i == 0 ? 7 : ~_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(key, previous)));
        previous = key;
        // Every entry writes its number into the next run's slot; one that starts a run keeps it
        // there by moving on to the slot after.
        runs[0][mx] = LocalIndex(i);
        runs[1][my] = LocalIndex(i);
        runs[2][mz] = LocalIndex(i);
        mx += fresh & 1;
        my += (fresh >> 1) & 1;
        mz += (fresh >> 2) & 1;
    }
    runs[0][mx] = LocalIndex(n);
    runs[1][my] = LocalIndex(n);
    runs[2][mz] = LocalIndex(n);
    alignas(16) uint32_t lo[4], hi[4];
    const __m128i flip = _mm_set1_epi32(INT32_MIN);
    _mm_store_si128(reinterpret_cast<__m128i*>(lo), _mm_xor_si128(keyMin, flip));
    _mm_store_si128(reinterpret_cast<__m128i*>(hi), _mm_xor_si128(keyMax, flip));
    const int32_t runCount[3] = {mx, my, mz};
    for (int axis = 0; axis < 3; ++axis)
        sortByStart(b, b.extents + size_t(axis) * SWEEP_LIMIT, runs[axis], runCount[axis], lo[axis], hi[axis],
                    b.sweepA + size_t(axis) * SWEEP_LIMIT, n);
}

// Splits every sorted list stably by side: left entries first, then right, both in list order;
// entry v goes left when side[v] is 1. The three lists go through one loop, as three
// independent streams, each with one counter (its left entries so far; entry i goes right to
// nL + i - that count). The function is kept out of line: inlined into the node build, its
// counters would live on the stack. from and to point at the node's stretch of the x list; y
// and z follow at SWEEP_LIMIT strides.
[[gnu::noinline]] void splitSweepLists(const uint8_t* side, const LocalIndex* from, LocalIndex* to, int32_t count,
                                       int32_t nL) {
    const LocalIndex* sx = from;
    const LocalIndex* sy = from + SWEEP_LIMIT;
    const LocalIndex* sz = from + 2 * size_t(SWEEP_LIMIT);
    LocalIndex* dx = to;
    LocalIndex* dy = to + SWEEP_LIMIT;
    LocalIndex* dz = to + 2 * size_t(SWEEP_LIMIT);
    // Counters as wide as a pointer, so that no index is widened before its store.
    ptrdiff_t lx = 0, ly = 0, lz = 0;
    const ptrdiff_t n = count, leftCount = nL;
    for (ptrdiff_t i = 0; i < n; ++i) {
        const ptrdiff_t right = leftCount + i;
        const LocalIndex vx = sx[i], vy = sy[i], vz = sz[i];
        const ptrdiff_t px = side[vx], py = side[vy], pz = side[vz];
        dx[select(px, lx, right - lx)] = vx;
        dy[select(py, ly, right - ly)] = vy;
        dz[select(pz, lz, right - lz)] = vz;
        lx += px;
        ly += py;
        lz += pz;
    }
}

// The same split of one list (for children that are leaves and need only their triangles).
void splitList(const uint8_t* side, const LocalIndex* from, LocalIndex* to, int32_t count, int32_t nL) {
    int32_t l = 0;
    for (int32_t i = 0; i < count; ++i) {
        const LocalIndex v = from[i];
        const int32_t p = side[v];
        to[select(p, l, nL + i - l)] = v;
        l += p;
    }
}

// Copies a node's count local numbers from list into sorted, ascending.
void sortLocalNumbers(const LocalIndex* list, int32_t count, LocalIndex* sorted) {
    std::memcpy(sorted, list, sizeof(LocalIndex) * size_t(count));
    if (count > 16) {
        std::sort(sorted, sorted + count);
        return;
    }
    for (int32_t i = 1; i < count; ++i) {
        const LocalIndex v = sorted[i];
        int32_t j = i;
        for (; j > 0 && sorted[j - 1] > v; --j) sorted[j] = sorted[j - 1];
        sorted[j] = v;
    }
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

// Moves a range of ids to `to`: triangles whose extent along axis lies mostly below s (the
// centred one goes right) from the front in order, the others from the back. At the mean
// split the sides come from the scan's marks by position instead.
int32_t partitionIds(const BuildRecord* records, const int32_t* from, int32_t* to, int32_t count, int axis, float s,
                     const uint8_t* meanSides) {
    int32_t l = 0, r = count - 1;
    if (meanSides) {
        for (int32_t i = 0; i < count; ++i) {
            const int32_t id = from[i];
            const int32_t isLeft = (meanSides[i] >> axis) & 1;
            to[select(isLeft, l, r)] = id;
            l += isLeft;
            r -= 1 - isLeft;
        }
        return l;
    }
    for (int32_t i = 0; i < count; ++i) {
        if (i + FETCH_AHEAD < count) fetchExtent(records[from[i + FETCH_AHEAD]]);
        const int32_t id = from[i];
        const BuildRecord& rec = records[id];
        const int32_t isLeft = (rec.hi[axis] - s) < (s - rec.lo[axis]);
        to[select(isLeft, l, r)] = id;
        l += isLeft;
        r -= 1 - isLeft;
    }
    return l;
}

// The same split test over a node of a local range, on the extents along the axis read
// through one of its lists: marks every triangle's side by local number and answers the left
// count.
int32_t markSides(const Extent* extents, const LocalIndex* list, int32_t count, float s, uint8_t* side) {
    int32_t l = 0;
    for (int32_t i = 0; i < count; ++i) {
        const LocalIndex v = list[i];
        const int32_t isLeft = (extents[v].hi - s) < (s - extents[v].lo);
        side[v] = uint8_t(isLeft);
        l += isLeft;
    }
    return l;
}

// The mean split's sides along axis by local number, from the scan's marks by place: place i of
// the axis's list holds entry list[i].
template <int AXIS>
void spreadSidesAlong(const uint8_t* marks, const LocalIndex* list, int32_t count, uint8_t* side) {
    for (int32_t i = 0; i < count; ++i) side[list[i]] = uint8_t((marks[i] >> AXIS) & 1);
}

void spreadMeanSides(const uint8_t* marks, const LocalIndex* list, int32_t count, int axis, uint8_t* side) {
    if (axis == 0) spreadSidesAlong<0>(marks, list, count, side);
    if (axis == 1) spreadSidesAlong<1>(marks, list, count, side);
    if (axis == 2) spreadSidesAlong<2>(marks, list, count, side);
}

// Centre sums of both parts of a split range, the smaller part summed and the other the rest.
template <class Records>
void splitSums(const CentreSum& all, Records records, int32_t count, int32_t nL, CentreSum& left, CentreSum& right) {
    if (nL <= count - nL) {
        left = centreSumOf(records, nL);
        right = difference(all, left);
    } else {
        right = centreSumOf(records.from(nL), count - nL);
        left = difference(all, right);
    }
}

void makeLeaf(MeshBuild& b, BvhNode& node, int32_t start, int32_t count, const int32_t* ids) {
    node.word |= BVH_LEAF;
    packLeaf(node, uint32_t(start), uint32_t(count));
    std::memcpy(b.leafOrder + start, ids + start, sizeof(int32_t) * size_t(count));
}

// A leaf over a node of a local range (list is one of its lists), in its working order.
void makeLocalLeaf(MeshBuild& b, BvhNode& node, int32_t start, int32_t count, const LocalIndex* list, bool reversed) {
    node.word |= BVH_LEAF;
    packLeaf(node, uint32_t(start), uint32_t(count));
    LocalIndex* order = b.workingOrder;
    sortLocalNumbers(list, count, order);
    int32_t* out = b.leafOrder + start;
    if (reversed) {
        for (int32_t i = 0; i < count; ++i) out[i] = b.localIds[order[count - 1 - i]];
    } else {
        for (int32_t i = 0; i < count; ++i) out[i] = b.localIds[order[i]];
    }
}

// Makes node interior: its planes, axis and a fresh child pair.
BvhNode* linkChildren(BvhNode& node, int32_t axis, const float clip[2]) {
    BvhNode* pair = newNodePair();
    node.clipLeft = clip[0];
    node.clipRight = clip[1];
    node.word = (node.word & ~7u) + uint32_t(axis);
    node.children = pair;
    return pair;
}

// A node of a range below the sweep limit. sweep points at the node's stretch of its lists,
// sweepSpare at the same stretch of the other list set, which a split fills; reversed is set
// when the node's working order runs by descending local number. known, when set, is the scan
// of the parent, which an empty-space cut left with the same triangles and lists.
void buildLocalNode(MeshBuild& b, BvhNode& node, const Box3& box, int32_t start, int32_t count, int32_t depth,
                    bool chunkDone, bool reversed, const CentreSum& sum, LocalIndex* sweep, LocalIndex* sweepSpare,
                    const NodeScan* known) {
    if (!chunkDone && count >= 1 && count <= MAX_CHUNK_TRIANGLES) {
        b.geometry.chunks->append(DrawChunk{start, count});
        chunkDone = true;
    }
    if (count < 4 || depth == MAX_DEPTH) {
        makeLocalLeaf(b, node, start, count, sweep, reversed);
        return;
    }

    int32_t axis = -1;
    float clip[2];
    bool atMean = false;
    NodeScan scan;
    if (known) scan = *known;
    const CentresByLocal centres{b.localCentres, sweep};
    const float position = findMeshSplit(b, box, count, sum, centres, sweep, scan, known, axis, clip, atMean);

    // The sides: b.side[v] is 1 when triangle v goes left.
    int32_t nL;
    const bool halved = axis < 0;
    if (halved) {
        if (count < FALLBACK_LEAF) {
            makeLocalLeaf(b, node, start, count, sweep, reversed);
            return;
        }
        // No acceptable split: halve the working order by count, both children keeping the
        // full extent and the order (the right half is not reversed).
        axis = longestAxis(box);
        clip[0] = box.max[axis];
        clip[1] = box.min[axis];
        nL = count / 2;
        sortLocalNumbers(sweep, count, b.workingOrder);
        for (int32_t i = 0; i < count; ++i) b.side[b.workingOrder[reversed ? count - 1 - i : i]] = uint8_t(i < nL);
    } else if (atMean) {
        // The scan marked the mean split's sides, with the very test of the partition.
        nL = scan.nL[axis];
        spreadMeanSides(b.meanSides, sweep + size_t(axis) * SWEEP_LIMIT, count, axis, b.side);
    } else {
        nL = markSides(b.extents + size_t(axis) * SWEEP_LIMIT, sweep, count, position, b.side);
    }
    // With every triangle on one side the child has the same lists as this node, and scans as
    // this node did (same triangles and mean).
    LocalIndex* childSweep = sweep;
    LocalIndex* childSweepSpare = sweepSpare;
    const bool oneSided = nL == 0 || nL == count;
    if (!oneSided) {
        // The sorted lists are needed only by children that split further.
        if (nL >= 4 || count - nL >= 4)
            splitSweepLists(b.side, sweep, sweepSpare, count, nL);
        else
            splitList(b.side, sweep, sweepSpare, count, nL);
        childSweep = sweepSpare;
        childSweepSpare = sweep;
    }
    CentreSum leftSum, rightSum;
    splitSums(sum, CentresByLocal{b.localCentres, childSweep}, count, nL, leftSum, rightSum);

    BvhNode* pair = linkChildren(node, axis, clip);
    Box3 leftBox = box;
    leftBox.max[axis] = clip[0];
    Box3 rightBox = box;
    rightBox.min[axis] = clip[1];
    // Children that are leaves at once are made here rather than through a call.
    const auto child = [&](BvhNode& c, const Box3& childBox, int32_t offset, int32_t n, bool childReversed,
                           const CentreSum& childSum) {
        if (n < 4 || depth + 1 == MAX_DEPTH) {
            if (!chunkDone && n >= 1) b.geometry.chunks->append(DrawChunk{start + offset, n});
            makeLocalLeaf(b, c, start + offset, n, childSweep + offset, childReversed);
            return;
        }
        buildLocalNode(b, c, childBox, start + offset, n, depth + 1, chunkDone, childReversed, childSum,
                       childSweep + offset, childSweepSpare + offset, oneSided ? &scan : nullptr);
    };
    child(pair[0], leftBox, 0, nL, reversed, leftSum);
    child(pair[1], rightBox, nL, count - nL, halved ? reversed : !reversed, rightSum);
    markEmptyChildren(node);
}

// ids holds the node's range of the working order; spare is the other order, which the split
// fills. A range below the sweep limit continues on its own copy of its records.
void buildMeshNode(MeshBuild& b, BvhNode& node, const Box3& box, int32_t start, int32_t count, int32_t depth,
                   bool chunkDone, const CentreSum& sum, int32_t* ids, int32_t* spare) {
    const BuildRecord* records = b.records;
    if (!chunkDone && count >= 1 && count <= MAX_CHUNK_TRIANGLES) {
        b.geometry.chunks->append(DrawChunk{start, count});
        chunkDone = true;
    }
    if (count < 4 || depth == MAX_DEPTH) {
        makeLeaf(b, node, start, count, ids);
        return;
    }
    if (count < SWEEP_LIMIT) {
        makeSweepLists(b, ids + start, count);
        buildLocalNode(b, node, box, start, count, depth, chunkDone, false, sum, b.sweepA, b.sweepB, nullptr);
        return;
    }

    int32_t axis = -1;
    float clip[2];
    bool atMean = false;
    NodeScan scan;
    const RecordsById byId{records, b.centres, ids + start};
    const float position = findMeshSplit(b, box, count, sum, byId, nullptr, scan, false, axis, clip, atMean);

    int32_t nL;
    int32_t* childIds = ids;
    int32_t* childSpare = spare;
    if (axis < 0) {
        // No acceptable split: halve by count, both children keeping the full extent.
        axis = longestAxis(box);
        clip[0] = box.max[axis];
        clip[1] = box.min[axis];
        nL = count / 2;
    } else {
        nL = partitionIds(records, ids + start, spare + start, count, axis, position, atMean ? b.sides : nullptr);
        childIds = spare;
        childSpare = ids;
    }
    CentreSum leftSum, rightSum;
    splitSums(sum, RecordsById{records, b.centres, childIds + start}, count, nL, leftSum, rightSum);

    BvhNode* pair = linkChildren(node, axis, clip);
    Box3 leftBox = box;
    leftBox.max[axis] = clip[0];
    Box3 rightBox = box;
    rightBox.min[axis] = clip[1];
    buildMeshNode(b, pair[0], leftBox, start, nL, depth + 1, chunkDone, leftSum, childIds, childSpare);
    buildMeshNode(b, pair[1], rightBox, start + nL, count - nL, depth + 1, chunkDone, rightSum, childIds, childSpare);
    markEmptyChildren(node);
}

// Copies the source triangles into their final places, reading the source front to back and
// writing each triangle (four whole cache lines) with streaming stores: the destination is
// written once and not read again during the build. The material indices go to materials, by
// final place, for the draw orders. rank receives the final place of every source triangle.
// The OR of both sides' material flags and the largest material index are gathered on the way.
void copyInOrder(Geometry& g, const Triangle* source, const int32_t* order, int32_t count, DrawBatch* materials,
                 int32_t* rank) {
    for (int32_t i = 0; i < count; ++i) rank[order[i]] = i;
    const Material* table = g.materialTable ? *g.materialTable : nullptr;
    uint32_t flags = 0, maxMaterial = 0;
    constexpr int VECTORS = int(sizeof(Triangle) / 16);
    Triangle* dst = g.triangles;
    for (int32_t i = 0; i < count; ++i) {
        const Triangle& t = source[i];
        const int32_t to = rank[i];
        const auto* s = reinterpret_cast<const float*>(&t);
        auto* d = reinterpret_cast<float*>(dst + to);
        for (int v = 0; v < VECTORS; ++v) _mm_stream_ps(d + 4 * v, _mm_loadu_ps(s + 4 * v));
        materials[to] = {t.frontMaterial, t.backMaterial};
        if (table) flags |= table[t.frontMaterial].flags | table[t.backMaterial].flags;
        maxMaterial = std::max(maxMaterial, std::max(t.frontMaterial, t.backMaterial));
    }
    _mm_sfence();
    g.materialFlags = flags;
    g.maxMaterial = maxMaterial;
}

// Working memory a thread keeps from one build to the next, so that builds on the same thread
// (the model reader's workers build mesh after mesh) do not fault in fresh pages each time: the
// tables of ranges below the sweep limit (a fixed few hundred KiB) and the records and centres
// of in-place builds, kept only up to KEPT_RECORD_BYTES. Nothing in it is read before a build
// writes it.
// A reader's workers may each keep one; kept small, they add little to the peak of a load.
constexpr size_t KEPT_RECORD_BYTES = size_t(2) << 20;

struct ThreadScratch {
    char* tableMemory = nullptr;
    void* recordMemory = nullptr;
    size_t recordBytes = 0;

    ThreadScratch() = default;
    ThreadScratch(const ThreadScratch&) = delete;
    ThreadScratch& operator=(const ThreadScratch&) = delete;
    ~ThreadScratch() {
        std::free(tableMemory);
        std::free(recordMemory);
    }

    // bytes is the same on every call.
    char* tables(size_t bytes) {
        if (!tableMemory) tableMemory = static_cast<char*>(std::aligned_alloc(16, bytes));
        if (!tableMemory) std::abort();
        return tableMemory;
    }

    void* records(size_t bytes) {
        if (bytes > recordBytes) {
            std::free(recordMemory);
            recordMemory = allocLargeBlock(bytes);
            recordBytes = bytes;
        }
        return recordMemory;
    }

    // Gives back a record block larger than what a thread keeps.
    void releaseLargeRecords() {
        if (recordBytes <= KEPT_RECORD_BYTES) return;
        std::free(recordMemory);
        recordMemory = nullptr;
        recordBytes = 0;
    }
};

ThreadScratch& threadScratch() {
    thread_local ThreadScratch scratch;
    return scratch;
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

namespace {

// Sets up the arrays every mesh has (orders, runs, chunks); the triangle storage is the caller's.
void allocateMeshArrays(Geometry& g, int32_t count) {
    const size_t n = size_t(count);
    g.triangleCount = count;
    g.frontOrder = static_cast<int32_t*>(allocLargeBlock(n * sizeof(int32_t)));
    g.backOrder = static_cast<int32_t*>(allocLargeBlock(n * sizeof(int32_t)));
    g.frontMaterialRuns = static_cast<DrawBatch*>(allocLargeBlock(n * sizeof(DrawBatch)));
    g.backMaterialRuns = static_cast<DrawBatch*>(allocLargeBlock(n * sizeof(DrawBatch)));
}

// Triangles ahead of the record pass whose positions are fetched.
constexpr size_t RECORD_FETCH_AHEAD = 16;

// Builds bounds, hierarchy and chunks over count triangles at source, using the tables (a
// record and a centre per triangle) as working space. Answers the leaf order: the source index
// of the triangle that belongs at every final place (it lives in frontMaterialRuns until the
// draw orders are built).
const int32_t* buildHierarchy(Geometry& g, const Triangle* source, int32_t count, BuildTables tables) {
    BuildRecord* records = tables.records;
    const size_t n = size_t(count);
    int32_t* idsA = g.frontOrder;
    int32_t* idsB = g.backOrder;

    CentreSum sum{_mm_setzero_pd(), _mm_setzero_pd()};
    __m128 boxLo = _mm_set1_ps(EMPTY_LO), boxHi = _mm_set1_ps(EMPTY_HI);
    const __m128 third = _mm_set1_ps(0.3333333f);
    for (size_t i = 0; i < n; ++i) {
        // Only the positions of the 256-byte triangles are read: the lines they lie on are
        // fetched ahead, a stride the hardware's own fetching does not follow far enough.
        if (i + RECORD_FETCH_AHEAD < n) {
            const char* ahead = reinterpret_cast<const char*>(&source[i + RECORD_FETCH_AHEAD].position[0].x);
            _mm_prefetch(ahead, _MM_HINT_T0);
            _mm_prefetch(ahead + 3 * sizeof(Vec4) - 1, _MM_HINT_T0);
        }
        const Triangle& t = source[i];
        const __m128 p0 = _mm_load_ps(&t.position[0].x);
        const __m128 p1 = _mm_load_ps(&t.position[1].x);
        const __m128 p2 = _mm_load_ps(&t.position[2].x);
        const __m128 lo = _mm_min_ps(p2, _mm_min_ps(p1, p0));
        const __m128 hi = _mm_max_ps(p2, _mm_max_ps(p1, p0));
        const __m128 centre = _mm_mul_ps(_mm_add_ps(_mm_add_ps(p0, p1), p2), third);
        BuildRecord& r = records[i];
        _mm_store_ps(r.lo, lo);
        _mm_store_ps(r.hi, hi);
        _mm_store_ps(tables.centres[i].xyz, centre);
        r.id = int32_t(i);
        r.unusedHi = 0;
        idsA[i] = int32_t(i);
        addCentre(sum, centre);
        boxLo = _mm_min_ps(lo, boxLo);
        boxHi = _mm_max_ps(hi, boxHi);
    }
    // The box of every vertex (the min/max above skip NaN coordinates the same way growBox does).
    Box3 bounds;
    _mm_store_ps(&bounds.min.x, boxLo);
    _mm_store_ps(&bounds.max.x, boxHi);
    bounds.min.w = bounds.max.w = 0.0f;
    for (int a = 0; a < 3; ++a) {
        bounds.min[a] -= BOUNDS_MARGIN;
        bounds.max[a] += BOUNDS_MARGIN;
    }
    g.bounds = bounds;

    // Tables of a range below the sweep limit: centres, ids, sort scratch, extents, gaps, two
    // list sets, side marks (each size a multiple of the next one's alignment).
    const size_t entries = size_t(SWEEP_LIMIT);
    const size_t centreBytes = entries * 4 * sizeof(float);
    const size_t idBytes = entries * sizeof(int32_t);
    const size_t wordBytes = entries * sizeof(uint64_t);
    const size_t extentBytes = 3 * size_t(SWEEP_LIMIT) * sizeof(Extent);
    const size_t listBytes = NODE_LISTS * size_t(SWEEP_LIMIT) * sizeof(LocalIndex);
    const size_t gapBytes = 3 * size_t(SWEEP_LIMIT) * sizeof(Gap);
    const size_t countBytes = SORT_COUNTS * sizeof(uint32_t);
    const size_t runBytes = 3 * (entries + 1) * sizeof(LocalIndex);
    const size_t total = centreBytes + idBytes + 2 * wordBytes + extentBytes + gapBytes + 2 * listBytes + countBytes +
                         runBytes + 2 * size_t(SWEEP_LIMIT) + size_t(SWEEP_LIMIT) * sizeof(LocalIndex);
    char* cursor = threadScratch().tables((total + 15) & ~size_t(15));
    const auto take = [&cursor](size_t bytes) {
        char* p = cursor;
        cursor += bytes;
        return p;
    };
    MeshBuild b{g, records, tables.centres, reinterpret_cast<int32_t*>(g.frontMaterialRuns)};
    // The back material runs are not needed before the final copy: they hold the scan's marks.
    b.sides = reinterpret_cast<uint8_t*>(g.backMaterialRuns);
    b.localCentres = reinterpret_cast<float*>(take(centreBytes));
    b.localIds = reinterpret_cast<int32_t*>(take(idBytes));
    b.sortWords = reinterpret_cast<uint64_t*>(take(wordBytes));
    b.sortWordsTemp = reinterpret_cast<uint64_t*>(take(wordBytes));
    b.extents = reinterpret_cast<Extent*>(take(extentBytes));
    b.gaps = reinterpret_cast<Gap*>(take(gapBytes));
    b.sweepA = reinterpret_cast<LocalIndex*>(take(listBytes));
    b.sweepB = reinterpret_cast<LocalIndex*>(take(listBytes));
    b.sortCounts = reinterpret_cast<uint32_t*>(take(countBytes));
    b.sortRunStarts = reinterpret_cast<LocalIndex*>(take(runBytes));
    b.side = reinterpret_cast<uint8_t*>(take(SWEEP_LIMIT));
    b.meanSides = reinterpret_cast<uint8_t*>(take(SWEEP_LIMIT));
    b.workingOrder = reinterpret_cast<LocalIndex*>(take(size_t(SWEEP_LIMIT) * sizeof(LocalIndex)));
    {
        // The nodes come from runs of pairs reserved for this thread, not one locked call each.
        NodePairCache nodes;
        buildMeshNode(b, g.root, g.bounds, 0, count, 0, false, sum, idsA, idsB);
    }
    return b.leafOrder;
}

// Puts the triangles into leaf order where they are: triangle i <- old triangle order[i],
// following the cycles of the permutation. Finding a cycle's next place is a chain of dependent
// reads of order, and the moves jump through the whole storage, so several chases run at once,
// a step each in turn: each starts at a place not yet visited, holds that place's triangle
// aside, lists the places after it (one read of order per step, marking each place visited)
// and moves every triangle one place back along them, AHEAD places behind its listing so that
// the triangles are fetched well before they move. A chase ends where it meets a visited place:
// the start of a chase (its own, when it went round a whole cycle), whose held triangle goes to
// its last place. So the places of one long cycle are shared out among the chases, and their
// reads overlap: a read of order for a large mesh mostly waits on memory, and four chases left
// the reorder bound by that wait where sixteen are not. At most CHASES triangles are held at
// once: each chase that ends places one.
// order is used up (every entry ends as its own index). Then gathers, by final place, the
// material indices for the draw orders, the OR of both sides' material flags and the largest
// material index.
void reorderInPlace(Geometry& g, int32_t* order, int32_t count, DrawBatch* materials) {
    constexpr int32_t CHASES = 16;
    constexpr int32_t AHEAD = 8;
    constexpr int32_t RING = 16;   // listed places not yet moved, at most AHEAD + 2
    static_assert(RING >= AHEAD + 2 && (RING & (RING - 1)) == 0);
    Triangle* t = g.triangles;
    const auto fetch = [t](int32_t i) {
        const char* p = reinterpret_cast<const char*>(t + i);
        for (int line = 0; line < int(sizeof(Triangle)); line += 64) _mm_prefetch(p + line, _MM_HINT_T0);
    };
    struct Chase {
        bool active = false;
        bool open = false;     // still listing
        int32_t next = 0;      // the place to list next
        int32_t listed = 0;    // places listed so far
        int32_t moved = 0;     // moves done so far: triangle of place m + 1 to place m
        int32_t places[RING];  // the listed places, by count modulo RING
    };
    struct Held {
        int32_t start = -1;    // the start place whose triangle this is; -1 when free
        Triangle triangle;
    };
    Chase chases[CHASES];
    Held held[CHASES];
    int32_t active = 0;
    int32_t unvisited = 0;   // no place below it is left unvisited
    for (;;) {
        while (active < CHASES) {
            while (unvisited < count && order[unvisited] == unvisited) ++unvisited;
            if (unvisited == count) break;
            Chase* c = chases;
            while (c->active) ++c;
            Held* h = held;
            while (h->start >= 0) ++h;
            h->start = unvisited;
            h->triangle = t[unvisited];
            c->active = c->open = true;
            c->places[0] = unvisited;
            c->listed = 1;
            c->moved = 0;
            c->next = order[unvisited];
            order[unvisited] = unvisited;
            ++active;
        }
        if (active == 0) break;
        for (Chase& c : chases) {
            if (!c.active) continue;
            if (c.open) {
                const int32_t p = c.next;
                if (order[p] == p) {
                    c.open = false;
                } else {
                    c.places[c.listed++ & (RING - 1)] = p;
                    fetch(p);
                    c.next = order[p];
                    order[p] = p;
                }
            }
            if (c.moved + 1 < c.listed && (!c.open || c.listed - c.moved > AHEAD)) {
                t[c.places[c.moved & (RING - 1)]] = t[c.places[(c.moved + 1) & (RING - 1)]];
                ++c.moved;
            } else if (!c.open && c.moved + 1 == c.listed) {
                Held* h = held;
                while (h->start != c.next) ++h;
                t[c.places[c.moved & (RING - 1)]] = h->triangle;
                h->start = -1;
                c.active = false;
                --active;
            }
        }
    }
    const Material* table = g.materialTable ? *g.materialTable : nullptr;
    uint32_t flags = 0, maxMaterial = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t front = t[i].frontMaterial, back = t[i].backMaterial;
        materials[i] = {front, back};
        if (table) flags |= table[front].flags | table[back].flags;
        maxMaterial = std::max(maxMaterial, std::max(front, back));
    }
    g.materialFlags = flags;
    g.maxMaterial = maxMaterial;
}

}  // namespace

void* allocTriangleStorage(int32_t count) {
    return allocLargeBlock(size_t(std::max(count, 0)) * sizeof(Triangle) + 16);
}

Triangle* alignedTriangles(void* storage) {
    return reinterpret_cast<Triangle*>((reinterpret_cast<uintptr_t>(storage) + 15) & ~uintptr_t(15));
}

bool buildGeometry(Geometry& g, const Triangle* source, int32_t count, Material* const* materialTable) {
    resetEmpty(g, materialTable);
    if (count < 0 || count > MAX_MESH_TRIANGLES) return false;
    if (count == 0) return true;

    allocateMeshArrays(g, count);
    g.triangleStorage = allocTriangleStorage(count);
    g.triangles = alignedTriangles(g.triangleStorage);

    // Working space: the records and centres in the triangle storage (48 of its 256 bytes per
    // triangle), the two working orders in the draw orders, the leaf order in the front material
    // runs, the split marks in the back material runs.
    static_assert(workingBytes(1) <= sizeof(Triangle));
    const int32_t* leafOrder = buildHierarchy(g, source, count, tablesIn(g.triangles, size_t(count)));

    // The records are done with; the storage now receives the triangles in leaf order.
    // The rank goes where the first working order was; the draw orders overwrite it.
    copyInOrder(g, source, leafOrder, count, g.backMaterialRuns, g.frontOrder);
    buildDrawOrders(g, g.backMaterialRuns);
    return true;
}

bool buildGeometryInPlace(Geometry& g, void* storage, int32_t count, Material* const* materialTable) {
    const bool built = buildGeometryOnTriangles(g, storage ? alignedTriangles(storage) : nullptr, count, materialTable);
    g.triangleStorage = storage;
    return built;
}

bool buildGeometryOnTriangles(Geometry& g, Triangle* triangles, int32_t count, Material* const* materialTable) {
    resetEmpty(g, materialTable);
    g.triangles = triangles;
    if (count < 0 || count > MAX_MESH_TRIANGLES) return false;
    if (count == 0) return true;

    allocateMeshArrays(g, count);
    g.triangleCount = count;
    const size_t n = size_t(count);
    const BuildTables tables = tablesIn(threadScratch().records(workingBytes(n)), n);
    const int32_t* leafOrder = buildHierarchy(g, g.triangles, count, tables);
    threadScratch().releaseLargeRecords();
    reorderInPlace(g, const_cast<int32_t*>(leafOrder), count, g.backMaterialRuns);
    buildDrawOrders(g, g.backMaterialRuns);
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
    g.leafBoxes = {};
}

namespace {
void addLeafBoxes(const Geometry& g, const BvhNode& n, std::vector<Box3>& out) {
    if (!isLeaf(n)) {
        addLeafBoxes(g, n.children[0], out);
        addLeafBoxes(g, n.children[1], out);
        return;
    }
    const uint32_t first = leafFirst(n), count = leafCount(n);
    if (count == 0) return;
    Box3 b;
    for (uint32_t k = first; k < first + count; ++k)
        for (const Vec4& p : g.triangles[k].position) growBox(b, p);
    out.push_back(b);
}
}  // namespace

void leafBoxesOf(const Geometry& g, std::vector<Box3>& out) {
    out.clear();
    if (g.triangleCount > 0) addLeafBoxes(g, g.root, out);
}

void makeLeafBoxes(Geometry& g) {
    // Gathered in a vector the thread keeps, so that the mesh's own is allocated once, exactly.
    thread_local std::vector<Box3> gathered;
    leafBoxesOf(g, gathered);
    g.leafBoxes.assign(gathered.begin(), gathered.end());
}

int32_t countSubtreeNodes(const BvhNode& node) {
    if (isLeaf(node) || !node.children) return 1;
    return 1 + countSubtreeNodes(node.children[0]) + countSubtreeNodes(node.children[1]);
}

int32_t countBvhNodes(const Geometry& g) { return countSubtreeNodes(g.root); }
