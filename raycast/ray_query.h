// The program's one ray query: closest hit of a world-space segment.
#pragma once

#include <cstdint>

#include "common/vec.h"

struct Triangle;

inline constexpr float NO_HIT = 2.0f;

struct alignas(16) RayQuery {
    Vec4 origin;
    Vec4 segment;                        // origin to far end; hit point = origin + t * segment
    const Triangle* hitTriangle = nullptr;
    int32_t hitBackFace = 0;
    int32_t hitUnit = 0;
};
