// Where an imported model opens: inside, when it is an interior. Floors are found with rays
// straight down through the model; the eye height above a floor counts as inside a room when
// walls stand around it in most directions. The home view then stands in the largest such
// room, looking along its longest axis.
#pragma once

#include "common/vec.h"
#include "tools/importer/bake_scene.h"

struct RoomView {
    Vec4 eye;
    Vec4 dir;   // unit length
};

// Answers false when no floor of the model is enclosed (an open model).
bool interiorHomeView(const BakeScene& scene, float eyeHeight, RoomView& out);
