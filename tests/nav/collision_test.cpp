// Walking with collision into corners, narrow gaps and turned furniture: whatever the angle,
// the eye never ends up inside the furniture, and it slides where the surfaces leave room.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include "nav/support/nav_world.h"
#include "nav/nav_ops.h"

namespace {

constexpr uint32_t W = 0x01;

Box3 box(float x0, float y0, float z0, float x1, float y1, float z1) {
    return {Vec4{x0, y0, z0, 0}, Vec4{x1, y1, z1, 0}};
}

Vec4 heading(float degrees) { return Vec4{std::cos(degrees * PI / 180), std::sin(degrees * PI / 180), 0, 0}; }

enum class Layout { Corner, Gap, Turned };

struct WalkCase {
    Layout layout;
    float size;      // gap width, or the turn of the furniture in degrees
    Vec4 start;
    float degrees;   // walking direction about z
    bool smooth;
};

std::string describe(const WalkCase& c) {
    std::ostringstream os;
    const char* names[] = {"corner", "gap", "turned"};
    os << names[int(c.layout)] << " " << c.size << ", from (" << c.start.x << ", " << c.start.y << ") at "
       << c.degrees << " degrees" << (c.smooth ? ", smooth" : "");
    return os.str();
}

// The solid boxes of the case's layout in its unit's space, and the turn of that unit:
// - the living room corner of the sample house: the west wall (x 0..20), the south wall (y 0..20),
//   a bookcase (x 40..200, y 30..75) standing 20 units from the wall, the floor;
// - two blocks (y 0..100) with a gap of the given width between them around x = 0;
// - a cabinet 160 x 45 turned about its centre at the origin.
std::vector<Box3> solids(const WalkCase& c, float& turn) {
    turn = 0.0f;
    switch (c.layout) {
        case Layout::Corner:
            return {box(0, 0, 0, 20, 800, 300), box(0, 0, 0, 1000, 20, 300), box(40, 30, 5, 200, 75, 205),
                    box(0, 0, -5, 1000, 800, 0)};
        case Layout::Gap: return {box(-600, 0, 0, -c.size / 2, 100, 300), box(c.size / 2, 0, 0, 600, 100, 300)};
        case Layout::Turned: turn = c.size; return {box(-80, -22.5f, 0, 80, 22.5f, 200)};
    }
    return {};
}

// Whether the point lies inside one of the solids (their faces excluded).
bool insideSolid(const std::vector<Box3>& boxes, float turn, const Vec4& p) {
    const Vec4 q = transformPoint(rotationZ(-turn), p);
    for (const Box3& b : boxes)
        if (q.x > b.min.x && q.x < b.max.x && q.y > b.min.y && q.y < b.max.y && q.z > b.min.z && q.z < b.max.z)
            return true;
    return false;
}

// Walks the case for steps steps from a point in the open and checks after every step that the
// eye is not inside a solid (each is thicker than a step is long, so an eye passing through one
// would be caught inside it). Answers the eye at the end.
Vec4 walk(const WalkCase& c, int steps) {
    NavWorld w;
    float turn = 0.0f;
    const std::vector<Box3> boxes = solids(c, turn);
    w.addBoxes(boxes, rotationZ(turn));
    w.e().collision = 1;
    w.e().nav.smoothMotion = c.smooth ? 1 : 0;
    w.e().nav.moveSpeed = 18.0f;
    w.place(c.start, heading(c.degrees));
    EXPECT_FALSE(insideSolid(boxes, turn, c.start)) << describe(c);
    for (int i = 0; i < steps; ++i) {
        const Vec4 before = w.camera().eye;
        w.stepIdle(W);
        const Vec4& eye = w.camera().eye;
        if (insideSolid(boxes, turn, eye)) {
            ADD_FAILURE() << describe(c) << ": step " << i << " from (" << before.x << ", " << before.y << ", "
                          << before.z << ") ends inside a solid at (" << eye.x << ", " << eye.y << ", " << eye.z << ")";
            break;
        }
    }
    return w.camera().eye;
}

// Start points on a circle around a target, each walking straight at it (at + offset degrees).
std::vector<WalkCase> towards(Layout layout, float size, Vec4 target, float radius, float offset) {
    std::vector<WalkCase> out;
    for (float a = 0.0f; a < 360.0f; a += 22.5f)
        for (bool smooth : {false, true}) {
            const Vec4 start = add3(target, scale3(heading(a), radius));
            out.push_back({layout, size, Vec4{start.x, start.y, 100, 0}, a + 180.0f + offset, smooth});
        }
    return out;
}

TEST(CollisionWalks, NoStepEndsInsideASolid) {
    std::vector<WalkCase> cases;
    // Into the bookcase corner and the gap beside it, straight and at 45 degrees (the room side
    // of the corner lies in x > 20, y > 20).
    for (float offset : {0.0f, 45.0f, -45.0f, 20.0f})
        for (const WalkCase& c : towards(Layout::Corner, 0, Vec4{30, 80, 0, 0}, 140, offset))
            if (c.start.x > 45 && c.start.y > 45 && !(c.start.x < 210 && c.start.y < 90)) cases.push_back(c);
    for (float x = 60; x <= 300; x += 60)
        for (bool smooth : {false, true}) cases.push_back({Layout::Corner, 0, Vec4{x, x + 60, 100, 0}, 225, smooth});
    // Gaps narrower and wider than the body (h = 50).
    for (float gap : {10.0f, 20.0f, 40.0f, 60.0f, 120.0f})
        for (float degrees : {90.0f, 75.0f, 60.0f, 45.0f, 105.0f, 135.0f})
            for (float x : {-gap, 0.0f, gap / 3})
                for (bool smooth : {false, true}) cases.push_back({Layout::Gap, gap, Vec4{x, -150, 100, 0}, degrees, smooth});
    // Turned furniture, walked at from every side.
    for (float turn : {0.0f, 20.0f, 45.0f, 70.0f, 110.0f, 160.0f})
        for (const WalkCase& c : towards(Layout::Turned, turn, Vec4{0, 0, 0, 0}, 200, 0)) {
            cases.push_back(c);
            cases.push_back({c.layout, c.size, c.start, c.degrees + 30, c.smooth});
        }
    for (const WalkCase& c : cases) walk(c, 120);
}

TEST(CollisionWalks, OnlyGapsWiderThanTheBodyLetTheEyeThrough) {
    // The body is 50 wide (half its height on either side). Walking straight along the gap, from
    // its middle and from off the middle: where the body does not fit between the gap's sides
    // (narrower gaps, or a wider one walked at too far off its middle), the eye stops 25 before
    // the gap's mouth (y = 0); where it fits, it goes through.
    for (float gap : {10.0f, 20.0f, 40.0f, 46.0f, 54.0f, 60.0f, 120.0f})
        for (float x : {0.0f, 10.0f, gap / 4})
            for (bool smooth : {false, true}) {
                const WalkCase c{Layout::Gap, gap, Vec4{x, -150, 100, 0}, 90, smooth};
                const Vec4 end = walk(c, 80);
                if (x + 25.0f < gap / 2)
                    EXPECT_GT(end.y, 300.0f) << describe(c);
                else
                    EXPECT_TRUE(end.y < -24.0f && end.y > -26.0f) << describe(c) << ": ends at y " << end.y;
            }
}

TEST(CollisionWalks, AtAnAngleIntoAWallTheEyeSlidesAlongIt) {
    // 45 degrees into the long wall (y = 0..20 faces +y): the part along the wall is kept, with
    // smooth motion and without.
    for (bool smooth : {false, true}) {
        const WalkCase c{Layout::Corner, 0, Vec4{300, 200, 100, 0}, -45, smooth};
        const Vec4 end = walk(c, 40);
        EXPECT_GT(end.x, 300.0f + 300.0f) << describe(c);
        EXPECT_GE(end.y, 20.0f) << describe(c);
        EXPECT_LT(end.y, 20.0f + 30.0f) << describe(c);
    }
}

TEST(CollisionWalks, AgainstThreeSurfacesTheEyeComesToRest) {
    // Flying down into the corner of the west wall, the south wall and the floor, from several
    // sides and pitches: the eye settles about 25 (half the body height) from each wall, 5 to 25
    // above the floor (the feet keep 5 clear when flying, a probe along the view 25), and then
    // stands still, though W stays down. Where the view runs along the crease of the two walls
    // (straight down it), the eye slides down the crease and settles on the floor.
    struct Dive {
        Vec4 start;
        Vec4 dir;
    };
    const Dive dives[] = {{{200, 200, 150, 0}, {-1, -1, -0.5f, 0}}, {{300, 90, 60, 0}, {-1, -0.2f, -0.1f, 0}},
                          {{60, 300, 250, 0}, {-0.1f, -1, -1, 0}},  {{150, 120, 120, 0}, {-1, -1, -2, 0}},
                          {{45, 45, 200, 0}, {-0.001f, -0.001f, -1, 0}}};
    for (const Dive& d : dives)
        for (bool smooth : {false, true}) {
            NavWorld w;
            w.addBoxes({box(0, 0, 0, 20, 800, 300), box(0, 0, 0, 1000, 20, 300), box(0, 0, -5, 1000, 800, 0)});
            w.e().collision = 1;
            w.e().nav.smoothMotion = smooth ? 1 : 0;
            w.e().nav.moveSpeed = 18.0f;
            w.place(d.start, d.dir);
            for (int i = 0; i < 300; ++i) w.stepIdle(W);
            const Vec4 settled = w.camera().eye;
            float largest = 0.0f;
            for (int i = 0; i < 100; ++i) {
                const Vec4 before = w.camera().eye;
                w.stepIdle(W);
                largest = std::max(largest, length3(sub3(w.camera().eye, before)));
            }
            const std::string where = "from (" + std::to_string(d.start.x) + ", " + std::to_string(d.start.y) + ", " +
                                      std::to_string(d.start.z) + ")" + (smooth ? ", smooth" : "") + ": at (" +
                                      std::to_string(settled.x) + ", " + std::to_string(settled.y) + ", " +
                                      std::to_string(settled.z) + ")";
            EXPECT_LT(largest, 0.001f) << where;
            EXPECT_TRUE(settled.x > 44.5f && settled.x < 47.0f && settled.y > 44.5f && settled.y < 47.0f) << where;
            EXPECT_TRUE(settled.z > 4.5f && settled.z < 25.5f) << where;
        }
}

}  // namespace
