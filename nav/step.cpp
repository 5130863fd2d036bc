// The camera's per-tick step: turning, panning, orbiting, walking with inertia, and keeping
// the eye out of walls and on the floor with short ray probes.
#include <algorithm>
#include <cmath>

#include "nav/nav_ops.h"
#include "raycast/mesh.h"
#include "render/engine/engine.h"

namespace {

constexpr float DEGREES_PER_PIXEL = -0.27f;
constexpr float SMOOTH_LOOK = 0.05f;
constexpr float SMOOTH_LOOK_LIMIT = 20.0f;
constexpr float SMOOTH_ACCELERATION = 0.05f;
constexpr float COAST = 0.975f;
constexpr float PITCH_LIMIT = 0.9f;
constexpr float POINTER_DEAD_ZONE = 0.01f;
constexpr float STILL_SPEED_SQUARED = 0.00001f;
constexpr float PROBE_DOWN = -10000.0f;

const Vec4 WORLD_UP{0.0f, 0.0f, 1.0f, 0.0f};

}  // namespace

uint32_t applyRestrictions(Engine& engine, uint32_t flags) {
    if ((engine.nav.navFlags & NAV_RESTRICTED) == 0) return flags;
    engine.lightingAlt = 0;
    engine.render.fullBright = 0;
    engine.collision = engine.nav.collisionDefault;
    return flags & ~(NAV_PAN | NAV_ORBIT);
}

int Engine::step(PointerState& pointer, uint32_t flags) {
    flags = applyRestrictions(*this, flags);

    const float dx = pointer[0] - pointer[2];
    const float dy = pointer[1] - pointer[3];
    if (std::fabs(dx) > POINTER_DEAD_ZONE || std::fabs(dy) > POINTER_DEAD_ZONE || flags != 0)
        transition.clock = -1.0f;   // any input cancels a flight or hold where it is

    if (const std::optional<int> result = animateScenes()) return *result;

    float ex = dx;
    float ey = dy;
    if (nav.smoothMotion) {
        // The view follows the pointer by a twentieth of the distance per step.
        ex = std::clamp(dx * SMOOTH_LOOK, -SMOOTH_LOOK_LIMIT, SMOOTH_LOOK_LIMIT);
        ey = std::clamp(dy * SMOOTH_LOOK, -SMOOTH_LOOK_LIMIT, SMOOTH_LOOK_LIMIT);
        pointer[2] += ex;
        pointer[3] += ey;
    } else {
        pointer[2] = pointer[0];
        pointer[3] = pointer[1];
    }

    const Vec4 right = camera.updateRight();
    const Vec4 up = upOf(camera.dir, right);

    if (flags & NAV_PAN) {
        // One model unit per pixel, the model following the pointer.
        addScaled3(camera.eye, up, ey);
        addScaled3(camera.eye, right, -ex);
        probeGround(camera.eye);
    } else {
        if (camera.dir.z > PITCH_LIMIT && ey < 0.0f) ey = 0.0f;
        if (camera.dir.z < -PITCH_LIMIT && ey > 0.0f) ey = 0.0f;
        const float yaw = ex * DEGREES_PER_PIXEL;
        const float pitch = ey * DEGREES_PER_PIXEL;
        rotateAboutAxis(camera.dir, yaw, WORLD_UP);
        rotateAboutAxis(camera.dir, pitch, right);
        scaleToLength(camera.dir, 1.0f);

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
    const bool moving = length3(move) > 0.0f;

    Vec4& velocity = camera.velocity;
    if (nav.smoothMotion) {
        if (moving)
            addScaled3(velocity, move, SMOOTH_ACCELERATION);
        else
            velocity = scale4(velocity, COAST);
    } else {
        velocity = moving ? move : Vec4{};
    }

    const float speed = length3(velocity);
    if (speed > nav.moveSpeed) velocity = scale4(velocity, nav.moveSpeed / speed);

    addScaled3(camera.eye, velocity, 1.0f);

    if (collision) collide(camera.eye, camera.dir, velocity);

    const bool still = ex == 0.0f && ey == 0.0f && lengthSquared3(velocity) <= STILL_SPEED_SQUARED;
    return still ? 0 : 1;
}

float Engine::probeGround(const Vec4& point) {
    RayQuery query;
    const float t = castSegment(*this, point, Vec4{0.0f, 0.0f, PROBE_DOWN, 0.0f}, query);
    if (t < 1.0f) camera.bodyHeight = t * -PROBE_DOWN;
    return camera.bodyHeight;
}

void Engine::collide(Vec4& eye, const Vec4& dir, Vec4& velocity) {
    const float h = camera.bodyHeight;
    const Vec4 velocityIn = velocity;

    float reach = h * 0.1f;   // flying: a small clearance below
    if (nav.gravity) {
        RayQuery query;
        const float t = castSegment(*this, eye, Vec4{0.0f, 0.0f, PROBE_DOWN, 0.0f}, query);
        // Fall towards a floor below, accelerating until h / 4 per step.
        if (t > 0.0001f && t < 1.0f && velocity.z > -h * 0.25f) velocity.z -= h * 0.0333f;
        reach = h;
    }
    slide(eye, velocity, Vec4{0.0f, 0.0f, -reach, 0.0f});

    const float speedIn = length3(velocityIn);
    if (speedIn > 0.0f) {
        slide(eye, velocity, scale4(velocityIn, h * 0.5f / speedIn));
        // A flight cancelled mid-way can leave a blend shorter than 1; one of length 0 points nowhere.
        const float dirLength = length3(dir);
        if (dirLength > 0.0f) slide(eye, velocity, scale4(dir, h * 0.5f / dirLength));
    }
}

float Engine::slide(Vec4& eye, Vec4& velocity, Vec4 offset) {
    RayQuery query;
    const float t = castSegment(*this, eye, offset, query);
    if (t >= 1.0f) return t;
    offset = scale4(offset, 1.0f - t);   // the part of the probe inside the model
    addScaled3(eye, offset, -1.0f);
    Vec4 normal;
    if (hitNormal(query, normal) > 0.0f) {
        const float into = dot3(velocity, normal);
        if (into < 0.0f) addScaled3(velocity, normal, -into);
    }
    return t;
}

float Engine::hitNormal(const RayQuery& query, Vec4& normal) const {
    normal = Vec4{};
    if (!query.hitTriangle) return 0.0f;
    const Vec4* p = query.hitTriangle->position;
    const Vec4 n = cross3(sub3(p[0], p[2]), sub3(p[1], p[2]));
    const Vec4 world = transformDirection(store.units[static_cast<uint32_t>(query.hitUnit)].transform, n);
    const float g = length3(world);
    if (!(g > 0.0f)) return 0.0f;   // a degenerate triangle has no normal
    normal = scale3(world, query.hitBackFace ? -1.0f / g : 1.0f / g);
    return g * 0.5f;
}
