// The post-processing chain: off-screen scene target, multisample resolve, bloom, depth of
// field, grading, white point, vignette and the gamma table.
#pragma once

#include <array>
#include <cstdint>

#include "render/gl_resources.h"

struct NavigationRecord;

// Scene targets are never smaller than this in either direction.
inline constexpr uint32_t MIN_SCENE_TARGET = 512;
// The bright pass and the blurs run at this size whatever the window size.
inline constexpr uint32_t BLOOM_TARGET_SIZE = 512;
// Blur tap offsets in texture units: 1.5, 3.5, 5.5 and 7.5 texels of the bloom target.
inline constexpr std::array<float, 4> BLUR_OFFSETS = {0.0029296875f, 0.0068359375f, 0.0107421875f,
                                                      0.0146484375f};
inline constexpr int GAMMA_TABLE_SIZE = 256;

// What the frame hands to the chain's run.
struct PostRunParams {
    uint32_t width = 0;          // the frame in the scene target
    uint32_t height = 0;
    uint32_t outputWidth = 0;    // the composite's size in the output; 0: the frame's
    uint32_t outputHeight = 0;
    bool bloom = true;           // false: neither bloom nor depth of field
    float farDistance = 0.0f;
    float aspect = 1.0f;
    float range = 10.0f;           // depth-of-field range
    float focus = 0.0f;            // fraction of farDistance
    float screenRect[4] = {};      // x, y, width, height in view units
    float halfExtents[2] = {};     // aspect, 1
    uint32_t outputFramebuffer = 0;
};

// Sets the aspect and a view that covers the whole frame (screen rectangle and half extents).
void setWholeView(PostRunParams& params, float aspect);

struct CompositeLocations {
    int32_t gamma = -1, albedo = -1, bloom = -1, zvalues = -1, dof = -1, pp = -1, whitepoint = -1,
            bloomamount = -1, viglimits = -1;
};

struct BrightPassLocations {
    int32_t albedo = -1, pp = -1, whitepoint = -1, bloomcutoff = -1;
};

struct BlurLocations {
    int32_t albedo = -1, goffset = -1;
};

struct PostChain {
    int32_t compositeProgram = -1;   // -1 until first built
    int32_t brightPassProgram = -1;
    int32_t blurProgramH = -1;
    int32_t blurProgramV = -1;
    CompositeLocations compositeLocations;
    BrightPassLocations brightPassLocations;
    BlurLocations blurLocationsH;
    BlurLocations blurLocationsV;

    float postParams[4] = {};   // exposure, contrast, saturation, colour temperature ("pp")
    float bloomAmount = 0.0f;
    float bloomCutoff = 0.0f;
    float whitepoint[4] = {1.0f, 1.0f, 1.0f, 0.0f};   // r, g, b; the fourth is not used
    float vignette = 0.0f;
    // Gamma the table is to be filled for next; 0 when the table is up to date.
    float pendingGamma = 1.0f;
    // Gamma the table was last filled for, so that a table deleted by release comes back the same.
    float tableGamma = 1.0f;

    RenderTarget multisampleTarget;
    RenderTarget sceneTarget;
    RenderTarget bloomTargetA;
    RenderTarget bloomTargetB;
    uint32_t gammaTable = 0;   // GL 1D texture

    float dofRange = 0.0f;
    float focus = 0.0f;   // focus distance as a fraction of the far distance
    int fixedFocus = 0;

    // The frame being drawn went into multisampleTarget and needs resolving.
    bool frameMultisampled = false;

    // Binds and clears the off-screen scene target (made or grown as needed); answers 1, or 0
    // when the chain cannot work this frame.
    int beginFrame(uint32_t width, uint32_t height, int samples);
    bool hasSceneTarget() const { return sceneTarget.exists(); }
    // Resolves the scene target and composes the final picture into params.outputFramebuffer.
    void run(const PostRunParams& params);
    // Releases the chain's programs, targets and gamma table.
    void release();
    // Takes the model's grading, bloom, vignette and depth-of-field settings; the gamma table
    // is rebuilt for gamma 1 on the next run.
    void applyModelSettings(const NavigationRecord& nav);
};

// White point for a colour temperature t in [-1, 1]: bluish below 0, warm above.
std::array<float, 3> whitepointForTemperature(float t);

// The composite quad's texture coordinates, corners in the order (-1, -1), (1, -1), (1, 1),
// (-1, 1). Unit 0: scene target (s, t) and screen (p, q); unit 1: view ray (x / 4, y / 4, 1).
struct CompositeQuad {
    float texCoord0[4][4];
    float texCoord1[4][3];
};
CompositeQuad compositeQuad(const PostRunParams& params, float sx, float sy);

// The bright pass and blurs run unless they could not change the picture.
bool bloomPassesNeeded(float bloomAmount, float range);

// "dof" uniform: focus, blur range 2 range^2 + 0.1, far distance, 0.
std::array<float, 4> dofUniform(float focus, float range, float farDistance);

// Entry i of the gamma table in every channel: (i / 255)^(1 / gamma).
std::array<float, GAMMA_TABLE_SIZE * 3> gammaTableEntries(float gamma);
