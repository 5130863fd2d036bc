// The per-frame view values derived from the camera: aspect, half-height factor, the screen's
// right and up vectors, and the projection bounds.
#pragma once

#include <cstdint>

#include "common/vec.h"

struct Camera;

inline constexpr float NEAR_PLANE = 4.0f;

struct FrameView {
    float aspect = 1.0f;
    float halfHeight = 0.0f;   // tan(fov / 2); half the view height for orthographic views
    Vec4 screenRight;          // horizontal, length aspect x halfHeight
    Vec4 screenUp;             // perpendicular to the view and screenRight, length halfHeight; w halfHeight
};

struct FrustumBounds {
    float left, right, bottom, top, nearPlane, farPlane;
    bool orthographic;
};

FrameView frameView(const Camera& camera, uint32_t width, uint32_t height);
// Perspective bounds at the near plane, or the orthographic box for a negative fov.
FrustumBounds frustumBounds(float fov, float aspect, float halfHeight, float farDistance);
