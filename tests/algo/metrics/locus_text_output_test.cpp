// The per-locus output's hand-off between the merge thread and the engines: who may write when,
// the bytes in merge order, and a claim out of turn ending the run rather than misordering lines.
// concurrency tests: LocusTextOutput.*
#include "algo/metrics/locus_text_output.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "support/test_files.h"

namespace {

using testsupport::readFile;
using testsupport::writeTemp;

struct OutputFile {
    explicit OutputFile(const std::string& name) : path(testsupport::sharedTempDir() + "/" + name) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + path);
        if (::write(fd, "head\n", 5) != 5) throw std::runtime_error("cannot write " + path);
    }
    ~OutputFile() { ::close(fd); }
    std::string path;
    int fd = -1;
};

TEST(LocusTextOutput, ShardsAfterTheLastMergedWriteStraightInMergeOrder) {
    OutputFile f("lto_order.txt");
    LocusTextOutput out("Depthsurvey", f.path, f.fd);
    // Shard 1 is not next while shard 0 is unmerged; shard 0 is, but has a part here.
    EXPECT_FALSE(out.claim(1));
    out.mergePart(0, writeTemp("lto_p0", "a:1\na:2\n"));
    EXPECT_FALSE(out.claim(0));
    EXPECT_FALSE(out.claim(2));
    // Shard 1 claims: its part so far, then lines straight; nobody else may claim meanwhile.
    ASSERT_TRUE(out.claim(1));
    out.appendFile(writeTemp("lto_p1", "a:3\n"));
    EXPECT_FALSE(out.claim(1));
    EXPECT_FALSE(out.claim(2));
    out.write("a:4\n", 4);
    out.mergeWritten(1);
    // An empty part moves the turn on as well.
    out.mergePart(2, writeTemp("lto_p2", ""));
    ASSERT_TRUE(out.claim(3));
    std::thread engine([&out] { out.write("b:1\n", 4); });
    engine.join();
    out.mergeWritten(3);
    EXPECT_EQ("head\na:1\na:2\na:3\na:4\nb:1\n", readFile(f.path));
}

TEST(LocusTextOutput, AMergeAgainstTheClaimsEndsTheRun) {
    OutputFile f("lto_turn.txt");
    const std::string part = writeTemp("lto_turn_part", "x\n");
    struct Case {
        const char* what;
        void (*steps)(LocusTextOutput&, const std::string&);
    } cases[] = {
        {"a part while a later shard holds the output",
         [](LocusTextOutput& o, const std::string& p) {
             ASSERT_TRUE(o.claim(0));
             o.mergePart(1, p);
         }},
        {"lines written by a shard that never claimed",
         [](LocusTextOutput& o, const std::string&) { o.mergeWritten(0); }},
        {"lines written under another shard's claim",
         [](LocusTextOutput& o, const std::string&) {
             ASSERT_TRUE(o.claim(0));
             o.mergeWritten(1);
         }},
    };
    for (const Case& c : cases) {
        LocusTextOutput out("Depthsurvey", f.path, f.fd);
        try {
            c.steps(out, part);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("out of genome order"), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

TEST(LocusTextOutput, AMissingPartIsAnErrorNamingIt) {
    OutputFile f("lto_missing.txt");
    LocusTextOutput out("Depthsurvey", f.path, f.fd);
    const std::string gone = testsupport::sharedTempDir() + "/lto_no_such_part";
    try {
        out.mergePart(0, gone);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(gone), std::string::npos) << e.what();
    }
}

}  // namespace
