// The read-group kernel (pairhmm_group.h), written once for any lane count: this body is compiled
// by pairhmm_group_avx.cpp for AVX (eight float lanes in 256-bit registers) and by
// pairhmm_group_avx512.cpp for AVX-512F (sixteen lanes in 512-bit registers). Every lane runs the
// same operations in the same order at either width, so every result keeps its bits.
// The includer defines PHMM_TARGET (the functions' target), PHMM_GROUP_ISA (the ReadGroup::Isa
// whose member specializations it defines) and PHMM_GROUP_LANES (8 or 16).
// Included only by those two sources.
#if !defined(PHMM_TARGET) || !defined(PHMM_GROUP_ISA) || !defined(PHMM_GROUP_LANES)
#error "pairhmm_group_kernel.h needs PHMM_TARGET, PHMM_GROUP_ISA and PHMM_GROUP_LANES"
#endif

#include "algo/vcall/pairhmm_group.h"

#include <immintrin.h>

#include <algorithm>
#include <utility>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "algo/vcall/pairhmm_engine.h"
#include "algo/vcall/pairhmm_simd.h"
#include "base/err_fmt.h"

namespace pairhmm {

template <>
void ReadGroup::forwardPasses<PHMM_GROUP_ISA>(const SplitBatch<float>& st, float start, int count);
template <>
void ReadGroup::backwardPasses<PHMM_GROUP_ISA>(const SplitBatch<float>& st, int Hmax, float start, int count,
                                               double* const* rows);
template <>
void ReadGroup::crossingSums<PHMM_GROUP_ISA>(int h, int b, const float* bc, float start, double* sums,
                                             const float* tail, int tailLen, double* tailSums);

namespace {

#define PHMM_AI PHMM_TARGET inline __attribute__((always_inline))

// The lanes' vectors: F the floats of the K lanes, D half of them widened to double.
#if PHMM_GROUP_LANES == 16
constexpr int K = 16;
using F = __m512;
using D = __m512d;
PHMM_AI F ld(const float* p) { return _mm512_loadu_ps(p); }
PHMM_AI void st(float* p, F v) { _mm512_storeu_ps(p, v); }
PHMM_AI F mul(F a, F b) { return _mm512_mul_ps(a, b); }
PHMM_AI F add(F a, F b) { return _mm512_add_ps(a, b); }
PHMM_AI F zero() { return _mm512_setzero_ps(); }
PHMM_AI F set1(float v) { return _mm512_set1_ps(v); }
// b in the lanes whose mask float is negative (-1.0f), else a.
PHMM_AI F blendByMask(F a, F b, const float* mask) {
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(_mm512_load_ps(mask), _mm512_setzero_ps(), _CMP_LT_OQ), a, b);
}
PHMM_AI D dld(const double* p) { return _mm512_loadu_pd(p); }
PHMM_AI D dlda(const double* p) { return _mm512_load_pd(p); }
PHMM_AI void dst(double* p, D v) { _mm512_storeu_pd(p, v); }
PHMM_AI void dsta(double* p, D v) { _mm512_store_pd(p, v); }
PHMM_AI D dadd(D a, D b) { return _mm512_add_pd(a, b); }
PHMM_AI D dmul(D a, D b) { return _mm512_mul_pd(a, b); }
PHMM_AI D ddiv(D a, D b) { return _mm512_div_pd(a, b); }
PHMM_AI D dset1(double v) { return _mm512_set1_pd(v); }
// The all-lanes masked forms of the conversion and the extraction (also behind the plain cast to
// the low half): GCC 12's plain forms take their pass-through operand from an undefined register,
// which -Wmaybe-uninitialized reports.
PHMM_AI D widen(const float* p) { return _mm512_maskz_cvtps_pd(0xff, _mm256_loadu_ps(p)); }  // K / 2 floats
PHMM_AI D lowHalf(F v) {
    return _mm512_maskz_cvtps_pd(0xff, _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, _mm512_castps_pd(v), 0)));
}
PHMM_AI D highHalf(F v) {
    return _mm512_maskz_cvtps_pd(0xff, _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, _mm512_castps_pd(v), 1)));
}
#elif PHMM_GROUP_LANES == 8
constexpr int K = 8;
using F = __m256;
using D = __m256d;
PHMM_AI F ld(const float* p) { return _mm256_loadu_ps(p); }
PHMM_AI void st(float* p, F v) { _mm256_storeu_ps(p, v); }
PHMM_AI F mul(F a, F b) { return _mm256_mul_ps(a, b); }
PHMM_AI F add(F a, F b) { return _mm256_add_ps(a, b); }
PHMM_AI F zero() { return _mm256_setzero_ps(); }
PHMM_AI F set1(float v) { return _mm256_set1_ps(v); }
PHMM_AI F blendByMask(F a, F b, const float* mask) { return _mm256_blendv_ps(a, b, _mm256_load_ps(mask)); }
PHMM_AI D dld(const double* p) { return _mm256_loadu_pd(p); }
PHMM_AI D dlda(const double* p) { return _mm256_load_pd(p); }
PHMM_AI void dst(double* p, D v) { _mm256_storeu_pd(p, v); }
PHMM_AI void dsta(double* p, D v) { _mm256_store_pd(p, v); }
PHMM_AI D dadd(D a, D b) { return _mm256_add_pd(a, b); }
PHMM_AI D dmul(D a, D b) { return _mm256_mul_pd(a, b); }
PHMM_AI D ddiv(D a, D b) { return _mm256_div_pd(a, b); }
PHMM_AI D dset1(double v) { return _mm256_set1_pd(v); }
PHMM_AI D widen(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }  // K / 2 floats
PHMM_AI D lowHalf(F v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
PHMM_AI D highHalf(F v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
#else
#error "PHMM_GROUP_LANES must be 8 or 16"
#endif
static_assert(K <= ReadGroup::kMaxLanes && K % 8 == 0);
constexpr int kRow = 2 * K;  // a column's row: M of the K lanes, then Y

// The emission table of a haplotype character: A, C, G, T or N, else -1.
int emitIndex(char c) {
    switch (c) {
        case 'A': return 0;
        case 'C': return 1;
        case 'G': return 2;
        case 'T': return 3;
        case 'N': return 4;
        default: return -1;
    }
}

struct Pass {
    const float* trans;  // per row: MM, GM, MX, XX, MY, YY of the eight lanes
    const float* emit;   // five tables of rows
    const float* match;
    const float* mis;
    const char* base;
    size_t table;  // floats per emission table: (Rg + 1) * K
    int Rg;

    // The emission priors of every row against haplotype character c.
    const float* priors(char c, float* into) const {
        const int e = emitIndex(c);
        if (e >= 0) return emit + e * table;
        for (size_t x = 0; x < table; ++x) into[x] = base[x] == c ? match[x] : mis[x];
        return into;
    }
};


// A row's six transitions, taken once for all of a sweep's columns.
struct RowTrans {
    F t[6];
};
PHMM_AI RowTrans rowTrans(const float* t) {
    return RowTrans{{ld(t), ld(t + K), ld(t + 2 * K), ld(t + 3 * K), ld(t + 4 * K), ld(t + 5 * K)}};
}

struct Cell {
    F M, Y;
};
// Forward cell of row g: M from the diagonal (mD, x, yD), the insertion chain x moves down to row g
// of the column before, Y from the left (mL, yL). As the scalar engines group them.
PHMM_AI Cell fcell(const RowTrans& t, F P, F mD, F yD, F& x, F mL, F yL) {
    Cell c;
    c.M = mul(P, add(mul(t.t[0], mD), mul(t.t[1], add(x, yD))));
    x = add(mul(t.t[2], mD), mul(t.t[3], x));
    c.Y = add(mul(t.t[4], mL), mul(t.t[5], yL));
    return c;
}

// Backward cell of row B: g the M cell one row up and one column left, the insertion chain x the
// cell above, yL the Y cell to the left.
PHMM_AI Cell bcell(const RowTrans& t, F P, F g, F& x, F yL) {
    Cell c;
    const F gP = mul(g, P);
    c.M = add(add(mul(gP, t.t[0]), mul(t.t[2], x)), mul(t.t[4], yL));
    const F gG = mul(gP, t.t[1]);
    x = add(gG, mul(t.t[3], x));
    c.Y = add(gG, mul(t.t[5], yL));
    return c;
}

PHMM_AI void addWide(D s[2], F v) {
    s[0] = dadd(s[0], lowHalf(v));
    s[1] = dadd(s[1], highHalf(v));
}

// Which columns of a sweep are written out. The cells of a column stay in registers for the next
// column of the same sweep; the last column (the next sweep's start, or the crossing column) is
// always written, an earlier one only when Keep has its bit (a later haplotype starts from it).
// Two stores a cell were the sweeps' most costly instructions after the multiplications, and most
// columns are never read again.
template <int N, unsigned Keep>
constexpr bool written(int k) {
    return k == N - 1 || ((Keep >> k) & 1u) != 0;
}

// Forward columns j .. j+N-1 from column j-1 (A), row by row: column k's cell of row g takes
// column k-1's cells of rows g - 1 and g, and all N share the row's transitions, which a sweep of
// more columns loads fewer times per cell. out[k] receives column j+k (if written), P[k] its
// emission priors; last[2k] and last[2k+1] are its M and X of row Rg. Row 0 of every column is
// the boundary before the read: M 0, Y the start value.
template <int N, unsigned Keep>
PHMM_AI void fwdSweep(const Pass& p, const float* A, float* const* outs, const float* const* priors, F start,
                     F* last) {
    // Local copies: without strict aliasing every store would reload the pointers from memory.
    float* out[N];
    const float* P[N];
    for (int k = 0; k < N; ++k) out[k] = outs[k], P[k] = priors[k];
    const float* t = p.trans + 6 * K;
    const int Rg = p.Rg;
    F x[N], mD[N], yD[N];
    Cell c[N];
    for (int k = 0; k < N; ++k) {
        x[k] = zero();
        mD[k] = zero();
        yD[k] = start;
        c[k] = Cell{zero(), zero()};
    }
    for (ptrdiff_t g = 1; g <= Rg; ++g, t += 6 * K) {
        const RowTrans tr = rowTrans(t);
        const F mL = ld(A + g * kRow), yL = ld(A + g * kRow + K);
        for (int k = 0; k < N; ++k) {
            const F lm = k == 0 ? mL : c[k - 1].M, ly = k == 0 ? yL : c[k - 1].Y;
            const F dm = mD[k], dy = yD[k];
            // The left cells of this row are the diagonal ones of the next.
            mD[k] = lm;
            yD[k] = ly;
            c[k] = fcell(tr, ld(P[k] + g * K), dm, dy, x[k], lm, ly);
            if (written<N, Keep>(k)) {
                st(out[k] + g * kRow, c[k].M);
                st(out[k] + g * kRow + K, c[k].Y);
            }
        }
    }
    for (int k = 0; k < N; ++k) {
        last[2 * k] = c[k].M;
        last[2 * k + 1] = x[k];
    }
}

// The rows where the backward last rows are taken: lane k's last row is its read's row len[k],
// and at stop s the lanes of mask[s] (as all-ones floats) take the Y cells of row row[s].
struct LastRowStops {
    int count = 0;
    int row[K];
    alignas(64) float mask[K][K];
};

// Backward columns l .. l+N-1 from column l-1 (A), row by row, sharing the row's transitions:
// column k's cell of row B takes column k-1's M cell of row B - 1 and its Y cell of row B; row 0
// of every column is the boundary after the read (M the start value, Y 0). Each column's last
// row (Y of each lane's row len, +0.0 in an empty lane) goes to lastRow[k], written or not.
template <int N, unsigned Keep>
PHMM_AI void bwdSweep(const Pass& p, const float* A, float* const* outs, const float* const* priors, F start,
                     const LastRowStops& stops, float* lastRow) {
    float* out[N];
    const float* P[N];
    for (int k = 0; k < N; ++k) out[k] = outs[k], P[k] = priors[k];
    const float* t = p.trans + 6 * K;
    F x[N], g[N], Y[N];
    for (int k = 0; k < N; ++k) {
        x[k] = start;
        g[k] = start;
        Y[k] = zero();
        st(lastRow + k * K, Y[k]);
    }
    ptrdiff_t r = 1;
    for (int s = 0; s < stops.count; ++s) {
        for (const ptrdiff_t stop = stops.row[s]; r <= stop; ++r, t += 6 * K) {
            const RowTrans tr = rowTrans(t);
            F upM = ld(A + r * kRow), ly = ld(A + r * kRow + K);
            for (int k = 0; k < N; ++k) {
                const Cell c = bcell(tr, ld(P[k] + r * K), g[k], x[k], ly);
                if (written<N, Keep>(k)) {
                    st(out[k] + r * kRow, c.M);
                    st(out[k] + r * kRow + K, c.Y);
                }
                g[k] = upM;
                upM = c.M;
                ly = c.Y;
                Y[k] = c.Y;
            }
        }
        for (int k = 0; k < N; ++k) st(lastRow + k * K, blendByMask(ld(lastRow + k * K), Y[k], stops.mask[s]));
    }
}

template <int N, unsigned Keep>
PHMM_TARGET void fwdColumns(const Pass& p, const float* A, float* const* out, const float* const* P, F start,
                            F* last) {
    fwdSweep<N, Keep>(p, A, out, P, start, last);
}
template <int N, unsigned Keep>
PHMM_TARGET void bwdColumns(const Pass& p, const float* A, float* const* out, const float* const* P, F start,
                            const LastRowStops& stops, float* lastRow) {
    bwdSweep<N, Keep>(p, A, out, P, start, stops, lastRow);
}

// The sweeps of 1 to kSweep columns, at index [width - 1][Keep]. Four is the widest whose state
// stays in sixteen registers with few spills.
constexpr int kSweep = 4;
constexpr unsigned kKeeps = 1u << (kSweep - 1);
using FwdSweep = void (*)(const Pass&, const float*, float* const*, const float* const*, F, F*);
using BwdSweep = void (*)(const Pass&, const float*, float* const*, const float* const*, F, const LastRowStops&,
                          float*);

struct FwdSweeps {
    FwdSweep keep[kKeeps];
};
struct BwdSweeps {
    BwdSweep keep[kKeeps];
};
// Keep bits past a sweep's first N - 1 columns mean nothing: those entries repeat the others.
template <int N, unsigned... M>
constexpr FwdSweeps fwdRow(std::integer_sequence<unsigned, M...>) {
    return {{fwdColumns<N, M & ((1u << (N - 1)) - 1)>...}};
}
template <int N, unsigned... M>
constexpr BwdSweeps bwdRow(std::integer_sequence<unsigned, M...>) {
    return {{bwdColumns<N, M & ((1u << (N - 1)) - 1)>...}};
}
constexpr auto kAllKeeps = std::make_integer_sequence<unsigned, kKeeps>{};
constexpr FwdSweeps kFwdSweeps[kSweep] = {fwdRow<1>(kAllKeeps), fwdRow<2>(kAllKeeps), fwdRow<3>(kAllKeeps),
                                          fwdRow<4>(kAllKeeps)};
constexpr BwdSweeps kBwdSweeps[kSweep] = {bwdRow<1>(kAllKeeps), bwdRow<2>(kAllKeeps), bwdRow<3>(kAllKeeps),
                                          bwdRow<4>(kAllKeeps)};

// Eight blocks of eight floats (r[k]: lane k's values) turned into eight vectors of one value
// each (r[m], lane k: lane k's value m).
PHMM_AI void transpose8(__m256 r[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// The running sum of the last row's terms through column j from that through column j - 1: each
// term the float sum of M(R, j) and X(R, j - 1), widened.
PHMM_TARGET void addLast(double* prefix, int j, F m, F x) {
    D s[2] = {dld(prefix + (j - 1) * K), dld(prefix + (j - 1) * K + K / 2)};
    addWide(s, add(m, x));
    dst(prefix + j * K, s[0]);
    dst(prefix + j * K + K / 2, s[1]);
}

}  // namespace

template <>
PHMM_TARGET void ReadGroup::stageIn<PHMM_GROUP_ISA>(int slot, const float* const trans[6], ptrdiff_t step, const float* match,
                                  const float* mismatch, int R, const char* b) {
    len[slot] = R;
    std::vector<float>& v = raw[slot];
    v.resize(8 * static_cast<size_t>(R));
    float* const out = v.data();
    int i = 0;
    // Each prior in an array of its own (the read-major layout): eight positions at a time, turned
    // into eight blocks of a position's eight values.
    if (step == 1) {
        const float* const src[8] = {trans[0], trans[1], trans[2], trans[3], trans[4], trans[5], match, mismatch};
        for (; i + 8 <= R; i += 8) {
            __m256 r[8];
            for (int m = 0; m < 8; ++m) r[m] = _mm256_loadu_ps(src[m] + i);
            transpose8(r);
            for (int j = 0; j < 8; ++j) _mm256_storeu_ps(out + 8 * (i + j), r[j]);
        }
    }
    for (; i < R; ++i) {
        for (int m = 0; m < 6; ++m) out[8 * i + m] = trans[m][i * step];
        out[8 * i + 6] = match[i];
        out[8 * i + 7] = mismatch[i];
    }
    bases[slot].assign(b, b + R);
}

namespace {

// At least n elements. Every element a group reads it writes first, so a vector only grows: a size
// that went down and up again with each group's longest read would clear the new part each time.
template <class V>
void atLeast(V& v, size_t n) {
    if (v.size() < n) v.resize(n);
}

// mask ? a : b, lane by lane, by bits.
PHMM_AI __m256 laneSelect(__m256 mask, __m256 a, __m256 b) {
    return _mm256_or_ps(_mm256_and_ps(mask, a), _mm256_andnot_ps(mask, b));
}

// One row of a pass's tables from each lane's priors at that row (v[k]: MM, GM, MX, XX, MY, YY,
// match, mismatch of lane k) and read base (c[k]; 0 in a row without a base, whose priors are
// then zero or the start row's).
struct LaneTables {
    float* trans;
    float* emit;
    float* match;
    float* mis;
    char* base;
    size_t table;
};

// The lanes in blocks of eight: v[k] holds lane k's eight values.
PHMM_AI void writeRow(const LaneTables& t, size_t g, __m256 v[K], const char c[K]) {
    float* tr = t.trans + g * 6 * K;
    const size_t at = g * K;
    static const char kEmit[4] = {'A', 'C', 'G', 'T'};
    for (int b = 0; b < K; b += 8) {
        __m256* w = v + b;
        transpose8(w);
        for (int m = 0; m < 6; ++m) _mm256_storeu_ps(tr + m * K + b, w[m]);
        float cf[8];
        for (int k = 0; k < 8; ++k) cf[k] = static_cast<float>(static_cast<unsigned char>(c[b + k]));
        const __m256 bases = _mm256_loadu_ps(cf);
        const __m256 mp = w[6];
        // An 'N' in the read matches every haplotype character.
        const __m256 xp = laneSelect(_mm256_cmp_ps(bases, _mm256_set1_ps('N'), _CMP_EQ_OQ), mp, w[7]);
        _mm256_storeu_ps(t.match + at + b, mp);
        _mm256_storeu_ps(t.mis + at + b, xp);
        for (int q = 0; q < 4; ++q)
            _mm256_storeu_ps(t.emit + q * t.table + at + b,
                             laneSelect(_mm256_cmp_ps(bases, _mm256_set1_ps(kEmit[q]), _CMP_EQ_OQ), mp, xp));
        _mm256_storeu_ps(t.emit + 4 * t.table + at + b, mp);
    }
    std::memcpy(t.base + at, c, K);
}

// The lane tables of both passes for reads of lengths len (count of them; the other lanes are
// empty), row by row with all lanes at once. Every entry is written once: a lane's rows outside
// its read are zero (the forward pass's row before its first carries the start value along the
// deletion state), the others its priors and bases.
PHMM_TARGET void buildLanes(ReadGroup& G, int count, int Rg) {
    const size_t rows = static_cast<size_t>(Rg) + 1;
    const size_t table = rows * K;
    for (auto* v : {&G.fwdTrans, &G.bwdTrans}) atLeast(*v, 6 * table);
    for (auto* v : {&G.fwdEmit, &G.bwdEmit}) atLeast(*v, 5 * table);
    for (auto* v : {&G.fwdMatch, &G.bwdMatch, &G.fwdMis, &G.bwdMis}) atLeast(*v, table);
    atLeast(G.fwdBase, table);
    atLeast(G.bwdBase, table);
    const LaneTables fwd{G.fwdTrans.data(), G.fwdEmit.data(), G.fwdMatch.data(), G.fwdMis.data(), G.fwdBase.data(),
                         table};
    const LaneTables bwd{G.bwdTrans.data(), G.bwdEmit.data(), G.bwdMatch.data(), G.bwdMis.data(), G.bwdBase.data(),
                         table};
    const float* raw[K];
    const char* bases[K];
    int len[K], g0[K];
    for (int k = 0; k < K; ++k) {
        const bool used = k < count;
        raw[k] = used ? G.raw[k].data() : nullptr;
        bases[k] = used ? G.bases[k].data() : nullptr;
        len[k] = used ? G.len[k] : 0;
        g0[k] = used ? Rg - len[k] : static_cast<int>(rows);  // an empty lane has no start row
    }
    const __m256 none = _mm256_setzero_ps();
    const __m256 startRow = _mm256_setr_ps(0, 0, 0, 0, 0, 1.0f, 0, 0);  // YY
    __m256 v[K];
    char c[K];
    // Forward: read position i - 1 at row g = Rg - R + i; the row before carries the start value.
    for (size_t g = 0; g < rows; ++g) {
        for (int k = 0; k < K; ++k) {
            const long i = static_cast<long>(g) - g0[k];  // 1 + the read position
            c[k] = i >= 1 ? bases[k][i - 1] : 0;
            v[k] = i >= 1 ? _mm256_loadu_ps(raw[k] + 8 * (i - 1)) : i == 0 ? startRow : none;
        }
        writeRow(fwd, g, v, c);
    }
    // Backward: row B holds read position i = R - B; its deletion terms are those of i - 1.
    for (size_t B = 0; B < rows; ++B) {
        for (int k = 0; k < K; ++k) {
            const long i = static_cast<long>(len[k]) - static_cast<long>(B);
            if (B == 0 || i < 0) {
                c[k] = 0;
                v[k] = none;
                continue;
            }
            c[k] = bases[k][i];
            const __m256 before = i >= 1 ? _mm256_loadu_ps(raw[k] + 8 * (i - 1)) : none;
            v[k] = _mm256_blend_ps(_mm256_loadu_ps(raw[k] + 8 * i), before, 0x30);
        }
        writeRow(bwd, B, v, c);
    }
}

}  // namespace

template <>
PHMM_TARGET void ReadGroup::computeIn<PHMM_GROUP_ISA>(const SplitBatch<float>& st, int Hmax, float start, int count,
                                    double* const* rows) {
    if (count < 1 || count > K)
        throw std::invalid_argument(err_fmt("PairHMM: a read group of %d reads; groups hold 1 to %d\n", count, K));
    Rg = 1;
    for (int k = 0; k < count; ++k) Rg = std::max(Rg, len[k]);
    for (int k = count; k < K; ++k) len[k] = 0;
    for (int k = 0; k < K; ++k) g0[k] = Rg - len[k];
    buildLanes(*this, count, Rg);
    const size_t nHaps = st.haps.size();
    const int cMax = (st.maxLen + 1) / 2, bMax = st.maxLen / 2;
    col = (static_cast<size_t>(Rg) + 1) * kRow;
    table = (static_cast<size_t>(Rg) + 1) * K;
    atLeast(fwdCols, col * (cMax + 1 + 2));  // and the two columns of turns (see forwardPasses)
    atLeast(bwdCols, col * (bMax + 1 + 2));
    atLeast(prefix, static_cast<size_t>(K) * (cMax + 1));
    atLeast(lastRow, static_cast<size_t>(K) * (bMax + 1));
    atLeast(tailCopy, static_cast<size_t>(K) * (bMax + 1));
    atLeast(quotients, static_cast<size_t>(2 * K) * (static_cast<size_t>(Rg) + 1));
    atLeast(slices, col * nHaps);
    atLeast(sliceSums, static_cast<size_t>(K) * nHaps);
    atLeast(sliceOf, nHaps);
    atLeast(scratch, kSweep * table);
    atLeast(hapAt, nHaps);
    size_t at = 0;
    for (size_t h = 0; h < nHaps; ++h) hapAt[h] = at, at += static_cast<size_t>(st.haps[h].len);
    boundaries(start);
    forwardPasses<PHMM_GROUP_ISA>(st, start, count);
    backwardPasses<PHMM_GROUP_ISA>(st, Hmax, start, count, rows);
}

template <>
PHMM_TARGET void ReadGroup::forwardPasses<PHMM_GROUP_ISA>(const SplitBatch<float>& st, float start, int count) {
    const Pass fwd{fwdTrans.data(), fwdEmit.data(), fwdMatch.data(), fwdMis.data(), fwdBase.data(), table, Rg};
    const F startV = set1(start);
    float* const cols = fwdCols.data();
    // A sweep's last column that no later haplotype starts from is read only by the next sweep:
    // it goes to one of two columns taken in turns, which stay in cache, instead of to its place
    // in the megabytes of all columns.
    float* const turns[2] = {cols + ((st.maxLen + 1) / 2 + 1) * col, cols + ((st.maxLen + 1) / 2 + 2) * col};
    lastStart(st.forwardPlans, &Plan::d, (st.maxLen + 1) / 2);
    for (size_t n = 0; n < st.haps.size(); ++n) {
        const int h = st.forwardOrder[n];
        const Plan& p = st.forwardPlans[n];
        const char* hb = st.bases.data() + hapAt[h];
        // The crossing column and the last row's sum are kept until the backward pass. A haplotype
        // that reused every column up to the previous one's crossing column shares its copy; a
        // crossing column that no later haplotype starts from is written straight into the copy.
        const bool shared = n > 0 && p.d >= p.c && p.c == st.forwardPlans[n - 1].c;
        const bool direct = !shared && p.d < p.c && startedFrom[p.c] <= static_cast<int>(n);
        float* s = slices.data() + h * col;
        const float* from = cols + p.d * col;
        for (int j = p.d + 1; j <= p.c;) {
            const int width = std::min(kSweep, p.c - j + 1);
            float* out[kSweep];
            const float* P[kSweep];
            for (int k = 0; k < width; ++k) {
                out[k] = cols + (j + k) * col;
                P[k] = fwd.priors(hb[j - 1 + k], scratch.data() + k * table);
            }
            // The crossing column is the last: in its place when a later haplotype starts from it,
            // else straight in the copy.
            const int e = j + width - 1;
            if (direct && e == p.c)
                out[width - 1] = s;
            else if (startedFrom[e] <= static_cast<int>(n))
                out[width - 1] = from == turns[0] ? turns[1] : turns[0];
            F last[2 * kSweep];
            kFwdSweeps[width - 1].keep[keepMask(n, j, width)](fwd, from, out, P, startV, last);
            from = out[width - 1];
            for (int k = 0; k < width; ++k) addLast(prefix.data(), j + k, last[2 * k], last[2 * k + 1]);
            j += width;
        }
        if (shared) {
            sliceOf[h] = sliceOf[st.forwardOrder[n - 1]];
            continue;
        }
        sliceOf[h] = h;
        if (!direct) std::memcpy(s, cols + p.c * col, col * sizeof(float));
        // The row that carries a shorter read's start value is no cell of that read.
        for (int k = 0; k < count; ++k)
            if (g0[k] > 0) s[g0[k] * kRow + K + k] = 0.0f;
        std::memcpy(&sliceSums[h * K], &prefix[p.c * K], K * sizeof(double));
    }
}

template <>
PHMM_TARGET void ReadGroup::backwardPasses<PHMM_GROUP_ISA>(const SplitBatch<float>& st, int Hmax, float start, int count,
                                           double* const* rows) {
    const Pass bwd{bwdTrans.data(), bwdEmit.data(), bwdMatch.data(), bwdMis.data(), bwdBase.data(), table, Rg};
    float* const cols = bwdCols.data();
    const F startV = set1(start);
    // As in forwardPasses; a haplotype's column b is then read by its crossing sums where it went.
    float* const turns[2] = {cols + (st.maxLen / 2 + 1) * col, cols + (st.maxLen / 2 + 2) * col};
    lastStart(st.backwardPlans, &Plan::s, st.maxLen / 2);
    // Each lane's last row is its read's row len: the stops are the distinct lengths in order.
    LastRowStops stops;
    for (int r = 1; r <= Rg; ++r) {
        bool any = false;
        for (int k = 0; k < count; ++k) any = any || len[k] == r;
        if (!any) continue;
        stops.row[stops.count] = r;
        for (int k = 0; k < K; ++k) stops.mask[stops.count][k] = k < count && len[k] == r ? -1.0f : 0.0f;
        ++stops.count;
    }
    quotientColumn = -1;
    // The crossing sums run one haplotype behind (see crossingSums): the pending one's partial
    // sums, its length, b and last row (its own copy once later sweeps would overwrite it).
    int pending = -1, pendingH = 0, pendingB = 0;
    double pendingSums[K] = {};
    const float* pendingLast = lastRow.data();
    for (size_t n = 0; n < st.haps.size(); ++n) {
        const int h = st.backwardOrder[n];
        const Plan& p = st.backwardPlans[n];
        const int H = st.haps[h].len;
        const char* hb = st.bases.data() + hapAt[h];
        if (pending >= 0 && p.s < pendingB) {
            std::memcpy(tailCopy.data() + K, lastRow.data() + K, static_cast<size_t>(pendingB) * K * sizeof(float));
            pendingLast = tailCopy.data();
        }
        const float* from = cols + p.s * col;
        for (int l = p.s + 1; l <= p.b;) {
            const int width = std::min(kSweep, p.b - l + 1);
            float* out[kSweep];
            const float* P[kSweep];
            for (int k = 0; k < width; ++k) {
                out[k] = cols + (l + k) * col;
                P[k] = bwd.priors(hb[H - l - k], scratch.data() + k * table);
            }
            if (startedFrom[l + width - 1] <= static_cast<int>(n))
                out[width - 1] = from == turns[0] ? turns[1] : turns[0];
            kBwdSweeps[width - 1].keep[keepMask(n, l, width)](bwd, from, out, P, startV, stops,
                                                               lastRow.data() + l * K);
            from = out[width - 1];
            l += width;
        }
        // The quotients of a column this haplotype computed again are stale.
        if (quotientColumn > p.s && quotientColumn <= p.b) quotientColumn = -1;
        double sums[K];
        crossingSums<PHMM_GROUP_ISA>(h, p.b, from, start, sums, pendingLast, pending >= 0 ? pendingB : 0,
                                     pendingSums);
        if (pending >= 0)
            for (int k = 0; k < count; ++k) rows[k][pending] = fromCrossingSum<float>(pendingSums[k], pendingH, Hmax);
        pending = h, pendingH = H, pendingB = p.b;
        std::memcpy(pendingSums, sums, sizeof(sums));
        pendingLast = lastRow.data();
    }
    if (pending < 0) return;
    D t[2] = {dld(pendingSums), dld(pendingSums + K / 2)};
    for (int l = 1; l <= pendingB; ++l) addWide(t, ld(pendingLast + l * K));
    dst(pendingSums, t[0]);
    dst(pendingSums + K / 2, t[1]);
    for (int k = 0; k < count; ++k) rows[k][pending] = fromCrossingSum<float>(pendingSums[k], pendingH, Hmax);
}

namespace {

// Crossing row B of a haplotype (f: its forward slice, q: the quotients of its column b, first
// computed from bc when Fresh) added to its sums s.
template <bool Fresh>
PHMM_AI void crossingRow(D s[2], const float* f, double* q, const float* bc, D z, int B, int Rg) {
    const float* ff = f + (Rg - B) * kRow;
    double* qq = q + B * 2 * K;
    const float* bb = bc + B * kRow;
    for (int half = 0; half < 2; ++half) {
        const int o = K / 2 * half;
        if (Fresh) {
            dsta(qq + o, ddiv(widen(bb + o), z));
            dsta(qq + K + o, ddiv(widen(bb + K + o), z));
        }
        const D fm = widen(ff + o), fy = widen(ff + K + o);
        s[half] = dadd(s[half], dmul(dlda(qq + o), fm));
        s[half] = dadd(s[half], dmul(dlda(qq + K + o), fy));
    }
}

// The crossing rows of one haplotype into s, and the last-row terms 1..tailLen of the previous one
// into t: a row's two dependent additions take about as long as two of the other chain's.
template <bool Fresh>
PHMM_AI void crossingRows(D s[2], const float* f, double* q, const float* bc, D z, int Rg, D t[2],
                         const float* tail, int tailLen) {
    int l = 1;
    for (int B = 1; B < Rg; ++B) {
        crossingRow<Fresh>(s, f, q, bc, z, B, Rg);
        if (l < tailLen) {
            addWide(t, ld(tail + l * K));
            addWide(t, ld(tail + (l + 1) * K));
            l += 2;
        }
    }
    for (; l <= tailLen; ++l) addWide(t, ld(tail + l * K));
}

}  // namespace

// combineSum's terms in its order, every lane at once: the last row's (summed with the forward
// pass), the crossing rows i = R-1 down to 1 (backward row B = R - i meets forward row g = Rg - B
// in every lane; a shorter read's rows past its first base add +0.0), the first read base's.
// The backward cells enter divided by the start value; haplotypes that share their whole
// backward half meet the same column b, whose quotients are then taken as they were kept.
// Each lane's terms form one chain of dependent additions, so the last chain's end (the first read
// base's terms, tail[1..tailLen] onto tailSums) runs beside the next haplotype's crossing rows.
template <>
PHMM_TARGET void ReadGroup::crossingSums<PHMM_GROUP_ISA>(int h, int b, const float* bc, float start, double* sums,
                                                         const float* tail, int tailLen, double* tailSums) {
    const D z = dset1(static_cast<double>(start));
    const size_t at = static_cast<size_t>(sliceOf[h]);
    D s[2] = {dld(&sliceSums[at * K]), dld(&sliceSums[at * K + K / 2])};
    D t[2] = {dld(tailSums), dld(tailSums + K / 2)};
    const float* f = slices.data() + at * col;
    if (quotientColumn != b) {
        crossingRows<true>(s, f, quotients.data(), bc, z, Rg, t, tail, tailLen);
        quotientColumn = b;
    } else {
        crossingRows<false>(s, f, quotients.data(), bc, z, Rg, t, tail, tailLen);
    }
    dst(sums, s[0]);
    dst(sums + K / 2, s[1]);
    dst(tailSums, t[0]);
    dst(tailSums + K / 2, t[1]);
}

}  // namespace pairhmm

#undef PHMM_AI
