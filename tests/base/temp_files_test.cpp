#include "base/temp_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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

}  // namespace
