#include "readdata/io/bgzf_handle.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <thread>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <memory>
#include <new>
#include <zlib.h>

#include "base/coop/thread_coop.h"
#include "base/crc32.h"

namespace {

[[noreturn]] void assertFail(const char* text, const char* file, int line) {
    fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, text);
    abort();
}
#define BGZF_ASSERT(c) ((c) ? (void)0 : assertFail(#c, __FILE__, __LINE__))

std::atomic<BgzfCodec> g_codec{BgzfCodec::Fast};

// One compressed block per thread: readers read into it before inflating, synchronous writers
// deflate into it. Kept for the thread's life so that no block costs an allocation.
uint8_t* scratch() {
    thread_local std::unique_ptr<uint8_t[]> buf;
    if (!buf) buf.reset(new uint8_t[BGZFHandle::kMaxBlockSize]);
    return buf.get();
}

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

// The fixed header of every block; only BSIZE (bytes 16-17) varies.
const uint8_t kHeader[18] = {31, 139, 8, 4, 0, 0, 0, 0, 0, 255, 6, 0, 66, 67, 2, 0, 0, 0};

// Header checks shared by block reading and whole-block copying: gzip magic, deflate, FEXTRA with
// exactly one "BC" subfield of two bytes, and a BSIZE large enough for header and trailer.
// MTIME, XFL and OS are not looked at. Returns the block's total size or -1.
int checkHeader(const uint8_t* h) {
    if (h[0] != 31 || h[1] != 139 || h[2] != 8 || !(h[3] & 4)) return -1;
    if (le16(h + 10) != 6 || h[12] != 66 || h[13] != 67 || le16(h + 14) != 2) return -1;
    int total = le16(h + 16) + 1;
    // The smallest block holds a header, a trailer and at least one byte of deflate data.
    if (total < BGZFHandle::kHeaderSize + BGZFHandle::kTrailerSize + 1) return -1;
    return total;
}

std::mutex& statsMutex() {
    static std::mutex m;
    return m;
}

bool dumpStats() {
    static const bool on = getenv("BGZF_DUMPSTAT") != nullptr;
    return on;
}

}  // namespace

const uint8_t BGZFHandle::kEofBlock[28] = {0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
                                           0x06, 0x00, 0x42, 0x43, 0x02, 0x00, 0x1b, 0x00, 0x03, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

void bgzfSetCodec(BgzfCodec codec) { g_codec.store(codec); }
BgzfCodec bgzfGetCodec() { return g_codec.load(); }

// ---------------------------------------------------------------------------------------------
// Codecs

struct BgzfDeflater {
    int level = -1;
    BgzfCodec codec = BgzfCodec::Fast;
    libdeflate_compressor* ld = nullptr;
    z_stream zs{};
    bool zinit = false;
};

static BgzfDeflater* newDeflater(int level, BgzfCodec codec) {
    auto d = std::make_unique<BgzfDeflater>();
    d->level = level;
    d->codec = codec;
    if (d->codec == BgzfCodec::Fast) {
        d->ld = libdeflate_alloc_compressor(level < 0 ? 6 : level);
        if (!d->ld) return nullptr;
    } else {
        if (deflateInit2(&d->zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
        d->zinit = true;
    }
    return d.release();
}

BgzfDeflater* bgzfDeflaterNew(int level) { return newDeflater(level, g_codec.load()); }

void bgzfDeflaterFree(BgzfDeflater* d) {
    if (!d) return;
    if (d->ld) libdeflate_free_compressor(d->ld);
    if (d->zinit) deflateEnd(&d->zs);
    delete d;
}

int bgzfCompressBlock(BgzfDeflater* s, uint8_t* out, const void* data, int len) {
    static_assert(BGZFHandle::kHeaderSize + BGZFHandle::kTrailerSize + 65510 == BGZFHandle::kMaxBlockSize);
    memcpy(out, kHeader, sizeof kHeader);
    const size_t room = BGZFHandle::kMaxBlockSize - BGZFHandle::kHeaderSize - BGZFHandle::kTrailerSize;
    size_t clen;
    if (s->codec == BgzfCodec::Fast) {
        clen = libdeflate_deflate_compress(s->ld, data, (size_t)len, out + 18, room);
        if (clen == 0) return -1;
    } else {
        s->zs.next_in = (Bytef*)data;
        s->zs.avail_in = (uInt)len;
        s->zs.next_out = out + 18;
        s->zs.avail_out = (uInt)room;
        int r = deflate(&s->zs, Z_FINISH);
        clen = room - s->zs.avail_out;
        deflateReset(&s->zs);
        if (r != Z_STREAM_END) return -1;
    }
    int total = (int)(18 + clen + 8);
    put32(out + 18 + clen, crc32Fast(0, data, len));
    put32(out + 18 + clen + 4, (uint32_t)len);
    put16(out + 16, (uint16_t)(total - 1));
    return total;
}

struct BgzfInflater {
    BgzfCodec codec = BgzfCodec::Fast;
    inflate_state isal;
    z_stream zs{};
    bool zinit = false;
    ~BgzfInflater() {
        if (zinit) inflateEnd(&zs);
    }
};

static BgzfInflater* newInflater(BgzfCodec codec) {
    // Not value-initialised: the igzip state is set up per block by isal_inflate_init, and most of
    // its 85 KB (stream buffers the stateless inflate never uses) then stays untouched.
    std::unique_ptr<BgzfInflater> d(new BgzfInflater);
    d->codec = codec;
    if (d->codec != BgzfCodec::Fast) {
        if (inflateInit2(&d->zs, -15) != Z_OK) return nullptr;
        d->zinit = true;
    }
    return d.release();
}

// Inflates one raw deflate stream of clen bytes into out (room kMaxBlockSize); produced length or -1.
// The stream must end exactly at the end of its input.
static int inflateRaw(BgzfInflater* s, const uint8_t* in, int clen, uint8_t* out) {
    if (s->codec == BgzfCodec::Fast) {
        // One call inflates a whole block; unused input bytes are handed back in avail_in.
        inflate_state& st = s->isal;
        isal_inflate_init(&st);
        st.next_in = const_cast<uint8_t*>(in);
        st.avail_in = (uint32_t)clen;
        st.next_out = out;
        st.avail_out = BGZFHandle::kMaxBlockSize;
        st.crc_flag = ISAL_DEFLATE;
        if (isal_inflate_stateless(&st) != ISAL_DECOMP_OK || st.avail_in != 0) return -1;
        return (int)(BGZFHandle::kMaxBlockSize - st.avail_out);
    }
    s->zs.next_in = (Bytef*)in;
    s->zs.avail_in = (uInt)clen;
    s->zs.next_out = out;
    s->zs.avail_out = BGZFHandle::kMaxBlockSize;
    int r = inflate(&s->zs, Z_FINISH);
    int produced = (int)(BGZFHandle::kMaxBlockSize - s->zs.avail_out);
    bool whole = s->zs.avail_in == 0;
    inflateReset(&s->zs);
    if (r != Z_STREAM_END || !whole) return -1;
    return produced;
}

int bgzfModeLevel(const char* mode) {
    bool u = strchr(mode, 'u') != nullptr;
    const char* d = mode;
    while (*d && !(*d >= '0' && *d <= '9')) ++d;
    if (u) return 0;
    if (*d) return (int)strtol(d, nullptr, 10);
    return -1;
}

uint32_t crc32Fast(uint32_t crc, const void* data, int len) {
    if (len <= 0) return crc;
    // The vector routine behind crc32Update (carry-less multiplication, chosen at run time) only
    // pays off beyond a few words.
    if (len < 32) return (uint32_t)crc32(crc, (const Bytef*)data, (uInt)len);
    return crc32Update(crc, data, (size_t)len);
}

const char* zlibErrorText(int code) {
    switch (code) {
        case 1: return "stream end";
        case 2: return "need dictionary";
        case -6: return "incompatible version";
        case -5: return "buffer error";
        case -4: return "insufficient memory";
        case -3: return "data error";
        case -2: return "stream error";
        case -1: return errno ? ::strerror(errno) : "file error";
        default: return "";
    }
}

// ---------------------------------------------------------------------------------------------
// Read-ahead state (the methods follow the reading code)

namespace {
// Blocks read ahead of the reader at most: bounds the memory (two 64 KiB buffers per block) and
// the work lost when the reader seeks elsewhere. The read-ahead is topped up once it has fallen to
// half, so that blocks go to the pool in batches.
constexpr size_t kAheadBlocks = 16;
constexpr size_t kRefillAt = kAheadBlocks / 2;
// Blocks per pool task at least: waking a sleeping worker costs a system call, worth it only for
// a few blocks' work.
constexpr size_t kBlocksPerTask = 3;
}  // namespace

// One block read ahead. Whoever moves `state` out of kPending inflates it: a pool task or the
// reader, never both. Slots are shared with the tasks that were offered them, so a task that runs
// late (after the reader took, dropped or recycled the slot, or after the handle is gone) only
// touches live memory; every field but `state` belongs to the holder of the claim, or to the
// reader while the slot is not pending.
// Maps the whole pages inside [p, p + n) for writing in one system call; where the system
// cannot, the pages come one fault at a time as before.
static void prefault(void* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = 4096;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

struct BGZFHandle::AheadSlot {
    // kUnread: its bytes are still to be read by the batch's fetch (below); nobody may claim it.
    enum : int { kPending, kClaimed, kDone, kDropped, kUnread };
    // What reading the block's bytes gave. Anything but kData ends the queue and is turned into
    // the plain reader's error (or end) only when the reader gets there.
    enum Kind { kData, kEnd, kBadHeader, kShortBody };

    std::atomic<int> state{kDone};
    Kind kind = kData;
    BgzfCodec codec = BgzfCodec::Fast;
    off_t address = 0;
    int size = 0;     // whole compressed block
    int errnum = 0;   // kShortBody: the inner handle's error, 0 when it simply ended
    int length = -1;  // inflated length, -1 for a damaged block; set by the claimant
    std::unique_ptr<uint8_t[]> comp{new uint8_t[kMaxBlockSize]};
    uint8_t* data = new uint8_t[kMaxBlockSize];  // traded for the handle's block when taken

    AheadSlot() {
        // Both buffers are written at once; one call maps their pages instead of a fault per page.
        prefault(comp.get(), kMaxBlockSize);
        prefault(data, kMaxBlockSize);
    }
    AheadSlot(const AheadSlot&) = delete;
    AheadSlot& operator=(const AheadSlot&) = delete;
    ~AheadSlot() { delete[] data; }
};

namespace {

// Blocks offered to the pool together: each task inflates whichever of them nobody has claimed yet,
// in file order, so a few tasks spread over the batch.
//
// For a local file the reading of the batch's compressed bytes can go to the pool as well (the
// fetch): the slots then wait in the reader's queue as kUnread, and the first task reads them in
// order, from `start`, stopping after the first block that is not whole data. Whoever moves `fetch`
// from kFetchPending to kFetchClaimed does the reading (or, the reader only, cancels it); until
// the fetch is kFetchDone the reader does not touch the inner handle, and the handle outlives
// every fetch it offered (it settles the fetch before it goes).
struct AheadBatch {
    enum : int { kNoFetch, kFetchPending, kFetchClaimed, kFetchDone };
    std::vector<std::shared_ptr<BGZFHandle::AheadSlot>> slots;
    thread_coop* coop = nullptr;
    std::atomic<int> offers{0};  // further tasks that may still be started for this batch
    std::atomic<int> fetch{kNoFetch};
    IOHandle* source = nullptr;  // the inner handle; only the fetch's claimant uses it
    off_t start = 0;             // file offset of the first slot's block
    off_t end = 0;               // set by the fetch: right after the last block read
    size_t filled = 0;           // set by the fetch: slots read (the first ones)
};

}  // namespace

struct BGZFHandle::ReadAhead {
    thread_coop* coop = nullptr;
    // Consecutive blocks; while not empty the first is the one at next_address and the inner
    // handle stands at `end`, right after the last one.
    std::deque<std::shared_ptr<AheadSlot>> queue;
    std::vector<std::shared_ptr<AheadSlot>> spare;
    off_t end = 0;
    long taken = 0;
    // Local files: refills leave the reading to the pool too (see AheadBatch).
    bool fetchable = false;
    // The last batch whose fetch went to the pool, until the reader has settled it; its slots are
    // the last ones of the queue.
    std::shared_ptr<AheadBatch> fetching;

    // Takes a block out of the read-ahead unused. One that a task is inflating stays with the
    // task; any other is kept for reuse, and a task that still comes for it finds it taken.
    void drop(std::shared_ptr<AheadSlot> slot) {
        int state = AheadSlot::kPending;
        if (slot->state.compare_exchange_strong(state, AheadSlot::kDropped, std::memory_order_acquire) ||
            state != AheadSlot::kClaimed)
            spare.push_back(std::move(slot));
    }
};

// ---------------------------------------------------------------------------------------------
// BGZFHandle

BGZFHandle::BGZFHandle(IOHandle* inner_, int level_) : IOHandle(inner_ && inner_->rw_mode), inner(inner_) {
    BGZF_ASSERT(compressBound(0xff00) < 0x10000);
    block = new uint8_t[kMaxBlockSize];
    if (rw_mode) {
        level = (level_ >= 0 && level_ <= 9) ? level_ : -1;
        deflater = bgzfDeflaterNew(level);
        if (!deflater) {
            bits |= kZlibError;
            return;
        }
    } else {
        level = (level_ >= 0 && level_ <= 9) ? level_ : -1;
        inflater = newInflater(g_codec.load());
        if (!inflater) {
            bits |= kZlibError;
            return;
        }
    }
    if (inner) inner->set_bufsize(kMaxBlockSize);
    if (!rw_mode) buffered = dynamic_cast<BufferIOHandle*>(inner);
}

BGZFHandle::~BGZFHandle() {
    // No task may still be reading from the inner handle when it goes.
    if (ahead && ahead->fetching) settleFetch(true);
    if (inner) finish();
    delete[] block;
    bgzfDeflaterFree(deflater);
    delete inflater;
    delete ahead;  // tasks still queued or running keep their own slots alive
    if (dumpStats()) {
        if (stats_target) {
            std::lock_guard<std::mutex> lock(statsMutex());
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
    delete inner;
}

IOHandle* BGZFHandle::dup() {
    if (rw_mode || !inner) {
        bits |= kUsage;
        return nullptr;
    }
    if (ahead && ahead->fetching) settleFetch(true);
    IOHandle* d = inner->dup();
    if (!d) {
        bits |= kTruncated;
        errnum = inner->error();
        return nullptr;
    }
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
    if (strchr(mode, 'u') || hasDigit) lv = bgzfModeLevel(mode);
    return new BGZFHandle(h, lv);
}

int BGZFHandle::set_bufsize(size_t n) {
    if (!inner) return 0;
    if (rw_mode && flush() < 0) return -1;
    return inner->set_bufsize(n);
}

off_t BGZFHandle::size() { return inner ? inner->size() : -1; }
time_t BGZFHandle::mtime() { return inner ? inner->mtime() : -1; }
int BGZFHandle::error() { return bits; }

const char* BGZFHandle::strerror() {
    if (bits & kTruncated) {
        if (errnum == 0) return "truncated file";
        return inner ? inner->strerror() : ::strerror(errnum);
    }
    if (bits & kHeaderError) return "corrupted or invalid header";
    if (bits & kZlibError) return "zlib error";
    if (bits & kUsage) return "usage error";
    return inner ? inner->strerror() : ::strerror(errnum);
}

// ----- reading

// Inflates the whole block of `size` bytes at s into out (room kMaxBlockSize); data length or -1.
static int inflateBlock(BgzfInflater* inflater, const uint8_t* s, int size, uint8_t* out) {
    int clen = size - BGZFHandle::kHeaderSize - BGZFHandle::kTrailerSize;
    uint32_t crc = le32(s + size - 8);
    uint32_t isize = le32(s + size - 4);
    int n = isize <= (uint32_t)BGZFHandle::kMaxBlockSize
                ? inflateRaw(inflater, s + BGZFHandle::kHeaderSize, clen, out)
                : -1;
    // A block is trusted only when its length and checksum both match: a damaged block must fail
    // rather than hand out wrong bytes.
    if (n < 0 || (uint32_t)n != isize || crc32Fast(0, out, n) != crc) return -1;
    return n;
}

int BGZFHandle::bgzfInflateBlock(int size) {
    int n = inflateBlock(inflater, scratch(), size, block);
    if (n < 0) bits |= kZlibError;
    return n;
}

int BGZFHandle::nextBlock() {
    if (ahead) {
        // The reader got to blocks still being fetched. Once the fetch is settled the queue may
        // be empty: the fetch ended early (at the end of the file or a damaged block) and the
        // reader has taken everything before.
        std::deque<std::shared_ptr<AheadSlot>>& q = ahead->queue;
        if (ahead->fetching && !q.empty() && q.front()->state.load(std::memory_order_acquire) == AheadSlot::kUnread)
            settleFetch(false);
        fillAhead();
        if (!ahead->queue.empty()) return takeAheadBlock();
    }
    if (block_length != 0) block_offset = 0;
    block_address = next_address;
    // Mostly the whole block is in the inner handle's buffer: inflated from there, not copied.
    // Anything else (a block across the buffer's end, a bad header, the end) takes the path below.
    if (const uint8_t* h = buffered ? buffered->peekBuffered(kHeaderSize) : nullptr) {
        const int total = checkHeader(h);
        if (const uint8_t* whole = total > 0 ? buffered->peekBuffered((size_t)total) : nullptr) {
            buffered->consumeBuffered((size_t)total);
            next_address += total;
            stats.reads++;
            const int n = inflateBlock(inflater, whole, total, block);
            if (n < 0) {
                bits |= kZlibError;
                block_length = 0;
                return -1;
            }
            block_length = n;
            last_block_empty = n == 0;
            return 1;
        }
    }
    uint8_t* s = scratch();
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
    int total = k == kHeaderSize ? checkHeader(s) : -1;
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
    int n = bgzfInflateBlock(total);
    if (n < 0) {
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
    BGZF_ASSERT(rw_mode == 0);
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
        const uint8_t* p = block + block_offset;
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
    const bool kept = ahead && keepAhead(a);
    next_address = block_address = a;
    block_offset = o;
    block_length = 0;
    last_block_empty = true;  // what precedes the new position is unknown
    stats.seeks++;
    if (kept) return 0;
    if (ahead) dropAhead(false);
    if (inner->seek(a, SEEK_SET) < 0) {
        bits |= kTruncated;
        errnum = inner->error();
        return -1;
    }
    return 0;
}

// ----- read-ahead

namespace {

// Each pool thread inflates with its own state, one per codec.
BgzfInflater* threadInflater(BgzfCodec codec) {
    thread_local std::unique_ptr<BgzfInflater> inflaters[2];
    std::unique_ptr<BgzfInflater>& p = inflaters[codec == BgzfCodec::Fast ? 0 : 1];
    if (!p) p.reset(newInflater(codec));
    return p.get();
}

void inflateAhead(BGZFHandle::AheadSlot& slot) {
    int expected = BGZFHandle::AheadSlot::kPending;
    if (!slot.state.compare_exchange_strong(expected, BGZFHandle::AheadSlot::kClaimed, std::memory_order_acquire))
        return;  // taken by the reader or another task, or dropped
    int n = -1;
    try {
        if (BgzfInflater* inf = threadInflater(slot.codec)) n = inflateBlock(inf, slot.comp.get(), slot.size, slot.data);
    } catch (...) {
        // No inflater state could be made: the block is reported damaged, as the reader would
        // find nothing better; the reader must never be left waiting.
    }
    slot.length = n;
    slot.state.store(BGZFHandle::AheadSlot::kDone, std::memory_order_release);
    slot.state.notify_all();
}

// Reads the compressed bytes of the block at the inner handle's position into the slot and sets
// what came of it; returns the block's size for whole data, else 0.
int readAheadSlot(IOHandle* in, BGZFHandle::AheadSlot& slot) {
    using Slot = BGZFHandle::AheadSlot;
    uint8_t* c = slot.comp.get();
    ssize_t k = in->read(c, BGZFHandle::kHeaderSize);
    const int total = k == BGZFHandle::kHeaderSize ? checkHeader(c) : -1;
    if (k == 0) {
        slot.kind = Slot::kEnd;
    } else if (total < 0) {
        slot.kind = Slot::kBadHeader;
    } else {
        k = in->read(c + BGZFHandle::kHeaderSize, (size_t)(total - BGZFHandle::kHeaderSize));
        if (k != total - BGZFHandle::kHeaderSize) {
            slot.kind = Slot::kShortBody;
            slot.errnum = k < 0 ? in->error() : 0;
        } else {
            slot.kind = Slot::kData;
            slot.size = total;
            return total;
        }
    }
    return 0;
}

// The fetch of a batch, by its claimant. Each slot becomes claimable (or final) as soon as it is
// read, so inflation can start behind the reading.
void fetchBatch(AheadBatch& b) {
    using Slot = BGZFHandle::AheadSlot;
    off_t at = b.start;
    size_t i = 0;
    while (i < b.slots.size()) {
        Slot& slot = *b.slots[i++];
        slot.address = at;
        const int total = readAheadSlot(b.source, slot);
        slot.state.store(total > 0 ? Slot::kPending : Slot::kDone, std::memory_order_release);
        if (total == 0) break;
        at += total;
    }
    b.filled = i;
    b.end = at;
}

void inflateBatch(const std::shared_ptr<AheadBatch>& batch) {
    int fetch = AheadBatch::kFetchPending;
    if (batch->fetch.compare_exchange_strong(fetch, AheadBatch::kFetchClaimed, std::memory_order_acquire)) {
        fetchBatch(*batch);
        batch->fetch.store(AheadBatch::kFetchDone, std::memory_order_release);
        batch->fetch.notify_all();
    }
    // The reader starts one task per batch and every task starts the next while workers sleep:
    // waking a thread is a system call, and the reader's time is what the read-ahead is for.
    if (batch->offers.fetch_sub(1, std::memory_order_relaxed) > 0 && batch->coop->sleeping_count() > 0) {
        try {
            batch->coop->submit([batch] { inflateBatch(batch); });
        } catch (...) {
            // Blocks nobody takes stay pending: the reader inflates them when it gets there.
        }
    }
    for (const std::shared_ptr<BGZFHandle::AheadSlot>& slot : batch->slots) inflateAhead(*slot);
}

}  // namespace

void BGZFHandle::setReadAhead(thread_coop* coop) {
    if (rw_mode) return;
    if (!coop) {
        if (ahead) {
            dropAhead(true);
            delete ahead;
            ahead = nullptr;
        }
        return;
    }
    if (!ahead) ahead = new ReadAhead();
    ahead->coop = coop;
    // Remote handles keep their reading on the reader's thread; a local file's reads are plain
    // system calls that any thread may make in turn.
    ahead->fetchable = dynamic_cast<POSIXIOHandle*>(inner) != nullptr;
}

long BGZFHandle::readAheadBlocks() const { return ahead ? ahead->taken : 0; }

// Reads the compressed bytes of further blocks and offers their inflation to the pool, only when
// some worker is idle: with every thread busy the reader inflates its blocks itself, as without
// read-ahead. Reading stops at the first block that did not read whole.
void BGZFHandle::fillAhead() {
    ReadAhead& ra = *ahead;
    std::deque<std::shared_ptr<AheadSlot>>& q = ra.queue;
    if (q.size() > kRefillAt) return;
    if (ra.fetching) {
        // One fetch at a time: the next starts where this one ends.
        if (ra.fetching->fetch.load(std::memory_order_acquire) != AheadBatch::kFetchDone) return;
        settleFetch(false);
    }
    if (!q.empty() && q.back()->kind != AheadSlot::kData) return;
    const int idle = ra.coop->sleeping_count();
    if (idle == 0) return;
    if (q.empty()) ra.end = next_address;
    std::shared_ptr<AheadBatch> batch;
    try {
        batch = std::make_shared<AheadBatch>();
        batch->slots.reserve(kAheadBlocks);
    } catch (const std::bad_alloc&) {
        return;
    }
    batch->coop = ra.coop;
    // With blocks still queued none of the new ones is wanted yet: their reading can go to the
    // pool as well. An empty queue means the reader waits for the first block in any case.
    const bool fetch = ra.fetchable && !q.empty();
    while (q.size() < kAheadBlocks) {
        std::shared_ptr<AheadSlot> slot;
        if (!ra.spare.empty()) {
            slot = std::move(ra.spare.back());
            ra.spare.pop_back();
        } else {
            // Read-ahead is optional: without memory for it the reader simply goes on alone.
            try {
                slot = std::make_shared<AheadSlot>();
            } catch (const std::bad_alloc&) {
                break;
            }
        }
        slot->codec = inflater->codec;
        if (fetch) {
            slot->state.store(AheadSlot::kUnread, std::memory_order_relaxed);
            q.push_back(slot);
            batch->slots.push_back(std::move(slot));
            continue;
        }
        slot->address = ra.end;
        const int total = readAheadSlot(inner, *slot);
        const bool first = q.empty();
        slot->state.store(total > 0 ? AheadSlot::kPending : AheadSlot::kDone, std::memory_order_release);
        q.push_back(slot);
        if (total == 0) break;
        ra.end += total;
        // The first block is wanted right now: the reader inflates it while the pool takes the rest.
        if (!first) batch->slots.push_back(std::move(slot));
    }
    if (batch->slots.empty()) return;
    const size_t tasks = std::min((size_t)idle, (batch->slots.size() + kBlocksPerTask - 1) / kBlocksPerTask);
    batch->offers.store((int)tasks - 1, std::memory_order_relaxed);
    if (fetch) {
        batch->source = inner;
        batch->start = ra.end;
        batch->fetch.store(AheadBatch::kFetchPending, std::memory_order_relaxed);
        ra.fetching = batch;
    }
    try {
        ra.coop->submit([batch] { inflateBatch(batch); });
    } catch (const std::bad_alloc&) {
        // Blocks not offered stay pending (a fetch not offered is done by the reader when it gets
        // there): the reader inflates them itself.
    }
}

// Ends the pool's part in the outstanding fetch: still pending, the reader reads the blocks
// itself, or with cancel forgets them unread; taken by a task, it waits for the task to finish.
// Then the inner handle and `end` are the reader's again, and the slots the fetch did not fill
// leave the queue.
void BGZFHandle::settleFetch(bool cancel) {
    ReadAhead& ra = *ahead;
    AheadBatch& b = *ra.fetching;
    int state = AheadBatch::kFetchPending;
    if (b.fetch.compare_exchange_strong(state, AheadBatch::kFetchClaimed, std::memory_order_acquire)) {
        if (cancel) {
            b.filled = 0;
            b.end = b.start;
        } else {
            fetchBatch(b);
        }
        b.fetch.store(AheadBatch::kFetchDone, std::memory_order_relaxed);
    } else {
        while (state != AheadBatch::kFetchDone) {
            b.fetch.wait(state, std::memory_order_acquire);
            state = b.fetch.load(std::memory_order_acquire);
        }
    }
    ra.end = b.end;
    for (size_t i = b.filled; i < b.slots.size(); ++i) {
        BGZF_ASSERT(!ra.queue.empty() && ra.queue.back()->state.load(std::memory_order_relaxed) == AheadSlot::kUnread);
        ra.spare.push_back(std::move(ra.queue.back()));
        ra.queue.pop_back();
    }
    ra.fetching.reset();
}

// nextBlock for the block at the head of the read-ahead: the same state changes and errors as
// reading it from the inner handle.
int BGZFHandle::takeAheadBlock() {
    ReadAhead& ra = *ahead;
    std::shared_ptr<AheadSlot> slot = std::move(ra.queue.front());
    ra.queue.pop_front();
    BGZF_ASSERT(slot->address == next_address);
    if (block_length != 0) block_offset = 0;
    block_address = next_address;
    block_length = 0;
    int r = -1;
    switch (slot->kind) {
        case AheadSlot::kEnd:
            // Every writer ends with an empty block; data right before the physical end means the
            // file was cut at a block boundary.
            if (last_block_empty) {
                r = 0;
            } else {
                bits |= kTruncated;
                errnum = 0;
            }
            break;
        case AheadSlot::kBadHeader:
            bits |= kHeaderError;
            break;
        case AheadSlot::kShortBody:
            next_address += kHeaderSize;
            bits |= kTruncated;
            errnum = slot->errnum;
            break;
        case AheadSlot::kData: {
            next_address += slot->size;
            stats.reads++;
            int state = AheadSlot::kPending;
            if (slot->state.compare_exchange_strong(state, AheadSlot::kClaimed, std::memory_order_acquire)) {
                slot->length = inflateBlock(inflater, slot->comp.get(), slot->size, slot->data);
                slot->state.store(AheadSlot::kDone, std::memory_order_relaxed);
            } else {
                // A task is inflating it. Rather than sleep meanwhile, inflate later blocks that no
                // task has started yet; wait only when none is left.
                size_t i = 0;
                while (slot->state.load(std::memory_order_acquire) == AheadSlot::kClaimed) {
                    AheadSlot* later = nullptr;
                    for (; i < ra.queue.size() && !later; ++i) {
                        AheadSlot* s = ra.queue[i].get();
                        // Only data blocks are ever pending; a slot still being fetched is left alone.
                        int pending = AheadSlot::kPending;
                        if (s->state.compare_exchange_strong(pending, AheadSlot::kClaimed, std::memory_order_acquire))
                            later = s;
                    }
                    if (!later) {
                        slot->state.wait(AheadSlot::kClaimed, std::memory_order_acquire);
                        continue;
                    }
                    later->length = inflateBlock(inflater, later->comp.get(), later->size, later->data);
                    later->state.store(AheadSlot::kDone, std::memory_order_relaxed);
                }
            }
            if (slot->length < 0) {
                bits |= kZlibError;
                break;
            }
            std::swap(block, slot->data);
            block_length = slot->length;
            last_block_empty = block_length == 0;
            ra.taken++;
            r = 1;
            break;
        }
    }
    ra.spare.push_back(std::move(slot));
    return r;
}

// A seek to a block of the read-ahead keeps it and what follows (index chunks of one region are
// often adjacent); the blocks before it are dropped.
bool BGZFHandle::keepAhead(off_t address) {
    if (ahead->fetching) settleFetch(true);
    std::deque<std::shared_ptr<AheadSlot>>& q = ahead->queue;
    auto it = std::find_if(q.begin(), q.end(), [address](const auto& s) { return s->address == address; });
    if (it == q.end()) return false;
    size_t n = (size_t)(it - q.begin());
    for (size_t i = 0; i < n; ++i) {
        std::shared_ptr<AheadSlot> slot = std::move(q.front());
        q.pop_front();
        ahead->drop(std::move(slot));
    }
    return true;
}

// Forgets the read-ahead. reposition: put the inner handle back where a plain reader would have
// it (at next_address); not needed when the caller seeks it anyway.
void BGZFHandle::dropAhead(bool reposition) {
    if (ahead->fetching) settleFetch(true);
    std::deque<std::shared_ptr<AheadSlot>>& q = ahead->queue;
    if (q.empty()) return;
    while (!q.empty()) {
        std::shared_ptr<AheadSlot> slot = std::move(q.front());
        q.pop_front();
        ahead->drop(std::move(slot));
    }
    if (reposition && inner->seek(next_address, SEEK_SET) < 0) {
        bits |= kTruncated;
        errnum = inner->error();
    }
}

// ----- writing

ssize_t BGZFHandle::write(const void* src, size_t n) {
    bits &= ~kUsage;
    if (bits) return -1;
    if (!rw_mode) {
        bits |= kUsage;
        return -1;
    }
    const uint8_t* in = (const uint8_t*)src;
    size_t done = 0;
    while (done < n) {
        size_t k = std::min((size_t)(kMaxBlockData - block_offset), n - done);
        memcpy(block + block_offset, in + done, k);
        block_offset += (int)k;
        done += k;
        if (block_offset == kMaxBlockData && flush() < 0) return -1;
    }
    return (ssize_t)n;
}

int BGZFHandle::reserve(size_t n) {
    if ((size_t)block_offset + n > (size_t)kMaxBlockData) return flush();
    return 0;
}

int BGZFHandle::flush() {
    bits &= ~kUsage;
    if (bits) return -1;
    if (!rw_mode) {
        bits |= kUsage;
        return -1;
    }
    if (block_offset == 0) return 0;
    if (async) return asyncFlush();
    uint8_t* s = scratch();
    int size = bgzfCompressBlock(deflater, s, block, block_offset);
    if (size < 0) {
        bits |= kZlibError;
        return -1;
    }
    if (!inner || inner->write(s, (size_t)size) != size) {
        bits |= kTruncated;
        errnum = inner ? inner->error() : EBADF;
        return -1;
    }
    block_address += size;
    block_async++;
    block_index++;
    block_offset = 0;
    return 0;
}

// ----- parallel compression

// One block in flight: filled by the owner, compressed by a pool task, written by whichever
// thread holds the lowest unwritten block.
struct BGZFHandle::Block {
    std::future<void> fut;
    uint8_t* data = nullptr;
    uint8_t* comp = nullptr;
    int length = 0;
    // Compressed size when >= 0; -1 deflate failed; -2 the sink refused it. Written by the thread
    // that writes the block while the owner may be looking.
    std::atomic<int> status{0};
    long bidx = 0;
    BgzfDeflater* deflater = nullptr;

    Block() : data(new uint8_t[kMaxBlockSize]), comp(new uint8_t[kMaxBlockSize]) {}
    ~Block() {
        delete[] data;
        delete[] comp;
        bgzfDeflaterFree(deflater);
    }
};

struct BGZFHandle::AsyncState {
    thread_coop* coop = nullptr;
    IOHandle* sink = nullptr;
    int n = 0;
    std::vector<std::unique_ptr<Block>> blocks;
    std::deque<Block*> active;
    std::deque<Block*> free;
    std::unique_ptr<std::atomic<Block*>[]> ring;
    std::atomic<long> next_write{0};
    // Set once the sink refused a block: nothing after it can be written any more.
    std::atomic<bool> broken{false};

    // Writes the next block in order when it is compressed and waiting; false when it is not
    // there (yet, or another thread holds it) or the sink failed.
    bool write() {
        long nw = next_write.load();
        std::atomic<Block*>& slot = ring[nw % n];
        Block* b = slot.exchange(nullptr);
        if (!b) return false;
        if (b->bidx != nw) {
            // Our view of next_write was stale and this is a later block of the same slot; its
            // writer (or the owner, who keeps trying) takes it once its turn has come.
            slot.store(b);
            return false;
        }
        // Holding block nw means no other thread can write now: next_write moves only after
        // this block is written, by this thread.
        int size = b->status.load();
        if (sink->write(b->comp, (size_t)size) != size) {
            b->status.store(-2);
            broken.store(true);
            return false;
        }
        next_write.store(nw + 1);  // the last touch of b: the owner may reuse it from here on
        return true;
    }

    void compress(Block* b) {
        int size = bgzfCompressBlock(b->deflater, b->comp, b->data, b->length);
        b->status.store(size);
        if (size < 0) return;
        ring[b->bidx % n].store(b);
        while (write()) {
        }
    }
};

int BGZFHandle::set_async(thread_coop* coop, BGZFBlockCallback cb, void* u) {
    if (!rw_mode) return 0;
    if (async) {
        int r = removeAsync();
        if (r < 0) return -1;
    }
    if (!coop) return 1;
    if (!deflater) return -1;  // zlib refused the handle at construction
    auto st = std::make_unique<AsyncState>();
    st->coop = coop;
    st->sink = inner;
    // A pool without workers still works: the owner runs the tasks itself while it waits.
    st->n = std::max<int>(1, (int)coop->worker_count());
    st->ring.reset(new std::atomic<Block*>[st->n]);
    for (int i = 0; i < st->n; ++i) {
        st->ring[i].store(nullptr);
        auto b = std::make_unique<Block>();
        // The same codec as the synchronous path, so that both give the same bytes.
        b->deflater = newDeflater(level, deflater->codec);
        if (!b->deflater) {
            bits |= kZlibError;
            return -1;
        }
        st->free.push_back(b.get());
        st->blocks.push_back(std::move(b));
    }
    st->next_write.store(block_index);
    async = st.release();
    callback = cb;
    user = u;
    return 1;
}

// Waits for b's compression and makes sure it reached the sink, then reports it.
int BGZFHandle::completeBlock(Block* b) {
    AsyncState* st = async;
    st->coop->run(0);
    b->fut.wait();
    std::exception_ptr thrown;
    try {
        b->fut.get();
    } catch (...) {
        thrown = std::current_exception();
        b->status.store(-1);
    }
    if (b->status.load() >= 0 && b->bidx == st->next_write.load()) st->write();
    while (b->status.load() >= 0 && st->next_write.load() <= b->bidx && !st->broken.load()) {
        // Another thread is writing b (or gave it back after a stale look): help meanwhile.
        st->coop->run(0);
        if (!st->write()) std::this_thread::yield();
    }
    int status = b->status.load();
    if (status >= 0 && st->next_write.load() <= b->bidx) status = -2;  // stuck behind a failed block
    if (status >= 0) {
        if (callback) callback(user, block_async << 16 | b->length, block_address << 16 | b->length);
        block_address += status;
        block_async++;
    } else {
        if (status == -1) {
            bits |= kZlibError;
        } else {
            bits |= kTruncated;
            errnum = st->sink->error();
        }
        block_async++;
    }
    if (thrown) std::rethrow_exception(thrown);  // the owner gets what the task threw
    return status >= 0 ? 0 : -1;
}

int BGZFHandle::asyncFlush() {
    AsyncState* st = async;
    Block* b;
    if (!st->free.empty()) {
        b = st->free.front();
        st->free.pop_front();
    } else {
        BGZF_ASSERT(!st->active.empty());
        b = st->active.front();
        st->active.pop_front();
        if (completeBlock(b) < 0) {
            st->free.push_back(b);
            return -1;
        }
    }
    std::swap(block, b->data);
    b->length = block_offset;
    b->status.store(0);
    b->bidx = block_index;
    b->fut = st->coop->submit([st, b] { st->compress(b); });
    st->active.push_back(b);
    block_index++;
    block_offset = 0;
    return 0;
}

int BGZFHandle::sync() {
    bool failedBefore = (bits & ~kUsage) != 0;
    bits &= ~kUsage;
    if (!async) return bits ? -1 : 0;
    bool failed = failedBefore;
    while (!async->active.empty()) {
        Block* b = async->active.front();
        async->active.pop_front();
        if (!failed) {
            if (completeBlock(b) < 0) failed = true;
        } else {
            async->coop->run(0);
            b->fut.wait();
            b->fut = std::future<void>();
            block_async++;
        }
        async->free.push_back(b);
    }
    BGZF_ASSERT(block_async == block_index);
    if (failed || failedBefore) return -1;
    if (callback) callback(user, block_index << 16 | block_offset, block_address << 16 | block_offset);
    return 0;
}

int BGZFHandle::removeAsync() {
    if (!async) return 0;
    int r = sync();
    BGZF_ASSERT(async->active.empty());
    delete async;
    async = nullptr;
    callback = nullptr;
    user = nullptr;
    return r;
}

long BGZFHandle::tell_async() { return block_index << 16 | block_offset; }

// ----- close

// The closing work shared by close() and the destructor; runs once.
int BGZFHandle::finish() {
    if (!inner) return 0;
    if (finished) return bits & ~kUsage ? -1 : 0;
    finished = true;
    bool ok = true;
    if (rw_mode) {
        ok = flush() == 0;
        // Blocks in flight are always waited for, even after a failure; they use this handle.
        if (removeAsync() != 0) ok = false;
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
        if (ahead) dropAhead(false);
        bits &= ~kUsage;
        ok = bits == 0;
    }
    if (inner->close() != 0 && ok) {
        bits |= kTruncated;
        errnum = inner->error();
        ok = false;
    }
    return ok && (bits & ~kUsage) == 0 ? 0 : -1;
}

int BGZFHandle::close() { return finish(); }

// ----- copy

int BGZFHandle::readRawBlock(IOHandle* in, uint8_t* dst) {
    ssize_t k = in->read(dst, kHeaderSize);
    if (k != kHeaderSize) return -1;
    int total = checkHeader(dst);
    if (total < 0) return -2;
    k = in->read(dst + kHeaderSize, (size_t)(total - kHeaderSize));
    if (k != total - kHeaderSize) return -1;
    return total;
}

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
    struct Resume {
        BGZFHandle* h;
        ReadAhead* saved;
        ~Resume() { h->ahead = saved; }
    } resume{src, src->ahead};
    src->ahead = nullptr;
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
        if (sync() < 0) return -3;
        if (offsets) offsets->try_emplace(begin, block_address << 16 | block_offset);
        if (write(src->block + src->block_offset, (size_t)g) < 0) return -3;
        if (sameBlock) {
            src->block_offset += g;
            return 0;
        }
        src->retireBlock();
        begin = src->block_address << 16;
    }

    if (flush() < 0 || sync() < 0) return -3;
    if (offsets) offsets->try_emplace(begin, block_address << 16);
    if (src->inner->seek(src->block_address, SEEK_SET) < 0) {
        src->bits |= kTruncated;
        src->errnum = src->inner->error();
        return -2;
    }
    src->block_offset = endOffset;
    src->next_address = endAddress;
    src->block_length = 0;

    uint8_t* s = scratch();
    while (src->block_address < endAddress) {
        int total = readRawBlock(src->inner, s);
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
    if (async) async->next_write.store(block_index);

    if (endOffset > 0) {
        if (src->nextBlock() <= 0) return -2;
        if (endOffset > src->block_length) {
            src->bits |= kUsage;
            return -2;
        }
        if (write(src->block, (size_t)endOffset) < 0) return -3;
    }
    return 0;
}
