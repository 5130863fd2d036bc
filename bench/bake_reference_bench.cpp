// The bake at the default quality against --quality reference on scenes with a known look: a
// closed box of uniform albedo lit by one emissive ceiling panel, and the same box with a small
// opening to the sky. Counters: "rms_error", the relative RMS difference of the light maps
// (goal: at most 0.05), and "time_ratio", the reference's bake time over the default's.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "tools/importer/image_ops.h"
#include "tools/importer/package_builder.h"

namespace {

Vec4 v(float x, float y, float z) { return {x, y, z, 0}; }

// A quad a b c d, counter-clockwise as seen from the side it faces.
void quad(ImportMesh& mesh, Vec4 a, Vec4 b, Vec4 c, Vec4 d) {
    const Vec4 n0 = cross3(sub3(b, a), sub3(c, a));
    const Vec4 n = scale3(n0, 1.0f / length3(n0));
    const Vec4 corners[4] = {a, b, c, d};
    static constexpr int HALVES[2][3] = {{0, 1, 2}, {0, 2, 3}};
    for (const auto& o : HALVES) {
        ImportTriangle t;
        for (int k = 0; k < 3; ++k) {
            t.position[k] = corners[o[k]];
            t.normal[k] = n;
        }
        mesh.triangles.push_back(t);
    }
}

// A 400 x 400 x 300 room seen from inside; with an opening, an 80 x 80 hole in the west wall.
ImportScene boxScene(bool opening) {
    constexpr float W = 400, H = 300;
    ImportScene scene;
    scene.skyLuminance = opening ? 3000.0f : 0.0f;
    ImportMaterial wall;
    std::fill(wall.baseColour, wall.baseColour + 3, 0.6f);
    ImportMaterial panel = wall;
    std::fill(panel.emissive, panel.emissive + 3, 20.0f);
    scene.materials = {wall, panel};
    ImportMesh room;
    room.name = "room";
    quad(room, v(0, 0, 0), v(W, 0, 0), v(W, W, 0), v(0, W, 0));            // floor
    quad(room, v(0, 0, H), v(0, W, H), v(W, W, H), v(W, 0, H));            // ceiling
    quad(room, v(0, 0, 0), v(0, 0, H), v(W, 0, H), v(W, 0, 0));            // south
    quad(room, v(0, W, 0), v(W, W, 0), v(W, W, H), v(0, W, H));            // north
    quad(room, v(W, 0, 0), v(W, 0, H), v(W, W, H), v(W, W, 0));            // east
    if (!opening) {
        quad(room, v(0, 0, 0), v(0, W, 0), v(0, W, H), v(0, 0, H));        // west
    } else {
        // The west wall around a hole from y 160 to 240, z 110 to 190.
        quad(room, v(0, 0, 0), v(0, 160, 0), v(0, 160, H), v(0, 0, H));
        quad(room, v(0, 240, 0), v(0, W, 0), v(0, W, H), v(0, 240, H));
        quad(room, v(0, 160, 0), v(0, 240, 0), v(0, 240, 110), v(0, 160, 110));
        quad(room, v(0, 160, 190), v(0, 240, 190), v(0, 240, H), v(0, 160, H));
    }
    ImportMesh lamp;
    lamp.name = "panel";
    quad(lamp, v(150, 150, H - 1), v(150, 250, H - 1), v(250, 250, H - 1), v(250, 150, H - 1));
    for (ImportTriangle& t : lamp.triangles) t.material = 1;
    scene.meshes = {room, lamp};
    scene.instances = {{"room", 0, Mat4::identity()}, {"panel", 1, Mat4::identity()}};
    return scene;
}

// The room's light map in linear light per unit exposure, and the bake time.
std::vector<float> bakeRoom(bool opening, BakeQuality quality, double& seconds) {
    ImportScene scene = boxScene(opening);
    BuildOptions options;
    options.texelSize = 10.0f;
    options.bake.quality = quality;
    options.bake.progress = false;
    options.bake.exposure = 0.1f;   // below the tone curve's shoulder: the values stay linear
    ModelDescription model;
    BuildReport report;
    std::string error;
    if (!buildModel(scene, options, model, report, error)) return {};
    seconds = report.bake.seconds;
    std::vector<float> out;
    for (uint8_t b : model.units[0].pixelsA.bytes) out.push_back(srgbToLinear(float(b) / 255.0f) / report.bake.exposure);
    return out;
}

void BM_BakeAgainstReference(benchmark::State& state) {
    const bool opening = state.range(0) != 0;
    double error = 0.0, ratio = 0.0;
    for (auto _ : state) {
        double fast = 0.0, slow = 0.0;
        const std::vector<float> normal = bakeRoom(opening, BakeQuality::Normal, fast);
        const std::vector<float> reference = bakeRoom(opening, BakeQuality::Reference, slow);
        if (normal.empty() || normal.size() != reference.size()) {
            state.SkipWithError("the bake failed");
            return;
        }
        double diff = 0.0, sum = 0.0;
        for (size_t i = 0; i < normal.size(); ++i) {
            diff += double(normal[i] - reference[i]) * double(normal[i] - reference[i]);
            sum += double(reference[i]) * double(reference[i]);
        }
        error = sum > 0.0 ? std::sqrt(diff / sum) : 0.0;
        ratio = fast > 0.0 ? slow / fast : 0.0;
    }
    state.counters["rms_error"] = error;
    state.counters["time_ratio"] = ratio;
    state.SetLabel(opening ? "box with an opening" : "closed box");
}
BENCHMARK(BM_BakeAgainstReference)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
