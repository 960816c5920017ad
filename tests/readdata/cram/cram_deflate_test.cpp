// The per-thread zlib streams and libdeflate compressors of the CRAM writer's gzip compression are
// reused across blocks of any level and strategy; every result must be byte for byte what a fresh
// stream of the library that writes it gives (zlib for run-length streams and for the zlib codec,
// libdeflate otherwise), and must inflate back to the input.
// concurrency tests: CramDeflate/Codecs.ThreadsEachMatchAFreshStream/*
#include <gtest/gtest.h>

#include <libdeflate.h>
#include <zlib.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "readdata/cram/cram_deflate.h"

namespace {

std::vector<uint8_t> freshDeflate(const std::vector<uint8_t>& in, int level, int strategy) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, 31, 9, strategy), Z_OK);
    std::vector<uint8_t> out(deflateBound(&s, in.size()) + 64);
    s.next_in = const_cast<uint8_t*>(in.data());
    s.avail_in = (uInt)in.size();
    s.next_out = out.data();
    s.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

std::vector<uint8_t> freshLibdeflate(const std::vector<uint8_t>& in, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    std::vector<uint8_t> out(libdeflate_gzip_compress_bound(c, in.size()));
    out.resize(libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    EXPECT_FALSE(out.empty());
    return out;
}

// What the codec in use should write for these settings.
std::vector<uint8_t> expectedStream(const std::vector<uint8_t>& in, int level, int strategy) {
    if (cram_deflate_codec() == CramDeflateCodec::Zlib || strategy == Z_RLE) return freshDeflate(in, level, strategy);
    return freshLibdeflate(in, level);
}

std::vector<uint8_t> inflateAll(const std::vector<uint8_t>& in, size_t n) {
    std::vector<uint8_t> out(n + 1);  // room for zlib to see the end
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, 47), Z_OK);
    s.next_in = const_cast<uint8_t*>(in.data());
    s.avail_in = (uInt)in.size();
    s.next_out = out.data();
    s.avail_out = (uInt)out.size();
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    inflateEnd(&s);
    return out;
}

// Blocks like a writer's: read names, qualities, random bytes, and an empty one.
std::vector<std::vector<uint8_t>> sampleBlocks(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<uint8_t>> blocks;
    std::string names;
    for (int i = 0; i < 3000; i++) names += "NODE_" + std::to_string(rng() % 40) + "_read_" + std::to_string(i) + '\0';
    blocks.emplace_back(names.begin(), names.end());
    std::vector<uint8_t> quals(200000);
    for (auto& q : quals) q = (uint8_t)(30 + rng() % 12 - (rng() % 50 == 0 ? 28 : 0));
    blocks.push_back(quals);
    std::vector<uint8_t> noise(70000);
    for (auto& b : noise) b = (uint8_t)rng();
    blocks.push_back(noise);
    blocks.emplace_back();
    blocks.push_back(std::vector<uint8_t>(5, 'A'));
    return blocks;
}

// Alternates more level/strategy pairs than a thread keeps streams for, so streams are reset,
// reused and replaced.
void checkAgainstFresh(unsigned seed) {
    const std::pair<int, int> settings[] = {{5, Z_FILTERED}, {1, Z_RLE}, {9, Z_FILTERED}, {1, Z_FILTERED},
                                            {5, Z_RLE},      {6, Z_FILTERED}, {5, Z_FILTERED}, {1, Z_RLE}};
    const auto blocks = sampleBlocks(seed);
    for (int round = 0; round < 3; round++)
        for (const auto& [level, strategy] : settings)
            for (const auto& in : blocks) {
                std::vector<uint8_t> out;
                ASSERT_TRUE(cram_deflate(in.data(), in.size(), level, strategy, out));
                ASSERT_EQ(out, expectedStream(in, level, strategy))
                    << "level " << level << " strategy " << strategy << " size " << in.size();
                ASSERT_EQ(inflateAll(out, in.size()), in);
            }
}

class Codecs : public testing::TestWithParam<CramDeflateCodec> {
protected:
    void SetUp() override { cram_deflate_set_codec(GetParam()); }
    void TearDown() override { cram_deflate_set_codec(CramDeflateCodec::Fast); }
};

INSTANTIATE_TEST_SUITE_P(CramDeflate, Codecs, testing::Values(CramDeflateCodec::Fast, CramDeflateCodec::Zlib),
                         [](const testing::TestParamInfo<CramDeflateCodec>& p) {
                             return std::string(p.param == CramDeflateCodec::Fast ? "Fast" : "Zlib");
                         });

TEST_P(Codecs, ReusedStreamsMatchAFreshStream) { checkAgainstFresh(1); }

TEST_P(Codecs, ThreadsEachMatchAFreshStream) {
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; t++) threads.emplace_back([t] { checkAgainstFresh(10 + t); });
    for (auto& t : threads) t.join();
}

TEST_P(Codecs, ResultLargerThanItsRoomFails) {
    // Random bytes grow under deflate; a small block's 4096 bytes of room still hold them, a
    // large one's 1.3 x its size as well: only a bad level makes the call fail.
    std::vector<uint8_t> noise(100000);
    std::mt19937 rng(7);
    for (auto& b : noise) b = (uint8_t)rng();
    std::vector<uint8_t> out;
    EXPECT_TRUE(cram_deflate(noise.data(), noise.size(), 9, Z_FILTERED, out));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cram_deflate(noise.data(), noise.size(), 42, Z_FILTERED, out));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("zlib deflateInit2 error"), std::string::npos);
}

}  // namespace
