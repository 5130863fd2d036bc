// The driver capabilities the player refuses to run without.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

struct CapabilityRow {
    const char* extension;
    float coreVersion;   // GL version in which the feature became core; 0 when it never did
    uint8_t available;
};

inline constexpr size_t CAPABILITY_COUNT = 5;
using CapabilityTable = std::array<CapabilityRow, CAPABILITY_COUNT>;

inline constexpr CapabilityTable REQUIRED_CAPABILITIES = {{
    {"GL_EXT_framebuffer_object", 0.0f, 0},
    {"GL_ARB_texture_cube_map", 1.3f, 0},
    {"GL_ARB_shader_objects", 2.0f, 0},
    {"GL_ARB_shading_language_100", 2.0f, 0},
    {"GL_ARB_fragment_shader", 2.0f, 0},
}};

// The leading number of a GL version text as a float: "2.1.2 Mesa" gives 2.1.
float parseGlVersion(const char* versionText);

// Fills each row's result: core in this version, or the extension is reported as supported.
CapabilityTable evaluateCapabilities(float glVersion, bool (*extensionSupported)(const char* name));

// Prints the renderer line and the table in the start-up report's format; answers whether
// every row is available.
bool printCapabilityReport(std::FILE* out, const char* renderer, const char* version, const CapabilityTable& table);

inline constexpr int MAX_MULTISAMPLE = 8;
