/*
 * Flattens the engine's units into one world-space vertex buffer and draws it with a single call.
 * makeOneDrawReference needs a current context with its entry points loaded. setReferenceCamera
 * loads the matrices that the shader's ftransform() reads, so it has to run before drawOneDraw,
 * which finds its GL objects by the ids kept in OneDrawReference.
 */
#include "bench/one_draw_reference.h"

#include <GL/glu.h>

#include <vector>

#include "fixtures/fixture_models.h"
#include "scene/mesh.h"
#include "render/engine/engine.h"
#include "render/frame_view.h"
#include "render/gl_api.h"
#include "render/gl_resources.h"

OneDrawReference makeOneDrawReference(const Engine& e) {
    OneDrawReference r;
    std::vector<float> data;   // x, y, z, u, v
    for (const Unit& u : e.store.units) {
        const Geometry* g = e.store.geometries[uint32_t(u.geometry)].mesh;
        if (!g) continue;
        for (int32_t t = 0; t < g->triangleCount; ++t)
            for (int k = 0; k < 3; ++k) {
                // With the unit's transform applied here, the modelview matrix holds only the
                // view, so units placed differently can share one draw.
                const Vec4 p = transformPoint(u.transform, g->triangles[t].position[k]);
                data.insert(data.end(), {p.x, p.y, p.z, g->triangles[t].texA[k].z, g->triangles[t].texA[k].w});
            }
    }
    // Five floats make a vertex: one triangle adds 15 floats and counts as 3 vertices.
    r.vertices = GLsizei(data.size() / 5);
    gl.GenBuffers(1, &r.buffer);
    gl.BindBuffer(GL_ARRAY_BUFFER, r.buffer);
    gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(data.size() * sizeof(float)), data.data(), GL_STATIC_DRAW);
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);

    const std::vector<uint8_t> pixels = fixtures::checkerPixels(32, 32, 3, 160, 230);
    glGenTextures(1, &r.texture);
    glBindTexture(GL_TEXTURE_2D, r.texture);
    setMipmapParameters(GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, 32, 32, 0, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    glBindTexture(GL_TEXTURE_2D, 0);

    // The sampler is never set and keeps its initial value 0, so drawing has to bind the texture
    // on unit 0.
    r.program = buildProgram("void main() { gl_Position = ftransform(); gl_TexCoord[0] = gl_MultiTexCoord0; }\n",
                             "uniform sampler2D map;\n"
                             "void main() { gl_FragColor = texture2D(map, gl_TexCoord[0].xy); }\n");
    return r;
}

void setReferenceCamera(const Engine& e, int width, int height) {
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    const FrameView view = frameView(e.camera, uint32_t(width), uint32_t(height));
    const FrustumBounds f = frustumBounds(e.camera.fov(), view.aspect, view.halfHeight, e.store.farDistance);
    glFrustum(f.left, f.right, f.bottom, f.top, f.nearPlane, f.farPlane);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    const Vec4& eye = e.camera.eye;
    const Vec4& d = e.camera.dir;
    gluLookAt(eye.x, eye.y, eye.z, eye.x + d.x, eye.y + d.y, eye.z + d.z, 0, 0, 1);
}

void drawOneDraw(const OneDrawReference& r) {
    // The buffer holds no normals; an array left enabled would still be fetched through whatever
    // pointer was set last.
    glDisableClientState(GL_NORMAL_ARRAY);
    gl.UseProgram(r.program);
    gl.ActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, r.texture);
    gl.BindBuffer(GL_ARRAY_BUFFER, r.buffer);
    glVertexPointer(3, GL_FLOAT, 20, nullptr);
    gl.ClientActiveTexture(GL_TEXTURE0);
    // With a buffer bound the pointer is a byte offset: a vertex takes 5 x 4 = 20 bytes, and u, v
    // start after three position floats, at 12.
    glTexCoordPointer(2, GL_FLOAT, 20, reinterpret_cast<const void*>(12));
    glDrawArrays(GL_TRIANGLES, 0, r.vertices);
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);
    gl.UseProgram(0);
    glBindTexture(GL_TEXTURE_2D, 0);
    glEnableClientState(GL_NORMAL_ARRAY);
}
