// Scene preparation: unit order, scene hierarchy, probe reach, planar reflectors, material 0.
#pragma once

#include <cstdint>

#include "common/vec.h"
#include "raycast/ray_query.h"
#include "scene/reflector.h"
#include "raycast/scene_bvh.h"

struct ModelStore;
struct TaskPool;

// Reflector groups kept after sorting by area: at most this many.
inline constexpr int32_t MAX_REFLECTORS = 255;

// The whole preparation; steps that build the unit order and the scene hierarchy run only while
// they are absent, the rest on every call. The walk over every triangle of every unit and the
// empty-space grid of the scene hierarchy run on the pool's workers; without a pool, a large
// model starts one of its own and a small one runs on the calling thread. The result is the
// same either way.
void prepareScene(ModelStore& store, TaskPool* pool = nullptr);
// The first reflector whose plane matches (normals within dot 0.995, distances within 24), its
// distance raised to the plane's when that is larger; else a new one for the plane.
Reflector& findReflector(ModelStore& store, const float normal[3], float distance);
// The sort key of unit index u in the draw order (compared unsigned).
uint32_t unitOrderKey(const ModelStore& store, uint32_t unitIndex);
// Releases the unit order (allocated with std::malloc), if any.
void releaseUnitOrder(ModelStore& store);
