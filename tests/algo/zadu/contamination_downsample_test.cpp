// Contamination downsampling as the integrated caller's detector runs it: the worked cases of the
// removal plans (a pure pileup wins, a balanced site loses nothing, a fraction below one read removes
// nothing), the first-reads mode, and the seeded pseudo-random choice against its sequence worked
// out by hand (seed = count x 32719 + to-remove, then ((seed + 1) x 32719 + 3) mod 32749 mod
// remaining, 32-bit wrapping; a wrapped negative seed drops the read).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/realign/realign_test_util.h"
#include "algo/zadu/tn_read_evidence.h"
#include "algo/zadu/tn_region_data.h"
#include "algo/zadu/tn_region_settings.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"

using realigntest::Fields;

namespace {

// Reads of the tumour (sample 0) and the normal (sample 1) at one site, each with a row (REF, ALT).
struct Site {
    ReadGroupInfo tumor, normal;
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<ReadClip> clips;
    std::vector<double> L;
    std::vector<int> status;
    Site() {
        tumor.sampleIndex = 0;
        normal.sampleIndex = 1;
    }
    // 'R' a clear REF read, 'A' a clear ALT read, 'u' an uninformative one; eligible unless st given.
    void add(char kind, bool isTumor, int st = kClipEligible) {
        Fields f;
        f.name = "r" + std::to_string(clips.size());
        f.pos = 100;
        f.seq = std::string(10, 'A');
        f.cigar = "10M";
        realigntest::RecordPtr b = realigntest::record(f);
        owned.emplace_back(new BAMRead(b.get(), isTumor ? &tumor : &normal, false, 0));
        ReadClip c;
        c.read = owned.back().get();
        c.eoff = 10;
        c.sloc = 100;
        c.eloc = 110;
        clips.push_back(c);
        L.push_back(kind == 'R' ? -0.1 : kind == 'A' ? -3.0 : -1.0);
        L.push_back(kind == 'A' ? -0.1 : kind == 'R' ? -3.0 : -1.1);
        status.push_back(st);
    }
    void add(const std::string& kinds, bool isTumor) {
        for (char k : kinds) add(k, isTumor);
    }
    // The kept ('+') and withheld ('-') reads in order; '.' for reads left alone.
    std::string run(double tumorFrac, double normalFrac, int mode) {
        TnRegionSettings s = duoweftRegionSettings();
        s.tumorContaminationFrac = tumorFrac;
        s.normalContaminationFrac = normalFrac;
        s.contaminationDownsampleMode = mode;
        TnReadEvidence(s, 0, 1).selectReadsForCalling(clips, L, 2, {{"A", 0}, {"G", 1}}, 0, status);
        std::string out;
        for (int st : status) out += (st & kClipEligible) != kClipEligible ? (st & READ_KEPT ? '!' : '.') : st & READ_KEPT ? '+' : '-';
        return out;
    }
};

std::string repeat(char c, int n) { return std::string((size_t)n, c); }

}  // namespace

TEST(ContaminationDownsample, PlansOfTheWorkedCases) {
    struct Case {
        const char* what;
        std::string tumor;  // read kinds of the tumour
        double frac;
        int mode;
        std::string kept;
    } cases[] = {
        // REF 50, ALT 10, 0.2: r = 12; the plan taking 12 from the ALT leaves a pure REF pileup.
        {"50/10 at 0.2 drops every ALT read", repeat('R', 50) + repeat('A', 10), 0.2, 1, repeat('+', 50) + repeat('-', 10)},
        {"the same with the first reads", repeat('R', 50) + repeat('A', 10), 0.2, 0, repeat('+', 50) + repeat('-', 10)},
        // REF 30, ALT 28, r = 4: no plan beats the score 2 of the counts.
        {"a balanced site loses nothing", repeat('R', 30) + repeat('A', 28), 0.07, 1, repeat('+', 58)},
        // 0.02 of 40 reads is below one read.
        {"a fraction below one read removes nothing", repeat('R', 30) + repeat('A', 10), 0.02, 1, repeat('+', 40)},
        // 5/5 is already two equal alleles; 8/2 at 0.2 (r = 2) drops both ALT reads.
        {"5/5 stays", "RARARARARA", 0.2, 1, repeat('+', 10)},
        {"8/2 loses its ALT reads", "RRRARRRARR", 0.2, 1, "+++-+++-++"},
        // Uninformative eligible reads are never dropped, whatever the plan.
        {"uninformative reads stay", "uuRRRRRRRRAAu", 0.2, 1, "++++++++++--+"},
        // REF 20, ALT 3, 0.1: r = 2; the first two ALT reads go in the first-reads mode.
        {"first reads mode drops the first ALT reads", "RRRRRARRRRRRARRRRRRARRRR" + repeat('R', 0), 0.1, 0,
         "+++++-++++++-+++++++++++"},
    };
    for (const Case& c : cases) {
        Site s;
        s.add(c.tumor, true);
        s.add("RRA", false);
        const std::string got = s.run(c.frac, 0, c.mode);
        EXPECT_EQ(got.substr(0, c.tumor.size()), c.kept) << c.what;
        EXPECT_EQ(got.substr(c.tumor.size()), "+++") << c.what << ": the normal's reads are all kept";
    }
}

TEST(ContaminationDownsample, SeededChoiceFollowsItsSequence) {
    // REF 40, ALT 10 at 0.085: r = 4, target ALT 6. The ALT reads' seeds, by hand: 327194, then
    // per read the remainders 5, 1, 4, 3, 4, 2, 2, 1, 0 against the remaining counts 10, 9, ...,
    // dropping the reads whose remainder is below the reads still to remove (4, 4, 3, 3, 3, 3, 2, 2, 1).
    {
        Site s;
        s.add(repeat('R', 40) + repeat('A', 10), true);
        const std::string got = s.run(0.085, 0, 1);
        EXPECT_EQ(got.substr(0, 40), repeat('+', 40));
        EXPECT_EQ(got.substr(40), "+-+++-+--+");
    }
    {
        // REF 20, ALT 3 at 0.1 (remove 2 of 3): the first seed wraps negative, -2, and drops the
        // read; then 0 drops the next and the last is kept.
        Site s;
        s.add("RRRRRARRRRRRARRRRRRARRRR", true);
        EXPECT_EQ(s.run(0.1, 0, 1), "+++++-++++++-+++++++++++");
    }
    {
        // The same choice every time.
        Site a, b;
        a.add(repeat('R', 40) + repeat('A', 10), true);
        b.add(repeat('R', 40) + repeat('A', 10), true);
        EXPECT_EQ(a.run(0.085, 0, 1), b.run(0.085, 0, 1));
    }
}

TEST(ContaminationDownsample, WhichSampleIsDownsampled) {
    struct Case {
        double tumorFrac, normalFrac;
        std::string kept;  // tumour reads, then normal reads
    } cases[] = {
        // Both 0: every eligible read kept; ineligible ones left alone.
        {0, 0, "+++++.+++++."},
        {0.2, 0, "++++-.+++++."},
        {0, 0.2, "+++++.++++-."},
        {0.2, 0.2, "++++-.++++-."},
    };
    for (const Case& c : cases) {
        Site s;
        s.add("RRRRA", true);
        s.add('R', true, CLIP_PASS_BASE_FILTER | CLIP_PASS_ERROR_FILTER);  // does not span the site
        s.add("RRRRA", false);
        s.add('A', false, CLIP_PASS_BASE_FILTER | CLIP_COVERS_SITE);  // poorly modelled
        EXPECT_EQ(s.run(c.tumorFrac, c.normalFrac, 1), c.kept) << c.tumorFrac << " " << c.normalFrac;
    }
}

TEST(ContaminationDownsample, DebugLinesNameTheSample) {
    Site s;
    s.add("RRRRA", true);
    TnRegionSettings st = duoweftRegionSettings();
    st.tumorContaminationFrac = 0.2;
    TnReadEvidence ev(st, 0, 1);
    ev.setSampleNames("TUMOR", "NORMAL");
    testing::internal::CaptureStderr();
    ev.selectReadsForCalling(s.clips, s.L, 2, {{"A", 0}, {"G", 1}}, 0x100, s.status);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("contaminationDownsampling for sample TUMOR with frac 0.200000 nAllele=2\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("reads for allele G\nR4 r4\t101\t10\t10M\n"), std::string::npos) << out;
    EXPECT_NE(out.find("totalValidRead 5 numReadsToRemove 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("read filtered by contamination downsample\nR4 r4\t101\t10\t10M\tT\n"), std::string::npos) << out;
}
