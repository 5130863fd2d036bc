// The coarse occlusion buffer on its own: which surfaces it records and which boxes it takes
// for hidden. The eye sits at the origin looking down -z through a 90-degree frustum (near 1,
// far 1000) onto an 800 x 600 viewport; a wall quad 10 units away covers the middle of the view.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "raycast/mesh.h"
#include "render/occlusion.h"

namespace {

// glFrustum(-r, r, -t, t, n, f) with the view looking down -z from the origin.
Mat4 frustum(float aspect) {
    const float n = 1.0f, f = 1000.0f, t = 1.0f, r = t * aspect;
    Mat4 m;
    m.m[0] = n / r;
    m.m[5] = n / t;
    m.m[10] = -(f + n) / (f - n);
    m.m[11] = -1.0f;
    m.m[14] = -2.0f * f * n / (f - n);
    return m;
}

Vec4 p(float x, float y, float z) { return Vec4{x, y, z, 0.0f}; }

// Two triangles of a quad with corners a, b, c, d, counter-clockwise as seen from the eye when
// facingEye, and in the given front and back materials.
std::vector<Triangle> quad(const Vec4& a, const Vec4& b, const Vec4& c, const Vec4& d, bool facingEye,
                           uint32_t front = 1, uint32_t back = 2) {
    std::vector<Triangle> out(2);
    const Vec4 corners[2][3] = {{a, b, c}, {a, c, d}};
    for (int i = 0; i < 2; ++i) {
        out[size_t(i)].position[0] = corners[i][0];
        out[size_t(i)].position[1] = facingEye ? corners[i][1] : corners[i][2];
        out[size_t(i)].position[2] = facingEye ? corners[i][2] : corners[i][1];
        out[size_t(i)].frontMaterial = front;
        out[size_t(i)].backMaterial = back;
    }
    return out;
}

// The wall: x and y in [-5, 5] at z = -10, the middle of the view. Its diagonal runs through a
// row of pixel centres, which neither half may claim alone: the halves are joined into a quad.
std::vector<Triangle> wall(bool facingEye = true, uint32_t front = 1, uint32_t back = 2) {
    return quad(p(-5, -5, -10), p(5, -5, -10), p(5, 5, -10), p(-5, 5, -10), facingEye, front, back);
}

Box3 box(const Vec4& lo, const Vec4& hi) { return Box3{lo, hi}; }

const std::vector<uint8_t> SOLID_ONE = {0, 1, 0};       // material 1 solid, 0 and 2 not
const std::vector<uint8_t> SOLID_BACK = {0, 0, 1};      // only material 2 solid
const std::vector<uint8_t> NONE_SOLID = {0, 0, 0};

OcclusionBuffer bufferWith(const std::vector<Triangle>& triangles, const OccluderSides& sides) {
    OcclusionBuffer b;
    beginOcclusion(b, frustum(800.0f / 600.0f), 800, 600);
    addOccluders(b, Mat4::identity(), triangles, sides);
    return b;
}

TEST(Occlusion, BoxesBehindASolidWallAreHiddenAndNothingElseIs) {
    const OcclusionBuffer b = bufferWith(wall(), {SOLID_ONE, true, false});
    ASSERT_TRUE(b.hasOccluders);
    struct Case {
        const char* what;
        Box3 box;
        bool hidden;
    };
    const Case cases[] = {
        {"wholly behind, inside the wall's outline", box(p(-2, -2, -20), p(2, 2, -15)), true},
        {"just behind the wall plane", box(p(-3, -3, -10.5f), p(3, 3, -10.2f)), true},
        {"behind, but reaching past the wall's edge on screen", box(p(-12, -2, -20), p(0, 2, -15)), false},
        {"in front of the wall", box(p(-1, -1, -9), p(1, 1, -8)), false},
        {"through the wall plane", box(p(-1, -1, -12), p(1, 1, -8)), false},
        {"touching the wall plane from behind", box(p(-1, -1, -12), p(1, 1, -10)), false},
        {"reaching behind the eye", box(p(-1, -1, -20), p(1, 1, 1)), false},
        {"off screen to the side", box(p(100, -1, -20), p(101, 1, -15)), false},
    };
    for (const Case& c : cases) EXPECT_EQ(boxOccluded(b, c.box), c.hidden) << c.what;
}

TEST(Occlusion, OnlyTrianglesDrawnAsSolidSurfacesOcclude) {
    const Box3 behind = box(p(-2, -2, -20), p(2, 2, -15));
    struct Case {
        const char* what;
        std::vector<Triangle> triangles;
        OccluderSides sides;
        bool hides;
    };
    const Case cases[] = {
        {"front side towards the eye, solid", wall(true), {SOLID_ONE, true, false}, true},
        {"front side towards the eye, material not solid", wall(true), {NONE_SOLID, true, false}, false},
        {"material index beyond the table", wall(true, 7, 7), {SOLID_ONE, true, false}, false},
        {"back side towards the eye, back sides not drawn", wall(false), {SOLID_ONE, true, false}, false},
        {"back side towards the eye, drawn with a solid back material", wall(false), {SOLID_BACK, true, true}, true},
        {"back side towards the eye, drawn with a non-solid back material", wall(false), {SOLID_ONE, true, true}, false},
        {"clockwise triangles drawn by a unit culling front faces", wall(false, 1), {SOLID_ONE, false, false}, true},
        {"counter-clockwise triangles culled by such a unit", wall(true, 1, 1), {SOLID_ONE, false, false}, false},
    };
    for (const Case& c : cases) {
        const OcclusionBuffer b = bufferWith(c.triangles, c.sides);
        EXPECT_EQ(boxOccluded(b, behind), c.hides) << c.what;
    }
}

TEST(Occlusion, SurfacesGLWouldClipOrThatCoverNoWholeCellRecordNothing) {
    // A quad reaching in front of the near plane (z > -1): GL clips it, so it must not occlude.
    const std::vector<Triangle> nearCut = quad(p(-5, -5, -10), p(5, -5, -10), p(5, 5, -0.5f), p(-5, 5, -0.5f), true);
    const OcclusionBuffer clipped = bufferWith(nearCut, {SOLID_ONE, true, false});
    EXPECT_FALSE(clipped.hasOccluders);
    // A sliver a few pixels wide covers no whole 8 x 8 cell.
    const std::vector<Triangle> sliver = quad(p(-0.02f, -5, -10), p(0.02f, -5, -10), p(0.02f, 5, -10), p(-0.02f, 5, -10), true);
    const OcclusionBuffer thin = bufferWith(sliver, {SOLID_ONE, true, false});
    EXPECT_FALSE(thin.hasOccluders);
    EXPECT_FALSE(boxOccluded(thin, box(p(-0.01f, -1, -20), p(0.01f, 1, -15))));
}

TEST(Occlusion, ASlantedWallHidesOnlyWhatLiesBehindItsFarthestPointPerCell) {
    // A floor-like wall receding from z = -5 (bottom of the view) to z = -50 (top).
    const std::vector<Triangle> slope = quad(p(-20, -5, -5), p(20, -5, -5), p(20, 20, -50), p(-20, 20, -50), true);
    const OcclusionBuffer b = bufferWith(slope, {SOLID_ONE, true, false});
    ASSERT_TRUE(b.hasOccluders);
    // Well below the slope (farther along the same view rays): hidden.
    EXPECT_TRUE(boxOccluded(b, box(p(-1, -12, -20), p(1, -10, -18))));
    // Above the slope on screen is not covered; a box in front of it is not hidden either.
    EXPECT_FALSE(boxOccluded(b, box(p(-1, 30, -40), p(1, 32, -38))));
    EXPECT_FALSE(boxOccluded(b, box(p(-1, -3, -10), p(1, -2, -9))));
}

TEST(Occlusion, HalvesOfAQuadDrawnApartLeaveTheCellsOnTheirDiagonalOpen) {
    // The same wall with its halves not next to each other: the cells the diagonal passes
    // through pixel centres stay open, so a box behind the middle is not taken for hidden.
    std::vector<Triangle> halves = wall();
    halves.insert(halves.begin() + 1, quad(p(40, 40, -10), p(41, 40, -10), p(41, 41, -10), p(40, 41, -10), true)[0]);
    const OcclusionBuffer b = bufferWith(halves, {SOLID_ONE, true, false});
    EXPECT_FALSE(boxOccluded(b, box(p(-2, -2, -20), p(2, 2, -15))));
    EXPECT_TRUE(boxOccluded(b, box(p(2.5f, -4, -20), p(4, -2.5f, -15))));   // inside one half
}

TEST(Occlusion, AFreshBufferHidesNothing) {
    OcclusionBuffer b;
    beginOcclusion(b, frustum(800.0f / 600.0f), 800, 600);
    EXPECT_EQ(b.columns, 100);
    EXPECT_EQ(b.rows, 75);
    EXPECT_FALSE(boxOccluded(b, box(p(-2, -2, -20), p(2, 2, -15))));
    OcclusionBuffer empty;
    beginOcclusion(empty, frustum(1.0f), 0, 0);
    addOccluders(empty, Mat4::identity(), wall(), {SOLID_ONE, true, false});
    EXPECT_FALSE(boxOccluded(empty, box(p(-2, -2, -20), p(2, 2, -15))));
}

}  // namespace
