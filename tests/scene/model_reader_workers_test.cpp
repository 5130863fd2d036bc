// Reading with several workers gives exactly what reading with one gives, and damage found by a
// worker fails the read as cleanly as damage found while reading.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/fixture_models.h"
#include "fixtures/model_files.h"
#include "raycast/draw_batching.h"
#include "raycast/mesh_build.h"
#include "raycast/scene_bvh.h"
#include "render/engine/model_reader.h"
#include "render/engine/model_store_ops.h"
#include "scene/content_archive.h"
#include "scene/mesh.h"

using namespace fixtures;

namespace {

// A read by one worker is the reference, and each count here is read into a fresh engine and
// compared with it member by member, so a failure points at the field that came to depend on the
// number of workers.
constexpr unsigned WORKER_COUNTS[] = {2, 5, 16};

// Meshes of one, two and many reading pieces (4096 triangles each) and an empty one, a mesh
// placed by three units (each resorts its draw orders: the last one's must stay), and units
// that see the lights and probes from both sides.
ModelDescription manyMeshes() {
    // The tests address meshes by index: 12 is the large mesh and 13 the empty one. The 12 asked
    // for here take 0 to 11, and the order of the addMesh calls below fixes the rest, so adding a
    // mesh earlier means changing those indices.
    ModelDescription m = generatedInterior(60000, 12);
    for (UnitDescription& u : m.units) u.record.cullFace = 1029;
    std::vector<Triangle> big;
    // The loop runs to at least 21000 triangles because 5 * 4096 is 20480: the mesh then takes
    // five full reading pieces and part of a sixth.
    while (big.size() < 21000) {
        const float x = float(big.size() % 97), y = float(big.size() / 97);
        appendBox(big, Vec4{x * 20, y * 20, 0, 0}, Vec4{x * 20 + 15, y * 20 + 10, 30 + x, 0}, 2 + uint32_t(big.size() % 3));
    }
    const int32_t bigMesh = addMesh(m, std::move(big));
    const int32_t emptyMesh = addMesh(m, {});
    std::vector<Triangle> small;
    appendBox(small, Vec4{0, 0, 0, 0}, Vec4{50, 50, 50, 0}, 3);
    const int32_t smallMesh = addMesh(m, std::move(small));
    // Units of the large mesh and of mesh 0 alternate with others, so the last unit of a mesh is
    // neither next to the earlier ones nor, for the large mesh, the last unit in the model.
    addUnit(m, bigMesh, translation(100, 0, 0), 2);
    addUnit(m, 0, translation(0, 900, 0), 2);
    addUnit(m, emptyMesh, Mat4::identity(), 2);
    addUnit(m, 0, rotationZ(30.0f), 3);
    addUnit(m, smallMesh, Mat4::identity(), 2);
    addUnit(m, bigMesh, translation(-400, 200, 10), 2);
    addUnit(m, 0, translation(300, 300, 0), 2);
    for (int i = 0; i < 6; ++i) addProbe(m, Vec4{200.0f * float(i), 150.0f, 120.0f, 0}, 900.0f);
    for (int i = 0; i < 9; ++i)
        addLight(m, Vec4{150.0f * float(i), 80.0f * float(i % 3), 250.0f, 0}, Vec4{1.0f + float(i), 1, 1, 1});
    if (m.navigation) m.navigation->litBackSides = 1;
    return m;
}

// Resets the store before reading, which lets a caller read twice into one engine, or read again
// after a failed read. The engine's own nav settings are passed back in, so they must be set
// beforehand, as engineFor does. A worker count of 0 asks for the default.
bool readWith(Engine& engine, const std::string& path, unsigned workers) {
    resetModelStore(engine, engine.nav.viewDistance, engine.nav.defaultFrontColour, engine.nav.defaultBackColour);
    ContentArchive archive;
    archive.openReadOnly(path.c_str());
    return bool(readModel(engine, archive, workers));
}

// A written model file and the engine settings its reads use.
struct ModelFile {
    ScratchFile file;
    explicit ModelFile(const ModelDescription& m) {
        // EXPECT is needed here, since the ASSERT macros return from the function and cannot be
        // used in a constructor. A failed write is therefore recorded while the test goes on to
        // its read.
        EXPECT_TRUE(writeModelFile(file.path.c_str(), m, ModelFileKind::Archive));
    }
};

EnginePtr engineFor(const ModelDescription& m) {
    EnginePtr engine = makeEngine();
    if (m.navigation) engine->nav = *m.navigation;
    // This must follow the copy of nav above; placed before it, the store would keep the setting
    // of a newly made engine and not the model's.
    engine->store.litBackSides = engine->nav.litBackSides;
    return engine;
}

// Walks both trees in step and adds L or R to the path at each level, so a failure at "root LR" is
// in the right child of the root's left child. A failed ASSERT leaves only the current call, so
// the sibling subtree is still compared.
void expectSameTree(const BvhNode& a, const BvhNode& b, const std::string& where) {
    ASSERT_EQ(a.word, b.word) << where;
    if (isLeaf(a)) return;
    ASSERT_EQ(a.clipLeft, b.clipLeft) << where;
    ASSERT_EQ(a.clipRight, b.clipRight) << where;
    ASSERT_EQ(a.emptyChildren, b.emptyChildren) << where;
    ASSERT_NE(a.children, nullptr) << where;
    ASSERT_NE(b.children, nullptr) << where;
    expectSameTree(a.children[0], b.children[0], where + "L");
    expectSameTree(a.children[1], b.children[1], where + "R");
}

// The runs a chunk's triangles are drawn in start at its first triangle and cover it.
void expectSameRuns(const DrawBatch* a, const DrawBatch* b, const Geometry& mesh, const char* what) {
    // No number of runs is stored, so the end of a chunk's runs is found by adding up their
    // counts. With firstTriangle 100, triangleCount 10 and counts 4 and 6, entries 100 and 101 are
    // read and entry 102 is not compared. The mesh must have chunks, so callers skip meshes
    // without triangles or chunks.
    for (const DrawChunk& c : mesh.chunks->items()) {
        uint32_t covered = 0;
        for (int32_t r = c.firstTriangle; covered < uint32_t(c.triangleCount); ++r) {
            // A chunk has at most one run per triangle, so this bound keeps the index inside the
            // chunk's own entries even when the counts are wrong.
            ASSERT_LT(r, c.firstTriangle + c.triangleCount) << what;
            ASSERT_EQ(a[r].key, b[r].key) << what << " run " << r;
            ASSERT_EQ(a[r].count, b[r].count) << what << " run " << r;
            ASSERT_GT(a[r].count, 0u) << what;
            covered += a[r].count;
        }
        // The loop also ends when a run overshoots: counts 4 and 7 in a chunk of 10 reach 11,
        // which only this check catches.
        ASSERT_EQ(covered, uint32_t(c.triangleCount)) << what;
    }
}

template <typename T>
bool sameBytes(const T* a, const T* b, size_t n) {
    // An empty array may have a null pointer, which memcmp must not be given even for zero bytes.
    return n == 0 || std::memcmp(a, b, n * sizeof(T)) == 0;
}

void expectSameMesh(const Geometry& a, const Geometry& b) {
    EXPECT_EQ(0, std::memcmp(&a.bounds, &b.bounds, sizeof a.bounds));
    // This has to stop the comparison on a mismatch, because the count of the first mesh is used
    // below as the length of both meshes' arrays.
    ASSERT_EQ(a.triangleCount, b.triangleCount);
    const size_t n = size_t(a.triangleCount);
    EXPECT_TRUE(sameBytes(a.triangles, b.triangles, n)) << "triangles";
    EXPECT_EQ(a.materialFlags, b.materialFlags);
    EXPECT_EQ(a.maxMaterial, b.maxMaterial);
    expectSameTree(a.root, b.root, "root ");
    EXPECT_EQ(countBvhNodes(a), countBvhNodes(b));
    ASSERT_EQ(a.chunks != nullptr, b.chunks != nullptr);
    if (!a.chunks) return;
    ASSERT_EQ(a.chunks->count, b.chunks->count);
    EXPECT_TRUE(sameBytes(a.chunks->storage, b.chunks->storage, a.chunks->count)) << "chunks";
    EXPECT_TRUE(sameBytes(a.frontOrder, b.frontOrder, n)) << "front order";
    EXPECT_TRUE(sameBytes(a.backOrder, b.backOrder, n)) << "back order";
    // Runs are compared through their chunks and not as whole arrays, because entries after a
    // chunk's last run carry no meaning.
    expectSameRuns(a.frontMaterialRuns, b.frontMaterialRuns, a, "front material runs");
    expectSameRuns(a.backMaterialRuns, b.backMaterialRuns, a, "back material runs");
}

// A record with its owned pointers cleared, for comparing the rest byte by byte.
Unit withoutPointers(Unit u) {
    u.frontBatches = u.backBatches = nullptr;
    u.textureA.pixels = u.textureB.pixels = nullptr;
    return u;
}
Material withoutPointers(Material m) {
    m.textureA.pixels = m.textureB.pixels = nullptr;
    return m;
}

void expectSameStore(const Engine& one, const Engine& many) {
    const ModelStore& a = one.store;
    const ModelStore& b = many.store;
    EXPECT_EQ(a.modelVersion, b.modelVersion);
    // The counts are asserted before each array is compared, since the first store's count bounds
    // the access to both.
    ASSERT_EQ(a.lights.count, b.lights.count);
    EXPECT_TRUE(sameBytes(a.lights.storage, b.lights.storage, a.lights.count));
    ASSERT_EQ(a.irradiance.count, b.irradiance.count);
    EXPECT_TRUE(sameBytes(a.irradiance.storage, b.irradiance.storage, a.irradiance.count));
    ASSERT_EQ(a.materials.count, b.materials.count);
    for (uint32_t i = 0; i < a.materials.count; ++i) {
        const Material ma = withoutPointers(a.materials[i]), mb = withoutPointers(b.materials[i]);
        EXPECT_EQ(0, std::memcmp(&ma, &mb, sizeof ma)) << "material " << i;
    }
    ASSERT_EQ(a.geometries.count, b.geometries.count);
    for (uint32_t i = 0; i < a.geometries.count; ++i) {
        SCOPED_TRACE("geometry " + std::to_string(i));
        const GeometryEntry& ga = a.geometries[i];
        const GeometryEntry& gb = b.geometries[i];
        EXPECT_EQ(ga.word0, gb.word0);
        EXPECT_EQ(ga.word1, gb.word1);
        EXPECT_EQ(ga.word3, gb.word3);
        ASSERT_NE(ga.mesh, nullptr);
        ASSERT_NE(gb.mesh, nullptr);
        expectSameMesh(*ga.mesh, *gb.mesh);
        // Each mesh must point at the material table of its own store, so the two pointers are
        // checked against their stores and not against each other.
        EXPECT_EQ(ga.mesh->materialTable, &a.materialTable);
        EXPECT_EQ(gb.mesh->materialTable, &b.materialTable);
    }
    ASSERT_EQ(a.units.count, b.units.count);
    for (uint32_t i = 0; i < a.units.count; ++i) {
        SCOPED_TRACE("unit " + std::to_string(i));
        const Unit ua = withoutPointers(a.units[i]), ub = withoutPointers(b.units[i]);
        EXPECT_EQ(0, std::memcmp(&ua, &ub, sizeof ua));
        const Geometry& mesh = *a.geometries[uint32_t(ua.geometry)].mesh;
        // An empty mesh has no triangles to draw, and expectSameRuns would go through its chunks
        // without a null check.
        if (mesh.triangleCount == 0) continue;
        expectSameRuns(a.units[i].frontBatches, b.units[i].frontBatches, mesh, "front key runs");
        expectSameRuns(a.units[i].backBatches, b.units[i].backBatches, mesh, "back key runs");
    }
    ASSERT_EQ(a.sceneBvh != nullptr, b.sceneBvh != nullptr);
    if (a.sceneBvh) {
        EXPECT_EQ(0, std::memcmp(&a.sceneBvh->bounds, &b.sceneBvh->bounds, sizeof(Box3)));
        ASSERT_EQ(a.sceneBvh->unitCount, b.sceneBvh->unitCount);
        expectSameTree(a.sceneBvh->root, b.sceneBvh->root, "scene ");
    }
}

// Each unit resorts its mesh's draw orders; the orders that stay are the last unit's: its key
// runs are what its keys give along them.
void expectOrdersOfLastUnit(const Engine& engine) {
    const ModelStore& s = engine.store;
    for (uint32_t g = 0; g < s.geometries.count; ++g) {
        const Geometry& mesh = *s.geometries[g].mesh;
        const Unit* last = nullptr;
        // The scan does not stop at the first match, so the unit left in last is the one with the
        // highest index. For the large mesh that is the unit moved by (-400, 200, 10).
        for (const Unit& u : s.units)
            if (uint32_t(u.geometry) == g) last = &u;
        if (!last || mesh.triangleCount == 0) continue;
        const size_t n = size_t(mesh.triangleCount);
        std::vector<uint32_t> front(n), back(n), values(n);
        computeTriangleKeys(engine.store, *last, mesh, front.data(), back.data());
        std::vector<DrawBatch> runs(n);
        for (const DrawChunk& c : mesh.chunks->items()) {
            // Keys are computed by triangle index, while runs follow the draw order. For a chunk
            // with firstTriangle 4 and frontOrder entries 6, 4, 5, values becomes front[6],
            // front[4], front[5], counted from 0, while the runs are written from entry 4. If an
            // earlier unit's order had stayed, the runs would generally differ from the last
            // unit's.
            for (int32_t i = 0; i < c.triangleCount; ++i)
                values[size_t(i)] = front[size_t(mesh.frontOrder[c.firstTriangle + i])];
            encodeRuns(c.firstTriangle, c.triangleCount, runs.data(), values.data());
        }
        expectSameRuns(runs.data(), last->frontBatches, mesh, "last unit's runs along the front order");
    }
}

// The reader keeps each mesh's leaf boxes, made from the triangles as they finally lie. The
// triangles lie in the store's blocks, each mesh's apart from every other's.
void expectKeptLeafBoxesAndTrianglesInBlocks(const Engine& engine) {
    std::vector<std::pair<const Triangle*, const Triangle*>> taken;
    for (const GeometryEntry& entry : engine.store.geometries) {
        const Geometry& mesh = *entry.mesh;
        EXPECT_EQ(mesh.triangleStorage, nullptr);
        const Triangle* end = mesh.triangles + mesh.triangleCount;
        // An empty mesh occupies no memory, so it counts as being in a block wherever its pointer
        // lies.
        bool inBlock = mesh.triangleCount == 0;
        for (const MappedBlock& b : engine.store.triangleBlocks) {
            const auto* start = static_cast<const Triangle*>(b.start);
            inBlock = inBlock || (mesh.triangles >= start && end <= start + b.bytes / sizeof(Triangle));
        }
        EXPECT_TRUE(inBlock);
        // The ranges are half open: a mesh may start exactly where another ends, but sharing even
        // one triangle fails.
        for (const auto& [first, last] : taken) EXPECT_TRUE(end <= first || mesh.triangles >= last);
        if (mesh.triangleCount > 0) taken.emplace_back(mesh.triangles, end);
        std::vector<Box3> made;
        // The boxes are made again from the triangles in their present order, so boxes kept from
        // before a later reordering or change of the triangles would show up as a difference.
        leafBoxesOf(mesh, made);
        EXPECT_EQ(mesh.leafBoxes.empty(), mesh.triangleCount == 0);
        ASSERT_EQ(mesh.leafBoxes.size(), made.size());
        EXPECT_TRUE(sameBytes(mesh.leafBoxes.data(), made.data(), made.size()));
    }
}

TEST(ModelReaderWorkers, EveryWorkerCountReadsWhatOneWorkerReads) {
    const ModelDescription m = manyMeshes();
    ModelFile file(m);
    EnginePtr one = engineFor(m);
    // Everything after this is measured against this read, so the test stops if it fails.
    ASSERT_TRUE(readWith(*one, file.file.path, 1));
    // The model exercises what it is meant to: back keys, several pieces, shared meshes.
    ASSERT_EQ(one->store.units.count, m.units.size());
    ASSERT_GT(one->store.geometries[12].mesh->triangleCount, 5 * 4096);
    EXPECT_EQ(one->store.geometries[13].mesh->triangleCount, 0);
    bool backKeys = false;
    // One unit whose first back run has a nonzero key is enough; without any, comparing back keys
    // would prove little.
    for (const Unit& u : one->store.units) backKeys = backKeys || (u.backBatches && u.backBatches[0].key != 0);
    EXPECT_TRUE(backKeys);
    expectKeptLeafBoxesAndTrianglesInBlocks(*one);
    for (unsigned workers : WORKER_COUNTS) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        EnginePtr many = engineFor(m);
        ASSERT_TRUE(readWith(*many, file.file.path, workers));
        expectSameStore(*one, *many);
        expectOrdersOfLastUnit(*many);
        expectKeptLeafBoxesAndTrianglesInBlocks(*many);
    }
    // The default worker count, and a second read into the same engine.
    EnginePtr again = engineFor(m);
    ASSERT_TRUE(readWith(*again, file.file.path, 0));
    // If the reset left anything from the first read, the counts or contents would no longer match
    // the reference.
    ASSERT_TRUE(readWith(*again, file.file.path, 0));
    expectSameStore(*one, *again);
}

// Damage that only a worker finds (a triangle's material, checked as it is converted) or that
// the reading finds while earlier pieces are being converted and built.
struct Damage {
    const char* name;
    std::function<void(ModelDescription&)> change;
};

std::vector<uint8_t> sectionOf(const ModelDescription& m, const char* name) {
    // The function returns a value, so it cannot use ASSERT; if encoding fails it records the
    // failure and gives back an empty section.
    auto bytes = encodeModelSection(m, name);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::vector<uint8_t>{};
}

const Damage DAMAGED[] = {
    {"material of the first mesh's first piece", [](ModelDescription& m) { m.meshes[0].triangles[7].frontMaterial = 99; }},
    {"material in the last piece of the large mesh",
     [](ModelDescription& m) { m.meshes[12].triangles[m.meshes[12].triangles.size() - 3].backMaterial = 1000; }},
    {"materials in two meshes",
     [](ModelDescription& m) {
         // Triangle 4100 is the fifth of the mesh's second piece, as 4100 - 4096 is 4, so mesh 3
         // must have more than 4100 triangles. The second bad material is in another mesh, which
         // gives one read two failures to report.
         m.meshes[3].triangles[4100].frontMaterial = 77;
         m.meshes[9].triangles[0].backMaterial = 77;
     }},
    {"geometry section cut inside the large mesh",
     [](ModelDescription& m) {
         auto s = sectionOf(m, "geometry");
         // Adds up the offset of mesh 12: 4 bytes at the start of the section, then 20 bytes plus
         // the triangles for each mesh before it. A change of the file layout must be followed
         // here.
         size_t at = 4;
         for (size_t i = 0; i < 12; ++i) at += 20 + m.meshes[i].triangles.size() * FILE_TRIANGLE_BYTES;
         // The cut keeps the mesh's 20 leading bytes, three whole pieces and 100 bytes of the
         // fourth, so complete pieces come before the point where the data runs out.
         s.resize(at + 20 + 3 * 4096 * FILE_TRIANGLE_BYTES + 100);
         m.extraSections.emplace_back("geometry", s);
     }},
    {"unit naming a geometry past the last", [](ModelDescription& m) { m.units.back().record.geometry = 40; }},
    {"units section cut short",
     [](ModelDescription& m) {
         auto s = sectionOf(m, "units");
         s.resize(s.size() - 30);
         m.extraSections.emplace_back("units", s);
     }},
};

class DamagedForWorkers : public testing::TestWithParam<Damage> {};

TEST_P(DamagedForWorkers, FailsWithEveryWorkerCountAndLeavesNothingBehind) {
    ModelDescription m = manyMeshes();
    GetParam().change(m);
    ModelFile file(m);
    // One worker and four must fail alike, and each count gets its own engine so that neither run
    // inherits the other's state.
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        EnginePtr engine = engineFor(m);
        EXPECT_FALSE(readWith(*engine, file.file.path, workers));
        // Every mesh that was built is in the store for the next reset to release.
        for (const GeometryEntry& g : engine->store.geometries) EXPECT_NE(g.mesh, nullptr);
        // The reset after a failed read must release all that was built, including the blocks that
        // hold the triangles.
        resetModelStore(*engine, 10.0f, Vec4{}, Vec4{});
        EXPECT_EQ(engine->store.geometries.count, 0u);
        EXPECT_EQ(engine->store.units.count, 0u);
        EXPECT_EQ(engine->store.triangleBlocks.count, 0u);
        // The engine reads a sound model afterwards.
        ModelFile sound(manyMeshes());
        // The same engine is used again on purpose: a fresh one would not show state left over
        // from the failed read.
        EXPECT_TRUE(readWith(*engine, sound.file.path, workers));
    }
}

// Test names may hold only letters, digits and underscores, so "units section cut short" becomes
// units_section_cut_short. Names must also be unique, so two damages may not differ only in spaces
// or punctuation.
INSTANTIATE_TEST_SUITE_P(Model, DamagedForWorkers, testing::ValuesIn(DAMAGED), [](const testing::TestParamInfo<Damage>& p) {
    std::string n = p.param.name;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
});

}  // namespace
