#include "readdata/bam/bam_seq_pack.h"

#include "readdata/bam/bam_record.h"

namespace {

struct PackTable {
    uint8_t code[256] = {};
    constexpr PackTable() {
        for (int i = 0; i < 16; i++) code[(unsigned char)BAM_NT16_STR[i]] = (uint8_t)i;
    }
};
constexpr PackTable kPack;

using PackFn = void (*)(uint8_t*, const char*, int);

PackFn chosenEngine() {
    return packBasesAvx2Usable() ? packBasesAvx2 : packBasesScalar;
}

}  // namespace

void packBasesScalar(uint8_t* out, const char* text, int n) {
    const uint8_t* t = kPack.code;
    int i = 0;
    for (; i + 1 < n; i += 2) out[i >> 1] = (uint8_t)(t[(unsigned char)text[i]] << 4 | t[(unsigned char)text[i + 1]]);
    if (i < n) out[i >> 1] = (uint8_t)(t[(unsigned char)text[i]] << 4);
}

bool packBasesAvx2Usable() {
    static const bool usable = __builtin_cpu_supports("avx2");
    return usable;
}

void packBases(uint8_t* out, const char* text, int n) {
    static const PackFn engine = chosenEngine();
    engine(out, text, n);
}
