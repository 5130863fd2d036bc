/*
 * Checks the values returned by the overlay's text and timing helpers: the title after a failed
 * open, the help file's path, the built-in help text's layout and a message's fading level. The
 * tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/overlay.h"

namespace {

TEST(OverlayTitle, FailedOpenUsesWholePathUpToFiftyBytes) {
    const std::string fifty(50, 'p');
    const std::string fiftyOne = "q" + fifty;
    EXPECT_EQ(failedOpenTitle("CANNOT OPEN FILE", fifty), "CANNOT OPEN FILE - " + fifty);
    // At 51 bytes the leading q gives way to "..." and the last fifty bytes stay.
    EXPECT_EQ(failedOpenTitle("WRONG FORMAT", fiftyOne), "WRONG FORMAT - ..." + fifty);
    EXPECT_EQ(failedOpenTitle("FAILED TO LOAD", ""), "FAILED TO LOAD - ");
}

TEST(OverlayHelp, HelpFileBesideTheModel) {
    struct Case {
        const char* model;
        const char* help;
    };
    // The path is kept through its separator; with none, only the help file's name is left.
    const Case cases[] = {
        {"/models/house.pkg", "/models/ovphelp.txt"},
        {"house.pkg", "ovphelp.txt"},
        {"C:\\models\\house.pkg", "C:\\models\\ovphelp.txt"},
        {"C:\\models/sub\\house.pkg", "C:\\models/ovphelp.txt"},   // a '/' wins over later '\'
        {"/", "/ovphelp.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(helpFilePath(c.model), c.help) << c.model;
}

TEST(OverlayHelp, BuiltInTextListsEveryControlWithLabelsPaddedToEighteenColumns) {
    const std::string text = BUILT_IN_HELP_TEXT;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 22);
    // Visits only lines ended by a newline; the check of the last line below makes sure no text
    // follows the final one.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        if (line.empty()) continue;
        EXPECT_GT(line.size(), 18u) << line;
        EXPECT_EQ(line[17], ' ') << line;
        EXPECT_NE(line[18], ' ') << line;
    }
    // The newline in "G\n" ties the match to a line's end, since a bare G could match elsewhere.
    for (const char* control : {"Ctrl+Left mouse", "Wheel", "Page Up, Page Down", "+ -", "Tab, Shift+Tab", "G\n", "F12"})
        EXPECT_NE(text.find(control), std::string::npos) << control;
    EXPECT_NE(text.find("Right             D\n\n"), std::string::npos);
    EXPECT_EQ(text.find("Look              Left mouse\n"), 0u);
    EXPECT_NE(text.find("\n\nReset View        R\n"), std::string::npos);
    const std::string last = "Quit              Escape\n";
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

TEST(OverlayMessage, FadesLikeTheHelpHint) {
    // Opaque (above 1) for about 16 ticks of 33 ms, gone after 40, counted on a wrapping clock.
    for (const uint32_t shown : {1000u, 0xFFFFFF00u}) {
        EXPECT_FLOAT_EQ(messageLevel(shown, shown), 1.999f);
        // With 0.05 lost per tick, 1.999 becomes 1.049 after 19 ticks, 0.949 after 21, 0.049 after
        // 39 and -0.001 after 40.
        EXPECT_GT(messageLevel(shown, shown + 19 * 33), 1.0f);
        EXPECT_LT(messageLevel(shown, shown + 21 * 33), 1.0f);
        EXPECT_GT(messageLevel(shown, shown + 39 * 33), 0.0f);
        EXPECT_LE(messageLevel(shown, shown + 40 * 33), 0.0f);
    }
}

}  // namespace
