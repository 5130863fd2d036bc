// The recursion of a mesh's hierarchy build and the nodes it makes. A node of the sweep limit
// or more is split by moving its ids between the two working orders; a range below it has its
// tables gathered and sorted once (mesh_build_sort) and is split on its sorted lists. Either
// way the split comes from the split search (mesh_build_split.h), inlined here.
#include "raycast/mesh_build_nodes.h"

#include <emmintrin.h>

#include <cstring>

#include "raycast/mesh_build.h"
#include "raycast/mesh_build_sort.h"
#include "raycast/mesh_build_split.h"
#include "raycast/node_pool.h"

void packLeaf(BvhNode& node, uint32_t first, uint32_t count) {
    node.word = (node.word & 7u) | (((count < 128 ? count : 0u) | first * 128u) * 8u);
}

namespace meshbuild {

namespace {

constexpr int32_t FALLBACK_LEAF = 16;     // without a split, ranges below this become leaves

// What a node of the recursion is built from.
struct NodeTask {
    Box3 box;
    CentreSum sum;     // of the node's triangle centres
    int32_t start;     // the node's range: places start to start + count - 1 of the leaf order
    int32_t count;
    int32_t depth;
    bool chunkDone;    // the node lies in a draw chunk already
    // A node of the sweep limit or more: ids holds its range of the working order (at start);
    // spare is the other order, which the split fills.
    int32_t* ids = nullptr;
    int32_t* spare = nullptr;
    // A node of a range below the sweep limit: sweep points at the node's stretch of its lists,
    // sweepSpare at the same stretch of the other list set, which a split fills; reversed is
    // set when the node's working order runs by descending local number. known, when set, is
    // the scan of the parent, which an empty-space cut left with the same triangles and lists.
    bool reversed = false;
    LocalIndex* sweep = nullptr;
    LocalIndex* sweepSpare = nullptr;
    const NodeScan* known = nullptr;
};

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

// A node of a range below the sweep limit (task.sweep and its fellows set). The task's
// scalars are read into locals first: the side marks are byte stores, which could alias it.
void buildLocalNode(MeshBuild& b, BvhNode& node, const NodeTask& task) {
    const Box3& box = task.box;
    const CentreSum& sum = task.sum;
    const int32_t start = task.start, count = task.count, depth = task.depth;
    bool chunkDone = task.chunkDone;
    const bool reversed = task.reversed;
    LocalIndex* const sweep = task.sweep;
    LocalIndex* const sweepSpare = task.sweepSpare;
    const NodeScan* const known = task.known;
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
        NodeTask next{childBox, childSum, start + offset, n, depth + 1, chunkDone};
        next.reversed = childReversed;
        next.sweep = childSweep + offset;
        next.sweepSpare = childSweepSpare + offset;
        next.known = oneSided ? &scan : nullptr;
        buildLocalNode(b, c, next);
    };
    child(pair[0], leftBox, 0, nL, reversed, leftSum);
    child(pair[1], rightBox, nL, count - nL, halved ? reversed : !reversed, rightSum);
    markEmptyChildren(node);
}

// A node of any range (task.ids and task.spare set); a range below the sweep limit continues
// on its own copy of its records.
void buildMeshNode(MeshBuild& b, BvhNode& node, const NodeTask& task) {
    const Box3& box = task.box;
    const CentreSum& sum = task.sum;
    const int32_t start = task.start, count = task.count, depth = task.depth;
    bool chunkDone = task.chunkDone;
    int32_t* const ids = task.ids;
    int32_t* const spare = task.spare;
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
        NodeTask local{box, sum, start, count, depth, chunkDone};
        local.sweep = b.sweepA;
        local.sweepSpare = b.sweepB;
        buildLocalNode(b, node, local);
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
    NodeTask left{box, leftSum, start, nL, depth + 1, chunkDone, childIds, childSpare};
    left.box.max[axis] = clip[0];
    buildMeshNode(b, pair[0], left);
    NodeTask right{box, rightSum, start + nL, count - nL, depth + 1, chunkDone, childIds, childSpare};
    right.box.min[axis] = clip[1];
    buildMeshNode(b, pair[1], right);
    markEmptyChildren(node);
}

// Triangles ahead of the record pass whose positions are fetched.
constexpr size_t RECORD_FETCH_AHEAD = 16;

// Tables of a range below the sweep limit: centres, ids, sort scratch, extents, gaps, two
// list sets, side marks (each size a multiple of the next one's alignment).
constexpr size_t ENTRIES = size_t(SWEEP_LIMIT);
constexpr size_t CENTRE_BYTES = ENTRIES * 4 * sizeof(float);
constexpr size_t ID_BYTES = ENTRIES * sizeof(int32_t);
constexpr size_t WORD_BYTES = ENTRIES * sizeof(uint64_t);
constexpr size_t EXTENT_BYTES = 3 * size_t(SWEEP_LIMIT) * sizeof(Extent);
constexpr size_t LIST_BYTES = NODE_LISTS * size_t(SWEEP_LIMIT) * sizeof(LocalIndex);
constexpr size_t GAP_BYTES = 3 * size_t(SWEEP_LIMIT) * sizeof(Gap);
constexpr size_t COUNT_BYTES = SORT_COUNTS * sizeof(uint32_t);
constexpr size_t RUN_BYTES = 3 * (ENTRIES + 1) * sizeof(LocalIndex);
constexpr size_t LOCAL_TABLE_BYTES = CENTRE_BYTES + ID_BYTES + 2 * WORD_BYTES + EXTENT_BYTES + GAP_BYTES +
                                     2 * LIST_BYTES + COUNT_BYTES + RUN_BYTES + 2 * size_t(SWEEP_LIMIT) +
                                     size_t(SWEEP_LIMIT) * sizeof(LocalIndex);

}  // namespace

size_t localTableBytes() { return (LOCAL_TABLE_BYTES + 15) & ~size_t(15); }

const int32_t* buildHierarchy(Geometry& g, const Triangle* source, int32_t count, BuildTables tables,
                              char* localTables) {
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

    char* cursor = localTables;
    const auto take = [&cursor](size_t bytes) {
        char* p = cursor;
        cursor += bytes;
        return p;
    };
    MeshBuild b{g, records, tables.centres, reinterpret_cast<int32_t*>(g.frontMaterialRuns)};
    // The back material runs are not needed before the final copy: they hold the scan's marks.
    b.sides = reinterpret_cast<uint8_t*>(g.backMaterialRuns);
    b.localCentres = reinterpret_cast<float*>(take(CENTRE_BYTES));
    b.localIds = reinterpret_cast<int32_t*>(take(ID_BYTES));
    b.sortWords = reinterpret_cast<uint64_t*>(take(WORD_BYTES));
    b.sortWordsTemp = reinterpret_cast<uint64_t*>(take(WORD_BYTES));
    b.extents = reinterpret_cast<Extent*>(take(EXTENT_BYTES));
    b.gaps = reinterpret_cast<Gap*>(take(GAP_BYTES));
    b.sweepA = reinterpret_cast<LocalIndex*>(take(LIST_BYTES));
    b.sweepB = reinterpret_cast<LocalIndex*>(take(LIST_BYTES));
    b.sortCounts = reinterpret_cast<uint32_t*>(take(COUNT_BYTES));
    b.sortRunStarts = reinterpret_cast<LocalIndex*>(take(RUN_BYTES));
    b.side = reinterpret_cast<uint8_t*>(take(SWEEP_LIMIT));
    b.meanSides = reinterpret_cast<uint8_t*>(take(SWEEP_LIMIT));
    b.workingOrder = reinterpret_cast<LocalIndex*>(take(size_t(SWEEP_LIMIT) * sizeof(LocalIndex)));
    {
        // The nodes come from runs of pairs reserved for this thread, not one locked call each.
        NodePairCache nodes;
        buildMeshNode(b, g.root, NodeTask{g.bounds, sum, 0, count, 0, false, idsA, idsB});
    }
    return b.leafOrder;
}

}  // namespace meshbuild
