// dataset tests: SvRealignDataset.*
// _RiftStages with the realignment (tests/data/sv/bwa_stdin.sh, bwa mem on standard input) on the
// tumour/normal structural-variant data set (bench/make-sv-dataset.sh at coverage 15 on the data
// set's first contigs up to 1.5 Mb, made once beside the data set under a lock, as
// rift_stages_dataset_test.cpp makes it), in synthetic mode and with every type in the breakend
// mode: the output read silently by bcftools, realigned calls present (calls that the run without
// the aligner does not make), the PASS calls true, deletions, duplications and inversions found,
// the same bytes at one and eight threads, and the run's temporary directory (a name with a blank
// and ';', as is the reference's) left empty. An aligner that fails, is killed or is missing ends
// the run with a message and no output. Coverage files made from samtools depth are read from
// --pileup_dir.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "algo/sv/sv_dataset.h"
#include "support/test_files.h"

namespace {

using testsupport::run;

const std::string kSource = std::string(MORVATEL_TEST_DATA) + "/../..";

std::string shellQuoted(const std::string& s) { return "'" + s + "'"; }

class SvRealignDataset : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svtest::svDataSet(&set));
        dir = testsupport::sharedTempDir() + "/sv_realign_" + std::to_string(::getpid());
        std::filesystem::create_directories(dir);
        // The aligner's index beside a copy of the reference, in a directory whose name a shell
        // would split: a copy of the set's index, made once for every test that aligns on it.
        std::string bwaRef;
        ASSERT_TRUE(svtest::svAlignerIndex(set, &bwaRef));
        refDir = dir + "/ref dir;x";
        std::filesystem::create_directories(refDir);
        for (const char* ext : {"", ".fai", ".amb", ".ann", ".bwt", ".pac", ".sa"})
            std::filesystem::copy_file(bwaRef + ext, refDir + "/ref.fa" + ext);
        tempDir = dir + "/tmp a;b";
        std::filesystem::create_directories(tempDir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Runs the stages; returns the exit status, the log in *log.
    int stages(const std::string& threads, const std::string& algoArgs, const std::string& output, std::string* log) {
        int st = 0;
        const std::string logPath = dir + "/log";
        run(std::string(MORVATEL_DRIVER) + " -t " + threads + " --temp_dir " + shellQuoted(tempDir) + " -r " +
                shellQuoted(refDir + "/ref.fa") + " -i " + set + "/TUMOR.bam -i " + set +
                "/NORMAL.bam --algo _RiftStages --tumor_sample TUMOR --normal_sample NORMAL --min_read_support 1 " +
                algoArgs + " " + output + " 2>" + logPath,
            &st);
        *log = testsupport::readFile(logPath);
        return st;
    }

    // Per-type recall and PASS precision (check_sv_typed_calls.py).
    struct Score {
        int found[3] = {0, 0, 0}, total[3] = {0, 0, 0}, truePass = 0, pass = 0;
        std::string line;
    };
    Score score(const std::string& calls) {
        Score s;
        s.line = run(testsupport::python3() + " " + kSource + "/tests/algo/sv/check_sv_typed_calls.py " + set +
                     "/sv_truth.vcf " + calls + " 2>&1");
        std::smatch m;
        const std::regex re(R"(DEL (\d+)/(\d+) DUP (\d+)/(\d+) INV (\d+)/(\d+) pass_precision (\d+)/(\d+))");
        EXPECT_TRUE(std::regex_search(s.line, m, re)) << s.line;
        if (m.empty()) return s;
        for (int t = 0; t < 3; ++t) {
            s.found[t] = std::stoi(m[1 + 2 * t]);
            s.total[t] = std::stoi(m[2 + 2 * t]);
        }
        s.truePass = std::stoi(m[7]);
        s.pass = std::stoi(m[8]);
        return s;
    }

    std::set<std::string> records(const std::string& vcf) {
        std::set<std::string> out;
        for (const std::string& line : testsupport::splitLines(run("bcftools view -H " + vcf))) out.insert(line);
        return out;
    }

    std::string set, dir, refDir, tempDir;
    const std::string aligner = kSource + "/tests/data/sv/bwa_stdin.sh";
};

TEST_F(SvRealignDataset, SyntheticAndBreakendModesWithTheAligner) {
    const struct {
        const char* mode;
        int minFound[3];  // DEL, DUP, INV found at least
        bool realigned;   // calls come from the aligner (at this depth few left-over records qualify)
    } modes[] = {{"--syn_mode", {1, 3, 3}, true}, {"--sv_type ALL", {2, 4, 7}, false}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        std::string log;
        const std::string out8 = dir + "/sv8.vcf.gz", out1 = dir + "/sv1.vcf.gz", plain = dir + "/plain.vcf.gz";
        ASSERT_EQ(stages("8", std::string(m.mode) + " --sv_map_cmd " + aligner, out8, &log), 0) << log;
        int st = 0;
        EXPECT_EQ(run("bcftools view " + out8 + " 2>&1 >/dev/null", &st), "");
        EXPECT_EQ(st, 0);
        EXPECT_TRUE(std::filesystem::is_empty(tempDir));
        const Score s = score(out8);
        for (int t = 0; t < 3; ++t) EXPECT_GE(s.found[t], m.minFound[t]) << s.line;
        EXPECT_GE(s.truePass, 0.9 * s.pass) << s.line;
        EXPECT_GT(s.pass, 0) << s.line;

        // Realigned calls: imprecise records that the same run without the aligner does not make.
        ASSERT_EQ(stages("8", m.mode, plain, &log), 0) << log;
        const std::set<std::string> with = records(out8), without = records(plain);
        size_t added = 0;
        for (const std::string& r : with) added += !without.count(r) && r.find("IMPRECISE") != std::string::npos;
        if (m.realigned) {
            EXPECT_GT(added, 0u);
        }

        ASSERT_EQ(stages("1", std::string(m.mode) + " --sv_map_cmd " + aligner, out1, &log), 0) << log;
        EXPECT_EQ(run("cmp " + out1 + " " + out8 + " 2>&1"), "");
        for (const std::string& f : {out8, out1, plain}) {
            std::filesystem::remove(f);
            std::filesystem::remove(f + ".tbi");
        }
    }
}

// Coverage files written from samtools depth (one 32-bit little-endian depth per position) steer
// the realigned inversions; the run reads them from --pileup_dir and gives the same bytes at one
// and eight threads.
TEST_F(SvRealignDataset, CoverageFilesFromSamtoolsDepth) {
    const std::string pileups = dir + "/pile ups;1";
    std::filesystem::create_directories(pileups);
    const std::string writer =
        "import struct, sys\n"
        "out, last, n = None, None, 0\n"
        "for line in sys.stdin:\n"
        "    c, p, d = line.split('\\t')\n"
        "    if c != last:\n"
        "        out = open(sys.argv[1] + '_' + c + '.bpu', 'wb'); last = c; n += 1\n"
        "    out.write(struct.pack('<I', int(d)))\n"
        "print(n)\n";
    testsupport::writeFile(dir + "/bpu.py", writer);
    for (const char* sample : {"NORMAL", "TUMOR"}) {
        const std::string name = std::string("sv_") + (sample[0] == 'N' ? "normal" : "tumor") + "_pileup";
        int st = 0;
        const std::string out = run("samtools depth -a " + set + "/" + sample + ".bam | " + testsupport::python3() +
                                        " " + dir + "/bpu.py " + shellQuoted(pileups + "/" + name) + " 2>&1",
                                    &st);
        ASSERT_EQ(st, 0) << out;
        EXPECT_GT(std::stoi(out), 10) << out;
    }
    std::string log;
    const std::string out8 = dir + "/cov8.vcf.gz", out1 = dir + "/cov1.vcf.gz";
    const std::string args = "--syn_mode --sv_map_cmd " + aligner + " --pileup_dir " + shellQuoted(pileups);
    ASSERT_EQ(stages("8", args, out8, &log), 0) << log;
    EXPECT_EQ(log.find("Warning: no coverage file"), std::string::npos) << log;
    EXPECT_EQ(run("bcftools view " + out8 + " 2>&1 >/dev/null"), "");
    const Score s = score(out8);
    EXPECT_GT(s.pass, 0) << s.line;
    EXPECT_GE(s.truePass, 0.9 * s.pass) << s.line;
    ASSERT_EQ(stages("1", args, out1, &log), 0) << log;
    EXPECT_EQ(run("cmp " + out1 + " " + out8 + " 2>&1"), "");
    EXPECT_TRUE(std::filesystem::is_empty(tempDir));
}

TEST_F(SvRealignDataset, FailingAlignersEndTheRunWithoutOutput) {
    testsupport::writeFile(dir + "/exit3.sh", "#!/bin/sh\ncat >/dev/null; exit 3\n");
    testsupport::writeFile(dir + "/kill9.sh", "#!/bin/sh\nkill -9 $$\n");
    std::filesystem::permissions(dir + "/exit3.sh", std::filesystem::perms::owner_all);
    std::filesystem::permissions(dir + "/kill9.sh", std::filesystem::perms::owner_all);
    const struct {
        std::string aligner;
        int status;
        std::string message;
    } cases[] = {
        {dir + "/exit3.sh", 255, "failed with exit status 3"},
        {dir + "/kill9.sh", 255, "was killed by signal 9"},
        {dir + "/missing.sh", 1, "_RiftStages: --sv_map_cmd: aligner program " + dir + "/missing.sh"},
    };
    for (const auto& c : cases) {
        std::string log;
        const std::string out = dir + "/failed.vcf.gz";
        EXPECT_EQ(stages("4", "--syn_mode --sv_map_cmd " + c.aligner, out, &log), c.status) << c.aligner;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.aligner;
        EXPECT_FALSE(std::filesystem::exists(out + ".tbi")) << c.aligner;
        EXPECT_TRUE(std::filesystem::is_empty(tempDir)) << c.aligner;
    }
}

}  // namespace
