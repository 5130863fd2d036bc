/*
 * Supplies the importer tests with input and with ways to look at the result. One part makes
 * files: a temporary folder, text written byte for byte, and a complete glTF document whose binary
 * data is embedded as base64. Another builds small meshes directly, mostly from quads that are
 * turned to face a chosen way. For checking, a package is read back into a ModelDescription, and
 * the light map of one of its units can be sampled at a world position. The functions share no
 * state, but files written into a TempFolder last only as long as that object.
 */
#include "tools/support/import_fixtures.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "scene/model_package.h"

namespace fs = std::filesystem;

TempFolder::TempFolder() {
    // mkdtemp overwrites the X's in place, so it needs a writable string; each object gets a
    // folder of its own.
    std::string pattern = (fs::path(ORVALIS_BINARY_DIR) / "import-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    path = made ? fs::path(made) : fs::temp_directory_path();
}

TempFolder::~TempFolder() {
    // Failures land in `ec`, so the destructor does not throw when a file cannot be deleted.
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Binary mode writes the string's full length unchanged, zero bytes and control characters
// included, which the bad-input tests need.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Turns each three bytes into four characters of six bits. Missing bytes at the end count as zero
// and their characters become '=': the single byte 0x4D gives "TQ==", and 0x4D 0x61 gives "TWE=".
std::string base64(const std::vector<uint8_t>& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= bytes[i + 2];
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? table[v & 63] : '=';
    }
    return out;
}

namespace {

// Copies the value's bytes in the machine's own order. glTF buffers are little-endian, so the
// result is right on little-endian machines.
template <typename T>
void append(std::vector<uint8_t>& out, const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

}  // namespace

// Writes positions, normals and indices one after another into a single buffer. The loops give 24
// vertices and 36 indices, so the blocks take 288, 288 and 72 bytes. Offsets and lengths are
// calculated, but the counts 24 and 36 are fixed in the JSON text and must change together with
// the loops.
std::string twoCubesGltf() {
    // Unit cube, four vertices per face with the face's normal.
    std::vector<float> positions, normals;
    std::vector<uint16_t> indices;
    const float faces[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (const auto& n : faces) {
        const int axis = n[0] != 0 ? 0 : n[1] != 0 ? 1 : 2;
        // The next two axes in cyclic order, so that a x b points along +axis: for axis y, a is z
        // and b is x.
        const int a = (axis + 1) % 3, b = (axis + 2) % 3;
        // Index of the face's first vertex, taken before its corners are added: 0, 4, 8 and so on.
        const uint16_t base = uint16_t(positions.size() / 3);
        const float corners[4][2] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
        for (const auto& c : corners) {
            float p[3];
            p[axis] = 0.5f * n[axis];
            p[a] = c[0];
            p[b] = c[1];
            positions.insert(positions.end(), p, p + 3);
            // The corners are not shared between faces, since each face needs its own flat normal.
            normals.insert(normals.end(), n, n + 3);
        }
        // Counter-clockwise seen from outside: a x b = axis direction.
        if (n[axis] > 0) indices.insert(indices.end(), {base, uint16_t(base + 1), uint16_t(base + 2), base, uint16_t(base + 2), uint16_t(base + 3)});
        else indices.insert(indices.end(), {base, uint16_t(base + 2), uint16_t(base + 1), base, uint16_t(base + 3), uint16_t(base + 2)});
    }
    std::vector<uint8_t> buffer;
    for (float f : positions) append(buffer, f);
    // Each offset is noted before its block is added, so it is also the end of the block before.
    const size_t normalOffset = buffer.size();
    for (float f : normals) append(buffer, f);
    const size_t indexOffset = buffer.size();
    for (uint16_t i : indices) append(buffer, i);
    const size_t total = buffer.size();
    return std::string(R"({
  "asset": {"version": "2.0"},
  "extensionsUsed": ["KHR_lights_punctual"],
  "extensions": {"KHR_lights_punctual": {"lights": [{"type": "point", "color": [1, 0.9, 0.8], "intensity": 50}]}},
  "scene": 0,
  "scenes": [{"nodes": [0, 1, 2, 3]}],
  "nodes": [
    {"name": "left", "mesh": 0, "translation": [-1, 0.5, 0]},
    {"name": "right", "mesh": 0, "translation": [1, 0.5, 0], "scale": [2, 1, 1]},
    {"name": "lamp", "translation": [0, 3, 0], "extensions": {"KHR_lights_punctual": {"light": 0}}},
    {"name": "eye", "camera": 0, "translation": [0, 1.6, 5]}
  ],
  "cameras": [{"name": "Front", "type": "perspective", "perspective": {"yfov": 0.8, "znear": 0.1}}],
  "materials": [{"name": "clay", "pbrMetallicRoughness": {"baseColorFactor": [0.8, 0.5, 0.3, 1], "metallicFactor": 0}}],
  "meshes": [{"name": "cube", "primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1}, "indices": 2, "material": 0}]}],
  "accessors": [
    {"bufferView": 0, "componentType": 5126, "count": 24, "type": "VEC3", "min": [-0.5, -0.5, -0.5], "max": [0.5, 0.5, 0.5]},
    {"bufferView": 1, "componentType": 5126, "count": 24, "type": "VEC3"},
    {"bufferView": 2, "componentType": 5123, "count": 36, "type": "SCALAR"}
  ],
  "bufferViews": [
    {"buffer": 0, "byteOffset": 0, "byteLength": )") + std::to_string(normalOffset) + R"(},
    {"buffer": 0, "byteOffset": )" + std::to_string(normalOffset) + R"(, "byteLength": )" + std::to_string(indexOffset - normalOffset) + R"(},
    {"buffer": 0, "byteOffset": )" + std::to_string(indexOffset) + R"(, "byteLength": )" + std::to_string(total - indexOffset) + R"(}
  ],
  "buffers": [{"byteLength": )" + std::to_string(total) + R"(, "uri": "data:application/octet-stream;base64,)" + base64(buffer) + R"("}]
}
)";
}

// Returns nothing if the package cannot be opened or its description cannot be read. `error` may
// be null when the caller does not want the reason.
std::optional<ModelDescription> readPackage(const std::string& path, std::string* error) {
    auto package = ModelPackage::open(path.c_str(), PackageMode::Read);
    if (!package || !package->archive.isOpen()) {
        if (error) *error = "cannot open " + path;
        return std::nullopt;
    }
    // The result is kept in a variable so that the package is closed whether or not reading
    // succeeded.
    std::optional<ModelDescription> model = readModelDescription(package->archive, error);
    package->close();
    return model;
}

namespace {

// Adds the quad turned so that it faces away from `inside`.
void quadInto(ImportMesh& mesh, Vec4 a, Vec4 b, Vec4 c, Vec4 d, uint32_t material, Vec4 inside) {
    Vec4 n0 = cross3(sub3(b, a), sub3(c, a));
    // A negative product means that the normal points towards `inside`. Swapping b and d reverses
    // the order of the corners, and the normal is negated to match. With a at the origin, a normal
    // of +z and `inside` at z = 1, the product is -1 and the quad is turned.
    if (dot3(n0, sub3(a, inside)) < 0.0f) {
        std::swap(b, d);
        n0 = scale3(n0, -1.0f);
    }
    const Vec4 n = scale3(n0, 1.0f / length3(n0));
    const Vec4 corners[4] = {a, b, c, d};
    // Both triangles share the diagonal from a to c and keep the same winding. The quad must be
    // flat and convex, with an area above zero.
    for (const auto& o : {std::array<int, 3>{0, 1, 2}, std::array<int, 3>{0, 2, 3}}) {
        ImportTriangle t;
        t.material = material;
        for (int k = 0; k < 3; ++k) {
            t.position[k] = corners[o[size_t(k)]];
            t.normal[k] = n;
        }
        mesh.triangles.push_back(t);
    }
}

}  // namespace

ImportMesh boxMesh(const char* name, Vec4 lo, Vec4 hi, uint32_t material) {
    ImportMesh m;
    m.name = name;
    auto v = [](float x, float y, float z) { return Vec4{x, y, z, 0}; };
    // The centre lies behind all six faces, so quadInto turns each of them outwards. The corners
    // below only have to run around their face, in either direction.
    const Vec4 centre = scale3(add3(lo, hi), 0.5f);
    quadInto(m, v(lo.x, lo.y, lo.z), v(lo.x, hi.y, lo.z), v(lo.x, hi.y, hi.z), v(lo.x, lo.y, hi.z), material, centre);   // -x
    quadInto(m, v(hi.x, lo.y, lo.z), v(hi.x, lo.y, hi.z), v(hi.x, hi.y, hi.z), v(hi.x, hi.y, lo.z), material, centre);   // +x
    quadInto(m, v(lo.x, lo.y, lo.z), v(lo.x, lo.y, hi.z), v(hi.x, lo.y, hi.z), v(hi.x, lo.y, lo.z), material, centre);   // -y
    quadInto(m, v(lo.x, hi.y, lo.z), v(hi.x, hi.y, lo.z), v(hi.x, hi.y, hi.z), v(lo.x, hi.y, hi.z), material, centre);   // +y
    quadInto(m, v(lo.x, lo.y, lo.z), v(hi.x, lo.y, lo.z), v(hi.x, hi.y, lo.z), v(lo.x, hi.y, lo.z), material, centre);   // -z
    quadInto(m, v(lo.x, lo.y, hi.z), v(lo.x, hi.y, hi.z), v(hi.x, hi.y, hi.z), v(hi.x, lo.y, hi.z), material, centre);   // +z
    return m;
}

// A box seen from within. Swapping two corners reverses the winding and the normals are negated
// with it; changing only one would leave them pointing opposite ways.
ImportMesh roomMesh(const char* name, Vec4 lo, Vec4 hi, uint32_t material) {
    ImportMesh m = boxMesh(name, lo, hi, material);
    for (ImportTriangle& t : m.triangles) {
        std::swap(t.position[1], t.position[2]);
        for (Vec4& n : t.normal) n = scale3(n, -1.0f);
    }
    return m;
}

// Half a cylinder along y, from x = radius over the top at z = radius to x = -radius, with its
// open side at z = 0. Four strips, for example, cover 45 degrees each.
ImportMesh vaultMesh(const char* name, float radius, float length, int strips) {
    ImportMesh m;
    m.name = name;
    for (int i = 0; i < strips; ++i) {
        const float a0 = float(i) * 3.14159265f / float(strips), a1 = float(i + 1) * 3.14159265f / float(strips);
        const Vec4 p0{radius * std::cos(a0), 0, radius * std::sin(a0), 0}, p1{radius * std::cos(a1), 0, radius * std::sin(a1), 0};
        const Vec4 q0{p0.x, length, p0.z, 0}, q1{p1.x, length, p1.z, 0};
        for (const auto& tri : {std::array<Vec4, 3>{p0, p1, q1}, std::array<Vec4, 3>{p0, q1, q0}}) {
            ImportTriangle t;
            for (int k = 0; k < 3; ++k) {
                t.position[k] = tri[size_t(k)];
                // (x, 0, z) has the length of the radius, so dividing by it gives a unit normal,
                // and the minus sign points it at the axis. Neighbouring strips get the same
                // normals along their shared edge, so shading runs smoothly across.
                t.normal[k] = scale3(Vec4{tri[size_t(k)].x, 0, tri[size_t(k)].z, 0}, -1.0f / radius);
            }
            m.triangles.push_back(t);
        }
    }
    return m;
}

// Two barrel vaults crossing over a square of side 2 * radius: the height at a point is the lower
// of the two, which depends on the larger of |x| and |y|. It is 0 along the border and equals the
// radius in the middle.
ImportMesh groinVaultMesh(const char* name, float radius, int cells, unsigned shuffle) {
    ImportMesh m;
    m.name = name;
    auto at = [&](int i, int j) {
        const float x = radius * (2.0f * float(i) / float(cells) - 1.0f), y = radius * (2.0f * float(j) / float(cells) - 1.0f);
        // The limit keeps rounding from making the value under the square root negative.
        const float r = std::min(std::max(std::fabs(x), std::fabs(y)), radius);
        return Vec4{x, y, std::sqrt(radius * radius - r * r), 0};
    };
    for (int j = 0; j < cells; ++j)
        for (int i = 0; i < cells; ++i) {
            const Vec4 a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
            // Along x = y in the quadrants where x y > 0, along x = -y elsewhere: the groins.
            const bool main = (2 * i + 1 - cells) * (2 * j + 1 - cells) > 0;
            // The cell is split along the groin that crosses its quadrant, so the crease falls on
            // triangle edges. With 4 cells, i = 0 and j = 0 give -3 * -3 = 9 and the diagonal a-c;
            // i = 3 and j = 0 give -9 and b-d.
            const std::array<std::array<Vec4, 3>, 2> tris =
                main ? std::array<std::array<Vec4, 3>, 2>{{{a, c, b}, {a, d, c}}} : std::array<std::array<Vec4, 3>, 2>{{{a, d, b}, {b, d, c}}};
            for (const auto& tri : tris) {
                ImportTriangle t;
                for (int k = 0; k < 3; ++k) {
                    t.position[k] = tri[size_t(k)];
                    // The normal is straight down at all corners, whatever the slope of the
                    // triangle.
                    t.normal[k] = Vec4{0, 0, -1, 0};
                }
                m.triangles.push_back(t);
            }
        }
    // The seed alone decides the order of the triangles; their shapes stay the same.
    std::mt19937 rng(shuffle);
    std::shuffle(m.triangles.begin(), m.triangles.end(), rng);
    return m;
}

ImportMesh floorMesh(const char* name, float x0, float y0, float x1, float y1, float z, uint32_t material) {
    ImportMesh m;
    m.name = name;
    // The inside point lies 1 below the floor, so the quad faces up whichever way the corners run.
    quadInto(m, {x0, y0, z, 0}, {x1, y0, z, 0}, {x1, y1, z, 0}, {x0, y1, z, 0}, material, {0.5f * (x0 + x1), 0.5f * (y0 + y1), z - 1.0f, 0});
    return m;
}

// Light-map value (sum of r, g, b) of a unit at a world point on its mesh's triangle plane.
float lightAt(const ModelDescription& model, size_t unit, float x, float y, bool upOnly) {
    const UnitDescription& u = model.units[unit];
    const MeshDescription& mesh = model.meshes[size_t(u.record.geometry)];
    for (const Triangle& t : mesh.triangles) {
        Vec4 w[3];
        for (int k = 0; k < 3; ++k) w[k] = transformPoint(u.record.transform, t.position[k]);
        // Twice the signed area seen from above, positive when the corners run counter-clockwise,
        // which means the triangle faces up.
        const float det = (w[1].x - w[0].x) * (w[2].y - w[0].y) - (w[2].x - w[0].x) * (w[1].y - w[0].y);
        // Upright triangles cover no area in plan and would cause a division by almost zero.
        // Height is not compared, so the first match in mesh order wins; `upOnly` skips triangles
        // facing down, such as a ceiling over a floor.
        if (std::fabs(det) < 1e-6f || (upOnly && det < 0.0f)) continue;
        // Weights of the second and third corner. For (0,0), (2,0), (0,2) and the point (1, 0.5),
        // det is 4, b1 is 0.5, b2 is 0.25 and b0 the remaining 0.25.
        const float b1 = ((x - w[0].x) * (w[2].y - w[0].y) - (w[2].x - w[0].x) * (y - w[0].y)) / det;
        const float b2 = ((w[1].x - w[0].x) * (y - w[0].y) - (x - w[0].x) * (w[1].y - w[0].y)) / det;
        const float b0 = 1 - b1 - b2;
        // A weight of exactly 0 still counts as inside, so a point on an edge is found.
        if (b0 < 0 || b1 < 0 || b2 < 0) continue;
        const float lu = b0 * t.texA[0].z + b1 * t.texA[1].z + b2 * t.texA[2].z;
        const float lv = b0 * t.texA[0].w + b1 * t.texA[1].w + b2 * t.texA[2].w;
        const int width = u.record.textureA.width, height = u.record.textureA.height;
        // A coordinate of 1 would give a texel one past the end, so the index is held within the
        // map.
        const int px = std::clamp(int(lu * float(width)), 0, width - 1), py = std::clamp(int(lv * float(height)), 0, height - 1);
        const uint8_t* p = &u.pixelsA.bytes[(size_t(py) * size_t(width) + size_t(px)) * 3];
        return float(p[0]) + float(p[1]) + float(p[2]);
    }
    // The test is marked as failed but carries on, with 0 as the value.
    ADD_FAILURE() << "no triangle of unit " << unit << " under " << x << ", " << y;
    return 0.0f;
}
