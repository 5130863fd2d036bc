// Keeping the eye out of the model: the walk with its probes (gravity, feet, motion, view),
// push-backs that are themselves checked against the model, and the velocity rule for corners.
#include <algorithm>
#include <cmath>

#include "nav/nav_ops.h"
#include "raycast/mesh.h"
#include "render/engine/engine.h"

namespace {

constexpr float PROBE_DOWN = -10000.0f;
// Every move and push-back stops this share of the body height short of the surface it would
// meet, so the eye never comes to rest on a surface (where a probe starting there would not see it).
constexpr float SKIN = 0.01f;
// A velocity running into a contact by less than this share of its length counts as along it.
constexpr float ALONG = 1e-4f;
constexpr int MAX_CONTACTS = 4;

// The surfaces met by the probes of one walk, as world normals facing the eye.
struct Contacts {
    Vec4 normal[MAX_CONTACTS];
    int count = 0;

    void add(const Vec4& n) {
        for (int i = 0; i < count; ++i)
            if (dot3(normal[i], n) > 0.999f) return;   // the same plane again
        if (count < MAX_CONTACTS) normal[count++] = n;
    }
    bool runsInto(const Vec4& v) const {
        const float tolerance = -ALONG * length3(v);
        for (int i = 0; i < count; ++i)
            if (dot3(v, normal[i]) < tolerance) return true;
        return false;
    }
};

// Removes from v what runs into the contacts. One surface keeps the part along it; where two
// meet, v keeps its part along their crease when that runs into neither; otherwise it stops.
void keepAlongContacts(Vec4& v, const Contacts& contacts) {
    for (int i = 0; i < contacts.count; ++i) {
        const float into = dot3(v, contacts.normal[i]);
        if (into < 0.0f) addScaled3(v, contacts.normal[i], -into);
    }
    if (!contacts.runsInto(v)) return;
    const Vec4 original = v;
    for (int i = 0; i < contacts.count; ++i)
        for (int j = i + 1; j < contacts.count; ++j) {
            const Vec4 crease = cross3(contacts.normal[i], contacts.normal[j]);
            const float c2 = dot3(crease, crease);
            if (c2 < 1e-8f) continue;   // parallel planes have no crease to follow
            const Vec4 along = scale3(crease, dot3(original, crease) / c2);
            if (!contacts.runsInto(along)) {
                v = Vec4{along.x, along.y, along.z, v.w};
                return;
            }
        }
    v = Vec4{0.0f, 0.0f, 0.0f, v.w};
}

// Moves eye by offset, stopping `skin` short of the first surface on the way.
void moveClear(const Engine& engine, Vec4& eye, const Vec4& offset, float skin) {
    const float length = length3(offset);
    if (!(length > 0.0f)) return;
    RayQuery query;
    const float reach = length + skin;
    const float t = castSegment(engine, eye, scale3(offset, reach / length), query);
    if (t >= 1.0f) {
        addScaled3(eye, offset, 1.0f);
        return;
    }
    const float allowed = std::clamp((t * reach - skin) / length, 0.0f, 1.0f);
    addScaled3(eye, offset, allowed);
}

// How a probe that meets a surface pushes the eye back.
enum class PushBack {
    OutOfSurface,   // out along a wall's normal (the motion along it is kept), straight up from a floor
    AlongProbe,     // straight back along the probe: the feet
};

// A surface whose normal rises at least this steeply is a floor: push-backs from it go
// straight up, so that an eye coming down on a ramp stays where it lands.
constexpr float FLOOR_NORMAL_Z = 0.7f;

// One probe from the eye along offset. On a hit the eye is pushed back until the probe only
// touches the surface, that push-back checked like any move, and the velocity keeps only what
// the contacts allow.
float slide(Engine& engine, Vec4& eye, Vec4& velocity, const Vec4& offset, PushBack mode, Contacts& contacts,
            float skin) {
    RayQuery query;
    const float t = castSegment(engine, eye, offset, query);
    if (t >= 1.0f) return t;
    Vec4 normal;
    const bool facing = engine.hitNormal(query, normal) > 0.0f;
    const float length = length3(offset);
    const float cosine = facing ? -dot3(offset, normal) / length : 0.0f;
    // A surface without a normal (a degenerate triangle) pushes back along the probe.
    // How far the probe reaches into the surface, measured along its normal.
    const float depth = (1.0f - t) * length * cosine;
    Vec4 push = scale3(offset, t - 1.0f);
    if (mode == PushBack::OutOfSurface && cosine > 0.0f)
        push = normal.z >= FLOOR_NORMAL_Z ? Vec4{0.0f, 0.0f, depth / normal.z, 0.0f} : scale3(normal, depth);
    moveClear(engine, eye, push, skin);
    if (facing) {
        contacts.add(normal);
        keepAlongContacts(velocity, contacts);
    }
    return t;
}

// The probes after a move, with h the body height and velocityIn the velocity of the move.
void collide(Engine& engine, Vec4& eye, const Vec4& dir, Vec4& velocity, const Vec4& velocityIn, Contacts& contacts) {
    const float h = engine.camera.bodyHeight;
    const float skin = h * SKIN;
    float reach = h * 0.1f;   // flying: a small clearance below
    if (engine.gravityActs()) {
        RayQuery query;
        const float t = castSegment(engine, eye, Vec4{0.0f, 0.0f, PROBE_DOWN, 0.0f}, query);
        // Fall towards a floor below, accelerating until h / 4 per step.
        if (t > 0.0001f && t < 1.0f && velocity.z > -h * 0.25f) velocity.z -= h * 0.0333f;
        reach = h;
    }
    slide(engine, eye, velocity, Vec4{0.0f, 0.0f, -reach, 0.0f}, PushBack::AlongProbe, contacts, skin);

    const float speedIn = length3(velocityIn);
    if (speedIn > 0.0f) {
        slide(engine, eye, velocity, scale4(velocityIn, h * 0.5f / speedIn), PushBack::OutOfSurface, contacts, skin);
        // A flight cancelled mid-way can leave a blend shorter than 1; one of length 0 points nowhere.
        const float dirLength = length3(dir);
        if (dirLength > 0.0f)
            slide(engine, eye, velocity, scale4(dir, h * 0.5f / dirLength), PushBack::OutOfSurface, contacts, skin);
    }
}

}  // namespace

bool Engine::gravityActs() const { return camera.walkMode < 0 ? nav.gravity != 0 : camera.walkMode == 1; }

std::optional<bool> Engine::switchWalking() {
    if (nav.navFlags & NAV_RESTRICTED) return std::nullopt;
    // Gravity acts by the model's own rule only with smooth motion; without it the eye floats.
    const bool walking = camera.walkMode == 1 || (camera.walkMode < 0 && nav.gravity && nav.smoothMotion);
    camera.walkMode = walking ? 0 : 1;
    camera.fall = 0.0f;
    return !walking;
}

void Engine::walk(Vec4& velocity) {
    if (!collision) {
        addScaled3(camera.eye, velocity, 1.0f);
        return;
    }
    const Vec4 velocityIn = velocity;
    // The move itself never passes a surface either, however long the step.
    moveClear(*this, camera.eye, velocity, camera.bodyHeight * SKIN);
    Contacts contacts;
    collide(*this, camera.eye, camera.dir, velocity, velocityIn, contacts);
}

void Engine::moveEye(const Vec4& offset) {
    Vec4 velocity{offset.x, offset.y, offset.z, 0.0f};
    walk(velocity);
}

float Engine::probeGround(const Vec4& point) {
    RayQuery query;
    const float t = castSegment(*this, point, Vec4{0.0f, 0.0f, PROBE_DOWN, 0.0f}, query);
    if (t < 1.0f) camera.bodyHeight = t * -PROBE_DOWN;
    return camera.bodyHeight;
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
