// The frame's overlays and framing on real pixels: the watermark in the bottom-right corner
// with its image's aspect ratio at 35 % opacity, the compass needle in the bottom-left corner
// along the heading, and a frame without a model.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fixtures/model_files.h"
#include "fixtures/png_image.h"
#include "render/support/scene_window.h"

using namespace rendertest;

namespace {

class FrameOverlays : public ::testing::Test {
protected:
    void SetUp() override {
        if (!openWindow()) GTEST_SKIP() << "no display";
    }
    fixtures::EnginePtr engine;
};

// Looks at nothing (the model lies behind the camera): the window shows the clear colour.
ModelDescription emptyView() {
    ModelDescription m = viewModel(point(0, -30, 5), point(0, 0, 5));
    addQuadUnit(m, point(-1, -100, 0), point(2, 0, 0), point(0, 0, 2), addTexturedMaterial(m, Vec4{1, 1, 1, 1}));
    return m;
}

int blend(int overlay, int background, float alpha) {
    return int(std::lround(overlay * alpha + background * (1.0f - alpha)));
}

TEST_F(FrameOverlays, WatermarkSitsInTheBottomRightCornerWithItsAspectRatio) {
    ModelDescription m = emptyView();
    std::vector<uint8_t> green;
    for (int i = 0; i < 64 * 32; ++i) green.insert(green.end(), {0, 255, 0, 255});
    m.watermark = encodePng(64, 32, green);
    engine = fixtures::makeEngine();
    ASSERT_EQ(rendertest::loadModel(*engine, m), "");
    ASSERT_FLOAT_EQ(engine->watermark.width, 0.5f);
    Frame f = renderFrame(*engine);
    f.save("watermark");
    const Rgb background = f.at(400, 300);
    const Rgb mark{blend(0, background.r, 0.35f), blend(255, background.g, 0.35f), blend(0, background.b, 0.35f)};
    // Half the window's width (200 pixels) and, at the image's 2:1, 100 pixels high.
    EXPECT_TRUE(near(f.at(700, 550), mark, 3)) << describe(f.at(700, 550));
    EXPECT_TRUE(near(f.at(603, 503), mark, 3)) << describe(f.at(603, 503));
    EXPECT_TRUE(near(f.at(797, 597), mark, 3)) << describe(f.at(797, 597));
    EXPECT_TRUE(near(f.at(596, 550), background, 1)) << "left of it";
    EXPECT_TRUE(near(f.at(700, 496), background, 1)) << "above it";
}

TEST_F(FrameOverlays, CompassNeedlePointsAlongTheHeading) {
    engine = fixtures::makeEngine();
    ASSERT_EQ(rendertest::loadModel(*engine, emptyView()), "");
    // The needle's centre: 0.1 from the left edge in height units, 0.05 above the bottom.
    const int cx = int(std::lround((1.0f + (0.1f - 4.0f / 3.0f) / (4.0f / 3.0f)) * 0.5f * WIDTH));
    const int cy = int(std::lround(0.05f * HEIGHT));
    struct Heading {
        const char* what;
        Vec4 dir;
        int dx, dy;   // screen direction from the centre towards the tip (y down)
    };
    const Heading headings[] = {
        {"north", point(0, 1, 0), 0, -1},
        {"east", point(1, 0, 0), -1, 0},   // facing east, north lies to the left
        {"south", point(0, -1, 0), 0, 1},
        {"west", point(-1, 0, 0), 1, 0},
    };
    const int top = HEIGHT - 1 - cy;
    for (const Heading& h : headings) {
        engine->camera.dir = h.dir;
        const Frame f = renderFrame(*engine);
        f.save(std::string("compass-") + h.what);
        const Rgb background = f.at(400, 300);
        // 8 pixels towards the tip lies inside the needle; 18 pixels the other way, past its base.
        const Rgb tip = f.at(cx + 8 * h.dx, top + 8 * h.dy);
        const Rgb past = f.at(cx - 18 * h.dx, top - 18 * h.dy);
        EXPECT_GT(tip.r - background.r, 30) << h.what << ": tip " << describe(tip);
        EXPECT_TRUE(near(past, background, 2)) << h.what << ": past the base " << describe(past);
    }
}

TEST_F(FrameOverlays, WithoutAModelTheFrameOnlyClears) {
    Engine empty;
    glClearColor(0.2f, 0.4f, 0.6f, 0.0f);
    const Frame f = renderFrame(empty);
    EXPECT_TRUE(near(f.at(700, 550), {51, 102, 153}, 1)) << "no watermark";
    EXPECT_TRUE(near(f.at(30, 570), {51, 102, 153}, 1)) << "no compass";
}

}  // namespace
