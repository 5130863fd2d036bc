// 32-bit FNV-1 with sign-extended bytes: names archive sections, cache files and the sky.
#pragma once

#include <cstdint>
#include <string_view>

constexpr uint32_t fnv1Hash(std::string_view text) {
    uint32_t h = 2166136261u;
    for (char c : text) {
        h *= 16777619u;
        // Each byte is taken as signed and widened, so bytes >= 0x80 flip the upper 24 bits too.
        h ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    }
    return h;
}
