// Vector evaluation of the pair-HMM recurrences, shared by the SSE4.1 and AVX units.
//
// Included by exactly one source file per instruction set, after that file has defined
// PHMM_TARGET (the function target attribute) and its lane operations; everything here has
// internal linkage there, so no code compiled for one instruction set can be picked up by another.
//
// A strip is L consecutive read rows (backward: reversed rows). At step t lane k holds cell
// (row0 + k, t - k); a cell needs its diagonal neighbour (lane k-1, two steps back), its upper
// neighbour (lane k-1, one step back) and its left neighbour (lane k, one step back), and lane 0
// takes the first two from the row above the strip. Every operation is the scalar engines' own,
// in their grouping, so each cell equals the scalar engines' bit for bit.
//
// The first L-1 steps of a strip start its lanes one by one: a lane whose column is still at or
// before the first column to compute keeps what memory holds there (the reused column, or the
// boundary). The last L-1 steps finish the lower lanes while the upper ones run past the last
// column; those cells lie beyond the columns the call leaves valid. Rows past the read in the last
// strip compute with zero transitions and are never read for this read.
//
// Each lane-ops struct O provides: T, V, L, load, store, set1, add, mul, blend(a, b, mask)
// (b where mask is set), cmpeq, bitOr and shiftIn(v, p) = (*p, v[0], ..., v[L-2]).

namespace {

template <class T>
T allOnes() {
    T v;
    std::memset(&v, 0xff, sizeof v);
    return v;
}

template <class O>
struct WaveKernel {
    using T = typename O::T;
    using V = typename O::V;
    static constexpr int L = O::L;

    pairhmm::WaveStore<T>& w;
    const pairhmm::PriorView<T> pv;
    T keep[L][L];  // keep[u]: lanes k >= u not started at the u-th step of a strip

    WaveKernel(pairhmm::WaveStore<T>& store, const pairhmm::PriorView<T>& view) : w(store), pv(view) {
        for (int u = 0; u < L; ++u)
            for (int k = 0; k < L; ++k) keep[u][k] = k >= u ? allOnes<T>() : T(0);
    }

    static T code(char c) { return static_cast<T>(static_cast<unsigned char>(c)); }

    // Haplotype codes: the forward front meets h[t-1-k] in lane k (decreasing addresses, so the
    // forward copy is reversed), the backward front h[H-t+k]. Padding never matches a read base.
    PHMM_TARGET void hapCodes(int H, const char* h, bool fwd, bool bwd) {
        const T yes = allOnes<T>();
        const int n = H + 2 * L;
        if (fwd)
            for (int q = 0; q < n; ++q) {
                const int x = H + L - 1 - q;
                const bool in = x >= 0 && x < H;
                w.fwdCode[q] = in ? code(h[x]) : T(-1);
                w.fwdN[q] = in && h[x] == 'N' ? yes : T(0);
            }
        if (bwd)
            for (int q = 0; q < n; ++q) {
                const int x = q - L;
                const bool in = x >= 0 && x < H;
                w.bwdCode[q] = in ? code(h[x]) : T(-1);
                w.bwdN[q] = in && h[x] == 'N' ? yes : T(0);
            }
    }

    // A lane whose read base is 'N' has its mismatch prior replaced by the match prior.
    PHMM_TARGET static inline __attribute__((always_inline)) V prior(V hc, V hn, V rc, V mp, V xp) {
        return O::blend(xp, mp, O::bitOr(O::cmpeq(hc, rc), hn));
    }

    // Per-lane constants of a strip: the transitions, priors and read base of each lane's row. For
    // the forward pass MY and YY are those of the row's own read position; for the backward pass
    // they are those of the preceding read position (zero at i = 0).
    struct Lanes {
        V MM, GM, MX, XX, MY, YY, MP, XP, RC;
    };
    // The running front of a strip: M, X and Y of the previous step, and the diagonal terms.
    struct Front {
        V Mp, Xp, Yp, DM, DXY;
    };

    // Lanes of forward rows i0..i0+L-1 (fwd) or of reversed rows B0..B0+L-1 (backward).
    PHMM_TARGET void lanes(Lanes& c, bool fwd, int R, const char* r, int row0) const {
        alignas(32) T mm[L], gm[L], mx[L], xx[L], my[L], yy[L], mp[L], xp[L], rc[L];
        for (int q = 0; q < L; ++q) {
            // Forward lanes read position i-1 of row i; backward lanes position i = R - B.
            const int p = fwd ? row0 + q - 1 : R - (row0 + q);
            if (fwd ? p < R : p >= 0) {
                const ptrdiff_t o = p * pv.step;
                mm[q] = pv.MM[o]; gm[q] = pv.GM[o]; mx[q] = pv.MX[o]; xx[q] = pv.XX[o];
                if (fwd) {
                    my[q] = pv.MY[o];
                    yy[q] = pv.YY[o];
                } else {
                    // The deletion state before the first read base does not extend: no terms at
                    // i = 0, and a zero factor adds exactly nothing to the non-negative cells.
                    my[q] = p >= 1 ? pv.MY[o - pv.step] : T(0);
                    yy[q] = p >= 1 ? pv.YY[o - pv.step] : T(0);
                }
                mp[q] = pv.match[p];
                xp[q] = r[p] == 'N' ? mp[q] : pv.mismatch[p];
                rc[q] = code(r[p]);
            } else {
                mm[q] = gm[q] = mx[q] = xx[q] = my[q] = yy[q] = mp[q] = xp[q] = 0;
                rc[q] = -2;
            }
        }
        c.MM = O::load(mm); c.GM = O::load(gm); c.MX = O::load(mx); c.XX = O::load(xx); c.MY = O::load(my);
        c.YY = O::load(yy); c.MP = O::load(mp); c.XP = O::load(xp); c.RC = O::load(rc);
    }

    // Addressing of one pass inside a strip: p is the strip's first lane at step t (the strip's
    // three matrices lie cells apart), up = -(S+1) reaches the row above the strip at column t,
    // and the haplotype codes of step t start at h (their 'N' flags lie codes further on).
    struct Addr {
        ptrdiff_t S, cells, up, codes;
    };

    // The front at the step before the first one computed: the strip's lanes at column d and
    // before, as memory holds them.
    PHMM_TARGET static void start(Front& f, bool fwd, const T* p0, const Addr& a) {
        f.Mp = O::load(p0);
        f.Xp = O::load(p0 + a.cells);
        f.Yp = O::load(p0 + 2 * a.cells);
        const T* q = p0 - a.S;
        f.DM = O::shiftIn(O::load(q), p0 + a.up);
        if (fwd)
            f.DXY = O::add(O::shiftIn(O::load(q + a.cells), p0 + a.cells + a.up),
                           O::shiftIn(O::load(q + 2 * a.cells), p0 + 2 * a.cells + a.up));
    }

    // One forward step: lane k computes cell (i0 + k, t - k).
    template <bool Keep>
    PHMM_TARGET static inline __attribute__((always_inline)) void fstep(Front& f, const Lanes& c, T* p, const T* h,
                                                                        const Addr& a, const T* keepRow) {
        const V P = prior(O::load(h), O::load(h + a.codes), c.RC, c.MP, c.XP);
        V M = O::mul(P, O::add(O::mul(c.MM, f.DM), O::mul(c.GM, f.DXY)));
        // Lane k-1 of the previous step, the row above the strip in lane 0.
        const V SM = O::shiftIn(f.Mp, p + a.up);
        const V SX = O::shiftIn(f.Xp, p + a.cells + a.up);
        V X = O::add(O::mul(c.MX, SM), O::mul(c.XX, SX));
        V Y = O::add(O::mul(c.MY, f.Mp), O::mul(c.YY, f.Yp));
        if (Keep) {
            const V k = O::load(keepRow);
            M = O::blend(M, O::load(p), k);
            X = O::blend(X, O::load(p + a.cells), k);
            Y = O::blend(Y, O::load(p + 2 * a.cells), k);
        }
        O::store(p, M);
        O::store(p + a.cells, X);
        O::store(p + 2 * a.cells, Y);
        // The diagonal terms of the next step: fX + fY one row up and one column left.
        f.DXY = O::add(SX, O::shiftIn(f.Yp, p + 2 * a.cells + a.up));
        f.DM = SM;
        f.Mp = M; f.Xp = X; f.Yp = Y;
    }

    // One backward step: lane k computes cell (B0 + k, l = t - k); DM holds bM one row up and
    // one column left.
    template <bool Keep>
    PHMM_TARGET static inline __attribute__((always_inline)) void bstep(Front& f, const Lanes& c, T* p, const T* h,
                                                                        const Addr& a, const T* keepRow) {
        const V P = prior(O::load(h), O::load(h + a.codes), c.RC, c.MP, c.XP);
        const V gP = O::mul(f.DM, P);
        const V SX = O::shiftIn(f.Xp, p + a.cells + a.up);
        V M = O::add(O::add(O::mul(gP, c.MM), O::mul(c.MX, SX)), O::mul(c.MY, f.Yp));
        V X = O::add(O::mul(gP, c.GM), O::mul(c.XX, SX));
        V Y = O::add(O::mul(gP, c.GM), O::mul(c.YY, f.Yp));
        if (Keep) {
            const V k = O::load(keepRow);
            M = O::blend(M, O::load(p), k);
            X = O::blend(X, O::load(p + a.cells), k);
            Y = O::blend(Y, O::load(p + 2 * a.cells), k);
        }
        O::store(p, M);
        O::store(p + a.cells, X);
        O::store(p + 2 * a.cells, Y);
        f.DM = O::shiftIn(f.Mp, p + a.up);
        f.Mp = M; f.Xp = X; f.Yp = Y;
    }

    template <bool Fwd, bool Keep>
    PHMM_TARGET static inline __attribute__((always_inline)) void step(Front& f, const Lanes& c, T* p, const T* h,
                                                                       const Addr& a, const T* keepRow) {
        if (Fwd)
            fstep<Keep>(f, c, p, h, a, keepRow);
        else
            bstep<Keep>(f, c, p, h, a, keepRow);
    }

    // Steps first..last of every strip of one pass (m: the pass's first matrix; hc: its
    // haplotype codes, lane 0 of step t at hc - t). Each step of a strip waits on the previous
    // one through a lane shift, so two strips run interleaved, the second L steps behind the first
    // (whose last row it reads). The second strip's cells lie L elements after the first's at the
    // same position of the loop, and its haplotype codes L elements further on.
    template <bool Fwd>
    PHMM_TARGET void sweep(T* m, const T* hc, int R, const char* r, int first, int last) {
        const ptrdiff_t S = w.stride;
        const Addr a{S, w.diagonals * S, -(S + 1), static_cast<ptrdiff_t>(w.hmax) + 2 * L};
        const int d = first - 1;
        int r0 = 1;
        for (; r0 + L <= R; r0 += 2 * L) {
            Lanes ca, cb;
            Front fa, fb;
            lanes(ca, Fwd, R, r, r0);
            lanes(cb, Fwd, R, r, r0 + L);
            T* const base = m + r0 * (S + 1);  // first lane of the first strip at step 0
            start(fa, Fwd, base + d * S, a);
            start(fb, Fwd, base + d * S + L * (S + 1), a);
            int t = first, u = first;
            for (; t <= last && t - d < L; ++t) step<Fwd, true>(fa, ca, base + t * S, hc - t, a, keep[t - d]);
            for (; t <= last && t < first + L; ++t) step<Fwd, false>(fa, ca, base + t * S, hc - t, a, nullptr);
            for (; t <= last && u - d < L; ++t, ++u) {
                step<Fwd, false>(fa, ca, base + t * S, hc - t, a, nullptr);
                step<Fwd, true>(fb, cb, base + t * S + L, hc - t + L, a, keep[u - d]);
            }
            for (; t <= last; ++t, ++u) {
                step<Fwd, false>(fa, ca, base + t * S, hc - t, a, nullptr);
                step<Fwd, false>(fb, cb, base + t * S + L, hc - t + L, a, nullptr);
            }
            T* const baseB = base + L * (S + 1);
            for (; u <= last; ++u) {
                if (u - d < L)
                    step<Fwd, true>(fb, cb, baseB + u * S, hc - u, a, keep[u - d]);
                else
                    step<Fwd, false>(fb, cb, baseB + u * S, hc - u, a, nullptr);
            }
        }
        if (r0 <= R) {
            Lanes c;
            Front f;
            lanes(c, Fwd, R, r, r0);
            T* const base = m + r0 * (S + 1);
            start(f, Fwd, base + d * S, a);
            int t = first;
            for (; t <= last && t - d < L; ++t) step<Fwd, true>(f, c, base + t * S, hc - t, a, keep[t - d]);
            for (; t <= last; ++t) step<Fwd, false>(f, c, base + t * S, hc - t, a, nullptr);
        }
    }

    // Backward end column (j = H): a chain down the read, computed one cell at a time.
    void endColumn(int R) {
        for (int B = 1; B <= R; ++B) {
            const ptrdiff_t q = static_cast<ptrdiff_t>(R - B) * pv.step;
            const T x = w.get(w.b[1], B - 1, 0);
            *w.at(w.b[0], B, 0) = pv.MX[q] * x;
            *w.at(w.b[1], B, 0) = pv.XX[q] * x;
            *w.at(w.b[2], B, 0) = 0;
        }
    }

    PHMM_TARGET double run(pairhmm::ReuseState& rs, int Hmax, int R, const char* r, int H, const char* h,
                           bool debug) {
        if (R <= 0 || H <= 0) {
            rs.prevHap = nullptr;
            return R <= 0 ? -INFINITY : NAN;
        }
        const pairhmm::Plan p = rs.plan(H, h);
        const bool fwd = p.c > p.d, bwd = p.b > p.s;
        hapCodes(H, h, fwd, bwd);
        if (fwd) sweep<true>(w.f[0], w.fwdCode + H + L, R, r, p.d + 1, p.c + L - 1);
        if (p.endColumn) endColumn(R);
        if (bwd) sweep<false>(w.b[0], w.bwdCode + L + H, R, r, p.s + 1, p.b + L - 1);
        w.R = R;
        return pairhmm::combineSum(w, p, R, H, Hmax, w.startValue, debug);
    }
};

}  // namespace
