// What the shell shows around the model: title, overlay text, scenes menu and help.
#pragma once

#include <string>

extern const char BUILT_IN_HELP_TEXT[];

// Opens the model named on the command line and sets the title, menu and help text.
void openModel(const char* path);
void onSceneMenu(int value);
void toggleHelp();
void drawOverlay();
void drawOverlayText(int x, int y, const char* text, float fade);
void drawTextLines(int x, int y, const char* text);

// The line the help overlay adds under the help text: the frame-time governor's quality level.
std::string helpQualityLine(int level);
// Window title after a failed open: the error text with the path, or its last 50 bytes.
std::string failedOpenTitle(std::string_view error, std::string_view path);
// The help file beside the model: everything after the last '/' (else '\') is replaced.
std::string helpFilePath(std::string_view modelPath);
