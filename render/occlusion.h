// Occlusion culling for the opaque pass: a coarse software depth buffer of the surfaces drawn
// so far in a frame, against which the next unit's world box is tested before it is drawn.
//
// A cell (OCCLUSION_CELL_PIXELS square) takes an occluder depth once triangles cover every
// pixel centre in it (as GL rasterises single-sampled), and then the farthest depth any of
// them has over the cell.
// A box is hidden only when every cell its projection touches holds a depth strictly nearer
// than the box's nearest point, so every fragment the box's contents could produce would fail
// the depth test anyway: culling never changes the picture, it only skips hidden work.
//
// Plain arithmetic, no GL: the scene pass hands in the matrices and the viewport.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/vec.h"

struct Triangle;

inline constexpr int32_t OCCLUSION_CELL_PIXELS = 8;

struct OcclusionBuffer {
    int32_t columns = 0, rows = 0;
    float viewportWidth = 0.0f, viewportHeight = 0.0f;
    Mat4 worldToClip;
    // Per cell, row by row: normalised-device depth (-1 near, 1 far) that every pixel of the
    // cell is known to be covered at or nearer; above 1 where that is not known.
    std::vector<float> depth;
    // Per cell, the pixels (bit 8 y + x, by pixel centre) covered by triangles that cover it
    // only in part, and the farthest depth among them; a full mask moves into depth.
    std::vector<uint64_t> partialMask;
    std::vector<float> partialDepth;
    bool hasOccluders = false;
};

// Which triangles of a unit the drawers draw as solid surfaces: those whose visible side is
// drawn (by screen winding and culling) with a material that writes depth wherever it draws.
struct OccluderSides {
    std::span<const uint8_t> solidMaterial;   // by material index; indices beyond it are not solid
    bool frontCounterClockwise = true;        // the front pass draws counter-clockwise triangles
    bool backSidesDrawn = false;              // the other winding is drawn with the back material
};

// Starts a frame: no occluders, the given world-to-clip matrix and viewport size in pixels.
void beginOcclusion(OcclusionBuffer& buffer, const Mat4& worldToClip, int32_t viewportWidth, int32_t viewportHeight);

// True when everything inside the world box lies behind occluders already recorded.
bool boxOccluded(const OcclusionBuffer& buffer, const Box3& worldBox);

// A mesh's triangles in their stored order, taken in runs of this many, are the patches whose
// bounds let addOccluders pass over triangles too small on screen to cover a cell.
inline constexpr size_t OCCLUDER_PATCH_TRIANGLES = 16;

// The mesh-space bounds of each patch of a mesh's triangles.
std::vector<Box3> occluderPatchBounds(std::span<const Triangle> triangles);

// Records the solid triangles of one unit (mesh-space triangles placed by modelToWorld).
// patchBounds, when it holds one box per patch of triangles, lets whole patches that lie off
// the buffer or project narrower or lower than a cell be passed over unread; with any other
// size every triangle is looked at.
void addOccluders(OcclusionBuffer& buffer, const Mat4& modelToWorld, std::span<const Triangle> triangles,
                  std::span<const Box3> patchBounds, const OccluderSides& sides);

