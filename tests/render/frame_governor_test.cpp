#include "render/frame_governor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace {

// Feeds frames of the given lengths through the governor on a clock of its own, as the player's
// display callback does; answers the level after each frame.
struct FrameClock {
    uint32_t now = 1000;
    std::vector<int> run(FrameGovernor& g, uint32_t frameMs, int frames) {
        std::vector<int> levels;
        for (int i = 0; i < frames; ++i) {
            const uint32_t start = now;
            now += frameMs;
            governFrame(g, start, now);
            now += 33;   // the paced gap to the next frame
            levels.push_back(g.level);
        }
        return levels;
    }
};

TEST(FrameGovernor, SlowRunsStepDownAndSingleSlowFramesDoNothing) {
    struct Case {
        const char* what;
        std::vector<uint32_t> frames;
        int expectedLevel;
    };
    const Case cases[] = {
        {"one slow frame", {120}, QUALITY_FULL},
        {"two slow frames", {120, 90}, QUALITY_FULL},
        {"slow frames broken by a normal one", {120, 90, 30, 120, 90, 30}, QUALITY_FULL},
        {"three slow frames", {120, 90, 51}, QUALITY_NO_ANISOTROPY},
        {"a frame exactly at the budget is not slow", {50, 50, 50, 50}, QUALITY_FULL},
        {"six slow frames", {80, 80, 80, 80, 80, 80}, QUALITY_NO_MULTISAMPLING},
        {"a long stall", std::vector<uint32_t>(40, 5000), LOWEST_QUALITY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameGovernor g = makeFrameGovernor(nullptr, nullptr);
        FrameClock clock;
        for (uint32_t ms : c.frames) clock.run(g, ms, 1);
        EXPECT_EQ(g.level, c.expectedLevel);
    }
}

TEST(FrameGovernor, CheapRunsStepBackUpAndMiddlingFramesHold) {
    FrameGovernor g = makeFrameGovernor(nullptr, nullptr);
    FrameClock clock;
    clock.run(g, 200, 2 * SLOW_FRAMES_TO_STEP_DOWN);
    ASSERT_EQ(g.level, QUALITY_NO_MULTISAMPLING);

    // Frames under the budget but above the cheap share neither step down nor up.
    clock.run(g, 40, 5 * CHEAP_FRAMES_TO_STEP_UP);
    EXPECT_EQ(g.level, QUALITY_NO_MULTISAMPLING);

    // Cheap frames: one level back after the wait, and so on.
    const std::vector<int> levels = clock.run(g, 10, 2 * CHEAP_FRAMES_TO_STEP_UP);
    EXPECT_EQ(levels[size_t(CHEAP_FRAMES_TO_STEP_UP) - 2], QUALITY_NO_MULTISAMPLING);
    EXPECT_EQ(levels[size_t(CHEAP_FRAMES_TO_STEP_UP) - 1], QUALITY_NO_ANISOTROPY);
    EXPECT_EQ(levels.back(), QUALITY_FULL);
    clock.run(g, 10, 10 * CHEAP_FRAMES_TO_STEP_UP);
    EXPECT_EQ(g.level, QUALITY_FULL) << "nothing above full";
}

TEST(FrameGovernor, ViewThatOnlyFitsOneLevelDownSettlesWithoutOscillating) {
    // Full quality costs 70 ms a frame, one level down 15 ms: each step back up fails at once.
    FrameGovernor g = makeFrameGovernor(nullptr, nullptr);
    FrameClock clock;
    int changes = 0;
    int previous = g.level;
    int framesAtFull = 0;
    const int total = 20000;
    for (int i = 0; i < total; ++i) {
        clock.run(g, g.level == QUALITY_FULL ? 70 : 15, 1);
        if (g.level != previous) ++changes;
        if (g.level == QUALITY_FULL) ++framesAtFull;
        previous = g.level;
    }
    EXPECT_GE(g.level, QUALITY_NO_ANISOTROPY);
    EXPECT_LT(changes, 40) << "each failed step up doubles the wait before the next";
    EXPECT_LT(framesAtFull, total / 100) << "slow frames are rare once settled";
}

TEST(FrameGovernor, StepUpThatHoldsResetsTheWait) {
    FrameGovernor g = makeFrameGovernor(nullptr, nullptr);
    FrameClock clock;
    clock.run(g, 100, SLOW_FRAMES_TO_STEP_DOWN);
    clock.run(g, 10, CHEAP_FRAMES_TO_STEP_UP);
    ASSERT_EQ(g.level, QUALITY_FULL);
    clock.run(g, 100, SLOW_FRAMES_TO_STEP_DOWN);   // at once: the step up failed
    EXPECT_EQ(g.waitToStepUp, 2 * CHEAP_FRAMES_TO_STEP_UP);
    clock.run(g, 10, 2 * CHEAP_FRAMES_TO_STEP_UP + STEP_UP_TRIAL_FRAMES + 1);
    EXPECT_EQ(g.level, QUALITY_FULL);
    EXPECT_EQ(g.waitToStepUp, CHEAP_FRAMES_TO_STEP_UP) << "a step up that held";
}

TEST(FrameGovernor, PinnedModesNeverChange) {
    for (const char* mode : {"high", "low"}) {
        SCOPED_TRACE(mode);
        FrameGovernor g = makeFrameGovernor(mode, nullptr);
        const int pinned = g.level;
        EXPECT_EQ(pinned, std::string_view(mode) == "high" ? QUALITY_FULL : LOWEST_QUALITY);
        FrameClock clock;
        clock.run(g, 500, 20);
        clock.run(g, 1, 2000);
        EXPECT_EQ(g.level, pinned);
    }
}

TEST(FrameGovernor, SettingsFromTheEnvironmentTexts) {
    struct Case {
        const char* quality;
        const char* budget;
        QualityMode mode;
        uint32_t budgetMs;
    };
    const Case cases[] = {
        {nullptr, nullptr, QualityMode::Auto, 50}, {"auto", "20", QualityMode::Auto, 20},
        {"high", "100", QualityMode::High, 100},   {"low", "", QualityMode::Low, 50},
        {"HIGH", "0", QualityMode::Auto, 50},      {"medium", "-5", QualityMode::Auto, 50},
        {"auto", "16ms", QualityMode::Auto, 50},   {"auto", "99999", QualityMode::Auto, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.quality ? c.quality : "(unset)") << " / "
                                          << (c.budget ? c.budget : "(unset)"));
        const FrameGovernor g = makeFrameGovernor(c.quality, c.budget);
        EXPECT_EQ(g.mode, c.mode);
        EXPECT_EQ(g.budgetMs, c.budgetMs);
    }
}

TEST(FrameGovernor, FrameTimesSurviveTheClockWrapping) {
    FrameGovernor g = makeFrameGovernor(nullptr, nullptr);
    for (int i = 0; i < SLOW_FRAMES_TO_STEP_DOWN; ++i) governFrame(g, 0xFFFFFFF0u, 0x00000010u);   // 32 ms each
    EXPECT_EQ(g.level, QUALITY_FULL);
    for (int i = 0; i < SLOW_FRAMES_TO_STEP_DOWN; ++i) governFrame(g, 0xFFFFFFF0u, 0x00000050u);   // 96 ms each
    EXPECT_EQ(g.level, QUALITY_NO_ANISOTROPY);
}

TEST(FrameGovernor, EachLevelKeepsTheSavingsOfTheLevelsAboveIt) {
    const QualitySettings full = qualitySettings(QUALITY_FULL);
    EXPECT_TRUE(full.anisotropy && full.multisampling && full.bloomAndFocus);
    EXPECT_EQ(full.renderScale, 1.0f);
    for (int level = QUALITY_NO_ANISOTROPY; level <= LOWEST_QUALITY; ++level) {
        SCOPED_TRACE(qualityName(level));
        const QualitySettings above = qualitySettings(level - 1), here = qualitySettings(level);
        EXPECT_LE(int(here.anisotropy), int(above.anisotropy));
        EXPECT_LE(int(here.multisampling), int(above.multisampling));
        EXPECT_LE(int(here.bloomAndFocus), int(above.bloomAndFocus));
        EXPECT_LE(here.renderScale, above.renderScale);
        EXPECT_TRUE(here.anisotropy != above.anisotropy || here.multisampling != above.multisampling ||
                    here.bloomAndFocus != above.bloomAndFocus || here.renderScale != above.renderScale)
            << "every level saves something";
    }
    EXPECT_EQ(qualitySettings(LOWEST_QUALITY).renderScale, 0.5f);
}

}  // namespace

namespace {

TEST(FrameGovernor, StepsPassOverLevelsThatSaveNothing) {
    // A software rasteriser with no anisotropy to drop and no multisampling: the first step
    // down goes straight to the bloom, the next to the smaller scene.
    FrameGovernor g = makeFrameGovernor(nullptr, nullptr);
    g.usefulLevels = (1u << QUALITY_NO_BLOOM) | (1u << QUALITY_SCALE_75);
    FrameClock clock;
    clock.run(g, 100, SLOW_FRAMES_TO_STEP_DOWN);
    EXPECT_EQ(g.level, QUALITY_NO_BLOOM);
    clock.run(g, 100, SLOW_FRAMES_TO_STEP_DOWN);
    EXPECT_EQ(g.level, QUALITY_SCALE_75);
    clock.run(g, 100, 10 * SLOW_FRAMES_TO_STEP_DOWN);
    EXPECT_EQ(g.level, QUALITY_SCALE_75) << "nothing below saves more";
    clock.run(g, 10, CHEAP_FRAMES_TO_STEP_UP);
    EXPECT_EQ(g.level, QUALITY_NO_BLOOM);
    clock.run(g, 10, CHEAP_FRAMES_TO_STEP_UP + STEP_UP_TRIAL_FRAMES);
    EXPECT_EQ(g.level, QUALITY_FULL);
}

TEST(FrameGovernor, OneTimeWorkDoesNotCountAgainstTheFrame) {
    FrameGovernor g = makeFrameGovernor(nullptr, nullptr);
    for (int i = 0; i < 10; ++i) governFrame(g, 0, 120, 100);   // 20 ms of drawing each
    EXPECT_EQ(g.level, QUALITY_FULL);
    for (int i = 0; i < SLOW_FRAMES_TO_STEP_DOWN; ++i) governFrame(g, 0, 120, 10);
    EXPECT_EQ(g.level, QUALITY_NO_ANISOTROPY);
    governFrame(g, 0, 5, 50);   // more one-time work than the whole frame: a cheap frame
    EXPECT_EQ(g.cheapRun, 1);
}

}  // namespace
