#include "algo/cnv/mt_random.h"

namespace {
constexpr int kN = 624;
constexpr int kM = 397;
constexpr uint32_t kMag01[2] = {0u, 0x9908b0dfu};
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

double MTRandom::next() {
    if (mti >= kN) {
        uint32_t y;
        for (int i = 0; i < kN - 1; ++i) {
            y = (mt[i] & 0x80000000u) | (mt[i + 1] & 0x7fffffffu);
            mt[i] = mt[(i + kM) % kN] ^ (y >> 1) ^ kMag01[y & 1u];
        }
        y = (mt[kN - 1] & 0x80000000u) | (mt[0] & 0x7fffffffu);
        mt[kN - 1] = mt[kM - 1] ^ (y >> 1) ^ kMag01[y & 1u];
        mti = 0;
    }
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
