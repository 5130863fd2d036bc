// The watermark a model shows in the bottom-right corner: its texture, size and link.
#pragma once

#include <cstdint>

struct Watermark {
    uint32_t texture = 0;
    float width = 0.0f;          // normalised device units
    float heightFactor = 0.0f;   // image height * width / image width
    char url[1024] = {};
};
