// The coarse occlusion buffer on its own: which surfaces it records and which boxes it takes
// for hidden. The eye sits at the origin looking down -z through a 90-degree frustum (near 1,
// far 1000) onto an 800 x 600 viewport; a wall quad 10 units away covers the middle of the view.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "scene/mesh.h"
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

void expectSameBuffer(const OcclusionBuffer& a, const OcclusionBuffer& b) {
    EXPECT_EQ(a.depth, b.depth);
    EXPECT_EQ(a.partialMask, b.partialMask);
    EXPECT_EQ(a.partialDepth, b.partialDepth);
    EXPECT_EQ(a.hasOccluders, b.hasOccluders);
}

// The buffer after recording the triangles placed by modelToWorld, through their patch bounds;
// it must be the buffer that looking at every triangle gives.
OcclusionBuffer bufferWith(const std::vector<Triangle>& triangles, const OccluderSides& sides,
                           const Mat4& modelToWorld = Mat4::identity()) {
    OcclusionBuffer b, everyTriangle;
    beginOcclusion(b, frustum(800.0f / 600.0f), 800, 600);
    beginOcclusion(everyTriangle, frustum(800.0f / 600.0f), 800, 600);
    addOccluders(b, modelToWorld, triangles, occluderPatchBounds(triangles), sides);
    addOccluders(everyTriangle, modelToWorld, triangles, {}, sides);
    expectSameBuffer(b, everyTriangle);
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
    addOccluders(empty, Mat4::identity(), wall(), {}, {SOLID_ONE, true, false});
    EXPECT_FALSE(boxOccluded(empty, box(p(-2, -2, -20), p(2, 2, -15))));
}

}  // namespace

// Patches are passed over only where none of their shapes could cover a cell: clusters of quads
// (each about a patch of triangles) from a tenth of a cell to many cells wide, near and far,
// partly off screen, partly behind the eye, seen through turned and scaled placements, record
// what looking at every triangle does.
TEST(Occlusion, PassingOverSmallPatchesRecordsWhatEveryTriangleRecords) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<Triangle> soup;
    for (int cluster = 0; cluster < 150; ++cluster) {
        const float size = 0.01f * std::pow(400.0f, unit(random));   // 0.01 .. 4 units
        const Vec4 centre = p(-30.0f + 60.0f * unit(random), -30.0f + 60.0f * unit(random), 5.0f - 80.0f * unit(random));
        for (int q = 0; q < 8; ++q) {
            const Vec4 at = p(centre.x + size * unit(random), centre.y + size * unit(random), centre.z + size * unit(random));
            const Vec4 u = p(size * unit(random), size * unit(random), 0.3f * size * unit(random));
            const Vec4 v = p(-size * unit(random), size * unit(random), 0.3f * size * unit(random));
            const auto halves = quad(at, p(at.x + u.x, at.y + u.y, at.z + u.z),
                                     p(at.x + u.x + v.x, at.y + u.y + v.y, at.z + u.z + v.z),
                                     p(at.x + v.x, at.y + v.y, at.z + v.z), unit(random) < 0.7f);
            soup.insert(soup.end(), halves.begin(), halves.end());
        }
    }
    const float c = std::cos(0.4f), s = std::sin(0.4f);
    Mat4 turned = Mat4::identity();
    turned.m[0] = 2.0f * c;
    turned.m[1] = 2.0f * s;
    turned.m[4] = -s;
    turned.m[5] = c;
    turned.m[14] = -4.0f;
    for (const Mat4& placement : {Mat4::identity(), turned}) {
        SCOPED_TRACE(placement.m[0]);
        const OcclusionBuffer b = bufferWith(soup, {SOLID_ONE, true, true}, placement);
        EXPECT_TRUE(b.hasOccluders);
    }
}
