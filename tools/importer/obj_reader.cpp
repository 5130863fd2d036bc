// Wavefront OBJ and MTL through tinyobjloader: every object or group becomes one mesh placed
// once; polygons are triangulated here (ear clipping in the polygon's plane) so that concave
// faces come out right.
#include <tiny_obj_loader.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>

#include "tools/importer/image_ops.h"
#include "tools/importer/mesh_prep.h"
#include "tools/importer/readers.h"

namespace fs = std::filesystem;

namespace {

// Ear clipping of a simple polygon given in 2D; answers triangles as index triples into pts.
std::vector<std::array<int, 3>> clipEars(const std::vector<std::array<float, 2>>& pts) {
    // Cuts off one convex corner at a time until three are left. For (0,0), (4,0), (0,4), (1,1)
    // the corner at index 0 goes first as {3, 0, 1}, and the rest gives {1, 2, 3}; a plain fan
    // from point 0 would have covered the notch at (1,1).
    std::vector<std::array<int, 3>> out;
    const int n = int(pts.size());
    if (n < 3) return out;
    double area = 0.0;
    for (int i = 0; i < n; ++i) {
        const auto& a = pts[size_t(i)];
        const auto& b = pts[size_t((i + 1) % n)];
        area += double(a[0]) * b[1] - double(b[0]) * a[1];
    }
    std::vector<int> ring(static_cast<size_t>(n));
    // The ring always runs counter-clockwise, so that a positive cross product means a convex
    // corner in the tests below. It holds indices into pts, so the answer still refers to the
    // caller's points.
    for (int i = 0; i < n; ++i) ring[size_t(i)] = area >= 0 ? i : n - 1 - i;
    auto cross = [&](int a, int b, int c) {
        return (double(pts[size_t(b)][0]) - pts[size_t(a)][0]) * (double(pts[size_t(c)][1]) - pts[size_t(a)][1]) -
               (double(pts[size_t(b)][1]) - pts[size_t(a)][1]) * (double(pts[size_t(c)][0]) - pts[size_t(a)][0]);
    };
    auto inside = [&](int p, int a, int b, int c) {
        // Points on the border count as inside, so an ear is refused when another vertex merely
        // touches it.
        return cross(a, b, p) >= 0 && cross(b, c, p) >= 0 && cross(c, a, p) >= 0;
    };
    int guard = 0;
    // Each successful pass removes one corner and a pass without an ear leaves the loop, so it
    // ends; the guard is a second bound on the passes.
    while (ring.size() > 3 && guard < n * n) {
        ++guard;
        bool clipped = false;
        for (size_t i = 0; i < ring.size(); ++i) {
            const int a = ring[(i + ring.size() - 1) % ring.size()], b = ring[i], c = ring[(i + 1) % ring.size()];
            // Reflex corners and corners on a straight line are no ears; clipping a straight one
            // would give a triangle without area.
            if (cross(a, b, c) <= 0) continue;
            bool ear = true;
            for (int p : ring)
                if (p != a && p != b && p != c && inside(p, a, b, c)) { ear = false; break; }
            if (!ear) continue;
            out.push_back({a, b, c});
            ring.erase(ring.begin() + std::ptrdiff_t(i));
            clipped = true;
            break;
        }
        if (!clipped) break;   // self-intersecting: the fan below takes what is left
    }
    // Normally the ring has three corners here and this adds the single last triangle.
    for (size_t i = 1; i + 1 < ring.size(); ++i) out.push_back({ring[0], ring[i], ring[i + 1]});
    if (area < 0)
        for (auto& t : out) std::swap(t[1], t[2]);   // keep the file's winding
    return out;
}

// Splits a polygon of world points into triangles that keep its winding.
std::vector<std::array<int, 3>> triangulate(const std::vector<Vec4>& poly) {
    // Three corners need no projection. Fewer than three pass through to clipEars, which answers
    // an empty list, so such a face adds no triangles.
    const int n = int(poly.size());
    if (n == 3) return {{0, 1, 2}};
    // Newell's normal of the polygon gives the plane to project into.
    Vec4 normal{};
    for (int i = 0; i < n; ++i) {
        const Vec4& a = poly[size_t(i)];
        const Vec4& b = poly[size_t((i + 1) % n)];
        normal.x += (a.y - b.y) * (a.z + b.z);
        normal.y += (a.z - b.z) * (a.x + b.x);
        normal.z += (a.x - b.x) * (a.y + b.y);
    }
    // Dropping the axis where the normal is largest gives the projection with the largest area, so
    // the polygon cannot collapse to a line as long as its normal is not zero.
    const float ax = std::fabs(normal.x), ay = std::fabs(normal.y), az = std::fabs(normal.z);
    int u = 0, v = 1;
    float sign = normal.z;
    if (ax >= ay && ax >= az) { u = 1; v = 2; sign = normal.x; }
    else if (ay >= az) { u = 2; v = 0; sign = normal.y; }
    std::vector<std::array<float, 2>> pts(static_cast<size_t>(n));
    // Seen from behind, the polygon would run clockwise; negating v mirrors it back. Only the 2D
    // copy is mirrored, so the index triples keep the winding of poly.
    for (int i = 0; i < n; ++i) pts[size_t(i)] = {poly[size_t(i)][u], sign >= 0 ? poly[size_t(i)][v] : -poly[size_t(i)][v]};
    return clipEars(pts);
}

// Finds a texture file next to the MTL, also when the file name's case or separators differ.
std::string resolveTexture(const fs::path& folder, std::string name) {
    // Material files written on Windows may use backslashes, which other systems do not treat as
    // separators.
    std::replace(name.begin(), name.end(), '\\', '/');
    fs::path direct = folder / name;
    std::error_code ec;
    if (fs::is_regular_file(direct, ec)) return direct.string();
    fs::path parent = direct.parent_path();
    const std::string wanted = direct.filename().string();
    // Only the last part of the path is compared without regard to case; the folders before it
    // must match as the file system sees them. The error code makes a folder that cannot be opened
    // yield no entries instead of an exception, and the empty answer tells readObj that the
    // texture is missing.
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
        const std::string candidate = entry.path().filename().string();
        if (candidate.size() == wanted.size() &&
            std::equal(candidate.begin(), candidate.end(), wanted.begin(),
                       [](char a, char b) { return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b)); }))
            return entry.path().string();
    }
    return {};
}

}  // namespace

// Checks the file, turns its materials into scene materials, then builds one mesh and one instance
// per shape and hands the scene to finishImportedMeshes. A failure part way through can leave
// materials, images or meshes already added to the scene, so its contents count only when the
// answer is true.
bool readObj(const std::string& path, const ReadOptions& options, ImportScene& scene, std::string& error) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        error = "cannot open " + path;
        return false;
    }
    const fs::path folder = fs::path(path).parent_path();
    tinyobj::ObjReaderConfig config;
    // Polygons must arrive whole, because triangulate below does the splitting.
    config.triangulate = false;
    config.vertex_color = false;
    config.mtl_search_path = folder.string();
    tinyobj::ObjReader reader;
    if (!reader.ParseFromFile(path, config)) {
        std::string why = reader.Error();
        why = why.substr(0, why.find('\n'));
        error = path + " is not a readable OBJ file" + (why.empty() ? "" : ": " + why);
        return false;
    }
    const std::string& warning = reader.Warning();
    // The parser reports a missing material file only as a warning and still succeeds. Here it
    // becomes an error, with the first line of the warning as its text; leaving out the first
    // letter of the word matches either case.
    if (warning.find("not found") != std::string::npos && warning.find("aterial") != std::string::npos) {
        error = path + ": " + warning.substr(0, warning.find('\n'));
        return false;
    }
    const tinyobj::attrib_t& attrib = reader.GetAttrib();
    const auto& shapes = reader.GetShapes();
    const auto& materials = reader.GetMaterials();
    if (attrib.vertices.empty()) {
        error = path + " is not an OBJ model: it has no vertices";
        return false;
    }

    // Maps a resolved path to its index in scene.images, so that materials naming the same file
    // share one image and it is loaded once.
    std::map<std::string, int> imageOfFile;
    for (const tinyobj::material_t& m : materials) {
        ImportMaterial out;
        out.name = m.name;
        for (int c = 0; c < 3; ++c) {
            out.baseColour[c] = float(m.diffuse[c]);
            out.emissive[c] = float(m.emission[c]);
        }
        out.baseColour[3] = std::clamp(float(m.dissolve), 0.0f, 1.0f);
        if (out.baseColour[3] < 0.999f) out.alphaMode = AlphaMode::Blend;
        const float specular = float(m.specular[0] + m.specular[1] + m.specular[2]) / 3.0f;
        // For these illumination models the mean specular colour decides the finish: 0.95 gives a
        // mirror of roughness 0, while 0.5 gives a metal of roughness 0.3.
        if (m.illum == 3 || m.illum == 5 || m.illum == 7) {
            out.metallic = 1.0f;
            out.roughness = specular >= 0.9f ? 0.0f : 0.3f;
            out.mirror = specular >= 0.9f;
        }
        if (!m.diffuse_texname.empty()) {
            const std::string file = resolveTexture(folder, m.diffuse_texname);
            if (file.empty()) {
                error = "missing texture: " + m.diffuse_texname + " (material '" + m.name + "' of " + path + ")";
                return false;
            }
            auto found = imageOfFile.find(file);
            if (found == imageOfFile.end()) {
                ImportImage image;
                if (!loadImageFile(file, image, error)) return false;
                limitImageSize(image);
                found = imageOfFile.emplace(file, int(scene.images.size())).first;
                scene.images.push_back(std::move(image));
            }
            out.baseTexture = found->second;
            // A texture replaces the diffuse colour unless the file tints it on purpose.
            if (out.baseColour[0] + out.baseColour[1] + out.baseColour[2] < 0.01f) out.baseColour[0] = out.baseColour[1] = out.baseColour[2] = 1.0f;
            // An alpha channel in the texture with d 1 makes a cut-out.
            const ImportImage& image = scene.images[size_t(out.baseTexture)];
            bool holes = false;
            // Every fourth byte from index 3 is an alpha value. One texel below 128 is enough to
            // make the material a mask, unless dissolve has already made it blended.
            for (size_t i = 3; i < image.rgba.size(); i += 4) holes |= image.rgba[i] < 128;
            if (holes && out.alphaMode == AlphaMode::Opaque) out.alphaMode = AlphaMode::Mask;
        }
        // Neither a colour (Kd missing or black) nor a texture: a neutral light grey, so that
        // the surface shows its light instead of staying black. Glowing surfaces keep theirs.
        const bool dark = out.baseColour[0] + out.baseColour[1] + out.baseColour[2] < 0.01f;
        const bool glows = out.emissive[0] + out.emissive[1] + out.emissive[2] > 0.0f;
        if (dark && out.baseTexture < 0 && !glows) std::fill(out.baseColour, out.baseColour + 3, NEUTRAL_GREY);
        scene.materials.push_back(std::move(out));
    }
    // Faces use the file's material number directly as an index into scene.materials. That holds
    // because the loop above adds one entry per material in file order, and only if the scene came
    // in without materials. The default goes last so that it shifts none of them.
    const uint32_t fallback = uint32_t(scene.materials.size());
    ImportMaterial plain;
    plain.name = "default";
    std::fill(plain.baseColour, plain.baseColour + 3, NEUTRAL_GREY);
    scene.materials.push_back(plain);

    // Root transform: scale to centimetres and turn y-up files to z-up.
    const float s = options.scale;
    Mat4 root;
    if (options.objZUp) {
        root.m[0] = root.m[5] = root.m[10] = s;
    } else {
        // The two off-diagonal terms have opposite signs, which makes this a quarter turn about x
        // and not a mirror image, so triangle winding survives. The matrix goes only into the
        // instance; mesh positions stay in the file's own units and axes.
        root.m[0] = s;
        root.m[6] = s;
        root.m[9] = -s;
    }
    root.m[15] = 1.0f;

    const size_t vertexCount = attrib.vertices.size() / 3;
    const size_t normalCount = attrib.normals.size() / 3;
    const size_t uvCount = attrib.texcoords.size() / 2;
    for (const tinyobj::shape_t& shape : shapes) {
        ImportMesh mesh;
        mesh.name = shape.name.empty() ? "object " + std::to_string(scene.meshes.size() + 1) : shape.name;
        // Start of the current face in the shape's flat index list. It must advance by the full
        // corner count of each face, even one that yields no triangles, or all later faces would
        // read the wrong corners.
        size_t offset = 0;
        for (size_t f = 0; f < shape.mesh.num_face_vertices.size(); ++f) {
            const size_t count = shape.mesh.num_face_vertices[f];
            if (offset + count > shape.mesh.indices.size()) {
                error = path + ": a face reaches past the end of the index list";
                return false;
            }
            const int mi = f < shape.mesh.material_ids.size() ? shape.mesh.material_ids[f] : -1;
            // A face without a material, or with a number outside the list, takes the default
            // added above.
            const uint32_t material = mi >= 0 && size_t(mi) < materials.size() ? uint32_t(mi) : fallback;
            std::vector<Vec4> poly;
            for (size_t k = 0; k < count; ++k) {
                const tinyobj::index_t idx = shape.mesh.indices[offset + k];
                // A bad position index stops the import, since no shape can be built without it;
                // bad normal or texture indices are merely passed over further down.
                if (idx.vertex_index < 0 || size_t(idx.vertex_index) >= vertexCount) {
                    error = path + ": a face names a vertex that does not exist";
                    return false;
                }
                const size_t v = size_t(idx.vertex_index);
                poly.push_back({attrib.vertices[v * 3], attrib.vertices[v * 3 + 1], attrib.vertices[v * 3 + 2], 0.0f});
            }
            for (const auto& tri : triangulate(poly)) {
                ImportTriangle t;
                t.material = material;
                for (int k = 0; k < 3; ++k) {
                    // The triple counts corners within the polygon, so offset leads back to the
                    // file's entry: with offset 7, the triple {3, 0, 1} reads entries 10, 7 and 8.
                    const tinyobj::index_t idx = shape.mesh.indices[offset + size_t(tri[size_t(k)])];
                    t.position[k] = poly[size_t(tri[size_t(k)])];
                    // A corner without a valid normal is left as constructed;
                    // computeMissingNormals later fills those of zero length.
                    if (idx.normal_index >= 0 && size_t(idx.normal_index) < normalCount) {
                        const size_t n = size_t(idx.normal_index);
                        t.normal[k] = normalised3(Vec4{attrib.normals[n * 3], attrib.normals[n * 3 + 1], attrib.normals[n * 3 + 2], 0.0f});
                    }
                    if (idx.texcoord_index >= 0 && size_t(idx.texcoord_index) < uvCount) {
                        // OBJ's v runs upwards; images are stored from the top.
                        t.uv[k][0] = attrib.texcoords[size_t(idx.texcoord_index) * 2];
                        t.uv[k][1] = 1.0f - attrib.texcoords[size_t(idx.texcoord_index) * 2 + 1];
                    }
                }
                mesh.triangles.push_back(t);
            }
            offset += count;
        }
        // Shapes without faces, such as ones holding only lines, add neither mesh nor instance.
        if (mesh.triangles.empty()) continue;
        // The instance goes first: the current size is the index the mesh is about to get, and its
        // name must be copied before the mesh is moved away.
        scene.instances.push_back({mesh.name, uint32_t(scene.meshes.size()), root});
        scene.meshes.push_back(std::move(mesh));
    }
    scene.name = fs::path(path).stem().string();
    return finishImportedMeshes(scene, options, error);
}

// Runs the clean-up on each mesh in a fixed order. Finite values come first because the later
// steps measure and round them; slivers go before normals are averaged; back faces come last so
// that they negate finished normals and are not themselves averaged.
bool finishImportedMeshes(ImportScene& scene, const ReadOptions&, std::string& error) {
    for (ImportMesh& mesh : scene.meshes) {
        if (!checkFinite(mesh, error)) return false;
        const size_t before = mesh.triangles.size();
        dropDegenerateTriangles(mesh);
        // Only a mesh that had triangles and lost them all is an error. One that came in empty
        // passes, and its instances are removed below.
        if (before > 0 && mesh.triangles.empty()) {
            error = "mesh '" + mesh.name + "' is degenerate: all " + std::to_string(before) + " of its triangles have no area";
            return false;
        }
        computeMissingNormals(mesh.triangles);
        addBackFaces(mesh, scene.materials);
    }
    // Empty meshes stay in scene.meshes, since erasing them would shift the indices that the other
    // instances hold.
    std::erase_if(scene.instances, [&](const ImportInstance& i) { return scene.meshes[i.mesh].triangles.empty(); });
    if (scene.instances.empty()) {
        error = "the model has no triangles to show";
        return false;
    }
    return true;
}

// Picks the reader by file extension alone, without regard to case, so "Room.GLB" goes to
// readGltf. A path without an extension ends in the error below.
bool readModelFile(const std::string& path, const ReadOptions& options, ImportScene& scene, std::string& error) {
    std::string ext = fs::path(path).extension().string();
    // The cast keeps bytes above 127 from reaching tolower as negative values, for which its
    // behaviour is undefined.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return char(std::tolower(uint8_t(c))); });
    if (ext == ".gltf" || ext == ".glb") return readGltf(path, options, scene, error);
    if (ext == ".obj") return readObj(path, options, scene, error);
    error = path + ": unknown model format (expected .gltf, .glb or .obj)";
    return false;
}
