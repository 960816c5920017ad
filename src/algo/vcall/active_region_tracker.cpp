/*
 * Activity is gathered in an ordered map as batches arrive, and regions are cut from the front of
 * that map once later batches can no longer change it. The committed position links the two:
 * addProbabilities moves it forward, nextRegion cuts only below it and erases what it has handed
 * out, and truncate lifts it so that the rest can be drained. The integer and double tracks are
 * deques with a moving origin, index 0 being position origin; set extends them on the right and
 * trim drops values on the left.
 */
#include "algo/vcall/active_region_tracker.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>

// ---- ActiveRegionTracker -------------------------------------------------------------------

void ActiveRegionTracker::init(int maxHalfWidth, double sigma, double minValue) {
    probs.clear();
    kernel.clear();
    origin = 0;
    addedEnd = committed = 0;
    if (maxHalfWidth <= 0) return;
    setKernel(maxHalfWidth, sigma);
    int n = maxHalfWidth;
    // The values fall with distance, so the first hit from the far end is the widest offset worth
    // keeping. If no entry reaches minValue, n stays at maxHalfWidth and the whole kernel is kept.
    for (int i = maxHalfWidth; i >= 0; --i)
        if (kernel[i] >= minValue) {
            n = i;
            break;
        }
    // Rebuilt rather than cut short, so that the narrower kernel is normalised again.
    setKernel(n, sigma);
}

void ActiveRegionTracker::setKernel(int halfWidth, double sigma) {
    kernel.assign(halfWidth + 1, 0.0);
    const double norm = sigma * std::sqrt(2 * M_PI);
    for (int i = 0; i <= halfWidth; ++i) kernel[i] = std::exp(-(double)i * i / (2 * sigma * sigma)) / norm;
    double sum = 0;
    // Only offsets 0 to halfWidth are stored, but the sum runs over both sides: after the division
    // kernel[0] plus twice the other entries is 1, so smoothing keeps the total activity.
    for (int j = -halfWidth; j <= halfWidth; ++j) sum += kernel[std::abs(j)];
    for (double& k : kernel) k /= sum;
}

uint32_t ActiveRegionTracker::lookahead() const { return kernel.empty() ? 50 : (uint32_t)kernel.size() + 49; }

void ActiveRegionTracker::reset(int o) {
    origin = o;
    committed = addedEnd = 0;
    probs.clear();
}

void ActiveRegionTracker::add(uint32_t pos, double p) {
    if (kernel.empty()) {
        probs[pos] += p;
        return;
    }
    const long c = (long)kernel.size() - 1;
    if ((long)pos + c < origin) return;
    // Starts at the first offset that lands on origin or later; the share that would fall to its
    // left is lost, not redistributed. Nothing is clipped on the right, so entries can lie past
    // the batch's end.
    for (long d = std::max(-c, (long)origin - (long)pos); d <= c; ++d) probs[(uint32_t)((long)pos + d)] += p * kernel[std::labs(d)];
}

void ActiveRegionTracker::addProbabilities(uint32_t from, uint32_t to, const double* p, const int* eventSize) {
    const long L = lookahead();
    for (uint32_t a = from; a < to; ++a) {
        const double v = p[a - from];
        if (v <= 0 || std::isnan(v)) continue;
        const int e = eventSize ? eventSize[a - from] : 0;
        if (e <= 0) {
            add(a, v);
            continue;
        }
        // An event weighs once per offset it spans (bounded by the lookahead and, to the left, by
        // the genome start); every addition goes to its own position.
        const long right = std::min<long>(e, L), left = std::min<long>(right, (long)a);
        // An event of size 3 at position 100 adds v seven times; at position 1, left is only 1 and
        // v is added five times.
        for (long i = -left; i <= right; ++i) add(a, v);
    }
    addedEnd = to;
    // The next batch can still smooth back into the last positions, so they are held back. The
    // test avoids an unsigned wrap near the genome start.
    committed = to < (uint32_t)L ? 0 : to - (uint32_t)L;
}

bool ActiveRegionTracker::nextRegion(uint32_t& start, uint32_t& end, uint32_t minSize, uint32_t maxSize) {
    if (committed <= maxSize) {
        start = end = 0;
        return false;
    }
    start = end = committed;
    bool found = false;
    while (!probs.empty() && probs.begin()->first < committed) {
        auto it = probs.begin();
        if (it->second > kActive) {
            start = it->first;
            found = true;
            break;
        }
        probs.erase(it);
    }
    if (!found) return false;
    // All maxSize positions must be final before a cut is chosen. The start stays in the map, so a
    // call after the next batch finds it again.
    if ((uint64_t)start + maxSize > committed) {
        end = start;
        return false;
    }
    auto value = [&](uint64_t y) -> double {
        if (y < start) return 0.0;
        auto it = probs.find((uint32_t)y);
        return it == probs.end() ? 0.0 : it->second;
    };
    double lowest = DBL_MAX;
    uint64_t cut = 0;
    bool haveCut = false;
    auto isMinimumAt = [&](uint64_t x) {
        // v(x-2) > v(x-1) <= v(x), with v(x-1) at or below the lowest minimum so far.
        double a = value(x - 2), b = value(x - 1), c = value(x);
        // For values 5, 3, 4 at positions 10 to 12, x = 12 finds the minimum at 11, and a cut at
        // 12 makes 11 the region's last position. Comparing with <= lowest lets a later minimum of
        // equal depth win.
        return x >= 2 && a > b && b <= c && b <= lowest;
    };
    uint64_t x = start;
    auto it = probs.find(start);
    const uint64_t limit = (uint64_t)start + maxSize;  // one past the last position a region may take
    for (;;) {
        if (x >= (uint64_t)start + minSize && x > start && isMinimumAt(x)) {
            lowest = value(x - 1);
            cut = x;
            haveCut = true;
        }
        if (x + 1 >= limit) break;
        auto next = std::next(it);
        // A missing position or a value not above kActive ends the run. Such a region is returned
        // whole, even if it is shorter than minSize or a minimum was seen on the way.
        if (next == probs.end() || next->first != x + 1 || !(next->second > kActive)) {
            end = (uint32_t)(x + 1);
            for (auto e = probs.begin(); e != probs.end() && e->first < end;) e = probs.erase(e);
            return true;
        }
        it = next;
        ++x;
    }
    // The region reached maxSize bases: cut at the best local minimum, unless the last position
    // is itself one.
    const uint64_t m = limit - 1;
    auto after = probs.find((uint32_t)(m + 1));
    if (!haveCut) {
        end = (uint32_t)limit;
    } else if (after != probs.end() && m >= start + 1 && value(m - 1) > value(m) && value(m) <= after->second &&
               value(m) <= lowest) {
        end = (uint32_t)limit;
    } else {
        end = (uint32_t)cut;
    }
    for (auto e = probs.begin(); e != probs.end() && e->first < end;) e = probs.erase(e);
    return true;
}

void ActiveRegionTracker::truncate(uint32_t pos) {
    addedEnd = std::min(addedEnd, pos);
    // This also removes what smoothing spilled past the last added position.
    probs.erase(probs.lower_bound(addedEnd), probs.end());
    committed = UINT32_MAX;
}

// ---- PositionIntWindow ---------------------------------------------------------------------

void PositionIntWindow::reset(uint32_t pos, int w) {
    width = w;
    const uint32_t h = (uint32_t)(w / 2);
    origin = pos < h ? 0 : pos - h;
    values.clear();
}

void PositionIntWindow::set(uint32_t from, uint32_t to, const int* v) {
    // A gap between the old end and from is filled with zeros; from must not lie before origin.
    values.resize(to - origin, 0);
    for (uint32_t k = 0; k < to - from; ++k) values[from - origin + k] = v[k];
}

void PositionIntWindow::trim(uint32_t pos) {
    const uint32_t h = (uint32_t)(width / 2);
    if (pos < h || origin >= pos - h) return;
    const uint32_t drop = pos - h - origin;
    values.erase(values.begin(), values.begin() + std::min<size_t>(drop, values.size()));
    origin = pos - h;
}

int PositionIntWindow::minWindowMean(uint32_t from, uint32_t to) const {
    const long w = width, e = width / 2, n = (long)values.size();
    if (w <= 0 || w >= n) return 0;
    const long x0 = std::max<long>(from, (long)origin + e);
    // The last centre whose window still ends inside values: with origin 0, 10 values and width 5
    // it is 10 - 5 + 2 = 7, covering indices 5 to 9.
    const long x1 = std::min<long>(to, (long)origin + n - w + e);
    if (x0 >= x1) return 0;
    long first = x0 - e - (long)origin;
    long sum = 0;
    for (long k = 0; k < w; ++k) sum += values[first + k];
    long g = sum;
    for (long x = x0 + 1; x <= x1; ++x) {
        const long lo = x - e - (long)origin;
        sum += values[lo + w - 1] - values[lo - 1];
        g = std::min(g, sum);
    }
    // Rounds up for sums of 0 or more: width 5 and sum 11 give 15 / 5 = 3.
    return (int)((w + g - 1) / w);
}

// ---- PositionDoubleTrack -------------------------------------------------------------------

void PositionDoubleTrack::reset(int o) {
    origin = o;
    values.clear();
}

void PositionDoubleTrack::set(uint32_t from, uint32_t to, const double* v) {
    values.resize(to - (uint32_t)origin, 0.0);
    for (uint32_t k = 0; k < to - from; ++k) values[from - (uint32_t)origin + k] = -v[k];
}

void PositionDoubleTrack::copy(uint32_t from, uint32_t to, std::vector<double>& out) const {
    out.clear();
    if (from >= to) return;
    // Positions the track does not hold come out as 0; the others keep the sign that set gave
    // them.
    out.assign(to - from, 0.0);
    const long lo = std::max<long>(from, origin), hi = std::min<long>(to, (long)origin + (long)values.size());
    for (long x = lo; x < hi; ++x) out[x - from] = values[x - origin];
}

void PositionDoubleTrack::trim(uint32_t pos) {
    if ((long)origin >= (long)pos) return;
    const size_t drop = (size_t)((long)pos - origin);
    values.erase(values.begin(), values.begin() + std::min(drop, values.size()));
    origin = (int)pos;
}
