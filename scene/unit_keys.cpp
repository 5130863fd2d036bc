// Per-unit processing that needs nothing but the records: the inverse transform, the probe and
// light choice per triangle side, and the default materials.
#include "scene/model_store_ops.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <vector>

#include "raycast/mesh.h"
#include "render/engine/engine.h"

namespace {

float luminance(const Vec4& c) { return 0.299f * c.x + 0.587f * c.y + 0.114f * c.z; }

// 1 / sqrt(x) per lane: the hardware estimate refined by one Newton step (relative error
// below 1e-6), much cheaper than a square root and a division.
__m128 inverseSqrt(__m128 x) {
    const __m128 y = _mm_rsqrt_ps(x);
    return y * (_mm_set1_ps(1.5f) - _mm_set1_ps(0.5f) * x * y * y);
}

// Puts a point into one lane of a group of four held one coordinate per vector.
template <typename Group>
void placePoint(Group& g, int lane, const Vec4& p) {
    g.x[lane] = p.x;
    g.y[lane] = p.y;
    g.z[lane] = p.z;
}

// Per lane a where set, else b.
__m128 select(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }

// The nearest probe record of one side, four records at a time: each lane keeps the least
// distance it has seen below the start and the number of the first record at it; the answer
// is the least of the lanes, the lowest record number among equal ones, as offering the
// records one by one in their order gives.
struct ProbeChoice {
    __m128 best;
    __m128i records = _mm_setzero_si128();   // per lane: 0 for none

    explicit ProbeChoice(float start) : best(_mm_set1_ps(start)) {}
    void offer(__m128 counts, __m128 distance, __m128i offered) {
        const __m128 better = _mm_and_ps(counts, _mm_cmplt_ps(distance, best));
        best = select(better, distance, best);
        records = _mm_castps_si128(select(better, _mm_castsi128_ps(offered), _mm_castsi128_ps(records)));
    }
    uint32_t chosen() const {
        alignas(16) float value[4];
        alignas(16) uint32_t number[4];
        _mm_store_ps(value, best);
        _mm_store_si128(reinterpret_cast<__m128i*>(number), records);
        uint32_t first = 0;
        float least = 0.0f;
        for (int lane = 0; lane < 4; ++lane) {
            if (number[lane] == 0) continue;
            if (first == 0 || value[lane] < least || (value[lane] == least && number[lane] < first)) {
                first = number[lane];
                least = value[lane];
            }
        }
        return first;
    }
};

// Two strongest lights of one side, ranked by the rule of that side. Which light wins is
// unpredictable from one triangle to the next, so the choice is made by selects, not branches.
struct LightChoice {
    uint32_t best = 0, second = 0;
    float bestValue = 0.0f, secondValue = 0.0f;

    // A light that lights nothing (candidate false) is taken only while nothing else has been.
    void offer(uint32_t k, bool candidate, float e, bool strongestIsLargest) {
        const bool beatsBest = candidate && (strongestIsLargest ? e > bestValue : e < bestValue);
        const bool beatsSecond = candidate && !beatsBest && (strongestIsLargest ? e > secondValue : e < secondValue);
        const bool takeDark = !candidate && best == 0;
        const uint32_t newSecond = beatsBest ? best : beatsSecond ? k : takeDark ? 0u : second;
        const float newSecondValue = beatsBest ? bestValue : beatsSecond ? e : secondValue;
        best = (beatsBest || takeDark) ? k : best;
        bestValue = beatsBest ? e : takeDark ? 0.0f : bestValue;
        second = newSecond;
        secondValue = newSecondValue;
    }
};

}  // namespace

Material defaultMaterial(const Vec4& colour, int32_t whiteSlot, int32_t neutralDudvSlot) {
    Material m{};
    for (TextureSlot* s : {&m.textureA, &m.textureB}) {
        s->scaleU = s->scaleV = 1.0f;
        s->width = s->height = 4;
        s->components = 0;
        s->frames = 1;
        s->frameValue = 0;
        s->pixels = nullptr;
    }
    m.textureA.textureIndex = whiteSlot;
    m.textureB.textureIndex = neutralDudvSlot;
    m.colourA = m.colourB = colour;
    m.frontProgram = 2;
    m.backProgram = 3;
    m.params[0] = m.params[1] = 1.0f;
    m.colourC = Vec4{1.0f, 1.0f, 1.0f, 1.0f};
    return m;
}

Mat4 inverseTransformOf(const Mat4& transform, const Mat4& previous) {
    const float* m = transform.m;
    // Rows of the 3 x 3 part: (m0 m4 m8), (m1 m5 m9), (m2 m6 m10).
    float inv[3][3] = {
        {m[5] * m[10] - m[9] * m[6], -(m[4] * m[10] - m[8] * m[6]), m[4] * m[9] - m[8] * m[5]},
        {-(m[1] * m[10] - m[9] * m[2]), m[0] * m[10] - m[8] * m[2], -(m[0] * m[9] - m[8] * m[1])},
        {m[1] * m[6] - m[5] * m[2], -(m[0] * m[6] - m[4] * m[2]), m[0] * m[5] - m[4] * m[1]},
    };
    float det = m[0] * inv[0][0] + m[4] * inv[1][0] + m[8] * inv[2][0];
    if (det == 0.0f) det = 1.0f;
    Mat4 r = previous;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) r.m[col * 4 + row] = inv[row][col] / det;
    for (int row = 0; row < 3; ++row)
        r.m[12 + row] = -(r.m[row] * m[12] + r.m[4 + row] * m[13] + r.m[8 + row] * m[14]);
    r.m[15] = 1.0f;
    return r;
}

void computeTriangleKeys(const Engine& engine, const Unit& unit, const Geometry& mesh, uint32_t* frontKeys,
                         uint32_t* backKeys) {
    const ModelStore& s = engine.store;
    const Mat4& T = unit.transform;
    const bool backSides = s.litBackSides != 0;
    const Vec4 diagonal = transformDirection(T, sub3(mesh.bounds.max, mesh.bounds.min));
    const float R = length3(diagonal);
    const float R2 = R * R;
    const uint32_t probeEnd = std::min(s.irradiance.count, MAX_KEY_RECORD + 1);
    const uint32_t lightEnd = std::min(s.lights.count, MAX_KEY_RECORD + 1);

    // The candidates in a compact form, so the per-triangle loops read little memory: the
    // probes four to a group, one coordinate per vector (a lane past the last probe has a level
    // no triangle reaches), and the lights likewise.
    struct ProbeGroup {
        alignas(16) float x[4];
        alignas(16) float y[4];
        alignas(16) float z[4];
        alignas(16) float r2[4];
        alignas(16) int32_t minLevel[4];
    };
    struct LightGroup {
        alignas(16) float x[4];
        alignas(16) float y[4];
        alignas(16) float z[4];
        alignas(16) float luminance[4];
    };
    const uint32_t probeCount = probeEnd > 1 ? probeEnd - 1 : 0;
    const uint32_t lightCount = lightEnd > 1 ? lightEnd - 1 : 0;
    std::vector<ProbeGroup> probeGroups((probeCount + 3) / 4);
    for (ProbeGroup& g : probeGroups)
        for (int lane = 0; lane < 4; ++lane) g.minLevel[lane] = INT32_MAX;
    for (uint32_t k = 0; k < probeCount; ++k) {
        const IrrCacheRecord& r = s.irradiance[k + 1];
        ProbeGroup& g = probeGroups[k / 4];
        const int lane = int(k % 4);
        placePoint(g, lane, r.position);
        g.r2[lane] = r.radius * r.radius;
        g.minLevel[lane] = r.minLevel;
    }
    std::vector<LightGroup> lightGroups((lightCount + 3) / 4);
    for (uint32_t k = 0; k < lightCount; ++k) {
        const Light& light = s.lights[k + 1];
        LightGroup& g = lightGroups[k / 4];
        const int lane = int(k % 4);
        placePoint(g, lane, light.position);
        g.luminance[lane] = luminance(light.colour);
    }
    const __m128 r2Behind = _mm_set1_ps(R2 - 0.001f), two = _mm_set1_ps(2.0f), zero = _mm_setzero_ps();

    for (int32_t t = 0; t < mesh.triangleCount; ++t) {
        const Triangle& tri = mesh.triangles[t];
        const Vec4 W[3] = {transformPoint(T, tri.position[0]), transformPoint(T, tri.position[1]),
                           transformPoint(T, tri.position[2])};
        const Vec4 P = transformPoint(T, scale3(add3(add3(tri.position[0], tri.position[1]), tri.position[2]), 0.33333f));
        Vec4 N = transformDirection(T, add3(add3(tri.normal[0], tri.normal[1]), tri.normal[2]));
        const float nLength = length3(N);
        if (nLength > 0.0f) N = scale3(N, 1.0f / nLength);
        const int level = triangleLevel(tri) + unit.levelOffset;
        const __m128 nx = _mm_set1_ps(N.x), ny = _mm_set1_ps(N.y), nz = _mm_set1_ps(N.z);

        // Squared distances throughout: D < best^2 chooses the record, the first of equal ones.
        // Four probes at a time, one per lane: each lane keeps the best of its records and
        // that record's number, and the lanes are compared at the end.
        ProbeChoice frontChoice(R2), backChoice(R2);
        const __m128i levelVector = _mm_set1_epi32(level);
        for (uint32_t group = 0; group < probeGroups.size(); ++group) {
            const ProbeGroup& g = probeGroups[group];
            const __m128 px = _mm_load_ps(g.x), py = _mm_load_ps(g.y), pz = _mm_load_ps(g.z), r2 = _mm_load_ps(g.r2);
            // A record counts when the triangle's level reaches it and all three corners lie
            // within its radius.
            __m128 inside = _mm_castsi128_ps(_mm_xor_si128(
                _mm_cmpgt_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(g.minLevel)), levelVector),
                _mm_set1_epi32(-1)));
            for (const Vec4& corner : W) {
                const __m128 ex = px - _mm_set1_ps(corner.x), ey = py - _mm_set1_ps(corner.y),
                             ez = pz - _mm_set1_ps(corner.z);
                inside = _mm_and_ps(inside, _mm_cmplt_ps(ex * ex + ey * ey + ez * ez, r2));
            }
            if (_mm_movemask_ps(inside) == 0) continue;
            const __m128 dx = px - _mm_set1_ps(P.x), dy = py - _mm_set1_ps(P.y), dz = pz - _mm_set1_ps(P.z);
            const __m128 sDist = dx * nx + dy * ny + dz * nz;
            const __m128 D = dx * dx + dy * dy + dz * dz;
            // A record behind the side counts as farther by a factor of sqrt 2.
            const __m128 behind = _mm_min_ps(r2Behind, two * D);
            const __m128 front = select(_mm_cmplt_ps(sDist, zero), behind, D);
            const __m128i records = _mm_add_epi32(_mm_set1_epi32(int32_t(4 * group + 1)), _mm_setr_epi32(0, 1, 2, 3));
            frontChoice.offer(inside, front, records);
            if (backSides) backChoice.offer(inside, select(_mm_cmpgt_ps(sDist, zero), behind, front), records);
        }
        const uint32_t frontProbe = frontChoice.chosen();
        const uint32_t backProbe = backSides ? backChoice.chosen() : 0u;

        // The light rule's four sample points (centre, then the corners), for four lights at a
        // time, one light per lane; each light's sum runs over the points in that order.
        const float samples[4][3] = {{P.x, P.y, P.z}, {W[0].x, W[0].y, W[0].z}, {W[1].x, W[1].y, W[1].z},
                                     {W[2].x, W[2].y, W[2].z}};
        LightChoice front, back;
        for (uint32_t group = 0; group < lightGroups.size(); ++group) {
            const LightGroup& l = lightGroups[group];
            const __m128 lx = _mm_load_ps(l.x), ly = _mm_load_ps(l.y), lz = _mm_load_ps(l.z);
            __m128 sum = _mm_setzero_ps(), cosine = _mm_setzero_ps();
            for (int p = 0; p < 4; ++p) {
                const __m128 ex = lx - _mm_set1_ps(samples[p][0]), ey = ly - _mm_set1_ps(samples[p][1]),
                             ez = lz - _mm_set1_ps(samples[p][2]);
                const __m128 inverseLength = inverseSqrt(ex * ex + ey * ey + ez * ez);
                cosine = (nx * ex + ny * ey + nz * ez) * inverseLength;
                const __m128 e = cosine * inverseLength * inverseLength;   // cosine / distance^2
                sum = p == 0 ? e : sum + e;
            }
            const __m128 E = _mm_load_ps(l.luminance) * sum * _mm_set1_ps(0.25f);
            // cosine is now the one at the third corner.
            const int frontLit = _mm_movemask_ps(_mm_and_ps(_mm_cmpgt_ps(cosine, _mm_setzero_ps()),
                                                            _mm_cmpgt_ps(E, _mm_set1_ps(0.001f))));
            const int backLit = _mm_movemask_ps(_mm_or_ps(_mm_cmplt_ps(cosine, _mm_setzero_ps()),
                                                          _mm_cmplt_ps(E, _mm_set1_ps(-0.001f))));
            float each[4];
            _mm_storeu_ps(each, E);
            const uint32_t first = 4 * group;
            const uint32_t lanes = std::min<uint32_t>(4, lightCount - first);
            for (uint32_t j = 0; j < lanes; ++j) {
                front.offer(first + j + 1, (frontLit >> j) & 1, each[j], true);
                if (backSides) back.offer(first + j + 1, (backLit >> j) & 1, each[j], false);
            }
        }
        frontKeys[t] = frontProbe | front.best << 8 | front.second << 16;
        backKeys[t] = backSides ? (backProbe | back.best << 8 | back.second << 16) : 0;
    }
}
