// The peer command cache: a repeated run takes the first one's files and output; any change to what
// the run depends on (a file it names or declares, the program it starts, its command line) runs
// it again; a failed run is never kept.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/peer_cache.h"
#include "support/run_cache.h"
#include "support/test_files.h"

namespace {

using testsupport::PeerCommand;
using testsupport::readFile;
using testsupport::runPeer;
using testsupport::TempDir;
using testsupport::writeFile;

// Sets MORVATEL_ORACLE_CACHE for one test, restoring the value it had.
class CacheEnv {
public:
    explicit CacheEnv(const std::string& dir) {
        const char* old = std::getenv("MORVATEL_ORACLE_CACHE");
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (dir.empty()) {
            unsetenv("MORVATEL_ORACLE_CACHE");
        } else {
            setenv("MORVATEL_ORACLE_CACHE", dir.c_str(), 1);
        }
    }
    ~CacheEnv() {
        if (had_) {
            setenv("MORVATEL_ORACLE_CACHE", old_.c_str(), 1);
        } else {
            unsetenv("MORVATEL_ORACLE_CACHE");
        }
    }

private:
    bool had_ = false;
    std::string old_;
};

// A fake peer: a script that counts its runs in `runs`, copies its input to its output with a
// marker line and prints the input's first line.
struct Peer {
    TempDir home{"peer"};
    std::string script = home / "peer.sh", runs = home / "runs", input = home / "in.txt";
    Peer() {
        writeFile(script, "#!/bin/sh\necho run >> " + runs + "\n{ cat \"$1\"; echo peer; } > \"$2\"\nhead -1 \"$1\"\n");
        ::chmod(script.c_str(), 0755);
        writeFile(input, "first\nsecond\n");
    }
    int count() const { return int(testsupport::splitLines(readFile(runs)).size()); }
    // One run writing into a fresh folder, as each test process does.
    std::string run(int* status, const std::vector<std::string>& extraInputs = {}, const std::string& extraArgs = "") {
        outs.push_back(std::make_unique<TempDir>("peer_out"));
        out = *outs.back() / "out.txt";
        return runPeer(PeerCommand{script + " " + input + " " + out + extraArgs, {out}, extraInputs, {}}, status);
    }
    std::vector<std::unique_ptr<TempDir>> outs;
    std::string out;
};

TEST(PeerCache, RepeatedRunTakesTheFilesAndOutputOfTheFirst) {
    TempDir cache("cache");
    CacheEnv env(cache.path());
    Peer p;
    int st = -1;
    EXPECT_EQ("first\n", p.run(&st));
    EXPECT_EQ(0, st);
    EXPECT_EQ(1, p.count());
    const std::string firstOut = p.out;
    // A new output folder, as in another test process or another build flavour.
    st = -1;
    EXPECT_EQ("first\n", p.run(&st));
    EXPECT_EQ(0, st);
    EXPECT_EQ(1, p.count()) << "the cached run ran again";
    EXPECT_NE(firstOut, p.out);
    EXPECT_EQ("first\nsecond\npeer\n", readFile(p.out));
    // Entries appear whole: no temporary folder stays behind.
    for (const auto& e : std::filesystem::directory_iterator(cache.path()))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find(".new")) << e.path();
}

TEST(PeerCache, WithoutACacheFolderEveryCallRuns) {
    CacheEnv env("");
    Peer p;
    int st = -1;
    p.run(&st);
    p.run(&st);
    EXPECT_EQ(0, st);
    EXPECT_EQ(2, p.count());
    EXPECT_EQ("first\nsecond\npeer\n", readFile(p.out));
}

// Each change to what the run depends on runs the peer again, and its new result is the one used.
TEST(PeerCache, AnyChangeToWhatTheRunDependsOnRunsItAgain) {
    TempDir cache("cache");
    CacheEnv env(cache.path());
    Peer p;
    const std::string declared = p.home / "declared.txt", index = p.input + ".bai";
    writeFile(declared, "one");
    int st = 0;
    p.run(&st, {declared});
    ASSERT_EQ(1, p.count());
    struct Change {
        const char* what;
        std::function<void()> apply;
        std::string args;
        std::string wantOut;
    } changes[] = {
        {"the contents of a file the command names", [&] { writeFile(p.input, "third\n"); }, "", "third\npeer\n"},
        {"the file written again with the same contents", [&] { writeFile(p.input, "third\n"); }, "", ""},
        {"an index beside a named file", [&] { writeFile(index, "i1"); }, "", "third\npeer\n"},
        {"the index's contents", [&] { writeFile(index, "i2"); }, "", "third\npeer\n"},
        {"a declared input", [&] { writeFile(declared, "two"); }, "", "third\npeer\n"},
        {"the command line", [] {}, " extra", "third\npeer\n"},
        {"the program", [&] { writeFile(p.script, readFile(p.script) + "# a new version\n"); }, " extra", "third\npeer\n"},
    };
    int want = 1;
    for (const Change& c : changes) {
        c.apply();
        p.run(&st, {declared}, c.args);
        EXPECT_EQ(0, st) << c.what;
        if (c.wantOut.empty()) {
            EXPECT_EQ(want, p.count()) << c.what << ": ran again";
        } else {
            EXPECT_EQ(++want, p.count()) << c.what << ": not run again";
            EXPECT_EQ(c.wantOut, readFile(p.out)) << c.what;
        }
    }
}

// A run that fails, whatever the way, is never kept: the next call runs the peer again.
TEST(PeerCache, FailedRunsAreNeverKept) {
    TempDir cache("cache");
    CacheEnv env(cache.path());
    TempDir work("peer_fail");
    const std::string runs = work / "runs", out = work / "out.txt", script = work / "peer.sh";
    struct Case {
        const char* what;
        std::string body, pipe;
        int status;
    } cases[] = {
        {"a non-zero exit", "echo x > " + out + "; exit 3", "", 3},
        {"a declared output not written", "echo printed", "", 0},
        {"a failed first stage of a pipeline", "echo x > " + out + "; echo printed; exit 1", " | cat", 1},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(runs);
        writeFile(script, "#!/bin/sh\necho run >> " + runs + "\n" + c.body + "\n");
        ::chmod(script.c_str(), 0755);
        for (int i = 1; i <= 2; ++i) {
            std::filesystem::remove(out);
            int st = -1;
            runPeer(PeerCommand{script + c.pipe, {out}, {}, {}}, &st);
            EXPECT_EQ(c.status, st) << c.what;
            EXPECT_EQ(i, int(testsupport::splitLines(readFile(runs)).size())) << c.what << ": run " << i;
        }
    }
}

// Our own runs shared between tests: one run per build of the program, never one build's result for
// another's; each run of a key waits for the one before it; failures are never kept.
TEST(SharedRun, OneRunPerBuildOfTheProgram) {
    TempDir cache("cache");
    CacheEnv env(cache.path());
    Peer p;
    // Another build flavour: the same program under another path.
    const std::string other = p.home / "other_build.sh";
    writeFile(other, readFile(p.script));
    ::chmod(other.c_str(), 0755);
    auto shared = [&](const std::string& program, int* status) {
        p.outs.push_back(std::make_unique<TempDir>("own_out"));
        p.out = *p.outs.back() / "out.txt";
        return testsupport::runShared(PeerCommand{program + " " + p.input + " " + p.out, {p.out}, {}, {}}, status);
    };
    int st = -1;
    EXPECT_EQ("first\n", shared(p.script, &st));
    EXPECT_EQ(0, st);
    st = -1;
    EXPECT_EQ("first\n", shared(p.script, &st));
    EXPECT_EQ(0, st);
    EXPECT_EQ(1, p.count()) << "the shared run ran again";
    EXPECT_EQ("first\nsecond\npeer\n", readFile(p.out));
    shared(other, &st);
    EXPECT_EQ(2, p.count()) << "another build of the program took the first one's result";
    // A peer run of the same command is not a shared run of ours, nor the other way round.
    p.run(&st);
    EXPECT_EQ(3, p.count());
    // The program rebuilt: its own run again.
    writeFile(p.script, readFile(p.script) + "# rebuilt\n");
    shared(p.script, &st);
    EXPECT_EQ(4, p.count());
    {
        CacheEnv none("");
        shared(p.script, &st);
        shared(p.script, &st);
        EXPECT_EQ(6, p.count()) << "without a cache folder every call runs";
    }
}

TEST(SharedRun, FailuresAreNeverKeptAndConcurrentCallsRunOnce) {
    TempDir cache("cache");
    CacheEnv env(cache.path());
    TempDir work("own_fail");
    const std::string runs = work / "runs", out = work / "out.txt", script = work / "own.sh";
    writeFile(script, "#!/bin/sh\necho run >> " + runs + "\nexit 2\n");
    ::chmod(script.c_str(), 0755);
    for (int i = 1; i <= 2; ++i) {
        int st = -1;
        testsupport::runShared(PeerCommand{script, {out}, {}, {}}, &st);
        EXPECT_EQ(2, st);
        EXPECT_EQ(i, int(testsupport::splitLines(readFile(runs)).size()));
    }
    // Two processes asking at once: the second waits for the first and takes its result.
    std::filesystem::remove(runs);
    writeFile(script, "#!/bin/sh\necho run >> " + runs + "\nsleep 1\necho made > \"$1\"\n");
    std::vector<pid_t> kids;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            TempDir mine("own_kid");
            int st = -1;
            testsupport::runShared(PeerCommand{script + " " + mine / "o.txt", {mine / "o.txt"}, {}, {}}, &st);
            ::_exit(st == 0 && readFile(mine / "o.txt") == "made\n" ? 0 : 1);
        }
        kids.push_back(pid);
    }
    for (pid_t k : kids) {
        int ws = 0;
        ASSERT_EQ(k, ::waitpid(k, &ws, 0));
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    }
    EXPECT_EQ(1, int(testsupport::splitLines(readFile(runs)).size()));
}


// The records of one of our VCFs for a peer that reads only them: the header goes, every record
// stays in order, and a VCF without records gives an empty file that still reads back.
TEST(VcfRecordsOnly, DropsTheHeaderAndKeepsEveryRecord) {
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    TempDir dir("records_only");
    const std::string header = "##fileformat=VCFv4.2\n##MorvatelCommandLine=<Date=\"x\">\n#CHROM\tPOS\tID\tREF\tALT\n";
    const std::string records = "c1\t5\t.\tA\tC\nc1\t9\t#x\tG\tT\n";
    for (const std::string& body : {records, std::string()}) {
        writeFile(dir / "in.vcf", header + body);
        ASSERT_EQ(0, std::system(("bgzip -f " + (dir / "in.vcf")).c_str()));
        const std::string out = testsupport::vcfRecordsOnly(dir / "in.vcf.gz", dir / "out.vcf.gz");
        int st = -1;
        EXPECT_EQ(body, testsupport::run("bgzip -dc " + out, &st));
        EXPECT_EQ(0, st);
    }
    EXPECT_THROW(testsupport::vcfRecordsOnly(dir / "none.vcf.gz", dir / "out2.vcf.gz"), std::runtime_error);
}

// A Python module found once in a test command is not looked for again; one that cannot be
// imported fails every time and leaves nothing behind.
TEST(PythonModulePresent, OnlyAFoundModuleIsRemembered) {
    TempDir cache("cache");
    CacheEnv env(cache.path());
    auto markers = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(cache.path()))
            n += e.path().filename().string().rfind("python-module-", 0) == 0;
        return n;
    };
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(testsupport::pythonModulePresent("no_such_module_for_morvatel")) << i;
        EXPECT_EQ(0, markers()) << i;
    }
    EXPECT_TRUE(testsupport::pythonModulePresent("json"));
    EXPECT_EQ(1, markers());
    EXPECT_TRUE(testsupport::pythonModulePresent("json"));
    EXPECT_FALSE(testsupport::pythonModulePresent("no_such_module_for_morvatel"));
    EXPECT_EQ(1, markers());
}

}  // namespace
