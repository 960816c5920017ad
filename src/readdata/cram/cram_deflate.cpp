/*
 * Compresses a byte range into a gzip stream with libdeflate or zlib, chosen per call from the
 * level, the strategy and a process-wide codec setting. Both paths write into one scratch buffer
 * of the calling thread and copy the finished bytes to the caller's vector at the end, so a failed
 * call leaves that vector as it was. Streams, compressors and buffer are thread-local and need no
 * lock, while the codec setting is shared between threads and therefore atomic.
 */
#include "readdata/cram/cram_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

namespace {

// One thread's zlib streams and output buffer; the streams are ended when the thread ends.
class DeflateStreams {
public:
    ~DeflateStreams() {
        for (Entry& e : entries)
            if (e.ready) deflateEnd(&e.z);
    }

    // A stream for the level and strategy, reset to its initial state; null after a message.
    z_stream* get(int level, int strategy) {
        for (Entry& e : entries)
            if (e.ready && e.level == level && e.strategy == strategy) {
                if (deflateReset(&e.z) == Z_OK) return &e.z;
                // A stream that cannot be reset is ended and its slot freed, so the code below
                // builds a fresh one in its place.
                deflateEnd(&e.z);
                e.ready = false;
            }
        Entry* slot = nullptr;
        for (Entry& e : entries)
            if (!e.ready) {
                slot = &e;
                break;
            }
        if (!slot) {
            // Full: give up the least recently created stream.
            slot = &entries[next++ % kEntries];
            deflateEnd(&slot->z);
            slot->ready = false;
        }
        slot->z = z_stream{};
        // Window bits 31 are zlib's 15-bit window plus 16, which asks for a gzip header and
        // trailer instead of the zlib ones.
        int r = deflateInit2(&slot->z, level, Z_DEFLATED, 31, 9, strategy);
        if (r != Z_OK) {
            fprintf(stderr, "zlib deflateInit2 error: %s\n", slot->z.msg ? slot->z.msg : "");
            return nullptr;
        }
        slot->ready = true;
        slot->level = level;
        slot->strategy = strategy;
        return &slot->z;
    }

    // Output space of at least n bytes, left uninitialised.
    uint8_t* buffer(size_t n) {
        // Growing drops the old contents, so a caller must have copied its previous result out
        // before asking again.
        if (n > capacity) {
            buf.reset(new uint8_t[n]);
            capacity = n;
        }
        return buf.get();
    }

private:
    static constexpr int kEntries = 4;
    struct Entry {
        z_stream z{};
        bool ready = false;
        int level = 0, strategy = 0;
    };
    Entry entries[kEntries];
    unsigned next = 0;
    std::unique_ptr<uint8_t[]> buf;
    size_t capacity = 0;
};

thread_local DeflateStreams streams;

std::atomic<CramDeflateCodec> g_codec{CramDeflateCodec::Fast};

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One thread's libdeflate compressor for the level (1-9), made on first use; null when memory
// runs out.
libdeflate_compressor* compressorFor(int level) {
    // Indexed by level directly, which is why cram_deflate lets only levels 1 to 9 through to
    // here.
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> byLevel[10];
    auto& c = byLevel[level];
    if (!c) c.reset(libdeflate_alloc_compressor(level));
    return c.get();
}

bool fastDeflate(const uint8_t* in, size_t n, int level, size_t cap, std::vector<uint8_t>& out) {
    libdeflate_compressor* c = compressorFor(level);
    if (!c) {
        fprintf(stderr, "zlib deflateInit2 error: %s\n", "insufficient memory");
        return false;
    }
    uint8_t* dst = streams.buffer(cap);
    const size_t got = libdeflate_gzip_compress(c, in, n, dst, cap);
    // libdeflate reports a result that does not fit in cap bytes as size 0.
    if (got == 0) {
        fprintf(stderr, "Deflate produced larger output than expected. Abort\n");
        return false;
    }
    out.assign(dst, dst + got);
    return true;
}

}  // namespace

void cram_deflate_set_codec(CramDeflateCodec codec) { g_codec.store(codec); }
CramDeflateCodec cram_deflate_codec() { return g_codec.load(); }

bool cram_deflate(const uint8_t* in, size_t n, int level, int strategy, std::vector<uint8_t>& out) {
    // The floor covers short inputs: 1000 bytes get 4096 bytes of space, 10000 bytes get 13000.
    const size_t cap = std::max<size_t>((size_t)((double)n * 1.3), 4096);
    // Levels zlib refuses stay with zlib, which reports them.
    if (strategy != Z_RLE && level >= 1 && level <= 9 && g_codec.load() == CramDeflateCodec::Fast)
        return fastDeflate(in, n, level, cap, out);
    z_stream* s = streams.get(level, strategy);
    if (!s) return false;
    uint8_t* dst = streams.buffer(cap);
    s->next_in = const_cast<uint8_t*>(in);
    s->avail_in = (uInt)n;
    s->next_out = dst;
    s->avail_out = (uInt)cap;
    // The whole input goes in with one call, so Z_OK or Z_BUF_ERROR means the output space ran out
    // before the stream ended.
    int r = deflate(s, Z_FINISH);
    if (r != Z_STREAM_END) {
        if (r == Z_OK || r == Z_BUF_ERROR)
            fprintf(stderr, "Deflate produced larger output than expected. Abort\n");
        else
            fprintf(stderr, "zlib deflate error: %s\n", s->msg ? s->msg : "");
        return false;
    }
    out.assign(dst, dst + s->total_out);
    return true;
}
