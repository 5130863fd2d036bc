#include "scene/png_check.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>

namespace {

constexpr size_t SIGNATURE = 8, FRAME = 12;   // chunk length, type and CRC around the data

uint32_t bigEndian(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool isType(const uint8_t* chunk, const char* type) { return std::equal(chunk + 4, chunk + 8, type); }

// The most bytes the image data of an IHDR may inflate to: every row with its filter byte at
// the largest pixel size of the colour type and depth, plus the extra filter bytes and rounding
// of the seven passes of an interlaced image.
uint64_t inflatedBound(const uint8_t* ihdr) {
    const uint64_t width = bigEndian(ihdr), height = bigEndian(ihdr + 4);
    if (width > (1u << 24) || height > (1u << 24)) return UINT64_MAX;   // no decoder takes such sizes
    const unsigned depth = ihdr[8], colourType = ihdr[9];
    const unsigned channels = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
    const uint64_t rowBytes = (width * channels * std::min(depth, 16u) + 7) / 8;
    return (rowBytes + 15) * height + 64;
}

// Inflates the image data as it comes, chunk by chunk, only counting the bytes it gives. The
// two-byte zlib header is skipped and the checksum after the data is not read: the decoder
// checks the one and ignores the other.
struct InflateCount {
    z_stream stream{};
    bool ready = inflateInit2(&stream, -15) == Z_OK;
    bool ended = false;
    uint32_t headerLeft = 2;
    uint64_t produced = 0;

    InflateCount() = default;
    InflateCount(const InflateCount&) = delete;
    InflateCount& operator=(const InflateCount&) = delete;
    ~InflateCount() {
        if (ready) inflateEnd(&stream);
    }

    // False when the data does not inflate or the count passes bound.
    bool feed(const uint8_t* data, uint32_t size, uint64_t bound) {
        if (!ready) return false;
        static thread_local uint8_t scratch[65536];
        const uint32_t skipped = std::min(headerLeft, size);
        headerLeft -= skipped;
        data += skipped;
        size -= skipped;
        stream.next_in = const_cast<Bytef*>(data);
        stream.avail_in = size;
        while (!ended && stream.avail_in > 0) {
            stream.next_out = scratch;
            stream.avail_out = sizeof scratch;
            const int status = inflate(&stream, Z_NO_FLUSH);
            produced += sizeof scratch - stream.avail_out;
            if (produced > bound) return false;
            if (status == Z_STREAM_END) ended = true;
            else if (status != Z_OK) return status == Z_BUF_ERROR && stream.avail_in == 0;
        }
        return true;
    }
};

}  // namespace

PngCheck checkPng(std::span<const uint8_t> b, std::vector<uint8_t>& cleaned) {
    bool emptyData = false;
    uint64_t bound = 0;
    InflateCount count;
    size_t at = SIGNATURE;
    for (bool first = true;; first = false) {
        if (b.size() < at || b.size() - at < FRAME) return PngCheck::Damaged;
        const uint8_t* chunk = &b[at];
        const uint32_t length = bigEndian(chunk);
        if (length > b.size() - at - FRAME) return PngCheck::Damaged;
        if (first != isType(chunk, "IHDR") || (first && length != 13)) return PngCheck::Damaged;
        if (first) bound = inflatedBound(chunk + 8);
        if (isType(chunk, "IDAT")) {
            emptyData |= length == 0;
            if (!count.feed(chunk + 8, length, bound))
                return count.produced > bound ? PngCheck::Overlong : PngCheck::Damaged;
        }
        at += FRAME + length;
        if (isType(chunk, "IEND")) break;
    }
    if (!emptyData) return PngCheck::Sound;
    cleaned.assign(b.begin(), b.begin() + SIGNATURE);
    for (size_t from = SIGNATURE; from < at;) {
        const size_t length = bigEndian(&b[from]);
        if (length != 0 || !isType(&b[from], "IDAT"))
            cleaned.insert(cleaned.end(), b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(from + FRAME + length));
        from += FRAME + length;
    }
    return PngCheck::Sound;
}
