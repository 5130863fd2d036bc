// Reading models of every version and material layout, the conversion rules and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/fixture_models.h"
#include "fixtures/model_files.h"
#include "render/engine/model_reader.h"
#include "render/engine/model_store_ops.h"
#include "scene/content_archive.h"

using namespace fixtures;

namespace {

constexpr int VERSIONS[] = {10, 20, 21, 22};
// Sizes in bytes of the material record. Any of them can go with any version, so the tests run
// through every pair.
constexpr int32_t LAYOUTS[] = {176, 208, 240};

// The lit box room with every field that some layout carries set to something recognisable.
ModelDescription richModel(int version, int32_t layout) {
    // Fields that an older version or layout cannot store are set all the same: expectModel then
    // finds out whether the reader put the right default in their place.
    ModelDescription m = litBoxRoom();
    m.version = version;
    m.materialLayout = layout;
    Light& l = m.lights[1];
    l.waveAmplitude = 0.5f;
    l.waveBase = 0.25f;
    l.wavePhase = 0x8000;
    l.waveRate = 0x400;
    l.waveSteps = 4;
    l.waveform = 4;
    // radius and minLevel come back in version 22 only, cubeTexture in every version.
    m.probes[1].radius = 7.0f;
    m.probes[1].minLevel = 2;
    m.probes[1].cubeTexture = 99;

    Material& r = m.materials[0].record;
    r.word0 = 11;
    r.word2 = 13;
    r.colourB = Vec4{0.1f, 0.2f, 0.3f, 0.4f};
    r.colourC = Vec4{0.5f, 0.6f, 0.7f, 0.8f};
    r.params[2] = 2.5f;
    r.paramWords[1] = 17;
    r.texWaveMode = 2;
    r.texWavePhase = 3;
    r.texWaveRate = 5;
    r.texWaveSteps = 7;
    r.texWaveform = 2;
    r.waveAmplitude = 0.75f;
    r.waveform = 5;
    // Two frames of a 2 x 2 RGB image in the second slot; the older layouts keep the first.
    r.textureB.width = r.textureB.height = 2;
    r.textureB.components = 3;
    r.textureB.frames = 2;
    r.textureB.frameValue = 9;
    // 2 x 2 pixels of 3 bytes in 2 frames make 24 bytes. Every byte differs, so a reader that took
    // the second frame for the first would be caught.
    for (int i = 0; i < 24; ++i) m.materials[0].pixelsB.bytes.push_back(uint8_t(i));

    // The low byte 0x05 marks two edges and the byte above it, 0xFF, is the level -1.
    m.meshes[1].triangles[0].edgeFlags = 0xFF05;
    m.meshes[1].word0 = 21;
    m.meshes[1].word3 = 23;
    UnitDescription& u = m.units[1];
    u.record.unitWord0 = 31;
    // Stored by version 22 alone; the other versions read back 0.
    u.record.levelOffset = 3;
    u.record.billboard = 1;
    u.record.billboardOrigin = Vec4{1, 2, 3, 0};
    u.record.unitFlags = 8;
    u.record.textureB.width = 64;
    u.record.textureB.height = 32;
    u.record.textureB.components = 3;
    u.pixelsB.bytes = checkerPixels(64, 32, 3, 1, 2);
    u.record.textureA.textureIndex = 5;   // no pixels: the file's slot is kept
    return m;
}

// The tolerance is absolute up to a magnitude of 1 and relative above it: for 10.0 the default
// allows 1e-5. A tolerance of 0 asks for equal values.
void expectNear4(const Vec4& a, const Vec4& b, float tolerance = 1e-6f) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(a[i], b[i], tolerance * std::max(1.0f, std::abs(b[i]))) << "component " << i;
}

// Compares a slot as loaded with the slot as described. frames is passed separately because the
// older material layouts keep one frame whatever the description says. defaultSlot is the texture
// index expected when no pixels were loaded.
void expectSlot(const TextureSlot& got, const TextureSlot& want, const SlotPixels& pixels, int32_t frames,
                int32_t defaultSlot) {
    EXPECT_EQ(got.scaleU, want.scaleU);
    EXPECT_EQ(got.scaleV, want.scaleV);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_EQ(got.components, want.components);
    EXPECT_EQ(got.frames, frames);
    // A slot can announce pixels and still have no components; no payload follows then, and it
    // must look like a slot without pixels.
    if (pixels.present() && want.components != 0) {
        ASSERT_NE(got.pixels, nullptr);
        EXPECT_EQ(got.textureIndex, 0);
        // Counts the frames expected, not the frames described. For the 2 x 2 RGB image of
        // richModel a layout with one frame compares 12 of the 24 bytes.
        const size_t n = texturePayloadBytes(want.width, want.height, want.components, frames);
        EXPECT_EQ(0, std::memcmp(got.pixels, pixels.bytes.data(), n));
    } else {
        EXPECT_EQ(got.pixels, nullptr);
        EXPECT_EQ(got.textureIndex, defaultSlot);
    }
}

// Puts triangles in an order that depends on their positions alone, so the comparison does not
// require the store to keep the order of the file.
std::vector<Triangle> sortedTriangles(const Triangle* t, size_t n) {
    std::vector<Triangle> v(t, t + n);
    std::sort(v.begin(), v.end(), [](const Triangle& a, const Triangle& b) {
        // Comparing raw bytes does not order the floats by value. That does not matter, because
        // both lists are sorted by the same rule.
        return std::memcmp(a.position, b.position, sizeof a.position) < 0;
    });
    return v;
}

// Checks the whole store against a description, including what the reader has to fill in for the
// description's version and material layout. The counts are asserted first because the loops index
// both sides with them.
void expectModel(const Engine& e, const ModelDescription& m) {
    const ModelStore& s = e.store;
    const bool v22 = m.version == 22;
    const int32_t layout = m.materialLayout;
    EXPECT_EQ(s.modelVersion, modelVersionFromNumber(m.version));

    ASSERT_EQ(s.lights.count, m.lights.size());
    for (uint32_t i = 0; i < s.lights.count; ++i) {
        const Light& want = m.lights[i];
        EXPECT_EQ(0, std::memcmp(&s.lights[i].position, &want.position, sizeof(Vec4)));
        // Versions before 22 scale the colours on reading, so a round trip can lose the last bits
        // and the comparison needs a tolerance.
        expectNear4(s.lights[i].colour, want.colour);
        // The 24 bytes are the six wave fields from waveAmplitude to waveform, four bytes each, so
        // they have to stay next to each other in Light.
        EXPECT_EQ(0, std::memcmp(&s.lights[i].waveAmplitude, &want.waveAmplitude, 24));
    }
    ASSERT_EQ(s.irradiance.count, m.probes.size());
    for (uint32_t i = 0; i < s.irradiance.count; ++i) {
        const IrrCacheRecord& got = s.irradiance[i];
        EXPECT_EQ(got.cubeTexture, m.probes[i].cubeTexture);
        // Without a stored radius the probe gets one so large that it reaches everywhere in a
        // model.
        EXPECT_EQ(got.radius, v22 ? m.probes[i].radius : 1e20f);
        EXPECT_EQ(got.minLevel, v22 ? m.probes[i].minLevel : 0);
        for (int a = 0; a < 3; ++a) EXPECT_EQ(got.position[a], m.probes[i].position[a]);
    }
    // Two built-in materials come first, so the file's material 0 is number 2 in the store.
    // Triangles and units use the store's numbers.
    ASSERT_EQ(s.materials.count, m.materials.size() + 2);
    for (size_t i = 0; i < m.materials.size(); ++i) {
        SCOPED_TRACE("material " + std::to_string(i + 2));
        const Material& got = s.materials[uint32_t(i + 2)];
        const Material& want = m.materials[i].record;
        EXPECT_EQ(got.word0, want.word0);
        EXPECT_EQ(got.flags, want.flags);
        EXPECT_EQ(got.word2, want.word2);
        // Only the layout of 240 bytes has frame counts and frameValue; the others read as one
        // frame and 0.
        const bool framed = layout == 240;
        expectSlot(got.textureA, want.textureA, m.materials[i].pixelsA, framed ? want.textureA.frames : 1,
                   e.render.whiteSlot);
        expectSlot(got.textureB, want.textureB, m.materials[i].pixelsB, framed ? want.textureB.frames : 1,
                   e.render.neutralDudvSlot);
        EXPECT_EQ(got.textureB.frameValue, framed ? want.textureB.frameValue : 0);
        expectNear4(got.colourA, want.colourA, 0);
        EXPECT_EQ(got.frontProgram, want.frontProgram);
        EXPECT_EQ(got.backProgram, want.backProgram);
        EXPECT_EQ(0, std::memcmp(got.params, want.params, 68));   // params and both animations
        // The layout of 176 bytes has a single colour: colourB repeats colourA and colourC becomes
        // white.
        expectNear4(got.colourB, layout == 176 ? want.colourA : want.colourB, 0);
        expectNear4(got.colourC, layout == 176 ? Vec4{1, 1, 1, 1} : want.colourC, 0);
    }
    ASSERT_EQ(s.geometries.count, m.meshes.size());
    for (size_t i = 0; i < m.meshes.size(); ++i) {
        const GeometryEntry& g = s.geometries[uint32_t(i)];
        EXPECT_EQ(g.word0, m.meshes[i].word0);
        EXPECT_EQ(g.word3, m.meshes[i].word3);
        ASSERT_NE(g.mesh, nullptr);
        ASSERT_EQ(size_t(g.mesh->triangleCount), m.meshes[i].triangles.size());
        const auto got = sortedTriangles(g.mesh->triangles, size_t(g.mesh->triangleCount));
        const auto want = sortedTriangles(m.meshes[i].triangles.data(), m.meshes[i].triangles.size());
        for (size_t t = 0; t < got.size(); ++t) {
            // Reads on past position on purpose. Three arrays of three 16-byte vectors lie one
            // behind the other, 144 bytes in all, so reordering these members of Triangle would
            // break the check.
            EXPECT_EQ(0, std::memcmp(got[t].position, want[t].position, 3 * 16 * 3));   // positions, normals, texA
            // Only x and y of texB come from the file's texB; z and w are filled from texA,
            // whatever the file's texB held there.
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(got[t].texB[k].x, want[t].texB[k].x);
                EXPECT_EQ(got[t].texB[k].y, want[t].texB[k].y);
                EXPECT_EQ(got[t].texB[k].z, want[t].texA[k].z);   // the light-map pair again
                EXPECT_EQ(got[t].texB[k].w, want[t].texA[k].w);
            }
            EXPECT_EQ(got[t].frontMaterial, want[t].frontMaterial);
            EXPECT_EQ(got[t].backMaterial, want[t].backMaterial);
            EXPECT_EQ(got[t].edgeFlags, want[t].edgeFlags);
        }
    }
    ASSERT_EQ(s.units.count, m.units.size());
    for (size_t i = 0; i < m.units.size(); ++i) {
        SCOPED_TRACE("unit " + std::to_string(i));
        const Unit& got = s.units[uint32_t(i)];
        const Unit& want = m.units[i].record;
        EXPECT_EQ(got.unitWord0, want.unitWord0);
        EXPECT_EQ(got.geometry, want.geometry);
        // Unlike a material, a unit without pixels keeps the texture index from the file and gets
        // no replacement texture. Its slots have one frame in every layout.
        expectSlot(got.textureA, want.textureA, m.units[i].pixelsA, 1, want.textureA.textureIndex);
        expectSlot(got.textureB, want.textureB, m.units[i].pixelsB, 1, want.textureB.textureIndex);
        EXPECT_EQ(got.billboard, want.billboard);
        // Covers billboardOrigin and the 32 bytes that follow it in Unit.
        EXPECT_EQ(0, std::memcmp(&got.billboardOrigin, &want.billboardOrigin, 48));
        EXPECT_EQ(0, std::memcmp(&got.transform, &want.transform, sizeof(Mat4)));
        EXPECT_EQ(got.cullFace, want.cullFace);
        EXPECT_EQ(got.material, want.material);
        EXPECT_EQ(got.unitFlags, want.unitFlags);
        EXPECT_EQ(got.levelOffset, v22 ? want.levelOffset : 0);
        // Both batch arrays have to exist for each unit once the model has been read.
        EXPECT_NE(got.frontBatches, nullptr);
        EXPECT_NE(got.backBatches, nullptr);
    }
}

struct Layout {
    int version;
    int32_t materials;
};

// Runs its tests once for each pair of version and material layout.
class EveryLayout : public testing::TestWithParam<Layout> {};

// The direct round trip: what the writer stores for a pair must come back as described, with
// defaults where that pair has no room.
TEST_P(EveryLayout, ReadsBackWhatWasWritten) {
    const ModelDescription m = richModel(GetParam().version, GetParam().materials);
    auto engine = makeEngine();
    ASSERT_TRUE(readDescription(*engine, m));
    expectModel(*engine, m);
}

// Goes from file to description to a second file of version 22. It shows that a description taken
// from an old file already holds the reader's defaults and can be written again without a second
// conversion.
TEST_P(EveryLayout, DescriptionOfAFileWritesTheSameModelInAnotherVersion) {
    const ModelDescription m = richModel(GetParam().version, GetParam().materials);
    ScratchFile first, second;
    ASSERT_TRUE(writeModelFile(first.path.c_str(), m, ModelFileKind::Archive));
    ContentArchive archive;
    archive.open(first.path.c_str(), false);
    std::string error;
    std::optional<ModelDescription> described = readModelDescription(archive, &error);
    // Closed before the result is checked, so an early return leaves nothing open. The description
    // is used afterwards, so it has to own its data.
    archive.close();
    ASSERT_TRUE(described) << error;
    EXPECT_EQ(described->version, m.version);
    EXPECT_EQ(described->materialLayout, m.materialLayout);
    EXPECT_EQ(described->sceneTimes.has_value(), m.sceneTimes.has_value());
    described->version = 22;   // the newest version carries everything the first one held
    auto engine = makeEngine();
    ASSERT_TRUE(readDescription(*engine, *described));
    // Starts from the original and puts in what the first file could not carry. expectModel treats
    // a version 22 model as complete and fills in nothing for the version, so the defaults must
    // stand in expected itself.
    ModelDescription expected = m;
    expected.version = 22;
    if (m.version != 22) {
        for (auto& p : expected.probes) {
            p.radius = 1e20f;
            p.minLevel = 0;
        }
        for (auto& u : expected.units) u.record.levelOffset = 0;
    }
    // The material layout is not changed along with the version, so the second file again has one
    // frame per slot.
    if (m.materialLayout != 240) {
        for (auto& d : expected.materials) {
            d.record.textureA.frames = d.record.textureB.frames = 1;
            d.record.textureB.frameValue = 0;
        }
    }
    if (m.materialLayout == 176)
        for (auto& d : expected.materials) {
            d.record.colourB = d.record.colourA;
            d.record.colourC = Vec4{1, 1, 1, 1};
        }
    expectModel(*engine, expected);
}

// Four versions times three layouts give twelve pairs.
std::vector<Layout> everyLayout() {
    std::vector<Layout> all;
    for (int v : VERSIONS)
        for (int32_t l : LAYOUTS) all.push_back({v, l});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Model, EveryLayout, testing::ValuesIn(everyLayout()), [](const testing::TestParamInfo<Layout>& p) {
    // Gives names such as v10_m176. They have to be unique and made of letters, digits and
    // underscores for gtest to accept them.
    return "v" + std::to_string(p.param.version) + "_m" + std::to_string(p.param.materials);
});

// A section as another model of the same kind stores it.
std::vector<uint8_t> sectionOf(const ModelDescription& m, const char* name) {
    // A section that cannot be encoded is recorded as a failure and comes back empty, so the
    // caller goes on without reading through an empty optional.
    auto bytes = encodeModelSection(m, name);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::vector<uint8_t>{};
}

TEST(ModelConversion, LightColoursBeforeVersion22AreScaled) {
    ModelDescription v22 = emptyRoom();
    addLight(v22, Vec4{1, 2, 3, 0}, Vec4{10.0f, 5.0f, 2.5f, 1.0f});
    for (int version : VERSIONS) {
        ModelDescription m = emptyRoom();
        m.version = version;
        // Had the writer encoded the light for each version, its own conversion would cancel the
        // scaling under test. With identical bytes only the reader's rule can make the results
        // differ.
        m.extraSections.emplace_back("lights", sectionOf(v22, "lights"));   // the same file bytes
        auto engine = makeEngine();
        ASSERT_TRUE(readDescription(*engine, m));
        // Every component is multiplied by 0.08 before version 22, the fourth included: 10, 5, 2.5
        // and 1 become 0.8, 0.4, 0.2 and 0.08.
        const Vec4 want = version == 22 ? Vec4{10.0f, 5.0f, 2.5f, 1.0f} : Vec4{0.8f, 0.4f, 0.2f, 0.08f};
        // Index 1, because emptyRoom() already has a light in front of the added one.
        expectNear4(engine->store.lights[1].colour, want);
    }
}

TEST(ModelConversion, EdgeAndLevelWordAndUnitLevelOffset) {
    for (int version : {21, 22}) {
        ModelDescription m = emptyRoom();
        m.version = version;
        m.meshes[0].triangles[3].edgeFlags = 0xFF05;
        m.units[0].record.levelOffset = 3;
        auto engine = makeEngine();
        ASSERT_TRUE(readDescription(*engine, m));
        const Geometry& g = *engine->store.geometries[0].mesh;
        int marked = 0;
        for (int32_t i = 0; i < g.triangleCount; ++i) {
            // The marked triangle is searched for by its flags, since its index in the store need
            // not be the 3 it had in the description.
            if (g.triangles[i].edgeFlags == 0) continue;
            ++marked;
            EXPECT_EQ(g.triangles[i].edgeFlags & 0xFF, 0x05);   // edges 0-1 and 2-0
            // The byte above the edge bits is read as signed, so 0xFF is level -1 and not 255.
            EXPECT_EQ(triangleLevel(g.triangles[i]), -1);
        }
        EXPECT_EQ(marked, 1);
        // Version 21 has no level offset for units, while the edge word above comes through in
        // both versions.
        EXPECT_EQ(engine->store.units[0].levelOffset, version == 22 ? 3 : 0);
    }
}

// An empty section and a missing one differ: a count of zero gives no lights, but a missing
// section gives one light without colour.
TEST(ModelConversion, LightCountsAndTheMissingLightsSection) {
    struct Case {
        const char* name;
        std::function<void(ModelDescription&)> change;
        uint32_t lights;
    } cases[] = {
        {"one record", [](ModelDescription& m) { m.lights = {Light{}}; m.lights[0].colour.x = 3.0f; }, 1},
        {"no records", [](ModelDescription& m) { m.lights.clear(); }, 0},
        {"no section", [](ModelDescription& m) { m.lightsSection = false; }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelDescription m = emptyRoom();
        c.change(m);
        auto engine = makeEngine();
        ASSERT_TRUE(readDescription(*engine, m));
        ASSERT_EQ(engine->store.lights.count, c.lights);
        // With no lights there is no first record to look at.
        if (c.lights) {
            EXPECT_EQ(engine->store.lights[0].colour.x, m.lightsSection ? 3.0f : 0.0f);
        }
    }
}

TEST(ModelConversion, SlotAnnouncingPixelsWithoutComponentsShowsTheWhiteTexture) {
    ModelDescription m = emptyRoom();
    m.materials[0].record.textureA.width = m.materials[0].record.textureA.height = 8;
    m.materials[0].pixelsA.announced = true;   // no components: no payload follows
    auto engine = makeEngine();
    ASSERT_TRUE(readDescription(*engine, m));
    const TextureSlot& s = engine->store.materials[2].textureA;
    // A material slot of this kind is tolerated and shows the white texture. The same slot as a
    // unit's light map fails the read, as the table of damaged models has it.
    EXPECT_EQ(s.pixels, nullptr);
    EXPECT_EQ(s.textureIndex, engine->render.whiteSlot);
    EXPECT_EQ(engine->store.units.count, 1u);   // what follows was read in step
}

// The sizes stored in the file have to match what its version expects, even where another version
// would accept them: a unit size of 288 loads in version 21 and fails in version 20. The reserved
// words are free to hold anything.
TEST(ModelLayoutTable, MismatchesFail) {
    struct Case {
        const char* name;
        int version;
        std::function<void(RecordSizes&)> change;
        bool loads;
    } cases[] = {
        {"version 21 with the old unit size", 21, [](RecordSizes& s) { s.unitSize = 272; }, false},
        {"version 21 with its own unit size", 21, [](RecordSizes& s) { s.unitSize = 288; }, true},
        {"version 20 with the new unit size", 20, [](RecordSizes& s) { s.unitSize = 288; }, false},
        {"version 22 light size 64", 22, [](RecordSizes& s) { s.lightSize = 64; }, false},
        {"version 22 probe size 28", 22, [](RecordSizes& s) { s.irrCacheSize = 28; }, false},
        {"material size 200", 22, [](RecordSizes& s) { s.materialSize = 200; }, false},
        {"geometry size 12", 10, [](RecordSizes& s) { s.geometrySize = 12; }, false},
        {"triangle size 152", 22, [](RecordSizes& s) { s.triangleSize = 152; }, false},
        {"version 22 reserved words", 22, [](RecordSizes& s) { s.reserved[0] = s.reserved[1] = 7; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelDescription m = litBoxRoom();
        m.version = c.version;
        // Starts from the right sizes for the version, so each row is wrong in the one size it
        // changes.
        RecordSizes sizes = expectedRecordSizes(modelVersionFromNumber(c.version), m.materialLayout);
        c.change(sizes);
        m.recordSizes = sizes;
        auto engine = makeEngine();
        EXPECT_EQ(readDescription(*engine, m), c.loads);
    }
}

TEST(ModelLayoutTable, UnknownVersionValueFails) {
    ModelDescription m = emptyRoom();
    std::vector<uint8_t> version = sectionOf(m, "version");
    // The characters are stored last first, so byte 0 is the final digit and the rest of the value
    // stays valid.
    version[0] = '3';   // "OV23"
    m.extraSections.emplace_back("version", version);
    auto engine = makeEngine();
    EXPECT_FALSE(readDescription(*engine, m));
}

// Patches the little-endian word at offset of a section's bytes.
void patch(std::vector<uint8_t>& bytes, size_t offset, int32_t value) {
    // Returns from this helper when the word would not fit, so nothing is written past the end of
    // the section.
    ASSERT_LE(offset + 4, bytes.size());
    std::memcpy(bytes.data() + offset, &value, 4);
}

// name also becomes part of the test's name, so it has to be unique even after its spaces turn
// into underscores.
struct Damage {
    const char* name;
    std::function<void(ModelDescription&)> change;
};

// Each case damages one thing of an otherwise sound model; every one must fail to read.
const Damage DAMAGED[] = {
    {"no version section", [](ModelDescription& m) { m.omitSections = {"version"}; }},
    {"no irrcache section", [](ModelDescription& m) { m.omitSections = {"irrcache"}; }},
    {"no materials section", [](ModelDescription& m) { m.omitSections = {"materials"}; }},
    {"no geometry section", [](ModelDescription& m) { m.omitSections = {"geometry"}; }},
    {"no units section", [](ModelDescription& m) { m.omitSections = {"units"}; }},
    {"empty version section", [](ModelDescription& m) { m.extraSections.emplace_back("version", std::vector<uint8_t>{}); }},
    {"light count beyond the section",
     [](ModelDescription& m) {
         auto s = sectionOf(m, "lights");
         // The section begins with its record count. The records stay as they were, so the count
         // promises far more than the bytes behind it.
         patch(s, 0, 1000000);
         m.extraSections.emplace_back("lights", s);
     }},
    {"negative probe count",
     [](ModelDescription& m) {
         auto s = sectionOf(m, "irrcache");
         // Taken as unsigned, -1 would be an enormous count, so the sign has to be checked before
         // the value is used as a size.
         patch(s, 0, -1);
         m.extraSections.emplace_back("irrcache", s);
     }},
    {"material count beyond the section",
     [](ModelDescription& m) {
         auto s = sectionOf(m, "materials");
         // The largest positive 32-bit value: multiplied by any of the record sizes it no longer
         // fits 32 bits, so the check against the section must not wrap.
         patch(s, 0, 0x7FFFFFFF);
         m.extraSections.emplace_back("materials", s);
     }},
    {"material texture larger than the section",
     [](ModelDescription& m) {
         TextureSlot& t = m.materials[0].record.textureA;
         // 65536 x 65536 x 4 is 2^34, which is 0 in 32 bits. A reader that multiplied in 32 bits
         // would see an empty payload and accept it.
         t.width = t.height = 65536;
         t.components = 4;
         m.materials[0].pixelsA.announced = true;
     }},
    {"material texture size that overflows",
     [](ModelDescription& m) {
         TextureSlot& t = m.materials[0].record.textureA;
         // With the frames counted as well, the product comes near 2^95 and does not fit 64 bits
         // either, so a wider type alone does not catch this case.
         t.width = t.height = t.frames = 0x7FFFFFFF;
         t.components = 4;
         m.materials[0].pixelsA.announced = true;
     }},
    {"material texture of negative width",
     [](ModelDescription& m) {
         TextureSlot& t = m.materials[0].record.textureA;
         // -4 x 4 x 3 is -48. The 48 bytes given match its magnitude, so the sign is what has to
         // be noticed.
         t.width = -4;
         t.height = 4;
         t.components = 3;
         m.materials[0].pixelsA.bytes.assign(48, 0);
     }},
    {"material texture of two components",
     [](ModelDescription& m) {
         TextureSlot& t = m.materials[0].record.textureB;
         t.width = t.height = 2;
         // 2 x 2 x 2 are the 8 bytes supplied, so the size agrees and the component count is the
         // only fault.
         t.components = 2;
         m.materials[0].pixelsB.bytes.assign(8, 0);
     }},
    {"unit light map of no components",
     [](ModelDescription& m) {
         // The components stay 0 while pixels are announced. Materials may do this, a unit's light
         // map may not.
         m.units[0].record.textureA.width = m.units[0].record.textureA.height = 2;
         m.units[0].pixelsA.announced = true;
     }},
    {"unit light map larger than the section",
     [](ModelDescription& m) {
         setLightMap(m.units[0], 16, 16);
         // Raised after the pixels for 16 x 16 were made, so the record claims 2^20 rows and the
         // bytes cover 16.
         m.units[0].record.textureA.height = 1 << 20;
     }},
    {"triangle count beyond the section",
     [](ModelDescription& m) {
         auto s = sectionOf(m, "geometry");
         // Skips the section's count word of 4 bytes and the first geometry record of 16, which
         // leads to the triangle count. 2^24 is 16777216, also above the limit of 4194303 named in
         // the loader's message.
         patch(s, 4 + 16, 1 << 24);
         m.extraSections.emplace_back("geometry", s);
     }},
    {"geometry section cut short",
     [](ModelDescription& m) {
         auto s = sectionOf(m, "geometry");
         // Ten bytes are less than one triangle, so the count is right and just the last record is
         // incomplete.
         s.resize(s.size() - 10);
         m.extraSections.emplace_back("geometry", s);
     }},
    {"triangle front material outside the array", [](ModelDescription& m) { m.meshes[0].triangles[2].frontMaterial = 3; }},
    {"triangle back material outside the array", [](ModelDescription& m) { m.meshes[0].triangles[5].backMaterial = 900; }},
    {"unit geometry outside the array", [](ModelDescription& m) { m.units[0].record.geometry = 1; }},
    {"negative unit geometry", [](ModelDescription& m) { m.units[0].record.geometry = -1; }},
    {"unit material outside the array", [](ModelDescription& m) { m.units[0].record.material = 3; }},
    {"unit count beyond the section",
     [](ModelDescription& m) {
         auto s = sectionOf(m, "units");
         // One unit is stored, so the second one announced would begin where the section ends.
         patch(s, 0, 2);
         m.extraSections.emplace_back("units", s);
     }},
};

// Runs once for each row of DAMAGED, with the row as its parameter.
class DamagedModel : public testing::TestWithParam<Damage> {};

// Every damage is tried in an old and in the newest version, since the two have different record
// sizes. With one mesh and three materials in the store, geometry 1 and material 3 are the first
// indices out of range.
TEST_P(DamagedModel, FailsToRead) {
    for (int version : {20, 22}) {
        SCOPED_TRACE(version);
        ModelDescription m = emptyRoom();   // one material (index 2), one mesh, one unit
        m.version = version;
        GetParam().change(m);
        auto engine = makeEngine();
        EXPECT_FALSE(readDescription(*engine, m));
        // The next reset releases whatever the failed read left behind.
        resetModelStore(*engine, 10.0f, Vec4{}, Vec4{});
        // A partly read model must not hinder the reset: the units are gone and the two built-in
        // materials are back.
        EXPECT_EQ(engine->store.units.count, 0u);
        EXPECT_EQ(engine->store.materials.count, 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Model, DamagedModel, testing::ValuesIn(DAMAGED), [](const testing::TestParamInfo<Damage>& p) {
    // gtest accepts only letters, digits and underscores in a name, so "no version section"
    // becomes no_version_section.
    std::string n = p.param.name;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
});

TEST(DamagedModel, ShortLayoutTableFails) {
    ModelDescription m = emptyRoom();
    auto version = sectionOf(m, "version");
    // Keeps the version word and the first 12 bytes of the size table, so the version is
    // recognised and the read fails on the table.
    version.resize(4 + 12);
    m.extraSections.emplace_back("version", version);
    auto engine = makeEngine();
    EXPECT_FALSE(readDescription(*engine, m));
}

// The low byte of a batch key names an irradiance record, so records from 256 up have no name
// there and must be left out of the choice, not cut to one byte.
TEST(ModelKeys, RecordsAbove255AreNeverChosen) {
    ModelDescription m = emptyRoom();
    m.probes.resize(1);
    // 299 probes far away and one, index 280, in the room: it cannot be named by a key byte.
    for (int i = 1; i < 300; ++i) addProbe(m, Vec4{1000.0f + float(i), 0, 0, 0}, 1.0f);
    // Near the unit and with a large radius, this record would be the obvious choice. Cut to a
    // byte, 280 would become 24, so the 0 expected below rules out both a choice of this record
    // and a shortened index.
    m.probes[280].position = Vec4{0, 0, 1.5f, 0};
    m.probes[280].radius = 100.0f;
    auto engine = makeEngine();
    ASSERT_TRUE(readDescription(*engine, m));
    const Unit& u = engine->store.units[0];
    const Geometry& g = *engine->store.geometries[0].mesh;
    // The key is looked up at the first triangle of each chunk.
    for (const DrawChunk& c : g.chunks->items())
        EXPECT_EQ(u.frontBatches[c.firstTriangle].key & 0xFF, 0u);
}

}  // namespace
