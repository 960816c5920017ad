#include "base/temp_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/stop_signals.h"

namespace {

std::string makeDir() {
    char tmpl[] = "/tmp/temp_files_testXXXXXX";
    const char* d = mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    return d ? d : "";
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string finishedFileBeside(const std::string& path, const std::string& body) {
    std::string tmp = uniqueFileBeside(path, ".tmp_");
    std::ofstream(tmp, std::ios::binary) << body;
    return tmp;
}

// A finished output replaces a regular file of the same name and leaves no temporary behind.
TEST(CommitFile, ReplacesARegularFile) {
    const std::string dir = makeDir();
    const std::string out = dir + "/out.txt";
    std::ofstream(out) << "old contents";
    const std::string tmp = finishedFileBeside(out, "new contents\n");
    commitFile(tmp, out);
    EXPECT_EQ(slurp(out), "new contents\n");
    EXPECT_NE(access(tmp.c_str(), F_OK), 0);
    std::remove(out.c_str());
    rmdir(dir.c_str());
}

// Naming a device as the output writes into it: renaming would turn /dev/null into a regular file
// (as root), breaking it for every process on the machine.
TEST(CommitFile, WritesIntoADeviceInsteadOfReplacingIt) {
    const std::string dir = makeDir();
    const std::string tmp = finishedFileBeside(dir + "/x", "discarded\n");
    commitFile(tmp, "/dev/null");
    struct stat st;
    ASSERT_EQ(lstat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_NE(access(tmp.c_str(), F_OK), 0);
    rmdir(dir.c_str());
}

// A named pipe receives the bytes and stays a pipe.
TEST(CommitFile, WritesIntoANamedPipe) {
    const std::string dir = makeDir();
    const std::string fifo = dir + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = slurp(fifo); });
    const std::string tmp = finishedFileBeside(dir + "/x", "through the pipe\n");
    commitFile(tmp, fifo);
    reader.join();
    EXPECT_EQ(got, "through the pipe\n");
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    std::remove(fifo.c_str());
    rmdir(dir.c_str());
}

// A failure names both files and leaves the temporary file in place for the run's clean-up.
TEST(CommitFile, FailureThrowsAndKeepsTheTemporary) {
    const std::string dir = makeDir();
    const std::string tmp = finishedFileBeside(dir + "/x", "body");
    EXPECT_THROW(commitFile(tmp, dir + "/no/such/dir/out"), std::runtime_error);
    EXPECT_EQ(access(tmp.c_str(), F_OK), 0);
    TempFiles::remove(tmp);
    rmdir(dir.c_str());
}

// The permissions a new file gets from the umask.
mode_t umaskedMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// New files take the umask, under a stricter umask as well: outputs that end up readable only by
// their owner surprise the users who share them.
TEST(CreateUniqueFile, NewFilesFollowTheUmask) {
    const std::string dir = makeDir();
    const std::string a = createUniqueFile(dir + "/out.", ".vcf.gz");
    EXPECT_EQ(a.rfind(dir + "/out.", 0), 0u);
    EXPECT_EQ(a.substr(a.size() - 7), ".vcf.gz");
    EXPECT_EQ(modeOf(a), umaskedMode());
    const mode_t old = ::umask(027);
    const std::string b = createUniqueFile(dir + "/out.");
    ::umask(old);
    EXPECT_EQ(modeOf(b), 0640u);
    EXPECT_NE(a, b);
    TempFiles::remove(a);
    TempFiles::remove(b);
    rmdir(dir.c_str());
}

// A file that cannot be made is reported under the name the caller gives, errno kept: beside an
// output, that is the output; alone, the unique name tried.
TEST(CreateUniqueFile, AFailureNamesTheOutputItWasFor) {
    const std::string missing = "/nonexistent/dir/for/sure/out.bam";
    for (const auto& [make, named] : std::vector<std::pair<std::function<std::string()>, std::string>>{
             {[&] { return uniqueFileBeside(missing, ".tmp_"); }, missing + ": "},
             {[&] { return createUniqueFile(missing + "_3_", ".bam", missing); }, missing + ": "},
             {[&] { return createUniqueFile(missing + "_3_", ".bam"); }, missing + "_3_"}}) {
        errno = 0;
        try {
            make();
            ADD_FAILURE() << "made a file under " << missing;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(errno, ENOENT);
            const std::string said = e.what();
            EXPECT_EQ(said.rfind("Error: Failed to create file " + named, 0), 0u) << said;
            EXPECT_NE(said.find("No such file or directory"), std::string::npos) << said;
        }
    }
}

// A file made for a writer is reopened without following a link planted in its place, and a file
// that is gone is not made again.
TEST(OpenCreatedFile, FollowsNoLinkAndCreatesNothing) {
    const std::string dir = makeDir();
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "precious";
    const std::string link = dir + "/planted";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    errno = 0;
    EXPECT_EQ(openCreatedFile(link), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(fopenCreatedFile(link), nullptr);
    EXPECT_EQ(slurp(victim), "precious");
    const std::string gone = dir + "/gone";
    EXPECT_EQ(openCreatedFile(gone), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(access(gone.c_str(), F_OK), 0);
    // The file it is meant for is opened and truncated.
    const std::string made = createUniqueFile(dir + "/made_");
    std::ofstream(made) << "old";
    const int fd = openCreatedFile(made);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "new", 3), 3);
    close(fd);
    EXPECT_EQ(slurp(made), "new");
    TempFiles::remove(made);
    std::remove(link.c_str());
    std::remove(victim.c_str());
    rmdir(dir.c_str());
}

// A finished output replaces a link planted under its name; the link's target stays as it was.
TEST(CommitFile, ReplacesAPlantedLinkWithoutFollowingIt) {
    const std::string dir = makeDir();
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "precious";
    const std::string out = dir + "/out.txt";
    ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);
    commitFile(finishedFileBeside(out, "output\n"), out);
    struct stat st;
    ASSERT_EQ(lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(slurp(out), "output\n");
    EXPECT_EQ(slurp(victim), "precious");
    std::remove(out.c_str());
    std::remove(victim.c_str());
    rmdir(dir.c_str());
}

// Nothing appears under the final name before commit; an abandoned output leaves nothing; the
// published file has the umask's permissions.
TEST(StagedFile, AppearsOnlyWhenCommitted) {
    const std::string dir = makeDir();
    const std::string out = dir + "/table.txt";
    {
        StagedFile f;
        f.open(out);
        std::fputs("half", f.get());
        EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "the abandoned output left a file";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    StagedFile f;
    f.open(out);
    std::fputs("whole\n", f.get());
    f.commit();
    EXPECT_EQ(slurp(out), "whole\n");
    EXPECT_EQ(modeOf(out), umaskedMode());
    std::remove(out.c_str());
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "the committed output left its temporary file";
}

// A device is written into directly: no temporary file beside /dev/null, which a user may not
// write into.
TEST(StagedFile, WritesADeviceDirectly) {
    StagedFile f;
    f.open("/dev/null");
    std::fputs("discarded", f.get());
    f.commit();
    struct stat st;
    ASSERT_EQ(lstat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// The clean-up of an ending run and the creation of files exclude each other: a file made before
// it is removed, none is made after it, and a writer reopening its removed file does not bring it
// back. Run in a child process: the clean-up is final for the process that starts it.
TEST(TempFilesDeathTest, NoFileIsCreatedOnceTheCleanUpHasBegun) {
    const std::string dir = makeDir();
    EXPECT_EXIT(
        {
            const std::string before = createUniqueFile(dir + "/part_");
            TempFiles::removeAll();
            bool refused = false;
            try {
                createUniqueFile(dir + "/late_");
            } catch (const std::runtime_error&) {
                refused = true;
            }
            const bool stayedGone = access(before.c_str(), F_OK) != 0 && openCreatedFile(before) == -1 &&
                                    errno == ENOENT && access(before.c_str(), F_OK) != 0;
            std::_Exit(refused && stayedGone ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "a file was left in " << dir;
}

// In a driver run only the declared outputs (and intermediate temporary files) are published.
TEST(TempFilesDeathTest, OnlyDeclaredOutputsArePublished) {
    const std::string dir = makeDir();
    EXPECT_EXIT(
        {
            restrictPublishedFiles({dir + "/a.txt", dir + "/./sub/../b.txt"});
            commitFile(finishedFileBeside(dir + "/b.txt", "b"), dir + "/b.txt");
            // An intermediate file of the run, itself temporary, is no output.
            const std::string mid = createUniqueFile(dir + "/mid_");
            commitFile(finishedFileBeside(mid, "m"), mid);
            const std::string tmp = finishedFileBeside(dir + "/c.txt", "c");
            try {
                commitFile(tmp, dir + "/c.txt");
            } catch (const std::logic_error& e) {
                std::fprintf(stderr, "%s\n", e.what());
                const bool ok = access((dir + "/c.txt").c_str(), F_OK) != 0;
                TempFiles::removeAll();
                std::remove((dir + "/b.txt").c_str());
                std::_Exit(ok ? 0 : 1);
            }
            std::_Exit(2);
        },
        testing::ExitedWithCode(0), "c.txt was not declared among its algo's outputs");
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "a file was left in " << dir;
}

// While outputs are held, a commit leaves the user's file as it is; an index reads the bytes to
// come from the held file; a withdrawn output and a stale file to remove wait for the end too. The
// end publishes them in order, or a failed run removes them with its other files.
TEST(TempFilesDeathTest, HeldOutputsAppearOnlyWhenPublished) {
    const std::string dir = makeDir();
    for (const bool publish : {true, false}) {
        SCOPED_TRACE(publish ? "published" : "run failed");
        for (const char* f : {"/a.txt", "/stale.idx", "/c.txt"}) std::ofstream(dir + f) << "old";
        EXPECT_EXIT(
            {
                holdPublishedFiles();
                const std::string a = dir + "/a.txt";
                const std::string b = dir + "/b.txt";
                const std::string c = dir + "/c.txt";
                const std::string tmpA = finishedFileBeside(a, "new a");
                commitFile(tmpA, a);
                commitFile(finishedFileBeside(b, "new b"), b);
                commitFile(finishedFileBeside(c, "new c"), c);
                withdrawFile(c);
                removeOnPublish(dir + "/stale.idx");
                const bool untouched = slurp(a) == "old" && access(b.c_str(), F_OK) != 0 && slurp(c) == "old" &&
                                       slurp(dir + "/stale.idx") == "old" && heldContentOf(a) == tmpA &&
                                       heldContentOf(dir + "/./a.txt") == tmpA && heldContentOf(c) == c;
                if (!untouched) std::_Exit(3);
                if (publish) {
                    publishHeldFiles();
                    const bool done = slurp(a) == "new a" && slurp(b) == "new b" && slurp(c) == "old" &&
                                      access((dir + "/stale.idx").c_str(), F_OK) != 0 && heldContentOf(a) == a;
                    std::_Exit(done ? 0 : 4);
                }
                exitAfterFailure(0);
            },
            testing::ExitedWithCode(0), "");
        if (publish) {
            EXPECT_EQ(slurp(dir + "/a.txt"), "new a");
            std::remove((dir + "/b.txt").c_str());
        } else {
            EXPECT_EQ(slurp(dir + "/a.txt"), "old");
            EXPECT_EQ(slurp(dir + "/stale.idx"), "old");
            EXPECT_NE(access((dir + "/b.txt").c_str(), F_OK), 0);
            std::remove((dir + "/stale.idx").c_str());
        }
        EXPECT_EQ(slurp(dir + "/c.txt"), "old");
        std::remove((dir + "/a.txt").c_str());
        std::remove((dir + "/c.txt").c_str());
    }
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "a file was left in " << dir;
}

// SIGINT, SIGTERM and SIGHUP remove the registered files and then end the process with the signal,
// as its default action would.
TEST(StopSignalsDeathTest, RemoveTheFilesAndEndWithTheSignal) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const std::string dir = makeDir();
        EXPECT_EXIT(
            {
                // As for a program started in the foreground (a test run in the background of a
                // shell ignores SIGINT, and an ignored signal stays ignored).
                for (const int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
                handleStopSignals();
                createUniqueFile(dir + "/part_");
                TempFiles::addDirectory(dir + "/run");
                mkdir((dir + "/run").c_str(), 0700);
                std::ofstream(dir + "/run/inside") << "x";
                // Sent to the process: the thread that waits for it takes it, this one waits for
                // the end with the signal blocked.
                kill(getpid(), sig);
                for (;;) pause();
            },
            testing::KilledBySignal(sig), "");
        EXPECT_EQ(rmdir(dir.c_str()), 0) << "a file was left in " << dir;
    }
}

// A signal ignored from the start (SIGHUP under nohup) stays ignored; the others still stop.
TEST(StopSignalsDeathTest, AnIgnoredSignalStaysIgnored) {
    EXPECT_EXIT(
        {
            signal(SIGTERM, SIG_DFL);
            signal(SIGHUP, SIG_IGN);
            handleStopSignals();
            // Were SIGHUP kept pending, the waiting thread would take it first (the lower number).
            kill(getpid(), SIGHUP);
            kill(getpid(), SIGTERM);
            for (;;) pause();
        },
        testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
