#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "raycast/mesh_build.h"
#include "raycast/split_cost.h"

// The imbalance term of a split cost is taken through the reciprocal of the triangle count; it
// must round exactly as the float division, or the build would choose other splits.
TEST(SplitCost, ImbalanceTermRoundsAsTheFloatDivision) {
    const auto expectDivision = [](int32_t n, int32_t difference) {
        const float divided = float(difference < 0 ? -difference : difference) / float(n);
        ASSERT_EQ(imbalanceOf(difference, 1.0 / double(n)), divided) << difference << " / " << n;
    };
    for (int32_t n = 1; n < 4096; ++n)
        for (int32_t d = -n; d <= n; ++d) expectDivision(n, d);
    std::mt19937 rng(12);
    std::uniform_int_distribution<int32_t> count(4096, MAX_MESH_TRIANGLES);
    for (int i = 0; i < 200000; ++i) {
        const int32_t n = count(rng);
        expectDivision(n, std::uniform_int_distribution<int32_t>(-n, n)(rng));
    }
}

// The empty-space test compares a share of the box with 0.6 without dividing; it must agree with
// the float division for every pair, around the limit and far from it, for tiny and huge values.
TEST(SplitCost, ShareBelowSixTenthsAgreesWithTheFloatDivision) {
    const auto expectDivision = [](float part, float whole) {
        ASSERT_EQ(belowSixTenths(part, whole), part / whole < 0.6f) << part << " / " << whole;
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(1.0f, 2.0f);
    std::uniform_int_distribution<int> exponent(-140, 127), nearby(-6, 6);
    for (int i = 0; i < 400000; ++i) {
        const float whole = std::ldexp(unit(rng), exponent(rng));
        float part = whole * 0.6f;   // near the limit, a few float steps either side
        for (int k = nearby(rng); k != 0; k += k > 0 ? -1 : 1)
            part = std::nextafter(part, k > 0 ? __builtin_huge_valf() : 0.0f);
        expectDivision(part, whole);
        expectDivision(std::ldexp(unit(rng), exponent(rng)), whole);
    }
    const float special[] = {0.0f, -0.0f, 1e-45f, 1e-38f, 0.0002f, 0.6f, 1.0f, 3e38f,
                             __builtin_huge_valf(), -__builtin_huge_valf(), __builtin_nanf("")};
    for (const float part : special)
        for (const float whole : special) expectDivision(part, whole);
}
