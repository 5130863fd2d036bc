// The scene passes: renderer upkeep, planar reflections through the stencil, the opaque units
// nearest first, the background, the transparent units farthest first.
#pragma once

#include <cstdint>

#include "common/vec.h"
#include "render/frame_view.h"
#include "scene/records.h"   // the scene flag bits

struct Engine;
struct Reflector;
struct SceneBvh;
struct Unit;

// Bits of the Engine's refreshFlags.
inline constexpr uint32_t REFRESH_PROBES = 1;
inline constexpr uint32_t REFRESH_PREPARE = 2;
inline constexpr uint32_t REFRESH_FRAME = 4;

// Draws the model as view sees it into the bound framebuffer of width x height pixels.
void scenePass(Engine& engine, const FrameView& view, uint32_t width, uint32_t height);

// Draws every visible unit (opaque pass, background, transparent pass) with the current
// projection and model-view; with a mirror matrix, the world reflected by it. The probe
// capture calls it for each cube face with the probe's position as eye.
void drawUnits(Engine& engine, const FrameView& view, const Mat4* mirror);

// Sky box or gradient behind what the opaque pass drew (render/background.cpp).
void drawBackground(Engine& engine, const FrameView& view, const Mat4* mirror);

// Lists the units of the tree far to near as seen from point; answers how many were listed.
// list must hold the tree's unit count.
int32_t orderUnits(const SceneBvh& tree, const Vec4& point, int32_t* list, int32_t capacity);

// The frame of a billboard unit: turned about its local z axis towards the view direction.
Mat4 billboardMatrix(const Unit& unit, const Vec4& dir, const Vec4& screenRight);

// The reflection of world space in a reflector's plane.
Mat4 mirrorMatrix(const Reflector& reflector);

// The sky's rotation about z by angle degrees, row by row as the programs take it.
void skyRotationRows(float angleDegrees, float rows[9]);
