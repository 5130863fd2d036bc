#include "tools/importer/package_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include "raycast/scene_prepare.h"
#include "render/scene_pass.h"
#include "tools/importer/home_view.h"
#include "tools/importer/image_ops.h"
#include "tools/importer/lightmap_charts.h"
#include "tools/importer/mesh_prep.h"
#include "tools/importer/trace_scene.h"

namespace {

constexpr int32_t CULL_BACK = 1029;    // GL_BACK: front sides drawn
constexpr int32_t CULL_FRONT = 1028;   // GL_FRONT: for mirrored units
constexpr int32_t PROGRAM_REFLECTIVE_FRONT = 0;
constexpr int32_t PROGRAM_REFLECTIVE_BACK = 1;
constexpr int32_t PROGRAM_LIGHTMAP_FRONT = 2;
constexpr int32_t PROGRAM_LIGHTMAP_BACK = 3;
// Mirror triangles take no probe, so that the scene preparation collects them as planar
// reflectors: their level is below every probe's minimum level.
constexpr int8_t MIRROR_LEVEL = -128;
constexpr float FEATURE_EDGE_COS = 0.866f;   // 30 degrees
constexpr float HOME_EYE_HEIGHT = 160.0f;    // centimetres above the floor

// 3 x 3 cofactor matrix of a transform (normals transform with it), as a Mat4.
Mat4 cofactor(const Mat4& t, float& det) {
    const float* m = t.m;
    // a(row, col) = m[col * 4 + row]
    auto a = [&](int r, int c) { return m[c * 4 + r]; };
    Mat4 c;
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col) {
            // Stepping the indices cyclically builds the checkerboard signs into the formula. For
            // row 0, column 1 it gives a(1,2) * a(2,0) - a(1,0) * a(2,2), which is already the
            // negated minor.
            const int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (col + 1) % 3, c2 = (col + 2) % 3;
            c.m[col * 4 + r] = a(r1, c1) * a(r2, c2) - a(r1, c2) * a(r2, c1);
        }
    // Expansion along row 0, reusing the cofactors just computed. A negative value means that the
    // transform mirrors.
    det = a(0, 0) * c.m[0] + a(0, 1) * c.m[4] + a(0, 2) * c.m[8];
    c.m[15] = 1.0f;
    return c;
}

// The cofactor matrix is the inverse transpose times det, so it keeps normals upright under uneven
// scaling but flips them when det is negative; the sign undoes that. For a scale of (-1, 1, 1) it
// holds (1, -1, -1) on its diagonal, and (0, 0, 1) goes to (0, 0, -1) and back to (0, 0, 1). A
// transform that flattens the normal to nothing returns n as it came.
Vec4 normalTo(const Mat4& cof, float det, const Vec4& n) {
    Vec4 r = transformDirection(cof, n);
    const float len = length3(r);
    return len > 0 ? scale3(r, (det < 0 ? -1.0f : 1.0f) / len) : n;
}

float largestScale(const Mat4& t) {
    float s = 0.0f;
    // The length of a column is the scale along that axis, whatever the rotation: scales of 1, 2
    // and 3 answer 3.
    for (int c = 0; c < 3; ++c) s = std::max(s, std::sqrt(t.m[c * 4] * t.m[c * 4] + t.m[c * 4 + 1] * t.m[c * 4 + 1] + t.m[c * 4 + 2] * t.m[c * 4 + 2]));
    return s;
}

// Decides three things in buildModel: the programs of a material, whether it is tested for
// flatness, and how many probes are worth placing. The three must agree, so they share this test.
bool reflective(const ImportMaterial& m) { return m.mirror || m.metallic >= 0.5f || m.roughness <= 0.25f; }

float reflectance(const ImportMaterial& m) {
    if (m.mirror) return 0.9f;
    // Smooth metals reflect strongly: metallic 1 with roughness 0.3 gives 0.7. Non-metals get a
    // weaker gloss that fades out at roughness 0.25: a roughness of 0.1 gives 0.3 * 0.6 = 0.18.
    // The final clamp keeps the sum between 0.05 and 0.9.
    const float metal = std::clamp(m.metallic, 0.0f, 1.0f) * (1.0f - std::clamp(m.roughness, 0.0f, 1.0f));
    const float gloss = (1.0f - std::clamp(m.metallic, 0.0f, 1.0f)) * 0.3f * std::max(0.0f, 1.0f - 4.0f * m.roughness);
    return std::clamp(metal + gloss, 0.05f, 0.9f);
}

// Distinct planes (normal within 0.995, distance within 1 unit) of a material's triangles,
// counted up to a limit: a reflective material is flat when they are few.
bool materialIsFlat(const ImportScene& scene, uint32_t material) {
    // Planes are compared in world space, so one flat mesh placed at two heights counts as two
    // planes.
    struct Plane { Vec4 n; float d; };
    std::vector<Plane> planes;
    for (const ImportInstance& inst : scene.instances) {
        float det = 0.0f;
        const Mat4 cof = cofactor(inst.transform, det);
        for (const ImportTriangle& t : scene.meshes[inst.mesh].triangles) {
            if (t.material != material) continue;
            const Vec4 w0 = transformPoint(inst.transform, t.position[0]);
            const Vec4 n = normalTo(cof, det, faceNormal(t.position));
            // Distance of the plane from the origin along its normal, which tells parallel planes
            // apart.
            const float d = dot3(n, w0);
            bool known = false;
            for (const Plane& p : planes) known |= dot3(p.n, n) > 0.995f && std::fabs(p.d - d) < 1.0f;
            if (known) continue;
            planes.push_back({n, d});
            // The ninth distinct plane settles it, which also keeps the search through planes
            // short for curved surfaces.
            if (planes.size() > 8) return false;
        }
    }
    // A material that no placed triangle uses is not flat.
    return !planes.empty();
}

// Outline edges: borders of the mesh and creases sharper than 30 degrees.
std::vector<uint8_t> featureEdges(const ImportMesh& mesh) {
    // An edge is identified by the rounded positions of its two ends, so triangles that write the
    // same corner separately still share it.
    struct Key {
        int64_t a[3], b[3];
        bool operator==(const Key&) const = default;
    };
    struct Hash {
        size_t operator()(const Key& k) const {
            uint64_t h = 1469598103934665603ull;
            for (int i = 0; i < 3; ++i) h = ((h ^ uint64_t(k.a[i])) * 1099511628211ull ^ uint64_t(k.b[i])) * 1099511628211ull;
            return size_t(h);
        }
    };
    Box3 box;
    for (const ImportTriangle& t : mesh.triangles)
        for (const Vec4& p : t.position) growBox(box, p);
    const float cell = std::max({box.max.x - box.min.x, box.max.y - box.min.y, box.max.z - box.min.z, 1e-6f}) * 1e-6f;
    auto key = [&](const Vec4& p, const Vec4& q) {
        Key k;
        const Vec4* v[2] = {&p, &q};
        for (int e = 0; e < 2; ++e) {
            int64_t* out = e ? k.b : k.a;
            out[0] = std::llround(v[e]->x / cell);
            out[1] = std::llround(v[e]->y / cell);
            out[2] = std::llround(v[e]->z / cell);
        }
        // The ends are put in a fixed order, because neighbours with matching winding run along
        // their common edge in opposite directions.
        if (std::lexicographical_compare(k.b, k.b + 3, k.a, k.a + 3)) std::swap(k.a, k.b);
        return k;
    };
    std::unordered_map<Key, std::vector<uint32_t>, Hash> edges;
    std::vector<Vec4> normals(mesh.triangles.size());
    for (size_t i = 0; i < mesh.triangles.size(); ++i) {
        const ImportTriangle& t = mesh.triangles[i];
        normals[i] = faceNormal(t.position);
        for (int k = 0; k < 3; ++k) edges[key(t.position[k], t.position[(k + 1) % 3])].push_back(uint32_t(i));
    }
    std::vector<uint8_t> flags(mesh.triangles.size(), 0);
    for (size_t i = 0; i < mesh.triangles.size(); ++i) {
        const ImportTriangle& t = mesh.triangles[i];
        for (int k = 0; k < 3; ++k) {
            const auto& around = edges[key(t.position[k], t.position[(k + 1) % 3])];
            // An edge with a single triangle is a border.
            bool feature = around.size() < 2;
            // Normals that point in almost opposite directions are not taken as a crease: the
            // reversed copies from addBackFaces lie exactly behind their originals with a dot
            // product of -1, and would otherwise mark the edges of double-sided surfaces.
            for (uint32_t j : around)
                if (j != i && dot3(normals[j], normals[i]) < FEATURE_EDGE_COS && dot3(normals[j], normals[i]) > -0.999f) feature = true;
            // Bit k stands for the edge from corner k to the next one, so 5 means edges 0 and 2.
            if (feature) flags[i] |= uint8_t(1u << k);
        }
    }
    return flags;
}

// Texels of a mesh's light map that lie on its triangles: each with its triangle and
// barycentric coordinates. Texels whose centre misses every triangle but lies within a
// texel of one take the nearest point of it, so that chart borders are baked too.
struct MeshTexel {
    // Position in the map, counted row by row: y * width + x.
    uint32_t index;
    uint32_t triangle;
    // Weights of the three corners. They add up to 1 and serve to blend positions and normals in
    // buildModel.
    float b[3];
};

// Answers corner weights in out and the squared distance in dist2, which is 0 for a point on the
// triangle. All coordinates must share one unit; rasterise passes texels.
void closestOnTriangle(const float p[2], const float a[2], const float b[2], const float c[2], float out[3], float& dist2) {
    // Barycentric of p, then clamp to the triangle by testing the three edges.
    auto bary = [&](float r[3]) {
        const float v0x = b[0] - a[0], v0y = b[1] - a[1], v1x = c[0] - a[0], v1y = c[1] - a[1];
        const float v2x = p[0] - a[0], v2y = p[1] - a[1];
        const float den = v0x * v1y - v1x * v0y;
        if (std::fabs(den) < 1e-20f) { r[0] = 1; r[1] = r[2] = 0; return; }
        r[1] = (v2x * v1y - v1x * v2y) / den;
        r[2] = (v0x * v2y - v2x * v0y) / den;
        r[0] = 1 - r[1] - r[2];
    };
    float r[3];
    bary(r);
    // With no negative weight the point lies inside or on the border, for either winding, since
    // the denominator carries the same sign as the numerators.
    if (r[0] >= 0 && r[1] >= 0 && r[2] >= 0) {
        std::copy(r, r + 3, out);
        dist2 = 0.0f;
        return;
    }
    const float* v[3] = {a, b, c};
    dist2 = INFINITY;
    // Outside, the nearest point lies on one of the edges. The parameter t runs along the edge and
    // is clamped to its ends; on edge 1 with t = 0.25 the weights become (0, 0.75, 0.25).
    for (int e = 0; e < 3; ++e) {
        const float* s = v[e];
        const float* f = v[(e + 1) % 3];
        const float dx = f[0] - s[0], dy = f[1] - s[1];
        const float len2 = dx * dx + dy * dy;
        // An edge without length counts as its start point, which avoids dividing by zero.
        float t = len2 > 0 ? ((p[0] - s[0]) * dx + (p[1] - s[1]) * dy) / len2 : 0.0f;
        t = std::clamp(t, 0.0f, 1.0f);
        const float qx = s[0] + t * dx - p[0], qy = s[1] + t * dy - p[1];
        const float d2 = qx * qx + qy * qy;
        if (d2 < dist2) {
            dist2 = d2;
            out[0] = out[1] = out[2] = 0.0f;
            out[e] = 1.0f - t;
            out[(e + 1) % 3] = t;
        }
    }
}

std::vector<MeshTexel> rasterise(const ImportMesh& mesh, int width, int height) {
    std::vector<MeshTexel> texels;
    // For a texel, best holds the smallest squared distance so far and slot its place in texels,
    // or -1 while nothing has claimed it.
    std::vector<float> best(size_t(width) * size_t(height), INFINITY);
    std::vector<int32_t> slot(best.size(), -1);
    for (size_t i = 0; i < mesh.triangles.size(); ++i) {
        const ImportTriangle& t = mesh.triangles[i];
        float c[3][2];
        float minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
        for (int k = 0; k < 3; ++k) {
            c[k][0] = t.lightmapUv[k][0] * float(width);
            c[k][1] = t.lightmapUv[k][1] * float(height);
            minX = std::min(minX, c[k][0]); maxX = std::max(maxX, c[k][0]);
            minY = std::min(minY, c[k][1]); maxY = std::max(maxY, c[k][1]);
        }
        // The box is widened by a texel so that centres just outside the triangle are tried as
        // well, then cut to the map.
        const int x0 = std::max(0, int(std::floor(minX - 1.0f))), x1 = std::min(width - 1, int(std::ceil(maxX + 1.0f)));
        const int y0 = std::max(0, int(std::floor(minY - 1.0f))), y1 = std::min(height - 1, int(std::ceil(maxY + 1.0f)));
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                // Coverage is tested at the texel's centre, hence the half.
                const float p[2] = {float(x) + 0.5f, float(y) + 0.5f};
                float b[3], d2;
                closestOnTriangle(p, c[0], c[1], c[2], b, d2);
                // The reach is three quarters of a texel, compared as squares: 0.5625.
                if (d2 > 0.75f * 0.75f) continue;
                const size_t index = size_t(y) * size_t(width) + size_t(x);
                // On a tie the earlier triangle keeps the texel. A triangle that covers the centre
                // has distance 0 and so displaces one that merely lies near it.
                if (d2 >= best[index]) continue;
                best[index] = d2;
                MeshTexel texel{uint32_t(index), uint32_t(i), {b[0], b[1], b[2]}};
                if (slot[index] < 0) {
                    slot[index] = int32_t(texels.size());
                    texels.push_back(texel);
                } else {
                    // Overwriting in place keeps one entry per texel, so the bake does not compute
                    // the same one twice.
                    texels[size_t(slot[index])] = texel;
                }
            }
    }
    return texels;
}

// Blended normals come out shorter than 1 where the corners disagree; buildModel passes them
// through normalTo, which restores the length.
Vec4 lerp3(const Vec4 v[3], const float b[3]) {
    return add3(add3(scale3(v[0], b[0]), scale3(v[1], b[1])), scale3(v[2], b[2]));
}

struct MeshLayout {
    int width = 0, height = 0;
    std::vector<MeshTexel> texels;
    std::vector<SeamPoint> seams;
    bool supplied = false;
    // Index into scene.images, meaningful when supplied is set.
    int suppliedImage = -1;
};

void addProbes(ModelDescription& model, const TraceScene& trace, float firstSpacing, size_t budget) {
    const ModelStore& store = trace.store;
    RayScratch scratch;
    const Box3& box = trace.bounds;
    std::vector<Vec4> spots;
    float spacing = firstSpacing;
    for (int attempt = 0; attempt < 40; ++attempt, spacing *= 1.25f) {
        spots.clear();
        const int nx = std::max(1, int((box.max.x - box.min.x) / spacing) + 1);
        const int ny = std::max(1, int((box.max.y - box.min.y) / spacing) + 1);
        const float ox = 0.5f * ((box.max.x + box.min.x) - float(nx - 1) * spacing);
        const float oy = 0.5f * ((box.max.y + box.min.y) - float(ny - 1) * spacing);
        bool full = false;
        for (int i = 0; i < nx && !full; ++i)
            for (int j = 0; j < ny && !full; ++j) {
                Vec4 origin{ox + float(i) * spacing, oy + float(j) * spacing, box.max.z + 10.0f, 0.0f};
                // Walk down through the model, one floor at a time.
                for (int floor = 0; floor < 16; ++floor) {
                    const float height = origin.z - box.min.z + 20.0f;
                    if (height <= 0.0f) break;
                    RayQuery q;
                    q.origin = origin;
                    q.segment = {0, 0, -height, 0};
                    const float t = castRay(store, q, scratch);
                    if (!(t < 1.0f) || !q.hitTriangle) break;
                    const Vec4 hit{origin.x, origin.y, origin.z - t * height, 0.0f};
                    origin = {hit.x, hit.y, hit.z - 1.0f, 0.0f};
                    if (q.hitBackFace) continue;
                    const Unit& unit = store.units[uint32_t(q.hitUnit)];
                    float det = 0.0f;
                    const Mat4 cof = cofactor(unit.transform, det);
                    const Vec4 n = normalTo(cof, det, faceNormal(q.hitTriangle->position));
                    if (n.z < 0.7f) continue;
                    // Room above the floor for a person: nothing within 150 units overhead.
                    RayQuery up;
                    up.origin = {hit.x, hit.y, hit.z + 2.0f, 0.0f};
                    up.segment = {0, 0, 150.0f, 0};
                    if (castRay(store, up, scratch) < 1.0f) continue;
                    spots.push_back({hit.x, hit.y, hit.z + 100.0f, 0.0f});
                    if (spots.size() > budget) full = true;
                }
            }
        if (spots.size() <= budget) break;
    }
    if (spots.size() > budget) spots.resize(budget);
    for (const Vec4& p : spots) addProbe(model, p, spacing * 2.5f, 0);
}


}  // namespace

SkyBoxDescription makeSkyBox(int size, const Vec4& sunDir) {
    SkyBoxDescription sky;
    sky.width = sky.height = size;
    sky.pixels.resize(size_t(size) * size_t(size) * 4 * 6);
    // Face directions in GL's cube-map convention: +X, -X, +Y, -Y, +Z, -Z; (s, t) in -1..1.
    auto direction = [](int face, float s, float t) -> Vec4 {
        switch (face) {
        case 0: return {1, -t, -s, 0};
        case 1: return {-1, -t, s, 0};
        case 2: return {s, 1, t, 0};
        case 3: return {s, -1, -t, 0};
        case 4: return {s, -t, 1, 0};
        default: return {-s, -t, -1, 0};
        }
    };
    for (int face = 0; face < 6; ++face)
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                Vec4 d = direction(face, 2.0f * (float(x) + 0.5f) / float(size) - 1.0f, 2.0f * (float(y) + 0.5f) / float(size) - 1.0f);
                d = scale3(d, 1.0f / length3(d));
                // The player's world is z-up: the cube's +Z face is the zenith.
                float rgb[3];
                daylightSkyDisplay(d, rgb);
                if (d.z >= 0.0f) {
                    const float s = std::max(0.0f, dot3(d, sunDir));
                    const float glow = std::pow(s, 600.0f) * 4.0f + std::pow(s, 12.0f) * 0.25f;
                    rgb[0] += glow;
                    rgb[1] += glow * 0.95f;
                    rgb[2] += glow * 0.8f;
                }
                uint8_t* p = &sky.pixels[((size_t(face) * size_t(size) + size_t(y)) * size_t(size) + size_t(x)) * 4];
                for (int c = 0; c < 3; ++c) p[c] = uint8_t(std::lround(std::clamp(rgb[c], 0.0f, 1.0f) * 255.0f));
                p[3] = 255;
            }
    return sky;
}

// Works on bare counts and reports the first limit exceeded. With the shift by two, the last of
// 65533 materials gets the id 65534.
bool checkModelLimits(size_t lights, size_t materials, const std::vector<std::pair<std::string, size_t>>& meshTriangles,
                      std::string& error) {
    if (lights > MAX_MODEL_LIGHTS) {
        error = "the model has " + std::to_string(lights) + " lights; a package holds at most 255";
        return false;
    }
    if (materials > MAX_MODEL_MATERIALS) {
        error = "the model has " + std::to_string(materials) + " materials; a package holds at most 65533";
        return false;
    }
    for (const auto& [name, count] : meshTriangles)
        if (count > MAX_MESH_TRIANGLES) {
            error = "mesh '" + name + "' has " + std::to_string(count) +
                    " triangles; a mesh holds at most 4194304 (split it into smaller meshes)";
            return false;
        }
    return true;
}

bool buildModel(ImportScene& scene, const BuildOptions& options, ModelDescription& model, BuildReport& report,
                std::string& error) {
    std::vector<std::pair<std::string, size_t>> sizes;
    for (const ImportMesh& mesh : scene.meshes) sizes.push_back({mesh.name, mesh.triangles.size()});
    if (!checkModelLimits(scene.lights.size(), scene.materials.size(), sizes, error)) return false;
    if (!(options.texelSize > 0.0f) || !std::isfinite(options.texelSize)) {
        error = "the texel size must be a positive number";
        return false;
    }

    model = ModelDescription{};
    model.version = 22;

    // Materials: the file's material i is the player's material i + 2.
    std::vector<bool> flat(scene.materials.size(), false);
    for (size_t i = 0; i < scene.materials.size(); ++i) {
        const ImportMaterial& m = scene.materials[i];
        const float display[4] = {linearToSrgb(m.baseColour[0]), linearToSrgb(m.baseColour[1]),
                                  linearToSrgb(m.baseColour[2]), std::clamp(m.baseColour[3], 0.0f, 1.0f)};
        uint32_t flags = 0;
        if (m.alphaMode == AlphaMode::Mask) flags |= MATERIAL_CUTOUT;
        if (m.alphaMode == AlphaMode::Blend) flags |= MATERIAL_BLENDED;
        MaterialDescription d;
        d.record = plainMaterial(Vec4{display[0], display[1], display[2], m.alphaMode == AlphaMode::Blend ? display[3] : 1.0f}, 0);
        d.record.frontProgram = PROGRAM_LIGHTMAP_FRONT;
        d.record.backProgram = PROGRAM_LIGHTMAP_BACK;
        if (reflective(m)) {
            d.record.frontProgram = PROGRAM_REFLECTIVE_FRONT;
            d.record.backProgram = PROGRAM_REFLECTIVE_BACK;
            // The reflective programs take (diffuse weight, Fresnel rise, base reflectance):
            // metals tint their reflection with their colour and barely rise at grazing angles.
            const bool metal = m.metallic >= 0.5f;
            d.record.params[0] = 1.0f;
            d.record.params[1] = metal ? 0.2f : 1.0f;
            d.record.params[2] = reflectance(m);
            d.record.params[3] = 0.0f;
            d.record.colourB = metal ? Vec4{display[0], display[1], display[2], 1.0f} : Vec4{1.0f, 1.0f, 1.0f, 1.0f};
            flat[i] = materialIsFlat(scene, uint32_t(i));
            if (flat[i]) flags |= MATERIAL_REFLECTOR;
        }
        d.record.flags = flags;
        if (m.baseTexture >= 0 && size_t(m.baseTexture) < scene.images.size()) {
            const ImportImage& image = scene.images[size_t(m.baseTexture)];
            d.pixelsA.bytes = image.rgba;
            for (size_t p = 3; p < d.pixelsA.bytes.size(); p += 4) {
                if (m.alphaMode == AlphaMode::Opaque) d.pixelsA.bytes[p] = 255;
                // The player's cut-out test is fixed at one half: the file's cutoff is applied here.
                else if (m.alphaMode == AlphaMode::Mask) d.pixelsA.bytes[p] = d.pixelsA.bytes[p] >= uint8_t(127) ? 255 : 0;
            }
            TextureSlot& slot = d.record.textureA;
            slot.width = image.width;
            slot.height = image.height;
            slot.components = 4;
            slot.frames = 1;
            slot.textureIndex = 0;
            slot.scaleU = slot.scaleV = 1.0f;
        }
        model.materials.push_back(std::move(d));
    }

    // Meshes with light-map layouts.
    std::vector<float> meshScale(scene.meshes.size(), 0.0f);
    for (const ImportInstance& inst : scene.instances) meshScale[inst.mesh] = std::max(meshScale[inst.mesh], largestScale(inst.transform));
    std::vector<MeshLayout> layouts(scene.meshes.size());
    for (size_t i = 0; i < scene.meshes.size(); ++i) {
        ImportMesh& mesh = scene.meshes[i];
        MeshLayout& layout = layouts[i];
        const uint32_t firstMaterial = mesh.triangles.empty() ? 0 : mesh.triangles[0].material;
        if (mesh.hasLightmapUv && firstMaterial < scene.materials.size() && scene.materials[firstMaterial].lightmapTexture >= 0) {
            layout.supplied = true;
            layout.suppliedImage = scene.materials[firstMaterial].lightmapTexture;
            const ImportImage& img = scene.images[size_t(layout.suppliedImage)];
            layout.width = img.width;
            layout.height = img.height;
        } else if (!mesh.triangles.empty() && meshScale[i] > 0.0f) {
            const ChartLayout charts = buildLightmapCharts(mesh, options.texelSize / meshScale[i]);
            layout.width = charts.width;
            layout.height = charts.height;
            layout.texels = rasterise(mesh, layout.width, layout.height);
            layout.seams = chartSeams(mesh, charts);
        }
        const std::vector<uint8_t> edges = featureEdges(mesh);
        MeshDescription out;
        out.triangles.reserve(mesh.triangles.size());
        for (size_t k = 0; k < mesh.triangles.size(); ++k) {
            const ImportTriangle& t = mesh.triangles[k];
            Triangle tri{};
            for (int c = 0; c < 3; ++c) {
                tri.position[c] = {t.position[c].x, t.position[c].y, t.position[c].z, 0.0f};
                tri.normal[c] = {t.normal[c].x, t.normal[c].y, t.normal[c].z, 0.0f};
                tri.texA[c] = {t.uv[c][0], t.uv[c][1], t.lightmapUv[c][0], t.lightmapUv[c][1]};
                tri.texB[c] = tri.texA[c];
            }
            tri.frontMaterial = tri.backMaterial = t.material + 2;
            const bool mirror = t.material < flat.size() && flat[t.material];
            tri.edgeFlags = uint16_t(edges[k] | (uint16_t(uint8_t(mirror ? MIRROR_LEVEL : 0)) << 8));
            out.triangles.push_back(tri);
        }
        report.triangles += out.triangles.size();
        model.meshes.push_back(std::move(out));
    }

    // Units: one per placement of a mesh.
    for (const ImportInstance& inst : scene.instances) {
        UnitDescription u;
        u.record.geometry = int32_t(inst.mesh);
        u.record.transform = inst.transform;
        float det = 0.0f;
        cofactor(inst.transform, det);
        u.record.cullFace = det < 0.0f ? CULL_FRONT : CULL_BACK;
        u.record.material = 1;
        u.record.billboardScale = {1, 1, 1, 0};
        const MeshLayout& layout = layouts[inst.mesh];
        TextureSlot& slot = u.record.textureA;
        slot.scaleU = slot.scaleV = 1.0f;
        slot.frames = 1;
        u.record.textureB.scaleU = u.record.textureB.scaleV = 1.0f;
        u.record.textureB.frames = 1;
        if (layout.width > 0) {
            slot.width = layout.width;
            slot.height = layout.height;
            slot.components = 3;
        }
        model.units.push_back(std::move(u));
    }

    // Lights. The light maps carry their light (with shadows); the records keep position and
    // colour for the player's per-triangle light choice but add nothing on top.
    for (const ImportLight& l : scene.lights) addLight(model, l.position, Vec4{0, 0, 0, 0});

    // Everything that follows traces rays through the model as the player will see it.
    TraceScene trace;
    ModelDescription traced;
    traced.materials = model.materials;
    traced.meshes = model.meshes;
    traced.units = model.units;
    // Glass and other blended surfaces let light through while baking.
    for (size_t i = 0; i < scene.instances.size(); ++i) {
        bool allBlended = true;
        for (const ImportTriangle& t : scene.meshes[scene.instances[i].mesh].triangles)
            allBlended &= t.material < scene.materials.size() && scene.materials[t.material].alphaMode == AlphaMode::Blend;
        if (allBlended) traced.units[i].record.unitFlags |= UNIT_HIDDEN;
    }
    for (auto& m : traced.materials) m.pixelsA.bytes.clear();
    buildTraceScene(traced, trace);
    std::vector<uint8_t> twoSided(scene.materials.size() + 2, 0);
    for (size_t i = 0; i < scene.materials.size(); ++i) twoSided[i + 2] = scene.materials[i].doubleSided ? 1 : 0;
    BakeScene bakeScene;
    if (!buildBakeScene(traced, twoSided, bakeScene, error)) return false;
    const Box3 bounds = trace.bounds;
    const Vec4 centre = scale3(add3(bounds.min, bounds.max), 0.5f);
    const Vec4 diagonalVec = sub3(bounds.max, bounds.min);
    const float diagonal = std::max(length3(diagonalVec), 1.0f);

    // Probes feed the reflections of curved reflective surfaces (flat ones are planar mirrors)
    // and each costs the player six captures at start: a few suffice when nothing needs them.
    bool curvedReflective = false;
    for (size_t i = 0; i < scene.materials.size(); ++i) curvedReflective |= reflective(scene.materials[i]) && !flat[i];
    addProbes(model, trace, options.probeSpacing, curvedReflective ? PROBES_FOR_REFLECTIONS : PROBES_WITHOUT_REFLECTIONS);

    // The home view frames the model from outside; an interior opens inside its largest room
    // instead, at eye height.
    const float fov = 60.0f;
    const float radius = 0.5f * diagonal;
    Vec4 away{-0.55f, -0.75f, 0.45f, 0.0f};
    away = scale3(away, 1.0f / length3(away));
    const float distance = radius / std::sin(fov * 0.5f * PI / 180.0f) * 0.9f;
    RoomView home{add3(centre, scale3(away, distance)), scale3(away, -1.0f)};
    RoomView inside;
    if (interiorHomeView(bakeScene, HOME_EYE_HEIGHT, inside)) home = inside;

    // Bake, with the exposure suited to what the home view and the saved views see.
    BakeInput in;
    in.viewpoints.push_back(home.eye);
    for (const ImportView& v : scene.views) in.viewpoints.push_back(v.eye);
    in.scene = &bakeScene;
    in.unitsPerMetre = 100.0f;
    in.rayOffset = std::clamp(options.texelSize * 0.05f, 0.05f, 2.0f);
    in.texelSize = options.texelSize;
    in.sun = scene.sun;
    in.skyLuminance = scene.skyLuminance;
    in.surfaces.resize(model.materials.size() + 2);
    for (size_t i = 0; i < scene.materials.size(); ++i) {
        const ImportMaterial& m = scene.materials[i];
        BakeSurface& s = in.surfaces[i + 2];
        std::copy(m.baseColour, m.baseColour + 3, s.colour);
        if (m.baseTexture >= 0) s.texture = &scene.images[size_t(m.baseTexture)];
        for (int c = 0; c < 3; ++c) s.emission[c] = m.emissive[c] * 1000.0f;
    }
    for (const ImportLight& l : scene.lights) {
        BakeLight b;
        b.position = l.position;
        for (int c = 0; c < 3; ++c) b.candela[c] = l.colour[c] * l.intensity;
        b.range = l.range;
        b.direction = l.direction;
        b.cosInner = l.cosInner;
        b.cosOuter = l.cosOuter;
        in.lights.push_back(b);
    }
    in.targets.resize(scene.instances.size());
    for (size_t u = 0; u < scene.instances.size(); ++u) {
        const ImportInstance& inst = scene.instances[u];
        const MeshLayout& layout = layouts[inst.mesh];
        BakeTarget& target = in.targets[u];
        target.width = layout.width;
        target.height = layout.height;
        if (layout.supplied || layout.width == 0) continue;
        target.seams = &layout.seams;
        float det = 0.0f;
        const Mat4 cof = cofactor(inst.transform, det);
        const ImportMesh& mesh = scene.meshes[inst.mesh];
        target.texels.reserve(layout.texels.size());
        for (const MeshTexel& mt : layout.texels) {
            const ImportTriangle& t = mesh.triangles[mt.triangle];
            BakeTexel x;
            x.index = mt.index;
            // A little way into the triangle: texels on its border then lie on it, not on the
            // edge it shares with a wall, where half of their rays would start behind the wall.
            float b[3];
            const Vec4 corner = transformPoint(inst.transform, lerp3(t.position, mt.b));
            const float third[3] = {1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f};
            const float span = length3(sub3(transformPoint(inst.transform, lerp3(t.position, third)), corner));
            const float pull = span > 0.0f ? std::min(0.5f, 2.0f * in.rayOffset / span) : 0.0f;
            for (int k = 0; k < 3; ++k) b[k] = mt.b[k] + (third[k] - mt.b[k]) * pull;
            x.position = transformPoint(inst.transform, lerp3(t.position, b));
            x.faceNormal = normalTo(cof, det, faceNormal(t.position));
            x.normal = normalTo(cof, det, lerp3(t.normal, mt.b));
            if (dot3(x.normal, x.faceNormal) <= 0.05f) x.normal = x.faceNormal;
            x.material = t.material + 2;
            target.texels.push_back(x);
        }
        report.lightmapTexels += size_t(layout.width) * size_t(layout.height);
    }
    report.bake = bakeLightmaps(in, options.bake);
    for (size_t u = 0; u < scene.instances.size(); ++u) {
        const MeshLayout& layout = layouts[scene.instances[u].mesh];
        UnitDescription& unit = model.units[u];
        if (layout.supplied) {
            const ImportImage& img = scene.images[size_t(layout.suppliedImage)];
            const uint32_t first = scene.meshes[scene.instances[u].mesh].triangles[0].material;
            const float intensity = std::max(0.0f, scene.materials[first].lightmapIntensity);
            unit.pixelsA.bytes.resize(size_t(img.width) * size_t(img.height) * 3);
            for (size_t p = 0; p < size_t(img.width) * size_t(img.height); ++p)
                for (int c = 0; c < 3; ++c)
                    unit.pixelsA.bytes[p * 3 + size_t(c)] = uint8_t(std::min(255.0f, std::round(float(img.rgba[p * 4 + size_t(c)]) * intensity)));
        } else if (layout.width > 0) {
            unit.pixelsA.bytes = std::move(in.targets[u].rgb);
        }
    }

    // Navigation: the home view, speeds and distances from the model's size.
    NavigationRecord nav = defaultNavigation();
    nav.homeView.eye = {home.eye.x, home.eye.y, home.eye.z, fov};
    nav.homeView.dir = {home.dir.x, home.dir.y, home.dir.z, 0.0f};
    nav.viewDistance = std::max(diagonal * 2.0f + distance, 1000.0f);
    nav.moveSpeed = std::clamp(diagonal / 300.0f, 4.0f, 120.0f);
    nav.fogStart = nav.viewDistance * 0.5f;
    nav.fogEnd = nav.viewDistance;
    nav.collisionDefault = 1;
    nav.gravity = 0;
    nav.smoothMotion = 1;
    // Neutral grading: the post chain adds these to its exposure, contrast and saturation.
    nav.postParams[0] = nav.postParams[1] = nav.postParams[2] = nav.postParams[3] = 0.0f;
    nav.bloomAmount = 0.0f;
    nav.skyColourA = {0.30f, 0.48f, 0.78f, 1.0f};
    nav.skyColourB = {0.62f, 0.64f, 0.66f, 1.0f};
    nav.clearColour[0] = 0.55f;
    nav.clearColour[1] = 0.68f;
    nav.clearColour[2] = 0.85f;
    model.navigation = nav;
    const size_t viewCount = std::min<size_t>(scene.views.size(), MAX_SCENES);
    for (size_t i = 0; i < viewCount; ++i) {
        const ImportView& v = scene.views[i];
        addScene(model, v.name, v.eye, v.dir, v.fov);
    }
    SceneTiming timing{};
    timing.defaultMoveTime = 2.0f;
    timing.defaultHoldTime = 2.0f;
    for (int i = 0; i < MAX_SCENES; ++i) timing.moveTime[i] = timing.holdTime[i] = -1.0f;
    timing.playFlags = PLAY_ANIMATE | PLAY_LOOP;
    model.sceneTimes = timing;
    if (!scene.watermarkUrl.empty() || !options.url.empty()) model.url = options.url.empty() ? scene.watermarkUrl : options.url;
    if (options.skyBox) {
        if (scene.skyBoxSize > 0 && scene.skyBox.size() == size_t(scene.skyBoxSize) * size_t(scene.skyBoxSize) * 24) {
            SkyBoxDescription sky;
            sky.width = sky.height = scene.skyBoxSize;
            sky.pixels = scene.skyBox;
            model.skyBox = std::move(sky);
        } else {
            model.skyBox = makeSkyBox(128, scene.sun.enabled ? sunDirection(scene.sun) : Vec4{0.3f, 0.5f, 0.81f, 0.0f});
        }
    }
    // The background: the sky box where there is one, else the sky gradient.
    model.navigation->navFlags = model.skyBox ? SCENE_SKY_BOX : SCENE_GRADIENT;

    report.meshes = model.meshes.size();
    report.units = model.units.size();
    report.materials = model.materials.size();
    report.lights = scene.lights.size();
    report.probes = model.probes.size() - 1;
    report.views = viewCount;
    return true;
}

// The package is written under a temporary name and then renamed, so a reader sees either the old
// file or the complete new one. On each failure after the temporary file exists it is removed, and
// an existing package stays untouched.
bool writePackageAtomically(const std::string& path, const ModelDescription& model, std::string& error) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    std::error_code ec;
    if (fs::is_directory(target, ec)) {
        error = path + " is a folder";
        return false;
    }
    // A bare file name has no parent path and means the current folder.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, ec)) {
        error = "folder " + folder.string() + " does not exist";
        return false;
    }
    // The temporary file lives in the target's folder because rename cannot cross file systems.
    // mkstemp replaces the six X in place, so it needs a writable string.
    std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        error = "cannot create a file in " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    // The descriptor was needed just to claim a unique name; the writer is handed the path.
    close(fd);
    if (!writeModelFile(temp.c_str(), model, ModelFileKind::Package)) {
        unlink(temp.c_str());
        error = "cannot write " + path;
        return false;
    }
    // The writer makes the package itself; its mode follows the user's umask, not mkstemp's.
    const mode_t mask = umask(0);
    // The mask can be read only by setting it, so it is put back at once. It belongs to the whole
    // process, and files made by other threads in between would see 0. With a mask of 022 the
    // package gets mode 0644.
    umask(mask);
    chmod(temp.c_str(), 0666 & ~mask);
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        // The message is built before unlink, which may overwrite errno.
        error = "cannot rename the new package to " + path + ": " + std::strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}
