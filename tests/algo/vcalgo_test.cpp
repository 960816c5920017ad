// The variant-calling algo base: band texts, assembly names, priors, allele classes, the
// allele-count decision, annotation selection and the command-line header line.
#include "algo/vcalgo.h"

#include "algo/annotator/standard_annotators.h"
#include "readdata/vcf/index_vcf_file.h"
#include "readdata/vcf/vcf_split_writer.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace {

// Exercises the variant-calling base without a driver or real reads. TestCaller opens the base's
// protected setters so that a test can put samples, settings and options in place, and TestEngine
// collects each record in memory where a real engine would write it. Tests of engine output fill
// the context's shard first, then create the caller and the engine, call start(), feed likelihoods
// or variants in ascending position, and finally look at the written records, the pending block
// and the result of stop(). The other tests call parsing, priors, allele decisions, annotation
// selection, header and split-output checks directly.
class TestEngine : public VariantCallAlgo::Engine {
public:
    using VariantCallAlgo::Engine::Engine;
    using VariantCallAlgo::Engine::loadDbsnpEvents;
    using VariantCallAlgo::Engine::setReferenceWindow;
    void step(Locus, Locus) override {}
    // Keeps what would be written.
    void writeRecord(VCFRecord& rec) override { written.push_back(rec); }
    // Records in the order the engine emitted them; tests index into it, and clear it when they
    // want to count afresh.
    std::vector<VCFRecord> written;
};

// Makes the protected setters public, so a test can change one setting without composing a command
// line for it.
class TestCaller : public VariantCallAlgo {
public:
    TestCaller(AlgoContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {}
    using VariantCallAlgo::mutableSamples;
    using VariantCallAlgo::mutableSettings;
    using VariantCallAlgo::mutableHeader;
    // Reads the annotation options (--dbsnp among them) as a caller's constructor does.
    void parseAnnotationOptions(std::vector<std::string> words) {
        // Same shape as a real argument list, name first. The insertion must come before the
        // pointers are taken, since it moves the strings.
        words.insert(words.begin(), "TestCaller");
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        OptionSet opts;
        opts.take(annotationOptions(), *this);
        opts.parseAll(name, (int)words.size(), argv.data());
    }
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override { return std::make_unique<TestEngine>(ctx, this); }
};

// The caller is given the address of the context, so each test declares the context first and it
// is destroyed last.
std::unique_ptr<TestCaller> makeCaller(AlgoContext& ctx) {
    static char name[] = "TestCaller";
    char* argv[] = {name};
    return std::make_unique<TestCaller>(&ctx, 1, argv);
}

// A band text becomes a rising list of edges closed by INT_MAX. A range leaves out its end and
// steps by 1 unless "/step" follows: "10-20/5,30" gives 10 and 15, then 30. Steps must not
// overflow: from 2000000001 another 1000000000 would pass the int range, so the list stops there.
// A start of 0, a repeated or falling edge, a zero step, a trailing comma and an end above INT_MAX
// are refused.
TEST(VariantCallAlgoTest, ParseGQBands) {
    struct Row {
        const char* text;
        bool ok;
        std::vector<int> want;  // checked when ok
    } rows[] = {
        {"1-3", true, {1, 2, INT_MAX}},
        {"5", true, {5, INT_MAX}},
        {"10-20/5,30", true, {10, 15, 30, INT_MAX}},
        {"1-2147483647/1000000000", true, {1, 1000000001, 2000000001, INT_MAX}},
        {"5-2147483647/2147483646", true, {5, INT_MAX}},
        {"0-10", false, {}},
        {"5,5", false, {}},
        {"10-20/0", false, {}},
        {"20,10", false, {}},
        {"1-3,", false, {}},
        {"1-2147483648", false, {}},
        {"1-100000", false, {}},  // more bands than anyone can mean
    };
    for (const Row& r : rows) {
        std::vector<int> b;
        EXPECT_EQ(VariantCallAlgo::parseGQBands(b, r.text), r.ok) << r.text;
        // The list is compared for accepted texts only; what a refused text leaves in it is not
        // part of the contract tested here.
        if (r.ok) {
            EXPECT_EQ(b, r.want) << r.text;
        }
    }
    std::vector<int> b;
    ASSERT_TRUE(VariantCallAlgo::parseGQBands(b, "1-60,60-99/10,99"));
    // 1-60 gives the 59 edges 1 to 59, 60-99/10 gives 60, 70, 80 and 90, the single 99 makes five,
    // and INT_MAX closes the list. Index 59 is therefore the first edge of the second range.
    EXPECT_EQ(b.size(), 59u + 5u + 1u);
    EXPECT_EQ(b[59], 60);
    EXPECT_EQ(b.back(), INT_MAX);
    // A null text is accepted and means one band. The 65 edges from the call above must be gone,
    // so the parser replaces the list and does not append to it.
    ASSERT_TRUE(VariantCallAlgo::parseGQBands(b, nullptr));
    EXPECT_EQ(b, std::vector<int>{INT_MAX});
}

// The directory can decide the name too, as /h38/x.fa shows, but for /hg38/hg19.fa the answer has
// to be the build in the file name. A path without a known build gives the text "unknown", not a
// null pointer.
TEST(VariantCallAlgoTest, ReferenceBuildName) {
    EXPECT_STREQ(VariantCallAlgo::referenceBuildName("/ref/human_g1k_v37.fa"), "b37");
    EXPECT_STREQ(VariantCallAlgo::referenceBuildName("/ref/genome.fa"), "unknown");
    EXPECT_STREQ(VariantCallAlgo::referenceBuildName("/hg38/hg19.fa"), "hg19");
    EXPECT_STREQ(VariantCallAlgo::referenceBuildName("/h38/x.fa"), "hg38");
}

TEST(VariantCallAlgoTest, PriorsRefuseSumsOfOneOrMore) {
    HeterozygosityPriors p;
    // Four chromosomes have five possible allele counts, 0 to 4, hence five entries.
    const std::vector<double>& v = p.getLog10Priors(4, true);
    ASSERT_EQ(v.size(), 5u);
    // The prior of allele count i is the heterozygosity divided by i: with the default 0.001,
    // count 2 gets 0.0005.
    EXPECT_DOUBLE_EQ(v[2], std::log10(0.001 / 2));
    EXPECT_EQ(&p.getLog10Priors(4, true), &v);  // cached
    HeterozygosityPriors high;
    // For four chromosomes the shares add up to 0.5 * (1 + 1/2 + 1/3 + 1/4) = 1.04, which leaves
    // nothing for count 0. The limit is 1 / 2.083 = 0.48, the number the message must name.
    high.snp = 0.5;
    testing::internal::CaptureStderr();
    EXPECT_THROW(high.getLog10Priors(4, true), std::runtime_error);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("below 0.48"), std::string::npos);
    p.indel = 1.0;  // exactly 1 with one chromosome: AC = 0 would have no prior left
    testing::internal::CaptureStderr();
    EXPECT_THROW(p.getLog10Priors(1, false), std::runtime_error);
    // The text is not checked, but the capture has to be ended: GoogleTest allows only one stderr
    // capture at a time.
    testing::internal::GetCapturedStderr();
}

// The result is a bit mask over all ALTs. A one-base substitution sets 1 and a change of length
// sets 2, so {AC, G} against A gives 3. A substitution of two bases sets 4. The bracketed breakend
// text counts as 2, while the one with a leading dot sets 8.
TEST(VariantCallAlgoTest, ClassifyAlleles) {
    auto A = [](const char* s) { return Allele{s, (int32_t)std::strlen(s), 0}; };
    using E = VariantCallAlgo::Engine;
    EXPECT_EQ(E::classifyAlleles(A("A"), {A("C")}), 1);
    EXPECT_EQ(E::classifyAlleles(A("A"), {A("AC"), A("G")}), 3);
    EXPECT_EQ(E::classifyAlleles(A("AC"), {A("GT")}), 4);
    EXPECT_EQ(E::classifyAlleles(A("A"), {A("A[chr2:5[")}), 2);
    EXPECT_EQ(E::classifyAlleles(A("A"), {A(".A")}), 8);
    // Neither ALT adds a bit: the first equals the REF, and length 0 marks an ALT that was
    // dropped.
    EXPECT_EQ(E::classifyAlleles(A("A"), {A("A"), Allele{"C", 0, 0}}), 0);
}

// The return value is the decision: 1 for a variant record, -1 for a reference record, 0 for no
// record. The ALT list and the quality are changed through the pointers passed in.
TEST(VariantCallAlgoTest, CalcAlleleCountDecisions) {
    AlgoContext ctx;
    auto algo = makeCaller(ctx);
    TestEngine e(&ctx, algo.get());
    auto A = [](const char* s) { return Allele{s, 1, 0}; };
    const Allele ref = A("A");
    GenotypeLikelihoods het;
    // Log10 likelihoods in the order hom-ref, het, hom-alt; here het is ahead of both others by
    // ten orders of magnitude.
    het.gl = {-10, 0, -10};
    GenotypeLikelihoods homref;
    homref.gl = {0, -3, -6};
    double qual = 0;
    std::vector<Allele> alts = {A("C")};
    EXPECT_EQ(e.calcAlleleCount(&ref, &alts, {het}, &qual, VariantCallAlgo::EMIT_VARIANT, 30, 30,
                                VariantCallAlgo::GenotypeModel::COALESCENT, true), 1);
    EXPECT_GT(qual, 30);
    // No sample with data: nothing, qual untouched.
    qual = -1;
    // A default-constructed entry stands for a sample without data. The -1 set above is a marker
    // that shows whether the quality was written.
    EXPECT_EQ(e.calcAlleleCount(&ref, &alts, {GenotypeLikelihoods()}, &qual, VariantCallAlgo::EMIT_VARIANT, 30, 30,
                                VariantCallAlgo::GenotypeModel::COALESCENT, true), 0);
    EXPECT_EQ(qual, -1);
    // No passing ALT: the ALT is dropped; "confident" emits a reference record, "variant" nothing.
    alts = {A("C")};
    EXPECT_EQ(e.calcAlleleCount(&ref, &alts, {homref, homref, homref}, &qual, VariantCallAlgo::EMIT_CONFIDENT, 10, 10,
                                VariantCallAlgo::GenotypeModel::COALESCENT, true), -1);
    // The dropped ALT keeps its place in the list with length 0. This is why the list is built
    // anew before each further call.
    EXPECT_EQ(alts[0].len, 0);
    // For a reference record the quality is the phred-scaled posterior that an ALT is present at
    // all. The result belongs to the latest calculation, so it is read before the next call.
    EXPECT_NEAR(qual, -10 * e.alleleCountResult().log10PosteriorOfACAbove0, 1e-9);
    alts = {A("C")};
    EXPECT_EQ(e.calcAlleleCount(&ref, &alts, {homref, homref, homref}, &qual, VariantCallAlgo::EMIT_VARIANT, 10, 10,
                                VariantCallAlgo::GenotypeModel::COALESCENT, true), 0);
    alts = {A("C")};
    // Same kind of evidence with a single sample: in this mode a site without a passing ALT still
    // gets its reference record.
    EXPECT_EQ(e.calcAlleleCount(&ref, &alts, {homref}, &qual, VariantCallAlgo::EMIT_ALL, 30, 30,
                                VariantCallAlgo::GenotypeModel::COALESCENT, true), -1);  // "all"
    // Likelihood lists of the wrong length fail with the algo's name.
    alts = {A("C"), A("G")};
    try {
        // Two ALTs and the REF make six diploid genotypes, but the sample brings three values. The
        // message counts samples from 1 and carries the caller's name.
        e.calcAlleleCount(&ref, &alts, {het}, &qual, VariantCallAlgo::EMIT_VARIANT, 30, 30,
                                VariantCallAlgo::GenotypeModel::COALESCENT, true);
        FAIL() << "no error";
    } catch (const std::runtime_error& x) {
        EXPECT_NE(std::string(x.what()).find("TestCaller: sample 1 has 3 genotype likelihoods"), std::string::npos)
            << x.what();
    }
    // The multinomial model takes its pseudo-counts from the priors.
    algo->mutableSettings().genotypeModel = VariantCallAlgo::GenotypeModel::MULTINOMIAL;
    algo->mutableSettings().priors.d1 = 10;
    algo->mutableSettings().priors.d2 = 0.01;
    algo->mutableSettings().priors.d3 = 0.00125;
    // A second engine is needed because an engine copies the settings when it is constructed; the
    // first one still holds the old model and priors.
    TestEngine m(&ctx, algo.get());
    alts = {A("C")};
    EXPECT_EQ(m.calcAlleleCount(&ref, &alts, {het, het}, &qual, VariantCallAlgo::EMIT_VARIANT, 30, 30,
                                VariantCallAlgo::GenotypeModel::MULTINOMIAL, true), 1);
    EXPECT_TRUE(std::isfinite(qual));
}

TEST(VariantCallAlgoTest, AnnotationSelection) {
    AlgoContext ctx;
    auto algo = makeCaller(ctx);
    // The defaults that a builder serves.
    for (const char* id : {"AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "InbreedingCoeff", "ExcessHet"})
        EXPECT_EQ(algo->annotations().info().count(id), 1u) << id;
    // A leading "!" takes one ID out and leaves the other defaults alone.
    algo->applyAnnotationOption({"!QD"});
    EXPECT_EQ(algo->annotations().info().count("QD"), 0u);
    // Words work from left to right: "none" empties the INFO and FORMAT selections, the empty word
    // is skipped, and DP is then the only ID left.
    algo->applyAnnotationOption({"none", "", "DP"});
    EXPECT_EQ(algo->annotations().info(), std::set<std::string>{"DP"});
    EXPECT_TRUE(algo->annotations().format().empty());
    testing::internal::CaptureStderr();
    // The unknown word comes first on purpose. The exception is raised only after the whole list
    // has been handled, so AC is selected all the same.
    EXPECT_THROW(algo->applyAnnotationOption({"!XYZ", "AC"}), std::invalid_argument);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("TestCaller: unknown annotation XYZ"), std::string::npos);
    EXPECT_EQ(algo->annotations().info().count("AC"), 1u) << "valid words still apply";
    // AC and AN: one allele-count annotator that adds its lines once; MIN_DP is a FORMAT ID.
    algo->applyAnnotationOption({"none", "AC", "AN", "GC", "MIN_DP"});
    // Builds the annotators from the IDs selected so far, so the selection has to be complete.
    // Four IDs give three annotators because AC and AN share one.
    algo->initAnnotators();
    ASSERT_EQ(algo->annotations().annotators().size(), 3u);
    // In builder rank order; MIN_DP asked for outside gVCF output becomes QD.
    EXPECT_NE(dynamic_cast<GCContentAnnotator*>(algo->annotations().annotators()[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<CoverageAnnotator*>(algo->annotations().annotators()[1].get()), nullptr);
    EXPECT_NE(dynamic_cast<AlleleCountAnnotator*>(algo->annotations().annotators()[2].get()), nullptr);
    // QD was never asked for by name here: it takes the place of MIN_DP, and the coverage
    // annotator is the one that serves it.
    EXPECT_EQ(algo->annotations().annotators()[1]->info, std::set<std::string>{"QD"});
    EXPECT_EQ(algo->annotations().annotators()[2]->info, (std::set<std::string>{"AC", "AN"}));
}

TEST(VariantCallAlgoTest, CommandLineHeaderEscapesItsText) {
    AlgoContext ctx;
    ctx.cmdline = "driver -t 2";
    // The last argument holds the characters that would break a quoted header value: quotes, a
    // backslash, a tab and a newline. A raw newline would even end the header line early.
    static char a0[] = "TestCaller", a1[] = "--x", a2[] = "say \"hi\"\\\tnow\n";
    char* argv[] = {a0, a1, a2};
    TestCaller algo(&ctx, 3, argv);
    algo.setCommandLine(3, argv);
    size_t cursor = 0;
    VCFHeader::Definition* d = algo.mutableHeader().findDef("MorvatelCommandLine.TestCaller", "TestCaller", cursor);
    ASSERT_NE(d, nullptr);
    std::string all;
    // Joined into one text, so the checks don't depend on which attribute holds the command line
    // or in what order they come.
    for (const std::string& s : d->attrs) all += s + ";";
    // The driver's own words come first, then --algo with the name, then the caller's arguments.
    // Quotes and the backslash get a backslash in front; tab and newline become \x09 and \x0A.
    EXPECT_NE(all.find("CommandLine=\"driver -t 2 --algo TestCaller --x say \\\"hi\\\"\\\\\\x09now\\x0A\""),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("Date=\""), std::string::npos);
}

TEST(VariantCallAlgoTest, OpenWritesTheHeaderAndRefusesGvcfWithoutOneSample) {
    const testsupport::TempDir tmp("vcalgo_open");
    const std::string dir = tmp.path();
    AlgoContext ctx;
    // gVCF output needs exactly one sample, so both zero and two must be refused by open().
    for (size_t samples : {0u, 1u, 2u}) {
        auto algo = makeCaller(ctx);
        std::vector<std::string> names;
        for (size_t i = 0; i < samples; ++i) names.push_back(std::string(1, 's').append(std::to_string(i)));
        algo->mutableSamples().assign(names);
        algo->mutableSettings().emitMode = VariantCallAlgo::EMIT_GVCF;
        // Above the default emit threshold of 30, so records between the two thresholds are
        // possible and the LowQual filter needs its definition.
        algo->mutableSettings().callConf = 40;
        algo->setOutput(std::string(dir) + "/out" + std::to_string(samples) + ".vcf.gz");
        if (samples != 1) {
            try {
                algo->open();
                FAIL() << samples << " samples";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "TestCaller: Only a single sample is allowed in GVCF emit mode");
            }
            continue;
        }
        algo->open();
        size_t cursor = 0;
        // One header line for each GQ band, the lower edge inside and the upper edge outside. The
        // first band starts at 0 although no edge list names 0, and the last one ends at INT_MAX.
        EXPECT_STREQ(algo->mutableHeader().findMeta("GVCFBlock0-1", cursor), "minGQ=0(inclusive),maxGQ=1(exclusive)");
        // The search position is put back to 0 before each lookup, so that every search covers the
        // whole header.
        cursor = 0;
        EXPECT_STREQ(algo->mutableHeader().findMeta("GVCFBlock99-2147483647", cursor),
                     "minGQ=99(inclusive),maxGQ=2147483647(exclusive)");
        cursor = 0;
        EXPECT_NE(algo->mutableHeader().findDef("FILTER", "LowQual", cursor), nullptr);
        cursor = 0;
        EXPECT_NE(algo->mutableHeader().findDef("ALT", "NON_REF", cursor), nullptr);
        algo->close();
    }
    // Without a call threshold above the emit threshold, no LowQual definition.
    auto plain = makeCaller(ctx);
    plain->mutableSettings().callConf = 10;
    plain->setOutput(std::string(dir) + "/plain.vcf.gz");
    plain->open();
    size_t cursor = 0;
    EXPECT_EQ(plain->mutableHeader().findDef("FILTER", "LowQual", cursor), nullptr);
    plain->close();
}

TEST(VariantCallAlgoTest, OutputVariantMarksLowQualAndDbsnpMembership) {
    const testsupport::TempDir tmp("vcalgo_dbsnp");
    const std::string dir = tmp.path();
    // dbSNP records: one before the site, three at it (REF AG never matches REF A), one after.
    testsupport::writeFile(dir + "/dbsnp.vcf",
                           "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                           "chr1\t90\trs0\tA\tC\t.\t.\t.\nchr1\t100\trsAG\tAG\tA\t.\t.\t.\n"
                           "chr1\t100\trs1\tA\tT,C\t.\t.\t.\nchr1\t100\trsDel\tA\t<*:DEL>\t.\t.\t.\n"
                           "chr1\t200\trs2\tA\tC\t.\t.\t.\n");
    // Writes the compressed, indexed copy that --dbsnp is given; the plain text serves only as its
    // source.
    indexVcfFile(VcfIndexOptions{"test"}, (dir + "/dbsnp.vcf").c_str(), (dir + "/dbsnp.vcf.gz").c_str());
    AlgoContext ctx;
    Shard shard;
    shard.contig = "chr1";
    shard.end = 1000;
    // The context takes a copy of the shard, so the shard must be filled in before this line.
    ctx.shard = shard;
    auto algo = makeCaller(ctx);
    algo->mutableSamples().assign({"s0"});
    algo->parseAnnotationOptions({"--dbsnp", dir + "/dbsnp.vcf.gz"});
    algo->setOutput(dir + "/out.vcf.gz");
    algo->open();
    TestEngine e(&ctx, algo.get());
    e.start();
    e.loadDbsnpEvents(0, 1000);
    ASSERT_EQ(e.dbsnpEvents().size(), 5u);
    const Allele ref{"A", 1, 0};
    std::vector<Allele> alts = {Allele{"C", 1, 0}};
    GenotypeLikelihoods g;
    g.gl = {-5, 0, -5};
    std::vector<GenotypeLikelihoods> gls = {g};
    // Positions are 0-based here, so 99 is the site at POS 100 in the text above. The last
    // argument is the quality, and 12 is low enough to earn the filter.
    e.outputVariant(99, &ref, &alts, &gls, nullptr, nullptr, nullptr, 12.0);
    ASSERT_EQ(e.written.size(), 1u);
    // rs1 lists T before C, so the match must look at each ALT of the event and not just the
    // first.
    EXPECT_EQ(e.written[0].ID, "rs1");
    EXPECT_EQ(e.written[0].INFO.count("DB"), 1u);
    EXPECT_EQ(e.written[0].FILTER, std::set<std::string>{"LowQual"});
    // A passed event leaves a null in its slot, so the indices of later events hold. Sites must
    // therefore come in ascending order, though the same site may be asked for again, as the next
    // two calls do.
    EXPECT_EQ(e.dbsnpEvents()[0], nullptr) << "events before the site are cleared as they are passed";
    // An ALT that no event at the site carries: no ID; a NaN QUAL is never LowQual; a symbolic
    // ALT matches through its code.
    alts = {Allele{"G", 1, 0}};
    e.outputVariant(99, &ref, &alts, &gls, nullptr, nullptr, nullptr, NAN);
    EXPECT_EQ(e.written[1].ID, "");
    EXPECT_TRUE(e.written[1].FILTER.empty());
    // The allele carries a one-character code in place of the text; 7 is the length of "<*:DEL>".
    // The dbSNP event's ALT has to be encoded the same way for the two to match.
    alts = {Allele{encodeSymbolicAllele("<*:DEL>", 7), 1, 0}};
    e.outputVariant(99, &ref, &alts, &gls, nullptr, nullptr, nullptr, 50);
    EXPECT_EQ(e.written[2].ID, "rsDel");
    e.stop();
    algo->close();
}

// Reference blocks of the engine: GQ per position from the likelihoods, one block per run of one
// band, the first completed block held back as the shard's head, positions under a variant skipped.
TEST(VariantCallAlgoTest, AddRefBlocksBandsAndHead) {
    AlgoContext ctx;
    Shard shard;
    shard.contig = "chr1";
    shard.start = 0;
    shard.end = 1000;
    // The region reaches beyond the shard's end at 1000. That decides where the last open block
    // goes in stop(): into the tail, for the next shard to continue.
    Interval region{"chr1", 0, 2000};
    shard.region = &region;
    ctx.shard = shard;
    auto algo = makeCaller(ctx);
    algo->mutableSamples().assign({"s0"});
    ASSERT_TRUE(VariantCallAlgo::parseGQBands(algo->mutableSettings().gqBands, "1-60,60-99/10,99"));
    TestEngine e(&ctx, algo.get());
    e.start();
    // One position per likelihood triple: its GQ and the block it must land in.
    struct Row {
        double l0, l1, l2;
        int gq;
    } rows[] = {
        {0, -2.5, -6, 25},      // the Part's example: second best minus best, truncated
        {0, 0, -3, 0},          // a tie gives GQ 0
        {-12, 0, -20, 99},      // a difference of 12 caps at 99
        {0, -0.55, -1, 5},      // 5
        {0, -0.52, -1, 5},      // 5 again: same block
        {0, -0.6, -1, 6},       // 6: a new block with the default bands
        {0, -6.5, -9, 65},      // 65 and 69 share the 60-70 band
        {0, -6.9, -9, 69},
        {-INFINITY, -INFINITY, -INFINITY, 0},  // no information: GQ 0, PLs capped
        {NAN, NAN, NAN, 0},
    };
    const size_t n = sizeof rows / sizeof rows[0];
    std::vector<double> lik;
    std::vector<int> dp;
    std::string bases;
    for (size_t i = 0; i < n; ++i) {
        // Flat layout, three values per position, so position i starts at index 3 * i.
        lik.insert(lik.end(), {rows[i].l0, rows[i].l1, rows[i].l2});
        dp.push_back((int)i + 1);
        bases += "ACGT"[i % 4];
    }
    // The last argument is one less than the number of likelihoods per position: 2 goes with
    // triples.
    e.addRefBlocks(10, 10 + n, bases.data(), dp.data(), lik.data(), 2);
    // Blocks: [10] 25 (the head, held back), [11] 0, [12] 99, [13,15) 5, [15] 6, [16,18) 60-70,
    // [18,20) 0: the last one still pending.
    ASSERT_EQ(e.headBlock().start, 10u);
    EXPECT_EQ(e.headBlock().end, 11u);
    EXPECT_EQ(e.headBlock().GQs, std::vector<int32_t>{25});
    // The smallest PL of each genotype over the block. With one position these are its own values,
    // ten times the distance from the best: 0, 25 and 60.
    EXPECT_EQ(e.headBlock().minPL, (std::vector<int32_t>{0, 25, 60}));
    // Seven blocks were formed: the head is held back and the last is still open, which leaves
    // five.
    ASSERT_EQ(e.written.size(), 5u);
    auto field = [](const VCFRecord& r, const char* k) { return r.samples.at("s0").at(k)[0]; };
    EXPECT_EQ(e.written[0].pos, 11);
    EXPECT_EQ(e.written[1].pos, 12);
    EXPECT_EQ(field(e.written[1], "GQ"), "99");
    EXPECT_EQ(e.written[2].pos, 13);
    // The end is exclusive: positions 13 and 14 both have GQ 5 and share a record.
    EXPECT_EQ(e.written[2].end, 15);
    EXPECT_EQ(e.written[3].pos, 15);
    EXPECT_EQ(e.written[4].pos, 16);
    EXPECT_EQ(e.written[4].end, 18);
    EXPECT_EQ(std::string(e.written[4].REF.bases, 1), "A");
    EXPECT_EQ(e.pendingBlock().start, 18u);
    EXPECT_EQ(e.pendingBlock().end, 20u);
    EXPECT_EQ(e.pendingBlock().minGQ, 0);
    // Infinite and NaN likelihoods have no finite PL, so all three are capped at INT_MAX and not
    // converted to some arbitrary integer.
    EXPECT_EQ(e.pendingBlock().minPL, (std::vector<int32_t>{INT_MAX, INT_MAX, INT_MAX}));
    // Positions already covered are not added twice.
    e.addRefBlocks(15, 20, bases.data() + 5, dp.data() + 5, lik.data() + 15, 2);
    EXPECT_EQ(e.pendingBlock().GQs.size(), 2u);
    e.written.clear();

    // A deletion at 100 with REF length 4 followed by reference positions 101..199: the next block
    // starts at 104, and the record takes the reference base at its end from the window.
    std::string window(300, 'C');
    // A base that differs from its surroundings, so the checks can tell that it was read from
    // position 104 and nowhere else.
    window[104] = 'G';
    e.setReferenceWindow(0, 300, window.data());
    const Allele ref{"CCCC", 4, 0};
    std::vector<Allele> alts = {Allele{"C", 1, 0}};
    GenotypeLikelihoods g;
    g.gl = {-5, 0, -5};
    std::vector<GenotypeLikelihoods> gls = {g};
    // The REF covers 100 to 103. The call closes the open block first, to keep the records in
    // order, and then prepares an empty one at 104.
    e.outputVariant(100, &ref, &alts, &gls, nullptr, nullptr, nullptr, 50.0);
    ASSERT_EQ(e.written.size(), 2u) << "the pending block is written before the variant";
    EXPECT_EQ(e.written[0].pos, 18);
    EXPECT_EQ(e.written[1].pos, 100);
    EXPECT_EQ(e.pendingBlock().start, 104u);
    // An end before the start means that the block covers no position yet.
    EXPECT_EQ(e.pendingBlock().end, 100u);
    EXPECT_EQ(e.pendingBlock().bases, std::vector<char>{'G'});
    // Each triple is 0, -3, -9, that is GQ 30, for the 99 positions from 101 to 199. One GQ
    // throughout keeps them in one block.
    std::vector<double> flat(3 * 99);
    for (size_t i = 0; i < 99; ++i) {
        flat[3 * i + 1] = -3;
        flat[3 * i + 2] = -9;
    }
    std::vector<int> depth(99, 7);
    // Starts inside the deletion on purpose: 101 to 103 must be skipped.
    e.addRefBlocks(101, 200, window.data() + 101, depth.data(), flat.data(), 2);
    EXPECT_EQ(e.pendingBlock().start, 104u);
    EXPECT_EQ(e.pendingBlock().end, 200u);
    // 200 - 104 = 96. The G put in when the variant was written is the first of them and must not
    // be added again.
    EXPECT_EQ(e.pendingBlock().bases.size(), 96u);
    EXPECT_EQ(e.pendingBlock().bases[0], 'G');
    // The shard does not end its region: the open block is the tail.
    std::unique_ptr<Algo::Result> res = e.stop();
    auto* r = static_cast<VariantCallAlgo::Result*>(res.get());
    // The head is still the block completed first, at 10; the variant and the later blocks do not
    // replace it.
    EXPECT_EQ(r->part.head.start, 10u);
    EXPECT_EQ(r->part.tail.start, 104u);
    EXPECT_EQ(r->part.tail.end, 200u);
    // The size grows with the positions held in the two blocks: one in the head and 96 in the
    // tail, 16 for each on top of a fixed 1024.
    EXPECT_EQ(r->size(), 1024 + 16 * (1 + 96));
}

// A shard without variants and with one band: everything is the tail, or, when the shard ends its
// region, the head with an empty tail. A position whose likelihoods are all one value (n = 0
// alternatives) gets GQ 99.
TEST(VariantCallAlgoTest, RefBlocksOfAWholeShard) {
    for (bool endsRegion : {false, true}) {
        AlgoContext ctx;
        Shard shard;
        shard.contig = "chr1";
        shard.start = 0;
        shard.end = 50;
        // The region's end is the only difference between the two passes: equal to the shard's
        // end, or 50 positions beyond it.
        Interval region{"chr1", 0, endsRegion ? 50u : 100u};
        shard.region = &region;
        ctx.shard = shard;
        auto algo = makeCaller(ctx);
        algo->mutableSamples().assign({"s0"});
        ASSERT_TRUE(VariantCallAlgo::parseGQBands(algo->mutableSettings().gqBands, "1-60,60-99/10,99"));
        TestEngine e(&ctx, algo.get());
        e.start();
        std::vector<double> lik(50, 0.0);
        std::vector<int> dp(50, 3);
        std::string bases(50, 'T');
        // With 0 as the last argument there is one likelihood per position, so 50 values serve 50
        // positions.
        e.addRefBlocks(0, 50, bases.data(), dp.data(), lik.data(), 0);
        std::unique_ptr<Algo::Result> res = e.stop();
        auto* r = static_cast<VariantCallAlgo::Result*>(res.get());
        // The single run is never completed inside the shard, so it travels in the result and the
        // engine writes nothing.
        EXPECT_TRUE(e.written.empty());
        const GQBlock& full = endsRegion ? r->part.head : r->part.tail;
        const GQBlock& other = endsRegion ? r->part.tail : r->part.head;
        EXPECT_EQ(full.start, 0u);
        EXPECT_EQ(full.end, 50u);
        // One value has no second best to be compared with, so the GQ is the cap of 99 and the PL
        // list is a single 0.
        EXPECT_EQ(full.minGQ, 99);
        EXPECT_EQ(full.minPL, std::vector<int32_t>{0});
        EXPECT_TRUE(other.empty());
        // An empty block still has a position: the empty tail stands at the shard's end, the empty
        // head at its start.
        EXPECT_EQ(other.start, endsRegion ? 50u : 0u);
    }
}

// Split configurations: comments and blank lines counted, continuation lines, and every
// configuration error printed on its own line before one exception.
TEST(VariantCallAlgoTest, SplitConfigAndGroupChecks) {
    const testsupport::TempDir tmp("vcalgo_split");
    const std::string d = tmp.path();
    // Each call overwrites the same file and returns its path, so a configuration has to be loaded
    // before the next one is written.
    auto write = [&](const std::string& text) {
        FILE* f = std::fopen((d + "/split.txt").c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        return d + "/split.txt";
    };
    AlgoContext ctx;
    {
        auto algo = makeCaller(ctx);
        // A line holds the group's file name and then its samples, separated by tabs. Empty fields
        // are skipped, a line that begins with a tab adds to the group above, so C joins g1, and a
        // name alone still creates a group.
        algo->loadSplitConfig(write("# comment\n\ng1.vcf.gz\tA\t\tB\t\n\tC\ng2.vcf.gz\tD\nempty.vcf.gz\n").c_str());
        EXPECT_EQ(algo->splitGroups().at("g1.vcf.gz"), (std::vector<std::string>{"A", "B", "C"}));
        EXPECT_EQ(algo->splitGroups().at("g2.vcf.gz"), (std::vector<std::string>{"D"}));
        EXPECT_TRUE(algo->splitGroups().count("empty.vcf.gz"));
    }
    {
        auto algo = makeCaller(ctx);
        testing::internal::CaptureStderr();
        EXPECT_THROW(algo->loadSplitConfig(write("# c\n\tA\n").c_str()), std::invalid_argument);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("TestCaller: Missing split group name at line 2 in file"),
                  std::string::npos);
    }
    {
        auto algo = makeCaller(ctx);
        // Four faults at once for a header with samples A and B: A is listed twice in one group,
        // g2 has no samples, Z is not in the header, and B is in no group.
        const std::map<std::string, std::vector<std::string>> groups = {
            {d + "/g1.vcf.gz", {"A", "A"}}, {d + "/g2.vcf.gz", {}}, {d + "/g3.vcf.gz", {"Z"}}};
        VCFHeader h;
        for (const char* s : {"A", "B"}) h.addSample(s);
        GenomeIndex::Param param;
        param.format = "vcf";
        testing::internal::CaptureStderr();
        try {
            algo->createOutputWriter("TestCaller", d + "/out.vcf.gz", groups, &h, param);
            FAIL() << "a bad split configuration was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "TestCaller: split group configuration error");
        }
        const std::string err = testing::internal::GetCapturedStderr();
        // Each message is searched for on its own, so their order on stderr is not fixed by this
        // test.
        for (const std::string& want :
             {"TestCaller: sample name 'A' in both split group '" + d + "/g1.vcf.gz' and '" + d + "/g1.vcf.gz'\n",
              "TestCaller: empty split group '" + d + "/g2.vcf.gz'\n",
              "TestCaller: unknown sample name 'Z' in split group '" + d + "/g3.vcf.gz'\n",
              std::string("TestCaller: sample name 'B' not in any split group\n")})
            EXPECT_NE(err.find(want), std::string::npos) << want << " in " << err;
        // A slice of a sharded run is never split.
        param.partial = true;
        // The groups refused a moment ago are passed again: for a partial output they are not
        // checked, and the writer must not be the splitting one.
        auto w = algo->createOutputWriter("TestCaller", d + "/slice.vcf.gz", groups, &h, param);
        EXPECT_EQ(dynamic_cast<VCFSplitWriter*>(w.get()), nullptr);
        w->abandon();
    }
    std::system(("rm -rf " + d).c_str());
}

}  // namespace

