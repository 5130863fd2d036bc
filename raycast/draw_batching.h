// Draw orders per chunk and side, material runs per mesh and key runs per unit.
#pragma once

#include <cstdint>

#include "raycast/mesh.h"

struct Material;

uint32_t materialClass(const Material& material);
uint32_t materialKey(const Geometry& geometry, uint32_t materialIndex);
void buildDrawOrders(Geometry& geometry);
void resortForUnit(Geometry& geometry, DrawBatch* frontRuns, const uint32_t* frontKeys, DrawBatch* backRuns,
                   const uint32_t* backKeys);
void encodeRuns(int32_t first, int32_t count, DrawBatch* runs, const uint32_t* values);
