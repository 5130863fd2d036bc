// The model store's lifecycle: reset, per-unit processing, post-load step and teardown.
#pragma once

#include <cstdint>

#include "common/vec.h"

struct Engine;
struct Geometry;
struct Material;
struct ModelStore;
struct Unit;

// Records above this index cannot be named by a key byte and are never chosen into keys.
inline constexpr uint32_t MAX_KEY_RECORD = 255;

// Empties the store for a new model: releases textures, pixels, meshes, batches and the scene
// hierarchy, leaves one zero light, one zero irradiance record and the two default materials.
void resetModelStore(Engine& engine, float viewDistance, const Vec4& frontColour, const Vec4& backColour);
// The defaults of a model in an emptied store: its far distance and the two default materials
// of its colours (what a reset sets, for the settings a load reads after its reset).
void setModelDefaults(Engine& engine, float viewDistance, const Vec4& frontColour, const Vec4& backColour);
// Sets a unit's transform and recomputes its inverse, per-triangle probe and light keys, key
// runs and own probe. Releases the scene hierarchy, which the next preparation rebuilds.
void processUnit(Engine& engine, uint32_t unitIndex, const Mat4& transform);
// The same for a unit placing mesh, touching only the unit and the mesh's draw orders and runs
// (the scene hierarchy is the caller's to release). Units of different meshes may be processed
// at once; the units of one mesh one after the other, in their order, since each resorts it.
void processUnitOfMesh(const ModelStore& store, Unit& unit, Geometry& mesh, const Mat4& transform);
// After a successful read: wave tables, the client arrays due for upload, renderer set-up
// request, statistics.
// Answers 1, or 0 (and does nothing) for a model without units.
int finishLoad(Engine& engine, const char* skyName);
// Releases the GL objects of a loaded model; the arrays stay for the next reset.
void teardownModel(Engine& engine);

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
