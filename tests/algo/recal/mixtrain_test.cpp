// Mixtrain's parts without a driver run: allele classes, the row of a record, prior odds,
// resource texts, option refusals, the marks the engine gives rows, and tranches (cut, file text,
// reading back).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/recal/mixtrain.h"
#include "algo/recal/tranche.h"
#include "readdata/reference/fa_handle.h"
#include "support/test_files.h"

namespace {

using testsupport::run;

// ----- allele classes

TEST(MixtrainClasses, AlleleClassAndCount) {
    // The class codes used throughout this file: 0 for no alternate allele, 1 for SNP, 2 for
    // INDEL, 3 for both kinds in one record (1 and 2 together) and 4 for MNP. The count is the
    // number of comma-separated ALT fields, whether or not a field holds an allele, so "G,."
    // counts 2 and a lone "." counts 1.
    struct Case {
        const char *ref, *alt;
        int cls;
        short count;
    } cases[] = {
        {"A", "G", 1, 1},
        {"AC", "GT", 4, 1},        // MNP
        {"A", "AT", 2, 1},         // insertion
        {"ACG", "A", 2, 1},        // deletion
        {"A", "G,AT", 3, 2},       // SNP and INDEL allele mixed
        {"A", ".", 0, 1},          // no alternate allele
        {"A", "A", 0, 1},          // ALT equal to REF
        {"A", "", 0, 1},           // empty ALT
        {"A", "G,.", 1, 2},        // "." beside an allele is none
        {"A", "<DEL>", 2, 1},      // symbolic: by its text length
        {"A", "G,,T", 1, 3},       // empty fields counted
    };
    for (const Case& c : cases) {
        // Starts at a value that no case expects, so a call that leaves the count unset fails the
        // check.
        short count = -1;
        EXPECT_EQ(c.cls, classifyVcfAlleles(c.ref, c.alt, &count)) << c.ref << " " << c.alt;
        EXPECT_EQ(c.count, count) << c.ref << " " << c.alt;
    }
    // The count is optional, and a null pointer for it leaves the class unchanged.
    EXPECT_EQ(1, classifyVcfAlleles("A", "G", nullptr));
}

// ----- one record's row

struct Parsed {
    // The parse works on this buffer, not on the caller's line, so the struct owns a copy that
    // lives as long as event.
    std::string text;
    VCFCache::Event event;
    explicit Parsed(const std::string& line) : text(line) {
        // The reader's own parse, which cuts the columns in place.
        EXPECT_EQ(0, event.parse(text.data())) << line;
    }
};

TEST(MixtrainRow, FieldsFilterAndAnnotations) {
    // The first case below gives these names one form of INFO value each, in another order of
    // ideas than the record needs: XX does not occur in it at all. The values land in row.x by
    // their place in this list.
    const std::vector<std::string> annotations = {"FS", "MQ", "DP", "QD", "XX", "LIST", "TXT", "EMPTY"};
    const std::map<std::string, int> contigs = {{"c1", 0}, {"c2", 1}};
    const std::set<std::string> ignored = {"LowQual"};
    struct Case {
        std::string line;
        bool kept;
        const std::set<std::string>* filters;
    } cases[] = {
        {"c2\t1000\t.\tACG\tA\t.\tPASS\tFS=.;MQ;DP=12;QD=2.5;LIST=3,4;TXT=abc;EMPTY=", true, nullptr},
        {"c2\t1000\t.\tACG\tA\t30\tpass\tDP=1", true, nullptr},
        {"c2\t1000\t.\tACG\tA\t30\t.\tDP=1", true, nullptr},
        {"c2\t1000\t.\tACG\tA\t30\tLowQual\tDP=1", false, nullptr},
        {"c2\t1000\t.\tACG\tA\t30\tLowQual\tDP=1", true, &ignored},
        {"c2\t1000\t.\tACG\tA\t30\tLowQual;q10\tDP=1", false, &ignored},
    };
    // A record is kept when its FILTER is PASS in upper or lower case, is ".", or names nothing
    // outside the ignored set. "LowQual;q10" is refused although LowQual is ignored, because q10
    // is not. A null set ignores nothing.
    for (const Case& c : cases) {
        Parsed p(c.line);
        VariantDatum row;
        EXPECT_EQ(c.kept, fillVariantDatum(p.event, row, annotations, contigs, c.filters)) << c.line;
        // The position fields are checked for refused records too, so they must be filled whatever
        // the filter decides. POS 1000 becomes 999, since positions are kept from zero, and c2
        // becomes its number 1 in the contig map.
        EXPECT_EQ(999u, row.pos);
        EXPECT_EQ(3u, row.refLength);
        EXPECT_EQ(1, row.contig);
    }
    // The record is parsed again from the case's own line, because the parse in the loop cut up a
    // copy that is gone.
    Parsed p(cases[0].line);
    VariantDatum row;
    ASSERT_TRUE(fillVariantDatum(p.event, row, annotations, contigs, nullptr));
    EXPECT_EQ(0.0, row.qual);  // QUAL "."
    ASSERT_EQ(annotations.size(), row.x.size());
    EXPECT_TRUE(std::isnan(row.x[0]));  // FS=. is missing, not 0
    EXPECT_TRUE(std::isnan(row.x[1]));  // a bare flag
    EXPECT_EQ(12.0, row.x[2]);
    EXPECT_EQ(2.5, row.x[3]);
    EXPECT_TRUE(std::isnan(row.x[4]));  // absent
    EXPECT_EQ(3.0, row.x[5]);           // the first of a list
    EXPECT_EQ(0.0, row.x[6]);           // text that is no number
    EXPECT_TRUE(std::isnan(row.x[7]));  // empty value
}

TEST(MixtrainRow, TransitionsOnBiallelicSnpsOnly) {
    struct Case {
        const char *ref, *alt;
        bool snp, ti;
    } cases[] = {
        {"G", "A", true, true}, {"A", "G", true, true}, {"C", "T", true, true}, {"T", "C", true, true},
        {"G", "T", true, false}, {"A", "C", true, false}, {"G", "A,T", false, false}, {"AC", "GT", false, false},
    };
    for (const Case& c : cases) {
        Parsed p(std::string("c1\t5\t.\t") + c.ref + "\t" + c.alt + "\t10\t.\t.");
        VariantDatum row;
        short n = 0;
        // The class and count go into the row before fillVariantDatum runs, and this order must
        // stay. G to A,T shows why both are needed: its class is 1, as for a plain SNP, but its
        // count of 2 keeps snp false. ti is expected for A with G and C with T, in either
        // direction.
        row.alleleClass = (int16_t)classifyVcfAlleles(c.ref, c.alt, &n);
        row.altCount = n;
        ASSERT_TRUE(fillVariantDatum(p.event, row, {}, {{"c1", 0}}, nullptr));
        EXPECT_EQ(c.snp, row.snp) << c.ref << ">" << c.alt;
        EXPECT_EQ(c.ti, row.ti) << c.ref << ">" << c.alt;
    }
}

// The prior is a Phred value Q: the error probability is e = 10^(-Q/10) and the result is log10((1
// - e) / e). For Q = 10, e is 0.1 and the result log10(9) = 0.9542. For Q = 2, e is 0.631, more
// than a half, so the odds turn negative.
TEST(MixtrainRow, PriorOdds) {
    EXPECT_NEAR(-0.2329, priorLog10Odds(2.0), 5e-5);
    EXPECT_NEAR(0.9542, priorLog10Odds(10.0), 5e-5);
    EXPECT_NEAR(1.4860, priorLog10Odds(15.0), 5e-5);
    EXPECT_NEAR(std::log10(1 - 1e-4) - std::log10(1e-4), priorLog10Odds(40.0), 1e-12);
}

TEST(MixtrainSources, ResourceTexts) {
    // The name is the text before the first comma. The values true and false are read in any case,
    // as TRUE shows, an unknown key such as color is passed over, and a key that is not given,
    // here bad, stays false.
    auto s = parseTrainingSource("x.vcf", "truthset,known=false,training=TRUE,truth=true,prior=15,color=red", false);
    EXPECT_EQ("truthset", s->name);
    EXPECT_FALSE(s->known);
    EXPECT_TRUE(s->training);
    EXPECT_TRUE(s->truth);
    EXPECT_FALSE(s->bad);
    EXPECT_EQ(15.0, s->prior);
    struct Case {
        const char *param, *message;
    } cases[] = {
        {"truthset", "Failed to parse training data source truthset"},
        {"t,known=yes", "resource_param: Invalid known value yes"},
        {"t,prior=abc", "resource_param: Invalid prior value abc"},
        {"t,prior=10x", "resource_param: Invalid prior value 10x"},
        {"t,bad=", "resource_param: Invalid bad value"},
    };
    // Unlike an unknown key, a bad value for a known key is refused. A number must use up its
    // whole text, so 10x fails although it starts with 10.
    for (const Case& c : cases) {
        try {
            parseTrainingSource("x.vcf", c.param, false);
            // Reached when nothing was thrown; without this line a text wrongly accepted would let
            // the test pass.
            ADD_FAILURE() << c.param << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message)) << c.param << ": " << e.what();
        }
    }
}

// ----- construction

const std::string& tinyReference() {
    // Built on the first call and then shared by the tests. If the initialiser throws, the static
    // stays uninitialised and the next call tries again.
    static std::string ref = [] {
        const std::string r = testsupport::sharedTempDir() + "/mt_ref.fa";
        // The contig names and lengths match the ##contig lines that makeVcf writes; change both
        // together.
        testsupport::writeFile(r, ">c1\n" + std::string(3000, 'A') + "\n>c2\n" + std::string(500, 'C') + "\n");
        int st = 0;
        run("samtools faidx " + r, &st);
        if (st != 0) throw std::runtime_error("samtools faidx failed");
        return r;
    }();
    return ref;
}

std::string makeVcf(const std::string& name, const std::vector<std::string>& records) {
    std::string text =
        "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n##contig=<ID=c2,length=500>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // Records are written in the order given, so a caller must list them sorted by position: tabix
    // cannot index an unsorted file.
    for (const std::string& r : records) text += r + "\n";
    const std::string path = testsupport::sharedTempDir() + "/" + name + ".vcf";
    testsupport::writeFile(path, text);
    int st = 0;
    // bgzip replaces the plain file by path.gz, and -f lets both tools overwrite what is there.
    // The folder is shared, so two calls with the same name would replace each other's data; the
    // tests use distinct names.
    const std::string out = run("bgzip -f " + path + " 2>&1 && tabix -f -p vcf " + path + ".gz 2>&1", &st);
    if (st != 0) throw std::runtime_error("bgzip/tabix: " + out);
    return path + ".gz";
}

// The order of the members matters. They are destroyed from last to first, so algo goes before the
// ctx it was given a pointer to, and ctx before the fa that its reference points to. For the same
// reason a Built must stay where it is once build has filled it.
struct Built {
    std::unique_ptr<FAHandle> fa;
    AlgoContext ctx;
    std::unique_ptr<Mixtrain> algo;
};

// Builds a Mixtrain from words (split at blanks) as the driver would.
void build(Built& b, const std::string& words) {
    // The ASSERT macros return without a value, so this function has to be void and hands its
    // result back through b. The check stands before tinyReference, which runs samtools and throws
    // when that fails.
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    b.fa = std::make_unique<FAHandle>(tinyReference().c_str());
    b.ctx.reference = b.fa.get();
    std::vector<std::string> w = {"Mixtrain"};
    for (size_t at = 0; at < words.size();) {
        // Splits at single blanks. A blank at the end adds no word, which the refusal case with
        // empty options relies on, since its base text ends in one; two blanks in a row would add
        // an empty word.
        const size_t sp = words.find(' ', at);
        w.push_back(words.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
        at = sp == std::string::npos ? words.size() : sp + 1;
    }
    // The pointers are taken only once w is complete, because a later push_back could move the
    // strings and leave them dangling.
    std::vector<char*> argv;
    for (std::string& s : w) argv.push_back(s.data());
    // The closing null follows the convention of main's argv. It is not counted in argc, which is
    // w.size() with the algorithm's name as word 0.
    argv.push_back(nullptr);
    b.algo = std::make_unique<Mixtrain>(&b.ctx, (int)w.size(), argv.data());
}

// Gives the message of the refusal, or "accepted" when the constructor finishes. Only
// std::invalid_argument is taken as a refusal; an exception of another type leaves the function
// and fails the calling test.
std::string refusal(const std::string& words) {
    Built b;
    try {
        build(b, words);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "accepted";
}

TEST(MixtrainOptions, RefusedValues) {
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    const std::string v = makeVcf("mt_opt", {"c1\t10\t.\tA\tG\t50\tPASS\tDP=3"});
    // A command line that lacks nothing but the output file. The cases append to it, so
    // "--annotation DP" there is a second DP, and a lone "--resource" is one without its
    // parameters. Cases without an output still expect the message about their option, so the
    // constructor must check option values before it misses the output.
    const std::string base = "--vcf " + v + " --resource " + v + " --resource_param t,training=true --annotation DP "
                             "--tranches_file t.txt ";
    // 101, 100001, 10000001 and 10001 are the first values above their limits, so a limit that
    // moves by one is noticed. The message must name the option and repeat the value as it was
    // typed.
    struct Case {
        std::string options, message;
    } cases[] = {
        {"--max_iter 0", "Mixtrain: max_iter val 0 is not an integer >= 1"},
        {"--iter_for_marginal 0", "Mixtrain: iter_for_marginal val 0 is not an integer >= 1"},
        {"--plot_simu_steps 0", "Mixtrain: plot_simu_steps val 0 is not an integer >= 1"},
        {"--plot_sample_size -1", "Mixtrain: plot_sample_size val -1 is not an integer >= 0"},
        {"--shrinkage 0", "Mixtrain: shrinkage val 0 is not a double > 0"},
        {"--dirichlet -1", "Mixtrain: dirichlet val -1 is not a double > 0"},
        {"--prior_counts 0", "Mixtrain: prior_counts val 0 is not a double > 0"},
        {"--kmeans_iter -1", "Mixtrain: kmeans_iter val -1 is not an integer >= 0"},
        {"--min_iter -1", "Mixtrain: min_iter val -1 is not an integer >= 0"},
        {"--min_training_variants -1", "Mixtrain: min_training_variants val -1 is not an integer >= 0"},
        {"--max_gaussians 0", "Mixtrain: max_gaussians val 0 is not an integer >= 1"},
        {"--max_neg_gaussians 0", "Mixtrain: max_neg_gaussians val 0 is not an integer >= 1"},
        // Unbounded work: each of these ran for minutes or more before it was refused.
        {"--max_gaussians 1000000", "Mixtrain: max_gaussians val 1000000 is not an integer <= 100"},
        {"--max_neg_gaussians 101", "Mixtrain: max_neg_gaussians val 101 is not an integer <= 100"},
        {"--max_iter 2000000000", "Mixtrain: max_iter val 2000000000 is not an integer <= 100000"},
        {"--min_iter 100001", "Mixtrain: min_iter val 100001 is not an integer <= 100000"},
        {"--kmeans_iter 100001", "Mixtrain: kmeans_iter val 100001 is not an integer <= 100000"},
        {"--iter_for_marginal 100001", "Mixtrain: iter_for_marginal val 100001 is not an integer <= 100000"},
        {"--plot_sample_size 10000001", "Mixtrain: plot_sample_size val 10000001 is not an integer <= 10000000"},
        {"--plot_simu_steps 10001", "Mixtrain: plot_simu_steps val 10001 is not an integer <= 10000"},
        {"--partsize 0", "Mixtrain: partsize val 0 is not an integer >= 1"},
        {"--max_mq -1", "Mixtrain: max_mq val -1 is not a double >= 0.000000"},
        {"--std_thresh -0.5", "Mixtrain: std_thresh val -0.5 is not a double >= 0.000000"},
        {"--tranche 100.5", "Mixtrain: tranche val 100.5 is out of range [0.000000, 100.000000]"},
        {"--max_iter 10x", "Mixtrain: --max_iter: \"10x\" is not an integer"},
        {"--std_thresh 1.5.2", "Mixtrain: --std_thresh: \"1.5.2\" is not a number"},
        {"--srand 12ab", "Mixtrain: --srand: \"12ab\" is not an integer"},
        {"--var_type SNPS", "Mixtrain: Invalid var_type value SNPS"},
        {"--all_poly yes", "Mixtrain: Invalid all_poly value yes"},
        {"--annotation DP", "Mixtrain: --annotation DP duplicated"},
        {"--resource " + v + " --resource " + v, "Mixtrain: --resource_param need follow --resource"},
        {"--resource " + v, "Mixtrain: --resource_param need follow --resource"},
        {"--resource_param x,known=true", "Mixtrain: --resource_param need follow --resource"},
        {"--bogus 1", "Mixtrain: unknown option"},
        {"", "Mixtrain: missing output file"},
        {"a.vcf.gz b.vcf.gz", "Mixtrain: extra argument after output"},
        {"--resource " + v + " --resource_param nocomma x.vcf.gz", "Failed to parse training data source nocomma"},
    };
    // Looks for the message within the whole text, so more may stand around it. The nocomma case
    // also needs the constructor to report a bad resource_param as invalid_argument, although
    // parseTrainingSource on its own throws a runtime_error.
    for (const Case& c : cases)
        EXPECT_NE(std::string::npos, refusal(base + c.options).find(c.message)) << c.options << "\n"
                                                                                  << refusal(base + c.options);
    // Values at the edge are accepted; FS and fs are two annotations.
    EXPECT_EQ("accepted", refusal(base + "--max_iter 1 --min_iter 0 --kmeans_iter 0 --plot_sample_size 0 "
                                         "--tranche 0 --tranche 100 --max_mq 0 --srand -5 --var_type indel "
                                         "--all_poly TRUE --annotation FS --annotation fs out.vcf.gz"));
    // These two commands are written out in full because base already holds the options that must
    // be missing here.
    EXPECT_NE(std::string::npos, refusal("--vcf " + v + " --annotation DP --tranches_file t out.vcf.gz")
                                     .find("Mixtrain: missing options --resource and --resource_param"));
    EXPECT_NE(std::string::npos, refusal("--resource " + v + " --resource_param t,known=true --annotation DP "
                                         "--tranches_file t out.vcf.gz")
                                     .find("Mixtrain: missing input vcf file"));
}

TEST(MixtrainOptions, SeedAndDefaults) {
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    const std::string v = makeVcf("mt_seed", {"c1\t10\t.\tA\tG\t50\tPASS\tDP=3"});
    const std::string base = "--vcf " + v + " --resource " + v + " --resource_param t,training=true --annotation DP "
                             "--tranches_file t.txt ";
    // Three settings of the seed: a leaves it at the default, b gives the default's value
    // explicitly and c gives 0.
    Built a, b, c;
    build(a, base + "--var_type indel out.vcf.gz");
    build(b, base + "--srand 47382911 out.vcf.gz");
    build(c, base + "--srand 0 out.vcf.gz");
    // The default number of Gaussians depends on the variant type: 4 for INDEL, against 8 for b,
    // which keeps the default type. The type is read in any case, but its text is kept as typed.
    EXPECT_EQ(4, a.algo->settings.params.max_gaussians);
    EXPECT_EQ(2, a.algo->settings.varType);
    EXPECT_EQ("indel", a.algo->settings.varTypeText);
    EXPECT_EQ(8, b.algo->settings.params.max_gaussians);
    // The default seed, moved on 801 steps: the same draws as an explicit one.
    JavaUtil::Random manual(47382911);
    // Repeats the steps that the generator has already taken when the constructor returns. If
    // their number changes there, it must change here too, or both equalities below fail.
    for (int i = 0; i < 801; ++i) manual.nextBits(7);
    const int64_t first = manual.nextInt64();
    // nextInt64 moves the generator on, so each one is asked just once, for its first draw.
    EXPECT_EQ(first, a.algo->random->nextInt64());
    EXPECT_EQ(first, b.algo->random->nextInt64());
    EXPECT_NE(first, c.algo->random->nextInt64());  // a seed from /dev/urandom
}

// ----- marks

// The rows one engine collects over c1, in windows of 1000.
std::vector<VariantDatum> collect(const std::string& options) {
    Built b;
    build(b, options);
    // The calls follow a fixed order: open before createEngine, start before the first step, and
    // stop after the last one, which hands over the rows.
    b.algo->open();
    // The engine gets a context of its own with the shard set, sharing the reference with the
    // first. b is declared before the engine, so what both contexts point to outlives it.
    AlgoContext ectx = b.ctx;
    ectx.shard.contig = "c1";
    ectx.shard.start = 0;
    ectx.shard.end = 3000;
    auto engine = b.algo->createEngine(&ectx);
    engine->start();
    // The windows are half open: 0 to 1000, 1000 to 2000, 2000 to 3000. The deletion at POS 999
    // covers 998 to 1001 from zero and so reaches into the second window, yet it must be collected
    // once.
    for (Locus from = 0; from < 3000; from += 1000) engine->step(from, from + 1000);
    auto result = engine->stop();
    // The cast to a reference throws std::bad_cast if the result is of another type, where a
    // pointer cast would give null. The rows are copied out before the result is destroyed.
    return dynamic_cast<Mixtrain::Result&>(*result).rows;
}

TEST(MixtrainMarks, PositionIndelBitFilterAndBad) {
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    ASSERT_TRUE(testsupport::toolPresent("tabix"));
    // The FS values differ from record to record, so a collected row can be recognised even where
    // two records share a position, as at 600.
    const std::string calls = makeVcf("mt_calls", {
                                                      "c1\t100\t.\tA\tG\t50\tPASS\tFS=1.5",
                                                      "c1\t200\t.\tA\tAT\t50\tPASS\tFS=2",
                                                      "c1\t300\t.\tAC\tGT\t50\tPASS\tFS=3",
                                                      "c1\t400\t.\tA\tG\t50\tPASS\tFS=4",
                                                      "c1\t500\t.\tA\tC\t50\tPASS\tFS=5",
                                                      "c1\t600\t.\tA\tG\t50\tPASS\tFS=6",
                                                      "c1\t600\t.\tA\tT\t50\t.\tFS=7",
                                                      "c1\t700\t.\tA\tG\t50\tLowQual\tFS=8",
                                                      "c1\t800\t.\tA\t.\t50\tPASS\tFS=9",
                                                      "c1\t999\t.\tACGT\tA\t50\tPASS\tFS=10",
                                                      "c1\t1500\t.\tA\tG\t50\tPASS\tFS=.",
                                                  });
    // A record marks the calls at its position that agree with it in the INDEL bit; the alleles
    // need not be the same. So the one record at 600, A to C, marks both A to G and A to T, and
    // its FILTER "." counts as passed.
    const std::string truth = makeVcf("mt_truth", {
                                                      "c1\t100\t.\tA\tG\t.\tPASS\t.",
                                                      "c1\t200\t.\tA\tG\t.\tPASS\t.",      // INDEL bit differs
                                                      "c1\t300\t.\tA\tG\t.\tPASS\t.",      // SNP marks the MNP
                                                      "c1\t400\t.\tA\tG\t.\tLowQual\t.",   // filtered
                                                      "c1\t500\t.\tA\t.\t.\tPASS\t.",      // no allele
                                                      "c1\t600\t.\tA\tC\t.\t.\t.",
                                                      "c1\t999\t.\tACGT\tA\t.\tPASS\t.",
                                                  });
    // The bad mark asks for less than the others: at 200 it is set by a filtered record without an
    // allele, and at 500 by one whose REF and ALT both differ from the call's.
    const std::string bad = makeVcf("mt_bad", {
                                                  "c1\t200\t.\tA\t.\t.\tLowQual\t.",
                                                  "c1\t500\t.\tG\tT\t.\tPASS\t.",
                                              });
    // The truth source sets known, training and truth together and the bad source sets none of
    // them, so one column, marked, can stand for all three in the table below.
    const std::string opts = "--vcf " + calls + " --var_type BOTH --annotation FS --tranches_file t.txt --resource " +
                             truth + " --resource_param truth,known=true,training=true,truth=true,prior=15" +
                             " --resource " + bad + " --resource_param badset,bad=true,prior=30 out.vcf.gz";
    const std::vector<VariantDatum> rows = collect(opts);
    // 700 (LowQual) and 800 (no ALT allele) are not collected.
    struct Want {
        unsigned pos;
        double fs;
        bool marked, bad;
        int cls;
        // The Phred prior the row should end up with. 2 is what a row keeps when no source's prior
        // applies; 15 comes from the truth source and 30 from the bad one.
        double phred;
    } want[] = {
        {99, 1.5, true, false, 1, 15},  {199, 2, false, true, 2, 2},  {299, 3, true, false, 4, 15},
        {399, 4, false, false, 1, 2},   {499, 5, false, true, 1, 30}, {599, 6, true, false, 1, 15},
        {599, 7, true, false, 1, 15},   {998, 10, true, false, 2, 15}, {1499, NAN, false, false, 1, 2},
    };
    // Must stop the test on a mismatch, since the loop below indexes rows by the length of want.
    ASSERT_EQ(std::size(want), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const VariantDatum& r = rows[i];
        const Want& w = want[i];
        EXPECT_EQ(w.pos, r.pos) << i;
        // NaN is unequal to everything, itself included, so the missing value at 1500 needs a test
        // of its own.
        if (std::isnan(w.fs)) EXPECT_TRUE(std::isnan(r.x[0])) << i;
        else EXPECT_EQ(w.fs, r.x[0]) << i;
        EXPECT_EQ(w.marked, r.training) << r.pos;
        EXPECT_EQ(w.marked, r.known) << r.pos;
        EXPECT_EQ(w.marked, r.truth) << r.pos;
        EXPECT_EQ(w.bad, r.bad) << r.pos;
        EXPECT_EQ(w.cls, r.alleleClass) << r.pos;
        // The bad source's prior counts only where its record marks (500), not at 200, where
        // its record has no allele and only the bad mark applies.
        EXPECT_NEAR(priorLog10Odds(w.phred), r.prior, 1e-12) << r.pos;
        EXPECT_FALSE(r.aggre);
    }
    // Row 7 is the deletion ACGT to A; the length is that of REF, not the number of bases lost.
    EXPECT_EQ(4u, rows[7].refLength);
    // Only SNP-class rows under the default variant type; LowQual kept when ignored.
    const std::vector<VariantDatum> snps = collect("--ignore_input_filters LowQual,. " + opts + " --var_type SNP");
    std::vector<unsigned> positions;
    for (const VariantDatum& r : snps) positions.push_back(r.pos);
    EXPECT_EQ((std::vector<unsigned>{99, 299, 399, 499, 599, 599, 699, 1499}), positions);
}

// ----- tranches

struct RowSpec {
    double lod;
    bool truth, known, snp, ti;
};

std::vector<VariantDatum> makeRows(const std::vector<RowSpec>& specs) {
    std::vector<VariantDatum> rows;
    for (const RowSpec& s : specs) {
        VariantDatum d;
        d.lod = s.lod;
        d.truth = s.truth;
        d.known = s.known;
        d.snp = s.snp;
        d.ti = s.ti;
        rows.push_back(d);
    }
    return rows;
}

// The pointers lead into the caller's vector, which is why it is taken by reference. It must
// neither grow nor go away while they are in use.
std::vector<Datum*> pointers(std::vector<VariantDatum>& rows) {
    std::vector<Datum*> p;
    for (VariantDatum& d : rows) p.push_back(&d);
    return p;
}

TEST(MixtrainTranches, CutsCountsAndTies) {
    // lods (ascending after sort): 1 (truth), 2, 3 (truth) x3 tied, 5 (truth)
    std::vector<VariantDatum> rows = makeRows({
        {3, true, true, true, true},
        {5, true, false, true, true},
        {1, true, false, true, false},
        {2, false, false, false, false},   // a novel indel: a transversion on the novel side
        {3, true, true, true, false},
        {3, false, true, false, false},    // a known non-SNP: no Ti/Tv count
    });
    auto p = pointers(rows);
    // Sorted: lods 1 2 3 3 3 5 with truth T F T T F T; running share of truth below each row:
    // 0, .25, .25, .5, .75, .75. Target 10 needs .9: not met.
    auto tranches = vqsr::createTranches(p, {100, 50, 90, 10}, 3);
    // From the lowest lod up, the cut for target T falls on the first row whose share is at least
    // 1 - T/100. For 50 that is .5, met at the fourth row; for 90 it is .1, met at the second; for
    // 100 it is 0, met at the first. The targets were given unsorted and come back in ascending
    // order.
    ASSERT_EQ(3u, tranches.size());
    EXPECT_EQ(50, tranches[0]->targetTruthSensitivity);
    EXPECT_EQ(90, tranches[1]->targetTruthSensitivity);
    EXPECT_EQ(100, tranches[2]->targetTruthSensitivity);
    // 50: the cut falls on the second of the tied 3s, and the tied row before it is in too.
    EXPECT_EQ(3, tranches[0]->minVQSLod);
    // The tranche holds the rows with a lod of 3 or more: the three tied at 3 that are known, two
    // of them truth, and the novel truth row at 5. The accessible count is over all rows, so the
    // truth row at 1 makes it 4.
    EXPECT_EQ(3, tranches[0]->callsAtTruthSites);
    EXPECT_EQ(4, tranches[0]->accessibleTruthSites);
    EXPECT_EQ(3, tranches[0]->numKnown);
    EXPECT_EQ(1, tranches[0]->numNovel);
    EXPECT_EQ(1.0, tranches[0]->knownTiTv);  // known SNPs only: 1 Ti, 1 Tv
    // The row at 5 is a novel transition with no transversion to divide by, and the ratio is then
    // given as 0.
    EXPECT_EQ(0.0, tranches[0]->novelTiTv);  // no novel transversion
    // 90: the novel indel joins as a novel transversion.
    EXPECT_EQ(2, tranches[1]->minVQSLod);
    EXPECT_EQ(2, tranches[1]->numNovel);
    EXPECT_EQ(1.0, tranches[1]->novelTiTv);
    // 100: every row.
    EXPECT_EQ(1, tranches[2]->minVQSLod);
    EXPECT_EQ(4, tranches[2]->callsAtTruthSites);
    EXPECT_EQ(3, tranches[2]->numNovel);
    // One novel transition, at 5, against two on the transversion side: the SNP at 1 and the indel
    // at 2.
    EXPECT_EQ(0.5, tranches[2]->novelTiTv);
    // The model is the third argument of createTranches, handed through unchanged.
    EXPECT_EQ(3, tranches[2]->model);
    // A placeholder: the filter name depends on the neighbouring target and is made up when the
    // file is written.
    EXPECT_EQ("anonymous", tranches[0]->name);
    // A target given twice gives two equal tranches.
    EXPECT_EQ(2u, vqsr::createTranches(p, {100, 100}, 3).size());
}

TEST(MixtrainTranches, NoTruthNoRowsAndTargetRange) {
    std::vector<VariantDatum> rows = makeRows({{1, false, false, true, true}, {2, false, true, true, true}});
    auto p = pointers(rows);
    // There are rows but no truth row, so no share of truth can be formed. The result is empty,
    // not an error, just as for no rows at all.
    EXPECT_TRUE(vqsr::createTranches(p, {90, 100}, 1).empty());
    EXPECT_TRUE(vqsr::createTranches({}, {90, 100}, 1).empty());
    // The range of 0 to 100 is enforced by the constructor, so it holds for tranches read from a
    // file as well as for computed ones.
    EXPECT_THROW(Tranche("x", 100.5, 0, 0, 0, 0, 0, 1, 0, 0), std::invalid_argument);
    EXPECT_THROW(Tranche("x", -0.1, 0, 0, 0, 0, 0, 1, 0, 0), std::invalid_argument);
    try {
        Tranche("x", 101, 0, 0, 0, 0, 0, 1, 0, 0);
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("Target false discovery rate(FDS) is unreasonable 101.000000", e.what());
    }
}

TEST(MixtrainTranches, FileTextAndReadBack) {
    std::vector<std::unique_ptr<Tranche>> list;
    // After the name and target come minVQSLod, the known and novel Ti/Tv, the known and novel
    // counts, the model, and the accessible and called truth sites. This is not the column order
    // of the file, where the two counts stand before the ratios. The targets are added unsorted on
    // purpose: the writer has to order them.
    list.push_back(std::make_unique<Tranche>("anonymous", 99, -1.23456, 2, 0, 10, 5, 1, 8, 7));
    list.push_back(std::make_unique<Tranche>("anonymous", 90, 3.5, 2.5, 1.25, 8, 2, 1, 8, 6));
    list.push_back(std::make_unique<Tranche>("anonymous", 100, -9, 0, 0, 12, 9, 1, 0, 0));
    testsupport::TempDir tmp("mt_tranches");
    const std::string path = tmp / "t.txt";
    writeTranches(list, path.c_str());
    // Each filter name spans from the previous target in ascending order, or 0.00 for the first,
    // to its own. The last column is called over accessible truth sites: 6 / 8 = 0.7500 and 7 / 8
    // = 0.8750. With no accessible site it is 0.0000, without a division by zero.
    EXPECT_EQ("# Variant quality score tranches file\n# Version number 5\n"
              "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
              "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n"
              "90.00,8,2,2.5000,1.2500,3.5000,VQSRTrancheSNP0.00to90.00,SNP,8,6,0.7500\n"
              "99.00,10,5,2.0000,0.0000,-1.2346,VQSRTrancheSNP90.00to99.00,SNP,8,7,0.8750\n"
              "100.00,12,9,0.0000,0.0000,-9.0000,VQSRTrancheSNP99.00to100.00,SNP,0,0,0.0000\n",
              testsupport::readFile(path));
    auto back = readTranches(path.c_str());
    ASSERT_EQ(3u, back.size());
    // The reader returns the tranches in descending order of target, the reverse of the file, so
    // index 1 is the same tranche either way.
    EXPECT_EQ(100, back[0]->targetTruthSensitivity);
    EXPECT_EQ(90, back[2]->targetTruthSensitivity);
    EXPECT_EQ("VQSRTrancheSNP90.00to99.00", back[1]->name);
    // The file keeps four decimals, so the -1.23456 that went in comes back as -1.2346. A
    // threshold read from the file can thus differ slightly from the one computed.
    EXPECT_EQ(-1.2346, back[1]->minVQSLod);
    EXPECT_EQ(1, back[1]->model);

    const std::string head = "# Variant quality score tranches file\ntargetTruthSensitivity,x\n";
    // An empty message marks a body that must be accepted. The largest float is about 3.4e38, so
    // 3e38 passes while 1e308 and -1e39 do not. Repeated targets are compared as numbers, so 90
    // and 90.00 are the same one, and a different filter name alone does not make the rows
    // disagree.
    struct Case {
        std::string body, message;
    } cases[] = {
        {"90.00,8,2,2.5,1.25,3.5,F,snp,8,6,0.75\n", ""},
        {"90.00,8,2,2.5,1.25,3.5,F,BOTH,8,6,0.75\n", ""},
        {"90.00,8,2,2.5,1.25,3.5,F,MNP,8,6,0.75\n", "Unsupported model=MNP in tranche file "},
        {"90.00,8,2,2.5,1.25,3.5,F,NON_VARIANT,8,6,0.75\n", "Unsupported model=NON_VARIANT in tranche file "},
        {"90.00,8,2,2.5,1.25,3.5,F,SNP,8,6\n", "Unsupported tranche file "},
        {"\n", "Unsupported tranche file "},
        {"100.5,8,2,2.5,1.25,3.5,F,SNP,8,6,0.75\n", "Target false discovery rate(FDS) is unreasonable 100.500000"},
        // A threshold no VCF Float VQSLOD can reach.
        {"90.00,8,2,2.5,1.25,1e308,F,SNP,8,6,0.75\n", "line 3: a minVQSLod beyond the range of VCF Float values"},
        {"90.00,8,2,2.5,1.25,-1e39,F,SNP,8,6,0.75\n", "line 3: a minVQSLod beyond the range of VCF Float values"},
        {"90.00,8,2,2.5,1.25,3e38,F,SNP,8,6,0.75\n", ""},
        // One target on two rows: the same cut (a target given twice) is read once, another refused.
        {"90.00,8,2,2.5,1.25,3.5,F,SNP,8,6,0.75\n90,8,2,2.5,1.25,3.5,G,SNP,8,6,0.75\n", ""},
        {"90.00,8,2,2.5,1.25,3.5,F,SNP,8,6,0.75\n90.00,8,2,2.5,1.25,3.6,F,SNP,8,6,0.75\n",
         "line 4: target 90.00 repeats line 3 with other values"},
        {"90.00,8,2,2.5,1.25,3.5,F,SNP,8,6,0.75\n90.00,8,2,2.5,1.25,3.5,F,INDEL,8,6,0.75\n",
         "line 4: target 90.00 repeats line 3 with other values"},
    };
    for (const Case& c : cases) {
        testsupport::writeFile(path, head + c.body);
        try {
            auto t = readTranches(path.c_str());
            // Reached when the file was read, so a body that should have been refused fails here.
            EXPECT_EQ("", c.message) << c.body;
            // Two equal rows for one target count as one tranche, and the name F checked next
            // shows that the first row is the one kept, not G.
            ASSERT_EQ(1u, t.size()) << c.body;
            EXPECT_EQ("F", t[0]->name);
        } catch (const std::invalid_argument& e) {
            // The mirror of the check above: a body that should have been accepted must not end up
            // here.
            EXPECT_NE("", c.message) << c.body << ": " << e.what();
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message)) << e.what();
        }
    }
    // A file that cannot be opened is reported with the same exception type as a malformed one.
    EXPECT_THROW(readTranches((tmp / "missing.txt").c_str()), std::invalid_argument);
}

TEST(MixtrainTranches, FullDeviceFails) {
    std::vector<std::unique_ptr<Tranche>> list;
    list.push_back(std::make_unique<Tranche>("anonymous", 99, -1, 2, 0, 10, 5, 1, 8, 7));
    try {
        // On Linux each write to /dev/full fails with "no space left". A text this short can sit
        // in the stream's buffer until the file is closed, so the writer has to check the close as
        // well as the writes.
        writeTranches(list, "/dev/full");
        ADD_FAILURE() << "a write to /dev/full succeeded";
    } catch (const std::runtime_error& e) {
        // A failed write is a runtime_error, unlike the invalid_argument that readTranches throws
        // for bad input.
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Mixtrain: Failed to close file /dev/full")) << e.what();
    }
}

}  // namespace
