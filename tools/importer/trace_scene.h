// The imported model as the player's ray query sees it: an Engine filled with the model's
// materials, meshes (built by buildGeometry) and units, with its scene hierarchy. The importer
// places the irradiance probes with it, so that they sit where the player's own queries find
// floors; the bake traces with Embree instead (bake_scene.h).
//
// castRay keeps its candidate list in the scene hierarchy, so a thread that queries in
// parallel needs an Engine of its own that shares the meshes but has its own hierarchy.
#pragma once

#include <memory>
#include <vector>

#include "render/engine/engine.h"
#include "scene/model_writer.h"

struct TraceScene {
    std::unique_ptr<Engine> owner;                 // owns the meshes
    std::vector<std::unique_ptr<Engine>> threads;  // one per worker, sharing the meshes
    Box3 bounds;

    TraceScene() = default;
    TraceScene(const TraceScene&) = delete;
    TraceScene& operator=(const TraceScene&) = delete;
    ~TraceScene();

    const Engine& forThread(size_t i) const { return i < threads.size() ? *threads[i] : *owner; }
};

// Builds the meshes and units of the model (lights, probes and display sections play no part
// in ray queries) and one Engine per thread.
void buildTraceScene(const ModelDescription& model, size_t threadCount, TraceScene& out);
