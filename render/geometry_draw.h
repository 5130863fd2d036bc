// Geometry submission: a mesh's GL buffers, and the batch drawers that walk its material runs
// against the drawn unit's key runs, one indexed draw per stretch, then its outline edges.
#pragma once

#include <cstdint>
#include <vector>

#include "common/vec.h"

struct DrawBatch;
struct Geometry;
struct Material;
struct RenderState;
struct Triangle;

inline constexpr int32_t VERTEX_STRIDE = 56;        // position, normal, texA, texB
inline constexpr int32_t TRIANGLE_VERTEX_BYTES = 3 * VERTEX_STRIDE;
inline constexpr int32_t EDGE_VERTEX_STRIDE = 24;   // position, offset direction

// Per-vertex data, front and back index data (chunk-relative 16-bit) and edge quads of a mesh,
// as the buffers hold them. Kept apart from GL so that they can be checked without a window.
std::vector<float> meshVertexData(const Geometry& mesh);
std::vector<uint16_t> meshIndexData(const Geometry& mesh, int layer);
std::vector<float> meshEdgeData(const Geometry& mesh);

// One draw of a chunk: triangles [first, first + count) of the side's order, one material and
// one key (probe and lights) throughout.
struct Stretch {
    uint32_t material;
    uint32_t key;
    int32_t first;
    uint32_t count;
};
// The stretches drawChunk issues for a chunk: wherever the material run or the key run changes.
std::vector<Stretch> chunkStretches(const DrawBatch* materialRuns, const DrawBatch* keyRuns, int32_t first,
                                    int32_t count);

// (Re)makes the vertex, index and edge buffers of a mesh. A buffer that GL cannot allocate is
// deleted and left 0 (the mesh then issues no draws, or draws no edges).
void buildGeometryBuffers(Geometry& mesh);

// Draws every chunk of the mesh for the unit side set up in the render state (layer,
// unitRuns, modelMatrix, passMask), then its edges. Leaves the model-view matrix selected.
void drawGeometry(RenderState& rs, const Geometry& mesh);
void drawChunk(RenderState& rs, const Geometry& mesh, int32_t first, int32_t count);
// The fixed-function drawers: immediate mode, no programs, probes or edges.
void drawGeometryFixed(RenderState& rs, const Geometry& mesh);
void drawChunkFixed(RenderState& rs, const Geometry& mesh, int32_t first, int32_t count);

// The texture matrix of a material's texture animation at clock (16.16 phases through the
// waveform tables); answers false for a material without one. aspect is scaleV / scaleU.
bool textureAnimationMatrix(const Material& material, uint32_t clock, float aspect, Mat4& out);
// Loads that matrix as unit 0's texture matrix (caller selected it); 1 when it did.
int animateTextureMatrix(const Material& material, uint32_t clock, float aspect);
// The material's colour at clock: colourA, its r, g, b scaled by the colour animation.
Vec4 materialColourAt(const Material& material, uint32_t clock);
// Sets the GL current colour to materialColourAt.
void materialColour(const Material& material, uint32_t clock);
// With material textures off (light maps only), an untextured surface keeps its colour, opaque:
// its colour is all that tells it apart; a textured one is drawn white.
void lightingOnlyColour(const RenderState& rs, const Material& material);
// Whether the opaque pass needs the alpha test for a material: only where its colour alpha
// times its smallest texel alpha (of the current frame) can fall to the threshold.
bool alphaTestNeeded(const RenderState& rs, const Material& material);
// Whether the opaque pass draws a material as a solid surface: drawn there, depth written and
// no fragment dropped by the alpha test.
bool drawsSolid(const RenderState& rs, const Material& material);
// Makes a texture unit active unless the cache says it already is.
void selectUnit(RenderState& rs, int32_t unit);
