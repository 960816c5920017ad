// Table lookups of the quality rewrite, one pass per read.

#include "algo/qcal/qual_lookup.h"

namespace qcal {

namespace {

// Locals only: a store through a byte pointer could alias anything, and the compiler would then
// load the cube's fields again for every base.
struct Cursor {
    const uint8_t* cube;
    uint8_t outside;
    int lo;
    unsigned span;
    bool anyLevel;
    size_t block;

    explicit Cursor(const QualCube& c)
        : cube(c.table + 1), outside(c.table[0]), lo(c.lo), span((unsigned)(c.hi - c.lo)), anyLevel(c.hi >= c.lo),
          block(c.block) {}

    uint8_t at(int v, size_t key) const {
        const unsigned q = (unsigned)(v - lo);
        return anyLevel && q <= span ? cube[q * block + key] : outside;
    }
};

}  // namespace

void applyQualCube(const QualCube& c, uint8_t* arr, int len, int minQual, const int* ctx, const int* cyc,
                   size_t row) {
    const Cursor k(c);
    for (int j = 0; j < len; ++j) {
        const int v = arr[j];
        if (v < minQual) continue;
        arr[j] = k.at(v, row * (size_t)ctx[j] + (size_t)cyc[j]);
    }
}

void applyQualCubePair(const QualCube& a, uint8_t* arrA, const QualCube& b, uint8_t* arrB, int len, int minQual,
                       const int* ctx, const int* cyc, size_t row) {
    if (!arrA || !arrB) {
        if (arrA) applyQualCube(a, arrA, len, minQual, ctx, cyc, row);
        if (arrB) applyQualCube(b, arrB, len, minQual, ctx, cyc, row);
        return;
    }
    const Cursor ka(a), kb(b);
    for (int j = 0; j < len; ++j) {
        const size_t key = row * (size_t)ctx[j] + (size_t)cyc[j];
        const int va = arrA[j], vb = arrB[j];
        if (va >= minQual) arrA[j] = ka.at(va, key);
        if (vb >= minQual) arrB[j] = kb.at(vb, key);
    }
}

}  // namespace qcal
