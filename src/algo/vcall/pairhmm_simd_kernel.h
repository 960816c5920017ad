// Vector evaluation of the pair-HMM recurrences, shared by the SSE4.1, AVX and AVX-512 units.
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

// Eight values of a precision in one vector (a type attribute cannot take a template parameter).
template <class E> struct Eight;
template <> struct Eight<float> { typedef float type __attribute__((vector_size(32))); };
template <> struct Eight<double> { typedef double type __attribute__((vector_size(64))); };
// Four values: the widest double vector of a 256-bit register. Eight doubles in registers of 256
// bits or less make the compiler move the shuffles' elements one by one through the stack, whose
// wide reloads of narrow stores then wait on store forwarding.
template <class E> struct Four;
template <> struct Four<float> { typedef float type __attribute__((vector_size(16))); };
template <> struct Four<double> { typedef double type __attribute__((vector_size(32))); };
// The same vectors at any element's alignment: a plain load or store, where a copy into an array
// of vectors goes through the stack in halves.
template <class E> struct FourAt;
template <> struct FourAt<float> { typedef float type __attribute__((vector_size(16), aligned(4))); };
template <> struct FourAt<double> { typedef double type __attribute__((vector_size(32), aligned(8))); };
template <class E>
PHMM_TARGET inline __attribute__((always_inline)) void loadFour(typename Four<E>::type& v, const E* p) {
    v = *reinterpret_cast<const typename FourAt<E>::type*>(p);
}
PHMM_TARGET inline __attribute__((always_inline)) void storeFour(double* p, const Four<double>::type& v) {
    *reinterpret_cast<FourAt<double>::type*>(p) = v;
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

    // The haplotype code and 'N' flag of every lane at steps first..last into cv and nv (lane k of
    // step t at (t - first) * L + k): lane k of step t meets haplotype position x (forward: h[j-1] of column
    // j; backward: h[H-l] of column l). Positions outside the haplotype never match a read base.
    // pc and pn are scratch of H + 4L elements.
    PHMM_TARGET static void hapCodes(bool fwd, int H, const char* h, int first, int last, T* cv, T* nv, T* pc,
                                     T* pn) {
        // Lanes reach at most L + 1 positions past either end of the haplotype.
        constexpr int pad = 2 * L;
        const T yes = allOnes<T>();
        pc += pad;
        pn += pad;
        for (int x = -pad; x < 0; ++x) pc[x] = T(-1), pn[x] = 0;
        for (int x = 0; x < H; ++x) pc[x] = code(h[x]), pn[x] = h[x] == 'N' ? yes : T(0);
        for (int x = H; x < H + pad; ++x) pc[x] = T(-1), pn[x] = 0;
        for (int t = first; t <= last; ++t)
            for (int k = 0; k < L; ++k) {
                const int col = t - k - skew(k);
                // Column 0 and below lie before the haplotype in both directions.
                const int x = col < 1 ? -1 : fwd ? col - 1 : H - col;
                cv[(t - first) * L + k] = pc[x];
                nv[(t - first) * L + k] = pn[x];
            }
    }

    // The last step of a pass over a haplotype of H bases: the one that brings the last lane to the
    // meeting column (forward c, backward b).
    static int lastStep(bool fwd, int H) {
        const int c = (H + 1) / 2;
        return (fwd ? c : H - c) + L - 1 + kSkew;
    }

    // A lane whose read base is 'N' has its mismatch prior replaced by the match prior. Lane ops
    // with mask registers give their own choice (compare and select without vector masks).
    PHMM_TARGET static inline __attribute__((always_inline)) V prior(V hc, V hn, V rc, V mp, V xp) {
        if constexpr (requires { O::prior(hc, hn, rc, mp, xp); })
            return O::prior(hc, hn, rc, mp, xp);
        else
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

    // The nine arrays of a strip's constants (MM, GM, MX, XX, MY, YY, MP, XP, RC), L values each.
    static constexpr int kLaneValues = 9 * L;
    static int strips(int R) { return (R + L - 1) / L; }

    // The constants of forward rows row0.. (fwd) or of reversed rows row0.. (backward) into v.
    void laneValues(T* v, bool fwd, int R, const char* r, int row0) const {
        T *mm = v, *gm = v + L, *mx = v + 2 * L, *xx = v + 3 * L, *my = v + 4 * L, *yy = v + 5 * L, *mp = v + 6 * L,
          *xp = v + 7 * L, *rc = v + 8 * L;
        // Locals: the stores into v would otherwise reload every pointer of pv at each lane.
        const T *const MM = pv.MM, *const GM = pv.GM, *const MX = pv.MX, *const XX = pv.XX, *const MY = pv.MY,
                *const YY = pv.YY, *const match = pv.match, *const mismatch = pv.mismatch;
        const ptrdiff_t step = pv.step;
        for (int q = 0; q < L; ++q) {
            // Forward lanes read position i-1 of row i; backward lanes position i = R - B.
            const int p = fwd ? row0 + q - 1 : R - (row0 + q);
            if (fwd ? p < R : p >= 0) {
                const ptrdiff_t o = p * step;
                mm[q] = MM[o]; gm[q] = GM[o]; mx[q] = MX[o]; xx[q] = XX[o];
                if (fwd) {
                    my[q] = MY[o];
                    yy[q] = YY[o];
                } else {
                    // The deletion state before the first read base does not extend: no terms at
                    // i = 0, and a zero factor adds exactly nothing to the non-negative cells.
                    my[q] = p >= 1 ? MY[o - step] : T(0);
                    yy[q] = p >= 1 ? YY[o - step] : T(0);
                }
                mp[q] = match[p];
                xp[q] = r[p] == 'N' ? mp[q] : mismatch[p];
                rc[q] = code(r[p]);
            } else {
                mm[q] = gm[q] = mx[q] = xx[q] = my[q] = yy[q] = mp[q] = xp[q] = 0;
                rc[q] = -2;
            }
        }
    }

    // Every strip's constants of one direction of a read: strips(R) blocks of kLaneValues.
    void allLaneValues(T* v, bool fwd, int R, const char* r) const {
        for (int r0 = 1; r0 <= R; r0 += L, v += kLaneValues) laneValues(v, fwd, R, r, r0);
    }

    PHMM_TARGET static void loadLanes(Lanes& c, const T* v) {
        c.MM = O::load(v); c.GM = O::load(v + L); c.MX = O::load(v + 2 * L); c.XX = O::load(v + 3 * L);
        c.MY = O::load(v + 4 * L); c.YY = O::load(v + 5 * L); c.MP = O::load(v + 6 * L); c.XP = O::load(v + 7 * L);
        c.RC = O::load(v + 8 * L);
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

    // Where the crossing column's cell of pass row `row` goes: by forward read row i (the backward
    // pass's row B is i = R - B), M at i - 1 and Y at R - 1 + i - 1, so that both passes' columns
    // line up row by row for the crossing terms.
    template <bool Fwd>
    static int crossSlot(int row, int R) { return Fwd ? row - 1 : R - 1 - row; }

    // The cells of column col that a strip holds (rows row0..row0+L-1 within 1..R-1) into cross
    // (crossSlot). Read back right after the strip, while its last steps are still in the
    // first-level cache; gathered later, across the diagonals of the whole pass, the same cells
    // come from much further away.
    template <bool Fwd>
    void captureColumn(const T* m, int row0, int col, int R, T* cross) const {
        const ptrdiff_t cells = w.cellsPerMatrix;
        const int end = std::min(row0 + L, R);
        for (int i = row0; i < end; ++i) {
            const ptrdiff_t x = w.index(i, col);
            cross[crossSlot<Fwd>(i, R)] = m[x];
            cross[R - 1 + crossSlot<Fwd>(i, R)] = m[x + 2 * cells];
        }
    }

    // Steps first..last of every strip of one pass (m: the pass's first matrix; hv: its haplotype
    // codes, lane 0 of step t at hv + (t - first) * L, their 'N' flags codes further on; lv: the
    // constants of its strips). Each step of a strip waits on the previous one, so two strips run
    // interleaved, the second kLag steps behind the first, whose last row it reads: one
    // step more than needed, so that it reads no cell the first strip stored in the same iteration.
    // cross: where captureColumn keeps the crossing column of the pass (the last lane's column at
    // step last), or null.
    template <bool Fwd>
    PHMM_TARGET void sweep(T* m, const T* hv, ptrdiff_t codes, const T* lv, int R, int first, int last,
                           T* cross = nullptr) {
        const int crossCol = last - (L - 1) - kSkew;
        const ptrdiff_t S = w.stride;
        // Lane 0 reads the row above the strip at the current column; the first lane of the upper
        // half of a split register reads the last lower lane's cell of two steps before.
        const Addr a{S, w.diagonals * S, O::kSplit ? -1 : -(S + 1), -2 * S + L / 2 - 1, codes};
        const int d = first - 1;
        constexpr int ramp = L + kSkew;  // steps until every lane of a strip has started
        int r0 = 1;
        for (; r0 + L <= R; r0 += 2 * L) {
            Lanes ca, cb;
            Front fa, fb;
            loadLanes(ca, lv + (r0 - 1) / L * kLaneValues);
            loadLanes(cb, lv + (r0 - 1) / L * kLaneValues + kLaneValues);
            T* const base = m + r0 * (S + 1);  // first lane of the first strip at step 0
            T* const baseB = base + L * (S + 1);
            start(fa, Fwd, base + d * S, a);
            start(fb, Fwd, baseB + d * S, a);
            int t = first, u = first;
            for (; t <= last && t - d < ramp; ++t) step<Fwd, true>(fa, ca, base + t * S, hv + (t - first) * L, a, keep[t - d]);
            for (; t <= last && t < first + kLag; ++t) step<Fwd, false>(fa, ca, base + t * S, hv + (t - first) * L, a, nullptr);
            for (; t <= last && u - d < ramp; ++t, ++u) {
                step<Fwd, false>(fa, ca, base + t * S, hv + (t - first) * L, a, nullptr);
                step<Fwd, true>(fb, cb, baseB + u * S, hv + (u - first) * L, a, keep[u - d]);
            }
            for (; t <= last; ++t, ++u) {
                step<Fwd, false>(fa, ca, base + t * S, hv + (t - first) * L, a, nullptr);
                step<Fwd, false>(fb, cb, baseB + u * S, hv + (u - first) * L, a, nullptr);
            }
            for (; u <= last; ++u) {
                if (u - d < ramp)
                    step<Fwd, true>(fb, cb, baseB + u * S, hv + (u - first) * L, a, keep[u - d]);
                else
                    step<Fwd, false>(fb, cb, baseB + u * S, hv + (u - first) * L, a, nullptr);
            }
            if (cross) {
                captureColumn<Fwd>(m, r0, crossCol, R, cross);
                captureColumn<Fwd>(m, r0 + L, crossCol, R, cross);
            }
        }
        for (; r0 <= R; r0 += L) {
            Lanes c;
            Front f;
            loadLanes(c, lv + (r0 - 1) / L * kLaneValues);
            T* const base = m + r0 * (S + 1);
            start(f, Fwd, base + d * S, a);
            int t = first;
            for (; t <= last && t - d < ramp; ++t) step<Fwd, true>(f, c, base + t * S, hv + (t - first) * L, a, keep[t - d]);
            for (; t <= last; ++t) step<Fwd, false>(f, c, base + t * S, hv + (t - first) * L, a, nullptr);
            if (cross) captureColumn<Fwd>(m, r0, crossCol, R, cross);
        }
    }

    // Backward end column (j = H): a chain down the read, computed one cell at a time.
    // The chain runs in a register and every pointer in a local: the stores into the matrices
    // would otherwise reload them at every cell.
    void endColumn(int R) {
        T* const bm = w.b[0];
        T* const bx = w.b[1];
        T* const by = w.b[2];
        const T* const MX = pv.MX;
        const T* const XX = pv.XX;
        const ptrdiff_t step = pv.step, S = w.stride;
        const int lanesMinus1 = w.lanes - 1, half = w.half;
        T x = bx[w.index(0, 0)];
        for (int B = 1; B <= R; ++B) {
            const ptrdiff_t q = static_cast<ptrdiff_t>(R - B) * step;
            const int skew = ((B + lanesMinus1) & lanesMinus1) >= half ? 1 : 0;  // as WaveStore::index
            const ptrdiff_t at = (static_cast<ptrdiff_t>(B) + skew) * S + B;
            bm[at] = MX[q] * x;
            x = XX[q] * x;
            bx[at] = x;
            by[at] = 0;
        }
    }

    // The constants of every strip of a read, forward strips first: w.laneValues, grown when needed.
    T* readLanes(int R, const char* r) {
        const size_t n = static_cast<size_t>(strips(R)) * kLaneValues;
        if (w.laneValues.size() < 2 * n) w.laneValues.resize(2 * n);
        allLaneValues(w.laneValues.data(), true, R, r);
        allLaneValues(w.laneValues.data() + n, false, R, r);
        return w.laneValues.data();
    }

    // The forward columns the plan leaves to compute (d+1..c) and the backward ones (s+1..b) of one
    // call, which builds its haplotype codes itself; a pass's last step brings its last lane to the
    // last column.
    PHMM_TARGET void forwardColumns(const pairhmm::Plan& p, const T* lv, int R, int H, const char* h) {
        if (p.c <= p.d) return;
        const int first = p.d + 1, last = lastStep(true, H);
        hapCodes(true, H, h, first, last, w.fwdCode, w.fwdN, w.padCode, w.padN);
        sweep<true>(w.f[0], w.fwdCode, w.codes, lv, R, first, last);
    }
    PHMM_TARGET void backwardColumns(const pairhmm::Plan& p, const T* lv, int R, int H, const char* h) {
        if (p.b <= p.s) return;
        const int first = p.s + 1, last = lastStep(false, H);
        hapCodes(false, H, h, first, last, w.bwdCode, w.bwdN, w.padCode, w.padN);
        sweep<false>(w.b[0], w.bwdCode, w.codes, lv, R, first, last);
    }

    // A batch for the split passes: both orders with their reuse plans (every read starts both
    // directions afresh, so the plans are the same for all reads) and each haplotype's codes for
    // the steps its two passes compute. Throws std::invalid_argument on an empty haplotype or an
    // order that is not a permutation of the haplotypes.
    static void prepareBatch(pairhmm::SplitBatch<T>& st, const Allele* haps, int n, const int* fo, const int* bo) {
        for (const int* order : {fo, bo}) {
            std::vector<char> seen(static_cast<size_t>(std::max(n, 0)), 0);
            for (int k = 0; k < n; ++k)
                if (order[k] < 0 || order[k] >= n || seen[order[k]]++)
                    throw std::invalid_argument(err_fmt("PairHMM: a haplotype order is not a permutation\n"));
        }
        // A caller scores the same haplotypes for several samples or sets of reads in a row:
        // what depends only on them is kept when they and both orders come again.
        if (st.sameBatch(haps, n, fo, bo)) return;
        st.prepared = false;  // until the whole batch is through
        st.haps.assign(static_cast<size_t>(std::max(n, 0)), {});
        st.forwardOrder.assign(fo, fo + n);
        st.backwardOrder.assign(bo, bo + n);
        st.forwardPlans.resize(st.haps.size());
        st.backwardPlans.resize(st.haps.size());
        pairhmm::ReuseState f, b;
        for (int k = 0; k < n; ++k) {
            const Allele& x = haps[fo[k]];
            const Allele& y = haps[bo[k]];
            if (x.len <= 0 || y.len <= 0) throw std::invalid_argument(err_fmt("PairHMM: an empty haplotype in a batch\n"));
            st.forwardPlans[k] = f.planForward(x.len, x.bases);
            st.backwardPlans[k] = b.planBackward(y.len, y.bases);
        }
        // Each haplotype's codes cover only the steps its passes compute: from the first column
        // after the shared prefix (suffix) to the last step.
        for (int k = 0; k < n; ++k) {
            auto& x = st.haps[fo[k]];
            const pairhmm::Plan& p = st.forwardPlans[k];
            x.fwdFirst = p.d + 1;
            x.fwdSteps = p.c > p.d ? lastStep(true, haps[fo[k]].len) - p.d : 0;
            auto& y = st.haps[bo[k]];
            const pairhmm::Plan& q = st.backwardPlans[k];
            y.bwdFirst = q.s + 1;
            y.bwdSteps = q.b > q.s ? lastStep(false, haps[bo[k]].len) - q.s : 0;
        }
        size_t total = 0;
        st.maxLen = 0;
        for (int h = 0; h < n; ++h) {
            auto& e = st.haps[h];
            e.len = haps[h].len;
            st.maxLen = std::max(st.maxLen, e.len);
            e.fwdN = static_cast<ptrdiff_t>(e.fwdSteps) * L;
            e.bwdN = static_cast<ptrdiff_t>(e.bwdSteps) * L;
            e.fwd = total;
            e.bwd = e.fwd + 2 * static_cast<size_t>(e.fwdN);
            total = e.bwd + 2 * static_cast<size_t>(e.bwdN);
        }
        if (st.codes.size() < total) st.codes.resize(total);
        const size_t padLen = static_cast<size_t>(st.maxLen) + 4 * L;
        std::vector<T> pad(2 * padLen);
        T* const c = st.codes.data();
        for (int h = 0; h < n; ++h) {
            const auto& e = st.haps[h];
            if (e.fwdSteps > 0)
                hapCodes(true, e.len, haps[h].bases, e.fwdFirst, e.fwdFirst + e.fwdSteps - 1, c + e.fwd,
                         c + e.fwd + e.fwdN, pad.data(), pad.data() + padLen);
            if (e.bwdSteps > 0)
                hapCodes(false, e.len, haps[h].bases, e.bwdFirst, e.bwdFirst + e.bwdSteps - 1, c + e.bwd,
                         c + e.bwd + e.bwdN, pad.data(), pad.data() + padLen);
        }
        st.keepBatch(haps, n);
    }

    // The cells of column col over rows 1..R-1 of a pass's matrices (m: its M matrix), gathered
    // across the diagonals, into cross like captureColumn: for a haplotype whose pass computed
    // nothing (its whole half shared), so that no sweep captured them.
    template <bool Fwd>
    void gatherColumn(const T* m, int col, int R, T* cross) const {
        const ptrdiff_t cells = w.cellsPerMatrix;
        for (int i = 1; i < R; ++i) {
            const ptrdiff_t x = w.index(i, col);
            cross[crossSlot<Fwd>(i, R)] = m[x];
            cross[R - 1 + crossSlot<Fwd>(i, R)] = m[x + 2 * cells];
        }
    }

    // Keeps the last-row cells the crossing sum reads of the forward pass, for crossingTerms:
    // fM(R, 1..c), fX(R, 0..c-1); column c (fM and fY over rows 1..R-1) follows at q + 2c, put
    // there by the sweep. The first n cells of both last-row runs are in prev, the slice of a
    // haplotype (with its own c, prevC) whose columns 1..n this one reuses: copied from there, not
    // gathered again across the diagonals.
    void keepForward(T* q, const T* prev, int prevC, int n, int R, int c) const {
        const ptrdiff_t S = w.stride;
        const T* const fm = w.f[0];
        const T* const fx = w.f[1];
        const ptrdiff_t lastRow = w.index(R, 0);  // cell (R, j) at lastRow + j * S
        if (n > 0) {
            std::memcpy(q, prev, n * sizeof(T));
            std::memcpy(q + c, prev + prevC, n * sizeof(T));
        }
        for (int j = n + 1; j <= c; ++j) q[j - 1] = fm[lastRow + j * S];
        for (int j = n; j < c; ++j) q[c + j] = fx[lastRow + j * S];
    }

    // The crossing sums of kSumLanes haplotypes run side by side, one per lane of a vector; each
    // lane adds its own terms from zero in its own order, so every sum keeps its bits.
    static constexpr int kSumLanes = 8;
    // Registers of 512 bits take eight doubles whole; narrower ones work on four at a time.
    static constexpr bool kWideRegister = sizeof(V) >= 64;

    // The terms of a haplotype's crossing sum into t, in combineSum's order and by its operations
    // (so with its bits): the last row's c, two per crossing row, the first read base's b. bwd:
    // the backward cells of column b, as captureColumn keeps them. Returns the number of terms.
    PHMM_TARGET int crossingTerms(double* t, const T* slice, const T* lastRow, const T* bwd, const pairhmm::Plan& p,
                                  int R) const {
        using pairhmm::widen;
        const int c = p.c, b = p.b, n = 2 * (R - 1);
        for (int j = 1; j <= c; ++j) t[j - 1] = widen(static_cast<T>(slice[j - 1] + slice[c + j - 1]));
        crossingRows(t + c, slice + 2 * c, bwd, R, widen(w.startValue));
        t += c + n;
        for (int l = 1; l <= b; ++l) t[l - 1] = widen(lastRow[l - 1]);
        return c + n + b;
    }

    // The terms of the crossing rows i = R-1 down to 1 (backward rows B = R - i from 1 up), two
    // each: (bM / z) * fM at t[2B - 2] and (bY / z) * fY at t[2B - 1]. Both columns hold M then Y
    // by forward row (crossSlot), so several rows at a time (eight in 512-bit registers, four in
    // narrower ones) go through whole vectors: every lane does the scalar operations (IEEE
    // division and product, nothing fused), so each term keeps its bits.
    PHMM_TARGET static void crossingRows(double* t, const T* fwd, const T* bwd, int R, double z) {
        const int rows = R - 1;
        const T* const fm = fwd;
        const T* const fy = fwd + rows;
        const T* const bm = bwd;
        const T* const by = bwd + rows;
        // Row i = x + 1 is backward row B = rows - x: its M term at 2B - 2.
        auto slot = [&](int x) { return static_cast<ptrdiff_t>(2 * (rows - x) - 2); };
        int x = 0;
        if constexpr (kWideRegister) {
            using D8 = Eight<double>::type;
            using T8 = typename Eight<T>::type;
            D8 zv;
            for (int k = 0; k < 8; ++k) zv[k] = z;
            for (; x + 8 <= rows; x += 8) {
                T8 a, f, u, v;
                std::memcpy(&a, bm + x, sizeof a);
                std::memcpy(&f, fm + x, sizeof f);
                std::memcpy(&u, by + x, sizeof u);
                std::memcpy(&v, fy + x, sizeof v);
                const D8 tm = (__builtin_convertvector(a, D8) / zv) * __builtin_convertvector(f, D8);
                const D8 ty = (__builtin_convertvector(u, D8) / zv) * __builtin_convertvector(v, D8);
                // Rows x+7 down to x, M and Y of each: sixteen terms in a row from row x+7's slot.
                const D8 lo = __builtin_shufflevector(tm, ty, 7, 15, 6, 14, 5, 13, 4, 12);
                const D8 hi = __builtin_shufflevector(tm, ty, 3, 11, 2, 10, 1, 9, 0, 8);
                std::memcpy(t + slot(x + 7), &lo, sizeof lo);
                std::memcpy(t + slot(x + 7) + 8, &hi, sizeof hi);
            }
        } else {
            using D4 = Four<double>::type;
            using T4 = typename Four<T>::type;
            D4 zv;
            for (int k = 0; k < 4; ++k) zv[k] = z;
            for (; x + 4 <= rows; x += 4) {
                T4 a, f, u, v;
                loadFour(a, bm + x);
                loadFour(f, fm + x);
                loadFour(u, by + x);
                loadFour(v, fy + x);
                const D4 tm = (__builtin_convertvector(a, D4) / zv) * __builtin_convertvector(f, D4);
                const D4 ty = (__builtin_convertvector(u, D4) / zv) * __builtin_convertvector(v, D4);
                // Rows x+3 down to x, M and Y of each, from row x+3's slot; every shuffle is one
                // the register halves do natively (an interleave, then a choice of halves).
                const D4 odd = __builtin_shufflevector(tm, ty, 1, 5, 3, 7);   // rows x+1, x+3
                const D4 even = __builtin_shufflevector(tm, ty, 0, 4, 2, 6);  // rows x, x+2
                const D4 lo = __builtin_shufflevector(odd, even, 2, 3, 6, 7);
                const D4 hi = __builtin_shufflevector(odd, even, 0, 1, 4, 5);
                storeFour(t + slot(x + 3), lo);
                storeFour(t + slot(x + 3) + 4, hi);
            }
        }
        using pairhmm::widen;
        for (; x < rows; ++x) {
            t[slot(x)] = (widen(bm[x]) / z) * widen(fm[x]);
            t[slot(x) + 1] = (widen(by[x]) / z) * widen(fy[x]);
        }
    }

    // The terms of a group's lanes in lane arrays of `stride` values: lane j's at t + j * stride.
    // A lane array holds at least a whole haplotype's terms rounded up to eight, plus eight.
    static size_t laneStride(int Hmax, int R) {
        return (static_cast<size_t>(Hmax) + 2 * static_cast<size_t>(R) + 7) / 8 * 8 + 8;
    }

    // The sums of the first count lanes of t (lane j's n[j] terms at t + j * stride). Every lane
    // runs as long as the longest: the missing terms are +0.0, which leaves every sum as it is (a
    // sum that starts at +0.0 is never -0.0, and under flush-to-zero never denormal). A block of
    // terms of every lane at a time is turned from rows into columns, the columns added in order.
    // The lanes past count add whatever their arrays hold and are dropped.
    PHMM_TARGET static void sumLanes(double* t, size_t stride, const int* n, int count, double* sums) {
        static_assert(kSumLanes == 8);
        int longest = 0;
        for (int j = 0; j < count; ++j) longest = std::max(longest, n[j]);
        // Terms in blocks of W, W the terms one turn takes of every lane.
        constexpr int W = kWideRegister ? 8 : 4;
        const int blocks = (longest + W - 1) / W;
        for (int j = 0; j < count; ++j) std::fill(t + j * stride + n[j], t + j * stride + blocks * W, 0.0);
        if constexpr (kWideRegister)
            sumLanesByEight(t, stride, blocks, count, sums);
        else
            sumLanesByFour(t, stride, blocks, count, sums);
    }

    // sumLanes in one 512-bit register: eight terms of the eight lanes at a time.
    PHMM_TARGET static void sumLanesByEight(const double* t, size_t stride, int blocks, int count, double* sums) {
        using D8 = Eight<double>::type;
        D8 s = {};
        for (int k = 0; k < blocks * 8; k += 8) {
            D8 r[8];
            for (int j = 0; j < 8; ++j) std::memcpy(&r[j], t + j * stride + k, sizeof r[j]);
            // r[j][m] = term k + m of lane j; c[m][j] the same.
            const D8 a0 = __builtin_shufflevector(r[0], r[1], 0, 8, 2, 10, 4, 12, 6, 14);
            const D8 a1 = __builtin_shufflevector(r[0], r[1], 1, 9, 3, 11, 5, 13, 7, 15);
            const D8 a2 = __builtin_shufflevector(r[2], r[3], 0, 8, 2, 10, 4, 12, 6, 14);
            const D8 a3 = __builtin_shufflevector(r[2], r[3], 1, 9, 3, 11, 5, 13, 7, 15);
            const D8 a4 = __builtin_shufflevector(r[4], r[5], 0, 8, 2, 10, 4, 12, 6, 14);
            const D8 a5 = __builtin_shufflevector(r[4], r[5], 1, 9, 3, 11, 5, 13, 7, 15);
            const D8 a6 = __builtin_shufflevector(r[6], r[7], 0, 8, 2, 10, 4, 12, 6, 14);
            const D8 a7 = __builtin_shufflevector(r[6], r[7], 1, 9, 3, 11, 5, 13, 7, 15);
            const D8 b0 = __builtin_shufflevector(a0, a2, 0, 1, 8, 9, 4, 5, 12, 13);
            const D8 b1 = __builtin_shufflevector(a1, a3, 0, 1, 8, 9, 4, 5, 12, 13);
            const D8 b2 = __builtin_shufflevector(a0, a2, 2, 3, 10, 11, 6, 7, 14, 15);
            const D8 b3 = __builtin_shufflevector(a1, a3, 2, 3, 10, 11, 6, 7, 14, 15);
            const D8 b4 = __builtin_shufflevector(a4, a6, 0, 1, 8, 9, 4, 5, 12, 13);
            const D8 b5 = __builtin_shufflevector(a5, a7, 0, 1, 8, 9, 4, 5, 12, 13);
            const D8 b6 = __builtin_shufflevector(a4, a6, 2, 3, 10, 11, 6, 7, 14, 15);
            const D8 b7 = __builtin_shufflevector(a5, a7, 2, 3, 10, 11, 6, 7, 14, 15);
            s += __builtin_shufflevector(b0, b4, 0, 1, 2, 3, 8, 9, 10, 11);
            s += __builtin_shufflevector(b1, b5, 0, 1, 2, 3, 8, 9, 10, 11);
            s += __builtin_shufflevector(b2, b6, 0, 1, 2, 3, 8, 9, 10, 11);
            s += __builtin_shufflevector(b3, b7, 0, 1, 2, 3, 8, 9, 10, 11);
            s += __builtin_shufflevector(b0, b4, 4, 5, 6, 7, 12, 13, 14, 15);
            s += __builtin_shufflevector(b1, b5, 4, 5, 6, 7, 12, 13, 14, 15);
            s += __builtin_shufflevector(b2, b6, 4, 5, 6, 7, 12, 13, 14, 15);
            s += __builtin_shufflevector(b3, b7, 4, 5, 6, 7, 12, 13, 14, 15);
        }
        for (int j = 0; j < count; ++j) sums[j] = s[j];
    }

    // sumLanes in 256-bit registers: four terms of four lanes at a time turned from rows into
    // columns (an interleave, then a choice of halves). Each lane adds its terms one after another
    // from +0.0; lanes 4-7, when the group has them, add theirs in a second accumulator in the same
    // loop, so that the two chains of additions overlap.
    using D4 = Four<double>::type;
    PHMM_TARGET static inline __attribute__((always_inline)) void addFour(D4& acc, const double* u, size_t stride,
                                                                         int k) {
        D4 r0, r1, r2, r3;
        loadFour(r0, u + k);
        loadFour(r1, u + stride + k);
        loadFour(r2, u + 2 * stride + k);
        loadFour(r3, u + 3 * stride + k);
        const D4 a0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6);
        const D4 a1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
        const D4 a2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6);
        const D4 a3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
        acc += __builtin_shufflevector(a0, a2, 0, 1, 4, 5);
        acc += __builtin_shufflevector(a1, a3, 0, 1, 4, 5);
        acc += __builtin_shufflevector(a0, a2, 2, 3, 6, 7);
        acc += __builtin_shufflevector(a1, a3, 2, 3, 6, 7);
    }
    PHMM_TARGET static void sumLanesByFour(const double* t, size_t stride, int blocks, int count, double* sums) {
        D4 s[2] = {};
        const double* const hi = t + 4 * stride;
        if (count > 4)
            for (int k = 0; k < blocks * 4; k += 4) {
                addFour(s[0], t, stride, k);
                addFour(s[1], hi, stride, k);
            }
        else
            for (int k = 0; k < blocks * 4; k += 4) addFour(s[0], t, stride, k);
        for (int j = 0; j < count; ++j) sums[j] = s[j / 4][j % 4];
    }

    // The split passes of one read over the batch (R > 0, every haplotype within Hmax): row[h] for
    // every haplotype, as run would give it.
    PHMM_TARGET void splitRead(pairhmm::SplitState<T>& st, int Hmax, int R, const char* r, double* row) {
        const pairhmm::SplitBatch<T>& batch = st.batch();
        const size_t n = batch.haps.size();
        st.sliceSize = static_cast<size_t>(Hmax) + 1 + 2 * static_cast<size_t>(R);
        if (st.slices.size() < st.sliceSize * n) st.slices.resize(st.sliceSize * n);
        const T* const lf = readLanes(R, r);
        const T* const lb = lf + static_cast<size_t>(strips(R)) * kLaneValues;
        const T* const codes = batch.codes.data();
        w.R = R;
        const T* prev = nullptr;
        int prevC = 0;
        for (size_t k = 0; k < n; ++k) {
            const int h = batch.forwardOrder[k];
            const pairhmm::Plan& p = batch.forwardPlans[k];
            const auto& e = batch.haps[h];
            T* const q = st.slice(h);
            if (p.c > p.d)
                sweep<true>(w.f[0], codes + e.fwd, e.fwdN, lf, R, p.d + 1, lastStep(true, e.len), q + 2 * p.c);
            else if (prev && prevC == p.c)  // the same column of the same prefix
                std::memcpy(q + 2 * p.c, prev + 2 * prevC, 2 * static_cast<size_t>(R - 1) * sizeof(T));
            else
                gatherColumn<true>(w.f[0], p.c, R, q + 2 * p.c);
            keepForward(q, prev, prevC, std::min(p.d, prevC), R, p.c);
            prev = q;
            prevC = p.c;
        }
        // The end column depends on the read only, and no sweep changes it.
        endColumn(R);
        // The backward cells of row R over columns 1..b. Like the columns themselves, the entries
        // of the shared suffix (1..s) hold the values of the haplotypes before, which are the same.
        T* const lastRow = st.lastRow(Hmax);
        const ptrdiff_t S = w.stride;
        const ptrdiff_t rowR = w.index(R, 0);  // backward cell (R, l) at rowR + l * S
        const T* const by = w.b[2];
        constexpr int G = kSumLanes;
        // The crossing sums wait for groups of G haplotypes, their terms taken while the backward
        // cells are still there.
        const size_t stride = laneStride(Hmax, R);
        if (st.terms.size() < G * stride) st.terms.resize(G * stride);
        T* const bwd = st.backColumn(R);
        int count[G], hapOf[G], pending = 0;
        double sums[G];
        int bwdCol = -1;  // the column bwd holds, of the previous haplotype
        for (size_t k = 0; k < n; ++k) {
            const int h = batch.backwardOrder[k];
            const pairhmm::Plan& p = batch.backwardPlans[k];
            const auto& e = batch.haps[h];
            // A haplotype whose whole half is shared computes nothing: its column is that of the
            // haplotype before when they meet at the same column, else still in the matrices.
            if (p.b > p.s)
                sweep<false>(w.b[0], codes + e.bwd, e.bwdN, lb, R, p.s + 1, lastStep(false, e.len), bwd);
            else if (bwdCol != p.b)
                gatherColumn<false>(w.b[0], p.b, R, bwd);
            bwdCol = p.b;
            for (int l = p.s + 1; l <= p.b; ++l) lastRow[l - 1] = by[rowR + l * S];
            count[pending] = crossingTerms(st.terms.data() + pending * stride, st.slice(h), lastRow, bwd, p, R);
            hapOf[pending++] = h;
            if (pending == G || k + 1 == n) {
                sumLanes(st.terms.data(), stride, count, pending, sums);
                for (int q = 0; q < pending; ++q)
                    row[hapOf[q]] = pairhmm::fromCrossingSum<T>(sums[q], batch.haps[hapOf[q]].len, Hmax);
                pending = 0;
            }
        }
    }

    PHMM_TARGET double run(pairhmm::ReuseState& rs, int Hmax, int R, const char* r, int H, const char* h,
                           bool debug) {
        if (R <= 0 || H <= 0) {
            rs.prevHap = nullptr;
            return R <= 0 ? -INFINITY : NAN;
        }
        const pairhmm::Plan p = rs.plan(H, h);
        const T* const lf = readLanes(R, r);
        forwardColumns(p, lf, R, H, h);
        if (p.endColumn) endColumn(R);
        backwardColumns(p, lf + static_cast<size_t>(strips(R)) * kLaneValues, R, H, h);
        w.R = R;
        return pairhmm::combineSum(w, p, R, H, Hmax, w.startValue, debug);
    }
};

}  // namespace
