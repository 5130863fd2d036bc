/*
 * Copies a model description into the store that ray queries read, and releases what that build
 * allocated. Materials go in first, then meshes, which are given the address of the material
 * table, then units, and last the hierarchy and bounds computed over them. The destructor undoes
 * the hierarchy and the meshes.
 */
#include "tools/importer/trace_scene.h"

#include "raycast/mesh_build.h"
#include "raycast/scene_bvh.h"
#include "raycast/scene_prepare.h"
#include "scene/unit_keys.h"

namespace {

void fillUnits(ModelStore& store, const ModelDescription& model) {
    for (const UnitDescription& u : model.units) {
        Unit unit = u.record;
        unit.textureA.pixels = nullptr;
        unit.textureB.pixels = nullptr;
        unit.frontBatches = nullptr;
        unit.backBatches = nullptr;
        // Derived here from the unit's own transform, so the value in the record is not relied on.
        unit.inverseTransform = inverseTransformOf(unit.transform, Mat4::identity());
        store.units.append(unit);
    }
}

}  // namespace

void buildTraceScene(const ModelDescription& model, TraceScene& out) {
    ModelStore& store = out.store;
    // The two default materials, then the model's.
    Material plain = plainMaterial(Vec4{1, 1, 1, 1});
    // Appended twice to fill slots 0 and 1, so the model's material 0 lands in slot 2.
    store.materials.append(plain);
    store.materials.append(plain);
    for (const MaterialDescription& m : model.materials) {
        Material record = m.record;
        record.textureA.pixels = nullptr;
        record.textureB.pixels = nullptr;
        store.materials.append(record);
    }
    store.materialTable = store.materials.storage;
    for (const MeshDescription& mesh : model.meshes) {
        auto* geometry = new Geometry();
        buildGeometry(*geometry, mesh.triangles.data(), int32_t(mesh.triangles.size()), &store.materialTable);
        store.geometries.append(GeometryEntry{mesh.word0, mesh.word1, geometry, mesh.word3});
    }
    fillUnits(store, model);
    buildSceneBvh(store);
    // Starting from the empty box, a model without units keeps empty bounds.
    out.bounds = emptyBox();
    for (const Unit& u : store.units.items()) {
        const Box3 b = unitBox(store, u);
        growBox(out.bounds, b.min);
        growBox(out.bounds, b.max);
    }
}

TraceScene::~TraceScene() {
    releaseSceneBvh(store);
    for (GeometryEntry& g : store.geometries.items()) {
        if (!g.mesh) continue;
        releaseGeometry(*g.mesh);
        delete g.mesh;
        g.mesh = nullptr;
    }
}
