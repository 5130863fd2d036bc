// The camera's per-tick step: turning, panning, orbiting, walking with inertia, and keeping
// the eye out of walls and on the floor with short ray probes.
#include <algorithm>
#include <cmath>

#include "nav/nav_ops.h"

namespace {

constexpr float DEGREES_PER_PIXEL = -0.27f;
constexpr float SMOOTH_LOOK = 0.05f;
constexpr float SMOOTH_LOOK_LIMIT = 20.0f;
constexpr float SMOOTH_ACCELERATION = 0.05f;
constexpr float COAST = 0.975f;
constexpr float PITCH_LIMIT = 0.9f;
constexpr float POINTER_DEAD_ZONE = 0.01f;
constexpr float STILL_SPEED_SQUARED = 0.00001f;

const Vec4 WORLD_UP{0.0f, 0.0f, 1.0f, 0.0f};

// The pitch (degrees, positive looks up) cut so that the view ends no steeper than the limit,
// however far one drag turns; a view already beyond it may only turn back.
float limitPitch(const Vec4& dir, float pitch) {
    const float length = length3(dir);
    if (!(length > 0.0f)) return pitch;
    const float degrees = 180.0f / PI;
    const float limit = std::asin(PITCH_LIMIT) * degrees;
    const float elevation = std::asin(std::clamp(dir.z / length, -1.0f, 1.0f)) * degrees;
    // Less room than a thousandth of a degree is none: the view stays exactly where it is.
    const float room = 0.001f;
    if (pitch > 0.0f && elevation + pitch > limit) return limit - elevation > room ? limit - elevation : 0.0f;
    if (pitch < 0.0f && elevation + pitch < -limit) return -limit - elevation < -room ? -limit - elevation : 0.0f;
    return pitch;
}

}  // namespace

uint32_t applyRestrictions(NavContext& c, uint32_t flags) {
    if ((c.nav.navFlags & NAV_RESTRICTED) == 0) return flags;
    c.lightingAlt = 0;
    c.fullBright = 0;
    c.collision = c.nav.collisionDefault;
    return flags & ~(NAV_PAN | NAV_ORBIT);
}

int step(NavContext& c, PointerState& pointer, uint32_t flags) {
    Camera& camera = c.camera;
    const NavigationRecord& nav = c.nav;
    flags = applyRestrictions(c, flags);

    const float dx = pointer.x - pointer.anchorX;
    const float dy = pointer.y - pointer.anchorY;
    if (std::fabs(dx) > POINTER_DEAD_ZONE || std::fabs(dy) > POINTER_DEAD_ZONE || flags != 0)
        c.transition.clock = -1.0f;   // any input cancels a flight or hold where it is

    if (const std::optional<int> result = animateScenes(c)) return *result;

    float ex = dx;
    float ey = dy;
    if (nav.smoothMotion) {
        // The view follows the pointer by a twentieth of the distance per step.
        ex = std::clamp(dx * SMOOTH_LOOK, -SMOOTH_LOOK_LIMIT, SMOOTH_LOOK_LIMIT);
        ey = std::clamp(dy * SMOOTH_LOOK, -SMOOTH_LOOK_LIMIT, SMOOTH_LOOK_LIMIT);
        pointer.anchorX += ex;
        pointer.anchorY += ey;
    } else {
        pointer.anchorX = pointer.x;
        pointer.anchorY = pointer.y;
    }

    const Vec4 right = camera.updateRight();
    const Vec4 up = upOf(camera.dir, right);

    if (flags & NAV_PAN) {
        // One model unit per pixel, the model following the pointer.
        addScaled3(camera.eye, up, ey);
        addScaled3(camera.eye, right, -ex);
        probeGround(c, camera.eye);
    } else {
        const float yaw = ex * DEGREES_PER_PIXEL;
        const float pitch = limitPitch(camera.dir, ey * DEGREES_PER_PIXEL);
        if (pitch == 0.0f) ey = 0.0f;
        // Without a turn the direction is left exactly as it is (renormalising alone can flip
        // its last bit back and forth at the pitch limit).
        if (yaw != 0.0f || pitch != 0.0f) {
            rotateAboutAxis(camera.dir, yaw, WORLD_UP);
            rotateAboutAxis(camera.dir, pitch, right);
            scaleToLength(camera.dir, 1.0f);
        }

        if (camera.orbitDistance() > 0.0f && (flags & NAV_ORBIT)) {
            // Circle the picked point at constant distance while the view turns with it.
            Vec4 v = sub3(camera.orbitCentre, camera.eye);
            const float d = length3(v);
            scaleToLength(v, 1.0f);
            rotateAboutAxis(v, yaw, WORLD_UP);
            rotateAboutAxis(v, pitch, right);
            camera.eye.x = camera.orbitCentre.x - v.x * d;
            camera.eye.y = camera.orbitCentre.y - v.y * d;
            camera.eye.z = camera.orbitCentre.z - v.z * d;
        }
    }

    Vec4 move{};
    if (flags & NAV_FORWARD) addScaled3(move, camera.dir, nav.moveSpeed);
    if (flags & NAV_BACK) addScaled3(move, camera.dir, -nav.moveSpeed);
    if (flags & NAV_LEFT) addScaled3(move, right, -nav.moveSpeed);
    if (flags & NAV_RIGHT) addScaled3(move, right, nav.moveSpeed);
    if (flags & NAV_UP) move.z += nav.moveSpeed;
    if (flags & NAV_DOWN) move.z -= nav.moveSpeed;
    const bool moving = length3(move) > 0.0f;

    Vec4& velocity = camera.velocity;
    if (nav.smoothMotion) {
        if (moving)
            addScaled3(velocity, move, SMOOTH_ACCELERATION);
        else
            velocity = scale4(velocity, COAST);
    } else {
        velocity = moving ? move : Vec4{};
        // Walking chosen by the user falls without smooth motion too: the fall is carried over.
        if (camera.walkMode == 1) velocity.z += camera.fall;
    }

    const float speed = length3(velocity);
    if (speed > nav.moveSpeed) velocity = scale4(velocity, nav.moveSpeed / speed);

    walk(c, velocity);
    if (!nav.smoothMotion && camera.walkMode == 1) camera.fall = std::min(0.0f, velocity.z - move.z);

    const bool still = ex == 0.0f && ey == 0.0f && lengthSquared3(velocity) <= STILL_SPEED_SQUARED;
    return still ? 0 : 1;
}

void dolly(NavContext& c, float steps) {
    const Camera& camera = c.camera;
    if (camera.fov() == 0.0f) return;   // no model
    c.transition.clock = -1.0f;
    const float length = length3(camera.dir);
    if (!(length > 0.0f)) return;
    moveEye(c, scale3(camera.dir, c.nav.moveSpeed * steps / length));
}
