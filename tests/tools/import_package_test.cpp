// Importing into packages: what the player reads back, the baked light where it should be,
// the sample house, and that a failed import never leaves or damages a package.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <cstdio>
#include <initializer_list>

#include "tools/support/import_fixtures.h"
#include <stb/stb_image_write.h>

#include "tools/importer/commands.h"
#include "tools/importer/package_builder.h"
#include "render/scene_pass.h"

namespace fs = std::filesystem;

namespace {

// Opens in binary mode and reads in 64 KB blocks, so zero bytes and line ends come back unchanged.
// A file that cannot be opened gives an empty string, the same as an empty file.
std::string fileBytes(const std::string& path) {
    std::string bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
        std::fclose(f);
    }
    return bytes;
}

// A 2 m square facing up with a second UV set; with `moz` its material names the light map
// through MOZ_lightmap, otherwise the light map comes from --lightmap.
std::string lightmappedQuadGltf(bool moz) {
    // The order of the pushes is the buffer layout that the JSON below spells out: 48 bytes of
    // positions, 48 of normals from 48, 32 of UVs from 96 and 12 of indices from 128, 140 in
    // total. A change to one block means changing the offsets and lengths there too.
    std::vector<uint8_t> buffer;
    auto put = [&](float f) {
        // Copies the float as it lies in memory. glTF wants little-endian data, so this relies on
        // a little-endian host.
        const auto* p = reinterpret_cast<const uint8_t*>(&f);
        buffer.insert(buffer.end(), p, p + 4);
    };
    // Counter-clockwise seen from above: for corners 0, 1, 2 the edges (2, 0, 0) and (2, 0, -2)
    // have the cross product (0, 4, 0), which agrees with the +y normals written next.
    const float pos[4][3] = {{-1, 0, 1}, {1, 0, 1}, {1, 0, -1}, {-1, 0, -1}};
    for (const auto& p : pos) for (float f : p) put(f);
    for (int i = 0; i < 4; ++i) { put(0); put(1); put(0); }
    const float uv[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (const auto& p : uv) for (float f : p) put(f);
    // Indices are 16-bit little-endian. They stay below 256, so the low byte carries the value and
    // the high byte is zero.
    for (uint16_t i : {0, 1, 2, 0, 2, 3}) {
        buffer.push_back(uint8_t(i));
        buffer.push_back(0);
    }
    // The image and texture entries are in the file either way. Without the extension the material
    // does not refer to them, so the light map has to come from the command line.
    const std::string material = moz ? R"({"name": "baked", "extensions": {"MOZ_lightmap": {"index": 0, "texCoord": 1, "intensity": 1}}})"
                                     : R"({"name": "baked"})";
    // The image URI is relative, so a caller must put lm.png in the same folder as the glTF file.
    return std::string(R"({"asset": {"version": "2.0"}, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0}],
  "images": [{"uri": "lm.png"}], "textures": [{"source": 0}],
  "materials": [)") + material + R"(],
  "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_1": 2}, "indices": 3, "material": 0}]}],
  "accessors": [{"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3", "min": [-1, 0, -1], "max": [1, 0, 1]},
                {"bufferView": 1, "componentType": 5126, "count": 4, "type": "VEC3"},
                {"bufferView": 2, "componentType": 5126, "count": 4, "type": "VEC2"},
                {"bufferView": 3, "componentType": 5123, "count": 6, "type": "SCALAR"}],
  "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 48}, {"buffer": 0, "byteOffset": 48, "byteLength": 48},
                  {"buffer": 0, "byteOffset": 96, "byteLength": 32}, {"buffer": 0, "byteOffset": 128, "byteLength": 12}],
  "buffers": [{"byteLength": 140, "uri": "data:application/octet-stream;base64,)" + base64(buffer) + R"("}]})";
}

// What `orvalis-pack info` prints for a package.
std::string infoOf(const std::string& package) {
    // The quotes keep a folder name with spaces as one argument. Error output is dropped and the
    // exit status is not looked at, so a failed run shows up as missing lines in the returned
    // text.
    const std::string command = std::string(ORVALIS_BINARY_DIR) + "/orvalis-pack info '" + package + "' 2>/dev/null";
    std::string out;
    if (std::FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// Looks for whole lines by including the newline on both sides, so "lights: 2" does not match
// "lights: 25". The caller puts a newline in front of the text, otherwise its first line could not
// be found. Order does not matter.
void expectInfoLines(const std::string& info, std::initializer_list<const char*> lines) {
    for (const char* line : lines) EXPECT_NE(info.find(std::string("\n") + line + "\n"), std::string::npos) << line << " not in:\n" << info;
}

}  // namespace

// Imports the same square by both routes, through the material extension and through the option,
// and expects the stored texels to equal the PNG's, with no baking, resizing or flipping in
// between.
TEST(ImportPackage, LightMapsThatComeWithTheModelAreUsedAsTheyAre) {
    TempFolder dir;
    // An 8 x 4 light map with a distinct colour in every texel.
    std::vector<uint8_t> pixels(8 * 4 * 4);
    // The factors keep the values inside a byte: at i = 31 they give 217, 100 and 133. Without
    // wrap-around each texel differs from the others, so a swapped row or column cannot go
    // unnoticed.
    for (int i = 0; i < 32; ++i) {
        pixels[size_t(i) * 4] = uint8_t(i * 7);
        pixels[size_t(i) * 4 + 1] = uint8_t(255 - i * 5);
        pixels[size_t(i) * 4 + 2] = uint8_t(i * 3 + 40);
        pixels[size_t(i) * 4 + 3] = 255;
    }
    ASSERT_NE(stbi_write_png(dir.file("lm.png").c_str(), 8, 4, 4, pixels.data(), 8 * 4), 0);
    writeText(dir.file("moz.gltf"), lightmappedQuadGltf(true));
    writeText(dir.file("plain.gltf"), lightmappedQuadGltf(false));
    const struct {
        const char* file;
        std::vector<std::string> extra;
    } cases[] = {{"moz.gltf", {}}, {"plain.gltf", {"--lightmap", dir.file("lm.png")}}};
    for (const auto& c : cases) {
        // Both cases write to out.pkg, so the second import also has to replace the package left
        // by the first.
        std::vector<std::string> args{dir.file(c.file), dir.file("out.pkg"), "--quality", "draft"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ASSERT_EQ(runImport(args), 0) << c.file;
        std::string error;
        const auto model = readPackage(dir.file("out.pkg"), &error);
        ASSERT_TRUE(model) << error;
        ASSERT_EQ(model->units.size(), 1u);
        const UnitDescription& unit = model->units[0];
        EXPECT_EQ(unit.record.textureA.width, 8) << c.file;
        EXPECT_EQ(unit.record.textureA.height, 4) << c.file;
        // 96 bytes: the package keeps three bytes per texel, so the PNG's alpha is gone. That is
        // why the loop below steps by 3 on one side and by 4 on the other.
        ASSERT_EQ(unit.pixelsA.bytes.size(), 8u * 4u * 3u) << c.file;
        for (int i = 0; i < 32; ++i)
            for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(unit.pixelsA.bytes[size_t(i) * 3 + size_t(ch)], pixels[size_t(i) * 4 + size_t(ch)]) << c.file << " texel " << i;
        // The model's own coordinates, not generated charts.
        const Triangle& t = model->meshes[0].triangles[0];
        // Corner 1 of the first triangle is vertex 1, whose second UV pair is (1, 0). The
        // light-map pair sits in z and w.
        EXPECT_FLOAT_EQ(t.texA[1].z, 1.0f);
        EXPECT_FLOAT_EQ(t.texA[1].w, 0.0f);
    }
}

TEST(ImportPackage, GltfImportReadsBackWithSharedMeshLightsAndViews) {
    TempFolder dir;
    writeText(dir.file("cubes.gltf"), twoCubesGltf());
    ASSERT_EQ(runImport({dir.file("cubes.gltf"), dir.file("cubes.pkg"), "--quality", "draft", "--threads", "2"}), 0);
    std::string error;
    const auto model = readPackage(dir.file("cubes.pkg"), &error);
    ASSERT_TRUE(model) << error;
    EXPECT_EQ(model->version, 22);
    // Two cubes that share a mesh must be stored as one geometry of 12 triangles, not 24. Both
    // units then point at geometry 0 but have light-map pixels of their own.
    ASSERT_EQ(model->meshes.size(), 1u);
    EXPECT_EQ(model->meshes[0].triangles.size(), 12u);
    ASSERT_EQ(model->units.size(), 2u);
    EXPECT_EQ(model->units[0].record.geometry, 0);
    EXPECT_EQ(model->units[1].record.geometry, 0);
    EXPECT_EQ(model->lights.size(), 2u);     // record 0 and the lamp
    EXPECT_EQ(model->materials.size(), 2u);  // clay and glTF's default material
    // With two materials a zero-based index would end at 1, so the 2 shows that a triangle's
    // material number is not a plain index into this list.
    EXPECT_EQ(model->meshes[0].triangles[0].frontMaterial, 2u);
    ASSERT_TRUE(model->navigation);
    EXPECT_EQ(model->navigation->sceneCount, 1);
    EXPECT_STREQ(model->navigation->scenes[0].name, "Front");
    EXPECT_GT(model->navigation->viewDistance, 300.0f);
    EXPECT_GE(model->probes.size(), 2u);
    for (const UnitDescription& u : model->units) {
        EXPECT_EQ(u.record.textureA.components, 3);
        // The rows are tightly packed: width times height times three bytes, with no padding at
        // the row ends.
        EXPECT_EQ(u.pixelsA.bytes.size(), size_t(u.record.textureA.width) * size_t(u.record.textureA.height) * 3);
    }
    EXPECT_TRUE(model->skyBox);
    EXPECT_EQ(model->navigation->navFlags, SCENE_SKY_BOX);   // the sky box is shown
    // The same package seen through the command-line tool. Its light count includes record 0, as
    // the list above does.
    expectInfoLines("\n" + infoOf(dir.file("cubes.pkg")),
                    {"version: 22", "lights: 2", "materials: 2", "geometries: 1", "triangles: 12", "units: 2", "scenes: 1", "scene 0: Front"});
}

TEST(ImportPackage, ObjImportLoadsWithItsObjectsAsUnits) {
    TempFolder dir;
    writeText(dir.file("room.mtl"), "newmtl floor\nKd 0.6 0.6 0.6\nnewmtl wall\nKd 0.8 0.7 0.6\n");
    // Both faces look into the room: 4 3 2 1 turns the floor's normal to +y, and 1 2 6 5 turns the
    // wall's to +z. Each quad becomes two triangles, hence the four expected below.
    writeText(dir.file("room.obj"),
              "mtllib room.mtl\n"
              "v -2 0 -2\nv 2 0 -2\nv 2 0 2\nv -2 0 2\nv -2 2.5 -2\nv 2 2.5 -2\n"
              "o floor\nusemtl floor\nf 4 3 2 1\n"
              "o wall\nusemtl wall\nf 1 2 6 5\n");
    ASSERT_EQ(runImport({dir.file("room.obj"), dir.file("room.pkg"), "--quality", "draft", "--sun", "180,40"}), 0);
    expectInfoLines("\n" + infoOf(dir.file("room.pkg")),
                    {"version: 22", "lights: 1", "materials: 3", "geometries: 2", "triangles: 4", "units: 2", "scenes: 0"});
    // Without the sky box the background is the sky gradient.
    ASSERT_EQ(runImport({dir.file("room.obj"), dir.file("bare.pkg"), "--quality", "draft", "--no-sky-box"}), 0);
    const auto bare = readPackage(dir.file("bare.pkg"));
    // Navigation data is needed even for a room without scenes, because it carries the background
    // flag checked below.
    ASSERT_TRUE(bare && bare->navigation);
    EXPECT_FALSE(bare->skyBox);
    EXPECT_EQ(bare->navigation->navFlags, SCENE_GRADIENT);
}

TEST(ImportPackage, FloorIsBrighterUnderTheLampAndDarkInTheBoxShadow) {
    ImportScene scene;
    scene.skyLuminance = 0.0f;   // the lamp alone
    ImportMaterial grey;
    grey.baseColour[0] = grey.baseColour[1] = grey.baseColour[2] = 0.5f;
    scene.materials.push_back(grey);
    scene.meshes.push_back(floorMesh("floor", -500, -500, 500, 500, 0, 0));
    // The box spans x 150 to 210 and is 60 high. From the lamp at height 200, the ray over its far
    // top edge reaches the floor at 210 * 200 / (200 - 60) = 300, so the floor from x 210 to 300
    // is in shadow and the sample at 250 lies well inside.
    scene.meshes.push_back(boxMesh("box", {150, -30, 0, 0}, {210, 30, 60, 0}, 0));
    scene.instances.push_back({"floor", 0, Mat4::identity()});
    scene.instances.push_back({"box", 1, Mat4::identity()});
    ImportLight lamp;
    lamp.position = {0, 0, 200, 0};
    lamp.intensity = 100.0f;
    scene.lights.push_back(lamp);
    BuildOptions options;
    // At 5 units per texel the 90-unit shadow is 18 texels long, enough to sample it away from its
    // blurred edges.
    options.texelSize = 5.0f;
    options.bake.quality = BakeQuality::Draft;
    options.bake.progress = false;
    options.bake.exposure = 0.2f;   // nothing near the lamp saturates
    ModelDescription model;
    BuildReport report;
    std::string error;
    ASSERT_TRUE(buildModel(scene, options, model, report, error)) << error;
    TempFolder dir;
    // The light is measured on the package read back from disk, so the test covers writing and
    // reading as well as the bake.
    ASSERT_TRUE(writePackageAtomically(dir.file("lamp.pkg"), model, error)) << error;
    const auto back = readPackage(dir.file("lamp.pkg"), &error);
    ASSERT_TRUE(back) << error;
    const float below = lightAt(*back, 0, 0, 0);
    const float litSide = lightAt(*back, 0, -250, 0);     // 250 from the lamp, nothing between
    const float shadow = lightAt(*back, 0, 250, 0);       // 250 from the lamp, behind the box
    const float far = lightAt(*back, 0, -450, -450);
    // For an even point source, direct light at 250 is about a quarter of that below the lamp: the
    // squared distance grows from 40000 to 102500 and the cosine falls to 0.62. The factor 1.3 is
    // therefore a loose bound.
    EXPECT_GT(below, litSide * 1.3f) << below << " " << litSide;
    EXPECT_LT(shadow, litSide * 0.6f) << shadow << " " << litSide;
    // The far sample is about 667 from the lamp in a straight line, against about 320 for the lit
    // side.
    EXPECT_GT(litSide, far) << litSide << " " << far;
    EXPECT_GT(report.bake.texels, 0u);
}

TEST(ImportPackage, FailedImportLeavesTheOldPackageAndNoTemporaryFiles) {
    TempFolder dir;
    writeText(dir.file("cubes.gltf"), twoCubesGltf());
    ASSERT_EQ(runImport({dir.file("cubes.gltf"), dir.file("out.pkg"), "--quality", "draft"}), 0);
    // Taken after a successful import, so the comparisons below are against a real package.
    const std::string before = fileBytes(dir.file("out.pkg"));
    // JSON cut off in the middle of an array, so the import fails while reading its input.
    writeText(dir.file("broken.gltf"), "{\"asset\": {\"version\": \"2.0\"}, \"meshes\": [");
    EXPECT_NE(runImport({dir.file("broken.gltf"), dir.file("out.pkg")}), 0);
    EXPECT_EQ(fileBytes(dir.file("out.pkg")), before);
    // Two more ways to fail, now with a good model: a quality name that must be refused, and an
    // output folder that does not exist.
    EXPECT_NE(runImport({dir.file("cubes.gltf"), dir.file("out.pkg"), "--quality", "best"}), 0);
    EXPECT_NE(runImport({dir.file("cubes.gltf"), dir.file("missing-folder/out.pkg")}), 0);
    EXPECT_EQ(fileBytes(dir.file("out.pkg")), before);
    size_t files = 0;
    // Each regular file adds one. A temporary file left beside the package would raise the count
    // above three.
    for (const auto& entry : fs::directory_iterator(dir.path)) files += entry.is_regular_file();
    EXPECT_EQ(files, 3u);   // cubes.gltf, broken.gltf, out.pkg
}

TEST(ImportPackage, MoreLightsThanAPackageHoldsAreRefused) {
    // The cube model with 256 point lights instead of one.
    std::string gltf = twoCubesGltf();
    std::string nodes, roots;
    for (int i = 0; i < 256; ++i) {
        // The new nodes are appended after nodes 0 to 3, so the i-th has index 4 + i. They all
        // refer to the same light definition, since it is the placed lights that count.
        nodes += R"(, {"translation": [0, 3, )" + std::to_string(i) + R"(], "extensions": {"KHR_lights_punctual": {"light": 0}}})";
        roots += ", " + std::to_string(4 + i);
    }
    // Node 2, the original lamp, is left out of the roots so that the total is 256 and not 257.
    // The 21 is the length of the text searched for and must change with it; if the text is not
    // found, replace throws.
    gltf.replace(gltf.find("\"nodes\": [0, 1, 2, 3]"), 21, "\"nodes\": [0, 1, 3" + roots + "]");
    // Searched for after the replacement above, which moves the text behind it. The new nodes
    // begin with a comma, so they go right after the last existing one, before the closing
    // bracket.
    const size_t end = gltf.find("\n  ],\n  \"cameras\"");
    ASSERT_NE(end, std::string::npos);
    gltf.insert(end, nodes);
    TempFolder dir;
    writeText(dir.file("lamps.gltf"), gltf);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runImport({dir.file("lamps.gltf"), dir.file("lamps.pkg"), "--quality", "draft"}), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("256 lights; a package holds at most 255"), std::string::npos) << err;
    // The refusal must come before anything appears under the package's name.
    EXPECT_FALSE(fs::exists(dir.file("lamps.pkg")));
}

TEST(ImportPackage, SampleHouseHasItsScenesLampsMirrorAndSky) {
    TempFolder dir;
    ASSERT_EQ(runSample({dir.file("sample.pkg"), "--quality", "draft", "--texel", "16"}), 0);
    std::string error;
    const auto model = readPackage(dir.file("sample.pkg"), &error);
    ASSERT_TRUE(model) << error;
    ASSERT_TRUE(model->navigation);
    // An ASSERT, because scenes[4] is read below.
    ASSERT_EQ(model->navigation->sceneCount, 5);
    EXPECT_STREQ(model->navigation->scenes[0].name, "Living room");
    EXPECT_STREQ(model->navigation->scenes[4].name, "Mirror");
    ASSERT_TRUE(model->sceneTimes);
    EXPECT_FLOAT_EQ(model->sceneTimes->moveTime[0], 3.0f);
    EXPECT_EQ(model->lights.size(), 6u);   // record 0, four ceiling lamps, the floor lamp
    EXPECT_GT(model->probes.size(), 4u);
    EXPECT_TRUE(model->skyBox);
    ASSERT_TRUE(model->url);
    // rfind with position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(model->url->rfind("https://", 0), 0u);
    bool mirror = false, glossy = false, glass = false;
    for (const MaterialDescription& m : model->materials) {
        // Mirror and glossy materials share the reflector flag and are told apart by params[2]:
        // above 0.8 or below 0.5. A value between the two counts as neither.
        mirror |= (m.record.flags & MATERIAL_REFLECTOR) && m.record.params[2] > 0.8f;
        glossy |= (m.record.flags & MATERIAL_REFLECTOR) && m.record.params[2] < 0.5f;
        glass |= (m.record.flags & 0x80) != 0;
    }
    EXPECT_TRUE(mirror);
    EXPECT_TRUE(glossy);
    EXPECT_TRUE(glass);
    // The chair mesh is placed four times.
    std::vector<int> uses(model->meshes.size(), 0);
    // Counts the units per geometry. The largest count must be exactly 4, so copies stored as
    // separate meshes would fail, and so would a mesh placed five times.
    for (const UnitDescription& u : model->units) ++uses[size_t(u.record.geometry)];
    EXPECT_EQ(*std::max_element(uses.begin(), uses.end()), 4);
}
