/*
 * Fills seven 64-sample waveform tables and evaluates animations against them. fillWaveTables has
 * to run before any sampling, because the samples start as zeros. A light's or material's wave
 * fields are packed into WaveParams, waveSample turns those and the clock into a raw value, and
 * animatedValue clamps that to 0..1.
 */
#include "scene/wave_tables.h"

#include <cmath>
#include <numbers>
#include <random>

#include "scene/records.h"

WaveTables& waveTables() {
    static WaveTables tables;
    return tables;
}

void fillWaveTables(WaveTables& tables) {
    float* t = tables.samples.data();
    std::minstd_rand random(0x4f56u);
    std::uniform_int_distribution<int> draw(0, 32767);
    for (int i = 0; i < WAVE_SAMPLES; ++i) {
        const float x = float(i) / 64.0f;
        t[0 * WAVE_SAMPLES + i] = 1.0f;
        t[1 * WAVE_SAMPLES + i] = i < 32 ? 0.0f : 1.0f;
        t[2 * WAVE_SAMPLES + i] = x;
        t[3 * WAVE_SAMPLES + i] = 1.0f - x;
        t[4 * WAVE_SAMPLES + i] = float((std::sin(2.0 * std::numbers::pi * i / 64.0) + 1.0) / 2.0);
        t[5 * WAVE_SAMPLES + i] = i < 32 ? 2.0f * float(i) / 64.0f : 1.0f - float(2 * i - 64) / 64.0f;
        // Draws stop at 32767, so dividing by 65536 keeps this table below 0.5.
        t[6 * WAVE_SAMPLES + i] = float(draw(random) & 0xFFFF) / 65536.0f;
    }
    tables.identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
}

float waveSample(const WaveTables& tables, const WaveParams& wave, uint32_t clock) {
    // 32-bit wrapping arithmetic, then an arithmetic shift of the signed result.
    const int32_t t = int32_t(clock * uint32_t(wave.rate) + uint32_t(wave.phase));
    // Bits 16 to 21 pick the sample, so one cycle spans 64 whole units and negative t still lands
    // in 0..63. Rate 0x8000 at clock 3 with phase 0 gives t = 0x18000: sample 1, fraction 0.5.
    const int i = (t >> 16) & 63;
    const float f = float(t & 0xFFFF) / 65536.0f;
    const int table = wave.waveform >= 0 && wave.waveform < WAVE_TABLE_COUNT ? wave.waveform : 0;
    const float* s = tables.samples.data() + table * WAVE_SAMPLES;
    // The mask makes sample 63 blend into sample 0, closing the cycle.
    float v = s[i] * (1.0f - f) + s[(i + 1) & 63] * f;
    v = v * wave.amplitude + wave.base;
    // Rounds down to a step: with 4 steps, 0.6 becomes floor(2.4) / 4 = 0.5.
    if (wave.steps != 0) v = std::floor(v * float(wave.steps)) / float(wave.steps);
    return v;
}

float animatedValue(const WaveTables& tables, const WaveParams& wave, uint32_t clock) {
    if (wave.waveform == 0) return 1.0f;
    const float v = waveSample(tables, wave, clock);
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;   // a NaN from damaged values reads as 0
}

WaveParams lightWave(const Light& l) {
    // Initialised by position, so the order must match the fields of WaveParams.
    return {l.waveAmplitude, l.waveBase, l.wavePhase, l.waveRate, l.waveSteps, l.waveform};
}

WaveParams materialColourWave(const Material& m) {
    return {m.waveAmplitude, m.waveBase, m.wavePhase, m.waveRate, m.waveSteps, m.waveform};
}
