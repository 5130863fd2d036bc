/*
 * Creates the GL objects the renderer draws with: offscreen targets, shader programs, cube maps
 * and a pool of texture names addressed by slot. Apart from the pool, which can hand out slots
 * with no context, the GL work here needs a current context, and calls through the gl table need
 * its entry points resolved first. A target's size passes through the rounding helpers, then
 * storage, attachment and a completeness check, and a failed check changes npotTextures for later
 * targets. Shader text goes through compileShader into buildProgram, which hands back a name even
 * when compiling or linking failed, so programLinked is the test of success.
 */
#include "render/gl_resources.h"

#include <GL/glext.h>
#include <GL/glu.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/debug_trace.h"
#include "render/gl_api.h"
#include "render/load_resources.h"
#include "render/render_state.h"

// Nonzero lets texture-backed targets keep sizes that are only multiples of 16.
// RenderTarget::create sets it back to 0 after an incomplete framebuffer, so later targets use
// powers of two.
int npotTextures = 0;
GLenum defaultColorFormat = GL_RGBA8;

bool advancedGl = true;

bool advancedGlEnabled() { return advancedGl; }

namespace {

// -1 until the vendor string has been read by the first compile.
int nvidiaDriver = -1;

const char* framebufferStatusText(GLenum status) {
    switch (status) {
    case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT_EXT: return "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT_EXT";
    case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT_EXT: return "GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT_EXT";
    case GL_FRAMEBUFFER_INCOMPLETE_DIMENSIONS_EXT: return "GL_FRAMEBUFFER_INCOMPLETE_DIMENSIONS_EXT";
    case GL_FRAMEBUFFER_INCOMPLETE_FORMATS_EXT: return "GL_FRAMEBUFFER_INCOMPLETE_FORMATS_EXT\n";
    case GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER_EXT: return "GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER_EXT";
    case GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER_EXT: return "GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER_EXT";
    case GL_FRAMEBUFFER_UNSUPPORTED_EXT: return "GL_FRAMEBUFFER_UNSUPPORTED_EXT";
    default: return "Unknown ERROR";
    }
}

// Adding 15 and clearing the low four bits gives the next multiple of 16: 17 becomes 32, 32 stays
// 32 and 0 stays 0.
uint32_t roundUpTo16(uint32_t size) { return (size + 15u) & ~15u; }

// Doubles from 8, so smaller requests also give 8. size must not exceed 2^31, the largest power of
// two a uint32_t can hold.
uint32_t powerOfTwoAtLeast(uint32_t size) {
    uint32_t p = 8;
    while (p < size) p <<= 1;
    return p;
}

void traceShaderLog(GLuint object, const char* what) {
    GLint length = 0;
    gl.GetObjectParameterivARB(object, GL_OBJECT_INFO_LOG_LENGTH_ARB, &length);
    // The reported length includes the terminator, so 1 means an empty log.
    if (length <= 1) return;
    char log[2048];
    GLsizei written = 0;
    gl.GetInfoLogARB(object, sizeof log, &written, log);
    // A log longer than the buffer is cut short. The clamp keeps the terminator's index between 0
    // and 2047 whatever count the driver reported.
    log[std::clamp<GLsizei>(written, 0, GLsizei(sizeof log) - 1)] = '\0';
    debugTrace("%s %u: %s\n", what, object, log);
}

}  // namespace

// Gives one side of a texture-backed target as create would choose it: 1000 becomes 1008 with
// npot, and 1024 without. Multisampled targets stop at the multiple of 16 in either case.
uint32_t renderTargetTextureSize(uint32_t requested, bool npot) {
    const uint32_t rounded = roundUpTo16(requested);
    return npot ? rounded : powerOfTwoAtLeast(rounded);
}

// Returns the framebuffer name, or 0 when the finished framebuffer is incomplete. On success the
// new framebuffer stays bound, so the caller must bind whatever it draws to next. Existing names
// in the object are overwritten, not freed, so destroy has to come first when reusing one.
uint32_t RenderTarget::create(uint32_t requestWidth, uint32_t requestHeight, uint32_t targetFlags, int samples) {
    requestedWidth = requestWidth;
    requestedHeight = requestHeight;
    flags = targetFlags;
    framebuffer = colorId = depthId = 0;

    // Takes up an error left by earlier GL calls, which the check after binding the framebuffer
    // would otherwise blame on this target.
    const GLenum pending = glGetError();
    if (pending != GL_NO_ERROR)
        std::fprintf(stderr, "glError: %s caught at %s:%u\n",
                     reinterpret_cast<const char*>(gluErrorString(pending)), "..\\engine", 227u);

    uint32_t w = roundUpTo16(requestWidth);
    uint32_t h = roundUpTo16(requestHeight);

    GLuint fbo = 0;
    gl.GenFramebuffersEXT(1, &fbo);
    framebuffer = fbo;
    gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, fbo);
    if (glGetError() != GL_NO_ERROR) return framebuffer;

    const bool depth = (flags & ZBUFFER) != 0;
    // Multisampled targets are backed by renderbuffers, so they cannot be sampled as textures, and
    // FLOATPOINT and MIPMAPPED have no effect on them.
    if (flags & MULTISAMPLED) {
        GLuint colour = 0;
        gl.GenRenderbuffersEXT(1, &colour);
        colorId = colour;
        gl.BindRenderbufferEXT(GL_RENDERBUFFER_EXT, colour);
        gl.RenderbufferStorageMultisampleEXT(GL_RENDERBUFFER_EXT, samples, GL_RGBA8, GLsizei(w), GLsizei(h));
        if (depth) {
            GLuint depthStencil = 0;
            gl.GenRenderbuffersEXT(1, &depthStencil);
            depthId = depthStencil;
            gl.BindRenderbufferEXT(GL_RENDERBUFFER_EXT, depthStencil);
            gl.RenderbufferStorageMultisampleEXT(GL_RENDERBUFFER_EXT, samples, GL_DEPTH24_STENCIL8_EXT, GLsizei(w),
                                                 GLsizei(h));
        }
        gl.BindRenderbufferEXT(GL_RENDERBUFFER_EXT, 0);
        gl.FramebufferRenderbufferEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_RENDERBUFFER_EXT, colorId);
        if (depth) {
            // Depth and stencil share one packed 24+8 bit buffer, so the same name is attached at
            // both points.
            gl.FramebufferRenderbufferEXT(GL_FRAMEBUFFER_EXT, GL_DEPTH_ATTACHMENT_EXT, GL_RENDERBUFFER_EXT, depthId);
            gl.FramebufferRenderbufferEXT(GL_FRAMEBUFFER_EXT, GL_STENCIL_ATTACHMENT_EXT, GL_RENDERBUFFER_EXT, depthId);
        }
    } else {
        if (!npotTextures) {
            w = powerOfTwoAtLeast(w);
            h = powerOfTwoAtLeast(h);
        }
        GLuint colour = 0;
        glGenTextures(1, &colour);
        colorId = colour;
        glBindTexture(GL_TEXTURE_2D, colour);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // Floating-point targets are sampled without filtering and have level 0 only; the
        // MIPMAPPED flag is looked at only for 8-bit colour.
        if (flags & FLOATPOINT) {
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F_ARB, GLsizei(w), GLsizei(h), 0, GL_RGBA, GL_FLOAT, nullptr);
        } else {
            const bool mipmapped = (flags & MIPMAPPED) != 0;
            glTexParameteri(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, mipmapped ? GL_TRUE : GL_FALSE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, mipmapped ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(w), GLsizei(h), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        }
        if (depth) {
            GLuint depthStencil = 0;
            glGenTextures(1, &depthStencil);
            depthId = depthStencil;
            glBindTexture(GL_TEXTURE_2D, depthStencil);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH24_STENCIL8_EXT, GLsizei(w), GLsizei(h), 0, GL_DEPTH_STENCIL_EXT,
                         GL_UNSIGNED_INT_24_8_EXT, nullptr);
        }
        gl.FramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, colorId, 0);
        if (depth) {
            gl.FramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_DEPTH_ATTACHMENT_EXT, GL_TEXTURE_2D, depthId, 0);
            gl.FramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_STENCIL_ATTACHMENT_EXT, GL_TEXTURE_2D, depthId, 0);
        }
        glBindTexture(GL_TEXTURE_2D, 0);
    }

    const GLenum status = gl.CheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT);
    if (status == GL_FRAMEBUFFER_COMPLETE_EXT) {
        // width and height hold the rounded storage size, which can exceed requestedWidth and
        // requestedHeight. Texture coordinates covering just the requested area must be scaled by
        // that ratio.
        width = w;
        height = h;
        return framebuffer;
    }
    debugTrace("FAILED: size=%dx%d status=%s\n", int(w), int(h), framebufferStatusText(status));
    // destroy picks the delete calls from flags, so flags must still describe how the names were
    // made. Deleting the bound framebuffer also returns the binding to 0.
    destroy();
    npotTextures = 0;
    return 0;
}

// Renderbuffers and textures have separate name spaces, so flags must be unchanged since create or
// unrelated objects could be deleted. Names are zeroed afterwards, which makes a second call
// harmless.
void RenderTarget::destroy() {
    GLuint depthName = depthId;
    GLuint colourName = colorId;
    if (flags & MULTISAMPLED) {
        if ((flags & ZBUFFER) && depthName) gl.DeleteRenderbuffersEXT(1, &depthName);
        if (colourName) gl.DeleteRenderbuffersEXT(1, &colourName);
    } else {
        if ((flags & ZBUFFER) && depthName) glDeleteTextures(1, &depthName);
        if (colourName) glDeleteTextures(1, &colourName);
    }
    GLuint fbo = framebuffer;
    if (fbo) gl.DeleteFramebuffersEXT(1, &fbo);
    framebuffer = width = height = colorId = depthId = 0;
}

// Searches for the name as a whole space-separated word. GL_EXT_texture is not accepted inside
// GL_EXT_texture3D, because the character after the match is neither a space nor the end; the
// search then resumes one character further on.
bool driverHasExtension(const char* name) {
    const auto* list = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    if (!list || !name || !*name) return false;
    const size_t length = std::strlen(name);
    for (const char* at = std::strstr(list, name); at; at = std::strstr(at + 1, name)) {
        const bool starts = at == list || at[-1] == ' ';
        const bool ends = at[length] == ' ' || at[length] == '\0';
        if (starts && ends) return true;
    }
    return false;
}

GLuint compileShader(GLenum stage, const char* source) {
    // The vendor is read once and kept for all later compiles, so the first call needs a current
    // context.
    if (nvidiaDriver < 0) {
        const auto* vendor = reinterpret_cast<const char*>(glGetString(GL_VENDOR));
        nvidiaDriver = vendor && std::strstr(vendor, "NVIDIA") ? 1 : 0;
    }
    const GLuint shader = gl.CreateShader(stage);
    if (nvidiaDriver == 1) {
        // GL joins the strings in order, so the define comes ahead of the whole source.
        const GLchar* texts[2] = {"#define CLIPV\n", source};
        gl.ShaderSource(shader, 2, texts, nullptr);
    } else {
        const GLchar* texts[1] = {source};
        gl.ShaderSource(shader, 1, texts, nullptr);
    }
    gl.CompileShader(shader);
    // Starting at 1 means a query that writes nothing is not reported as a compile failure.
    GLint compiled = 1;
    gl.GetObjectParameterivARB(shader, GL_OBJECT_COMPILE_STATUS_ARB, &compiled);
    if (!compiled) traceShaderLog(shader, "Failed to compile shader");
    return shader;
}

// A null source leaves that stage out of the program.
GLuint buildProgram(const char* vertexSource, const char* fragmentSource) {
    const GLuint program = gl.CreateProgram();
    if (vertexSource) {
        const GLuint vs = compileShader(GL_VERTEX_SHADER, vertexSource);
        gl.AttachShader(program, vs);
        gl.DeleteShader(vs);   // lives on while attached
    }
    if (fragmentSource) {
        const GLuint fs = compileShader(GL_FRAGMENT_SHADER, fragmentSource);
        gl.AttachShader(program, fs);
        gl.DeleteShader(fs);
    }
    // Attribute locations take effect only at link time, so these must come before LinkProgram.
    // Vertex arrays have to feed position, texture coordinate and normal to indices 0, 1 and 2.
    gl.BindAttribLocation(program, 0, "ov_Vertex");
    gl.BindAttribLocation(program, 1, "ov_MultiTexCoord0");
    gl.BindAttribLocation(program, 2, "ov_Normal");
    gl.LinkProgram(program);
    if (!programLinked(program)) traceShaderLog(program, "Failed to link program");
    return program;
}

bool programLinked(GLuint program) {
    // Starting at 0 means a query that writes nothing counts as not linked.
    GLint linked = 0;
    gl.GetObjectParameterivARB(program, GL_OBJECT_LINK_STATUS_ARB, &linked);
    return linked != 0;
}

float textureAnisotropy = 4.0f;

bool softwareRasteriser(const char* renderer) {
    if (!renderer) return false;
    for (const char* name : {"llvmpipe", "softpipe", "Software Rasterizer", "SWR"})
        if (std::strstr(renderer, name)) return true;
    return false;
}

// Software renderers get 1, which turns anisotropic filtering off. Otherwise the driver's limit is
// held between 1 and 4: 16 gives 4, 2 stays 2 and 0 gives 1.
float anisotropyLimit(const char* renderer, float driverLargest) {
    if (softwareRasteriser(renderer)) return 1.0f;
    return std::clamp(driverLargest, 1.0f, 4.0f);
}

// Acts on the texture bound to GL_TEXTURE_2D in the active unit. Call it before uploading level 0,
// since GL_GENERATE_MIPMAP builds the other levels when that level changes.
void setMipmapParameters(GLenum magnificationFilter) {
    if (advancedGlEnabled()) glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, textureAnisotropy);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GLint(magnificationFilter));
    glTexParameteri(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, GL_TRUE);
}

// Inverts each byte until a zero byte, so 0x9C becomes 0x63. Text beyond UNSCRAMBLE_CAPACITY - 1
// characters is cut off. The result sits in one static buffer that the next call overwrites, so
// use or copy it before unscrambling another source.
const char* unscrambleSource(const unsigned char* stored) {
    static char plain[UNSCRAMBLE_CAPACITY];
    int n = 0;
    for (; stored[n] != 0 && n < UNSCRAMBLE_CAPACITY - 1; ++n) plain[n] = char(~stored[n]);
    plain[n] = '\0';
    return plain;
}

// ---- TexturePool ----------------------------------------------------------------------------

int32_t TexturePool::allocate(int32_t n) {
    // Returns the first of n consecutive slots, or 0, the no-texture slot, when n is not positive.
    if (n <= 0) return 0;
    names.reserveMore(uint32_t(n));
    const uint32_t first = names.count;
    // Zeroed first so that slots hold 0 when no names are generated.
    std::fill(names.storage + first, names.storage + first + n, 0u);
    // Without a current context (orvalis-pack) the slots are handed out with no GL names.
    if (glContextCurrent()) glGenTextures(n, names.storage + first);
    names.count += uint32_t(n);
    generated += n;
    // minAlpha is indexed by the same slots as names, so both grow together; new slots start at
    // alpha 0.
    minAlpha.resize(names.count);
    std::fill(minAlpha.storage + first, minAlpha.storage + names.count, uint8_t(0));
    return int32_t(first);
}

void TexturePool::setMinAlpha(int32_t slot, uint8_t alpha) {
    // Slot 0 stands for no texture and keeps its alpha of 0; slots outside the pool are ignored.
    if (slot <= 0 || uint32_t(slot) >= names.count) return;
    if (minAlpha.count < names.count) minAlpha.resize(names.count);
    minAlpha.storage[slot] = alpha;
}

// The order fixes the slot numbers: the placeholder takes 0, then the three allocations take 1, 2
// and 3. Moving or inserting one would shift the reserved slots.
void TexturePool::reset() {
    names.clear();
    minAlpha.clear();
    generated = 0;
    names.append(0u);   // slot 0: no texture, no name generated
    minAlpha.append(uint8_t(0));
    allocate(1);        // whiteSlot
    allocate(1);        // neutralDudvSlot
    allocate(1);        // spareSlot
}

// Each call must be paired with popMatrices. GL guarantees only two levels on the projection
// stack, so nested pairs may overflow it. Both functions leave the model-view matrix selected.
void pushIdentityMatrices() {
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
}

void popMatrices() {
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
}

// Leaves the new cube map bound. Minification uses mipmaps, so without generateMipmaps the caller
// must supply the smaller levels before sampling, or the texture is incomplete.
GLuint createEmptyCubeMap(GLint internalFormat, int size, bool generateMipmaps) {
    GLuint cube = 0;
    glGenTextures(1, &cube);
    if (cube == 0) debugTrace("WARNING: failed to allocate texID.\n");
    glBindTexture(GL_TEXTURE_CUBE_MAP, cube);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    // Set before the faces are uploaded, because automatic generation is triggered by writes to
    // level 0.
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_GENERATE_MIPMAP, generateMipmaps ? GL_TRUE : GL_FALSE);
    for (int face = 0; face < 6; ++face)
        glTexImage2D(GLenum(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face), 0, internalFormat, size, size, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, nullptr);
    return cube;
}
