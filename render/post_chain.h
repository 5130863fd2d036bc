// The post-processing chain's resources and parameters.
#pragma once

#include <cstdint>

struct PostChain {
    int32_t program = -1;
    float focus = 0.0f;
    float gamma = 1.0f;
    bool pendingGamma = true;
    float postParams[4] = {1.0f, 1.0f, 1.0f, 0.0f};   // exposure, contrast, saturation, temperature
    float whitepoint[3] = {1.0f, 1.0f, 1.0f};
    float bloomAmount = 0.0f;
    float bloomCutoff = 0.0f;
    float vignette = 0.0f;
    int fixedFocus = 0;
    float dofRange = 0.0f;
};

struct Engine;

// Releases the chain's programs and render targets.
void releasePostChain(Engine& engine);
