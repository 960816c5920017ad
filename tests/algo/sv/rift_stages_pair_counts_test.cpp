// dataset tests: RiftStagesPairCounts.*
// The read pairs the clustering counts for each junction and insertion candidate, against a pysam
// recount of the reads by the same rules (check_rp_pair_counts.py), on the structural-variant data
// set (sv_dataset.h). The VCF shows only the breakpoint records' read counts (AD) and a QUAL into
// which the pair counts enter clamped, so the run writes its candidates and their counters with
// `_RiftStages --pair_count_table`, a debug table.
//
// The aligner gives almost every read of the set MAPQ 60, where the mapping-quality rules of the
// pair counts would never show; the tumour BAM is therefore a copy in which one read in six has
// MAPQ 3 and one in forty MAPQ 255 (lower_mapq.py, made once beside the set), so that pairs with
// one usable and one refused read occur at the breakpoints.
//
// One run at eight threads with the table, one at one thread without it: the same VCF.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "algo/sv/sv_dataset.h"
#include "support/peer_cache.h"
#include "support/run_cache.h"
#include "support/test_files.h"

namespace {

using testsupport::run;

class RiftStagesPairCounts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setupError = prepare();
    }
    static void TearDownTestSuite() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    void SetUp() override { ASSERT_TRUE(setupError.empty()) << setupError; }

    static std::string prepare() {
        if (auto s = svtest::svDataSet(&set); !s) return s.message();
        if (auto p = testsupport::pythonModulePresent("pysam"); !p) return p.message();
        dir = testsupport::sharedTempDir() + "/rift_pair_counts_" + std::to_string(::getpid());
        std::filesystem::create_directories(dir);
        tumour = set + "/TUMOR.mq.bam";
        int st = 0;
        std::string out = run("flock " + set + ".lock sh -c '[ -f " + tumour + ".bai ] && exit 0; " +
                                  testsupport::python3() + " " + svtest::sourceDir() +
                                  "/tests/algo/sv/lower_mapq.py " + set + "/TUMOR.bam " + tumour + ".part && " +
                                  "samtools index " + tumour + ".part " + tumour + ".part.bai && mv " + tumour +
                                  ".part " + tumour + " && mv " + tumour + ".part.bai " + tumour + ".bai' 2>&1",
                              &st);
        if (st != 0) return "lower_mapq.py failed: " + out;

        // The runs and the recount are shared by the test processes of one test command.
        table = dir + "/pairs.tsv";
        vcf8 = dir + "/sv8.vcf.gz";
        vcf1 = dir + "/sv1.vcf.gz";
        const std::vector<std::string> indexes = {tumour + ".bai", set + "/NORMAL.bam.bai", set + "/ref.fa.fai"};
        out = testsupport::runShared(
            {stagesCommand("-t 8", "--pair_count_table " + table, vcf8), {vcf8, vcf8 + ".tbi", table}, indexes, {}},
            &st);
        if (st != 0) return "driver -t 8 failed: " + out;
        out = testsupport::runShared({stagesCommand("-t 1", "", vcf1), {vcf1, vcf1 + ".tbi"}, indexes, {}}, &st);
        if (st != 0) return "driver -t 1 failed: " + out;
        check = testsupport::runPeer({testsupport::python3() + " " + svtest::sourceDir() +
                                          "/tests/algo/sv/check_rp_pair_counts.py --tumour " + tumour + " --normal " +
                                          set + "/NORMAL.bam --table " + table + " --vcf " + vcf8 + " 2>&1",
                                      {},
                                      indexes,
                                      {}},
                                     &st);
        if (st != 0) return "check_rp_pair_counts.py failed: " + check;
        return "";
    }

    // The stages on the set, their log on standard output.
    static std::string stagesCommand(const std::string& driverArgs, const std::string& algoArgs,
                                     const std::string& output) {
        return std::string(MORVATEL_DRIVER) + " " + driverArgs + " -r " + set + "/ref.fa -i " + tumour + " -i " + set +
               "/NORMAL.bam --algo _RiftStages --tumor_sample TUMOR --normal_sample NORMAL --min_read_support 1 " +
               algoArgs + " " + output + " 2>&1";
    }

    // A number of the check's summary line.
    static long summary(const std::string& key) {
        std::smatch m;
        if (!std::regex_search(check, m, std::regex("\\b" + key + " (\\d+)"))) return -1;
        return std::stol(m[1]);
    }

    static std::string setupError, set, dir, tumour, table, vcf8, vcf1, check;
};

std::string RiftStagesPairCounts::setupError, RiftStagesPairCounts::set, RiftStagesPairCounts::dir,
    RiftStagesPairCounts::tumour, RiftStagesPairCounts::table, RiftStagesPairCounts::vcf8, RiftStagesPairCounts::vcf1,
    RiftStagesPairCounts::check;

TEST_F(RiftStagesPairCounts, PairCountsEqualAPysamRecount) {
    EXPECT_EQ(summary("mismatches"), 0) << check;
    // At least 30 written junctions and insertions, and the recount was not a comparison of zeros.
    EXPECT_GE(summary("written"), 30) << check;
    EXPECT_GE(summary("nonzero"), 30) << check;
}

TEST_F(RiftStagesPairCounts, WrittenRecordsCarryTheirBreakpointRecordsCounts) {
    // Every BND and <INS> line is one end of a written candidate, with AD (depth - reads, reads) of
    // its breakpoint record, and that depth is the tumour depth pysam counts there.
    EXPECT_EQ(summary("ad_mismatches"), 0) << check;
    EXPECT_EQ(summary("depth_mismatches"), 0) << check;
}

TEST_F(RiftStagesPairCounts, TheTableChangesNoRecord) {
    EXPECT_EQ(run("cmp " + vcf8 + " " + vcf1 + " 2>&1"), "");
}

TEST_F(RiftStagesPairCounts, AnUnwritableTableFailsTheRunEarly) {
    int st = 0;
    const std::string out = dir + "/unwritable.vcf.gz";
    const std::string log = run(stagesCommand("-t 2", "--pair_count_table " + dir + "/no/such/dir/pairs.tsv", out), &st);
    EXPECT_NE(st, 0);
    EXPECT_NE(log.find(dir + "/no/such/dir/pairs.tsv"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
