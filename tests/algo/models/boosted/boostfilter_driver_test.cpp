// Boostfilter through the driver on the fixture call set (tests/data/boost), with models that
// python3-xgboost trains on Boostfit's rows of it (boostfilter_model.py): every record's class and
// ML_PROB against python3-xgboost's prediction of its row, the values bcftools reads before and
// after, the same records at any thread count and shard size, filtering twice, and the
// construction errors.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "algo/models/boosted/boost_encoders.h"
#include "algo/models/model_file.h"
#include "support/sealed_model.h"
#include "support/test_files.h"

using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Runs the driver as a child process and judges it by exit status, stderr text and what bcftools,
// grep and awk read from its output. The fixture makes one sealed model for the suite: key pair,
// labelled calls, Boostfit rows, training and sealing, in that order, because the later steps read
// the files of the earlier ones. The tests share that model and its plain JSON document without
// changing them, derive variants under other names, and write outputs to a directory of their own.
// Several comparisons carry a count or size check beside them, so that two empty results cannot
// pass as agreement.
const std::string kBfDriver = MORVATEL_DRIVER;
const std::string kBfData = std::string(MORVATEL_TEST_DATA);
const std::string kBfRef = kBfData + "/bam/ref.fa";
const std::string kBfCalls = kBfData + "/boost/calls.vcf.gz";
const std::string kBfScript = kBfData + "/../algo/models/boosted/boostfilter_model.py";
// The single quotes are for the shell and the doubled backslashes leave \t and \n for bcftools to
// expand. Seven columns come out, ML_PROB last, which the input query of the first test matches
// with a literal dot.
const char kQuery[] = "'%CHROM\\t%POS\\t%REF\\t%ALT\\t[%GT]\\t%FILTER\\t%INFO/ML_PROB\\n'";

struct BfRun {
    int status = 0;
    std::string err;
};

// q/c per column of a column list, as the trainer declares them.
std::string columnTypes(const std::vector<std::string>& names) {
    std::string t;
    for (const std::string& n : names) {
        bool c = false;
        // A name is categorical when it equals an entry of the encoder's own list, so the types
        // given to the trainer follow that list and cannot drift from it.
        for (const std::string& k : BoostmodelData::categoricalFeatureNames) c = c || k == n;
        // The comma goes in only once t has content: a numeric, a categorical and another numeric
        // name give "q,c,q", and an empty list gives "".
        t += std::string(t.empty() ? "" : ",") + (c ? "c" : "q");
    }
    return t;
}

// The suite setup returns at the first step that fails and leaves model empty. SetUp then fails
// each test on that empty path, so a broken toolchain shows up as a clear message instead of a row
// of driver errors.
class BoostfilterDriver : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        int st = 0;
        // A self-signed pair is enough here: the model is sealed and opened with files of the same
        // run. -nodes leaves the key without a passphrase, so nothing prompts for one.
        run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (dir / "key.pem") + " -out " + (dir / "cert.pem") +
                " -subj /CN=model -days 2 2>&1",
            &st);
        if (st != 0) return;
        // Set in the test process before the first seal() call; the driver runs started later
        // inherit both variables through their environment.
        setenv("MORVATEL_MODEL_KEY", (dir / "key.pem").c_str(), 1);
        setenv("MORVATEL_MODEL_CERT", (dir / "cert.pem").c_str(), 1);
        // Every record of `all` is labelled, so Boostfit writes a row for each; an SNP joins the
        // two INDELs at chrA:10000.
        run("zcat " + kBfCalls +
                " | awk 'BEGIN{OFS=\"\\t\"} /^#/{print;next} {gsub(/;?LABEL=[^;]*/,\"\",$8); $8=($8==\"\"?\"\":$8\";\")\"LABEL=3\";"
                " if($1==\"chrA\"&&$2==130)snp=$0; print; if($1==\"chrA\"&&$2==10000&&!done){done=1; split(snp,f,\"\\t\");"
                " f[2]=10000; f[4]=\"G\"; s=f[1]; for(i=2;i<=10;i++)s=s\"\\t\"f[i]; print s}}' | bgzip > " +
                all + " && tabix -p vcf " + all + " 2>&1",
            &st);
        if (st != 0) return;
        // The ID is the one the fixture calls carry. Models trained later take the same fixture-1,
        // otherwise Boostfilter refuses the calls for a different model ID.
        stencil = seal("stencil.model", R"({"model_ID":"fixture-1","algo_name":"Orbisect","algo_param":""})");
        // An empty object for each kind: the file is there and parses, but sets no hyperparameter.
        writeFile(dir / "hp.json", R"({"SNP":{},"INDEL":{}})");
        const std::string boostfit = kBfDriver + " -t 4 -r " + kBfRef + " --algo Boostfit --model " + stencil + " -h " +
                                     (dir / "hp.json") + " --out_mat true";
        std::filesystem::create_directories(dir / "labelled");
        std::filesystem::create_directories(dir / "rows");
        // Two sets of rows with separate uses: those under labelled come from the calls with their
        // own labels and train the models, those under rows come from the fully labelled copy and
        // are what the comparison script predicts from.
        for (const auto& [input, rows] : {std::pair{kBfCalls, dir / "labelled/m"}, std::pair{all, dir / "rows/m"}}) {
            // The order of the redirections matters: stderr is first pointed at the captured pipe,
            // then stdout is discarded. The other way round both would be lost and the failure
            // message below would be empty.
            const std::string said = run(boostfit + " -v " + input + " " + rows + " 2>&1 >/dev/null", &st);
            if (st != 0) {
                std::fprintf(stderr, "Boostfit rows of %s: %s\n", input.c_str(), said.c_str());
                return;
            }
        }
        doc = train("doc.json", "--id fixture-1");
        if (!doc.empty()) model = seal("boost.model", readFile(doc));
    }

    // A document of models trained on the labelled rows; "" when training failed.
    static std::string train(const std::string& name, const std::string& opts) {
        // The document goes into the suite's directory, so a name used by one test must not be
        // that of another document still needed, doc.json above all.
        const std::string out = dir / name;
        int st = 0;
        const std::string said =
            run(testsupport::python3() + " " + kBfScript + " train " + (dir / "labelled/m.SNP.train") + " " +
                    (dir / "labelled/m.INDEL.train") + " " + columnTypes(BoostmodelData::defaultSnpFeatures()) + " " +
                    columnTypes(BoostmodelData::defaultIndelFeatures()) + " " + out + " " + opts + " 2>&1",
                &st);
        // A non-fatal check, because ASSERT macros need a function returning void. The caller has
        // to test for the empty string before it reads the document.
        EXPECT_EQ(st, 0) << said;
        return st == 0 ? out : "";
    }

    // Writes the JSON under a one-line plain header and returns the path even when writing failed;
    // the failed expectation is then the first sign. Like train(), it writes to the shared
    // directory: sealing under boost.model again would change the model for the tests that follow.
    static std::string seal(const std::string& name, const std::string& json) {
        const std::string path = dir / name;
        EXPECT_TRUE(writeModelFile(path, "#test model\n", json));
        return path;
    }

    // A fatal failure here keeps the test body from running. A missing tool is a failure and not a
    // skip, so a machine without xgboost or bcftools cannot report success.
    void SetUp() override {
        ASSERT_TRUE(testsupport::toolPresent("openssl"));
        ASSERT_TRUE(testsupport::toolPresent("bcftools"));
        ASSERT_TRUE(testsupport::toolPresent("bgzip"));
        ASSERT_TRUE(testsupport::toolPresent("tabix"));
        ASSERT_TRUE(testsupport::pythonModulePresent("xgboost"));
        ASSERT_FALSE(model.empty()) << "the fixture model was not made";
    }

    static BfRun driver(const std::string& args) {
        BfRun r;
        TempDir t;
        // Stdout is thrown away and stderr goes through a file, which gives the caller the exit
        // status and the messages of the same run. The file is read before its temporary directory
        // goes out of scope.
        run(kBfDriver + " " + args + " >/dev/null 2>" + (t / "err"), &r.status);
        r.err = readFile(t / "err");
        return r;
    }

    static BfRun boostfilter(const std::string& input, const std::string& modelFile, const std::string& out,
                             const std::string& driverOpts = "-t 4") {
        // Driver options stand before --algo and the output path comes last, as the positional
        // argument of the algorithm.
        return driver(driverOpts + " -r " + kBfRef + " --algo Boostfilter -v " + input + " -m " + modelFile + " " + out);
    }

    static std::string query(const std::string& vcf) { return run("bcftools query -f " + std::string(kQuery) + " " + vcf); }

    // Declared before `all`, whose initializer uses it: static members are initialized in the
    // order of their definitions, so swapping the two would build a path from a directory that
    // does not exist yet.
    static inline TempDir dir{"boostfilter-fixture"};
    static inline std::string all = dir / "all.vcf.gz";
    // doc is the plain JSON that tests parse and edit, model is the same text sealed for the
    // driver, and stencil serves only the Boostfit runs.
    static inline std::string stencil, doc, model;
    // GoogleTest builds a new fixture object for each test, so this directory starts empty, which
    // the checks that no output exists depend on.
    TempDir tmp;
};

}  // namespace

// Boostfilter and the script start from the same records: the driver computes its features and
// predictions itself, the script predicts from the rows Boostfit wrote for them. An agreement
// therefore covers feature order, row order and the tree evaluation together.
TEST_F(BoostfilterDriver, EveryRecordTakesPythonsPredictionOfItsRow) {
    const std::string out = tmp / "out.vcf.gz";
    const BfRun r = boostfilter(all, model, out, "-t 8");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Output File " + out + " is produced"), std::string::npos) << r.err;
    for (const char* timer : {"collect_data:", "write_data:", "predict:", "get_predict:", "write_vcf:"})
        EXPECT_NE(r.err.find(timer), std::string::npos) << timer;
    // The dot stands where the output query has ML_PROB, so both tables have the same seven
    // columns and the script can read them alike.
    run("bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\t[%GT]\\t%FILTER\\t.\\n' " + all + " > " + (tmp / "in.tsv"));
    run("bcftools query -f " + std::string(kQuery) + " " + out + " > " + (tmp / "out.tsv"));
    const std::string said = run(testsupport::python3() + " " + kBfScript + " compare " + doc + " " + (dir / "rows") +
                                 " " + (tmp / "in.tsv") + " " + (tmp / "out.tsv") + " 2>&1");
    // 269 is the 268 fixture records plus the SNP copied to chrA:10000. Asking for the count as
    // well as for zero differences catches records that were dropped.
    EXPECT_NE(said.find("records 269 differing 0"), std::string::npos) << said;
    // The SNP and the two INDELs at one position each keep their own row's decision.
    const std::string at = run("bcftools query -r chrA:10000 -f '%REF %ALT %INFO/ML_PROB\\n' " + out);
    EXPECT_EQ(testsupport::splitLines(at).size(), 3u) << at;
    // ML_PROB with two decimals, and classes of every kind on this set.
    const std::string text = run("zcat " + out + " | grep -v '^#'");
    // Counts the records whose value is not a 0 or 1, a point and exactly two digits:
    // "ML_PROB=0.07;" fits, "ML_PROB=0.071" does not. grep exits with 1 when it counts nothing,
    // which is why the printed number is compared.
    EXPECT_EQ(run("zcat " + out + " | grep -v '^#' | grep -vcE 'ML_PROB=[01]\\.[0-9][0-9]([;[:space:]]|$)'"), "0\n");
    // Header lines were removed from text, so the FILTER declaration cannot satisfy this; at least
    // one record was really rejected.
    EXPECT_NE(text.find("MLrejected"), std::string::npos);
}

TEST_F(BoostfilterDriver, ValuesOtherThanTheDecisionAreKept) {
    const std::string out = tmp / "out.vcf.gz";
    ASSERT_EQ(boostfilter(kBfCalls, model, out).status, 0);
    // These are the fields a decision may touch: PASS gives way to a rejection, the genotype may
    // be rewritten and AC follows it. They are removed from both sides, and the two marks that
    // Boostfilter adds are removed from the output only.
    const std::string strip = "bcftools annotate -x FILTER/PASS,FORMAT/GT,INFO/AC";
    const std::string before = run(strip + " " + kBfCalls + " | bcftools view -H");
    const std::string after = run(strip + ",INFO/ML_PROB,FILTER/MLrejected " + out + " | bcftools view -H");
    // Should bcftools fail on both sides, two empty texts would compare equal; the size rules that
    // out.
    EXPECT_GT(before.size(), 10000u);
    // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not both call
    // sets.
    EXPECT_TRUE(before == after) << "values changed";
    // GT changes only where the class asks for it, and then to 0/1 or 1/1.
    run("bcftools query -f '[%GT]\\n' " + kBfCalls + " > " + (tmp / "gt.in"));
    run("bcftools query -f '[%GT]\\t%FILTER\\n' " + out + " > " + (tmp / "gt.out"));
    // The pasted columns are the old genotype, the new genotype and the filter. awk keeps the
    // records where the first two differ, and cut leaves only the distinct new genotypes.
    const std::string changed = run("paste " + (tmp / "gt.in") + " " + (tmp / "gt.out") + " | awk '$1!=$2' | cut -f2 | sort -u");
    // Without a rewritten genotype the loop below would check nothing.
    EXPECT_FALSE(changed.empty());
    for (const std::string& g : testsupport::splitLines(changed)) EXPECT_TRUE(g == "0/1" || g == "1/1") << g;
    // AC follows the genotype where it changed (as bcftools counts it), and stays as read elsewhere.
    // The fixture's "1/2" calls over one ALT, which bcftools cannot count, are never rewritten.
    const std::string sites = "bcftools view -e 'GT=\"1/2\"' ";
    const std::string values = "bcftools query -f '[%GT]\\t%INFO/AC\\n' ";
    // The same filter on input and output drops the same sites, because a rewrite gives 0/1 or 1/1
    // and a 1/2 call stays 1/2. That keeps the three files aligned line by line for paste.
    run(sites + kBfCalls + " | " + values + " > " + (tmp / "ac.in"));
    run(sites + out + " | " + values + " > " + (tmp / "ac.out"));
    // fill-tags counts AC again from the genotypes in the output, which gives an expected value
    // that does not come from the driver.
    run(sites + out + " | bcftools +fill-tags -- -t AC | bcftools query -f '%INFO/AC\\n' > " + (tmp / "ac.count"));
    const std::string rows =
        run("paste " + (tmp / "ac.in") + " " + (tmp / "ac.out") + " " + (tmp / "ac.count"));
    int rewritten = 0;
    for (const std::string& r : testsupport::splitLines(rows)) {
        std::vector<std::string> f;
        // Splits on tabs by hand into old GT, old AC, new GT, new AC and the recount. The last
        // piece has no tab after it and ends the loop: "1/1, 2, 0/1, 1, 1" is a rewritten record
        // whose new AC of 1 equals the recount.
        for (size_t at = 0;;) {
            const size_t tab = r.find('\t', at);
            f.push_back(r.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        // A short line means that the three tables have different lengths; stopping here keeps the
        // indexing below within f.
        ASSERT_EQ(f.size(), 5u) << r;
        if (f[0] != f[2]) {
            // A record without AC does not gain one.
            ++rewritten;
            EXPECT_EQ(f[3], f[1] == "." ? "." : f[4]) << r;
        } else {
            EXPECT_EQ(f[1], f[3]) << r;
        }
    }
    EXPECT_GT(rewritten, 0);
}

// A call set of two samples whose first sample has no call at any site (its column all missing,
// the calls in the second): whatever the class, the first sample's genotype stays "./." and the
// second sample's column is written as read.
TEST_F(BoostfilterDriver, MissingFirstSampleGenotypeIsNotCalled) {
    const std::string two = tmp / "two.vcf.gz", out = tmp / "out.vcf.gz";
    int st = 0;
    // The header gains a second sample, S2. In each record the old column moves to field 11 and
    // field 10 becomes "./." with ":." for each further FORMAT key, so GT:AD:DP gives "./.:.:.".
    // This needs GT as the first key.
    run("zcat " + kBfCalls +
            " | awk 'BEGIN{OFS=\"\\t\"} /^##/{print;next} /^#CHROM/{print $0\"\\tS2\";next}"
            " {n=split($9,k,\":\"); m=\"./.\"; for(i=2;i<=n;i++)m=m\":.\"; $11=$10; $10=m; print}' | bgzip > " +
            two + " && tabix -p vcf " + two + " 2>&1",
        &st);
    ASSERT_EQ(st, 0);
    const BfRun r = boostfilter(two, model, out);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string samples = "bcftools query -f '%CHROM %POS %REF %ALT [ %GT]\\n' ";
    const std::string before = run(samples + two), after = run(samples + out);
    EXPECT_EQ(testsupport::splitLines(after).size(), 268u);
    // The query prints both samples, so one comparison covers the missing first column and the
    // real genotypes in the second.
    EXPECT_TRUE(before == after) << "a genotype changed";
    // Checks the made input and not the output: no line may start with anything but "./. ", or the
    // test would be running on calls it does not mean to cover.
    EXPECT_EQ(run("bcftools query -f '[%GT ]\\n' " + two + " | grep -vc '^\\./\\. '"), "0\n");
}

TEST_F(BoostfilterDriver, FilteringAgainReplacesTheDecision) {
    const std::string once = tmp / "once.vcf.gz", twice = tmp / "twice.vcf.gz";
    ASSERT_EQ(boostfilter(kBfCalls, model, once).status, 0);
    // A second model with other decisions over the first one's output.
    const std::string doc2 = train("doc2.json", "--id fixture-1 --rounds 3 --depth 2");
    ASSERT_FALSE(doc2.empty());
    const std::string model2 = seal("boost2.model", readFile(doc2));
    const BfRun r = boostfilter(once, model2, twice);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string header = run("bcftools view -h " + twice);
    // The input header already declares both IDs; a second declaration would show up as a count of
    // 2 here or on the next line.
    EXPECT_EQ(run("bcftools view -h " + twice + " | grep -c 'ID=ML_PROB,'"), "1\n");
    EXPECT_EQ(run("bcftools view -h " + twice + " | grep -c 'ID=MLrejected,'"), "1\n");
    EXPECT_EQ(run("zcat " + twice + " | grep -v '^#' | grep -c 'ML_PROB=.*ML_PROB'"), "0\n");
    // ML_PROB is the second model's, as over the first output stripped of the first decision (its
    // rewritten genotypes and their counts are the input now); FILTER is rejected where either
    // model rejected.
    const std::string stripped = tmp / "stripped.vcf.gz", direct = tmp / "direct.vcf.gz";
    // Takes the first decision's marks out but leaves the genotypes and AC it rewrote. The second
    // model thus sees the same input values as in the run over the unstripped file.
    run("bcftools annotate -x INFO/ML_PROB,FILTER/MLrejected " + once + " -Oz -o " + stripped + " && tabix -p vcf " +
        stripped);
    ASSERT_EQ(boostfilter(stripped, model2, direct).status, 0);
    const std::string probs = "bcftools query -f '%CHROM %POS %INFO/ML_PROB\\n' ";
    // An old ML_PROB or MLrejected in the input must not reach the features, or these
    // probabilities would differ.
    EXPECT_TRUE(run(probs + twice) == run(probs + direct));
    const std::string decisions = "bcftools query -f '%FILTER\\n' ";
    // f1 holds the filters of the first model, f2 those of the second model alone, and f3 those of
    // the second model over the first one's output.
    run(decisions + once + " > " + (tmp / "f1") + " && " + decisions + direct + " > " + (tmp / "f2") + " && " +
        decisions + twice + " > " + (tmp / "f3"));
    const std::string rows = run("paste " + (tmp / "f1") + " " + (tmp / "f2") + " " + (tmp / "f3"));
    int both = 0;
    for (const std::string& line : testsupport::splitLines(rows)) {
        const bool first = line.substr(0, line.find('\t')).find("MLrejected") != std::string::npos;
        // The middle column lies between the first and the last tab. In "MLrejected, .,
        // MLrejected" the tabs are at 10 and 12, so one character is taken, the dot.
        const std::string second = line.substr(line.find('\t') + 1, line.rfind('\t') - line.find('\t') - 1);
        const std::string got = line.substr(line.rfind('\t') + 1);
        // Despite its name this counts the records that the first model rejected and the second
        // did not, the only ones that show an earlier rejection being kept.
        both += first && second.find("MLrejected") == std::string::npos;
        // Exact equality also relies on the calls the first model rejects having no other filter;
        // one with LowQual would read "LowQual;MLrejected".
        EXPECT_EQ(got, first ? "MLrejected" : second) << line;
    }
    EXPECT_GT(both, 0) << "no record that only the first model rejected";
}

// A filtered VCF filtered again under a model that passes every record: the records rejected
// before stay rejected, without PASS, and the others keep their filters; one ML_PROB each.
TEST_F(BoostfilterDriver, FilteringAgainNeverUnfilters) {
    const std::string once = tmp / "once.vcf.gz", twice = tmp / "twice.vcf.gz";
    ASSERT_EQ(boostfilter(kBfCalls, model, once).status, 0);
    // The rows are trained with label 3 throughout. Class 3 neither rejects nor rewrites a
    // genotype, so the second pass has no reason of its own to change a record.
    const std::string passing = train("pass.json", "--id fixture-1 --rounds 2 --depth 1 --label 3");
    ASSERT_FALSE(passing.empty());
    const std::string passModel = seal("pass.model", readFile(passing));
    const BfRun r = boostfilter(once, passModel, twice);
    ASSERT_EQ(r.status, 0) << r.err;
    // ML_PROB is left out because the second model replaces it; genotype and filter must come
    // through unchanged.
    const std::string lines = "bcftools query -f '%CHROM %POS %REF %ALT [%GT] %FILTER\\n' ";
    const std::string before = run(lines + once), after = run(lines + twice);
    // At least one earlier rejection has to be there, or equal texts would prove nothing about
    // keeping it.
    EXPECT_GT(std::stoi(run("bcftools view -H -i 'FILTER~\"MLrejected\"' " + once + " | wc -l")), 0);
    EXPECT_EQ(before, after);
    EXPECT_EQ(run("zcat " + twice + " | grep -v '^#' | grep -c 'MLrejected;PASS\\|PASS;MLrejected'"), "0\n");
    EXPECT_EQ(run("zcat " + twice + " | grep -v '^#' | grep -c 'ML_PROB=.*ML_PROB'"), "0\n");
    // With the line above, which allows no second value, this gives each record exactly one
    // ML_PROB.
    EXPECT_EQ(run("zcat " + twice + " | grep -v '^#' | grep -vc 'ML_PROB='"), "0\n");
}

TEST_F(BoostfilterDriver, SameRecordsAtAnyThreadCountAndShardSize) {
    std::string first;
    for (const char* d : {"-t 1", "-t 8", "-t 8 --traverse_param 10000/1000", "-t 3 --traverse_param 2500/300"}) {
        const std::string out = tmp / "out.vcf.gz";
        const BfRun r = boostfilter(kBfCalls, model, out, d);
        ASSERT_EQ(r.status, 0) << d << "\n" << r.err;
        const std::string records = run("bcftools view -H " + out);
        EXPECT_EQ(testsupport::splitLines(records).size(), 268u) << d;
        // The single-threaded run comes first and is the reference for the others. Its record
        // count was checked just above, so an empty output is reported before it can serve as one.
        if (first.empty())
            first = records;
        else
            EXPECT_TRUE(records == first) << d << " wrote other records";
        // Our index serves region queries.
        EXPECT_EQ(run("bcftools view -H -r chrB " + out + " | wc -l"), "90\n") << d;
    }
}

TEST_F(BoostfilterDriver, RecordsOutsideTheIntervalsAreCountedOrRefused) {
    const std::string out = tmp / "out.vcf.gz";
    const BfRun r = boostfilter(kBfCalls, model, out, "-t 2 --interval chrA:1-20000");
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t written = testsupport::splitLines(run("bcftools view -H " + out)).size();
    // bcftools selects by overlap. The region begins at position 1, so no record can start before
    // it and reach in, and the count equals that of records starting within it.
    const size_t inA = testsupport::splitLines(run("bcftools view -H -r chrA:1-20000 " + kBfCalls)).size();
    EXPECT_EQ(written, inA);
    EXPECT_NE(r.err.find(std::to_string(268 - inA) + " records of " + kBfCalls + " outside the intervals"),
              std::string::npos)
        << r.err;
    // Without intervals, records the reference cannot reach fail the run before any output.
    const std::string other = tmp / "other.vcf.gz";
    // Declares chrZ after chrC in the header, repeats the calls and appends copies of the first
    // two records at chrZ:10 and chrZ:20. Coming last they keep each contig in one block, as tabix
    // requires.
    run("(zcat " + kBfCalls + " | grep '^#' | sed 's/^##contig=<ID=chrC.*/&\\n##contig=<ID=chrZ,length=100>/'; zcat " +
        kBfCalls + " | grep -v '^#'; zcat " + kBfCalls +
        " | grep -v '^#' | awk 'NR<=2{$1=\"chrZ\"; $2=NR*10; print}' OFS='\\t') | bgzip > " + other + " && tabix -p vcf " +
        other);
    const BfRun refused = boostfilter(other, model, out, "-t 2");
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("has 2 records on contig chrZ"), std::string::npos) << refused.err;
}

TEST_F(BoostfilterDriver, ConstructionErrors) {
    using nlohmann::json;
    const json base = json::parse(readFile(doc));
    // Each variant is a copy of the good document with a single edit, so the expected message can
    // be traced to that edit alone.
    auto variant = [&](const std::string& name, const std::function<void(json&)>& edit) {
        json d = base;
        edit(d);
        return seal(name, d.dump());
    };
    const std::string noSnp = variant("nosnp.model", [](json& d) { d.erase("SNP_model"); });
    const std::string noParam = variant("noparam.model", [](json& d) { d.erase("algo_param"); });
    const std::string numberId = variant("numid.model", [](json& d) { d["model_ID"] = 7; });
    const std::string otherId = variant("otherid.model", [](json& d) { d["model_ID"] = "fixture-2"; });
    const std::string emptyId = variant("emptyid.model", [](json& d) { d["model_ID"] = ""; });
    // The model is JSON text held in a string, so the outer document still parses and only the
    // inner text breaks off.
    const std::string corrupt = variant("corrupt.model", [](json& d) { d["INDEL_model"] = "{\"learner\":"; });
    const std::string fewColumns =
        variant("cols.model", [](json& d) { d["SNP_features"] = {"QUAL", "MQ", "DP", "GQ", "FS"}; });
    // One name is replaced and none removed, so the list still has 71 entries. It passes the count
    // check that cols.model fails and is refused for the unknown name.
    const std::string unknownColumn = variant("unknown.model", [](json& d) {
        std::vector<std::string> f = BoostmodelData::defaultSnpFeatures();
        f[3] = "NO_SUCH";
        d["SNP_features"] = f;
    });
    const std::string threeDoc = train("three.json", "--id fixture-1 --classes 3 --rounds 2");
    ASSERT_FALSE(threeDoc.empty());
    const std::string three = seal("three.model", readFile(threeDoc));
    const std::string softmaxDoc = train("softmax.json", "--id fixture-1 --objective multi:softmax --rounds 2");
    ASSERT_FALSE(softmaxDoc.empty());
    const std::string softmax = seal("softmax.model", readFile(softmaxDoc));
    writeFile(tmp / "garbage.model", "#x\nnot a sealed model\n");
    const std::string good = readFile(model);
    writeFile(tmp / "flipped.model", testsupport::sealedPaddingBroken(good));  // never opens, whatever the key
    // Keeps the header line and the beginning of the sealed data, so the failure comes from data
    // that ends early and not from a missing header.
    writeFile(tmp / "cut.model", good.substr(0, 200) + "\n");
    writeFile(tmp / "empty.model", "");
    const std::string unread = "Failed to load the model file. Failed to decode model data: ";

    // Inputs: no ID line; haploid and triploid first records; no sample column.
    auto input = [&](const std::string& name, const std::string& sed) {
        // Decompresses, edits, compresses again and indexes, so the edit is the only thing wrong
        // with the input. The sed script is put in single quotes and must not contain one.
        const std::string p = tmp / name;
        run("zcat " + kBfCalls + " | sed '" + sed + "' | bgzip > " + p + " && tabix -p vcf " + p);
        return p;
    };
    const std::string noIdLine = input("noid.vcf.gz", "/^##MorvatelModelID/d");
    // The address 0,/re/ ends at the first match and the empty pattern in s// reuses that
    // expression, so only the first 1/2 call changes: to 1 here and to 1/2/2 below.
    const std::string haploid = input("hap.vcf.gz", "0,/\\t1\\/2:/s//\\t1:/");
    const std::string triploid = input("trip.vcf.gz", "0,/\\t1\\/2:/s//\\t1\\/2\\/2:/");
    const std::string noSample = tmp / "nosample.vcf.gz";
    run("bcftools view -G " + kBfCalls + " -Oz -o " + noSample + " && tabix -p vcf " + noSample);
    const std::string out = tmp / "out.vcf.gz";
    const std::string ref = " -r " + kBfRef + " --algo Boostfilter ";
    struct Case {
        // want is a part of the expected stderr, and args is the whole command line after the
        // driver's name.
        std::string args, want;
    } cases[] = {
        {ref + "-v " + kBfCalls + " -m " + model + " --bogus x " + out, "Boostfilter: unkown option"},
        {ref + "-v " + kBfCalls + " -m " + (tmp / "missing.model") + " " + out,
         "Boostfilter: Cannot access the model file"},
        {ref + "-v " + kBfCalls + " -m " + model, "Boostfilter:missing output file"},
        {ref + "-v " + kBfCalls + " -m " + model + " " + out + " " + out, "Boostfilter: extra argument after output"},
        {"--algo Boostfilter -v " + kBfCalls + " -m " + model + " " + out, "Boostfilter: Missing reference"},
        {ref + out, "Boostfilter: no vcf file for analysis"},
        {ref + "-v " + kBfCalls + " " + out, "Boostfilter: no model file is provided"},
        {ref + "-v " + kBfCalls + " -m " + (tmp / "garbage.model") + " " + out,
         unread + (tmp / "garbage.model") + ": its key length field says"},
        {ref + "-v " + kBfCalls + " -m " + (tmp / "flipped.model") + " " + out,
         unread + (tmp / "flipped.model") + ": the sealed data does not open with the private key"},
        {ref + "-v " + kBfCalls + " -m " + (tmp / "cut.model") + " " + out, unread + (tmp / "cut.model") + ": the sealed data"},
        {ref + "-v " + kBfCalls + " -m " + (tmp / "empty.model") + " " + out,
         unread + (tmp / "empty.model") + ": no sealed model data after the header"},
        {ref + "-v " + kBfCalls + " -m " + noSnp + " " + out,
         "Boostfilter: The Model File is invalid. Missing required inputs in Model Parameters File."},
        {ref + "-v " + kBfCalls + " -m " + noParam + " " + out,
         "Boostfilter: The Model File is invalid. Missing required inputs in Model Parameters File."},
        {ref + "-v " + kBfCalls + " -m " + numberId + " " + out, "type must be string, but is number"},
        {ref + "-v " + kBfCalls + " -m " + corrupt + " " + out, "Boostfilter: the INDEL model is not an xgboost JSON model"},
        {ref + "-v " + kBfCalls + " -m " + three + " " + out, "Boostfilter: the SNP model has 3 classes instead of 4"},
        {ref + "-v " + kBfCalls + " -m " + softmax + " " + out,
         "Boostfilter: the SNP model has the objective multi:softmax"},
        {ref + "-v " + kBfCalls + " -m " + fewColumns + " " + out,
         "Boostfilter: the SNP model reads 71 columns, its column list names 5"},
        {ref + "-v " + kBfCalls + " -m " + unknownColumn + " " + out,
         "Boostfilter: Boostmodel: model file does not match the software version."},
        {ref + "-v " + noIdLine + " -m " + model + " " + out,
         "Boostfilter: The Orbisect output VCF does not contain a model ID. Please include the model file when "
         "running Orbisect."},
        {ref + "-v " + kBfCalls + " -m " + otherId + " " + out,
         "Boostfilter: The Model ID does not match. Please check your VCF input."},
        {ref + "-v " + haploid + " -m " + model + " " + out, "Boostfilter: only accept diploid calls "},
        {ref + "-v " + triploid + " -m " + model + " " + out, "Boostfilter: only accept diploid calls "},
        {ref + "-v " + noSample + " -m " + emptyId + " " + out, "has no sample column"},
    };
    // All cases name the same output path where they name one, so the check for a missing file
    // holds only while no earlier run has succeeded. The runs that do succeed therefore come after
    // this loop.
    for (const Case& c : cases) {
        const BfRun r = driver(c.args);
        EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.want), std::string::npos) << c.want << "\n" << r.err;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.args;
    }
    // An empty model ID is applied to any input, with or without an ID line.
    for (const std::string& in : {noIdLine, kBfCalls}) {
        const BfRun r = boostfilter(in, emptyId, out);
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

TEST_F(BoostfilterDriver, HelpShowsTheUsageWithoutCheckingArguments) {
    // No reference, input or model is given, and still the usage is expected instead of a
    // complaint about a missing argument.
    const BfRun r = driver("--help algo Boostfilter");
    EXPECT_NE(r.err.find("Usage for Boostfilter: \n driver -r reference.fasta [driver_options] \\\n        --algo "
                         "Boostfilter [algo_options] --vcf/v input.vcf \\\n        --model/-m model.file output.vcf"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("a record already marked MLrejected stays rejected"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("INFO ML_PROB is replaced"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--model"), std::string::npos) << r.err;
}

// The trees are built on the pool beside the first windows (inline at one thread): a model whose
// header passes but whose trees the library refuses still fails the run, naming the kind and the
// library's words, and leaves no output.
TEST_F(BoostfilterDriver, ModelTheLibraryRefusesFailsTheRun) {
    nlohmann::json d = nlohmann::json::parse(readFile(doc));
    // INDEL_model is a string holding JSON, so the edit below is made on its text and the string
    // is put back whole.
    std::string indel = d["INDEL_model"].get<std::string>();
    const size_t at = indel.find("\"left_children\":[");
    ASSERT_NE(at, std::string::npos);
    // The first tree's list grows by one: [1,-1,-1] would become [1,1,-1,-1], four entries for
    // three nodes. The text is still valid JSON, so only building the trees can find the mismatch.
    indel.insert(at + std::strlen("\"left_children\":["), "1,");  // one child more than the tree has nodes
    d["INDEL_model"] = indel;
    const std::string bad = seal("badtree.model", d.dump());
    for (const char* threads : {"-t 1", "-t 4"}) {
        const std::string out = tmp / "out.vcf.gz";
        const BfRun r = boostfilter(kBfCalls, bad, out, threads);
        // Both runs use one output path; the first has to leave nothing there for the second check
        // to mean anything.
        EXPECT_NE(r.status, 0) << threads << "\n" << r.err;
        EXPECT_NE(r.err.find("Boostfilter: the INDEL model does not load: "), std::string::npos) << threads << "\n" << r.err;
        EXPECT_NE(r.err.find("lefts.size() == n_nodes"), std::string::npos) << threads << "\n" << r.err;
        EXPECT_FALSE(std::filesystem::exists(out)) << threads;
        // The index is checked too, since one left without its VCF would be stale.
        EXPECT_FALSE(std::filesystem::exists(out + ".tbi")) << threads;
    }
}
