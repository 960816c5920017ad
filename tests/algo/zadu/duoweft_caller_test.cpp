// Duoweft's site calling of whole made regions through DuoweftCaller::callRegion: the candidate
// thresholds and ties, allele fractions and LODs recomputed from the reads' likelihoods, the FORMAT
// values, the strand values, every FILTER reason of a site (with the real annotators behind the
// normal-evidence, read-position and repeat reasons), germline risk, dbSNP identity, COSMIC and the
// panel of normals on tabix-indexed VCFs, the region's ECNT/MIN_ED/MAX_ED and its reasons,
// detect_pon, phasing and which positions a region writes. Each expected value follows from the
// calling rules applied by hand to the case's reads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/zadu/duoweft_annotators.h"
#include "algo/zadu/duoweft_caller.h"
#include "algo/zadu/power_calculator.h"
#include "algo/zadu/tn_call_fixture.h"
#include "base/math_tables.h"
#include "readdata/bam/bam_flags.h"
#include "support/test_files.h"

namespace duoweftcallertest {

using tncallfixture::kOk;
using tncallfixture::N;
using tncallfixture::RegionFixture;
using tncallfixture::T;
using tncallfixture::Vcf;

// ---- expected values, computed the plain way (no table) ----

// A tumour read's share of TLOD: the mixture at fraction f against the reference alone.
double tumorShare(double f, double alt, double ref) {
    return std::log10(f * std::pow(10.0, alt) + (1 - f) * std::pow(10.0, ref)) - ref;
}
// A normal read's share of NLOD: the reference against the even diploid mixture.
double normalShare(double alt, double ref) {
    return ref - (std::log10(std::pow(10.0, alt) + std::pow(10.0, ref)) - std::log10(2.0));
}
// TLOD of alt ALT reads and ref REF reads (rows -1/-8) at their fraction.
double tlodOf(int alt, int ref) {
    const double f = (double)alt / (alt + ref);
    return alt * tumorShare(f, -1, -8) + ref * tumorShare(f, -8, -1);
}
// NLOD of n normal REF reads (rows -1/-8).
double nlodOf(int n) { return n * normalShare(-8, -1); }

std::string num(double v) { return "~" + std::to_string(v); }

// ---- running a region ----

struct CallerRun {
    Duoweft::Param p;
    bool normal = true;
    bool annotators = true;
    VCFCache* dbsnp = nullptr;
    std::vector<VCFCache*> cosmics, pons;
    Locus start = 1000, end = 1060;
    std::function<bool(Locus)> owns;
    int debug = 0;
};

// The caller's annotators, every ID enabled.
const std::vector<std::unique_ptr<Annotator>>& annotators() {
    static const std::vector<std::unique_ptr<Annotator>> list = [] {
        std::vector<std::unique_ptr<Annotator>> v;
        v.push_back(std::make_unique<duoweft::PositionInReadAnnotator>(duoweft::kPositionInReadTable, false));
        v.push_back(std::make_unique<duoweft::OxoGReadCountsAnnotator>(duoweft::kOxoGTable, false));
        v.push_back(std::make_unique<duoweft::BaseQualSumPerAlleleAnnotator>(duoweft::kQssTable, false));
        v.push_back(std::make_unique<duoweft::DepthPerAlleleAnnotator>(duoweft::kDepthTable, false));
        v.push_back(std::make_unique<duoweft::TandemRepeatAnnotator>(duoweft::kTandemRepeatTable, false));
        for (auto& a : v)
            for (const AnnotationHeaderRecord* r = a->table; r->ID; ++r) (r->kind == 1 ? a->info : a->format).insert(r->ID);
        return v;
    }();
    return list;
}

// The algo's detection-power table for a strand-bias LOD threshold.
const PowerCalculator& powerTable(float minStrandBiasLod) {
    static std::deque<std::pair<float, PowerCalculator>> tables;
    for (auto& [lod, table] : tables)
        if (lod == minStrandBiasLod) return table;
    auto& [lod, table] = tables.emplace_back(minStrandBiasLod, PowerCalculator());
    const Duoweft::Param defaults;
    table.init(defaults.powerMaxDepth, defaults.powerErrorRate, 0.0, lod, 0);
    return table;
}

std::vector<VCFRecord> callRegion(RegionFixture& f, const CallerRun& s) {
    MathTables::build();
    static const std::vector<std::string> names{"TUMOR", "NORMAL"};
    static const std::vector<int> index{T, N}, column{0, 1};
    static const std::vector<std::string> tumorName{"TUMOR"};
    static const std::vector<int> tumorIndex{T}, tumorColumn{0};
    DuoweftCaller::Samples samples;
    samples.tumorIndex = T;
    samples.tumorName = "TUMOR";
    samples.names = &tumorName;
    samples.index = &tumorIndex;
    samples.column = &tumorColumn;
    if (s.normal) {
        samples.normalIndex = N;
        samples.normalName = "NORMAL";
        samples.names = &names;
        samples.index = &index;
        samples.column = &column;
    }
    DuoweftCaller::Resources res;
    res.dbsnp = s.dbsnp;
    res.cosmics = s.cosmics;
    res.pons = s.pons;
    if (s.annotators) res.annotators = &annotators();
    static std::deque<std::string> kept;  // the written records' allele texts
    std::vector<VCFRecord> out;
    DuoweftCaller::Hooks hooks;
    hooks.emit = [&](VCFRecord& r) {
        out.push_back(r);
        out.back().REF.bases = kept.emplace_back(r.REF.bases, (size_t)r.REF.len).data();
        for (Allele& a : out.back().ALT) a.bases = kept.emplace_back(a.bases, (size_t)a.len).data();
    };
    hooks.ownsPosition = s.owns;
    DuoweftCaller caller(s.p, powerTable(s.p.minStrandBiasLod), samples, res, hooks);
    TnRegionCall call = f.call(s.start, s.end);
    call.debug = s.debug;
    caller.callRegion(call, "chr1");
    EXPECT_EQ(caller.recordsWritten, out.size());
    return out;
}

// A record's value by key: POS (0-based), ALLELES ("REF>ALT"), QUAL, ID, FILTER (";"-joined), an
// INFO key, or T:KEY / N:KEY for a FORMAT key of the tumour or normal column; "-" when absent.
std::string field(const VCFRecord& r, const std::string& key) {
    auto joined = [](const std::vector<std::string>& v) {
        std::string s;
        for (const std::string& x : v) s += (s.empty() ? "" : ",") + x;
        return s;
    };
    if (key == "POS") return std::to_string(r.pos);
    if (key == "END") return std::to_string(r.end);
    if (key == "ALLELES") {
        std::string s(r.REF.bases, (size_t)r.REF.len);
        for (const Allele& a : r.ALT) s += ">" + std::string(a.bases, (size_t)a.len);
        return s;
    }
    if (key == "QUAL") return std::isnan(r.QUAL) ? "." : std::to_string(r.QUAL);
    if (key == "ID") return r.ID.empty() ? "." : r.ID;
    if (key == "FILTER") {
        std::string s;
        for (const std::string& f : r.FILTER) s += (s.empty() ? "" : ";") + f;
        return s;
    }
    if (key.size() > 2 && key[1] == ':') {
        const std::vector<std::string>& v = r.getFormat(key[0] == 'T' ? "TUMOR" : "NORMAL", key.substr(2));
        return v.empty() ? "-" : joined(v);
    }
    auto it = r.INFO.find(key);
    return it == r.INFO.end() ? "-" : joined(it->second);
}

using Expect = std::vector<std::pair<std::string, std::string>>;

void expectRecord(const VCFRecord& r, const Expect& want) {
    for (const auto& [key, value] : want) {
        const std::string got = field(r, key);
        if (!value.empty() && value[0] == '~') {
            // A "%.2f" value against an exact one: rounding plus the log10 table's error.
            ASSERT_NE(got, "-") << key;
            EXPECT_NEAR(std::stod(got), std::stod(value.substr(1)), 0.011) << key;
        } else {
            EXPECT_EQ(got, value) << key;
        }
    }
}

struct Case {
    const char* what;
    std::function<void(RegionFixture&, CallerRun&)> build;
    std::vector<Expect> records;
};

void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegionFixture f;
        CallerRun s;
        c.build(f, s);
        const std::vector<VCFRecord> out = callRegion(f, s);
        ASSERT_EQ(out.size(), c.records.size());
        for (size_t i = 0; i < out.size(); ++i) {
            SCOPED_TRACE("record " + std::to_string(i));
            expectRecord(out[i], c.records[i]);
        }
    }
}

// C>G at 1020 carried by a haplotype of its own: alt tumour reads of it, ref tumour reads of the
// reference and nRef normal reference reads.
int somaticSnv(RegionFixture& f, int alt, int ref, int nRef) {
    const int h = f.addHap("g");
    f.event(h, 1020, 1, "G");
    f.addReads(T, alt, h);
    f.addReads(T, ref, 0);
    f.addReads(N, nRef, 0);
    return h;
}

// C>G at 1020 with 10 tumour ALT reads of 40 bases from 1010, 10 tumour and 20 normal REF reads.
void longAltReads(RegionFixture& f) {
    somaticSnv(f, 0, 10, 20);
    for (int i = 0; i < 10; ++i) f.addRead(T, {-8, -1}, 60, 0, 1010, 40);
}

// ---- one site ----

TEST(DuoweftCaller, SiteValuesAndThresholds) {
    const std::vector<Case> cases = {
        {"a somatic SNV: every value of its record",
         [](RegionFixture& f, CallerRun&) { somaticSnv(f, 10, 10, 20); },
         {{{"POS", "1020"}, {"END", "1021"}, {"ALLELES", "C>G"}, {"QUAL", "."}, {"ID", "."}, {"FILTER", "PASS"},
           {"HCNT", "1"}, {"TLOD", num(tlodOf(10, 10))}, {"NLOD", num(nlodOf(20))}, {"ECNT", "1"},
           {"MIN_ED", "."}, {"MAX_ED", "."}, {"DB", "-"}, {"TLOD_FWD", "-"}, {"T:GT", "0/1"}, {"T:AF", "0.500"},
           {"N:GT", "0/0"}, {"N:AF", "0.000"}, {"T:AD", "10,10"}, {"N:AD", "20,0"}}}},
        {"tumour only: no NLOD, no normal column",
         [](RegionFixture& f, CallerRun& s) {
             s.normal = false;
             somaticSnv(f, 10, 10, 0);
         },
         {{{"ALLELES", "C>G"}, {"FILTER", "PASS"}, {"NLOD", "-"}, {"N:GT", "-"}, {"T:AF", "0.500"},
           {"TLOD", num(tlodOf(10, 10))}}}},
        {"the ALT in the normal too: NLOD under min_init_normal_lod, no record",
         [](RegionFixture& f, CallerRun&) {
             const int h = somaticSnv(f, 10, 10, 10);
             f.addReads(N, 10, h);
         },
         {}},
        {"no alt read: TLOD under min_init_tumor_lod, no record",
         [](RegionFixture& f, CallerRun&) { somaticSnv(f, 0, 20, 20); },
         {}},
        {"no confidently assigned tumour read: F 0 and TLOD exactly 0, a candidate at min_init_tumor_lod 0; "
         "the two equal TLODs keep the earlier ALT",
         [](RegionFixture& f, CallerRun& s) {
             s.p.minInitTumorLod = 0;
             const int g = f.addHap("g"), t = f.addHap("t");
             f.event(g, 1020, 1, "G");
             f.event(t, 1020, 1, "T");
             f.addReads(T, 10, 0);
             f.addReads(N, 20, 0);
         },
         {{{"ALLELES", "C>G"}, {"TLOD", "0.00"}, {"T:AF", "0.000"}, {"FILTER", "t_lod_fstar;triallelic_site"}}}},
        {"two passing ALTs: the higher TLOD, triallelic_site, no strand values",
         [](RegionFixture& f, CallerRun& s) {
             s.p.filterFlags |= Duoweft::FILTER_STRAND_BIAS;
             const int g = f.addHap("g"), t = f.addHap("t");
             f.event(t, 1020, 1, "T");
             f.event(g, 1020, 1, "G");
             f.addReads(T, 6, t);
             f.addReads(T, 10, g);
             f.addReads(T, 4, 0);
             f.addReads(N, 20, 0);
         },
         {{{"ALLELES", "C>G"}, {"FILTER", "triallelic_site"}, {"T:AF", "0.714"}, {"TLOD_FWD", "-"},
           {"TUMOR_SB_POWER_FWD", "-"}}}},
        // One ALT read (REF -6, ALT -2) at fraction 1: TLOD is exactly 4.
        {"TLOD equal to min_init_tumor_lod is a candidate",
         [](RegionFixture& f, CallerRun&) {
             somaticSnv(f, 0, 0, 20);
             f.addRead(T, {-6, -2});
         },
         {{{"TLOD", "4.00"}, {"T:AF", "1.000"}, {"FILTER", "t_lod_fstar"}}}},
        {"TLOD equal to min_tumor_lod is not t_lod_fstar",
         [](RegionFixture& f, CallerRun& s) {
             s.p.minTumorLod = 4.0f;
             somaticSnv(f, 0, 0, 20);
             f.addRead(T, {-6, -2});
         },
         {{{"TLOD", "4.00"}, {"FILTER", "PASS"}}}},
        {"TLOD just under min_init_tumor_lod: no record",
         [](RegionFixture& f, CallerRun& s) {
             s.p.minInitTumorLod = 4.01f;
             somaticSnv(f, 0, 0, 20);
             f.addRead(T, {-6, -2});
         },
         {}},
        {"filter_t_alt_frac at the fraction: no low_t_alt_frac",
         [](RegionFixture& f, CallerRun& s) {
             s.p.filterTAltFrac = 0.5;
             somaticSnv(f, 10, 10, 20);
         },
         {{{"T:AF", "0.500"}, {"FILTER", "PASS"}}}},
        {"above it: low_t_alt_frac",
         [](RegionFixture& f, CallerRun& s) {
             s.p.filterTAltFrac = 0.5;
             somaticSnv(f, 9, 11, 20);
         },
         {{{"T:AF", "0.450"}, {"FILTER", "low_t_alt_frac"}}}},
    };
    runCases(cases);
}

TEST(DuoweftCaller, MappingQualityAndMates) {
    const double l = tumorShare(0.5, -1, -8), r = tumorShare(0.5, -8, -1);
    // The strand values' power: the algo's table at the strand's depth of mapped reads (6 on
    // each) and the record's fraction.
    char power[32];
    std::snprintf(power, sizeof power, "%.3f", powerTable(2.0f).power(6, 0.5));
    // A normal read of MAPQ 0 and its mate (indexes 30 and 31, either way round): the mate scored
    // (bit 1) but away from the site.
    auto withMate = [](bool mateLater) {
        return [mateLater](RegionFixture& f, CallerRun&) {
            somaticSnv(f, 10, 10, 0);
            f.addReads(N, 10, 0);
            if (!mateLater) f.addRead(N, {-1, -8}, 60, 0, 1100);
            f.addReads(N, 1, 0, 0);
            if (mateLater) f.addRead(N, {-1, -8}, 60, 0, 1100);
            const int read = mateLater ? 30 : 31, mate = mateLater ? 31 : 30;
            f.mates[(size_t)read] = mate;
            f.mates[(size_t)mate] = read;
            ASSERT_EQ(f.reads.clips[(size_t)read].read->mapq, 0);
        };
    };
    const std::vector<Case> cases = {
        // Forward: 3 ALT + 3 REF; reverse: the same and one more ALT read of MAPQ 0.
        {"a tumour read of MAPQ 0 counts in TLOD and TLOD_REV, not in the fraction or the strand depth",
         [](RegionFixture& f, CallerRun& s) {
             s.p.filterFlags |= Duoweft::FILTER_STRAND_BIAS;
             const int h = somaticSnv(f, 3, 3, 20);
             f.addReads(T, 3, h, 60, -8, BAM_FREVERSE);
             f.addReads(T, 3, 0, 60, -8, BAM_FREVERSE);
             f.addReads(T, 1, h, 0, -8, BAM_FREVERSE);
         },
         {{{"T:AF", "0.500"}, {"TLOD", num(7 * l + 6 * r)}, {"TLOD_FWD", num(3 * l + 3 * r)},
           {"TLOD_REV", num(4 * l + 3 * r)}, {"TUMOR_SB_POWER_FWD", power}, {"TUMOR_SB_POWER_REV", power},
           {"FILTER", "PASS"}}}},
        {"a normal read of MAPQ 0 counts in NLOD through its later mapped mate",
         withMate(true), {{{"NLOD", num(nlodOf(11))}}}},
        {"not through an earlier one", withMate(false), {{{"NLOD", num(nlodOf(10))}}}},
    };
    runCases(cases);
}

TEST(DuoweftCaller, SiteFilters) {
    // One forward ALT read (REF -3, ALT -1) at fraction 1: TLOD and TLOD_FWD exactly 2, the reverse
    // strand empty (power 0).
    auto strand = [](double refValue) {
        return [refValue](RegionFixture& f, CallerRun& s) {
            s.p.filterFlags |= Duoweft::FILTER_STRAND_BIAS;
            s.p.minInitTumorLod = 0;
            s.p.minStrandBiasPower = 0;
            somaticSnv(f, 0, 0, 20);
            f.addRead(T, {refValue, -1});
        };
    };
    // 10 + 10 tumour reads; normal REF reads and ALT reads that prefer the ALT by 0.5 only.
    auto normalAlt = [](int nRef, int nAlt) {
        return [nRef, nAlt](RegionFixture& f, CallerRun&) {
            const int h = somaticSnv(f, 10, 10, nRef);
            f.addReads(N, nAlt, h, 60, -1.5);
        };
    };
    const std::vector<Case> cases = {
        {"strand TLOD equal to min_strand_bias_lod is not strand_artifact", strand(-3),
         {{{"TLOD_FWD", "2.00"}, {"TLOD_REV", "0.00"}, {"TUMOR_SB_POWER_REV", "0.000"}, {"FILTER", "t_lod_fstar"}}}},
        {"below it with power above min_strand_bias_power is", strand(-2.9),
         {{{"TLOD_FWD", "1.90"}, {"FILTER", "strand_artifact;t_lod_fstar"}}}},
        {"normal ALT count equal to max_normal_alt_cnt and fraction equal to max_normal_alt_frac: no reason",
         [normalAlt](RegionFixture& f, CallerRun& s) {
             s.p.maxNormalAltFrac = 0.025;
             normalAlt(39, 1)(f, s);
         },
         {{{"N:AF", "0.025"}, {"N:AD", "39,1"}, {"FILTER", "PASS"}}}},
        {"one normal ALT read more: alt_allele_in_normal",
         [normalAlt](RegionFixture& f, CallerRun& s) {
             s.p.maxNormalAltFrac = 0.025;
             normalAlt(38, 2)(f, s);
         },
         {{{"N:AF", "0.050"}, {"FILTER", "alt_allele_in_normal"}}}},
        {"the normal's ALT base qualities at max_normal_alt_qsum: no reason",
         [normalAlt](RegionFixture& f, CallerRun& s) {
             s.p.maxNormalAltQsum = 60;
             normalAlt(38, 2)(f, s);
         },
         {{{"FILTER", "PASS"}}}},
        // Every ALT read starts 10 bases before the site and ends 29 after it: left offsets 10,
        // right offsets 29, MAD 0.
        {"read-position median and MAD equal to min_pir_median and min_pir_mad: clustered_read_position",
         [](RegionFixture& f, CallerRun& s) {
             s.p.filterFlags |= Duoweft::FILTER_CLUSTERED_POSITION;
             s.p.minPirMad = 0;
             longAltReads(f);
         },
         {{{"MEDIAN_LEFT_OFFSET", "10.00"}, {"MAD_LEFT_OFFSET", "0.00"}, {"MEDIAN_RIGHT_OFFSET", "29.00"},
           {"FILTER", "clustered_read_position"}}}},
        {"median just above: no reason",
         [](RegionFixture& f, CallerRun& s) {
             s.p.filterFlags |= Duoweft::FILTER_CLUSTERED_POSITION;
             s.p.minPirMedian = 9.99;
             longAltReads(f);
         },
         {{{"FILTER", "PASS"}}}},
        {"near the other end: clustered_read_position",
         [](RegionFixture& f, CallerRun& s) {
             s.p.filterFlags |= Duoweft::FILTER_CLUSTERED_POSITION;
             s.p.minPirMedian = 9.99;
             somaticSnv(f, 10, 10, 20);  // 20-base reads: right offsets 9
         },
         {{{"MEDIAN_RIGHT_OFFSET", "9.00"}, {"FILTER", "clustered_read_position"}}}},
        {"the filter off: no reason", [](RegionFixture& f, CallerRun&) { somaticSnv(f, 10, 10, 20); },
         {{{"MEDIAN_LEFT_OFFSET", "10.00"}, {"FILTER", "PASS"}}}},
        {"statistics left at -1 (no annotator ran) never are",
         [](RegionFixture& f, CallerRun& s) {
             s.p.filterFlags |= Duoweft::FILTER_CLUSTERED_POSITION;
             s.annotators = false;
             somaticSnv(f, 10, 10, 20);
         },
         {{{"MEDIAN_LEFT_OFFSET", "-"}, {"FILTER", "PASS"}}}},
        // ACACA at 1020: the deletion of one CA unit (ACA>A) contracts the repeat by one.
        {"str_contraction from the repeat annotator",
         [](RegionFixture& f, CallerRun&) {
             f.refSeq.replace(20, 6, "ACACAG");
             const int h = f.addHap("d");
             f.event(h, 1020, 3, "A", kIndelAltMark);
             f.addReads(T, 10, h);
             f.addReads(T, 10, 0);
             f.addReads(N, 20, 0);
         },
         {{{"ALLELES", "ACA>A"}, {"RU", "CA"}, {"RPA", "2,1"}, {"FILTER", "str_contraction"}}}},
        {"str_contraction off",
         [](RegionFixture& f, CallerRun& s) {
             s.p.filterFlags &= (uint8_t)~Duoweft::FILTER_STR_CONTRACTION;
             f.refSeq.replace(20, 6, "ACACAG");
             const int h = f.addHap("d");
             f.event(h, 1020, 3, "A", kIndelAltMark);
             f.addReads(T, 10, h);
             f.addReads(T, 10, 0);
             f.addReads(N, 20, 0);
         },
         {{{"RU", "CA"}, {"FILTER", "PASS"}}}},
    };
    runCases(cases);
}

// ---- the region ----

TEST(DuoweftCaller, RegionEventsAndReasons) {
    // Records at the given positions, each its own haplotype of 10 tumour reads beside 10 reference
    // reads; with normal reads, 39 of the reference and, for the first record's haplotype,
    // firstNormalAlt reads that prefer it by 0.5.
    auto events = [](std::vector<Locus> positions, bool normal, int firstNormalAlt = 0) {
        return [positions, normal, firstNormalAlt](RegionFixture& f, CallerRun& s) {
            s.normal = normal;
            // Every haplotype first: a read's row has a value per haplotype.
            std::vector<int> haps;
            for (Locus pos : positions) {
                haps.push_back(f.addHap("h"));
                f.event(haps.back(), pos, 1, "A");
            }
            for (int h : haps) f.addReads(T, 10, h);
            f.addReads(T, 10, 0);
            if (!normal) return;
            f.addReads(N, 40 - firstNormalAlt, 0);
            f.addReads(N, firstNormalAlt, haps[0], 60, -1.5);
        };
    };
    const std::vector<Case> cases = {
        {"two records 1 base apart: ECNT 2, MIN_ED and MAX_ED 1, nothing region-wide", events({1020, 1021}, true),
         {{{"ECNT", "2"}, {"MIN_ED", "1"}, {"MAX_ED", "1"}, {"FILTER", "PASS"}},
          {{"ECNT", "2"}, {"MIN_ED", "1"}, {"MAX_ED", "1"}, {"FILTER", "PASS"}}}},
        {"two records 2 bases apart: still no clustered_events", events({1020, 1022}, true),
         {{{"MAX_ED", "2"}, {"FILTER", "PASS"}}, {{"MAX_ED", "2"}, {"FILTER", "PASS"}}}},
        {"three records over 5 bases, tumour only: homologous_mapping_event and clustered_events",
         events({1020, 1022, 1025}, false),
         {{{"ECNT", "3"}, {"MIN_ED", "2"}, {"MAX_ED", "5"}, {"FILTER", "clustered_events;homologous_mapping_event"}},
          {{"MIN_ED", "2"}, {"MAX_ED", "5"}, {"FILTER", "clustered_events;homologous_mapping_event"}},
          {{"MIN_ED", "2"}, {"MAX_ED", "5"}, {"FILTER", "clustered_events;homologous_mapping_event"}}}},
        {"two records 3 apart, one with a normal ALT read: multi_event_alt_allele_in_normal on it",
         events({1020, 1023}, true, 1),
         {{{"N:AD", "39,1"}, {"MIN_ED", "3"}, {"FILTER", "clustered_events;multi_event_alt_allele_in_normal"}},
          {{"N:AD", "40,0"}, {"FILTER", "clustered_events"}}}},
        {"a record with alt_allele_in_normal gets neither multi-event reason", events({1020, 1022, 1025}, true, 2),
         {{{"FILTER", "alt_allele_in_normal;clustered_events"}},
          {{"FILTER", "clustered_events;homologous_mapping_event"}},
          {{"FILTER", "clustered_events;homologous_mapping_event"}}}},
        {"detect_pon: none of the region's reasons",
         [events](RegionFixture& f, CallerRun& s) {
             s.p.detectPon = true;
             events({1020, 1022, 1025}, true, 2)(f, s);
         },
         {{{"ECNT", "3"}, {"FILTER", "PASS"}}, {{"FILTER", "PASS"}}, {{"FILTER", "PASS"}}}},
        {"only positions inside both the active and the trimmed region",
         [events](RegionFixture& f, CallerRun& s) {
             s.start = 1021;
             s.end = 1025;
             events({1020, 1022, 1025}, true)(f, s);
         },
         {{{"POS", "1022"}, {"ECNT", "1"}}}},
        {"only the positions the shard owns",
         [events](RegionFixture& f, CallerRun& s) {
             s.owns = [](Locus pos) { return pos >= 1021; };
             events({1020, 1022, 1025}, true)(f, s);
         },
         {{{"POS", "1022"}, {"ECNT", "2"}, {"MAX_ED", "3"}}, {{"POS", "1025"}}}},
    };
    runCases(cases);
}

TEST(DuoweftCaller, AnnotationReadsListedWithDebug) {
    // The annotators count the reads whose alignment overlaps the site and that are not badly
    // modelled: a tumour read ending just before the site still reaches it for the calling (the
    // site check allows two bases) but is not listed, nor is a normal read past the error allowance.
    RegionFixture f;
    CallerRun s;
    s.debug = 0x100;
    somaticSnv(f, 2, 1, 2);
    f.addRead(T, {-1, -8}, 60, 0, 1000, 20);
    f.addReads(N, 1, 0);
    f.status.back() = CLIP_PASS_BASE_FILTER;
    testing::internal::CaptureStderr();
    const std::vector<VCFRecord> out = callRegion(f, s);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(field(out[0], "T:AF"), "0.500");  // the early read counts as a reference read
    std::vector<std::string> listed;
    std::string firstRow;
    for (size_t at = 0, next; at < err.size(); at = next + 1) {
        next = err.find('\n', at);
        if (next == std::string::npos) next = err.size();
        const std::string line = err.substr(at, next - at);
        if (line.rfind("ANN R", 0) != 0) continue;
        listed.push_back(line);
        if (firstRow.empty()) firstRow = err.substr(next + 1, err.find('\n', next + 1) - next - 1);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"ANN R0 r0\t1011\t20\t20M\tT", "ANN R1 r1\t1011\t20\t20M\tT",
                                                "ANN R2 r2\t1011\t20\t20M\tT", "ANN R3 r3\t1011\t20\t20M\tN",
                                                "ANN R4 r4\t1011\t20\t20M\tN"}));
    EXPECT_EQ(firstRow, "\t-8.000000\t-1.000000");
    EXPECT_NE(err.find("annotation read likelihoods per allele\n"), std::string::npos);
}

// ---- known sites ----

TEST(DuoweftCaller, KnownSites) {
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    ASSERT_TRUE(testsupport::toolPresent("tabix"));
    // 1-based 1021 is the fixtures' C at 1020: as called (rsG), in the site's padded form beside a
    // deletion (rsPad), and with another ALT (rsT).
    Vcf dbsnp("dwc_dbsnp.vcf", "chr1\t1021\trsG\tC\tG\t.\t.\t.\n");
    Vcf dbsnpPad("dwc_dbsnp_pad.vcf", "chr1\t1021\trsPad\tCTT\tGTT,C\t.\t.\t.\n");
    Vcf dbsnpOther("dwc_dbsnp_other.vcf", "chr1\t1021\trsT\tC\tT\t.\t.\t.\n");
    Vcf cosmic("dwc_cosmic.vcf", "chr1\t1021\tCOSM1\tC\tA\t.\t.\t.\n");
    Vcf ponAt("dwc_pon_at.vcf", "chr1\t1021\t.\tC\tT\t.\t.\t.\n");
    Vcf ponBefore("dwc_pon_before.vcf", "chr1\t1020\t.\tGC\tG\t.\t.\t.\n");
    // With 10 normal REF reads NLOD is about 3.01: above min_normal_lod (2.2), below
    // min_dbsnp_normal_lod (5.5).
    auto snv = [](int nRef, std::function<void(CallerRun&)> readers) {
        return [nRef, readers](RegionFixture& f, CallerRun& s) {
            readers(s);
            somaticSnv(f, 10, 10, nRef);
        };
    };
    VCFCache* db = dbsnp.cache.get();
    const std::vector<Case> cases = {
        {"a dbSNP site needs NLOD 5.5: germline_risk, ID and DB", snv(10, [db](CallerRun& s) { s.dbsnp = db; }),
         {{{"NLOD", num(nlodOf(10))}, {"FILTER", "germline_risk"}, {"ID", "rsG"}, {"DB", ""}}}},
        {"NLOD above 5.5 at the dbSNP site: no germline_risk", snv(20, [db](CallerRun& s) { s.dbsnp = db; }),
         {{{"FILTER", "PASS"}, {"ID", "rsG"}}}},
        {"the same site in COSMIC needs 2.2 only",
         snv(10, [&](CallerRun& s) {
             s.dbsnp = db;
             s.cosmics = {cosmic.cache.get()};
         }),
         {{{"FILTER", "PASS"}, {"ID", "rsG"}}}},
        {"a dbSNP record of another ALT: germline_risk without ID",
         snv(10, [&](CallerRun& s) { s.dbsnp = dbsnpOther.cache.get(); }),
         {{{"FILTER", "germline_risk"}, {"ID", "."}, {"DB", "-"}}}},
        {"COSMIC alone: min_normal_lod", snv(10, [&](CallerRun& s) { s.cosmics = {cosmic.cache.get()}; }),
         {{{"FILTER", "PASS"}, {"ID", "."}}}},
        {"tumour only: no germline_risk at a dbSNP site",
         [&](RegionFixture& f, CallerRun& s) {
             s.dbsnp = db;
             s.normal = false;
             somaticSnv(f, 10, 10, 0);
         },
         {{{"FILTER", "PASS"}, {"ID", "rsG"}}}},
        {"a panel-of-normals record starting at the site, whatever its ALT: panel_of_normals",
         snv(20, [&](CallerRun& s) { s.pons = {ponBefore.cache.get(), ponAt.cache.get()}; }),
         {{{"FILTER", "panel_of_normals"}}}},
        {"one starting before it: no reason", snv(20, [&](CallerRun& s) { s.pons = {ponBefore.cache.get()}; }),
         {{{"FILTER", "PASS"}}}},
        {"detect_pon: no panel_of_normals",
         snv(20, [&](CallerRun& s) {
             s.p.detectPon = true;
             s.pons = {ponAt.cache.get()};
         }),
         {{{"FILTER", "PASS"}}}},
        // C>G beside the deletion CTT>C: the record is C>G, dbSNP is matched in the site's form
        // (longest REF CTT, the ALT padded to GTT).
        {"beside a deletion: the called allele's own REF and ALT, dbSNP in the site's form",
         [&](RegionFixture& f, CallerRun& s) {
             s.dbsnp = dbsnpPad.cache.get();
             const int g = f.addHap("g"), d = f.addHap("d");
             f.event(g, 1020, 1, "G");
             f.event(d, 1020, 3, "C", kIndelAltMark);
             f.addReads(T, 10, g);
             f.addReads(T, 2, d);
             f.addReads(T, 8, 0);
             f.addReads(N, 20, 0);
         },
         {{{"ALLELES", "C>G"}, {"END", "1021"}, {"ID", "rsPad"}, {"DB", ""}}}},
    };
    runCases(cases);
}

// ---- detect_pon and phasing ----

TEST(DuoweftCaller, DetectPonKeepsOnlyItsFiveReasons) {
    // Every site reason at once: panel, normal evidence, read positions, a failed tumour LOD and
    // fraction; the second record 3 bases on makes the region's reasons apply too.
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    Vcf pon("dwc_pon_all.vcf", "chr1\t1021\t.\tC\tT\t.\t.\t.\n");
    for (bool detectPon : {false, true}) {
        SCOPED_TRACE(detectPon);
        RegionFixture f;
        CallerRun s;
        s.p.detectPon = detectPon;
        s.p.filterFlags |= Duoweft::FILTER_CLUSTERED_POSITION;
        s.p.minTumorLod = 1000;
        s.p.filterTAltFrac = 0.9;
        s.pons = {pon.cache.get()};
        const int h = f.addHap("g"), k = f.addHap("k");
        f.event(h, 1020, 1, "G");
        f.event(k, 1023, 1, "A");
        f.addReads(T, 10, h);
        f.addReads(T, 10, k);
        f.addReads(T, 10, 0);
        f.addReads(N, 36, 0);
        f.addReads(N, 4, h, 60, -1.5);
        const std::vector<VCFRecord> out = callRegion(f, s);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(field(out[0], "FILTER"),
                  detectPon ? "low_t_alt_frac;t_lod_fstar"
                            : "alt_allele_in_normal;clustered_events;clustered_read_position;low_t_alt_frac;"
                              "panel_of_normals;t_lod_fstar");
    }
}

TEST(DuoweftCaller, PhasingOfTheRegionsRecords) {
    // One haplotype carries both C>G at 1020 and T>A at 1021: with phasing, both records of both
    // samples get one phase set, and the region's span is added to the call's.
    for (bool phasing : {true, false}) {
        SCOPED_TRACE(phasing);
        RegionFixture f;
        CallerRun s;
        s.p.phasing = phasing;
        const int h = f.addHap("ga");
        f.event(h, 1020, 1, "G");
        f.event(h, 1021, 1, "A");
        f.addReads(T, 10, h);
        f.addReads(T, 10, 0);
        f.addReads(N, 20, 0);
        f.phaseSpan = 5;
        const std::vector<VCFRecord> out = callRegion(f, s);
        ASSERT_EQ(out.size(), 2u);
        if (!phasing) {
            for (const VCFRecord& r : out) EXPECT_EQ(field(r, "T:PID"), "-");
            EXPECT_EQ(f.phaseSpan, 5);
            continue;
        }
        const std::string pid = field(out[0], "T:PID");
        EXPECT_EQ(pid, "1021_C_G");  // 1-based
        for (const VCFRecord& r : out)
            for (const char* key : {"T:PID", "N:PID"}) EXPECT_EQ(field(r, key), pid) << key;
        EXPECT_NE(field(out[0], "T:PGT"), "-");
        EXPECT_EQ(f.phaseSpan, 5 + 2);  // one span of 1 base per sample
    }
}

}  // namespace duoweftcallertest
