#include "render/engine/model_load.h"

#include <cstdio>
#include <memory>
#include <string>

#include "common/debug_trace.h"
#include "render/engine/engine.h"
#include "render/engine/model_reader.h"
#include "render/engine/model_store_ops.h"
#include "scene/content_archive.h"
#include "scene/model_package.h"

namespace {

void applySettings(Engine& engine) {
    const NavigationRecord& n = engine.nav;
    engine.store.litBackSides = n.litBackSides;
    engine.render.compressTextures = n.compressTextures;
    engine.uploads.navigation = true;
    engine.render.edgeWidth = n.edgeWidth;
    engine.render.edgeColour = Vec4{n.edgeColour[0], n.edgeColour[1], n.edgeColour[2], n.edgeColour[3]};
    engine.render.skyColourA = n.skyColourA;
    engine.render.skyColourB = n.skyColourB;
    engine.post.applyModelSettings(n);
}

// The resident size now and at its peak, for the diagnostic sink.
void traceResidentMemory() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return;
    char line[256];
    long now = 0, peak = 0;
    while (std::fgets(line, sizeof line, f)) {
        std::sscanf(line, "VmRSS: %ld", &now);
        std::sscanf(line, "VmHWM: %ld", &peak);
    }
    std::fclose(f);
    debugTrace("Resident memory after load: %ld kB, peak %ld kB\n", now, peak);
}

// Why the archive of a package holds no navigation: no archive at all, or the section.
std::string formatProblem(const ModelPackage& package, const LoadStatus& navigation) {
    const ContentArchive& archive = package.archive;
    if (archive.isOpen()) return navigation.reason;
    if (package.problem == PackageProblem::NotArchive || archive.openFailure.empty()) return package.problemText;
    if (package.problemText.empty()) return archive.openFailure;
    return package.problemText + "; as a content archive: " + archive.openFailure;
}

// Answers the failure text after handing its reason on (see loadModel).
std::string_view fail(std::string_view text, const char* path, const std::string& reason, const LoadOptions& options,
                      bool always = false) {
    if (options.reason) {
        *options.reason = reason;
    } else if (always) {
        std::fprintf(stderr, "%.*s: %s: %s\n", int(text.size()), text.data(), path ? path : "", reason.c_str());
    } else {
        debugTrace("%.*s: %s: %s\n", int(text.size()), text.data(), path ? path : "", reason.c_str());
    }
    return text;
}

}  // namespace

std::optional<std::string_view> loadModel(Engine& engine, const char* path, const LoadOptions& options) {
    if (engine.holdsModel()) return fail(LOAD_IN_USE, path, "a model is shown already", options);
    engine.uploads.loadState = true;
    if (const std::string problem = packageSourceProblem(path); !problem.empty())
        return fail(LOAD_CANNOT_OPEN, path, problem, options);

    // The package is opened before the store is reset, so that a package that cannot be
    // extracted changes nothing, as a file that cannot be opened does.
    std::unique_ptr<ModelPackage> package = ModelPackage::open(path, PackageMode::Read, options.sourceAccess);
    if (package->problem == PackageProblem::CannotExtract)
        return fail(LOAD_CANNOT_OPEN, path, "cannot unpack the package: " + package->problemText, options, true);
    if (package->problem == PackageProblem::Damaged) return fail(LOAD_FAILED, path, package->problemText, options);
    ContentArchive& archive = package->archive;
    NavigationRecord& nav = engine.nav;
    // The store is emptied once, with the settings of the model before; those this model's
    // navigation brings are set when it has been read.
    resetModelStore(engine, nav.viewDistance, nav.defaultFrontColour, nav.defaultBackColour);

    readWatermark(archive, engine.watermark, engine.uploads);
    readUrl(archive, engine.watermark);
    if (const LoadStatus navigation = readNavigation(archive, nav); !navigation) {
        const std::string reason = formatProblem(*package, navigation);
        package->close();
        return fail(LOAD_WRONG_FORMAT, path, reason, options);
    }
    readSceneTiming(archive, engine.timing, nav.sceneCount);

    engine.transition.currentScene = 0;
    engine.selectScene(-1);
    if (engine.timing.playFlags & PLAY_AT_LOAD) engine.selectScene(engine.transition.currentScene);
    engine.lightingAlt = 0;
    engine.collision = nav.collisionDefault;

    setModelDefaults(engine, nav.viewDistance, nav.defaultFrontColour, nav.defaultBackColour);
    applySettings(engine);

    const LoadStatus read = readModel(engine, archive);
    if (read) {
        readSkyBox(archive, engine.uploads);
        finishLoad(engine, "");
        traceResidentMemory();
    } else {
        engine.camera.fov() = 0.0f;
    }
    package->close();
    if (!read) return fail(LOAD_FAILED, path, read.reason, options);
    return std::nullopt;
}
