#include <gtest/gtest.h>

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
