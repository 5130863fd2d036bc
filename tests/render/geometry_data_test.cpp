// The renderer's arithmetic without drawing: buffer layouts, stretches, texture animation,
// colours, billboard and mirror matrices, unit order and the frame's projection values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "fixtures/fixture_models.h"
#include "nav/camera.h"
#include "scene/mesh.h"
#include "raycast/mesh_build.h"
#include "scene/reflector.h"
#include "raycast/scene_bvh.h"
#include "render/frame_view.h"
#include "render/geometry_draw.h"
#include "render/scene_pass.h"
#include "scene/model_writer.h"
#include "scene/records.h"
#include "scene/wave_tables.h"

namespace {

// The fourth component is 0 for points and directions alike. Where it carries a value of its own,
// such as the field of view in degrees in Camera::eye, the tests write the Vec4 out.
Vec4 v(float x, float y, float z) { return Vec4{x, y, z, 0.0f}; }

// A geometry together with the material table it is built against. The destructor's body runs
// before the members go, so the mesh is released while materials and table still exist.
struct BuiltMesh {
    Geometry mesh;
    std::vector<Material> materials;
    Material* table = nullptr;

    // Four white materials give the index 2 used by these tests a valid entry. buildGeometry gets
    // the address of the member table, not of a local that would end with the constructor.
    explicit BuiltMesh(const std::vector<Triangle>& tris) : materials(4) {
        for (Material& m : materials) m = plainMaterial(Vec4{1, 1, 1, 1});
        table = materials.data();
        buildGeometry(mesh, tris.data(), int32_t(tris.size()), &table);
    }
    ~BuiltMesh() { releaseGeometry(mesh); }
};

// A strip of n small quads along x (2n triangles).
std::vector<Triangle> strip(int quads, uint32_t material = 2) {
    std::vector<Triangle> tris;
    for (int i = 0; i < quads; ++i) fixtures::appendQuad(tris, v(float(i), 0, 0), v(1, 0, 0), v(0, 1, 0), material);
    return tris;
}

TEST(GeometryData, IndicesCountFromTheirChunkAndFollowTheSideOrder) {
    BuiltMesh b(strip(10000));   // 20000 triangles: more than one chunk
    const Geometry& g = b.mesh;
    ASSERT_GE(g.chunks->count, 2u);
    for (int layer = 0; layer < 2; ++layer) {
        const std::vector<uint16_t> indices = meshIndexData(g, layer);
        ASSERT_EQ(indices.size(), size_t(g.triangleCount) * 3);
        // The order lists hold triangle numbers of the whole mesh, while the indices count
        // vertices from the chunk's first triangle. In a chunk starting at 100, a slot naming
        // triangle 102 gives 6, 7 and 8. A triangle from before the chunk would wrap in 16 bits,
        // so an order may move triangles only within their chunk.
        const int32_t* order = layer ? g.backOrder : g.frontOrder;
        uint16_t largest = 0;
        for (const DrawChunk& c : *g.chunks)
            for (int32_t i = 0; i < c.triangleCount; ++i) {
                const size_t at = size_t(c.firstTriangle + i) * 3;
                const int32_t t = order[c.firstTriangle + i];
                for (int k = 0; k < 3; ++k) EXPECT_EQ(indices[at + size_t(k)], uint16_t(3 * (t - c.firstTriangle) + k));
                largest = std::max({largest, indices[at], indices[at + 1], indices[at + 2]});
            }
        // 49148 is the last corner of a chunk of 16383 triangles, 3 x 16382 + 2, which still fits
        // an unsigned 16-bit index.
        EXPECT_LE(largest, 49148);
    }
}

TEST(GeometryData, VerticesHoldPositionNormalAndBothTexturePairs) {
    std::vector<Triangle> tris = strip(2);
    for (size_t t = 0; t < tris.size(); ++t)
        for (int k = 0; k < 3; ++k) {
            tris[t].texA[k] = Vec4{1.0f + float(t), 2, 3, 4};
            tris[t].texB[k] = Vec4{5, 6.0f + float(k), 7, 8};
        }
    BuiltMesh b(tris);
    const Geometry& g = b.mesh;
    const std::vector<float> data = meshVertexData(g);
    ASSERT_EQ(data.size() * sizeof(float), size_t(g.triangleCount) * TRIANGLE_VERTEX_BYTES);
    for (int32_t t = 0; t < g.triangleCount; ++t)
        for (int k = 0; k < 3; ++k) {
            // VERTEX_STRIDE is in bytes and the data in floats, hence the division by 4. Within a
            // vertex the position starts at float 0, the normal at 3, texA at 6 and texB at 10.
            const float* vertex = &data[(size_t(t) * 3 + size_t(k)) * (VERTEX_STRIDE / 4)];
            // The expected values come from the mesh's own triangles, not from tris, so the test
            // holds whatever order the build stores them in.
            const Triangle& tri = g.triangles[t];
            EXPECT_EQ(vertex[0], tri.position[k].x);
            EXPECT_EQ(vertex[2], tri.position[k].z);
            EXPECT_EQ(vertex[5], tri.normal[k].z);
            EXPECT_EQ(vertex[6], tri.texA[k].x);
            EXPECT_EQ(vertex[9], tri.texA[k].w);
            EXPECT_EQ(vertex[10], tri.texB[k].x);
            EXPECT_EQ(vertex[11], tri.texB[k].y);
        }
}

TEST(GeometryData, EdgeQuadsRunAlongFlaggedEdgesAndPointIntoTheTriangle) {
    Triangle t = makeTriangle(v(0, 0, 0), v(4, 0, 0), v(0, 4, 0), 2);
    // Bit k flags the edge from corner k to the next: 5 is bits 0 and 2. The slanted edge, bit 1,
    // stays clear and must yield no quad.
    t.edgeFlags = 5;   // corners 0 to 1 and 2 to 0
    BuiltMesh b({t});
    const std::vector<float> data = meshEdgeData(b.mesh);
    ASSERT_EQ(data.size(), size_t(8 * 6)) << "two edges, four vertices each";
    // A vertex is six floats: the corner's position in 0 to 2 and the offset from it in 3 to 5.
    // The offset adds half a unit along the edge and, for the last two vertices of a quad, one
    // unit sideways.
    auto vertex = [&](int i) { return &data[size_t(i) * 6]; };
    // Edge 0 -> 1 along +x: the quad extends half a unit past each end and its side points +y.
    EXPECT_FLOAT_EQ(vertex(0)[0], 0.0f);
    EXPECT_FLOAT_EQ(vertex(0)[3], -0.5f);
    EXPECT_FLOAT_EQ(vertex(1)[0], 4.0f);
    EXPECT_FLOAT_EQ(vertex(1)[3], 0.5f);
    EXPECT_FLOAT_EQ(vertex(2)[3], 0.5f);
    EXPECT_FLOAT_EQ(vertex(2)[4], 1.0f);
    EXPECT_FLOAT_EQ(vertex(3)[3], -0.5f);
    EXPECT_FLOAT_EQ(vertex(3)[4], 1.0f);
    // Edge 2 -> 0 along -y: its side points +x, into the triangle.
    EXPECT_FLOAT_EQ(vertex(4)[1], 4.0f);
    EXPECT_FLOAT_EQ(vertex(6)[3], 1.0f);
    EXPECT_FLOAT_EQ(vertex(6)[4], -0.5f);
}

TEST(Stretches, SplitWhereverTheMaterialOrTheKeyChanges) {
    struct Case {
        const char* what;
        std::vector<DrawBatch> materialRuns, keyRuns;
        std::vector<uint32_t> counts;
    };
    // A run is a value and a triangle count. In the first case the materials change after 6
    // triangles and the keys after 3, so the cuts leave 3, 3 and 4. In the last, the second run
    // claims 100 but 2 are left after the first 8.
    const Case cases[] = {
        {"two material runs against two key runs", {{5, 6}, {7, 4}}, {{1, 3}, {2, 7}}, {3, 3, 4}},
        {"one of each", {{5, 10}}, {{1, 10}}, {10}},
        {"keys change inside one material", {{5, 10}}, {{1, 2}, {2, 2}, {3, 6}}, {2, 2, 6}},
        {"runs that claim too much are cut at the chunk's end", {{5, 8}, {6, 100}}, {{1, 100}}, {8, 2}},
    };
    for (const Case& c : cases) {
        std::vector<DrawBatch> materials(10, DrawBatch{0, 0}), keys(10, DrawBatch{0, 0});   // one slot a triangle
        std::copy(c.materialRuns.begin(), c.materialRuns.end(), materials.begin());
        std::copy(c.keyRuns.begin(), c.keyRuns.end(), keys.begin());
        const std::vector<Stretch> s = chunkStretches(materials.data(), keys.data(), 0, 10);
        ASSERT_EQ(s.size(), c.counts.size()) << c.what;
        int32_t first = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            EXPECT_EQ(s[i].count, c.counts[i]) << c.what;
            EXPECT_EQ(s[i].first, first) << c.what;
            first += int32_t(s[i].count);
        }
    }
    // The first case in detail: materials m5, m5, m7 with keys k1, k2, k2.
    // Run arrays hold one slot per triangle; the slots after the last run mean nothing.
    std::vector<DrawBatch> materials(10, DrawBatch{99, 99}), keys(10, DrawBatch{99, 99});
    materials[0] = {5, 6};
    materials[1] = {7, 4};
    keys[0] = {1, 3};
    keys[1] = {2, 7};
    const std::vector<Stretch> s = chunkStretches(materials.data(), keys.data(), 0, 10);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].material, 5u);
    EXPECT_EQ(s[0].key, 1u);
    EXPECT_EQ(s[1].material, 5u);
    EXPECT_EQ(s[1].key, 2u);
    EXPECT_EQ(s[2].material, 7u);
    EXPECT_EQ(s[2].key, 2u);
}

class Animation : public ::testing::Test {
protected:
    // textureAnimationMatrix and materialColourAt are given no table, so the shared ones behind
    // waveTables() have to be filled before they are called.
    void SetUp() override { fillWaveTables(waveTables()); }
    static Material animated(int mode, int waveform, int32_t rate, float p5, float p6) {
        Material m = plainMaterial(Vec4{1, 1, 1, 1});
        m.texWaveMode = mode;
        m.texWaveform = waveform;
        m.texWaveRate = rate;
        // The parameter words are integers that carry the bits of a float. A plain conversion
        // would turn 0.5 into 0.
        m.paramWords[0] = std::bit_cast<int32_t>(p5);
        m.paramWords[1] = std::bit_cast<int32_t>(p6);
        return m;
    }
};

TEST_F(Animation, NoWaveformNoMatrix) {
    Mat4 out;
    EXPECT_FALSE(textureAnimationMatrix(plainMaterial(Vec4{1, 1, 1, 1}), 1000, 1.0f, out));
}

TEST_F(Animation, ScrollTranslatesByTheRampAtItsTwoRates) {
    // Rising ramp (table 2); u advances at rate 65536 x 0.5 per clock unit, v at twice that.
    const Material m = animated(0, 2, 65536, 0.5f, 1.0f);
    Mat4 out;
    // A rate of 65536 is one sample per clock unit, and the table has 64 samples. The translation
    // of the column-major matrix is in m[12] and m[13].
    ASSERT_TRUE(textureAnimationMatrix(m, 8, 1.0f, out));
    // u: position 8 x 32768 = 4 samples: 4 / 64; v: 8 samples: 8 / 64.
    EXPECT_NEAR(out.m[12], 4.0f / 64.0f, 1e-6f);
    EXPECT_NEAR(out.m[13], 8.0f / 64.0f, 1e-6f);
    EXPECT_EQ(out.m[0], 1.0f);
    // Across the ramp's wrap the shorter way is taken: just before sample 0 the value is near 1.
    Mat4 wrap;
    textureAnimationMatrix(animated(0, 2, 65536, 1.0f, 1.0f), 63, 1.0f, wrap);
    EXPECT_NEAR(wrap.m[12], 63.0f / 64.0f, 1e-6f);
}

TEST_F(Animation, ScaleAndRotate) {
    Mat4 scale;
    // Square wave (table 1) in its upper half: w = 1.
    ASSERT_TRUE(textureAnimationMatrix(animated(1, 1, 65536, 0.5f, 2.0f), 40, 1.0f, scale));
    EXPECT_NEAR(scale.m[0], 1.0f + 0.5f * 0.5f, 1e-6f);
    EXPECT_NEAR(scale.m[5], 1.0f + 2.0f * 0.5f, 1e-6f);

    // Ramp at a quarter: a quarter turn, with the texture's aspect corrected.
    Mat4 turn;
    ASSERT_TRUE(textureAnimationMatrix(animated(2, 2, 65536, 1.0f, 0.0f), 16, 2.0f, turn));
    EXPECT_NEAR(turn.m[0], 0.0f, 1e-5f);
    // Clock 16 of 64 gives sine 1 and cosine 0. One sine term is multiplied by the aspect 2 and
    // the other divided by it, so the determinant stays 1.
    EXPECT_NEAR(turn.m[1], 1.0f * 2.0f, 1e-5f);
    EXPECT_NEAR(turn.m[4], -1.0f / 2.0f, 1e-5f);
    EXPECT_NEAR(turn.m[5], 0.0f, 1e-5f);
}

TEST_F(Animation, MaterialColourFollowsItsWave) {
    Material m = plainMaterial(Vec4{0.8f, 0.6f, 0.4f, 0.5f});
    EXPECT_FLOAT_EQ(materialColourAt(m, 12345).x, 0.8f);
    m.waveform = 1;   // square: 0 for the first half, 1 for the second
    m.waveAmplitude = 1.0f;
    m.waveRate = 65536;
    const Vec4 off = materialColourAt(m, 10), on = materialColourAt(m, 40);
    EXPECT_FLOAT_EQ(off.x, 0.0f);
    EXPECT_FLOAT_EQ(off.w, 0.5f) << "alpha is not animated";
    EXPECT_FLOAT_EQ(on.y, 0.6f);
}

TEST(Billboards, TurnAboutTheirAxisTowardsTheView) {
    Unit u{};
    u.transform = Mat4::identity();
    u.billboardScale = Vec4{2, 3, 4, 0};
    u.billboardOrigin = v(10, 0, 0);
    u.billboardOffset = Vec4{1, 0, 0.5f, 0};
    const Mat4 m = billboardMatrix(u, v(0, 1, 0), v(1, 0, 0));
    // Four values to a column. The first three hold the axes scaled by 2, 3 and 4; the last is
    // origin plus offset, 10 + 1 in x, so the offset is not scaled.
    const float want[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 11, 0, 0.5f, 1};
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(m.m[i], want[i], 1e-6f) << i;
    // Looking east: the frame's x axis turns to +y, its y axis along the view.
    const Mat4 east = billboardMatrix(u, v(-1, 0, 0), v(0, 1, 0));
    EXPECT_NEAR(east.m[1], 2.0f, 1e-6f);
    EXPECT_NEAR(east.m[4], -3.0f, 1e-6f);
    // Looking straight down the axis: the screen's right direction is taken.
    const Mat4 down = billboardMatrix(u, v(0, 0, -1), Vec4{0, 3, 0, 0});
    // The right vector passed in has length 3, yet the result is 2, the x scale alone: the
    // direction is normalised before it is used.
    EXPECT_NEAR(down.m[1], 2.0f, 1e-6f);
    EXPECT_NEAR(down.m[0], 0.0f, 1e-6f);
}

TEST(Mirrors, ReflectInTheReflectorsPlane) {
    Reflector r{};
    r.normal[2] = 1.0f;
    r.distance = 2.0f;
    // The plane is where the dot product of normal and point equals distance, here z = 2. A point
    // at 5 lies 3 above it and lands 3 below, at -1. The translation applies although v sets w to
    // 0.
    const Vec4 p = transformPoint(mirrorMatrix(r), v(1, 2, 5));
    EXPECT_FLOAT_EQ(p.x, 1.0f);
    EXPECT_FLOAT_EQ(p.y, 2.0f);
    EXPECT_FLOAT_EQ(p.z, -1.0f);
    Reflector wall{};
    wall.normal[0] = 0.6f;
    wall.normal[1] = 0.8f;
    wall.distance = 5.0f;
    const Vec4 q = transformPoint(mirrorMatrix(wall), v(0, 0, 3));
    EXPECT_NEAR(q.x, 6.0f, 1e-5f);
    EXPECT_NEAR(q.y, 8.0f, 1e-5f);
    EXPECT_NEAR(q.z, 3.0f, 1e-5f);
}

TEST(UnitOrder, FarSideOfEverySplitFirst) {
    SceneBvh tree{};
    int32_t leafUnits[2] = {7, 3};
    tree.leafUnits = leafUnits;
    BvhNode children[2];
    // The left leaf covers slot 0 of leafUnits, which is unit 7, and the right leaf slot 1, unit
    // 3. The expected lists hold unit numbers, not slots.
    packLeaf(children[0], 0, 1);
    packLeaf(children[1], 1, 1);
    children[0].word |= BVH_LEAF;
    children[1].word |= BVH_LEAF;
    tree.root.word = 0;   // split on x
    tree.root.clipLeft = 5.0f;
    tree.root.clipRight = 5.0f;
    tree.root.children = children;
    int32_t list[2] = {};
    ASSERT_EQ(orderUnits(tree, v(0, 0, 0), list, 2), 2);
    EXPECT_EQ(list[0], 3) << "right child is far from a point on the left";
    EXPECT_EQ(list[1], 7);
    ASSERT_EQ(orderUnits(tree, v(9, 0, 0), list, 2), 2);
    EXPECT_EQ(list[0], 7);
    EXPECT_EQ(list[1], 3);
    EXPECT_EQ(orderUnits(tree, v(0, 0, 0), list, 1), 1) << "never more than the list holds";
}

TEST(FrameValues, FrustumForFov45At800x600) {
    const float aspect = 800.0f / 600.0f;
    const float h = std::tan(22.5f * 3.14159265f / 180.0f);
    const FrustumBounds f = frustumBounds(45.0f, aspect, h, 500.0f);
    EXPECT_FALSE(f.orthographic);
    EXPECT_NEAR(f.left, -2.2091f, 1e-4f);
    EXPECT_NEAR(f.right, 2.2091f, 1e-4f);
    EXPECT_NEAR(f.bottom, -1.6569f, 1e-4f);
    EXPECT_NEAR(f.top, 1.6569f, 1e-4f);
    EXPECT_EQ(f.nearPlane, NEAR_PLANE);
    EXPECT_EQ(f.farPlane, 500.0f);

    Camera c;
    c.eye = Vec4{0, 0, 0, 45.0f};
    c.dir = v(0, 1, 0);
    const FrameView view = frameView(c, 800, 600);
    EXPECT_NEAR(view.halfHeight, h, 1e-6f);
    EXPECT_NEAR(view.screenRight.x, aspect * h, 1e-6f);
    EXPECT_NEAR(view.screenUp.z, h, 1e-6f);
}

TEST(FrameValues, OrthographicViewOfNegativeFov) {
    Camera c;
    c.eye = Vec4{0, 0, 0, -20.0f};
    c.dir = v(1, 0, 0);
    const FrameView view = frameView(c, 800, 600);
    // A negative value is the height of the view in scene units instead of an angle: 20 gives a
    // half height of 10, and the bounds below are not scaled by the near plane.
    EXPECT_FLOAT_EQ(view.halfHeight, 10.0f);
    const FrustumBounds f = frustumBounds(-20.0f, view.aspect, view.halfHeight, 300.0f);
    EXPECT_TRUE(f.orthographic);
    EXPECT_NEAR(f.right - f.left, 20.0f * 800.0f / 600.0f, 1e-4f);
    EXPECT_FLOAT_EQ(f.top - f.bottom, 20.0f);
    // The screen's right of a view along +x is -y.
    EXPECT_NEAR(view.screenRight.y, -10.0f * view.aspect, 1e-5f);
}

TEST(FrameValues, ViewStraightUpKeepsTheLastRightVector) {
    // Looking straight up has no horizontal part; the screen vectors come from the right
    // vector the camera last had instead of collapsing to zero.
    Camera c;
    c.eye = Vec4{0, 0, 0, 90.0f};
    c.dir = v(0, 1, 0);
    // This has to run while dir still has a horizontal part; afterwards the stored vector is what
    // frameView falls back on.
    c.updateRight();   // (1, 0, 0)
    c.dir = v(0, 0, 1);
    const FrameView view = frameView(c, 800, 600);
    const float aspect = 800.0f / 600.0f;
    EXPECT_NEAR(view.screenRight.x, aspect * view.halfHeight, 1e-5f);
    EXPECT_NEAR(view.screenRight.y, 0.0f, 1e-6f);
    EXPECT_NEAR(view.screenUp.y, -view.halfHeight, 1e-5f);   // right x up-view = -y
    EXPECT_NEAR(view.screenUp.z, 0.0f, 1e-6f);
    // Normalising a zero vector would give NaN. screenUp.x is covered by this loop and by no
    // comparison above.
    for (float x : {view.screenRight.x, view.screenRight.y, view.screenUp.x, view.screenUp.y, view.screenUp.z})
        EXPECT_FALSE(std::isnan(x));
}

TEST(FrameValues, SkyRotationRows) {
    float rows[9];
    skyRotationRows(90.0f, rows);
    // Three values to a row: cosine 0 and sine 1 in the first, minus sine and cosine in the
    // second, and z untouched.
    const float want[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(rows[i], want[i], 1e-6f);
}

}  // namespace
