// The background behind the opaque units: the sky box turned by the sky's rotation, or the
// sky gradient, each seen through the mirror in a reflection.
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cmath>

#include "render/engine/engine.h"
#include "render/geometry_draw.h"
#include "render/gl_api.h"
#include "render/gl_resources.h"
#include "render/scene_pass.h"

namespace {

constexpr float DEGREES_TO_RADIANS = PI / 180.0f;

// Elements 12 to 14 of the column-major matrix are its translation. The sky is infinitely far
// away, so only directions are mirrored and the mirror's position must not shift them.
Mat4 withoutTranslation(const Mat4& m) {
    Mat4 r = m;
    r.m[12] = r.m[13] = r.m[14] = 0.0f;
    return r;
}

}  // namespace

// Read as rows, the result turns a vector about z by minus the angle: at 90 degrees (1, 0, 0)
// becomes (0, -1, 0), the opposite of glRotatef with the same angle.
void skyRotationRows(float angleDegrees, float rows[9]) {
    const float a = angleDegrees * DEGREES_TO_RADIANS;
    const float c = std::cos(a);
    const float s = std::sin(a);
    const float values[9] = {c, s, 0.0f, -s, c, 0.0f, 0.0f, 0.0f, 1.0f};
    std::copy(values, values + 9, rows);
}

// Draws at most one background: the sky box when its flag and texture are present, else the
// gradient, which a sky box or fog flag rules out. A sky box flag without a texture therefore
// draws neither. The sky rotation is stored in the render state in every case.
void drawBackground(Engine& engine, const FrameView& view, const Mat4* mirror) {
    RenderState& rs = engine.render;
    const bool advanced = advancedGlEnabled();
    const Vec4& dir = view.dir;
    const Vec4& screenRight = view.screenRight;
    const Vec4& screenUp = view.screenUp;
    const uint32_t sceneFlags = view.sceneFlags;
    skyRotationRows(view.skyRotation, rs.skyRotation);

    glDisable(GL_FOG);
    // The background is placed straight in clip space, where the mirror's clip plane could cut it
    // away.
    if (mirror) glDisable(GL_CLIP_PLANE0);
    selectUnit(rs, 1);
    glBindTexture(GL_TEXTURE_2D, 0);
    selectUnit(rs, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    rs.boundTexture0 = NO_TEXTURE;
    if (advanced) gl.UseProgram(0);
    // The records of bound texture and program must follow the direct GL calls, or later code
    // would trust stale values.
    rs.currentProgram = NO_PROGRAM;
    glDisable(GL_CULL_FACE);

    if ((sceneFlags & SCENE_SKY_BOX) && engine.skyBoxTexture) {
        glDisable(GL_BLEND);
        glDisable(GL_ALPHA_TEST);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_FALSE);
        glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
        glEnable(GL_TEXTURE_CUBE_MAP);
        glBindTexture(GL_TEXTURE_CUBE_MAP, engine.skyBoxTexture);
        glTexParameterf(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_LOD, 0.0f);
        glMatrixMode(GL_TEXTURE);
        glPushMatrix();
        // The matrix multiplied last acts first: a view direction is mirrored in the world, then
        // turned into the sky's own orientation.
        glRotatef(view.skyRotation, 0.0f, 0.0f, 1.0f);
        if (mirror) {
            const Mat4 m = withoutTranslation(*mirror);
            glMultMatrixf(m.m);
        }
        pushIdentityMatrices();
        // View directions through the window's corners, from the lower left counter-clockwise as
        // in quad. Their lengths do not matter, since a cube map lookup uses only the direction.
        const Vec4 corners[4] = {
            sub3(sub3(dir, screenRight), screenUp), sub3(add3(dir, screenRight), screenUp),
            add3(add3(dir, screenRight), screenUp), add3(sub3(dir, screenRight), screenUp)};
        const float quad[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
        glBegin(GL_QUADS);
        for (int i = 0; i < 4; ++i) {
            glTexCoord3f(corners[i].x, corners[i].y, corners[i].z);
            glVertex3f(quad[i][0], quad[i][1], 0.9999f);
        }
        glEnd();
        popMatrices();
        // The texture matrix pushed above must be popped from its own stack, whatever mode
        // popMatrices leaves.
        glMatrixMode(GL_TEXTURE);
        glPopMatrix();
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glDisable(GL_TEXTURE_CUBE_MAP);
        glEnable(GL_ALPHA_TEST);
        rs.currentAlphaTest = 1;
        glEnable(GL_BLEND);
    } else if ((sceneFlags & SCENE_GRADIENT) && !(sceneFlags & (SCENE_SKY_BOX | SCENE_FOG))) {
        glMatrixMode(GL_MODELVIEW);
        glPushMatrix();
        glLoadIdentity();
        if (mirror) {
            const Mat4 m = withoutTranslation(*mirror);
            glMultMatrixf(m.m);
        }
        glMatrixMode(GL_PROJECTION);
        glPushMatrix();
        glLoadIdentity();
        glDepthMask(GL_FALSE);
        const Vec4& a = rs.skyColourA;
        const Vec4& b = rs.skyColourB;
        float upper[3], lower[3], top[3], bottom[3];
        // Heights of the view directions at the window's top and bottom edges; a level view with
        // screenUp.z 0.4 gives 0.4 and -0.4.
        const float heightA = screenUp.z + dir.z;
        const float heightD = dir.z - screenUp.z;
        for (int i = 0; i < 3; ++i) {
            // Near the horizon both colours are paled towards white, and the window's edges blend
            // back by height. With a and b at 0.2 and heights 0.4 and -0.4: upper 0.8, top 0.56,
            // lower 0.6, bottom 0.44.
            upper[i] = a[i] + (1.0f - a[i]) * 0.75f;
            lower[i] = b[i] + (1.0f - b[i]) * 0.5f;
            top[i] = upper[i] * (1.0f - heightA) + a[i] * heightA;
            bottom[i] = lower[i] * (1.0f + heightD) - b[i] * heightD;
        }
        const float upLength = length3(screenUp);
        // Looking down raises the horizon: dir.z -0.2 with length 0.4 puts it at 0.5. Beyond -1 or
        // 1, one quad lies outside the window and the other fills it.
        const float horizon = upLength > 0.0f ? -dir.z / upLength : 0.0f;
        glBegin(GL_QUADS);
        glColor3fv(top);
        glVertex3f(1.0f, 1.0f, 0.999f);
        glVertex3f(-1.0f, 1.0f, 0.999f);
        glColor3fv(upper);
        glVertex3f(-1.0f, horizon, 0.999f);
        glVertex3f(1.0f, horizon, 0.999f);
        glColor3fv(lower);
        glVertex3f(1.0f, horizon, 0.999f);
        glVertex3f(-1.0f, horizon, 0.999f);
        glColor3fv(bottom);
        glVertex3f(-1.0f, -1.0f, 0.999f);
        glVertex3f(1.0f, -1.0f, 0.999f);
        glEnd();
        glDepthMask(GL_TRUE);
        glPopMatrix();
        glMatrixMode(GL_MODELVIEW);
        glPopMatrix();
    }

    // Leaves the modelview stack selected, as the matrix calls above may have changed the mode,
    // and turns culling on whatever it was before.
    glMatrixMode(GL_MODELVIEW);
    glEnable(GL_CULL_FACE);
    if (mirror) glEnable(GL_CLIP_PLANE0);
    if (sceneFlags & SCENE_FOG) glEnable(GL_FOG);
}

