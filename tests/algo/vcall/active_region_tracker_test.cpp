// Active-region tracker and the position windows: worked cases, batch independence of the regions,
// and minWindowMean against a brute-force scan.
#include "algo/vcall/active_region_tracker.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <utility>
#include <vector>

namespace {

using Regions = std::vector<std::pair<uint32_t, uint32_t>>;

// Feeds [from, to) in batches of `batch` positions, draining after each, then truncates.
Regions runTracker(const std::vector<double>& p, const std::vector<int>& ev, uint32_t from, uint32_t batch,
                   uint32_t maxSize, std::map<uint32_t, double>* finalValues = nullptr) {
    ActiveRegionTracker t;
    t.init(50, 17.0, 1e-5);
    t.reset((int)from);
    Regions out;
    uint32_t s, e;
    const uint32_t to = from + (uint32_t)p.size();
    for (uint32_t a = from; a < to; a += batch) {
        // The last batch is cut to what is left: 6000 positions in batches of 7 end with a batch
        // of one.
        uint32_t b = std::min(to, a + batch);
        // Positions are absolute while both input vectors start at index 0, so the offset a - from
        // picks the slice for this batch.
        t.addProbabilities(a, b, p.data() + (a - from), ev.data() + (a - from));
        // The copy is taken after the last batch is added but before it is drained and before
        // truncate, so it holds the smoothed values that the final regions are cut from.
        if (finalValues && b == to) *finalValues = t.probs;
        while (t.nextRegion(s, e, 50, maxSize)) out.emplace_back(s, e);
    }
    // After the last batch the positions within lookahead() of the end are still uncommitted.
    // Truncating at the end of the input settles them, which is why a second drain follows.
    t.truncate(to);
    while (t.nextRegion(s, e, 50, maxSize)) out.emplace_back(s, e);
    return out;
}

TEST(ActiveRegionTrackerTest, KernelLookaheadAndOrigin) {
    ActiveRegionTracker t;
    t.init(50, 17.0, 1e-5);
    EXPECT_EQ(t.kernel.size(), 51u);
    EXPECT_EQ(t.lookahead(), 100u);
    // The kernel stores one side, the centre and 50 offsets. Each offset applies to both left and
    // right, so it counts twice in the total mass of 1.
    double sum = t.kernel[0];
    for (size_t i = 1; i < t.kernel.size(); ++i) sum += 2 * t.kernel[i];
    EXPECT_NEAR(sum, 1.0, 1e-12);
    // A batch ending at 1,000 commits positions below 900.
    std::vector<double> p(1000, 0.0);
    std::vector<int> ev(1000, 0);
    t.reset(0);
    t.addProbabilities(0, 1000, p.data(), ev.data());
    EXPECT_EQ(t.committed, 900u);
    // Near the origin mass reaches only positions from the origin on.
    t.reset(1000);
    // A radius of 50 around 1010 would span 960 to 1060, but the reset to 1000 cuts off the left
    // part.
    t.add(1010, 1.0);
    EXPECT_EQ(t.probs.begin()->first, 1000u);
    EXPECT_EQ(t.probs.rbegin()->first, 1060u);
    ActiveRegionTracker plain;
    plain.init(0, 17.0, 1e-5);
    // With no smoothing radius a lookahead of 50 remains, so the 100 above is that 50 plus the
    // radius of 50.
    EXPECT_EQ(plain.lookahead(), 50u);
}

TEST(ActiveRegionTrackerTest, RegionsEndAtGapsAndAreCutAtMaxSize) {
    ActiveRegionTracker t;
    // Radius 0 means no spreading, so the runs below keep their exact edges and the expected
    // bounds can be read off the input.
    t.init(0, 1, 0);
    t.reset(0);
    // No region while committed <= maxSize.
    std::vector<double> p(2000, 0.0);
    std::vector<int> ev(2000, 0);
    for (int i = 500; i < 560; ++i) p[i] = 0.5;  // a short run ending at a gap
    for (int i = 1000; i < 1400; ++i) p[i] = 0.5;  // flat: no local minimum, cut at maxSize
    uint32_t s, e;
    // With a lookahead of 50 this batch commits positions below 250, which is not yet past the
    // maximum size of 300.
    t.addProbabilities(0, 300, p.data(), ev.data());
    EXPECT_FALSE(t.nextRegion(s, e, 50, 300));
    t.addProbabilities(300, 2000, p.data() + 300, ev.data() + 300);
    ASSERT_TRUE(t.nextRegion(s, e, 50, 300));
    EXPECT_EQ(s, 500u);
    EXPECT_EQ(e, 560u);
    // The run covers 1000 to 1399. At 400 positions it exceeds the limit, so the first piece is
    // exactly 300 long.
    ASSERT_TRUE(t.nextRegion(s, e, 50, 300));
    EXPECT_EQ(s, 1000u);
    EXPECT_EQ(e, 1300u);
}

TEST(ActiveRegionTrackerTest, SameRegionsForAnyBatchSize) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    const uint32_t from = 10000, n = 6000;
    std::vector<double> p(n, 0.0);
    std::vector<int> ev(n, 0);
    // The pattern repeats every 1200 positions: 800 that may be active, then 400 quiet ones, which
    // gives both long runs and gaps.
    for (uint32_t i = 0; i < n; ++i) {
        // Bursts of activity of varying strength with quiet stretches between them.
        if ((i / 400) % 3 != 2 && u(rng) < 0.2) p[i] = u(rng) * 0.3;
        if (u(rng) < 0.01) ev[i] = 1 + (int)(u(rng) * 10);
    }
    std::map<uint32_t, double> values;
    const Regions want = runTracker(p, ev, from, 1000, 300, &values);
    // Without this check, a tracker that returned nothing would pass the batch comparison and the
    // loops below.
    ASSERT_FALSE(want.empty());
    for (uint32_t batch : {1u, 7u, 1000u}) EXPECT_EQ(runTracker(p, ev, from, batch, 300), want) << batch;
    // Regions are ordered, apart, within [50, 300] bases unless ended by a gap, and hold every
    // active position.
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_LT(want[i].first, want[i].second);
        EXPECT_LE(want[i].second - want[i].first, 300u);
        if (i) {
            // Ends are exclusive, so equality is allowed: a run cut in two gives regions that
            // touch.
            EXPECT_LE(want[i - 1].second, want[i].first);
        }
    }
    for (const auto& [pos, v] : values) {
        // Smoothing also puts mass past the last input position. Those positions lie beyond the
        // truncation point, so no region has to cover them.
        if (!(v > ActiveRegionTracker::kActive) || pos >= from + n) continue;
        bool in = false;
        for (const auto& r : want) in |= r.first <= pos && pos < r.second;
        EXPECT_TRUE(in) << "active position " << pos << " in no region";
    }
}

// Takes the smallest sum over the windows centred on from to to, both included, and returns its
// mean rounded up. Returns 0 when no window fits or when the values do not outnumber the width.
int bruteMinWindowMean(const PositionIntWindow& w, uint32_t from, uint32_t to) {
    const long n = (long)w.values.size(), e = w.width / 2;
    if (w.width >= n) return 0;
    long best = LONG_MAX;
    bool any = false;
    for (long x = from; x <= (long)to; ++x) {
        // Index of the window's first value. Signed arithmetic matters, since a centre near the
        // origin gives a negative index that the next line must be able to reject.
        long lo = x - e - (long)w.origin;
        if (lo < 0 || lo + w.width > n) continue;
        long s = 0;
        for (long k = 0; k < w.width; ++k) s += w.values[lo + k];
        best = std::min(best, s);
        any = true;
    }
    if (!any) return 0;
    // Integer ceiling for non-negative sums: width 3 and sum 7 give (3 + 7 - 1) / 3 = 3.
    return (int)((w.width + best - 1) / w.width);
}

TEST(PositionIntWindowTest, MinWindowMeanAgainstBruteForce) {
    PositionIntWindow w;
    w.reset(0, 2);
    int v[] = {5, 5, 1, 1, 5, 5};
    w.set(0, 6, v);
    // The lowest window holds the two ones, sum 2 over width 2. The range reaches far past the six
    // values, so it must be clipped to them.
    EXPECT_EQ(w.minWindowMean(0, 100), 1);
    w.reset(0, 10);
    w.set(0, 6, v);
    EXPECT_EQ(w.minWindowMean(0, 100), 0);  // fewer values than the width

    std::mt19937 rng(3);
    for (int round = 0; round < 300; ++round) {
        const int width = 1 + (int)(rng() % 12);
        const uint32_t start = 100 + rng() % 50;
        w.reset(start, width);
        const uint32_t n = 5 + rng() % 60;
        std::vector<int> vals(n);
        for (int& x : vals) x = (int)(rng() % 40);
        w.set(start, start + n, vals.data());
        // start is at least 100, so subtracting 20 cannot wrap. The range may begin before the
        // data, run past its end, or be empty when b equals a.
        const uint32_t a = start - 20 + rng() % 80, b = a + rng() % 80;
        SCOPED_TRACE("width " + std::to_string(width) + " range " + std::to_string(a) + "-" + std::to_string(b));
        // The brute force scans the same centres: both ends included, nothing when x0 >= x1.
        const long e = width / 2, nv = (long)w.values.size();
        // Clips the range to centres whose whole window lies in the data. With origin 100, 10
        // values and width 4 the centres run from 102 to 108, and the last window covers 106 to
        // 109.
        const long x0 = std::max<long>(a, (long)w.origin + e), x1 = std::min<long>(b, (long)w.origin + nv - width + e);
        if (nv > width && x0 < x1)
            EXPECT_EQ(w.minWindowMean(a, b), bruteMinWindowMean(w, (uint32_t)x0, (uint32_t)x1));
        else
            EXPECT_EQ(w.minWindowMean(a, b), 0);
    }
}

TEST(PositionIntWindowTest, TrimKeepsHalfAWidthBehind) {
    PositionIntWindow w;
    w.reset(3, 10);
    // Half a width before 3 would be -2, so the origin stops at 0.
    EXPECT_EQ(w.origin, 0u);
    std::vector<int> v(50, 1);
    w.set(0, 50, v.data());
    // Half of width 10 is kept behind position 30, so the values from 25 to 49 remain.
    w.trim(30);
    EXPECT_EQ(w.origin, 25u);
    EXPECT_EQ(w.values.size(), 25u);
    w.trim(2);  // before half a width: nothing
    EXPECT_EQ(w.origin, 25u);
}

TEST(PositionDoubleTrackTest, CopyGivesNegatedValuesInsideAndZerosOutside) {
    PositionDoubleTrack t;
    t.reset(100);
    double v[] = {0.5, 1.5, 2.5};
    t.set(101, 104, v);
    std::vector<double> out;
    t.copy(98, 106, out);
    // Position 100 is inside the track but was never given a value, and it reads as zero like
    // those outside. A negated zero would also compare equal here.
    EXPECT_EQ(out, (std::vector<double>{0, 0, 0, -0.5, -1.5, -2.5, 0, 0}));
    t.copy(200, 210, out);
    // The output vector is reused between calls, so this also shows that earlier contents are
    // replaced and the length follows the requested range.
    EXPECT_EQ(out, std::vector<double>(10, 0.0));
    t.copy(5, 5, out);
    EXPECT_TRUE(out.empty());
    // Unlike the integer window, this trim keeps no margin: the value at 101 is dropped and reads
    // as zero in the next copy.
    t.trim(102);
    EXPECT_EQ(t.origin, 102);
    t.copy(100, 104, out);
    EXPECT_EQ(out, (std::vector<double>{0, 0, -1.5, -2.5}));
}

}  // namespace
