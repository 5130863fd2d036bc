// Fuzzes the decoding of a model's images (PNG, JPEG, BMP) under the watermark's limits: the
// input is the image. Whatever the bytes, nothing may crash, hang or read outside a buffer,
// and an image that decodes is within the limits.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "scene/image_decode.h"
#include "scene/loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const DecodedImage image = decodeImage(std::span(data, size), WATERMARK_LIMITS);
    if (image && (image.width < 1 || image.height < 1 || std::max(image.width, image.height) > WATERMARK_MAX_LONG_SIDE ||
                  std::min(image.width, image.height) > WATERMARK_MAX_SIDE))
        std::abort();
    if (image) {
        // The decoder's buffer holds every pixel: its last byte and a sample of the rest are read.
        const size_t bytes = size_t(image.width) * size_t(image.height) * 4;
        uint64_t sum = image.pixels.get()[bytes - 1];
        for (size_t i = 0; i < bytes; i += 4093) sum += image.pixels.get()[i];
        if (sum == UINT64_MAX) std::abort();
    }
    return 0;
}
