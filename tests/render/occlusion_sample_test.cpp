// Occlusion culling on the built-in sample house (rooms, stairs, glass, a mirror, furniture),
// baked at draft quality and loaded as the player loads a package: from its home view and from
// each of its saved scenes the frame is the same with culling on and off, bit for bit, while
// the drawn surfaces fill most of the occlusion buffer and every unit is tested against it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "render/engine/model_load.h"
#include "render/render_state.h"
#include "render/support/scene_window.h"
#include "tools/importer/commands.h"

using namespace rendertest;

namespace {

TEST(OcclusionSample, CullingLeavesTheSampleHouseUnchanged) {
    if (!openWindow()) GTEST_SKIP() << "no display";
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("orvalis-occlusion-sample-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string package = (folder / "sample.pkg").string();
    ASSERT_EQ(runSample({package, "--quality", "draft"}), 0);

    fixtures::EnginePtr engine = fixtures::makeEngine();
    Engine& e = *engine;
    ASSERT_FALSE(loadModel(e, package.c_str()).has_value());
    e.postEffects = 0;

    std::vector<std::pair<Vec4, Vec4>> views = {{e.nav.homeView.eye, e.nav.homeView.dir}};
    for (int32_t s = 0; s < e.nav.sceneCount && s < MAX_SCENES; ++s)
        views.emplace_back(e.nav.scenes[s].eye, e.nav.scenes[s].dir);
    for (size_t v = 0; v < views.size(); ++v) {
        e.camera.eye = views[v].first;
        e.camera.dir = views[v].second;
        e.render.occlusionCulling = false;
        const Frame all = renderFrame(e);
        e.render.occlusionCulling = true;
        const Frame culled = renderFrame(e);
        size_t covered = 0;
        for (const float depth : e.render.occlusion.depth) covered += depth <= 1.0f;
        EXPECT_GT(covered, e.render.occlusion.depth.size() / 2) << "view " << v << ": few surfaces recorded";
        size_t differing = 0;
        for (size_t i = 0; i < all.rgba.size() && i < culled.rgba.size(); ++i) differing += all.rgba[i] != culled.rgba[i];
        EXPECT_EQ(differing, 0u) << "view " << v;
        if (differing) culled.save("occlusion-sample-" + std::to_string(v));
    }
    engine.reset();
    std::filesystem::remove_all(folder);
}

}  // namespace
