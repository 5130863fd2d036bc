// The imported model as the player's ray query sees it: a model store filled with the model's
// materials, meshes (built by buildGeometry) and units, with its scene hierarchy. The importer
// places the irradiance probes with it, so that they sit where the player's own queries find
// floors; the bake traces with Embree instead (bake_scene.h). Any number of threads may query
// the one store at once, each with a RayScratch of its own.
#pragma once

#include "scene/model_store.h"
#include "scene/model_writer.h"

struct TraceScene {
    ModelStore store;   // owns the meshes and the hierarchy
    Box3 bounds;

    TraceScene() = default;
    TraceScene(const TraceScene&) = delete;
    TraceScene& operator=(const TraceScene&) = delete;
    ~TraceScene();
};

// Builds the meshes and units of the model (lights, probes and display sections play no part
// in ray queries) and the scene hierarchy over them.
void buildTraceScene(const ModelDescription& model, TraceScene& out);
