// The preparation pass over the whole scene after a model is read (and whenever the renderer
// asks for one).
#include "raycast/scene_prepare.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/task_pool.h"
#include "scene/mesh.h"
#include "scene/model_store.h"

namespace {

constexpr float REFLECTOR_DOT = 0.995f;
constexpr float REFLECTOR_DISTANCE_SQUARED = 576.0f;   // distances within 24
// The material bits that place a unit in the draw order, and the factor that lifts their sum
// above the geometry index in the order key.
constexpr uint32_t ORDER_FLAGS = MATERIAL_CUTOUT | MATERIAL_TRANSLUCENT | MATERIAL_ADDITIVE | MATERIAL_BLENDED;
constexpr uint32_t ORDER_FLAG_SCALE = 4096;
// Units whose key has these bits put larger ones later; the others larger ones earlier.
constexpr uint32_t LARGE_LATER_BITS = (MATERIAL_TRANSLUCENT | MATERIAL_ADDITIVE | MATERIAL_BLENDED) * ORDER_FLAG_SCALE;
constexpr uint32_t NO_REFLECTOR_PROGRAM_FRONT = 2;
constexpr uint32_t NO_REFLECTOR_PROGRAM_BACK = 3;

const Geometry* meshOf(const ModelStore& store, const Unit& unit) {
    if (unit.geometry < 0 || uint32_t(unit.geometry) >= store.geometries.count) return nullptr;
    return store.geometries[uint32_t(unit.geometry)].mesh;
}

const Material* materialAt(const ModelStore& store, uint32_t index) {
    return index < store.materials.count ? &store.materials[index] : nullptr;
}

uint32_t flagsOf(const ModelStore& store, uint32_t index) {
    const Material* m = materialAt(store, index);
    return m ? m->flags : 0;
}

// Keys of the positions of a chunk, expanded from the unit's runs of that chunk.
void expandRuns(const DrawBatch* runs, const DrawChunk& chunk, std::vector<uint32_t>& out) {
    out.assign(size_t(chunk.triangleCount), 0u);
    if (!runs) return;
    const DrawBatch* run = runs + chunk.firstTriangle;
    for (int32_t j = 0; j < chunk.triangleCount; ++run) {
        const uint32_t end = std::min<uint32_t>(uint32_t(chunk.triangleCount), uint32_t(j) + run->count);
        if (run->count == 0) break;   // runs of a chunk always cover it; never loop on damage
        for (; uint32_t(j) < end; ++j) out[size_t(j)] = run->key;
    }
}

// One side of a mirror triangle met by the walk: its world corners in the triangle's order and
// the side (1 front, -1 back).
struct MirrorSide {
    Vec4 world[3];
    float sign;
};

// What the walk over a run of units finds: how far each probe must reach, and the mirror sides
// in walk order. Parts are walked at once and merged in unit order, so the reflectors come out
// as one walk over all units would make them (the reach is a maximum, which any order gives).
struct WalkPart {
    uint32_t firstUnit = 0, endUnit = 0;
    std::vector<float> reach;   // by probe index
    std::vector<MirrorSide> mirrors;
};

void extendReach(WalkPart& part, const ModelStore& store, uint32_t key, const Vec4 world[3]) {
    const uint32_t p = key & 0xFF;
    if (p == 0 || p >= store.irradiance.count) return;
    const Vec4& position = store.irradiance[p].position;
    float& reach = part.reach[p];
    for (int k = 0; k < 3; ++k) {
        const float d = length3(sub3(world[k], position));
        if (d > reach) reach = d;
    }
}

// Every position of every unit's mesh in the part, keys read chunk by chunk from the unit's runs.
void walkUnits(const ModelStore& store, WalkPart& part) {
    part.reach.assign(store.irradiance.count, 0.0f);
    std::vector<uint32_t> frontKeys, backKeys;
    for (uint32_t u = part.firstUnit; u < part.endUnit; ++u) {
        const Unit& unit = store.units[u];
        const Geometry* g = meshOf(store, unit);
        if (!g || g->triangleCount <= 0 || !g->chunks) continue;
        for (const DrawChunk& chunk : g->chunks->items()) {
            expandRuns(unit.frontBatches, chunk, frontKeys);
            expandRuns(unit.backBatches, chunk, backKeys);
            for (int32_t j = 0; j < chunk.triangleCount; ++j) {
                const int32_t position = chunk.firstTriangle + j;
                const Triangle& triF = g->triangles[g->frontOrder[position]];
                const Triangle& triB = g->triangles[g->backOrder[position]];
                const Material* mF = materialAt(store, triF.frontMaterial);
                const Material* mB = materialAt(store, triB.backMaterial);
                if (!mF || !mB) continue;
                if (mF->frontProgram == int32_t(NO_REFLECTOR_PROGRAM_FRONT) &&
                    mB->backProgram == int32_t(NO_REFLECTOR_PROGRAM_BACK))
                    continue;
                const uint32_t keyF = frontKeys[size_t(j)], keyB = backKeys[size_t(j)];
                MirrorSide front{{}, 1.0f}, back{{}, -1.0f};
                for (int k = 0; k < 3; ++k) {
                    front.world[k] = transformPoint(unit.transform, triF.position[k]);
                    back.world[k] = transformPoint(unit.transform, triB.position[k]);
                }
                if ((keyF & 0xFF) == 0 && mF->frontProgram != int32_t(NO_REFLECTOR_PROGRAM_FRONT) &&
                    (mF->flags & MATERIAL_REFLECTOR))
                    part.mirrors.push_back(front);
                if (store.litBackSides && (keyB & 0xFF) == 0 &&
                    mB->backProgram != int32_t(NO_REFLECTOR_PROGRAM_BACK) && (mB->flags & MATERIAL_REFLECTOR))
                    part.mirrors.push_back(back);
                extendReach(part, store, keyF, front.world);
                extendReach(part, store, keyB, back.world);
            }
        }
    }
}

// Adds one mirror side to the reflector of its plane; degenerate triangles have no plane and no
// area and are left out. A back side's points are listed in reverse, so that they too wind
// counter-clockwise seen from the side.
void addMirror(ModelStore& store, const MirrorSide& side) {
    const Vec4* w = side.world;
    const Vec4 n = cross3(sub3(w[0], w[2]), sub3(w[1], w[2]));
    const float len = length3(n);
    if (!(len > 0.0f) || !std::isfinite(len)) return;
    const Vec4 unit = scale3(n, 1.0f / len);
    const float normal[3] = {side.sign * unit.x, side.sign * unit.y, side.sign * unit.z};
    Reflector& r = findReflector(store, normal, side.sign * dot3(unit, w[0]));
    const bool front = side.sign > 0.0f;
    r.vertexList->append(w[front ? 0 : 2]);
    r.vertexList->append(w[1]);
    r.vertexList->append(w[front ? 2 : 0]);
    r.area += len;
}

// Given no pool, below this many triangles the walk runs on the calling thread: starting
// workers would cost more than they save.
constexpr int64_t PARALLEL_WALK_TRIANGLES = 100000;
// Parts per worker, so that a part of large meshes does not leave the others idle.
constexpr unsigned PARTS_PER_WORKER = 4;

// Per unit index u, the triangles of the units before u (and in all, at the unit count).
std::vector<int64_t> trianglesBefore(const ModelStore& store) {
    std::vector<int64_t> before(size_t(store.units.count) + 1, 0);
    for (uint32_t u = 0; u < store.units.count; ++u) {
        const Geometry* g = meshOf(store, store.units[u]);
        before[u + 1] = before[u] + (g ? std::max(g->triangleCount, 0) : 0);
    }
    return before;
}

// Runs of units in order, each with about the same number of triangles.
std::vector<WalkPart> splitWalk(const std::vector<int64_t>& before, unsigned parts) {
    const uint32_t unitCount = uint32_t(before.size() - 1);
    std::vector<WalkPart> out;
    uint32_t first = 0;
    for (unsigned k = 1; k <= parts && first < unitCount; ++k) {
        const int64_t goal = before[unitCount] * int64_t(k) / int64_t(parts);
        uint32_t end = first + 1;
        while (end < unitCount && before[end] < goal) ++end;
        if (k == parts) end = unitCount;
        WalkPart& part = out.emplace_back();
        part.firstUnit = first;
        part.endUnit = end;
        first = end;
    }
    return out;
}

// The reach of every probe and the reflectors of every mirror side, from all units.
void walkReachAndMirrors(ModelStore& store, TaskPool* pool) {
    const std::vector<int64_t> before = trianglesBefore(store);
    std::optional<TaskPool> ownPool;
    if (!pool && before.back() >= PARALLEL_WALK_TRIANGLES) pool = &ownPool.emplace(defaultWorkerCount());
    const unsigned workers = pool ? pool->workerCount() : 1u;
    std::vector<WalkPart> parts = splitWalk(before, workers == 1 ? 1u : workers * PARTS_PER_WORKER);
    if (parts.size() <= 1) {
        for (WalkPart& part : parts) walkUnits(store, part);
    } else {
        const ModelStore& records = store;
        for (WalkPart& part : parts)
            pool->submit([&records, &part] {
                walkUnits(records, part);
                return true;
            });
        pool->waitAll();
    }
    for (const WalkPart& part : parts) {
        for (uint32_t p = 1; p < store.irradiance.count; ++p) {
            float& w = store.irradiance[p].position.w;
            if (part.reach[p] > w) w = part.reach[p];
        }
        for (const MirrorSide& side : part.mirrors) addMirror(store, side);
    }
}

}  // namespace

uint32_t unitOrderKey(const ModelStore& store, uint32_t unitIndex) {
    const Unit& unit = store.units[unitIndex];
    const Geometry* g = meshOf(store, unit);
    uint32_t sum = 0;
    if (g && g->triangleCount > 0) {
        const int32_t last = g->triangleCount - 1;
        uint32_t f = g->triangles[g->frontOrder[last]].frontMaterial;
        uint32_t b = g->triangles[g->backOrder[last]].backMaterial;
        if (f == 0) f = uint32_t(unit.material);
        if (b == 0) b = uint32_t(unit.material);
        sum = (flagsOf(store, f) & ORDER_FLAGS) + (flagsOf(store, b) & ORDER_FLAGS);
    }
    uint32_t key = sum * ORDER_FLAG_SCALE + uint32_t(unit.geometry);
    if (sum != 0 && g) {
        const Vec4 lo = transformPoint(unit.transform, g->bounds.min);
        const Vec4 hi = transformPoint(unit.transform, g->bounds.max);
        const float size = length3(sub3(hi, lo)) * 256.0f;
        const uint32_t steps = uint32_t(truncateToInt(size / (2.0f * store.farDistance)));
        key += ((key & LARGE_LATER_BITS) ? steps : (steps ^ 255u)) << 20;
    }
    return key;
}

Reflector& findReflector(ModelStore& store, const float normal[3], float distance) {
    GrowArray<Reflector>& list = store.reflectors;
    for (Reflector& r : list.items()) {
        const float dot = r.normal[0] * normal[0] + r.normal[1] * normal[1] + r.normal[2] * normal[2];
        const float gap = r.distance - distance;
        if (dot > REFLECTOR_DOT && gap * gap < REFLECTOR_DISTANCE_SQUARED) {
            if (r.distance < distance) r.distance = distance;
            return r;
        }
    }
    Reflector r{};
    r.normal[0] = normal[0];
    r.normal[1] = normal[1];
    r.normal[2] = normal[2];
    r.distance = distance;
    r.vertexList = new GrowArray<Vec4>(6);
    return list.append(r);
}

void releaseUnitOrder(ModelStore& store) {
    std::free(store.unitOrder);
    store.unitOrder = nullptr;
}

void prepareScene(ModelStore& store, TaskPool* pool) {
    // 1. The meshes' material table (the renderer's own bases are its caller's to refresh).
    store.materialTable = store.materials.storage;

    // 2. Unit order by ascending key, compared unsigned (a wrapped signed difference is no
    // consistent order for keys 2^31 or more apart); equal keys keep unit order.
    const uint32_t unitCount = store.units.count;
    if (!store.unitOrder) {
        store.unitOrder = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * std::max<size_t>(unitCount, 1)));
        if (!store.unitOrder) std::abort();
        std::vector<uint32_t> keys(unitCount);
        for (uint32_t u = 0; u < unitCount; ++u) {
            store.unitOrder[u] = int32_t(u);
            keys[u] = unitOrderKey(store, u);
        }
        std::stable_sort(store.unitOrder, store.unitOrder + unitCount,
                         [&keys](int32_t a, int32_t b) { return keys[size_t(a)] < keys[size_t(b)]; });
    }

    // 3. The scene hierarchy and the model bounds.
    if (!store.sceneBvh) buildSceneBvh(store, pool);
    store.bounds = store.sceneBvh->bounds;

    // 4. Material 0 is a copy of material 1.
    if (store.materials.count >= 2) store.materials[0] = store.materials[1];

    // 5. Reaches and reflectors start afresh.
    for (uint32_t p = 1; p < store.irradiance.count; ++p) store.irradiance[p].position.w = 0.0f;
    for (Reflector& r : store.reflectors.items()) {
        delete r.vertexList;
        r.vertexList = nullptr;
    }
    store.reflectors.clear();
    store.reflectorVertices.clear();

    // 6. Every position of every unit's mesh: the probes' reach and the mirror sides.
    walkReachAndMirrors(store, pool);

    // 7. Collect every reflector's points, with the centre and radius of their box.
    for (Reflector& r : store.reflectors.items()) {
        r.firstVertex = int32_t(store.reflectorVertices.count);
        Box3 box;
        if (r.vertexList && r.vertexList->count > 0) {
            box.min = box.max = (*r.vertexList)[0];
            for (const Vec4& p : r.vertexList->items()) {
                growBox(box, p);
                store.reflectorVertices.append(p);
            }
            const Vec4 centre = scale3(add3(box.min, box.max), 0.5f);
            r.center[0] = centre.x;
            r.center[1] = centre.y;
            r.center[2] = centre.z;
            r.radius = 0.5f * length3(sub3(box.max, box.min));
        }
        r.endVertex = int32_t(store.reflectorVertices.count);
        delete r.vertexList;
        r.vertexList = nullptr;
    }

    // 8. Largest groups first; small ones are dropped (their points stay in the vertex list).
    std::stable_sort(store.reflectors.begin(), store.reflectors.end(),
                     [](const Reflector& a, const Reflector& b) { return a.area > b.area; });
    uint32_t keep = 0;
    const uint32_t count = store.reflectors.count;
    const float largest = count ? store.reflectors[0].area : 0.0f;
    for (; keep < count; ++keep) {
        const float area = store.reflectors[keep].area;
        if (keep == uint32_t(MAX_REFLECTORS) || area < 0.001f || (keep >= 32 && area < 0.05f * largest) ||
            area < 0.005f * largest)
            break;
    }
    store.reflectors.count = keep;

    // 9. A probe reaches twice as far as its farthest triangle corner.
    for (uint32_t p = 1; p < store.irradiance.count; ++p) store.irradiance[p].position.w *= 2.0f;
}
