// Small helpers shared by the byte-stream handles and the record readers built on them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

// Little-endian fields (BGZF headers and trailers, BAM records), whatever the host's byte order;
// compilers turn these into single loads and stores.
inline uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

// Guards the adding of a duplicate handle's counters into those of the handle it came from (the
// statistics dumps of BGZF and BAM handles).
inline std::mutex& ioStatsMutex() {
    static std::mutex m;
    return m;
}

// Internal invariants of the handles, checked in release builds too: past a broken one the
// handle would hand out or write wrong bytes.
[[noreturn]] inline void ioAssertFail(const char* text, const char* file, int line) {
    fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, text);
    abort();
}
#define IO_ASSERT(c) ((c) ? (void)0 : ioAssertFail(#c, __FILE__, __LINE__))
