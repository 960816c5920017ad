// _MixFit end to end: the fit and scores against the numpy/scipy recomputation and against
// scikit-learn, the same bytes at any thread count (and across partsize with --consistent), and
// the failure of a covariance that cannot be factorised.
// concurrency tests: MixFitRun.SameBytesAtAnyThreadCount
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_files.h"

namespace {

// kData is the folder of the matrices; kHere climbs from the test data to the folder of the Python
// scripts.
const std::string kData = std::string(MORVATEL_TEST_DATA) + "/recal/";
const std::string kHere = std::string(MORVATEL_TEST_DATA) + "/../algo/recal/";

// Runs the driver through the shell and returns its status. Standard error goes to a file in a
// folder local to the call, so it is read before the return; a null err skips the reading.
int runMixFit(const std::string& args, std::string* err = nullptr) {
    testsupport::TempDir tmp("mixfit_err");
    int status = 0;
    testsupport::run(std::string(MORVATEL_DRIVER) + " " + args + " 2>" + tmp / "err", &status);
    if (err) *err = testsupport::readFile(tmp / "err");
    return status;
}

struct OracleCase {
    const char* matrix;
    // The same string goes to the driver and to the oracle script, so both work with the same
    // settings. It can hold only options that both understand.
    const char* options;
};

class MixFitOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(MixFitOracle, EveryIterationAndScoreAgrees) {
    ASSERT_TRUE(testsupport::pythonModulePresent("numpy"));
    ASSERT_TRUE(testsupport::pythonModulePresent("scipy"));
    testsupport::TempDir tmp("mixfit");
    const OracleCase& c = GetParam();
    const std::string matrix = kData + c.matrix;
    std::string err;
    // The trace is requested besides the output because the oracle checks the iterations as well
    // as the final scores.
    ASSERT_EQ(runMixFit("-t 4 --algo _MixFit --matrix " + matrix + " " + c.options + " --trace " + tmp / "trace " +
                            tmp / "out",
                        &err),
              0)
        << err;
    // Starts at a failing value, so a status that was never set cannot pass for success.
    int status = -1;
    const std::string report = testsupport::run(testsupport::python3() + " " + kHere + "mixture_oracle.py " + matrix +
                                                    " " + tmp / "out " + tmp / "trace " + c.options + " 2>&1",
                                                &status);
    EXPECT_EQ(status, 0) << report;
    // Exit status 0 is not enough: the script must also say that it reached its comparison.
    EXPECT_NE(report.find("agree:"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, MixFitOracle,
    ::testing::Values(OracleCase{"calls3.tsv", "--max_gaussians 1"}, OracleCase{"calls3.tsv", "--max_gaussians 4"},
                      OracleCase{"calls3.tsv", "--max_gaussians 8"}, OracleCase{"calls6.tsv", "--max_gaussians 1"},
                      OracleCase{"calls6.tsv", "--max_gaussians 4"}, OracleCase{"calls6.tsv", "--max_gaussians 8"},
                      // chunked with the shared generator, all missing values drawn together
                      OracleCase{"calls6.tsv",
                                 "--max_gaussians 4 --partsize 50 --consistent --iter_for_marginal_mode 1"},
                      // per-chunk generators over 12 chunks
                      OracleCase{"calls6.tsv", "--max_gaussians 4 --partsize 50 --max_neg_gaussians 3"}));

TEST(MixFitIndependent, SameClustersAsScikitLearn) {
    ASSERT_TRUE(testsupport::pythonModulePresent("sklearn"));
    testsupport::TempDir tmp("mixfit_sk");
    int status = -1;
    // The script is handed the driver and a working folder rather than a finished output.
    const std::string report = testsupport::run(testsupport::python3() + " " + kHere + "mixture_sklearn_check.py " +
                                                    MORVATEL_DRIVER + " " + tmp.path() + " 2>&1",
                                                &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_NE(report.find("agree"), std::string::npos) << report;
}

TEST(MixFitRun, SameBytesAtAnyThreadCount) {
    testsupport::TempDir tmp("mixfit_t");
    // The partsize is held at 97 throughout, because without --consistent only the thread count
    // may vary with the bytes unchanged.
    const std::string base = "--algo _MixFit --matrix " + kData + "calls6.tsv --max_gaussians 4 --partsize 97 ";
    // Output and trace are joined into one string, so a difference in either shows up. Successive
    // runs reuse the same two paths, which is why the contents are returned rather than the names.
    auto output = [&](const std::string& args) {
        const std::string out = tmp / "out", trace = tmp / "trace";
        std::string err;
        EXPECT_EQ(runMixFit(args + " --trace " + trace + " " + out, &err), 0) << err;
        return testsupport::readFile(out) + testsupport::readFile(trace);
    };
    const std::string one = output("-t 1 " + base);
    // Makes sure that the text being compared reaches the negative model, so the equality covers
    // both fits.
    ASSERT_NE(one.find("# negative model"), std::string::npos);
    EXPECT_EQ(output("-t 2 " + base), one);
    EXPECT_EQ(output("-t 8 " + base), one);
    // --consistent scores on the calling thread with the shared generator and sums in fixed
    // blocks: the same bytes at any thread count and every partsize, also one row per chunk.
    std::string consistent;
    // From one row per chunk through an odd size to one far larger.
    for (const char* p : {"1", "997", "100000"}) {
        const std::string args = "--algo _MixFit --matrix " + kData + "calls6.tsv --max_gaussians 4 --consistent --partsize ";
        const std::string eight = output("-t 8 " + args + p);
        EXPECT_EQ(eight, output("-t 1 " + args + p)) << "partsize " << p;
        // The first pass, partsize 1, becomes the reference; the two later ones are compared with
        // it.
        if (consistent.empty()) consistent = eight;
        // Compared as a bool, so a mismatch does not print two whole files.
        EXPECT_TRUE(eight == consistent) << "partsize " << p << " against partsize 1";
    }
}

TEST(MixFitRun, UnfactorisableCovarianceFailsTheRun) {
    testsupport::TempDir tmp("mixfit_sing");
    std::string err;
    // With one Gaussian allowed, component 0 is the only index that the error can name.
    const int status = runMixFit("-t 2 --algo _MixFit --matrix " + kData + "equal_columns.tsv --max_gaussians 1 --trace " +
                                     tmp / "trace " + tmp / "out",
                                 &err);
    EXPECT_EQ(status, 255);
    EXPECT_NE(err.find("Singular matrix (Gaussian component 0)"), std::string::npos) << err;
    // The failed run must leave neither file behind, not even a partial one.
    EXPECT_FALSE(std::filesystem::exists(tmp / "out"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "trace"));
}

TEST(MixFitRun, BadMatrixNamesFileAndLine) {
    testsupport::TempDir tmp("mixfit_bad");
    const std::string m = tmp / "m.tsv";
    testsupport::writeFile(m, "1\t2\t1\t0\n1\tx\t1\t0\n");
    std::string err;
    EXPECT_NE(runMixFit("--algo _MixFit --matrix " + m + " " + tmp / "out", &err), 0);
    EXPECT_NE(err.find(m + " line 2"), std::string::npos) << err;
    testsupport::writeFile(m, "1\t2\t1\t0\n1\t1\t0\n");
    EXPECT_NE(runMixFit("--algo _MixFit --matrix " + m + " " + tmp / "out", &err), 0);
    EXPECT_NE(err.find("line 2: expected 4 columns"), std::string::npos) << err;
    // Both failing runs named this same output, so one check covers them.
    EXPECT_FALSE(std::filesystem::exists(tmp / "out"));
}

}  // namespace
