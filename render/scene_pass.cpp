#include "render/scene_pass.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "scene/mesh.h"
#include "raycast/scene_bvh.h"
#include "raycast/scene_prepare.h"
#include "render/engine/engine.h"
#include "render/geometry_draw.h"
#include "render/gl_api.h"
#include "render/gl_resources.h"
#include "render/occlusion.h"
#include "render/probe_capture.h"
#include "render/renderer_setup.h"
#include "scene/records.h"

namespace {

// Units whose material or mesh has any of these take part in the transparent pass.
constexpr uint32_t TRANSPARENT_UNIT_BITS = MATERIAL_CUTOUT | MATERIAL_ADDITIVE | MATERIAL_BLENDED | MATERIAL_MULTIPLY;
constexpr uint32_t TRANSPARENT_UNIT_BITS_FIXED = MATERIAL_CUTOUT | MATERIAL_ADDITIVE | MATERIAL_BLENDED;
// Units drawn between two hand-overs of the command stream to the driver.
constexpr int32_t UNITS_PER_FLUSH = 8;

// Edge lines lie in their triangles' planes and are pulled 2^-20 of the depth range towards the
// viewer. GL counts offset units in steps of the bound depth buffer (2^-24 of the range for 24
// bits), so the offset is 2^(bits - 20) units; taken as 2^-20 units it would be nothing, and
// faces seen head-on would hide their edges.
float edgeOffsetUnits() {
    GLint bits = 24;
    glGetIntegerv(GL_DEPTH_BITS, &bits);
    return std::ldexp(1.0f, std::clamp(int(bits), 16, 32) - 20);
}

GLenum cullFaceOf(int32_t value) { return value == GL_FRONT ? GL_FRONT : GL_BACK; }
GLenum otherFace(GLenum face) { return face == GL_FRONT ? GL_BACK : GL_FRONT; }

// Points the render state at the model arrays' current storage.
void refreshModelPointers(Engine& engine) {
    RenderState& rs = engine.render;
    ModelStore& s = engine.store;
    rs.materials = s.materials.storage;
    rs.materialCount = s.materials.count;
    rs.probes = s.irradiance.storage;
    rs.probeCount = s.irradiance.count;
    rs.lights = s.lights.storage;
    rs.lightCount = s.lights.count;
}

const Geometry* unitMesh(const Engine& engine, const Unit& unit) {
    const auto& geometries = engine.store.geometries;
    if (unit.geometry < 0 || uint32_t(unit.geometry) >= geometries.count) return nullptr;
    return geometries[uint32_t(unit.geometry)].mesh;
}

// Material 0 becomes a copy of the unit's material.
void takeUnitMaterial(Engine& engine, const Unit& unit) {
    auto& materials = engine.store.materials;
    if (materials.count < 2) return;
    const uint32_t index = unit.material >= 0 && uint32_t(unit.material) < materials.count ? uint32_t(unit.material) : 1;
    if (index != 0) materials[0] = materials[index];
}

void setDefaultColours(Engine& engine, const Unit& unit, const Vec4& colour) {
    if (unit.material != 1 || engine.store.materials.empty()) return;
    engine.store.materials[0].colourA = colour;
    engine.store.materials[0].colourB = colour;
}

// A unit side without a light map (slot 0) is lit fully, as the fixed-function path shows it
// (an unbound texture leaves the colour alone there, while a program would read black).
void bindLightMap(RenderState& rs, const TextureSlot& lightMap) {
    rs.activeUnit = NO_UNIT;
    selectUnit(rs, 1);
    const int32_t slot = rs.fullBright == 2 || lightMap.textureIndex == 0 ? rs.whiteSlot : lightMap.textureIndex;
    glBindTexture(GL_TEXTURE_2D, rs.texturePool.name(slot));
}

// One unit in the current pass: its front sides and, with lit back sides, its back sides.
void drawUnit(Engine& engine, const Unit& unit, const Geometry& mesh, const Vec4& uniformEye, const Mat4* mirror,
              const FrameView& view, bool recolour, bool fixedFunction) {
    RenderState& rs = engine.render;
    if (!unit.frontBatches && !fixedFunction) return;
    rs.eyePosition = uniformEye;
    rs.unitRuns = unit.frontBatches;
    rs.staleUniforms = 0xFF;
    bindLightMap(rs, unit.textureA);
    const GLenum face = cullFaceOf(unit.cullFace);
    glCullFace(face);
    rs.layer = 0;
    auto draw = [&](const Geometry& g) { fixedFunction ? drawGeometryFixed(rs, g) : drawGeometry(rs, g); };

    Mat4 billboard;
    glPushMatrix();
    if (mirror) glMultMatrixf(mirror->m);
    if (unit.billboard) {
        billboard = billboardMatrix(unit, view.dir, view.screenRight);
        rs.modelMatrix = billboard.m;
        glMultMatrixf(billboard.m);
        draw(mesh);
    } else {
        rs.modelMatrix = unit.transform.m;
        glMultMatrixf(unit.transform.m);
        draw(mesh);
        if (engine.store.litBackSides && (unit.backBatches || fixedFunction)) {
            if (recolour) setDefaultColours(engine, unit, engine.store.backColour);
            bindLightMap(rs, unit.textureB);
            rs.unitRuns = unit.backBatches;
            rs.staleUniforms = 0xFF;
            glCullFace(otherFace(face));
            rs.layer = 1;
            draw(mesh);
        }
    }
    glPopMatrix();
}

// The six planes of the current view volume in world space (mirrored when drawing a
// reflection), each as (normal, offset) with the inside where normal . p + offset >= 0.
struct ViewVolume {
    Vec4 planes[6];
};

// World space to clip space as GL will draw (the mirror matrix applied first when given).
Mat4 currentWorldToClip(const Mat4* mirror) {
    Mat4 projection, view;
    glGetFloatv(GL_PROJECTION_MATRIX, projection.m);
    glGetFloatv(GL_MODELVIEW_MATRIX, view.m);
    Mat4 m = multiply(projection, view);
    if (mirror) m = multiply(m, *mirror);
    return m;
}

ViewVolume viewVolumeOf(const Mat4& m) {
    auto row = [&m](int i) { return Vec4{m.m[i], m.m[4 + i], m.m[8 + i], m.m[12 + i]}; };
    const Vec4 r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
    auto plus = [](const Vec4& a, const Vec4& b) { return Vec4{a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w}; };
    auto minus = [](const Vec4& a, const Vec4& b) { return Vec4{a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w}; };
    return {{plus(r3, r0), minus(r3, r0), plus(r3, r1), minus(r3, r1), plus(r3, r2), minus(r3, r2)}};
}

// The world box of a unit's mesh from all eight corners of its bounds (a rotated unit's box
// needs every corner to stay conservative).
Box3 unitWorldBox(const Unit& unit, const Geometry& mesh) {
    Box3 box;
    const Box3& b = mesh.bounds;
    for (int c = 0; c < 8; ++c) {
        const Vec4 corner{(c & 1) ? b.max.x : b.min.x, (c & 2) ? b.max.y : b.min.y, (c & 4) ? b.max.z : b.min.z, 0.0f};
        growBox(box, transformPoint(unit.transform, corner));
    }
    return box;
}

bool outsideView(const ViewVolume& volume, const Box3& box) {
    for (const Vec4& p : volume.planes) {
        const float x = p.x > 0.0f ? box.max.x : box.min.x;
        const float y = p.y > 0.0f ? box.max.y : box.min.y;
        const float z = p.z > 0.0f ? box.max.z : box.min.z;
        if (p.x * x + p.y * y + p.z * z + p.w < 0.0f) return true;
    }
    return false;
}

void drawReflectorTriangles(const Engine& engine, const Reflector& r) {
    const auto& points = engine.store.reflectorVertices;
    const int32_t end = std::min<int32_t>(r.endVertex, int32_t(points.count));
    glBegin(GL_TRIANGLES);
    for (int32_t v = std::max(r.firstVertex, 0); v + 2 < end; v += 3)
        for (int32_t k = 0; k < 3; ++k) glVertex3fv(&points[uint32_t(v + k)].x);
    glEnd();
}

GLint boundFramebuffer() {
    GLint fbo = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &fbo);
    return fbo;
}

// Renders the mirror image behind every visible reflector into the reflection target, each
// confined to its reflector's pixels by the stencil.
void reflectorPass(Engine& engine, const FrameView& view) {
    RenderState& rs = engine.render;
    RenderTarget& target = rs.reflectionTarget;
    const auto& reflectors = engine.store.reflectors;
    // A reflector behind the viewer, seen from behind its plane or wholly outside the view
    // marks no pixel: its mirror image would be drawn for nothing.
    const ViewVolume volume = viewVolumeOf(currentWorldToClip(nullptr));
    auto seen = [&](const Reflector& r) {
        const Vec4 normal{r.normal[0], r.normal[1], r.normal[2], 0.0f};
        const Vec4 centre{r.center[0], r.center[1], r.center[2], 0.0f};
        if (dot3(sub3(centre, view.eye), view.dir) < -r.radius) return false;
        if (dot3(view.eye, normal) < r.distance) return false;
        const Vec4 reach{r.radius, r.radius, r.radius, 0.0f};
        return !outsideView(volume, Box3{sub3(centre, reach), add3(centre, reach)});
    };
    bool anySeen = false;
    for (uint32_t k = 0; k < reflectors.count && !anySeen; ++k) anySeen = seen(reflectors[k]);
    // With none on screen nothing samples the mirror image: the target is left as it is.
    if (!anySeen) return;

    const GLint previous = boundFramebuffer();
    glPushAttrib(GL_VIEWPORT_BIT | GL_SCISSOR_BIT);
    glDisable(GL_SCISSOR_TEST);
    gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, target.framebuffer);
    glViewport(0, 0, GLsizei(target.width), GLsizei(target.height));
    glClear(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT | ((view.sceneFlags & SCENE_SKY_BOX) ? 0 : GL_COLOR_BUFFER_BIT));
    gl.UseProgram(0);
    rs.currentProgram = NO_PROGRAM;
    // The reflector triangles are drawn untextured; whatever colour and alpha test an earlier
    // draw left must not discard them.
    glDisable(GL_ALPHA_TEST);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);

    for (uint32_t k = 0; k < reflectors.count; ++k) {
        const Reflector& r = reflectors[k];
        if (!seen(r)) continue;
        const Vec4 normal{r.normal[0], r.normal[1], r.normal[2], 0.0f};
        const GLint reference = GLint(k + 1);

        // Mark the reflector's pixels.
        glEnable(GL_STENCIL_TEST);
        glStencilMask(~0u);
        glStencilFunc(GL_ALWAYS, reference, ~0u);
        glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
        glCullFace(GL_BACK);
        glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        glDepthMask(GL_FALSE);
        drawReflectorTriangles(engine, r);

        // Open them: far depth inside the reflector.
        glStencilFunc(GL_EQUAL, reference, ~0u);
        glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
        glDepthMask(GL_TRUE);
        glDepthRange(1.0, 1.0);
        glDepthFunc(GL_ALWAYS);
        drawReflectorTriangles(engine, r);
        glDepthFunc(GL_LESS);
        glDepthRange(0.0, 1.0);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);

        // Reflect: only what lies behind the plane survives the clip plane.
        glMatrixMode(GL_PROJECTION);
        glPushMatrix();
        glMatrixMode(GL_MODELVIEW);
        const GLdouble plane[4] = {-normal.x, -normal.y, -normal.z, double(r.distance) - 0.01};
        glClipPlane(GL_CLIP_PLANE0, plane);
        glEnable(GL_CLIP_PLANE0);
        glFrontFace(GL_CW);
        const Mat4 mirror = mirrorMatrix(r);
        drawUnits(engine, view, &mirror);
        glDisable(GL_CLIP_PLANE0);
        glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
        glFrontFace(GL_CCW);
        glMatrixMode(GL_PROJECTION);
        glPopMatrix();
        glMatrixMode(GL_MODELVIEW);

        // Close: the reflector's own depth hides what lies behind it for later reflectors.
        gl.UseProgram(0);
        rs.currentProgram = NO_PROGRAM;
        glDisable(GL_STENCIL_TEST);
        glCullFace(GL_BACK);
        glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        glDepthMask(GL_TRUE);
        glDepthFunc(GL_LESS);
        drawReflectorTriangles(engine, r);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    }

    gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, GLuint(previous));
    glPopAttrib();
    gl.ActiveTexture(GL_TEXTURE4);
    rs.activeUnit = 4;
    glBindTexture(GL_TEXTURE_2D, target.colorId);
    gl.GenerateMipmapEXT(GL_TEXTURE_2D);
}

}  // namespace

Mat4 mirrorMatrix(const Reflector& r) {
    const float nx = r.normal[0], ny = r.normal[1], nz = r.normal[2], d = r.distance;
    Mat4 m;
    const float values[16] = {1 - 2 * nx * nx, -2 * nx * ny,    -2 * nx * nz,    0,
                              -2 * nx * ny,    1 - 2 * ny * ny, -2 * ny * nz,    0,
                              -2 * nx * nz,    -2 * ny * nz,    1 - 2 * nz * nz, 0,
                              2 * d * nx,      2 * d * ny,      2 * d * nz,      1};
    std::copy(values, values + 16, m.m);
    return m;
}

Mat4 billboardMatrix(const Unit& unit, const Vec4& dir, const Vec4& screenRight) {
    const float* t = unit.transform.m;
    const Vec4 a = normalised3(Vec4{t[8], t[9], t[10], 0.0f});
    Vec4 x = cross3(dir, a);
    // Looking along the axis leaves no horizontal direction: the screen's right is used.
    x = dot3(x, x) > 0.0f ? normalised3(x) : normalised3(screenRight);
    const Vec4 y = normalised3(cross3(a, x));
    const Vec4& s = unit.billboardScale;
    const Vec4& o = unit.billboardOffset;
    const Vec4 origin = add3(add3(add3(unit.billboardOrigin, scale3(x, o.x)), scale3(y, o.y)), scale3(a, o.z));
    Mat4 m;
    const float values[16] = {x.x * s.x, x.y * s.x, x.z * s.x, 0, y.x * s.y, y.y * s.y, y.z * s.y, 0,
                              a.x * s.z, a.y * s.z, a.z * s.z, 0, origin.x,  origin.y,  origin.z,  1};
    std::copy(values, values + 16, m.m);
    return m;
}

int32_t orderUnits(const SceneBvh& tree, const Vec4& point, int32_t* list, int32_t capacity) {
    static std::vector<const BvhNode*> stack;
    stack.clear();
    stack.push_back(&tree.root);
    int32_t listed = 0;
    while (!stack.empty()) {
        const BvhNode* node = stack.back();
        stack.pop_back();
        if (isLeaf(*node)) {
            if (leafCount(*node) != 0 && tree.leafUnits && listed < capacity) list[listed++] = tree.leafUnits[leafFirst(*node)];
            continue;
        }
        if (!node->children) continue;
        const int axis = int(node->word & 3u);
        const BvhNode* left = &node->children[0];
        const BvhNode* right = &node->children[1];
        // The child pushed last is visited first: the one on the far side of the split.
        if (node->clipLeft > point[axis]) {
            stack.push_back(left);
            stack.push_back(right);
        } else {
            stack.push_back(right);
            stack.push_back(left);
        }
    }
    return listed;
}

namespace {

// One drawUnits call: the units far to near and what decides which of them each pass draws.
struct UnitPasses {
    Engine& engine;
    const FrameView& view;
    const Mat4* mirror;
    bool fixedFunction = false;
    Vec4 uniformEye{};    // the eye the programs see: mirrored in a reflection, w 0
    int32_t listed = 0;   // leading entries of the store's unitOrder, far to near
    Mat4 worldToClip{};
    ViewVolume volume{};
    bool occlusion = false;    // units hidden behind earlier solid surfaces are passed over
    bool edgesDrawn = false;
    int32_t unitsSinceFlush = 0;
};

void applySceneFog(RenderState& rs, uint32_t sceneFlags) {
    rs.sceneFog = (sceneFlags & SCENE_FOG) != 0;
    rs.fogDensity = rs.sceneFog ? 1.0f : 0.0f;
    if (rs.sceneFog)
        glEnable(GL_FOG);
    else
        glDisable(GL_FOG);
    glFogf(GL_FOG_DENSITY, rs.fogDensity);
}

// Lists the units far to near; from the mirrored eye in a reflection, so that the mirrored
// world keeps its depth order. False when the store has no unit order to list into.
bool listUnits(UnitPasses& p) {
    ModelStore& store = p.engine.store;
    p.uniformEye = p.mirror ? transformPoint(*p.mirror, p.view.eye) : p.view.eye;
    p.uniformEye.w = 0.0f;
    p.listed = int32_t(store.units.count);
    if (store.sceneBvh && store.unitOrder)
        p.listed = orderUnits(*store.sceneBvh, p.uniformEye, store.unitOrder, int32_t(store.units.count));
    return store.unitOrder != nullptr;
}

Unit* unitAt(ModelStore& store, int32_t position) {
    const int32_t index = store.unitOrder[position];
    return index >= 0 && uint32_t(index) < store.units.count ? &store.units[uint32_t(index)] : nullptr;
}

void clearUnitMarks(UnitPasses& p) {
    for (int32_t i = 0; i < p.listed; ++i)
        if (Unit* u = unitAt(p.engine.store, i)) u->unitFlags &= ~UNIT_MARK;
}

// Units wholly outside the view volume are passed over by both passes; they could not colour
// a pixel. In the main view, units wholly behind the solid surfaces drawn before them are
// passed over too (mirror images are not culled: the reflector's clip plane cuts surfaces away).
void setUpCulling(UnitPasses& p) {
    RenderState& rs = p.engine.render;
    p.worldToClip = currentWorldToClip(p.mirror);
    p.volume = viewVolumeOf(p.worldToClip);
    p.occlusion = rs.occlusionCulling && !p.fixedFunction && !p.mirror;
    p.edgesDrawn = (rs.renderFlags & RENDER_EDGES) != 0;
    rs.occludedUnits = 0;
}

// Billboards turn with the view and are always drawn.
bool drawable(const UnitPasses& p, const Unit& u, const Geometry& mesh, bool opaquePass) {
    if (u.unitFlags & UNIT_HIDDEN) return false;
    if (u.billboard) return true;
    const Box3 box = unitWorldBox(u, mesh);
    if (outsideView(p.volume, box)) return false;
    // Edge quads reach past the mesh's bounds and are pulled towards the viewer, so units
    // that draw them are never taken for hidden.
    RenderState& rs = p.engine.render;
    if (p.occlusion && !(p.edgesDrawn && mesh.edgeCount > 0) && boxOccluded(rs.occlusion, box)) {
        if (opaquePass) ++rs.occludedUnits;
        return false;
    }
    return true;
}

void recordOccluders(const UnitPasses& p, const Unit& u, const Geometry& mesh) {
    if (!p.occlusion || u.billboard || !mesh.vertexBuffer || !u.frontBatches || !mesh.triangles) return;
    RenderState& rs = p.engine.render;
    if (!rs.solidMaterials.empty())
        rs.solidMaterials[0] = drawsSolid(rs, rs.materials[0]) ? 1 : 0;   // the unit's own material
    const OccluderSides sides{rs.solidMaterials, cullFaceOf(u.cullFace) == GL_BACK,
                              p.engine.store.litBackSides && u.backBatches != nullptr};
    const std::span<const Box3> patches = uint32_t(u.geometry) < rs.occluderPatches.size()
                                              ? std::span<const Box3>(rs.occluderPatches[uint32_t(u.geometry)])
                                              : std::span<const Box3>();
    addOccluders(rs.occlusion, u.transform, std::span(mesh.triangles, size_t(std::max(mesh.triangleCount, 0))),
                 patches, sides);
}

// White textures on the units the programs (or the fixed-function stages) sample, and the
// render state's caches told that nothing is bound.
void resetUnitState(RenderState& rs, bool fixedFunction) {
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    rs.activeUnit = NO_UNIT;
    selectUnit(rs, 0);
    glBindTexture(GL_TEXTURE_2D, rs.texturePool.name(rs.whiteSlot));
    if (fixedFunction) {
        glEnable(GL_TEXTURE_2D);
        selectUnit(rs, 1);
        glEnable(GL_TEXTURE_2D);
    } else {
        selectUnit(rs, 2);
        glBindTexture(GL_TEXTURE_2D, rs.texturePool.name(rs.neutralDudvSlot));
    }
    rs.boundArrayBuffer = 0;
    rs.vertexPointerKey = NO_POINTER_KEY;
    rs.boundTexture0 = rs.texturePool.name(rs.whiteSlot);
    rs.boundTexture2 = rs.texturePool.name(rs.neutralDudvSlot);
    rs.currentBlend = 0;
    rs.currentLight[0] = rs.currentLight[1] = NO_LIGHT;
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glEnable(GL_ALPHA_TEST);
    rs.currentAlphaTest = 1;
}

void beginOpaquePass(UnitPasses& p) {
    RenderState& rs = p.engine.render;
    ModelStore& store = p.engine.store;
    if (!store.irradiance.empty()) store.irradiance[0].position = p.uniformEye;
    rs.currentProgram = NO_PROGRAM;
    // Mirror images lie behind the reflector's clip plane, which the programs honour only
    // through the clip vertex that the second table writes.
    rs.programBase = p.mirror ? &rs.programs[PROGRAM_SLOTS] : &rs.programs[0];
    rs.passMask = OPAQUE_PASS;
    if (!p.occlusion) return;
    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    // Coverage is judged by pixel centres, as single-sampled rasterisation does; with several
    // samples per pixel an edge pixel may be covered only in part, so nothing is taken for
    // hidden.
    GLint sampleBuffers = 0;
    glGetIntegerv(GL_SAMPLE_BUFFERS, &sampleBuffers);
    if (sampleBuffers > 0) viewport[2] = viewport[3] = 0;
    beginOcclusion(rs.occlusion, p.worldToClip, viewport[2], viewport[3]);
    rs.solidMaterials.assign(rs.materialCount, 0);
    for (uint32_t m = 0; m < rs.materialCount; ++m) rs.solidMaterials[m] = drawsSolid(rs, rs.materials[m]) ? 1 : 0;
}

// The commands of every few units are handed to the driver as they are issued, so that a
// driver that draws them only once handed over (software rasterisers) draws the nearest
// surfaces while the rest are still being sent, rather than all of them after the last.
void handOver(UnitPasses& p) {
    if (++p.unitsSinceFlush < UNITS_PER_FLUSH) return;
    glFlush();
    p.unitsSinceFlush = 0;
}

// Nearest first (fixed-function: in list order).
void opaquePass(UnitPasses& p) {
    ModelStore& store = p.engine.store;
    for (int32_t n = 0; n < p.listed; ++n) {
        Unit* u = unitAt(store, p.fixedFunction ? n : p.listed - 1 - n);
        if (!u) continue;
        const Geometry* mesh = unitMesh(p.engine, *u);
        if (!mesh || !drawable(p, *u, *mesh, true)) continue;
        takeUnitMaterial(p.engine, *u);
        setDefaultColours(p.engine, *u, store.frontColour);
        drawUnit(p.engine, *u, *mesh, p.uniformEye, p.mirror, p.view, true, p.fixedFunction);
        recordOccluders(p, *u, *mesh);
        handOver(p);
    }
}

// Farthest first, the units whose material or mesh has a transparent bit.
void transparentPass(UnitPasses& p) {
    RenderState& rs = p.engine.render;
    ModelStore& store = p.engine.store;
    glDisable(GL_ALPHA_TEST);
    rs.currentAlphaTest = 0;
    rs.passMask = ~OPAQUE_PASS;
    const uint32_t transparentBits = p.fixedFunction ? TRANSPARENT_UNIT_BITS_FIXED : TRANSPARENT_UNIT_BITS;
    for (int32_t n = 0; n < p.listed; ++n) {
        Unit* u = unitAt(store, n);
        if (!u) continue;
        const Geometry* mesh = unitMesh(p.engine, *u);
        if (!mesh || !drawable(p, *u, *mesh, false)) continue;
        takeUnitMaterial(p.engine, *u);
        if (((store.materials.empty() ? 0u : store.materials[0].flags) | mesh->materialFlags) & transparentBits) {
            drawUnit(p.engine, *u, *mesh, p.uniformEye, p.mirror, p.view, false, p.fixedFunction);
            handOver(p);
        }
    }
}

// Leaves no program, buffer or texture bound for what is drawn after the units.
void unbindAfterUnits(RenderState& rs, bool fixedFunction) {
    if (fixedFunction) {
        selectUnit(rs, 1);
        glBindTexture(GL_TEXTURE_2D, 0);
        glDisable(GL_TEXTURE_2D);
        selectUnit(rs, 0);
        glBindTexture(GL_TEXTURE_2D, 0);
        glDisable(GL_TEXTURE_2D);
        return;
    }
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);
    rs.boundArrayBuffer = 0;
    gl.UseProgram(0);
    rs.currentProgram = NO_PROGRAM;
    selectUnit(rs, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
    selectUnit(rs, 3);
    glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
    for (int unit = 2; unit >= 0; --unit) {
        selectUnit(rs, unit);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
}

}  // namespace

void drawUnits(Engine& engine, const FrameView& view, const Mat4* mirror) {
    UnitPasses p{engine, view, mirror, !advancedGlEnabled()};
    refreshModelPointers(engine);
    applySceneFog(engine.render, view.sceneFlags);
    glMatrixMode(GL_MODELVIEW);
    if (!listUnits(p)) return;
    if (!p.fixedFunction) clearUnitMarks(p);
    setUpCulling(p);
    resetUnitState(engine.render, p.fixedFunction);
    beginOpaquePass(p);
    opaquePass(p);
    drawBackground(engine, view, mirror);
    transparentPass(p);
    unbindAfterUnits(engine.render, p.fixedFunction);
}

void scenePass(Engine& engine, const FrameView& view, uint32_t width, uint32_t height) {
    ModelStore& store = engine.store;
    RenderState& rs = engine.render;
    if (!store.unitOrder) return;

    checkRendererContext(engine);
    refreshModelPointers(engine);

    const bool square512 = width == 512 && height == 512;
    rs.viewportScale = {width ? 1.0f / float(width) : 0.0f, height ? 1.0f / float(height) : 0.0f,
                        square512 ? 4.0f : 2.0f, 1.0f / 1024.0f};
    rs.programBase = &rs.programs[0];
    rs.renderFlags = ((view.sceneFlags & SCENE_LIGHTING_ONLY) ? 0u : RENDER_MATERIALS | RENDER_DISTORTION) |
                     ((view.sceneFlags & SCENE_EDGES) ? RENDER_EDGES : 0u);

    glDisable(GL_NORMALIZE);
    glDisable(GL_POLYGON_OFFSET_FILL);
    glEnable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glAlphaFunc(GL_GREATER, 0.5019608f);
    glPolygonOffset(-1.0f, -edgeOffsetUnits());
    glFogi(GL_FOG_COORDINATE_SOURCE, GL_FRAGMENT_DEPTH);

    if (advancedGlEnabled()) {
        RenderTarget& target = rs.reflectionTarget;
        if (target.exists() && target.requestedWidth != width && target.requestedHeight != height) target.destroy();
        if (!target.exists()) {
            const GLint previous = boundFramebuffer();
            target.create(width, height, RenderTarget::ZBUFFER | RenderTarget::MIPMAPPED, 4);
            gl.BindFramebufferEXT(GL_FRAMEBUFFER_EXT, GLuint(previous));
        }
        if (engine.refreshFlags & REFRESH_PREPARE) {
            prepareScene(engine.store);
            refreshModelPointers(engine);
            engine.refreshFlags &= ~REFRESH_PREPARE;
        }
        if ((engine.refreshFlags & REFRESH_PROBES) &&
            advanceProbeCaptures(engine, view.sceneFlags, view.skyRotation, rs.probeStepsBudgetMs))
            engine.refreshFlags &= ~REFRESH_PROBES;
        if (target.exists() && !store.reflectors.empty())
            reflectorPass(engine, view);
    }

    drawUnits(engine, view, nullptr);

    if (advancedGlEnabled()) {
        gl.ActiveTexture(GL_TEXTURE4);
        glBindTexture(GL_TEXTURE_2D, 0);
        gl.ActiveTexture(GL_TEXTURE0);
        rs.activeUnit = 0;
        gl.UseProgram(0);
        rs.currentProgram = NO_PROGRAM;
    }
    glPolygonOffset(0.0f, 0.0f);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glDisable(GL_ALPHA_TEST);
    glDisable(GL_CULL_FACE);
    glEnable(GL_POLYGON_OFFSET_FILL);
    glEnable(GL_NORMALIZE);
    // The overlays drawn after the scene are not fogged.
    glDisable(GL_FOG);
    engine.refreshFlags &= ~REFRESH_FRAME;
}
