#include "app/tick.h"

#include <algorithm>

bool runTick(ShellState& state, uint32_t nowMs, const TickHooks& hooks) {
    const uint32_t elapsed = nowMs - state.clock.lastTickMs;
    if (elapsed < TICK_MS) return false;
    // When frames take longer than a tick, the ticks that were due meanwhile are stepped too
    // (up to MAX_CATCH_UP_STEPS), so walking and flights keep their pace on a slow view.
    // The ticks keep their phase, so frames a little longer than a tick still step 30 times a
    // second; after a long stall (or the very first tick) the count starts afresh.
    const bool first = state.clock.lastTickMs == 0 && state.clock.tickCount == 0;
    const uint32_t due = elapsed / TICK_MS;
    const uint32_t dueSteps = first ? 1u : std::min(due, MAX_CATCH_UP_STEPS);
    state.clock.lastTickMs = first || due > MAX_CATCH_UP_STEPS ? nowMs : state.clock.lastTickMs + dueSteps * TICK_MS;
    state.clock.tickCount += 1;
    // Every 16th tick, and at least every POLL_INTERVAL_MS when frames are slow (after the first
    // frame's set-up, say), so a client never waits long for its answer.
    if (state.clock.tickCount % 16 == 0 || nowMs - state.clock.lastPollMs >= POLL_INTERVAL_MS) {
        state.clock.lastPollMs = nowMs;
        hooks.pollServer();
    }
    // While paused only the clock, the count and the polling go on, so "pause" can resume.
    if (state.clock.paused) return true;

    // Shift (or the middle button) while moving runs five steps per tick.
    const bool running = (state.input.modFlags & NAV_PAN) && (state.input.moveFlags & NAV_MOVE_ANY);
    const uint32_t steps = dueSteps * (running ? 5u : 1u);
    for (uint32_t i = 0; i < steps; ++i) hooks.step(state.input.pointer, state.input.modFlags | state.input.moveFlags);
    if (state.help.helpLevel < 2.0f) {
        state.help.helpLevel -= 0.05f;
        state.input.inputHold = true;
    }
    hooks.redisplay();
    state.input.inputHold = false;
    return true;
}

uint32_t msUntilNextTick(const ShellState& state, uint32_t nowMs) {
    const uint32_t elapsed = nowMs - state.clock.lastTickMs;
    return elapsed >= TICK_MS ? 0 : TICK_MS - elapsed;
}
