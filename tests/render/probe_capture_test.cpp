// Irradiance probes captured from real models under llvmpipe: what a probe's cube holds after
// the first frame, which records are captured, and what a reflective material shows of it.
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/fixture_models.h"
#include "render/engine/engine.h"
#include "render/gl_api.h"
#include "render/probe_capture.h"
#include "render/scene_pass.h"
#include "render/support/scene_window.h"
#include "scene/model_writer.h"

using rendertest::Frame;
using rendertest::Rgb;

namespace {

constexpr float ROOM = 100.0f;   // half the room's width: walls far beyond the near plane
constexpr float ROOM_HEIGHT = 60.0f;

Vec4 v(float x, float y, float z) { return Vec4{x, y, z, 0.0f}; }

// Navigation for the big test rooms: standing at the south side looking north, no fog, sky
// box, gradient or edges, and a chain that would leave the picture as it is.
NavigationRecord roomNavigation() {
    NavigationRecord n = defaultNavigation();
    n.homeView.eye = Vec4{0.0f, -70.0f, 30.0f, 60.0f};
    n.homeView.dir = Vec4{0.0f, 1.0f, 0.0f, 0.0f};
    n.viewDistance = 400.0f;
    n.navFlags = 0;
    n.postParams[0] = n.postParams[1] = n.postParams[2] = n.postParams[3] = 0.0f;
    n.bloomAmount = 0.0f;
    return n;
}

// A white light map, so that surfaces show their material colour as it is.
void whiteLightMap(UnitDescription& unit) {
    TextureSlot& s = unit.record.textureA;
    s.width = s.height = 4;
    s.components = 3;
    unit.pixelsA.bytes.assign(4 * 4 * 3, 255);
}

// A closed room of one colour, seen from inside, with one probe in the middle; optionally a
// mirror-like box around the probe (fully reflective, grey underneath).
ModelDescription colouredRoom(const Vec4& colour, bool reflectiveBox = false, bool withProbe = true) {
    ModelDescription m;
    m.navigation = roomNavigation();
    const int32_t walls = addMaterial(m, colour);
    std::vector<Triangle> shell;
    fixtures::appendBox(shell, v(-ROOM, -ROOM, 0), v(ROOM, ROOM, ROOM_HEIGHT), uint32_t(walls), true);
    whiteLightMap(m.units[size_t(addUnit(m, addMesh(m, std::move(shell)), Mat4::identity(), walls))]);
    if (reflectiveBox) {
        const int32_t metal = addMaterial(m, Vec4{0.5f, 0.5f, 0.5f, 1.0f});
        Material& r = m.materials[size_t(metal - 2)].record;
        r.params[0] = 0.0f;   // no diffuse part
        r.params[1] = 0.0f;   // no Fresnel rise
        r.params[2] = 1.0f;   // reflects everything
        r.frontProgram = 0;   // the reflective program
        r.colourB = Vec4{1.0f, 1.0f, 1.0f, 1.0f};   // reflections untinted
        std::vector<Triangle> box;
        fixtures::appendBox(box, v(-10, -10, 20), v(10, 10, 40), uint32_t(metal));
        whiteLightMap(m.units[size_t(addUnit(m, addMesh(m, std::move(box)), Mat4::identity(), metal))]);
    }
    if (withProbe) addProbe(m, v(0, 0, 30));
    return m;
}

// A red floor under an open sky box of six plain colours, a probe above the floor. The model's
// scene flags do not ask for the sky box.
const std::array<std::array<uint8_t, 3>, 6> SKY_COLOURS = {
    {{{200, 80, 80}}, {{80, 200, 80}}, {{80, 80, 200}}, {{200, 200, 80}}, {{80, 200, 200}}, {{200, 80, 200}}}};

ModelDescription floorUnderSky() {
    ModelDescription m;
    m.navigation = roomNavigation();
    const int32_t floor = addMaterial(m, Vec4{1.0f, 0.0f, 0.0f, 1.0f});
    std::vector<Triangle> tris;
    fixtures::appendQuad(tris, v(-ROOM, -ROOM, 0), v(2 * ROOM, 0, 0), v(0, 2 * ROOM, 0), uint32_t(floor));
    whiteLightMap(m.units[size_t(addUnit(m, addMesh(m, std::move(tris)), Mat4::identity(), floor))]);
    addProbe(m, v(0, 0, 30));
    SkyBoxDescription sky;
    sky.width = sky.height = 4;
    for (const auto& c : SKY_COLOURS)
        for (int i = 0; i < 16; ++i) sky.pixels.insert(sky.pixels.end(), {c[0], c[1], c[2], 255});
    m.skyBox = std::move(sky);
    return m;
}

struct FaceImage {
    int size = 0;
    std::vector<uint8_t> rgba;

    Rgb at(int x, int y) const {
        const uint8_t* p = &rgba[(size_t(y) * size_t(size) + size_t(x)) * 4];
        return {p[0], p[1], p[2]};
    }
    Rgb mean() const {
        long sum[3] = {0, 0, 0};
        for (size_t i = 0; i < rgba.size(); i += 4)
            for (size_t c = 0; c < 3; ++c) sum[c] += rgba[i + c];
        const long n = long(rgba.size() / 4);
        return {int(sum[0] / n), int(sum[1] / n), int(sum[2] / n)};
    }
};

FaceImage readCubeFace(GLuint cube, int face, int level) {
    FaceImage img;
    glBindTexture(GL_TEXTURE_CUBE_MAP, cube);
    GLint w = 0;
    glGetTexLevelParameteriv(GLenum(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face), level, GL_TEXTURE_WIDTH, &w);
    img.size = w;
    img.rgba.resize(size_t(w) * size_t(w) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    if (w > 0)
        glGetTexImage(GLenum(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face), level, GL_RGBA, GL_UNSIGNED_BYTE, img.rgba.data());
    glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
    return img;
}

// Renders frames until the probe captures after the set-up are done; answers how many it took
// (0 when they never finished within the bound).
int renderUntilCaptured(Engine& engine, int maxFrames = 400) {
    for (int n = 1; n <= maxFrames; ++n) {
        rendertest::renderFrame(engine);
        if ((engine.refreshFlags & REFRESH_PROBES) == 0) return n;
    }
    return 0;
}

class ProbeCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!rendertest::openWindow()) GTEST_SKIP() << "no display";
        if (!advancedGlEnabled()) GTEST_SKIP() << "no programmable paths";
        engine = std::make_unique<Engine>();
    }
    void TearDown() override {
        if (engine) engine->post.release();
    }

    void load(const ModelDescription& model) {
        const std::string error = rendertest::loadModel(*engine, model);
        ASSERT_EQ(error, "");
    }

    std::unique_ptr<Engine> engine;
};

TEST_F(ProbeCaptureTest, ProbeInARedRoomHoldsRedOnEveryFace) {
    ASSERT_NO_FATAL_FAILURE(load(colouredRoom(Vec4{1.0f, 0.0f, 0.0f, 1.0f})));
    ASSERT_EQ(engine->store.irradiance.count, 2u);
    ASSERT_GT(renderUntilCaptured(*engine), 0) << "the capture request is served";
    rendertest::renderFrame(*engine).save("probe_red_room");

    const GLuint cube = GLuint(engine->store.irradiance[1].cubeTexture);
    ASSERT_TRUE(glIsTexture(cube));
    for (int face = 0; face < 6; ++face) {
        SCOPED_TRACE(::testing::Message() << "face " << face);
        for (int level : {0, 2}) {
            const FaceImage img = readCubeFace(cube, face, level);
            ASSERT_EQ(img.size, CAPTURE_SIZE >> level) << "level " << level;
            const Rgb m = img.mean();
            EXPECT_GT(m.r, 220) << "level " << level << " mean " << rendertest::describe(m);
            EXPECT_LT(m.g, 25) << "level " << level << " mean " << rendertest::describe(m);
            EXPECT_LT(m.b, 25) << "level " << level << " mean " << rendertest::describe(m);
        }
    }
    // Nine levels, 256 down to 1.
    glBindTexture(GL_TEXTURE_CUBE_MAP, cube);
    GLint last = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_CUBE_MAP_POSITIVE_Z, PROBE_LEVELS, GL_TEXTURE_WIDTH, &last);
    glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
    EXPECT_EQ(last, 1);

    // A second frame does not capture again.
    const GLuint before = GLuint(engine->store.irradiance[1].cubeTexture);
    rendertest::renderFrame(*engine);
    EXPECT_EQ(GLuint(engine->store.irradiance[1].cubeTexture), before);
}

TEST_F(ProbeCaptureTest, CaptureDrawsTheModelSixTimesPerProbeSpreadOverFrames) {
    // With no time for more, each frame runs one capture step: the six faces (one drawing of
    // the model each) and the convolution's steps, one frame apiece, after which the record
    // is captured and the frames draw the model once.
    struct Case {
        int probes;
        uint32_t extraDrawings;
    };
    for (const Case& c : {Case{1, 6}, Case{0, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.probes << " probes");
        engine = std::make_unique<Engine>();
        ASSERT_NO_FATAL_FAILURE(load(colouredRoom(Vec4{0.2f, 0.6f, 0.3f, 1.0f}, false, c.probes > 0)));
        engine->render.probeStepsBudgetMs = 0;
        engine->render.drawCalls = 0;
        const int frames = renderUntilCaptured(*engine);
        const uint32_t capturing = engine->render.drawCalls;
        EXPECT_EQ(frames, c.probes ? probeCaptureSteps(PROBE_LEVELS) : 1);
        EXPECT_EQ(engine->render.probeCapture.record, engine->store.irradiance.count);
        engine->render.drawCalls = 0;
        rendertest::renderFrame(*engine);
        const uint32_t steady = engine->render.drawCalls;
        ASSERT_GT(steady, 0u);
        EXPECT_EQ(capturing, steady * (uint32_t(frames) + c.extraDrawings));
    }
}

TEST_F(ProbeCaptureTest, SteppedCaptureMatchesTheCaptureAtOnce) {
    ASSERT_NO_FATAL_FAILURE(load(colouredRoom(Vec4{0.9f, 0.5f, 0.1f, 1.0f})));
    engine->render.probeStepsBudgetMs = 0;
    ASSERT_GT(renderUntilCaptured(*engine), 0);
    IrrCacheRecord& record = engine->store.irradiance[1];
    std::vector<FaceImage> stepped;
    for (int face = 0; face < 6; ++face)
        for (int level : {0, 3, PROBE_LEVELS}) stepped.push_back(readCubeFace(GLuint(record.cubeTexture), face, level));

    // The same probe captured again in one go (on a fresh cube of the set-up's kind).
    GLuint old = GLuint(record.cubeTexture);
    glDeleteTextures(1, &old);
    record.cubeTexture = int32_t(createEmptyCubeMap(GLint(defaultColorFormat), CAPTURE_SIZE, true));
    captureProbe(*engine, record, PROBE_LEVELS, engine->nav.navFlags, engine->camera.dir.w);
    size_t i = 0;
    for (int face = 0; face < 6; ++face)
        for (int level : {0, 3, PROBE_LEVELS}) {
            const FaceImage once = readCubeFace(GLuint(record.cubeTexture), face, level);
            EXPECT_EQ(once.rgba, stepped[i++].rgba) << "face " << face << " level " << level;
        }
}

TEST_F(ProbeCaptureTest, CaptureAlwaysDrawsTheSkyAndRecordZeroKeepsTheSkyBox) {
    ASSERT_NO_FATAL_FAILURE(load(floorUnderSky()));
    ASSERT_NE(engine->skyBoxTexture, 0u);
    ASSERT_EQ(engine->nav.navFlags & SCENE_SKY_BOX, 0u);
    ASSERT_GT(renderUntilCaptured(*engine), 0);
    const Frame frame = rendertest::renderFrame(*engine);
    frame.save("probe_floor_under_sky");

    EXPECT_EQ(uint32_t(engine->store.irradiance[0].cubeTexture), engine->skyBoxTexture);
    // On screen the sky is not drawn: the upper half shows the clear colour.
    const Rgb top = frame.mean(400, 40);
    EXPECT_TRUE(rendertest::near(top, {77, 77, 77}, 3)) << rendertest::describe(top);

    const GLuint cube = GLuint(engine->store.irradiance[1].cubeTexture);
    // Looking up the probe sees the sky's top face; looking down, the red floor.
    const Rgb up = readCubeFace(cube, 4, 0).at(128, 128);
    const auto& skyTop = SKY_COLOURS[4];
    EXPECT_TRUE(rendertest::near(up, {skyTop[0], skyTop[1], skyTop[2]}, 4)) << rendertest::describe(up);
    const Rgb down = readCubeFace(cube, 5, 0).mean();
    EXPECT_GT(down.r, 220) << rendertest::describe(down);
    EXPECT_LT(down.g + down.b, 30) << rendertest::describe(down);
    // The side faces: sky above the horizon, floor well below it. Half-way from the face
    // centre towards its upper edge a ray still hits that face's side of the sky; three
    // quarters of the way down it reaches the floor.
    for (int face : {0, 1, 2, 3}) {
        const CubeFace& f = CUBE_FACES[size_t(face)];
        const float r[3] = {f.dir[1] * f.up[2] - f.dir[2] * f.up[1], f.dir[2] * f.up[0] - f.dir[0] * f.up[2],
                            f.dir[0] * f.up[1] - f.dir[1] * f.up[0]};
        // Face coordinates (X, Y) whose ray rises most steeply: the image axis that is +z.
        const float zOfX = r[2], zOfY = f.up[2];
        auto texel = [](float c) { return std::clamp(int((c + 1.0f) * 0.5f * CAPTURE_SIZE), 0, CAPTURE_SIZE - 1); };
        auto sample = [&](float towardsUp) {
            const float X = zOfX * towardsUp, Y = zOfY * towardsUp;
            return readCubeFace(cube, face, 0).at(texel(X), texel(Y));
        };
        const Rgb skyPart = sample(0.5f), floorPart = sample(-0.75f);
        const auto& sky = SKY_COLOURS[size_t(face)];
        EXPECT_TRUE(rendertest::near(skyPart, {sky[0], sky[1], sky[2]}, 4))
            << "face " << face << ": " << rendertest::describe(skyPart);
        EXPECT_GT(floorPart.r, 220) << "face " << face << ": " << rendertest::describe(floorPart);
        EXPECT_LT(floorPart.g + floorPart.b, 30) << "face " << face << ": " << rendertest::describe(floorPart);
    }
}

TEST_F(ProbeCaptureTest, ReflectiveMaterialNearTheProbeShowsWhatTheProbeSees) {
    // A blue room whose south wall, behind the viewer, is red; a box around the probe in the
    // middle of the view. Mirror-like, the box shows the red wall behind the viewer; matte, its
    // own grey.
    struct Case {
        bool reflective;
        const char* name;
    };
    for (const Case& c : {Case{true, "mirror"}, Case{false, "matte"}}) {
        SCOPED_TRACE(c.name);
        ModelDescription m = colouredRoom(Vec4{0.1f, 0.1f, 1.0f, 1.0f}, true);
        const int32_t red = addMaterial(m, Vec4{1.0f, 0.1f, 0.1f, 1.0f});
        std::vector<Triangle> wall;
        fixtures::appendQuad(wall, v(-ROOM, -ROOM + 1.0f, 0), v(0, 0, ROOM_HEIGHT), v(2 * ROOM, 0, 0), uint32_t(red));   // faces +y
        whiteLightMap(m.units[size_t(addUnit(m, addMesh(m, std::move(wall)), Mat4::identity(), red))]);
        if (!c.reflective) {
            Material& box = m.materials[1].record;
            box.params[0] = 1.0f;
            box.params[2] = 0.0f;
        }
        engine = std::make_unique<Engine>();
        ASSERT_NO_FATAL_FAILURE(load(m));
        ASSERT_GT(renderUntilCaptured(*engine), 0);
        const Frame frame = rendertest::renderFrame(*engine);
        frame.save(std::string("probe_reflective_box_") + c.name);

        // The box's front face fills the middle of the view; the north wall shows above it.
        const Rgb box = frame.mean(400, 300, 10);
        const Rgb wallAbove = frame.mean(400, 60, 10);
        EXPECT_GT(wallAbove.b, wallAbove.r + 150) << rendertest::describe(wallAbove);
        if (c.reflective) {
            EXPECT_GT(box.r, box.b + 150) << rendertest::describe(box);
            EXPECT_GT(box.r, box.g + 150) << rendertest::describe(box);
        } else {
            EXPECT_TRUE(rendertest::near(box, {128, 128, 128}, 12)) << rendertest::describe(box);
        }
    }
}

}  // namespace
