// The paced tick: at most one per TICK_MS, polling the control server every 16th tick and
// whenever POLL_INTERVAL_MS have passed since the last poll.
#pragma once

#include <cstdint>

#include "app/shell_state.h"

// What a tick calls out to; the player wires these to the control server, the Viewer and GLUT.
struct TickHooks {
    void (*pollServer)();
    int (*step)(PointerState& pointer, uint32_t flags);
    void (*redisplay)();
};

// Runs one tick if TICK_MS has passed since the last one (unsigned, so the clock may wrap).
// Answers whether a tick ran.
bool runTick(ShellState& state, uint32_t nowMs, const TickHooks& hooks);

// Milliseconds until the next tick is due (0 when it is due now).
uint32_t msUntilNextTick(const ShellState& state, uint32_t nowMs);
