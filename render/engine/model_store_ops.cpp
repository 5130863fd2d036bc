/*
 * Takes the engine's model store through its life: emptied and given defaults, its units
 * processed, handed to the renderer, and stripped of its GL objects. A reset frees what the last
 * model owned and leaves placeholders at index 0 of the lights, irradiance records and materials,
 * which is why loops here over records and materials that release or search start at 1. Unit
 * processing then derives each unit's inverse, batches and probe from its mesh and the store.
 * Finishing a load mainly raises flags that the next frame acts on. Teardown keeps arrays and
 * pixels, so a reset must still follow to free them.
 */
#include "render/engine/model_store_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/debug_trace.h"
#include "common/hash.h"
#include "common/large_block.h"
#include "raycast/draw_batching.h"
#include "raycast/mesh_build.h"
#include "raycast/scene_bvh.h"
#include "raycast/scene_prepare.h"
#include "render/engine/engine.h"
#include "render/load_resources.h"
#include "scene/mesh.h"
#include "scene/wave_tables.h"

namespace {

// A unit slot owns one texture and its pixels.
void releaseUnitSlot(Engine& engine, TextureSlot& s, bool keepPixels) {
    // A slot with no components or with index 0 is treated as holding no pool texture.
    if (s.components != 0 && s.textureIndex != 0) {
        releasePoolTextures(engine.render.texturePool, s.textureIndex, 1);
        if (s.pixels) s.textureIndex = 0;   // uploaded again by the next set-up
    }
    if (!keepPixels) {
        // Clearing the pointer lets a later release pass over the same slot without freeing twice.
        std::free(s.pixels);
        s.pixels = nullptr;
    }
}

// A material slot owns frames consecutive textures and their pixels.
void releaseMaterialSlot(Engine& engine, TextureSlot& s, bool keepPixels) {
    if (s.components != 0 && s.textureIndex != 0) {
        TexturePool& pool = engine.render.texturePool;
        // A frame count of 0 still stands for one texture, so at least one goes back to the pool.
        const int32_t frames = std::max(s.frames, 1);
        releasePoolTextures(pool, s.textureIndex, frames);
        pool.generated = std::max(pool.generated - frames, 0);
        if (s.pixels) s.textureIndex = 0;
    }
    if (!keepPixels) {
        std::free(s.pixels);
        s.pixels = nullptr;
    }
}

void releaseModelTextures(Engine& engine, bool keepPixels) {
    ModelStore& s = engine.store;
    for (Unit& u : s.units) {
        releaseUnitSlot(engine, u.textureA, keepPixels);
        releaseUnitSlot(engine, u.textureB, keepPixels);
    }
    // Material 0 is a copy of material 1 and owns nothing of its own.
    for (uint32_t i = 1; i < s.materials.count; ++i) {
        releaseMaterialSlot(engine, s.materials[i].textureA, keepPixels);
        releaseMaterialSlot(engine, s.materials[i].textureB, keepPixels);
    }
    // Record 0 is the zero record that a reset appends.
    for (uint32_t i = 1; i < s.irradiance.count; ++i) releaseTexture(s.irradiance[i].cubeTexture);
}

void releaseReflectors(ModelStore& s) {
    for (Reflector& r : s.reflectors) {
        // The lists are deleted before the clear, because afterwards no entry would be left to
        // reach them by.
        delete r.vertexList;
        r.vertexList = nullptr;
    }
    s.reflectors.clear();
    s.reflectorVertices.clear();
}

// Runs on the first reset, while arraysCreated is false; later resets clear and refill the same
// arrays. Teardown reads the flag too, to leave a store that was never reset alone.
void createArrays(ModelStore& s) {
    s.geometries = GrowArray<GeometryEntry>(MODEL_ARRAY_CAPACITY);
    s.units = GrowArray<Unit>(MODEL_ARRAY_CAPACITY);
    s.lights = GrowArray<Light>(MODEL_ARRAY_CAPACITY);
    s.irradiance = GrowArray<IrrCacheRecord>(MODEL_ARRAY_CAPACITY);
    s.materials = GrowArray<Material>(MODEL_ARRAY_CAPACITY);
    s.arraysCreated = true;
}

}  // namespace

void resetModelStore(Engine& engine, float viewDistance, const Vec4& frontColour, const Vec4& backColour) {
    ModelStore& s = engine.store;
    releaseTexture(engine.skyBoxTexture);
    engine.uploads.dropModel();
    engine.skyNameHash = fnv1Hash("");
    if (!s.arraysCreated) createArrays(s);

    // Must run while units and materials are still listed, since their slots are the way to the
    // textures and pixels. The materials themselves are cleared further down, by setModelDefaults.
    releaseModelTextures(engine, false);
    for (Unit& u : s.units) {
        std::free(u.frontBatches);
        std::free(u.backBatches);
        u.frontBatches = u.backBatches = nullptr;
    }
    s.units.clear();

    s.lights.clear();
    s.lights.append(Light{});
    s.irradiance.clear();
    // Gives probe index 0 a valid record: processUnitOfMesh assigns 0 to a unit that has no record
    // within reach.
    s.irradiance.append(IrrCacheRecord{});

    releaseSceneBvh(s);
    releaseUnitOrder(s);
    releaseReflectors(s);

    for (GeometryEntry& g : s.geometries) {
        if (!g.mesh) continue;
        // Both releases need the mesh object, so the delete comes last.
        releaseGeometryBuffers(*g.mesh);
        releaseGeometry(*g.mesh);
        delete g.mesh;
        g.mesh = nullptr;
    }
    s.geometries.clear();
    // Unmapped after the loop above, when no mesh is left in the store that could point into a
    // block.
    for (const MappedBlock& b : s.triangleBlocks) unmapBlock(b.start, b.bytes);
    s.triangleBlocks.clear();
    engine.render.occluderPatches.clear();   // made from those meshes' triangles

    resetTexturePool(engine.render);
    setModelDefaults(engine, viewDistance, frontColour, backColour);
    s.modelVersion = 0;
    s.rendererSetupPending = false;
}

// Releases no textures or pixels itself, so call it only while the materials own none: after a
// reset, before any material is read.
void setModelDefaults(Engine& engine, float viewDistance, const Vec4& frontColour, const Vec4& backColour) {
    ModelStore& s = engine.store;
    // A view distance of 1000 gives 800. renderFrame replaces the value in each frame that draws a
    // model.
    s.farDistance = 0.8f * viewDistance;
    s.materials.clear();
    const Material m = defaultMaterial(frontColour, engine.render.whiteSlot, engine.render.neutralDudvSlot);
    s.materials.append(m);
    s.materials.append(m);
    // These are raw pointers into the arrays, taken after the appends; an append that moved the
    // storage would leave them stale.
    s.materialTable = s.materials.storage;
    engine.render.materials = s.materials.storage;
    engine.render.probes = s.irradiance.storage;
    engine.render.lights = s.lights.storage;
    s.frontColour = frontColour;
    s.backColour = backColour;
}

void processUnit(Engine& engine, uint32_t unitIndex, const Mat4& transform) {
    ModelStore& s = engine.store;
    if (unitIndex >= s.units.count) return;
    Unit& unit = s.units[unitIndex];
    if (unit.geometry < 0 || uint32_t(unit.geometry) >= s.geometries.count || !s.geometries[unit.geometry].mesh) return;
    // Comes after the checks, so a call that changes nothing also leaves the hierarchy in place.
    releaseSceneBvh(s);
    processUnitOfMesh(s, unit, *s.geometries[unit.geometry].mesh, transform);
}

void processUnitOfMesh(const ModelStore& s, Unit& unit, Geometry& mesh, const Mat4& transform) {
    unit.transform = transform;
    unit.inverseTransform = inverseTransformOf(transform, unit.inverseTransform);

    const size_t n = size_t(std::max(mesh.triangleCount, 0));
    // One block holds both key tables, front keys first and back keys from n on. For 100 triangles
    // that is 201 elements with the back keys at 100; the spare one keeps the block non-empty for
    // a mesh without triangles.
    std::unique_ptr<uint32_t[]> keys(new uint32_t[2 * n + 1]);
    computeTriangleKeys(s, unit, mesh, keys.get(), keys.get() + n);

    // Room for the worst case, one run per triangle. The minimum of one matters because malloc(0)
    // may answer null, which would end in the abort below.
    const size_t runBytes = sizeof(DrawBatch) * std::max<size_t>(n, 1);
    // Buffers from an earlier call are reused at their old size, so the unit's mesh must not have
    // gained triangles since.
    if (!unit.frontBatches) unit.frontBatches = static_cast<DrawBatch*>(std::malloc(runBytes));
    if (!unit.backBatches) unit.backBatches = static_cast<DrawBatch*>(std::malloc(runBytes));
    if (!unit.frontBatches || !unit.backBatches) std::abort();
    resortForUnit(mesh, unit.frontBatches, keys.get(), unit.backBatches, keys.get() + n);

    // The unit's own probe: the nearest record to its centre within its reach.
    const Vec4 centre = transformPoint(unit.transform, scale3(add3(mesh.bounds.min, mesh.bounds.max), 0.5f));
    // The reach is the full diagonal of the transformed box: a box of 3 by 4 by 0, placed without
    // scaling, reaches 5. The search compares squares, so it starts from 25.
    const float R = length3(transformDirection(unit.transform, sub3(mesh.bounds.max, mesh.bounds.min)));
    float best = R * R;
    unit.probe = 0;
    for (uint32_t k = 1; k < s.irradiance.count; ++k) {
        const Vec4 d = sub3(s.irradiance[k].position, centre);
        const float d2 = dot3(d, d);
        // Strictly nearer, so of two equally near records the lower index wins, and one exactly at
        // the reach is not taken.
        if (d2 < best) {
            best = d2;
            unit.probe = int32_t(k);
        }
    }
}

int finishLoad(Engine& engine, const char* skyName) {
    ModelStore& s = engine.store;
    if (s.units.empty()) return 0;
    fillWaveTables(waveTables());
    engine.uploads.modelArrays = true;

    // A name too long for the buffer is cut but still terminated, and null is stored as an empty
    // name. The hash is taken from the stored text, so the two agree.
    std::snprintf(s.skyName, sizeof s.skyName, "%s", skyName ? skyName : "");
    engine.skyNameHash = fnv1Hash(s.skyName);
    // While this is set, renderFrame marks its frame as the set-up frame, which frameDone leaves
    // out of the quality decision.
    s.rendererSetupPending = true;

    int64_t unitBytes = 0, geometryBytes = 0, materialBytes = 0;
    // The sums are widened to 64 bits before multiplying and serve the trace output alone. A 1024
    // by 1024 texture adds 8388608 bytes to the 288 of its unit.
    for (const Unit& u : s.units) unitBytes += 288 + 8 * int64_t(u.textureA.width) * u.textureA.height;
    for (const GeometryEntry& g : s.geometries)
        if (g.mesh) geometryBytes += 16 + 16 * int64_t(countBvhNodes(*g.mesh)) + 256 * int64_t(g.mesh->triangleCount);
    for (const Material& m : s.materials) {
        materialBytes += 240;
        for (const TextureSlot* t : {&m.textureA, &m.textureB})
            if (t->pixels) materialBytes += 4 * int64_t(t->width) * t->height;
    }
    debugTrace("Units memory: %lld bytes\n", static_cast<long long>(unitBytes));
    debugTrace("Geom memory: %lld bytes\n", static_cast<long long>(geometryBytes));
    debugTrace("Material memory: %lld bytes\n", static_cast<long long>(materialBytes));
    return 1;
}

void teardownModel(Engine& engine) {
    ModelStore& s = engine.store;
    if (!s.arraysCreated) return;
    releaseTexture(engine.skyBoxTexture);
    engine.uploads.dropModel();
    engine.skyNameHash = fnv1Hash("");
    releaseScenePrograms(engine.render);
    releaseModelTargets(engine.render);
    // Gives up the GL buffers only; the mesh objects stay listed for the next reset to delete.
    for (GeometryEntry& g : s.geometries)
        if (g.mesh) releaseGeometryBuffers(*g.mesh);
    releaseReflectors(s);
    releaseModelTextures(engine, true);
    resetTexturePool(engine.render);
    disableModelArrays();
}
