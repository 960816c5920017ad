// The parts of the variant-calling base: the called samples and their map to the input header,
// the option words of the annotation selection, and the settings value each engine copies.
#include "algo/called_samples.h"
#include "algo/vcalgo.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Checks the sample selection and option handling that variant callers inherit from their base.
// The CalledSamples tests assign header names, narrow them with select() and read the mapping back
// in both directions: columnOf() goes from header sample to output column, index() the other way.
// The CallerParts tests go through PartsCaller, whose parse() feeds words to the shared option
// collections, and then read the stored annotation words or settings. PartsEngine exists so that
// an engine can be constructed and its copy of the settings compared with the caller's.
class PartsEngine : public VariantCallAlgo::Engine {
public:
    using VariantCallAlgo::Engine::Engine;
    void step(Locus, Locus) override {}
};

class PartsCaller : public VariantCallAlgo {
public:
    PartsCaller(AlgoContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {}
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override {
        return std::make_unique<PartsEngine>(ctx, this);
    }
    // Reads the words as a caller's constructor does, with the collections of the callers.
    void parse(std::vector<std::string> words) {
        // The caller's name goes in first because word 0 of an argument list is the program. It
        // has to precede the pointer loop: inserting moves the strings, and pointers taken earlier
        // would go stale.
        words.insert(words.begin(), "PartsCaller");
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        // The closing null is not part of the count given to parseAll, which is words.size().
        argv.push_back(nullptr);
        OptionSet opts;
        opts.take(annotationOptions(), *this)
            .take(genotypingOptions(EmitModes::GVCF), *this)
            .take(priorOptions(), *this);
        opts.parseAll(name, (int)words.size(), argv.data());
    }
    using VariantCallAlgo::mutableAnnotations;
    using VariantCallAlgo::mutableSettings;
};

std::unique_ptr<PartsCaller> makeCaller(AlgoContext& ctx) {
    // Static and non-const: argv needs writable char pointers, and the array stays valid after
    // this function returns.
    static char name[] = "PartsCaller";
    char* argv[] = {name};
    return std::make_unique<PartsCaller>(&ctx, 1, argv);
}

}  // namespace

TEST(CalledSamples, ColumnOfEveryHeaderSample) {
    struct Row {
        const char* what;
        std::vector<std::string> select;  // empty: every sample
        std::vector<int> columns;         // columnOf(-1), columnOf(0) ... columnOf(3)
        std::vector<std::string> names;
    };
    // In the reordered row "a" is header sample 0 but the second name selected, so columnOf(0) is
    // 1; "b" is left out and gives -1; "c" gives 0.
    const Row rows[] = {
        {"all samples", {}, {-1, 0, 1, 2, -1}, {"a", "b", "c"}},
        {"one sample", {"b"}, {-1, -1, 0, -1, -1}, {"b"}},
        {"reordered", {"c", "a"}, {-1, 1, -1, 0, -1}, {"c", "a"}},
    };
    for (const Row& r : rows) {
        CalledSamples s;
        s.assign({"a", "b", "c"});
        if (!r.select.empty()) s.select(r.select, "T");
        std::vector<int> got;
        // Both ends lie outside the three header samples: -1 and 3 must answer -1 and not index
        // past the table.
        for (int h = -1; h <= 3; ++h) got.push_back(s.columnOf(h));
        EXPECT_EQ(got, r.columns) << r.what;
        EXPECT_EQ(s.names(), r.names) << r.what;
        // Output column i reads header sample index()[i].
        for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s.columnOf(s.index()[i]), (int)i) << r.what;
    }
}

TEST(CalledSamples, SamplesWithoutReadsHaveNoColumn) {
    CalledSamples s;
    // Such samples still count as output columns, so size() is 2, but each index entry is -1
    // because no header sample feeds them.
    s.assignWithoutReads({"x", "y"});
    EXPECT_EQ(s.index(), (std::vector<int>{-1, -1}));
    EXPECT_EQ(s.columnOf(0), -1);
    EXPECT_EQ(s.size(), 2u);
}

TEST(CalledSamples, BadSelectionNamesEveryProblemAndChangesNothing) {
    CalledSamples s;
    s.assign({"a", "b"});
    testing::internal::CaptureStderr();
    try {
        // Two faults in one list: zz is unknown and the second b is a repeat. Both are reported on
        // stderr before the single exception, and the earlier assignment stays in force, so "b"
        // keeps column 1.
        s.select({"b", "zz", "b"}, "Caller");
        FAIL() << "a bad sample list was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Caller: invalid sample list");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Caller: sample name zz is not in input\nCaller: sample name b is already specified\n");
    EXPECT_EQ(s.names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.columnOf(1), 1);
}

TEST(CallerParts, AnnotationWordsWaitForTheCallersDefaults) {
    AlgoContext ctx;
    auto algo = makeCaller(ctx);
    algo->parse({"--annotation", "GC,,!QD", "--annotation", "MQ0"});
    // Kept as given, not applied yet: the caller first puts its own defaults in place.
    EXPECT_EQ(algo->annotations().optionWords(), (std::vector<std::string>{"GC", "", "!QD", "MQ0"}));
    // The order matters: QD must be in the selection before the stored words are applied, or "!QD"
    // would have nothing to take out. GC and MQ0 are then added and the empty word changes
    // nothing.
    algo->mutableAnnotations().clear();
    algo->addInfoAnnotation("QD");
    algo->applyAnnotationOption();
    EXPECT_EQ(algo->annotations().info(), (std::set<std::string>{"GC", "MQ0"}));
}

TEST(CallerParts, EnginesCopyTheSettingsOfTheirTime) {
    AlgoContext ctx;
    auto algo = makeCaller(ctx);
    algo->parse({"--call_conf", "12.5", "--emit_mode", "CONFIDENT", "--genotype_model", "multinomial",
                 "--snp_heterozygosity", "0.01", "--gq_bands", "10,20"});
    const VariantCallAlgo::Settings& s = algo->settings();
    EXPECT_EQ(s.callConf, 12.5);
    EXPECT_EQ(s.emitConf, 30);
    EXPECT_EQ(s.emitMode, VariantCallAlgo::EMIT_CONFIDENT);
    EXPECT_EQ(s.genotypeModel, VariantCallAlgo::GenotypeModel::MULTINOMIAL);
    EXPECT_EQ(s.priors.snp, 0.01);
    EXPECT_EQ(s.gqBands, (std::vector<int>{10, 20, INT_MAX}));
    // The engine is built before callConf becomes 99, so it must go on answering 12.5.
    PartsEngine e(&ctx, algo.get());
    algo->mutableSettings().callConf = 99;
    EXPECT_EQ(e.settings().callConf, 12.5);
    EXPECT_EQ(e.settings().emitMode, VariantCallAlgo::EMIT_CONFIDENT);
    EXPECT_EQ(e.settings().gqBands, s.gqBands);
}
