/*
 * Trains a tiny forest on one value, wraps it in a JSON model body and checks what the scorer does
 * with hand-written VCF lines, with no driver and no real calls. A line is parsed in place, turned
 * into features, scored by the forest of its variant type, and written back as text for
 * comparison. Treefilter and Treefit are exercised the way shards use them: clones take records,
 * makeResult hands over their share, and the master merges the shares in order. The header is
 * passed by pointer, so each test keeps it alive beside the model built on it.
 */
#include "algo/models/forest/tree_models.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "algo/models/model_file.h"
#include "base/options.h"
#include "algo/models/forest/treefilter_algo.h"
#include "algo/models/forest/treemodel.h"
#include "support/test_files.h"

using testsupport::run;
using testsupport::TempDir;

namespace {

// Tests lean on what is declared here and on what is not: MQ is left out, so a model that asks for
// it must be refused. AF holds one value per ALT and AD one per allele with REF first, which makes
// index 1 of AD the depth of the first ALT.
VCFHeader makeHeader() {
    VCFHeader h;
    h.addInfoDef("DP", "1", "Integer", "depth");
    h.addInfoDef("AF", "A", "Float", "allele frequency");
    h.addInfoDef("SOMATIC", "0", "Flag", "somatic");
    h.addFormatDef("GT", "1", "String", "genotype");
    h.addFormatDef("AD", "R", "Integer", "allele depths");
    h.addSample("S1");
    return h;
}

// A data line parsed in place, as the VCF reader hands it over.
struct Line {
    std::vector<char> buf;
    VCFCache::Event e;
    explicit Line(const std::string& text) : buf(text.begin(), text.end()) {
        // The parser gets a bare pointer without a length, so the text needs its closing zero
        // before parse is called.
        buf.push_back(0);
        EXPECT_EQ(e.parse(buf.data()), 0) << text;
    }
};

// A forest over QUAL alone: class 1 above 50.
const std::string& qualForest() {
    // The static is filled by the first caller and shared afterwards, so the tests read one
    // identical forest and pay for the training once.
    static const std::string text = [] {
        std::vector<float> X, Y;
        for (int i = 0; i < 200; ++i) {
            // The values 0 to 99 come twice, and 51 to 99 carry label 1. The tests stay well away
            // from the border when they expect a fixed score: 90 gives 1.00 and 10 gives 0.00.
            X.push_back((float)(i % 100));
            Y.push_back(i % 100 > 50 ? 1.0f : 0.0f);
        }
        ForestParams p;
        p.maxDepth = 3;
        p.minSampleCount = 2;
        p.trees = 5;
        std::string t, error;
        EXPECT_TRUE(forestLibrary().train(p, X.data(), Y.data(), 200, 1, 7, &t, &error)) << error;
        return t;
    }();
    return text;
}

// Both types get the same one-column forest, so the feature text must name exactly one feature or
// the model will not load. The name is free, since the forest sees a number and not its source:
// DP=60 scores as QUAL 60 would.
std::string body(const std::string& features = "QUAL", double cutoff = 0.5) {
    nlohmann::json b;
    for (const char* t : {"SNP", "INDEL"}) {
        b["Models"][t]["cutoff"] = cutoff;
        b["Models"][t]["ModelType"] = "RF";
        b["Models"][t]["RF"] = qualForest();
        b["Models"][t]["Features"] = features;
    }
    return b.dump();
}

// The record filled by predict carries the outcome into formatScoredLine, so the two calls must
// share r and run in this order. The line must still be alive then, because the output is built
// from its event too.
std::string scored(Treemodel& m, const std::string& text, float* p = nullptr) {
    Line l(text);
    VCFRecord r;
    const float prob = m.predict(l.e, r);
    if (p) *p = prob;
    std::string out;
    formatScoredLine(l.e, r, out);
    return out;
}

TEST(Treemodel, VariantTypeIsOneRuleForTrainingAndScoring) {
    struct Case {
        const char *ref, *alt;
        VariantType type;
    };
    // A SNP needs one base in REF and a single ALT of one base. Length alone does not decide it:
    // an ALT of "." is one character long and still counts as INDEL, and so does "C,T", where both
    // alleles are single bases.
    const Case cases[] = {{"A", "C", SNP},     {"A", "C,CT", INDEL}, {"A", "AT,C", INDEL}, {"A", ".", INDEL},
                          {"A", "<DEL>", INDEL}, {"AC", "A", INDEL},  {"A", "C,T", INDEL}};
    for (const Case& c : cases) EXPECT_EQ(variantTypeOf(c.ref, c.alt), c.type) << c.ref << ">" << c.alt;
}

TEST(Treemodel, RecordCarriesTheLinesValues) {
    const VCFHeader h = makeHeader();
    ModelInputs in{{&h, 0}};
    Treemodel m(in);
    m.readModel(body());
    Line l("c1\t10\trs1\tA\t<DEL>,C\t.\tq10;lowdp\tDP=10;SOMATIC;AF=0.1,0.2\tGT:AD\t0/1:12,5\textra:1");
    const VCFRecord r = m.makeRecord(l.e);
    EXPECT_EQ(r.CHROM, "c1");
    // Positions are held from 0, so the text's 10 becomes 9.
    EXPECT_EQ(r.pos, 9);
    EXPECT_EQ(r.ID, "rs1");
    ASSERT_EQ(r.ALT.size(), 2u);
    // The symbolic allele keeps its brackets, which gives five characters.
    EXPECT_EQ(r.ALT[0].len, 5);
    // A missing QUAL is read as 0 and not as a missing value, unlike a missing INFO field.
    EXPECT_EQ(r.QUAL, 0.0);
    EXPECT_EQ(r.FILTER, (std::set<std::string>{"q10", "lowdp"}));
    EXPECT_EQ(r.INFO.at("DP"), std::vector<std::string>{"10"});
    // A flag is present with an empty list; at() would throw if the key were absent, so presence
    // is tested as well.
    EXPECT_TRUE(r.INFO.at("SOMATIC").empty());
    EXPECT_EQ(r.INFO.at("AF"), (std::vector<std::string>{"0.1", "0.2"}));
    EXPECT_EQ(r.getFormat("S1", "AD"), (std::vector<std::string>{"12", "5"}));
    EXPECT_EQ(r.samples.size(), 1u) << "a column beyond the header's samples is left out";

    // Lines cut short never read past their end.
    for (const char* text : {"c1\t10\t.\tA\tC\t5\tPASS\tDP=3", "c1\t10\t.\tA\tC\t5\tPASS\tDP=3\tGT:AD",
                             "c1\t10\t.\tA\tC\t5\tPASS\tDP=3\tGT:AD\t0/1", "c1\t10\t.\tA\tC\t5\tPASS\t."}) {
        // The four texts end before FORMAT, before the sample column, before the AD value, and
        // with an empty INFO. In each case asking for AD must give an empty list.
        Line s(text);
        const VCFRecord t = m.makeRecord(s.e);
        EXPECT_EQ(t.getFormat("S1", "AD").size(), 0u) << text;
    }
}

TEST(Treemodel, ScoringMarksFilterAndProbability) {
    const VCFHeader h = makeHeader();
    ModelInputs in{{&h, 0}};
    struct Case {
        double cutoff;
        const char* line;
        const char* filter;
        const char* info;
        const char* qual;
    };
    const Case cases[] = {
        {0.5, "c1\t10\t.\tA\tC\t90\tPASS\tDP=3", "PASS", "DP=3;ML_PROB=1.00", "90"},
        {0.5, "c1\t10\t.\tA\tC\t90\t.\t.", "PASS", "ML_PROB=1.00", "90"},
        {0.5, "c1\t10\t.\tA\tC\t90\tq10\tDP=3", "q10", "DP=3;ML_PROB=1.00", "90"},
        {0.5, "c1\t10\t.\tA\tC\t10\tq10\tDP=3", "q10;MLrejected", "DP=3;ML_PROB=0.00", "10"},
        // Filtered again: one ML_PROB, and an old MLrejected stays whatever the new score, without PASS.
        {0.5, "c1\t10\t.\tA\tC\t90\tMLrejected\tML_PROB=0.10;DP=3", "MLrejected", "DP=3;ML_PROB=1.00", "90"},
        {0.5, "c1\t10\t.\tA\tC\t90\tPASS;MLrejected\tML_PROB=0.10;DP=3", "MLrejected", "DP=3;ML_PROB=1.00", "90"},
        {0.5, "c1\t10\t.\tA\tC\t90\tq10;MLrejected\tDP=3;ML_PROB=0.10", "q10;MLrejected", "DP=3;ML_PROB=1.00", "90"},
        {0.5, "c1\t10\t.\tA\tC\t90\tMLrejectedX\tDP=3", "MLrejectedX", "DP=3;ML_PROB=1.00", "90"},
        {0.5, "c1\t10\t.\tA\tC\t10\tq10;MLrejected\tDP=3;ML_PROB=0.10", "q10;MLrejected", "DP=3;ML_PROB=0.00", "10"},
        // QUAL "." reads as 0 (as in training) and stays ".".
        {0.5, "c1\t10\t.\tA\tC\t.\tPASS\tDP=3", "MLrejected", "DP=3;ML_PROB=0.00", "."},
        // A score equal to the cutoff is rejected.
        {1.0, "c1\t10\t.\tA\tC\t90\tPASS\tDP=3", "MLrejected", "DP=3;ML_PROB=1.00", "90"},
    };
    for (const Case& c : cases) {
        // The cutoff is part of the model body, so each case loads a model of its own.
        Treemodel m(in);
        m.readModel(body("QUAL", c.cutoff));
        const std::vector<std::string> cols = [&] {
            std::vector<std::string> v;
            split(scored(m, c.line).c_str(), "\t", v);
            return v;
        }();
        // ASSERT stops here on a short line, since the checks below index up to column 7.
        ASSERT_GE(cols.size(), 8u) << c.line;
        EXPECT_EQ(cols[5], c.qual) << c.line;
        EXPECT_EQ(cols[6], c.filter) << c.line;
        // These lines have eight columns, so INFO is last and keeps the newline that ends the
        // output line.
        EXPECT_EQ(cols[7], std::string(c.info) + "\n") << c.line;
    }
}

// Lines scored together (one forest call per type) come out as each line scored alone: SNPs and
// indels interleaved, missing and malformed values, re-filtered lines, features of every kind.
TEST(Treemodel, BatchScoringEqualsLineScoring) {
    const VCFHeader h = makeHeader();
    ModelInputs in{{&h, 0}};
    const char* lines[] = {
        "c1\t10\t.\tA\tC\t90\tPASS\tDP=60;AF=0.5\tGT:AD\t0/1:12,70",
        "c1\t11\t.\tA\tAT\t10\tq10\tDP=3\tGT:AD\t0/1:12,5",
        "c1\t12\t.\tA\tC,T\t.\t.\t.\tGT:AD\t0/1:.",
        "c1\t13\t.\tA\tC\t55\tMLrejected\tML_PROB=0.10;DP=80",
        "c1\t14\t.\tAC\tA\tnan\tPASS\tDP=\tGT\t0/1",
        "c1\t15\t.\tA\tG\t51\tPASS\tSOMATIC;DP=51\tGT:AD\t0/1:3,52\textra:1",
        "c1\t16\t.\tA\t<DEL>\t99\tPASS\tDP=99;AF=0.1,0.2\tAD\t1,99",
    };
    // Each text counts as one feature, the sum included, and so fits the one-column forest.
    for (const char* features : {"QUAL", "DP", "AD<0>[1]", "AF+DP"}) {
        Treemodel m(in);
        m.readModel(body(features, 0.5));
        std::vector<Line> parsed;
        parsed.reserve(std::size(lines));
        std::vector<const VCFCache::Event*> events;
        for (const char* l : lines) parsed.emplace_back(l);
        // Pointers are taken in a second loop, once the vector has stopped growing; a reallocation
        // during the first loop would leave them dangling.
        for (const Line& l : parsed) events.push_back(&l.e);
        std::vector<float> probs(events.size());
        // Bytes rather than bool, because a vector of bool has no data() to pass as an output
        // array.
        std::vector<uint8_t> passes(events.size());
        m.score(events.data(), events.size(), probs.data(), passes.data());
        for (size_t i = 0; i < events.size(); ++i) {
            float alone = 0;
            const std::string want = scored(m, lines[i], &alone);
            // Exact equality is meant: batching may not change a score even in its last bit.
            EXPECT_EQ(probs[i], alone) << features << ": " << lines[i];
            std::string got;
            // This overload takes the rejection flag, the opposite of what score() reports, hence
            // the negation.
            formatScoredLine(parsed[i].e, probs[i], !passes[i], got);
            EXPECT_EQ(got, want) << features << ": " << lines[i];
        }
    }
}

TEST(Treemodel, ModelBodyErrors) {
    const VCFHeader h = makeHeader();
    ModelInputs in{{&h, 0}};
    const nlohmann::json good = nlohmann::json::parse(body());
    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> edit;
        const char* message;
    };
    // Each edit breaks one thing in a valid body. Removing the SNP features leaves nothing to fall
    // back on, because body() writes no top-level list, and a ModelType of GB makes the reader
    // look for the forest under GB, where there is none.
    const std::vector<Case> cases = {
        {"no cutoff", [](nlohmann::json& b) { b["Models"]["SNP"].erase("cutoff"); }, "type must be number, but is null"},
        {"null cutoff", [](nlohmann::json& b) { b["Models"]["INDEL"]["cutoff"] = nullptr; }, "type must be number, but is null"},
        {"no features anywhere", [](nlohmann::json& b) { b["Models"]["SNP"].erase("Features"); },
         "type must be string, but is null"},
        {"forest under another key", [](nlohmann::json& b) { b["Models"]["SNP"]["ModelType"] = "GB"; },
         "type must be string, but is null"},
        {"more features than the forest reads", [](nlohmann::json& b) { b["Models"]["SNP"]["Features"] = "QUAL,DP"; },
         "Failed to load the model file. The SNP forest reads 1 features, the model lists 2"},
        {"no features", [](nlohmann::json& b) { b["Models"]["INDEL"]["Features"] = ""; },
         "Failed to load the model file. The INDEL forest reads 1 features, the model lists 0"},
        {"not a forest", [](nlohmann::json& b) { b["Models"]["SNP"]["RF"] = "%YAML:1.0\n---\nx: 1\n"; },
         "Failed to load the model file. The SNP forest cannot be read"},
        {"field the header lacks", [](nlohmann::json& b) { b["Models"]["SNP"]["Features"] = "MQ"; },
         "Unknown info field MQ. Please use Morvatel Vantor tumor/normal vcf as input."},
    };
    for (const Case& c : cases) {
        // The edit works on a copy, so one case cannot spoil the next.
        nlohmann::json b = good;
        c.edit(b);
        Treemodel m(in);
        const std::string err = testsupport::errorOf([&] { m.readModel(b.dump()); });
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    }
    // Read as written by hand: no ModelType (the forest under "RF"), top-level Features, an
    // integer cutoff.
    nlohmann::json b = good;
    b["Models"]["SNP"].erase("ModelType");
    b["Models"]["SNP"].erase("Features");
    b["Models"]["INDEL"].erase("Features");
    b["Features"] = "QUAL";
    // An integer is a JSON number like any other and must arrive as 1.0f.
    b["Models"]["SNP"]["cutoff"] = 1;
    Treemodel m(in);
    EXPECT_EQ(testsupport::errorOf([&] { m.readModel(b.dump()); }), "<no error>");
    EXPECT_EQ(m.model(SNP).cutoff, 1.0f);
    EXPECT_EQ(m.model(INDEL).features, std::vector<std::string>{"QUAL"});
}

TEST(Treemodel, SealedFileWithAnotherKeyDoesNotLoad) {
    ASSERT_TRUE(testsupport::toolPresent("openssl"));
    TempDir d;
    int st = 0;
    // The first key and the certificate belong together; the second key is valid but unrelated, so
    // the later failure comes from the mismatch and not from a malformed file.
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (d / "key.pem") + " -out " + (d / "cert.pem") +
            " -subj /CN=model -days 2 2>&1 && openssl genrsa -out " + (d / "other.pem") + " 2048 2>&1",
        &st);
    ASSERT_EQ(st, 0);
    setenv("MORVATEL_MODEL_KEY", (d / "key.pem").c_str(), 1);
    setenv("MORVATEL_MODEL_CERT", (d / "cert.pem").c_str(), 1);
    ASSERT_TRUE(writeModelFile(d / "rf.model", "##Created on 2026-1-1 by Morvatel Inc \n", body()));
    const VCFHeader h = makeHeader();
    ModelInputs in{{&h, 0}};
    {
        // Clones score shard by shard; the master sums their counts in order. A record rejected
        // before is not positive, whatever its new score.
        Treefilter master(in, d / "rf.model");
        // The clone dies when the lambda returns, so its counts must survive in the result alone.
        auto shard = [&](const std::vector<std::string>& lines) {
            auto clone = master.clone();
            clone->reset();
            VCFRecord r;
            for (const std::string& text : lines) {
                Line l(text);
                clone->apply(l.e, r);
            }
            return clone->makeResult();
        };
        // One positive of four: QUAL 95. The first record scores high but came in rejected, and 10
        // and 5 fall below the cutoff.
        auto a = shard({"c1\t1\t.\tA\tC\t90\tMLrejected\t.", "c1\t2\t.\tA\tC\t10\tPASS\t.",
                        "c1\t3\t.\tA\tC\t95\t.\t.", "c1\t4\t.\tA\tC\t5\t.\t."});
        // One positive of six, the deletion at 99; the missing QUAL counts as 0. With the other
        // shard that makes 2 of 10, the 0.200000 in the summary.
        auto b = shard({"c2\t1\t.\tA\tC\t1\t.\t.", "c2\t2\t.\tA\tC\t2\t.\t.", "c2\t3\t.\tA\tC\t3\t.\t.",
                        "c2\t4\t.\tA\tC\t4\t.\t.", "c2\t5\t.\tAT\tA\t99\t.\t.", "c2\t6\t.\tA\tC\t.\t.\t."});
        master.mergeResult(nullptr, a.get());
        // A shard without a result must merge as nothing, leaving the counts as they were.
        master.mergeResult(nullptr, nullptr);
        master.mergeResult(nullptr, b.get());
        EXPECT_EQ(master.summary(), "Total predicted positive cases: 2, out of total 10 records. The rate is 0.200000");
    }
    // Only the key changes while the file stays, so the failure also shows that the key is looked
    // up again at each load and not kept from the first.
    setenv("MORVATEL_MODEL_KEY", (d / "other.pem").c_str(), 1);
    testing::internal::CaptureStderr();
    const std::string err = testsupport::errorOf([&] { Treefilter f(in, d / "rf.model"); });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Failed to load the model file. Failed to decode model data: " + (d / "rf.model") +
                       ": the sealed data does not open with the private key (cut, altered or sealed for another key)");
    // The variables name files in this test's temporary directory and would otherwise reach later
    // tests of the same process.
    unsetenv("MORVATEL_MODEL_KEY");
    unsetenv("MORVATEL_MODEL_CERT");
}

// Treefit's rows: one per call line in line order, its encoded values side by side (a missing
// value as the forest's missing value), labelled by the truth line at the same variant; shards'
// rows merge in the order the shards come.
TEST(Treefit, RowsAreEncodedAndMergedInOrder) {
    const VCFHeader h = makeHeader();
    ModelInputs in{{&h, 1}, {&h, 0}};
    // SNP rows have two columns and INDEL rows one, so the two tables differ in width.
    Treefit master(in, {"QUAL", "DP"}, {"DP"});
    auto shard1 = master.clone(), shard2 = master.clone();
    const std::string truth = "c1\t10\t.\tA\tC\t.\t.\t.";
    Line t1(truth), c1("c1\t10\t.\tA\tC\t30\tPASS\tDP=7"), c2("c1\t20\t.\tA\tAT\t40\tPASS\tDP=9"),
        c3("c1\t30\t.\tG\tT\t.\tPASS\t.");
    // Input 0 takes truth lines and input 1 the calls. The truth line goes in before the call at
    // its position, so that the call can be matched to it.
    shard1->addRecord(0, t1.e);
    shard1->addRecord(1, c1.e);
    shard1->addRecord(1, c2.e);
    Line t2("c2\t5\t.\tG\tT\t.\t.\t."), c4("c2\t5\t.\tG\tT\t12.5\tPASS\tDP=3");
    // This shard starts with a call that has no truth line and takes its truth line afterwards, so
    // a later truth must not change the earlier label.
    shard2->addRecord(1, c3.e);
    shard2->addRecord(0, t2.e);
    shard2->addRecord(1, c4.e);
    auto r1 = shard1->makeResult();
    auto r2 = shard2->makeResult();
    master.mergeResult(nullptr, r1.get());
    master.mergeResult(nullptr, r2.get());

    const Treefit::TrainingData& snp = master.data(SNP);
    EXPECT_EQ(snp.cols, 2);
    EXPECT_EQ(snp.labels, (std::vector<int>{1, 0, 1}));
    // Rows lie end to end, cols values each: 30 and 7, then 0 and the missing value for the call
    // with neither QUAL nor DP, then 12.5 and 3. The insertion went to the INDEL table and leaves
    // no gap here.
    EXPECT_EQ(snp.values, (std::vector<float>{30, 7, 0, kForestMissingValue, 12.5f, 3}));
    const Treefit::TrainingData& indel = master.data(INDEL);
    EXPECT_EQ(indel.cols, 1);
    EXPECT_EQ(indel.labels, std::vector<int>{0});
    EXPECT_EQ(indel.values, std::vector<float>{9});
}

}  // namespace
