// The renderer's GL objects and per-frame caches, one block of the Engine.
#pragma once

#include <cstdint>
#include <vector>

#include "common/grow_array.h"
#include "common/vec.h"
#include "render/gl_resources.h"
#include "render/occlusion.h"
#include "render/probe_capture.h"

struct Material;
struct IrrCacheRecord;
struct Light;

// Pool of GL texture names addressed by slot; slot 0 means no texture. Model records keep
// slot indices, never GL names.
struct TexturePool {
    GrowArray<uint32_t> names{32};
    int32_t generated = 0;   // names generated so far
    // Smallest alpha of each slot's image (0 while unknown), kept beside the names.
    GrowArray<uint8_t> minAlpha{32};

    // Adds n slots with freshly generated names; answers the first new slot (0 only for n < 1).
    int32_t allocate(int32_t n);
    // Empties the pool (without deleting names: teardown does that first), reserves slot 0 and
    // allocates the white, neutral distortion and spare slots 1, 2 and 3.
    void reset();
    uint32_t name(int32_t slot) const {
        return slot > 0 && uint32_t(slot) < names.count ? names.storage[slot] : 0u;
    }
    void setMinAlpha(int32_t slot, uint8_t alpha);
    uint8_t smallestAlpha(int32_t slot) const {
        return slot > 0 && uint32_t(slot) < minAlpha.count ? minAlpha.storage[slot] : 0;
    }
};

inline constexpr int32_t WHITE_SLOT = 1;
inline constexpr int32_t NEUTRAL_DUDV_SLOT = 2;
inline constexpr int32_t SPARE_SLOT = 3;

inline constexpr int UNIFORM_COUNT = 12;
inline constexpr int PROGRAM_SLOTS = 8;

// Uniform locations of a scene program, in the order they are stored.
enum UniformIndex : int {
    U_LTM,            // mat4: geometry to world
    U_VPSCALE,        // vec4: 1/width, 1/height, distortion scale, 1/1024
    U_VIEWPOS,        // vec3: eye in world space (mirrored in the reflection pass)
    U_LIGHTVIEWPOS,   // vec4: the probe's position, w its reach
    U_METAL,          // vec4: reflection parameters of the material
    U_LIGHTTRANS,     // mat3: rotation of the cube lookup (the sky's rotation for the sky)
    U_COLOR2,         // vec4: reflection tint
    U_LIGHTPOS,       // vec4[2]: point light positions
    U_LIGHTCOLOR,     // vec4[2]: point light colours, animated
    U_SUNVEC,         // vec3
    U_SUNCOLOR,       // vec3
    U_AMBIENT,        // vec3
};

struct ShaderProgram {
    int32_t program = -1;   // -1: not built
    int32_t uniforms[UNIFORM_COUNT] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    // Second elements of the light arrays: "lightpos[1]" and "lightcolor[1]".
    int32_t secondLight[2] = {-1, -1};
};

// The pass bit of the opaque pass. A run is drawn when passMask has a bit of its mask key:
// its material's transparent bits, or OPAQUE_PASS when it has none.
inline constexpr uint32_t OPAQUE_PASS = 1;

// Bits of renderFlags.
inline constexpr uint32_t RENDER_MATERIALS = 1;    // material textures and colours
inline constexpr uint32_t RENDER_DISTORTION = 2;   // distortion and reflection textures
inline constexpr uint32_t RENDER_EDGES = 8;        // outline edges

// Values of the caches that name nothing.
inline constexpr uint32_t NO_TEXTURE = ~0u;
inline constexpr intptr_t NO_POINTER_KEY = -1;
inline constexpr int32_t NO_LIGHT = -1;
inline constexpr int32_t NO_PROGRAM = -1;
inline constexpr int32_t NO_UNIT = -1;

struct RenderState {
    int layer = 0;   // 0 front sides, 1 back sides
    Material* materials = nullptr;
    IrrCacheRecord* probes = nullptr;
    Light* lights = nullptr;
    // Element counts of those arrays; indices read from runs and keys are checked against them.
    uint32_t materialCount = 0;
    uint32_t probeCount = 0;
    uint32_t lightCount = 0;
    Vec4 ambientColour{0, 0, 0, 0};
    Vec4 sunDirection{0, 0, 0, 0};   // no sun unless a model's programs are given one
    Vec4 sunColour{1, 1, 1, 0};
    int fullBright = 0;   // 0 or 2; 2 replaces every light map by white
    int32_t whiteSlot = WHITE_SLOT;
    int32_t neutralDudvSlot = NEUTRAL_DUDV_SLOT;
    int32_t spareSlot = SPARE_SLOT;
    // The eight scene programs, then the same eight writing the clip vertex, for drawing behind
    // a user clip plane (mirror images); drawing elsewhere spares every vertex that output.
    ShaderProgram programs[2 * PROGRAM_SLOTS];
    ShaderProgram* programBase = &programs[0];
    uint32_t staleUniforms = ~0u;   // bit n: program slot n needs the per-object uniforms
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
    int32_t currentAlphaTest = -1;   // cache of the alpha test switch, -1 unknown
    uint32_t passMask = 0;   // OPAQUE_PASS, or its complement in the transparent pass
    const void* unitRuns = nullptr;
    float fogDensity = 0.0f;
    Vec4 skyColourA;
    Vec4 skyColourB;
    int compressTextures = 0;
    // The scene programs sample material textures with explicit, bounded gradients.
    bool gradientSampling = false;
    // Where the probe captures after the last set-up stand; records from probeCapture.record
    // on are drawn with the sky probe until they are captured.
    ProbeCaptureProgress probeCapture;
    // Time a frame gives the probe captures (at least one step runs per frame).
    uint32_t probeStepsBudgetMs = 8;
    // The anisotropy this renderer allows material textures (see anisotropyLimit).
    float anisotropyLimit = 4.0f;

    // The mirror image of the scene behind planar reflectors (unit 4 of the scene programs).
    RenderTarget reflectionTarget;
    // Fog of the scene being drawn; the fixed-function drawer switches it back on after
    // additive materials.
    bool sceneFog = false;
    // The two point lights last sent (positions, then colours), as "lightpos" and "lightcolor".
    Vec4 lightUniforms[4];
    // Draw calls issued for triangles since the counter was last cleared (measurement only).
    uint32_t drawCalls = 0;
    // Occlusion culling of the main pass: the coarse depth of what was drawn so far, and which
    // materials draw as solid surfaces this frame.
    bool occlusionCulling = true;
    OcclusionBuffer occlusion;
    std::vector<std::vector<Box3>> occluderPatches;   // per geometry index, made at set-up
    std::vector<uint8_t> solidMaterials;
    uint32_t occludedUnits = 0;   // units passed over as hidden in the last main pass
};
