// A real GL window for the renderer's pixel tests (freeglut under the test's own Xvfb, Mesa
// llvmpipe), models loaded into an Engine as the player loads them, frames read back.
#pragma once

#include <GL/gl.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "render/engine/engine.h"
#include "scene/model_writer.h"
#include "fixtures/model_files.h"

namespace rendertest {

inline constexpr int WIDTH = 800;
inline constexpr int HEIGHT = 600;

// Opens the test process's one window (double-buffered RGBA with alpha and depth, 800 x 600,
// as the player asks for), loads the entry points and decides the programmable paths from the
// GL version as start-up does. Answers false without a display.
bool openWindow();
// The GL version the driver reports, parsed as start-up parses it.
float glVersion();

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// A frame read back from the window, rows bottom first as GL gives them.
struct Frame {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;

    // Pixel at (x, y) counted from the top-left corner, as a screenshot shows it.
    Rgb at(int x, int y) const;
    // Mean colour of the square of side 2r + 1 around (x, y), top-left origin.
    Rgb mean(int x, int y, int r = 3) const;
    // Writes a PNG into ORVALIS_SCREENSHOT_DIR, or into the build's test folder.
    void save(const std::string& name) const;
};

Frame readFrame();

// True when every channel of a is within tolerance of b.
bool near(const Rgb& a, const Rgb& b, int tolerance);
std::string describe(const Rgb& c);

// Writes the model as a plain archive and loads it into the engine the way the player does.
// Answers the loader's error text, empty on success.
std::string loadModel(Engine& engine, const ModelDescription& model);

// Draws one frame of the engine at the window's size and reads it back.
Frame renderFrame(Engine& engine, uint32_t clockMs = 0);

// A flat image of width x height of one colour, with 1, 3 or 4 bytes per pixel.
std::vector<uint8_t> solidPixels(int32_t width, int32_t height, int32_t components, const uint8_t colour[4]);

// ---- Building small scenes ----

inline Vec4 point(float x, float y, float z) { return Vec4{x, y, z, 0.0f}; }

// A model with the standard navigation settings and its home view from eye towards target.
ModelDescription viewModel(const Vec4& eye, const Vec4& target, float fov = 60.0f);
// Points the camera of the engine from eye towards target (the sky angle is kept).
void lookAt(Engine& engine, const Vec4& eye, const Vec4& target, float fov = 60.0f);

// Adds a material of colour drawn with the given program (front; the back uses program + 1),
// with a 4 x 4 albedo image of one texel colour and components bytes per pixel when
// components is not 0. Answers its material index.
int32_t addTexturedMaterial(ModelDescription& model, const Vec4& colour, int32_t components = 0,
                            const uint8_t texel[4] = nullptr, uint32_t flags = 0, int32_t program = 2);
// A unit of one quad (corner, corner + u, corner + u + v, corner + v, facing u x v) in the
// material, with a 4 x 4 light map of one texel colour when lightMapComponents is not 0.
int32_t addQuadUnit(ModelDescription& model, const Vec4& corner, const Vec4& u, const Vec4& v, int32_t material,
                    int32_t lightMapComponents = 0, const uint8_t lightTexel[4] = nullptr);
// A unit of an axis-aligned box facing out.
int32_t addBoxUnit(ModelDescription& model, const Vec4& lo, const Vec4& hi, int32_t material);

// Window pixel (top-left origin) at which a world point appears for the engine's camera.
struct Pixel {
    int x = 0, y = 0;
};
Pixel project(const Engine& engine, const Vec4& world);

// Expected 8-bit value of a product of factors in 0..1.
int product(std::initializer_list<float> factors);

}  // namespace rendertest
