// Cost of the post-processing chain and of the probe capture under the GL driver at hand
// (llvmpipe under Xvfb in the project's runs: `tests/with-xvfb build/orvalis-bench
// --benchmark_filter='Post|Probe'`).
//
// ModelFrame/<model>/<bloom>: whole frames of a standard model at 800 x 600 through
// Engine::renderFrame, each iteration one frame straight to the window and then the same frame
// through the chain (with the model's settings: no bloom and the default range, so composite
// only; or with bloom), each finished with glFinish. Counters: direct_ms and post_ms per
// frame, and chain_ms, their difference: the chain's cost on that frame.
// PostChainAlone/<bloom>: the chain by itself on a flat frame (begin, clear, run), without and
// with the bloom passes.
// ProbeCapture/<model>/<levels>: one probe captured (six model drawings), then convolved into
// nine levels (8) or not (0).
// ConvolveCube: the convolution alone.
#include <benchmark/benchmark.h>

#include <GL/freeglut.h>
#include <GL/gl.h>
#include <GL/glext.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/shell_state.h"
#include "bench/bench_window.h"
#include "fixtures/fixture_models.h"
#include "fixtures/model_files.h"
#include "render/engine/model_load.h"
#include "render/gl_api.h"
#include "render/gl_resources.h"
#include "render/post_chain.h"
#include "render/probe_capture.h"

namespace {

constexpr int WIDTH = BENCH_WIDTH;
constexpr int HEIGHT = BENCH_HEIGHT;


const char* const MODELS[] = {"lit-box-room", "interior-100k"};

// A model loaded into an Engine as the player loads it, with its first frame drawn (set-up,
// scene preparation and probe capture done).
struct LoadedModel {
    std::unique_ptr<Engine> engine;
    std::string error;
};

LoadedModel loadFixture(const char* name, int postEffects) {
    LoadedModel out;
    const auto model = fixtures::fixtureByName(name);
    if (!model) {
        out.error = std::string("no fixture ") + name;
        return out;
    }
    const fixtures::ScratchFile file(".ovca");
    if (!writeModelFile(file.path.c_str(), *model, ModelFileKind::Archive)) {
        out.error = "cannot write the model";
        return out;
    }
    out.engine = std::make_unique<Engine>();
    if (const auto error = loadModel(*out.engine, file.path.c_str())) {
        out.error = std::string(*error);
        out.engine.reset();
        return out;
    }
    out.engine->postEffects = postEffects;
    out.engine->renderFrame(WIDTH, HEIGHT, 0);
    glFinish();
    return out;
}

void ModelFrame(benchmark::State& state) {
    if (!openBenchWindow()) return state.SkipWithError("no display");
    const char* name = MODELS[state.range(0)];
    const bool bloom = state.range(1) != 0;
    LoadedModel m = loadFixture(name, 1);
    if (!m.engine) return state.SkipWithError(m.error.c_str());
    Engine& e = *m.engine;
    if (bloom) e.post.bloomAmount = 0.3f;
    // Both kinds of frame once before timing, so that every target and program exists.
    e.renderFrame(WIDTH, HEIGHT, 0);
    e.postEffects = 0;
    e.renderFrame(WIDTH, HEIGHT, 0);
    glFinish();

    using Clock = std::chrono::steady_clock;
    double direct = 0.0, chained = 0.0;
    uint32_t clock = 0;
    for (auto _ : state) {
        e.postEffects = 0;
        const auto t0 = Clock::now();
        e.renderFrame(WIDTH, HEIGHT, clock += 33);
        glFinish();
        const auto t1 = Clock::now();
        e.postEffects = 1;
        e.renderFrame(WIDTH, HEIGHT, clock);
        glFinish();
        const auto t2 = Clock::now();
        if (!e.postEffects) return state.SkipWithError("the post chain switched itself off");
        direct += std::chrono::duration<double, std::milli>(t1 - t0).count();
        chained += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    state.counters["direct_ms"] = benchmark::Counter(direct, benchmark::Counter::kAvgIterations);
    state.counters["post_ms"] = benchmark::Counter(chained, benchmark::Counter::kAvgIterations);
    state.counters["chain_ms"] = benchmark::Counter(chained - direct, benchmark::Counter::kAvgIterations);
    state.SetLabel(std::string(name) + (bloom ? ", chain with bloom" : ", chain without bloom"));
    e.post.release();
}
BENCHMARK(ModelFrame)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

void PostChainAlone(benchmark::State& state) {
    if (!openBenchWindow()) return state.SkipWithError("no display");
    PostChain chain;
    chain.vignette = 0.5f;
    chain.bloomAmount = state.range(0) ? 0.3f : 0.0f;
    chain.bloomCutoff = 0.6f;
    PostRunParams p;
    p.width = WIDTH;
    p.height = HEIGHT;
    p.farDistance = 1000.0f;
    p.aspect = float(WIDTH) / HEIGHT;
    p.range = 10.0f;
    p.focus = 0.5f;
    p.screenRect[0] = -p.aspect;
    p.screenRect[1] = -1.0f;
    p.screenRect[2] = 2.0f * p.aspect;
    p.screenRect[3] = 2.0f;
    p.halfExtents[0] = p.aspect;
    p.halfExtents[1] = 1.0f;
    glClearColor(0.4f, 0.5f, 0.6f, 1.0f);
    for (auto _ : state) {
        if (chain.beginFrame(WIDTH, HEIGHT, 0) != 1) return state.SkipWithError("no scene target");
        chain.run(p);
        glFinish();
    }
    state.SetLabel(state.range(0) ? "with bloom passes" : "composite only");
    chain.release();
    gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
}
BENCHMARK(PostChainAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void ProbeCapture(benchmark::State& state) {
    if (!openBenchWindow()) return state.SkipWithError("no display");
    const char* name = MODELS[state.range(0)];
    LoadedModel m = loadFixture(name, 0);
    if (!m.engine) return state.SkipWithError(m.error.c_str());
    Engine& e = *m.engine;
    if (e.store.irradiance.count < 2) return state.SkipWithError("the model has no probe");
    const uint32_t sceneFlags = (e.lightingAlt ? 1u : 0u) | e.nav.navFlags;
    const int levels = int(state.range(1));
    for (auto _ : state) {
        captureProbe(e, e.store.irradiance[1], levels, sceneFlags, e.camera.dir.w);
        glFinish();
    }
    state.SetLabel(std::string(name) + (levels ? ", per probe" : ", per probe without the convolution"));
}
BENCHMARK(ProbeCapture)->ArgsProduct({{0, 1}, {0, PROBE_LEVELS}})->Unit(benchmark::kMillisecond)->UseRealTime();

void ConvolveCube(benchmark::State& state) {
    if (!openBenchWindow()) return state.SkipWithError("no display");
    GLuint cube = 0;
    glGenTextures(1, &cube);
    glBindTexture(GL_TEXTURE_CUBE_MAP, cube);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_GENERATE_MIPMAP, GL_TRUE);
    const std::vector<uint8_t> pixels(size_t(CAPTURE_SIZE) * CAPTURE_SIZE * 4, 128);
    for (int face = 0; face < 6; ++face)
        glTexImage2D(GLenum(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face), 0, GL_RGBA8, CAPTURE_SIZE, CAPTURE_SIZE, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, pixels.data());
    for (auto _ : state) {
        cube = convolveCube(cube, GL_RGBA8, PROBE_LEVELS);
        glFinish();
    }
    glDisable(GL_TEXTURE_CUBE_MAP);
    glDeleteTextures(1, &cube);
}
BENCHMARK(ConvolveCube)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
