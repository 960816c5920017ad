// dataset tests: RiftStagesDataset.*
// _RiftStages (the first pass, then DetectSVs) on the tumour/normal structural-variant data set
// (bench/make-sv-dataset.sh at coverage 15 on the data set's first contigs up to 1.5 Mb, which hold
// the planted set as the whole reference does at a third of the reads to align, made once beside the
// data set under a lock; at this depth a breakpoint has few reads, so the runs take every record
// with more than one): the output read silently by bcftools and by tabix, every breakend with its mate record,
// translocation junctions found and PASS calls true (check_sv_stages.py against the planted
// set), no PASS call with a second normal as the tumour, the same bytes at one and eight threads;
// and the options that name stages not available yet, or a missing aligner or pileup directory,
// refused with a message.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "algo/sv/sv_dataset.h"
#include "support/test_files.h"

namespace {

using testsupport::run;

const std::string& kSource = svtest::sourceDir();

class RiftStagesDataset : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svtest::svDataSet(&set));
        dir = testsupport::sharedTempDir() + "/rift_stages_" + std::to_string(::getpid());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Runs the stages; returns the exit status, the log in *log.
    int stages(const std::string& driverArgs, const std::string& tumour, const std::string& algoArgs,
               const std::string& output, std::string* log) {
        int st = 0;
        const std::string logPath = dir + "/log";
        run(std::string(MORVATEL_DRIVER) + " " + driverArgs + " -r " + set + "/ref.fa -i " + set + "/" + tumour +
                ".bam -i " + set + "/NORMAL.bam --algo _RiftStages --tumor_sample " + tumour +
                " --normal_sample NORMAL --min_read_support 1 " + algoArgs + " " + output + " 2>" + logPath,
            &st);
        *log = testsupport::readFile(logPath);
        return st;
    }

    // check_sv_stages.py over calls; returns its line, the fractions in *recall and *precision.
    std::string scoreCalls(const std::string& calls, const std::string& options, double* recall, double* precision) {
        const std::string score = run(testsupport::python3() + " " + kSource + "/tests/algo/sv/check_sv_stages.py " +
                                      set + "/sv_truth.vcf " + calls + options + " 2>&1");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(score, m, std::regex(R"(tra_recall (\d+)/(\d+) pass_precision (\d+)/(\d+))")))
            << score;
        if (m.empty()) return score;
        *recall = std::stod(m[1]) / std::max(1.0, std::stod(m[2]));
        *precision = std::stod(m[3]) / std::max(1.0, std::stod(m[4]));
        return score;
    }

    std::string set, dir;
};

// Every BND record's partner (from its ALT) holds a BND record that points back.
void expectMatedBreakends(const std::string& vcf) {
    std::istringstream in(run("bcftools query -f '%CHROM\\t%POS\\t%ALT\\t%INFO/SVTYPE\\n' " + vcf));
    const std::regex partner(R"([\[\]]([^\[\]:]+):(\d+)[\[\]])");
    std::map<std::string, std::multiset<std::string>> pointsTo;  // "chr:pos" -> partners named there
    std::vector<std::pair<std::string, std::string>> ends;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string chrom, pos, alt, type;
        f >> chrom >> pos >> alt >> type;
        if (type != "BND") continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(alt, m, partner)) << line;
        const std::string self = chrom + ":" + pos, other = m[1].str() + ":" + m[2].str();
        pointsTo[self].insert(other);
        ends.push_back({self, other});
    }
    ASSERT_FALSE(ends.empty());
    for (const auto& [self, other] : ends) {
        auto it = pointsTo.find(other);
        ASSERT_NE(it, pointsTo.end()) << self << " names " << other << ", which has no record";
        EXPECT_EQ(it->second.count(self), 1u) << other << " does not point back to " << self;
    }
}

TEST_F(RiftStagesDataset, CallsReadBackAndMatchThePlantedSet) {
    std::string log;
    const std::string out8 = dir + "/sv8.vcf.gz", out1 = dir + "/sv1.vcf.gz";
    ASSERT_EQ(stages("-t 8", "TUMOR", "", out8, &log), 0) << log;
    int st = 0;
    EXPECT_EQ(run("bcftools view " + out8 + " 2>&1 >/dev/null", &st), "");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(run("tabix -l " + out8 + " >/dev/null 2>&1; echo $?"), "0\n");
    expectMatedBreakends(out8);
    double recall = 0, precision = 0;
    const std::string score = scoreCalls(out8, "", &recall, &precision);
    EXPECT_GE(recall, 0.8) << score;
    EXPECT_GE(precision, 0.9) << score;
    // Nothing left beside the output but its index.
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"log", "sv8.vcf.gz", "sv8.vcf.gz.tbi"}));

    ASSERT_EQ(stages("-t 1", "TUMOR", "", out1, &log), 0) << log;
    EXPECT_EQ(run("cmp " + out1 + " " + out8 + " 2>&1"), "");
}

TEST_F(RiftStagesDataset, SecondNormalAsTumourGivesNoPassCall) {
    std::string log;
    const std::string out = dir + "/control.vcf.gz";
    ASSERT_EQ(stages("-t 8", "CONTROL", "", out, &log), 0) << log;
    EXPECT_EQ(run("bcftools view -H -f PASS " + out + " | wc -l"), "0\n");
}

TEST_F(RiftStagesDataset, StagesNotAvailableAreRefused) {
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {"--sv_type DLE", "_RiftStages: unrecognized SV type: DLE"},
        {"--sv_type FUS,-dle", "_RiftStages: unrecognized SV type: -DLE"},
        {"--sv_map_cmd no-such-aligner", "_RiftStages: --sv_map_cmd: aligner program no-such-aligner is not found"},
        {"--pileup_dir " + dir + "/none", "_RiftStages: --pileup_dir " + dir + "/none is not a directory"},
    };
    for (const auto& c : cases) {
        std::string log;
        const std::string out = dir + "/refused.vcf.gz";
        EXPECT_EQ(stages("-t 2", "TUMOR", c.args, out, &log), 1) << c.args;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << ": " << log;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.args;
    }
}

}  // namespace
