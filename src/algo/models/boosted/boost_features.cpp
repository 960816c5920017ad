/*
 * Turns variant records into the numeric vectors that the boosted-tree models read.
 * extractFeatures parses the INFO and FORMAT texts of one record and ends with the formulas that
 * need that record alone. The list passes then compare each record with its neighbours, reading
 * the fields extraction has filled, so they need the whole list extracted first. encode turns the
 * category texts into codes and ends in buildVector, which copies the fields into the vector; a
 * field set after that does not reach it. The column names are assembled separately from the
 * values, and the two orders have to agree.
 */
#include "algo/models/boosted/boost_features.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

namespace {

// Doubles as the "no neighbour" mark in addNeighbourhoodFeatures, so a nearby record whose MQ is
// missing is treated there like an absent one.
constexpr int kMissing = -999;
constexpr uint32_t kNeighbourReach = 1000;
// Half-widths, both ends included: 20 spans positions p - 20 to p + 20. The index is the NB slot,
// and the index less one is the slot of the means.
constexpr uint32_t kWindows[4] = {20, 100, 200, 1000};

const std::vector<std::string>* valuesOf(const std::map<std::string, std::vector<std::string>>& m,
                                         const std::string& key) {
    const auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

bool isMissingText(const std::string& v) { return v.empty() || v == "."; }

// Adds one to the stored position for the message: pos 99 on chr1 with key DP gives "chr1:100:
// DP".
std::string where(const VCFRecord& rec, const std::string& key) {
    return rec.CHROM + ":" + std::to_string((long long)rec.pos + 1) + ": " + key;
}

// The standard library's stod rules (leading blanks, a number prefix), with "." and "" missing.
bool readDouble(const VCFRecord& rec, const std::string& key, const std::string& text, double* out) {
    // Leaves *out untouched, so the value the caller put there beforehand becomes the result for
    // missing text.
    if (isMissingText(text)) return false;
    // strtod sets errno on a range error but does not clear it on success; a stale ERANGE would
    // reject a good value below.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // No character was consumed. Text with a numeric prefix passes: "12abc" reads as 12, while
    // "abc" throws.
    if (end == text.c_str())
        throw FeatureValueError(where(rec, key) + " value \"" + text + "\" is not a number");
    if (errno == ERANGE)
        throw FeatureValueError(where(rec, key) + " value \"" + text + "\" is out of range");
    *out = v;
    return true;
}

// The standard library's stol rules narrowed to 32 bits, with "." and "" missing.
bool readInt(const VCFRecord& rec, const std::string& key, const std::string& text, int32_t* out) {
    if (isMissingText(text)) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str())
        throw FeatureValueError(where(rec, key) + " value \"" + text + "\" is not an integer");
    // The range tested is that of long. Where long has 64 bits, 4294967297 gets past this test and
    // the narrowing below makes it 1.
    if (errno == ERANGE)
        throw FeatureValueError(where(rec, key) + " value \"" + text + "\" is out of range");
    *out = (int32_t)(uint32_t)(unsigned long)v;
    return true;
}

// Takes the first value of a list. An absent key, a key without values and a "." all give -999;
// other unreadable text throws.
double infoDouble(const VCFRecord& rec, const char* key) {
    const std::vector<std::string>* v = valuesOf(rec.INFO, key);
    double d = kMissing;
    if (v && !v->empty()) readDouble(rec, key, (*v)[0], &d);
    return d;
}

// Parsing stops at the first character that is not a digit, so "3.7" gives 3.
int32_t infoInt(const VCFRecord& rec, const char* key) {
    const std::vector<std::string>* v = valuesOf(rec.INFO, key);
    int32_t i = kMissing;
    if (v && !v->empty()) readInt(rec, key, (*v)[0], &i);
    return i;
}

// Joins the values with commas. A lone "." becomes empty text, but inside a longer list it stays:
// "1" and "." give "1,.".
std::string infoText(const VCFRecord& rec, const char* key) {
    const std::vector<std::string>* v = valuesOf(rec.INFO, key);
    if (!v || (v->size() == 1 && isMissingText((*v)[0]))) return "";
    std::string out;
    for (size_t i = 0; i < v->size(); ++i) out += (i ? "," : "") + (*v)[i];
    return out;
}

// The values of FORMAT key in the first sample, or null.
const std::vector<std::string>* formatValues(const VCFRecord& rec, const VCFHeader& header, const char* key) {
    // Indexes the sample list without a check; extractFeatures has already refused a header
    // without samples.
    const auto s = rec.samples.find(header.samples[0]);
    return s == rec.samples.end() ? nullptr : valuesOf(s->second, key);
}

// The fallback covers an absent sample, an absent key, a list too short for index, and a missing
// value.
int32_t formatInt(const VCFRecord& rec, const VCFHeader& header, const char* key, size_t index, int32_t fallback) {
    const std::vector<std::string>* v = formatValues(rec, header, key);
    int32_t i = fallback;
    if (v && index < v->size()) readInt(rec, key, (*v)[index], &i);
    return i;
}

// Wrapping 32-bit integer arithmetic, as the features were defined.
int32_t wrap32(int64_t v) { return (int32_t)(uint32_t)(uint64_t)v; }

// A neighbour's MQ or QUAL truncated to 32 bits: a NaN or a value outside the range is INT_MIN.
int32_t truncate32(double v) {
    // Written as a negated range test because comparisons with NaN are false, which sends NaN into
    // this branch. Converting such a value to an integer would be undefined.
    if (!(v >= -2147483648.0 && v < 2147483648.0)) return INT_MIN;
    return (int32_t)v;
}

// Picks a text from the difference of the first two values, an absent one counting as 0: "0.5,0.5"
// gives 0, "0.5" gives 0.5 and "1.0" gives 1. An absent MLEAF also gives 0 and so "[0.5, 0.5]".
// The text becomes part of AC_MLEAF, which is matched exactly, so its spelling and spacing matter.
std::string mleafForm(const VCFRecord& rec) {
    double m[2] = {0.0, 0.0};
    if (const std::vector<std::string>* v = valuesOf(rec.INFO, "MLEAF"))
        for (size_t i = 0; i < 2 && i < v->size(); ++i) readDouble(rec, "MLEAF", (*v)[i], &m[i]);
    const double d = m[0] - m[1];
    if (d == 0) return "[0.5, 0.5]";
    if (d == 0.5) return "[0.5]";
    return "[1.0]";
}

// The divisions are done in double, so a zero denominator gives an infinity or a NaN instead of a
// trap. PLratio comes first because later lines read it.
void deriveFeatures(FeatureRecord& r) {
    const int32_t* PL = r.PL;
    const int32_t* AD = r.AD;
    const int32_t DP = r.DP, FDP = r.sampleDP;
    for (int i = 1; i < 6; ++i) r.PLratio[i] = (double)PL[i] / (double)PL[0];
    const int64_t hi = std::max({PL[0], PL[1], PL[2]}), lo = std::min({PL[0], PL[1], PL[2]});
    // The median of the first three values, as their sum less the largest and the smallest: 40, 0,
    // 300 gives 340 - 300 - 0 = 40. The sum is taken in 64 bits, since signed 32-bit overflow is
    // undefined.
    r.PLmiddle = (double)wrap32((int64_t)PL[0] + PL[1] + PL[2] - hi - lo);
    const double dp1 = (double)wrap32((int64_t)DP + 1);
    r.PLdiffOverDP = r.PLmiddle / dp1;
    // For DP 30 and sample DP 28 this is 2 * 100 / 31, about 6.45.
    r.DPdiffratio = (double)wrap32(((int64_t)DP - FDP) * 100) / dp1;
    // One is added on both sides so that a reference count of 0 still divides: AD 10,12,0 gives
    // 13/11 here and 1/11 below.
    r.AD_1_r = (double)wrap32((int64_t)AD[1] + 1) / (double)wrap32((int64_t)AD[0] + 1);
    r.AD_2_r = (double)wrap32((int64_t)AD[2] + 1) / (double)wrap32((int64_t)AD[0] + 1);
    // Divides by DP itself, not DP + 1, so DP 0 gives an infinity or a NaN; fixedPointMicros
    // replaces it when the window sums are built.
    r.AD_diff_DP = (double)wrap32((int64_t)std::max(AD[1], AD[2]) - AD[0]) / (double)DP;
    r.AD_12_diff = wrap32((int64_t)AD[1] - AD[2]);
    r.PL_12_diff_r = r.PLratio[1] - r.PLratio[2];
    r.PL_12_diff_DP = (double)wrap32((int64_t)PL[1] - PL[2]) / (double)DP;
    r.PL_23_diff_DP = (double)wrap32((int64_t)PL[2] - PL[3]) / (double)DP;
    r.PL_13_diff_DP = (double)wrap32((int64_t)PL[1] - PL[3]) / (double)DP;
    r.PL_01_diff = wrap32((int64_t)PL[1] - PL[0]);
    r.PL_02_diff = wrap32((int64_t)PL[2] - PL[0]);
    r.PL_34_diff_r = r.PLratio[3] - r.PLratio[4];
    r.PL_35_diff_r = r.PLratio[3] - r.PLratio[5];
    r.MQ_by_NBQ = (r.MQ + 1) / (r.NBQ + 1);
    r.MQRS_by_DP = (r.MQRankSum + 1) / dp1;
    r.UDP_r = (double)DP / (double)r.UDP;
    r.UDP_diff = wrap32((int64_t)r.UDP - DP);
    r.GQ_by_DP = (double)wrap32((int64_t)r.GQ + 1) / dp1;
}

// The order must follow buildVector: common columns, GC, DB_present, extras. A column added in one
// place has to be added at the same position in the other.
std::vector<std::string> vectorNames(const std::vector<std::string>& extras) {
    std::vector<std::string> v = BoostmodelData::baseFeatureNames;
    v.push_back("GC");
    v.push_back("DB_present");
    v.insert(v.end(), extras.begin(), extras.end());
    return v;
}

std::map<std::string, int> indexOf(const std::vector<std::string>& names) {
    std::map<std::string, int> m;
    for (size_t i = 0; i < names.size(); ++i) m.emplace(names[i], (int)i);
    return m;
}

// One pass of the sliding window of half-width t: NB and, with a mean slot, the window means.
void windowPass(std::vector<FeatureRecord>& list, int w) {
    const uint32_t t = kWindows[w];
    const int slot = w - 1;  // the 20-base window has counts only
    // Unsigned sums: adding and removing the same terms cancels exactly whatever the order.
    uint64_t sQual = 0, sMq = 0, sNbq = 0, sRped = 0, sAd = 0, sGq = 0;
    // Adds or removes one record's terms in all six sums. The pass writes just NB and the means,
    // none of which are read here, so a record leaves with exactly the terms it entered with.
    auto change = [&](const FeatureRecord& r, bool add) {
        auto apply = [add](uint64_t& s, int64_t v) { s = add ? s + (uint64_t)v : s - (uint64_t)v; };
        apply(sQual, BoostmodelData::fixedPointMicros(r.QUAL));
        apply(sMq, BoostmodelData::fixedPointMicros(r.MQ));
        apply(sNbq, BoostmodelData::fixedPointMicros(r.NBQ));
        apply(sRped, BoostmodelData::fixedPointMicros(r.ReadPosEndDist));
        apply(sAd, BoostmodelData::fixedPointMicros(r.AD_diff_DP));
        apply(sGq, r.GQ);
    };
    // The window is list[trail] up to but not including list[lead]. Both indexes move forward
    // only, which makes the pass linear but needs sorted positions. With positions 100, 110, 125
    // and t = 20, the NB values come out as 1, 2 and 1.
    size_t lead = 0, trail = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        // Widened to 64 bits so that p + t cannot wrap near the top of the 32-bit range.
        const uint64_t p = list[i].pos;
        while (lead < list.size() && list[lead].pos <= p + t) change(list[lead++], true);
        // Clamped at 0, because 5 - 20 in unsigned arithmetic would be a huge bound and empty the
        // window.
        const uint64_t from = p < t ? 0 : p - t;
        while (trail < lead && list[trail].pos < from) change(list[trail++], false);
        // At least 1 in a sorted list, as the record lies in its own window; the means can divide
        // by it, and NB subtracts the record itself.
        const int64_t n = (int64_t)(lead - trail);
        FeatureRecord& r = list[i];
        r.NB[w] = (int32_t)(n - 1);
        if (slot < 0) continue;
        // The cast to signed restores negative sums, which missing values produce. Dividing by
        // 1000 twice undoes the scaling: QUAL 30.5 and 40.5 sum to 71000000 and give 35.5.
        auto mean = [n](uint64_t s) { return (double)(int64_t)s / (double)n / 1000 / 1000; };
        r.meanQUAL[slot] = mean(sQual);
        r.meanMQ[slot] = mean(sMq);
        r.meanNBQ[slot] = mean(sNbq);
        r.meanReadPosEndDist[slot] = mean(sRped);
        r.meanAD_diff_DP[slot] = mean(sAd);
        // GQ is an integer and was summed unscaled, so there is no scaling to undo.
        r.meanGQ[slot] = (double)(int64_t)sGq / (double)n;
    }
}

}  // namespace

namespace BoostmodelData {

// Built on the first call and not at namespace scope, because the name lists it copies are globals
// defined elsewhere whose initialization order relative to this file is not fixed.
const std::vector<std::string>& snpVectorNames() {
    static const std::vector<std::string> v = vectorNames(snpExtraFeatureNames);
    return v;
}

const std::vector<std::string>& indelVectorNames() {
    static const std::vector<std::string> v = vectorNames(indelExtraFeatureNames);
    return v;
}

int64_t fixedPointMicros(double value) {
    // Replaced before scaling, so the value enters as -999000000 like a missing number.
    if (!std::isfinite(value)) value = kMissing;
    const double p = value * 1000 * 1000;
    // 2^63: the products that a 64-bit integer holds lie strictly inside.
    if (!(p > -9223372036854775808.0 && p < 9223372036854775808.0)) return (int64_t)kMissing * 1000 * 1000;
    // Within range here, so the conversion is defined; 12.3456789 becomes 12345678.
    return (int64_t)p;
}

// Writes the raw and record-local fields only. In a reused record the neighbour features, codes
// and vector keep their old contents until the later steps run.
void extractFeatures(const VCFRecord& rec, const VCFHeader& header, FeatureRecord& out) {
    if (header.samples.empty()) throw std::invalid_argument("the VCF header names no sample column");
    out.REF = alleleToString(rec.REF);
    out.ALT.clear();
    // One class for the whole record: a single allele whose length is not 1 makes it an INDEL, so
    // REF A with ALT G,AT is one, and so is AC to GT.
    bool indel = out.REF.size() != 1;
    for (size_t i = 0; i < rec.ALT.size(); ++i) {
        const std::string a = alleleToString(rec.ALT[i]);
        indel = indel || a.size() != 1;
        out.ALT += (i ? "," : "") + a;
    }
    out.isIndel = indel ? 1 : 0;
    out.contig = rec.CHROM;
    out.pos = (uint32_t)rec.pos;
    out.QUAL = rec.QUAL;
    out.MQRankSum = infoDouble(rec, "MQRankSum");
    out.FS = infoDouble(rec, "FS");
    out.MQ = infoDouble(rec, "MQ");
    out.SOR = infoDouble(rec, "SOR");
    out.QD = infoDouble(rec, "QD");
    out.NBQ = infoDouble(rec, "NBQ");
    out.ReadPosEndDist = infoDouble(rec, "ReadPosEndDist");
    out.Entropy = infoDouble(rec, "Entropy");
    out.GC = infoDouble(rec, "GC");
    out.DP = infoInt(rec, "DP");
    out.UDP = infoInt(rec, "UDP");
    out.GQ = formatInt(rec, header, "GQ", 0, kMissing);
    out.sampleDP = formatInt(rec, header, "DP", 0, kMissing);
    // The fallbacks differ: AD 10,12 becomes 10, 12, 0, so the absent allele adds no depth,
    // whereas the three PL values of a biallelic diploid call leave PL[3] to PL[5] at -999.
    for (size_t i = 0; i < 3; ++i) out.AD[i] = formatInt(rec, header, "AD", i, 0);
    for (size_t i = 0; i < 6; ++i) out.PL[i] = formatInt(rec, header, "PL", i, kMissing);
    // Tests that the key is present; its value plays no part.
    out.db = rec.INFO.count("DB") != 0;
    out.AC = infoText(rec, "AC");
    out.RU = infoText(rec, "RU");
    out.MLEAF = mleafForm(rec);
    // Has to come last, as the formulas read the numbers filled above.
    deriveFeatures(out);
}

// Must run before encode, which copies dbPresent into the vector.
void setDbPresent(std::vector<FeatureRecord>& list, int value) {
    for (FeatureRecord& r : list) r.dbPresent = value;
}

void addNeighbourhoodFeatures(std::vector<FeatureRecord>& list) {
    const size_t n = list.size();
    for (size_t i = 0; i < n; ++i) {
        FeatureRecord& r = list[i];
        int32_t dPrev = kMissing, dNext = kMissing, prevMQ = kMissing, nextMQ = kMissing, prevQUAL = kMissing,
                nextQUAL = kMissing;
        // The subtraction is unsigned and relies on sorted positions. A distance of exactly 1000
        // still counts.
        if (i > 0 && r.pos - list[i - 1].pos <= kNeighbourReach) {
            dPrev = (int32_t)(r.pos - list[i - 1].pos);
            prevMQ = truncate32(list[i - 1].MQ);
            prevQUAL = truncate32(list[i - 1].QUAL);
        }
        if (i + 1 < n && list[i + 1].pos - r.pos <= kNeighbourReach) {
            dNext = (int32_t)(list[i + 1].pos - r.pos);
            nextMQ = truncate32(list[i + 1].MQ);
            nextQUAL = truncate32(list[i + 1].QUAL);
        }
        // An absent side takes part as -999: 10 bases to the previous record and no next one gives
        // (10 - 999) * 0.5 = -494.5.
        r.pos_dist_mean = ((double)dPrev + (double)dNext) * 0.5;
        // The neighbour's MQ is already truncated, this record's is not: 60 against 57.8 gives 60
        // - 57 = 3, and 0.05 after the division by MQ.
        const double h = prevMQ == kMissing ? kMissing : r.MQ - prevMQ;
        const double f = nextMQ == kMissing ? kMissing : r.MQ - nextMQ;
        r.mq_prev_diff_r = h / r.MQ;
        r.mq_after_diff_r = f / r.MQ;
        r.mq_diff_mean = (h + f) * 0.5;
        // Without a neighbour the mark itself is divided by QUAL: for QUAL 50 the feature is
        // -19.98, not -999.
        r.qual_prev_diff_r = prevQUAL == kMissing ? kMissing / r.QUAL : (r.QUAL - prevQUAL) / r.QUAL;
        r.qual_after_diff_r = nextQUAL == kMissing ? kMissing / r.QUAL : (r.QUAL - nextQUAL) / r.QUAL;
    }
    for (int w = 0; w < 4; ++w) windowPass(list, w);
}

// Events with equal start, end and source are equivalent, so an unstable sort may put them in
// either order.
bool eventLess(const std::pair<int, const VCFCache::Event*>& a, const std::pair<int, const VCFCache::Event*>& b) {
    if (a.second->pos != b.second->pos) return (uint32_t)a.second->pos < (uint32_t)b.second->pos;
    if (a.second->end != b.second->end) return (uint32_t)a.second->end < (uint32_t)b.second->end;
    return a.first < b.first;
}

bool hasKey(const std::string& key, const nlohmann::json& value) { return value.is_object() && value.contains(key); }

// Like formatInt but for a named sample; text that is neither missing nor a number throws
// FeatureValueError instead of giving the fallback.
int getFormatInt(const VCFRecord& rec, const std::string& sample, const std::string& key, size_t index, int fallback) {
    const auto s = rec.samples.find(sample);
    if (s == rec.samples.end()) return fallback;
    const std::vector<std::string>* v = valuesOf(s->second, key);
    int32_t out = fallback;
    if (v && index < v->size()) readInt(rec, key, (*v)[index], &out);
    return out;
}

}  // namespace BoostmodelData

const std::vector<std::string>& FeatureRecord::names() const {
    return isIndel ? BoostmodelData::indelVectorNames() : BoostmodelData::snpVectorNames();
}

// Maps a column name to its index in values. Both maps are built on the first call, whichever
// class the record has.
const std::map<std::string, int>& FeatureRecord::featureIndex() const {
    static const std::map<std::string, int> snp = indexOf(BoostmodelData::snpVectorNames());
    static const std::map<std::string, int> indel = indexOf(BoostmodelData::indelVectorNames());
    return isIndel ? indel : snp;
}

void FeatureRecord::encode(const SnpEncoderSet& snp, const IndelEncoderSet& indel) {
    if (!isIndel) {
        // The joined texts must exist before they are looked up below: REF A with ALT G gives
        // "A_G", AC "1" with MLEAF "[0.5]" gives "1_[0.5]".
        REF_ALT = REF + "_" + ALT;
        AC_MLEAF = AC + "_" + MLEAF;
        codeAC = snp.ac.encode(AC);
        codeDB = snp.db.encode(db);
        codeREF = snp.ref.encode(REF);
        codeALT = snp.alt.encode(ALT);
        codeAC_MLEAF = snp.acMleaf.encode(AC_MLEAF);
        codeREF_ALT = snp.refAlt.encode(REF_ALT);
    } else {
        // Length and base shares are taken from the original unit, before RU is rewritten below.
        // For "CA", A and C get 1.25 / 3 and G and T get 0.25 / 3; an empty unit gives 0.25 for
        // each base.
        ruLength = (int32_t)RU.size();
        const char bases[4] = {'A', 'C', 'G', 'T'};
        for (int b = 0; b < 4; ++b) {
            int count = 0;
            for (char c : RU) count += c == bases[b];
            RU_r[b] = (count + 0.25) / (ruLength + 1);
        }
        // Units of up to 3 characters stay, 4 to 14 become their length ("ACACAC" gives "6"),
        // longer ones "multi". A second call would turn "multi" itself into "5".
        if (RU.size() >= 15)
            RU = "multi";
        else if (RU.size() >= 4)
            RU = std::to_string(RU.size());
        if (REF.size() > 3) REF = "multi";
        // ALT is the comma-joined text, so the commas count: "A,T" stays, "A,AT" becomes "multi".
        if (ALT.size() > 3) ALT = "multi";
        codeAC = indel.ac.encode(AC);
        codeDB = indel.db.encode(db);
        codeREF = indel.ref.encode(REF);
        codeALT = indel.alt.encode(ALT);
        codeRU = indel.ru.encode(RU);
    }
    buildVector();
}

// Columns are identified by position alone. The assignment replaces any earlier vector, so a
// repeated call does not append.
void FeatureRecord::buildVector() {
    values = {QUAL,
              MQRankSum,
              FS,
              MQ,
              SOR,
              (double)DP,
              QD,
              NBQ,
              (double)GQ,
              Entropy,
              ReadPosEndDist,
              (double)codeAC,
              (double)codeDB,
              (double)codeREF,
              (double)codeALT,
              (double)AD[0],
              (double)AD[2],
              (double)PL[1],
              (double)PL[2],
              (double)PL[3],
              PLratio[1],
              PLratio[5],
              PLdiffOverDP,
              DPdiffratio,
              AD_1_r,
              AD_2_r,
              AD_diff_DP,
              PL_12_diff_r,
              (double)AD_12_diff,
              PL_12_diff_DP,
              MQ_by_NBQ,
              MQRS_by_DP,
              UDP_r,
              GQ_by_DP,
              PL_34_diff_r,
              PL_35_diff_r,
              (double)PL_01_diff,
              (double)PL_02_diff,
              PL_23_diff_DP,
              PL_13_diff_DP,
              mq_prev_diff_r,
              mq_after_diff_r,
              pos_dist_mean,
              mq_diff_mean,
              qual_prev_diff_r,
              qual_after_diff_r,
              (double)UDP_diff,
              (double)NB[0],
              (double)NB[1],
              (double)NB[2],
              (double)NB[3]};
    // Three windows per measure, 100, 200 and 1000 bases in turn. These 18 values and the 51 above
    // make up the 69 common columns.
    for (const double* m : {meanQUAL, meanMQ, meanNBQ, meanGQ, meanReadPosEndDist, meanAD_diff_DP})
        values.insert(values.end(), m, m + 3);
    values.push_back(GC);
    values.push_back((double)dbPresent);
    // The tail depends on the class, by the same isIndel test that names() uses to choose its
    // list.
    if (!isIndel) {
        values.push_back((double)codeREF_ALT);
        values.push_back((double)codeAC_MLEAF);
    } else {
        values.insert(values.end(), RU_r, RU_r + 4);
        values.push_back((double)codeRU);
    }
}
