// The baker's light on small closed and open rooms: no light through closed shells, whichever
// way they are built, and a clear word when a model has no light at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "tools/support/import_fixtures.h"
#include "tools/importer/image_ops.h"
#include "tools/importer/lightmap_charts.h"
#include "render/scene_pass.h"
#include "tools/importer/commands.h"
#include "tools/importer/package_builder.h"

namespace {

BuildOptions draftOptions(float texel) {
    BuildOptions options;
    options.texelSize = texel;
    options.bake.quality = BakeQuality::Draft;
    options.bake.progress = false;
    return options;
}

ImportScene greyScene() {
    ImportScene scene;
    ImportMaterial grey;
    grey.baseColour[0] = grey.baseColour[1] = grey.baseColour[2] = 0.6f;
    scene.materials.push_back(grey);
    return scene;
}

void place(ImportScene& scene, ImportMesh mesh) {
    scene.instances.push_back({mesh.name, uint32_t(scene.meshes.size()), Mat4::identity()});
    scene.meshes.push_back(std::move(mesh));
}

uint8_t brightest(const UnitDescription& unit) {
    return unit.pixelsA.bytes.empty() ? 0 : *std::max_element(unit.pixelsA.bytes.begin(), unit.pixelsA.bytes.end());
}

}  // namespace

TEST(BakeLight, ClosedSingleSidedRoomWithoutLightsBakesEvenlyDark) {
    // Sky and a low sun outside, nothing inside: no texel of the walls may catch any of it.
    ImportScene scene = greyScene();
    place(scene, roomMesh("cellar", {0, 0, 0, 0}, {400, 300, 250, 0}, 0));
    scene.sun.enabled = true;
    scene.sun.elevation = 20.0f;
    ModelDescription model;
    BuildReport report;
    std::string error;
    ASSERT_TRUE(buildModel(scene, draftOptions(10.0f), model, report, error)) << error;
    EXPECT_TRUE(report.bake.dark);
    EXPECT_EQ(report.bake.clippedShare, 0.0);
    EXPECT_LE(brightest(model.units[0]), 1) << "light leaks into the closed room";
}

TEST(BakeLight, ThickWalledRoomLetsNoDaylightInAtItsSeams) {
    // A cellar of six slabs with outward faces, the floor running under the walls; the sun and
    // the sky light the outside, the inside stays dark up to its corners.
    ImportScene scene = greyScene();
    const float t = 20.0f;
    place(scene, boxMesh("floor", {-t, -t, -t, 0}, {400 + t, 300 + t, 0, 0}, 0));
    place(scene, boxMesh("ceiling", {-t, -t, 250, 0}, {400 + t, 300 + t, 250 + t, 0}, 0));
    place(scene, boxMesh("west", {-t, -t, 0, 0}, {0, 300 + t, 250, 0}, 0));
    place(scene, boxMesh("east", {400, -t, 0, 0}, {400 + t, 300 + t, 250, 0}, 0));
    place(scene, boxMesh("south", {0, -t, 0, 0}, {400, 0, 250, 0}, 0));
    place(scene, boxMesh("north", {0, 300, 0, 0}, {400, 300 + t, 250, 0}, 0));
    scene.sun.enabled = true;
    scene.sun.azimuth = 30.0f;
    scene.sun.elevation = 40.0f;
    ModelDescription model;
    BuildReport report;
    std::string error;
    ASSERT_TRUE(buildModel(scene, draftOptions(10.0f), model, report, error)) << error;
    EXPECT_FALSE(report.bake.dark);
    const float roof = lightAt(model, 1, 200, 150, true);
    EXPECT_GT(roof, 300.0f) << "the sunlit roof is bright";
    // The inside of the floor: its middle, along the walls and in the corners.
    const float points[][2] = {{200, 150}, {3, 150}, {397, 150}, {200, 3}, {200, 297}, {3, 3}, {397, 297}, {100, 5}};
    for (const auto& p : points) EXPECT_LE(lightAt(model, 0, p[0], p[1], true), 6.0f) << "daylight at " << p[0] << ", " << p[1];
}

TEST(BakeLight, SpotLightLightsOnlyInsideItsCone) {
    ImportScene scene = greyScene();
    scene.skyLuminance = 0.0f;
    place(scene, floorMesh("floor", -400, -400, 400, 400, 0, 0));
    ImportLight spot;
    spot.position = {0, 0, 200, 0};
    spot.intensity = 100.0f;
    spot.direction = {0, 0, -1, 0};
    spot.cosInner = std::cos(0.25f);   // about 14 and 23 degrees: 50 and 85 cm on the floor
    spot.cosOuter = std::cos(0.4f);
    scene.lights.push_back(spot);
    ModelDescription model;
    BuildReport report;
    std::string error;
    ASSERT_TRUE(buildModel(scene, draftOptions(5.0f), model, report, error)) << error;
    EXPECT_GT(lightAt(model, 0, 0, 0), 200.0f);
    EXPECT_GT(lightAt(model, 0, 40, 0), 0.8f * lightAt(model, 0, 0, 0));
    for (const auto& p : {std::array<float, 2>{150, 0}, {0, -150}, {300, 300}})
        EXPECT_LE(lightAt(model, 0, p[0], p[1]), 3.0f) << "outside the cone at " << p[0] << ", " << p[1];
}

TEST(BakeLight, InteriorOpensInsideItsRoomAndAnOpenModelFromOutside) {
    struct Case { const char* what; bool room; };
    for (const Case& c : {Case{"closed room", true}, Case{"open floor", false}}) {
        ImportScene scene = greyScene();
        scene.sun.enabled = true;
        if (c.room) place(scene, roomMesh("hall", {0, 0, 0, 0}, {900, 400, 300, 0}, 0));
        else place(scene, floorMesh("yard", 0, 0, 900, 400, 0, 0));
        ModelDescription model;
        BuildReport report;
        std::string error;
        ASSERT_TRUE(buildModel(scene, draftOptions(20.0f), model, report, error)) << error;
        ASSERT_TRUE(model.navigation);
        const Vec4 eye = model.navigation->homeView.eye, dir = model.navigation->homeView.dir;
        const bool inside = eye.x > 0 && eye.x < 900 && eye.y > 0 && eye.y < 400 && eye.z > 0 && eye.z < 300;
        EXPECT_EQ(inside, c.room) << c.what << ": eye " << eye.x << ", " << eye.y << ", " << eye.z;
        if (!c.room) continue;
        EXPECT_NEAR(eye.z, 160.0f, 1.0f) << "eye height above the floor";
        EXPECT_GT(std::fabs(dir.x), 0.99f) << "looks along the hall's long axis";
    }
}

TEST(BakeLight, FurnaceBoxGathersItsKnownAnswer) {
    // Every wall of a closed box emits L and reflects a: the light arriving at a wall is L (1 + a)
    // after one bounce and L / (1 - a) after all of them (L (1 + a + ... + a^8) after the
    // reference's 8).
    constexpr float L = 1000.0f, A = 0.5f;
    // Within 10 to 15 %: the texels are single samples of a noisy estimate, yet one bounce (1.5)
    // and all of them (2) stay apart.
    struct Case { BakeQuality quality; float want; float tolerance; };
    // The default quality traces two bounces and adds an estimate of the rest: L / (1 - a).
    for (const Case& c : {Case{BakeQuality::Draft, 1.0f + A, 0.1f}, Case{BakeQuality::Normal, 1.0f / (1.0f - A), 0.15f},
                          Case{BakeQuality::Reference, (1.0f - std::pow(A, 9.0f)) / (1.0f - A), 0.1f}}) {
        ImportScene scene;
        scene.skyLuminance = 0.0f;
        ImportMaterial glow;
        std::fill(glow.baseColour, glow.baseColour + 3, A);
        std::fill(glow.emissive, glow.emissive + 3, L / 1000.0f);
        scene.materials.push_back(glow);
        place(scene, roomMesh("furnace", {0, 0, 0, 0}, {300, 300, 300, 0}, 0));
        BuildOptions options = draftOptions(20.0f);
        options.bake.quality = c.quality;
        // The automatic exposure brings the box's even light to the mid level and the glow adds
        // as much again: at 0.4 of it the light maps stay below the tone curve's shoulder (so the
        // values invert exactly) yet high in the 8-bit range, where rounding costs about 1.5 %
        // once the glow is taken off.
        options.bake.exposure = 0.4f;
        ModelDescription model;
        BuildReport report;
        std::string error;
        ASSERT_TRUE(buildModel(scene, options, model, report, error)) << error;
        EXPECT_FALSE(report.bake.dark);
        for (const auto& p : {std::array<float, 2>{150, 150}, {60, 220}, {240, 90}}) {
            // Light-map value = exposure (irradiance + pi L / a): the glow shows through the albedo.
            const float value = srgbToLinear(lightAt(model, 0, p[0], p[1], true) / 3.0f / 255.0f);
            const float arriving = (value / report.bake.exposure - PI * L / A) / PI;
            EXPECT_NEAR(arriving / L, c.want, c.tolerance * c.want) << "at " << p[0] << ", " << p[1];
        }
    }
}

TEST(BakeLight, SmoothingKeepsEachRoomsLightOnItsSideOfAWall) {
    // Two closed rooms on one floor, parted by a thin wall that stands on it: the west room
    // glows from its ceiling, the east one has no light. The floor's light-map texels run on
    // under the wall, so smoothing that looks only at the light map would carry the glow a few
    // texels into the dark room.
    ImportScene scene = greyScene();
    scene.skyLuminance = 0.0f;
    ImportMaterial glow;
    std::fill(glow.baseColour, glow.baseColour + 3, 0.6f);
    std::fill(glow.emissive, glow.emissive + 3, 1.0f);
    scene.materials.push_back(glow);
    const float t = 20.0f;
    place(scene, floorMesh("floor", 0, 0, 800, 300, 0, 0));
    place(scene, boxMesh("under", {-t, -t, -t, 0}, {800 + t, 300 + t, 0, 0}, 0));
    place(scene, boxMesh("west glow", {0, 0, 250, 0}, {398, 300, 250 + t, 0}, 1));
    place(scene, boxMesh("east ceiling", {398, 0, 250, 0}, {800, 300, 250 + t, 0}, 0));
    place(scene, boxMesh("west", {-t, -t, 0, 0}, {0, 300 + t, 250, 0}, 0));
    place(scene, boxMesh("east", {800, -t, 0, 0}, {800 + t, 300 + t, 250, 0}, 0));
    place(scene, boxMesh("south", {0, -t, 0, 0}, {800, 0, 250, 0}, 0));
    place(scene, boxMesh("north", {0, 300, 0, 0}, {800, 300 + t, 250, 0}, 0));
    place(scene, boxMesh("parting wall", {398, 0, 0, 0}, {402, 300, 250, 0}, 0));
    ModelDescription model;
    BuildReport report;
    std::string error;
    ASSERT_TRUE(buildModel(scene, draftOptions(10.0f), model, report, error)) << error;
    EXPECT_GT(lightAt(model, 0, 380, 150), 60.0f) << "the glowing room's floor is lit up to the wall";
    for (const float x : {408.0f, 415.0f, 425.0f, 440.0f, 600.0f})
        EXPECT_LE(lightAt(model, 0, x, 150), 3.0f) << "glow through the wall at x " << x;
}

TEST(BakeLight, LightRunsOnAcrossChartSeams) {
    // A barrel vault of 32 strips over a floor, lit by the sky and a low sun: its few charts meet
    // at seams, where both sides must show the same light.
    ImportScene scene = greyScene();
    scene.sun.enabled = true;
    scene.sun.elevation = 30.0f;
    place(scene, vaultMesh("vault", 150.0f, 600.0f, 32));
    place(scene, floorMesh("floor", -150, 0, 150, 600, 0, 0));
    ModelDescription model;
    BuildReport report;
    std::string error;
    ASSERT_TRUE(buildModel(scene, draftOptions(5.0f), model, report, error)) << error;
    // The same layout again gives the seams' light-map points.
    ImportMesh again = scene.meshes[0];
    const ChartLayout layout = buildLightmapCharts(again, 5.0f);
    const std::vector<SeamPoint> seams = chartSeams(again, layout);
    ASSERT_GT(seams.size(), 100u);
    const UnitDescription& unit = model.units[0];
    const int w = unit.record.textureA.width, h = unit.record.textureA.height;
    ASSERT_EQ(w, layout.width);
    auto value = [&](const float uv[2]) {
        const int x = std::clamp(int(uv[0] * float(w)), 0, w - 1), y = std::clamp(int(uv[1] * float(h)), 0, h - 1);
        const uint8_t* p = &unit.pixelsA.bytes[(size_t(y) * size_t(w) + size_t(x)) * 3];
        return float(p[0]) + float(p[1]) + float(p[2]);
    };
    double step = 0.0;
    for (const SeamPoint& p : seams) step += std::fabs(value(p.a) - value(p.b));
    EXPECT_LT(step / double(seams.size()), 1.5) << "the light steps across the seams";
}

TEST(BakeLight, GltfInteriorWithALampOpensInsideTheLitRoom) {
    // A closed 6 x 4 x 3 m room (inward faces) with a spot lamp under its ceiling, written as
    // glTF (metres, y up): imported, it opens inside, under its own light, with the sky box.
    const ImportMesh room = roomMesh("room", {0, 0, 0, 0}, {600, 400, 300, 0}, 0);
    std::vector<uint8_t> buffer;
    auto put = [&](float f) {
        const auto* p = reinterpret_cast<const uint8_t*>(&f);
        buffer.insert(buffer.end(), p, p + 4);
    };
    // Player (x, y, z) centimetres back to glTF (x, z, -y) metres, normals alike.
    for (const ImportTriangle& t : room.triangles)
        for (const Vec4& p : t.position) { put(p.x / 100); put(p.z / 100); put(-p.y / 100); }
    const size_t normalOffset = buffer.size();
    for (const ImportTriangle& t : room.triangles)
        for (const Vec4& n : t.normal) { put(n.x); put(n.z); put(-n.y); }
    const size_t count = room.triangles.size() * 3;
    const std::string gltf = R"({"asset": {"version": "2.0"}, "extensionsUsed": ["KHR_lights_punctual"],
  "extensions": {"KHR_lights_punctual": {"lights": [{"type": "spot", "intensity": 400, "spot": {"innerConeAngle": 0.3, "outerConeAngle": 0.5}}]}},
  "scenes": [{"nodes": [0, 1]}],
  "nodes": [{"mesh": 0}, {"name": "lamp", "translation": [3, 2.8, -2], "rotation": [-0.7071068, 0, 0, 0.7071068], "extensions": {"KHR_lights_punctual": {"light": 0}}}],
  "materials": [{"name": "plaster", "pbrMetallicRoughness": {"baseColorFactor": [0.7, 0.7, 0.7, 1], "metallicFactor": 0}}],
  "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1}, "material": 0}]}],
  "accessors": [{"bufferView": 0, "componentType": 5126, "count": )" + std::to_string(count) + R"(, "type": "VEC3", "min": [0, 0, -4], "max": [6, 3, 0]},
                {"bufferView": 1, "componentType": 5126, "count": )" + std::to_string(count) + R"(, "type": "VEC3"}],
  "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": )" + std::to_string(normalOffset) + R"(},
                  {"buffer": 0, "byteOffset": )" + std::to_string(normalOffset) + R"(, "byteLength": )" + std::to_string(buffer.size() - normalOffset) + R"(}],
  "buffers": [{"byteLength": )" + std::to_string(buffer.size()) + R"(, "uri": "data:application/octet-stream;base64,)" + base64(buffer) + R"("}]})";
    TempFolder dir;
    writeText(dir.file("room.gltf"), gltf);
    ASSERT_EQ(runImport({dir.file("room.gltf"), dir.file("room.pkg"), "--quality", "draft", "--threads", "2"}), 0);
    std::string error;
    const auto model = readPackage(dir.file("room.pkg"), &error);
    ASSERT_TRUE(model && model->navigation) << error;
    const Vec4 eye = model->navigation->homeView.eye;
    EXPECT_TRUE(eye.x > 0 && eye.x < 600 && eye.y > 0 && eye.y < 400) << "home view outside: " << eye.x << ", " << eye.y;
    EXPECT_NEAR(eye.z, 160.0f, 1.0f);
    EXPECT_EQ(model->navigation->navFlags, SCENE_SKY_BOX);
    // The spot points down from under the ceiling: bright beneath it; two metres aside, outside
    // its cone (29 degrees), only what the walls give back.
    const float below = lightAt(*model, 0, 300, 200, true), aside = lightAt(*model, 0, 500, 200, true);
    EXPECT_GT(below, 150.0f);
    EXPECT_GT(below, 3.0f * aside) << below << " against " << aside;
}
