// Irradiance probe capture: the model rendered from each probe into its cube map, then filtered
// into a cube whose mipmap levels hold ever wider blurs (selected by level of detail).
#pragma once

#include <GL/gl.h>

#include <array>
#include <cstdint>

struct Engine;
struct IrrCacheRecord;

// Face size of the probe cube maps and of the capture target.
inline constexpr int CAPTURE_SIZE = 256;
// Convolution steps asked for by the scene pass: levels 0 to 8, 256 down to 1.
inline constexpr int PROBE_LEVELS = 8;

// View direction and up vector of each face, in GL cube-map face order (+X, -X, +Y, -Y, +Z, -Z).
struct CubeFace {
    float dir[3];
    float up[3];
};
inline constexpr std::array<CubeFace, 6> CUBE_FACES = {{
    {{1, 0, 0}, {0, -1, 0}},
    {{-1, 0, 0}, {0, -1, 0}},
    {{0, 1, 0}, {0, 0, 1}},
    {{0, -1, 0}, {0, 0, -1}},
    {{0, 0, 1}, {0, -1, 0}},
    {{0, 0, -1}, {0, -1, 0}},
}};

// Renders the model from the record's position into its cube (level 0, lower levels by mipmap
// generation) and, when levels is not 0, replaces the cube by its convolution, all at once.
void captureProbe(Engine& engine, IrrCacheRecord& record, int levels, uint32_t sceneFlags, float skyAngle);

// The captures after a renderer set-up run in steps spread over frames, so that no frame
// holds the window for long: each step draws one face of a probe or convolves one level (or
// one face of a costly level). A record counts as captured once all its steps are done;
// until then the scene programs show the sky probe (record 0) in its place.
struct ProbeCaptureProgress {
    uint32_t record = 1;          // record being captured; the ones below it are ready
    int step = 0;                 // next step of that record
    uint32_t destination = 0;     // its convolved cube while the convolution is under way
    uint32_t program = 0;         // the convolution program, from the first convolution step on
    uint32_t lastFrameMs = 0;     // time the captures took in the last frame
};

// Starts the captures afresh (at set-up; a convolution under way is dropped).
void restartProbeCaptures(ProbeCaptureProgress& progress);

// Runs capture steps until budgetMs have passed (at least one step); answers whether every
// record from 1 on is captured.
bool advanceProbeCaptures(Engine& engine, uint32_t sceneFlags, float skyAngle, uint32_t budgetMs);

// Steps of one record's capture with the given convolution levels: six faces, then the
// convolution's steps (none for 0 levels).
int probeCaptureSteps(int levels);

// Answers a new cube of 2^levels texels a side with levels + 1 mipmap levels: levels of 128 and
// more copy the source, smaller ones average 11 x 11 directions one texel of that level apart.
// Deletes the source. Without the programmable paths the source is answered unchanged.
GLuint convolveCube(GLuint source, GLenum format, int levels);
