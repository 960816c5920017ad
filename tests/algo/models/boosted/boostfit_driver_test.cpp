// Boostfit through the driver on the fixture call set (tests/data/boost): the twelve files against
// a Python recomputation from bcftools query, the same bytes at any thread count and shard size,
// and the construction and stencil errors.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/models/boosted/boostfit_algo.h"
#include "algo/models/boosted/xgb_booster.h"
#include "algo/models/model_file.h"
#include "support/sealed_model.h"
#include "support/test_files.h"

using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

const std::string kDriver = MORVATEL_DRIVER;
const std::string kData = std::string(MORVATEL_TEST_DATA);
// The fixture calls belong to this reference. ConstructionErrors passes the other one, kData +
// "/ref.fa", to get "Invalid input files".
const std::string kRef = kData + "/bam/ref.fa";
const std::string kCalls = kData + "/boost/calls.vcf.gz";
const std::string kTruth = kData + "/boost/bdgt.vcf.gz";
const std::string kRowScript = kData + "/../algo/models/boosted/boost_rows.py";

// Standard output is discarded by driver(), so a test can judge a run by its exit status, its
// standard error and the files it leaves.
struct RunResult {
    int status = 0;
    std::string err;
};

// Keys and stencils are shared by the suite, while dir belongs to the fixture object, which
// GoogleTest makes anew for each test. Output files of one test therefore can't satisfy or break
// the existence checks of another.
class BoostfitDriver : public ::testing::Test {
protected:
    // When openssl fails, the function returns with stencil still empty, and SetUp then fails each
    // test. The variables are set before seal() is called, and the driver processes inherit them.
    static void SetUpTestSuite() {
        int st = 0;
        run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (keys / "key.pem") + " -out " + (keys / "cert.pem") +
                " -subj /CN=model -days 2 2>&1",
            &st);
        if (st != 0) return;
        setenv("MORVATEL_MODEL_KEY", (keys / "key.pem").c_str(), 1);
        setenv("MORVATEL_MODEL_CERT", (keys / "cert.pem").c_str(), 1);
        stencil = seal("stencil.model", R"({"model_ID":"fixture-1","algo_name":"Orbisect","algo_param":""})");
        // num_iterations is not a key the training takes, so it draws a warning and its string
        // value is not refused. A checked key such as num_leaves written as a string would end the
        // run, as HyperParameterFiles shows.
        writeFile(keys / "hp.json", R"({"SNP":{"num_iterations":"10"},"INDEL":{}})");
        hyper = keys / "hp.json";
    }

    void SetUp() override {
        ASSERT_TRUE(testsupport::toolPresent("openssl"));
        ASSERT_TRUE(testsupport::toolPresent("bcftools"));
        ASSERT_TRUE(testsupport::pythonModulePresent("numpy"));
        ASSERT_FALSE(stencil.empty()) << "no throw-away key pair";
    }

    // The text is sealed as given, without a check that it is JSON, so a test can seal a broken
    // document such as "{". The file goes into keys, not dir, to keep it out of the folder
    // listings. EXPECT_TRUE is used because ASSERT macros need a function returning void.
    static std::string seal(const std::string& name, const std::string& json) {
        const std::string path = keys / name;
        EXPECT_TRUE(writeModelFile(path, "#test stencil\n", json));
        return path;
    }

    // The error text is caught in a folder of its own. Tests that list dir after a run would
    // otherwise find this file among the driver's output.
    static RunResult driver(const std::string& args) {
        RunResult r;
        TempDir t;
        run(kDriver + " " + args + " >/dev/null 2>" + (t / "err"), &r.status);
        r.err = readFile(t / "err");
        return r;
    }

    // A Boostfit run writing under dir/out; the algo options after the stencil and hyper-parameters.
    RunResult boostfit(const std::string& out, const std::string& opts, const std::string& driverOpts = "-t 4") {
        // Driver options must stand before --algo and algorithm options after it, because the same
        // letter means different things: -t is the thread count in driverOpts and the truth file
        // in opts.
        return driver(driverOpts + " -r " + kRef + " --algo Boostfit --model " + stencil + " -h " + hyper + " " + opts +
                      " " + out);
    }

    // Every row of the twelve files recomputed from bcftools query and compared field by field.
    static std::string recompute(const std::string& calls, const std::string& out, const std::string& opts) {
        const std::string py = testsupport::python3() + " " + kRowScript;
        TempDir t;
        std::string cmd = "bcftools query -s S1 -f \"$(" + py + " format " + calls + ")\" " + calls + " > " +
                          (t / "calls.tsv") + " && ";
        // The caller writes "--truth x" only to ask for truth labels. The 7 characters of
        // "--truth" are replaced, so "--truth x --weight 0.3" becomes "--truth <folder>/truth.tsv
        // --ignored x --weight 0.3", and the placeholder x ends up as the value of --ignored.
        std::string rowOpts = opts;
        if (rowOpts.find("--truth") != std::string::npos) {
            cmd += "bcftools query -f \"$(" + py + " truthformat)\" " + kTruth + " > " + (t / "truth.tsv") + " && ";
            rowOpts.replace(rowOpts.find("--truth"), 7, "--truth " + (t / "truth.tsv") + " --ignored");
        }
        // The 2>&1 applies to the compare command only, since the shell binds it to the last
        // command of the chain. Errors of the earlier steps show up through the exit status.
        cmd += py + " rows " + (t / "calls.tsv") + " " + (t / "py") + " " + rowOpts + " && " + py + " compare " +
               (t / "py") + " " + out + " 2>&1";
        int st = 0;
        const std::string said = run(cmd, &st);
        // The word "status" is added only for a nonzero exit, so a caller can detect a failed step
        // by searching for it, even when the report itself looks right.
        return said + (st ? "status " + std::to_string(st) : "");
    }

    static std::string files(const std::string& out) {
        std::string all;
        // The suffix line before each content ties the rows to their file. It also means that the
        // result is not empty when the files are, so a caller who wants proof of rows has to check
        // the size.
        for (const char* s : kBoostFileSuffixes) all += std::string(s) + "\n" + readFile(out + s);
        return all;
    }

    // TempDir is static here so that the key pair and the shared stencil outlive the single tests.
    static inline TempDir keys{"boostfit-keys"};
    static inline std::string stencil, hyper;
    TempDir dir;
};

}  // namespace

// Two sources of labels are covered: the truth file with -t, and the LABEL field of the records
// without it. The Python options have to mirror the algorithm options of the same case, or the
// comparison would report differences that are no error of Boostfit.
TEST_F(BoostfitDriver, RowsEqualTheirRecomputation) {
    struct Case {
        const char* what;
        std::string algoOpts, pyOpts;
    } cases[] = {
        {"truth labels, holdout, weight", "-v " + kCalls + " -t " + kTruth + " --holdout chrC -w 0.3", "--truth x --weight 0.3 --holdout chrC --db 1"},
        {"LABEL of the records", "-v " + kCalls, "--db 1"},
    };
    for (const Case& c : cases) {
        const std::string out = dir / "m";
        // Both cases write to the same prefix, so the comparison must follow its own run before
        // the next one overwrites the files.
        const RunResult r = boostfit(out, c.algoOpts + " --out_mat true");
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
        const std::string said = recompute(kCalls, out, c.pyOpts);
        EXPECT_NE(said.find("differing 0"), std::string::npos) << c.what << "\n" << said;
        EXPECT_EQ(said.find("status"), std::string::npos) << said;
        // Each file has rows, and the test rows are exactly those of the holdout contig.
        for (const char* s : kBoostFileSuffixes) {
            const bool test = std::string(s).find(".test") != std::string::npos;
            const bool holdout = c.algoOpts.find("--holdout") != std::string::npos;
            // A file may be empty only if it is a test file and no holdout was given. With
            // --holdout chrC none of the files may be empty; in the second case the .test files
            // must be empty and the others must not.
            EXPECT_EQ(readFile(out + s).empty(), test && !holdout) << c.what << " " << s;
        }
    }
}

// The run with one thread sets the reference, and the later runs vary the thread count and the
// traverse parameter. The output prefix is the same for all of them, so each result is read into
// memory before the next run.
TEST_F(BoostfitDriver, SameBytesAtAnyThreadCountAndShardSize) {
    const std::string opts = "-v " + kCalls + " -t " + kTruth + " --holdout chrB --out_mat true";
    std::string first;
    for (const char* d : {"-t 1", "-t 8", "-t 8 --traverse_param 10000/1000", "-t 3 --traverse_param 2500/300"}) {
        const std::string out = dir / "m";
        const RunResult r = boostfit(out, opts, d);
        ASSERT_EQ(r.status, 0) << d << "\n" << r.err;
        const std::string f = files(out);
        if (first.empty())
            first = f;
        else
            EXPECT_TRUE(f == first) << d << " wrote other rows";
    }
    // Equality alone would also hold for runs that wrote nothing, because files() returns the
    // suffix lines in any case. The size shows that real rows were compared.
    EXPECT_GT(first.size(), 10000u);
}

// Each command line has one defect on top of an otherwise usable set of arguments, so the expected
// message can be put down to that defect.
TEST_F(BoostfitDriver, ConstructionErrors) {
    // The base holds neither the reference nor the output, so that a case can change the reference
    // or leave out the output path.
    const std::string base = "--algo Boostfit --model " + stencil + " -h " + hyper;
    writeFile(dir / "snp_only.json", R"({"SNP_features":["MQ"]})");
    writeFile(dir / "not_list.json", R"({"SNP_features":"MQ","INDEL_features":["MQ"]})");
    const std::string good = readFile(stencil);
    writeFile(dir / "flipped.model", testsupport::sealedPaddingBroken(good));  // never opens, whatever the key
    // The header "#test stencil\n" takes 14 of the 200 characters, so the file keeps its header
    // and 186 characters of sealed text. This separates damaged data from empty.model, which has
    // nothing after the header.
    writeFile(dir / "cut.model", good.substr(0, 200) + "\n");
    writeFile(dir / "empty.model", "");
    // The message is looked up as a part of the standard error. Some entries stop early on
    // purpose, such as "the sealed data" for the cut model, and leave the exact reason open.
    struct Case {
        std::string args, message;
    } cases[] = {
        {"-r " + kRef + " " + base + " --bogus 1 " + (dir / "m"), "Boostfit: Unkown option"},
        {"-r " + kRef + " " + base + " --out_mat yes " + (dir / "m"), "Boostfit: Set true or false for argument out_mat"},
        {"-r " + kRef + " " + base + " -w 2x " + (dir / "m"), "Boostfit: Invalid weights input, only numbers are allowed"},
        {"-r " + kRef + " " + base + " -w 0 " + (dir / "m"), "Boostfit: Invalid weights input, weight must be positive"},
        {"-r " + kRef + " " + base + " -w -1 " + (dir / "m"), "Boostfit: Invalid weights input, weight must be positive"},
        {"-r " + kRef + " " + base, "Boostfit:Missing output file"},
        {"-r " + kRef + " " + base + " " + (dir / "m") + " extra", "Boostfit: Extra argument after output"},
        {"-r " + kRef + " " + base + " -p " + (dir / "snp_only.json") + " " + (dir / "m"),
         "Boostfit: The parameter file does not contain features information."},
        {"-r " + kRef + " " + base + " -p " + (dir / "not_list.json") + " " + (dir / "m"), "type must be array"},
        {"-r " + kRef + " " + base + " -v " + kCalls + " -v " + kCalls + " -w 0.5 " + (dir / "m"),
         "Boostfit: Number of weights does not match number of training VCF files."},
        {"-r " + kRef + " " + base + " -t " + kTruth + " " + (dir / "m"),
         "Boostfit: Number of truth VCF files does not match number of training VCF files."},
        {"-r " + kRef + " --algo Boostfit --model " + stencil + " " + (dir / "m"), "Boostfit: Hyperparameters are not readable"},
        {"-r " + kRef + " --algo Boostfit -h " + hyper + " " + (dir / "m"),
         "Boostfit: Failed to load the model file. Failed to open model file"},
        {"-r " + kRef + " --algo Boostfit -h " + hyper + " --model " + (dir / "flipped.model") + " " + (dir / "m"),
         "Boostfit: Failed to load the model file. Failed to decode model data: " + (dir / "flipped.model") +
             ": the sealed data does not open with the private key"},
        {"-r " + kRef + " --algo Boostfit -h " + hyper + " --model " + (dir / "cut.model") + " " + (dir / "m"),
         "Boostfit: Failed to load the model file. Failed to decode model data: " + (dir / "cut.model") +
             ": the sealed data"},
        {"-r " + kRef + " --algo Boostfit -h " + hyper + " --model " + (dir / "empty.model") + " " + (dir / "m"),
         "Boostfit: Failed to load the model file. Failed to decode model data: " + (dir / "empty.model") +
             ": no sealed model data after the header"},
        {"-r " + kRef + " " + base + " -v " + kCalls + " --holdout chrNOPE " + (dir / "m"),
         "Boostfit: the holdout contig chrNOPE is not a contig of the reference"},
        {"-r " + kRef + " " + base + " -v " + kCalls + " -t " + kCalls + " " + (dir / "m"), "truth vcf is problematic"},
        {"-r " + kRef + " " + base + " " + (dir / "no/such/dir/m"), "Boostfit: failed to create output file " + (dir / "no/such/dir/m")},
        {"-r " + kRef + " --shard chrA:1-1000 " + base + " -v " + kCalls + " " + (dir / "m"), "Boostfit: --shard is not supported"},
        {"-r " + kData + "/ref.fa " + base + " -v " + kCalls + " " + (dir / "m"), "Boostfit: Invalid input files"},
    };
    // The cases share the output prefix m, and a refused run must not create m.SNP.train. This
    // pins the checks to the time before the outputs are opened; a file left by one case would
    // also fail the cases after it.
    for (const Case& c : cases) {
        const RunResult r = driver(c.args);
        EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "m.SNP.train")) << c.args;
    }
    // No input at all: the twelve files are made, empty.
    const RunResult none = boostfit(dir / "e", "--out_mat true");
    // Leaving out -v is not an error, unlike leaving out the output path. The hyper-parameter test
    // relies on this to get quick successful runs without any calls.
    EXPECT_EQ(none.status, 0) << none.err;
    for (const char* s : kBoostFileSuffixes) EXPECT_EQ(readFile((dir / "e") + s), "") << s;
    // -h is the hyper-parameter file, never the help.
    EXPECT_EQ(none.err.find("Usage for Boostfit"), std::string::npos);
}

// The hyper-parameter file through the driver: a refused value is reported on its own line, once
// even when given at the top level, and the run ends before any file is made.
TEST_F(BoostfitDriver, HyperParameterFiles) {
    struct Case {
        const char* what;
        std::string json;
        std::vector<std::string> lines;  // expected on standard error; empty: the run succeeds
    } cases[] = {
        {"empty object", "{}", {}},
        {"top level and sections", R"({"learning_rate":0.1,"SNP":{"learning_rate":0.2},"INDEL":{"num_trees":5}})", {}},
        {"unchecked keys", R"({"max_depth":5,"objective":"x","min_data_in_leaf":-1})", {}},
        {"bad top-level value: reported once",
         R"({"learning_rate":0})",
         {"Boostfit: Invalid learning_rate value 0\n",
          "Boostfit: Please double check the hyperparameters defined in json file"}},
        {"number as a JSON string", R"({"SNP":{"num_leaves":"31"}})",
         {"Boostfit: Invalid num_leaves value \"31\"\n",
          "Boostfit: Please double check the hyperparameters defined in json file"}},
        {"INDEL section checked after SNP", R"({"INDEL":{"num_trees":0,"bagging_fraction":1.5}})",
         {"Boostfit: Invalid bagging_fraction value 1.5\nBoostfit: Invalid num_trees value 0\n",
          "Boostfit: Please double check the hyperparameters defined in json file"}},
        {"not JSON", "{\"num_trees\":", {"Boostfit: Hyperparameters are not readable: " + (dir / "hp.json")}},
        {"section not an object", R"({"SNP":[1]})",
         {"Boostfit: hyper-parameter file " + (dir / "hp.json") + ": the member \"SNP\" must be a JSON object"}},
    };
    for (const Case& c : cases) {
        writeFile(dir / "hp.json", c.json);
        // No call set is given, so a run with accepted values ends well with empty row files, and
        // the case tests the reading of the parameter file alone.
        const RunResult r = driver("-r " + kRef + " --algo Boostfit --model " + stencil + " -h " + (dir / "hp.json") +
                                   " --out_mat true " + (dir / "m"));
        EXPECT_EQ(r.status, c.lines.empty() ? 0 : 1) << c.what << "\n" << r.err;
        // One entry may span two lines to pin their order. In the INDEL case num_trees comes first
        // in the file, yet bagging_fraction must be reported first, directly followed by
        // num_trees.
        for (const std::string& line : c.lines)
            EXPECT_NE(r.err.find(line), std::string::npos) << c.what << ": missing " << line << "\n" << r.err;
        if (!c.lines.empty()) {
            // The first and the last position of the text agree only when it occurs once. A
            // top-level value applies to both variant types, so without care it would be reported
            // for SNP and again for INDEL.
            EXPECT_EQ(r.err.find(c.lines[0]), r.err.rfind(c.lines[0])) << c.what << ": said twice\n" << r.err;
            EXPECT_FALSE(std::filesystem::exists(dir / "m.SNP.train")) << c.what;
        }
        // Successful cases leave row files behind, and they have to go before the next case checks
        // that m.SNP.train does not exist. Removing a path that isn't there just returns false, so
        // this also suits the refused cases.
        for (const char* s : kBoostFileSuffixes) std::filesystem::remove((dir / "m") + s);
    }
    // Keys that train nothing as written are named once each; the run goes on.
    writeFile(dir / "hp.json", R"({"num_iterations":"10","SNP":{"min_data_in_leaf":5},"INDEL":{"min_data_in_leaf":9},
                                   "bagging_freq":3,"use_missing":true})");
    const RunResult r = driver("-r " + kRef + " --algo Boostfit --model " + stencil + " -h " + (dir / "hp.json") +
                               " --out_mat true " + (dir / "m"));
    EXPECT_EQ(r.status, 0) << r.err;
    // The loop variable is a std::string built from each literal, which gives the failure messages
    // below something to append to.
    for (const std::string line : {"Boostfit: the hyper-parameter num_iterations is not one the training takes",
                                   "Boostfit: the hyper-parameter min_data_in_leaf is not one the training takes",
                                   "Boostfit: the hyper-parameter use_missing is not one the training takes",
                                   "Boostfit: bagging_freq 3: the trees draw their rows"}) {
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
        EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << line << "\n" << r.err;
    }
}

// The calls carry the ID fixture-1, so a stencil passes with that ID or with an empty one. The
// algorithm name is not compared, as the stencils named "O" succeed on the same calls.
TEST_F(BoostfitDriver, StencilsAndTheirFeatureLists) {
    struct Case {
        const char* what;
        std::string json;
        int status;
        std::string message;
        // The counts are the features plus one label: the list MQ, GC gives 2 + 1 = 3. An absent
        // SNP list means the 71 defaults and 72 fields, while an empty list means the whole vector
        // of 73 and 74 fields, so the two must not be treated alike.
        int snpFields, indelFields;  // per row, label included
    } cases[] = {
        {"no lists: the defaults once", R"({"model_ID":"fixture-1","algo_name":"Orbisect","algo_param":""})", 0, "", 72, 75},
        {"empty ID: no ID check", R"({"model_ID":"","algo_name":"Orbisect","algo_param":""})", 0, "", 72, 75},
        {"SNP list only", R"({"model_ID":"fixture-1","algo_name":"O","algo_param":"","SNP_features":["MQ","GC"]})", 0, "", 3, 75},
        {"empty SNP list: whole vector", R"({"model_ID":"fixture-1","algo_name":"O","algo_param":"","SNP_features":[]})", 0, "", 74, 75},
        {"other ID", R"({"model_ID":"other","algo_name":"O","algo_param":""})", 1,
         "Boostfit: The Model ID does not match. Please check your VCF input. " + kCalls, 0, 0},
        {"no algo_param", R"({"model_ID":"fixture-1","algo_name":"O"})", 1,
         "Boostfit: The Model File is invalid. Missing required inputs in Model Parameters File.", 0, 0},
        {"numeric ID", R"({"model_ID":3,"algo_name":"O","algo_param":""})", 1, "type must be string, but is number", 0, 0},
        {"list of numbers", R"({"model_ID":"fixture-1","algo_name":"O","algo_param":"","INDEL_features":[1]})", 1,
         "type must be string, but is number", 0, 0},
        {"unknown feature", R"({"model_ID":"fixture-1","algo_name":"O","algo_param":"","INDEL_features":["MQ","NOPE"]})",
         255, "Boostmodel: model file does not match the software version.", 0, 0},
        {"not JSON", "{", 1, "Boostfit: model stencil", 0, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string model = seal("s" + std::to_string(n) + ".model", c.json);
        // Stencil and output share the number n, which is raised only here, after both names are
        // built. A new output prefix per case keeps the rows of an earlier success from breaking
        // the check that a refused run made no file.
        const std::string out = dir / ("m" + std::to_string(n++));
        const RunResult r = driver("-t 2 -r " + kRef + " --algo Boostfit --model " + model + " -h " + hyper + " -v " + kCalls +
                             " -t " + kTruth + " --out_mat true " + out);
        // Most of the refused stencils end with status 1, but the unknown feature name ends with
        // 255, so the status is part of each case.
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        if (!c.message.empty()) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
        }
        if (c.status != 0) {
            EXPECT_FALSE(std::filesystem::exists(out + ".SNP.train")) << c.what;
            continue;
        }
        for (int indel = 0; indel < 2; ++indel) {
            const std::string rows = readFile(out + (indel ? ".INDEL.train" : ".SNP.train"));
            ASSERT_FALSE(rows.empty()) << c.what;
            const std::string first = rows.substr(0, rows.find('\n'));
            // Fields are counted as commas plus one on the first row: a row with a label and two
            // features has 2 commas and so 3 fields.
            EXPECT_EQ((int)std::count(first.begin(), first.end(), ',') + 1, indel ? c.indelFields : c.snpFields) << c.what;
        }
    }
    // Another key cannot open the stencil.
    const RunResult r = driver("-r " + kRef + " --algo Boostfit --model " + kCalls + " -h " + hyper + " " + (dir / "m"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Boostfit: Failed to load the model file. Failed to decode model data: " + kCalls + ": "), std::string::npos) << r.err;
}

// The faulty value sits in the second record, at position 5000, after a good one at 100. The
// message must therefore give the position of the record at fault, not that of the first one read.
TEST_F(BoostfitDriver, BadValuesStopTheRunNamingFileAndPosition) {
    // The header declares the two INFO fields the cases spoil, so the records are well formed as
    // VCF and only the value itself can be refused.
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=60000>\n##INFO=<ID=MQ,Number=1,Type=Float,Description=\"x\">\n"
                             "##INFO=<ID=LABEL,Number=1,Type=Integer,Description=\"x\">\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    struct Case {
        const char* info;
        std::string message;
    } cases[] = {
        {"MQ=abc;LABEL=1", ": chrA:5000: MQ value \"abc\" is not a number"},
        {"MQ=40;LABEL=abc", ": chrA:5000: LABEL value \"abc\" is not an integer"},
    };
    for (const Case& c : cases) {
        const std::string vcf = dir / "bad.vcf";
        writeFile(vcf, head + "chrA\t100\t.\tA\tC\t50\t.\tMQ=40;LABEL=1\tGT\t0/1\nchrA\t5000\t.\tA\tC\t50\t.\t" + c.info +
                           "\tGT\t0/1\n");
        int st = 0;
        // Both cases use the same path, so bgzip and tabix need -f to replace the compressed file
        // and the index of the case before.
        run("bgzip -f " + vcf + " && tabix -f -p vcf " + vcf + ".gz", &st);
        ASSERT_EQ(st, 0);
        // The small VCF has no model ID in its header. The stencil's empty ID turns the ID check
        // off; otherwise the run would stop there before reaching the records.
        const RunResult r = driver("-t 2 -r " + kRef + " --algo Boostfit --model " + seal("blank.model", R"({"model_ID":"","algo_name":"O","algo_param":""})") +
                             " -h " + hyper + " -v " + vcf + ".gz --out_mat true " + (dir / "m"));
        // The status is 255, not the 1 of the construction errors, because the value is met only
        // when the records are read.
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find("Boostfit: " + vcf + ".gz" + c.message), std::string::npos) << r.err;
        for (const char* s : kBoostFileSuffixes) EXPECT_FALSE(std::filesystem::exists((dir / "m") + s)) << s;
        // Nothing of the run (parts, unfinished files) is left beside the output.
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().filename().string().rfind("bad.vcf", 0), 0u) << e.path();
    }
}

namespace {

// Names of the entries of a folder, sorted.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // The iterator gives entries in an unspecified order; sorting lets callers compare the result
    // with a written list.
    std::sort(names.begin(), names.end());
    return names;
}

// The model file's header line and document, as readModelFile opens them.
struct Opened {
    bool ok = false;
    std::string header, body;
    nlohmann::json doc;
};

// If the file does not open, ok stays false and doc stays null, so a test should assert ok before
// it reads members. Text that opens but is not JSON makes parse throw, which GoogleTest reports as
// a failure of the test.
Opened openModel(const std::string& path) {
    Opened o;
    o.ok = readModelFile(path, o.header, o.body);
    if (o.ok) o.doc = nlohmann::json::parse(o.body);
    return o;
}

// Month and day must begin with 1 to 9, so "2020-1-1" and "2023-12-15" match and "2020-01-01" does
// not. The blank before the newline belongs to the header, and regex_match demands the whole line.
const std::regex kHeader("##Created on 2[0-9]{3}-[1-9][0-9]?-[1-9][0-9]? by Morvatel Inc \n");

}  // namespace

// Without --out_mat the run goes on to train, so this covers the path from calls to the finished
// model. The holdout chrC supplies the test rows without which the "testing" line would not
// appear.
TEST_F(BoostfitDriver, TrainingWritesTheSealedModelAndRemovesTheRows) {
    writeFile(dir / "hp.json", R"({"num_trees":40,"early_stopping_round":3,"learning_rate":0.3})");
    const std::string out = dir / "boost.model";
    const RunResult r = driver("-t 1 -r " + kRef + " --algo Boostfit --model " + stencil + " -h " + (dir / "hp.json") +
                               " -v " + kCalls + " -t " + kTruth + " --holdout chrC " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the model is left: the twelve row files were training's input.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"boost.model", "hp.json"}));
    // Every key of this file trains as written: no warning.
    EXPECT_EQ(r.err.find("hyper-parameter"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Training: Iteration:0, valid multi_logloss : "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Training: Iteration:0, testing multi_error : "), std::string::npos) << r.err;

    const Opened m = openModel(out);
    ASSERT_TRUE(m.ok);
    EXPECT_TRUE(std::regex_match(m.header, kHeader)) << m.header;
    // Compact JSON, members in byte order: the stencil's metadata, the trained columns, the models.
    EXPECT_EQ(m.body, m.doc.dump());
    std::vector<std::string> keys;
    for (auto it = m.doc.begin(); it != m.doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"INDEL_features", "INDEL_model", "SNP_features", "SNP_model", "algo_name",
                                              "algo_param", "model_ID"}));
    // This looks at the raw text, because the parsed document would list its keys in sorted order
    // however the file had them.
    EXPECT_EQ(m.body.rfind("{\"INDEL_features\":[", 0), 0u);
    EXPECT_EQ(m.doc["model_ID"], "fixture-1");
    EXPECT_EQ(m.doc["algo_name"], "Orbisect");
    // The stencil has no feature lists, so the model must record the default lists it was trained
    // on. A reader can then pick the same columns without knowing the defaults.
    EXPECT_EQ(m.doc["SNP_features"].get<std::vector<std::string>>(), BoostmodelData::defaultSnpFeatures());
    EXPECT_EQ(m.doc["INDEL_features"].get<std::vector<std::string>>(), BoostmodelData::defaultIndelFeatures());
    // Each model is kept as a string inside the document, not as a nested object. It must start as
    // JSON, carry no terminating zero byte from a C buffer, state 4 classes for the labels 0 to 3,
    // and load again as a booster.
    for (const char* key : {"SNP_model", "INDEL_model"}) {
        const std::string text = m.doc[key].get<std::string>();
        ASSERT_FALSE(text.empty()) << key;
        EXPECT_EQ(text.front(), '{') << key;
        EXPECT_NE(text.back(), '\0') << key;
        EXPECT_NE(text.find("\"num_class\":\"4\""), std::string::npos) << key;
        EXPECT_NO_THROW(XgbBooster::fromBuffer(text)) << key;
    }
}

// The same records pass in RowsEqualTheirRecomputation, where --out_mat true only asks for rows.
// The limit on labels is thus a matter for training, and it shows after the row files have been
// written.
TEST_F(BoostfitDriver, TrainingFailuresEndTheRunWithoutAModel) {
    writeFile(dir / "hp.json", R"({"num_trees":5,"early_stopping_round":3})");
    struct Case {
        const char* what;
        std::string opts, message;
    } cases[] = {
        // The records' own LABEL values hold a 7.
        {"label outside the classes", "-v " + kCalls,
         "Model Training: " + (dir / "m") + ".SNP.valid row 7: the label \"7\" is not a class 0-3\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = driver("-t 1 -r " + kRef + " --algo Boostfit --model " + stencil + " -h " + (dir / "hp.json") +
                                   " " + c.opts + " " + (dir / "m"));
        EXPECT_EQ(r.status, 255) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
        // Both the row files and the unfinished model must be gone after the failure; the
        // parameter file written by the test is all that may stay.
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"hp.json"})) << c.what;
    }
}

// Without --holdout the test files are empty. Training has to accept that and still write a model,
// saying so once for SNP and once for INDEL.
TEST_F(BoostfitDriver, NoHoldoutRowsTrainsWithoutATestSet) {
    writeFile(dir / "hp.json", R"({"num_trees":4,"early_stopping_round":3})");
    const RunResult r = driver("-t 1 -r " + kRef + " --algo Boostfit --model " + stencil + " -h " + (dir / "hp.json") +
                               " -v " + kCalls + " -t " + kTruth + " " + (dir / "m"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string line = "Model Training: No holdout data for testing.\n";
    const size_t first = r.err.find(line);
    ASSERT_NE(first, std::string::npos) << r.err;
    // The second search starts one character after the first hit, so it can succeed only on
    // another occurrence of the line.
    EXPECT_NE(r.err.find(line, first + 1), std::string::npos) << "one line per variant type\n" << r.err;
    EXPECT_EQ(r.err.find(", testing "), std::string::npos) << r.err;
    EXPECT_TRUE(openModel(dir / "m").ok);
}

// Non-traversal runs (no reference, no reads) pack a parameter document and two model files
// into a model file.
TEST_F(BoostfitDriver, PackModeWritesTheDocument) {
    std::filesystem::create_directories(dir / "models/sub");
    // Newlines, a tab, quotes and a backslash are in the text because it must pass through JSON
    // escaping and come back unchanged.
    const std::string snpModel = "{\"learner\":\"snp\"}\n\ttabs \"quoted\" \\ line\n";
    writeFile(dir / "models/snp.json", snpModel);
    writeFile(dir / "models/sub/indel.json", "indel text");
    // The model names are relative to the folder of this file, not to the working directory:
    // "sub/indel.json" is found under models. The member "extra" is there to show that unknown
    // members are dropped.
    writeFile(dir / "models/p.json", R"({"model_ID":"id-7","algo_name":"Orbisect","algo_param":"--x 1",
        "SNP_features":["MQ","QD"],"SNP_model":"snp.json","INDEL_model":"sub/indel.json","extra":1})");
    writeFile(dir / "models/stencil.json", R"({"model_ID":"id-8","algo_name":"O","algo_param":""})");
    RunResult r = driver("--algo Boostfit -p " + (dir / "models/p.json") + " " + (dir / "packed.model"));
    ASSERT_EQ(r.status, 0) << r.err;
    Opened m = openModel(dir / "packed.model");
    ASSERT_TRUE(m.ok);
    EXPECT_TRUE(std::regex_match(m.header, kHeader)) << m.header;
    EXPECT_EQ(m.body, m.doc.dump());
    // No INDEL_features were given, so the packed text goes from INDEL_model straight to
    // SNP_features; an absent list is not filled in with defaults.
    EXPECT_EQ(m.body.rfind(R"({"INDEL_model":"indel text","SNP_features":["MQ","QD"],"SNP_model":)", 0), 0u) << m.body;
    EXPECT_EQ(m.doc["SNP_model"], snpModel);
    EXPECT_EQ(m.doc["INDEL_model"], "indel text");
    // The six are the three metadata strings, the SNP list and the two models. A seventh would
    // mean that "extra" had been copied.
    EXPECT_EQ(m.doc.size(), 6u) << m.body;
    EXPECT_EQ(m.doc["algo_param"], "--x 1");

    // Without models: a stencil that Boostfit reads back.
    r = driver("--algo Boostfit -p " + (dir / "models/stencil.json") + " " + (dir / "stencil.model"));
    ASSERT_EQ(r.status, 0) << r.err;
    m = openModel(dir / "stencil.model");
    EXPECT_EQ(m.body, R"({"algo_name":"O","algo_param":"","model_ID":"id-8"})");
}

// Model names in a parameter document may lead only to regular files inside the folder of that
// document. The cases try the ways out of it: an absolute path, a parent step and a symbolic link.
TEST_F(BoostfitDriver, PackModeRefusesUnsafeAndMissingModelFiles) {
    const std::string models = dir / "models";
    std::filesystem::create_directories(models + "/sub");
    writeFile(models + "/snp.json", "snp");
    // This file exists and can be read, so a refusal must come from the rule about the folder and
    // not from a failed open.
    writeFile(dir / "outside.json", "secret");
    std::filesystem::create_symlink(dir / "outside.json", models + "/link_out.json");
    std::filesystem::create_symlink(models + "/snp.json", models + "/link_in.json");
    // The metadata has no braces, so that each case can join its own members to it and differ in
    // the model entries alone.
    const std::string meta = R"("model_ID":"i","algo_name":"a","algo_param":"p")";
    struct Case {
        // "sub/../snp.json" would end at a file inside the folder and is refused all the same: a
        // parent step is not allowed anywhere in the name, whatever it resolves to.
        const char* what;
        std::string members, message;
    } cases[] = {
        {"absolute path", R"("SNP_model":")" + (dir / "outside.json") + R"(","INDEL_model":"snp.json")",
         "Boostfit: SNP_model " + (dir / "outside.json") + ": must name a file inside " + models},
        {"parent folder", R"("SNP_model":"snp.json","INDEL_model":"../outside.json")",
         "Boostfit: INDEL_model ../outside.json: must not leave " + models},
        {"parent inside the path", R"("SNP_model":"sub/../snp.json","INDEL_model":"snp.json")",
         "Boostfit: SNP_model sub/../snp.json: must not leave"},
        {"symbolic link out", R"("SNP_model":"link_out.json","INDEL_model":"snp.json")",
         "Boostfit: SNP_model link_out.json: leads out of " + models},
        {"missing file", R"("SNP_model":"snp.json","INDEL_model":"none.json")",
         "Boostfit: INDEL_model none.json: cannot be opened: No such file or directory"},
        {"a folder", R"("SNP_model":"sub","INDEL_model":"snp.json")", "Boostfit: SNP_model sub: is not a regular file"},
        {"empty name", R"("SNP_model":"","INDEL_model":"snp.json")", "Boostfit: SNP_model : must name a file inside"},
        {"one model only", R"("SNP_model":"snp.json")", "names SNP_model but not INDEL_model"},
        {"model not a string", R"("SNP_model":3,"INDEL_model":"snp.json")", "type must be string, but is number"},
    };
    for (const Case& c : cases) {
        writeFile(models + "/p.json", "{" + meta + "," + c.members + "}");
        const RunResult r = driver("--algo Boostfit -p " + models + "/p.json " + (dir / "out.model"));
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
        // The cases share out.model, so a refused run must not create it, not even empty.
        EXPECT_FALSE(std::filesystem::exists(dir / "out.model")) << c.what;
    }
    // A link that stays inside the folder is followed.
    writeFile(models + "/p.json", "{" + meta + R"(,"SNP_model":"link_in.json","INDEL_model":"snp.json"})");
    const RunResult ok = driver("--algo Boostfit -p " + models + "/p.json " + (dir / "out.model"));
    EXPECT_EQ(ok.status, 0) << ok.err;
    // Metadata that is missing or not text.
    struct Meta {
        std::string json, message;
    } metas[] = {
        {R"({"model_ID":"i","algo_name":"a"})", "type must be string, but is null"},
        {R"({"model_ID":1,"algo_name":"a","algo_param":""})", "type must be string, but is number"},
        {R"({"model_ID":"i","algo_name":"a","algo_param":"","SNP_features":"MQ"})", "type must be array, but is string"},
        {"[1]", "type must be string, but is null"},
        {"{", "Boostfit: parameter file " + models + "/p.json: "},
    };
    for (const Meta& c : metas) {
        // The accepted link above has left out.model behind. It must be removed first, or the
        // check that the refused run made no file would fail.
        std::filesystem::remove(dir / "out.model");
        writeFile(models + "/p.json", c.json);
        const RunResult r = driver("--algo Boostfit -p " + models + "/p.json " + (dir / "out.model"));
        EXPECT_EQ(r.status, 1) << c.json << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.json << "\n" << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.model")) << c.json;
    }
    const RunResult none = driver("--algo Boostfit -p " + models + "/absent.json " + (dir / "out.model"));
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("Boostfit: Missing parameter file"), std::string::npos) << none.err;
}

// This is a plain TEST because the header needs neither keys nor tools. The expected dates hold
// for UTC, so the time zone is set for the test and put back at the end.
TEST(BoostModelHeader, DateWithoutLeadingZeros) {
    const char* old = std::getenv("TZ");
    // The value is copied because the pointer from getenv may become invalid once setenv changes
    // the variable.
    const std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    // tzset makes the C library take over the changed TZ, so it is called after the change here
    // and again after the old value is restored.
    tzset();
    EXPECT_EQ(boostModelHeader(1577880000), "##Created on 2020-1-1 by Morvatel Inc \n");   // 2020-01-01 12:00
    EXPECT_EQ(boostModelHeader(1551787200), "##Created on 2019-3-5 by Morvatel Inc \n");   // 2019-03-05 12:00
    EXPECT_EQ(boostModelHeader(1702641600), "##Created on 2023-12-15 by Morvatel Inc \n");  // 2023-12-15 12:00
    // An unset TZ and an empty one are not the same, so the null pointer decides between restoring
    // the text and removing the variable.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(BoostfitDriver, UsageInHelpMode) {
    const RunResult r = driver("--help --algo Boostfit");
    EXPECT_EQ(r.status, 0) << r.err;
    // The text is matched as one block, so the order of the options, the column widths and the
    // line breaks are all pinned. It ends with --holdout, and whatever the driver prints after
    // that is left open.
    const std::string usage =
        "Usage for Boostfit: \n driver -r reference.fasta [driver_options] \\\n        --algo Boostfit [algo_options]  \\\n"
        "        output_model \n\nOptions for Boostfit:\n"
        "  -t, --truth           Truth File\n"
        "  -v, --vcf             Input VCF file for model prediction\n"
        "  -m, --model           Model Stencil\n"
        "  -w, --weight          Sample weights\n"
        "  -h, --hyper_param     Model hyperparameters\n"
        "      --holdout         The holdout chromosome for testing\n";
    // Help appears on standard error, with exit status 0, which is why err is searched although
    // the run succeeds.
    EXPECT_NE(r.err.find(usage), std::string::npos) << r.err;
}
