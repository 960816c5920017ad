// Byte-wise rANS symbol steps on the 12-bit frequency scale, with a state kept in [2^23, 2^31).
// The encoder writes its output backwards; it precomputes a reciprocal per symbol so that putting
// a symbol costs a multiply and a shift instead of a division (exact for every state in range).
#pragma once

#include <cstdint>

namespace rans {

constexpr uint32_t kScaleBits = 12;
constexpr uint32_t kLowerBound = 1u << 23;

struct RansEncSymbol {
    uint32_t xMax;      // a state at or above this emits bytes before the symbol goes in
    uint32_t rcpFreq;   // reciprocal of the frequency, scaled by 2^rcpShift
    uint32_t bias;
    uint32_t cmplFreq;  // 4096 - frequency
    uint32_t rcpShift;
};

struct RansDecSymbol {
    uint32_t start;
    uint32_t freq;
};

// x' = (x / f) * 4096 + x mod f + start, computed as x + bias + q * (4096 - f) with q = x / f
// from the reciprocal. A frequency of 1 takes q = x (reciprocal ~0 with a shift of 32 gives x-1,
// which the bias makes up for).
inline void RansEncSymbolInit(RansEncSymbol* s, uint32_t start, uint32_t freq) {
    s->xMax = ((kLowerBound >> kScaleBits) << 8) * freq;
    s->cmplFreq = (1u << kScaleBits) - freq;
    if (freq < 2) {
        s->rcpFreq = ~0u;
        s->rcpShift = 0;
        s->bias = start + (1u << kScaleBits) - 1;
    } else {
        uint32_t shift = 0;
        while (freq > (1u << shift)) shift++;
        s->rcpFreq = (uint32_t)(((1ull << (shift + 31)) + freq - 1) / freq);
        s->rcpShift = shift - 1;
        s->bias = start;
    }
    s->rcpShift += 32;
}

// Emits renormalisation bytes backwards at *ptr (which must have room), then adds the symbol.
inline void RansEncPutSymbol(uint32_t* state, uint8_t** ptr, const RansEncSymbol* s) {
    uint32_t x = *state;
    if (x >= s->xMax) {
        uint8_t* p = *ptr;
        do {
            *--p = (uint8_t)(x & 0xff);
            x >>= 8;
        } while (x >= s->xMax);
        *ptr = p;
    }
    uint32_t q = (uint32_t)(((uint64_t)x * s->rcpFreq) >> s->rcpShift);
    *state = x + s->bias + q * s->cmplFreq;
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
