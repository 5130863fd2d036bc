#include "scene/loader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/debug_trace.h"
#include "render/engine/engine.h"
#include "scene/builtin_watermark.h"
#include "scene/content_archive.h"
#include "scene/load_status.h"
#include "scene/image_decode.h"
#include "scene/model_format.h"
#include "scene/model_package.h"
#include "scene/model_reader.h"
#include "scene/model_store_ops.h"

namespace {

void setUrl(Watermark& w, const char* text, size_t length) {
    std::memset(w.url, 0, sizeof w.url);
    std::memcpy(w.url, text, std::min(length, sizeof w.url - 1));
}

// The model's own image when it has a usable one, else the built-in image and link. A model
// image that is damaged or too large is skipped like a missing one.
void loadWatermark(Engine& engine, ContentArchive& archive) {
    Watermark& w = engine.watermark;
    DecodedImage image;
    if (archive.openSection("watermark", "rb") == SECTION_READ) {
        std::vector<uint8_t> bytes(std::min(sectionBytesLeft(archive), WATERMARK_READ_LIMIT));
        bytes.resize(archive.read(bytes.data(), 1, bytes.size()));
        archive.closeSection();
        image = decodeImage(bytes, WATERMARK_LIMITS);
        if (!image) debugTrace("Watermark image skipped: %s\n", image.failure.c_str());
    }
    if (image) {
        w.width = 0.5f;
        setUrl(w, "", 0);
    } else {
        image = decodeImage(BUILTIN_WATERMARK_PNG, WATERMARK_LIMITS);
        w.width = 0.3f;
        const char* link = defaultWatermarkLink();
        setUrl(w, link, std::strlen(link));
    }
    w.heightFactor = image ? float(image.height) * w.width / float(image.width) : 0.0f;
    engine.uploads.watermark = true;
    engine.uploads.watermarkImage = std::move(image);
}

// A model's link replaces the default one, also without an image of its own. At most 1023
// bytes are taken, so the text always ends in a NUL.
void loadUrl(Engine& engine, ContentArchive& archive) {
    if (archive.openSection("URL", "rb") != SECTION_READ) return;
    Watermark& w = engine.watermark;
    std::memset(w.url, 0, sizeof w.url);
    archive.read(w.url, 1, sizeof w.url - 1);
    archive.closeSection();
}

// Reads the navigation record and fills what its version lacks; fails for a missing section or
// an unknown record size.
LoadStatus loadNavigation(Engine& engine, ContentArchive& archive) {
    if (archive.openSection("navigation", "rb") != SECTION_READ) return sectionFailure("navigation", -1, "missing");
    NavigationRecord& n = engine.nav;
    archive.read(&n, 1, sizeof n);
    archive.closeSection();
    // Every reader of the scenes relies on these bounds.
    n.sceneCount = std::clamp(n.sceneCount, 0, MAX_SCENES);
    for (Scene& s : n.scenes) s.name[sizeof s.name - 1] = '\0';
    switch (n.recordSize) {
        case 3296:
            n.bloomCutoff = 0.6f;
            [[fallthrough]];
        case 3312:
            n.dofRange = 10.0f;
            n.dofFocus = 0.0f;
            n.edgeWidth = 0.5f;
            n.navFlags = (n.olderFlag1 ? SCENE_SKY_BOX : 0u) + (n.olderFlag3 ? SCENE_GRADIENT : 0u) + (n.olderFlag2 ? SCENE_FOG : 0u);
            n.edgeColour[0] = n.edgeColour[1] = n.edgeColour[2] = 0.0f;
            n.edgeColour[3] = 1.0f;
            n.fixedFocus = 1;
            [[fallthrough]];
        case 3472:
            n.vignette = 0.5f;
            [[fallthrough]];
        case 3488:
            return loadSuccess();
        default:
            return sectionFailure("navigation", -1, "record size %d is not 3296, 3312, 3472 or 3488", n.recordSize);
    }
}

void loadSceneTiming(Engine& engine, ContentArchive& archive) {
    SceneTiming& t = engine.timing;
    if (archive.openSection("scenetimes", "rb") == SECTION_READ) {
        archive.read(&t, 1, sizeof t);
        archive.closeSection();
        return;
    }
    t.defaultMoveTime = 1.5f;
    t.playFlags = PLAY_ANIMATE | PLAY_LOOP;
    t.defaultHoldTime = 1.0f;
    for (int i = 0; i < engine.nav.sceneCount; ++i) t.moveTime[i] = t.holdTime[i] = -1.0f;
}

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

// The cube map of the "skybox" section; its size is checked against the section first.
void loadSkyBox(Engine& engine, ContentArchive& archive) {
    if (archive.openSection("skybox", "rb") != SECTION_READ) return;
    int32_t size[2] = {0, 0};
    archive.read(size, 1, sizeof size);
    const int32_t w = size[0], h = size[1];
    const uint64_t faceBytes = w > 0 && h > 0 ? uint64_t(w) * uint64_t(h) * 4 : 0;
    const bool fits = faceBytes != 0 && faceBytes <= sectionBytesLeft(archive) / 6;
    if (!fits)
        debugTrace("section \"skybox\": faces of %d x %d pixels do not fit in the %zu bytes left; no sky box\n", w, h,
                   sectionBytesLeft(archive));
    if (fits) {
        ModelUploads& u = engine.uploads;
        u.skyBox = true;
        u.skyWidth = w;
        u.skyHeight = h;
        u.skyMaxLevel = float(skyBoxMaxLevel(w));
        u.skyFaces.resize(6 * faceBytes);
        for (int f = 0; f < 6; ++f) archive.read(u.skyFaces.data() + f * faceBytes, 1, faceBytes);
    }
    archive.closeSection();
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

const char* defaultWatermarkLink() {
    const char* v = std::getenv(WATERMARK_URL_VARIABLE);
    return v && *v ? v : DEFAULT_WATERMARK_URL;
}

int skyBoxMaxLevel(int32_t width) {
    if (width <= 2) return 1;
    int level = 0;
    while (level < 31 && (int64_t(1) << level) < width) ++level;
    return level;
}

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

    loadWatermark(engine, archive);
    loadUrl(engine, archive);
    if (const LoadStatus navigation = loadNavigation(engine, archive); !navigation) {
        const std::string reason = formatProblem(*package, navigation);
        package->close();
        return fail(LOAD_WRONG_FORMAT, path, reason, options);
    }
    loadSceneTiming(engine, archive);

    engine.transition.currentScene = 0;
    engine.selectScene(-1);
    if (engine.timing.playFlags & PLAY_AT_LOAD) engine.selectScene(engine.transition.currentScene);
    engine.lightingAlt = 0;
    engine.collision = nav.collisionDefault;

    setModelDefaults(engine, nav.viewDistance, nav.defaultFrontColour, nav.defaultBackColour);
    applySettings(engine);

    const LoadStatus read = readModel(engine, archive);
    if (read) {
        loadSkyBox(engine, archive);
        finishLoad(engine, "");
        traceResidentMemory();
    } else {
        engine.camera.fov() = 0.0f;
    }
    package->close();
    if (!read) return fail(LOAD_FAILED, path, read.reason, options);
    return std::nullopt;
}
