// The static rANS block codec of CRAM 3.0, orders 0 and 1.
// Layout: order byte, compressed size - 9 (u32 LE), uncompressed size (u32 LE), the run-length
// coded frequency table(s), four interleaved 32-bit states, then the renormalisation bytes.
// Every function returns a malloc'ed buffer (the caller frees it) or null; decoders never read
// outside [in, in + inSize) nor write outside the buffer they return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

unsigned char* rans_compress_O0(const unsigned char* in, unsigned int inSize, unsigned int* outSize);
unsigned char* rans_compress_O1(const unsigned char* in, unsigned int inSize, unsigned int* outSize);
unsigned char* rans_uncompress_O0(const unsigned char* in, unsigned int inSize, unsigned int* outSize);
unsigned char* rans_uncompress_O1(const unsigned char* in, unsigned int inSize, unsigned int* outSize);
unsigned char* rans_compress_by_order(const unsigned char* in, unsigned int inSize, unsigned int* outSize,
                                      int order);
// The same bytes as rans_compress_by_order, put into out (its old content replaced, its capacity
// reused); false (out unspecified) for empty input or when memory runs out.
bool rans_compress_to(const unsigned char* in, size_t inSize, int order, std::vector<unsigned char>& out);
// Order chosen by the data's first byte.
unsigned char* rans_uncompress_any(const unsigned char* in, unsigned int inSize, unsigned int* outSize);
// The same bytes as rans_uncompress_any, put into out (resized to them): false (out unspecified)
// where rans_uncompress_any gives null or the stream holds other than `expect` bytes.
bool rans_uncompress_to(const unsigned char* in, size_t inSize, size_t expect, std::vector<unsigned char>& out);
// The same with the decoding loops every x86-64 runs, not those chosen for this processor: for
// tests, which hold the two to the same bytes.
bool rans_uncompress_to_generic(const unsigned char* in, size_t inSize, size_t expect,
                                std::vector<unsigned char>& out);

// Most bytes a decoder will allocate for one block: a header claiming more is refused as corrupt
// before any allocation.
constexpr unsigned int kRansMaxOutput = 1u << 30;
