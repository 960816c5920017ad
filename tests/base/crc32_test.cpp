#include "base/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

uint32_t zlibCrc(uint32_t crc, const unsigned char* data, size_t size) {
    return static_cast<uint32_t>(crc32(crc, data, static_cast<uInt>(size)));
}

std::vector<unsigned char> randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> v(size);
    for (auto& b : v) b = static_cast<unsigned char>(gen());
    return v;
}

}  // namespace

TEST(Crc32Update, StandardCheckValue) {
    const char* text = "123456789";
    EXPECT_EQ(crc32Update(0, text, 9), 0xCBF43926u);
    EXPECT_EQ(crc32Update(crc32Update(0, text, 4), text + 4, 5), 0xCBF43926u);
    EXPECT_EQ(crc32Update(0, text, 0), 0u);
    EXPECT_EQ(crc32Update(0x12345678u, nullptr, 0), 0x12345678u);
}

TEST(Crc32Update, AgreesWithZlibOverLengthsOffsetsAndSeeds) {
    // Lengths around the sizes where accelerated kernels switch strategy, at every alignment,
    // continued from several running values.
    std::vector<unsigned char> data = randomBytes(1 << 20, 7);
    const size_t lengths[] = {1, 2, 3, 4, 7, 8, 15, 16, 17, 31, 32, 63, 64, 65, 127, 128, 255, 256, 257,
                              1023, 1024, 4095, 4096, 65280, 65536, 100000, (1 << 20) - 16};
    const uint32_t seeds[] = {0, 1, 0xFFFFFFFFu, 0xCBF43926u, 0x80000000u};
    for (size_t len : lengths) {
        for (size_t offset = 0; offset < 16; ++offset) {
            if (offset + len > data.size()) continue;
            for (uint32_t seed : seeds) {
                ASSERT_EQ(crc32Update(seed, data.data() + offset, len), zlibCrc(seed, data.data() + offset, len))
                    << "length " << len << " offset " << offset << " seed " << seed;
            }
        }
    }
}

TEST(Crc32Update, AnySplitGivesTheWholeValue) {
    std::vector<unsigned char> data = randomBytes(300, 11);
    uint32_t whole = zlibCrc(0, data.data(), data.size());
    for (size_t cut = 0; cut <= data.size(); ++cut) {
        uint32_t crc = crc32Update(0, data.data(), cut);
        EXPECT_EQ(crc32Update(crc, data.data() + cut, data.size() - cut), whole) << "cut at " << cut;
    }
}

TEST(Crc32Update, SpecialContents) {
    const std::vector<std::vector<unsigned char>> inputs = {
        std::vector<unsigned char>(1000, 0x00), std::vector<unsigned char>(1000, 0xFF),
        std::vector<unsigned char>{0x00}, std::vector<unsigned char>{0x80},
    };
    for (const auto& in : inputs) EXPECT_EQ(crc32Update(0, in.data(), in.size()), zlibCrc(0, in.data(), in.size()));
}
