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

TEST(ConstTables, KnownEntriesAndLayout) {
    const double* add = const_tables::log10Add();
    EXPECT_EQ(add[0], 0.3010299956639812);
    EXPECT_EQ(add[80000], 4.3429447709236736e-09);
    EXPECT_EQ(const_tables::log10AddFloat()[80000], static_cast<float>(add[80000]));
    EXPECT_EQ(const_tables::err()[0], 1.0);
    EXPECT_EQ(const_tables::err()[30], 0.001);
    EXPECT_EQ(const_tables::errFloat()[255], std::pow(10.0f, -25.5f));
    // a = b = 0: 1 - 2 is negative, clamped to 0; a = b = 254: 1 - 2 * 10^-25.4.
    EXPECT_EQ(const_tables::pair()[0], 0.0);
    EXPECT_EQ(const_tables::pair()[const_tables::kPairEntries - 1],
              1.0 - std::pow(10.0, -25.4 + std::log10(1.0 + std::pow(10.0, 0.0))));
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
