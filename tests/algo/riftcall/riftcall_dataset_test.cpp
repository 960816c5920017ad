// dataset tests: RiftcallDataset.*
// Riftcall on the tumour/normal structural-variant data set (bench/make-sv-dataset.sh at coverage 3,
// made once beside the data set under a lock): both outputs read by tabix and bcftools, the records
// recounted with pysam from the rules (check_riftcall.py), and the same bytes at one and eight
// threads and with small shards. The set is drawn from a fixed seed, so every run sees the same one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/peer_cache.h"
#include "support/test_files.h"

namespace {

using testsupport::run;

const std::string kSource = std::string(MORVATEL_TEST_DATA) + "/../..";
const std::string kScripts = kSource + "/tests/algo/riftcall";
// This draw plants an insertion (NODE_3...:215917) whose six clipped tumour reads are mostly clip:
// only one per side is evidence, so it rightly has no record, and the recount must agree.
// MORVATEL_SV_SEED draws another set (made once beside the data set like this one).
std::string svSeed() {
    const char* seed = std::getenv("MORVATEL_SV_SEED");
    return seed && *seed ? seed : "3";
}

class RiftcallDataset : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::dataSetPresent(&ds));
        for (const char* t : {"python3", "dwgsim", "bwa", "samtools", "tabix", "bgzip", "bcftools", "flock"})
            ASSERT_TRUE(testsupport::toolPresent(t));
        ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
        const std::string seed = svSeed();
        // It becomes part of a path and a command line.
        ASSERT_TRUE(seed.size() <= 9 && std::all_of(seed.begin(), seed.end(), [](char c) { return c >= '0' && c <= '9'; }))
            << "MORVATEL_SV_SEED must be a number: " << seed;
        // The tumour and the normal only: Riftcall reads no second normal.
        set = ds + ".sv-seed" + seed + "-tn";
        if (std::filesystem::exists(set + "/done")) return;
        // Checked again under the lock, so that a run that waited does not make it a second time.
        int st = 0;
        const std::string out = run("flock " + set + ".lock sh -c '[ -f " + set + "/done ] || { " + kSource +
                                        "/bench/make-sv-dataset.sh " + set + " --ref " + ds + "/ref.fa --coverage 3 --seed " +
                                        seed + " --threads 2 --no-control && touch " + set + "/done; }' 2>&1",
                                    &st);
        ASSERT_EQ(st, 0) << out;
    }

    // Runs the driver over the tumour and the normal; outputs <tag>data.vcf.gz and <tag>mate.vcf.gz.
    void riftcall(const std::string& driverArgs, const std::string& tag) {
        int st = 0;
        const std::string log = dir / (tag + "log");
        run(std::string(MORVATEL_DRIVER) + " " + driverArgs + " -r " + set + "/ref.fa -i " + set + "/TUMOR.bam -i " +
                set + "/NORMAL.bam --algo Riftcall --tumor_sample TUMOR --normal_sample NORMAL --data_tmp_output " +
                (dir / (tag + "data.vcf.gz")) + " --mate_tmp_output " + (dir / (tag + "mate.vcf.gz")) + " " +
                (dir / "sv") + " 2>" + log,
            &st);
        ASSERT_EQ(st, 0) << testsupport::readFile(log);
    }

    std::string ds, set;
    testsupport::TempDir dir{"riftcall_ds"};
};

TEST_F(RiftcallDataset, RecordsEqualAPysamRecountOfTheRules) {
    riftcall("-t 8", "");
    for (const char* f : {"data.vcf.gz", "mate.vcf.gz"}) {
        const std::string path = dir / f;
        int st = 0;
        run("tabix -l " + path, &st);
        EXPECT_EQ(st, 0) << f;
        // The data lines' QUAL is "*", which htslib reads as 0: the other columns must be ours.
        EXPECT_TRUE(testsupport::sameOutput("bcftools view -H " + path + " 2>/dev/null | cut -f1-5,7-",
                                            "zcat " + path + " | grep -v '^#' | cut -f1-5,7-"))
            << f;
    }
    int st = 0;
    // The recount reads the records of our outputs and the files it names: on the same bytes (the
    // other build flavour's run of this test), its verdict is taken from the peer cache.
    const std::string data = testsupport::vcfRecordsOnly(dir / "data.vcf.gz", dir / "data.records.vcf.gz");
    const std::string mate = testsupport::vcfRecordsOnly(dir / "mate.vcf.gz", dir / "mate.records.vcf.gz");
    const std::string verdict = testsupport::runPeer(
        {testsupport::python3() + " " + kScripts + "/check_riftcall.py " + set + "/ref.fa " + set + "/TUMOR.bam " + set +
             "/NORMAL.bam " + data + " " + mate + " " + set + "/sv_truth.vcf 2>&1",
         {}, {}, testsupport::pythonModuleFiles("pysam")},
        &st);
    EXPECT_EQ(st, 0) << verdict;
    EXPECT_EQ(verdict.rfind("OK ", 0), 0u) << verdict;
}

TEST_F(RiftcallDataset, SameBytesAtOneAndEightThreadsAndSmallShards) {
    riftcall("-t 1", "a");
    riftcall("-t 8 --traverse_param 20000/1000", "b");
    for (const char* f : {"data.vcf.gz", "mate.vcf.gz"}) {
        EXPECT_EQ(testsupport::readFile(dir / (std::string("a") + f)), testsupport::readFile(dir / (std::string("b") + f)))
            << f;
        EXPECT_GT(std::stol(run("zcat " + (dir / (std::string("a") + f)) + " | grep -vc '^#'")), 0) << f;
    }
}

}  // namespace
