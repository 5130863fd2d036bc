#include "app/still.h"

#include <cstdint>
#include <GL/freeglut.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/screenshot.h"
#include "app/shell_state.h"
#include "render/viewer.h"
#include "common/platform.h"
#include "render/scene_pass.h"

namespace {

constexpr uint32_t MAX_SIDE = 8192;
constexpr int MAX_FRAMES = 20;
constexpr uint32_t MAP_WAIT_MS = 10000;

const char STILL_USAGE[] = "usage: orvalis-player --screenshot OUT.png [--scene N] [--size WxH] PACKAGE\n";

bool parseCount(const char* text, uint32_t low, uint32_t high, uint32_t& out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || *end || text[0] == '-' || v < low || v > high) return false;
    out = uint32_t(v);
    return true;
}

bool parseSize(const char* text, uint32_t& width, uint32_t& height) {
    const char* x = std::strchr(text, 'x');
    if (!x) return false;
    const std::string w(text, size_t(x - text));
    return parseCount(w.c_str(), 16, MAX_SIDE, width) && parseCount(x + 1, 16, MAX_SIDE, height);
}

int badUsage(const char* what, const char* value) {
    std::fprintf(stderr, "orvalis-player: %s%s%s\n%s", what, value ? ": " : "", value ? value : "", STILL_USAGE);
    return 2;
}

// Puts the camera at the home view or at the scene at once, with no flight or animation after it.
bool goToStillView(Engine& engine, int scene) {
    engine.selectScene(-1);
    if (scene == 0) return true;
    if (scene > std::min(engine.sceneCount(), MAX_SCENES)) return false;
    const Scene& s = engine.nav.scenes[scene - 1];
    engine.camera.eye = s.eye;
    engine.camera.dir = Vec4{s.dir.x, s.dir.y, s.dir.z, 0.0f};
    scaleToLength(engine.camera.dir, 1.0f);
    engine.camera.updateRight();
    return true;
}

}  // namespace

std::optional<int> stillRequest(const PlayerOptions& options, StillRequest& still) {
    if (options.screenshotPath) {
        if (!*options.screenshotPath) return badUsage("empty file name after", "--screenshot");
        still.active = true;
        still.out = options.screenshotPath;
    }
    if (const char* scene = options.sceneText) {
        uint32_t n = 0;
        if (!parseCount(scene, 1, uint32_t(MAX_SCENES), n)) return badUsage("--scene takes 1 to 32", scene);
        still.scene = int(n);
    }
    if (options.sizeText && !parseSize(options.sizeText, still.width, still.height))
        return badUsage("--size takes WxH, 16 to 8192 each", options.sizeText);
    if (!still.active && (options.sceneText || options.sizeText))
        return badUsage("--scene and --size need --screenshot", nullptr);
    if (still.active && !options.packagePath) return badUsage("--screenshot needs one PACKAGE", nullptr);
    return std::nullopt;
}

int makeStill(const StillRequest& still) {
    if (shell.modelPath[0] == '\0') {
        std::fprintf(stderr, "orvalis-player: %s\n", shell.window.title);
        return 1;
    }
    Engine& engine = shell.viewer->engine();
    if (!goToStillView(engine, still.scene)) {
        std::fprintf(stderr, "orvalis-player: the model has %d scenes, no scene %d\n", engine.sceneCount(), still.scene);
        return 1;
    }
    shell.help.helpLevel = -1.0f;   // no help hint on a still
    // The window is drawn into once it is mapped and has its size.
    const uint32_t start = clockMs();
    while (shell.window.windowWidth != still.width || shell.window.windowHeight != still.height) {
        glutMainLoopEvent();
        if (clockMs() - start > MAP_WAIT_MS) {
            std::fprintf(stderr, "orvalis-player: the window did not get the size %ux%u\n", still.width, still.height);
            return 1;
        }
    }
    // The first frame sets the renderer up; a still need not stay interactive, so the probes
    // are captured in that frame too rather than spread over frames. The still is the first
    // frame after which nothing of that is pending.
    engine.render.probeStepsBudgetMs = UINT32_MAX;
    for (int frame = 0; frame < MAX_FRAMES; ++frame) {
        shell.viewer->render(still.width, still.height, clockMs());
        glFinish();
        if (frame == 0 || (engine.refreshFlags & (REFRESH_PROBES | REFRESH_PREPARE))) continue;
        if (!saveWindowPicture(still.out, still.width, still.height)) {
            std::fprintf(stderr, "orvalis-player: cannot write %s\n", still.out.c_str());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "orvalis-player: no complete frame after %d\n", MAX_FRAMES);
    return 1;
}
