// The hierarchy over the world-space boxes of all units.
#pragma once

#include <cstdint>

#include "common/vec.h"
#include "raycast/mesh.h"

struct alignas(16) SceneBvh {
    Box3 bounds;
    BvhNode root;
    int32_t unitCount = 0;
    int32_t* leafUnits = nullptr;
    int32_t* candidates = nullptr;
};
