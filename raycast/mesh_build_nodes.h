// The recursion of a mesh's hierarchy build: the record pass, then node after node split and
// linked, down to the leaves, with the draw chunks on the way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "raycast/mesh_build_tables.h"
#include "scene/mesh.h"

namespace meshbuild {

// Bytes of the tables of a range below the sweep limit, a multiple of 16.
size_t localTableBytes();

// Builds bounds, hierarchy and chunks over count triangles at source, using the tables (a
// record and a centre per triangle) and localTables (localTableBytes(), 16-byte aligned) as
// working space. Answers the leaf order: the source index of the triangle that belongs at
// every final place (it lives in frontMaterialRuns until the draw orders are built).
const int32_t* buildHierarchy(Geometry& g, const Triangle* source, int32_t count, BuildTables tables,
                              char* localTables);

}  // namespace meshbuild
