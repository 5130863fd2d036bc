#include <gtest/gtest.h>

#include <vector>

#include "common/grow_array.h"
#include "common/vec.h"

namespace {

TEST(GrowArray, AppendGrowthFollowsTheQuarterRule) {
    // From empty: +1 while the capacity is 3 or less, then a quarter of it.
    GrowArray<int32_t> a;
    std::vector<uint32_t> capacities;
    for (int i = 0; i < 40; ++i) {
        const uint32_t before = a.capacity;
        a.append(i);
        if (a.capacity != before) capacities.push_back(a.capacity);
    }
    const std::vector<uint32_t> expected = {1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 15, 18, 22, 27, 33, 41};
    EXPECT_EQ(capacities, expected);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(a[uint32_t(i)], i);
}

TEST(GrowArray, ReserveGrowsByTheLargerOfQuarterAndRequest) {
    struct Case {
        uint32_t capacity, count, request, expected;
    };
    const Case cases[] = {
        {32, 32, 1, 40},    // full: a quarter (8) beats 1
        {32, 32, 20, 52},   // full: the request beats a quarter
        {32, 10, 20, 32},   // room enough: unchanged
        {32, 20, 13, 45},   // 33 needed: grows by the request 13, not just the missing 1
        {0, 0, 5, 5},
    };
    for (const auto& c : cases) {
        GrowArray<Vec4> a(c.capacity);
        a.resize(c.count);
        a.reserveMore(c.request);
        EXPECT_EQ(a.capacity, c.expected) << c.capacity << "/" << c.count << " +" << c.request;
        EXPECT_EQ(a.count, c.count);
    }
}

TEST(GrowArray, ResizeZeroFillsNewElementsAndGrowsByMissingAmount) {
    GrowArray<uint32_t> a(32);
    a.append(7);
    a.resize(33);   // missing 1, a quarter is 8
    EXPECT_EQ(a.capacity, 40u);
    EXPECT_EQ(a[0], 7u);
    for (uint32_t i = 1; i < 33; ++i) EXPECT_EQ(a[i], 0u);
    a.resize(100);   // missing 60 beats a quarter (10)
    EXPECT_EQ(a.capacity, 100u);
    a.resize(1);
    EXPECT_EQ(a.count, 1u);
    EXPECT_EQ(a.capacity, 100u);   // shrinking keeps the storage
}

TEST(SharedTypes, EmptyBoxUsesSinglePrecisionLimits) {
    const Box3 b;
    EXPECT_EQ(b.min.x, 1e20f);
    EXPECT_EQ(b.max.z, -1e20f);
    EXPECT_EQ(b.min.w, 0.0f);
    Box3 g;
    g.min.w = 5.0f;
    growBox(g, {1, -2, 3, 9});
    growBox(g, {-1, 2, 0, 9});
    EXPECT_EQ(g.min.x, -1.0f);
    EXPECT_EQ(g.max.y, 2.0f);
    EXPECT_EQ(g.min.z, 0.0f);
    EXPECT_EQ(g.max.z, 3.0f);
    EXPECT_EQ(g.min.w, 5.0f);   // w is never touched
    EXPECT_EQ(g.max.w, 0.0f);
}

TEST(SharedTypes, MatrixIsColumnMajor) {
    Mat4 m = Mat4::identity();
    m.m[12] = 10.0f;   // translation x
    m.m[4] = 2.0f;     // x gains 2y
    const Vec4 p = transformPoint(m, {1, 3, 5, 0});
    EXPECT_EQ(p.x, 1.0f + 6.0f + 10.0f);
    EXPECT_EQ(p.y, 3.0f);
    const Vec4 d = transformDirection(m, {1, 3, 5, 0});
    EXPECT_EQ(d.x, 7.0f);
}

}  // namespace
