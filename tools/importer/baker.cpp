#include "tools/importer/baker.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <type_traits>
#include <thread>

#include "tools/importer/image_ops.h"
#include "tools/importer/lightmap_charts.h"
#include "tools/importer/progress.h"

namespace {

// The exposure maps the log-average luminance of the visible surfaces (their key) to this
// light-map level, unless that would clip more than the given share of them.
constexpr float EXPOSURE_KEY = 0.45f;
constexpr double MAX_CLIPPED_SHARE = 0.03;
// Irradiance (lux) below which a model counts as unlit.
constexpr float DARK_LUX = 1e-3f;
// Light-map values stay linear up to this level and roll off smoothly towards 1 above it (a
// rational curve, so the brightest patches, sunlit floors and the outside, keep their shape over
// a wide range instead of clipping).
constexpr float SHOULDER = 0.6f;

float toneMap(float x) {
    if (x <= SHOULDER) return std::max(x, 0.0f);
    const float y = (x - SHOULDER) / (1.0f - SHOULDER);
    return SHOULDER + (1.0f - SHOULDER) * y / (1.0f + y);
}
// The level (before the tone curve) from which a texel's light-map byte reads 255.
float clipLevel() {
    const float top = srgbToLinear(254.5f / 255.0f);
    return SHOULDER + (1.0f - SHOULDER) * ((1.0f - SHOULDER) / (1.0f - top) - 1.0f);
}
constexpr int JOB_TEXELS = 128;
// Rays from each viewpoint that find the surfaces the exposure is chosen for, and how many
// must meet a baked surface for them to count.
constexpr int VIEW_RAYS = 16384;
constexpr size_t MIN_VIEW_SAMPLES = 256;
// The reflectance the estimate of the bounces not traced assumes at most.
constexpr float MAX_REFLECTANCE = 0.9f;
// Ray origins stay this share of their coordinates' magnitude above the surface, well above the
// spacing of floats there (1.2e-7 of the magnitude).
constexpr float FLOAT_SPACING_OFFSET = 4e-6f;

// Small, fast, well-mixed integer hash for per-texel random numbers.
uint32_t mix(uint32_t x) {
    // Each step can be undone, so different inputs never collapse to the same output. Zero maps to
    // zero.
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

struct Random {
    uint32_t state;
    float next() {
        // Adding the constant before mixing keeps a zero state from staying at zero.
        state = mix(state + 0x9E3779B9U);
        // The upper 24 bits fit a float exactly, so the result lies in [0, 1) and never rounds up
        // to 1.
        return float(state >> 8) * (1.0f / 16777216.0f);
    }
};

// Builds two unit vectors perpendicular to the unit vector n and to each other.
void basisOf(const Vec4& n, Vec4& t, Vec4& b) {
    // Near the z axis the helper changes to x, because the cross product of almost parallel
    // vectors would be too short to normalise reliably.
    const Vec4 helper = std::fabs(n.z) < 0.9f ? Vec4{0, 0, 1, 0} : Vec4{1, 0, 0, 0};
    t = cross3(helper, n);
    t = scale3(t, 1.0f / length3(t));
    b = cross3(n, t);
}

// Directions along a surface: both ways along its tangent, its bitangent and their diagonals.
constexpr int SURFACE_DIRECTIONS = 8;
void surfaceDirections(const Vec4& faceNormal, Vec4 out[SURFACE_DIRECTIONS]) {
    Vec4 t, b;
    basisOf(faceNormal, t, b);
    const Vec4 d1 = scale3(add3(t, b), 0.70710678f), d2 = scale3(sub3(t, b), 0.70710678f);
    const Vec4 around[SURFACE_DIRECTIONS] = {t, scale3(t, -1.0f), b, scale3(b, -1.0f), d1, scale3(d1, -1.0f), d2, scale3(d2, -1.0f)};
    std::copy(around, around + SURFACE_DIRECTIONS, out);
}

// Something standing on a surface near a texel: the plane dot(normal, p) = offset, p relative to
// the texel (no obstacle: a zero normal).
// Plain floats, so that a bake's many of them (eight a texel) need no clearing before the first
// pass writes them all.
struct Obstacle {
    float nx, ny, nz, offset;
    static Obstacle none() { return {0.0f, 0.0f, 0.0f, 0.0f}; }
    static Obstacle of(const Vec4& n, float d) { return {n.x, n.y, n.z, d}; }
    // Whether the step from the texel crosses the plane.
    bool parts(const Vec4& step) const { return (nx * step.x + ny * step.y + nz * step.z - offset) * offset > 0.0f; }
};
static_assert(std::is_trivially_default_constructible_v<Obstacle>);

// The smoothing of the gathered light: texels up to this many away in the light map.
constexpr int SMOOTH_RADIUS = 3;
// How far along its surface a texel's smoothing looks for what stands in the way.
float smoothingReach(float texelSize) { return float(SMOOTH_RADIUS + 1) * 1.5f * texelSize; }

float luminance3(const float c[3]) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }

// Linear value of each sRGB byte. bakeLightmaps fills it before starting any thread; the workers
// only read it.
float linearTable[256];

// The light of the surfaces the exposure is chosen for.
struct Seen {
    std::vector<float> luminance, brightest;   // per sample: its luminance, its brightest channel
    void add(const float v[3]) {
        luminance.push_back(luminance3(v));
        brightest.push_back(std::max({v[0], v[1], v[2]}));
    }
};

// A surface's albedo texture as bounced light sees it: linear RGB, box-filtered down to at most
// ALBEDO_MAP_SIZE texels a side. A bounce ray's hit stands for a patch far larger than a texel
// of the full texture, and the small map stays in the cache where the full one misses on
// almost every hit.
constexpr int ALBEDO_MAP_SIZE = 64;
struct AlbedoMap {
    int width = 0, height = 0;
    std::vector<float> rgb;
};

AlbedoMap albedoMapOf(const ImportImage& image) {
    AlbedoMap map;
    if (image.width <= 0 || image.height <= 0) return map;
    const int fx = (image.width + ALBEDO_MAP_SIZE - 1) / ALBEDO_MAP_SIZE, fy = (image.height + ALBEDO_MAP_SIZE - 1) / ALBEDO_MAP_SIZE;
    map.width = (image.width + fx - 1) / fx;
    map.height = (image.height + fy - 1) / fy;
    map.rgb.assign(size_t(map.width) * size_t(map.height) * 3, 0.0f);
    std::vector<int> count(size_t(map.width) * size_t(map.height), 0);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const size_t cell = size_t(y / fy) * size_t(map.width) + size_t(x / fx);
            const uint8_t* px = &image.rgba[(size_t(y) * size_t(image.width) + size_t(x)) * 4];
            for (int c = 0; c < 3; ++c) map.rgb[cell * 3 + size_t(c)] += linearTable[px[c]];
            ++count[cell];
        }
    for (size_t i = 0; i < count.size(); ++i)
        for (int c = 0; c < 3; ++c) map.rgb[i * 3 + size_t(c)] /= float(std::max(count[i], 1));
    return map;
}

struct Baker {
    Baker(BakeInput& input, SampleCounts samples) : in(input), counts(samples) { albedoMaps.resize(in.surfaces.size()); }

    BakeInput& in;
    SampleCounts counts;
    float rayLength = 1.0f;
    Vec4 sunDir;
    float sunRgb[3] = {0, 0, 0};
    // Emissive triangles in world space, chosen in proportion to their power.
    struct Emitter {
        // One corner, the two edges leaving it and the unit normal, so a point on the triangle is
        // p0 + u * e1 + v * e2.
        Vec4 p0, e1, e2, normal;
        float radiance[3];
        float area;
    };
    std::vector<Emitter> emitters;
    std::vector<float> emitterCdf;
    float emitterPower = 0.0f;
    // First-pass irradiance per unit (RGB per texel), read by the bounce.
    std::vector<std::vector<float>> first;
    std::vector<std::vector<float>> direct;
    std::vector<std::vector<float>> gather;
    std::vector<std::vector<float>> emitted;
    std::vector<std::vector<uint8_t>> covered;
    std::vector<AlbedoMap> albedoMaps;   // by material index (empty: untextured)
    std::vector<std::vector<Vec4>> origins;       // where the texel's rays start, in texel order
    // Per texel (in the unit's texel order) and direction along its surface (SURFACE_DIRECTIONS):
    // the plane of what stands on the surface that way, for the smoothing. The first pass
    // writes every one.
    std::vector<std::unique_ptr<Obstacle[]>> obstacles;
    int pass = 0;            // the gathering pass under way, from 0
    bool remainder = false;  // the last pass adds the bounces not traced

    bool visible(const Vec4& origin, const Vec4& segment) const {
        const float len = length3(segment);
        if (!(len > 0.0f)) return true;
        return !occludedRay(*in.scene, origin, scale3(segment, 1.0f / len), len * 0.9995f);
    }

    void collectEmitters() {
        for (const BakeSceneUnit& unit : in.scene->units) {
            for (uint32_t i = 0; i < unit.triangleCount; ++i) {
                const Triangle& t = unit.triangles[i];
                uint32_t m = t.frontMaterial ? t.frontMaterial : unit.material;
                if (m >= in.surfaces.size()) continue;
                const BakeSurface& s = in.surfaces[m];
                if (luminance3(s.emission) <= 0.0f) continue;
                Emitter e;
                e.p0 = transformPoint(unit.transform, t.position[0]);
                e.e1 = sub3(transformPoint(unit.transform, t.position[1]), e.p0);
                e.e2 = sub3(transformPoint(unit.transform, t.position[2]), e.p0);
                Vec4 n = cross3(e.e1, e.e2);
                const float len = length3(n);
                if (len <= 0) continue;
                e.normal = unit.frontNormal[i];
                e.area = 0.5f * len / (in.unitsPerMetre * in.unitsPerMetre);   // square metres
                std::copy(s.emission, s.emission + 3, e.radiance);
                emitterPower += luminance3(e.radiance) * e.area;
                emitters.push_back(e);
                emitterCdf.push_back(emitterPower);
            }
        }
    }

    // Irradiance (lux) at a texel from the point lights and the sun (sharp: their shadows have
    // hard edges) and from emissive surfaces (soft: smoothed with the indirect light).
    void directLight(const BakeTexel& x, const Vec4& origin, Random& rng, float out[3], float soft[3]) const {
        out[0] = out[1] = out[2] = 0.0f;
        soft[0] = soft[1] = soft[2] = 0.0f;
        const float metre2 = in.unitsPerMetre * in.unitsPerMetre;
        for (const BakeLight& light : in.lights) {
            const Vec4 d = sub3(light.position, origin);
            const float dist2 = dot3(d, d);
            if (dist2 <= 0.0f) continue;
            const float dist = std::sqrt(dist2);
            const float cosine = dot3(x.normal, d) / dist;
            if (cosine <= 0.0f || dot3(x.faceNormal, d) <= 0.0f) continue;
            float window = 1.0f;
            if (light.range > 0.0f) {
                const float r = dist / light.range;
                window = std::clamp(1.0f - r * r * r * r, 0.0f, 1.0f);
                window *= window;
                if (window <= 0.0f) continue;
            }
            if (light.cosOuter > -1.0f) {
                const float along = -dot3(light.direction, d) / dist;
                if (along <= light.cosOuter) continue;
                const float edge = std::max(light.cosInner - light.cosOuter, 1e-4f);
                const float f = std::clamp((along - light.cosOuter) / edge, 0.0f, 1.0f);
                window *= f * f * (3.0f - 2.0f * f);
            }
            if (!visible(origin, d)) continue;
            const float scale = cosine * window * metre2 / dist2;
            for (int c = 0; c < 3; ++c) out[c] += light.candela[c] * scale;
        }
        if (sunRgb[0] + sunRgb[1] + sunRgb[2] > 0.0f && dot3(x.faceNormal, sunDir) > 0.0f) {
            // Soft edge: rays spread over the sun's disc (half a degree).
            Vec4 t, b;
            basisOf(sunDir, t, b);
            int lit = 0;
            float cosSum = 0.0f;
            for (int i = 0; i < counts.sun; ++i) {
                const float r = 0.0044f * std::sqrt(rng.next()), a = 2.0f * PI * rng.next();
                Vec4 dir = add3(sunDir, add3(scale3(t, r * std::cos(a)), scale3(b, r * std::sin(a))));
                const float cosine = dot3(x.normal, dir);
                if (cosine <= 0.0f) continue;
                if (visible(origin, scale3(dir, rayLength))) {
                    ++lit;
                    cosSum += cosine;
                }
            }
            if (lit)
                for (int c = 0; c < 3; ++c) out[c] += sunRgb[c] * cosSum / float(counts.sun);
        }
        if (!emitters.empty() && emitterPower > 0.0f) {
            for (int i = 0; i < counts.emitters; ++i) {
                // Stratified over the emitters' power: sample i picks from its own share of it,
                // and where in that share it fell places it along the chosen triangle, so the
                // samples spread over the lamps instead of clumping (grain that the smoothing
                // would turn into blotches).
                const float pick = (float(i) + rng.next()) / float(counts.emitters) * emitterPower;
                const size_t k = std::min(size_t(std::lower_bound(emitterCdf.begin(), emitterCdf.end(), pick) - emitterCdf.begin()),
                                          emitters.size() - 1);
                const Emitter& e = emitters[k];
                const float below = k ? emitterCdf[k - 1] : 0.0f, span = emitterCdf[k] - below;
                float u = span > 0.0f ? std::clamp((pick - below) / span, 0.0f, 1.0f) : rng.next(), v = rng.next();
                if (u + v > 1.0f) { u = 1.0f - u; v = 1.0f - v; }
                const Vec4 p = add3(e.p0, add3(scale3(e.e1, u), scale3(e.e2, v)));
                const Vec4 d = sub3(p, origin);
                const float dist2 = dot3(d, d);
                if (dist2 <= 0.0f) continue;
                const float dist = std::sqrt(dist2);
                const float cosR = dot3(x.normal, d) / dist;
                const float cosE = -dot3(e.normal, d) / dist;
                if (cosR <= 0.0f || cosE <= 0.0f) continue;
                if (!visible(origin, scale3(d, 0.999f))) continue;
                // pdf over area: power share / area; irradiance L cosR cosE / d^2 / pdf.
                const float share = luminance3(e.radiance) * e.area / emitterPower;
                // Points of a glowing surface within a texel of the texel count as a texel away:
                // their 1 / d^2 would make rare samples huge, grain that no filter removes.
                const float near2 = std::max(dist2, in.texelSize * in.texelSize);
                const float g = cosR * cosE * metre2 / near2 * e.area / share / float(counts.emitters);
                for (int c = 0; c < 3; ++c) soft[c] += e.radiance[c] * g;
            }
        }
    }

    void skyRadiance(const Vec4& dir, float out[3]) const {
        // The daylight sky the sky box shows, its zenith at the sky luminance.
        daylightSkyRadiance(dir, out);
        for (int c = 0; c < 3; ++c) out[c] *= in.skyLuminance;
    }

    // Albedo of a hit surface at the hit point, and its first-pass irradiance.
    // Answers the albedo's luminance (0 for a back face).
    float hitRadiance(const BakeHit& hit, float out[3]) const {
        if (hit.backFace) {
            out[0] = out[1] = out[2] = 0.0f;
            return 0.0f;
        }
        const BakeSceneUnit& unit = in.scene->units[hit.unit];
        const Triangle& tri = unit.triangles[hit.triangle];
        const float b1 = hit.b1, b2 = hit.b2, b0 = 1.0f - b1 - b2;
        uint32_t m = tri.frontMaterial ? tri.frontMaterial : unit.material;
        float albedo[3] = {0.5f, 0.5f, 0.5f};
        if (m < in.surfaces.size()) {
            const BakeSurface& surf = in.surfaces[m];
            std::copy(surf.colour, surf.colour + 3, albedo);
            const AlbedoMap& map = albedoMaps[m];
            if (map.width > 0) {
                float u = b0 * tri.texA[0].x + b1 * tri.texA[1].x + b2 * tri.texA[2].x;
                float v = b0 * tri.texA[0].y + b1 * tri.texA[1].y + b2 * tri.texA[2].y;
                u -= std::floor(u);
                v -= std::floor(v);
                const int x = std::min(int(u * float(map.width)), map.width - 1);
                const int y = std::min(int(v * float(map.height)), map.height - 1);
                const float* px = &map.rgb[(size_t(y) * size_t(map.width) + size_t(x)) * 3];
                for (int c = 0; c < 3; ++c) albedo[c] *= px[c];
            }
        }
        const uint32_t unitIndex = hit.unit;
        const BakeTarget& target = in.targets[unitIndex];
        float irradiance[3] = {0, 0, 0};
        if (target.width > 0 && !first[unitIndex].empty()) {
            const float lu = b0 * tri.texA[0].z + b1 * tri.texA[1].z + b2 * tri.texA[2].z;
            const float lv = b0 * tri.texA[0].w + b1 * tri.texA[1].w + b2 * tri.texA[2].w;
            sampleBilinear(first[unitIndex], target.width, target.height, lu, lv, irradiance);
        } else {
            // A unit with a light map of its own: assume the sky's average.
            skyRadiance(Vec4{0, 0, 1, 0}, irradiance);
            for (float& v : irradiance) v *= 0.5f * PI;
        }
        for (int c = 0; c < 3; ++c) {
            albedo[c] = std::min(albedo[c], 0.95f);
            out[c] = albedo[c] * irradiance[c] / PI;
        }
        return luminance3(albedo);
    }

    static void sampleBilinear(const std::vector<float>& map, int w, int h, float u, float v, float out[3]) {
        // Texel centres lie at half positions: in a map 4 wide, u = 0.5 gives x = 1.5, an even
        // blend of texels 1 and 2. Clamping repeats the border texels, and the map has to be at
        // least 1 x 1.
        const float x = std::clamp(u * float(w) - 0.5f, 0.0f, float(w - 1));
        const float y = std::clamp(v * float(h) - 0.5f, 0.0f, float(h - 1));
        const int x0 = int(x), y0 = int(y);
        const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
        const float fx = x - float(x0), fy = y - float(y0);
        for (int c = 0; c < 3; ++c) {
            const float a = map[(size_t(y0) * size_t(w) + size_t(x0)) * 3 + size_t(c)];
            const float b = map[(size_t(y0) * size_t(w) + size_t(x1)) * 3 + size_t(c)];
            const float cc = map[(size_t(y1) * size_t(w) + size_t(x0)) * 3 + size_t(c)];
            const float d = map[(size_t(y1) * size_t(w) + size_t(x1)) * 3 + size_t(c)];
            out[c] = (a * (1 - fx) + b * fx) * (1 - fy) + (cc * (1 - fx) + d * fx) * fy;
        }
    }

    // The combined light where rays from the viewpoints in every direction meet a baked
    // surface's front.
    // The rays of a viewpoint are traced in slices on every core (forEach(n, f) runs f(i) for
    // i < n) and collected in their order.
    template <typename ForEach>
    Seen seenFromViewpoints(const std::vector<std::vector<float>>& finals, ForEach forEach) const {
        constexpr int SLICES = 32;
        Seen seen;
        std::vector<Vec4> dirs(VIEW_RAYS);
        std::vector<std::array<float, 3>> light(VIEW_RAYS);
        std::vector<uint8_t> met(VIEW_RAYS);
        for (const Vec4& eye : in.viewpoints) {
            Random rng{mix(uint32_t(seen.brightest.size()) + 0x51ED270BU)};
            for (int i = 0; i < VIEW_RAYS; ++i) {
                const float z = 1.0f - 2.0f * rng.next(), a = 2.0f * PI * rng.next();
                const float r = std::sqrt(std::max(0.0f, 1.0f - z * z));
                dirs[size_t(i)] = Vec4{r * std::cos(a), r * std::sin(a), z, 0.0f};
            }
            forEach(size_t(SLICES), [&](size_t slice) {
                for (size_t i = slice * VIEW_RAYS / SLICES; i < (slice + 1) * VIEW_RAYS / SLICES; ++i) {
                    met[i] = 0;
                    BakeHit hit;
                    if (!intersectRay(*in.scene, eye, dirs[i], rayLength, hit) || hit.backFace) continue;
                    const BakeTarget& target = in.targets[hit.unit];
                    if (target.texels.empty() || finals[hit.unit].empty()) continue;
                    const Triangle& tri = in.scene->units[hit.unit].triangles[hit.triangle];
                    const float b1 = hit.b1, b2 = hit.b2, b0 = 1.0f - b1 - b2;
                    const float lu = b0 * tri.texA[0].z + b1 * tri.texA[1].z + b2 * tri.texA[2].z;
                    const float lv = b0 * tri.texA[0].w + b1 * tri.texA[1].w + b2 * tri.texA[2].w;
                    sampleBilinear(finals[hit.unit], target.width, target.height, lu, lv, light[i].data());
                    met[i] = 1;
                }
            });
            for (size_t i = 0; i < size_t(VIEW_RAYS); ++i)
                if (met[i]) seen.add(light[i].data());
        }
        return seen;
    }

    // Texels traced side by side: ray i of every texel of the batch goes into one packet.
    // Neighbouring texels of a chart have nearby origins and normals, so their rays of the same
    // stratum run almost parallel and share most of the packet's traversal.
    struct Batch {
        int n = 0;
        const BakeTexel* texel[RAY_PACKET];
        Vec4 origin[RAY_PACKET], t[RAY_PACKET], b[RAY_PACKET];
        Random rng[RAY_PACKET];
        bool live[RAY_PACKET];
    };

    // Hemisphere rays 0 .. count - 1 around the normal of each live texel of the batch (those
    // below its face left out), ray i of all of them in one packet; visit(k, dir, found, hit)
    // for every ray of texel k.
    template <typename Visit>
    void hemisphereRays(Batch& batch, int count, Visit visit) const {
        Vec4 dirs[RAY_PACKET];
        BakeHit hits[RAY_PACKET];
        bool found[RAY_PACKET], go[RAY_PACKET];
        for (int i = 0; i < count; ++i) {
            for (int k = 0; k < batch.n; ++k) {
                go[k] = false;
                if (!batch.live[k]) continue;
                const BakeTexel& x = *batch.texel[k];
                dirs[k] = hemisphere(x.normal, batch.t[k], batch.b[k], i, count, batch.rng[k]);
                go[k] = dot3(dirs[k], x.faceNormal) > 0.0f;
            }
            intersectPacket(*in.scene, batch.origin, dirs, go, batch.n, rayLength, hits, found);
            for (int k = 0; k < batch.n; ++k)
                if (go[k]) visit(k, dirs[k], found[k], hits[k]);
        }
    }

    // Cosine-weighted hemisphere sample i of n, stratified on a grid.
    static Vec4 hemisphere(const Vec4& n, const Vec4& t, const Vec4& b, int i, int n2, Random& rng) {
        // The grid side is the rounded-down square root of the count. Samples beyond a full grid
        // start over from the first row: 48 samples use a 6 x 6 grid, and the last 12 fall into
        // its first two rows again.
        const int side = std::max(1, int(std::sqrt(float(n2))));
        const float u1 = (float(i % side) + rng.next()) / float(side);
        const float u2 = (float((i / side) % side) + rng.next()) / float(side);
        // With radius sqrt(u1) and height sqrt(1 - u1) the direction has unit length and a density
        // proportional to its cosine. Callers therefore average radiance without a cosine factor
        // and multiply by PI.
        const float r = std::sqrt(std::min(u1, 1.0f)), a = 2.0f * PI * u2;
        const float z = std::sqrt(std::max(0.0f, 1.0f - u1));
        return add3(add3(scale3(t, r * std::cos(a)), scale3(b, r * std::sin(a))), scale3(n, z));
    }

    // Where a texel's rays start: above its surface along the face normal, by an offset that
    // grows with the texel and with the coordinates' magnitude (the spacing of floats there).
    // Answers false when the origin lies behind another surface: short rays along the surface
    // that meet a back face within a texel (a floor texel under a wall, a seam where a floor
    // runs into a wall). Such a texel sees the wrong side of the wall, so it takes its light from
    // its neighbours instead of letting the other side's light in.
    bool originOf(const BakeTexel& x, Vec4& origin, Obstacle near[SURFACE_DIRECTIONS]) const {
        const float magnitude = std::max({std::fabs(x.position.x), std::fabs(x.position.y), std::fabs(x.position.z)});
        const float offset = std::max(in.rayOffset, magnitude * FLOAT_SPACING_OFFSET);
        origin = add3(x.position, scale3(x.faceNormal, offset));
        Vec4 around[SURFACE_DIRECTIONS];
        surfaceDirections(x.faceNormal, around);
        const Vec4 from[SURFACE_DIRECTIONS] = {origin, origin, origin, origin, origin, origin, origin, origin};
        const bool live[SURFACE_DIRECTIONS] = {true, true, true, true, true, true, true, true};
        BakeHit hits[SURFACE_DIRECTIONS];
        bool found[SURFACE_DIRECTIONS];
        // The same rays tell the smoothing how far it may reach along the surface.
        const float far = smoothingReach(in.texelSize);
        intersectPacket(*in.scene, from, around, live, SURFACE_DIRECTIONS, far, hits, found);
        bool open = true;
        for (int i = 0; i < SURFACE_DIRECTIONS; ++i) {
            near[i] = Obstacle::none();
            if (!found[i]) continue;
            if (hits[i].backFace && hits[i].t <= in.texelSize) open = false;
            const Vec4 n = in.scene->units[hits[i].unit].frontNormal[hits[i].triangle];
            const Vec4 at = sub3(add3(origin, scale3(around[i], hits[i].t)), x.position);
            near[i] = Obstacle::of(n, dot3(n, at));
        }
        return open;
    }

    // First pass over texels [begin, end) of a unit: direct light and sky light; marks texels
    // that lie inside other geometry.
    void firstPass(uint32_t unit, uint32_t begin, uint32_t end) {
        const std::vector<BakeTexel>& texels = in.targets[unit].texels;
        for (uint32_t s = begin; s < end; s += RAY_PACKET) {
            Batch batch;
            batch.n = int(std::min<uint32_t>(RAY_PACKET, end - s));
            float sky[RAY_PACKET][3] = {};
            int inside[RAY_PACKET] = {};
            for (int k = 0; k < batch.n; ++k) {
                const BakeTexel& x = texels[s + uint32_t(k)];
                batch.texel[k] = &x;
                batch.rng[k] = Random{mix(unit * 0x9E3779B1U ^ x.index * 0x85EBCA77U)};
                Vec4& origin = batch.origin[k];
                batch.live[k] = originOf(x, origin, &obstacles[unit][size_t(s + uint32_t(k)) * SURFACE_DIRECTIONS]);
                origins[unit][s + uint32_t(k)] = origin;
                if (!batch.live[k]) {
                    covered[unit][x.index] = 0;   // filled from its neighbours; first and direct stay 0
                    continue;
                }
                directLight(x, origin, batch.rng[k], &direct[unit][size_t(x.index) * 3], &emitted[unit][size_t(x.index) * 3]);
                basisOf(x.normal, batch.t[k], batch.b[k]);
            }
            hemisphereRays(batch, counts.sky, [&](int k, const Vec4& dir, bool found, const BakeHit& hit) {
                if (found) {
                    inside[k] += hit.backFace;
                    return;
                }
                float l[3];
                skyRadiance(dir, l);
                for (int c = 0; c < 3; ++c) sky[k][c] += l[c];
            });
            for (int k = 0; k < batch.n; ++k) {
                if (!batch.live[k]) continue;
                const uint32_t index = batch.texel[k]->index;
                float* e = &first[unit][size_t(index) * 3];
                const float* d = &direct[unit][size_t(index) * 3];
                const float* soft = &emitted[unit][size_t(index) * 3];
                for (int c = 0; c < 3; ++c) e[c] = d[c] + soft[c] + PI * sky[k][c] / float(std::max(1, counts.sky));
                // Texels whose rays mostly hit the inside of nearby geometry are buried (a floor
                // running under a wall): they are filled from their neighbours instead.
                covered[unit][index] = inside[k] * 3 < counts.sky ? 1 : 0;
            }
        }
    }

    // Final pass over texels [begin, end) of a unit: sky and one bounce over the first pass.
    void finalPass(uint32_t unit, uint32_t begin, uint32_t end) {
        const std::vector<BakeTexel>& texels = in.targets[unit].texels;
        for (uint32_t s = begin; s < end; s += RAY_PACKET) {
            Batch batch;
            batch.n = int(std::min<uint32_t>(RAY_PACKET, end - s));
            float sky[RAY_PACKET][3] = {}, bounced[RAY_PACKET][3] = {}, reflectance[RAY_PACKET] = {};
            for (int k = 0; k < batch.n; ++k) {
                const BakeTexel& x = texels[s + uint32_t(k)];
                batch.texel[k] = &x;
                batch.live[k] = covered[unit][x.index] != 0;   // else it takes its neighbours' light at the end
                batch.rng[k] = Random{mix(unit * 0x27D4EB2FU ^ x.index * 0x165667B1U ^ 0x5bd1e995U ^ uint32_t(pass) * 0x68E31DA4U)};
                batch.origin[k] = origins[unit][s + uint32_t(k)];
                basisOf(x.normal, batch.t[k], batch.b[k]);
            }
            hemisphereRays(batch, counts.gather, [&](int k, const Vec4& dir, bool found, const BakeHit& hit) {
                float l[3];
                if (found) {
                    reflectance[k] += hitRadiance(hit, l);
                    for (int c = 0; c < 3; ++c) bounced[k][c] += l[c];
                } else {
                    skyRadiance(dir, l);
                    for (int c = 0; c < 3; ++c) sky[k][c] += l[c];
                }
            });
            for (int k = 0; k < batch.n; ++k)
                if (batch.live[k]) finishGather(unit, batch.texel[k]->index, sky[k], bounced[k], reflectance[k]);
        }
    }

    // A texel's gathered light from its rays' sums.
    void finishGather(uint32_t unit, uint32_t index, const float sky[3], const float bounced[3], float reflectance) {
        const float rays = float(std::max(1, counts.gather));
        // The bounces not traced: each further one returns about the share rho of the one
        // before, rho the reflectance around the texel (its surroundings' albedo, weighted by
        // how much of the view they fill), so the k traced bounces B_k lack B_k rho^k / (1 - rho^k).
        float rest = 0.0f;
        if (remainder && pass + 1 == counts.bounces) {
            const float rho = std::min(reflectance / rays, MAX_REFLECTANCE);
            const float rk = std::pow(rho, float(counts.bounces));
            rest = rk < 1.0f ? rk / (1.0f - rk) : 0.0f;
        }
        float* g = &gather[unit][size_t(index) * 3];
        const float* soft = &emitted[unit][size_t(index) * 3];
        for (int c = 0; c < 3; ++c) g[c] = soft[c] + PI * (sky[c] + bounced[c] * (1.0f + rest)) / rays;
    }
};

// A half-open range of positions in one target's texel list, not of texel indices in the map.
struct Job {
    uint32_t target;
    uint32_t first, end;
};

// Both sides of every chart seam take the mean of their texels, twice over, so that the light
// runs on across the seam (texels that hold no light of their own are left to the dilation).
void stitchSeams(std::vector<float>& f, const std::vector<uint8_t>& covered, int w, int h, const std::vector<SeamPoint>& seams) {
    auto texel = [&](const float uv[2]) {
        const int x = std::clamp(int(uv[0] * float(w)), 0, w - 1), y = std::clamp(int(uv[1] * float(h)), 0, h - 1);
        return size_t(y) * size_t(w) + size_t(x);
    };
    for (int round = 0; round < 2; ++round)
        for (const SeamPoint& p : seams) {
            const size_t a = texel(p.a), b = texel(p.b);
            if (a == b || !covered[a] || !covered[b]) continue;
            for (int c = 0; c < 3; ++c) f[a * 3 + size_t(c)] = f[b * 3 + size_t(c)] = 0.5f * (f[a * 3 + size_t(c)] + f[b * 3 + size_t(c)]);
        }
}

// The value below which the share p of the values lie (0 for none); reorders them.
float percentile(std::vector<float>& values, double p) {
    if (values.empty()) return 0.0f;
    const size_t k = std::min(values.size() - 1, size_t(double(values.size()) * p));
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(k), values.end());
    return values[k];
}

// f(i) for i in 0..n-1 on the given number of threads.
template <typename Work>
void parallelFor(size_t n, unsigned threads, Work f) {
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next.fetch_add(1)) < n;) f(i);
    };
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();
}

// work(target, first, end) for every job on the given number of threads; then unitDone(target)
// on the thread that finished a unit's last job, while the other units' jobs go on. left holds
// each unit's number of jobs and counts them down.
template <typename Work, typename UnitDone>
void runParallel(const std::vector<Job>& jobs, unsigned threads, Progress& progress, Work work, UnitDone unitDone,
                 std::vector<std::atomic<uint32_t>>& left) {
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (;;) {
            const size_t j = next.fetch_add(1);
            if (j >= jobs.size()) return;
            work(jobs[j].target, jobs[j].first, jobs[j].end);
            progress.add(jobs[j].end - jobs[j].first);
            if (left[jobs[j].target].fetch_sub(1, std::memory_order_acq_rel) == 1) unitDone(jobs[j].target);
        }
    };
    // The waiting thread redraws the bar now and then, and goes on to join the workers as soon
    // as the last job is taken (not at its next redraw).
    std::mutex mutex;
    std::condition_variable allTaken;
    auto run = [&] {
        worker();
        { std::lock_guard<std::mutex> lock(mutex); }
        allTaken.notify_all();
    };
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back(run);
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (next.load() < jobs.size()) {
            allTaken.wait_for(lock, std::chrono::milliseconds(100));
            progress.tick();
        }
    }
    for (auto& t : pool) t.join();
}

// Edge-aware smoothing of the gathered (indirect and sky) light: a Gaussian over 7 x 7 texels,
// guided by each texel's position and normal. A neighbour counts only when it faces the same
// way, lies in the same plane and near in the model (not merely in the light map: charts
// packed side by side may lie in different rooms), and lies on the texel's side of whatever
// stands on the surface around it (a wall, an object: the planes its eight short rays along
// the surface met). So no light bleeds across corners or through walls. Indirect light varies
// slowly, so this removes sampling grain without blurring shadow edges, which belong to the
// direct light and are left alone.
// The smoothing runs over the texels [first, end) of a unit, from g into out; owner maps each
// light-map texel to its covered texel's index (-1: none), as texelOwners makes it.
std::vector<int32_t> texelOwners(const BakeTarget& target, const std::vector<uint8_t>& cov) {
    std::vector<int32_t> owner(size_t(target.width) * size_t(target.height), -1);
    for (size_t i = 0; i < target.texels.size(); ++i)
        if (cov[target.texels[i].index]) owner[target.texels[i].index] = int32_t(i);
    return owner;
}

void smoothGather(const std::vector<float>& g, std::vector<float>& out, const std::vector<int32_t>& owner,
                  const std::vector<uint8_t>& cov, const BakeTarget& target, const Obstacle* obstacles,
                  float planeTolerance, float texelSize, uint32_t first, uint32_t end) {
    const int w = target.width, h = target.height;
    float kernel[SMOOTH_RADIUS + 1];
    for (int d = 0; d <= SMOOTH_RADIUS; ++d) kernel[d] = std::exp(-float(d * d) / (2.0f * 1.6f * 1.6f));
    // Neighbours within the kernel lie at most this far away in the model, stretch allowed.
    const float nearby = 2.0f * float(SMOOTH_RADIUS + 1) * texelSize;
    for (size_t i = first; i < end; ++i) {
        const BakeTexel& x = target.texels[i];
        if (!cov[x.index]) continue;
        const Obstacle* near = &obstacles[i * SURFACE_DIRECTIONS];
        const int cx = int(x.index % uint32_t(w)), cy = int(x.index / uint32_t(w));
        float sum[3] = {0, 0, 0}, weight = 0.0f;
        for (int dy = -SMOOTH_RADIUS; dy <= SMOOTH_RADIUS; ++dy)
            for (int dx = -SMOOTH_RADIUS; dx <= SMOOTH_RADIUS; ++dx) {
                const int nx = cx + dx, ny = cy + dy;
                if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                const int32_t o = owner[size_t(ny) * size_t(w) + size_t(nx)];
                if (o < 0) continue;
                const BakeTexel& y = target.texels[size_t(o)];
                if (dot3(y.normal, x.normal) < 0.9f) continue;
                const Vec4 step = sub3(y.position, x.position);
                if (std::fabs(dot3(x.faceNormal, step)) > planeTolerance) continue;
                if (dot3(step, step) > nearby * nearby) continue;
                bool blocked = false;
                for (int k = 0; k < SURFACE_DIRECTIONS && !blocked; ++k) blocked = near[k].parts(step);
                if (blocked) continue;
                const float wgt = kernel[std::abs(dx)] * kernel[std::abs(dy)];
                for (int c = 0; c < 3; ++c) sum[c] += g[size_t(y.index) * 3 + size_t(c)] * wgt;
                weight += wgt;
            }
        for (int c = 0; c < 3; ++c) out[size_t(x.index) * 3 + size_t(c)] = sum[c] / weight;
    }
}

}  // namespace

SampleCounts sampleCounts(BakeQuality quality) {
    switch (quality) {
    case BakeQuality::Draft: return {16, 36, 1, 8, 1};
    case BakeQuality::High: return {96, 784, 8, 64, 3};
    case BakeQuality::Reference: return {256, 1024, 16, 256, 8};
    case BakeQuality::Normal: break;
    }
    return {48, 256, 4, 16, 2};
}

bool parseQuality(const std::string& text, BakeQuality& out) {
    if (text == "draft") out = BakeQuality::Draft;
    else if (text == "normal") out = BakeQuality::Normal;
    else if (text == "high") out = BakeQuality::High;
    else if (text == "reference") out = BakeQuality::Reference;
    else return false;
    return true;
}

void dilate(std::vector<float>& values, std::vector<uint8_t>& covered, int width, int height, int channels, int passes) {
    // Each pass fills the uncovered texels next to covered ones from the covered ones only (as
    // the pass began); the next pass looks only around the texels it filled.
    const size_t w = size_t(width), h = size_t(height);
    auto hasCoveredNeighbour = [&](size_t x, size_t y) {
        for (size_t ny = y ? y - 1 : 0; ny <= std::min(y + 1, h - 1); ++ny)
            for (size_t nx = x ? x - 1 : 0; nx <= std::min(x + 1, w - 1); ++nx)
                if (covered[ny * w + nx]) return true;
        return false;
    };
    std::vector<size_t> front, filled;
    std::vector<uint8_t> queued(w * h, 0);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
            if (!covered[y * w + x] && hasCoveredNeighbour(x, y)) {
                front.push_back(y * w + x);
                queued[y * w + x] = 1;
            }
    for (int pass = 0; pass < passes && !front.empty(); ++pass) {
        filled.clear();
        for (const size_t i : front) {
            const size_t x = i % w, y = i / w;
            float sum[4] = {0, 0, 0, 0};
            int n = 0;
            for (size_t ny = y ? y - 1 : 0; ny <= std::min(y + 1, h - 1); ++ny)
                for (size_t nx = x ? x - 1 : 0; nx <= std::min(x + 1, w - 1); ++nx) {
                    const size_t j = ny * w + nx;
                    if (!covered[j]) continue;
                    for (int c = 0; c < channels; ++c) sum[c] += values[j * size_t(channels) + size_t(c)];
                    ++n;
                }
            if (!n) continue;
            for (int c = 0; c < channels; ++c) values[i * size_t(channels) + size_t(c)] = sum[c] / float(n);
            filled.push_back(i);
        }
        for (const size_t i : filled) covered[i] = 1;
        front.clear();
        for (const size_t i : filled) {
            const size_t x = i % w, y = i / w;
            for (size_t ny = y ? y - 1 : 0; ny <= std::min(y + 1, h - 1); ++ny)
                for (size_t nx = x ? x - 1 : 0; nx <= std::min(x + 1, w - 1); ++nx) {
                    const size_t j = ny * w + nx;
                    if (covered[j] || queued[j]) continue;
                    queued[j] = 1;
                    front.push_back(j);
                }
        }
    }
}

// Per-phase wall times of the bake on standard error, when ORVALIS_BAKE_PHASES is set: where
// the time goes, and which steps keep the bake from scaling with the cores.
struct PhaseClock {
    bool on = std::getenv("ORVALIS_BAKE_PHASES") != nullptr;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    void lap(const char* name) {
        if (!on) return;
        const auto now = std::chrono::steady_clock::now();
        std::fprintf(stderr, "bake phase %-12s %8.1f ms\n", name, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    }
};

BakeStats bakeLightmaps(BakeInput& in, const BakeSettings& settings) {
    PhaseClock clock;
    for (int i = 0; i < 256; ++i) linearTable[i] = srgbToLinear(float(i) / 255.0f);
    BakeStats stats;
    const unsigned threads = std::max(1u, settings.threads ? settings.threads : std::thread::hardware_concurrency());
    stats.threads = threads;
    const auto start = std::chrono::steady_clock::now();
    Baker baker(in, sampleCounts(settings.quality));
    const Box3& box = in.scene->bounds;
    const Vec4 diagonal = sub3(box.max, box.min);
    baker.rayLength = std::max(2.0f * length3(diagonal), 1.0f);
    if (in.sun.enabled) {
        baker.sunDir = sunDirection(in.sun);
        for (int c = 0; c < 3; ++c) baker.sunRgb[c] = in.sun.illuminance * in.sun.colour[c];
    }
    // The albedo maps bounced light reads, one material per task.
    parallelFor(in.surfaces.size(), threads, [&](size_t m) {
        if (in.surfaces[m].texture) baker.albedoMaps[m] = albedoMapOf(*in.surfaces[m].texture);
    });
    baker.collectEmitters();
    clock.lap("setup");

    const size_t units = in.targets.size();
    baker.first.resize(units);
    baker.direct.resize(units);
    baker.gather.resize(units);
    baker.emitted.resize(units);
    baker.covered.resize(units);
    baker.origins.resize(units);
    baker.obstacles.resize(units);
    // The per-texel buffers, cleared on every core: one task per buffer of each unit (clearing
    // hundreds of megabytes on one core took a fifth of the bake on 15 threads).
    constexpr size_t BUFFERS = 6;
    parallelFor(units * BUFFERS, threads, [&](size_t task) {
        const size_t u = task / BUFFERS;
        const BakeTarget& target = in.targets[u];
        if (target.texels.empty()) return;
        const size_t size = size_t(target.width) * size_t(target.height);
        switch (task % BUFFERS) {
        case 0: baker.first[u].assign(size * 3, 0.0f); break;
        case 1: baker.direct[u].assign(size * 3, 0.0f); break;
        case 2: baker.gather[u].assign(size * 3, 0.0f); break;
        case 3: baker.emitted[u].assign(size * 3, 0.0f); break;
        case 4: baker.covered[u].assign(size, 0); break;
        default: baker.origins[u].assign(target.texels.size(), Vec4{}); break;
        }
    });
    // The biggest light maps first, so that what follows a unit's last job (its dilation) runs
    // beside the others' jobs instead of after them.
    std::vector<uint32_t> order(units);
    for (uint32_t u = 0; u < units; ++u) order[u] = u;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return in.targets[a].texels.size() > in.targets[b].texels.size(); });
    std::vector<Job> jobs;
    for (const uint32_t u : order) {
        BakeTarget& target = in.targets[u];
        if (target.texels.empty()) continue;
        baker.obstacles[u] = std::make_unique_for_overwrite<Obstacle[]>(target.texels.size() * SURFACE_DIRECTIONS);
        for (uint32_t i = 0; i < target.texels.size(); i += JOB_TEXELS)
            jobs.push_back({u, i, uint32_t(std::min<size_t>(target.texels.size(), i + JOB_TEXELS))});
        stats.texels += target.texels.size();
    }
    clock.lap("allocate");
    const unsigned passes = unsigned(1 + baker.counts.bounces);
    Progress progress("baking light maps", stats.texels * passes, settings.progress, passes);
    std::vector<std::atomic<uint32_t>> jobsLeft(units);
    auto countJobs = [&] {
        for (auto& n : jobsLeft) n.store(0);
        for (const Job& job : jobs) jobsLeft[job.target].fetch_add(1);
    };
    countJobs();
    // Buried and uncovered texels take their neighbours' light before anyone reads it (the first
    // pass reads no unit's first-pass light, so each unit is dilated as soon as it is done).
    runParallel(
        jobs, threads, progress, [&](uint32_t u, uint32_t begin, uint32_t end) { baker.firstPass(u, begin, end); },
        [&](uint32_t u) {
            std::vector<uint8_t> cov = baker.covered[u];
            dilate(baker.first[u], cov, in.targets[u].width, in.targets[u].height, 3, 8);
        },
        jobsLeft);
    clock.lap("first pass");
    baker.remainder = settings.quality == BakeQuality::Normal || settings.quality == BakeQuality::High;
    // The smoothing's texel owners and its copy of the gathered light, made for each unit as
    // soon as the last pass is done with it (beside the other units' jobs).
    const bool smoothing = settings.quality != BakeQuality::Reference;
    std::vector<std::vector<int32_t>> owners(units);
    std::vector<std::vector<float>> smoothed(units);
    std::vector<std::vector<float>> finals(units);   // the combined light, then the light maps' values
    for (int bounce = 0; bounce < baker.counts.bounces; ++bounce) {
        baker.pass = bounce;
        if (bounce > 0) {
            // Each further bounce gathers over the light of the one before.
            parallelFor(units, threads, [&](size_t u) {
                if (in.targets[u].texels.empty()) return;
                for (size_t i = 0; i < baker.first[u].size(); ++i) baker.first[u][i] = baker.direct[u][i] + baker.gather[u][i];
                std::vector<uint8_t> cov = baker.covered[u];
                dilate(baker.first[u], cov, in.targets[u].width, in.targets[u].height, 3, 8);
            });
            clock.lap("dilate bounce");
        }
        countJobs();
        runParallel(
            jobs, threads, progress, [&](uint32_t u, uint32_t begin, uint32_t end) { baker.finalPass(u, begin, end); },
            [&](uint32_t u) {
                if (bounce + 1 < baker.counts.bounces) return;
                finals[u].assign(size_t(in.targets[u].width) * size_t(in.targets[u].height) * 3, 0.0f);
                if (!smoothing) return;
                owners[u] = texelOwners(in.targets[u], baker.covered[u]);
                smoothed[u] = baker.gather[u];
            },
            jobsLeft);
        clock.lap("gather pass");
    }
    progress.finish();

    // Smooth the gathered light, in the bake's jobs so that big light maps spread over every
    // core. The reference keeps every sample as it came: no smoothing to hide errors behind.
    if (smoothing && baker.counts.bounces > 0) {
        parallelFor(jobs.size(), threads, [&](size_t j) {
            const uint32_t u = jobs[j].target;
            smoothGather(baker.gather[u], smoothed[u], owners[u], baker.covered[u], in.targets[u], baker.obstacles[u].get(),
                         10.0f * in.rayOffset, in.texelSize, jobs[j].first, jobs[j].end);
        });
        baker.gather.swap(smoothed);
    }
    clock.lap("smooth");
    // Combine direct and gathered light, and collect every visible texel's light, in the bake's
    // jobs; then stitch the seams of each unit.
    for (uint32_t u = 0; u < units; ++u)
        if (!in.targets[u].texels.empty() && finals[u].empty())
            finals[u].assign(size_t(in.targets[u].width) * size_t(in.targets[u].height) * 3, 0.0f);
    std::vector<Seen> texelLight(jobs.size());
    parallelFor(jobs.size(), threads, [&](size_t j) {
        const uint32_t u = jobs[j].target;
        std::vector<float>& f = finals[u];
        for (uint32_t i = jobs[j].first; i < jobs[j].end; ++i) {
            const BakeTexel& x = in.targets[u].texels[i];
            float* v = &f[size_t(x.index) * 3];
            for (int c = 0; c < 3; ++c) v[c] = baker.direct[u][size_t(x.index) * 3 + size_t(c)] + baker.gather[u][size_t(x.index) * 3 + size_t(c)];
            if (baker.covered[u][x.index]) texelLight[j].add(v);
        }
    });
    parallelFor(units, threads, [&](size_t u) {
        const BakeTarget& target = in.targets[u];
        if (!target.texels.empty() && target.seams) stitchSeams(finals[u], baker.covered[u], target.width, target.height, *target.seams);
    });
    clock.lap("combine");
    // One exposure for the whole model, suited to the visible surfaces (those seen from the
    // viewpoints: the home view, the saved views; else every texel). Their log-average luminance,
    // a key that neither a few bright sun patches and lamps nor dark corners move much, lands at
    // a mid level, so interiors and sunlit outsides both come out in range; but never so bright
    // that more than a few per cent of them clip (the tone curve's shoulder keeps the shape of
    // everything between). A model counts as unlit when its texels are all but black, wherever
    // they are seen from.
    // Unlit: the 97th percentile of the texels' brightest channels is not above DARK_LUX, that
    // is, fewer of them than lie from that percentile up are above it.
    size_t texelCount = 0, lit = 0;
    for (const Seen& l : texelLight) {
        texelCount += l.brightest.size();
        lit += size_t(std::count_if(l.brightest.begin(), l.brightest.end(), [](float v) { return v > DARK_LUX; }));
    }
    const size_t fromPercentile = texelCount - std::min(texelCount - 1, size_t(double(texelCount) * 0.97));
    stats.dark = texelCount == 0 || lit < fromPercentile;
    clock.lap("collect");
    Seen all = baker.seenFromViewpoints(finals, [&](size_t n, auto f) { parallelFor(n, threads, f); });
    clock.lap("view rays");
    if (all.brightest.size() < MIN_VIEW_SAMPLES) {
        // Too few samples from the viewpoints: every texel, in the order of units and texels.
        all = Seen{};
        std::vector<size_t> inUnitOrder(jobs.size());
        for (size_t j = 0; j < jobs.size(); ++j) inUnitOrder[j] = j;
        std::sort(inUnitOrder.begin(), inUnitOrder.end(), [&](size_t a, size_t b) {
            return jobs[a].target != jobs[b].target ? jobs[a].target < jobs[b].target : jobs[a].first < jobs[b].first;
        });
        for (const size_t j : inUnitOrder) {
            const Seen& l = texelLight[j];
            all.luminance.insert(all.luminance.end(), l.luminance.begin(), l.luminance.end());
            all.brightest.insert(all.brightest.end(), l.brightest.begin(), l.brightest.end());
        }
    }
    texelLight.clear();
    const float clip = clipLevel();
    double logSum = 0.0;
    for (float l : all.luminance) logSum += std::log(std::max(l, DARK_LUX));
    const float key = all.luminance.empty() ? DARK_LUX : float(std::exp(logSum / double(all.luminance.size())));
    const float high = percentile(all.brightest, 1.0 - MAX_CLIPPED_SHARE);
    const float exposure = settings.exposure * std::min(EXPOSURE_KEY / std::max(key, DARK_LUX), clip / std::max(high, DARK_LUX));
    stats.exposure = exposure;
    // The share of the visible surfaces whose light map clips.
    const size_t clipped = size_t(std::count_if(all.brightest.begin(), all.brightest.end(), [&](float v) { return v * exposure >= clip; }));
    stats.clippedShare = all.brightest.empty() ? 0.0 : double(clipped) / double(all.brightest.size());
    all = Seen{};
    clock.lap("exposure");
    // Exposure and glow in the bake's jobs, dilation a unit at a time; then the tone curve and the sRGB bytes in
    // slices of every map, so that the biggest maps spread over every core.
    std::vector<std::vector<uint8_t>> filled(units);
    std::vector<std::array<float, 3>> gutter(units, std::array<float, 3>{0, 0, 0});
    parallelFor(jobs.size(), threads, [&](size_t j) {
        const uint32_t u = jobs[j].target;
        for (uint32_t i = jobs[j].first; i < jobs[j].end; ++i) {
            const BakeTexel& x = in.targets[u].texels[i];
            float* v = &finals[u][size_t(x.index) * 3];
            for (int c = 0; c < 3; ++c) v[c] *= exposure;
            // A glowing surface shows its own light: brighten by its emission over its albedo.
            if (x.material < in.surfaces.size()) {
                const BakeSurface& s = in.surfaces[x.material];
                for (int c = 0; c < 3; ++c)
                    if (s.emission[c] > 0.0f) v[c] += exposure * PI * s.emission[c] / std::max(s.colour[c], 0.05f);
            }
        }
    });
    parallelFor(units, threads, [&](size_t u) {
        BakeTarget& target = in.targets[u];
        if (target.texels.empty()) return;
        std::vector<float>& f = finals[u];
        std::vector<uint8_t>& cov = filled[u];
        cov = baker.covered[u];
        dilate(f, cov, target.width, target.height, 3, 2 * LIGHTMAP_PADDING + 2);
        // Space between charts that no dilation reached: the map's mean (after the tone curve),
        // for the mipmaps.
        float mean[3] = {0, 0, 0};
        size_t n = 0;
        for (size_t i = 0; i < cov.size(); ++i)
            if (cov[i]) {
                for (int c = 0; c < 3; ++c) mean[c] += toneMap(f[i * 3 + size_t(c)]);
                ++n;
            }
        if (n)
            for (int c = 0; c < 3; ++c) gutter[u][size_t(c)] = mean[c] / float(n);
        else
            cov.assign(cov.size(), 1);   // nothing to fill the gutter from: left as it is
        target.rgb.resize(f.size());
    });
    constexpr size_t SLICE_TEXELS = 16384;
    std::vector<Job> slices;
    for (uint32_t u = 0; u < units; ++u)
        for (size_t i = 0; i < filled[u].size(); i += SLICE_TEXELS)
            slices.push_back({u, uint32_t(i), uint32_t(std::min(filled[u].size(), i + SLICE_TEXELS))});
    parallelFor(slices.size(), threads, [&](size_t j) {
        const Job& slice = slices[j];
        const std::vector<float>& f = finals[slice.target];
        const std::vector<uint8_t>& cov = filled[slice.target];
        std::vector<uint8_t>& rgb = in.targets[slice.target].rgb;
        for (size_t i = slice.first; i < slice.end; ++i)
            for (size_t c = 0; c < 3; ++c) {
                const float v = cov[i] ? toneMap(f[i * 3 + c]) : gutter[slice.target][c];
                rgb[i * 3 + c] = uint8_t(std::lround(linearToSrgb(v) * 255.0f));
            }
    });
    clock.lap("write maps");
    if (clock.on) {
        // A digest of the light maps, to show that a change of how the work is scheduled leaves
        // them byte for byte the same.
        uint64_t digest = 0xcbf29ce484222325ULL;
        for (const BakeTarget& target : in.targets)
            for (const uint8_t b : target.rgb) digest = (digest ^ b) * 0x100000001b3ULL;
        std::fprintf(stderr, "bake light maps digest %016llx\n", static_cast<unsigned long long>(digest));
    }
    stats.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stats.texelsPerSecond = stats.seconds > 0 ? double(stats.texels) / stats.seconds : 0.0;
    return stats;
}
