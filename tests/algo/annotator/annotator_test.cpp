// Genotype fields of a called site, the standard annotators and the raw-data accumulators: worked
// cases, the repairs of their edge cases, and Python oracles for the exact excess-heterozygosity
// test and the tandem-repeat period search (annotator_oracle.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "algo/annotator/annotator.h"
#include "algo/annotator/raw_data.h"
#include "algo/annotator/standard_annotators.h"
#include "readdata/vcf/vcf_header.h"
#include "support/test_files.h"

namespace {

// Returns the script's output as text. A failure is recorded here, but whatever was read is still
// returned, so callers also check how many rows they got.
std::string runOracle(const std::string& args) {
    const std::string cmd = testsupport::python3() + " " + std::string(MORVATEL_TEST_DATA) +
                            "/../algo/annotator/annotator_oracle.py " + args;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    if (!p) {
        ADD_FAILURE() << "cannot run python3 for the annotator oracle";
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose stands first in the condition so that the pipe is closed even when nothing was read.
    if (pclose(p) != 0 || out.empty()) ADD_FAILURE() << "the annotator oracle failed (python3 needed): " << cmd;
    return out;
}

Allele al(const char* s) { return Allele{s, (int32_t)std::strlen(s), 0}; }

// A site with its samples, as the engine would hand it over.
struct Site {
    Allele ref = al("A");
    std::vector<Allele> alts = {al("C")};
    std::vector<GenotypeLikelihoods> gls;
    std::vector<std::string> names;
    // Serves as both the sample index and the sample column, so sample i is always column i of the
    // record.
    std::vector<int> index;
    AlleleCountResult acr;
    AnnotationContext ctx;
    VCFRecord rec;

    // Names run s0, s1 and so on in the order of the calls, which is how the tests address the
    // samples. An empty list stands for a sample without data.
    void addSample(std::vector<double> gl, int ploidy = 2) {
        GenotypeLikelihoods g;
        g.ploidy = ploidy;
        g.gl = std::move(gl);
        gls.push_back(g);
        std::string n = std::to_string(names.size());
        n.insert(n.begin(), 's');
        names.push_back(n);
        index.push_back((int)index.size());
    }
    // Fills the record's genotype fields; variantType from the alleles unless given.
    void call(int variantType = -1, double qual = 50) {
        // The context keeps pointers to this object's members, so a Site must not be copied or
        // moved after the call, and changes made to its alleles or likelihoods later are seen by
        // the annotators.
        ctx.pos = 100;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.qual = qual;
        ctx.genotypes = &gls;
        ctx.sampleNames = &names;
        ctx.sampleIndex = &index;
        ctx.sampleColumn = &index;
        ctx.alleleCountResult = &acr;
        // A negative argument selects type 1; zero and above are passed on as they are.
        ctx.variantType = variantType >= 0 ? variantType : 1;
        ctx.setSite(rec);
        ctx.setGenotypes(rec);
    }
    std::string fmt(size_t s, const char* key) const {
        std::string out;
        for (const std::string& v : rec.getFormat(names[s], key)) out += (out.empty() ? "" : ",") + v;
        return out;
    }
    std::string info(const char* key) const {
        auto it = rec.INFO.find(key);
        if (it == rec.INFO.end()) return "<none>";
        std::string out;
        for (const std::string& v : it->second) out += (out.empty() ? "" : ",") + v;
        return out;
    }
};

// Builds an annotator directly and switches on the given INFO IDs. The annotators write only IDs
// in that set, so tests name each one they expect.
template <class T>
std::unique_ptr<T> annotator(std::initializer_list<const char*> ids) {
    // The builder's table is found through the registry.
    auto a = std::make_unique<T>(nullptr, false);
    for (const char* id : ids) a->info.insert(id);
    return a;
}

TEST(SetGenotypesTest, WorkedCases) {
    Site s;
    s.addSample({-0.1, -1.2, -5.0});
    s.addSample({});
    s.call();
    // PL is -10 times the distance from the best likelihood: 0, 11 and 49 for -0.1, -1.2 and -5.0.
    // GQ is the gap between the two lowest PLs, here 11.
    EXPECT_EQ(s.fmt(0, "PL"), "0,11,49");
    EXPECT_EQ(s.fmt(0, "GT"), "0/0");
    EXPECT_EQ(s.fmt(0, "GQ"), "11");
    EXPECT_EQ(s.fmt(1, "GT"), "./.");
    EXPECT_EQ(s.fmt(1, "PL"), "");
    // The sample without data is left out of the mean. One value has no spread, so the standard
    // deviation is NaN and must be handled wherever it is printed.
    EXPECT_EQ(s.ctx.gqMean, 11.0);
    EXPECT_TRUE(std::isnan(s.ctx.gqStdDev));

    // 15 ALTs: 136 diploid genotypes, PL only with reads or a pileup.
    Site m;
    static const char* bases[] = {"C", "G", "T", "AC", "AG", "AT", "CC", "CG", "CT", "GA", "GC", "GG", "GT", "TA", "TC"};
    m.alts.clear();
    for (const char* b : bases) m.alts.push_back(al(b));
    std::vector<double> g(136, -3.0);
    // Index 1 is genotype 0/1, which is called even though PL is left out for so many genotypes.
    g[1] = 0;
    m.addSample(g);
    m.call(3);
    EXPECT_EQ(m.fmt(0, "PL"), "");
    EXPECT_EQ(m.fmt(0, "GT"), "0/1");
    std::list<Read*> none;
    m.ctx.pileup = &none;
    // A fresh record, so that the PL found afterwards can only come from this second call. An
    // empty pileup list is enough, because its presence and not its content decides.
    m.rec = VCFRecord();
    m.ctx.setGenotypes(m.rec);
    EXPECT_EQ(m.rec.getFormat("s0", "PL").size(), 136u);

    // Equal likelihoods: informative while every genotype counts, not with a dropped ALT.
    Site e;
    e.alts = {al("C"), al("G")};
    e.addSample({-1, -1, -1, -1, -1, -1});
    e.call();
    EXPECT_EQ(e.fmt(0, "PL"), "0,0,0,0,0,0");
    Site d;
    // An allele of length 0 is a dropped ALT. Its genotypes no longer count, the sample becomes a
    // no-call, and setGenotypes also empties its likelihood list, which changes the caller's data.
    d.alts = {al("C"), Allele{"G", 0, 0}};
    d.addSample({-1, -1, -1, -1, -1, -1});
    d.call();
    EXPECT_EQ(d.fmt(0, "GT"), "./.");
    EXPECT_TRUE(d.gls[0].gl.empty());
}

TEST(SetGenotypesTest, ClampedPLsNeverWrapTheSums) {
    // PLs clamped at INT_MAX must neither make a sample uninformative by wrapping nor spoil GQ_MEAN.
    Site s;
    s.alts = {al("C"), al("G"), al("T")};
    // Four alleles give ten genotypes. Nine impossible ones clamp to 2147483647, and adding just
    // two of those already exceeds a 32-bit int.
    std::vector<double> g(10, -INFINITY);
    g[0] = 0;
    for (int i = 0; i < 4; ++i) s.addSample(g);
    s.call();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s.fmt(i, "GT"), "0/0");
        EXPECT_EQ(s.fmt(i, "GQ"), "99");
    }
    // The GQ written to the record stops at 99, while the mean is taken over the uncapped values.
    EXPECT_DOUBLE_EQ(s.ctx.gqMean, 2147483647.0);
    EXPECT_DOUBLE_EQ(s.ctx.gqStdDev, 0.0);
}

TEST(StandardAnnotatorsTest, AlleleCountsAndGQStats) {
    Site s;
    s.addSample({-5, 0, -5});
    s.addSample({-9, -5, 0});
    s.acr.mleAlleleCounts = {7};
    s.call();
    auto ac = annotator<AlleleCountAnnotator>({"AC", "AF", "AN", "MLEAC", "MLEAF"});
    ac->annotate(s.rec, s.ctx);
    EXPECT_EQ(s.info("AC"), "3");
    // The samples are called 0/1 and 1/1, so AC is 1 + 2 = 3 of 4 chromosomes. MLEAC comes from
    // the allele-count result as it stands, and its fraction 7 / 4 is held at 1.
    EXPECT_EQ(s.info("AF"), "0.750");
    EXPECT_EQ(s.info("AN"), "4");
    EXPECT_EQ(s.info("MLEAC"), "7");
    EXPECT_EQ(s.info("MLEAF"), "1.000");
    auto gq = annotator<GQStatAnnotator>({"NCC", "GQ_MEAN", "GQ_STDDEV", "CCC"});
    gq->annotate(s.rec, s.ctx);
    EXPECT_EQ(s.info("NCC"), "0");
    // Both samples have a best PL of 0 and a second best of 50, so the mean is 50. CCC is asked
    // for too but gets no value.
    EXPECT_EQ(s.info("GQ_MEAN"), "50.00");
    EXPECT_EQ(s.info("CCC"), "<none>");
}

TEST(StandardAnnotatorsTest, GCContentCountsUpperCaseOnly) {
    // Lower-case bases count towards the length but not as G or C. "GGGCA" has 4 of 5, giving 80,
    // and an empty window must give 0 and not divide by zero.
    struct Row {
        const char* window;
        const char* want;
    } rows[] = {{"ATATAT", "0.00"}, {"acgtgc", "0.00"}, {"", "0.00"}, {"ACGT", "50.00"}, {"GGGCA", "80.00"}};
    for (const Row& r : rows) {
        Site s;
        s.addSample({-5, 0, -5});
        s.call();
        s.ctx.refWindow = r.window;
        s.ctx.refWindowEnd = r.window + std::strlen(r.window);
        annotator<GCContentAnnotator>({"GC"})->annotate(s.rec, s.ctx);
        EXPECT_EQ(s.info("GC"), r.want) << r.window;
    }
}

TEST(StandardAnnotatorsTest, InbreedingNeedsTenSamplesAndNeverWritesNaN) {
    auto ib = annotator<InbreedingAnnotator>({"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"});
    for (int n : {9, 10}) {
        Site s;
        // Even samples are 0/0 and odd ones 0/1. ExcessHet is written for both sizes, while the
        // two coefficients need at least 10 samples.
        for (int i = 0; i < n; ++i) s.addSample(i % 2 ? std::vector<double>{-5, 0, -5} : std::vector<double>{0, -5, -9});
        s.call();
        ib->annotate(s.rec, s.ctx);
        EXPECT_NE(s.info("ExcessHet"), "<none>");
        EXPECT_EQ(s.info("InbreedingCoeff") != "<none>", n >= 10) << n;
        EXPECT_EQ(s.info("AS_InbreedingCoeff") != "<none>", n >= 10) << n;
    }
    // Every sample hom-REF with certainty: q = 1, no coefficient; the per-allele list keeps its
    // place with ".".
    Site s;
    for (int i = 0; i < 12; ++i) s.addSample({0, -400, -400});
    s.alts = {al("C"), al("G")};
    // A second ALT turns three genotypes into six, so every sample's list is replaced to match
    // before call runs.
    for (auto& g : s.gls) g.gl = {0, -400, -400, -400, -400, -400};
    s.call();
    ib->annotate(s.rec, s.ctx);
    EXPECT_EQ(s.info("InbreedingCoeff"), "<none>");
    EXPECT_EQ(s.info("AS_InbreedingCoeff"), ".,.");
    for (const auto& [k, v] : s.rec.INFO)
        for (const std::string& x : v) EXPECT_EQ(x.find("nan"), std::string::npos) << k;
    // A sample without called allele counts is skipped rather than misread.
    Site t;
    t.addSample({-5, 0, -5});
    t.call();
    // Cleared after call, which fills it. The annotator then has no usable sample left and must
    // write nothing, not even ExcessHet.
    t.ctx.calledGenotypes[0].clear();
    VCFRecord r;
    ib->annotate(r, t.ctx);
    EXPECT_TRUE(r.INFO.empty());
}

TEST(StandardAnnotatorsTest, ExcessHetMatchesTheExactHetCountDistribution) {
    // Without any sample there is no distribution to sum, and the value is fixed at 0.5.
    EXPECT_EQ(excessHetPValue(0, 0, 0), 0.5);
    std::istringstream in(runOracle("excesshet"));
    int a, b, c, rows = 0;
    double p;
    while (in >> a >> b >> c >> p) {
        ++rows;
        // The relative part suits ordinary p-values; the absolute floor keeps tiny ones from
        // failing on rounding.
        EXPECT_NEAR(excessHetPValue(a, b, c), p, 1e-12 + 1e-9 * p) << a << " " << b << " " << c;
    }
    // The loop ends quietly on short or unreadable output, so the number of rows is checked as
    // well.
    EXPECT_GT(rows, 400);
}

TEST(StandardAnnotatorsTest, TandemRepeatsMatchABruteForcePeriodSearch) {
    TandemRepeat t;
    // The follow text starts right after the first REF base. It holds CA twice, and the insertion
    // adds a third. For the deletion below the text is the same and includes the deleted bases, so
    // the counts go from 2 to 1.
    ASSERT_TRUE(tandemRepeat(al("T"), al("TCA"), "CACAG", 5, t));
    EXPECT_EQ(t.unit, "CA");
    EXPECT_EQ(t.refCount, 2);
    EXPECT_EQ(t.altCount, 3);
    ASSERT_TRUE(tandemRepeat(al("TCA"), al("T"), "CACAG", 5, t));
    EXPECT_EQ(t.refCount, 2);
    EXPECT_EQ(t.altCount, 1);
    // A substitution changes no length and so has no repeat unit.
    EXPECT_FALSE(tandemRepeat(al("A"), al("C"), "CACAG", 5, t));
    std::istringstream in(runOracle("tandem 11 400"));
    std::string ref, alt, follow, unit;
    int rc, ac, rows = 0;
    while (in >> ref >> alt >> follow >> unit >> rc >> ac) {
        ++rows;
        TandemRepeat got;
        bool ok = tandemRepeat(al(ref.c_str()), al(alt.c_str()), follow.data(), (int)follow.size(), got);
        SCOPED_TRACE(ref + " " + alt + " " + follow);
        // The oracle writes "-" as the unit when there is no repeat. The fields are compared only
        // when both sides found one, since they mean nothing otherwise.
        EXPECT_EQ(ok, unit != "-");
        if (ok && unit != "-") {
            EXPECT_EQ(got.unit, unit);
            EXPECT_EQ(got.refCount, rc);
            EXPECT_EQ(got.altCount, ac);
        }
    }
    EXPECT_EQ(rows, 400);
}

TEST(StandardAnnotatorsTest, TandemRepeatWritesNothingWithoutAlt) {
    Site s;
    s.alts.clear();
    s.addSample({0});
    s.call(0);
    const char* w = "ACACACAC";
    // The window begins at the site's own position, 100. It is a perfect AC repeat, so a missing
    // ALT is the only thing that can keep the annotator silent.
    s.ctx.refStart = 100;
    s.ctx.refWindow = w;
    s.ctx.refWindowEnd = w + 8;
    annotator<TandemRepeatAnnotator>({"RU", "RPA", "STR"})->annotate(s.rec, s.ctx);
    EXPECT_EQ(s.info("RU"), "<none>");
    EXPECT_EQ(s.info("STR"), "<none>");
}

TEST(CoverageAnnotatorTest, CombinedRecordsAndRepairedEdges) {
    auto cov = annotator<CoverageAnnotator>({"DP", "MQ", "QD", "AS_QD"});
    // Combined gVCF record: RAW_MQ 90000 over DP 10, one hom-REF sample with MIN_DP 1.
    Site s;
    s.addSample({0, -3, -6});
    s.call();
    // Added after call so that the record looks like a combined one when the annotator sees it.
    // The hom-REF sample's MIN_DP is taken off the depth: 90000 / (10 - 1) = 10000, whose square
    // root is the MQ of 100.
    s.rec.addInfo("DP", "%d", 10);
    s.rec.addInfo("RAW_MQ", "%s", "90000.00");
    s.rec.addFormat("s0", "MIN_DP", "%d", 1);
    cov->annotate(s.rec, s.ctx);
    EXPECT_EQ(s.info("MQ"), "100.00");
    // RAW_MQ and MIN_DP are inputs to the final values, so both are removed from the record once
    // used.
    EXPECT_EQ(s.info("RAW_MQ"), "<none>");
    EXPECT_EQ(s.fmt(0, "MIN_DP"), "");

    // An AD of the wrong length is ignored; a zero-depth AS_QD is "." and a NaN QUAL gives no QD.
    Site t;
    t.alts = {al("C"), al("G")};
    // The best genotype is index 1 for the first sample, 0/1, and index 3 for the second, 0/2, so
    // each ALT has one carrier.
    t.addSample({-9, 0, -9, -9, -9, -9});
    t.addSample({-9, -9, -9, 0, -9, -9});
    t.acr.log10PosteriorOfAC0PerAllele = {-5, -5};
    t.call(1, NAN);
    t.rec.samples["s0"]["AD"] = {"0", "0", "0"};
    t.rec.samples["s1"]["AD"] = {"4", "5"};  // wrong length: ignored
    cov->annotate(t.rec, t.ctx);
    EXPECT_EQ(t.info("QD"), "<none>");
    EXPECT_EQ(t.info("AS_QD"), "<none>");  // no variant sample with two ALT reads
    t.rec.samples["s0"]["AD"] = {"0", "3", "0"};
    // Cleared so that nothing from the first pass can satisfy the checks on the second.
    t.rec.INFO.clear();
    t.ctx.qual = 40;
    cov->annotate(t.rec, t.ctx);
    // A posterior of -5 makes a quality of 50, and 50 / 3 reads is 16.67. The carrier of the
    // second ALT has an unusable AD, so that ALT has no depth and keeps its place with a dot. QD
    // is 40 / 3, with the same sample's reads left out.
    EXPECT_EQ(t.info("AS_QD"), "16.67,.");
    EXPECT_EQ(t.info("QD"), "13.33");
}

TEST(CoverageAnnotatorTest, HeaderIdsFollowTheOutputKind) {
    VCFHeader h;
    // Registration: eight INFO IDs and FORMAT MIN_DP under the coverage builder, the one builder
    // of each that serves any algo (a caller's own builder of DP serves that caller only).
    auto general = [](const std::string& id) {
        // Counts the builders that accept a null algo, so one that scores above 0 only for its own
        // algo does not disturb the test.
        size_t n = 0;
        for (auto [it, end] = infoBuilders().equal_range(id); it != end; ++it) n += it->second->score(nullptr) > 0;
        return n;
    };
    for (const char* id : {"DP", "UDP", "MQ", "RAW_MQ", "QD", "AS_MQ", "AS_RAW_MQ", "AS_QD"})
        EXPECT_EQ(general(id), 1u) << id;
    EXPECT_EQ(formatBuilders().count("MIN_DP"), 1u);
    AnnotatorBuilder* b = chooseBuilder(infoBuilders(), "DP", nullptr);
    ASSERT_NE(b, nullptr);
    std::unique_ptr<Annotator> a(b->create(false));
    // Enabling the two combine-only IDs must not bring their definitions into the header of this
    // kind of output.
    a->format.insert("MIN_DP");
    a->info.insert("RAW_MQ");
    // A definition that is already in the header, as after copying an input's header. UDP is not
    // enabled, so addHeaderLines has to take it out again.
    h.addInfoDef("UDP", "1", "Integer", "\"from elsewhere\"");
    a->addHeaderLines(&h);
    const char *n, *t, *d;
    EXPECT_TRUE(h.getInfoDef("QD", n, t, d));
    EXPECT_TRUE(h.getInfoDef("MQ", n, t, d));
    EXPECT_FALSE(h.getInfoDef("RAW_MQ", n, t, d));
    EXPECT_FALSE(h.getInfoDef("UDP", n, t, d)) << "a disabled ID's definition is removed";
    EXPECT_FALSE(h.getFormatDef("MIN_DP", n, t, d));
    std::unique_ptr<Annotator::RawData> raw(b->createRawData("AS_RAW_MQ"));
    EXPECT_NE(dynamic_cast<ASSumRawData<double>*>(raw.get()), nullptr);
    // An ID without a raw form gives null, which callers must expect.
    EXPECT_EQ(b->createRawData("QD"), nullptr);
}

TEST(RawDataTest, Table) {
    std::string key, text;
    SumRawData sum("DP");
    // With nothing accumulated format returns false, so no field is written instead of a zero.
    EXPECT_FALSE(sum.format(key, text));
    sum.accumulate({}, "12", 2);
    sum.accumulate({}, "30", 2);
    ASSERT_TRUE(sum.format(key, text));
    EXPECT_EQ(key + "=" + text, "DP=42");
    // The sum prints as an integer until a fraction comes in, then with three decimals: 42 + 1.5
    // gives 43.500.
    sum.accumulate({}, "1.5", 3);
    sum.format(key, text);
    EXPECT_EQ(text, "43.500");
    // Text after the number makes the whole value invalid, and the return value reports it.
    EXPECT_FALSE(sum.accumulate({}, "1x", 2));
    // Totals never get cut to a fixed width.
    SumRawData big("DP");
    big.accumulate({}, "400000000000", 12);
    big.accumulate({}, "0.5", 3);
    big.format(key, text);
    EXPECT_EQ(text, "400000000000.500");

    MedianRawData med("MQ");
    // Sorted, the values are 1, 2, 3, 10. With an even count the upper of the two middle ones is
    // taken, 3, and not their mean.
    for (const char* v : {"3", "1", "2", "10"}) med.accumulate({}, v, std::strlen(v));
    med.format(key, text);
    EXPECT_EQ(text, "3");
    MedianRawData half("MQ");
    half.accumulate({}, "0.5", 3);
    half.format(key, text);
    EXPECT_EQ(text, "0.500");

    ASSumRawData<int> sb("AS_SB_TABLE", 2);
    // The map has one entry per output allele and names the input field it comes from. The -1
    // marks an allele the input lacks, which gets zeros, so two fields spread over three alleles.
    EXPECT_TRUE(sb.accumulate({0, -1, 1}, "4,5|6,7", 7));
    sb.format(key, text);
    EXPECT_EQ(text, "4,5|0,0|6,7");
    // Each field must have the two values set in the constructor; three are refused.
    EXPECT_FALSE(sb.accumulate({0, -1, 1}, "4,5,6|1,1", 9));
    EXPECT_FALSE(sb.accumulate({0, 2}, "1,1|1,1", 7)) << "allele map beyond the fields";
    // The first call fixed the number of alleles at three, so a map of two no longer fits.
    EXPECT_FALSE(sb.accumulate({0, 1}, "1,1|1,1", 7)) << "allele map of another size";
    ASSumRawData<int> trailing("AS_SB_TABLE", 2);
    // An empty value counts as 0 and does not make the field invalid.
    EXPECT_TRUE(trailing.accumulate({0, 1}, "1,|2,3", 6));
    trailing.format(key, text);
    EXPECT_EQ(text, "1,0|2,3");

    ASKVRawData kv("AS_RAW_MQRankSum");
    // The text is a list of value and count pairs, here 20 three times and then a 30 without its
    // count, so it is refused.
    EXPECT_FALSE(kv.accumulate({0}, "20,3,30", 7));
    // The object is reset after a refused text, before it is filled again.
    kv.reset();
    // The pair 7,0 has a count of zero and is left out of the formatted text.
    EXPECT_TRUE(kv.accumulate({0, 1}, "20,3,30,1|25,2,7,0", 18));
    kv.format(key, text);
    EXPECT_EQ(text, "20,3,30,1|25,2");
    EXPECT_FALSE(kv.accumulate({0, 3}, "1,1|1,1", 7)) << "allele map beyond the fields";
}

}  // namespace
