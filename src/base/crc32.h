// CRC-32 (ISO-HDLC, as in gzip, zlib and BGZF block trailers).
#pragma once

#include <cstddef>
#include <cstdint>

// Continues the CRC `crc` over `size` bytes; a fresh checksum starts from 0. Gives the same value
// as zlib's crc32(crc, data, size). Safe from any thread.
uint32_t crc32Update(uint32_t crc, const void* data, size_t size);
