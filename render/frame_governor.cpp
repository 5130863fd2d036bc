/*
 * Turns the caller's frame times into a quality level, and a level into renderer settings.
 * makeFrameGovernor sets up the state; governFrame is then fed one frame at a time and keeps its
 * run counters, trial counter and waiting time in that struct. Stepping down takes a few slow
 * frames in a row and stepping up a much longer cheap run, so the level does not swing back and
 * forth.
 */
#include "render/frame_governor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

QualitySettings qualitySettings(int level) {
    QualitySettings s;
    s.anisotropy = level < QUALITY_NO_ANISOTROPY;
    s.multisampling = level < QUALITY_NO_MULTISAMPLING;
    s.bloomAndFocus = level < QUALITY_NO_BLOOM;
    s.renderScale = level >= QUALITY_SCALE_50 ? 0.5f : level >= QUALITY_SCALE_75 ? 0.75f : 1.0f;
    return s;
}

const char* qualityName(int level) {
    switch (level) {
    case QUALITY_FULL: return "full";
    case QUALITY_NO_ANISOTROPY: return "no anisotropy";
    case QUALITY_NO_MULTISAMPLING: return "no multisampling";
    case QUALITY_NO_BLOOM: return "no bloom or depth of field";
    case QUALITY_SCALE_75: return "scene at 75%";
    default: return "scene at 50%";
    }
}

FrameGovernor makeFrameGovernor(const char* quality, const char* budgetMs) {
    FrameGovernor g;
    if (quality && std::strcmp(quality, "high") == 0) g.mode = QualityMode::High;
    if (quality && std::strcmp(quality, "low") == 0) g.mode = QualityMode::Low;
    if (g.mode == QualityMode::Low) g.level = LOWEST_QUALITY;
    if (budgetMs && *budgetMs) {
        char* end = nullptr;
        // strtol stops at the first character it cannot read, so the end test rejects a text such
        // as 50ms, and numbers too large for it fail the range test.
        const long ms = std::strtol(budgetMs, &end, 10);
        if (*end == '\0' && ms >= 1 && ms <= 10000) g.budgetMs = uint32_t(ms);
    }
    return g;
}

namespace {

bool useful(const FrameGovernor& g, int level) { return level == QUALITY_FULL || (g.usefulLevels >> level) & 1u; }

// The next level below (delta 1) or above (delta -1) that saves something; level itself when
// there is none.
int nextUsefulLevel(const FrameGovernor& g, int level, int delta) {
    for (int l = level + delta; l >= QUALITY_FULL && l <= LOWEST_QUALITY; l += delta)
        if (useful(g, l)) return l;
    return level;
}

}  // namespace

bool governFrame(FrameGovernor& g, uint32_t startMs, uint32_t endMs, uint32_t oneTimeMs) {
    if (g.mode != QualityMode::Auto) return false;
    // Unsigned subtraction stays right across a clock wrap: from 0xFFFFFFF0 to 0x10 gives 32.
    const uint32_t elapsed = endMs - startMs;
    const uint32_t frameMs = elapsed > oneTimeMs ? elapsed - oneTimeMs : 0;
    const bool slow = frameMs > g.budgetMs;
    // With a budget of 50, 51 ms is slow and 24 ms cheap; 25 to 50 ms is neither and ends both
    // runs.
    const bool cheap = float(frameMs) < float(g.budgetMs) * CHEAP_SHARE;
    g.slowRun = slow ? g.slowRun + 1 : 0;
    g.cheapRun = cheap ? g.cheapRun + 1 : 0;
    if (g.framesSinceStepUp >= 0 && ++g.framesSinceStepUp > STEP_UP_TRIAL_FRAMES) {
        // The step up held: the next one may come as soon as the first did.
        g.framesSinceStepUp = -1;
        g.waitToStepUp = CHEAP_FRAMES_TO_STEP_UP;
    }

    const int below = nextUsefulLevel(g, g.level, 1), above = nextUsefulLevel(g, g.level, -1);
    if (g.slowRun >= SLOW_FRAMES_TO_STEP_DOWN && below != g.level) {
        // A step down during the trial doubles the wait: 60, 120, 240 and so on, capped at 1920.
        if (g.framesSinceStepUp >= 0) g.waitToStepUp = std::min(g.waitToStepUp * 2, LONGEST_WAIT_TO_STEP_UP);
        g.framesSinceStepUp = -1;
        g.level = below;
        g.slowRun = g.cheapRun = 0;
        return true;
    }
    if (g.cheapRun >= g.waitToStepUp && g.level > QUALITY_FULL) {
        g.level = above == g.level ? QUALITY_FULL : above;
        g.slowRun = g.cheapRun = 0;
        g.framesSinceStepUp = 0;
        return true;
    }
    return false;
}
