/*
 * Checks the functions that build, compare, search, edit and decode a bam1_t record. Most tests
 * build their records through make, which turns cigar text into packed operations, derives the end
 * position and hands everything to bam_set_record, so a fault there shows up in many tests at
 * once. Tag tests then grow the aux block with the append helpers, or pass raw bytes to make when
 * the block has to be damaged, and read fields back as text through formatted. Tests of plain
 * arithmetic, such as bins, template lengths and mate flags, call the functions directly without a
 * record.
 */
#include "readdata/bam/bam_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Ties bam_destroy1 to the pointer, so a record made by bam_init1 is released on every way out of
// a test.
struct RecDeleter {
    void operator()(bam1_t* b) const { bam_destroy1(b); }
};
using Rec = std::unique_ptr<bam1_t, RecDeleter>;

// Digits build up a length and the next letter closes the operation, so a letter with no digits
// before it gets length 0 and empty text gives an empty vector. Every letter must occur in
// BAM_CIGAR_STR, since the strchr result goes straight into the subtraction.
std::vector<uint32_t> parseCigar(const std::string& text) {
    std::vector<uint32_t> out;
    uint32_t n = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + (uint32_t)(c - '0');
            continue;
        }
        // The length sits above the low four bits, which hold the operation's place in
        // BAM_CIGAR_STR: "10M" becomes 10 << 4 | 0 = 160.
        out.push_back(n << 4 | (uint32_t)(strchr(BAM_CIGAR_STR, c) - BAM_CIGAR_STR));
        n = 0;
    }
    return out;
}

// The local core exists just to feed bam_end_pos, which needs pos and n_cigar. Without a cigar the
// end is pos + 1, so an unmapped record at -1 ends at 0. Mapping quality is 60, the mate fields
// are -1 and the template length 0, so two records differ only in what the caller passes. aux goes
// in as raw bytes, unchecked here.
Rec make(const char* name, int tid, int pos, const std::string& cigar, int flag = 0, const char* seq = "ACGT",
         const std::vector<uint8_t>& aux = {}) {
    Rec r(bam_init1());
    auto c = parseCigar(cigar);
    bam1_core_t core{};
    core.pos = pos;
    core.n_cigar = (uint16_t)c.size();
    int end = c.empty() ? pos + 1 : bam_end_pos(&core, c.data());
    EXPECT_EQ(0, bam_set_record(r.get(), name, (int)strlen(name), flag, tid, pos, end, 60, (int)c.size(), c.data(), -1,
                                -1, 0, (int)strlen(seq), seq, nullptr, (int)aux.size(), aux.data()));
    return r;
}

// The first size bytes of v are stored, which on a little-endian host are its low ones: -7 with
// size 2 gives f9 ff. size may be at most 8, the length of buf.
void appendInt(bam1_t* b, const char* tag, char type, int64_t v, int size) {
    uint8_t buf[8];
    memcpy(buf, &v, 8);
    bam_append_tag(b, tag, type, size, buf);
}

// The size is one more than the text because the terminating zero is part of a Z or H value; the
// tag walk finds the next field by it.
void appendString(bam1_t* b, const char* tag, char type, const std::string& s) {
    bam_append_tag(b, tag, type, (int)s.size() + 1, (const uint8_t*)s.c_str());
}

std::string formatted(const bam1_t* b, const char* tag) {
    uint8_t* v = bam_find_tag(b, tag);
    if (!v) return "<none>";
    char buf[256] = "<untouched>";
    bam_format_tag(buf, sizeof(buf), v - 2);
    return buf;
}

// The B operation steps back over read bases, and only those that also used the reference move the
// position. 5M2B5M goes 105, 103, 108; in 3S2B5M the two bases are soft-clipped, so the end is 100
// + 5. A trailing B changes nothing (10M2B stays at 110), and one reaching past the first
// operation stops at the start: 2M5B3M gives 100 + 3.
TEST(BamEndPos, CigarTable) {
    struct Case {
        const char* cigar;
        int end;
    } cases[] = {
        {"10M", 110},     {"5M2B5M", 108}, {"10M2B", 110},  {"3S2B5M", 105}, {"5S10M2D3N4I1M", 116},
        {"3=2X1P4H", 105}, {"", 100},       {"2M5B3M", 100 + 3}, {"4I2B6M", 106},
    };
    for (const auto& c : cases) {
        auto cig = parseCigar(c.cigar);
        bam1_core_t core{};
        core.pos = 100;
        core.n_cigar = (uint16_t)cig.size();
        EXPECT_EQ(c.end, bam_end_pos(&core, cig.data())) << c.cigar;
    }
}

TEST(BamCompare, CoreOrder) {
    auto fwd = make("r", 0, 100, "4M");
    auto rev = make("r", 0, 100, "4M", BAM_FREVERSE);
    EXPECT_LT(bam_compare_core(fwd.get(), rev.get(), 0, 0), 0);
    EXPECT_GT(bam_compare_core(rev.get(), fwd.get(), 0, 0), 0);

    // A tid of -1 sorts after every real contig, so this record follows one on contig 5 although
    // its position, -1, is the smaller.
    auto unmapped = make("r", -1, -1, "");
    auto later = make("r", 5, 0, "4M");
    EXPECT_GT(bam_compare_core(unmapped.get(), later.get(), 0, 0), 0);
    // With sameContig the tid is not looked at: position decides.
    EXPECT_LT(bam_compare_core(unmapped.get(), later.get(), 1, 0), 0);

    auto a = make("a", 0, 100, "4M");
    auto b = make("b", 0, 100, "4M");
    EXPECT_LT(bam_compare_core(a.get(), b.get(), 0, 0), 0);

    // The last argument is a mask of flag bits to leave out of the comparison: the duplicate bit
    // separates the records until it is masked.
    auto dup = make("r", 0, 100, "4M", BAM_FDUP);
    EXPECT_NE(0, bam_compare_core(fwd.get(), dup.get(), 0, 0));
    EXPECT_EQ(0, bam_compare_core(fwd.get(), dup.get(), 0, BAM_FDUP));

    auto tl = make("r", 0, 100, "4M");
    // make leaves isize at 0, so this is the sole difference; it counts by default and is dropped
    // when the mask carries 0x10000000.
    tl->core.isize = 50;
    EXPECT_NE(0, bam_compare_core(fwd.get(), tl.get(), 0, 0));
    EXPECT_EQ(0, bam_compare_core(fwd.get(), tl.get(), 0, 0x10000000));
}

// The third argument chooses how deep the comparison goes. Level 0 misses the differing last base,
// while level 1 sees it: GT packs to 0x48 and GA to 0x41, so the first record is the greater.
TEST(BamCompare, RecordLevels) {
    auto a = make("r", 0, 100, "4M", 0, "ACGT");
    auto b = make("r", 0, 100, "4M", 0, "ACGA");
    EXPECT_EQ(0, bam_compare_records(a.get(), b.get(), 0, 0, 0));
    EXPECT_GT(bam_compare_records(a.get(), b.get(), 1, 0, 0), 0);

    // The same aux fields in another order are equal at level 4, not at the raw levels.
    auto x = make("r", 0, 100, "4M");
    auto y = make("r", 0, 100, "4M");
    // NM is stored in one byte here and in four bytes in y, so equality at level 4 also shows that
    // integers are compared by value and not by width.
    appendInt(x.get(), "NM", 'C', 3, 1);
    appendString(x.get(), "RG", 'Z', "g1");
    appendString(y.get(), "RG", 'Z', "g1");
    appendInt(y.get(), "NM", 'i', 3, 4);
    EXPECT_EQ(0, bam_compare_records(x.get(), y.get(), 4, 0, 0));
    EXPECT_NE(0, bam_compare_records(x.get(), y.get(), 2, 0, 0));
    // AS would sort ahead of both NM and RG, so y could come first if contents were compared
    // first; x being less shows that the number of fields decides before them.
    appendInt(y.get(), "AS", 'C', 1, 1);
    EXPECT_LT(bam_compare_records(x.get(), y.get(), 4, 0, 0), 0);  // fewer fields first

    auto p = make("r", 0, 100, "4M");
    auto q = make("r", 0, 100, "4M");
    appendString(p.get(), "XY", 'Z', "abc");
    appendString(q.get(), "XY", 'Z', "abd");
    EXPECT_LT(bam_compare_records(p.get(), q.get(), 4, 0, 0), 0);
}

// Finding a tag means stepping over each field before it, so one wrong value size makes the later
// lookups miss. The fields therefore mix widths of 1, 2, 4 and 8 bytes, an array and zero-ended
// strings.
TEST(BamAux, FindSkipsEveryValueSize) {
    auto r = make("r", 0, 1, "4M");
    // B array of 3 int16 values: 2 + 1 + 1 + 4 + 6 bytes.
    uint8_t arr[4 + 1 + 6] = {'s', 3, 0, 0, 0, 1, 0, 2, 0, 3, 0};
    bam_append_tag(r.get(), "BA", 'B', 11, arr);
    double d = 2.5;
    bam_append_tag(r.get(), "DD", 'd', 8, (const uint8_t*)&d);
    appendString(r.get(), "ZZ", 'Z', "hello");
    appendInt(r.get(), "XI", 'I', 4294967295LL, 4);
    float f = 1.5f;
    bam_append_tag(r.get(), "FF", 'f', 4, (const uint8_t*)&f);
    bam_append_tag(r.get(), "AA", 'A', 1, (const uint8_t*)"Q");
    appendString(r.get(), "HH", 'H', "1AE3");
    appendInt(r.get(), "SS", 's', -7, 2);

    EXPECT_EQ("BA:B:-", formatted(r.get(), "BA"));
    EXPECT_EQ("DD:d:2.500000", formatted(r.get(), "DD"));
    EXPECT_EQ("ZZ:Z:hello", formatted(r.get(), "ZZ"));
    // An 'I' value is printed through a signed 32-bit number, so four ff bytes come out as -1.
    EXPECT_EQ("XI:i:-1", formatted(r.get(), "XI"));
    EXPECT_EQ("FF:f:1.500000", formatted(r.get(), "FF"));
    EXPECT_EQ("AA:A:Q", formatted(r.get(), "AA"));
    EXPECT_EQ("HH:H:1AE3", formatted(r.get(), "HH"));
    EXPECT_EQ("SS:i:-7", formatted(r.get(), "SS"));
    EXPECT_EQ("<none>", formatted(r.get(), "NO"));

    EXPECT_EQ(-7, bam_tag_int(bam_find_tag(r.get(), "SS")));
    EXPECT_EQ('Q', bam_tag_char(bam_find_tag(r.get(), "AA")));
    EXPECT_STREQ("hello", bam_tag_string(bam_find_tag(r.get(), "ZZ")));
    // The typed getters check the type letter: asking for a string from an A field gives null, and
    // a character from a Z field gives 0, the same answer a null pointer gets from bam_tag_int.
    EXPECT_EQ(nullptr, bam_tag_string(bam_find_tag(r.get(), "AA")));
    EXPECT_EQ(0, bam_tag_int(nullptr));
    EXPECT_EQ(0, bam_tag_char(bam_find_tag(r.get(), "ZZ")));

    std::vector<uint8_t*> all;
    bam_list_tags(r.get(), all);
    EXPECT_EQ(8u, all.size());

    // An unknown type letter writes nothing.
    uint8_t odd[4] = {'X', 'X', '?', 0};
    char buf[16] = "keep";
    bam_format_tag(buf, sizeof(buf), odd);
    EXPECT_STREQ("keep", buf);
}

// The tag search never answers with a field that does not lie whole inside the data, nor with
// bytes inside another field's value, whatever the damage before or at the field.
TEST(BamAux, FindTagOnDamagedOrTrickyData) {
    auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    const std::string longValue(40, 'x');
    struct Case {
        const char* what;
        std::string aux;
        const char* expected;  // formatted RG, or "<none>"
    } cases[] = {
        {"plain", std::string("NMC\x01RGZgrp\0", 11), "RG:Z:grp"},
        {"key inside an earlier value", std::string("XAZfooRGZbar\0RGZgrp\0", 21), "RG:Z:grp"},
        {"long value first", "XAZ" + longValue + std::string("\0RGZgrp\0", 8), "RG:Z:grp"},
        {"array first", std::string("BAB" "c\x02\0\0\0\x01\x02" "RGZgrp\0", 17), "RG:Z:grp"},
        {"earlier value without its end", "XAZabcRGZgrp", "<none>"},
        {"the field's value without its end", std::string("NMC\x01RGZgrp", 10), "<none>"},
        {"zero bytes just before an unended value", std::string("NMC\0RGZgrp", 10), "<none>"},
        {"last value ended by the data's last byte", std::string("NMC\0RGZgrp\0", 11), "RG:Z:grp"},
        {"fixed field cut short before", std::string("XSi\x01\x02", 5), "<none>"},
        {"array longer than the data", std::string("BAB" "c\xff\0\0\0\x01RGZgrp\0", 16), "<none>"},
        {"key and no type", "RG", "<none>"},
        {"fixed field cut short at the key", std::string("RGi\x01", 4), "<none>"},
    };
    for (const Case& c : cases) {
        auto r = make("r", 0, 1, "4M", 0, "ACGT", bytes(c.aux));
        EXPECT_EQ(c.expected, formatted(r.get(), "RG")) << c.what;
    }
    // Removing a damaged last field takes the rest of the data, never more.
    auto r = make("r", 0, 1, "4M", 0, "ACGT", bytes(std::string("NMC\x01XSi\x01\x02", 9)));
    // The aux block is 4 bytes of NM and 5 of XS, whose type i promises four value bytes but has
    // two. The pointer passed below skips NM and the XS key to reach the type byte. A removal by
    // the declared size would take 7 bytes; it must take the 5 that exist.
    const int len = r->data_len, aux = r->l_aux;
    bam_remove_tag(r.get(), r->data + (len - aux) + 4 + 2);
    EXPECT_EQ(len - 5, r->data_len);
    EXPECT_EQ(aux - 5, r->l_aux);
    EXPECT_EQ("NM:i:1", formatted(r.get(), "NM"));
}

// The reader's one walk over a record's tags: valid exactly where the check alone says so, for
// every type samtools reads and the letters it refuses, and where valid the first field of the key,
// as the search alone finds it; the same with and without a readable floor before the tags.
TEST(BamAux, CheckAndSearchInOneWalk) {
    const std::string longValue(40, 'x');
    // The number closing each piece is its byte count and must follow any edit, or fields are cut
    // or gain a stray zero. The pieces add up to 29 + 25 + 14 + 10 + 12 = 90, which is where the
    // second row expects the RG key.
    const std::string allTypes = std::string("XAAQ" "XcC\x01" "XCC\x02" "Xss\x03\0" "XSS\x04\0" "Xii\x05\0\0\0", 29) +
                                 std::string("XII\x06\0\0\0" "Xff\0\0\xc0\x3f" "Xdd\0\0\0\0\0\0\xf8\x3f", 25) +
                                 std::string("XZZab\0" "XHH1AE3\0", 14) +
                                 std::string("BcB" "c\x02\0\0\0\x01\x02", 10) +
                                 std::string("BfB" "f\x01\0\0\0\0\0\xc0\x3f", 12);
    // found counts to the key, whereas the functions return the type byte, so the check below adds
    // 2. In the row with a key inside a value, the false RG lies at 6 and the real one at 13. In
    // the last row damage after a good RG still makes the whole block invalid.
    struct Case {
        const char* what;
        std::string aux;
        bool valid;
        int found;  // offset of the RG field's key in aux, -1 for none
    } cases[] = {
        {"no tags", "", true, -1},
        {"every type, then RG", allTypes + std::string("RGZgrp\0", 7), true, (int)allTypes.size()},
        {"RG first of two", std::string("RGZa\0RGZbb\0", 11), true, 0},
        {"key inside an earlier value", std::string("XAZfooRGZbar\0RGZgrp\0", 20), true, 13},
        {"long value last", std::string("RGZg\0", 5) + "XAZ" + longValue + std::string(1, '\0'), true, 0},
        {"no RG", std::string("NMC\x01XSi\x01\x02\x03\x04", 11), true, -1},
        {"lower-case a", std::string("XAaQRGZg\0", 9), false, -1},
        {"upper-case F", std::string("XFF\0\0\0\0", 7), false, -1},
        {"upper-case D", std::string("XDD\0\0\0\0\0\0\0\0", 11), false, -1},
        {"unknown letter", std::string("XA?QRGZg\0", 9), false, -1},
        {"array of characters", std::string("BAB" "A\x01\0\0\0" "x", 9), false, -1},
        {"array of an unknown type", std::string("BAB" "q\x01\0\0\0" "x", 9), false, -1},
        {"array longer than the data", std::string("BAB" "c\xff\0\0\0\x01RGZgrp\0", 16), false, -1},
        {"string without its end", "RGZgrp", false, -1},
        {"double cut short", std::string("XDd\0\0\0\0\0\0\0", 10), false, -1},
        {"integer cut short", std::string("XSi\x01\x02", 5), false, -1},
        {"key and no type", "RG", false, -1},
        {"RG, then damage", std::string("RGZg\0XSi\x01", 9), false, -1},
    };
    for (const Case& c : cases) {
        // The tags behind 24 bytes of a record, so that a floor before them can be given.
        std::vector<uint8_t> data(24, 'n');
        data.insert(data.end(), c.aux.begin(), c.aux.end());
        // Both pointers are taken after the insert, which may move the vector's storage.
        const uint8_t* aux = data.data() + 24;
        const uint8_t* end = data.data() + data.size();
        EXPECT_EQ(c.valid, bam_aux_valid(aux, end)) << c.what;
        for (const uint8_t* floor : {(const uint8_t*)nullptr, (const uint8_t*)data.data()}) {
            // A start value that is neither null nor a real address shows that a valid block
            // without RG has null written to it, rather than being left as it was. For invalid
            // blocks the value is not checked.
            const uint8_t* found = reinterpret_cast<const uint8_t*>(1);
            EXPECT_EQ(c.valid, bam_aux_valid_find(aux, end, floor, "RG", &found)) << c.what;
            if (!c.valid) continue;
            EXPECT_EQ(c.found < 0 ? nullptr : aux + c.found + 2, found) << c.what;
            EXPECT_EQ(bam_find_aux(aux, end, floor, "RG"), found) << c.what;
            // With a null key the call only validates, and it still resets found to null.
            EXPECT_TRUE(bam_aux_valid_find(aux, end, floor, nullptr, &found)) << c.what;
            EXPECT_EQ(nullptr, found) << c.what;
        }
    }
}

TEST(BamAux, RemoveAndAppend) {
    auto r = make("read1", 0, 1, "4M");
    appendString(r.get(), "RG", 'Z', "grp");
    appendString(r.get(), "PG", 'Z', "bwa");
    appendInt(r.get(), "NM", 'C', 2, 1);
    int len = r->data_len, aux = r->l_aux, cap = r->m_data;
    // PG:Z:bwa takes 2 + 1 + 3 + 1 = 7 bytes. It lies between RG and NM, so NM has to move down
    // intact, and the capacity stays because removal does not reallocate. The second call further
    // down finds no PG and must leave the length alone.
    bam_remove_pg_tag(r.get());
    EXPECT_EQ(len - 7, r->data_len);
    EXPECT_EQ(aux - 7, r->l_aux);
    EXPECT_EQ(cap, r->m_data);
    EXPECT_EQ(nullptr, bam_find_tag(r.get(), "PG"));
    EXPECT_EQ("RG:Z:grp", formatted(r.get(), "RG"));
    EXPECT_EQ("NM:i:2", formatted(r.get(), "NM"));
    int before = r->data_len;
    bam_remove_pg_tag(r.get());
    EXPECT_EQ(before, r->data_len);

    // Growth goes to powers of two.
    for (int i = 0; i < 100; i++) appendString(r.get(), "XX", 'Z', "0123456789");
    // A power of two has a single bit set, so x & (x - 1) is 0. The hundred fields add 14 bytes
    // each, 1400 in all, which forces the capacity to at least 2048.
    EXPECT_EQ(0, r->m_data & (r->m_data - 1));
    EXPECT_GE(r->m_data, r->data_len);
    EXPECT_EQ("RG:Z:grp", formatted(r.get(), "RG"));
}

TEST(BamSeq, DecodeAndEncode) {
    auto fwd = make("r", 0, 1, "5M", 0, "ACGTN");
    auto rev = make("r", 0, 1, "5M", BAM_FREVERSE, "ACGTN");
    // The zero fill supplies the terminator that EXPECT_STREQ needs, since decoding writes the
    // bases alone.
    char out[6] = {};
    // With true, a reverse-strand record is given back as the sequencer read it,
    // reverse-complemented: ACGTN becomes NACGT. A forward record is unaffected, and false returns
    // the stored order. Encoding with true undoes the same turn.
    bam_decode_seq(rev.get(), out, true);
    EXPECT_STREQ("NACGT", out);
    bam_decode_seq(fwd.get(), out, true);
    EXPECT_STREQ("ACGTN", out);
    bam_decode_seq(rev.get(), out, false);
    EXPECT_STREQ("ACGTN", out);

    bam_encode_seq(rev.get(), "NACGT", true);
    bam_decode_seq(rev.get(), out, false);
    EXPECT_STREQ("ACGTN", out);

    auto odd = make("r", 0, 1, "4M", 0, "ACGT");
    // Lower-case letters have no code of their own and pack to 0, which decodes as '='.
    bam_encode_seq(odd.get(), "acgt", false);
    char o4[5] = {};
    bam_decode_seq(odd.get(), o4, false);
    EXPECT_STREQ("====", o4);
}

TEST(BamSetRecord, FieldsBinAndQualities) {
    auto r = make("name", 0, 0, "1M", 0, "A");
    EXPECT_EQ(4681, r->core.bin);
    EXPECT_EQ(0xff, bam_get_qual(r.get())[0]);
    EXPECT_STREQ("name", bam_get_qname(r.get()));
    EXPECT_EQ(5, r->core.l_qname);

    // The end is exclusive: 16383-16384 stays in the first 16 kb bin, 4681, while one base more
    // crosses into the 128 kb level at 585. In the last row beg wraps to 2^32 - 1, and shifted
    // right by 14 that gives 262143.
    struct Case {
        uint32_t beg, end;
        int bin;
    } bins[] = {{0, 1, 4681},       {16383, 16384, 4681}, {16383, 16385, 585}, {0, 1 << 17, 585},
                {0, (1 << 17) + 1, 73}, {0, 1 << 29, 0}, {(uint32_t)-1, 0, 4681 + 262143}};
    for (auto& c : bins) EXPECT_EQ(c.bin, reg2bin(c.beg, c.end)) << c.beg << "-" << c.end;
    // The record's bin field has 16 bits, and 4681 + 262143 = 266824 leaves 4680 there, the BAM
    // bin of a record without a position.
    EXPECT_EQ(4680, reg2bin((uint32_t)-1, 0) & 0xffff);

    Rec copy(bam_dup_record(r.get()));
    EXPECT_EQ(0, bam_compare_records(r.get(), copy.get(), 3, 0, 0));
    // The duplicate is allocated to the exact data length, with no spare room, so a later append
    // has to grow it.
    EXPECT_EQ(copy->m_data, copy->data_len);
    Rec dst(bam_init1());
    bam_copy_record(dst.get(), r.get());
    EXPECT_EQ(0, bam_compare_records(r.get(), dst.get(), 3, 0, 0));
}

TEST(BamMates, TemplateLengthAndFlags) {
    // The length runs between the 5' ends: the start of a forward read and the end of a reverse
    // one, here 400 - 100 = 300, negated when seen from the mate. An unmapped read, different
    // contigs or equal 5' ends give 0.
    EXPECT_EQ(300, bam_calc_tlen(0, 0, 100, 150, 0, BAM_FREVERSE, 350, 400));
    EXPECT_EQ(-300, bam_calc_tlen(0, BAM_FREVERSE, 350, 400, 0, 0, 100, 150));
    EXPECT_EQ(0, bam_calc_tlen(0, BAM_FUNMAP, 100, 150, 0, 0, 350, 400));
    EXPECT_EQ(0, bam_calc_tlen(0, 0, 100, 150, 1, 0, 350, 400));
    EXPECT_EQ(0, bam_calc_tlen(0, 0, 100, 150, 0, 0, 100, 150));

    uint16_t read = BAM_FUNMAP | BAM_FMREVERSE, mate = BAM_FREVERSE | BAM_FMUNMAP | BAM_FPAIRED;
    bam_sync_mate_flags(read, mate);
    EXPECT_EQ(BAM_FUNMAP | BAM_FMREVERSE, read);
    EXPECT_EQ(BAM_FREVERSE | BAM_FMUNMAP | BAM_FPAIRED, mate);
    // Each read's mate bits are rebuilt from the other's own bits, in both directions. r2 gains
    // the mate-unmapped bit because m2 is unmapped; m2 loses it because r2 is mapped, and keeps
    // mate-reverse because r2 is reversed.
    uint16_t r2 = BAM_FREVERSE, m2 = BAM_FMUNMAP | BAM_FMREVERSE | BAM_FUNMAP;
    bam_sync_mate_flags(r2, m2);
    EXPECT_EQ(BAM_FREVERSE | BAM_FMUNMAP, r2);
    EXPECT_EQ(BAM_FUNMAP | BAM_FMREVERSE, m2);
}

TEST(BamAuxClass, Table) {
    EXPECT_EQ(1, bam_aux_type_class[(unsigned char)'i']);
    EXPECT_EQ(1, bam_aux_type_class[(unsigned char)'C']);
    EXPECT_EQ(2, bam_aux_type_class[(unsigned char)'f']);
    EXPECT_EQ(3, bam_aux_type_class[(unsigned char)'d']);
    EXPECT_EQ(4, bam_aux_type_class[(unsigned char)'A']);
    EXPECT_EQ(5, bam_aux_type_class[(unsigned char)'H']);
    EXPECT_EQ(0, bam_aux_type_class[(unsigned char)'B']);
    EXPECT_EQ(0, bam_aux_type_class[(unsigned char)'F']);
}

}  // namespace

// Forward decoding goes two bases per packed byte: every code in both halves of a byte, and every
// length parity, must come back as written, without a byte written past the sequence.
TEST(BamSeq, DecodesEveryCodeAtEveryLength) {
    const std::string codes = BAM_NT16_STR;
    for (int n = 0; n <= 35; n++) {
        std::string seq;
        // 7 and 16 share no factor, so any 16 bases in a row use all 16 codes. For one n, the even
        // places get codes of a single parity, and adding n swaps the parities at the next length,
        // which brings each code into both halves of a byte.
        for (int i = 0; i < n; i++) seq += codes[(size_t)(i * 7 + n) % codes.size()];
        auto r = make("r", 0, 1, n ? std::to_string(n) + "M" : "", 0, seq.c_str());
        // The two extra characters are a fence: they must still be '#' after decoding, also at
        // length 0 and at odd lengths, where the last byte holds one base.
        std::string out((size_t)n + 2, '#');
        bam_decode_seq(r.get(), out.data(), false);
        EXPECT_EQ(seq + "##", out) << "length " << n;
    }
}
