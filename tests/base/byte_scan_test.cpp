#include "base/byte_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every length around the word size, a difference at every position (and none), and ranges that
// start off a word boundary.
TEST(ByteScan, FirstDifferenceAtEveryPosition) {
    const std::string base = "ACGTNACGTTGCAACGTACGGTCAANNACGTACGTACGGA";
    for (size_t offset : {0, 1, 3}) {
        for (size_t n = 0; n + offset <= base.size(); n++) {
            const char* a = base.data() + offset;
            EXPECT_EQ(n, first_difference(a, a, n)) << "n " << n;
            for (size_t at = 0; at < n; at++) {
                std::string other = base;
                other[offset + at] = other[offset + at] == 'A' ? 'C' : 'A';
                EXPECT_EQ(at, first_difference(a, other.data() + offset, n)) << "n " << n << " at " << at;
                // A second difference later does not hide the first.
                if (at + 2 < n) other[offset + at + 2] = '=';
                EXPECT_EQ(at, first_difference(a, other.data() + offset, n));
            }
        }
    }
}

}  // namespace
