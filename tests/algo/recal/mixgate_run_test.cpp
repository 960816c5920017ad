// dataset tests: MixgateRun.*
// Mixgate run by the driver on Mixtrain's outputs over the bcftools calls of the small data set
// (tests/data/mixtrain), and over the same calls split with bcftools norm -m -any: every record
// checked against a Python application of the recal and tranches files, the output read by
// bcftools and queried through its index as tabix's own, and the same bytes at any thread count
// and shard size.
// concurrency tests: MixgateRun.SameBytesAtAnyThreadCountAndShardSize
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_cache.h"
#include "support/test_files.h"

namespace {

using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;

const std::string kData = std::string(MORVATEL_TEST_DATA) + "/mixtrain/";
const std::string kHere = std::string(MORVATEL_TEST_DATA) + "/../algo/recal/";

// Discards the driver's standard output and hands back its standard error. err is written on
// success and on failure, so it must point to a string.
int driver(const std::string& args, std::string* err) {
    TempDir tmp("mg_err");
    int status = 0;
    run(std::string(MORVATEL_DRIVER) + " " + args + " >/dev/null 2>" + tmp / "err", &status);
    *err = readFile(tmp / "err");
    return status;
}

// The recalibrations every test applies, made once: Mixtrain over the calls as BOTH, SNP and
// INDEL, and over the split calls as BOTH.
class MixgateRun : public ::testing::Test {
protected:
    // Called once by GoogleTest before the first test of the suite. It does not assert: with the
    // data set or a tool missing it returns with work still null, and a failed command is kept in
    // setupError. SetUp then turns either into a failure of the test at hand.
    static void SetUpTestSuite() {
        if (!testsupport::dataSetPresent(&ds) || !testsupport::haveTool("bcftools") || !testsupport::haveTool("tabix"))
            return;
        work = std::make_unique<TempDir>("mg_run");
        const std::string calls = kData + "calls.vcf.gz";
        // Written into the suite's folder, because the source folder holds only the unsplit calls.
        split = *work / "split_calls.vcf.gz";
        int st = 0;
        // No command-line header naming this process's folder: the same bytes in every test process,
        // so that the runs below are shared.
        setupError = run("bcftools norm --no-version -m -any -Oz -o " + split + " " + calls + " 2>&1 && tabix -p vcf " +
                             split + " 2>&1",
                         &st);
        // setupError still holds the tools' output at this point, which is what SetUp will show.
        if (st != 0) return;
        // bcftools norm prints a summary to standard error even when it succeeds, so the text has
        // to be dropped or SetUp would take it for a failure.
        setupError.clear();
        // Each test is its own process under ctest: the three share these runs (support/run_cache.h).
        for (const auto& [tag, vcf, type] : std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"both", calls, "BOTH"}, {"snp", calls, "SNP"}, {"indel", calls, "INDEL"}, {"split", split, "BOTH"}}) {
            int s = 0;
            // The tag names both files of a run, so recal and tranches can rebuild the paths from
            // it.
            const std::string out = *work / (tag + ".vcf.gz"), tranchesFile = *work / (tag + ".txt");
            // The redirections are order-sensitive: standard error is first tied to the captured
            // stream, then standard output is thrown away. The other way round both would be lost.
            // The second list names the files that the command makes, index included.
            const std::string err = testsupport::runShared(
                {std::string(MORVATEL_DRIVER) + " -t 8 -r " + ds + "/ref.fa --algo Mixtrain --vcf " + vcf +
                     " --resource " + kData +
                     "truth.vcf.gz --resource_param truthset,known=false,training=true,truth=true,"
                     "prior=15 --resource " + kData + "half.vcf.gz --resource_param half,known=true,"
                     "prior=10 --annotation VDB --annotation SGB --annotation DP --var_type " + type +
                     " --tranches_file " + tranchesFile + " " + out + " 2>&1 >/dev/null",
                 {out, out + ".tbi", tranchesFile}, {}, {}},
                &s);
            if (s != 0) {
                // The first failing recalibration ends the set-up, and its tag tells which one it
                // was.
                setupError = "Mixtrain " + tag + ": " + err;
                return;
            }
        }
    }
    // Releases the folder at the end of the suite instead of leaving it to the destruction of
    // static objects.
    static void TearDownTestSuite() { work.reset(); }

    // Runs before each test, and a fatal failure here keeps the test body from running. The
    // prerequisites come before work and setupError, so that a missing tool is reported as such.
    void SetUp() override {
        ASSERT_TRUE(testsupport::dataSetPresent(&ds));
        ASSERT_TRUE(testsupport::toolPresent("bcftools"));
        ASSERT_TRUE(testsupport::toolPresent("tabix"));
        ASSERT_TRUE(work);
        ASSERT_EQ(setupError, "");
    }

    // Dereferences work, so it may be called only after SetUp has passed.
    static std::string recal(const std::string& tag) { return *work / (tag + ".vcf.gz"); }
    static std::string tranches(const std::string& tag) { return *work / (tag + ".txt"); }

    // Static, because the fixture object is built anew for each test while the recalibrations are
    // shared.
    static std::string ds, split, setupError;
    static std::unique_ptr<TempDir> work;
};
std::string MixgateRun::ds, MixgateRun::split, MixgateRun::setupError;
std::unique_ptr<TempDir> MixgateRun::work;

// The output's text without the date of the run.
std::string withoutDate(const std::string& path) {
    // BGZF is a series of gzip members, so plain gzip reads it. The comparison is thus over the
    // text, not the compressed bytes.
    std::string text = run("gzip -dc " + path);
    const size_t at = text.find("##MorvatelCommandLine.Mixgate");
    if (at != std::string::npos) {
        // Searched from Mixgate's own header line onwards, so a date in an earlier line is left
        // alone. Date=" is six characters long, so d + 6 is where the value starts; the erase
        // takes everything up to and including the closing quote.
        const size_t d = text.find("Date=\"", at);
        text.erase(d, text.find('"', d + 6) + 1 - d);
    }
    return text;
}

// The FILTER IDs the header should hold for one model: a tranche model's bands, or LOW_VQSLOD.
std::set<std::string> bandIds(const std::string& tranchesFile, double sensitivity) {
    // PASS is expected whichever model is used.
    std::set<std::string> ids = {"PASS"};
    std::vector<std::pair<double, std::string>> kept;
    std::istringstream in(readFile(tranchesFile));
    for (std::string line; std::getline(in, line);) {
        // Skips blank lines, comments and the row of column names, which stod could not read.
        if (line.empty() || line[0] == '#' || line.rfind("targetTruthSensitivity", 0) == 0) continue;
        std::vector<std::string> c;
        std::istringstream f(line);
        for (std::string x; std::getline(f, x, ',');) c.push_back(x);
        // Column 0 is the target sensitivity and column 6 the band's name, so a data row needs at
        // least seven fields. Rows below the requested sensitivity are dropped.
        if (std::stod(c[0]) >= sensitivity) kept.emplace_back(std::stod(c[0]), c[6]);
    }
    std::sort(kept.begin(), kept.end(), [](auto& a, auto& b) { return a.first > b.first; });
    // A negative sensitivity stands for a model with a score cut-off: the bands play no part and
    // one filter covers everything below it.
    if (sensitivity < 0) return {"PASS", "LOW_VQSLOD"};
    // With rows at 100, 99.9, 99 and 90 and a sensitivity of 99, the first three are kept. The
    // names of 100 and 99.9 become filters, while the lowest, 99, gets none because its records
    // pass.
    for (size_t i = 0; i + 1 < kept.size(); ++i) ids.insert(kept[i].second);
    // One more filter lies beyond the highest tranche: its name with a plus sign. If only one row
    // is kept, this is the only filter besides PASS.
    if (!kept.empty()) ids.insert(kept[0].second + "+");
    return ids;
}

struct Case {
    const char* name;
    std::string calls;
    std::string args;                  // the models
    std::vector<std::string> oracle;   // the same models for mixgate_check.py
    // One entry per model in args; the expected header is the union over them.
    std::vector<std::pair<std::string, double>> bands;  // tranches file and sensitivity (-1: cut-off)
};

TEST_F(MixgateRun, RecordsAgreeWithPythonAndReaders) {
    const std::string calls = kData + "calls.vcf.gz";
    const std::vector<Case> cases = {
        {"BOTH at sensitivity 99", calls,
         "--var_type BOTH --recal " + recal("both") + " --tranches_file " + tranches("both") + " --sensitivity 99",
         {"BOTH:" + recal("both") + ":" + tranches("both") + ":sensitivity=99"},
         {{tranches("both"), 99}}},
        {"BOTH at cut-off 0", calls,
         "--var_type BOTH --recal " + recal("both") + " --tranches_file " + tranches("both") + " --vqslod_cutoff 0",
         {"BOTH:" + recal("both") + ":" + tranches("both") + ":cutoff=0"},
         {{tranches("both"), -1}}},
        {"one SNP model", calls,
         "--recal " + recal("snp") + " --tranches_file " + tranches("snp") + " --sensitivity 99.9",
         {"SNP:" + recal("snp") + ":" + tranches("snp") + ":sensitivity=99.9"},
         {{tranches("snp"), 99.9}}},
        {"SNP and INDEL models", calls,
         "--vqsr_model var_type=SNP,recal=" + recal("snp") + ",tranches_file=" + tranches("snp") +
             ",sensitivity=90 --vqsr_model var_type=INDEL,recal=" + recal("indel") + ",tranches_file=" +
             tranches("indel") + ",sensitivity=99",
         {"SNP:" + recal("snp") + ":" + tranches("snp") + ":sensitivity=90",
          "INDEL:" + recal("indel") + ":" + tranches("indel") + ":sensitivity=99"},
         {{tranches("snp"), 90}, {tranches("indel"), 99}}},
        {"split calls", split,
         "--var_type BOTH --recal " + recal("split") + " --tranches_file " + tranches("split") + " --sensitivity 99",
         {"BOTH:" + recal("split") + ":" + tranches("split") + ":sensitivity=99"},
         {{tranches("split"), 99}}},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, so no output is left over from the one before.
        TempDir tmp("mg_case");
        const std::string out = tmp / "out.vcf.gz";
        std::string err;
        ASSERT_EQ(0, driver("-t 8 -r " + ds + "/ref.fa --algo Mixgate --vcf " + c.calls + " " + c.args + " " + out, &err))
            << c.name << ": " << err;
        std::string specs;
        // One argument per model, in the same order as on the driver's command line.
        for (const std::string& s : c.oracle) specs += " " + s;
        int st = -1;
        const std::string said =
            run(testsupport::python3() + " " + kHere + "mixgate_check.py " + c.calls + " " + out + specs + " 2>&1", &st);
        EXPECT_EQ(st, 0) << c.name << ": " << said;
        // Agreement would prove little if no record were filtered. The leading blank matters: " 10
        // filtered" does not contain " 0 filtered".
        EXPECT_EQ(said.find(" 0 filtered"), std::string::npos) << c.name << ": nothing filtered: " << said;
        // Only standard error is captured, so the empty string expected below means that bcftools
        // read the whole file without a warning.
        const std::string bcfErr = run("bcftools view " + out + " 2>&1 >/dev/null", &st);
        EXPECT_EQ(st, 0) << c.name;
        EXPECT_EQ(bcfErr, "") << c.name;
        std::set<std::string> want;
        for (const auto& [file, s] : c.bands) {
            const std::set<std::string> ids = bandIds(file, s);
            // Two models both bring PASS, and the set keeps it once.
            want.insert(ids.begin(), ids.end());
        }
        // The input has no FILTER lines of its own.
        std::set<std::string> got;
        for (const std::string& l : testsupport::splitLines(run("bcftools view -h " + out + " | grep '^##FILTER'"))) {
            const size_t id = l.find("ID=");
            // Takes the text between "ID=" and the next comma: "##FILTER=<ID=PASS,Description=..."
            // yields PASS.
            got.insert(l.substr(id + 3, l.find(',', id) - id - 3));
        }
        // Equality of sets, so a filter line too many fails just as a missing one does.
        EXPECT_EQ(got, want) << c.name;
    }
}

// 200 random regions through the index we wrote, read by tabix, against tabix's own index.
TEST_F(MixgateRun, IndexAnswersAsTabixOwn) {
    TempDir tmp("mg_index");
    const std::string out = tmp / "out.vcf.gz";
    std::string err;
    ASSERT_EQ(0, driver("-t 8 -r " + ds + "/ref.fa --algo Mixgate --vcf " + kData + "calls.vcf.gz --var_type BOTH --recal " +
                            recal("both") + " --tranches_file " + tranches("both") + " --sensitivity 99 " + out,
                        &err))
        << err;
    ASSERT_TRUE(std::filesystem::exists(out + ".tbi"));
    const std::string copy = tmp / "copy.vcf.gz";
    // tabix writes its index beside the file it is given. The copy keeps the driver's index in
    // place, and the two files differ only in who indexed them.
    std::filesystem::copy_file(out, copy);
    int st = 0;
    run("tabix -p vcf " + copy, &st);
    ASSERT_EQ(st, 0);
    std::vector<std::pair<std::string, long>> contigs;
    // The first two columns of a .fai line are the contig's name and its length.
    for (const std::string& l : testsupport::splitLines(readFile(ds + "/ref.fa.fai"))) {
        std::istringstream f(l);
        std::string name;
        long length = 0;
        f >> name >> length;
        contigs.emplace_back(name, length);
    }
    // A fixed seed, and plain remainders instead of a standard distribution, whose results vary
    // between libraries, so the regions are the same in every run.
    std::mt19937 rng(54);
    std::string regions;
    for (int i = 0; i < 200; ++i) {
        const auto& [name, length] = contigs[rng() % contigs.size()];
        // Region starts are 1-based: a remainder of 0 gives position 1, and length - 1 gives the
        // last base.
        const long a = 1 + (long)(rng() % (unsigned long)length);
        // Spans 1 to 5000 bases, cut at the contig's end. A start on the last base gives a region
        // of one.
        const long b = std::min(length, a + (long)(rng() % 5000));
        regions += " " + name + ":" + std::to_string(a) + "-" + std::to_string(b);
    }
    const std::string ours = run("tabix " + out + regions + " 2>&1", &st);
    EXPECT_EQ(st, 0) << ours.substr(0, 500);
    const std::string theirs = run("tabix " + copy + regions + " 2>&1");
    // Two empty answers would be equal too, so a minimum number of records is demanded.
    EXPECT_GT(std::count(ours.begin(), ours.end(), '\n'), 100);
    EXPECT_TRUE(ours == theirs);
}

TEST_F(MixgateRun, SameBytesAtAnyThreadCountAndShardSize) {
    TempDir tmp("mg_bytes");
    // One model is set by sensitivity and the other by score cut-off, so both ways of filtering
    // are covered in the same run.
    const std::string models = "--vqsr_model var_type=SNP,recal=" + recal("snp") + ",tranches_file=" + tranches("snp") +
                               ",sensitivity=99 --vqsr_model var_type=INDEL,recal=" + recal("indel") +
                               ",tranches_file=" + tranches("indel") + ",vqslod_cutoff=0";
    std::vector<std::string> texts;
    // The second number varies along with the shard size. Within the loop the name run hides
    // testsupport::run; driver and withoutDate are outside it and still call the function.
    for (const char* run : {"-t 1", "-t 8", "-t 8 --traverse_param 3000/200", "-t 3 --traverse_param 777/50"}) {
        // Named by the count of texts so far, 0 to 3, so the four runs write to different files.
        const std::string out = tmp / (std::to_string(texts.size()) + ".vcf.gz");
        std::string err;
        ASSERT_EQ(0, driver(std::string(run) + " -r " + ds + "/ref.fa --algo Mixgate --vcf " + kData + "calls.vcf.gz " +
                                models + " " + out,
                            &err))
            << run << ": " << err;
        std::string text = withoutDate(out);
        // The command line names the run's own options and output.
        const size_t cl = text.find("CommandLine=\"", text.find("##MorvatelCommandLine.Mixgate"));
        // Removes the rest of that header line. It differs between the runs by design, and with
        // the date already gone nothing else may differ.
        text.erase(cl, text.find('\n', cl) - cl);
        texts.push_back(text);
    }
    // The first run, one thread with the default shards, is the reference for the other three.
    for (size_t i = 1; i < texts.size(); ++i) EXPECT_TRUE(texts[i] == texts[0]) << "run " << i;
}

}  // namespace
