// Small vector types shared by the model records, the hierarchies and the renderer.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

inline constexpr float PI = std::numbers::pi_v<float>;
inline constexpr double PI_D = std::numbers::pi;

// Four floats; positions and directions in the model records carry w = 0.
// 16-byte aligned so that boxes and ray segments load as one vector.
struct alignas(16) Vec4 {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 0.0f;

    float& operator[](int i) { return (&x)[i]; }
    float operator[](int i) const { return (&x)[i]; }
};
static_assert(sizeof(Vec4) == 16);

// float to int32 truncating toward zero; out of range saturates, not a number gives 0 (a plain
// conversion of such a value is undefined).
inline int32_t truncateToInt(float v) {
    if (!(v == v)) return 0;
    if (v >= 2147483648.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return int32_t(v);
}

// The empty box uses single-precision 1e20, not the largest float.
inline constexpr float EMPTY_LO = 1e20f;
inline constexpr float EMPTY_HI = -1e20f;

struct Box3 {
    Vec4 min{EMPTY_LO, EMPTY_LO, EMPTY_LO, 0.0f};
    Vec4 max{EMPTY_HI, EMPTY_HI, EMPTY_HI, 0.0f};
};
static_assert(sizeof(Box3) == 32);

inline Box3 emptyBox() { return Box3{}; }

// Widens the box to contain p; x, y and z only, the w words are never touched.
inline void growBox(Box3& box, const Vec4& p) {
    for (int i = 0; i < 3; ++i) {
        if (p[i] < box.min[i]) box.min[i] = p[i];
        if (p[i] > box.max[i]) box.max[i] = p[i];
    }
}

// Column-major 4x4 matrix as OpenGL takes it; translation in m[12], m[13], m[14].
struct alignas(16) Mat4 {
    float m[16] = {};

    static Mat4 identity() {
        Mat4 r;
        r.m[0] = r.m[5] = r.m[10] = r.m[15] = 1.0f;
        return r;
    }
};
static_assert(sizeof(Mat4) == 64);

// Column-major product a x b: b applied first, then a.
inline Mat4 multiply(const Mat4& a, const Mat4& b) {
    Mat4 r;
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 4; ++row) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) sum += a.m[k * 4 + row] * b.m[c * 4 + k];
            r.m[c * 4 + row] = sum;
        }
    return r;
}

inline Vec4 transformPoint(const Mat4& t, const Vec4& p) {
    const float* m = t.m;
    return {m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12],
            m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
            m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14], 0.0f};
}

inline Vec4 transformDirection(const Mat4& t, const Vec4& d) {
    const float* m = t.m;
    return {m[0] * d.x + m[4] * d.y + m[8] * d.z,
            m[1] * d.x + m[5] * d.y + m[9] * d.z,
            m[2] * d.x + m[6] * d.y + m[10] * d.z, 0.0f};
}

// Three-component helpers; w of the result is 0.
inline Vec4 add3(const Vec4& a, const Vec4& b) { return {a.x + b.x, a.y + b.y, a.z + b.z, 0.0f}; }
inline Vec4 sub3(const Vec4& a, const Vec4& b) { return {a.x - b.x, a.y - b.y, a.z - b.z, 0.0f}; }
inline Vec4 scale3(const Vec4& a, float s) { return {a.x * s, a.y * s, a.z * s, 0.0f}; }
inline float dot3(const Vec4& a, const Vec4& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec4 cross3(const Vec4& a, const Vec4& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x, 0.0f};
}
inline float length3(const Vec4& a) { return std::sqrt(dot3(a, a)); }

// a scaled to unit length, or otherwise when a has no length.
inline Vec4 normalised3(const Vec4& a, const Vec4& otherwise = Vec4{}) {
    const float len = length3(a);
    return len > 0.0f ? scale3(a, 1.0f / len) : otherwise;
}

// In place: v.xyz += d.xyz * s; v.w (the field of view of an eye, say) is kept.
inline void addScaled3(Vec4& v, const Vec4& d, float s) {
    v.x += d.x * s;
    v.y += d.y * s;
    v.z += d.z * s;
}

// All four values times s.
inline Vec4 scale4(const Vec4& v, float s) { return {v.x * s, v.y * s, v.z * s, v.w * s}; }

inline float lengthSquared3(const Vec4& v) { return dot3(v, v); }
