#include "readdata/io/bgzf_codec.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include "base/crc32.h"
#include "base/sanitizers.h"
#include "readdata/io/io_support.h"

using namespace bgzf;

namespace {

std::atomic<BgzfCodec> g_codec{BgzfCodec::Fast};

// The fixed header of every block; only BSIZE (bytes 16-17) varies.
const uint8_t kHeader[kHeaderSize] = {31, 139, 8, 4, 0, 0, 0, 0, 0, 255, 6, 0, 66, 67, 2, 0, 0, 0};

}  // namespace

void bgzfSetCodec(BgzfCodec codec) { g_codec.store(codec); }
BgzfCodec bgzfGetCodec() { return g_codec.load(); }

// ---------------------------------------------------------------------------------------------
// Compression

struct BgzfDeflater {
    int level = -1;
    BgzfCodec codec = BgzfCodec::Fast;
    libdeflate_compressor* ld = nullptr;
    z_stream zs{};
    bool zinit = false;

    ~BgzfDeflater() {
        if (ld) libdeflate_free_compressor(ld);
        if (zinit) deflateEnd(&zs);
    }
};

void BgzfDeflaterFree::operator()(BgzfDeflater* d) const { delete d; }

BgzfDeflaterPtr bgzfDeflaterNew(int level, BgzfCodec codec) {
    BgzfDeflaterPtr d(new BgzfDeflater);
    d->level = level;
    d->codec = codec;
    if (d->codec == BgzfCodec::Fast) {
        d->ld = libdeflate_alloc_compressor(level < 0 ? 6 : level);
        if (!d->ld) return nullptr;
    } else {
        if (deflateInit2(&d->zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
        d->zinit = true;
    }
    return d;
}

BgzfCodec bgzfDeflaterCodec(const BgzfDeflater& d) { return d.codec; }

BgzfDeflater* bgzfThreadDeflater(int level, BgzfCodec codec) {
    // Levels -1 (default) to 9, per codec.
    thread_local BgzfDeflaterPtr deflaters[2][11];
    if (level < -1 || level > 9) level = -1;
    BgzfDeflaterPtr& p = deflaters[codec == BgzfCodec::Fast ? 0 : 1][level + 1];
    if (!p) p = bgzfDeflaterNew(level, codec);
    return p.get();
}

int bgzfCompressBlock(BgzfDeflater* s, uint8_t* out, const void* data, int len) {
    static_assert(kHeaderSize + kTrailerSize + 65510 == kMaxBlockSize);
    memcpy(out, kHeader, sizeof kHeader);
    const size_t room = kMaxBlockSize - kHeaderSize - kTrailerSize;
    size_t clen;
    if (s->codec == BgzfCodec::Fast) {
        clen = libdeflate_deflate_compress(s->ld, data, (size_t)len, out + kHeaderSize, room);
        if (clen == 0) return -1;
    } else {
        s->zs.next_in = (Bytef*)data;
        s->zs.avail_in = (uInt)len;
        s->zs.next_out = out + kHeaderSize;
        s->zs.avail_out = (uInt)room;
        int r = deflate(&s->zs, Z_FINISH);
        clen = room - s->zs.avail_out;
        deflateReset(&s->zs);
        if (r != Z_STREAM_END) return -1;
    }
    int total = (int)(kHeaderSize + clen + kTrailerSize);
    put32(out + kHeaderSize + clen, crc32Fast(0, data, len));
    put32(out + kHeaderSize + clen + 4, (uint32_t)len);
    put16(out + 16, (uint16_t)(total - 1));
    return total;
}

// ---------------------------------------------------------------------------------------------
// Decompression

struct BgzfInflater {
    BgzfCodec codec = BgzfCodec::Fast;
    inflate_state isal;
    z_stream zs{};
    bool zinit = false;
    ~BgzfInflater() {
        if (zinit) inflateEnd(&zs);
    }
};

void BgzfInflaterFree::operator()(BgzfInflater* d) const { delete d; }

BgzfInflaterPtr bgzfInflaterNew(BgzfCodec codec) {
    // Not value-initialised: the igzip state is set up per block by isal_inflate_init, and most of
    // its 85 KB (stream buffers the stateless inflate never uses) then stays untouched.
    BgzfInflaterPtr d(new BgzfInflater);
    d->codec = codec;
    if (d->codec != BgzfCodec::Fast) {
        if (inflateInit2(&d->zs, -15) != Z_OK) return nullptr;
        d->zinit = true;
    }
    return d;
}

BgzfCodec bgzfInflaterCodec(const BgzfInflater& d) { return d.codec; }

BgzfInflater* bgzfThreadInflater(BgzfCodec codec) {
    thread_local BgzfInflaterPtr inflaters[2];
    BgzfInflaterPtr& p = inflaters[codec == BgzfCodec::Fast ? 0 : 1];
    if (!p) p = bgzfInflaterNew(codec);
    return p.get();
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
        st.avail_out = kMaxBlockSize;
        st.crc_flag = ISAL_DEFLATE;
        if (isal_inflate_stateless(&st) != ISAL_DECOMP_OK || st.avail_in != 0) return -1;
        return (int)(kMaxBlockSize - st.avail_out);
    }
    s->zs.next_in = (Bytef*)in;
    s->zs.avail_in = (uInt)clen;
    s->zs.next_out = out;
    s->zs.avail_out = kMaxBlockSize;
    int r = inflate(&s->zs, Z_FINISH);
    int produced = (int)(kMaxBlockSize - s->zs.avail_out);
    bool whole = s->zs.avail_in == 0;
    inflateReset(&s->zs);
    if (r != Z_STREAM_END || !whole) return -1;
    return produced;
}

int bgzfInflateBlock(BgzfInflater* inflater, const uint8_t* s, int size, uint8_t* out) {
    int clen = size - kHeaderSize - kTrailerSize;
    uint32_t crc = le32(s + size - 8);
    uint32_t isize = le32(s + size - 4);
    int n = isize <= (uint32_t)kMaxBlockSize ? inflateRaw(inflater, s + kHeaderSize, clen, out) : -1;
    // A damaged block must fail rather than hand out wrong bytes.
    if (n < 0 || (uint32_t)n != isize || crc32Fast(0, out, n) != crc) return -1;
    return n;
}

// ---------------------------------------------------------------------------------------------
// Block layout and small helpers

int bgzfCheckHeader(const uint8_t* h) {
    if (h[0] != 31 || h[1] != 139 || h[2] != 8 || !(h[3] & 4)) return -1;
    if (le16(h + 10) != 6 || h[12] != 66 || h[13] != 67 || le16(h + 14) != 2) return -1;
    int total = le16(h + 16) + 1;
    // The smallest block holds a header, a trailer and at least one byte of deflate data.
    if (total < kHeaderSize + kTrailerSize + 1) return -1;
    return total;
}

uint8_t* bgzfScratch() {
    thread_local std::unique_ptr<uint8_t[]> buf;
    if (!buf) buf.reset(new uint8_t[kMaxBlockSize]);
    return buf.get();
}

namespace {

// The block buffers of the process, carved from mappings of their own and kept on one free list
// once given back. A buffer changes hands between threads (a reader's queued block becomes its
// current one, which a pool task may have inflated), and what a reader queues ahead comes and goes
// with the idle workers: taken from the threads' heaps, each heap would keep the largest size it
// ever had resident, in 2 MiB pages for the workers' heaps (adviseThreadHeap), where this list keeps
// the most buffers the process ever held at once. A mapping per buffer instead would take the
// process's memory-map lock, which page faults of every thread wait for, twice per buffer.
class BlockBufferPool {
public:
    uint8_t* take() {
        std::lock_guard<std::mutex> lock(mutex);
        if (free.empty()) carve();
        uint8_t* p = free.back();
        free.pop_back();
        return p;
    }
    void give(uint8_t* p) {
        std::lock_guard<std::mutex> lock(mutex);
        free.push_back(p);  // never grows the list: its room is every buffer ever carved
    }

private:
    static constexpr size_t kBuffersPerMapping = 32;

    void carve() {
        free.reserve(carved + kBuffersPerMapping);
        void* m = mmap(nullptr, kBuffersPerMapping * kMaxBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        // The last one is taken first: the mapping's pages come into use in address order.
        for (size_t i = kBuffersPerMapping; i-- > 0;) free.push_back(static_cast<uint8_t*>(m) + i * kMaxBlockSize);
        carved += kBuffersPerMapping;
    }

    std::mutex mutex;
    std::vector<uint8_t*> free;
    size_t carved = 0;
};

// Never destroyed: buffers of static objects come back during the process's exit. (Unused under
// AddressSanitizer, where every buffer is its own allocation so that overruns are caught.)
[[maybe_unused]] BlockBufferPool& blockBufferPool() {
    static BlockBufferPool* pool = new BlockBufferPool;
    return *pool;
}

}  // namespace

BgzfBlockBuffer bgzfNewBlockBuffer() {
#ifdef MORVATEL_ASAN
    return BgzfBlockBuffer(new uint8_t[kMaxBlockSize]);
#else
    return BgzfBlockBuffer(blockBufferPool().take());
#endif
}

void BgzfBlockRelease::operator()(uint8_t* p) const {
#ifdef MORVATEL_ASAN
    delete[] p;
#else
    if (p) blockBufferPool().give(p);
#endif
}

void bgzfPrefault(void* p, size_t n) {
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
