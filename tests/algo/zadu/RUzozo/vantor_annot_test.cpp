// dataset tests: VantorAnnot.*
// Vantor's annotators, contamination downsampling and phasing against independent recomputations
// (vantor_annot_oracle.py) on the 50% tumour and its normal of make_duopile_pairs.sh:
// - QSS of both samples at 50 SNV sites equals a pysam sum of base qualities over the reads the
//   annotator's rule counts, the reads' allele likelihoods taken from the run's own listing;
// - RU/RPA/STR at every indel equal a scan of the reference after the anchor (present exactly
//   when both repeat counts are positive);
// - with --tumor_contamination_frac 0.1 the reads the listing shows removed at each site equal the
//   downsampling plan and seeded choice of downsample_oracle.py;
// - a strict pysam read finds at most one PID and one PGT per sample, and calls that share a PID
//   carry the phase the simulation's truth (dwgsim's pl=) gives them.
// Two runs over 60 kb at one thread, each made once per test command (run cache) and only when a
// test reads it. The region holds few indels in repeats and few calls on one truth haplotype
// within 150 bases: those checks take all there are.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/run_cache.h"
#include "support/test_files.h"
#include "support/tumour_normal_set.h"

namespace {

const std::string kDriver = MORVATEL_DRIVER;
const std::string kOracle = std::string(MORVATEL_TEST_DATA) + "/../algo/zadu/RUzozo/vantor_annot_oracle.py";
const std::string kContig = "NODE_2_length_401271_cov_0.803907_ID_2579";
const std::string kRegion = kContig + ":1-60000";

using testsupport::run;

// One driver run: its VCF and its standard error (the diagnostic listing when asked for).
struct DriverRun {
    std::string vcf, listing;
    bool made = false;
};

class VantorAnnot : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        error_ = new std::string;
        tmp_ = new testsupport::TempDir("vantor_annot");
        runs_ = new std::vector<DriverRun>(2);
        if (!testsupport::pythonModulePresent("pysam")) *error_ += "pysam missing; ";
        // Checks the data set and the tools the tests call too.
        dir_ = new std::string;
        if (auto made = testsupport::tumourNormalSet(dir_); !made) *error_ += "pair set: " + std::string(made.message());
    }
    static void TearDownTestSuite() {
        delete runs_;
        delete tmp_;
        delete dir_;
        delete error_;
        runs_ = nullptr;
        tmp_ = nullptr;
        dir_ = nullptr;
        error_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(error_->empty()) << *error_; }

    // kRegion at one thread (one listing in site order) with every site's diagnostic listing.
    static const DriverRun& listed() { return call(0, "listed", ""); }
    // The same with a tenth of the tumour's reads removed per site.
    static const DriverRun& downsampled() {
        return call(1, "downsampled", "--tumor_contamination_frac 0.1");
    }

    // Vantor on the 50% tumour and the normal over kRegion with extra options, once per process
    // (and per test command through the run cache); standard error goes to the listing file.
    static const DriverRun& call(int slot, const std::string& name, const std::string& extra) {
        DriverRun& out = (*runs_)[(size_t)slot];
        if (out.made) return out;
        out.made = true;
        out.vcf = tmp_->path() + "/" + name + ".vcf.gz";
        out.listing = tmp_->path() + "/" + name + ".listing.txt";
        const std::string cmd = "dbgloc=" + kRegion + "#256 " + kDriver + " -t 1 -r " + *dir_ + "/ref2.fa -i " +
                                *dir_ + "/tumour50.bam -i " + *dir_ + "/normal.bam --interval " + kRegion +
                                " --algo Vantor --tumor_sample tumour --normal_sample normal --disable_detector sv " +
                                extra + " " + out.vcf + " 2>" + out.listing + " >/dev/null";
        int st = 0;
        testsupport::runShared({cmd, {out.vcf, out.vcf + ".tbi", out.listing}, {}, {}}, &st);
        EXPECT_EQ(st, 0) << name << ": " << run("tail -c 2000 " + out.listing);
        return out;
    }

    // vantor_annot_oracle.py with args; *status gets its exit status.
    static std::string oracle(const std::string& args, int* status) {
        return run(testsupport::python3() + " " + kOracle + " " + args + " 2>&1", status);
    }
    // The number after word in the oracle's "ok ..." line, -1 when missing.
    static int count(const std::string& out, const std::string& word) {
        const size_t at = out.find(" " + word);
        if (at == std::string::npos) return -1;
        const size_t from = out.rfind(' ', at - 1);
        return std::stoi(out.substr(from + 1, at - from - 1));
    }

    static std::string* error_;
    static std::string* dir_;
    static testsupport::TempDir* tmp_;
    static std::vector<DriverRun>* runs_;
};

std::string* VantorAnnot::error_ = nullptr;
std::string* VantorAnnot::dir_ = nullptr;
testsupport::TempDir* VantorAnnot::tmp_ = nullptr;
std::vector<DriverRun>* VantorAnnot::runs_ = nullptr;

}  // namespace

TEST_F(VantorAnnot, BaseQualitySumsEqualAPysamSumOverTheCountedReads) {
    // 50 sites in all: the plain run's, then the downsampled run's (whose sums still count the
    // reads the downsampling removed: the annotators see every read that reaches the record).
    int sites = 0;
    for (const DriverRun* r : {&listed(), &downsampled()}) {
        SCOPED_TRACE(r->vcf);
        int st = 0;
        const std::string out = oracle("qss " + r->listing + " " + r->vcf + " " + *dir_ + "/tumour50.bam " + *dir_ +
                                           "/normal.bam " + std::to_string(50 - sites),
                                       &st);
        ASSERT_EQ(st, 0) << out;
        ASSERT_EQ(out.rfind("ok ", 0), 0u) << out;
        sites += count(out, "sites");
        EXPECT_GT(count(out, "reads"), 20 * count(out, "sites")) << out;
    }
    EXPECT_GE(sites, 40) << "too few SNV records with a listing to check";
}

TEST_F(VantorAnnot, RepeatUnitAndCountsOfEveryIndelEqualAReferenceScan) {
    int st = 0;
    const std::string out = oracle("repeats " + listed().vcf + " " + *dir_ + "/ref2.fa 100", &st);
    ASSERT_EQ(st, 0) << out;
    ASSERT_EQ(out.rfind("ok ", 0), 0u) << out;
    // Measured on this region: 4 indels, 3 of them in repeats (both contigs: 50 and 19).
    EXPECT_GE(count(out, "indels"), 3) << out;
    EXPECT_GE(count(out, "in"), 2) << out;
}

TEST_F(VantorAnnot, ReadsRemovedByContaminationDownsamplingEqualThePlanAndItsSeededChoice) {
    int st = 0;
    const std::string out = oracle("downsample " + downsampled().listing + " 1000", &st);
    ASSERT_EQ(st, 0) << out;
    ASSERT_EQ(out.rfind("ok ", 0), 0u) << out;
    // Every site with reads to remove is checked (several hundred here).
    EXPECT_GE(count(out, "sites"), 20) << out;
    EXPECT_GE(count(out, "reads"), 20) << out;
}

TEST_F(VantorAnnot, PhaseIdsAreSingleAndAgreeWithTheTruthHaplotypes) {
    // The somatic calls come from the tumour genome (S), the germline ones from the normal (N):
    // separate simulations, so only calls of one of them share haplotypes.
    int phased = 0, pairs = 0;
    for (const DriverRun* r : {&listed(), &downsampled()}) {
        SCOPED_TRACE(r->vcf);
        int st = 0;
        const std::string out = oracle("phase " + r->vcf + " tumour " + *dir_ + "/S/truth.vcf.gz " + *dir_ +
                                           "/N/truth.vcf.gz",
                                       &st);
        ASSERT_EQ(st, 0) << out;
        ASSERT_EQ(out.rfind("ok ", 0), 0u) << out;
        phased += count(out, "phased");
        pairs += count(out, "truth-pairs");
    }
    // Measured: 14 phased calls in the plain run, one pair of them on one truth haplotype.
    EXPECT_GE(phased, 10);
    EXPECT_GE(pairs, 1);
}
