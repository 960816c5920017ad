#include "algo/smithwaterman/sw_pairwise_alignment.h"

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

#include "algo/smithwaterman/sw_matrix.h"
#include "base/base_code.h"

namespace SMITHWATERMAN {

namespace {

constexpr char kProfileLetters[5] = {'A', 'C', 'G', 'T', 'N'};

bool cpuHasSse41() {
    static const bool has = __builtin_cpu_supports("sse4.1");
    return has;
}

// The literal recurrence: E and D per cell, then the left-to-right sweep for F and H.
void affineRowScalar(const int32_t* Hp, const int32_t* Ep, int32_t* Hc, int32_t* Ec, int32_t* Fc,
                     size_t W, const int32_t* P, const SWParameters& p) {
    const int32_t go = p.gapOpen, ge = p.gapExtend;
    int32_t f = kGapStart;
    for (size_t x = 0; x < W; ++x) {
        Ec[x] = std::max(Hp[x] + go, Ep[x] + ge);
        const int32_t d = x == 0 ? Hc[0] : Hp[x - 1] + P[x - 1];
        Fc[x] = f;
        const int32_t h = std::max(std::max(d, Ec[x]), f);
        Hc[x] = h;
        f = std::max(h + go, f + ge);
    }
}

// Four columns per step. With gapOpen <= gapExtend, F(x+1) = max(M(x) + gapOpen, F(x) +
// gapExtend) where M = max(D, E), because a path that already ends in a horizontal gap never
// gains by opening a new one. That turns the sweep into a prefix maximum, done inside each
// block of four with two shifted maxima and carried between blocks in one lane.
__attribute__((target("sse4.1"))) void affineRowSse41(const int32_t* Hp, const int32_t* Ep,
                                                      int32_t* Hc, int32_t* Ec, int32_t* Fc,
                                                      size_t W, const int32_t* P,
                                                      const SWParameters& p) {
    const __m128i vgo = _mm_set1_epi32(p.gapOpen);
    const __m128i vge = _mm_set1_epi32(p.gapExtend);
    const __m128i vge2 = _mm_set1_epi32(2 * p.gapExtend);
    const __m128i steps = _mm_setr_epi32(p.gapExtend, 2 * p.gapExtend, 3 * p.gapExtend,
                                         4 * p.gapExtend);
    // Shifted into the scan's empty lanes. Every F of the row is at least kGapStart + W *
    // gapExtend > -2^30 - 2^28, so these never win, and adding two gap extensions stays in range.
    const __m128i floor = _mm_set1_epi32(INT32_MIN + (1 << 29));
    __m128i tPrev = _mm_set1_epi32(Hc[0]);       // lane 3 becomes D(0)
    __m128i fin = _mm_set1_epi32(kGapStart);     // F at the block's first column, all lanes
    for (size_t x = 0; x < W; x += 4) {
        const __m128i hp = _mm_load_si128(reinterpret_cast<const __m128i*>(Hp + x));
        const __m128i ep = _mm_load_si128(reinterpret_cast<const __m128i*>(Ep + x));
        const __m128i e = _mm_max_epi32(_mm_add_epi32(hp, vgo), _mm_add_epi32(ep, vge));
        _mm_store_si128(reinterpret_cast<__m128i*>(Ec + x), e);
        const __m128i t =
            _mm_add_epi32(hp, _mm_load_si128(reinterpret_cast<const __m128i*>(P + x)));
        const __m128i d = _mm_alignr_epi8(t, tPrev, 12);
        tPrev = t;
        const __m128i m = _mm_max_epi32(d, e);
        __m128i v = _mm_add_epi32(m, vgo);  // candidates for F one column to the right
        v = _mm_max_epi32(v, _mm_add_epi32(_mm_alignr_epi8(v, floor, 12), vge));
        v = _mm_max_epi32(v, _mm_add_epi32(_mm_alignr_epi8(v, floor, 8), vge2));
        v = _mm_max_epi32(v, _mm_add_epi32(fin, steps));
        const __m128i f = _mm_alignr_epi8(v, fin, 12);
        _mm_store_si128(reinterpret_cast<__m128i*>(Fc + x), f);
        _mm_store_si128(reinterpret_cast<__m128i*>(Hc + x), _mm_max_epi32(m, f));
        fin = _mm_shuffle_epi32(v, 0xff);
    }
}

}  // namespace

bool affineSimdUsable(const SWParameters& p, size_t W) {
    // The vector kernel's prefix maximum needs gapOpen <= gapExtend <= 0 and gap sums that stay
    // far from the int32 range.
    const int64_t ge = p.gapExtend;
    return cpuHasSse41() && p.gapOpen <= p.gapExtend && ge <= 0 && ge >= -(1 << 20) &&
           p.gapOpen >= -(1 << 28) && -ge * static_cast<int64_t>(W + 4) < (INT64_C(1) << 28);
}

void affineRow(const int32_t* Hp, const int32_t* Ep, int32_t* Hc, int32_t* Ec, int32_t* Fc,
               size_t W, const int32_t* P, const SWParameters& p, bool simd) {
    if (simd)
        affineRowSse41(Hp, Ep, Hc, Ec, Fc, W, P, p);
    else
        affineRowScalar(Hp, Ep, Hc, Ec, Fc, W, P, p);
}

void affineFillRows(int32_t* H, int32_t* E, int32_t* F, size_t W, const int32_t* profiles,
                    const char* reference, int refLen, const SWParameters& p, bool useSimd) {
    const bool simd = useSimd && affineSimdUsable(p, W);
    for (int i = 1; i <= refLen; ++i) {
        const size_t row = static_cast<size_t>(i) * W;
        const int32_t* P = profiles + static_cast<size_t>(upperBaseCode(reference[i - 1])) * W;
        affineRow(H + row - W, E + row - W, H + row, E + row, F + row, W, P, p, simd);
    }
}

void checkLengths(int refLen, int readLen) {
    if (refLen <= 0) throw std::runtime_error("strlen(reference) == 0");
    if (readLen <= 0) throw std::runtime_error("strlen(read) == 0");
}

SWPairwiseAlignment::~SWPairwiseAlignment() { std::free(buffer); }

int32_t* SWPairwiseAlignment::affineFill(const char* reference, int refLen, const char* read,
                                         int readLen, const SWParameters& p, size_t& W) {
    W = (static_cast<size_t>(readLen) + 1 + 3) & ~size_t{3};
    const size_t rows = static_cast<size_t>(refLen) + 1;
    const size_t required = (3 * rows + 5) * W + 4;
    if (bufferCapacity < required) {
        const size_t capacity = required + 512;
        if (capacity > UINT32_MAX) throw std::bad_alloc();
        // The old block stays in place until the new one is obtained.
        void* block = std::malloc(capacity * sizeof(int32_t));
        if (!block) throw std::bad_alloc();
        std::free(buffer);
        buffer = static_cast<int32_t*>(block);
        bufferCapacity = static_cast<uint32_t>(capacity);
    }
    int32_t* H = reinterpret_cast<int32_t*>((reinterpret_cast<uintptr_t>(buffer) + 15) &
                                            ~uintptr_t{15});
    int32_t* E = H + rows * W;
    int32_t* F = E + rows * W;
    int32_t* profiles = F + rows * W;

    for (int k = 0; k < 5; ++k) {
        int32_t* P = profiles + k * W;
        for (int x = 0; x < readLen; ++x) P[x] = read[x] == kProfileLetters[k] ? p.match : p.mismatch;
        std::fill(P + readLen, P + W, 0);
    }
    std::fill(H, H + W, 0);
    for (size_t i = 1; i < rows; ++i) H[i * W] = 0;
    if (overhand_strategy == GLOBAL || overhand_strategy == SEMIGLOBAL) {
        for (int j = 1; j <= readLen; ++j) H[j] = j == 1 ? p.gapOpen : H[j - 1] + p.gapExtend;
        for (int i = 1; i <= refLen; ++i)
            H[i * W] = i == 1 ? p.gapOpen : H[(i - 1) * W] + p.gapExtend;
    }
    std::fill(E, E + W, kGapStart);
    std::fill(F, F + W, kGapStart);
    affineFillRows(H, E, F, W, profiles, reference, refLen, p, true);
    return H;
}

void SWPairwiseAlignment::align(SWResult* result, const char* reference, int refLen,
                                const char* read, int readLen, const SWParameters* parameters,
                                const char* alphabet, int alphabetLen) {
    checkLengths(refLen, readLen);
    const SWParameters& p = *parameters;
    const int strategy = overhand_strategy;
    if (clampAtZero || alphabet) {
        const size_t cells = (static_cast<size_t>(refLen) + 1) * (static_cast<size_t>(readLen) + 1);
        std::vector<int32_t> S(cells, 0), B(cells, 0);
        fillBacktrack(S.data(), B.data(), reference, refLen, read, readLen, p, strategy,
                      clampAtZero ? FillKind::Clamped : FillKind::Alphabet, alphabet, alphabetLen);
        const EndCell end =
            findEndCell(S.data(), static_cast<size_t>(readLen) + 1, refLen, readLen, strategy, true);
        result->score = end.score;
        result->endRow = end.row;
        result->endColumn = end.column;
        tracebackBacktrack(result, S.data(), B.data(), refLen, readLen, strategy, end);
        return;
    }
    size_t W = 0;
    const int32_t* H = affineFill(reference, refLen, read, readLen, p, W);
    const size_t plane = (static_cast<size_t>(refLen) + 1) * W;
    const EndCell end = findEndCell(H, W, refLen, readLen, strategy, false);
    result->score = end.score;
    result->endRow = end.row;
    result->endColumn = end.column;
    tracebackThreeMatrix(result, H, H + plane, H + 2 * plane, W, reference, read, p, refLen,
                         readLen, strategy, end);
}

}  // namespace SMITHWATERMAN
