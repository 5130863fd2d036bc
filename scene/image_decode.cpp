#include "scene/image_decode.h"

#include <algorithm>
#include <climits>

// stb_image from libstb-dev, compiled here with internal linkage, no file access and only the
// formats a model's image may have. Its own cap on a side is a second guard behind the check
// of the declared size below; callers' limits stay under it.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_MAX_DIMENSIONS 16384
#include <stb/stb_image.h>

namespace {

std::string reason(const char* text) { return text && *text ? text : "damaged image"; }

}  // namespace

void FreePixels::operator()(uint8_t* pixels) const { stbi_image_free(pixels); }

DecodedImage decodeImage(std::span<const uint8_t> bytes, const ImageLimits& limits) {
    DecodedImage out;
    if (bytes.empty() || bytes.size() > size_t(INT_MAX)) {
        out.failure = "empty image";
        return out;
    }
    const int length = int(bytes.size());
    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_memory(bytes.data(), length, &width, &height, &channels)) {
        out.failure = "not a PNG, JPEG or BMP image: " + reason(stbi_failure_reason());
        return out;
    }
    const int32_t longSide = std::max(width, height), shortSide = std::min(width, height);
    if (shortSide < 1 || longSide > limits.longSide || shortSide > limits.shortSide || channels < 1 || channels > 4) {
        out.failure = "declared size " + std::to_string(width) + " x " + std::to_string(height) + " with " +
                      std::to_string(channels) + " channels is beyond the limits";
        return out;
    }
    int decodedWidth = 0, decodedHeight = 0;
    out.pixels.reset(stbi_load_from_memory(bytes.data(), length, &decodedWidth, &decodedHeight, &channels, 4));
    if (!out.pixels) {
        out.failure = reason(stbi_failure_reason());
    } else if (decodedWidth != width || decodedHeight != height) {
        out.pixels.reset();
        out.failure = "decoded size differs from the declared one";
    } else {
        out.width = width;
        out.height = height;
    }
    return out;
}
