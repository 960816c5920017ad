// Which reads Markscan writes a score line for, and where the line goes.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/dupmark/markscan.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_test_util.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/vcf/vcf_line_record_helper.h"
#include "support/test_files.h"

namespace {

using bamtest::parseCigar;

// Feeds hand-made reads to collectScoreInfo and reads back the lines it writes through
// VcfLineRecordHelper. A test describes reads as R values, add() turns them into BAMRead objects,
// and collect() runs one pass with chosen fixmate, reduce and window settings and returns the
// lines. The same reads can go through several passes, which is how the tests show what each
// setting changes. A line is placed at the position of the read's mate, not of the read itself.
const std::string kBam = std::string(MORVATEL_TEST_DATA) + "/bam/sample.bam";  // contigs chrA, chrB

struct R {
    std::string name;
    int flag;
    int tid;
    int pos;
    int mtid;
    int mpos;
};

std::unique_ptr<BAMRead> makeRead(const R& s) {
    auto c = parseCigar("10M");
    // Ten bases of quality 30 give the score 300 seen in the expected lines, and 10M puts the end
    // 10 past the start.
    std::string seq(10, 'A'), q(10, 30);
    bam1_t* b = bam_init1();
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function
    // returning a pointer does not allow.
    EXPECT_EQ(0, bam_set_record(b, s.name.c_str(), (int)s.name.size(), s.flag, s.tid, s.pos, s.pos + 1, 60, 1, c.data(),
                                s.mtid, s.mpos, 0, 10, seq.c_str(), q.c_str(), 0, nullptr));
    auto r = std::make_unique<BAMRead>(b, nullptr, false, 0);
    bam_destroy1(b);
    return r;
}

struct Collector {
    std::unique_ptr<BAMHandle> input{openBamInput(kBam.c_str(), nullptr, true)};
    // Built from input.get(), so input has to be declared before it.
    std::unique_ptr<ReadCache> cache{std::make_unique<ReadCache>(std::vector<BAMHandle*>{input.get()}, nullptr)};
    AlgoContext ctx;
    testsupport::TempDir tmp{"collect"};
    std::vector<std::unique_ptr<BAMRead>> owned;
    // Raw pointers into owned. They stay good when that vector grows, because only the unique_ptrs
    // move, not the reads.
    std::list<Read*> reads;
    Collector() { ctx.reads = cache.get(); }
    void add(const R& r) {
        owned.push_back(makeRead(r));
        reads.push_back(owned.back().get());
    }
    // The lines written for [from, to), in sorted order.
    std::vector<std::string> collect(int fixmate, int reduce = 1, int from = 0, int to = 100000) {
        VcfLineRecordHelper helper("Markscan", tmp / "score.txt", tmp.path(), 1 << 20);
        // 0x900 covers secondary and supplementary reads; 0x90C adds unmapped (0x4) and mate
        // unmapped (0x8). 600 is the distance threshold.
        collectScoreInfo(&ctx, from, to, reads, fixmate ? 0x900 : 0x90C, 600, reduce, &helper, fixmate);
        // Has to come before the loop, which reads the part files back from disk.
        helper.close();
        std::vector<std::string> lines;
        for (const auto& [part, ranges] : helper.parts)
            for (const std::string& l : testsupport::splitLines(testsupport::readFile(part)))
                if (!l.empty()) lines.push_back(l);
        return lines;
    }
};

TEST(CollectScoreInfoTest, DistanceThresholdAndChimericPairs) {
    Collector c;
    c.add({"near", 0x41, 0, 1000, 0, 1599});
    c.add({"far", 0x41, 0, 1000, 0, 1600});
    c.add({"chim", 0x41, 0, 1100, 1, 500});
    c.add({"chim", 0x81, 1, 500, 0, 1100});  // on chrB: listed here only to check its line
    const auto lines = c.collect(1);
    // near is 599 from its mate and gives no line; far is 600 away and does, so the threshold
    // itself counts as far.
    ASSERT_EQ(3u, lines.size());
    // Written for the chrB read at its mate's place, 1100 + 1. The flag is 0x81 plus 0x10000, 129
    // + 65536 = 65665, a bit that far, with its mate on the same contig, does not get. The 4
    // matches the read's place in the list, counted from 1.
    EXPECT_EQ("chrA\t1101\t*\t*\t*\t*\t*\t500;510;300;65665;4;chim", lines[0]);
    EXPECT_EQ("chrA\t1601\t*\t*\t*\t*\t*\t1000;1010;300;65;2;far", lines[1]);
    EXPECT_EQ("chrB\t501\t*\t*\t*\t*\t*\t1100;1110;300;65601;3;chim", lines[2]);
}

TEST(CollectScoreInfoTest, ReducedLinesNeedANeighbourWithTheSameEnds) {
    Collector c;
    c.add({"a", 0x41, 0, 1000, 0, 5000});
    c.add({"b", 0x41, 0, 1000, 0, 5000});
    c.add({"c", 0x41, 0, 2000, 0, 5000});  // alone at its 5' end
    c.add({"d", 0x41 | 0x10, 0, 1000, 0, 5000});  // other strand
    // a and b share strand and both ends, so each is the other's neighbour. c and d have none and
    // are dropped.
    EXPECT_EQ(2u, c.collect(0).size());
    EXPECT_EQ(4u, c.collect(0, 0).size());
    // With fixmate on, reads without a neighbour are kept as well; their mates are 3000 or 4000
    // away, beyond the threshold.
    EXPECT_EQ(4u, c.collect(1).size());
}

TEST(CollectScoreInfoTest, FlagsThatNeverOrOnlyWithFixmateGiveLines) {
    Collector c;
    c.add({"sec", 0x41 | 0x100, 0, 1000, 0, 5000});
    c.add({"sec", 0x41 | 0x100, 0, 1000, 0, 5000});
    c.add({"sup", 0x41 | 0x800, 0, 1000, 0, 5000});
    c.add({"mu", 0x41 | 0x8, 0, 1000, 0, 5000});
    c.add({"mu2", 0x41 | 0x8, 0, 1000, 0, 5000});
    c.add({"unp", 0x0, 0, 1000, 0, 5000});
    c.add({"nomate", 0x41, 0, 1000, -1, -1});  // no mate contig: no place for a line
    c.add({"nomate2", 0x41, 0, 1000, -1, -1});
    // sec, nomate and the two mu reads come in twos with equal ends, so lack of a neighbour cannot
    // explain their missing lines.
    EXPECT_EQ(0u, c.collect(0).size());
    const auto fix = c.collect(1);
    // Only mu and mu2 come through: the fixmate mask lets 0x8 pass but still stops 0x100 and
    // 0x800.
    ASSERT_EQ(2u, fix.size());
    EXPECT_NE(std::string::npos, fix[0].find(";mu"));
    // Only reads starting in the window.
    EXPECT_EQ(0u, c.collect(1, 1, 1001, 2000).size());
}

}  // namespace
