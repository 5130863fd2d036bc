/*
 * Prepares triangle lists for the rest of the import: it rejects values that are not finite,
 * removes slivers, fills in absent normals and adds reversed copies of two-sided surfaces. The
 * steps build on each other, since welding by rounded position needs finite coordinates, averaging
 * needs faces with a real direction, and a reversed copy negates normals that must already exist.
 * Tolerances derive from the mesh's largest extent, so they grow and shrink with the model.
 * Triangles carry their own corners, so neighbours are found through a temporary map keyed by
 * position.
 */
#include "tools/importer/mesh_prep.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

Vec4 faceNormal(const Vec4 p[3], float* doubleArea) {
    Vec4 n = cross3(sub3(p[1], p[0]), sub3(p[2], p[0]));
    const float len = length3(n);
    if (doubleArea) *doubleArea = len;
    // A zero length cannot be divided by, so a face without area gets a fixed unit z normal;
    // callers that must tell the difference read doubleArea.
    return len > 0.0f ? scale3(n, 1.0f / len) : Vec4{0.0f, 0.0f, 1.0f, 0.0f};
}

namespace {

struct PositionKey {
    int64_t x, y, z;
    bool operator==(const PositionKey&) const = default;
};

struct PositionKeyHash {
    size_t operator()(const PositionKey& k) const {
        uint64_t h = uint64_t(k.x) * 0x9E3779B97F4A7C15ull;
        h ^= uint64_t(k.y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
        h ^= uint64_t(k.z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
        return size_t(h);
    }
};

// Welds positions on a grid relative to the mesh size, so that corners written twice by the
// exporter (with different normals or texture coordinates) count as one.
PositionKey keyOf(const Vec4& p, float cell) {
    return {int64_t(std::llround(p.x / cell)), int64_t(std::llround(p.y / cell)), int64_t(std::llround(p.z / cell))};
}

float meshExtent(const std::vector<ImportTriangle>& triangles) {
    Box3 box;
    for (const ImportTriangle& t : triangles)
        for (const Vec4& p : t.position) growBox(box, p);
    // With no points the box has no usable size. This 1, like the 1e-6 floor below, keeps the grid
    // cell in computeMissingNormals above zero, because keyOf divides by it.
    if (triangles.empty()) return 1.0f;
    return std::max({box.max.x - box.min.x, box.max.y - box.min.y, box.max.z - box.min.z, 1e-6f});
}

float cornerAngle(const Vec4 p[3], int k) {
    const Vec4 a = sub3(p[(k + 1) % 3], p[k]);
    const Vec4 b = sub3(p[(k + 2) % 3], p[k]);
    const float la = length3(a), lb = length3(b);
    if (la <= 0.0f || lb <= 0.0f) return 0.0f;
    // Rounding can push the cosine of a nearly flat corner just past 1, where acos would give NaN
    // and spoil the whole sum.
    return std::acos(std::clamp(dot3(a, b) / (la * lb), -1.0f, 1.0f));
}

}  // namespace

void computeMissingNormals(std::vector<ImportTriangle>& triangles, float creaseDegrees) {
    bool missing = false;
    for (const ImportTriangle& t : triangles)
        for (const Vec4& n : t.normal) missing |= dot3(n, n) < 1e-12f;
    if (!missing) return;

    const float cell = meshExtent(triangles) * 1e-6f;
    std::vector<Vec4> faces(triangles.size());
    std::unordered_map<PositionKey, std::vector<uint32_t>, PositionKeyHash> around;
    around.reserve(triangles.size() * 2);
    for (size_t i = 0; i < triangles.size(); ++i) {
        faces[i] = faceNormal(triangles[i].position);
        // One number holds triangle and corner: corner 2 of triangle 5 is stored as 17, and below
        // 17 / 3 gives 5 and 17 % 3 gives 2.
        for (int k = 0; k < 3; ++k) around[keyOf(triangles[i].position[k], cell)].push_back(uint32_t(i * 3 + k));
    }
    const float creaseCos = std::cos(creaseDegrees * PI / 180.0f);
    for (size_t i = 0; i < triangles.size(); ++i) {
        ImportTriangle& t = triangles[i];
        for (int k = 0; k < 3; ++k) {
            if (dot3(t.normal[k], t.normal[k]) >= 1e-12f) continue;
            Vec4 sum{};
            for (uint32_t corner : around[keyOf(t.position[k], cell)]) {
                const uint32_t j = corner / 3;
                // At the default 40 degrees the limit is about 0.766, so two cube sides at a right
                // angle (dot 0) do not blend and the edge stays hard.
                if (dot3(faces[j], faces[i]) < creaseCos) continue;
                // Weighting by angle makes the result independent of how a flat side is cut: two
                // 45 degree corners count as much as one of 90.
                sum = add3(sum, scale3(faces[j], cornerAngle(triangles[j].position, int(corner % 3))));
            }
            t.normal[k] = normalised3(sum, faces[i]);
        }
    }
}

size_t dropDegenerateTriangles(ImportMesh& mesh) {
    const float extent = meshExtent(mesh.triangles);
    const float minDoubleArea = 2.0f * DEGENERATE_AREA * extent * extent;
    const size_t before = mesh.triangles.size();
    std::erase_if(mesh.triangles, [&](const ImportTriangle& t) {
        float doubleArea = 0.0f;
        faceNormal(t.position, &doubleArea);
        // For an extent of 100 the limit on the doubled area is 2e-6. The negated comparison also
        // drops a triangle whose area is NaN.
        return !(doubleArea > minDoubleArea);
    });
    return before - mesh.triangles.size();
}

bool checkFinite(const ImportMesh& mesh, std::string& error) {
    for (const ImportTriangle& t : mesh.triangles) {
        for (int k = 0; k < 3; ++k) {
            const float values[] = {t.position[k].x, t.position[k].y, t.position[k].z, t.normal[k].x,
                                    t.normal[k].y,   t.normal[k].z,   t.uv[k][0],      t.uv[k][1],
                                    t.lightmapUv[k][0], t.lightmapUv[k][1]};
            for (float v : values) {
                if (!std::isfinite(v)) {
                    error = "mesh '" + mesh.name + "' has a coordinate that is not a finite number";
                    return false;
                }
            }
        }
    }
    return true;
}

void addBackFaces(ImportMesh& mesh, const std::vector<ImportMaterial>& materials) {
    // The count is fixed before the loop because push_back grows the list, and the copies must not
    // be reversed again.
    const size_t count = mesh.triangles.size();
    for (size_t i = 0; i < count; ++i) {
        const ImportTriangle& t = mesh.triangles[i];
        if (t.material >= materials.size() || !materials[t.material].doubleSided) continue;
        ImportTriangle r = t;
        for (int k = 0; k < 3; ++k) {
            // Corners 0, 1, 2 are read as 2, 1, 0, which turns the winding round while each corner
            // keeps its own normal and coordinates.
            const int s = 2 - k;
            r.position[k] = t.position[s];
            r.normal[k] = scale3(t.normal[s], -1.0f);
            r.uv[k][0] = t.uv[s][0];
            r.uv[k][1] = t.uv[s][1];
            r.lightmapUv[k][0] = t.lightmapUv[s][0];
            r.lightmapUv[k][1] = t.lightmapUv[s][1];
        }
        mesh.triangles.push_back(r);
    }
}
