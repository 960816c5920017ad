// concurrency tests: ReadModel.ReadsMadeAndDroppedAcrossThreads
#include "readdata/reads/read.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Packs one cigar element as BAM stores it: the length above the low four bits, the operation's
// index in BAM_CIGAR_STR within them. M has index 0, so 10M gives 160. The letter c has to occur
// in that string, because the index is the distance to the pointer strchr returns.
uint32_t op(int len, char c) { return (uint32_t)len << 4 | (uint32_t)(std::strchr(BAM_CIGAR_STR, c) - BAM_CIGAR_STR); }

// Digits build up n until a letter closes the element, so "5S10M" gives two entries. An empty text
// gives an empty vector, which is how a record without a cigar is made below.
std::vector<uint32_t> parseCigar(const std::string& s) {
    std::vector<uint32_t> out;
    int n = 0;
    for (char c : s) {
        if (c >= '0' && c <= '9') n = n * 10 + (c - '0');
        else {
            out.push_back(op(n, c));
            n = 0;
        }
    }
    return out;
}

// Owns one record for its scope. Pass the pointer b on rather than copying a Rec, since a copy
// would destroy the same record twice.
struct Rec {
    bam1_t* b = bam_init1();
    ~Rec() { bam_destroy1(b); }
};

// A record at pos on contig 0 with the given cigar; the sequence length follows the cigar.
void makeRecord(bam1_t* b, const std::string& cigar, int pos, int flag = 0, int mapq = 30, int mtid = -1,
                const std::vector<uint8_t>& aux = {}, int tid = 0) {
    auto c = parseCigar(cigar);
    int len = 0;
    // Bit 0 of bam_cigar_type is set for operations that use up read bases, so H and D add
    // nothing: "5S10M2I10M" gives 5 + 10 + 2 + 10 = 27.
    for (uint32_t e : c)
        if (bam_cigar_type(bam_cigar_op(e)) & 1) len += (int)bam_cigar_oplen(e);
    std::string seq(len, 'A');
    // Bases and qualities both follow from the index, so a test can tell from a value which offset
    // was read.
    for (int i = 0; i < len; ++i) seq[i] = "ACGT"[i % 4];
    std::string q(len, 0);
    for (int i = 0; i < len; ++i) q[i] = (char)(i % 40);
    // ASSERT_EQ needs a function returning void, and a failure leaves only this helper: the
    // calling test goes on with the record as it is.
    ASSERT_EQ(0, bam_set_record(b, "r1", 2, flag, tid, pos, pos + 1, mapq, (int)c.size(), c.data(), mtid, 500, 0, len,
                                seq.c_str(), q.c_str(), (int)aux.size(), aux.data()));
}

TEST(ReadFlags, ExtendedFlagsFromMateAndMapq) {
    // The records lie on contig 0, so mtid 1 means a mate elsewhere. The expected bits are 1 for
    // that, 4 for mapq 255 and 8 for mapq 0, hence 9 for flag 0x1, mapq 0, mtid 1. With flag 0x9
    // the mate is unmapped and bit 1 stays clear, leaving 8.
    struct Case {
        int flag, mapq, mtid;
        int ext;
    } cases[] = {
        {0x1, 0, 1, 9}, {0x1, 255, 1, 5}, {0x0, 30, -1, 0}, {0x1, 30, 0, 0}, {0x9, 0, 1, 8}, {0x1, 30, 1, 1},
    };
    for (const Case& k : cases) {
        Rec r;
        makeRecord(r.b, "10M", 100, k.flag, k.mapq, k.mtid);
        BAMRead read(r.b, nullptr, false, 0);
        EXPECT_EQ(k.ext, read.extFlags) << k.flag << " " << k.mapq << " " << k.mtid;
    }
}

TEST(ReadFlags, Letters) {
    // The long form below has 21 letters, so 22 bytes are needed with the terminating zero.
    char buf[22];
    // The lowest bit is printed last: 0x63 is 0x40 + 0x20 + 0x2 + 0x1, shown as 1, R, P and p in a
    // field of 12.
    formatReadFlags(0x63, buf);
    EXPECT_STREQ("-----1R---Pp", buf);
    // Bit 16 does not fit the 12 letters, so the text widens to 21 and M lands at index 4, which
    // is 20 - 16.
    formatReadFlags(0x10063, buf);
    EXPECT_STREQ("----M---------1R---Pp", buf);
    formatReadFlags(0, buf);
    EXPECT_STREQ("------------", buf);
}

TEST(ReadModel, FieldsAndCigarText) {
    Rec r;
    makeRecord(r.b, "5S10M2I10M", 1000);
    BAMRead read(r.b, nullptr, false, 3);
    // Only the two 10M use up reference, so the end is 1000 + 20, while the length of 27 also
    // counts the clipped and inserted bases.
    EXPECT_EQ(1000u, read.start);
    EXPECT_EQ(1020u, read.end);
    EXPECT_EQ(27, read.length);
    EXPECT_EQ(3, read.input);
    EXPECT_STREQ("r1", read.name);
    EXPECT_EQ("5S10M2I10M", read.getCigarString());
    EXPECT_EQ(std::string("ACGTACGTAC"), std::string(read.getBases(), 10));
    EXPECT_EQ(5, read.getQuals()[5]);

    // Without a cigar the read still covers one position, so its end is start + 1 and not start.
    Rec n;
    makeRecord(n.b, "", 77);
    BAMRead none(n.b, nullptr, false, 0);
    EXPECT_EQ(0, none.nCigar);
    EXPECT_EQ(78u, none.end);
    EXPECT_EQ("", none.getCigarString());
}

TEST(ReadModel, GetAlignmentWindows) {
    // Both ranges are half-open. In the first row the 5 clipped bases put the window's start at
    // read offset 5, and 10 aligned plus 2 inserted bases bring the end to 17. In the row starting
    // at 12 the deletion covers 10 to 15, so the first base found is offset 10 and 3 more are
    // taken. Hard clips hold no bases: in the last row, window 1 to 5 gives 1 to 6 because of the
    // one inserted base.
    struct Case {
        const char* cigar;
        Locus ws, we;  // relative to the read start
        bool ok;
        int qs, qe;
    } cases[] = {
        {"5S10M2I10M", 0, 10, true, 5, 17},   // insertion after the last aligned base is inside
        {"5S10M2I10M", 10, 20, true, 17, 27}, // insertion at the window start is outside
        {"5S10M2I10M", 30, 40, false, 0, 0},
        {"10M5D10M", 12, 18, true, 10, 13},   // window starts inside the deletion
        {"10M5D10M", 5, 12, true, 5, 10},
        {"3M2N4M", 0, 100, true, 0, 7},
        {"2H3M1I3M4H", 1, 5, true, 1, 6},
    };
    const Locus s = 1000;
    for (const Case& k : cases) {
        Rec r;
        makeRecord(r.b, k.cigar, (int)s);
        BAMRead read(r.b, nullptr, false, 0);
        int qs = -1, qe = -1;
        EXPECT_EQ(k.ok, read.getAlignment(s + k.ws, s + k.we, qs, qe)) << k.cigar << " " << k.ws;
        // The offsets mean something only when the window meets the read, so they are not compared
        // after a false return.
        if (k.ok) {
            EXPECT_EQ(k.qs, qs) << k.cigar << " " << k.ws;
            EXPECT_EQ(k.qe, qe) << k.cigar << " " << k.ws;
        }
    }
}

struct Block {
    Locus rs, re;
    int qs, qe, type, prev, next;
    bool operator==(const Block&) const = default;
};

// Collects the blocks that a mask lets through. The iterator is overwritten by each step, so its
// values are copied out at once; refPos and readPos then stand at the block's end, and the start
// fields at its beginning.
std::vector<Block> blocks(const Read& read, Locus ws, Locus we, int mask) {
    std::vector<Block> out;
    Read::AlignIter it;
    read.initAlignIter(it, ws, we, mask);
    while (read.nextAlignBlock(it))
        out.push_back({it.refBlockStart, it.refPos, it.readBlockStart, it.readPos, it.type, it.prevType, it.nextType});
    return out;
}

TEST(ReadModel, AlignmentBlocks) {
    const Locus s = 2000;
    {
        Rec r;
        makeRecord(r.b, "5S10M2I10M", (int)s);
        BAMRead read(r.b, nullptr, false, 0);
        // Window 2005 to 2015 halves both aligned runs. The insertion has an empty reference range
        // and read range 15 to 17. Where the window cuts a run, the neighbour type on that side is
        // the run's own type, 1.
        std::vector<Block> want = {
            {s + 5, s + 10, 10, 15, 1, 1, 2},
            {s + 10, s + 10, 15, 17, 2, 1, 1},
            {s + 10, s + 15, 17, 22, 1, 2, 1},
        };
        EXPECT_EQ(want, blocks(read, s + 5, s + 15, Read::SNP | Read::INS));
    }
    {
        Rec r;
        makeRecord(r.b, "10M5D10M", (int)s);
        BAMRead read(r.b, nullptr, false, 0);
        // The deletion spans 2010 to 2015 and uses no read bases, so its read range is the empty
        // 10 to 10 and the next block resumes at read offset 10.
        auto got = blocks(read, s + 8, s + 18, Read::SNP | Read::DEL);
        ASSERT_EQ(3u, got.size());
        EXPECT_EQ((Block{s + 8, s + 10, 8, 10, 1, 1, 4}), got[0]);
        EXPECT_EQ(s + 10, got[1].rs);
        EXPECT_EQ(s + 15, got[1].re);
        EXPECT_EQ(10, got[1].qs);
        EXPECT_EQ(10, got[1].qe);
        EXPECT_EQ(4, got[1].type);
        EXPECT_EQ((Block{s + 15, s + 18, 10, 13, 1, 4, 1}), got[2]);
    }
}

TEST(ReadModel, IndelQualitiesAppendedOnlyWhenMissing) {
    // A text field tagged BI with ten values and its terminating zero; BD is left out so that only
    // that one has to be filled in.
    std::vector<uint8_t> aux = {'B', 'I', 'Z'};
    for (int i = 0; i < 10; ++i) aux.push_back('I');
    aux.push_back(0);
    Rec r;
    makeRecord(r.b, "10M", 100, 0, 30, -1, aux);
    // The third argument asks the constructor to append the missing qualities. The BI values given
    // must survive, and BD is filled with N.
    BAMRead read(r.b, nullptr, true, 0);
    EXPECT_EQ(std::string(10, 'I'), std::string(read.getInsQuals(), 10));
    EXPECT_EQ(std::string(10, 'N'), std::string(read.getDelQuals(), 10));
    EXPECT_EQ(std::string("ACGTACGTAC"), std::string(read.getBases(), 10));  // spare bytes still behind
    bam1_t* out = bam_init1();
    read.toBam(out);
    const uint8_t* bd = bam_find_tag(out, "BD");
    ASSERT_NE(nullptr, bd);
    EXPECT_EQ(std::string(10, 'N'), std::string(bam_tag_string(bd)));
    bam_destroy1(out);

    Rec p;
    makeRecord(p.b, "10M", 100);
    BAMRead later(p.b, nullptr, false, 0);
    EXPECT_EQ(nullptr, bam_find_tag(&later.record(), "BI"));
    // Set on the read only, not in its record. Growing the record in addIndelQuals must not bring
    // the record's contig 0 back.
    later.tid = 4;
    later.addIndelQuals();
    EXPECT_EQ(4, later.tid);
    EXPECT_NE(nullptr, bam_find_tag(&later.record(), "BI"));
    EXPECT_NE(nullptr, bam_find_tag(&later.record(), "BD"));
    EXPECT_EQ(std::string("ACGTACGTAC"), std::string(later.getBases(), 10));
}

TEST(ReadModel, DefaultIndelQualitiesCoverLongReads) {
    // Longer than the standard 4,096-byte default block: every byte up to the length is readable.
    const int len = 6000;
    std::vector<uint32_t> cig = {op(len, 'M')};
    std::string seq(len, 'C'), q(len, 30);
    Rec r;
    ASSERT_EQ(0, bam_set_record(r.b, "long", 4, 0, 0, 0, len, 60, 1, cig.data(), -1, -1, 0, len, seq.c_str(),
                                q.c_str(), 0, nullptr));
    // The record has no BI or BD and none are appended, so both getters have to answer with
    // default values for all 6000 bases.
    BAMRead read(r.b, nullptr, false, 0);
    const char* ins = read.getInsQuals();
    const char* del = read.getDelQuals();
    EXPECT_EQ(std::string(len, 'N'), std::string(ins, len));
    EXPECT_EQ(std::string(len, 'N'), std::string(del, len));
}

TEST(ReadModel, ToBamDropsPgAndRenumbers) {
    // Two fields laid out as BAM bytes: PG as text "bwa" and NM as the one-byte number 2.
    std::vector<uint8_t> aux = {'P', 'G', 'Z', 'b', 'w', 'a', 0, 'N', 'M', 'C', 2};
    Rec r;
    makeRecord(r.b, "10M", 100, 0x1, 30, 2, aux, 2);
    BAMRead read(r.b, nullptr, false, 0);
    // The record says contig 2 for both read and mate; toBam has to write the numbers held by the
    // read instead.
    read.tid = 0;
    read.mtid = 0;
    bam1_t* out = bam_init1();
    read.toBam(out);
    EXPECT_EQ(0, out->core.tid);
    EXPECT_EQ(0, out->core.mtid);
    EXPECT_EQ(100, out->core.pos);
    EXPECT_EQ(nullptr, bam_find_tag(out, "PG"));
    ASSERT_NE(nullptr, bam_find_tag(out, "NM"));
    EXPECT_EQ(2, bam_tag_int(bam_find_tag(out, "NM")));
    bam_destroy1(out);

    // The base form writes name, cigar, bases and qualities without aux fields.
    Read plain;
    plain.fromBam(r.b);
    bam1_t* out2 = bam_init1();
    plain.toBam(out2);
    EXPECT_STREQ("r1", bam_get_qname(out2));
    EXPECT_EQ(0, out2->l_aux);
    EXPECT_EQ(10, out2->core.l_qseq);
    bam_destroy1(out2);
}

TEST(ReadModel, ClippedBasesAndOrder) {
    Rec r;
    makeRecord(r.b, "2H5S10M3S", 100);
    BAMRead read(r.b, nullptr, false, 0);
    int head, tail;
    // With a limit of 0 every soft-clipped base counts. The hard clip in front has no bases and
    // must not hide the 5S behind it.
    read.countClippedBases(head, tail, 0);
    EXPECT_EQ(5, head);
    EXPECT_EQ(3, tail);
    // Only clipped bases of quality 3 or more count, which leaves 3 and 4 at the head.
    read.countClippedBases(head, tail, 3);  // quals are 0,1,2,3,4 at the head
    EXPECT_EQ(2, head);

    Rec f, v;
    // The two reads differ only in strand, so the strand alone decides: forward sorts before
    // reverse.
    makeRecord(f.b, "10M", 100, 0);
    makeRecord(v.b, "10M", 100, BAM_FREVERSE);
    BAMRead fw(f.b, nullptr, false, 0), rv(v.b, nullptr, false, 0);
    EXPECT_LT(fw.compare(&rv), 0);
    EXPECT_GT(rv.compare(&fw), 0);
    EXPECT_EQ(0, fw.compare(&fw));
}

// Read objects and record buffers are recycled per thread; a read may be dropped on another
// thread than the one that made it, and a read that grew its record (indel qualities) still
// releases it correctly. Run under the address sanitizer this catches a buffer handed out twice
// or released with the wrong size.
TEST(ReadModel, ReadsMadeAndDroppedAcrossThreads) {
    Rec r;
    makeRecord(r.b, "5S10M2I10M", 1000);
    std::vector<std::unique_ptr<Read>> reads;
    std::thread maker([&] {
        for (int i = 0; i < 3000; ++i) {
            // Every third read grows its record in the constructor and every fifth through
            // addIndelQuals. Every fifteenth meets both, so the second call finds the fields
            // already there.
            reads.emplace_back(new BAMRead(r.b, nullptr, i % 3 == 0, i));
            if (i % 5 == 0) reads.back()->addIndelQuals();
        }
    });
    // The vector has no lock. Joining each thread before the next one starts is what makes sharing
    // it valid.
    maker.join();
    std::thread dropper([&] {
        // Frees every second read, 1500 of 3000, leaving null entries that the checks below skip.
        for (size_t i = 0; i < reads.size(); i += 2) reads[i].reset();
        // New reads on this thread reuse what it just released.
        for (int i = 0; i < 1000; ++i) reads.emplace_back(new BAMRead(r.b, nullptr, false, i));
    });
    dropper.join();
    for (const auto& p : reads) {
        if (!p) continue;
        EXPECT_EQ(1000u, p->start);
        EXPECT_EQ("5S10M2I10M", p->getCigarString());
        EXPECT_EQ(std::string("ACGTACGTAC"), std::string(p->getBases(), 10));
        // The answer is N for each read, whether its record holds the fields or the defaults are
        // used.
        EXPECT_EQ(std::string(27, 'N'), std::string(p->getInsQuals(), 27));
    }
    reads.clear();  // released on the main thread
}

}  // namespace
