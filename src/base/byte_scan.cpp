#include "base/byte_scan.h"

#include <cstdint>
#include <cstring>

size_t first_difference(const char* a, const char* b, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (const uint64_t d = x ^ y) {
            // The lowest differing byte is the first in memory on a little-endian machine.
            static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
            return i + (size_t)(__builtin_ctzll(d) >> 3);
        }
    }
    for (; i < n; i++)
        if (a[i] != b[i]) return i;
    return n;
}
