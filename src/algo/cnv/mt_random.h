// The uniform generator of the segmentation's permutation tests: MT19937 seeded by a linear
// congruential sequence, output in the open interval (0, 1). A seed gives the same sequence as R's
// default generator after set.seed(seed), so permutation results can be checked against R.
// Each copy-number algo object owns its own generator, so that two segmentations of one run never
// share or disturb each other's sequence.
#pragma once

#include <cstdint>

class MTRandom {
public:
    explicit MTRandom(int seed);
    virtual ~MTRandom() = default;
    // -1: the stored seed. Refills the state; the output position (mti) is kept.
    void reseed(int seed);
    // Inline: the permutation tests draw one value per element moved, millions per segmentation.
    double next() {
        if (mti >= kN) twist();
        uint32_t y = mt[mti++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        const double u = static_cast<double>(y) * 2.3283064365386963e-10;
        if (u <= 0) return 1.1641532185403984e-10;
        if (u >= 1) return 0.9999999998835847;
        return u;
    }

    // Moves on by `draws` outputs without forming them: the state after it is the one that many
    // next() calls leave.
    void skip(uint64_t draws);

    int mti;
    int seed;

private:
    static constexpr int kN = 624;
    static constexpr int kM = 397;

    void fill();
    // The next 624 state words at once; mti back to 0.
    void twist();

    uint32_t mt[kN];
};
