// The navigation record and the scene timing, read whole from their sections.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/vec.h"
#include "scene/records.h"   // the navFlags bits

// Defines the two stored records as plain structs whose field order and padding are the file
// layout itself. The unused arrays hold the gaps, and the static_asserts stop the build if a field
// moves. Both structs size their per-scene arrays by MAX_SCENES, so changing it shifts every later
// offset and breaks the stored format.
inline constexpr int MAX_SCENES = 32;

// One saved view, 96 bytes as the navigation record holds them.
struct Scene {
    char name[64];   // NUL-terminated UTF-8
    Vec4 eye;        // x, y, z, fov
    Vec4 dir;        // x, y, z, flags (bit 0 of the integer value: the animation passes over it)
};
static_assert(sizeof(Scene) == 96);

// The home view: a scene without the name.
struct HomeView {
    Vec4 eye;
    Vec4 dir;
};
static_assert(sizeof(HomeView) == 32);

// 3488 bytes; shorter records (3296, 3312, 3472) are read into the same place.
struct NavigationRecord {
    int32_t recordSize;
    uint8_t unused0[12];
    HomeView homeView;
    Vec4 defaultFrontColour;
    Vec4 defaultBackColour;
    Vec4 skyColourA;
    Vec4 skyColourB;
    float clearColour[3];
    uint8_t unused1[4];
    float fogColour[4];
    float viewDistance;
    float moveSpeed;
    int32_t collisionDefault;
    int32_t gravity;
    int32_t smoothMotion;
    int32_t olderFlag1;   // records of 3296 and 3312 bytes: navFlags 2
    int32_t olderFlag2;   // navFlags 8
    int32_t olderFlag3;   // navFlags 4
    int32_t litBackSides;
    int32_t compressTextures;
    float fogStart;
    float fogEnd;
    float postParams[4];   // exposure, contrast, saturation, colour temperature
    float bloomAmount;
    // Number of entries in use. The array below keeps its full 32 slots of 96 bytes (224 + 32 * 96
    // = 3296), so a loop bounded by this count needs it within 0 to MAX_SCENES.
    int32_t sceneCount;
    uint8_t unused2[8];
    Scene scenes[MAX_SCENES];
    // A record of 3296 bytes ends just before this field and one of 3312 ends before navFlags, so
    // the fields beyond those points get nothing from the file. A 3472-byte record still covers
    // vignette and ends inside unused4.
    float bloomCutoff;
    float dofRange;
    float dofFocus;
    int32_t fixedFocus;
    uint32_t navFlags;
    float edgeWidth;
    uint8_t unused3[8];
    float edgeColour[4];
    float vignette;
    uint8_t unused4[140];
};
static_assert(sizeof(NavigationRecord) == 3488);
static_assert(offsetof(NavigationRecord, homeView) == 16);
static_assert(offsetof(NavigationRecord, clearColour) == 112);
static_assert(offsetof(NavigationRecord, fogColour) == 128);
static_assert(offsetof(NavigationRecord, viewDistance) == 144);
static_assert(offsetof(NavigationRecord, litBackSides) == 176);
static_assert(offsetof(NavigationRecord, postParams) == 192);
static_assert(offsetof(NavigationRecord, sceneCount) == 212);
static_assert(offsetof(NavigationRecord, scenes) == 224);
static_assert(offsetof(NavigationRecord, bloomCutoff) == 3296);
static_assert(offsetof(NavigationRecord, navFlags) == 3312);
static_assert(offsetof(NavigationRecord, edgeColour) == 3328);
static_assert(offsetof(NavigationRecord, vignette) == 3344);

// Bits of playFlags.
inline constexpr uint32_t PLAY_ANIMATE = 0x1;
inline constexpr uint32_t PLAY_LOOP = 0x2;
inline constexpr uint32_t PLAY_AT_LOAD = 0x4;

// The "scenetimes" section, 268 bytes.
struct SceneTiming {
    float defaultMoveTime;
    float defaultHoldTime;
    float moveTime[MAX_SCENES];   // negative: the default applies
    float holdTime[MAX_SCENES];
    uint32_t playFlags;
};
static_assert(sizeof(SceneTiming) == 268);
