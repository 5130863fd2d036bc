// Navigation as free functions over the data it reads and moves: the camera and the scene
// flight, the model's navigation settings and scene timing, and the ray scene it probes with.
// The Engine hands its parts to these in one NavContext per call (render/engine/engine_nav.cpp).
#pragma once

#include <cstdint>
#include <optional>

#include "common/vec.h"
#include "nav/camera.h"
#include "raycast/ray_query.h"
#include "scene/model_store.h"
#include "scene/navigation.h"
#include "scene/watermark.h"

struct SceneTransition {
    int currentScene = 0;
    float clock = -1.0f;   // seconds since the transition started; -1: none
    float moveDuration = 0.0f;
    float holdDuration = -1.0f;   // negative: stay for good
    Vec4 startEye, endEye;        // x, y, z, fov
    Vec4 startDir, endDir;
};

// Pointer state handed to the step, in window pixels: where the pointer is, and the anchor the
// view has followed it to so far.
struct PointerState {
    float x = 0.0f;
    float y = 0.0f;
    float anchorX = 0.0f;
    float anchorY = 0.0f;
};

// What a navigation call works on. The switches are the viewer's (collision, the lighting
// alternative, full brightness): a restricted model sets them back at every step and press.
struct NavContext {
    Camera& camera;
    SceneTransition& transition;
    NavigationRecord& nav;   // selecting a scene normalises its stored direction
    const SceneTiming& timing;
    const ModelStore& store;   // the ray scene and the model bounds
    RayScratch& scratch;       // the calling thread's
    const Watermark& watermark;
    int& collision;
    int& lightingAlt;
    int& fullBright;
};

// Camera (nav/camera.cpp): the segment through a screen point (x and y from -1 to 1), the
// depth of the view from a point, and the spaceball's direct moves.
Vec4 screenRay(const Camera& camera, const NavigationRecord& nav, float sx, float sy, float aspect);
float viewDepth(const Box3& modelBounds, const Vec4& point);
int spaceballMove(Camera& camera, float x, float y, float z);
int spaceballTurn(Camera& camera, float x, float y, float z);

// Navigation step (nav/step.cpp).
int step(NavContext& c, PointerState& pointer, uint32_t flags);
// Moves the eye along the view by steps walking steps (the wheel), with collision when it is
// on; stops a running flight.
void dolly(NavContext& c, float steps);

// Collision (nav/collision.cpp): moves the eye by velocity, with collision on never through a
// surface and kept clear of the model; the velocity loses what runs into surfaces.
void walk(NavContext& c, Vec4& velocity);
// Moves the eye by offset as a walk would, leaving the camera's velocity alone.
void moveEye(NavContext& c, const Vec4& offset);
// Whether gravity pulls the eye: the model's setting unless the user chose (walkMode).
bool gravityActs(const Camera& camera, const NavigationRecord& nav);
// Switches between walking with gravity and flying (key G): answers whether the eye now
// walks; nothing on a restricted model, whose settings stay as they are.
std::optional<bool> switchWalking(Camera& camera, const NavigationRecord& nav);
// The body height from the floor below point, when there is one.
float probeGround(NavContext& c, const Vec4& point);
// The world normal of the query's hit facing the segment's origin, and the triangle's area;
// 0 (and a zero normal) without a hit or for a degenerate triangle.
float hitNormal(const ModelStore& store, const RayQuery& query, Vec4& normal);

// Scenes (nav/scenes.cpp): index -1 is the home view.
void selectScene(NavContext& c, int index);
// The step's result while a flight or hold owns the camera; nothing to let the step go on.
std::optional<int> animateScenes(NavContext& c);

// Picking (nav/press.cpp).
void press(NavContext& c, float x, float y, float aspect, uint32_t flags);
void pickOrbitCentre(NavContext& c, float x, float y, float aspect);
// The model's centre as the orbit centre, at its distance from the eye.
void orbitModelCentre(NavContext& c);
