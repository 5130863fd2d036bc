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
// generation) and, when levels is not 0, replaces the cube by its convolution. The scene pass
// calls it for every record from 1 on (record 0 is the sky box) after each renderer set-up.
void captureProbe(Engine& engine, IrrCacheRecord& record, int levels, uint32_t sceneFlags, float skyAngle);

// Answers a new cube of 2^levels texels a side with levels + 1 mipmap levels: levels of 128 and
// more copy the source, smaller ones average 11 x 11 directions one texel of that level apart.
// Deletes the source. Without the programmable paths the source is answered unchanged.
GLuint convolveCube(GLuint source, GLenum format, int levels);
