// dataset tests: MetricsPicard.*
// The metrics algos in one pass over the realistic data set (MORVATEL_DATASET), compared column by
// column with Picard's tools on the same input: on the data itself, on a "flags" copy (duplicates
// marked, some reads QC-failed or of low mapping quality) and on a "noqual" copy (some reads stored
// without qualities). Also: intervals against an input cut to the intervals, and the same bytes at
// any thread count and shard size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/peer_cache.h"
#include "support/run_cache.h"
#include "support/test_files.h"

namespace {

using testsupport::readFile;
using testsupport::run;

const std::string kDriver = MORVATEL_DRIVER;
const std::string kHere = std::string(MORVATEL_TEST_DATA) + "/../algo/metrics";
const std::string kCompare = "/usr/bin/python3 " + kHere + "/compare_metrics.py";

// The seven tables of one driver run, by short name.
const std::vector<std::pair<std::string, std::string>> kAlgos = {
    {"a", "Mapsummary"}, {"mq", "Stepmean"},      {"qd", "Scorehist"}, {"bd", "Stepmix"},
    {"qy", "Harvestcount"}, {"is", "Spanhist"}, {"wgs", "Genomedepth"},
};

std::string dataset() {
    const char* d = std::getenv("MORVATEL_DATASET");
    return d ? d : "";
}

void requireTools() {
    for (const char* t : {"samtools", "bedtools", "PicardCommandLine", "Rscript"})
        ASSERT_TRUE(testsupport::haveTool(t)) << "missing tool: " << t;
}

// The variant inputs, made once per data set in a folder beside it (the script
// takes a lock, so test processes running at once share one copy).
const std::string& variants() {
    static std::string dir = [] {
        const std::string d = testsupport::derivedDataDir(dataset(), "metrics-variants");
        int st = 0;
        const std::string out = run(kHere + "/make_variants.sh " + dataset() + " " + d + " 2>&1", &st);
        if (st != 0) throw std::runtime_error("make_variants.sh failed: " + out);
        return d;
    }();
    return dir;
}

// One driver run with every metrics algo; returns the output prefix ("<dir>/<tag>.") and fails the
// test on a non-zero exit. A run with the same tag and arguments in another test of this flavour
// and test command is shared (support/run_cache.h): the data set's tables at -t 8, with and
// without the intervals, are both compared with Picard and the reference of the determinism check.
std::string runDriver(const std::string& tag, const std::string& args) {
    const std::string prefix = testsupport::sharedTempDir() + "/" + tag + ".";
    std::string cmd = kDriver + " -r " + dataset() + "/ref.fa " + args;
    std::vector<std::string> outputs;
    for (const auto& [k, name] : kAlgos) {
        cmd += " --algo " + name + " " + prefix + k + ".txt";
        outputs.push_back(prefix + k + ".txt");
    }
    int st = 0;
    const std::string err = testsupport::runShared({cmd + " 2>&1 >/dev/null", outputs, {}, {}}, &st);
    EXPECT_EQ(0, st) << cmd << "\n" << err;
    return prefix;
}

// Picard's CollectMultipleMetrics with the given programs; returns the output prefix.
std::string runPicard(const std::string& tag, const std::string& bam, const std::vector<std::string>& programs) {
    const std::string prefix = testsupport::sharedTempDir() + "/picard_" + tag;
    std::string cmd = "PicardCommandLine CollectMultipleMetrics VALIDATION_STRINGENCY=SILENT I=" + bam +
                      " R=" + dataset() + "/ref.fa O=" + prefix + " PROGRAM=null" +
                      " EXTRA_ARGUMENT=MeanQualityByCycle::PF_READS_ONLY=true" +
                      " EXTRA_ARGUMENT=QualityScoreDistribution::PF_READS_ONLY=true" +
                      " EXTRA_ARGUMENT=CollectQualityYieldMetrics::USE_ORIGINAL_QUALITIES=false";
    // The files each program writes, the ones the checks read.
    static const std::map<std::string, std::string> kSuffix = {
        {"CollectAlignmentSummaryMetrics", ".alignment_summary_metrics"},
        {"MeanQualityByCycle", ".quality_by_cycle_metrics"},
        {"QualityScoreDistribution", ".quality_distribution_metrics"},
        {"CollectBaseDistributionByCycle", ".base_distribution_by_cycle_metrics"},
        {"CollectQualityYieldMetrics", ".quality_yield_metrics"},
        {"CollectInsertSizeMetrics", ".insert_size_metrics"},
    };
    std::vector<std::string> outputs;
    for (const std::string& p : programs) {
        cmd += " PROGRAM=" + p;
        outputs.push_back(prefix + kSuffix.at(p));
    }
    int st = 0;
    const std::string out = testsupport::runPeer({cmd + " 2>&1", outputs, {}, testsupport::picardFiles()}, &st);
    EXPECT_EQ(0, st) << cmd << "\n" << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    return prefix;
}

std::string runWgs(const std::string& tag, const std::string& bam, const std::string& extra = "") {
    const std::string out = testsupport::sharedTempDir() + "/picard_" + tag + ".wgs_metrics";
    const std::string cmd = "PicardCommandLine CollectWgsMetrics VALIDATION_STRINGENCY=SILENT I=" + bam + " R=" +
                            dataset() + "/ref.fa O=" + out + " " + extra;
    int st = 0;
    const std::string log = testsupport::runPeer({cmd + " 2>&1", {out}, {}, testsupport::picardFiles()}, &st);
    EXPECT_EQ(0, st) << cmd << "\n" << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    return out;
}

// Compares table `table` of our file with Picard's section; empty when equal.
std::string compare(const std::string& ours, int table, const std::string& picard, const std::string& section,
                    const std::string& opts = "") {
    int st = 0;
    const std::string out = run(kCompare + " " + ours + " " + std::to_string(table) + " " + picard + " " + section +
                                    " " + opts + " 2>&1",
                                &st);
    return st == 0 ? std::string() : (out.empty() ? "compare failed" : out);
}

// Genomedepth writes five significant digits; Picard's sensitivity comes from its own sampling of
// the same model and is compared to 1e-3.
void checkWgs(const std::string& ours, const std::string& wgs, bool histogram = true) {
    EXPECT_EQ("", compare(ours, 0, wgs, "metrics", "--by-order --rel 5e-5 --skip HET_SNP_SENSITIVITY"));
    EXPECT_EQ("", compare(ours, 0, wgs, "metrics", "--by-order --tol 1e-3 --only HET_SNP_SENSITIVITY"));
    if (histogram) {
        EXPECT_EQ("", compare(ours, 1, wgs, "histogram"));
    }
}

void checkReadTables(const std::string& ours, const std::string& p, bool alignment) {
    if (alignment) {
        EXPECT_EQ("", compare(ours + "a.txt", 0, p + ".alignment_summary_metrics", "metrics"));
        EXPECT_EQ("", compare(ours + "is.txt", 0, p + ".insert_size_metrics", "metrics", "--key PAIR_ORIENTATION"));
        EXPECT_EQ("", compare(ours + "is.txt", 1, p + ".insert_size_metrics", "histogram"));
    }
    EXPECT_EQ("", compare(ours + "mq.txt", 0, p + ".quality_by_cycle_metrics", "histogram"));
    EXPECT_EQ("", compare(ours + "qd.txt", 0, p + ".quality_distribution_metrics", "histogram"));
    EXPECT_EQ("", compare(ours + "bd.txt", 0, p + ".base_distribution_by_cycle_metrics", "metrics", "--by-order"));
    EXPECT_EQ("", compare(ours + "qy.txt", 0, p + ".quality_yield_metrics", "metrics", "--by-order"));
}

const std::vector<std::string> kAllPrograms = {
    "CollectAlignmentSummaryMetrics", "MeanQualityByCycle",         "QualityScoreDistribution",
    "CollectBaseDistributionByCycle", "CollectQualityYieldMetrics", "CollectInsertSizeMetrics",
};

class MetricsPicard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dataset().empty()) << "MORVATEL_DATASET is not set: make a data set with "
                                           "/work/shared/bench/make-dataset.sh (scripts/test.sh does) and export it";
        requireTools();
    }
};

TEST_F(MetricsPicard, DataEqualsPicardColumnByColumn) {
    const std::string bam = dataset() + "/sample1.bam";
    const std::string ours = runDriver("data", "-t 8 -i " + bam);
    checkReadTables(ours, runPicard("data", bam, kAllPrograms), true);
    checkWgs(ours + "wgs.txt", runWgs("data", bam));
}

TEST_F(MetricsPicard, FlagsCopyEqualsPicard) {
    const std::string bam = variants() + "/flags.bam";
    const std::string ours = runDriver("flags", "-t 8 -i " + bam);
    checkReadTables(ours, runPicard("flags", bam, kAllPrograms), true);
    checkWgs(ours + "wgs.txt", runWgs("flags", bam));
}

// Picard skips reads stored without qualities in these three tools (its alignment and coverage
// tools stop on them).
TEST_F(MetricsPicard, ReadsWithoutQualitiesAddNoQuality) {
    const std::string bam = variants() + "/noqual.bam";
    const std::string ours = runDriver("noqual", "-t 8 -i " + bam);
    const std::string p = runPicard("noqual", bam, {"MeanQualityByCycle", "QualityScoreDistribution",
                                                    "CollectQualityYieldMetrics", "CollectBaseDistributionByCycle"});
    checkReadTables(ours, p, false);
}

TEST_F(MetricsPicard, IntervalsCountEachOverlappingReadOnce) {
    const std::string v = variants();
    const std::string withIntervals = runDriver("int", "-t 8 -i " + dataset() + "/sample1.bam --interval " + v + "/t.bed");
    const std::string cut = runDriver("cut", "-t 8 -i " + v + "/t.bam");
    for (const char* k : {"a", "mq", "qd", "bd", "qy", "is"}) {
        const auto a = testsupport::splitLines(readFile(withIntervals + k + ".txt"));
        const auto b = testsupport::splitLines(readFile(cut + k + ".txt"));
        ASSERT_GT(a.size(), 2u) << k;
        EXPECT_EQ(std::vector<std::string>(a.begin() + 1, a.end()), std::vector<std::string>(b.begin() + 1, b.end()))
            << k;
    }
    const std::string wgs = runWgs("int", dataset() + "/sample1.bam", "INTERVALS=" + v + "/t.interval_list");
    EXPECT_EQ("", compare(withIntervals + "wgs.txt", 0, wgs, "metrics",
                          "--by-order --rel 5e-5 --only GENOME_TERRITORY --only MEAN_COVERAGE --only SD_COVERAGE "
                          "--only MEDIAN_COVERAGE --only MAD_COVERAGE --prefix-only PCT_ --skip PCT_EXC_ADAPTER"));
}

// Everything but the command-line line, by output.
std::map<std::string, std::string> tables(const std::string& prefix) {
    std::map<std::string, std::string> out;
    for (const auto& [k, name] : kAlgos) {
        const std::string s = readFile(prefix + k + ".txt");
        out[k] = s.substr(s.find('\n') + 1);
    }
    return out;
}

TEST_F(MetricsPicard, SameBytesAtAnyThreadCountAndShardSize) {
    const std::string bam = " -i " + dataset() + "/sample1.bam";
    const std::string bed = " --interval " + variants() + "/t.bed";
    for (const std::string& iv : {std::string(), bed}) {
        const auto one = tables(runDriver("t1", "-t 1" + bam + iv));
        // The runs of DataEqualsPicardColumnByColumn and IntervalsCountEachOverlappingReadOnce.
        const auto eight = tables(runDriver(iv.empty() ? "data" : "int", "-t 8" + bam + iv));
        const auto small = tables(runDriver("ts", "-t 8 --traverse_param 10000/1000" + bam + iv));
        for (const auto& [k, name] : kAlgos) {
            EXPECT_EQ(one.at(k), eight.at(k)) << name << iv;
            EXPECT_EQ(one.at(k), small.at(k)) << name << iv;
        }
    }
}

}  // namespace
