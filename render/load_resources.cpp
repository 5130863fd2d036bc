/*
 * Creates, fills and deletes the GL objects of a loaded model and sets the fixed state it is drawn
 * with. A load leaves its results in engine.uploads, and uploadLoadedModel passes them through the
 * state, watermark, sky box and array functions, then empties the record. The release functions
 * work the other way, deleting GL names and resetting the fields that held them. Functions that
 * touch GL first ask whether the calling thread has a current context, and those using gl.* calls
 * also need the entry points loaded.
 */
#include "render/load_resources.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glu.h>
#include <GL/glx.h>

#include <algorithm>
#include <vector>

#include "scene/mesh.h"
#include "render/engine/engine.h"
#include "render/gl_api.h"
#include "render/gl_resources.h"
#include "render/render_state.h"
#include "scene/navigation.h"

bool glContextCurrent() { return glXGetCurrentContext() != nullptr; }

// The context test comes first because glGetError without a current context need not ever return
// GL_NO_ERROR, and the loop would then not end.
void clearGlError() {
    if (!glContextCurrent()) return;
    while (glGetError() != GL_NO_ERROR) {
    }
}

void releaseTexture(uint32_t& name) {
    if (name != 0 && glContextCurrent()) {
        const GLuint n = name;
        glDeleteTextures(1, &n);
    }
    // The name is dropped even when no context was current to delete the texture, so the caller's
    // field reads as empty either way.
    name = 0;
}

void releaseTexture(int32_t& name) {
    uint32_t n = uint32_t(name);
    releaseTexture(n);
    name = 0;
}

void releasePoolTextures(TexturePool& pool, int32_t first, int32_t count) {
    if (first < 1 || count < 1) return;
    // The sum is taken in 64 bits so that a large first plus count cannot overflow before it is
    // clamped. With 4 names, first 2 and count 3, end is min(5, 4) = 4 and slots 2 and 3 are
    // released.
    const uint32_t end = uint32_t(std::min<int64_t>(int64_t(first) + count, pool.names.count));
    for (uint32_t slot = uint32_t(first); slot < end; ++slot) releaseTexture(pool.names[slot]);
}

void resetTexturePool(RenderState& render) {
    // The names still in the pool (the default slots, anything a release left) go first, so that
    // resets without a teardown between them do not pile up unused names. Without a context the
    // new names stay 0; the slots are the same.
    TexturePool& pool = render.texturePool;
    releasePoolTextures(pool, 1, int32_t(pool.names.count));
    pool.reset();
    render.whiteSlot = WHITE_SLOT;
    render.neutralDudvSlot = NEUTRAL_DUDV_SLOT;
    render.spareSlot = SPARE_SLOT;
}

void releaseGeometryBuffers(Geometry& mesh) {
    if (glContextCurrent() && glEntryPointsLoaded()) {
        GLuint buffers[4] = {mesh.vertexBuffer, mesh.frontIndexBuffer, mesh.backIndexBuffer, mesh.edgeBuffer};
        for (GLuint& b : buffers)
            if (b != 0) gl.DeleteBuffers(1, &b);
    }
    mesh.vertexBuffer = mesh.frontIndexBuffer = mesh.backIndexBuffer = mesh.edgeBuffer = 0;
    mesh.edgeCount = 0;
}

void releaseScenePrograms(RenderState& render) {
    // Without the programmable paths the table only marks the fixed-function path as built.
    const bool live = glContextCurrent() && glEntryPointsLoaded() && advancedGlEnabled();
    for (ShaderProgram& p : render.programs) {
        // Only positive values are program names; the -1 of an unbuilt entry must not reach
        // DeleteProgram.
        if (p.program > 0 && live) gl.DeleteProgram(GLuint(p.program));
        p.program = -1;
    }
    if (render.edgeProgram > 0 && live) gl.DeleteProgram(GLuint(render.edgeProgram));
    render.edgeProgram = -1;
}

void releaseModelTargets(RenderState& render) {
    // Unlike the buffers and programs above, the target keeps its fields when GL is unavailable,
    // so a later call with a context can still destroy it.
    if (render.reflectionTarget.exists() && glContextCurrent() && glEntryPointsLoaded()) render.reflectionTarget.destroy();
}

void applyLoadGlState() {
    if (!glContextCurrent()) return;
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glEnable(GL_ALPHA_TEST);
    // Fragments at or below the threshold are dropped before they write colour or depth: an alpha
    // of 1/255 (0.0039) fails, 3/255 (0.0118) passes.
    glAlphaFunc(GL_GREATER, 0.007843138f);
    glEnable(GL_DEPTH_TEST);
    glFogi(GL_FOG_MODE, GL_LINEAR);
    glFogi(GL_FOG_COORDINATE_SOURCE, GL_FRAGMENT_DEPTH);
    glHint(GL_FOG_HINT, GL_FASTEST);
    glEnable(GL_CULL_FACE);
    glDisable(GL_NORMALIZE);
    glClearColor(0.35f, 0.0f, 0.0f, 0.0f);
}

void applyNavigationGl(const NavigationRecord& nav) {
    if (!glContextCurrent()) return;
    glFogf(GL_FOG_START, nav.fogStart);
    glFogf(GL_FOG_END, nav.fogEnd);
    glFogfv(GL_FOG_COLOR, nav.fogColour);
    glClearColor(nav.clearColour[0], nav.clearColour[1], nav.clearColour[2], 0.0f);
}

// The old texture goes before the context test, so without a context the field ends at 0. With
// one, a new name is stored even when there is no image to fill it.
void uploadWatermarkTexture(uint32_t& texture, const uint8_t* rgba, int width, int height) {
    releaseTexture(texture);
    if (!glContextCurrent()) return;
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    if (rgba && width > 0 && height > 0) {
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // A driver without non-power-of-two textures gets the image scaled to the next powers of
        // two; the watermark quad's coordinates span the whole texture either way.
        const int w = powerOfTwoAtLeast(width), h = powerOfTwoAtLeast(height);
        // Declared outside the scaling branch because rgba may point into it until glTexImage2D
        // has copied the pixels.
        std::vector<uint8_t> scaled;
        if ((w != width || h != height) && !driverHasExtension("GL_ARB_texture_non_power_of_two")) {
            scaled.resize(size_t(w) * size_t(h) * 4);
            glPixelStorei(GL_PACK_ALIGNMENT, 1);   // rows of the scaled image lie back to back
            // On failure rgba, width and height stay as given. On success all three change
            // together: a 300 x 200 image becomes 512 x 256.
            if (gluScaleImage(GL_RGBA, width, height, GL_UNSIGNED_BYTE, rgba, w, h, GL_UNSIGNED_BYTE,
                              scaled.data()) == 0) {
                rgba = scaled.data();
                width = w;
                height = h;
            }
        }
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    texture = name;
}

int powerOfTwoAtLeast(int n) {
    // The cap at 2^30 stops the doubling before it overflows int, so a larger n gets 2^30. For
    // 300, p doubles from 1 to 512.
    int p = 1;
    while (p < n && p < (1 << 30)) p <<= 1;
    return p;
}

// The face size is not used here; storage comes with each uploadSkyBoxFace call.
uint32_t createSkyBoxTexture(int32_t, int32_t, float maxLevel) {
    if (!glContextCurrent()) return 0;
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_CUBE_MAP, name);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    // Must be set before the faces arrive, since GL builds the smaller levels when level 0 is
    // uploaded.
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_GENERATE_MIPMAP, GL_TRUE);
    glTexParameterf(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MAX_LOD, maxLevel);
    return name;
}

void uploadSkyBoxFace(uint32_t texture, int face, int32_t width, int32_t height, const uint8_t* rgba) {
    if (texture == 0 || face < 0 || face > 5 || !glContextCurrent()) return;
    glBindTexture(GL_TEXTURE_CUBE_MAP, texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // The six face targets are consecutive enum values, so face 3 selects -Y.
    glTexImage2D(GLenum(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face), 0, GL_RGBA8, width, height, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, rgba);
    if (face == 5) glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
}

void enableModelArrays() {
    if (!glContextCurrent()) return;
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_NORMAL_ARRAY);
    // The texture coordinate array is enabled per client texture unit, so unit 0 is selected
    // first.
    if (glEntryPointsLoaded()) gl.ClientActiveTexture(GL_TEXTURE0);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    if (glEntryPointsLoaded())
        for (GLuint i = 0; i < 3; ++i) gl.EnableVertexAttribArray(i);
}

void disableModelArrays() {
    if (!glContextCurrent()) return;
    glDisableClientState(GL_VERTEX_ARRAY);
    glDisableClientState(GL_NORMAL_ARRAY);
    if (glEntryPointsLoaded()) gl.ClientActiveTexture(GL_TEXTURE0);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    if (glEntryPointsLoaded())
        for (GLuint i = 3; i-- > 0;) gl.DisableVertexAttribArray(i);
}

// Returning before the reset keeps the uploads pending. The load state precedes the navigation
// settings because both set the clear colour and the model's own must win.
void uploadLoadedModel(Engine& engine) {
    ModelUploads& u = engine.uploads;
    if (!u.pending() || !glContextCurrent()) return;
    if (u.loadState) applyLoadGlState();
    if (u.navigation) applyNavigationGl(engine.nav);
    if (u.watermark) {
        const DecodedImage& image = u.watermarkImage;
        uploadWatermarkTexture(engine.watermark.texture, image.pixels.get(), image.width, image.height);
    }
    if (u.skyBox && !u.skyFaces.empty()) {
        releaseTexture(engine.skyBoxTexture);
        engine.skyBoxTexture = createSkyBoxTexture(u.skyWidth, u.skyHeight, u.skyMaxLevel);
        // The faces lie back to back in equal sizes: for 256 x 256 RGBA each takes 262144 bytes,
        // and face 2 starts at byte 524288.
        const size_t faceBytes = u.skyFaces.size() / 6;
        for (int f = 0; f < 6; ++f)
            uploadSkyBoxFace(engine.skyBoxTexture, f, u.skyWidth, u.skyHeight, u.skyFaces.data() + size_t(f) * faceBytes);
    }
    if (u.modelArrays) {
        clearGlError();
        enableModelArrays();
    }
    // Comes last because u refers to engine.uploads itself: this frees the pixels read above and
    // clears the flags, so the next frame does not upload again.
    u = ModelUploads{};
}
