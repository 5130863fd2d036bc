// Walkthrough/<model>: the player's frames along a scripted path, at 800 x 600 with post effects
// on, against the one-draw reference frame at the same cameras in the same run.
//
// Models: the sample house, the 1M-triangle interior fixture and Sponza imported at draft
// quality from ../shared/models/sponza (skipped when that folder is absent).
//
// The path, a tick (one navigation step, one frame) at a time: the one-time frames after the
// load (renderer set-up, probe captures) until a steady frame; a flight to every saved scene
// (staying there) and back home; then three seconds' walk forward and two of walking while
// turning. Each frame is Engine::renderFrame finished with glFinish, and its time goes to the
// frame-time governor as in the player. After each, the reference draws every triangle of the
// model in one call through one trivial program at the same camera, through the same post
// chain.
//
// Counters (ms): median, p95 and max of the path's frames; ref_median of the reference frames;
// p95_ratio and max_ratio against ref_median (goals: at most 2 and 5); one_time frames and
// one_time_max; the governor's final quality level. The label says whether the goals are met.
//
// Run:  tests/with-xvfb build/orvalis-bench --benchmark_filter=Walkthrough
// On two cores:  LP_NUM_THREADS=2 taskset -c 0,1 tests/with-xvfb build/orvalis-bench --benchmark_filter=Walkthrough
#include <GL/gl.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/capabilities.h"
#include "app/shell_state.h"
#include "bench/bench_window.h"
#include "bench/one_draw_reference.h"
#include "fixtures/fixture_models.h"
#include "nav/camera.h"
#include "nav/nav_ops.h"
#include "render/engine/engine.h"
#include "render/engine/model_load.h"
#include "render/gl_api.h"
#include "render/scene_pass.h"
#include "scene/model_writer.h"
#include "tools/importer/commands.h"

namespace {

constexpr int WIDTH = BENCH_WIDTH;
constexpr int HEIGHT = BENCH_HEIGHT;
constexpr int MAX_ONE_TIME_FRAMES = 3000;
constexpr int MAX_FLIGHT_TICKS = 600;
constexpr int HOLD_TICKS = 10;
constexpr int HOME_TICKS = 30;
constexpr int WALK_TICKS = 90;
constexpr int TURN_TICKS = 60;
constexpr float TURN_DEGREES_PER_TICK = 2.0f;

const char* const MODEL_NAMES[] = {"sample house", "interior 1M", "Sponza"};

// A scratch folder for the packages, removed at exit.
const std::filesystem::path& scratchFolder() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvalis-walkthrough-XXXXXX").string();
        const char* made = mkdtemp(pattern.data());
        return std::filesystem::path(made ? made : ".");
    }();
    static const struct Remover {
        ~Remover() {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } remover;
    return folder;
}

// The model's package, built once; empty when it cannot be made (no Sponza on this machine).
std::string packageFor(int model) {
    const std::filesystem::path out = scratchFolder() / (std::string("walk-") + std::to_string(model) + ".pkg");
    if (std::filesystem::exists(out)) return out.string();
    bool made = false;
    if (model == 0) {
        made = runSample({out.string(), "--quality", "draft"}) == 0;
    } else if (model == 1) {
        const auto m = fixtures::fixtureByName("interior-1m");
        made = m && writeModelFile(out.string().c_str(), *m, ModelFileKind::Package);
    } else {
        const std::filesystem::path obj = std::filesystem::path(ORVALIS_MODELS_DIR) / "sponza" / "sponza.obj";
        made = std::filesystem::exists(obj) && runImport({obj.string(), out.string(), "--quality", "draft"}) == 0;
    }
    return made ? out.string() : std::string();
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[size_t(q * double(v.size() - 1) + 0.5)];
}

double elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

struct Walk {
    Engine& engine;
    OneDrawReference reference;
    uint32_t clock = 0;
    PointerState pointer{0, 0, 0, 0};
    std::vector<double> frames, referenceFrames;

    // One frame as the player draws it; answers its time.
    double frame() {
        const auto start = std::chrono::steady_clock::now();
        const uint32_t startMs = clock;
        engine.renderFrame(WIDTH, HEIGHT, clock);
        glFinish();
        const double ms = elapsedMs(start);
        engine.frameDone(startMs, startMs + uint32_t(ms + 0.5));
        clock += TICK_MS;
        return ms;
    }

    // The one-draw reference at the same camera, through the same post chain.
    double referenceFrame() {
        const auto start = std::chrono::steady_clock::now();
        PostChain& post = engine.post;
        const bool chain = post.beginFrame(WIDTH, HEIGHT, engine.multisampleCount) != 0;
        if (!chain) glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        glMatrixMode(GL_PROJECTION);
        glPushMatrix();
        glMatrixMode(GL_MODELVIEW);
        glPushMatrix();
        setReferenceCamera(engine, WIDTH, HEIGHT);
        drawOneDraw(reference);
        glMatrixMode(GL_PROJECTION);
        glPopMatrix();
        glMatrixMode(GL_MODELVIEW);
        glPopMatrix();
        if (chain) {
            PostRunParams p;
            p.width = WIDTH;
            p.height = HEIGHT;
            p.farDistance = engine.store.farDistance;
            setWholeView(p, float(WIDTH) / float(HEIGHT));
            p.range = post.dofRange;
            p.focus = post.focus;
            post.run(p);
        }
        glFinish();
        return elapsedMs(start);
    }

    // A tick of the path: the navigation step, the frame, the reference.
    void tick(uint32_t flags) {
        engine.step(pointer, flags);
        frames.push_back(frame());
        referenceFrames.push_back(referenceFrame());
    }
};

void Walkthrough(benchmark::State& state) {
    const int model = int(state.range(0));
    if (!openBenchWindow()) return state.SkipWithError("no display");
    const std::string package = packageFor(model);
    if (package.empty()) return state.SkipWithError("the model is not available on this machine");
    // Like the player's, the engine is never destroyed: process-wide pools may be gone by then.
    Engine& engine = *new Engine;
    if (const auto error = loadModel(engine, package.c_str())) return state.SkipWithError(std::string(*error).c_str());
    engine.postEffects = 1;
    GLint maxSamples = 0;
    glGetIntegerv(GL_MAX_SAMPLES_EXT, &maxSamples);
    engine.multisampleCount = std::clamp<GLint>(maxSamples, 0, MAX_MULTISAMPLE);

    Walk walk{engine, {}, 0, {0, 0, 0, 0}, {}, {}};
    int oneTime = 0;
    double oneTimeMax = 0.0;
    for (auto _ : state) {
        // The one-time frames after the load.
        do {
            const double ms = walk.frame();
            if (oneTime > 0) oneTimeMax = std::max(oneTimeMax, ms);   // the first frame is the load's
            ++oneTime;
        } while (!engine.frameSteady && oneTime < MAX_ONE_TIME_FRAMES);
        walk.reference = makeOneDrawReference(engine);

        for (int scene = 0; scene < std::min(engine.sceneCount(), MAX_SCENES); ++scene) {
            engine.selectScene(scene);
            engine.transition.holdDuration = -1.0f;   // fly there and stay
            for (int t = 0; t < MAX_FLIGHT_TICKS && engine.transition.clock >= 0.0f; ++t) walk.tick(0);
            for (int t = 0; t < HOLD_TICKS; ++t) walk.tick(0);
        }
        engine.selectScene(-1);
        for (int t = 0; t < HOME_TICKS; ++t) walk.tick(0);
        for (int t = 0; t < WALK_TICKS; ++t) walk.tick(NAV_FORWARD);
        for (int t = 0; t < TURN_TICKS; ++t) {
            rotateAboutAxis(engine.camera.dir, TURN_DEGREES_PER_TICK, Vec4{0, 0, 1, 0});
            engine.camera.updateRight();
            walk.tick(NAV_FORWARD);
        }
    }

    const double reference = std::max(quantile(walk.referenceFrames, 0.5), 0.001);
    const double p95 = quantile(walk.frames, 0.95), longest = quantile(walk.frames, 1.0);
    state.counters["frames"] = double(walk.frames.size());
    state.counters["median"] = quantile(walk.frames, 0.5);
    state.counters["p95"] = p95;
    state.counters["max"] = longest;
    state.counters["ref_median"] = reference;
    state.counters["p95_ratio"] = p95 / reference;
    state.counters["max_ratio"] = longest / reference;
    state.counters["one_time"] = double(oneTime);
    state.counters["one_time_max"] = oneTimeMax;
    state.counters["quality"] = double(engine.governor.level);
    const bool met = p95 <= 2.0 * reference && longest <= 5.0 * reference;
    state.SetLabel(std::string(MODEL_NAMES[model]) + (met ? ", goals met" : ", goals MISSED"));
}

}  // namespace

BENCHMARK(Walkthrough)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
