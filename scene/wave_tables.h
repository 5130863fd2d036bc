// The waveform tables behind animated light colours, material colours and texture motion.
#pragma once

#include <array>
#include <cstdint>

inline constexpr int WAVE_TABLE_COUNT = 7;
inline constexpr int WAVE_SAMPLES = 64;

struct WaveTables {
    // Table t, sample i at t * 64 + i: constant 1, square, rising ramp, falling ramp, sine,
    // triangle, random values in [0, 0.5).
    std::array<float, WAVE_TABLE_COUNT * WAVE_SAMPLES> samples{};
    std::array<float, 9> identity{};   // 3 x 3 identity, row by row, for the renderer
};

// The process-wide tables; filled by the post-load step of every model.
WaveTables& waveTables();
// Fills every table; the random table comes from a fixed seed, so frames are reproducible.
void fillWaveTables(WaveTables& tables);

// The parameters of one animation as lights and materials store them.
struct WaveParams {
    float amplitude;
    float base;
    int32_t phase;   // 16.16 fixed point
    int32_t rate;    // 16.16 fixed point per animation clock unit
    int32_t steps;   // 0: smooth, else quantised to this many steps
    int32_t waveform;
};

// The table value at animation clock n, interpolated, scaled, offset and quantised (not
// clamped). A waveform outside the tables reads as the constant table 0.
float waveSample(const WaveTables& tables, const WaveParams& wave, uint32_t clock);
// The animated colour factor in 0..1; 1 (the colour as stored) when waveform is 0.
float animatedValue(const WaveTables& tables, const WaveParams& wave, uint32_t clock);

struct Light;
struct Material;
WaveParams lightWave(const Light& light);
WaveParams materialColourWave(const Material& material);
