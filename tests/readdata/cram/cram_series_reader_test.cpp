// Series readers bound to a slice against cram_codec::decode, the path they replace: for each
// encoding shape (the in-line ones and some that fall back to the codec), the same values, the
// same read that fails, and the same block cursors afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_series_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A slice with a CORE block and EXTERNAL blocks 11 and 12.
struct TestSlice {
    cram_slice s;
    TestSlice(const Bytes& core, const Bytes& b11, const Bytes& b12) {
        s.blocks.resize(3);
        s.blocks[0].content_type = CORE;
        s.blocks[0].data = core;
        for (int k = 1; k < 3; k++) {
            s.blocks[(size_t)k].content_type = EXTERNAL;
            s.blocks[(size_t)k].content_id = 10 + k;
            s.blocks[(size_t)k].data = k == 1 ? b11 : b12;
            s.external[10 + k] = &s.blocks[(size_t)k];
        }
        s.core = &s.blocks[0];
    }
    std::vector<size_t> cursors() const {
        std::vector<size_t> v;
        for (const auto& b : s.blocks) v.insert(v.end(), {b.byte, (size_t)b.bit});
        return v;
    }
};

std::unique_ptr<cram_codec> codecOf(const Bytes& encoding, cram_codec::Kind kind) {
    const uint8_t* cp = encoding.data();
    testing::internal::CaptureStderr();
    auto c = cram_decoder_init(&cp, encoding.data() + encoding.size(), kind, 3);
    testing::internal::GetCapturedStderr();
    return c;
}

// What one read gave: whether it succeeded, and its value as text.
struct Got {
    bool ok;
    std::string value;
};

// `reads` reads of the given kind (bytes: `width` at a time; arrays: EXTERNAL codecs append
// `width`), through the reader and through the codec on a copy of the slice.
void compareReads(const char* what, const Bytes& encoding, cram_codec::Kind kind, const Bytes& core,
                  const Bytes& b11, const Bytes& b12, int reads, int width = 1) {
    SCOPED_TRACE(what);
    auto c = encoding.empty() ? nullptr : codecOf(encoding, kind);
    ASSERT_TRUE(encoding.empty() || c) << "encoding refused";
    TestSlice viaReader(core, b11, b12), viaCodec(core, b11, b12);
    cram_series_reader reader;
    reader.bind(c.get(), &viaReader.s);
    for (int i = 0; i < reads; i++) {
        Got a{}, b{};
        if (kind == cram_codec::kInt) {
            int32_t va = -7, vb = -7;
            a.ok = reader.getInt(&va);
            int one = 1;
            b.ok = c && c->decode(&viaCodec.s, &vb, &one) == 0;
            a.value = std::to_string(va);
            b.value = std::to_string(vb);
        } else if (kind == cram_codec::kByte) {
            const size_t room = (size_t)std::max(width, 0);
            std::string va(room, '?'), vb(room, '?');
            a.ok = reader.getBytes((uint8_t*)va.data(), width);
            int n = width;
            b.ok = c && c->decode(&viaCodec.s, vb.data(), &n) == 0;
            a.value = va;
            b.value = vb;
        } else {
            std::string va = "x", vb = "x";
            int na = width, nb = width;
            a.ok = reader.getArray(va, &na);
            b.ok = c && (c->kind == cram_codec::kByteArray || c->codec == E_EXTERNAL) && c->decode(&viaCodec.s, &vb, &nb) == 0;
            a.value = va + "/" + std::to_string(na);
            b.value = vb + "/" + std::to_string(nb);
        }
        ASSERT_EQ(b.ok, a.ok) << "read " << i;
        if (!a.ok) return;  // a failed read abandons the slice: its output and what follows are not defined
        ASSERT_EQ(b.value, a.value) << "read " << i;
        ASSERT_EQ(viaCodec.cursors(), viaReader.cursors()) << "read " << i;
    }
}

TEST(CramSeriesReader, ReadsLikeTheCodec) {
    const Bytes itf8s = {5, 0x80, 0x90, 0xc1, 0x02, 0x03, 0x7f, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0};  // ends cut short
    const Bytes text = {'a', 'b', '\t', '\t', 'c', 'd', 'e', '\t', 'f'};  // the last value has no stop
    const Bytes lens = {2, 0, 3, 0x85};  // 0x85: an ITF8 cut short
    struct Case {
        const char* what;
        Bytes encoding;
        cram_codec::Kind kind;
        Bytes core, b11, b12;
        int reads, width;
    };
    const Case cases[] = {
        // integers
        {"external ints, to a value cut short", {1, 1, 11}, cram_codec::kInt, {}, itf8s, {}, 9, 1},
        {"external ints of a missing block", {1, 1, 13}, cram_codec::kInt, {}, itf8s, {}, 1, 1},
        {"external ints of an empty block", {1, 1, 12}, cram_codec::kInt, {}, itf8s, {}, 1, 1},
        {"huffman of one symbol", {3, 4, 1, 0x2a, 1, 0}, cram_codec::kInt, {}, {}, {}, 3, 1},
        {"huffman of one negative symbol", {3, 8, 1, 0xff, 0xff, 0xff, 0xff, 0x0f, 1, 0}, cram_codec::kInt,
         {}, {}, {}, 2, 1},
        {"huffman of three symbols, bits past the end", {3, 8, 3, 7, 3, 9, 3, 1, 2, 2}, cram_codec::kInt,
         {0x6c}, {}, {}, 8, 1},
        {"huffman without codes", {3, 2, 0, 0}, cram_codec::kInt, {}, {}, {}, 1, 1},
        {"beta", {6, 2, 1, 3}, cram_codec::kInt, {0xa5, 0x3c}, {}, {}, 7, 1},
        {"no codec", {}, cram_codec::kInt, {}, itf8s, {}, 1, 1},
        // bytes
        {"external bytes, three at a time, to the end", {1, 1, 11}, cram_codec::kByte, {}, text, {}, 4, 3},
        {"external bytes, none", {1, 1, 11}, cram_codec::kByte, {}, text, {}, 2, 0},
        {"external bytes, a negative count", {1, 1, 11}, cram_codec::kByte, {}, text, {}, 1, -1},
        {"external bytes of a missing block", {1, 1, 13}, cram_codec::kByte, {}, text, {}, 1, 2},
        {"huffman bytes of one symbol", {3, 4, 1, 'Q', 1, 0}, cram_codec::kByte, {}, {}, {}, 3, 5},
        {"huffman bytes without codes, none read", {3, 2, 0, 0}, cram_codec::kByte, {}, {}, {}, 2, 0},
        {"huffman bytes without codes", {3, 2, 0, 0}, cram_codec::kByte, {}, {}, {}, 1, 1},
        {"beta bytes", {6, 2, 0, 4}, cram_codec::kByte, {0x12, 0x34, 0x56}, {}, {}, 3, 2},
        // byte arrays
        {"stop byte, to a value without its stop", {5, 2, '\t', 11}, cram_codec::kByteArray, {}, text, {}, 5, 0},
        {"stop byte of a missing block", {5, 2, '\t', 13}, cram_codec::kByteArray, {}, text, {}, 1, 0},
        {"external array of fixed width", {1, 1, 11}, cram_codec::kByteArray, {}, text, {}, 4, 2},
        {"external array of no width", {1, 1, 11}, cram_codec::kByteArray, {}, text, {}, 2, 0},
        {"external array of a negative width", {1, 1, 11}, cram_codec::kByteArray, {}, text, {}, 1, -2},
        {"length from a block, bytes from a block", {4, 6, 1, 1, 12, 1, 1, 11}, cram_codec::kByteArray, {}, text,
         lens, 5, 0},
        {"constant length, bytes from a block, past the end", {4, 9, 3, 4, 1, 4, 1, 0, 1, 1, 11},
         cram_codec::kByteArray, {}, text, {}, 4, 0},
        {"constant negative length", {4, 13, 3, 8, 1, 0xff, 0xff, 0xff, 0xff, 0x0f, 1, 0, 1, 1, 11},
         cram_codec::kByteArray, {}, text, {}, 1, 0},
        {"length from a missing block", {4, 6, 1, 1, 13, 1, 1, 11}, cram_codec::kByteArray, {}, text, lens, 1, 0},
        {"bytes from a missing block", {4, 6, 1, 1, 12, 1, 1, 13}, cram_codec::kByteArray, {}, text, lens, 1, 0},
        {"beta length, bytes from a block", {4, 7, 6, 2, 0, 2, 1, 1, 11}, cram_codec::kByteArray, {0x9b}, text,
         {}, 5, 0},
        {"constant length, huffman bytes", {4, 12, 3, 4, 1, 2, 1, 0, 3, 4, 1, 'z', 1, 0}, cram_codec::kByteArray,
         {}, {}, {}, 3, 0},
        {"a codec that holds no arrays", {6, 2, 0, 4}, cram_codec::kByteArray, {0x12}, {}, {}, 1, 0},
    };
    for (const Case& c : cases) compareReads(c.what, c.encoding, c.kind, c.core, c.b11, c.b12, c.reads, c.width);
}

// A reader bound to one slice reads that slice's blocks, not those of the slice it was bound to
// before, and a block the new slice lacks fails.
TEST(CramSeriesReader, BindingAgainMovesToTheNewSlice) {
    auto c = codecOf({1, 1, 11}, cram_codec::kInt);
    ASSERT_TRUE(c);
    TestSlice first({}, {1, 2}, {}), second({}, {9}, {});
    cram_series_reader reader;
    int32_t v = 0;
    reader.bind(c.get(), &first.s);
    ASSERT_TRUE(reader.getInt(&v));
    EXPECT_EQ(1, v);
    reader.bind(c.get(), &second.s);
    ASSERT_TRUE(reader.getInt(&v));
    EXPECT_EQ(9, v);
    EXPECT_EQ(1u, first.s.blocks[1].byte);
    second.s.external.clear();
    reader.bind(c.get(), &second.s);
    EXPECT_FALSE(reader.getInt(&v));
}

}  // namespace
