// Library sizes, histograms, metrics files and their merge.
#include "algo/dupmark/dup_metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/crc32.h"
#include "support/test_files.h"

namespace {

// Checks the arithmetic behind the duplicate metrics and the two kinds of file they are written
// to. Counters per library go through estimateLibrarySize and percentDuplication into either a
// finished table or a partial file, and readPartialMetricsFile adds partial files together by
// library. A partial file closes with a checksum line, so that cut or altered files are refused
// instead of being merged. The tests move from the plain functions to the written files and end
// with damaged input.
TEST(DupMetricsTest, LibrarySizeEstimates) {
    struct Case {
        // The first row has 92503 - 4422 = 88081 unique pairs, and 936440 is the size X at which X
        // * (1 - exp(-92503 / X)) comes to about 88081.
        int64_t pairs, optical, dupPairs, want;
    } cases[] = {
        {92503, 0, 4422, 936440},  // Picard MarkDuplicates on the same counts
        {100, 0, 0, 0},            // no duplicates: nothing to estimate
        {10, 0, 10, 0},            // no unique pair at all
        {0, 0, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, estimateLibrarySize(c.pairs, c.optical, c.dupPairs)) << c.pairs;
    // Huge libraries end (the bracket stops shrinking long before 1e-10 at this scale).
    EXPECT_GT(estimateLibrarySize(1000000000LL, 0, 100), 1000000000000000LL);
}

TEST(DupMetricsTest, PercentDuplicationWithoutExaminedReads) {
    EXPECT_EQ(0.0, percentDuplication(LibraryCounters{}));
    // All 5 reads are secondary or supplementary, so none is left to divide by; the result must be
    // 0 and not NaN.
    EXPECT_EQ(0.0, percentDuplication(LibraryCounters{{"reads", 5}, {"secondary_supplementary", 5}}));
    // 2 duplicates among 8 reads.
    EXPECT_DOUBLE_EQ(0.25, percentDuplication(LibraryCounters{{"reads", 8}, {"paired", 8}, {"duped", 2}}));
}

TEST(DupMetricsTest, HistogramAddAndMerge) {
    Histogram a, b;
    a.add(1);
    a.add(3);
    b.add(2);
    b.add(7);
    // Bins start at value 1, so 1 goes to index 0 and 3 to index 2, and the vector grows as far as
    // the value needs. The extra parentheses stop the macro from splitting the list at its commas.
    EXPECT_EQ((std::vector<int>{1, 0, 1}), a.bins);
    a += b;
    // Merging lengthens a to b's seven bins before the counts are added.
    EXPECT_EQ((std::vector<int>{1, 1, 1, 0, 0, 0, 1}), a.bins);
    EXPECT_EQ(7.0, a.largest);
    EXPECT_EQ(4, a.total());
    Histogram other;
    other.min = 0;
    // With another min, the same index would stand for a different value, so the merge refuses.
    EXPECT_THROW(a += other, std::logic_error);
    a.reset();
    EXPECT_TRUE(a.bins.empty());
    EXPECT_EQ(1.0, a.largest);
}

TEST(DupMetricsTest, FinalAndPartialFiles) {
    testsupport::TempDir tmp("dupmetrics");
    std::vector<LibraryCounters> c(2);
    c[0] = {{"reads", 10}, {"paired", 9}, {"unpaired", 1}, {"duped", 3}, {"duped_paired", 3}};
    c[1] = {{"reads", 0}};
    const std::vector<std::string> libs{"lib1", ""};
    writeDuplicateMetrics(tmp / "final.txt", "driver x", false, c, libs);
    const auto lines = testsupport::splitLines(testsupport::readFile(tmp / "final.txt"));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ("#MorvatelCommandLine: driver x", lines[0]);
    // Counters count reads but the table counts pairs: 9 paired reads give 4 pairs, 3 duplicates
    // give 1. The fraction is 3 / 10. For the size, 4 pairs with 3 unique solve to about 6.6,
    // printed as 7.
    EXPECT_EQ("lib1\t1\t4\t0\t0\t0\t1\t0\t0.300000\t7", lines[2]);
    EXPECT_EQ("Unknown Library\t0\t0\t0\t0\t0\t0\t0\t0.000000\t0", lines[3]);
    EXPECT_EQ(std::string::npos, testsupport::readFile(tmp / "final.txt").find("#HISTOGRAM"));

    writeDuplicateMetrics(tmp / "part.txt", "driver x", true, c, libs);
    EXPECT_NE(std::string::npos, testsupport::readFile(tmp / "part.txt").find("#LIBRARY \n"));
    std::vector<LibraryCounters> merged;
    std::vector<std::string> names;
    readPartialMetricsFile(tmp / "part.txt", merged, names);
    // Reading the same file again adds to the libraries already there: the names are not repeated,
    // while 10 reads become 20 and 3 duplicates become 6.
    readPartialMetricsFile(tmp / "part.txt", merged, names);
    EXPECT_EQ(libs, names);
    EXPECT_EQ(20, merged[0]["reads"]);
    EXPECT_EQ(6, merged[0]["duped"]);
}

TEST(DupMetricsTest, OneLibraryWithDuplicatesGetsTheHistogram) {
    testsupport::TempDir tmp("dupmetrics");
    std::vector<LibraryCounters> c(1);
    // Counted in reads, so halved these are the 92503 pairs and 4422 duplicate pairs of the first
    // estimate case, which is why 936440 turns up again.
    c[0] = {{"reads", 185006}, {"paired", 185006}, {"duped", 8844}, {"duped_paired", 8844}, {"optical_dup", 0}};
    writeDuplicateMetrics(tmp / "m.txt", "d", false, c, {"L"});
    const std::string text = testsupport::readFile(tmp / "m.txt");
    EXPECT_NE(std::string::npos, text.find("\t936440\n\n#HISTOGRAM\nBIN\tVALUE\n1.0\t"));
    // 106 lines: command line and column heads, one library row, a blank line, two histogram heads
    // and 100 bins.
    EXPECT_EQ(2u + 1 + 1 + 2 + 100, testsupport::splitLines(text).size() + (text.back() == '\n' ? 0 : 0));
}

TEST(DupMetricsTest, PartialFilesWithFaults) {
    testsupport::TempDir tmp("dupmetrics");
    // The text with the end line a writer gives it, so that the reader gets to the lines themselves.
    auto sealed = [](const std::string& text) {
        char end[32];
        // The checksum covers everything before the end line, so changing a byte afterwards makes
        // the two disagree.
        std::snprintf(end, sizeof end, "#END\t%08x\n", crc32Update(0, text.data(), text.size()));
        return text + end;
    };
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {sealed("#LIBRARY a\n0 duped\n"), "Twinmark: cannot read file "},
        {sealed("#LIBRARY a\n-1 duped 3\n"), "has no #LIBRARY line"},
        {sealed("#LIBRARY a\n1 duped 3\n"), "has no #LIBRARY line"},
        {sealed("#LIBRARY a\n\n"), "Twinmark: cannot read file "},
        {sealed("#LIBRARY a\n#SHARD\tchr1\t5\n0 duped 3\n"), "Twinmark: cannot read file "},
        {"#LIBRARY a\n0 duped 3\n", "ends before its end line"},
        {sealed("#LIBRARY a\n0 duped 3\n").substr(0, 22), "ends before its end line"},
        {sealed("#LIBRARY a\n0 duped 4\n").replace(19, 1, "3"), "is damaged"},
        {"#MorvatelCommandLine: d\nLIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\n", "is a finished metrics file"},
    };
    for (const Case& c : cases) {
        const std::string path = tmp / "bad.txt";
        testsupport::writeFile(path, c.text);
        std::vector<LibraryCounters> merged;
        std::vector<std::string> names;
        const std::string err = testsupport::errorOf([&] { readPartialMetricsFile(path, merged, names); });
        EXPECT_NE(std::string::npos, err.find(c.message)) << c.text << " -> " << err;
        // The path must be in the message too, so that someone merging several partial files can
        // tell which one failed.
        EXPECT_NE(std::string::npos, err.find(path)) << err;
    }
    std::vector<LibraryCounters> merged;
    std::vector<std::string> names;
    // A file that does not exist is reported as one that cannot be opened, apart from the "cannot
    // read" used for bad content.
    EXPECT_NE(std::string::npos,
              testsupport::errorOf([&] { readPartialMetricsFile(tmp / "none.txt", merged, names); })
                  .find("Twinmark: cannot open file "));
}

}  // namespace
