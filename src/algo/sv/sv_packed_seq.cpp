/*
 * Allocates, compares and reverse-complements sequences held at two bits per base, with some
 * letter-string counterparts. Functions that read packed words get bare pointers and check no
 * array length, so callers must pass indexes that lie inside. Comparison rests on packedBases,
 * which aligns up to 32 bases from any index; the forward and backward match lengths XOR two such
 * values, and checkPartialMatch2 runs both from one breakpoint to judge an overlap. Apart from
 * each pool's blocks, the only state kept between calls is the reverse-complement table.
 */
#include "algo/sv/sv_packed_seq.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

BASE_BIN_TYPE* SeqWordPool::take(uint64_t n) {
    if (n == 0) return nullptr;
    // used starts equal to blockSize, so the first request opens a block. The comparison is
    // strict: with blockSize 100 and used 60, 39 words fit and 40 open a new block.
    if (used + n < blockSize && !blocks.empty()) {
        BASE_BIN_TYPE* p = blocks.back().get() + used;
        used += n;
        return p;
    }
    const uint64_t size = std::max(n, blockSize);
    blocks.push_back(std::make_unique<BASE_BIN_TYPE[]>(size));  // value-initialised: zeroed
    sizes.push_back(size);
    used = n;
    return blocks.back().get();
}

void MakeRevCompTable(uint16_t* table) {
    for (unsigned w = 0; w < 65536; ++w) {
        unsigned r = 0;
        // Base 7-k of w lands in slot k, and 3 minus its code complements it. Example: w = 1 is
        // CAAAAAAA and gives 0xBFFF, which is TTTTTTTG.
        for (unsigned k = 0; k < 8; ++k) r |= (3u - ((w >> (2 * (7 - k))) & 3u)) << (2 * k);
        table[w] = (uint16_t)r;
    }
}

const uint16_t* revCompTable() {
    static const std::unique_ptr<uint16_t[]> table = [] {
        auto t = std::make_unique<uint16_t[]>(65536);
        MakeRevCompTable(t.get());
        return t;
    }();
    return table.get();
}

BASE_BIN_TYPE reverseComplementWord(BASE_BIN_TYPE x) {
    const uint16_t* t = revCompTable();
    return (BASE_BIN_TYPE)t[(x >> 48) & 0xffff] | (BASE_BIN_TYPE)t[(x >> 32) & 0xffff] << 16 |
           (BASE_BIN_TYPE)t[(x >> 16) & 0xffff] << 32 | (BASE_BIN_TYPE)t[x & 0xffff] << 48;
}

void reverseComplementWords(const BASE_BIN_TYPE* in, size_t nWords, BASE_BIN_TYPE* out) {
    // Zero bits past the last base read as A and become T in front of the result: 40 bases in two
    // words come out behind 24 such T.
    for (size_t i = 0; i < nWords; ++i) out[nWords - 1 - i] = reverseComplementWord(in[i]);
}

char baseAt(const BASE_BIN_TYPE* words, uint64_t index, char side) {
    const unsigned code = baseCode(words, index);
    return "ACGT"[side == 'L' ? code : 3 - code];
}

std::string decodeBases(const BASE_BIN_TYPE* words, uint64_t w, unsigned s, uint64_t n) {
    std::string out(n, 'A');
    const uint64_t first = w * BASE_PER_DATA + s;
    for (uint64_t i = 0; i < n; ++i) out[i] = "ACGT"[baseCode(words, first + i)];
    return out;
}

char complementBase(char c) {
    switch (c) {
        case 'A': return 'T';
        case 'C': return 'G';
        case 'G': return 'C';
        case 'T': return 'A';
        case 'N': return 'N';
        default:
            std::fprintf(stderr, "unrecognized base %c\n", c);
            return 'N';
    }
}

std::unique_ptr<char[]> reverseComplementChars(const char* text, int len) {
    auto out = std::make_unique<char[]>((size_t)std::max(len, 0) + 1);
    for (int i = 0; i < len; ++i) {
        const char c = text[len - 1 - i];
        if (c == 'A' || c == 'C' || c == 'G' || c == 'T' || c == 'N') {
            out[i] = complementBase(c);
        } else {
            std::fprintf(stderr, "unrecognized base %c\n", c);
            out[i] = c;
        }
    }
    out[std::max(len, 0)] = 0;
    return out;
}

std::string reverseComplement(const std::string& s) {
    return std::string(reverseComplementChars(s.data(), (int)s.size()).get(), s.size());
}

bool compareAtShift(const std::string& a, const std::string& b, int shift, unsigned& startA, unsigned& startB,
                    int& len) {
    startA = (unsigned)std::max(shift, 0);
    startB = (unsigned)std::max(-shift, 0);
    // Signed: a shift past the end of either text leaves a negative overlap, which differs (in
    // unsigned arithmetic it wrapped to the other text's length and was read past the end).
    const long overlap = std::min((long)a.size() - (long)startA, (long)b.size() - (long)startB);
    len = (int)std::max(overlap, -1L);
    // An overlap of exactly 0 goes on to memcmp over no bytes and counts as equal, so a caller
    // that needs shared bases has to look at len.
    if (overlap < 0) return true;
    return std::memcmp(a.data() + startA, b.data() + startB, (size_t)len) != 0;
}

void extractJunctionSeq(int limit, const BASE_BIN_TYPE* words, int start, int boundary, int matchLen, bool rc1,
                        bool rc2, std::string& out1, std::string& out2, uint64_t baseOffset) {
    out1.clear();
    out2.clear();
    const int m = start + matchLen - boundary;
    if (limit <= 0 || m <= 0) return;
    const int n = std::min(limit, m);
    const uint64_t first = baseOffset + (uint64_t)boundary;
    const std::string s = decodeBases(words, first / BASE_PER_DATA, (unsigned)(first % BASE_PER_DATA), (uint64_t)n);
    const std::string rc = (rc1 || rc2) ? reverseComplement(s) : std::string();
    out1 = rc1 ? rc : s;
    out2 = rc2 ? rc : s;
}

uint64_t packedBases(const BASE_BIN_TYPE* s, uint64_t idx, unsigned c) {
    const uint64_t w = idx / BASE_PER_DATA;
    const unsigned slot = (unsigned)(idx % BASE_PER_DATA);
    uint64_t x = s[w] >> (2 * slot);
    // A run that crosses a word end takes its rest from the next word: slot 30 with c 4 puts two
    // bases in bits 0 to 3 and the next word's first two in bits 4 to 7. Slot 0 is excluded
    // because a shift by 64 is undefined; the mask below is skipped at c = 32 for the same reason.
    if (slot != 0 && slot + c > BASE_PER_DATA) x |= s[w + 1] << (64 - 2 * slot);
    if (c < BASE_PER_DATA) x &= (uint64_t(1) << (2 * c)) - 1;
    return x;
}

namespace {

inline uint64_t extractBases(const BASE_BIN_TYPE* s, uint64_t idx, unsigned c) { return packedBases(s, idx, c); }

}  // namespace

unsigned forwardMatchLength(const BASE_BIN_TYPE* s1, size_t off1, unsigned p1, const BASE_BIN_TYPE* s2, unsigned p2,
                            int n) {
    if (n <= 0) return 0;
    const uint64_t a = off1 + p1;
    for (unsigned k = 0; k < (unsigned)n; k += BASE_PER_DATA) {
        const unsigned c = std::min<unsigned>(BASE_PER_DATA, (unsigned)n - k);
        const uint64_t x = extractBases(s1, a + k, c) ^ extractBases(s2, (uint64_t)p2 + k, c);
        // Equal bases XOR to 00, so the lowest set bit marks the first difference; lowest bit 6 or
        // 7 means three bases matched in this step.
        if (x) return k + (unsigned)std::countr_zero(x) / 2;
    }
    return (unsigned)n;
}

unsigned backwardMatchLength(const BASE_BIN_TYPE* s1, size_t off1, unsigned p1, const BASE_BIN_TYPE* s2, unsigned p2,
                             int n) {
    if (n <= 0) return 0;
    const uint64_t a = off1 + p1, b = p2;
    // Position a has a + 1 bases at or below it; this cap keeps the index subtractions below from
    // wrapping under 0.
    const uint64_t limit = std::min<uint64_t>({(uint64_t)n, a + 1, b + 1});
    for (uint64_t k = 0; k < limit; k += BASE_PER_DATA) {
        const unsigned c = (unsigned)std::min<uint64_t>(BASE_PER_DATA, limit - k);
        const uint64_t x = extractBases(s1, a - k - c + 1, c) ^ extractBases(s2, b - k - c + 1, c);
        if (x) {
            // The chunk's highest slot is nearest the start of the walk, so the highest difference
            // counts. With c = 32 and highest set bit 57 the slot is 28, and 31 - 28 = 3 bases
            // matched.
            const unsigned highest = (unsigned)(63 - std::countl_zero(x)) / 2;
            return (unsigned)(k + (c - 1 - highest));
        }
    }
    return (unsigned)limit;
}

bool checkPartialMatch2(const BASE_BIN_TYPE* seq1, size_t len1, size_t off1, const BASE_BIN_TYPE* seq2, size_t len2,
                        int shift, unsigned& start1, unsigned& start2, int& overlapLen, unsigned minOverlap,
                        unsigned bp1, unsigned bp2, unsigned minFlank, unsigned& fwdLen, unsigned& bwdLen) {
    start1 = (unsigned)std::max(shift, 0);
    start2 = (unsigned)std::max(-shift, 0);
    overlapLen = (int)std::min<size_t>(len1 - start1, len2 - start2);
    // The unsigned subtraction above wraps when a start lies past its sequence's end; the start
    // tests reject that case. This return leaves fwdLen and bwdLen untouched.
    if (overlapLen < (int)minOverlap || start1 >= len1 || start2 >= len2) return true;
    // From here the overlap may be of any length: the word-wise extensions mask partial words.
    fwdLen = bwdLen = 0;
    const long l1 = (long)len1, l2 = (long)len2;
    long p1, p2, n;
    // The forward walk starts at bp2 and the seq1 base facing it, or at seq1's first base when bp2
    // faces a place before it. Shift 5, bp2 40, len1 100 and len2 80 give p1 45, p2 40 and n =
    // min(40, 55) = 40.
    if ((long)shift + bp2 >= 1) {
        p1 = shift + (long)bp2;
        p2 = bp2;
        n = std::min(l2 - (long)bp2, l1 - p1);
    } else {
        p1 = 0;
        p2 = -(long)shift;
        n = std::min(l2 + shift, l1);
    }
    n = (int32_t)n;
    const unsigned fwd = n > 0 ? forwardMatchLength(seq1, off1, (unsigned)p1, seq2, (unsigned)p2, (int)n) : 0;
    fwdLen = fwd;
    const unsigned ov = (unsigned)overlapLen;
    if (n > 0 && fwd < (unsigned)n) {
        if (fwd < minFlank || bp2 < start2 + minFlank || bp2 + minFlank > start2 + ov) return true;
    }
    long q1, q2, m;
    // The backward walk starts one base below the forward one, or at seq1's last base when the
    // breakpoint faces a place beyond it; m counts the overlap bases from there down.
    if (p1 - 1 < l1) {
        q1 = p1 - 1;
        q2 = p2 - 1;
        m = (long)bp2 - (long)start2;
    } else {
        q1 = l1 - 1;
        q2 = p2 + l1 - p1 - 1;
        m = p2 + l1 - p1 - (long)start2;
    }
    const unsigned bwd =
        (m > 0 && q1 >= 0 && q2 >= 0) ? backwardMatchLength(seq1, off1, (unsigned)q1, seq2, (unsigned)q2, (int)m) : 0;
    bwdLen = bwd + 1;
    // The whole overlap matches, so no flank is demanded; the lengths run in seq1 from bp1 to the
    // overlap's ends, 0 where bp1 lies past that end.
    if (bwd + fwd == ov) {
        fwdLen = std::max(start1 + ov, bp1) - bp1;
        bwdLen = start1 <= bp1 ? bp1 - start1 : 0;
        return false;
    }
    if (bp2 >= start2 + minFlank && bp2 + minFlank <= start2 + ov && fwd >= minFlank && bwd + 1 > minFlank &&
        bwd + 1 + fwd >= minOverlap) {
        fwdLen = fwd;
        bwdLen = bwd + 1;
        return false;
    }
    return true;
}
