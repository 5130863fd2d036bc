// The shell's one global record: window size, tick clock, input flags, help state, model path, title.
#pragma once

#include <array>
#include <cstdint>

#include "nav/nav_ops.h"   // the navigation flag bits: moveFlags holds 0x18F, modFlags 0x70
#include "render/engine/engine.h"

struct Viewer;

// Revision keyword text; the build number is the integer after the colon.
inline constexpr const char REVISION_KEYWORD[] = "$Rev: 4929 $";
int buildNumber();

inline constexpr uint32_t TICK_MS = 33;
// Most navigation steps one late tick runs for the ticks that were due while a frame was drawn.
inline constexpr uint32_t MAX_CATCH_UP_STEPS = 4;
// Longest time between two polls of the control server: sixteen ticks.
inline constexpr uint32_t POLL_INTERVAL_MS = 16 * TICK_MS;


struct ShellState {
    Viewer* viewer = nullptr;
    uint32_t windowWidth = 0;
    uint32_t windowHeight = 0;
    uint32_t lastTickMs = 0;
    uint32_t lastPollMs = 0;
    int32_t tickCount = 0;
    int advancedGl = 1;
    int paused = 0;
    int inputHold = 0;
    uint32_t modFlags = 0;
    uint32_t moveFlags = 0;
    PointerState pointer{0, 0, 0, 0};
    float helpLevel = 1.999f;
    int helpPresses = 0;
    const char* helpText = nullptr;
    char modelPath[1024] = {};
    char title[1024] = {};
    int menuId = 0;
    int fullScreen = 0;
    int savedWidth = 0;
    int savedHeight = 0;
    int savedX = 0;
    int savedY = 0;
    int lightingCycle = 0;
    // The short message of a switch ("Collision off"), fading from messageMs on like the help hint.
    char message[256] = {};
    uint32_t messageMs = 0;
    // The scene Tab and Shift+Tab went to last; -1 before the first.
    int tabScene = -1;
    float modelSpeed = 0.0f;     // the model's walking speed before + and - changed it
    int screenshotPending = 0;   // F12: save the next frame
};

extern ShellState shell;
