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
// One flat quad facing up.
ImportMesh floorMesh(const char* name, float x0, float y0, float x1, float y1, float z, uint32_t material);
