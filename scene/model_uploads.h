// What a load leaves for the renderer to hand to GL: the loader makes no GL call, the renderer
// uploads this once a context is current (uploadLoadedModel, render/load_resources.h).
#pragma once

#include <cstdint>
#include <vector>

#include "scene/image_decode.h"

struct ModelUploads {
    bool loadState = false;       // the fixed GL state a model is drawn with
    bool navigation = false;      // the model's fog and clear colour (from its navigation record)
    bool watermark = false;       // watermarkImage replaces the watermark texture
    DecodedImage watermarkImage;  // RGBA8; empty: a texture without an image
    bool skyBox = false;          // skyFaces become the sky box (none when empty)
    int32_t skyWidth = 0, skyHeight = 0;
    float skyMaxLevel = 0.0f;     // the cube map's largest level of detail
    std::vector<uint8_t> skyFaces;   // six RGBA8 faces, +X, -X, +Y, -Y, +Z, -Z
    bool modelArrays = false;     // the client arrays a loaded model is drawn with

    bool pending() const { return loadState || navigation || watermark || skyBox || modelArrays; }
    // Forgets what belongs to the model itself (sky box, client arrays), as a reset or teardown
    // does with what was uploaded; the GL state and the watermark stay due.
    void dropModel() {
        skyBox = modelArrays = false;
        skyFaces.clear();
    }
};
