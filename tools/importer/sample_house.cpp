/*
 * Builds a furnished two-storey house with garden, lamps, textures and saved views as an
 * ImportScene, entirely from code. MeshBuilder turns quads, boxes and walls with openings into
 * triangles; addMesh moves the finished mesh into the scene and instance places it by index.
 * Materials name textures by their position in the scene, and triangles name materials by their
 * SampleMaterial value. Many positions are literals that fit the plan constants, so moving a wall
 * or floor means adjusting the parts that touch it. Once the meshes exist, a last pass gives the
 * double-sided glass its reverse triangles.
 */
#include "tools/importer/sample_house.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {


// Material indices of the sample.
enum SampleMaterial : uint32_t {
    // The values index scene.materials directly, and MATERIAL_COUNT sizes that vector, so it has
    // to stay last. A name added before it also needs an entry in addMaterials; otherwise its slot
    // keeps the default ImportMaterial.
    PLASTER, RENDER, WOOD_FLOOR, STONE_FLOOR, GRASS, ROOF, WOOD, FABRIC, MIRROR, GLASS, LAMP,
    TILES, STAIR, FRAME, BEDCOVER, COUNTER, PATH, MATERIAL_COUNT
};

// An opening in a wall. For wall(), u is measured from the wall's start; pane() in buildShell
// reads the same fields as world x or y, which is why the west and east lists are shifted by T
// before they reach wall().
struct Rect {
    float u0, u1, z0, z1;
};

Vec4 v(float x, float y, float z) { return {x, y, z, 0.0f}; }

struct MeshBuilder {
    ImportMesh mesh;
    explicit MeshBuilder(const char* name) { mesh.name = name; }

    // A quad from four corners in order around it, turned so that it faces `facing`; texture
    // coordinates are world-planar at texScale units per repeat.
    void quad(Vec4 a, Vec4 b, Vec4 c, Vec4 d, const Vec4& facing, uint32_t material, float texScale = 100.0f) {
        // The winding decides the normal, and callers pass corners in either direction. When the
        // normal points away from facing, swapping b and d reverses the ring to a, d, c, b, and
        // the stored normal is flipped to agree. This relies on flat quads; both triangles share
        // the one normal.
        Vec4 n = cross3(sub3(b, a), sub3(c, a));
        if (dot3(n, facing) < 0.0f) {
            std::swap(b, d);
            n = scale3(n, -1.0f);
        }
        const float len = length3(n);
        if (len <= 0.0f) return;
        n = scale3(n, 1.0f / len);
        // Texture axes in the quad's plane, aligned with the world where possible.
        Vec4 up = std::fabs(n.z) > 0.9f ? v(0, 1, 0) : v(0, 0, 1);
        // Crossing with a vector parallel to n would give zero length and break the division
        // below, hence the different up for floors and ceilings. For a wall facing -y, n is (0,
        // -1, 0), uAxis becomes +x and vAxis +z.
        Vec4 uAxis = cross3(up, n);
        uAxis = scale3(uAxis, 1.0f / length3(uAxis));
        const Vec4 vAxis = cross3(n, uAxis);
        const Vec4 corners[4] = {a, b, c, d};
        const int order[2][3] = {{0, 1, 2}, {0, 2, 3}};
        for (const auto& o : order) {
            ImportTriangle t;
            t.material = material;
            for (int k = 0; k < 3; ++k) {
                const Vec4& p = corners[o[k]];
                t.position[k] = p;
                t.normal[k] = n;
                // Coordinates come from the position alone, so adjoining quads in one plane with
                // the same scale continue the pattern without a jump. On a wall facing -y at
                // texScale 100, x from 100 to 300 gives u from 1 to 3, and z = 50 gives v = -0.5;
                // the minus makes v grow downwards.
                t.uv[k][0] = dot3(p, uAxis) / texScale;
                t.uv[k][1] = -dot3(p, vAxis) / texScale;
            }
            mesh.triangles.push_back(t);
        }
    }

    // An axis-aligned box; skip bit i leaves out face i (-x, +x, -y, +y, -z, +z).
    void box(Vec4 lo, Vec4 hi, uint32_t material, float texScale = 100.0f, unsigned skip = 0) {
        // Corners 0 to 3 run around the bottom and 4 to 7 stand above them in the same order.
        // Callers combine the skip bits for faces hidden by a neighbour: 16 drops the bottom, 32
        // the top, 48 both.
        const Vec4 p[8] = {v(lo.x, lo.y, lo.z), v(hi.x, lo.y, lo.z), v(hi.x, hi.y, lo.z), v(lo.x, hi.y, lo.z),
                           v(lo.x, lo.y, hi.z), v(hi.x, lo.y, hi.z), v(hi.x, hi.y, hi.z), v(lo.x, hi.y, hi.z)};
        if (!(skip & 1)) quad(p[0], p[3], p[7], p[4], v(-1, 0, 0), material, texScale);
        if (!(skip & 2)) quad(p[1], p[2], p[6], p[5], v(1, 0, 0), material, texScale);
        if (!(skip & 4)) quad(p[0], p[1], p[5], p[4], v(0, -1, 0), material, texScale);
        if (!(skip & 8)) quad(p[3], p[2], p[6], p[7], v(0, 1, 0), material, texScale);
        if (!(skip & 16)) quad(p[0], p[1], p[2], p[3], v(0, 0, -1), material, texScale);
        if (!(skip & 32)) quad(p[4], p[5], p[6], p[7], v(0, 0, 1), material, texScale);
    }

    // A straight wall from `start` along the x or y axis, `length` long and `thickness` thick,
    // from height z0 to z1, with rectangular openings (u along the wall, z absolute). Each side
    // gets its own material; reveals and ends take the inner one.
    void wall(Vec4 start, bool alongX, float length, float thickness, float z0, float z1, const std::vector<Rect>& holes,
              uint32_t materialMinus, uint32_t materialPlus) {
        const Vec4 dir = alongX ? v(1, 0, 0) : v(0, 1, 0);
        const Vec4 perp = alongX ? v(0, 1, 0) : v(1, 0, 0);
        // side is -1 or 1 and moves half the thickness across the wall, so start lies on the
        // centre line. No faces close the top and bottom edges, so the caller has to hide them
        // against the ground, a slab, the roof or the next storey.
        auto at = [&](float u, float side, float z) {
            return add3(add3(start, scale3(dir, u)), add3(scale3(perp, side * thickness * 0.5f), v(0, 0, z)));
        };
        // The edges of all openings cut the wall into a grid in which each cell is wholly solid or
        // wholly open. The ground floor's south wall gets 7 columns and 5 rows; 6 of the 35 cells
        // fall in its door and two windows, which leaves 29 cells with a quad on both sides.
        std::vector<float> us{0.0f, length}, zs{z0, z1};
        for (const Rect& h : holes) {
            us.push_back(h.u0);
            us.push_back(h.u1);
            zs.push_back(h.z0);
            zs.push_back(h.z1);
        }
        std::sort(us.begin(), us.end());
        us.erase(std::unique(us.begin(), us.end()), us.end());
        std::sort(zs.begin(), zs.end());
        zs.erase(std::unique(zs.begin(), zs.end()), zs.end());
        auto inHole = [&](float u, float z) {
            for (const Rect& h : holes)
                if (u > h.u0 && u < h.u1 && z > h.z0 && z < h.z1) return true;
            return false;
        };
        for (size_t i = 0; i + 1 < us.size(); ++i)
            for (size_t j = 0; j + 1 < zs.size(); ++j) {
                // The midpoint is tested because it cannot lie on an opening's edge: every edge is
                // a grid line.
                if (inHole(0.5f * (us[i] + us[i + 1]), 0.5f * (zs[j] + zs[j + 1]))) continue;
                for (float side : {-1.0f, 1.0f})
                    quad(at(us[i], side, zs[j]), at(us[i + 1], side, zs[j]), at(us[i + 1], side, zs[j + 1]), at(us[i], side, zs[j + 1]),
                         scale3(perp, side), side < 0 ? materialMinus : materialPlus);
            }
        const uint32_t inner = materialPlus;
        for (const Rect& h : holes) {
            quad(at(h.u0, -1, h.z0), at(h.u0, 1, h.z0), at(h.u0, 1, h.z1), at(h.u0, -1, h.z1), dir, inner);
            quad(at(h.u1, -1, h.z0), at(h.u1, 1, h.z0), at(h.u1, 1, h.z1), at(h.u1, -1, h.z1), scale3(dir, -1), inner);
            // An opening that reaches the wall's base or top gets no sill or lintel there. The
            // inner doors use this by starting 1 below the base.
            if (h.z0 > z0) quad(at(h.u0, -1, h.z0), at(h.u1, -1, h.z0), at(h.u1, 1, h.z0), at(h.u0, 1, h.z0), v(0, 0, 1), inner);
            if (h.z1 < z1) quad(at(h.u0, -1, h.z1), at(h.u1, -1, h.z1), at(h.u1, 1, h.z1), at(h.u0, 1, h.z1), v(0, 0, -1), inner);
        }
        quad(at(0, -1, z0), at(0, 1, z0), at(0, 1, z1), at(0, -1, z1), scale3(dir, -1), inner);
        quad(at(length, -1, z0), at(length, 1, z0), at(length, 1, z1), at(length, -1, z1), dir, inner);
    }
};

// Turns counter-clockwise about z, seen from above, and then moves. The matrix is stored by
// columns, with the translation in m[12] to m[14]. place(760, 300, 5, 180) takes a chair's local
// point (0, 20, 0) to (760, 280, 5).
Mat4 place(float x, float y, float z, float degrees = 0.0f) {
    Mat4 m = Mat4::identity();
    const float a = degrees * PI / 180.0f;
    m.m[0] = std::cos(a);
    m.m[1] = std::sin(a);
    m.m[4] = -std::sin(a);
    m.m[5] = std::cos(a);
    m.m[12] = x;
    m.m[13] = y;
    m.m[14] = z;
    return m;
}

uint32_t mixBits(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// A fixed hash of the cell and seed, from 0 to 1 inclusive, so each run makes the same textures.
// Unsigned arithmetic lets the products wrap without undefined behaviour.
float noise(int x, int y, uint32_t seed) { return float(mixBits(uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ seed) & 0xFFFF) / 65535.0f; }

// Smooth value noise over a grid of cell pixels, wrapping at the image size.
float smoothNoise(int x, int y, int cell, int size, uint32_t seed) {
    // size must be a multiple of cell, as with all callers here, or the pattern jumps at the wrap.
    // At x = 255 with cell 16 and size 256, x0 is 15 and x0 + 1 is 16, which at() folds back to 0,
    // so the right edge runs into the left one.
    const int cells = size / cell;
    const float fx = float(x) / float(cell), fy = float(y) / float(cell);
    const int x0 = int(fx), y0 = int(fy);
    const float tx = fx - float(x0), ty = fy - float(y0);
    auto at = [&](int i, int j) { return noise((i % cells + cells) % cells, (j % cells + cells) % cells, seed); };
    const float sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
    return (at(x0, y0) * (1 - sx) + at(x0 + 1, y0) * sx) * (1 - sy) + (at(x0, y0 + 1) * (1 - sx) + at(x0 + 1, y0 + 1) * sx) * sy;
}

// Calls shade once per pixel for an opaque square image. Clamping before the conversion prevents a
// value above 1 from overflowing the byte, and the added 0.5 rounds to nearest, so 0.5 becomes
// 128.
template <typename Shade>
ImportImage makeTexture(const char* name, int size, Shade shade) {
    ImportImage image;
    image.width = image.height = size;
    image.source = name;
    image.rgba.resize(size_t(size) * size_t(size) * 4);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            float rgb[3];
            shade(x, y, rgb);
            uint8_t* p = &image.rgba[(size_t(y) * size_t(size) + size_t(x)) * 4];
            for (int c = 0; c < 3; ++c) p[c] = uint8_t(std::clamp(rgb[c], 0.0f, 1.0f) * 255.0f + 0.5f);
            p[3] = 255;
        }
    return image;
}

// The push order fixes the numbers 0 to 4 that addMaterials passes as texture index, so a new
// image belongs at the end.
void addTextures(ImportScene& scene) {
    // Oak planks: four planks across, each with its own tone, grain along the plank.
    scene.images.push_back(makeTexture("planks", 256, [](int x, int y, float* rgb) {
        const int plank = y / 64;
        const int offset = int(noise(plank, 0, 7) * 256);
        const int along = (x + offset) % 256;
        const float tone = 0.85f + 0.3f * noise(plank, along / 128, 11);
        const float grain = 0.9f + 0.1f * std::sin(float(y) * 0.9f + smoothNoise(along, y, 16, 256, 3) * 6.0f);
        const bool seam = (y % 64) < 2 || along % 128 < 1;
        const float k = tone * grain * (seam ? 0.55f : 1.0f);
        rgb[0] = 0.78f * k; rgb[1] = 0.58f * k; rgb[2] = 0.38f * k;
    }));
    // Polished stone tiles.
    scene.images.push_back(makeTexture("stone", 256, [](int x, int y, float* rgb) {
        const bool joint = x % 128 < 2 || y % 128 < 2;
        const float vein = smoothNoise(x, y, 32, 256, 5) * 0.6f + smoothNoise(x, y, 8, 256, 9) * 0.4f;
        const float k = joint ? 0.55f : 0.86f + 0.14f * vein;
        rgb[0] = 0.92f * k; rgb[1] = 0.9f * k; rgb[2] = 0.86f * k;
    }));
    // Grass.
    scene.images.push_back(makeTexture("grass", 256, [](int x, int y, float* rgb) {
        const float n = smoothNoise(x, y, 32, 256, 21) * 0.5f + smoothNoise(x, y, 4, 256, 23) * 0.5f;
        rgb[0] = 0.34f + 0.10f * n; rgb[1] = 0.44f + 0.14f * n; rgb[2] = 0.24f + 0.06f * n;
    }));
    // Bathroom tiles.
    scene.images.push_back(makeTexture("tiles", 128, [](int x, int y, float* rgb) {
        const bool joint = x % 32 < 1 || y % 32 < 1;
        const float k = joint ? 0.7f : 0.95f + 0.05f * noise(x / 32, y / 32, 31);
        rgb[0] = 0.86f * k; rgb[1] = 0.93f * k; rgb[2] = 0.96f * k;
    }));
    // Paving stones of the garden path.
    scene.images.push_back(makeTexture("paving", 128, [](int x, int y, float* rgb) {
        // Odd columns are shifted by half a stone: for x below 64 the cross joints start at y = 0
        // and 64, beyond it at 32 and 96.
        const bool joint = x % 64 < 3 || (y + (x / 64) * 32) % 64 < 3;
        const float k = joint ? 0.45f : 0.8f + 0.2f * smoothNoise(x, y, 16, 128, 41);
        rgb[0] = 0.72f * k; rgb[1] = 0.68f * k; rgb[2] = 0.62f * k;
    }));
}

ImportMaterial material(const char* name, float r, float g, float b, int texture = -1) {
    ImportMaterial m;
    m.name = name;
    m.baseColour[0] = r;
    m.baseColour[1] = g;
    m.baseColour[2] = b;
    m.baseTexture = texture;
    return m;
}

void addMaterials(ImportScene& scene) {
    std::vector<ImportMaterial>& ms = scene.materials;
    ms.resize(MATERIAL_COUNT);
    ms[PLASTER] = material("plaster", 0.72f, 0.68f, 0.60f);
    ms[RENDER] = material("render", 0.80f, 0.74f, 0.62f);
    ms[WOOD_FLOOR] = material("oak floor", 1.0f, 1.0f, 1.0f, 0);
    ms[STONE_FLOOR] = material("polished stone", 1.0f, 1.0f, 1.0f, 1);
    ms[STONE_FLOOR].roughness = 0.12f;
    ms[GRASS] = material("lawn", 1.0f, 1.0f, 1.0f, 2);
    ms[ROOF] = material("roof", 0.30f, 0.12f, 0.08f);
    ms[WOOD] = material("walnut", 0.32f, 0.18f, 0.09f);
    ms[FABRIC] = material("sofa fabric", 0.12f, 0.20f, 0.38f);
    ms[MIRROR] = material("mirror", 0.9f, 0.9f, 0.9f);
    ms[MIRROR].metallic = 1.0f;
    ms[MIRROR].roughness = 0.0f;
    ms[MIRROR].mirror = true;
    ms[GLASS] = material("glass", 0.70f, 0.82f, 0.88f);
    ms[GLASS].baseColour[3] = 0.25f;
    ms[GLASS].alphaMode = AlphaMode::Blend;
    ms[GLASS].doubleSided = true;
    ms[LAMP] = material("lamp shade", 1.0f, 0.92f, 0.75f);
    // The shades glow; the lamps' light comes from their point lights.
    ms[LAMP].emissive[0] = 0.25f;
    ms[LAMP].emissive[1] = 0.21f;
    ms[LAMP].emissive[2] = 0.15f;
    ms[TILES] = material("tiles", 1.0f, 1.0f, 1.0f, 3);
    ms[STAIR] = material("stair oak", 0.55f, 0.36f, 0.20f);
    ms[FRAME] = material("door frame", 0.20f, 0.15f, 0.12f);
    ms[BEDCOVER] = material("bed cover", 0.55f, 0.14f, 0.12f);
    ms[COUNTER] = material("counter", 0.82f, 0.82f, 0.80f);
    ms[PATH] = material("paving", 1.0f, 1.0f, 1.0f, 4);
}

// House plan (centimetres): footprint x 0..1000, y 0..800; walls 20 thick on the outline;
// ground floor 0..280, slab 280..300, upper floor 300..560, roof slab above.
constexpr float W = 1000.0f, D = 800.0f, T = 20.0f;
// CEILING is measured from the base of a storey, so the upper ceiling lies at STOREY + CEILING =
// 580, and the 20 up to the next multiple of STOREY are slab.
constexpr float STOREY = 300.0f, CEILING = 280.0f;

uint32_t addMesh(ImportScene& scene, MeshBuilder&& b) {
    scene.meshes.push_back(std::move(b.mesh));
    return uint32_t(scene.meshes.size() - 1);
}

void instance(ImportScene& scene, uint32_t mesh, const Mat4& m, const char* name) {
    scene.instances.push_back({name, mesh, m});
}

void buildShell(ImportScene& scene) {
    // Outer walls, one mesh per storey; outside faces in render, inside in plaster.
    for (int storey = 0; storey < 2; ++storey) {
        MeshBuilder b(storey ? "upper walls" : "ground walls");
        const float z0 = storey * STOREY, z1 = z0 + STOREY;
        const float sill = z0 + 90.0f, head = z0 + 220.0f;
        std::vector<Rect> south, north, west, east;
        if (storey == 0) {
            south = {{200, 300, z0 + 5, z0 + 215}, {380, 560, sill, head}, {700, 900, sill, head}};
            north = {{150, 400, sill, head}};
            west = {{250, 550, sill, head}};
            east = {{200, 400, sill, head}};
        } else {
            south = {{150, 450, sill, head}, {650, 850, sill, head}};
            north = {{200, 400, sill, head}};
            west = {{300, 500, sill, head}};
        }
        // South and north walls run the full width; west and east fit between them.
        b.wall(v(0, T / 2, 0), true, W, T, z0, z1, south, RENDER, PLASTER);
        b.wall(v(0, D - T / 2, 0), true, W, T, z0, z1, north, PLASTER, RENDER);
        b.wall(v(T / 2, T, 0), false, D - 2 * T, T, z0, z1, [&] {
            std::vector<Rect> r;
            // This wall starts at y = T, so the world positions in west are moved back by 20: the
            // window at 250 to 550 becomes 230 to 530.
            for (Rect h : west) r.push_back({h.u0 - T, h.u1 - T, h.z0, h.z1});
            return r;
        }(), RENDER, PLASTER);
        b.wall(v(W - T / 2, T, 0), false, D - 2 * T, T, z0, z1, [&] {
            std::vector<Rect> r;
            for (Rect h : east) r.push_back({h.u0 - T, h.u1 - T, h.z0, h.z1});
            return r;
        }(), PLASTER, RENDER);
        // The inner wall between the two rooms of the storey, with a door.
        const float split = 600.0f;
        // Openings here are already in wall coordinates: the ground door at 180 to 270 lies at y
        // 200 to 290. The wall stands on the ground floor's surface at 5 and ends at the underside
        // of the slab.
        b.wall(v(split, T, 0), false, D - 2 * T, 12.0f, z0 + (storey ? 0.0f : 5.0f), z0 + CEILING,
               {{storey ? 380.0f : 180.0f, storey ? 470.0f : 270.0f, z0 + (storey ? 0.0f : 5.0f) - 1.0f, z0 + 210.0f}}, PLASTER, PLASTER);
        instance(scene, addMesh(scene, std::move(b)), Mat4::identity(), storey ? "upper walls" : "ground walls");

        // Glass panes in the windows (not in the doors).
        MeshBuilder g(storey ? "upper glass" : "ground glass");
        auto pane = [&](bool alongX, float at, const Rect& h) {
            // The front door opens 5 above z0 and the windows 90 above it, so this skips the door.
            if (h.z0 < z0 + 10.0f) return;
            if (alongX) g.quad(v(h.u0, at, h.z0), v(h.u1, at, h.z0), v(h.u1, at, h.z1), v(h.u0, at, h.z1), v(0, 1, 0), GLASS);
            else g.quad(v(at, h.u0, h.z0), v(at, h.u1, h.z0), v(at, h.u1, h.z1), v(at, h.u0, h.z1), v(1, 0, 0), GLASS);
        };
        for (const Rect& h : south) pane(true, T / 2, h);
        for (const Rect& h : north) pane(true, D - T / 2, h);
        for (const Rect& h : west) pane(false, T / 2, h);
        for (const Rect& h : east) pane(false, W - T / 2, h);
        if (!g.mesh.triangles.empty()) instance(scene, addMesh(scene, std::move(g)), Mat4::identity(), storey ? "upper glass" : "ground glass");
    }

    // Floors: oak in the living room and bedroom, polished stone in the kitchen, tiles upstairs
    // east; the slab between the storeys has the stair opening.
    MeshBuilder floors("floors");
    floors.box(v(T, T, 0), v(600, D - T, 5), WOOD_FLOOR, 120.0f, 16);
    floors.box(v(600, T, 0), v(W - T, D - T, 5), STONE_FLOOR, 128.0f, 16);
    // Upper floor, leaving the stairwell (x 610..970, y 640..780) open.
    floors.box(v(T, T, STOREY), v(600, D - T, STOREY + 5), WOOD_FLOOR, 120.0f, 16);
    floors.box(v(600, T, STOREY), v(W - T, 640, STOREY + 5), TILES, 64.0f, 16);
    floors.box(v(600, 640, STOREY), v(610, D - T, STOREY + 5), TILES, 64.0f, 16);
    floors.box(v(970, 640, STOREY), v(W - T, D - T, STOREY + 5), TILES, 64.0f, 16);
    instance(scene, addMesh(scene, std::move(floors)), Mat4::identity(), "floors");

    MeshBuilder slabs("ceilings");
    // Three boxes go around the stairwell like the floor boxes above them, which cover their
    // omitted tops. A change to the opening has to be made in floors, slabs, stairs and railing
    // alike.
    slabs.box(v(T, T, CEILING), v(W - T, 640, STOREY), PLASTER, 100.0f, 32);
    slabs.box(v(T, 640, CEILING), v(610, D - T, STOREY), PLASTER, 100.0f, 32);
    slabs.box(v(970, 640, CEILING), v(W - T, D - T, STOREY), PLASTER, 100.0f, 32);
    slabs.box(v(T, T, STOREY + CEILING), v(W - T, D - T, 2 * STOREY), PLASTER, 100.0f, 32);
    instance(scene, addMesh(scene, std::move(slabs)), Mat4::identity(), "ceilings");

    MeshBuilder roof("roof");
    roof.box(v(-40, -40, 2 * STOREY), v(W + 40, D + 40, 2 * STOREY + 25), ROOF, 100.0f);
    instance(scene, addMesh(scene, std::move(roof)), Mat4::identity(), "roof");

    MeshBuilder garden("garden");
    garden.quad(v(-1500, -1500, -0.5f), v(2500, -1500, -0.5f), v(2500, 2300, -0.5f), v(-1500, 2300, -0.5f), v(0, 0, 1), GRASS, 300.0f);
    // The path ends at the outer face of the south wall, in line with the front door at x 200 to
    // 300, so its +y end is left out along with the underside.
    garden.box(v(200, -600, -0.5f), v(300, 0, 1.5f), PATH, 100.0f, 16 | 8);
    instance(scene, addMesh(scene, std::move(garden)), Mat4::identity(), "garden");

    // Stairs along the north wall of the kitchen, rising eastwards to the landing.
    MeshBuilder stairs("stairs");
    const int steps = 12;
    // The first level is 0 instead of 5 so that the side reaches below the floor's surface. Each
    // tread is 24.6 higher than the last, the first at 29.6, and the twelfth at 5 + 12 * 24.6 =
    // 300.2 lies just below the upper floor's 305.
    auto level = [](int j) { return j == 0 ? 0.0f : 5.0f + float(j) * 24.6f; };   // top of step j - 1
    for (int i = 0; i < steps; ++i) {
        const float x0 = 610.0f + float(i) * 30.0f;
        // Leaves out the underside, the face against the north wall, and the open side, which the
        // cells below build: i + 1 per step, 78 quads in all.
        stairs.box(v(x0, 660, 0), v(x0 + 30, D - T, level(i + 1)), STAIR, 60.0f, 16 | 8 | 4);
        // The open side: one cell per step and level, every cell sharing whole edges with its
        // neighbours, so that the side is one light-map chart with one smooth light rather
        // than a strip per step.
        for (int j = 0; j <= i; ++j)
            stairs.quad(v(x0, 660, level(j)), v(x0 + 30, 660, level(j)), v(x0 + 30, 660, level(j + 1)), v(x0, 660, level(j + 1)),
                        v(0, -1, 0), STAIR, 60.0f);
    }
    // Railing along the open side of the stairwell upstairs.
    stairs.box(v(610, 636, STOREY + 5), v(970, 644, STOREY + 100), WOOD, 100.0f);
    instance(scene, addMesh(scene, std::move(stairs)), Mat4::identity(), "stairs");

    // Front door frame and door leaf standing open.
    MeshBuilder door("front door");
    // The leaf is 6 thick along x and 70 deep along y, and it is placed unturned, so at the
    // opening's x = 200 edge it stands at right angles to the wall, inside the house.
    door.box(v(0, 0, 0), v(6, 70, 205), FRAME, 100.0f);
    instance(scene, addMesh(scene, std::move(door)), place(200, T, 5, 0), "front door");
}

void buildFurniture(ImportScene& scene) {
    // One chair mesh placed four times around the dining table (the placements share it).
    MeshBuilder chair("chair");
    chair.box(v(-22, -22, 45), v(22, 22, 50), WOOD, 60.0f);
    for (float sx : {-1.0f, 1.0f})
        for (float sy : {-1.0f, 1.0f}) chair.box(v(sx * 19 - 3, sy * 19 - 3, 0), v(sx * 19 + 3, sy * 19 + 3, 45), WOOD, 60.0f, 48);
    chair.box(v(-22, 17, 50), v(22, 22, 100), WOOD, 60.0f);
    const uint32_t chairMesh = addMesh(scene, std::move(chair));
    // The back is on the chair's +y side, so the two on the table's -y side are turned by 180
    // degrees to face it.
    instance(scene, chairMesh, place(760, 300, 5, 180), "chair");
    instance(scene, chairMesh, place(840, 300, 5, 180), "chair");
    instance(scene, chairMesh, place(760, 440, 5, 0), "chair");
    instance(scene, chairMesh, place(840, 440, 5, 0), "chair");

    MeshBuilder table("dining table");
    table.box(v(-90, -55, 72), v(90, 55, 77), WOOD, 100.0f);
    for (float sx : {-1.0f, 1.0f})
        for (float sy : {-1.0f, 1.0f}) table.box(v(sx * 82 - 4, sy * 47 - 4, 0), v(sx * 82 + 4, sy * 47 + 4, 72), WOOD, 60.0f, 48);
    instance(scene, addMesh(scene, std::move(table)), place(800, 370, 5), "dining table");

    MeshBuilder counter("kitchen counter");
    counter.box(v(0, 0, 0), v(60, 280, 88), COUNTER, 100.0f, 16);
    counter.box(v(0, 0, 88), v(62, 280, 92), WOOD, 100.0f);
    instance(scene, addMesh(scene, std::move(counter)), place(W - T - 62, 200, 5), "kitchen counter");

    MeshBuilder sofa("sofa");
    sofa.box(v(0, 0, 0), v(220, 90, 42), FABRIC, 80.0f, 16);
    sofa.box(v(0, 70, 42), v(220, 90, 85), FABRIC, 80.0f);
    sofa.box(v(0, 0, 42), v(20, 70, 62), FABRIC, 80.0f);
    sofa.box(v(200, 0, 42), v(220, 70, 62), FABRIC, 80.0f);
    instance(scene, addMesh(scene, std::move(sofa)), place(150, 560, 5), "sofa");

    MeshBuilder coffee("coffee table");
    coffee.box(v(-60, -35, 35), v(60, 35, 40), WOOD, 80.0f);
    coffee.box(v(-55, -30, 0), v(55, 30, 35), WOOD, 80.0f, 16 | 32);
    instance(scene, addMesh(scene, std::move(coffee)), place(260, 430, 5), "coffee table");

    MeshBuilder cabinet("cabinet");
    cabinet.box(v(0, 0, 0), v(160, 45, 200), WOOD, 100.0f, 16);
    const uint32_t cabinetMesh = addMesh(scene, std::move(cabinet));
    instance(scene, cabinetMesh, place(40, 30, 5), "bookcase");
    instance(scene, cabinetMesh, place(380, D - T - 45, STOREY + 5), "wardrobe");

    MeshBuilder bed("bed");
    bed.box(v(0, 0, 0), v(160, 210, 35), WOOD, 100.0f, 16);
    bed.box(v(5, 5, 35), v(155, 205, 55), BEDCOVER, 100.0f, 16);
    bed.box(v(0, 200, 35), v(160, 210, 100), WOOD, 100.0f);
    instance(scene, addMesh(scene, std::move(bed)), place(100, 300, STOREY + 5), "bed");

    // The mirror hangs on the upper hall's east wall, above a small cabinet.
    MeshBuilder mirror("mirror");
    // The quad faces -x into the hall and stands 1 in front of the wall; the frame strips begin
    // 0.5 behind it, so they do not cut through the reflecting surface.
    mirror.quad(v(0, 0, 0), v(0, 120, 0), v(0, 120, 110), v(0, 0, 110), v(-1, 0, 0), MIRROR);
    mirror.box(v(0.5f, -6, -6), v(4, 126, 0), FRAME, 50.0f);
    mirror.box(v(0.5f, -6, 110), v(4, 126, 116), FRAME, 50.0f);
    instance(scene, addMesh(scene, std::move(mirror)), place(W - T - 1.0f, 250, STOREY + 95), "mirror");
    MeshBuilder basin("basin cabinet");
    basin.box(v(-50, 0, 0), v(0, 120, 85), COUNTER, 100.0f, 16);
    instance(scene, addMesh(scene, std::move(basin)), place(W - T, 250, STOREY + 5), "basin cabinet");
}

void buildLamps(ImportScene& scene) {
    MeshBuilder lamp("ceiling lamp");
    // The origin is the top of the shade: the rod rises 20 to the ceiling, since the spots lie 20
    // below it.
    lamp.box(v(-20, -20, -12), v(20, 20, 0), LAMP, 40.0f, 32);
    lamp.box(v(-2, -2, 0), v(2, 2, 20), FRAME, 40.0f, 16 | 32);
    const uint32_t lampMesh = addMesh(scene, std::move(lamp));
    struct Spot { float x, y, z; const char* name; float candela; };
    const Spot spots[] = {{300, 400, CEILING - 20, "living room lamp", 600.0f},
                          {800, 370, CEILING - 20, "kitchen lamp", 600.0f},
                          {300, 400, STOREY + CEILING - 20, "bedroom lamp", 500.0f},
                          {800, 350, STOREY + CEILING - 20, "upper hall lamp", 500.0f}};
    for (const Spot& s : spots) {
        instance(scene, lampMesh, place(s.x, s.y, s.z), s.name);
        ImportLight light;
        light.name = s.name;
        // The shade's underside is at s.z - 12, so the light hangs 13 below it in the open and the
        // shade does not enclose it.
        light.position = v(s.x, s.y, s.z - 25.0f);
        light.colour[0] = 1.0f;
        light.colour[1] = 0.82f;
        light.colour[2] = 0.6f;
        light.intensity = s.candela;
        scene.lights.push_back(light);
    }
    // A floor lamp beside the sofa.
    MeshBuilder floorLamp("floor lamp");
    floorLamp.box(v(-15, -15, 0), v(15, 15, 3), FRAME, 40.0f, 16);
    floorLamp.box(v(-1.5f, -1.5f, 3), v(1.5f, 1.5f, 140), FRAME, 40.0f, 16 | 32);
    floorLamp.box(v(-18, -18, 140), v(18, 18, 165), LAMP, 40.0f);
    instance(scene, addMesh(scene, std::move(floorLamp)), place(90, 600, 5), "floor lamp");
    ImportLight reading;
    reading.name = "floor lamp";
    reading.position = v(90, 600, 5 + 130);
    reading.colour[0] = 1.0f;
    reading.colour[1] = 0.8f;
    reading.colour[2] = 0.55f;
    reading.intensity = 300.0f;
    scene.lights.push_back(reading);
}

ImportView view(const char* name, Vec4 eye, Vec4 target, float fov = 60.0f) {
    ImportView out;
    out.name = name;
    out.eye = eye;
    Vec4 d = sub3(target, eye);
    // eye and target must differ, or this divides by zero.
    out.dir = scale3(d, 1.0f / length3(d));
    out.fov = fov;
    return out;
}

}  // namespace

// Uses the same eye and target as the Living room view in makeSampleHouse; change both together.
SampleHome sampleHomeView() {
    const Vec4 eye = v(520, 120, 165), target = v(150, 600, 100);
    Vec4 d = sub3(target, eye);
    return {eye, scale3(d, 1.0f / length3(d))};
}

ImportScene makeSampleHouse() {
    ImportScene scene;
    scene.name = "Sample house";
    addTextures(scene);
    addMaterials(scene);
    buildShell(scene);
    buildFurniture(scene);
    buildLamps(scene);
    // Back faces of the glass panes.
    for (ImportMesh& mesh : scene.meshes) {
        // The count is taken first, so the triangles appended below are not reversed again. The
        // five ground floor panes go from 10 triangles to 20.
        const size_t count = mesh.triangles.size();
        for (size_t i = 0; i < count; ++i) {
            if (!scene.materials[mesh.triangles[i].material].doubleSided) continue;
            // A copy, not a reference, because push_back may move the array. Swapping corners 1
            // and 2 reverses the winding, and the texture coordinates have to follow their
            // corners.
            ImportTriangle r = mesh.triangles[i];
            std::swap(r.position[1], r.position[2]);
            std::swap(r.uv[1], r.uv[2]);
            for (Vec4& n : r.normal) n = scale3(n, -1.0f);
            mesh.triangles.push_back(r);
        }
    }
    // Eyes and targets are world positions that have to follow the plan by hand; the Mirror view
    // looks at a mirror spanning y 250 to 370 and z 395 to 505.
    scene.views = {
        view("Living room", v(520, 120, 165), v(150, 600, 100)),
        view("Kitchen", v(640, 100, 170), v(900, 500, 90)),
        view("Staircase", v(660, 560, 150), v(960, 730, 320)),
        view("Bedroom", v(560, 120, STOREY + 165), v(150, 450, STOREY + 60)),
        view("Mirror", v(700, 150, STOREY + 160), v(980, 320, STOREY + 140)),
    };
    scene.sun.enabled = true;
    scene.sun.azimuth = 200.0f;
    scene.sun.elevation = 35.0f;
    // A late afternoon: low sun, a soft sky, and the lamps already on.
    scene.sun.illuminance = 30000.0f;
    scene.skyLuminance = 1200.0f;
    scene.watermarkUrl = "https://orvalis.example/sample-house";
    return scene;
}
