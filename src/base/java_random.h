#pragma once
// JavaUtil::Random: the seedable pseudo-random generator shared by the coverage metrics and the
// variant recalibration. A 48-bit linear congruential state (multiplier 0x5DEECE66D, addend 0xB)
// with java.util.Random's seeding and output rules, so every draw equals Java's to the bit; the
// normal draw uses strictLog, which gives the bits of Java's StrictMath.log.
//
// A small value type without locking: one generator is used by one thread at a time; copying it
// copies its future sequence.
#include <cmath>
#include <cstdint>

namespace JavaUtil {

// Natural logarithm computed as fdlibm's e_log does (StrictMath.log), independent of the C
// library, whose results may differ in the last bit.
double strictLog(double x);

class Random {
public:
    explicit Random(int64_t seed) { reseed(seed); }

    void reseed(int64_t seed) {
        state = ((uint64_t)seed ^ kMultiplier) & kMask;
        hasSpareNormal = false;
        spareNormal = 0;
    }

    // The top `bits` (1 to 32) bits of the next state, as a 32-bit two's-complement value.
    int32_t nextBits(int bits) {
        state = (state * kMultiplier + kAddend) & kMask;
        return (int32_t)(uint32_t)(state >> (48 - bits));
    }

    int64_t nextInt64() {
        const int64_t hi = nextBits(32);
        const int64_t lo = nextBits(32);
        return (int64_t)(((uint64_t)hi << 32) + (uint64_t)lo);
    }

    bool nextBool() { return nextBits(1) != 0; }

    // A double in [0, 1) from 53 random bits.
    double nextUniform() {
        const int64_t a = nextBits(26);
        const int64_t b = nextBits(27);
        return (double)((a << 27) + b) * 0x1.0p-53;
    }

    // Standard normal by the polar method; each accepted pair gives two values.
    double nextNormal() {
        if (hasSpareNormal) {
            hasSpareNormal = false;
            return spareNormal;
        }
        double x1, x2, s;
        // s == 0 would make ln(0) / 0: draw again, as Java does.
        do {
            x1 = 2 * nextUniform() - 1;
            x2 = 2 * nextUniform() - 1;
            s = x1 * x1 + x2 * x2;
        } while (s >= 1 || s == 0);
        const double f = std::sqrt(-2 * strictLog(s) / s);
        spareNormal = x2 * f;
        hasSpareNormal = true;
        return x1 * f;
    }

    // Moves the state on by `steps` steps without producing values.
    void skip(int steps) {
        for (int k = 0; k < steps; ++k) state = (state * kMultiplier + kAddend) & kMask;
    }

    uint64_t rawState() const { return state; }
    // Puts the generator at a state reached elsewhere (a batched sampler computing steps ahead).
    void setRawState(uint64_t s) { state = s & kMask; }

    // The multiplier and addend that move a state on by `steps` steps at once:
    // state' = (state * multiplier + addend) mod 2^48.
    struct Jump {
        uint64_t multiplier, addend;
        uint64_t apply(uint64_t s) const { return (s * multiplier + addend) & kMask; }
    };
    static Jump jump(uint64_t steps) {
        Jump r{1, 0}, p{kMultiplier, kAddend};
        for (; steps; steps >>= 1) {
            if (steps & 1) r = {(r.multiplier * p.multiplier) & kMask, (r.addend * p.multiplier + p.addend) & kMask};
            p = {(p.multiplier * p.multiplier) & kMask, (p.addend * p.multiplier + p.addend) & kMask};
        }
        return r;
    }

private:
    static constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
    static constexpr uint64_t kAddend = 0xBULL;
    static constexpr uint64_t kMask = (1ULL << 48) - 1;

    uint64_t state = 0;
    bool hasSpareNormal = false;
    double spareNormal = 0;
};

}  // namespace JavaUtil
