// An Engine whose model is made directly in code: materials, meshes and units with their
// transforms, for the scene hierarchy, ray query and preparation tests.
#pragma once

#include <memory>
#include <vector>

#include "raycast/support/fixtures.h"
#include "render/engine/engine.h"
#include "scene/model_writer.h"   // translation, scaling, rotationZ, multiply

// Inverse of an affine transform (3 x 3 part and translation).
Mat4 affineInverse(const Mat4& m);
// A turn by degrees about an axis through the origin (normalised here).
Mat4 rotationAbout(Vec4 axis, float degrees);

struct SceneFixture {
    std::unique_ptr<Engine> engine;

    // Materials 0 and 1 are the defaults (front program 2, back program 3), then extra more.
    explicit SceneFixture(size_t extraMaterials = 6);
    ~SceneFixture();
    SceneFixture(const SceneFixture&) = delete;
    SceneFixture& operator=(const SceneFixture&) = delete;

    ModelStore& store() { return engine->store; }
    Material& material(uint32_t index) { return engine->store.materials[index]; }

    // Builds a mesh; answers its geometry index.
    int32_t addMesh(const std::vector<Triangle>& triangles);
    // Places a mesh; answers the unit index. The unit's key runs are all zero keys.
    int32_t addUnit(int32_t geometry, const Mat4& transform, uint32_t flags = 0, int32_t material = 1);
    // Sets a unit's per-triangle keys (indexed by triangle) through the draw batching.
    void setKeys(int32_t unit, const std::vector<uint32_t>& frontKeys, const std::vector<uint32_t>& backKeys);
    // The unit's triangles in world space, in the mesh's triangle order.
    std::vector<Triangle> worldTriangles(int32_t unit) const;
};

// A furnished building as units of shared meshes: floors of rooms (each a room shell, placed
// with translations, quarter turns and mirrors) holding furniture turned by arbitrary angles
// about z and scaled. Answers the rooms' interiors (min and max corner) for placing queries.
struct InteriorLayout {
    int roomsX = 5, roomsY = 5, floors = 2;
    int furniturePerRoom = 9;
};
std::vector<Box3> buildInteriorScene(SceneFixture& f, const InteriorLayout& layout, uint32_t seed);
