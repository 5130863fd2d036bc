/*
 * Checks a viewer and the engine inside it against each other, with no model loaded. Values are
 * written on one side, through the viewer's pointers or straight into the engine's fields, and
 * read back on the other. Each test makes its own viewer, so no state carries over.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "render/viewer.h"

namespace {

// A Viewer made without a window: the Engine is empty until a model is loaded.
TEST(Viewer, EmptyEngineAnswersNothing) {
    Viewer viewer;
    Engine& e = viewer.engine();
    EXPECT_FALSE(e.holdsModel());
    EXPECT_EQ(e.sceneCount(), -1);
    EXPECT_EQ(e.camera.bodyHeight, 50.0f);
    // An empty box is inverted, min above max, so the first point it grows by sets both ends.
    EXPECT_EQ(e.bounds().min.x, 1e20f);
    EXPECT_EQ(e.bounds().max.x, -1e20f);
    for (int i : {-1, 0, 1, 31, 32}) EXPECT_FALSE(viewer.sceneName(i)) << i;
}

TEST(Viewer, HandlesPointIntoTheEngine) {
    Viewer viewer;
    Engine& e = viewer.engine();
    *viewer.postEffects = 1;
    *viewer.collision = 1;
    *viewer.fullBright = 2;
    *viewer.lightingAlt = 1;
    EXPECT_EQ(e.postEffects, 1);
    EXPECT_EQ(e.collision, 1);
    EXPECT_EQ(e.render.fullBright, 2);
    EXPECT_EQ(e.lightingAlt, 1);
    // Addresses are compared here, since equal values could also come from two separate fields.
    EXPECT_EQ(viewer.gravity, &e.nav.gravity);
    EXPECT_EQ(viewer.smoothMotion, &e.nav.smoothMotion);
    EXPECT_EQ(viewer.currentScene, &e.transition.currentScene);
}

TEST(Viewer, SceneNamesWithinTheCount) {
    Viewer viewer;
    Engine& e = viewer.engine();
    e.nav.sceneCount = 2;
    std::snprintf(e.nav.scenes[0].name, sizeof e.nav.scenes[0].name, "Hall");
    std::snprintf(e.nav.scenes[1].name, sizeof e.nav.scenes[1].name, "Kitchen");
    // Filled although the count is 2, so index 2 must be refused because of the count, not a blank
    // name.
    std::snprintf(e.nav.scenes[2].name, sizeof e.nav.scenes[2].name, "Hidden");
    EXPECT_EQ(viewer.sceneName(0).value_or("-"), "Hall");
    EXPECT_EQ(viewer.sceneName(1).value_or("-"), "Kitchen");
    EXPECT_FALSE(viewer.sceneName(2));
    EXPECT_FALSE(viewer.sceneName(-1));
    // A name that fills all 64 bytes is cut at the record's end, never read past it.
    std::memset(e.nav.scenes[0].name, 'x', sizeof e.nav.scenes[0].name);
    EXPECT_EQ(viewer.sceneName(0)->size(), 64u);
}

TEST(Viewer, UnloadEmptiesTheEngine) {
    Viewer viewer;
    Engine& e = viewer.engine();
    e.camera.fov() = 45.0f;
    // Must be 0 before unload() runs, or the 7 set below need not survive.
    e.postEffects = 0;
    e.post.compositeProgram = 7;   // stands for built post-processing resources
    viewer.unload();
    EXPECT_FALSE(e.holdsModel());
    EXPECT_EQ(e.post.compositeProgram, 7) << "post-processing resources are left alone while post effects are off";
}

}  // namespace
