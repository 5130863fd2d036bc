#include "tools/importer/import_scene.h"

#include <algorithm>
#include <cmath>

Vec4 sunDirection(const ImportSun& sun) {
    const float az = sun.azimuth * PI / 180.0f;
    const float el = sun.elevation * PI / 180.0f;
    return {std::sin(az) * std::cos(el), std::cos(az) * std::cos(el), std::sin(el), 0.0f};
}

void daylightSkyDisplay(const Vec4& dir, float display[3]) {
    const float up = dir.z;
    if (up >= 0.0f) {
        const float h = std::pow(1.0f - up, 3.0f);
        const float zenith[3] = {0.22f, 0.42f, 0.80f}, horizon[3] = {0.78f, 0.86f, 0.95f};
        for (int c = 0; c < 3; ++c) display[c] = zenith[c] + (horizon[c] - zenith[c]) * h;
    } else {
        const float g = std::min(1.0f, -up * 6.0f);
        const float ground[3] = {0.36f, 0.35f, 0.32f}, haze[3] = {0.7f, 0.74f, 0.78f};
        for (int c = 0; c < 3; ++c) display[c] = haze[c] + (ground[c] - haze[c]) * g;
    }
}

void daylightSkyRadiance(const Vec4& dir, float radiance[3]) {
    // The sky box's brightness (its display values' luminance) relative to the zenith's, in a
    // softened version of its hue: white light from the sky with a blue cast, as the eye
    // adapted to daylight sees it.
    auto luma = [](const float c[3]) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; };
    float zenith[3], display[3];
    daylightSkyDisplay(Vec4{0, 0, 1, 0}, zenith);
    daylightSkyDisplay(dir, display);
    const float l = std::max(luma(display), 1e-6f);
    const float brightness = l / luma(zenith);
    for (int c = 0; c < 3; ++c) radiance[c] = brightness * (0.6f + 0.4f * display[c] / l);
}
