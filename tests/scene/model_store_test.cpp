// The model store: reset, unit processing (inverse, probe and light choice), post-load step and
// the animation tables.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "common/hash.h"
#include "fixtures/fixture_models.h"
#include "fixtures/model_files.h"
#include "render/engine/model_store_ops.h"
#include "scene/wave_tables.h"

using namespace fixtures;

namespace {

Vec4 v(float x, float y, float z) { return Vec4{x, y, z, 0.0f}; }

TEST(ModelStoreReset, LeavesTheEmptyModel) {
    auto engine = makeEngine();
    ASSERT_TRUE(readDescription(*engine, litBoxRoom()));
    const Vec4 front{0.1f, 0.2f, 0.3f, 1.0f}, back{0.4f, 0.5f, 0.6f, 1.0f};
    resetModelStore(*engine, 50.0f, front, back);
    const ModelStore& s = engine->store;
    EXPECT_FLOAT_EQ(s.farDistance, 40.0f);
    EXPECT_EQ(s.units.count, 0u);
    EXPECT_EQ(s.geometries.count, 0u);
    // Lights and irradiance records keep entry 0 after a reset, because index 0 stands for "none"
    // in the triangle keys and real entries count from 1.
    ASSERT_EQ(s.lights.count, 1u);
    ASSERT_EQ(s.irradiance.count, 1u);
    EXPECT_EQ(s.lights[0].colour.x, 0.0f);
    ASSERT_EQ(s.materials.count, 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        const Material& m = s.materials[i];
        EXPECT_EQ(m.colourA.z, 0.3f);
        EXPECT_EQ(m.colourB.z, 0.3f);
        EXPECT_EQ(m.frontProgram, 2);
        EXPECT_EQ(m.backProgram, 3);
        EXPECT_EQ(m.textureA.textureIndex, engine->render.whiteSlot);
        EXPECT_EQ(m.textureB.textureIndex, engine->render.neutralDudvSlot);
        EXPECT_EQ(m.textureA.width, 4);
        EXPECT_EQ(m.colourC.w, 1.0f);
    }
    EXPECT_EQ(s.materialTable, s.materials.storage);
    EXPECT_EQ(engine->render.whiteSlot, 1);
    EXPECT_EQ(engine->render.neutralDudvSlot, 2);
    EXPECT_EQ(engine->render.spareSlot, 3);
    EXPECT_EQ(s.frontColour.x, 0.1f);
    EXPECT_EQ(s.backColour.x, 0.4f);
}

// With no model loaded finishLoad gives 0 and leaves the flag down; a room with one unit gives 1
// and raises it. The empty engine has to come first, while the flag is still false.
TEST(ModelStoreFinish, RequestsTheRendererOnlyForAModelWithUnits) {
    auto engine = makeEngine();
    EXPECT_EQ(finishLoad(*engine, "sky"), 0);
    EXPECT_FALSE(engine->store.rendererSetupPending);
    ASSERT_TRUE(readDescription(*engine, emptyRoom()));
    EXPECT_EQ(finishLoad(*engine, ""), 1);
    EXPECT_TRUE(engine->store.rendererSetupPending);
    EXPECT_EQ(engine->skyNameHash, fnv1Hash(""));
    teardownModel(*engine);   // without a GL context only the CPU side is touched
    EXPECT_EQ(engine->store.units.count, 1u);
}

TEST(UnitInverse, InvertsAndFallsBackToTheAdjugate) {
    const Mat4 t = multiply(translation(3, -2, 5), multiply(rotationZ(30), scaling(2, 3, 0.5f)));
    const Mat4 inv = inverseTransformOf(t, Mat4{});
    const Mat4 product = multiply(inv, t);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(product.m[i], Mat4::identity().m[i], 1e-5f) << i;

    // diag(0, 2, 3) has determinant 0: its adjugate diag(6, 0, 0) is taken as it is.
    Mat4 singular = multiply(translation(1, 2, 3), scaling(0, 2, 3));
    Mat4 previous{};
    previous.m[3] = 7.0f;
    const Mat4 adj = inverseTransformOf(singular, previous);
    // Elements 12 to 14 hold the translation: (1, 2, 3) run through the adjugate and negated gives
    // (-6, 0, 0), with no division by the zero determinant. The 7 in element 3 is carried over
    // from previous.
    const float want[16] = {6, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, -6, 0, 0, 1};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(adj.m[i], want[i]) << i;
}

// One triangle around the origin in the plane z = 0, facing +z, placed by the unit's transform.
struct KeyScene {
    EnginePtr engine = makeEngine();

    explicit KeyScene(int litBackSides = 0, int8_t level = 0) {
        ModelDescription m;
        const int32_t mat = addMaterial(m, Vec4{1, 1, 1, 1});
        // The corners add up to (0, 0, 0), so the centre is the origin and a record or light at
        // (0, 0, z) lies |z| away from it.
        Triangle t = makeTriangle(v(-1, -1, 0), v(1, -1, 0), v(0, 2, 0), uint32_t(mat));
        // The level is a signed byte in the upper half of edgeFlags: -1 goes in as 0xFF and gives
        // 0xFF00.
        t.edgeFlags = uint16_t(uint8_t(level) << 8);
        addUnit(m, addMesh(m, {t}), Mat4::identity(), mat);
        m.navigation->litBackSides = litBackSides;
        EXPECT_TRUE(readDescription(*engine, m));
    }
    // The store already has entry 0, so the first record added is number 1. The default radius
    // shuts no corner out: its square overflows float to infinity, and a finite distance is below
    // that.
    void probe(const Vec4& p, float radius = 1e20f, int32_t minLevel = 0) {
        IrrCacheRecord r{};
        r.position = p;
        r.radius = radius;
        r.minLevel = minLevel;
        engine->store.irradiance.append(r);
    }
    void light(const Vec4& p, const Vec4& colour = Vec4{1, 1, 1, 1}) {
        Light l{};
        l.position = p;
        l.colour = colour;
        engine->store.lights.append(l);
    }
    // Returns the front and back key. The mesh has one triangle, so a single uint32_t per side is
    // enough output space. The unit's offset is set on each call, so an earlier one does not
    // linger.
    std::pair<uint32_t, uint32_t> keys(int32_t levelOffset = 0) {
        Unit& u = engine->store.units[0];
        u.levelOffset = levelOffset;
        uint32_t front = 0, back = 0;
        computeTriangleKeys(engine->store, u, *engine->store.geometries[0].mesh, &front, &back);
        return {front, back};
    }
};

TEST(UnitKeys, ProbeChoice) {
    struct Case {
        const char* name;
        std::function<void(KeyScene&)> setup;
        uint32_t frontProbe;
    } cases[] = {
        {"no records", [](KeyScene&) {}, 0},
        {"in front", [](KeyScene& k) { k.probe(v(0, 0, 1)); }, 1},
        {"nearer of two", [](KeyScene& k) { k.probe(v(0, 0, 1.5f)); k.probe(v(0, 0, 1)); }, 2},
        // Behind at distance 1 counts as sqrt 2: it beats a record in front at 1.5 ...
        {"behind beats farther than sqrt 2", [](KeyScene& k) { k.probe(v(0, 0, 1.5f)); k.probe(v(0, 0, -1)); }, 2},
        // ... but not one at 1.3.
        {"behind loses to nearer than sqrt 2", [](KeyScene& k) { k.probe(v(0, 0, 1.3f)); k.probe(v(0, 0, -1)); }, 1},
        {"corners outside the radius", [](KeyScene& k) { k.probe(v(0, 0, 1), 2.0f); }, 0},
        {"corners inside the radius", [](KeyScene& k) { k.probe(v(0, 0, 1), 3.0f); }, 1},
        {"level below the record's", [](KeyScene& k) { k.probe(v(0, 0, 1), 1e20f, 1); }, 0},
        {"beyond the mesh's reach", [](KeyScene& k) { k.probe(v(0, 0, 100)); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyScene k;
        c.setup(k);
        EXPECT_EQ(k.keys().first & 0xFF, c.frontProbe);
    }
}

// Level -1 with offset 1 gives 0, below the record's 1; offset 2 gives 1 and reaches it. Reading
// the byte as unsigned would make 255 + 1 and break the first expectation.
TEST(UnitKeys, LevelOffsetRaisesTheTriangleLevel) {
    KeyScene k(0, -1);
    k.probe(v(0, 0, 1), 1e20f, 1);
    EXPECT_EQ(k.keys(1).first & 0xFF, 0u);
    EXPECT_EQ(k.keys(2).first & 0xFF, 1u);
}

// Strength falls with the squared distance: at the centre a light at height 2 gives 1/4 and one at
// 5 gives 1/25. A light behind the face can fill an empty first place, but with strength 0, so a
// lit one after it pushes it into second. When no lit one follows, second stays 0.
TEST(UnitKeys, LightChoice) {
    struct Case {
        const char* name;
        std::function<void(KeyScene&)> setup;
        uint32_t best, second;
    } cases[] = {
        {"no lights", [](KeyScene&) {}, 0, 0},
        {"nothing lights the front: light 1", [](KeyScene& k) { k.light(v(0, 0, -2)); k.light(v(1, 0, -3)); }, 1, 0},
        {"stronger first", [](KeyScene& k) { k.light(v(0, 0, 5)); k.light(v(0, 0, 2)); }, 2, 1},
        {"brighter first", [](KeyScene& k) { k.light(v(0, 0, 2), Vec4{0.2f, 0.2f, 0.2f, 1}); k.light(v(0, 0, 2)); }, 2, 1},
        {"unlit light before a lit one stays second",
         [](KeyScene& k) { k.light(v(0, 0, -2)); k.light(v(0, 0, 2)); }, 2, 1},
        {"third is dropped",
         [](KeyScene& k) { k.light(v(0, 0, 2)); k.light(v(0, 0, 3)); k.light(v(0, 0, 9)); }, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyScene k;
        c.setup(k);
        const uint32_t front = k.keys().first;
        EXPECT_EQ((front >> 8) & 0xFF, c.best);
        EXPECT_EQ((front >> 16) & 0xFF, c.second);
        EXPECT_EQ(front >> 24, 0u);
    }
}

// For the front, record 2 counts as 2 * 0.64 = 1.28 against 1 for record 1. For the back, record 1
// is doubled to 2 while record 2 keeps its 1.28, so the choice turns round.
TEST(UnitKeys, BackSidesOnlyWithLitBackSides) {
    for (int lit : {0, 1}) {
        KeyScene k(lit);
        k.probe(v(0, 0, 1));
        k.probe(v(0, 0, -0.8f));   // doubled for the front side, so the front keeps record 1
        k.light(v(0, 0, 2));
        k.light(v(0, 0, -2));
        const auto [front, back] = k.keys();
        EXPECT_EQ(front & 0xFF, 1u);
        EXPECT_EQ((front >> 8) & 0xFF, 1u);
        if (lit) {
            EXPECT_EQ(back & 0xFF, 2u);
            EXPECT_EQ((back >> 8) & 0xFF, 2u);   // the light below the face
        } else {
            EXPECT_EQ(back, 0u);
        }
    }
}

// The keys of one triangle as the rules read, record after record and light after light.
struct ReferenceKeys {
    uint32_t front = 0, back = 0;
};

// 1 / sqrt(x): the hardware estimate refined by one Newton step, as the light rule computes it.
float inverseSqrtOf(float x) {
    // The estimate is close but not exact. Following the light rule's own steps matters because
    // keys are compared for equality, and two nearly equal lights could otherwise swap places.
    const float y = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x)));
    // For x = 4 a step from y = 0.49 gives 0.49 * (1.5 - 0.4802) = 0.4997, near the true 0.5. x
    // has to be above 0: for 0 the estimate is infinite and the result NaN.
    return y * (1.5f - 0.5f * x * y * y);
}

// Probes: a record counts when the triangle's level reaches it and its radius holds all three
// corners; one behind the side counts as farther by sqrt 2 (the front's penalty carries into
// the back's distance); the first record at the least distance wins. Lights: the mean of
// cosine / distance^2 over the centre and the corners, times the luminance; a side takes the
// two strongest lights that light it, a light that lights nothing only while nothing has been.
ReferenceKeys referenceKeys(const ModelStore& s, const Unit& unit, const Geometry& mesh, const Triangle& tri) {
    const Mat4& T = unit.transform;
    const float R = length3(transformDirection(T, sub3(mesh.bounds.max, mesh.bounds.min)));
    const float R2 = R * R;
    const Vec4 W[3] = {transformPoint(T, tri.position[0]), transformPoint(T, tri.position[1]),
                       transformPoint(T, tri.position[2])};
    const Vec4 P = transformPoint(T, scale3(add3(add3(tri.position[0], tri.position[1]), tri.position[2]), 0.33333f));
    Vec4 N = transformDirection(T, add3(add3(tri.normal[0], tri.normal[1]), tri.normal[2]));
    const float nLength = length3(N);
    // A zero normal stays zero instead of being divided by 0. Then no record counts as behind and
    // no light as lit, on either side.
    if (nLength > 0.0f) N = scale3(N, 1.0f / nLength);
    const int level = triangleLevel(tri) + unit.levelOffset;

    const auto probe = [&](bool backSide) {
        float best = R2;
        uint32_t chosen = 0;
        // Starts at 1, as 0 means no record, and stops at MAX_KEY_RECORD so that the index fits
        // its byte of the key.
        for (uint32_t k = 1; k < std::min(s.irradiance.count, MAX_KEY_RECORD + 1); ++k) {
            const IrrCacheRecord& r = s.irradiance[k];
            const float r2 = r.radius * r.radius;
            if (r.minLevel > level) continue;
            bool inside = true;
            for (const Vec4& w : W) inside = inside && dot3(sub3(r.position, w), sub3(r.position, w)) < r2;
            if (!inside) continue;
            const Vec4 d = sub3(r.position, P);
            const float sDist = dot3(d, N);
            float D = dot3(d, d);
            // The cap keeps a penalised record just under the starting limit, so it can still win
            // where nothing else does: with R2 = 13 a record at D = 8 counts as 12.999, not 16,
            // and 12.999 < 13.
            if (sDist < 0.0f) D = std::min(2.0f * D, R2 - 0.001f);
            // sDist is not below and above 0 at once, so D is doubled at most once; a record in
            // the plane itself is doubled for neither side.
            if (backSide && sDist > 0.0f) D = std::min(2.0f * D, R2 - 0.001f);
            if (D < best) {
                best = D;
                chosen = k;
            }
        }
        return chosen;
    };
    struct Choice {
        uint32_t best = 0, second = 0;
        float bestValue = 0.0f, secondValue = 0.0f;
        // Light on the back gives negative strengths, so the strongest there is the smallest, and
        // largest picks the direction. Both values start at 0: front lights must rise above that
        // and back lights fall below it.
        void offer(uint32_t k, bool lit, float e, bool largest) {
            if (lit && (largest ? e > bestValue : e < bestValue)) {
                second = best;
                secondValue = bestValue;
                best = k;
                bestValue = e;
            } else if (lit && (largest ? e > secondValue : e < secondValue)) {
                second = k;
                secondValue = e;
            } else if (!lit && best == 0) {
                // An unlit light enters with value 0, so a lit one offered later beats it and
                // moves it to second. With light 1 unlit and light 2 lit the pair goes (1, 0),
                // then (2, 1).
                best = k;
                bestValue = 0.0f;
                second = 0;
            }
        }
    } front, back;
    // The corner W[2] comes last, which matters: cosine keeps the last sample's value after the
    // loop, and the lit tests below read it together with the mean E.
    const Vec4 samples[4] = {P, W[0], W[1], W[2]};
    for (uint32_t k = 1; k < std::min(s.lights.count, MAX_KEY_RECORD + 1); ++k) {
        const Light& light = s.lights[k];
        float sum = 0.0f, cosine = 0.0f;
        for (int p = 0; p < 4; ++p) {
            const Vec4 e = sub3(light.position, samples[p]);
            const float inverse = inverseSqrtOf(dot3(e, e));
            cosine = dot3(N, e) * inverse;
            const float value = cosine * inverse * inverse;
            sum = p == 0 ? value : sum + value;
        }
        const float E = (0.299f * light.colour.x + 0.587f * light.colour.y + 0.114f * light.colour.z) * sum * 0.25f;
        front.offer(k, cosine > 0.0f && E > 0.001f, E, true);
        back.offer(k, cosine < 0.0f || E < -0.001f, E, false);
    }
    ReferenceKeys keys;
    keys.front = probe(false) | front.best << 8 | front.second << 16;
    if (s.litBackSides) keys.back = probe(true) | back.best << 8 | back.second << 16;
    return keys;
}

TEST(UnitKeys, KeysAmongManyRecordsAndLightsMatchTheRules) {
    // Triangles facing every way at levels -2 to 2 (a count that leaves a part of four) among
    // records of every radius and level (some sharing a position, so that ties occur) and
    // lights of several colours, above and below.
    std::mt19937 rng(7);
    const auto uniform = [&rng](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    struct Case {
        int probes, lights;
        int litBackSides;
        Mat4 transform;
        int32_t levelOffset;
    };
    const Case cases[] = {
        {1, 0, 1, Mat4::identity(), 0},
        {4, 1, 0, Mat4::identity(), 0},
        {7, 3, 1, multiply(translation(3, 1, 0), rotationZ(40)), 1},
        {37, 13, 1, multiply(rotationZ(-75), scaling(2, 0.5f, 1.5f)), -1},
        {300, 260, 1, Mat4::identity(), 0},   // records and lights past 255 are never chosen
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.probes << " records, " << c.lights << " lights");
        ModelDescription m;
        const int32_t mat = addMaterial(m, Vec4{1, 1, 1, 1});
        std::vector<Triangle> tris;
        for (int i = 0; i < 403; ++i) {
            const Vec4 a = v(uniform(-5, 5), uniform(-5, 5), uniform(-5, 5));
            Triangle t = makeTriangle(a, add3(a, v(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1))),
                                      add3(a, v(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1))), uint32_t(mat));
            t.edgeFlags = uint16_t(uint8_t(int8_t(i % 5 - 2)) << 8);
            tris.push_back(t);
        }
        addUnit(m, addMesh(m, tris), c.transform, mat);
        m.navigation->litBackSides = c.litBackSides;
        auto engine = makeEngine();
        ASSERT_TRUE(readDescription(*engine, m));
        ModelStore& s = engine->store;
        for (int k = 0; k < c.probes; ++k) {
            IrrCacheRecord r{};
            const Vec4 random = v(uniform(-8, 8), uniform(-8, 8), uniform(-8, 8));
            // Record k is the one added in the pass before, since entry 0 was there first: k = 4
            // copies record 4 into record 5. random is drawn either way, so a repeat does not
            // shift the numbers after it.
            r.position = k % 5 == 4 ? s.irradiance[uint32_t(k)].position : random;   // every fifth repeats one
            r.radius = k % 3 == 0 ? 1e20f : uniform(1, 12);
            r.minLevel = int32_t(k % 6) - 3;
            s.irradiance.append(r);
        }
        for (int k = 0; k < c.lights; ++k) {
            Light l{};
            l.position = v(uniform(-9, 9), uniform(-9, 9), uniform(-9, 9));
            l.colour = Vec4{uniform(0, 3), uniform(0, 3), uniform(0, 3), 1};
            s.lights.append(l);
        }
        Unit& unit = s.units[0];
        unit.levelOffset = c.levelOffset;
        const Geometry& mesh = *s.geometries[0].mesh;
        std::vector<uint32_t> front(size_t(mesh.triangleCount)), back(front.size());
        computeTriangleKeys(engine->store, unit, mesh, front.data(), back.data());
        int probed = 0, lit = 0;
        for (int32_t t = 0; t < mesh.triangleCount; ++t) {
            const ReferenceKeys want = referenceKeys(s, unit, mesh, mesh.triangles[t]);
            EXPECT_EQ(front[size_t(t)], want.front) << t;
            EXPECT_EQ(back[size_t(t)], want.back) << t;
            probed += (want.front & 0xFF) != 0;
            lit += ((want.front >> 16) & 0xFF) != 0;
        }
        // Guards against a comparison of nothing but zeros: of 403 triangles more than 100 must
        // have a probe, and with three or more lights more than 100 a second light.
        EXPECT_GT(probed, mesh.triangleCount / 4);
        if (c.lights >= 3) {
            EXPECT_GT(lit, mesh.triangleCount / 4);
        }
    }
}

TEST(UnitKeys, UnitProbeIsTheNearestWithinReach) {
    ModelDescription m = litBoxRoom();
    // Keeps entry 0 alone, so the three probes added get numbers 1 to 3 and the expected 3 is the
    // last one.
    m.probes.resize(1);
    addProbe(m, v(40, 0, 1));     // beyond the room's reach
    addProbe(m, v(1, 1, 1.5f));
    addProbe(m, v(0, 0, 1.5f));   // nearest to the room's centre
    auto engine = makeEngine();
    ASSERT_TRUE(readDescription(*engine, m));
    EXPECT_EQ(engine->store.units[0].probe, 3);
}

TEST(WaveTables, Samples) {
    WaveTables t;
    fillWaveTables(t);
    auto at = [&](int table, int i) { return t.samples[size_t(table * 64 + i)]; };
    EXPECT_EQ(at(0, 40), 1.0f);
    EXPECT_EQ(at(1, 31), 0.0f);
    EXPECT_EQ(at(1, 32), 1.0f);
    EXPECT_EQ(at(2, 16), 0.25f);
    EXPECT_EQ(at(3, 16), 0.75f);
    EXPECT_NEAR(at(4, 16), 1.0f, 1e-6f);
    EXPECT_NEAR(at(4, 48), 0.0f, 1e-6f);
    EXPECT_EQ(at(5, 16), 0.5f);
    EXPECT_EQ(at(5, 48), 0.5f);
    for (int i = 0; i < 64; ++i) {
        EXPECT_GE(at(6, i), 0.0f);
        EXPECT_LT(at(6, i), 0.5f);
    }
    EXPECT_EQ(t.identity[0], 1.0f);
    EXPECT_EQ(t.identity[1], 0.0f);
    EXPECT_EQ(t.identity[4], 1.0f);
}

// Phase and rate count in 1/65536 of a sample: rate 0x10000 at clock 4 with phase 0x8000 is sample
// 4.5. Positions wrap at 64, so 72 reads sample 8 and -1 sample 63. Quantising to four steps turns
// 30 / 64 = 0.47 into 1 / 4. Scale and offset give 2 * 0.25 + 0.25 = 0.75, and results are held
// within 0 and 1, so 100 * 0.25 gives 1. Waveform 0 gives 1 in spite of scale and offset 5.
TEST(WaveTables, AnimatedValue) {
    WaveTables t;
    fillWaveTables(t);
    struct Case {
        const char* name;
        WaveParams wave;
        uint32_t clock;
        float want;
    } cases[] = {
        {"no animation", {5, 5, 0, 0, 0, 0}, 9, 1.0f},
        {"halfway between samples 4 and 5", {1, 0, 0x8000, 0x10000, 0, 2}, 4, 4.5f / 64.0f},
        {"scaled and offset", {2, 0.25f, 0, 0x10000, 0, 2}, 16, 0.75f},
        {"quantised", {1, 0, 0, 0x10000, 4, 2}, 30, 0.25f},
        {"clamped above", {100, 0, 0, 0x10000, 0, 2}, 16, 1.0f},
        {"clamped below", {1, -3, 0, 0x10000, 0, 2}, 16, 0.0f},
        {"negative phase wraps to the last sample", {1, 0, -0x10000, 0, 0, 2}, 0, 63.0f / 64.0f},
        {"wrapping clock", {1, 0, 0, 0x10000, 0, 2}, 64 + 8, 0.125f},
        {"waveform outside the tables", {0.5f, 0, 0, 0, 0, 99}, 3, 0.5f},
    };
    for (const Case& c : cases) EXPECT_NEAR(animatedValue(t, c.wave, c.clock), c.want, 1e-6f) << c.name;
}

}  // namespace
