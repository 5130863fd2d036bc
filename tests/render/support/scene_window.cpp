/*
 * Builds small scenes, draws them in a real GL window and reads the pixels back so that tests can
 * compare colours at known places. The window comes first, because uploading, drawing and reading
 * all need its current GL context. A scene is then assembled in a ModelDescription, written to a
 * scratch file, loaded into an Engine and rendered into a Frame. On the checking side, project
 * turns a world point into the pixel to sample and product gives the colour value to expect there.
 * Pixel positions count from the top-left corner, while Frame stores its rows bottom first.
 */
#include "render/support/scene_window.h"

#include <GL/freeglut.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/capabilities.h"
#include "fixtures/fixture_models.h"
#include "fixtures/png_image.h"
#include "render/engine/model_load.h"
#include "render/gl_api.h"
#include "render/gl_resources.h"
#include "render/load_resources.h"

namespace rendertest {

bool openWindow() {
    static int window = 0;
    if (window != 0) return true;
    // Tested before glutInit, because freeglut ends the whole process when it cannot open a
    // display.
    if (!std::getenv("DISPLAY")) return false;
    int argc = 1;
    char name[] = "render-test";
    char* argv[] = {name, nullptr};
    glutInit(&argc, argv);
    glutInitWindowPosition(0, 0);
    glutInitWindowSize(WIDTH, HEIGHT);
    glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGBA | GLUT_ALPHA | GLUT_DEPTH);
    window = glutCreateWindow("render test");
    // freeglut stops with an error if its event loop reaches a window that has no display
    // callback, so an empty one is set before the loop runs once.
    glutDisplayFunc([] {});
    glutMainLoopEvent();
    loadGlEntryPoints(glutGetProcAddress, stderr);
    advancedGl = glVersion() < 1.4f ? 0 : 1;
    glViewport(0, 0, WIDTH, HEIGHT);
    return true;
}

float glVersion() { return parseGlVersion(reinterpret_cast<const char*>(glGetString(GL_VERSION))); }

Rgb Frame::at(int x, int y) const {
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    // Turns the top-left y into a bottom-first row. In an 800 x 600 frame, (0, 0) is row 599 and
    // starts at byte 599 * 800 * 4 = 1916800.
    const uint8_t* p = &rgba[(size_t(height - 1 - y) * size_t(width) + size_t(x)) * 4];
    return {p[0], p[1], p[2]};
}

Rgb Frame::mean(int x, int y, int r) const {
    long sum[3] = {0, 0, 0};
    int n = 0;
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
            // Positions past the border are clamped by at, so near an edge the border pixels count
            // more than once and n stays (2r + 1) squared, 49 for r = 3. r must not be negative,
            // or n would be 0 in the division.
            const Rgb c = at(x + dx, y + dy);
            sum[0] += c.r;
            sum[1] += c.g;
            sum[2] += c.b;
            ++n;
        }
    return {int(sum[0] / n), int(sum[1] / n), int(sum[2] / n)};
}

void Frame::save(const std::string& name) const {
    const char* dir = std::getenv("ORVALIS_SCREENSHOT_DIR");
    const std::string folder = dir ? dir : ORVALIS_BINARY_DIR "/tests";
    std::vector<uint8_t> topFirst(rgba.size());
    const size_t row = size_t(width) * 4;
    for (int y = 0; y < height; ++y)
        std::memcpy(&topFirst[size_t(y) * row], &rgba[size_t(height - 1 - y) * row], row);
    // Alpha is made opaque in the copy only, so blending leftovers in the window's alpha do not
    // make the picture see-through.
    for (size_t i = 3; i < topFirst.size(); i += 4) topFirst[i] = 255;
    const std::vector<uint8_t> png = encodePng(width, height, topFirst);
    const std::string path = folder + "/render-" + name + ".png";
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(png.data(), 1, png.size(), f);
        std::fclose(f);
    }
}

Frame readFrame() {
    Frame f{WIDTH, HEIGHT, std::vector<uint8_t>(size_t(WIDTH) * HEIGHT * 4)};
    // Reads the back buffer, so this must come before any buffer swap, which leaves that buffer's
    // content undefined.
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, WIDTH, HEIGHT, GL_RGBA, GL_UNSIGNED_BYTE, f.rgba.data());
    return f;
}

bool near(const Rgb& a, const Rgb& b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string describe(const Rgb& c) {
    char text[48];
    std::snprintf(text, sizeof text, "(%d, %d, %d)", c.r, c.g, c.b);
    return text;
}

std::string loadModel(Engine& engine, const ModelDescription& model) {
    const fixtures::ScratchFile file(".ovca");
    if (!writeModelFile(file.path.c_str(), model, ModelFileKind::Archive)) return "cannot write the model";
    const auto error = ::loadModel(engine, file.path.c_str());
    // Runs before the error is looked at, so a failed load passes through here too.
    uploadLoadedModel(engine);   // as the viewer does after a load
    if (error) return std::string(*error);
    // The tests look from the home view whatever the model plays at load.
    engine.camera.eye = engine.nav.homeView.eye;
    engine.camera.dir = engine.nav.homeView.dir;
    return {};
}

ModelDescription viewModel(const Vec4& eye, const Vec4& target, float fov) {
    ModelDescription m;
    NavigationRecord n = defaultNavigation();
    const Vec4 d = sub3(target, eye);
    const float len = length3(d);
    // The w of the eye carries the field of view in degrees. Eye and target must differ, since the
    // direction is divided by their distance.
    n.homeView.eye = Vec4{eye.x, eye.y, eye.z, fov};
    n.homeView.dir = Vec4{d.x / len, d.y / len, d.z / len, 0.0f};
    n.viewDistance = 100.0f;
    n.navFlags = 0;
    m.navigation = n;
    return m;
}

void lookAt(Engine& engine, const Vec4& eye, const Vec4& target, float fov) {
    const Vec4 d = sub3(target, eye);
    const float len = length3(d);
    engine.camera.eye = Vec4{eye.x, eye.y, eye.z, fov};
    engine.camera.dir = Vec4{d.x / len, d.y / len, d.z / len, engine.camera.dir.w};
}

int32_t addTexturedMaterial(ModelDescription& model, const Vec4& colour, int32_t components, const uint8_t texel[4],
                            uint32_t flags, int32_t program) {
    const int32_t index = addMaterial(model, colour, flags);
    // Material indices run two ahead of positions in the list, so index 2 is materials[0].
    MaterialDescription& d = model.materials[size_t(index - 2)];
    d.record.frontProgram = program;
    d.record.backProgram = program + 1;
    // texel is read only inside this branch, which is why it may be null when components is 0.
    if (components != 0) {
        d.record.textureA.width = d.record.textureA.height = 4;
        d.record.textureA.components = components;
        d.pixelsA.bytes = solidPixels(4, 4, components, texel);
    }
    return index;
}

namespace {

void giveLightMap(UnitDescription& unit, int32_t components, const uint8_t texel[4]) {
    if (components == 0) return;
    TextureSlot& s = unit.record.textureA;
    s.width = s.height = 4;
    s.components = components;
    unit.pixelsA.bytes = solidPixels(4, 4, components, texel);
}

}  // namespace

int32_t addQuadUnit(ModelDescription& model, const Vec4& corner, const Vec4& u, const Vec4& v, int32_t material,
                    int32_t lightMapComponents, const uint8_t lightTexel[4]) {
    std::vector<Triangle> tris;
    fixtures::appendQuad(tris, corner, u, v, uint32_t(material));
    const int32_t unit = addUnit(model, addMesh(model, std::move(tris)), Mat4::identity(), material);
    // Unit indices, unlike material indices, are used directly as positions. The reference is
    // taken after addUnit, so growth of the list cannot leave it dangling.
    giveLightMap(model.units[size_t(unit)], lightMapComponents, lightTexel);
    return unit;
}

int32_t addBoxUnit(ModelDescription& model, const Vec4& lo, const Vec4& hi, int32_t material) {
    std::vector<Triangle> tris;
    fixtures::appendBox(tris, lo, hi, uint32_t(material));
    return addUnit(model, addMesh(model, std::move(tris)), Mat4::identity(), material);
}

// Projects the offset from the eye onto the camera's side, up and forward axes, then divides by
// depth. The view must not be parallel to z, or side has no length, and the point must lie in
// front of the eye. The result is not clamped to the window. With the eye at the origin looking
// along +x at 60 degrees, the point (10, -1, 1) has x = 1, y = 1 and depth 10, and lands on pixel
// (451, 248).
Pixel project(const Engine& engine, const Vec4& world) {
    const Camera& c = engine.camera;
    const Vec4 f = c.dir;
    Vec4 side = cross3(f, point(0, 0, 1));
    side = scale3(side, 1.0f / length3(side));
    const Vec4 up = cross3(side, f);
    const Vec4 d = sub3(world, c.eye);
    const float x = dot3(side, d), y = dot3(up, d), depth = dot3(f, d);
    const float aspect = float(WIDTH) / float(HEIGHT);
    const float h = float(std::tan(double(c.fov()) * 3.14159265358979 / 360.0));
    const float nx = x / depth / (aspect * h), ny = y / depth / h;
    return {int(std::lround((nx + 1.0f) * 0.5f * WIDTH - 0.5f)), int(std::lround((1.0f - ny) * 0.5f * HEIGHT - 0.5f))};
}

int product(std::initializer_list<float> factors) {
    float v = 1.0f;
    for (float f : factors) v *= f;
    // Clamped once, after all factors are multiplied, then rounded: 0.5 * 0.5 gives 63.75 and so
    // 64. An empty list gives 255.
    return int(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

Frame renderFrame(Engine& engine, uint32_t clockMs) {
    glViewport(0, 0, WIDTH, HEIGHT);
    glMatrixMode(GL_MODELVIEW);
    engine.renderFrame(WIDTH, HEIGHT, clockMs);
    glFinish();
    return readFrame();
}

std::vector<uint8_t> solidPixels(int32_t width, int32_t height, int32_t components, const uint8_t colour[4]) {
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * size_t(components));
    // Repeats the first components bytes of colour; with 3 components, byte 4 takes colour[1].
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = colour[i % size_t(components)];
    return pixels;
}

}  // namespace rendertest
