// The thin layer between the renderer and OpenGL 2: off-screen render targets, shader
// compilation and program linking with the fixed attribute names, mipmap sampling state, the
// stored scene-shader texts and the renderer's diagnostic sink.
//
// Everything here runs on the thread that owns the GL context.
#pragma once

#include <GL/gl.h>

#include <cstdint>

// Render-target textures may have any size. Set when the Engine is built from the driver's
// extension string; the first incomplete framebuffer clears it for the rest of the run.
extern int npotTextures;
// Internal format of default and model colour textures: RGBA8 when the window has alpha bits,
// else RGB8. Set by the renderer set-up.
extern GLenum defaultColorFormat;

// Largest anisotropy setMipmapParameters gives a texture; set by the renderer set-up from
// anisotropyLimit and lowered by the frame-time governor.
extern float textureAnisotropy;
// The anisotropy material textures get on a renderer: up to 4 (as far as the driver goes),
// but 1 on software rasterisers. Their anisotropic filter (an elliptical-average loop over
// every texel of the footprint) takes the footprint from the coordinates' implicit
// derivatives, whatever gradients a shader passes, so a grazing or helper-lane footprint
// there costs seconds per frame.
float anisotropyLimit(const char* renderer, float driverLargest);
// The renderer string names a software rasteriser (llvmpipe, softpipe, swrast, OpenSWR).
bool softwareRasteriser(const char* renderer);

// The programmable paths are available (GL 1.4 or newer): set by the shell at start-up, read
// through advancedGlEnabled. It gates the post effects too.
extern bool advancedGl;
bool advancedGlEnabled();

// One off-screen target: a framebuffer with a colour attachment and optionally a packed
// depth-stencil attachment, as textures or as multisampled renderbuffers.
struct RenderTarget {
    static constexpr uint32_t COLOR = 0;          // a colour attachment is always made
    static constexpr uint32_t ZBUFFER = 1;        // 24-bit depth, 8-bit stencil
    static constexpr uint32_t FLOATPOINT = 2;     // RGBA16F colour, nearest filtering
    static constexpr uint32_t MULTISAMPLED = 4;   // renderbuffers instead of textures
    static constexpr uint32_t MIPMAPPED = 8;      // colour texture with mipmaps, trilinear

    uint32_t requestedWidth = 0;   // asked for at the last creation; kept by destroy
    uint32_t requestedHeight = 0;
    uint32_t framebuffer = 0;      // 0: the target does not exist
    uint32_t width = 0;            // allocated size
    uint32_t height = 0;
    uint32_t colorId = 0;          // texture, or renderbuffer when MULTISAMPLED
    uint32_t depthId = 0;          // depth-stencil texture or renderbuffer; 0 without ZBUFFER
    uint32_t flags = 0;            // kept by destroy

    // Makes the target and leaves its framebuffer bound. Answers the framebuffer name, or 0
    // when the framebuffer is incomplete. Sizes are rounded up to multiples of 16 and, for
    // textures without npotTextures, to powers of two (at least 8).
    uint32_t create(uint32_t requestWidth, uint32_t requestHeight, uint32_t targetFlags, int samples);
    // Deletes the attachments and the framebuffer; the requested size and flags stay.
    void destroy();
    bool exists() const { return framebuffer != 0; }
};

// The size a texture target of the given request gets (rounding of create).
uint32_t renderTargetTextureSize(uint32_t requested, bool npot);

// Answers whether the current context's extension string lists the name as a whole word.
bool driverHasExtension(const char* name);

// Compiles a shader of the stage; on NVIDIA drivers "#define CLIPV\n" goes ahead of the text.
// The compile status is not read (failures go to debugTrace only).
GLuint compileShader(GLenum stage, const char* source);
// Creates, compiles and links a program with attribute 0 "ov_Vertex", 1 "ov_MultiTexCoord0"
// and 2 "ov_Normal". A null vertex source leaves the vertex stage fixed-function.
GLuint buildProgram(const char* vertexSource, const char* fragmentSource);
// Answers whether the program linked.
bool programLinked(GLuint program);

// Trilinear minification, the given magnification, mipmap generation and (with the
// programmable paths) anisotropy up to textureAnisotropy for the 2D texture bound on the
// active unit.
void setMipmapParameters(GLenum magnificationFilter);

// The plain text of a stored scene-shader source (each stored byte is the complement of the
// plain byte, up to a terminating zero). The result lives in one buffer that the next call
// overwrites: copy it at once.
const char* unscrambleSource(const unsigned char* stored);
inline constexpr int UNSCRAMBLE_CAPACITY = 8192;

// Saves both matrices and loads identities (projection, then model-view left current), for
// passes that draw in normalised device coordinates; popMatrices restores them.
void pushIdentityMatrices();
void popMatrices();

// A cube map of six empty size x size faces of the internal format, trilinear minification,
// linear magnification, edges clamped in all three directions, left bound; a generated name of
// 0 is reported to debugTrace and used as it is.
GLuint createEmptyCubeMap(GLint internalFormat, int size, bool generateMipmaps);
