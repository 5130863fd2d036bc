// Stills from the command line: --screenshot OUT.png [--scene N] [--size WxH] PACKAGE opens
// the package, goes to the home view or scene N at once, draws the first complete frame,
// writes it as PNG and ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/command_line.h"

struct StillRequest {
    bool active = false;
    std::string out;
    int scene = 0;   // counted from 1; 0: the home view
    uint32_t width = 800;
    uint32_t height = 600;
};

// The still the command line asks for. Answers an exit status when its options are wrong (2,
// with a message and the usage on standard error); nothing to go on.
std::optional<int> stillRequest(const PlayerOptions& options, StillRequest& still);
// Draws and saves the still of the model that is open (or failed to open); answers the exit
// status: 0 when OUT.png was written, else 1 with a message on standard error.
int makeStill(const StillRequest& still);
