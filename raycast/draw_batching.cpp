// Draw orders and runs.
//
// A chunk is sorted as 64-bit words: the sort key in the high bits and the triangle's offset in
// its chunk (below 16384, 14 bits) in the low bits, with an LSD radix sort that skips the digits
// all words share. Keys too wide for that fall back to a comparison sort.
#include "raycast/draw_batching.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "scene/records.h"

namespace {

constexpr int OFFSET_BITS = 14;
static_assert(MAX_CHUNK_TRIANGLES < (1 << OFFSET_BITS));

// Keys of at most this many bits are sorted by counting; meshes whose material keys and index-0
// marks fit in this many buckets get their draw orders by counting.
constexpr int COUNTING_BITS = 12;
constexpr uint32_t COUNTING_BUCKETS = uint32_t(1) << COUNTING_BITS;
constexpr uint32_t MATERIAL_CLASSES = 8;   // materialClass answers 0 to 7

struct SortScratch {
    std::vector<uint64_t> words, temp;
    std::vector<uint32_t> values;
    std::vector<uint32_t> frontKey, backKey;   // material keys of a chunk's triangles
    std::vector<uint32_t> keyStore;
    std::vector<int32_t> placedStore;

    uint32_t* keys(int32_t n) {
        keyStore.resize(size_t(n));
        return keyStore.data();
    }
    int32_t* placed(int32_t n) {
        placedStore.resize(size_t(n));
        return placedStore.data();
    }
};

const Material* materialsOf(const Geometry& g) { return g.materialTable ? *g.materialTable : nullptr; }

// Keys of a chunk's material indices: class * (M + 1) + (index, or M for 0).
struct KeyMaker {
    const Material* materials;
    uint32_t top;   // M

    explicit KeyMaker(const Geometry& g) : materials(materialsOf(g)), top(std::max(g.maxMaterial, 15u)) {}
    uint32_t operator()(uint32_t index) const {
        const uint32_t cls = materials ? materialClass(materials[index]) : 0;
        return cls * (top + 1) + (index != 0 ? index : top);
    }
};

void radixSortHigh(std::vector<uint64_t>& words, std::vector<uint64_t>& temp, size_t n, int keyBits) {
    const int digits = (keyBits + 7) / 8;
    uint32_t histogram[(64 - OFFSET_BITS + 7) / 8 * 256];
    std::memset(histogram, 0, sizeof(uint32_t) * 256 * size_t(digits));
    for (size_t i = 0; i < n; ++i) {
        const uint64_t k = words[i] >> OFFSET_BITS;
        for (int d = 0; d < digits; ++d) ++histogram[size_t(d) * 256 + ((k >> (8 * d)) & 255)];
    }
    temp.resize(n);
    uint64_t* from = words.data();
    uint64_t* to = temp.data();
    for (int d = 0; d < digits; ++d) {
        uint32_t* h = &histogram[size_t(d) * 256];
        const int shift = OFFSET_BITS + 8 * d;
        if (h[(from[0] >> shift) & 255] == n) continue;
        uint32_t offset = 0;
        for (int v = 0; v < 256; ++v) {
            const uint32_t c = h[v];
            h[v] = offset;
            offset += c;
        }
        for (size_t i = 0; i < n; ++i) to[h[(from[i] >> shift) & 255]++] = from[i];
        std::swap(from, to);
    }
    if (from != words.data()) std::memcpy(words.data(), from, n * sizeof(uint64_t));
}

// Sorts order[first .. first + n) by (primary, secondary) of each triangle index; equal pairs in
// any order. primary and secondary are functions of the triangle index. The pair is combined
// into one key; a chunk whose keys span few values (a mesh's handful of materials) is sorted by
// counting, one pass to count and one to place.
template <typename Primary, typename Secondary>
void sortChunk(int32_t* order, int32_t first, int32_t n, Primary primary, Secondary secondary, SortScratch& s) {
    if (n <= 1) return;
    int32_t* range = order + first;
    uint32_t maxPrimary = 0, maxSecondary = 0;
    for (int32_t i = 0; i < n; ++i) {
        maxPrimary = std::max(maxPrimary, primary(range[i]));
        maxSecondary = std::max(maxSecondary, secondary(range[i]));
    }
    const int secondaryBits = std::bit_width(maxSecondary);
    const int keyBits = std::bit_width(maxPrimary) + secondaryBits;
    if (keyBits + OFFSET_BITS > 64) {
        std::sort(range, range + n, [&](int32_t a, int32_t b) {
            const uint32_t pa = primary(a), pb = primary(b);
            return pa != pb ? pa < pb : secondary(a) < secondary(b);
        });
        return;
    }
    const auto keyOf = [&](int32_t t) { return (uint64_t(primary(t)) << secondaryBits) | secondary(t); };
    if (keyBits <= COUNTING_BITS) {
        uint32_t* keys = s.keys(n);
        bool sorted = true;
        for (int32_t i = 0; i < n; ++i) {
            keys[i] = uint32_t(keyOf(range[i]));
            sorted = sorted && (i == 0 || keys[i - 1] <= keys[i]);
        }
        if (sorted) return;
        uint32_t place[size_t(1) << COUNTING_BITS];
        const uint32_t values = uint32_t(1) << keyBits;
        std::memset(place, 0, sizeof(uint32_t) * values);
        for (int32_t i = 0; i < n; ++i) ++place[keys[i]];
        uint32_t offset = 0;
        for (uint32_t v = 0; v < values; ++v) {
            const uint32_t c = place[v];
            place[v] = offset;
            offset += c;
        }
        int32_t* placed = s.placed(n);
        for (int32_t i = 0; i < n; ++i) placed[place[keys[i]]++] = range[i];
        std::memcpy(range, placed, sizeof(int32_t) * size_t(n));
        return;
    }
    s.words.resize(size_t(n));
    bool sorted = true;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t t = range[i];
        s.words[size_t(i)] = (keyOf(t) << OFFSET_BITS) | uint64_t(t - first);
        if (i > 0 && (s.words[size_t(i)] >> OFFSET_BITS) < (s.words[size_t(i) - 1] >> OFFSET_BITS)) sorted = false;
    }
    if (sorted) return;
    radixSortHigh(s.words, s.temp, size_t(n), keyBits);
    const uint64_t mask = (uint64_t(1) << OFFSET_BITS) - 1;
    for (int32_t i = 0; i < n; ++i) range[i] = first + int32_t(s.words[size_t(i)] & mask);
}

// Encodes values[order[i]] along a chunk's order into runs from slot first.
void encodeAlong(const int32_t* order, int32_t first, int32_t n, DrawBatch* runs, SortScratch& s,
                 const auto& valueOf) {
    s.values.resize(size_t(n));
    for (int32_t i = 0; i < n; ++i) s.values[size_t(i)] = valueOf(order[first + i]);
    encodeRuns(first, n, runs, s.values.data());
}

// Material keys of the front and back sides of a chunk's triangles, by offset in the chunk.
// Neighbouring triangles mostly share materials, so a key is computed once per change.
void chunkMaterialKeys(const KeyMaker& key, const auto& materialsOf, int32_t n, SortScratch& s) {
    s.frontKey.resize(size_t(n));
    s.backKey.resize(size_t(n));
    uint32_t lastIndex[2] = {~0u, ~0u}, lastKey[2] = {0, 0};
    for (int32_t i = 0; i < n; ++i) {
        const auto [front, back] = materialsOf(i);
        if (front != lastIndex[0]) lastKey[0] = key(lastIndex[0] = front);
        if (back != lastIndex[1]) lastKey[1] = key(lastIndex[1] = back);
        s.frontKey[size_t(i)] = lastKey[0];
        s.backKey[size_t(i)] = lastKey[1];
    }
}

void encodeMaterialRuns(Geometry& g, int32_t first, int32_t n, SortScratch& s) {
    const Triangle* t = g.triangles;
    encodeAlong(g.frontOrder, first, n, g.frontMaterialRuns, s, [t](int32_t i) { return t[i].frontMaterial; });
    encodeAlong(g.backOrder, first, n, g.backMaterialRuns, s, [t](int32_t i) { return t[i].backMaterial; });
}

}  // namespace

uint32_t materialClass(const Material& material) {
    const uint32_t f = material.flags;
    return ((f & MATERIAL_CUTOUT) ? 1u : 0u) + ((f & MATERIAL_BLENDED) ? 2u : 0u) + ((f & MATERIAL_ADDITIVE) ? 4u : 0u);
}

uint32_t materialKey(const Geometry& geometry, uint32_t materialIndex) { return KeyMaker(geometry)(materialIndex); }

void encodeRuns(int32_t first, int32_t count, DrawBatch* runs, const uint32_t* values) {
    if (count <= 0) return;
    DrawBatch* out = runs + first;
    DrawBatch run{values[0], 1};
    for (int32_t i = 1; i < count; ++i) {
        if (values[i] != run.key || run.count > (1u << 30)) {
            *out++ = run;
            run = {values[i], 1};
        } else {
            ++run.count;
        }
    }
    *out = run;
}

// The draw orders of one chunk and side sorted by counting: bucket 2 * key + (index != 0) of
// every triangle, so that material 0 and material M, which share a key, take separate buckets
// (material 0 first; triangles of equal keys may come in any order). Each bucket then holds one
// material, and the runs follow from the bucket counts alone.
void countingOrder(int32_t first, int32_t n, const uint16_t* buckets, uint32_t bucketCount, uint32_t top,
                   int32_t* order, DrawBatch* runs, uint32_t* place) {
    std::memset(place, 0, sizeof(uint32_t) * bucketCount);
    for (int32_t i = 0; i < n; ++i) ++place[buckets[i]];
    DrawBatch* run = runs + first;
    uint32_t offset = 0;
    for (uint32_t k = 0; k < bucketCount; ++k) {
        const uint32_t c = place[k];
        if (c == 0) continue;
        const uint32_t key = k >> 1;
        *run++ = {(k & 1) ? key % (top + 1) : 0u, c};
        place[k] = offset;
        offset += c;
    }
    int32_t* out = order + first;
    for (int32_t i = 0; i < n; ++i) out[place[buckets[i]]++] = first + i;
}

void buildDrawOrders(Geometry& g, const DrawBatch* materials) {
    const int32_t n = g.triangleCount;
    if (!g.chunks) {
        for (int32_t i = 0; i < n; ++i) g.frontOrder[i] = g.backOrder[i] = i;
        return;
    }
    const KeyMaker key(g);
    // Keys run below MATERIAL_CLASSES * (M + 1); every key has two buckets.
    const uint32_t bucketCount = 2 * MATERIAL_CLASSES * (key.top + 1);
    if (bucketCount <= COUNTING_BUCKETS) {
        // Every chunk's orders are written whole; a chunk's materials are read before its back
        // runs overwrite them (materials may be the back runs).
        const size_t chunkRoom = MAX_CHUNK_TRIANGLES;
        std::vector<uint16_t> front(chunkRoom), back(chunkRoom);
        std::vector<uint32_t> place(bucketCount);
        const auto bucketOf = [&key](uint32_t index) { return uint16_t(2 * key(index) + (index != 0)); };
        for (const DrawChunk& c : g.chunks->items()) {
            const DrawBatch* m = materials + c.firstTriangle;
            uint32_t lastIndex[2] = {~0u, ~0u};
            uint16_t lastBucket[2] = {0, 0};
            for (int32_t i = 0; i < c.triangleCount; ++i) {
                if (m[i].key != lastIndex[0]) lastBucket[0] = bucketOf(lastIndex[0] = m[i].key);
                if (m[i].count != lastIndex[1]) lastBucket[1] = bucketOf(lastIndex[1] = m[i].count);
                front[size_t(i)] = lastBucket[0];
                back[size_t(i)] = lastBucket[1];
            }
            countingOrder(c.firstTriangle, c.triangleCount, front.data(), bucketCount, key.top, g.frontOrder,
                          g.frontMaterialRuns, place.data());
            countingOrder(c.firstTriangle, c.triangleCount, back.data(), bucketCount, key.top, g.backOrder,
                          g.backMaterialRuns, place.data());
        }
        return;
    }
    for (int32_t i = 0; i < n; ++i) g.frontOrder[i] = g.backOrder[i] = i;
    SortScratch s;
    std::vector<DrawBatch> chunkMaterials;
    const auto none = [](int32_t) { return 0u; };
    for (const DrawChunk& c : g.chunks->items()) {
        const int32_t first = c.firstTriangle;
        // This chunk's pairs, before its runs overwrite them.
        chunkMaterials.assign(materials + first, materials + first + c.triangleCount);
        chunkMaterialKeys(key, [&](int32_t i) { return std::pair{chunkMaterials[size_t(i)].key, chunkMaterials[size_t(i)].count}; },
                          c.triangleCount, s);
        sortChunk(g.frontOrder, first, c.triangleCount, [&](int32_t i) { return s.frontKey[size_t(i - first)]; }, none, s);
        sortChunk(g.backOrder, first, c.triangleCount, [&](int32_t i) { return s.backKey[size_t(i - first)]; }, none, s);
        encodeAlong(g.frontOrder, first, c.triangleCount, g.frontMaterialRuns, s,
                    [&](int32_t i) { return chunkMaterials[size_t(i - first)].key; });
        encodeAlong(g.backOrder, first, c.triangleCount, g.backMaterialRuns, s,
                    [&](int32_t i) { return chunkMaterials[size_t(i - first)].count; });
    }
}

void buildDrawOrders(Geometry& g) {
    std::vector<DrawBatch> materials(size_t(g.triangleCount));
    for (int32_t i = 0; i < g.triangleCount; ++i) materials[size_t(i)] = {g.triangles[i].frontMaterial, g.triangles[i].backMaterial};
    buildDrawOrders(g, materials.data());
}

void resortForUnit(Geometry& g, DrawBatch* frontRuns, const uint32_t* frontKeys, DrawBatch* backRuns,
                   const uint32_t* backKeys) {
    if (!g.chunks || g.triangleCount == 0) return;
    const KeyMaker key(g);
    const Triangle* t = g.triangles;
    SortScratch s;
    const auto keyOf = [](const uint32_t* keys) {
        return [keys](int32_t i) { return keys ? keys[i] : 0u; };
    };
    for (const DrawChunk& c : g.chunks->items()) {
        const int32_t first = c.firstTriangle;
        chunkMaterialKeys(key, [&](int32_t i) { return std::pair{t[first + i].frontMaterial, t[first + i].backMaterial}; },
                          c.triangleCount, s);
        sortChunk(g.frontOrder, first, c.triangleCount, [&](int32_t i) { return s.frontKey[size_t(i - first)]; },
                  keyOf(frontKeys), s);
        sortChunk(g.backOrder, first, c.triangleCount, [&](int32_t i) { return s.backKey[size_t(i - first)]; },
                  keyOf(backKeys), s);
        if (frontRuns) encodeAlong(g.frontOrder, first, c.triangleCount, frontRuns, s, keyOf(frontKeys));
        if (backRuns) encodeAlong(g.backOrder, first, c.triangleCount, backRuns, s, keyOf(backKeys));
        encodeMaterialRuns(g, first, c.triangleCount, s);
    }
}
