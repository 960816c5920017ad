// Covariate keys, read-group registry, counting and empirical qualities of the recalibration
// counting table.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/qcal/align_qual_base.h"
#include "algo/qcal/context_key_pair.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "support/test_files.h"

using namespace qcal;

namespace {

uint32_t el(int n, int op) { return (uint32_t)n << 4 | (uint32_t)op; }

// A read at pos with bases, qualities (raw) and cigar; owns its record.
struct TestRead {
    bam1_t* rec = bam_init1();
    std::unique_ptr<BAMRead> read;
    TestRead(int pos, const std::string& seq, const std::vector<uint8_t>& quals, std::vector<uint32_t> cigar,
             int flag, const ReadGroupInfo* rg) {
        int refLen = 0;
        for (uint32_t c : cigar)
            if (bam_cigar_type(bam_cigar_op(c)) & 2) refLen += (int)bam_cigar_oplen(c);
        EXPECT_EQ(0, bam_set_record(rec, "r", 1, flag, 0, pos, pos + refLen, 60, (int)cigar.size(), cigar.data(), -1,
                                    -1, 0, (int)seq.size(), seq.c_str(), (const char*)quals.data(), 0, nullptr));
        read = std::make_unique<BAMRead>(rec, rg, false, 0);
    }
    ~TestRead() { bam_destroy1(rec); }
};

// Brute-force empirical quality straight from the binomial model with lgamma.
double bruteEmpirical(uint64_t n, int maxQual, double prior, double errors) {
    const double N = n + 2.0, K = std::floor(errors + 0.5) + 1.0;
    const double B = (std::lgamma(N + 1) - std::lgamma(K + 1) - std::lgamma(N - K + 1)) / std::log(10.0);
    int best = 0;
    double bestPost = -DBL_MAX;
    for (int q = 0; q <= 60; ++q) {
        const int d = std::min(40, (int)std::fabs(q - prior));
        double pr = std::log10(0.9 * std::exp(-2.0 * d * d));
        if (!std::isfinite(pr)) pr = -DBL_MAX;
        double like = K * (-q / 10.0) + B + (N - K) * std::log10(1 - std::pow(10.0, -q / 10.0));
        if (!std::isfinite(like)) like = -DBL_MAX;
        if (q == 0 || like + pr > bestPost) {
            best = q;
            bestPost = like + pr;
        }
    }
    return std::min(maxQual, best);
}

}  // namespace

TEST(QcalContextKeys, ForwardReverseAndNonAcgt) {
    struct Case {
        const char* bases;
        int k;
        bool reverse;
        int first, count;
        std::vector<int> want;  // -1: no context (4^k)
    } cases[] = {
        {"ACGT", 2, false, 0, 4, {-1, 4, 9, 14}},
        // Reverse: complemented bases i..i+k-1, current base most significant.
        // offset 0: comp(A)=T(3)*4 + comp(C)=G(2) = 14; offset 1: G*4+C = 9; 2: C*4+A = 4; last none.
        {"ACGT", 2, true, 0, 4, {14, 9, 4, -1}},
        // N at offset 2 removes offsets 2 and 3 forward.
        {"ACNGTA", 2, false, 0, 6, {-1, 4, -1, -1, 14, 3}},
        // Reverse: offsets 1 and 2 lose their context.
        {"ACNGTA", 2, true, 0, 6, {}},
        // Region of 1 base shorter than k: nothing.
        {"ACGT", 2, false, 1, 1, {-1, -1, -1, -1}},
        // Region [1, 3): offset 2 only.
        {"ACGT", 2, false, 1, 2, {-1, -1, 9, -1}},
    };
    // Fill the reverse N case from the rule: offset 0: comp(A)*4 + comp(C) = 3*4+2 = 14; offsets 1,2
    // touch N; offset 3: comp(G)*4+comp(T) = 1*4+0 = 4; offset 4: comp(T)*4+comp(A) = 0*4+3 = 3; 5: none.
    cases[3].want = {14, -1, -1, 4, 3, -1};
    for (const Case& c : cases) {
        const int len = (int)std::strlen(c.bases);
        std::vector<int> keys(len);
        const int none = (1 << (2 * c.k));
        makeContextKeys(c.bases, len, c.k, none, c.first, c.count, c.reverse, keys.data());
        for (int i = 0; i < len; ++i)
            EXPECT_EQ(c.want[i] < 0 ? none : c.want[i], keys[i]) << c.bases << " rev " << c.reverse << " @" << i;
    }
}

// Applying a table takes both key lengths from one pass; it must give exactly the single-length
// keys, for either order of the lengths, both strands, non-ACGT bases and short or cut regions.
TEST(QcalContextKeys, PairEqualsTwoSingleLengthPasses) {
    std::mt19937 rng(7);
    const char letters[] = "ACGTacgtN*.";
    const std::pair<int, int> lengths[] = {{2, 3}, {3, 2}, {1, 4}, {3, 3}, {2, 8}};
    for (int trial = 0; trial < 400; ++trial) {
        const int len = (int)(rng() % 40);
        std::string bases;
        for (int i = 0; i < len; ++i) bases += letters[rng() % (rng() % 4 == 0 ? 11 : 4)];
        const int first = len ? (int)(rng() % (len + 1)) : 0;
        const int count = (int)(rng() % (len - first + 1));
        const bool reverse = rng() % 2;
        for (auto [kA, kB] : lengths) {
            std::vector<int> a(len), b(len), wantA(len), wantB(len);
            makeContextKeyPair(bases.data(), len, kA, kB, first, count, reverse, a.data(), b.data());
            makeContextKeys(bases.data(), len, kA, 1 << (2 * kA), first, count, reverse, wantA.data());
            makeContextKeys(bases.data(), len, kB, 1 << (2 * kB), first, count, reverse, wantB.data());
            EXPECT_EQ(wantA, a) << bases << " " << kA << "/" << kB << " rev " << reverse << " " << first << "+" << count;
            EXPECT_EQ(wantB, b) << bases << " " << kA << "/" << kB << " rev " << reverse << " " << first << "+" << count;
        }
    }
}

TEST(QcalContextKeys, TableTextRoundTrip) {
    for (int k : {2, 3}) {
        for (int c = 0; c < (1 << (2 * k)); ++c) {
            std::string text;
            for (int m = 0; m < k; ++m) text += kBaseLetters[(c >> (2 * m)) & 3];
            EXPECT_EQ(c, contextIndexOfText(text.c_str(), k));
        }
    }
    EXPECT_EQ(-1, contextIndexOfText("AN", 2));
    EXPECT_EQ(-1, contextIndexOfText("*A", 2));
}

TEST(QcalCycleKeys, DiscreteFlowAndErrors) {
    AlignQualBase t;
    const int M = t.maxCycle;
    std::string bases(150, 'A');
    std::vector<int> indel(150);
    const int* sub = nullptr;
    struct Case {
        bool second, reverse;
        int first, last;  // cycles of offsets 0 and 149
    } cases[] = {{false, false, 1, 150}, {false, true, 150, 1}, {true, false, -1, -150}, {true, true, -150, -1}};
    for (const Case& c : cases) {
        makeCycleKeys(bases.data(), 150, 0, c.second, c.reverse, M, -M, M, 2 * M + 1, t.cycleArrays.data(), &sub,
                      indel.data());
        EXPECT_EQ(c.first + M, sub[0]);
        EXPECT_EQ(c.last + M, sub[149]);
        for (int i : {0, 3, 146, 149}) EXPECT_EQ(2 * M + 1, indel[i]);
        EXPECT_EQ(sub[4], indel[4]);
    }
    std::string shortRead(8, 'A');
    makeCycleKeys(shortRead.data(), 8, 0, false, false, M, -M, M, 2 * M + 1, t.cycleArrays.data(), &sub, indel.data());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(2 * M + 1, indel[i]);

    std::string flow = "TACGTT";
    makeCycleKeys(flow.data(), 6, 6, false, false, M, -M, M, 2 * M + 1, t.cycleArrays.data(), &sub, indel.data());
    const int want[] = {1, 1, 1, 1, 2, 2};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(want[i] + M, sub[i]) << i;

    std::string longRead(M + 1, 'A');
    std::vector<int> big(M + 1);
    EXPECT_NE(std::string::npos,
              testsupport::errorOf([&] {
                  makeCycleKeys(longRead.data(), M + 1, 0, false, false, M, -M, M, 2 * M + 1, t.cycleArrays.data(),
                                &sub, big.data());
              }).find("Error: cycle 501 exceeding the maximum allowed: 500"));
    EXPECT_EQ("Error: the specified platform index 4 is not supported",
              testsupport::errorOf([&] {
                  makeCycleKeys(flow.data(), 6, 4, false, false, M, -M, M, 2 * M + 1, t.cycleArrays.data(), &sub,
                                indel.data());
              }));
}

TEST(QcalRegistry, PlatformsKeysAndLookups) {
    EXPECT_EQ(0, platformIndex("Illumina HiSeq"));
    EXPECT_EQ(1, platformIndex("solid"));
    EXPECT_EQ(2, platformIndex("PACBIO"));
    EXPECT_EQ(5, platformIndex("LS454"));
    EXPECT_EQ(-1, platformIndex("nanopore"));
    EXPECT_EQ(-1, platformIndex(nullptr));

    AlignQualBase t;
    const int a = t.getRGId("rgA", "unit1", "ILLUMINA");
    const int b = t.getRGId("rgB", "unit1", "illumina");  // same PU: same id and counts
    const int c = t.getRGId("rgC", nullptr, "ILLUMINA");
    const int p = t.getRGId("rgP", "unitP", "PACBIO");
    testing::internal::CaptureStderr();
    const int s = t.getRGId("rgS", nullptr, "SOLID");
    const std::string warn = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ("PUunit1", t.readGroups[a].key);
    EXPECT_EQ("RGrgC", t.readGroups[c].key);
    EXPECT_EQ("rgP", t.readGroups[p].key);
    EXPECT_EQ(-1, t.readGroups[s].platform);
    EXPECT_EQ("Warning: Unsupported platform: SOLID, no recalibration will be performed. \n", warn);
    EXPECT_EQ((std::vector<std::string>{"rgA", "rgB"}), t.aliases["PUunit1"]);
    const AlignQualBase& ct = t;
    EXPECT_EQ(p, ct.getRGId("rgP", "unitP", "PACBIO"));
    EXPECT_EQ(a, ct.getRGId("rgX", "unit1", "ILLUMINA"));
    EXPECT_EQ(-1, ct.getRGId("rgZ", nullptr, "ILLUMINA"));
}

TEST(QcalEmpiricalQuality, MatchesTheBinomialModel) {
    struct Case {
        uint64_t n;
        double prior, errors;
    } cases[] = {{0, 30, 0}, {1000, 30, 10}, {1000000, 20, 12345.6}, {50, 45, 0}, {10, 5, 9.5}, {3000000000ULL, 30, 3e6}};
    for (const Case& c : cases)
        EXPECT_EQ(bruteEmpirical(c.n, 93, c.prior, c.errors), calcEmpiricalQuality(c.n, 93, c.prior, c.errors))
            << c.n << " " << c.prior << " " << c.errors;
    EXPECT_GT(calcEmpiricalQuality(0, 93, 30, 0), 0.0);  // Q = 0 never wins
    EXPECT_EQ(20.0, calcEmpiricalQuality(1000000, 20, 40, 10000));  // capped at maxQual
    // Corrupt cells give numbers, not overflows.
    EXPECT_TRUE(std::isfinite(calcEmpiricalQuality(5, 93, 30, 1e300)));
    EXPECT_TRUE(std::isfinite(calcEmpiricalQuality(5, 93, NAN, 1)));
}

namespace {

struct CountFixture {
    MergedBAMHeader* header = nullptr;
    ReadGroupInfo rg;
    AlignQualBase table;
    std::vector<int> rgMap;
    CountFixture() {
        rg.id = "rg1";
        rg.platform = "ILLUMINA";
        rg.index = 0;
        rgMap.push_back(table.getRGId("rg1", nullptr, "ILLUMINA"));
    }
    void count(Read* r, const std::string& ref, std::vector<int> sites = {}) {
        Read* reads[1] = {r};
        table.countReads(0, (Locus)ref.size(), 0, ref.data(), sites.data(), (int)sites.size() / 2, reads, 1, 8,
                         (uint32_t)ref.size(), rgMap);
    }
    const QCalDataUnit* cells() const { return table.cells[0].get(); }
    const QCalDataUnit& total(int e) const { return cells()[table.sectionStart(e)]; }
    const QCalDataUnit& qual(int e, int q) const { return cells()[table.sectionStart(e) + 1 + q]; }
};

std::string refOf(int n) {
    std::string s;
    const char* pat = "ACGTTGCAAGCTTCGAGTCA";
    for (int i = 0; i < n; ++i) s += pat[(i * 7 + i / 3) % 20];
    return s;
}

}  // namespace

TEST(QcalCounting, CleanReadAddsObservationsOnly) {
    CountFixture f;
    const std::string ref = refOf(200);
    std::string seq = ref.substr(50, 60);
    std::vector<uint8_t> q(60, 30);
    q[5] = 5;         // below the counting floor
    seq[10] = 'N';    // not ACGT
    TestRead r(50, seq, q, {el(60, BAM_CMATCH)}, 0, &f.rg);
    f.count(r.read.get(), ref, {70, 71});  // known site at reference 70 = offset 20
    ASSERT_TRUE(f.cells());
    for (int e = 0; e < 3; ++e) {
        EXPECT_EQ(57u, f.total(e).observations) << e;
        EXPECT_EQ(0u, f.total(e).errors);
    }
    EXPECT_EQ(57u, f.qual(0, 30).observations);
    EXPECT_EQ(57u, f.qual(1, 78).observations);  // no BI/BD: 'N' = 78
    EXPECT_EQ(57u, f.qual(2, 78).observations);
}

TEST(QcalCounting, ConfidentMismatchKeepsAWholeError) {
    CountFixture f;
    const std::string ref = refOf(300);
    std::string seq = ref.substr(100, 100);
    seq[50] = seq[50] == 'A' ? 'C' : 'A';
    TestRead r(100, seq, std::vector<uint8_t>(100, 30), {el(100, BAM_CMATCH)}, 0, &f.rg);
    f.count(r.read.get(), ref);
    EXPECT_EQ(100u, f.total(0).observations);
    EXPECT_EQ((uint64_t)kErrorScale, f.total(0).errors);
    EXPECT_EQ((uint64_t)kErrorScale, f.qual(0, 30).errors);
    EXPECT_EQ(0u, f.total(1).errors);
}

TEST(QcalCounting, InsertionErrorSideFollowsStrand) {
    for (bool reverse : {false, true}) {
        CountFixture f;
        const std::string ref = refOf(300);
        // Bases 10 and 11 inserted.
        std::string seq = ref.substr(100, 10) + "GG" + ref.substr(110, 88);
        TestRead r(100, seq, std::vector<uint8_t>(100, 30), {el(10, BAM_CMATCH), el(2, BAM_CINS), el(88, BAM_CMATCH)},
                   reverse ? 0x10 : 0, &f.rg);
        f.count(r.read.get(), ref);
        // The whole error stays on one base unless BAQ spreads it; the total is one error either way.
        EXPECT_EQ((uint64_t)kErrorScale, f.total(1).errors) << reverse;
        EXPECT_EQ(0u, f.total(2).errors);
    }
}

// A known deletion of one A from a run of six: the site masks only the anchor base before the run,
// where a forward read carries its deletion error; a reverse read carries it on the first base after
// the deletion. The realignment cannot place the deletion inside the run, so both errors are spread
// evenly over the anchor, the five remaining A and the base after them (7 bases), and the masked
// anchor's share is dropped: each read counts 6/7. A recount of raw 0/1 errors would say 0 for the
// forward read and 1 for the reverse one, so known indels raise the counted indel errors whenever
// forward reads outnumber reverse ones near them.
TEST(QcalCounting, KnownDeletionErrorIsSpreadAcrossItsMask) {
    std::string ref = refOf(300);
    ref.replace(120, 6, "AAAAAA");  // the anchor at 119 is T
    const std::string seq = ref.substr(100, 20) + ref.substr(121, 59);
    const std::vector<uint32_t> cigar = {el(20, BAM_CMATCH), el(1, BAM_CDEL), el(59, BAM_CMATCH)};
    const double spread = 6.0 / 7.0 * kErrorScale;
    struct Case {
        bool reverse;
        std::vector<int> sites;
        double errors;
    };
    const Case cases[] = {{false, {119, 121}, spread}, {true, {119, 121}, spread},
                          {false, {}, (double)kErrorScale}, {true, {}, (double)kErrorScale}};
    for (const Case& c : cases) {
        CountFixture f;
        TestRead r(100, seq, std::vector<uint8_t>(seq.size(), 30), cigar, c.reverse ? 0x10 : 0, &f.rg);
        f.count(r.read.get(), ref, c.sites);
        ASSERT_TRUE(f.cells());
        EXPECT_EQ(seq.size() - c.sites.size() / 2, f.total(2).observations) << c.reverse;
        EXPECT_NEAR(c.errors, (double)f.total(2).errors, 2.0) << c.reverse << " sites " << c.sites.size();
        EXPECT_EQ(0u, f.total(1).errors);
    }
}

TEST(QcalCounting, HighQualitiesOnlyReachTheTotal) {
    CountFixture f;
    const std::string ref = refOf(200);
    TestRead r(20, ref.substr(20, 40), std::vector<uint8_t>(40, 94), {el(40, BAM_CMATCH)}, 0, &f.rg);
    f.count(r.read.get(), ref);
    EXPECT_EQ(40u, f.total(0).observations);
    uint64_t cellsObs = 0;
    for (int q = 0; q < kNumQual; ++q) cellsObs += f.qual(0, q).observations;
    EXPECT_EQ(0u, cellsObs);
}

TEST(QcalMerge, EitherOrderGivesTheSameCells) {
    auto fill = [](AlignQualBase& t, int salt) {
        t.cells[0].reset(t.newCells());
        for (size_t i = 0; i < t.cellsPerReadGroup; i += 97) {
            t.cells[0][i].observations = i * 3 + salt;
            t.cells[0][i].errors = i * 5 + salt;
        }
    };
    AlignQualBase main;
    main.getRGId("rg1", nullptr, "ILLUMINA");
    AlignQualBase a(main), b(main), a2(main), b2(main);
    fill(a, 1);
    fill(b, 7);
    fill(a2, 1);
    fill(b2, 7);
    AlignQualBase x(main), y(main);
    x.merge(a);
    x.merge(b);
    y.merge(b2);
    y.merge(a2);
    for (size_t i = 0; i < main.cellsPerReadGroup; ++i) {
        ASSERT_EQ(x.cells[0][i].observations, y.cells[0][i].observations);
        ASSERT_EQ(x.cells[0][i].errors, y.cells[0][i].errors);
    }
    EXPECT_FALSE(a.cells[0]);
    EXPECT_FALSE(b.cells[0]);
}

TEST(QcalBaq, SpreadsUncertainErrorsAndRefusesOneBase) {
    AlignQualBase t;
    const std::string ref = refOf(60);
    std::string seq = ref.substr(3, 40);
    std::vector<uint8_t> q(40, 30);
    std::vector<int> ind(40, 0), zero(40, 0);
    ind[20] = 1;
    std::vector<double> out0(40), out1(40), out2(40);
    const int* inds[3] = {ind.data(), zero.data(), zero.data()};
    double* outs[3] = {out0.data(), out1.data(), out2.data()};
    seq[20] = seq[20] == 'A' ? 'C' : 'A';
    std::vector<Op> ops = {{OP_M, 40}};
    ASSERT_FALSE(t.computeBAQ(40, q.data(), seq.data(), ref.data(), 46, ops, 0, 1, 3, false, inds, outs));
    EXPECT_EQ(1.0, out0[20]);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(t.computeBAQ(1, q.data(), seq.data(), ref.data(), 7, {{OP_M, 1}}, 0, 1, 3, false, inds, outs));
    EXPECT_EQ("Warning: query length is 1. Skip this read\n", testing::internal::GetCapturedStderr());
    EXPECT_TRUE(t.computeBAQ(40, q.data(), seq.data(), ref.data(), 46, ops, 0, 1, 3, true, inds, outs));
    // Qualities of reads without them (255) use the top emission entry.
    std::vector<uint8_t> absent(40, 255);
    EXPECT_FALSE(t.computeBAQ(40, absent.data(), seq.data(), ref.data(), 46, ops, 0, 1, 3, false, inds, outs));
}
