// Small test worlds for the navigation tests: an Engine holding a model of flat quads
// (floors, walls), written by the model writer and read back as the player reads it.
#pragma once

#include <vector>

#include "fixtures/fixture_models.h"
#include "fixtures/model_files.h"
#include "render/engine/engine.h"
#include "scene/model_writer.h"

// A quad given by its four corners in order; its front faces the side from which the
// corners run counter-clockwise.
struct Quad {
    Vec4 a, b, c, d;
};

// A floor at height z, front side up, 10000 units across.
Quad floorAt(float z);
// A wall in the plane x = x0, front side facing -x, 10000 units across.
Quad wallAtX(float x0);

struct NavWorld {
    fixtures::EnginePtr engine;
    ModelDescription model;

    // An Engine viewing from the home view: eye (0, 0, 100), fov 60, looking along +x; view
    // distance 10000, moveSpeed 10, no scenes, the default scene timing, collision, gravity
    // and smooth motion off. Its model has no units until addUnit gives it some.
    NavWorld();

    Engine& e() { return *engine; }
    Camera& camera() { return engine->camera; }

    // Adds one unit drawing the quads, placed by transform (geometry space to world space),
    // writes the whole model and reads it into the Engine again; the navigation settings,
    // camera and switches stay as they are.
    void addUnit(const std::vector<Quad>& quads, const Mat4& transform = Mat4::identity());
    // The same for one unit of closed boxes (each given by its min and max corner, facing out).
    void addBoxes(const std::vector<Box3>& boxes, const Mat4& transform = Mat4::identity());

    // Adds n scenes named "Scene i" with eyes at (100 i, 0, 100), all looking along +y.
    void addScenes(int n);

    // Puts the camera at eye looking along dir (normalised here), velocity 0.
    void place(const Vec4& eye, const Vec4& dir);

    // Runs one step with the pointer moved by (dx, dy) from its anchor.
    int drag(float dx, float dy, uint32_t flags = 0);
    int stepIdle(uint32_t flags = 0);

    PointerState pointer{0, 0, 0, 0};

private:
    void addTriangles(std::vector<Triangle> triangles, const Mat4& transform);
};

// Angle in degrees between the x, y, z parts of two vectors.
double angleBetween(const Vec4& a, const Vec4& b);
