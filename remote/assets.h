// Files built into the player: the preview picture and the remote control page.
#pragma once

#include <span>
#include <string_view>

// A baseline JFIF JPEG of PREVIEW_WIDTH x PREVIEW_HEIGHT pixels with an Exif block recording that size.
std::span<const char> previewImage();
inline constexpr int PREVIEW_WIDTH = 32;
inline constexpr int PREVIEW_HEIGHT = 23;

// The remote control page: one HTML document with its style and script, no outside resources.
std::string_view remotePageHtml();
