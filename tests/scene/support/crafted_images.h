// Watermark images for the loader's decoding: the watermark fixture's PNG with single bytes
// changed (they hung or crashed the image library the player used before), cut short, or
// declaring sizes far beyond the loader's limits, and sound PNG, JPEG and BMP images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace crafted_images {

using Bytes = std::vector<uint8_t>;

struct CraftedImage {
    std::string name;
    Bytes bytes;
};

// Images the loader must skip, keeping the model and showing the built-in image.
std::vector<CraftedImage> badImages();

// The watermark fixture's PNG with an empty IDAT chunk before its data (a valid image).
Bytes pngWithEmptyDataChunk();

// width x height images of the fixture's stripes in other formats.
Bytes jpegImage(int32_t width, int32_t height);
Bytes progressiveJpegImage(int32_t width, int32_t height);
Bytes bmpImage(int32_t width, int32_t height);

}  // namespace crafted_images
