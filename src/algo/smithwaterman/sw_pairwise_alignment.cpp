#include "algo/smithwaterman/sw_pairwise_alignment.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "algo/smithwaterman/sw_matrix.h"
#include "algo/smithwaterman/sw_row_kernels.h"

namespace SMITHWATERMAN {

namespace {

constexpr char kProfileLetters[5] = {'A', 'C', 'G', 'T', 'N'};

// Letter kinds of placementShortcutApplies: A, C, G and T are 0.
constexpr unsigned kLetterN = 1, kOtherLetter = 2;
constexpr std::array<uint8_t, 256> kLetterKinds = [] {
    std::array<uint8_t, 256> t{};
    t.fill(kOtherLetter);
    for (char c : {'A', 'C', 'G', 'T'}) t[static_cast<uint8_t>(c)] = 0;
    t[static_cast<uint8_t>('N')] = kLetterN;
    return t;
}();

// The kinds of n letters or-ed together: sixteen letters at a time compared with A, C, G, T and
// N (a table look-up per letter was turned by the compiler into byte extractions through the
// stack), the last few through the table.
unsigned letterKinds(const char* s, int n) {
    const __m128i a = _mm_set1_epi8('A'), c = _mm_set1_epi8('C'), g = _mm_set1_epi8('G');
    const __m128i t = _mm_set1_epi8('T'), nLetter = _mm_set1_epi8('N');
    __m128i known = _mm_set1_epi8(-1), anyN = _mm_setzero_si128();
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
        const __m128i isN = _mm_cmpeq_epi8(v, nLetter);
        const __m128i base = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, c)),
                                          _mm_or_si128(_mm_cmpeq_epi8(v, g), _mm_cmpeq_epi8(v, t)));
        known = _mm_and_si128(known, _mm_or_si128(base, isN));
        anyN = _mm_or_si128(anyN, isN);
    }
    unsigned kinds = (_mm_movemask_epi8(known) != 0xffff ? kOtherLetter : 0) |
                     (_mm_movemask_epi8(anyN) != 0 ? kLetterN : 0);
    for (; x < n; ++x) kinds |= kLetterKinds[static_cast<uint8_t>(s[x])];
    return kinds;
}

// The score sets and pairs for which the placement shortcuts below can vouch for the fill's
// answer: every mismatch and every gap costs something (match > 0, mismatch < match,
// gapOpen < 0, gapExtend <= 0), and a read letter scores match against a reference letter
// exactly when the two bytes are equal. The profile scores reference letters other than A, C,
// G and T as 'N': so the read holds only A, C, G and T, or also 'N' (the padding of haplotypes)
// when the reference holds nothing but A, C, G, T and N.
bool placementShortcutApplies(const char* reference, int refLen, const char* read, int readLen,
                              const SWParameters& p) {
    if (p.match <= 0 || p.mismatch >= p.match || p.gapOpen >= 0 || p.gapExtend > 0 ||
        static_cast<int64_t>(readLen) * p.match > INT32_MAX)
        return false;
    const unsigned readKinds = letterKinds(read, readLen);
    if (readKinds & kOtherLetter) return false;
    return !(readKinds & kLetterN) || !(letterKinds(reference, refLen) & kOtherLetter);
}

// The last position where the word (n letters) occurs in the text (m letters), or -1. Only the
// positions whose first eight letters agree are compared whole.
int lastOccurrence(const char* text, int m, const char* word, int n) {
    if (n > m) return -1;
    if (n < 8) {
        const size_t at = std::string_view(text, static_cast<size_t>(m))
                              .rfind(std::string_view(word, static_cast<size_t>(n)));
        return at == std::string_view::npos ? -1 : static_cast<int>(at);
    }
    uint64_t head;
    std::memcpy(&head, word, 8);
    for (int at = m - n; at >= 0; --at) {
        uint64_t v;
        std::memcpy(&v, text + at, 8);
        if (v == head && std::memcmp(text + at + 8, word + 8, static_cast<size_t>(n - 8)) == 0) return at;
    }
    return -1;
}

// A read found letter for letter in the reference, aligned with SOFTCLIP (under
// placementShortcutApplies). No cell of the affine fill exceeds column·match (a column's letters
// score at most match each), and only an occurrence reaches it: the last column's best value is
// readLen·match exactly at the rows where an occurrence ends, the latest of which the end-cell
// rule takes; the last row's other cells stay below it; and the traceback's diagonal test holds
// on every cell of that occurrence, down to column 0. The result is therefore readLen M at the
// last occurrence, with no fill.
bool alignExactOccurrence(SWResult* result, const char* reference, int refLen, const char* read,
                          int readLen, const SWParameters& p) {
    const int start = lastOccurrence(reference, refLen, read, readLen);
    if (start < 0) return false;
    Cigar& cigar = *result->cigar;
    appendRun(cigar, RUN_M, readLen);
    std::reverse(cigar.begin(), cigar.end());
    result->offset = start;
    result->score = readLen * p.match;
    result->endRow = start + readLen;
    result->endColumn = readLen;
    return true;
}

// Unequal letters of a and b over n letters; counting stops as soon as it passes cap.
int countMismatches(const char* a, const char* b, int n, int64_t cap) {
    int mis = 0, x = 0;
    for (; x + 8 <= n; x += 8) {
        uint64_t u, v;
        std::memcpy(&u, a + x, 8);
        std::memcpy(&v, b + x, 8);
        if (u == v) continue;
        mis += nonzeroBytes(u ^ v);
        if (mis > cap) return mis;
    }
    for (; x < n; ++x)
        if (a[x] != b[x] && ++mis > cap) return mis;
    return mis;
}

// Letters from the start of a and b that are equal, and from their ends.
int commonPrefix(const char* a, const char* b, int n) {
    int x = 0;
    while (x < n && a[x] == b[x]) ++x;
    return x;
}
int commonSuffix(const char* a, const char* b, int n) {
    int x = 0;
    while (x < n && a[n - 1 - x] == b[n - 1 - x]) ++x;
    return x;
}

// A read that lies on one diagonal of the matrix better than anywhere else, typically a read
// with a sequencing error against its haplotype, aligned with SOFTCLIP (under
// placementShortcutApplies, after alignExactOccurrence found no occurrence).
//
// Why the answer is the fill's. Without a clamp, a path of the fill starts on the border (row 0:
// the read letters before it are clipped and it starts at reference letter 0; column 0: it
// starts with read letter 0 anywhere) and ends in the last column, or in the last row with the
// read's remaining letters clipped. Its score is readLen·match minus its deficit: match - mismatch
// per mismatch, match per clipped or inserted letter, and -gapOpen - (L-1)·gapExtend per gap of
// length L (at least g = -gapOpen). A path without gaps is a whole diagonal from border to
// border, so its deficit is counted here directly, for every diagonal. Let D be the smallest
// of them, reached on one diagonal only, with D < readLen·match (the empty alignment), D < 2g (a
// path with two gaps loses) and D < g + min(match - mismatch, match) (a path with one gap and
// anything else lost, an inserted letter included, loses). The only paths left that could reach
// D are those with one deletion and every read letter matched in between: both halves on
// diagonals inside the reference, the deletion after read letter x for some 0 < x < readLen (a
// deletion at either end would leave an occurrence, and there is none). They are looked for
// with every length whose cost is at most D; if one exists the fill decides.
// Otherwise the diagonal's path is the only path of the best score: its end cell holds the
// largest value of the last column and row, alone, so the end-cell rule takes it; and a cell on
// it holds exactly the score of the path up to there (more would make a better path), so the
// traceback's first choice, the diagonal, leads back along it to the border.
bool alignUniqueDiagonal(SWResult* result, const char* reference, int refLen, const char* read,
                         int readLen, const SWParameters& p) {
    // Every sum of the fill, and of the deficits here, far inside int32.
    const int64_t perLetter = static_cast<int64_t>(p.match) - p.mismatch - p.gapOpen - p.gapExtend;
    if ((static_cast<int64_t>(refLen) + readLen + 1) * perLetter >= (INT64_C(1) << 29)) return false;
    const int64_t dMismatch = static_cast<int64_t>(p.match) - p.mismatch, dClip = p.match;
    const int64_t g = -static_cast<int64_t>(p.gapOpen), ge = -static_cast<int64_t>(p.gapExtend);
    const int n = readLen;
    // Only deficits below every bound count; best falls to the smallest found.
    int64_t best = std::min({2 * g, g + std::min(dMismatch, dClip), n * dClip});
    int bestDiagonal = 0;
    bool found = false, tie = false;
    int64_t capUnclipped = best / dMismatch;  // mismatches allowed on a diagonal without clips
    // Most diagonals fail on the read's first eight letters already.
    uint64_t head = 0;
    if (n >= 8) std::memcpy(&head, read, 8);
    // Diagonal d puts read letter x against reference letter d + x. It clips max(0, -d) +
    // max(0, d - (refLen - n)) letters, at most best / dClip on the diagonals worth a look: those
    // of [-k, refLen - n + k].
    const int64_t k = best / dClip;
    const int dFirst = static_cast<int>(std::max<int64_t>(-(n - 1), -k));
    const int dEnd = static_cast<int>(std::min<int64_t>(refLen, static_cast<int64_t>(refLen) - n + k + 1));
    for (int d = dFirst; d < dEnd; ++d) {
        const int lead = d < 0 ? -d : 0;
        const int stop = std::min(n, refLen - d);
        const int64_t clip = dClip * (lead + n - stop);
        if (clip > best) continue;
        if (clip == 0 && n >= 8) {
            uint64_t v;
            std::memcpy(&v, reference + d, 8);
            if (nonzeroBytes(head ^ v) > capUnclipped) continue;
        }
        const int64_t cap = clip == 0 ? capUnclipped : (best - clip) / dMismatch;
        const int mis = countMismatches(read + lead, reference + d + lead, stop - lead, cap);
        if (mis > cap) continue;
        const int64_t deficit = clip + dMismatch * mis;
        if (deficit < best) {
            best = deficit;
            capUnclipped = best / dMismatch;
            bestDiagonal = d;
            found = true;
            tie = false;
        } else {
            tie = true;
        }
    }
    if (!found || tie) return false;
    if (best >= g) {
        // Deletions of L letters cost at most best for L <= longest.
        const int64_t longest = ge == 0 ? refLen : 1 + (best - g) / ge;
        // A deletion of l letters after read letter x, the read starting at reference letter
        // d: the first x letters match at d, the others at d + l, for some 1 <= x <= n - 1.
        // With P = min(n - 1, common prefix at d), that is P >= 1 and a common suffix at d + l
        // of at least n - P letters; the suffixes of every end e = d + l are counted once.
        const int ends = refLen - n;
        if (ends >= 1 && n >= 2) {
            std::vector<int> suffixAt(static_cast<size_t>(ends) + 1);
            for (int e = 1; e <= ends; ++e)
                suffixAt[static_cast<size_t>(e)] = commonSuffix(read, reference + e, n);
            for (int d = 0; d < ends; ++d) {
                const int P = std::min(n - 1, commonPrefix(read, reference + d, n));
                if (P == 0) continue;
                const int need = n - P;
                const int last = d + static_cast<int>(std::min<int64_t>(longest, ends - d));
                for (int e = d + 1; e <= last; ++e)
                    if (suffixAt[static_cast<size_t>(e)] >= need) return false;
            }
        }
    }
    const int d = bestDiagonal;
    const int lead = d < 0 ? -d : 0;
    const int stop = std::min(n, refLen - d);
    Cigar& cigar = *result->cigar;
    appendRun(cigar, RUN_S, n - stop);
    appendRun(cigar, RUN_M, stop - lead);
    appendRun(cigar, RUN_S, lead);
    std::reverse(cigar.begin(), cigar.end());
    result->offset = d + lead;
    result->score = static_cast<int32_t>(n * dClip - best);
    result->endRow = d + stop;
    result->endColumn = stop;
    return true;
}

}  // namespace

bool alignWithoutFill(SWResult* result, const char* reference, int refLen, const char* read,
                      int readLen, const SWParameters& p) {
    return placementShortcutApplies(reference, refLen, read, readLen, p) &&
           (alignExactOccurrence(result, reference, refLen, read, readLen, p) ||
            alignUniqueDiagonal(result, reference, refLen, read, readLen, p));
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
    // H, one row of E (each row's E replaces the one above), the five profiles, then the
    // traceback's row and column of scratch.
    const size_t required = (rows + 7) * W + rows + 4;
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
    int32_t* profiles = E + W;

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
    affineRows(H, E, 0, nullptr, W, profiles, reference, refLen, p, affineRowKernel(p, W));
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
    if (strategy == SOFTCLIP && alignWithoutFill(result, reference, refLen, read, readLen, p))
        return;
    size_t W = 0;
    int32_t* H = affineFill(reference, refLen, read, readLen, p, W);
    const EndCell end = findEndCell(H, W, refLen, readLen, strategy, false);
    result->score = end.score;
    result->endRow = end.row;
    result->endColumn = end.column;
    // The traceback's scratch follows the profiles (affineFill's layout).
    int32_t* fRow = H + (static_cast<size_t>(refLen) + 1 + 6) * W;
    tracebackAffine(result, H, W, reference, read, p, strategy, end, fRow, fRow + W);
}

}  // namespace SMITHWATERMAN
