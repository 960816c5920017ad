// The realignment through the real driver on the clipped-read fixture (tests/data/bnd), with the
// stand-in aligner tests/data/sv/fake_aligner.sh: an aligner that exits 0 with an answer that
// cannot be used (nothing, cut short, a position past its contig, an unknown contig, an
// impossible CIGAR) fails the run naming the aligner command and leaves no output; a stopped run
// ends the aligner and the aligner's own children before it exits.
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

// A process that is gone, or a zombie nobody has reaped yet (a container's init may not).
bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

TEST(SvRealignDriver, StopSignalEndsTheAlignerAndItsChildren) {
    for (const int sig : {SIGTERM, SIGINT}) {
        testsupport::TempDir dir("sv_realign_stop");
        const std::string pidFile = dir.path() + "/aligner.pids";
        const std::vector<std::string> args = driverArgs(kAligner + " sleep " + pidFile);
        const pid_t driver = ::fork();
        ASSERT_GE(driver, 0);
        if (driver == 0) {
            if (::chdir(dir.path().c_str()) != 0) _exit(120);
            const int err = ::open("log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err < 0 || ::dup2(err, 2) < 0) _exit(121);
            for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(MORVATEL_DRIVER, argv.data());
            _exit(122);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!fs::exists(pidFile) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(fs::exists(pidFile)) << testsupport::readFile(dir.path() + "/log");
        pid_t aligner = 0, child = 0;
        std::istringstream(testsupport::readFile(pidFile)) >> aligner >> child;
        ASSERT_GT(aligner, 0);
        ASSERT_GT(child, 0);
        ::kill(driver, sig);
        int ws = 0;
        ASSERT_EQ(::waitpid(driver, &ws, 0), driver);
        EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == sig) << ws << "\n" << testsupport::readFile(dir.path() + "/log");
        // The aligner was the driver's child: it is reaped by the time the driver has ended. Its
        // own child is re-parented, and may wait a moment for whoever reaps it.
        EXPECT_TRUE(processGone(aligner)) << aligner;
        for (int i = 0; i < 100 && !processGone(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(processGone(child)) << child;
        if (!processGone(child)) ::kill(child, SIGKILL);
        if (!processGone(aligner)) ::kill(aligner, SIGKILL);
        fs::remove(pidFile);
        fs::remove(dir.path() + "/log");
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{});
    }
}

}  // namespace
