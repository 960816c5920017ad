// BGZFHandle, reading: blocks one after the other from the inner handle (or from the read-ahead
// while it is on), reads across blocks, and seeks to virtual offsets.
#include "readdata/io/bgzf_handle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "readdata/io/bgzf_read_ahead.h"
#include "readdata/io/io_support.h"

void BGZFHandle::setReadAhead(thread_coop* coop) {
    if (rw_mode) return;
    if (!coop) {
        if (ahead) {
            dropAhead(true);
            ahead.reset();
        }
        return;
    }
    if (ahead) {
        ahead->setPool(coop);
    } else if (inflater && inner) {
        ahead = std::make_unique<bgzf::ReadAhead>(coop, inner.get(), bgzfInflaterCodec(*inflater));
    }
}

long BGZFHandle::readAheadBlocks() const { return ahead ? ahead->taken() : 0; }

// Forgets the read-ahead. reposition: put the inner handle back where a plain reader would have
// it (at next_address); not needed when the caller seeks it anyway.
void BGZFHandle::dropAhead(bool reposition) {
    if (ahead->drop() && reposition && inner->seek(next_address, SEEK_SET) < 0) {
        bits |= kTruncated;
        errnum = inner->error();
    }
}

int BGZFHandle::nextBlock() {
    if (block_length != 0) block_offset = 0;
    block_address = next_address;
    bgzf::ReadAhead::Block got;
    if (ahead && ahead->take(next_address, inflater.get(), block, got)) {
        // The same state changes and errors as reading the block from the inner handle below.
        block_length = 0;
        switch (got.kind) {
            case bgzf::ReadAhead::Block::kEnd:
                if (last_block_empty) return 0;
                bits |= kTruncated;
                errnum = 0;
                return -1;
            case bgzf::ReadAhead::Block::kBadHeader:
                bits |= kHeaderError;
                return -1;
            case bgzf::ReadAhead::Block::kShortBody:
                next_address += kHeaderSize;
                bits |= kTruncated;
                errnum = got.errnum;
                return -1;
            case bgzf::ReadAhead::Block::kDamaged:
            case bgzf::ReadAhead::Block::kData:
                next_address += got.size;
                stats.reads++;
                return loaded(got.kind == bgzf::ReadAhead::Block::kData ? got.length : -1);
        }
    }
    // Mostly the whole block is in the inner handle's buffer: inflated from there, not copied.
    // Anything else (a block across the buffer's end, a bad header, the end) takes the path below.
    if (const uint8_t* h = buffered ? buffered->peekBuffered(kHeaderSize) : nullptr) {
        const int total = bgzfCheckHeader(h);
        if (const uint8_t* whole = total > 0 ? buffered->peekBuffered((size_t)total) : nullptr) {
            buffered->consumeBuffered((size_t)total);
            next_address += total;
            stats.reads++;
            return loaded(bgzfInflateBlock(inflater.get(), whole, total, block.get()));
        }
    }
    uint8_t* s = bgzfScratch();
    ssize_t k = inner->read(s, kHeaderSize);
    if (k == 0) {
        block_length = 0;
        // Every writer ends with an empty block; data right before the physical end means the
        // file was cut at a block boundary.
        if (!last_block_empty) {
            bits |= kTruncated;
            errnum = 0;
            return -1;
        }
        return 0;
    }
    int total = k == kHeaderSize ? bgzfCheckHeader(s) : -1;
    if (total < 0) {
        block_length = 0;
        bits |= kHeaderError;
        return -1;
    }
    next_address += kHeaderSize;
    int rest = total - kHeaderSize;
    k = inner->read(s + kHeaderSize, (size_t)rest);
    if (k != rest) {
        block_length = 0;
        bits |= kTruncated;
        errnum = k < 0 ? inner->error() : 0;
        return -1;
    }
    next_address += rest;
    stats.reads++;
    return loaded(bgzfInflateBlock(inflater.get(), s, total, block.get()));
}

// The end of nextBlock for a block read whole: n bytes inflated into `block`, or -1 when it did
// not inflate.
int BGZFHandle::loaded(int n) {
    if (n < 0) {
        bits |= kZlibError;
        block_length = 0;
        return -1;
    }
    block_length = n;
    last_block_empty = n == 0;
    return 1;
}

// A seek may name an offset past the data of its block (a damaged index): that is refused rather
// than answered with bytes of the following block.
bool BGZFHandle::badOffset() {
    if (block_length > 0 && block_offset > block_length) {
        bits |= kUsage;
        return true;
    }
    return false;
}

void BGZFHandle::retireBlock() {
    block_address = next_address;
    block_length = 0;
    block_offset = 0;
}

// Shared by read and read_until: delim < 0 copies up to n bytes, otherwise also stops after the
// first byte equal to delim.
ssize_t BGZFHandle::readSpan(void* dst, size_t n, int delim) {
    bits &= ~kUsage;
    if (bits) return -1;
    if (n == 0) return 0;
    IO_ASSERT(rw_mode == 0);
    if (!inner) return -1;
    uint8_t* out = (uint8_t*)dst;
    size_t done = 0;
    while (done < n) {
        if (block_offset >= block_length) {
            if (badOffset()) return done > 0 ? (ssize_t)done : -1;
            int r = nextBlock();
            // Bytes already handed over are reported; the error bits make the next call fail.
            if (r < 0) return done > 0 ? (ssize_t)done : -1;
            if (r == 0) break;
            continue;
        }
        size_t look = std::min((size_t)(block_length - block_offset), n - done);
        const uint8_t* p = block.get() + block_offset;
        const uint8_t* hit = delim < 0 ? nullptr : (const uint8_t*)memchr(p, delim, look);
        size_t k = hit ? (size_t)(hit - p) + 1 : look;
        memcpy(out + done, p, k);
        block_offset += (int)k;
        done += k;
        if (hit) break;
    }
    if (block_length > 0 && block_offset == block_length) retireBlock();
    return (ssize_t)done;
}

ssize_t BGZFHandle::read(void* dst, size_t n) { return readSpan(dst, n, -1); }

ssize_t BGZFHandle::read_until(void* dst, size_t n, char delim) {
    return readSpan(dst, n, (unsigned char)delim);
}

off_t BGZFHandle::seek(off_t voffset, int whence) {
    if (whence == SEEK_CUR && voffset == 0) {
        if (rw_mode && sync() < 0) return -1;
        return block_address << 16 | block_offset;
    }
    if (rw_mode || whence != SEEK_SET || !inner) {
        bits |= kUsage;
        return -1;
    }
    off_t a = voffset >> 16;
    int o = (int)(voffset & 0xffff);
    if (a == block_address) {
        block_offset = o;
        return 0;
    }
    const bool kept = ahead && ahead->keep(a);
    next_address = block_address = a;
    block_offset = o;
    block_length = 0;
    last_block_empty = true;  // what precedes the new position is unknown
    stats.seeks++;
    if (kept) return 0;
    if (ahead) ahead->drop();
    if (inner->seek(a, SEEK_SET) < 0) {
        bits |= kTruncated;
        errnum = inner->error();
        return -1;
    }
    return 0;
}
