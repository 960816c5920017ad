// The hybrid-selection summary: derived columns of the totals and the two tables.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "algo/metrics/baitcapture.h"

namespace {

// A double as a default-formatted stream writes it: 6 significant digits, no trailing zeros.
std::string num(double v) {
    char buf[64];
    // For example 0.5 gives "0.5" and 1234567 gives "1.23457e+06", so 64 bytes are ample for the
    // result.
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Writes one stderr line per target that has depth, as contig:start-end:sum: and then the depth of
// each position. Starts are stored 0-based, hence the + 1.
void dumpDepths(const TargetMetric& m) {
    for (const auto& [contig, list] : *m.targetMap) {
        for (const NamedInterval& t : list) {
            // The depth map is keyed by the address of the interval, so the vectors in targetMap
            // must not be copied or reallocated between counting and this lookup.
            auto d = m.targetDepth.find(&t);
            if (d == m.targetDepth.end()) continue;
            int32_t sum = 0;
            // Added as unsigned because signed overflow would be undefined behaviour.
            for (int32_t x : d->second) sum = (int32_t)((uint32_t)sum + (uint32_t)x);
            if (sum <= 0) continue;
            std::string line = contig + ":" + std::to_string(t.start + 1) + "-" + std::to_string(t.end) + ":" +
                               std::to_string(sum) + ":";
            for (size_t i = 0; i < d->second.size(); ++i) {
                if (i) line += ", ";
                line += std::to_string(d->second[i]);
            }
            std::fprintf(stderr, "%s\n", line.c_str());
            std::fflush(stderr);
        }
    }
}

}  // namespace

// Makes one pass over the targets to fill the capped histogram, an exact histogram and the
// threshold counts, then derives the mean, the fold-80 penalty and the percentages from them.
void summarizeTargetCoverage(TargetMetric& m) {
    const int32_t cap = m.settings->coverageCap;
    // One bin for each depth from 0 to cap; the last one also takes every depth above the cap.
    m.depthHistogram.assign((size_t)cap + 1, 0);
    static const int kThresholds[8] = {1, 2, 10, 20, 30, 40, 50, 100};
    // Uncapped depth counts, needed for the percentile below. The vector grows when a depth goes
    // past its end.
    std::vector<int64_t> exact(1024, 0);
    int64_t targets = 0, zero = 0, territory = 0, covered = 0, reached[8] = {};
    double depthSum = 0;
    for (const auto& [contig, list] : *m.targetMap) {
        for (const NamedInterval& t : list) {
            ++targets;
            const int64_t len = (int64_t)t.end - (int64_t)t.start;
            territory += len;
            auto d = m.targetDepth.find(&t);
            bool any = false;
            if (d != m.targetDepth.end())
                for (int32_t x : d->second) any = any || x != 0;
            // A target without any depth adds its whole length to bin 0 of the capped histogram
            // but nothing to exact, so the percentile below covers only targets with some
            // coverage.
            if (!any) {
                ++zero;
                m.depthHistogram[0] += len;
                continue;
            }
            covered += len;
            for (int32_t x : d->second) {
                if ((size_t)x >= exact.size()) exact.resize((size_t)x + 1, 0);
                ++exact[(size_t)x];
                // With a cap of 200, a depth of 350 lands in bin 200 here while exact keeps it at
                // 350.
                ++m.depthHistogram[(size_t)std::min(x, cap)];
                depthSum += x;
                // The counts are cumulative: a depth of 25 raises those for 1, 2, 10 and 20.
                for (int k = 0; k < 8; ++k)
                    if (x >= kThresholds[k]) ++reached[k];
            }
        }
    }
    if (covered > 0) m.meanTargetCoverage = depthSum / (double)m.design->targetTerritory;
    int64_t n = 0;
    for (int64_t c : exact) n += c;
    // Number of positions that make up the lowest fifth. With n = 1000 the limit is 200; if depths
    // 0, 1 and 2 have 50, 100 and 80 positions, the running sum reaches 230 at depth 2 and the
    // penalty is the mean divided by 2.
    const int64_t limit = std::max<int64_t>(0, (int64_t)std::floor(0.2 * (double)n));
    // When depth 0 alone fills the lowest fifth, the percentile depth is 0 and cannot be a
    // divisor, so the penalty keeps its earlier value. With no positions at all, 0 < 0 fails as
    // well.
    if (exact[0] < limit) {
        int64_t run = exact[0];
        for (size_t i = 1; i < exact.size(); ++i) {
            run += exact[i];
            if (run >= limit) {
                m.fold80BasePenalty = m.meanTargetCoverage / (double)i;
                break;
            }
        }
    }
    if (m.loadedTargetCount > 0) m.zeroCvgTargetsPct = (double)zero / (double)targets;
    if (territory != 0)
        for (int k = 0; k < 8; ++k) m.pctTargetBases[k] = (double)reached[k] / (double)territory;
}

// Sorts the targets into bins by rounded GC percent and compares each bin's share of the coverage
// with its share of the territory. Only bins that got less than their share add to a dropout.
void computeGcDropout(TargetMetric& m) {
    int64_t territory[101] = {}, coverage[101] = {};
    for (const auto& [contig, list] : *m.targetMap) {
        auto gc = m.design->gcByContig.find(contig);
        for (size_t i = 0; i < list.size(); ++i) {
            const NamedInterval& t = list[i];
            // The GC list runs parallel to the contig's target list, so the index i must mean the
            // same target in both. A target without a value counts as 0.5 and goes to bin 50.
            const double f = gc != m.design->gcByContig.end() && i < gc->second.size() ? gc->second[i] : 0.5;
            const int b = (int)std::round(100.0 * f);
            if (b < 0 || b > 100) continue;
            territory[b] += t.end > t.start ? (int64_t)(t.end - t.start) : 0;
            auto d = m.targetDepth.find(&t);
            if (d != m.targetDepth.end())
                for (int32_t x : d->second) coverage[b] += x;
        }
    }
    double st = 0, sc = 0;
    for (int j = 0; j <= 100; ++j) {
        st += (double)territory[j];
        sc += (double)coverage[j];
    }
    for (int j = 0; j <= 100; ++j) {
        // A bin with 10% of the territory and 7% of the coverage gives -3 and adds 3 to a dropout.
        // Without any coverage the quotient is 0/0, a NaN, and the next line skips it.
        const double d = ((double)coverage[j] / sc - (double)territory[j] / st) * 100.0;
        if (std::isnan(d) || !(d < 0)) continue;
        // Bin 50 belongs to both sides and adds to both sums.
        if (j <= 50) m.atDropout += -d;
        if (j >= 50) m.gcDropout += -d;
    }
}

// Zero at the library size x for which n random draws are expected to give c distinct molecules.
// It is positive below that size and negative above it when n > c.
double libraryEquation(double x, double c, double n) { return c / x - 1 + std::exp(-n / x); }

// Expected unique pairs after sequencing multiplier times as many pairs, relative to the unique
// pairs seen now. It flattens towards librarySize / uniquePairs as the multiplier grows.
double uniquePairYield(double librarySize, double multiplier, double pairs, double uniquePairs) {
    return librarySize * (1 - std::exp(-(multiplier * pairs) / librarySize)) / uniquePairs;
}

// Solves libraryEquation by bisection, with x written as a multiple of the unique pairs. For 1000
// pairs of which 800 are unique, the result is about 2150.
int64_t hsLibrarySize(int64_t pairs, int64_t uniquePairs) {
    const double n = (double)pairs, c = (double)uniquePairs;
    // Without duplicates the equation has no finite root and the search for an upper bound would
    // have nothing to stop at, so 0 stands for no estimate.
    if (pairs - uniquePairs <= 0 || pairs <= 0) return 0;
    double M = 100;
    while (libraryEquation(M * c, c, n) >= 0) M *= 10;
    // At x = c the equation is exp(-n / c), which is positive, so 1 is a valid lower bound; the
    // loop above has raised M until the sign changed.
    double m = 1;
    // Forty halvings shrink a starting bracket of 99 to about 1e-10, far below one molecule after
    // scaling for usual counts.
    for (int i = 0; i < 40; ++i) {
        const double r = (m + M) / 2, u = libraryEquation(r * c, c, n);
        if (u == 0) break;
        if (u > 0) m = r;
        else M = r;
    }
    return (int64_t)(c * (m + M) / 2);
}

// Estimates how many aligned bases per target base are needed for each unit of the coverage goal.
// It finds the extra sequencing by a step search on uniquePairYield. Returns 0 without a library
// size and -1 when the goal cannot be worked out.
double hsPenalty(int64_t librarySize, const TargetMetric& m, int goal) {
    if (librarySize <= 0) return 0;
    const double C = m.design->targetTerritory > 0
                         ? (double)m.onTargetPairedBases / (double)m.design->targetTerritory
                         : 0;
    const double F = m.pfUqBasesAligned > 0 ? (double)m.onTargetBases / (double)m.pfUqBasesAligned : 0;
    const double p80 = m.fold80BasePenalty;
    double G = 0;
    bool up = false;
    if (C > 0) {
        // Factor by which unique coverage must grow: goal 30 at a present coverage of 20 with a
        // fold-80 penalty of 1.5 gives 2.25.
        G = goal / C * p80;
        up = G >= 1;
    }
    // The search starts at G. Each time the yield passes G, the direction turns and the step is
    // halved.
    double x = G, step = 1, result = -1;
    bool found = false;
    // The yield has a ceiling, so a large G may never be met; the limit on rounds ends the search
    // and the function returns -1.
    for (int i = 0; i < 10000; ++i) {
        const double y = uniquePairYield((double)librarySize, x, (double)m.pairsNearBait, (double)m.uniquePairsNearBait);
        if (std::fabs(y - G) <= 0.001 * G) {
            result = x;
            found = true;
            break;
        }
        if ((y > G && up) || (y < G && !up)) {
            step /= 2;
            up = !up;
        }
        x += up ? step : -step;
    }
    if (!found || result == -1) return -1;
    // Also catches G = 0, from no coverage or a zero fold-80 penalty, where the search stops at
    // once with a multiplier of 0 that would be a divisor below.
    if ((double)m.pairsNearBait * result <= 0) return -1;
    // Share of unique pairs at the sequencing depth found. With G = 2, 800 unique of 1000 pairs
    // and a multiplier of 3, it is 1600 / 3000, about 0.53.
    const double U = G * (double)m.uniquePairsNearBait / ((double)m.pairsNearBait * result);
    if (U <= 0 || F <= 0) return -1;
    return (1 / U) * p80 * (1 / F);
}

// Turns the summed counts into ratios, so it has to follow the last count. The exc fields are
// divided in place, and a second call would divide them again.
void TargetMetric::finalize() {
    if (totalReads == 0) return;
    pctPfReads = (double)pfReads / (double)totalReads;
    pctPfUqReads = (double)pfUniqueReads / (double)totalReads;
    if (pfUniqueReads > 0) pctPfUqReadsAligned = (double)pfUqReadsAligned / (double)pfUniqueReads;
    const int64_t S = onBaitBases + nearBaitBases, T = S + offBaitBases;
    if (T > 0) {
        pctSelectedBases = (double)S / (double)T;
        pctOffBait = (double)offBaitBases / (double)T;
    }
    if (S > 0) onBaitVsSelected = (double)onBaitBases / (double)S;
    if (design->baitTerritory > 0) {
        meanBaitCoverage = (double)onBaitBases / (double)design->baitTerritory;
        // Share of bases on bait over the baits' share of the genome: 40% of the bases on baits
        // covering 1% of it gives 40.
        if (design->genomeSize > 0 && T > 0)
            foldEnrichment = ((double)onBaitBases / (double)T) /
                             ((double)design->baitTerritory / (double)design->genomeSize);
    }
    // Setting the variable is enough; its value is not looked at.
    if (std::getenv("debugDump")) dumpDepths(*this);
    if (pfBasesAligned > 0) {
        const double b = (double)pfBasesAligned;
        excDupe /= b;
        excMapq /= b;
        excBaseq /= b;
        excOverlap /= b;
        excOffTarget /= b;
    }
    summarizeTargetCoverage(*this);
    computeGcDropout(*this);
}

void HsMetric::finalize() {
    // Has to come first: the penalties below read fold80BasePenalty, which is set in there.
    TargetMetric::finalize();
    // The base method returns early when there were no reads and leaves the histogram empty; this
    // still gives the second table its rows of zeros.
    if (depthHistogram.empty()) depthHistogram.assign((size_t)settings->coverageCap + 1, 0);
    if (design->baitTerritory > 0) baitDesignEfficiency = (double)design->targetTerritory / (double)design->baitTerritory;
    if (pfBases > 0) {
        pctUsableBasesOnBait = (double)onBaitBases / (double)pfBases;
        pctUsableBasesOnTarget = (double)onTargetBases / (double)pfBases;
    }
    hsLibrarySizeValue = hsLibrarySize(pairsNearBait, uniquePairsNearBait);
    static const int kGoals[6] = {10, 20, 30, 40, 50, 100};
    // The :: is needed because the member array of the same name hides the function.
    for (int k = 0; k < 6; ++k) hsPenalty[k] = ::hsPenalty(hsLibrarySizeValue, *this, kGoals[k]);
}

// The first table's columns must stay in the order in which getLines appends its values. Its title
// line ends in a tab because each value there is followed by one.
void HsMetric::getTitles(std::vector<std::string>& titles) {
    titles.assign(2, "");
    titles[0] =
        "BAIT_SET\tGENOME_SIZE\tBAIT_TERRITORY\tTARGET_TERRITORY\tBAIT_DESIGN_EFFICIENCY\tTOTAL_READS\tPF_READS\t"
        "PF_UNIQUE_READS\tPCT_PF_READS\tPCT_PF_UQ_READS\tPF_UQ_READS_ALIGNED\tPCT_PF_UQ_READS_ALIGNED\t"
        "PF_BASES_ALIGNED\tPF_UQ_BASES_ALIGNED\tON_BAIT_BASES\tNEAR_BAIT_BASES\tOFF_BAIT_BASES\tON_TARGET_BASES\t"
        "PCT_SELECTED_BASES\tPCT_OFF_BAIT\tON_BAIT_VS_SELECTED\tMEAN_BAIT_COVERAGE\tMEAN_TARGET_COVERAGE\t"
        "PCT_USABLE_BASES_ON_BAIT\tPCT_USABLE_BASES_ON_TARGET\tFOLD_ENRICHMENT\tZERO_CVG_TARGETS_PCT\tPCT_EXC_DUPE\t"
        "PCT_EXC_MAPQ\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\tPCT_EXC_OFF_TARGET\tFOLD_80_BASE_PENALTY\t"
        "PCT_TARGET_BASES_1X\tPCT_TARGET_BASES_2X\tPCT_TARGET_BASES_10X\tPCT_TARGET_BASES_20X\t"
        "PCT_TARGET_BASES_30X\tPCT_TARGET_BASES_40X\tPCT_TARGET_BASES_50X\tPCT_TARGET_BASES_100X\t"
        "HS_LIBRARY_SIZE\tHS_PENALTY_10X\tHS_PENALTY_20X\tHS_PENALTY_30X\tHS_PENALTY_40X\tHS_PENALTY_50X\t"
        "HS_PENALTY_100X\tAT_DROPOUT\tGC_DROPOUT\t";
    titles[1] = "coverage\tcount\tbaseq_count";
}

void HsMetric::getLines(std::vector<std::vector<std::string>>& lines) {
    lines.resize(2);
    std::string r = design->name + "\t";
    auto i64 = [&r](int64_t v) { r += std::to_string(v) + "\t"; };
    auto dbl = [&r](double v) { r += num(v) + "\t"; };
    i64(design->genomeSize);
    i64(design->baitTerritory);
    i64(design->targetTerritory);
    dbl(baitDesignEfficiency);
    i64(totalReads);
    i64(pfReads);
    i64(pfUniqueReads);
    dbl(pctPfReads);
    dbl(pctPfUqReads);
    i64(pfUqReadsAligned);
    dbl(pctPfUqReadsAligned);
    i64(pfBasesAligned);
    i64(pfUqBasesAligned);
    i64(onBaitBases);
    i64(nearBaitBases);
    i64(offBaitBases);
    i64(onTargetBases);
    dbl(pctSelectedBases);
    dbl(pctOffBait);
    dbl(onBaitVsSelected);
    dbl(meanBaitCoverage);
    dbl(meanTargetCoverage);
    dbl(pctUsableBasesOnBait);
    dbl(pctUsableBasesOnTarget);
    dbl(foldEnrichment);
    dbl(zeroCvgTargetsPct);
    dbl(excDupe);
    dbl(excMapq);
    dbl(excBaseq);
    dbl(excOverlap);
    dbl(excOffTarget);
    dbl(fold80BasePenalty);
    // These values follow the order of kThresholds, and the penalties further down that of kGoals,
    // which is what ties them to their titles.
    for (double v : pctTargetBases) dbl(v);
    i64(hsLibrarySizeValue);
    for (double v : hsPenalty) dbl(v);
    dbl(atDropout);
    dbl(gcDropout);
    lines[0].push_back(r);
    const int32_t cap = settings->coverageCap;
    // The option limits the cap to INT_MAX - 1, so i can pass it without overflowing.
    for (int32_t i = 0; i <= cap && (size_t)i < depthHistogram.size(); ++i) {
        // Depths beyond the end of the quality histogram are written as 0, so both columns have
        // the same rows.
        const int64_t q = (size_t)i < baseQualityHistogram.size() ? baseQualityHistogram[(size_t)i] : 0;
        lines[1].push_back(std::to_string(i) + "\t" + std::to_string(depthHistogram[(size_t)i]) + "\t" +
                           std::to_string(q));
    }
}
