/*
 * Turns a ModelDescription into engines for ray queries: an owner holding materials, meshes and
 * units, and one worker engine per thread. Each mesh is built once and the workers' geometry
 * entries copy its pointer, while materials, units and the scene hierarchy are made again for
 * every engine. Destruction follows the same split: the workers let go of the shared meshes first,
 * then the owner deletes them.
 */
#include "tools/importer/trace_scene.h"

#include "raycast/mesh_build.h"
#include "raycast/scene_prepare.h"
#include "scene/model_store_ops.h"

namespace {

void fillUnits(Engine& engine, const ModelDescription& model) {
    for (const UnitDescription& u : model.units) {
        Unit unit = u.record;
        // The record is a copy, so clearing its pointers leaves the description as it was and
        // keeps the engine from using pixels or batches it did not set up.
        unit.textureA.pixels = nullptr;
        unit.textureB.pixels = nullptr;
        unit.frontBatches = nullptr;
        unit.backBatches = nullptr;
        unit.inverseTransform = inverseTransformOf(unit.transform, Mat4::identity());
        engine.store.units.append(unit);
    }
}

}  // namespace

void buildTraceScene(const ModelDescription& model, size_t threadCount, TraceScene& out) {
    out.owner = std::make_unique<Engine>();
    Engine& engine = *out.owner;
    ModelStore& store = engine.store;
    // The two default materials, then the model's.
    Material plain = plainMaterial(Vec4{1, 1, 1, 1});
    store.materials.append(plain);
    store.materials.append(plain);
    for (const MaterialDescription& m : model.materials) {
        Material record = m.record;
        record.textureA.pixels = nullptr;
        record.textureB.pixels = nullptr;
        store.materials.append(record);
    }
    // Taken after the last append, so the pointer stays right even if appending moved the storage;
    // buildGeometry below gets the address of this field.
    store.materialTable = store.materials.storage;
    for (const MeshDescription& mesh : model.meshes) {
        auto* geometry = new Geometry();
        buildGeometry(*geometry, mesh.triangles.data(), int32_t(mesh.triangles.size()), &store.materialTable);
        store.geometries.append(GeometryEntry{mesh.word0, mesh.word1, geometry, mesh.word3});
    }
    fillUnits(engine, model);
    buildSceneBvh(engine);
    // Grows from the empty box over the world of all units; a model without units leaves it empty.
    out.bounds = emptyBox();
    for (const Unit& u : store.units.items()) {
        const Box3 b = unitBox(engine, u);
        growBox(out.bounds, b.min);
        growBox(out.bounds, b.max);
    }
    // With threadCount 0 no worker is made and forThread answers the owner for every index.
    for (size_t i = 0; i < threadCount; ++i) {
        auto worker = std::make_unique<Engine>();
        for (const Material& m : store.materials.items()) worker->store.materials.append(m);
        worker->store.materialTable = worker->store.materials.storage;
        for (const GeometryEntry& g : store.geometries.items()) worker->store.geometries.append(g);
        fillUnits(*worker, model);
        buildSceneBvh(*worker);
        out.threads.push_back(std::move(worker));
    }
}

TraceScene::~TraceScene() {
    for (auto& worker : threads) {
        releaseSceneBvh(*worker);
        worker->store.geometries.clear();   // the meshes belong to the owner
    }
    // A TraceScene that was never built has no owner and nothing to release.
    if (!owner) return;
    releaseSceneBvh(*owner);
    for (GeometryEntry& g : owner->store.geometries.items()) {
        if (!g.mesh) continue;
        releaseGeometry(*g.mesh);
        delete g.mesh;
        g.mesh = nullptr;
    }
}
