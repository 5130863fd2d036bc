// The shell's one global record: the viewer, the model path, and its window, clock, input and help groups.
#pragma once

#include <cstdint>

#include "nav/nav_ops.h"   // the navigation flag bits: moveFlags holds 0x18F, modFlags 0x70
#include "remote/endpoints.h"
#include "render/engine/engine.h"

struct Viewer;


inline constexpr uint32_t TICK_MS = 33;
// Most navigation steps one late tick runs for the ticks that were due while a frame was drawn.
inline constexpr uint32_t MAX_CATCH_UP_STEPS = 4;
// Longest time between two polls of the control server: sixteen ticks.
inline constexpr uint32_t POLL_INTERVAL_MS = 16 * TICK_MS;

// The window and its title.
struct ShellWindow {
    uint32_t windowWidth = 0;
    uint32_t windowHeight = 0;
    char title[1024] = {};
    int menuId = 0;   // the scenes pop-up menu
    bool fullScreen = false;
    // The window's size and place before it went full screen.
    int savedWidth = 0;
    int savedHeight = 0;
    int savedX = 0;
    int savedY = 0;
};

// The tick clock.
struct ShellClock {
    uint32_t lastTickMs = 0;
    uint32_t lastPollMs = 0;
    int32_t tickCount = 0;
    bool paused = false;   // only the clock, the count and the polling go on
};

// What the keys, the buttons and the pointer left for the next tick.
struct ShellInput {
    bool inputHold = false;   // while set, pointer motion is ignored
    uint32_t modFlags = 0;
    uint32_t moveFlags = 0;
    PointerState pointer;
    // The scene Tab and Shift+Tab went to last; -1 before the first.
    int tabScene = -1;
    int lightingCycle = 0;       // key L: 0, 1, 2
    float modelSpeed = 0.0f;     // the model's walking speed before + and - changed it
};

// The help overlay and the short message of a switch ("Collision off"), which fades from
// messageMs on like the help hint.
struct ShellHelp {
    float helpLevel = 1.999f;
    int helpPresses = 0;
    const char* helpText = nullptr;
    char message[256] = {};
    uint32_t messageMs = 0;
};

struct ShellState {
    Viewer* viewer = nullptr;
    char modelPath[1024] = {};
    bool screenshotPending = false;   // F12: save the next frame
    ShellWindow window;
    ShellClock clock;
    ShellInput input;
    ShellHelp help;
};

extern ShellState shell;

// The control server's view of the shell: its viewer, clock, model path and window.
ControlTarget controlTargetOf(ShellState& s);
