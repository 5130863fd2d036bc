// The last phase of a mesh's hierarchy build: the triangles put into leaf order, by a copy from
// the source or in place, with the material indices gathered by final place for the draw orders.
#pragma once

#include <cstdint>

#include "scene/mesh.h"

namespace meshbuild {

// Copies count source triangles into g.triangles, source triangle order[i] to place i; rank
// receives the final place of every source triangle. materials receives, by final place, the
// material indices for the draw orders; g.materialFlags and g.maxMaterial are set.
void copyInOrder(Geometry& g, const Triangle* source, const int32_t* order, int32_t count, DrawBatch* materials,
                 int32_t* rank);
// The same for triangles that already lie in g.triangles: moves old triangle order[i] to place
// i where they are, using up order (every entry ends as its own index).
void reorderInPlace(Geometry& g, int32_t* order, int32_t count, DrawBatch* materials);

}  // namespace meshbuild
