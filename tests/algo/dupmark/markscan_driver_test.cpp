// dataset tests: MarkscanDriverTest.FixmateLinesAreThoseOfTheReads
// Markscan through the driver: its argument checks, and the score lines it writes for the data
// set, checked against the reads as pysam sees them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_files.h"

namespace {

using testsupport::run;

// Runs the driver as a subprocess and judges it by exit status, merged output and the files it
// leaves in a temporary directory. One test feeds Markscan refused arguments; the other writes
// score files for the data set at two thresholds, checks them with score_lines.py and tabix, and
// then compares them with a single-thread run and a default run. Those later comparisons reuse the
// fm200 file written inside the loop, so the loop has to come first.
const std::string kDriver = MORVATEL_DRIVER;
const std::string kHere = std::string(MORVATEL_TEST_DATA) + "/../algo/dupmark";
const std::string kSample = std::string(MORVATEL_TEST_DATA) + "/bam/sample.bam";

TEST(MarkscanDriverTest, RefusesBadArguments) {
    testsupport::TempDir tmp("markscan");
    // The / operator binds tighter than +, so the second case builds two separate paths, parted by
    // the space at the end of its first literal.
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"", "Markscan: missing output file"},
        {tmp / "a.gz " + tmp / "b.gz", "Markscan: extra argument after output"},
        {"--fun other " + tmp / "s.gz", "Markscan: unknown function other"},
        {"--bogus " + tmp / "s.gz", "Markscan: unknown option"},
    };
    // stderr is folded into stdout because run returns only what the shell command prints there,
    // and the messages are matched in that text.
    for (const Case& c : cases) {
        int st = 0;
        const std::string err = run(kDriver + " -i " + kSample + " --algo Markscan " + c.args + " 2>&1", &st);
        EXPECT_EQ(1, st) << c.args;
        EXPECT_NE(std::string::npos, err.find(c.message)) << c.args << "\n" << err;
    }
    int st = 0;
    const std::string err =
        run(kDriver + " -i " + kSample + " --interval chrA --algo Markscan " + tmp / "s.gz" + " 2>&1", &st);
    EXPECT_EQ(1, st);
    EXPECT_NE(std::string::npos, err.find("Markscan: interval not supported.")) << err;
    // A refused run must not leave an output file that a later pass could take for a score file.
    EXPECT_FALSE(std::filesystem::exists(tmp / "s.gz"));
}

TEST(MarkscanDriverTest, FixmateLinesAreThoseOfTheReads) {
    std::string dir;
    ASSERT_TRUE(testsupport::dataSetPresent(&dir));
    ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
    ASSERT_TRUE(testsupport::toolPresent("tabix"));
    testsupport::TempDir tmp("markscan");
    const std::string bam = dir + "/sample1.bam";
    // The data set's pairs lie closer than 600 bases; a smaller threshold gives many lines.
    for (const char* thr : {"200", "600"}) {
        const std::string out = tmp / (std::string("fm") + thr + ".txt.gz");
        int st = 0;
        run(kDriver + " -t 8 -i " + bam + " --algo Markscan --fixmate --pair_start_dist_thr " + thr + " " + out +
                " 2>/dev/null",
            &st);
        ASSERT_EQ(0, st);
        // The script gets the same threshold as the driver run; its output is kept to explain a
        // nonzero status.
        const std::string cmp =
            run(testsupport::python3() + " " + kHere + "/score_lines.py " + bam + " " + thr + " " + out, &st);
        EXPECT_EQ(0, st) << cmp;
        // The index finds every line by region.
        EXPECT_EQ(run("zcat " + out + " | grep -vc '^#'"),
                  run("for c in $(tabix -l " + out + "); do tabix " + out + " $c; done | wc -l"));
    }
    // The same bytes at one thread.
    const std::string one = tmp / "fm200_t1.txt.gz";
    int st1 = 0;
    run(kDriver + " -t 1 -i " + bam + " --algo Markscan --fixmate --pair_start_dist_thr 200 " + one + " 2>/dev/null", &st1);
    ASSERT_EQ(0, st1);
    EXPECT_TRUE(testsupport::readFile(one) == testsupport::readFile(tmp / "fm200.txt.gz"));
    EXPECT_TRUE(testsupport::readFile(one + ".tbi") == testsupport::readFile(tmp / "fm200.txt.gz.tbi"));
    // Reduced (default) lines are a subset of the fixmate ones, each sharing its ends with another.
    const std::string reduced = tmp / "r.txt.gz";
    int st = 0;
    run(kDriver + " -t 8 -i " + bam + " --algo Markscan --pair_start_dist_thr 200 " + reduced + " 2>/dev/null", &st);
    ASSERT_EQ(0, st);
    // The sed expression drops the number just before the name, so 12;100;450;99;3;r1 becomes
    // 12;100;450;99;r1, and lines that differ only in their ordinal compare equal. comm needs both
    // inputs sorted, and -23 leaves the lines found only in the reduced file.
    const std::string extra = run("zcat " + reduced + " | grep -v '^#' | cut -f1,2,8 | sed 's/;[0-9]*;\\([^;]*\\)$/;\\1/' | sort > " +
                                  tmp / "r.lines" + "; zcat " + tmp / "fm200.txt.gz" +
                                  " | grep -v '^#' | cut -f1,2,8 | sed 's/;[0-9]*;\\([^;]*\\)$/;\\1/' | sort > " +
                                  tmp / "f.lines" + "; comm -23 " + tmp / "r.lines " + tmp / "f.lines | wc -l");
    EXPECT_EQ("0\n", extra);
    // An empty reduced file would pass the subset check trivially, so it must hold at least one
    // line.
    const std::string lines = run("wc -l < " + tmp / "r.lines");
    EXPECT_NE("0\n", lines);
}

}  // namespace
