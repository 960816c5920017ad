// dataset tests: TreeDataset.*
// Treefit and Treefilter end to end on calls that bcftools makes from the small data set: a model
// is trained on half of the larger contigs and applied to the other half, and its scores are
// checked against python3-opencv reading the same forests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "algo/models/model_file.h"
#include "support/test_files.h"

using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

const std::string kDriver = MORVATEL_DRIVER;
// The order matters outside the trainer too: the Python check builds its rows in this same order,
// with the second AD value last, and would feed the forests wrong columns if only one of them
// changed.
const char* kFeatures = "QUAL,DP,MQ,IDV,AD<0>[1]";

// Shares the costly steps among the tests: the calls are made once per data set, the keys once per
// run, and the model and the filtered output on first use. Because those two are built on demand,
// each test can run alone or in any order. The shared state is static, as gtest creates a new
// fixture object for each test.
class TreeDataset : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves quietly when something is absent; SetUp repeats the checks for each test and
        // reports there. The first call also fills ds, on which the paths below are built.
        if (!testsupport::dataSetPresent(&ds) || !testsupport::haveTool("bcftools") || !testsupport::haveTool("openssl"))
            return;
        // Calls of two sets of contigs (alternating down the size order), made once beside the data set.
        const std::string d = ds + ".treefilter";
        // The script checks again under the lock, so that a run that waited does not make them twice.
        const std::string script = work / "make-calls.sh";
        // Sorts the contigs by length and takes the eight largest, ranks 1, 3, 5 and 7 for set a
        // and 2, 4, 6 and 8 for set b, so both get a similar spread of sizes. Files are built
        // under temporary names, and the index is renamed before its data. Renaming calls_b.vcf.gz
        // is the last step, which is why the test at the top can take its presence as proof that
        // both sets are finished.
        writeFile(script,
                  "set -e\n[ -f " + d + "/calls_b.vcf.gz ] && exit 0\nmkdir -p " + d + "\ncd " + d + "\n"
                  "sort -k2,2nr " + ds + "/ref.fa.fai | head -8 | awk '{print $1\"\\t0\\t\"$2 > (NR % 2 ? \"a.bed\" : \"b.bed\")}'\n"
                  "for s in a b; do\n"
                  "  bcftools mpileup -a AD,DP -R $s.bed -f " + ds + "/ref.fa " + ds + "/sample1.bam 2>/dev/null |\n"
                  "    bcftools call -mv -Oz -o calls_$s.tmp.vcf.gz\n"
                  "  tabix -f -p vcf calls_$s.tmp.vcf.gz\n"
                  "  mv calls_$s.tmp.vcf.gz.tbi calls_$s.vcf.gz.tbi\n"
                  "  mv calls_$s.tmp.vcf.gz calls_$s.vcf.gz\n"
                  "done\n");
        int st = 0;
        // The lock makes parallel test processes wait for each other, since they all write to the
        // same directory. Standard error is joined to the output so that a failure can be shown in
        // full.
        const std::string out = run("flock " + ds + ".treefilter.lock sh " + script + " 2>&1", &st);
        if (st != 0) {
            setupError = out;
            return;
        }
        // Set only after the script succeeded; an empty dir is how SetUp recognises an unfinished
        // preparation.
        dir = d;
        keys = std::make_unique<TempDir>();
        run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (*keys / "key.pem") + " -out " + (*keys / "cert.pem") +
                " -subj /CN=model -days 2 2>&1",
            &st);
        // The environment serves two readers: the driver processes started later inherit it, and
        // readModelFile in this process needs the same key to open what they wrote.
        setenv("MORVATEL_MODEL_KEY", (*keys / "key.pem").c_str(), 1);
        setenv("MORVATEL_MODEL_CERT", (*keys / "cert.pem").c_str(), 1);
    }
    // The keys must last until the final test, as models are still opened there. Resetting here
    // removes them before static objects are destroyed.
    static void TearDownTestSuite() { keys.reset(); }

    void SetUp() override {
        ASSERT_TRUE(testsupport::dataSetPresent(&ds));
        ASSERT_TRUE(testsupport::toolPresent("bcftools"));
        ASSERT_TRUE(testsupport::toolPresent("openssl"));
        // Compared with the empty string rather than tested for emptiness, so that a failure
        // prints the script's own output.
        ASSERT_EQ(setupError, "");
        ASSERT_FALSE(dir.empty());
    }

    // The extra text goes in as further top-level members and must start with a comma. Without it
    // the result ends in 40 and two closing braces, and the parameter error test cuts exactly that
    // ending to insert its own presets.
    std::string params(const std::string& model, const std::string& extra = "") const {
        return std::string("{\"TruthVCF\":\"") + ds + "/truth.vcf.gz\",\"InputVCF\":\"" + dir +
               "/calls_a.vcf.gz\",\"Model_Params_File\":\"" + model + "\",\"Features\":\"" + kFeatures +
               "\",\"Preset_Params\":{\"max_num_of_tree_in_the_forest\":40}" + extra + "}";
    }

    // Runs the driver; its standard output, with the exit status in *st.
    static std::string driver(const std::string& args, int* st, std::string* err = nullptr) {
        // Standard error goes to a file so that the returned text is standard output alone. It is
        // read back before the temporary directory goes out of scope.
        TempDir t;
        const std::string out = run(kDriver + " " + args + " 2>" + (t / "err"), st);
        if (err) *err = readFile(t / "err");
        return out;
    }

    // The trained model, made once for the tests that apply it.
    const std::string& model() {
        // The path is set before training starts, so a failed training is reported once and not
        // tried again by each later caller.
        static std::string path;
        if (path.empty()) {
            path = work / "rf.model";
            writeFile(work / "A.json", params(path));
            int st = 0;
            std::string err;
            driver("-t 8 -r " + ds + "/ref.fa --algo Treefit -p " + (work / "A.json"), &st, &err);
            EXPECT_EQ(st, 0) << err;
        }
        return path;
    }

    // The model applied to the other contigs' calls at 8 threads, made once; *said is its output.
    const std::string& filtered(std::string* said = nullptr) {
        // The text is kept along with the path, because a later caller may ask for the output of a
        // run that is not repeated.
        static std::string path, stdoutText;
        if (path.empty()) {
            path = work / "out.vcf.gz";
            int st = 0;
            std::string err;
            stdoutText = driver("-t 8 -r " + ds + "/ref.fa --algo Treefilter -v " + dir + "/calls_b.vcf.gz -m " + model() +
                                    " " + path,
                                &st, &err);
            EXPECT_EQ(st, 0) << err;
        }
        if (said) *said = stdoutText;
        return path;
    }

    // Opens the sealed file and returns the JSON without the header line, so comparing two models
    // does not depend on what their headers say.
    static std::string body(const std::string& modelPath) {
        std::string header, b;
        EXPECT_TRUE(readModelFile(modelPath, header, b)) << modelPath;
        return b;
    }

    static inline std::string ds, dir, setupError;
    static inline std::unique_ptr<TempDir> keys;
    // Created before any test starts and shared by all of them, so file names in it must differ
    // unless overwriting is intended.
    static inline TempDir work{"treedataset"};
};

// Any count of several workers; one worker trains a forest of its own kind (tested on a small
// fixture).
TEST_F(TreeDataset, TrainingGivesTheSameModelAtAnyThreadCount) {
    const std::string b8 = body(model());
    ASSERT_NE(b8, "");
    for (const char* t : {"2", "8"}) {
        const std::string m = work / (std::string("rf_t") + t + ".model");
        // Each run writes a model of its own. The tuning report is asked for here but not for the
        // first model, so equality also shows that the report leaves training unchanged.
        writeFile(work / "again.json", params(m, ",\"Tuning_Info\":\"" + (work / "tuning.txt") + "\""));
        int st = 0;
        std::string err;
        driver(std::string("-t ") + t + " -r " + ds + "/ref.fa --algo Treefit -p " + (work / "again.json"), &st, &err);
        ASSERT_EQ(st, 0) << err;
        // Compared inside EXPECT_TRUE so that a mismatch prints one short message and not two
        // whole forests.
        EXPECT_TRUE(body(m) == b8) << "-t " << t << " trained another model";
    }
    const nlohmann::json j = nlohmann::json::parse(b8);
    for (const char* type : {"SNP", "INDEL"}) {
        // The parameters give one list for both types; the model stores it under each type.
        EXPECT_EQ(j["Models"][type]["Features"], kFeatures);
        EXPECT_EQ(j["Models"][type]["ModelType"], "RF");
        EXPECT_TRUE(j["Models"][type]["cutoff"].is_number());
    }
    const std::string tuning = readFile(work / "tuning.txt");
    EXPECT_NE(tuning.find("use surrogates: 1 (OpenCV 4 trains random trees without surrogates: off)"), std::string::npos);
    EXPECT_NE(tuning.find("*******Best cutoff chosen is "), std::string::npos);
}

// Python reading the unsealed forests with OpenCV: for every output record the features
// computed from bcftools query, the forest's votes, the model's decision; and the AUC of the
// scores and of sklearn's random forest trained on the same rows.
const char* kOracle = R"PY(
import json, sys, math, cv2, numpy as np
from sklearn.ensemble import RandomForestClassifier
from sklearn.metrics import roc_auc_score
body = json.load(open(sys.argv[1]))
MISSING = np.finfo(np.float32).max
def rows(path):
    out = []
    for line in open(path):
        q, dp, mq, idv, ad, ref, alt, prob, filt, key = line.rstrip("\n").split("\t")
        num = lambda t: float("nan") if t == "." else float(t)
        ads = ad.split(",")
        f = [0.0 if q == "." else float(q), num(dp), num(mq), num(idv), num(ads[1]) if len(ads) > 1 and ads[1] != "." else float("nan")]
        t = "SNP" if len(ref) == 1 and len(alt) == 1 else "INDEL"
        out.append((t, [MISSING if math.isnan(v) else v for v in f], prob, filt, key))
    return out
truth = set(open(sys.argv[4]).read().split())
forests = {}
for t in ("SNP", "INDEL"):
    fs = cv2.FileStorage(body["Models"][t]["RF"], cv2.FILE_STORAGE_READ | cv2.FILE_STORAGE_MEMORY)
    rt = cv2.ml.RTrees_create(); rt.read(fs.getNode("my_model"))
    forests[t] = (rt, np.float32(body["Models"][t]["cutoff"]))
bad = 0; scores = []; labels = []; tp_kept = fp_rejected = tp = fp = 0
for t, f, prob, filt, key in rows(sys.argv[2]):
    rt, cut = forests[t]
    v = rt.getVotes(np.array([f], dtype=np.float32), 0)
    p = v[1][list(v[0]).index(1)] / v[1].sum()
    rejected = "MLrejected" in filt.split(";")
    if "%.2f" % float(np.float32(p)) != "%.2f" % float(prob) or rejected != (not np.float32(p) > cut):
        bad += 1
        if bad < 5: print("mismatch", key, f, p, prob, filt)
    y = 1 if key in truth else 0
    scores.append(p); labels.append(y)
    tp += y; fp += 1 - y; tp_kept += y and not rejected; fp_rejected += (1 - y) and rejected
print("bad", bad)
print("records", len(scores))
print("tp_kept %d of %d, fp_rejected %d of %d" % (tp_kept, tp, fp_rejected, fp))
train = rows(sys.argv[3])
train_truth = set(open(sys.argv[5]).read().split())
sk = {}
for t in ("SNP", "INDEL"):
    X = np.array([f for tt, f, *_ in train if tt == t], dtype=np.float32)
    Y = np.array([1 if k in train_truth else 0 for tt, f, p, fl, k in train if tt == t])
    sk[t] = RandomForestClassifier(n_estimators=100, random_state=0, n_jobs=1).fit(X, Y)
test = rows(sys.argv[2])
skscores = [0.0] * len(test)
for t in ("SNP", "INDEL"):
    idx = [i for i, r in enumerate(test) if r[0] == t]
    if idx:
        p = sk[t].predict_proba(np.array([test[i][1] for i in idx], dtype=np.float32))[:, 1]
        for i, v in zip(idx, p): skscores[i] = v
print("auc %.4f sklearn %.4f" % (roc_auc_score(labels, scores), roc_auc_score(labels, skscores)))
)PY";

// Compares the filter with a second reader of the same forests. Counts and summary are checked
// first, then the unsealed model, the feature tables and the truth keys go to the Python script.
// It recomputes each score as the share of votes for class 1, so 30 votes of 40 give 0.75,
// compares it at the two decimals of ML_PROB, and takes the decision from the unrounded share,
// where a value equal to the cutoff is rejected.
TEST_F(TreeDataset, FilterScoresAsOpenCvReadsTheForests) {
    ASSERT_TRUE(testsupport::pythonModulePresent("cv2"));
    ASSERT_TRUE(testsupport::pythonModulePresent("sklearn"));
    const std::string m = model();
    const std::string in = dir + "/calls_b.vcf.gz";
    std::string said;
    const std::string out = filtered(&said);
    int st = 0;
    // The order of the redirections counts: errors go to the captured pipe first, then the records
    // are thrown away. An empty result means bcftools had nothing to complain about.
    EXPECT_EQ(run("bcftools view " + out + " 2>&1 >/dev/null"), "");
    const int records = std::stoi(run("bcftools view -H " + out + " | wc -l"));
    const int rejected = std::stoi(run("bcftools view -H -i 'FILTER~\"MLrejected\"' " + out + " | wc -l"));
    ASSERT_GT(records, 100);
    // Rejected records are marked and stay in the file, so the input and output counts must agree.
    EXPECT_EQ(records, std::stoi(run("bcftools view -H " + in + " | wc -l")));
    EXPECT_NE(said.find("Output File " + out + " is produced\n"), std::string::npos) << said;
    char summary[160];
    // The rate passes through float before it is printed, so that its last digits are rounded as
    // in the driver's summary.
    std::snprintf(summary, sizeof summary, "Total predicted positive cases: %d, out of total %d records. The rate is %f",
                  records - rejected, records, (double)(float)((double)(records - rejected) / records));
    EXPECT_NE(said.find(summary), std::string::npos) << said;

    // The scores and decisions of every record, as OpenCV's own reader gives them.
    writeFile(work / "body.json", body(m));
    writeFile(work / "oracle.py", kOracle);
    // Ten columns, in the order the script unpacks them. The backslashes are doubled so that
    // bcftools, and not the C++ compiler, turns them into tabs. The last column joins contig,
    // position and alleles into the key that is looked up among the truth keys.
    const std::string q = "bcftools query -f '%QUAL\\t%INFO/DP\\t%INFO/MQ\\t%INFO/IDV\\t[%AD]\\t%REF\\t%ALT\\t%INFO/ML_PROB\\t%FILTER\\t%CHROM:%POS:%REF:%ALT\\n' ";
    run(q + out + " > " + (work / "b.tsv"));
    // The training calls carry no score and no mark, so dots fill those two columns and the same
    // row reader serves both tables.
    run("bcftools query -f '%QUAL\\t%INFO/DP\\t%INFO/MQ\\t%INFO/IDV\\t[%AD]\\t%REF\\t%ALT\\t.\\t.\\t%CHROM:%POS:%REF:%ALT\\n' " + dir + "/calls_a.vcf.gz > " + (work / "a.tsv"));
    // Keeps the calls that the truth set also holds with the same alleles, written from the call
    // file. Their keys are the positives; every other call counts as false.
    for (const char* s : {"a", "b"})
        run("bcftools isec -n=2 -w1 -c none " + dir + "/calls_" + s + ".vcf.gz " + ds +
            "/truth.vcf.gz 2>/dev/null | bcftools query -f '%CHROM:%POS:%REF:%ALT\\n' > " + (work / (std::string(s) + ".truth")));
    // The script takes its arguments by position: model, test rows, training rows, test truth,
    // training truth. Swapping the two sets would score the calls the forest was trained on.
    const std::string o = run(testsupport::python3() + " " + (work / "oracle.py") + " " + (work / "body.json") + " " +
                                  (work / "b.tsv") + " " + (work / "a.tsv") + " " + (work / "b.truth") + " " +
                                  (work / "a.truth") + " 2>&1",
                              &st);
    ASSERT_EQ(st, 0) << o;
    EXPECT_NE(o.find("bad 0\n"), std::string::npos) << o;
    double auc = 0, skauc = 0;
    const size_t a = o.find("auc ");
    // Must stop the test when the line is missing, because the offset is added to a pointer next.
    ASSERT_NE(a, std::string::npos) << o;
    std::sscanf(o.c_str() + a, "auc %lf sklearn %lf", &auc, &skauc);
    // Printed on success too, so the kept and rejected counts can be followed from run to run.
    std::printf("%s", o.c_str());
    // Both values start at 0, so a line that could not be parsed fails here instead of passing the
    // comparison below as 0 against 0.
    EXPECT_GT(auc, 0.7) << o;
    // The second forest is trained by scikit-learn on the same rows, which ties the expected
    // quality to the data and not to a fixed number alone.
    EXPECT_NEAR(auc, skauc, 0.02) << o;

}

TEST_F(TreeDataset, FilterKeepsEveryValueAndIsStable) {
    const std::string m = model(), out = filtered(), in = dir + "/calls_b.vcf.gz";
    int st = 0;
    std::string err;
    // Without the model's two marks, input and output hold the same values; filtering the output
    // again changes nothing; one thread writes the same records.
    const std::string values = "bcftools annotate -x INFO/ML_PROB,FILTER/MLrejected ";
    // Sorted: the output follows the reference's contig order, the input bcftools' region order.
    const std::string cols = " | bcftools query -f '%CHROM\\t%POS\\t%ID\\t%REF\\t%ALT\\t%QUAL\\t%INFO\\t[%GT:%PL:%DP:%AD]\\n' | sort";
    // FILTER itself is not among the compared columns, because scoring writes PASS where a call
    // had a dot. The two added marks are stripped, and everything else must match as text.
    EXPECT_TRUE(run("bcftools view " + in + cols) == run(values + out + cols)) << "a value changed";
    const std::string again = work / "again.vcf.gz", one = work / "one.vcf.gz";
    // Takes the first output as its input. The old ML_PROB is replaced and not repeated, and an
    // earlier MLrejected stays, so the second pass has to reproduce the records.
    driver("-t 8 -r " + ds + "/ref.fa --algo Treefilter -v " + out + " -m " + m + " " + again, &st, &err);
    ASSERT_EQ(st, 0) << err;
    driver("-t 1 -r " + ds + "/ref.fa --algo Treefilter -v " + in + " -m " + m + " " + one, &st, &err);
    ASSERT_EQ(st, 0) << err;
    // Headers are left out, so the comparison covers the records alone.
    const std::string records8 = run("bcftools view -H " + out);
    EXPECT_TRUE(run("bcftools view -H " + again) == records8) << "filtering twice changed records";
    EXPECT_TRUE(run("bcftools view -H " + one) == records8) << "-t 1 wrote other records";
}

TEST_F(TreeDataset, TreefitParameterErrors) {
    const std::string ok = params(work / "x.model");
    const std::string truth = ds + "/truth.vcf.gz", calls = dir + "/calls_a.vcf.gz";
    struct Case {
        const char* what;
        std::string json;
        const char* message;
    };
    // Cases that start from ok cut its tail and write a new one: dropping two characters removes
    // both closing braces and lets a preset be added, dropping four also removes the 40, so that
    // the tree count becomes 0. The unknown field takes the place of QUAL at the head of the
    // feature list. The other cases are written out in full, each with just enough keys to reach
    // the check it names.
    const std::vector<Case> cases = {
        {"not JSON", "{\"TruthVCF\":", "Treefit: parameter file "},
        {"not an object", "[1,2]", "Missing required inputs in Model Parameters File."},
        {"no InputVCF", "{\"TruthVCF\":\"" + truth + "\"}", "Missing required inputs in Model Parameters File."},
        {"pair count", "{\"TruthVCF\":\"" + truth + "," + truth + "\",\"InputVCF\":\"" + calls + "\"}",
         "Treefit: Number of thruth VCF files do not match number of training VCF files."},
        {"no pair", "{\"TruthVCF\":\"\",\"InputVCF\":\"\"}", "Treefit: no pair of truth and input VCF files"},
        {"TruthVCF not a string", "{\"TruthVCF\":1,\"InputVCF\":\"" + calls + "\"}", "type must be string, but is number"},
        {"no model file", "{\"TruthVCF\":\"" + truth + "\",\"InputVCF\":\"" + calls + "\",\"Features\":\"QUAL\"}",
         "Treefit: Please provide a path to output model file by adding Model_Params_File."},
        {"FeaturesSNP alone", "{\"TruthVCF\":\"" + truth + "\",\"InputVCF\":\"" + calls +
                                  "\",\"Model_Params_File\":\"" + (work / "x.model") + "\",\"FeaturesSNP\":\"QUAL\"}",
         "Treefit: Features should be specified in Model Parameters File."},
        {"use_surrogates as a number", ok.substr(0, ok.size() - 2) + ",\"use_surrogates\":0}}", "type must be boolean"},
        {"Training_Percentage 0", ok.substr(0, ok.size() - 2) + ",\"Training_Percentage\":0}}",
         "Treefit: Training_Percentage must be above 0"},
        {"no trees", ok.substr(0, ok.size() - 4) + "0}}", "Treefit: max_num_of_tree_in_the_forest must lie in 1.."},
        {"unknown field", std::string(ok).replace(ok.find("QUAL,"), 5, "XQ,"),
         "Unknown info field XQ. Please use Morvatel Vantor tumor/normal vcf as input."},
    };
    for (const Case& c : cases) {
        // The file is rewritten for each case, so the cases must run one after another.
        writeFile(work / "bad.json", c.json);
        int st = 0;
        std::string err;
        driver("-r " + ds + "/ref.fa --algo Treefit -p " + (work / "bad.json"), &st, &err);
        // Status and message are both checked: a message followed by a normal exit would pass
        // unnoticed in a script.
        EXPECT_NE(st, 0) << c.what;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ":\n" << err;
    }
    // Checked once after the whole loop: a refused run may not leave a model behind, whichever
    // case it was.
    EXPECT_FALSE(std::filesystem::exists(work / "x.model"));
    struct Args {
        std::string args;
        const char* message;
    };
    // The parameters are valid here, so a failure in the cases below comes from the command line.
    writeFile(work / "good.json", ok);
    // Building this list already needs the trained model, since several cases must get past the
    // model check to reach the one they test. With neither calls nor model given, the missing VCF
    // is the one reported.
    const std::vector<Args> argCases = {
        {"--algo Treefit", "Treefit: no param file available"},
        {"--algo Treefit -p " + (work / "good.json") + " --bogus 1", "Treefit: unknown option"},
        {"--algo Treefit -p " + (work / "good.json") + " extra", "Treefit: extra argument"},
        {"--algo Treefilter -v " + calls + " -m " + (work / "missing.model") + " out.vcf.gz", "Treefilter: Cannot access the model file"},
        {"--algo Treefilter -v " + calls + " -m " + model(), "Treefilter:missing output file"},
        {"--algo Treefilter -v " + calls + " -m " + model() + " a.vcf.gz b.vcf.gz", "Treefilter: extra argument after output"},
        {"--algo Treefilter " + (work / "o.vcf.gz"), "Treefilter: no vcf file for analysis"},
        {"--algo Treefilter -v " + calls + " " + (work / "o.vcf.gz"), "Treefilter: no model file is provided"},
    };
    for (const Args& c : argCases) {
        int st = 0;
        std::string err;
        driver("-r " + ds + "/ref.fa " + c.args, &st, &err);
        EXPECT_NE(st, 0) << c.args;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args << ":\n" << err;
    }
}

TEST_F(TreeDataset, RecordsNoShardReachesAreNotLostSilently) {
    // A record on a contig the reference lacks: refused without an interval list, counted with one.
    const std::string v = work / "extra.vcf";
    // Declares the contig zzz in the header, copies three real records and appends two more
    // renamed to zzz. They come last so that each contig stays in one block, as tabix requires.
    // Compression adds .gz to the name, which is why the later commands append it to v.
    run("bcftools view -h " + dir + "/calls_b.vcf.gz | sed 's/^#CHROM/##contig=<ID=zzz,length=1000>\\n#CHROM/' > " + v +
        " && { bcftools view -H " + dir + "/calls_b.vcf.gz 2>/dev/null | head -3; } >> " + v + " && bcftools view -H " + dir +
        "/calls_b.vcf.gz 2>/dev/null | head -2 | awk 'BEGIN{OFS=\"\\t\"}{$1=\"zzz\"; print}' >> " + v + " && bgzip -f " + v +
        " && tabix -f -p vcf " + v + ".gz");
    int st = 0;
    std::string err;
    // Without intervals the whole reference is covered, so records on a contig it lacks would be
    // missing from the output; the run has to stop and give their number.
    driver("-r " + ds + "/ref.fa --algo Treefilter -v " + v + ".gz -m " + model() + " " + (work / "lost.vcf.gz"), &st, &err);
    EXPECT_EQ(st, 1);
    EXPECT_NE(err.find("has 2 records on contig zzz, which the reference does not hold"), std::string::npos) << err;
    const std::string first = run("bcftools view -H " + dir + "/calls_b.vcf.gz 2>/dev/null | head -1 | cut -f1,2");
    const std::string bed = work / "one.bed";
    // Uses the contig name up to the tab and an end far beyond the contig, so the interval covers
    // all of it and the three real records stay inside.
    writeFile(bed, first.substr(0, first.find('\t')) + "\t0\t1000000000\n");
    driver("-r " + ds + "/ref.fa --interval " + bed + " --algo Treefilter -v " + v + ".gz -m " + model() + " " +
               (work / "kept.vcf.gz"),
           &st, &err);
    EXPECT_EQ(st, 0) << err;
    // The same two records are now left out by the user's choice of intervals, so the run succeeds
    // but still reports how many there were.
    EXPECT_NE(err.find("Treefilter: 2 records of " + v + ".gz outside the intervals are left out of the output"),
              std::string::npos)
        << err;
}

}  // namespace
