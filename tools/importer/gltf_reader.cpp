// glTF 2.0 through tinygltf: meshes with their primitives, the node hierarchy as instances,
// metallic-roughness materials, KHR_lights_punctual, MOZ_lightmap and cameras.
#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "tools/importer/image_ops.h"
#include "tools/importer/mesh_prep.h"
#include "tools/importer/readers.h"

namespace {

// glTF is y-up in metres; the player is z-up in centimetres: (x, y, z) -> s (x, -z, y), s the
// scale (100 unless told otherwise).
Mat4 gltfToWorld(float s) {
    // Elements are stored column by column (column * 4 + row), so m[6] sends y to z and m[9] sends
    // z to -y. With s = 100 the point (1, 2, 3) becomes (100, -300, 200). The mapping is a
    // rotation with a scale, not a mirror image, so triangle winding survives it.
    Mat4 m;
    m.m[0] = s;
    m.m[6] = s;
    m.m[9] = -s;
    m.m[15] = 1.0f;
    return m;
}

// A node's local transform. A full matrix wins over separate parts and is copied as it is, since
// glTF stores it by columns like Mat4. Parts that are absent keep their identity values, so a node
// with nothing set gives the identity.
Mat4 nodeMatrix(const tinygltf::Node& node) {
    Mat4 m = Mat4::identity();
    if (node.matrix.size() == 16) {
        for (int i = 0; i < 16; ++i) m.m[i] = float(node.matrix[i]);
        return m;
    }
    double t[3] = {0, 0, 0}, s[3] = {1, 1, 1}, q[4] = {0, 0, 0, 1};
    if (node.translation.size() == 3) std::copy(node.translation.begin(), node.translation.end(), t);
    if (node.scale.size() == 3) std::copy(node.scale.begin(), node.scale.end(), s);
    if (node.rotation.size() == 4) std::copy(node.rotation.begin(), node.rotation.end(), q);
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    // The rotated axes one after another, from a quaternion taken to be of unit length. A quarter
    // turn about z, q = (0, 0, 0.707, 0.707), gives r[0] = 0 and r[1] = 1: x turns into y.
    const double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y + z * w),     2 * (x * z - y * w),
                         2 * (x * y - z * w),     1 - 2 * (x * x + z * z), 2 * (y * z + x * w),
                         2 * (x * z + y * w),     2 * (y * z - x * w),     1 - 2 * (x * x + y * y)};
    // Scaling whole columns applies the scale before the rotation, and the translation below comes
    // last, the order glTF prescribes.
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row) m.m[c * 4 + row] = float(r[c * 3 + row] * s[c]);
    m.m[12] = float(t[0]);
    m.m[13] = float(t[1]);
    m.m[14] = float(t[2]);
    return m;
}

// Reads accessor data as floats (or integers for indices), with every offset checked against
// the buffer, so that a damaged file gives a message instead of a read past the end.
struct AccessorReader {
    const tinygltf::Model& model;
    // Refers to the importer's own string, so a message set here reaches the caller of readGltf
    // without being passed on.
    std::string& error;

    // Fills out with count * wantComponents floats, packed without gaps whatever the layout in the
    // buffer. The checks come before the resize, so that a count the buffer cannot hold is refused
    // before memory is asked for it.
    bool read(int index, int wantComponents, std::vector<float>& out) {
        const tinygltf::Accessor* a = locate(index);
        if (!a) return false;
        const int components = tinygltf::GetNumComponentsInType(uint32_t(a->type));
        if (components != wantComponents) return fail("accessor " + std::to_string(index) + " has the wrong type");
        const int size = tinygltf::GetComponentSizeInBytes(uint32_t(a->componentType));
        if (size <= 0) return fail("accessor " + std::to_string(index) + " has an unknown component type");
        const uint8_t* base = nullptr;
        size_t stride = 0;
        if (!span(*a, size_t(size) * size_t(components), base, stride)) return false;
        out.resize(a->count * size_t(components));
        // The stride, not the element size, leads to the next element, which makes interleaved
        // vertices work: at a stride of 32, element 2 starts 64 bytes in.
        for (size_t i = 0; i < a->count; ++i)
            for (int c = 0; c < components; ++c)
                out[i * size_t(components) + size_t(c)] = component(base + i * stride + size_t(c * size), a->componentType, a->normalized);
        return true;
    }

    bool readIndices(int index, std::vector<uint32_t>& out) {
        const tinygltf::Accessor* a = locate(index);
        if (!a) return false;
        if (a->type != TINYGLTF_TYPE_SCALAR) return fail("index accessor is not scalar");
        const int size = tinygltf::GetComponentSizeInBytes(uint32_t(a->componentType));
        // After this test size can be 1, 2 or 4, the three cases that the loop below tells apart.
        if (a->componentType != TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE &&
            a->componentType != TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT &&
            a->componentType != TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT)
            return fail("index accessor has a type other than unsigned integers");
        const uint8_t* base = nullptr;
        size_t stride = 0;
        if (!span(*a, size_t(size), base, stride)) return false;
        out.resize(a->count);
        for (size_t i = 0; i < a->count; ++i) {
            // Wider values are copied with memcpy, because nothing guarantees that p is aligned
            // for them.
            const uint8_t* p = base + i * stride;
            uint32_t v = 0;
            if (size == 1) v = p[0];
            else if (size == 2) { uint16_t s; std::memcpy(&s, p, 2); v = s; }
            else std::memcpy(&v, p, 4);
            out[i] = v;
        }
        return true;
    }

private:
    bool fail(const std::string& text) {
        error = text;
        return false;
    }

    // Finds an accessor or sets the error and returns null. Sparse ones are refused because their
    // replacement values are not read, and the base values alone would give wrong geometry.
    const tinygltf::Accessor* locate(int index) {
        if (index < 0 || size_t(index) >= model.accessors.size()) {
            fail("an accessor index is out of range");
            return nullptr;
        }
        const tinygltf::Accessor& a = model.accessors[size_t(index)];
        if (a.sparse.isSparse) {
            fail("sparse accessors are not supported (accessor " + std::to_string(index) + ")");
            return nullptr;
        }
        return &a;
    }

    // Resolves accessor, view and buffer to the first element's address and the distance between
    // elements. The accessor's offset counts from the start of the view, the view's from the start
    // of the buffer.
    bool span(const tinygltf::Accessor& a, size_t elementSize, const uint8_t*& base, size_t& stride) {
        if (a.bufferView < 0 || size_t(a.bufferView) >= model.bufferViews.size())
            return fail("an accessor has no valid buffer view");
        const tinygltf::BufferView& view = model.bufferViews[size_t(a.bufferView)];
        if (view.buffer < 0 || size_t(view.buffer) >= model.buffers.size()) return fail("a buffer view has no valid buffer");
        const tinygltf::Buffer& buffer = model.buffers[size_t(view.buffer)];
        // A stride of 0 means tightly packed elements.
        stride = view.byteStride ? view.byteStride : elementSize;
        if (stride < elementSize) return fail("a buffer view's stride is smaller than its elements");
        const size_t start = view.byteOffset + a.byteOffset;
        // The length is compared with what remains after the offset, because the sum of the two
        // could wrap round and look small.
        if (view.byteOffset > buffer.data.size() || view.byteLength > buffer.data.size() - view.byteOffset)
            return fail("a buffer view reaches past the end of its buffer");
        // An empty accessor must leave before the formula below, where count - 1 would wrap to a
        // huge number.
        if (a.count == 0) {
            base = buffer.data.data();
            return true;
        }
        // The last element needs its own size and not a full stride: three elements of 12 bytes at
        // a stride of 16 need 2 * 16 + 12 = 44 bytes, not 48. The division in the next test
        // catches a count whose product with the stride has wrapped.
        const size_t need = a.byteOffset + (a.count - 1) * stride + elementSize;
        if (a.count > SIZE_MAX / stride || need > view.byteLength || start > buffer.data.size())
            return fail("an accessor reaches past the end of its buffer view");
        base = buffer.data.data() + start;
        return true;
    }

    // Converts one stored component to float. Normalized integers map to 0..1 or -1..1, others
    // keep their number: an unsigned byte 255 becomes 1.0 or 255.0.
    static float component(const uint8_t* p, int type, bool normalized) {
        switch (type) {
        case TINYGLTF_COMPONENT_TYPE_FLOAT: { float f; std::memcpy(&f, p, 4); return f; }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return normalized ? p[0] / 255.0f : float(p[0]);
        // The lowest value lies one step beyond the symmetric range: -128 / 127 is about -1.008,
        // so it is clamped to -1.
        case TINYGLTF_COMPONENT_TYPE_BYTE: { const float v = float(int8_t(p[0])); return normalized ? std::max(v / 127.0f, -1.0f) : v; }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: { uint16_t s; std::memcpy(&s, p, 2); return normalized ? s / 65535.0f : float(s); }
        case TINYGLTF_COMPONENT_TYPE_SHORT: { int16_t s; std::memcpy(&s, p, 2); return normalized ? std::max(s / 32767.0f, -1.0f) : float(s); }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: { uint32_t v; std::memcpy(&v, p, 4); return float(v); }
        case TINYGLTF_COMPONENT_TYPE_DOUBLE: { double d; std::memcpy(&d, p, 8); return float(d); }
        default: return 0.0f;
        }
    }
};

// Returns null both for an absent extension and for one that is not an object, so callers can test
// and use it in one if. The pointer leads into the map and lives as long as the model.
const tinygltf::Value* member(const tinygltf::ExtensionMap& map, const char* name) {
    auto it = map.find(name);
    return it == map.end() || !it->second.IsObject() ? nullptr : &it->second;
}

// A key that is absent or holds something other than a number gives the fallback, so a malformed
// extension value is not an error.
double numberOf(const tinygltf::Value& object, const char* key, double fallback) {
    if (!object.Has(key)) return fallback;
    const tinygltf::Value& v = object.Get(key);
    return v.IsNumber() ? v.GetNumberAsDouble() : fallback;
}

// Carries the state of one import. materials() has to run before node(), because mesh() looks up
// materials in the scene. The two tables make sure that a texture or mesh used many times is
// converted once. readGltf initialises the struct by position, so the order of the fields matters.
struct GltfImporter {
    const tinygltf::Model& model;
    const ReadOptions& options;
    ImportScene& scene;
    std::string& error;
    std::vector<int> imageOfTexture;   // glTF texture -> scene image, -1 until used
    std::vector<int> meshOf;           // glTF mesh -> scene mesh, -1 until used
    int supplied = -1;                 // the --lightmap image

    // Gives the scene image for a glTF texture, converting it on first use. The result true with
    // out = -1 means "no texture"; false means a broken reference or image. The table goes by
    // texture, so two textures that share one image get a scene image each.
    bool textureImage(int textureIndex, int& out) {
        out = -1;
        if (textureIndex < 0) return true;
        if (size_t(textureIndex) >= model.textures.size()) return fail("a material names a missing texture");
        if (imageOfTexture[size_t(textureIndex)] >= 0) {
            out = imageOfTexture[size_t(textureIndex)];
            return true;
        }
        const int source = model.textures[size_t(textureIndex)].source;
        if (source < 0 || size_t(source) >= model.images.size()) return fail("a texture names a missing image");
        const tinygltf::Image& image = model.images[size_t(source)];
        // loadImage delivers four components of 8 bits, so anything else here means that no usable
        // pixels arrived.
        if (image.image.empty() || image.width <= 0 || image.height <= 0 || image.component != 4 || image.bits != 8) {
            const std::string name = !image.uri.empty() ? image.uri : image.name.empty() ? "image " + std::to_string(source) : image.name;
            return fail("missing or unreadable texture: " + name);
        }
        ImportImage converted;
        converted.width = image.width;
        converted.height = image.height;
        converted.rgba = image.image;
        converted.source = image.uri.empty() ? image.name : image.uri;
        // The byte count has to agree with the dimensions before other code works on the pixels: 2
        // by 2 texels need 16 bytes.
        if (converted.rgba.size() != size_t(image.width) * size_t(image.height) * 4) return fail("texture " + converted.source + " has the wrong size");
        limitImageSize(converted);
        out = int(scene.images.size());
        scene.images.push_back(std::move(converted));
        imageOfTexture[size_t(textureIndex)] = out;
        return true;
    }

    // Appends one scene material for each glTF material, in the same order, and then the default
    // one. mesh() uses glTF material numbers directly as scene indices, which holds only if the
    // scene has no materials beforehand.
    bool materials() {
        for (const tinygltf::Material& m : model.materials) {
            ImportMaterial out;
            out.name = m.name;
            const auto& pbr = m.pbrMetallicRoughness;
            for (size_t i = 0; i < 4 && i < pbr.baseColorFactor.size(); ++i) out.baseColour[i] = float(pbr.baseColorFactor[i]);
            if (!textureImage(pbr.baseColorTexture.index, out.baseTexture)) return false;
            out.alphaMode = m.alphaMode == "BLEND" ? AlphaMode::Blend : m.alphaMode == "MASK" ? AlphaMode::Mask : AlphaMode::Opaque;
            float strength = 1.0f;
            if (const tinygltf::Value* s = member(m.extensions, "KHR_materials_emissive_strength"))
                strength = float(numberOf(*s, "emissiveStrength", 1.0));
            // The strength extension lifts emission beyond the factor's usual limit of 1: a factor
            // of 0.5 with strength 200 gives 100.
            for (size_t i = 0; i < 3 && i < m.emissiveFactor.size(); ++i) out.emissive[i] = float(m.emissiveFactor[i]) * strength;
            out.metallic = float(pbr.metallicFactor);
            out.roughness = float(pbr.roughnessFactor);
            // Only the factors decide, not a metallic-roughness texture. Metallic 1 with roughness
            // 0.04 is a mirror, with roughness 0.1 it is not.
            out.mirror = out.metallic >= 0.9f && out.roughness <= 0.05f;
            out.doubleSided = m.doubleSided && !options.singleSided;
            // A light map named by the material wins over the one given with --lightmap. An
            // extension without an index gives -1 and so no light map, and the supplied image does
            // not step in.
            if (const tinygltf::Value* lm = member(m.extensions, "MOZ_lightmap")) {
                const int index = int(numberOf(*lm, "index", -1));
                if (!textureImage(index, out.lightmapTexture)) return false;
                out.lightmapIntensity = float(numberOf(*lm, "intensity", 1.0));
            } else if (supplied >= 0) {
                out.lightmapTexture = supplied;
            }
            scene.materials.push_back(std::move(out));
        }
        // Primitives without a material use glTF's default: white, rough, dielectric.
        ImportMaterial fallback;
        fallback.name = "default";
        // Stays -1 when no --lightmap image was given.
        fallback.lightmapTexture = supplied;
        scene.materials.push_back(fallback);
        return true;
    }

    bool fail(const std::string& text) {
        error = text;
        return false;
    }

    // Converts a mesh on first use and returns its scene index; later nodes share the result.
    // Vertices stay in the file's own axes and units, since the conversion to world space is part
    // of each instance's matrix.
    bool mesh(int index, int& out) {
        if (index < 0 || size_t(index) >= model.meshes.size()) return fail("a node names a missing mesh");
        if (meshOf[size_t(index)] >= 0) {
            out = meshOf[size_t(index)];
            return true;
        }
        const tinygltf::Mesh& source = model.meshes[size_t(index)];
        ImportMesh result;
        result.name = source.name.empty() ? "mesh " + std::to_string(index) : source.name;
        AccessorReader reader{model, error};
        // materials() puts the default last, so it is found at the end of the list.
        const uint32_t defaultMaterial = uint32_t(scene.materials.size() - 1);
        // One primitive without a usable light map clears this for the whole mesh.
        bool allLightmapped = true;
        for (const tinygltf::Primitive& prim : source.primitives) {
            // A mode of -1 is let through and ends up in the plain triangle list below.
            if (prim.mode != TINYGLTF_MODE_TRIANGLES && prim.mode != TINYGLTF_MODE_TRIANGLE_STRIP &&
                prim.mode != TINYGLTF_MODE_TRIANGLE_FAN && prim.mode != -1)
                continue;   // points and lines have no surface to show
            // Gives -1 for an attribute that the primitive lacks. Positions are required, while
            // the others are read only from 0 upwards and otherwise leave their vectors empty.
            auto attr = [&](const char* name) {
                auto it = prim.attributes.find(name);
                return it == prim.attributes.end() ? -1 : it->second;
            };
            std::vector<float> positions, normals, uv0, uv1;
            if (attr("POSITION") < 0) return fail("mesh '" + result.name + "' has a primitive without positions");
            if (!reader.read(attr("POSITION"), 3, positions)) return false;
            const size_t vertexCount = positions.size() / 3;
            if (attr("NORMAL") >= 0 && !reader.read(attr("NORMAL"), 3, normals)) return false;
            if (attr("TEXCOORD_0") >= 0 && !reader.read(attr("TEXCOORD_0"), 2, uv0)) return false;
            if (attr("TEXCOORD_1") >= 0 && !reader.read(attr("TEXCOORD_1"), 2, uv1)) return false;
            // corner() uses one vertex number for all the arrays, so a shorter one would be read
            // past its end. An empty array means "not given" and is skipped there.
            if ((!normals.empty() && normals.size() != positions.size()) || (!uv0.empty() && uv0.size() != vertexCount * 2) ||
                (!uv1.empty() && uv1.size() != vertexCount * 2))
                return fail("mesh '" + result.name + "' has attributes of different lengths");
            std::vector<uint32_t> indices;
            if (prim.indices >= 0) {
                if (!reader.readIndices(prim.indices, indices)) return false;
            } else {
                // Without indices the vertices are used in order, so number them 0, 1, 2 and let
                // both kinds share the code below.
                indices.resize(vertexCount);
                for (size_t i = 0; i < vertexCount; ++i) indices[i] = uint32_t(i);
            }
            // Checked once here, because corner() uses the numbers without a test.
            for (uint32_t i : indices)
                if (i >= vertexCount) return fail("mesh '" + result.name + "' has an index beyond its vertices");
            // A material number out of range falls back to the default instead of failing the
            // import.
            const uint32_t material = prim.material >= 0 && size_t(prim.material) < model.materials.size() ? uint32_t(prim.material) : defaultMaterial;
            // Coordinates without an image, or an image without coordinates, are of no use for a
            // light map.
            const bool lightmapped = !uv1.empty() && scene.materials[material].lightmapTexture >= 0;
            allLightmapped &= lightmapped;
            // Copies one vertex into corner k. Attributes that are not given leave the triangle's
            // initial values in place.
            auto corner = [&](ImportTriangle& t, int k, uint32_t v) {
                t.position[k] = {positions[v * 3], positions[v * 3 + 1], positions[v * 3 + 2], 0.0f};
                if (!normals.empty()) {
                    Vec4 n{normals[v * 3], normals[v * 3 + 1], normals[v * 3 + 2], 0.0f};
                    const float len = length3(n);
                    // A normal of length zero is stored as an empty vector, since dividing by its
                    // length would spread NaN.
                    t.normal[k] = len > 0.0f ? scale3(n, 1.0f / len) : Vec4{};
                }
                if (!uv0.empty()) { t.uv[k][0] = uv0[v * 2]; t.uv[k][1] = uv0[v * 2 + 1]; }
                if (!uv1.empty()) { t.lightmapUv[k][0] = uv1[v * 2]; t.lightmapUv[k][1] = uv1[v * 2 + 1]; }
            };
            auto emit = [&](uint32_t a, uint32_t b, uint32_t c) {
                ImportTriangle t;
                t.material = material;
                corner(t, 0, a);
                corner(t, 1, b);
                corner(t, 2, c);
                result.triangles.push_back(t);
            };
            const size_t n = indices.size();
            if (prim.mode == TINYGLTF_MODE_TRIANGLE_STRIP) {
                for (size_t i = 2; i < n; ++i) {
                    // Every second triangle of a strip runs the other way round, so its first two
                    // corners are swapped to keep the winding. Indices 0 1 2 3 give (0, 1, 2) and
                    // then (2, 1, 3).
                    if (i % 2 == 0) emit(indices[i - 2], indices[i - 1], indices[i]);
                    else emit(indices[i - 1], indices[i - 2], indices[i]);
                }
            } else if (prim.mode == TINYGLTF_MODE_TRIANGLE_FAN) {
                // All triangles share the first index: 0 1 2 3 gives (0, 1, 2) and (0, 2, 3).
                for (size_t i = 2; i < n; ++i) emit(indices[0], indices[i - 1], indices[i]);
            } else {
                // One or two indices left over at the end are dropped: seven make two triangles.
                // Writing i + 2 < n rather than i < n - 2 avoids a wrap when n is below 2.
                for (size_t i = 0; i + 2 < n; i += 3) emit(indices[i], indices[i + 1], indices[i + 2]);
            }
        }
        // The second test is needed because a mesh without triangles would otherwise keep the
        // initial true.
        result.hasLightmapUv = allLightmapped && !result.triangles.empty();
        out = int(scene.meshes.size());
        scene.meshes.push_back(std::move(result));
        meshOf[size_t(index)] = out;
        return true;
    }

    // Adds what a node carries (mesh, camera, light) and then walks its children with its world
    // matrix as their parent. The first failure ends the whole walk.
    bool node(int index, const Mat4& parent, int depth) {
        if (index < 0 || size_t(index) >= model.nodes.size()) return fail("a scene names a missing node");
        // A cycle among the children would recurse without end; the depth limit turns it into a
        // message.
        if (depth > 256) return fail("the node hierarchy is cyclic or too deep");
        const tinygltf::Node& n = model.nodes[size_t(index)];
        // The node's own transform applies first, then its ancestors', and last the change of axes
        // and units that readGltf passes in at the root.
        const Mat4 world = multiply(parent, nodeMatrix(n));
        if (n.mesh >= 0) {
            int m = -1;
            if (!mesh(n.mesh, m)) return false;
            // A mesh made of points or lines has no triangles left and gets no instance.
            if (!scene.meshes[size_t(m)].triangles.empty())
                scene.instances.push_back({n.name.empty() ? scene.meshes[size_t(m)].name : n.name, uint32_t(m), world});
        }
        const Vec4 origin = transformPoint(world, {0, 0, 0, 0});
        if (n.camera >= 0 && size_t(n.camera) < model.cameras.size()) {
            const tinygltf::Camera& cam = model.cameras[size_t(n.camera)];
            ImportView view;
            view.name = !cam.name.empty() ? cam.name : !n.name.empty() ? n.name : "View " + std::to_string(scene.views.size() + 1);
            view.eye = origin;
            // glTF cameras look along their local -z. Under an unrotated node that becomes +y in
            // world space, which is also the fallback below. The matrix contains the unit scale,
            // so the result has to be brought back to length 1.
            Vec4 d = transformDirection(world, {0, 0, -1, 0});
            const float len = length3(d);
            view.dir = len > 0 ? scale3(d, 1.0f / len) : Vec4{0, 1, 0, 0};
            // glTF gives the vertical angle in radians: 0.7854 becomes 45 degrees. Other cameras
            // keep the view's initial value.
            if (cam.type == "perspective" && cam.perspective.yfov > 0) view.fov = float(cam.perspective.yfov * 180.0 / PI_D);
            scene.views.push_back(view);
        }
        if (const tinygltf::Value* ext = member(n.extensions, "KHR_lights_punctual")) {
            const int li = int(numberOf(*ext, "light", -1));
            if (li >= 0 && size_t(li) < model.lights.size()) {
                const tinygltf::Light& l = model.lights[size_t(li)];
                float colour[3] = {1, 1, 1};
                for (size_t i = 0; i < 3 && i < l.color.size(); ++i) colour[i] = float(l.color[i]);
                if (l.type == "directional") {
                    // The first directional light that shines from above the horizon becomes the
                    // sun. One from below leaves enabled false, so a later one can still replace
                    // it.
                    if (!scene.sun.enabled) {
                        Vec4 d = transformDirection(world, {0, 0, -1, 0});
                        const float len = length3(d);
                        if (len > 0) {
                            d = scale3(d, -1.0f / len);   // towards the sun
                            scene.sun.enabled = d.z > 0.0f;
                            // The clamp keeps rounding from pushing asin outside its domain. For d
                            // = (0.5, 0, 0.866) the elevation is 60 degrees and the azimuth
                            // atan2(0.5, 0) = 90, clockwise from +y as with --sun.
                            scene.sun.elevation = float(std::asin(std::clamp(d.z, -1.0f, 1.0f)) * 180.0 / PI_D);
                            scene.sun.azimuth = float(std::atan2(d.x, d.y) * 180.0 / PI_D);
                            scene.sun.illuminance = float(l.intensity);
                            std::copy(colour, colour + 3, scene.sun.colour);
                        }
                    }
                } else {
                    // Whatever is not directional lands here. Lights other than spots keep the
                    // initial direction and cones.
                    ImportLight light;
                    light.name = l.name.empty() ? n.name : l.name;
                    light.position = origin;
                    if (l.type == "spot") {
                        // A spot shines along the node's -z, full inside its inner cone and
                        // fading to nothing at its outer one.
                        Vec4 d = transformDirection(world, {0, 0, -1, 0});
                        const float len = length3(d);
                        light.direction = len > 0 ? scale3(d, 1.0f / len) : Vec4{0, 0, -1, 0};
                        // The outer angle is limited first and then bounds the inner one, so that
                        // cosInner is never below cosOuter: an inner angle of 0.5 with an outer of
                        // 0.4 is cut to 0.4.
                        const double outer = std::clamp(l.spot.outerConeAngle, 0.0, PI_D / 2.0);
                        const double inner = std::clamp(l.spot.innerConeAngle, 0.0, outer);
                        light.cosOuter = float(std::cos(outer));
                        light.cosInner = float(std::cos(inner));
                    }
                    std::copy(colour, colour + 3, light.colour);
                    light.intensity = float(l.intensity);
                    // The range is a distance in file units and takes the scale option, but not
                    // the scale of the nodes: 5 becomes 500 at the default. 0 stays 0.
                    light.range = float(l.range) * options.scale;
                    scene.lights.push_back(light);
                }
            }
        }
        for (int child : n.children)
            if (!node(child, world, depth + 1)) return false;
        return true;
    }
};

// Images are decoded by tinygltf's loader only when they exist; decoding is done here so
// that a missing or broken texture becomes one clear message.
bool loadImage(tinygltf::Image* image, const int, std::string* err, std::string*, int, int, const unsigned char* bytes,
               int size, void*) {
    ImportImage decoded;
    std::string why;
    if (!decodeImage({bytes, size_t(size)}, decoded, why)) {
        // The message is appended with a line break, so that firstLine can later cut out the first
        // of several.
        if (err) *err += "cannot decode texture " + (image->uri.empty() ? image->name : image->uri) + ": " + why + "\n";
        return false;
    }
    image->width = decoded.width;
    image->height = decoded.height;
    // textureImage insists on this format of four 8-bit components.
    image->component = 4;
    image->bits = 8;
    image->pixel_type = TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE;
    image->image = std::move(decoded.rgba);
    return true;
}

// Reduces a loader's message to one line. Without a line break find gives npos and substr keeps
// the whole text.
std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

}  // namespace

// Loads the file, then converts materials, then the node tree with the meshes it uses, and
// finishes the meshes last. On failure the scene may be left partly filled.
bool readGltf(const std::string& path, const ReadOptions& options, ImportScene& scene, std::string& error) {
    tinygltf::Model model;
    tinygltf::TinyGLTF loader;
    // Has to be set before loading, since the loader calls it while it reads the file.
    loader.SetImageLoader(loadImage, nullptr);
    std::string err, warn;
    bool binary = path.size() >= 4 && (path.compare(path.size() - 4, 4, ".glb") == 0 || path.compare(path.size() - 4, 4, ".GLB") == 0);
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char magic[4] = {};
        // The first four bytes decide and not the extension, so a binary file named .gltf still
        // goes to the binary loader.
        binary = std::fread(magic, 1, 4, f) == 4 && std::memcmp(magic, "glTF", 4) == 0;
        std::fclose(f);
    } else {
        error = "cannot open " + path;
        return false;
    }
    const bool ok = binary ? loader.LoadBinaryFromFile(&model, &err, &warn, path) : loader.LoadASCIIFromFile(&model, &err, &warn, path);
    if (!ok) {
        error = path + " is not a readable glTF file: " + (err.empty() ? "unknown reason" : firstLine(err));
        return false;
    }
    // A load that succeeds but leaves an error text counts as a failure too.
    if (!err.empty()) {
        error = path + ": " + firstLine(err);
        return false;
    }

    // The importer keeps references to model, options, scene and error, so all of them have to
    // outlive it.
    GltfImporter importer{model, options, scene, error, std::vector<int>(model.textures.size(), -1),
                          std::vector<int>(model.meshes.size(), -1)};
    if (!options.lightmapPath.empty()) {
        ImportImage lightmap;
        if (!loadImageFile(options.lightmapPath, lightmap, error)) return false;
        limitImageSize(lightmap);
        // Must be known before materials() runs, because that is where it is written into the
        // materials.
        importer.supplied = int(scene.images.size());
        scene.images.push_back(std::move(lightmap));
    }
    if (!importer.materials()) return false;

    std::vector<int> roots;
    if (!model.scenes.empty()) {
        // One scene is imported: the default one, or the first when the default is absent or out
        // of range.
        const size_t which = model.defaultScene >= 0 && size_t(model.defaultScene) < model.scenes.size() ? size_t(model.defaultScene) : 0;
        roots = model.scenes[which].nodes;
        if (!model.scenes[which].name.empty()) scene.name = model.scenes[which].name;
    } else {
        // No scene: every node that is nobody's child is a root.
        std::vector<bool> child(model.nodes.size(), false);
        // Child numbers out of range are passed over here; node() reports them if the walk reaches
        // their parent.
        for (const tinygltf::Node& n : model.nodes)
            for (int c : n.children)
                if (c >= 0 && size_t(c) < child.size()) child[size_t(c)] = true;
        for (size_t i = 0; i < model.nodes.size(); ++i)
            if (!child[i]) roots.push_back(int(i));
    }
    // Starting the walk with this matrix converts meshes, cameras and lights alike.
    const Mat4 world = gltfToWorld(options.scale);
    for (int r : roots)
        if (!importer.node(r, world, 0)) return false;
    return finishImportedMeshes(scene, options, error);
}
