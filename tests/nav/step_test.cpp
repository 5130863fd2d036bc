// The navigation step: looking, panning, orbiting, walking, inertia, collision and gravity.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

#include "nav/nav_ops.h"
#include "nav/support/nav_world.h"
#include "raycast/scene_prepare.h"

namespace {

constexpr uint32_t W = 0x01, S = 0x02, A = 0x04, D = 0x08, SHIFT = 0x10, ORBIT = 0x20;

bool finite3(const Vec4& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

TEST(Step, DoesNothingWithoutInput) {
    NavWorld w;
    const Vec4 eye = w.camera().eye;
    EXPECT_EQ(w.stepIdle(), 0);
    EXPECT_EQ(w.camera().eye.x, eye.x);
    EXPECT_EQ(w.camera().eye.z, eye.z);
    EXPECT_EQ(w.camera().dir.x, 1.0f);
}

TEST(Step, TenPixelDragTurnsTwoPointSevenDegreesAtOnce) {
    NavWorld w;
    const Vec4 before = w.camera().dir;
    EXPECT_EQ(w.drag(10, 0), 1);
    EXPECT_NEAR(angleBetween(before, w.camera().dir), 2.7, 1e-4);
    EXPECT_LT(w.camera().dir.y, 0.0f);   // dragging right turns right (towards -y)
    EXPECT_EQ(w.pointer.anchorX, w.pointer.x);   // the anchor follows at once

    w.place(Vec4{0, 0, 100, 0}, Vec4{1, 0, 0, 0});
    w.drag(0, -10);   // dragging up looks up
    EXPECT_NEAR(std::asin(w.camera().dir.z) * 180.0 / 3.141592653589793, 2.7, 1e-4);
}

TEST(Step, SmoothMotionTurnsATwentiethOfTheDragPerStep) {
    NavWorld w;
    w.e().nav.smoothMotion = 1;
    const Vec4 before = w.camera().dir;
    w.drag(10, 0);
    EXPECT_NEAR(angleBetween(before, w.camera().dir), 0.135, 1e-4);
    EXPECT_FLOAT_EQ(w.pointer.anchorX, 0.5f);   // the anchor moves half a pixel towards the cursor
    for (int i = 0; i < 400; ++i) w.stepIdle();
    EXPECT_NEAR(angleBetween(before, w.camera().dir), 2.7, 1e-3);
}

TEST(Step, SmoothLookIsLimitedToTwentyPixelsPerStep) {
    NavWorld w;
    w.e().nav.smoothMotion = 1;
    const Vec4 before = w.camera().dir;
    w.drag(1000, 0);
    EXPECT_NEAR(angleBetween(before, w.camera().dir), 20 * 0.27, 1e-3);
}

struct MoveCase {
    const char* name;
    uint32_t flags;
    Vec4 expected;   // displacement for a view along (0.6, 0, 0.8), right (0, -1, 0)
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class StepMoves : public testing::TestWithParam<MoveCase> {};

TEST_P(StepMoves, MovementKeysMoveMoveSpeedUnitsPerStep) {
    NavWorld w;
    w.place(Vec4{0, 0, 100, 0}, Vec4{0.6f, 0, 0.8f, 0});
    EXPECT_EQ(w.stepIdle(GetParam().flags), 1);
    const Vec4& eye = w.camera().eye;
    EXPECT_NEAR(eye.x, GetParam().expected.x, 1e-4f);
    EXPECT_NEAR(eye.y, GetParam().expected.y, 1e-4f);
    EXPECT_NEAR(eye.z - 100.0f, GetParam().expected.z, 1e-4f);
    EXPECT_EQ(w.camera().fov(), 60.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, StepMoves,
    testing::Values(MoveCase{"forward_follows_the_view_upwards", W, {6, 0, 8, 0}},
                    MoveCase{"back", S, {-6, 0, -8, 0}},
                    MoveCase{"left", A, {0, 10, 0, 0}},
                    MoveCase{"right", D, {0, -10, 0, 0}},
                    // Forward and right together are held to moveSpeed.
                    MoveCase{"diagonal_is_speed_limited", W | D, {6 / std::sqrt(2.0f), -10 / std::sqrt(2.0f),
                                                                  8 / std::sqrt(2.0f), 0}}),
    [](const testing::TestParamInfo<MoveCase>& i) { return std::string(i.param.name); });

TEST(Step, SmoothMotionBuildsSpeedAndCoastsAtPointNineSevenFive) {
    NavWorld w;
    w.e().nav.smoothMotion = 1;
    Camera& cam = w.camera();
    w.stepIdle(W);
    EXPECT_NEAR(cam.velocity.x, 0.5f, 1e-5f);   // 5 % of a step
    EXPECT_NEAR(cam.eye.x, 0.5f, 1e-5f);
    for (int i = 1; i < 19; ++i) w.stepIdle(W);
    EXPECT_NEAR(cam.velocity.x, 9.5f, 1e-4f);
    w.stepIdle(W);
    w.stepIdle(W);
    EXPECT_NEAR(cam.velocity.x, 10.0f, 1e-4f);   // held at moveSpeed

    float previous = cam.eye.x;
    float speed = cam.velocity.x;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(w.stepIdle(), 1);
        speed *= 0.975f;
        EXPECT_NEAR(cam.eye.x - previous, speed, 1e-3f);
        previous = cam.eye.x;
    }
    for (int i = 0; i < 600; ++i) w.stepIdle();
    EXPECT_EQ(w.stepIdle(), 0);   // coasted to a stop
}

TEST(Step, PitchStopsAtTheLimitNearStraightUpAndDown) {
    struct Case {
        float startZ;
        float dy;
    };
    for (const Case c : {Case{0.866f, -10.0f}, Case{-0.866f, 10.0f}}) {
        NavWorld w;
        w.place(Vec4{0, 0, 100, 0}, Vec4{std::sqrt(1 - c.startZ * c.startZ), 0, c.startZ, 0});
        int steps = 0;
        float z = w.camera().dir.z;
        for (; steps < 100; ++steps) {
            w.drag(0, c.dy);
            if (w.camera().dir.z == z) break;
            z = w.camera().dir.z;
        }
        EXPECT_GT(steps, 0);
        EXPECT_LT(steps, 100);
        EXPECT_NEAR(std::fabs(z), 0.9f, 1e-4f);   // at the limit, not past it
        // Dragging the other way turns again.
        w.drag(0, -c.dy);
        EXPECT_LT(std::fabs(w.camera().dir.z), std::fabs(z));
    }
}

TEST(Step, NoDragOfAnySpeedTurnsPastThePitchLimit) {
    // Drags up and down of every speed, in one step or spread over steps, with and without
    // smooth motion: the view ends at the limit (dir.z 0.9) still facing the same way.
    for (const bool smooth : {false, true})
        for (const float pixels : {3.0f, 40.0f, 120.0f, 400.0f, 2000.0f})
            for (const float sign : {-1.0f, 1.0f}) {
                if (smooth && pixels < 10.0f) continue;   // smooth motion follows slow drags too slowly to get there
                NavWorld w;
                w.e().nav.smoothMotion = smooth ? 1 : 0;
                w.place(Vec4{0, 0, 100, 0}, Vec4{0.6f, 0.8f, 0, 0});
                float highest = 0.0f;
                w.drag(0, sign * pixels);
                for (int i = 0; i < 400; ++i) {
                    highest = std::max(highest, std::fabs(w.camera().dir.z));
                    if (i % 3 == 0) w.drag(0, sign * pixels); else w.stepIdle();
                }
                const Vec4& dir = w.camera().dir;
                const std::string what = std::string(smooth ? "smooth " : "") + std::to_string(pixels) + " px";
                EXPECT_LE(highest, 0.9f + 1e-4f) << what;
                EXPECT_NEAR(std::fabs(dir.z), 0.9f, 1e-4f) << what;
                EXPECT_NEAR(std::atan2(dir.y, dir.x), std::atan2(0.8f, 0.6f), 1e-3f) << what;   // not turned round
                EXPECT_LT(dir.z * sign, 0.0f) << what;   // dragging up (negative dy) looks up
            }
}

TEST(Step, PanMovesTheEyeAndTakesTheFloorBelowAsWalkingHeight) {
    NavWorld w;
    w.addUnit({floorAt(0.0f)});
    const float x0 = w.camera().eye.x;
    // A middle-button drag 30 pixels down raises the eye by 30 units.
    EXPECT_EQ(w.drag(0, 30, SHIFT), 1);
    EXPECT_NEAR(w.camera().eye.z, 130.0f, 1e-3f);
    EXPECT_NEAR(w.camera().bodyHeight, 130.0f, 1e-2f);
    EXPECT_EQ(w.camera().dir.x, 1.0f);   // no turn
    w.drag(20, 0, SHIFT);   // the model follows the pointer: the eye moves left (+y)
    EXPECT_NEAR(w.camera().eye.y, 20.0f, 1e-3f);
    EXPECT_EQ(w.camera().eye.x, x0);
}

TEST(Step, PanWithoutAModelKeepsTheBodyHeight) {
    NavWorld w;
    w.drag(0, 30, SHIFT);
    EXPECT_EQ(w.camera().bodyHeight, 50.0f);
}

TEST(Step, OrbitCirclesThePickedPointAtConstantDistance) {
    NavWorld w;
    w.addUnit({wallAtX(100.0f)});
    w.e().press(0, 0, 1, ORBIT);
    ASSERT_NEAR(w.camera().orbitDistance(), 100.0f, 1e-2f);
    const Vec4 centre = w.camera().orbitCentre;
    for (int i = 0; i < 10; ++i) w.drag(10, 0, ORBIT);
    const Vec4 toCentre = sub3(centre, w.camera().eye);
    EXPECT_NEAR(length3(toCentre), 100.0f, 1e-2f);
    EXPECT_NEAR(angleBetween(toCentre, w.camera().dir), 0.0, 1e-2);   // still looking at it
    EXPECT_NEAR(angleBetween(Vec4{1, 0, 0, 0}, w.camera().dir), 27.0, 1e-2);
}

TEST(Step, RestrictedModelTurnsInsteadOfPanningOrOrbitingAndResetsTheSwitches) {
    NavWorld w;
    Engine& e = w.e();
    w.addUnit({wallAtX(100.0f)});
    e.press(0, 0, 1, ORBIT);
    ASSERT_GT(w.camera().orbitDistance(), 0.0f);
    e.nav.navFlags = NAV_RESTRICTED;
    e.nav.collisionDefault = 1;
    e.lightingAlt = 1;
    e.render.fullBright = 2;
    e.collision = 0;
    const Vec4 eye = w.camera().eye;
    for (uint32_t flags : {SHIFT, ORBIT}) {
        const Vec4 dir = w.camera().dir;
        w.drag(10, 0, flags);
        EXPECT_NEAR(angleBetween(dir, w.camera().dir), 2.7, 1e-3) << flags;
        EXPECT_EQ(w.camera().eye.x, eye.x) << flags;
        EXPECT_EQ(w.camera().eye.y, eye.y) << flags;
    }
    EXPECT_EQ(e.lightingAlt, 0);
    EXPECT_EQ(e.render.fullBright, 0);
    EXPECT_EQ(e.collision, 1);
}

TEST(Collision, WalkingIntoAWallStopsHalfABodyHeightBeforeIt) {
    NavWorld w;
    w.addUnit({wallAtX(300.0f)});
    w.e().collision = 1;
    for (int i = 0; i < 60; ++i) w.stepIdle(W);
    EXPECT_NEAR(w.camera().eye.x, 275.0f, 1e-2f);
    EXPECT_NEAR(w.camera().eye.y, 0.0f, 1e-3f);
}

TEST(Collision, WalkingAlongAWallKeepsTheParallelPart) {
    NavWorld w;
    w.addUnit({wallAtX(300.0f)});
    w.e().collision = 1;
    for (int i = 0; i < 60; ++i) w.stepIdle(W);
    const float y0 = w.camera().eye.y;
    // Forward and right at once: the wall takes the forward part, the sideways part remains.
    for (int i = 0; i < 10; ++i) w.stepIdle(W | D);
    EXPECT_NEAR(w.camera().eye.x, 275.0f, 1e-2f);
    EXPECT_NEAR(w.camera().eye.y - y0, -10 * 10 / std::sqrt(2.0f), 1e-2f);
}

TEST(Collision, SmoothWalkAtAnAngleSlidesAlongTheWall) {
    NavWorld w;
    w.addUnit({wallAtX(300.0f)});
    w.e().collision = 1;
    w.e().nav.smoothMotion = 1;
    w.place(Vec4{0, 0, 100, 0}, Vec4{std::cos(0.5f), std::sin(0.5f), 0, 0});   // 28.6 degrees off the normal
    for (int i = 0; i < 200; ++i) w.stepIdle(W);
    const Vec4 before = w.camera().eye;
    for (int i = 0; i < 20; ++i) w.stepIdle(W);
    const Vec4& eye = w.camera().eye;
    EXPECT_LT(eye.x, 300.0f - 25.0f * std::cos(0.5f) + 1e-2f);   // never closer than h / 2 along the view
    EXPECT_NEAR(eye.x, before.x, 1e-2f);
    EXPECT_GT(eye.y - before.y, 20.0f);   // still moving along the wall
}

TEST(Collision, RotatedUnitPushesBackAlongItsWorldNormal) {
    // The wall's geometry lies in x = 0 of its unit; the unit turns it by 90 degrees about z
    // and moves it to y = 200, so in the world it faces -y.
    NavWorld w;
    const Vec4 shift{0, 200, 0, 0};
    w.addUnit({wallAtX(0.0f)}, multiply(translation(shift.x, shift.y, shift.z), rotationZ(90.0f)));
    w.e().collision = 1;
    w.place(Vec4{0, 0, 100, 0}, Vec4{0, 1, 0, 0});
    for (int i = 0; i < 40; ++i) w.stepIdle(W);
    EXPECT_NEAR(w.camera().eye.y, 175.0f, 1e-2f);
    // Strafing along it keeps moving: the velocity lost only its part into the wall.
    for (int i = 0; i < 5; ++i) w.stepIdle(W | D);
    EXPECT_NEAR(w.camera().eye.y, 175.0f, 1e-2f);
    EXPECT_GT(w.camera().eye.x, 30.0f);
}

TEST(Gravity, SmoothMotionFallsToRestOneBodyHeightAboveTheFloor) {
    NavWorld w;
    Engine& e = w.e();
    w.addUnit({floorAt(-100.0f)});   // 200 below the eye at z = 100
    e.collision = 1;
    e.nav.gravity = 1;
    e.nav.smoothMotion = 1;
    e.nav.moveSpeed = 20.0f;
    Camera& cam = w.camera();
    w.stepIdle();
    EXPECT_NEAR(cam.velocity.z, -1.665f, 1e-4f);   // h * 0.0333 per step
    float fastest = 0.0f;
    for (int i = 0; i < 300; ++i) {
        w.stepIdle();
        fastest = std::min(fastest, cam.velocity.z);
    }
    EXPECT_GE(fastest, -12.5f - 1.665f);   // stops gaining once it falls h / 4 per step
    EXPECT_LT(fastest, -12.5f);
    EXPECT_NEAR(cam.eye.z, -50.0f, 1e-2f);
    for (int i = 0; i < 20; ++i) {
        w.stepIdle();
        EXPECT_NEAR(cam.eye.z, -50.0f, 1e-2f);
    }
}

TEST(Gravity, WithoutSmoothMotionTheEyeKeepsItsHeight) {
    NavWorld w;
    w.addUnit({floorAt(-100.0f)});
    w.e().collision = 1;
    w.e().nav.gravity = 1;
    for (int i = 0; i < 50; ++i) w.stepIdle();
    EXPECT_NEAR(w.camera().eye.z, 100.0f, 1e-3f);
    for (int i = 0; i < 10; ++i) w.stepIdle(W);   // walking on keeps it there too
    EXPECT_NEAR(w.camera().eye.z, 100.0f, 1e-3f);
}

TEST(Gravity, WalkingChosenWithGFallsToTheFloorWithAndWithoutSmoothMotion) {
    // The model's own rule floats the eye without smooth motion; G makes gravity act anyway,
    // also on a model without gravity; G again flies.
    for (const int modelGravity : {1, 0})
        for (const int smooth : {0, 1}) {
            NavWorld w;
            Engine& e = w.e();
            w.addUnit({floorAt(-100.0f)});
            e.collision = 1;
            e.nav.gravity = modelGravity;
            e.nav.smoothMotion = smooth;
            e.nav.moveSpeed = 20.0f;
            const bool walksAlready = modelGravity && smooth;
            EXPECT_EQ(e.switchWalking(), std::optional<bool>(!walksAlready));
            if (walksAlready) {
                EXPECT_EQ(e.switchWalking(), std::optional<bool>(true));
            }
            for (int i = 0; i < 200; ++i) w.stepIdle();
            EXPECT_NEAR(w.camera().eye.z, -50.0f, 0.5f) << modelGravity << smooth;
            for (int i = 0; i < 20; ++i) w.stepIdle(W);   // walking on stays on the floor
            EXPECT_NEAR(w.camera().eye.z, -50.0f, 0.5f) << modelGravity << smooth;
            EXPECT_GT(w.camera().eye.x, 100.0f);
            EXPECT_EQ(e.switchWalking(), std::optional<bool>(false));   // flying
            w.place(Vec4{0, 0, 100, 0}, Vec4{1, 0, 0, 0});
            for (int i = 0; i < 100; ++i) w.stepIdle();
            EXPECT_NEAR(w.camera().eye.z, 100.0f, 1e-3f) << modelGravity << smooth;
        }
}

TEST(Gravity, WalkingChosenWithGStandsOnARampWithoutSlidingDownIt) {
    // Ramps rising by 1 in 12, 0.3 and 1 per unit along x are floors: standing on them, with smooth
    // motion and without, the eye stays a body height above where it landed; walking up one keeps
    // that height above it. A face rising by 3 per unit (72 degrees) is no floor: the eye slides
    // down it.
    const float r = 5000.0f;
    for (const float slope : {1.0f / 12.0f, 0.3f, 1.0f, 3.0f})
        for (const int smooth : {0, 1}) {
            NavWorld w;
            w.addUnit({Quad{{-r, -r, -slope * r, 0}, {r, -r, slope * r, 0}, {r, r, slope * r, 0}, {-r, r, -slope * r, 0}}});
            w.e().collision = 1;
            w.e().nav.smoothMotion = smooth;
            w.e().nav.moveSpeed = 20.0f;
            w.e().switchWalking();
            for (int i = 0; i < 300; ++i) w.stepIdle();
            const Vec4& eye = w.camera().eye;
            if (slope > 1.0f) {
                EXPECT_LT(eye.x, -100.0f) << slope << " smooth " << smooth;
                continue;
            }
            EXPECT_NEAR(eye.x, 0.0f, 0.05f) << slope << " smooth " << smooth;
            EXPECT_NEAR(eye.z, 50.0f, 0.5f) << slope << " smooth " << smooth;   // a body height above the ramp
            for (int i = 0; i < 60; ++i) w.stepIdle(W);
            EXPECT_GT(eye.x, 200.0f) << slope << " smooth " << smooth;
            EXPECT_NEAR(eye.z, slope * eye.x + 50.0f, 1.0f) << slope << " smooth " << smooth;
        }
}

TEST(Gravity, RestrictedModelsKeepTheirOwnRule) {
    NavWorld w;
    w.e().nav.navFlags = NAV_RESTRICTED;
    EXPECT_EQ(w.e().switchWalking(), std::nullopt);
    EXPECT_EQ(w.camera().walkMode, -1);
}

TEST(Step, PageKeysMoveStraightUpAndDown) {
    NavWorld w;
    w.place(Vec4{0, 0, 100, 0}, Vec4{0.6f, 0, 0.8f, 0});
    w.stepIdle(NAV_UP);
    EXPECT_NEAR(w.camera().eye.z, 110.0f, 1e-4f);
    EXPECT_EQ(w.camera().eye.x, 0.0f);
    w.stepIdle(NAV_DOWN);
    w.stepIdle(NAV_DOWN);
    EXPECT_NEAR(w.camera().eye.z, 90.0f, 1e-4f);
    // With collision a floor below stops the descent h / 2 above it, as walking into a wall does.
    w.addUnit({floorAt(0.0f)});
    w.e().collision = 1;
    for (int i = 0; i < 30; ++i) w.stepIdle(NAV_DOWN);
    EXPECT_NEAR(w.camera().eye.z, 25.0f, 1e-2f);
}

TEST(Step, TheWheelMovesAlongTheViewWithCollision) {
    NavWorld w;
    w.addUnit({wallAtX(300.0f)});
    w.e().dolly(5.0f);
    EXPECT_NEAR(w.camera().eye.x, 50.0f, 1e-3f);   // five walking steps
    w.e().dolly(-2.0f);
    EXPECT_NEAR(w.camera().eye.x, 30.0f, 1e-3f);
    w.e().collision = 1;
    for (int i = 0; i < 20; ++i) w.e().dolly(5.0f);
    EXPECT_NEAR(w.camera().eye.x, 275.0f, 1e-2f);   // held h / 2 before the wall
    EXPECT_EQ(w.camera().velocity.x, 0.0f);
    w.e().collision = 0;
    w.e().dolly(5.0f);
    EXPECT_GT(w.camera().eye.x, 300.0f);
}

TEST(Gravity, FeetProbeLiftsTheEyeUpAStep) {
    NavWorld w;
    Engine& e = w.e();
    w.addUnit({floorAt(50.0f)});   // 50 below the eye: exactly one body height
    e.collision = 1;
    e.nav.gravity = 1;
    w.place(Vec4{0, 0, 90, 0}, Vec4{1, 0, 0, 0});   // 40 above: the feet reach into the floor
    w.stepIdle(W);
    EXPECT_NEAR(w.camera().eye.z, 100.0f, 1e-3f);
}

TEST(Collision, HitNormalFacesTheProbeFromEitherSide) {
    NavWorld w;
    w.addUnit({floorAt(0.0f)});
    for (float z : {100.0f, -100.0f}) {
        RayQuery q;
        q.origin = {0, 0, z, 0};
        q.segment = {0, 0, -2 * z, 0};
        q.hitTriangle = nullptr;
        q.hitBackFace = 0;
        ASSERT_LT(castRay(w.e().store, q, w.e().rayScratch), 1.0f);
        Vec4 n;
        const float size = w.e().hitNormal(q, n);
        EXPECT_NEAR(size, 5000.0f * 5000.0f * 2.0f, 1.0f);   // half the cross product of a 10000 x 10000 corner
        EXPECT_NEAR(n.z, z > 0 ? 1.0f : -1.0f, 1e-6f);
        EXPECT_EQ(n.w, 0.0f);
    }
    RayQuery none;
    Vec4 n{1, 1, 1, 1};
    EXPECT_EQ(w.e().hitNormal(none, n), 0.0f);
}

TEST(VerticalView, StepsLookingStraightUpOrDownStayFinite) {
    // A view with no horizontal part has no right vector of its own: the last one is used.
    NavWorld w;
    w.addUnit({floorAt(0.0f), wallAtX(300.0f)});
    w.e().collision = 1;
    w.place(Vec4{0, 0, 100, 0}, Vec4{0, 1, 0, 0});
    w.stepIdle();
    for (const Vec4 dir : {Vec4{0, 0, 1, 0}, Vec4{0, 0, -1, 0}}) {
        w.camera().dir = dir;
        for (uint32_t flags : {0u, W, A, D, SHIFT, W | D})
            w.drag(7, 7, flags);
        EXPECT_TRUE(finite3(w.camera().eye));
        EXPECT_TRUE(finite3(w.camera().dir));
        EXPECT_NEAR(length3(w.camera().dir), 1.0f, 1e-5f);
    }
    // Strafing right while looking straight down moves along the remembered right (+x).
    w.place(Vec4{0, 0, 100, 0}, Vec4{0, 1, 0, 0});
    w.stepIdle();
    w.camera().dir = Vec4{0, 0, -1, 0};
    const Vec4 before = w.camera().eye;
    w.stepIdle(D);
    EXPECT_NEAR(w.camera().eye.x - before.x, 10.0f, 1e-4f);
}

}  // namespace
