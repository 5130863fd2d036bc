/*
 * Runs the two commands from argument list to written package. Both turn their arguments into a
 * Parsed, obtain an ImportScene (read from a file, or the built-in house), hand it to buildModel
 * and write the resulting ModelDescription with writePackageAtomically. Command-line overrides of
 * the scene go in before buildModel, edits of the finished model between it and the write. The
 * steps report through one error string, and the first failure ends the command: status 2 for a
 * wrong command line, 1 for later failures, 0 once the package is written.
 */
#include "tools/importer/commands.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tools/importer/package_builder.h"
#include "tools/importer/readers.h"
#include "tools/importer/sample_house.h"

const char* const IMPORT_USAGE =
    "orvalis-pack import SCENE PACKAGE [options]\n"
    "  Turns a glTF 2.0 (.gltf, .glb) or Wavefront OBJ (.obj with .mtl) model into a package,\n"
    "  with light maps baked from its lights, the sun and the sky.\n"
    "  --texel SIZE        light-map texel size in centimetres (default 10)\n"
    "  --quality Q         bake quality: draft, normal (default), high or reference\n"
    "  --sun AZ,EL         add a sun at azimuth AZ (degrees clockwise from +y) and elevation EL\n"
    "  --sky NITS          sky luminance at the zenith in cd/m2 (default 3000; 0: no sky light)\n"
    "  --scale S           file units to centimetres, glTF and OBJ (default 100: metres)\n"
    "  --z-up              the OBJ file is z-up (default: y-up)\n"
    "  --lightmap FILE     light map that goes with the glTF file's TEXCOORD_1 (used as it is)\n"
    "  --single-sided      ignore double-sided materials (no back faces are added)\n"
    "  --exposure X        multiply the automatic light-map exposure by X (default 1)\n"
    "  --threads N         baking threads (default: every core)\n"
    "  --url URL           watermark link of the package\n"
    "  --no-sky-box        leave out the generated sky box\n";

const char* const SAMPLE_USAGE =
    "orvalis-pack sample PACKAGE [--quality Q] [--texel SIZE] [--threads N]\n"
    "  Builds, bakes and packs the built-in sample house.\n";

namespace {

// Accepts the text only when strtof used all of it: "10" passes, "10cm" stops at the c and is
// refused, as are an empty text, nan and inf. On refusal out keeps its value.
bool number(const std::string& text, float& out) {
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    if (text.empty() || *end || !std::isfinite(v)) return false;
    out = v;
    return true;
}

constexpr int EXIT_BAD_USAGE = 2;

int failure(const std::string& message, int status = 1) {
    std::fprintf(stderr, "orvalis-pack: %s\n", message.c_str());
    return status;
}

struct Parsed {
    std::vector<std::string> positional;
    ReadOptions read;
    BuildOptions build;
    // A flag of its own, because azimuth 0 is a valid direction and so cannot mean "not given".
    bool sun = false;
    float sunAz = 0, sunEl = 0;
    float sky = -1.0f;   // negative: the scene's own
};

// Options of both commands; the model-reading and baking ones only when importOptions is set.
bool parse(const std::vector<std::string>& args, bool importOptions, Parsed& out, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument whatever it looks like and moves i past it, so that the loop
        // does not see it again as an option. A value may therefore begin with a dash, as in --sun
        // -30,45.
        auto value = [&](std::string& v) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            v = args[++i];
            return true;
        };
        std::string v;
        if (a == "--texel") {
            float t = 0;
            if (!value(v)) return false;
            // Here and below, the comma expression stores the message first and then yields false
            // as the result.
            if (!number(v, t) || t <= 0.0f || t > 10000.0f) return error = "--texel needs a positive size in centimetres", false;
            out.build.texelSize = t;
        } else if (a == "--quality") {
            if (!value(v)) return false;
            if (!parseQuality(v, out.build.bake.quality)) return error = "--quality is draft, normal, high or reference", false;
        } else if (a == "--threads") {
            float t = 0;
            if (!value(v)) return false;
            // The number is read as a float, so the floor test refuses 2.5. 0 is refused too,
            // although BakeSettings takes it for every core; leaving the option out keeps that
            // default.
            if (!number(v, t) || t < 1 || t > 1024 || t != std::floor(t)) return error = "--threads needs a whole number from 1", false;
            out.build.bake.threads = unsigned(t);
        } else if (importOptions && a == "--sun") {
            if (!value(v)) return false;
            const size_t comma = v.find(',');
            // "135,40" splits at the first comma into azimuth 135 and elevation 40. The azimuth
            // has no limits; the elevation must lie above 0 and may reach 90.
            if (comma == std::string::npos || !number(v.substr(0, comma), out.sunAz) || !number(v.substr(comma + 1), out.sunEl) ||
                out.sunEl <= 0.0f || out.sunEl > 90.0f)
                return error = "--sun needs AZIMUTH,ELEVATION in degrees, elevation above 0", false;
            out.sun = true;
        } else if (importOptions && a == "--sky") {
            if (!value(v)) return false;
            // 0 is a real setting here and turns the sky light off, whereas the initial -1 leaves
            // the scene's value alone.
            if (!number(v, out.sky) || out.sky < 0.0f || out.sky > 1e6f) return error = "--sky needs a luminance from 0 (cd/m2)", false;
        } else if (importOptions && a == "--scale") {
            if (!value(v)) return false;
            if (!number(v, out.read.scale) || out.read.scale <= 0.0f) return error = "--scale needs a positive factor", false;
        } else if (importOptions && a == "--z-up") {
            out.read.objZUp = true;
        } else if (importOptions && a == "--lightmap") {
            if (!value(out.read.lightmapPath)) return false;
        } else if (importOptions && a == "--single-sided") {
            out.read.singleSided = true;
        } else if (importOptions && a == "--exposure") {
            if (!value(v)) return false;
            if (!number(v, out.build.bake.exposure) || out.build.bake.exposure <= 0.0f) return error = "--exposure needs a positive factor", false;
        } else if (importOptions && a == "--url") {
            if (!value(out.build.url)) return false;
            if (out.build.url.size() > 1023) return error = "--url is longer than 1023 bytes", false;
        } else if (importOptions && a == "--no-sky-box") {
            out.build.skyBox = false;
        } else if (a.size() > 1 && a[0] == '-') {
            // Options of the other command end here too: for the sample, --sun is unknown. A lone
            // "-" is one character long and counts as positional.
            return error = "unknown option " + a, false;
        } else {
            out.positional.push_back(a);
        }
    }
    return true;
}

void printReport(const char* what, const std::string& package, const BuildReport& r) {
    std::printf("%s -> %s: %zu meshes, %zu units, %zu triangles, %zu materials, %zu lights, %zu probes, %zu views\n", what,
                package.c_str(), r.meshes, r.units, r.triangles, r.materials, r.lights, r.probes, r.views);
    std::printf("light maps: %llu texels baked in %.2f s on %u threads (%.0f texels/s), exposure %.3g, %.1f%% clipped\n",
                static_cast<unsigned long long>(r.bake.texels), r.bake.seconds, r.bake.threads, r.bake.texelsPerSecond,
                double(r.bake.exposure), 100.0 * r.bake.clippedShare);
    // Without baked texels there is no dark light map to explain, so the hint stays away.
    if (r.bake.dark && r.bake.texels > 0)
        std::printf("the model has no light: its light maps are dark; add a sun with --sun AZ,EL, lights or emissive materials\n");
}

}  // namespace

int runImport(const std::vector<std::string>& args) {
    Parsed p;
    std::string error;
    if (!parse(args, true, p, error)) return failure(error, EXIT_BAD_USAGE);
    if (p.positional.size() != 2) return failure("usage: " + std::string(IMPORT_USAGE), EXIT_BAD_USAGE);
    ImportScene scene;
    if (!readModelFile(p.positional[0], p.read, scene, error)) return failure(error);
    if (p.sky >= 0.0f) scene.skyLuminance = p.sky;
    if (p.sun) {
        // The direction from the command line replaces the file's, but illuminance and colour stay
        // as they are in the scene, so a directional light in the file can still set those.
        scene.sun.enabled = true;
        scene.sun.azimuth = p.sunAz;
        scene.sun.elevation = p.sunEl;
    }
    ModelDescription model;
    BuildReport report;
    if (!buildModel(scene, p.build, model, report, error)) return failure(error);
    if (!writePackageAtomically(p.positional[1], model, error)) return failure(error);
    printReport(p.positional[0].c_str(), p.positional[1], report);
    return 0;
}

int runSample(const std::vector<std::string>& args) {
    Parsed p;
    std::string error;
    // Set before parse, so that --texel can still replace it.
    p.build.texelSize = 8.0f;
    if (!parse(args, false, p, error)) return failure(error, EXIT_BAD_USAGE);
    if (p.positional.size() != 1) return failure("usage: " + std::string(SAMPLE_USAGE), EXIT_BAD_USAGE);
    ImportScene scene = makeSampleHouse();
    ModelDescription model;
    BuildReport report;
    if (!buildModel(scene, p.build, model, report, error)) return failure(error);
    // The sample opens inside the living room, and its scenes fly and hold at their own pace.
    const SampleHome home = sampleHomeView();
    // navigation and sceneTimes are used without a test, so these edits must follow a successful
    // buildModel, and they must precede the write to reach the package.
    model.navigation->homeView.eye = {home.eye.x, home.eye.y, home.eye.z, 60.0f};
    model.navigation->homeView.dir = home.dir;
    model.navigation->gravity = 0;
    for (int i = 0; i < model.navigation->sceneCount; ++i) {
        model.sceneTimes->moveTime[i] = SAMPLE_MOVE_TIME;
        model.sceneTimes->holdTime[i] = SAMPLE_HOLD_TIME;
    }
    if (!writePackageAtomically(p.positional[0], model, error)) return failure(error);
    printReport("sample house", p.positional[0], report);
    return 0;
}
