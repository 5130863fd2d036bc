// Decoding an image that a model carries (PNG, baseline or progressive JPEG, BMP) into 8-bit
// RGBA pixels. The size the image declares is checked against the caller's limits before any
// pixel is decoded, and a PNG's chunks and data against that size (scene/png_check.h), so a
// crafted file never makes a decoder allocate or work beyond what the limits allow.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

// An image is accepted when its longer side is at most longSide and its shorter side at most
// shortSide pixels.
struct ImageLimits {
    int32_t longSide = 0;
    int32_t shortSide = 0;
};

struct FreePixels {
    void operator()(uint8_t* pixels) const;
};

// width x height RGBA pixels, rows top first; without pixels, failure says why.
struct DecodedImage {
    std::unique_ptr<uint8_t, FreePixels> pixels;
    int32_t width = 0;
    int32_t height = 0;
    std::string failure;

    explicit operator bool() const { return pixels != nullptr; }
};

DecodedImage decodeImage(std::span<const uint8_t> bytes, const ImageLimits& limits);
