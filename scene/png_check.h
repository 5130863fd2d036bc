// Checks of a PNG file's structure before stb_image decodes it. stb_image trusts what the file
// declares in three places: it reserves a chunk's declared length before reading the chunk,
// it copies an empty IDAT chunk from a buffer not yet made, and it inflates the image data
// for as long as the data goes on, far beyond what the image's size needs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

enum class PngCheck {
    Sound,      // every chunk up to IEND lies within the bytes, the data inflates to no more than the size needs
    Damaged,    // a chunk runs past the end, no IHDR first, or data that does not inflate
    Overlong,   // the image data inflates to more than its declared size can hold
};

// png starts with the PNG signature. When it holds empty IDAT chunks, cleaned receives the file
// without them, for the decoder to read instead.
PngCheck checkPng(std::span<const uint8_t> png, std::vector<uint8_t>& cleaned);
