/*
 * Fills the alignment matrices with affine gap costs, picks the cell where an alignment ends and
 * walks back from it to a cigar. One family stores a step code per cell in B and follows those
 * codes; the other keeps scores only and finds each step again by testing which recurrence gives
 * the cell's value. In both, a caller fills first, passes the score matrix to findEndCell and
 * hands that cell to the traceback matching the fill. The tracebacks share RunCollector and
 * finishTrace, which closes the cigar and turns it into reading order. Ties are settled alike
 * throughout: diagonal first, then insertion, then deletion, with gaps as long as the values
 * allow.
 */
#include "algo/smithwaterman/sw_matrix.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

namespace SMITHWATERMAN {

void appendRun(Cigar& cigar, int kind, int n) {
    if (n <= 0) return;
    uint32_t code;
    switch (kind) {
        case RUN_I: code = CIGAR_I; break;
        case RUN_D: code = CIGAR_D; break;
        case RUN_S: code = CIGAR_S; break;
        default: code = CIGAR_M; break;
    }
    // The operation sits in the low four bits and the length above them, so adding n << 4
    // lengthens the run and leaves the operation alone: 5M is 80, and 3 more matches add 48 to
    // give 128, which is 8M.
    if (!cigar.empty() && (cigar.back() & 0xf) == code) {
        cigar.back() += static_cast<uint32_t>(n) << 4;
    } else {
        cigar.push_back(static_cast<uint32_t>(n) << 4 | code);
    }
}

// In field order match, mismatch, gapOpen, gapExtend; a gap of three letters scores -260 - 2*11 =
// -282.
const SWParameters defaultSWParameters{200, -150, -260, -11};

namespace {

// Letter-equality scorers of the backtrack fills.
struct PlainScore {
    int32_t match, mismatch;
    int32_t operator()(char a, char b) const { return a == b ? match : mismatch; }
};

// Two letters score `match` only when both belong to the alphabet and are equal.
struct AlphabetScore {
    int32_t match, mismatch;
    int index[256];
    int size;
    AlphabetScore(const SWParameters& p, const char* alphabet, int alphabetLen)
        : match(p.match), mismatch(p.mismatch), size(std::max(alphabetLen, 0)) {
        // The value size means "not in the alphabet". A letter listed twice keeps its last
        // position, which does not matter because positions are only compared for equality.
        std::fill(std::begin(index), std::end(index), size);
        for (int k = 0; k < size; ++k) index[static_cast<unsigned char>(alphabet[k])] = k;
    }
    int32_t operator()(char a, char b) const {
        int ia = index[static_cast<unsigned char>(a)];
        return ia < size && ia == index[static_cast<unsigned char>(b)] ? match : mismatch;
    }
};

template <class Pair>
void fillWith(int32_t* S, int32_t* B, const char* ref, int refLen, const char* read, int readLen,
              const SWParameters& p, int strategy, FillKind kind, Pair pair) {
    // The stride is exactly readLen + 1, without padding; the tracebacks over B compute the same
    // value, so the two must change together.
    const size_t W = static_cast<size_t>(readLen) + 1;
    const int32_t go = p.gapOpen, ge = p.gapExtend;
    const bool clamp = kind == FillKind::Clamped;
    const bool marked = kind == FillKind::Marked;
    // For the other strategies the zeroed border stays, so an alignment may start anywhere along
    // it at no cost. Here the border is charged as one gap from the corner.
    if (strategy == GLOBAL || strategy == SEMIGLOBAL) {
        const bool codes = kind != FillKind::Alphabet;
        for (int j = 1; j <= readLen; ++j) {
            S[j] = j == 1 ? go : S[j - 1] + ge;
            if (codes) B[j] = encodeTrace(-j, false);
        }
        for (int i = 1; i <= refLen; ++i) {
            S[i * W] = i == 1 ? go : S[(i - 1) * W] + ge;
            if (codes) B[i * W] = encodeTrace(i, false);
        }
    }
    // V[j] is the best score of a path ending in a deletion at column j, and VL[j] that deletion's
    // length. They are kept per column because such a gap runs down the rows; Z and ZL do the same
    // along one row. kGapStart makes the first comparison choose opening a gap.
    std::vector<int32_t> V(W, kGapStart), VL(W, 0);
    for (int i = 1; i <= refLen; ++i) {
        int32_t* Si = S + i * W;
        const int32_t* Sp = S + (i - 1) * W;
        int32_t* Bi = B + i * W;
        int32_t Z = kGapStart, ZL = 0;
        const char r = ref[i - 1];
        for (int j = 1; j <= readLen; ++j) {
            const int32_t diag = Sp[j - 1] + pair(r, read[j - 1]);
            int32_t open = Sp[j] + go, ext = V[j] + ge;
            // Opening must be strictly better, so on a tie the gap grows and the stored length is
            // the longest one with that score.
            if (open > ext) {
                V[j] = open;
                VL[j] = 1;
            } else {
                V[j] = ext;
                ++VL[j];
            }
            open = Si[j - 1] + go;
            ext = Z + ge;
            if (open > ext) {
                Z = open;
                ZL = 1;
            } else {
                Z = ext;
                ++ZL;
            }
            const int32_t down = V[j], right = Z;
            int32_t val;
            // The order of these tests is the tie rule: the diagonal beats equal gaps, and an
            // insertion beats an equal deletion. The tracebacks that work from scores test in the
            // same order, so changing it here alone would make cigars differ.
            if (diag >= down && diag >= right) {
                val = diag;
                Bi[j] = encodeTrace(0, marked && diag == (down > right ? down : right));
            } else if (right >= down) {
                val = right;
                Bi[j] = encodeTrace(-ZL, marked);
            } else {
                val = down;
                Bi[j] = encodeTrace(VL[j], false);
            }
            // Only the stored score is floored. The code in B and the gap states V and Z keep
            // their unfloored choice, while later cells open gaps and extend diagonals from the
            // floored value.
            Si[j] = clamp && val < 0 ? 0 : val;
        }
    }
}

// Ends every traceback: the run in progress, the strategy's treatment of what is left of the
// read and reference before the stop cell, then the reversal. Returns the offset.
int32_t finishTrace(RunCollector& rc, int r, int c, int strategy) {
    // The open run must be written before the clip or gap below, since runs are appended from the
    // alignment's end towards its start.
    rc.flush();
    int32_t offset;
    switch (strategy) {
        case SOFTCLIP:
        case LOCAL:
            appendRun(rc.cigar, RUN_S, c);
            offset = r;
            break;
        case ABSORB:
            // Read letters before the reference start count as matches hanging over its edge.
            appendRun(rc.cigar, RUN_M, c);
            // Stopping at r = 0 with c = 3 appends 3M and gives offset -3: the read begins three
            // letters before the reference.
            offset = r - c;
            break;
        default:
            // The walks that finish here ended on the border, so at most one of r and c is above
            // zero and a single gap reaches the corner.
            if (r > 0)
                appendRun(rc.cigar, RUN_D, r);
            else
                appendRun(rc.cigar, RUN_I, c);
            offset = 0;
            break;
    }
    // The whole array is reversed, so the cigar has to be empty when a traceback starts; words
    // already in it would be moved to the other end.
    std::reverse(rc.cigar.begin(), rc.cigar.end());
    return offset;
}

}  // namespace

void fillBacktrack(int32_t* S, int32_t* B, const char* reference, int refLen, const char* read,
                   int readLen, const SWParameters& p, int strategy, FillKind kind,
                   const char* alphabet, int alphabetLen) {
    // The scorer is a template argument, so the choice is made once and not per cell. The alphabet
    // is read for FillKind::Alphabet only.
    if (kind == FillKind::Alphabet) {
        fillWith(S, B, reference, refLen, read, readLen, p, strategy, kind,
                 AlphabetScore(p, alphabet, alphabetLen));
    } else {
        fillWith(S, B, reference, refLen, read, readLen, p, strategy, kind,
                 PlainScore{p.match, p.mismatch});
    }
}

EndCell findEndCell(const int32_t* S, size_t stride, int refLen, int readLen, int strategy,
                    bool wholeMatrixLocal) {
    auto at = [&](int i, int j) { return S[static_cast<size_t>(i) * stride + j]; };
    EndCell e{refLen, readLen, at(refLen, readLen), 0};
    if (strategy == GLOBAL) return e;
    // Breaks score ties towards the main diagonal. With refLen 10 and readLen 6, a current choice
    // at (0, 6) is 6 off and a tied cell (10, 5) is 5 off, so the latter wins. It reads e by
    // reference and so compares with the latest choice.
    auto closer = [&](int column) {
        return std::abs(refLen - column) < std::abs(e.row - e.column);
    };
    if (strategy == LOCAL && wholeMatrixLocal) {
        int64_t best = INT64_C(-2147483648);
        for (int i = 0; i <= refLen; ++i) {
            for (int j = 0; j <= readLen; ++j) {
                const int32_t v = at(i, j);
                if (v > best || (v == best && closer(j))) {
                    best = v;
                    e = EndCell{i, j, v, 0};
                }
            }
        }
        e.trailing = readLen - e.column;
        return e;
    }
    e = EndCell{0, readLen, at(0, readLen), 0};
    for (int i = 1; i <= refLen; ++i) {
        // With >=, the lowest row wins among equal scores in the last column. alignExactOccurrence
        // relies on this when it reports the last occurrence.
        if (at(i, readLen) >= e.score) e = EndCell{i, readLen, at(i, readLen), 0};
    }
    // SEMIGLOBAL must use the whole read, so it stays in the last column. The others, LOCAL
    // without the whole-matrix scan included, may also end in the last row and leave readLen - j
    // letters over.
    if (strategy != SEMIGLOBAL) {
        for (int j = 0; j <= readLen; ++j) {
            const int32_t v = at(refLen, j);
            if (v > e.score || (v == e.score && closer(j)))
                e = EndCell{refLen, j, v, readLen - j};
        }
    }
    return e;
}

void tracebackBacktrack(SWResult* result, const int32_t* S, const int32_t* B, int refLen,
                        int readLen, int strategy, const EndCell& end) {
    (void)refLen;
    const size_t W = static_cast<size_t>(readLen) + 1;
    RunCollector rc{*result->cigar};
    if (strategy == SOFTCLIP || strategy == LOCAL) appendRun(rc.cigar, RUN_S, end.trailing);
    // The collector starts with kind RUN_M, so the leftover letters become matches and join the
    // first diagonal steps in one run.
    if (strategy == ABSORB) rc.len = end.trailing;
    // An end cell on the border takes no step: the finish clips or gaps what is left.
    int r = end.row, c = end.column;
    while (r > 0 && c > 0) {
        // A local alignment starts where the score is zero; the read letters still left are then
        // clipped and r becomes the offset.
        if (strategy == LOCAL && S[r * W + c] == 0) break;
        const int32_t code = traceCode(B[r * W + c]);
        // A gap code holds the full length, so the walk jumps over the whole gap. The cells in
        // between may hold codes of other paths and must not be consulted.
        if (code > 0) {
            rc.step(RUN_D, code);
            r -= code;
        } else if (code < 0) {
            rc.step(RUN_I, -code);
            c += code;
        } else {
            rc.step(RUN_M, 1);
            --r;
            --c;
        }
    }
    result->offset = finishTrace(rc, r, c, strategy);
}

void tracebackMarked(SWResult* result, const int32_t* B, int refLen, int readLen, int strategy,
                     const EndCell& end) {
    (void)refLen;
    const size_t W = static_cast<size_t>(readLen) + 1;
    RunCollector rc{*result->cigar};
    if (strategy == SOFTCLIP)
        appendRun(rc.cigar, RUN_S, end.trailing);
    else
        rc.len = end.trailing;
    // LOCAL has no rule of its own here: it finishes like GLOBAL.
    const int finish = strategy == LOCAL ? GLOBAL : strategy;
    int r = end.row, c = end.column;
    while (r > 0 && c > 0) {
        const int32_t b = B[r * W + c];
        // The mark is only ever set here, so the caller has to clear it before the call. Only
        // cells the walk lands on count; ties elsewhere in the matrix do not.
        if (traceTie(b)) result->tieMark = 1;
        const int32_t code = traceCode(b);
        if (code > 0) {
            rc.step(RUN_D, code);
            r -= code;
        } else if (code < 0) {
            rc.step(RUN_I, -code);
            c += code;
        } else {
            rc.step(RUN_M, 1);
            --r;
            --c;
        }
    }
    result->offset = finishTrace(rc, r, c, finish);
}

int32_t ProfileScore::operator()(char refLetter, char readLetter) const {
    char l;
    switch (refLetter) {
        case 'A': case 'C': case 'G': case 'T': l = refLetter; break;
        default: l = 'N'; break;
    }
    // A read 'N' matches a reference 'R', while a read 'R' does not. The score must equal the one
    // used in the fill, or the diagonal test of the tracebacks would miss true diagonal steps.
    return l == readLetter ? p->match : p->mismatch;
}

void tracebackThreeMatrix(SWResult* result, const int32_t* H, const int32_t* E, const int32_t* F,
                          size_t W, const char* reference, const char* read,
                          const SWParameters& p, int refLen, int readLen, int strategy,
                          const EndCell& end) {
    (void)refLen;
    (void)readLen;
    const ProfileScore pair{&p};
    RunCollector rc{*result->cigar};
    if (strategy == SOFTCLIP || strategy == LOCAL) appendRun(rc.cigar, RUN_S, end.trailing);
    if (strategy == ABSORB) rc.len = end.trailing;
    int r = end.row, c = end.column;
    while (r > 0 && c > 0) {
        const size_t at = r * W + c;
        const int32_t h = H[at];
        // The test needs the exact, unfloored sums of the fill, since a step is recognised by
        // equality alone.
        if (h == H[at - W - 1] + pair(reference[r - 1], read[c - 1])) {
            rc.step(RUN_M, 1);
            --r;
            --c;
        } else if (h == F[at]) {
            // The longest gap the values allow, as the backtrack fill's tie-extends rule.
            int L = 1;
            while (L < c && F[at - L] == h - static_cast<int32_t>(L) * p.gapExtend) ++L;
            // Going back one letter inside a gap removes one gapExtend. With gapExtend -11, h =
            // 500 and F values 511 and 530 to the left, 511 fits but 530 is not 522, so L is 2.
            rc.step(RUN_I, L);
            c -= L;
        } else {
            // Neither the diagonal nor F gave h, so it came from E; this is concluded without a
            // test.
            int L = 1;
            while (L < r && E[at - L * W] == h - static_cast<int32_t>(L) * p.gapExtend) ++L;
            rc.step(RUN_D, L);
            r -= L;
        }
    }
    result->offset = finishTrace(rc, r, c, strategy);
}

void tracebackAffine(SWResult* result, const int32_t* H, size_t W, const char* reference,
                     const char* read, const SWParameters& p, int strategy, const EndCell& end,
                     int32_t* fRow, int32_t* eColumn) {
    const ProfileScore pair{&p};
    const int32_t go = p.gapOpen, ge = p.gapExtend;
    RunCollector rc{*result->cigar};
    if (strategy == SOFTCLIP || strategy == LOCAL) appendRun(rc.cigar, RUN_S, end.trailing);
    if (strategy == ABSORB) rc.len = end.trailing;
    // fRow holds F of row fRowOf up to the column where the walk entered that row; the walk only
    // moves up and left, so those values serve every later step in the row.
    int fRowOf = -1;
    int r = end.row, c = end.column;
    while (r > 0 && c > 0) {
        const size_t at = r * W + c;
        const int32_t h = H[at];
        if (h == H[at - W - 1] + pair(reference[r - 1], read[c - 1])) {
            rc.step(RUN_M, 1);
            --r;
            --c;
            continue;
        }
        if (fRowOf != r) {
            const int32_t* Hr = H + r * W;
            int32_t f = kGapStart;
            // f is stored before column x is added to it, so fRow[x] depends only on cells to the
            // left of x, as an insertion ending at x requires.
            for (int x = 0; x <= c; ++x) {
                fRow[x] = f;
                f = std::max(Hr[x] + go, f + ge);
            }
            fRowOf = r;
        }
        if (h == fRow[c]) {
            // The longest gap the values allow, as the backtrack fill's tie-extends rule.
            int L = 1;
            while (L < c && fRow[c - L] == h - static_cast<int32_t>(L) * ge) ++L;
            rc.step(RUN_I, L);
            c -= L;
        } else {
            // Rebuilt for every deletion from row 0 down, because the column differs each time. It
            // can stop before row r: E(r, c) is already known to be h.
            int32_t e = kGapStart;
            for (int i = 0; i < r; ++i) {
                eColumn[i] = e;
                e = std::max(H[i * W + c] + go, e + ge);
            }
            // eColumn[i] is now E(i, c) for rows 0..r-1.
            int L = 1;
            while (L < r && eColumn[r - L] == h - static_cast<int32_t>(L) * ge) ++L;
            rc.step(RUN_D, L);
            r -= L;
        }
    }
    result->offset = finishTrace(rc, r, c, strategy);
}

}  // namespace SMITHWATERMAN
