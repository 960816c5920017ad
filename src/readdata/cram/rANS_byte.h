// Byte-wise rANS symbol steps on the 12-bit frequency scale, with a state kept in [2^23, 2^31).
// The encoder writes its output backwards; it precomputes a reciprocal per symbol so that putting
// a symbol costs a multiply and a shift instead of a division (exact for every state in range).
#pragma once

#include <cstdint>

namespace rans {

constexpr uint32_t kScaleBits = 12;
constexpr uint32_t kLowerBound = 1u << 23;

// 16 bytes, so that an order-1 table of 256 x 256 symbols stays at 1 MiB.
struct RansEncSymbol {
    uint32_t xMax;      // a state at or above this emits bytes before the symbol goes in
    uint32_t rcpFreq;   // reciprocal of the frequency, scaled by 2^rcpShift
    uint32_t bias;
    uint16_t cmplFreq;  // 4096 - frequency
    uint16_t rcpShift;
};

struct RansDecSymbol {
    uint32_t start;
    uint32_t freq;
};

// x' = (x / f) * 4096 + x mod f + start, computed as x + bias + q * (4096 - f) with q = x / f
// from the reciprocal: with 2^(k-1) < f <= 2^k, r = ceil(2^(31+k) / f) < 2^32 and
// q = (x * r) >> (31 + k) is exact for every x below 2^31. A frequency of 1 takes r = 2^32 - 1
// with a shift of 32, which gives x - 1 (x >= 1); the bias makes up the missing x * 4095 + 4095.
inline void RansEncSymbolInit(RansEncSymbol* s, uint32_t start, uint32_t freq) {
    s->xMax = ((kLowerBound >> kScaleBits) << 8) * freq;
    s->cmplFreq = (uint16_t)((1u << kScaleBits) - freq);
    if (freq < 2) {
        s->rcpFreq = ~0u;
        s->rcpShift = 32;
        s->bias = start + (1u << kScaleBits) - 1;
    } else {
        uint32_t shift = 0;
        while (freq > (1u << shift)) shift++;
        s->rcpFreq = (uint32_t)(((1ull << (shift + 31)) + freq - 1) / freq);
        s->rcpShift = (uint16_t)(shift + 31);
        s->bias = start;
    }
}

// Puts one symbol into state x, first emitting its renormalisation bytes backwards at p.
// A state in [2^23, 2^31) emits at most two bytes (x >> 16 < 2^15 <= xMax), so both are
// decided up front without a loop or branch: p[-1] and p[-2] are always written (the caller
// keeps two bytes of room below p) and p moves back by the number of bytes that count.
inline uint32_t RansEncPut(uint32_t x, uint8_t*& p, const RansEncSymbol& s) {
    uint32_t n = (uint32_t)(x >= s.xMax) + (uint32_t)((x >> 8) >= s.xMax);
    p[-1] = (uint8_t)x;
    p[-2] = (uint8_t)(x >> 8);
    p -= n;
    x >>= 8 * n;
    uint32_t q = (uint32_t)(((uint64_t)x * s.rcpFreq) >> s.rcpShift);
    return x + s.bias + q * s.cmplFreq;
}

inline void RansEncFlush(uint32_t state, uint8_t** ptr) {
    uint8_t* p = *ptr - 4;
    p[0] = (uint8_t)state;
    p[1] = (uint8_t)(state >> 8);
    p[2] = (uint8_t)(state >> 16);
    p[3] = (uint8_t)(state >> 24);
    *ptr = p;
}

inline void RansDecSymbolInit(RansDecSymbol* s, uint32_t start, uint32_t freq) {
    s->start = start;
    s->freq = freq;
}

}  // namespace rans
