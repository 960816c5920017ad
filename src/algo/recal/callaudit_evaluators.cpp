// The stratifiers and evaluators of Callaudit and the record helpers they share.
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/recal/callaudit.h"
#include "readdata/vcf/vcf_record.h"

namespace callaudit {

// The length test comes first, so memcmp reads no further than both texts reach. Two empty views
// are equal without a memcmp call, which matters because the text of an empty TrackVariant is
// null.
bool AlleleView::operator==(const AlleleView& o) const {
    return len == o.len && (len == 0 || std::memcmp(text, o.text, (size_t)len) == 0);
}

// The record must not be null, so callers test it first. The whole field is compared: "PASS;x"
// counts as filtered.
bool isUnfiltered(const TrackVariant& v) {
    const char* f = v.record->FILTER();
    return !*f || std::strcmp(f, ".") == 0 || std::strcmp(f, "PASS") == 0;
}

// Callers count false as a transversion, so a lower-case base or any other character ends up on
// that side.
bool isTransition(char r, char a) {
    return (r == 'A' && a == 'G') || (r == 'G' && a == 'A') || (r == 'C' && a == 'T') || (r == 'T' && a == 'C');
}

namespace {

// An optionally signed decimal number at s, within [s, end); advances s. False when none starts
// there. Values beyond int saturate.
bool readNumber(const char*& s, const char* end, long long* out) {
    // Works on a copy of s, so a failed read leaves the caller's position unchanged, even after a
    // lone sign.
    const char* p = s;
    bool neg = false;
    if (p < end && (*p == '-' || *p == '+')) neg = *p++ == '-';
    if (p >= end || *p < '0' || *p > '9') return false;
    long long v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        // Digits are still consumed once v has reached INT_MAX but no longer added. The largest v
        // is therefore near 2.1e10, which cannot overflow a long long, and the caller still ends
        // up behind the whole number.
        if (v < INT_MAX) v = v * 10 + (*p - '0');
        ++p;
    }
    *out = neg ? -v : v;
    s = p;
    return true;
}

// Looks at the first two alleles at the start of a sample column and ignores what follows.
// "0/1:35" is GT_HET, "1|1" is GT_HOM_VAR and "1/2" is GT_HET, since the two numbers differ. A
// single allele such as "1", or a half call such as "./1", gives GT_NONE.
int genotypeCode(const char* s, const char* end) {
    if (end - s >= 3 && s[0] == '.' && s[2] == '.' && (s[1] == '/' || s[1] == '|')) return GT_NO_CALL;
    long long a = 0, b = 0;
    // The s >= end test protects the read of the separator, because a column with one number ends
    // right here.
    if (!readNumber(s, end, &a) || s >= end) return GT_NONE;
    const char sep = *s++;
    if (!readNumber(s, end, &b) || (sep != '/' && sep != '|')) return GT_NONE;
    if (a == b) return a == 0 ? GT_HOM_REF : GT_HOM_VAR;
    return GT_HET;
}

bool isSymbolicText(const char* s, int len) { return len > 2 && s[0] == '<' && s[len - 1] == '>'; }

}  // namespace

// The position in the result is the sample's column number, which VariantSummary uses as an index.
// An empty column still gets an entry, GT_NONE, so later samples do not shift. The record must not
// be null.
std::vector<int> parseGenotypes(const TrackVariant& v) {
    std::vector<int> out;
    const char* s = v.record->samples();
    if (!*s) return {GT_NONE};
    for (;;) {
        const char* t = std::strchr(s, '\t');
        const char* end = t ? t : s + std::strlen(s);
        out.push_back(genotypeCode(s, end));
        if (!t) return out;
        s = t + 1;
    }
}

// Index 0 is REF and index k is the k-th ALT entry, so loops over ALT alleles start at 1. REF "A"
// with ALT "C,<DEL>" gives three views, the last one byte long. The plain views point into the
// record's own text and must not outlive it.
std::vector<AlleleView> alleleList(const TrackVariant& v) {
    std::vector<AlleleView> out;
    out.push_back({v.ref, v.refLen});
    const char* s = v.record->ALT();
    for (;;) {
        const char* e = std::strchr(s, ',');
        const int len = e ? (int)(e - s) : (int)std::strlen(s);
        if (isSymbolicText(s, len)) out.push_back({encodeSymbolicAllele(s, len), 1});
        else out.push_back({s, len});
        if (!e) return out;
        s = e + 1;
    }
}

// With one ALT on both sides the REF and ALT roles may be swapped: eval A>G agrees with comp G>A.
// Otherwise every eval allele, REF included, has to occur in comp. That test is one-sided: eval
// A>G agrees with comp A>G,T, but eval A>G,T does not agree with comp A>G.
bool allelesConcordant(const TrackVariant& eval, const TrackVariant& comp) {
    if (eval.altCount == 1 && comp.altCount == 1) {
        const AlleleView er{eval.ref, eval.refLen}, ea{eval.alt, eval.altLen};
        const AlleleView cr{comp.ref, comp.refLen}, ca{comp.alt, comp.altLen};
        return (er == cr || er == ca) && (ea == cr || ea == ca);
    }
    const std::vector<AlleleView> c = alleleList(comp);
    for (const AlleleView& a : alleleList(eval)) {
        bool found = false;
        for (const AlleleView& b : c) found = found || a == b;
        if (!found) return false;
    }
    return true;
}

}  // namespace callaudit

using namespace callaudit;

namespace {

using Evaluation = Callaudit::Evaluation;
using Evaluator = Callaudit::Evaluator;
using ColumnSpec = Callaudit::ColumnSpec;

// Guards the denominators of the report. Only 0 is replaced, so 5 over 0 prints as 5.00 instead of
// infinity, and a ratio with an empty denominator shows its numerator.
double max1(double x) { return x == 0 ? 1 : x; }

using ull = unsigned long long;

// ----- stratifiers

class TrackStratifier : public Callaudit::Stratifier {
public:
    // One class serves both the comp and the eval tracks; the flag selects the side of the pair
    // whose track number is used. The names are copied, so the object does not depend on the list
    // it was given.
    TrackStratifier(const char* title, const std::vector<std::string>& names, bool comp)
        : title(title), names(names), comp(comp) {}
    const char* name() const override { return title; }
    const std::vector<std::string>& strata() const override { return names; }
    void stratify(const VariantPair& pair, std::vector<uint8_t>& bits) const override {
        bits.assign(names.size(), 0);
        const int t = comp ? pair.comp.track : pair.eval.track;
        // A track number outside the names sets no bit, and evaluate() then drops the pair.
        // evaluatePosition() avoids this by giving even the empty side of a pair its track number.
        if (t >= 0 && (size_t)t < bits.size()) bits[(size_t)t] = 1;
    }

private:
    const char* title;
    std::vector<std::string> names;
    bool comp;
};

const std::vector<std::string> kNone = {"none"};
// The order is tied to Novelty::stratify(), which sets bits by these positions.
const std::vector<std::string> kNovelty = {"all", "known", "novel"};

// A single stratum that takes every pair. It multiplies the number of combinations by 1 and so
// leaves the slot count as it is.
class JexlExpression : public Callaudit::Stratifier {
public:
    const char* name() const override { return "JexlExpression"; }
    const std::vector<std::string>& strata() const override { return kNone; }
    void stratify(const VariantPair&, std::vector<uint8_t>& bits) const override { bits.assign(1, 1); }
};

// Puts each pair in "all" and in one of "known" and "novel", so a pair is counted in two
// combinations. The set of known tracks is a reference into the algo, which has to outlive this
// object.
class Novelty : public Callaudit::Stratifier {
public:
    explicit Novelty(const std::set<int>& known) : known(known) {}
    const char* name() const override { return "Novelty"; }
    const std::vector<std::string>& strata() const override { return kNovelty; }
    void stratify(const VariantPair& pair, std::vector<uint8_t>& bits) const override {
        bits.assign(3, 0);
        bits[0] = 1;
        // Decided by the comp track of this pair alone, so an eval record can be known against one
        // comp track and novel against another. A comp record without an eval partner goes to
        // "novel", and so does an eval record matched in a track not named by --known.
        const bool isKnown = pair.eval.record && pair.comp.record && known.count(pair.comp.track);
        bits[isKnown ? 1 : 2] = 1;
    }

private:
    const std::set<int>& known;
};

// ----- evaluators

template <typename C>
C& counters(std::unique_ptr<Evaluation>& slot) {
    // The cast is unchecked. It holds because a slot's index fixes its evaluator, so a slot is
    // created and read back with the same counter type.
    if (!slot) slot = std::make_unique<C>();
    return static_cast<C&>(*slot);
}

template <typename C>
const C& counters(const Evaluation& e) {
    return static_cast<const C&>(e);
}

// Counters that are a fixed array of counts, merged by adding them.
template <typename T, size_t N>
struct ArrayCounters : Evaluation {
    T n[N] = {};
};

// Adds element by element, taking the number of elements from the array type, so a counter added
// to an enum is merged without a change here. Both slots must be non-null and hold a C.
template <typename C>
void addArrays(std::unique_ptr<Evaluation>& into, std::unique_ptr<Evaluation>& from) {
    auto& a = static_cast<C&>(*into);
    const auto& b = static_cast<const C&>(*from);
    for (size_t k = 0; k < sizeof(a.n) / sizeof(a.n[0]); ++k) a.n[k] += b.n[k];
}

// Counts eval records, those with a usable comp partner, and those whose alleles agree. The three
// counts are nested, each within the one before, so the subtraction for novelSites cannot go below
// zero.
class CompOverlap : public Evaluator {
public:
    using Counters = ArrayCounters<uint64_t, 3>;  // nEvalVariants, nVariantsAtComp, nConcordant
    const char* name() const override { return "CompOverlap"; }
    const char* description() const override { return "The overlap between eval and comp sites"; }
    void update(std::unique_ptr<Evaluation>& slot, const VariantPair& p) const override {
        if (!p.eval.record) return;
        auto& c = counters<Counters>(slot);
        ++c.n[0];
        // A comp record that failed its filter is treated as if it were absent, and the eval
        // record then counts as a novel site.
        if (p.comp.record && isUnfiltered(p.comp)) {
            ++c.n[1];
            if (allelesConcordant(p.eval, p.comp)) ++c.n[2];
        }
    }
    void merge(std::unique_ptr<Evaluation>& a, std::unique_ptr<Evaluation>& b) const override {
        addArrays<Counters>(a, b);
    }
    const std::vector<ColumnSpec>& columns() const override {
        static const std::vector<ColumnSpec> k = {{"nEvalVariants", "%d"},   {"novelSites", "%d"},
                                                  {"nVariantsAtComp", "%d"}, {"compRate", "%.2f"},
                                                  {"nConcordant", "%d"},     {"concordantRate", "%.2f"}};
        return k;
    }
    void printRow(FILE* out, const Evaluation& e, unsigned) const override {
        const auto& c = counters<Counters>(e);
        // The second rate is relative to the matched sites, not to all eval sites. For counts 10,
        // 4 and 3 the row shows 6 novel sites, a compRate of 40.00 and a concordantRate of 75.00.
        std::fprintf(out, "\t%llu\t%llu\t%llu\t%.2f\t%llu\t%.2f", (ull)c.n[0], (ull)(c.n[0] - c.n[1]), (ull)c.n[1],
                     (double)c.n[1] / max1((double)c.n[0]) * 100, (ull)c.n[2],
                     100 * ((double)c.n[2] / max1((double)c.n[1])));
    }
};

// Sorts each eval record into a class by its type bits and counts its genotypes over all samples.
// processed is a reference to the algo's total, read when a row is printed, so the rates use the
// loci of all shards merged by then.
class CountVariants : public Evaluator {
public:
    enum {
        CALLED, REF, VARIANT, SNPS, MNPS, INS, DEL, SYMBOLIC, MIXED, COMPLEX, NOCALLS, HETS, HOMREF, HOMVAR,
        SINGLETONS, HOMDERIVED, COUNT
    };
    using Counters = ArrayCounters<uint64_t, COUNT>;
    explicit CountVariants(const uint64_t& processed) : processed(processed) {}
    const char* name() const override { return "CountVariants"; }
    const char* description() const override { return "Counts different classes of variants in the sample"; }
    void update(std::unique_ptr<Evaluation>& slot, const VariantPair& p) const override {
        if (!p.eval.record) return;
        auto& c = counters<Counters>(slot);
        int altCount = 0;
        for (int code : parseGenotypes(p.eval)) {
            // altCount adds up ALT copies over the samples, 2 for a homozygous variant and 1 for a
            // heterozygous one. It serves the singleton test below and is not the altCount of the
            // record.
            if (code == GT_NO_CALL) ++c.n[NOCALLS];
            else if (code == GT_HOM_REF) ++c.n[HOMREF];
            else if (code == GT_HOM_VAR) ++c.n[HOMVAR], altCount += 2;
            else if (code == GT_HET) ++c.n[HETS], altCount += 1;
        }
        ++c.n[CALLED];
        const TrackVariant& v = p.eval;
        // The cases match a single type bit. A record whose ALT entries have different types, such
        // as REF "A" with ALT "G,AT", has several bits set and falls to the default as mixed.
        switch (v.type) {
        case 0:
            ++c.n[REF];
            break;
        case TrackVariant::SNP:
        case TrackVariant::MNP:
            ++c.n[VARIANT];
            ++c.n[v.type == TrackVariant::SNP ? SNPS : MNPS];
            // One ALT copy in all samples together means one heterozygous genotype and no
            // homozygous variant. Records without sample columns give altCount 0 and are not
            // singletons.
            if (altCount == 1) ++c.n[SINGLETONS];
            break;
        case TrackVariant::INDEL:
            ++c.n[VARIANT];
            // Plain insertions and deletions share their first base and have one side of length 1:
            // "A" to "AT" is INS, "ATT" to "A" is DEL. "AT" to "ATTT" goes to COMPLEX because both
            // sides are longer than 1, and so does an indel with several ALT entries.
            if (v.refLen > 0 && v.altLen > 0 && v.ref[0] == v.alt[0] && v.altCount == 1) {
                if (v.refLen == 1) ++c.n[INS];
                else if (v.altLen == 1) ++c.n[DEL];
                else ++c.n[COMPLEX];
            } else {
                ++c.n[COMPLEX];
            }
            break;
        case TrackVariant::SYMBOLIC:
            // Symbolic records are kept out of VARIANT, so they do not enter the variant rates.
            ++c.n[SYMBOLIC];
            break;
        default:
            ++c.n[VARIANT];
            ++c.n[MIXED];
        }
    }
    void merge(std::unique_ptr<Evaluation>& a, std::unique_ptr<Evaluation>& b) const override {
        addArrays<Counters>(a, b);
    }
    const std::vector<ColumnSpec>& columns() const override {
        static const std::vector<ColumnSpec> k = {
            {"nProcessedLoci", "%d"}, {"nCalledLoci", "%d"},           {"nRefLoci", "%d"},
            {"nVariantLoci", "%d"},   {"variantRate", "%.8f"},         {"variantRatePerBp", "%.8f"},
            {"nSNPs", "%d"},          {"nMNPs", "%d"},                 {"nInsertions", "%d"},
            {"nDeletions", "%d"},     {"nComplex", "%d"},              {"nSymbolic", "%d"},
            {"nMixed", "%d"},         {"nNoCalls", "%d"},              {"nHets", "%d"},
            {"nHomRef", "%d"},        {"nHomVar", "%d"},               {"nSingletons", "%d"},
            {"nHomDerived", "%d"},    {"heterozygosity", "%.2e"},      {"heterozygosityPerBp", "%.2f"},
            {"hetHomRatio", "%.2f"},  {"indelRate", "%.2e"},           {"indelRatePerBp", "%.2f"},
            {"insertionDeletionRatio", "%.2f"}};
        return k;
    }
    void printRow(FILE* out, const Evaluation& e, unsigned) const override {
        const auto& c = counters<Counters>(e).n;
        const double P = (double)processed;
        // Complex indels are part of the indel rates but not of the insertion to deletion ratio.
        const double indels = (double)(c[INS] + c[DEL] + c[COMPLEX]);
        // The second rate is the inverse of the first: 4 variants in 1000 loci print as 0.00400000
        // and 250.00000000.
        std::fprintf(out, "\t%llu\t%llu\t%llu\t%llu\t%.8f\t%.8f", (ull)processed, (ull)c[CALLED], (ull)c[REF],
                     (ull)c[VARIANT], (double)c[VARIANT] / max1(P), P / max1((double)c[VARIANT]));
        // The list follows the order of columns(), which is not the order of the enum. A change to
        // either the list or the columns needs the same change in the other.
        for (int k : {SNPS, MNPS, INS, DEL, COMPLEX, SYMBOLIC, MIXED, NOCALLS, HETS, HOMREF, HOMVAR, SINGLETONS,
                      HOMDERIVED})
            std::fprintf(out, "\t%llu", (ull)c[k]);
        std::fprintf(out, "\t%.2e\t%.2f\t%.2f\t%.2e\t%.2f\t%.2f", (double)c[HETS] / max1(P), P / max1((double)c[HETS]),
                     (double)c[HETS] / max1((double)c[HOMVAR]), indels / max1(P), P / max1(indels),
                     (double)c[INS] / max1((double)c[DEL]));
    }

private:
    const uint64_t& processed;
};

// Collects the length changes of simple indels from -10 to 10 in one array. A length change of 0
// cannot occur, which leaves the middle bin free for the total: "A" to "ACG" has d = 2 and raises
// bins 12 and 10.
class IndelLengthHistogram : public Evaluator {
public:
    using Counters = ArrayCounters<int, 21>;  // bin 10 + d; bin 10 the number counted
    const char* name() const override { return "IndelLengthHistogram"; }
    const char* description() const override { return "Indel length histogram"; }
    void update(std::unique_ptr<Evaluation>& slot, const VariantPair& p) const override {
        const TrackVariant& v = p.eval;
        // Takes indels with one ALT entry that share the first base and have one side of length 1.
        // Their length difference is then the number of bases inserted or deleted.
        if (!v.record || v.type != TrackVariant::INDEL || v.refLen < 1 || v.altLen < 1 || v.ref[0] != v.alt[0] ||
            v.altCount != 1 || (v.refLen != 1 && v.altLen != 1))
            return;
        const int d = v.altLen - v.refLen;
        // Longer indels are left out of the total too, so the printed frequencies are shares of
        // the indels within range and add up to 1 before rounding.
        if (d == 0 || d < -10 || d > 10) return;
        auto& c = counters<Counters>(slot);
        ++c.n[10 + d];
        ++c.n[10];
    }
    void merge(std::unique_ptr<Evaluation>& a, std::unique_ptr<Evaluation>& b) const override {
        addArrays<Counters>(a, b);
    }
    const std::vector<ColumnSpec>& columns() const override {
        static const std::vector<ColumnSpec> k = {{"Length", "%d"}, {"Freq", "%.2f"}};
        return k;
    }
    unsigned rows() const override { return 20; }
    void printRow(FILE* out, const Evaluation& e, unsigned row) const override {
        const auto& c = counters<Counters>(e).n;
        // Skips length 0: rows 0 to 9 are -10 to -1 and rows 10 to 19 are 1 to 10. Row 11, for
        // example, prints length 2 from bin 12.
        const int length = row < 10 ? (int)row - 10 : (int)row - 9;
        std::fprintf(out, "\t%d\t%.2f", length, (double)c[10 + length] / max1((double)c[10]));
    }
};

// Summarises SNPs and indels, with indels also split by direction and length. Records of other
// types add nothing to the counts. Allele counts grow by the number of ALT entries, while het and
// hom counts grow by the number of samples.
class IndelSummary : public Evaluator {
public:
    // INS1 to INS3 and DEL1 to DEL3 have to stay consecutive and in order of length, because
    // update() computes their index from the length.
    enum {
        SNPS, SINGLETON_SNPS, INDELS, SINGLETON_INDELS, GOLD, INDEL_SITES, MULTI_SITES, NOVEL, INS, DEL, LARGE_DEL,
        LARGE_INS, FRAMESHIFT, INFRAME, SNP_HETS, SNP_HOMS, INDEL_HETS, INDEL_HOMS, INS1, INS2, INS3, DEL1, DEL2,
        DEL3, COUNT
    };
    using Counters = ArrayCounters<int, COUNT>;
    const char* name() const override { return "IndelSummary"; }
    const char* description() const override { return "Evaluation summary for indels"; }
    void update(std::unique_ptr<Evaluation>& slot, const VariantPair& p) const override {
        const TrackVariant& v = p.eval;
        if (!v.record) return;
        auto& c = counters<Counters>(slot).n;
        int hets = 0, homs = 0;
        for (int code : parseGenotypes(v)) {
            hets += code == GT_HET;
            homs += code == GT_HOM_VAR;
        }
        const int n = v.altCount;
        if (v.type == TrackVariant::SNP) {
            c[SNPS] += n;
            c[SNP_HETS] += hets;
            c[SNP_HOMS] += homs;
            // A singleton has exactly one heterozygous sample and no homozygous variant one.
            if (hets == 1 && homs == 0) ++c[SINGLETON_SNPS];
        } else if (v.type == TrackVariant::INDEL) {
            ++c[INDEL_SITES];
            c[INDEL_HETS] += hets;
            c[INDEL_HOMS] += homs;
            // d is the ALT length minus the REF length, so its sign gives the direction. Lengths 1
            // to 3 get a counter of their own: d = 2 raises INS1 + 1, which is INS2, and d = -3
            // raises DEL1 + 2, which is DEL3. Large means more than 10 bases, so d = 10 is not
            // large.
            auto classify = [&](int d) {
                if (d > 0) {
                    ++c[INS];
                    if (d > 10) ++c[LARGE_INS];
                    if (d <= 3) ++c[INS1 + d - 1];
                } else if (d < 0) {
                    ++c[DEL];
                    if (d < -10) ++c[LARGE_DEL];
                    if (d >= -3) ++c[DEL1 - d - 1];
                }
            };
            if (n == 1) {
                classify(v.altLen - v.refLen);
            } else {
                // Each ALT entry is classified by itself. REF "AT" with ALT "A,ATT" is one site in
                // MULTI_SITES, one deletion and one insertion, and adds 2 to INDELS.
                ++c[MULTI_SITES];
                const auto alleles = alleleList(v);
                // Starts at 1 because entry 0 is REF.
                for (size_t k = 1; k < alleles.size(); ++k) classify(alleles[k].len - v.refLen);
            }
            c[INDELS] += n;
            if (hets == 1 && homs == 0) c[SINGLETON_INDELS] += n;
            // Novel here means that no comp record was paired, whatever its filter and whether or
            // not its track is a known one. It can therefore differ from the Novelty stratum.
            if (!p.comp.record) c[NOVEL] += n;
        }
    }
    void merge(std::unique_ptr<Evaluation>& a, std::unique_ptr<Evaluation>& b) const override {
        addArrays<Counters>(a, b);
    }
    const std::vector<ColumnSpec>& columns() const override {
        static const std::vector<ColumnSpec> k = {{"n_SNPs", "%d"},
                                                  {"n_singleton_SNPs", "%d"},
                                                  {"n_indels", "%d"},
                                                  {"n_singleton_indels", "%d"},
                                                  {"n_indels_matching_gold_standard", "%d"},
                                                  {"gold_standard_matching_rate", "%s"},
                                                  {"n_multiallelic_indel_sites", "%s"},
                                                  {"percent_of_sites_with_more_than_2_alleles", "%s"},
                                                  {"SNP_to_indel_ratio", "%s"},
                                                  {"SNP_to_indel_ratio_for_singletons", "%s"},
                                                  {"n_novel_indels", "%d"},
                                                  {"indel_novelty_rate", "%s"},
                                                  {"n_insertions", "%s"},
                                                  {"n_deletions", "%s"},
                                                  {"insertion_to_deletion_ratio", "%s"},
                                                  {"n_large_deletions", "%s"},
                                                  {"n_large_insertions", "%s"},
                                                  {"insertion_to_deletion_ratio_for_large_indels", "%s"},
                                                  {"n_coding_indels_frameshifting", "%s"},
                                                  {"n_coding_indels_in_frame", "%s"},
                                                  {"frameshift_rate_for_coding_indels", "%s"},
                                                  {"SNP_het_to_hom_ratio", "%s"},
                                                  {"indel_het_to_hom_ratio", "%s"},
                                                  {"ratio_of_1_and_2_to_3_bp_insertions", "%s"},
                                                  {"ratio_of_1_and_2_to_3_bp_deletions", "%s"}};
        return k;
    }
    void printRow(FILE* out, const Evaluation& e, unsigned) const override {
        const auto& c = counters<Counters>(e).n;
        // An empty denominator counts as 1, so 3 insertions and no deletions print as 3.00.
        // Percentages pass a numerator already multiplied by 100.
        auto ratio = [&](double a, double b) { std::fprintf(out, "\t%.2f", a / max1(b)); };
        auto count = [&](int k) { std::fprintf(out, "\t%d", c[k]); };
        // The calls from here on write the cells in the order of columns(), and nothing checks
        // that the two agree.
        count(SNPS);
        count(SINGLETON_SNPS);
        count(INDELS);
        count(SINGLETON_INDELS);
        count(GOLD);
        ratio(c[GOLD] * 100.0, c[INDELS]);
        count(MULTI_SITES);
        ratio(c[MULTI_SITES] * 100.0, c[INDEL_SITES]);
        ratio(c[SNPS], c[INDELS]);
        ratio(c[SINGLETON_SNPS], c[SINGLETON_INDELS]);
        count(NOVEL);
        ratio(c[NOVEL] * 100.0, c[INDELS]);
        count(INS);
        count(DEL);
        ratio(c[INS], c[DEL]);
        count(LARGE_DEL);
        count(LARGE_INS);
        ratio(c[LARGE_INS], c[LARGE_DEL]);
        count(FRAMESHIFT);
        count(INFRAME);
        ratio(c[FRAMESHIFT] * 100.0, (double)c[FRAMESHIFT] + c[INFRAME]);
        ratio(c[SNP_HETS], c[SNP_HOMS]);
        ratio(c[INDEL_HETS], c[INDEL_HOMS]);
        // Compares lengths 1 and 2 together with length 3: 6, 2 and 4 insertions give (6 + 2) / 4
        // = 2.00.
        ratio((double)c[INS1] + c[INS2], c[INS3]);
        ratio((double)c[DEL1] + c[DEL2], c[DEL3]);
    }
};

// Looks at pure SNP and pure indel records and counts how many have more than one ALT entry. For
// multiallelic SNPs it also splits the ALT entries into transitions and transversions and checks
// how many of them the comp record has.
class MultiallelicSummary : public Evaluator {
public:
    enum { SNPS, MULTI_SNPS, INDELS, MULTI_INDELS, TI, TV, PARTIAL, COMPLETE, COUNT };
    using Counters = ArrayCounters<int, COUNT>;
    explicit MultiallelicSummary(const uint64_t& processed) : processed(processed) {}
    const char* name() const override { return "MultiallelicSummary"; }
    const char* description() const override { return "Evaluation summary for multi-allelic variants"; }
    void update(std::unique_ptr<Evaluation>& slot, const VariantPair& p) const override {
        const TrackVariant& v = p.eval;
        if (!v.record || (v.type != TrackVariant::SNP && v.type != TrackVariant::INDEL)) return;
        auto& c = counters<Counters>(slot).n;
        const bool snp = v.type == TrackVariant::SNP;
        ++c[snp ? SNPS : INDELS];
        // Records with a single ALT entry count in the site totals alone; the steps below are for
        // multiallelic ones.
        if (v.altCount == 1) return;
        if (!snp) {
            ++c[MULTI_INDELS];
            return;
        }
        ++c[MULTI_SNPS];
        const auto alleles = alleleList(v);
        // Counts alleles, not sites: REF "A" with ALT "G,T" adds one to TI and one to TV.
        for (size_t k = 1; k < alleles.size(); ++k)
            ++c[alleles[k].len > 0 && isTransition(v.ref[0], alleles[k].text[0]) ? TI : TV];
        if (!p.comp.record) return;
        const auto comp = alleleList(p.comp);
        // Counts the eval ALT entries that comp has too, leaving REF out on both sides. Eval ALT
        // "G,T" against comp ALT "G" finds 1 of 2 and is PARTIAL; against "T,G" it finds both and
        // is COMPLETE. With none found, neither counter moves.
        size_t found = 0;
        for (size_t k = 1; k < alleles.size(); ++k)
            for (size_t m = 1; m < comp.size(); ++m)
                if (alleles[k] == comp[m]) {
                    ++found;
                    // Stops at the first hit, so an allele listed twice in comp cannot raise found
                    // above the number of eval entries.
                    break;
                }
        if (found == alleles.size() - 1) ++c[COMPLETE];
        else if (found > 0) ++c[PARTIAL];
    }
    void merge(std::unique_ptr<Evaluation>& a, std::unique_ptr<Evaluation>& b) const override {
        addArrays<Counters>(a, b);
    }
    const std::vector<ColumnSpec>& columns() const override {
        static const std::vector<ColumnSpec> k = {
            {"nProcessedLoci", "%d"},           {"nSNPs", "%d"},
            {"nMultiSNPs", "%d"},               {"processedMultiSnpRatio", "%.5f"},
            {"variantMultiSnpRatio", "%.3f"},   {"nIndels", "%d"},
            {"nMultiIndels", "%d"},             {"processedMultiIndelRatio", "%.5f"},
            {"variantMultiIndelRatio", "%.3f"}, {"nTi", "%d"},
            {"nTv", "%d"},                      {"TiTvRatio", "%.2f"},
            {"knownSNPsPartial", "%d"},         {"knownSNPsComplete", "%d"},
            {"SNPNoveltyRate", "%s"}};
        return k;
    }
    void printRow(FILE* out, const Evaluation& e, unsigned) const override {
        const auto& c = counters<Counters>(e).n;
        const double P = (double)processed;
        // The last value is the share of multiallelic SNPs with no allele found in comp. With 4
        // such sites, 1 partial and 1 complete, it is 100 - 2 / 4 * 100 = 50.00. Without
        // multiallelic SNPs it is 100.00.
        std::fprintf(out, "\t%llu\t%d\t%d\t%.5f\t%.3f\t%d\t%d\t%.5f\t%.3f\t%d\t%d\t%.2f\t%d\t%d\t%.2f", (ull)processed,
                     c[SNPS], c[MULTI_SNPS], c[MULTI_SNPS] / max1(P), c[MULTI_SNPS] / max1(c[SNPS]), c[INDELS],
                     c[MULTI_INDELS], c[MULTI_INDELS] / max1(P), c[MULTI_INDELS] / max1(c[INDELS]), c[TI], c[TV],
                     c[TI] / max1(c[TV]), c[PARTIAL], c[COMPLETE],
                     100 - ((double)c[PARTIAL] + c[COMPLETE]) / max1(c[MULTI_SNPS]) * 100);
    }

private:
    const uint64_t& processed;
};

// Counts transitions and transversions of SNPs with one ALT entry, separately for the eval and the
// comp side of a pair. A comp record without an eval partner counts on the comp side alone.
class TiTvCallaudit : public Evaluator {
public:
    enum { TI, TV, TI_COMP, TV_COMP, TI_DERIVED, TV_DERIVED, COUNT };
    using Counters = ArrayCounters<uint64_t, COUNT>;
    const char* name() const override { return "TiTvCallaudit"; }
    const char* description() const override { return "Ti/Tv Callaudit"; }
    void update(std::unique_ptr<Evaluation>& slot, const VariantPair& p) const override {
        // The record test comes first, because either side of a pair may be empty. A single ALT
        // entry is required since alt describes just the first one.
        auto biallelicSnp = [](const TrackVariant& v) {
            return v.record && v.type == TrackVariant::SNP && v.altCount == 1;
        };
        // The counters are fetched inside the condition, so a pair with no such SNP on either side
        // leaves the slot null.
        if (biallelicSnp(p.eval)) ++counters<Counters>(slot).n[isTransition(p.eval.ref[0], p.eval.alt[0]) ? TI : TV];
        if (biallelicSnp(p.comp))
            ++counters<Counters>(slot).n[isTransition(p.comp.ref[0], p.comp.alt[0]) ? TI_COMP : TV_COMP];
    }
    void merge(std::unique_ptr<Evaluation>& a, std::unique_ptr<Evaluation>& b) const override {
        addArrays<Counters>(a, b);
    }
    const std::vector<ColumnSpec>& columns() const override {
        static const std::vector<ColumnSpec> k = {
            {"nTi", "%d"},       {"nTv", "%d"},       {"tiTvRatio", "%.2f"},        {"nTiInComp", "%d"},
            {"nTvInComp", "%d"}, {"TiTvRatioStandard", "%.2f"}, {"nTiDerived", "%d"}, {"nTvDerived", "%d"},
            {"tiTvDerivedRatio", "%.2f"}};
        return k;
    }
    void printRow(FILE* out, const Evaluation& e, unsigned) const override {
        const auto& c = counters<Counters>(e).n;
        std::fprintf(out, "\t%llu\t%llu\t%.2f\t%llu\t%llu\t%.2f\t%llu\t%llu\t%.2f", (ull)c[TI], (ull)c[TV],
                     c[TI] / max1((double)c[TV]), (ull)c[TI_COMP], (ull)c[TV_COMP],
                     c[TI_COMP] / max1((double)c[TV_COMP]), (ull)c[TI_DERIVED], (ull)c[TV_DERIVED],
                     c[TI_DERIVED] / max1((double)c[TV_DERIVED]));
    }
};

// Treats comp as the truth and fills a 4 by 4 table with the comp status as row and the eval
// status as column. The figures in the report are sums over cells of this table.
class ValidationReport : public Evaluator {
public:
    // The values index the table, and the loops in printRow() write the columns of a row in this
    // order.
    enum { NO_CALL, FILTERED, MONO, POLY };
    struct Counters : Evaluation {
        int n[4][4] = {};
    };
    const char* name() const override { return "ValidationReport"; }
    const char* description() const override {
        return "Assess site accuracy and sensitivity of callset against follow-up validation assay";
    }
    // The order of the tests matters. A missing record or one without a variant type is NO_CALL
    // even if it is filtered, and the null test protects the calls after it. A record that passed
    // and has no sample columns is taken as polymorphic; with samples, at least one ALT genotype
    // is needed for POLY.
    static int status(const TrackVariant& v) {
        if (!v.record || v.type == 0) return NO_CALL;
        if (!isUnfiltered(v)) return FILTERED;
        if (!*v.record->samples()) return POLY;
        int alts = 0;
        for (int code : parseGenotypes(v)) alts += code == GT_HOM_VAR ? 2 : code == GT_HET ? 1 : 0;
        return alts > 0 ? POLY : MONO;
    }
    void update(std::unique_ptr<Evaluation>& slot, const VariantPair& p) const override {
        // An eval record with nothing in comp says nothing about accuracy and is left out, so
        // total counts pairs that have a comp record.
        if (!p.comp.record) return;
        ++counters<Counters>(slot).n[status(p.comp)][status(p.eval)];
    }
    void merge(std::unique_ptr<Evaluation>& a, std::unique_ptr<Evaluation>& b) const override {
        auto& x = static_cast<Counters&>(*a);
        const auto& y = static_cast<const Counters&>(*b);
        // Counters is a two-dimensional array here, so addArrays() does not fit and the cells are
        // added one by one.
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 4; ++k) x.n[i][k] += y.n[i][k];
    }
    const std::vector<ColumnSpec>& columns() const override {
        static const std::vector<ColumnSpec> k = {{"nComp", "%d"},
                                                  {"TP", "%d"},
                                                  {"FP", "%d"},
                                                  {"FN", "%d"},
                                                  {"TN", "%d"},
                                                  {"sensitivity", "%.2f"},
                                                  {"specificity", "%.2f"},
                                                  {"PPV", "%.2f"},
                                                  {"FDR", "%.2f"},
                                                  {"CompMonoEvalNoCall", "%d"},
                                                  {"CompMonoEvalFiltered", "%d"},
                                                  {"CompMonoEvalMono", "%d"},
                                                  {"CompMonoEvalPoly", "%d"},
                                                  {"CompPolyEvalNoCall", "%d"},
                                                  {"CompPolyEvalFiltered", "%d"},
                                                  {"CompPolyEvalMono", "%d"},
                                                  {"CompPolyEvalPoly", "%d"},
                                                  {"CompFiltered", "%d"},
                                                  {"nDifferentAlleleSites", "%d"}};
        return k;
    }
    void printRow(FILE* out, const Evaluation& e, unsigned) const override {
        const auto& n = counters<Counters>(e).n;
        int32_t total = 0;
        for (const auto& r : n)
            for (int v : r) total += v;
        // A call is positive when eval is POLY, and the comp row decides whether it is true. Every
        // other eval status, filtered included, counts as negative. Comp rows NO_CALL and FILTERED
        // are in total but in none of these four.
        const int32_t tp = n[POLY][POLY], fp = n[MONO][POLY];
        const int32_t fn = n[POLY][NO_CALL] + n[POLY][FILTERED] + n[POLY][MONO];
        const int32_t tn = n[MONO][NO_CALL] + n[MONO][FILTERED] + n[MONO][MONO];
        // Returns the given default when the denominator is empty. With tp 8 and fn 2 the
        // sensitivity is 80.00; with no positives in comp it is 100.00.
        auto pct = [](int32_t a, int32_t b, double none) { return b <= 0 ? none : 100.0 * a / b; };
        std::fprintf(out, "\t%d\t%d\t%d\t%d\t%d\t%.2f\t%.2f\t%.2f\t%.2f", total, tp, fp, fn, tn, pct(tp, tp + fn, 100),
                     pct(tn, tn + fp, 100), pct(tp, tp + fp, 100), tp + fp <= 0 ? 0.0 : 100 - 100.0 * tp / (tp + fp));
        for (int row : {MONO, POLY})
            for (int k = 0; k < 4; ++k) std::fprintf(out, "\t%d", n[row][k]);
        std::fprintf(out, "\t%d\t%d", n[FILTERED][0] + n[FILTERED][1] + n[FILTERED][2] + n[FILTERED][3], 0);
    }
};

// Counts SNPs, indels and structural variants, in total and per sample. All counts lie in one
// vector that grows with the number of samples seen, so records from files with different sample
// counts can share a slot.
class VariantSummary : public Evaluator {
public:
    // These are indexes into a group of three records. They differ from the TrackVariant bits of
    // the same names: SNP is 0 here and 1 there.
    enum { SNP, INDEL, SV };
    struct Record {
        int count = 0, known = 0, ti = 0, tv = 0, dp = 0;
    };
    struct Counters : Evaluation {
        // Sample s and category cat are at 3 + 3 * s + cat, so the indel record of sample 1 is at
        // 7.
        std::vector<Record> r;  // totals 0..2, then 3 per sample
    };
    explicit VariantSummary(const uint64_t& processed) : processed(processed) {}
    const char* name() const override { return "VariantSummary"; }
    const char* description() const override { return "1000 Genomes Phase I summary of variants table"; }

    // Returns -1 for records the table leaves out: those without a variant type, MNPs and mixed
    // types. An indel becomes SV when its length differs from REF by more than 50, so a REF of 1
    // base with an ALT of 51 is still INDEL and one with 52 is SV. One such allele is enough for
    // the whole record.
    static int category(const TrackVariant& v) {
        if (v.type == TrackVariant::SNP) return SNP;
        if (v.type == TrackVariant::SYMBOLIC) return SV;
        if (v.type != TrackVariant::INDEL) return -1;
        auto large = [&](int len) { return len - v.refLen > 50 || v.refLen - len > 50; };
        if (v.altCount == 1) return large(v.altLen) ? SV : INDEL;
        // The list includes REF, whose difference is 0 and so does not affect the result.
        for (const AlleleView& a : alleleList(v))
            if (large(a.len)) return SV;
        return INDEL;
    }
    // into must be at least as long as from, since nothing here resizes it. Both callers see to
    // that.
    static void add(std::vector<Record>& into, const std::vector<Record>& from) {
        for (size_t k = 0; k < from.size(); ++k) {
            into[k].count += from[k].count;
            into[k].known += from[k].known;
            into[k].ti += from[k].ti;
            into[k].tv += from[k].tv;
            into[k].dp += from[k].dp;
        }
    }
    void update(std::unique_ptr<Evaluation>& slot, const VariantPair& p) const override {
        const TrackVariant& v = p.eval;
        if (!v.record) return;
        const int cat = category(v);
        if (cat < 0) return;
        const std::vector<int> codes = parseGenotypes(v);
        // Three records for the totals and three per sample: 2 samples need 9. A record without
        // sample columns yields one code and needs 6, so it is reported as one sample.
        const size_t need = 3 * codes.size() + 3;
        auto& c = counters<Counters>(slot);
        // The vector grows but does not shrink. The old counts keep their positions, because the
        // totals and the earlier samples come first.
        if (c.r.size() < need) {
            std::vector<Record> grown(need);
            add(grown, c.r);
            c.r.swap(grown);
        }
        // 1 for a transition, 0 for a transversion and -1 where the question does not apply. The
        // values 1 and 0 are added directly to ti, and 1 - flag to tv.
        const int flag = cat == SNP && v.altCount == 1 ? isTransition(v.ref[0], v.alt[0]) : -1;
        // Tests whether the text "DP" occurs in FORMAT. dp then grows by one per counted sample;
        // the depth value itself is not read.
        const int formatDP = std::strstr(v.record->FORMAT(), "DP") != nullptr;
        Record& total = c.r[(size_t)cat];
        ++total.count;
        total.known += p.comp.record != nullptr;
        if (flag >= 0) {
            total.ti += flag;
            total.tv += 1 - flag;
        }
        for (size_t s = 0; s < codes.size(); ++s) {
            if (codes[s] == GT_NO_CALL || codes[s] == GT_HOM_REF) continue;
            Record& r = c.r[3 + 3 * s + (size_t)cat];
            ++r.count;
            r.dp += formatDP;
            if (flag >= 0) {
                r.ti += flag;
                r.tv += 1 - flag;
            }
        }
    }
    void merge(std::unique_ptr<Evaluation>& a, std::unique_ptr<Evaluation>& b) const override {
        // The longer vector has to receive the counts, because add() does not resize. Swapping the
        // pointers is fine, since the caller keeps into and has no further use for from.
        if (static_cast<Counters&>(*a).r.size() < static_cast<Counters&>(*b).r.size()) std::swap(a, b);
        add(static_cast<Counters&>(*a).r, static_cast<Counters&>(*b).r);
    }
    const std::vector<ColumnSpec>& columns() const override {
        static const std::vector<ColumnSpec> k = {
            {"nSamples", "%d"},         {"nProcessedLoci", "%d"},      {"nSNPs", "%d"},
            {"TiTvRatio", "%.2f"},      {"SNPNoveltyRate", "%s"},      {"nSNPsPerSample", "%d"},
            {"TiTvRatioPerSample", "%.2f"}, {"SNPDPPerSample", "%.1f"}, {"nIndels", "%d"},
            {"IndelNoveltyRate", "%s"}, {"nIndelsPerSample", "%d"},    {"IndelDPPerSample", "%.1f"},
            {"nSVs", "%d"},             {"SVNoveltyRate", "%s"},       {"nSVsPerSample", "%d"}};
        return k;
    }
    void printRow(FILE* out, const Evaluation& e, unsigned) const override {
        const auto& r = counters<Counters>(e).r;
        // Reverses the size set in update(): 9 records are 9 / 3 - 1 = 2 samples.
        const int S = (int)(r.size() / 3) - 1;
        int sumCount[3] = {}, sumDP[3] = {};
        double sumTiTv = 0;
        for (int s = 0; s < S; ++s)
            for (int cat = 0; cat < 3; ++cat) {
                const Record& x = r[(size_t)(3 + 3 * s + cat)];
                sumCount[cat] += x.count;
                sumDP[cat] += x.dp;
                // Adds up the ratio of each sample, so the printed value is the mean of the ratios
                // and not the ratio of the sums. Samples with 2.0 and 4.0 give 3.00.
                if (cat == SNP) sumTiTv += x.ti / max1(x.tv);
            }
        // The share of records without a comp partner: 8 records, 6 of them known, give 25.00. An
        // empty category gives 100.00, which also avoids a division by zero.
        auto novelty = [&](int cat) {
            return r[(size_t)cat].count == 0 ? 100.0 : 100 - 100.0 * r[(size_t)cat].known / r[(size_t)cat].count;
        };
        // Dividing the counts by div is an integer division that drops the fraction, so 7 SNPs in
        // 2 samples print as 3. The dp sums are cast to double first and keep theirs.
        const int div = S > 0 ? S : 1;
        std::fprintf(out, "\t%d\t%llu\t%d\t%.2f\t%.2f\t%d\t%.2f\t%.1f", S, (ull)processed, r[SNP].count,
                     r[SNP].ti / max1(r[SNP].tv), novelty(SNP), sumCount[SNP] / div, sumTiTv / div,
                     (double)sumDP[SNP] / div);
        std::fprintf(out, "\t%d\t%.2f\t%d\t%.1f", r[INDEL].count, novelty(INDEL), sumCount[INDEL] / div,
                     (double)sumDP[INDEL] / div);
        std::fprintf(out, "\t%d\t%.2f\t%d", r[SV].count, novelty(SV), sumCount[SV] / div);
    }

private:
    const uint64_t& processed;
};

}  // namespace

// The order fixes the digits of the combination number in evaluate(), so Novelty, being last,
// varies fastest. The same order is used for strataNames in open().
std::vector<std::unique_ptr<Callaudit::Stratifier>> makeCallauditStratifiers(const Callaudit& algo) {
    std::vector<std::unique_ptr<Callaudit::Stratifier>> out;
    // Without comp tracks every pair falls in the one comp stratum "none".
    out.push_back(std::make_unique<TrackStratifier>("CompRod", algo.compNames.empty() ? kNone : algo.compNames, true));
    out.push_back(std::make_unique<TrackStratifier>("EvalRod", algo.evalNames, false));
    out.push_back(std::make_unique<JexlExpression>());
    // Passes the set by reference, so the algo must stay at its address for as long as the
    // stratifier is used.
    out.push_back(std::make_unique<Novelty>(algo.knownComps));
    return out;
}

// The position in this list is the evaluator's offset within a combination, and accumulate() finds
// the evaluator for a slot from it. Three evaluators take processedLoci by reference: it is still
// growing while shards are merged, and a copy made here would miss the loci added later.
std::vector<std::unique_ptr<Callaudit::Evaluator>> makeCallauditEvaluators(const Callaudit& algo) {
    std::vector<std::unique_ptr<Callaudit::Evaluator>> out;
    out.push_back(std::make_unique<CompOverlap>());
    out.push_back(std::make_unique<CountVariants>(algo.processedLoci));
    out.push_back(std::make_unique<IndelLengthHistogram>());
    out.push_back(std::make_unique<IndelSummary>());
    out.push_back(std::make_unique<MultiallelicSummary>(algo.processedLoci));
    out.push_back(std::make_unique<TiTvCallaudit>());
    out.push_back(std::make_unique<ValidationReport>());
    out.push_back(std::make_unique<VariantSummary>(algo.processedLoci));
    return out;
}
