// Walking with collision in the sample house as the importer builds it: into the living room
// corner between the west wall and the bookcase, at a table of angles, with and without smooth
// motion, the eye never ends up inside the bookcase or a wall.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "fixtures/model_files.h"
#include "render/engine/engine.h"
#include "tools/importer/package_builder.h"
#include "tools/importer/sample_house.h"

namespace {

// The sample house as the importer builds it (a draft bake), read into a new Engine.
fixtures::EnginePtr sampleEngine() {
    ImportScene scene = makeSampleHouse();
    BuildOptions options;
    options.texelSize = 40.0f;
    options.bake.quality = BakeQuality::Draft;
    options.bake.progress = false;
    options.skyBox = false;
    ModelDescription model;
    BuildReport report;
    std::string error;
    EXPECT_TRUE(buildModel(scene, options, model, report, error)) << error;
    fixtures::EnginePtr engine = fixtures::makeEngine();
    EXPECT_TRUE(fixtures::readDescription(*engine, model));
    return engine;
}

TEST(SampleWalk, IntoTheBookcaseCornerTheEyeStaysInTheRoom) {
    const fixtures::EnginePtr engine = sampleEngine();
    ASSERT_FALSE(HasFailure());
    Engine& e = *engine;
    e.collision = 1;
    e.nav.gravity = 0;
    // The bookcase stands at x 40..200, y 30..75 (z 5..205). The west and south walls run along
    // x and y 0..20, their window panes at 10; the front door opens the south wall at x 200..300
    // to the garden (y < 0).
    const auto inside = [](const Vec4& p) {
        const bool inBookcase = p.x > 40 && p.x < 200 && p.y > 30 && p.y < 75 && p.z > 5 && p.z < 205;
        const bool inDoor = p.x > 200 && p.x < 300;
        return inBookcase || (p.x > 0 && p.x < 10 && p.y > 0) || (p.y > 0 && p.y < 10 && p.x > 0 && !inDoor);
    };
    for (const int smooth : {1, 0})
        for (float degrees = 180.0f; degrees <= 270.0f; degrees += 7.5f)
            for (const Vec4 start : {Vec4{150, 200, 100, 60}, Vec4{90, 260, 120, 60}, Vec4{260, 150, 100, 60}}) {
                e.nav.smoothMotion = smooth;
                e.selectScene(-1);
                e.camera.eye = start;
                const float a = degrees * 3.14159265f / 180.0f;
                e.camera.dir = Vec4{std::cos(a), std::sin(a), 0, 0};
                e.camera.velocity = Vec4{};
                PointerState pointer{0, 0, 0, 0};
                for (int i = 0; i < 150; ++i) {
                    e.step(pointer, 0x01);
                    const Vec4& eye = e.camera.eye;
                    if (inside(eye)) {
                        ADD_FAILURE() << degrees << " degrees from (" << start.x << ", " << start.y << ")"
                                      << (smooth ? ", smooth" : "") << ": inside at step " << i << ", (" << eye.x
                                      << ", " << eye.y << ", " << eye.z << ")";
                        break;
                    }
                }
            }
}

// Holding W from the home view (flying, smooth motion, as the sample's settings say) sinks the
// eye into the living room's north-west corner, against two walls and the floor at once.
// There it comes to rest: no step moves it back and forth.
TEST(SampleWalk, InTheLivingRoomCornerTheEyeComesToRest) {
    const fixtures::EnginePtr engine = sampleEngine();
    ASSERT_FALSE(HasFailure());
    Engine& e = *engine;
    e.collision = 1;
    // The home view the sample package opens at.
    const SampleHome home = sampleHomeView();
    e.camera.eye = Vec4{home.eye.x, home.eye.y, home.eye.z, 60.0f};
    e.camera.dir = home.dir;
    ASSERT_EQ(e.nav.gravity, 0);
    ASSERT_EQ(e.nav.smoothMotion, 1);
    PointerState pointer{0, 0, 0, 0};
    const auto eyeText = [&](const Vec4& p) {
        return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ", " + std::to_string(p.z) + ")";
    };
    for (int i = 0; i < 600; ++i) e.step(pointer, 0x01);
    const Vec4 corner = e.camera.eye;
    EXPECT_LT(corner.x, 60.0f) << eyeText(corner);
    EXPECT_GT(corner.y, 720.0f) << eyeText(corner);
    float largest = 0.0f;
    for (int i = 0; i < 200; ++i) {
        const Vec4 before = e.camera.eye;
        e.step(pointer, 0x01);
        largest = std::max(largest, length3(sub3(e.camera.eye, before)));
    }
    EXPECT_LT(largest, 0.01f) << "the eye trembles in the corner at " << eyeText(e.camera.eye);
    EXPECT_LT(length3(sub3(e.camera.eye, corner)), 0.1f) << eyeText(corner) << " then " << eyeText(e.camera.eye);
}

}  // namespace
