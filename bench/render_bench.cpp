// Frame time of the renderer against a minimal reference, in the same run, at 800 x 600 under
// whatever GL the display offers (llvmpipe under Xvfb): a generated light-mapped interior of
// about 250,000 triangles in 500 units, drawn by Engine::renderFrame, and the same triangles in
// one vertex buffer drawn with one call through one program sampling one texture.
//
// A third frame draws the reference triangles split as the renderer must split them (a matrix
// and a light map per unit, one draw per stretch), which shows the driver's cost of the split.
//
// Run under a display, e.g.  tests/with-xvfb build/orvalis-bench --benchmark_filter=Frame
// The renderer's benchmark reports its frame-time ratio to the reference run before it
// ("ratio"), its draw calls per frame ("draws"), the number of stretches ("stretches") and the
// units it passed over as hidden behind nearer surfaces ("occluded_units").
#include <GL/freeglut.h>
#include <GL/gl.h>
#include <GL/glu.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/capabilities.h"
#include "app/shell_state.h"
#include "bench/bench_window.h"
#include "bench/one_draw_reference.h"
#include "fixtures/fixture_models.h"
#include "fixtures/model_files.h"
#include "render/engine/model_load.h"
#include "render/frame_view.h"
#include "render/geometry_draw.h"
#include "render/gl_api.h"
#include "render/gl_resources.h"
#include "scene/mesh.h"
#include "scene/model_writer.h"

namespace {

constexpr int WIDTH = BENCH_WIDTH;
constexpr int HEIGHT = BENCH_HEIGHT;
constexpr int32_t TRIANGLES = 250000;
constexpr int32_t UNITS = 500;


// The interior with a 32 x 32 light map on every unit, seen from a room in its middle.
ModelDescription interior() {
    ModelDescription m = fixtures::generatedInterior(TRIANGLES, UNITS);
    for (UnitDescription& u : m.units) fixtures::setLightMap(u, 32, 32);
    m.navigation->homeView.eye = Vec4{70.0f, 68.0f, 1.6f, 60.0f};
    m.navigation->homeView.dir = Vec4{0.5f, 0.8660254f, 0.0f, 0.0f};
    return m;
}

struct Scene {
    fixtures::EnginePtr engine;
    uint32_t stretches = 0;   // over every unit side the frame draws
    // The reference: world-space triangles with the light-map coordinate, one texture.
    OneDrawReference reference;
    // The same triangles drawn unit by unit as the renderer splits them: per unit its light map,
    // then one draw per stretch (first vertex, vertex count).
    struct UnitDraws {
        uint32_t lightMap;
        std::vector<std::pair<GLint, GLsizei>> draws;
    };
    std::vector<UnitDraws> byStretch;
    bool ready = false;
};

uint32_t countStretches(const Engine& e) {
    uint32_t n = 0;
    for (const Unit& u : e.store.units) {
        const Geometry* g = e.store.geometries[uint32_t(u.geometry)].mesh;
        for (const DrawChunk& c : *g->chunks) {
            n += uint32_t(chunkStretches(g->frontMaterialRuns, u.frontBatches, c.firstTriangle, c.triangleCount).size());
            if (e.store.litBackSides && !u.billboard)
                n += uint32_t(chunkStretches(g->backMaterialRuns, u.backBatches, c.firstTriangle, c.triangleCount).size());
        }
    }
    return n;
}

void buildReference(Scene& s) {
    const Engine& e = *s.engine;
    // The reference buffer holds each unit's triangles in order, so a unit's stretches follow
    // one another from its first vertex.
    GLint first = 0;
    for (const Unit& u : e.store.units) {
        const Geometry* g = e.store.geometries[uint32_t(u.geometry)].mesh;
        Scene::UnitDraws unitDraws{e.render.texturePool.name(u.textureA.textureIndex), {}};
        GLint at = first;
        for (const DrawChunk& c : *g->chunks)
            for (const Stretch& st : chunkStretches(g->frontMaterialRuns, u.frontBatches, c.firstTriangle, c.triangleCount)) {
                unitDraws.draws.emplace_back(at, GLsizei(3 * st.count));
                at += GLint(3 * st.count);
            }
        s.byStretch.push_back(std::move(unitDraws));
        first += GLint(3 * g->triangleCount);
    }
    s.reference = makeOneDrawReference(e);
}

Scene& scene() {
    // Like the player's Engine, the benchmark's is never destroyed: process-wide pools it
    // returns memory to may be gone by the time static objects are destroyed.
    static Scene& s = *new Scene;
    if (s.ready || !openBenchWindow()) return s;
    s.engine = fixtures::makeEngine();
    const fixtures::ScratchFile file(".ovca");
    if (!writeModelFile(file.path.c_str(), interior(), ModelFileKind::Archive)) return s;
    if (loadModel(*s.engine, file.path.c_str())) return s;
    s.engine->camera.eye = s.engine->nav.homeView.eye;
    s.engine->camera.dir = s.engine->nav.homeView.dir;
    s.engine->postEffects = 0;
    s.engine->renderFrame(WIDTH, HEIGHT, 0);   // set-up, probe capture
    glFinish();
    s.stretches = countStretches(*s.engine);
    buildReference(s);
    s.ready = true;
    return s;
}

double referenceSeconds = 0.0;

void drawReference(Scene& s, bool byStretch) {
    const Engine& e = *s.engine;
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    setReferenceCamera(e, WIDTH, HEIGHT);
    if (!byStretch) {
        drawOneDraw(s.reference);
        return;
    }
    gl.UseProgram(s.reference.program);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindBuffer(GL_ARRAY_BUFFER, s.reference.buffer);
    glVertexPointer(3, GL_FLOAT, 20, nullptr);
    gl.ClientActiveTexture(GL_TEXTURE0);
    glTexCoordPointer(2, GL_FLOAT, 20, reinterpret_cast<const void*>(12));
    for (const Scene::UnitDraws& u : s.byStretch) {
        glBindTexture(GL_TEXTURE_2D, u.lightMap);
        glPushMatrix();
        glMultMatrixf(Mat4::identity().m);   // a matrix per unit, as units have
        for (const auto& [first, count] : u.draws) glDrawArrays(GL_TRIANGLES, first, count);
        glPopMatrix();
    }
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);
    gl.UseProgram(0);
    glBindTexture(GL_TEXTURE_2D, 0);
}

// One draw for everything: the floor of what drawing these triangles can cost.
void ReferenceFrame(benchmark::State& state) {
    Scene& s = scene();
    if (!s.ready) {
        state.SkipWithError("needs a display and the generated interior");
        return;
    }
    glDisableClientState(GL_NORMAL_ARRAY);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        drawReference(s, false);
        glFinish();
    }
    referenceSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                       double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    glEnableClientState(GL_NORMAL_ARRAY);
    state.counters["draws"] = 1;
    state.counters["triangles"] = double(s.reference.vertices / 3);
}

// The same trivial program, but drawn the way the renderer must split the model: a matrix and
// a light map per unit, one draw per stretch (all units, no culling). It shows what the split
// alone costs on this driver.
void ReferenceByStretchFrame(benchmark::State& state) {
    Scene& s = scene();
    if (!s.ready) {
        state.SkipWithError("needs a display and the generated interior");
        return;
    }
    glDisableClientState(GL_NORMAL_ARRAY);
    size_t draws = 0;
    for (const Scene::UnitDraws& u : s.byStretch) draws += u.draws.size();
    for (auto _ : state) {
        drawReference(s, true);
        glFinish();
    }
    glEnableClientState(GL_NORMAL_ARRAY);
    state.counters["draws"] = double(draws);
    state.counters["triangles"] = double(s.reference.vertices / 3);
}

void RendererFrame(benchmark::State& state) {
    Scene& s = scene();
    if (!s.ready) {
        state.SkipWithError("needs a display and the generated interior");
        return;
    }
    Engine& e = *s.engine;
    uint32_t clock = 0;
    uint32_t draws = 0, occluded = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        e.render.drawCalls = 0;
        e.renderFrame(WIDTH, HEIGHT, clock += 33);
        glFinish();
        draws = e.render.drawCalls;
        occluded = e.render.occludedUnits;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                           double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    // Frame time against the reference measured just before in the same run (goal: at most 1.25).
    if (referenceSeconds > 0.0) state.counters["ratio"] = seconds / referenceSeconds;
    state.counters["draws"] = double(draws);
    state.counters["stretches"] = double(s.stretches);
    state.counters["occluded_units"] = double(occluded);
    state.counters["triangles"] = double(s.reference.vertices / 3);
}

}  // namespace

BENCHMARK(ReferenceFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(ReferenceByStretchFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(RendererFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
