#include "base/const_tables.h"
#include "base/math_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The image embedded by the build must be exactly what the formulas give on this machine: a stale
// or truncated image would silently change every likelihood.
TEST(ConstTables, EmbeddedImageEqualsTheFormulas) {
    ASSERT_EQ(const_tables::embeddedBytes(), const_tables::kImageBytes);
    std::vector<uint8_t> fresh(const_tables::kImageBytes);
    const_tables::fillImage(fresh.data());
    const auto* embedded = reinterpret_cast<const uint8_t*>(const_tables::log10Add());
    EXPECT_EQ(std::memcmp(embedded, fresh.data(), fresh.size()), 0);
}

// Entries written out, as python3 computes them from the tables' definitions:
//   log10Add[i] = math.log10(1 + 10**(-i/10000)),  err[q] = 10**(-q/10),
//   pair[a*(a+1)//2 + b] = max(0, 1 - 10**(-b/10) * (1 + 10**(-(a-b)/10)))
// (the float tables hold the same values rounded to float).
TEST(ConstTables, KnownEntriesAndLayout) {
    const double* add = const_tables::log10Add();
    EXPECT_EQ(add[0], 0.3010299956639812);             // log10(2)
    EXPECT_DOUBLE_EQ(add[5000], 0.11933104806609457);  // log10(1 + 10**-0.5)
    EXPECT_EQ(add[80000], 4.3429447709236736e-09);     // log10(1 + 1e-8), the last entry
    EXPECT_EQ(const_tables::log10AddFloat()[80000], 4.3429447709236736e-09f);
    EXPECT_EQ(const_tables::err()[0], 1.0);
    EXPECT_EQ(const_tables::err()[30], 0.001);
    EXPECT_DOUBLE_EQ(const_tables::err()[1], 0.7943282347242815);
    EXPECT_FLOAT_EQ(const_tables::errFloat()[255], 3.1622777e-26f);
    struct Pair {
        int a, b;
        double value;
    } pairs[] = {
        {0, 0, 0.0},                  // 1 - 2 is negative: clamped to 0
        {30, 20, 0.989},              // 1 - 0.01 * 1.1
        {40, 40, 0.9998},             // 1 - 2e-4
        {45, 10, 0.8999683772233983},  // a - b = 35: the sum term is still in the table
        {254, 254, 1.0},              // 1 - 2 * 10**-25.4 rounds to 1
    };
    for (const Pair& p : pairs) {
        EXPECT_NEAR(const_tables::pair()[p.a * (p.a + 1) / 2 + p.b], p.value, 1e-15) << p.a << "," << p.b;
        EXPECT_FLOAT_EQ(const_tables::pairFloat()[p.a * (p.a + 1) / 2 + p.b], static_cast<float>(p.value)) << p.a << "," << p.b;
    }
    for (const void* p : {(const void*)const_tables::log10Add(), (const void*)const_tables::log10AddFloat(),
                          (const void*)const_tables::err(), (const void*)const_tables::errFloat(),
                          (const void*)const_tables::pair(), (const void*)const_tables::pairFloat()})
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
}

TEST(ConstTables, MathTablesReadTheEmbeddedTables) {
    EXPECT_EQ(MathTables::add, const_tables::log10Add());
    EXPECT_EQ(MathTables::addFloat, const_tables::log10AddFloat());
}

}  // namespace
