// Treefit and Treefilter through the driver on a small call set made here: SNPs and indels on the
// fixture reference whose truth set holds the calls of high QUAL (with a few exceptions each way).
// Training with one worker and with several, filtering a filtered VCF again.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "algo/models/model_file.h"
#include "algo/models/forest/forest_library.h"
#include "support/sealed_model.h"
#include "support/test_files.h"

using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

const std::string kTdDriver = MORVATEL_DRIVER;
const std::string kTdRef = std::string(MORVATEL_TEST_DATA) + "/bam/ref.fa";
constexpr int kTdTrees = 8;

struct TdRun {
    int status = 0;
    std::string out, err;
};

class TreeDriver : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        int st = 0;
        run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (dir / "key.pem") + " -out " + (dir / "cert.pem") +
                " -subj /CN=model -days 2 2>&1",
            &st);
        if (st != 0) return;
        setenv("MORVATEL_MODEL_KEY", (dir / "key.pem").c_str(), 1);
        setenv("MORVATEL_MODEL_CERT", (dir / "cert.pem").c_str(), 1);
        const std::string head =
            "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=60000>\n##contig=<ID=chrB,length=40000>\n"
            "##contig=<ID=chrC,length=5000>\n"
            "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
            "##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"Machine learning probability\">\n"
            "##FILTER=<ID=MLrejected,Description=\"Rejected by machine learning model\">\n"
            "##FILTER=<ID=q10,Description=\"Low quality\">\n"
            "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
        std::string calls = head, truth = head;
        for (int i = 0; i < 240; ++i) {
            const int qual = (i * 37) % 100, dp = 5 + (i * 13) % 40;
            const bool indel = i % 3 == 0;
            const std::string site = "chrA\t" + std::to_string(100 + 200 * i) + "\t.\t" + (indel ? "AC\tA" : "A\tG");
            calls += site + "\t" + std::to_string(qual) + "\tPASS\tDP=" + std::to_string(dp) + "\tGT\t0/1\n";
            if ((qual > 50) != (i % 17 == 0)) truth += site + "\t.\t.\t.\tGT\t0/1\n";
        }
        for (const auto& [name, text] : {std::pair{"calls", calls}, std::pair{"truth", truth}}) {
            writeFile(dir / (std::string(name) + ".vcf"), text);
            run("bgzip -f " + (dir / (std::string(name) + ".vcf")) + " && tabix -f -p vcf " +
                    (dir / (std::string(name) + ".vcf.gz")) + " 2>&1",
                &st);
            if (st != 0) return;
        }
        ready = true;
    }

    void SetUp() override {
        ASSERT_TRUE(testsupport::toolPresent("openssl"));
        ASSERT_TRUE(testsupport::toolPresent("bcftools"));
        ASSERT_TRUE(testsupport::toolPresent("bgzip"));
        ASSERT_TRUE(testsupport::toolPresent("tabix"));
        ASSERT_TRUE(ready) << "the fixture was not made";
    }

    static TdRun driver(const std::string& args) {
        TdRun r;
        TempDir t;
        r.out = run(kTdDriver + " " + args + " 2>" + (t / "err"), &r.status);
        r.err = readFile(t / "err");
        return r;
    }

    // A parameter file over the fixture that writes the model to `model`, with `extra` members.
    std::string params(const std::string& model, const std::string& extra = "") const {
        nlohmann::json p = {{"TruthVCF", dir / "truth.vcf.gz"},
                            {"InputVCF", dir / "calls.vcf.gz"},
                            {"Model_Params_File", model},
                            {"Features", "QUAL,DP"},
                            {"Preset_Params", {{"max_num_of_tree_in_the_forest", kTdTrees}}}};
        if (!extra.empty()) p.merge_patch(nlohmann::json::parse(extra));
        const std::string path = tmp / "p.json";
        writeFile(path, p.dump());
        return path;
    }

    static TdRun treefit(const std::string& paramFile, const std::string& driverOpts = "-t 3") {
        return driver(driverOpts + " -r " + kTdRef + " --algo Treefit -p " + paramFile);
    }

    static TdRun treefilter(const std::string& input, const std::string& modelFile, const std::string& out) {
        return driver("-t 3 -r " + kTdRef + " --algo Treefilter -v " + input + " -m " + modelFile + " " + out);
    }

    // The model document of a model file.
    static nlohmann::json modelBody(const std::string& path) {
        std::string h, b;
        EXPECT_TRUE(readModelFile(path, h, b)) << path;
        return nlohmann::json::parse(b.empty() ? "{}" : b);
    }

    // Lines of Treefit's own progress ("progress 30% "), not the driver's.
    static int progressLines(const std::string& err) {
        int n = 0;
        for (const std::string& l : testsupport::splitLines(err))
            n += std::regex_match(l, std::regex("progress [0-9]+% "));
        return n;
    }

    static inline TempDir dir{"tree-driver-fixture"};
    static inline bool ready = false;
    TempDir tmp;
};

}  // namespace

// One worker trains each type as one forest of K trees, without progress lines; several workers
// join K one-tree forests, the same at any count of them, and a different model.
TEST_F(TreeDriver, OneWorkerTrainsOneForestOfAllTrees) {
    const std::string one = tmp / "one.model", two = tmp / "two.model", four = tmp / "four.model";
    const TdRun a = treefit(params(one), "-t 1");
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(progressLines(a.err), 0) << a.err;
    const TdRun b = treefit(params(two), "-t 2");
    ASSERT_EQ(b.status, 0) << b.err;
    // Trees finishing together may share a line.
    EXPECT_GT(progressLines(b.err), 0) << b.err;
    ASSERT_EQ(treefit(params(four), "-t 4").status, 0);
    const nlohmann::json m1 = modelBody(one), m2 = modelBody(two), m4 = modelBody(four);
    for (const char* type : {"SNP", "INDEL"}) {
        std::string error;
        const std::string text = m1["Models"][type]["RF"].get<std::string>();
        const std::unique_ptr<Forest> f = forestLibrary().read(text, &error);
        ASSERT_TRUE(f) << error;
        EXPECT_EQ(f->treeCount(), kTdTrees) << type;
        EXPECT_EQ(forestLibrary().read(m2["Models"][type]["RF"].get<std::string>(), &error)->treeCount(), kTdTrees);
        EXPECT_EQ(m2["Models"][type], m4["Models"][type]) << type;
        EXPECT_NE(m1["Models"][type]["RF"], m2["Models"][type]["RF"]) << type;
    }
    const TdRun help = driver("--help algo Treefit");
    EXPECT_NE(help.err.find("so the two model files differ"), std::string::npos) << help.err;
}

// A VCF that Treefilter filtered, filtered again under a model that passes every record: the
// records rejected before stay rejected without PASS and count as not positive; ML_PROB once.
TEST_F(TreeDriver, FilteringAgainNeverUnfilters) {
    const std::string trained = tmp / "rf.model";
    ASSERT_EQ(treefit(params(trained)).status, 0);
    nlohmann::json body = modelBody(trained);
    for (const char* type : {"SNP", "INDEL"}) body["Models"][type]["cutoff"] = -1.0;
    const std::string passing = tmp / "pass.model";
    ASSERT_TRUE(writeModelFile(passing, "#every record passes\n", body.dump()));
    const std::string once = tmp / "once.vcf.gz", twice = tmp / "twice.vcf.gz";
    const TdRun a = treefilter(dir / "calls.vcf.gz", trained, once);
    ASSERT_EQ(a.status, 0) << a.err;
    const int rejected = std::stoi(run("bcftools view -H -i 'FILTER~\"MLrejected\"' " + once + " | wc -l"));
    ASSERT_GT(rejected, 0);
    ASSERT_LT(rejected, 240);
    const TdRun b = treefilter(once, passing, twice);
    ASSERT_EQ(b.status, 0) << b.err;
    const std::string filters = "bcftools query -f '%POS %FILTER\\n' ";
    EXPECT_EQ(run(filters + once), run(filters + twice));
    EXPECT_NE(b.out.find("Total predicted positive cases: " + std::to_string(240 - rejected) + ", out of total 240"),
              std::string::npos)
        << b.out;
    EXPECT_EQ(run("zcat " + twice + " | grep -v '^#' | grep -c 'MLrejected;PASS\\|PASS;MLrejected'"), "0\n");
    EXPECT_EQ(run("zcat " + twice + " | grep -v '^#' | grep -c 'ML_PROB=.*ML_PROB'"), "0\n");
    EXPECT_EQ(run("zcat " + twice + " | grep -v '^#' | grep -vc 'ML_PROB='"), "0\n");
    // Other filters stay beside the old rejection; a rejected PASS record drops PASS.
    const std::string mixed = tmp / "mixed.vcf.gz";
    run("bcftools view " + (dir / "calls.vcf.gz") +
        " | awk 'BEGIN{OFS=\"\\t\"} /^#/{print;next} {n++} n%4==0{$7=\"q10;MLrejected\"} n%4==1{$7=\"PASS;MLrejected\"} "
        "n%4==2{$8=$8\";ML_PROB=0.25\"} {print}' | bgzip > " +
        mixed + " && tabix -p vcf " + mixed);
    const std::string out = tmp / "mixed.out.vcf.gz";
    const TdRun c = treefilter(mixed, passing, out);
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(run("bcftools query -f '%FILTER\\n' " + out + " | sort | uniq -c | awk '{print $2\" \"$1}'"),
              "MLrejected 60\nPASS 120\nq10;MLrejected 60\n");
    EXPECT_NE(c.out.find("Total predicted positive cases: 120, out of total 240"), std::string::npos) << c.out;
    EXPECT_EQ(run("zcat " + out + " | grep -v '^#' | grep -c 'ML_PROB=.*ML_PROB'"), "0\n");
    const TdRun help = driver("--help algo Treefilter");
    EXPECT_NE(help.err.find("a record already marked MLrejected stays rejected"), std::string::npos) << help.err;
}

// use_surrogates has no effect on OpenCV 4's random trees: one warning names it.
TEST_F(TreeDriver, SurrogatesAreNamedAsIgnored) {
    const std::string m = tmp / "rf.model";
    const TdRun r = treefit(params(m, R"({"Preset_Params":{"use_surrogates":true}})"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string line = "Treefit: use_surrogates is ignored: OpenCV 4 trains random trees without surrogate splits";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << r.err;
    EXPECT_EQ(treefit(params(m)).err.find("use_surrogates"), std::string::npos);
}

// Hostile and mistaken use, each refused with a message naming the value or the file, and no
// file of the user emptied or replaced by a run that fails.
TEST_F(TreeDriver, HostileUseIsRefusedAndLeavesTheFilesAlone) {
    // Copies this test may see damaged; the suite's own fixture stays out of reach.
    for (const char* f : {"calls.vcf.gz", "calls.vcf.gz.tbi", "truth.vcf.gz", "truth.vcf.gz.tbi"})
        std::filesystem::copy_file(dir / f, tmp / f);
    const std::string calls = tmp / "calls.vcf.gz";
    writeFile(tmp / "old.txt", "an earlier tuning file\n");
    // Truth without indels: the INDEL forest has nothing to learn and the run fails at its end.
    run("bcftools view -v snps " + (tmp / "truth.vcf.gz") + " -Oz -o " + (tmp / "snps.vcf.gz") + " && tabix -p vcf " +
        (tmp / "snps.vcf.gz"));
    const std::string p = tmp / "p.json", model = tmp / "rf.model";
    std::filesystem::create_symlink(calls, tmp / "link.vcf.gz");
    struct Case {
        const char* what;
        std::string extra;  // members over the good parameter file
        std::string opts;   // after -p
        std::string message;
    } cases[] = {
        {"tuning file is the input VCF", R"({"Tuning_Info":")" + calls + R"("})", "", calls},
        {"tuning file is the parameter file", R"({"Tuning_Info":")" + p + R"("})", "", p},
        {"tuning file links to the input VCF", R"({"Tuning_Info":")" + (tmp / "link.vcf.gz") + R"("})", "",
         tmp / "link.vcf.gz"},
        {"tuning file of a run that fails", R"({"Tuning_Info":")" + (tmp / "old.txt") + R"(","TruthVCF":")" +
                                                (tmp / "snps.vcf.gz") + R"("})",
         "", "Treefit: the INDEL records of the input VCFs are all false"},
        {"seed not a number", "", "-s abc", "abc"},
        {"seed with trailing text", "", "-s 12abc", "12abc"},
        {"Training_Percentage outside Preset_Params", R"({"Training_Percentage":-5})", "",
         "Treefit: Training_Percentage -5 belongs in Preset_Params"},
        {"max_depth outside Preset_Params", R"({"max_depth":3})", "", "Treefit: max_depth 3 belongs in Preset_Params"},
        {"Training_Percentage below 0", R"({"Preset_Params":{"Training_Percentage":-5}})", "",
         "Treefit: Training_Percentage must be above 0, not -5.0"},
        {"no feature", R"({"Features":""})", "", "Treefit: Features \"\" names no feature"},
        {"an empty feature", R"({"Features":"QUAL,,DP"})", "", "Treefit: Features \"QUAL,,DP\" holds an empty feature"},
        {"an empty SNP feature", R"({"Features":null,"FeaturesSNP":" ","FeaturesINDEL":"DP"})", "",
         "Treefit: FeaturesSNP \" \" holds an empty feature"},
    };
    for (const Case& c : cases) {
        const std::string before = readFile(calls), oldTuning = readFile(tmp / "old.txt");
        nlohmann::json doc = nlohmann::json::parse(readFile(params(model, c.extra)));
        doc["InputVCF"] = calls;
        writeFile(p, doc.dump());
        const std::string pBefore = readFile(p);
        const TdRun r = driver("-t 2 -r " + kTdRef + " --algo Treefit -p " + p + " " + c.opts);
        EXPECT_NE(r.status, 0) << c.what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ":\n" << r.err;
        EXPECT_EQ(readFile(calls), before) << c.what;
        EXPECT_EQ(readFile(p), pBefore) << c.what;
        EXPECT_EQ(readFile(tmp / "old.txt"), oldTuning) << c.what;
        EXPECT_FALSE(std::filesystem::exists(model)) << c.what;
    }
    // A hard link to the parameter file is the same file.
    writeFile(p, readFile(params(model)));
    std::filesystem::create_hard_link(p, tmp / "hard.json");
    nlohmann::json doc = nlohmann::json::parse(readFile(p));
    doc["Tuning_Info"] = tmp / "hard.json";
    writeFile(p, doc.dump());
    const std::string pBefore = readFile(p);
    const TdRun r = driver("-t 2 -r " + kTdRef + " --algo Treefit -p " + p);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(readFile(p), pBefore);
    EXPECT_FALSE(std::filesystem::exists(model));
    // A run that succeeds replaces an earlier tuning file and leaves nothing beside it.
    doc["Tuning_Info"] = tmp / "old.txt";
    doc["InputVCF"] = calls;
    writeFile(p, doc.dump());
    const TdRun ok = driver("-t 2 -r " + kTdRef + " --algo Treefit -p " + p);
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(readFile(tmp / "old.txt").find("*******Best cutoff chosen is "), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(model));
    int leftovers = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
        leftovers += e.path().filename().string().find(".tmp") != std::string::npos;
    EXPECT_EQ(leftovers, 0);
}

// Cut, altered and empty model files: the message names the file and the reason.
TEST_F(TreeDriver, BadModelFilesAreNamedWithTheReason) {
    const std::string trained = tmp / "rf.model";
    ASSERT_EQ(treefit(params(trained)).status, 0);
    const std::string good = readFile(trained);
    // Damage that fails the open whatever key and IV the training drew (see sealed_model.h).
    struct Case {
        const char* what;
        std::string bytes, reason;
    } cases[] = {
        {"cut", testsupport::sealedCutInsideABlock(good), "the sealed data does not open with the private key"},
        {"altered", testsupport::sealedPaddingBroken(good), "the sealed data does not open with the private key"},
        {"empty", "", "no sealed model data after the header"},
        {"header only", "##Created on 2026-1-1 by Morvatel Inc \n", "no sealed model data after the header"},
    };
    for (const Case& c : cases) {
        const std::string bad = tmp / "bad.model";
        writeFile(bad, c.bytes);
        const TdRun r = treefilter(dir / "calls.vcf.gz", bad, tmp / "out.vcf.gz");
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find("Failed to load the model file. Failed to decode model data: " + bad + ": " + c.reason),
                  std::string::npos)
            << c.what << ":\n"
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(tmp / "out.vcf.gz")) << c.what;
    }
}
