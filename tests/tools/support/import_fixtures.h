// Small models written by the importer tests: glTF files with embedded buffers, OBJ files,
// and scenes built in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "scene/model_writer.h"
#include "tools/importer/import_scene.h"

// A fresh folder under the build tree, removed with the object.
struct TempFolder {
    std::filesystem::path path;
    TempFolder();
    ~TempFolder();
    std::string file(const std::string& name) const { return (path / name).string(); }
};

void writeText(const std::string& path, const std::string& text);
std::string base64(const std::vector<uint8_t>& bytes);

// A glTF file with one unit cube mesh (24 vertices, 12 triangles) placed by two nodes,
// a KHR_lights_punctual point light and a camera.
std::string twoCubesGltf();

// Reads a package back through the player's own reader; nothing when it does not read.
std::optional<ModelDescription> readPackage(const std::string& path, std::string* error = nullptr);

// Axis-aligned box mesh (outward faces) for in-memory scenes.
ImportMesh boxMesh(const char* name, Vec4 lo, Vec4 hi, uint32_t material);
// The inside of a box: its six faces facing inwards (a closed single-sided room).
ImportMesh roomMesh(const char* name, Vec4 lo, Vec4 hi, uint32_t material);
// A barrel vault along +y from y 0 to length: a half cylinder of the radius about the y axis
// in strips, facing in and down (as seen from below).
ImportMesh vaultMesh(const char* name, float radius, float length, int strips);
// A groin vault over a square bay 2 radius wide (two barrel vaults crossing, seen from below):
// cells a side, each split along its diagonal so that the groins run along edges; long thin
// triangles near the groins. The triangles come in shuffled order (seed: shuffle).
ImportMesh groinVaultMesh(const char* name, float radius, int cells, unsigned shuffle);
// One flat quad facing up.
ImportMesh floorMesh(const char* name, float x0, float y0, float x1, float y1, float z, uint32_t material);

// Light-map value (sum of r, g, b) of a unit at a world point (x, y) on the first of its mesh's
// triangles above or below it; with upOnly, only triangles that face up (+z) count.
float lightAt(const ModelDescription& model, size_t unit, float x, float y, bool upOnly = false);
