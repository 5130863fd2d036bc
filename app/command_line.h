// The player's command line: its own options, the window system's options (left for glutInit),
// and the one optional model package.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

enum class PlayerAction : uint8_t { RUN, HELP, VERSION, USAGE_ERROR };

struct PlayerOptions {
    PlayerAction action = PlayerAction::RUN;
    const char* packagePath = nullptr;     // the model package to open; null: none given
    const char* errorText = nullptr;       // USAGE_ERROR: what is wrong ...
    const char* errorArgument = nullptr;   // ... and with which argument
    // The still's options as given (checked by stillRequest): --screenshot, --scene, --size.
    const char* screenshotPath = nullptr;
    const char* sceneText = nullptr;
    const char* sizeText = nullptr;
};

// Reads argv (program name first) from left to right; --help and --version answer at once, the
// first argument that cannot be taken ends the reading with USAGE_ERROR.
PlayerOptions parsePlayerCommandLine(std::span<char* const> args);

void printPlayerUsage(std::FILE* out);

// "PROGRAM VERSION (build N)".
void printVersion(std::FILE* out, const char* program);

// The exit status of a wrong command line.
inline constexpr int EXIT_USAGE_ERROR = 2;
