// The hierarchy over the world-space boxes of all units.
#pragma once

#include <cstdint>

#include "common/vec.h"
#include "raycast/mesh.h"

struct Engine;
struct Unit;

struct alignas(16) SceneBvh {
    Box3 bounds;
    BvhNode root;
    int32_t unitCount = 0;
    int32_t* leafUnits = nullptr;    // unit indices, each leaf's range of length 0 or 1
    int32_t* candidates = nullptr;   // output buffer of the ray query's unit collection
};

// The world box spanned by the unit's two transformed mesh corners, each flat extent raised by
// 0.1. A unit whose mesh is missing or empty gets the flat-raised point of its translation.
Box3 unitBox(const Engine& engine, const Unit& unit);
// Builds the hierarchy over every unit (releasing any previous one), stores it in the engine
// and copies its bounds into the engine's model bounds.
void buildSceneBvh(Engine& engine);
// Releases the engine's hierarchy, if any.
void releaseSceneBvh(Engine& engine);
