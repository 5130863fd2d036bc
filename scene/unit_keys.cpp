// Per-unit processing that needs nothing but the records: the inverse transform, the probe and
// light choice per triangle side, and the default materials.
#include "scene/unit_keys.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "scene/mesh.h"
#include "scene/model_store.h"

namespace {

float luminance(const Vec4& c) { return 0.299f * c.x + 0.587f * c.y + 0.114f * c.z; }

// 1 / sqrt(x) per lane: the hardware estimate refined by one Newton step (relative error
// below 1e-6), much cheaper than a square root and a division.
__m128 inverseSqrt(__m128 x) {
    const __m128 y = _mm_rsqrt_ps(x);
    return y * (_mm_set1_ps(1.5f) - _mm_set1_ps(0.5f) * x * y * y);
}

// Per lane: a where the mask is set, else b.
__m128 select(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }
__m128i select(__m128 mask, __m128i a, __m128i b) {
    return _mm_castps_si128(select(mask, _mm_castsi128_ps(a), _mm_castsi128_ps(b)));
}

// Three coordinates of four points, one point per lane.
struct Points {
    __m128 x, y, z;
};

// The first three coordinates of v[0..3], one vector per coordinate.
Points transpose(const Vec4& a, const Vec4& b, const Vec4& c, const Vec4& d) {
    __m128 r0 = _mm_loadu_ps(&a.x), r1 = _mm_loadu_ps(&b.x), r2 = _mm_loadu_ps(&c.x), r3 = _mm_loadu_ps(&d.x);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    return {r0, r1, r2};
}

// transformPoint and transformDirection of four points at once, in the same order of operations.
Points transformPoints(const Mat4& t, const Points& p) {
    const float* m = t.m;
    const auto row = [&p, m](int i) {
        const __m128 direction = _mm_set1_ps(m[i]) * p.x + _mm_set1_ps(m[4 + i]) * p.y + _mm_set1_ps(m[8 + i]) * p.z;
        return direction + _mm_set1_ps(m[12 + i]);
    };
    return {row(0), row(1), row(2)};
}
Points transformDirections(const Mat4& t, const Points& d) {
    const float* m = t.m;
    const auto row = [&d, m](int i) {
        return _mm_set1_ps(m[i]) * d.x + _mm_set1_ps(m[4 + i]) * d.y + _mm_set1_ps(m[8 + i]) * d.z;
    };
    return {row(0), row(1), row(2)};
}
__m128 dot(const Points& a, const Points& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Points difference(__m128 x, __m128 y, __m128 z, const Points& p) { return {x - p.x, y - p.y, z - p.z}; }

// The nearest probe record of one side, for four triangles: records are offered in their order
// and one is taken where its distance is below the best so far, so the first of equal ones wins.
struct ProbeChoice {
    __m128 best;
    __m128i record = _mm_setzero_si128();

    explicit ProbeChoice(float start) : best(_mm_set1_ps(start)) {}
    void offer(__m128 counts, __m128 distance, uint32_t k) {
        const __m128 better = _mm_and_ps(counts, _mm_cmplt_ps(distance, best));
        best = select(better, distance, best);
        record = select(better, _mm_set1_epi32(int32_t(k)), record);
    }
};

// Two strongest lights of one side for four triangles, ranked by the rule of that side: the
// larger value for the front, the smaller for the back.
struct LightChoice {
    __m128i best = _mm_setzero_si128(), second = _mm_setzero_si128();
    __m128 bestValue = _mm_setzero_ps(), secondValue = _mm_setzero_ps();

    // A light that lights nothing (candidate clear) is taken only while nothing else has been.
    void offer(uint32_t k, __m128 candidate, __m128 e, bool strongestIsLargest) {
        const __m128 overBest = strongestIsLargest ? _mm_cmpgt_ps(e, bestValue) : _mm_cmplt_ps(e, bestValue);
        const __m128 overSecond = strongestIsLargest ? _mm_cmpgt_ps(e, secondValue) : _mm_cmplt_ps(e, secondValue);
        const __m128 beatsBest = _mm_and_ps(candidate, overBest);
        const __m128 beatsSecond = _mm_andnot_ps(beatsBest, _mm_and_ps(candidate, overSecond));
        const __m128 takeDark =
            _mm_andnot_ps(candidate, _mm_castsi128_ps(_mm_cmpeq_epi32(best, _mm_setzero_si128())));
        const __m128i light = _mm_set1_epi32(int32_t(k));
        const __m128i newSecond =
            select(beatsBest, best, select(beatsSecond, light, select(takeDark, _mm_setzero_si128(), second)));
        const __m128 newSecondValue = select(beatsBest, bestValue, select(beatsSecond, e, secondValue));
        best = select(_mm_or_ps(beatsBest, takeDark), light, best);
        bestValue = select(beatsBest, e, select(takeDark, _mm_setzero_ps(), bestValue));
        second = newSecond;
        secondValue = newSecondValue;
    }
};

// The key of a side: probe in the low byte, then the strongest and the second light.
__m128i sideKeys(__m128i probe, const LightChoice& lights) {
    return _mm_or_si128(probe, _mm_or_si128(_mm_slli_epi32(lights.best, 8), _mm_slli_epi32(lights.second, 16)));
}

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

void computeTriangleKeys(const ModelStore& s, const Unit& unit, const Geometry& mesh, uint32_t* frontKeys,
                         uint32_t* backKeys) {
    const Mat4& T = unit.transform;
    const bool backSides = s.litBackSides != 0;
    const Vec4 diagonal = transformDirection(T, sub3(mesh.bounds.max, mesh.bounds.min));
    const float R = length3(diagonal);
    const float R2 = R * R;
    const uint32_t probeEnd = std::min(s.irradiance.count, MAX_KEY_RECORD + 1);
    const uint32_t lightEnd = std::min(s.lights.count, MAX_KEY_RECORD + 1);
    const __m128 r2Behind = _mm_set1_ps(R2 - 0.001f), two = _mm_set1_ps(2.0f), zero = _mm_setzero_ps();
    const __m128 third = _mm_set1_ps(0.33333f), quarter = _mm_set1_ps(0.25f);
    const __m128 litAbove = _mm_set1_ps(0.001f), litBelow = _mm_set1_ps(-0.001f);
    // The candidates in a compact form, so the per-triangle loops read little memory; index k
    // holds record k + 1.
    struct ProbePoint {
        Vec4 p;
        float r2;
        int32_t minLevel;
    };
    struct LightPoint {
        Vec4 p;
        float luminance;
    };
    std::vector<ProbePoint> probes;
    std::vector<LightPoint> lights;
    for (uint32_t k = 1; k < probeEnd; ++k) {
        const IrrCacheRecord& r = s.irradiance[k];
        probes.push_back({r.position, r.radius * r.radius, r.minLevel});
    }
    for (uint32_t k = 1; k < lightEnd; ++k) lights.push_back({s.lights[k].position, luminance(s.lights[k].colour)});

    // Four triangles at a time, one per lane (the last group repeats its last triangle); every
    // lane computes what the rule computes for one triangle, in the same order of operations.
    const int32_t n = mesh.triangleCount;
    for (int32_t t = 0; t < n; t += 4) {
        const Triangle* tri[4];
        for (int lane = 0; lane < 4; ++lane) tri[lane] = &mesh.triangles[std::min(t + lane, n - 1)];
        const auto corner = [&tri](int k) {
            return transpose(tri[0]->position[k], tri[1]->position[k], tri[2]->position[k], tri[3]->position[k]);
        };
        const auto normal = [&tri](int k) {
            return transpose(tri[0]->normal[k], tri[1]->normal[k], tri[2]->normal[k], tri[3]->normal[k]);
        };
        const Points c0 = corner(0), c1 = corner(1), c2 = corner(2);
        const Points W[3] = {transformPoints(T, c0), transformPoints(T, c1), transformPoints(T, c2)};
        const Points P = transformPoints(
            T, {(c0.x + c1.x + c2.x) * third, (c0.y + c1.y + c2.y) * third, (c0.z + c1.z + c2.z) * third});
        const Points n0 = normal(0), n1 = normal(1), n2 = normal(2);
        Points N = transformDirections(T, {n0.x + n1.x + n2.x, n0.y + n1.y + n2.y, n0.z + n1.z + n2.z});
        const __m128 nLength = _mm_sqrt_ps(dot(N, N));
        const __m128 normalise = _mm_cmpgt_ps(nLength, zero);
        const __m128 inverseLength = _mm_set1_ps(1.0f) / nLength;
        N = {select(normalise, N.x * inverseLength, N.x), select(normalise, N.y * inverseLength, N.y),
             select(normalise, N.z * inverseLength, N.z)};
        const __m128i level = _mm_add_epi32(_mm_setr_epi32(triangleLevel(*tri[0]), triangleLevel(*tri[1]),
                                                           triangleLevel(*tri[2]), triangleLevel(*tri[3])),
                                            _mm_set1_epi32(unit.levelOffset));

        // Squared distances throughout: D < best^2 chooses the record. A record counts when the
        // triangle's level reaches it and all three corners lie within its radius.
        ProbeChoice frontProbe(R2), backProbe(R2);
        for (uint32_t k = 0; k < probes.size(); ++k) {
            const ProbePoint& r = probes[k];
            const __m128 px = _mm_set1_ps(r.p.x), py = _mm_set1_ps(r.p.y), pz = _mm_set1_ps(r.p.z);
            const __m128 r2 = _mm_set1_ps(r.r2);
            __m128 counts = _mm_castsi128_ps(_mm_xor_si128(_mm_cmpgt_epi32(_mm_set1_epi32(r.minLevel), level),
                                                           _mm_set1_epi32(-1)));
            for (const Points& w : W) {
                const Points e = difference(px, py, pz, w);
                counts = _mm_and_ps(counts, _mm_cmplt_ps(dot(e, e), r2));
            }
            if (_mm_movemask_ps(counts) == 0) continue;
            const Points d = difference(px, py, pz, P);
            const __m128 sDist = dot(d, N);
            const __m128 D = dot(d, d);
            // A record behind the side counts as farther by a factor of sqrt 2.
            const __m128 behind = _mm_min_ps(r2Behind, two * D);
            const __m128 front = select(_mm_cmplt_ps(sDist, zero), behind, D);
            frontProbe.offer(counts, front, k + 1);
            if (backSides) backProbe.offer(counts, select(_mm_cmpgt_ps(sDist, zero), behind, front), k + 1);
        }

        // The light rule: the mean of cosine / distance^2 over four sample points (the centre,
        // then the corners) times the light's luminance; the sign of the cosine at the third
        // corner and the size of the value decide which sides the light lights.
        LightChoice frontLights, backLights;
        const Points* samples[4] = {&P, &W[0], &W[1], &W[2]};
        for (uint32_t k = 0; k < lights.size(); ++k) {
            const LightPoint& light = lights[k];
            const __m128 lx = _mm_set1_ps(light.p.x), ly = _mm_set1_ps(light.p.y), lz = _mm_set1_ps(light.p.z);
            __m128 sum = zero, cosine = zero;
            for (int p = 0; p < 4; ++p) {
                const Points e = difference(lx, ly, lz, *samples[p]);
                const __m128 inverseDistance = inverseSqrt(dot(e, e));
                cosine = dot(N, e) * inverseDistance;
                const __m128 value = cosine * inverseDistance * inverseDistance;
                sum = p == 0 ? value : sum + value;
            }
            const __m128 E = _mm_set1_ps(light.luminance) * sum * quarter;
            frontLights.offer(k + 1, _mm_and_ps(_mm_cmpgt_ps(cosine, zero), _mm_cmpgt_ps(E, litAbove)), E, true);
            if (backSides)
                backLights.offer(k + 1, _mm_or_ps(_mm_cmplt_ps(cosine, zero), _mm_cmplt_ps(E, litBelow)), E, false);
        }

        alignas(16) uint32_t front[4], back[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(front), sideKeys(frontProbe.record, frontLights));
        _mm_store_si128(reinterpret_cast<__m128i*>(back), backSides ? sideKeys(backProbe.record, backLights)
                                                                    : _mm_setzero_si128());
        for (int lane = 0; lane < 4 && t + lane < n; ++lane) {
            frontKeys[t + lane] = front[lane];
            backKeys[t + lane] = back[lane];
        }
    }
}
