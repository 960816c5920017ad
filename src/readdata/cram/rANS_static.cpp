#include "readdata/cram/rANS_static.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "readdata/cram/rANS_byte.h"

using namespace rans;

namespace {

constexpr uint32_t kTotFreq = 1u << kScaleBits;
constexpr uint32_t kMask = kTotFreq - 1;
// A table word no symbol can have: offset 4095 inside a symbol of frequency 1.
constexpr uint32_t kNoSymbol = 0xfffu << 20;

size_t outBound(unsigned int inSize) { return (size_t)(1.05 * inSize) + 257 * 257 * 3 + 9; }

void putU32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
uint32_t getU32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Writes the symbols with non-zero F as a run-length coded list: a symbol that follows a present
// symbol is followed by the count of present symbols after it, which are then not listed.
// Each listed or implied symbol is followed by its frequency (1 byte below 128, else 2).
uint8_t* writeTable(uint8_t* cp, const uint32_t* F) {
    int rle = 0;
    for (int j = 0; j < 256; j++) {
        if (!F[j]) continue;
        if (rle) {
            rle--;
        } else {
            *cp++ = (uint8_t)j;
            if (j && F[j - 1]) {
                for (rle = j + 1; rle < 256 && F[rle]; rle++) {
                }
                rle -= j + 1;
                *cp++ = (uint8_t)rle;
            }
        }
        if (F[j] < 128) {
            *cp++ = (uint8_t)F[j];
        } else {
            *cp++ = (uint8_t)(0x80 | (F[j] >> 8));
            *cp++ = (uint8_t)(F[j] & 0xff);
        }
    }
    *cp++ = 0;
    return cp;
}

// Frequencies scaled to total 4095 (order 0: by a fixed-point factor; order 1: in floating point),
// every present symbol at least 1, the rounding put onto the most frequent symbol.
void normaliseO0(const uint32_t* count, uint32_t n, uint32_t* F) {
    uint64_t T = ((uint64_t)1 << 43) / n + ((uint64_t)1 << 30) / n;
    int64_t sum = 0;
    int M = 0;
    for (int j = 0; j < 256; j++) {
        F[j] = 0;
        if (!count[j]) continue;
        if (count[j] > count[M]) M = j;
        F[j] = (uint32_t)(((uint64_t)count[j] * T) >> 31);
        if (!F[j]) F[j] = 1;
        sum += F[j];
    }
    F[M] = (uint32_t)((int64_t)F[M] + (int64_t)(kTotFreq - 1) - sum);
}

void normaliseO1(const uint32_t* count, uint32_t total, uint32_t* F) {
    double p = (double)kTotFreq / total;
    int64_t sum = 0;
    int M = 0;
    for (int j = 0; j < 256; j++) {
        F[j] = 0;
        if (!count[j]) continue;
        if (count[j] > count[M]) M = j;
        F[j] = (uint32_t)(p * count[j]);
        if (!F[j]) F[j] = 1;
        sum += F[j];
    }
    F[M] = (uint32_t)((int64_t)F[M] + (int64_t)(kTotFreq - 1) - sum);
}

// Reads one frequency table at cp (bounded by end) into F and C. zeroMeans4096: order-1 tables
// store 4096 as 0. False when the table runs past end, overflows the scale or exceeds maxTotal.
bool readTable(const uint8_t*& cp, const uint8_t* end, uint32_t* F, uint32_t* C, bool zeroMeans4096,
               uint32_t maxTotal) {
    if (cp >= end) return false;
    int rle = 0;
    uint32_t x = 0;
    int j = *cp++;
    do {
        if (cp >= end) return false;
        uint32_t f = *cp++;
        if (f >= 128) {
            if (cp >= end) return false;
            f = ((f & 0x7f) << 8) | *cp++;
        }
        if (zeroMeans4096 && f == 0) f = kTotFreq;
        if (F[j] || x > 65536 || f > 65536 - x) return false;  // a symbol listed twice is corrupt
        F[j] = f;
        C[j] = x;
        x += f;
        if (x > maxTotal) return false;
        if (cp >= end) return false;
        if (!rle && j + 1 == *cp) {
            j = *cp++;
            if (cp >= end) return false;
            rle = *cp++;
        } else if (rle) {
            rle--;
            j++;
            if (j > 255) return false;
        } else {
            j = *cp++;
        }
    } while (j);
    return true;
}

// State-slot -> symbol lookup of one table; slots past the table's total (never reached by sound
// data) read as symbol 0.
void fillLookup(const uint32_t* F, const uint32_t* C, uint8_t* D) {
    uint32_t total = 0;
    for (int j = 0; j < 256; j++) {
        if (!F[j]) continue;
        memset(D + C[j], j, F[j]);
        total = std::max(total, C[j] + F[j]);
    }
    if (total < kTotFreq) memset(D + total, 0, kTotFreq - total);
}

struct Decoder {
    const uint8_t* cp;
    const uint8_t* end;
    // One symbol step and the refill; false when the input runs out.
    bool step(uint32_t& R, uint32_t f, uint32_t c) {
        R = f * (R >> kScaleBits) + (R & kMask) - c;
        while (R < kLowerBound) {
            if (cp >= end) return false;
            R = (R << 8) | *cp++;
        }
        return true;
    }
    // The same step from a table word (symbol, frequency - 1, offset in the symbol's range).
    bool stepWord(uint32_t& R, uint32_t e) {
        R = (((e >> 8) & kMask) + 1) * (R >> kScaleBits) + (e >> 20);
        while (R < kLowerBound) {
            if (cp >= end) return false;
            R = (R << 8) | *cp++;
        }
        return true;
    }
};

// Checks the 9-byte header: order byte, stored size = compressed size + 9, and a sane output size.
bool readHeader(const unsigned char* in, unsigned int inSize, int order, uint32_t* outSz) {
    if (!in || inSize < 9 || in[0] != order) return false;
    uint32_t comp = getU32(in + 1);
    if ((uint64_t)comp + 9 != inSize) return false;
    *outSz = getU32(in + 5);
    return *outSz <= kRansMaxOutput;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Buf = std::unique_ptr<unsigned char, FreeDeleter>;

// Per-thread order-1 tables, kept for the thread's life.
struct O1EncTables {
    RansEncSymbol syms[256][256];
};
struct O1DecTables {
    uint32_t F[256][256];
    uint32_t C[256][256];
    struct StartFreq {
        uint16_t start, freq;
    };
    // The decoding loop's view of F and C: one 32-bit load per symbol.
    StartFreq S[256][256];
    uint8_t D[256][kTotFreq];
    bool filled[256];  // rows of S holding a table from an earlier call
};

}  // namespace

unsigned char* rans_compress_O0(const unsigned char* in, unsigned int inSize, unsigned int* outSize) {
    if (!in || !inSize) return nullptr;
    size_t bound = outBound(inSize);
    Buf out((unsigned char*)std::malloc(bound));
    if (!out) return nullptr;
    uint8_t* o = out.get();
    uint32_t count[256] = {}, F[256];
    for (unsigned i = 0; i < inSize; i++) count[in[i]]++;
    normaliseO0(count, inSize, F);
    uint8_t* cp = writeTable(o + 9, F);
    size_t tabSize = (size_t)(cp - o);
    RansEncSymbol syms[256];
    uint32_t x = 0;
    for (int j = 0; j < 256; j++) {
        if (F[j]) RansEncSymbolInit(&syms[j], x, F[j]);
        x += F[j];
    }
    uint8_t* ptr = o + bound;
    uint32_t R[4] = {kLowerBound, kLowerBound, kLowerBound, kLowerBound};
    unsigned rem = inSize & 3;
    // The tail is decoded last by states 0, 1, 2 (in the order 2, 1, 0).
    for (unsigned k = 0; k < rem; k++) {
        unsigned s = rem - 1 - k;
        RansEncPutSymbol(&R[s], &ptr, &syms[in[inSize - rem + s]]);
    }
    for (unsigned i = inSize & ~3u; i > 0; i -= 4) {
        RansEncPutSymbol(&R[3], &ptr, &syms[in[i - 1]]);
        RansEncPutSymbol(&R[2], &ptr, &syms[in[i - 2]]);
        RansEncPutSymbol(&R[1], &ptr, &syms[in[i - 3]]);
        RansEncPutSymbol(&R[0], &ptr, &syms[in[i - 4]]);
    }
    for (int k = 3; k >= 0; k--) RansEncFlush(R[k], &ptr);
    size_t body = (size_t)(o + bound - ptr);
    memmove(o + tabSize, ptr, body);
    size_t total = tabSize + body;
    o[0] = 0;
    putU32(o + 1, (uint32_t)(total - 9));
    putU32(o + 5, inSize);
    *outSize = (unsigned int)total;
    return out.release();
}

unsigned char* rans_uncompress_O0(const unsigned char* in, unsigned int inSize, unsigned int* outSize) {
    uint32_t outSz;
    if (!readHeader(in, inSize, 0, &outSz)) return nullptr;
    const uint8_t* cp = in + 9;
    const uint8_t* end = in + inSize;
    uint32_t F[256] = {}, C[256] = {};
    if (!readTable(cp, end, F, C, false, kTotFreq)) return nullptr;
    // Per state slot one word: symbol (bits 0-7), frequency - 1 (bits 8-19), offset of the slot
    // inside the symbol's range (bits 20-31); slots no symbol covers hold kNoSymbol.
    uint32_t E[kTotFreq];
    uint32_t total = 0;
    for (uint32_t j = 0; j < 256; j++) {
        if (!F[j]) continue;
        uint32_t base = j | (F[j] - 1) << 8;
        for (uint32_t k = 0; k < F[j]; k++) E[C[j] + k] = base | k << 20;
        total = std::max(total, C[j] + F[j]);
    }
    std::fill(E + total, E + kTotFreq, kNoSymbol);
    if (end - cp < 16) return nullptr;
    uint32_t R[4];
    for (int k = 0; k < 4; k++, cp += 4) R[k] = getU32(cp);
    // Encoders flush states inside [2^23, 2^31); from such a state one step needs at most two
    // refill bytes, which lets the main loop check the input end once per four symbols.
    for (uint32_t r : R)
        if (r < kLowerBound) return nullptr;
    Buf out((unsigned char*)std::malloc(outSz ? outSz : 1));
    if (!out) return nullptr;
    uint8_t* o = out.get();
    uint32_t outEnd = outSz & ~3u;
    uint32_t R0 = R[0], R1 = R[1], R2 = R[2], R3 = R[3];
    uint32_t bad = 0;  // ORs in "a slot without symbol was met": checked once at the end
    auto step = [&](uint32_t& Rk) __attribute__((always_inline)) {
        uint32_t e = E[Rk & kMask];
        bad |= (uint32_t)(e == kNoSymbol);
        uint32_t x = (((e >> 8) & kMask) + 1) * (Rk >> kScaleBits) + (e >> 20);
        if (x < kLowerBound) {
            x = (x << 8) | *cp++;
            if (x < kLowerBound) x = (x << 8) | *cp++;
        }
        Rk = x;
        return (uint8_t)e;
    };
    uint32_t i = 0;
    for (; i < outEnd && end - cp >= 8; i += 4) {
        o[i] = step(R0);
        o[i + 1] = step(R1);
        o[i + 2] = step(R2);
        o[i + 3] = step(R3);
    }
    if (bad) return nullptr;
    R[0] = R0, R[1] = R1, R[2] = R2, R[3] = R3;
    // The last symbols, near the end of the input, with every refill byte checked.
    Decoder dec{cp, end};
    for (; i < outEnd; i += 4) {
        for (int k = 0; k < 4; k++) {
            uint32_t e = E[R[k] & kMask];
            if (e == kNoSymbol || !dec.stepWord(R[k], e)) return nullptr;
            o[i + k] = (uint8_t)e;
        }
    }
    for (int k = (int)(outSz & 3) - 1; k >= 0; k--) {
        uint32_t e = E[R[k] & kMask];
        if (e == kNoSymbol || !dec.stepWord(R[k], e)) return nullptr;
        o[outEnd + k] = (uint8_t)e;
    }
    *outSize = outSz;
    return out.release();
}

unsigned char* rans_compress_O1(const unsigned char* in, unsigned int inSize, unsigned int* outSize) {
    if (!in || !inSize) return nullptr;
    if (inSize < 4) return rans_compress_O0(in, inSize, outSize);
    thread_local std::unique_ptr<O1EncTables> tables;
    if (!tables) tables.reset(new (std::nothrow) O1EncTables);
    if (!tables) return nullptr;
    auto& syms = tables->syms;
    size_t bound = outBound(inSize);
    Buf out((unsigned char*)std::malloc(bound));
    if (!out) return nullptr;
    uint8_t* o = out.get();

    std::vector<uint32_t> counts(256 * 256, 0);
    uint32_t totals[256] = {};
    uint8_t last = 0;
    for (unsigned i = 0; i < inSize; i++) {
        counts[last * 256 + in[i]]++;
        totals[last]++;
        last = in[i];
    }
    unsigned q = inSize >> 2;
    counts[0 * 256 + in[1 * q]]++;
    counts[0 * 256 + in[2 * q]]++;
    counts[0 * 256 + in[3 * q]]++;
    totals[0] += 3;

    // Context list: the same run-length scheme as a symbol list, each context followed by its table.
    uint8_t* cp = o + 9;
    int rle = 0;
    for (int i = 0; i < 256; i++) {
        if (!totals[i]) continue;
        uint32_t F[256];
        normaliseO1(&counts[i * 256], totals[i], F);
        if (rle) {
            rle--;
        } else {
            *cp++ = (uint8_t)i;
            if (i && totals[i - 1]) {
                for (rle = i + 1; rle < 256 && totals[rle]; rle++) {
                }
                rle -= i + 1;
                *cp++ = (uint8_t)rle;
            }
        }
        cp = writeTable(cp, F);
        uint32_t x = 0;
        for (int j = 0; j < 256; j++) {
            if (F[j]) RansEncSymbolInit(&syms[i][j], x, F[j]);
            x += F[j];
        }
    }
    *cp++ = 0;
    size_t tabSize = (size_t)(cp - o);

    uint8_t* ptr = o + bound;
    uint32_t R[4] = {kLowerBound, kLowerBound, kLowerBound, kLowerBound};
    // Quarter k is [k*q, (k+1)*q), the last running to the end; each starts in context 0.
    // Encoding runs backwards: a symbol's context is the byte before it within its quarter.
    uint8_t l3 = in[inSize - 1];
    for (unsigned i = inSize - 1; i > 4 * q - 1; i--) {
        uint8_t c = in[i - 1];
        RansEncPutSymbol(&R[3], &ptr, &syms[c][l3]);
        l3 = c;
    }
    uint8_t l[4] = {in[q - 1], in[2 * q - 1], in[3 * q - 1], l3};
    for (int i = (int)q - 2; i >= 0; i--) {
        for (int k = 3; k >= 0; k--) {
            uint8_t c = in[(unsigned)k * q + (unsigned)i];
            RansEncPutSymbol(&R[k], &ptr, &syms[c][l[k]]);
            l[k] = c;
        }
    }
    for (int k = 3; k >= 0; k--) RansEncPutSymbol(&R[k], &ptr, &syms[0][l[k]]);
    for (int k = 3; k >= 0; k--) RansEncFlush(R[k], &ptr);

    size_t body = (size_t)(o + bound - ptr);
    memmove(o + tabSize, ptr, body);
    size_t total = tabSize + body;
    o[0] = 1;
    putU32(o + 1, (uint32_t)(total - 9));
    putU32(o + 5, inSize);
    *outSize = (unsigned int)total;
    return out.release();
}

unsigned char* rans_uncompress_O1(const unsigned char* in, unsigned int inSize, unsigned int* outSize) {
    uint32_t outSz;
    if (!readHeader(in, inSize, 1, &outSz)) return nullptr;
    thread_local std::unique_ptr<O1DecTables> tables;
    if (!tables) tables.reset(new (std::nothrow) O1DecTables());
    if (!tables) return nullptr;
    O1DecTables& t = *tables;

    const uint8_t* cp = in + 9;
    const uint8_t* end = in + inSize;
    bool seen[256] = {};
    if (cp >= end) return nullptr;
    // Rows of an earlier call that this stream does not list must read as empty.
    auto clearStale = [&]() {
        for (int c = 0; c < 256; c++) {
            if (t.filled[c] && !seen[c]) memset(t.S[c], 0, sizeof t.S[c]);
            t.filled[c] = seen[c];
        }
    };
    int rle = 0;
    int i = *cp++;
    do {
        if (seen[i]) {
            clearStale();
            return nullptr;
        }
        seen[i] = true;
        t.filled[i] = true;  // written from here on, whatever happens below
        // Only the rows of listed contexts are read, so only they are cleared.
        memset(t.F[i], 0, sizeof t.F[i]);
        memset(t.C[i], 0, sizeof t.C[i]);
        bool ok = readTable(cp, end, t.F[i], t.C[i], true, kTotFreq);
        fillLookup(t.F[i], t.C[i], t.D[i]);
        for (int j = 0; j < 256; j++) t.S[i][j] = {(uint16_t)t.C[i][j], (uint16_t)t.F[i][j]};
        if (!ok || cp >= end) {
            clearStale();
            return nullptr;
        }
        if (!rle && i + 1 == *cp) {
            i = *cp++;
            if (cp >= end) {
                clearStale();
                return nullptr;
            }
            rle = *cp++;
        } else if (rle) {
            rle--;
            i++;
            if (i > 255) {
                clearStale();
                return nullptr;
            }
        } else {
            i = *cp++;
        }
    } while (i);
    clearStale();
    // From here a context never listed has an all-zero row: its symbols have frequency 0.

    if (end - cp < 16) return nullptr;
    uint32_t R[4];
    for (int k = 0; k < 4; k++, cp += 4) R[k] = getU32(cp);
    // Encoders flush states inside [2^23, 2^31); from such a state one step needs at most two
    // refill bytes, which lets the main loop check the input end once per four symbols.
    for (uint32_t r : R)
        if (r < kLowerBound) return nullptr;
    Buf out((unsigned char*)std::malloc(outSz ? outSz : 1));
    if (!out) return nullptr;
    uint8_t* o = out.get();
    uint32_t q = outSz >> 2;
    uint8_t* o0 = o;
    uint8_t* o1 = o + q;
    uint8_t* o2 = o + 2 * q;
    uint8_t* o3 = o + 3 * q;
    uint32_t R0 = R[0], R1 = R[1], R2 = R[2], R3 = R[3];
    uint8_t l0 = 0, l1 = 0, l2 = 0, l3 = 0;
    uint32_t zero = 0;  // ORs in "a symbol of frequency 0 was met": checked once at the end
    uint32_t j = 0;
    // One symbol of one state; at most two refill bytes (see above).
    auto step = [&](uint32_t& Rk, uint8_t& lk, uint8_t* ok) __attribute__((always_inline)) {
        uint32_t m = Rk & kMask;
        uint8_t s = t.D[lk][m];
        O1DecTables::StartFreq sf = t.S[lk][s];
        zero |= (uint32_t)(sf.freq == 0);
        ok[j] = s;
        uint32_t x = sf.freq * (Rk >> kScaleBits) + m - sf.start;
        if (x < kLowerBound) {
            x = (x << 8) | *cp++;
            if (x < kLowerBound) x = (x << 8) | *cp++;
        }
        Rk = x;
        lk = s;
    };
    for (; j < q && end - cp >= 8; j++) {
        step(R0, l0, o0);
        step(R1, l1, o1);
        step(R2, l2, o2);
        step(R3, l3, o3);
    }
    if (zero) return nullptr;
    R[0] = R0, R[1] = R1, R[2] = R2, R[3] = R3;
    uint8_t l[4] = {l0, l1, l2, l3};
    Decoder dec{cp, end};
    // The last symbols, near the end of the input, with every refill byte checked.
    for (; j < q; j++) {
        for (int k = 0; k < 4; k++) {
            uint8_t s = t.D[l[k]][R[k] & kMask];
            O1DecTables::StartFreq sf = t.S[l[k]][s];
            if (!sf.freq) return nullptr;
            o[k * q + j] = s;
            if (!dec.step(R[k], sf.freq, sf.start)) return nullptr;
            l[k] = s;
        }
    }
    for (j = 4 * q; j < outSz; j++) {
        uint8_t s = t.D[l[3]][R[3] & kMask];
        O1DecTables::StartFreq sf = t.S[l[3]][s];
        if (!sf.freq) return nullptr;
        o[j] = s;
        if (!dec.step(R[3], sf.freq, sf.start)) return nullptr;
        l[3] = s;
    }
    *outSize = outSz;
    return out.release();
}

unsigned char* rans_compress_by_order(const unsigned char* in, unsigned int inSize, unsigned int* outSize,
                                      int order) {
    return order == 1 ? rans_compress_O1(in, inSize, outSize) : rans_compress_O0(in, inSize, outSize);
}

unsigned char* rans_uncompress_any(const unsigned char* in, unsigned int inSize, unsigned int* outSize) {
    if (!in || inSize < 1) return nullptr;
    return in[0] == 0 ? rans_uncompress_O0(in, inSize, outSize) : rans_uncompress_O1(in, inSize, outSize);
}
