// A minimal PNG encoder: 8-bit RGBA, no filtering, deflated with zlib.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// Encodes width x height RGBA pixels (row by row, top first); rgba holds width * height * 4
// bytes (an image whose pixels fall short encodes as empty).
std::vector<uint8_t> encodePng(int32_t width, int32_t height, std::span<const uint8_t> rgba);
