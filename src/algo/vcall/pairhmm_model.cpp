#include "algo/vcall/pairhmm_model.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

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
    const char* ins;
    const char* del;
    if (clip.insQuals && clip.delQuals) {
        ins = clip.insQuals + clip.soff;
        del = clip.delQuals + clip.soff;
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
        std::string insText = clip.insQuals && clip.delQuals ? indelChars(clip.insQuals, clip) : std::string(ins, std::max(R, 0));
        std::string delText = clip.insQuals && clip.delQuals ? indelChars(clip.delQuals, clip) : std::string(del, std::max(R, 0));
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
// Units are at most eight bases: a loop in line costs less than a call to memcmp.
inline bool sameUnit(const char* a, const char* b, int k) {
    for (int x = 0; x < k; ++x)
        if (a[x] != b[x]) return false;
    return true;
}
}  // namespace

HaploModel::Repeat HaploModel::measureRepeat(const char* b, int R, int i) {
    int k = 1, c = 1;
    const int kmax = std::min(8, R - i - 1);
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

// Copies of a unit of k bases go on exactly as long as b[q] == b[q + k] holds at every position
// in a row. Bit k - 1 of m[q] says whether it holds at q (for the units of up to eight bases that
// measureRepeat tries), so each position tests all its unit lengths on eight bytes of m at once.
void HaploModel::measureRepeats(const char* b, int R, std::vector<uint8_t>& matches, Repeat* out) {
    if (R < 2) return;
    constexpr int kMaxUnit = 8;
    // Eight zero bytes past the end: a position near it reads them as "no match".
    if (matches.size() < static_cast<size_t>(R) + kMaxUnit) matches.resize(static_cast<size_t>(R) + kMaxUnit);
    uint8_t* const m = matches.data();
    std::fill(m, m + R + kMaxUnit, uint8_t{0});
    for (int k = 1; k <= kMaxUnit && k < R; ++k)
        for (int q = 0; q + k < R; ++q) m[q] |= static_cast<uint8_t>((b[q] == b[q + k]) << (k - 1));
    // unit[k]: bit k - 1 of each of the k bytes from a position (a second copy right after it).
    static constexpr uint64_t unit[kMaxUnit + 1] = {
        0, 0x1, 0x202, 0x40404, 0x8080808, 0x1010101010, 0x202020202020, 0x40404040404040, 0x8080808080808080};
    auto run = [&](int q, int step, int k) {  // positions in a row from q (step +1 or -1) where k holds
        int n = 0;
        for (; q >= 0 && q < R && (m[q] >> (k - 1) & 1); q += step) ++n;
        return n;
    };
    for (int i = 0; i + 1 < R; ++i) {
        const int u = i + 1;
        uint64_t x;
        std::memcpy(&x, m + u, sizeof x);
        int k = 1, c = 1;
        // Two whole units must fit after i; the first length with a second copy wins.
        for (int kk = 1; kk <= kMaxUnit && u + 2 * kk <= R; ++kk)
            if ((x & unit[kk]) == unit[kk]) {
                k = kk;
                c = 1 + run(u, 1, kk) / kk;
                break;
            }
        out[i] = {k, c, run(u - 1, -1, k) / k};
    }
}

void HaploModel::setRead(const PairHMMRead& clip, PairHMM::Engine* engine, bool debug) const {
    const int R = clip.length();
    const uint8_t* q = clip.mergeQuals ? clip.mergeQuals(engine->readData.data(), clip) : clip.quals + clip.soff;
    const int cap = mapQualCap ? mapQualCap : clip.mapq;
    // A read without insertion or deletion qualities reads as 'N' at every position.
    const char* const insTag = clip.insQuals ? clip.insQuals + clip.soff : nullptr;
    const char* const delTag = clip.delQuals ? clip.delQuals + clip.soff : nullptr;
    constexpr int absent = static_cast<uint8_t>('N' - 33) & 0x7f;
    const char* b = clip.bases + clip.soff;
    // Per-thread scratch: the model is shared by every thread that scores reads.
    thread_local std::vector<uint8_t> matches;
    thread_local std::vector<Repeat> repeats;
    if (!repeatIndelCap.empty() && R > 1) {
        if (repeats.size() < static_cast<size_t>(R)) repeats.resize(static_cast<size_t>(R));
        measureRepeats(b, R, matches, repeats.data());
    }
    thread_local std::vector<uint8_t> quals;  // base, insertion and deletion qualities, R each
    if (quals.size() < 3 * static_cast<size_t>(std::max(R, 0))) quals.resize(3 * static_cast<size_t>(R));
    uint8_t* const bqs = quals.data();
    uint8_t* const iqs = bqs + std::max(R, 0);
    uint8_t* const dqs = iqs + std::max(R, 0);
    for (int i = 0; i < R; ++i) {
        int ins = insTag ? static_cast<uint8_t>(insTag[i] - 33) & 0x7f : absent;
        int del = delTag ? static_cast<uint8_t>(delTag[i] - 33) & 0x7f : absent;
        if (!repeatIndelCap.empty() && i < R - 1) {
            const Repeat& rep = repeats[i];
            int w = repeatIndelCap[std::min(rep.c + rep.n, 20)];
            ins = std::min(ins, w);
            del = std::min(del, w);
        }
        int bq = std::min(q[i] & 0x7f, cap);
        if (bq < baseQualThresh) bq = 6;
        const int iq = std::max(6, std::min<int>(ins, insQualCap));
        const int dq = std::max(6, std::min<int>(del, delQualCap));
        bqs[i] = static_cast<uint8_t>(bq & 0x7f);
        iqs[i] = static_cast<uint8_t>(iq & 0x7f);
        dqs[i] = static_cast<uint8_t>(dq & 0x7f);
    }
    engine->setPriors(R, bqs, iqs, dqs, constantGCP & 0x7f);
    if (debug) debugLine(clip, q, indelChars(clip.insQuals, clip).data(), indelChars(clip.delQuals, clip).data());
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
