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
// Shows a short message centred near the bottom of the window; it fades out like the help hint.
void showMessage(const char* text);
// The message's fade level at nowMs: 1.999 when shown, falling by 0.05 per tick; shown above 0.
float messageLevel(uint32_t shownMs, uint32_t nowMs);
void drawTextLines(int x, int y, const char* text);

// The line the help overlay adds under the help text: the frame-time governor's quality level.
std::string helpQualityLine(int level);
// Window title after a failed open: the error text with the path, or its last 50 bytes.
std::string failedOpenTitle(std::string_view error, std::string_view path);
// The help file beside the model: everything after the last '/' (else '\') is replaced.
std::string helpFilePath(std::string_view modelPath);
