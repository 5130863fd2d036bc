// One frame: projection and view from the camera, the scene pass, autofocus and the post chain,
// then the watermark and compass overlays.
#include <GL/gl.h>
#include <GL/glu.h>

#include <algorithm>
#include <cmath>

#include "common/debug_trace.h"
#include "raycast/scene_prepare.h"
#include "render/engine/engine.h"
#include "render/frame_governor.h"
#include "render/frame_view.h"
#include "render/gl_api.h"
#include "render/gl_resources.h"
#include "render/load_resources.h"
#include "render/renderer_setup.h"
#include "render/scene_pass.h"

namespace {

constexpr double RADIANS_TO_DEGREES = 180.0 / PI_D;
constexpr float FOCUS_EASING = 0.15f;
constexpr float ORTHOGRAPHIC_RANGE = 10.0f;
constexpr float WATERMARK_OPACITY = 0.35f;

// Draws into the bottom right corner and needs identity matrices. Multiplying the height by the
// aspect keeps the image's proportions in any window: a factor of 0.1 at aspect 2 puts the top
// edge at -0.8.
void drawWatermark(const Engine& engine, float aspect) {
    const Watermark& w = engine.watermark;
    glBindTexture(GL_TEXTURE_2D, w.texture);
    glColor4f(1.0f, 1.0f, 1.0f, WATERMARK_OPACITY);
    const float top = w.heightFactor * aspect - 1.0f;
    glBegin(GL_QUADS);
    glTexCoord2f(1.0f, 0.0f);
    glVertex2f(1.0f, top);
    glTexCoord2f(0.0f, 0.0f);
    glVertex2f(1.0f - w.width, top);
    glTexCoord2f(0.0f, 1.0f);
    glVertex2f(1.0f - w.width, -1.0f);
    glTexCoord2f(1.0f, 1.0f);
    glVertex2f(1.0f, -1.0f);
    glEnd();
}

// Changes the current modelview matrix and leaves restoring it to the caller. After the scaling
// both axes have equal units and the left window edge lies at -aspect, so the needle sits 0.1 in
// from the left and 0.1 up from the bottom.
void drawCompass(const Vec4& dir, float aspect) {
    glScalef(1.0f / aspect, 1.0f, 1.0f);
    glTranslatef(0.1f - aspect, -0.9f, 0.0f);
    // The angle is measured from the y axis: looking along +y gives 0 and the tip points up,
    // looking along +x gives 90 and turns the tip to the left. A vertical view has no horizontal
    // part and gives 0.
    glRotatef(float(std::atan2(double(dir.x), double(dir.y)) * RADIANS_TO_DEGREES), 0.0f, 0.0f, 1.0f);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBegin(GL_TRIANGLES);
    glColor4f(1.0f, 0.5f, 0.5f, 0.25f);
    glVertex2f(0.0f, 0.05f);
    glVertex2f(-0.025f, -0.05f);
    glVertex2f(0.0f, -0.05f);
    glColor4f(1.0f, 0.0f, 0.0f, 0.25f);
    glVertex2f(0.0f, 0.05f);
    glVertex2f(0.0f, -0.05f);
    glVertex2f(0.025f, -0.05f);
    glEnd();
}

}  // namespace

FrameView frameView(const Camera& camera, uint32_t width, uint32_t height) {
    FrameView v;
    v.eye = camera.eye;
    v.eye.w = 0.0f;
    v.dir = camera.dir;
    v.dir.w = 0.0f;
    // A window of height 0 gets aspect 1 instead of a division by zero.
    v.aspect = height ? float(width) / float(height) : 1.0f;
    const float fov = camera.fov();
    // A positive fov is an angle in degrees, and the result is a slope: 90 gives 1. A negative one
    // selects the orthographic view and holds its full height in model units: -20 gives 10.
    v.halfHeight = fov > 0.0f ? float(std::tan(double(fov) * 0.5 * PI_D / 180.0)) : -fov * 0.5f;
    // The camera's right vector stands in for a view straight up or down, which has none of
    // its own; up = right x dir is then still a proper vector.
    const Vec4 right = camera.right();
    v.screenRight = scale3(right, v.aspect * v.halfHeight);
    v.screenUp = scale3(upOf(camera.dir, right), v.halfHeight);
    return v;
}

// The perspective half height is a slope, so it is multiplied by the near distance to get the
// edges on the near plane; the orthographic one is already a length. With a near plane at 0.5,
// half height 1 and aspect 2, left and right would be -1 and 1.
FrustumBounds frustumBounds(float fov, float aspect, float halfHeight, float farDistance) {
    if (fov < 0.0f)
        return {-aspect * halfHeight, aspect * halfHeight, -halfHeight, halfHeight, NEAR_PLANE, farDistance, true};
    const float n = NEAR_PLANE;
    return {-n * aspect * halfHeight, n * aspect * halfHeight, -n * halfHeight, n * halfHeight, n, farDistance, false};
}

QualitySettings Engine::applyQuality() {
    // Levels that would change nothing here are passed over.
    const bool bloomOrFocus = bloomPassesNeeded(post.bloomAmount, post.dofRange) || camera.fov() < 0.0f;
    // One bit per quality level. Full quality is set unconditionally, so the mask is never empty.
    uint32_t useful = 1u << QUALITY_FULL;
    if (render.anisotropyLimit > 1.0f) useful |= 1u << QUALITY_NO_ANISOTROPY;
    if (postEffects && multisampleCount > 0) useful |= 1u << QUALITY_NO_MULTISAMPLING;
    if (postEffects && bloomOrFocus) useful |= 1u << QUALITY_NO_BLOOM;
    if (postEffects) useful |= (1u << QUALITY_SCALE_75) | (1u << QUALITY_SCALE_50);
    governor.usefulLevels = useful;
    const QualitySettings settings = qualitySettings(governor.level);
    const float anisotropy = settings.anisotropy ? render.anisotropyLimit : 1.0f;
    // A change that comes while set-up is pending is not lost: textureAnisotropy keeps its old
    // value, so the comparison still differs in a later frame.
    if (anisotropy != textureAnisotropy && advancedGlEnabled() && !store.rendererSetupPending) {
        textureAnisotropy = anisotropy;
        applyTextureAnisotropy(*this);
    }
    return settings;
}

void Engine::frameDone(uint32_t startMs, uint32_t endMs) {
    // The set-up frame says nothing about the frames to come; a frame with probe captures
    // counts without the time they took.
    if (!holdsModel() || frameSetUp) return;
    // Uses the capture time that renderFrame stored, so it must be called after the renderFrame it
    // measures.
    if (governFrame(governor, startMs, endMs, frameOneTimeMs))
        debugTrace("quality: %s after frames of %u ms (budget %u ms)\n", qualityName(governor.level),
                   endMs - startMs, governor.budgetMs);
}

void Engine::renderFrame(uint32_t width, uint32_t height, uint32_t timeMs) {
    render.clockMs = timeMs;
    // Carries out the uploads that finishLoad only marked as due, before anything is drawn from
    // them.
    uploadLoadedModel(*this);
    glEnable(GL_DEPTH_TEST);
    // Returns before any matrix is pushed, which keeps the stacks balanced.
    if (!holdsModel()) {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        return;
    }
    const bool advanced = advancedGlEnabled();

    glMatrixMode(GL_MODELVIEW);
    // Saves the caller's modelview matrix until the last pop of the frame. The camera matrix gets
    // a push of its own below, so it can be dropped before the overlays.
    glPushMatrix();
    FrameView view = frameView(camera, width, height);

    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    // Renewed from the eye position each frame; the projection, the autofocus ray and the post
    // chain all use this one value.
    store.farDistance = viewDepth(camera.eye);
    const FrustumBounds f = frustumBounds(camera.fov(), view.aspect, view.halfHeight, store.farDistance);
    if (f.orthographic)
        glOrtho(f.left, f.right, f.bottom, f.top, f.nearPlane, f.farPlane);
    else
        glFrustum(f.left, f.right, f.bottom, f.top, f.nearPlane, f.farPlane);

    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    const Vec4& eye = camera.eye;
    const Vec4& dir = camera.dir;
    // The model's z axis points up; a view straight up or down takes the camera's own up
    // vector, since (0, 0, 1) would be parallel to it (the same picture for every other view).
    const bool vertical = dir.x == 0.0f && dir.y == 0.0f;
    const Vec4 up = vertical ? upOf(dir, camera.right()) : Vec4{0.0f, 0.0f, 1.0f, 0.0f};
    gluLookAt(eye.x, eye.y, eye.z, eye.x + dir.x, eye.y + dir.y, eye.z + dir.z, up.x, up.y, up.z);

    // The camera's direction keeps the home view's fourth value, the sky's rotation.
    camera.dir.w = nav.homeView.dir.w;
    // Read after the assignment above. The view's own direction keeps a fourth value of 0, set by
    // frameView.
    view.skyRotation = camera.dir.w;

    // Noted at the start, because frameDone needs to know how the frame began, whatever the
    // pending flag says by then.
    frameSetUp = store.rendererSetupPending;
    frameSteady = !frameSetUp && (refreshFlags & REFRESH_PROBES) == 0;
    // Zeroed so that a frame without probe captures reports 0 and not the time of an earlier one.
    render.probeCapture.lastFrameMs = 0;
    const QualitySettings quality = applyQuality();
    // With the post chain the scene may be drawn smaller and scaled up by the composite.
    uint32_t sceneWidth = width, sceneHeight = height;
    if (postEffects && quality.renderScale < 1.0f) {
        // Rounded to the nearest pixel and never 0: a width of 1001 at scale 0.75 is 750.75 and
        // becomes 751.
        sceneWidth = std::max(1u, uint32_t(float(width) * quality.renderScale + 0.5f));
        sceneHeight = std::max(1u, uint32_t(float(height) * quality.renderScale + 0.5f));
    }
    // The answer is written back to the setting, so a failure switches the post chain off for
    // later frames too. This frame then falls back to the full window size and clears the buffers
    // itself.
    if (postEffects)
        postEffects = post.beginFrame(sceneWidth, sceneHeight, quality.multisampling ? multisampleCount : 0);
    if (!postEffects) {
        sceneWidth = width;
        sceneHeight = height;
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    }

    view.sceneFlags = (lightingAlt ? SCENE_LIGHTING_ONLY : 0u) | nav.navFlags;
    scenePass(*this, view, sceneWidth, sceneHeight);
    glFlush();
    frameOneTimeMs = render.probeCapture.lastFrameMs;

    if (postEffects && post.hasSceneTarget()) {
        if (!post.fixedFocus) {
            RayQuery query;
            query.origin = camera.eye;
            query.origin.w = 0.0f;
            query.segment = scale3(camera.dir, store.farDistance);
            // The ray spans the whole far distance, so the result is a fraction of it, capped at
            // 1: a hit at 50 with a far distance of 200 gives 0.25.
            const float t = std::min(castRay(store, query, rayScratch), 1.0f);
            // Moves a fixed share of the remaining way per frame, so the speed follows the frame
            // rate. From 0.2 towards 1.0 the focus goes to 0.32, then 0.422.
            post.focus += (t - post.focus) * FOCUS_EASING;
        }
        PostRunParams params;
        params.width = sceneWidth;
        params.height = sceneHeight;
        params.outputWidth = width;
        params.outputHeight = height;
        params.bloom = quality.bloomAndFocus;
        params.farDistance = store.farDistance;
        setWholeView(params, view.aspect);
        params.range = camera.fov() < 0.0f ? ORTHOGRAPHIC_RANGE : post.dofRange;
        params.focus = post.focus;
        // Framebuffer 0 is the default one, the window's.
        params.outputFramebuffer = 0;
        post.run(params);
    }

    // The overlays are drawn with fixed-function calls, which a bound program would override.
    if (advanced) gl.UseProgram(0);
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();

    // Overlays in normalised device coordinates.
    glPushMatrix();
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    glDisable(GL_DEPTH_TEST);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    gl.ActiveTexture(GL_TEXTURE0);
    // Keeps the renderer's record of the active texture unit in step with the GL call above.
    render.activeUnit = 0;
    // In fixed-function texturing an enabled cube map takes precedence over a 2D texture, so it
    // would hide the watermark's image.
    glDisable(GL_TEXTURE_CUBE_MAP);
    glEnable(GL_TEXTURE_2D);
    drawWatermark(*this, view.aspect);
    glDisable(GL_TEXTURE_2D);
    // Comes after the watermark because it scales and moves the modelview matrix that the
    // watermark needs as identity.
    drawCompass(camera.dir, view.aspect);

    glDisable(GL_TEXTURE_2D);
    glDisable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ZERO);
    glEnable(GL_DEPTH_TEST);
    // Undoes the pushes in reverse: the overlays' modelview and projection first, then the
    // modelview saved at the start of the frame. The matrix mode is left at modelview.
    glPopMatrix();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
}
