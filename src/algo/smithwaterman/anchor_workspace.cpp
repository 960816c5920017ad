#include "algo/smithwaterman/anchor_workspace.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/smithwaterman/sw_matrix.h"
#include "algo/smithwaterman/sw_pairwise_alignment.h"
#include "algo/smithwaterman/sw_row_kernels.h"

namespace SMITHWATERMAN {

namespace {

// A state that lies on no optimal alignment, or does not exist. Far below every real score and
// kGapStart, with room for a few additions on either side.
constexpr int32_t kDead = -1500000000;
// Start of the backward gap states.
constexpr int32_t kBwdGapStart = -1000000000;

inline int32_t max3(int32_t a, int32_t b, int32_t c) { return std::max(std::max(a, b), c); }

// The profile row of each byte as a read letter: A, C, G, T, N, and 5 for every other byte.
constexpr std::array<uint8_t, 256> kReadClasses = [] {
    std::array<uint8_t, 256> t{};
    t.fill(5);
    const char letters[] = "ACGTN";
    for (uint8_t k = 0; k < 5; ++k) t[static_cast<uint8_t>(letters[k])] = k;
    return t;
}();

inline int readClass(char letter) { return kReadClasses[static_cast<uint8_t>(letter)]; }

// The score of one alignment of the whole read (N letters) on the whole reference (M letters):
// the diagonal from the first letters and the diagonal to the last ones, joined by the single
// gap that makes up the length difference, at its best place. The optimum is at least this.
// With a the pair scores on the first diagonal, b those on the second (both indexed by the
// letters before the gap) and K the letters of the shorter text, the alignment with its gap
// after k letters scores gap + B(K) + A(k) - B(k) (A, B prefix sums).
// A pair scores match where the read letter equals the reference letter as the profiles see it
// (letters), mismatch elsewhere; so A(k) - B(k) is (match - mismatch) times the difference of
// the two diagonals' match counts, which the loop counts without a table look-up.
int64_t singleGapScore(const char* letters, int M, const char* read, int N, const SWParameters& p) {
    const int d = M - N, L = std::abs(d);
    const int K = std::min(M, N);
    // The second diagonal shifts the reference columns (a longer reference) or the read letters.
    const char* second = letters + std::max(d, 0);
    const char* secondRead = read + std::max(-d, 0);
    int lead = 0, bestLead = 0, secondMatches = 0;
    auto letter = [&](int u) {
        const int a = letters[u] == read[u];
        const int b = second[u] == secondRead[u];
        secondMatches += b;
        lead += a - b;
        bestLead = std::max(bestLead, lead);
    };
    int u = 0;
    // Eight letters at a time where one diagonal matches throughout: lead then only rises (its
    // best is at the block's end) or only falls (its best was reached before the block).
    for (; u + 8 <= K; u += 8) {
        uint64_t r1, q1, r2, q2;
        std::memcpy(&r1, letters + u, 8);
        std::memcpy(&q1, read + u, 8);
        std::memcpy(&r2, second + u, 8);
        std::memcpy(&q2, secondRead + u, 8);
        const int missA = nonzeroBytes(r1 ^ q1), missB = nonzeroBytes(r2 ^ q2);
        if (missA == 0 || missB == 0) {
            secondMatches += 8 - missB;
            lead += missB - missA;
            bestLead = std::max(bestLead, lead);
        } else {
            for (int t = u; t < u + 8; ++t) letter(t);
        }
    }
    for (; u < K; ++u) letter(u);
    const int64_t step = static_cast<int64_t>(p.match) - p.mismatch;
    const int64_t B = static_cast<int64_t>(K) * p.mismatch + step * secondMatches;
    const int64_t gap = L == 0 ? 0 : p.gapOpen + static_cast<int64_t>(L - 1) * p.gapExtend;
    return gap + B + step * bestLead;
}

// Columns of forward row i that may lie on an optimal alignment. A forward cell (i, j) holds at
// most match·min(i, j) (each step takes a letter of each text at most once, gaps cost) and its
// best completion adds at most match·min(N-i, M-j), so a cell on an optimal alignment has
// min(i, j) + min(N-i, M-j) >= T = ceil(bound / match). That sum rises by one a column up to
// its plateau (N or M, never below T) and falls by one after it: the columns form the interval
// [T-(N-i), i+M-T], clamped to the row. The fill takes it out to multiples of four.
struct BandRows {
    int T, N, M;
    size_t W;
    int lo(int i) const { return std::max(0, T - (N - i)) & ~3; }
    int hi(int i) const {
        const int last = std::min(M, i + M - T);
        return static_cast<int>(std::min(W, (static_cast<size_t>(last) + 1 + 3) & ~size_t{3}));
    }
};

// The smallest T a score bound gives: ceil(bound / match), clamped to 0..min(M, N) (0 keeps
// every cell, and the plateau is never below min(M, N)).
int bandThreshold(int64_t bound, int match, int M, int N) {
    const int64_t T = bound > 0 ? (bound + match - 1) / match : -(-bound / match);
    return static_cast<int>(std::clamp<int64_t>(T, 0, std::min(M, N)));
}

// At most M + N - 2T + 7 columns a row (the interval and its rounding out to multiples of four),
// and never more than the row.
size_t bandColumnsBound(const BandRows& band) {
    const int64_t perRow = std::min<int64_t>(static_cast<int64_t>(band.W), int64_t{band.M} + band.N - 2 * int64_t{band.T} + 7);
    return static_cast<size_t>(std::max<int64_t>(perRow, 0));
}

size_t bandCellsBound(const BandRows& band) { return bandColumnsBound(band) * static_cast<size_t>(band.N); }

size_t bandCells(const BandRows& band) {
    size_t cells = 0;
    for (int i = 1; i <= band.N; ++i) cells += static_cast<size_t>(band.hi(i) - band.lo(i));
    return cells;
}

// Whether the scores let a cell's bound be taken from the letters it has left.
bool bandApplies(const SWParameters& p) {
    return p.match > 0 && p.mismatch <= p.match && p.gapOpen <= 0 && p.gapExtend <= 0;
}

// The guessed band's deficit, in matches: wide enough for a few substitutions and short indels
// beside the length difference, so that most haplotypes need no second fill.
constexpr int kGuessDeficit = 8;

// Forward rows 1..N over their bands (affineBandRows); row 0 is whole. Of the first shared rows,
// which hold this read's letters from an earlier banded fill, those whose held band contains the
// new one are kept as they are (AnchorWorkspace::bandValid): the fill starts below them. Returns
// how many rows were kept.
int fillBand(AnchorWorkspace& w, const BandRows& band, const char* read, int shared,
             const SWParameters& p, RowKernel kernel) {
    const int N = band.N;
    if (w.readClasses.size() < static_cast<size_t>(N)) w.readClasses.resize(static_cast<size_t>(N));
    // Local copies: the byte stores below could alias anything reached through w or band.
    const BandRows b = band;
    int* lo = w.bandLo.data();
    int* hi = w.bandHi.data();
    uint8_t* cls = w.readClasses.data();
    lo[0] = 0;
    hi[0] = static_cast<int>(w.stride);
    auto holds = [&](int i) { return lo[i] <= b.lo(i) && hi[i] >= b.hi(i); };
    int kept = 0;
    const int last = std::min(shared, N);
    // Eight rows at a time without an early exit, which the compiler can turn into vector code.
    for (; kept + 8 <= last; kept += 8) {
        bool all = true;
        for (int t = 1; t <= 8; ++t) all &= holds(kept + t);
        if (!all) break;
    }
    while (kept < last && holds(kept + 1)) ++kept;
    for (int i = kept + 1; i <= N; ++i) {
        cls[i - 1] = static_cast<uint8_t>(readClass(read[i - 1]));
        lo[i] = b.lo(i);
        hi[i] = b.hi(i);
    }
    // Row kept is the first row of the fill's view; bands never narrow on the left from a kept
    // row to the next (a kept band starts at or before the new one), as the fill requires.
    const size_t at = static_cast<size_t>(kept) * w.stride;
    affineBandRows(w.fwdScore.data() + at, w.fwdGap.data() + at, w.fwdDel.data() + at, w.stride, N - kept,
                   w.fwdProfile.data(), cls + kept, lo + kept, hi + kept, kDead, p,
                   affineBandRowKernel(kernel, bandColumnsBound(b)));
    w.bandValid = N;
    return kept;
}

}  // namespace

bool AnchorWorkspace::profilesFor(const char* reference, int m, const SWParameters& p) const {
    return m == M && p.match == profileMatch && p.mismatch == profileMismatch &&
           profileReference.size() == static_cast<size_t>(m) &&
           std::memcmp(profileReference.data(), reference, static_cast<size_t>(m)) == 0;
}

void AnchorWorkspace::reserve(int m, int n) {
    const size_t rows = static_cast<size_t>(n) + 1;
    // A new reference length lays the matrices out again in the cells already held: nothing
    // outside row 0 is read before this series writes it (forward and backward rows are trusted
    // only up to fwdValid and bwdValid, and join cells only with this call's stamp; older stamps
    // are all smaller), so the cells are neither cleared nor handed back.
    if (m != M) {
        M = m;
        stride = (static_cast<size_t>(m) + 1 + 3) & ~size_t{3};
        fwdValid = 0;
        bwdValid = 1;
        bandValid = 0;
        pathRows = 0;
        const size_t cells = std::max(rows * stride, fwdScore.size());
        for (auto* v : {&fwdScore, &fwdGap, &fwdDel, &bwdScore, &bwdGap, &bwdDel, &joinScore,
                        &joinGap, &joinDel})
            v->resize(cells);
        joinSeen.resize(cells, 0);
        rowCapacity = cells / stride;
        // Row 0: nothing consumed yet (forward) or nothing left (backward).
        for (size_t j = 0; j < stride; ++j) {
            fwdScore[j] = 0;
            fwdGap[j] = kGapStart;
            fwdDel[j] = kDead;
            bwdScore[j] = 0;
            bwdGap[j] = kBwdGapStart;
            bwdDel[j] = kDead;
        }
    }
    if (rows > rowCapacity) {
        const size_t grown = std::max(rows, rowCapacity + rowCapacity / 2);
        const size_t cells = grown * stride;
        for (auto* v : {&fwdScore, &fwdGap, &fwdDel, &bwdScore, &bwdGap, &bwdDel, &joinScore,
                        &joinGap, &joinDel})
            v->resize(cells);
        joinSeen.resize(cells, 0);
        rowCapacity = grown;
    }
    fwdProfile.resize(6 * stride);
    bwdProfile.resize(6 * stride);
    joinRowBest.resize(stride);
    bandLo.resize(rowCapacity);
    bandHi.resize(rowCapacity);
    pathColumn.resize(rowCapacity);
    pathRunOf.resize(rowCapacity);
    listA.reserve(stride);
    listB.reserve(stride);
    cand.reserve(2 * stride + 1);
}

namespace {

// What the steps of one alignWithAnchors call share: the pair, the score set, the workspace and
// its forward matrices.
struct AnchorCall {
    SWResult* result;
    const char* read;
    int M, N;
    const SWParameters& p;
    AnchorWorkspace& w;
    size_t W;
    RowKernel kernel;
    int32_t* fH;
    int32_t* fI;
    int32_t* fD;
    const int32_t* fwdProfile;
    // The pair score of reference letter j and a read letter, as the plain aligner's pair gives it.
    int32_t profileScore(int j, char letter) const {
        return fwdProfile[static_cast<size_t>(readClass(letter)) * W + static_cast<size_t>(j)];
    }
};

// The pair score of each reference letter against each class of read letter, as the plain
// aligner scores it, forward and on the reversed reference. They depend on the reference and the
// two pair scores only, so a series over one reference makes them once.
void makeProfiles(AnchorWorkspace& w, const char* reference, int M, const SWParameters& p) {
    static const char kClass[5] = {'A', 'C', 'G', 'T', 'N'};
    const ProfileScore pair{&p};
    const size_t W = w.stride;
    for (int k = 0; k < 6; ++k) {
        int32_t* F = w.fwdProfile.data() + k * W;
        int32_t* B = w.bwdProfile.data() + k * W;
        for (int x = 0; x < M; ++x) {
            F[x] = k < 5 ? pair(reference[x], kClass[k]) : p.mismatch;
            B[x] = k < 5 ? pair(reference[M - 1 - x], kClass[k]) : p.mismatch;
        }
        std::fill(F + M, F + W, 0);
        std::fill(B + M, B + W, 0);
    }
    w.profileReference.assign(reference, static_cast<size_t>(M));
    w.profileLetters.resize(static_cast<size_t>(M));
    for (int x = 0; x < M; ++x)
        w.profileLetters[static_cast<size_t>(x)] = kClass[std::min(readClass(reference[x]), 4)];
    w.profileMatch = p.match;
    w.profileMismatch = p.mismatch;
}

// The forward states as the traceback reads them, in three views: every cell of a full fill;
// the banded fill's cells, the others dead; full rows above the join and the join store's
// optimal states below it.
struct FullRows {
    const int32_t *fH, *fI, *fD;
    size_t W;
    int32_t H(int i, int j) const { return fH[i * W + j]; }
    int32_t I(int i, int j) const { return fI[i * W + j]; }
    int32_t D(int i, int j) const { return fD[i * W + j]; }
};

struct BandedRows {
    const int32_t *fH, *fI, *fD;
    size_t W;
    const int* lo;
    const int* hi;
    bool inBand(int i, int j) const { return j >= lo[i] && j < hi[i]; }
    int32_t H(int i, int j) const { return inBand(i, j) ? fH[i * W + j] : kDead; }
    int32_t I(int i, int j) const { return inBand(i, j) ? fI[i * W + j] : kDead; }
    int32_t D(int i, int j) const { return inBand(i, j) ? fD[i * W + j] : kDead; }
};

// The join store: the forward values of states on optimal alignments, stamped with this call's
// generation; a cell without the stamp reads as dead.
struct JoinStore {
    int32_t *jH, *jI, *jD;
    uint32_t* seen;
    uint32_t gen;
    size_t W;
    int32_t H(int i, int j) const { return at(i, j, jH); }
    int32_t I(int i, int j) const { return at(i, j, jI); }
    int32_t D(int i, int j) const { return at(i, j, jD); }
    int32_t at(int i, int j, const int32_t* m) const {
        const size_t a = i * W + j;
        return seen[a] == gen ? m[a] : kDead;
    }
};

struct JoinedRows {
    FullRows full;
    JoinStore opt;
    int top;
    int32_t H(int i, int j) const { return i <= top ? full.H(i, j) : opt.H(i, j); }
    int32_t I(int i, int j) const { return i <= top ? full.I(i, j) : opt.I(i, j); }
    int32_t D(int i, int j) const { return i <= top ? full.D(i, j) : opt.D(i, j); }
};

// The end cell of an alignment and its score; trailing: the read letters after it (a clip).
struct AnchorEnd {
    int32_t best = INT32_MIN;
    int i = 0, j = 0, trailing = 0;
};

// A cell (i, M) of the last column against the best end so far: it wins on a higher value, or
// on an equal one closer to the diagonal (the read's remaining letters become a trailing clip).
void lastColumnCell(int M, int N, int32_t v, int i, AnchorEnd& e) {
    if (v > e.best || (v == e.best && std::abs(M - i) < std::abs(e.j - e.i))) {
        e.best = v;
        e.i = i;
        e.j = M;
        e.trailing = N - i;
    }
}

// End cell, as the plain aligner chooses it: the last read row, a later reference column
// winning ties; then the last reference column (lastColumnCell).
template <class Rows>
AnchorEnd chooseEnd(const Rows& v, int M, int N) {
    AnchorEnd e;
    e.i = N;
    for (int j = 0; j <= M; ++j) {
        const int32_t x = v.H(N, j);
        if (x >= e.best) {
            e.best = x;
            e.j = j;
        }
    }
    for (int i = 0; i <= N; ++i) lastColumnCell(M, N, v.H(i, M), i, e);
    return e;
}

// chooseEnd on the band's cells alone: a cell outside the band reads as dead and so loses to any
// live cell of the last row; a last row without one takes the whole scan.
AnchorEnd chooseBandEnd(const AnchorCall& call, const BandedRows& v) {
    const int M = call.M, N = call.N;
    const int* lo = v.lo;
    const int* hi = v.hi;
    const int32_t* last = call.fH + static_cast<size_t>(N) * call.W;
    AnchorEnd e;
    e.i = N;
    for (int j = lo[N], stop = std::min(hi[N], M + 1); j < stop; ++j) {
        if (last[j] >= e.best) {
            e.best = last[j];
            e.j = j;
        }
    }
    if (e.best <= kDead) return chooseEnd(v, M, N);
    auto holdsLast = [&](int i) { return lo[i] <= M && M < hi[i]; };
    for (int i = 0; i <= N; ++i) {
        // Most rows' bands end before the last column: eight of them are passed at once.
        if ((i & 7) == 0 && i + 8 <= N) {
            bool any = false;
            for (int t = 0; t < 8; ++t) any |= holdsLast(i + t);
            if (!any) {
                i += 7;
                continue;
            }
        }
        if (holdsLast(i))
            lastColumnCell(M, N, call.fH[static_cast<size_t>(i) * call.W + static_cast<size_t>(M)], i, e);
    }
    return e;
}

// Where the traceback stopped: the cell, and the row where it took over the last call's path
// (-1: it did not).
struct TraceStop {
    int i, j, taken;
};

// The traceback from end cell (ei, ej), with the plain aligner's preferences: diagonal, then
// insertion, then deletion, gaps as long as the values allow. A diagonal step's predecessor value
// is the next step's own. With record, the path's runs go to w.pathScratch (first run first) and
// its column per row to w.pathColumn; from a step in rows 1..reusable on the last call's path it
// stops, to take the rest of that path.
template <class Rows>
TraceStop traceBack(const AnchorCall& call, const Rows& v, int ei, int ej, bool record, int reusable,
                    RunCollector& out) {
    AnchorWorkspace& w = call.w;
    const int32_t ge = call.p.gapExtend;
    int* column = w.pathColumn.data();
    int* runOf = w.pathRunOf.data();
    std::vector<AnchorWorkspace::PathRun>& runs = w.pathScratch;
    runs.clear();
    if (record) {
        for (int r = ei + 1; r <= call.N; ++r) column[r] = -1;
    }
    int i = ei, j = ej;
    int taken = -1;
    bool newRow = true;
    int32_t h = i > 0 && j > 0 ? v.H(i, j) : 0;
    while (i > 0 && j > 0) {
        int run = 0, recordedRow = -1;
        do {
            if (newRow) {
                newRow = false;
                if (i <= reusable && column[i] == j) {
                    taken = i;
                    break;
                }
                if (record) {
                    column[i] = j;
                    runOf[i] = static_cast<int>(runs.size());
                    recordedRow = i;
                }
            }
            const int32_t diagonal = v.H(i - 1, j - 1);
            if (h != diagonal + call.profileScore(j - 1, call.read[i - 1])) break;
            ++run;
            --i;
            --j;
            h = diagonal;
            newRow = true;
        } while (i > 0 && j > 0);
        if (run > 0) {
            out.step(RUN_M, run);
            if (record) {
                runs.push_back({RUN_M, run, i});
                // The row the run stopped in takes its step in the next run.
                if (recordedRow == i) runOf[i] = static_cast<int>(runs.size());
            }
        }
        if (taken >= 0 || i == 0 || j == 0) break;
        if (h == v.I(i, j)) {
            int L = 1;
            while (L < i && v.I(i - L, j) == h - L * ge) ++L;
            out.step(RUN_I, L);
            if (record) {
                runs.push_back({RUN_I, L, 0});
                for (int r = i - L + 1; r < i; ++r) column[r] = -1;
            }
            i -= L;
            h = v.H(i, j);
            newRow = true;
        } else {
            int L = 1;
            while (L < j && v.D(i, j - L) == h - L * ge) ++L;
            out.step(RUN_D, L);
            if (record) runs.push_back({RUN_D, L, 0});
            j -= L;
            h = v.H(i, j);
        }
    }
    return {i, j, taken};
}

// Ends the path: the kept runs of the last call's path after the row where the traceback took
// it over, the path recorded for the next call (with record), the leading clip, and the result.
void finishPath(const AnchorCall& call, TraceStop stop, const AnchorEnd& end, bool record, RunCollector& out) {
    AnchorWorkspace& w = call.w;
    int* column = w.pathColumn.data();
    int* runOf = w.pathRunOf.data();
    const std::vector<AnchorWorkspace::PathRun>& runs = w.pathScratch;
    int i = stop.i, j = stop.j;
    const int taken = stop.taken;
    // Runs of the kept path from the end (tail runs 0..q), then this call's before them.
    int q = -1;
    if (taken >= 0) {
        q = runOf[taken];
        AnchorWorkspace::PathRun& first = w.pathRuns[static_cast<size_t>(q)];
        if (first.kind == RUN_M) first.length = taken - first.endRow;
        for (int e = q; e >= 0; --e) {
            const AnchorWorkspace::PathRun& r = w.pathRuns[static_cast<size_t>(e)];
            out.step(r.kind, r.length);
        }
        i = w.pathEndRow;
        j = w.pathEndColumn;
    } else if (record) {
        for (int r = 1; r <= i; ++r) column[r] = -1;
        w.pathEndRow = i;
        w.pathEndColumn = j;
    }
    if (record) {
        const int own = static_cast<int>(runs.size());
        w.pathRuns.resize(static_cast<size_t>(q + 1 + own));
        for (int t = 0; t < own; ++t) w.pathRuns[static_cast<size_t>(q + own - t)] = runs[static_cast<size_t>(t)];
        for (int r = std::max(taken, i) + 1; r <= end.i; ++r)
            if (column[r] >= 0) runOf[r] = q + own - runOf[r];
        w.pathRows = call.N;
    } else {
        w.pathRows = 0;
    }
    Cigar& cigar = out.cigar;
    out.flush();
    appendRun(cigar, RUN_S, i);
    std::reverse(cigar.begin(), cigar.end());
    call.result->offset = j;
    call.result->score = end.best;
    call.result->endRow = end.j;
    call.result->endColumn = end.i;
}

// The traceback from the end cell and the result. With record the path is kept in the workspace
// for the next call, and from a step in rows 1..reusable it takes the rest of the last call's path.
template <class Rows>
void traceAndFinish(const AnchorCall& call, const Rows& v, const AnchorEnd& end, bool record, int reusable) {
    Cigar& cigar = *call.result->cigar;
    if (cigar.capacity() < cigar.size() + 5) cigar.reserve(cigar.size() + 5);
    appendRun(cigar, RUN_S, end.trailing);
    RunCollector out{cigar};
    const TraceStop stop = traceBack(call, v, end.i, end.j, record, reusable, out);
    finishPath(call, stop, end, record, out);
}

// The banded fill: every forward row, each over the columns that may lie on an optimal
// alignment (BandRows), the others reading as dead. A cell inside the band holds the best
// value of the paths that stay inside it: exact on every optimal state (the best prefix
// of an optimal state is optimal throughout, hence inside), and at most the true value
// elsewhere, so the end cell and each step of the traceback are those of the whole fill.
// The band comes from a lower bound of the optimum: the single-gap alignment's score
// (singleGapScore), or, when that is weak (two indels, say), a guessed band tried first: the
// best score it finds is a real alignment's, and when its threshold is at least the
// guess's, every optimal cell lay inside the guess and the fill stands; otherwise that score
// gives the band of a second fill. A band is filled only when it costs fewer cells than the
// anchored fill (or forced). Returns whether the read was aligned; fwdStart becomes 0 once a
// band was filled (the forward rows then hold band values only).
bool alignBanded(const AnchorCall& call, int64_t bound, bool forced, int fwdFrom, int bwdFrom, int bwdRows, int top,
                 int& fwdStart) {
    AnchorWorkspace& w = call.w;
    const int M = call.M, N = call.N;
    const size_t W = call.W;
    // Each banded row also costs its dead margin and a call: counted as eight cells.
    auto pays = [&](const BandRows& band) {
        const size_t anchoredCells = static_cast<size_t>(top - fwdStart + std::max(0, bwdRows)) * W;
        const size_t overhead = 8 * static_cast<size_t>(N);
        return forced || bandCellsBound(band) + overhead < anchoredCells || bandCells(band) + overhead < anchoredCells;
    };
    const BandedRows rows{call.fH, call.fI, call.fD, W, w.bandLo.data(), w.bandHi.data()};
    AnchorEnd end;
    // Rows whose values every fill of this call kept from the last call: there the last call's
    // path may be followed.
    int reusable = w.pathRows > 0 ? N : 0;
    auto fill = [&](const BandRows& band) {
        reusable = std::min(reusable, fillBand(w, band, call.read, std::min(fwdFrom, w.bandValid), call.p, call.kernel));
        w.fwdValid = 0;
        fwdStart = 0;
        end = chooseBandEnd(call, rows);
    };
    BandRows band{bandThreshold(bound, call.p.match, M, N), N, M, W};
    const BandRows guess{std::min(M, N) - kGuessDeficit, N, M, W};
    bool done = false;
    if (band.T < guess.T && pays(guess)) {
        fill(guess);
        const int T = bandThreshold(end.best, call.p.match, M, N);
        done = T >= guess.T;
        band.T = std::max(band.T, T);
    }
    if (!done && pays(band)) {
        fill(band);
        done = true;
    }
    if (!done) return false;
    // Of the backward rows held, only those this read shares with their owner stay valid for the
    // next call.
    w.bwdValid = std::max(1, std::min(w.bwdValid, bwdFrom));
    traceAndFinish(call, rows, end, true, reusable);
    return true;
}

// Forward rows from+1..to of the anchored fill, every column.
void fillForwardRows(const AnchorCall& call, int from, int to) {
    const size_t W = call.W;
    for (int i = from + 1; i <= to; ++i) {
        const size_t row = static_cast<size_t>(i) * W;
        call.fH[row] = 0;
        affineRow(call.fH + row - W, call.fI + row - W, call.fH + row, call.fI + row, call.fD + row, W,
                  call.w.fwdProfile.data() + readClass(call.read[i - 1]) * W, call.p, call.kernel);
    }
}

// Backward fill on the reversed read and reference: reversed rows from..to-1.
void fillBackwardRows(const AnchorCall& call, int from, int to) {
    AnchorWorkspace& w = call.w;
    const size_t W = call.W;
    int32_t* bH = w.bwdScore.data();
    int32_t* bI = w.bwdGap.data();
    int32_t* bD = w.bwdDel.data();
    for (int r = from; r < to; ++r) {
        const size_t row = static_cast<size_t>(r) * W;
        bH[row] = 0;
        affineRow(bH + row - W, bI + row - W, bH + row, bI + row, bD + row, W,
                  w.bwdProfile.data() + readClass(call.read[call.N - r]) * W, call.p, call.kernel);
    }
}

// Best completions from forward cell (i, j), read from the backward matrices: fresh, inside an
// insertion, inside a deletion (a gap already open continues at the extension score).
struct Completions {
    const int32_t *bH, *bI, *bD;
    size_t W;
    int M, N;
    int32_t go, ge;
    size_t at(int i, int j) const { return static_cast<size_t>(N - i) * W + (M - j); }
    int32_t H(int i, int j) const { return bH[at(i, j)]; }
    int32_t I(int i, int j) const {
        const size_t b = at(i, j);
        return std::max(bH[b], bI[b] - go + ge);
    }
    int32_t D(int i, int j) const {
        const size_t b = at(i, j);
        return std::max(bH[b], bD[b] - go + ge);
    }
};

// The optimum: ends in the last column above the join (rows 0..c), paths through the join's
// first row c+1, and paths that start below it with a leading clip. Each column of the join's
// first row keeps its best sum in w.joinRowBest, so that the record pass visits only the
// columns that reach the optimum.
int64_t joinOptimum(const AnchorCall& call, const Completions& comp, int c) {
    const size_t W = call.W;
    const int32_t* fH = call.fH;
    int64_t V = INT64_MIN;
    for (int i = 0; i <= c; ++i) V = std::max<int64_t>(V, fH[i * W + call.M]);
    int64_t* rowBest = call.w.joinRowBest.data();
    const size_t row = static_cast<size_t>(c + 1) * W;
    rowBest[0] = static_cast<int64_t>(fH[row]) + comp.H(c + 1, 0);
    V = std::max(V, rowBest[0]);
    for (int j = 1; j <= call.M; ++j) {
        const int64_t h = static_cast<int64_t>(fH[row + j]) + comp.H(c + 1, j);
        const int64_t ins = static_cast<int64_t>(call.fI[row + j]) + comp.I(c + 1, j);
        const int64_t del = static_cast<int64_t>(call.fD[row + j]) + comp.D(c + 1, j);
        rowBest[j] = std::max(h, std::max(ins, del));
        V = std::max(V, rowBest[j]);
    }
    for (int i = c + 2; i <= call.N; ++i) V = std::max<int64_t>(V, comp.H(i, 0));
    return V;
}

// The join store of this call: a new generation stamp (all stamps cleared when it wraps).
JoinStore newJoinStore(AnchorWorkspace& w) {
    if (++w.generation == 0) {
        std::fill(w.joinSeen.begin(), w.joinSeen.end(), 0);
        w.generation = 1;
    }
    return JoinStore{w.joinScore.data(), w.joinGap.data(), w.joinDel.data(), w.joinSeen.data(), w.generation,
                     w.stride};
}

// Records a cell's states in the join store, keeping only those on an optimal alignment (value
// plus completion equal to best); returns whether any is.
bool recordOptimal(JoinStore& s, const Completions& comp, int32_t best, int i, int j, int32_t h, int32_t ins,
                   int32_t del) {
    const int32_t oh = h != kDead && h + comp.H(i, j) == best ? h : kDead;
    const int32_t oi = ins != kDead && ins + comp.I(i, j) == best ? ins : kDead;
    const int32_t od = del != kDead && del + comp.D(i, j) == best ? del : kDead;
    const size_t at = i * s.W + j;
    s.seen[at] = s.gen;
    s.jH[at] = oh;
    s.jI[at] = oi;
    s.jD[at] = od;
    return oh != kDead || oi != kDead || od != kDead;
}

// One row i > c+1 of the join store: the columns that an optimal state of row i-1 (prev) leads
// to, and column 0 when a path may start there, in ascending order, with the deletions that an
// optimal state opens or extends along the row. The columns holding an optimal state go to cur.
void recordJoinRow(const AnchorCall& call, JoinStore& s, const Completions& comp, int32_t best, int i,
                   const std::vector<int>& prev, std::vector<int>& cur) {
    const int M = call.M;
    const int32_t go = call.p.gapOpen, ge = call.p.gapExtend;
    std::vector<int>& cand = call.w.cand;
    cand.clear();
    if (comp.H(i, 0) == best) cand.push_back(0);
    for (int j : prev) {
        if (s.H(i - 1, j) != kDead) {
            cand.push_back(j);
            if (j < M) cand.push_back(j + 1);
        } else if (s.I(i - 1, j) != kDead) {
            cand.push_back(j);
        }
    }
    cur.clear();
    const char r = call.read[i - 1];
    size_t k = 0;
    int last = -1;
    int eCol = -1;
    int32_t eVal = kDead;
    for (;;) {
        while (k < cand.size() && cand[k] <= last) ++k;
        int j = k < cand.size() ? cand[k] : INT_MAX;
        if (eCol >= 0 && eCol < j) j = eCol;
        if (j == INT_MAX) break;
        last = j;
        int32_t h, ins = kDead, del = kDead;
        if (j == 0) {
            h = 0;
        } else {
            const int32_t d = s.H(i - 1, j - 1);
            h = d != kDead ? d + call.profileScore(j - 1, r) : kDead;
            const int32_t up = s.H(i - 1, j), upGap = s.I(i - 1, j);
            ins = std::max(up != kDead ? up + go : kDead, upGap != kDead ? upGap + ge : kDead);
            if (eCol == j) del = eVal;
            h = max3(h, ins, del);
        }
        const bool any = recordOptimal(s, comp, best, i, j, h, ins, del);
        eCol = -1;
        if (any) {
            cur.push_back(j);
            const int32_t oh = s.H(i, j), od = s.D(i, j);
            eVal = std::max(oh != kDead ? oh + go : kDead, od != kDead ? od + ge : kDead);
            if (eVal != kDead && j < M) eCol = j + 1;
        }
    }
}

// Join store: forward values of the states on optimal alignments in rows c+1..N, found by
// following only optimal states down from the join's first row. A state's value computed from
// optimal predecessors alone is exact exactly when the state itself is optimal.
void recordJoin(const AnchorCall& call, JoinStore& s, const Completions& comp, int c, int64_t V) {
    const int32_t best = static_cast<int32_t>(V);
    const int64_t* rowBest = call.w.joinRowBest.data();
    std::vector<int>& prev = call.w.listA;
    std::vector<int>& cur = call.w.listB;
    prev.clear();
    const int i = c + 1;
    const size_t row = static_cast<size_t>(i) * call.W;
    // A column below the optimum holds no optimal state: left unrecorded, it reads as dead.
    if (rowBest[0] == V && recordOptimal(s, comp, best, i, 0, 0, kDead, kDead)) prev.push_back(0);
    for (int j = 1; j <= call.M; ++j)
        if (rowBest[j] == V && recordOptimal(s, comp, best, i, j, call.fH[row + j], call.fI[row + j], call.fD[row + j]))
            prev.push_back(j);
    for (int r = c + 2; r <= call.N; ++r) {
        recordJoinRow(call, s, comp, best, r, prev, cur);
        std::swap(prev, cur);
    }
}

// The anchored alignment with a join below row c: the backward rows the join needs (reversed rows
// 0..N-c-1), the optimum, the join store, and the traceback over forward rows 0..top and the
// store below them.
void alignThroughJoin(const AnchorCall& call, int c, int top, int bwdFrom, int bwdTo) {
    AnchorWorkspace& w = call.w;
    const int bwdStart = std::max(1, std::min(bwdFrom, w.bwdValid));
    const int bwdEnd = std::max(bwdTo, call.N - c);
    fillBackwardRows(call, bwdStart, bwdEnd);
    w.bwdValid = std::max(bwdStart, bwdEnd);
    const Completions comp{w.bwdScore.data(), w.bwdGap.data(), w.bwdDel.data(), call.W,
                           call.M,            call.N,          call.p.gapOpen,  call.p.gapExtend};
    const int64_t V = joinOptimum(call, comp, c);
    JoinStore store = newJoinStore(w);
    recordJoin(call, store, comp, c, V);
    const JoinedRows rows{FullRows{call.fH, call.fI, call.fD, call.W}, store, top};
    traceAndFinish(call, rows, chooseEnd(rows, call.M, call.N), false, 0);
}

}  // namespace

void SWPairwiseAlignment::alignWithAnchors(SWResult* result, const char* reference, int M,
                                           const char* read, int N,
                                           const SWParameters* parameters, AnchorWorkspace& w,
                                           int fwdFrom, int joinRow, int bwdFrom, int bwdTo) {
    if (overhand_strategy != SOFTCLIP)
        throw std::runtime_error("Should not use overhand_strategy other than SOFTCLIP");
    checkLengths(M, N);
    if (fwdFrom < 0 || joinRow < 0 || joinRow > N || bwdFrom < 0 || bwdTo < 0)
        throw std::invalid_argument("alignWithAnchors: window out of range");
    const SWParameters& p = *parameters;
    w.reserve(M, N);
    const RowKernel kernel = affineRowKernel(p, w.stride);
    if (!w.profilesFor(reference, M, p)) makeProfiles(w, reference, M, p);

    // Of the haplotypes a series aligns, those that lie on one diagonal are as long as the
    // reference (one substitution): for others the attempt would only cost its scan. Nor is it
    // tried for two substitutions or more on the main diagonal (the single-gap bound counts
    // them): the attempt, a scan of every diagonal, then costs about as much as the band's
    // fill, which gives the same result.
    const bool banding = anchorFill != AnchorFill::Anchored && bandApplies(p);
    const int64_t bound = banding ? singleGapScore(w.profileLetters.data(), M, read, N, p) : 0;
    const int64_t twoSubstitutions = 2 * (static_cast<int64_t>(p.match) - p.mismatch);
    const bool fewSubstitutions = !banding || bound > static_cast<int64_t>(N) * p.match - twoSubstitutions;
    if (N == M && fewSubstitutions && alignWithoutFill(result, reference, M, read, N, p)) {
        // Nothing filled: the rows held stay those of an earlier read, and only the prefix and
        // suffix rows it shares with this one remain valid for the next call.
        w.fwdValid = std::min(w.fwdValid, fwdFrom);
        w.bwdValid = std::max(1, std::min(w.bwdValid, bwdFrom));
        w.bandValid = std::min(w.bandValid, fwdFrom);
        return;
    }

    const bool join = bwdTo > 2 && joinRow < N;
    const int c = join ? joinRow : N;
    // Forward rows 0..top are exact after the fill: the junction row's successor is filled too,
    // as the first row of the join.
    const int top = join ? c + 1 : N;
    const AnchorCall call{result, read, M, N, p, w, w.stride, kernel,
                          w.fwdScore.data(), w.fwdGap.data(), w.fwdDel.data(), w.fwdProfile.data()};

    int fwdStart = std::min(fwdFrom, w.fwdValid);
    if (banding) {
        const int bwdRows = join ? std::max(bwdTo, N - c) - std::max(1, std::min(bwdFrom, w.bwdValid)) : 0;
        if (alignBanded(call, bound, anchorFill == AnchorFill::Banded, fwdFrom, bwdFrom, bwdRows, top, fwdStart))
            return;
    }
    w.bandValid = 0;
    fillForwardRows(call, fwdStart, top);
    w.fwdValid = std::max(fwdStart, top);
    if (!join) {
        const FullRows rows{call.fH, call.fI, call.fD, call.W};
        traceAndFinish(call, rows, chooseEnd(rows, M, N), false, 0);
        return;
    }
    alignThroughJoin(call, c, top, bwdFrom, bwdTo);
}

}  // namespace SMITHWATERMAN
