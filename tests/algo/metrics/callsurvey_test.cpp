// Callsurvey's reading of one VCF record and its counting rules, worked by hand on single records:
// allele classes, genotypes (haploid ones included), allele depths, the dbSNP match and what each
// kind of record adds to the site and sample counters; then the derived columns and the tables.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "algo/metrics/callsurvey.h"

namespace {

// Records parsed in place, kept alive for the test.
struct Records {
    // The deques matter: growing at the end never relocates existing elements, so references
    // returned by earlier add calls stay valid. A vector could move the strings and events, and
    // with them the characters that were parsed in place.
    std::deque<std::string> texts;
    std::deque<VCFCache::Event> events;
    // Copies the line because parse is handed a writable pointer to its characters. The returned
    // reference lives as long as this Records. A failed parse is reported with the line but does
    // not stop the test.
    const VCFCache::Event& add(const std::string& line) {
        texts.push_back(line);
        events.emplace_back();
        EXPECT_EQ(0, events.back().parse(texts.back().data())) << line;
        return events.back();
    }
};

// A record at 1-based position pos on c1.
std::string rec(int pos, const std::string& ref, const std::string& alt, const std::string& filter = "PASS",
                const std::string& format = "", const std::vector<std::string>& samples = {}) {
    // ID and INFO are left as "." and QUAL is a constant 50, so cases differ only in position,
    // alleles, filter and genotypes.
    std::string s = "c1\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t50\t" + filter + "\t.";
    // Without a format, the record ends after INFO with eight columns and samples is ignored, so a
    // case that needs sample columns must pass a format too.
    if (!format.empty()) {
        s += "\t" + format;
        for (const std::string& x : samples) s += "\t" + x;
    }
    return s;
}

TEST(CallsurveyParsing, ClassifyEvent) {
    struct Case {
        const char *ref, *alt;
        // A bit set over the alternates: 1 for single-base changes, 2 for length changes, 4 for
        // longer alleles of equal length, 8 for symbolic ones. "T,AT" against A gives 1 | 2 = 3,
        // and "G,<NON_REF>" gives 1 | 8 = 9.
        int mask;
        // Counts the listed alternates, even those that add no bit: "T,." has mask 1 but two
        // alternates, and a lone "." has mask 0 but one.
        size_t nAlts;
    } cases[] = {
        {"A", "G", 1, 1},         {"A", "T,C", 1, 2},      {"A", "T,.", 1, 2},     {"A", ".", 0, 1},
        {"A", "A", 0, 1},         {"AT", "A", 2, 1},       {"A", "AT", 2, 1},      {"AT", "GTC", 2, 1},
        {"AC", "GT", 4, 1},       {"A", "<DEL>", 8, 1},    {"A", ".A.", 8, 1},     {"A", "<>", 2, 1},
        {"A", "A[c1:5[", 2, 1},   {"A", "AC]c1", 2, 1},   {"A", "A]c1[", 8, 1},    {"A", "T,AT", 3, 2},    {"A", "a", 1, 1},
        {"AT", "at", 4, 1},       {"A", "G,<NON_REF>", 9, 2},
    };
    Records r;
    for (const Case& c : cases) {
        std::vector<std::string> alts;
        EXPECT_EQ(c.mask, classifyEvent(r.add(rec(10, c.ref, c.alt)), alts)) << c.ref << " " << c.alt;
        EXPECT_EQ(c.nAlts, alts.size()) << c.ref << " " << c.alt;
    }
}

TEST(CallsurveyParsing, GenotypesIncludingHaploidCalls) {
    struct Case {
        const char* format;
        std::vector<std::string> samples;
        // One code per sample column: 0 no call, 1 homozygous reference, 2 homozygous variant, 3
        // heterozygous. "1/2" is 3 because the alleles differ, though neither is the reference.
        // One missing allele makes the whole call 0, and so does a FORMAT in which GT is not the
        // first key.
        std::vector<int> codes;
    } cases[] = {
        {"GT", {"0/1", "1/1", "0/0", "./.", "1/2", "0|1", ".|."}, {3, 2, 1, 0, 3, 3, 0}},
        {"GT:AD", {"1:0,5", "0:5,0", ".:0,0", "2:1,1,4"}, {2, 1, 0, 2}},
        {"GT", {"./1", "0/0/1", "1/1/1", "x/1", ""}, {0, 3, 2, 0, 0}},
        {"AD:GT", {"3,4:0/1"}, {0}},
        {"GT:DP", {"0/1:12"}, {3}},
    };
    Records r;
    for (const Case& c : cases) {
        EXPECT_EQ(c.codes, parseGenotypes(r.add(rec(10, "A", "G", "PASS", c.format, c.samples)))) << c.format;
    }
    // A record without sample columns gives a single no-call code, not an empty vector, so the
    // size of the result is not a count of samples.
    EXPECT_EQ(std::vector<int>{0}, parseGenotypes(r.add(rec(10, "A", "G")))) << "no sample column";
}

TEST(CallsurveyParsing, AlleleDepths) {
    using V = std::vector<std::vector<int32_t>>;
    struct Case {
        const char* format;
        std::vector<std::string> samples;
        // One inner vector per sample. It is empty when AD is absent, blank or cut off, or when
        // the genotype is a no-call, even if depths are written. A "." or an empty item inside a
        // list reads as 0, so ",3" becomes {0, 3}.
        V depths;
    } cases[] = {
        {"GT:AD", {"0/1:10,5", "1/1:0,7", "./.:3,3"}, {{10, 5}, {0, 7}, {}}},
        {"GT:DP:AD", {"0/1:9:.", "0/1:9:4", "0/1:9", "0/1:9:,3"}, {{0}, {4}, {}, {0, 3}}},
        {"GT:DP", {"0/1:9"}, {{}}},
        {"GT:AD", {"0/1:"}, {{}}},
    };
    Records r;
    for (const Case& c : cases) {
        EXPECT_EQ(c.depths, parseAlleleDepths(r.add(rec(10, "A", "G", "PASS", c.format, c.samples)))) << c.format;
    }
}

TEST(CallsurveyCounting, DbsnpMatch) {
    struct Case {
        std::vector<std::string> dbsnp;
        // A SNP must sit at the event's own position, while a deletion matches by the span of its
        // reference allele: CTTTA at 97 covers 97-101 and so includes 100, but CTT covers only
        // 97-99. The last case shows that several records can set both flags.
        bool snp, indel;
    } cases[] = {
        {{rec(100, "A", "G")}, true, false},
        {{rec(100, "A", "GT")}, false, true},
        {{rec(100, "A", "C,AT")}, false, false},      // mixed classes match nothing
        {{rec(97, "CTTTA", "C")}, false, true},        // a deletion over the position
        {{rec(97, "CTT", "C")}, false, false},         // ends before it
        {{rec(99, "C", "T")}, false, false},           // a SNP before it
        {{rec(101, "A", "G")}, false, false},
        {{rec(98, "CAAA", "C"), rec(100, "A", "G"), rec(101, "A", "AT")}, true, true},
    };
    Records r;
    // This reference is held while the loop below adds more records to the same r, which relies on
    // the deque's stable elements.
    const VCFCache::Event& ev = r.add(rec(100, "A", "G"));
    for (const Case& c : cases) {
        std::vector<const VCFCache::Event*> db;
        for (const std::string& d : c.dbsnp) db.push_back(&r.add(d));
        const auto m = Callsurvey::Engine::matchDbsnp(ev, db);
        EXPECT_EQ(c.snp, m.snp) << c.dbsnp[0];
        EXPECT_EQ(c.indel, m.indel) << c.dbsnp[0];
    }
}

// What one record adds: the site counters and one set of counters for each sample of the header.
struct Counted {
    CallCounts site;
    std::vector<SampleCallCounts> samples;
};

// Runs processSite on a single record with fresh counters. The dbSNP result is passed in directly,
// so these tests do not depend on matchDbsnp. nSamples stands for the header's sample count and
// may differ from the record's columns. Only counters are returned, so the record can be destroyed
// with r.
Counted count(const std::string& line, size_t nSamples, bool snpInDb = false, bool indelInDb = false) {
    Records r;
    Counted c;
    c.samples.resize(nSamples);
    Callsurvey::Engine::DbsnpMatch m;
    m.snp = snpInDb;
    m.indel = indelInDb;
    Callsurvey::Engine::processSite(r.add(line), m, c.site, c.samples);
    return c;
}

TEST(CallsurveyCounting, BiallelicSnp) {
    auto c = count(rec(10, "A", "G", "PASS", "GT:AD", {"0/1:10,5", "1/1:0,8"}), 2);
    EXPECT_EQ(1, c.site.totalSnps);
    EXPECT_EQ(1, c.samples[0].totalSnps);
    EXPECT_EQ(1, c.samples[1].totalSnps);
    EXPECT_EQ(1, c.site.novelTransitions);
    // The heterozygous sample carries one alternate allele and the homozygous one two, 1 + 2 = 3;
    // a singleton needs exactly one.
    EXPECT_EQ(0, c.site.numSingletons) << "altCount 3";
    EXPECT_EQ(1, c.samples[0].hetCount);
    EXPECT_EQ(1, c.samples[1].homvarCount);
    // Only the heterozygous sample's 10,5 reaches the site depths; the 0,8 of the homozygous one
    // would otherwise raise the alternate depth to 13.
    EXPECT_EQ(10, c.site.refAlleleDepth);
    EXPECT_EQ(5, c.site.altAlleleDepth);
    EXPECT_EQ(10, c.samples[0].refAlleleDepth);
    EXPECT_EQ(0, c.samples[1].refAlleleDepth + c.samples[1].altAlleleDepth) << "homozygous: no depth";
    // The bias is a derived column, so finalize must run before it is read: 10 / (10 + 5).
    c.site.finalize();
    EXPECT_DOUBLE_EQ(10.0 / 15, c.site.snpReferenceBias);

    auto d = count(rec(10, "A", "G", "PASS", "GT", {"0/1", "1/1"}), 2, true);
    // With a dbSNP match the same A>G goes to the dbSNP transition counter instead of the novel
    // one.
    EXPECT_EQ(1, d.site.numInDbSnp);
    EXPECT_EQ(1, d.site.dbsnpTransitions);
    EXPECT_EQ(1, d.samples[1].dbsnpTransitions);
    EXPECT_EQ(0, d.site.novelTransitions);

    EXPECT_EQ(1, count(rec(10, "a", "g"), 0).site.novelTransversions) << "lower case is no transition";
    EXPECT_EQ(1, count(rec(10, "C", "A"), 0).site.novelTransversions);
    EXPECT_EQ(1, count(rec(10, "T", "C"), 0).site.novelTransitions);
}

TEST(CallsurveyCounting, SingletonsHomRefAndNoCalls) {
    auto s = count(rec(10, "A", "G", "PASS", "GT", {"0/1", "0/0"}), 2);
    EXPECT_EQ(1, s.site.numSingletons);
    EXPECT_EQ(1, s.samples[0].numSingletons);
    // Counters do not go below zero, so a zero sum shows that every term is zero; other checks
    // here use the same shortcut.
    EXPECT_EQ(0, s.samples[1].numSingletons + s.samples[1].totalSnps);
    auto homref = count(rec(10, "A", "G", "LowQual", "GT", {"0/0", "0/0"}), 2);
    EXPECT_EQ(0, homref.site.totalSnps + homref.site.filteredSnps) << "all hom-ref: not counted at all";
    auto nocall = count(rec(10, "A", "G", "PASS", "GT", {"./.", "./."}), 2);
    // Unlike an all hom-ref record, one with only no-calls still counts at the site, but it adds
    // nothing to any sample.
    EXPECT_EQ(1, nocall.site.totalSnps);
    EXPECT_EQ(0, nocall.samples[0].totalSnps + nocall.samples[1].totalSnps);
    auto sites = count(rec(10, "A", "G", "."), 0);
    EXPECT_EQ(1, sites.site.totalSnps) << "no sample columns; FILTER . passes";
    // Haploid: "1" is homozygous variant, a lone "0" homozygous reference.
    auto hap = count(rec(10, "A", "G", "PASS", "GT:AD", {"1:0,9", "0:9,0"}), 2);
    EXPECT_EQ(1, hap.samples[0].homvarCount);
    EXPECT_EQ(1, hap.samples[0].totalSnps);
    EXPECT_EQ(0, hap.samples[1].totalSnps);
    EXPECT_EQ(0, hap.site.numSingletons) << "altCount 2";
    EXPECT_EQ(0, count(rec(10, "A", "G", "PASS", "GT", {"0"}), 1).site.totalSnps);
    // Columns beyond the header's samples take no part.
    auto extra = count(rec(10, "A", "G", "PASS", "GT", {"0/0", "1/1"}), 1);
    // With one header sample only the 0/0 is read, so the record is hom-ref and is dropped despite
    // the 1/1 after it.
    EXPECT_EQ(0, extra.site.totalSnps);
    auto extra2 = count(rec(10, "A", "G", "PASS", "GT", {"0/1", "1/1"}), 1);
    // The ignored 1/1 would have made the alternate count 3; without it the count is 1.
    EXPECT_EQ(1, extra2.site.numSingletons);
}

TEST(CallsurveyCounting, FilteredRecordsCountOnlyAsFiltered) {
    auto f = count(rec(10, "A", "G", "LowQual", "GT", {"0/1", "0/0"}), 2);
    EXPECT_EQ(1, f.site.filteredSnps);
    EXPECT_EQ(1, f.samples[0].filteredSnps);
    // A filtered record is charged only to samples that carry the variant, so the 0/0 sample stays
    // at zero.
    EXPECT_EQ(0, f.samples[1].filteredSnps);
    EXPECT_EQ(0, f.site.totalSnps + f.site.numSingletons + f.samples[0].hetCount);
    auto fi = count(rec(10, "AT", "A", "q10;LowQual", "GT", {"1/1"}), 1);
    EXPECT_EQ(1, fi.site.filteredIndels);
    EXPECT_EQ(1, fi.samples[0].filteredIndels);
    EXPECT_EQ(0, fi.samples[0].homvarCount);
    auto fm = count(rec(10, "A", "T,C", "LowQual"), 0);
    EXPECT_EQ(1, fm.site.filteredSnps) << "a multi-allelic SNP is a filtered SNP too";
}

TEST(CallsurveyCounting, IndelsAndOtherClasses) {
    struct Case {
        const char *ref, *alt;
        bool inDb;
        int64_t ins, del, dbIns, dbDel;
        // Complex indels are kept apart from insertions and deletions. Both simple classes here
        // have a one-base allele; AT>ATCG has none and is complex although it only appends CG, and
        // two insertion alleles at one site are complex as well.
        double complex, dbComplex;
    } cases[] = {
        {"AT", "A", false, 0, 1, 0, 0, 0, 0},  {"A", "AT", false, 1, 0, 0, 0, 0, 0},
        {"A", "AT", true, 0, 0, 1, 0, 0, 0},   {"AT", "A", true, 0, 0, 0, 1, 0, 0},
        {"AT", "GTC", false, 0, 0, 0, 0, 1, 0}, {"AT", "ATCG", true, 0, 0, 0, 0, 1, 1},
        {"A", "AT,ATT", false, 0, 0, 0, 0, 1, 0}, {"A", "AC]c1", false, 1, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The literal false is the SNP match; the case's flag goes to the indel match, the one
        // these records depend on.
        auto x = count(rec(10, c.ref, c.alt), 0, false, c.inDb);
        EXPECT_EQ(c.ins, x.site.novelInsertions) << c.ref << " " << c.alt;
        EXPECT_EQ(c.del, x.site.novelDeletions) << c.ref << " " << c.alt;
        EXPECT_EQ(c.dbIns, x.site.dbsnpInsertions) << c.ref << " " << c.alt;
        EXPECT_EQ(c.dbDel, x.site.dbsnpDeletions) << c.ref << " " << c.alt;
        EXPECT_EQ(c.complex, x.site.totalComplexIndels) << c.ref << " " << c.alt;
        EXPECT_EQ(c.dbComplex, x.site.numInDbSnpComplexIndels) << c.ref << " " << c.alt;
        // The total is the sum of the four simple counters, so a complex indel leaves it at 0.
        EXPECT_EQ(c.ins + c.del + c.dbIns + c.dbDel, x.site.totalIndels) << c.ref << " " << c.alt;
    }
    auto multi = count(rec(10, "A", "T,C", "PASS", "GT", {"1/2"}), 1, true);
    EXPECT_EQ(1.0, multi.site.totalMultiallelicSnps);
    EXPECT_EQ(1.0, multi.samples[0].numInDbSnpMultiallelic);
    // A multi-allelic SNP has its own total and is not repeated among the ordinary SNPs, yet its
    // 1/2 genotype still counts as heterozygous.
    EXPECT_EQ(0, multi.site.totalSnps);
    EXPECT_EQ(1, multi.samples[0].hetCount);
    auto sym = count(rec(10, "A", "<DEL>", "PASS", "GT", {"0/1"}), 1);
    EXPECT_EQ(1, sym.samples[0].hetCount);
    // Genotype and singleton counts do not depend on the allele class, so a symbolic allele adds
    // to them while all SNP and indel totals stay at zero.
    EXPECT_EQ(1, sym.site.numSingletons);
    EXPECT_EQ(0, sym.site.totalSnps + sym.site.totalIndels + sym.site.filteredSnps);
    EXPECT_EQ(0.0, sym.site.totalComplexIndels);
    auto mnp = count(rec(10, "AC", "GT", "PASS", "GT", {"1/1"}), 1);
    EXPECT_EQ(1, mnp.samples[0].homvarCount);
    EXPECT_EQ(0, mnp.site.totalSnps + mnp.site.totalIndels);
}

TEST(CallsurveyTables, DerivedColumnsAndFormats) {
    // The raw counters are set by hand to exercise each ratio and need not agree with one another:
    // the transitions and transversions add up to 6 against 3 SNPs.
    SampleCallCounts s;
    s.totalSnps = 3;
    s.numInDbSnp = 2;
    s.dbsnpTransitions = 2;
    s.novelTransitions = 1;
    s.novelTransversions = 3;
    s.totalIndels = 3;
    s.numInDbSnpIndels = 1;
    s.novelInsertions = 1;
    s.novelDeletions = 1;
    s.dbsnpInsertions = 1;
    s.hetCount = 5;
    s.homvarCount = 2;
    // Large enough to show the six significant digits of the output: the row prints it as
    // 1.23457e+06.
    s.totalMultiallelicSnps = 1234567;
    s.finalize();
    EXPECT_EQ(1, s.novelSnps);
    EXPECT_FLOAT_EQ(2.0f / 3, s.pctDbsnp);
    EXPECT_EQ(0, s.dbsnpTitv) << "no dbSNP transversion";
    EXPECT_DOUBLE_EQ(1.0 / 3, s.novelTitv);
    EXPECT_EQ(2, s.novelIndels);
    // One insertion over no deletions: a zero denominator gives 0 rather than infinity, as for the
    // dbSNP Ti/Tv above.
    EXPECT_EQ(0, s.dbsnpInsDelRatio);
    EXPECT_EQ(1, s.novelInsDelRatio);
    EXPECT_EQ(2.5, s.hetHomvarRatio);
    // Twenty columns, each followed by a tab, the last one included. The het/hom ratio is not
    // among them; detailTable writes it before the row.
    EXPECT_EQ("3\t2\t1\t0\t0.666667\t0\t0.333333\t3\t2\t0\t0.333333\t1\t0\t1\t1.23457e+06\t0\t0\t0\t0\t0\t", s.row());
    const std::string d = Callsurvey::detailTable({"NA1"}, {s});
    EXPECT_EQ(0u, d.find("SAMPLE_ALIAS\tHET_HOMVAR_RATIO\tTOTAL_SNPS\t"));
    EXPECT_NE(std::string::npos, d.find("\nNA1\t2.5\t3\t2\t1\t"));
    EXPECT_EQ("\n\n", d.substr(d.size() - 2));
    CallCounts empty;
    empty.finalize();
    const std::string t = Callsurvey::summaryTable(empty);
    // With nothing counted, every ratio must print as 0 and not as nan.
    EXPECT_NE(std::string::npos, t.find("NUM_SINGLETONS\t\n0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t\n\n"));
    // The header is written even without samples. The two leading names and their tabs take 13 +
    // 17 = 30 characters, so the columns shared with the summary start at offset 30.
    EXPECT_EQ("TOTAL_SNPS\tNUM_IN_DB_SNP\t", Callsurvey::detailTable({}, {}).substr(30, 25));
    CallCounts a, b;
    a.totalSnps = 2;
    a.numSingletons = 1;
    a.totalComplexIndels = 1;
    b.totalSnps = 3;
    b.dbsnpTransversions = 4;
    b.novelSnps = 99;  // derived: not added
    // add sums the raw counters only, 2 + 3 = 5 for the SNPs. Derived columns are left alone, so
    // finalize has to come after the last add.
    a.add(b);
    EXPECT_EQ(5, a.totalSnps);
    EXPECT_EQ(4, a.dbsnpTransversions);
    EXPECT_EQ(0, a.novelSnps);
}

}  // namespace
