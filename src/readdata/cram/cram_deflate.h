// Gzip compression of CRAM blocks. Containers are compressed many blocks at a time, several
// methods per block while the methods are compared; setting up a zlib stream (about 400 kB of
// tables, allocated and cleared) then costs as much as compressing a small block. Each thread
// therefore keeps its streams, one per level and strategy, and resets them between blocks, which
// gives the same bytes as a fresh stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Gzip wrapper (window bits 31), memory level 9, `level` and zlib `strategy`, into a buffer of
// max(n x 1.3, 4096) bytes; `out` gets exactly the compressed bytes. false after printing zlib's
// message (also when the result does not fit).
bool cram_deflate(const uint8_t* in, size_t n, int level, int strategy, std::vector<uint8_t>& out);
