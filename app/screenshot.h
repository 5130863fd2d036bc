// Screenshots of the window: the picture after the post chain with the overlays on it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// The folder for screenshots: $XDG_PICTURES_DIR, else ~/Pictures, else the current folder
// (each only when it is a folder).
std::string screenshotFolder();
// A file name in folder with the local date and time, "orvalis-2027-01-03-142501.png", and a
// number after it when that file exists already.
std::string screenshotPath(const std::string& folder, std::time_t when);
// Reads the back buffer (width x height pixels) and writes it as PNG to path, through a
// temporary file renamed at the end. Answers whether the file was written.
bool saveWindowPicture(const std::string& path, uint32_t width, uint32_t height);
// F12: saves the frame just drawn into the screenshot folder and says where on screen.
void takeScreenshot(uint32_t width, uint32_t height);
