// dataset tests: MixtrainRun.*:*/MixtrainOracle.*
// Mixtrain run by the driver on bcftools calls of the small data set (tests/data/mixtrain): the
// recal VCF, tranches and plot file checked by bcftools, tabix and a Python recomputation; the same
// outputs at any thread count and part size; and the failures that must leave no output.
// concurrency tests: MixtrainRun.SameOutputsAtAnyThreadCount:MixtrainRun.SameOutputsAcrossPartSizes
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_cache.h"
#include "support/test_files.h"

namespace {

using testsupport::readFile;
using testsupport::run;

const std::string kData = std::string(MORVATEL_TEST_DATA) + "/mixtrain/";
const std::string kHere = std::string(MORVATEL_TEST_DATA) + "/../algo/recal/";

struct Inputs {
    std::string ref;
    std::string calls = kData + "calls.vcf.gz";
    std::string truth = kData + "truth.vcf.gz";
    std::string half = kData + "half.vcf.gz";
};

::testing::AssertionResult ready(Inputs& in) {
    std::string dir;
    auto present = testsupport::dataSetPresent(&dir);
    if (!present) return present;
    in.ref = dir + "/ref.fa";
    for (const char* tool : {"bcftools", "tabix", "bgzip"})
        if (auto t = testsupport::toolPresent(tool); !t) return t;
    return ::testing::AssertionSuccess();
}

// The Mixtrain segment; `extra` goes before the output.
std::string segment(const Inputs& in, const std::string& extra) {
    return "--algo Mixtrain --vcf " + in.calls + " --resource " + in.truth +
           " --resource_param truthset,known=false,training=true,truth=true,prior=15 --resource " + in.half +
           " --resource_param half,known=true,prior=10 --annotation VDB --annotation SGB --annotation BQBZ "
           "--annotation DP --annotation FS --var_type BOTH " +
           extra;
}

int driver(const std::string& args, std::string* err) {
    testsupport::TempDir tmp("mt_err");
    int status = 0;
    run(std::string(MORVATEL_DRIVER) + " " + args + " >/dev/null 2>" + tmp / "err", &status);
    *err = readFile(tmp / "err");
    return status;
}

// The full run (recal VCF with its index, tranches, plot data, matrix dump) with its outputs in
// `dir`; the run at -t 8 serves two tests, so it is shared through the run cache. *err gets its
// standard error.
int fullRun(const Inputs& in, const std::string& threads, const std::string& dir, std::string* err) {
    const std::string cmd = std::string(MORVATEL_DRIVER) + " -t " + threads + " -r " + in.ref + " " +
                            segment(in, "--tranches_file " + dir + "/t.txt --plot_file " + dir +
                                            "/p.txt --plot_simu_steps 6 --matrix_dump " + dir + "/dump.txt " + dir +
                                            "/recal.vcf.gz") +
                            " 2>&1 >/dev/null";
    int status = -1;
    *err = testsupport::runShared(
        {cmd,
         {dir + "/recal.vcf.gz", dir + "/recal.vcf.gz.tbi", dir + "/t.txt", dir + "/p.txt", dir + "/dump.txt"},
         {},
         {}},
        &status);
    return status;
}

// A file's text without the header line that carries the date of the run.
std::string withoutDate(const std::string& path) {
    std::string text = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0 ? run("gzip -dc " + path)
                                                                                         : readFile(path);
    const size_t at = text.find("##MorvatelCommandLine.");
    if (at != std::string::npos) text.erase(at, text.find('\n', at) - at);
    return text;
}

TEST(MixtrainRun, OutputsAgreeWithIndependentReaders) {
    Inputs in;
    ASSERT_TRUE(ready(in));
    ASSERT_TRUE(testsupport::pythonModulePresent("numpy"));
    testsupport::TempDir tmp("mt_main");
    const std::string recal = tmp / "recal.vcf.gz";
    std::string err;
    ASSERT_EQ(0, fullRun(in, "8", tmp.path(), &err)) << err;
    int status = -1;
    const std::string report = run(testsupport::python3() + " " + kHere + "mixtrain_check.py " + in.calls + " BOTH " +
                                       recal + " " + tmp / "t.txt " + tmp / "dump.txt " + in.truth + " " + in.half +
                                       " 2>&1",
                                   &status);
    EXPECT_EQ(0, status) << report;
    EXPECT_NE(std::string::npos, report.find("agree:")) << report;
    // bcftools reads the file without a word.
    EXPECT_EQ("", run("bcftools view " + recal + " 2>&1 >/dev/null"));
    // Region queries through our index equal those through tabix's own.
    const std::string copy = tmp / "copy.vcf.gz";
    std::filesystem::copy_file(recal, copy);
    ASSERT_EQ("", run("tabix -p vcf " + copy + " 2>&1"));
    const std::vector<std::string> lines = testsupport::splitLines(run("zcat " + recal + " | grep -v '^#' | cut -f1,2"));
    ASSERT_GT(lines.size(), 1000u);
    // All queries in one shell (a process start costs more than a query): each region's answer
    // through our index, then through tabix's, each followed by a marker line.
    std::vector<std::string> regions;
    std::string queries;
    for (size_t i = 0; i < lines.size(); i += lines.size() / 20) {
        const size_t tab = lines[i].find('\t');
        const long pos = std::stol(lines[i].substr(tab + 1));
        regions.push_back(lines[i].substr(0, tab) + ":" + std::to_string(std::max(1L, pos - 2000)) + "-" +
                          std::to_string(pos + 3000));
        queries += "tabix " + recal + " '" + regions.back() + "'; echo @@; tabix " + copy + " '" + regions.back() +
                   "'; echo @@; ";
    }
    std::vector<std::string> answers(1);
    for (const std::string& line : testsupport::splitLines(run(queries)))
        if (line == "@@")
            answers.emplace_back();
        else
            answers.back() += line + "\n";
    ASSERT_EQ(answers.size(), 2 * regions.size() + 1);
    for (size_t r = 0; r < regions.size(); ++r) {
        EXPECT_FALSE(answers[2 * r].empty()) << regions[r];
        EXPECT_EQ(answers[2 * r + 1], answers[2 * r]) << regions[r];
    }
    // Plot file: a data and a simulation block per pair of the five annotations, (6+1)^2 grid lines.
    const std::vector<std::string> plot = testsupport::splitLines(readFile(tmp / "p.txt"));
    int data = 0, simu = 0;
    for (size_t i = 0; i < plot.size(); ++i) {
        if (plot[i].find("#BOTH_vqsr_data_") == 0) ++data;
        if (plot[i].find("#BOTH_vqsr_simu_") == 0) {
            ++simu;
            ASSERT_LE(i + 51, plot.size());
            EXPECT_EQ(",lod", plot[i + 1].substr(plot[i + 1].size() - 4)) << plot[i + 1];
            EXPECT_TRUE(i + 51 == plot.size() || plot[i + 51][0] == '#') << i;
        }
    }
    EXPECT_EQ(10, data);
    EXPECT_EQ(10, simu);
}

TEST(MixtrainRun, PlainOutputGetsLinearIndex) {
    Inputs in;
    ASSERT_TRUE(ready(in));
    testsupport::TempDir tmp("mt_plain");
    std::string err;
    // Also a plot without sampled rows: the grid has no range, so headings alone.
    ASSERT_EQ(0, driver("-t 4 -r " + in.ref + " " +
                            segment(in, "--plot_sample_size 0 --plot_file " + tmp / "p.txt --tranches_file " +
                                            tmp / "t.txt " + tmp / "r.vcf"),
                        &err))
        << err;
    const std::vector<std::string> plot = testsupport::splitLines(readFile(tmp / "p.txt"));
    ASSERT_EQ(40u, plot.size());
    EXPECT_EQ("#BOTH_vqsr_data_0_1", plot[0]);
    EXPECT_EQ("#BOTH_vqsr_simu_3_4", plot[38]);
    ASSERT_EQ(0, driver("-t 4 -r " + in.ref + " " + segment(in, "--tranches_file " + tmp / "t2.txt " + tmp / "r.vcf.gz"),
                        &err))
        << err;
    EXPECT_TRUE(std::filesystem::exists(tmp / "r.vcf.idx"));
    EXPECT_EQ(withoutDate(tmp / "r.vcf.gz"), withoutDate(tmp / "r.vcf"));
    EXPECT_EQ("", run("bcftools view " + tmp / "r.vcf" + " 2>&1 >/dev/null"));
    // Our reader finds the records through the .idx: a second Mixtrain run takes the plain recal
    // file as its (empty-marking) resource without complaint.
    ASSERT_EQ(0, driver("-t 2 -r " + in.ref + " " +
                            segment(in, "--resource " + tmp / "r.vcf" + " --resource_param r,bad=true --tranches_file " +
                                            tmp / "t3.txt " + tmp / "r3.vcf.gz"),
                        &err))
        << err;
}

TEST(MixtrainRun, SameOutputsAtAnyThreadCount) {
    Inputs in;
    ASSERT_TRUE(ready(in));
    testsupport::TempDir tmp("mt_threads");
    std::string first;
    for (const char* t : {"1", "2", "8"}) {
        const std::string dir = tmp / (std::string("t") + t);
        std::filesystem::create_directory(dir);
        std::string err;
        ASSERT_EQ(0, fullRun(in, t, dir, &err)) << err;
        const std::string all = withoutDate(dir + "/recal.vcf.gz") + readFile(dir + "/t.txt") +
                                readFile(dir + "/p.txt") + readFile(dir + "/dump.txt");
        if (first.empty()) first = all;
        EXPECT_TRUE(all == first) << "-t " << t;
    }
}

TEST(MixtrainRun, SameOutputsAcrossPartSizes) {
    Inputs in;
    ASSERT_TRUE(ready(in));
    testsupport::TempDir tmp("mt_parts");
    struct Case {
        const char *name, *options;
    } cases[] = {
        {"a", "-t 8 --partsize 997"}, {"b", "-t 1 --partsize 997"},
        {"c", "-t 8 --consistent --partsize 997"}, {"d", "-t 2 --consistent --partsize 997"},
        {"e", "-t 8 --consistent --partsize 5000"}, {"f", "-t 4 --consistent"},
    };
    std::vector<std::string> outs;
    for (const Case& c : cases) {
        const std::string dir = tmp / c.name;
        std::filesystem::create_directory(dir);
        const std::string opts = c.options;
        const std::string threads = opts.substr(0, opts.find(' ', 3));
        std::string err;
        ASSERT_EQ(0, driver(threads + " -r " + in.ref + " " +
                                segment(in, opts.substr(threads.size()) + " --tranches_file " + dir + "/t.txt " + dir +
                                                "/r.vcf.gz"),
                            &err))
            << err;
        outs.push_back(withoutDate(dir + "/r.vcf.gz") + readFile(dir + "/t.txt"));
    }
    EXPECT_TRUE(outs[0] == outs[1]) << "same partsize, other thread count";
    EXPECT_TRUE(outs[2] == outs[3]) << "--consistent, other thread count";
    // The 3,637 rows make four blocks of the consistent sums: one task each at 997, all in one at
    // 5000 and at the default.
    EXPECT_TRUE(outs[2] == outs[4]) << "--consistent, partsize 997 and 5000";
    EXPECT_TRUE(outs[2] == outs[5]) << "--consistent, partsize 997 and the default";
}

TEST(MixtrainRun, FailuresLeaveNoOutputs) {
    Inputs in;
    ASSERT_TRUE(ready(in));
    testsupport::TempDir tmp("mt_fail");
    const std::string recal = tmp / "r.vcf.gz", tranches = tmp / "t.txt", plot = tmp / "p.txt";
    const std::string report = tmp / "audit.txt";
    const std::string five = segment(in, "");
    struct Case {
        std::string args, message;
    } cases[] = {
        // A NaN density: an error of the run; Callaudit's report of the same run is not kept either.
        {five + "--force_nan_density --plot_file " + plot + " --tranches_file " + tranches + " " + recal +
             " --algo Callaudit --eval " + in.calls + " " + report,
         "Mixtrain failed: a variant's density under the negative model is NaN"},
        // VDB, SGB and BQBZ alone put no row below the default bad_lod_thresh.
        {"--algo Mixtrain --vcf " + in.calls + " --resource " + in.truth +
             " --resource_param t,training=true,truth=true --annotation VDB --annotation SGB --annotation BQBZ "
             "--tranches_file " + tranches + " --plot_file " + plot + " " + recal,
         "there is no negative training data; raise bad_lod_thresh"},
        {five + "--annotation MQ --tranches_file " + tranches + " " + recal,
         "Training data is constant for annotation MQ for var_tpe BOTH"},
        // A full disk is named as such, not by the last arithmetic error before the failed write.
        {five + "--tranches_file /dev/full --plot_file " + plot + " " + recal,
         "Failed to close file /dev/full: No space left on device"},
        {five + "--tranches_file " + tranches + " --plot_file /dev/full " + recal,
         "Failed to close file /dev/full: No space left on device"},
        {five + "--tranches_file " + tranches + " --plot_file " + tmp / "no/such/dir/p.txt " + recal,
         "Mixtrain: cannot write " + tmp / "no/such/dir/p.txt: the folder " + tmp / "no/such/dir does not exist"},
    };
    for (const Case& c : cases) {
        // A plot file from an earlier run stays as it was.
        testsupport::writeFile(plot, "earlier\n");
        std::string err;
        EXPECT_NE(0, driver("-t 4 -r " + in.ref + " " + c.args, &err)) << c.args;
        EXPECT_NE(std::string::npos, err.find(c.message)) << c.args << "\n" << err;
        EXPECT_FALSE(std::filesystem::exists(recal)) << c.args;
        EXPECT_FALSE(std::filesystem::exists(recal + ".tbi")) << c.args;
        EXPECT_FALSE(std::filesystem::exists(tranches)) << c.args;
        EXPECT_FALSE(std::filesystem::exists(report)) << c.args;
        EXPECT_EQ("earlier\n", readFile(plot)) << c.args;
        // Nothing half-written is left beside the outputs.
        for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
            EXPECT_EQ(e.path().string(), plot) << c.args;
    }
}

}  // namespace

namespace {

// The numpy/scipy recomputation of the close step from the collected matrix. The annotations are
// the continuous ones: DP's few integer values give components of (nearly) zero variance, whose
// densities hang on rounding noise that no independent program reproduces (the same holds for the
// far tail of a tight component: with INDEL rows alone or four components, a few VQSLODs of 25 or
// 27,000 differ in the fourth digit between LAPACK's inverse and scipy's).
struct OracleCase {
    const char* runOptions;     // the run's, after the resources
    const char* oracleOptions;  // the same settings for the oracle
};

#define MIXTRAIN_CALLS MORVATEL_TEST_DATA "/mixtrain/calls.vcf.gz"

class MixtrainOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(MixtrainOracle, NormalisationSetsScoresAndCulpritsAgree) {
    Inputs in;
    ASSERT_TRUE(ready(in));
    ASSERT_TRUE(testsupport::pythonModulePresent("numpy"));
    ASSERT_TRUE(testsupport::pythonModulePresent("scipy"));
    testsupport::TempDir tmp("mt_oracle");
    const OracleCase& c = GetParam();
    std::string err;
    ASSERT_EQ(0, driver("-t 4 -r " + in.ref + " --algo Mixtrain --vcf " + in.calls + " --resource " + in.truth +
                            " --resource_param truthset,known=false,training=true,truth=true,prior=15 --resource " +
                            in.half + " --resource_param half,known=true,prior=10 --annotation VDB --annotation SGB "
                            "--annotation BQBZ --annotation FS --annotation RPBZ " + c.runOptions +
                            " --tranches_file " + tmp / "t.txt --matrix_dump " + tmp / "dump.txt " + tmp / "r.vcf.gz",
                        &err))
        << err;
    int status = -1;
    const std::string report = run(testsupport::python3() + " " + kHere + "mixtrain_oracle.py " + tmp / "dump.txt " +
                                       c.oracleOptions + " --recal " + tmp / "r.vcf.gz 2>&1",
                                   &status);
    EXPECT_EQ(0, status) << report;
    EXPECT_NE(std::string::npos, report.find("agree:")) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, MixtrainOracle,
    ::testing::Values(OracleCase{"--var_type BOTH", ""},
                      // many negative rows, SNPs only, another seed
                      OracleCase{"--bad_lod_thresh -3 --srand 7", "--bad_lod_thresh -3 --srand 7"},
                      // chunked, the shared generator in order, all missing values drawn together
                      OracleCase{"--var_type BOTH --partsize 997 --consistent --iter_for_marginal_mode 1",
                                 "--partsize 997 --consistent --iter_for_marginal_mode 1"},
                      // aggregate rows (the calls once more) train but are neither scored nor written
                      OracleCase{"--aggregate_data " MIXTRAIN_CALLS, ""}));

}  // namespace
