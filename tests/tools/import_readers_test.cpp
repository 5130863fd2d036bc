// The glTF and OBJ readers: units and axes, shared meshes, lights, cameras, triangulation,
// and one clear failure for each kind of bad input.
#include <gtest/gtest.h>

#include <cmath>

#include "tools/support/import_fixtures.h"
#include "tools/importer/package_builder.h"
#include "tools/importer/readers.h"

// Both nodes of the fixture name mesh 0, so the reader must return one mesh and two instances that
// point at it. A reader that copied the mesh for each node would give a size of 2 here.
TEST(ImportReaders, GltfMetresBecomeCentimetresWithZUpAndMeshesStayShared) {
    TempFolder dir;
    writeText(dir.file("cubes.gltf"), twoCubesGltf());
    ImportScene scene;
    std::string error;
    ASSERT_TRUE(readGltf(dir.file("cubes.gltf"), {}, scene, error)) << error;
    ASSERT_EQ(scene.meshes.size(), 1u);
    // Six faces of two triangles each: the fixture's 36 indices divided by 3.
    EXPECT_EQ(scene.meshes[0].triangles.size(), 12u);
    ASSERT_EQ(scene.instances.size(), 2u);
    EXPECT_EQ(scene.instances[0].mesh, 0u);
    EXPECT_EQ(scene.instances[1].mesh, 0u);
    // glTF (x, y, z) metres -> (x, -z, y) centimetres: the left cube's centre (-1, 0.5, 0).
    const Vec4 centre = transformPoint(scene.instances[0].transform, {0, 0, 0, 0});
    // The mesh keeps the file's own coordinates, and the instance transform carries both the axis
    // change and the scale. The local origin therefore lands on the node's translation: -1 m
    // becomes -100 cm.
    EXPECT_NEAR(centre.x, -100.0f, 1e-3);
    EXPECT_NEAR(centre.y, 0.0f, 1e-3);
    EXPECT_NEAR(centre.z, 50.0f, 1e-3);
    // A corner of the cube's top face is 50 cm above its centre in z.
    const Vec4 top = transformPoint(scene.instances[0].transform, {0.5f, 0.5f, 0.5f, 0});
    // Local y 0.5 plus the node's y of 0.5 is 1 m of height, hence 100 cm in z.
    EXPECT_NEAR(top.z, 100.0f, 1e-3);
    ASSERT_EQ(scene.lights.size(), 1u);
    EXPECT_NEAR(scene.lights[0].position.z, 300.0f, 1e-3);
    // The scale acts on positions only: the lamp 3 m up lands at z 300, while its intensity of 50
    // comes through unchanged.
    EXPECT_FLOAT_EQ(scene.lights[0].intensity, 50.0f);
    ASSERT_EQ(scene.views.size(), 1u);
    EXPECT_EQ(scene.views[0].name, "Front");
    // The file gives yfov in radians and the view holds degrees: 0.8 becomes about 45.84.
    EXPECT_NEAR(scene.views[0].fov, 0.8f * 180.0f / 3.14159265f, 1e-3);
    EXPECT_NEAR(scene.views[0].dir.y, 1.0f, 1e-5);   // glTF cameras look along -z: +y here
    EXPECT_NEAR(scene.views[0].eye.z, 160.0f, 1e-3);
    EXPECT_NEAR(scene.materials[0].baseColour[0], 0.8f, 1e-6);
}

TEST(ImportReaders, ScaleAppliesToBothFormats) {
    TempFolder dir;
    writeText(dir.file("cubes.gltf"), twoCubesGltf());
    writeText(dir.file("tri.obj"), "v 0 0 0\nv 1 0 0\nv 0 2 0\nf 1 2 3\n");
    // `local` is a point in the file's y-up mesh coordinates, and `z` is the world height expected
    // once the instance transform has scaled and turned it. For the OBJ at 2.54 that is 2 * 2.54 =
    // 5.08.
    struct Case { const char* file; float scale; Vec4 local; float z; };
    // glTF: the cube's top corner 0.5 m above its centre at 0.5 m; OBJ: the apex 2 units up.
    for (const Case& c : {Case{"cubes.gltf", 100.0f, {0.5f, 0.5f, 0.5f, 0}, 100.0f}, Case{"cubes.gltf", 1.0f, {0.5f, 0.5f, 0.5f, 0}, 1.0f},
                          Case{"tri.obj", 100.0f, {0, 2, 0, 0}, 200.0f}, Case{"tri.obj", 2.54f, {0, 2, 0, 0}, 5.08f}}) {
        // A fresh scene for each case, so that index 0 below belongs to the file just read.
        ImportScene scene;
        std::string error;
        ReadOptions options;
        options.scale = c.scale;
        ASSERT_TRUE(readModelFile(dir.file(c.file), options, scene, error)) << error;
        ASSERT_FALSE(scene.instances.empty());
        EXPECT_NEAR(transformPoint(scene.instances[0].transform, c.local).z, c.z, 1e-3) << c.file << " at " << c.scale;
        // Only the glTF cases have a light; its height of 3 m must follow the same scale as the
        // geometry.
        if (!scene.lights.empty()) {
            EXPECT_NEAR(scene.lights[0].position.z, 3.0f * c.scale, 1e-3);
        }
    }
}

TEST(ImportReaders, ObjMaterialWithoutColourOrTextureIsNeutralGrey) {
    TempFolder dir;
    // No Kd at all, an explicit Kd, a glowing black one.
    writeText(dir.file("m.mtl"), "newmtl bare\nNs 10\nnewmtl green\nKd 0.1 0.5 0.1\nnewmtl lamp\nKe 5 5 5\n");
    // The three faces reuse the same vertices in different orders. The materials appear in the
    // same order in the library and in the faces, so indices 0, 1 and 2 below mean bare, green and
    // lamp either way.
    writeText(dir.file("m.obj"), "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl bare\nf 1 2 3\nusemtl green\nf 1 3 2\nusemtl lamp\nf 2 1 3\n");
    ImportScene scene;
    std::string error;
    ASSERT_TRUE(readObj(dir.file("m.obj"), {}, scene, error)) << error;
    ASSERT_GE(scene.materials.size(), 3u);
    for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(scene.materials[0].baseColour[c], NEUTRAL_GREY);
    EXPECT_FLOAT_EQ(scene.materials[1].baseColour[1], 0.5f);
    // The lamp has no Kd either, but its Ke makes it a light source, so it must stay black and not
    // take the grey of the bare material.
    EXPECT_FLOAT_EQ(scene.materials[2].baseColour[0], 0.0f);
}

TEST(ImportReaders, ObjPolygonsAreTriangulatedAndScaled) {
    TempFolder dir;
    writeText(dir.file("room.mtl"), "newmtl white\nKd 0.7 0.7 0.7\nnewmtl red\nKd 0.8 0.1 0.1\n");
    // A quad, a concave L-shaped hexagon (4 triangles) and a triangle; y-up, in metres.
    writeText(dir.file("room.obj"),
              "mtllib room.mtl\n"
              "v 0 0 0\nv 2 0 0\nv 2 0 -2\nv 0 0 -2\n"
              "v 0 1 0\nv 2 1 0\nv 2 1 -1\nv 1 1 -1\nv 1 1 -2\nv 0 1 -2\n"
              "v 0 0 1\nv 1 0 1\nv 0 1 1\n"
              "o floor\nusemtl white\nf 1 2 3 4\n"
              "o shelf\nusemtl red\nf 5 6 7 8 9 10\n"
              "o flap\nf 11 12 13\n");
    ImportScene scene;
    std::string error;
    // The default options already scale metres to centimetres, as the world check at the end
    // relies on.
    ReadOptions options;
    ASSERT_TRUE(readObj(dir.file("room.obj"), options, scene, error)) << error;
    ASSERT_EQ(scene.meshes.size(), 3u);
    // A simple polygon with n corners splits into n - 2 triangles: 4 gives 2, 6 gives 4 and 3
    // gives 1.
    EXPECT_EQ(scene.meshes[0].triangles.size(), 2u);
    EXPECT_EQ(scene.meshes[1].triangles.size(), 4u);
    EXPECT_EQ(scene.meshes[2].triangles.size(), 1u);
    // The hexagon's triangles cover exactly its area (3 m^2): no ear outside the L.
    float area = 0.0f;
    // Each area is unsigned, so a flipped or protruding ear adds to the sum and does not cancel
    // out. The L is a 2 x 1 strip plus a 1 x 1 square, and positions are still in metres here.
    for (const ImportTriangle& t : scene.meshes[1].triangles) area += 0.5f * length3(cross3(sub3(t.position[1], t.position[0]), sub3(t.position[2], t.position[0])));
    EXPECT_NEAR(area, 3.0f, 1e-4);
    // Normals were computed, facing up in the file's y.
    EXPECT_NEAR(scene.meshes[1].triangles[0].normal[0].y, 1.0f, 1e-5);
    // World: y-up metres -> z-up centimetres.
    const Vec4 p = transformPoint(scene.instances[1].transform, {0, 1, -2, 0});
    // File y 1 becomes z 100, and file z -2 changes sign and becomes y 200.
    EXPECT_NEAR(p.z, 100.0f, 1e-3);
    EXPECT_NEAR(p.y, 200.0f, 1e-3);
    EXPECT_EQ(scene.materials[1].name, "red");
}

TEST(ImportReaders, BadInputGivesOneClearMessage) {
    TempFolder dir;
    // The explicit lengths make the files hold exactly these bytes, control characters included.
    writeText(dir.file("noise.gltf"), std::string("\x01\x02 not json at all {{{", 22));
    writeText(dir.file("noise.obj"), std::string("\x7f\x45\x4c\x46\x02\x01\x01 binary", 15));
    writeText(dir.file("model.fbx"), "Kaydara FBX Binary");
    writeText(dir.file("tex.mtl"), "newmtl m\nKd 1 1 1\nmap_Kd nowhere.png\n");
    // The faces carry texture coordinates and use a material whose image is never written, so the
    // lookup of the texture is what has to fail.
    writeText(dir.file("tex.obj"), "mtllib tex.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nusemtl m\nf 1/1 2/2 3/3\n");
    // All three points lie on the x axis, so the only triangle has no area.
    writeText(dir.file("flat.obj"), "v 0 0 0\nv 1 0 0\nv 2 0 0\no line\nf 1 2 3\n");
    writeText(dir.file("image.gltf"), R"({"asset":{"version":"2.0"},"images":[{"uri":"gone.png"}],"textures":[{"source":0}],
        "materials":[{"pbrMetallicRoughness":{"baseColorTexture":{"index":0}}}]})");
    // Three float positions take 36 bytes and three 16-bit indices the next 6. With three
    // vertices, only indices 0 to 2 are valid.
    writeText(dir.file("index.gltf"), R"({"asset":{"version":"2.0"},"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],
        "meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}],
        "accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"},{"bufferView":1,"componentType":5123,"count":3,"type":"SCALAR"}],
        "bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36},{"buffer":0,"byteOffset":36,"byteLength":6}],
        "buffers":[{"byteLength":44,"uri":"data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAAAAABAAkAAAA="}]})");
    const struct {
        const char* file;
        const char* expect;
    } cases[] = {
        {"absent.obj", "cannot open"},
        {"noise.gltf", "not a readable glTF"},
        {"noise.obj", "no vertices"},
        {"model.fbx", "unknown model format"},
        {"tex.obj", "missing texture: nowhere.png"},
        {"image.gltf", "missing or unreadable texture: gone.png"},
        {"flat.obj", "degenerate"},
        {"index.gltf", "index beyond its vertices"},
    };
    // The scene and the message start empty for each case, so text from an earlier failure cannot
    // satisfy a later one.
    for (const auto& c : cases) {
        ImportScene scene;
        std::string error;
        EXPECT_FALSE(readModelFile(dir.file(c.file), {}, scene, error)) << c.file;
        EXPECT_NE(error.find(c.expect), std::string::npos) << c.file << ": " << error;
        // The message must fit on one line, with no line break even at its end.
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.file << ": " << error;
    }
}

TEST(ImportReaders, ModelsLargerThanTheFormatsAllowAreRefused) {
    std::string error;
    // Both limits are inclusive: 255 lights and a mesh of exactly MAX_MESH_TRIANGLES pass, and one
    // more of either is refused below.
    EXPECT_TRUE(checkModelLimits(255, 10, {{"walls", MAX_MESH_TRIANGLES}}, error)) << error;
    EXPECT_FALSE(checkModelLimits(256, 10, {}, error));
    EXPECT_NE(error.find("256 lights"), std::string::npos) << error;
    EXPECT_FALSE(checkModelLimits(1, 10, {{"terrain", MAX_MESH_TRIANGLES + 1}}, error));
    // The message has to name the mesh that is too large, so that a user can find it in the model.
    EXPECT_NE(error.find("mesh 'terrain'"), std::string::npos) << error;
    EXPECT_FALSE(checkModelLimits(1, 70000, {}, error));
}
