// The probe cube convolution on real textures under llvmpipe: levels, plain copies at the
// large sizes and the 11 x 11 average below, checked against the convolution's arithmetic.
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "render/gl_resources.h"
#include "render/post_gl_window.h"
#include "render/probe_capture.h"

using namespace posttest;

namespace {

using V3 = std::array<double, 3>;

V3 add(V3 a, V3 b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
V3 scale(V3 a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dot(V3 a, V3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
V3 cross(V3 a, V3 b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }
V3 normalise(V3 a) { return scale(a, 1.0 / std::sqrt(dot(a, a))); }
V3 of(const float* f) { return {f[0], f[1], f[2]}; }

// Flat colours of the six source faces.
constexpr std::array<std::array<uint8_t, 4>, 6> FACE_COLOURS = {{
    {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}, {255, 0, 255, 255}, {0, 255, 255, 255},
}};

// The face a direction hits: the axis of its largest component. onEdge tells that the two
// largest components are equal to rounding, where a driver may pick either face.
int faceOf(V3 d, bool& onEdge) {
    const double a[3] = {std::fabs(d[0]), std::fabs(d[1]), std::fabs(d[2])};
    const int axis = a[0] >= a[1] && a[0] >= a[2] ? 0 : a[1] >= a[2] ? 1 : 2;
    const double second = std::max(a[(axis + 1) % 3], a[(axis + 2) % 3]);
    onEdge = a[axis] - second < 1e-5 * a[axis];
    return axis * 2 + (d[size_t(axis)] < 0 ? 1 : 0);
}

struct Expected {
    std::array<double, 3> colour{};
    int onEdge = 0;   // samples on a face edge
};

// The convolution's value at texel (x, y) of a face at the level whose size is s, for the
// flat-faced source: the quad's interpolated normal, binormal (normal x face direction) and
// tangent (normal x binormal, per corner), and the mean over the 11 x 11 directions.
Expected referenceTexel(int face, int x, int y, int s, int size) {
    const CubeFace& f = CUBE_FACES[size_t(face)];
    const V3 d = of(f.dir), u = of(f.up), r = cross(d, u);
    const double X = 2.0 * (x + 0.5) / s - 1.0, Y = 2.0 * (y + 0.5) / s - 1.0;
    const V3 normal = add(d, add(scale(r, X), scale(u, Y)));
    // Both varyings are affine in the corner positions, so their interpolation is exact.
    const V3 binormal = cross(normal, d);
    const V3 tangent = add(scale(d, -2.0), add(scale(r, X), scale(u, Y)));
    const V3 n = normalise(normal);
    const double step = double(size / s) / size;
    const double k = step * dot(n, d);
    const V3 b = scale(normalise(binormal), k), t = scale(normalise(tangent), k);
    Expected e;
    for (int i = -5; i <= 5; ++i)
        for (int j = -5; j <= 5; ++j) {
            bool onEdge = false;
            const auto& c = FACE_COLOURS[size_t(faceOf(add(n, add(scale(b, i), scale(t, j))), onEdge))];
            for (size_t ch = 0; ch < 3; ++ch) e.colour[ch] += c[ch] / 255.0;
            if (onEdge) ++e.onEdge;
        }
    for (double& v : e.colour) v /= 121.0;
    return e;
}

// A 256-texel cube with one flat colour per face and generated mipmaps, as capture leaves it.
GLuint flatFacedCube() {
    GLuint cube = 0;
    glGenTextures(1, &cube);
    glBindTexture(GL_TEXTURE_CUBE_MAP, cube);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
        glTexParameteri(GL_TEXTURE_CUBE_MAP, wrap, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_GENERATE_MIPMAP, GL_TRUE);
    std::vector<uint8_t> pixels(size_t(CAPTURE_SIZE) * CAPTURE_SIZE * 4);
    for (int face = 0; face < 6; ++face) {
        for (size_t i = 0; i < pixels.size(); i += 4)
            std::copy(FACE_COLOURS[size_t(face)].begin(), FACE_COLOURS[size_t(face)].end(), pixels.begin() + long(i));
        glTexImage2D(GLenum(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face), 0, GL_RGBA8, CAPTURE_SIZE, CAPTURE_SIZE, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, pixels.data());
    }
    glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
    return cube;
}

std::vector<uint8_t> readFace(GLuint cube, int face, int level, int s) {
    std::vector<uint8_t> out(size_t(s) * size_t(s) * 4);
    glBindTexture(GL_TEXTURE_CUBE_MAP, cube);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GLenum(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face), level, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
    return out;
}

class ProbeConvolveTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!openWindow()) GTEST_SKIP() << "no display";
        advancedGl = 1;
    }
    void TearDown() override {
        gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
};

TEST_F(ProbeConvolveTest, ConvolvedCubeHasNineLevelsAndReplacesItsSource) {
    const GLuint source = flatFacedCube();
    gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    glViewport(0, 0, 123, 45);
    const GLuint cube = convolveCube(source, GL_RGBA8, PROBE_LEVELS);
    ASSERT_NE(cube, 0u);
    EXPECT_NE(cube, source);
    EXPECT_FALSE(glIsTexture(source)) << "the source is deleted";

    glBindTexture(GL_TEXTURE_CUBE_MAP, cube);
    for (int level = 0; level <= PROBE_LEVELS; ++level) {
        GLint w = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_CUBE_MAP_NEGATIVE_Z, level, GL_TEXTURE_WIDTH, &w);
        EXPECT_EQ(w, CAPTURE_SIZE >> level) << "level " << level;
    }
    GLint minFilter = 0, generate = 1;
    glGetTexParameteriv(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_FILTER, &minFilter);
    glGetTexParameteriv(GL_TEXTURE_CUBE_MAP, GL_GENERATE_MIPMAP, &generate);
    EXPECT_EQ(minFilter, GL_LINEAR_MIPMAP_LINEAR);
    EXPECT_EQ(generate, GL_FALSE);
    glBindTexture(GL_TEXTURE_CUBE_MAP, 0);

    // The caller's framebuffer and viewport come back.
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 123);
    EXPECT_EQ(viewport[3], 45);
    GLint bound = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &bound);
    EXPECT_EQ(bound, 0);
    glDisable(GL_TEXTURE_CUBE_MAP);
    glDeleteTextures(1, &cube);
}

TEST_F(ProbeConvolveTest, LevelsZeroAndOneCopyTheCapturedImage) {
    const GLuint cube = convolveCube(flatFacedCube(), GL_RGBA8, PROBE_LEVELS);
    for (int level : {0, 1}) {
        for (int face = 0; face < 6; ++face) {
            const int s = CAPTURE_SIZE >> level;
            const auto texels = readFace(cube, face, level, s);
            int off = 0;
            for (size_t i = 0; i < texels.size(); i += 4)
                for (size_t ch = 0; ch < 3; ++ch)
                    if (std::abs(int(texels[i + ch]) - int(FACE_COLOURS[size_t(face)][ch])) > 1) ++off;
            EXPECT_EQ(off, 0) << "face " << face << " level " << level;
        }
    }
    glDisable(GL_TEXTURE_CUBE_MAP);
    glDeleteTextures(1, &cube);
}

TEST_F(ProbeConvolveTest, LevelTwoIsTheElevenByElevenAverage) {
    const GLuint cube = convolveCube(flatFacedCube(), GL_RGBA8, PROBE_LEVELS);
    const int level = 2, s = CAPTURE_SIZE >> level;
    int checked = 0, mixed = 0;
    for (int face = 0; face < 6; ++face) {
        const auto texels = readFace(cube, face, level, s);
        for (int y = 0; y < s; ++y)
            for (int x = 0; x < s; ++x) {
                const auto want = referenceTexel(face, x, y, s, CAPTURE_SIZE);
                const uint8_t* got = &texels[(size_t(y) * size_t(s) + size_t(x)) * 4];
                bool blend = false;
                for (size_t ch = 0; ch < 3; ++ch) {
                    // One sample of 121 falling the other way at an edge moves a channel by
                    // 1/121; samples that lie on an edge may go either way.
                    ASSERT_NEAR(got[ch] / 255.0, want.colour[ch], 5.0 / 255.0 + want.onEdge / 121.0)
                        << "face " << face << " texel (" << x << ", " << y << ") channel " << ch;
                    if (want.colour[ch] > 0.02 && want.colour[ch] < 0.98) blend = true;
                }
                ++checked;
                if (blend) ++mixed;
            }
    }
    EXPECT_EQ(checked, 6 * 64 * 64);
    // The blur reaches across the face edges: a band of texels mixes neighbouring faces.
    EXPECT_GT(mixed, 6 * 64 * 4);
    EXPECT_LT(mixed, 6 * 64 * 64 / 2);
    glDisable(GL_TEXTURE_CUBE_MAP);
    glDeleteTextures(1, &cube);
}

TEST_F(ProbeConvolveTest, SmallestLevelsAreFinite) {
    const GLuint cube = convolveCube(flatFacedCube(), GL_RGBA8, PROBE_LEVELS);
    // The single texel of the last level sits where the convolution's binormal vanishes; it
    // still holds a colour near its own face's, mixed with the neighbours by the wide blur.
    for (int face = 0; face < 6; ++face) {
        const auto texel = readFace(cube, face, PROBE_LEVELS, 1);
        const auto& own = FACE_COLOURS[size_t(face)];
        int sum = 0;
        for (size_t ch = 0; ch < 3; ++ch) sum += std::abs(int(texel[ch]) - int(own[ch]));
        EXPECT_LT(sum, 3 * 255) << "face " << face;
        EXPECT_GT(int(texel[0]) + texel[1] + texel[2], 0) << "face " << face;
    }
    glDisable(GL_TEXTURE_CUBE_MAP);
    glDeleteTextures(1, &cube);
}

TEST_F(ProbeConvolveTest, WithoutTheProgrammablePathsTheSourcePassesThrough) {
    const GLuint source = flatFacedCube();
    advancedGl = 0;
    EXPECT_EQ(convolveCube(source, GL_RGBA8, PROBE_LEVELS), source);
    advancedGl = 1;
    EXPECT_TRUE(glIsTexture(source));
    glDeleteTextures(1, &source);
}

}  // namespace
