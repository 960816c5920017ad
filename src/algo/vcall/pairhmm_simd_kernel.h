// Vector evaluation of the pair-HMM recurrences, shared by the SSE4.1 and AVX units.
//
// Included by exactly one source file per instruction set, after that file has defined
// PHMM_TARGET (the function target attribute) and its lane operations; everything here has
// internal linkage there, so no code compiled for one instruction set can be picked up by another.
//
// The lanes of a block are consecutive haplotype columns of one read row (EngineRH) or consecutive
// read rows of one haplotype column (EngineHR). The one serial dependency inside a row or column
// (the deletion chain in EngineRH, the insertion chain in EngineHR) is completed lane by lane after
// the lane-parallel products. Forward cells use exactly the scalar grouping, so they are bit-equal
// to the scalar engine's; backward cells of a block use the grouping below and may differ from the
// scalar engine's in their last bits. Cells that do not fill a block are computed by the scalar code.
//
// Each lane-ops struct O provides: T, V, L, load, store, set1, add, mul and
// prior(byte match mask, V match, V mismatch).

namespace {

template <int L>
PHMM_TARGET inline __m128i loadBytes(const char* p) {
    uint64_t v = 0;
    std::memcpy(&v, p, L);
    return _mm_cvtsi64_si128(static_cast<long long>(v));
}

// Bytes p[0..L-1] with lane k holding p[L-1-k]: the haplotype seen from its end.
template <int L>
PHMM_TARGET inline __m128i loadBytesReversed(const char* p) {
    uint64_t v = 0;
    std::memcpy(&v, p, L);
    v = __builtin_bswap64(v) >> (8 * (8 - L));
    return _mm_cvtsi64_si128(static_cast<long long>(v));
}

// 0xFF in every byte whose read and haplotype bases emit as a match: equal, or either is 'N'.
PHMM_TARGET inline __m128i matchMask(__m128i a, __m128i b) {
    const __m128i n = _mm_set1_epi8('N');
    return _mm_or_si128(_mm_cmpeq_epi8(a, b), _mm_or_si128(_mm_cmpeq_epi8(a, n), _mm_cmpeq_epi8(b, n)));
}

template <class O>
struct RHKernel {
    using T = typename O::T;
    using V = typename O::V;
    static constexpr int L = O::L;

    PHMM_TARGET void forwardRow(EngineRH<T>& e, int i, const char* r, const char* h, int d, int c) {
        const ptrdiff_t W = e.stride();
        const T* t = e.trans + 6 * static_cast<ptrdiff_t>(i - 1);
        const V MM = O::set1(t[0]), GM = O::set1(t[1]), MX = O::set1(t[2]), XX = O::set1(t[3]), MY = O::set1(t[4]);
        const T YY = t[5];
        const V mp = O::set1(e.matchPrior[i - 1]), xp = O::set1(e.mismatchPrior[i - 1]);
        const __m128i rb = _mm_set1_epi8(r[i - 1]);
        const T* pm = e.fM + (i - 1) * W;
        const T* py = e.fY + (i - 1) * W;
        T* cm = e.fM + i * W;
        T* cy = e.fY + i * W;
        const T* xold = i == 1 ? e.fM : e.fX;
        T* fX = e.fX;
        int j = d + 1;
        for (; j + L - 1 <= c; j += L) {
            const V P = O::prior(matchMask(rb, loadBytes<L>(h + j - 1)), mp, xp);
            const V m0 = O::load(pm + j - 1);
            const V x0 = O::load(xold + j - 1);
            const V y0 = O::load(py + j - 1);
            O::store(cm + j, O::mul(P, O::add(O::mul(MM, m0), O::mul(GM, O::add(x0, y0)))));
            O::store(fX + j - 1, O::add(O::mul(MX, m0), O::mul(XX, x0)));
            O::store(cy + j, O::mul(MY, O::load(cm + j - 1)));
            T y = cy[j - 1];
            for (int k = 0; k < L; ++k) cy[j + k] = y = (YY * y) + cy[j + k];
        }
        if (j <= c) e.forwardCells(i, r, h, j, c);
    }

    PHMM_TARGET void backwardRow(EngineRH<T>& e, int B, int R, const char* r, int H, const char* h, int s, int b,
                                 bool end) {
        if (end) e.backwardEndCell(B, R);
        const ptrdiff_t W = e.stride();
        const int i = R - B;
        const T* t = e.trans + 6 * static_cast<ptrdiff_t>(i);
        const V MM = O::set1(t[0]), GM = O::set1(t[1]), MX = O::set1(t[2]), XX = O::set1(t[3]);
        const V mp = O::set1(e.matchPrior[i]), xp = O::set1(e.mismatchPrior[i]);
        const __m128i rb = _mm_set1_epi8(r[i]);
        const T* pm = e.bM + (B - 1) * W;
        T* cm = e.bM + B * W;
        T* cy = e.bY + B * W;
        const T* xold = B == 1 ? e.bM : e.bX;
        T* bX = e.bX;
        int l = s + 1;
        if (i >= 1) {
            const V MYp = O::set1(t[-2]);
            const T YYp = t[-1];
            for (; l + L - 1 <= b; l += L) {
                const V P = O::prior(matchMask(rb, loadBytesReversed<L>(h + H - l - L + 1)), mp, xp);
                const V g = O::load(pm + l - 1);
                const V x0 = O::load(xold + l);
                const V gGP = O::mul(O::mul(g, GM), P);
                O::store(cy + l, gGP);
                T y = cy[l - 1];
                for (int k = 0; k < L; ++k) cy[l + k] = y = (YYp * y) + cy[l + k];
                const V y0 = O::load(cy + l - 1);
                O::store(cm + l, O::add(O::add(O::mul(MYp, y0), O::mul(MX, x0)), O::mul(O::mul(g, MM), P)));
                O::store(bX + l, O::add(gGP, O::mul(XX, x0)));
            }
        } else {
            for (; l + L - 1 <= b; l += L) {
                const V P = O::prior(matchMask(rb, loadBytesReversed<L>(h + H - l - L + 1)), mp, xp);
                const V g = O::load(pm + l - 1);
                const V x0 = O::load(xold + l);
                const V gGP = O::mul(O::mul(g, GM), P);
                O::store(cm + l, O::add(O::mul(MX, x0), O::mul(O::mul(g, MM), P)));
                O::store(bX + l, O::add(gGP, O::mul(XX, x0)));
                O::store(cy + l, gGP);
            }
        }
        if (l <= b) e.backwardCells(B, R, r, H, h, l, b);
    }
};

template <class O>
struct HRKernel {
    using T = typename O::T;
    using V = typename O::V;
    static constexpr int L = O::L;

    PHMM_TARGET void forwardColumns(EngineHR<T>& e, int j0, int j1, int R, const char* r, const char* h) {
        for (int j = j0; j <= j1; ++j) forwardColumn(e, j, R, r, h);
    }

    PHMM_TARGET void backwardColumns(EngineHR<T>& e, int l0, int l1, int R, const char* r, int H, const char* h) {
        for (int l = l0; l <= l1; ++l) backwardColumn(e, l, R, r, H, h);
    }

    PHMM_TARGET void forwardColumn(EngineHR<T>& e, int j, int R, const char* r, const char* h) {
        // Locals: with -fno-strict-aliasing every cell store would otherwise reload the engine's pointers.
        T* const MM_ = e.MM; T* const GM_ = e.GM; T* const MX_ = e.MX; T* const XX_ = e.XX;
        T* const MY_ = e.MY; T* const YY_ = e.YY; T* const matchPrior_ = e.matchPrior;
        T* const mismatchPrior_ = e.mismatchPrior;
        const ptrdiff_t S = e.stride();
        const T* pm = e.fM + (j - 1) * S;
        const T* py = e.fY + (j - 1) * S;
        T* cm = e.fM + j * S;
        T* cy = e.fY + j * S;
        const __m128i hb = _mm_set1_epi8(h[j - 1]);
        T prod[L];
        T xs[L + 1];
        T x = 0;
        int k0 = 0;
        for (; k0 + L <= R; k0 += L) {
            const V P = O::prior(matchMask(loadBytes<L>(r + k0), hb), O::load(matchPrior_ + k0),
                                 O::load(mismatchPrior_ + k0));
            const V m0 = O::load(pm + k0);
            O::store(prod, O::mul(O::load(MX_ + k0), m0));
            xs[0] = x;
            for (int k = 0; k < L; ++k) xs[k + 1] = (XX_[k0 + k] * xs[k]) + prod[k];
            x = xs[L];
            const V x0 = O::load(xs);
            O::store(cm + k0 + 1, O::mul(P, O::add(O::mul(O::load(MM_ + k0), m0),
                                                   O::mul(O::load(GM_ + k0), O::add(x0, O::load(py + k0))))));
            O::store(cy + k0 + 1, O::add(O::mul(O::load(MY_ + k0), O::load(pm + k0 + 1)),
                                         O::mul(O::load(YY_ + k0), O::load(py + k0 + 1))));
        }
        if (k0 < R) x = e.forwardCells(j, r, h, k0 + 1, R, x);
        e.fX[j - 1] = x;
    }

    PHMM_TARGET void backwardColumn(EngineHR<T>& e, int l, int R, const char* r, int H, const char* h) {
        // Locals: with -fno-strict-aliasing every cell store would otherwise reload the engine's pointers.
        T* const MM_ = e.MM; T* const GM_ = e.GM; T* const MX_ = e.MX; T* const XX_ = e.XX;
        T* const MY_ = e.MY; T* const YY_ = e.YY; T* const matchPrior_ = e.matchPrior;
        T* const mismatchPrior_ = e.mismatchPrior;
        const ptrdiff_t S = e.stride();
        const T* qm = e.bM + (l - 1) * S;
        const T* qy = e.bY + (l - 1) * S;
        T* cm = e.bM + l * S;
        T* cy = e.bY + l * S;
        const __m128i hb = _mm_set1_epi8(h[H - l]);
        T held[L];
        T xs[L + 1];
        T x = e.start();
        const int q = (R - 1) % L;
        int top = R - 1;
        for (; top >= q + L; top -= L) {
            const int k0 = top - L + 1;
            const V P = O::prior(matchMask(loadBytes<L>(r + k0), hb), O::load(matchPrior_ + k0),
                                 O::load(mismatchPrior_ + k0));
            const V g = O::load(qm + k0 + 1);
            const V gGP = O::mul(O::mul(g, O::load(GM_ + k0)), P);
            O::store(held, gGP);
            xs[L] = x;
            for (int k = L - 1; k >= 0; --k) xs[k] = held[k] + (XX_[k0 + k] * xs[k + 1]);
            x = xs[0];
            const V x1 = O::load(xs + 1);
            const V y0 = O::load(qy + k0);
            O::store(cm + k0, O::add(O::add(O::mul(O::load(MY_ + k0 - 1), y0), O::mul(O::load(MX_ + k0), x1)),
                                     O::mul(O::mul(g, O::load(MM_ + k0)), P)));
            O::store(cy + k0, O::add(gGP, O::mul(O::load(YY_ + k0 - 1), y0)));
        }
        e.backwardCells(l, r, H, h, 0, top, x);
    }
};

}  // namespace
