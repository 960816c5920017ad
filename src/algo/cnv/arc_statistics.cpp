#include "algo/cnv/arc_statistics.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Partial sums with the minimum and maximum of each block and their first positions.
struct Blocks {
    std::vector<double> s;
    std::vector<int> first, last;  // index range of each block, both ends included
    std::vector<double> minS, maxS;
    std::vector<int> minAt, maxAt;

    void fill(const double* x, int n, int nb, double rn) {
        s.resize(n);
        first.resize(nb);
        last.resize(nb);
        minS.resize(nb);
        maxS.resize(nb);
        minAt.resize(nb);
        maxAt.resize(nb);
        double sum = 0;
        int start = 0;
        for (int b = 0; b < nb; ++b) {
            const int end = static_cast<int>(std::round((b + 1) * rn / nb) - 1);
            first[b] = start;
            last[b] = end;
            double lo = INFINITY, hi = -INFINITY;
            int loAt = start, hiAt = start;
            for (int p = start; p <= end; ++p) {
                sum += x[p];
                s[p] = sum;
                if (sum < lo) {
                    lo = sum;
                    loAt = p;
                }
                if (sum > hi) {
                    hi = sum;
                    hiAt = p;
                }
            }
            minS[b] = lo;
            maxS[b] = hi;
            minAt[b] = loAt;
            maxAt[b] = hiAt;
            start = end + 1;
        }
    }
};

// One set of blocks per thread, refilled by every search: a permutation test runs thousands of
// searches over the same long run, and fresh vectors for each cost more than the search itself
// (allocation, zeroing and returning the pages). Every element read is written by fill first.
const Blocks& fillBlocks(const double* x, int n, int nb, double rn) {
    thread_local Blocks blocks;
    blocks.fill(x, n, nb, rn);
    return blocks;
}

double weight(double rn, double len) { return rn / (len * (rn - len)); }

double statistic(double bss, double tss, double rn, bool small) {
    return small ? (rn - 2) * bss : bss / ((tss - bss) / (rn - 2));
}

bool smallResidual(double bss, double tss) { return tss <= bss + 0.0001; }

struct BlockPair {
    int bi, bj;
    int alenlo, alenhi, alen;
    double bound, corner;
};

// Whether the search's final statistic can be told from a bss met on the way. The final bss is at
// least any bss met, and both forms of the statistic grow with bss (every operation in them is
// monotone under rounding), but a final bss within 0.0001 of tss switches to the smaller form
// (rn - 2) bss: a bss met counts only when both forms reach the threshold, and a bss of at most
// `settled` (below which the statistic stays under the threshold in its usual form) never does.
struct Decision {
    double threshold;
    double settled = 0;
    Decision(double threshold, double tss, double rn) : threshold(threshold) {
        // Where bss / ((tss - bss) / (rn - 2)) meets the threshold, pulled down a little and then
        // checked: every bss at or below a checked value is in the usual form and under the
        // threshold, since the form grows with bss.
        const double c = threshold * tss / (rn - 2 + threshold) * (1 - 1e-9);
        if (c > 0 && !smallResidual(c, tss) && statistic(c, tss, rn, false) < threshold) settled = c;
    }
    bool reached(double bss, double tss, double rn) const {
        if (smallResidual(bss, tss)) return statistic(bss, tss, rn, true) >= threshold;
        return statistic(bss, tss, rn, false) >= threshold && statistic(bss, tss, rn, true) >= threshold;
    }
};

// The full search. With a decision, returns as soon as the answer is known and skips every pair
// and arc length that cannot change it; the arc and statistic in `best` are then not final.
// Without one, `best` is the search's exact result. In both, the length scans of a pair stop at
// the first length whose bound, weight(a) top^2, cannot beat the best bss so far: the weights fall
// towards n / 2 in both scan directions and every arc of the pair has |S[i + a] - S[i]| <= top,
// so no later length of that scan can either (the bound and the arc's value are formed by the
// same monotone operations, so this holds in floating point too).
bool fullSearch(const double* x, int n, double tss, int minWidth, const Decision* decide, MaxArc& best) {
    const double rn = static_cast<double>(static_cast<float>(n));
    const int nb = n >= 50 ? static_cast<int>(std::round(std::sqrt(static_cast<float>(n)))) : 1;
    const Blocks& blk = fillBlocks(x, n, nb, rn);
    const std::vector<double>& s = blk.s;

    double gmin = 0, gmax = 0;
    int gminAt = n - 1, gmaxAt = n - 1;
    for (int b = 0; b < nb; ++b) {
        if (blk.minS[b] < gmin) {
            gmin = blk.minS[b];
            gminAt = blk.minAt[b];
        }
        if (blk.maxS[b] > gmax) {
            gmax = blk.maxS[b];
            gmaxAt = blk.maxAt[b];
        }
    }
    best.i = std::min(gminAt, gmaxAt);
    best.j = std::max(gminAt, gmaxAt);
    const double psdiff = gmax - gmin;
    double bss = 0;
    auto done = [&] {
        best.statistic = statistic(bss, tss, rn, smallResidual(bss, tss));
        return !decide || best.statistic >= decide->threshold;
    };
    if (!(psdiff > 0)) return done();
    bss = weight(rn, std::abs(gmaxAt - gminAt)) * psdiff * psdiff;
    if (decide && decide->reached(bss, tss, rn)) return true;
    // Nothing at or below `floor` can change a decision (a result's exact arc needs every value
    // above bss looked at, so without a decision the floor is bss itself).
    auto floor = [&] { return decide ? std::max(bss, decide->settled) : bss; };

    // Kept per thread like the blocks: a brute-force permutation test searches thousands of times.
    thread_local std::vector<BlockPair> pairs;
    pairs.clear();
    for (int bi = 0; bi < nb; ++bi) {
        for (int bj = bi; bj < nb; ++bj) {
            const int ilo = blk.first[bi], ihi = blk.last[bi], jlo = blk.first[bj], jhi = blk.last[bj];
            BlockPair p{bi, bj, 0, 0, 0, 0, 0};
            p.alenhi = std::min(jhi - ilo, n - minWidth);
            p.alenlo = std::max(bi == bj ? 1 : jlo - ihi, minWidth);
            const double s1 = blk.maxS[bj] - blk.minS[bi], s2 = blk.maxS[bi] - blk.minS[bj];
            const double top = std::max(std::abs(s1), std::abs(s2));
            p.bound = rn / std::min(p.alenlo * (rn - p.alenlo), p.alenhi * (rn - p.alenhi)) * top * top;
            if (!(p.bound >= bss)) continue;
            if (decide && p.bound <= decide->settled) continue;
            const double sc = std::abs(s1) > std::abs(s2) ? s1 : s2;
            p.alen = std::abs(std::abs(s1) > std::abs(s2) ? blk.maxAt[bj] - blk.minAt[bi] : blk.minAt[bj] - blk.maxAt[bi]);
            // A block of one value has its extremes at one position: no arc, nothing to rank.
            p.corner = p.alen == 0 ? 0 : weight(rn, p.alen) * sc * sc;
            pairs.push_back(p);
        }
    }
    std::sort(pairs.begin(), pairs.end(), [](const BlockPair& a, const BlockPair& b) { return a.corner < b.corner; });
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
        const BlockPair& p = *it;
        if (p.bound < bss || (decide && p.bound <= decide->settled)) continue;
        const int ilo = blk.first[p.bi], ihi = blk.last[p.bi], jlo = blk.first[p.bj], jhi = blk.last[p.bj];
        const double s1 = blk.maxS[p.bj] - blk.minS[p.bi], s2 = blk.maxS[p.bi] - blk.minS[p.bj];
        const double top = std::max(std::abs(s1), std::abs(s2));
        const int amax = std::min(p.alen, n - p.alen);
        // False when no arc of this length (nor of any later one in the scan) can beat the floor.
        auto scan = [&](int a) {
            const double w = weight(rn, a);
            if (w * top * top <= floor()) return false;
            const int from = std::max(ilo, jlo - a), to = std::min(ihi, jhi - a);
            double d = 0;
            int at = -1;
            for (int i = from; i <= to; ++i) {
                const double v = std::abs(s[i + a] - s[i]);
                if (at < 0 || v > d) {
                    d = v;
                    at = i;
                }
            }
            if (at < 0) return true;
            const double v = w * d * d;
            if (v > bss) {
                bss = v;
                best.i = at;
                best.j = at + a;
            }
            return true;
        };
        if (p.alenlo <= rn / 2 && p.alenlo <= amax)
            for (int a = p.alenlo; a <= amax && scan(a); ++a) {}
        if (decide && decide->reached(bss, tss, rn)) return true;
        if (p.alenhi >= rn / 2 && n - amax <= p.alenhi)
            for (int a = p.alenhi; a >= n - amax && scan(a); --a) {}
        if (decide && decide->reached(bss, tss, rn)) return true;
    }
    return done();
}

}  // namespace

MaxArc maxArcStatistic(const double* x, int n, double tss, int minWidth) {
    MaxArc best;
    fullSearch(x, n, tss, minWidth, nullptr, best);
    return best;
}

bool maxArcStatisticReaches(const double* x, int n, double tss, int minWidth, double threshold) {
    const Decision decide(threshold, tss, static_cast<double>(static_cast<float>(n)));
    MaxArc scratch;
    return fullSearch(x, n, tss, minWidth, &decide, scratch);
}

double maxShortArcStatistic(const double* x, int n, double tss, int minWidth, int k) {
    const double rn = n;
    const int nb = static_cast<int>(rn / k);
    const Blocks& blk = fillBlocks(x, n, nb, rn);
    const std::vector<double>& s = blk.s;
    double bss = 0;
    for (int b = 0; b < nb; ++b) {
        const int d = std::abs(blk.minAt[b] - blk.maxAt[b]);
        const double spread = blk.maxS[b] - blk.minS[b];
        if (d >= minWidth && d <= k) bss = std::max(bss, weight(rn, d) * spread * spread);
    }
    if (minWidth <= k) {
        // Lengths a = minWidth, ... while an arc of that length could still beat bss; best(a) is
        // the largest |S[p + a] - S[p]| of the scan at length a.
        auto scan = [&](double spread, auto&& best) {
            const double psd = spread * spread;
            for (int a = minWidth; a <= k && bss <= weight(rn, a) * psd; ++a) {
                const double m = best(a);
                bss = std::max(bss, weight(rn, a) * m * m);
            }
        };
        // Arcs (p, p + a] that end inside [lo, hi].
        auto within = [&](int lo, int hi) {
            return [&, lo, hi](int a) {
                double m = 0;
                for (int p = lo; p <= hi - a; ++p) m = std::max(m, std::abs(s[p + a] - s[p]));
                return m;
            };
        };
        scan(blk.maxS[0] - blk.minS[0], within(0, blk.last[0]));
        scan(std::max(std::abs(blk.maxS[nb - 1] - blk.minS[0]), std::abs(blk.maxS[0] - blk.minS[nb - 1])), [&](int a) {
            double m = 0;
            for (int p = 0; p < a; ++p) m = std::max(m, std::abs(s[p + n - a] - s[p]));
            return m;
        });
        for (int b = 1; b < nb; ++b) {
            const int f = blk.first[b];
            scan(blk.maxS[b] - blk.minS[b], within(f, blk.last[b]));
            scan(std::max(std::abs(blk.maxS[b - 1] - blk.minS[b]), std::abs(blk.maxS[b] - blk.minS[b - 1])), [&](int a) {
                double m = 0;
                for (int p = f - a; p < f; ++p) m = std::max(m, std::abs(s[p + a] - s[p]));
                return m;
            });
        }
    }
    return statistic(bss, tss, rn, tss < bss + 0.0001);
}
