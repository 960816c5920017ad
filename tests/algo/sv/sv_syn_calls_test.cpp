// Synthetic-mode calls: deletions and duplications from a right- and a left-clip record (the shift
// the reads agree at, the size limits, the realignment lists by mean MAPQ), inversions from two
// pairs of records built from an inverted segment, the overlap helpers, the read counts of groups
// and the writers of the waiting calls.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/sv_syn_calls.h"
#include "algo/sv/sv_vcf_text.h"
#include "support/test_files.h"

namespace {

std::string randomBases(uint32_t seed, size_t n) {
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

class SvSynCalls : public ::testing::Test {
protected:
    // A record from its clipped and anchored bases in read orientation ('L': clip then anchor as
    // the read has them; 'R': anchor then clip).
    PointMtStruct record(char side, uint32_t pos, const std::string& clip, const std::string& anchor,
                         double mapq = 60, uint32_t reads = 10) {
        PointMtStruct r;
        r.side = side;
        packSequence(r, clip, anchor, pool);
        r.pos = pos;
        r.end = pos + 1;
        r.reads = reads;
        r.mapqSum = (uint32_t)(mapq * reads + 0.5);
        r.depth = 30;
        return r;
    }
    // Runs body with a writer over a temporary file; returns the record lines.
    template <typename F>
    std::string writing(F body) {
        const std::string path = testsupport::writeTemp("sv_syn_calls.vcf", "");
        FILE* f = std::fopen(path.c_str(), "w");
        SvVcfWriter w(f, path, nullptr);
        w.writeHeader("#H", "TUMOR", "");
        ctx.writer = &w;
        body();
        std::fclose(f);
        ctx.writer = nullptr;
        const std::string text = testsupport::readFile(path);
        return text.substr(text.find('\n') + 1);
    }
    void SetUp() override {
        ctx.records = &records;
        ctx.groups = &groups;
        ctx.minSVSize = 50;
        ctx.maxSVSize = 1000000;
    }

    SeqWordPool pool;
    PointMtMap records;
    std::vector<PMUGroup> groups;
    SynCallContext ctx;
    // The genome: G[200, 203) repeats G[100, 103), so a deletion of G[100, 200) leaves three bases
    // of micro-homology at its junction.
    std::string G = [] {
        std::string g = randomBases(7, 600);
        g.replace(200, 3, g.substr(100, 3));
        return g;
    }();
    // The right clip at the deletion's left flank, placed after the homology (anchor G[60, 103),
    // clip G[203, 233)), and the left clip at its right flank (clip G[70, 100), anchor G[200, 240)):
    // their reads agree three bases before the facing breakpoints (n = -3).
    PointMtStruct deletionR(uint32_t pos, double mapq = 60) {
        return record('R', pos, G.substr(203, 30), G.substr(60, 43), mapq);
    }
    PointMtStruct deletionL(uint32_t pos, double mapq = 60) {
        return record('L', pos, G.substr(70, 30), G.substr(200, 40), mapq);
    }
};

TEST_F(SvSynCalls, DeletionAtShiftMinusThree) {
    PointMtStruct R = deletionR(104), L = deletionL(201);
    const std::string lines = writing([&] { EXPECT_TRUE(callDelDup(R, L, "chr1", ctx, true)); });
    // H = L.pos + 4 = 205: POS 104, END 205.
    EXPECT_EQ(lines,
              "chr1\t104\t.\t" + G.substr(200, 1) +
                  "\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=101;SOMATIC;CIEND=-100,100;END=205\tGT\t./.\n");
    EXPECT_FALSE(isLive(R, groups));
    EXPECT_FALSE(isLive(L, groups));
    ASSERT_EQ(ctx.called.size(), 1u);
    EXPECT_EQ(ctx.called[0].bases, G.substr(60, 43) + G.substr(200, 40));
    EXPECT_EQ(ctx.called[0].offset, 43);
    EXPECT_EQ(ctx.callCounter, 1u);
    // Used records make no second call.
    EXPECT_FALSE(callDelDup(R, L, "chr1", ctx, true));
}

TEST_F(SvSynCalls, DeletionBelowMinSVSizeIsUsedButNotWritten) {
    // H = 141 + 4 = 145, 41 from R: size 41 < 50.
    PointMtStruct R = deletionR(104), L = deletionL(141);
    const std::string lines = writing([&] { EXPECT_TRUE(callDelDup(R, L, "chr1", ctx, true)); });
    EXPECT_EQ(lines, "");
    EXPECT_FALSE(isLive(R, groups));
    EXPECT_FALSE(isLive(L, groups));
    EXPECT_EQ(ctx.called.size(), 1u);
    EXPECT_EQ(ctx.callCounter, 0u);
}

TEST_F(SvSynCalls, RecordsThatDoNotAgreeOrHaveWrongSidesMakeNoCall) {
    PointMtStruct R = deletionR(104), L = record('L', 201, randomBases(3, 30), randomBases(4, 40));
    PointMtStruct L2 = deletionL(201), R2 = deletionR(104);
    writing([&] {
        EXPECT_FALSE(callDelDup(R, L, "chr1", ctx, true));
        EXPECT_FALSE(callDelDup(L2, R2, "chr1", ctx, true));  // the first must be the right clip
    });
    EXPECT_TRUE(isLive(R, groups));
    EXPECT_TRUE(isLive(L, groups));
    EXPECT_TRUE(ctx.called.empty());
}

TEST_F(SvSynCalls, PoorlyMappedDeletionsWaitForTheAligner) {
    const struct {
        double mapqR, mapqL;
        const char* list;  // "" written at once
        int orient;
    } cases[] = {{5.0, 5.0, "", 0}, {4.9, 4.9, "DD", 1}, {4.9, 5.0, "DS", -1}, {5.0, 4.9, "DS", 1}};
    for (const auto& c : cases) {
        SynCallContext local;
        local.records = &records;
        local.groups = &groups;
        local.minSVSize = 50;
        local.maxSVSize = 1000000;
        std::swap(ctx, local);
        PointMtStruct R = deletionR(104, c.mapqR), L = deletionL(201, c.mapqL);
        const std::string lines = writing([&] { EXPECT_TRUE(callDelDup(R, L, "chr1", ctx, true)); });
        std::swap(ctx, local);
        const std::string what = std::to_string(c.mapqR) + "/" + std::to_string(c.mapqL);
        if (!*c.list) {
            EXPECT_NE(lines, "") << what;
            EXPECT_TRUE(local.lists.empty()) << what;
            continue;
        }
        EXPECT_EQ(lines, "") << what;
        const std::vector<SVCallRecord>& list = std::string(c.list) == "DD" ? local.lists.DD : local.lists.DS;
        ASSERT_EQ(list.size(), 1u) << what;
        const SVCallRecord& r = list[0];
        EXPECT_EQ(r.orient, c.orient) << what;
        EXPECT_EQ(r.offsetA, -3) << what;
        EXPECT_EQ(r.contig, "chr1");
        EXPECT_EQ(r.reads, 10);
        if (std::string(c.list) == "DD") {
            EXPECT_EQ(r.seqA, G.substr(60, 43));
            EXPECT_EQ(r.seqB, G.substr(200, 40));
            EXPECT_EQ(r.posA, 104u);
            EXPECT_EQ(r.posB, 201u);
        } else if (c.mapqR < 5) {
            EXPECT_EQ(r.seqA, G.substr(60, 43));  // R's anchored bases
            EXPECT_EQ(r.posA, 201u);
            EXPECT_EQ(r.posB, 104u);
        } else {
            EXPECT_EQ(r.seqA, G.substr(200, 40));
            EXPECT_EQ(r.posA, 104u);
            EXPECT_EQ(r.posB, 201u);
        }
        EXPECT_TRUE(r.seqB.empty() == (std::string(c.list) == "DS")) << what;
    }
}

// The loops over a contig's records: a right clip before a left clip is a deletion, after it a
// duplication; each record takes part in one call only.
TEST_F(SvSynCalls, DeletionAndDuplicationLoops) {
    records["chr1"] = {deletionR(104), deletionL(201)};
    records["chr2"] = {deletionL(1000), deletionR(3000)};
    const std::string lines = writing([&] { runSyntheticCalls(ctx, false, true, 20); });
    EXPECT_NE(lines.find("chr1\t104\t.\t"), std::string::npos) << lines;
    EXPECT_NE(lines.find("SVTYPE=DEL;SVLEN=101"), std::string::npos) << lines;
    // H = 1004: POS 1004, END 3000.
    EXPECT_NE(lines.find("chr2\t1004\t.\t"), std::string::npos) << lines;
    EXPECT_NE(lines.find("SVTYPE=DUP;SVLEN=1996"), std::string::npos) << lines;
    EXPECT_EQ(ctx.callCounter, 2u);
    for (const auto& [contig, list] : records)
        for (const PointMtStruct& r : list) EXPECT_FALSE(isLive(r, groups)) << contig;
}

// An inversion of G[100, 200): A = G[0, 100) + rc(G[100, 200)) + G[200, ...). Each breakpoint shows
// a left- and a right-clip record at both ends of the segment.
class SvSynInversion : public SvSynCalls {
protected:
    std::string rc(const std::string& s) { return reverseComplement(s); }
    // L1, R1 near 100; L2, R2 near 200 (gap1, gap2 the distances within each pair).
    void makeRecords(uint32_t gap1, uint32_t gap2, double mapqFirst = 60, double mapqSecond = 60) {
        records["chr1"] = {
            record('L', 100, rc(G.substr(200, 40)), G.substr(100, 40), mapqFirst),
            record('R', 100 + gap1, rc(G.substr(160, 40)), G.substr(60, 40), mapqFirst),
            record('L', 200, rc(G.substr(100, 40)), G.substr(200, 40), mapqSecond),
            record('R', 200 + gap2, rc(G.substr(60, 40)), G.substr(160, 40), mapqSecond),
        };
    }
    std::string junction1() { return G.substr(60, 40) + rc(G.substr(160, 40)); }
    std::string junction2() { return rc(G.substr(100, 40)) + G.substr(200, 40); }
};

TEST_F(SvSynInversion, ClosePairsAreJoinedAndWritten) {
    makeRecords(0, 0);
    const std::string lines = writing([&] { runSyntheticCalls(ctx, true, false, 20); });
    EXPECT_EQ(lines, "chr1\t100\t.\t" + G.substr(100, 1) +
                         "\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=101;SOMATIC;CIEND=-100,100;END="
                         "201\tGT\t./.\n");
    ASSERT_EQ(ctx.called.size(), 2u);
    EXPECT_EQ(ctx.called[0].bases, junction1());
    EXPECT_EQ(ctx.called[0].offset, 40);
    EXPECT_EQ(ctx.called[1].bases, junction2());
    EXPECT_EQ(ctx.called[1].offset, 40);
    for (const PointMtStruct& r : records["chr1"]) EXPECT_FALSE(isLive(r, groups));
}

// Pairs 12 and 3 bases apart: the arms are joined from the whole reads, the second pair's first.
TEST_F(SvSynInversion, DistantFirstPairJoinsTheArms) {
    makeRecords(12, 3);
    std::vector<PointMtStruct>& list = records["chr1"];
    writing([&] { EXPECT_TRUE(callInversion(list, 0, 2, "chr1", ctx, false, false, 20)); });
    ASSERT_EQ(ctx.called.size(), 2u);
    EXPECT_EQ(ctx.called[0].bases, junction1());
    EXPECT_EQ(ctx.called[0].offset, 40);
    // Pairs further apart than the gap make no call.
    makeRecords(21, 0);
    writing([&] { EXPECT_FALSE(callInversion(records["chr1"], 0, 2, "chr1", ctx, false, false, 20)); });
    // Both pairs more than 10 apart make no call either.
    makeRecords(12, 12);
    writing([&] { EXPECT_FALSE(callInversion(records["chr1"], 0, 2, "chr1", ctx, false, false, 20)); });
}

TEST_F(SvSynInversion, PoorlyMappedBreakpointsWaitForTheAligner) {
    const struct {
        double first, second;
        const char* list;
        int orient;
    } cases[] = {{4, 60, "IS", -1}, {60, 4, "IS", 1}, {4, 4, "ID", 0}, {60, 60, "", 0}};
    for (const auto& c : cases) {
        SynCallContext local;
        local.records = &records;
        local.groups = &groups;
        local.minSVSize = 50;
        local.maxSVSize = 1000000;
        std::swap(ctx, local);
        makeRecords(0, 0, c.first, c.second);
        const std::string lines = writing([&] { runSyntheticCalls(ctx, true, false, 20); });
        std::swap(ctx, local);
        if (!*c.list) {
            EXPECT_TRUE(local.lists.empty());
            EXPECT_NE(lines, "");
            continue;
        }
        EXPECT_EQ(lines, "");
        const auto& list = std::string(c.list) == "IS" ? local.lists.IS : local.lists.ID;
        ASSERT_EQ(list.size(), 1u) << c.first << "/" << c.second;
        const SVCallRecord& r = list[0];
        EXPECT_EQ(r.orient, c.orient);
        EXPECT_EQ(r.reads, 40);
        // The first sequence stands for the reference around the first breakpoint, the second
        // around the second: both align where the breakpoints are.
        if (c.orient == 1) {
            EXPECT_EQ(r.seqA, G.substr(160, 80));
            EXPECT_EQ(r.offsetA, 40);
            EXPECT_EQ(r.posA, 200u);
            EXPECT_EQ(r.posB, 100u);
        } else {
            EXPECT_EQ(r.seqA, G.substr(60, 80));
            EXPECT_EQ(r.offsetA, 40);
            EXPECT_EQ(r.posA, 100u);
            EXPECT_EQ(r.posB, 200u);
        }
        if (c.orient == 0) {
            EXPECT_EQ(r.seqB, G.substr(160, 80));
            EXPECT_EQ(r.offsetB, 40);
        }
    }
}

// A breakpoint at base 20: the coverage window before it starts at position 0, which no coverage
// file holds; it is read from position 1 on.
TEST_F(SvSynInversion, CoverageNearTheContigStart) {
    const std::string dir = testsupport::sharedTempDir() + "/sv_syn_pileups_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    for (const char* name : {"sv_normal_pileup", "sv_tumor_pileup"}) {
        // Depth 10 (normal) and 5 (tumour) at every position of a 1000-base contig.
        std::string bytes;
        for (int p = 0; p < 1000; ++p) bytes += std::string(1, name[3] == 'n' ? '\x0a' : '\x05') + std::string(3, '\0');
        testsupport::writeFile(dir + "/" + name + "_chr1.bpu", bytes);
    }
    CoveragePileups pileups({dir + "/sv_normal_pileup", dir + "/sv_tumor_pileup"});
    ctx.pileups = &pileups;
    makeRecords(0, 0, 4, 60);
    for (PointMtStruct& r : records["chr1"]) r.pos -= 80;  // breakpoints at 20 and 120
    writing([&] { runSyntheticCalls(ctx, true, false, 20); });
    ASSERT_EQ(ctx.lists.IS.size(), 1u);
    const SVCallRecord& c = ctx.lists.IS[0];
    EXPECT_EQ(c.posA, 20u);
    // Positions 1 .. 69 over the window [1, 70).
    EXPECT_EQ(c.coverageA, (std::vector<float>{10.0f, 5.0f}));
    EXPECT_FLOAT_EQ(c.ratioA, 0.5f);
    std::filesystem::remove_all(dir);
}

TEST(SvSynHelpers, SuffixPrefixOverlap) {
    const struct {
        const char* s;
        const char* t;
        int count;
        int expected;
    } cases[] = {
        {"AAACGT", "CGTTT", 6, 3},   // t starts at s[3]: overlap "CGT"
        {"AAACGT", "GTTTT", 6, 2},
        {"AAACGT", "TTTTT", 6, 1},
        {"AAACGA", "CCCCC", 6, -1},  // no overlap
        {"ACGT", "ACGT", 4, -1},     // overlaps of 1 .. |t| - 1 only
    };
    for (const auto& c : cases) EXPECT_EQ(suffixPrefixOverlap(c.s, c.t, c.count), c.expected) << c.s << " " << c.t;
}

TEST(SvSynHelpers, CountGroupReadsCountsEachGroupOnce) {
    SeqWordPool pool;
    PointMtMap records;
    records["a"].resize(3);
    records["b"].resize(1);
    records["a"][0].reads = 5;
    records["a"][1].reads = 7;
    records["a"][2].reads = 11;
    records["b"][0].reads = 13;
    std::vector<PMUGroup> groups(1);
    groups[0].members = {{"a", 1}, {"b", 0}};
    records["a"][1].group = 0;
    records["b"][0].group = 0;
    EXPECT_EQ(countGroupReads(groups, records, {&records["a"][0]}), 5u);
    EXPECT_EQ(countGroupReads(groups, records, {&records["a"][1]}), 20u);
    EXPECT_EQ(countGroupReads(groups, records, {&records["a"][1], &records["b"][0], nullptr, &records["a"][2]}), 31u);
}

TEST_F(SvSynCalls, WritersOfWaitingCalls) {
    std::vector<SVCallRecord> inv(2), dd(2);
    inv[0].contig = "chr1";
    inv[0].posA = 500;
    inv[0].posB = 100;
    inv[0].ref = 'A';
    inv[1] = inv[0];
    inv[1].posA = 130;  // 31 bases: below MinSVSize
    dd[0].contig = "chr2";
    dd[0].posA = 1000;
    dd[0].posB = 5000;
    dd[0].offsetA = -3;  // e = 1004
    dd[0].orient = -1;
    dd[0].ref = 'C';
    dd[1] = dd[0];
    dd[1].orient = 1;  // c = 5000, d = 1000: e = 5004, d < c
    const std::string lines = writing([&] {
        writeInversionCalls(inv, *ctx.writer, "INV", ctx.callCounter, 50, 1000000);
        writeDelDupCalls(dd, *ctx.writer, ctx.callCounter, 50, 1000000);
    });
    EXPECT_EQ(lines,
              "chr1\t100\t.\tA\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=401;SOMATIC;CIEND=-100,"
              "100;END=501\tGT\t./.\n"
              "chr2\t1004\t.\tC\t<DUP>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DUP;SVLEN=3996;SOMATIC;CIEND=-100,"
              "100;END=5000\tGT\t./.\n"
              "chr2\t1000\t.\tC\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=4004;SOMATIC;CIEND=-100,"
              "100;END=5004\tGT\t./.\n");
    EXPECT_EQ(ctx.callCounter, 3u);
}

}  // namespace
