// The camera's vector operations, screen rays, view depth and the spaceball.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

#include "nav/support/nav_world.h"

namespace {

constexpr float EPS = 1e-5f;

bool finite3(const Vec4& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

TEST(ScaleToLength, ScalesAllFourValuesByTheLengthOfTheFirstThree) {
    Vec4 v{3.0f, 0.0f, 4.0f, 10.0f};
    scaleToLength(v, 2.0f);
    EXPECT_FLOAT_EQ(v.x, 1.2f);
    EXPECT_FLOAT_EQ(v.z, 1.6f);
    EXPECT_FLOAT_EQ(v.w, 4.0f);
}

TEST(ScaleToLength, LeavesAZeroVectorAsItIs) {
    Vec4 v{0.0f, 0.0f, 0.0f, 7.0f};
    scaleToLength(v, 1.0f);
    EXPECT_EQ(v.x, 0.0f);
    EXPECT_EQ(v.w, 7.0f);
}

struct RotationCase {
    const char* name;
    Vec4 v;
    float degrees;
    Vec4 axis;
    Vec4 expected;
};

void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class RotateAboutAxis : public testing::TestWithParam<RotationCase> {};

TEST_P(RotateAboutAxis, TurnsCounterClockwiseSeenFromTheAxisTip) {
    const RotationCase& c = GetParam();
    Vec4 v = c.v;
    rotateAboutAxis(v, c.degrees, c.axis);
    EXPECT_NEAR(v.x, c.expected.x, EPS);
    EXPECT_NEAR(v.y, c.expected.y, EPS);
    EXPECT_NEAR(v.z, c.expected.z, EPS);
    EXPECT_NEAR(v.w, c.expected.w, EPS);
}

const float S = std::sqrt(0.5f);

INSTANTIATE_TEST_SUITE_P(
    Cases, RotateAboutAxis,
    testing::Values(RotationCase{"quarter_turn_about_z", {1, 0, 0, 0}, 90.0f, {0, 0, 1, 0}, {0, 1, 0, 0}},
                    RotationCase{"negative_turns_clockwise", {1, 0, 0, 0}, -90.0f, {0, 0, 1, 0}, {0, -1, 0, 0}},
                    RotationCase{"eighth_about_x", {0, 1, 0, 0}, 45.0f, {1, 0, 0, 0}, {0, S, S, 0}},
                    // Angle 0 only renormalises, w with the same factor.
                    RotationCase{"zero_renormalises", {0, 2, 0, 6}, 0.0f, {0, 0, 1, 0}, {0, 1, 0, 3}},
                    // A long axis is used as passed: the matrix is then not a rotation,
                    // the result is renormalised all the same.
                    RotationCase{"axis_not_normalised", {1, 0, 0, 0}, 180.0f, {0, 0, 2, 0}, {-1, 0, 0, 0}}),
    [](const testing::TestParamInfo<RotationCase>& i) { return std::string(i.param.name); });

TEST(RotateAboutAxisConstants, UsesTheThirtyTwoBitDegreeConversion) {
    // 0.27 degrees per pixel of a 10-pixel drag, with pi and 1/180 as 32-bit constants.
    Vec4 v{1, 0, 0, 0};
    rotateAboutAxis(v, 2.7f, Vec4{0, 0, 1, 0});
    const float a = 2.7f * 3.1415925f * 0.0055555557f;
    EXPECT_FLOAT_EQ(v.y, std::sin(a));
}

TEST(ViewVectors, RightIsHorizontalAndUpIsZForALevelView) {
    const Vec4 dir{0.0f, 1.0f, 0.0f, 0.0f};
    const Vec4 right = rightOf(dir, Vec4{});
    EXPECT_NEAR(right.x, 1.0f, EPS);
    EXPECT_NEAR(right.y, 0.0f, EPS);
    const Vec4 up = upOf(dir, right);
    EXPECT_NEAR(up.z, 1.0f, EPS);
    Vec4 tilted{3.0f, 0.0f, 4.0f, 0.0f};
    scaleToLength(tilted, 1.0f);
    const Vec4 r2 = rightOf(tilted, Vec4{});
    EXPECT_NEAR(r2.y, -1.0f, EPS);   // looking along +x, right is -y
    const Vec4 u2 = upOf(tilted, r2);
    EXPECT_NEAR(dot3(u2, tilted), 0.0f, EPS);
    EXPECT_NEAR(u2.z, 0.6f, EPS);
}

TEST(ScreenRay, CentreIsTheViewDirectionAndTheEdgeLeansByHalfTheFieldOfView) {
    NavWorld w;   // fov 60, looking along +x, view distance 10000
    const Vec4 centre = w.e().screenRay(0, 0, 1.5f);
    EXPECT_NEAR(centre.x, 10000.0f, 1e-2f);
    EXPECT_NEAR(centre.y, 0.0f, 1e-3f);
    EXPECT_EQ(centre.w, 0.0f);

    const float h = float(std::tan(30.0 * 3.141592653589793 / 180.0));
    const Vec4 right = w.e().screenRay(1, 0, 1);
    EXPECT_NEAR(right.y / right.x, -h, 1e-5f);   // right of +x is -y
    const Vec4 wide = w.e().screenRay(1, 0, 2);
    EXPECT_NEAR(wide.y / wide.x, -2 * h, 1e-5f);
    const Vec4 top = w.e().screenRay(0, -1, 1);   // y grows downwards: -1 is the top edge
    EXPECT_NEAR(top.z / top.x, h, 1e-5f);
}

TEST(ViewDepth, IsOneAndAHalfDiagonalsOfTheBoundsGrownByThePoint) {
    NavWorld w;
    w.e().store.bounds = Box3{{0, 0, 0, 0}, {30, 40, 0, 0}};
    EXPECT_FLOAT_EQ(w.e().viewDepth(Vec4{10, 10, 0, 0}), 75.0f);     // inside
    EXPECT_FLOAT_EQ(w.e().viewDepth(Vec4{30, 40, 120, 0}), 195.0f);  // grows to 30 x 40 x 120
}

TEST(Spaceball, MovesAlongRightUpAndViewAndKeepsTheFieldOfView) {
    NavWorld w;   // looking along +x: right is -y, up is +z
    Camera& cam = w.camera();
    EXPECT_EQ(w.e().spaceballMove(1000, 200, -400), 1);
    EXPECT_NEAR(cam.eye.x, -2.0f, EPS);
    EXPECT_NEAR(cam.eye.y, -5.0f, EPS);
    EXPECT_NEAR(cam.eye.z, 99.0f, EPS);
    EXPECT_EQ(cam.fov(), 60.0f);
}

TEST(Spaceball, TurnsPitchAndYawAndIgnoresTheThirdAxis) {
    NavWorld w;
    Camera& cam = w.camera();
    w.e().spaceballTurn(0, 0, 1000);
    EXPECT_NEAR(cam.dir.x, 1.0f, EPS);
    // A negative y turns left (counter-clockwise seen from above) by |y| * 0.001 degrees.
    w.e().spaceballTurn(0, -1000, 0);
    EXPECT_NEAR(std::atan2(cam.dir.y, cam.dir.x) * 180.0 / 3.141592653589793, 1.0, 1e-4);
    w.place(Vec4{0, 0, 100, 0}, Vec4{1, 0, 0, 0});
    w.e().spaceballTurn(-1000, 0, 0);   // about right (-y): negative angle looks down
    EXPECT_NEAR(std::asin(cam.dir.z) * 180.0 / 3.141592653589793, -1.0, 1e-4);
    EXPECT_NEAR(length3(cam.dir), 1.0f, EPS);
}

// A view straight up or down has no right vector of its own; the last one stands in, so
// nothing divides by zero and the camera stays usable.
TEST(VerticalView, RightFallsBackToTheLastValidOneOrToX) {
    const Vec4 up{0, 0, 1, 0};
    const Vec4 fallback = rightOf(up, Vec4{1, 0, 0, 0});
    EXPECT_EQ(fallback.x, 1.0f);
    Camera cam;
    cam.dir = up;
    EXPECT_EQ(cam.right().x, 1.0f);   // never had a horizontal view: (1, 0, 0)
    cam.dir = Vec4{0, 1, 0, 0};
    cam.updateRight();
    cam.dir = Vec4{0, 0, -1, 0};
    const Vec4 r = cam.updateRight();
    EXPECT_NEAR(r.x, 1.0f, EPS);      // the one of the view along +y
    EXPECT_NEAR(r.y, 0.0f, EPS);
    EXPECT_EQ(cam.lastRight.x, r.x);
}

TEST(VerticalView, ScreenRayAndSpaceballStayFinite) {
    NavWorld w;
    w.place(Vec4{0, 0, 100, 0}, Vec4{0, 1, 0, 0});
    w.stepIdle();   // remembers the right vector of the level view
    w.camera().dir = Vec4{0, 0, 1, 0};
    const Vec4 ray = w.e().screenRay(0.5f, 0.5f, 1.0f);
    EXPECT_TRUE(finite3(ray));
    EXPECT_GT(ray.x, 0.0f);   // right of the view along +y is +x
    w.e().spaceballMove(100, 100, 100);
    w.e().spaceballTurn(100, 100, 0);
    EXPECT_TRUE(finite3(w.camera().eye));
    EXPECT_TRUE(finite3(w.camera().dir));
    EXPECT_NEAR(length3(w.camera().dir), 1.0f, EPS);
}

}  // namespace
