#include "algo/cnv/mt_random.h"

#include <algorithm>

namespace {
constexpr uint32_t kMag01[2] = {0u, 0x9908b0dfu};
constexpr uint32_t kUpper = 0x80000000u, kLower = 0x7fffffffu;
}  // namespace

MTRandom::MTRandom(int s) : mti(kN), seed(s) { fill(); }

void MTRandom::reseed(int s) {
    if (s != -1) seed = s;
    fill();
}

void MTRandom::fill() {
    uint32_t x = static_cast<uint32_t>(seed) * 69069u + 1u;
    for (int j = 0; j < 674; ++j) {
        x = x * 69069u + 1u;
        if (j >= 50) mt[j - 50] = x;
    }
}

void MTRandom::twist() {
    // Word i takes word i + M, which for the last N - M words has wrapped round to the new ones:
    // two loops instead of an index taken modulo N.
    uint32_t y;
    int i = 0;
    for (; i < kN - kM; ++i) {
        y = (mt[i] & kUpper) | (mt[i + 1] & kLower);
        mt[i] = mt[i + kM] ^ (y >> 1) ^ kMag01[y & 1u];
    }
    for (; i < kN - 1; ++i) {
        y = (mt[i] & kUpper) | (mt[i + 1] & kLower);
        mt[i] = mt[i + kM - kN] ^ (y >> 1) ^ kMag01[y & 1u];
    }
    y = (mt[kN - 1] & kUpper) | (mt[0] & kLower);
    mt[kN - 1] = mt[kM - 1] ^ (y >> 1) ^ kMag01[y & 1u];
    mti = 0;
}

void MTRandom::skip(uint64_t draws) {
    while (draws > 0) {
        if (mti >= kN) twist();
        const uint64_t step = std::min<uint64_t>(draws, static_cast<uint64_t>(kN - mti));
        mti += static_cast<int>(step);
        draws -= step;
    }
}
