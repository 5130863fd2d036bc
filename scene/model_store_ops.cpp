// Placeholder until the model store lands: the store of an Engine that never held a model.
#include "scene/model_store_ops.h"

#include "render/engine/engine.h"

void resetModelStore(Engine& engine, float viewDistance, const Vec4& frontColour, const Vec4& backColour) {
    engine.store.farDistance = 0.8f * viewDistance;
    engine.store.frontColour = frontColour;
    engine.store.backColour = backColour;
}

void processUnit(Engine&, uint32_t, const Mat4&) {}

int finishLoad(Engine& engine, const char*) { return engine.store.units.empty() ? 0 : 1; }

void teardownModel(Engine&) {}
