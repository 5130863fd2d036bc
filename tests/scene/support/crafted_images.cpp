/*
 * Builds small images in memory, sound ones and damaged ones, for tests of image decoding. The
 * sound ones come from the PNG fixture or from encoding a generated stripe pattern as JPEG or BMP.
 * The damaged ones start as a sound image and have a few bytes patched at fixed offsets or after a
 * marker found by search, so the offsets hold only while the fixture and the encoders keep their
 * layout. badImages gathers them with a name for each case.
 */
#include "scene/support/crafted_images.h"

#include <stb/stb_image_write.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>

#include "fixtures/png_image.h"

namespace crafted_images {

namespace {

std::vector<uint8_t> stripes(int32_t width, int32_t height) {
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        // 24 bytes are 8 pixels, so the colour changes every 8 pixels: bytes 0 to 23 give 40, 120,
        // 200 and byte 24 starts 220, 120, 60. The count runs on across rows, so the stripes stand
        // upright only when the width is a multiple of 16, as 64 is.
        const bool stripe = (i / 24) % 2 == 0;
        rgb[i] = stripe ? 40 : 220, rgb[i + 1] = 120, rgb[i + 2] = stripe ? 200 : 60;
    }
    return rgb;
}

// Callback for the stb writers, which may hand over an image in several pieces; context is the
// Bytes that collects them in order.
void append(void* context, void* data, int size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    static_cast<Bytes*>(context)->insert(static_cast<Bytes*>(context)->end(), bytes, bytes + size);
}

// The watermark fixture's image; its IHDR data starts at byte 16, its compressed data at 41.
Bytes fixturePng() { return fixtures::pngImage(64, 32); }

void putBigEndian(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

uint32_t bigEndianAt(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The fixture's PNG with other IHDR fields (and the chunk's CRC to match).
Bytes withHeader(uint32_t width, uint32_t height, uint8_t colourType = 6) {
    Bytes b = fixturePng();
    putBigEndian(b, 16, width);
    putBigEndian(b, 20, height);
    b[25] = colourType;
    // The CRC covers the chunk's type and its 13 data bytes, 17 from byte 12. With a matching CRC
    // a decoder cannot turn the image down for its checksum and has to judge the fields
    // themselves.
    putBigEndian(b, 29, uint32_t(crc32(0, b.data() + 12, 17)));
    return b;
}

Bytes withByteChanged(size_t at, uint8_t mask) {
    Bytes b = fixturePng();
    // The chunk's stored CRC is left as it was, so it no longer matches when the byte lies in a
    // chunk's type or data.
    b[at] ^= mask;
    return b;
}

// The length field of the fixture's IDAT chunk (which starts at byte 33).
Bytes withDataLength(uint32_t length) {
    Bytes b = fixturePng();
    putBigEndian(b, 33, length);
    return b;
}

// A 64 x 32 PNG whose data inflates to 16 MiB of zeros (the size needs 8 KiB).
Bytes pngOfOverlongData() {
    const Bytes zeros(16 << 20, 0);
    // compress2 takes the buffer's capacity in packedSize and leaves the real length there, hence
    // the resize afterwards.
    uLongf packedSize = compressBound(uLong(zeros.size()));
    Bytes packed(packedSize);
    compress2(packed.data(), &packedSize, zeros.data(), uLong(zeros.size()), 9);
    packed.resize(packedSize);
    Bytes b = fixturePng();
    // The old length must be read before the new one overwrites it. The four bytes after the old
    // data are its CRC; they move along with the tail and are overwritten last, once type and data
    // are final.
    const size_t dataStart = 41, dataEnd = 41 + bigEndianAt(b, 33);
    b.erase(b.begin() + std::ptrdiff_t(dataStart), b.begin() + std::ptrdiff_t(dataEnd));
    b.insert(b.begin() + std::ptrdiff_t(dataStart), packed.begin(), packed.end());
    putBigEndian(b, 33, uint32_t(packed.size()));
    putBigEndian(b, dataStart + packed.size(), uint32_t(crc32(0, b.data() + 37, uInt(packed.size() + 4))));
    return b;
}

Bytes cut(Bytes b, size_t size) {
    b.resize(std::min(size, b.size()));
    return b;
}

// Big-endian 16-bit fields of the JPEG's baseline frame header: height, then width.
Bytes jpegDeclaring(uint16_t width, uint16_t height) {
    Bytes b = jpegImage(64, 32);
    for (size_t i = 0; i + 8 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xC0) {
            // After the two marker bytes come a two-byte length and the precision, which puts the
            // height at i + 5 and the width at i + 7.
            b[i + 5] = uint8_t(height >> 8), b[i + 6] = uint8_t(height);
            b[i + 7] = uint8_t(width >> 8), b[i + 8] = uint8_t(width);
            break;
        }
    return b;
}

// The first Huffman table's count of 16-bit codes raised by 200, so its codes number more than
// 256 (the packaged stb_image wrote past its tables on that).
Bytes jpegOfTooManyCodes() {
    Bytes b = jpegImage(64, 32);
    for (size_t i = 0; i + 21 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xC4) {
            b[i + 5 + 15] = uint8_t(b[i + 5 + 15] + 200);
            break;
        }
    return b;
}

// A progressive JPEG whose last scan is repeated until it has 150 scans.
Bytes jpegOfManyScans() {
    Bytes b = progressiveJpegImage(64, 32);
    size_t lastScan = 0;
    int scans = 0;
    // Inside compressed data an FF byte is followed by a stuffed 00 or a restart marker, so this
    // pair finds real scan headers.
    for (size_t i = 0; i + 1 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xDA) lastScan = i, ++scans;
    // A separate copy is needed because inserting into b invalidates iterators into it. Starting
    // from, say, 10 scans, the loop adds 140 copies, each in front of the end marker.
    const Bytes scan(b.begin() + std::ptrdiff_t(lastScan), b.end() - 2);   // up to the end-of-image marker
    for (; scans < 150; ++scans) b.insert(b.end() - 2, scan.begin(), scan.end());
    return b;
}

// Little-endian 32-bit width and height of the BMP's info header.
Bytes bmpDeclaring(int32_t width, int32_t height) {
    Bytes b = bmpImage(64, 32);
    for (int i = 0; i < 4; ++i) {
        // The header fields follow the 14-byte file header and the info header's own 4-byte size,
        // so width is at 18 and height at 22. The unsigned cast keeps the bit pattern of negative
        // values: -2147483648 is stored as 00 00 00 80.
        b[18 + size_t(i)] = uint8_t(uint32_t(width) >> (8 * i));
        b[22 + size_t(i)] = uint8_t(uint32_t(height) >> (8 * i));
    }
    return b;
}

}  // namespace

Bytes jpegImage(int32_t width, int32_t height) {
    Bytes out;
    stbi_write_jpg_to_func(append, &out, width, height, 3, stripes(width, height).data(), 90);
    return out;
}

Bytes progressiveJpegImage(int32_t width, int32_t height) {
    const std::vector<uint8_t> rgb = stripes(width, height);
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // With a null buffer and size 0 the library allocates the output itself, so it must be
    // released with tjFree after the copy. Pitch 0 means rows without padding, as stripes lays
    // them out.
    tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, TJFLAG_PROGRESSIVE);
    Bytes out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(handle);
    return out;
}

Bytes pngWithEmptyDataChunk() {
    Bytes b = fixturePng();
    Bytes chunk = {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0, 0, 0, 0};
    // With no data the CRC covers just the four type letters.
    putBigEndian(chunk, 8, uint32_t(crc32(0, chunk.data() + 4, 4)));
    // Byte 33 is the first after the 8-byte signature and the 25-byte IHDR chunk. The image data
    // may be split over consecutive IDAT chunks, so an empty one adds nothing to the stream.
    b.insert(b.begin() + 33, chunk.begin(), chunk.end());
    return b;
}

Bytes bmpImage(int32_t width, int32_t height) {
    Bytes out;
    stbi_write_bmp_to_func(append, &out, width, height, 3, stripes(width, height).data());
    return out;
}

// Each entry is built afresh from its own copy, so no damage carries over to the next. Sizes of
// 8193 appear both as a patched header over unchanged data and as a real image of that width,
// which separates a false declaration from a true one.
std::vector<CraftedImage> badImages() {
    return {
        {"compressed byte 177 ^ 0xFF (hung at 1 GB)", withByteChanged(177, 0xFF)},
        {"compressed byte 186 ^ 0x01 (hung)", withByteChanged(186, 0x01)},
        {"compressed byte 44 ^ 0x80 (aborted in the Huffman decoder)", withByteChanged(44, 0x80)},
        {"compressed byte 50 ^ 0x01 (aborted)", withByteChanged(50, 0x01)},
        {"cut inside the compressed data", cut(fixturePng(), 120)},
        {"compressed data declaring 2147483647 bytes", withDataLength(0x7FFFFFFF)},
        {"compressed data declaring 4294967295 bytes", withDataLength(0xFFFFFFFF)},
        {"compressed data inflating to 16 MiB", pngOfOverlongData()},
        {"cut after the header", cut(fixturePng(), 33)},
        {"cut inside the signature", cut(fixturePng(), 5)},
        {"declares 100000 x 100000", withHeader(100000, 100000)},
        {"declares 2147483647 x 1", withHeader(0x7FFFFFFF, 1)},
        {"declares 4294967295 x 4294967295", withHeader(0xFFFFFFFF, 0xFFFFFFFF)},
        {"declares 64 x 0", withHeader(64, 0)},
        {"declares 8193 x 32", withHeader(8193, 32)},
        {"no such colour type", withHeader(64, 32, 5)},
        {"8193 x 1 pixels: longer than 8192", fixtures::pngImage(8193, 1)},
        {"JPEG declaring 65535 x 65535", jpegDeclaring(65535, 65535)},
        {"JPEG cut in half", cut(jpegImage(64, 32), jpegImage(64, 32).size() / 2)},
        {"JPEG cut before its end", cut(jpegImage(64, 32), jpegImage(64, 32).size() - 40)},
        {"JPEG Huffman table of more than 256 codes", jpegOfTooManyCodes()},
        {"progressive JPEG of 150 scans", jpegOfManyScans()},
        {"BMP declaring 64 x 1000000", bmpDeclaring(64, 1000000)},
        {"BMP declaring -2147483648 x 32", bmpDeclaring(INT32_MIN, 32)},
        {"not an image", Bytes(300, 0x42)},
    };
}

}  // namespace crafted_images
