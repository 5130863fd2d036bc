// The post-processing chain: off-screen scene target, bloom, depth of field, grading, gamma.
#pragma once

#include <cstdint>

// What the frame hands to the chain's run.
struct PostRunParams {
    uint32_t width = 0;
    uint32_t height = 0;
    bool bloom = true;
    float farDistance = 0.0f;
    float aspect = 1.0f;
    float range = 10.0f;           // depth-of-field range
    float focus = 0.0f;            // fraction of farDistance
    float screenRect[4] = {};      // x, y, width, height in view units
    float halfExtents[2] = {};     // aspect, 1
    uint32_t outputFramebuffer = 0;
};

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

    // Binds and clears the off-screen scene target (made or grown as needed); answers 1, or 0
    // when the target cannot be made.
    int beginFrame(uint32_t width, uint32_t height, int multisampleCount);
    bool hasSceneTarget() const;
    // Resolves the scene target and composes the final picture into params.outputFramebuffer.
    void run(const PostRunParams& params);
    // Releases the chain's programs and render targets.
    void release();
};
