/*
 * Turns a mesh into GL buffers and draws it chunk by chunk, either through shader programs or, in
 * the fixed-function path, triangle by triangle with glBegin. buildGeometryBuffers must have run
 * before drawGeometry can show anything, while the fixed path reads the triangles directly. In the
 * shader path a chunk is split wherever its material or its probe-and-light key changes, and each
 * resulting stretch is one draw call. RenderState remembers what was last sent to GL, so code that
 * changes GL state directly must also update or reset the matching cache field. Animated textures
 * and colours are computed from the clock held there.
 */
#include "render/geometry_draw.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "scene/mesh.h"
#include "render/gl_api.h"
#include "render/render_state.h"
#include "scene/records.h"
#include "scene/wave_tables.h"

namespace {

// Just these two bits select another blend function; translucent and blended materials share the
// ordinary alpha blend with opaque ones.
constexpr uint32_t BLEND_BITS = MATERIAL_ADDITIVE | MATERIAL_MULTIPLY;
// Materials drawn with depth and alpha writes off, in the transparent pass only.
constexpr uint32_t TRANSPARENT_BITS = MATERIAL_TRANSLUCENT | MATERIAL_ADDITIVE | MATERIAL_BLENDED | MATERIAL_MULTIPLY;
// The fixed-function path has no alpha-test fallback of its own, so cut-outs join them there.
constexpr uint32_t FIXED_MASK_BITS = TRANSPARENT_BITS | MATERIAL_CUTOUT;

// Uniforms are sent only where the program has them.
void uniformVec4(int32_t location, const Vec4& v) {
    if (location >= 0) gl.Uniform4f(location, v.x, v.y, v.z, v.w);
}
void uniformVec3(int32_t location, const Vec4& v) {
    if (location >= 0) gl.Uniform3f(location, v.x, v.y, v.z);
}

const void* bufferOffset(size_t bytes) { return reinterpret_cast<const void*>(bytes); }

// The index wraps at 64, so callers may ask for i + 1 at the last sample and get the first one.
float waveTableSample(int table, int32_t i) {
    return waveTables().samples[size_t(table) * WAVE_SAMPLES + size_t(i & 63)];
}

// Table value at a 16.16 phase, interpolated.
float tableAtPhase(int table, int32_t phase) {
    // The upper half of the phase picks one of 64 samples and the lower half is the fraction
    // towards the next: 0x18000 lies midway between samples 1 and 2.
    const int32_t i = (phase >> 16) & 63;
    const float f = float(phase & 0xFFFF) / 65536.0f;
    return waveTableSample(table, i) * (1.0f - f) + waveTableSample(table, i + 1) * f;
}

// The texture animation's wave value at rate q, taking the shorter way across the unit interval.
float textureWave(const Material& m, int table, uint32_t clock, int32_t rate) {
    // The product is taken in unsigned arithmetic, where overflow wraps instead of being
    // undefined, so a large clock or a negative rate just runs round the table.
    const int32_t v = int32_t(clock * uint32_t(rate) + uint32_t(m.texWavePhase));
    const int32_t i = (v >> 16) & 63;
    const float f = float(v & 0xFFFF) / 65536.0f;
    const float a = waveTableSample(table, i);
    float b = waveTableSample(table, i + 1);
    // With a = 0.9 and b = 0.1 the difference is -0.8, so b becomes 1.1 and the midpoint is 1.0
    // rather than 0.5. A scroll offset thus runs on through the seam instead of racing backwards;
    // the result may lie slightly outside 0 to 1.
    if (b - a > 0.5f)
        b -= 1.0f;
    else if (b - a < -0.5f)
        b += 1.0f;
    float w = a * (1.0f - f) + b * f;
    // Quantises the wave downwards: with 4 steps, 0.6 becomes floor(2.4) / 4 = 0.5. Zero steps
    // means a smooth wave and must not reach the division.
    if (m.texWaveSteps != 0) w = std::floor(w * float(m.texWaveSteps)) / float(m.texWaveSteps);
    return w;
}

// The parameter words are stored as raw bits; the ones read through here hold floats, so they are
// reinterpreted, not converted.
float paramWord(const Material& m, int i) { return std::bit_cast<float>(m.paramWords[i]); }

int32_t sideProgram(const Material& m, int layer) {
    const int32_t p = layer ? m.backProgram : m.frontProgram;
    // A slot outside the program table falls back to 3 for the back layer and 2 for the front, so
    // the result can index programBase directly.
    return p >= 0 && p < PROGRAM_SLOTS ? p : (layer ? 3 : 2);
}

const Material& materialAt(const RenderState& rs, uint32_t index) {
    // An index past the end takes material 0, which needs at least one material; the chunk
    // functions return early when there are none.
    return rs.materials[index < rs.materialCount ? index : 0];
}

// At least 1, because the result is used as a divisor when the animation frame is chosen.
int32_t framesOf(const TextureSlot& slot) { return slot.frames > 0 ? slot.frames : 1; }

uint32_t frameTexture(const RenderState& rs, const TextureSlot& slot) {
    // A frame lasts 64 ms. With 4 frames, clock 200 shows frame 3 and clock 260 is back at frame
    // 0.
    return rs.texturePool.name(slot.textureIndex + int32_t((rs.clockMs / 64u) % uint32_t(framesOf(slot))));
}

}  // namespace

bool alphaTestNeeded(const RenderState& rs, const Material& m) {
    if (!(rs.passMask & OPAQUE_PASS) || !(rs.renderFlags & RENDER_MATERIALS)) return false;
    const float texel = float(rs.texturePool.smallestAlpha(m.textureA.textureIndex + int32_t((rs.clockMs / 64u) %
                                                                  uint32_t(framesOf(m.textureA))))) / 255.0f;
    // The margin of one alpha step above 128/255 absorbs rounding: with colour alpha 1, a smallest
    // texel of 130 drops the test and one of 128 keeps it. The negated comparison also keeps the
    // test when the product is not a number. The unanimated colour is enough here, since
    // materialColourAt leaves alpha alone.
    return !(m.colourA.w * texel > 0.5019608f + 1.0f / 255.0f);
}

// The answer depends on the current pass: outside the opaque pass alphaTestNeeded is false, so the
// transparency flags alone decide. A cut-out flag is not among those; such a material counts as
// solid unless its alpha calls for the test.
bool drawsSolid(const RenderState& rs, const Material& m) {
    if (!(rs.renderFlags & RENDER_MATERIALS)) return true;   // everything opaque, white, untested
    return (m.flags & TRANSPARENT_BITS) == 0 && !alphaTestNeeded(rs, m);
}

namespace {

// The opaque pass tests alpha against 128/255. A material whose colour alpha and smallest
// texel alpha cannot fall to that threshold is drawn without the test, which lets the driver
// reject hidden fragments before shading them; the picture is the same.
void applyAlphaTest(RenderState& rs, const Material& m) {
    const bool wanted = alphaTestNeeded(rs, m);
    if (int32_t(wanted) == rs.currentAlphaTest) return;
    rs.currentAlphaTest = int32_t(wanted);
    if (wanted)
        glEnable(GL_ALPHA_TEST);
    else
        glDisable(GL_ALPHA_TEST);
}

// Colour is written in both cases; what transparent materials lose is the right to change depth
// and destination alpha. Whoever passes false has to pass true again before leaving, as both chunk
// functions do at their end.
void setWriteMasks(bool opaque) {
    glDepthMask(opaque ? GL_TRUE : GL_FALSE);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, opaque ? GL_TRUE : GL_FALSE);
}

// Blending of a material, filtered through the cache. Additive materials are not fogged: the
// programs see density 0, the fixed-function path switches fog off.
void applyBlending(RenderState& rs, const Material& m, bool fixedFunction) {
    const int32_t blend = int32_t(m.flags & BLEND_BITS);
    // The cached bits stand for the fog setting as well as the blend function, so a hit leaves
    // both as they are. Code that sets either one directly has to keep currentBlend in step.
    if (blend == rs.currentBlend) return;
    rs.currentBlend = blend;
    bool fogged = true;
    // Multiply is tested first and wins when a material carries both bits. The source then only
    // scales what is already in the target.
    if (blend & MATERIAL_MULTIPLY) {
        glBlendFunc(GL_ZERO, GL_SRC_COLOR);
    } else if (blend & MATERIAL_ADDITIVE) {
        glBlendFunc(GL_ONE, GL_ONE);
        fogged = false;
    } else {
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    }
    if (fixedFunction) {
        if (fogged && rs.sceneFog)
            glEnable(GL_FOG);
        else
            glDisable(GL_FOG);
    } else {
        glFogf(GL_FOG_DENSITY, fogged ? rs.fogDensity : 0.0f);
    }
}

// Unit 0's texture of the material (frame by the clock), its animation and, for the unit's own
// material, its scale. Answers whether the texture matrix was changed.
bool applyMaterialTexture(RenderState& rs, const Material& m, uint32_t materialIndex) {
    const uint32_t name = frameTexture(rs, m.textureA);
    // A hit also skips the animation and scale below, since they were applied when the texture was
    // bound. This is why resetTextureMatrix forgets the texture along with the matrix: otherwise
    // the next material with the same texture would be drawn with an identity matrix.
    if (name == rs.boundTexture0) return false;
    rs.boundTexture0 = name;
    selectUnit(rs, 0);
    glBindTexture(GL_TEXTURE_2D, name);
    const float aspect = m.textureA.scaleU != 0.0f ? m.textureA.scaleV / m.textureA.scaleU : 1.0f;
    // This loads a whole new matrix, so it has to come before the scale, which is multiplied onto
    // it and therefore acts on the coordinates first. Both calls rely on the caller having set the
    // matrix mode to GL_TEXTURE.
    bool touched = animateTextureMatrix(m, rs.clockMs, aspect) != 0;
    if (materialIndex == 0 && (m.textureA.scaleU != 1.0f || m.textureA.scaleV != 1.0f)) {
        selectUnit(rs, 0);
        glScalef(m.textureA.scaleU, m.textureA.scaleV, 1.0f);
        touched = true;
    }
    return touched;
}

// Puts unit 0 back to an unscaled, unanimated matrix for the next material. The matrix mode must
// still be GL_TEXTURE, or the identity would land on another matrix stack.
void resetTextureMatrix(RenderState& rs) {
    selectUnit(rs, 0);
    glLoadIdentity();
    rs.boundTexture0 = NO_TEXTURE;
}

// The wave scales red, green and blue; w keeps its stored value.
Vec4 lightColourAt(const Light& light, uint32_t clock) {
    Vec4 c = light.colour;
    if (light.waveform != 0) {
        const float v = animatedValue(waveTables(), lightWave(light), clock);
        c.x *= v;
        c.y *= v;
        c.z *= v;
    }
    return c;
}

// Sends the lights of a key to the program, filtered through the cache of the two slots.
void applyLights(RenderState& rs, const ShaderProgram& program, uint32_t key) {
    bool changed = false;
    for (int slot = 0; slot < 2; ++slot) {
        // A key packs the probe in bits 0 to 7, the first light in 8 to 15 and the second in 16 to
        // 23. For 0x030201 that is probe 1 with lights 2 and 3.
        uint32_t index = (key >> (8 + 8 * slot)) & 0xFF;
        if (int32_t(index) == rs.currentLight[slot]) continue;
        // The cache keeps the index as it stood in the key, before it is clamped, so a key naming
        // a light past the end still hits the cache next time.
        rs.currentLight[slot] = int32_t(index);
        if (index >= rs.lightCount) index = 0;
        const Light* light = rs.lightCount ? &rs.lights[index] : nullptr;
        rs.lightUniforms[slot] = light ? light->position : Vec4{};
        rs.lightUniforms[2 + slot] = light ? lightColourAt(*light, rs.clockMs) : Vec4{};
        changed = true;
    }
    // The values stay in rs even when this program takes no lights. That does not starve the next
    // program, because a program change clears the cached indices and both slots are filled and
    // sent again.
    if (!changed || program.uniforms[U_LIGHTPOS] < 0) return;
    const int32_t locations[4] = {program.uniforms[U_LIGHTPOS], program.secondLight[0], program.uniforms[U_LIGHTCOLOR],
                                  program.secondLight[1]};
    // The locations follow the layout of lightUniforms: the two positions first, then the two
    // colours. All four go out even if one slot changed.
    for (int i = 0; i < 4; ++i) uniformVec4(locations[i], rs.lightUniforms[i]);
}

// The probe of a key: its position, cube map and the reflection parameters of the material.
void applyProbe(RenderState& rs, const ShaderProgram& program, const Material& m, uint32_t key, float reflectorValue) {
    uint32_t r = key & 0xFF;
    // A probe not captured yet shows the sky's cube instead of an empty one.
    if (r >= rs.probeCount || r >= rs.probeCapture.record) r = 0;
    const IrrCacheRecord* probe = rs.probeCount ? &rs.probes[r] : nullptr;
    rs.probePosition = probe ? probe->position : Vec4{};
    uniformVec4(program.uniforms[U_LIGHTVIEWPOS], rs.probePosition);
    // Probe 0 is the sky's cube, so its lookups are turned with the sky; the other probes are read
    // unrotated.
    if (program.uniforms[U_LIGHTTRANS] >= 0)
        gl.UniformMatrix3fv(program.uniforms[U_LIGHTTRANS], 1, GL_FALSE,
                            r == 0 ? rs.skyRotation : waveTables().identity.data());
    // The fourth component is 0 only for a reflector material on probe 0; any other combination
    // sends 1.
    if (program.uniforms[U_METAL] >= 0)
        gl.Uniform4f(program.uniforms[U_METAL], m.params[0], m.params[1], m.params[2], r == 0 ? reflectorValue : 1.0f);
    selectUnit(rs, 3);
    glBindTexture(GL_TEXTURE_CUBE_MAP, probe ? GLuint(probe->cubeTexture) : 0u);
    // Glossy materials (those with a distortion map) blur their reflections through the
    // smallest level of detail; every other material reads the sharp levels.
    const float minLod = m.textureB.textureIndex != rs.neutralDudvSlot ? m.params[3] : 0.0f;
    // The lowest level of detail belongs to the texture object, not to the unit or program. It is
    // therefore written after the bind on each call, including the 0 for sharp materials, since a
    // glossy material may have left its value on the same cube.
    glTexParameterf(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_LOD, minLod);
    selectUnit(rs, 4);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_LOD, minLod);
}

// Sends the values that stay the same for a whole object. glUniform writes to the program in use,
// so the program must be selected first; drawChunk calls this when the program's bit in
// staleUniforms is set and then clears the bit.
void sendObjectUniforms(RenderState& rs, const ShaderProgram& program) {
    const int32_t* loc = program.uniforms;
    if (loc[U_LTM] >= 0 && rs.modelMatrix) gl.UniformMatrix4fv(loc[U_LTM], 1, GL_FALSE, rs.modelMatrix);
    uniformVec4(loc[U_VPSCALE], rs.viewportScale);
    // The sun direction stands for the whole sun group: a program without it gets neither sun
    // colour nor ambient colour.
    if (loc[U_SUNVEC] >= 0) {
        uniformVec3(loc[U_SUNVEC], rs.sunDirection);
        uniformVec3(loc[U_SUNCOLOR], rs.sunColour);
        uniformVec3(loc[U_AMBIENT], rs.ambientColour);
    }
    uniformVec3(loc[U_VIEWPOS], rs.eyePosition);
}

// Walks the run lists of one side of a chunk: the material runs of the mesh and the key runs
// of the unit, both stored from the chunk's first slot and both covering its triangles.
struct RunCursor {
    const DrawBatch* runs;
    int32_t next;   // slot of the next run
    int32_t end;    // one past the chunk's last slot
    uint32_t key = 0;
    uint32_t remaining = 0;

    // Steps to the next run that holds triangles. At the end it leaves key and remaining at 0, and
    // further calls keep answering false.
    bool advance() {
        while (next < end) {
            const DrawBatch& run = runs[next++];
            if (run.count == 0) continue;
            key = run.key;
            remaining = run.count;
            return true;
        }
        key = 0;
        remaining = 0;
        return false;
    }
};

// Calls material(index) at the start of every material run, then stretch(key, position, n)
// for each stretch of it over which the key stays the same, then materialDone(). Positions
// count from the chunk's first triangle. Runs that claim more than the chunk holds are cut
// at its end; empty runs are passed over.
template <typename MaterialFn, typename StretchFn, typename DoneFn>
void walkStretches(const DrawBatch* materialRuns, const DrawBatch* keyRuns, int32_t first, int32_t count,
                   MaterialFn&& material, StretchFn&& stretch, DoneFn&& materialDone) {
    // An empty chunk or a missing run list makes no callbacks at all.
    if (count <= 0 || !materialRuns || !keyRuns) return;
    RunCursor materials{materialRuns, first, first + count};
    RunCursor keys{keyRuns, first, first + count};
    // The first key is fetched before the first material because material() is handed the key in
    // force where its run starts.
    if (!keys.advance()) return;
    int32_t progress = 0;
    while (progress < count && materials.advance()) {
        uint32_t remaining = std::min<uint32_t>(materials.remaining, uint32_t(count - progress));
        material(materials.key, keys.key);
        while (remaining > 0) {
            // A stretch ends where either list changes. Material runs of 5 and 3 over key runs of
            // 2 and 6 give stretches of 2 at 0, 3 at 2 and 3 at 5.
            const uint32_t n = std::min(remaining, keys.remaining);
            stretch(keys.key, progress, n);
            remaining -= n;
            keys.remaining -= n;
            progress += int32_t(n);
            // When the keys run out before the triangles, both loops are ended here; going on
            // would make n zero and never finish. materialDone() still follows, so it stays paired
            // with material().
            if (keys.remaining == 0 && progress < count && !keys.advance()) {
                remaining = 0;
                progress = count;
            }
        }
        materialDone();
    }
}

}  // namespace

// Records the same walk that drawChunk makes, without touching GL. Here the positions are absolute
// in the mesh's draw order: position 2 of a chunk starting at 100 is stored as 102.
std::vector<Stretch> chunkStretches(const DrawBatch* materialRuns, const DrawBatch* keyRuns, int32_t first,
                                    int32_t count) {
    std::vector<Stretch> out;
    uint32_t material = 0;
    walkStretches(
        materialRuns, keyRuns, first, count, [&](uint32_t m, uint32_t) { material = m; },
        [&](uint32_t key, int32_t position, uint32_t n) { out.push_back({material, key, first + position, n}); }, [] {});
    return out;
}

// ---- Buffer data ------------------------------------------------------------------------------

std::vector<float> meshVertexData(const Geometry& mesh) {
    // Vertices stand in triangle order, not draw order, so both layers can share this buffer and
    // differ only in their index buffers. Triangles that belong to no chunk stay zero.
    std::vector<float> data(size_t(mesh.triangleCount) * 3 * (VERTEX_STRIDE / 4), 0.0f);
    if (!mesh.chunks) return data;
    for (const DrawChunk& chunk : *mesh.chunks) {
        for (int32_t t = chunk.firstTriangle; t < chunk.firstTriangle + chunk.triangleCount; ++t) {
            if (t < 0 || t >= mesh.triangleCount) continue;
            const Triangle& tri = mesh.triangles[t];
            for (int k = 0; k < 3; ++k) {
                float* v = data.data() + (size_t(t) * 3 + size_t(k)) * (VERTEX_STRIDE / 4);
                // Twelve bytes take x, y and z and drop w. The floats are laid out as position at
                // 0, normal at 3, front texture coordinates at 6 and back ones at 10; the byte
                // offsets in drawChunk must match this.
                std::memcpy(v, &tri.position[k], 12);
                std::memcpy(v + 3, &tri.normal[k], 12);
                std::memcpy(v + 6, &tri.texA[k], 16);
                std::memcpy(v + 10, &tri.texB[k], 16);
            }
        }
    }
    return data;
}

// Indices count from the chunk's first triangle so that they fit 16 bits, and drawChunk points the
// vertex arrays at that triangle to match. The largest chunk this can address has 21845 triangles,
// whose last index is 65534.
std::vector<uint16_t> meshIndexData(const Geometry& mesh, int layer) {
    std::vector<uint16_t> data(size_t(mesh.triangleCount) * 3, 0);
    const int32_t* order = layer ? mesh.backOrder : mesh.frontOrder;
    if (!mesh.chunks || !order) return data;
    for (const DrawChunk& chunk : *mesh.chunks) {
        const int32_t f = chunk.firstTriangle;
        for (int32_t i = 0; i < chunk.triangleCount; ++i) {
            if (f + i < 0 || f + i >= mesh.triangleCount) continue;
            // For a chunk starting at 100, an order entry of 107 becomes 7 and yields the indices
            // 21, 22 and 23.
            int32_t relative = order[f + i] - f;
            // An entry that leads out of the chunk is replaced by the chunk's first triangle, so
            // the index never reaches beyond the chunk's vertices.
            if (relative < 0 || relative >= chunk.triangleCount) relative = 0;
            for (int k = 0; k < 3; ++k) data[size_t(f + i) * 3 + size_t(k)] = uint16_t(3 * relative + k);
        }
    }
    return data;
}

// Makes one quad for each flagged triangle edge, in front draw order. Each vertex is six floats:
// the untouched corner position, then an offset direction that is left for the edge program to
// combine with its width.
std::vector<float> meshEdgeData(const Geometry& mesh) {
    std::vector<float> data;
    if (!mesh.frontOrder) return data;
    // Counting the flag bits first lets the vector be reserved once, at four vertices of six
    // floats per edge.
    size_t edges = 0;
    for (int32_t i = 0; i < mesh.triangleCount; ++i) {
        const int32_t t = mesh.frontOrder[i];
        if (t >= 0 && t < mesh.triangleCount) edges += size_t(std::popcount(unsigned(mesh.triangles[t].edgeFlags & TRIANGLE_EDGE_BITS)));
    }
    data.reserve(edges * 4 * 6);
    auto emit = [&data](const Vec4& p, const Vec4& offset) {
        data.insert(data.end(), {p.x, p.y, p.z, offset.x, offset.y, offset.z});
    };
    for (int32_t i = 0; i < mesh.triangleCount; ++i) {
        const int32_t t = mesh.frontOrder[i];
        if (t < 0 || t >= mesh.triangleCount) continue;
        const Triangle& tri = mesh.triangles[t];
        if ((tri.edgeFlags & TRIANGLE_EDGE_BITS) == 0) continue;
        const Vec4* p = tri.position;
        const Vec4 n = normalised3(cross3(sub3(p[0], p[2]), sub3(p[1], p[2])));
        for (int k = 0; k < 3; ++k) {
            // Bit k marks the edge from corner k to the next one, so bit 2 closes the triangle
            // from corner 2 to corner 0.
            if (!(tri.edgeFlags & (1u << k))) continue;
            const Vec4& l = p[k];
            const Vec4& m = p[(k + 1) % 3];
            const Vec4 along = sub3(m, l);
            const Vec4 half = scale3(normalised3(along), 0.5f);
            // The normal comes from the same three corners, so this points into the triangle
            // whichever way it is wound. For corners (0,0,0), (2,0,0) and (0,2,0), the first edge
            // gets half (0.5,0,0) and side (0,1,0), hence offsets from -0.5 to 0.5 along the edge
            // and 0 to 1 inwards, with each end reaching half a unit past its corner.
            const Vec4 side = normalised3(cross3(n, along));
            emit(l, scale3(half, -1.0f));
            emit(m, half);
            emit(m, add3(side, half));
            emit(l, sub3(side, half));
        }
    }
    return data;
}

// ---- Buffers -------------------------------------------------------------------------------

void buildGeometryBuffers(Geometry& mesh) {
    // Errors left over from earlier calls are drained first, so that the checks after the uploads
    // do not blame this mesh for them.
    while (glGetError() != GL_NO_ERROR) {
    }
    if (mesh.vertexBuffer) {
        GLuint old[3] = {mesh.vertexBuffer, mesh.frontIndexBuffer, mesh.backIndexBuffer};
        gl.DeleteBuffers(3, old);
    }
    GLuint names[3] = {0, 0, 0};
    gl.GenBuffers(3, names);
    mesh.vertexBuffer = names[0];
    mesh.frontIndexBuffer = names[1];
    mesh.backIndexBuffer = names[2];

    for (int layer = 0; layer < 2; ++layer) {
        const std::vector<uint16_t> indices = meshIndexData(mesh, layer);
        gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, layer ? mesh.backIndexBuffer : mesh.frontIndexBuffer);
        gl.BufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(indices.size() * sizeof(uint16_t)), indices.data(),
                      GL_STATIC_DRAW);
    }
    gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);

    {
        const std::vector<float> vertices = meshVertexData(mesh);
        gl.BindBuffer(GL_ARRAY_BUFFER, mesh.vertexBuffer);
        gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertices.size() * sizeof(float)), vertices.data(), GL_STATIC_DRAW);
        // This also catches an error from the index uploads above. A vertex buffer of 0 is the
        // sign of failure: drawChunk then still sets state but issues no draw calls.
        if (glGetError() != GL_NO_ERROR) {
            GLuint vb = mesh.vertexBuffer;
            gl.DeleteBuffers(1, &vb);
            mesh.vertexBuffer = 0;
        }
        gl.BindBuffer(GL_ARRAY_BUFFER, 0);
    }

    if (mesh.edgeBuffer) {
        GLuint old = mesh.edgeBuffer;
        gl.DeleteBuffers(1, &old);
    }
    GLuint edge = 0;
    gl.GenBuffers(1, &edge);
    mesh.edgeBuffer = edge;
    const std::vector<float> edges = meshEdgeData(mesh);
    // Counts vertices, not edges, at six floats each; glDrawArrays takes it as it is.
    mesh.edgeCount = int32_t(edges.size() / 6);
    gl.BindBuffer(GL_ARRAY_BUFFER, edge);
    gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(edges.size() * sizeof(float)), edges.data(), GL_STATIC_DRAW);
    // The vertex check above has already taken any earlier error, so one found here comes from the
    // edge buffer. Zeroing the name is enough to turn edge drawing off for this mesh, even though
    // edgeCount stays set.
    if (glGetError() != GL_NO_ERROR) {
        gl.DeleteBuffers(1, &edge);
        mesh.edgeBuffer = 0;
    }
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);
}

// ---- Shader path ---------------------------------------------------------------------------

void selectUnit(RenderState& rs, int32_t unit) {
    // The cache holds only if unit changes go through here; a direct ActiveTexture call would send
    // later binds and texture matrices to the wrong unit.
    if (rs.activeUnit == unit) return;
    gl.ActiveTexture(GLenum(GL_TEXTURE0 + unit));
    rs.activeUnit = unit;
}

// Draws one layer of the mesh, then its edges if they are switched on. The matrix mode stays at
// GL_TEXTURE throughout, because the materials load and scale texture matrices, and goes back to
// GL_MODELVIEW at the end.
void drawGeometry(RenderState& rs, const Geometry& mesh) {
    glMatrixMode(GL_TEXTURE);
    selectUnit(rs, 0);
    glLoadIdentity();
    if (rs.boundArrayBuffer != mesh.vertexBuffer) {
        rs.boundArrayBuffer = mesh.vertexBuffer;
        gl.BindBuffer(GL_ARRAY_BUFFER, mesh.vertexBuffer);
        // Vertex pointers remember the buffer that was bound when they were set, so the same chunk
        // and layer in another buffer still needs them set again.
        rs.vertexPointerKey = NO_POINTER_KEY;
    }
    gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, rs.layer ? mesh.backIndexBuffer : mesh.frontIndexBuffer);
    if (mesh.chunks)
        for (const DrawChunk& chunk : *mesh.chunks) drawChunk(rs, mesh, chunk.firstTriangle, chunk.triangleCount);

    if ((rs.renderFlags & RENDER_EDGES) && mesh.edgeBuffer && mesh.edgeCount > 0 && rs.edgeProgram > 0) {
        if (rs.boundArrayBuffer != mesh.edgeBuffer) {
            rs.boundArrayBuffer = mesh.edgeBuffer;
            gl.BindBuffer(GL_ARRAY_BUFFER, mesh.edgeBuffer);
        }
        // The edge pass points the arrays at its own buffer, so the remembered chunk pointers no
        // longer hold.
        rs.vertexPointerKey = NO_POINTER_KEY;
        rs.staleUniforms = ~0u;
        // Each array is set both as a generic attribute and as its fixed-function counterpart,
        // with the same offsets. The offset direction of an edge vertex travels in the normal's
        // place.
        gl.VertexAttribPointer(2, 3, GL_FLOAT, GL_FALSE, EDGE_VERTEX_STRIDE, bufferOffset(12));
        glNormalPointer(GL_FLOAT, EDGE_VERTEX_STRIDE, bufferOffset(12));
        gl.VertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, EDGE_VERTEX_STRIDE, bufferOffset(0));
        glVertexPointer(3, GL_FLOAT, EDGE_VERTEX_STRIDE, bufferOffset(0));
        // The texture-coordinate arrays are not read by the edge program; they are pointed into
        // this buffer too so that no enabled array reaches past its end.
        gl.VertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, EDGE_VERTEX_STRIDE, bufferOffset(0));
        glTexCoordPointer(3, GL_FLOAT, EDGE_VERTEX_STRIDE, bufferOffset(0));
        rs.edgeStyleTexture = rs.texturePool.name(rs.whiteSlot);
        // Makes the next material select its program again, which also clears the light cache.
        rs.currentProgram = NO_PROGRAM;
        gl.UseProgram(GLuint(rs.edgeProgram));
        gl.Uniform1f(rs.edgeWidthLocation, rs.edgeWidth);
        rs.boundTexture0 = rs.edgeStyleTexture;
        selectUnit(rs, 0);
        glBindTexture(GL_TEXTURE_2D, rs.edgeStyleTexture);
        glColor4fv(&rs.edgeColour.x);
        // These three lines set by hand what applyBlending sets for an unflagged material on the
        // shader path, so a cached value of 0 is true afterwards.
        rs.currentBlend = 0;
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glFogf(GL_FOG_DENSITY, rs.fogDensity);
        glEnable(GL_POLYGON_OFFSET_FILL);
        glDrawArrays(GL_QUADS, 0, mesh.edgeCount);
        glDisable(GL_POLYGON_OFFSET_FILL);
        glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    }
    glMatrixMode(GL_MODELVIEW);
}

// Sets up the vertex arrays for one chunk and walks its stretches. The three callbacks share local
// state: the first selects material and program, the second sends lights and probe and draws, the
// third undoes texture matrix changes. It expects the mesh's buffers to be bound and the matrix
// mode to be GL_TEXTURE, as drawGeometry leaves them.
void drawChunk(RenderState& rs, const Geometry& mesh, int32_t f, int32_t count) {
    if (count <= 0 || !rs.unitRuns || !rs.materials || rs.materialCount == 0) return;
    uint32_t maskKey = OPAQUE_PASS;
    bool textureMatrixTouched = false;

    if (mesh.vertexBuffer) {
        // Chunk start and layer together identify the pointers: start 10 on the back layer gives
        // 21. The layer matters because it selects the texture coordinates.
        const intptr_t pointerKey = (intptr_t(f) << 1) | intptr_t(rs.layer & 1);
        if (pointerKey != rs.vertexPointerKey) {
            rs.vertexPointerKey = pointerKey;
            const size_t base = size_t(TRIANGLE_VERTEX_BYTES) * size_t(f);
            // Position and normal take the first 24 bytes of a vertex; the back layer's
            // coordinates lie another 16 bytes on.
            const size_t texOffset = base + 24 + 16 * size_t(rs.layer & 1);
            gl.VertexAttribPointer(2, 3, GL_FLOAT, GL_FALSE, VERTEX_STRIDE, bufferOffset(base + 12));
            gl.VertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, VERTEX_STRIDE, bufferOffset(texOffset));
            gl.VertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, VERTEX_STRIDE, bufferOffset(base));
            glNormalPointer(GL_FLOAT, VERTEX_STRIDE, bufferOffset(base + 12));
            glTexCoordPointer(4, GL_FLOAT, VERTEX_STRIDE, bufferOffset(texOffset));
            glVertexPointer(3, GL_FLOAT, VERTEX_STRIDE, bufferOffset(base));
        }
    }

    // Gives the probe position a value from the chunk's first run before any uniforms are sent.
    // applyProbe replaces it later for programs that read a probe; an empty first run leaves the
    // previous value.
    if (rs.probeCount && static_cast<const DrawBatch*>(rs.unitRuns)[f].count != 0) {
        const uint32_t probe = static_cast<const DrawBatch*>(rs.unitRuns)[f].key & 0xFF;
        rs.probePosition = rs.probes[probe < rs.probeCount ? probe : 0].position;
    }

    const Material* material = nullptr;
    const ShaderProgram* program = nullptr;
    float reflectorValue = 1.0f;
    auto beginMaterial = [&](uint32_t m, uint32_t) {
        material = &materialAt(rs, m);
        applyBlending(rs, *material, false);

        const int32_t p = sideProgram(*material, rs.layer);
        program = &rs.programBase[p];
        if (p != rs.currentProgram) {
            rs.currentProgram = p;
            // A negative program name becomes 0, which in GL means no program at all.
            gl.UseProgram(GLuint(std::max(program->program, 0)));
            // Light uniforms belong to each program: what the cache holds was sent to another.
            rs.currentLight[0] = rs.currentLight[1] = NO_LIGHT;
        }
        // One bit per program slot. The test stands after the program switch because uniforms go
        // to the program in use.
        if (rs.staleUniforms & (1u << p)) {
            sendObjectUniforms(rs, *program);
            rs.currentLight[0] = rs.currentLight[1] = NO_LIGHT;
            rs.staleUniforms &= ~(1u << p);
        }

        applyAlphaTest(rs, *material);
        if (rs.renderFlags & RENDER_MATERIALS) {
            if (applyMaterialTexture(rs, *material, m)) textureMatrixTouched = true;
            // The key is tested against the pass mask when drawing, so transparent flag bits and
            // the opaque pass bit share one mask. With materials switched off the key stays
            // opaque, and everything is drawn in the opaque pass.
            uint32_t k = material->flags & TRANSPARENT_BITS;
            if (k == 0) k = OPAQUE_PASS;
            if (k != maskKey) {
                maskKey = k;
                setWriteMasks(maskKey == OPAQUE_PASS);
            }
            materialColour(*material, rs.clockMs);
        } else {
            lightingOnlyColour(rs, *material);
        }
        uniformVec4(program->uniforms[U_COLOR2], material->colourB);
        if (rs.renderFlags & RENDER_DISTORTION) {
            const uint32_t name = frameTexture(rs, material->textureB);
            if (name != rs.boundTexture2) {
                rs.boundTexture2 = name;
                selectUnit(rs, 2);
                glBindTexture(GL_TEXTURE_2D, name);
                // A material whose own texture is the white one takes its scale from the
                // distortion texture instead. This has to follow applyMaterialTexture, which may
                // load a fresh matrix and would wipe the scale out.
                if (material->textureA.textureIndex == rs.whiteSlot) {
                    selectUnit(rs, 0);
                    glScalef(material->textureB.scaleU, material->textureB.scaleV, 1.0f);
                    textureMatrixTouched = true;
                }
            }
        }
        reflectorValue = (material->flags & MATERIAL_REFLECTOR) ? 0.0f : 1.0f;
    };
    auto drawStretch = [&](uint32_t key, int32_t position, uint32_t n) {
        applyLights(rs, *program, key);
        if (program->uniforms[U_LIGHTVIEWPOS] >= 0) applyProbe(rs, *program, *material, key, reflectorValue);
        // A material that is not part of this pass has still gone through all its state changes;
        // just the draw is left out.
        if ((rs.passMask & maskKey) && mesh.vertexBuffer) {
            // The byte offset counts from the start of the mesh's index buffer, six bytes a
            // triangle, while the indices found there count from the chunk: start 100 and position
            // 2 give 612.
            glDrawElements(GL_TRIANGLES, GLsizei(3 * n), GL_UNSIGNED_SHORT,
                           bufferOffset(size_t(3) * sizeof(uint16_t) * size_t(f + position)));
            ++rs.drawCalls;
        }
    };
    auto endMaterial = [&] {
        if (textureMatrixTouched) {
            resetTextureMatrix(rs);
            textureMatrixTouched = false;
        }
    };
    walkStretches(rs.layer ? mesh.backMaterialRuns : mesh.frontMaterialRuns, static_cast<const DrawBatch*>(rs.unitRuns),
                  f, count, beginMaterial, drawStretch, endMaterial);
    // The next chunk starts out assuming that depth and alpha writes are on.
    if (maskKey != OPAQUE_PASS) setWriteMasks(true);
}

// ---- Fixed-function path -------------------------------------------------------------------

void drawGeometryFixed(RenderState& rs, const Geometry& mesh) {
    selectUnit(rs, 0);
    glMatrixMode(GL_TEXTURE);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    if (mesh.chunks)
        for (const DrawChunk& chunk : *mesh.chunks) drawChunkFixed(rs, mesh, chunk.firstTriangle, chunk.triangleCount);
    glMatrixMode(GL_MODELVIEW);
}

// Draws one chunk in its stored order with immediate-mode calls, taking the material from each
// triangle instead of from run lists. Probes, lights and the alpha-test cache play no part here.
void drawChunkFixed(RenderState& rs, const Geometry& mesh, int32_t f, int32_t count) {
    if (count <= 0 || !rs.materials || rs.materialCount == 0) return;
    const int32_t* order = rs.layer ? mesh.backOrder : mesh.frontOrder;
    if (!order) return;
    glBegin(GL_TRIANGLES);
    // Wider than a material index, so that -1 differs from every possible one and the first
    // triangle sets up its material.
    int64_t currentMaterial = -1;
    uint32_t maskKey = OPAQUE_PASS;
    bool textureMatrixTouched = false;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t t = order[f + i];
        if (t < 0 || t >= mesh.triangleCount) continue;
        const Triangle& tri = mesh.triangles[t];
        const uint32_t m = rs.layer ? tri.backMaterial : tri.frontMaterial;
        if (int64_t(m) != currentMaterial) {
            // GL state may not be changed between glBegin and glEnd, so the batch is closed here
            // and reopened after the changes. For the first triangle this closes an empty batch.
            glEnd();
            if (textureMatrixTouched) {
                resetTextureMatrix(rs);
                textureMatrixTouched = false;
            }
            currentMaterial = m;
            const Material& material = materialAt(rs, m);
            applyBlending(rs, material, true);
            if (rs.renderFlags & RENDER_MATERIALS) {
                if (applyMaterialTexture(rs, material, m)) textureMatrixTouched = true;
                uint32_t k = material.flags & FIXED_MASK_BITS;
                if (k == 0) k = OPAQUE_PASS;
                if (k != maskKey) {
                    maskKey = k;
                    // A cut-out has a key of its own, and so needs its bit in the pass mask, but
                    // it keeps writing depth and alpha like an opaque material.
                    setWriteMasks((maskKey & TRANSPARENT_BITS) == 0);
                }
                materialColour(material, rs.clockMs);
            } else {
                lightingOnlyColour(rs, material);
            }
            glBegin(GL_TRIANGLES);
        }
        if (!(rs.passMask & maskKey)) continue;
        const Vec4* tex = rs.layer ? tri.texB : tri.texA;
        for (int k = 0; k < 3; ++k) {
            // One set of four coordinates serves two units: x and y go to unit 0, z and w to unit
            // 1. glVertex comes last because it emits the vertex with the values current at that
            // moment.
            gl.MultiTexCoord2f(GL_TEXTURE0, tex[k].x, tex[k].y);
            gl.MultiTexCoord2f(GL_TEXTURE1, tex[k].z, tex[k].w);
            glNormal3fv(&tri.normal[k].x);
            glVertex3fv(&tri.position[k].x);
        }
    }
    glEnd();
    if (textureMatrixTouched) resetTextureMatrix(rs);
    if (maskKey != OPAQUE_PASS) setWriteMasks(true);
}

// ---- Animation -----------------------------------------------------------------------------

bool textureAnimationMatrix(const Material& m, uint32_t clock, float aspect, Mat4& out) {
    // Without a waveform the output is left untouched, so callers must check the answer before
    // using it.
    if (m.texWaveform == 0) return false;
    const int table = m.texWaveform > 0 && m.texWaveform < WAVE_TABLE_COUNT ? m.texWaveform : 0;
    out = Mat4::identity();
    const float p5 = paramWord(m, 0);
    const float p6 = paramWord(m, 1);
    switch (m.texWaveMode) {
    case 0:
        // Mode 0 scrolls: each axis has its own parameter multiplied into the rate, and the two
        // waves land in the translation of the column-major matrix.
        out.m[12] = textureWave(m, table, clock, truncateToInt(float(m.texWaveRate) * p5));
        out.m[13] = textureWave(m, table, clock, truncateToInt(float(m.texWaveRate) * p6));
        break;
    case 1: {
        const float w = textureWave(m, table, clock, m.texWaveRate);
        // Mode 1 scales around a wave value of 0.5, where the size is unchanged. With a parameter
        // of 1, a wave of 0 gives 0.5 and a wave of 1 gives 1.5.
        out.m[0] = 1.0f + p5 * (w - 0.5f);
        out.m[5] = 1.0f + p6 * (w - 0.5f);
        break;
    }
    case 2: {
        const float w = textureWave(m, table, clock, m.texWaveRate);
        // Mode 2 rotates. Wave times parameter is a number of whole turns, and a turn is 64
        // samples in 16.16: 0.25 turns become 16 * 65536, or 1048576.
        const int32_t phase = truncateToInt(w * p5 * 64.0f * 65536.0f);
        const float sn = 2.0f * tableAtPhase(4, phase) - 1.0f;
        // The cosine is the same table read a quarter turn, or 16 samples, further on. Adding in
        // unsigned arithmetic avoids signed overflow near the top of the range.
        const float cs = 2.0f * tableAtPhase(4, int32_t(uint32_t(phase) + 16u * 65536u)) - 1.0f;
        const float a = aspect != 0.0f ? aspect : 1.0f;
        out.m[0] = cs;
        // The factor a and its inverse on the two sine terms make the turn a true rotation on
        // textures of unequal scale, and they cancel in the determinant, so the area is kept.
        out.m[1] = sn * a;
        out.m[4] = -sn / a;
        out.m[5] = cs;
        break;
    }
    // An unknown mode leaves the identity in place but still answers true, so an identity matrix
    // is loaded.
    default: break;
    }
    return true;
}

// Replaces the current matrix outright, so the caller must have selected the texture unit and the
// GL_TEXTURE mode beforehand. The answer tells it that the matrix needs resetting later.
int animateTextureMatrix(const Material& material, uint32_t clock, float aspect) {
    Mat4 matrix;
    if (!textureAnimationMatrix(material, clock, aspect, matrix)) return 0;
    glLoadMatrixf(matrix.m);
    return 1;
}

// Alpha is not animated, and alphaTestNeeded relies on that when it judges a material by its
// stored colour.
Vec4 materialColourAt(const Material& material, uint32_t clock) {
    Vec4 c = material.colourA;
    if (material.waveform != 0) {
        const float v = animatedValue(waveTables(), materialColourWave(material), clock);
        c.x *= v;
        c.y *= v;
        c.z *= v;
    }
    return c;
}

void materialColour(const Material& material, uint32_t clock) {
    const Vec4 c = materialColourAt(material, clock);
    glColor4fv(&c.x);
}

void lightingOnlyColour(const RenderState& rs, const Material& material) {
    // A material counts as untextured if its slot lies below the white one or its current frame
    // resolves to the white texture. It then shows its own colour, others plain white, and alpha
    // is 1 either way.
    const bool untextured = material.textureA.textureIndex < WHITE_SLOT ||
                            frameTexture(rs, material.textureA) == rs.texturePool.name(rs.whiteSlot);
    if (untextured) glColor4f(material.colourA.x, material.colourA.y, material.colourA.z, 1.0f);
    else glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
}
