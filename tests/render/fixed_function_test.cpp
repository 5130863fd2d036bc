// The fixed-function path: the test re-runs itself with Mesa told to offer OpenGL 1.3, where
// the programmable paths are off, and checks that the light-mapped floor and the standard
// models are still drawn. The standard models are drawn on the shader path too.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/fixture_models.h"
#include "fixtures/model_files.h"
#include "render/gl_resources.h"
#include "render/support/scene_window.h"

extern char** environ;

using namespace rendertest;

namespace {

constexpr const char* CHILD_SWITCH = "ORVALIS_FIXED_FUNCTION_CHILD";

bool inChild() { return std::getenv(CHILD_SWITCH) != nullptr; }

// Runs this test program again on the tests matching filter, under a GL 1.3 driver.
int runUnderGl13(const std::string& filter) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "MESA_GL_VERSION_OVERRIDE=", 25) != 0) env.emplace_back(*e);
    env.emplace_back("MESA_GL_VERSION_OVERRIDE=1.3");
    env.emplace_back(std::string(CHILD_SWITCH) + "=1");
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filterArg = "--gtest_filter=" + filter;
    char* argv[] = {self.data(), filterArg.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FixedFunctionPath, LightMappedFloorUnderGl13) {
    if (inChild()) GTEST_SKIP() << "already the child";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    EXPECT_EQ(runUnderGl13("FixedFunctionChild.*"), 0);
}

class FixedFunctionChild : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inChild()) GTEST_SKIP() << "runs only under the GL 1.3 driver (FixedFunctionPath starts it)";
        ASSERT_TRUE(openWindow());
        ASSERT_LT(glVersion(), 1.4f);
        ASSERT_EQ(advancedGl, 0);
    }
    fixtures::EnginePtr engine;
};

TEST_F(FixedFunctionChild, LightMappedFloor) {
    const uint8_t albedo[4] = {200, 100, 50, 0};
    const uint8_t light[4] = {128, 255, 64, 0};
    ModelDescription m = viewModel(point(0, -30, 12), point(0, 0, 0));
    const Vec4 colour{1.0f, 0.5f, 1.0f, 1.0f};
    const int32_t mat = addTexturedMaterial(m, colour, 3, albedo);
    addQuadUnit(m, point(-20, -20, 0), point(40, 0, 0), point(0, 40, 0), mat, 3, light);
    engine = fixtures::makeEngine();
    ASSERT_EQ(rendertest::loadModel(*engine, m), "");
    Frame f = renderFrame(*engine);
    f.save("fixed-function-floor");
    EXPECT_EQ(engine->render.programs[0].program, 1) << "no programs are built";
    EXPECT_EQ(engine->store.geometries[0].mesh->vertexBuffer, 0u) << "no vertex buffers";
    const Rgb want{product({200 / 255.0f, 128 / 255.0f}), product({100 / 255.0f, 1.0f, 0.5f}),
                   product({50 / 255.0f, 64 / 255.0f})};
    EXPECT_TRUE(near(f.mean(400, 300), want, 4)) << describe(f.mean(400, 300)) << " want " << describe(want);

    engine->lightingAlt = 1;
    f = renderFrame(*engine);
    EXPECT_TRUE(near(f.mean(400, 300), {128, 255, 64}, 4)) << "lighting only " << describe(f.mean(400, 300));

    // An untextured surface keeps its colour with light maps only and in full bright.
    ModelDescription plain = viewModel(point(0, -30, 12), point(0, 0, 0));
    addQuadUnit(plain, point(-20, -20, 0), point(40, 0, 0), point(0, 40, 0), addTexturedMaterial(plain, colour), 3, light);
    engine.reset();
    engine = fixtures::makeEngine();
    ASSERT_EQ(rendertest::loadModel(*engine, plain), "");
    engine->lightingAlt = 1;
    f = renderFrame(*engine);
    EXPECT_TRUE(near(f.mean(400, 300), {128, product({1.0f, 0.5f}), 64}, 4)) << "untextured, lighting only " << describe(f.mean(400, 300));
    engine->lightingAlt = 0;
    engine->render.fullBright = 2;
    f = renderFrame(*engine);
    EXPECT_TRUE(near(f.mean(400, 300), {255, 128, 255}, 4)) << "untextured, full bright " << describe(f.mean(400, 300));
}

// The standard models drawn on whichever path the driver allows; every one shows more than
// the clear colour, and the screenshots are kept for a person to look at.
void drawStandardModels(const char* path, fixtures::EnginePtr& engine) {
    for (const char* name : {"lit-box-room", "mirror-floor", "sky-box", "three-scenes", "watermark"}) {
        const auto model = fixtures::fixtureByName(name);
        ASSERT_TRUE(model.has_value()) << name;
        engine.reset();
        engine = fixtures::makeEngine();
        ASSERT_EQ(rendertest::loadModel(*engine, *model), "") << name;
        renderFrame(*engine);   // the first frame captures the probes
        const Frame f = renderFrame(*engine);
        f.save(std::string(path) + "-" + name);
        int differing = 0;
        const Rgb clear = {77, 77, 77};
        for (int y = 0; y < HEIGHT; y += 20)
            for (int x = 0; x < WIDTH; x += 20)
                if (!near(f.at(x, y), clear, 3)) ++differing;
        EXPECT_GT(differing, 40 * 30 / 2) << name << ": most of the window shows the model";
    }
}

TEST_F(FixedFunctionChild, StandardModels) { drawStandardModels("fixed", engine); }

TEST(ShaderPath, StandardModels) {
    if (inChild()) GTEST_SKIP();
    if (!openWindow()) GTEST_SKIP() << "no display";
    fixtures::EnginePtr engine;
    drawStandardModels("shader", engine);
}

}  // namespace
