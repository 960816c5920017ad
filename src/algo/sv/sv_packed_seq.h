// Packed base sequences of the structural-variant stages. Breakpoint records are compared with
// each other millions of times, so their bases stay packed two bits per base (A 0, C 1, G 2, T 3)
// in 64-bit words, base j of a sequence in word j / 32 at bits 2 (j mod 32) and up: the first base
// of a word sits in its lowest bits and the bits past the last base are zero. A packed array
// carries no length; its owner keeps the length and, where the sequence does not start at the
// first bit, the index of its first base (the base offset).
//
// Words come from one SeqWordPool per run; whole words are reverse-complemented through a
// 65,536-entry table of eight-base groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using BASE_BIN_TYPE = uint64_t;
inline constexpr unsigned BASE_PER_DATA = 32;

// Words that hold n bases: ceil(n / 32), 0 for none.
inline size_t packedWordCount(size_t n) { return ((n + 3) / 4 + 7) / 8; }

// Hands out zero-filled runs of words from blocks that live as long as the pool. A request that
// no longer fits the last block opens a new one of max(n, blockSize) words; the rest of the old
// block is not used again.
class SeqWordPool {
public:
    static constexpr uint64_t kBlockWords = 131072;  // 1 MiB

    explicit SeqWordPool(uint64_t blockSize = kBlockWords) : used(blockSize), blockSize(blockSize) {}
    SeqWordPool(const SeqWordPool&) = delete;
    SeqWordPool& operator=(const SeqWordPool&) = delete;

    // n zeroed words; null for n = 0 (an empty sequence takes nothing).
    BASE_BIN_TYPE* take(uint64_t n);
    size_t blockCount() const { return blocks.size(); }
    uint64_t blockWords(size_t i) const { return sizes[i]; }
    uint64_t usedWords() const { return used; }

private:
    std::vector<std::unique_ptr<BASE_BIN_TYPE[]>> blocks;
    std::vector<uint64_t> sizes;
    uint64_t used;
    uint64_t blockSize;
};

// Fills the 65,536 entries of a reverse-complement table: entry w holds the eight bases of w
// reversed and complemented (its base k is 3 - base 7-k of w).
void MakeRevCompTable(uint16_t* table);
// The process's table, built once on first use and read-only afterwards.
const uint16_t* revCompTable();
// Reverse complement of 32 packed bases.
BASE_BIN_TYPE reverseComplementWord(BASE_BIN_TYPE x);
// Reverse-complements nWords words: word i's result goes to out[nWords - 1 - i]. A sequence of n
// bases then starts at base 32 nWords - n of out (the pad). in and out must not overlap.
void reverseComplementWords(const BASE_BIN_TYPE* in, size_t nWords, BASE_BIN_TYPE* out);

// The 2-bit code of base index of a packed sequence.
inline unsigned baseCode(const BASE_BIN_TYPE* words, uint64_t index) {
    return (unsigned)(words[index / BASE_PER_DATA] >> (2 * (index % BASE_PER_DATA))) & 3u;
}
// The base at index as a letter: "ACGT"[code] for side 'L', its complement for any other side.
char baseAt(const BASE_BIN_TYPE* words, uint64_t index, char side);
// n letters from base 32 w + s on.
std::string decodeBases(const BASE_BIN_TYPE* words, uint64_t w, unsigned s, uint64_t n);

// c <= 32 bases from base index idx on as one value, first base in the low bits. Reads the word
// after idx's only when the bases reach into it.
uint64_t packedBases(const BASE_BIN_TYPE* words, uint64_t idx, unsigned c);

// A->T, C->G, G->C, T->A, N->N; anything else prints "unrecognized base " and gives 'N'.
char complementBase(char c);
// A new NUL-terminated reverse complement of len characters (other characters than ACGTN are
// copied after the same message); the caller owns the array.
std::unique_ptr<char[]> reverseComplementChars(const char* text, int len);
std::string reverseComplement(const std::string& s);

// True when a and b differ with b laid at shift against a: a[startA ..] against b[startB ..] over
// len = min(|a| - startA, |b| - startB) characters, startA = max(shift, 0), startB = max(-shift, 0).
// A negative len differs.
bool compareAtShift(const std::string& a, const std::string& b, int shift, unsigned& startA, unsigned& startB,
                    int& len);

// The bases between a boundary and a seed centre: when limit > 0 and m = start + matchLen -
// boundary > 0, the min(limit, m) bases from baseOffset + boundary on, reverse-complemented into
// out1 when rc1 and into out2 when rc2; both empty otherwise.
void extractJunctionSeq(int limit, const BASE_BIN_TYPE* words, int start, int boundary, int matchLen, bool rc1,
                        bool rc2, std::string& out1, std::string& out2, uint64_t baseOffset);

// Leading positions k = 0, 1, ... (at most n) at which base off1 + p1 + k of s1 equals base p2 + k
// of s2; 0 when n <= 0. 32 bases per step.
unsigned forwardMatchLength(const BASE_BIN_TYPE* s1, size_t off1, unsigned p1, const BASE_BIN_TYPE* s2, unsigned p2,
                            int n);
// The same walking down: base off1 + p1 - k of s1 against base p2 - k of s2. Never reads before
// the first base of either sequence.
unsigned backwardMatchLength(const BASE_BIN_TYPE* s1, size_t off1, unsigned p1, const BASE_BIN_TYPE* s2, unsigned p2,
                             int n);

// The overlap test of two packed sequences around a breakpoint. seq2's base j faces seq1's base
// j + shift (seq1 read from base off1 of its words); bp1 and bp2 are the breakpoints in seq1 and
// seq2; minFlank the matching bases wanted on each side of bp2; minOverlap the overlap and match
// length wanted. False when accepted (with fwdLen and bwdLen set), true when rejected. Any
// overlap length is handled, also one shorter than a word.
bool checkPartialMatch2(const BASE_BIN_TYPE* seq1, size_t len1, size_t off1, const BASE_BIN_TYPE* seq2, size_t len2,
                        int shift, unsigned& start1, unsigned& start2, int& overlapLen, unsigned minOverlap,
                        unsigned bp1, unsigned bp2, unsigned minFlank, unsigned& fwdLen, unsigned& bwdLen);
