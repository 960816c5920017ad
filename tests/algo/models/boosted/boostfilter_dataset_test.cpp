// dataset tests: BoostfilterDataset.*
// Boostfilter with a model that Boostfit trains itself, on the realistic data set
// (MORVATEL_DATASET): Orbisect's calls with their BD/GT truth (made once beside the data set, as
// the Boostfit data-set test makes them), Boostfit trains on every contig but the holdout one, and
// Boostfilter scores the holdout contig's calls, which the model never saw. python3-xgboost, given
// the model's own JSON and Boostfit's rows of those calls, predicts each record's class and
// ML_PROB; against the data set's truth the kept calls are more precise than the calls, and
// vcftools' validator accepts the output.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "algo/models/model_file.h"
#include "support/test_files.h"

using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

const std::string kFdDriver = MORVATEL_DRIVER;
const std::string kFdScripts = std::string(MORVATEL_TEST_DATA) + "/../algo/models/boosted";
const char kFdModelId[] = "boostfit-dataset-1";

class BoostfilterDataset : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::dataSetPresent(&ds) || !testsupport::haveTool("bcftools") || !testsupport::haveTool("openssl"))
            return;
        int st = 0;
        const std::string said = run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (work / "key.pem") +
                                         " -out " + (work / "cert.pem") + " -subj /CN=model -days 2 2>&1",
                                     &st);
        if (st != 0) {
            setupError = said;
            return;
        }
        setenv("MORVATEL_MODEL_KEY", (work / "key.pem").c_str(), 1);
        setenv("MORVATEL_MODEL_CERT", (work / "cert.pem").c_str(), 1);
        const std::string stencil = work / "stencil.model";
        writeModelFile(stencil, "#stencil\n",
                       std::string(R"({"model_ID":")") + kFdModelId + R"(","algo_name":"Orbisect","algo_param":"--min_base_qual 10"})");
        // Few rounds keep the training short; one thread keeps xgboost's threads from waiting on
        // each other on a loaded machine.
        writeFile(work / "hp.json", R"({"num_trees": 150, "early_stopping_round": 40})");
        // The same calls and truth as the Boostfit data-set test, made once by whichever test comes first.
        const std::string d = testsupport::derivedDataDir(ds, "boostfit");
        const std::string py = testsupport::python3();
        writeFile(work / "make-calls.sh",
                  "set -e\n[ -f " + d + "/bdgt.vcf.gz.tbi ] && exit 0\nmkdir -p " + d + "\ncd " + d + "\n" + kFdDriver +
                      " -t 8 -r " + ds + "/ref.fa -i " + ds + "/sample1.bam --algo Orbisect --model " + stencil +
                      " calls.vcf.gz >/dev/null\n" + py + " " + kFdScripts + "/make_bdgt.py calls.vcf.gz " + ds +
                      "/truth.vcf.gz bdgt.vcf\nbgzip -f bdgt.vcf\ntabix -f -p vcf bdgt.vcf.gz\n");
        std::string out = run("flock " + d + ".lock sh " + (work / "make-calls.sh") + " 2>&1", &st);
        if (st != 0) {
            setupError = out;
            return;
        }
        calls = d + "/calls.vcf.gz";
        holdout = run("sed -n 2p " + ds + "/ref.fa.fai | cut -f1");
        holdout.erase(holdout.find_last_not_of('\n') + 1);
        // The model; then the holdout calls, each labelled so that Boostfit writes a row for it.
        const std::string boostfit = kFdDriver + " -t 1 -r " + ds + "/ref.fa --algo Boostfit --model " + stencil +
                                     " --hyper_param " + (work / "hp.json");
        out = run(boostfit + " --vcf " + calls + " --truth " + d + "/bdgt.vcf.gz --holdout " + holdout + " " +
                      (work / "boost.model") + " 2>&1 >/dev/null && " + py + " " + kFdScripts +
                      "/boostfilter_model.py unseal " + (work / "key.pem") + " " + (work / "boost.model") + " " +
                      (work / "boost.json") + " 2>&1",
                  &st);
        if (st != 0) {
            setupError = "training: " + out;
            return;
        }
        std::filesystem::create_directories(work / "rows");
        out = run("bcftools view -r " + holdout + " " + calls +
                      " | awk 'BEGIN{OFS=\"\\t\"} /^#/{print;next} {$8=($8==\".\"?\"\":$8\";\")\"LABEL=3\"; print}' | bgzip > " +
                      (work / "B.vcf.gz") + " && tabix -p vcf " + (work / "B.vcf.gz") + " && " + boostfit + " --vcf " +
                      (work / "B.vcf.gz") + " --out_mat true " + (work / "rows/m") + " 2>&1 >/dev/null",
                  &st);
        if (st != 0) setupError = "rows: " + out;
    }

    void SetUp() override {
        ASSERT_TRUE(testsupport::dataSetPresent(&ds));
        ASSERT_TRUE(testsupport::toolPresent("bcftools"));
        ASSERT_TRUE(testsupport::toolPresent("openssl"));
        ASSERT_TRUE(testsupport::toolPresent("vcf-validator"));
        ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
        ASSERT_TRUE(testsupport::pythonModulePresent("xgboost"));
        ASSERT_EQ(setupError, "");
        ASSERT_FALSE(calls.empty());
    }

    // Calls of the holdout contig in vcf (the kept ones when `kept`) that the truth holds, and all.
    static std::pair<int, int> truePositives(const std::string& vcf, bool kept) {
        TempDir t;
        run("bcftools view -r " + holdout + (kept ? " -e 'FILTER~\"MLrejected\"'" : "") + " " + vcf + " -Oz -o " +
            (t / "c.vcf.gz") + " && tabix -p vcf " + (t / "c.vcf.gz") + " && bcftools isec -c none -p " + (t / "i") + " " +
            (t / "c.vcf.gz") + " " + ds + "/truth.vcf.gz >/dev/null 2>&1");
        const int tp = std::stoi(run("bcftools view -H " + (t / "i/0002.vcf") + " | wc -l"));
        const int fp = std::stoi(run("bcftools view -H " + (t / "i/0000.vcf") + " | wc -l"));
        return {tp, tp + fp};
    }

    static inline std::string ds, calls, holdout, setupError;
    static inline TempDir work{"boostfilter-dataset"};
};

}  // namespace

TEST_F(BoostfilterDataset, BoostfitsOwnModelScoresUnseenCallsAsPythonDoesAndRaisesPrecision) {
    const std::string out = work / "out.vcf.gz";
    int st = 0;
    const std::string err = run(kFdDriver + " -t 4 -r " + ds + "/ref.fa --interval " + holdout + " --algo Boostfilter -v " +
                                    calls + " -m " + (work / "boost.model") + " " + out + " 2>&1 >/dev/null",
                                &st);
    ASSERT_EQ(st, 0) << err;
    run("bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\t[%GT]\\t%FILTER\\t.\\n' -r " + holdout + " " + calls + " > " +
        (work / "in.tsv"));
    run("bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\t[%GT]\\t%FILTER\\t%INFO/ML_PROB\\n' " + out + " > " +
        (work / "out.tsv"));
    // vcftools' validator finds nothing to say: AC, AF and AN agree with the genotypes as written.
    EXPECT_EQ(run("vcf-validator " + out + " 2>&1"), "");
    const std::string records = run("wc -l < " + (work / "in.tsv"));
    ASSERT_GT(std::stoi(records), 50) << "too few holdout calls to judge";
    const std::string said = run(testsupport::python3() + " " + kFdScripts + "/boostfilter_model.py compare " +
                                 (work / "boost.json") + " " + (work / "rows") + " " + (work / "in.tsv") + " " +
                                 (work / "out.tsv") + " 2>&1");
    EXPECT_NE(said.find("records " + std::to_string(std::stoi(records)) + " differing 0"), std::string::npos) << said;
    const auto [tpBefore, before] = truePositives(calls, false);
    const auto [tpAfter, after] = truePositives(out, true);
    ASSERT_GT(before, 0);
    ASSERT_GT(after, 0) << "every call rejected";
    const double precisionBefore = (double)tpBefore / before, precisionAfter = (double)tpAfter / after;
    EXPECT_GT(precisionAfter, precisionBefore + 0.05)
        << "kept " << tpAfter << "/" << after << " true, before " << tpBefore << "/" << before;
    std::fprintf(stderr, "holdout %s: precision %.3f (%d/%d) -> %.3f (%d/%d)\n", holdout.c_str(), precisionBefore,
                 tpBefore, before, precisionAfter, tpAfter, after);
}
