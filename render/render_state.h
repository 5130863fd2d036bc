// The renderer's GL objects and per-frame caches, one block of the Engine.
#pragma once

#include <cstdint>

#include "common/grow_array.h"
#include "common/vec.h"

struct Material;
struct IrrCacheRecord;
struct Light;

// Pool of GL texture names addressed by slot; slot 0 means no texture.
struct TexturePool {
    GrowArray<uint32_t> names{32};
    int32_t generated = 0;
};

inline constexpr int UNIFORM_COUNT = 12;
inline constexpr int PROGRAM_SLOTS = 8;

struct ShaderProgram {
    int32_t program = -1;
    int32_t uniforms[UNIFORM_COUNT] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
};

struct RenderState {
    int layer = 0;
    Material* materials = nullptr;
    IrrCacheRecord* probes = nullptr;
    Light* lights = nullptr;
    Vec4 ambientColour{0, 0, 0, 0};
    Vec4 sunDirection{0, 0, 0, 0};
    Vec4 sunColour{1, 1, 1, 0};
    int fullBright = 0;   // 0 or 2; 2 replaces every light map by white
    int32_t whiteSlot = 0;
    int32_t neutralDudvSlot = 0;
    int32_t spareSlot = 0;
    ShaderProgram programs[PROGRAM_SLOTS];
    ShaderProgram* programBase = &programs[0];
    uint32_t staleUniforms = ~0u;
    const float* modelMatrix = nullptr;
    Vec4 viewportScale;
    Vec4 eyePosition;
    Vec4 probePosition;
    float edgeWidth = 0.0f;
    int32_t edgeProgram = -1;
    int32_t edgeWidthLocation = -1;
    Vec4 edgeColour;
    uint32_t edgeStyleTexture = 0;
    TexturePool texturePool;
    float skyRotation[9] = {};
    uint32_t clockMs = 0;
    int32_t activeUnit = 0;
    uint32_t boundTexture0 = 0;
    uint32_t boundTexture2 = 0;
    uint32_t boundArrayBuffer = 0;
    intptr_t vertexPointerKey = 0;
    uint32_t renderFlags = 0;
    int32_t currentProgram = -1;
    int32_t currentBlend = 0;
    int32_t currentLight[2] = {0, 0};
    uint32_t passMask = 0;
    const void* unitRuns = nullptr;
    float fogDensity = 0.0f;
    Vec4 skyColourA;
    Vec4 skyColourB;
    int compressTextures = 0;
};
