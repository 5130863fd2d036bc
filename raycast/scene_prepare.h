// Scene hierarchy over units, the ray query and the scene preparation.
#pragma once

#include "common/vec.h"
#include "raycast/ray_query.h"
#include "raycast/reflector.h"

struct Engine;
struct Unit;
struct SceneBvh;

Box3 unitBox(const Engine& engine, const Unit& unit);
void buildSceneBvh(Engine& engine);
void releaseSceneBvh(Engine& engine);
float castRay(const Engine& engine, RayQuery& query);
void prepareScene(Engine& engine);
Reflector& findReflector(Engine& engine, const float normal[3], float distance);
