// Sorting a range below the sweep limit by extent start along each axis: the local tables are
// gathered in one pass, which also finds the runs of equal starts, and the runs are bucketed
// and radix-sorted. The stable list splits keep the children's lists sorted.
#include "raycast/mesh_build_sort.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace meshbuild {

namespace {

constexpr uint32_t SMALL_BUCKET = 16;     // larger buckets are sorted on their own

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

}  // namespace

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

}  // namespace meshbuild
