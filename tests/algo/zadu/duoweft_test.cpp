// Duoweft: the site and region rules of its calling (fractions, likelihoods, the called allele,
// every FILTER reason, ECNT/MIN_ED/MAX_ED), the area information, and the options and outputs
// through the real driver (filter bits and their header rows, -d, the area-info file).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "algo/realign/realign_test_util.h"
#include "algo/zadu/duoweft.h"
#include "algo/zadu/duoweft_calling.h"
#include "algo/zadu/tn_region_data.h"
#include "base/math_tables.h"
#include "driver/driver_process.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "support/test_files.h"

using realigntest::Fields;

namespace {

// The paths below append "/bam/..." to this directory from the build, so it needs no trailing
// slash.
const std::string kData = MORVATEL_TEST_DATA;

// Returns what the command writes to stdout; its exit status is not returned, and a shell that
// cannot be started gives an empty string. Callers that want stderr redirect it themselves.
std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Reads of the tumour (sample 0) and the normal (sample 1), one clip each.
struct Clips {
    // Each BAMRead is built with the address of one of these two. They are declared before owned,
    // so they are destroyed after the reads.
    ReadGroupInfo tumor, normal;
    // Keeps the reads alive for the raw pointers in clips. Growing this vector moves the
    // unique_ptrs, not the reads, so pointers taken earlier stay valid.
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<ReadClip> clips;
    // Parallel to clips: add() appends to both, so index i is the same read in each. The same
    // index picks the read's row in the likelihood vectors of the tests.
    std::vector<int> status;
    Clips() {
        tumor.sampleIndex = 0;
        normal.sampleIndex = 1;
    }
    // Appends one read of ten A bases at position 100. The defaults describe a mapped read that is
    // both scored and counted; a test changes only the property it is about.
    void add(bool isTumor, int mapq = 60, int flag = 0, int st = CLIP_PASS_BASE_FILTER | READ_COUNTED) {
        Fields f;
        f.name = "r" + std::to_string(clips.size());
        f.pos = 100;
        f.mapq = mapq;
        f.flag = flag;
        f.seq = std::string(10, 'A');
        f.cigar = "10M";
        realigntest::RecordPtr b = realigntest::record(f);
        owned.emplace_back(new BAMRead(b.get(), isTumor ? &tumor : &normal, false, 0));
        ReadClip c;
        c.read = owned.back().get();
        // The clip covers the whole read, with exclusive ends: offsets 0 to 10 in the read and 100
        // to 110 on the reference, ten bases each.
        c.soff = 0;
        c.eoff = 10;
        c.sloc = 100;
        c.eloc = 110;
        clips.push_back(c);
        status.push_back(st);
    }
};

VCFRecord recordAt(int pos) {
    VCFRecord r;
    r.pos = pos;
    return r;
}

// A missing key gives "-", which keeps it apart from a key that is present with the value ".", as
// MIN_ED and MAX_ED have for a lone event.
std::string infoOf(const VCFRecord& r, const char* key) {
    auto it = r.INFO.find(key);
    if (it == r.INFO.end()) return "-";
    std::string s;
    for (const std::string& v : it->second) s += (s.empty() ? "" : ",") + v;
    return s;
}

std::string filtersOf(const VCFRecord& r) {
    std::string s;
    for (const std::string& f : r.FILTER) s += (s.empty() ? "" : ";") + f;
    return s;
}

}  // namespace

// ---- the site's scores ----

TEST(DuoweftCalling, FractionsCountOnlyMappedTumourReadsWithAPreference) {
    MathTables::build();
    Clips c;
    c.add(true);          // ref
    c.add(true);          // alt
    c.add(true, 0);       // alt, MAPQ 0: not counted
    c.add(true);          // no preference (0.1 apart)
    c.add(false);         // normal alt: not the tumour's
    // One row per read, one column per allele, the reference first. What remains is one reference
    // and one alternative read, so the fraction is 1/2. Counting the MAPQ 0 read or the normal
    // read as well would give 2/3, and taking the undecided read for the reference would give 1/3.
    const std::vector<double> L = {0, -3, -3, 0, -3, 0, -1, -1.1, -3, 0};
    const std::vector<double> f = duoweftTumorFractions(c.clips, c.status, L, 2, 0);
    // One fraction per alternative allele; the reference has no entry, so two alleles give a
    // single value.
    ASSERT_EQ(f.size(), 1u);
    EXPECT_DOUBLE_EQ(f[0], 0.5);
}

// All four reads prefer the reference by 2, so the fraction is 0/4. Both it and the LOD are
// compared exactly, since no rounding residue is accepted here.
TEST(DuoweftCalling, NoAlternativeReadsGiveATumourLodOfZero) {
    MathTables::build();
    Clips c;
    for (int i = 0; i < 4; ++i) c.add(true);
    const std::vector<double> L = {0, -2, 0, -2, 0, -2, 0, -2};
    const std::vector<double> f = duoweftTumorFractions(c.clips, c.status, L, 2, 0);
    EXPECT_EQ(f[0], 0.0);
    DuoweftSiteScores s;
    // -1 marks a read without a mate in the list.
    std::vector<int> mates(4, -1);
    duoweftScoreSite(c.clips, c.status, mates, L, 2, 0, f, s);
    EXPECT_EQ(s.tlod[0], 0.0);
}

TEST(DuoweftCalling, NormalReadOfMapqZeroCountsThroughItsLaterMappedMate) {
    MathTables::build();
    // Normal read 0 (MAPQ 0) and its mate, read 1 (MAPQ 60, scored), both supporting REF.
    const std::vector<double> L = {0, -5, 0, -5};
    // Entry i is the index of read i's mate in the clip list, so these two reads point at each
    // other.
    std::vector<int> mates = {1, 0};
    for (int mateMapq : {60, 0}) {
        Clips c;
        c.add(false, 0);
        c.add(false, mateMapq);
        DuoweftSiteScores s;
        duoweftScoreSite(c.clips, c.status, mates, L, 2, 0, {0.0}, s);
        // A read adds its log10 likelihood under the reference minus that under an even mix of
        // both alleles, where 0.30103 is log10 of 2. Here that is 0 - (0.0000043 - 0.3010300),
        // about 0.3010257, so two counted reads give about 0.60205.
        const double perRead = 0 - (log10Add(-5.0, 0.0) - 0.3010299956639812);
        SCOPED_TRACE(mateMapq);
        // With a mapped mate both reads count; without, neither does (the first by the mate's
        // MAPQ 0, the second by its own).
        EXPECT_NEAR(s.nlod[0], mateMapq ? 2 * perRead : 0.0, 1e-9);
    }
    // The later mate speaks for the pair also when it is the worse-mapped read, and a mate
    // earlier in the list does not speak for the read: here neither read counts.
    Clips c;
    c.add(false, 60);
    c.add(false, 0);
    DuoweftSiteScores s;
    duoweftScoreSite(c.clips, c.status, mates, L, 2, 0, {0.0}, s);
    EXPECT_EQ(s.nlod[0], 0.0);
    // An unscored later mate is not asked.
    c.status[1] = READ_COUNTED;
    duoweftScoreSite(c.clips, c.status, mates, L, 2, 0, {0.0}, s);
    // Read 0 now stands on its own MAPQ of 60 and adds one share, about 0.3010257; read 1 is
    // unscored and adds nothing.
    EXPECT_NEAR(s.nlod[0], 0 - (log10Add(-5.0, 0.0) - 0.3010299956639812), 1e-9);
}

// An alternative allele is a candidate when its TLOD is at least 4.0 and, if there is a normal,
// its NLOD is at least 0.5. The first row meets both limits exactly. The candidate with the
// highest TLOD is called: with TLODs 10 and 12 but NLODs 1 and 0.49, allele 1 drops out and allele
// 0 is called with a count of 1.
TEST(DuoweftCalling, CalledAlleleAndCandidateCount) {
    struct Case {
        std::vector<double> tlod, nlod;
        bool normal;
        // want is an index among the alternative alleles, with -1 when none is a candidate;
        // numPass is the number of candidates.
        int want, numPass;
    } cases[] = {
        {{4.0, 3.99}, {0.5, 9}, true, 0, 1},     // TLOD equal to the threshold is a candidate
        {{10, 12}, {1, 1}, true, 1, 2},          // both pass: the higher TLOD, triallelic
        {{12, 12}, {1, 1}, true, 0, 2},          // tie: the lower index
        {{10, 12}, {1, 0.49}, true, 0, 1},       // NLOD under 0.5 drops the second
        {{10, 12}, {1, 0.49}, false, 1, 2},      // tumour-only: no NLOD test
        {{3, 2}, {9, 9}, true, -1, 0},
    };
    for (const Case& c : cases) {
        DuoweftSiteScores s;
        s.tlod = c.tlod;
        s.nlod = c.nlod;
        // Starts at a value no case expects, so the call has to write the count even when it is 0.
        int numPass = -1;
        EXPECT_EQ(duoweftCalledAllele(s, c.normal, 4.0f, 0.5, numPass), c.want);
        EXPECT_EQ(numPass, c.numPass);
    }
}

// A low LOD on one strand is an artifact only if that strand had the power to show the allele.
// Power 0.95 with LOD 1.9 on the second strand is flagged although the first strand has LOD 5;
// with power 0.5 the same LOD is not.
TEST(DuoweftCalling, StrandArtifactNeedsPowerAndALowStrandLod) {
    struct Case {
        // The boundary row is written as 0.9f because the threshold is a float. Widened to double
        // it is about 0.89999998, so a plain 0.9 would lie above the threshold and the row would
        // no longer test equality.
        double power[2], tlod[2];
        bool want;
    } cases[] = {
        {{0.95, 0.95}, {5, 5}, false}, {{0.95, 0.95}, {5, 1.9}, true}, {{0.95, 0.5}, {5, 1.9}, false},
        {{0.9f, 0.9f}, {0, 0}, false},  // power equal to the threshold is not above it
    };
    for (const Case& c : cases) {
        DuoweftStrandValues v;
        for (int s = 0; s < 2; ++s) {
            v.power[s] = c.power[s];
            v.tlod[s] = c.tlod[s];
        }
        EXPECT_EQ(duoweftStrandArtifact(v, 0.9f, 2.0f), c.want);
    }
}

// ---- FILTER reasons of a site ----

TEST(DuoweftFilters, SiteReasons) {
    Duoweft::Param p;  // defaults: str_contraction on, clustered position off
    // Differs from the defaults in one added flag bit, so a changed result comes from that filter
    // alone.
    Duoweft::Param clustered = p;
    clustered.filterFlags |= Duoweft::FILTER_CLUSTERED_POSITION;
    Duoweft::Param pon = p;
    // The clustered-position filter is switched on here too, so the last row shows that this mode
    // drops that reason even when its flag is set.
    pon.detectPon = true;
    pon.filterFlags |= Duoweft::FILTER_CLUSTERED_POSITION;
    struct Case {
        const char* what;
        const Duoweft::Param* param;
        // The equality row casts 6.3f, which is about 6.3000002 as a double. A plain 6.3 would be
        // slightly lower and fall under the float threshold.
        double tlod;
        bool inPanel;
        // Fields not named in a row keep their defaults, and the "positions unknown" row shows
        // that these raise no reason. Normal evidence needs a quality sum above 20 together with a
        // high enough count or fraction: count 2 with sum 21 is filtered, with sum 20 it is not,
        // and fraction 0.031 with sum 30 is filtered even at count 0.
        DuoweftSiteSummary s;
        const char* want;
    } cases[] = {
        {"TLOD equal to min_tumor_lod", &p, (double)6.3f, false, {}, ""},
        {"TLOD under min_tumor_lod", &p, 6.29, false, {}, "t_lod_fstar"},
        {"panel", &p, 10, true, {}, "panel_of_normals"},
        {"normal count and quality", &p, 10, false, {.normalAltCount = 2, .normalAltQualSum = 21},
         "alt_allele_in_normal"},
        {"normal quality at the limit", &p, 10, false, {.normalAltCount = 2, .normalAltQualSum = 20}, ""},
        {"normal fraction", &p, 10, false, {.normalAf = 0.031, .normalAltQualSum = 30}, "alt_allele_in_normal"},
        {"contraction by one unit", &p, 10, false, {.repeatUnit = "CA", .refRepeatCount = 2, .altRepeatCount = 1},
         "str_contraction"},
        {"expansion", &p, 10, false, {.repeatUnit = "CA", .refRepeatCount = 2, .altRepeatCount = 3}, ""},
        {"one-base unit", &p, 10, false, {.repeatUnit = "A", .refRepeatCount = 5, .altRepeatCount = 4}, ""},
        {"positions near the end, filter off", &p, 10, false, {.medianLeft = 5, .madLeft = 1}, ""},
        {"positions near the left end", &clustered, 10, false, {.medianLeft = 10, .madLeft = 3},
         "clustered_read_position"},
        {"positions near the right end", &clustered, 10, false, {.medianRight = 2, .madRight = 0},
         "clustered_read_position"},
        {"positions unknown", &clustered, 10, false, {}, ""},
        {"detect_pon keeps only its own", &pon, 1, true,
         {.normalAltCount = 5, .normalAltQualSum = 90, .repeatUnit = "CA", .refRepeatCount = 2, .altRepeatCount = 1,
          .medianLeft = 1, .madLeft = 1},
         "t_lod_fstar"},
    };
    for (const Case& c : cases) {
        // Works on a copy, because the call adds its reasons to the summary's filters and the
        // table row is const.
        DuoweftSiteSummary s = c.s;
        s.tumorAf = 0.3;
        duoweftSiteFilters(*c.param, c.tlod, c.inPanel, s);
        std::string got;
        // The filters are a std::set, so the reasons join in alphabetical order whatever order
        // they were added in.
        for (const std::string& f : s.filters) got += (got.empty() ? "" : ";") + f;
        EXPECT_EQ(got, c.want) << c.what;
    }
    // The minimum tumour fraction is raised to 0.2, and 0.1 falls under it. All other values raise
    // nothing, so the set must hold this one reason.
    Duoweft::Param low = p;
    low.filterTAltFrac = 0.2;
    DuoweftSiteSummary s;
    s.tumorAf = 0.1;
    duoweftSiteFilters(low, 10, false, s);
    EXPECT_EQ(s.filters, (std::set<std::string>{"low_t_alt_frac"}));
}

// ---- region: ECNT, MIN_ED, MAX_ED and the reasons of several events ----

TEST(DuoweftFilters, RegionReasonsAndEventDistances) {
    // Each row is one region. Two events at 100 and 103 are clustered while 100 and 102 are not,
    // so a distance of 3 raises the reason and 2 does not. Normal evidence counts as multi-event
    // only with company: a lone event with 3 normal reads passes, while one such read at 103 marks
    // that record.
    struct Case {
        std::vector<int> pos;
        std::vector<int> normalAlt;
        bool detectPon;
        // Both distances are the same on every record of the region. For 100, 101 and 110 the
        // closest pair is 1 apart and the outermost pair 10.
        const char* minEd;
        const char* maxEd;
        std::vector<const char*> filters;
    } cases[] = {
        {{100}, {3}, false, ".", ".", {"PASS"}},
        {{100, 103}, {0, 1}, false, "3", "3", {"clustered_events", "clustered_events;multi_event_alt_allele_in_normal"}},
        {{100, 102}, {0, 0}, false, "2", "2", {"PASS", "PASS"}},
        {{100, 101, 110}, {0, 0, 0}, false, "1", "10",
         {"clustered_events;homologous_mapping_event", "clustered_events;homologous_mapping_event",
          "clustered_events;homologous_mapping_event"}},
        {{100, 101, 110}, {0, 2, 0}, true, "1", "10", {"PASS", "PASS", "PASS"}},
    };
    for (const Case& c : cases) {
        std::vector<VCFRecord> recs;
        std::vector<DuoweftSiteSummary> sites;
        for (size_t i = 0; i < c.pos.size(); ++i) {
            recs.push_back(recordAt(c.pos[i]));
            DuoweftSiteSummary s;
            s.normalAltCount = c.normalAlt[i];
            sites.push_back(s);
        }
        // sites and recs are parallel. The site summaries are the input; FILTER, ECNT, MIN_ED and
        // MAX_ED are written to the records. With detectPon the distances are still written but
        // every record passes.
        duoweftRegionFilters(c.detectPon, sites, recs);
        for (size_t i = 0; i < recs.size(); ++i) {
            SCOPED_TRACE(std::to_string(c.pos.size()) + " records, #" + std::to_string(i));
            EXPECT_EQ(infoOf(recs[i], "ECNT"), std::to_string(c.pos.size()));
            EXPECT_EQ(infoOf(recs[i], "MIN_ED"), c.minEd);
            EXPECT_EQ(infoOf(recs[i], "MAX_ED"), c.maxEd);
            EXPECT_EQ(filtersOf(recs[i]), c.filters[i]);
        }
    }
    // A site already marked for its normal evidence gets no multi-event reason.
    std::vector<VCFRecord> recs = {recordAt(100), recordAt(101), recordAt(102)};
    std::vector<DuoweftSiteSummary> sites(3);
    // Set on the summary, not on the record, so finding it in the record's FILTER also shows that
    // the region step carries the site's reasons over.
    sites[1].filters.insert("alt_allele_in_normal");
    sites[1].normalAltCount = 4;
    duoweftRegionFilters(false, sites, recs);
    EXPECT_EQ(filtersOf(recs[1]), "alt_allele_in_normal");
}

// ---- area information ----

TEST(DuoweftAreaInfo, WorkedExamples) {
    // 40 counted reads: 20 best on haplotype 0, 18 on haplotype 2, 2 poor; a NaN row is not counted.
    const int nHap = 3;
    Clips c;
    std::vector<double> lik;
    std::vector<int> status;
    // Appends one read together with its row of three haplotype likelihoods and its status. The
    // status given to calcAreaInfo is the local vector, not the one Clips fills with defaults.
    auto add = [&](std::vector<double> row, int st) {
        c.add(true);
        lik.insert(lik.end(), row.begin(), row.end());
        status.push_back(st);
    };
    for (int i = 0; i < 20; ++i) add({-1, -5, -3}, 3);
    for (int i = 0; i < 18; ++i) add({-4, -5, -1}, 3);
    for (int i = 0; i < 2; ++i) add({-20, -20, -20}, 1);
    // The mark stands in the first column only; the zeros after it would otherwise be the best
    // likelihoods of all, yet the total stays at 40 of 41 reads.
    add({skippedRowMark(), 0, 0}, 0);
    Duoweft::AreaInfo info;
    ASSERT_TRUE(calcAreaInfo({0, 1, 2}, lik, c.clips, status, 0, true, true, info));
    EXPECT_EQ(info.totReadCnt, 40);
    EXPECT_EQ(info.poorReadCnt, 2);
    EXPECT_EQ(info.diploidReadCnt, 38);
    EXPECT_EQ(info.hapCnt, nHap);
    // Shares of the 40 reads: 20/40 = 0.5 and 18/40 = 0.45 for the two haplotypes, while each poor
    // read stands as a class of its own with share 1/40. The two poor reads together add 2 *
    // (1/40) * ln 40 = 0.05 * ln 40, and the sum is about 0.8903.
    EXPECT_NEAR(info.entropy, -(0.5 * std::log(0.5)) - 0.45 * std::log(0.45) + 0.05 * std::log(40.0), 1e-12);
    // The start goes in as 99 and is printed as 100, while the end stays 150: a zero-based
    // half-open range becomes one-based and inclusive. The diploid count comes before the poor
    // count, and the 23 characters end just after the decimal point of the seventh column.
    EXPECT_EQ(areaInfoLine("chr1", 99, 150, info).substr(0, 23), "chr1\t100\t150\t40\t38\t2\t0.");

    // Two haplotypes: every explained read is diploid; equal support and no poor read give ln 2.
    Clips two;
    std::vector<double> l2;
    std::vector<int> s2;
    for (int i = 0; i < 6; ++i) {
        two.add(true);
        // Odd reads prefer haplotype 0 and even reads haplotype 1, three each, so the entropy is 2
        // * 0.5 * ln 2.
        l2.push_back(i % 2 ? -1 : -2);
        l2.push_back(i % 2 ? -2 : -1);
        s2.push_back(3);
    }
    Duoweft::AreaInfo i2;
    ASSERT_TRUE(calcAreaInfo({1, 0}, l2, two.clips, s2, 0, true, true, i2));
    EXPECT_EQ(i2.diploidReadCnt, 6);
    EXPECT_DOUBLE_EQ(i2.entropy, 0.6931471805599453);

    // Near-ties go to the higher-scored haplotype (first in sorted).
    Clips tie;
    std::vector<double> l3 = {-1.0, -1.0 + 5e-7};
    std::vector<int> s3 = {3};
    tie.add(true);
    Duoweft::AreaInfo i3;
    ASSERT_TRUE(calcAreaInfo({0, 1}, l3, tie.clips, s3, 0, true, true, i3));
    ASSERT_TRUE(calcAreaInfo({1, 0}, l3, tie.clips, s3, 0, true, true, i3));
    // One read placed whole on one haplotype has share 1, and ln 1 is 0. Splitting the near-tie
    // between both would give ln 2 instead.
    EXPECT_EQ(i3.entropy, 0.0);

    // Only NaN rows: no line.
    Clips none;
    none.add(true);
    std::vector<double> l4 = {skippedRowMark(), 0};
    std::vector<int> s4 = {0};
    Duoweft::AreaInfo i4;
    EXPECT_FALSE(calcAreaInfo({0, 1}, l4, none.clips, s4, 0, true, true, i4));
    EXPECT_EQ(i4.totReadCnt, 0);
}

// ---- options ----

TEST(DuoweftOptions, MapqCapOnlyWithNoMapqCap) {
    // The two calls differ only in the lowest bit, so the cap entry hangs on that bit and 0x04
    // alone adds nothing.
    EXPECT_TRUE(Duoweft::pairHmmSettings(0x04).empty());
    const auto s = Duoweft::pairHmmSettings(0x05);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s.at("tumor:mapQualCap"), 60.0);
}

namespace {

// sample.bam with its read group renamed to sample sm, indexed, in dir.
std::string relabelled(const std::string& dir, const std::string& sm) {
    const std::string out = dir + "/" + sm + ".bam";
    // Tumour and normal are made from the same reads and differ only in read group and sample
    // name. The runs below therefore check options, headers and files rather than particular
    // calls. The index is built only if the relabelling succeeded.
    sh("samtools addreplacerg -r 'ID:" + sm + "' -r 'SM:" + sm + "' -o " + out + " " + kData +
       "/bam/sample.bam && samtools index " + out);
    return out;
}

// Splits at every single space, so a leading or doubled space yields an empty argument, and an
// argument containing a space cannot be passed. At the last word q rests on the terminating null,
// which ends the loop.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    for (const char *p = text.c_str(), *q; *p; p = *q ? q + 1 : q) {
        q = std::strchr(p, ' ');
        if (!q) q = p + std::strlen(p);
        out.emplace_back(p, q);
    }
    return out;
}

// Every test gets a fresh directory with both relabelled files, made before its body runs. A fatal
// failure in SetUp, such as a missing tool, keeps the body from running.
class DuoweftRun : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"samtools", "bcftools", "bgzip", "tabix"}) ASSERT_TRUE(testsupport::toolPresent(tool));
        // The normal sorts before the tumour by name: the tumour column must still come first.
        tumor = relabelled(dir.path(), "TUMOR");
        normal = relabelled(dir.path(), "ANORMAL");
    }
    // The caller's words come last, so args has to end with the output VCF. Relative output names
    // land in the test directory, where the tests look for them. The normal's file and its sample
    // name are added or left out together.
    DriverResult run(const std::string& args, bool withNormal = true) {
        std::vector<std::string> a = {"-r", kData + "/bam/ref.fa", "-i", tumor};
        if (withNormal) a.insert(a.end(), {"-i", normal});
        a.insert(a.end(), {"--algo", "Duoweft", "--tumor_sample", "TUMOR"});
        if (withNormal) a.insert(a.end(), {"--normal_sample", "ANORMAL"});
        for (const std::string& w : words(args)) a.push_back(w);
        return runDriver(a, dir.path());
    }
    std::string header(const std::string& vcf) { return sh("bcftools view -h " + dir.path() + "/" + vcf); }
    testsupport::TempDir dir{"duoweft_run"};
    std::string tumor, normal;
};

// A one-record dbSNP file on the reference's first contig, bgzipped and indexed.
std::string dbsnpFile(const std::string& dir) {
    // The contig name is read from the reference index, so the record always lies on a contig the
    // reference has. The newline is cut because the name goes into the middle of header and record
    // lines.
    const std::string contig = sh("cut -f1 " + kData + "/bam/ref.fa.fai | head -1 | tr -d '\\n'");
    const std::string vcf = dir + "/dbsnp.vcf";
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before bgzip reads it.
    std::ofstream(vcf) << "##fileformat=VCFv4.2\n##contig=<ID=" << contig
                       << ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                       << contig << "\t10\trs1\tA\tC\t.\t.\t.\n";
    // bgzip replaces the plain file with the .gz one, and tabix puts its index next to it.
    sh("bgzip -f " + vcf + " && tabix -p vcf " + vcf + ".gz");
    return vcf + ".gz";
}

}  // namespace

// Only the lowest bit of the value counts: 2 is binary 10 and leaves the filter off, 3 is binary
// 11 and switches it on. Each switch brings its FILTER row and its INFO rows together.
TEST_F(DuoweftRun, FilterSwitchesStoreTheirLowestBitAndAddTheirRows) {
    struct Case {
        const char* args;
        bool clustered, strand;
    } cases[] = {
        {"", false, false},
        {"--filter_clustered_read_position 2 --filter_strand_bias 3", false, true},
        {"--filter_clustered_read_position 1", true, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string out = "f" + std::to_string(i++) + ".vcf.gz";
        // The separating space is left out when there are no options, since words() would turn it
        // into an empty argument.
        const DriverResult r = run(std::string(c.args) + (*c.args ? " " : "") + out);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string h = header(out);
        EXPECT_NE(h.find("##FILTER=<ID=str_contraction,"), std::string::npos);
        EXPECT_EQ(h.find("##FILTER=<ID=clustered_read_position,") != std::string::npos, c.clustered);
        EXPECT_EQ(h.find("##INFO=<ID=MEDIAN_LEFT_OFFSET,") != std::string::npos, c.clustered);
        EXPECT_EQ(h.find("##FILTER=<ID=strand_artifact,") != std::string::npos, c.strand);
        EXPECT_EQ(h.find("##INFO=<ID=TLOD_FWD,") != std::string::npos, c.strand);
        EXPECT_NE(h.find("\tFORMAT\tTUMOR\tANORMAL\n"), std::string::npos);
        for (const char* id : {"PASS", "germline_risk", "t_lod_fstar", "triallelic_site", "low_t_alt_frac"})
            EXPECT_NE(h.find(std::string("##FILTER=<ID=") + id + ","), std::string::npos) << id;
        // The order of the redirections matters: stderr goes to the pipe first and stdout is then
        // discarded, so the string holds only complaints. Empty means bcftools read the file
        // without any.
        EXPECT_EQ(sh("bcftools view " + dir.path() + "/" + out + " 2>&1 >/dev/null"), "");
    }
}

TEST_F(DuoweftRun, ShortAndLongDbsnpAreOneOptionAndTheLastWins) {
    const std::string db = dbsnpFile(dir.path());
    // The missing file comes first in both orders, so the run can succeed only if the later option
    // replaces it, whichever spelling is used.
    for (const std::string& args : {"-d " + dir.path() + "/missing.vcf.gz --dbsnp " + db,
                                    "--dbsnp " + dir.path() + "/missing.vcf.gz -d " + db}) {
        SCOPED_TRACE(args);
        const DriverResult r = run(args + " d.vcf.gz");
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

TEST_F(DuoweftRun, AreaInfoFile) {
    // In a missing directory: refused before any shard runs.
    DriverResult r = run("--area_info " + dir.path() + "/no/such/dir/a.tsv a.vcf.gz");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Duoweft: failed to create area info file."), std::string::npos) << r.err;
    // The refusal also comes before the output VCF is created.
    EXPECT_FALSE(std::ifstream(dir.path() + "/a.vcf.gz").good());
    // Written whole when the run ends: the header line and one line per calculated region.
    r = run("--area_info a.tsv a.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string tsv = sh("cat " + dir.path() + "/a.tsv");
    ASSERT_GE(tsv.size(), 121u);
    EXPECT_EQ(tsv.substr(0, 121), Duoweft::kAreaInfoHeader);
    // awk prints each data row that does not have 11 columns or whose seventh or eighth column
    // lies outside 0 to 1, so empty output means no row breaks the format.
    EXPECT_EQ(sh("awk -F'\\t' 'NR > 1 && (NF != 11 || $7 < 0 || $7 > 1 || $8 < 0 || $8 > 1)' " + dir.path() +
                 "/a.tsv"),
              "");
    // Parts gone once merged.
    EXPECT_EQ(sh("ls " + dir.path() + " | grep -c '^a_' || true"), "0\n");
    // A full disk: the run fails, naming the file, instead of reporting success over a short file.
    if (std::ifstream("/dev/full").good()) {
        // This device can be opened, but writes to it fail for lack of space. The error therefore
        // shows up only when the data is written, later than in the missing-directory case.
        r = run("--area_info /dev/full full.vcf.gz");
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("/dev/full"), std::string::npos) << r.err;
    }
}
