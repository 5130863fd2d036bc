// The model readers: glTF 2.0 (.gltf, .glb) and Wavefront OBJ (with .mtl) into an ImportScene
// in the player's world (centimetres, z up).
#pragma once

#include <string>

#include "tools/importer/import_scene.h"

struct ReadOptions {
    float scale = 100.0f;       // file units to centimetres (default: the file is in metres)
    bool objZUp = false;        // OBJ files are y-up unless told otherwise
    bool singleSided = false;   // ignore double-sided flags (closed models need no back faces)
    std::string lightmapPath;   // light map that goes with TEXCOORD_1 of a glTF file
};

// Each answers false with one line of explanation in error.
bool readGltf(const std::string& path, const ReadOptions& options, ImportScene& scene, std::string& error);
bool readObj(const std::string& path, const ReadOptions& options, ImportScene& scene, std::string& error);

// Picks the reader by the file's extension (and, for glTF, its contents).
bool readModelFile(const std::string& path, const ReadOptions& options, ImportScene& scene, std::string& error);

// Shared by both readers after reading: drops degenerate triangles, computes missing normals,
// adds back faces, and checks that something is left to show.
bool finishImportedMeshes(ImportScene& scene, const ReadOptions& options, std::string& error);
