#include "readdata/cram/cram_deflate.h"

#include <zlib.h>

#include <algorithm>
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

}  // namespace

bool cram_deflate(const uint8_t* in, size_t n, int level, int strategy, std::vector<uint8_t>& out) {
    const size_t cap = std::max<size_t>((size_t)((double)n * 1.3), 4096);
    z_stream* s = streams.get(level, strategy);
    if (!s) return false;
    uint8_t* dst = streams.buffer(cap);
    s->next_in = const_cast<uint8_t*>(in);
    s->avail_in = (uInt)n;
    s->next_out = dst;
    s->avail_out = (uInt)cap;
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
