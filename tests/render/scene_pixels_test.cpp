// The scene passes on real pixels under llvmpipe: small models written by the model writer,
// loaded as the player loads them, drawn by Engine::renderFrame and read back.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures/fixture_models.h"
#include "fixtures/model_files.h"
#include "render/render_state.h"
#include "render/scene_pass.h"
#include "render/support/scene_window.h"

using namespace rendertest;

namespace {

// Builds small models in memory, draws them through a freshly loaded engine and compares the
// pixels read back with colours worked out by hand from the same arithmetic. A test describes the
// model, load turns it into an engine, renderFrame returns the picture, and project finds the
// pixel where a world point lands under the current view. Several tests then change flags, modes
// or the view on the loaded engine and draw again without reloading. Colours are compared in steps
// of 0 to 255 per channel, and window rows count downwards.
constexpr int TOLERANCE = 4;

class ScenePixels : public ::testing::Test {
protected:
    void SetUp() override {
        if (!openWindow()) GTEST_SKIP() << "no display";
    }

    // Loads the model into a fresh engine (the previous one is released first).
    Engine& load(const ModelDescription& model) {
        engine.reset();
        engine = fixtures::makeEngine();
        const std::string error = rendertest::loadModel(*engine, model);
        EXPECT_EQ(error, "");
        // The reference dies with the next call of load, so tests that load in a loop take it anew
        // for each model.
        return *engine;
    }

    fixtures::EnginePtr engine;
};

// Does not stop the test on a mismatch, so a single run reports all the points that are off, each
// with its label.
void expectNear(const Rgb& got, const Rgb& want, int tolerance, const std::string& what) {
    EXPECT_TRUE(near(got, want, tolerance)) << what << ": got " << describe(got) << ", want " << describe(want);
}

// The floor scene: a 40 x 40 floor seen from above at an angle, its centre at the screen centre.
ModelDescription floorModel(int32_t material, int32_t lightMapComponents, const uint8_t lightTexel[4]) {
    // A light map of 0 components with a null texel is accepted and means that the floor has none.
    ModelDescription m = viewModel(point(0, -30, 12), point(0, 0, 0));
    addQuadUnit(m, point(-20, -20, 0), point(40, 0, 0), point(0, 40, 0), material, lightMapComponents, lightTexel);
    return m;
}

// Green is the one channel below 1, so a program that drops the material colour shows there as a
// value twice too bright.
const Vec4 FLOOR_COLOUR{1.0f, 0.5f, 1.0f, 1.0f};

TEST_F(ScenePixels, LightMappedFloorShowsAlbedoTimesLightMapTimesColour) {
    struct Case {
        const char* what;
        int32_t program;
        int32_t albedoComponents;
        uint8_t albedo[4];
        int32_t lightComponents;
        uint8_t light[4];
    };
    // Every pixel format of images and light maps, through each family of programs.
    const Case cases[] = {
        {"default program, RGB albedo, luminance light map", 2, 3, {200, 100, 50, 0}, 1, {128, 0, 0, 0}},
        {"material program, RGBA albedo, RGB light map", 0, 4, {200, 100, 50, 255}, 3, {128, 255, 64, 0}},
        {"sun material program, RGB albedo, RGBA light map", 4, 3, {60, 180, 240, 0}, 4, {255, 128, 200, 255}},
        {"sun program, luminance albedo, RGB light map", 6, 1, {200, 0, 0, 0}, 3, {100, 200, 255, 0}},
    };
    for (const Case& c : cases) {
        ModelDescription m = viewModel(point(0, -30, 12), point(0, 0, 0));
        const int32_t mat = addTexturedMaterial(m, FLOOR_COLOUR, c.albedoComponents, c.albedo, 0, c.program);
        addQuadUnit(m, point(-20, -20, 0), point(40, 0, 0), point(0, 40, 0), mat, c.lightComponents, c.light);
        Engine& e = load(m);
        const Frame f = renderFrame(e);
        f.save(std::string("floor-program-") + std::to_string(c.program));
        // Images of one component spread their single value over all three channels. In the first
        // case red is 200/255 x 128/255 x 1, about 100, and green is 100/255 x 128/255 x 0.5,
        // about 25.
        auto channel = [&](int i) {
            const float a = c.albedoComponents == 1 ? c.albedo[0] : c.albedo[i];
            const float l = c.lightComponents == 1 ? c.light[0] : c.light[i];
            return product({a / 255.0f, l / 255.0f, FLOOR_COLOUR[i]});
        };
        expectNear(f.mean(400, 300), {channel(0), channel(1), channel(2)}, TOLERANCE, c.what);
        // A second point, to the lower left and nearer the viewer: image and light map are both
        // flat, so the colour must not depend on the position.
        expectNear(f.mean(200, 500), {channel(0), channel(1), channel(2)}, TOLERANCE, c.what);
    }
}

TEST_F(ScenePixels, FullBrightShowsTheAlbedoAndLightingOnlyTheLightMap) {
    const uint8_t albedo[4] = {200, 100, 50, 255};
    const uint8_t light[4] = {128, 255, 64, 0};
    ModelDescription m = viewModel(point(0, -30, 12), point(0, 0, 0));
    const int32_t mat = addTexturedMaterial(m, FLOOR_COLOUR, 4, albedo);
    addQuadUnit(m, point(-20, -20, 0), point(40, 0, 0), point(0, 40, 0), mat, 3, light);
    Engine& e = load(m);

    // Full bright leaves the light map out but keeps the material colour: green is 100 x 0.5 = 50,
    // while red and blue stay at the albedo's 200 and 50.
    e.render.fullBright = 2;
    Frame f = renderFrame(e);
    f.save("full-bright");
    expectNear(f.mean(400, 300), {200, product({100 / 255.0f, 0.5f}), 50}, TOLERANCE, "full bright");

    // Full bright is switched off first so that the second picture shows the lighting mode alone.
    e.render.fullBright = 0;
    e.lightingAlt = 1;
    f = renderFrame(e);
    f.save("lighting-only");
    // The light map's green comes through as 255, not 128, which shows that the material colour is
    // dropped along with the image.
    expectNear(f.mean(400, 300), {128, 255, 64}, TOLERANCE, "lighting only");
}

// Without an image the material colour is not treated as albedo to be removed: the light-maps-only
// mode still multiplies by it, so green is 255 x 0.5 = 128, where a textured floor would show 255.
TEST_F(ScenePixels, UntexturedColourStaysInEveryLightingMode) {
    const uint8_t light[4] = {128, 255, 64, 0};
    ModelDescription m = viewModel(point(0, -30, 12), point(0, 0, 0));
    addQuadUnit(m, point(-20, -20, 0), point(40, 0, 0), point(0, 40, 0), addTexturedMaterial(m, FLOOR_COLOUR), 3, light);
    Engine& e = load(m);
    const Rgb lit{128, product({1.0f, 0.5f}), 64};
    struct Mode { const char* what; int lightingAlt, fullBright; Rgb want; };
    // One engine serves all three modes, so each pass sets both switches and nothing is left over
    // from the mode before.
    for (const Mode& mode : {Mode{"normal", 0, 0, lit}, Mode{"light maps only", 1, 0, lit}, Mode{"full bright", 0, 2, {255, 128, 255}}}) {
        e.lightingAlt = mode.lightingAlt;
        e.render.fullBright = mode.fullBright;
        expectNear(renderFrame(e).mean(400, 300), mode.want, TOLERANCE, mode.what);
    }
}

TEST_F(ScenePixels, PointLightBrightensTheNearestWallAndFallsOff) {
    ModelDescription m = viewModel(point(0, -30, 8), point(0, 20, 8));
    // A black light map removes the baked light, so whatever shows on the wall comes from the
    // point light.
    const uint8_t dark[4] = {0, 0, 0, 0};
    const int32_t wall = addTexturedMaterial(m, Vec4{1, 1, 1, 1});
    // Two halves of the back wall, the light close to the left one.
    addQuadUnit(m, point(-20, 20, 0), point(20, 0, 0), point(0, 0, 20), wall, 3, dark);
    addQuadUnit(m, point(0, 20, 0), point(20, 0, 0), point(0, 0, 20), wall, 3, dark);
    // The light hangs 3 units in front of the wall at y = 20. Straight behind it the wall gets 7.2
    // / 9 = 0.8, which is 204.
    addLight(m, point(-12, 17, 8), Vec4{7.2f, 7.2f, 7.2f, 1.0f});
    Engine& e = load(m);
    const Frame f = renderFrame(e);
    f.save("point-light");

    const Pixel nearest = project(e, point(-12, 20, 8));
    EXPECT_NEAR(f.mean(nearest.x, nearest.y, 1).r, 204, 8) << "7.2 / 3^2 at the foot of the light";
    // Inverse-square Lambert fall-off along the wall, both ways.
    int previous = 255;
    for (float x : {-12.0f, -9.0f, -6.0f, -3.0f, 0.0f, 6.0f}) {
        const Pixel p = project(e, point(x, 20, 8));
        const float d2 = (x + 12) * (x + 12) + 9.0f;
        // Inverse square times the cosine of incidence, 3 / d. At x = -9, d2 is 9 + 9 = 18 and the
        // value 7.2 x 3 / 4.24 / 18 = 0.283, about 72.
        const int expected = product({7.2f * 3.0f / std::sqrt(d2) / d2});
        const int got = f.mean(p.x, p.y, 1).g;
        EXPECT_NEAR(got, expected, 6) << "x " << x;
        EXPECT_LE(got, previous) << "x " << x;
        previous = got;
    }
    // The loop walks to the right of the light; this point, 6 units to its left, checks that the
    // brightness falls that way too.
    const Pixel left = project(e, point(-18, 20, 8));
    EXPECT_LT(f.mean(left.x, left.y, 1).r, 120);
}

TEST_F(ScenePixels, MirrorFloorShowsTheBoxUpsideDown) {
    ModelDescription m = viewModel(point(0, -30, 10), point(0, 0, 3));
    const int32_t mirror = addTexturedMaterial(m, Vec4{0.2f, 0.2f, 0.2f, 1.0f}, 0, nullptr, MATERIAL_REFLECTOR, 0);
    // Model materials are numbered from 2, so material number n is entry n - 2 of the
    // description's list.
    m.materials[size_t(mirror - 2)].record.params[2] = 1.0f;   // a perfect mirror
    m.materials[size_t(mirror - 2)].record.colourB = Vec4{1, 1, 1, 1};
    const int32_t red = addTexturedMaterial(m, Vec4{0.9f, 0.1f, 0.1f, 1.0f});
    const int32_t blue = addTexturedMaterial(m, Vec4{0.1f, 0.1f, 0.9f, 1.0f});
    const int32_t green = addTexturedMaterial(m, Vec4{0.1f, 0.9f, 0.1f, 1.0f});
    addQuadUnit(m, point(-20, -20, 0), point(40, 0, 0), point(0, 120, 0), mirror);
    addBoxUnit(m, point(-3, -3, 0), point(3, 3, 4), red);
    addBoxUnit(m, point(-3, -3, 4), point(3, 3, 8), blue);
    // Under the floor: its mirror image would stand on the floor, but the reflection keeps only
    // what lies behind the mirror's plane.
    addBoxUnit(m, point(7, 7, -8), point(13, 13, -3), green);
    Engine& e = load(m);
    const Frame f = renderFrame(e);
    f.save("mirror-floor");
    ASSERT_FALSE(e.store.reflectors.empty());
    EXPECT_TRUE(e.render.reflectionTarget.exists());

    const Rgb redPixel{230, 26, 26}, bluePixel{26, 26, 230};
    const Pixel realRed = project(e, point(0, -3, 2)), realBlue = project(e, point(0, -3, 6));
    // A point at height z appears in the floor as if it stood at -z, so projecting the negated
    // heights finds the image pixels. The line of sight to (0, -3, -6) crosses the floor at about
    // y = -13, in front of the box, so the mirror is what is seen there.
    const Pixel imageRed = project(e, point(0, -3, -2)), imageBlue = project(e, point(0, -3, -6));
    expectNear(f.mean(realRed.x, realRed.y, 2), redPixel, 8, "box, lower half");
    expectNear(f.mean(realBlue.x, realBlue.y, 2), bluePixel, 8, "box, upper half");
    expectNear(f.mean(imageRed.x, imageRed.y, 2), redPixel, 12, "mirror image, lower half next to the floor");
    expectNear(f.mean(imageBlue.x, imageBlue.y, 2), bluePixel, 12, "mirror image, upper half furthest down");
    // The image is upside down: blue, on top of the real box, comes out lowest in the window,
    // where y is larger.
    EXPECT_GT(imageBlue.y, imageRed.y);
    EXPECT_LT(realBlue.y, realRed.y);
    const Pixel clipped = project(e, point(10, 10, 5.5f));
    expectNear(f.mean(clipped.x, clipped.y, 2), {77, 77, 77}, 3, "what lies in front of the mirror is not reflected");
}

TEST_F(ScenePixels, MirrorOutsideTheViewCostsNoMirrorImage) {
    // A mirror floor far to the side, ahead of the viewer and below the eye: no pixel of it is
    // on screen, so the frame draws as many times as without a mirror.
    uint32_t draws[2] = {0, 0};
    for (int reflective = 0; reflective < 2; ++reflective) {
        ModelDescription m = viewModel(point(0, -30, 10), point(0, 0, 3));
        const int32_t floor = addTexturedMaterial(m, Vec4{0.2f, 0.2f, 0.2f, 1.0f}, 0, nullptr,
                                                  reflective ? MATERIAL_REFLECTOR : 0u, 0);
        addQuadUnit(m, point(300, -20, 0), point(40, 0, 0), point(0, 40, 0), floor);
        addBoxUnit(m, point(-3, -3, 0), point(3, 3, 4), addTexturedMaterial(m, Vec4{0.9f, 0.1f, 0.1f, 1.0f}));
        Engine& e = load(m);
        // An uncounted frame first, since it also carries the set-up work; the counter is cleared
        // after it and measures one ordinary frame.
        renderFrame(e);
        // Makes sure that the second model really has a reflector, without which equal draw counts
        // would prove nothing.
        ASSERT_EQ(e.store.reflectors.empty(), reflective == 0);
        e.render.drawCalls = 0;
        renderFrame(e);
        draws[reflective] = e.render.drawCalls;
    }
    // Rules out the empty match in which neither frame draws anything.
    EXPECT_GT(draws[0], 0u);
    EXPECT_EQ(draws[1], draws[0]);
}

// A model whose only geometry lies behind the camera, so that the whole window is background.
ModelDescription backgroundModel(uint32_t navFlags) {
    // Eye and target share the height 5, so the view is level and the horizon falls between rows
    // 299 and 300.
    ModelDescription m = viewModel(point(0, -30, 5), point(0, 0, 5));
    m.navigation->navFlags = navFlags;
    const int32_t mat = addTexturedMaterial(m, Vec4{1, 1, 1, 1});
    addQuadUnit(m, point(-1, -100, 0), point(2, 0, 0), point(0, 0, 2), mat);
    return m;
}

ModelDescription withSkyBox(ModelDescription m) {
    SkyBoxDescription sky;
    sky.width = sky.height = 4;
    // One flat colour for each cube face, 4 x 4 texels of RGBA. Entry 1 is the -x face and entry 2
    // the +y face, the two that the sky box test looks at.
    const uint8_t colours[6][3] = {{200, 60, 60}, {60, 200, 60}, {60, 60, 200}, {200, 200, 60}, {60, 200, 200}, {200, 60, 200}};
    for (const auto& c : colours)
        for (int i = 0; i < 16; ++i) sky.pixels.insert(sky.pixels.end(), {c[0], c[1], c[2], 255});
    m.skyBox = std::move(sky);
    return m;
}

TEST_F(ScenePixels, SkyBoxFillsTheBackgroundAlongTheViewRaysAndTurnsWithTheSkyAngle) {
    Engine& e = load(withSkyBox(backgroundModel(SCENE_SKY_BOX)));
    ASSERT_NE(e.skyBoxTexture, 0u);
    Frame f = renderFrame(e);
    f.save("sky-box");
    expectNear(f.at(400, 100), {60, 60, 200}, 2, "+y face ahead");
    expectNear(f.at(400, 590), {60, 60, 200}, 2, "+y face ahead, below the horizon");

    e.nav.homeView.dir.w = 90.0f;   // the frame copies the sky rotation from the home view
    f = renderFrame(e);
    f.save("sky-box-turned");
    expectNear(f.at(400, 100), {60, 200, 60}, 2, "a quarter turn brings the -x face ahead");
}

TEST_F(ScenePixels, GradientRunsFromTheSkyColoursThroughTheHorizon) {
    Engine& e = load(backgroundModel(SCENE_GRADIENT));
    const Frame f = renderFrame(e);
    f.save("gradient");
    const Vec4 a = e.nav.skyColourA, b = e.nav.skyColourB;
    const float h = std::tan(30.0f * 3.14159265f / 180.0f);
    Rgb top, upper, lower, bottom;
    // Pointers to the four results let one loop over the channels fill them all, since Rgb has
    // named members and no index.
    int* channels[4][3] = {{&top.r, &top.g, &top.b}, {&upper.r, &upper.g, &upper.b},
                           {&lower.r, &lower.g, &lower.b}, {&bottom.r, &bottom.g, &bottom.b}};
    for (int i = 0; i < 3; ++i) {
        // The horizon colours are the sky colours moved towards white, by three quarters above and
        // by half below. A channel of 0.2 becomes 0.8 above and 0.6 below; at the top edge it has
        // gone h = 0.577 of the way back, to about 0.45.
        const float e0 = a[i] + (1 - a[i]) * 0.75f, m0 = b[i] + (1 - b[i]) * 0.5f;
        *channels[0][i] = product({e0 * (1 - h) + a[i] * h});
        *channels[1][i] = product({e0});
        *channels[2][i] = product({m0});
        *channels[3][i] = product({m0 * (1 - h) + b[i] * h});
    }
    expectNear(f.at(400, 0), top, 3, "top edge");
    // Rows 299 and 300 are neighbours but expect different colours: the two halves meet in a hard
    // step and are not blended.
    expectNear(f.at(400, 299), upper, 3, "just above the horizon");
    expectNear(f.at(400, 300), lower, 3, "just below the horizon");
    expectNear(f.at(400, 599), bottom, 3, "bottom edge");
}

TEST_F(ScenePixels, WithoutItsTextureTheSkyBoxFlagDrawsNoBackground) {
    // Sky box and gradient asked for, no sky box in the model: neither is drawn.
    Engine& e = load(backgroundModel(SCENE_SKY_BOX | SCENE_GRADIENT));
    Frame f = renderFrame(e);
    expectNear(f.at(400, 100), {77, 77, 77}, 1, "clear colour, flags 6");
    // Fog suppresses the gradient too.
    e.nav.navFlags = SCENE_GRADIENT | SCENE_FOG;
    f = renderFrame(e);
    expectNear(f.at(400, 100), {77, 77, 77}, 1, "clear colour, flags 12");
}

TEST_F(ScenePixels, FogMixesTowardsTheFogColourWithDistance) {
    ModelDescription m = viewModel(point(0, -30, 5), point(0, 20, 5));
    m.navigation->navFlags = SCENE_FOG;
    m.navigation->fogStart = 10.0f;
    m.navigation->fogEnd = 60.0f;
    const float fog[3] = {0.7f, 0.6f, 0.1f};
    for (int i = 0; i < 3; ++i) m.navigation->fogColour[i] = fog[i];
    const Vec4 wall{0.1f, 0.2f, 0.9f, 1.0f};
    addQuadUnit(m, point(-200, 20, -200), point(400, 0, 0), point(0, 0, 400), addTexturedMaterial(m, wall));
    Engine& e = load(m);
    Frame f = renderFrame(e);
    f.save("fog-near");
    // Linear fog: distance minus start, over the range 60 - 10 = 50, gives 0.8. Red is then 0.1 +
    // (0.7 - 0.1) x 0.8 = 0.58, about 148.
    const float t = (50.0f - 10.0f) / 50.0f;
    expectNear(f.mean(400, 300, 1),
               {product({wall.x + (fog[0] - wall.x) * t}), product({wall.y + (fog[1] - wall.y) * t}),
                product({wall.z + (fog[2] - wall.z) * t})},
               TOLERANCE, "50 units away");
    // The eye steps back to 80 units from the wall, past the fog end at 60, so the factor is held
    // at 1 and the wall takes the pure fog colour.
    lookAt(e, point(0, -60, 5), point(0, 20, 5));
    f = renderFrame(e);
    expectNear(f.mean(400, 300, 1), {product({fog[0]}), product({fog[1]}), product({fog[2]})}, TOLERANCE,
               "beyond the fog end");
    e.nav.navFlags = 0;
    f = renderFrame(e);
    expectNear(f.mean(400, 300, 1), {product({wall.x}), product({wall.y}), product({wall.z})}, TOLERANCE, "fog off");
}

TEST_F(ScenePixels, OutlineEdgesAppearInTheirColour) {
    ModelDescription m = viewModel(point(0, -30, 5), point(0, 20, 5));
    m.navigation->navFlags = SCENE_EDGES;
    m.navigation->edgeWidth = 0.5f;
    const float red[4] = {1, 0, 0, 1};
    std::copy(red, red + 4, m.navigation->edgeColour);
    const int32_t mat = addTexturedMaterial(m, Vec4{0.2f, 0.2f, 0.2f, 1.0f});
    std::vector<Triangle> tris;
    fixtures::appendQuad(tris, point(-10, 20, 0), point(20, 0, 0), point(0, 0, 10), uint32_t(mat));
    // One bit stands for each edge of a triangle. The value 3 leaves out bit 2 and 6 leaves out
    // bit 0, and those two are the shared diagonal.
    tris[0].edgeFlags = 3;   // bottom and right edges; the diagonal is no outline
    tris[1].edgeFlags = 6;   // top and left edges
    addUnit(m, addMesh(m, std::move(tris)), Mat4::identity(), mat);
    Engine& e = load(m);
    Frame f = renderFrame(e);
    f.save("edges");
    const Rgb edge{255, 0, 0}, wall{51, 51, 51};
    // Each point lies 0.2 inside one border, within the edge width of 0.5; the later one at -8.5
    // is 1.5 inside and must already show the wall.
    for (const Vec4& p : {point(-9.8f, 20, 5), point(9.8f, 20, 5), point(0, 20, 0.2f), point(0, 20, 9.8f)}) {
        const Pixel px = project(e, p);
        expectNear(f.at(px.x, px.y), edge, 2, "on the outline");
    }
    // The centre of the quad lies on the line between its two triangles, so a red pixel here would
    // mean that the diagonal was drawn.
    const Pixel centre = project(e, point(0, 20, 5));
    expectNear(f.at(centre.x, centre.y), wall, 2, "on the diagonal");
    const Pixel inside = project(e, point(-8.5f, 20, 5));
    expectNear(f.at(inside.x, inside.y), wall, 2, "inside the outline");

    e.nav.navFlags = 0;
    f = renderFrame(e);
    const Pixel left = project(e, point(-9.8f, 20, 5));
    expectNear(f.at(left.x, left.y), wall, 2, "edges off");
}

TEST_F(ScenePixels, BillboardFacesTheCameraFromTwoViewpoints) {
    ModelDescription m = viewModel(point(0, -30, 4), point(0, 0, 4));
    const int32_t green = addTexturedMaterial(m, Vec4{0.1f, 0.8f, 0.2f, 1.0f});
    std::vector<Triangle> tris;
    // In the billboard's own frame the quad stands in the x-z plane, facing -y (the viewer).
    fixtures::appendQuad(tris, point(-4, 0, 0), point(8, 0, 0), point(0, 0, 8), uint32_t(green));
    const int32_t unit = addUnit(m, addMesh(m, std::move(tris)), Mat4::identity(), green);
    // Units are indexed from 0 by the number addUnit returns, unlike materials, whose numbers
    // start at 2.
    m.units[size_t(unit)].record.billboard = 1;
    Engine& e = load(m);
    const Rgb billboard{26, 204, 51};
    Frame f = renderFrame(e);
    f.save("billboard-south");
    expectNear(f.mean(400, 300), billboard, TOLERANCE, "seen from -y");
    // Seen from +x a quad left standing in the x-z plane would be edge-on and the centre would
    // show the background, so this view proves that it turns.
    lookAt(e, point(30, 0, 4), point(0, 0, 4));
    f = renderFrame(e);
    f.save("billboard-east");
    expectNear(f.mean(400, 300), billboard, TOLERANCE, "seen from +x");
    lookAt(e, point(-21, -21, 4), point(0, 0, 4));
    f = renderFrame(e);
    expectNear(f.mean(400, 300), billboard, TOLERANCE, "seen from the south-west");
}

TEST_F(ScenePixels, AdditiveAndMultiplyingMaterialsBlendAndOnlyTheAdditiveIsUnfogged) {
    // Both quads stand at y = 10 in front of the wall at y = 20, side by side with a gap, so each
    // blends with the wall alone.
    ModelDescription m = viewModel(point(0, -30, 5), point(0, 20, 5));
    const Vec4 wallColour{0.4f, 0.4f, 0.4f, 1.0f}, addColour{0.3f, 0.2f, 0.1f, 1.0f}, mulColour{0.5f, 0.25f, 1.0f, 1.0f};
    addQuadUnit(m, point(-40, 20, -40), point(80, 0, 0), point(0, 0, 80), addTexturedMaterial(m, wallColour));
    addQuadUnit(m, point(-10, 10, 0), point(9, 0, 0), point(0, 0, 10),
                addTexturedMaterial(m, addColour, 0, nullptr, MATERIAL_ADDITIVE));
    addQuadUnit(m, point(1, 10, 0), point(9, 0, 0), point(0, 0, 10),
                addTexturedMaterial(m, mulColour, 0, nullptr, MATERIAL_MULTIPLY));
    Engine& e = load(m);
    Frame f = renderFrame(e);
    f.save("blending");
    const Pixel add = project(e, point(-5, 10, 5)), mul = project(e, point(5, 10, 5));
    expectNear(f.mean(add.x, add.y), {product({0.7f}), product({0.6f}), product({0.5f})}, TOLERANCE, "additive");
    // Multiplying scales what is behind: 0.4 x 0.5 = 0.2 in red, and blue stays at 0.4 because its
    // factor is 1.
    expectNear(f.mean(mul.x, mul.y), {product({0.2f}), product({0.1f}), product({0.4f})}, TOLERANCE, "multiplying");

    // Fog from 0 to 100: the wall and the multiplying material are fogged, the additive one is not.
    e.nav.navFlags = SCENE_FOG;
    // The model was loaded without fog settings of its own, so the range and colour are written
    // straight into the GL fog state that the scene programs use.
    glFogf(GL_FOG_START, 0.0f);
    glFogf(GL_FOG_END, 100.0f);
    const float fog[3] = {0.0f, 0.0f, 0.5f};
    glFogfv(GL_FOG_COLOR, fog);
    f = renderFrame(e);
    f.save("blending-fog");
    // Fog goes by eye depth, as fixed-function fog does: 50 for the wall, 40 for the quads.
    const float wallT = 50.0f / 100.0f;
    const float quadT = 40.0f / 100.0f;
    Rgb addWant, mulWant;
    int* a[3] = {&addWant.r, &addWant.g, &addWant.b};
    int* b[3] = {&mulWant.r, &mulWant.g, &mulWant.b};
    // In blue the fogged wall is 0.4 + 0.1 x 0.5 = 0.45. The additive quad adds its full 0.1 for
    // 0.55; the multiplying one is fogged from 1 to 0.8 first and gives 0.36.
    for (int i = 0; i < 3; ++i) {
        const float wall = wallColour[i] + (fog[i] - wallColour[i]) * wallT;
        *a[i] = product({wall + addColour[i]});
        *b[i] = product({wall * (mulColour[i] + (fog[i] - mulColour[i]) * quadT)});
    }
    expectNear(f.mean(add.x, add.y), addWant, TOLERANCE, "additive over fog");
    expectNear(f.mean(mul.x, mul.y), mulWant, TOLERANCE, "multiplying in fog");
}

TEST_F(ScenePixels, FourFrameTextureChangesEvery64Milliseconds) {
    ModelDescription m = viewModel(point(0, -30, 12), point(0, 0, 0));
    const int32_t mat = addTexturedMaterial(m, Vec4{1, 1, 1, 1});
    // The material is made without an image and its texture record filled in by hand, with the
    // four images stored one after the other in playing order.
    MaterialDescription& d = m.materials[size_t(mat - 2)];
    const uint8_t frames[4][3] = {{220, 30, 30}, {30, 220, 30}, {30, 30, 220}, {220, 220, 220}};
    d.record.textureA.width = d.record.textureA.height = 4;
    d.record.textureA.components = 3;
    d.record.textureA.frames = 4;
    for (const auto& c : frames) {
        const uint8_t texel[4] = {c[0], c[1], c[2], 0};
        const std::vector<uint8_t> image = solidPixels(4, 4, 3, texel);
        d.pixelsA.bytes.insert(d.pixelsA.bytes.end(), image.begin(), image.end());
    }
    addQuadUnit(m, point(-20, -20, 0), point(40, 0, 0), point(0, 40, 0), mat);
    Engine& e = load(m);
    struct Step {
        uint32_t clock;
        int frame;
    };
    // The frame is clock / 64, modulo 4. The steps sit on both sides of a change: 63 still shows
    // frame 0 and 64 shows frame 1. At 256 the cycle starts again, and 64 x 4001 gives 4001 mod 4
    // = 1 at a large clock.
    for (const Step s : {Step{0, 0}, Step{63, 0}, Step{64, 1}, Step{127, 1}, Step{128, 2}, Step{192, 3}, Step{256, 0},
                         Step{64 * 4001, 1}}) {
        const Frame f = renderFrame(e, s.clock);
        const auto& c = frames[s.frame];
        expectNear(f.mean(400, 300), {c[0], c[1], c[2]}, 2, "clock " + std::to_string(s.clock));
    }
}

TEST_F(ScenePixels, DefaultMaterialTakesTheNavigationColours) {
    ModelDescription m = viewModel(point(0, -30, 12), point(0, 0, 0));
    m.navigation->defaultFrontColour = Vec4{0.2f, 0.6f, 0.4f, 1.0f};
    std::vector<Triangle> tris;
    // Material 0 on a triangle refers to the unit's material, which is 1 here, the default one
    // that needs no entry in the model. Its colour 0.2, 0.6, 0.4 gives 51, 153, 102.
    fixtures::appendQuad(tris, point(-20, -20, 0), point(40, 0, 0), point(0, 40, 0), 0);   // the unit's material
    addUnit(m, addMesh(m, std::move(tris)), Mat4::identity(), 1);
    Engine& e = load(m);
    const Frame f = renderFrame(e);
    expectNear(f.mean(400, 300), {51, 153, 102}, TOLERANCE, "material 1 in the front colour");
}

TEST_F(ScenePixels, HiddenUnitsAreNotDrawn) {
    const uint8_t white[4] = {255, 255, 255, 255};
    // Only the view of the floor scene is kept; its materials, units and meshes are cleared and
    // the floor is built again with a bright yellow that could not be taken for the background.
    ModelDescription m = floorModel(0, 0, nullptr);
    m.materials.clear();
    const int32_t mat = addTexturedMaterial(m, Vec4{0.9f, 0.9f, 0.1f, 1.0f}, 3, white);
    m.units.clear();
    m.meshes.clear();
    const int32_t unit = addQuadUnit(m, point(-20, -20, 0), point(40, 0, 0), point(0, 40, 0), mat);
    m.units[size_t(unit)].record.unitFlags = UNIT_HIDDEN;
    Engine& e = load(m);
    const Frame f = renderFrame(e);
    expectNear(f.mean(400, 300), {77, 77, 77}, 1, "clear colour where the hidden floor would be");
}

}  // namespace
