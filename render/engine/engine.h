// The Engine: everything about the model on screen, the one long-lived object behind the Viewer.
//
// The record is composed here from each subsystem's own block. Navigation is written as free
// functions of nav/ over the parts it works on (nav/nav_context.h); the Engine's navigation
// members hand those parts over (engine_nav.cpp). The frame is in render/.
#pragma once

#include <cstdint>
#include <optional>

#include "common/vec.h"
#include "nav/camera.h"
#include "nav/nav_context.h"
#include "raycast/ray_query.h"
#include "render/frame_governor.h"
#include "render/post_chain.h"
#include "render/render_state.h"
#include "scene/model_store.h"
#include "scene/model_uploads.h"
#include "scene/navigation.h"
#include "scene/watermark.h"

struct Engine {
    ModelStore store;
    RenderState render;
    uint32_t skyNameHash = 0;
    uint32_t skyBoxTexture = 0;
    NavigationRecord nav{};
    // Scratch of the ray queries cast on the main thread (navigation, picking, focus); no part
    // of the model, hence writable through a const Engine.
    mutable RayScratch rayScratch;

    // Switches, handed out by the Viewer.
    int postEffects = 0;
    int multisampleCount = 0;
    int lightingAlt = 0;
    int collision = 0;

    SceneTiming timing{};
    SceneTransition transition;
    Watermark watermark;
    ModelUploads uploads;   // what the last load read for GL, until the renderer uploads it
    Camera camera;
    PostChain post;

    // Steps optional work down when frames keep missing their budget.
    FrameGovernor governor;
    bool frameSteady = false;   // the last frame had no one-time work
    bool frameSetUp = false;    // the last frame built the renderer
    uint32_t frameOneTimeMs = 0;   // time the last frame spent on probe captures

    int npotTextures = 0;       // the driver takes non-power-of-two textures
    int contextMarker = 128;    // detects a replaced GL context
    uint32_t refreshFlags = 0;  // renderer update mask

    Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    bool holdsModel() const { return camera.fov() != 0.0f; }
    int sceneCount() const { return nav.sceneCount; }

    // The parts navigation works on, with the main thread's ray scratch.
    NavContext navContext();

    // Camera (nav/camera.cpp).
    Vec4 screenRay(float sx, float sy, float aspect) const;
    float viewDepth(const Vec4& point) const;
    int spaceballMove(float x, float y, float z);
    int spaceballTurn(float x, float y, float z);
    Box3 bounds() const { return store.bounds; }

    // Navigation step (nav/step.cpp).
    int step(PointerState& pointer, uint32_t flags);
    float probeGround(const Vec4& point);
    float hitNormal(const RayQuery& query, Vec4& normal) const;

    // Collision (nav/collision.cpp): moves the eye by velocity, with collision on never through
    // a surface and kept clear of the model; the velocity loses what runs into surfaces.
    void walk(Vec4& velocity);
    // Moves the eye by offset as a walk would, leaving the camera's velocity alone.
    void moveEye(const Vec4& offset);
    // Whether gravity pulls the eye: the model's setting unless the user chose (walkMode).
    bool gravityActs() const;
    // Switches between walking with gravity and flying (key G): answers whether the eye now
    // walks; nothing on a restricted model, whose settings stay as they are.
    std::optional<bool> switchWalking();
    // Moves the eye along the view by steps walking steps (the wheel), with collision when it is
    // on; stops a running flight.
    void dolly(float steps);

    // Scenes (nav/scenes.cpp).
    void selectScene(int index);
    // The step's result while a flight or hold owns the camera; nothing to let the step go on.
    std::optional<int> animateScenes();

    // Picking (nav/press.cpp).
    void press(float x, float y, float aspect, uint32_t flags);
    void pickOrbitCentre(float x, float y, float aspect);
    // The model's centre as the orbit centre, at its distance from the eye.
    void orbitModelCentre();

    // Frame (render/frame.cpp).
    void renderFrame(uint32_t width, uint32_t height, uint32_t timeMs);
    // Hands the governor the time the last frame took, from its start to its buffer swap.
    void frameDone(uint32_t startMs, uint32_t endMs);
    // The governor's current settings, with the texture filtering brought in line.
    QualitySettings applyQuality();
};
