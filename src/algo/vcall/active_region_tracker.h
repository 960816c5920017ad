// Position-keyed helpers of the haplotype callers, one of each per caller engine and used in
// genome order by that engine alone (not thread-safe):
//   ActiveRegionTracker  smooths per-position activity with a Gaussian kernel and cuts the stream
//                        of positions into active regions between a minimum and a maximum size,
//                        at a local minimum of the smoothed activity;
//   PositionIntWindow    one int per position; the smallest window mean over a range of centres;
//   PositionDoubleTrack  one double per position (stored negated) and copies of ranges.
// Per shard: reset, then batches of addProbabilities / set, each followed by draining nextRegion;
// at the shard's end truncate and a last drain.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

class ActiveRegionTracker {
public:
    // maxHalfWidth 0: no smoothing. Otherwise the kernel is cut after the last entry >= minValue.
    void init(int maxHalfWidth, double sigma, double minValue);
    void setKernel(int halfWidth, double sigma);
    // How far from the end of the added positions values may still change.
    uint32_t lookahead() const;
    void reset(int origin);
    void add(uint32_t pos, double p);
    // Positions [from, to): p[i] > 0 adds activity; eventSize[i] > 0 spreads an event's weight
    // (counted once per offset it covers) on its own position.
    void addProbabilities(uint32_t from, uint32_t to, const double* p, const int* eventSize);
    // The next finished region [start, end); false when none can be cut yet.
    bool nextRegion(uint32_t& start, uint32_t& end, uint32_t minSize, uint32_t maxSize);
    // Drops positions at or after pos; everything left is final.
    void truncate(uint32_t pos);

    static constexpr double kActive = 0.002;

    std::map<uint32_t, double> probs;
    std::vector<double> kernel;
    int origin = 0;
    uint32_t addedEnd = 0;
    uint32_t committed = 0;
};

class PositionIntWindow {
public:
    void reset(uint32_t pos, int width);
    void set(uint32_t from, uint32_t to, const int* v);
    void trim(uint32_t pos);
    // Ceiling of the smallest window sum / width over window centres in [from, to]; 0 when there
    // are fewer values than the width.
    int minWindowMean(uint32_t from, uint32_t to) const;

    std::deque<int> values;
    uint32_t origin = 0;
    int width = 0;
};

class PositionDoubleTrack {
public:
    void reset(int origin);
    void set(uint32_t from, uint32_t to, const double* v);
    void copy(uint32_t from, uint32_t to, std::vector<double>& out) const;
    void trim(uint32_t pos);

    std::deque<double> values;
    int origin = 0;
};
