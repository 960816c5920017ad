// dataset tests: Duoweft2Run.*
// Duoweft2 end to end on the tumour/normal mixes of make_duopile_pairs.sh (the 50% purity tumour:
// somatic allele fractions 0.25 and 0.5): the output read back by bcftools, the somatic sites
// found, no germline site written, the same bytes at any thread count and shard size, tumour-only
// records with the tumour's column alone, and the haplotype BAM read back by samtools and Picard.
// The tumour's allele fractions at the found sites lie near the expected ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_cache.h"
#include "support/test_files.h"
#include "support/tumour_normal_set.h"

namespace {

const std::string kDriver = MORVATEL_DRIVER;

using testsupport::run;

size_t lines(const std::string& s) {
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

class Duoweft2Run : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::tumourNormalSet(&dir));
    }
    // Runs Duoweft2 on the 50% tumour (and the normal unless tumourOnly); returns the output path.
    // Tests that check the same run (same options and output name) share it within a build flavour
    // and test command (support/run_cache.h); `more` names the run's other outputs a test reads.
    std::string call(const std::string& name, const std::string& extra, bool tumourOnly = false, int threads = 4,
                     const std::vector<std::string>& more = {}) {
        const std::string out = tmp.path() + "/" + name + ".vcf.gz";
        int st = 0;
        std::vector<std::string> outputs = {out};
        outputs.insert(outputs.end(), more.begin(), more.end());
        const std::string err = testsupport::runShared(
            {kDriver + " -t " + std::to_string(threads) + " -r " + dir + "/ref2.fa -i " + dir + "/tumour50.bam" +
                 (tumourOnly ? "" : " -i " + dir + "/normal.bam") + " --algo Duoweft2 --tumor_sample tumour" +
                 (tumourOnly ? "" : " --normal_sample normal") + " " + extra + " " + out + " 2>&1 >/dev/null",
             outputs, {}, {}},
            &st);
        EXPECT_EQ(st, 0) << err;
        return out;
    }
    std::string body(const std::string& vcf) {
        return run("bcftools view -H " + vcf + " 2>&1");
    }
    std::string dir;
    testsupport::TempDir tmp{"duoweft2_run"};
};

}  // namespace

TEST_F(Duoweft2Run, CallsReadBackCleanlyFindTheSomaticSitesAndNoGermlineOne) {
    const std::string vcf = call("tn", "");
    EXPECT_EQ(run("bcftools view " + vcf + " 2>&1 >/dev/null"), "");
    EXPECT_EQ(run("bcftools view -h " + vcf + " | tail -1 | cut -f10-"), "normal\ttumour\n");
    // Every record has both columns, REF matches the reference, and no value is "nan".
    EXPECT_EQ(run("bcftools query -f '[%SAMPLE,]\\n' " + vcf + " | sort -u"), "normal,tumour,\n");
    const std::string norm = run("bcftools norm -c e -f " + dir + "/ref2.fa " + vcf + " -Ou 2>&1 >/dev/null");
    EXPECT_NE(norm.find("total/split/realigned/skipped"), std::string::npos) << norm;
    EXPECT_EQ(norm.find("REF_MISMATCH"), std::string::npos) << norm;
    EXPECT_EQ(run("zcat " + vcf + " | grep -ci nan"), "0\n");
    // Recall of the somatic SNVs (allele fractions 0.25 and 0.5).
    const std::string t = tmp.path();
    run("cut -f1-4 " + dir + "/somatic.tsv | sort > " + t + "/truth.tsv");
    run("bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\n' " + vcf + " | sort > " + t + "/calls.tsv");
    const size_t truth = lines(run("cat " + t + "/truth.tsv"));
    const size_t found = lines(run("comm -12 " + t + "/truth.tsv " + t + "/calls.tsv"));
    ASSERT_GT(truth, 100u);
    EXPECT_GE((double)found / truth, 0.95) << found << " of " << truth;
    // The tumour's AF at the found sites against the expected fraction (purity 0.5: 0.5 at 1/1,
    // 0.25 at 0/1). At this tumour depth (about 30x) sampling alone gives a median near 0.055.
    std::map<std::string, double> expected;
    for (const std::string& line : testsupport::splitLines(run("cat " + dir + "/somatic.tsv"))) {
        const std::vector<std::string> f = testsupport::split(line, '\t');
        ASSERT_EQ(f.size(), 5u) << line;
        expected[f[0] + ":" + f[1] + ":" + f[2] + ":" + f[3]] = f[4] == "1/1" ? 0.5 : 0.25;
    }
    std::vector<double> dev;
    for (const std::string& line :
         testsupport::splitLines(run("bcftools query -s tumour -f '%CHROM:%POS:%REF:%ALT\t[%AF]\n' " + vcf))) {
        const std::vector<std::string> f = testsupport::split(line, '\t');
        ASSERT_EQ(f.size(), 2u) << line;
        const auto it = expected.find(f[0]);
        if (it != expected.end()) dev.push_back(std::fabs(std::stod(f[1]) - it->second));
    }
    ASSERT_EQ(dev.size(), found);
    std::sort(dev.begin(), dev.end());
    const double median = dev.size() % 2 ? dev[dev.size() / 2] : (dev[dev.size() / 2 - 1] + dev[dev.size() / 2]) / 2;
    EXPECT_LE(median, 0.06) << "median |AF - expected| over " << dev.size() << " sites";
    // Precision among the confident records (TLOD >= 10) against all the tumour genome's own
    // variants, and no germline site of the normal at all.
    run("cp " + dir + "/somatic_all.vcf.gz " + t + "/somatic.vcf.gz && tabix -f " + t + "/somatic.vcf.gz");
    run("bcftools norm -m -any " + vcf + " 2>/dev/null | bcftools view -i 'INFO/TLOD>=10' -Oz -o " + t +
        "/confident.vcf.gz && tabix -f " + t + "/confident.vcf.gz");
    const size_t confident = lines(body(t + "/confident.vcf.gz"));
    const size_t wrong = lines(run("bcftools isec -C -w1 " + t + "/confident.vcf.gz " + t + "/somatic.vcf.gz | grep -v '^#'"));
    ASSERT_GT(confident, 100u);
    EXPECT_LE((double)wrong / confident, 0.05) << wrong << " of " << confident;
    EXPECT_EQ(lines(run("bcftools isec -n=2 -w1 " + vcf + " " + dir + "/N/truth.vcf.gz | grep -v '^#'")), 0u);
}

TEST_F(Duoweft2Run, SameBytesAtAnyThreadCountAndShardSize) {
    auto records = [&](const std::string& v) { return run("zcat " + v + " | grep -v '^##MorvatelCommandLine'"); };
    const std::string one = records(call("t1", "", false, 1));
    EXPECT_EQ(records(call("tn", "")), one);
    const std::string tinyPath = tmp.path() + "/tiny.vcf.gz";
    int st = 0;
    run(kDriver + " -t 4 --traverse_param 3000/500 -r " + dir + "/ref2.fa -i " + dir + "/tumour50.bam -i " + dir +
            "/normal.bam --algo Duoweft2 --tumor_sample tumour --normal_sample normal " + tinyPath + " 2>/dev/null",
        &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(records(tinyPath), one);
}

TEST_F(Duoweft2Run, TumourOnlyRecordsHaveTheTumourColumnAlone) {
    const std::string vcf = call("to", "", true);
    EXPECT_EQ(run("bcftools view " + vcf + " 2>&1 >/dev/null"), "");
    EXPECT_EQ(run("bcftools query -l " + vcf), "tumour\n");
    EXPECT_EQ(run("bcftools view -h " + vcf + " | grep -c '^##normal_sample'"), "0\n");
    const std::string body = run("zcat " + vcf + " | grep -v '^#'");
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(run("zcat " + vcf + " | grep -v '^#' | awk -F'\\t' 'NF != 10' | wc -l"), "0\n");
    EXPECT_EQ(body.find("NLOD="), std::string::npos);
}

TEST_F(Duoweft2Run, HaplotypeBamReadsBack) {
    const std::string bam = tmp.path() + "/hap.bam";
    call("hb", "--bam_output " + bam, false, 4, {bam, bam + ".bai"});
    int st = 0;
    run("samtools quickcheck " + bam, &st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(std::filesystem::exists(bam + ".bai"));
    EXPECT_GT(std::stol(run("samtools view -c " + bam)), 0);
    EXPECT_EQ(run("samtools view " + bam + " 2>&1 >/dev/null"), "");
    // Picard checks what samtools lets pass: mate fields, bin values, CIGAR against sequence length,
    // tags of the haplotype and read records. The tumour's read groups of the pair set carry no PL,
    // and the BAM keeps the inputs' read groups as they are.
    ASSERT_TRUE(testsupport::toolPresent("PicardCommandLine"));
    const std::string valid = run("PicardCommandLine -XX:+UseSerialGC -XX:TieredStopAtLevel=1 ValidateSamFile I=" +
                                  bam + " MODE=SUMMARY IGNORE=MISSING_PLATFORM_VALUE 2>/dev/null");
    EXPECT_NE(valid.find("No errors found"), std::string::npos) << valid;
}
