// The model store's lifecycle: reset, per-unit processing, post-load step and teardown.
#pragma once

#include <cstdint>

#include "common/vec.h"

struct Engine;
struct Mat4;

void resetModelStore(Engine& engine, float viewDistance, const Vec4& frontColour, const Vec4& backColour);
void processUnit(Engine& engine, uint32_t unitIndex, const Mat4& transform);
int finishLoad(Engine& engine, const char* skyName);
void teardownModel(Engine& engine);
