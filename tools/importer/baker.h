// The light-map baker: for every light-map texel of every unit, direct light from point
// lights, the sun and emissive surfaces with shadows, sky light with occlusion and one bounce
// of indirect light, all traced with Intel Embree over the imported model (one scene shared by
// every thread).
//
// Irradiance is computed in lux and turned into 8-bit light-map values with one exposure for
// the whole model, in sRGB so that the renderer's product of albedo and light map comes out
// right on screen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/importer/import_scene.h"
#include "tools/importer/lightmap_charts.h"
#include "tools/importer/bake_scene.h"

// Reference: many samples and bounces and no smoothing, the answer the others are measured by.
enum class BakeQuality { Draft, Normal, High, Reference };

struct BakeSettings {
    BakeQuality quality = BakeQuality::Normal;
    unsigned threads = 0;     // 0: every core
    float exposure = 1.0f;    // multiplies the automatic exposure
    bool progress = true;     // progress bar on standard error
};

struct SampleCounts {
    int sky;        // hemisphere rays of the first pass (sky light for the bounce)
    int gather;     // hemisphere rays of the final pass (sky and bounce)
    int sun;        // shadow rays towards the sun's disc
    int emitters;   // shadow rays towards emissive surfaces
    int bounces;    // gathering passes, each over the light of the one before
};
SampleCounts sampleCounts(BakeQuality quality);
bool parseQuality(const std::string& text, BakeQuality& out);

// What a ray that hits a surface needs to know about its material.
struct BakeSurface {
    float colour[3] = {0.8f, 0.8f, 0.8f};   // linear albedo factor
    const ImportImage* texture = nullptr;   // albedo texture (sRGB), sampled at the hit
    float emission[3] = {0, 0, 0};          // radiance in cd/m^2
};

// One texel to bake: where it sits on the surface and which way the surface faces.
struct BakeTexel {
    uint32_t index = 0;     // y * width + x in the unit's light map
    Vec4 position;          // world space
    Vec4 normal;            // shading normal, world space, unit length
    Vec4 faceNormal;        // geometric normal of the triangle
    uint32_t material = 0;  // engine material index of the texel's triangle
};

struct BakeTarget {
    int width = 0, height = 0;
    std::vector<BakeTexel> texels;   // empty: the unit keeps a light map that came with it
    std::vector<uint8_t> rgb;        // result, width * height * 3
    const std::vector<SeamPoint>* seams = nullptr;   // chart seams to give the same light on both sides
};

struct BakeLight {
    Vec4 position;
    float candela[3] = {0, 0, 0};
    float range = 0.0f;   // 0: unlimited
    Vec4 direction{0, 0, -1, 0};             // a spot light's axis
    float cosInner = -1.0f, cosOuter = -1.0f;   // its cones; cosOuter -1: a point light
};

struct BakeInput {
    const BakeScene* scene = nullptr;
    std::vector<BakeSurface> surfaces;   // by engine material index
    std::vector<BakeTarget> targets;     // by unit index
    std::vector<BakeLight> lights;
    ImportSun sun;
    float skyLuminance = 0.0f;
    float unitsPerMetre = 100.0f;
    float rayOffset = 0.1f;   // world units the rays start above the surface (at least)
    float texelSize = 10.0f;  // world units per light-map texel
    std::vector<Vec4> viewpoints;   // where the model is seen from: the exposure suits them
};

struct BakeStats {
    uint64_t texels = 0;
    double seconds = 0.0;
    double texelsPerSecond = 0.0;
    unsigned threads = 0;
    float exposure = 0.0f;
    double clippedShare = 0.0;   // visible surfaces whose light map clips at full brightness
    bool dark = false;           // nothing lights the model
};

BakeStats bakeLightmaps(BakeInput& input, const BakeSettings& settings);

// Fills the texels of a light map that no surface covers from their covered neighbours, so
// that bilinear filtering and mipmaps at chart borders show no dark seams. covered marks the
// texels that hold values; channels values per texel.
void dilate(std::vector<float>& values, std::vector<uint8_t>& covered, int width, int height, int channels, int passes);
