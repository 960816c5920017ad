// BGZFHandle: what reading and writing share (set-up, errors, close) and copying whole blocks.
// Reading is in bgzf_reader.cpp, writing in bgzf_writer.cpp, the block codec in bgzf_codec.cpp.
#include "readdata/io/bgzf_handle.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/io/bgzf_read_ahead.h"
#include "readdata/io/io_support.h"

namespace {

// The environment is looked up on the first call alone, so changing the variable later has no
// effect. Being set is enough, even to an empty value.
bool dumpStats() {
    static const bool on = getenv("BGZF_DUMPSTAT") != nullptr;
    return on;
}

}  // namespace

// finish() writes these bytes and endsWithEofBlock compares against them byte for byte, so an
// empty block encoded differently would not count as the end mark.
const uint8_t BGZFHandle::kEofBlock[28] = {0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
                                           0x06, 0x00, 0x42, 0x43, 0x02, 0x00, 0x1b, 0x00, 0x03, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Opens the path through a handle of its own, so no open reader's position moves. A failed open,
// seek or read also gives false, so false alone does not prove that the file was cut.
bool BGZFHandle::endsWithEofBlock(const char* path, off_t size) {
    std::unique_ptr<IOHandle> raw(IOHandle::create(path, "r"));
    uint8_t tail[sizeof kEofBlock];
    // The size test comes before the seek, whose offset would be negative for a file under 28
    // bytes.
    if (!raw || size < (off_t)sizeof tail || raw->seek(size - (off_t)sizeof tail, SEEK_SET) < 0) return false;
    size_t got = 0;
    // A read may deliver fewer bytes than asked, so this repeats until the tail is full or a read
    // gives 0 or an error.
    for (ssize_t k; got < sizeof tail && (k = raw->read(tail + got, sizeof tail - got)) > 0;) got += (size_t)k;
    return got == sizeof tail && std::memcmp(tail, kEofBlock, sizeof tail) == 0;
}

// Walks block headers and trailers from a towards b without inflating anything; an unreadable file
// gives false.
bool BGZFHandle::blockEndsAt(const char* path, uint64_t a, uint64_t b) {
    if (a == b) return true;
    // b must be the very start of a block (offset 0) that lies after the block of a.
    if ((b & 0xffff) != 0 || (b >> 16) <= (a >> 16)) return false;
    std::unique_ptr<IOHandle> raw(IOHandle::create(path, "r"));
    if (!raw) return false;
    auto readAt = [&](uint64_t at, uint8_t* dst, size_t n) {
        if (raw->seek((off_t)at, SEEK_SET) < 0) return false;
        size_t got = 0;
        for (ssize_t k; got < n && (k = raw->read(dst + got, n - got)) > 0;) got += (size_t)k;
        return got == n;
    };
    // With a = 1000 << 16 | 500 and b = 1300 << 16, the block at 1000 must hold 500 bytes. If it
    // spans 300 bytes the walk ends on b; if it spans 272, an empty 28-byte block at 1272
    // completes it.
    uint64_t at = a >> 16;
    uint32_t length = (uint32_t)(a & 0xffff);
    // A few empty blocks may lie between: each must hold nothing.
    for (int k = 0; k < 16 && at < (b >> 16); k++) {
        uint8_t h[kHeaderSize], isize[4];
        if (!readAt(at, h, sizeof h) || h[0] != 0x1f || h[1] != 0x8b || h[12] != 'B' || h[13] != 'C') return false;
        // The header stores the block's size less one.
        const uint64_t size = (uint64_t)(h[16] | h[17] << 8) + 1;
        // The last four bytes of a block give its uncompressed length, little-endian.
        if (!readAt(at + size - 4, isize, 4)) return false;
        if ((uint32_t)(isize[0] | isize[1] << 8 | isize[2] << 16 | (uint32_t)isize[3] << 24) != length) return false;
        at += size;
        length = 0;
    }
    // False when a block reaches past b, or when 16 blocks were not enough to get there.
    return at == (b >> 16);
}

// Failure to make the codec is reported only through error(), so callers check it after
// construction. A null inner makes a reader.
BGZFHandle::BGZFHandle(IOHandle* inner_, int level_)
    : IOHandle(inner_ && inner_->rw_mode), inner(inner_), block(bgzfNewBlockBuffer()) {
    // Data that does not compress must still fit: 65280 bytes in a 65536-byte block leave 256 for
    // deflate overhead, header and trailer.
    IO_ASSERT(compressBound(kMaxBlockData) < kMaxBlockSize);
    level = (level_ >= 0 && level_ <= 9) ? level_ : -1;
    if (rw_mode) {
        // The codec is fixed here; a later bgzfSetCodec does not change this handle.
        deflater = bgzfDeflaterNew(level, bgzfGetCodec());
        if (!deflater) {
            bits |= kZlibError;
            return;
        }
    } else {
        inflater = bgzfInflaterNew(bgzfGetCodec());
        if (!inflater) {
            bits |= kZlibError;
            return;
        }
    }
    if (inner) inner->set_bufsize(kMaxBlockSize);
    // Borrowed from inner, and null when inner is of another kind.
    if (!rw_mode) buffered = dynamic_cast<BufferIOHandle*>(inner.get());
}

BGZFHandle::~BGZFHandle() {
    // No task may still be reading from the inner handle when it goes; tasks still queued or
    // running keep their own blocks alive.
    ahead.reset();
    // The result is lost here, so a writer that must know whether its data arrived calls close()
    // first.
    if (inner) finish();
    if (dumpStats()) {
        // A duplicate adds its counts to the handle it came from, which must still exist; the lock
        // covers duplicates ending on different threads.
        if (stats_target) {
            std::lock_guard<std::mutex> lock(ioStatsMutex());
            stats_target->seeks += stats.seeks;
            stats_target->reads += stats.reads;
            stats_target->caches += stats.caches;
            stats_target->hits += stats.hits;
        } else if (stats.seeks != 0) {
            fprintf(stderr, "bgzf: %lu/%lu seeks/reads %lu/%lu caches/hits %ld\n", (unsigned long)stats.seeks,
                    (unsigned long)stats.reads, (unsigned long)stats.caches, (unsigned long)stats.hits,
                    (long)(inner ? inner->size() : -1));
        }
    }
}

IOHandle* BGZFHandle::dup() {
    if (rw_mode || !inner) {
        bits |= kUsage;
        return nullptr;
    }
    // The read-ahead works on inner, so its fetching stops before inner is duplicated.
    if (ahead) ahead->stopFetch();
    IOHandle* d = inner->dup();
    if (!d) {
        bits |= kTruncated;
        errnum = inner->error();
        return nullptr;
    }
    // The duplicate gets its own block buffer, zeroed offsets and no read-ahead.
    auto* h = new BGZFHandle(d, level);
    h->is_dup = 1;
    h->stats_target = &stats;
    return h;
}

IOHandle* BGZFHandle::open(const char* url, const char* mode) {
    if (!inner) return nullptr;
    IOHandle* h = inner->open(url, mode);
    if (!h) return nullptr;
    int lv = level;
    bool hasDigit = strpbrk(mode, "0123456789") != nullptr;
    // "w1" gives level 1 and "wu" level 0, while plain "w" keeps this handle's level, which
    // bgzfModeLevel would turn into -1.
    if (strchr(mode, 'u') || hasDigit) lv = bgzfModeLevel(mode);
    return new BGZFHandle(h, lv);
}

int BGZFHandle::set_bufsize(size_t n) {
    if (!inner) return 0;
    // If the flush fails, inner's buffer size is left as it was.
    if (rw_mode && flush() < 0) return -1;
    return inner->set_bufsize(n);
}

off_t BGZFHandle::size() { return inner ? inner->size() : -1; }
time_t BGZFHandle::mtime() { return inner ? inner->mtime() : -1; }
int BGZFHandle::error() { return bits; }

const char* BGZFHandle::strerror() {
    // With several bits set, the first match here wins. An errnum of 0 means the data ended early
    // without a system error.
    if (bits & kTruncated) {
        if (errnum == 0) return "truncated file";
        return inner ? inner->strerror() : ::strerror(errnum);
    }
    if (bits & kHeaderError) return "corrupted or invalid header";
    if (bits & kZlibError) return "damaged compressed block (CRC mismatch or invalid deflate data)";
    if (bits & kUsage) return "usage error";
    return inner ? inner->strerror() : ::strerror(errnum);
}

// ----- close

// The closing work shared by close() and the destructor; runs once.
int BGZFHandle::finish() {
    if (!inner) return 0;
    // A repeated call gives the verdict again without touching inner; usage errors do not count as
    // failure.
    if (finished) return bits & ~kUsage ? -1 : 0;
    finished = true;
    bool ok = true;
    if (rw_mode) {
        ok = flush() == 0;
        // Blocks in flight are always waited for, even after a failure; they use this handle.
        if (removeAsync() != 0) ok = false;
        // The end mark must follow the last data block, hence the wait above. After a failure it
        // is left out, so endsWithEofBlock can tell that the file is incomplete.
        if (ok) {
            if (inner->write(kEofBlock, sizeof kEofBlock) != (ssize_t)sizeof kEofBlock || inner->flush() != 0) {
                bits |= kTruncated;
                errnum = inner->error();
                ok = false;
            } else {
                block_address += sizeof kEofBlock;
                block_async++;
                block_index++;
                block_offset = 0;
            }
        }
    } else {
        if (ahead) ahead->drop();
        bits &= ~kUsage;
        ok = bits == 0;
    }
    // inner is closed even after a failure, but its error is recorded only if nothing failed
    // before, which keeps the first cause.
    if (inner->close() != 0 && ok) {
        bits |= kTruncated;
        errnum = inner->error();
        ok = false;
    }
    return ok && (bits & ~kUsage) == 0 ? 0 : -1;
}

int BGZFHandle::close() { return finish(); }

// ----- copy

namespace {
// Header and body of one block from `in`; its size, -1 when cut short, -2 for a bad header.
int readRawBlock(IOHandle* in, uint8_t* dst) {
    // End of file counts as cut short too, since copy() asks only while blocks are still due.
    ssize_t k = in->read(dst, BGZFHandle::kHeaderSize);
    if (k != BGZFHandle::kHeaderSize) return -1;
    int total = bgzfCheckHeader(dst);
    if (total < 0) return -2;
    // bgzfCheckHeader accepts totals from 27 to 65536, so this length is positive and dst needs
    // kMaxBlockSize bytes of room.
    k = in->read(dst + BGZFHandle::kHeaderSize, (size_t)(total - BGZFHandle::kHeaderSize));
    if (k != total - BGZFHandle::kHeaderSize) return -1;
    return total;
}
}  // namespace

// Returns 0, -1 for unusable arguments, -2 when the source fails and -3 when this handle does.
// From 1000 << 16 | 200 to 5000 << 16 | 50, the rest of block 1000 is recompressed, the blocks up
// to 5000 move as they are, and the first 50 bytes of block 5000 are recompressed.
int BGZFHandle::copy(IOHandle* src_, off_t begin, off_t end, std::map<off_t, off_t>* offsets) {
    auto* src = dynamic_cast<BGZFHandle*>(src_);
    if (!src || src->rw_mode || !src->inner || begin > end) {
        fail(EINVAL);
        return -1;
    }
    if (!rw_mode || !inner) {
        bits |= kUsage;
        return -3;
    }
    // Whole blocks come straight from the source's inner handle: its read-ahead stands aside.
    if (src->ahead) src->dropAhead(true);
    // Holds the source's read-ahead during the copy and hands it back on every return path.
    struct Resume {
        BGZFHandle* h;
        std::unique_ptr<bgzf::ReadAhead> saved;
        ~Resume() { h->ahead = std::move(saved); }
    } resume{src, std::move(src->ahead)};
    src->seek(begin, SEEK_SET);
    off_t endAddress = end >> 16;
    int endOffset = (int)(end & 0xffff);

    if (src->block_offset > 0) {
        if (src->block_length == 0 && src->nextBlock() <= 0) return -2;
        bool sameBlock = endAddress == src->block_address;
        int stop = sameBlock ? endOffset : src->block_length;
        // Offsets must lie inside the block they name.
        if (src->block_offset > src->block_length || stop > src->block_length || stop < src->block_offset) {
            src->bits |= kUsage;
            return -2;
        }
        int g = stop - src->block_offset;
        if (block_offset + g > kMaxBlockData && flush() < 0) return -3;
        // block_address is final only once the blocks in flight are written, and the mapping below
        // depends on it.
        if (sync() < 0) return -3;
        // try_emplace keeps a mapping already recorded for this offset.
        if (offsets) offsets->try_emplace(begin, block_address << 16 | block_offset);
        if (write(src->block.get() + src->block_offset, (size_t)g) < 0) return -3;
        if (sameBlock) {
            src->block_offset += g;
            return 0;
        }
        src->retireBlock();
        begin = src->block_address << 16;
    }

    // Raw blocks can only follow a finished block, so buffered data goes out first.
    if (flush() < 0 || sync() < 0) return -3;
    if (offsets) offsets->try_emplace(begin, block_address << 16);
    if (src->inner->seek(src->block_address, SEEK_SET) < 0) {
        src->bits |= kTruncated;
        src->errnum = src->inner->error();
        return -2;
    }
    // Leaves the source positioned at end, with no block loaded, so that nextBlock() below loads
    // the block at endAddress.
    src->block_offset = endOffset;
    src->next_address = endAddress;
    src->block_length = 0;

    uint8_t* s = bgzfScratch();
    while (src->block_address < endAddress) {
        int total = readRawBlock(src->inner.get(), s);
        if (total < 0) {
            src->bits |= total == -2 ? kHeaderError : kTruncated;
            src->errnum = total == -2 ? 0 : src->inner->error();
            return -2;
        }
        src->block_address += total;
        if (inner->write(s, (size_t)total) != total) {
            bits |= kTruncated;
            errnum = inner->error();
            return -3;
        }
        block_address += total;
        block_async++;
        block_index++;
    }
    // An end offset that does not fall on a block boundary of the source cannot be honoured.
    if (src->block_address != endAddress) {
        src->bits |= kHeaderError;
        return -2;
    }
    // The raw blocks bypassed the pool, so the parallel writer's numbering has to skip past them.
    if (async) asyncSkipTo(block_index);

    // When end falls on a block boundary, nothing is left to recompress.
    if (endOffset > 0) {
        if (src->nextBlock() <= 0) return -2;
        if (endOffset > src->block_length) {
            src->bits |= kUsage;
            return -2;
        }
        if (write(src->block.get(), (size_t)endOffset) < 0) return -3;
    }
    return 0;
}
