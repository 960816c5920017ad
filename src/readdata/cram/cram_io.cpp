/*
 * Reads the framing of a CRAM file and unpacks its blocks. cramfd_open opens a stream and passes
 * it to cramfd_attach, which for reading takes in the file definition and the header container;
 * after that cram_read_container and cram_read_block consume the stream in file order. The integer
 * readers append the bytes they take to a raw buffer, because from major version 3 on a checksum
 * covers the header bytes as stored. These readers note failures in the cram_fd through
 * cramfd_fail and return null or false, while the unpacking functions only return their verdict.
 */
#include "readdata/cram/cram_io.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/crc32.h"
#include "readdata/cram/cram_stream.h"
#include "readdata/cram/cramhdr.h"
#include "readdata/cram/rANS_static.h"
#include "readdata/io/iohandle.h"

// Decodes an ITF8 integer, whose first byte tells by its leading one bits, at most four, how many
// bytes follow. Returns the bytes used, or 0 with *val untouched when the range is empty or ends
// inside the number. The bytes 0x81 0x02 give (0x81 & 0x3f) << 8 | 2 = 258.
int safe_itf8_get(const uint8_t* cp, const uint8_t* end, int32_t* val) {
    if (cp >= end) return 0;
    uint32_t b0 = cp[0];
    int n = b0 < 0x80 ? 1 : b0 < 0xc0 ? 2 : b0 < 0xe0 ? 3 : b0 < 0xf0 ? 4 : 5;
    if (end - cp < n) return 0;
    uint32_t v;
    switch (n) {
        case 1: v = b0; break;
        case 2: v = (b0 & 0x3f) << 8 | cp[1]; break;
        case 3: v = (b0 & 0x1f) << 16 | (uint32_t)cp[1] << 8 | cp[2]; break;
        case 4: v = (b0 & 0x0f) << 24 | (uint32_t)cp[1] << 16 | (uint32_t)cp[2] << 8 | cp[3]; break;
        // Five bytes carry 4 + 24 + 4 = 32 bits, the last byte giving only its low four. Negative
        // values have their top bit set and so take this form.
        default:
            v = (b0 & 0x0f) << 28 | (uint32_t)cp[1] << 20 | (uint32_t)cp[2] << 12 | (uint32_t)cp[3] << 4 |
                (cp[4] & 0x0f);
    }
    *val = (int32_t)v;
    return n;
}

// The 64-bit counterpart of safe_itf8_get: up to eight leading one bits count the extra bytes, so
// a number takes one to nine bytes. The return value follows the same rule, 0 meaning that the
// range is too short.
int safe_ltf8_get(const uint8_t* cp, const uint8_t* end, int64_t* val) {
    if (cp >= end) return 0;
    uint32_t b0 = cp[0];
    int extra = 0;
    while (extra < 8 && (b0 & (0x80u >> extra))) extra++;
    int n = extra + 1;
    if (end - cp < n) return 0;
    // With seven or eight extra bytes the first byte has no room for value bits. Otherwise the
    // mask drops the ones and the zero after them: 0xc1 has two extra bytes, and 0xc1 & 0x1f
    // leaves 1.
    uint64_t v = extra >= 7 ? 0 : (b0 & (0xffu >> (extra + 1)));
    for (int i = 1; i < n; i++) v = v << 8 | cp[i];
    *val = (int64_t)v;
    return n;
}

// Writes the shortest ITF8 form and returns its length; cp needs room for five bytes. 300 is
// 0x12c, which becomes 0x81 0x2c. The unsigned cast sends negative values to the five-byte form.
int itf8_put(uint8_t* cp, int32_t val) {
    uint32_t v = (uint32_t)val;
    if (v < 0x80) {
        cp[0] = (uint8_t)v;
        return 1;
    }
    if (v < 0x4000) {
        cp[0] = (uint8_t)(0x80 | v >> 8);
        cp[1] = (uint8_t)v;
        return 2;
    }
    if (v < 0x200000) {
        cp[0] = (uint8_t)(0xc0 | v >> 16);
        cp[1] = (uint8_t)(v >> 8);
        cp[2] = (uint8_t)v;
        return 3;
    }
    if (v < 0x10000000) {
        cp[0] = (uint8_t)(0xe0 | v >> 24);
        cp[1] = (uint8_t)(v >> 16);
        cp[2] = (uint8_t)(v >> 8);
        cp[3] = (uint8_t)v;
        return 4;
    }
    cp[0] = (uint8_t)(0xf0 | v >> 28);
    cp[1] = (uint8_t)(v >> 20);
    cp[2] = (uint8_t)(v >> 12);
    cp[3] = (uint8_t)(v >> 4);
    // Only four bits are left for the last byte, which is why the shifts above are 20, 12 and 4
    // and not multiples of eight.
    cp[4] = (uint8_t)(v & 0x0f);
    return 5;
}

// Writes the shortest LTF8 form and returns its length; cp needs room for nine bytes. For 300,
// seven bits are too few but one extra byte gives 8 + 6 = 14, so the result is 0x81 0x2c.
int ltf8_put(uint8_t* cp, int64_t val) {
    uint64_t v = (uint64_t)val;
    int extra = 0;
    // extra bytes k hold 7-k bits in the first byte (k < 7), none for k = 7 and 8
    while (extra < 8) {
        int bits = extra >= 7 ? 8 * extra : 8 * extra + (7 - extra);
        // Eight extra bytes give 64 bits, which hold any value; testing that first avoids a shift
        // by 64, which is undefined.
        if (bits >= 64 || v < (1ull << bits)) break;
        extra++;
    }
    // The cast keeps the low byte of the shifted pattern, which has `extra` ones at its top:
    // 0xff00 >> 2 is 0x3fc0, so 0xc0.
    uint8_t first = (uint8_t)(0xff00u >> extra);
    if (extra < 7) first |= (uint8_t)(v >> (8 * extra));
    cp[0] = first;
    for (int i = 1; i <= extra; i++) cp[i] = (uint8_t)(v >> (8 * (extra - i)));
    return extra + 1;
}

// Error bits add up and are not cleared here; an err of 0 keeps the errno stored earlier.
void cramfd_fail(cram_fd* fd, int bits, int err) {
    fd->err |= bits;
    if (err) fd->stored_errno = err;
}

namespace {

// Reads exactly n bytes of the stream into out.
bool readInto(cram_fd* fd, uint8_t* out, size_t n) {
    // A count of zero leaves the stream alone and succeeds, as an empty block needs.
    size_t got = n ? cramio_stream_read(out, 1, n, fd->fp) : 0;
    if (got != n) {
        cramfd_fail(fd, CRAM_ERR_IO);
        return false;
    }
    return true;
}

// Reads exactly n bytes of the stream, appending them to raw.
bool readRaw(cram_fd* fd, std::vector<uint8_t>& raw, size_t n) {
    size_t at = raw.size();
    raw.resize(at + n);
    return readInto(fd, raw.data() + at, n);
}

// Takes one byte first, since only that byte tells the length, then exactly the rest, so the
// stream stops right behind the number. Decoding works on the tail of raw, where the bytes remain
// for the checksum.
bool readItf8(cram_fd* fd, std::vector<uint8_t>& raw, int32_t* v) {
    if (!readRaw(fd, raw, 1)) return false;
    uint8_t b0 = raw.back();
    int n = b0 < 0x80 ? 1 : b0 < 0xc0 ? 2 : b0 < 0xe0 ? 3 : b0 < 0xf0 ? 4 : 5;
    if (n > 1 && !readRaw(fd, raw, (size_t)n - 1)) return false;
    return safe_itf8_get(raw.data() + raw.size() - n, raw.data() + raw.size(), v) == n;
}

// Same scheme as readItf8, but here n is one more than the number of leading ones, up to nine.
bool readLtf8(cram_fd* fd, std::vector<uint8_t>& raw, int64_t* v) {
    if (!readRaw(fd, raw, 1)) return false;
    uint8_t b0 = raw.back();
    int n = 1;
    while (n < 9 && (b0 & (0x80u >> (n - 1)))) n++;
    if (n > 1 && !readRaw(fd, raw, (size_t)n - 1)) return false;
    return safe_ltf8_get(raw.data() + raw.size() - n, raw.data() + raw.size(), v) == n;
}

bool readU32(cram_fd* fd, std::vector<uint8_t>& raw, uint32_t* v) {
    if (!readRaw(fd, raw, 4)) return false;
    const uint8_t* p = raw.data() + raw.size() - 4;
    *v = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    return true;
}

}  // namespace

// Returns a buffer of size n, reusing a spare one where possible: the smallest whose capacity
// holds n, else the largest. From capacities 100, 900 and 400, n = 300 picks 400, and n = 1000
// picks 900, which then has to grow. A recycled buffer may still hold old bytes, so callers must
// overwrite all of it.
std::vector<uint8_t> cram_take_buffer(std::vector<std::vector<uint8_t>>* spare, size_t n) {
    std::vector<uint8_t> v;
    if (!spare || spare->empty()) {
        v.resize(n);
        return v;
    }
    size_t best = 0;
    for (size_t i = 1; i < spare->size(); i++) {
        const size_t c = (*spare)[i].capacity(), b = (*spare)[best].capacity();
        if (b >= n ? (c >= n && c < b) : c > b) best = i;
    }
    v = std::move((*spare)[best]);
    (*spare)[best] = std::move(spare->back());
    // The last buffer has filled the gap, so nothing needs shifting; if the chosen one was the
    // last, its emptied slot is what goes.
    spare->pop_back();
    v.resize(n);
    return v;
}

// Reads one block, header and data, and leaves the data packed; cram_uncompress_block does the
// unpacking. Null means failure, with the stream left wherever reading stopped.
std::unique_ptr<cram_block> cram_read_block(cram_fd* fd, std::vector<std::vector<uint8_t>>* spare) {
    auto b = std::make_unique<cram_block>();
    std::vector<uint8_t> raw;
    if (!readRaw(fd, raw, 2)) return nullptr;
    // orig_method keeps the stored method, since unpacking sets `method` to RAW.
    b->method = b->orig_method = raw[0];
    b->content_type = raw[1];
    if (!readItf8(fd, raw, &b->content_id) || !readItf8(fd, raw, &b->comp_size) ||
        !readItf8(fd, raw, &b->uncomp_size))
        return nullptr;
    // Tested ahead of the general limits so that these codecs are refused by name.
    if (b->method >= 5 && b->method <= 8) {
        static const char* const names[] = {"rANSNx16", "arithmetic", "fqzcomp", "name tokeniser"};
        if (!fd->quiet) fprintf(stderr, "CRAM 3.1 codec %s is not supported\n", names[b->method - 5]);
        cramfd_fail(fd, CRAM_ERR_FORMAT);
        return nullptr;
    }
    // The sizes come from the file and are checked before a buffer is sized from them.
    if (b->comp_size < 0 || b->uncomp_size < 0 || b->comp_size > kCramMaxBlockSize ||
        b->uncomp_size > kCramMaxBlockSize || b->method > RANS || b->content_type > CORE) {
        cramfd_fail(fd, CRAM_ERR_FORMAT);
        return nullptr;
    }
    // RAW data is used as it stands, so both sizes have to agree.
    if (b->method == RAW && b->comp_size != b->uncomp_size) {
        cramfd_fail(fd, CRAM_ERR_FORMAT);
        return nullptr;
    }
    // The data goes straight into the block, over whatever a recycled buffer held (the read
    // writes every byte or fails); the checksum runs over the header bytes, then it.
    b->data = cram_take_buffer(spare, (size_t)b->comp_size);
    if (!readInto(fd, b->data.data(), (size_t)b->comp_size)) return nullptr;
    if (fd->major >= 3) {
        uint32_t crc = crc32Update(crc32Update(0, raw.data(), raw.size()), b->data.data(), b->data.size());
        std::vector<uint8_t> c;
        // Read even when mismatches are ignored, because the next block starts behind these four
        // bytes.
        if (!readU32(fd, c, &b->crc32)) return nullptr;
        if (crc != b->crc32 && !fd->ignore_crc32) {
            if (!fd->quiet) fprintf(stderr, "CRC32 fail on block of content id %d\n", b->content_id);
            cramfd_fail(fd, CRAM_ERR_FORMAT);
            return nullptr;
        }
    }
    return b;
}

namespace {

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// A gzip block inflated by libdeflate, about twice as fast as zlib: true only for a sound gzip
// stream of exactly `expect` bytes. Anything else (a zlib wrapper, another size, damage) is left
// to inflateAll, whose verdict and message stand; where this succeeds zlib gives the same bytes.
bool inflateGzipFast(const uint8_t* in, size_t n, std::vector<uint8_t>& out, size_t expect) {
    // One decompressor per thread, made on the thread's first call and freed when it ends. If the
    // allocation fails it stays null, and each call on that thread returns false.
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
    if (!d) return false;
    out.resize(expect);
    size_t got = 0;
    return libdeflate_gzip_decompress(d.get(), in, n, out.data(), expect, &got) == LIBDEFLATE_SUCCESS &&
           got == expect;
}

bool inflateAll(const uint8_t* in, size_t n, std::vector<uint8_t>& out, size_t expect) {
    z_stream zs{};
    // 15 asks for the largest window and 32 makes zlib detect a gzip or zlib header by itself.
    if (inflateInit2(&zs, 15 + 32) != Z_OK) {
        fprintf(stderr, "zlib inflateInit error: %s\n", zs.msg ? zs.msg : "?");
        return false;
    }
    out.resize(expect + 1);  // one spare byte shows output beyond the stated size
    zs.next_in = (Bytef*)in;
    zs.avail_in = (uInt)n;
    zs.next_out = out.data();
    zs.avail_out = (uInt)out.size();
    int r = Z_OK;
    while (r == Z_OK && zs.avail_in > 0 && zs.avail_out > 0) r = inflate(&zs, Z_NO_FLUSH);
    // The input is used up but there is room left: a finishing call brings out what zlib still
    // holds.
    if (r == Z_OK && zs.avail_out > 0) r = inflate(&zs, Z_FINISH);
    // The byte count decides as much as the return code. For expect = 100 the buffer has 101
    // bytes, so a longer stream reaches total_out 101 and is refused.
    bool ok = (r == Z_STREAM_END || r == Z_OK || r == Z_BUF_ERROR) && zs.total_out == expect;
    if (r != Z_STREAM_END && r != Z_OK && r != Z_BUF_ERROR)
        fprintf(stderr, "zlib inflate error: %s\n", zs.msg ? zs.msg : "?");
    inflateEnd(&zs);
    out.resize(expect);
    return ok;
}

bool unlzma(const uint8_t* in, size_t n, std::vector<uint8_t>& out, size_t expect) {
    lzma_stream ls = LZMA_STREAM_INIT;
    // The second argument is the decoder's memory limit in bytes; a stream that needs more fails.
    if (lzma_stream_decoder(&ls, 50000000, 0) != LZMA_OK) return false;
    out.resize(expect + 1);
    ls.next_in = in;
    ls.avail_in = n;
    ls.next_out = out.data();
    ls.avail_out = out.size();
    lzma_ret r = LZMA_OK;
    while (r == LZMA_OK && ls.avail_out > 0) {
        r = lzma_code(&ls, ls.avail_in ? LZMA_RUN : LZMA_FINISH);
        // Once the input is gone, LZMA_FINISH says that no more will come. If the decoder still
        // has not ended, the loop stops here and does not spin; LZMA_BUF_ERROR then fails the test
        // below.
        if (r == LZMA_OK && ls.avail_in == 0 && ls.avail_out > 0) {
            r = lzma_code(&ls, LZMA_FINISH);
            if (r == LZMA_OK || r == LZMA_BUF_ERROR) break;
        }
    }
    bool ok = (r == LZMA_OK || r == LZMA_STREAM_END) && ls.total_out == expect;
    if (!ok && r != LZMA_OK && r != LZMA_STREAM_END) fprintf(stderr, "r=%d\n", (int)r);
    lzma_end(&ls);
    out.resize(expect);
    return ok;
}

}  // namespace

// Handles only GZIP and rANS, and returns false for other methods or an empty result. On success
// the buffers trade places: the block holds the plain bytes and `out` the packed ones, ready for
// reuse. On failure the block's method and sizes stay as they were, so another decoder can try.
bool cram_uncompress_block_quietly(cram_block* b, std::vector<uint8_t>& out) {
    if (b->uncomp_size <= 0 || (b->method != GZIP && b->method != RANS)) return false;
    const size_t expect = (size_t)b->uncomp_size;
    const bool ok = b->method == RANS ? rans_uncompress_to(b->data.data(), b->data.size(), expect, out)
                                      : inflateGzipFast(b->data.data(), b->data.size(), out, expect);
    if (!ok) return false;
    b->data.swap(out);
    b->method = RAW;
    b->comp_size = b->uncomp_size;
    return true;
}

// Turns the block into a RAW one in place: 0 on success, -1 on failure. A block that is already
// RAW returns at once, so repeated calls do no harm. When `spare` is given, a buffer is drawn from
// it and the packed one goes back to it on success.
int cram_uncompress_block(cram_block* b, std::vector<std::vector<uint8_t>>* spare) {
    if (b->method == RAW) return 0;
    // A block that states no output is emptied without running its codec or looking at its method.
    if (b->uncomp_size == 0) {
        b->data.clear();
        b->method = RAW;
        return 0;
    }
    if (b->method > RANS) return -1;
    size_t expect = (size_t)b->uncomp_size;
    // rANS and the inflaters write every byte of their output, or the block fails: the buffer
    // comes sized, the bytes a recycled one held left as they were.
    std::vector<uint8_t> out = cram_take_buffer(spare, expect);
    if (cram_uncompress_block_quietly(b, out)) {
        if (spare) spare->push_back(std::move(out));
        return 0;
    }
    switch (b->method) {
        case GZIP:
            // What the fast inflater refused, the general one may still take.
            if (!inflateAll(b->data.data(), b->data.size(), out, expect)) return -1;
            break;
        case BZIP2: {
            out.resize(expect);
            // Goes in as the room available and comes back as the length written, so output that
            // is too short is caught by the comparison.
            unsigned int outLen = (unsigned int)expect;
            if (BZ2_bzBuffToBuffDecompress((char*)out.data(), &outLen, (char*)b->data.data(),
                                           (unsigned int)b->data.size(), 0, 0) != BZ_OK ||
                outLen != expect)
                return -1;
            break;
        }
        case LZMA:
            if (!unlzma(b->data.data(), b->data.size(), out, expect)) return -1;
            break;
        default:  // rANS included: it failed above
            return -1;
    }
    b->data.swap(out);
    // After the swap `out` is the packed buffer, kept for a later block.
    if (spare) spare->push_back(std::move(out));
    b->method = RAW;
    b->comp_size = b->uncomp_size;
    return 0;
}

// Reads a container header and leaves the stream at the container's data, or behind the data for
// an end-of-file container. The end shows as is_eof on a container, while null means failure.
std::unique_ptr<cram_container> cram_read_container(cram_fd* fd) {
    auto c = std::make_unique<cram_container>();
    c->offset = cramio_stream_tell(fd->fp);
    std::vector<uint8_t> raw;
    // A 2.0 file simply ends after its last container.
    uint8_t first[4];
    size_t got = cramio_stream_read(first, 1, 4, fd->fp);
    // From 2.1 on, files close with a container of their own, so a bare end of file falls through
    // to the I/O error below.
    if (got == 0 && fd->major < 3 && !(fd->major == 2 && fd->minor >= 1)) {
        c->is_eof = true;
        return c;
    }
    if (got != 4) {
        cramfd_fail(fd, CRAM_ERR_IO);
        return nullptr;
    }
    // These four bytes were read outside the raw helpers and are added by hand, as the header
    // checksum starts with them.
    raw.assign(first, first + 4);
    c->length = (int32_t)((uint32_t)first[0] | (uint32_t)first[1] << 8 | (uint32_t)first[2] << 16 |
                          (uint32_t)first[3] << 24);
    int32_t v;
    if (!readItf8(fd, raw, &c->ref_seq_id) || !readItf8(fd, raw, &c->ref_seq_start) ||
        !readItf8(fd, raw, &c->ref_seq_span) || !readItf8(fd, raw, &c->num_records))
        return nullptr;
    // The record counter is ITF8 in version 2 and LTF8 from version 3; the base count is LTF8 in
    // both.
    if (fd->major > 1) {
        if (fd->major >= 3) {
            if (!readLtf8(fd, raw, &c->record_counter)) return nullptr;
        } else {
            if (!readItf8(fd, raw, &v)) return nullptr;
            c->record_counter = v;
        }
        if (!readLtf8(fd, raw, &c->num_bases)) return nullptr;
    }
    int32_t nl;
    if (!readItf8(fd, raw, &c->num_blocks) || !readItf8(fd, raw, &nl)) return nullptr;
    // Checked before `landmarks` is sized from nl and before anyone relies on the length.
    if (c->length < 0 || c->num_records < 0 || c->num_blocks < 0 || c->num_blocks > kCramMaxBlocks || nl < 0 ||
        nl > kCramMaxBlocks || (int64_t)c->length > kCramMaxBlockSize * 4) {
        cramfd_fail(fd, CRAM_ERR_FORMAT);
        return nullptr;
    }
    c->landmarks.resize((size_t)nl);
    for (int i = 0; i < nl; i++)
        if (!readItf8(fd, raw, &c->landmarks[(size_t)i])) return nullptr;
    if (fd->major >= 3) {
        uint32_t crc = crc32Update(0, raw.data(), raw.size());
        // The stored checksum goes to a buffer of its own, as it is not part of the bytes it
        // covers.
        std::vector<uint8_t> cr;
        if (!readU32(fd, cr, &c->crc32)) return nullptr;
        if (crc != c->crc32 && !fd->ignore_crc32) {
            if (!fd->quiet) fprintf(stderr, "Container header CRC32 failure\n");
            cramfd_fail(fd, CRAM_ERR_FORMAT);
            return nullptr;
        }
    }
    c->data_offset = cramio_stream_tell(fd->fp);
    // Landmarks lie inside the container's data and rise.
    for (size_t i = 0; i < c->landmarks.size(); i++) {
        // For a length of 1000, landmarks 200 and 600 pass, and 600 and 200 do not. Equal
        // neighbours and a landmark equal to the length are allowed.
        if (c->landmarks[i] < 0 || c->landmarks[i] > c->length || (i && c->landmarks[i] < c->landmarks[i - 1])) {
            cramfd_fail(fd, CRAM_ERR_FORMAT);
            return nullptr;
        }
    }
    if (c->ref_seq_id == -1 && c->ref_seq_start == 0x454f46 && c->num_records == 0) {
        // The end-of-file container must be whole: a file cut inside it is truncated.
        c->is_eof = true;
        // Limited because the whole body is read into memory next, only to prove that it is there.
        if (c->length > kCramMaxEofContainer) {
            cramfd_fail(fd, CRAM_ERR_FORMAT);
            return nullptr;
        }
        std::vector<uint8_t> body;
        if (!readRaw(fd, body, (size_t)c->length)) return nullptr;
    }
    // Counts the header container and an end-of-file container too, but not the bare end of a 2.0
    // file, which returned earlier.
    fd->n_containers++;
    return c;
}

namespace {

// Takes the 26 bytes at the start of the file: four of magic, major, minor and a 20-byte id. It
// has to run before any container is read, because the container layout depends on the version.
// `why` is filled only when the version is refused.
bool readFileDefinition(cram_fd* fd, std::string* why) {
    uint8_t def[26];
    if (cramio_stream_read(def, 1, 26, fd->fp) != 26 || memcmp(def, "CRAM", 4) != 0) {
        cramfd_fail(fd, CRAM_ERR_HEADER);
        return false;
    }
    fd->major = def[4];
    fd->minor = def[5];
    memcpy(fd->file_id, def + 6, 20);
    // No tool here writes CRAM 1.x and its records store tags differently (TC/TN series, other
    // BYTE_ARRAY_STOP parameters): such files are refused rather than misread.
    if (!((fd->major == 2 && fd->minor <= 1) || (fd->major == 3 && fd->minor <= 1))) {
        if (fd->major > 3)
            fprintf(stderr, "CRAM version number mismatch\nExpected 1.x, 2.x or 3.x, got %d.%d\n", fd->major,
                    fd->minor);
        if (why)
            *why = "CRAM version " + std::to_string(fd->major) + "." + std::to_string(fd->minor) +
                   " is not supported (2.0, 2.1, 3.0 and 3.1 files are read)";
        cramfd_fail(fd, CRAM_ERR_HEADER);
        return false;
    }
    return true;
}

}  // namespace

// Parses the header once and returns the same one on later calls; it belongs to the cram_fd, and
// cramfd_close releases it. The first call needs the stream right behind the file definition.
cramhdr* cramfd_read_header(cram_fd* fd) {
    if (fd->header) return fd->header;
    std::vector<uint8_t> text;
    {
        auto c = cram_read_container(fd);
        if (!c || c->is_eof || c->num_blocks < 1) {
            cramfd_fail(fd, CRAM_ERR_HEADER);
            return nullptr;
        }
        // Noted before the block is read, since the container may hold more than this one block.
        int64_t end = c->data_offset + c->length;
        auto b = cram_read_block(fd);
        if (!b || b->content_type != FILE_HEADER || cram_uncompress_block(b.get()) < 0 || b->data.size() < 4) {
            cramfd_fail(fd, CRAM_ERR_HEADER);
            return nullptr;
        }
        const uint8_t* p = b->data.data();
        uint32_t len = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
        // The first four bytes give the text length, and bytes beyond it are ignored. 100 bytes of
        // data allow at most 96 of text; the size test above keeps the subtraction from wrapping.
        if ((uint64_t)len > b->data.size() - 4) {
            cramfd_fail(fd, CRAM_ERR_HEADER);
            return nullptr;
        }
        text.assign(p + 4, p + 4 + len);
        // Skip whatever padding the writer left in the header container.
        if (cramfd_seek(fd, end, SEEK_SET) < 0) {
            cramfd_fail(fd, CRAM_ERR_IO);
            return nullptr;
        }
    }
    fd->header = cramhdr_parse((const char*)text.data(), text.size());
    if (!fd->header) {
        cramfd_fail(fd, CRAM_ERR_HEADER);
        return nullptr;
    }
    // The stream now stands behind the header container, where the data containers begin.
    fd->first_container = cramio_stream_tell(fd->fp);
    return fd->header;
}

// Moves the stream, allowing for data read ahead. If the reader stands at 500 while the stream has
// run on to 800, a relative move by 100 becomes an absolute one to 600, not 900.
int cramfd_seek(cram_fd* fd, int64_t offset, int whence) {
    if (fd->ahead_pending) {
        // A relative move starts where the reader stands, not after what was read ahead.
        if (whence == SEEK_CUR) {
            offset += fd->ahead_plain_pos;
            whence = SEEK_SET;
        }
        // What was read ahead no longer matches the position; clearing this also makes cramfd_tell
        // ask the stream again.
        fd->ahead_pending = false;
    }
    return cramio_stream_seek(fd->fp, offset, whence);
}

// Reports where the reader stands, which is behind the stream's own position while read-ahead data
// is pending.
int64_t cramfd_tell(cram_fd* fd) { return fd->ahead_pending ? fd->ahead_plain_pos : cramio_stream_tell(fd->fp); }

// Wraps an open handle in a cram_fd, which the caller ends with cramfd_close. A mode that starts
// with 'r', is empty or is null means reading; anything else means writing. Reading returns only
// once the definition and header have been accepted.
cram_fd* cramfd_attach(IOHandle* fp, const char* path, const char* mode, std::string* why) {
    if (!fp) return nullptr;
    auto fd = std::make_unique<cram_fd>();
    fd->fp = fp;
    fd->path = path ? path : "";
    fd->mode = mode && mode[0] ? mode[0] : 'r';
    fd->lock = &cram_lock_get();
    if (fd->mode != 'r') {
        // Writing: nothing is written before the header; version 3.0 unless set.
        fd->mode = 'w';
        fd->major = 3;
        fd->minor = 0;
        for (const char* m = mode; m && *m; m++)
            if (*m >= '0' && *m <= '9') {
                // The first digit in the mode sets the level, so "wb7" gives 7; with no digit the
                // default stays.
                fd->compression_level = *m - '0';
                break;
            }
        // The id is the first 20 bytes of the path, or all of a shorter one.
        memcpy(fd->file_id, fd->path.data(), std::min<size_t>(fd->path.size(), 20));
        fd->learned.assign(47, cram_method_trial{});
        return fd.release();
    }
    if (!readFileDefinition(fd.get(), why) || !cramfd_read_header(fd.get())) {
        if (!errno) errno = 0;
        // The caller gets no cram_fd to close, so a refused file has its handle closed here.
        cramio_stream_close(fp);
        fd->fp = nullptr;
        return nullptr;
    }
    return fd.release();
}

cram_fd* cramfd_open(const char* path, const char* mode, std::string* why) {
    // Cleared so that an errno found after a null return does not date from an earlier call.
    errno = 0;
    IOHandle* fp = cramio_stream_open(path, mode);
    if (!fp) return nullptr;
    return cramfd_attach(fp, path, mode, why);
}

// Frees the cram_fd whatever happens; -1 reports a null argument or a failed close of the stream.
// A cram_fd with a parent adds its counters to the parent's, so the statistics line printed for a
// top-level reader includes them.
int cramfd_close(cram_fd* fd) {
    if (!fd) return -1;
    int r = 0;
    if (fd->parent) {
        fd->parent->n_containers += fd->n_containers;
        fd->parent->n_slices += fd->n_slices;
        fd->parent->n_records += fd->n_records;
        fd->parent->n_dropped += fd->n_dropped;
        fd->parent->n_rewind_slices += fd->n_rewind_slices;
        fd->parent->n_skipped += fd->n_skipped;
    } else if (fd->mode == 'r') {
        // The environment is read once per process, when the first top-level reader closes; later
        // changes have no effect.
        static const int dumpstat = [] {
            const char* v = getenv("cram_dumpstat");
            return v ? atoi(v) : 0;
        }();
        if (dumpstat)
            fprintf(stderr,
                    "cram stat: total %ld/%ld/%ld containers/slices/rewind_slices %ld/%ld/%ld reads/skipped/dropped %s\n",
                    (long)fd->n_containers, (long)fd->n_slices, (long)fd->n_rewind_slices, (long)fd->n_records,
                    (long)fd->n_skipped, (long)fd->n_dropped, fd->path.c_str());
    }
    fd->ctr.reset();
    // A handle that fd does not own stays open for its owner.
    if (fd->fp && fd->owns_fp && cramio_stream_close(fd->fp) < 0) r = -1;
    cramhdr_release(fd->header);
    delete fd;
    return r < 0 ? -1 : 0;
}
