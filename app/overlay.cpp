/*
 * Opens a model for the shell and draws the text laid over each frame. openModel leaves the path,
 * title, scenes menu and help text in the global shell record, and drawOverlay reads them from
 * there. An empty shell.modelPath means that no model is open, and then only the title is drawn.
 * shell.viewer must be set before a model is opened, and drawing needs a current GL context and
 * the window's size in shell.window.
 */
#include "app/overlay.h"

#include <GL/freeglut.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "app/shell_state.h"
#include "render/viewer.h"
#include "common/platform.h"
#include "render/frame_governor.h"

const char BUILT_IN_HELP_TEXT[] =
    "Look              Left mouse\n"
    "Dolly             Middle mouse\n"
    "Scenes            Right mouse\n"
    "Orbit             Ctrl+Left mouse\n"
    "Forward, back     Wheel\n"
    "Up, down          Page Up, Page Down\n"
    "Walking speed     + -\n"
    "Forward           W\n"
    "Left              A\n"
    "Back              S\n"
    "Right             D\n"
    "\n"
    "Reset View        R\n"
    "Next, prev. scene Tab, Shift+Tab\n"
    "Toggle Posteffect P\n"
    "Toggle Fullscreen F\n"
    "Toggle Lighting   L\n"
    "Toggle Collision  C\n"
    "Walk or fly       G\n"
    "Screenshot        F12\n"
    "Toggle Help Info  F1\n"
    "Quit              Escape\n";

namespace {

constexpr size_t HELP_FILE_LIMIT = 4095;
constexpr size_t SHORT_PATH = 50;

// Owns the text that shell.help.helpText points to once a help file has been read, so it must live
// as long as that pointer is used.
std::unique_ptr<char[]> helpFileText;

void loadHelpText(const char* modelPath) {
    // Set first for two reasons: a missing file leaves the built-in text in place, and the pointer
    // no longer refers to the old buffer when a new one replaces it below.
    shell.help.helpText = BUILT_IN_HELP_TEXT;
    const std::string path = helpFilePath(modelPath);
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return;
    helpFileText = std::make_unique<char[]>(HELP_FILE_LIMIT + 1);   // zero-filled
    // A longer file is cut at 4095 bytes, which leaves room for the closing zero.
    const size_t n = std::fread(helpFileText.get(), 1, HELP_FILE_LIMIT, f);
    helpFileText[n] = '\0';
    std::fclose(f);
    shell.help.helpText = helpFileText.get();
}

void buildScenesMenu() {
    Viewer& viewer = *shell.viewer;
    // The new menu becomes GLUT's current one, so the entries and the attachment below apply to
    // it. Each entry's value reaches onSceneMenu: -1 for the animation, otherwise the scene's
    // index from 0.
    shell.window.menuId = glutCreateMenu(onSceneMenu);
    glutAddMenuEntry("Play Animation", -1);
    int added = 0;
    for (int i = 0;; ++i) {
        const auto name = viewer.sceneName(i);
        if (!name) break;
        glutAddMenuEntry(std::string(*name).c_str(), i);
        ++added;
    }
    // Without scenes the menu exists but the right button turns the view like the left.
    if (added > 0) glutAttachMenu(GLUT_RIGHT_BUTTON);
}

}  // namespace

std::string helpQualityLine(int level) {
    std::string line = "\nQuality           ";
    line += qualityName(level);
    line += '\n';
    return line;
}

std::string failedOpenTitle(std::string_view error, std::string_view path) {
    std::string title(error);
    if (path.size() <= SHORT_PATH) {
        title += " - ";
        title += path;
    } else {
        title += " - ...";
        // A path of 60 bytes loses its first 10 and follows the error text as " - ..." and its
        // last 50 bytes.
        title += path.substr(path.size() - SHORT_PATH);
    }
    return title;
}

// The separator is kept: "models/a.pkg" gives "models/ovphelp.txt". A backslash counts only when
// there is no '/', and a bare file name gives a help file in the current folder.
std::string helpFilePath(std::string_view modelPath) {
    size_t cut = modelPath.rfind('/');
    if (cut == std::string_view::npos) cut = modelPath.rfind('\\');
    if (cut == std::string_view::npos) return "ovphelp.txt";
    return std::string(modelPath.substr(0, cut + 1)) + "ovphelp.txt";
}

void openModel(const char* path) {
    shell.clock.paused = false;
    shell.input.inputHold = true;
    std::snprintf(shell.modelPath, sizeof shell.modelPath, "%s", path);
    std::snprintf(shell.window.title, sizeof shell.window.title, "Orvalis Player - %-.256s", shell.modelPath);

    // A returned value is the error text; an empty result means the model is open.
    if (const auto error = shell.viewer->open(shell.modelPath)) {
        const std::string title = failedOpenTitle(*error, shell.modelPath);
        std::snprintf(shell.window.title, sizeof shell.window.title, "%s", title.c_str());
        // Cleared only after the title has been built from it. The empty path makes drawOverlay
        // show that title in the window.
        shell.modelPath[0] = '\0';
    } else {
        buildScenesMenu();
    }
    glutSetWindowTitle(shell.window.title);
    // Uses the argument, because shell.modelPath is empty after a failed open.
    loadHelpText(path);
}

void onSceneMenu(int value) {
    if (value == -1)
        shell.viewer->playAnimation();
    else {
        shell.viewer->goToScene(value);
        shell.input.tabScene = value;   // Tab goes on from here
    }
    // The pointer's travel to the menu must not turn the view.
    shell.input.inputHold = true;
    shell.input.pointer.anchorX = shell.input.pointer.x;
    shell.input.pointer.anchorY = shell.input.pointer.y;
}

// A level from 0 to 1 is already fading out, and a press leaves it alone.
void toggleHelp() {
    if (shell.help.helpLevel < 0.0f)
        shell.help.helpLevel = 2.0f;   // shown and not fading
    else if (shell.help.helpLevel > 1.0f)
        shell.help.helpLevel = 1.0f;   // starts to fade
}

void showMessage(const char* text) {
    std::snprintf(shell.help.message, sizeof shell.help.message, "%s", text);
    shell.help.messageMs = clockMs();
}

// The unsigned difference stays right when the millisecond counter wraps. After 660 ms, 20 ticks
// have passed and the level is 0.999; it reaches 0 after about 1.3 seconds.
float messageLevel(uint32_t shownMs, uint32_t nowMs) {
    const float ticks = static_cast<float>(nowMs - shownMs) / static_cast<float>(TICK_MS);
    return 1.999f - 0.05f * ticks;
}

void drawOverlay() {
    if (shell.modelPath[0] != '\0') {
        if (shell.help.helpLevel > 0.0f) {
            // Before the first F1 only the hint is shown, not the help text.
            std::string text = shell.help.helpPresses == 0 ? "HELP INFO    F1" : shell.help.helpText;
            if (shell.help.helpPresses != 0) text += helpQualityLine(shell.viewer->engine().governor.level);
            drawOverlayText(10, static_cast<int>(shell.window.windowHeight) - 20, text.c_str(), shell.help.helpLevel - 1.0f);
        }
        const float level = shell.help.message[0] ? messageLevel(shell.help.messageMs, clockMs()) : 0.0f;
        if (level > 0.0f) {
            // The font is 9 pixels wide: a message of 20 characters takes 180, so in a window of
            // 800 it starts at x = 310.
            const int width = 9 * static_cast<int>(std::strlen(shell.help.message));
            drawOverlayText((static_cast<int>(shell.window.windowWidth) - width) / 2, 40, shell.help.message, level - 1.0f);
        }
        return;
    }
    const uint32_t titleWidth = 10u * static_cast<uint32_t>(std::strlen(shell.window.title));
    const uint32_t x = (shell.window.windowWidth - titleWidth) / 2u;
    drawOverlayText(static_cast<int>(x), static_cast<int>(shell.window.windowHeight / 2u), shell.window.title, 0.0f);
}

void drawOverlayText(int x, int y, const char* text, float fade) {
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    // One unit is one pixel, with the origin at the bottom left, so y grows upwards.
    glOrtho(0.0, double(shell.window.windowWidth), 0.0, double(shell.window.windowHeight), -1.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    // Whatever the frame left enabled (fog, texturing, lighting) must not tint the text.
    glPushAttrib(GL_ENABLE_BIT);
    glDisable(GL_FOG);
    glDisable(GL_LIGHTING);
    glDisable(GL_TEXTURE_2D);
    glDisable(GL_STENCIL_TEST);

    glDisable(GL_DEPTH_TEST);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // GL clamps alpha to 1. Callers pass their level minus 1, so the shadow stays opaque down to
    // level 1 and fades below it.
    glColor4f(0.0f, 0.0f, 0.0f, fade + 1.0f);
    drawTextLines(x + 1, y - 1, text);   // shadow one pixel right and down
    glColor4f(1.0f, 0.8f, 0.0f, fade + 0.8f);
    drawTextLines(x, y, text);

    glPopAttrib();
    // Depth testing is on after this call, whatever the restored state held.
    glEnable(GL_DEPTH_TEST);
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
}

void drawTextLines(int x, int y, const char* text) {
    // The raster position takes on the current colour, so glColor must be called before this
    // function. Each character then moves the position on by its own width.
    glRasterPos2i(x, y);
    // Read as unsigned so that bytes above 127 fail the range test below; they are skipped and
    // take no space.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p == '\n') {
            y -= 18;
            glRasterPos2i(x, y);
        } else if (*p <= 127) {
            glutBitmapCharacter(GLUT_BITMAP_9_BY_15, *p);
        }
    }
}
