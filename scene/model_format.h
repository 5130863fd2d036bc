// The model sections' record layouts: version values, the layout table, record sizes and the
// record decoders that the reader and the model description share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct ContentArchive;
struct Light;
struct IrrCacheRecord;
struct Material;
struct Unit;
struct Triangle;

// The "version" value: its four file bytes read with the first byte lowest, so that the
// values order as the versions do.
constexpr uint32_t modelVersionValue(char major, char minor) {
    return uint32_t(uint8_t(minor)) | uint32_t(uint8_t(major)) << 8 | uint32_t('V') << 16 | uint32_t('O') << 24;
}
inline constexpr uint32_t MODEL_VERSION_10 = modelVersionValue('1', '0');
inline constexpr uint32_t MODEL_VERSION_20 = modelVersionValue('2', '0');
inline constexpr uint32_t MODEL_VERSION_21 = modelVersionValue('2', '1');
inline constexpr uint32_t MODEL_VERSION_22 = modelVersionValue('2', '2');

// The version value of a version number (10, 20, 21, 22), or 0 for any other number.
uint32_t modelVersionFromNumber(int number);
// The version number (10, 20, 21, 22) of a version value, or 0.
int modelVersionNumber(uint32_t version);

// The layout table that follows the version value: four words before version 22, eight in it.
struct RecordSizes {
    int32_t materialSize;   // 176, 208 or 240: selects the material layout
    int32_t geometrySize;   // 16
    int32_t unitSize;       // 272 before version 21, 288 from it
    int32_t triangleSize;   // 256
    int32_t lightSize;      // version 22: 128, else absent (0)
    int32_t irrCacheSize;   // version 22: 32, else absent (0)
    int32_t reserved[2];    // version 22: read, not examined
};
static_assert(sizeof(RecordSizes) == 32);

inline constexpr int32_t MATERIAL_LAYOUT_176 = 176;
inline constexpr int32_t MATERIAL_LAYOUT_208 = 208;
inline constexpr int32_t MATERIAL_LAYOUT_240 = 240;

// Bytes of the layout table in the "version" section (16 or 32).
size_t recordSizesBytes(uint32_t version);
// The table a writer of this version and material layout stores.
RecordSizes expectedRecordSizes(uint32_t version, int32_t materialSize);
bool recordSizesValid(uint32_t version, const RecordSizes& sizes);

// File bytes of one record in a version and material layout.
inline constexpr size_t LIGHT_FILE_BYTES = 128;
inline constexpr size_t FILE_TRIANGLE_BYTES = 152;
inline constexpr size_t GEOMETRY_HEADER_BYTES = 16;
size_t irrCacheFileBytes(uint32_t version);
size_t materialFileBytes(uint32_t version, int32_t materialSize);
size_t unitFileBytes(uint32_t version);

// The light colour scale of files before version 22 (float 0.08, hex 3DA3D70A).
inline constexpr float OLD_LIGHT_SCALE = 0.08f;
// The radius that probes of files before version 22 get (float 1e20, hex 60AD78EC).
inline constexpr float OLD_PROBE_RADIUS = 1e20f;

// Record decoders shared by the reader and the model description (one record's file bytes in,
// the in-memory record out; pixel payloads are not part of a record).
void decodeIrrCacheRecord(std::span<const uint8_t> bytes, uint32_t version, IrrCacheRecord& out);
void decodeMaterialRecord(std::span<const uint8_t> bytes, uint32_t version, int32_t materialSize, Material& out);
void decodeUnitRecord(std::span<const uint8_t> bytes, uint32_t version, Unit& out);
void decodeFileTriangle(const uint8_t* bytes, Triangle& out);
// The pixels word of texture slot 0 (A) or 1 (B) of a material or unit record.
uint32_t materialPixelWord(std::span<const uint8_t> bytes, int32_t materialSize, int slot);
uint32_t unitPixelWord(std::span<const uint8_t> bytes, int slot);

// Bytes left in the section opened last, bounded by what the file still holds, so that a
// damaged section table cannot promise more than there is.
size_t sectionBytesLeft(const ContentArchive& archive);
// The same bytes as a range of the archive's file, for readers that fetch parts of a section
// themselves by position (several threads at once): answers false when nothing is left.
struct SectionFileRange {
    int fd = -1;
    int64_t offset = 0;
    size_t bytes = 0;
};
bool sectionFileRange(const ContentArchive& archive, SectionFileRange& range);
// Reads exactly n bytes at offset of fd (whatever the file's position), or answers false.
bool readFileAt(int fd, void* buffer, size_t n, int64_t offset);

// Pixel bytes a slot of width x height x components x frames needs, or 0 when the slot's
// values cannot describe an image (not 1, 3 or 4 components, a size below 1, overflow).
size_t texturePayloadBytes(int32_t width, int32_t height, int32_t components, int32_t frames);
