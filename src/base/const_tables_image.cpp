/*
 * Builds one memory image of lookup tables, each in a double and a float version, at fixed byte
 * offsets within a caller's buffer of at least kImageBytes.
 */
#include "base/const_tables.h"

#include <cstring>

namespace const_tables {

void fillImage(uint8_t* image) {
    std::memset(image, 0, kImageBytes);
    auto* add = reinterpret_cast<double*>(image + kLog10AddOffset);
    auto* addFloat = reinterpret_cast<float*>(image + kLog10AddFloatOffset);
    for (int i = 0; i < kLog10AddEntries; ++i) {
        add[i] = log10AddEntry(i);
        addFloat[i] = static_cast<float>(add[i]);
    }
    auto* e = reinterpret_cast<double*>(image + kErrOffset);
    auto* ef = reinterpret_cast<float*>(image + kErrFloatOffset);
    for (int q = 0; q < kErrEntries; ++q) {
        e[q] = errEntry(q);
        // Taken from its own function, unlike the other float tables, which are narrowed from the
        // doubles just written.
        ef[q] = errEntryFloat(q);
    }
    auto* p = reinterpret_cast<double*>(image + kPairOffset);
    auto* pf = reinterpret_cast<float*>(image + kPairFloatOffset);
    pairEntries(p);
    for (int i = 0; i < kPairEntries; ++i) pf[i] = static_cast<float>(p[i]);
}

}  // namespace const_tables
