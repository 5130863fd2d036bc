// A group of coplanar mirror triangles that the reflection pass renders.
#pragma once

#include <cstdint>

#include "common/grow_array.h"
#include "common/vec.h"

struct Reflector {
    float normal[3];
    float distance;   // plane: normal . p = distance
    float center[3];
    float radius;
    int32_t firstVertex;
    int32_t endVertex;
    float area;
    GrowArray<Vec4>* vertexList;   // used while collecting; null afterwards
};
