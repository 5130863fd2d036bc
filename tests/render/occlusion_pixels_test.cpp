// Occlusion culling on real pixels: a generated furnished interior drawn from inside its
// rooms with culling on and off gives the same frame, bit for bit, while culling passes over
// units that lie behind walls.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/fixture_models.h"
#include "render/render_state.h"
#include "render/support/scene_window.h"

using namespace rendertest;

namespace {

TEST(OcclusionPixels, CullingHiddenUnitsLeavesTheFrameUnchanged) {
    if (!openWindow()) GTEST_SKIP() << "no display";
    ModelDescription m = fixtures::generatedInterior(30000, 64);
    for (UnitDescription& u : m.units) fixtures::setLightMap(u, 8, 8);
    fixtures::EnginePtr engine = fixtures::makeEngine();
    ASSERT_EQ(rendertest::loadModel(*engine, m), "");
    Engine& e = *engine;
    e.postEffects = 0;

    struct View {
        const char* what;
        Vec4 eye, target;
    };
    // Room cells are 6 m apart on an 8 x 8 grid; the eye stands in rooms at 1.6 m.
    const View views[] = {
        {"along a row of rooms", point(700, 1000, 160), point(4000, 1200, 150)},
        {"diagonally across the grid", point(1500, 1500, 160), point(4500, 4200, 100)},
        {"down at the floor of the next room", point(2700, 2100, 250), point(3300, 2700, 0)},
    };
    uint32_t hidden = 0;
    for (const View& v : views) {
        lookAt(e, v.eye, v.target);
        e.render.occlusionCulling = false;
        const Frame all = renderFrame(e);
        e.render.occlusionCulling = true;
        const Frame culled = renderFrame(e);
        hidden += e.render.occludedUnits;
        culled.save(std::string("occlusion-") + v.what);
        ASSERT_EQ(all.rgba.size(), culled.rgba.size());
        size_t differing = 0;
        for (size_t i = 0; i < all.rgba.size(); ++i) differing += all.rgba[i] != culled.rgba[i];
        EXPECT_EQ(differing, 0u) << v.what;
    }
    EXPECT_GT(hidden, 0u) << "no unit was taken for hidden from inside the rooms";
}

}  // namespace
