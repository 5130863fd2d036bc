#include "app/startup.h"

#include <GL/freeglut.h>
#include <GL/glu.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>

#include "common/build_number.h"
#include "common/debug_trace.h"
#include "app/capabilities.h"
#include "app/command_line.h"
#include "app/input.h"
#include "app/overlay.h"
#include "app/platform_keys.h"
#include "app/screenshot.h"
#include "app/shell_state.h"
#include "app/still.h"
#include "app/tick.h"
#include "render/viewer.h"
#include "common/platform.h"
#include "remote/control_server.h"
#include "render/gl_api.h"
#include "render/gl_resources.h"

namespace {

bool extensionSupported(const char* name) { return glutExtensionSupported(name) != 0; }

// The camera after each step that moved it, in the diagnostics (ORVALIS_DEBUG_TRACE=1), so a
// test driving the window with real input can read where the view went.
void traceCamera(const Camera& camera) {
    static Vec4 eye{}, dir{};
    if (std::memcmp(&eye, &camera.eye, sizeof eye) == 0 && std::memcmp(&dir, &camera.dir, sizeof dir) == 0) return;
    eye = camera.eye;
    dir = camera.dir;
    debugTrace("camera %.3f %.3f %.3f dir %.5f %.5f %.5f\n", double(eye.x), double(eye.y), double(eye.z),
               double(dir.x), double(dir.y), double(dir.z));
}

int stepViewer(PointerState& pointer, uint32_t flags) {
    const int result = shell.viewer->step(pointer, flags);
    traceCamera(shell.viewer->engine().camera);
    return result;
}

const TickHooks PLAYER_TICK_HOOKS = {pollControlServer, stepViewer, glutPostRedisplay};

void onIdle() {
    const uint32_t now = clockMs();
    if (runTick(shell, now, PLAYER_TICK_HOOKS)) return;
    // Not due yet: rest briefly instead of spinning a core, staying responsive to input.
    const uint32_t wait = std::min<uint32_t>(msUntilNextTick(shell, now), 4);
    // With 20 ms left the wait is 4 ms, or 4000000 ns; the cap also keeps the nanoseconds below
    // one second, as nanosleep requires.
    const timespec pause{0, long(wait) * 1000000L};
    nanosleep(&pause, nullptr);
}

void onReshape(int width, int height) {
    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(60.0, height > 0 ? double(width) / double(height) : 1.0, 0.1, 1000.0);
    glMatrixMode(GL_MODELVIEW);
    shell.window.windowWidth = static_cast<uint32_t>(std::max(width, 0));
    shell.window.windowHeight = static_cast<uint32_t>(std::max(height, 0));
}

// ORVALIS_FRAME_TIMES=1 prints each frame's time on standard error, for measuring.
const bool printFrameTimes = [] {
    const char* v = std::getenv("ORVALIS_FRAME_TIMES");
    return v && std::strcmp(v, "1") == 0;
}();

void onDisplay() {
    const uint32_t start = clockMs();
    glMatrixMode(GL_MODELVIEW);
    shell.viewer->render(shell.window.windowWidth, shell.window.windowHeight, shell.clock.lastTickMs);
    drawOverlay();
    if (shell.screenshotPending) {
        shell.screenshotPending = false;
        takeScreenshot(shell.window.windowWidth, shell.window.windowHeight);
    }
    glFlush();
    glutSwapBuffers();
    // The swap waits for the frame's drawing, so this is the time the frame cost.
    const uint32_t end = clockMs();
    Engine& engine = shell.viewer->engine();
    engine.frameDone(start, end);
    if (printFrameTimes)
        std::fprintf(stderr, "frame %u ms%s quality %d\n", end - start, engine.frameSteady ? "" : " one-time",
                     engine.governor.level);
}

// GLUT's lookup as the GL layer takes it.
GlLookup windowSystemLookup() { return glutGetProcAddress; }

}  // namespace

int runPlayer(int argc, char** argv) {
    // The command line is read before the window system starts, so --help and --version work
    // without a display.
    const PlayerOptions options = parsePlayerCommandLine(std::span<char* const>(argv, size_t(std::max(argc, 0))));
    switch (options.action) {
    case PlayerAction::HELP: printPlayerUsage(stdout); return EXIT_SUCCESS;
    case PlayerAction::VERSION: printVersion(stdout, "orvalis-player"); return EXIT_SUCCESS;
    case PlayerAction::USAGE_ERROR:
        std::fprintf(stderr, "orvalis-player: %s '%s'\n\n", options.errorText, options.errorArgument);
        printPlayerUsage(stderr);
        return EXIT_USAGE_ERROR;
    case PlayerAction::RUN: break;
    }

    std::snprintf(shell.window.title, sizeof shell.window.title, "Orvalis Player (build %d)", buildNumber());
    shell.modelPath[0] = '\0';
    shell.help.helpText = BUILT_IN_HELP_TEXT;

    StillRequest still;
    if (const std::optional<int> status = stillRequest(options, still)) return *status;
    glutInit(&argc, argv);
    glutInitWindowPosition(64, 64);
    glutInitWindowSize(int(still.width), int(still.height));
    glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGBA | GLUT_ALPHA | GLUT_DEPTH);
    glutCreateWindow(shell.window.title);
    bindShiftTab();

    // The Engine reads the extension string, so the Viewer needs the context.
    static Viewer viewer;
    shell.viewer = &viewer;
    controlTarget = controlTargetOf(shell);

    advancedGl = true;
    const char* versionText = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    const float glVersion = parseGlVersion(versionText);
    const CapabilityTable table = evaluateCapabilities(glVersion, extensionSupported);
    const bool capable = printCapabilityReport(stdout, reinterpret_cast<const char*>(glGetString(GL_RENDERER)),
                                               versionText, table);
    if (!capable) {
        // The table stays on standard output; the refusal is an error.
        std::fflush(stdout);
        std::fputs("Required functionality not available on this renderer.\n", stderr);
        std::exit(EXIT_FAILURE);
    }

    if (glVersion < 1.4f) advancedGl = false;
    *viewer.postEffects = advancedGl;
    *viewer.multisampleCount = 0;
    if (extensionSupported("GL_ARB_multisample") && extensionSupported("GL_EXT_framebuffer_multisample")) {
        GLint maxSamples = 0;
        glGetIntegerv(GL_MAX_SAMPLES_EXT, &maxSamples);
        *viewer.multisampleCount = std::clamp<GLint>(maxSamples, 0, MAX_MULTISAMPLE);
    }
    std::fflush(stdout);

    loadGlEntryPoints(windowSystemLookup(), stderr);

    // glutInit has taken its own options out of argv; the parsed path still points into it.
    if (options.packagePath) openModel(options.packagePath);

    glutReshapeFunc(onReshape);
    glutDisplayFunc(onDisplay);
    glutKeyboardFunc(onKeyDown);
    glutKeyboardUpFunc(onKeyUp);
    glutSpecialFunc(onSpecialDown);
    glutSpecialUpFunc(onSpecialUp);
    glutMouseFunc(onMouseButton);
    glutMotionFunc(onMouseDrag);
    glutSpaceballMotionFunc(onSpaceballMotion);
    glutSpaceballRotateFunc(onSpaceballRotate);
    glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_CONTINUE_EXECUTION);
    glutIdleFunc(onIdle);
    if (still.active) {
        const int status = makeStill(still);
        viewer.unload();
        return status;
    }

    startConfiguredControlServer(stderr);
    glutMainLoop();

    stopControlServer();
    viewer.unload();
    return 0;
}
