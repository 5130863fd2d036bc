// In-memory model records read from the content archive.
#pragma once

#include <cstdint>

#include "common/vec.h"

struct Geometry;
struct DrawBatch;

// A point light, exactly the 128-byte image the "lights" section holds.
struct Light {
    Vec4 position;
    Vec4 colour;
    uint8_t reserved0[64];
    float waveAmplitude;
    float waveBase;
    int32_t wavePhase;   // 16.16 fixed point
    int32_t waveRate;    // 16.16 fixed point per animation clock unit
    int32_t waveSteps;   // 0: smooth
    int32_t waveform;    // 0: no animation
    uint8_t reserved1[8];
};
static_assert(sizeof(Light) == 128);

// An irradiance capture point.
struct IrrCacheRecord {
    int32_t cubeTexture;   // GL cube-map name, assigned by the renderer set-up
    float radius;          // triangles must lie strictly inside this sphere
    int32_t minLevel;      // triangles must have at least this level
    int32_t word;          // always 0
    Vec4 position;         // w: the probe's reach, set by the scene preparation
};
static_assert(sizeof(IrrCacheRecord) == 32);

struct TextureSlot {
    float scaleU;
    float scaleV;
    int32_t textureIndex;   // TexturePool slot; 0 = none yet
    int32_t width;
    int32_t height;
    int32_t components;     // bytes per pixel
    int32_t frames;         // images stored back to back
    int32_t frameValue;
    uint8_t* pixels;        // owned pixel bytes, or null
};

// Bits of Material::flags. The passes build their masks from these names.
inline constexpr uint32_t MATERIAL_CUTOUT = 0x04;       // alpha-tested; its textures keep their alpha
inline constexpr uint32_t MATERIAL_TRANSLUCENT = 0x08;  // drawn without depth and alpha writes
inline constexpr uint32_t MATERIAL_ADDITIVE = 0x40;     // blended (one, one), never fogged
inline constexpr uint32_t MATERIAL_BLENDED = 0x80;      // blended by source alpha, drawn late
inline constexpr uint32_t MATERIAL_MULTIPLY = 0x100;    // blended (zero, source colour)
inline constexpr uint32_t MATERIAL_REFLECTOR = 0x200;   // its planes are collected as mirrors

struct Material {
    int32_t word0;
    uint32_t flags;
    int32_t word2;
    TextureSlot textureA;   // albedo
    TextureSlot textureB;   // distortion map
    int32_t unused0[3];
    Vec4 colourA;
    int32_t frontProgram;
    int32_t backProgram;
    float params[4];
    int32_t paramWords[2];
    int32_t texWaveMode;
    int32_t texWavePhase;
    int32_t texWaveRate;
    int32_t texWaveSteps;
    int32_t texWaveform;
    float waveAmplitude;
    float waveBase;
    int32_t wavePhase;
    int32_t waveRate;
    int32_t waveSteps;
    int32_t waveform;
    int32_t unused1;
    Vec4 colourB;
    Vec4 colourC;
    int32_t unused2[4];
};

struct GeometryEntry {
    int32_t word0;
    int32_t word1;
    Geometry* mesh;   // built from the record; the file's word is replaced
    int32_t word3;
};

// Bits of Unit::unitFlags.
inline constexpr uint32_t UNIT_HIDDEN = 2;   // neither drawn nor hit by ray queries
inline constexpr uint32_t UNIT_MARK = 4;     // set and cleared by the renderer within a frame

// Bits of the scene flags: the navigation record's navFlags, to which the frame adds
// SCENE_LIGHTING_ONLY, handed to the scene passes.
inline constexpr uint32_t SCENE_LIGHTING_ONLY = 1;
inline constexpr uint32_t SCENE_SKY_BOX = 2;
inline constexpr uint32_t SCENE_GRADIENT = 4;
inline constexpr uint32_t SCENE_FOG = 8;
inline constexpr uint32_t SCENE_EDGES = 16;
inline constexpr uint32_t NAV_RESTRICTED = 0x40000000;   // no panning, orbiting or switch changes

// Bit of a saved scene's flags (the integer value of its direction's w).
inline constexpr int32_t SAVED_SCENE_PASSED_OVER = 1;   // the scene animation passes over it

struct Unit {
    int32_t unitWord0;
    int32_t geometry;
    TextureSlot textureA;   // light map of the front sides
    TextureSlot textureB;   // second baked texture
    DrawBatch* frontBatches;
    DrawBatch* backBatches;
    int32_t probe;
    int32_t billboard;
    Vec4 billboardOrigin;
    Vec4 billboardScale;
    Vec4 billboardOffset;
    Mat4 transform;
    Mat4 inverseTransform;
    int32_t cullFace;   // 1028 (front) or 1029 (back)
    int32_t material;
    uint32_t unitFlags;
    int32_t levelOffset;
};
