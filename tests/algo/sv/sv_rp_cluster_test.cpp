// The read-pair clustering: seeding and groups, chunk plans, the classification of a window's
// reads against their mate records, the junction test between records, the anchored-insertion
// pairing and the six resolution rules (gap rule, rescue distance, normal support, REF fallback,
// junctions between contigs), and a short write that ends the run.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/sv_rp_cluster.h"
#include "algo/sv/sv_rp_process.h"
#include "algo/sv/sv_rp_resolve.h"
#include "algo/sv/sv_vcf_text.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reference/locus.h"
#include "support/test_files.h"

namespace {

std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

class SvReadPairs : public ::testing::Test {
protected:
    PointMtStruct record(char side, uint32_t pos, uint32_t reads = 10, const std::string& clip = std::string(30, 'C'),
                         const std::string& anchor = std::string(40, 'G')) {
        PointMtStruct r;
        r.side = side;
        packSequence(r, clip, anchor, pool);
        r.pos = pos;
        r.reads = reads;
        r.mapqSum = 60 * reads;
        r.depth = 30;
        return r;
    }
    // Runs body with a writer over a temporary file; returns the lines written after the header.
    template <typename F>
    std::string writing(F body, FAHandle* ref = nullptr) {
        const std::string path = testsupport::writeTemp("sv_rp.vcf", "");
        FILE* f = std::fopen(path.c_str(), "w");
        SvVcfWriter w(f, path, ref);
        w.writeHeader("#H", "TUMOR", "");
        ctx.writer = &w;
        body();
        std::fclose(f);
        const std::string text = testsupport::readFile(path);
        return text.substr(text.find('\n') + 1);
    }
    BNDIndex junction(PointMtStruct& a, PointMtStruct& b, uint32_t c1 = 0, uint32_t c2 = 0) {
        BNDIndex j;
        j.first = &a;
        j.second = &b;
        j.contig1 = c1;
        j.contig2 = c2;
        j.pos1 = a.pos - (a.side == 'R');
        j.pos2 = b.pos - (b.side == 'R');
        j.count1 = j.count2 = 20;
        return j;
    }
    BNDMap mapOf(const BNDIndex& j) {
        BNDMap m;
        m["chr1"][0].push_back(std::make_unique<BNDIndex>(j));
        return m;
    }

    SeqWordPool pool;
    std::vector<PMUGroup> groups;
    QualScore score;
    BreakendCounts counts = makeBreakendCounts();
    int records = 0;
    std::vector<Contig> contigList = {{"chr1", 0, 3000000}, {"chr2", 0, 3000000}};
    std::vector<const Contig*> stageContigs = {&contigList[0], &contigList[1]};
    ResolveContext ctx = [this] {
        ResolveContext c;
        c.groups = &groups;
        c.score = &score;
        c.counts = &counts;
        c.contigs = &stageContigs;
        c.records = &records;
        return c;
    }();
};

TEST_F(SvReadPairs, SeedLength) {
    const struct {
        unsigned minMatch, seed;
    } cases[] = {{40, 20}, {18, 16}, {13, 12}, {21, 20}, {3, 0}};
    for (const auto& c : cases) EXPECT_EQ(clusterSeedLength(c.minMatch, 10), c.seed) << c.minMatch;
    EXPECT_EQ(clusterSeedLength(100, 40), 32u);
}

TEST_F(SvReadPairs, SeedingSkipsFewReadsAndGroupsByUpbound) {
    for (unsigned minReads : {2u, 5u}) {
        PointMtMap records;
        records["chr1"] = {record('R', 1000, 2), record('L', 1000, 9), record('R', 1000, 9), record('L', 1001, 9)};
        const ContigIndex index = {{"chr1", 0}};
        PointRefs points;
        PointGroupIndex groupsBy;
        seedPointRecords(records, index, 20, minReads, points, groupsBy);
        const PointGroupMap& r = groupsBy[1][0];
        ASSERT_EQ(r.size(), 1u);
        if (minReads == 2) {
            ASSERT_EQ(points.size(), 4u);
            // Two 'R' records at 1,000 form one group of two, the 'L' record between them is not
            // a member.
            EXPECT_EQ(r.at(1019), (std::pair<unsigned, unsigned short>{0, 2}));
        } else {
            ASSERT_EQ(points.size(), 3u);
            EXPECT_EQ(r.at(1019), (std::pair<unsigned, unsigned short>{1, 1}));
        }
        EXPECT_EQ(groupsBy[0][0].size(), 2u);  // 'L' at 1,499 and 1,500
        // Seeds: head, breakpoint (clipLen - seedLen/2 = 20) and tail.
        const PointMtStruct& s = *points.back();
        EXPECT_EQ(s.kmerOffset, 20);
        EXPECT_EQ(s.headKmer, packedBases(s.seq, 0, 20));
        EXPECT_EQ(s.kmer, packedBases(s.seq, 20, 20));
        EXPECT_EQ(s.tailKmer, packedBases(s.seq, 50, 20));
    }
}

TEST_F(SvReadPairs, FindPointGroupsBounds) {
    PointGroupMap g = {{1019, {0, 1}}, {1500, {1, 1}}, {2000, {2, 1}}};
    PointGroupMap::const_iterator hi, lo;
    ASSERT_TRUE(findPointGroups(g, hi, lo, 1000, 0, 2147483647, 520));  // [1001, 1521)
    EXPECT_EQ(lo->first, 1019u);
    EXPECT_EQ(std::distance(lo, hi), 2);
    EXPECT_FALSE(findPointGroups(g, hi, lo, 1000, 0, 1019, 520));  // high bound cuts all
    ASSERT_TRUE(findPointGroups(g, hi, lo, 1000, 1100, 2147483647, 520));
    EXPECT_EQ(lo->first, 1500u);
    EXPECT_FALSE(findPointGroups(g, hi, lo, 2000, 0, 2147483647, 520));  // from 2,001 on: none
    // Both edges of the reach: pos + 1 and pos + reach are in, pos and pos + reach + 1 are not.
    const PointGroupMap edges = {{1000, {0, 1}}, {1001, {1, 1}}, {1520, {2, 1}}, {1521, {3, 1}}};
    ASSERT_TRUE(findPointGroups(edges, hi, lo, 1000, 0, 2147483647, 520));
    EXPECT_EQ(lo->first, 1001u);
    EXPECT_EQ(std::prev(hi)->first, 1520u);
    EXPECT_EQ(std::distance(lo, hi), 2);
}

TEST_F(SvReadPairs, ChunksOfALongContig) {
    // Margin 620 (the largest span smaller), look-ahead 490, reach 620.
    const auto plans = planChunks(0, 2500000, 1000000, 1000, 620, 490, 620);
    ASSERT_EQ(plans.size(), 3u);
    EXPECT_EQ(plans[0].firstWindow, 0u);
    EXPECT_EQ(plans[2].chunkStart, 2000000u);
    EXPECT_EQ(plans[2].chunkEnd, 3000000u);
    EXPECT_EQ(plans[2].endClamp, 2500621u);
    EXPECT_EQ(plans[2].firstWindow, 1999380u);
    EXPECT_EQ(plans[2].lastWindow, 2499380u);
    EXPECT_EQ(plans[1].lastWindow, 2000380u);  // the last window before chunkEnd + 490
}

// A read and its mate record as the first pass writes them.
struct PairCase {
    const char* what;
    uint8_t mapq;
    uint16_t flag;
    Locus start;
    Locus mpos;
    std::string mates;  // mate lines (CHROM POS ID ... INFO), '|' between lines
    bool used;
    int orientationClass;
};

TEST_F(SvReadPairs, ClassifyPairRead) {
    // Mate records of read q1 at 1,100 (POS 1,101), as the first pass writes them from the mate.
    const std::string lead = "chr1\t1101\tq1\t*\t*\t";
    const std::string good = lead + "147\t*\tAR=0;TN=1;OR=0;aprrname=chr1;aprpos=5000;aprmapq=60;aprend=5100";
    const std::string later = lead + "147\t*\tAR=0;TN=1;OR=0;aprrname=chr1;aprpos=500;aprmapq=60;aprend=600";
    const std::string noMapq = lead + "147\t*\tAR=0;TN=1;OR=0;aprrname=chr1;aprpos=5000;aprend=5100";
    const std::string other = lead + "147\t*\tAR=0;TN=1;OR=0;aprrname=chr2;aprpos=500;aprmapq=60;aprend=600";
    const std::string before = "chr2" + good.substr(4);  // the same record on another contig
    const std::string same = lead + "131\t*\tAR=1;TN=1;OR=1;aprrname=chr1;aprpos=5000;aprmapq=60;aprend=5100";
    const uint16_t P = BAM_FPAIRED | BAM_FREAD1;
    const PairCase cases[] = {
        {"discordant pair from its first read", 60, P, 1100, 5000, good, true, 0},
        {"same strand", 60, P, 1100, 5000, same, true, 1},
        {"mate unmapped", 60, P | BAM_FMUNMAP, 1100, 0, "", true, 2},
        {"MAPQ 255", 255, P, 1100, 5000, good, false, 0},
        {"MAPQ below min_maq_sv", 5, P, 1100, 5000, good, false, 0},
        {"secondary", 60, P | BAM_FSECONDARY, 1100, 5000, good, false, 0},
        {"supplementary", 60, P | BAM_FSUPPLEMENTARY, 1100, 5000, good, false, 0},
        {"starts before the window", 60, P, 999, 5000, good, false, 0},
        {"not paired", 60, BAM_FREAD1, 1100, 5000, good, false, 0},
        {"unmapped", 60, P | BAM_FUNMAP, 1100, 5000, good, false, 0},
        {"mate record without aprmapq", 60, P, 1100, 5000, noMapq, false, 0},
        {"no mate record", 60, P, 1100, 5000, "", false, 0},
        {"two mate records with the read's name", 60, P, 1100, 5000, good + "|" + good, false, 0},
        {"pair on one contig from its second read", 60, P, 1100, 500, later, false, 0},
        {"mate on a contig sorting after", 60, P, 1100, 500, other, true, 0},
        {"mate record on another contig", 60, P, 1100, 5000, before, false, 0},
        {"mate record strand disagrees with AR", 60, P | BAM_FREVERSE, 1100, 5000, good, false, 1},
    };
    ReadGroupInfo tumour;
    tumour.sampleIndex = 1;
    for (const PairCase& c : cases) {
        Read read;
        read.name = "q1";
        read.mapq = c.mapq;
        read.flag = c.flag;
        read.start = c.start;
        read.end = c.start + 100;
        read.mpos = c.mpos;
        read.readGroup = &tumour;
        std::vector<std::string> lines;
        for (size_t from = 0; !c.mates.empty() && from <= c.mates.size();) {
            size_t bar = c.mates.find('|', from);
            if (bar == std::string::npos) bar = c.mates.size();
            lines.push_back(c.mates.substr(from, bar - from));
            from = bar + 1;
        }
        std::vector<std::vector<char>> buffers;
        std::vector<VCFCache::Event> events(lines.size());
        MateRecordsByName byName;
        for (size_t i = 0; i < lines.size(); ++i) {
            buffers.emplace_back(lines[i].begin(), lines[i].end());
            buffers.back().push_back(0);
            ASSERT_EQ(events[i].parse(buffers.back().data()), 0) << c.what;
        }
        for (const auto& e : events) byName[e.ID()].push_back(&e);
        const FilteredReadNames filtered;
        PairRead r;
        const char* name = classifyPairRead(read, 1000, 2000, "chr1", filtered, byName, 1, 6, r);
        EXPECT_EQ(name != nullptr, c.used) << c.what;
        if (name) {
            EXPECT_EQ(r.orientationClass, c.orientationClass) << c.what;
            EXPECT_EQ(r.isTumour, 1) << c.what;
        }
    }
    // A filtered name is not used.
    Read read;
    read.name = "q1";
    read.mapq = 60;
    read.flag = P | BAM_FMUNMAP;
    read.start = 1100;
    PairRead r;
    const FilteredReadNames filtered = {{"q1", {}}};
    EXPECT_EQ(classifyPairRead(read, 1000, 2000, "chr1", filtered, {}, 1, 6, r), nullptr);
}

// Records a ('R', read side) and b ('L', mate side) of one junction: a's clipped bases continue
// into b's anchored bases.
struct JunctionPair {
    PointMtStruct a, b;
};

class SvJunctionTest : public SvReadPairs {
protected:
    // One read x[20, 60) y[0, 40) seen as 'R' (anchored x, clipped y) and as 'L' (clipped
    // x[20, 60 - h), anchored from 60 - h): with h > 0 the 'L' breakpoint lies h bases early, so
    // the two ends share h bases.
    JunctionPair pair(uint32_t posA, uint32_t posB, int h = 0) {
        std::mt19937 rng(5);
        const std::string x = randomBases(rng, 60), y = randomBases(rng, 60), read = x + y;
        JunctionPair p;
        p.a = record('R', posA, 10, read.substr(60, 40), read.substr(20, 40));
        p.b = record('L', posB, 10, read.substr(20, 40 - h), read.substr(60 - h, 40 + h));
        return p;
    }
    std::unique_ptr<BNDIndex> test(const JunctionPair& p, unsigned minSize = 150) {
        RcKmerEntry rc;
        prepareReadSide(p.a, 20, rc);
        PointMtMap records;
        for (const PointMtStruct* r : {&p.a, &p.b}) {
            PointMtStruct& m = const_cast<PointMtStruct&>(*r);
            m.headKmer = packedBases(m.seq, 0, 20);
            m.kmerOffset = (int16_t)(m.clipLen - 10);
            m.kmer = packedBases(m.seq, (uint64_t)m.kmerOffset, 20);
            m.tailKmer = packedBases(m.seq, (uint64_t)(m.clipLen + m.refLen - 20), 20);
        }
        RPShared sh;
        sh.groups = &groups;
        sh.minSize = minSize;
        sh.seedLen = 20;
        return tryJunction(p.a, p.b, rc, 0, 0, sh);
    }
};

TEST_F(SvJunctionTest, DistanceAgainstMinSVSize) {
    EXPECT_EQ(test(pair(1000, 1150)), nullptr);  // 150 apart, MinSVSize 150
    auto j = test(pair(1000, 1151));
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->pos1, 999u);
    EXPECT_EQ(j->pos2, 1151u);
    EXPECT_EQ(j->shift, 0);
    EXPECT_EQ(j->count1 + j->count2, 80u);
}

TEST_F(SvJunctionTest, DeadRecordsAndShortSequencesGiveNone) {
    JunctionPair p = pair(1000, 5000);
    ASSERT_NE(test(p), nullptr);
    p.b.active = false;
    EXPECT_EQ(test(p), nullptr);
}

TEST_F(SvJunctionTest, OverlapBelowPositionOneIsDiscarded) {
    // Three bases of micro-homology: accepted at shift -3.
    JunctionPair p = pair(1000, 5000, 3);
    auto j = test(p);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->shift, -3);
    EXPECT_EQ(j->pos1, 999u - 3);
    // At pos 3 the read-side 'R' end would lie at -1: that shift is discarded and the search
    // goes on (no other shift fits these bases).
    p.a.pos = 3;
    auto k = test(p);
    EXPECT_EQ(k, nullptr);
}

TEST_F(SvReadPairs, AnchoredInsertionPairing) {
    const struct {
        const char* what;
        uint32_t posL;
        unsigned clipL;
        uint32_t normalR, normalL;
        bool found;
    } cases[] = {
        {"4 apart, one normal read", 1004, 30, 1, 0, true},
        {"two normal reads", 1004, 30, 1, 1, false},
        {"19 clipped bases", 1004, 19, 0, 0, false},
        {"11 apart", 1011, 30, 0, 0, false},
        {"10 apart", 1010, 30, 0, 0, true},
    };
    for (const auto& c : cases) {
        PointMtStruct R = record('R', 1000, 12, std::string(30, 'C'));
        PointMtStruct L = record('L', c.posL, 12, std::string(c.clipL, 'C'));
        AnchorSupportMaps anchors;
        anchors[1][0].first = &R;
        anchors[1][0].count1 = 12;
        anchors[1][0].count3 = c.normalR;
        anchors[0][1].first = &L;
        anchors[0][1].count1 = 12;
        anchors[0][1].count3 = c.normalL;
        std::map<unsigned, std::vector<BNDIndex>> out;
        pairAnchoredInsertions(anchors, 0, 10, 10, out);
        EXPECT_EQ(!out.empty(), c.found) << c.what;
        if (c.found) {
            ASSERT_EQ(out.begin()->first, 999u) << c.what;
            const BNDIndex& x = out.begin()->second.at(0);
            EXPECT_EQ(x.first, &R);
            EXPECT_EQ(x.second, &L);
            EXPECT_EQ(x.count1, 12u);
            EXPECT_EQ(x.count3 + x.count4, c.normalR + c.normalL);
        }
        // One map empty: no pairing.
        anchors[0].clear();
        out.clear();
        pairAnchoredInsertions(anchors, 0, 10, 10, out);
        EXPECT_TRUE(out.empty()) << c.what;
    }
}

TEST_F(SvReadPairs, GapRuleOfTheFirstJunctionPass) {
    const struct {
        uint32_t posL, posR;
        uint32_t tumourPairs;
        bool written, counted;
    } cases[] = {
        {5000, 4000, 0, true, false},   // d = 1,000: normal insert, written without counting
        {5600, 4000, 0, false, false},  // d = 1,600 without read pairs: left
        {5600, 4000, 5, true, true},    // with tumour read pairs: written and counted
        {4000, 4900, 0, true, false},   // d = -900 >= -500 - 500
        {4000, 5001, 0, false, false},  // d = -1,001
    };
    for (const auto& c : cases) {
        PointMtStruct L = record('L', c.posL, 10);
        PointMtStruct R = record('R', c.posR, 10);
        BNDIndex j = junction(L, R);
        j.count3 = c.tumourPairs;
        counts = makeBreakendCounts();
        const BNDMap m = mapOf(j);
        const std::string text = writing([&] { resolveJunctions(m, ctx, true); });
        EXPECT_EQ(!text.empty(), c.written) << c.posL << " " << c.posR;
        EXPECT_EQ(!counts[0].empty(), c.counted) << c.posL << " " << c.posR;
        EXPECT_EQ(isLive(L, groups), !c.written);
    }
    // Two 'L' records never take the gap rule; the second pass writes them.
    PointMtStruct a = record('L', 5000), b = record('L', 4000);
    const BNDMap m = mapOf(junction(a, b));
    EXPECT_EQ(writing([&] { resolveJunctions(m, ctx, true); }), "");
    EXPECT_NE(writing([&] { resolveJunctions(m, ctx, false); }), "");
}

TEST_F(SvReadPairs, RescueWithinThreeHundredBases) {
    for (uint32_t gap : {299u, 300u}) {
        counts = makeBreakendCounts();
        counts[1]["chr1"][10000 + gap] = 1;  // a counted 'R' end ahead of the 'L' end at 10,000
        PointMtStruct L = record('L', 10000), R = record('L', 50000);
        const BNDMap m = mapOf(junction(L, R));
        const std::string text = writing([&] { rescueJunctions(m, ctx); });
        EXPECT_EQ(!text.empty(), gap < 300) << gap;
    }
    // A junction with tumour read pairs is not rescued.
    counts[1]["chr1"][10000] = 1;
    PointMtStruct L = record('L', 10000), R = record('L', 50000);
    BNDIndex j = junction(L, R);
    j.count3 = 1;
    const BNDMap m = mapOf(j);
    EXPECT_EQ(writing([&] { rescueJunctions(m, ctx); }), "");
}

TEST_F(SvReadPairs, InsertionNormalSupport) {
    for (uint32_t normal2 : {0u, 1u}) {
        PointMtStruct R = record('R', 1000), L = record('L', 1004);
        BNDIndex x = junction(R, L);
        x.pos1 = 999;
        x.count1 = x.count2 = 12;
        x.count3 = 1;
        x.count4 = normal2;
        INSMap m;
        m["chr1"][999].push_back(x);
        const std::string text = writing([&] { resolveInsertions(m, ctx, true); });
        EXPECT_EQ(!text.empty(), normal2 == 0) << normal2;
    }
    EXPECT_EQ(records, 1);
}

TEST_F(SvReadPairs, InsertionRefWithoutReference) {
    // 'R' record: seq holds the reverse complement of anchored-then-clipped; its last base is the
    // complement of the first anchored base.
    PointMtStruct R = record('R', 1000, 10, std::string(30, 'C'), "T" + std::string(39, 'G'));
    PointMtStruct L = record('L', 1004);
    BNDIndex x = junction(R, L);
    x.pos1 = 999;
    INSMap m;
    m["chr1"][999].push_back(x);
    const std::string text = writing([&] { resolveInsertions(m, ctx, false); });
    EXPECT_EQ(text.substr(0, 17), "chr1\t999\t.\tT\t<INS") << text;
}

TEST_F(SvReadPairs, JunctionBetweenContigs) {
    PointMtStruct L = record('L', 5000, 10), R = record('R', 7001, 10);
    BNDIndex j = junction(L, R, 0, 1);
    j.count3 = 5;
    const BNDMap m = mapOf(j);
    const std::string text = writing([&] { resolveJunctions(m, ctx, true); });
    const auto lines = testsupport::splitLines(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_NE(lines[1].find("chr2\t7000\t"), std::string::npos) << text;
    EXPECT_NE(lines[1].find("[chr1:5000["), std::string::npos) << text;
    // No span term: MAPQ 60 (11) + refLen 40 (2) + match 20 (14) + 5 tumour pairs (16) + 10 reads (1).
    EXPECT_NE(lines[0].find("\t44\tPASS\t"), std::string::npos) << text;
}

// A file size limit below what the records need: the resolution fails naming the file. Run in a
// child, whose limit does not reach the test.
TEST_F(SvReadPairs, ShortWriteEndsTheRun) {
    const std::string path = testsupport::writeTemp("sv_rp_limit.vcf", "");
    const std::string message = path + ".message";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        FILE* m = std::fopen(message.c_str(), "w");
        rlimit limit{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int status = 0;
        try {
            FILE* f = std::fopen(path.c_str(), "w");
            std::setvbuf(f, nullptr, _IONBF, 0);
            SvVcfWriter w(f, path, nullptr);
            ctx.writer = &w;
            INSMap ins;
            std::vector<PointMtStruct> recs;
            recs.reserve(40);
            for (uint32_t i = 0; i < 20; ++i) {
                recs.push_back(record('R', 1000 + 100 * i));
                recs.push_back(record('L', 1004 + 100 * i));
                BNDIndex x = junction(recs[recs.size() - 2], recs.back());
                x.pos1 = 999 + 100 * i;
                ins["chr1"][x.pos1].push_back(x);
            }
            resolveInsertions(ins, ctx, false);
        } catch (const std::exception& e) {
            std::fprintf(m, "%.200s", e.what());
            status = 3;
        }
        std::fclose(m);
        ::_exit(status);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_NE(testsupport::readFile(message).find("Failed to write file " + path), std::string::npos)
        << testsupport::readFile(message);
}

}  // namespace
