/*
 * Tests that reads are dropped or kept by flag bits, mapping quality and soft clipping, and that
 * read group tags are rewritten in records and headers. Filter cases build a record in memory with
 * TestRead and pass its read to filter(), where null means dropped. Bad options surface in two
 * ways: parseReadFlagMask and the ReadGroupModifier constructor throw, while createReadFilter
 * returns null. Where a message is expected on stderr, the calls run between the start of a
 * capture and its matching read.
 */
#include "readdata/reads/read_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/reads/read.h"

namespace {

// A read with the given flag, mapping quality and cigar (bases follow the cigar).
struct TestRead {
    bam1_t* rec = bam_init1();
    std::unique_ptr<BAMRead> read;
    TestRead(int flag, int mapq, std::vector<uint32_t> cigar, const char* aux = nullptr, int auxLen = 0) {
        int len = 0;
        // Only operations that consume read bases add to the length, so 75S25M gives 100 bases
        // while a deletion would add none.
        for (uint32_t c : cigar)
            if (bam_cigar_type(bam_cigar_op(c)) & 1) len += (int)bam_cigar_oplen(c);
        std::string seq(len, 'A');
        EXPECT_EQ(0, bam_set_record(rec, "q", 1, flag, 0, 100, 101, mapq, (int)cigar.size(), cigar.data(), -1, -1, 0,
                                    len, seq.c_str(), nullptr, auxLen, (const uint8_t*)aux));
        read = std::make_unique<BAMRead>(rec, nullptr, false, 0);
    }
    // The destructor body frees rec before the member read is destroyed, so read must not need rec
    // by then.
    ~TestRead() { bam_destroy1(rec); }
};

// Packs a BAM cigar element: length in the upper 28 bits, operation in the low 4. For 75
// soft-clipped bases (operation 4) that is 75 * 16 + 4 = 1204.
uint32_t el(int n, int op) { return (uint32_t)n << 4 | (uint32_t)op; }

TEST(ReadFlagMask, Table) {
    // The spec edits dflt: drop sets bits, pass clears them, and bits in locked survive a pass.
    // For example, 0x704 with drop=0x8+read2 becomes 0x704 | 0x8 | 0x80 = 0x78C.
    struct Case {
        int dflt;
        const char* spec;
        int locked;
        int want;
    } cases[] = {
        {0x704, "drop=all,pass=PAIRED", 0, 0xFFE},
        {0x704, "pass=DUP", 0, 0x304},
        {0x704, "", 0, 0x704},
        {0x4, "pass=UNMAP", 0x4, 0x4},
        {0x704, "drop=0x8+read2", 0, 0x78C},
        {0x704, "pass=all", 0, 0},
        {0x704, "drop=all", 0, 0xFFF},
        {0x10704, "drop=dup", 0, 0x10704},  // extended bits of the default stay
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, parseReadFlagMask(c.dflt, c.spec, c.locked)) << c.spec;
    // One capture spans the four rejected specs, as each must both throw and leave its own
    // message.
    testing::internal::CaptureStderr();
    EXPECT_THROW(parseReadFlagMask(0, "drop=FOO", 0), std::invalid_argument);
    EXPECT_THROW(parseReadFlagMask(0, "pass=all+DUP", 0), std::invalid_argument);
    EXPECT_THROW(parseReadFlagMask(0, "keep=DUP", 0), std::invalid_argument);
    EXPECT_THROW(parseReadFlagMask(0, "drop=", 0), std::invalid_argument);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("read_flag_mask: Unknown bam flag value FOO\n"));
    EXPECT_NE(std::string::npos, err.find("read_flag_mask: \"all\" cannot be combined with other flags with \"+\"\n"));
    EXPECT_NE(std::string::npos, err.find("read_flag_mask: Unknown option keep\n"));
    EXPECT_NE(std::string::npos, err.find("read_flag_mask: Empty drop\n"));
}

TEST(FlagFilter, DropAndKeepModes) {
    TestRead dupPaired(0x401, 30, {el(10, BAM_CMATCH)});
    TestRead plain(0x0, 30, {el(10, BAM_CMATCH)});
    TestRead secondary(0x100, 30, {el(10, BAM_CMATCH)});
    // With drop=all,pass=PAIRED a read needs the PAIRED bit to stay. So 0x401 is kept despite its
    // DUP bit, and flag 0 is dropped though it has no bit that a drop mask could hit.
    struct Case {
        const char* opts;
        bool keepDupPaired, keepPlain, keepSecondary;
    } cases[] = {
        {"drop=DUP+SECONDARY", false, true, false},
        {"drop=all,pass=PAIRED", true, false, false},  // keep mode: any kept bit
        {"drop=DUP,pass=all", true, true, true},
    };
    for (const Case& c : cases) {
        FlagFilter f;
        ASSERT_TRUE(f.parse(c.opts)) << c.opts;
        EXPECT_EQ(c.keepDupPaired, f.filter(dupPaired.read.get()) != nullptr) << c.opts;
        EXPECT_EQ(c.keepPlain, f.filter(plain.read.get()) != nullptr) << c.opts;
        EXPECT_EQ(c.keepSecondary, f.filter(secondary.read.get()) != nullptr) << c.opts;
    }
}

TEST(StandardFilters, MapQualAndOverclipping) {
    // Without options the lowest mapping quality kept is 10.
    std::unique_ptr<ReadFilter> mq(createReadFilter("MapQualFilter"));
    TestRead q9(0, 9, {el(10, BAM_CMATCH)}), q10(0, 10, {el(10, BAM_CMATCH)});
    EXPECT_EQ(nullptr, mq->filter(q9.read.get()));
    EXPECT_EQ(q10.read.get(), mq->filter(q10.read.get()));

    // 75S25M is clipped at one end only, so it is dropped only with count_both_ends=FALSE. The
    // unclipped 20M passes both filters although 40S20M40S, with as many aligned bases, fails
    // both: a short alignment alone does not drop a read.
    TestRead head75(0, 30, {el(75, BAM_CSOFT_CLIP), el(25, BAM_CMATCH)});
    TestRead both40(0, 30, {el(40, BAM_CSOFT_CLIP), el(20, BAM_CMATCH), el(40, BAM_CSOFT_CLIP)});
    TestRead noclip(0, 30, {el(20, BAM_CMATCH)});
    std::unique_ptr<ReadFilter> both(createReadFilter("OverclippingFilter"));
    std::unique_ptr<ReadFilter> either(createReadFilter("OverclippingFilter,count_both_ends=FALSE"));
    ASSERT_NE(nullptr, both);
    ASSERT_NE(nullptr, either);
    EXPECT_NE(nullptr, both->filter(head75.read.get()));
    EXPECT_EQ(nullptr, either->filter(head75.read.get()));
    EXPECT_EQ(nullptr, both->filter(both40.read.get()));
    EXPECT_EQ(nullptr, either->filter(both40.read.get()));
    EXPECT_NE(nullptr, both->filter(noclip.read.get()));
    EXPECT_NE(nullptr, either->filter(noclip.read.get()));

    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, createReadFilter("OverclippingFilter,min_align_len=-1"));
    EXPECT_EQ(nullptr, createReadFilter("OverclippingFilter,count_both_ends=maybe"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("OverclippingFilter: min_align_len need be non-negative\n"));
    EXPECT_NE(std::string::npos, err.find("OverclippingFilter: Unknown count_both_ends val maybe\n"));
}

// Returns a marker for a record without RG, so that a null pointer never becomes a string and a
// missing tag differs from an empty one.
std::string rgOf(bam1_t* rec) {
    const uint8_t* v = bam_find_tag(rec, "RG");
    return v ? bam_tag_string(v) : "<none>";
}

TEST(ReadGroupModifier, ReplacesTagsAndHeader) {
    ReadGroupModifier m("rg0=ID:rg1\\tSM:x", 0);
    EXPECT_EQ("rg0", m.oldId);
    EXPECT_EQ("rg1", m.newId);
    // auxLen counts the tag name, the type letter, the value and its closing zero byte: RGZrg0 is
    // 2 + 1 + 3 + 1 = 7.
    EXPECT_TRUE(m.active);
    struct Case {
        const char* aux;
        int auxLen;
        int input;
        std::string want;
    } cases[] = {
        {"RGZrg0", 7, 0, "rg1"},
        {"RGZother", 9, 0, "other"},
        {nullptr, 0, 0, "<none>"},
        {"RGZrg0", 7, 1, "rg0"},  // another input
    };
    for (const Case& c : cases) {
        TestRead r(0, 30, {el(5, BAM_CMATCH)}, c.aux, c.auxLen);
        bam1_t* out = m.modifyRecord(r.rec, c.input);
        ASSERT_EQ(r.rec, out);
        EXPECT_EQ(c.want, rgOf(out));
    }
    // An empty old id matches a record that has no RG tag, which then gains one.
    ReadGroupModifier empty("=ID:rg1\\tSM:x", 0);
    TestRead none(0, 30, {el(5, BAM_CMATCH)});
    EXPECT_EQ("rg1", rgOf(empty.modifyRecord(none.rec, 0)));

    // The new text replaces the whole tag set, so PL, which it does not mention, is gone. The ID
    // is then rg1, so a second call finds no rg0 and returns false.
    std::map<std::string, std::string> tags = {{"ID", "rg0"}, {"SM", "old"}, {"PL", "ILLUMINA"}};
    EXPECT_TRUE(m.modifyHeader(tags, 0));
    EXPECT_EQ((std::map<std::string, std::string>{{"ID", "rg1"}, {"SM", "x"}}), tags);
    EXPECT_FALSE(m.modifyHeader(tags, 0));

    EXPECT_THROW(ReadGroupModifier("rg0=SM:x", 0), std::invalid_argument);
    EXPECT_THROW(ReadGroupModifier("noequals", 0), std::invalid_argument);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.checkInputs(0));
    EXPECT_EQ("Warning: No input BAM is after option --replace_rg rg0=\"ID:rg1\\tSM:x\"\n",
              testing::internal::GetCapturedStderr());
    EXPECT_TRUE(m.checkInputs(1));
}

}  // namespace
