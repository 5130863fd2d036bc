// The importer's in-memory scene: what the glTF and OBJ readers and the sample-house
// generator produce, and what the light-map charts, the baker and the package builder read.
//
// Everything is already in the player's world: centimetres, right-handed, z up. Meshes keep
// their own coordinates so that a mesh placed several times stays one geometry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/vec.h"

// 8-bit RGBA pixels, rows from the top as GL takes them.
struct ImportImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
    std::string source;   // file or description, for messages
};

// Linear albedo of a surface whose file gives it neither a colour nor a texture.
inline constexpr float NEUTRAL_GREY = 0.8f;

enum class AlphaMode { Opaque, Mask, Blend };

struct ImportMaterial {
    std::string name;
    float baseColour[4] = {1.0f, 1.0f, 1.0f, 1.0f};   // linear multiplier of the texture
    int baseTexture = -1;                             // index into ImportScene::images
    AlphaMode alphaMode = AlphaMode::Opaque;
    float emissive[3] = {0.0f, 0.0f, 0.0f};           // radiance relative to a white surface
    float metallic = 0.0f;
    float roughness = 1.0f;
    bool mirror = false;        // a mirror: reflects its surroundings fully
    bool doubleSided = false;   // both sides are seen; the importer adds the reversed triangles
    int lightmapTexture = -1;   // a light map supplied with the model (second UV set)
    float lightmapIntensity = 1.0f;
};

struct ImportTriangle {
    Vec4 position[3];
    Vec4 normal[3];
    float uv[3][2] = {};         // first texture coordinates
    float lightmapUv[3][2] = {}; // light-map coordinates, generated or from the model
    uint32_t material = 0;       // index into ImportScene::materials
};

struct ImportMesh {
    std::string name;
    std::vector<ImportTriangle> triangles;
    bool hasLightmapUv = false;   // lightmapUv came with the model (TEXCOORD_1)
};

struct ImportInstance {
    std::string name;
    uint32_t mesh = 0;
    Mat4 transform = Mat4::identity();   // mesh space to world space
};

// A point light in world space; intensity in candela (lumen per steradian).
struct ImportLight {
    std::string name;
    Vec4 position;
    float colour[3] = {1.0f, 1.0f, 1.0f};
    float intensity = 1.0f;
    float range = 0.0f;   // 0: unlimited
    // A spot light's axis and the cosines of its cones' half angles; cosOuter -1: a point light.
    Vec4 direction{0, 0, -1, 0};
    float cosInner = -1.0f, cosOuter = -1.0f;
};

struct ImportView {
    std::string name;
    Vec4 eye;
    Vec4 dir;           // unit length
    float fov = 45.0f;  // vertical, degrees
};

struct ImportSun {
    bool enabled = false;
    float azimuth = 0.0f;     // degrees clockwise from +y (north) towards +x (east)
    float elevation = 45.0f;  // degrees above the horizon
    float illuminance = 60000.0f;   // lux
    float colour[3] = {1.0f, 0.95f, 0.86f};
};

struct ImportScene {
    std::string name;
    std::vector<ImportImage> images;
    std::vector<ImportMaterial> materials;
    std::vector<ImportMesh> meshes;
    std::vector<ImportInstance> instances;
    std::vector<ImportLight> lights;
    std::vector<ImportView> views;
    ImportSun sun;
    float skyLuminance = 3000.0f;   // cd/m^2 of the zenith; 0 for no sky light
    // Optional sky box: six square RGBA faces in the order +X, -X, +Y, -Y, +Z, -Z.
    int skyBoxSize = 0;
    std::vector<uint8_t> skyBox;
    std::string watermarkUrl;
};

// Unit direction of the sun (pointing from the ground towards the sun).
Vec4 sunDirection(const ImportSun& sun);

// The daylight sky that both the generated sky box shows and the bake's sky light follows:
// deep blue at the zenith, light haze at the horizon, grey ground below. display answers the
// sky box's colour (sRGB, 0..1, without the sun); radiance answers linear RGB radiance
// relative to the zenith (about 1 there), brightness and hue as the sky box shows them.
void daylightSkyDisplay(const Vec4& dir, float display[3]);
void daylightSkyRadiance(const Vec4& dir, float radiance[3]);
