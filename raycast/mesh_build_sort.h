// The sorted lists of a range below the sweep limit: its tables gathered and sorted by extent
// start along each axis, and the stable splits that keep a node's lists sorted for its children.
#pragma once

#include <cstddef>
#include <cstdint>

#include "raycast/mesh_build_tables.h"

namespace meshbuild {

constexpr int32_t SORT_BUCKET_BITS = 11;   // at most 2048 buckets
// Bucket counts, the large buckets' starts and the counts of one radix pass over such a bucket.
constexpr size_t SORT_COUNTS = (size_t(2) << SORT_BUCKET_BITS) + 256;

// Gathers the range's n triangles (ids) into the local tables of b, numbering them in order,
// and sorts them by extent start along every axis into the lists at b.sweepA.
void makeSweepLists(MeshBuild& b, const int32_t* ids, int32_t n);

// Splits every sorted list stably by side: left entries first, then right, both in list order;
// entry v goes left when side[v] is 1. from and to point at the node's stretch of the x list; y
// and z follow at SWEEP_LIMIT strides.
void splitSweepLists(const uint8_t* side, const LocalIndex* from, LocalIndex* to, int32_t count, int32_t nL);

// The same split of one list (for children that are leaves and need only their triangles).
inline void splitList(const uint8_t* side, const LocalIndex* from, LocalIndex* to, int32_t count, int32_t nL) {
    int32_t l = 0;
    for (int32_t i = 0; i < count; ++i) {
        const LocalIndex v = from[i];
        const int32_t p = side[v];
        to[select(p, l, nL + i - l)] = v;
        l += p;
    }
}

// Copies a node's count local numbers from list into sorted, ascending.
void sortLocalNumbers(const LocalIndex* list, int32_t count, LocalIndex* sorted);

}  // namespace meshbuild
