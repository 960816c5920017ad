// Order statistics, matrices, coverage tables and panel QC of the copy-number analysis.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/cnv/cnv_matrix.h"
#include "algo/cnv/cnv_text.h"
#include "algo/cnv/order_stats.h"
#include "algo/cnv/panel_of_normals.h"
#include "algo/cnv/pon_qc.h"
#include "support/test_files.h"

namespace {

// The expected values fit a 1-based position p/100 * (n + 1) in the sorted values, interpolated
// between neighbours and clamped at both ends. For {1, 2, 3, 4}, p 25 gives position 1.25 and so
// 1.25, p 10 gives 0.5 and so the smallest value, and p 90 gives 4.5 and so the largest.
TEST(CnvOrderStats, MediansAndPercentilesOfTheSmallCases) {
    struct Case {
        std::vector<double> v;
        double p;  // < 0: the median
        double want;
    } cases[] = {
        {{3, 1, 2}, -1, 2},          {{4, 1, 3, 2}, -1, 2.5},      {{5}, -1, 5},
        {{1, 2, 3, 4}, 50, 2.5},     {{1, 2, 3, 4}, 10, 1},        {{1, 2, 3, 4}, 90, 4},
        {{1, 2, 3, 4}, 0, 1},        {{1, 2, 3, 4}, 100, 4},       {{7}, 37, 7},
        {{4, 3, 2, 1}, 25, 1.25},    {{10, 20}, 50, 15},
    };
    for (auto& c : cases) {
        std::vector<double> v = c.v;
        // The false argument goes with the check below that the input keeps its order, so v is a
        // copy and c.v stays as the reference.
        const double got = c.p < 0 ? median(v.data(), (int)v.size(), false) : percentile(v.data(), (int)v.size(), false, c.p);
        EXPECT_DOUBLE_EQ(got, c.want) << "p " << c.p << " of " << c.v.size() << " values";
        EXPECT_EQ(v, c.v) << "the caller's array was reordered";
    }
}

// Heavy ties are the hard input for a partition-based selection. With 100 zeros and a single 1,
// ranks 0 to 99 are 0 and only rank 100 is 1.
TEST(CnvOrderStats, ManyRepeatsEveryRankAgainstASort) {
    std::vector<double> v(100, 0.0);
    v.push_back(1);
    std::vector<double> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    for (int k = 0; k < (int)v.size(); ++k) {
        // A fresh copy for each rank, because selectKth may reorder what it is given and a partly
        // sorted array would make the later ranks easier.
        std::vector<double> w = v;
        EXPECT_EQ(selectKth(w.data(), 0, (int)w.size(), k), sorted[k]) << k;
    }
    // Of 101 values the median is rank 50, well inside the zeros.
    EXPECT_EQ(median(v.data(), (int)v.size(), false), 0);
    // Random data with ties, every rank.
    std::srand(7);
    // 257 values drawn from only 0 to 12, so at least one value occurs 20 times or more. The fixed
    // seed keeps a failure repeatable with the same C library.
    std::vector<double> r(257);
    for (double& x : r) x = std::rand() % 13;
    std::vector<double> rs = r;
    std::sort(rs.begin(), rs.end());
    for (int k = 0; k < (int)r.size(); ++k) {
        std::vector<double> w = r;
        ASSERT_EQ(selectKth(w.data(), 0, (int)w.size(), k), rs[k]) << k;
    }
}

TEST(CnvOrderStats, StandardDeviationAndBadPivot) {
    const double v[] = {2, 4, 4, 4, 5, 5, 7, 9};
    // The mean is 5 and the squared deviations add up to 32. The divisor is n - 1 = 7, not 8, so
    // this is the sample deviation.
    EXPECT_DOUBLE_EQ(standardDeviation(v, 8), std::sqrt(32.0 / 7));
    EXPECT_EQ(standardDeviation(v, 0), 0);
    // One value leaves n - 1 = 0 and gives NaN, while no values at all give 0. Callers have to
    // tell these two cases apart.
    EXPECT_TRUE(std::isnan(standardDeviation(v, 1)));
    double w[] = {1, 2, 3};
    // Index 3 is past the end of the three-element array and must be refused with an exception,
    // not read.
    EXPECT_THROW(partitionRange(w, 0, 2, 3), std::invalid_argument);
}

TEST(CnvMatrix, StorageOrdersAgreeAndIndexesAreChecked) {
    RowMajorMatrix r(2, 3, {1, 2, 3, 4, 5, 6});
    // Built from the row-major matrix, so the checks below compare one set of values under two
    // memory layouts.
    ColumnMajorMatrix c(r);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(r.get(i, j), c.get(i, j));
    EXPECT_EQ(r.toRowMajorArray(), c.toRowMajorArray());
    EXPECT_EQ(c.toColumnMajorArray(), (std::vector<double>{1, 4, 2, 5, 3, 6}));
    EXPECT_THROW(r.get(2, 0), std::invalid_argument);
    EXPECT_THROW(c.set(0, -1, 1), std::invalid_argument);
    RowMajorMatrix out(2, 2);
    // The inner sizes differ, 3 columns against 4 rows. The result matrix has the right 2x2 shape,
    // so only that mismatch can cause the exception.
    EXPECT_THROW(ColumnMajorMatrix(2, 3).multiply(RowMajorMatrix(4, 2), out), std::invalid_argument);
    // (2x3) x (3x2)
    RowMajorMatrix b(3, 2, {1, 0, 0, 1, 1, 1});
    c.multiply(b, out);
    // First row: 1*1 + 2*0 + 3*1 = 4 and 1*0 + 2*1 + 3*1 = 5. The second row gives 4 + 6 = 10 and
    // 5 + 6 = 11.
    EXPECT_EQ(out.toRowMajorArray(), (std::vector<double>{4, 5, 10, 11}));
    RowMajorMatrix single(2, 1, {1, 2});
    for (double v : single.rowVariances(false)) EXPECT_TRUE(std::isnan(v));
    // Row {1, 2, 3} has squared deviations of 2 in sum, divided by n - 1 = 2. Dividing by n would
    // give 2/3.
    EXPECT_DOUBLE_EQ(r.rowVariances(false)[0], 1.0);
}

TEST(CnvMatrix, MedianCachesFollowEdits) {
    // The 90 makes a stale row median easy to see: the last row's median is 8 over three columns
    // but 49 once the first column is gone.
    TargetWeightMatrix m(3, 3, {{1, 2, 3}, {4, 5, 6}, {7, 8, 90}});
    m.computeMedians("all");
    EXPECT_EQ(m.rowMedians, (std::vector<double>{2, 5, 8}));
    EXPECT_EQ(m.columnMedians, (std::vector<double>{4, 5, 6}));
    // Removing a column leaves the other columns' medians correct, so that cache only loses one
    // entry and stays valid. Every row has lost a value, so the row medians must be computed
    // again.
    m.removeColumn(0);
    EXPECT_TRUE(m.columnMediansValid);
    EXPECT_FALSE(m.rowMediansValid);
    EXPECT_EQ(m.columnMedians, (std::vector<double>{5, 6}));
    m.computeMedians("row");
    EXPECT_EQ(m.rowMedians, (std::vector<double>{2.5, 5.5, 49}));
    // A single edited cell belongs to one row and one column, so both caches become invalid.
    m.set(0, 0, 100);
    EXPECT_FALSE(m.rowMediansValid);
    EXPECT_FALSE(m.columnMediansValid);
    // An unknown selector throws nothing and computes nothing, so the row cache stays invalid
    // after the edit above.
    m.computeMedians("bogus");
    EXPECT_FALSE(m.rowMediansValid);
}

TEST(CnvMatrix, AlignRowsByName) {
    TargetRecords rec;
    std::vector<NamedInterval*> t = {rec.add("c", 0, 10, "A"), rec.add("c", 10, 20, "B"), rec.add("c", 20, 30, "C")};
    TargetWeightMatrix m(3, 2, {{1, 2}, {3, 4}, {5, 6}});
    m.targets = t;
    // Covers a reordered target (C), a repeated one (A twice) and one the matrix does not hold
    // (X).
    std::vector<NamedInterval*> list = {t[2], t[0], t[0], rec.add("c", 40, 50, "X")};
    m.alignRows(list);
    ASSERT_EQ(m.rows, 4);
    // Each source row is used once: the second A gets zeros, as does the unknown X. The result has
    // one row per list entry, in list order.
    EXPECT_EQ(m.rowData, (std::vector<std::vector<double>>{{5, 6}, {1, 2}, {0, 0}, {0, 0}}));
    EXPECT_TRUE(m.rowsMatch(list, true));
    // Unordered: the same targets in another order, but not a moved one.
    TargetWeightMatrix n(3, 1, {{1}, {2}, {3}});
    n.targets = t;
    EXPECT_TRUE(n.rowsMatch({t[2], t[1], t[0]}, false));
    // The name A is the same but the start is 1 instead of 0, so a match needs the position as
    // well as the name.
    EXPECT_FALSE(n.rowsMatch({t[2], t[1], rec.add("c", 1, 10, "A")}, false));
    EXPECT_FALSE(n.rowsMatch({t[2], t[1]}, false));
}

std::string writeText(const std::string& name, const std::string& text) { return testsupport::writeTemp(name, text); }

TEST(CnvCoverageTable, WritesAndReadsBack) {
    TargetRecords rec;
    TargetWeightMatrix m(2, 2, {{5, 0}, {1.5, 123456789}});
    const char* names[] = {"S1", "S2"};
    m.sampleNames = {names[0], names[1]};
    m.targets = {rec.add("chr1", 100, 200, "T1"), rec.add("chr2", 0, 7, "T2")};
    const std::string path = testsupport::sharedTempDir() + "/cov_roundtrip.tsv";
    m.writeCoverageTable(path.c_str());
    // Values are written with six significant digits, so 123456789 becomes 1.23457e+08 and does
    // not survive the round trip exactly.
    EXPECT_EQ(testsupport::readFile(path),
              "##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname\tS1\tS2\n"
              "chr1\t100\t200\tT1\t5\t0\nchr2\t0\t7\tT2\t1.5\t1.23457e+08\n");
    auto r = readCoverageTable(path.c_str(), false);
    ASSERT_EQ(r->rows, 2);
    ASSERT_EQ(r->cols, 2);
    EXPECT_STREQ(r->sampleNames[1], "S2");
    EXPECT_STREQ(r->targets[0]->contig, "chr1");
    EXPECT_EQ(r->targets[0]->start, 100u);
    EXPECT_EQ(r->targets[0]->end, 200u);
    EXPECT_EQ(r->targets[1]->name, "T2");
    EXPECT_EQ(r->get(0, 0), 5);
    // Read as one-based, the start 0 of T2 is no position; without that line, starts shift by one.
    EXPECT_NE(testsupport::errorOf([&] { readCoverageTable(path.c_str(), true); }).find(path + " line 5: start 0"),
              std::string::npos);
    const std::string onePath = testsupport::sharedTempDir() + "/cov_one.tsv";
    // Cuts the file just before the T2 line. The T1 line keeps its line break, so the reader does
    // not take the file for a truncated one.
    testsupport::writeFile(onePath, testsupport::readFile(path).substr(0, testsupport::readFile(path).rfind("chr2")));
    auto one = readCoverageTable(onePath.c_str(), true);
    EXPECT_EQ(one->targets[0]->start, 99u);
}

// A short line is skipped when it ends in a line break, but is an error when the file stops inside
// it. The stop -2147483649 is there because it would wrap to the valid-looking 2147483647 in 32
// bits.
TEST(CnvCoverageTable, ReaderCases) {
    const std::string h = "contig\tstart\tstop\tname\tS1\tS2\n";
    struct Case {
        const char* what;
        std::string text;
        int rows;  // -1: an error
        // The @ stands for the file's path, which is known only once the case is written. Texts
        // without it are matched as a fragment of the message.
        const char* error;
    } cases[] = {
        {"one value too few is skipped", h + "c\t1\t2\tA\t1\nc\t3\t4\tB\t1\t2\n", 1, ""},
        {"an extra value is ignored", h + "c\t1\t2\tA\t1\t2\t3\n", 1, ""},
        {"data before the header", "c\t1\t2\tA\t1\n" + h, -1,
         "Ill-constructed input data file. @ line 1 comes before the header line."},
        {"header without samples", "contig\tstart\tstop\tname\n", -1,
         "Incomplete header in the input file. @ line 1 has no sample column."},
        {"only comments and a header", "#x\n" + h, -1, "Incorrect input target weights file. @ has no target line."},
        {"an empty file", "", -1, "Incorrect input target weights file. @ has no target line."},
        {"empty line before the header", "\n" + h + "c\t1\t2\tA\t1\t2\n", -1,
         "Ill-constructed input data file. @ line 1 comes before the header line."},
        {"empty line after the header", h + "\nc\t1\t2\tA\t1\t2\n", 1, ""},
        {"a value that is no number", h + "c\t1\t2\tA\t1\t.\n", -1,
         "Ill-constructed input data file. @ line 2: value . of sample S2 is not a number."},
        {"a negative stop", h + "c\t1\t-1\tA\t1\t2\n", -1,
         "Ill-constructed input data file. @ line 2: start 1 or stop -1 is not a position."},
        {"a stop past 32 bits", h + "c\t1\t-2147483649\tA\t1\t2\n", -1, "or stop -2147483649 is not a position."},
        {"a start with a word after it", h + "c\t1x\t2\tA\t1\t2\n", -1, "start 1x or stop 2 is not a position."},
        {"cut inside the last line", h + "c\t1\t2\tA\t1\t2\nc\t3\t4\tB\t1", -1,
         "Ill-constructed input data file. @ line 3: the file ends inside the line (truncated)."},
    };
    int n = 0;
    for (auto& c : cases) {
        const std::string path = writeText("cov_case_" + std::to_string(n++) + ".tsv", c.text);
        if (c.rows < 0) {
            std::string error = c.error;
            // The guard is needed because replace throws std::out_of_range when find returned
            // npos.
            if (error.find('@') != std::string::npos) error.replace(error.find('@'), 1, path);
            EXPECT_NE(testsupport::errorOf([&] { readCoverageTable(path.c_str(), false); }).find(error), std::string::npos)
                << c.what;
        } else {
            auto m = readCoverageTable(path.c_str(), false);
            EXPECT_EQ(m->rows, c.rows) << c.what;
        }
    }
    const std::string octal = writeText("cov_octal.tsv", h + "c\t010\t0x10\tA\t1\t2\n");
    auto m = readCoverageTable(octal.c_str(), false);
    // Positions follow the C prefixes: 010 is octal 8 and 0x10 is 16. A zero-padded position
    // therefore does not read as decimal.
    EXPECT_EQ(m->targets[0]->start, 8u);
    EXPECT_EQ(m->targets[0]->end, 16u);
    EXPECT_NE(testsupport::errorOf([&] { readCoverageTable("/nonexistent/cov.tsv", false); })
                  .find("Incorrect input target weights file. /nonexistent/cov.tsv: No such file or directory"),
              std::string::npos);
    // One-based tables (tangent normals) have no position 0.
    const std::string zero = writeText("cov_zero.tsv", h + "c\t0\t2\tA\t1\t2\n");
    EXPECT_NE(testsupport::errorOf([&] { readCoverageTable(zero.c_str(), true); }).find("start 0 or stop 2 is not a position"),
              std::string::npos);
}

TEST(CnvTextOutputs, FilesAndUnwritablePaths) {
    TargetRecords rec;
    const std::string dir = testsupport::sharedTempDir();
    writeTargetList((dir + "/tl.txt").c_str(), {rec.add("chr1", 100, 200, "T")});
    // The list is 1-based with an inclusive end: start 100 becomes 101, and the end stays 200.
    EXPECT_EQ(testsupport::readFile(dir + "/tl.txt"), "chr1\t101\t200\tT\n");
    const double v[] = {1, 0.5, 1e-7};
    writeValues((dir + "/vl.txt").c_str(), v, 3);
    EXPECT_EQ(testsupport::readFile(dir + "/vl.txt"), "1\n0.5\n1e-07\n");
    writeMatrixText(RowMajorMatrix(2, 2, {1, 2, 3, 4}), (dir + "/mt.txt").c_str(), "h", {"a", ""});
    // A row with an empty name gets neither the name nor its tab, so its values start in the first
    // column.
    EXPECT_EQ(testsupport::readFile(dir + "/mt.txt"), "h\na\t1\t2\n3\t4\n");
    const std::string err = testsupport::errorOf([&] { writeValues("/nonexistent/dir/v.txt", v, 3); });
    EXPECT_NE(err.find("CNV: Failed to open file /nonexistent/dir/v.txt"), std::string::npos) << err;
    // A full device: the failure is reported, not a short file.
    if (std::ifstream("/dev/full").good()) {
        // 100000 lines of "1.5" make 400000 bytes, far more than a usual stream buffer, so writes
        // already fail before the close. The error must still come out at the close.
        std::vector<double> many(100000, 1.5);
        const std::string full = testsupport::errorOf([&] { writeValues("/dev/full", many.data(), (int)many.size()); });
        EXPECT_NE(full.find("CNV: Failed to close file /dev/full"), std::string::npos) << full;
    }
}

TEST(CnvPanelQc, TargetFactorsRoundAndDropLowTargets) {
    // Threshold exactly at a median keeps it; 0.002% below it drops it.
    TargetWeightMatrix t(4, 1, {{100}, {100}, {99.998}, {200}});
    const std::vector<double> f = computeTargetFactors(t, 50);  // threshold: position 2.5 of the sorted medians, 100
    EXPECT_EQ(t.rows, 3);
    EXPECT_EQ(f, (std::vector<double>{100, 100, 200}));
    // The matrix is changed in place: rows below the threshold are removed and the others divided
    // by their factor, here 100 / 100.
    EXPECT_EQ(t.get(0, 0), 1);
    TargetWeightMatrix z(2, 1, {{0.0123456}, {2.71828}});
    // Percentile 0 is the smallest median, so both targets stay and only the rounding is tested.
    const std::vector<double> fz = computeTargetFactors(z, 0);
    EXPECT_DOUBLE_EQ(fz[0], 0.01235);
    EXPECT_DOUBLE_EQ(fz[1], 2.718);
    // Rounding: four significant digits below 1, three decimals above.
}

TEST(CnvPanelQc, ZeroLimitsImputationAndAllZeroRow) {
    // 100 targets, 2%: a sample with 2 zeros stays, one with 3 goes.
    std::vector<std::vector<double>> rows(100, std::vector<double>{1, 1, 1});
    rows[0][1] = rows[1][1] = 0;
    rows[0][2] = rows[1][2] = rows[2][2] = 0;
    TargetWeightMatrix m(100, 3, rows);
    const char* names[] = {"a", "b", "c"};
    m.sampleNames = {names[0], names[1], names[2]};
    performQC(m, 2, 100, 0, 0);
    // Sample b has 2 zeros in 100 targets, exactly the 2% limit, and stays. Sample c has 3 and is
    // removed.
    EXPECT_EQ(m.cols, 2);
    // Zeros replaced by the median of the row's other values.
    TargetWeightMatrix imp(5, 5, {{0, 3, 0, 5, 10}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}});
    // Limits of 100 keep row 0 although 2 of its 5 values are zero. Its other values 3, 5 and 10
    // have the median 5, and since all other rows are ones, columns 0, 2 and 3 become identical
    // and must stay equal through the later steps.
    performQC(imp, 100, 100, 0, 0);
    // Row 0 became {5,3,5,5,10} before the log2 steps: its zeros and its 5 agree.
    EXPECT_EQ(imp.get(0, 0), imp.get(0, 2));
    EXPECT_EQ(imp.get(0, 0), imp.get(0, 3));
    // A target with no reads in any sample never reaches the imputation, whatever the limit.
    TargetWeightMatrix zr(3, 2, {{0, 0}, {1, 2}, {3, 4}});
    performQC(zr, 100, 100, 0, 0);
    // The all-zero row is gone even at a limit of 100. Had it stayed, its log2 would not be
    // finite, which the loop below checks for.
    EXPECT_EQ(zr.rows, 2);
    for (int i = 0; i < zr.rows; ++i)
        for (int j = 0; j < zr.cols; ++j) EXPECT_TRUE(std::isfinite(zr.get(i, j)));
}

TEST(CnvPanel, RankChoiceAndFailures) {
    svdMatrix s(4, 4);
    s.S = {10, 5, 1, 0.5};
    // No decomposition is run here, so U is filled by hand with its 4x4 entries.
    s.U.assign(16, 1.0);
    ASSERT_TRUE(s.lowRank(0));
    // Neither 0 nor -1 is taken as the rank itself; the choice comes from the singular values. In
    // both cases those kept are the ones above the mean: 10 and 5 against 4.125 here, and 9
    // against 3 below.
    EXPECT_EQ(s.k, 2);
    s.S = {9, 1, 1, 1};
    s.lowRank(-1);
    EXPECT_EQ(s.k, 1);
    s.lowRank(10);
    // A requested rank above the number of singular values is capped, here from 10 to 4.
    EXPECT_EQ(s.k, 4);
    TargetWeightMatrix zeros(5, 3);
    // Compared as a whole, unlike the fragment searches above, so a change to the wording of this
    // message breaks the test.
    EXPECT_EQ(testsupport::errorOf([&] { createPanelOfNormals(zeros, -1); }),
              "Failed to perform SVD on the target coverage matrix.");
}

}  // namespace
