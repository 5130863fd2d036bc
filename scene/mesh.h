// In-memory mesh: aligned triangles, bounding-interval hierarchy, draw chunks and orders.
#pragma once

#include <cstdint>
#include <vector>

#include "common/grow_array.h"
#include "common/vec.h"

struct Material;

inline constexpr int32_t MAX_CHUNK_TRIANGLES = 16383;
inline constexpr int32_t MAX_DEPTH = 64;

struct alignas(16) Triangle {
    Vec4 position[3];
    Vec4 normal[3];
    Vec4 texA[3];   // front side: first texture pair and light-map pair
    Vec4 texB[3];   // back side: second texture pair and light-map pair
    uint32_t frontMaterial;
    uint32_t backMaterial;
    uint16_t edgeFlags;   // low byte: outline edges; high byte (signed): level
    uint8_t padding[54];
};
static_assert(sizeof(Triangle) == 256);

inline int triangleLevel(const Triangle& t) { return static_cast<int8_t>(t.edgeFlags >> 8); }
// The outline bits of edgeFlags: bit k for the edge from corner k to the next.
inline constexpr uint32_t TRIANGLE_EDGE_BITS = 7;

// Node word: bits 0-1 split axis, bit 2 leaf flag, bits 3-9 leaf count (0 for 128 or more),
// bits 10-31 first index of the leaf's range.
inline constexpr uint32_t BVH_LEAF = 4;
inline constexpr uint32_t BVH_FRESH_WORD = 6;

struct BvhNode {
    uint32_t word = BVH_FRESH_WORD;
    float clipLeft = 0.0f;
    float clipRight = 0.0f;
    // Of an interior node: bit 0 set when the left child is a leaf with count 0, bit 1 for the
    // right child, so that queries need not visit them. Kept in what would be padding.
    uint32_t emptyChildren = 0;
    BvhNode* children = nullptr;   // a pair from the NodePool, left then right
};

inline bool isLeaf(const BvhNode& n) { return (n.word & BVH_LEAF) != 0; }
inline uint32_t leafCount(const BvhNode& n) { return (n.word >> 3) & 127; }
inline uint32_t leafFirst(const BvhNode& n) { return n.word >> 10; }
inline bool isEmptyLeaf(const BvhNode& n) { return isLeaf(n) && leafCount(n) == 0; }
// Records which children of an interior node are empty leaves.
inline void markEmptyChildren(BvhNode& n) {
    n.emptyChildren = (isEmptyLeaf(n.children[0]) ? 1u : 0u) | (isEmptyLeaf(n.children[1]) ? 2u : 0u);
}

struct DrawChunk {
    int32_t firstTriangle;
    int32_t triangleCount;
};

struct DrawBatch {
    uint32_t key;
    uint32_t count;
};

struct alignas(16) Geometry {
    Box3 bounds;
    void* triangleStorage = nullptr;   // owned block of the triangles; null when they lie elsewhere
    Triangle* triangles = nullptr;
    int32_t triangleCount = 0;
    int32_t* frontOrder = nullptr;
    int32_t* backOrder = nullptr;
    uint32_t materialFlags = 0;
    uint32_t maxMaterial = 0;
    BvhNode root;
    Material* const* materialTable = nullptr;   // reads the current base of the material array
    DrawBatch* frontMaterialRuns = nullptr;
    DrawBatch* backMaterialRuns = nullptr;
    // Owned by the renderer: vertex buffer, front and back index buffers, edge buffer, edge count.
    uint32_t vertexBuffer = 0;
    uint32_t frontIndexBuffer = 0;
    uint32_t backIndexBuffer = 0;
    uint32_t edgeBuffer = 0;
    int32_t edgeCount = 0;
    GrowArray<DrawChunk>* chunks = nullptr;
    // The boxes of the triangles of each leaf that has any, in tree order (left before right),
    // once made by makeLeafBoxes; empty before.
    std::vector<Box3> leafBoxes;
};
