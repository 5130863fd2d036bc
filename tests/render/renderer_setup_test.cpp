// Renderer set-up and upkeep against a real driver: the programs a model gets, the rebuild
// after a replaced context, the reflection target's size rule and the autofocus.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "fixtures/model_files.h"
#include "raycast/ray_query.h"
#include "render/frame_governor.h"
#include "render/gl_api.h"
#include "render/render_state.h"
#include "render/support/scene_window.h"

using namespace rendertest;

namespace {

// Loads small hand-built models into an engine, draws frames on a real driver and then reads the
// engine's render state, with pixel means as a second witness in two tests. The fixture owns one
// engine at a time, and the programs, targets and context marker are inspected after a first frame
// because that frame does the set-up. Tests steer the renderer by writing its state between
// frames, such as the marker, the governor level or the focus mode, and check what the next frame
// makes of it.
class RendererSetup : public ::testing::Test {
protected:
    void SetUp() override {
        if (!openWindow()) GTEST_SKIP() << "no display";
    }
    Engine& load(const ModelDescription& model) {
        // Releases the old engine before the new one is built; the assignment alone would
        // construct the second while the first still held its GL objects.
        engine.reset();
        engine = fixtures::makeEngine();
        // An empty string means success. EXPECT is used because the ASSERT macros return without a
        // value and cannot stand in a function that returns a reference.
        EXPECT_EQ(rendertest::loadModel(*engine, model), "");
        return *engine;
    }
    fixtures::EnginePtr engine;
};

// The lights passed in come on top of record 0, which the loaded store holds in any case, so 0
// here gives a count of 1 and 2 gives 3.
ModelDescription floorWithLights(int lights) {
    ModelDescription m = viewModel(point(0, -30, 12), point(0, 0, 0));
    addQuadUnit(m, point(-20, -20, 0), point(40, 0, 0), point(0, 40, 0), addTexturedMaterial(m, Vec4{1, 1, 1, 1}));
    for (int i = 0; i < lights; ++i) addLight(m, point(float(i), 0, 5), Vec4{1, 1, 1, 1});
    return m;
}

TEST_F(RendererSetup, DefaultProgramsLeaveOutThePointLightsOnlyWhenTheModelHasNone) {
    struct Case {
        int lights;   // besides record 0
        bool pointLights;
    };
    for (const Case c : {Case{0, false}, Case{1, true}, Case{2, true}}) {
        Engine& e = load(floorWithLights(c.lights));
        renderFrame(e);
        ASSERT_EQ(e.store.lights.count, uint32_t(c.lights + 1));
        // Slots run in two banks of PROGRAM_SLOTS, so the last entry is slot 2 of the second bank.
        for (int slot : {2, 3, 2 + PROGRAM_SLOTS}) {
            const ShaderProgram& p = e.render.programs[slot];
            ASSERT_GT(p.program, 0);
            // A location of -1 means that the linked program has no such active uniform, which is
            // how the test sees whether the light code was left out.
            EXPECT_EQ(p.uniforms[U_LIGHTPOS] >= 0, c.pointLights) << c.lights << " lights, slot " << slot;
            EXPECT_EQ(p.uniforms[U_LTM] >= 0, c.pointLights) << "world positions serve the lights alone";
            EXPECT_EQ(p.uniforms[U_VIEWPOS], -1) << "the default programs do not look it up";
        }
        // The material programs always read the lights, the sun programs the sun too.
        EXPECT_GE(e.render.programs[0].uniforms[U_LIGHTPOS], 0);
        EXPECT_GE(e.render.programs[0].uniforms[U_METAL], 0);
        EXPECT_EQ(e.render.programs[0].uniforms[U_SUNVEC], -1);
        EXPECT_GE(e.render.programs[4].uniforms[U_SUNVEC], 0);
        EXPECT_GE(e.render.edgeProgram, 1);
        EXPECT_GE(e.render.edgeWidthLocation, 0);
    }
}

TEST_F(RendererSetup, EverySceneProgramLinksWithBoundedGradientsAndTheRenderersAnisotropy) {
    Engine& e = load(floorWithLights(1));
    renderFrame(e);
    EXPECT_EQ(e.render.gradientSampling, driverHasExtension("GL_ARB_shader_texture_lod"));
    for (int slot = 0; slot < 2 * PROGRAM_SLOTS; ++slot) {
        ASSERT_GT(e.render.programs[slot].program, 0) << "slot " << slot;
        EXPECT_TRUE(programLinked(GLuint(e.render.programs[slot].program))) << "slot " << slot;
    }
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    // Starts at 1 because a driver without the anisotropy extension rejects the query and leaves
    // the variable untouched.
    GLfloat largest = 1.0f;
    glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &largest);
    EXPECT_FLOAT_EQ(e.render.anisotropyLimit, anisotropyLimit(renderer, largest));
    EXPECT_FLOAT_EQ(textureAnisotropy, e.render.anisotropyLimit);
}

TEST_F(RendererSetup, ReplacedContextRebuildsOnTheNextFrame) {
    Engine& e = load(floorWithLights(1));
    // Loading alone does not touch the marker; the first frame replaces the starting value 128
    // when it sets the context up.
    EXPECT_EQ(e.contextMarker, 128);
    Frame first = renderFrame(e);
    const int marker = e.contextMarker;
    EXPECT_NE(marker, 128) << "a fresh context never holds the marker";
    const int32_t program = e.render.programs[2].program;
    EXPECT_EQ(e.refreshFlags & 7u, 0u) << "the scene preparation and captures the set-up asked for are done";

    renderFrame(e);
    EXPECT_EQ(e.contextMarker, marker) << "the same context: no rebuild";
    EXPECT_EQ(e.render.programs[2].program, program);

    // The marker is kept in the context's current colour index. Putting back the initial value 1
    // makes it disagree with contextMarker, so the next frame takes the context for a new one.
    glIndexi(1);   // what a new context starts with
    const Frame again = renderFrame(e);
    EXPECT_EQ(e.contextMarker, marker + 1);
    EXPECT_NE(e.render.programs[2].program, program) << "programs built again";
    EXPECT_NE(e.store.geometries[0].mesh->vertexBuffer, 0u);
    EXPECT_TRUE(near(again.mean(400, 300), first.mean(400, 300), 1));
}

TEST_F(RendererSetup, MarkerWrapsPastZero) {
    Engine& e = load(floorWithLights(0));
    // Set before the first frame, so the set-up in that frame makes the one step that has to wrap.
    e.contextMarker = 255;
    renderFrame(e);
    EXPECT_EQ(e.contextMarker, 1) << "after 255 comes 1, never 0";
}

TEST_F(RendererSetup, ReflectionTargetIsRemadeOnlyWhenBothSidesChange) {
    Engine& e = load(floorWithLights(0));
    const RenderTarget& t = e.render.reflectionTarget;
    // Calls the engine directly to choose the size, and sets the viewport back to the window's so
    // that later frames are not affected.
    auto frame = [&](uint32_t w, uint32_t h) {
        glViewport(0, 0, GLsizei(w), GLsizei(h));
        e.renderFrame(w, h, 0);
        glViewport(0, 0, WIDTH, HEIGHT);
    };
    frame(800, 600);
    ASSERT_TRUE(t.exists());
    const uint32_t first = t.framebuffer;
    EXPECT_EQ(t.requestedWidth, 800u);
    EXPECT_EQ(t.flags, RenderTarget::ZBUFFER | RenderTarget::MIPMAPPED);
    frame(1024, 600);
    EXPECT_EQ(t.requestedWidth, 800u) << "one side changed: the target stays";
    EXPECT_EQ(t.framebuffer, first);
    // Only the height differs from the previous frame, yet the target is remade: the comparison is
    // with the size it was requested at, 800 x 600, and both sides differ from that.
    frame(1024, 768);
    EXPECT_EQ(t.requestedWidth, 1024u);
    EXPECT_EQ(t.requestedHeight, 768u);
    EXPECT_TRUE(t.exists());
}

TEST_F(RendererSetup, AutofocusFollowsTheViewCentreBy15PercentAFrame) {
    ModelDescription m = viewModel(point(0, -30, 5), point(0, 20, 5));
    // Autofocus runs only while fixedFocus is 0; starting from focus 0 makes the first step
    // exactly 0.15 of the hit distance.
    m.navigation->fixedFocus = 0;
    m.navigation->dofFocus = 0.0f;
    addQuadUnit(m, point(-40, 20, -40), point(80, 0, 0), point(0, 0, 80), addTexturedMaterial(m, Vec4{1, 1, 1, 1}));
    Engine& e = load(m);
    e.postEffects = 1;
    ASSERT_EQ(e.post.fixedFocus, 0);
    renderFrame(e);
    ASSERT_EQ(e.postEffects, 1) << "the post chain runs";
    // The wall lies 50 units ahead: the hit is 50 / farDistance along the focus ray.
    const float t = 50.0f / e.store.farDistance;
    EXPECT_NEAR(e.post.focus, 0.15f * t, 2e-4f);
    // Each frame closes 15 percent of the remaining gap, so after two frames the focus is 0.15t +
    // 0.1275t = 0.2775t.
    renderFrame(e);
    EXPECT_NEAR(e.post.focus, 0.15f * t + 0.15f * (t - 0.15f * t), 2e-4f);

    // Looking at nothing the focus moves towards the far plane.
    lookAt(e, point(0, -30, 5), point(0, -60, 5));
    // With the wall now behind the viewer the ray hits nothing, and the target becomes 1, the far
    // plane.
    const float before = e.post.focus;
    renderFrame(e);
    EXPECT_NEAR(e.post.focus, before + (1.0f - before) * 0.15f, 1e-4f);

    // A fixed focus stays where the model put it.
    e.post.fixedFocus = 1;
    // The view still looks at nothing, so a running autofocus would move the value towards 1; an
    // exact match proves that it is off.
    const float kept = e.post.focus;
    renderFrame(e);
    EXPECT_EQ(e.post.focus, kept);
}

}  // namespace

namespace {

// A wall that is red on its left half and blue on its right, filling the view.
ModelDescription twoColourWall() {
    ModelDescription m = viewModel(point(0, -30, 0), point(0, 0, 0));
    // A white image leaves the material colour unchanged but gives each material a texture whose
    // filtering can be queried.
    const uint8_t white[4] = {255, 255, 255, 255};
    addQuadUnit(m, point(-60, 0, -60), point(60, 0, 0), point(0, 0, 120),
                addTexturedMaterial(m, Vec4{1, 0, 0, 1}, 3, white));
    addQuadUnit(m, point(0, 0, -60), point(60, 0, 0), point(0, 0, 120),
                addTexturedMaterial(m, Vec4{0, 0, 1, 1}, 3, white));
    return m;
}

TEST_F(RendererSetup, GovernorLevelsKeepTheWholePictureAndTheirTextureFiltering) {
    Engine& e = load(twoColourWall());
    e.postEffects = 1;
    for (int i = 0; i < 3; ++i) renderFrame(e);
    ASSERT_EQ(e.postEffects, 1) << "the post chain runs";
    // As on a driver with the anisotropic filter (software rasterisers get none).
    e.render.anisotropyLimit = 4.0f;
    // Taken at full quality as the reference for the pictures of the lower levels.
    const Frame full = renderFrame(e);
    const uint32_t materialTexture =
        e.render.texturePool.name(e.store.materials[2].textureA.textureIndex);
    ASSERT_GT(e.store.materials[2].textureA.textureIndex, SPARE_SLOT) << "the material has an image of its own";
    // Reads the setting back from the texture object itself; the 0 it starts with would show a
    // failed query. Leaves no 2D texture bound.
    auto anisotropyOf = [](uint32_t texture) {
        GLfloat a = 0;
        glBindTexture(GL_TEXTURE_2D, texture);
        glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, &a);
        glBindTexture(GL_TEXTURE_2D, 0);
        return a;
    };
    EXPECT_FLOAT_EQ(anisotropyOf(materialTexture), 4.0f);

    for (int level = QUALITY_NO_ANISOTROPY; level <= LOWEST_QUALITY; ++level) {
        SCOPED_TRACE(qualityName(level));
        e.governor.level = level;
        const Frame f = renderFrame(e);
        f.save(std::string("governor_level_") + std::to_string(level));
        EXPECT_FLOAT_EQ(anisotropyOf(materialTexture), 1.0f);
        // Scaled or not, the picture covers the window: red left, blue right, up to the edges.
        for (const auto& [x, y] : {std::pair{20, 20}, std::pair{20, 580}, std::pair{300, 300}}) {
            EXPECT_TRUE(near(f.mean(x, y), full.mean(x, y), 12)) << x << "," << y << ": " << describe(f.mean(x, y));
            EXPECT_TRUE(near(f.mean(800 - x, y), full.mean(800 - x, y), 12))
                << 800 - x << "," << y << ": " << describe(f.mean(800 - x, y));
        }
    }
    e.governor.level = QUALITY_FULL;
    // Raising the level has to reach textures that already exist, not just ones loaded later.
    renderFrame(e);
    EXPECT_FLOAT_EQ(anisotropyOf(materialTexture), 4.0f) << "stepped back up";
}

}  // namespace
