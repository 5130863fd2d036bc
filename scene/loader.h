// Reading the sections of a model package that describe how it is shown: the watermark and its
// link, the navigation record, the scene timing and the sky box. The load itself, which fills
// the Engine, is render/engine/model_load.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scene/image_decode.h"
#include "scene/load_status.h"
#include "scene/model_package.h"
#include "scene/model_uploads.h"
#include "scene/navigation.h"
#include "scene/watermark.h"

struct ContentArchive;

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

// The model's own watermark image when it has a usable one, else the built-in image and link;
// the image is left in uploads. A model image that is damaged or too large is skipped like a
// missing one.
void readWatermark(ContentArchive& archive, Watermark& watermark, ModelUploads& uploads);
// A model's link replaces the default one, also without an image of its own. At most 1023
// bytes are taken, so the text always ends in a NUL.
void readUrl(ContentArchive& archive, Watermark& watermark);
// Reads the navigation record and fills what its version lacks; fails for a missing section or
// an unknown record size.
LoadStatus readNavigation(ContentArchive& archive, NavigationRecord& nav);
// The "scenetimes" section, or the defaults for sceneCount scenes without one.
void readSceneTiming(ContentArchive& archive, SceneTiming& timing, int sceneCount);
// The faces of the "skybox" section into uploads; their size is checked against the section
// first, and a sky box that does not fit is left out.
void readSkyBox(ContentArchive& archive, ModelUploads& uploads);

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
