// Score-information lines, their keys and the mate lookup built from them.
#include "algo/dupmark/score_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/coop/thread_coop.h"
#include "readdata/bam/bam_test_util.h"
#include "readdata/reads/read.h"
#include "support/test_files.h"

// concurrency tests: MateInfoByVcfTest.ParsesChunksOnThePool

namespace {

using bamtest::parseCigar;

// Checks the score-line helpers and the mate lookup on reads and lines built in memory, with no
// files involved. Reads are made as BAM records from a CIGAR and qualities, while Events turns
// info strings into parsed VCF-style events that MateInfoByVcf loads. A lookup then asks with a
// read for the line describing its mate, so name, position and first-of-pair bit have to fit
// together between the two builders.
std::unique_ptr<BAMRead> makeRead(const std::string& name, int flag, int pos, const std::string& cigar,
                                  std::vector<uint8_t> quals = {}) {
    auto c = parseCigar(cigar);
    int len = 0;
    // Bit 1 of the CIGAR type marks operations that consume read bases: 5S10M gives length 15,
    // while 5M2D5M gives 10 because the deletion has no bases.
    for (uint32_t e : c)
        if (bam_cigar_type(bam_cigar_op(e)) & 1) len += (int)bam_cigar_oplen(e);
    std::string seq(len, 'A');
    std::string q(len, 30);
    // Given qualities replace the default 30 from the first base on; surplus values are ignored.
    for (size_t i = 0; i < quals.size() && (int)i < len; ++i) q[i] = (char)quals[i];
    bam1_t* b = bam_init1();
    EXPECT_EQ(0, bam_set_record(b, name.c_str(), (int)name.size(), flag, 0, pos, pos + 1, 60, (int)c.size(), c.data(),
                                0, pos + 300, 0, len, seq.c_str(), q.c_str(), 0, nullptr));
    auto r = std::make_unique<BAMRead>(b, nullptr, false, 0);
    bam_destroy1(b);
    return r;
}

// Events over owned line texts.
struct Events {
    // Each text has its own heap block, so its address stays the same when this vector grows.
    std::vector<std::unique_ptr<char[]>> texts;
    std::vector<VCFCache::Event> events;
    std::vector<const VCFCache::Event*> list;
    void add(int pos1, const std::string& info) {
        const std::string line = "chr1\t" + std::to_string(pos1) + "\t*\t*\t*\t*\t*\t" + info;
        texts.emplace_back(new char[line.size() + 1]);
        std::memcpy(texts.back().get(), line.c_str(), line.size() + 1);
        events.emplace_back();
        EXPECT_EQ(0, events.back().parse(texts.back().get()));
    }
    // The pointer list is rebuilt on each call because add can reallocate events. The result holds
    // only until the next add or get.
    const std::vector<const VCFCache::Event*>& get() {
        list.clear();
        for (const auto& e : events) list.push_back(&e);
        return list;
    }
};

// Forward reads start at pos, less the leading soft clip when clips count: 100 - 5 = 95, or 2 - 5
// = -3, which is allowed. Reverse reads use the last reference base, 100 + 10 - 1 = 109, plus the
// trailing soft clip: 113. Hard clips add nothing, and a 2-base deletion moves the end to 111.
TEST(ScoreInfoTest, FivePrimePositionWithAndWithoutClips) {
    struct Case {
        int flag;
        int pos;
        const char* cigar;
        bool clips;
        int32_t want;
    } cases[] = {
        {0, 100, "10M", false, 100},        {0, 100, "5S10M", false, 100},    {0, 100, "5S10M", true, 95},
        {0x10, 100, "10M", false, 109},     {0x10, 100, "10M4S", true, 113}, {0x10, 100, "3S10M4S", false, 109},
        {0x10, 100, "2H10M4S3H", true, 113}, {0, 2, "5S10M", true, -3},      {0x10, 100, "5M2D5M", false, 111},
    };
    for (const Case& c : cases) {
        auto r = makeRead("r", c.flag, c.pos, c.cigar);
        EXPECT_EQ(c.want, fivePrimePosition(r.get(), c.clips)) << c.cigar << " flag " << c.flag;
    }
}

TEST(ScoreInfoTest, ScoreCountsQualitiesFromFifteenUp) {
    // 15 + 40 + 30 = 85; the 14 and the 2 fall below the limit and add nothing.
    auto r = makeRead("r", 0, 0, "5M", {14, 15, 40, 2, 30});
    EXPECT_EQ(85, readScore(r.get()));
}

TEST(ScoreInfoTest, LineFormatHasNoLengthLimit) {
    ScoreInfoRecord rec;
    rec.mateContig = "chr2";
    rec.matePos = 501;
    rec.fivePrime = -5;
    rec.end = 100;
    rec.score = 450;
    // The bits above the low 16 must survive formatting: 4 * 65536 + 99 = 262243.
    rec.flags = 99 | (4 << 16);
    rec.ordinal = 3;
    rec.name = "a;b";
    const std::string want = "chr2\t501\t*\t*\t*\t*\t*\t-5;100;450;262243;3;a;b\n";
    EXPECT_EQ(want, rec.format());
    const std::string longContig(5000, 'c');
    rec.mateContig = longContig.c_str();
    EXPECT_EQ(longContig + want.substr(4), rec.format());
}

TEST(ScoreInfoTest, KeyCodeHashesSignedBytesWithTheFirstOfPairBit) {
    // h = h * 131 + c over signed bytes, shifted left; bit 0 set without 0x40.
    const int32_t h = ((int32_t)'r' * 131 + '1');
    // With 'r' = 114 and '1' = 49, h is 114 * 131 + 49 = 14983, so the two codes are 29966 and
    // 29967.
    EXPECT_EQ(h << 1, mateKeyCode("r1", true));
    EXPECT_EQ((h << 1) | 1, mateKeyCode("r1", false));
    const char high[] = {(char)0xC3, 0};
    EXPECT_EQ((int32_t)((uint32_t)-61 << 1), mateKeyCode(high, true));
    // Long names wrap around in 32 bits.
    const std::string longName(40, 'z');
    // The expected value is computed unsigned, since signed overflow is undefined in C++.
    uint32_t w = 0;
    for (char ch : longName) w = w * 131u + (uint32_t)ch;
    EXPECT_EQ((int32_t)(w << 1), mateKeyCode(longName.c_str(), true));
}

TEST(MateInfoByVcfTest, LoadAndLookupCases) {
    Events ev;
    // Lines carry 1-based positions, so 501 here answers a read whose 0-based start is 500.
    ev.add(501, "12;100;450;99;3;r1");
    // Empty number fields load as 0; only the name is required.
    ev.add(501, ";;;;;x");
    // The name is everything after the fifth semicolon, so it may contain semicolons itself.
    ev.add(501, "-5;1;1;128;1;a;b");
    ev.add(501, "7;7;7;99;7;r1");  // same key as the first line: the first wins
    MateInfoByVcf mates;
    mates.load(ev.get(), nullptr);
    EXPECT_EQ(3u, mates.size());

    auto mate147 = makeRead("r1", 147, 500, "10M");
    const MateInfo* info = mates.lookup(mate147.get());
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(12, info->fivePrime);
    EXPECT_EQ(100, info->end);
    EXPECT_EQ(450, info->score);
    EXPECT_EQ(99, info->flags);
    EXPECT_EQ(3, info->ordinal);
    // This read has 0x40 set just like the line's flags 99, so the line describes the read's own
    // end and not its mate.
    auto same99 = makeRead("r1", 99, 500, "10M");
    EXPECT_EQ(nullptr, mates.lookup(same99.get()));
    auto elsewhere = makeRead("r1", 147, 501, "10M");
    EXPECT_EQ(nullptr, mates.lookup(elsewhere.get()));

    auto x = makeRead("x", 0x40 | 1, 500, "10M");  // x's line has flags 0: the asker is first of pair
    info = mates.lookup(x.get());
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(0, info->fivePrime);
    EXPECT_EQ(0, info->ordinal);

    auto semi = makeRead("a;b", 0x40 | 1, 500, "10M");
    info = mates.lookup(semi.get());
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(-5, info->fivePrime);

    // A second load replaces the earlier entries instead of adding to them, even when it brings no
    // lines.
    Events none;
    mates.load(none.get(), nullptr);
    EXPECT_EQ(0u, mates.size());
    EXPECT_EQ(nullptr, mates.lookup(mate147.get()));
}

// Rejected are missing fields, an empty name, trailing characters in a number, a lone minus sign,
// a value beyond 32 bits and a name of 255 bytes. A 254-byte name and both ends of the int32 range
// still load.
TEST(MateInfoByVcfTest, MalformedLinesFailTheLoad) {
    const std::string longName(255, 'n');
    const std::string okName(254, 'n');
    struct Case {
        std::string info;
        bool ok;
    } cases[] = {
        {"1;2;3", false},           {"1;2;3;4;5;", false},       {"1;2x;3;4;5;r", false},
        {"1;2;3;4;99999999999;r", false}, {"-;2;3;4;5;r", false}, {"1;2;3;4;5;" + longName, false},
        {"1;2;3;4;5;" + okName, true},    {"-2147483648;2147483647;0;0;0;r", true},
    };
    for (const Case& c : cases) {
        Events ev;
        // A good line comes first, so a single bad line after it must fail the whole load.
        ev.add(10, "1;1;1;1;1;fine");
        ev.add(10, c.info);
        MateInfoByVcf mates;
        if (c.ok) {
            EXPECT_NO_THROW(mates.load(ev.get(), nullptr)) << c.info;
        } else {
            EXPECT_EQ("Twinmark: score info fie is in incorrect format or corrupted",
                      testsupport::errorOf([&] { mates.load(ev.get(), nullptr); }))
                << c.info;
            EXPECT_TRUE(mates.error);
        }
    }
}

TEST(MateInfoByVcfTest, ParsesChunksOnThePool) {
    // 20001 lines: two chunks; names long enough to need several 1 MiB name blocks.
    Events ev;
    const int n = 20001;
    // The ordinal repeats the line's index, so a lookup that lands on the wrong line shows up
    // below. Flags 64 mark the line as first of pair.
    for (int i = 0; i < n; ++i) ev.add(1000 + i, "1;2;3;64;" + std::to_string(i) + ";" + std::string(200, 'q') + std::to_string(i));
    thread_coop pool;
    pool.start_workers(3);
    MateInfoByVcf viaPool, serial;
    viaPool.load(ev.get(), &pool);
    serial.load(ev.get(), nullptr);
    pool.shutdown();
    ASSERT_EQ((size_t)n, viaPool.size());
    ASSERT_EQ((size_t)n, serial.size());
    for (int i : {0, 1, 19999, 20000}) {
        // The line at 1000 + i is 1-based, hence start 999 + i; 0x80 makes the asker the second of
        // the pair, opposite to the line.
        auto r = makeRead(std::string(200, 'q') + std::to_string(i), 0x80 | 1, 999 + i, "10M");
        const MateInfo* a = viaPool.lookup(r.get());
        const MateInfo* b = serial.lookup(r.get());
        ASSERT_NE(nullptr, a) << i;
        ASSERT_NE(nullptr, b) << i;
        EXPECT_EQ(i, a->ordinal);
        EXPECT_EQ(i, b->ordinal);
    }
}

}  // namespace
