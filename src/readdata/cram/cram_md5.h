// MD5 (RFC 1321), incremental: the reference digests of slices and of @SQ lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CramMd5 {
public:
    CramMd5();
    void update(const void* data, size_t n);
    void final(uint8_t out[16]);
    static void digest(const void* data, size_t n, uint8_t out[16]);
    static std::string hex(const uint8_t d[16]);

private:
    void block(const uint8_t* p);
    uint32_t h[4];
    uint64_t total = 0;
    uint8_t buf[64];
    size_t used = 0;
};
