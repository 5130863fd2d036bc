// Draw orders per chunk and side, material runs per mesh and key runs per unit.
#pragma once

#include <cstdint>

#include "scene/mesh.h"

struct Material;

// 1 for MATERIAL_CUTOUT, plus 2 for MATERIAL_BLENDED, plus 4 for MATERIAL_ADDITIVE.
uint32_t materialClass(const Material& material);
// class * (M + 1) + index, with M = max(maxMaterial, 15) and index 0 sorting as M.
uint32_t materialKey(const Geometry& geometry, uint32_t materialIndex);
// Sorts both orders of every chunk by material key and encodes the mesh's material runs.
void buildDrawOrders(Geometry& geometry);
// The same with the front and back material of triangle i given as materials[i].key and
// materials[i].count; materials may be the geometry's own back material runs, which the build
// overwrites.
void buildDrawOrders(Geometry& geometry, const DrawBatch* materials);
// Re-sorts both orders of every chunk by material key, then by the unit's per-triangle key
// (indexed by triangle), and encodes the unit's key runs. The mesh's material runs are encoded
// again along the new orders: triangles of material 0 and of material M share a key and may
// change places.
void resortForUnit(Geometry& geometry, DrawBatch* frontRuns, const uint32_t* frontKeys, DrawBatch* backRuns,
                   const uint32_t* backKeys);
// Run-length encodes count values into runs from slot first on.
void encodeRuns(int32_t first, int32_t count, DrawBatch* runs, const uint32_t* values);
