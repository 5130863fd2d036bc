// Scene selection, flights, holds, the advance through the scenes and cancelling.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "nav/support/nav_world.h"

namespace {

// One character per step: the step's result, until the current scene changes or n steps ran.
std::string runUntilSceneChanges(NavWorld& w, int n) {
    std::string results;
    const int start = w.e().transition.currentScene;
    for (int i = 0; i < n && w.e().transition.currentScene == start; ++i) results += char('0' + w.stepIdle());
    return results;
}

void passOver(NavWorld& w, int scene) { w.e().nav.scenes[scene].dir.w = 1.0f; }

TEST(Scenes, DefaultFlightTakesFortyFiveStepsAndTheHoldThirty) {
    NavWorld w;
    w.addScenes(2);
    w.e().selectScene(0);
    EXPECT_EQ(runUntilSceneChanges(w, 200), std::string(45, '1') + std::string(30, '0') + "1");
    EXPECT_EQ(w.e().transition.currentScene, 1);
}

TEST(Scenes, FlightFollowsAHermiteCurveFromTheCameraToTheScene) {
    NavWorld w;   // home: eye (0, 0, 100), looking along +x
    w.addScenes(2);
    w.e().nav.scenes[1].eye = {300, 400, 100, 30};
    w.e().selectScene(1);
    Camera& cam = w.camera();
    // The first step leaves along the start direction.
    w.stepIdle();
    EXPECT_GT(cam.eye.x, 0.0f);
    for (int i = 1; i < 22; ++i) w.stepIdle();
    // Half-way (s = 22/45) the direction is a blend shorter than 1, not renormalised.
    EXPECT_LT(length3(cam.dir), 0.75f);
    EXPECT_GT(cam.fov(), 30.0f);
    EXPECT_LT(cam.fov(), 60.0f);
    for (int i = 22; i < 45; ++i) w.stepIdle();
    // The last flight step is just short of the scene: the camera keeps that pose.
    EXPECT_NEAR(cam.eye.x, 300.0f, 1e-2f);
    EXPECT_NEAR(cam.eye.y, 400.0f, 1e-2f);
    EXPECT_NEAR(cam.fov(), 30.0f, 1e-3f);
    EXPECT_NEAR(cam.dir.y, 1.0f, 1e-4f);
    EXPECT_EQ(cam.dir.w, 0.0f);
}

TEST(Scenes, AdvancePassesOverMarkedScenes) {
    NavWorld w;
    w.addScenes(4);
    passOver(w, 1);
    passOver(w, 2);
    w.e().selectScene(0);
    runUntilSceneChanges(w, 200);
    EXPECT_EQ(w.e().transition.currentScene, 3);
    // Keys and menus still fly to a marked scene.
    w.e().selectScene(2);
    EXPECT_EQ(w.e().transition.currentScene, 2);
    EXPECT_EQ(w.e().nav.scenes[2].dir.w, 1.0f);   // the flags survive the normalisation
}

TEST(Scenes, WithEveryOtherScenePassedOverNavigationResumes) {
    NavWorld w;
    w.addScenes(4);
    for (int i : {0, 1, 3}) passOver(w, i);
    w.e().selectScene(2);
    const std::string results = runUntilSceneChanges(w, 200);
    EXPECT_EQ(results.substr(0, 76), std::string(45, '1') + std::string(30, '0') + "0");
    EXPECT_EQ(w.e().transition.currentScene, 2);
    EXPECT_LT(w.e().transition.clock, 0.0f);
    const Vec4 dir = w.camera().dir;
    w.drag(10, 0);
    EXPECT_NEAR(angleBetween(dir, w.camera().dir), 2.7, 1e-3);
}

struct LoopCase {
    const char* name;
    uint32_t playFlags;
    int sceneAfterLast;   // -1: the animation stops at the last scene
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class SceneLoop : public testing::TestWithParam<LoopCase> {};

TEST_P(SceneLoop, AfterTheLastSceneTheAnimationStopsOrStartsOver) {
    NavWorld w;
    w.addScenes(3);
    w.e().timing.playFlags = GetParam().playFlags;
    w.e().selectScene(2);
    const std::string results = runUntilSceneChanges(w, 300);
    if (GetParam().sceneAfterLast < 0) {
        EXPECT_EQ(w.e().transition.currentScene, 2);
        EXPECT_LT(w.e().transition.clock, 0.0f);
        EXPECT_EQ(results.find('1', 76), std::string::npos);   // nothing moves after the hold
    } else {
        EXPECT_EQ(w.e().transition.currentScene, GetParam().sceneAfterLast);
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, SceneLoop,
                         testing::Values(LoopCase{"no_loop_stops_at_the_last", PLAY_ANIMATE, -1},
                                         LoopCase{"loop_goes_on_with_scene_0", PLAY_ANIMATE | PLAY_LOOP, 0},
                                         LoopCase{"jumps_hold_and_loop_too", PLAY_LOOP, 0}),
                         [](const testing::TestParamInfo<LoopCase>& i) { return std::string(i.param.name); });

TEST(Scenes, WithoutAnimatedTransitionsASelectionJumpsAndHolds) {
    NavWorld w;
    w.addScenes(2);
    w.e().timing.playFlags = PLAY_LOOP;
    w.e().selectScene(1);
    EXPECT_EQ(w.camera().eye.x, 100.0f);
    EXPECT_EQ(w.camera().dir.y, 1.0f);
    EXPECT_EQ(runUntilSceneChanges(w, 200), std::string(30, '0') + "1");
}

TEST(Scenes, MoveTimeZeroDoesNotMoveAndHoldsAtOnce) {
    NavWorld w;
    w.addScenes(2);
    w.e().timing.moveTime[1] = 0.0f;
    w.e().timing.holdTime[1] = 0.5f;
    const Vec4 eye = w.camera().eye;
    w.e().selectScene(1);
    EXPECT_EQ(w.stepIdle(), 0);
    EXPECT_EQ(w.camera().eye.x, eye.x);
    EXPECT_EQ(w.camera().dir.x, 1.0f);
    // Half a second of hold is 15 steps, the last of which starts the next flight.
    EXPECT_EQ(runUntilSceneChanges(w, 200), std::string(13, '0') + "1");
    EXPECT_EQ(w.e().transition.currentScene, 0);
}

TEST(Scenes, SelectingAnIndexPastTheCountOnlyStopsTheFlight) {
    NavWorld w;
    w.addScenes(5);
    w.e().selectScene(3);
    for (int i = 0; i < 10; ++i) w.stepIdle();
    w.camera().velocity = {1, 2, 3, 0};
    const Vec4 eye = w.camera().eye;
    w.e().selectScene(40);
    EXPECT_LT(w.e().transition.clock, 0.0f);
    EXPECT_EQ(w.e().transition.currentScene, 3);
    EXPECT_EQ(w.camera().eye.x, eye.x);
    EXPECT_EQ(w.camera().velocity.x, 0.0f);
    EXPECT_EQ(w.stepIdle(), 0);
    EXPECT_EQ(w.camera().eye.x, eye.x);
}

TEST(Scenes, HomeViewJumpsAtOnceAndStopsTheAnimation) {
    NavWorld w;
    w.addScenes(2);
    w.e().selectScene(1);
    for (int i = 0; i < 10; ++i) w.stepIdle();
    w.e().selectScene(-1);
    EXPECT_EQ(w.camera().eye.x, 0.0f);
    EXPECT_EQ(w.camera().dir.x, 1.0f);
    EXPECT_EQ(w.camera().fov(), 60.0f);
    EXPECT_EQ(w.stepIdle(), 0);
}

TEST(Scenes, PointerMovementOrAKeyCancelsTheFlightWhereItIs) {
    for (int kind = 0; kind < 2; ++kind) {
        NavWorld w;
        w.addScenes(2);
        w.e().selectScene(1);
        for (int i = 0; i < 10; ++i) w.stepIdle();
        const Vec4 eye = w.camera().eye;
        if (kind == 0)
            w.drag(1, 0);
        else
            w.stepIdle(0x40);   // a modifier alone cancels too
        EXPECT_LT(w.e().transition.clock, 0.0f);
        EXPECT_NEAR(w.camera().eye.x, eye.x, 1e-4f);
        EXPECT_NEAR(w.camera().eye.y, eye.y, 1e-4f);
        EXPECT_EQ(w.stepIdle(), 0);   // nothing follows
    }
}

TEST(Scenes, StayingAtTheSceneEndsTheAnimationThere) {
    // goToScene: the flight with a hold of -1.
    NavWorld w;
    w.addScenes(3);
    w.e().selectScene(1);
    w.e().transition.holdDuration = -1.0f;
    EXPECT_EQ(runUntilSceneChanges(w, 200).substr(0, 46), std::string(45, '1') + "0");
    EXPECT_EQ(w.e().transition.currentScene, 1);
    EXPECT_LT(w.e().transition.clock, 0.0f);
}

TEST(Scenes, NegativeDefaultMoveTimeJumpsInsteadOfFlyingAway) {
    NavWorld w;
    w.addScenes(2);
    w.e().timing.defaultMoveTime = -3.0f;
    w.e().selectScene(1);
    for (int i = 0; i < 20; ++i) w.stepIdle();
    EXPECT_TRUE(std::isfinite(w.camera().eye.x));
    EXPECT_LT(std::fabs(w.camera().eye.x), 1000.0f);
}

TEST(Scenes, ACountBeyondTheRecordUsesOnlyTheScenesItHolds) {
    NavWorld w;
    w.addScenes(2);
    w.e().nav.sceneCount = 1000;   // damaged record
    w.e().selectScene(40);
    EXPECT_LT(w.e().transition.clock, 0.0f);
    w.e().selectScene(MAX_SCENES - 1);
    EXPECT_EQ(w.e().transition.currentScene, MAX_SCENES - 1);
    for (int i = 0; i < 100; ++i) w.stepIdle();   // the advance wraps within the record
    EXPECT_LT(w.e().transition.currentScene, MAX_SCENES);
}

// A stored scene direction of length 0 cannot be normalised: it is left as it is, and the
// flight to it and the navigation after it never produce a value that is not a number.
TEST(VerticalView, ZeroAndVerticalSceneDirectionsStayFinite) {
    for (const Vec4 dir : {Vec4{0, 0, 0, 0}, Vec4{0, 0, 1, 0}, Vec4{0, 0, -2, 0}}) {
        for (uint32_t playFlags : {PLAY_ANIMATE, 0u}) {
            NavWorld w;
            w.addScenes(1);
            w.e().nav.scenes[0].dir = dir;
            w.e().timing.playFlags = playFlags;
            w.e().selectScene(0);
            EXPECT_TRUE(std::isfinite(w.e().nav.scenes[0].dir.z));
            for (int i = 0; i < 100; ++i) w.stepIdle();
            w.drag(5, 5, 0x08);
            w.drag(5, 5, 0x10);
            const Camera& cam = w.camera();
            for (int i = 0; i < 3; ++i) {
                EXPECT_TRUE(std::isfinite(cam.eye[i]));
                EXPECT_TRUE(std::isfinite(cam.dir[i]));
            }
            EXPECT_TRUE(std::isfinite(w.e().screenRay(0.3f, 0.3f, 1.0f).x));
        }
    }
}

}  // namespace
