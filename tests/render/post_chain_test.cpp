// The post-processing chain on real pixels under llvmpipe: frames drawn into the chain's scene
// target, composed into the window, read back and checked against the chain's formulas.
#include <GL/freeglut.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "render/engine/engine.h"
#include "render/gl_resources.h"
#include "render/post_chain.h"
#include "fixtures/fixture_models.h"
#include "render/post_gl_window.h"
#include "scene/navigation.h"

using namespace posttest;

namespace {

constexpr int W = WINDOW_WIDTH;
constexpr int H = WINDOW_HEIGHT;
constexpr float ASPECT = float(W) / float(H);
constexpr float FAR = 1000.0f;
// Two steps of 8-bit quantisation plus the gamma table's linear filtering.
constexpr float TOLERANCE = 2.5f / 255.0f;

// ---- Reference arithmetic, written from the chain's formulas ----

float luma(Rgb c) { return 0.299f * c.r + 0.587f * c.g + 0.114f * c.b; }

float mixf(float a, float b, float t) { return a + (b - a) * t; }

Rgb grade(Rgb c, const float pp[4]) {
    const Rgb x{c.r * (pp[0] + 1), c.g * (pp[0] + 1), c.b * (pp[0] + 1)};
    const float i = luma(x);
    const Rgb s{mixf(i, x.r, pp[2] + 1), mixf(i, x.g, pp[2] + 1), mixf(i, x.b, pp[2] + 1)};
    return {mixf(0.5f, s.r, pp[1] + 1), mixf(0.5f, s.g, pp[1] + 1), mixf(0.5f, s.b, pp[1] + 1)};
}

float quantise(float v) { return std::round(std::clamp(v, 0.0f, 1.0f) * 255.0f) / 255.0f; }
Rgb quantise(Rgb c) { return {quantise(c.r), quantise(c.g), quantise(c.b)}; }

// A linearly filtered lookup, clamped to the edge, of a 256-entry table holding x^(1/gamma).
float gammaLookup(float v, float gamma = 1.0f) {
    const float u = std::clamp(v, 0.0f, 1.0f) * 256.0f - 0.5f;
    const float fl = std::floor(u);
    const int i0 = std::clamp(int(fl), 0, 255), i1 = std::clamp(int(fl) + 1, 0, 255);
    const float e0 = std::pow(i0 / 255.0f, 1.0f / gamma), e1 = std::pow(i1 / 255.0f, 1.0f / gamma);
    return mixf(e0, e1, u - fl);
}

// Vignette factor at screen position (p, q) in [0, 1]^2.
float vignetteFactor(float p, float q, float vignette) {
    const float e0 = vignette + 0.7f, e1 = vignette + 0.2f;
    const float d = std::hypot(p - 0.5f, q - 0.5f);
    const float t = std::clamp((d - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// Screen position of a window pixel's centre.
float pOf(int x) { return (float(x) + 0.5f) / float(W); }
float qOf(int y) { return (float(y) + 0.5f) / float(H); }

// Blur factor of the depth of field at a pixel whose stored depth is z.
float blurFactor(int x, int y, float z, float focus, float range, float far = FAR) {
    const float rx = (-ASPECT + 2.0f * ASPECT * pOf(x)) / 4.0f, ry = (-1.0f + 2.0f * qOf(y)) / 4.0f;
    const float e = std::sqrt(rx * rx + ry * ry + 1.0f) * 4.0f / (far - z * (far - 4.0f));
    return std::clamp(std::fabs(e - focus) / (2.0f * range * range + 0.1f), 0.0f, 1.0f);
}

// The composite of a pixel with no bloom texture (it reads black there).
Rgb compositeReference(Rgb scene, const PostChain& chain, int x, int y, float depth, float focus, float range,
                       float gamma = 1.0f) {
    const Rgb col{scene.r * chain.whitepoint[0], scene.g * chain.whitepoint[1], scene.b * chain.whitepoint[2]};
    const Rgb g = grade(col, chain.postParams);
    const float f = blurFactor(x, y, depth, focus, range);
    const float v = vignetteFactor(pOf(x), qOf(y), chain.vignette);
    return {gammaLookup(mixf(g.r, 0, f) * v, gamma), gammaLookup(mixf(g.g, 0, f) * v, gamma),
            gammaLookup(mixf(g.b, 0, f) * v, gamma)};
}

::testing::AssertionResult near(Rgb got, Rgb want, float tolerance, int x, int y) {
    if (std::fabs(got.r - want.r) <= tolerance && std::fabs(got.g - want.g) <= tolerance &&
        std::fabs(got.b - want.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is (" << got.r << ", " << got.g << ", "
                                         << got.b << "), expected (" << want.r << ", " << want.g << ", " << want.b
                                         << ")";
}

PostRunParams frameParams(uint32_t width = W, uint32_t height = H, float range = 10.0f, float focus = 1.0f) {
    PostRunParams p;
    p.width = width;
    p.height = height;
    p.bloom = true;
    p.farDistance = FAR;
    setWholeView(p, float(width) / float(height));
    p.range = range;
    p.focus = focus;
    p.outputFramebuffer = 0;
    return p;
}

// Settings a model without grading gets: no exposure, contrast or saturation change, white
// point of temperature 0, no bloom, the default vignette.
void makeNeutral(PostChain& chain) {
    std::fill(std::begin(chain.postParams), std::end(chain.postParams), 0.0f);
    chain.whitepoint[0] = chain.whitepoint[1] = chain.whitepoint[2] = 1.0f;
    chain.bloomAmount = 0.0f;
    chain.bloomCutoff = 0.6f;
    chain.vignette = 0.5f;
    chain.pendingGamma = 1.0f;
}

// A picture with flat areas, a gradient and hard edges, drawn into whatever is bound.
void drawTestPattern() {
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    fillRect(-1.0f, -1.0f, 1.0f, 1.0f, {0.2f, 0.25f, 0.3f}, 0.5f);
    fillRect(-0.8f, -0.6f, -0.2f, 0.1f, {0.9f, 0.1f, 0.1f}, 0.0f);
    fillRect(0.1f, -0.3f, 0.7f, 0.5f, {0.1f, 0.8f, 0.2f}, -0.2f);
    fillRect(-0.3f, 0.3f, 0.4f, 0.8f, {0.15f, 0.2f, 0.85f}, -0.4f);
    // A grey ramp along the bottom.
    glBegin(GL_QUADS);
    glColor3f(0.0f, 0.0f, 0.0f);
    glVertex3f(-1.0f, -1.0f, -0.5f);
    glColor3f(1.0f, 1.0f, 1.0f);
    glVertex3f(1.0f, -1.0f, -0.5f);
    glVertex3f(1.0f, -0.8f, -0.5f);
    glColor3f(0.0f, 0.0f, 0.0f);
    glVertex3f(-1.0f, -0.8f, -0.5f);
    glEnd();
    // One-pixel frame on the picture's edges.
    glBegin(GL_LINE_LOOP);
    glColor3f(1.0f, 1.0f, 0.0f);
    glVertex3f(-1.0f + 1.0f / W, -1.0f + 1.0f / H, -0.6f);
    glVertex3f(1.0f - 1.0f / W, -1.0f + 1.0f / H, -0.6f);
    glVertex3f(1.0f - 1.0f / W, 1.0f - 1.0f / H, -0.6f);
    glVertex3f(-1.0f + 1.0f / W, 1.0f - 1.0f / H, -0.6f);
    glEnd();
}

class PostChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!openWindow()) GTEST_SKIP() << "no display";
        npotTextures = 1;
        makeNeutral(chain);
        glDisable(GL_ALPHA_TEST);
        glDisable(GL_SCISSOR_TEST);
        glClearColor(0, 0, 0, 0);
    }
    void TearDown() override {
        chain.release();
        gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }

    // One post-processed frame: clear colour `background`, then `draw` into the scene target,
    // then the chain into the window; answers the window's pixels.
    Image postFrame(Rgb background, const std::function<void()>& draw, const PostRunParams& params = frameParams(),
                    int samples = 0) {
        glClearColor(background.r, background.g, background.b, 1.0f);
        glClearDepth(1.0);
        EXPECT_EQ(chain.beginFrame(params.width, params.height, samples), 1);
        if (draw) draw();
        glFlush();
        chain.run(params);
        gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
        return readPixels(W, H);
    }

    // The same picture drawn straight into the window.
    Image directFrame(Rgb background, const std::function<void()>& draw) {
        gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
        glViewport(0, 0, W, H);
        glClearColor(background.r, background.g, background.b, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        if (draw) draw();
        return readPixels(W, H);
    }

    PostChain chain;
};

// ---- Arithmetic of the chain, no pixels ----

TEST(PostChainArithmetic, WhitepointFollowsTheColourTemperature) {
    struct Case {
        float t;
        std::array<float, 3> want;
    };
    for (const Case& c : {Case{-1.0f, {0.828f, 1.027f, 1.308f}}, Case{0.0f, {1.0f, 1.0f, 1.0f}},
                          Case{1.0f, {1.075f, 0.986f, 0.863f}}, Case{-0.5f, {0.914f, 1.0135f, 1.154f}},
                          Case{0.5f, {1.0375f, 0.993f, 0.9315f}}}) {
        const auto wp = whitepointForTemperature(c.t);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(wp[size_t(i)], c.want[size_t(i)], 1e-5f) << "t " << c.t << " channel " << i;
    }
}

TEST(PostChainArithmetic, CompositeQuadMapsTheFrameOntoItsShareOfTheTarget) {
    // 800 x 600 in a 1024 x 1024 target.
    const float sx = 800.0f / 1024.0f, sy = 600.0f / 1024.0f;
    EXPECT_FLOAT_EQ(sx, 0.78125f);
    EXPECT_FLOAT_EQ(sy, 0.5859375f);
    const CompositeQuad q = compositeQuad(frameParams(), sx, sy);
    const float want0[4][4] = {{0, 0, 0, 0}, {sx, 0, 1, 0}, {sx, sy, 1, 1}, {0, sy, 0, 1}};
    const float want1[4][3] = {{-ASPECT / 4, -0.25f, 1}, {ASPECT / 4, -0.25f, 1}, {ASPECT / 4, 0.25f, 1}, {-ASPECT / 4, 0.25f, 1}};
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(q.texCoord0[i][k], want0[i][k], 1e-6f) << "corner " << i;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(q.texCoord1[i][k], want1[i][k], 1e-6f) << "corner " << i;
    }
    // A sub-rectangle: the right half of the screen.
    PostRunParams half = frameParams();
    half.screenRect[0] = 0.0f;
    half.screenRect[2] = ASPECT;
    const CompositeQuad h = compositeQuad(half, 1.0f, 1.0f);
    EXPECT_FLOAT_EQ(h.texCoord0[0][2], 0.5f);
    EXPECT_FLOAT_EQ(h.texCoord0[1][2], 1.0f);
    EXPECT_FLOAT_EQ(h.texCoord1[0][0], 0.0f);
}

TEST(PostChainArithmetic, BloomPassesRunOnlyWhenTheyCanShow) {
    EXPECT_FALSE(bloomPassesNeeded(0.0f, 10.0f));
    EXPECT_FALSE(bloomPassesNeeded(0.0f, 1.0f));
    EXPECT_TRUE(bloomPassesNeeded(0.0f, 0.99f));
    EXPECT_TRUE(bloomPassesNeeded(0.1f, 10.0f));
    EXPECT_FLOAT_EQ(dofUniform(0.3f, 0.5f, 900.0f)[1], 0.6f);
    EXPECT_FLOAT_EQ(dofUniform(0.3f, 10.0f, 900.0f)[1], 200.1f);
    EXPECT_FLOAT_EQ(dofUniform(0.3f, 10.0f, 900.0f)[0], 0.3f);
    EXPECT_FLOAT_EQ(dofUniform(0.3f, 10.0f, 900.0f)[2], 900.0f);
    EXPECT_EQ(BLUR_OFFSETS[0] * 512.0f, 1.5f);
    EXPECT_EQ(BLUR_OFFSETS[3] * 512.0f, 7.5f);
}

TEST(PostChainArithmetic, GammaTableIsThePowerCurve) {
    const auto identity = gammaTableEntries(1.0f);
    for (int i = 0; i < 256; ++i) ASSERT_FLOAT_EQ(identity[size_t(i) * 3 + 1], float(i) / 255.0f);
    const auto two = gammaTableEntries(2.0f);
    EXPECT_NEAR(two[64 * 3], std::sqrt(64.0f / 255.0f), 1e-6f);
    EXPECT_FLOAT_EQ(two[255 * 3 + 2], 1.0f);
    EXPECT_FLOAT_EQ(two[0], 0.0f);
}

TEST(PostChainArithmetic, ModelSettingsReachTheChain) {
    NavigationRecord nav{};
    nav.postParams[0] = 0.1f;
    nav.postParams[1] = 0.2f;
    nav.postParams[2] = 0.3f;
    nav.postParams[3] = -1.0f;
    nav.bloomAmount = 0.4f;
    nav.bloomCutoff = 0.7f;
    nav.vignette = 0.25f;
    nav.dofRange = 3.0f;
    nav.dofFocus = 0.2f;
    nav.fixedFocus = 1;
    PostChain chain;
    chain.pendingGamma = 0.0f;
    chain.applyModelSettings(nav);
    EXPECT_FLOAT_EQ(chain.postParams[1], 0.2f);
    EXPECT_FLOAT_EQ(chain.postParams[3], -1.0f);
    EXPECT_FLOAT_EQ(chain.bloomAmount, 0.4f);
    EXPECT_FLOAT_EQ(chain.bloomCutoff, 0.7f);
    EXPECT_FLOAT_EQ(chain.vignette, 0.25f);
    EXPECT_FLOAT_EQ(chain.whitepoint[2], 1.308f);
    EXPECT_FLOAT_EQ(chain.pendingGamma, 1.0f);
    EXPECT_FLOAT_EQ(chain.dofRange, 3.0f);
    EXPECT_FLOAT_EQ(chain.focus, 0.2f);
    EXPECT_EQ(chain.fixedFocus, 1);
}

TEST(PostChainArithmetic, ConstructionValues) {
    PostChain chain;
    EXPECT_EQ(chain.compositeProgram, -1);
    EXPECT_FLOAT_EQ(chain.vignette, 0.0f);
    EXPECT_FLOAT_EQ(chain.pendingGamma, 1.0f);
    EXPECT_FALSE(chain.hasSceneTarget());
    EXPECT_FALSE(chain.bloomTargetA.exists());
    EXPECT_EQ(chain.gammaTable, 0u);
}

// ---- Pixels ----

TEST_F(PostChainTest, NeutralSettingsReproduceTheDirectPicture) {
    struct Case {
        int npot;
        int samples;
        const char* name;
    };
    for (const Case& c : {Case{1, 0, "npot"}, Case{0, 0, "pot"}, Case{1, 4, "msaa4"}}) {
        SCOPED_TRACE(c.name);
        chain.release();
        npotTextures = c.npot;
        const Image direct = directFrame({}, drawTestPattern);
        const Image post = postFrame({}, drawTestPattern, frameParams(), c.samples);
        saveScreenshot(direct, std::string("post_neutral_direct_") + c.name);
        saveScreenshot(post, std::string("post_neutral_chain_") + c.name);
        if (c.npot == 0) {
            EXPECT_EQ(chain.sceneTarget.width, 1024u);
            EXPECT_EQ(chain.sceneTarget.height, 1024u);
        }
        // The default range gives a blur factor of at most 1/200 of the distance from the
        // focus, which darkens by under a level; the rest is quantisation. Multisampled edges
        // may differ by a partial coverage level.
        int worse = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const Rgb a = direct.at(x, y), b = post.at(x, y);
                const float d = std::max({std::fabs(a.r - b.r), std::fabs(a.g - b.g), std::fabs(a.b - b.b)});
                if (d > 3.0f / 255.0f) ++worse;
            }
        EXPECT_LE(worse, c.samples ? W * H / 100 : 0) << "pixels off by more than 3 levels";
        // The frame's one-pixel border survives: the composite reads exactly the frame's share.
        EXPECT_GT(post.at(0, H / 2).r, 0.9f);
        EXPECT_GT(post.at(W - 1, H / 2).g, 0.9f);
        EXPECT_GT(post.at(W / 2, H - 1).r, 0.9f);
        EXPECT_GT(post.at(W / 2, 0).g, 0.9f);
    }
}

TEST_F(PostChainTest, GradingFollowsTheFormulaOnAFlatFrame) {
    const Rgb base{0.6f, 0.35f, 0.2f};
    struct Case {
        float exposure, contrast, saturation;
    };
    const Case cases[] = {{0, 0, 0},     {0.4f, 0, 0},    {-0.5f, 0, 0},   {0, 0.5f, 0},         {0, -0.6f, 0},
                          {0, 0, -1.0f}, {0, 0, 0.7f},   {0, 0, -0.5f},   {0.2f, 0.3f, -0.4f},  {-0.3f, -0.2f, 0.5f}};
    const int probes[][2] = {{W / 2, H / 2}, {W / 4, H / 3}, {3 * W / 4, 2 * H / 3}, {W / 2 + 100, H / 2 - 80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "exposure " << c.exposure << " contrast " << c.contrast << " saturation "
                                          << c.saturation);
        chain.postParams[0] = c.exposure;
        chain.postParams[1] = c.contrast;
        chain.postParams[2] = c.saturation;
        const Image img = postFrame(base, nullptr);
        for (const auto& xy : probes) {
            const Rgb want = compositeReference(quantise(base), chain, xy[0], xy[1], 1.0f, 1.0f, 10.0f);
            EXPECT_TRUE(near(img.at(xy[0], xy[1]), want, TOLERANCE, xy[0], xy[1]));
        }
    }
    // Saturation -1 leaves grey; the moves go the right way.
    chain.postParams[0] = chain.postParams[1] = 0.0f;
    chain.postParams[2] = -1.0f;
    const Rgb grey = postFrame(base, nullptr).at(W / 2, H / 2);
    EXPECT_NEAR(grey.r, grey.b, 1.5f / 255.0f);
    chain.postParams[2] = 0.0f;
    chain.postParams[0] = 0.4f;
    EXPECT_GT(postFrame(base, nullptr).at(W / 2, H / 2).r, base.r + 0.2f);
}

TEST_F(PostChainTest, ColourTemperatureTintsAsTheWhitePointSays) {
    const Rgb grey{0.5f, 0.5f, 0.5f};
    for (float t : {-1.0f, 0.0f, 1.0f}) {
        SCOPED_TRACE(::testing::Message() << "temperature " << t);
        NavigationRecord nav{};
        nav.postParams[3] = t;
        nav.vignette = 0.5f;
        nav.dofRange = 10.0f;
        chain.applyModelSettings(nav);
        const Image img = postFrame(grey, nullptr);
        saveScreenshot(img, "post_temperature_" + std::to_string(int(t)));
        const Rgb got = img.at(W / 2, H / 2);
        EXPECT_TRUE(near(got, compositeReference(quantise(grey), chain, W / 2, H / 2, 1.0f, 1.0f, 10.0f), TOLERANCE,
                         W / 2, H / 2));
        if (t < 0) {
            EXPECT_GT(got.b, got.g + 0.1f);
            EXPECT_GT(got.g, got.r + 0.05f);
        } else if (t > 0) {
            EXPECT_GT(got.r, got.b + 0.08f);
        } else {
            EXPECT_NEAR(got.r, got.b, 1.0f / 255.0f);
        }
    }
}

TEST_F(PostChainTest, VignetteDarkensByDistanceFromTheCentre) {
    const Rgb grey{0.8f, 0.8f, 0.8f};
    for (float vignette : {0.5f, 0.0f, -0.1f}) {
        SCOPED_TRACE(::testing::Message() << "vignette " << vignette);
        chain.vignette = vignette;
        const Image img = postFrame(grey, nullptr);
        saveScreenshot(img, "post_vignette_" + std::to_string(int(vignette * 10)));
        for (int y = 0; y < H; y += 25)
            for (int x = 0; x < W; x += 25) {
                const Rgb want = compositeReference(quantise(grey), chain, x, y, 1.0f, 1.0f, 10.0f);
                ASSERT_TRUE(near(img.at(x, y), want, TOLERANCE, x, y));
            }
        // The centre is untouched.
        EXPECT_NEAR(img.at(W / 2, H / 2).g, quantise(0.8f), TOLERANCE);
        if (vignette == 0.5f) {
            // Nothing is darkened within 0.7 of the centre, which reaches the corners' 0.707
            // only in the last pixels: the corners keep almost all of their brightness.
            EXPECT_GT(img.at(0, 0).g, 0.79f);
            EXPECT_NEAR(img.at(0, H / 2).g, quantise(0.8f), TOLERANCE);
        } else {
            // Full black beyond vignette + 0.7, which the corners pass.
            EXPECT_EQ(img.at(0, 0).g, 0.0f);
            EXPECT_EQ(img.at(W - 1, H - 1).g, 0.0f);
        }
    }
}

TEST_F(PostChainTest, BloomSpreadsABrightSpotIntoItsNeighbourhood) {
    auto spot = [] {
        glDisable(GL_DEPTH_TEST);
        fillRect(-16.0f / W, -16.0f / H, 16.0f / W, 16.0f / H, {1, 1, 1});   // 16 x 16 pixels
    };
    chain.bloomAmount = 1.0f;
    chain.bloomCutoff = 0.6f;
    const Image img = postFrame({}, spot);
    saveScreenshot(img, "post_bloom");
    ASSERT_TRUE(chain.bloomTargetA.exists());
    const int cx = W / 2, cy = H / 2;
    EXPECT_GT(img.at(cx, cy).g, 0.99f);
    // Glow falls off with the distance from the spot's edge (at 8 pixels from the centre).
    std::vector<float> right, up;
    for (int d : {10, 12, 14, 16, 18}) {
        right.push_back(img.at(cx + d, cy).g);
        up.push_back(img.at(cx, cy + d).g);
    }
    EXPECT_GT(right[0], 0.15f);
    EXPECT_GT(up[0], 0.15f);
    for (size_t i = 1; i < right.size(); ++i) {
        EXPECT_LT(right[i], right[i - 1]) << "step " << i;
        EXPECT_LT(up[i], up[i - 1]) << "step " << i;
    }
    // Symmetric about the spot and gone far away.
    EXPECT_NEAR(img.at(cx - 13, cy).g, img.at(cx + 12, cy).g, 0.04f);
    EXPECT_LT(img.at(cx + 120, cy).g, 1.0f / 255.0f);
    EXPECT_LT(img.at(cx, cy - 120).g, 1.0f / 255.0f);

    // A spot below the cutoff does not glow.
    auto dim = [] {
        glDisable(GL_DEPTH_TEST);
        fillRect(-16.0f / W, -16.0f / H, 16.0f / W, 16.0f / H, {0.4f, 0.4f, 0.4f});
    };
    const Image dull = postFrame({}, dim);
    EXPECT_LT(dull.at(cx + 14, cy).g, 1.0f / 255.0f);

    // Without bloom amount (and the default range) the passes are skipped and the composite
    // reads no bloom texture: neighbours stay black.
    chain.bloomAmount = 0.0f;
    const Image plain = postFrame({}, spot);
    GLint boundBloom = -1;
    gl.ActiveTexture(GL_TEXTURE1);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &boundBloom);
    gl.ActiveTexture(GL_TEXTURE0);
    EXPECT_EQ(boundBloom, 0);
    EXPECT_LT(plain.at(cx + 14, cy).g, 1.0f / 255.0f);
}

TEST_F(PostChainTest, ShortDepthOfFieldRangeBlursWhatIsFarFromTheFocus) {
    // White stripes four pixels wide on black over the whole picture: the left half at the
    // near plane (in focus), the right half close to the far plane.
    auto stripes = [] {
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_LESS);
        for (int x = 0; x < W; x += 8) {
            const float x0 = -1.0f + 2.0f * float(x) / W, x1 = -1.0f + 2.0f * float(x + 4) / W;
            fillRect(x0, -1.0f, x1, 1.0f, {1, 1, 1}, x < W / 2 ? -1.0f : 0.998f);
        }
        fillRect(-1.0f, -1.0f, 0.0f, 1.0f, {0, 0, 0}, -0.99f);
        fillRect(0.0f, -1.0f, 1.0f, 1.0f, {0, 0, 0}, 0.999f);
        glDisable(GL_DEPTH_TEST);
    };
    const float range = 0.5f;
    const float focus = 4.0f / FAR;   // the near plane
    const Image img = postFrame({}, stripes, frameParams(W, H, range, focus));
    saveScreenshot(img, "post_depth_of_field");

    auto contrast = [&](int x0, int y) {
        float lo = 1, hi = 0;
        for (int x = x0; x < x0 + 64; ++x) {
            lo = std::min(lo, img.at(x, y).g);
            hi = std::max(hi, img.at(x, y).g);
        }
        return hi - lo;
    };
    for (int y : {H / 4, H / 2, 3 * H / 4}) {
        EXPECT_GT(contrast(W / 4 - 32, y), 0.95f) << "near stripes stay sharp, row " << y;
        EXPECT_LT(contrast(3 * W / 4 - 32, y), 0.25f) << "far stripes are blurred, row " << y;
        EXPECT_NEAR(img.at(3 * W / 4, y).g, 0.5f, 0.15f) << "the blur keeps the mean, row " << y;
    }
    // The blur factor at the near plane is about zero, at the far half one.
    EXPECT_LT(blurFactor(W / 4, H / 2, 0.0f, focus, range), 0.01f);
    EXPECT_EQ(blurFactor(3 * W / 4, H / 2, 0.9995f, focus, range), 1.0f);

    // The default range leaves both halves sharp.
    const Image sharp = postFrame({}, stripes, frameParams(W, H, 10.0f, focus));
    float lo = 1, hi = 0;
    for (int x = 3 * W / 4 - 32; x < 3 * W / 4 + 32; ++x) {
        lo = std::min(lo, sharp.at(x, H / 2).g);
        hi = std::max(hi, sharp.at(x, H / 2).g);
    }
    EXPECT_GT(hi - lo, 0.95f);
}

TEST_F(PostChainTest, GammaTableIsUploadedOnceAndApplied) {
    const Rgb grey{0.25f, 0.5f, 0.75f};
    chain.pendingGamma = 2.2f;
    Image img = postFrame(grey, nullptr);
    EXPECT_EQ(chain.pendingGamma, 0.0f);
    ASSERT_NE(chain.gammaTable, 0u);
    const Rgb want = compositeReference(quantise(grey), chain, W / 2, H / 2, 1.0f, 1.0f, 10.0f, 2.2f);
    EXPECT_TRUE(near(img.at(W / 2, H / 2), want, TOLERANCE, W / 2, H / 2));
    EXPECT_NEAR(img.at(W / 2, H / 2).r, std::pow(0.25f, 1.0f / 2.2f), 0.01f);

    // The table stays; released and made again it holds the same curve.
    img = postFrame(grey, nullptr);
    EXPECT_TRUE(near(img.at(W / 2, H / 2), want, TOLERANCE, W / 2, H / 2));
    chain.release();
    EXPECT_EQ(chain.gammaTable, 0u);
    img = postFrame(grey, nullptr);
    EXPECT_TRUE(near(img.at(W / 2, H / 2), want, TOLERANCE, W / 2, H / 2));

    // Gamma 1 (what every load asks for) is the identity.
    chain.pendingGamma = 1.0f;
    img = postFrame(grey, nullptr);
    EXPECT_TRUE(near(img.at(W / 2, H / 2), quantise(grey), TOLERANCE, W / 2, H / 2));
}

TEST_F(PostChainTest, SceneTargetsGrowAndNeverShrink) {
    npotTextures = 0;
    ASSERT_EQ(chain.beginFrame(800, 600, 0), 1);
    EXPECT_EQ(chain.sceneTarget.width, 1024u);
    EXPECT_EQ(chain.sceneTarget.height, 1024u);
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 800);
    EXPECT_EQ(viewport[3], 600);
    const uint32_t first = chain.sceneTarget.framebuffer;

    ASSERT_EQ(chain.beginFrame(900, 600, 0), 1);
    EXPECT_EQ(chain.sceneTarget.framebuffer, first);
    EXPECT_EQ(chain.sceneTarget.width, 1024u);

    ASSERT_EQ(chain.beginFrame(1100, 600, 0), 1);
    EXPECT_EQ(chain.sceneTarget.width, 2048u);
    EXPECT_EQ(chain.sceneTarget.height, 1024u);
    EXPECT_EQ(chain.sceneTarget.requestedWidth, 1100u);
    EXPECT_EQ(chain.sceneTarget.requestedHeight, 600u);

    ASSERT_EQ(chain.beginFrame(800, 600, 0), 1);
    EXPECT_EQ(chain.sceneTarget.width, 2048u);

    // Never below 512 in either direction.
    chain.release();
    npotTextures = 1;
    ASSERT_EQ(chain.beginFrame(300, 200, 0), 1);
    EXPECT_EQ(chain.sceneTarget.requestedWidth, MIN_SCENE_TARGET);
    EXPECT_EQ(chain.sceneTarget.requestedHeight, MIN_SCENE_TARGET);
    EXPECT_EQ(chain.sceneTarget.width, 512u);
    ASSERT_EQ(chain.beginFrame(800, 600, 0), 1);
    EXPECT_EQ(chain.sceneTarget.width, 800u);
    EXPECT_EQ(chain.sceneTarget.height, 608u);
    gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
}

TEST_F(PostChainTest, MultisampleCountAboveTheDriversRetriesWithTwo) {
    GLint maxSamples = 0;
    glGetIntegerv(GL_MAX_SAMPLES_EXT, &maxSamples);
    if (maxSamples >= 8) GTEST_SKIP() << "the driver takes 8 samples";
    ASSERT_GE(maxSamples, 2);
    auto getRenderbufferParameter =
        reinterpret_cast<PFNGLGETRENDERBUFFERPARAMETERIVEXTPROC>(glutGetProcAddress("glGetRenderbufferParameterivEXT"));
    ASSERT_NE(getRenderbufferParameter, nullptr);
    auto samplesOf = [&](const RenderTarget& t) {
        GLint samples = -1;
        gl.BindRenderbufferEXT(GL_RENDERBUFFER_EXT, t.colorId);
        getRenderbufferParameter(GL_RENDERBUFFER_EXT, GL_RENDERBUFFER_SAMPLES_EXT, &samples);
        gl.BindRenderbufferEXT(GL_RENDERBUFFER_EXT, 0);
        return samples;
    };

    // A supported count is taken as it is.
    ASSERT_EQ(chain.beginFrame(W, H, maxSamples), 1);
    ASSERT_TRUE(chain.multisampleTarget.exists());
    EXPECT_EQ(samplesOf(chain.multisampleTarget), maxSamples);
    EXPECT_EQ(npotTextures, 1);
    chain.release();

    // Eight fails once (which also ends non-power-of-two targets) and is retried with two.
    const Image img = postFrame({}, drawTestPattern, frameParams(), 8);
    ASSERT_TRUE(chain.multisampleTarget.exists());
    // Drivers may round a sample count up to one they support; compare with what this one
    // makes of a request for two.
    RenderTarget two;
    ASSERT_NE(two.create(64, 64, RenderTarget::MULTISAMPLED, 2), 0u);
    const GLint forTwo = samplesOf(two);
    two.destroy();
    EXPECT_GE(forTwo, 2);
    EXPECT_EQ(samplesOf(chain.multisampleTarget), forTwo);
    EXPECT_EQ(chain.multisampleTarget.width, 800u);
    EXPECT_EQ(chain.multisampleTarget.height, 608u);
    EXPECT_EQ(npotTextures, 0);
    EXPECT_EQ(chain.sceneTarget.width, 1024u);
    EXPECT_TRUE(glIsEnabled(GL_MULTISAMPLE));
    saveScreenshot(img, "post_msaa_retry");
    // The resolved frame is the picture.
    const Image direct = directFrame({}, drawTestPattern);
    int worse = 0;
    for (int y = 0; y < H; y += 3)
        for (int x = 0; x < W; x += 3)
            if (std::fabs(direct.at(x, y).g - img.at(x, y).g) > 3.0f / 255.0f) ++worse;
    EXPECT_LT(worse, W * H / 900);
    glGetError();   // the refused sample count leaves an error behind
}

TEST_F(PostChainTest, ChainSwitchesItselfOffWhenItsTargetCannotBeMade) {
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    const uint32_t tooWide = uint32_t(maxSize) + 16;
    EXPECT_EQ(chain.beginFrame(tooWide, 600, 0), 0);
    EXPECT_FALSE(chain.hasSceneTarget());
    GLint bound = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &bound);
    EXPECT_EQ(bound, 0) << "later frames must reach the window";
    glGetError();

    // A target that went incomplete after it was made is given up when it is bound again.
    npotTextures = 1;
    ASSERT_EQ(chain.beginFrame(W, H, 0), 1);
    glBindTexture(GL_TEXTURE_2D, chain.sceneTarget.colorId);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 0, 0, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(chain.beginFrame(W, H, 0), 0);
    EXPECT_FALSE(chain.hasSceneTarget());
    glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &bound);
    EXPECT_EQ(bound, 0);

    // Asked again, the chain makes a new target and works.
    const Image img = postFrame({0.5f, 0.5f, 0.5f}, nullptr);
    EXPECT_NEAR(img.at(W / 2, H / 2).g, quantise(0.5f), TOLERANCE);
}

TEST_F(PostChainTest, FrameDrawsStraightToTheWindowOnceTheChainGaveUp) {
    // An Engine that holds a view (no model prepared: the scene pass draws nothing).
    auto engine = std::make_unique<Engine>();
    engine->camera.fov() = 45.0f;
    engine->camera.eye = Vec4{0.0f, 0.0f, 0.0f, 45.0f};
    engine->camera.dir = Vec4{0.0f, 1.0f, 0.0f, 0.0f};
    engine->postEffects = 1;
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    engine->renderFrame(uint32_t(maxSize) + 16, H, 0);
    EXPECT_EQ(engine->postEffects, 0) << "the frame switches the chain off";
    glGetError();

    // The next frame clears the window itself.
    glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
    glViewport(0, 0, W, H);
    engine->renderFrame(W, H, 33);
    const Image img = readPixels(W, H);
    EXPECT_NEAR(img.at(W / 4, H / 4).b, quantise(0.6f), TOLERANCE);

    // Switched on again (key P), the chain works at the window's size.
    engine->postEffects = 1;
    engine->post.vignette = 0.5f;
    engine->renderFrame(W, H, 66);
    EXPECT_EQ(engine->postEffects, 1);
    EXPECT_TRUE(engine->post.hasSceneTarget());
    engine->post.release();
    gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
}

TEST_F(PostChainTest, ModelFramesThroughTheChain) {
    // The lit box room as the player shows it, with a neutral grade: the chain reproduces the
    // direct frame; then with bloom, a warm white point and a strong vignette.
    ModelDescription model = fixtures::litBoxRoom();
    NavigationRecord& nav = *model.navigation;
    nav.postParams[0] = nav.postParams[1] = nav.postParams[2] = nav.postParams[3] = 0.0f;
    nav.bloomAmount = 0.0f;
    nav.vignette = 0.5f;
    auto engine = std::make_unique<Engine>();
    ASSERT_EQ(rendertest::loadModel(*engine, model), "");
    engine->postEffects = 0;
    rendertest::renderFrame(*engine);
    const rendertest::Frame direct = rendertest::renderFrame(*engine);
    engine->postEffects = 1;
    rendertest::renderFrame(*engine);
    const rendertest::Frame post = rendertest::renderFrame(*engine);
    ASSERT_EQ(engine->postEffects, 1);
    direct.save("post_model_direct");
    post.save("post_model_neutral");
    int worse = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (!rendertest::near(direct.at(x, y), post.at(x, y), 3)) ++worse;
    EXPECT_LT(worse, W * H / 1000) << "pixels off by more than 3 levels";

    engine->post.bloomAmount = 0.6f;
    engine->post.bloomCutoff = 0.5f;
    engine->post.vignette = 0.0f;
    const auto warm = whitepointForTemperature(0.6f);
    std::copy(warm.begin(), warm.end(), engine->post.whitepoint);
    const rendertest::Frame graded = rendertest::renderFrame(*engine);
    graded.save("post_model_graded");
    // Corners go black under the vignette; the middle warms and brightens with the glow.
    EXPECT_TRUE(rendertest::near(graded.at(0, 0), {0, 0, 0}, 2)) << rendertest::describe(graded.at(0, 0));
    const rendertest::Rgb before = direct.mean(W / 2, H / 3, 5), after = graded.mean(W / 2, H / 3, 5);
    EXPECT_GT(after.r, before.r) << rendertest::describe(before) << " -> " << rendertest::describe(after);
    EXPECT_GT(after.r - after.b, before.r - before.b);

    // Autofocus on the wall ahead with a short range: the nearer box goes soft.
    engine->post.bloomAmount = 0.0f;
    engine->post.vignette = 0.5f;
    engine->post.whitepoint[0] = engine->post.whitepoint[1] = engine->post.whitepoint[2] = 1.0f;
    engine->post.dofRange = 0.3f;
    engine->post.fixedFocus = 0;
    engine->post.focus = 0.0f;
    rendertest::Frame focused = rendertest::renderFrame(*engine);
    for (int i = 0; i < 30; ++i) focused = rendertest::renderFrame(*engine);
    focused.save("post_model_depth_of_field");
    EXPECT_GT(engine->post.focus, 0.0f);
    // Along a row through the box's left edge: directly, the box is flat right up to its
    // edge; out of focus, the wall's light bleeds into the box beside the edge.
    int edge = 470;
    while (edge < 560 && direct.at(edge, 400).r > 120) ++edge;
    ASSERT_LT(edge, 560) << "the box's edge is in the row";
    auto bleed = [&](const rendertest::Frame& f) { return f.at(edge + 3, 400).r - f.at(edge + 30, 400).r; };
    EXPECT_LT(std::abs(bleed(direct)), 4);
    EXPECT_GT(bleed(focused), 8);
    engine->post.release();
}

TEST_F(PostChainTest, ReleaseLeavesNothingAndTheChainComesBack) {
    chain.bloomAmount = 0.5f;
    postFrame({0.3f, 0.3f, 0.3f}, nullptr, frameParams(), 4);
    ASSERT_TRUE(chain.multisampleTarget.exists());
    ASSERT_TRUE(chain.bloomTargetA.exists());
    const GLuint sceneColour = chain.sceneTarget.colorId;
    const GLuint composite = GLuint(chain.compositeProgram);
    chain.release();
    EXPECT_EQ(chain.compositeProgram, -1);
    EXPECT_EQ(chain.brightPassProgram, -1);
    EXPECT_EQ(chain.blurProgramH, -1);
    EXPECT_EQ(chain.blurProgramV, -1);
    EXPECT_FALSE(chain.sceneTarget.exists());
    EXPECT_FALSE(chain.multisampleTarget.exists());
    EXPECT_FALSE(chain.bloomTargetA.exists());
    EXPECT_FALSE(chain.bloomTargetB.exists());
    EXPECT_EQ(chain.gammaTable, 0u);
    EXPECT_FALSE(glIsTexture(sceneColour));
    auto isProgram = reinterpret_cast<PFNGLISPROGRAMPROC>(glutGetProcAddress("glIsProgram"));
    ASSERT_NE(isProgram, nullptr);
    EXPECT_FALSE(isProgram(composite));

    const Image img = postFrame({0.3f, 0.3f, 0.3f}, nullptr, frameParams(), 4);
    EXPECT_NEAR(img.at(W / 2, H / 2).g, quantise(0.3f), TOLERANCE);
    EXPECT_NE(chain.compositeProgram, -1);
}

}  // namespace
