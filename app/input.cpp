#include "app/input.h"

#include <GL/freeglut.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "app/overlay.h"
#include "app/shell_state.h"
#include "render/viewer.h"
#include "remote/control_server.h"
#include "render/gl_resources.h"

namespace {

// The wheel's buttons as the window system numbers them, and the walking steps of one notch.
constexpr int WHEEL_UP = 3;
constexpr int WHEEL_DOWN = 4;
constexpr float WHEEL_STEPS = 5.0f;

// std::exit leaves from inside a GLUT callback, so glutMainLoop never returns to runPlayer; the
// server and the model are therefore shut down here first.
[[noreturn]] void quit() {
    stopControlServer();
    shell.viewer->unload();
    std::exit(0);
}

void toggleFullScreen() {
    shell.window.fullScreen = !shell.window.fullScreen;
    if (shell.window.fullScreen) {
        shell.window.savedWidth = static_cast<int>(shell.window.windowWidth);
        shell.window.savedHeight = static_cast<int>(shell.window.windowHeight);
        shell.window.savedX = glutGet(GLUT_WINDOW_X);
        shell.window.savedY = glutGet(GLUT_WINDOW_Y);
        // The screen's whole area from its origin; the window system's own full-screen request
        // leaves the window where it was without a window manager to honour it.
        glutPositionWindow(0, 0);
        glutReshapeWindow(glutGet(GLUT_SCREEN_WIDTH), glutGet(GLUT_SCREEN_HEIGHT));
        glutFullScreen();
        glutSetCursor(GLUT_CURSOR_NONE);
    } else {
        glutLeaveFullScreen();
        glutPositionWindow(shell.window.savedX, shell.window.savedY);
        glutReshapeWindow(shell.window.savedWidth, shell.window.savedHeight);
        glutSetCursor(GLUT_CURSOR_INHERIT);
    }
}

void cycleLighting() {
    shell.input.lightingCycle = (shell.input.lightingCycle + 1) % 3;
    *shell.viewer->lightingAlt = shell.input.lightingCycle & 1;
    *shell.viewer->fullBright = shell.input.lightingCycle & 2;
    const char* names[] = {"Normal lighting", "Light maps only", "Full bright"};
    showMessage(names[shell.input.lightingCycle]);
}

bool restricted() { return (shell.viewer->engine().nav.navFlags & NAV_RESTRICTED) != 0; }

void toggleCollision() {
    *shell.viewer->collision = !*shell.viewer->collision;
    // A restricted model puts its own setting back at the next step.
    if (!restricted()) showMessage(*shell.viewer->collision ? "Collision on" : "Collision off");
}

void switchWalking() {
    if (const auto walking = shell.viewer->engine().switchWalking())
        showMessage(*walking ? "Walking (gravity on)" : "Flying (gravity off)");
}

// + and - change the walking speed by a quarter; the message gives it against the model's own.
void changeSpeed(int direction) {
    Engine& e = shell.viewer->engine();
    if (!e.holdsModel()) return;
    if (shell.input.modelSpeed <= 0.0f) shell.input.modelSpeed = e.nav.moveSpeed;
    const float factor = direction > 0 ? 1.25f : 0.8f;
    const float next = e.nav.moveSpeed * factor;
    if (next > shell.input.modelSpeed * 64.0f || next < shell.input.modelSpeed / 64.0f) return;
    e.nav.moveSpeed = next;
    char text[64];
    std::snprintf(text, sizeof text, "Walking speed %.0f %%", 100.0 * double(next / shell.input.modelSpeed));
    showMessage(text);
}

// Tab, and Shift+Tab or Backspace: the next or previous saved scene, flown to and stayed at.
void stepScene(int direction) {
    Viewer& viewer = *shell.viewer;
    const int count = std::min(viewer.engine().sceneCount(), MAX_SCENES);
    if (count <= 0) return;
    const int from = shell.input.tabScene < 0 ? (direction > 0 ? -1 : 0) : shell.input.tabScene;
    shell.input.tabScene = ((from + direction) % count + count) % count;
    viewer.goToScene(shell.input.tabScene);
    shell.input.inputHold = true;
}

// The key a character stands for: Ctrl turns letters into control characters (Ctrl+W arrives
// as 0x17) and Shift into capitals, and both map back to the lower-case letter. Tab, Enter,
// Backspace and line feed, which share codes with Ctrl+I, M, H and J, stay as they are.
int keyOf(unsigned char key) {
    if (key >= 1 && key <= 26 && key != '\t' && key != '\r' && key != '\b' && key != '\n') return 'a' + key - 1;
    return std::tolower(key);
}

uint32_t movementBit(int key) {
    switch (key) {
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
        case GLUT_KEY_PAGE_UP: return NAV_UP;
        case GLUT_KEY_PAGE_DOWN: return NAV_DOWN;
        default: return 0;
    }
}

}  // namespace

void onKeyDown(unsigned char key, int, int) {
    const int mods = glutGetModifiers();
    shell.input.modFlags = 0;
    if (mods & GLUT_ACTIVE_SHIFT) shell.input.modFlags |= NAV_PAN;
    if (mods & GLUT_ACTIVE_CTRL) shell.input.modFlags |= NAV_ORBIT;
    if (mods & GLUT_ACTIVE_ALT) shell.input.modFlags |= NAV_OTHER;

    Viewer& viewer = *shell.viewer;
    const int k = keyOf(key);
    if (key == 27 || k == 'q') quit();
    if (const uint32_t bit = movementBit(k)) {
        shell.input.moveFlags |= bit;
    } else if (k == 'c') {
        toggleCollision();
    } else if (k == 'f') {
        toggleFullScreen();
    } else if (k == 'l') {
        cycleLighting();
    } else if (k == 'p') {
        if (advancedGl) {
            *viewer.postEffects = !*viewer.postEffects;
            showMessage(*viewer.postEffects ? "Post effects on" : "Post effects off");
        }
    } else if (k == 'g') {
        switchWalking();
    } else if (k == '+' || k == '=') {
        changeSpeed(1);
    } else if (k == '-' || k == '_') {
        changeSpeed(-1);
    } else if (key == '\t') {
        stepScene((shell.input.modFlags & NAV_PAN) ? -1 : 1);
        // Shift chose the direction; held on while Tab is down it would count as input and stop
        // the flight the moment the next tick runs.
        shell.input.modFlags = 0;
    } else if (key == '\b') {
        // Backspace goes back a scene too, with keyboards that have no Tab key within reach.
        stepScene(-1);
    } else if (k == 'r') {
        viewer.selectScene(-1);
        shell.input.tabScene = -1;
        shell.input.inputHold = true;
    } else if (key >= '1' && key <= '9') {
        viewer.selectScene(key - '1');
        shell.input.tabScene = key - '1';   // Tab goes on from here
        shell.input.inputHold = true;
    }
    // Until the first tick nothing redraws by itself.
    if (shell.clock.tickCount == 0) glutPostRedisplay();
}

void onKeyUp(unsigned char key, int, int) {
    shell.input.modFlags = 0;
    shell.input.moveFlags &= ~movementBit(keyOf(key));
}

void onSpecialDown(int key, int, int) {
    shell.input.moveFlags |= arrowBit(key);
    if (key == GLUT_KEY_F12) {
        shell.screenshotPending = true;
        glutPostRedisplay();
    }
}

void onSpecialUp(int key, int, int) {
    shell.input.modFlags = 0;
    if (key == GLUT_KEY_F1) {
        // F1 acts on release, not on press.
        toggleHelp();
        shell.help.helpPresses += 1;
        shell.input.inputHold = true;
        return;
    }
    shell.input.moveFlags &= ~arrowBit(key);
}

void onMouseButton(int button, int state, int x, int y) {
    // The wheel's steps come as presses and releases of buttons 3 and up; they are no presses:
    // each step up or down moves the eye forward or back along the view.
    if (button >= WHEEL_UP) {
        if (state == GLUT_DOWN && (button == WHEEL_UP || button == WHEEL_DOWN))
            shell.viewer->engine().dolly(button == WHEEL_UP ? WHEEL_STEPS : -WHEEL_STEPS);
        return;
    }
    shell.input.modFlags = 0;
    if (state != GLUT_DOWN) return;
    const int mods = glutGetModifiers();
    if (mods & GLUT_ACTIVE_SHIFT) shell.input.modFlags |= NAV_PAN;
    if (mods & GLUT_ACTIVE_CTRL) shell.input.modFlags |= NAV_OTHER;
    if (mods & GLUT_ACTIVE_ALT) shell.input.modFlags |= NAV_ORBIT;
    if (button == GLUT_MIDDLE_BUTTON) shell.input.modFlags |= NAV_PAN;
    // Ctrl+left drag orbits too (many desktops take Alt+drag to move windows); with nothing
    // under the pointer it orbits about the model's centre.
    if (button == GLUT_LEFT_BUTTON && (mods & GLUT_ACTIVE_CTRL)) shell.input.modFlags |= NAV_ORBIT;

    const float fx = static_cast<float>(x);
    const float fy = static_cast<float>(y);
    shell.input.pointer = {fx, fy, fx, fy};
    const float w = static_cast<float>(shell.window.windowWidth);
    const float h = static_cast<float>(shell.window.windowHeight);
    if (w <= 0.0f || h <= 0.0f) return;
    shell.viewer->press(2.0f * fx / w - 1.0f, 2.0f * fy / h - 1.0f, w / h, shell.input.modFlags);
}

void onMouseDrag(int x, int y) {
    if (shell.input.inputHold) return;
    shell.input.pointer.x = static_cast<float>(x);
    shell.input.pointer.y = static_cast<float>(y);
}

void onSpaceballMotion(int x, int y, int z) {
    shell.viewer->spaceballMove(float(x), float(y), float(z), shell.input.moveFlags);
}

void onSpaceballRotate(int x, int y, int z) {
    shell.viewer->spaceballTurn(float(x), float(y), float(z), shell.input.moveFlags);
}
