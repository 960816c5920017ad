// Gzip compression of CRAM blocks. Containers are compressed many blocks at a time, several
// methods per block while the methods are compared; setting up a zlib stream (about 400 kB of
// tables, allocated and cleared) then costs as much as compressing a small block. Each thread
// therefore keeps its streams, one per level and strategy, and resets them between blocks, which
// gives the same bytes as a fresh stream.
//
// Which deflate writes the stream: Fast, the default, compresses with libdeflate, which at level 5
// is three times as fast as zlib on quality scores and twice on read names, with results within a
// few percent of zlib's sizes (as BGZF blocks are written). A block's method is chosen by comparing
// its gzip size with the other methods' on every part's first container, so that first container
// is mostly spent in gzip. zlib's run-length strategy has no libdeflate counterpart: run-length
// streams always come from zlib. Either way the block is a standard gzip stream that any reader
// inflates. Zlib writes every stream with zlib (tests and benchmarks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum class CramDeflateCodec { Fast, Zlib };
void cram_deflate_set_codec(CramDeflateCodec codec);
CramDeflateCodec cram_deflate_codec();

// A gzip stream of the n bytes at `level` (and, with zlib, window bits 31, memory level 9 and zlib
// `strategy`), into a buffer of max(n x 1.3, 4096) bytes; `out` gets exactly the compressed bytes.
// false after printing a message (also when the result does not fit).
bool cram_deflate(const uint8_t* in, size_t n, int level, int strategy, std::vector<uint8_t>& out);
