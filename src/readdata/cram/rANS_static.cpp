#include <cpuid.h>
#include "readdata/cram/rANS_static.h"

#include <cstdlib>
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "readdata/cram/rANS_byte.h"

using namespace rans;

namespace {

constexpr uint32_t kTotFreq = 1u << kScaleBits;
constexpr uint32_t kMask = kTotFreq - 1;
// The decoders' word per state slot: the offset of the slot inside its symbol's range (bits
// 0-11), the symbol (bits 12-19; masked in place it is the offset of the symbol's row in the
// order-1 table) and its frequency - 1 (bits 20-31). One load gives a step all it needs.
constexpr uint32_t slotWord(uint32_t sym, uint32_t freq, uint32_t offset) {
    return offset | sym << kScaleBits | (freq - 1) << 20;
}
inline uint8_t wordSymbol(uint32_t e) { return (uint8_t)(e >> kScaleBits); }
inline uint32_t wordRow(uint32_t e) { return e & (0xffu << kScaleBits); }
// The state after a symbol step from state r, before its refill.
inline uint32_t wordStep(uint32_t e, uint32_t r) { return ((e >> 20) + 1) * (r >> kScaleBits) + (e & kMask); }
// A word no symbol can have: offset 4095 inside a symbol of frequency 1.
constexpr uint32_t kNoSymbol = slotWord(0, 1, kMask);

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

// The entry after j of a run-length coded list of byte values, as the frequency tables and the
// order-1 context lists are written: an entry one above the last starts a run whose length
// follows. Needs cp < end; false when the list runs past end or past 255. A list ends at 0.
bool nextListEntry(const uint8_t*& cp, const uint8_t* end, int& j, int& rle) {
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
    return true;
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
        if (!nextListEntry(cp, end, j, rle)) return false;
    } while (j);
    return true;
}

// One table's decoding words, one per state slot; slots past the table's total (never reached by
// sound data) hold mark, a word no symbol of the table can have.
void fillWords(const uint32_t* F, const uint32_t* C, uint32_t* E, uint32_t mark = kNoSymbol) {
    uint32_t total = 0;
    for (uint32_t j = 0; j < 256; j++) {
        // Copies: stores through e would otherwise make the loop read F[j] again every slot.
        const uint32_t f = F[j], c = C[j];
        if (!f) continue;
        const uint32_t base = slotWord(j, f, 0);
        uint32_t* e = E + c;
        for (uint32_t k = 0; k < f; k++) e[k] = base | k;
        total = std::max(total, c + f);
    }
    std::fill(E + total, E + kTotFreq, mark);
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
    // The same step from a slot word.
    bool stepWord(uint32_t& R, uint32_t e) {
        R = wordStep(e, R);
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

// Reads the four decoder states at cp (advanced past them); false when the input ends first or a
// state lies below the renormalisation bound. Encoders flush states inside [2^23, 2^31); from such
// a state one step needs at most two refill bytes, which lets the main loops check the input end
// once per round of four symbols, or once per stretch of rounds.
bool readStates(const uint8_t*& cp, const uint8_t* end, uint32_t R[4]) {
    if (end - cp < 16) return false;
    for (int k = 0; k < 4; k++, cp += 4) R[k] = getU32(cp);
    for (int k = 0; k < 4; k++)
        if (R[k] < kLowerBound || R[k] >= kLowerBound << 8) return false;
    return true;
}

// Per-thread encoder state, kept for the thread's life: the order-1 symbol tables and counts, and
// one buffer that holds the header and tables at its front and takes the coded bytes backwards
// from its end.
struct EncoderScratch {
    RansEncSymbol syms[256][256];
    // Two count tables, for pairs at even and at odd positions: a run of one pair then alternates
    // between two counters instead of waiting on one.
    uint32_t counts[2][256][256] = {};
    Buf buf;
    size_t cap = 0;

    // Room for the header, the largest order-1 table list and two bytes per symbol (no state
    // emits more per symbol), plus the four states and two bytes of slack below the body.
    // A buffer far larger than needed (after one huge block) is given back.
    uint8_t* reserve(unsigned int inSize) {
        size_t need = 9 + 257 * (2 + 256 * 3 + 1) + 1 + 2 * (size_t)inSize + 16 + 16;
        if (need > cap || cap > 4 * need + (size_t(64) << 20)) {
            buf.reset();
            buf.reset((unsigned char*)std::malloc(need));
            cap = buf ? need : 0;
        }
        return buf.get();
    }
};

EncoderScratch* encoderScratch() {
    thread_local std::unique_ptr<EncoderScratch> t;
    if (!t) t.reset(new (std::nothrow) EncoderScratch());
    return t.get();
}

// A coded block inside the scratch buffer: header and tables at head, the rest at body.
struct Coded {
    const uint8_t* head;
    size_t headSize;
    const uint8_t* body;
    size_t bodySize;
    size_t size() const { return headSize + bodySize; }
    void copyTo(uint8_t* out) const {
        memcpy(out, head, headSize);
        memcpy(out + headSize, body, bodySize);
    }
};

void finishHeader(uint8_t* o, int order, size_t total, unsigned int inSize) {
    o[0] = (uint8_t)order;
    putU32(o + 1, (uint32_t)(total - 9));
    putU32(o + 5, inSize);
}

bool encodeO0(const uint8_t* in, unsigned int inSize, EncoderScratch& t, Coded& c) {
    uint8_t* o = t.reserve(inSize);
    if (!o) return false;
    // Four count tables, one per position mod 4: repeated bytes do not queue on one counter.
    uint32_t cnt[4][256] = {};
    unsigned i = 0;
    for (; i + 4 <= inSize; i += 4) {
        cnt[0][in[i]]++;
        cnt[1][in[i + 1]]++;
        cnt[2][in[i + 2]]++;
        cnt[3][in[i + 3]]++;
    }
    for (; i < inSize; i++) cnt[0][in[i]]++;
    uint32_t count[256], F[256];
    for (int j = 0; j < 256; j++) count[j] = cnt[0][j] + cnt[1][j] + cnt[2][j] + cnt[3][j];
    normaliseO0(count, inSize, F);
    uint8_t* cp = writeTable(o + 9, F);
    RansEncSymbol syms[256];
    uint32_t x = 0;
    for (int j = 0; j < 256; j++) {
        if (F[j]) RansEncSymbolInit(&syms[j], x, F[j]);
        x += F[j];
    }
    uint8_t* end = o + t.cap;
    uint8_t* ptr = end;
    uint32_t R0 = kLowerBound, R1 = kLowerBound, R2 = kLowerBound, R3 = kLowerBound;
    // The tail is decoded last by states 0, 1, 2 (in the order 2, 1, 0).
    unsigned rem = inSize & 3;
    const uint8_t* tail = in + (inSize - rem);
    if (rem > 2) R2 = RansEncPut(R2, ptr, syms[tail[2]]);
    if (rem > 1) R1 = RansEncPut(R1, ptr, syms[tail[1]]);
    if (rem > 0) R0 = RansEncPut(R0, ptr, syms[tail[0]]);
    for (const uint8_t* p = tail; p > in; p -= 4) {
        R3 = RansEncPut(R3, ptr, syms[p[-1]]);
        R2 = RansEncPut(R2, ptr, syms[p[-2]]);
        R1 = RansEncPut(R1, ptr, syms[p[-3]]);
        R0 = RansEncPut(R0, ptr, syms[p[-4]]);
    }
    RansEncFlush(R3, &ptr);
    RansEncFlush(R2, &ptr);
    RansEncFlush(R1, &ptr);
    RansEncFlush(R0, &ptr);
    c = {o, (size_t)(cp - o), ptr, (size_t)(end - ptr)};
    finishHeader(o, 0, c.size(), inSize);
    return true;
}

bool encodeO1(const uint8_t* in, unsigned int inSize, EncoderScratch& t, Coded& c) {
    uint8_t* o = t.reserve(inSize);
    if (!o) return false;
    auto& syms = t.syms;
    auto& counts = t.counts;  // all zero between calls
    // Pair (previous byte, byte); the first byte's context is 0.
    counts[0][0][in[0]]++;
    unsigned i = 1;
    for (; i + 2 <= inSize; i += 2) {
        counts[1][in[i - 1]][in[i]]++;
        counts[0][in[i]][in[i + 1]]++;
    }
    if (i < inSize) counts[1][in[i - 1]][in[i]]++;
    // Each quarter starts in context 0.
    unsigned q = inSize >> 2;
    counts[0][0][in[1 * q]]++;
    counts[0][0][in[2 * q]]++;
    counts[0][0][in[3 * q]]++;
    // Only the rows of contexts that occur are merged (and cleared after use): small blocks do
    // not pay for the whole table. Large blocks take every row, cheaper than finding them.
    bool present[256];
    if (inSize < (1u << 16)) {
        memset(present, 0, sizeof present);
        present[0] = true;
        for (unsigned j = 0; j + 1 < inSize; j++) present[in[j]] = true;
    } else {
        memset(present, 1, sizeof present);
    }
    uint32_t totals[256] = {};
    for (int a = 0; a < 256; a++) {
        if (!present[a]) continue;
        uint32_t sum = 0;
        for (int b = 0; b < 256; b++) sum += (counts[0][a][b] += counts[1][a][b]);
        totals[a] = sum;
    }

    // Context list: the same run-length scheme as a symbol list, each context followed by its table.
    uint8_t* cp = o + 9;
    int rle = 0;
    for (int a = 0; a < 256; a++) {
        if (!totals[a]) continue;
        uint32_t F[256];
        normaliseO1(counts[0][a], totals[a], F);
        if (rle) {
            rle--;
        } else {
            *cp++ = (uint8_t)a;
            if (a && totals[a - 1]) {
                for (rle = a + 1; rle < 256 && totals[rle]; rle++) {
                }
                rle -= a + 1;
                *cp++ = (uint8_t)rle;
            }
        }
        cp = writeTable(cp, F);
        uint32_t x = 0;
        for (int b = 0; b < 256; b++) {
            if (F[b]) RansEncSymbolInit(&syms[a][b], x, F[b]);
            x += F[b];
        }
    }
    for (int a = 0; a < 256; a++) {
        if (!present[a]) continue;
        memset(counts[0][a], 0, sizeof counts[0][a]);
        memset(counts[1][a], 0, sizeof counts[1][a]);
    }
    *cp++ = 0;

    uint8_t* end = o + t.cap;
    uint8_t* ptr = end;
    uint32_t R0 = kLowerBound, R1 = kLowerBound, R2 = kLowerBound, R3 = kLowerBound;
    // Quarter k is [k*q, (k+1)*q), the last running to the end; each starts in context 0.
    // Encoding runs backwards: a symbol's context is the byte before it within its quarter.
    uint8_t l3 = in[inSize - 1];
    for (unsigned j = inSize - 1; j > 4 * q - 1; j--) {
        uint8_t a = in[j - 1];
        R3 = RansEncPut(R3, ptr, syms[a][l3]);
        l3 = a;
    }
    // Each symbol's context is read back from the input rather than carried along.
    const RansEncSymbol* sym = &syms[0][0];
    auto pair = [](const uint8_t* p) { return (unsigned)p[0] << 8 | p[1]; };
    for (unsigned j = q - 1; j-- > 0;) {
        const uint8_t* p = in + j;
        R3 = RansEncPut(R3, ptr, sym[pair(p + 3 * q)]);
        R2 = RansEncPut(R2, ptr, sym[pair(p + 2 * q)]);
        R1 = RansEncPut(R1, ptr, sym[pair(p + q)]);
        R0 = RansEncPut(R0, ptr, sym[pair(p)]);
    }
    // The first symbol of each quarter, in context 0.
    R3 = RansEncPut(R3, ptr, syms[0][in[3 * q]]);
    R2 = RansEncPut(R2, ptr, syms[0][in[2 * q]]);
    R1 = RansEncPut(R1, ptr, syms[0][in[q]]);
    R0 = RansEncPut(R0, ptr, syms[0][in[0]]);
    RansEncFlush(R3, &ptr);
    RansEncFlush(R2, &ptr);
    RansEncFlush(R1, &ptr);
    RansEncFlush(R0, &ptr);
    c = {o, (size_t)(cp - o), ptr, (size_t)(end - ptr)};
    finishHeader(o, 1, c.size(), inSize);
    return true;
}

// Codes in (order 1 needs four bytes, else order 0 is used) into the calling thread's scratch.
bool encode(const uint8_t* in, size_t inSize, int order, Coded& c) {
    if (!in || !inSize || inSize > kRansMaxOutput) return false;
    EncoderScratch* t = encoderScratch();
    if (!t) return false;
    if (order == 1 && inSize >= 4) return encodeO1(in, (unsigned int)inSize, *t, c);
    return encodeO0(in, (unsigned int)inSize, *t, c);
}

unsigned char* encodeToMalloc(const uint8_t* in, unsigned int inSize, int order, unsigned int* outSize) {
    Coded c;
    if (!encode(in, inSize, order, c)) return nullptr;
    auto* out = (unsigned char*)std::malloc(c.size());
    if (!out) return nullptr;
    c.copyTo(out);
    *outSize = (unsigned int)c.size();
    return out;
}
// Per-thread order-1 decoding table: per context a row with one word per state slot, the word of
// order 0 (symbol, frequency - 1, offset of the slot inside the symbol's range). A step then
// takes one load, addressed by its state and the symbol before it, instead of a slot-to-symbol
// load followed by the symbol's frequency and start. 4 MiB of address space, of which a stream
// touches only the rows of its contexts (a block of quality scores: a few dozen rows).
struct O1DecTable {
    uint32_t E[256][kTotFreq];
};

}  // namespace

unsigned char* rans_compress_O0(const unsigned char* in, unsigned int inSize, unsigned int* outSize) {
    return encodeToMalloc(in, inSize, 0, outSize);
}

namespace {

// Where a decoder puts its output: a malloc'ed buffer handed to the caller, or a caller's vector
// (no copy made). take(n) gives room for n bytes; null when memory runs out, or for the vector when
// the stream's size is not the size expected (a damaged header is refused before the vector grows).
struct MallocOut {
    Buf buf;
    uint8_t* take(uint32_t n) {
        buf.reset((unsigned char*)std::malloc(n ? n : 1));
        return buf.get();
    }
};
struct VectorOut {
    std::vector<unsigned char>& v;
    size_t expect;
    uint8_t* take(uint32_t n) {
        if (n != expect) return nullptr;
        v.reserve(n ? n : 1);  // data() is not null, even for no bytes
        v.resize(n);
        return v.data();
    }
};

// Decoding of whole rounds (one symbol per state) over the input's bulk, for both orders: the
// states in r and, for order 1, each one's context row (the symbol before it times 4096) in row.
struct Lanes {
    uint32_t r[4];
    uint32_t row[4];
};

// Most input a round takes, counting the four bytes each refill reads: at most two bytes per
// step (states stay inside [2^23, 2^31), see readStates), the last refill reading from two
// bytes past the round's sixth.
constexpr ptrdiff_t kRoundInput = 10;

// One step's refill: a state at 2^23 or more leaves a step at 2^11 or more (frequency 1 at
// least, state / 4096 at least 2^11), so it takes no byte when at or above 2^23, one when at
// or above 2^15, two below that: eight times that count, from the state's leading zeros, is the
// shift that moves the next input bytes in. Steps over quality scores need a byte about every
// other step, a branch that cannot be guessed; without it the four interleaved states no longer
// stall one another on mispredicted refills. Reads four bytes at cp.
__attribute__((always_inline)) inline uint32_t refill(uint32_t x, const uint8_t*& cp) {
    // The mask keeps the shift at three bytes at most even for a state no step leaves.
    const uint32_t s = ((uint32_t)std::countl_zero(x) - 1) & 0x18;
    uint32_t u;
    memcpy(&u, cp, 4);
    cp += s >> 3;
    return (uint32_t)((((uint64_t)x << 32 | __builtin_bswap32(u)) << s) >> 32);
}

// Decodes rounds j, j + 1, ... up to n or to where the input left falls below kRoundInput per
// round, and returns the next round. Order 0 looks up every state in row 0 of E and puts round
// i at o[4 * i]; order 1 puts symbol i of state k at o[k * n + i]. Sets bad when a slot without
// symbol was met (the states then hold garbage, but stay bounded); without kCheckEach, the
// caller finds such slots itself (see readO1Tables).
template <bool kOrder1, bool kCheckEach>
__attribute__((always_inline)) inline uint32_t roundsBody(const uint32_t* E, Lanes& L, const uint8_t*& cpRef,
                                                          const uint8_t* end, uint8_t* o, uint32_t n, uint32_t j,
                                                          bool& badOut) {
    const uint8_t* cp = cpRef;
    uint32_t r0 = L.r[0], r1 = L.r[1], r2 = L.r[2], r3 = L.r[3];
    uint32_t w0 = L.row[0], w1 = L.row[1], w2 = L.row[2], w3 = L.row[3];
    uint32_t bad = 0;
    auto step = [&](uint32_t& r, uint32_t& row) __attribute__((always_inline)) {
        const uint32_t e = E[row | (r & kMask)];
        if constexpr (kCheckEach) bad |= (uint32_t)(e == kNoSymbol);
        r = refill(wordStep(e, r), cp);
        if constexpr (kOrder1) row = wordRow(e);
        return wordSymbol(e);
    };
    while (j < n && end - cp >= kRoundInput) {
        const uint32_t m = (uint32_t)std::min<ptrdiff_t>(n - j, (end - cp - 2) / 8);
        if constexpr (kOrder1) {
            uint8_t* p = o + j;
            uint8_t* p2 = p + 2 * (size_t)n;
            uint8_t* const stop = p + m;
            for (; p != stop; p++, p2++) {
                p[0] = step(r0, w0);
                p[n] = step(r1, w1);
                p2[0] = step(r2, w2);
                p2[n] = step(r3, w3);
            }
        } else {
            uint8_t* p = o + 4 * (size_t)j;
            uint8_t* const stop = p + 4 * (size_t)m;
            for (; p != stop; p += 4) {
                p[0] = step(r0, w0);
                p[1] = step(r1, w1);
                p[2] = step(r2, w2);
                p[3] = step(r3, w3);
            }
        }
        j += m;
    }
    L = {{r0, r1, r2, r3}, {w0, w1, w2, w3}};
    cpRef = cp;
    badOut = bad != 0;
    return j;
}

template <bool kOrder1, bool kCheckEach>
uint32_t roundsPlain(const uint32_t* E, Lanes& L, const uint8_t*& cp, const uint8_t* end, uint8_t* o, uint32_t n,
                     uint32_t j, bool& bad) {
    return roundsBody<kOrder1, kCheckEach>(E, L, cp, end, o, n, j, bad);
}

// The same with leading-zero counts, big-endian loads and shifts that keep their source (fewer
// instructions per step, the loop's limit on the four independent chains).
template <bool kOrder1, bool kCheckEach>
__attribute__((target("bmi,bmi2,lzcnt,movbe"))) uint32_t roundsBmi(const uint32_t* E, Lanes& L, const uint8_t*& cp,
                                                                   const uint8_t* end, uint8_t* o, uint32_t n,
                                                                   uint32_t j, bool& bad) {
    return roundsBody<kOrder1, kCheckEach>(E, L, cp, end, o, n, j, bad);
}

using Rounds = uint32_t (*)(const uint32_t*, Lanes&, const uint8_t*&, const uint8_t*, uint8_t*, uint32_t, uint32_t,
                            bool&);

// lzcnt and movbe by cpuid: not every compiler's __builtin_cpu_supports knows them.
bool lzcntAndMovbe() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_MOVBE)) return false;
    if (!__get_cpuid(0x80000001, &a, &b, &c, &d)) return false;
    return (c & bit_LZCNT) != 0;
}

bool bmiUsable() {
    static const bool usable = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
                               lzcntAndMovbe();
    return usable;
}

// The loop for this processor, or with generic the one every x86-64 runs.
template <bool kOrder1, bool kCheckEach>
Rounds pickRounds(bool generic) {
    return bmiUsable() && !generic ? roundsBmi<kOrder1, kCheckEach> : roundsPlain<kOrder1, kCheckEach>;
}

template <class Out>
bool decodeO0(const unsigned char* in, unsigned int inSize, Out& out, unsigned int* outSize, bool generic = false) {
    uint32_t outSz;
    if (!readHeader(in, inSize, 0, &outSz)) return false;
    const uint8_t* cp = in + 9;
    const uint8_t* end = in + inSize;
    uint32_t F[256] = {}, C[256] = {};
    if (!readTable(cp, end, F, C, false, kTotFreq)) return false;
    uint32_t E[kTotFreq];
    fillWords(F, C, E);
    uint32_t R[4];
    if (!readStates(cp, end, R)) return false;
    uint8_t* o = out.take(outSz);
    if (!o) return false;
    uint32_t outEnd = outSz & ~3u;
    Lanes lanes = {{R[0], R[1], R[2], R[3]}, {0, 0, 0, 0}};
    bool bad = false;
    uint32_t i = 4 * pickRounds<false, true>(generic)(E, lanes, cp, end, o, outEnd / 4, 0, bad);
    if (bad) return false;
    for (int k = 0; k < 4; k++) R[k] = lanes.r[k];
    // The last symbols, near the end of the input, with every refill byte checked.
    Decoder dec{cp, end};
    for (; i < outEnd; i += 4) {
        for (int k = 0; k < 4; k++) {
            uint32_t e = E[R[k] & kMask];
            if (e == kNoSymbol || !dec.stepWord(R[k], e)) return false;
            o[i + k] = wordSymbol(e);
        }
    }
    for (int k = (int)(outSz & 3) - 1; k >= 0; k--) {
        uint32_t e = E[R[k] & kMask];
        if (e == kNoSymbol || !dec.stepWord(R[k], e)) return false;
        o[outEnd + k] = wordSymbol(e);
    }
    *outSize = outSz;
    return true;
}

}  // namespace

unsigned char* rans_uncompress_O0(const unsigned char* in, unsigned int inSize, unsigned int* outSize) {
    MallocOut out;
    return decodeO0(in, inSize, out, outSize) ? out.buf.release() : nullptr;
}

unsigned char* rans_compress_O1(const unsigned char* in, unsigned int inSize, unsigned int* outSize) {
    return encodeToMalloc(in, inSize, 1, outSize);
}

namespace {

// The calling thread's order-1 table, allocated on first use; null when memory runs out.
O1DecTable* o1Table() {
    thread_local std::unique_ptr<O1DecTable> t;
    if (!t) t.reset(new (std::nothrow) O1DecTable);  // not value-initialised: untouched rows cost no memory
    return t.get();
}

// Walks the context list at cp (advanced past it), calling fn(context, F, C) for each table;
// false when the list is corrupt (a context listed twice, a table past the end).
template <class Fn>
bool forEachO1Table(const uint8_t*& cp, const uint8_t* end, Fn&& fn) {
    bool listed[256] = {};
    if (cp >= end) return false;
    int rle = 0;
    int i = *cp++;
    do {
        if (listed[i]) return false;
        listed[i] = true;
        uint32_t F[256] = {}, C[256] = {};
        if (!readTable(cp, end, F, C, true, kTotFreq) || cp >= end) return false;
        fn(i, F, C);
        if (!nextListEntry(cp, end, i, rle)) return false;
    } while (i);
    return true;
}

// Reads the context list at cp, surveyed in s, into the rows of t and returns the word that marks
// a slot without symbol. Every row the decoder can reach is written: those
// of the listed contexts, and with the mark in every slot those of context 0 (where all states
// start) and of every symbol some table holds, when not listed. Rows no decoded symbol can name
// keep whatever an earlier stream left there.
//
// The mark is kNoSymbol, which the decoding loop must look for at every step, unless some
// symbol is neither listed nor in any table (as with quality scores): its row then becomes a
// trap, the mark is a word of its symbol, and the trap row holds the mark in every slot. A state
// that meets a mark stays in the trap row to the end, where one look at the states' rows finds it.
struct O1Contexts {
    bool listed[256] = {};
    bool reachable[256] = {};
    int count = 0;  // listed
};

// The contexts the list at cp names and the symbols its tables hold; false when it is corrupt.
bool surveyO1Tables(const uint8_t* cp, const uint8_t* end, O1Contexts& s) {
    s.reachable[0] = true;
    return forEachO1Table(cp, end, [&](int c, const uint32_t* F, const uint32_t*) {
        s.listed[c] = true;
        s.count++;
        for (int j = 0; j < 256; j++) s.reachable[j] |= F[j] != 0;
    });
}

uint32_t readO1Tables(const uint8_t*& cp, const uint8_t* end, const O1Contexts& s, O1DecTable& t, int& trap) {
    const bool* listed = s.listed;
    const bool* reachable = s.reachable;
    trap = -1;
    for (int c = 0; c < 256 && trap < 0; c++)
        if (!listed[c] && !reachable[c]) trap = c;
    const uint32_t mark = trap < 0 ? kNoSymbol : slotWord((uint32_t)trap, 1, kMask);
    forEachO1Table(cp, end, [&](int c, const uint32_t* F, const uint32_t* C) { fillWords(F, C, t.E[c], mark); });
    for (int c = 0; c < 256; c++)
        if ((reachable[c] && !listed[c]) || c == trap) std::fill(t.E[c], t.E[c] + kTotFreq, mark);
    return mark;
}

// The order-1 decoder for streams of many contexts (see kWordRowsMax): per context a
// slot-to-symbol byte table and the symbols' frequencies and starts, a fifth of the word rows'
// memory for two dependent loads per step.
struct O1WideTables {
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

// The wide order-1 loop's refill, for where at least two input bytes are left. A state that
// starts at 2^23 or more leaves a symbol step at 2^11 or more (frequency 1 at least, state / 4096
// at least 2^11), so it needs no byte at or above 2^23, one at or above 2^15 and two below that:
// both bytes are read up front and the count chooses the shifts. Order-1 steps of quality scores
// need a byte about every other step, a branch that cannot be guessed; without it the four
// interleaved states no longer stall one another on mispredicted refills. (Order 0 keeps its
// branch: its table lookups are short, and a refill that waits for the states before it in the
// input then costs more than the mispredictions.)
inline uint32_t refillTwoBytes(uint32_t x, const uint8_t*& cp) {
    const uint32_t n = (uint32_t)(x < kLowerBound) + (uint32_t)(x < (kLowerBound >> 8));
    const uint32_t w = (uint32_t)cp[0] << 8 | cp[1];
    cp += n;
    return (x << (8 * n)) | (w >> (16 - 8 * n));
}

template <class Out>
bool decodeO1Wide(const unsigned char* in, unsigned int inSize, Out& out, unsigned int* outSize) {
    uint32_t outSz;
    if (!readHeader(in, inSize, 1, &outSz)) return false;
    thread_local std::unique_ptr<O1WideTables> tables;
    if (!tables) tables.reset(new (std::nothrow) O1WideTables());
    if (!tables) return false;
    O1WideTables& t = *tables;

    const uint8_t* cp = in + 9;
    const uint8_t* end = in + inSize;
    bool seen[256] = {};
    if (cp >= end) return false;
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
            return false;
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
            return false;
        }
        if (!rle && i + 1 == *cp) {
            i = *cp++;
            if (cp >= end) {
                clearStale();
                return false;
            }
            rle = *cp++;
        } else if (rle) {
            rle--;
            i++;
            if (i > 255) {
                clearStale();
                return false;
            }
        } else {
            i = *cp++;
        }
    } while (i);
    clearStale();
    // From here a context never listed has an all-zero row: its symbols have frequency 0.

    uint32_t R[4];
    if (!readStates(cp, end, R)) return false;
    uint8_t* o = out.take(outSz);
    if (!o) return false;
    const uint32_t q = outSz >> 2;
    const uint8_t* D = &t.D[0][0];
    const O1WideTables::StartFreq* S = &t.S[0][0];
    // Each state carries its context beside it: the symbol before it times 4096 (the offset of the
    // context's row in D) in bits 32 and up. Four states, four contexts and the loop's pointers
    // are more values than there are registers, and a context kept in memory would add a store
    // and a load to the chain of every step. All states start in context 0.
    uint64_t S0 = R[0], S1 = R[1], S2 = R[2], S3 = R[3];
    // ORs in frequency - 1 of every symbol met: a symbol of frequency 0 (which sound data never
    // meets) sets the bits above the scale's. Checked once at the end; one instruction fewer per
    // step than a compare.
    uint32_t zero = 0;
    auto step = [&](uint64_t& Sk) __attribute__((always_inline)) {
        const uint32_t r = (uint32_t)Sk;
        const uint32_t row = (uint32_t)(Sk >> 32);
        const uint32_t s = D[row | (r & kMask)];
        const O1WideTables::StartFreq sf = S[(row >> (kScaleBits - 8)) | s];
        zero |= (uint32_t)sf.freq - 1;
        const uint32_t x = refillTwoBytes(sf.freq * (r >> kScaleBits) + (r & kMask) - sf.start, cp);
        Sk = (uint64_t)s << (32 + kScaleBits) | x;
        return (uint8_t)s;
    };
    uint32_t j = 0;
    // A round of four steps takes at most eight input bytes (see readStates): rounds run in
    // stretches that cannot reach the end of the input, without a bound check inside a stretch.
    while (j < q && end - cp >= 8) {
        const uint32_t n = (uint32_t)std::min<ptrdiff_t>(q - j, (end - cp) / 8);
        uint8_t* p = o + j;
        uint8_t* p2 = p + 2 * (size_t)q;
        uint8_t* const stop = p + n;
        for (; p != stop; p++, p2++) {
            p[0] = step(S0);
            p[q] = step(S1);
            p2[0] = step(S2);
            p2[q] = step(S3);
        }
        j += n;
    }
    uint8_t l0 = (uint8_t)(S0 >> (32 + kScaleBits)), l1 = (uint8_t)(S1 >> (32 + kScaleBits)),
            l2 = (uint8_t)(S2 >> (32 + kScaleBits)), l3 = (uint8_t)(S3 >> (32 + kScaleBits));
    uint32_t R0 = (uint32_t)S0, R1 = (uint32_t)S1, R2 = (uint32_t)S2, R3 = (uint32_t)S3;
    if (zero >> kScaleBits) return false;
    R[0] = R0, R[1] = R1, R[2] = R2, R[3] = R3;
    uint8_t l[4] = {l0, l1, l2, l3};
    Decoder dec{cp, end};
    // The last symbols, near the end of the input, with every refill byte checked.
    for (; j < q; j++) {
        for (int k = 0; k < 4; k++) {
            uint8_t s = t.D[l[k]][R[k] & kMask];
            O1WideTables::StartFreq sf = t.S[l[k]][s];
            if (!sf.freq) return false;
            o[k * q + j] = s;
            if (!dec.step(R[k], sf.freq, sf.start)) return false;
            l[k] = s;
        }
    }
    for (j = 4 * q; j < outSz; j++) {
        uint8_t s = t.D[l[3]][R[3] & kMask];
        O1WideTables::StartFreq sf = t.S[l[3]][s];
        if (!sf.freq) return false;
        o[j] = s;
        if (!dec.step(R[3], sf.freq, sf.start)) return false;
        l[3] = s;
    }
    *outSize = outSz;
    return true;
}

// Most contexts for the word rows: 32 rows are 512 KiB, a core's second-level cache on common
// machines. With more (unbinned quality scores of forty values in even use) the rows' loads miss
// the cache and the wide decoder's smaller tables are faster; with fewer (binned scores, or a
// few dozen of which a handful take most steps) the word rows are.
constexpr int kWordRowsMax = 32;

template <class Out>
bool decodeO1(const unsigned char* in, unsigned int inSize, Out& out, unsigned int* outSize, bool generic = false) {
    uint32_t outSz;
    if (!readHeader(in, inSize, 1, &outSz)) return false;
    const uint8_t* cp = in + 9;
    const uint8_t* end = in + inSize;
    O1Contexts contexts;
    if (!surveyO1Tables(cp, end, contexts)) return false;
    if (contexts.count > kWordRowsMax) return decodeO1Wide(in, inSize, out, outSize);
    O1DecTable* t = o1Table();
    if (!t) return false;
    int trap;
    const uint32_t mark = readO1Tables(cp, end, contexts, *t, trap);

    uint32_t R[4];
    if (!readStates(cp, end, R)) return false;
    uint8_t* o = out.take(outSz);
    if (!o) return false;
    const uint32_t q = outSz >> 2;
    // All states start in context 0.
    Lanes lanes = {{R[0], R[1], R[2], R[3]}, {0, 0, 0, 0}};
    bool bad = false;
    const Rounds rounds = trap < 0 ? pickRounds<true, true>(generic) : pickRounds<true, false>(generic);
    uint32_t j = rounds(&t->E[0][0], lanes, cp, end, o, q, 0, bad);
    if (trap >= 0)
        for (uint32_t row : lanes.row) bad |= row == (uint32_t)trap << kScaleBits;
    if (bad) return false;
    uint32_t l[4];
    for (int k = 0; k < 4; k++) {
        R[k] = lanes.r[k];
        l[k] = lanes.row[k] >> kScaleBits;
    }
    Decoder dec{cp, end};
    // The last symbols, near the end of the input, with every refill byte checked.
    auto slow = [&](int k, uint8_t* to) {
        const uint32_t e = t->E[l[k]][R[k] & kMask];
        if (e == mark || !dec.stepWord(R[k], e)) return false;
        *to = wordSymbol(e);
        l[k] = wordSymbol(e);
        return true;
    };
    for (; j < q; j++)
        for (int k = 0; k < 4; k++)
            if (!slow(k, o + k * q + j)) return false;
    for (j = 4 * q; j < outSz; j++)
        if (!slow(3, o + j)) return false;
    *outSize = outSz;
    return true;
}

}  // namespace

unsigned char* rans_uncompress_O1(const unsigned char* in, unsigned int inSize, unsigned int* outSize) {
    MallocOut out;
    return decodeO1(in, inSize, out, outSize) ? out.buf.release() : nullptr;
}

unsigned char* rans_compress_by_order(const unsigned char* in, unsigned int inSize, unsigned int* outSize,
                                      int order) {
    return encodeToMalloc(in, inSize, order == 1 ? 1 : 0, outSize);
}

bool rans_compress_to(const unsigned char* in, size_t inSize, int order, std::vector<unsigned char>& out) {
    Coded c;
    if (!encode(in, inSize, order == 1 ? 1 : 0, c)) return false;
    out.clear();
    out.reserve(c.size());
    out.insert(out.end(), c.head, c.head + c.headSize);
    out.insert(out.end(), c.body, c.body + c.bodySize);
    return true;
}

unsigned char* rans_uncompress_any(const unsigned char* in, unsigned int inSize, unsigned int* outSize) {
    if (!in || inSize < 1) return nullptr;
    return in[0] == 0 ? rans_uncompress_O0(in, inSize, outSize) : rans_uncompress_O1(in, inSize, outSize);
}

bool rans_uncompress_to(const unsigned char* in, size_t inSize, size_t expect, std::vector<unsigned char>& out) {
    if (!in || inSize < 1 || inSize > UINT32_MAX) return false;
    VectorOut sink{out, expect};
    unsigned int n = 0;
    return in[0] == 0 ? decodeO0(in, (unsigned int)inSize, sink, &n) : decodeO1(in, (unsigned int)inSize, sink, &n);
}

bool rans_uncompress_to_generic(const unsigned char* in, size_t inSize, size_t expect, std::vector<unsigned char>& out) {
    if (!in || inSize < 1 || inSize > UINT32_MAX) return false;
    VectorOut sink{out, expect};
    unsigned int n = 0;
    return in[0] == 0 ? decodeO0(in, (unsigned int)inSize, sink, &n, true)
                      : decodeO1(in, (unsigned int)inSize, sink, &n, true);
}
