/*
 * Pins fnv1Hash to fixed results, including the sign extension that turns byte 0xE9 into
 * 0xFFFFFFE9 before it is mixed in.
 */
#include <gtest/gtest.h>

#include "common/hash.h"

TEST(Fnv1Hash, MatchesKnownValues) {
    struct Case {
        const char* text;
        uint32_t hash;
    };
    const Case cases[] = {
        {"", 2166136261u},
        {"abc", 0x439C2F4Bu},
        {"\xE9", 0xFAF3A2F6u},   // sign-extended byte; standard FNV-1 would give 0x050C5DF6
    };
    for (const auto& c : cases) EXPECT_EQ(fnv1Hash(c.text), c.hash) << c.text;
}
