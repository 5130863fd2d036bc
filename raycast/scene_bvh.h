// The hierarchy over the world-space boxes of all units.
#pragma once

#include <cstdint>

#include "common/vec.h"
#include "raycast/mesh.h"

struct Engine;
struct Unit;

// The hierarchy again as one array in depth-first order, for the ray query: the left child of
// an interior entry follows it, `link` names the right child (of a leaf: its unit, or -1).
// `word`: bits 0-1 the axis, bit 2 the leaf flag, bits 3-4 the left and right child being empty
// leaves. Entry i's reach (`SceneBvh::reaches`) is a world box around every triangle of the
// units below (the transformed corners of their meshes' bounds, with room for rounding); a
// segment that misses it hits nothing there. The boxes are kept apart so that the entries the
// query steps through stay small.
struct SceneStep {
    float clipLeft;
    float clipRight;
    uint32_t word;
    int32_t link;
};
static_assert(sizeof(SceneStep) == 16);
inline constexpr uint32_t SCENE_STEP_LEAF = 4u;
inline constexpr uint32_t SCENE_STEP_EMPTY_SHIFT = 3u;

struct alignas(16) SceneBvh {
    Box3 bounds;
    BvhNode root;
    int32_t unitCount = 0;
    int32_t* leafUnits = nullptr;    // unit indices, each leaf's range of length 0 or 1
    int32_t* candidates = nullptr;   // output buffer of the ray query's unit collection
    SceneStep* steps = nullptr;      // the same tree for the ray query, built with it
    Box3* reaches = nullptr;         // one per step
    int32_t stepCount = 0;
};

// The world box spanned by the unit's two transformed mesh corners, each flat extent raised by
// 0.1. A unit whose mesh is missing or empty gets the flat-raised point of its translation.
Box3 unitBox(const Engine& engine, const Unit& unit);
// Builds the hierarchy over every unit (releasing any previous one), stores it in the engine
// and copies its bounds into the engine's model bounds.
void buildSceneBvh(Engine& engine);
// Releases the engine's hierarchy, if any.
void releaseSceneBvh(Engine& engine);
