// dataset tests: RiftjoinDataset.*
// Riftjoin end to end on breakends of structural variants planted by SURVIVOR in the data set's
// reference (make_breakends.py, made once beside the data set under a lock): the driver's output
// and dump against a brute-force pairer (check_riftjoin.py), bcftools and tabix reading the output,
// and the same bytes at one and eight threads (one chunk, and chunks on the pool).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

using testsupport::run;

const std::string kScripts = MORVATEL_TEST_DATA "/../algo/sv";

class RiftjoinDataset : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::dataSetPresent(&ds));
        for (const char* t : {"SURVIVOR", "bcftools", "tabix", "flock"}) ASSERT_TRUE(testsupport::toolPresent(t));
        ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
        set = ds + ".riftjoin";
        // planted.tsv is written last: its presence means the set is whole.
        int st = 0;
        const std::string out = run("flock " + ds + ".riftjoin.lock sh -c '[ -f " + set + "/planted.tsv ] || exec " +
                                        testsupport::python3() + " " + kScripts + "/make_breakends.py " + ds +
                                        "/ref.fa " + set + "' 2>&1",
                                    &st);
        ASSERT_EQ(st, 0) << out;
    }

    // Runs the driver; its standard error goes to `log`.
    void riftjoin(int threads, const std::string& out, const std::string& log) {
        int st = 0;
        const std::string text = run(std::string(MORVATEL_DRIVER) + " -t " + std::to_string(threads) + " -r " + ds +
                                         "/ref.fa --algo Riftjoin -v " + set + "/in.vcf.gz --dump_matches " + out +
                                         " 2>" + log,
                                     &st);
        ASSERT_EQ(st, 0) << text << testsupport::readFile(log);
    }

    std::string ds, set;
    testsupport::TempDir dir{"riftjoin_ds"};
};

TEST_F(RiftjoinDataset, PlantedPairsComeBackMatedAsTheBruteForcePairs) {
    const std::string out8 = dir / "t8.vcf.gz", out1 = dir / "t1.vcf.gz";
    riftjoin(8, out8, dir / "t8.log");
    riftjoin(1, out1, dir / "t1.log");
    int st = 0;
    const std::string verdict = run(testsupport::python3() + " " + kScripts + "/check_riftjoin.py " + set +
                                        "/in.vcf.gz " + out8 + " " + (dir / "t8.log") + " " + set + "/planted.tsv 2>&1",
                                    &st);
    EXPECT_EQ(st, 0) << verdict;
    EXPECT_EQ(verdict.rfind("OK ", 0), 0u) << verdict;

    // One chunk (-t 1 runs the chunks on the caller alone, in the same order) and many: same bytes.
    EXPECT_EQ(testsupport::readFile(out1), testsupport::readFile(out8));
    EXPECT_EQ(run("grep -P '^\\d+\\t' " + (dir / "t1.log")), run("grep -P '^\\d+\\t' " + (dir / "t8.log")));

    EXPECT_EQ(run("bcftools view " + out8 + " 2>&1 >/dev/null"), "");
    EXPECT_TRUE(testsupport::sameOutput("bcftools view -H " + out8 + " | wc -l", "zcat " + set + "/in.vcf.gz | grep -vc '^#'"));
}

TEST_F(RiftjoinDataset, TabixReadsTheSameRecordsThroughOurIndexAsThroughItsOwn) {
    const std::string out = dir / "out.vcf.gz", copy = dir / "copy.vcf.gz";
    riftjoin(8, out, dir / "log");
    std::filesystem::copy_file(out, copy);
    int st = 0;
    run("tabix -p vcf " + copy, &st);
    ASSERT_EQ(st, 0);
    std::map<std::string, long> lengths;
    for (const std::string& line : testsupport::splitLines(run("bcftools view -h " + out + " | grep '^##contig'"))) {
        const size_t id = line.find("ID="), len = line.find(",length=");
        if (id != std::string::npos && len != std::string::npos)
            lengths[line.substr(id + 3, len - id - 3)] = std::stol(line.substr(len + 8));
    }
    ASSERT_FALSE(lengths.empty());
    std::vector<std::string> names;
    for (const auto& [n, l] : lengths) names.push_back(n);
    std::mt19937 rng(17);
    std::string regions;
    for (int i = 0; i < 100; ++i) {
        const std::string& n = names[rng() % names.size()];
        const long start = 1 + (long)(rng() % (unsigned long)lengths[n]);
        const long span = 1 + (long)(rng() % 60000);
        regions += " " + n + ":" + std::to_string(start) + "-" + std::to_string(start + span);
    }
    // tabix answers the regions one after another, in the order given.
    EXPECT_TRUE(testsupport::sameOutput("tabix " + out + regions, "tabix " + copy + regions));
}

}  // namespace
