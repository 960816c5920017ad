#pragma once
// The per-base lookups that rewrite a read's qualities from a built apply table.
//
// An apply table is a default byte followed by a cube indexed by (quality - lo, context, cycle
// slot). Insertion and deletion qualities share their context and cycle keys, so both are
// rewritten in one pass over the read: the key offset of a base is computed once and each array
// reads only its own cube.

#include <cstddef>
#include <cstdint>

namespace qcal {

// One built apply table of a read group and event.
struct QualCube {
    const uint8_t* table = nullptr;  // table[0] the default, then the cube
    int lo = 0, hi = -1;             // quality range of the cube (empty when hi < lo)
    size_t block = 0;                // bytes per quality: (contexts + 1) x cycle slots
};

// Every entry v >= minQual of arr[0..len) becomes the cube entry for (v, ctx[j], cyc[j]), or the
// default when v is outside the cube's range. `row` is the number of cycle slots.
void applyQualCube(const QualCube& cube, uint8_t* arr, int len, int minQual, const int* ctx, const int* cyc,
                   size_t row);

// The same for two arrays with the same keys (insertion and deletion qualities); either array may
// be null.
void applyQualCubePair(const QualCube& a, uint8_t* arrA, const QualCube& b, uint8_t* arrB, int len, int minQual,
                       const int* ctx, const int* cyc, size_t row);

}  // namespace qcal
