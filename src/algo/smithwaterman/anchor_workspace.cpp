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
    const int32_t go = p.gapOpen, ge = p.gapExtend;
    const ProfileScore pair{&p};
    w.reserve(M, N);
    const size_t W = w.stride;
    // Profiles: the pair score of each reference letter against each class of read letter, as
    // the plain aligner scores it. They depend on the reference and the two pair scores only, so
    // a series over one reference makes them once.
    const RowKernel kernel = affineRowKernel(p, W);
    if (!w.profilesFor(reference, M, p)) {
        static const char kClass[5] = {'A', 'C', 'G', 'T', 'N'};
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

    // Forward fill.
    int32_t* fH = w.fwdScore.data();
    int32_t* fI = w.fwdGap.data();
    int32_t* fD = w.fwdDel.data();
    // The pair score of reference letter j and a read letter, as pair gives it.
    const int32_t* fwdProfile = w.fwdProfile.data();
    auto profileScore = [fwdProfile, W](int j, char letter) {
        return fwdProfile[static_cast<size_t>(readClass(letter)) * W + static_cast<size_t>(j)];
    };

    // With record, the path is kept in the workspace for the next call (pathColumn ...), and
    // from a step in rows 1..reusable it takes the rest of the last call's path.
    auto traceAndFinish = [&](auto&& Hv, auto&& Iv, auto&& Dv, int32_t score, int ei, int ej,
                              int trailing, bool record, int reusable) {
        Cigar& cigar = *result->cigar;
        if (cigar.capacity() < cigar.size() + 5) cigar.reserve(cigar.size() + 5);
        appendRun(cigar, RUN_S, trailing);
        int kind = RUN_M, len = 0;
        auto step = [&](int k, int n) {
            if (k == kind) {
                len += n;
            } else {
                appendRun(cigar, kind, len);
                kind = k;
                len = n;
            }
        };
        int* column = w.pathColumn.data();
        int* runOf = w.pathRunOf.data();
        std::vector<AnchorWorkspace::PathRun>& runs = w.pathScratch;  // this call's, first run first
        runs.clear();
        if (record) {
            for (int r = ei + 1; r <= N; ++r) column[r] = -1;
        }
        int i = ei, j = ej;
        int taken = -1;  // the row where the last path was taken over
        bool newRow = true;
        // Same preferences as the plain aligner's traceback: diagonal, then insertion, then
        // deletion, gaps as long as the values allow. A diagonal step's predecessor value is
        // the next step's own.
        int32_t h = i > 0 && j > 0 ? Hv(i, j) : 0;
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
                const int32_t diagonal = Hv(i - 1, j - 1);
                if (h != diagonal + profileScore(j - 1, read[i - 1])) break;
                ++run;
                --i;
                --j;
                h = diagonal;
                newRow = true;
            } while (i > 0 && j > 0);
            if (run > 0) {
                step(RUN_M, run);
                if (record) {
                    runs.push_back({RUN_M, run, i});
                    // The row the run stopped in takes its step in the next run.
                    if (recordedRow == i) runOf[i] = static_cast<int>(runs.size());
                }
            }
            if (taken >= 0 || i == 0 || j == 0) break;
            if (h == Iv(i, j)) {
                int L = 1;
                while (L < i && Iv(i - L, j) == h - L * ge) ++L;
                step(RUN_I, L);
                if (record) {
                    runs.push_back({RUN_I, L, 0});
                    for (int r = i - L + 1; r < i; ++r) column[r] = -1;
                }
                i -= L;
                h = Hv(i, j);
                newRow = true;
            } else {
                int L = 1;
                while (L < j && Dv(i, j - L) == h - L * ge) ++L;
                step(RUN_D, L);
                if (record) runs.push_back({RUN_D, L, 0});
                j -= L;
                h = Hv(i, j);
            }
        }
        // Runs of the kept path from the end (tail runs 0..q), then this call's before them.
        int q = -1;
        if (taken >= 0) {
            q = runOf[taken];
            AnchorWorkspace::PathRun& first = w.pathRuns[static_cast<size_t>(q)];
            if (first.kind == RUN_M) first.length = taken - first.endRow;
            for (int e = q; e >= 0; --e) {
                const AnchorWorkspace::PathRun& r = w.pathRuns[static_cast<size_t>(e)];
                step(r.kind, r.length);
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
            for (int t = 0; t < own; ++t)
                w.pathRuns[static_cast<size_t>(q + own - t)] = runs[static_cast<size_t>(t)];
            for (int r = std::max(taken, i) + 1; r <= ei; ++r)
                if (column[r] >= 0) runOf[r] = q + own - runOf[r];
            w.pathRows = N;
        } else {
            w.pathRows = 0;
        }
        appendRun(cigar, kind, len);
        appendRun(cigar, RUN_S, i);
        std::reverse(cigar.begin(), cigar.end());
        result->offset = j;
        result->score = score;
        result->endRow = ej;
        result->endColumn = ei;
    };

    // End cell, as the plain aligner chooses it: the last read row, a later reference column
    // winning ties; then the last reference column, an equal value winning only when closer to
    // the diagonal (the read's remaining letters become a trailing clip).
    // A cell (i, M) of the last column against the best end so far (b at ei, ej; t trailing).
    auto lastColumnCell = [&](int32_t v, int i, int32_t& b, int& ei, int& ej, int& t) {
        if (v > b || (v == b && std::abs(M - i) < std::abs(ej - ei))) {
            b = v;
            ei = i;
            ej = M;
            t = N - i;
        }
    };
    auto chooseEnd = [&](auto&& Hv, int32_t& best, int& bi, int& bj, int& trailing) {
        int32_t b = INT32_MIN;
        int ei = N, ej = 0, t = 0;
        for (int j = 0; j <= M; ++j) {
            const int32_t v = Hv(N, j);
            if (v >= b) {
                b = v;
                ej = j;
            }
        }
        for (int i = 0; i <= N; ++i) lastColumnCell(Hv(i, M), i, b, ei, ej, t);
        best = b;
        bi = ei;
        bj = ej;
        trailing = t;
    };

    // The banded fill: every forward row, each over the columns that may lie on an optimal
    // alignment (BandRows), the others reading as dead. A cell inside the band holds the best
    // value of the paths that stay inside it: exact on every optimal state (the best prefix
    // of an optimal state is optimal throughout, hence inside), and at most the true value
    // elsewhere, so the end cell and each step of the traceback are those of the whole fill.
    // The band comes from a lower bound of the optimum: the single-gap alignment's score
    // (singleGapScore), or, when that is weak (two indels, say), a guessed band tried first: the
    // best score it finds is a real alignment's, and when its threshold is at least the
    // guess's, every optimal cell lay inside the guess and the fill stands; otherwise that score
    // gives the band of a second fill.
    int fwdStart = std::min(fwdFrom, w.fwdValid);
    if (banding) {
        const bool forced = anchorFill == AnchorFill::Banded;
        const int bwdRows = join ? std::max(bwdTo, N - c) - std::max(1, std::min(bwdFrom, w.bwdValid)) : 0;
        // Each banded row also costs its dead margin and a call: counted as eight cells.
        auto pays = [&](const BandRows& band) {
            const size_t anchoredCells = static_cast<size_t>(top - fwdStart + std::max(0, bwdRows)) * W;
            const size_t overhead = 8 * static_cast<size_t>(N);
            return forced || bandCellsBound(band) + overhead < anchoredCells ||
                   bandCells(band) + overhead < anchoredCells;
        };
        const int* lo = w.bandLo.data();
        const int* hi = w.bandHi.data();
        auto inBand = [&](int i, int j) { return j >= lo[i] && j < hi[i]; };
        auto Hv = [&](int i, int j) { return inBand(i, j) ? fH[i * W + j] : kDead; };
        auto Iv = [&](int i, int j) { return inBand(i, j) ? fI[i * W + j] : kDead; };
        auto Dv = [&](int i, int j) { return inBand(i, j) ? fD[i * W + j] : kDead; };
        int32_t best;
        int bi, bj, trailing;
        // chooseEnd on the band's cells alone: a cell outside the band reads as dead and so loses
        // to any live cell of the last row; a last row without one takes the whole scan.
        auto chooseBandEnd = [&] {
            const int32_t* last = fH + static_cast<size_t>(N) * W;
            int32_t b = INT32_MIN;
            int ei = N, ej = 0, t = 0;
            for (int j = lo[N], stop = std::min(hi[N], M + 1); j < stop; ++j) {
                if (last[j] >= b) {
                    b = last[j];
                    ej = j;
                }
            }
            if (b <= kDead) {
                chooseEnd(Hv, best, bi, bj, trailing);
                return;
            }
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
                    lastColumnCell(fH[static_cast<size_t>(i) * W + static_cast<size_t>(M)], i, b, ei, ej, t);
            }
            best = b;
            bi = ei;
            bj = ej;
            trailing = t;
        };
        // Rows whose values every fill of this call kept from the last call: there the last
        // call's path may be followed.
        int reusable = w.pathRows > 0 ? N : 0;
        auto fill = [&](const BandRows& band) {
            reusable = std::min(reusable, fillBand(w, band, read, std::min(fwdFrom, w.bandValid), p, kernel));
            // The forward rows now hold band values only.
            w.fwdValid = 0;
            fwdStart = 0;
            chooseBandEnd();
        };
        BandRows band{bandThreshold(bound, p.match, M, N), N, M, W};
        const BandRows guess{std::min(M, N) - kGuessDeficit, N, M, W};
        bool done = false;
        if (band.T < guess.T && pays(guess)) {
            fill(guess);
            const int T = bandThreshold(best, p.match, M, N);
            done = T >= guess.T;
            band.T = std::max(band.T, T);
        }
        if (!done && pays(band)) {
            fill(band);
            done = true;
        }
        if (done) {
            // Of the backward rows held, only those this read shares with their owner stay
            // valid for the next call.
            w.bwdValid = std::max(1, std::min(w.bwdValid, bwdFrom));
            traceAndFinish(Hv, Iv, Dv, best, bi, bj, trailing, true, reusable);
            return;
        }
    }
    w.bandValid = 0;
    for (int i = fwdStart + 1; i <= top; ++i) {
        const size_t row = static_cast<size_t>(i) * W;
        fH[row] = 0;
        affineRow(fH + row - W, fI + row - W, fH + row, fI + row, fD + row, W,
                  w.fwdProfile.data() + readClass(read[i - 1]) * W, p, kernel);
    }
    w.fwdValid = std::max(fwdStart, top);

    if (!join) {
        auto Hv = [&](int i, int j) { return fH[i * W + j]; };
        auto Iv = [&](int i, int j) { return fI[i * W + j]; };
        auto Dv = [&](int i, int j) { return fD[i * W + j]; };
        int32_t best;
        int bi, bj, trailing;
        chooseEnd(Hv, best, bi, bj, trailing);
        traceAndFinish(Hv, Iv, Dv, best, bi, bj, trailing, false, 0);
        return;
    }

    // Backward fill on the reversed read and reference, reversed rows bwdStart..bwdEnd-1; the
    // join needs reversed rows 0..N-c-1.
    int32_t* bH = w.bwdScore.data();
    int32_t* bI = w.bwdGap.data();
    int32_t* bD = w.bwdDel.data();
    const int bwdStart = std::max(1, std::min(bwdFrom, w.bwdValid));
    const int bwdEnd = std::max(bwdTo, N - c);
    for (int r = bwdStart; r < bwdEnd; ++r) {
        const size_t row = static_cast<size_t>(r) * W;
        bH[row] = 0;
        affineRow(bH + row - W, bI + row - W, bH + row, bI + row, bD + row, W,
                  w.bwdProfile.data() + readClass(read[N - r]) * W, p, kernel);
    }
    w.bwdValid = std::max(bwdStart, bwdEnd);

    // Best completions from forward cell (i, j): fresh, inside an insertion, inside a deletion
    // (a gap already open continues at the extension score).
    auto bIndex = [&](int i, int j) { return static_cast<size_t>(N - i) * W + (M - j); };
    auto compH = [&](int i, int j) { return bH[bIndex(i, j)]; };
    auto compI = [&](int i, int j) {
        const size_t b = bIndex(i, j);
        return std::max(bH[b], bI[b] - go + ge);
    };
    auto compD = [&](int i, int j) {
        const size_t b = bIndex(i, j);
        return std::max(bH[b], bD[b] - go + ge);
    };

    // The optimum: ends in the last column above the join, paths through the join's first row,
    // and paths that start below it with a leading clip.
    // Each column of the join's first row keeps its best sum, so that the record pass below
    // visits only the columns that reach the optimum.
    int64_t V = INT64_MIN;
    for (int i = 0; i <= c; ++i) V = std::max<int64_t>(V, fH[i * W + M]);
    int64_t* rowBest = w.joinRowBest.data();
    {
        const size_t row = static_cast<size_t>(c + 1) * W;
        rowBest[0] = static_cast<int64_t>(fH[row]) + compH(c + 1, 0);
        V = std::max(V, rowBest[0]);
        for (int j = 1; j <= M; ++j) {
            const int64_t h = static_cast<int64_t>(fH[row + j]) + compH(c + 1, j);
            const int64_t ins = static_cast<int64_t>(fI[row + j]) + compI(c + 1, j);
            const int64_t del = static_cast<int64_t>(fD[row + j]) + compD(c + 1, j);
            rowBest[j] = std::max(h, std::max(ins, del));
            V = std::max(V, rowBest[j]);
        }
    }
    for (int i = c + 2; i <= N; ++i) V = std::max<int64_t>(V, compH(i, 0));
    const int32_t best = static_cast<int32_t>(V);

    // Join store: forward values of the states on optimal alignments in rows c+1..N, found by
    // following only optimal states down from the join's first row. A state's value computed
    // from optimal predecessors alone is exact exactly when the state itself is optimal.
    if (++w.generation == 0) {
        std::fill(w.joinSeen.begin(), w.joinSeen.end(), 0);
        w.generation = 1;
    }
    const uint32_t gen = w.generation;
    int32_t* jH = w.joinScore.data();
    int32_t* jI = w.joinGap.data();
    int32_t* jD = w.joinDel.data();
    uint32_t* seen = w.joinSeen.data();
    auto optH = [&](int i, int j) {
        const size_t at = i * W + j;
        return seen[at] == gen ? jH[at] : kDead;
    };
    auto optI = [&](int i, int j) {
        const size_t at = i * W + j;
        return seen[at] == gen ? jI[at] : kDead;
    };
    auto optD = [&](int i, int j) {
        const size_t at = i * W + j;
        return seen[at] == gen ? jD[at] : kDead;
    };
    // Records a cell's states, keeping only the optimal ones; returns whether any is optimal.
    auto record = [&](int i, int j, int32_t h, int32_t ins, int32_t del) {
        const int32_t oh = h != kDead && h + compH(i, j) == best ? h : kDead;
        const int32_t oi = ins != kDead && ins + compI(i, j) == best ? ins : kDead;
        const int32_t od = del != kDead && del + compD(i, j) == best ? del : kDead;
        const size_t at = i * W + j;
        seen[at] = gen;
        jH[at] = oh;
        jI[at] = oi;
        jD[at] = od;
        return oh != kDead || oi != kDead || od != kDead;
    };

    std::vector<int>& prev = w.listA;
    std::vector<int>& cur = w.listB;
    std::vector<int>& cand = w.cand;
    prev.clear();
    {
        const int i = c + 1;
        const size_t row = static_cast<size_t>(i) * W;
        // A column below the optimum holds no optimal state: left unrecorded, it reads as dead.
        if (rowBest[0] == V && record(i, 0, 0, kDead, kDead)) prev.push_back(0);
        for (int j = 1; j <= M; ++j)
            if (rowBest[j] == V && record(i, j, fH[row + j], fI[row + j], fD[row + j]))
                prev.push_back(j);
    }
    for (int i = c + 2; i <= N; ++i) {
        cand.clear();
        if (compH(i, 0) == best) cand.push_back(0);
        for (int j : prev) {
            if (optH(i - 1, j) != kDead) {
                cand.push_back(j);
                if (j < M) cand.push_back(j + 1);
            } else if (optI(i - 1, j) != kDead) {
                cand.push_back(j);
            }
        }
        cur.clear();
        const char r = read[i - 1];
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
                const int32_t d = optH(i - 1, j - 1);
                h = d != kDead ? d + profileScore(j - 1, r) : kDead;
                const int32_t up = optH(i - 1, j), upGap = optI(i - 1, j);
                ins = std::max(up != kDead ? up + go : kDead, upGap != kDead ? upGap + ge : kDead);
                if (eCol == j) del = eVal;
                h = max3(h, ins, del);
            }
            const bool any = record(i, j, h, ins, del);
            eCol = -1;
            if (any) {
                cur.push_back(j);
                const int32_t oh = optH(i, j), od = optD(i, j);
                eVal = std::max(oh != kDead ? oh + go : kDead, od != kDead ? od + ge : kDead);
                if (eVal != kDead && j < M) eCol = j + 1;
            }
        }
        std::swap(prev, cur);
    }

    auto Hv = [&](int i, int j) { return i <= top ? fH[i * W + j] : optH(i, j); };
    auto Iv = [&](int i, int j) { return i <= top ? fI[i * W + j] : optI(i, j); };
    auto Dv = [&](int i, int j) { return i <= top ? fD[i * W + j] : optD(i, j); };
    int32_t endScore;
    int bi, bj, trailing;
    chooseEnd(Hv, endScore, bi, bj, trailing);
    traceAndFinish(Hv, Iv, Dv, endScore, bi, bj, trailing, false, 0);
}

}  // namespace SMITHWATERMAN
