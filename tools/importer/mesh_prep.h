// Clean-up shared by the readers: finite checks, degenerate triangles, missing normals and the
// reversed copies of double-sided surfaces.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/importer/import_scene.h"

// Triangles whose area is below this (in the mesh's own units squared) are dropped.
inline constexpr float DEGENERATE_AREA = 1e-10f;

// Fills every corner normal of zero length with the angle-weighted average of the face normals
// around that corner whose angle to the corner's own face stays below creaseDegrees.
void computeMissingNormals(std::vector<ImportTriangle>& triangles, float creaseDegrees = 40.0f);

// Drops triangles of (nearly) zero area. Answers the number dropped.
size_t dropDegenerateTriangles(ImportMesh& mesh);

// Answers false (with a message) when a position, normal or coordinate is not finite.
bool checkFinite(const ImportMesh& mesh, std::string& error);

// Appends a reversed copy of every triangle whose material is double-sided, so that its back
// is seen and lit as well.
void addBackFaces(ImportMesh& mesh, const std::vector<ImportMaterial>& materials);

// Unit face normal and twice the area of a triangle.
Vec4 faceNormal(const Vec4 p[3], float* doubleArea = nullptr);
