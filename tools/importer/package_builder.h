// Turns an ImportScene into a model description the player reads: materials with their
// programs and flags, meshes with generated light-map charts, units with baked light maps,
// lights, probes over the walkable space, saved views, a home view and navigation settings
// from the model's size; and writes it as a package without ever leaving half a file.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "scene/model_writer.h"
#include "tools/importer/baker.h"
#include "tools/importer/import_scene.h"

// Formats' limits: a key byte names at most 255 lights or probes besides record 0, and a
// mesh hierarchy leaf addresses triangles with 22 bits.
inline constexpr size_t MAX_MODEL_LIGHTS = 255;
inline constexpr size_t MAX_MODEL_PROBES = 255;
inline constexpr size_t MAX_MESH_TRIANGLES = size_t(1) << 22;
inline constexpr size_t MAX_MODEL_MATERIALS = 65535 - 2;
// Probes placed over the floors: many when curved reflective surfaces use them, a few else.
inline constexpr size_t PROBES_FOR_REFLECTIONS = 64;
inline constexpr size_t PROBES_WITHOUT_REFLECTIONS = 8;

struct BuildOptions {
    float texelSize = 10.0f;      // world units (centimetres) per light-map texel
    BakeSettings bake;
    std::string url;              // watermark link; empty: the player's default
    bool skyBox = true;           // add the generated sky box
    float probeSpacing = 400.0f;  // first grid spacing tried for the probes
};

struct BuildReport {
    size_t meshes = 0, units = 0, triangles = 0, materials = 0, lights = 0, probes = 0, views = 0;
    size_t lightmapTexels = 0;
    BakeStats bake;
};

// Answers false with one line in error when a model of these sizes cannot be stored.
bool checkModelLimits(size_t lights, size_t materials, const std::vector<std::pair<std::string, size_t>>& meshTriangles,
                      std::string& error);

// Answers false with one line in error when the scene cannot be stored.
bool buildModel(ImportScene& scene, const BuildOptions& options, ModelDescription& out, BuildReport& report,
                std::string& error);

// Writes the package next to its final name and renames it into place when complete.
bool writePackageAtomically(const std::string& path, const ModelDescription& model, std::string& error);

// Six faces of a daylight sky: blue above, light haze at the horizon, grey ground.
SkyBoxDescription makeSkyBox(int size, const Vec4& sunDir);
