// Real third-party models from ORVALIS_MODELS_DIR (OBJ or glTF folders): each one imports and
// reads back through the player's reader with its meshes, textures and light maps. Skipped when
// the folder is absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tools/support/import_fixtures.h"
#include "tools/importer/commands.h"

namespace fs = std::filesystem;

namespace {

// Picks at most one model per direct subfolder; model files lying loose in the top folder are
// ignored. The error code overload keeps a missing folder from throwing, so the list comes back
// empty and the test skips.
std::vector<fs::path> realModels() {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator(ORVALIS_MODELS_DIR, ec)) {
        if (!dir.is_directory()) continue;
        std::vector<fs::path> files;
        for (const auto& f : fs::directory_iterator(dir.path(), ec)) {
            std::string ext = f.path().extension().string();
            // The cast matters because tolower is undefined for negative char values, which
            // non-ASCII bytes can be.
            std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return char(std::tolower(uint8_t(c))); });
            if (ext == ".gltf" || ext == ".glb" || ext == ".obj") files.push_back(f.path());
        }
        std::sort(files.begin(), files.end());
        // Directory order is unspecified, so sorting makes the choice repeatable: with scene.gltf
        // and scene.glb side by side, scene.glb wins.
        if (!files.empty()) found.push_back(files.front());
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

TEST(ImportModels, RealModelsImportAndReadBack) {
    const std::vector<fs::path> models = realModels();
    if (models.empty()) GTEST_SKIP() << "no models under " << ORVALIS_MODELS_DIR;
    TempFolder dir;
    for (const fs::path& file : models) {
        SCOPED_TRACE(file.string());
        const std::string package = dir.file(file.stem().string() + ".pkg");
        ASSERT_EQ(runImport({file.string(), package, "--quality", "draft", "--texel", "25"}), 0);
        std::string error;
        const auto model = readPackage(package, &error);
        ASSERT_TRUE(model) << error;
        ASSERT_FALSE(model->units.empty());
        size_t triangles = 0;
        for (const MeshDescription& m : model->meshes) triangles += m.triangles.size();
        EXPECT_GT(triangles, 20u);
        bool textured = false;
        // One material with pixels is enough to set this, and it is only checked for sponza, so
        // other models may be untextured.
        for (const MaterialDescription& m : model->materials) textured |= !m.pixelsA.bytes.empty();
        // Every unit carries a baked light map with some light in it.
        for (const UnitDescription& u : model->units) {
            ASSERT_EQ(u.record.textureA.components, 3);
            ASSERT_FALSE(u.pixelsA.bytes.empty());
        }
        size_t lit = 0, all = 0;
        for (const UnitDescription& u : model->units)
            for (uint8_t b : u.pixelsA.bytes) {
                lit += b > 40;
                ++all;
            }
        // More than a quarter of the bytes must exceed 40: of 1000 bytes, 251 pass and 250 fail.
        // Channel bytes are counted separately and pooled over all units, so a dark unit can be
        // offset by bright ones.
        EXPECT_GT(lit * 4, all) << "light maps mostly dark";
        if (file.stem() == "sponza") {
            EXPECT_TRUE(textured) << "sponza's textures were not found";
            EXPECT_GT(triangles, 60000u);
        }
    }
}
