// Loading a model package into the Engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scene/model_package.h"
#include "scene/image_decode.h"

struct Engine;

// The four error texts the loader answers.
inline constexpr std::string_view LOAD_IN_USE = "IN USE";
inline constexpr std::string_view LOAD_CANNOT_OPEN = "CANNOT OPEN FILE";
inline constexpr std::string_view LOAD_WRONG_FORMAT = "WRONG FORMAT";
inline constexpr std::string_view LOAD_FAILED = "FAILED TO LOAD";

struct LoadOptions {
    // ReadOnly: a plain archive is only read, never written back.
    SourceAccess sourceAccess = SourceAccess::Update;
    // When given, receives the reason of a failure (one line) instead of standard error.
    std::string* reason = nullptr;
};

// Nothing on success, else one of the four texts. The reason of a failure (section, record,
// what was wrong) goes to options.reason when given; otherwise it is written to standard error
// as "TEXT: PATH: REASON", always when the package could not be extracted into the cache and
// else when ORVALIS_DEBUG_TRACE is 1.
std::optional<std::string_view> loadModel(Engine& engine, const char* path, const LoadOptions& options = {});

// The most of the "watermark" section that is read, and the largest image kept: one that is
// both wider and higher than WATERMARK_MAX_SIDE, or longer than WATERMARK_MAX_LONG_SIDE, is
// replaced by the built-in image (before it is decoded, by the size it declares).
inline constexpr size_t WATERMARK_READ_LIMIT = 1048576;
inline constexpr int WATERMARK_MAX_SIDE = 512;
inline constexpr int WATERMARK_MAX_LONG_SIDE = 8192;
inline constexpr ImageLimits WATERMARK_LIMITS{WATERMARK_MAX_LONG_SIDE, WATERMARK_MAX_SIDE};

// The link of the built-in watermark: $ORVALIS_WATERMARK_URL when set and not empty, else
// DEFAULT_WATERMARK_URL.
inline constexpr const char* DEFAULT_WATERMARK_URL = "https://orvalis.example/player";
inline constexpr const char* WATERMARK_URL_VARIABLE = "ORVALIS_WATERMARK_URL";
const char* defaultWatermarkLink();

// The largest level of detail of a sky box of width w: 1 up to 2, else the smallest L with
// 2^L >= w.
int skyBoxMaxLevel(int32_t width);
