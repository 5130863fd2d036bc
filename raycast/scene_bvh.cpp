// The scene hierarchy: one leaf per unit, split like the mesh hierarchy with its own costs.
//
// An empty-space cut can leave a child's box exactly as it was (the tight box already lies
// within 0.0001 of both faces and still fills less than 60 % of it); the same node would then
// be split again forever. Such a cut is refused, and below the depth limit every range is
// halved by count, so the build always ends with leaves of at most one unit.
#include "raycast/scene_bvh.h"
#include "raycast/split_cost.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <vector>

#include "common/task_pool.h"
#include "raycast/mesh_build.h"
#include "scene/model_store.h"

namespace {

constexpr float CLIP_MARGIN = 0.0001f;
// Room of the column copies: the scene's, per node of its hierarchy; each mesh's, per node of
// its hierarchy; all meshes' together, as a share of the nodes of every placement's own copy
// and in all.
constexpr size_t SCENE_COLUMN_NODES_PER_NODE = 24;
constexpr size_t MESH_COLUMN_NODES_PER_NODE = 8;
constexpr double MESH_COLUMN_SHARE = 0.125;
constexpr size_t MESH_COLUMN_NODES = size_t(1) << 20;
constexpr uint32_t MESH_COLUMN_USES = 2;   // meshes placed fewer times get no column grid
constexpr float FLAT_EXTENT = 1e-5f;
constexpr float FLAT_RAISE = 0.1f;

struct SceneBuild {
    SceneBvh& tree;
    const std::vector<Box3>& boxes;   // by unit index
    std::vector<int32_t> scratch;
    std::vector<std::pair<float, float>> entries;
};

float findSceneSplit(SceneBuild& b, const Box3& box, int32_t start, int32_t n, int32_t& axis, float clip[2]) {
    const int32_t* units = b.tree.leafUnits + start;
    Box3 tight;
    double sum[3] = {0.0, 0.0, 0.0};
    for (int32_t i = 0; i < n; ++i) {
        const Box3& u = b.boxes[size_t(units[i])];
        growBox(tight, u.min);
        growBox(tight, u.max);
        for (int a = 0; a < 3; ++a) sum[a] += double((u.min[a] + u.max[a]) * 0.5f);
    }
    for (int a = 0; a < 3; ++a)
        if (tight.max[a] - tight.min[a] == 0.0f) return 0.0f;
    float mean[3];
    for (int a = 0; a < 3; ++a) mean[a] = float(sum[a] / double(n));

    const float d[3] = {box.max.x - box.min.x, box.max.y - box.min.y, box.max.z - box.min.z};
    const float invAn = 1.0f / (boxArea(d[0], d[1], d[2]) * float(n));
    const auto cost = [&](int32_t nL, int32_t nR, float areaLeft, float areaRight) {
        return (areaLeft * float(nL) + areaRight * float(nR)) * invAn;
    };
    float best = 0.7f / invAn;
    float position = 0.0f;
    const auto offer = [&](float c, int a, float cl, float cr, float s) {
        if (!(c < best)) return;
        best = c;
        axis = a;
        clip[0] = cl;
        clip[1] = cr;
        position = s;
    };

    // Phase 1: empty space beside the units.
    for (int a = 0; a < 3; ++a) {
        const float e = tight.max[a] - tight.min[a];
        if (!(e >= 0.0002f && e / d[a] < 0.6f)) continue;
        const bool cutHigh = (tight.min[a] - box.min[a]) <= (box.max[a] - tight.max[a]);
        const float s = cutHigh ? tight.max[a] + CLIP_MARGIN : tight.min[a] - CLIP_MARGIN;
        const int32_t nL = cutHigh ? n : 0;
        offer(cost(nL, n - nL, areaWithExtent(d, a, s - box.min[a]), areaWithExtent(d, a, box.max[a] - s)), a, s, s,
              s);
    }
    // Phase 2: the mean of the box centres.
    for (int a = 0; a < 3; ++a) {
        const float s = mean[a];
        int32_t nL = 0;
        float lm = tight.min[a], rm = tight.max[a];
        for (int32_t i = 0; i < n; ++i) {
            const Box3& u = b.boxes[size_t(units[i])];
            if ((s - u.min[a]) > (u.max[a] - s)) {
                ++nL;
                lm = std::max(lm, u.max[a]);
            } else {
                rm = std::min(rm, u.min[a]);
            }
        }
        const int32_t nR = n - nL;
        const float c = cost(nL, nR, areaWithExtent(d, a, s - box.min[a]), areaWithExtent(d, a, box.max[a] - s));
        if (c < best && nL > 0 && nR > 0) offer(c, a, lm, rm, s);
    }
    // Phase 3: a gap between the boxes sorted by start; the right part keeps two.
    for (int a = 0; a < 3; ++a) {
        b.entries.clear();
        for (int32_t i = 0; i < n; ++i) {
            const Box3& u = b.boxes[size_t(units[i])];
            b.entries.emplace_back(u.min[a], u.max[a]);
        }
        std::stable_sort(b.entries.begin(), b.entries.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        float runMax = b.entries[0].second;
        for (int32_t i = 1; i <= n - 2; ++i) {
            const float s = runMax + CLIP_MARGIN;
            if (s < b.entries[size_t(i)].first)
                offer(cost(i, n - i, areaWithExtent(d, a, runMax - box.min[a]), areaWithExtent(d, a, box.max[a] - runMax)),
                      a, s, runMax, s);
            runMax = std::max(runMax, b.entries[size_t(i)].second);
        }
    }
    return position;
}

void buildSceneNode(SceneBuild& b, BvhNode& node, const Box3& box, int32_t start, int32_t count, int32_t depth) {
    int32_t* units = b.tree.leafUnits + start;
    if (count <= 1) {
        node.word = (node.word & 7u) | BVH_LEAF | ((uint32_t(count) | uint32_t(start) * 128u) * 8u);
        return;
    }
    int32_t axis = -1;
    float clip[2] = {0.0f, 0.0f};
    float position = 0.0f;
    if (depth < MAX_DEPTH) position = findSceneSplit(b, box, start, count, axis, clip);
    int32_t nL = count / 2;
    if (axis >= 0) {
        b.scratch.resize(size_t(count));
        int32_t l = 0, r = count - 1;
        for (int32_t i = 0; i < count; ++i) {
            const Box3& u = b.boxes[size_t(units[i])];
            if ((u.max[axis] - position) < (position - u.min[axis]))
                b.scratch[size_t(l++)] = units[i];
            else
                b.scratch[size_t(r--)] = units[i];
        }
        // A split that puts every unit on one side and leaves that side's box as it was would
        // repeat itself: halve instead.
        if ((l == 0 && clip[1] == box.min[axis]) || (l == count && clip[0] == box.max[axis])) {
            axis = -1;
        } else {
            std::copy(b.scratch.begin(), b.scratch.end(), units);
            nL = l;
        }
    }
    if (axis < 0) {
        axis = longestAxis(box);
        clip[0] = box.max[axis];
        clip[1] = box.min[axis];
    }
    BvhNode* pair = newNodePair();
    node.clipLeft = clip[0];
    node.clipRight = clip[1];
    node.word = uint32_t(axis);
    node.children = pair;
    Box3 leftBox = box, rightBox = box;
    leftBox.max[axis] = clip[0];
    rightBox.min[axis] = clip[1];
    buildSceneNode(b, pair[0], leftBox, start, nL, depth + 1);
    buildSceneNode(b, pair[1], rightBox, start + nL, count - nL, depth + 1);
    markEmptyChildren(node);
}

// Grid dimensions over extents e with at most about target cells, the cells as near cubes as
// the extents allow.
void chooseDims(const float e[3], size_t target, int32_t dims[3]) {
    constexpr int32_t MAX_DIM = 1024;
    const auto count = [&](float size, int32_t out[3]) {
        size_t n = 1;
        for (int a = 0; a < 3; ++a) {
            // An extent that is not a number (an axis of infinite bounds) gets one cell.
            const float d = std::ceil(e[a] / size);
            out[a] = !(d >= 1.0f) ? 1 : d >= float(MAX_DIM) ? MAX_DIM : int32_t(d);
            n *= size_t(out[a]);
        }
        return n;
    };
    // The smallest cell size (by halving steps of a ratio) whose grid stays within target.
    float size = std::max({e[0], e[1], e[2], 1e-20f});
    count(size, dims);
    for (int i = 0; i < 200; ++i) {
        int32_t next[3];
        if (count(size * 0.9f, next) > target) break;
        size *= 0.9f;
        std::copy(next, next + 3, dims);
    }
}

// Cells whose box lies inside region, per axis [lo, hi]; false when there are none.
bool cellsInside(const StartGrid& g, const Box3& region, int32_t lo[3], int32_t hi[3]) {
    for (int a = 0; a < 3; ++a) {
        if (g.cellsPerUnit[a] == 0.0f) {   // an axis of no extent has one cell
            lo[a] = hi[a] = 0;
            continue;
        }
        const float first = std::ceil((region.min[a] - g.origin[a]) * g.cellsPerUnit[a]);
        const float end = std::floor((region.max[a] - g.origin[a]) * g.cellsPerUnit[a]);
        lo[a] = first <= 0.0f ? 0 : first >= float(g.dims[a]) ? g.dims[a] : int32_t(first);
        hi[a] = end >= float(g.dims[a]) ? g.dims[a] - 1 : end <= 0.0f ? -1 : int32_t(end) - 1;
        if (lo[a] > hi[a]) return false;
    }
    return true;
}

// Gives the node a start when its region holds a whole cell, names it in those cells (its
// descendants, visited later, take over the cells inside their regions) and goes on with the
// children; the regions of the two children are disjoint.
void fillStarts(StartGrid& g, const BvhNode& node, const Box3& region, int32_t enclosing) {
    int32_t lo[3], hi[3];
    if (enclosing >= 0 && !cellsInside(g, region, lo, hi)) return;
    const int32_t index = int32_t(g.starts.size());
    TraversalStart start;
    start.region = region;
    start.node = &node;
    start.enclosing = enclosing;
    g.starts.push_back(start);
    if (enclosing >= 0)
        for (int32_t z = lo[2]; z <= hi[2]; ++z)
            for (int32_t y = lo[1]; y <= hi[1]; ++y)
                std::fill_n(g.cells.begin() + ((ptrdiff_t(z) * g.dims[1] + y) * g.dims[0] + lo[0]), hi[0] - lo[0] + 1,
                            uint32_t(index));
    if (isLeaf(node)) return;
    const int a = int(node.word & 3u);
    Box3 left = region, right = region;
    left.max[a] = std::min(left.max[a], std::min(node.clipLeft, node.clipRight));
    right.min[a] = std::max(right.min[a], std::max(node.clipLeft, node.clipRight));
    fillStarts(g, node.children[0], left, index);
    fillStarts(g, node.children[1], right, index);
}

int32_t nodeCount(const BvhNode& n) { return isLeaf(n) ? 1 : 1 + nodeCount(n.children[0]) + nodeCount(n.children[1]); }

// Cells of a start grid: a few per node of the hierarchy, so that the deepest regions hold
// whole cells, within a bound on the memory.
size_t cellTarget(const BvhNode& root, size_t perNode, size_t cap) { return std::min(size_t(nodeCount(root)) * perNode, cap); }

// The 3 x 3 part and translation of an affine transform and of its inverse, in double.
struct Affine {
    double m[3][3];   // m[row][column]
    double t[3];
};

Affine affineOf(const Mat4& a) {
    Affine r;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) r.m[i][j] = double(a.m[4 * j + i]);
        r.t[i] = double(a.m[12 + i]);
    }
    return r;
}

// Inverse of a; false when a is singular or not finite.
bool invert(const Affine& a, Affine& out) {
    const auto& m = a.m;
    const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1], c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2],
                 c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
    if (!std::isfinite(det) || det == 0.0) return false;
    const double k = 1.0 / det;
    out.m[0][0] = c00 * k;
    out.m[1][0] = c01 * k;
    out.m[2][0] = c02 * k;
    out.m[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * k;
    out.m[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * k;
    out.m[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * k;
    out.m[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * k;
    out.m[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * k;
    out.m[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * k;
    for (int i = 0; i < 3; ++i) out.t[i] = -(out.m[i][0] * a.t[0] + out.m[i][1] * a.t[1] + out.m[i][2] * a.t[2]);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (!std::isfinite(out.m[i][j])) return false;
    return std::isfinite(out.t[0]) && std::isfinite(out.t[1]) && std::isfinite(out.t[2]);
}

double norm(const Affine& a) {   // row-sum norm of the 3 x 3 part
    double n = 0.0;
    for (const auto& row : a.m) n = std::max(n, std::fabs(row[0]) + std::fabs(row[1]) + std::fabs(row[2]));
    return n;
}

// The widening of a triangle's world box: far above the triangle test's tolerance (1e-5 of the
// triangle, times the transform's condition) and the rounding of the mesh-space segment (a few
// units in the last place of the transformed coordinates, mapped back through the transform).
constexpr double TRIANGLE_WIDENING = 1e-3;
constexpr double COORDINATE_WIDENING = 1e-5;
constexpr float ABSOLUTE_WIDENING = 1e-4f;
constexpr double MAX_CONDITION = 1e6;
// Given no pool, below this many triangles the grid is marked on the calling thread: starting
// workers would cost more than they save.
constexpr size_t PARALLEL_MARK_TRIANGLES = 100000;

// How a unit's mesh-space boxes reach the world as the query sees them: through the inverse of
// the unit's inverse transform, widened for the triangle test's tolerance and for rounding.
struct UnitPlacement {
    Affine toWorld;
    double condition = 1.0;
    double margin = 0.0;   // for the rounding of the mesh-space origin against the translation
};

bool placementOf(const Unit& unit, UnitPlacement& out) {
    const Affine inverse = affineOf(unit.inverseTransform);
    if (!invert(inverse, out.toWorld)) return false;
    out.condition = norm(out.toWorld) * norm(inverse);
    if (!(out.condition <= MAX_CONDITION)) return false;
    const double translation = std::max({std::fabs(inverse.t[0]), std::fabs(inverse.t[1]), std::fabs(inverse.t[2])});
    out.margin = COORDINATE_WIDENING * norm(out.toWorld) * translation + double(ABSOLUTE_WIDENING);
    return true;
}

// The world box of a mesh-space box: centre through the transform, half extents through its
// absolute values, widened. The test's tolerance is relative to the mesh-space triangle, so in
// the world it grows with the transform's condition; the margin also covers the rounding to
// float. False when the result is not finite.
bool worldBox(const UnitPlacement& u, const Box3& m, Box3& out) {
    const auto& t = u.toWorld;
    double centre[3], half[3], c[3], h[3], size = 0.0, reach = 0.0;
    for (int i = 0; i < 3; ++i) {
        centre[i] = 0.5 * (double(m.min[i]) + double(m.max[i]));
        half[i] = 0.5 * (double(m.max[i]) - double(m.min[i]));
    }
    for (int i = 0; i < 3; ++i) {
        c[i] = t.m[i][0] * centre[0] + t.m[i][1] * centre[1] + t.m[i][2] * centre[2] + t.t[i];
        h[i] = std::fabs(t.m[i][0]) * half[0] + std::fabs(t.m[i][1]) * half[1] + std::fabs(t.m[i][2]) * half[2];
        size = std::max(size, 2.0 * h[i]);
        reach = std::max(reach, std::fabs(c[i]) + h[i]);
    }
    const double margin = u.margin + TRIANGLE_WIDENING * u.condition * size + COORDINATE_WIDENING * reach;
    for (int i = 0; i < 3; ++i) {
        out.min[i] = float(c[i] - h[i] - margin);
        out.max[i] = float(c[i] + h[i] + margin);
        if (!std::isfinite(out.min[i]) || !std::isfinite(out.max[i])) return false;
    }
    return true;
}

// The cell range of [lo, hi] along axis a, clamped to the grid (clamping keeps ranges that
// overlap overlapping).
inline int32_t cellOf(const EmptySpace& e, int a, float v) {
    // Truncation is the floor within (0, lastCell), without a library call.
    const float f = (v - e.origin[a]) * e.cellsPerUnit[a];
    return !(f > 0.0f) ? 0 : f >= e.lastCell[a] ? int32_t(e.lastCell[a]) : int32_t(f);
}
inline void cellRange(const EmptySpace& e, int a, float lo, float hi, int32_t& first, int32_t& last) {
    first = cellOf(e, a, lo);
    last = cellOf(e, a, hi);
}

// Marks the cells of a box in bits (a grid laid out as e's), a word of a row at a time.
void mark(const EmptySpace& e, uint64_t* bits, const Box3& b) {
    int32_t lo[3], hi[3];
    for (int a = 0; a < 3; ++a) cellRange(e, a, b.min[a], b.max[a], lo[a], hi[a]);
    const int32_t firstWord = lo[0] / 64, lastWord = hi[0] / 64;
    const uint64_t firstBits = ~uint64_t(0) << (lo[0] % 64), lastBits = ~uint64_t(0) >> (63 - hi[0] % 64);
    for (int32_t z = lo[2]; z <= hi[2]; ++z)
        for (int32_t y = lo[1]; y <= hi[1]; ++y) {
            uint64_t* row = &bits[(size_t(z) * size_t(e.dims[1]) + size_t(y)) * size_t(e.wordsPerRow)];
            if (firstWord == lastWord) {
                row[firstWord] |= firstBits & lastBits;
                continue;
            }
            row[firstWord] |= firstBits;
            for (int32_t w = firstWord + 1; w < lastWord; ++w) row[w] = ~uint64_t(0);
            row[lastWord] |= lastBits;
        }
}

// Two passes over the units: the grid spans the widened world boxes of their meshes' bounds
// (which hold the boxes of their leaves), then each mesh's leaf boxes (kept by the mesh, or made
// here once) are marked for every unit that places it.
EmptySpace* buildEmptySpace(const ModelStore& store, TaskPool* pool) {
    auto* e = new EmptySpace();
    std::vector<std::vector<uint32_t>> unitsOf(store.geometries.count);
    std::vector<UnitPlacement> placements(store.units.count);
    Box3 bounds;
    size_t triangles = 0;
    for (uint32_t u = 0; u < store.units.count; ++u) {
        const Unit& unit = store.units[u];
        if (unit.geometry < 0 || uint32_t(unit.geometry) >= store.geometries.count) continue;
        const Geometry* mesh = store.geometries[uint32_t(unit.geometry)].mesh;
        if (!mesh || mesh->triangleCount <= 0) continue;
        Box3 b;
        if (!placementOf(unit, placements[u]) || !worldBox(placements[u], mesh->bounds, b))
            return e;   // not usable: every query goes through the hierarchy
        growBox(bounds, b.min);
        growBox(bounds, b.max);
        e->condition = std::max(e->condition, float(placements[u].condition));
        unitsOf[uint32_t(unit.geometry)].push_back(u);
        triangles += size_t(mesh->triangleCount);
    }
    if (triangles == 0) return e;
    float extent[3];
    for (int a = 0; a < 3; ++a) extent[a] = std::max(bounds.max[a] - bounds.min[a], 0.0f);
    chooseDims(extent, std::clamp<size_t>(8 * triangles, size_t(1) << 16, size_t(1) << 22), e->dims);
    e->origin = bounds.min;
    e->origin.w = 0.0f;
    for (int a = 0; a < 3; ++a) {
        e->cellsPerUnit[a] = extent[a] > 0.0f ? float(e->dims[a]) / extent[a] : 0.0f;
        e->lastCell[a] = float(e->dims[a] - 1);
    }
    e->cellsPerUnit.w = e->lastCell.w = 0.0f;
    e->wordsPerRow = (e->dims[0] + 63) / 64;
    e->bits.assign(size_t(e->wordsPerRow) * size_t(e->dims[1]) * size_t(e->dims[2]), 0u);
    // Each mesh's leaf boxes, marked for every unit that places it. Large models spread the
    // meshes over worker threads, each marking a grid of its own (shared words would pass
    // between the cores at every mark); the grids are or-ed together after, so the marks are
    // the same.
    auto markMesh = [&](uint32_t g, uint64_t* bits) {
        const Geometry& mesh = *store.geometries[g].mesh;
        std::vector<Box3> made;
        if (mesh.leafBoxes.empty()) leafBoxesOf(mesh, made);
        const std::vector<Box3>& local = mesh.leafBoxes.empty() ? made : mesh.leafBoxes;
        for (const uint32_t u : unitsOf[g])
            for (const Box3& m : local) {
                Box3 b;
                if (!worldBox(placements[u], m, b)) return false;
                mark(*e, bits, b);
            }
        return true;
    };
    bool marked = true;
    std::optional<TaskPool> ownPool;
    if (!pool && triangles >= PARALLEL_MARK_TRIANGLES) pool = &ownPool.emplace(defaultWorkerCount());
    const unsigned workers = pool ? pool->workerCount() : 1u;
    if (workers == 1) {
        for (uint32_t g = 0; g < store.geometries.count && marked; ++g)
            if (!unitsOf[g].empty()) marked = markMesh(g, e->bits.data());
    } else {
        std::vector<std::vector<uint64_t>> grids(workers);
        std::atomic<uint32_t> nextMesh{0};
        for (std::vector<uint64_t>& grid : grids)
            pool->submit([&, &grid = grid] {
                grid.assign(e->bits.size(), 0u);
                for (uint32_t g = nextMesh++; g < store.geometries.count; g = nextMesh++)
                    if (!unitsOf[g].empty() && !markMesh(g, grid.data())) return false;
                return true;
            });
        marked = pool->waitAll();
        // The or of the grids, a slice of the words per task.
        const size_t words = e->bits.size(), slice = (words + workers - 1) / workers;
        for (size_t first = 0; marked && first < words; first += slice)
            pool->submit([&, first] {
                uint64_t* out = e->bits.data();
                const size_t end = std::min(words, first + slice);
                for (const std::vector<uint64_t>& grid : grids)
                    for (size_t w = first; w < end; ++w) out[w] |= grid[w];
                return true;
            });
        pool->waitAll();
    }
    if (!marked) {
        e->bits.clear();
        return e;
    }
    e->usable = true;
    return e;
}

// Builds the column copies of one cell [lo, hi] (x and y).
struct ColumnBuild {
    std::vector<BvhNode>& nodes;
    std::vector<uint32_t>& pairOf;   // per node: index of its children pair, or NO_COLUMN_ROOT
    float lo[2], hi[2];
    size_t cap;                      // no more nodes than this
    bool full = false;               // set when the cap stopped a copy
};

uint32_t addNode(ColumnBuild& b, const BvhNode& n) {
    b.nodes.push_back(n);
    b.nodes.back().children = nullptr;
    b.nodes.back().emptyChildren = 0;
    b.pairOf.push_back(NO_COLUMN_ROOT);
    return uint32_t(b.nodes.size() - 1);
}

// Writes into slot the copy of node n's subtree for this cell; false (slot left as it was)
// when the walk reaches no leaf with a unit below n, or when the copies outgrow the cap (then
// full is set and the grid is given up).
bool reduceInto(ColumnBuild& b, const BvhNode& n, uint32_t slot);

// A node with children l and r (either may be reached or not) into slot.
bool reduceNode(ColumnBuild& b, uint32_t word, float clipLeft, float clipRight, const BvhNode* l, const BvhNode* r,
                uint32_t slot) {
    const size_t mark = b.nodes.size();
    if (mark + 2 > b.cap) {
        b.full = true;
        return false;
    }
    BvhNode empty;
    empty.word = BVH_LEAF;
    const uint32_t pair = addNode(b, empty);
    addNode(b, empty);
    const bool left = l && reduceInto(b, *l, pair);
    const bool right = r && reduceInto(b, *r, pair + 1);
    if (!left && !right) {
        b.nodes.resize(mark);
        b.pairOf.resize(mark);
        return false;
    }
    BvhNode& out = b.nodes[slot];
    out.word = word;
    out.clipLeft = clipLeft;
    out.clipRight = clipRight;
    out.emptyChildren = (left ? 0u : 1u) | (right ? 0u : 2u);
    b.pairOf[slot] = pair;
    return true;
}

bool reduceInto(ColumnBuild& b, const BvhNode& n, uint32_t slot) {
    if (isLeaf(n)) {
        if (leafCount(n) == 0) return false;
        b.nodes[slot].word = n.word;
        b.nodes[slot].emptyChildren = 0;
        b.pairOf[slot] = NO_COLUMN_ROOT;
        return true;
    }
    const uint32_t a = n.word & 3u;
    const BvhNode* l = (n.emptyChildren & 1u) ? nullptr : &n.children[0];
    const BvhNode* r = (n.emptyChildren & 2u) ? nullptr : &n.children[1];
    if (a == 2) return reduceNode(b, n.word, n.clipLeft, n.clipRight, l, r, slot);
    const float lo = b.lo[a], hi = b.hi[a];
    // For every origin coordinate in [lo, hi]: the left child is reached when its plane lies
    // above it, the right one when its plane lies below (a plane on it reaches neither).
    const bool leftAlways = n.clipLeft > hi, leftNever = n.clipLeft < lo;
    const bool rightAlways = n.clipRight < lo, rightNever = n.clipRight > hi;
    if (!(leftAlways || leftNever) || !(rightAlways || rightNever))
        return reduceNode(b, n.word, n.clipLeft, n.clipRight, leftNever ? nullptr : l, rightNever ? nullptr : r, slot);
    if (leftNever) l = nullptr;
    if (rightNever) r = nullptr;
    if (l && r) return reduceNode(b, 3u, FORK_CLIP_LEFT, FORK_CLIP_RIGHT, l, r, slot);
    if (l) return reduceInto(b, *l, slot);
    if (r) return reduceInto(b, *r, slot);
    return false;
}

// The column grid of a hierarchy (root, box), about targetCells cells over its x and y extent;
// null when its copies would take more than maxNodes nodes. copied: the nodes it copied.
ColumnGrid* buildColumns(const BvhNode& root, const Box3& bounds, size_t targetCells, size_t maxNodes,
                         size_t& copied) {
    copied = 0;
    if (isLeaf(root)) return nullptr;
    for (const float v : {bounds.min.x, bounds.min.y, bounds.max.x, bounds.max.y})
        if (!std::isfinite(v)) return nullptr;
    auto* g = new ColumnGrid();
    const float ex = std::max(bounds.max.x - bounds.min.x, 0.0f);
    const float ey = std::max(bounds.max.y - bounds.min.y, 0.0f);
    const float size = std::max(std::sqrt(std::max(ex * ey, 1e-12f) / float(targetCells)), 1e-6f);
    // Clamped as floats: a long and flat extent over the smallest cell size exceeds any integer.
    g->dims[0] = int32_t(std::clamp(std::ceil(ex / size), 1.0f, 4096.0f));
    g->dims[1] = int32_t(std::clamp(std::ceil(ey / size), 1.0f, 4096.0f));
    g->originX = bounds.min.x;
    g->originY = bounds.min.y;
    g->cellsPerUnitX = ex > 0.0f ? float(g->dims[0]) / ex : 0.0f;
    g->cellsPerUnitY = ey > 0.0f ? float(g->dims[1]) / ey : 0.0f;
    // Boundaries as the query rounds them: the cell of a coordinate is truncated from the same
    // product, and the query checks the coordinate against these values before using a cell.
    for (int32_t i = 0; i <= g->dims[0]; ++i)
        g->xs.push_back(i == g->dims[0] ? bounds.max.x : g->originX + float(i) / g->cellsPerUnitX);
    for (int32_t j = 0; j <= g->dims[1]; ++j)
        g->ys.push_back(j == g->dims[1] ? bounds.max.y : g->originY + float(j) / g->cellsPerUnitY);
    if (g->cellsPerUnitX == 0.0f) g->xs = {g->originX, g->originX};
    if (g->cellsPerUnitY == 0.0f) g->ys = {g->originY, g->originY};
    std::vector<uint32_t> pairOf;
    g->roots.assign(size_t(g->dims[0]) * size_t(g->dims[1]), NO_COLUMN_ROOT);
    for (int32_t j = 0; j < g->dims[1]; ++j)
        for (int32_t i = 0; i < g->dims[0]; ++i) {
            ColumnBuild b{g->nodes, pairOf, {g->xs[size_t(i)], g->ys[size_t(j)]},
                          {g->xs[size_t(i) + 1], g->ys[size_t(j) + 1]}, maxNodes};
            BvhNode empty;
            empty.word = BVH_LEAF;
            const uint32_t slot = addNode(b, empty);
            const bool reached = reduceInto(b, root, slot);
            // Given up when full, or when the cells so far (a sixteenth at least) foretell it.
            const size_t done = size_t(j) * size_t(g->dims[0]) + size_t(i) + 1, cells = g->roots.size();
            if (b.full || (done * 16 >= cells && g->nodes.size() * cells > maxNodes * done * 2)) {
                copied = g->nodes.size();
                delete g;
                return nullptr;
            }
            if (reached) {
                g->roots[size_t(j) * size_t(g->dims[0]) + size_t(i)] = slot;
            } else {
                g->nodes.pop_back();
                pairOf.pop_back();
            }
        }
    for (size_t k = 0; k < g->nodes.size(); ++k)
        if (pairOf[k] != NO_COLUMN_ROOT) g->nodes[k].children = &g->nodes[pairOf[k]];
    copied = g->nodes.size();
    return g;
}

}  // namespace

bool nearNoTriangle(const EmptySpace& e, const Vec4& origin, const Vec4& segment) {
    if (!e.usable) return false;
    // Hits lie at t in (0, 1 + 1e-5]. The mesh-space segment's rounding, mapped back to the
    // world, stays far below the margin; through a turned unit every coordinate adds to it.
    float largestOrigin = 0.0f, largestSegment = 0.0f;
    for (int a = 0; a < 3; ++a) {
        largestOrigin = std::max(largestOrigin, std::fabs(origin[a]));
        largestSegment = std::max(largestSegment, std::fabs(segment[a]));
    }
    const float margin = 1e-5f * e.condition * (largestOrigin + largestSegment) + ABSOLUTE_WIDENING;
    int32_t first[3], last[3];
    for (int a = 0; a < 3; ++a) {
        const float end = origin[a] + segment[a] * (1.0f + 1e-4f);
        const float lo = std::min(origin[a], end) - margin, hi = std::max(origin[a], end) + margin;
        if (!(lo <= hi) || !std::isfinite(hi - lo)) return false;   // not a number, or unbounded
        cellRange(e, a, lo, hi, first[a], last[a]);
    }
    // The x range as masks of the words it covers, the same in every row.
    const int32_t firstWord = first[0] / 64, lastWord = last[0] / 64;
    const uint64_t firstMask = ~uint64_t(0) << (first[0] % 64);
    const uint64_t lastMask = ~uint64_t(0) >> (63 - last[0] % 64);
    for (int32_t z = first[2]; z <= last[2]; ++z)
        for (int32_t y = first[1]; y <= last[1]; ++y) {
            const uint64_t* row = &e.bits[(size_t(z) * size_t(e.dims[1]) + size_t(y)) * size_t(e.wordsPerRow)];
            if (firstWord == lastWord) {
                if (row[firstWord] & firstMask & lastMask) return false;
                continue;
            }
            if ((row[firstWord] & firstMask) || (row[lastWord] & lastMask)) return false;
            for (int32_t w = firstWord + 1; w < lastWord; ++w)
                if (row[w]) return false;
        }
    return true;
}

void buildStartGrid(StartGrid& g, const BvhNode& root, const Box3& bounds, size_t targetCells) {
    float e[3];
    for (int a = 0; a < 3; ++a) e[a] = std::max(bounds.max[a] - bounds.min[a], 0.0f);
    chooseDims(e, std::max<size_t>(targetCells, 1), g.dims);
    g.origin = bounds.min;
    g.origin.w = 0.0f;
    for (int a = 0; a < 3; ++a) {
        g.cellsPerUnit[a] = e[a] > 0.0f ? float(g.dims[a]) / e[a] : 0.0f;
        g.lastCell[a] = float(g.dims[a] - 1);
    }
    g.cellsPerUnit.w = g.lastCell.w = 0.0f;
    g.starts.clear();
    g.cells.assign(size_t(g.dims[0]) * size_t(g.dims[1]) * size_t(g.dims[2]), 0u);
    Box3 everywhere;
    everywhere.min = {-INFINITY, -INFINITY, -INFINITY, -INFINITY};
    everywhere.max = {INFINITY, INFINITY, INFINITY, INFINITY};
    fillStarts(g, root, everywhere, -1);
}

Box3 unitBox(const ModelStore& store, const Unit& unit) {
    const Geometry* mesh = unit.geometry >= 0 && uint32_t(unit.geometry) < store.geometries.count
                               ? store.geometries[uint32_t(unit.geometry)].mesh
                               : nullptr;
    Box3 box;
    if (mesh && mesh->triangleCount > 0) {
        // All eight corners: a turned unit's surfaces reach beyond the box of two of them.
        const Box3& b = mesh->bounds;
        for (int corner = 0; corner < 8; ++corner) {
            const Vec4 p{(corner & 1) ? b.max.x : b.min.x, (corner & 2) ? b.max.y : b.min.y,
                         (corner & 4) ? b.max.z : b.min.z, 0.0f};
            growBox(box, transformPoint(unit.transform, p));
        }
    } else {
        const Vec4 origin{unit.transform.m[12], unit.transform.m[13], unit.transform.m[14], 0.0f};
        box.min = box.max = origin;
    }
    box.min.w = box.max.w = 0.0f;
    for (int i = 0; i < 3; ++i)
        if (box.max[i] - box.min[i] < FLAT_EXTENT) box.max[i] += FLAT_RAISE;
    return box;
}

namespace {

// Column grids for vertical segments: the scene's, and those of the meshes placed more than
// once, most placed first, while the copies stay within a share of the nodes the meshes would
// have if every placement had its own (and a few times each hierarchy's own nodes). A grid that
// outgrows its room is tried once more with a quarter of the cells (the scene's) or a
// sixteenth (a mesh's, while the work allows).
void buildAllColumns(const ModelStore& store, SceneBvh& tree, const std::vector<uint32_t>& uses) {
    size_t copied = 0;
    const size_t sceneNodes = size_t(nodeCount(tree.root)), sceneRoom = sceneNodes * SCENE_COLUMN_NODES_PER_NODE;
    const size_t sceneCells = std::clamp<size_t>(size_t(tree.unitCount) * 2, 16, size_t(1) << 16);
    tree.columns = buildColumns(tree.root, tree.bounds, sceneCells, sceneRoom, copied);
    if (!tree.columns) tree.columns = buildColumns(tree.root, tree.bounds, sceneCells / 4, sceneRoom, copied);
    const size_t meshes = store.geometries.count;
    tree.meshColumnCount = uint32_t(meshes);
    tree.meshColumns = new ColumnGrid*[std::max<size_t>(meshes, 1)]();
    std::vector<size_t> nodes(meshes, 0);
    std::vector<uint32_t> order;
    double placed = 0.0;
    for (uint32_t g = 0; g < meshes; ++g) {
        if (uses[g] < MESH_COLUMN_USES) continue;
        nodes[g] = size_t(nodeCount(store.geometries[g].mesh->root));
        placed += double(nodes[g]) * double(uses[g]);
        order.push_back(g);
    }
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return uses[a] > uses[b]; });
    size_t budget = size_t(std::min(placed * MESH_COLUMN_SHARE, double(MESH_COLUMN_NODES)));
    // Copies given up still cost their work: all attempts together copy at most twice the room.
    size_t work = 2 * budget;
    for (const uint32_t g : order) {
        const Geometry& mesh = *store.geometries[g].mesh;
        const size_t room = std::min({budget, work, nodes[g] * MESH_COLUMN_NODES_PER_NODE});
        if (isLeaf(mesh.root) || room < 64) continue;
        ColumnGrid* grid = buildColumns(mesh.root, mesh.bounds, std::clamp<size_t>(nodes[g] / 4, 16, 65536), room, copied);
        work -= std::min(work, copied);
        if (!grid && work >= room) {
            grid = buildColumns(mesh.root, mesh.bounds, std::clamp<size_t>(nodes[g] / 16, 4, 16384), room, copied);
            work -= std::min(work, copied);
        }
        if (!grid) continue;
        budget -= grid->nodes.size();
        tree.meshColumns[g] = grid;
    }
}

}  // namespace

void buildSceneBvh(ModelStore& store, TaskPool* pool) {
    releaseSceneBvh(store);
    const int32_t count = int32_t(store.units.count);
    std::vector<Box3> boxes;
    boxes.reserve(size_t(count));
    for (const Unit& u : store.units.items()) boxes.push_back(unitBox(store, u));

    auto* tree = new SceneBvh();
    if (count > 0) {
        tree->bounds = boxes[0];
        for (int32_t i = 1; i < count; ++i) {
            growBox(tree->bounds, boxes[size_t(i)].min);
            growBox(tree->bounds, boxes[size_t(i)].max);
        }
    }
    tree->unitCount = count;
    tree->leafUnits = new int32_t[size_t(std::max(count, 1))];
    for (int32_t i = 0; i < count; ++i) tree->leafUnits[i] = i;
    SceneBuild b{*tree, boxes, {}, {}};
    buildSceneNode(b, tree->root, tree->bounds, 0, count, 0);
    tree->casts = new UnitCast[size_t(std::max(count, 1))];
    std::vector<uint32_t> uses(store.geometries.count, 0);
    for (int32_t i = 0; i < count; ++i) {
        const Unit& u = store.units[uint32_t(i)];
        UnitCast& c = tree->casts[i];
        for (int col = 0; col < 4; ++col)
            for (int row = 0; row < 3; ++row) c.inverse[3 * col + row] = u.inverseTransform.m[4 * col + row];
        const Geometry* mesh = u.geometry >= 0 && uint32_t(u.geometry) < store.geometries.count
                                   ? store.geometries[uint32_t(u.geometry)].mesh
                                   : nullptr;
        c.mesh = mesh && mesh->triangleCount > 0 ? mesh : nullptr;
        c.geometry = uint32_t(u.geometry);
        if (c.mesh) ++uses[c.geometry];
    }
    buildAllColumns(store, *tree, uses);
    // Segments of the ray query rarely reach both sides of the scene's upper splits; a grid of a
    // few dozen cells per node lets most of them begin well below the root.
    tree->empty = buildEmptySpace(store, pool);
    tree->starts = new StartGrid();
    buildStartGrid(*tree->starts, tree->root, tree->bounds, cellTarget(tree->root, 32, size_t(1) << 20));
    store.sceneBvh = tree;
    store.bounds = tree->bounds;
}

void releaseSceneBvh(ModelStore& store) {
    SceneBvh* tree = store.sceneBvh;
    if (!tree) return;
    releaseSubtree(tree->root);
    delete[] tree->leafUnits;
    delete[] tree->casts;
    delete tree->columns;
    for (uint32_t g = 0; g < tree->meshColumnCount; ++g) delete tree->meshColumns[g];
    delete[] tree->meshColumns;
    delete tree->starts;
    delete tree->empty;
    delete tree;
    store.sceneBvh = nullptr;
}
