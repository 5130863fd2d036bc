// Walking with collision in the sample house as the importer builds it: into the living room
// corner between the west wall and the bookcase, at a table of angles, with and without smooth
// motion, the eye never ends up inside the bookcase or a wall.
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/model_files.h"
#include "render/engine/engine.h"
#include "tools/importer/package_builder.h"
#include "tools/importer/sample_house.h"

namespace {

TEST(SampleWalk, IntoTheBookcaseCornerTheEyeStaysInTheRoom) {
    ImportScene scene = makeSampleHouse();
    BuildOptions options;
    options.texelSize = 40.0f;
    options.bake.quality = BakeQuality::Draft;
    options.bake.progress = false;
    options.skyBox = false;
    ModelDescription model;
    BuildReport report;
    std::string error;
    ASSERT_TRUE(buildModel(scene, options, model, report, error)) << error;
    const fixtures::EnginePtr engine = fixtures::makeEngine();
    ASSERT_TRUE(fixtures::readDescription(*engine, model));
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

}  // namespace
