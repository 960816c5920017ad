// Vector evaluation of the pair-HMM recurrences, shared by the SSE4.1 and AVX units.
//
// Included by exactly one source file per instruction set, after that file has defined
// PHMM_TARGET (the function target attribute) and its lane operations; everything here has
// internal linkage there, so no code compiled for one instruction set can be picked up by another.
//
// A strip is L consecutive read rows (backward: reversed rows). At step t lane k holds cell
// (row0 + k, t - k - s_k), with s_k = 1 for the upper half of the lanes of a split register (AVX:
// two 128-bit halves) and 0 otherwise. A cell needs its diagonal neighbour, its upper neighbour
// and its left neighbour: the left one is the lane's own value of the previous step, the others
// come from lane k-1 one or two steps back - inside a half through an in-half rotation, across
// the halves from memory, one step earlier still (hence the upper half's extra step), which keeps
// cross-half moves out of the chain from one step to the next. Lane 0 takes its neighbours from
// the row above the strip. Every operation is the scalar engines' own, in their grouping, so each
// cell equals the scalar engines' bit for bit.
//
// The first steps of a strip start its lanes one by one: a lane whose column is still at or before
// the first column to compute keeps what memory holds there (the reused column, or the boundary).
// The last steps finish the lower lanes while the upper ones run past the last column; those
// cells lie beyond the columns the call leaves valid. Rows past the read in the last strip
// compute with zero transitions and are never read for this read.
//
// Each lane-ops struct O provides: T, V, L, kSplit, load, store, add, mul, blend(a, b, mask)
// (b where mask is set), cmpeq, bitOr, rot(v) (each half rotated up by one lane) and
// shiftIn(rot(v), p, q): (*p, v[0], ..., v[L-2]), except that the first lane of the upper half of
// a split register takes *q.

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
    static constexpr int kSkew = O::kSplit ? 1 : 0;
    static constexpr int kLag = L + 1;  // steps between two interleaved strips
    static constexpr int skew(int k) { return O::kSplit && k >= L / 2 ? 1 : 0; }

    pairhmm::WaveStore<T>& w;
    const pairhmm::PriorView<T> pv;
    T keep[L + 1][L];  // keep[u]: lanes not yet started at step d + u of a strip

    WaveKernel(pairhmm::WaveStore<T>& store, const pairhmm::PriorView<T>& view) : w(store), pv(view) {
        for (int u = 0; u <= L; ++u)
            for (int k = 0; k < L; ++k) keep[u][k] = k + skew(k) >= u ? allOnes<T>() : T(0);
    }

    static T code(char c) { return static_cast<T>(static_cast<unsigned char>(c)); }

    // The haplotype code and 'N' flag of every lane at steps first..last: lane k of step t meets
    // haplotype position x (forward: h[j-1] of column j; backward: h[H-l] of column l). Positions
    // outside the haplotype never match a read base.
    PHMM_TARGET void hapCodes(bool fwd, int H, const char* h, int first, int last) {
        // Lanes reach at most L + 1 positions past either end of the haplotype.
        constexpr int pad = 2 * L;
        const T yes = allOnes<T>();
        T* const pc = w.padCode + pad;
        T* const pn = w.padN + pad;
        for (int x = -pad; x < 0; ++x) pc[x] = T(-1), pn[x] = 0;
        for (int x = 0; x < H; ++x) pc[x] = code(h[x]), pn[x] = h[x] == 'N' ? yes : T(0);
        for (int x = H; x < H + pad; ++x) pc[x] = T(-1), pn[x] = 0;
        T* const cv = fwd ? w.fwdCode : w.bwdCode;
        T* const nv = fwd ? w.fwdN : w.bwdN;
        for (int t = first; t <= last; ++t)
            for (int k = 0; k < L; ++k) {
                const int col = t - k - skew(k);
                // Column 0 and below lie before the haplotype in both directions.
                const int x = col < 1 ? -1 : fwd ? col - 1 : H - col;
                cv[t * L + k] = pc[x];
                nv[t * L + k] = pn[x];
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
    // The running front of a strip: M, X and Y of the previous step, and the diagonal terms
    // (forward: M and X + Y; backward: M).
    struct Front {
        V Mp, Xp, Yp, DM, DXY;
    };

    // Lanes of forward rows row0.. (fwd) or of reversed rows row0.. (backward).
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
    // three matrices lie cells apart), up reaches the row above the strip at column t from p, and
    // the haplotype codes of step t lie at h (their 'N' flags codes further on).
    struct Addr {
        ptrdiff_t S, cells, up, up2, codes;
    };

    // The front at the step before the first one computed: the strip's lanes at column d and
    // before, as memory holds them. Only lane 0 computes at the first step, so the values that
    // reach the other lanes do not matter.
    PHMM_TARGET static void start(Front& f, bool fwd, const T* p0, const Addr& a) {
        const T* q = p0 - a.S;
        f.Mp = O::load(p0);
        f.Xp = O::load(p0 + a.cells);
        f.Yp = O::load(p0 + 2 * a.cells);
        f.DM = O::shiftIn(O::rot(O::load(q)), p0 + a.up, p0 + a.up);
        if (fwd)
            f.DXY = O::add(O::shiftIn(O::rot(O::load(q + a.cells)), p0 + a.cells + a.up, p0 + a.cells + a.up),
                           O::shiftIn(O::rot(O::load(q + 2 * a.cells)), p0 + 2 * a.cells + a.up,
                                      p0 + 2 * a.cells + a.up));
    }

    // Stores the step's cells; lanes not yet started keep (and return) what memory holds.
    template <bool Keep>
    PHMM_TARGET static inline __attribute__((always_inline)) void keepAndStore(V& M, V& X, V& Y, T* p, const Addr& a,
                                                                               const T* keepRow) {
        if (Keep) {
            const V k = O::load(keepRow);
            M = O::blend(M, O::load(p), k);
            X = O::blend(X, O::load(p + a.cells), k);
            Y = O::blend(Y, O::load(p + 2 * a.cells), k);
        }
        O::store(p, M);
        O::store(p + a.cells, X);
        O::store(p + 2 * a.cells, Y);
    }

    // One forward step.
    template <bool Keep>
    PHMM_TARGET static inline __attribute__((always_inline)) void fstep(Front& f, const Lanes& c, T* p, const T* h,
                                                                        const Addr& a, const T* keepRow) {
        const V P = prior(O::load(h), O::load(h + a.codes), c.RC, c.MP, c.XP);
        V M0 = O::mul(P, O::add(O::mul(c.MM, f.DM), O::mul(c.GM, f.DXY)));
        // The previous step one lane up, the row above the strip in lane 0.
        const V SM = O::shiftIn(O::rot(f.Mp), p + a.up, p + a.up2);
        const V SX = O::shiftIn(O::rot(f.Xp), p + a.cells + a.up, p + a.cells + a.up2);
        V X0 = O::add(O::mul(c.MX, SM), O::mul(c.XX, SX));
        V Y0 = O::add(O::mul(c.MY, f.Mp), O::mul(c.YY, f.Yp));
        // The diagonal terms of the next step: fX + fY one row up and one column left.
        f.DXY = O::add(SX, O::shiftIn(O::rot(f.Yp), p + 2 * a.cells + a.up, p + 2 * a.cells + a.up2));
        f.DM = SM;
        keepAndStore<Keep>(M0, X0, Y0, p, a, keepRow);
        f.Mp = M0; f.Xp = X0; f.Yp = Y0;
    }

    // One backward step; DM holds bM one row up and one column left.
    template <bool Keep>
    PHMM_TARGET static inline __attribute__((always_inline)) void bstep(Front& f, const Lanes& c, T* p, const T* h,
                                                                        const Addr& a, const T* keepRow) {
        const V P = prior(O::load(h), O::load(h + a.codes), c.RC, c.MP, c.XP);
        const V gP = O::mul(f.DM, P);
        const V SX = O::shiftIn(O::rot(f.Xp), p + a.cells + a.up, p + a.cells + a.up2);
        V M0 = O::add(O::add(O::mul(gP, c.MM), O::mul(c.MX, SX)), O::mul(c.MY, f.Yp));
        V X0 = O::add(O::mul(gP, c.GM), O::mul(c.XX, SX));
        V Y0 = O::add(O::mul(gP, c.GM), O::mul(c.YY, f.Yp));
        f.DM = O::shiftIn(O::rot(f.Mp), p + a.up, p + a.up2);
        keepAndStore<Keep>(M0, X0, Y0, p, a, keepRow);
        f.Mp = M0; f.Xp = X0; f.Yp = Y0;
    }

    template <bool Fwd, bool Keep>
    PHMM_TARGET static inline __attribute__((always_inline)) void step(Front& f, const Lanes& c, T* p, const T* h,
                                                                       const Addr& a, const T* keepRow) {
        if (Fwd)
            fstep<Keep>(f, c, p, h, a, keepRow);
        else
            bstep<Keep>(f, c, p, h, a, keepRow);
    }

    // Steps first..last of every strip of one pass (m: the pass's first matrix; hv: its haplotype
    // codes, lane 0 of step t at hv + t * L). Each step of a strip waits on the previous one, so two
    // strips run interleaved, the second kLag steps behind the first, whose last row it reads: one
    // step more than needed, so that it reads no cell the first strip stored in the same iteration.
    template <bool Fwd>
    PHMM_TARGET void sweep(T* m, const T* hv, int R, const char* r, int first, int last) {
        const ptrdiff_t S = w.stride;
        // Lane 0 reads the row above the strip at the current column; the first lane of the upper
        // half of a split register reads the last lower lane's cell of two steps before.
        const Addr a{S, w.diagonals * S, O::kSplit ? -1 : -(S + 1), -2 * S + L / 2 - 1, w.codes};
        const int d = first - 1;
        constexpr int ramp = L + kSkew;  // steps until every lane of a strip has started
        int r0 = 1;
        for (; r0 + L <= R; r0 += 2 * L) {
            Lanes ca, cb;
            Front fa, fb;
            lanes(ca, Fwd, R, r, r0);
            lanes(cb, Fwd, R, r, r0 + L);
            T* const base = m + r0 * (S + 1);  // first lane of the first strip at step 0
            T* const baseB = base + L * (S + 1);
            start(fa, Fwd, base + d * S, a);
            start(fb, Fwd, baseB + d * S, a);
            int t = first, u = first;
            for (; t <= last && t - d < ramp; ++t) step<Fwd, true>(fa, ca, base + t * S, hv + t * L, a, keep[t - d]);
            for (; t <= last && t < first + kLag; ++t) step<Fwd, false>(fa, ca, base + t * S, hv + t * L, a, nullptr);
            for (; t <= last && u - d < ramp; ++t, ++u) {
                step<Fwd, false>(fa, ca, base + t * S, hv + t * L, a, nullptr);
                step<Fwd, true>(fb, cb, baseB + u * S, hv + u * L, a, keep[u - d]);
            }
            for (; t <= last; ++t, ++u) {
                step<Fwd, false>(fa, ca, base + t * S, hv + t * L, a, nullptr);
                step<Fwd, false>(fb, cb, baseB + u * S, hv + u * L, a, nullptr);
            }
            for (; u <= last; ++u) {
                if (u - d < ramp)
                    step<Fwd, true>(fb, cb, baseB + u * S, hv + u * L, a, keep[u - d]);
                else
                    step<Fwd, false>(fb, cb, baseB + u * S, hv + u * L, a, nullptr);
            }
        }
        for (; r0 <= R; r0 += L) {
            Lanes c;
            Front f;
            lanes(c, Fwd, R, r, r0);
            T* const base = m + r0 * (S + 1);
            start(f, Fwd, base + d * S, a);
            int t = first;
            for (; t <= last && t - d < ramp; ++t) step<Fwd, true>(f, c, base + t * S, hv + t * L, a, keep[t - d]);
            for (; t <= last; ++t) step<Fwd, false>(f, c, base + t * S, hv + t * L, a, nullptr);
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

    // The crossing sum over the forward cells a forwardPass kept and the backward matrices.
    struct SliceCells {
        const pairhmm::WaveStore<T>& w;
        const T* slice;
        int R, c;
        T fm(int i, int j) const { return i == R ? slice[j - 1] : slice[2 * c + (i - 1)]; }
        T fy(int i, int) const { return slice[2 * c + (R - 1) + (i - 1)]; }
        T fxR(int j) const { return slice[c + j]; }
        T bm(int i, int l) const { return w.bm(i, l); }
        T by(int i, int l) const { return w.by(i, l); }
    };

    // The forward columns the plan leaves to compute (d+1..c) and the backward ones (s+1..b); a
    // pass's last step brings its last lane to the last column.
    PHMM_TARGET void forwardColumns(const pairhmm::Plan& p, int R, const char* r, int H, const char* h) {
        if (p.c <= p.d) return;
        const int first = p.d + 1, last = p.c + L - 1 + kSkew;
        hapCodes(true, H, h, first, last);
        sweep<true>(w.f[0], w.fwdCode, R, r, first, last);
    }
    PHMM_TARGET void backwardColumns(const pairhmm::Plan& p, int R, const char* r, int H, const char* h) {
        if (p.b <= p.s) return;
        const int first = p.s + 1, last = p.b + L - 1 + kSkew;
        hapCodes(false, H, h, first, last);
        sweep<false>(w.b[0], w.bwdCode, R, r, first, last);
    }

    // Split passes (R > 0, H > 0): the forward half of run, keeping the cells the crossing sum reads.
    PHMM_TARGET void forwardPass(pairhmm::ReuseState& rs, T* slice, int R, const char* r, int H, const char* h) {
        const pairhmm::Plan p = rs.planForward(H, h);
        forwardColumns(p, R, r, H, h);
        w.R = R;
        T* q = slice;
        for (int j = 1; j <= p.c; ++j) *q++ = w.fm(R, j);
        for (int j = 0; j < p.c; ++j) *q++ = w.fxR(j);
        for (int i = 1; i < R; ++i) *q++ = w.fm(i, p.c);
        for (int i = 1; i < R; ++i) *q++ = w.fy(i, p.c);
    }

    // The backward half of run and the crossing sum, with the forward cells of slice.
    PHMM_TARGET double backwardPass(pairhmm::ReuseState& rs, const T* slice, int Hmax, int R, const char* r, int H,
                                    const char* h) {
        const pairhmm::Plan p = rs.planBackward(H, h);
        if (p.endColumn) endColumn(R);
        backwardColumns(p, R, r, H, h);
        w.R = R;
        return pairhmm::combineSum(SliceCells{w, slice, R, p.c}, p, R, H, Hmax, w.startValue, false);
    }

    PHMM_TARGET double run(pairhmm::ReuseState& rs, int Hmax, int R, const char* r, int H, const char* h,
                           bool debug) {
        if (R <= 0 || H <= 0) {
            rs.prevHap = nullptr;
            return R <= 0 ? -INFINITY : NAN;
        }
        const pairhmm::Plan p = rs.plan(H, h);
        forwardColumns(p, R, r, H, h);
        if (p.endColumn) endColumn(R);
        backwardColumns(p, R, r, H, h);
        w.R = R;
        return pairhmm::combineSum(w, p, R, H, Hmax, w.startValue, debug);
    }
};

}  // namespace
