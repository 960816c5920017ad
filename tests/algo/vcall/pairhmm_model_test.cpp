/*
 * Checks what the pair-HMM read models feed to an engine and how they treat its results, without
 * running any alignment. A recording engine takes the place of a real one and keeps each set of
 * qualities that a model passes to it. Most quality checks build a read in a fixture, take a view
 * of it, let a model prepare that view and then look at the recorded values. Configuration, lookup
 * tables, repeat measures and the final pass over a row of likelihoods are checked directly on the
 * models.
 */
#include "algo/vcall/pairhmm_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Records what a read model hands to an engine.
struct Prior {
    // Qualities are widened from uint8_t to int, so a failing check prints numbers instead of
    // characters.
    int readLen, pos, bq, iq, dq, gcp;
};
// Entries are appended in call order, so the tests' use of p[i] for clip offset i relies on the
// model making one setPrior call per base, in ascending position.
struct RecordingEngine : PairHMM::Engine {
    std::vector<Prior> priors;
    void setPrior(int readLen, int pos, uint8_t bq, uint8_t iq, uint8_t dq, uint8_t gcp) override {
        priors.push_back({readLen, pos, bq, iq, dq, gcp});
    }
    double compute(int, const char*, int, const char*, bool) override { return 0; }
};

struct ReadFixture {
    std::string bases;
    std::vector<uint8_t> quals;
    std::string bi, bd;
    // The view borrows the fixture's buffers: the fixture must outlive it, and a view taken before
    // a string is reassigned must not be used afterwards. The clip is half-open, [soff, eoff), and
    // a negative eoff means the whole read.
    PairHMMRead view(int soff = 0, int eoff = -1) const {
        PairHMMRead r;
        r.name = "read1";
        r.bases = bases.c_str();
        r.quals = quals.data();
        // An empty string becomes a null pointer, which is how a model learns that the read has no
        // such tag.
        r.insQuals = bi.empty() ? nullptr : bi.c_str();
        r.delQuals = bd.empty() ? nullptr : bd.c_str();
        r.mapq = 60;
        r.soff = soff;
        r.eoff = eoff < 0 ? static_cast<int>(bases.size()) : eoff;
        // The start locus stays 100 whatever soff is, so view(1, 4) covers loci 100 to 103, end
        // excluded.
        r.sloc = 100;
        r.eloc = 100 + (r.eoff - r.soff);
        return r;
    }
};

// The engine is sized before setRead, with the model itself stating through priorLength how much
// room its priors need. Each call uses a new engine, so no entries remain from an earlier read.
std::vector<Prior> priorsOf(const PairHMM::Model& m, const PairHMMRead& r) {
    RecordingEngine e;
    e.resize(r.length(), 10, m.priorLength(r.length()));
    m.setRead(r, &e, false);
    return e.priors;
}

// An empty messages string requires that nothing at all is written to stderr.
struct ConfigureCase {
    std::map<std::string, double> params;
    bool ok;
    std::string messages;
};

TEST(PairHMMModel, HaploConfigureMessagesAndFields) {
    // Integer keys tolerate a tiny rounding error but not a real fraction, and an unknown key is
    // ignored without failing. In the last case the map iterates delQualCap before insQualCap, yet
    // the messages come the other way round: their order is the model's, not the map's.
    const std::vector<ConfigureCase> cases = {
        {{{"insQualCap", 12.5}}, false, "PairHMM param insQualCap value 12.500000 is not an integer\n"},
        {{{"insQualCap", 300}}, false, "PairHMM param insQualCap value 300.000000 is out of range\n"},
        {{{"insQualCap", 30.0000000001}}, true, ""},
        {{{"noSuchKey", 1.5}}, true, ""},
        {{{"baseQualThresh", -1}}, false, "PairHMM param baseQualThresh value -1.000000 is out of range\n"},
        {{{"log10MismapRate", INFINITY}}, false, "PairHMM param log10MismapRate value inf is out of range\n"},
        {{{"log10MismapRate", NAN}}, false, "PairHMM param log10MismapRate value nan is out of range\n"},
        {{{"filterPoorlyModeledRead", 3e9}}, false,
         "PairHMM param filterPoorlyModeledRead value 3000000000.000000 is out of range\n"},
        // Each key on its own: both failures reported in key order, good keys still applied.
        {{{"delQualCap", 7.25}, {"insQualCap", 256}, {"constantGCP", 12}}, false,
         "PairHMM param insQualCap value 256.000000 is out of range\n"
         "PairHMM param delQualCap value 7.250000 is not an integer\n"},
    };
    for (const auto& c : cases) {
        HaploModel m(0);
        // GoogleTest allows one stderr capture at a time, so each capture has to be fetched before
        // the next begins.
        testing::internal::CaptureStderr();
        bool ok = m.configure(c.params);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);
        EXPECT_EQ(ok, c.ok) << c.messages;
    }
    HaploModel m(0);
    testing::internal::CaptureStderr();
    m.configure({{"insQualCap", 12.5}, {"delQualCap", 30.0000000001}, {"constantGCP", 12},
                 {"log10MismapRate", -3.25}, {"filterPoorlyModeledRead", 0}, {"mapQualCap", 41}});
    testing::internal::GetCapturedStderr();
    // The rejected 12.5 leaves the default of 255 in place, while the valid keys of the same call
    // take effect.
    EXPECT_EQ(m.insQualCap, 255);
    EXPECT_EQ(m.delQualCap, 30);
    EXPECT_EQ(m.constantGCP, 12);
    EXPECT_EQ(m.mapQualCap, 41);
    EXPECT_EQ(m.log10MismapRate, -3.25);
    EXPECT_EQ(m.filterPoorlyModeledRead, 0);
}

// Row model - 1 holds the caps for that model number, indexed by the repeat count; model 0 has no
// table and so no cap.
TEST(PairHMMModel, RepeatCapTables) {
    const std::vector<std::vector<int>> want = {
        {40, 40, 39, 38, 37, 36, 34, 32, 28, 23, 17, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10},
        {40, 40, 40, 39, 39, 39, 38, 38, 37, 37, 36, 35, 34, 33, 32, 30, 28, 26, 23, 20, 17},
        {40, 40, 40, 40, 39, 39, 39, 39, 39, 38, 38, 38, 37, 37, 37, 36, 36, 35, 34, 33, 33},
    };
    EXPECT_TRUE(HaploModel(0).repeatIndelCap.empty());
    for (int model = 1; model <= 3; ++model) {
        HaploModel h(model);
        EXPECT_EQ(std::vector<int>(h.repeatIndelCap.begin(), h.repeatIndelCap.end()), want[model - 1]) << model;
    }
    HaploModel m(2);
    EXPECT_TRUE(m.configure({{"pcrErrorRate", 1.0}}));
    // Setting the rate rebuilds the table: entry 10 was 36 under model 2 and is 17 under model 1.
    // A rate of 0 empties it again.
    EXPECT_EQ(m.repeatIndelCap[10], 17);
    EXPECT_TRUE(m.configure({{"pcrErrorRate", 0.0}}));
    EXPECT_TRUE(m.repeatIndelCap.empty());
}

TEST(PairHMMModel, IndelGapOpenTableAndHomopolymers) {
    IndelModel m(45, 10);
    std::vector<int> t(m.gapOpenByRun.begin(), m.gapOpenByRun.end());
    // The index is the homopolymer run length: 45 up to a run of 3, then one less per extra base,
    // down to 30.
    EXPECT_EQ(t, (std::vector<int>{45, 45, 45, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 30}));

    ReadFixture f;
    f.bases = "ACCCCCCG" + std::string(25, 'T') + "A";
    f.quals.assign(f.bases.size(), 33);
    auto p = priorsOf(m, f.view());
    ASSERT_EQ(p.size(), f.bases.size());
    EXPECT_EQ(p[0].iq, 45);
    // The six C's all get the value for their whole run, entry 6 of the table, 42, wherever they
    // stand in it.
    for (int i = 1; i <= 6; ++i) {
        EXPECT_EQ(p[i].iq, 42);
        EXPECT_EQ(p[i].dq, 42);
    }
    // A run of 25 is longer than the table, so it takes the last entry, 30.
    for (int i = 8; i < 33; ++i) EXPECT_EQ(p[i].iq, 30);
    EXPECT_EQ(p[0].bq, 33);
    EXPECT_EQ(p[0].gcp, 10);
    EXPECT_EQ(p[3].pos, 3);
    EXPECT_EQ(p[3].readLen, static_cast<int>(f.bases.size()));

    // "BI" alone is not enough: homopolymer qualities again. Both: the tag values.
    f.bi = std::string(f.bases.size(), '5');  // quality 20
    EXPECT_EQ(priorsOf(m, f.view())[2].iq, 42);
    f.bd = std::string(f.bases.size(), '?');  // quality 30
    // Recorded entries count from the clip's start, so p[0] is read offset 2.
    p = priorsOf(m, f.view(2, 6));
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].iq, 20);
    EXPECT_EQ(p[0].dq, 30);
    // Out-of-range tag characters are masked to seven bits.
    f.bi[2] = static_cast<char>(33 + 200);
    // 200 & 0x7f is 72.
    EXPECT_EQ(priorsOf(m, f.view(2, 6))[0].iq, 200 & 0x7f);
}

// The base qualities sit on both sides of the threshold: 17 drops to 6 while 18 passes unchanged.
TEST(PairHMMModel, HaploBaseAndIndelQualities) {
    HaploModel m(0);
    ReadFixture f;
    f.bases = "ACGTACGTAC";
    f.quals = {17, 18, 40, 40, 2, 30, 30, 30, 30, 30};
    PairHMMRead r = f.view();
    r.mapq = 30;
    auto p = priorsOf(m, r);
    EXPECT_EQ(p[0].bq, 6);   // below baseQualThresh
    EXPECT_EQ(p[1].bq, 18);
    EXPECT_EQ(p[2].bq, 30);  // capped by the mapping quality
    EXPECT_EQ(p[4].bq, 6);
    EXPECT_EQ(p[0].iq, 45);  // no "BI"/"BD": 'N'
    EXPECT_EQ(p[0].dq, 45);
    EXPECT_EQ(p[0].gcp, 10);

    m.configure({{"mapQualCap", 35}, {"insQualCap", 20}, {"delQualCap", 3}});
    p = priorsOf(m, r);
    // The read's mapq is still 30, yet 40 now comes down to 35: a configured mapQualCap takes the
    // place of the mapping quality instead of adding a second limit.
    EXPECT_EQ(p[2].bq, 35);
    EXPECT_EQ(p[0].iq, 20);
    EXPECT_EQ(p[0].dq, 6);  // never below 6

    // Mate-merged qualities replace the read's own.
    r.mergeQuals = [](uint8_t* scratch, const PairHMMRead& rd) -> const uint8_t* {
        // The callback fills scratch by clip offset, one value per base of the clip. 25 passes
        // both the threshold and the cap of 35, so p[0] shows it unchanged, while the 0 is raised
        // to 6.
        for (int i = 0; i < rd.length(); ++i) scratch[i] = 25;
        scratch[3] = 0;
        return scratch;
    };
    p = priorsOf(m, r);
    EXPECT_EQ(p[0].bq, 25);
    EXPECT_EQ(p[3].bq, 6);
}

TEST(PairHMMModel, TandemRepeatMeasure) {
    // k is the unit length, c the copies starting at i + 1 and n the copies ending at i. In
    // "ACACACAC" at 0, the rest is CACACAC, which holds CA three times, and no CA ends at 0,
    // giving {2, 3, 0}.
    struct C { const char* b; int i; HaploModel::Repeat want; };
    const C cases[] = {
        {"ACACACAC", 0, {2, 3, 0}},
        {"AAAAT", 1, {1, 2, 2}},
        {"GATTACA", 2, {1, 1, 1}},       // no repeat: k = 1, c = 1, one 'T' ends at i
        {"CAGCAGCAGCAGT", 2, {3, 3, 1}},  // CAG x3 follows, one CAG ends at i
        {"ACGTTT", 3, {1, 2, 1}},
        {"ACGT", 2, {1, 1, 0}},          // i = R - 2: only k = 1 is considered, and it does not fit twice
    };
    for (const auto& c : cases) {
        auto r = HaploModel::measureRepeat(c.b, static_cast<int>(std::strlen(c.b)), c.i);
        EXPECT_EQ(r.k, c.want.k) << c.b << " " << c.i;
        EXPECT_EQ(r.c, c.want.c) << c.b << " " << c.i;
        EXPECT_EQ(r.n, c.want.n) << c.b << " " << c.i;
    }
    // The cap applies through setRead: a long homopolymer gets the table value of c + n.
    HaploModel m(1);
    ReadFixture f;
    f.bases = "G" + std::string(14, 'A') + "C";
    f.quals.assign(f.bases.size(), 30);
    // 'N' is quality 45, above the table's highest entry of 40, so any lower value must come from
    // the cap.
    f.bi = f.bd = std::string(f.bases.size(), 'N');
    auto p = priorsOf(m, f.view());
    EXPECT_EQ(p[0].iq, 10);    // 14 A's follow: c + n = 14, cap 10
    EXPECT_EQ(p[13].dq, 10);   // 13 A's end at i: c + n = 14
    EXPECT_EQ(p[14].iq, 40);   // no repeat after i: c + n = 1
    EXPECT_EQ(p[15].iq, 45);   // the last position is never capped
}

// The whole-clip pass gives at every position what the one-position measure gives: clips of one,
// two and four letters (long runs, tandem units of every length up to eight and past it, units
// that reach the clip's end), lengths from 1 up, one scratch reused across clips of every length.
TEST(PairHMMModel, RepeatsOfAWholeClipMatchTheMeasureAtEachPosition) {
    // The seed is fixed and letters are drawn with a plain modulo, so a failing clip comes back on
    // every run.
    std::mt19937 rng(7);
    std::vector<uint8_t> scratch;
    std::vector<std::string> clips = {"A", "AC", "AAAAAAAAAAAAAAAAAAAA", "ACGTACGTACGTACGTACGTA", "CAGCAGCAGCAGT",
                                      "ACGTTGCAACGTTGCAACGTTGCAAC", "ACGTTGCAAACGTTGCAA", "TTACGTACGACGTACG"};
    std::vector<int> lengths;
    for (int R = 1; R <= 48; ++R) lengths.push_back(R);
    lengths.insert(lengths.end(), {100, 151, 300});  // runs that later positions reuse
    for (const char* letters : {"A", "AC", "ACGT"})
        for (int R : lengths)
            for (int rep = 0; rep < 4; ++rep) {
                std::string b(static_cast<size_t>(R), 'A');
                for (char& x : b) x = letters[rng() % std::strlen(letters)];
                clips.push_back(b);
            }
    // Lengths climb to 300 and fall back to 1 for the next alphabet, so short clips also meet
    // scratch left over from long ones.
    for (const std::string& b : clips) {
        const int R = static_cast<int>(b.size());
        std::vector<HaploModel::Repeat> got(b.size());
        HaploModel::measureRepeats(b.data(), R, scratch, got.data());
        // The last position has no base after it and is not compared; a clip of one base only
        // checks that the pass runs.
        for (int i = 0; i + 1 < R; ++i) {
            const HaploModel::Repeat want = HaploModel::measureRepeat(b.data(), R, i);
            ASSERT_EQ(got[i].k, want.k) << b << " " << i;
            ASSERT_EQ(got[i].c, want.c) << b << " " << i;
            ASSERT_EQ(got[i].n, want.n) << b << " " << i;
        }
    }
}

// The floor lies 4.5 below the best non-reference value: with -10, -2, -20 and reference 0 it is
// -6.5, and the reference entry is raised to it too. A flagged read gets NaN in its first entry
// only, and a NaN already in the row is skipped and kept.
TEST(PairHMMModel, FinishReadFloorsAndFlags) {
    struct C {
        std::vector<double> row;
        int ref, R, filter;
        std::vector<double> want;  // NaN where the read is flagged
    };
    const double nan = NAN;
    const std::vector<C> cases = {
        {{-10, -2, -20}, 0, 150, 1, {-6.5, -2, -6.5}},
        {{-9, -12}, -1, 150, 1, {nan, -12}},
        {{-4.5, -4.6}, -1, 40, 1, {nan, -4.6}},
        {{-3.9, -40}, -1, 40, 1, {-3.9, -8.4}},
        {{-9, -12}, -1, 150, 0, {-9, -12}},
        {{-1, nan, -3}, -1, 100, 1, {-1, nan, -3}},
        {{-30, -1}, 1, 150, 1, {-30, -1}},  // the reference counts for the flag, not for the floor
        {{-1}, 0, 150, 1, {-1}},            // only the reference
        {{-20}, 0, 150, 1, {nan}},
    };
    HaploModel m(0);
    for (const auto& c : cases) {
        m.filterPoorlyModeledRead = c.filter;
        ReadFixture f;
        f.bases = std::string(c.R, 'A');
        PairHMMRead r = f.view();
        std::vector<double> row = c.row;
        m.finishRead(r, row.data(), static_cast<int>(row.size()), c.ref);
        for (size_t h = 0; h < row.size(); ++h) {
            // NaN never compares equal, even to itself, so it needs its own check.
            if (std::isnan(c.want[h]))
                EXPECT_TRUE(std::isnan(row[h])) << h;
            else
                EXPECT_DOUBLE_EQ(row[h], c.want[h]) << h;
        }
    }
}

TEST(PairHMMModel, TumorNormalRoutesKeysAndReads) {
    TumorNormalModel m(0, 1);
    EXPECT_EQ(m.normal.mapQualCap, 60);
    EXPECT_EQ(m.tumor.mapQualCap, 0);
    EXPECT_TRUE(m.configure({{"tumor:mapQualCap", 50}}));
    EXPECT_EQ(m.tumor.mapQualCap, 50);
    EXPECT_EQ(m.normal.mapQualCap, 60);
    // A key without a prefix goes to both models and replaces what a prefixed key set earlier.
    EXPECT_TRUE(m.configure({{"mapQualCap", 40}}));
    EXPECT_EQ(m.tumor.mapQualCap, 40);
    EXPECT_EQ(m.normal.mapQualCap, 40);
    EXPECT_TRUE(m.configure({{"normal:pcrErrorRate", 3.0}}));
    EXPECT_EQ(m.tumor.pcrErrorRate, 0.0);
    EXPECT_EQ(m.normal.pcrErrorRate, 3.0);
    // Keys are visited in ascending order: "pcrErrorRate" comes after "normal:pcrErrorRate" and wins.
    EXPECT_TRUE(m.configure({{"pcrErrorRate", 2.0}, {"normal:pcrErrorRate", 3.0}}));
    EXPECT_EQ(m.tumor.pcrErrorRate, 2.0);
    EXPECT_EQ(m.normal.pcrErrorRate, 2.0);
    // A failing tumor key stops before the normal model is configured.
    testing::internal::CaptureStderr();
    // "normal:" sorts ahead of "tumor:" in the map, yet the normal value is not applied: the tumor
    // model takes its keys first, and its failure ends the call.
    EXPECT_FALSE(m.configure({{"tumor:insQualCap", 1.5}, {"normal:insQualCap", 20}}));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.normal.insQualCap, 255);

    ReadFixture f;
    f.bases = "ACGT";
    f.quals = {50, 50, 50, 50};
    PairHMMRead r = f.view();
    // A mapq of 70 is above the base quality of 50, so only a configured cap can lower it.
    r.mapq = 70;
    r.sample = 1;
    EXPECT_EQ(priorsOf(m, r)[0].bq, 40);
    r.sample = 0;
    EXPECT_EQ(priorsOf(m, r)[0].bq, 40);
    // Both caps were 40 until now, so this step tells the models apart: sample 1 reads the normal
    // model, whose cap of 0 leaves the mapping quality as the limit and 50 unchanged.
    m.configure({{"normal:mapQualCap", 0}});
    r.sample = 1;
    EXPECT_EQ(priorsOf(m, r)[0].bq, 50);
}

TEST(PairHMMModel, DebugLine) {
    ReadFixture f;
    f.bases = "AACGT";
    f.quals = {30, 31, 32, 33, 34};
    IndelModel m(45, 10);
    RecordingEngine e;
    e.resize(5, 5, 5);
    testing::internal::CaptureStderr();
    m.setRead(f.view(1, 4), &e, true);
    // Loci print 1-based with an inclusive end, so [100, 103) becomes 101-103. Base qualities
    // print as character 33 + q, 31 giving '@', and absent indel tags show as 'N'.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read1\t101-103\tACG\t@AB\tNNN\tNNN\n");
    HaploModel hm(0);
    f.bi = "!!!!!";
    f.bd = "#####";
    testing::internal::CaptureStderr();
    hm.setRead(f.view(1, 4), &e, true);
    // The tag text prints as the read carries it, although '!' stands for 0 and the engine never
    // gets an indel quality below 6.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read1\t101-103\tACG\t@AB\t!!!\t###\n");
    testing::internal::CaptureStderr();
    hm.setRead(f.view(2, 2), &e, true);
    // An empty clip keeps every tab, and its inclusive end falls one before its start.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read1\t101-100\t\t\t\t\n");
}

}  // namespace
