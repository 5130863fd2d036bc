/*
 * Builds a small engine and model for navigation tests and drives them step by step. Construction
 * fixes the navigation settings and the starting view. Quads or boxes then become triangles of one
 * new unit in the model, which is read into the engine afresh each time, so units accumulate.
 * Scenes, camera placement and pointer moves act on the engine alone, and its settings are carried
 * across each reload.
 */
#include "nav/support/nav_world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "render/engine/model_store_ops.h"

Quad floorAt(float z) {
    const float r = 5000.0f;
    return {{-r, -r, z, 0}, {r, -r, z, 0}, {r, r, z, 0}, {-r, r, z, 0}};
}

Quad wallAtX(float x0) {
    const float r = 5000.0f;
    // Seen from -x (looking along +x), these corners run counter-clockwise.
    return {{x0, r, -r, 0}, {x0, -r, -r, 0}, {x0, -r, r, 0}, {x0, r, r, 0}};
}

NavWorld::NavWorld() : engine(fixtures::makeEngine()) {
    Engine& en = *engine;
    NavigationRecord nav = defaultNavigation();
    nav.homeView.eye = {0.0f, 0.0f, 100.0f, 60.0f};
    nav.homeView.dir = {1.0f, 0.0f, 0.0f, 0.0f};
    nav.viewDistance = 10000.0f;
    nav.moveSpeed = 10.0f;
    nav.smoothMotion = 0;
    nav.sceneCount = 0;
    en.nav = nav;
    model.navigation = nav;
    addMaterial(model, Vec4{0.8f, 0.8f, 0.8f, 1.0f});

    SceneTiming& timing = en.timing;
    timing.defaultMoveTime = 1.5f;
    timing.defaultHoldTime = 1.0f;
    for (int i = 0; i < MAX_SCENES; ++i) timing.moveTime[i] = timing.holdTime[i] = -1.0f;
    timing.playFlags = PLAY_ANIMATE | PLAY_LOOP;

    en.transition.currentScene = 0;
    en.selectScene(-1);
}

namespace {
constexpr uint32_t MATERIAL = 2;   // the model's first material
}  // namespace

void NavWorld::addUnit(const std::vector<Quad>& quads, const Mat4& transform) {
    std::vector<Triangle> triangles;
    for (const Quad& q : quads) {
        // Both halves keep the corner order around the diagonal a-c, so their front sides face the
        // same way; the quad must be flat and convex.
        triangles.push_back(makeTriangle(q.a, q.b, q.c, MATERIAL));
        triangles.push_back(makeTriangle(q.a, q.c, q.d, MATERIAL));
    }
    addTriangles(std::move(triangles), transform);
}

void NavWorld::addBoxes(const std::vector<Box3>& boxes, const Mat4& transform) {
    std::vector<Triangle> triangles;
    for (const Box3& b : boxes) fixtures::appendBox(triangles, b.min, b.max, MATERIAL);
    addTriangles(std::move(triangles), transform);
}

void NavWorld::addTriangles(std::vector<Triangle> triangles, const Mat4& transform) {
    ::addUnit(model, addMesh(model, std::move(triangles)), transform, int32_t(MATERIAL));

    Engine& en = *engine;
    // A copy, not a reference, since teardown and reading may overwrite en.nav. If the read fails,
    // ASSERT_TRUE returns before the settings are restored.
    const NavigationRecord settings = en.nav;
    teardownModel(en);
    model.navigation = settings;
    ASSERT_TRUE(fixtures::readDescription(en, model));
    en.nav = settings;
}

void NavWorld::addScenes(int n) {
    NavigationRecord& nav = engine->nav;
    for (int i = 0; i < n; ++i) {
        Scene& s = nav.scenes[i];
        // Slots fill from 0, so a second call replaces earlier scenes; n must fit nav.scenes.
        s = Scene{};
        std::snprintf(s.name, sizeof s.name, "Scene %d", i);
        s.eye = {100.0f * float(i), 0.0f, 100.0f, 60.0f};
        s.dir = {0.0f, 1.0f, 0.0f, 0.0f};
    }
    nav.sceneCount = n;
}

void NavWorld::place(const Vec4& eye, const Vec4& dir) {
    Camera& cam = engine->camera;
    // Only x, y and z are copied: w holds the field of view and keeps its value.
    cam.eye.x = eye.x;
    cam.eye.y = eye.y;
    cam.eye.z = eye.z;
    cam.dir = dir;
    scaleToLength(cam.dir, 1.0f);
    cam.velocity = Vec4{};
}

int NavWorld::drag(float dx, float dy, uint32_t flags) {
    // Offsets count from the anchor, so with a fixed anchor two drags of 5 leave 5, not 10.
    pointer.x = pointer.anchorX + dx;
    pointer.y = pointer.anchorY + dy;
    return engine->step(pointer, flags);
}

int NavWorld::stepIdle(uint32_t flags) { return engine->step(pointer, flags); }

double angleBetween(const Vec4& a, const Vec4& b) {
    const double d = double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z;
    const double la = std::sqrt(double(a.x) * a.x + double(a.y) * a.y + double(a.z) * a.z);
    const double lb = std::sqrt(double(b.x) * b.x + double(b.y) * b.y + double(b.z) * b.z);
    double c = d / (la * lb);
    // Rounding can push c just past 1 or -1, where acos gives NaN. A zero-length vector makes c
    // NaN, which passes both tests and is returned.
    if (c > 1.0) c = 1.0;
    if (c < -1.0) c = -1.0;
    return std::acos(c) * 180.0 / 3.141592653589793;
}
