// The loading driver: its four error texts and the state each leaves, the navigation record of
// every size, scene timing, watermark and link, sky box and the settings it applies.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "common/platform.h"
#include "fixtures/fixture_models.h"
#include "fixtures/model_files.h"
#include "fixtures/png_image.h"
#include "raycast/scene_bvh.h"
#include "render/engine/model_load.h"
#include "render/engine/model_store_ops.h"
#include "scene/cache_folder.h"
#include "scene/model_package.h"
#include "scene/support/crafted_images.h"

using namespace fixtures;

namespace {

// Returns an empty string when the file cannot be opened, so a missing file and an empty one look
// alike to the caller.
std::string bytesOf(const std::string& path) {
    std::string bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
        std::fclose(f);
    }
    return bytes;
}

// Writes a model to a scratch file and loads it into a new engine, all in the constructor, so a
// test only has to look at result and engine. A test that must prepare the engine before the load
// cannot use this and does the steps itself.
struct Loaded {
    EnginePtr engine = makeEngine();
    ScratchFile file{".pkg"};
    // Empty after a successful load, otherwise the error text; hence the checks of the form
    // ASSERT_FALSE(l.result).
    std::optional<std::string_view> result;

    explicit Loaded(const ModelDescription& m, ModelFileKind kind = ModelFileKind::Archive) {
        // The ASSERT macros of gtest return from the function, which a constructor does not allow.
        // A failed write is therefore only recorded and the load is still tried.
        EXPECT_TRUE(writeModelFile(file.path.c_str(), m, kind));
        result = loadModel(*engine, file.path.c_str());
    }
    // The body of a destructor runs before the members are destroyed, so file.path can still be
    // used to work out the cache path.
    ~Loaded() {
        // The player leaves a package's cache file behind; a test does not.
        if (auto cache = packageCachePath(file.path, cacheFolderPath())) std::remove(cache->full.c_str());
    }
};

// Both kinds of file must leave the same state in the engine, so one set of checks serves them
// both.
TEST(Loader, LoadsPackagesAndPlainArchives) {
    for (ModelFileKind kind : {ModelFileKind::Package, ModelFileKind::Archive}) {
        Loaded l(threeScenes(), kind);
        EXPECT_FALSE(l.result);
        const ModelStore& s = l.engine->store;
        EXPECT_EQ(s.units.count, 2u);
        EXPECT_EQ(s.lights.count, 3u);
        EXPECT_TRUE(s.rendererSetupPending);
        EXPECT_EQ(l.engine->nav.sceneCount, 3);
        EXPECT_STREQ(l.engine->nav.scenes[1].name, "Window");
        // A load without scene times gives 1.0 here, so 2.0 shows that the model's own times were
        // read.
        EXPECT_EQ(l.engine->timing.defaultHoldTime, 2.0f);
        // The home view is in the camera, so a model is held; the scene hierarchy exists.
        EXPECT_EQ(l.engine->camera.fov(), 60.0f);
        EXPECT_NE(s.sceneBvh, nullptr);
        // The bounds the engine reports have to agree with those of the hierarchy built by the
        // load.
        EXPECT_EQ(l.engine->bounds().max.x, s.sceneBvh->bounds.max.x);
    }
}

TEST(Loader, AFreshEngineLoads) {
    // Built directly and not with makeEngine(), so the load cannot lean on anything the fixture
    // prepares.
    EnginePtr engine(new Engine());
    ScratchFile file;
    ASSERT_TRUE(writeModelFile(file.path.c_str(), litBoxRoom(), ModelFileKind::Archive));
    EXPECT_FALSE(loadModel(*engine, file.path.c_str()));
    EXPECT_EQ(engine->store.units.count, 2u);
}

TEST(LoaderErrors, InUseChangesNothing) {
    Loaded l(litBoxRoom());
    ASSERT_FALSE(l.result);
    l.engine->camera.fov() = 45.0f;   // a model is held
    // A mark that neither file contains: if the refused load reset the watermark or applied a new
    // one, the check below would notice.
    std::strcpy(l.engine->watermark.url, "kept");
    ScratchFile other;
    ASSERT_TRUE(writeModelFile(other.path.c_str(), emptyRoom(), ModelFileKind::Archive));
    EXPECT_EQ(loadModel(*l.engine, other.path.c_str()), LOAD_IN_USE);
    // litBoxRoom() has two units and emptyRoom() one, so 2 shows that the first model is still in
    // place.
    EXPECT_EQ(l.engine->store.units.count, 2u);
    EXPECT_STREQ(l.engine->watermark.url, "kept");
    EXPECT_EQ(l.engine->camera.fov(), 45.0f);
}

TEST(LoaderErrors, CannotOpenFileLeavesTheStore) {
    Loaded l(litBoxRoom());
    ASSERT_FALSE(l.result);
    // A field of view other than zero would end the load with LOAD_IN_USE before the path was
    // tried.
    l.engine->camera.fov() = 0.0f;   // as if shown no more, the arrays still filled
    EXPECT_EQ(loadModel(*l.engine, "/nonexistent/model.pkg"), LOAD_CANNOT_OPEN);
    // Opening comes before the store is reset, so a wrong path costs nothing that was loaded.
    EXPECT_EQ(l.engine->store.units.count, 2u);
}

// Unlike a file that cannot be opened, these files are refused after the reset: the earlier
// contents are gone, and the watermark is back at its default link and width.
TEST(LoaderErrors, WrongFormat) {
    struct Case {
        const char* name;
        std::function<void(ModelDescription&)> change;
    } cases[] = {
        {"no navigation section", [](ModelDescription& m) { m.navigation.reset(); }},
        {"unknown record size", [](ModelDescription& m) { m.navigation->recordSize = 3300; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelDescription m = litBoxRoom();
        c.change(m);
        Loaded l(m);
        EXPECT_EQ(l.result, LOAD_WRONG_FORMAT);
        EXPECT_EQ(l.engine->store.units.count, 0u);   // the store was reset
        EXPECT_EQ(l.engine->camera.fov(), 0.0f);
        EXPECT_STREQ(l.engine->watermark.url, defaultWatermarkLink());
        EXPECT_EQ(l.engine->watermark.width, 0.3f);
    }
}

TEST(LoaderErrors, AFileThatIsNoArchiveIsLeftAlone) {
    ScratchFile file;
    if (std::FILE* f = std::fopen(file.path.c_str(), "wb")) {
        // 60000 bytes are more than the 49176 of an archive header, so the file is refused for
        // what it holds and not for being short. The pattern runs 0, 7, 14 and so on, cut to one
        // byte.
        for (int i = 0; i < 60000; ++i) std::fputc(i * 7 & 0xFF, f);
        std::fclose(f);
    }
    const std::string before = bytesOf(file.path);
    auto engine = makeEngine();
    EXPECT_EQ(loadModel(*engine, file.path.c_str()), LOAD_WRONG_FORMAT);
    // Trying a file as an archive must not write to it, even though it turns out to be something
    // else.
    EXPECT_EQ(bytesOf(file.path), before);
}

TEST(LoaderErrors, FailedToLoadKeepsTheSettingsOfTheAttempt) {
    ModelDescription m = litBoxRoom();
    // The geometry index lies past the last one, so the failure comes while the units are read,
    // after the navigation record has been applied.
    m.units[0].record.geometry = 7;
    m.navigation->moveSpeed = 3.5f;
    Loaded l(m);
    EXPECT_EQ(l.result, LOAD_FAILED);
    // Zero means that no model is held, so the engine can take another load after this failure.
    EXPECT_EQ(l.engine->camera.fov(), 0.0f);
    // The navigation settings are not rolled back when a later section fails.
    EXPECT_EQ(l.engine->nav.moveSpeed, 3.5f);
    EXPECT_FALSE(l.engine->store.rendererSetupPending);
}

TEST(LoaderNavigation, RecordSizes) {
    struct Case {
        int32_t size;
        float bloomCutoff, dofRange, edgeWidth, vignette;
        uint32_t navFlags;
        int32_t fixedFocus;
    } cases[] = {
        // A 3296 record with the first and third older flags: navFlags 2 + 4.
        {3296, 0.6f, 10.0f, 0.5f, 0.5f, 6, 1},
        {3312, 0.3f, 10.0f, 0.5f, 0.5f, 6, 1},
        {3472, 0.3f, 4.0f, 2.0f, 0.5f, 0x10, 0},
        {3488, 0.3f, 4.0f, 2.0f, 0.9f, 0x10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ModelDescription m = emptyRoom();
        NavigationRecord& n = *m.navigation;
        n.recordSize = c.size;
        n.olderFlag1 = 1;
        n.olderFlag3 = 1;
        n.bloomCutoff = 0.3f;
        n.dofRange = 4.0f;
        n.edgeWidth = 2.0f;
        n.vignette = 0.9f;
        // 0x10 shares no bit with the 6 made from the older flags, so the result tells which of
        // the two sources was used.
        n.navFlags = 0x10;
        n.fixedFocus = 0;
        n.edgeColour[0] = 1.0f;
        Loaded l(m);
        ASSERT_FALSE(l.result);
        const NavigationRecord& got = l.engine->nav;
        EXPECT_EQ(got.bloomCutoff, c.bloomCutoff);
        EXPECT_EQ(got.dofRange, c.dofRange);
        EXPECT_EQ(got.edgeWidth, c.edgeWidth);
        EXPECT_EQ(got.vignette, c.vignette);
        EXPECT_EQ(got.navFlags, c.navFlags);
        EXPECT_EQ(got.fixedFocus, c.fixedFocus);
        // Like edgeWidth, the colour is only taken from records longer than 3312 bytes and is zero
        // otherwise.
        EXPECT_EQ(got.edgeColour[0], c.size <= 3312 ? 0.0f : 1.0f);
        // The completed value must also reach the settings used for drawing, not just the engine's
        // copy of the record.
        EXPECT_EQ(l.engine->post.vignette, c.vignette);
        EXPECT_EQ(l.engine->render.edgeWidth, c.edgeWidth);
    }
}

TEST(LoaderNavigation, SceneCountAndNamesAreBounded) {
    ModelDescription m = emptyRoom();
    m.navigation->sceneCount = 1000;
    // Fills the name without a terminator. strlen below ends at 63 only because the load puts a
    // zero behind the 63rd character.
    std::memset(m.navigation->scenes[0].name, 'x', sizeof m.navigation->scenes[0].name);
    Loaded l(m);
    ASSERT_FALSE(l.result);
    // The count of 1000 is cut to the limit and does not fail the load, so code that walks the
    // scenes stays inside the array.
    EXPECT_EQ(l.engine->nav.sceneCount, MAX_SCENES);
    EXPECT_EQ(std::strlen(l.engine->nav.scenes[0].name), 63u);
}

TEST(LoaderNavigation, SettingsAreApplied) {
    ModelDescription m = emptyRoom();
    NavigationRecord& n = *m.navigation;
    n.litBackSides = 1;
    n.compressTextures = 1;
    n.collisionDefault = 1;
    n.skyColourA = Vec4{0.1f, 0.2f, 0.3f, 1};
    n.postParams[0] = 1.5f;
    n.bloomAmount = 0.25f;
    n.edgeColour[1] = 0.5f;
    Loaded l(m);
    ASSERT_FALSE(l.result);
    const Engine& e = *l.engine;
    EXPECT_EQ(e.store.litBackSides, 1);
    EXPECT_EQ(e.render.compressTextures, 1);
    EXPECT_EQ(e.collision, 1);
    EXPECT_EQ(e.lightingAlt, 0);
    EXPECT_EQ(e.render.skyColourA.z, 0.3f);
    EXPECT_EQ(e.render.edgeColour.y, 0.5f);
    EXPECT_EQ(e.post.postParams[0], 1.5f);
    EXPECT_EQ(e.post.bloomAmount, 0.25f);
    EXPECT_EQ(e.post.pendingGamma, 1.0f);
    // Four fifths of the record's view distance: 100 would give 80. n still refers to m, which the
    // load took by const reference.
    EXPECT_FLOAT_EQ(e.store.farDistance, 0.8f * n.viewDistance);
}

// The fourth post parameter shifts the white point: -1 lowers red and raises blue, 1 does the
// reverse, and 0 leaves all three factors at 1.
TEST(LoaderNavigation, WhitePointFromTheColourTemperature) {
    struct Case {
        float t;
        float r, g, b;
    } cases[] = {{-1, 0.828f, 1.027f, 1.308f}, {1, 1.075f, 0.986f, 0.863f}, {0, 1, 1, 1}};
    for (const Case& c : cases) {
        ModelDescription m = emptyRoom();
        m.navigation->postParams[3] = c.t;
        Loaded l(m);
        ASSERT_FALSE(l.result);
        EXPECT_FLOAT_EQ(l.engine->post.whitepoint[0], c.r);
        EXPECT_FLOAT_EQ(l.engine->post.whitepoint[1], c.g);
        EXPECT_FLOAT_EQ(l.engine->post.whitepoint[2], c.b);
    }
}

TEST(LoaderSceneTiming, DefaultsAndShortSections) {
    {
        ModelDescription m = roomWithScenes(4);
        // Drops the whole section, so the values below are the loader's own defaults.
        m.sceneTimes.reset();
        Loaded l(m);
        ASSERT_FALSE(l.result);
        const SceneTiming& t = l.engine->timing;
        EXPECT_EQ(t.defaultMoveTime, 1.5f);
        EXPECT_EQ(t.defaultHoldTime, 1.0f);
        EXPECT_EQ(t.playFlags, 3u);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(t.moveTime[i], -1.0f);
        EXPECT_EQ(t.holdTime[3], -1.0f);
    }
    {
        // Eight bytes replace the two defaults and leave the rest as it was.
        ModelDescription m = roomWithScenes(2);
        m.sceneTimes->defaultMoveTime = 4.0f;
        m.sceneTimes->defaultHoldTime = 5.0f;
        m.sceneTimesBytes = 8;
        // Loaded would run the load at once; here the timing has to be marked first.
        auto engine = makeEngine();
        engine->timing.moveTime[0] = 9.0f;
        engine->timing.playFlags = 1;
        ScratchFile file;
        ASSERT_TRUE(writeModelFile(file.path.c_str(), m, ModelFileKind::Archive));
        ASSERT_FALSE(loadModel(*engine, file.path.c_str()));
        EXPECT_EQ(engine->timing.defaultMoveTime, 4.0f);
        EXPECT_EQ(engine->timing.defaultHoldTime, 5.0f);
        // The marks 9.0 and 1 survive, so a section that is present but short does not bring in
        // the defaults -1 and 3 used when it is absent.
        EXPECT_EQ(engine->timing.moveTime[0], 9.0f);
        EXPECT_EQ(engine->timing.playFlags, 1u);
    }
}

// The link depends on which image is used. With the built-in image the model's link is taken if
// there is one, else the default link. With an image of its own, a model without a link gets an
// empty one. An image that is refused counts as none.
TEST(LoaderWatermark, ImageAndLinkRules) {
    struct Case {
        const char* name;
        std::function<void(ModelDescription&)> change;
        float width;
        // Image height times width over image width, which keeps the proportions: the built-in 192
        // x 90 at 0.3 gives 0.140625, and an own 64 x 32 at 0.5 gives 0.25.
        float heightFactor;
        std::string url;
    } cases[] = {
        {"no section: built-in image and link", [](ModelDescription&) {}, 0.3f, 90 * 0.3f / 192, DEFAULT_WATERMARK_URL},
        {"model link with the built-in image", [](ModelDescription& m) { m.url = "https://example.com/a"; },
         0.3f, 90 * 0.3f / 192, "https://example.com/a"},
        {"own image of 600 x 400", [](ModelDescription& m) { m.watermark = pngImage(600, 400); },
         0.5f, 400 * 0.5f / 600, ""},
        {"own image of 600 x 600 is replaced", [](ModelDescription& m) { m.watermark = pngImage(600, 600); },
         0.3f, 90 * 0.3f / 192, DEFAULT_WATERMARK_URL},
        {"own image and link", [](ModelDescription& m) { m.watermark = pngImage(64, 32); m.url = "http://x.y/"; },
         0.5f, 0.25f, "http://x.y/"},
        {"own image with an empty IDAT chunk", [](ModelDescription& m) { m.watermark = crafted_images::pngWithEmptyDataChunk(); },
         0.5f, 0.25f, ""},
        {"own JPEG image", [](ModelDescription& m) { m.watermark = crafted_images::jpegImage(64, 32); }, 0.5f, 0.25f, ""},
        {"own progressive JPEG image", [](ModelDescription& m) { m.watermark = crafted_images::progressiveJpegImage(64, 32); },
         0.5f, 0.25f, ""},
        {"own BMP image", [](ModelDescription& m) { m.watermark = crafted_images::bmpImage(64, 32); }, 0.5f, 0.25f, ""},
        {"own image of 8192 x 1", [](ModelDescription& m) { m.watermark = pngImage(8192, 1); }, 0.5f, 0.5f / 8192, ""},
        {"undecodable image", [](ModelDescription& m) { m.watermark = std::vector<uint8_t>(300, 0x42); },
         0.3f, 90 * 0.3f / 192, DEFAULT_WATERMARK_URL},
        {"empty section", [](ModelDescription& m) { m.watermark = std::vector<uint8_t>{}; },
         0.3f, 90 * 0.3f / 192, DEFAULT_WATERMARK_URL},
        {"long link keeps 1023 bytes",
         [](ModelDescription& m) { m.url = std::string(2000, 'a'); }, 0.3f, 90 * 0.3f / 192, std::string(1023, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelDescription m = emptyRoom();
        c.change(m);
        Loaded l(m);
        ASSERT_FALSE(l.result);
        const Watermark& w = l.engine->watermark;
        EXPECT_EQ(w.width, c.width);
        EXPECT_FLOAT_EQ(w.heightFactor, c.heightFactor);
        EXPECT_EQ(std::string(w.url), c.url);
        // The last byte has to be zero for a link that was cut as well, or reading the text would
        // run past the array.
        EXPECT_EQ(w.url[sizeof w.url - 1], '\0');
    }
}

// A watermark that cannot be used must cost the model nothing else: the units and the home view
// are loaded as usual.
TEST(LoaderWatermark, DamagedAndOversizedImagesAreSkippedAndTheModelLoads) {
    for (const crafted_images::CraftedImage& image : crafted_images::badImages()) {
        SCOPED_TRACE(image.name);
        ModelDescription m = watermarkedRoom();
        m.watermark = image.bytes;
        Loaded l(m);
        ASSERT_FALSE(l.result);
        EXPECT_EQ(l.engine->store.units.count, 1u);
        EXPECT_EQ(l.engine->camera.fov(), 60.0f);
        const Watermark& w = l.engine->watermark;
        EXPECT_EQ(w.width, 0.3f);
        EXPECT_FLOAT_EQ(w.heightFactor, 90 * 0.3f / 192);
        // The model's own link is kept although its image gave way to the built-in one.
        EXPECT_STREQ(w.url, "https://example.com/model");
    }
}

TEST(LoaderWatermark, DefaultLinkIsASetting) {
    setenv(WATERMARK_URL_VARIABLE, "https://example.org/viewer", 1);
    Loaded l(emptyRoom());
    // Removed before the assertion, which may leave the test early and would then pass the setting
    // on to later tests.
    unsetenv(WATERMARK_URL_VARIABLE);
    ASSERT_FALSE(l.result);
    EXPECT_STREQ(l.engine->watermark.url, "https://example.org/viewer");
}

TEST(LoaderSkyBox, Levels) {
    // The expected level is the base-2 logarithm rounded up and at least 1: 512 gives 9, 513
    // already gives 10, and a width of 1 gives 1 and not 0.
    const std::pair<int32_t, int> cases[] = {{512, 9}, {2, 1}, {3, 2}, {1, 1}, {513, 10}, {1024, 10}};
    for (auto [w, level] : cases) EXPECT_EQ(skyBoxMaxLevel(w), level) << w;
}

TEST(LoaderSkyBox, SizesBeyondTheSectionLoadWithoutASky) {
    ModelDescription m = skyBoxRoom();
    // 2^20 by 2^20 is 2^40 texels, far beyond the bytes stored and beyond 32 bits. The sky is
    // given up, leaving texture 0, while the load itself succeeds.
    m.skyBox->width = m.skyBox->height = 1 << 20;
    Loaded l(m);
    EXPECT_FALSE(l.result);
    EXPECT_EQ(l.engine->skyBoxTexture, 0u);
}

}  // namespace
