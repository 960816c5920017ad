// Region records and the active-locus scans of the tumour/normal region pipeline.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/read_annotators.h"
#include "algo/realign/realign_test_util.h"
#include "algo/zadu/tn_region_data.h"
#include "algo/zadu/tn_scan.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"

using realigntest::Fields;

namespace {

// Reads of two samples: tumour (sample index 0) and normal (1).
struct Samples {
    // add hands the address of one of these to the read it builds, so a Samples has to stay where
    // it is for as long as its reads are in use.
    ReadGroupInfo tumor, normal;
    // owned frees the reads and the list below only borrows them. Taking an entry out of the list,
    // as dropLowQualityReads does, neither leaks nor destroys the read.
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> reads;
    Samples() {
        tumor.sampleIndex = 0;
        normal.sampleIndex = 1;
    }
    // Builds a record from the fields, makes a read of it under the chosen read group and files it
    // in both containers. Reads join the list in call order, which the expected listings below
    // rely on.
    Read* add(const Fields& f, bool isTumor) {
        realigntest::RecordPtr b = realigntest::record(f);
        owned.emplace_back(new BAMRead(b.get(), isTumor ? &tumor : &normal, false, 0));
        reads.push_back(owned.back().get());
        return owned.back().get();
    }
};

// Qualities are raw numbers, not the printable characters of a FASTQ line: qualsOf(3, 30) is three
// bytes of value 30.
std::string qualsOf(size_t n, int q) { return std::string(n, (char)q); }

}  // namespace

TEST(TnRegionData, SkippedRowMarkIsTheSignedNaN) {
    // The mark is a NaN, which compares unequal even to itself, so its bits are copied out and
    // compared as an integer.
    const double m = skippedRowMark();
    uint64_t bits;
    std::memcpy(&bits, &m, 8);
    EXPECT_EQ(bits, 0xfff8000000000000ull);
    const double row[2] = {m, 0.0};
    EXPECT_TRUE(isSkippedRow(row));
    // A row is judged by its first cell: a NaN further along does not make it a skipped row.
    const double scored[2] = {-3.0, NAN};
    EXPECT_FALSE(isSkippedRow(scored));
}

TEST(TnRegionData, ReadNameIndexHashesSignedBytes) {
    EXPECT_EQ(ReadNameIndex::hash(""), 0u);
    // The running value is multiplied by 131 before the next byte is added: 97 after 'a', then 97
    // * 131 + 98 = 12805 after 'b'. The empty name leaves 0.
    EXPECT_EQ(ReadNameIndex::hash("ab"), 97u * 131u + 98u);
    // A byte above 127 counts negative.
    const char high[] = {(char)0xff, 0};
    // 0xff as a signed char is -1, and widening keeps the sign, so this one-byte name hashes to 64
    // one bits, not to 255.
    EXPECT_EQ(ReadNameIndex::hash(high), (uint64_t)(int64_t)-1);
    ReadNameIndex idx;
    EXPECT_EQ(idx.insert("r1", 0), std::make_pair(0, true));
    EXPECT_EQ(idx.insert("r2", 1), std::make_pair(1, true));
    // A separate string puts the same text at another address, so the lookup has to compare
    // characters, not pointers. The repeat gets the index of the first insert, the offered 5 is
    // dropped and the size stays 2.
    std::string same = "r1";
    EXPECT_EQ(idx.insert(same.c_str(), 5), std::make_pair(0, false));
    EXPECT_EQ(idx.size(), 2u);
}

TEST(TnRegionData, MatesOfANameSeenThreeTimes) {
    Samples s;
    std::vector<ReadClip> clips;
    for (const char* n : {"a", "b", "a", "c", "a"}) {
        Fields f;
        f.name = n;
        f.cigar = "4M";
        f.seq = "ACGT";
        clips.push_back(ReadClip{s.add(f, true)});
    }
    std::vector<int> mates;
    // The name "a" sits at rows 0, 2 and 4. Row 0 ends up linked to the last of them, while rows 2
    // and 4 both point back to 0, so links need not be mutual: 2 names 0, but 0 names 4. Names
    // seen once get -1.
    linkMatesByName(clips, mates);
    EXPECT_EQ(mates, (std::vector<int>{4, -1, 0, -1, 0}));
}

TEST(TnScan, WeightedTumorLodWorkedExamples) {
    // The numbers are depth, alternative count and summed alternative quality. The expected values
    // equal sum / 10 + log10(alt! * (depth - alt)! / (depth + 1)!). For 10, 3, 90 that is 9 +
    // log10(3! * 7! / 11!) = 9 - 3.1206 = 5.8794; at depth 30 without alternatives it is log10(1 /
    // 31) = -1.4914.
    struct Case {
        LocusEvidence t;
        double lod;
    } cases[] = {
        {{10, 3, 90}, 5.8794},
        {{20, 2, 60}, 2.3990},
        {{30, 0, 0}, -1.4914},
    };
    for (const Case& c : cases) EXPECT_NEAR(weightedTumorLod(c.t), c.lod, 5e-5) << c.t.depth;
}

TEST(TnScan, DecisionTable) {
    TnRegionSettings s = duoweft2RegionSettings();
    // Code 0 means active. The normal rejects a locus when its alternative share and its quality
    // sum are both high: 4 of 10 with sum 120 does, 4 of 14 stays below 0.3 * 14 = 4.2, and a sum
    // of exactly 100 is not yet too much.
    struct Case {
        const char* what;
        LocusEvidence t, n;
        bool haveNormal;
        int32_t code;
    } cases[] = {
        {"no tumour read", {0, 0, 0}, {10, 0, 0}, true, LOCUS_NO_TUMOR},
        {"low tumour LOD", {20, 1, 30}, {10, 0, 0}, true, LOCUS_LOW_TUMOR_LOD},
        {"active", {10, 3, 90}, {10, 0, 0}, true, 0},
        {"normal 4/10, sum 120", {10, 3, 90}, {10, 4, 120}, true, LOCUS_NORMAL_EVIDENCE},
        {"normal 4/14 (4.2)", {10, 3, 90}, {14, 4, 120}, true, 0},
        {"normal sum exactly 100", {10, 3, 90}, {10, 4, 100}, true, 0},
        {"tumour only ignores the normal", {10, 3, 90}, {10, 4, 120}, false, 0},
    };
    for (const Case& c : cases) {
        std::vector<LocusEvidence> T{c.t}, N{c.n};
        std::vector<int32_t> code(1, 0);
        decideActiveLoci(100, s, c.haveNormal, T, N, TnScanResources(), code);
        EXPECT_EQ(code[0], c.code) << c.what;
    }
}

TEST(TnScan, DropLowQualityReadsKeepsOrder) {
    Samples s;
    // Both limits include their edge: mapping quality 20 with 30 bases is kept, while quality 19
    // or a length of 29 is enough to drop a read, however good its other value.
    struct Case {
        int mapq;
        int len;
        bool kept;
    } cases[] = {{20, 30, true}, {19, 50, false}, {60, 29, false}, {60, 100, true}};
    int k = 0;
    for (const Case& c : cases) {
        Fields f;
        f.name = "r" + std::to_string(k++);
        f.mapq = c.mapq;
        f.seq = std::string((size_t)c.len, 'A');
        f.cigar = std::to_string(c.len) + "M";
        s.add(f, true);
    }
    dropLowQualityReads(s.reads);
    std::vector<std::string> names;
    for (Read* r : s.reads) names.push_back(r->name);
    EXPECT_EQ(names, (std::vector<std::string>{"r0", "r3"}));
}

TEST(TnScan, WeightedEvidenceOfBlocks) {
    // Reference positions 0..39, all 'A'.
    const std::string ref(40, 'A');
    Samples s;
    // A 2-base deletion after position 9: the anchor (9) and both deleted positions get weight 40;
    // depth only at the deleted positions (and the anchor's own match block).
    Fields del;
    del.name = "del";
    del.pos = 0;
    del.cigar = "10M2D10M";
    // A deletion uses up no read bases, so the 20 bases align to 0..9 and 12..21 and leave 10 and
    // 11 deleted.
    del.seq = std::string(20, 'A');
    s.add(del, true);
    // A mismatch of quality 30 at position 25 and one of quality 5 at 26 (not counted).
    Fields snv;
    snv.name = "snv";
    snv.pos = 20;
    snv.cigar = "10M";
    snv.seq = "AAAAACCAAA";
    // The read starts at 20, so its two C bases at offsets 5 and 6, with qualities 30 and 5, lie
    // on positions 25 and 26.
    snv.qual = qualsOf(5, 30) + std::string(1, (char)30) + std::string(1, (char)5) + qualsOf(3, 30);
    s.add(snv, true);
    // A normal read with a 3-base insertion after position 4.
    Fields ins;
    ins.name = "ins";
    ins.pos = 0;
    ins.cigar = "5M3I5M";
    ins.seq = "AAAAAGGGAAAAA";
    s.add(ins, false);
    std::vector<LocusEvidence> T(40), N(40);
    lociCalcSingleRead1(0, 40, ref.data(), s.reads, 0, T, N);
    EXPECT_EQ(T[9].altQualSum, 40);
    EXPECT_EQ(T[9].depth, 1);
    EXPECT_EQ(T[10].altQualSum, 40);
    EXPECT_EQ(T[11].altQualSum, 40);
    EXPECT_EQ(T[10].depth, 1);
    EXPECT_EQ(T[12].altQualSum, 0);
    EXPECT_EQ(T[25].altCount, 1);
    EXPECT_EQ(T[25].altQualSum, 30);
    EXPECT_EQ(T[26].altCount, 0);
    // Three inserted bases count as one event at the anchor, with weight 50 and not the sum of
    // their qualities.
    EXPECT_EQ(N[4].altCount, 1);
    EXPECT_EQ(N[4].altQualSum, 50);
    EXPECT_EQ(N[4].depth, 1);
    EXPECT_EQ(T[4].altCount, 0);
}

TEST(TnScan, ReadThroughTrimCountsOnlyTheFragment) {
    // A forward read whose reverse-strand mate gives an insert size of 60 counts its first 60
    // reference bases only.
    Samples s;
    Fields f;
    f.name = "fwd";
    f.flag = BAM_FPAIRED | BAM_FMREVERSE;
    f.pos = 0;
    f.mtid = 0;
    f.mpos = 10;
    f.isize = 60;
    f.cigar = "100M";
    f.seq = std::string(100, 'A');
    Read* r = s.add(f, true);
    Locus a, b;
    readCountingWindow(r, a, b);
    // The window is half open: the read aligns to [0, 100) and is cut to [0, 60).
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 60u);
    // A reverse read reaching past its mate's position + 1 starts at the mate position.
    Fields g = f;
    g.name = "rev";
    g.flag = BAM_FPAIRED | BAM_FREVERSE;
    // The copied 100M puts this read on [5, 105). Its mate starts at 20, so the first 15 reference
    // bases are left out and the end stays as aligned.
    g.pos = 5;
    g.mpos = 20;
    g.isize = -80;
    r = s.add(g, true);
    readCountingWindow(r, a, b);
    EXPECT_EQ(a, 20u);
    EXPECT_EQ(b, 105u);
}

TEST(TnScan, ThreePassAlleleFractionAndCoverage) {
    // 3 alternative and 97 reference tumour observations at position 5: AF 0.03 passes the
    // fraction test; a position whose bases are all at or below min_base_qual gets code 0x8.
    const std::string ref(20, 'A');
    Samples s;
    for (int k = 0; k < 100; ++k) {
        Fields f;
        f.name = "t" + std::to_string(k);
        f.cigar = "10M";
        f.seq = k < 3 ? "AAAAACAAAA" : "AAAAAAAAAA";
        f.qual = qualsOf(10, 30);
        f.qual[8] = (char)10;  // position 8: no observation above min_base_qual 10
        s.add(f, true);
    }
    TnRegionSettings st = duoweftRegionSettings();
    ThreePassScan scan;
    scan.run(0, 20, ref.data(), s.reads, 0, st);
    EXPECT_EQ(scan.stats[5].altCount, 3);
    EXPECT_EQ(scan.stats[5].refCount, 97);
    EXPECT_NEAR(scan.stats[5].tumorAF, 0.03, 1e-12);
    // Having no usable observation is not the same as having no depth: the locus gets the
    // no-tumour code although all 100 reads are counted in depth.
    EXPECT_EQ(scan.locusCode[8], LOCUS3_NO_TUMOR);
    EXPECT_EQ(scan.stats[8].depth, 100);
    // The tumour LOD at 0.03: 3 alternative terms and 97 reference terms, each at f against 0.
    const ThreePassTerms t = threePassTerms(0.03);
    const double lod = 3 * (t.tumorAltF - t.tumorAlt0) + 97 * (t.tumorRefF - t.tumorRef0);
    EXPECT_NEAR(scan.stats[5].tumorLod, lod, 1e-9);
    EXPECT_EQ(scan.locusCode[5], lod > 4.0 ? 0 : LOCUS3_LOW_LOD);
}

TEST(TnScan, ThreePassNormalTest) {
    // Tumour: 10 alternative reads at position 5. Normal: n alternative reads at depth 20.
    const std::string ref(20, 'A');
    // Three alternatives among 20 fail on the normal LOD, not on their number:
    // ThreePassMaxNormalAltActive accepts three at depth 400.
    struct Case {
        int normalAlt;
        int32_t code;
    } cases[] = {{0, 0}, {3, LOCUS3_GERMLINE}, {4, LOCUS3_GERMLINE}};
    for (const Case& c : cases) {
        Samples s;
        for (int k = 0; k < 10; ++k) {
            Fields f;
            f.name = "t" + std::to_string(k);
            f.cigar = "10M";
            f.seq = "AAAAACAAAA";
            s.add(f, true);
        }
        for (int k = 0; k < 20; ++k) {
            Fields f;
            f.name = "n" + std::to_string(k);
            f.mapq = 0;  // no mapping-quality test in the normal pass
            f.cigar = "10M";
            f.seq = k < c.normalAlt ? "AAAAACAAAA" : "AAAAAAAAAA";
            s.add(f, false);
        }
        TnRegionSettings st = duoweftRegionSettings();
        ThreePassScan scan;
        scan.run(0, 20, ref.data(), s.reads, 0, st);
        EXPECT_EQ(scan.locusCode[5], c.code) << c.normalAlt;
        EXPECT_EQ(scan.stats[5].depth, 30) << "the normal counts at list-2 loci";
        EXPECT_EQ(scan.stats[4].depth, 10) << "but not elsewhere";
        // The switch makes the locus active for all three counts, four included, so it lifts the
        // count limit along with the LOD test. The scan object is used again, so run must clear
        // the codes of the run before.
        st.ignoreNormalLodLoci = true;
        scan.run(0, 20, ref.data(), s.reads, 0, st);
        EXPECT_EQ(scan.locusCode[5], 0);
    }
}

TEST(TnScan, ThreePassMaxNormalAltActive) {
    // With a strong normal LOD, four normal alternatives still make the locus inactive, three not.
    const std::string ref(20, 'A');
    for (int alt : {3, 4}) {
        Samples s;
        for (int k = 0; k < 10; ++k) {
            Fields f;
            f.name = "t" + std::to_string(k);
            f.cigar = "10M";
            f.seq = "AAAAACAAAA";
            s.add(f, true);
        }
        for (int k = 0; k < 400; ++k) {
            Fields f;
            f.name = "n" + std::to_string(k);
            f.cigar = "10M";
            f.seq = k < alt ? "AAAAACAAAA" : "AAAAAAAAAA";
            s.add(f, false);
        }
        ThreePassScan scan;
        scan.run(0, 20, ref.data(), s.reads, 0, duoweftRegionSettings());
        // This rules out the LOD as the cause: it passes for both counts, so the code below is
        // decided by the count limit of the default settings.
        EXPECT_GT(scan.stats[5].normalLod, 1.0);
        EXPECT_EQ(scan.locusCode[5], alt >= 4 ? LOCUS3_GERMLINE : 0) << alt;
    }
}

TEST(TnScan, ThreePassFisherBoundOfTheNormalAltCount) {
    // Four normal alternatives among 400 against 10 of 10 in the tumour: the counts differ so much
    // that the Fisher p-value is tiny. A bound in (0, 1) keeps the ALT-count rule only for loci
    // whose p-value reaches it; 0 is the plain count rule, 1 turns the rule off.
    const std::string ref(20, 'A');
    Samples s;
    for (int k = 0; k < 10; ++k) {
        Fields f;
        f.name = "t" + std::to_string(k);
        f.cigar = "10M";
        f.seq = "AAAAACAAAA";
        s.add(f, true);
    }
    for (int k = 0; k < 400; ++k) {
        Fields f;
        f.name = "n" + std::to_string(k);
        f.cigar = "10M";
        f.seq = k < 4 ? "AAAAACAAAA" : "AAAAAAAAAA";
        s.add(f, false);
    }
    int table[4] = {0, 396, 10, 4};  // tumour REF, normal REF, tumour ALT, normal ALT
    const int limit = 2000;
    // One case sets the bound exactly on the p-value, so p has to be the very double that the scan
    // compares, not merely a close one.
    const double p = fisherExactTest(&limit, table, true);
    ASSERT_GT(p, 0);
    ASSERT_LT(p, 1e-6);
    // The bound is inclusive: at p the count rule still applies and four alternatives reject the
    // locus, while one representable double higher, from nextafter, the rule is off and the locus
    // is active.
    struct Case {
        double bound;
        int32_t code;
    } cases[] = {{0.0, LOCUS3_GERMLINE}, {p, LOCUS3_GERMLINE}, {std::nextafter(p, 1.0), 0}, {0.5, 0}, {1.0, 0}};
    for (const Case& c : cases) {
        TnRegionSettings st = duoweftRegionSettings();
        st.maxFisherPvActive = c.bound;
        ThreePassScan scan;
        scan.run(0, 20, ref.data(), s.reads, 0, st);
        // These two guards pin down the cause: four alternatives are over the count limit, and the
        // LOD is good enough not to reject the locus by itself.
        ASSERT_EQ(scan.stats[5].normalAltCount, 4);
        ASSERT_GT(scan.stats[5].normalLod, 1.0);
        EXPECT_EQ(scan.locusCode[5], c.code) << c.bound;
    }
}

TEST(TnScan, ThreePassBadReferenceBase) {
    const std::string ref = "AAAAANAAAA";
    Samples s;
    Fields f;
    f.cigar = "10M";
    f.seq = "AAAAACAAAA";
    s.add(f, true);
    ThreePassScan scan;
    scan.run(0, 10, ref.data(), s.reads, 0, duoweftRegionSettings());
    EXPECT_EQ(scan.locusCode[5], LOCUS3_BAD_REF);
}

// ---- debug listings ----

TEST(TnScan, PileupDumpShowsWhatEachReadHasAtTheLocus) {
    const std::string ref(40, 'A');
    // A line holds name, mapping quality, base, base quality and R or N. The locus is 10: 11M2D9M
    // deletes 11 and 12, which makes 10 the anchor, while 9M3D11M deletes 9 to 11, so 10 is inside
    // the deletion and prints D.
    struct Case {
        const char* name;
        int pos;
        const char* cigar;
        std::string seq;
        const char* lines;
    } cases[] = {
        {"ref", 0, "20M", std::string(20, 'A'), "ref 60 A 30 R\n"},
        {"snv", 0, "20M", std::string(10, 'A') + "C" + std::string(9, 'A'), "snv 60 C 30 N\n"},
        // A base followed by a deletion prints nothing itself; the deletion shows its anchor.
        {"anchor", 0, "11M2D9M", std::string(20, 'A'), "anchor 60 A 30 N\n"},
        {"deleted", 0, "9M3D11M", std::string(20, 'A'), "deleted 60 D 16 N\n"},
        // An insertion right after the locus, behind a match block.
        {"ins", 0, "11M2I7M", std::string(20, 'A'), "ins 60 A 30 N\n"},
        // Next to a soft clip: 'N' whatever the base.
        {"clip", 10, "3S10M", std::string(13, 'A'), "clip 60 A 30 N\n"},
        {"away", 20, "10M", std::string(10, 'A'), ""},
    };
    for (const Case& c : cases) {
        Samples s;
        Fields f;
        f.name = c.name;
        f.pos = c.pos;
        f.cigar = c.cigar;
        f.seq = c.seq;
        Read* r = s.add(f, true);
        testing::internal::CaptureStderr();
        dumpPileupForRead(ref.data(), 0, 40, r, 10);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.lines) << c.name;
    }
}

TEST(TnScan, ThreePassDebugLines) {
    const std::string ref(20, 'A');
    Samples s;
    for (int k = 0; k < 4; ++k) {
        Fields f;
        f.name = "t" + std::to_string(k);
        f.cigar = "10M";
        f.seq = k < 2 ? "AAAAACAAAA" : "AAAAAAAAAA";
        s.add(f, true);
    }
    Fields d;
    d.name = "tdel";
    // This deletes position 5, so the read joins the two C reads as a third alternative: 3 against
    // 2 reference reads gives the fraction 0.6 in the expected text.
    d.cigar = "5M1D4M";
    d.seq = "AAAAAAAAA";
    s.add(d, true);
    Fields n;
    n.name = "n0";
    n.cigar = "10M";
    n.seq = "AAAAACAAAA";
    s.add(n, false);
    // Enough normal reference reads that one alternative read looks like an error.
    for (int k = 1; k <= 20; ++k) {
        n.name = "n" + std::to_string(k);
        n.seq = "AAAAAAAAAA";
        s.add(n, false);
    }
    ThreePassScan scan;
    // One flag word per position of the window, set before run and still in force for the second
    // run below. With just index 5 flagged, no other position is listed.
    scan.debugFlags.assign(20, 0);
    scan.debugFlags[5] = 0xc0;
    TnRegionSettings st = duoweftRegionSettings();
    st.maxNormalAltActive = 2;
    testing::internal::CaptureStderr();
    scan.run(0, 20, ref.data(), s.reads, 0, st);
    scan.printDecision("c", 5);
    scan.printDecision("c", 15);  // no tumour observation: no lines
    const std::string out = testing::internal::GetCapturedStderr();
    // The likelihoods are read back from the scan, so the text checks the layout and which figures
    // are printed, not their values. Positions are printed from 1, so index 5 shows as c:6.
    const LocusStats& x = scan.stats[5];
    char decision[512];
    std::snprintf(decision, sizeof decision,
                  "At locus c:6 tumorRefCnt=2 tumorAltCnt=3 tumorf=0.600000 tumorLOD=%.6f - %.6f=%.6f\n"
                  "At locus c:6 normalRefCnt=20 normalAltCnt=1 normalLOD=%.6f - %.6f=%.6f\n"
                  "Locus c:6 is active after check normal.\n",
                  x.tumorLogLAF, x.tumorLogL0, x.tumorLod, x.normalLogLRef, x.normalLogLHet, x.normalLod);
    // The first pass lists all five tumour reads, the second the three with an alternative, and
    // the third the one normal read with an alternative; the 20 normal reference reads leave no
    // line.
    EXPECT_EQ(out,
              "lociCalcSingleRead1 t0 60 C 30 N\nlociCalcSingleRead1 t1 60 C 30 N\n"
              "lociCalcSingleRead1 t2 60 A 30 R\nlociCalcSingleRead1 t3 60 A 30 R\n"
              "lociCalcSingleRead1 tdel 60 D 30 N\n"
              "lociCalcSingleRead2 t0 60 C 30 N\nlociCalcSingleRead2 t1 60 C 30 N\n"
              "lociCalcSingleRead2 tdel 60 D 30 N\n"
              "lociCalcSingleRead3 n0 60 C 30 N\n" +
                  std::string(decision));
    // With min_base_qual 30 the deletion does not count, and is listed all the same.
    st.scanMinBaseQual = 30;
    testing::internal::CaptureStderr();
    scan.run(0, 20, ref.data(), s.reads, 0, st);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("lociCalcSingleRead1 tdel 60 D 30 N\n"), std::string::npos);
}

TEST(TnRegionData, ClipLinesShowTheQualitiesThePairGets) {
    Samples s;
    Fields a, b;
    a.name = b.name = "pair";
    a.cigar = b.cigar = "6M";
    a.pos = 0;
    b.pos = 2;
    a.seq = "ACGTAC";
    b.seq = "GTTCAA";  // overlap of 4: GTAC against GTTC, agreeing, agreeing, differing, agreeing
    a.qual = std::string{30, 31, 32, 33, 34, 35};
    b.qual = std::string{10, 11, 12, 13, 14, 15};
    // Sized at once, because mate holds addresses of elements and a later push_back could move
    // them.
    std::vector<ReadClip> clips(2);
    clips[0].read = s.add(a, true);
    clips[1].read = s.add(b, false);
    clips[0].eoff = clips[1].eoff = 6;
    clips[0].sloc = 0;
    clips[1].sloc = 2;
    clips[0].mate = &clips[1];
    clips[1].mate = &clips[0];
    clips[0].mateOffset = 2;
    clips[0].overlapLength = clips[1].overlapLength = 4;
    // Agreeing bases are capped at 20 and differing ones drop to 0. In the first clip 32, 33, 34,
    // 35 become 20, 20, 0, 20, while 30 and 31 lie outside the overlap and stay. In the second the
    // agreeing 10, 11 and 13 are under the cap, so just the 12 changes.
    EXPECT_EQ(mateAdjustedQuals(clips[0]), (std::vector<uint8_t>{30, 31, 20, 20, 0, 20}));
    EXPECT_EQ(mateAdjustedQuals(clips[1]), (std::vector<uint8_t>{10, 11, 0, 13, 14, 15}));
    const std::vector<uint8_t> q = mateAdjustedQuals(clips[0]);
    testing::internal::CaptureStderr();
    printReadClip(stderr, 7, clips[0].read, 0, 1, 4, q.data(), 1);
    printReadClip(stderr, 8, clips[1].read, 2, 0, 6, nullptr, 1);
    printReadClip(stderr, 9, clips[1].read, 2, 3, 3, q.data(), 1);
    // Offsets 1 to 3 of the first clip are CGT with qualities 31, 20, 20; adding 33 gives '@',
    // '5', '5'. A null quality pointer leaves that column out, whereas an empty range with a
    // pointer still prints two empty columns.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "R7\tT\tpair\t1\t60\t0\tCGT\t@55\n"
              "R8\tN\tpair\t3\t60\t0\tGTTCAA\n"
              "R9\tN\tpair\t3\t60\t0\t\t\n");
}
