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
// (b where mask is set), cmpeq, bitOr and shiftIn(v, s) = (s, v[0], ..., v[L-2]).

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

    PHMM_TARGET static V prior(V hc, V hn, V rc, V rn, V mp, V xp) {
        return O::blend(xp, mp, O::bitOr(O::bitOr(O::cmpeq(hc, rc), hn), rn));
    }

    // One strip of the forward pass: read rows i0..i0+L-1, columns d+1..c.
    struct FwdStrip {
        V MM, GM, MX, XX, MY, YY, MP, XP, RC, RN;
        V Mp, Xp, Yp, DM, DXY;
        T* cm; T* cx; T* cy;
        const T* um; const T* ux; const T* uy;
        const T* hc; const T* hn;
        const T (*keep)[L];
        ptrdiff_t S;
        int d;

        PHMM_TARGET void init(const WaveKernel& k, int R, const char* r, int i0, int d0, int H) {
            alignas(32) T mm[L], gm[L], mx[L], xx[L], my[L], yy[L], mp[L], xp[L], rc[L], rn[L];
            const pairhmm::PriorView<T>& pv = k.pv;
            for (int q = 0; q < L; ++q) {
                const int i = i0 + q;
                if (i <= R) {
                    const ptrdiff_t p = i - 1, o = p * pv.step;
                    mm[q] = pv.MM[o]; gm[q] = pv.GM[o]; mx[q] = pv.MX[o]; xx[q] = pv.XX[o];
                    my[q] = pv.MY[o]; yy[q] = pv.YY[o];
                    mp[q] = pv.match[p]; xp[q] = pv.mismatch[p];
                    rc[q] = code(r[p]);
                    rn[q] = r[p] == 'N' ? allOnes<T>() : T(0);
                } else {
                    mm[q] = gm[q] = mx[q] = xx[q] = my[q] = yy[q] = mp[q] = xp[q] = rn[q] = 0;
                    rc[q] = -2;
                }
            }
            MM = O::load(mm); GM = O::load(gm); MX = O::load(mx); XX = O::load(xx); MY = O::load(my);
            YY = O::load(yy); MP = O::load(mp); XP = O::load(xp); RC = O::load(rc); RN = O::load(rn);
            const pairhmm::WaveStore<T>& w = k.w;
            S = w.stride;
            d = d0;
            keep = k.keep;
            cm = w.f[0] + i0 * (S + 1);
            cx = w.f[1] + i0 * (S + 1);
            cy = w.f[2] + i0 * (S + 1);
            um = w.f[0] + (i0 - 1) * (S + 1);
            ux = w.f[1] + (i0 - 1) * (S + 1);
            uy = w.f[2] + (i0 - 1) * (S + 1);
            hc = w.fwdCode + H + L;  // lane q of step t at hc - t + q
            hn = w.fwdN + H + L;
            Mp = O::load(cm + d * S);
            Xp = O::load(cx + d * S);
            Yp = O::load(cy + d * S);
            DM = O::shiftIn(O::load(cm + (d - 1) * S), um[d * S]);
            DXY = O::shiftIn(O::add(O::load(cx + (d - 1) * S), O::load(cy + (d - 1) * S)), ux[d * S] + uy[d * S]);
        }

        PHMM_TARGET inline __attribute__((always_inline)) void step(int t) {
            const ptrdiff_t o = t * S;
            const T am = um[o], ax = ux[o], ay = uy[o];
            const V P = prior(O::load(hc - t), O::load(hn - t), RC, RN, MP, XP);
            V M = O::mul(P, O::add(O::mul(MM, DM), O::mul(GM, DXY)));
            const V SM = O::shiftIn(Mp, am);
            V X = O::add(O::mul(MX, SM), O::mul(XX, O::shiftIn(Xp, ax)));
            V Y = O::add(O::mul(MY, Mp), O::mul(YY, Yp));
            if (__builtin_expect(t - d < L, 0)) {
                const V keepMask = O::load(keep[t - d]);
                M = O::blend(M, O::load(cm + o), keepMask);
                X = O::blend(X, O::load(cx + o), keepMask);
                Y = O::blend(Y, O::load(cy + o), keepMask);
            }
            O::store(cm + o, M);
            O::store(cx + o, X);
            O::store(cy + o, Y);
            DXY = O::shiftIn(O::add(Xp, Yp), ax + ay);
            DM = SM;
            Mp = M; Xp = X; Yp = Y;
        }
    };

    // One strip of the backward pass: reversed rows B0..B0+L-1 (read rows i = R - B), columns
    // l = s+1..b.
    struct BwdStrip {
        V MM, GM, MX, XX, MYp, YYp, MP, XP, RC, RN;
        V Mp, Xp, Yp, G;
        T* cm; T* cx; T* cy;
        const T* um; const T* ux;
        const T* hc; const T* hn;
        const T (*keep)[L];
        ptrdiff_t S;
        int d;

        PHMM_TARGET void init(const WaveKernel& k, int R, const char* r, int B0, int s, int H) {
            alignas(32) T mm[L], gm[L], mx[L], xx[L], myp[L], yyp[L], mp[L], xp[L], rc[L], rn[L];
            const pairhmm::PriorView<T>& pv = k.pv;
            for (int q = 0; q < L; ++q) {
                const int i = R - (B0 + q);
                if (i >= 0) {
                    const ptrdiff_t o = i * pv.step;
                    mm[q] = pv.MM[o]; gm[q] = pv.GM[o]; mx[q] = pv.MX[o]; xx[q] = pv.XX[o];
                    // The deletion state before the first read base does not extend: no terms at
                    // i = 0, and a zero factor adds exactly nothing to the non-negative cells.
                    myp[q] = i >= 1 ? pv.MY[o - pv.step] : T(0);
                    yyp[q] = i >= 1 ? pv.YY[o - pv.step] : T(0);
                    mp[q] = pv.match[i]; xp[q] = pv.mismatch[i];
                    rc[q] = code(r[i]);
                    rn[q] = r[i] == 'N' ? allOnes<T>() : T(0);
                } else {
                    mm[q] = gm[q] = mx[q] = xx[q] = myp[q] = yyp[q] = mp[q] = xp[q] = rn[q] = 0;
                    rc[q] = -2;
                }
            }
            MM = O::load(mm); GM = O::load(gm); MX = O::load(mx); XX = O::load(xx); MYp = O::load(myp);
            YYp = O::load(yyp); MP = O::load(mp); XP = O::load(xp); RC = O::load(rc); RN = O::load(rn);
            const pairhmm::WaveStore<T>& w = k.w;
            S = w.stride;
            d = s;
            keep = k.keep;
            cm = w.b[0] + B0 * (S + 1);
            cx = w.b[1] + B0 * (S + 1);
            cy = w.b[2] + B0 * (S + 1);
            um = w.b[0] + (B0 - 1) * (S + 1);
            ux = w.b[1] + (B0 - 1) * (S + 1);
            hc = w.bwdCode + L + H;  // lane q of step t at hc - t + q
            hn = w.bwdN + L + H;
            Mp = O::load(cm + s * S);
            Xp = O::load(cx + s * S);
            Yp = O::load(cy + s * S);
            G = O::shiftIn(O::load(cm + (s - 1) * S), um[s * S]);
        }

        PHMM_TARGET inline __attribute__((always_inline)) void step(int t) {
            const ptrdiff_t o = t * S;
            const T am = um[o], ax = ux[o];
            const V P = prior(O::load(hc - t), O::load(hn - t), RC, RN, MP, XP);
            const V gP = O::mul(G, P);
            const V SX = O::shiftIn(Xp, ax);
            V M = O::add(O::add(O::mul(gP, MM), O::mul(MX, SX)), O::mul(MYp, Yp));
            V X = O::add(O::mul(gP, GM), O::mul(XX, SX));
            V Y = O::add(O::mul(gP, GM), O::mul(YYp, Yp));
            if (__builtin_expect(t - d < L, 0)) {
                const V keepMask = O::load(keep[t - d]);
                M = O::blend(M, O::load(cm + o), keepMask);
                X = O::blend(X, O::load(cx + o), keepMask);
                Y = O::blend(Y, O::load(cy + o), keepMask);
            }
            O::store(cm + o, M);
            O::store(cx + o, X);
            O::store(cy + o, Y);
            G = O::shiftIn(Mp, am);
            Mp = M; Xp = X; Yp = Y;
        }
    };

    // Steps first..last of every strip of one pass. Each step of a strip waits on the previous
    // one through a lane shift; two strips, the second L steps behind the first (whose last row
    // it reads), run interleaved so that the processor overlaps their chains.
    template <class Strip>
    PHMM_TARGET void sweep(int R, const char* r, int first, int last, int H) {
        constexpr int lag = L;
        int r0 = 1;
        for (; r0 + L <= R; r0 += 2 * L) {
            Strip A, B;
            A.init(*this, R, r, r0, first - 1, H);
            int t = first;
            for (; t <= last && t < first + lag; ++t) A.step(t);
            // B reads the first strip's last row: initialise it only once A has written the
            // columns it starts from.
            B.init(*this, R, r, r0 + L, first - 1, H);
            for (; t <= last; ++t) {
                A.step(t);
                B.step(t - lag);
            }
            for (int u = std::max(first, t - lag); u <= last; ++u) B.step(u);
        }
        if (r0 <= R) {
            Strip A;
            A.init(*this, R, r, r0, first - 1, H);
            for (int t = first; t <= last; ++t) A.step(t);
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
        if (fwd) sweep<FwdStrip>(R, r, p.d + 1, p.c + L - 1, H);
        if (p.endColumn) endColumn(R);
        if (bwd) sweep<BwdStrip>(R, r, p.s + 1, p.b + L - 1, H);
        w.R = R;
        return pairhmm::combineSum(w, p, R, H, Hmax, w.startValue, debug);
    }
};

}  // namespace
