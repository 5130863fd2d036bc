/*
 * Reads argv in one pass from left to right against a fixed table of option names and fills a
 * PlayerOptions record; it also prints the usage and version texts. Each argument is a path, an
 * option or the value of the option before it, and the table entry says which options take a
 * value. The paths and values in the result are pointers into argv, so argv must outlive it. The
 * values themselves are not examined here.
 */
#include "app/command_line.h"

#include <string_view>

#include "common/build_number.h"
#include "app/shell_state.h"
#include "common/version.h"

namespace {

enum class OptionKind : uint8_t { HELP, VERSION, STILL, WINDOW_SYSTEM };

// Names are compared whole and a value is a separate argument: "--size 800x600" is taken,
// "--size=800x600" is an unknown option.
struct OptionSpec {
    std::string_view name;
    uint8_t takesValue;
    OptionKind kind;
};

// The player's own options, then freeglut's, which glutInit takes out of argv itself.
constexpr OptionSpec OPTIONS[] = {
    {"--help", 0, OptionKind::HELP},
    {"-h", 0, OptionKind::HELP},
    {"--version", 0, OptionKind::VERSION},
    // Stills: their values are checked by stillRequest.
    {"--screenshot", 1, OptionKind::STILL},
    {"--scene", 1, OptionKind::STILL},
    {"--size", 1, OptionKind::STILL},
    {"-display", 1, OptionKind::WINDOW_SYSTEM},
    {"-geometry", 1, OptionKind::WINDOW_SYSTEM},
    {"-direct", 0, OptionKind::WINDOW_SYSTEM},
    {"-indirect", 0, OptionKind::WINDOW_SYSTEM},
    {"-iconic", 0, OptionKind::WINDOW_SYSTEM},
    {"-gldebug", 0, OptionKind::WINDOW_SYSTEM},
    {"-sync", 0, OptionKind::WINDOW_SYSTEM},
};

const OptionSpec* findOption(std::string_view name) {
    for (const OptionSpec& option : OPTIONS)
        if (option.name == name) return &option;
    return nullptr;
}

// Starts from a fresh record, so a package or still option read before the error is dropped.
PlayerOptions usageError(const char* text, const char* argument) {
    PlayerOptions options;
    options.action = PlayerAction::USAGE_ERROR;
    options.errorText = text;
    options.errorArgument = argument;
    return options;
}

}  // namespace

PlayerOptions parsePlayerCommandLine(std::span<char* const> args) {
    PlayerOptions options;
    bool optionsEnded = false;
    for (size_t i = 1; i < args.size(); ++i) {
        // Only the first "--" is dropped; a second one fails the test below and is taken as a
        // path.
        const std::string_view arg = args[i];
        // "-" alone and everything after "--" are paths.
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        // The size test comes before arg[0], so an empty argument is never indexed; it counts as a
        // path.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            if (options.packagePath) return usageError("more than one package given", args[i]);
            options.packagePath = args[i];
            continue;
        }
        const OptionSpec* option = findOption(arg);
        if (!option) return usageError("unknown option", args[i]);
        if (option->takesValue) {
            if (i + 1 >= args.size()) return usageError("missing value for", args[i]);
            // The value is taken unseen, even when it looks like an option: "--scene --help" gives
            // the scene text "--help". From here args[i] is the value, while arg still holds the
            // option's name.
            ++i;
        }
        switch (option->kind) {
        // Arguments after this one stay unread: "--help --bad" answers HELP, but "--bad --help" is
        // a usage error.
        case OptionKind::HELP: options.action = PlayerAction::HELP; return options;
        case OptionKind::VERSION: options.action = PlayerAction::VERSION; return options;
        case OptionKind::STILL:
            // A repeated option overwrites the earlier value, so the last one counts.
            if (arg == "--screenshot") options.screenshotPath = args[i];
            else if (arg == "--scene") options.sceneText = args[i];
            else options.sizeText = args[i];
            break;
        // Nothing is stored, but the value was stepped over above; otherwise the "800x600" of
        // "-geometry 800x600" would be taken for the package.
        case OptionKind::WINDOW_SYSTEM: break;
        }
    }
    return options;
}

void printPlayerUsage(std::FILE* out) {
    // This text is not built from OPTIONS, so an option added there needs its line here too.
    std::fputs("Usage: orvalis-player [OPTION]... [PACKAGE]\n"
               "\n"
               "Shows the model package PACKAGE (an Orvalis model package, *.pkg) in an OpenGL window;\n"
               "without PACKAGE the window opens empty. While it runs, a browser on this machine steers\n"
               "it through http://127.0.0.1:8080/interface.\n"
               "\n"
               "Options:\n"
               "  -h, --help       show this text and exit\n"
               "  --version        show the version and the build number and exit\n"
               "  --screenshot OUT.png [--scene N] [--size WxH]\n"
               "                   draw the first complete frame of the home view (or of saved scene N,\n"
               "                   counted from 1) at WxH pixels (default 800x600), write it to OUT.png\n"
               "                   and exit\n"
               "  --               the next argument is the package, even when it starts with '-'\n"
               "\n"
               "The window system's options -display DISPLAY, -geometry WxH+X+Y, -iconic, -direct,\n"
               "-indirect, -sync and -gldebug are passed on to it.\n"
               "\n"
               "Exit status: 0 when the player ends normally (or the still was written), 1 when the\n"
               "renderer lacks a required capability (or the still could not be made), 2 for a wrong\n"
               "command line.\n",
               out);
}

void printVersion(std::FILE* out, const char* program) {
    std::fprintf(out, "%s %s (build %d)\n", program, ORVALIS_VERSION, buildNumber());
}
