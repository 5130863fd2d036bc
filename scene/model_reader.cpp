/*
 * Loads a model from an open content archive into the engine's store, one named section after
 * another. The version section comes first, because its value and record sizes choose the layout
 * in which later records are decoded. Materials must be in the store before geometry, and both
 * before units, since each stage checks its indices against the counts already loaded. The first
 * failure ends the load with false and leaves the store partly filled. Once every section is in,
 * the scene is prepared from the store.
 */
#include "scene/model_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "raycast/mesh.h"
#include "raycast/mesh_build.h"
#include "raycast/scene_prepare.h"
#include "render/engine/engine.h"
#include "scene/content_archive.h"
#include "scene/model_store_ops.h"
#include "scene/records.h"

namespace {

// Reads exactly n bytes of the current section, or answers false.
bool readExact(ContentArchive& archive, void* buffer, size_t n) {
    // An empty table succeeds without touching the archive, so a zero count needs no special case
    // in the callers.
    if (n == 0) return true;
    if (sectionBytesLeft(archive) < n) return false;
    return archive.read(buffer, 1, n) == n;
}

// Rejecting a negative count here is what lets callers cast it to uint32_t or size_t without it
// turning into a huge number.
bool readCount(ContentArchive& archive, int32_t& count) {
    count = 0;
    return readExact(archive, &count, sizeof count) && count >= 0;
}

// A count of records of recordBytes each that the rest of the section can hold.
bool countFits(const ContentArchive& archive, int32_t count, size_t recordBytes) {
    // The product is formed in 64 bits: 100,000,000 records of 240 bytes are 24,000,000,000 bytes,
    // which 32 bits would wrap to a small, plausible size. Checking before allocating keeps a
    // damaged count from reserving more records than the section has bytes for.
    return uint64_t(uint32_t(count)) * recordBytes <= sectionBytesLeft(archive);
}

// Reads the payload of a slot whose record announced pixels; the slot owns them afterwards.
bool readSlotPixels(ContentArchive& archive, TextureSlot& slot, int32_t frames) {
    // A size of 0 is refused too: the record announced pixels, so there must be some to read.
    const size_t bytes = texturePayloadBytes(slot.width, slot.height, slot.components, frames);
    if (bytes == 0 || bytes > sectionBytesLeft(archive)) return false;
    slot.pixels = static_cast<uint8_t*>(std::malloc(bytes));
    if (!slot.pixels) std::abort();
    slot.textureIndex = 0;   // the renderer uploads it
    return archive.read(slot.pixels, 1, bytes) == bytes;
}

// The renderer and materialTable hold plain pointers into the arrays, and growing an array may
// move its storage. Call this after any step that grows lights, irradiance or materials, before
// something reads through those pointers.
void refreshBases(Engine& engine) {
    ModelStore& s = engine.store;
    s.materialTable = s.materials.storage;
    engine.render.materials = s.materials.storage;
    engine.render.probes = s.irradiance.storage;
    engine.render.lights = s.lights.storage;
}

// Closes the section on every way out of a reader. It is created after openSection has succeeded,
// so a failed open closes nothing.
struct SectionGuard {
    ContentArchive& archive;
    ~SectionGuard() { archive.closeSection(); }
};

bool readVersion(ContentArchive& archive, uint32_t& version, RecordSizes& sizes) {
    if (archive.openSection("version", "rb") != SECTION_READ) return false;
    SectionGuard guard{archive};
    version = 0;
    // The version has to be known before recordSizesBytes can tell how much of sizes the file
    // holds; fields beyond that length stay zero.
    if (archive.read(&version, 1, 4) != 4 || modelVersionNumber(version) == 0) return false;
    sizes = RecordSizes{};
    const size_t n = recordSizesBytes(version);
    if (archive.read(&sizes, 1, n) != n) return false;
    return recordSizesValid(version, sizes);
}

bool readLights(Engine& engine, ContentArchive& archive, uint32_t version) {
    if (archive.openSection("lights", "rb") != SECTION_READ) return true;   // optional
    SectionGuard guard{archive};
    int32_t n;
    if (!readCount(archive, n) || !countFits(archive, n, LIGHT_FILE_BYTES)) return false;
    GrowArray<Light>& lights = engine.store.lights;
    lights.resize(uint32_t(n));
    std::memset(static_cast<void*>(lights.storage), 0, size_t(n) * sizeof(Light));
    // The in-memory record is the file image, so the whole table comes in one read.
    if (!readExact(archive, lights.storage, size_t(n) * LIGHT_FILE_BYTES)) return false;
    // Versions before 22 store light colours in another scale; the writer divides by the same
    // factor, so a round trip keeps the values.
    if (version < MODEL_VERSION_22) {
        for (Light& l : lights) {
            l.colour.x *= OLD_LIGHT_SCALE;
            l.colour.y *= OLD_LIGHT_SCALE;
            l.colour.z *= OLD_LIGHT_SCALE;
            l.colour.w *= OLD_LIGHT_SCALE;
        }
    }
    return true;
}

bool readIrradiance(Engine& engine, ContentArchive& archive, uint32_t version) {
    if (archive.openSection("irrcache", "rb") != SECTION_READ) return false;
    SectionGuard guard{archive};
    const size_t recordBytes = irrCacheFileBytes(version);
    int32_t n;
    if (!readCount(archive, n) || !countFits(archive, n, recordBytes)) return false;
    // The extra byte keeps the buffer from having zero length when there are no records.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size_t(n) * recordBytes + 1]);
    if (!readExact(archive, bytes.get(), size_t(n) * recordBytes)) return false;
    GrowArray<IrrCacheRecord>& records = engine.store.irradiance;
    // The file's records replace what the store held, so record i of the file is index i.
    // Materials, in contrast, are appended.
    records.resize(uint32_t(n));
    for (int32_t i = 0; i < n; ++i)
        decodeIrrCacheRecord({bytes.get() + size_t(i) * recordBytes, recordBytes}, version, records[uint32_t(i)]);
    return true;
}

// File materials go in behind those already in the store. With the two default materials that a
// reset leaves, the first one in the file becomes index 2, the numbering that triangles and units
// use.
bool readMaterials(Engine& engine, ContentArchive& archive, uint32_t version, int32_t materialSize) {
    if (archive.openSection("materials", "rb") != SECTION_READ) return false;
    SectionGuard guard{archive};
    const size_t recordBytes = materialFileBytes(version, materialSize);
    int32_t n;
    // A zero record size has to be refused before countFits, which would accept any count for it.
    if (recordBytes == 0 || !readCount(archive, n) || !countFits(archive, n, recordBytes)) return false;
    GrowArray<Material>& materials = engine.store.materials;
    materials.reserveMore(uint32_t(n));
    uint8_t record[MATERIAL_LAYOUT_240];
    for (int32_t i = 0; i < n; ++i) {
        if (!readExact(archive, record, recordBytes)) return false;
        Material m;
        decodeMaterialRecord({record, recordBytes}, version, materialSize, m);
        const uint32_t words[2] = {materialPixelWord({record, recordBytes}, materialSize, 0),
                                   materialPixelWord({record, recordBytes}, materialSize, 1)};
        // Appended first, so that the array owns whatever payload is read into it.
        Material& stored = materials.append(m);
        TextureSlot* slots[2] = {&stored.textureA, &stored.textureB};
        const int32_t defaults[2] = {engine.render.whiteSlot, engine.render.neutralDudvSlot};
        // Payloads follow their record directly, slot A before slot B, and the next record starts
        // after them, so both must be consumed in this order. A slot announced with 0 components
        // has no payload and gets the default texture.
        for (int k = 0; k < 2; ++k) {
            TextureSlot& s = *slots[k];
            if (words[k] != 0 && s.components != 0) {
                if (!readSlotPixels(archive, s, s.frames)) return false;
            } else {
                s.textureIndex = defaults[k];
            }
        }
    }
    return true;
}

struct FreeBlock {
    void operator()(void* p) const { std::free(p); }
};

// Converts and builds one mesh; appends its entry only once it is complete. The file triangles
// come in blocks that stay in cache while they are converted straight into the storage the
// mesh then takes over, so no second full-size copy of the triangles exists.
bool readGeometry(Engine& engine, ContentArchive& archive, uint8_t* fileBlock, size_t fileBlockTriangles) {
    // The third header word is read but not kept.
    GeometryEntry entry{};
    int32_t words[4];
    int32_t n;
    if (!readExact(archive, words, sizeof words) || !readCount(archive, n) || !countFits(archive, n, FILE_TRIANGLE_BYTES))
        return false;
    entry.word0 = words[0];
    entry.word1 = words[1];
    entry.word3 = words[3];
    std::unique_ptr<void, FreeBlock> storage(allocTriangleStorage(n));
    Triangle* triangles = alignedTriangles(storage.get());
    const uint32_t materialCount = engine.store.materials.count;
    // With 2500 triangles and blocks of 1024 the passes convert 1024, 1024 and 452.
    for (int32_t done = 0; done < n;) {
        const int32_t block = int32_t(std::min<size_t>(fileBlockTriangles, size_t(n - done)));
        if (!readExact(archive, fileBlock, size_t(block) * FILE_TRIANGLE_BYTES)) return false;
        for (int32_t i = 0; i < block; ++i) {
            Triangle& t = triangles[size_t(done + i)];
            decodeFileTriangle(fileBlock + size_t(i) * FILE_TRIANGLE_BYTES, t);
            // Materials are complete by now, so an index at or past the count can never become
            // valid.
            if (t.frontMaterial >= materialCount || t.backMaterial >= materialCount) return false;
        }
        done += block;
    }
    auto* mesh = new Geometry();
    // Ownership of the block leaves storage before the build, so a failed build is cleaned up
    // through the mesh. The mesh gets the address of materialTable, not its value, and so follows
    // later changes of the base.
    if (!buildGeometryInPlace(*mesh, storage.release(), n, &engine.store.materialTable)) {
        releaseGeometry(*mesh);   // a mesh too large for the hierarchy's index words
        delete mesh;
        return false;
    }
    entry.mesh = mesh;
    engine.store.geometries.append(entry);
    return true;
}

bool readGeometries(Engine& engine, ContentArchive& archive) {
    if (archive.openSection("geometry", "rb") != SECTION_READ) return false;
    SectionGuard guard{archive};
    int32_t g;
    // The smallest mesh is its header and a 4-byte triangle count, which bounds how many the
    // section can hold.
    if (!readCount(archive, g) || !countFits(archive, g, GEOMETRY_HEADER_BYTES + 4)) return false;
    engine.store.geometries.reserveMore(uint32_t(g));
    constexpr size_t BLOCK_TRIANGLES = 1024;
    std::unique_ptr<uint8_t[]> fileBlock(new uint8_t[BLOCK_TRIANGLES * FILE_TRIANGLE_BYTES]);
    for (int32_t i = 0; i < g; ++i)
        if (!readGeometry(engine, archive, fileBlock.get(), BLOCK_TRIANGLES)) return false;
    return true;
}

bool readUnits(Engine& engine, ContentArchive& archive, uint32_t version) {
    if (archive.openSection("units", "rb") != SECTION_READ) return false;
    SectionGuard guard{archive};
    const size_t recordBytes = unitFileBytes(version);
    int32_t u;
    if (!readCount(archive, u) || !countFits(archive, u, recordBytes)) return false;
    ModelStore& store = engine.store;
    store.units.reserveMore(uint32_t(u));
    // Must be at least as large as unitFileBytes for each version; a longer unit record needs this
    // raised as well.
    uint8_t record[288];
    for (int32_t i = 0; i < u; ++i) {
        if (!readExact(archive, record, recordBytes)) return false;
        Unit unit;
        decodeUnitRecord({record, recordBytes}, version, unit);
        if (unit.geometry < 0 || uint32_t(unit.geometry) >= store.geometries.count) return false;
        if (unit.material < 0 || uint32_t(unit.material) >= store.materials.count) return false;
        const uint32_t words[2] = {unitPixelWord({record, recordBytes}, 0), unitPixelWord({record, recordBytes}, 1)};
        // Taken before the append, the count is the index the new unit will get.
        const uint32_t index = store.units.count;
        Unit& stored = store.units.append(unit);
        TextureSlot* slots[2] = {&stored.textureA, &stored.textureB};
        for (int k = 0; k < 2; ++k)
            if (words[k] != 0 && !readSlotPixels(archive, *slots[k], 1)) return false;
        // The copy keeps the argument separate from the stored unit, which processUnit reaches by
        // index and whose transform it sets.
        const Mat4 transform = stored.transform;
        processUnit(engine, index, transform);
    }
    return true;
}

}  // namespace

bool readModel(Engine& engine, ContentArchive& archive) {
    uint32_t version;
    RecordSizes sizes;
    if (!readVersion(archive, version, sizes)) return false;
    engine.store.modelVersion = version;
    if (!readLights(engine, archive, version)) return false;
    refreshBases(engine);
    if (!readIrradiance(engine, archive, version)) return false;
    refreshBases(engine);
    if (!readMaterials(engine, archive, version, sizes.materialSize)) return false;
    // Geometry is built against materialTable, so the base must be current before the first mesh.
    refreshBases(engine);
    if (!readGeometries(engine, archive)) return false;
    if (!readUnits(engine, archive, version)) return false;
    prepareScene(engine);
    return true;
}
