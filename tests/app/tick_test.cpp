#include <gtest/gtest.h>

#include <vector>

#include "app/tick.h"

namespace {

// Records what a tick called, in order.
struct TickLog {
    int polls = 0;
    std::vector<uint32_t> stepFlags;
    int redisplays = 0;
};
// Global because the hooks are plain functions with no context argument to carry a log.
TickLog tickLog;

void fakePoll() { tickLog.polls++; }
int fakeStep(PointerState&, uint32_t flags) {
    tickLog.stepFlags.push_back(flags);
    return 0;
}
void fakeRedisplay() { tickLog.redisplays++; }

constexpr TickHooks FAKE_HOOKS = {fakePoll, fakeStep, fakeRedisplay};

class TickTest : public ::testing::Test {
protected:
    // The log outlives each test, so it is emptied before the next one starts.
    void SetUp() override { tickLog = {}; }
    ShellState state;
};

TEST_F(TickTest, NothingHappensBeforeTickInterval) {
    state.clock.lastTickMs = 1000;
    for (uint32_t now : {1000u, 1001u, 1032u}) {
        EXPECT_FALSE(runTick(state, now, FAKE_HOOKS)) << now;
    }
    EXPECT_EQ(state.clock.tickCount, 0);
    EXPECT_TRUE(tickLog.stepFlags.empty());
    EXPECT_EQ(tickLog.redisplays, 0);
    EXPECT_TRUE(runTick(state, 1033, FAKE_HOOKS));
    EXPECT_EQ(state.clock.lastTickMs, 1033u);
    EXPECT_EQ(state.clock.tickCount, 1);
    EXPECT_EQ(tickLog.stepFlags.size(), 1u);
    EXPECT_EQ(tickLog.redisplays, 1);
}

TEST_F(TickTest, ClockWrapsAround) {
    state.clock.lastTickMs = 0xFFFFFFF0u;
    EXPECT_FALSE(runTick(state, 0x00000005u, FAKE_HOOKS));   // 21 ms later
    EXPECT_TRUE(runTick(state, 0x00000011u, FAKE_HOOKS));    // 33 ms later
    EXPECT_EQ(msUntilNextTick(state, 0x00000011u + 10), 23u);
}

TEST_F(TickTest, EverySixteenthTickPollsTheServer) {
    uint32_t now = 0;
    for (int i = 1; i <= 48; ++i) {
        now += TICK_MS;
        ASSERT_TRUE(runTick(state, now, FAKE_HOOKS));
        // Integer division gives the polls expected so far: 0 up to tick 15, 1 from tick 16, 3 at
        // tick 48.
        EXPECT_EQ(tickLog.polls, i / 16) << "after tick " << i;
    }
}

TEST_F(TickTest, SlowFramesStillPollTheServerEveryHalfSecond) {
    // Ticks 600 ms apart (the first frame's set-up, a heavy model): every tick polls.
    uint32_t now = 5000;
    state.clock.lastTickMs = now;
    state.clock.lastPollMs = now;
    for (int i = 1; i <= 3; ++i) {
        now += 600;
        ASSERT_TRUE(runTick(state, now, FAKE_HOOKS));
        EXPECT_EQ(tickLog.polls, i) << "after tick " << i;
    }
    // Back at the paced rate, the next poll comes sixteen ticks on.
    for (int i = 1; i <= 16; ++i) {
        now += TICK_MS;
        ASSERT_TRUE(runTick(state, now, FAKE_HOOKS));
    }
    EXPECT_EQ(tickLog.polls, 4);
}

TEST_F(TickTest, PausedTickPollsButDoesNothingElse) {
    state.clock.paused = 1;
    state.help.helpLevel = 1.5f;
    state.clock.tickCount = 15;
    EXPECT_TRUE(runTick(state, 100, FAKE_HOOKS));
    EXPECT_EQ(state.clock.tickCount, 16);
    EXPECT_EQ(tickLog.polls, 1);
    EXPECT_TRUE(tickLog.stepFlags.empty());
    EXPECT_EQ(tickLog.redisplays, 0);
    EXPECT_FLOAT_EQ(state.help.helpLevel, 1.5f);
}

TEST_F(TickTest, StepsPerTickFollowShiftAndMovement) {
    struct Case {
        uint32_t modFlags, moveFlags;
        size_t steps;
    };
    const Case cases[] = {
        {0, NAV_FORWARD, 1},
        {NAV_PAN, NAV_FORWARD, 5},        // Shift+W runs
        {NAV_PAN, 0, 1},                   // Shift alone only pans
        {NAV_ORBIT, NAV_BACK, 1},         // Ctrl does not run
        {NAV_PAN | NAV_ORBIT, NAV_LEFT | NAV_RIGHT, 5},
    };
    for (const auto& c : cases) {
        tickLog = {};
        ShellState s;
        s.input.modFlags = c.modFlags;
        s.input.moveFlags = c.moveFlags;
        ASSERT_TRUE(runTick(s, TICK_MS, FAKE_HOOKS));
        ASSERT_EQ(tickLog.stepFlags.size(), c.steps) << c.modFlags << " " << c.moveFlags;
        for (uint32_t f : tickLog.stepFlags) EXPECT_EQ(f, c.modFlags | c.moveFlags);
    }
}

TEST_F(TickTest, LateTicksStepTheTicksThatWereDue) {
    struct Case {
        uint32_t late;   // ms since the last tick
        uint32_t modFlags;
        size_t steps;
    };
    const Case cases[] = {
        {TICK_MS, 0, 1},
        {2 * TICK_MS - 1, 0, 1},
        {3 * TICK_MS + 5, 0, 3},
        {5000, 0, MAX_CATCH_UP_STEPS},       // a long stall catches up only so far
        {2 * TICK_MS, NAV_PAN, 10},          // running: five steps for each tick due
    };
    for (const auto& c : cases) {
        tickLog = {};
        ShellState s;
        s.clock.lastTickMs = 1000;
        s.clock.tickCount = 7;
        s.input.modFlags = c.modFlags;
        s.input.moveFlags = NAV_FORWARD;
        ASSERT_TRUE(runTick(s, 1000 + c.late, FAKE_HOOKS));
        EXPECT_EQ(tickLog.stepFlags.size(), c.steps) << c.late << " ms late";
        EXPECT_EQ(tickLog.redisplays, 1) << "one frame whatever the steps";
    }
}

TEST_F(TickTest, FramesSlightlyLongerThanATickStillStepThirtyTimesASecond) {
    // A frame of 40 ms after every tick: over three seconds the steps keep the ticks' pace.
    uint32_t now = 10000;
    state.clock.lastTickMs = now;
    state.clock.tickCount = 1;
    state.input.moveFlags = NAV_FORWARD;
    while (now < 13000) {
        if (!runTick(state, now, FAKE_HOOKS)) now += msUntilNextTick(state, now);
        else now += 40;
    }
    EXPECT_NEAR(double(tickLog.stepFlags.size()), 3000.0 / TICK_MS, 2.0);
    EXPECT_LT(tickLog.redisplays, 80) << "fewer frames than steps";
}

TEST_F(TickTest, HelpFadesOnlyBelowTwo) {
    // The start value 1.999 fades by itself; 2.0 (help shown by F1) stays.
    state.help.helpLevel = 1.999f;
    runTick(state, TICK_MS, FAKE_HOOKS);
    EXPECT_NEAR(state.help.helpLevel, 1.949f, 1e-6);
    EXPECT_EQ(state.input.inputHold, 0);   // held only during the tick, cleared after the redisplay request

    ShellState shown;
    shown.help.helpLevel = 2.0f;
    runTick(shown, TICK_MS, FAKE_HOOKS);
    EXPECT_FLOAT_EQ(shown.help.helpLevel, 2.0f);

    // Gone after 40 ticks, with no lower limit.
    ShellState fading;
    for (int i = 1; i <= 41; ++i) runTick(fading, TICK_MS * uint32_t(i), FAKE_HOOKS);
    EXPECT_LT(fading.help.helpLevel, 0.0f);
}

}  // namespace
