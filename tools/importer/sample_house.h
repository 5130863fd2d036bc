// The built-in sample model: a small two-storey house, made procedurally, with rooms, doors,
// windows with glass, stairs, a mirror, a glossy floor, furniture, lamps, a garden, five named
// saved scenes and a sky. `orvalis-pack sample` bakes and packs it.
#pragma once

#include "common/vec.h"
#include "tools/importer/import_scene.h"

ImportScene makeSampleHouse();

// Where the sample's home view stands: inside the living room, looking across it.
struct SampleHome {
    Vec4 eye;
    Vec4 dir;
};
SampleHome sampleHomeView();

// Per-scene flight and hold times of the sample's five scenes.
inline constexpr float SAMPLE_MOVE_TIME = 3.0f;
inline constexpr float SAMPLE_HOLD_TIME = 4.0f;
