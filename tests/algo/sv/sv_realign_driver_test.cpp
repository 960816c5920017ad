// The realignment through the real driver on the clipped-read fixture (tests/data/bnd), with the
// stand-in aligner tests/data/sv/fake_aligner.sh: an aligner that exits 0 with an answer that
// cannot be used (nothing, cut short, a position past its contig, an unknown contig, an
// impossible CIGAR) fails the run naming the aligner command and leaves no output.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

const std::string kData = MORVATEL_TEST_DATA;
const std::string kRef = kData + "/bnd/ref.fa";
const std::string kAligner = kData + "/sv/fake_aligner.sh";

std::string shq(const std::string& s) { return "'" + s + "'"; }

std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
}

std::vector<std::string> driverArgs(const std::string& alignerCommand) {
    return {MORVATEL_DRIVER, "-r", kRef, "-i", kData + "/bnd/sample.bam", "--algo", "_RiftStages",
            "--tumor_sample", "sample1", "--syn_mode", "--min_read_support", "1", "--sv_map_cmd", alignerCommand,
            "out.vcf.gz"};
}

TEST(SvRealignDriver, UnusableAlignerAnswersFailTheRunNamingTheAligner) {
    const struct {
        const char* mode;
        const char* reason;  // empty: the run succeeds
    } cases[] = {
        {"good", ""},
        {"none", "has no record of read"},
        {"short", "has no record of read"},
        {"cut", "(the output ends inside this line)"},
        {"far", "(a position outside its contig)"},
        {"contig", "(a contig the reference does not have)"},
        {"cigar", "(CIGAR and SEQ lengths differ)"},
    };
    for (const auto& c : cases) {
        testsupport::TempDir dir(std::string("sv_realign_answer_") + c.mode);
        std::string command;
        for (const std::string& a : driverArgs(kAligner + " " + c.mode)) command += shq(a) + " ";
        int st = 0;
        const std::string log = testsupport::run("cd " + shq(dir.path()) + " && " + command + " 2>&1", &st);
        if (!*c.reason) {
            EXPECT_EQ(st, 0) << log;
            EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"out.vcf.gz", "out.vcf.gz.tbi"})) << log;
            continue;
        }
        EXPECT_EQ(st, 255) << c.mode << ": " << log;
        EXPECT_NE(log.find("The aligner " + kAligner + " " + c.mode + " " + kRef + " gave output that cannot be used"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << c.mode << ": " << log;
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{}) << c.mode;
    }
}

}  // namespace
