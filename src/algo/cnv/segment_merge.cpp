/*
 * Cuts the genome at the breakpoints of the copy-ratio and allele-fraction segmentations, walks
 * the sorted breakpoints to build joint pieces, then folds unwanted pieces into a neighbour.
 * mergeSnpAndCnvSegments does the cutting and removes middles without SNPs; mergeSmallSegments
 * takes a finished list and removes pieces with too few targets. Both send a piece that has two
 * neighbours through decideSide, which asks mergeWeights for a pair of weights and joins toward
 * the larger. The weights come from order statistics on sorted copies of the data. Ties draw from
 * af.tieBreak, so the order in which pieces are visited affects later draws.
 */
#include "algo/cnv/segment_merge.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

namespace {

// The Part's binary search: among equal values the first position probed, ties of value broken by
// the bit patterns; -(insertion point + 1) when absent.
long searchSorted(const std::vector<double>& s, double key) {
    long low = 0, high = static_cast<long>(s.size()) - 1;
    while (low <= high) {
        const long mid = (low + high) / 2;
        if (s[mid] < key) {
            low = mid + 1;
        } else if (s[mid] > key) {
            high = mid - 1;
        } else {
            int64_t a, b;
            std::memcpy(&a, &s[mid], sizeof a);
            std::memcpy(&b, &key, sizeof b);
            if (a == b) return mid;
            if (a < b)
                low = mid + 1;
            else
                high = mid - 1;
        }
    }
    // The insertion point equals the number of smaller values: for {1, 3} and key 2 it is 1, so
    // the result is -2. The extra 1 keeps an insertion at 0 distinct from a match at 0.
    return -(low + 1);
}

// Largest gap between the two empirical distribution functions, looked at only at the points of a;
// both lists must be ascending and non-empty. For a = {1, 2} and b = {3}, the value 2 gives fa = 1
// and fb = 0, so the result is 1.
double oneSide(const std::vector<double>& a, const std::vector<double>& b) {
    double d = 0;
    const double n = static_cast<double>(a.size()), m = static_cast<double>(b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        const double fa = (i + 1) / n;
        const long j = searchSorted(b, a[i]);
        const double fb = j >= 0 ? (j + 1) / m : (-j - 1) / m;
        d = std::max(d, std::fabs(fa - fb));
    }
    return d;
}

// The k-th smallest (0-based) of a[i] - b[j] with a ascending and b descending, so every row and
// every column of the difference matrix is ascending (rounding keeps that order). Each row keeps
// a window [from, to) of candidate columns; a pivot drawn from the candidates splits them by two
// staircase counts, until the pivot's rank range holds k.
double selectPairDifference(const std::vector<double>& a, const std::vector<double>& b, uint64_t k) {
    const size_t n = a.size(), m = b.size();
    std::vector<size_t> from(n, 0), to(n, m), less(n), lessEq(n);
    uint64_t below = 0;         // pairs discarded below the window
    uint64_t state = 0x9E3779B97F4A7C15ULL;  // fixed pivot sequence: same work on every run
    // On each round below <= k < below + candidates, so candidates is never 0 in the modulo. The
    // pivot is itself a candidate and both narrowing branches drop it, so the windows shrink every
    // time and the loop ends.
    for (;;) {
        uint64_t candidates = 0;
        for (size_t i = 0; i < n; ++i) candidates += to[i] - from[i];
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of a generator modulo a power of two have short periods, so the pick uses
        // the higher ones.
        uint64_t pick = (state >> 11) % candidates;
        size_t row = 0;
        while (pick >= to[row] - from[row]) pick -= to[row] - from[row], ++row;
        const double pivot = a[row] - b[from[row] + pick];
        // Staircases: columns before which a[i] - b[j] < pivot (and <= pivot); they shrink as i grows.
        size_t jl = m, je = m;
        for (size_t i = 0; i < n; ++i) {
            while (jl > 0 && !(a[i] - b[jl - 1] < pivot)) --jl;
            while (je > 0 && !(a[i] - b[je - 1] <= pivot)) --je;
            // The staircases count over whole rows. Clamping to the window leaves out columns
            // discarded earlier, which below already counts.
            less[i] = std::clamp(jl, from[i], to[i]);
            lessEq[i] = std::clamp(je, from[i], to[i]);
        }
        uint64_t nLess = below, nLessEq = below;
        for (size_t i = 0; i < n; ++i) {
            nLess += less[i] - from[i];
            nLessEq += lessEq[i] - from[i];
        }
        if (k < nLess) {
            to = less;
        } else if (k < nLessEq) {
            return pivot;
        } else {
            from = lessEq;
            below = nLessEq;
        }
    }
}

}  // namespace

// Each pass tests only the points of its first list, so both directions are needed to cover every
// jump.
double kolmogorovSmirnovStatistic(const std::vector<double>& x, const std::vector<double>& y) {
    std::vector<double> sx = x, sy = y;
    std::sort(sx.begin(), sx.end());
    std::sort(sy.begin(), sy.end());
    return std::max(oneSide(sx, sy), oneSide(sy, sx));
}

double pairwiseDifferenceMedian(const std::vector<double>& x, const std::vector<double>& y) {
    if (x.empty() || y.empty()) throw std::invalid_argument("pairwise difference median of an empty list");
    std::vector<double> a = x, b = y;
    std::sort(a.begin(), a.end());
    // Descending order makes a[i] - b[j] grow with j, as the selection requires.
    std::sort(b.begin(), b.end(), std::greater<double>());
    const uint64_t count = static_cast<uint64_t>(a.size()) * b.size();
    if (count % 2 == 1) return selectPairDifference(a, b, (count - 1) / 2);
    // An even count averages the two middle ranks. For x = {1, 4} and y = {1, 2} the differences
    // are -1, 0, 2, 3; ranks 2 and 1 give 2 and 0, and the median is 1.
    const double upper = selectPairDifference(a, b, count / 2);
    const double lower = selectPairDifference(a, b, count / 2 - 1);
    return (lower + upper) * 0.5;
}

std::pair<double, double> shiftWeights(const std::vector<double>& x, const std::vector<double>& m,
                                       const std::vector<double>& y) {
    const double b = pairwiseDifferenceMedian(x, m);
    const double c = pairwiseDifferenceMedian(m, y);
    // Two zero shifts would make the division below 0 / 0.
    if (b == 0 && c == 0) return {0.5, 0.5};
    // Here the middle lies between its neighbours, and the nearer one gets the larger weight: b =
    // 0.3 and c = 0.1 give 0.25 left and 0.75 right.
    if (b * c >= 0) return {std::fabs(c / (b + c)), std::fabs(b / (b + c))};
    // With opposite signs the middle is above or below both neighbours, and b + c could cancel to
    // 0. The side with the smaller shift takes all the weight; equal sizes go right.
    return std::fabs(c) > std::fabs(b) ? std::make_pair(1.0, 0.0) : std::make_pair(0.0, 1.0);
}

std::pair<double, double> snpWeights(const AllelicFraction& af, const JointSegment& left, const JointSegment& middle,
                                     const JointSegment& right) {
    // Negative weights stay under the 0.55 threshold of mergeWeights, so the next kind of evidence
    // is tried.
    if (left.nSnps == 0 || middle.nSnps == 0 || right.nSnps == 0) return {-1, -1};
    std::vector<double> alt[3], inverse[3];
    const JointSegment* three[3] = {&left, &middle, &right};
    for (int k = 0; k < 3; ++k) {
        for (int j = three[k]->firstSnp; j < three[k]->endSnp; ++j) {
            const HetCount& h = af.sites[j];
            if (h.altCount + h.refCount == 0) throw std::runtime_error("Failed to estimate Alt allele fraction.");
            alt[k].push_back(static_cast<double>(h.altCount) / (h.altCount + h.refCount));
            inverse[k].push_back(1 / af.estimateCache[j]);
        }
    }
    if (alt[0].size() >= 2 && alt[1].size() >= 2 && alt[2].size() >= 2) {
        const double e1 = kolmogorovSmirnovStatistic(alt[0], alt[1]);
        const double e2 = kolmogorovSmirnovStatistic(alt[1], alt[2]);
        if (e1 < 1e-8 && e2 < 1e-8) return {0.5, 0.5};
        // Distances within 0.05 of each other, or both at 0.95 or more, do not settle the side
        // here; the median shift of the inverse estimates does.
        if (std::fabs(e1 - e2) > 0.05 && (e1 < 0.95 || e2 < 0.95)) {
            const double nL = static_cast<double>(alt[0].size()), nM = static_cast<double>(alt[1].size()),
                         nR = static_cast<double>(alt[2].size());
            // The square root scales each distance by its sample sizes. With 8 sites in each
            // segment the factor is 2, so distances 0.2 and 0.6 become 0.4 and 1.2, and the left
            // weight is 1.2 / 1.6 = 0.75.
            const double s1 = e1 * std::sqrt(nL * nM / (nL + nM)), s2 = e2 * std::sqrt(nM * nR / (nM + nR));
            return {s2 / (s1 + s2), s1 / (s1 + s2)};
        }
    }
    return shiftWeights(inverse[0], inverse[1], inverse[2]);
}

std::pair<double, double> copyRatioWeights(const JointSegment& left, const JointSegment& middle,
                                           const JointSegment& right) {
    if (left.nTargets == 0 || middle.nTargets == 0 || right.nTargets == 0) return {-1, -1};
    auto values = [](const JointSegment& s) {
        return std::vector<double>(s.cnvOwner->signal.begin() + s.firstTarget, s.cnvOwner->signal.begin() + s.endTarget);
    };
    return shiftWeights(values(left), values(middle), values(right));
}

std::pair<double, double> mergeWeights(const AllelicFraction& af, const JointSegment& left, const JointSegment& middle,
                                       const JointSegment& right) {
    auto w = snpWeights(af, left, middle, right);
    if (std::max(w.first, w.second) > 0.55) return w;
    w = copyRatioWeights(left, middle, right);
    if (std::max(w.first, w.second) > 0.55) return w;
    // Adding 1 keeps the total above 0 when the segments touch. The arithmetic is unsigned, so the
    // three must be in order without overlap. Gaps of 11 and 33 give the left side 33 / 44 = 0.75.
    const uint32_t gL = middle.start - left.end + 1, gR = right.start - middle.end + 1;
    const double total = static_cast<double>(gL) + gR;
    return {gR / total, gL / total};
}

namespace {

// Joins list[d] into its left or right neighbour by the weights; true when it went left.
bool decideSide(AllelicFraction& af, std::vector<JointSegment>& list, size_t d) {
    const auto [l, r] = mergeWeights(af, list[d - 1], list[d], list[d + 1]);
    const bool left = l > r ? true : r > l ? false : af.tieBreak.nextBool();
    if (left)
        list[d - 1] = JointSegment::merge(list[d - 1], list[d]);
    else
        list[d + 1] = JointSegment::merge(list[d], list[d + 1]);
    list.erase(list.begin() + static_cast<long>(d));
    return left;
}

void printList(const char* title, const std::vector<JointSegment>& list) {
    std::fputs(title, stderr);
    for (size_t i = 0; i < list.size(); ++i)
        std::fprintf(stderr, "%u: %s %u -> %u\n", static_cast<unsigned>(i + 1), list[i].contig.c_str(), list[i].start,
                     list[i].end);
}

// A change of the active segment of one segmentation: segment is the one that begins here, or null
// where one ends and no other follows at once.
struct Breakpoint {
    std::string contig;
    uint32_t position;
    bool copyRatio;
    bool isStart;
    const Subsegment* segment;
};

void addBreakpoints(std::vector<Breakpoint>& out, const Segments& segs, bool copyRatio, std::set<std::string>* keys) {
    const std::string* lastContig = nullptr;
    for (const auto& s : segs.segments) {
        if (s->end <= s->start) continue;
        const uint32_t start = segs.targets[s->start]->start;
        // An allele-fraction segment ends one base after the start of its last site, whatever end
        // that target has.
        const uint32_t end = copyRatio ? segs.targets[s->end - 1]->end : segs.targets[s->end - 1]->start + 1;
        // Adjoining segments share one breakpoint: the end just added becomes the start of the
        // next segment. lastContig is null at first, so a second call cannot alter the last
        // breakpoint of the other segmentation.
        if (lastContig && *lastContig == s->contig && !out.empty() && out.back().position == start) {
            out.back().isStart = true;
            out.back().segment = s.get();
        } else {
            out.push_back({s->contig, start, copyRatio, true, s.get()});
        }
        out.push_back({s->contig, end, copyRatio, false, nullptr});
        lastContig = &s->contig;
        if (keys) keys->insert(s->contig + ":" + std::to_string(start) + ":" + std::to_string(end));
    }
}

}  // namespace

std::vector<JointSegment> mergeSnpAndCnvSegments(AllelicFraction& af, const Segments& copyRatio) {
    std::vector<Breakpoint> points;
    std::set<std::string> keys;
    addBreakpoints(points, copyRatio, true, &keys);
    addBreakpoints(points, *af.segmentation, false, nullptr);
    // At one contig and position the copy-ratio breakpoints stay before the allele-fraction ones;
    // the walk applies all of them before the next piece starts.
    std::stable_sort(points.begin(), points.end(), [](const Breakpoint& a, const Breakpoint& b) {
        if (a.contig != b.contig) return a.contig < b.contig;
        return a.position < b.position;
    });
    const Subsegment* activeCr = nullptr;
    const Subsegment* activeAf = nullptr;
    std::vector<JointSegment> out;
    for (size_t u = 0; u + 1 < points.size(); ++u) {
        const Breakpoint& a = points[u];
        const Breakpoint& b = points[u + 1];
        if (a.contig != b.contig) continue;
        (a.copyRatio ? activeCr : activeAf) = a.segment;
        // No bases lie between two breakpoints at one position, so no piece is made.
        if (a.position == b.position) {
            (b.copyRatio ? activeCr : activeAf) = b.segment;
            continue;
        }
        if (!activeCr && !activeAf) continue;
        JointSegment piece(a.contig, a.position, b.position, activeCr, activeAf);
        if (piece.nTargets == 0 && piece.nSnps == 0) continue;
        // Copy-ratio ends that reach past the het sites are joined to the piece beside them. With
        // copy ratio over 100-900 and allele fraction over 200-801, the pieces 100-200 and
        // 801-900, if they hold targets, join 200-801 instead of standing alone.
        if (activeCr && !activeAf) {
            if (!a.copyRatio && b.copyRatio && !b.isStart && !out.empty()) {
                out.back() = JointSegment::merge(out.back(), piece);
                continue;
            }
            if (a.copyRatio && !b.copyRatio && u + 2 < points.size() && points[u + 2].contig == b.contig &&
                points[u + 2].position != b.position && b.isStart) {
                JointSegment piece2(a.contig, b.position, points[u + 2].position, activeCr, b.segment);
                // The extra step of u passes over this allele-fraction start, so it has to be made
                // active by hand.
                activeAf = b.segment;
                out.push_back(JointSegment::merge(piece, piece2));
                ++u;
                continue;
            }
        }
        out.push_back(piece);
    }
    if (af.debugLevel != 0) printList("Merged segments:", out);
    // A middle without SNPs is kept if its bounds are those of a whole copy-ratio segment. After a
    // join to the left the walk steps back, because the joined piece has new bounds and
    // neighbours; after a join to the right it is already at u.
    for (size_t u = 1; u + 1 < out.size();) {
        const JointSegment& m = out[u];
        const bool oneContig = out[u - 1].contig == m.contig && out[u + 1].contig == m.contig;
        if (oneContig && m.nSnps == 0 &&
            !keys.count(m.contig + ":" + std::to_string(m.start) + ":" + std::to_string(m.end))) {
            if (decideSide(af, out, u))
                u = std::max<size_t>(1, u - 1);
            continue;
        }
        ++u;
    }
    if (af.debugLevel != 0) printList("Merged segments after removing spurious middles:", out);
    return out;
}

std::vector<JointSegment> mergeSmallSegments(AllelicFraction& af, std::vector<JointSegment> list, int minimumTargets) {
    // d moves on only when the segment is large enough or alone on its contig; after a join the
    // same index is tested again, so a segment that is still small goes on merging.
    for (size_t d = 0; d < list.size();) {
        const bool small = list[d].nTargets < minimumTargets;
        const bool hasLeft = d > 0 && list[d - 1].contig == list[d].contig;
        const bool hasRight = d + 1 < list.size() && list[d + 1].contig == list[d].contig;
        if (!small || (!hasLeft && !hasRight)) {
            ++d;
        } else if (hasLeft && hasRight) {
            if (decideSide(af, list, d)) --d;
        } else if (hasLeft) {
            // The left neighbour has already passed the size test, so d may stay on the segment
            // that follows.
            list[d - 1] = JointSegment::merge(list[d - 1], list[d]);
            list.erase(list.begin() + static_cast<long>(d));
        } else {
            list[d + 1] = JointSegment::merge(list[d], list[d + 1]);
            list.erase(list.begin() + static_cast<long>(d));
        }
    }
    if (af.debugLevel != 0) printList("After merging small segments:", list);
    return list;
}
