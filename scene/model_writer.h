// Writing models: the authoring direction of the model sections.
//
// A ModelDescription holds a model in the meaning the reader gives it in memory (light colours
// as the renderer uses them, probe radii, material layout 240 fields, triangles in their
// in-memory form). writeModel stores it in any format version and material layout, converting
// to the older layouts on the way: light colours are divided by the old 0.08 scale, and what an
// older layout cannot hold (probe radius and level, unit level offsets, material colours B and
// C, animation frames) is dropped. Reading a written model therefore gives back the same
// records, except for what the chosen version cannot carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/vec.h"
#include "scene/mesh.h"
#include "scene/model_format.h"
#include "scene/navigation.h"
#include "scene/records.h"

struct ContentArchive;

// Pixel bytes that follow a slot's record. The record's pixels word is written non-zero when
// bytes are given or when announced is set (so that a damaged slot can be described).
struct SlotPixels {
    std::vector<uint8_t> bytes;
    bool announced = false;

    bool present() const { return announced || !bytes.empty(); }
};

struct MaterialDescription {
    Material record{};   // the slots' pixels pointers are not used
    SlotPixels pixelsA, pixelsB;
};

struct MeshDescription {
    int32_t word0 = 0, word1 = 0, word3 = 0;   // carried unchanged
    std::vector<Triangle> triangles;
};

struct UnitDescription {
    Unit record{};   // frontBatches, backBatches, probe and inverseTransform are not stored
    SlotPixels pixelsA, pixelsB;
};

struct SkyBoxDescription {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;   // six faces of width x height RGBA: +X, -X, +Y, -Y, +Z, -Z
};

// A navigation record with workable settings: record size 3488, a home view at (0, -10, 2)
// looking along +y, grey default colours, a view distance of 200, no scenes.
NavigationRecord defaultNavigation();

struct ModelDescription {
    int version = 22;                              // 10, 20, 21 or 22
    int32_t materialLayout = MATERIAL_LAYOUT_240;  // 176, 208 or 240
    std::optional<RecordSizes> recordSizes;        // stored instead of the version's own table

    bool lightsSection = true;                     // "lights" is the one optional model section
    std::vector<Light> lights{Light{}};            // record 0 included: it means "no light"
    std::vector<IrrCacheRecord> probes{IrrCacheRecord{}};   // "irrcache", record 0 included
    std::vector<MaterialDescription> materials;    // the file's material i is material i + 2
    std::vector<MeshDescription> meshes;
    std::vector<UnitDescription> units;

    std::optional<NavigationRecord> navigation{defaultNavigation()};
    std::optional<int32_t> navigationBytes;        // bytes stored; default: its recordSize
    std::optional<SceneTiming> sceneTimes;
    std::optional<int32_t> sceneTimesBytes;        // bytes stored; default: 268
    std::optional<std::vector<uint8_t>> watermark; // encoded image
    std::optional<std::string> url;                // stored with its terminating NUL
    std::optional<SkyBoxDescription> skyBox;

    // Section names left out, and sections stored after the model's own, byte for byte (a
    // name stored again replaces the earlier section for every reader).
    std::vector<std::string> omitSections;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> extraSections;
};

// The display sections after the model sections, in the order they are stored.
inline constexpr std::string_view MODEL_SECTION_NAMES[] = {
    "version", "lights", "irrcache", "materials", "geometry", "units",
    "navigation", "scenetimes", "watermark", "URL", "skybox"};

// Adding records; each answers the index by which triangles and units refer to the record.
int32_t addLight(ModelDescription& model, const Vec4& position, const Vec4& colour);
int32_t addProbe(ModelDescription& model, const Vec4& position, float radius = OLD_PROBE_RADIUS, int32_t minLevel = 0);
int32_t addMaterial(ModelDescription& model, const Vec4& colour, uint32_t flags = 0);
int32_t addMesh(ModelDescription& model, std::vector<Triangle> triangles);
int32_t addUnit(ModelDescription& model, int32_t geometry, const Mat4& transform = Mat4::identity(),
                int32_t material = 1);
// Appends a scene to the navigation record (at most 32); answers its index or -1.
int32_t addScene(ModelDescription& model, std::string_view name, const Vec4& eye, const Vec4& direction,
                 float fov = 60.0f);

// A material record with plain settings: white slots of scale 1, programs 0 and 1, params
// 1, 1, 0, 0, colour C white.
Material plainMaterial(const Vec4& colour, uint32_t flags = 0);
// A triangle with flat normals toward (p1 - p0) x (p2 - p0), both sides of one material,
// texture coordinates from x and y and light-map coordinates 0.
Triangle makeTriangle(const Vec4& p0, const Vec4& p1, const Vec4& p2, uint32_t material);
Mat4 translation(float x, float y, float z);
Mat4 scaling(float x, float y, float z);
Mat4 rotationZ(float degrees);

// One section's bytes as the model's version stores them; nothing when the model has no such
// section, or when it cannot be stored (a version or layout that does not exist, a material
// index above 65535).
std::optional<std::vector<uint8_t>> encodeModelSection(const ModelDescription& model, std::string_view name);

// Stores every section of the model in an open archive; false when the description cannot be
// stored or the archive refuses a section.
bool writeModel(ContentArchive& archive, const ModelDescription& model);

enum class ModelFileKind { Package, Archive };
// Writes a new file holding the model: a password-protected package, or the plain archive.
bool writeModelFile(const char* path, const ModelDescription& model, ModelFileKind kind = ModelFileKind::Package);

// Reads the model sections of an archive back into a description without building anything
// (for converting between versions). Every count, size and index is checked as the reader does;
// on failure answers nothing and sets error.
std::optional<ModelDescription> readModelDescription(ContentArchive& archive, std::string* error = nullptr);
