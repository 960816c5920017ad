// The CRAM file layer: ITF8/LTF8 encodings and their bounds, block uncompression for every stored
// method (and its refusals), the .crai loader and query.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/rANS_static.h"
#include "support/test_files.h"

namespace {

// One value with the exact bytes expected in both encodings. The ltf8 bytes are filled in for
// every row, since the test loop checks them without a condition, while itf8 may be left empty.
struct IntCase {
    int64_t value;
    std::vector<uint8_t> itf8;  // empty: not an ITF8 value
    std::vector<uint8_t> ltf8;
};

// Each row is checked in both directions: the put function must produce exactly the listed bytes,
// and the get function must return the number of bytes consumed along with the value. A return of
// 0 means the end pointer came too early.
TEST(CramIntegers, Itf8AndLtf8Table) {
    // The rows sit on both sides of each length change, such as 127 in one byte and 128 in two.
    // The leading one bits of the first byte count the bytes that follow: 0x4000 gives 0xc0 0x40
    // 0x00, two ones and two more bytes. The encodings part ways at 0x10000000, where the last
    // byte of a five-byte ITF8 carries only the low four bits, so -1 ends in 0x0f, while LTF8
    // keeps whole bytes.
    const std::vector<IntCase> cases = {
        {0, {0x00}, {0x00}},
        {127, {0x7f}, {0x7f}},
        {128, {0x80, 0x80}, {0x80, 0x80}},
        {0x3fff, {0xbf, 0xff}, {0xbf, 0xff}},
        {0x4000, {0xc0, 0x40, 0x00}, {0xc0, 0x40, 0x00}},
        {0x1fffff, {0xdf, 0xff, 0xff}, {0xdf, 0xff, 0xff}},
        {0x200000, {0xe0, 0x20, 0x00, 0x00}, {0xe0, 0x20, 0x00, 0x00}},
        {0x0fffffff, {0xef, 0xff, 0xff, 0xff}, {0xef, 0xff, 0xff, 0xff}},
        {0x10000000, {0xf1, 0x00, 0x00, 0x00, 0x00}, {0xf0, 0x10, 0x00, 0x00, 0x00}},
        {-1, {0xff, 0xff, 0xff, 0xff, 0x0f}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {(int64_t)1 << 40, {}, {0xf9, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {INT64_MAX, {}, {0xff, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& c : cases) {
        // Nine bytes hold the longest LTF8 form, used here by -1 and INT64_MAX; ITF8 needs at most
        // five.
        uint8_t buf[9];
        if (!c.itf8.empty()) {
            int n = itf8_put(buf, (int32_t)c.value);
            EXPECT_EQ(c.itf8, std::vector<uint8_t>(buf, buf + n)) << c.value;
            int32_t v = 0;
            EXPECT_EQ((int)c.itf8.size(), safe_itf8_get(c.itf8.data(), c.itf8.data() + c.itf8.size(), &v));
            EXPECT_EQ((int32_t)c.value, v);
            // one byte short: refused
            EXPECT_EQ(0, safe_itf8_get(c.itf8.data(), c.itf8.data() + c.itf8.size() - 1, &v)) << c.value;
        }
        int n = ltf8_put(buf, c.value);
        EXPECT_EQ(c.ltf8, std::vector<uint8_t>(buf, buf + n)) << c.value;
        int64_t v = 0;
        EXPECT_EQ((int)c.ltf8.size(), safe_ltf8_get(c.ltf8.data(), c.ltf8.data() + c.ltf8.size(), &v));
        EXPECT_EQ(c.value, v);
        // For the one-byte rows this passes an empty range, which must also give 0 and not read
        // the byte.
        EXPECT_EQ(0, safe_ltf8_get(c.ltf8.data(), c.ltf8.data() + c.ltf8.size() - 1, &v)) << c.value;
    }
}

// The fixed seed gives the same 50000 bytes on every run. Only four letters occur, with T drawn
// three times in eight, so every codec has something to compress.
std::vector<uint8_t> sampleData() {
    std::vector<uint8_t> d;
    std::mt19937 rng(11);
    for (int i = 0; i < 50000; i++) d.push_back((uint8_t)("ACGTTTGA"[rng() % 8]));
    return d;
}

// comp_size follows the packed bytes, but uncomp_size is whatever the caller claims, which lets
// the tests state a wrong size.
cram_block blockOf(int method, const std::vector<uint8_t>& packed, size_t rawSize) {
    cram_block b;
    b.method = b.orig_method = method;
    b.content_type = EXTERNAL;
    b.comp_size = (int32_t)packed.size();
    b.uncomp_size = (int32_t)rawSize;
    b.data = packed;
    return b;
}

// A gzip stream of d; windowBits 15 gives a zlib-wrapped one instead.
std::vector<uint8_t> gzipOf(const std::vector<uint8_t>& d, int windowBits = 31) {
    // 31 is the largest window, 15, plus 16, which asks zlib for a gzip header and trailer.
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&zs, d.size()) + 64);
    zs.next_in = (Bytef*)d.data();
    zs.avail_in = (uInt)d.size();
    zs.next_out = out.data();
    zs.avail_out = (uInt)out.size();
    // One call finishes the stream because the output was sized with deflateBound for these same
    // settings.
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST(CramBlocks, UncompressEveryMethod) {
    std::vector<uint8_t> d = sampleData();
    std::vector<std::pair<int, std::vector<uint8_t>>> packed;
    packed.push_back({GZIP, gzipOf(d)});
    // A zlib wrapper in a gzip block is read too (not by the fast gzip path, by zlib).
    packed.push_back({GZIP, gzipOf(d, 15)});
    {
        std::vector<uint8_t> out(d.size() + 1000);
        // n goes in as the room available and comes back as the compressed size.
        unsigned n = (unsigned)out.size();
        ASSERT_EQ(BZ_OK, BZ2_bzBuffToBuffCompress((char*)out.data(), &n, (char*)d.data(), (unsigned)d.size(), 9, 0, 30));
        out.resize(n);
        packed.push_back({BZIP2, out});
    }
    {
        std::vector<uint8_t> out(lzma_stream_buffer_bound(d.size()));
        size_t pos = 0;
        ASSERT_EQ(LZMA_OK, lzma_easy_buffer_encode(6, LZMA_CHECK_CRC32, nullptr, d.data(), d.size(), out.data(), &pos,
                                                   out.size()));
        out.resize(pos);
        packed.push_back({LZMA, out});
    }
    for (int order : {0, 1}) {
        unsigned n = 0;
        unsigned char* p = rans_compress_by_order(d.data(), (unsigned)d.size(), &n, order);
        packed.push_back({RANS, std::vector<uint8_t>(p, p + n)});
        // The compressor hands over a malloc'ed buffer, so it is copied into the list and then
        // freed here.
        free(p);
    }
    for (auto& [method, bytes] : packed) {
        cram_block b = blockOf(method, bytes, d.size());
        ASSERT_EQ(0, cram_uncompress_block(&b)) << method;
        EXPECT_EQ(RAW, b.method);
        EXPECT_EQ(d, b.data) << method;
        // A stated size other than what the data holds fails, and leaves the block as it was.
        for (long delta : {-1L, 1L}) {
            // A fresh block is needed for each try, since the successful call above has turned b
            // into a RAW one. The claims are 49999 and 50001 bytes against the 50000 really
            // packed.
            cram_block w = blockOf(method, bytes, d.size() + delta);
            EXPECT_EQ(-1, cram_uncompress_block(&w)) << method << " " << delta;
            EXPECT_EQ(method, w.method);
        }
        // Cut data fails.
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + (long)bytes.size() / 2);
        cram_block c = blockOf(method, cut, d.size());
        EXPECT_EQ(-1, cram_uncompress_block(&c)) << method;
    }
    // An empty block is RAW at once; a method past rANS is refused.
    cram_block e = blockOf(GZIP, {}, 0);
    EXPECT_EQ(0, cram_uncompress_block(&e));
    EXPECT_EQ(RAW, e.method);
    cram_block u = blockOf(6, {1, 2, 3}, 3);
    EXPECT_EQ(-1, cram_uncompress_block(&u));
}

// The index is written gzip-compressed; gzclose flushes it, so the file is complete once this
// returns.
void writeCrai(const std::string& path, const std::string& text) {
    gzFile f = gzopen(path.c_str(), "wb");
    gzwrite(f, text.data(), (unsigned)text.size());
    gzclose(f);
}

TEST(CramIndexFile, LoadAndQuery) {
    testsupport::TempDir dir("crai");
    std::string cram = dir / "x.cram";
    writeCrai(cram + ".crai",
              "0\t100\t50\t1000\t10\t500\n"
              "0\t120\t10\t1000\t510\t300\n"  // inside the first: nested
              "0\t300\t100\t2000\t10\t700\n"
              "1\t1\t10\t3000\t10\t100\n"
              "-1\t0\t0\t4000\t10\t100\n"
              "not a line\n");
    cram_index_node* idx = nullptr;
    int n = 0;
    ASSERT_EQ(0, cram_index_load(&idx, &n, cram.c_str()));
    // One top node each for references -1, 0 and 1, stored at index refid + 1, so idx[1] is
    // reference 0. The unparsable last line does not make the load fail.
    ASSERT_EQ(3, n);
    EXPECT_EQ(2, idx[1].nchildren);  // the nested entry sits below the first
    struct Q {
        int ref;
        int64_t pos;
        int64_t offset;  // -1: none
    };
    for (const Q& q : std::vector<Q>{{0, 50, 1000},    // before every entry: the first
                                     {0, 125, 1000},   // inside: the containing top entry
                                     {0, 200, 1000},   // between: the earlier
                                     {0, 350, 2000},
                                     {0, 9999, 2000},  // past the last: the last
                                     {1, 5, 3000},
                                     {-1, 1, 4000},
                                     {2, 1, -1},
                                     {-2, 1, -1}}) {
        cram_index_node* e = cram_index_query(idx, n, q.ref, q.pos, nullptr);
        if (q.offset < 0) {
            EXPECT_EQ(nullptr, e) << q.ref << ":" << q.pos;
        } else {
            ASSERT_NE(nullptr, e) << q.ref << ":" << q.pos;
            EXPECT_EQ(q.offset, e->offset) << q.ref << ":" << q.pos;
        }
    }
    cram_index_free(idx, n);

    // A list given as the start holding several references (sorted by reference): the search
    // bisects to the reference first, then scans its entries for the position.
    std::vector<cram_index_node> kids(7);
    // Node k covers 100k+1 to 100k+50 at offset 10k. Reference 1 owns nodes 2 to 4, so position
    // 310 falls in node 3 (301 to 350) and must give offset 30.
    const int refs[7] = {0, 0, 1, 1, 1, 2, 3};
    for (int k = 0; k < 7; k++) {
        kids[k].refid = refs[k];
        kids[k].start = 100 * k + 1;
        kids[k].end = 100 * k + 50;
        kids[k].offset = 10 * k;
    }
    cram_index_node top;
    top.nchildren = 7;
    top.children = kids.data();
    cram_index_node tops[5];
    // No child nodes are attached to tops, so the entries expected below can come only from the
    // list under top.
    for (auto& t : tops) t.nchildren = 1;
    for (const Q& q : std::vector<Q>{{1, 310, 30}, {1, 210, 20}, {2, 510, 50}, {3, 620, 60}, {3, 9999, 60}}) {
        cram_index_node* e = cram_index_query(tops, 5, q.ref, q.pos, &top);
        ASSERT_NE(nullptr, e) << q.ref << ":" << q.pos;
        EXPECT_EQ(q.offset, e->offset) << q.ref << ":" << q.pos;
    }
    // The vector owns the nodes and top merely borrowed them, so top is never passed to
    // cram_index_free.
    top.children = nullptr;

    std::string bad = dir / "bad.cram";
    // -1 is the lowest reference id in a valid index, used for reads without a reference, so -2
    // must fail the whole load.
    writeCrai(bad + ".crai", "-2\t1\t1\t1\t1\t1\n");
    idx = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, cram_index_load(&idx, &n, bad.c_str()));
    EXPECT_EQ("Malformed index file, refid -2\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(-1, cram_index_load(&idx, &n, (dir / "none.cram").c_str()));
}

}  // namespace
