// Lazy renderer set-up: the scene and edge programs, default textures, the model's material
// textures and light maps, vertex buffers and probe cube maps.
#pragma once

#include <GL/gl.h>

#include <cstdint>

struct Engine;
struct TextureSlot;

// At the start of every scene pass with a model: notices a replaced GL context (through the
// GL current colour index and the Engine's contextMarker) and runs the set-up when it or a
// load asked for it.
void checkRendererContext(Engine& engine);
void buildRenderer(Engine& engine);

// Gives every model texture of the pool (material images and light maps) textureAnisotropy.
void applyTextureAnisotropy(Engine& engine);

// Pixel format of an image with the given bytes per pixel: GL_LUMINANCE, GL_RGB or GL_RGBA for
// 1, 3 and 4; 0 for any other count (such an image is not uploaded).
GLenum pixelFormatFor(int32_t components);
