// Fuzz target over the model reader. The input replaces sections of a small sound model, so
// that random bytes reach deep into every section's records instead of failing at the header:
//   byte 0: format version (bits 0-1: 10, 20, 21, 22) and material layout (bits 2-3);
//   then any number of [section index byte][length, 2 bytes little-endian][bytes] blocks,
//   each stored as the newest entry of one of the model's sections.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/platform.h"
#include "render/engine/engine.h"
#include "render/engine/model_reader.h"
#include "render/engine/model_store_ops.h"
#include "scene/content_archive.h"
#include "scene/model_writer.h"

namespace {

ModelDescription baseModel() {
    ModelDescription m;
    const int32_t mat = addMaterial(m, Vec4{0.8f, 0.7f, 0.6f, 1.0f});
    MaterialDescription& d = m.materials[0];
    d.record.textureA.width = d.record.textureA.height = 2;
    d.record.textureA.components = 4;
    d.pixelsA.bytes.assign(16, 200);
    std::vector<Triangle> tris;
    for (int i = 0; i < 6; ++i) {
        const float x = float(i);
        tris.push_back(makeTriangle(Vec4{x, 0, 0, 0}, Vec4{x + 1, 0, 0, 0}, Vec4{x, 1, float(i % 2), 0}, uint32_t(mat)));
    }
    const int32_t unit = addUnit(m, addMesh(m, tris), translation(1, 2, 3), mat);
    UnitDescription& u = m.units[size_t(unit)];
    u.record.textureA.width = u.record.textureA.height = 2;
    u.record.textureA.components = 3;
    u.pixelsA.bytes.assign(12, 128);
    addLight(m, Vec4{2, 0, 3, 0}, Vec4{1, 1, 1, 1});
    addProbe(m, Vec4{2, 0.5f, 1, 0}, 50.0f);
    return m;
}

struct Harness {
    std::unique_ptr<Engine> engine = std::make_unique<Engine>();
    std::string path = tempDirectory() + "orvalis-model-fuzz-" + std::to_string(getpid()) + ".ovca";
    ModelDescription base = baseModel();
    ~Harness() { std::remove(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness h;
    if (size == 0) return 0;
    ModelDescription m = h.base;
    const int versions[] = {10, 20, 21, 22};
    const int32_t layouts[] = {176, 208, 240, 240};
    m.version = versions[data[0] & 3];
    m.materialLayout = layouts[(data[0] >> 2) & 3];
    for (size_t at = 1; at + 3 <= size;) {
        const size_t section = data[at] % std::size(MODEL_SECTION_NAMES);
        size_t length = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
        at += 3;
        length = std::min(length, size - at);
        m.extraSections.emplace_back(std::string(MODEL_SECTION_NAMES[section]),
                                     std::vector<uint8_t>(data + at, data + at + length));
        at += length;
    }
    if (!writeModelFile(h.path.c_str(), m, ModelFileKind::Archive)) return 0;

    Engine& e = *h.engine;
    resetModelStore(e, 10.0f, Vec4{1, 1, 1, 1}, Vec4{1, 1, 1, 1});
    {
        ContentArchive archive;
        archive.openReadOnly(h.path.c_str());
        readModel(e, archive);
    }
    {
        ContentArchive archive;
        archive.openReadOnly(h.path.c_str());
        if (auto description = readModelDescription(archive)) encodeModelSection(*description, "units");
    }
    teardownModel(e);
    resetModelStore(e, 10.0f, Vec4{1, 1, 1, 1}, Vec4{1, 1, 1, 1});
    return 0;
}
