#include "app/tick.h"

bool runTick(ShellState& state, uint32_t nowMs, const TickHooks& hooks) {
    if (nowMs - state.lastTickMs < TICK_MS) return false;
    state.lastTickMs = nowMs;
    state.tickCount += 1;
    // Every 16th tick, and at least every POLL_INTERVAL_MS when frames are slow (after the first
    // frame's set-up, say), so a client never waits long for its answer.
    if (state.tickCount % 16 == 0 || nowMs - state.lastPollMs >= POLL_INTERVAL_MS) {
        state.lastPollMs = nowMs;
        hooks.pollServer();
    }
    // While paused only the clock, the count and the polling go on, so "pause" can resume.
    if (state.paused) return true;

    hooks.step(state.pointer, state.modFlags | state.moveFlags);
    // Shift (or the middle button) while moving runs five steps per tick.
    if ((state.modFlags & NAV_PAN) && (state.moveFlags & NAV_MOVE_ANY)) {
        for (int i = 0; i < 4; ++i) hooks.step(state.pointer, state.modFlags | state.moveFlags);
    }
    if (state.helpLevel < 2.0f) {
        state.helpLevel -= 0.05f;
        state.inputHold = 1;
    }
    hooks.redisplay();
    state.inputHold = 0;
    return true;
}

uint32_t msUntilNextTick(const ShellState& state, uint32_t nowMs) {
    const uint32_t elapsed = nowMs - state.lastTickMs;
    return elapsed >= TICK_MS ? 0 : TICK_MS - elapsed;
}
