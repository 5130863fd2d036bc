// The loader makes no GL call, also with a current context: what it read for GL (the load's GL
// state, the model's clear colour, the watermark and the sky box) waits in the Engine until the
// renderer uploads it, through the viewer's call after the load or at the next frame.
#include <gtest/gtest.h>

#include <GL/gl.h>

#include <array>

#include "fixtures/model_files.h"
#include "render/engine/model_load.h"
#include "render/load_resources.h"
#include "render/support/scene_window.h"

using namespace rendertest;

namespace {

ModelDescription skyBoxModel() {
    ModelDescription m = viewModel(point(0, -30, 5), point(0, 0, 5));
    m.navigation->clearColour[0] = 0.25f;
    m.navigation->clearColour[1] = 0.5f;
    m.navigation->clearColour[2] = 0.75f;
    addQuadUnit(m, point(-1, -100, 0), point(2, 0, 0), point(0, 0, 2), addTexturedMaterial(m, Vec4{1, 1, 1, 1}));
    SkyBoxDescription sky;
    sky.width = sky.height = 4;
    sky.pixels.assign(6 * 16 * 4, 200);
    m.skyBox = std::move(sky);
    return m;
}

std::array<float, 4> clearColour() {
    std::array<float, 4> c{};
    glGetFloatv(GL_COLOR_CLEAR_VALUE, c.data());
    return c;
}

class LoadUpload : public ::testing::Test {
protected:
    void SetUp() override {
        if (!openWindow()) GTEST_SKIP() << "no display";
        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        ASSERT_TRUE(writeModelFile(file.path.c_str(), skyBoxModel(), ModelFileKind::Archive));
        engine = fixtures::makeEngine();
        ASSERT_FALSE(loadModel(*engine, file.path.c_str()));
    }

    const fixtures::ScratchFile file{".ovca"};
    fixtures::EnginePtr engine;
};

TEST_F(LoadUpload, TheLoadLeavesItsGlWorkToTheViewersCall) {
    EXPECT_EQ(engine->watermark.texture, 0u);
    EXPECT_EQ(engine->skyBoxTexture, 0u);
    EXPECT_EQ(clearColour(), (std::array<float, 4>{0, 0, 0, 0}));
    EXPECT_TRUE(engine->uploads.pending());

    uploadLoadedModel(*engine);
    EXPECT_NE(engine->watermark.texture, 0u);
    EXPECT_NE(engine->skyBoxTexture, 0u);
    EXPECT_EQ(clearColour(), (std::array<float, 4>{0.25f, 0.5f, 0.75f, 0}));
    EXPECT_FALSE(engine->uploads.pending());
    const uint32_t sky = engine->skyBoxTexture;
    uploadLoadedModel(*engine);   // nothing waits: the same textures
    EXPECT_EQ(engine->skyBoxTexture, sky);
}

TEST_F(LoadUpload, TheNextFrameUploadsWhatNoCallDid) {
    renderFrame(*engine);
    EXPECT_NE(engine->watermark.texture, 0u);
    EXPECT_NE(engine->skyBoxTexture, 0u);
    EXPECT_FALSE(engine->uploads.pending());
}

}  // namespace
