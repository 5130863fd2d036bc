/*
 * Turns GLUT's key, mouse and spaceball events into changes to the global shell record, and calls
 * the Viewer directly for scenes, presses and spaceball input. Movement keys hold bits in
 * moveFlags from press to release, while modifiers are read afresh into modFlags on key and button
 * presses. The tick later passes both sets to the Viewer's step. Handlers use shell.viewer without
 * a check, so it must be set before events arrive.
 */
#include "app/input.h"

#include <GL/freeglut.h>

#include <cctype>
#include <cstdlib>

#include "app/overlay.h"
#include "app/shell_state.h"
#include "app/viewer.h"
#include "remote/control_server.h"

namespace {

// std::exit leaves from inside a GLUT callback, so glutMainLoop never returns to runPlayer; the
// server and the model are therefore shut down here first.
[[noreturn]] void quit() {
    stopControlServer();
    shell.viewer->unload();
    std::exit(0);
}

void toggleFullScreen() {
    shell.fullScreen = !shell.fullScreen;
    if (shell.fullScreen) {
        // The size is saved before glutFullScreen, because the reshape that follows overwrites
        // windowWidth and windowHeight.
        shell.savedWidth = static_cast<int>(shell.windowWidth);
        shell.savedHeight = static_cast<int>(shell.windowHeight);
        glutFullScreen();
        glutSetCursor(GLUT_CURSOR_NONE);
    } else {
        glutReshapeWindow(shell.savedWidth, shell.savedHeight);
        glutSetCursor(GLUT_CURSOR_INHERIT);
    }
}

void cycleLighting() {
    // Runs 0, 1, 2, 0: step 1 sets only lightingAlt, step 2 only fullBright, which then holds 2
    // rather than 1.
    shell.lightingCycle = (shell.lightingCycle + 1) % 3;
    *shell.viewer->lightingAlt = shell.lightingCycle & 1;
    *shell.viewer->fullBright = shell.lightingCycle & 2;
}

uint32_t movementBit(unsigned char key) {
    // Lower-casing lets a release clear the bit even when Shift or Caps Lock changed since the
    // press.
    switch (std::tolower(key)) {
        case 'w': return NAV_FORWARD;
        case 's': return NAV_BACK;
        case 'a': return NAV_LEFT;
        case 'd': return NAV_RIGHT;
        default: return 0;
    }
}

uint32_t arrowBit(int key) {
    switch (key) {
        case GLUT_KEY_LEFT: return NAV_LEFT;
        case GLUT_KEY_UP: return NAV_FORWARD;
        case GLUT_KEY_RIGHT: return NAV_RIGHT;
        case GLUT_KEY_DOWN: return NAV_BACK;
        default: return 0;
    }
}

}  // namespace

void onKeyDown(unsigned char key, int, int) {
    const int mods = glutGetModifiers();
    shell.modFlags = 0;
    if (mods & GLUT_ACTIVE_SHIFT) shell.modFlags |= NAV_PAN;
    if (mods & GLUT_ACTIVE_CTRL) shell.modFlags |= NAV_ORBIT;
    if (mods & GLUT_ACTIVE_ALT) shell.modFlags |= NAV_OTHER;

    Viewer& viewer = *shell.viewer;
    const int k = std::tolower(key);
    if (key == 27 || k == 'q') quit();
    if (const uint32_t bit = movementBit(key)) {
        shell.moveFlags |= bit;
    } else if (k == 'c') {
        *viewer.collision = !*viewer.collision;
    } else if (k == 'f') {
        toggleFullScreen();
    } else if (k == 'l') {
        cycleLighting();
    } else if (k == 'p') {
        if (shell.advancedGl) *viewer.postEffects = !*viewer.postEffects;
    } else if (k == 'r') {
        viewer.selectScene(-1);
        shell.inputHold = 1;
    } else if (key >= '1' && key <= '9') {
        // Key '1' selects scene 0 and key '9' scene 8.
        viewer.selectScene(key - '1');
        shell.inputHold = 1;
    }
    // Until the first tick nothing redraws by itself.
    if (shell.tickCount == 0) glutPostRedisplay();
}

void onKeyUp(unsigned char key, int, int) {
    shell.modFlags = 0;
    // For a key that moves nothing the bit is 0, and the mask leaves moveFlags as it was.
    shell.moveFlags &= ~movementBit(key);
}

void onSpecialDown(int key, int, int) { shell.moveFlags |= arrowBit(key); }

void onSpecialUp(int key, int, int) {
    shell.modFlags = 0;
    if (key == GLUT_KEY_F1) {
        // F1 acts on release, not on press.
        toggleHelp();
        shell.helpPresses += 1;
        shell.inputHold = 1;
        return;
    }
    shell.moveFlags &= ~arrowBit(key);
}

void onMouseButton(int button, int state, int x, int y) {
    shell.modFlags = 0;
    if (state != GLUT_DOWN) return;
    const int mods = glutGetModifiers();
    if (mods & GLUT_ACTIVE_SHIFT) shell.modFlags |= NAV_PAN;
    if (mods & GLUT_ACTIVE_CTRL) shell.modFlags |= NAV_OTHER;
    if (mods & GLUT_ACTIVE_ALT) shell.modFlags |= NAV_ORBIT;
    if (button == GLUT_MIDDLE_BUTTON) shell.modFlags |= NAV_PAN;

    const float fx = static_cast<float>(x);
    const float fy = static_cast<float>(y);
    // Both coordinate pairs start at the press point, so a new drag begins with no travel.
    shell.pointer = {fx, fy, fx, fy};
    const float w = static_cast<float>(shell.windowWidth);
    const float h = static_cast<float>(shell.windowHeight);
    if (w <= 0.0f || h <= 0.0f) return;
    // Maps pixels to -1 .. 1 with y growing downwards: in an 800 x 600 window, (600, 150) becomes
    // (0.5, -0.5).
    shell.viewer->press(2.0f * fx / w - 1.0f, 2.0f * fy / h - 1.0f, w / h, shell.modFlags);
}

void onMouseDrag(int x, int y) {
    // The hold lasts until a tick that is not paused clears it; drags before that are dropped.
    if (shell.inputHold) return;
    shell.pointer[0] = static_cast<float>(x);
    shell.pointer[1] = static_cast<float>(y);
}

void onSpaceballMotion(int x, int y, int z) {
    shell.viewer->spaceballMove(float(x), float(y), float(z), shell.moveFlags);
}

void onSpaceballRotate(int x, int y, int z) {
    shell.viewer->spaceballTurn(float(x), float(y), float(z), shell.moveFlags);
}
