// Keeping the eye out of the model: the walk with its probes (last contacts, gravity, feet, motion,
// view, the body's sides), push-backs that are themselves checked against the model and keep the
// body half its height from each surface, and the velocity rule for corners.
#include <algorithm>
#include <cmath>

#include "nav/nav_ops.h"
#include "scene/mesh.h"

namespace {

constexpr float PROBE_DOWN = -10000.0f;
// Every move and push-back stops this share of the body height short of the surface it would
// meet, so the eye never comes to rest on a surface (where a probe starting there would not see it).
constexpr float SKIN = 0.01f;
// A velocity running into a contact by less than this share of its length counts as along it.
constexpr float ALONG = 1e-4f;
constexpr int MAX_CONTACTS = 8;
// The probes along the last walk's contacts reach this much beyond the body's radius, so that a
// body resting at its radius from a surface still meets it.
constexpr float CONTACT_REACH = 1.05f;

// The surfaces met by the probes of one walk: world normals facing the eye, and the distance
// from the eye to each surface's plane (kept up to date as the eye moves).
struct Contacts {
    Vec4 normal[MAX_CONTACTS];
    float distance[MAX_CONTACTS] = {};
    bool remembered[MAX_CONTACTS] = {};   // probed along again in the next walk
    int count = 0;

    void add(const Vec4& n, float d, bool remember) {
        for (int i = 0; i < count; ++i)
            if (dot3(normal[i], n) > 0.999f) {   // the same plane again
                distance[i] = std::min(distance[i], d);
                remembered[i] = remembered[i] || remember;
                return;
            }
        if (count == MAX_CONTACTS) return;
        normal[count] = n;
        distance[count] = d;
        remembered[count] = remember;
        ++count;
    }
    void moved(const Vec4& delta) {
        for (int i = 0; i < count; ++i) distance[i] += dot3(delta, normal[i]);
    }
    // The share (0 to 1) of push that brings the eye no nearer than radius to a contact it runs
    // towards: pushed out of one surface, the body is not pushed into another (between two
    // surfaces closer than the body is wide it stays where it is instead of being pushed back
    // and forth).
    float room(const Vec4& push, float radius) const {
        float share = 1.0f;
        for (int i = 0; i < count; ++i) {
            const float rate = dot3(push, normal[i]);
            if (rate < 0.0f) share = std::min(share, std::max(distance[i] - radius, 0.0f) / -rate);
        }
        return share;
    }
    bool runsInto(const Vec4& v) const {
        const float tolerance = -ALONG * length3(v);
        for (int i = 0; i < count; ++i)
            if (dot3(v, normal[i]) < tolerance) return true;
        return false;
    }
};

// A surface whose normal rises at least this steeply is a floor: push-backs from it go
// straight up, so that an eye coming down on a ramp stays where it lands, and it takes from the
// velocity only upright, so that a fall onto a ramp stops there instead of sliding down it.
constexpr float FLOOR_NORMAL_Z = 0.7f;

// Removes from v what runs into the contacts. One surface keeps the part along it (a floor the
// whole horizontal part); where two meet, v keeps its part along their crease when that runs
// into neither; otherwise it stops.
void keepAlongContacts(Vec4& v, const Contacts& contacts) {
    for (int i = 0; i < contacts.count; ++i) {
        const Vec4& n = contacts.normal[i];
        const float into = dot3(v, n);
        if (into >= 0.0f) continue;
        if (n.z >= FLOOR_NORMAL_Z)
            v.z -= into / n.z;
        else
            addScaled3(v, n, -into);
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

// Moves eye by offset, stopping `skin` short of the first surface on the way; answers the
// displacement made.
Vec4 moveClear(const NavContext& c, Vec4& eye, const Vec4& offset, float skin) {
    const float length = length3(offset);
    if (!(length > 0.0f)) return Vec4{};
    RayQuery query;
    const float reach = length + skin;
    const float t = castSegment(c, eye, scale3(offset, reach / length), query);
    const float allowed = t >= 1.0f ? 1.0f : std::clamp((t * reach - skin) / length, 0.0f, 1.0f);
    const Vec4 delta = scale3(offset, allowed);
    addScaled3(eye, delta, 1.0f);
    return delta;
}

// How a probe that meets a surface pushes the eye back.
enum class PushBack {
    OutOfSurface,   // out along a wall's normal (the motion along it is kept), straight up from a floor
    AlongProbe,     // straight back along the probe: the feet
};

// One probe from the eye along offset. On a hit the eye is pushed back (out to `radius` from
// the surface, or along the probe until it only touches it), that push-back checked like any
// move, and the velocity keeps only what the contacts allow.
// A probe may start from a point of the body's rim, `from` the eye, instead of the eye itself.
float slide(NavContext& c, Vec4& eye, Vec4& velocity, const Vec4& offset, PushBack mode, Contacts& contacts,
            float skin, float radius, const Vec4& from = Vec4{}) {
    RayQuery query;
    const float t = castSegment(c, add3(eye, from), offset, query);
    if (t >= 1.0f) return t;
    Vec4 normal;
    const bool facing = hitNormal(c.store, query, normal) > 0.0f;
    const float length = length3(offset);
    const float cosine = facing ? -dot3(offset, normal) / length : 0.0f;
    // From the eye to the surface's plane, along its normal.
    const float distance = t * length * cosine - dot3(from, normal);
    // A surface without a normal (a degenerate triangle) pushes back along the probe.
    Vec4 push = scale3(offset, t - 1.0f);
    if (mode == PushBack::OutOfSurface && cosine > 0.0f) {
        // The body keeps the same distance from a surface whichever probe meets it: the eye goes
        // out until it is `radius` from the surface's plane. (Clearance measured along each probe
        // would differ from probe to probe, and in a corner the probes would push the eye back
        // and forth.)
        const float depth = std::max(radius - distance, 0.0f);
        push = normal.z >= FLOOR_NORMAL_Z ? Vec4{0.0f, 0.0f, depth / normal.z, 0.0f} : scale3(normal, depth);
        push = scale3(push, contacts.room(push, radius));
    }
    const Vec4 delta = moveClear(c, eye, push, skin);
    contacts.moved(delta);
    if (facing) {
        contacts.add(normal, distance + dot3(delta, normal), mode == PushBack::OutOfSurface);
        keepAlongContacts(velocity, contacts);
    }
    return t;
}

// The body is `radius` wide on either side of its motion. A probe to each side keeps it that far
// from walls beside it, and a probe from each side's rim along the motion meets what lies ahead
// of the body but not of the eye: the sides of a gap narrower than the body.
void keepWidth(NavContext& c, Vec4& eye, Vec4& velocity, const Vec4& motion, Contacts& contacts, float skin,
               float radius) {
    const float flat = std::hypot(motion.x, motion.y);
    if (!(flat > 0.0f)) return;   // straight up or down, or no motion: no sides
    const Vec4 ahead = scale3(motion, radius / length3(motion));
    for (const float sign : {1.0f, -1.0f}) {
        const Vec4 side{sign * motion.y / flat * radius, -sign * motion.x / flat * radius, 0.0f, 0.0f};
        const float t = slide(c, eye, velocity, side, PushBack::OutOfSurface, contacts, skin, radius);
        // The rim ends short of a wall the side probe met (the push-back only moved the eye away).
        const float reach = std::max(std::min(t, 1.0f) - SKIN * 2.0f, 0.0f);
        slide(c, eye, velocity, ahead, PushBack::OutOfSurface, contacts, skin, radius, scale3(side, reach));
    }
}

// The probes after a move, with h the body height, velocityIn the velocity the walk was given
// and motion the part of it that the last walk's contacts left for the move.
void collide(NavContext& c, Vec4& eye, const Vec4& dir, Vec4& velocity, const Vec4& velocityIn, const Vec4& motion,
             Contacts& contacts) {
    const float h = c.camera.bodyHeight;
    const float skin = h * SKIN;
    const float radius = h * 0.5f;
    float reach = h * 0.1f;   // flying: a small clearance below
    if (gravityActs(c.camera, c.nav)) {
        RayQuery query;
        const float t = castSegment(c, eye, Vec4{0.0f, 0.0f, PROBE_DOWN, 0.0f}, query);
        // Fall towards a floor below, accelerating until h / 4 per step.
        if (t > 0.0001f && t < 1.0f && velocity.z > -h * 0.25f) velocity.z -= h * 0.0333f;
        reach = h;
    }
    slide(c, eye, velocity, Vec4{0.0f, 0.0f, -reach, 0.0f}, PushBack::AlongProbe, contacts, skin, reach);

    const float speedIn = length3(velocityIn);
    if (speedIn > 0.0f) {
        slide(c, eye, velocity, scale4(velocityIn, h * 0.5f / speedIn), PushBack::OutOfSurface, contacts, skin, radius);
        // A flight cancelled mid-way can leave a blend shorter than 1; one of length 0 points nowhere.
        const float dirLength = length3(dir);
        if (dirLength > 0.0f)
            slide(c, eye, velocity, scale4(dir, h * 0.5f / dirLength), PushBack::OutOfSurface, contacts, skin, radius);
    }
    keepWidth(c, eye, velocity, motion, contacts, skin, radius);
}

}  // namespace

bool gravityActs(const Camera& camera, const NavigationRecord& nav) { return camera.walkMode < 0 ? nav.gravity != 0 : camera.walkMode == 1; }

std::optional<bool> switchWalking(Camera& camera, const NavigationRecord& nav) {
    if (nav.navFlags & NAV_RESTRICTED) return std::nullopt;
    // Gravity acts by the model's own rule only with smooth motion; without it the eye floats.
    const bool walking = camera.walkMode == 1 || (camera.walkMode < 0 && nav.gravity && nav.smoothMotion);
    camera.walkMode = walking ? 0 : 1;
    camera.fall = 0.0f;
    return !walking;
}

void walk(NavContext& c, Vec4& velocity) {
    Camera& camera = c.camera;
    if (!c.collision) {
        addScaled3(camera.eye, velocity, 1.0f);
        camera.contactCount = 0;
        return;
    }
    const Vec4 velocityIn = velocity;
    const float skin = camera.bodyHeight * SKIN;
    const float radius = camera.bodyHeight * 0.5f;
    Contacts contacts;
    // The surfaces touched in the last walk first: the body keeps its distance from them, and
    // the velocity loses what runs into them before the move, so a body held against a corner
    // comes to rest there.
    for (int i = 0; i < camera.contactCount; ++i)
        slide(c, camera.eye, velocity, scale3(camera.contact[i], -radius * CONTACT_REACH), PushBack::OutOfSurface,
              contacts, skin, radius);
    // The move itself never passes a surface either, however long the step.
    const Vec4 motion = velocity;
    contacts.moved(moveClear(c, camera.eye, motion, skin));
    collide(c, camera.eye, camera.dir, velocity, velocityIn, motion, contacts);
    camera.contactCount = 0;
    for (int i = 0; i < contacts.count; ++i)
        if (contacts.remembered[i] && camera.contactCount < Camera::MAX_CONTACTS)
            camera.contact[camera.contactCount++] = contacts.normal[i];
}

void moveEye(NavContext& c, const Vec4& offset) {
    Vec4 velocity{offset.x, offset.y, offset.z, 0.0f};
    walk(c, velocity);
}

float probeGround(NavContext& c, const Vec4& point) {
    Camera& camera = c.camera;
    RayQuery query;
    const float t = castSegment(c, point, Vec4{0.0f, 0.0f, PROBE_DOWN, 0.0f}, query);
    if (t < 1.0f) camera.bodyHeight = t * -PROBE_DOWN;
    return camera.bodyHeight;
}

float hitNormal(const ModelStore& store, const RayQuery& query, Vec4& normal) {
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
