// A real GL window for the post chain and probe tests: freeglut under the test's own Xvfb,
// Mesa llvmpipe, the player's entry points, and pixel read-back helpers.
#pragma once

#include <GL/freeglut.h>
#include <GL/gl.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/shell_state.h"
#include "render/gl_api.h"

namespace posttest {

inline constexpr int WINDOW_WIDTH = 800;
inline constexpr int WINDOW_HEIGHT = 600;

// Opens the one window of the test process (double-buffered RGBA with alpha and depth, as
// the player asks for) and loads the entry points. Answers false when no display is there.
inline bool openWindow() {
    static int window = 0;
    if (window != 0) return true;
    if (!std::getenv("DISPLAY")) return false;
    int argc = 1;
    char name[] = "post-test";
    char* argv[] = {name, nullptr};
    glutInit(&argc, argv);
    glutInitWindowPosition(0, 0);
    glutInitWindowSize(WINDOW_WIDTH, WINDOW_HEIGHT);
    glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGBA | GLUT_ALPHA | GLUT_DEPTH);
    window = glutCreateWindow("post test");
    glutDisplayFunc([] {});
    glutMainLoopEvent();
    loadGlEntryPoints(glutGetProcAddress, stderr);
    shell.advancedGl = 1;
    glViewport(0, 0, WINDOW_WIDTH, WINDOW_HEIGHT);
    return true;
}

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

// Writes the image as a binary PPM (top row first) into ORVALIS_SCREENSHOT_DIR when it is
// set, so that a person can look at what a test saw.
inline void saveScreenshot(const Image& img, const std::string& name) {
    const char* dir = std::getenv("ORVALIS_SCREENSHOT_DIR");
    if (!dir) return;
    const std::string path = std::string(dir) + "/" + name + ".ppm";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fprintf(f, "P6\n%d %d\n255\n", img.width, img.height);
    for (int y = img.height - 1; y >= 0; --y)
        for (int x = 0; x < img.width; ++x) std::fwrite(&img.rgba[(size_t(y) * size_t(img.width) + size_t(x)) * 4], 1, 3, f);
    std::fclose(f);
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
