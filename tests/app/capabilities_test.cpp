/*
 * Checks how a GL version string and a set of extension names become the capability table and its
 * printed report. The tests fill a shared set of names and pass evaluateCapabilities a lookup
 * function that reads it, so no GL context is involved.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "app/capabilities.h"

namespace {

// The lookup receives only a name, so the set it searches lives at file scope. A test must assign
// it before calling evaluateCapabilities, or it would see the names left by an earlier one.
std::set<std::string> offered;
bool offeredExtension(const char* name) { return offered.count(name) != 0; }

// Only the leading major.minor counts: "2.1.2" reads as 2.1. A null pointer or text without a
// leading number reads as 0.
TEST(Capabilities, ParsesLeadingVersionNumber) {
    EXPECT_FLOAT_EQ(parseGlVersion("2.1.2 NVIDIA 304"), 2.1f);
    EXPECT_FLOAT_EQ(parseGlVersion("4.5 (Compatibility Profile) Mesa 22.3.6"), 4.5f);
    EXPECT_FLOAT_EQ(parseGlVersion("1.3"), 1.3f);
    EXPECT_FLOAT_EQ(parseGlVersion(nullptr), 0.0f);
    EXPECT_FLOAT_EQ(parseGlVersion("garbage"), 0.0f);
}

TEST(Capabilities, RowsFromVersionAndExtensions) {
    const std::set<std::string> all = {"GL_EXT_framebuffer_object", "GL_ARB_texture_cube_map", "GL_ARB_shader_objects",
                                       "GL_ARB_shading_language_100", "GL_ARB_fragment_shader"};
    struct Case {
        const char* what;
        float version;
        std::set<std::string> extensions;
        std::array<int, 5> expected;
    };
    // Expected values follow the row order seen in the report below: framebuffer object, cube map,
    // then the three shader rows. Cube maps are available from 1.3 and shaders from 2.0 even
    // without their extensions, while the framebuffer row depends on its extension at every
    // version tried.
    const Case cases[] = {
        {"GL 2.0 core without the FBO extension", 2.0f, {}, {0, 1, 1, 1, 1}},
        {"GL 2.0 with FBO", 2.0f, {"GL_EXT_framebuffer_object"}, {1, 1, 1, 1, 1}},
        {"GL 1.3 with every extension", 1.3f, all, {1, 1, 1, 1, 1}},
        {"GL 1.3 with FBO only: cube maps are core", 1.3f, {"GL_EXT_framebuffer_object"}, {1, 1, 0, 0, 0}},
        {"GL 1.2 nothing", 1.2f, {}, {0, 0, 0, 0, 0}},
        {"GL 4.5 without FBO extension: FBO never became core here", 4.5f, {}, {0, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        offered = c.extensions;
        const CapabilityTable table = evaluateCapabilities(c.version, offeredExtension);
        for (size_t i = 0; i < CAPABILITY_COUNT; ++i) EXPECT_EQ(table[i].available, c.expected[i]) << c.what << " row " << i;
    }
}

TEST(Capabilities, ReportFormat) {
    offered = {"GL_ARB_shader_objects"};
    const CapabilityTable table = evaluateCapabilities(1.3f, offeredExtension);
    char buffer[2048] = {};
    // The stream writes straight into the buffer, which is zeroed so that it can be read as a
    // string afterwards.
    std::FILE* out = fmemopen(buffer, sizeof buffer, "w");
    ASSERT_NE(out, nullptr);
    // False is expected here because three of the rows are unavailable.
    EXPECT_FALSE(printCapabilityReport(out, "llvmpipe", "1.3 Mesa", table));
    // Closing flushes the buffered output, so this has to come before the comparison.
    std::fclose(out);
    const std::string dash = "----------------------------------\n";
    const std::string expected = "llvmpipe 1.3 Mesa\n" + dash +
                                 "GL_EXT_framebuffer_object        0\n"
                                 "GL_ARB_texture_cube_map          1\n"
                                 "GL_ARB_shader_objects            1\n"
                                 "GL_ARB_shading_language_100      0\n"
                                 "GL_ARB_fragment_shader           0\n" +
                                 dash;
    EXPECT_EQ(std::string(buffer), expected);
}

}  // namespace
