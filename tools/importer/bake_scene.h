// The imported model as the baker traces it: every visible unit's triangles in world space in
// one Intel Embree scene, shared by all baking threads (Embree's queries are thread-safe), with
// what a hit needs to find its material, light-map coordinates and facing.
//
// A triangle's front is the side its unit draws as the front. Rays pass through the back of a
// triangle of a double-sided material (its reversed twin at the same place answers instead);
// the back of any other triangle stops the ray like its front does, so closed single-sided
// shells let no light through.
#pragma once

#include <embree3/rtcore.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/vec.h"
#include "scene/model_writer.h"

struct BakeSceneUnit {
    const Triangle* triangles = nullptr;   // mesh space: light-map coordinates and materials
    uint32_t triangleCount = 0;
    uint32_t material = 0;                 // the unit's material (for triangles that name none)
    Mat4 transform = Mat4::identity();
    std::vector<Vec4> frontNormal;         // world space, unit length, per triangle
    std::vector<uint8_t> twoSided;         // per triangle: rays pass through its back
};

struct BakeScene {
    RTCDevice device = nullptr;
    RTCScene scene = nullptr;
    std::vector<BakeSceneUnit> units;   // by unit index; hidden units have no triangles
    Box3 bounds;
    float extent = 1.0f;                // largest coordinate magnitude, for offsets

    BakeScene() = default;
    BakeScene(const BakeScene&) = delete;
    BakeScene& operator=(const BakeScene&) = delete;
    ~BakeScene();
};

struct BakeHit {
    float t = 0.0f;          // distance along the unit direction
    uint32_t unit = 0, triangle = 0;
    float b1 = 0.0f, b2 = 0.0f;   // barycentric weights of the triangle's second and third corners
    bool backFace = false;
};

// Builds the scene of the model's units (UNIT_HIDDEN ones left out). twoSidedMaterial says, by
// material index, which materials are double-sided. Answers false with error on failure.
bool buildBakeScene(const ModelDescription& model, std::span<const uint8_t> twoSidedMaterial, BakeScene& out,
                    std::string& error);

// Nearest hit of the ray origin + t dir (dir unit length), 0 < t <= far.
bool intersectRay(const BakeScene& scene, const Vec4& origin, const Vec4& dir, float far, BakeHit& hit);
// The same for up to RAY_PACKET rays traced together as a packet, ray i from origins[i] along
// dirs[i] when live[i]; found[i] says whether it met anything (false for rays not live).
inline constexpr int RAY_PACKET = 16;
void intersectPacket(const BakeScene& scene, const Vec4* origins, const Vec4* dirs, const bool* live, int count, float far,
                     BakeHit* hits, bool* found);
// Whether anything lies on origin + t dir for 0 < t < far.
bool occludedRay(const BakeScene& scene, const Vec4& origin, const Vec4& dir, float far);
