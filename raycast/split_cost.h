// Box measures shared by the split searches of the mesh and scene hierarchies.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

#include "common/vec.h"

// Surface area of a box of extents dx, dy, dz.
inline float boxArea(float dx, float dy, float dz) { return 2.0f * (dx * dy + dx * dz + dy * dz); }

// Area of the box of extents d with its extent along axis replaced.
inline float areaWithExtent(const float d[3], int axis, float extent) {
    float e[3] = {d[0], d[1], d[2]};
    e[axis] = extent;
    return boxArea(e[0], e[1], e[2]);
}

// |difference| / n exactly as float(|difference|) / float(n) rounds, from the double reciprocal of
// n: the product lies within 2^-52 of the quotient, and a quotient of integers below 2^27 that is
// not itself a float is never that close to a point where float rounding changes. A
// multiplication keeps a division's latency off the chain of candidate costs.
inline float imbalanceOf(int32_t difference, double inverseN) {
    return float(double(difference < 0 ? -difference : difference) * inverseN);
}

// part / whole < 0.6f as the float division rounds, without dividing. For a positive, normal,
// finite whole the rounded quotient is below 0.6f exactly when the quotient lies below the
// midpoint between 0.6f and the float under it (a tie rounds to 0.6f, whose significand is even);
// that midpoint times whole has at most 49 significant bits, so the double product is exact.
inline bool belowSixTenths(float part, float whole) {
    constexpr float LIMIT = 0.6f;
    static_assert((std::bit_cast<uint32_t>(LIMIT) & 1u) == 0);   // a tie at the midpoint rounds up to LIMIT
    constexpr float UNDER = std::bit_cast<float>(std::bit_cast<uint32_t>(LIMIT) - 1u);
    constexpr double MIDPOINT = (double(UNDER) + double(LIMIT)) / 2.0;
    constexpr float LARGEST = std::numeric_limits<float>::max();
    if (!(whole >= std::numeric_limits<float>::min() && whole <= LARGEST) || !(part >= -LARGEST && part <= LARGEST))
        return part / whole < LIMIT;
    return double(part) < MIDPOINT * double(whole);
}

// The axis of the largest extent; ties go to the lower axis.
inline int longestAxis(const Box3& box) {
    int axis = 0;
    if (box.max.y - box.min.y > box.max.x - box.min.x) axis = 1;
    if (box.max.z - box.min.z > box.max[axis] - box.min[axis]) axis = 2;
    return axis;
}
