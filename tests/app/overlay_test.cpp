/*
 * Checks the strings the overlay shows or opens: the title after a failed open, the path of the
 * help file and the built-in help text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/overlay.h"

namespace {

// Fifty bytes is the longest path kept whole. At 51 the leading 'q' is dropped for "...", so the
// end of the path stays visible.
TEST(OverlayTitle, FailedOpenUsesWholePathUpToFiftyBytes) {
    const std::string fifty(50, 'p');
    const std::string fiftyOne = "q" + fifty;
    EXPECT_EQ(failedOpenTitle("CANNOT OPEN FILE", fifty), "CANNOT OPEN FILE - " + fifty);
    EXPECT_EQ(failedOpenTitle("WRONG FORMAT", fiftyOne), "WRONG FORMAT - ..." + fifty);
    EXPECT_EQ(failedOpenTitle("FAILED TO LOAD", ""), "FAILED TO LOAD - ");
}

// The directory is cut after the last '/', and a backslash counts only when there is no '/'. A
// bare file name gives a bare help name.
TEST(OverlayHelp, HelpFileBesideTheModel) {
    struct Case {
        const char* model;
        const char* help;
    };
    const Case cases[] = {
        {"/models/house.pkg", "/models/ovphelp.txt"},
        {"house.pkg", "ovphelp.txt"},
        {"C:\\models\\house.pkg", "C:\\models\\ovphelp.txt"},
        {"C:\\models/sub\\house.pkg", "C:\\models/ovphelp.txt"},   // a '/' wins over later '\'
        {"/", "/ovphelp.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(helpFilePath(c.model), c.help) << c.model;
}

TEST(OverlayHelp, BuiltInTextHasFifteenLines) {
    const std::string text = BUILT_IN_HELP_TEXT;
    // Counts newlines, so the last line must end with one too.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15);
    EXPECT_EQ(text.find("Look              Left mouse\n"), 0u);
    EXPECT_NE(text.find("\n\nReset View        R\n"), std::string::npos);
    const std::string last = "Quit              Escape\n";
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

}  // namespace
