// The camera record and the rotations it is turned with.
#pragma once

#include <cstddef>

#include "common/vec.h"

// Multiplies x, y, z and w by length / |(x, y, z)|. A vector of zero length has no direction
// to keep and is left as it is.
void scaleToLength(Vec4& v, float length);

// Turns x, y, z about the axis (taken exactly as passed, not normalised) by angleDegrees,
// counter-clockwise seen from the axis tip, then rescales x, y, z to unit length and w by the
// same factor (a vector of zero length is left as it is).
void rotateAboutAxis(Vec4& v, float angleDegrees, const Vec4& axis);

// The horizontal right vector of a view direction, (dir.y, -dir.x, 0) / |(dir.x, dir.y)|.
// A direction without a horizontal part (straight up or down) has none; fallback stands in.
Vec4 rightOf(const Vec4& dir, const Vec4& fallback);

// The view's up vector, right x dir normalised; (0, 0, 1) for a horizontal view.
Vec4 upOf(const Vec4& dir, const Vec4& right);

struct Camera {
    Vec4 eye;              // x, y, z and fov in w (0: no model; negative: orthographic height)
    Vec4 dir;              // unit view direction; w carries the sky rotation
    Vec4 velocity;         // displacement applied in the last step
    Vec4 orbitCentre;      // picked point; w holds the orbit distance (0 disables orbiting)
    float bodyHeight = 50.0f;
    // The right vector of the last view direction that had a horizontal part; it stands in
    // while the view looks straight up or down. (1, 0, 0) until there was one.
    Vec4 lastRight{1.0f, 0.0f, 0.0f, 0.0f};
    // Walking or flying as the user chose it (key G): -1 as the model's settings say, 0 flying,
    // 1 walking with gravity, which then acts with and without smooth motion.
    int walkMode = -1;
    // Fall speed carried from step to step while walking without smooth motion (negative: down).
    float fall = 0.0f;
    // Normals of the surfaces the body touched in the last walk; the next walk probes along
    // them first, so a body resting against them keeps its distance whichever way it moves.
    static constexpr int MAX_CONTACTS = 4;
    Vec4 contact[MAX_CONTACTS];
    int contactCount = 0;

    float& fov() { return eye.w; }
    float fov() const { return eye.w; }
    float& orbitDistance() { return orbitCentre.w; }
    float orbitDistance() const { return orbitCentre.w; }

    // Right vector of the view; the remembered one while the view has no horizontal part.
    Vec4 right() const { return rightOf(dir, lastRight); }
    // The same, and remembered for later views that have none.
    Vec4 updateRight() { return lastRight = right(); }
};
