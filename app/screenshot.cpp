/*
 * Saves the frame in the back buffer as a PNG and reports the outcome on screen. takeScreenshot
 * picks the folder, then a free dated name, then writes the picture. It needs a current GL context
 * and must run after the frame is drawn but before the buffers are swapped.
 */
#include "app/screenshot.h"

#include <GL/gl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/overlay.h"
#include "common/png_write.h"

namespace {

// Null and empty paths answer false, so a getenv result can be passed in directly.
bool isFolder(const char* path) {
    struct stat st {};
    return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string screenshotFolder() {
    if (const char* xdg = std::getenv("XDG_PICTURES_DIR"); isFolder(xdg)) return xdg;
    if (const char* home = std::getenv("HOME"); home && *home) {
        const std::string pictures = std::string(home) + "/Pictures";
        if (isFolder(pictures.c_str())) return pictures;
    }
    return ".";
}

std::string screenshotPath(const std::string& folder, std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &local);
    const std::string base = folder + "/orvalis-" + stamp;
    std::string path = base + ".png";
    // A second picture within the same second gets "-2", the next "-3"; "-999" is the last name
    // tried.
    for (int n = 2; exists(path) && n < 1000; ++n) path = base + "-" + std::to_string(n) + ".png";
    return path;
}

bool saveWindowPicture(const std::string& path, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return false;
    const size_t row = size_t(width) * 4;
    std::vector<uint8_t> pixels(row * height);
    glReadBuffer(GL_BACK);
    // Rows are packed without padding, as the row size above assumes.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, GLsizei(width), GLsizei(height), GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    // GL rows run bottom up; the picture is opaque whatever the frame left in alpha.
    std::vector<uint8_t> topFirst(pixels.size());
    for (uint32_t y = 0; y < height; ++y) {
        // With height 3, output row 0 comes from GL row 2.
        const uint8_t* from = pixels.data() + size_t(height - 1 - y) * row;
        uint8_t* to = topFirst.data() + size_t(y) * row;
        for (size_t i = 0; i < row; i += 4) {
            to[i] = from[i];
            to[i + 1] = from[i + 1];
            to[i + 2] = from[i + 2];
            to[i + 3] = 255;
        }
    }
    const std::vector<uint8_t> png = encodePng(int32_t(width), int32_t(height), topFirst);
    if (png.empty()) return false;
    // Written beside the target, so the rename stays within one folder and path never holds a
    // half-written picture.
    const std::string temporary = path + ".part";
    std::FILE* f = std::fopen(temporary.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    // fclose comes first, so the file is closed even after a short write, and an error while
    // flushing counts as a failure.
    if (std::fclose(f) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

void takeScreenshot(uint32_t width, uint32_t height) {
    const std::string path = screenshotPath(screenshotFolder(), std::time(nullptr));
    const std::string text = (saveWindowPicture(path, width, height) ? "Screenshot saved: " : "Cannot save ") + path;
    showMessage(text.c_str());
}
