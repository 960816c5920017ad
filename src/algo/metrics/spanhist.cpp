// Spanhist: insert size histograms of read pairs by orientation (FR, TANDEM, RF), with a summary
// row (median, MAD, range, trimmed mean and deviation, central window widths) per orientation that
// holds more than 5% of the pairs.
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/metrics/metrics_file.h"
#include "algo/metrics/read_metrics.h"
#include "base/options.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read.h"

namespace {

// Builds a histogram of absolute insert sizes per pair orientation and reduces each sufficiently
// common orientation to a summary row. Each accumulator only counts; merge adds the histograms by
// size. finalize must run after the last merge and before getTitles and getLines, because it sets
// the pair counts that decide which orientations are reported. It also cuts the long tail off the
// reported histograms, so the second table shows the trimmed counts while READ_PAIRS, the median
// and the extremes come from the full ones.
enum PairOrientation { FR = 0, TANDEM = 1, RF = 2 };
// Indexed by PairOrientation, as is kCountColumns, so the order of all three has to agree.
const char* const kLabels[3] = {"FR", "TANDEM", "RF"};
const char* const kCountColumns[3] = {"\tAll_Reads.fr_count", "\tAll_Reads.tandem_count", "\tAll_Reads.rf_count"};
// Must stay in increasing order: computeStats stops as soon as the last entry is reached and
// relies on the earlier ones being reached by then.
const double kWidthFractions[10] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.99};

struct InsertSizeStats {
    int64_t readPairs = 0;
    int32_t maxInsertSize = 0;
    int32_t minInsertSize = 0;
    double median = 0;
    double medianAbsoluteDeviation = 0;
    double mean = 0;
    double standardDeviation = 0;
    int64_t widths[10] = {};
};

// The value at the middle rank of a histogram of n entries walked in increasing key: the middle
// key for odd n, both middle keys for even n.
template <class K>
void middleKeys(const std::map<K, int64_t>& h, int64_t n, K& a, K& b) {
    // Needs a non-empty histogram whose counts add up to n. The first key is already the answer
    // for a single entry.
    a = b = h.begin()->first;
    if (n == 1) return;
    // Ranks count from 1: n = 5 gives 3 and 3, n = 4 gives 2 and 3. With 100 twice and 200 twice,
    // the running count reaches 2 at key 100 and 4 at key 200, so a is 100 and b is 200.
    const int64_t lo = (n % 2 == 0) ? n / 2 : n / 2 + 1;
    const int64_t hi = n / 2 + 1;
    int64_t run = 0;
    bool haveA = false;
    for (const auto& [k, c] : h) {
        run += c;
        if (!haveA && run >= lo) {
            a = k;
            haveA = true;
        }
        if (run >= hi) {
            b = k;
            return;
        }
    }
}

class InsertSizeMetric : public ReadMetrics {
public:
    void handleRead(const BAMRead* read, const std::string&, Locus) override {
        const unsigned f = read->flag;
        // Dropping first ends makes each pair count once, through its other end. Both mates must
        // be mapped, or there is no distance to measure.
        if (!(f & BAM_FPAIRED) ||
            (f & (BAM_FUNMAP | BAM_FMUNMAP | BAM_FREAD1 | BAM_FSECONDARY | BAM_FDUP | BAM_FSUPPLEMENTARY)))
            return;
        const int32_t t = read->isize;
        if (t == 0) return;
        const int32_t size = t < 0 ? -t : t;
        int o;
        // Mates on the same strand are TANDEM. A reverse read is FR when it ends past its mate's
        // start. A forward read is FR when adding the signed size moves its start up: from 1000, a
        // size of 300 gives 1300 and FR, while -300 wraps in unsigned arithmetic to 700 and gives
        // RF.
        if (((f & BAM_FREVERSE) != 0) == ((f & BAM_FMREVERSE) != 0)) o = TANDEM;
        else if (f & BAM_FREVERSE) o = read->end > read->mpos ? FR : RF;
        else o = (uint32_t)(read->start + (uint32_t)t) > read->start ? FR : RF;
        ++histograms[o][size];
    }
    void merge(const ReadMetrics& other_) override {
        const auto& o = dynamic_cast<const InsertSizeMetric&>(other_);
        for (int i = 0; i < 3; ++i)
            for (const auto& [k, c] : o.histograms[i]) histograms[i][k] += c;
    }
    void reset() override {
        for (auto& h : histograms) h.clear();
    }
    void finalize() override {
        // The total over all three orientations has to be complete before the second loop, since
        // reported compares each count with it.
        totalPairs = 0;
        for (int o = 0; o < 3; ++o) {
            pairCounts[o] = 0;
            for (const auto& [k, c] : histograms[o]) pairCounts[o] += c;
            totalPairs += pairCounts[o];
        }
        for (int o = 0; o < 3; ++o)
            if (reported(o)) computeStats(o);
    }
    int numTables() const override { return 2; }
    void getTitles(std::vector<std::string>& titles) override {
        titles.assign(2, "");
        titles[0] =
            "MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\tMEAN_INSERT_SIZE\t"
            "STANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\tWIDTH_OF_20_PERCENT\t"
            "WIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\tWIDTH_OF_60_PERCENT\t"
            "WIDTH_OF_70_PERCENT\tWIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\tWIDTH_OF_99_PERCENT";
        titles[1] = "insert_size";
        for (int o = 0; o < 3; ++o)
            if (reported(o)) titles[1] += kCountColumns[o];
    }
    void getLines(std::vector<std::vector<std::string>>& lines) override {
        lines.resize(2);
        for (int o = 0; o < 3; ++o) {
            if (!reported(o)) continue;
            const InsertSizeStats& s = stats[o];
            lines[0].push_back(strFormat(
                "%lf\t%lf\t%d\t%d\t%lf\t%lf\t%ld\t%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld", s.median,
                s.medianAbsoluteDeviation, s.minInsertSize, s.maxInsertSize, s.mean, s.standardDeviation,
                (long)s.readPairs, kLabels[o], (long)s.widths[0], (long)s.widths[1], (long)s.widths[2],
                (long)s.widths[3], (long)s.widths[4], (long)s.widths[5], (long)s.widths[6], (long)s.widths[7],
                (long)s.widths[8], (long)s.widths[9]));
        }
        // The map serves as a sorted set of the sizes found in any reported orientation. With 200
        // only in FR and 300 only in RF, both get a row, with 0 in the column that lacks them.
        std::map<int32_t, bool> sizes;
        for (int o = 0; o < 3; ++o)
            if (reported(o))
                for (const auto& [k, c] : histograms[o]) sizes[k] = true;
        for (const auto& [size, unused] : sizes) {
            (void)unused;
            std::string row = strFormat("%d", size);
            for (int o = 0; o < 3; ++o) {
                // The same test as in getTitles, so the columns of a row line up with the title.
                if (!reported(o)) continue;
                auto it = histograms[o].find(size);
                row += strFormat("\t%ld", (long)(it == histograms[o].end() ? 0 : it->second));
            }
            lines[1].push_back(row);
        }
    }
    // Zero until finalize has run; the pairs are counted before trimming.
    long getReadCount() const override { return totalPairs; }

private:
    bool reported(int o) const {
        // The threshold is cut to a whole number and must be exceeded. Of 1000 pairs an
        // orientation needs 51; of 19 the threshold 0.95 becomes 0 and one pair is enough. An
        // orientation without pairs is never reported.
        return pairCounts[o] > (int64_t)((double)totalPairs * minOrientationFraction);
    }
    void computeStats(int o);

    std::map<int32_t, int64_t> histograms[3];
    int64_t pairCounts[3] = {};
    int64_t totalPairs = 0;
    InsertSizeStats stats[3];
    double trimFactor = 10.0;
    double minOrientationFraction = 0.05;
};

void InsertSizeMetric::computeStats(int o) {
    std::map<int32_t, int64_t>& h = histograms[o];
    InsertSizeStats& s = stats[o];
    if (h.empty()) return;
    int64_t n = 0;
    for (const auto& [k, c] : h) n += c;
    s.readPairs = pairCounts[o];
    // Taken before the trimming below, so the maximum can be larger than the last size listed in
    // the histogram table.
    s.maxInsertSize = h.rbegin()->first;
    s.minInsertSize = h.begin()->first;
    int32_t a, b;
    middleKeys(h, n, a, b);
    s.median = n == 1 ? (double)a : (double)(int32_t)((uint32_t)a + (uint32_t)b) * 0.5;
    std::map<double, int64_t> dev;
    // Sizes on both sides of the median can share a deviation, hence the addition: 90 and 110
    // around 100 both land on key 10.
    for (const auto& [k, c] : h) dev[std::fabs((double)k - s.median)] += c;
    double da, db;
    middleKeys(dev, n, da, db);
    // Halves are dropped before averaging: sizes 200 and 301 have median 250.5 and deviations of
    // 50.5, which gives 50.
    s.medianAbsoluteDeviation = n == 1 ? da : (std::trunc(da) + std::trunc(db)) * 0.5;

    int64_t w = 1, covered = 0;
    int64_t i = (int64_t)s.median, j = i;
    // Grows a window around the truncated median by one size on each side per round, so its width
    // w runs 1, 3, 5. With 98 once, 100 twice and 102 once, width 1 covers half the pairs and
    // fills the entries up to 0.5; width 5 covers all and fills the rest.
    while (i >= s.minInsertSize || j <= s.maxInsertSize) {
        auto ci = h.find((int32_t)i);
        if (ci != h.end()) covered += ci->second;
        // In the first round both ends are the centre, which would otherwise be counted twice.
        if (i != j) {
            auto cj = h.find((int32_t)j);
            if (cj != h.end()) covered += cj->second;
        }
        const double frac = (double)covered / (double)s.readPairs;
        // Zero marks a width not yet found, which works because w starts at 1. Each fraction thus
        // keeps the narrowest window that reaches it.
        for (int k = 0; k < 10; ++k)
            if (s.widths[k] == 0 && frac >= kWidthFractions[k]) s.widths[k] = w;
        if (s.widths[9] != 0) break;
        --i;
        ++j;
        w += 2;
    }

    // Only the long side is trimmed: median 300 and deviation 20 give a limit of 500, so 500 stays
    // and 501 goes. The limit is never below the lower middle size, so at least one entry remains
    // for the mean.
    const double limit = std::trunc(s.median + trimFactor * s.medianAbsoluteDeviation);
    for (auto it = h.begin(); it != h.end();) {
        // erase returns the next valid iterator; advancing the erased one would be undefined.
        if ((double)it->first > limit) it = h.erase(it);
        else ++it;
    }
    double sum = 0;
    int64_t kept = 0;
    for (const auto& [k, c] : h) {
        sum += (double)((int64_t)k * c);
        kept += c;
    }
    s.mean = sum / (double)kept;
    double sq = 0;
    for (const auto& [k, c] : h) sq += (double)c * ((double)k - s.mean) * ((double)k - s.mean);
    s.standardDeviation = std::sqrt(sq / (double)(kept - 1));
}

class InsertSizeMetricBuilder : public ReadMetricsFactory {
public:
    std::unique_ptr<ReadMetrics> create() const override { return std::make_unique<InsertSizeMetric>(); }
};

class Spanhist : public ReadMetricsAlgo {
public:
    Spanhist(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
        std::string cmdline;
        int rest = 0;
        if (!parseNoOptions(argc, argv, "\t\t  --algo %s is_metrics\n\n", cmdline, rest)) return;
        factories.push_back(std::make_unique<InsertSizeMetricBuilder>());
        finishSetUp(argc, argv, rest, cmdline);
    }
};

TemplateAlgoBuilder<Spanhist> gSpanhist("Spanhist", "Metrics");

}  // namespace
