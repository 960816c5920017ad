// Soft-clip breakpoint detection on hand-made reads around one planted junction: which clips are
// evidence, the consensus, support and rejection by other reads, window ownership, syn_mode, and
// the support checks on the pool giving what the plain loop gives.
// concurrency tests: SoftClipDetector.ManyCandidatesOnThePoolGiveThePlainResult
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/riftcall/soft_clip_detector.h"
#include "base/coop/thread_coop.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"

namespace {

std::string randomBases(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// A read with its own text and cigar.
class FakeRead : public Read {
public:
    FakeRead(const std::string& readName, Locus pos, const std::string& cigarText, const std::string& text,
             const ReadGroupInfo* rg, uint8_t mq = 60)
        : nameText(readName), baseText(text) {
        size_t i = 0;
        while (i < cigarText.size()) {
            size_t j = i;
            while (std::isdigit((unsigned char)cigarText[j])) ++j;
            const uint32_t len = (uint32_t)std::stoul(cigarText.substr(i, j - i));
            const int op = (int)std::string("MIDNSHP=XB").find(cigarText[j]);
            ops.push_back(len << 4 | (uint32_t)op);
            i = j + 1;
        }
        name = nameText.c_str();
        bases = baseText.c_str();
        length = (int32_t)baseText.size();
        mapq = mq;
        tid = 0;
        start = pos;
        end = pos;
        for (uint32_t c : ops)
            if (bam_cigar_type(bam_cigar_op(c)) & 2) end += bam_cigar_oplen(c);
        cigar = ops.data();
        nCigar = (int32_t)ops.size();
        readGroup = rg;
    }

private:
    std::string nameText, baseText;
    std::vector<uint32_t> ops;
};

constexpr Locus kBreak = 1000;

class SoftClipDetector : public ::testing::Test {
protected:
    void SetUp() override {
        tumour.sampleIndex = 0;
        normal.sampleIndex = 1;
    }

    // A tumour read with a leading clip of the last `clip` bases of `foreign` before the genome at kBreak.
    FakeRead* leading(int clip, int anchor, const ReadGroupInfo* rg = nullptr, uint8_t mq = 60) {
        const std::string text = foreign.substr(foreign.size() - (size_t)clip) + genome.substr(kBreak, (size_t)anchor);
        return add(kBreak, std::to_string(clip) + "S" + std::to_string(anchor) + "M", text, rg ? rg : &tumour, mq);
    }
    // A tumour read whose aligned part ends at kBreak, followed by the first `clip` bases of `foreign`.
    FakeRead* trailing(int clip, int anchor, const ReadGroupInfo* rg = nullptr, uint8_t mq = 60) {
        const std::string text = genome.substr(kBreak - (size_t)anchor, (size_t)anchor) + foreign.substr(0, (size_t)clip);
        return add(kBreak - (Locus)anchor, std::to_string(anchor) + "M" + std::to_string(clip) + "S", text,
                   rg ? rg : &tumour, mq);
    }
    FakeRead* add(Locus pos, const std::string& cigar, const std::string& text, const ReadGroupInfo* rg, uint8_t mq = 60) {
        owned.push_back(std::make_unique<FakeRead>("r" + std::to_string(owned.size()), pos, cigar, text, rg, mq));
        reads.push_back(owned.back().get());
        return owned.back().get();
    }

    std::vector<ClipCandidate> detect(Locus scanBegin = 0, Locus scanEnd = 2000, thread_coop* coop = nullptr) {
        std::vector<Read*> window;
        for (Read* r : reads)
            if (r->end > (scanBegin < 150 ? 0 : scanBegin - 150) && r->start < scanEnd + 150) window.push_back(r);
        return detectSoftClips(window, scanBegin, scanEnd, param, 0, fetchBegin, depth, coop);
    }

    ReadGroupInfo tumour, normal;
    ZaduSVAlgoParam param;
    std::string genome = randomBases(3000, 1);
    std::string foreign = randomBases(200, 2);
    std::vector<std::unique_ptr<FakeRead>> owned;
    std::vector<Read*> reads;
    Locus fetchBegin = 0;
    std::vector<uint32_t> depth;
};

TEST_F(SoftClipDetector, TwoAgreeingLeadingClipsMakeOneLRecord) {
    leading(30, 70, nullptr, 30);
    leading(25, 75, nullptr, 40);
    fetchBegin = 900;
    depth.assign(300, 0);
    depth[kBreak - fetchBegin] = 7;
    const auto out = detect();
    ASSERT_EQ(out.size(), 1u);
    const ClipCandidate& c = out[0];
    EXPECT_EQ(c.pos, kBreak);
    EXPECT_EQ(c.end, kBreak + 1);
    EXPECT_EQ(c.type, 'L');
    EXPECT_EQ(c.alt, foreign.substr(foreign.size() - 30));  // the longest clip is the seed
    EXPECT_EQ(c.ref, genome.substr(kBreak, 75));            // the longest agreeing anchor
    EXPECT_EQ(c.rct, 2u);
    EXPECT_EQ(c.tmapq, 70u);
    EXPECT_EQ(c.rd, 7u);
}

TEST_F(SoftClipDetector, TwoAgreeingTrailingClipsMakeOneRRecord) {
    trailing(30, 70);
    trailing(20, 80);
    const auto out = detect();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].pos, kBreak);
    EXPECT_EQ(out[0].type, 'R');
    EXPECT_EQ(out[0].alt, foreign.substr(0, 30));
    EXPECT_EQ(out[0].ref, genome.substr(kBreak - 80, 80));
    EXPECT_EQ(out[0].rct, 2u);
    EXPECT_EQ(out[0].rd, 0u);  // no depth given: the nearest entry of an empty array
}

TEST_F(SoftClipDetector, ClipsThatDisagreeMakeNoRecord) {
    leading(30, 70);
    const std::string other = randomBases(30, 9) + genome.substr(kBreak, 70);
    add(kBreak, "30S70M", other, &tumour);
    EXPECT_TRUE(detect().empty());
}

// A clip is evidence only when shorter than 1.5 times its anchor (single-precision).
TEST_F(SoftClipDetector, ClipMustBeShorterThanOneAndAHalfAnchors) {
    struct Case {
        int clip, anchor;
        size_t records;
    } cases[] = {{20, 12, 0}, {20, 13, 0}, {20, 14, 1}, {21, 14, 0}, {15, 10, 0}, {15, 11, 1}};
    for (const Case& k : cases) {
        owned.clear();
        reads.clear();
        leading(k.clip, k.anchor);
        leading(k.clip, k.anchor);
        EXPECT_EQ(detect().size(), k.records) << k.clip << "S" << k.anchor << "M";
    }
}

TEST_F(SoftClipDetector, AnNInTheClipKeepsOnlyTheBasesBetweenItAndTheBreakpoint) {
    for (int i = 0; i < 2; ++i) {
        FakeRead* r = leading(40, 60);
        const_cast<char*>(r->bases)[5] = 'N';
    }
    const auto out = detect();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].alt, foreign.substr(foreign.size() - 34));
    EXPECT_EQ(out[0].alt.find('N'), std::string::npos);
    // The anchor is cut at its first 'N' the same way.
    owned.clear();
    reads.clear();
    for (int i = 0; i < 2; ++i) {
        FakeRead* r = trailing(30, 70);
        const_cast<char*>(r->bases)[20] = 'N';
    }
    const auto out2 = detect();
    ASSERT_EQ(out2.size(), 1u);
    EXPECT_EQ(out2[0].ref, genome.substr(kBreak - 49, 49));
}

// A side needs more than init_min_read_support records, and the consensus more agreeing reads.
TEST_F(SoftClipDetector, ReadSupportThreshold) {
    struct Case {
        int reads, initMin;
        size_t records;
    } cases[] = {{1, 1, 0}, {2, 1, 1}, {1, 0, 1}, {2, 2, 0}, {3, 2, 1}};
    for (const Case& k : cases) {
        owned.clear();
        reads.clear();
        param.init_min_read_support = k.initMin;
        for (int i = 0; i < k.reads; ++i) leading(30, 70);
        EXPECT_EQ(detect().size(), k.records) << k.reads << " reads, init_min_read_support " << k.initMin;
    }
}

TEST_F(SoftClipDetector, ClipsShorterThanMinMutLenMakeNoRecord) {
    leading(9, 91);
    leading(9, 91);
    EXPECT_TRUE(detect().empty());
    param.min_mut_len = 9;
    EXPECT_EQ(detect().size(), 1u);
}

// A normal read that holds the junction text anywhere rejects the candidate; one that only holds
// reference text does not, nor does one outside the candidate's span.
TEST_F(SoftClipDetector, NormalReadWithTheJunctionRejects) {
    const std::string junction = foreign.substr(foreign.size() - 10) + genome.substr(kBreak, 10);
    struct Case {
        const char* what;
        Locus pos;
        std::string text;
        size_t records;
    } cases[] = {
        {"junction in the middle", kBreak - 40, randomBases(40, 3) + junction + randomBases(40, 4), 0},
        {"junction at the read start", kBreak + 10, junction + randomBases(80, 5), 0},
        {"reference only", kBreak - 50, genome.substr(kBreak - 50, 100), 1},
        {"junction but outside the span", kBreak + 500, junction + randomBases(80, 5), 1},
    };
    for (const Case& k : cases) {
        owned.clear();
        reads.clear();
        leading(30, 70);
        leading(30, 70);
        add(k.pos, std::to_string(k.text.size()) + "M", k.text, &normal);
        EXPECT_EQ(detect().size(), k.records) << k.what;
    }
}

TEST_F(SoftClipDetector, UnclippedTumourReadsAcrossTheJunctionAddSupport) {
    leading(30, 70);
    leading(30, 70);
    // Aligned through the breakpoint (mismatching before it) but holding the clip and the anchor.
    add(kBreak - 20, "100M", foreign.substr(foreign.size() - 20) + genome.substr(kBreak, 80), &tumour);
    // The reference across the breakpoint: no support.
    add(kBreak - 20, "100M", genome.substr(kBreak - 20, 100), &tumour);
    const auto out = detect();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rct, 3u);
}

// Each clip belongs to one window: a leading clip to the window holding the read start, a
// trailing clip to the first window whose scan end is at or after the read end.
TEST_F(SoftClipDetector, AClipOnAWindowBorderCountsOnce) {
    leading(30, 70);
    leading(30, 70);
    trailing(30, 70);
    trailing(30, 70);
    for (Locus split : {kBreak - 70, kBreak - 1, kBreak, kBreak + 1, kBreak + 69, kBreak + 70}) {
        auto a = detect(0, split);
        auto b = detect(split, 2000);
        std::string types;
        for (const auto* part : {&a, &b})
            for (const ClipCandidate& c : *part) types += c.type;
        std::sort(types.begin(), types.end());
        EXPECT_EQ(types, "LR") << "split at " << split;
    }
}

TEST_F(SoftClipDetector, MapqOf255GivesEvidenceOnlyInSynMode) {
    leading(30, 70, nullptr, 255);
    leading(30, 70, nullptr, 255);
    EXPECT_TRUE(detect().empty());
    param.syn_mode = 1;
    param.min_read_support = 0;
    EXPECT_EQ(detect().size(), 1u);
}

// In syn_mode a read clipped at both ends is no evidence but still supports the candidate.
TEST_F(SoftClipDetector, SynModeTakesBothEndClippedReadsAsSupportOnly) {
    param.syn_mode = 1;
    param.min_read_support = 0;
    auto bothEnds = [&] {
        add(kBreak, "30S40M15S", foreign.substr(foreign.size() - 30) + genome.substr(kBreak, 40) + randomBases(15, 7),
            &tumour);
    };
    bothEnds();
    bothEnds();
    EXPECT_TRUE(detect().empty());
    leading(30, 40);
    leading(30, 40);
    auto out = detect();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rct, 4u);
    // Outside syn_mode the same reads are evidence themselves, at both ends: the leading group
    // seeded by a both-end read (its anchor runs to the read's end), and a trailing group.
    param.syn_mode = 0;
    out = detect();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].type, 'L');
    EXPECT_EQ(out[0].rct, 4u);
    EXPECT_EQ(out[0].ref.size(), 55u);
    EXPECT_EQ(out[1].type, 'R');
    EXPECT_EQ(out[1].pos, kBreak + 40);
}

// syn_mode writes a position only when its candidates' support totals more than min_read_support.
TEST_F(SoftClipDetector, SynModeNeedsTheGroupTotal) {
    param.syn_mode = 1;
    for (int i = 0; i < 3; ++i) leading(30, 70);
    param.min_read_support = 3;
    EXPECT_TRUE(detect().empty());
    param.min_read_support = 2;
    EXPECT_EQ(detect().size(), 1u);
}

// A normal read agreeing with the clip over a few bases only moves the breakpoint; the record then
// carries the shifted position, with the agreeing bases moved from the clip to the anchor.
TEST_F(SoftClipDetector, PartialNormalAgreementShiftsTheBreakpoint) {
    param.init_min_read_support = 1;
    leading(30, 70);
    leading(30, 70);
    leading(30, 70);
    // Reference bases before the breakpoint, whose last three equal the clip's last three.
    std::string text = genome.substr(kBreak - 50, 100);
    for (int i = 1; i <= 3; ++i) text[50 - i] = foreign[foreign.size() - (size_t)i];
    if (text[46] == foreign[foreign.size() - 4]) text[46] = text[46] == 'A' ? 'C' : 'A';
    add(kBreak - 50, "100M", text, &normal);
    const auto out = detect();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].pos, kBreak - 3);
    EXPECT_EQ(out[0].alt, foreign.substr(foreign.size() - 30, 27));
    EXPECT_EQ(out[0].ref, foreign.substr(foreign.size() - 3) + genome.substr(kBreak, 70));
}

TEST_F(SoftClipDetector, NoReadsNoRecords) { EXPECT_TRUE(detect().empty()); }

// Reads stored without their bases (SEQ "*") across the breakpoint are passed over, not read past.
TEST_F(SoftClipDetector, ReadsWithoutBasesArePassedOver) {
    leading(30, 70);
    leading(30, 70);
    add(kBreak - 20, "100M", "", &tumour);
    add(kBreak - 20, "100M", "", &normal);
    const auto out = detect();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rct, 2u);
}

TEST_F(SoftClipDetector, ManyCandidatesOnThePoolGiveThePlainResult) {
    // 150 breakpoints, 100 bases apart, each with two agreeing clips and one normal read that
    // rejects every third of them.
    genome = randomBases(20000, 11);
    for (int b = 0; b < 150; ++b) {
        const Locus at = 1000 + (Locus)b * 100;
        const std::string clip = randomBases(25, 100 + (unsigned)b);
        for (int i = 0; i < 2; ++i) add(at, "25S60M", clip + genome.substr(at, 60), &tumour);
        if (b % 3 == 0) add(at - 30, "50M", randomBases(10, 7) + clip.substr(15) + genome.substr(at, 30), &normal);
    }
    auto plain = detect(0, 20000);
    thread_coop pool;
    pool.start_workers(4);
    auto pooled = detect(0, 20000, &pool);
    pool.shutdown();
    EXPECT_EQ(plain.size(), 100u);
    ASSERT_EQ(plain.size(), pooled.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(plain[i].pos, pooled[i].pos);
        EXPECT_EQ(plain[i].alt, pooled[i].alt);
        EXPECT_EQ(plain[i].rct, pooled[i].rct);
    }
}

TEST(RefToReadOffset, FindsTheBlockHoldingThePosition) {
    const std::vector<AlignedBlock> blocks = {{100, 110, 5}, {112, 120, 15}};
    struct Case {
        Locus pos;
        int offset;
    } cases[] = {{99, -1}, {100, 5}, {109, 14}, {110, -1}, {111, -1}, {112, 15}, {119, 22}, {120, -1}};
    for (const Case& k : cases) EXPECT_EQ(refToReadOffset(k.pos, blocks), k.offset) << k.pos;
}

TEST(LimitToFragment, CutsReadThroughOfPairsOnOppositeStrands) {
    ReadGroupInfo rg;
    struct Case {
        const char* what;
        uint16_t flag;
        Locus mpos;
        int32_t isize;
        Locus ws, we;
    } cases[] = {
        {"unpaired", 0, 0, 0, 100, 200},
        {"forward, mate reverse, fragment shorter than the read", BAM_FPAIRED | BAM_FMREVERSE, 120, 60, 100, 160},
        {"forward, mate forward", BAM_FPAIRED, 120, 60, 100, 200},
        {"forward, mate unmapped", BAM_FPAIRED | BAM_FMREVERSE | BAM_FMUNMAP, 120, 60, 100, 200},
        {"reverse, mate forward before the read end", BAM_FPAIRED | BAM_FREVERSE, 130, -70, 130, 200},
        {"reverse, mate forward past the read end", BAM_FPAIRED | BAM_FREVERSE, 250, 150, 100, 200},
        {"no insert size", BAM_FPAIRED | BAM_FMREVERSE, 120, 0, 100, 200},
    };
    for (const Case& k : cases) {
        FakeRead r("x", 100, "100M", std::string(100, 'A'), &rg);
        r.flag = k.flag;
        r.mpos = k.mpos;
        r.isize = k.isize;
        Locus ws = 0, we = 1000;
        limitToFragment(r, ws, we);
        EXPECT_EQ(ws, k.ws) << k.what;
        EXPECT_EQ(we, k.we) << k.what;
    }
}

}  // namespace
