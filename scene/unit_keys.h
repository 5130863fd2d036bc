// What the store's records are made of: the default materials, a unit's inverse transform and
// the per-triangle probe and light keys of a placed mesh.
#pragma once

#include <cstdint>

#include "common/vec.h"

struct Geometry;
struct Material;
struct ModelStore;
struct Unit;

// Records above this index cannot be named by a key byte and are never chosen into keys.
inline constexpr uint32_t MAX_KEY_RECORD = 255;

// The two identical default materials (indices 0 and 1) built from a colour.
Material defaultMaterial(const Vec4& colour, int32_t whiteSlot, int32_t neutralDudvSlot);
// Inverse of a transform by the adjugate of its 3 x 3 part (divisor 1 for a singular one);
// elements 3, 7 and 11 are taken from previous.
Mat4 inverseTransformOf(const Mat4& transform, const Mat4& previous);
// The front and back key of every triangle of mesh as placed by unit (with its transform and
// level offset): probe in bits 0-7, strongest light in 8-15, second light in 16-23. The back
// keys are 0 unless litBackSides is set.
void computeTriangleKeys(const ModelStore& store, const Unit& unit, const Geometry& mesh, uint32_t* frontKeys,
                         uint32_t* backKeys);
