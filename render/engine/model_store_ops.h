// The Engine's model lifecycle: reset, per-unit processing, post-load step and teardown (with
// the GL objects of the model they release).
#pragma once

#include <cstdint>

#include "common/vec.h"
#include "scene/unit_keys.h"

struct Engine;
struct Geometry;
struct Material;
struct ModelStore;
struct Unit;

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
