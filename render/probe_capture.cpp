/*
 * Renders the scene around irradiance records into cube maps and, where advanced GL is enabled,
 * replaces each captured cube with a convolved one. The work is cut into steps: the six faces
 * first, then the pieces listed by convolutionPlan, which read the captured cube and so cannot
 * start earlier. advanceProbeCaptures runs steps within a time budget and keeps its place in
 * engine.render.probeCapture, while captureProbe does the work for one record in a single call.
 * The captured cube is deleted only after the last piece, when the new cube takes its place.
 */
#include "render/probe_capture.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glu.h>

#include <vector>

#include "common/platform.h"
#include "render/engine/engine.h"
#include "render/frame_view.h"
#include "render/gl_api.h"
#include "render/gl_resources.h"
#include "render/scene_pass.h"
#include "shaders/probe_convolve_fs.h"
#include "shaders/probe_convolve_vs.h"

namespace {

GLint boundFramebuffer() {
    // glPushAttrib does not save the framebuffer binding, so it is read here and put back by hand.
    GLint name = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &name);
    return name;
}

// Draws the model from the record's position into one face (level 0) of its cube.
void captureFace(Engine& engine, const IrrCacheRecord& record, int face, uint32_t sceneFlags, float skyAngle) {
    RenderState& rs = engine.render;
    const GLint previousFramebuffer = boundFramebuffer();
    glPushAttrib(GL_VIEWPORT_BIT | GL_SCISSOR_BIT);
    glDisable(GL_SCISSOR_TEST);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();

    const GLuint cube = GLuint(record.cubeTexture);
    gl.ActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_CUBE_MAP, cube);
    // Set before the copy at the end, so that replacing level 0 also regenerates the smaller
    // levels of that face.
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_GENERATE_MIPMAP, GL_TRUE);

    RenderTarget target;
    target.create(CAPTURE_SIZE, CAPTURE_SIZE, RenderTarget::ZBUFFER, 4);
    gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, target.framebuffer);
    glViewport(0, 0, GLsizei(target.width), GLsizei(target.height));

    const Vec4 eye{record.position.x, record.position.y, record.position.z, 0.0f};
    const CubeFace& f = CUBE_FACES[size_t(face)];
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // Six square views of 90 degrees meet edge to edge, so together the faces cover every
    // direction without overlap.
    gluPerspective(90.0, 1.0, NEAR_PLANE, engine.store.farDistance);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    gluLookAt(0.0, 0.0, 0.0, f.dir[0], f.dir[1], f.dir[2], f.up[0], f.up[1], f.up[2]);
    glTranslatef(-eye.x, -eye.y, -eye.z);

    // Unit vectors: with a 90 degree view the screen's half extents are 1.
    FrameView view;
    view.eye = eye;
    view.dir = Vec4{f.dir[0], f.dir[1], f.dir[2], 0.0f};
    view.halfHeight = 1.0f;
    view.screenUp = Vec4{f.up[0], f.up[1], f.up[2], 0.0f};
    view.screenRight = cross3(view.dir, view.screenUp);
    view.skyRotation = skyAngle;
    view.sceneFlags = sceneFlags | SCENE_SKY_BOX;

    // Probes see the model without planar reflections or distortion, and always the sky.
    const uint32_t savedFlags = rs.renderFlags;
    rs.renderFlags &= ~RENDER_DISTORTION;
    drawUnits(engine, view, nullptr);
    rs.renderFlags = savedFlags;

    gl.ActiveTexture(GL_TEXTURE0);
    // Bound again so that the copy does not depend on the bindings drawUnits leaves behind. The
    // copy reads the temporary target, which must therefore not be destroyed until afterwards.
    glBindTexture(GL_TEXTURE_CUBE_MAP, cube);
    glTexParameterf(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_LOD, 0.0f);
    glCopyTexImage2D(GLenum(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face), 0, defaultColorFormat, 0, 0, CAPTURE_SIZE,
                     CAPTURE_SIZE, 0);

    glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    target.destroy();
    glPopAttrib();
    gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, GLuint(previousFramebuffer));
    glDisable(GL_TEXTURE_CUBE_MAP);
}

// A piece of the convolution: levels first to last, faces first to last of each.
struct ConvolutionStep {
    int firstLevel, lastLevel;
    int firstFace, lastFace;
};

// The convolution in steps of similar cost: the plain copies (levels of 128 and more) in one,
// the 11 x 11 means of the levels of 32 and 64 texels (most of the work) a face at a time,
// and the small levels in one.
std::vector<ConvolutionStep> convolutionPlan(int levels) {
    // With levels = 7 the sizes run from 128 down to 1: one step copies level 0, twelve take
    // levels 1 and 2 a face at a time, and one takes levels 3 to 7, 14 in all. With levels = 4 no
    // size reaches 32, so a single step covers levels 0 to 4.
    std::vector<ConvolutionStep> plan;
    const int size = 1 << levels;
    int level = 0;
    int copies = 0;
    while (level + copies <= levels && (size >> (level + copies)) >= 128) ++copies;
    if (copies > 0) plan.push_back({0, copies - 1, 0, 5});
    level = copies;
    for (; level <= levels && (size >> level) >= 32; ++level)
        for (int face = 0; face < 6; ++face) plan.push_back({level, level, face, face});
    // The last level is one texel wide, so it falls below 32 and this final step is present in
    // each plan.
    if (level <= levels) plan.push_back({level, levels, 0, 5});
    return plan;
}

GLuint buildConvolveProgram() { return buildProgram(PROBE_CONVOLVE_VS_SOURCE, PROBE_CONVOLVE_FS_SOURCE); }

// Renders one step of the convolution of source into destination (both cubes; the
// destination made by createEmptyCubeMap at 2^levels).
void convolveStep(GLuint source, GLuint destination, GLenum format, int levels, const ConvolutionStep& step,
                  GLuint program) {
    // Each face is drawn as a quad into a temporary target and copied from there into the
    // destination cube. The source is only read, and it has to stay alive until the last step of
    // the plan.
    const GLint previousFramebuffer = boundFramebuffer();
    glPushAttrib(GL_VIEWPORT_BIT | GL_SCISSOR_BIT);
    glDisable(GL_SCISSOR_TEST);
    gl.ActiveTexture(GL_TEXTURE0);
    glMatrixMode(GL_TEXTURE);
    glLoadIdentity();
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glCullFace(GL_BACK);

    const int size = 1 << levels;
    RenderTarget target;
    // Made at the size of level 0; smaller levels use only the lower-left s x s texels.
    target.create(uint32_t(size), uint32_t(size), RenderTarget::COLOR, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
    gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, target.framebuffer);
    pushIdentityMatrices();

    const GLint cubeLocation = gl.GetUniformLocation(program, "cube");
    const GLint stepLocation = gl.GetUniformLocation(program, "step");
    const GLint solidresLocation = gl.GetUniformLocation(program, "solidres");
    const GLint fnormalLocation = gl.GetUniformLocation(program, "fnormal");
    const GLint ftangentLocation = gl.GetUniformLocation(program, "ftangent");

    for (int level = step.firstLevel; level <= step.lastLevel; ++level) {
        const int s = size >> level;
        glViewport(0, 0, s, s);
        gl.UseProgram(program);
        gl.Uniform1i(cubeLocation, 0);
        // This limit has to match the one in convolutionPlan, which groups levels of 128 and more
        // as cheap copies.
        if (s >= 128) {
            // A plain copy of the source at this size. With a step of 0 every sample lies in the
            // one direction, so the single centre sample gives the same mean as nine would.
            gl.Uniform1f(stepLocation, 0.0f);
            gl.Uniform1i(solidresLocation, 0);
        } else {
            // With a size of 512, level 3 is 64 texels wide and the step is 8 / 512 = 1 / 64.
            gl.Uniform1f(stepLocation, float(1 << level) / float(size));   // one texel of this level
            gl.Uniform1i(solidresLocation, 5);
        }
        for (int face = step.firstFace; face <= step.lastFace; ++face) {
            const CubeFace& f = CUBE_FACES[size_t(face)];
            const float* d = f.dir;
            const float* u = f.up;
            // The right vector is dir x up, the same product captureFace uses, so the results are
            // oriented like the captured faces.
            const float r[3] = {d[1] * u[2] - d[2] * u[1], d[2] * u[0] - d[0] * u[2], d[0] * u[1] - d[1] * u[0]};
            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
            glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
            gl.Uniform3f(fnormalLocation, d[0], d[1], d[2]);
            gl.Uniform3f(ftangentLocation, u[0], u[1], u[2]);
            // Bound again for each face because the copy below leaves the destination bound on the
            // same unit.
            glBindTexture(GL_TEXTURE_CUBE_MAP, source);
            glEnable(GL_TEXTURE_CUBE_MAP);
            // The normals are the face's view rays through the four corners.
            static constexpr float CORNERS[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
            glBegin(GL_QUADS);
            for (const auto& c : CORNERS) {
                glNormal3f(d[0] + c[0] * r[0] + c[1] * u[0], d[1] + c[0] * r[1] + c[1] * u[1],
                           d[2] + c[0] * r[2] + c[1] * u[2]);
                glVertex3f(c[0], c[1], 0.0f);
            }
            glEnd();
            glBindTexture(GL_TEXTURE_CUBE_MAP, destination);
            glCopyTexImage2D(GLenum(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face), level, format, 0, 0, s, s, 0);
        }
    }

    gl.UseProgram(0);
    // Depth testing and blending end up enabled, whatever their state on entry; the viewport and
    // scissor test come back with glPopAttrib.
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_BLEND);
    popMatrices();
    target.destroy();
    glPopAttrib();
    gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, GLuint(previousFramebuffer));
    gl.ActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
    glDisable(GL_TEXTURE_CUBE_MAP);
}

void dropProgram(ProbeCaptureProgress& progress) {
    if (progress.program != 0 && gl.DeleteProgram) gl.DeleteProgram(progress.program);
    progress.program = 0;
}

// Runs step `step` of the record's capture with PROBE_LEVELS convolution levels.
void runCaptureStep(Engine& engine, IrrCacheRecord& record, ProbeCaptureProgress& progress, uint32_t sceneFlags,
                    float skyAngle) {
    // Steps 0 to 5 are the faces and step 6 is entry 0 of the plan. They must run in order, since
    // step 6 makes the destination that the later steps fill.
    const int step = progress.step;
    if (step < 6) {
        captureFace(engine, record, step, sceneFlags, skyAngle);
        return;
    }
    if (!advancedGlEnabled()) return;
    const std::vector<ConvolutionStep> plan = convolutionPlan(PROBE_LEVELS);
    const size_t index = size_t(step - 6);
    if (index == 0) {
        // The program is kept for the records that follow and dropped by advanceProbeCaptures at
        // the end, while each record needs a destination of its own.
        if (progress.program == 0) progress.program = buildConvolveProgram();
        progress.destination = createEmptyCubeMap(GLint(defaultColorFormat), 1 << PROBE_LEVELS, false);
    }
    convolveStep(GLuint(record.cubeTexture), progress.destination, defaultColorFormat, PROBE_LEVELS, plan[index],
                 progress.program);
    // Until this point the record still holds its captured cube. Setting destination to 0 hands
    // the new cube to the record, so that restartProbeCaptures does not delete one in use.
    if (index + 1 == plan.size()) {
        GLuint source = GLuint(record.cubeTexture);
        glDeleteTextures(1, &source);
        record.cubeTexture = int32_t(progress.destination);
        progress.destination = 0;
    }
}

}  // namespace

int probeCaptureSteps(int levels) {
    // The count must agree with the steps runCaptureStep knows: 7 levels give 6 + 14 = 20, and
    // without convolution only the faces remain.
    if (levels == 0 || !advancedGlEnabled()) return 6;
    return 6 + int(convolutionPlan(levels).size());
}

// Deletes a destination that is only partly filled. The record being worked on loses nothing,
// because it keeps its captured cube until the last step.
void restartProbeCaptures(ProbeCaptureProgress& progress) {
    if (progress.destination != 0) {
        GLuint name = progress.destination;
        if (glIsTexture(name)) glDeleteTextures(1, &name);
    }
    dropProgram(progress);
    progress = ProbeCaptureProgress{};
}

// Call repeatedly until it answers true. Time is checked after each step, so at least one step
// runs while records remain, and the budget can be overrun by the last one: with 5 ms and steps of
// 3 ms, two run and take 6 ms. With no records it answers true at once.
bool advanceProbeCaptures(Engine& engine, uint32_t sceneFlags, float skyAngle, uint32_t budgetMs) {
    ProbeCaptureProgress& progress = engine.render.probeCapture;
    GrowArray<IrrCacheRecord>& records = engine.store.irradiance;
    const uint32_t start = clockMs();
    const int steps = probeCaptureSteps(PROBE_LEVELS);
    while (progress.record < records.count) {
        runCaptureStep(engine, records[progress.record], progress, sceneFlags, skyAngle);
        if (++progress.step >= steps) {
            progress.step = 0;
            ++progress.record;
        }
        if (clockMs() - start >= budgetMs) break;
    }
    progress.lastFrameMs = clockMs() - start;
    const bool done = progress.record >= records.count;
    if (done) dropProgram(progress);
    return done;
}

void captureProbe(Engine& engine, IrrCacheRecord& record, int levels, uint32_t sceneFlags, float skyAngle) {
    for (int face = 0; face < 6; ++face) captureFace(engine, record, face, sceneFlags, skyAngle);
    if (levels == 0) {
        gl.ActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_CUBE_MAP, GLuint(record.cubeTexture));
        // Without convolution the cube is sampled at level 0 alone, hence a filter that uses no
        // mipmaps.
        glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
        return;
    }
    record.cubeTexture = int32_t(convolveCube(GLuint(record.cubeTexture), defaultColorFormat, levels));
}

// Takes over the source: it is deleted once all steps have read it, so the caller must go on with
// the returned name. Without advanced GL that is the source itself, untouched.
GLuint convolveCube(GLuint source, GLenum format, int levels) {
    if (!advancedGlEnabled()) return source;
    const GLuint program = buildConvolveProgram();
    const GLuint destination = createEmptyCubeMap(GLint(format), 1 << levels, false);
    for (const ConvolutionStep& step : convolutionPlan(levels))
        convolveStep(source, destination, format, levels, step, program);
    gl.DeleteProgram(program);
    glDeleteTextures(1, &source);
    return destination;
}
