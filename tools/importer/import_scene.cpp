/*
 * Turns the sun's two angles into a unit vector; azimuth 90, elevation 0 gives +x.
 */
#include "tools/importer/import_scene.h"

#include <cmath>

Vec4 sunDirection(const ImportSun& sun) {
    const float az = sun.azimuth * 3.14159265f / 180.0f;
    const float el = sun.elevation * 3.14159265f / 180.0f;
    return {std::sin(az) * std::cos(el), std::cos(az) * std::cos(el), std::sin(el), 0.0f};
}
