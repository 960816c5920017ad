// BGZF blocks one at a time: the block layout, deflating data into a block and inflating a block
// back, with the checks that decide whether a block is whole. No handle state: the reader, the
// read-ahead and the writers all go through these.
#pragma once

#include <cstdint>
#include <memory>

namespace bgzf {
constexpr int kMaxBlockData = 0xff00;   // uncompressed bytes in one written block
constexpr int kMaxBlockSize = 0x10000;  // whole compressed block
constexpr int kHeaderSize = 18;
constexpr int kTrailerSize = 8;
}  // namespace bgzf

// The deflate implementation behind BGZF blocks. Both write standard raw deflate. Fast, the
// default, compresses with libdeflate and inflates with ISA-L's igzip, each about twice as fast as
// zlib at its side; the choice exists for tests and benchmarks.
enum class BgzfCodec { Fast, Zlib };
void bgzfSetCodec(BgzfCodec codec);
BgzfCodec bgzfGetCodec();

// Compression level named by an open-mode string: the number at its first digit, 0 with a 'u',
// -1 (the codec's default) otherwise.
int bgzfModeLevel(const char* mode);

// zlib's crc32 of data continued from crc.
uint32_t crc32Fast(uint32_t crc, const void* data, int len);
const char* zlibErrorText(int code);

// One block compressor (raw deflate, fixed settings); reused block after block. A given codec and
// level always turn the same data into the same bytes, whichever compressor does it.
struct BgzfDeflater;
struct BgzfDeflaterFree {
    void operator()(BgzfDeflater* d) const;
};
using BgzfDeflaterPtr = std::unique_ptr<BgzfDeflater, BgzfDeflaterFree>;
// Null when the codec refuses the level (or has no memory).
BgzfDeflaterPtr bgzfDeflaterNew(int level, BgzfCodec codec);
BgzfCodec bgzfDeflaterCodec(const BgzfDeflater& d);
// The calling thread's own compressor for this level and codec, kept for the thread's life (pool
// threads compress for every writer in turn); null as for bgzfDeflaterNew.
BgzfDeflater* bgzfThreadDeflater(int level, BgzfCodec codec);
// Writes one complete block of `len` (<= kMaxBlockData) bytes into out (room kMaxBlockSize); its
// size or -1.
int bgzfCompressBlock(BgzfDeflater* stream, uint8_t* out, const void* data, int len);

// One block decompressor, reused block after block.
struct BgzfInflater;
struct BgzfInflaterFree {
    void operator()(BgzfInflater* d) const;
};
using BgzfInflaterPtr = std::unique_ptr<BgzfInflater, BgzfInflaterFree>;
BgzfInflaterPtr bgzfInflaterNew(BgzfCodec codec);
BgzfCodec bgzfInflaterCodec(const BgzfInflater& d);
// The calling thread's own decompressor for this codec; null when none could be made.
BgzfInflater* bgzfThreadInflater(BgzfCodec codec);
// Inflates the whole block of `size` bytes at s into out (room kMaxBlockSize); data length or -1.
// A block is trusted only when its length and checksum both match.
int bgzfInflateBlock(BgzfInflater* inflater, const uint8_t* s, int size, uint8_t* out);

// Header checks shared by block reading and whole-block copying: gzip magic, deflate, FEXTRA with
// exactly one "BC" subfield of two bytes, and a BSIZE large enough for header and trailer.
// MTIME, XFL and OS are not looked at. Returns the block's total size or -1.
int bgzfCheckHeader(const uint8_t* h);

// One compressed block per thread: readers read into it before inflating, synchronous writers
// deflate into it. Kept for the thread's life so that no block costs an allocation.
uint8_t* bgzfScratch();

// Maps the whole pages inside [p, p + n) for writing in one system call; where the system
// cannot, the pages come one fault at a time as before.
void bgzfPrefault(void* p, size_t n);

// A block's room (kMaxBlockSize), from one process-wide list of buffers outside the threads' heaps
// (see bgzf_codec.cpp): a reader's queued blocks come and go with the idle workers, and memory they
// leave goes to the next reader or writer rather than stay in one thread's heap. Under the address
// sanitizer the buffers come from its allocator, which checks their bounds.
struct BgzfBlockRelease {
    void operator()(uint8_t* p) const;
};
using BgzfBlockBuffer = std::unique_ptr<uint8_t[], BgzfBlockRelease>;
// std::bad_alloc when the system has no memory for it.
BgzfBlockBuffer bgzfNewBlockBuffer();
