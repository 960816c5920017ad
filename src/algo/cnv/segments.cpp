/*
 * Splits a per-target signal into segments of equal level by circular binary segmentation, then
 * gives each segment a linear mean and a gain, loss or neutral call. The order is setParameters(),
 * prepare(), segment(), callSegments() and, if wanted, mergeNeutralSegments(). Segments are
 * half-open index ranges into the shared signal, which stays parallel to the targets. Their own
 * value copies get centred during the search, so undo steps, means and calls read the signal
 * instead. All random draws come from one generator, so the order in which contigs and pieces are
 * processed is part of the result.
 */
#include "algo/cnv/segments.h"

#include <boost/math/distributions/normal.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>

#include "algo/cnv/arc_statistics.h"
#include "algo/cnv/arc_tests.h"
#include "algo/cnv/boundary_table.h"
#include "algo/cnv/cnv_parallel.h"
#include "algo/cnv/order_stats.h"
#include "base/err_fmt.h"

namespace {
// Permutation tests in batches of kFirstBatch, 2 kFirstBatch, ... kLastBatch permutations; a
// batch goes to the pool in tasks of at least kValuesPerTask values shuffled and searched (about
// a tenth of a millisecond), when it makes two or more of them.
constexpr int kFirstBatch = 32;
constexpr int kLastBatch = 2048;
constexpr size_t kValuesPerTask = 1 << 15;

// The steady clock has an arbitrary origin: only differences between two calls mean anything.
double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

// The range is 0-based with end exclusive. The owner is kept as a plain pointer and read again by
// setRange(), so it must outlive the segment.
Subsegment::Subsegment(const std::string& contig, int start, int end, const Segments* owner)
    : contig(contig), owner(owner), start(start), end(end), count(end - start) {
    // A table read without a signal, or a joint segment without sites, has no values to copy.
    if (start >= 0 && start <= end && static_cast<size_t>(end) <= owner->signal.size())
        values.assign(owner->signal.begin() + start, owner->signal.begin() + end);
}

Subsegment::Subsegment(const Subsegment& other, int start, int end) : Subsegment(other.contig, start, end, other.owner) {}

// Growing the range or moving its start reloads raw values from the signal, while shortening it at
// the end keeps the present values, which segmentRecord() may have centred. Both are fine for the
// search, which subtracts the mean again at each level, but values must not be taken for signal
// levels.
void Subsegment::setRange(int newStart, int newEnd) {
    if (newEnd > end || newStart != start)
        values.assign(owner->signal.begin() + newStart, owner->signal.begin() + newEnd);
    else
        values.resize(newEnd - newStart);
    start = newStart;
    end = newEnd;
    count = newEnd - newStart;
}

void Subsegment::shuffle(const std::vector<double>* source, MTRandom& random) {
    // Starting every permutation from the same source order makes its outcome depend on the
    // generator state alone. permutationTest() relies on this to give the same answer in parallel
    // as in sequence. Without a source the current order is shuffled further.
    if (source && source != &values) values.assign(source->begin(), source->end());
    shuffleValues(values.data(), static_cast<int>(values.size()), random);
}

Segments::Segments(const std::vector<NamedInterval*>& targets, const double* source)
    : count(static_cast<int>(targets.size())), targets(targets) {
    // The source must hold one value per target. Without it the signal stays empty, and segments
    // built on it carry a range but no values.
    if (source) signal.assign(source, source + count);
}

Segments::~Segments() = default;

// The stopping boundary and the trimmed deviation are computed in prepare() and kept, so a change
// made after it would leave them at the old settings.
void Segments::setParameters(int minWidth, int nperm, int kmax, int nmin, const std::string& undoMode, double alpha,
                             double eta, double trim, double undoPrune, double undoSD) {
    this->minWidth = minWidth;
    this->nperm = nperm;
    this->kmax = kmax;
    this->nmin = nmin;
    this->undoMode = undoMode;
    this->alpha = alpha;
    this->eta = eta;
    this->trim = trim;
    this->undoPrune = undoPrune;
    // The fraction is cut off, so 2.9 deviations act as 2.
    this->undoSD = static_cast<int>(undoSD);
}

void Segments::prepare(bool smooth, bool log2Transform) {
    if (minWidth < 1 || nperm < 1 || kmax < 1 || !(alpha >= 0 && alpha <= 1) || !(eta > 0 && eta < 1))
        throw std::invalid_argument(name + ": the segmentation needs min_target_per_segment, nperm and kmax of at "
                                           "least 1 and alpha between 0 and 1.");
    // Values that are zero, negative or NaN have no usable logarithm, so their targets are dropped
    // together with them. From then on segment indices refer to the shortened target list, not to
    // the one the caller passed.
    if (log2Transform) {
        const int positive = static_cast<int>(std::count_if(signal.begin(), signal.end(), [](double v) { return v > 0; }));
        if (positive == count) {
            for (double& v : signal) v = std::log2(v);
        } else {
            std::vector<double> kept;
            std::vector<NamedInterval*> keptTargets;
            for (int i = 0; i < count; ++i)
                if (signal[i] > 0) {
                    kept.push_back(std::log2(signal[i]));
                    keptTargets.push_back(targets[i]);
                }
            signal.swap(kept);
            targets.swap(keptTargets);
            count = positive;
        }
    }
    // This runs after the transform because an infinite input is greater than 0 and survives it.
    // One such value would spoil every sum and mean of its contig.
    for (int i = 0; i < count; ++i)
        if (!std::isfinite(signal[i]))
            throw std::invalid_argument(err_fmt("%s: the signal of target %s:%u-%u is not a finite number (%g).\n",
                                                name.c_str(), targets[i]->contig, targets[i]->start + 1,
                                                targets[i]->end, signal[i]));
    // The order matters: smoothing needs the contig runs to stay within a contig, and the
    // deviation used by sdUndo() is measured on the smoothed signal.
    buildContigRuns();
    if (smooth) smoothOutliers();
    trimmedSD = trimmedStandardDeviation(trim);
    boundary = boundaryTable(nperm, alpha, eta);
}

void Segments::buildContigRuns() {
    contigRuns.clear();
    std::set<std::string> seen;
    for (int i = 0; i < count; ++i) {
        const char* c = targets[i]->contig;
        if (!contigRuns.empty() && contigRuns.back().contig == c) {
            ++contigRuns.back().count;
            continue;
        }
        // Segments are kept per contig name: a contig met twice would lose or repeat probes.
        if (!seen.insert(c).second)
            throw std::invalid_argument(err_fmt("%s: the targets of contig %s are not consecutive.\n", name.c_str(), c));
        contigRuns.push_back({c, 1});
    }
    // With no targets left, one empty run keeps the later steps going: segment() then yields a
    // single segment without probes, whose mean is NaN and whose call is 0.
    if (contigRuns.empty()) contigRuns.push_back({"", 0});
}

// Estimates the noise from differences between neighbouring probes, so level shifts touch only a
// few terms, and these large ones tend to fall into the trimmed share. A negative t stands for the
// configured trim.
double Segments::trimmedStandardDeviation(double t) const {
    if (t < 0) t = trim;
    const boost::math::normal_distribution<double> normal;
    const double z = boost::math::quantile(normal, 1 - t);
    double area = 0;
    for (int k = 0; k < 10000; ++k) {
        // Midpoint rule with 10000 cells over [-z, z]: the sum gives the variance of a normal
        // distribution cut at its t quantiles. Its inverse f makes up for the spread lost by
        // trimming; for t = 0.025, z is about 1.96 and f about 1.32.
        const double u = -z + (2 * k + 1) * z / 10000;
        area += boost::math::pdf(normal, u) * u * u / (1 - 2 * t);
    }
    const double f = 1 / (area * 2 * z / 10000);
    const int n = count;
    // With 101 probes and t = 0.025 there are 100 differences, of which the 95 smallest are kept.
    const int nkeep = n < 2 ? 0 : static_cast<int>(std::round((n - 1) * (1 - 2 * t)));
    // No difference to measure (a signal of one probe): no spread.
    if (nkeep <= 0) return 0;
    std::vector<double> d(n - 1);
    for (int i = 0; i + 1 < n; ++i) d[i] = std::abs(signal[i + 1] - signal[i]);
    std::sort(d.begin(), d.end());
    double sum = 0;
    // The factor 0.5 is there because the difference of two independent probes has twice the
    // variance of one.
    for (int i = 0; i < nkeep && i < n - 1; ++i) sum += d[i] * d[i] * (0.5 / nkeep);
    return std::sqrt(f * sum);
}

void Segments::smoothOutliers() {
    const double s = trimmedStandardDeviation(0.025);
    const double oSD = outlierSDScale * s, sSD = smoothSDScale * s;
    const int k = smoothRegion;
    // Results go to a copy, so that each probe is judged against unsmoothed neighbours and the
    // outcome does not depend on the direction of the loop.
    std::vector<double> out(signal);
    std::vector<double> hood;
    int lo = 0;
    for (const ContigRun& run : contigRuns) {
        const int hi = lo + run.count;
        for (int i = lo; i < hi; ++i) {
            const int from = std::max(lo, i - k), to = std::min(hi - 1, i + k);
            double up = 100 * oSD, down = 100 * oSD;
            bool outlier = true;
            for (int j = from; j <= to && outlier; ++j) {
                if (j == i) continue;
                const double d = signal[i] - signal[j];
                if (std::abs(d) <= oSD) outlier = false;
                // up stays positive only when the probe lies above all its neighbours, down only
                // when it lies below them all. With neighbours 0, 0.1 and -0.1, a probe at 1 gets
                // up = 0.9 and down = -1.1; if oSD is 0.4 it is pulled to the local median plus
                // sSD.
                up = std::min(up, d);
                down = std::min(down, -d);
            }
            // One neighbour within oSD clears the probe, and so does having neighbours on both
            // sides of it.
            if (!outlier || (up <= 0 && down <= 0)) continue;
            hood.assign(signal.begin() + from, signal.begin() + to + 1);
            const double m = median(hood.data(), static_cast<int>(hood.size()), true);
            if (up > 0) out[i] = m + sSD;
            if (down > 0) out[i] = m - sSD;
        }
        lo = hi;
    }
    signal.swap(out);
}

void Segments::segment() {
    if (!random) {
        if (!ownRandom) ownRandom = std::make_unique<MTRandom>(25);
        random = ownRandom.get();
    }
    if (!boundary) boundary = boundaryTable(nperm, alpha, eta);
    std::vector<int> first(contigRuns.size());
    // Start index of each run in the signal, taken in target order before sorting: runs of 5, 3
    // and 4 probes start at 0, 5 and 8.
    for (size_t r = 1; r < contigRuns.size(); ++r) first[r] = first[r - 1] + contigRuns[r - 1].count;
    std::vector<size_t> order(contigRuns.size());
    std::iota(order.begin(), order.end(), 0);
    // Contigs are worked through in string order of their names ("chr10" before "chr2"), so the
    // draws each one gets do not depend on the order of the contigs in the targets. The segments
    // are put back in target order afterwards.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return contigRuns[a].contig < contigRuns[b].contig; });
    random->reseed(-1);
    std::map<std::string, List> kept;
    for (size_t r : order) {
        const ContigRun& run = contigRuns[r];
        const double t0 = nowSeconds();
        if (debugLevel != 0) std::fprintf(stderr, "Perform segmentation on contig %s.\n", run.contig.c_str());
        List list = segmentRecord(std::make_unique<Subsegment>(run.contig, first[r], first[r] + run.count, this));
        if (undoMode == "prune") pruneUndo(list);
        else if (undoMode == "sdundo") sdUndo(list);
        if (debugLevel != 0)
            std::fprintf(stderr, "Contig %s: number of segments: %lu.\n", run.contig.c_str(), (unsigned long)list.size());
        if (progress)
            std::fprintf(stderr, "%s: contig %s segmented: %d probes, %lu segments (%.2f s)\n", name.c_str(),
                         run.contig.c_str(), run.count, (unsigned long)list.size(), nowSeconds() - t0);
        kept.emplace(run.contig, std::move(list));
    }
    segments.clear();
    for (const ContigRun& run : contigRuns)
        for (auto& s : kept[run.contig]) segments.push_back(std::move(s));
    computeMeans();
    if (debugLevel != 0) std::fprintf(stderr, "Total number of segments: %lu.\n", (unsigned long)segments.size());
}

// Returns the segments of r from left to right, covering its range without gaps. It finds the arc
// that differs most from the rest, tests it, tests its two edges, and calls itself on the pieces.
// Pieces are segmented from right to left and joined from left to right; changing that order would
// change which random draws each one gets.
Segments::List Segments::segmentRecord(std::unique_ptr<Subsegment> r) {
    if (debugLevel != 0)
        std::fprintf(stderr, "Performing segmentation on segment from %d to %d (%d probes).\n", r->start, r->end, r->count);
    List out;
    // A split needs minWidth probes on both sides, so anything shorter than twice that is final.
    if (r->count < 2 * minWidth) {
        out.push_back(std::move(r));
        return out;
    }
    double total = 0;
    for (double v : r->values) total += v;
    const double mean = total / r->count;
    r->tss = 0;
    for (double& v : r->values) {
        v -= mean;
        r->tss += v * v;
    }
    r->hybrid = method == "hybrid" && nmin < r->count;
    // Share of the range taken by the shortest arc that the permutations do not cover: kmax 25 on
    // 1000 probes gives 0.026. Longer arcs are left to the tail decision.
    if (r->hybrid) r->delta = (kmax + 1.0) / r->count;

    const MaxArc arc = maxArcStatistic(r->values.data(), r->count, r->tss, minWidth);
    // The arc covers positions i + 1 to j. With r starting at 100, i = 9 and j = 19, f is [110,
    // 120), ten probes.
    auto f = std::make_unique<Subsegment>(r->contig, r->start + arc.i + 1, r->start + arc.j + 1, this);
    f->values.assign(r->values.begin() + arc.i + 1, r->values.begin() + arc.j + 1);
    const double b = std::sqrt(arc.statistic);
    auto keepWhole = [&] {
        out.push_back(std::move(r));
        return std::move(out);
    };
    // The negated comparison also keeps the range whole when the statistic is NaN.
    if (!(b > 0.1)) return keepWhole();
    // The small reduction lets a permutation that ties with the observed arc count as reaching it
    // despite rounding.
    f->statistic = 0.99999 * arc.statistic;
    // A very strong arc with at least ten probes both inside and outside it is accepted without
    // permutations. A strong arc of nine probes still goes through the test.
    const bool obvious = b >= 7 && std::min(f->count, r->count - f->count) >= 10;
    if (!obvious) {
        bool accepted;
        if (r->hybrid) {
            const TailDecision tail = tailDecision(b, r->count, r->delta, r->ngrid, r->tol, alpha, nperm, pool);
            if (tail.reject) return keepWhole();
            accepted = permutationTest(*r, *f, tail.nrejc, true);
        } else {
            // The allowance of permutations that may reach the observed statistic: 10000 at alpha
            // 0.01 allows 100.
            accepted = permutationTest(*r, *f, static_cast<int>(nperm * alpha), false);
        }
        if (!accepted) return keepWhole();
    }
    auto append = [&](List&& part) {
        for (auto& s : part) out.push_back(std::move(s));
    };
    auto newSegment = [&](int from, int to) {
        if (debugLevel != 0) std::fprintf(stderr, "Identified new segment: %d -> %d.\n", from, to);
    };
    // The arc runs to the end of the range, so there is one edge only and the accepted test
    // already covers it. r has to be shortened before f is moved away, as it reads f's start.
    if (f->end == r->end) {
        r->setRange(r->start, f->start);
        List right = segmentRecord(std::move(f));
        append(segmentRecord(std::move(r)));
        append(std::move(right));
        return out;
    }
    const int rStart = r->start, rEnd = r->end, fStart = f->start, fEnd = f->end;
    // p1 compares the left flank with the arc, p2 the arc with the right flank. An edge stays only
    // if its p-value is at most alpha, so an accepted arc may give three pieces, two or none. Both
    // tests draw from the shared generator and run every time, in this order.
    const double p1 = twoSamplePValue(r->values.data(), fStart - rStart, f->count, nperm, *random);
    const double p2 = twoSamplePValue(r->values.data() + (fStart - rStart), f->count, rEnd - fEnd, nperm, *random);
    if (p2 <= alpha) {
        auto g = std::make_unique<Subsegment>(*f, fEnd, rEnd);
        newSegment(fEnd, rEnd);
        List right = segmentRecord(std::move(g));
        if (p1 <= alpha) {
            newSegment(rStart, fStart);
            newSegment(fStart, fEnd);
            r->setRange(rStart, fStart);
            List middle = segmentRecord(std::move(f));
            append(segmentRecord(std::move(r)));
            append(std::move(middle));
        } else {
            newSegment(rStart, fEnd);
            // Only the right edge holds: the arc joins the left flank, and f is no longer needed.
            r->setRange(rStart, fEnd);
            f.reset();
            append(segmentRecord(std::move(r)));
        }
        append(std::move(right));
        return out;
    }
    if (p1 <= alpha) {
        newSegment(fStart, rEnd);
        newSegment(rStart, fStart);
        // Only the left edge holds: the arc takes in the right flank. This grows f, so its values
        // are reloaded from the signal.
        f->setRange(fStart, rEnd);
        r->setRange(rStart, fStart);
        List right = segmentRecord(std::move(f));
        append(segmentRecord(std::move(r)));
        append(std::move(right));
        return out;
    }
    return keepWhole();
}

// Returns true when the split stands. Permutations of r are counted when their best arc reaches
// f's statistic; more than nrejc of them reject the split, and reaching the stopping boundary
// accepts it early.
bool Segments::permutationTest(Subsegment& r, const Subsegment& f, int nrejc, bool hybrid) {
    const std::vector<int>& bdry = *boundary;
    // The boundary table is triangular: the row for allowance nrejc has nrejc + 1 entries, one per
    // count of hits so far. Allowance 100 starts at 5050 and ends at 5150. The rejection check
    // comes before the lookup, so k cannot run into the next row.
    size_t k = static_cast<size_t>(nrejc) * (nrejc + 1) / 2;
    int nrej = 0;
    const char* mode = hybrid ? "Hybrid" : "Brute-force";
    auto exceeds = [&](const double* values) {
        return hybrid ? maxShortArcStatistic(values, r.count, r.tss, minWidth, kmax) >= f.statistic
                      : maxArcStatisticReaches(values, r.count, r.tss, minWidth, f.statistic);
    };
    // The rules after permutation np: nonzero when they settle the test (1 accepts, -1 rejects).
    auto settle = [&](int np, bool exceeded) {
        if (exceeded) {
            ++nrej;
            ++k;
        }
        if (nrej > nrejc) {
            if (debugLevel == 2) std::fprintf(stderr, "nrej reached %d with np = %d in %s mode.\n", nrejc, np, mode);
            return -1;
        }
        // The table holds the rows of every allowance these settings can give.
        if (k >= bdry.size()) throw std::logic_error("segmentation: stopping boundary row missing");
        // np counts from 0, so np + 1 permutations are done at this point.
        if (np + 1 >= bdry[k]) {
            if (debugLevel == 2) std::fprintf(stderr, "seg bdry reached %d with np = %d in %s mode.\n", bdry[k], np, mode);
            return 1;
        }
        return 0;
    };
    // Sequentially where the pool cannot help; otherwise in batches that start small, since many
    // tests end within a few hundred permutations, and double while a test goes on.
    const int n = r.count;
    const size_t workers = runsParallel(pool) ? pool->worker_count() : 1;
    std::vector<double> work;
    // One byte per permutation, not a vector of bool, whose packed bits could not be written from
    // several threads at once.
    std::vector<char> hits;
    std::vector<MTRandom> starts;
    Subsegment w(r);
    int batch = kFirstBatch;
    for (int np = 0; np < nperm;) {
        const int m = std::min(batch, nperm - np);
        batch = std::min(2 * batch, kLastBatch);
        // Tasks of less work than this cost more to hand over than they save.
        const size_t tasks = std::min<size_t>(workers, static_cast<size_t>(m) * n / kValuesPerTask);
        if (tasks < 2) {
            for (const int end = np + m; np < end; ++np) {
                w.shuffle(&r.values, *random);
                if (const int verdict = settle(np, exceeds(w.values.data()))) return verdict > 0;
            }
            continue;
        }
        // Each task draws its share of the batch in order from its own copy of the generator,
        // moved on to where that share starts (a shuffle draws once per value); the rules are then
        // applied in order. When the test ends inside the batch the generator is put where the
        // sequential test leaves it: the batch's start moved on by the permutations used.
        const MTRandom atStart = *random;
        starts.assign(tasks, atStart);
        for (size_t t = 0; t < tasks; ++t) {
            starts[t] = *random;
            // The shares differ by at most one permutation: 32 over 3 tasks is 10, 11 and 11.
            // After the loop the generator stands at the end of the batch, where the next batch
            // begins.
            random->skip(static_cast<uint64_t>(m * (t + 1) / tasks - m * t / tasks) * n);
        }
        work.resize(tasks * static_cast<size_t>(n));
        hits.assign(m, 0);
        forEachChunk(pool, tasks, [&](size_t t) {
            double* values = work.data() + t * n;
            for (int q = static_cast<int>(m * t / tasks); q < static_cast<int>(m * (t + 1) / tasks); ++q) {
                std::copy(r.values.begin(), r.values.begin() + n, values);
                shuffleValues(values, n, starts[t]);
                hits[q] = exceeds(values);
            }
        });
        // Hits found beyond the deciding permutation are ignored, just as a sequential run would
        // never have drawn them.
        for (int q = 0; q < m; ++q) {
            if (const int verdict = settle(np + q, hits[q] != 0)) {
                *random = atStart;
                random->skip(static_cast<uint64_t>(q + 1) * n);
                return verdict > 0;
            }
        }
        np += m;
    }
    // All permutations were used without exceeding the allowance.
    return true;
}

// Works on the adjacent segments of one contig and weighs merging k + 1 neighbours by the residual
// sum of squares it would leave.
void Segments::pruneUndo(List& list) const {
    const size_t n = list.size();
    if (n < 2) return;
    double ssq = 0;
    for (int i = list.front()->start; i < list.back()->end; ++i) ssq += signal[i] * signal[i];
    double rss = ssq;
    for (auto& s : list) {
        s->sum = 0;
        for (int i = s->start; i < s->end; ++i) s->sum += signal[i];
        // The residual is the sum of squares less sum²/count per segment. For (1, 2) and (5, 6)
        // that is 66 - 4.5 - 60.5 = 1; merged into one it would be 66 - 14²/4 = 17.
        rss -= s->sum * s->sum / s->count;
    }
    int bestIndex = -1, bestK = 0;
    for (size_t k = 1; k < n; ++k) {
        double best = (2 * undoPrune + 1) * rss;
        for (size_t s = 0; s + k < n; ++s) {
            double r = ssq, mergedSum = 0;
            int mergedCount = 0;
            for (size_t q = 0; q < n; ++q) {
                if (q >= s && q <= s + k) {
                    mergedSum += list[q]->sum;
                    mergedCount += list[q]->count;
                    if (q == s + k) r -= mergedSum * mergedSum / mergedCount;
                } else {
                    r -= list[q]->sum * list[q]->sum / list[q]->count;
                }
            }
            if (r < best) {
                best = r;
                bestIndex = static_cast<int>(s);
                bestK = static_cast<int>(k);
            }
        }
        if (best / rss > 1 + undoPrune) {
            if (bestIndex == -1) return;
            if (debugLevel != 0) std::fprintf(stderr, "Skip segments %d - %d.\n", bestIndex + 1, bestIndex + bestK);
            list[bestIndex]->setRange(list[bestIndex]->start, list[bestIndex + bestK]->end);
            list.erase(list.begin() + bestIndex + 1, list.begin() + bestIndex + bestK + 1);
            return;
        }
    }
}

// Repeatedly merges the two neighbours with the closest medians until every remaining step is at
// least undoSD trimmed deviations high. With undoSD 3 and a deviation of 0.1, medians 0, 0.2 and
// 0.9 lose the first split.
void Segments::sdUndo(List& list) const {
    const double thr = undoSD * trimmedSD;
    if (list.size() < 2) return;
    auto medianOf = [&](Subsegment& s) {
        // The median works on a copy, so the signal keeps its probe order.
        std::vector<double> v(signal.begin() + s.start, signal.begin() + s.end);
        s.median = median(v.data(), s.count, true);
    };
    for (auto& s : list) medianOf(*s);
    while (list.size() > 1) {
        size_t at = 0;
        double smallest = INFINITY;
        for (size_t i = 0; i + 1 < list.size(); ++i) {
            const double d = std::abs(list[i]->median - list[i + 1]->median);
            if (d < smallest) {
                smallest = d;
                at = i;
            }
        }
        // A threshold of 0, as from a signal without spread, merges nothing.
        if (!(smallest < thr)) return;
        list[at]->setRange(list[at]->start, list[at + 1]->end);
        // The merged median has to be fresh before the next pass, since it may bring the segment
        // closer to a neighbour or further away.
        medianOf(*list[at]);
        list.erase(list.begin() + at + 1);
    }
}

// Averages the signal as log2 values and converts back, which gives a geometric mean on the linear
// scale: log2 values 1 and 3 give 4.
void Segments::computeMeans() {
    for (auto& s : segments) {
        double total = 0;
        for (int i = s->start; i < s->end; ++i) total += signal[i];
        s->mean = std::pow(2.0, total / s->count);
    }
}

// Measures the noise of presumably neutral probes, then calls each segment by its log2 mean
// against it. Needs the means from computeMeans().
void Segments::callSegments(double outlierCutoff, double neutralThreshold) {
    std::vector<double> neutral;
    for (const auto& s : segments)
        if (!(std::log2(s->mean) >= outlierCutoff))
            neutral.insert(neutral.end(), signal.begin() + s->start, signal.begin() + s->end);
    const int n = static_cast<int>(neutral.size());
    double m = NAN;
    if (n > 0) m = std::accumulate(neutral.begin(), neutral.end(), 0.0) / n;
    const double sd = standardDeviation(neutral.data(), n);
    std::vector<double> kept;
    // neutralThreshold only decides which pooled values are kept; the calling threshold is the
    // plain deviation of those.
    for (double x : neutral)
        if (std::abs(x - m) < neutralThreshold * sd) kept.push_back(x);
    // With fewer than two values left there is no spread to measure: calls go by the sign alone
    // (one value would otherwise give NaN and call everything neutral).
    const double thr = kept.size() < 2 ? 0 : standardDeviation(kept.data(), static_cast<int>(kept.size()));
    if (debugLevel == 2) std::fprintf(stderr, "Neutral count %d with mean %g and variance %g.\n", n, m, sd);
    if (debugLevel != 0) std::fprintf(stderr, "Filtering threshold to call variant: %g.\n", thr);
    for (auto& s : segments) {
        const double lm = std::log2(s->mean);
        // The band is centred on 0, not on m. With thr 0.2 a mean of 0.8 (log2 about -0.32) is a
        // loss and 1.1 (about 0.14) is neutral.
        s->call = lm < -thr ? -1 : lm > thr ? 1 : 0;
    }
}

// Joins neighbouring neutral segments of the same contig. The index stays put after a merge, so a
// run of three or more collapses into its first segment.
void Segments::mergeNeutralSegments() {
    size_t i = 0;
    while (i + 1 < segments.size()) {
        Subsegment& a = *segments[i];
        const Subsegment& b = *segments[i + 1];
        if (a.contig == b.contig && a.call == 0 && b.call == 0) {
            a.values.insert(a.values.end(), b.values.begin(), b.values.end());
            a.end = b.end;
            a.count += b.count;
            // Erasing destroys b, so everything needed from it has been copied by now.
            segments.erase(segments.begin() + i + 1);
        } else {
            ++i;
        }
    }
}
