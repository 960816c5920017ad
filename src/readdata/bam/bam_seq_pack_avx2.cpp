// The base packing with AVX2, compiled for AVX2 function by function and called only after the
// processor check of packBases.
// own translation unit
#include <immintrin.h>

#include <cstring>

#include "readdata/bam/bam_seq_pack.h"

#define PACK_TARGET __attribute__((target("avx2")))

namespace {

// Every byte with a code lies in 0x40-0x5f ('=' codes 0 like the bytes without one), so a byte's
// code is one of two 16-entry shuffles by its low half, kept where its high half is 4 or 5.
PACK_TARGET inline __m256i codesOf(__m256i text) {
    const __m256i low = _mm256_and_si256(text, _mm256_set1_epi8(0x0f));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(text, 4), _mm256_set1_epi8(0x0f));
    // Codes of 0x40-0x4f (@ABCDEFGHIJKLMNO) and 0x50-0x5f (PQRSTUVWXYZ[\]^_).
    const __m256i codes4 = _mm256_setr_epi8(0, 1, 14, 2, 13, 0, 0, 4, 11, 0, 0, 12, 0, 3, 15, 0,
                                            0, 1, 14, 2, 13, 0, 0, 4, 11, 0, 0, 12, 0, 3, 15, 0);
    const __m256i codes5 = _mm256_setr_epi8(0, 0, 5, 6, 8, 0, 7, 9, 0, 10, 0, 0, 0, 0, 0, 0,
                                            0, 0, 5, 6, 8, 0, 7, 9, 0, 10, 0, 0, 0, 0, 0, 0);
    const __m256i in4 = _mm256_cmpeq_epi8(high, _mm256_set1_epi8(4));
    const __m256i in5 = _mm256_cmpeq_epi8(high, _mm256_set1_epi8(5));
    return _mm256_or_si256(_mm256_and_si256(_mm256_shuffle_epi8(codes4, low), in4),
                           _mm256_and_si256(_mm256_shuffle_epi8(codes5, low), in5));
}

// 32 codes into 16 bytes: first * 16 + second per pair, then the 16-bit sums narrowed in order.
PACK_TARGET inline __m128i pairsOf(__m256i codes) {
    const __m256i sums = _mm256_maddubs_epi16(codes, _mm256_set1_epi16(0x0110));
    const __m256i narrow = _mm256_packus_epi16(sums, sums);
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(narrow, 0x08));
}

}  // namespace

// 16 bytes of codes into their 32 characters: each half's character by one shuffle, then the
// high and low halves interleaved, the high (first) base first.
PACK_TARGET inline void unpack16(char* out, __m128i codes) {
    const __m128i chars = _mm_setr_epi8('=', 'A', 'C', 'M', 'G', 'R', 'S', 'V', 'T', 'W', 'Y', 'H', 'K', 'D', 'B', 'N');
    const __m128i low = _mm_and_si128(codes, _mm_set1_epi8(0x0f));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(codes, 4), _mm_set1_epi8(0x0f));
    const __m128i first = _mm_shuffle_epi8(chars, high), second = _mm_shuffle_epi8(chars, low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(first, second));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi8(first, second));
}

PACK_TARGET void unpackBasesAvx2(char* out, const uint8_t* codes, int n) {
    const int whole = n / 2;  // bytes holding two bases
    int b = 0;
    for (; b + 16 <= whole; b += 16)
        unpack16(out + 2 * b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + b)));
    if (b < whole) {
        if (whole >= 16) {
            // The last whole bytes again from 16 before their end: the characters written twice
            // come out the same.
            b = whole - 16;
            unpack16(out + 2 * b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + b)));
        } else {
            alignas(16) uint8_t in[16] = {};
            std::memcpy(in, codes, (size_t)whole);
            alignas(16) char text[32];
            unpack16(text, _mm_load_si128(reinterpret_cast<const __m128i*>(in)));
            std::memcpy(out, text, 2 * (size_t)whole);
        }
    }
    if (n & 1) unpackBasesScalar(out + n - 1, codes + whole, 1);
}

PACK_TARGET void packBasesAvx2(uint8_t* out, const char* text, int n) {
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i / 2), pairsOf(codesOf(t)));
    }
    if (i == n) return;
    if (n >= 32) {
        // The last step again over the final 32 bases from an even place: the bytes it packs
        // again come out the same, and an odd last base is left to pack on its own.
        const int from = (n - 32) & ~1;
        const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + from));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + from / 2), pairsOf(codesOf(t)));
        if (n & 1) packBasesScalar(out + (n - 1) / 2, text + n - 1, 1);
        return;
    }
    // The bases of a short text through a zeroed copy: a zero byte codes 0, which is also what an odd last
    // base leaves in its byte's low half.
    alignas(32) char rest[32] = {};
    const int left = n - i;
    std::memcpy(rest, text + i, (size_t)left);
    alignas(16) uint8_t packed[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(packed),
                    pairsOf(codesOf(_mm256_load_si256(reinterpret_cast<const __m256i*>(rest)))));
    std::memcpy(out + i / 2, packed, (size_t)(left + 1) / 2);
}
