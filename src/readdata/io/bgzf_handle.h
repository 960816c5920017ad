// BGZF: a series of gzip members of at most 64 KiB, each carrying its own compressed size, so that
// a reader can jump to any byte through a virtual offset (block address << 16 | offset in block).
#pragma once

#include <cstdint>
#include <memory>

#include "readdata/io/bgzf_codec.h"
#include "readdata/io/iohandle.h"

namespace bgzf {
class ReadAhead;
}

class BGZFHandle : public IOHandle {
public:
    static constexpr int kMaxBlockData = bgzf::kMaxBlockData;
    static constexpr int kMaxBlockSize = bgzf::kMaxBlockSize;
    static constexpr int kHeaderSize = bgzf::kHeaderSize;
    static constexpr int kTrailerSize = bgzf::kTrailerSize;
    static const uint8_t kEofBlock[28];
    // Whether the file at path, of `size` bytes, ends with kEofBlock: every writer ends a BGZF file
    // with it, so a file without it was cut.
    static bool endsWithEofBlock(const char* path, off_t size);
    // Whether the virtual offset a, inside a block, is that block's end and b the start of the
    // next one (empty blocks between them skipped): two names of one place of the file at path.
    static bool blockEndsAt(const char* path, uint64_t a, uint64_t b);

    enum : int { kZlibError = 1, kHeaderError = 2, kTruncated = 4, kUsage = 8 };

    // Reads when inner reads, writes when it writes; takes ownership of inner.
    BGZFHandle(IOHandle* inner, int level);
    ~BGZFHandle() override;

    IOHandle* dup() override;
    IOHandle* open(const char* url, const char* mode) override;
    int close() override;
    int set_bufsize(size_t n) override;
    ssize_t read(void* dst, size_t n) override;
    ssize_t write(const void* src, size_t n) override;
    // Virtual offsets; SEEK_SET only (and tell). Returns 0 on success, tell returns the offset.
    off_t seek(off_t voffset, int whence) override;
    ssize_t read_until(void* dst, size_t n, char delim) override;
    // Reading in place, for record decoders: the next n bytes when all of them are in the loaded
    // block (null otherwise, or after an error: then read() them). peek leaves the position where
    // it is; consume(n) then moves on exactly as a read of those n bytes would. The pointer stays
    // valid until the next read, consume or seek.
    const uint8_t* peek(size_t n) const {
        if (rw_mode || (bits & ~kUsage) || block_length - block_offset < (long)n) return nullptr;
        return block.get() + block_offset;
    }
    void consume(size_t n) {
        bits &= ~kUsage;
        block_offset += (int)n;
        if (block_offset == block_length) retireBlock();
    }
    // Reading: the virtual offset of the next byte, as seek(0, SEEK_CUR) tells it.
    off_t readOffset() const { return block_address << 16 | block_offset; }
    int flush() override;
    // Appends the data of src between two virtual offsets; whole blocks move untouched and only the
    // partial blocks at both ends are recompressed. offsets maps source to destination offsets.
    int copy(IOHandle* src, off_t begin, off_t end, std::map<off_t, off_t>* offsets) override;
    off_t size() override;
    time_t mtime() override;
    int set_async(thread_coop* coop, BGZFBlockCallback callback, void* user) override;
    long tell_async() override;
    int error() override;  // the error bits
    const char* strerror() override;

    // Parallel writing: whether the owner compresses blocks itself while it waits for one back (the
    // default). Off, only the pool's workers compress and the owner just fills blocks, so that a
    // pool of one worker is one compressing thread beside the owner. Read by set_async; a pool
    // without workers always has the owner compress.
    void setOwnerCompresses(bool on) { owner_compresses = on; }

    // Waits until every block handed to the pool is written and reported.
    int sync();
    // Starts a new block when n more bytes would not fit in the current one.
    int reserve(size_t n);

    // Read mode: while coop has idle workers, the compressed bytes of the next few blocks are read
    // ahead and their inflation handed to the pool; null switches it off. Bytes, offsets and errors
    // stay exactly those of a plain reader (a failed block fails only when the reader reaches it).
    void setReadAhead(thread_coop* coop);
    // Blocks the reader took from the read-ahead so far.
    long readAheadBlocks() const;

    // The parallel writer's state (bgzf_writer.cpp).
    struct AsyncState;
    struct AsyncStateFree {
        void operator()(AsyncState* st) const;
    };

private:
    // 1 when a block was loaded, 0 at end of file, -1 on error.
    int nextBlock();
    int loaded(int n);
    ssize_t readSpan(void* dst, size_t n, int delim);
    void retireBlock();
    bool badOffset();
    void dropAhead(bool reposition);
    int asyncFlush();
    int retireAsync(bool failed);
    void asyncSkipTo(long index);
    int removeAsync();
    int finish();

    std::unique_ptr<IOHandle> inner;
    BufferIOHandle* buffered = nullptr;  // inner, when blocks can be inflated from its buffer
    int bits = 0;
    int level = -1;
    BgzfInflaterPtr inflater;
    BgzfDeflaterPtr deflater;
    BgzfBlockBuffer block;
    int block_length = 0;
    int block_offset = 0;
    off_t block_address = 0;
    off_t next_address = 0;
    long block_index = 0;
    long block_async = 0;
    std::unique_ptr<AsyncState, AsyncStateFree> async;
    BGZFBlockCallback callback = nullptr;
    void* user = nullptr;
    bool finished = false;
    bool owner_compresses = true;
    bool last_block_empty = true;  // reader: the last block loaded held no data
    std::unique_ptr<bgzf::ReadAhead> ahead;

    struct Stats {
        uint64_t seeks = 0, reads = 0, caches = 0, hits = 0;
    };
    Stats stats;
    Stats* stats_target = nullptr;
};
