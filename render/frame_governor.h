// The frame-time governor: when frames keep missing their budget, the renderer's costliest
// optional work is stepped down in a fixed order, and stepped back up once frames have been
// cheap for a while. Plain arithmetic on frame times handed in by the caller; no GL.
#pragma once

#include <cstdint>

// Quality levels, best first. Each level keeps the savings of those above it.
enum QualityLevel : int {
    QUALITY_FULL = 0,              // everything on
    QUALITY_NO_ANISOTROPY = 1,     // material textures without anisotropic filtering
    QUALITY_NO_MULTISAMPLING = 2,  // the scene target without multisampling
    QUALITY_NO_BLOOM = 3,          // no bloom and no depth of field
    QUALITY_SCALE_75 = 4,          // the scene drawn at 75 % of the window's size, scaled up
    QUALITY_SCALE_50 = 5,          // the scene at 50 %
};
inline constexpr int LOWEST_QUALITY = QUALITY_SCALE_50;

// What a level lets the renderer do.
struct QualitySettings {
    bool anisotropy = true;
    bool multisampling = true;
    bool bloomAndFocus = true;
    float renderScale = 1.0f;   // share of the window's width and height the scene is drawn at
};
QualitySettings qualitySettings(int level);
// A short name of the level, for the trace and the help overlay ("full", "no anisotropy", ...).
const char* qualityName(int level);

enum class QualityMode { Auto, High, Low };

// Frames over budget in a row that step the quality down.
inline constexpr int SLOW_FRAMES_TO_STEP_DOWN = 3;
// A frame counts as cheap below this share of the budget, leaving room for the step up.
inline constexpr float CHEAP_SHARE = 0.5f;
// Cheap frames in a row before the first step back up; a step up that is taken back soon
// doubles the wait, up to the longest.
inline constexpr int CHEAP_FRAMES_TO_STEP_UP = 60;
inline constexpr int LONGEST_WAIT_TO_STEP_UP = 60 * 32;
// Frames after a step up within which a step down counts as the step up having failed.
inline constexpr int STEP_UP_TRIAL_FRAMES = 90;

struct FrameGovernor {
    QualityMode mode = QualityMode::Auto;
    // Bit n: level n saves something on this renderer and model (full quality always counts).
    // Steps pass over the others: no anisotropy to drop on a software rasteriser, say.
    uint32_t usefulLevels = ~0u;
    uint32_t budgetMs = 50;
    int level = QUALITY_FULL;
    int slowRun = 0;               // frames over budget in a row
    int cheapRun = 0;              // cheap frames in a row
    int waitToStepUp = CHEAP_FRAMES_TO_STEP_UP;
    int framesSinceStepUp = -1;    // -1: no step up on trial
};

// A governor for ORVALIS_QUALITY ("auto", "high" or "low"; anything else is auto) and
// ORVALIS_FRAME_BUDGET_MS (a whole number of milliseconds from 1 to 10000; else 50). Null
// texts take the defaults. High pins the full quality, low the lowest.
FrameGovernor makeFrameGovernor(const char* quality, const char* budgetMs);

// Takes one drawn frame's time (from its start to its end on the caller's clock, which may
// wrap, less oneTimeMs of one-time work it did); answers whether the level changed.
bool governFrame(FrameGovernor& governor, uint32_t startMs, uint32_t endMs, uint32_t oneTimeMs = 0);
