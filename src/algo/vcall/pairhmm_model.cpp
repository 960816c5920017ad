#include "algo/vcall/pairhmm_model.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <emmintrin.h>

namespace {

std::string num(double v) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

void report(const std::string& msg) { std::fprintf(stderr, "%s\n", msg.c_str()); }

// An integer parameter: accepted within 1e-9 of an integer inside [lo, hi].
template <class F>
bool intParam(const std::map<std::string, double>& params, const char* key, long lo, long hi, F& field, bool& ok) {
    auto it = params.find(key);
    if (it == params.end()) return false;
    const double v = it->second;
    const double n = std::round(v);
    if (!(std::fabs(n - v) <= 1e-9)) {
        report(std::string("PairHMM param ") + key + " value " + num(v) + " is not an integer");
        ok = false;
        return false;
    }
    if (n < lo || n > hi) {
        report(std::string("PairHMM param ") + key + " value " + num(n) + " is out of range");
        ok = false;
        return false;
    }
    field = static_cast<F>(n);
    return true;
}

// A real parameter: any finite value.
bool realParam(const std::map<std::string, double>& params, const char* key, double& field, bool& ok) {
    auto it = params.find(key);
    if (it == params.end()) return false;
    const double v = it->second;
    if (!std::isfinite(v)) {
        report(std::string("PairHMM param ") + key + " value " + num(v) + " is out of range");
        ok = false;
        return false;
    }
    field = v;
    return true;
}

void debugLine(const PairHMMRead& clip, const uint8_t* quals, const char* ins, const char* del) {
    const int R = std::max(0, clip.length());
    std::string line = clip.name ? clip.name : "";
    line += '\t' + std::to_string(clip.sloc + 1) + '-' + std::to_string(clip.eloc) + '\t';
    // Empty clips still give every field, empty.
    if (R > 0) line.append(clip.bases + clip.soff, R);
    line += '\t';
    for (int i = 0; i < R; ++i) line += static_cast<char>(quals[i] + 33);
    line += '\t';
    if (R > 0) line.append(ins, R);
    line += '\t';
    if (R > 0) line.append(del, R);
    std::fprintf(stderr, "%s\n", line.c_str());
}

// Insertion or deletion characters of the clip; a read without them reads as 'N' (quality 45).
std::string indelChars(const char* tag, const PairHMMRead& clip) {
    const int R = std::max(0, clip.length());
    return tag ? std::string(tag + clip.soff, R) : std::string(R, 'N');
}

}  // namespace

// ---- IndelModel -------------------------------------------------------------------------------

IndelModel::IndelModel(int gop, int gcp) : indelGOP(static_cast<uint8_t>(gop)), indelGCP(static_cast<uint8_t>(gcp)) {
    buildGapOpenTable();
}

void IndelModel::buildGapOpenTable() {
    gapOpenByRun.assign(20, indelGOP);
    for (int i = 4; i < 20; ++i) gapOpenByRun[i] = static_cast<uint8_t>(std::max(30, indelGOP - (i - 3)));
}

bool IndelModel::configure(const std::map<std::string, double>& params) {
    bool ok = true;
    // The gap-open table follows the configured quality.
    if (intParam(params, "indelGOP", 0, 255, indelGOP, ok)) buildGapOpenTable();
    intParam(params, "indelGCP", 0, 255, indelGCP, ok);
    return ok;
}

void IndelModel::setRead(const PairHMMRead& clip, PairHMM::Engine* engine, bool debug) const {
    const int R = clip.length();
    const char* insQuals;
    const char* delQuals;
    clip.indelQuals(insQuals, delQuals);
    const char* ins;
    const char* del;
    if (insQuals && delQuals) {
        ins = insQuals + clip.soff;
        del = delQuals + clip.soff;
    } else {
        // Homopolymer-derived qualities, written as Phred+33 into the engine's scratch buffer.
        char* buf = reinterpret_cast<char*>(engine->readData.data());
        const char* b = clip.bases + clip.soff;
        for (int i = 0; i < R;) {
            int j = i + 1;
            while (j < R && b[j] == b[i]) ++j;
            const int L = j - i;
            const char q = static_cast<char>(gapOpenByRun[L < 20 ? L : 19] + 33);
            std::fill(buf + i, buf + j, q);
            i = j;
        }
        ins = del = buf;
    }
    const uint8_t* q = clip.quals + clip.soff;
    for (int i = 0; i < R; ++i)
        engine->setPrior(R, i, q[i] & 0x7f, static_cast<uint8_t>(ins[i] - 33) & 0x7f,
                         static_cast<uint8_t>(del[i] - 33) & 0x7f, indelGCP & 0x7f);
    if (debug) {
        std::string insText = insQuals && delQuals ? indelChars(insQuals, clip) : std::string(ins, std::max(R, 0));
        std::string delText = insQuals && delQuals ? indelChars(delQuals, clip) : std::string(del, std::max(R, 0));
        debugLine(clip, q, insText.data(), delText.data());
    }
}

// ---- HaploModel -------------------------------------------------------------------------------

HaploModel::HaploModel(int pcrModel_) : pcrModel(pcrModel_) {
    static const double rates[4] = {0.0, 1.0, 2.0, 3.0};
    pcrErrorRate = pcrModel >= 0 && pcrModel < 4 ? rates[pcrModel] : 0.0;
    buildRepeatTable();
}

void HaploModel::buildRepeatTable() {
    repeatIndelCap.clear();
    if (!(pcrErrorRate > 0)) return;
    repeatIndelCap.resize(21);
    for (int i = 0; i <= 20; ++i) {
        int n = static_cast<int>(1 + std::round(40 - std::exp(i / (M_PI * pcrErrorRate))));
        repeatIndelCap[i] = static_cast<uint8_t>(std::max(10, n));
    }
}

const std::vector<std::string>& HaploModel::parameterNames() {
    static const std::vector<std::string> names{"insQualCap",       "delQualCap",       "constantGCP",
                                                "mapQualCap",       "baseQualThresh",   "log10MismapRate",
                                                "maxErrorRatePerBase", "maxErrorsForRead", "log10QualPerBase",
                                                "pcrErrorRate",     "filterPoorlyModeledRead"};
    return names;
}

bool HaploModel::configure(const std::map<std::string, double>& params) {
    bool ok = true;
    intParam(params, "insQualCap", 0, 255, insQualCap, ok);
    intParam(params, "delQualCap", 0, 255, delQualCap, ok);
    intParam(params, "constantGCP", 0, 255, constantGCP, ok);
    intParam(params, "mapQualCap", 0, 255, mapQualCap, ok);
    intParam(params, "baseQualThresh", 0, 255, baseQualThresh, ok);
    realParam(params, "log10MismapRate", log10MismapRate, ok);
    realParam(params, "maxErrorRatePerBase", maxErrorRatePerBase, ok);
    realParam(params, "maxErrorsForRead", maxErrorsForRead, ok);
    realParam(params, "log10QualPerBase", log10QualPerBase, ok);
    double rate = pcrErrorRate;
    if (realParam(params, "pcrErrorRate", rate, ok) && rate != pcrErrorRate) {
        pcrErrorRate = rate;
        buildRepeatTable();
    }
    intParam(params, "filterPoorlyModeledRead", INT_MIN, INT_MAX, filterPoorlyModeledRead, ok);
    return ok;
}

namespace {
constexpr int kMaxUnit = 8;  // the longest tandem unit measureRepeat tries

// Units are at most eight bases: a loop in line costs less than a call to memcmp.
inline bool sameUnit(const char* a, const char* b, int k) {
    for (int x = 0; x < k; ++x)
        if (a[x] != b[x]) return false;
    return true;
}
}  // namespace

HaploModel::Repeat HaploModel::measureRepeat(const char* b, int R, int i) {
    int k = 1, c = 1;
    const int kmax = std::min(kMaxUnit, R - i - 1);
    for (int kk = 1; kk <= kmax; ++kk) {
        if (i + 1 + 2 * kk > R) continue;
        const char* U = b + i + 1;
        int cc = 1;
        for (int p = i + 1 + kk; p + kk <= R && sameUnit(b + p, U, kk); p += kk) ++cc;
        if (cc >= 2) {
            k = kk;
            c = cc;
            break;
        }
    }
    int n = 0;
    for (int p = i + 1 - k; p >= 0 && sameUnit(b + p, b + i + 1, k); p -= k) ++n;
    return {k, c, n};
}

namespace {
// Byte x of the match bits turned into eight 16-bit lanes, lane k - 1 all ones where bit k - 1 of
// x is set: one load instead of a broadcast and a compare per position.
struct HeldLanes {
    alignas(16) int16_t lanes[256][kMaxUnit];
    constexpr HeldLanes() : lanes() {
        for (int x = 0; x < 256; ++x)
            for (int k = 0; k < kMaxUnit; ++k) lanes[x][k] = static_cast<int16_t>((x >> k & 1) ? -1 : 0);
    }
    __m128i operator[](uint8_t x) const { return _mm_load_si128(reinterpret_cast<const __m128i*>(lanes[x])); }
};
constexpr HeldLanes kHeldLanes;

// The unit length of a position from its bits of unit lengths with a second copy: the lowest,
// else 1.
struct UnitOfBits {
    uint8_t k[256];
    constexpr UnitOfBits() : k() {
        for (int x = 0; x < 256; ++x) k[x] = static_cast<uint8_t>(x ? __builtin_ctz(static_cast<unsigned>(x)) + 1 : 1);
    }
};
constexpr UnitOfBits kUnitOfBits;

inline __m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
}  // namespace

// measureRepeat(b, R, i) to sink(i, repeat) for every i < R - 1, in order.
//
// Copies of a unit of k bases go on exactly as long as b[q] == b[q + k] holds at every position
// in a row. Bit k - 1 of m[q] says whether it holds at q, for the units of up to eight bases that
// measureRepeat tries. The unit length at a position is the first k whose bit is set in each of
// the k bytes from it on: a running AND over the next eight bytes of m, sixteen positions at a
// time, answers all lengths at once. The runs of every unit length are counted in the eight lanes
// of one vector, forward from each position in a pass from the end and backward from it in a pass
// from the start (the two passes interleaved: each is a chain of dependent steps), and stored;
// a last pass picks each position's unit length from them and hands the repeat to the sink.
template <class Sink>
void HaploModel::eachRepeat(const char* b, int R, std::vector<uint8_t>& scratch, Sink&& sink) {
    if (R < 2) return;
    // The run counts are 16 bits wide.
    if (R > 0xffff) {
        for (int i = 0; i + 1 < R; ++i) sink(i, measureRepeat(b, R, i));
        return;
    }
    // Scratch: the clip's bases, the match bits m, the unit-length bits, each in whole blocks of
    // sixteen and padded for the loads past them, then the runs from and up to each position.
    constexpr size_t kPad = 32;
    const size_t n = static_cast<size_t>(R);
    const size_t blocks = (n + 15) / 16 * 16;
    const size_t need = 3 * (blocks + kPad) + 2 * kMaxUnit * sizeof(uint16_t) * n;
    if (scratch.size() < need) scratch.resize(need);
    uint8_t* const bases = scratch.data();
    uint8_t* const m = bases + blocks + kPad;
    uint8_t* const unitBits = m + blocks + kPad;
    uint16_t* const runsFrom = reinterpret_cast<uint16_t*>(unitBits + blocks + kPad);
    uint16_t* const runsTo = runsFrom + kMaxUnit * n;
    // The bases are copied so that the blocks may read past the clip's end.
    std::memcpy(bases, b, n);
    std::memset(bases + n, 0, blocks + kPad - n);
    std::memset(m + blocks, 0, kPad);
    // Bit k - 1 of m[q] may be set only where q + k < R: entry 31 - d keeps the bits of the
    // position d before the last (none from the last position on).
    static constexpr uint8_t kInside[48] = {
        255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
        255, 255, 255, 255, 255, 255, 255, 255, 127, 63,  31,  15,  7,   3,   1,   0,
        0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0};
    for (size_t q = 0; q < blocks; q += 16) {
        const __m128i x = load16(bases + q);
        __m128i bits = _mm_setzero_si128();
        for (int k = 1; k <= kMaxUnit; ++k) {
            const __m128i same = _mm_cmpeq_epi8(x, load16(bases + q + k));
            bits = _mm_or_si128(bits, _mm_and_si128(same, _mm_set1_epi8(static_cast<char>(1 << (k - 1)))));
        }
        if (q + 16 + kMaxUnit > n) bits = _mm_and_si128(bits, load16(kInside + (q + 32 - n)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(m + q), bits);
    }
    // Bit k - 1 of the running AND after k bytes: unit length k has a second copy. Two whole units
    // fit after the position whenever it is set, as m holds no bit past the clip's end.
    for (size_t u = 0; u < blocks; u += 16) {
        __m128i all = load16(m + u);
        __m128i bits = _mm_and_si128(all, _mm_set1_epi8(1));
        for (int j = 1; j < kMaxUnit; ++j) {
            all = _mm_and_si128(all, load16(m + u + j));
            bits = _mm_or_si128(bits, _mm_and_si128(all, _mm_set1_epi8(static_cast<char>(1 << j))));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(unitBits + u), bits);
    }
    // Lane k - 1 counts the positions in a row where unit length k holds: one more where it holds
    // at the next position, else 0.
    const __m128i one = _mm_set1_epi16(1);
    __m128i from = _mm_setzero_si128(), to = _mm_setzero_si128();
    for (int t = 0; t + 1 < R; ++t) {
        const int u = R - 1 - t;
        from = _mm_and_si128(_mm_add_epi16(from, one), kHeldLanes[m[u]]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(runsFrom + kMaxUnit * u), from);
        to = _mm_and_si128(_mm_add_epi16(to, one), kHeldLanes[m[t]]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(runsTo + kMaxUnit * t), to);
    }
    // n / k for n < 2^16 and k <= 8: by the rounded-up reciprocal, exact in this range.
    static constexpr uint64_t reciprocal[kMaxUnit + 1] = {
        0, 1ull << 32, 2147483648, 1431655766, 1073741824, 858993460, 715827883, 613566757, 536870912};
    // Position i's unit starts at i + 1: its copies are counted from i + 1 and up to i.
    const uint16_t* after = runsFrom + kMaxUnit;
    const uint16_t* upTo = runsTo;
    for (int i = 0; i + 1 < R; ++i, after += kMaxUnit, upTo += kMaxUnit) {
        const unsigned k = kUnitOfBits.k[unitBits[i + 1]];
        const uint64_t r = reciprocal[k];
        sink(i, Repeat{static_cast<int>(k), 1 + static_cast<int>(after[k - 1] * r >> 32),
                       static_cast<int>(upTo[k - 1] * r >> 32)});
    }
}

void HaploModel::measureRepeats(const char* b, int R, std::vector<uint8_t>& scratch, Repeat* out) {
    eachRepeat(b, R, scratch, [out](int i, const Repeat& r) { out[i] = r; });
}

void HaploModel::setRead(const PairHMMRead& clip, PairHMM::Engine* engine, bool debug) const {
    const int R = clip.length();
    const uint8_t* q = clip.mergeQuals ? clip.mergeQuals(engine->readData.data(), clip) : clip.quals + clip.soff;
    const int cap = mapQualCap ? mapQualCap : clip.mapq;
    const char* insQuals;
    const char* delQuals;
    clip.indelQuals(insQuals, delQuals);
    const size_t n = static_cast<size_t>(std::max(R, 0));
    // Per-thread scratch: the model is shared by every thread that scores reads.
    thread_local std::vector<uint8_t> quals;  // base, insertion and deletion qualities and repeat caps, R each
    if (quals.size() < 4 * n) quals.resize(4 * n);
    uint8_t* const bqs = quals.data();
    uint8_t* const iqs = bqs + n;
    uint8_t* const dqs = iqs + n;
    uint8_t* const repeatCaps = dqs + n;
    // A read without insertion or deletion qualities reads as 'N' at every position.
    constexpr uint8_t absent = static_cast<uint8_t>('N' - 33) & 0x7f;
    auto tagQuals = [&](const char* tag, uint8_t* out) {
        if (!tag) {
            std::fill(out, out + n, absent);
            return;
        }
        tag += clip.soff;
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(tag[i] - 33) & 0x7f;
    };
    tagQuals(insQuals, iqs);
    tagQuals(delQuals, dqs);
    // Tandem repeats cap both at every position but the last: the caps are gathered first, and
    // applied with the other bounds in one pass over all positions.
    std::fill(repeatCaps, repeatCaps + n, uint8_t{255});
    thread_local std::vector<uint8_t> repeatScratch;
    if (!repeatIndelCap.empty()) {
        // The table read through a local pointer: the byte stores below could alias the vector's.
        const uint8_t* const capOf = repeatIndelCap.data();
        eachRepeat(clip.bases + clip.soff, R, repeatScratch,
                   [=](int i, const Repeat& r) { repeatCaps[i] = capOf[std::min(r.c + r.n, 20)]; });
    }
    const uint8_t insCap = insQualCap, delCap = delQualCap, thresh = baseQualThresh;
    for (size_t i = 0; i < n; ++i) {
        int bq = std::min(q[i] & 0x7f, cap);
        if (bq < thresh) bq = 6;
        bqs[i] = static_cast<uint8_t>(bq & 0x7f);
        const uint8_t w = repeatCaps[i];
        iqs[i] = static_cast<uint8_t>(std::max<int>(6, std::min({iqs[i], w, insCap})) & 0x7f);
        dqs[i] = static_cast<uint8_t>(std::max<int>(6, std::min({dqs[i], w, delCap})) & 0x7f);
    }
    engine->setPriors(R, bqs, iqs, dqs, constantGCP & 0x7f);
    if (debug) debugLine(clip, q, indelChars(insQuals, clip).data(), indelChars(delQuals, clip).data());
}

void HaploModel::finishRead(const PairHMMRead& clip, double* row, int nHaps, int refIndex) const {
    double best = -INFINITY;
    for (int h = 0; h < nHaps; ++h)
        if (h != refIndex && row[h] > best) best = row[h];
    const double floor = best + log10MismapRate;
    for (int h = 0; h < nHaps; ++h)
        if (row[h] < floor) row[h] = floor;
    if (refIndex >= 0 && row[refIndex] > best) best = row[refIndex];
    const double threshold =
        std::min(std::ceil(clip.length() * maxErrorRatePerBase), maxErrorsForRead) * log10QualPerBase;
    if (threshold > best && filterPoorlyModeledRead) row[0] = std::numeric_limits<double>::quiet_NaN();
}

// ---- TumorNormalModel -------------------------------------------------------------------------

TumorNormalModel::TumorNormalModel(int pcrModel, int normalSample_)
    : normalSample(normalSample_), tumor(pcrModel), normal(pcrModel) {
    normal.mapQualCap = 60;
}

bool TumorNormalModel::configure(const std::map<std::string, double>& params) {
    std::map<std::string, double> forTumor, forNormal;
    // Keys in ascending order; a later key reaching the same inner parameter wins.
    for (const auto& [key, v] : params) {
        if (key.rfind("normal:", 0) == 0)
            forNormal[key.substr(7)] = v;
        else if (key.rfind("tumor:", 0) == 0)
            forTumor[key.substr(6)] = v;
        else
            forTumor[key] = forNormal[key] = v;
    }
    if (!tumor.configure(forTumor)) return false;
    return normal.configure(forNormal);
}

void TumorNormalModel::setRead(const PairHMMRead& clip, PairHMM::Engine* engine, bool debug) const {
    pick(clip).setRead(clip, engine, debug);
}

void TumorNormalModel::finishRead(const PairHMMRead& clip, double* row, int nHaps, int refIndex) const {
    pick(clip).finishRead(clip, row, nHaps, refIndex);
}
