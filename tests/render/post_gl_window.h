// Pixel helpers for the post chain and probe tests: the test window (freeglut under the test's
// own Xvfb, Mesa llvmpipe), read-back as floats, screenshots and flat rectangles.
#pragma once

#include <GL/gl.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "render/gl_api.h"
#include "render/support/scene_window.h"

namespace posttest {

inline constexpr int WINDOW_WIDTH = rendertest::WIDTH;
inline constexpr int WINDOW_HEIGHT = rendertest::HEIGHT;

// Opens the test process's one window (shared with the renderer's tests, so that a test
// program running several suites makes it once). Answers false when no display is there.
inline bool openWindow() { return rendertest::openWindow(); }

struct Rgb {
    float r = 0, g = 0, b = 0;
};

// Pixels of the bound read framebuffer, bottom row first, as floats in [0, 1].
struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;

    Rgb at(int x, int y) const {
        const uint8_t* p = &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4];
        return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f};
    }
    float alphaAt(int x, int y) const { return rgba[(size_t(y) * size_t(width) + size_t(x)) * 4 + 3] / 255.0f; }
};

inline Image readPixels(int width, int height, GLenum buffer = GL_BACK) {
    Image img{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
    glReadBuffer(buffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, img.rgba.data());
    return img;
}

// Writes the image as a PNG into ORVALIS_SCREENSHOT_DIR, or into the build's test folder, so
// that a person can look at what a test saw.
inline void saveScreenshot(const Image& img, const std::string& name) {
    rendertest::Frame frame{img.width, img.height, img.rgba};
    frame.save(name);
}

// Draws a rectangle in normalised device coordinates at NDC depth z with depth writes on.
inline void fillRect(float x0, float y0, float x1, float y1, Rgb c, float z = 0.0f) {
    gl.UseProgram(0);
    glDisable(GL_TEXTURE_2D);
    glDisable(GL_BLEND);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glColor4f(c.r, c.g, c.b, 1.0f);
    glBegin(GL_QUADS);
    glVertex3f(x0, y0, z);
    glVertex3f(x1, y0, z);
    glVertex3f(x1, y1, z);
    glVertex3f(x0, y1, z);
    glEnd();
}

}  // namespace posttest
