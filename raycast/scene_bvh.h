// The hierarchy over the world-space boxes of all units.
#pragma once

#include <cstdint>
#include <vector>

#include "common/vec.h"
#include "scene/mesh.h"

struct ModelStore;
struct Unit;
struct StartGrid;
struct EmptySpace;
struct ColumnGrid;
struct TaskPool;

// What the ray query needs of a unit to cast into its mesh, in one cache line: the unit's
// inverse transform as columns x, y, z and translation of three floats each (each column is
// read as four floats, the fourth lane taking no part) and its mesh. The unit's flags are read
// from the unit itself.
struct alignas(64) UnitCast {
    float inverse[12];
    float pad = 0.0f;                    // the fourth lane of the translation column
    uint32_t geometry = 0;               // the mesh's index (for its column grid)
    const Geometry* mesh = nullptr;      // null when the unit has no mesh or an empty one
};
static_assert(sizeof(UnitCast) == 64);

struct alignas(16) SceneBvh {
    Box3 bounds;
    BvhNode root;
    int32_t unitCount = 0;
    int32_t* leafUnits = nullptr;    // unit indices, each leaf's range of length 0 or 1
    StartGrid* starts = nullptr;     // where the ray query's traversals of this hierarchy begin
    EmptySpace* empty = nullptr;     // where no triangle of any unit lies
    UnitCast* casts = nullptr;       // by unit index, taken when the hierarchy is built
    ColumnGrid* columns = nullptr;   // the hierarchy as vertical segments walk it; null: none
    ColumnGrid** meshColumns = nullptr;   // by geometry index: the same for each mesh, or null
    uint32_t meshColumnCount = 0;
};

// A node at which a traversal may begin. A segment lying strictly inside region (with a margin
// for rounding) lies, at every split above the node, on the node's side of both planes: the
// traversal from the root then reaches this node alone, with the root's interval unchanged, so
// starting here visits the same nodes in the same order with the same intervals.
struct alignas(16) TraversalStart {
    Box3 region;              // unbounded (infinite) along axes no split above constrains
    const BvhNode* node = nullptr;
    int32_t enclosing = -1;   // the start of the nearest ancestor that has one; -1 for the root
};

// Starts of one hierarchy over a grid of cells spanning its bounds: each cell names the deepest
// start whose region holds the whole cell. starts[0] is the root, with an unbounded region.
struct StartGrid {
    Vec4 origin;                  // min corner of cell (0, 0, 0)
    Vec4 cellsPerUnit;            // per axis
    Vec4 lastCell;                // dims - 1 per axis, as floats
    int32_t dims[3] = {1, 1, 1};
    std::vector<TraversalStart> starts;
    std::vector<uint32_t> cells;  // index into starts, x fastest
};

// Cells of the world that no triangle of any unit comes near, one bit each (set: a triangle is
// near). A segment whose box, widened for rounding, covers only clear cells meets no triangle:
// every hit the query can report lies on its segment within the triangle test's tolerance of
// the triangle, mapped to the world through the unit's transform, and each triangle marks the
// cells of its world box widened far beyond that tolerance and the rounding of the mesh-space
// segment. Usable only when every unit's inverse transform is well conditioned.
struct EmptySpace {
    Vec4 origin;         // min corner of cell (0, 0, 0)
    Vec4 cellsPerUnit;   // per axis
    Vec4 lastCell;       // dims - 1 per axis, as floats
    int32_t dims[3] = {1, 1, 1};
    float condition = 1.0f;   // the largest condition number of a unit's transform
    bool usable = false;
    int32_t wordsPerRow = 0;      // each row along x starts a 64-bit word
    std::vector<uint64_t> bits;   // x fastest
};

// The hierarchy as a vertical segment (x and y of the segment zero, of either sign) walks it,
// over a grid of columns in x and y. A split across x or y sends such a segment to a side by
// comparing the origin with the planes alone, its interval unchanged (the reciprocal of a zero
// is +infinity: the left child is reached when its plane lies above the origin's coordinate,
// the right one when its plane lies below). Each column holds a copy of the hierarchy in which
// every split that decides alike for all origins in the column (the closed cell) is resolved: a
// split reaching one child is replaced by that child, one reaching none by nothing, one
// reaching both by a fork (axis 3, see FORK_*) that visits left then right with the interval
// unchanged. Other splits and leaves are copied as they are, so the walk of a copy reaches the
// same leaves in the same order, with the same intervals, as the walk from the root.
struct ColumnGrid {
    std::vector<float> xs, ys;     // cell boundaries, dims + 1 each
    float originX = 0.0f, originY = 0.0f;
    float cellsPerUnitX = 0.0f, cellsPerUnitY = 0.0f;
    int32_t dims[2] = {0, 0};
    std::vector<uint32_t> roots;   // per cell (x fastest): index into nodes, or NO_COLUMN_ROOT
    std::vector<BvhNode> nodes;
};
inline constexpr uint32_t NO_COLUMN_ROOT = 0xffffffffu;   // the column reaches no unit
// A fork's planes: against origin 0 and reciprocal +infinity along axis 3, with the right
// child as the far one, both children are reached over the whole interval.
inline constexpr float FORK_CLIP_LEFT = 1.0f;
inline constexpr float FORK_CLIP_RIGHT = -1.0f;

// True when the segment's box covers only clear cells, so that it meets no triangle of any unit
// (false also when the grid is not usable or the segment is not a number).
bool nearNoTriangle(const EmptySpace& space, const Vec4& origin, const Vec4& segment);

// Builds the starts of a hierarchy whose root region is bounds, with about targetCells cells.
void buildStartGrid(StartGrid& grid, const BvhNode& root, const Box3& bounds, size_t targetCells);

// The world box around the unit's eight transformed mesh corners, so it holds every triangle
// however the unit is turned; each flat extent raised by 0.1. A unit whose mesh is missing or empty gets the flat-raised point of its translation.
Box3 unitBox(const ModelStore& store, const Unit& unit);
// Builds the hierarchy over every unit of the store (releasing any previous one) and keeps it
// there, its bounds copied into the store's model bounds. The empty-space grid is marked on the
// pool's workers; without a pool, a large model starts one of its own and a small one is
// marked on the calling thread. The result is the same either way.
void buildSceneBvh(ModelStore& store, TaskPool* pool = nullptr);
// Releases the store's hierarchy, if any (the model bounds stay).
void releaseSceneBvh(ModelStore& store);
