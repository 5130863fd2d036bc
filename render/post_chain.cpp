/*
 * Takes the frame from an off-screen target to the output framebuffer, applying bloom or blur,
 * grading, vignette and gamma on the way. beginFrame binds and clears the target, the caller draws
 * the scene, and run then resolves multisampling, makes a blurred bloom image if one is needed and
 * draws a single quad that combines everything. beginFrame must come first, because it builds the
 * composite program that run uses. Programs, targets and the gamma table are made on first use and
 * kept, with -1 or 0 marking a program or table not yet made. The functions before the GL side are
 * plain arithmetic and need no context.
 */
#include "render/post_chain.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cmath>

#include "common/debug_trace.h"
#include "render/gl_api.h"
#include "render/gl_resources.h"
#include "scene/navigation.h"
#include "shaders/post_blur_h.h"
#include "shaders/post_blur_v.h"
#include "shaders/post_bright_pass.h"
#include "shaders/post_composite.h"

// ---- Arithmetic without GL ------------------------------------------------------------------

std::array<float, 3> whitepointForTemperature(float t) {
    // Both branches blend linearly from neutral white at t = 0 to a fixed tint at either end:
    // (0.828, 1.027, 1.308) at t = -1 and (1.075, 0.986, 0.863) at t = 1. Half way, t = -0.5 gives
    // a red of 0.5 + 0.414 = 0.914. Nothing is clamped, so t beyond the ends extrapolates.
    if (t < 0.0f) return {(1.0f + t) - 0.828f * t, (1.0f + t) - 1.027f * t, (1.0f + t) - 1.308f * t};
    return {(1.0f - t) + 1.075f * t, (1.0f - t) + 0.986f * t, (1.0f - t) + 0.863f * t};
}

// sx and sy are the fractions of the scene target that the frame fills. The screen rectangle is
// mapped from [-a, a] and [-b, b] to [0, 1]: x0 = -1.6, w0 = 3.2 and a = 1.6 give uA = 0 and uB =
// 1. The half extents are divisors and start at zero in PostRunParams, so they must be set first,
// for example by setWholeView.
CompositeQuad compositeQuad(const PostRunParams& p, float sx, float sy) {
    const float x0 = p.screenRect[0], y0 = p.screenRect[1], w0 = p.screenRect[2], h0 = p.screenRect[3];
    const float a = p.halfExtents[0], b = p.halfExtents[1];
    const float uA = (a + x0) / (2.0f * a);
    const float vA = (b + y0) / (2.0f * b);
    const float uB = uA + w0 / (2.0f * a);
    const float vB = vA + h0 / (2.0f * b);
    const float x1 = x0 + w0, y1 = y0 + h0;
    return CompositeQuad{
        {{0.0f, 0.0f, uA, vA}, {sx, 0.0f, uB, vA}, {sx, sy, uB, vB}, {0.0f, sy, uA, vB}},
        {{x0 / 4.0f, y0 / 4.0f, 1.0f},
         {x1 / 4.0f, y0 / 4.0f, 1.0f},
         {x1 / 4.0f, y1 / 4.0f, 1.0f},
         {x0 / 4.0f, y1 / 4.0f, 1.0f}},
    };
}

void setWholeView(PostRunParams& p, float aspect) {
    p.aspect = aspect;
    p.screenRect[0] = -aspect;
    p.screenRect[1] = -1.0f;
    p.screenRect[2] = 2.0f * aspect;
    p.screenRect[3] = 2.0f;
    p.halfExtents[0] = aspect;
    p.halfExtents[1] = 1.0f;
}

bool bloomPassesNeeded(float bloomAmount, float range) { return bloomAmount > 0.0f || range < 1.0f; }

std::array<float, 4> dofUniform(float focus, float range, float farDistance) {
    // The added 0.1 keeps the blur range above zero even for a range of 0; the default range of 10
    // gives 200.1.
    return {focus, 2.0f * range * range + 0.1f, farDistance, 0.0f};
}

std::array<float, GAMMA_TABLE_SIZE * 3> gammaTableEntries(float gamma) {
    std::array<float, GAMMA_TABLE_SIZE * 3> table{};
    const float exponent = 1.0f / gamma;
    for (int i = 0; i < GAMMA_TABLE_SIZE; ++i) {
        // For a positive gamma the ends stay at 0 and 1 and only the values between move: with
        // gamma 2, entry 64 is the square root of 0.251, about 0.501. A gamma of 0 must not get
        // here, and run keeps to that by treating it as nothing pending.
        const float v = std::pow(float(i) / 255.0f, exponent);
        table[size_t(i) * 3] = table[size_t(i) * 3 + 1] = table[size_t(i) * 3 + 2] = v;
    }
    return table;
}

void PostChain::applyModelSettings(const NavigationRecord& nav) {
    std::copy(std::begin(nav.postParams), std::end(nav.postParams), postParams);
    bloomAmount = nav.bloomAmount;
    bloomCutoff = nav.bloomCutoff;
    vignette = nav.vignette;
    // Set even when the table already has gamma 1, so the next run refills it; this method itself
    // makes no GL call.
    pendingGamma = 1.0f;
    const auto wp = whitepointForTemperature(nav.postParams[3]);
    whitepoint[0] = wp[0];
    whitepoint[1] = wp[1];
    whitepoint[2] = wp[2];
    fixedFocus = nav.fixedFocus;
    // run takes its range and focus from PostRunParams, so these two fields reach the picture only
    // if the caller passes them on.
    dofRange = nav.dofRange;
    focus = nav.dofFocus;
}

// ---- GL side --------------------------------------------------------------------------------

namespace {

int32_t buildPostProgram(const char* fragmentSource) {
    const GLuint program = buildProgram(nullptr, fragmentSource);
    if (!programLinked(program)) debugTrace("Failed to link program %d\n", int(program));
    return int32_t(program);
}

// A depth-of-field range no view reaches the edge of.
constexpr float ALL_IN_FOCUS_RANGE = 1.0e6f;

int32_t location(int32_t program, const char* name) { return gl.GetUniformLocation(GLuint(program), name); }

// Resetting the caller's variable to -1 makes a second call harmless and lets the tests in
// beginFrame and run build the program anew.
void deleteProgram(int32_t& program) {
    if (program != -1) gl.DeleteProgram(GLuint(program));
    program = -1;
}

// A quad over the whole viewport with texture coordinates (s0, t0) to (s1, t1) on unit 0.
void fullQuad(float s0, float t0, float s1, float t1) {
    glBegin(GL_QUADS);
    glTexCoord2f(s0, t0);
    glVertex2f(-1.0f, -1.0f);
    glTexCoord2f(s1, t0);
    glVertex2f(1.0f, -1.0f);
    glTexCoord2f(s1, t1);
    glVertex2f(1.0f, 1.0f);
    glTexCoord2f(s0, t1);
    glVertex2f(-1.0f, 1.0f);
    glEnd();
}

void setUniform4(int32_t loc, const float* v) { gl.Uniform4f(loc, v[0], v[1], v[2], v[3]); }

// The two targets must differ, since GL leaves sampling a texture while rendering into it
// undefined. The caller has to provide identity matrices, an active texture unit 0, and blending
// and depth testing switched off. The destination stays bound, with its viewport set.
void blurPass(const RenderTarget& into, int32_t program, const BlurLocations& loc, const RenderTarget& from) {
    gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, into.framebuffer);
    glViewport(0, 0, GLsizei(into.width), GLsizei(into.height));
    gl.UseProgram(GLuint(program));
    setUniform4(loc.goffset, BLUR_OFFSETS.data());
    gl.Uniform1i(loc.albedo, 0);
    glBindTexture(GL_TEXTURE_2D, from.colorId);
    fullQuad(0.0f, 0.0f, 1.0f, 1.0f);
}

}  // namespace

// On success the multisampled or the scene target is bound and cleared for the caller to draw
// into. Both failure paths bind framebuffer 0 again before answering 0, so drawing then goes to
// the window.
int PostChain::beginFrame(uint32_t width, uint32_t height, int samples) {
    if (compositeProgram == -1) {
        compositeProgram = buildPostProgram(POST_COMPOSITE_SOURCE);
        CompositeLocations& l = compositeLocations;
        l.gamma = location(compositeProgram, "gamma");
        l.albedo = location(compositeProgram, "albedo");
        l.bloom = location(compositeProgram, "bloom");
        l.zvalues = location(compositeProgram, "zvalues");
        l.dof = location(compositeProgram, "dof");
        l.pp = location(compositeProgram, "pp");
        l.whitepoint = location(compositeProgram, "whitepoint");
        l.bloomamount = location(compositeProgram, "bloomamount");
        l.viglimits = location(compositeProgram, "viglimits");
    }

    // A target larger than the frame is kept, and only its lower-left part is used. Being too
    // small in one direction is enough to replace it; an 800 x 400 frame then gets 800 x 512.
    const bool fits = sceneTarget.exists() && sceneTarget.width >= width && sceneTarget.height >= height;
    if (!fits) {
        // Targets grow and never shrink.
        const uint32_t w = std::max(width, MIN_SCENE_TARGET);
        const uint32_t h = std::max(height, MIN_SCENE_TARGET);
        if (samples != 0) {
            if (multisampleTarget.exists()) multisampleTarget.destroy();
            // A count that cannot be created is tried once more as two samples. If that leaves no
            // multisampled target either, the frame is drawn straight into the scene target.
            if (multisampleTarget.create(w, h, RenderTarget::ZBUFFER | RenderTarget::MULTISAMPLED, samples) == 0) {
                samples = 2;
                multisampleTarget.create(w, h, RenderTarget::ZBUFFER | RenderTarget::MULTISAMPLED, samples);
            }
        }
        if (sceneTarget.exists()) sceneTarget.destroy();
        sceneTarget.create(w, h, RenderTarget::ZBUFFER, 4);
        if (!sceneTarget.exists()) {
            gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
            frameMultisampled = false;
            return 0;
        }
    }

    frameMultisampled = samples != 0 && multisampleTarget.exists();
    if (frameMultisampled) {
        gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, multisampleTarget.framebuffer);
        glEnable(GL_MULTISAMPLE);
    } else {
        gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, sceneTarget.framebuffer);
        glDisable(GL_MULTISAMPLE);
    }
    // The frame occupies the lower-left part of the target.
    glViewport(0, 0, GLsizei(width), GLsizei(height));

    const GLenum status = gl.CheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT);
    if (status == GL_FRAMEBUFFER_COMPLETE_EXT) {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        return 1;
    }
    debugTrace("offscreen FBO %x\n", unsigned(status));
    // With the scene target gone, run returns at its first test instead of compositing a picture
    // that was never drawn.
    sceneTarget.destroy();
    // Later frames go straight to the window, so the window must be bound again.
    gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    frameMultisampled = false;
    return 0;
}

// Call after a successful beginFrame, once the scene is drawn. It leaves the output framebuffer
// bound with the composite's viewport, and blending and depth testing enabled, whatever they were
// on entry.
void PostChain::run(const PostRunParams& p) {
    if (!sceneTarget.exists()) return;
    const GLint width = GLint(p.width), height = GLint(p.height);

    // 1. Resolve the multisampled frame into the scene target.
    if (multisampleTarget.exists() && frameMultisampled) {
        gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
        gl.BindFramebufferEXT(GL_READ_FRAMEBUFFER_EXT, multisampleTarget.framebuffer);
        gl.BindFramebufferEXT(GL_DRAW_FRAMEBUFFER_EXT, sceneTarget.framebuffer);
        // Depth is resolved as well as colour because the composite samples the scene target's
        // depth texture. The source and destination rectangles are equal, as a multisample resolve
        // requires.
        if (multisampleTarget.depthId && sceneTarget.depthId)
            gl.BlitFramebufferEXT(0, 0, width, height, 0, 0, width, height, GL_DEPTH_BUFFER_BIT, GL_NEAREST);
        gl.BlitFramebufferEXT(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        gl.BindFramebufferEXT(GL_READ_FRAMEBUFFER_EXT, 0);
        gl.BindFramebufferEXT(GL_DRAW_FRAMEBUFFER_EXT, 0);
    }
    // Cleared so that a second run for the same frame uses the picture already resolved.
    frameMultisampled = false;

    // 2. Bloom targets and programs on the first run.
    if (!bloomTargetA.exists()) {
        bloomTargetA.create(BLOOM_TARGET_SIZE, BLOOM_TARGET_SIZE, RenderTarget::COLOR, 4);
        bloomTargetB.create(BLOOM_TARGET_SIZE, BLOOM_TARGET_SIZE, RenderTarget::COLOR, 4);
        if (brightPassProgram == -1) {
            brightPassProgram = buildPostProgram(POST_BRIGHT_PASS_SOURCE);
            brightPassLocations = {location(brightPassProgram, "albedo"), location(brightPassProgram, "pp"),
                                   location(brightPassProgram, "whitepoint"),
                                   location(brightPassProgram, "bloomcutoff")};
        }
        if (blurProgramH == -1) {
            blurProgramH = buildPostProgram(POST_BLUR_H_SOURCE);
            blurLocationsH = {location(blurProgramH, "albedo"), location(blurProgramH, "goffset")};
        }
        if (blurProgramV == -1) {
            blurProgramV = buildPostProgram(POST_BLUR_V_SOURCE);
            blurLocationsV = {location(blurProgramV, "albedo"), location(blurProgramV, "goffset")};
        }
    }

    // 3. The frame's share of the scene target.
    const float sx = float(p.width) / float(sceneTarget.width);
    // An 800 x 400 frame in an 800 x 512 target gives sx = 1 and sy = 0.78125, which keeps the
    // unused rows above it out of the picture.
    const float sy = float(p.height) / float(sceneTarget.height);
    const float wp[4] = {whitepoint[0], whitepoint[1], whitepoint[2], 1.0f};
    const bool bloomUsed = bloomPassesNeeded(bloomAmount, p.range);

    // 4. Bright pass and two rounds of separable blur at the bloom size.
    if (p.bloom && bloomTargetA.exists() && bloomUsed) {
        // The passes below set the viewport to the bloom size; glPopAttrib brings back the
        // caller's viewport and scissor test. Depth testing and blending are not in these groups,
        // so they are switched on again by hand.
        glPushAttrib(GL_VIEWPORT_BIT | GL_SCISSOR_BIT);
        glDisable(GL_SCISSOR_TEST);
        gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, bloomTargetA.framebuffer);
        glViewport(0, 0, GLsizei(bloomTargetA.width), GLsizei(bloomTargetA.height));
        pushIdentityMatrices();
        glDisable(GL_DEPTH_TEST);
        glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
        glDisable(GL_BLEND);

        // A short range turns the bloom image into the out-of-focus image: everything passes,
        // with the exposure and contrast of the final picture.
        const bool dofImage = p.range < 1.0f;
        const float pp[4] = {dofImage ? postParams[0] : 0.0f, dofImage ? postParams[1] : 0.0f, postParams[2],
                             postParams[3]};
        gl.UseProgram(GLuint(brightPassProgram));
        gl.ActiveTexture(GL_TEXTURE0);
        gl.Uniform1i(brightPassLocations.albedo, 0);
        setUniform4(brightPassLocations.pp, pp);
        setUniform4(brightPassLocations.whitepoint, wp);
        gl.Uniform1f(brightPassLocations.bloomcutoff, dofImage ? 0.0f : bloomCutoff);
        glBindTexture(GL_TEXTURE_2D, sceneTarget.colorId);
        fullQuad(0.0f, 0.0f, sx, sy);

        // Each round goes from A to B and back to A, so the result ends in the target that the
        // composite binds, whatever the number of rounds.
        for (int round = 0; round < 2; ++round) {
            blurPass(bloomTargetB, blurProgramH, blurLocationsH, bloomTargetA);
            blurPass(bloomTargetA, blurProgramV, blurLocationsV, bloomTargetB);
        }

        gl.UseProgram(0);
        glEnable(GL_BLEND);
        glBindTexture(GL_TEXTURE_2D, 0);
        glEnable(GL_DEPTH_TEST);
        popMatrices();
        glPopAttrib();
    }

    // 5. Composite into the output.
    gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, p.outputFramebuffer);
    glViewport(0, 0, p.outputWidth ? GLsizei(p.outputWidth) : width, p.outputHeight ? GLsizei(p.outputHeight) : height);
    pushIdentityMatrices();
    glDisable(GL_DEPTH_TEST);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    glDisable(GL_BLEND);
    gl.UseProgram(GLuint(compositeProgram));
    const CompositeLocations& l = compositeLocations;
    // With bloom and depth of field switched off: no bloom, and a range so wide that every
    // depth is in focus.
    const auto dof = dofUniform(p.focus, p.bloom ? p.range : ALL_IN_FOCUS_RANGE, p.farDistance);
    setUniform4(l.dof, dof.data());
    setUniform4(l.pp, postParams);
    setUniform4(l.whitepoint, wp);
    gl.Uniform1f(l.bloomamount, p.bloom ? bloomAmount : 0.0f);
    // The two limits move together and stay 0.5 apart: a vignette of 0 gives 0.7 and 0.2.
    gl.Uniform2f(l.viglimits, vignette + 0.7f, vignette + 0.2f);
    // These four numbers are texture units and must agree with the bindings made further down.
    gl.Uniform1i(l.gamma, 3);
    gl.Uniform1i(l.zvalues, 2);
    gl.Uniform1i(l.bloom, 1);
    gl.Uniform1i(l.albedo, 0);

    // 6. Gamma table, refilled when a new gamma is pending.
    gl.ActiveTexture(GL_TEXTURE3);
    if (gammaTable == 0) {
        GLuint name = 0;
        glGenTextures(1, &name);
        gammaTable = name;
        glBindTexture(GL_TEXTURE_1D, gammaTable);
        // GL's default minifying filter expects mipmaps, and with level 0 alone the texture would
        // be incomplete.
        glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        // Clamping stops linear filtering from mixing the first and last entries, black and white,
        // at the ends of the table.
        glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        // A new texture has no contents. When nothing is pending, as after release, the last gamma
        // is queued again so that the block below fills it.
        if (pendingGamma == 0.0f) pendingGamma = tableGamma;
    }
    glBindTexture(GL_TEXTURE_1D, gammaTable);
    if (pendingGamma != 0.0f) {
        const auto entries = gammaTableEntries(pendingGamma);
        glTexImage1D(GL_TEXTURE_1D, 0, GL_RGB, GAMMA_TABLE_SIZE, 0, GL_RGB, GL_FLOAT, entries.data());
        tableGamma = pendingGamma;
        pendingGamma = 0.0f;
    }

    // 7. Inputs: gamma on 3, depth on 2, bloom on 1, scene colour on 0.
    gl.ActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, sceneTarget.depthId);
    gl.ActiveTexture(GL_TEXTURE1);
    // Binding 0 when the bloom passes were not needed keeps an image left from an earlier frame
    // away from the shader.
    glBindTexture(GL_TEXTURE_2D, p.bloom && bloomUsed ? bloomTargetA.colorId : 0);
    gl.ActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, sceneTarget.colorId);

    // 8. One quad: unit 0 carries the scene target and screen coordinates, unit 1 the view ray.
    const CompositeQuad q = compositeQuad(p, sx, sy);
    static constexpr float CORNERS[4][2] = {{-1.0f, -1.0f}, {1.0f, -1.0f}, {1.0f, 1.0f}, {-1.0f, 1.0f}};
    glBegin(GL_QUADS);
    for (int i = 0; i < 4; ++i) {
        glTexCoord4f(q.texCoord0[i][0], q.texCoord0[i][1], q.texCoord0[i][2], q.texCoord0[i][3]);
        gl.MultiTexCoord3f(GL_TEXTURE1, q.texCoord1[i][0], q.texCoord1[i][1], q.texCoord1[i][2]);
        glVertex2f(CORNERS[i][0], CORNERS[i][1]);
    }
    glEnd();

    // 9. Units 1 to 3 keep their textures.
    gl.UseProgram(0);
    glEnable(GL_BLEND);
    glBindTexture(GL_TEXTURE_2D, 0);
    glEnable(GL_DEPTH_TEST);
    popMatrices();
}

// The GL context that owns the objects must be current. The settings survive, tableGamma among
// them, so the next beginFrame and run can rebuild what is missing.
void PostChain::release() {
    if (gammaTable != 0) {
        GLuint name = gammaTable;
        glDeleteTextures(1, &name);
        gammaTable = 0;
    }
    if (multisampleTarget.exists()) multisampleTarget.destroy();
    if (sceneTarget.exists()) sceneTarget.destroy();
    deleteProgram(compositeProgram);
    if (bloomTargetA.exists()) bloomTargetA.destroy();
    if (bloomTargetB.exists()) bloomTargetB.destroy();
    // The bloom programs go even when their targets could not be made.
    deleteProgram(brightPassProgram);
    deleteProgram(blurProgramH);
    deleteProgram(blurProgramV);
    frameMultisampled = false;
}
