// The GL resource layer against a real driver: render-target sizes and attachments, the
// incomplete-framebuffer rule, the pending-error line, the texture pool, shader building and
// the stored scene-shader texts.
#include <GL/freeglut.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include <GL/glu.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "render/gl_api.h"
#include "render/gl_resources.h"
#include "render/render_state.h"
#include "render/support/scene_window.h"
#include "shaders/scene_full_fs.h"
#include "shaders/scene_unlit_fs.h"

namespace {

// Tests that need a live GL context. RenderTarget::create reads the global npotTextures and clears
// it on an incomplete framebuffer, so the fixture saves the value and puts it back after the test.
class GlResources : public ::testing::Test {
protected:
    void SetUp() override {
        if (!rendertest::openWindow()) GTEST_SKIP() << "no display";
        // glGetError hands out one pending error at a time. An error left by an earlier test would
        // otherwise be reported by the next create.
        while (glGetError() != GL_NO_ERROR) {
        }
        savedNpot = npotTextures;
    }
    void TearDown() override { npotTextures = savedNpot; }

    // Size of the texture bound to the target's colour attachment.
    static void colourTextureSize(const RenderTarget& t, GLint& w, GLint& h) {
        glBindTexture(GL_TEXTURE_2D, t.colorId);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
        glBindTexture(GL_TEXTURE_2D, 0);
    }

    int savedNpot = 0;
};

template <typename Fn>
Fn lookup(const char* name) {
    return reinterpret_cast<Fn>(glutGetProcAddress(name));
}

TEST_F(GlResources, TextureTargetsRoundTo16AndToPowersOfTwo) {
    struct Case {
        uint32_t width, height;
        int npot;
        GLint expectWidth, expectHeight;
    };
    // Sizes are rounded up to a multiple of 16 and then, with npot 0, to a power of two: 600
    // becomes 608 and then 1024, while with npot 1 it stays 608.
    const Case cases[] = {
        {800, 600, 0, 1024, 1024},
        {800, 600, 1, 800, 608},
        {9, 5, 0, 16, 16},    // 9 rounds to 16; 5 to 16
        {1, 1, 0, 16, 16},
        {1000, 700, 1, 1008, 704},
    };
    for (const Case& c : cases) {
        npotTextures = c.npot;
        RenderTarget t;
        // The sample count of 4 does not change the kind of storage: without MULTISAMPLED the
        // colour attachment is still a texture.
        const uint32_t fbo = t.create(c.width, c.height, RenderTarget::ZBUFFER, 4);
        ASSERT_NE(fbo, 0u) << c.width << "x" << c.height;
        EXPECT_EQ(t.framebuffer, fbo);
        EXPECT_EQ(t.width, uint32_t(c.expectWidth));
        EXPECT_EQ(t.height, uint32_t(c.expectHeight));
        GLint w = 0, h = 0;
        colourTextureSize(t, w, h);
        EXPECT_EQ(w, c.expectWidth);
        EXPECT_EQ(h, c.expectHeight);
        GLint bound = 0;
        glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &bound);
        EXPECT_EQ(GLuint(bound), fbo) << "the new framebuffer is left bound";
        EXPECT_NE(t.depthId, 0u);
        t.destroy();
        // create leaves its framebuffer bound, so the window's own is restored before the next
        // case.
        gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    }
    EXPECT_EQ(renderTargetTextureSize(600, false), 1024u);
    EXPECT_EQ(renderTargetTextureSize(600, true), 608u);
    EXPECT_EQ(renderTargetTextureSize(3, false), 16u);
}

TEST_F(GlResources, FlagsChooseFormatsAndFilters) {
    npotTextures = 1;
    struct Case {
        uint32_t flags;
        GLint internalFormat, minFilter, generateMipmap;
    };
    // Floating point wins over mipmapping: with both flags the texture keeps nearest filtering and
    // generates no levels.
    const Case cases[] = {
        {RenderTarget::COLOR, GL_RGBA8, GL_LINEAR, GL_FALSE},
        {RenderTarget::MIPMAPPED, GL_RGBA8, GL_LINEAR_MIPMAP_LINEAR, GL_TRUE},
        {RenderTarget::FLOATPOINT, GL_RGBA16F_ARB, GL_NEAREST, GL_FALSE},
        {RenderTarget::FLOATPOINT | RenderTarget::MIPMAPPED, GL_RGBA16F_ARB, GL_NEAREST, GL_FALSE},
    };
    for (const Case& c : cases) {
        RenderTarget t;
        ASSERT_NE(t.create(64, 64, c.flags, 0), 0u);
        glBindTexture(GL_TEXTURE_2D, t.colorId);
        // -1 is neither GL_TRUE nor GL_FALSE, so a query that wrote nothing would not pass for an
        // answer.
        GLint format = 0, minFilter = 0, mipmaps = -1;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, &mipmaps);
        EXPECT_EQ(format, c.internalFormat) << "flags " << c.flags;
        EXPECT_EQ(minFilter, c.minFilter) << "flags " << c.flags;
        EXPECT_EQ(mipmaps, c.generateMipmap) << "flags " << c.flags;
        EXPECT_EQ(t.depthId, 0u) << "no depth-stencil without ZBUFFER";
        glBindTexture(GL_TEXTURE_2D, 0);
        t.destroy();
    }
    gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
}

TEST_F(GlResources, DepthStencilTargetHoldsStencil) {
    npotTextures = 1;
    RenderTarget t;
    ASSERT_NE(t.create(32, 32, RenderTarget::ZBUFFER, 0), 0u);
    GLint stencilBits = 0, depthBits = 0;
    // These queries describe the framebuffer bound at the moment, which is the new target because
    // create leaves it bound.
    glGetIntegerv(GL_STENCIL_BITS, &stencilBits);
    glGetIntegerv(GL_DEPTH_BITS, &depthBits);
    EXPECT_EQ(stencilBits, 8);
    EXPECT_EQ(depthBits, 24);
    t.destroy();
    gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
}

TEST_F(GlResources, MultisampledTargetsUseRenderbuffersWithoutPowerOfTwo) {
    // Non-power-of-two textures are off, yet 1000 x 700 becomes 1008 x 704 and not 1024 x 1024: a
    // multisampled target is rounded to 16 and no further.
    npotTextures = 0;
    auto getRenderbufferParameter =
        lookup<PFNGLGETRENDERBUFFERPARAMETERIVEXTPROC>("glGetRenderbufferParameterivEXT");
    auto isRenderbuffer = lookup<PFNGLISRENDERBUFFEREXTPROC>("glIsRenderbufferEXT");
    RenderTarget t;
    ASSERT_NE(t.create(1000, 700, RenderTarget::ZBUFFER | RenderTarget::MULTISAMPLED, 4), 0u);
    EXPECT_EQ(t.width, 1008u);
    EXPECT_EQ(t.height, 704u);
    GLint w = 0, h = 0, samples = 0;
    gl.BindRenderbufferEXT(GL_RENDERBUFFER_EXT, t.colorId);
    getRenderbufferParameter(GL_RENDERBUFFER_EXT, GL_RENDERBUFFER_WIDTH_EXT, &w);
    getRenderbufferParameter(GL_RENDERBUFFER_EXT, GL_RENDERBUFFER_HEIGHT_EXT, &h);
    getRenderbufferParameter(GL_RENDERBUFFER_EXT, GL_RENDERBUFFER_SAMPLES_EXT, &samples);
    gl.BindRenderbufferEXT(GL_RENDERBUFFER_EXT, 0);
    EXPECT_EQ(w, 1008);
    EXPECT_EQ(h, 704);
    EXPECT_GE(samples, 4);
    EXPECT_TRUE(isRenderbuffer(t.colorId));
    EXPECT_TRUE(isRenderbuffer(t.depthId));
    EXPECT_FALSE(glIsTexture(t.colorId));

    // destroy sets the fields to 0, so the names are copied first to ask GL whether the objects
    // are gone.
    const uint32_t colour = t.colorId, depth = t.depthId;
    t.destroy();
    EXPECT_FALSE(isRenderbuffer(colour));
    EXPECT_FALSE(isRenderbuffer(depth));
    EXPECT_EQ(t.framebuffer, 0u);
    EXPECT_EQ(t.width, 0u);
    EXPECT_EQ(t.height, 0u);
    EXPECT_EQ(t.colorId, 0u);
    EXPECT_EQ(t.depthId, 0u);
    // The requested size and the flags outlive the objects; the actual size and the names do not.
    EXPECT_EQ(t.requestedWidth, 1000u);
    EXPECT_EQ(t.requestedHeight, 700u);
    EXPECT_EQ(t.flags, RenderTarget::ZBUFFER | RenderTarget::MULTISAMPLED);
    gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
}

TEST_F(GlResources, IncompleteFramebufferClearsNonPowerOfTwoForGood) {
    npotTextures = 1;
    RenderTarget broken;
    // A zero-sized colour texture makes the framebuffer incomplete.
    EXPECT_EQ(broken.create(0, 0, RenderTarget::COLOR, 0), 0u);
    // The failure clears the global flag even though a zero size is to blame, and the effect
    // outlasts this target: the next one asks for 800 x 600 and gets 1024 x 1024.
    EXPECT_EQ(npotTextures, 0);
    EXPECT_EQ(broken.framebuffer, 0u);
    EXPECT_EQ(broken.colorId, 0u);

    RenderTarget later;
    ASSERT_NE(later.create(800, 600, RenderTarget::ZBUFFER, 0), 0u);
    EXPECT_EQ(later.width, 1024u);
    EXPECT_EQ(later.height, 1024u);
    later.destroy();
    gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
}

TEST_F(GlResources, PendingErrorIsReportedAndCreationGoesOn) {
    npotTextures = 1;
    glEnable(0x7FFF);   // no such capability: leaves GL_INVALID_ENUM pending
    // The error is already pending when create starts; create prints it and carries on, so the
    // capture surrounds that call.
    testing::internal::CaptureStderr();
    RenderTarget t;
    const uint32_t fbo = t.create(16, 16, RenderTarget::COLOR, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("glError: ") + reinterpret_cast<const char*>(gluErrorString(GL_INVALID_ENUM)) +
                       " caught at ..\\engine:227\n");
    EXPECT_NE(fbo, 0u);
    t.destroy();
    gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
}

TEST_F(GlResources, TexturePoolResetReservesSlotZeroAndThreeDefaults) {
    TexturePool pool;
    pool.reset();
    // Slot 0 holds name 0, meaning no texture, and counts in names but not in generated: hence 4
    // and 3, and after five more 9 and 8.
    EXPECT_EQ(pool.names.count, 4u);
    EXPECT_EQ(pool.generated, 3);
    EXPECT_EQ(pool.names[0], 0u);
    for (int slot = 1; slot <= 3; ++slot) EXPECT_NE(pool.names[uint32_t(slot)], 0u);
    EXPECT_EQ(pool.allocate(5), 4);
    EXPECT_EQ(pool.names.count, 9u);
    EXPECT_EQ(pool.generated, 8);
    EXPECT_EQ(pool.name(0), 0u);
    EXPECT_EQ(pool.name(9), 0u) << "slots past the end name no texture";
    // Growth by the larger of n and a quarter of the capacity.
    const uint32_t before = pool.names.capacity;
    pool.allocate(int32_t(before));
    EXPECT_EQ(pool.names.capacity, before + std::max(before, before / 4));
    pool.reset();
    EXPECT_EQ(pool.names.count, 4u);
    EXPECT_EQ(pool.generated, 3);
}

TEST_F(GlResources, ProgramsBindTheThreeAttributeNames) {
    // The shader uses all three attributes, since a linker may drop an unused one and its location
    // would then read -1.
    const char* vs =
        "attribute vec4 ov_Vertex; attribute vec4 ov_MultiTexCoord0; attribute vec3 ov_Normal;\n"
        "varying vec4 c;\n"
        "void main() { c = ov_MultiTexCoord0 + vec4(ov_Normal, 0.0); gl_Position = ov_Vertex; }\n";
    const char* fs = "varying vec4 c; void main() { gl_FragColor = c; }\n";
    const GLuint program = buildProgram(vs, fs);
    ASSERT_NE(program, 0u);
    EXPECT_TRUE(programLinked(program));
    auto attribLocation = lookup<PFNGLGETATTRIBLOCATIONPROC>("glGetAttribLocation");
    // The numbers are fixed by buildProgram; left to itself the driver could choose others, and
    // vertex arrays set up by number would feed the wrong input.
    EXPECT_EQ(attribLocation(program, "ov_Vertex"), 0);
    EXPECT_EQ(attribLocation(program, "ov_MultiTexCoord0"), 1);
    EXPECT_EQ(attribLocation(program, "ov_Normal"), 2);
    gl.DeleteProgram(program);

    // The fragment text names an undeclared variable and cannot compile. buildProgram still
    // returns a program, so a caller has to test it with programLinked and delete it.
    const GLuint broken = buildProgram(nullptr, "void main() { gl_FragColor = nonsense; }\n");
    EXPECT_FALSE(programLinked(broken)) << "a failed program is answered all the same";
    gl.DeleteProgram(broken);
}

TEST_F(GlResources, ShadersCompileTheirTextUnprefixedOffNvidia) {
    const char* vendor = reinterpret_cast<const char*>(glGetString(GL_VENDOR));
    // On a driver of that vendor this assertion fails the test; it is not skipped.
    ASSERT_EQ(std::string(vendor).find("NVIDIA"), std::string::npos);
    const char* text = "void main() { gl_FragColor = vec4(1.0); }\n";
    const GLuint shader = compileShader(GL_FRAGMENT_SHADER, text);
    auto getShaderSource = lookup<PFNGLGETSHADERSOURCEPROC>("glGetShaderSource");
    char source[256] = {};
    GLsizei length = 0;
    getShaderSource(shader, sizeof source, &length, source);
    // An exact match shows that nothing was put before or after the text.
    EXPECT_STREQ(source, text);
    gl.DeleteShader(shader);
}

TEST_F(GlResources, MipmapParametersWithTheRenderersAnisotropy) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    const float saved = textureAnisotropy;
    textureAnisotropy = 2.0f;
    setMipmapParameters(GL_NEAREST);
    GLfloat lowered = 0;
    glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, &lowered);
    EXPECT_FLOAT_EQ(lowered, 2.0f);
    textureAnisotropy = saved;
    setMipmapParameters(GL_NEAREST);
    GLint minFilter = 0, magFilter = 0, generate = 0;
    GLfloat anisotropy = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &magFilter);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, &generate);
    glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, &anisotropy);
    EXPECT_EQ(minFilter, GL_LINEAR_MIPMAP_LINEAR);
    EXPECT_EQ(magFilter, GL_NEAREST);
    EXPECT_EQ(generate, GL_TRUE);
    GLfloat largest = 0;
    glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &largest);
    EXPECT_FLOAT_EQ(anisotropy, std::min(largest, 4.0f));
    glDeleteTextures(1, &texture);
}

TEST(Anisotropy, SoftwareRasterisersGetNoneAndOthersUpToFour) {
    struct Case {
        const char* renderer;
        float driverLargest;
        float expected;
    };
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", 16.0f, 1.0f},
        {"softpipe", 16.0f, 1.0f},
        {"Mesa X11 Software Rasterizer", 2.0f, 1.0f},
        {"SWR (LLVM 12, 256 bits)", 16.0f, 1.0f},
        {"AMD Radeon RX 6600 (radeonsi, navi23)", 16.0f, 4.0f},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", 2.0f, 2.0f},
        {"NVIDIA GeForce GTX 1060/PCIe/SSE2", 0.0f, 1.0f},
        {nullptr, 8.0f, 4.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.renderer ? c.renderer : "(no renderer string)");
        EXPECT_FLOAT_EQ(anisotropyLimit(c.renderer, c.driverLargest), c.expected);
    }
}

TEST(StoredShaders, UnscrambleRestoresTheComplementedText) {
    // The bytes are stored complemented, 'v' or 0x76 as 0x89, but the closing 0 is stored as it is
    // and ends the text. No ASCII character has the complement 0.
    const unsigned char stored[] = {static_cast<unsigned char>(~'v'), static_cast<unsigned char>(~'e'),
                                    static_cast<unsigned char>(~'c'), static_cast<unsigned char>(~'4'), 0};
    EXPECT_STREQ(unscrambleSource(stored), "vec4");
    const std::string full = unscrambleSource(SCENE_FULL_FS_SOURCE);
    // The array is one byte longer than the text, for the terminator. A zero in the middle would
    // make the string shorter.
    EXPECT_EQ(full.size() + 1, sizeof SCENE_FULL_FS_SOURCE);
    EXPECT_NE(full.find("void main()"), std::string::npos);
    EXPECT_NE(full.find("uniform samplerCube cube;"), std::string::npos);
    EXPECT_EQ(full.find("//"), std::string::npos) << "whole-line comments are dropped from the stored text";
    // The buffer is shared: the next call overwrites it.
    const char* first = unscrambleSource(SCENE_UNLIT_FS_SOURCE);
    // EXPECT_EQ on two char pointers compares addresses, not text.
    EXPECT_EQ(first, unscrambleSource(SCENE_FULL_FS_SOURCE));
}

TEST(StoredShaders, ProgramFileHoldsNoSceneShaderText) {
    std::FILE* self = std::fopen("/proc/self/exe", "rb");
    ASSERT_TRUE(self);
    std::string image;
    char block[65536];
    for (size_t n; (n = std::fread(block, 1, sizeof block, self)) > 0;) image.append(block, n);
    std::fclose(self);
    const std::string plain = unscrambleSource(SCENE_FULL_FS_SOURCE);
    // The piece searched for is 40 characters, longer than the literal "vec3 probeDirection",
    // which is itself part of the program file and would be found there. The longer piece is put
    // together in memory at run time.
    const std::string line = plain.substr(plain.find("vec3 probeDirection"), 40);
    EXPECT_EQ(image.find(line), std::string::npos) << "found: " << line;
}

}  // namespace
