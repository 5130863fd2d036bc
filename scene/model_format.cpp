/*
 * Turns the file records of four model versions and three material layouts into one set of
 * in-memory structs, and bounds what may be read from a section. The version value and the layout
 * table are checked first; together they choose the record's file size and the decoder's branches.
 * Decoders walk a record with a ByteCursor and set fields that a layout lacks to defaults. They
 * leave texture pixels null; the pixels words are fetched separately.
 */
#include "scene/model_format.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "scene/mesh.h"
#include "scene/content_archive.h"
#include "scene/records.h"

namespace {

// Walks the bytes of one record in file order.
struct ByteCursor {
    // Nothing here knows where the record ends: the caller must supply as many bytes as the
    // matching file size function answers.
    const uint8_t* p;

    template <typename T>
    void take(T& out) {
        // Copying instead of casting the pointer allows a field at any alignment.
        std::memcpy(&out, p, sizeof(T));
        p += sizeof(T);
    }
    void takeBytes(void* out, size_t n) {
        std::memcpy(out, p, n);
        p += n;
    }
    void skip(size_t n) { p += n; }
};

// scaleU .. components of a slot: the six words every layout stores.
void takeSlotHead(ByteCursor& c, TextureSlot& s) {
    c.take(s.scaleU);
    c.take(s.scaleV);
    c.take(s.textureIndex);
    c.take(s.width);
    c.take(s.height);
    c.take(s.components);
}

}  // namespace

// 0 can stand for an unknown version because a real value has 'V' and 'O' in its upper bytes.
uint32_t modelVersionFromNumber(int number) {
    switch (number) {
        case 10: return MODEL_VERSION_10;
        case 20: return MODEL_VERSION_20;
        case 21: return MODEL_VERSION_21;
        case 22: return MODEL_VERSION_22;
        default: return 0;
    }
}

int modelVersionNumber(uint32_t version) {
    switch (version) {
        case MODEL_VERSION_10: return 10;
        case MODEL_VERSION_20: return 20;
        case MODEL_VERSION_21: return 21;
        case MODEL_VERSION_22: return 22;
        default: return 0;
    }
}

size_t recordSizesBytes(uint32_t version) { return version == MODEL_VERSION_22 ? 32 : 16; }

RecordSizes expectedRecordSizes(uint32_t version, int32_t materialSize) {
    RecordSizes s{};
    s.materialSize = materialSize;
    s.geometrySize = 16;
    s.unitSize = version >= MODEL_VERSION_21 ? 288 : 272;
    s.triangleSize = 256;
    if (version == MODEL_VERSION_22) {
        s.lightSize = 128;
        s.irrCacheSize = 32;
    }
    return s;
}

// The light and cache sizes must be 0 before version 22, so a caller that read only the 16-byte
// table has to zero the rest of the struct first.
bool recordSizesValid(uint32_t version, const RecordSizes& sizes) {
    if (modelVersionNumber(version) == 0) return false;
    if (sizes.materialSize != MATERIAL_LAYOUT_176 && sizes.materialSize != MATERIAL_LAYOUT_208 &&
        sizes.materialSize != MATERIAL_LAYOUT_240)
        return false;
    const RecordSizes e = expectedRecordSizes(version, sizes.materialSize);
    return sizes.geometrySize == e.geometrySize && sizes.unitSize == e.unitSize &&
           sizes.triangleSize == e.triangleSize && sizes.lightSize == e.lightSize &&
           sizes.irrCacheSize == e.irrCacheSize;
}

size_t irrCacheFileBytes(uint32_t version) { return version == MODEL_VERSION_22 ? 28 : 32; }

// The layout number is not the file size: layout 240 takes 208 bytes, and layout 208 takes 192
// from version 20 on. The 16 bytes more in version 10 are the two gaps of 12 and 4 that
// decodeMaterialRecord skips.
size_t materialFileBytes(uint32_t version, int32_t materialSize) {
    switch (materialSize) {
        case MATERIAL_LAYOUT_176: return 176;
        case MATERIAL_LAYOUT_208: return version == MODEL_VERSION_10 ? 208 : 192;
        case MATERIAL_LAYOUT_240: return 208;
        default: return 0;
    }
}

// These differ from the table's unitSize: version 21 declares 288 there but stores 268 bytes per
// unit.
size_t unitFileBytes(uint32_t version) {
    return version == MODEL_VERSION_10 || version == MODEL_VERSION_22 ? 272 : 268;
}

void decodeIrrCacheRecord(std::span<const uint8_t> bytes, uint32_t version, IrrCacheRecord& out) {
    out = IrrCacheRecord{};
    ByteCursor c{bytes.data()};
    c.take(out.cubeTexture);
    if (version == MODEL_VERSION_22) {
        c.take(out.minLevel);
        c.take(out.radius);
    } else {
        // Older records have 12 bytes here where version 22 has the level and radius, hence 32
        // bytes against 28.
        c.skip(12);
        out.radius = OLD_PROBE_RADIUS;
        out.minLevel = 0;
    }
    c.take(out.position);
}

void decodeMaterialRecord(std::span<const uint8_t> bytes, uint32_t version, int32_t materialSize, Material& out) {
    out = Material{};
    ByteCursor c{bytes.data()};
    c.take(out.word0);
    c.take(out.flags);
    c.take(out.word2);
    // Read only to move the cursor on; materialPixelWord delivers the value.
    uint32_t pixelWord;
    if (materialSize == MATERIAL_LAYOUT_240) {
        for (TextureSlot* s : {&out.textureA, &out.textureB}) {
            takeSlotHead(c, *s);
            c.take(s->frames);
            c.take(s->frameValue);
            c.take(pixelWord);
        }
    } else {
        for (TextureSlot* s : {&out.textureA, &out.textureB}) {
            takeSlotHead(c, *s);
            c.take(pixelWord);
            // One frame, because texturePayloadBytes answers 0 for a frame count below 1.
            s->frames = 1;
            s->frameValue = 0;
        }
        if (materialSize == MATERIAL_LAYOUT_176 || version == MODEL_VERSION_10) c.skip(12);
    }
    out.textureA.pixels = out.textureB.pixels = nullptr;
    c.take(out.colourA);
    c.take(out.frontProgram);
    c.take(out.backProgram);
    c.takeBytes(out.params, sizeof out.params);
    c.takeBytes(out.paramWords, sizeof out.paramWords);
    c.take(out.texWaveMode);
    c.take(out.texWavePhase);
    c.take(out.texWaveRate);
    c.take(out.texWaveSteps);
    c.take(out.texWaveform);
    c.take(out.waveAmplitude);
    c.take(out.waveBase);
    c.take(out.wavePhase);
    c.take(out.waveRate);
    c.take(out.waveSteps);
    c.take(out.waveform);
    if (materialSize == MATERIAL_LAYOUT_176) {
        c.skip(4);
        out.colourB = out.colourA;
        // The layout has no third colour; it gets the default materials' white.
        out.colourC = Vec4{1.0f, 1.0f, 1.0f, 1.0f};
        return;
    }
    if (materialSize == MATERIAL_LAYOUT_208 && version == MODEL_VERSION_10) c.skip(4);
    c.take(out.colourB);
    c.take(out.colourC);
}

uint32_t materialPixelWord(std::span<const uint8_t> bytes, int32_t materialSize, int slot) {
    // 240: nine words per slot after three words; older: six words per slot, each followed by it.
    const size_t offset = materialSize == MATERIAL_LAYOUT_240 ? 12 + 36 * size_t(slot) + 32 : 12 + 28 * size_t(slot) + 24;
    // The offset must follow the read order of decodeMaterialRecord. For slot 1 it is 12 + 36 + 32
    // = 80 in layout 240 and 12 + 28 + 24 = 64 in the others.
    uint32_t word;
    std::memcpy(&word, bytes.data() + offset, 4);
    return word;
}

void decodeUnitRecord(std::span<const uint8_t> bytes, uint32_t version, Unit& out) {
    out = Unit{};
    ByteCursor c{bytes.data()};
    c.take(out.unitWord0);
    c.take(out.geometry);
    for (TextureSlot* s : {&out.textureA, &out.textureB}) {
        takeSlotHead(c, *s);
        c.skip(4);   // the pixels word
        s->frames = 1;
        s->frameValue = 0;
        s->pixels = nullptr;
    }
    c.skip(12);   // frontBatches, backBatches, probe: replaced after reading
    c.take(out.billboard);
    c.take(out.billboardOrigin);
    c.take(out.billboardScale);
    c.take(out.billboardOffset);
    c.take(out.transform);
    c.take(out.inverseTransform);
    c.take(out.cullFace);
    c.take(out.material);
    c.take(out.unitFlags);
    out.frontBatches = out.backBatches = nullptr;
    out.probe = 0;
    out.levelOffset = 0;
    // Version 10 records are 272 bytes long too, but no level offset is taken from them.
    if (version == MODEL_VERSION_22) c.take(out.levelOffset);
}

uint32_t unitPixelWord(std::span<const uint8_t> bytes, int slot) {
    uint32_t word;
    // Two words precede the slots and six words the pixels word within a slot, so it lies at 32
    // for slot 0 and 60 for slot 1.
    std::memcpy(&word, bytes.data() + 8 + 28 * size_t(slot) + 24, 4);
    return word;
}

// Reads 36 floats and three 16-bit words, 150 of the record's 152 bytes. The file holds one
// light-map pair per corner, which is copied to both sides; only the first texture pair differs
// between texA and texB.
void decodeFileTriangle(const uint8_t* bytes, Triangle& out) {
    float f[36];
    std::memcpy(f, bytes, sizeof f);
    const float* pos = f;
    const float* nrm = f + 9;
    const float* a = f + 18;
    const float* b = f + 30;
    for (int k = 0; k < 3; ++k) {
        out.position[k] = Vec4{pos[3 * k], pos[3 * k + 1], pos[3 * k + 2], 0.0f};
        out.normal[k] = Vec4{nrm[3 * k], nrm[3 * k + 1], nrm[3 * k + 2], 0.0f};
        out.texA[k] = Vec4{a[4 * k], a[4 * k + 1], a[4 * k + 2], a[4 * k + 3]};
        out.texB[k] = Vec4{b[2 * k], b[2 * k + 1], a[4 * k + 2], a[4 * k + 3]};
    }
    uint16_t words[3];
    std::memcpy(words, bytes + 144, sizeof words);
    out.frontMaterial = words[0];
    out.edgeFlags = words[1];
    out.backMaterial = words[2];
    std::memset(out.padding, 0, sizeof out.padding);
}

size_t sectionBytesLeft(const ContentArchive& archive) {
    if (!archive.file) return 0;
    const ArchiveHeader& h = archive.header;
    if (h.currentEntry < 0 || h.currentEntry >= ARCHIVE_CAPACITY) return 0;
    const int64_t inSection = int64_t(h.entries[h.currentEntry].size) - h.position;
    struct stat st;
    const int64_t at = ftello(archive.file);
    if (inSection <= 0 || at < 0 || fstat(fileno(archive.file), &st) != 0) return 0;
    const int64_t inFile = int64_t(st.st_size) - at;
    // With 800 bytes left in the section but 500 in the file, the answer is 500.
    return inFile <= 0 ? 0 : size_t(std::min(inSection, inFile));
}

bool sectionFileRange(const ContentArchive& archive, SectionFileRange& range) {
    range = SectionFileRange{};
    const size_t bytes = sectionBytesLeft(archive);
    // The stream's position is used, since buffering can leave the descriptor's own position
    // further on. The descriptor stays the archive's and must not be closed by the caller.
    const int64_t at = bytes ? ftello(archive.file) : -1;
    if (at < 0) return false;
    range = SectionFileRange{fileno(archive.file), at, bytes};
    return true;
}

bool readFileAt(int fd, void* buffer, size_t n, int64_t offset) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        // pread may deliver less than asked, so the loop continues behind what arrived. End of
        // file before n bytes is a failure, and the buffer may then be partly filled.
        const ssize_t got = ::pread(fd, p, n, off_t(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
        offset += got;
    }
    return true;
}

size_t texturePayloadBytes(int32_t width, int32_t height, int32_t components, int32_t frames) {
    if ((components != 1 && components != 3 && components != 4) || width < 1 || height < 1 || frames < 1) return 0;
    // Each factor is below 2^31, so two of them fit and the full product is checked.
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    const uint64_t perFrame = pixels * uint64_t(components);
    if (perFrame / uint64_t(components) != pixels) return 0;
    // Dividing back reveals a wrapped product: 65536 x 65536 x 4 is 2^34 bytes per frame, and 2^30
    // frames wrap the total to 0, which no longer divides to 2^34.
    const uint64_t total = perFrame * uint64_t(frames);
    if (total / uint64_t(frames) != perFrame || total > SIZE_MAX) return 0;
    return size_t(total);
}
