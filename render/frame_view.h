// What the scene passes draw from: the viewpoint, the screen's extent in view space, the
// sky's rotation and the scene flags. The frame derives it from the camera; a probe capture
// builds one per cube face.
#pragma once

#include <cstdint>

#include "common/vec.h"

struct Camera;

inline constexpr float NEAR_PLANE = 4.0f;

struct FrameView {
    Vec4 eye;                  // w 0
    Vec4 dir;                  // the view direction, w 0
    float aspect = 1.0f;
    float halfHeight = 0.0f;   // tan(fov / 2); half the view height for orthographic views
    Vec4 screenRight;          // horizontal, length aspect x halfHeight
    Vec4 screenUp;             // perpendicular to dir and screenRight, length halfHeight
    float skyRotation = 0.0f;  // degrees about z
    uint32_t sceneFlags = 0;   // SCENE_* bits
};

struct FrustumBounds {
    float left, right, bottom, top, nearPlane, farPlane;
    bool orthographic;
};

// The camera's eye, direction and screen vectors at the given size; no sky rotation or flags.
FrameView frameView(const Camera& camera, uint32_t width, uint32_t height);
// Perspective bounds at the near plane, or the orthographic box for a negative fov.
FrustumBounds frustumBounds(float fov, float aspect, float halfHeight, float farDistance);
