// The camera and the saved-view record.
#pragma once

#include <cstddef>

#include "common/vec.h"

// One saved view, 96 bytes as the navigation record holds them.
struct Scene {
    char name[64];   // NUL-terminated UTF-8
    Vec4 eye;        // x, y, z, fov
    Vec4 dir;        // x, y, z, flags (bit 0 of the integer value: the animation passes over it)
};
static_assert(sizeof(Scene) == 96);

// The home view: a scene without the name.
struct HomeView {
    Vec4 eye;
    Vec4 dir;
};
static_assert(sizeof(HomeView) == 32);

struct Camera {
    Vec4 eye;              // x, y, z and fov in w (0: no model; negative: orthographic height)
    Vec4 dir;              // unit view direction; w carries the sky rotation
    Vec4 velocity;         // displacement applied in the last step
    Vec4 orbitCentre;      // picked point; w holds the orbit distance (0 disables orbiting)
    float bodyHeight = 50.0f;

    float& fov() { return eye.w; }
    float fov() const { return eye.w; }
    float& orbitDistance() { return orbitCentre.w; }
    float orbitDistance() const { return orbitCentre.w; }
};
