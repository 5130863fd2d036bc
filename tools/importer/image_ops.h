// Decoding and resizing the images a model brings: everything becomes 8-bit RGBA of at most
// MAX_TEXTURE_SIZE pixels on a side.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tools/importer/import_scene.h"

inline constexpr int MAX_TEXTURE_SIZE = 1024;

// Decodes an image file held in memory (PNG, JPEG, TGA, BMP, ...). On failure answers false and
// puts the decoder's reason into error.
bool decodeImage(std::span<const uint8_t> bytes, ImportImage& out, std::string& error);
bool loadImageFile(const std::string& path, ImportImage& out, std::string& error);

// Halves or scales the image down (box-filtered, in sRGB) until neither side exceeds maxSize.
void limitImageSize(ImportImage& image, int maxSize = MAX_TEXTURE_SIZE);

// Average colour of the image in linear terms (r, g, b, a from 0 to 1).
void averageColour(const ImportImage& image, float out[4]);

// sRGB transfer functions, 0..1.
float srgbToLinear(float v);
float linearToSrgb(float v);
