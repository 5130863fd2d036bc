// Every way a load fails comes with one line saying where and what: the section, the record
// index and what was wrong.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixtures/fixture_models.h"
#include "fixtures/model_files.h"
#include "render/engine/model_load.h"
#include "scene/model_package.h"

using namespace fixtures;

namespace {

// One row of the table. damage is applied to a fresh threeScenes() model before it is written,
// text is the exact error text loadModel must return, and reason is a fragment that the reason
// line must contain, so a row may quote only the start of a long message.
struct Case {
    const char* name;
    std::function<void(ModelDescription&)> damage;
    std::string_view text;
    const char* reason;
};

TEST(LoadReason, NamesTheSectionTheRecordAndTheFault) {
    const Case cases[] = {
        {"no navigation", [](ModelDescription& m) { m.navigation.reset(); }, LOAD_WRONG_FORMAT,
         "section \"navigation\": missing"},
        {"unknown navigation size", [](ModelDescription& m) { m.navigation->recordSize = 3300; }, LOAD_WRONG_FORMAT,
         "section \"navigation\": record size 3300 is not 3296, 3312, 3472 or 3488"},
        {"unknown version", [](ModelDescription& m) { m.omitSections.push_back("version");
             // The bytes 1, 2, 3, 4 form a little-endian word, which gives the 0x04030201 quoted
             // in the reason.
             m.extraSections.push_back({"version", {1, 2, 3, 4}}); }, LOAD_FAILED,
         "section \"version\": unknown version value 0x04030201"},
        {"record sizes", [](ModelDescription& m) { RecordSizes r = expectedRecordSizes(modelVersionFromNumber(22), 240);
             // The fragment stops inside the parenthesis: it pins the material size at the head of
             // the list, not the light size that was changed.
             r.lightSize = 64; m.recordSizes = r; }, LOAD_FAILED, "section \"version\": record sizes (material 240"},
        {"no irradiance records", [](ModelDescription& m) { m.omitSections.push_back("irrcache"); }, LOAD_FAILED,
         "section \"irrcache\": missing"},
        {"unit naming a geometry past the last", [](ModelDescription& m) { m.units[1].record.geometry = 9; }, LOAD_FAILED,
         "section \"units\", record 1: geometry 9 is not one of the 2 geometries"},
        {"unit naming a material past the last", [](ModelDescription& m) { m.units[0].record.material = 40; },
         LOAD_FAILED, "section \"units\", record 0: material 40 is not one of the 5 materials"},
        {"triangle naming a material past the last",
         [](ModelDescription& m) { m.meshes[1].triangles[3].frontMaterial = 77; }, LOAD_FAILED,
         "section \"geometry\", record 1: triangle 3 names a material past the last (5 materials)"},
        {"geometry cut short", [](ModelDescription& m) {
             auto bytes = *encodeModelSection(m, "geometry");
             // Only the tail goes. The counts ahead of it stay, so record 1 still announces its 12
             // triangles and is the one refused.
             bytes.resize(bytes.size() - 100);
             m.omitSections.push_back("geometry");
             m.extraSections.push_back({"geometry", bytes}); }, LOAD_FAILED,
         "section \"geometry\", record 1: triangle count 12 is negative, above 4194303 or more than the"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelDescription m = threeScenes();
        c.damage(m);
        ScratchFile file;
        ASSERT_TRUE(writeModelFile(file.path.c_str(), m, ModelFileKind::Archive));
        // A new engine for each row keeps state left by one failed load out of the next.
        EnginePtr engine = makeEngine();
        std::string reason;
        LoadOptions options;
        options.reason = &reason;
        EXPECT_EQ(loadModel(*engine, file.path.c_str(), options), c.text);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        EXPECT_EQ(reason.find('\n'), std::string::npos) << "one line";
    }
}

TEST(LoadReason, SaysWhyAFileIsNoModel) {
    ScratchFile text(".txt");
    if (std::FILE* f = std::fopen(text.path.c_str(), "wb")) {
        // fputs writes no terminator, so the file has exactly the 5 bytes that the reason reports.
        std::fputs("notes", f);
        std::fclose(f);
    }
    EnginePtr engine = makeEngine();
    std::string reason;
    LoadOptions options;
    options.reason = &reason;
    EXPECT_EQ(loadModel(*engine, text.path.c_str(), options), LOAD_WRONG_FORMAT);
    // The whole line is compared. It tells both attempts in order, first as a zip package and then
    // as a content archive.
    EXPECT_EQ(reason, "the file is not a zip package; as a content archive: archive header: the file has 5 bytes, "
                      "fewer than the header's 49176");
    // The same engine and string are used again, so the exact comparison below also shows that the
    // earlier reason was replaced and not added to.
    EXPECT_EQ(loadModel(*engine, "/nonexistent/model.pkg", options), LOAD_CANNOT_OPEN);
    EXPECT_EQ(reason, "No such file or directory");
}

}  // namespace
