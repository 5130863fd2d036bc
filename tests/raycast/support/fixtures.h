// Triangles, meshes and generated interiors made directly in code for the ray-casting tests and
// benchmarks.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "common/vec.h"
#include "scene/mesh.h"
#include "scene/records.h"

inline Vec4 v3(float x, float y, float z) { return {x, y, z, 0.0f}; }

// A triangle with the given corners and materials; normals point to its front side and texA[0].x
// carries tag, so tests can tell triangles apart after the build reorders them.
Triangle makeTriangle(const Vec4& p0, const Vec4& p1, const Vec4& p2, uint32_t frontMaterial = 2,
                      uint32_t backMaterial = 2, float tag = 0.0f);
inline float triangleTag(const Triangle& t) { return t.texA[0].x; }

// The twelve triangles of an axis-aligned box, front sides outward.
void appendBox(std::vector<Triangle>& out, const Vec4& lo, const Vec4& hi, uint32_t material = 2);
// A rectangle in the plane z = height, split into nx * ny quads (two triangles each), front up.
void appendFloor(std::vector<Triangle>& out, float x0, float y0, float x1, float y1, float height, int nx, int ny,
                 uint32_t material = 2, bool faceDown = false);
// An upright cylinder of segments sides (two triangles each) and two caps.
void appendCylinder(std::vector<Triangle>& out, const Vec4& base, float radius, float height, int segments,
                    uint32_t material = 2);

// A generated interior of at least targetTriangles triangles: rooms on a grid with tessellated
// floors and ceilings, thin walls with door gaps, furniture boxes and lamps.
std::vector<Triangle> generateInterior(size_t targetTriangles, uint32_t seed, uint32_t materialCount = 8);
// Meshes of a furnished interior to be placed as units: room shells, tables, chairs, shelves,
// lamps, sofas and plants of a few hundred to a few thousand triangles each.
std::vector<std::vector<Triangle>> interiorPieces(uint32_t seed);

// Tags every triangle with its index (see triangleTag).
void tagInOrder(std::vector<Triangle>& triangles);

// A Geometry built from triangles that releases itself.
struct GeometryDeleter {
    void operator()(Geometry* g) const;
};
using OwnedGeometry = std::unique_ptr<Geometry, GeometryDeleter>;
OwnedGeometry buildMesh(const std::vector<Triangle>& triangles, Material* const* materialTable = nullptr);

// A material table: index 0 and 1 default, then count - 2 more with the given flags (all 0 unless
// set afterwards through materials).
struct MaterialTable {
    std::vector<Material> materials;
    Material* base = nullptr;

    explicit MaterialTable(size_t count);
    Material* const* table() {
        base = materials.data();
        return &base;
    }
};
