// Two context-key lengths in one rolling pass.

#include "algo/qcal/context_key_pair.h"

#include <cstdint>

#include "algo/qcal/align_qual_base.h"

namespace qcal {

void makeContextKeyPair(const char* bases, int len, int kA, int kB, int first, int count, bool reverse, int* keysA,
                        int* keysB) {
    // Outside the plain case (both lengths at least 1, a valid region) the single-length rule holds.
    if (kA <= 0 || kB <= 0 || kA > 8 || kB > 8 || first < 0 || count < 0 || first + count > len) {
        makeContextKeys(bases, len, kA, 1 << (2 * kA), first, count, reverse, keysA);
        makeContextKeys(bases, len, kB, 1 << (2 * kB), first, count, reverse, keysB);
        return;
    }
    const bool aLong = kA >= kB;
    const int kL = aLong ? kA : kB, kS = aLong ? kB : kA;
    int* longKeys = aLong ? keysA : keysB;
    int* shortKeys = aLong ? keysB : keysA;
    const int noL = 1 << (2 * kL), noS = 1 << (2 * kS);
    for (int i = 0; i < len; ++i) {
        longKeys[i] = noL;
        shortKeys[i] = noS;
    }
    // makeContextKeys gives a region shorter than k no context at all.
    if (count < kS) return;
    const bool longToo = count >= kL;
    const uint8_t* code = baseIndexTable();
    const uint8_t* comp = complementTable();
    const int mask = noL - 1, top = 2 * (kL - 1), drop = 2 * (kL - kS);
    const int end = first + count;
    const int step = reverse ? -1 : 1;
    int key = 0, valid = 0;  // valid: ACGT bases in a row ending at i (in sequencing order)
    for (int n = 0, i = reverse ? end - 1 : first; n < count; ++n, i += step) {
        const uint8_t b = (uint8_t)bases[i];
        if (code[b] > 3) {
            valid = 0;
            key = 0;
            continue;
        }
        const int c = reverse ? code[comp[b]] : code[b];
        key = ((key >> 2) | (c << top)) & mask;
        ++valid;
        if (valid >= kS) shortKeys[i] = key >> drop;
        if (longToo && valid >= kL) longKeys[i] = key;
    }
}

}  // namespace qcal
