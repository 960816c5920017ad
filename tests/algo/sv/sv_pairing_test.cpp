// Pairing of breakpoint records into calls: adjacent pairs, insertion pairs, the BND and INS
// resolution (records written, used, counted; search intervals in pairend_mode) and the writing of
// realigned records.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algo/sv/sv_pairing.h"
#include "algo/sv/sv_vcf_text.h"
#include "readdata/reference/locus.h"
#include "support/test_files.h"

namespace {

// Fixture shared by the tests below: record() makes breakpoint records in a common pool, the tests
// join them into pairs or junctions, and writing() runs a resolution against a real writer so that
// its lines can be compared as text. GoogleTest builds a new fixture for each test, so counts,
// pool and changes to ctx do not carry over from one test to the next.
class SvPairing : public ::testing::Test {
protected:
    PointMtStruct record(char side, uint32_t pos, uint32_t reads = 10, const std::string& clip = std::string(30, 'C'),
                         const std::string& anchor = std::string(40, 'G')) {
        PointMtStruct r;
        r.side = side;
        packSequence(r, clip, anchor, pool);
        r.pos = pos;
        r.reads = reads;
        // Keeps the mean MAPQ at 60 whatever the read count; a test that needs weak mapping
        // overwrites mapqSum afterwards.
        r.mapqSum = 60 * reads;
        r.depth = 30;
        return r;
    }
    // Runs body with a writer over a temporary file; returns the lines written after the header.
    template <typename F>
    std::string writing(F body) {
        const std::string path = testsupport::writeTemp("sv_pairing.vcf", "");
        FILE* f = std::fopen(path.c_str(), "w");
        SvVcfWriter w(f, path, nullptr);
        w.writeHeader("#H", "TUMOR", "");
        // The writer lives on this function's stack, so ctx.writer may be used only inside body;
        // the pointer is stale once writing() returns.
        ctx.writer = &w;
        body();
        // Closing flushes the buffered lines; reading the file before this could miss some of
        // them.
        std::fclose(f);
        const std::string text = testsupport::readFile(path);
        // Drops everything up to the first newline, which relies on the header "#H" being a single
        // line.
        return text.substr(text.find('\n') + 1);
    }

    SeqWordPool pool;
    std::vector<PMUGroup> groups;
    QualScore score;
    BreakendCounts counts = makeBreakendCounts();
    const char* names[2] = {"chr1", "chr2"};
    // Members are initialised in declaration order: names must come before contigList, and
    // contigList before stageContigs, which holds addresses of its elements. Growing contigList
    // later would leave those addresses dangling.
    std::vector<Contig> contigList = {{names[0], 0, 100000}, {names[1], 0, 100000}};
    std::vector<const Contig*> stageContigs = {&contigList[0], &contigList[1]};
    PairingContext ctx{&groups, 0, &score, &counts, nullptr, &stageContigs};
};

TEST_F(SvPairing, AdjacentPairs) {
    // The distance limit is inclusive: 100 and 110 pair, 100 and 111 do not. Two 'L' records do
    // not pair even 5 apart, and an 'R' before an 'L' pairs at distance 0.
    const struct {
        char side1;
        uint32_t pos1;
        char side2;
        uint32_t pos2;
        bool adjacent;
    } cases[] = {{'L', 100, 'R', 110, true}, {'L', 100, 'R', 111, false}, {'L', 100, 'L', 105, false},
                 {'R', 100, 'L', 100, true}};
    for (const auto& c : cases) {
        std::vector<PointMtStruct> list = {record(c.side1, c.pos1), record(c.side2, c.pos2)};
        EXPECT_EQ(isAdjacentPair(list, 0, groups), c.adjacent) << c.pos1 << c.side1 << " " << c.pos2 << c.side2;
        EXPECT_FALSE(isAdjacentPair(list, 1, groups));  // no record after the last
        // An inactive partner breaks the pair; this matters for the cases that were adjacent just
        // above.
        list[1].active = false;
        EXPECT_FALSE(isAdjacentPair(list, 0, groups));
    }
}

TEST_F(SvPairing, InsertionPairsNeedSupportAndClipLength) {
    // Each failing case misses one limit by one: 3 reads instead of 4, or a clip of 19 instead of
    // 20. The partner has 10 reads and a 30-base clip, so the first record alone decides.
    const struct {
        uint32_t reads;
        size_t clip;
        bool formed;
    } cases[] = {{4, 20, true}, {3, 20, false}, {4, 19, false}};
    for (const auto& c : cases) {
        PointMtStruct a = record('L', 100, c.reads, std::string(c.clip, 'C'));
        PointMtStruct b = record('R', 105, 10);
        std::vector<BNDIndex> out;
        EXPECT_EQ(pairInsertion(a, b, 3, 3, out), c.formed) << c.reads << " " << c.clip;
        if (c.formed) {
            ASSERT_EQ(out.size(), 1u);
            // The pair refers to the caller's records by address, so they must outlive it and stay
            // in place.
            EXPECT_EQ(out[0].first, &a);
            EXPECT_EQ(out[0].second, &b);
            EXPECT_EQ(out[0].pos1, 99u);  // min(R's pos, L's pos - 1)
            EXPECT_EQ(out[0].contig1, 3u);
        }
    }
}

TEST_F(SvPairing, InsertionResolutionWritesOneLine) {
    PointMtMap records;
    records["chr1"] = {record('L', 100, 10, std::string(50, 'C')), record('R', 105, 10, std::string(50, 'T'))};
    ContigIndex index = {{"chr1", 0}};
    INSMap ins;
    findInsertions(records, index, groups, 3, ins);
    ASSERT_EQ(ins["chr1"][0].size(), 1u);
    RPRangeTable table = makeRPRangeTable();
    int written = 0;
    uint32_t span = 0;
    // The terms sum to 55.25, printed as 55. The AD column fits both records together: 10 + 10
    // reads support the call, and depths of 30 + 30 less those 20 leave 40.
    const std::string out = writing([&] { GenerateIntervalsFromConnectedBNDs(ins, ctx, table, written, span); });
    // MAPQ 60 (11), refLen 40 (2), clipLen 50 (10), 10 reads (1), no pairs yet (32), span 5 (-0.75).
    EXPECT_EQ(out, "chr1\t99\t.\tG\t<INS>\t55\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:40,20\n");
    EXPECT_EQ(written, 1);
    // Checked on the map's own records: resolving the insertion must mark the originals as used,
    // not copies.
    EXPECT_FALSE(isLive(records["chr1"][0], groups));
    EXPECT_FALSE(isLive(records["chr1"][1], groups));
    EXPECT_EQ(counts[0]["chr1"][99], 1u);
    EXPECT_EQ(counts[1]["chr1"][99], 1u);
}

TEST_F(SvPairing, BreakendResolution) {
    PointMtStruct a = record('R', 1000), b = record('L', 5000), c = record('R', 2000);
    // Weak support everywhere and a shift of 20: only the tumour term is left, less 3 for the shift.
    PointMtStruct weak1 = record('R', 3000, 4, std::string(30, 'C'), std::string(20, 'G'));
    PointMtStruct weak2 = record('L', 9000, 4, std::string(30, 'C'), std::string(20, 'G'));
    // Four reads with a summed MAPQ of 24 give a mean of 6.
    weak1.mapqSum = weak2.mapqSum = 4 * 6;
    BNDMap junctions;
    auto add = [&](unsigned key, PointMtStruct* p, PointMtStruct* q, uint32_t count, int shift) {
        auto j = std::make_unique<BNDIndex>();
        j->first = p;
        j->second = q;
        j->contig1 = 0;
        j->contig2 = 1;
        // An 'R' record is reported one base lower, so 1000 becomes 999, while an 'L' record keeps
        // its position. Each second record here is an 'L', so pos2 needs no such step.
        j->pos1 = p->pos - (p->side == 'R');
        j->pos2 = q->pos;
        j->count1 = j->count2 = count;
        j->shift = shift;
        junctions["chr1"][key].push_back(std::move(j));
    };
    // This junction must be resolved before the next one, since both end at b and the first to be
    // written uses it up. In the other order c would be called and a left live.
    add(0, &a, &b, 20, 0);
    add(1, &c, &b, 20, 0);  // b was taken by the first junction: skipped
    add(2, &weak1, &weak2, 10, 20);
    uint32_t span = 0;
    // The first junction scores 11 + 2 + 14 + 32 + 1 = 60. The weak one keeps 32 - 3 = 29, just
    // under 30, so its lines carry q30 instead of PASS. AD is depth less reads, then reads: 20,10
    // and 26,4.
    const std::string out = writing([&] { GenerateIntervalsFromConnectedBNDs(junctions, ctx, span); });
    // MAPQ 60 (11), refLen 40 (2), match 20 (14), no read pairs yet (32), 10 reads (1).
    EXPECT_EQ(out,
              "chr1\t999\t.\tG\tG[chr2:5000[\t60\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:20,10\n"
              "chr2\t5000\t.\tG\t]chr1:999]G\t60\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:20,10\n"
              "chr1\t2999\t.\tG\tG[chr2:9000[\t29\tq30\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:26,4\n"
              "chr2\t9000\t.\tG\t]chr1:2999]G\t29\tq30\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:26,4\n");
    EXPECT_TRUE(isLive(c, groups));
    EXPECT_FALSE(isLive(a, groups));
    EXPECT_FALSE(isLive(weak1, groups));  // written below the threshold, still used
    EXPECT_EQ(counts[1]["chr1"][999], 1u);
    EXPECT_EQ(counts[0]["chr2"][5000], 1u);
    // A junction below the threshold is written and uses its records, but is not added to the
    // breakend counts.
    EXPECT_EQ(counts[1]["chr1"].count(2999), 0u);
}

TEST_F(SvPairing, PairendModeMakesIntervalsAndWritesNothing) {
    PointMtStruct a = record('R', 1000), b = record('L', 5000);
    BNDMap junctions;
    auto j = std::make_unique<BNDIndex>();
    j->first = &a;
    j->second = &b;
    j->contig1 = 0;
    j->contig2 = 1;
    // pos1 and pos2 are not set here, so the intervals expected below come from the records' own
    // positions, 1000 and 5000.
    junctions["chr1"][0].push_back(std::move(j));
    ctx.pairendMode = 1;
    uint32_t span = 0;
    RPRangeTable table;
    const std::string out = writing([&] { table = GenerateIntervalsFromConnectedBNDs(junctions, ctx, span); });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(isLive(a, groups));
    // An assertion rather than an expectation, because the rows are indexed next.
    ASSERT_EQ(table.size(), 3u);
    // Opposite sides: row 0; first side 'R': column 1; keyed by contig 0 and the lower bound.
    const auto& slot = table[0][1].at(0).at(1000 - 601);
    ASSERT_EQ(slot.size(), 1u);
    EXPECT_EQ(slot[0].upper1, 1019u);
    EXPECT_EQ(slot[0].lower2, 4979u);
    EXPECT_EQ(slot[0].upper2, 5499u);
    // The width of the first interval, 1019 - 399 = 620; the second spans only 5499 - 4979 = 520.
    EXPECT_EQ(span, 620u);
}

TEST_F(SvPairing, CalledRecordsByDistance) {
    std::vector<PointMtStruct> list = {record('R', 1000), record('R', 2000), record('L', 3000)};
    // Entry i here belongs to entry i of hits, so both lists must keep the same order and length.
    // The pointers lead into list, which must not grow afterwards.
    std::map<std::string, std::vector<PointMtStruct*>> collected = {{"chr1", {&list[0], &list[1], &list[2]}}};
    std::map<std::string, std::vector<RealignHit>> hits = {
        {"chr1", {{"chr1", 1050}, {"chr1", 2500}, {"chr2", 100}}}};
    std::vector<CalledBreakpoint> called;
    uint32_t counter = 0;
    const std::string out = writing([&] {
        writeCalledRecords(collected, hits, *ctx.writer, counter, groups, called, false, 100, 1000000);
    });
    // 50 bases away: not written, still used and remembered; 500 away: a deletion; another contig
    // without fusions: nothing written, still used.
    EXPECT_EQ(out,
              "chr1\t2000\t.\tC\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=500;SOMATIC;"
              "CIEND=-100,100;END=2500\tGT\t./.\n");
    // The counter follows written calls only, whereas called also receives the two records that
    // produced no line.
    EXPECT_EQ(counter, 1u);
    EXPECT_EQ(called.size(), 3u);
    for (const auto& r : list) EXPECT_FALSE(isLive(r, groups));
}

}  // namespace
