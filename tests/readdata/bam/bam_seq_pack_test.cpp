#include "readdata/bam/bam_seq_pack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "readdata/bam/bam_record.h"

namespace {

// A byte's code straight from the code string: its place in BAM_NT16_STR, 0 for any other byte.
uint8_t codeOf(unsigned char c) {
    if (c == 0) return 0;
    const char* at = std::strchr(BAM_NT16_STR, c);
    return at ? (uint8_t)(at - BAM_NT16_STR) : 0;
}

std::vector<uint8_t> expectedPacking(const std::string& text) {
    std::vector<uint8_t> out((text.size() + 1) / 2, 0);
    for (size_t i = 0; i < text.size(); i++)
        out[i / 2] |= (uint8_t)(codeOf((unsigned char)text[i]) << (i % 2 ? 0 : 4));
    return out;
}

using Engine = void (*)(uint8_t*, const char*, int);

// Packs text, placed at a given misalignment, into a buffer fenced by guard bytes; returns the
// packed bytes and fails the test when a byte past them was written.
std::vector<uint8_t> packWith(Engine engine, const std::string& text, size_t shift) {
    constexpr uint8_t kGuard = 0xa5;
    std::vector<char> in(text.size() + shift + 1);
    std::memcpy(in.data() + shift, text.data(), text.size());
    const size_t bytes = (text.size() + 1) / 2;
    std::vector<uint8_t> out(bytes + shift + 64, kGuard);
    engine(out.data() + shift, in.data() + shift, (int)text.size());
    for (size_t i = 0; i < shift; i++) EXPECT_EQ(kGuard, out[i]) << "written before the output, length " << text.size();
    for (size_t i = shift + bytes; i < out.size(); i++)
        EXPECT_EQ(kGuard, out[i]) << "written past the output, length " << text.size() << " at " << i - shift;
    return {out.begin() + (ptrdiff_t)shift, out.begin() + (ptrdiff_t)(shift + bytes)};
}

// Text of n bytes drawn from the alphabet.
std::string drawText(std::mt19937& rng, const std::string& alphabet, size_t n) {
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string s(n, '\0');
    for (char& c : s) c = alphabet[pick(rng)];
    return s;
}

std::string everyByte() {
    std::string s(256, '\0');
    for (int i = 0; i < 256; i++) s[(size_t)i] = (char)i;
    return s;
}

struct NamedEngine {
    const char* name;
    Engine engine;
    bool usable;
};

std::vector<NamedEngine> engines() {
    return {{"scalar", packBasesScalar, true},
            {"avx2", packBasesAvx2, packBasesAvx2Usable()},
            {"chosen", packBases, true}};
}

}  // namespace

// Every byte value, alone and in every pair, packs to its code: the 16 codes including '=', N and
// the IUPAC letters, and 0 for everything else (lower case too).
TEST(PackBases, ScalarMatchesTheCodeString) {
    const std::string all = everyByte();
    for (int a = 0; a < 256; a++) {
        const std::string one(1, (char)a);
        EXPECT_EQ(expectedPacking(one), packWith(packBasesScalar, one, 0)) << "byte " << a;
        for (int b = 0; b < 256; b++) {
            const std::string two{(char)a, (char)b};
            uint8_t out = 0;
            packBasesScalar(&out, two.data(), 2);
            ASSERT_EQ(expectedPacking(two)[0], out) << "bytes " << a << " " << b;
        }
    }
    EXPECT_EQ(expectedPacking(all), packWith(packBasesScalar, all, 0));
}

// The engines agree with the plain loop byte for byte at every length from 0 to 70 and at longer
// reads' lengths, for texts of the four bases, of all sixteen codes, with lower case and with
// bytes of any value, from any start address; no engine writes past (n + 1) / 2 bytes.
TEST(PackBases, EveryEngineMatchesTheScalarOne) {
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 70; n++) lengths.push_back(n);
    for (size_t n : {95, 96, 97, 100, 101, 127, 128, 149, 150, 151, 250, 251, 1000, 1001}) lengths.push_back(n);
    const std::string alphabets[] = {"ACGT", BAM_NT16_STR, std::string(BAM_NT16_STR) + "acgtnx*.", everyByte()};
    std::mt19937 rng(7);
    for (const NamedEngine& e : engines()) {
        if (!e.usable) {
            std::printf("the CPU lacks its instruction set: %s not tested\n", e.name);
            continue;
        }
        for (const std::string& alphabet : alphabets)
            for (size_t n : lengths)
                for (size_t shift : {0, 1, 3}) {
                    const std::string text = drawText(rng, alphabet, n);
                    ASSERT_EQ(expectedPacking(text), packWith(e.engine, text, shift))
                        << e.name << ", length " << n << ", shift " << shift << ", text " << text;
                }
        // Every byte value at every place of a vector step.
        std::string all = everyByte();
        for (size_t rot = 0; rot < 32; rot++) {
            std::string r = all.substr(rot) + all.substr(0, rot);
            ASSERT_EQ(expectedPacking(r), packWith(e.engine, r, 0)) << e.name << ", rotation " << rot;
        }
    }
}

namespace {

using UnpackEngine = void (*)(char*, const uint8_t*, int);

// Unpacks n bases of codes into a buffer fenced by guard bytes, at a given misalignment; returns
// the text and fails the test when a byte outside it was written.
std::string unpackWith(UnpackEngine engine, const std::vector<uint8_t>& codes, size_t n, size_t shift) {
    constexpr char kGuard = '#';
    std::vector<uint8_t> in(codes.size() + shift);
    if (!codes.empty()) std::memcpy(in.data() + shift, codes.data(), codes.size());
    std::vector<char> out(n + shift + 64, kGuard);
    engine(out.data() + shift, in.data() + shift, (int)n);
    for (size_t i = 0; i < out.size(); i++) {
        if (i >= shift && i < shift + n) continue;
        EXPECT_EQ(kGuard, out[i]) << "written outside the text, length " << n << " at " << i;
    }
    return std::string(out.data() + shift, n);
}

}  // namespace

// Unpacking gives BAM_NT16_STR's character of every half byte, high half first, at every length
// from 0 to 70 and at longer reads' lengths, from codes of any value (an odd length's last low
// half, which belongs to no base, too) and any start address; exactly n characters are written.
TEST(PackBases, UnpackingMatchesTheCodeString) {
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 70; n++) lengths.push_back(n);
    for (size_t n : {95, 96, 97, 100, 101, 127, 128, 149, 150, 151, 250, 251, 1000, 1001}) lengths.push_back(n);
    const struct {
        const char* name;
        UnpackEngine engine;
        bool usable;
    } unpackers[] = {{"scalar", unpackBasesScalar, true},
                     {"avx2", unpackBasesAvx2, packBasesAvx2Usable()},
                     {"chosen", unpackBases, true}};
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> byte(0, 255);
    for (const auto& e : unpackers) {
        if (!e.usable) {
            std::printf("the CPU lacks its instruction set: %s not tested\n", e.name);
            continue;
        }
        for (size_t n : lengths)
            for (size_t shift : {0, 1, 5}) {
                std::vector<uint8_t> codes((n + 1) / 2);
                for (uint8_t& c : codes) c = (uint8_t)byte(rng);
                std::string want(n, '\0');
                for (size_t i = 0; i < n; i++) want[i] = BAM_NT16_STR[i % 2 ? codes[i / 2] & 15 : codes[i / 2] >> 4];
                ASSERT_EQ(want, unpackWith(e.engine, codes, n, shift)) << e.name << ", length " << n << ", shift " << shift;
            }
        // Packing and unpacking the sixteen codes' text gives it back.
        const std::string text = std::string(BAM_NT16_STR) + "NACGTTGCA" + BAM_NT16_STR;
        std::vector<uint8_t> packed((text.size() + 1) / 2);
        packBases(packed.data(), text.data(), (int)text.size());
        EXPECT_EQ(text, unpackWith(e.engine, packed, text.size(), 0)) << e.name;
    }
}

// The record's packing goes through the engines for text read forwards, and stays the plain
// reverse complement for reversed text.
TEST(PackBases, RecordEncodingBothDirections) {
    const std::string text = "ACGTNRYKMSWBDHV=ACGTacgtACGTACGTACGTACGTACGTACGTAC";
    std::vector<uint32_t> cigar{(uint32_t)text.size() << 4};
    bam1_t* rec = bam_init1();
    ASSERT_EQ(0, bam_set_record(rec, "r", 1, BAM_FREVERSE, 0, 0, (int)text.size(), 60, 1, cigar.data(), -1, -1, 0,
                                (int)text.size(), text.c_str(), nullptr, 0, nullptr));
    const std::vector<uint8_t> want = expectedPacking(text);
    EXPECT_EQ(0, std::memcmp(want.data(), bam_get_seq(rec), want.size()));
    std::string back(text.size(), '\0');
    bam_decode_seq(rec, back.data(), true);
    bam_encode_seq(rec, back.c_str(), true);
    EXPECT_EQ(0, std::memcmp(want.data(), bam_get_seq(rec), want.size()));
    bam_destroy1(rec);
}
