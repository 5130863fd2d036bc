/*
 * Feeds argument lists to parsePlayerCommandLine and checks the action, the path or offending
 * argument, and that an error comes with a text. The parse helper builds a main-style argv in
 * vectors that its caller owns, because the returned options are read through pointers after it
 * returns. Each case therefore has its own storage and argv, alive until its checks are done. A
 * second test compares addresses instead of texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.h"

namespace {

struct Case {
    const char* what;
    std::vector<std::string> args;   // after the program name
    PlayerAction action;
    // Null demands a null pointer in the result; an empty text would not match.
    const char* packagePath;         // expected path (RUN), or the offending argument (USAGE_ERROR)
};

PlayerOptions parse(const std::vector<std::string>& args, std::vector<std::string>& storage,
                    std::vector<char*>& argv) {
    // All strings are in place before a pointer is taken: a growing vector moves its strings, and
    // short texts live inside the string objects.
    storage = {"orvalis-player"};
    storage.insert(storage.end(), args.begin(), args.end());
    argv.clear();
    for (std::string& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);   // as in main's argv; not counted
    // The length comes from storage, one less than argv's: for {"house.pkg"} argv has three
    // entries and the span covers two.
    return parsePlayerCommandLine(std::span<char* const>(argv.data(), storage.size()));
}

TEST(CommandLine, ActionsPathsAndErrors) {
    using enum PlayerAction;
    const Case cases[] = {
        {"no arguments: an empty window", {}, RUN, nullptr},
        {"one package", {"house.pkg"}, RUN, "house.pkg"},
        {"help", {"--help"}, HELP, nullptr},
        {"short help", {"-h"}, HELP, nullptr},
        {"version", {"--version"}, VERSION, nullptr},
        {"help answers before a later bad option", {"--help", "--bogus"}, HELP, nullptr},
        {"a bad option ends the reading before a later help", {"--bogus", "--help"}, USAGE_ERROR, "--bogus"},
        {"unknown long option", {"--fullscreen", "house.pkg"}, USAGE_ERROR, "--fullscreen"},
        {"unknown short option", {"-x"}, USAGE_ERROR, "-x"},
        {"an option glued to its value is not taken", {"--version=2"}, USAGE_ERROR, "--version=2"},
        {"two packages", {"a.pkg", "b.pkg"}, USAGE_ERROR, "b.pkg"},
        {"window-system options and their values pass", {"-display", ":9", "-geometry", "640x480", "-sync", "h.pkg"},
         RUN, "h.pkg"},
        {"a window-system option's value is not the package", {"-display", "house.pkg"}, RUN, nullptr},
        {"window-system option without its value", {"house.pkg", "-geometry"}, USAGE_ERROR, "-geometry"},
        {"a lone dash is a path", {"-"}, RUN, "-"},
        {"after -- a dash name is a path", {"--", "-odd.pkg"}, RUN, "-odd.pkg"},
        {"after -- --help is a path", {"--", "--help"}, RUN, "--help"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> storage;
        std::vector<char*> argv;
        const PlayerOptions options = parse(c.args, storage, argv);
        EXPECT_EQ(options.action, c.action) << c.what;
        // HELP and VERSION cases take the path branch with null expected, so they also check that
        // no package is reported.
        const char* got = c.action == USAGE_ERROR ? options.errorArgument : options.packagePath;
        if (c.packagePath == nullptr) {
            EXPECT_EQ(got, nullptr) << c.what;
        } else {
            ASSERT_NE(got, nullptr) << c.what;
            EXPECT_STREQ(got, c.packagePath) << c.what;
        }
        if (c.action == USAGE_ERROR) {
            EXPECT_NE(options.errorText, nullptr) << c.what;
        }
    }
}

// The path points into argv itself: glutInit later moves argv's entries, not the texts.
TEST(CommandLine, PathPointsIntoArgv) {
    std::vector<std::string> storage;
    std::vector<char*> argv;
    const PlayerOptions options = parse({"-iconic", "house.pkg"}, storage, argv);
    // Entry 0 is the program name and entry 1 is -iconic. EXPECT_EQ on char pointers compares
    // addresses, so an equal copy of the text would fail.
    EXPECT_EQ(options.packagePath, argv[2]);
}

}  // namespace
