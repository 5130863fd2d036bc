// The scene hierarchy: one leaf per unit, split like the mesh hierarchy with its own costs.
//
// An empty-space cut can leave a child's box exactly as it was (the tight box already lies
// within 0.0001 of both faces and still fills less than 60 % of it); the same node would then
// be split again forever. Such a cut is refused, and below the depth limit every range is
// halved by count, so the build always ends with leaves of at most one unit.
#include "raycast/scene_bvh.h"
#include "raycast/split_cost.h"

#include <algorithm>
#include <vector>

#include "raycast/mesh_build.h"
#include "render/engine/engine.h"

namespace {

constexpr float CLIP_MARGIN = 0.0001f;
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

}  // namespace

Box3 unitBox(const Engine& engine, const Unit& unit) {
    const ModelStore& store = engine.store;
    const Geometry* mesh = unit.geometry >= 0 && uint32_t(unit.geometry) < store.geometries.count
                               ? store.geometries[uint32_t(unit.geometry)].mesh
                               : nullptr;
    Box3 box;
    if (mesh && mesh->triangleCount > 0) {
        const Vec4 a = transformPoint(unit.transform, mesh->bounds.min);
        const Vec4 c = transformPoint(unit.transform, mesh->bounds.max);
        for (int i = 0; i < 3; ++i) {
            box.min[i] = std::min(a[i], c[i]);
            box.max[i] = std::max(a[i], c[i]);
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

void buildSceneBvh(Engine& engine) {
    releaseSceneBvh(engine);
    ModelStore& store = engine.store;
    const int32_t count = int32_t(store.units.count);
    std::vector<Box3> boxes;
    boxes.reserve(size_t(count));
    for (const Unit& u : store.units.items()) boxes.push_back(unitBox(engine, u));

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
    tree->candidates = new int32_t[size_t(std::max(count, 1))];
    store.sceneBvh = tree;
    engine.modelBounds = tree->bounds;
}

void releaseSceneBvh(Engine& engine) {
    SceneBvh* tree = engine.store.sceneBvh;
    if (!tree) return;
    releaseSubtree(tree->root);
    delete[] tree->leafUnits;
    delete[] tree->candidates;
    delete tree;
    engine.store.sceneBvh = nullptr;
}
