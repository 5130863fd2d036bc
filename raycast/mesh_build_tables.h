// The working tables and state that the phases of a mesh's hierarchy build share.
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
//
// The phases, one file each: mesh_build_sort (the sorted lists of a local range),
// mesh_build_split.h (the split search), mesh_build_nodes (the recursion and node creation),
// mesh_build_order (the final order of the triangles); mesh_build.cpp holds the entry points.
// The helpers here run in the innermost loops and stay inline.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "scene/mesh.h"

namespace meshbuild {

constexpr int32_t SWEEP_LIMIT = 2000;     // the gap sweep runs for ranges below this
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

inline BuildTables tablesIn(void* block, size_t count) {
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
    uint32_t* sortCounts = nullptr;       // SORT_COUNTS entries (mesh_build_sort.h)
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

inline CentreSum difference(const CentreSum& a, const CentreSum& b) {
    return {_mm_sub_pd(a.xy, b.xy), _mm_sub_pd(a.zw, b.zw)};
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

}  // namespace meshbuild
