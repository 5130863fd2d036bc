#include "render/engine/model_reader.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "common/task_pool.h"

#include "common/large_block.h"
#include "raycast/mesh_build.h"
#include "raycast/scene_bvh.h"
#include "raycast/scene_prepare.h"
#include "render/engine/engine.h"
#include "render/engine/model_store_ops.h"
#include "scene/content_archive.h"
#include "scene/load_status.h"
#include "scene/mesh.h"
#include "scene/records.h"

namespace {

// Reads exactly n bytes of the current section, or answers false.
bool readExact(ContentArchive& archive, void* buffer, size_t n) {
    if (n == 0) return true;
    if (sectionBytesLeft(archive) < n) return false;
    return archive.read(buffer, 1, n) == n;
}

bool readCount(ContentArchive& archive, int32_t& count) {
    count = 0;
    return readExact(archive, &count, sizeof count) && count >= 0;
}

// A count of records of recordBytes each that the rest of the section can hold.
bool countFits(const ContentArchive& archive, int32_t count, size_t recordBytes) {
    return uint64_t(uint32_t(count)) * recordBytes <= sectionBytesLeft(archive);
}

// Reads the payload of a slot whose record announced pixels; the slot owns them afterwards.
LoadStatus readSlotPixels(ContentArchive& archive, TextureSlot& slot, int32_t frames, const char* section,
                          int32_t record, char slotName) {
    const size_t bytes = texturePayloadBytes(slot.width, slot.height, slot.components, frames);
    if (bytes == 0)
        return sectionFailure(section, record, "texture %c: %d x %d pixels of %d components in %d frames is no image",
                              slotName, slot.width, slot.height, slot.components, frames);
    if (bytes > sectionBytesLeft(archive))
        return sectionFailure(section, record, "texture %c: its %zu pixel bytes run past the end of the section",
                              slotName, bytes);
    slot.pixels = static_cast<uint8_t*>(std::malloc(bytes));
    if (!slot.pixels) std::abort();
    slot.textureIndex = 0;   // the renderer uploads it
    if (archive.read(slot.pixels, 1, bytes) != bytes)
        return sectionFailure(section, record, "texture %c: its pixels cannot be read", slotName);
    return loadSuccess();
}

LoadStatus missing(const char* section) { return sectionFailure(section, -1, "missing"); }

LoadStatus badCount(const char* section, int32_t count, ContentArchive& archive, size_t recordBytes) {
    return sectionFailure(section, -1, "record count %d (of %zu bytes each) is missing, negative or more than the %zu "
                          "bytes left hold", count, recordBytes, sectionBytesLeft(archive));
}

void refreshBases(Engine& engine) {
    ModelStore& s = engine.store;
    s.materialTable = s.materials.storage;
    engine.render.materials = s.materials.storage;
    engine.render.probes = s.irradiance.storage;
    engine.render.lights = s.lights.storage;
}

struct SectionGuard {
    ContentArchive& archive;
    ~SectionGuard() { archive.closeSection(); }
};

LoadStatus readVersion(ContentArchive& archive, uint32_t& version, RecordSizes& sizes) {
    if (archive.openSection("version", "rb") != SECTION_READ) return missing("version");
    SectionGuard guard{archive};
    version = 0;
    if (archive.read(&version, 1, 4) != 4) return sectionFailure("version", -1, "ends before the version value");
    if (modelVersionNumber(version) == 0)
        return sectionFailure("version", -1, "unknown version value 0x%08x", unsigned(version));
    sizes = RecordSizes{};
    const size_t n = recordSizesBytes(version);
    if (archive.read(&sizes, 1, n) != n) return sectionFailure("version", -1, "ends inside the record sizes");
    if (!recordSizesValid(version, sizes))
        return sectionFailure("version", -1,
                              "record sizes (material %d, geometry %d, unit %d, triangle %d, light %d, probe %d) "
                              "do not match version %d",
                              sizes.materialSize, sizes.geometrySize, sizes.unitSize, sizes.triangleSize,
                              sizes.lightSize, sizes.irrCacheSize, modelVersionNumber(version));
    return loadSuccess();
}

LoadStatus readLights(Engine& engine, ContentArchive& archive, uint32_t version) {
    if (archive.openSection("lights", "rb") != SECTION_READ) return loadSuccess();   // optional
    SectionGuard guard{archive};
    int32_t n;
    if (!readCount(archive, n) || !countFits(archive, n, LIGHT_FILE_BYTES))
        return badCount("lights", n, archive, LIGHT_FILE_BYTES);
    GrowArray<Light>& lights = engine.store.lights;
    lights.resize(uint32_t(n));
    std::memset(static_cast<void*>(lights.storage), 0, size_t(n) * sizeof(Light));
    // The in-memory record is the file image, so the whole table comes in one read.
    if (!readExact(archive, lights.storage, size_t(n) * LIGHT_FILE_BYTES))
        return sectionFailure("lights", -1, "the records cannot be read");
    if (version < MODEL_VERSION_22) {
        for (Light& l : lights) {
            l.colour.x *= OLD_LIGHT_SCALE;
            l.colour.y *= OLD_LIGHT_SCALE;
            l.colour.z *= OLD_LIGHT_SCALE;
            l.colour.w *= OLD_LIGHT_SCALE;
        }
    }
    return loadSuccess();
}

LoadStatus readIrradiance(Engine& engine, ContentArchive& archive, uint32_t version) {
    if (archive.openSection("irrcache", "rb") != SECTION_READ) return missing("irrcache");
    SectionGuard guard{archive};
    const size_t recordBytes = irrCacheFileBytes(version);
    int32_t n;
    if (!readCount(archive, n) || !countFits(archive, n, recordBytes)) return badCount("irrcache", n, archive, recordBytes);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size_t(n) * recordBytes + 1]);
    if (!readExact(archive, bytes.get(), size_t(n) * recordBytes))
        return sectionFailure("irrcache", -1, "the records cannot be read");
    GrowArray<IrrCacheRecord>& records = engine.store.irradiance;
    records.resize(uint32_t(n));
    for (int32_t i = 0; i < n; ++i)
        decodeIrrCacheRecord({bytes.get() + size_t(i) * recordBytes, recordBytes}, version, records[uint32_t(i)]);
    return loadSuccess();
}

LoadStatus readMaterials(Engine& engine, ContentArchive& archive, uint32_t version, int32_t materialSize) {
    if (archive.openSection("materials", "rb") != SECTION_READ) return missing("materials");
    SectionGuard guard{archive};
    const size_t recordBytes = materialFileBytes(version, materialSize);
    if (recordBytes == 0) return sectionFailure("materials", -1, "layout %d is not 176, 208 or 240", materialSize);
    int32_t n;
    if (!readCount(archive, n) || !countFits(archive, n, recordBytes)) return badCount("materials", n, archive, recordBytes);
    GrowArray<Material>& materials = engine.store.materials;
    materials.reserveMore(uint32_t(n));
    uint8_t record[MATERIAL_LAYOUT_240];
    for (int32_t i = 0; i < n; ++i) {
        if (!readExact(archive, record, recordBytes)) return sectionFailure("materials", i, "ends early");
        Material m;
        decodeMaterialRecord({record, recordBytes}, version, materialSize, m);
        const uint32_t words[2] = {materialPixelWord({record, recordBytes}, materialSize, 0),
                                   materialPixelWord({record, recordBytes}, materialSize, 1)};
        // Appended first, so that the array owns whatever payload is read into it.
        Material& stored = materials.append(m);
        TextureSlot* slots[2] = {&stored.textureA, &stored.textureB};
        const int32_t defaults[2] = {engine.render.whiteSlot, engine.render.neutralDudvSlot};
        for (int k = 0; k < 2; ++k) {
            TextureSlot& s = *slots[k];
            if (words[k] != 0 && s.components != 0) {
                if (LoadStatus read = readSlotPixels(archive, s, s.frames, "materials", i, char('A' + k)); !read)
                    return read;
            } else {
                s.textureIndex = defaults[k];
            }
        }
    }
    return loadSuccess();
}

// The geometries are read, converted and built by the workers. This thread reads only the
// geometry headers and hands out the file triangles in pieces of a fixed size, each a range of
// the file that its worker reads by position (so the copies out of the page cache run at once
// too) into one of a small recycled set of blocks, which stays in cache while it is converted.
constexpr int32_t PIECE_TRIANGLES = 4096;
constexpr size_t PIECE_BYTES = size_t(PIECE_TRIANGLES) * FILE_TRIANGLE_BYTES;

// Blocks for pieces of file triangles; at most `limit` exist, and taking one waits while all of
// them are out. Once the last piece is converted the blocks go, before the builds still
// running need their working memory.
struct PieceBlocks {
    std::mutex lock;
    std::condition_variable returned;
    std::vector<std::unique_ptr<uint8_t[]>> all;
    std::vector<uint8_t*> spare;
    size_t limit = 1;
    size_t unconverted = 0;    // pieces handed out and not yet converted
    bool allHandedOut = false;

    void expectPiece() {
        std::lock_guard guard(lock);
        ++unconverted;
    }
    // No more pieces will be handed out.
    void close() {
        std::lock_guard guard(lock);
        allHandedOut = true;
        releaseWhenDone();
    }
    uint8_t* take() {
        std::unique_lock guard(lock);
        returned.wait(guard, [this] { return !spare.empty() || all.size() < limit; });
        if (spare.empty()) {
            all.emplace_back(new uint8_t[PIECE_BYTES]);
            return all.back().get();
        }
        uint8_t* block = spare.back();
        spare.pop_back();
        return block;
    }
    // Returns the block of a piece that is converted.
    void give(uint8_t* block) {
        {
            std::lock_guard guard(lock);
            spare.push_back(block);
            --unconverted;
            releaseWhenDone();
        }
        returned.notify_one();
    }

private:
    void releaseWhenDone() {
        if (!allHandedOut || unconverted != 0) return;
        spare.clear();
        all.clear();
    }
};

// A block held for the length of one piece.
struct HeldBlock {
    PieceBlocks& blocks;
    uint8_t* bytes;
    explicit HeldBlock(PieceBlocks& from) : blocks(from), bytes(from.take()) {}
    ~HeldBlock() { blocks.give(bytes); }
    HeldBlock(const HeldBlock&) = delete;
    HeldBlock& operator=(const HeldBlock&) = delete;
};

// Where a piece's file triangles are.
struct PieceSource {
    int fd;
    int64_t offset;
};

// One mesh on its way through the workers: its pieces convert its triangles where they are to
// stay, the last to finish builds the mesh and processes the units placing it.
struct GeometryJob {
    GeometryEntry entry{};
    int32_t count = 0;
    Triangle* triangles = nullptr;   // in the store's triangle block
    std::vector<uint32_t> units;     // indices of the units placing the mesh, in their order
    std::atomic<int32_t> piecesLeft{0};
    std::atomic<bool> damaged{false};
    std::atomic<bool> unreadable{false};                       // a piece's triangles could not be read
    std::atomic<int32_t> badTriangle{INT32_MAX};               // the first naming a missing material
    std::atomic<bool> unbuilt{false};                          // the hierarchy could not be built
    Geometry* mesh = nullptr;   // once built

    void noteBadTriangle(int32_t index) {
        for (int32_t seen = badTriangle.load(std::memory_order_relaxed);
             index < seen && !badTriangle.compare_exchange_weak(seen, index, std::memory_order_relaxed);) {
        }
    }
};

// Builds the mesh from its converted triangles (unless a piece was damaged), then, while its
// triangles are still in cache, makes its leaf boxes and processes its units one after the
// other in their order (each resorts the draw orders; the last one's stays).
bool buildJob(GeometryJob& job, Engine& engine) {
    if (job.damaged.load(std::memory_order_relaxed)) return false;
    auto* mesh = new Geometry();
    if (!buildGeometryOnTriangles(*mesh, job.triangles, job.count, &engine.store.materialTable)) {
        job.unbuilt.store(true, std::memory_order_relaxed);
        releaseGeometry(*mesh);
        delete mesh;
        return false;
    }
    makeLeafBoxes(*mesh);
    for (const uint32_t u : job.units) {
        Unit& unit = engine.store.units[u];
        const Mat4 transform = unit.transform;
        processUnitOfMesh(engine.store, unit, *mesh, transform);
    }
    job.mesh = mesh;
    return true;
}

// Reads and converts count file triangles into the job's triangles first .. first + count - 1,
// checking their material indices; the piece that finishes last builds the mesh.
bool convertPiece(GeometryJob& job, PieceBlocks& blocks, PieceSource source, int32_t first, int32_t count,
                  Engine& engine) {
    const uint32_t materialCount = engine.store.materials.count;
    Triangle* triangles = job.triangles + first;
    bool sound = true;
    if (count > 0) {
        HeldBlock block{blocks};
        sound = readFileAt(source.fd, block.bytes, size_t(count) * FILE_TRIANGLE_BYTES, source.offset);
        if (!sound) job.unreadable.store(true, std::memory_order_relaxed);
        for (int32_t i = 0; i < count && sound; ++i) {
            Triangle& t = triangles[i];
            decodeFileTriangle(block.bytes + size_t(i) * FILE_TRIANGLE_BYTES, t);
            sound = t.frontMaterial < materialCount && t.backMaterial < materialCount;
            if (!sound) job.noteBadTriangle(first + i);
        }
    }
    if (!sound) job.damaged.store(true, std::memory_order_relaxed);
    // The last piece sees every other piece's triangles and flags through this exchange.
    if (job.piecesLeft.fetch_sub(1, std::memory_order_acq_rel) != 1) return sound;
    return buildJob(job, engine) && sound;
}

// The geometries of one read. Before it goes, it waits for the workers and hands every built
// mesh to the store (so that a failed read leaves them for the next reset, as it does the other
// records and the triangle block).
struct GeometryStage {
    Engine& engine;
    TaskPool& pool;
    PieceBlocks blocks;
    std::deque<GeometryJob> jobs;
    int32_t expected = 0;
    std::vector<std::vector<uint32_t>> unitsOfMesh;   // by geometry index
    bool handedOver = false;

    // One block per worker: a piece holds its block only while it runs.
    GeometryStage(Engine& e, TaskPool& p) : engine(e), pool(p) { blocks.limit = p.workerCount(); }
    GeometryStage(const GeometryStage&) = delete;
    GeometryStage& operator=(const GeometryStage&) = delete;
    ~GeometryStage() { finish(); }

    // Answers whether every geometry of the section was read and built, else why the first
    // that was not failed.
    LoadStatus finish() {
        if (handedOver) return sectionFailure("geometry", -1, "read twice");
        handedOver = true;
        const bool tasksSucceeded = pool.waitAll();
        LoadStatus status;
        for (size_t g = 0; g < jobs.size(); ++g) {
            GeometryJob& job = jobs[g];
            if (!job.mesh) {
                if (status) status = jobFailure(job, int64_t(g));
                continue;
            }
            job.entry.mesh = std::exchange(job.mesh, nullptr);
            engine.store.geometries.append(job.entry);
        }
        if (status && (!tasksSucceeded || int32_t(jobs.size()) != expected))
            status = sectionFailure("geometry", int64_t(jobs.size()), "not converted: a worker failed");
        return status;
    }

    LoadStatus jobFailure(const GeometryJob& job, int64_t g) const {
        if (job.unreadable.load()) return sectionFailure("geometry", g, "its triangles cannot be read");
        if (const int32_t t = job.badTriangle.load(); t != INT32_MAX)
            return sectionFailure("geometry", g, "triangle %d names a material past the last (%u materials)", t,
                                  engine.store.materials.count);
        if (job.unbuilt.load()) return sectionFailure("geometry", g, "its mesh hierarchy cannot be built");
        return sectionFailure("geometry", g, "not built");
    }
};

// The geometry section read by position: what this thread has looked at so far.
struct SectionCursor {
    SectionFileRange range;
    size_t at = 0;

    size_t left() const { return range.bytes - at; }
    int64_t offset() const { return range.offset + int64_t(at); }
    bool take(void* out, size_t n) {
        if (n > left() || !readFileAt(range.fd, out, n, offset())) return false;
        at += n;
        return true;
    }
};

// A geometry's header and where its file triangles start.
struct GeometryHeader {
    int32_t words[4];
    int32_t count;
    int64_t offset;
};

// Reads and checks every geometry header of the section (the triangles between them are read
// later, by the workers): a count must fit in what is left of the section.
LoadStatus readGeometryHeaders(SectionCursor& section, int32_t g, std::vector<GeometryHeader>& out, size_t& triangles) {
    out.resize(size_t(g));
    triangles = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        GeometryHeader& h = out[i];
        int32_t fields[5];   // the header's four words, then the triangle count: one read
        static_assert(sizeof fields == GEOMETRY_HEADER_BYTES + 4);
        if (!section.take(fields, sizeof fields)) return sectionFailure("geometry", int64_t(i), "ends inside its header");
        std::memcpy(h.words, fields, sizeof h.words);
        const int32_t n = h.count = fields[4];
        if (n < 0 || n > MAX_MESH_TRIANGLES || size_t(n) * FILE_TRIANGLE_BYTES > section.left())
            return sectionFailure("geometry", int64_t(i),
                                  "triangle count %d is negative, above %d or more than the %zu bytes left hold", n,
                                  MAX_MESH_TRIANGLES, section.left());
        h.offset = section.offset();
        section.at += size_t(n) * FILE_TRIANGLE_BYTES;
        triangles += size_t(n);
    }
    return loadSuccess();
}

// Makes the job of one geometry, its triangles at triangles, and hands them to the workers
// piece by piece.
void handOutGeometry(Engine& engine, int fd, const GeometryHeader& h, Triangle* triangles, GeometryStage& stage) {
    GeometryJob& job = stage.jobs.emplace_back();
    job.entry.word0 = h.words[0];
    job.entry.word1 = h.words[1];
    job.entry.word3 = h.words[3];
    job.count = h.count;
    job.triangles = triangles;
    const size_t index = stage.jobs.size() - 1;
    if (index < stage.unitsOfMesh.size()) job.units = std::move(stage.unitsOfMesh[index]);
    const int32_t n = h.count;
    const int32_t pieces = std::max(1, (n + PIECE_TRIANGLES - 1) / PIECE_TRIANGLES);
    job.piecesLeft.store(pieces, std::memory_order_relaxed);
    PieceBlocks* blocks = &stage.blocks;
    Engine* records = &engine;
    for (int32_t p = 0; p < pieces; ++p) {
        const int32_t first = p * PIECE_TRIANGLES;
        const int32_t count = std::min(PIECE_TRIANGLES, n - first);
        const PieceSource source{fd, h.offset + int64_t(size_t(first) * FILE_TRIANGLE_BYTES)};
        if (count > 0) blocks->expectPiece();
        stage.pool.submit([&job, blocks, source, first, count, records] {
            return convertPiece(job, *blocks, source, first, count, *records);
        });
    }
}

// The number of geometries the "geometry" section holds, checked against its size.
LoadStatus readGeometryCount(ContentArchive& archive, int32_t& g) {
    if (archive.openSection("geometry", "rb") != SECTION_READ) return missing("geometry");
    SectionGuard guard{archive};
    if (!readCount(archive, g) || uint64_t(g) * (GEOMETRY_HEADER_BYTES + 4) > sectionBytesLeft(archive))
        return badCount("geometry", g, archive, GEOMETRY_HEADER_BYTES + 4);
    return loadSuccess();
}

// The headers first, so that the triangles of all meshes get one block of huge pages: mapped
// at once, faulted in by the workers that convert into it, a few page faults per 2 MiB instead
// of one per 4 KiB, and released in one call.
LoadStatus readGeometries(Engine& engine, ContentArchive& archive, GeometryStage& stage) {
    if (archive.openSection("geometry", "rb") != SECTION_READ) return missing("geometry");
    SectionGuard guard{archive};
    SectionCursor section;
    int32_t g;
    if (!sectionFileRange(archive, section.range) || !section.take(&g, sizeof g) || g < 0 ||
        uint64_t(g) * (GEOMETRY_HEADER_BYTES + 4) > section.left())
        return sectionFailure("geometry", -1, "the geometry count cannot be read again");
    std::vector<GeometryHeader> headers;
    size_t triangleCount;
    if (LoadStatus read = readGeometryHeaders(section, g, headers, triangleCount); !read) return read;
    ModelStore& store = engine.store;
    Triangle* triangles = nullptr;
    if (triangleCount > 0) {
        const size_t bytes = triangleCount * sizeof(Triangle);
        triangles = static_cast<Triangle*>(mapHugePageBlock(bytes, false));
        store.triangleBlocks.append(MappedBlock{triangles, bytes});
    }
    store.geometries.reserveMore(uint32_t(g));
    stage.expected = g;
    for (const GeometryHeader& h : headers) {
        if (stage.pool.failing()) break;   // the stage's finish says which geometry failed
        handOutGeometry(engine, section.range.fd, h, triangles, stage);
        triangles += h.count;
    }
    stage.blocks.close();
    return loadSuccess();
}

// Reads the unit records and their payloads; geometryCount is what the geometry section holds.
LoadStatus readUnits(Engine& engine, ContentArchive& archive, uint32_t version, int32_t geometryCount) {
    if (archive.openSection("units", "rb") != SECTION_READ) return missing("units");
    SectionGuard guard{archive};
    const size_t recordBytes = unitFileBytes(version);
    int32_t u;
    if (!readCount(archive, u) || !countFits(archive, u, recordBytes)) return badCount("units", u, archive, recordBytes);
    ModelStore& store = engine.store;
    store.units.reserveMore(uint32_t(u));
    uint8_t record[288];
    for (int32_t i = 0; i < u; ++i) {
        if (!readExact(archive, record, recordBytes)) return sectionFailure("units", i, "ends early");
        Unit unit;
        decodeUnitRecord({record, recordBytes}, version, unit);
        if (unit.geometry < 0 || unit.geometry >= geometryCount)
            return sectionFailure("units", i, "geometry %d is not one of the %d geometries", unit.geometry, geometryCount);
        if (unit.material < 0 || uint32_t(unit.material) >= store.materials.count)
            return sectionFailure("units", i, "material %d is not one of the %u materials", unit.material,
                                  store.materials.count);
        const uint32_t words[2] = {unitPixelWord({record, recordBytes}, 0), unitPixelWord({record, recordBytes}, 1)};
        Unit& stored = store.units.append(unit);
        TextureSlot* slots[2] = {&stored.textureA, &stored.textureB};
        for (int k = 0; k < 2; ++k) {
            if (words[k] == 0) continue;
            if (LoadStatus read = readSlotPixels(archive, *slots[k], 1, "units", i, char('A' + k)); !read) return read;
        }
    }
    return loadSuccess();
}

// The units placing each geometry, in unit order.
std::vector<std::vector<uint32_t>> unitsByMesh(const ModelStore& store, int32_t geometryCount) {
    std::vector<std::vector<uint32_t>> out(static_cast<size_t>(geometryCount));
    for (uint32_t i = 0; i < store.units.count; ++i) out[uint32_t(store.units[i].geometry)].push_back(i);
    return out;
}

// Workers for a read: those asked for, or by default one per piece of the geometry section up
// to the machine's count, so a small model starts few threads.
unsigned workersFor(ContentArchive& archive, unsigned asked) {
    if (asked != 0) return asked;
    size_t bytes = 0;
    if (archive.openSection("geometry", "rb") == SECTION_READ) {
        bytes = sectionBytesLeft(archive);
        archive.closeSection();
    }
    return unsigned(std::clamp<size_t>(bytes / PIECE_BYTES, 1, defaultWorkerCount()));
}

}  // namespace

LoadStatus readModel(Engine& engine, ContentArchive& archive, unsigned workers) {
    if (!archive.isOpen()) return LoadStatus{archive.openFailure.empty() ? "no archive is open" : archive.openFailure};
    uint32_t version;
    RecordSizes sizes;
    if (LoadStatus s = readVersion(archive, version, sizes); !s) return s;
    engine.store.modelVersion = version;
    if (LoadStatus s = readLights(engine, archive, version); !s) return s;
    refreshBases(engine);
    if (LoadStatus s = readIrradiance(engine, archive, version); !s) return s;
    refreshBases(engine);
    if (LoadStatus s = readMaterials(engine, archive, version, sizes.materialSize); !s) return s;
    refreshBases(engine);
    // The units come first, so that each mesh's units are processed as soon as it is built.
    int32_t geometryCount;
    if (LoadStatus s = readGeometryCount(archive, geometryCount); !s) return s;
    if (LoadStatus s = readUnits(engine, archive, version, geometryCount); !s) return s;
    releaseSceneBvh(engine.store);
    TaskPool pool(workersFor(archive, workers));
    GeometryStage geometries(engine, pool);
    geometries.unitsOfMesh = unitsByMesh(engine.store, geometryCount);
    if (LoadStatus s = readGeometries(engine, archive, geometries); !s) return s;
    if (LoadStatus s = geometries.finish(); !s) return s;
    prepareScene(engine.store, &pool);
    return loadSuccess();
}
