/*
 * Fills an engine's ModelStore in code: addMesh builds a Geometry from triangles and addUnit
 * places it by its index, so a mesh comes before its units and several units can share one.
 * addUnit also allocates the unit's batch arrays and runs setKeys with zero keys; a later setKeys
 * replaces them with others. buildInteriorScene strings these calls together for a grid of rooms,
 * and the destructor frees what they allocated.
 */
#include "raycast/support/scene_fixture.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "raycast/draw_batching.h"
#include "raycast/mesh_build.h"
#include "raycast/scene_prepare.h"

// Needs an axis of non-zero length, as it is normalised first. For 90 degrees about z, c is about
// 0 and s is 1, which sets m[1] to 1 and m[4] to -1: x turns to y.
Mat4 rotationAbout(Vec4 axis, float degrees) {
    axis = scale3(axis, 1.0f / length3(axis));
    const float a = degrees * 3.14159265f / 180.0f, c = std::cos(a), s = std::sin(a), k = 1.0f - c;
    Mat4 m = Mat4::identity();
    m.m[0] = c + axis.x * axis.x * k;
    m.m[1] = axis.y * axis.x * k + axis.z * s;
    m.m[2] = axis.z * axis.x * k - axis.y * s;
    m.m[4] = axis.x * axis.y * k - axis.z * s;
    m.m[5] = c + axis.y * axis.y * k;
    m.m[6] = axis.z * axis.y * k + axis.x * s;
    m.m[8] = axis.x * axis.z * k + axis.y * s;
    m.m[9] = axis.y * axis.z * k - axis.x * s;
    m.m[10] = c + axis.z * axis.z * k;
    return m;
}

// Divides the cofactors of the upper 3 x 3 part by its determinant, in double until the final
// rounding. A transform that flattens an axis has det 0 and no inverse, and the bottom row is
// taken as 0 0 0 1.
Mat4 affineInverse(const Mat4& m) {
    const double a = m.m[0], b = m.m[4], c = m.m[8];
    const double d = m.m[1], e = m.m[5], f = m.m[9];
    const double g = m.m[2], h = m.m[6], i = m.m[10];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    const double inv[9] = {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
                           (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
                           (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
    Mat4 r = Mat4::identity();
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) r.m[col * 4 + row] = float(inv[row * 3 + col]);
    // The new translation is the old one sent through the inverse and negated: scale 2 with offset
    // 6 gives 0.5 and -3, so 8 goes back to 1.
    for (int row = 0; row < 3; ++row)
        r.m[12 + row] = float(-(inv[row * 3] * m.m[12] + inv[row * 3 + 1] * m.m[13] + inv[row * 3 + 2] * m.m[14]));
    return r;
}

SceneFixture::SceneFixture(size_t extraMaterials) : engine(std::make_unique<Engine>()) {
    MaterialTable table(2 + extraMaterials);
    for (const Material& m : table.materials) engine->store.materials.append(m);
    engine->store.materialTable = engine->store.materials.storage;
    engine->store.lights.append(Light{});
    engine->store.irradiance.append(IrrCacheRecord{});
    engine->store.farDistance = 1000.0f;
}

SceneFixture::~SceneFixture() {
    ModelStore& s = engine->store;
    releaseSceneBvh(engine->store);
    releaseUnitOrder(engine->store);
    // The batch arrays come from calloc in addUnit, hence free; the geometries come from new in
    // addMesh and go once per entry, however many units use them.
    for (Unit& u : s.units.items()) {
        std::free(u.frontBatches);
        std::free(u.backBatches);
    }
    for (GeometryEntry& g : s.geometries.items()) {
        releaseGeometry(*g.mesh);
        delete g.mesh;
    }
    for (Reflector& r : s.reflectors.items()) delete r.vertexList;
}

int32_t SceneFixture::addMesh(const std::vector<Triangle>& triangles) {
    ModelStore& s = engine->store;
    // Read again for each mesh, since materials appended after the constructor may have moved the
    // storage.
    s.materialTable = s.materials.storage;
    auto* g = new Geometry();
    buildGeometry(*g, triangles.data(), int32_t(triangles.size()), &s.materialTable);
    s.geometries.append(GeometryEntry{0, 0, g, 0});
    return int32_t(s.geometries.count - 1);
}

int32_t SceneFixture::addUnit(int32_t geometry, const Mat4& transform, uint32_t flags, int32_t material) {
    ModelStore& s = engine->store;
    Unit u;
    std::memset(static_cast<void*>(&u), 0, sizeof u);
    u.geometry = geometry;
    u.transform = transform;
    u.inverseTransform = affineInverse(transform);
    u.unitFlags = flags;
    u.material = material;
    u.cullFace = 1029;
    const int32_t n = s.geometries[uint32_t(geometry)].mesh->triangleCount;
    u.frontBatches = static_cast<DrawBatch*>(std::calloc(size_t(std::max(n, 1)), sizeof(DrawBatch)));
    u.backBatches = static_cast<DrawBatch*>(std::calloc(size_t(std::max(n, 1)), sizeof(DrawBatch)));
    s.units.append(u);
    // setKeys looks the unit up in the store, so it can run only after the append.
    const int32_t index = int32_t(s.units.count - 1);
    setKeys(index, std::vector<uint32_t>(size_t(n), 0u), std::vector<uint32_t>(size_t(n), 0u));
    return index;
}

// Passes on the Geometry itself, so any change of triangle order holds for each unit that shares
// the mesh. Both vectors need one key per triangle, as no length goes with them.
void SceneFixture::setKeys(int32_t unit, const std::vector<uint32_t>& frontKeys, const std::vector<uint32_t>& backKeys) {
    Unit& u = engine->store.units[uint32_t(unit)];
    Geometry& g = *engine->store.geometries[uint32_t(u.geometry)].mesh;
    resortForUnit(g, u.frontBatches, frontKeys.data(), u.backBatches, backKeys.data());
}

std::vector<Box3> buildInteriorScene(SceneFixture& f, const InteriorLayout& layout, uint32_t seed) {
    std::mt19937 rng(seed);
    const auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    const std::vector<std::vector<Triangle>> pieces = interiorPieces(seed);
    std::vector<int32_t> mesh;
    for (const auto& p : pieces) mesh.push_back(f.addMesh(p));
    // Furniture by frequency: chairs, tables, plants, shelves, lamps, sofas.
    const int32_t choices[] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 6, 6, 6, 6, 3, 3, 4, 5};
    std::vector<Box3> rooms;
    const float sizeX = 6.0f, sizeY = 5.0f, height = 3.0f;
    for (int z = 0; z < layout.floors; ++z)
        for (int y = 0; y < layout.roomsY; ++y)
            for (int x = 0; x < layout.roomsX; ++x) {
                const float ox = float(x) * sizeX, oy = float(y) * sizeY, oz = float(z) * height;
                // Room shells: plain, turned half way about their centre, or mirrored in x.
                Mat4 shell = translation(ox, oy, oz);
                const int kind = int(rng() % 3);
                // The half turn takes 0 to 6 by 0 to 5 into -6 to 0 by -5 to 0, and the shift by
                // the room size brings the shell back onto its cell.
                if (kind == 1) shell = multiply(translation(ox + sizeX, oy + sizeY, oz), rotationZ(180));
                if (kind == 2) shell = multiply(translation(ox + sizeX, oy, oz), scaling(-1, 1, 1));
                f.addUnit(mesh[0], shell);
                rooms.push_back(Box3{v3(ox + 0.2f, oy + 0.2f, oz + 0.05f), v3(ox + sizeX - 0.2f, oy + sizeY - 0.2f, oz + height - 0.05f)});
                for (int k = 0; k < layout.furniturePerRoom; ++k) {
                    // Repeated entries weight the draw: piece 2 fills 9 of the 21 slots.
                    const int32_t piece = choices[rng() % (sizeof choices / sizeof choices[0])];
                    const float s = uniform(0.8f, 1.2f);
                    // Scaling comes first, so the extra stretch of 0.9 to 1.1 runs along the
                    // piece's own x axis, whatever the turn.
                    const Mat4 place = multiply(
                        translation(ox + uniform(0.8f, sizeX - 0.8f), oy + uniform(0.8f, sizeY - 0.8f), oz),
                        multiply(rotationZ(uniform(0.0f, 360.0f)), scaling(s * uniform(0.9f, 1.1f), s, s)));
                    f.addUnit(mesh[size_t(piece)], place);
                }
            }
    return rooms;
}

std::vector<Triangle> SceneFixture::worldTriangles(int32_t unit) const {
    const Unit& u = engine->store.units[uint32_t(unit)];
    const Geometry& g = *engine->store.geometries[uint32_t(u.geometry)].mesh;
    // Works on a copy in the mesh's current order; only the corners are moved, while normals stay
    // in mesh space.
    std::vector<Triangle> out(g.triangles, g.triangles + g.triangleCount);
    for (Triangle& t : out)
        for (Vec4& p : t.position) p = transformPoint(u.transform, p);
    return out;
}
