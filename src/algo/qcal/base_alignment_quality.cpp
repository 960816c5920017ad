// Base alignment quality of the counting table: a banded glocal pair HMM realigns a read's
// aligned part to its reference window, and where that realignment is uncertain the read's 0/1
// error indicators are spread evenly over the uncertain stretch.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "algo/qcal/align_qual_base.h"
#include "base/base_code.h"

using namespace qcal;

// Computes, for one read, how certain each base's placement on the reference is. hmmGlocal runs a
// scaled forward and backward pass over match, insertion and deletion states inside a band, then
// writes each base's most probable state and a Phred quality for it. computeBAQ calls it, walks
// the read's CIGAR beside those states, marks the bases where the two disagree or the quality
// drops, and smooths the three indicator arrays over the marked runs. Both work in member buffers
// that are overwritten on each call, so one object can handle only one read at a time.
void AlignQualBase::hmmGlocal(const char* ref, int refLen, const char* query, int queryLen, const uint8_t* quals,
                              int* state, uint8_t* qout) {
    const double d = gapOpen, e = gapExt;
    const int gap = std::abs(refLen - queryLen);
    // The band is at least as wide as the length difference: lengths 100 and 110 with a bandWidth
    // of 7 give w = 10. A bandWidth above both lengths is cut to the longer one.
    const int w = bandWidth < gap ? gap : std::min(bandWidth, std::max(refLen, queryLen));
    // Banded rows: column j = k - i + w + 1 holds reference position k (1-based); columns 0 and
    // 2w + 2 stay zero so that k - 1 and k + 1 outside the band read as 0.
    const int cols = 2 * w + 3;
    const size_t rowSize = (size_t)cols * 3;
    // Zeroing matters as much as sizing: the deletion cells of the first forward row and of the
    // last backward row are never written, but they are read and must be 0.
    fwd_.assign((size_t)(queryLen + 2) * rowSize, 0.0);
    bwd_.assign((size_t)(queryLen + 2) * rowSize, 0.0);
    std::vector<double> scale((size_t)queryLen + 2, 0.0);
    const double s = 1.0 / (2.0 * queryLen + 2.0);
    const double a = (1 - 2 * d) * (1 - s), b = d * (1 - s), c = (1 - e) * (1 - s), g = e * (1 - s);
    const double dm = 1 - e, dd = e;
    auto F = [&](int i, int k, int st) -> double& {
        return fwd_[(size_t)i * rowSize + (size_t)(k - i + w + 1) * 3 + st];
    };
    auto B = [&](int i, int k, int st) -> double& {
        return bwd_[(size_t)i * rowSize + (size_t)(k - i + w + 1) * 3 + st];
    };
    auto inBand = [&](int i, int k) { return k >= 1 && k <= refLen && k >= i - w && k <= i + w; };
    auto getF = [&](int i, int k, int st) { return (i >= 1 && inBand(i, k)) ? F(i, k, st) : 0.0; };
    auto getB = [&](int i, int k, int st) { return (i <= queryLen && inBand(i, k)) ? B(i, k, st) : 0.0; };
    auto emit = [&](int k, int i) {
        const int r = anyCaseBaseCode(ref[k - 1]), q = anyCaseBaseCode(query[i - 1]);
        if (r == 4 || q == 4) return 1.0;
        const int qq = std::min<int>(quals[i - 1], kNumQual - 1);
        return r == q ? emission[qq][1] : emission[qq][0];
    };
    // Forward.
    {
        const int lo = std::max(1, 1 - w), hi = std::min(refLen, 1 + w);
        double sum = 0;
        for (int k = lo; k <= hi; ++k) {
            F(1, k, 0) = emit(k, 1) * (1 - d) / refLen;
            F(1, k, 1) = 0.25 * d / refLen;
            sum += F(1, k, 0) + F(1, k, 1);
        }
        // Each row is divided by its own sum so that the products do not underflow on long reads;
        // the backward pass divides by the same factors. A row that sums to 0 stays 0 and ends as
        // state 0 with quality 0, raised to minBaq.
        scale[1] = sum;
        if (sum > 0)
            for (int k = lo; k <= hi; ++k) {
                F(1, k, 0) /= sum;
                F(1, k, 1) /= sum;
            }
    }
    for (int i = 2; i <= queryLen; ++i) {
        const int lo = std::max(1, i - w), hi = std::min(refLen, i + w);
        double sum = 0;
        for (int k = lo; k <= hi; ++k) {
            const double m = emit(k, i) * (a * getF(i - 1, k - 1, 0) + c * getF(i - 1, k - 1, 1) +
                                           dm * getF(i - 1, k - 1, 2));
            const double in = 0.25 * (b * getF(i - 1, k, 0) + g * getF(i - 1, k, 1));
            // A deletion consumes no read base, so it extends from k - 1 of the same row. This is
            // why k must ascend and why the row is normalised only once it is complete.
            const double de = b * getF(i, k - 1, 0) + dd * getF(i, k - 1, 2);
            F(i, k, 0) = m;
            F(i, k, 1) = in;
            F(i, k, 2) = de;
            sum += m + in + de;
        }
        scale[i] = sum;
        if (sum > 0)
            for (int k = lo; k <= hi; ++k)
                for (int st = 0; st < 3; ++st) F(i, k, st) /= sum;
    }
    double T = 0;
    {
        const int i = queryLen;
        const int lo = std::max(1, i - w), hi = std::min(refLen, i + w);
        for (int k = lo; k <= hi; ++k) T += s * F(i, k, 0) + s * F(i, k, 1);
    }
    // Backward.
    {
        const int i = queryLen;
        const int lo = std::max(1, i - w), hi = std::min(refLen, i + w);
        // The deletion state gets no start value, since T counts only paths that end in a match or
        // an insertion.
        const double start = T > 0 ? s / T : 0.0;
        for (int k = lo; k <= hi; ++k) {
            B(i, k, 0) = start;
            B(i, k, 1) = start;
        }
        if (scale[i] > 0)
            for (int k = lo; k <= hi; ++k) {
                B(i, k, 0) /= scale[i];
                B(i, k, 1) /= scale[i];
            }
    }
    for (int i = queryLen - 1; i >= 1; --i) {
        const int lo = std::max(1, i - w), hi = std::min(refLen, i + w);
        // k descends because the deletion term reads k + 1 of the same row.
        for (int k = hi; k >= lo; --k) {
            // Past the last reference base there is nothing to emit; the test also keeps emit from
            // reading beyond refLen.
            const double em = (k + 1 <= refLen) ? emit(k + 1, i + 1) : 0.0;
            const double bm1 = getB(i + 1, k + 1, 0);
            const double bi1 = getB(i + 1, k, 1);
            const double bdk = getB(i, k + 1, 2);
            B(i, k, 0) = a * em * bm1 + b * 0.25 * bi1 + b * bdk;
            B(i, k, 1) = c * em * bm1 + g * 0.25 * bi1;
            B(i, k, 2) = dm * em * bm1 + dd * bdk;
        }
        if (scale[i] > 0)
            for (int k = lo; k <= hi; ++k)
                for (int st = 0; st < 3; ++st) B(i, k, st) /= scale[i];
    }
    // Posterior decoding.
    for (int i = 1; i <= queryLen; ++i) {
        const int lo = std::max(1, i - w), hi = std::min(refLen, i + w);
        double sum = 0, best = 0;
        int bestState = 0;
        for (int k = lo; k <= hi; ++k) {
            // Only match and insertion compete, as a deletion places no read base. The comparisons
            // are strict, so on a tie the lowest k wins, and match wins over insertion.
            const double pm = F(i, k, 0) * B(i, k, 0);
            const double pi = F(i, k, 1) * B(i, k, 1);
            sum += pm + pi;
            if (pm > best) {
                best = pm;
                // Packs the 0-based window position above two state bits: k = 8 gives 28 for a
                // match and 29 for an insertion. computeBAQ unpacks it the same way.
                bestState = (k - 1) << 2;
            }
            if (pi > best) {
                best = pi;
                bestState = (k - 1) << 2 | 1;
            }
        }
        state[i - 1] = bestState;
        // 4.343 is about 10 / ln 10, which turns the natural log into Phred: a best share of 0.999
        // gives 30.0 + 0.499, cut to 30.
        double q = sum > 0 ? -4.343 * std::log(1.0 - best / sum) + 0.499 : 0.0;
        int qi;
        if (!(q <= 100.0)) qi = 99;  // also a certain call (log of 0)
        else qi = std::max((int)q, minBaq);
        qout[i - 1] = (uint8_t)qi;
    }
}

// Returns true when no BAQ was computed, in which case errorsOut has not been touched, and false
// once all three output arrays are filled.
bool AlignQualBase::computeBAQ(int len, const uint8_t* quals, const char* bases, const char* refWin, int refLen,
                               const std::vector<Op>& ops, size_t firstOp, size_t endOp, int readOffsetInWindow,
                               bool refuse, const int* const indicators[3], double* const errorsOut[3]) {
    if (refuse || len <= 0) return true;
    if (len == 1) {
        std::fprintf(stderr, "Warning: query length is 1. Skip this read\n");
        return true;
    }
    if (refLen <= 0) return true;
    state_.resize((size_t)len);
    baqQ_.resize((size_t)len);
    hmmGlocal(refWin, refLen, bases, len, quals, state_.data(), baqQ_.data());
    std::vector<uint8_t>& uncertain = use_;  // free until the counting after this call
    uncertain.assign((size_t)len, 0);
    int i = 0, x = readOffsetInWindow;
    bool bad = false;
    for (size_t o = firstOp; o < endOp; ++o) {
        const Op& op = ops[o];
        switch (op.type) {
            case OP_M:
                for (int j = 0; j < op.len && i < len; ++j, ++i, ++x) {
                    const int st = state_[i];
                    // A base counts as placed only if it is a match at the very position the CIGAR
                    // gives: at x = 7 state 28 agrees, 29 and 32 do not. A misplaced base gets
                    // quality 4 and so is uncertain unless its own quality is 4.
                    const uint8_t baq = ((st & 3) != 0 || (st >> 2) != x) ? (uint8_t)4
                                                                        : std::min<uint8_t>(quals[i], baqQ_[i]);
                    uncertain[i] = (uint8_t)(quals[i] - baq) != 0;
                }
                break;
            // Inserted bases are stepped over and stay unmarked, having no reference position to
            // compare.
            case OP_I: i += op.len; break;
            case OP_S:
                i += op.len;
                x += op.len;
                break;
            case OP_D: x += op.len; break;
            default:
                std::fprintf(stderr, "Error: unrecognized CIGAR operator2 %d\n", op.type);
                bad = true;
                break;
        }
        if (bad) return true;
    }
    // If the operators do not cover exactly len bases, the marks cannot be relied on; clearing
    // them makes the outputs plain copies of the indicators.
    if (i != len) uncertain.assign((size_t)len, 0);
    for (int ev = 0; ev < 3; ++ev) {
        const int* in = indicators[ev];
        double* out = errorsOut[ev];
        for (int j = 0; j < len; ++j) out[j] = in[j];
        int j = 0;
        while (j < len) {
            if (!uncertain[j]) {
                ++j;
                continue;
            }
            const int a = j;
            while (j < len && uncertain[j]) ++j;
            // The run is widened by one base on each side, within the read. Marks on 3 to 5 give
            // the span 2 to 6, and a single error inside it becomes 0.2 on each of the five bases.
            const int lo = std::max(a - 1, 0), hi = std::min(j, len - 1);
            double sum = 0;
            // Sums the raw indicators and not out, so a mean already written for the previous run
            // does not leak into this one.
            for (int t = lo; t <= hi; ++t) sum += in[t];
            const double mean = sum / (hi - lo + 1);
            for (int t = lo; t <= hi; ++t) out[t] = mean;
        }
    }
    return false;
}
