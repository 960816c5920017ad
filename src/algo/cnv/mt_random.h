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
    double next();

    int mti;
    int seed;

private:
    void fill();

    uint32_t mt[624];
};
