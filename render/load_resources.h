// The GL side of loading and releasing a model: textures, client arrays and the GL state the
// loader sets. Every function here does nothing when the calling thread has no current GL
// context, so the loader and the model store run unchanged in tests and tools.
#pragma once

#include <cstdint>

struct Engine;
struct Geometry;
struct NavigationRecord;
struct RenderState;
struct TexturePool;

bool glContextCurrent();
void clearGlError();

// Deletes a texture name and sets it to 0; 0 stays 0.
void releaseTexture(uint32_t& name);
void releaseTexture(int32_t& name);
// Deletes the names of pool slots first .. first + count - 1 that the pool holds (slot 0
// never), leaving those slots empty.
void releasePoolTextures(TexturePool& pool, int32_t first, int32_t count);
// Deletes every name the pool still holds, then empties it and makes its default slots (white 1,
// neutral distortion 2, spare 3).
void resetTexturePool(RenderState& render);

// The GL objects the renderer made for a model: a mesh's vertex, index and edge buffers, and
// the scene and edge programs (marked unbuilt).
void releaseGeometryBuffers(Geometry& mesh);
void releaseScenePrograms(RenderState& render);
// The render targets the scene passes made for a model (the reflection target).
void releaseModelTargets(RenderState& render);

// The fixed GL state a model is drawn with (blending, alpha test, depth test, fog mode,
// culling, the load's clear colour).
void applyLoadGlState();
// Fog start, end and colour and the clear colour of a model's navigation settings.
void applyNavigationGl(const NavigationRecord& nav);

// Replaces texture with a new RGBA8 texture of the image (linear filters, clamped edges), scaled to powers of two where the driver needs them.
void uploadWatermarkTexture(uint32_t& texture, const uint8_t* rgba, int width, int height);
// The smallest power of two not below n (1 for n below 2).
int powerOfTwoAtLeast(int n);
// A cube map for a sky box of w x h faces with its largest level of detail; 0 without GL.
uint32_t createSkyBoxTexture(int32_t width, int32_t height, float maxLevel);
// Face 0 .. 5 in the order +X, -X, +Y, -Y, +Z, -Z, RGBA8 rows.
void uploadSkyBoxFace(uint32_t texture, int face, int32_t width, int32_t height, const uint8_t* rgba);

// Hands GL what the last load left in engine.uploads (its GL state, fog and clear colour,
// watermark, sky box and client arrays) and clears it; nothing without a current context, so
// a frame or a later call uploads it. The viewer calls it after a load; every frame calls it
// too.
void uploadLoadedModel(Engine& engine);

// The client and generic vertex attribute arrays a loaded model is drawn with.
void enableModelArrays();
void disableModelArrays();
