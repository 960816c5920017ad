// rANS order-0/1 codec: round trips over the sizes and shapes that exercise the quarter and tail
// handling, damaged streams that must fail inside their buffers, and a cross-check both ways with
// htslib's own codec library (libhtscodecs, loaded at run time).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "readdata/cram/rANS_byte.h"
#include "readdata/cram/rANS_static.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes take(unsigned char* p, unsigned n) {
    Bytes v;
    if (p) v.assign(p, p + n);
    std::free(p);
    return v;
}

Bytes compress(const Bytes& in, int order) {
    unsigned n = 0;
    unsigned char* p = rans_compress_by_order(in.data(), (unsigned)in.size(), &n, order);
    return take(p, n);
}

bool uncompress(const Bytes& in, Bytes& out) {
    unsigned n = 0;
    unsigned char* p = rans_uncompress_any(in.data(), (unsigned)in.size(), &n);
    if (!p) return false;
    out = take(p, n);
    return true;
}

std::vector<Bytes> shapes() {
    std::vector<Bytes> v;
    for (unsigned n = 1; n <= 7; n++) {
        Bytes b;
        for (unsigned i = 0; i < n; i++) b.push_back((unsigned char)("ACGTNAC"[i] + i));
        v.push_back(b);
    }
    Bytes all;
    for (int i = 0; i < 256; i++) all.push_back((unsigned char)i);
    v.push_back(all);
    v.push_back(Bytes(10000, 'Q'));                  // one repeated byte
    Bytes runs;
    for (int i = 0; i < 5000; i++) runs.insert(runs.end(), (size_t)(i % 17 + 1), (unsigned char)(i % 7));
    v.push_back(runs);
    std::mt19937 rng(7);
    Bytes rnd(1 << 20);
    for (auto& c : rnd) c = (unsigned char)rng();
    v.push_back(rnd);
    Bytes skew(200000);                              // qualities-like: few common, many rare
    for (auto& c : skew) c = (unsigned char)(rng() % 100 < 90 ? 30 + rng() % 4 : rng() % 256);
    v.push_back(skew);
    Bytes binned(300001);                            // binned qualities: four values in long runs
    for (size_t i = 0; i < binned.size();) {
        size_t run = 1 + rng() % 40;
        unsigned char c = (unsigned char)("#+5?"[rng() % 4]);
        for (; run && i < binned.size(); run--) binned[i++] = c;
    }
    v.push_back(binned);
    return v;
}

uint64_t fnv1a(const Bytes& b) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : b) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

TEST(Rans, RoundTripsBothOrders) {
    for (const Bytes& in : shapes()) {
        for (int order : {0, 1}) {
            Bytes c = compress(in, order);
            ASSERT_FALSE(c.empty());
            EXPECT_EQ(in.size() < 4 ? 0 : order, c[0]) << in.size();
            Bytes back;
            ASSERT_TRUE(uncompress(c, back)) << "size " << in.size() << " order " << order;
            EXPECT_EQ(in, back) << "size " << in.size() << " order " << order;
        }
    }
}

// The coded bytes are part of every CRAM file we write: they must not change with the encoder's
// speed work. Lengths and hashes of the bytes this encoder wrote before it was made faster, per
// shape above (same order) and order 0 / order 1.
TEST(Rans, EncodedBytesStayTheSame) {
    struct Expected {
        size_t size[2];
        uint64_t hash[2];
    };
    static const Expected kExpected[] = {
        {{29, 29}, {0x292508293f7bcab5ull, 0x292508293f7bcab5ull}},  // 1 bytes
        {{32, 32}, {0x8a1d83c098dc7bf7ull, 0x8a1d83c098dc7bf7ull}},  // 2 bytes
        {{35, 35}, {0xe307667f854066dcull, 0xe307667f854066dcull}},  // 3 bytes
        {{38, 55}, {0x65e7cbc4257b3a1dull, 0x199a2f1f3e88853full}},  // 4 bytes
        {{41, 60}, {0xbce4c4029d4a648eull, 0x0aef635d78c9b032ull}},  // 5 bytes
        {{44, 65}, {0xc202286fdbaef1b9ull, 0xacd5556da5ae79d4ull}},  // 6 bytes
        {{44, 70}, {0x88dcf74ec4a77078ull, 0x638b25b0e7fecd06ull}},  // 7 bytes
        {{541, 1062}, {0x07e44995ea674dbfull, 0x9dfe017003cc5d19ull}},  // 256 bytes
        {{29, 36}, {0xbc496ab2bef3ff85ull, 0x77a8f01924c35f3dull}},  // 10000 bytes
        {{15828, 2917}, {0xc4f137c4597d8d8eull, 0xe4f5d6deaa84d9dfull}},  // 44985 bytes
        {{1053247, 1113252}, {0x5c790ac48589f702ull, 0xe130a39c90172a85ull}},  // 1048576 bytes
        {{77111, 83385}, {0x7305ee898606d771ull, 0xa7f843060667eb02ull}},  // 200000 bytes
        {{75046, 10731}, {0x78a93cbddb9beec8ull, 0xbfb52316b677e9a2ull}},  // 300001 bytes
    };
    std::vector<Bytes> in = shapes();
    ASSERT_EQ(std::size(kExpected), in.size());
    for (size_t i = 0; i < in.size(); i++) {
        for (int order : {0, 1}) {
            Bytes c = compress(in[i], order);
            EXPECT_EQ(kExpected[i].size[order], c.size()) << "shape " << i << " order " << order;
            EXPECT_EQ(kExpected[i].hash[order], fnv1a(c)) << "shape " << i << " order " << order;
        }
    }
}

// Into a caller's vector: the same bytes, whatever the vector held before; empty input refused
// by both forms.
TEST(Rans, CompressIntoVectorGivesTheSameBytes) {
    Bytes out(5, 0xee);  // stale content must go
    for (const Bytes& in : shapes()) {
        for (int order : {0, 1}) {
            ASSERT_TRUE(rans_compress_to(in.data(), in.size(), order, out));
            EXPECT_EQ(compress(in, order), out) << in.size() << " order " << order;
        }
    }
    unsigned char none = 0;
    unsigned n = 0;
    EXPECT_FALSE(rans_compress_to(&none, 0, 1, out));
    EXPECT_EQ(nullptr, rans_compress_by_order(&none, 0, &n, 0));
    EXPECT_EQ(nullptr, rans_compress_by_order(&none, 0, &n, 1));
}

// The encoder keeps tables per thread between blocks: what one block leaves there must not reach
// the next. Every shape coded after every other equals the shape coded by a fresh thread.
TEST(Rans, EarlierBlocksDoNotChangeTheNext) {
    std::vector<Bytes> in = shapes();
    std::vector<Bytes> fresh[2];
    for (int order : {0, 1})
        for (const Bytes& b : in) {
            std::thread t([&] { fresh[order].push_back(compress(b, order)); });
            t.join();
        }
    for (size_t b = 0; b < in.size(); b++) {
        if (in[b].size() > 500000) continue;  // the large random block only as the earlier one
        for (size_t a = 0; a < in.size(); a++)
            for (int order : {0, 1}) {
                (void)compress(in[a], order);
                ASSERT_EQ(fresh[order][b], compress(in[b], order)) << a << " then " << b << " order " << order;
            }
    }
}

// A symbol step through the reciprocal gives the step with a division, for every frequency and
// the states at the edges of the renormalisation: bytes emitted while x >= 2^19 * f, then
// x' = (x / f) * 4096 + x mod f + start.
TEST(Rans, SymbolStepMatchesTheDivision) {
    std::mt19937 rng(11);
    for (uint32_t f = 1; f <= 4096; f++) {
        uint32_t start = (4096 - f) / 2;
        rans::RansEncSymbol s;
        rans::RansEncSymbolInit(&s, start, f);
        uint64_t xMax = (uint64_t)f << 19;
        std::vector<uint64_t> xs = {1u << 23, (1u << 31) - 1, xMax - 1, xMax, xMax * 256 - 1, xMax * 256};
        for (int k = 0; k < 8; k++) xs.push_back((1u << 23) + rng() % ((1u << 31) - (1u << 23)));
        for (uint64_t x64 : xs) {
            if (x64 < (1u << 23) || x64 >= (1u << 31)) continue;
            uint32_t x = (uint32_t)x64;
            uint8_t buf[8] = {};
            uint8_t* p = buf + 8;
            uint32_t got = rans::RansEncPut(x, p, s);
            Bytes want;
            uint32_t y = x;
            while (y >= xMax) {
                want.insert(want.begin(), (uint8_t)y);
                y >>= 8;
            }
            ASSERT_EQ((y / f) * 4096 + y % f + start, got) << "f " << f << " x " << x;
            ASSERT_EQ(want, Bytes(p, buf + 8)) << "f " << f << " x " << x;
            ASSERT_GE(got, 1u << 23);
            ASSERT_LT(got, 1u << 31);
        }
    }
}

TEST(Rans, OneSymbolTables) {
    Bytes in(100, 'A');
    Bytes c0 = compress(in, 0);
    // order byte, sizes, then symbol 'A', frequency 4095 in two bytes, the end of the list
    ASSERT_GE(c0.size(), 13u);
    EXPECT_EQ('A', c0[9]);
    EXPECT_EQ(0x80 | (4095 >> 8), c0[10]);
    EXPECT_EQ(4095 & 0xff, c0[11]);
    EXPECT_EQ(0, c0[12]);
}

TEST(Rans, DamagedStreamsFail) {
    Bytes in;
    std::mt19937 rng(3);
    for (int i = 0; i < 5000; i++) in.push_back((unsigned char)("ACGT"[rng() % 4]));
    for (int order : {0, 1}) {
        Bytes c = compress(in, order);
        ASSERT_GT(c.size(), 9u);
        Bytes out;
        Bytes longer = c;
        longer.push_back(0);
        EXPECT_FALSE(uncompress(longer, out)) << "stored size larger than the header says";
        Bytes wrongOrder = c;
        wrongOrder[0] = (unsigned char)(order ? 0 : 1);
        // a different order byte reads the table the other way: must fail or at least stay inside
        (void)uncompress(wrongOrder, out);
        // every cut: the header no longer matches, or the decoder runs out inside its buffer
        for (size_t cut = 0; cut < c.size(); cut += 1 + c.size() / 97) {
            Bytes part(c.begin(), c.begin() + (long)cut);
            // keep the header consistent with the cut so the decoder itself meets the end
            if (cut >= 9) {
                uint32_t comp = (uint32_t)(cut - 9);
                memcpy(&part[1], &comp, 4);
            }
            unsigned n = 0;
            unsigned char* p = rans_uncompress_any(part.data(), (unsigned)part.size(), &n);
            if (p) {
                EXPECT_NE(in, Bytes(p, p + n)) << cut;
            }
            std::free(p);
        }
        // byte flips anywhere: no crash, no read outside (checked under AddressSanitizer)
        for (size_t at = 0; at < c.size(); at += 1 + c.size() / 211) {
            Bytes f = c;
            f[at] ^= 0x5a;
            unsigned n = 0;
            std::free(rans_uncompress_any(f.data(), (unsigned)f.size(), &n));
        }
        // an output size beyond the cap is refused before allocating
        Bytes huge = c;
        uint32_t big = 0xfffffff0u;
        memcpy(&huge[5], &big, 4);
        EXPECT_FALSE(uncompress(huge, out));
    }
}

// An order-1 stream whose only table is context 0 -> 'A' (the whole scale): its second symbol
// has context 'A', which the stream does not list, so it is corrupt. A decode of an earlier stream
// that did list context 'A' must not lend it that table. `pad` extra bytes after the states let
// the decoder take its fast path as well as its checked one.
// With `listA` context 'A' is listed too ('A' again), which makes the stream sound: "AAAAAAAA".
// `fillers` more contexts (0x80, 0x82, ...: no two neighbours, which would make a run), each
// 'A' again, take the stream past the contexts of the one-word-per-slot rows to the wide decoder.
Bytes unlistedContextStream(unsigned pad, bool listA = false, int fillers = 0) {
    Bytes b = {1, 0, 0, 0, 0, 8, 0, 0, 0};
    Bytes body = {0, 'A', 0, 0};  // context 0: 'A' with 0 (= 4096), end of symbols
    if (listA) body.insert(body.end(), {'A', 'A', 0, 0});
    for (int c = 0; c < fillers; c++) body.insert(body.end(), {(uint8_t)(0x80 + 2 * c), 'A', 0, 0});
    body.push_back(0);  // end of contexts
    for (int k = 0; k < 4; k++) body.insert(body.end(), {0, 0, 0x80, 0});  // four states of 2^23
    body.insert(body.end(), pad, 0);
    uint32_t comp = (uint32_t)body.size();
    memcpy(&b[1], &comp, 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

TEST(Rans, Order1ContextNotListedFailsAfterAStreamThatListedIt) {
    // Few contexts (one word per slot) and forty (the wide decoder), for the stream before as well.
    for (int fillers : {0, 40}) {
        SCOPED_TRACE(fillers);
        for (unsigned pad : {0u, 64u}) {
            Bytes first(4000);
            for (size_t i = 0; i < first.size(); i++)
                first[i] = (unsigned char)(fillers ? 'A' + (i * 7) % 41 : "AB"[i % 7 == 0]);
            Bytes back;
            ASSERT_TRUE(uncompress(compress(first, 1), back));
            ASSERT_EQ(first, back);
            EXPECT_FALSE(uncompress(unlistedContextStream(pad, false, fillers), back)) << pad;
        }
        Bytes back;
        ASSERT_TRUE(uncompress(unlistedContextStream(64, true, fillers), back));
        EXPECT_EQ(Bytes(8, 'A'), back);
        // The same sound stream with a state below 2^23 or at 2^31 and above is no encoder's output.
        for (uint8_t top : {0x00, 0x80, 0xff}) {
            Bytes odd = unlistedContextStream(64, true, fillers);
            const size_t state = odd.size() - 64 - 16;
            odd[state + 2] = top ? 0x80 : 0x40;
            odd[state + 3] = top;
            EXPECT_FALSE(uncompress(odd, back)) << (int)top;
        }
    }
}

// A listed order-1 table that covers only part of the scale: a state whose slot lies past the
// table's total names no symbol, whether the decoder meets it on its fast path (input to spare
// after the states) or near the end of the input; the same stream with its states inside the
// table decodes.
TEST(Rans, Order1SlotPastTheTableTotalFails) {
    auto stream = [](unsigned pad, uint32_t slot) {
        Bytes b = {1, 0, 0, 0, 0, 8, 0, 0, 0};
        // contexts 0 and 'A': 'A' with frequency 2048 each (half the scale), end of contexts
        Bytes body = {0, 'A', 0x88, 0x00, 0, 'A', 'A', 0x88, 0x00, 0, 0};
        const uint32_t state = (1u << 23) + slot;
        for (int k = 0; k < 4; k++)
            body.insert(body.end(), {(uint8_t)state, (uint8_t)(state >> 8), (uint8_t)(state >> 16), 0});
        body.insert(body.end(), pad, 0);
        uint32_t comp = (uint32_t)body.size();
        memcpy(&b[1], &comp, 4);
        b.insert(b.end(), body.begin(), body.end());
        return b;
    };
    Bytes back;
    // Each step halves the state: every one takes a refill byte, eight in all.
    for (unsigned pad : {0u, 8u, 64u}) EXPECT_FALSE(uncompress(stream(pad, 3000), back)) << pad;
    for (unsigned pad : {8u, 64u}) {
        ASSERT_TRUE(uncompress(stream(pad, 100), back)) << pad;
        EXPECT_EQ(Bytes(8, 'A'), back);
    }
}

// htslib's codec library, as an independent implementation of the same format.
struct Htscodecs {
    using Compress = unsigned char* (*)(unsigned char*, unsigned int, unsigned int*, int);
    using Uncompress = unsigned char* (*)(unsigned char*, unsigned int, unsigned int*);
    void* lib = dlopen("libhtscodecs.so.2", RTLD_NOW | RTLD_LOCAL);
    Compress compress = lib ? (Compress)dlsym(lib, "rans_compress") : nullptr;
    Uncompress uncompress = lib ? (Uncompress)dlsym(lib, "rans_uncompress") : nullptr;
};

TEST(Rans, AgreesWithHtscodecsBothWays) {
    static Htscodecs h;
    ASSERT_TRUE(h.compress && h.uncompress) << "libhtscodecs.so.2 (Debian libhtscodecs2) is needed for this check";
    for (const Bytes& in : shapes()) {
        for (int order : {0, 1}) {
            Bytes ours = compress(in, order);
            unsigned n = 0;
            unsigned char* p = h.uncompress(ours.data(), (unsigned)ours.size(), &n);
            ASSERT_TRUE(p) << "htscodecs cannot read ours, size " << in.size() << " order " << order;
            EXPECT_EQ(in, Bytes(p, p + n));
            std::free(p);

            Bytes copy = in;
            p = h.compress(copy.data(), (unsigned)copy.size(), &n, order);
            ASSERT_TRUE(p);
            Bytes theirs(p, p + n);
            std::free(p);
            Bytes back;
            ASSERT_TRUE(uncompress(theirs, back)) << "we cannot read htscodecs, size " << in.size() << " order "
                                                  << order;
            EXPECT_EQ(in, back);
        }
    }
}

// Decoding into a caller's vector is the malloc'ed decode without the copy: for our streams and
// htscodecs' of every shape (one symbol, all 256, lengths that are not a multiple of four) and an
// empty block, the same bytes whatever the vector held; for damaged streams (cuts, flipped bytes)
// the same refusal or the same bytes; and a stream of another size than expected is refused.
// The decoding loops every processor runs agree with those chosen for this one on all of them.
TEST(Rans, DecodeIntoVectorMatchesTheMallocedDecode) {
    static Htscodecs h;
    ASSERT_TRUE(h.compress) << "libhtscodecs.so.2 (Debian libhtscodecs2) is needed for this check";
    std::vector<Bytes> streams;
    for (const Bytes& in : shapes()) {
        for (int order : {0, 1}) {
            streams.push_back(compress(in, order));
            Bytes copy = in;
            unsigned n = 0;
            unsigned char* p = h.compress(copy.data(), (unsigned)copy.size(), &n, order);
            if (p) streams.push_back(Bytes(p, p + n));
            std::free(p);
        }
    }
    // No encoder here writes an empty block: an order-0 stream of no symbols, its one table entry
    // 'A' at 4095 and four states at 2^23.
    Bytes empty = {0, 20, 0, 0, 0, 0, 0, 0, 0, 'A', 0x8f, 0xff, 0};
    for (int k = 0; k < 4; k++) empty.insert(empty.end(), {0, 0, 0x80, 0});
    Bytes none;
    ASSERT_TRUE(uncompress(empty, none));
    EXPECT_TRUE(none.empty());
    streams.push_back(empty);
    auto same = [](const Bytes& s, const char* what) {
        SCOPED_TRACE(what);
        Bytes want;
        const bool ok = uncompress(s, want);
        Bytes got(7, 0xee);  // stale content must go
        // A refused stream is decoded as far as it goes: the size its header states is expected
        // (unless that is too large to be worth the memory).
        size_t expect = 0;
        if (ok) {
            expect = want.size();
        } else if (s.size() >= 9) {
            uint32_t stated;
            memcpy(&stated, &s[5], 4);
            expect = stated < (64u << 20) ? stated : 0;
        }
        ASSERT_EQ(ok, rans_uncompress_to(s.data(), s.size(), expect, got)) << s.size();
        Bytes generic(3, 0xee);
        ASSERT_EQ(ok, rans_uncompress_to_generic(s.data(), s.size(), expect, generic)) << s.size();
        if (ok) {
            EXPECT_EQ(want, got);
            EXPECT_EQ(want, generic);
            Bytes other;
            EXPECT_FALSE(rans_uncompress_to(s.data(), s.size(), want.size() + 1, other));
        }
    };
    for (const Bytes& s : streams) {
        same(s, "whole");
        if (s.size() > 100000) continue;  // the large blocks only whole: the small ones damaged
        for (size_t cut = 0; cut < s.size(); cut += 1 + s.size() / 31) {
            Bytes part(s.begin(), s.begin() + (long)cut);
            if (cut >= 9) {
                uint32_t comp = (uint32_t)(cut - 9);
                memcpy(&part[1], &comp, 4);
            }
            same(part, "cut");
        }
        for (size_t at = 0; at < s.size(); at += 1 + s.size() / 61) {
            Bytes f = s;
            f[at] ^= 0x5a;
            same(f, "flipped");
        }
    }
}

}  // namespace
