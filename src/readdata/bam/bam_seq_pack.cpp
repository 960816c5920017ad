/*
 * Converts base text to 4-bit codes and back through two lookup tables built at compile time.
 * packBases and unpackBases each choose an engine on their first call, by one cached processor
 * check, and pass every call on to it.
 */
#include "readdata/bam/bam_seq_pack.h"

#include <cstring>

namespace {

struct PackTable {
    uint8_t code[256] = {};
    constexpr PackTable() {
        for (int i = 0; i < 16; i++) code[(unsigned char)BAM_NT16_STR[i]] = (uint8_t)i;
    }
};
constexpr PackTable kPack;

// The two bases of each packed byte as characters, so that codes are unpacked a byte at a time.
struct BasePairs {
    char v[256][2];
    constexpr BasePairs() : v() {
        for (int i = 0; i < 256; i++) {
            v[i][0] = BAM_NT16_STR[i >> 4];
            v[i][1] = BAM_NT16_STR[i & 15];
        }
    }
};
constexpr BasePairs kBasePairs;

using PackFn = void (*)(uint8_t*, const char*, int);
using UnpackFn = void (*)(char*, const uint8_t*, int);

PackFn chosenPacker() { return packBasesAvx2Usable() ? packBasesAvx2 : packBasesScalar; }
UnpackFn chosenUnpacker() { return packBasesAvx2Usable() ? unpackBasesAvx2 : unpackBasesScalar; }

}  // namespace

void packBasesScalar(uint8_t* out, const char* text, int n) {
    const uint8_t* t = kPack.code;
    int i = 0;
    // Stops while a full pair is left. "ACG" gives 0x12 here (A 1, C 2), and the leftover G (4)
    // becomes 0x40 below.
    for (; i + 1 < n; i += 2) out[i >> 1] = (uint8_t)(t[(unsigned char)text[i]] << 4 | t[(unsigned char)text[i + 1]]);
    if (i < n) out[i >> 1] = (uint8_t)(t[(unsigned char)text[i]] << 4);
}

bool packBasesAvx2Usable() {
    static const bool usable = __builtin_cpu_supports("avx2");
    return usable;
}

void packBases(uint8_t* out, const char* text, int n) {
    static const PackFn engine = chosenPacker();
    engine(out, text, n);
}

void unpackBasesScalar(char* out, const uint8_t* codes, int n) {
    // Copies two characters per whole byte. For n = 3 and bytes 0x12 0x40 this writes "AC", and
    // the odd base then comes from the high half alone, giving 'G'.
    for (int i = 0; i < n / 2; i++) memcpy(out + 2 * i, kBasePairs.v[codes[i]], 2);
    if (n & 1) out[n - 1] = BAM_NT16_STR[codes[n / 2] >> 4];
}

void unpackBases(char* out, const uint8_t* codes, int n) {
    static const UnpackFn engine = chosenUnpacker();
    engine(out, codes, n);
}
