/*
 * Pins both base-code lookups on chosen characters, then counts codes over all 256 table entries.
 */
#include "base/base_code.h"

#include <gtest/gtest.h>

TEST(BaseCode, Letters) {
    struct Case {
        char c;
        // 4 means no base: 'a' is 4 in upper but 0 in any.
        int upper, any;
    } cases[] = {{'A', 0, 0}, {'C', 1, 1}, {'G', 2, 2}, {'T', 3, 3}, {'a', 4, 0}, {'c', 4, 1},
                 {'g', 4, 2}, {'t', 4, 3}, {'N', 4, 4}, {'n', 4, 4}, {'U', 4, 4}, {'*', 4, 4},
                 {'\0', 4, 4}, {(char)('A' + 128), 4, 4}, {(char)0xFF, 4, 4}};
    for (const Case& k : cases) {
        // The cast prints '\0' and high bytes as numbers.
        EXPECT_EQ(upperBaseCode(k.c), k.upper) << (int)k.c;
        EXPECT_EQ(anyCaseBaseCode(k.c), k.any) << (int)k.c;
    }
}

// No byte beyond the listed letters gets a base code.
TEST(BaseCode, OnlyTheLettersAreBases) {
    int upper = 0, any = 0;
    for (int c = 0; c < 256; ++c) {
        upper += kUpperBaseCode[(size_t)c] < 4;
        any += kAnyCaseBaseCode[(size_t)c] < 4;
    }
    // The test above fixes the listed letters, so an exact count leaves no room for another byte.
    EXPECT_EQ(upper, 4);
    EXPECT_EQ(any, 8);
}
