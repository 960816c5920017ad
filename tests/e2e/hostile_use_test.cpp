// Hostile and careless command lines through the real driver. Each one must end with a clear
// message and a non-zero status, leave every file of the working directory as it was (no input
// replaced, no output under its final name, no temporary file or part left) and crash nowhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "driver/driver_process.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using testsupport::haveTool;
using testsupport::run;
using testsupport::TempDir;

const std::string kData = MORVATEL_TEST_DATA;

// What the working directory holds before the run, besides in.bam, its index and ref.fa.
enum class Setup {
    Plain,
    ForeignIndex,  // in.bam.bai is the index of a header-only copy of in.bam
    LinkToInput,   // link.bam is a symbolic link to in.bam
};

struct HostileCase {
    const char* name;
    Setup setup;
    std::vector<std::string> args;
    int status;                          // expected exit status (never 0)
    const char* message;                 // fragment of standard error
    std::vector<std::string> mustExist;  // besides every file that was there before
    std::vector<std::string> mustNotExist;
};

// Every regular file of the directory with its content.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        files[fs::relative(e.path(), dir).string()] =
            e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string()
                           : (e.is_regular_file() ? testsupport::readFile(e.path().string()) : std::string("<dir>"));
    return files;
}

void prepare(const std::string& dir, Setup setup) {
    fs::copy_file(kData + "/bam/sample.bam", dir + "/in.bam");
    fs::copy_file(kData + "/bam/sample.bam.bai", dir + "/in.bam.bai");
    fs::copy_file(kData + "/bam/ref.fa", dir + "/ref.fa");
    fs::copy_file(kData + "/bam/ref.fa.fai", dir + "/ref.fa.fai");
    if (setup == Setup::ForeignIndex) {
        int status = 0;
        const std::string out = run("cd '" + dir + "' && samtools view -H -b -o header.bam in.bam && samtools index header.bam &&"
                                    " mv header.bam.bai in.bam.bai && rm header.bam 2>&1",
                                    &status);
        ASSERT_EQ(status, 0) << out;
    } else if (setup == Setup::LinkToInput) {
        fs::create_symlink("in.bam", dir + "/link.bam");
    }
}

const std::vector<std::string> kRun = {"-r", "ref.fa", "-i", "in.bam"};

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const HostileCase kCases[] = {
    // Crashes.
    {"empty output name", Setup::Plain, cat(kRun, {"--algo", "Copylane", ""}), 1, "Copylane: empty output file name",
     {}, {}},
    {"index of another BAM", Setup::ForeignIndex, cat(kRun, {"-t", "2", "--algo", "Copylane", "out.bam"}), 255,
     "bam index", {}, {"out.bam", "out.bam.bai"}},
    {"more threads than can start", Setup::Plain, cat(kRun, {"-t", "100000", "--algo", "Copylane", "out.bam"}), 1,
     "Invalid thread count 100000", {}, {"out.bam"}},
    // Numbers read whole and range-checked.
    {"interval past 32 bits", Setup::Plain,
     cat(kRun, {"--interval", "chrA:4294967297-4294977296", "--algo", "Copylane", "out.bam"}), 1,
     "Failed to parse interval string chrA:4294967297-4294977296", {}, {"out.bam"}},
    {"negative interval start", Setup::Plain, cat(kRun, {"--interval", "chrA:-5", "--algo", "Copylane", "out.bam"}),
     1, "Failed to parse interval string chrA:-5", {}, {"out.bam"}},
    {"interval with trailing text", Setup::Plain,
     cat(kRun, {"--interval", "chrA:1-100xyz", "--algo", "Copylane", "out.bam"}), 1,
     "Failed to parse interval string chrA:1-100xyz", {}, {"out.bam"}},
    {"shard past 32 bits", Setup::Plain,
     cat(kRun, {"--shard", "chrA:4294967297-4294977296", "--algo", "Copylane", "out.bam"}), 1,
     "Failed to parse interval string chrA:4294967297-4294977296", {}, {"out.bam"}},
    {"shard on no contig", Setup::Plain, cat(kRun, {"--shard", "abc", "--algo", "Copylane", "out.bam"}), 255,
     "Unknown contig abc in --shard", {}, {"out.bam", "out.bam.bai"}},
    {"thread count with a letter", Setup::Plain, cat(kRun, {"-t", "3x", "--algo", "Copylane", "out.bam"}), 1,
     "Invalid thread count 3x", {}, {"out.bam"}},
    {"padding with letters", Setup::Plain,
     cat(kRun, {"--interval", "chrA", "--interval_padding", "10abc", "--algo", "Copylane", "out.bam"}), 1,
     "Invalid --interval_padding 10abc", {}, {"out.bam"}},
    {"negative padding", Setup::Plain,
     cat(kRun, {"--interval", "chrA", "--interval_padding", "-3", "--algo", "Copylane", "out.bam"}), 1,
     "Invalid --interval_padding -3", {}, {"out.bam"}},
    {"traverse_param with a letter", Setup::Plain,
     cat(kRun, {"--traverse_param", "1000x/100", "--algo", "Copylane", "out.bam"}), 1,
     "Invalid --traverse_param 1000x/100", {}, {"out.bam"}},
    {"memory capacity with an unknown unit", Setup::Plain,
     cat(kRun, {"--scheduler_memory_capacity", "8q", "--algo", "Copylane", "out.bam"}), 1,
     "Invalid scheduler_memory_capacity 8q", {}, {"out.bam"}},
    {"compression level out of range", Setup::Plain,
     cat(kRun, {"--algo", "Copylane", "--bam_compression", "99", "out.bam"}), 1, "Invalid --bam_compression 99", {},
     {"out.bam"}},
    // Outputs that name a file the run reads, or another output.
    {"output is the input", Setup::Plain, cat(kRun, {"--algo", "_ReadStat", "in.bam"}), 1,
     "Output file in.bam of _ReadStat is also an input", {}, {}},
    {"output is a link to the input", Setup::LinkToInput, cat(kRun, {"--algo", "_ReadStat", "link.bam"}), 1,
     "is also an input (in.bam)", {}, {}},
    {"output is the reference", Setup::Plain, cat(kRun, {"--algo", "Copylane", "ref.fa"}), 1,
     "is also the reference", {}, {}},
    {"output is the reference index", Setup::Plain, cat(kRun, {"--algo", "_ReadStat", "ref.fa.fai"}), 1,
     "is also the reference index", {}, {}},
    {"output is an input's index", Setup::Plain, cat(kRun, {"--algo", "_ReadStat", "in.bam.bai"}), 1,
     "is also an index of an input", {}, {}},
    {"two algos on one output", Setup::Plain,
     cat(kRun, {"--algo", "Copylane", "out.bam", "--algo", "_ReadStat", "./out.bam"}), 1,
     "is also an output of Copylane (out.bam)", {}, {"out.bam"}},
};

TEST(HostileUse, EndsWithAMessageAndLeavesEveryFileAsItWas) {
    ASSERT_TRUE(haveTool("samtools")) << "samtools is needed to make an index of another BAM";
    for (const HostileCase& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir dir("hostile");
        prepare(dir.path(), c.setup);
        const auto before = snapshot(dir.path());
        const DriverResult r = runDriver(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
        for (const std::string& f : c.mustExist) EXPECT_TRUE(fs::exists(dir / f)) << f;
        for (const std::string& f : c.mustNotExist) EXPECT_FALSE(fs::exists(dir / f)) << f;
        // Nothing replaced, nothing added: no output, no temporary file, no part.
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

}  // namespace
