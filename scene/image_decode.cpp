#include "scene/image_decode.h"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "scene/png_check.h"

// stb_image from libstb-dev decodes PNG and BMP, compiled here with internal linkage and no
// file access. Its JPEG decoder is left out: the packaged version writes past its Huffman
// tables on a table of more than 256 codes, so JPEG goes to libjpeg-turbo. stb_image's own cap
// on a side is a second guard behind the check of the declared size below.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_MAX_DIMENSIONS 16384
#include <stb/stb_image.h>

namespace {

enum class Kind { None, Png, Jpeg, Bmp };

Kind kindOf(std::span<const uint8_t> b) {
    if (b.size() >= 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return Kind::Png;
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Kind::Jpeg;
    if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return Kind::Bmp;
    return Kind::None;
}

const char* kindName(Kind kind) { return kind == Kind::Png ? "PNG" : kind == Kind::Jpeg ? "JPEG" : "BMP"; }

// Each scan of a progressive JPEG passes over the whole image again, so a small file of many
// scans would keep the decoder busy for minutes. Counted by their markers (in entropy-coded
// data a 0xFF byte is always followed by 0x00 or a restart marker, never by 0xDA).
constexpr int MAX_JPEG_SCANS = 100;

int jpegScanCount(std::span<const uint8_t> b) {
    int scans = 0;
    for (size_t i = 0; i + 1 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xDA) ++scans;
    return scans;
}

std::string checkDeclared(Kind kind, int width, int height, int channels, const ImageLimits& limits) {
    const int longSide = std::max(width, height), shortSide = std::min(width, height);
    if (shortSide >= 1 && longSide <= limits.longSide && shortSide <= limits.shortSide && channels >= 1 && channels <= 4)
        return {};
    return std::string(kindName(kind)) + " of " + std::to_string(width) + " x " + std::to_string(height) + " with " +
           std::to_string(channels) + " channels, beyond " + std::to_string(limits.longSide) + " x " +
           std::to_string(limits.shortSide);
}

struct JpegHandle {
    tjhandle handle = tjInitDecompress();
    JpegHandle() = default;
    JpegHandle(const JpegHandle&) = delete;
    JpegHandle& operator=(const JpegHandle&) = delete;
    ~JpegHandle() {
        if (handle) tjDestroy(handle);
    }
};

DecodedImage decodeJpeg(std::span<const uint8_t> bytes, const ImageLimits& limits) {
    DecodedImage out;
    JpegHandle jpeg;
    const unsigned long length = static_cast<unsigned long>(bytes.size());
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (!jpeg.handle || tjDecompressHeader3(jpeg.handle, bytes.data(), length, &width, &height, &subsampling, &colourspace)) {
        out.failure = "damaged JPEG header";
        return out;
    }
    const int channels = colourspace == TJCS_GRAY ? 1 : colourspace == TJCS_CMYK || colourspace == TJCS_YCCK ? 4 : 3;
    out.failure = checkDeclared(Kind::Jpeg, width, height, channels, limits);
    if (!out.failure.empty()) return out;
    if (jpegScanCount(bytes) > MAX_JPEG_SCANS) {
        out.failure = "JPEG of more than " + std::to_string(MAX_JPEG_SCANS) + " scans";
        return out;
    }
    out.pixels.reset(static_cast<uint8_t*>(std::malloc(size_t(width) * size_t(height) * 4)));
    // A warning (data cut short, a scan out of order) stops the decoder: such an image is not shown.
    if (!out.pixels || tjDecompress2(jpeg.handle, bytes.data(), length, out.pixels.get(), width, 0, height, TJPF_RGBA,
                                     TJFLAG_ACCURATEDCT | TJFLAG_STOPONWARNING) != 0) {
        out.pixels.reset();
        out.failure = "damaged JPEG data";
        return out;
    }
    out.width = width;
    out.height = height;
    return out;
}

}  // namespace

// stb_image allocates with malloc (its default), as decodeJpeg does.
void FreePixels::operator()(uint8_t* pixels) const { std::free(pixels); }

DecodedImage decodeImage(std::span<const uint8_t> bytes, const ImageLimits& limits) {
    DecodedImage out;
    const Kind kind = kindOf(bytes);
    if (kind == Kind::None || bytes.size() > size_t(INT_MAX)) {
        out.failure = bytes.empty() ? "empty image" : "not a PNG, JPEG or BMP image";
        return out;
    }
    if (kind == Kind::Jpeg) return decodeJpeg(bytes, limits);
    const int length = int(bytes.size());
    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_memory(bytes.data(), length, &width, &height, &channels)) {
        out.failure = std::string("damaged ") + kindName(kind) + " header, or a side beyond " +
                      std::to_string(STBI_MAX_DIMENSIONS) + " pixels";
        return out;
    }
    out.failure = checkDeclared(kind, width, height, channels, limits);
    if (!out.failure.empty()) return out;
    std::vector<uint8_t> cleaned;
    if (const PngCheck check = kind == Kind::Png ? checkPng(bytes, cleaned) : PngCheck::Sound; check != PngCheck::Sound) {
        out.failure = check == PngCheck::Damaged ? "damaged PNG chunks" : "PNG data longer than its size needs";
        return out;
    }
    if (!cleaned.empty()) bytes = cleaned;
    int decodedWidth = 0, decodedHeight = 0;
    out.pixels.reset(stbi_load_from_memory(bytes.data(), int(bytes.size()), &decodedWidth, &decodedHeight, &channels, 4));
    if (!out.pixels || decodedWidth != width || decodedHeight != height) {
        out.pixels.reset();
        out.failure = std::string("damaged ") + kindName(kind) + " data";
        return out;
    }
    out.width = width;
    out.height = height;
    return out;
}
