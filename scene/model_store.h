// The Engine's model store: the arrays of the loaded model and what is built from them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/grow_array.h"
#include "common/vec.h"
#include "scene/reflector.h"
#include "scene/records.h"

struct SceneBvh;

struct MappedBlock {
    void* start;
    size_t bytes;
};

inline constexpr uint32_t MODEL_ARRAY_CAPACITY = 32;

struct ModelStore {
    GrowArray<GeometryEntry> geometries;
    GrowArray<Unit> units;
    GrowArray<Light> lights;
    GrowArray<IrrCacheRecord> irradiance;
    GrowArray<Material> materials;
    bool arraysCreated = false;   // the model arrays exist from the first reset on

    GrowArray<Reflector> reflectors{MODEL_ARRAY_CAPACITY};
    GrowArray<Vec4> reflectorVertices{MODEL_ARRAY_CAPACITY};

    // Blocks (from mapHugePageBlock) holding the triangles of the meshes the reader made, which
    // own none of their own; released after the meshes.
    GrowArray<MappedBlock> triangleBlocks{1};

    SceneBvh* sceneBvh = nullptr;
    int32_t* unitOrder = nullptr;

    // The world box of every unit, from the last build of the scene hierarchy.
    Box3 bounds;
    float farDistance = 0.0f;
    // Current base of the material array; meshes read material flags through it.
    Material* materialTable = nullptr;
    Vec4 frontColour;   // material 1's colours handed to the renderer
    Vec4 backColour;
    char skyName[256] = {};
    int litBackSides = 0;
    bool rendererSetupPending = false;
    uint32_t modelVersion = 0;   // "version" value of the model read last, 0 before any
};
