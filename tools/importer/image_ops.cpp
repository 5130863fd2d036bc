/*
 * Turns encoded image bytes into 8-bit RGBA and offers the pixel work done on them afterwards.
 * File loading reads everything into memory and hands it to the in-memory decoder, which picks
 * libjpeg-turbo or stb_image by the leading bytes. Shrinking replaces the pixels and both
 * dimensions together, so rgba keeps width * height * 4 bytes. Averaging passes colours through
 * the sRGB curve first, because stored sRGB values are not proportional to light.
 */
#include "tools/importer/image_ops.h"

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// JPEG through libjpeg-turbo, which also reads progressive files (stb_image does not).
bool decodeJpeg(std::span<const uint8_t> bytes, ImportImage& out, std::string& error) {
    tjhandle handle = tjInitDecompress();
    if (!handle) {
        error = "cannot start the JPEG decoder";
        return false;
    }
    int w = 0, h = 0, subsampling = 0, colourspace = 0;
    // The dimensions are checked before the buffer is sized from them, so a header claiming more
    // than 32768 pixels on a side fails without an allocation.
    bool ok = tjDecompressHeader3(handle, bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &h, &subsampling,
                                  &colourspace) == 0 && w > 0 && h > 0 && w <= 32768 && h <= 32768;
    if (ok) {
        out.rgba.resize(size_t(w) * size_t(h) * 4);
        ok = tjDecompress2(handle, bytes.data(), static_cast<unsigned long>(bytes.size()), out.rgba.data(), w, 0, h, TJPF_RGBA,
                           TJFLAG_ACCURATEDCT) == 0;
    }
    if (!ok) {
        // The message belongs to the handle, so it has to be copied into error before tjDestroy.
        const char* why = tjGetErrorStr2(handle);
        error = why && *why ? why : "damaged JPEG";
        out.rgba.clear();
    } else {
        out.width = w;
        out.height = h;
    }
    tjDestroy(handle);
    return ok;
}

}  // namespace

bool decodeImage(std::span<const uint8_t> bytes, ImportImage& out, std::string& error) {
    if (bytes.empty() || bytes.size() > size_t(INT32_MAX)) {
        error = "empty image";
        return false;
    }
    // The length test must come first, or input shorter than three bytes would be read past its
    // end.
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return decodeJpeg(bytes, out, error);
    int w = 0, h = 0, n = 0;
    // The final 4 requests RGBA whatever the file holds, which the copy below relies on; n only
    // receives the file's own channel count.
    uint8_t* pixels = stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &n, 4);
    if (!pixels) {
        const char* reason = stbi_failure_reason();
        error = reason ? reason : "cannot decode image";
        return false;
    }
    out.width = w;
    out.height = h;
    out.rgba.assign(pixels, pixels + size_t(w) * size_t(h) * 4);
    stbi_image_free(pixels);
    return true;
}

bool loadImageFile(const std::string& path, ImportImage& out, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    if (!decodeImage(bytes, out, error)) {
        error = path + ": " + error;
        return false;
    }
    out.source = path;
    return true;
}

void limitImageSize(ImportImage& image, int maxSize) {
    if (image.width <= maxSize && image.height <= maxSize) return;
    // One scale for both sides keeps the proportions: 3000 x 500 with a limit of 1024 becomes 1024
    // x 171. The floor of 1 keeps very thin images alive, as 4000 x 1 would otherwise round to
    // height 0.
    const double scale = double(maxSize) / double(std::max(image.width, image.height));
    const int w = std::max(1, int(std::lround(image.width * scale)));
    const int h = std::max(1, int(std::lround(image.height * scale)));
    std::vector<uint8_t> resized(size_t(w) * size_t(h) * 4);
    // Channel 3 is named as alpha, so it is filtered as a linear value while the colours are
    // converted from sRGB and back.
    stbir_resize_uint8_srgb(image.rgba.data(), image.width, image.height, 0, resized.data(), w, h, 0, 4, 3, 0);
    image.width = w;
    image.height = h;
    image.rgba = std::move(resized);
}

float srgbToLinear(float v) {
    return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

float linearToSrgb(float v) {
    v = std::clamp(v, 0.0f, 1.0f);
    return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

void averageColour(const ImportImage& image, float out[4]) {
    double sum[4] = {0, 0, 0, 0};
    const size_t count = size_t(image.width) * size_t(image.height);
    float table[256];
    // A byte has 256 possible values, so the power function runs once per value instead of three
    // times per pixel.
    for (int i = 0; i < 256; ++i) table[i] = srgbToLinear(float(i) / 255.0f);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = &image.rgba[i * 4];
        for (int c = 0; c < 3; ++c) sum[c] += table[p[c]];
        sum[3] += p[3] / 255.0;
    }
    // An image without pixels answers opaque white instead of dividing by zero.
    for (int c = 0; c < 4; ++c) out[c] = count ? float(sum[c] / double(count)) : 1.0f;
}
