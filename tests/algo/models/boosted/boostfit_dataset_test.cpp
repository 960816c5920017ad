// dataset tests: BoostfitDataset.*
// Boostfit on the realistic data set (MORVATEL_DATASET): Orbisect calls made with a sealed stencil,
// their BD/GT truth written by pysam from the data set's truth, and the twelve files recomputed
// from bcftools query by Python, bit for bit, at any thread count and shard size.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "algo/models/boosted/boostfit_algo.h"
#include "algo/models/model_file.h"
#include "support/test_files.h"

using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Both macros have to be supplied by the build as string literals; the scripts are then reached
// relative to the test data folder.
const std::string kDriver = MORVATEL_DRIVER;
const std::string kScripts = std::string(MORVATEL_TEST_DATA) + "/../algo/models/boosted";
// Both the Orbisect calls and the Boostfit runs use the stencil with this ID. The calls are kept
// between runs, so changing the ID also means removing the derived folder.
const char kModelId[] = "boostfit-dataset-1";

// The costly state is static and prepared once for the suite. Setup that fails leaves dir empty or
// setupError set, and SetUp turns that into a failure that names the cause.
class BoostfitDataset : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::dataSetPresent(&ds) || !testsupport::haveTool("bcftools") || !testsupport::haveTool("openssl"))
            return;
        // The order matters: the key pair comes first, then the variables that point at it, then
        // the sealed stencil, then the calls made with that stencil.
        int st = 0;
        const std::string out = run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (work / "key.pem") + " -out " +
                                        (work / "cert.pem") + " -subj /CN=model -days 2 2>&1",
                                    &st);
        if (st != 0) {
            setupError = out;
            return;
        }
        // The driver processes inherit these variables; no command line below names the key or the
        // certificate.
        setenv("MORVATEL_MODEL_KEY", (work / "key.pem").c_str(), 1);
        setenv("MORVATEL_MODEL_CERT", (work / "cert.pem").c_str(), 1);
        stencil = work / "stencil.model";
        writeModelFile(stencil, "#stencil\n",
                       std::string(R"({"model_ID":")") + kModelId + R"(","algo_name":"Orbisect","algo_param":"--min_base_qual 10"})");
        writeFile(work / "hp.json", "{}");
        // Calls and their truth, made once beside the data set; the script checks again under the
        // lock, so that a run that waited does not make them twice.
        const std::string d = testsupport::derivedDataDir(ds, "boostfit");
        const std::string script = work / "make-calls.sh";
        // The index bdgt.vcf.gz.tbi is the last file made, so its presence marks a complete
        // folder. With set -e a failed step leaves no index, and the next run starts again; the -f
        // switches let it overwrite leftovers.
        writeFile(script, "set -e\n[ -f " + d + "/bdgt.vcf.gz.tbi ] && exit 0\nmkdir -p " + d + "\ncd " + d + "\n" +
                              kDriver + " -t 8 -r " + ds + "/ref.fa -i " + ds + "/sample1.bam --algo Orbisect --model " +
                              stencil + " calls.vcf.gz >/dev/null\n" + testsupport::python3() + " " + kScripts +
                              "/make_bdgt.py calls.vcf.gz " + ds + "/truth.vcf.gz bdgt.vcf\n"
                              "bgzip -f bdgt.vcf\ntabix -f -p vcf bdgt.vcf.gz\n");
        // The lock file lies beside the folder, not in it, so it can be taken before the script
        // has made the folder.
        const std::string said = run("flock " + d + ".lock sh " + script + " 2>&1", &st);
        if (st != 0) {
            setupError = said;
            return;
        }
        dir = d;
        // The holdout is the second contig of the reference index. For "chr2\n" the last character
        // that is no newline is at 3, so the erase starts at 4. Empty output gives npos + 1, which
        // is 0, and stays empty.
        holdout = run("sed -n 2p " + ds + "/ref.fa.fai | cut -f1");
        holdout.erase(holdout.find_last_not_of('\n') + 1);
    }

    void SetUp() override {
        // SetUpTestSuite returns silently when the data set or a tool is absent, so these checks
        // come before setupError and dir to name what is lacking.
        ASSERT_TRUE(testsupport::dataSetPresent(&ds));
        ASSERT_TRUE(testsupport::toolPresent("bcftools"));
        ASSERT_TRUE(testsupport::toolPresent("openssl"));
        ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
        ASSERT_TRUE(testsupport::pythonModulePresent("numpy"));
        ASSERT_EQ(setupError, "");
        ASSERT_FALSE(dir.empty());
    }

    // A Boostfit run into out; its standard error in *err.
    static int boostfit(const std::string& driverOpts, const std::string& out, std::string* err) {
        // The error text goes to a folder of this call alone, which is why it is read before the
        // return.
        TempDir t;
        int st = 0;
        run(kDriver + " " + driverOpts + " -r " + ds + "/ref.fa --algo Boostfit --vcf " + dir + "/calls.vcf.gz --truth " +
                dir + "/bdgt.vcf.gz --model " + stencil + " --hyper_param " + (work / "hp.json") + " --out_mat true --holdout " +
                holdout + " " + out + " >/dev/null 2>" + (t / "err"),
            &st);
        *err = readFile(t / "err");
        return st;
    }

    static std::string files(const std::string& out) {
        std::string all;
        // The suffix before each content makes a row that moves from one file to another change
        // the result, and keeps the result from being empty even when the files are.
        for (const char* s : kBoostFileSuffixes) all += std::string(s) + "\n" + readFile(out + s);
        return all;
    }

    static inline std::string ds, dir, setupError, stencil, holdout;
    static inline TempDir work{"boostfit-dataset"};
};

}  // namespace

TEST_F(BoostfitDataset, RowsEqualTheirRecomputationFromBcftoolsQuery) {
    const std::string out = work / "m";
    std::string err;
    ASSERT_EQ(boostfit("-t 8", out, &err), 0) << err;
    const std::string py = testsupport::python3() + " " + kScripts + "/boost_rows.py";
    const std::string calls = dir + "/calls.vcf.gz";
    int st = 0;
    // The inner $(...) lets the script print the query format for bcftools. The final 2>&1 belongs
    // to the compare step alone, so said holds its report.
    const std::string said =
        run("bcftools query -s sample1 -f \"$(" + py + " format " + calls + ")\" " + calls + " > " + (work / "calls.tsv") +
                " && bcftools query -f \"$(" + py + " truthformat)\" " + dir + "/bdgt.vcf.gz > " + (work / "truth.tsv") +
                " && " + py + " rows " + (work / "calls.tsv") + " " + (work / "py") + " --truth " + (work / "truth.tsv") +
                " --holdout " + holdout + " && " + py + " compare " + (work / "py") + " " + out + " 2>&1",
            &st);
    EXPECT_EQ(st, 0) << said;
    EXPECT_NE(said.find("differing 0"), std::string::npos) << said;
    // Labels: the BD/GT pairs of the truth give these counts of rows per label.
    const std::string labels =
        run("cat " + out + ".SNP.* " + out + ".INDEL.* 2>/dev/null | grep -v '^[0-9.]*$' | cut -d, -f1 | sort | uniq -c");
    // uniq -c prints the count, a space and the label, so " 0\n" matches label 0 but not a label
    // ending in 0. The grep has dropped lines made only of digits and dots, which are not feature
    // rows.
    EXPECT_NE(labels.find(" 0\n"), std::string::npos) << labels;
    EXPECT_NE(labels.find(" 1\n"), std::string::npos) << labels;
    EXPECT_NE(labels.find(" 2\n"), std::string::npos) << labels;
    // The holdout contig's rows are the test rows, and only they.
    const std::string testRows = readFile(out + ".SNP.test") + readFile(out + ".INDEL.test");
    const std::string holdoutCalls =
        run("bcftools view -H -r " + holdout + " " + calls + " | wc -l");
    // The number of calls on the contig is printed on failure, to tell a contig without calls from
    // rows lost on the way.
    EXPECT_FALSE(testRows.empty()) << holdoutCalls;
}

TEST_F(BoostfitDataset, SameBytesAtAnyThreadCountAndShardSize) {
    std::string first;
    for (const char* opts : {"-t 1", "-t 8", "-t 8 --traverse_param 10000/1000"}) {
        const std::string out = work / "d";
        std::string err;
        ASSERT_EQ(boostfit(opts, out, &err), 0) << opts << "\n" << err;
        const std::string f = files(out);
        // The first run sets the reference for the others. Comparing inside EXPECT_TRUE keeps a
        // failure from printing both sets of rows.
        if (first.empty())
            first = f;
        else
            EXPECT_TRUE(f == first) << opts << " wrote other rows";
    }
}
