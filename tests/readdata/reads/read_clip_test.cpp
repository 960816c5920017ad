#include "readdata/reads/read_clip.h"

#include "readdata/bam/merged_bam_header.h"

#include "readdata/bam/bam_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using bamtest::parseCigar;

struct Spec {
    Spec(std::string c, int p = 100, int f = 0, int mp = -1, int is = 0, std::string n = "r")
        : cigar(std::move(c)), pos(p), flag(f), mpos(mp), isize(is), name(std::move(n)) {}
    std::string cigar;
    int pos;
    int flag;
    int mpos;  // -1: no mate
    int isize;
    std::string name;
    std::vector<uint8_t> quals;  // default: 30 everywhere
    std::string seq;             // default: ACGT repeated
};

// A BAMRead built from a spec; the sequence length follows the cigar.
std::unique_ptr<BAMRead> makeRead(const Spec& s) {
    auto c = parseCigar(s.cigar);
    int len = 0;
    for (uint32_t e : c)
        if (bam_cigar_type(bam_cigar_op(e)) & 1) len += (int)bam_cigar_oplen(e);
    std::string seq = s.seq;
    if (seq.empty())
        for (int i = 0; i < len; ++i) seq += "ACGT"[i % 4];
    std::string q(len, 30);
    for (size_t i = 0; i < s.quals.size() && (int)i < len; ++i) q[i] = (char)s.quals[i];
    bam1_t* b = bam_init1();
    EXPECT_EQ(0, bam_set_record(b, s.name.c_str(), (int)s.name.size(), s.flag, 0, s.pos, s.pos + 1, 60, (int)c.size(),
                                c.data(), s.mpos >= 0 ? 0 : -1, s.mpos, s.isize, len, seq.c_str(), q.c_str(), 0,
                                nullptr));
    auto r = std::make_unique<BAMRead>(b, nullptr, false, 0);
    bam_destroy1(b);
    return r;
}

std::vector<uint8_t> qualsWithTail(int len, int lowTail) {
    std::vector<uint8_t> q(len, 30);
    for (int i = len - lowTail; i < len; ++i) q[i] = 2;
    return q;
}

struct Want {
    bool ok;
    int soff, eoff;
    Locus sloc, eloc;
};

void expectClip(const Want& w, bool ok, const ReadClip& c, const std::string& what) {
    ASSERT_EQ(w.ok, ok) << what;
    if (!ok) return;
    EXPECT_EQ(w.soff, c.soff) << what;
    EXPECT_EQ(w.eoff, c.eoff) << what;
    EXPECT_EQ(w.sloc, c.sloc) << what;
    EXPECT_EQ(w.eloc, c.eloc) << what;
    EXPECT_EQ(nullptr, c.mate) << what;
}

TEST(ReadClip, WindowClips) {
    struct Case {
        Spec read;
        Locus ws, we;
        Want want;
    } cases[] = {
        // A window starting at the alignment start keeps the leading soft clip; one base later not.
        {{"5S10M"}, 100, 120, {true, 0, 15, 100, 110}},
        {{"5S10M"}, 101, 120, {true, 6, 15, 101, 110}},
        // A trailing soft clip belongs to the clip only when the window reaches the read end.
        {{"10M5S"}, 90, 110, {true, 0, 15, 100, 110}},
        {{"10M5S"}, 90, 109, {true, 0, 9, 100, 109}},
        // A start inside a deletion moves to its end; an end inside it, or exactly at its end,
        // becomes its start.
        {{"10M5D10M"}, 112, 118, {true, 10, 13, 115, 118}},
        {{"10M5D10M"}, 105, 112, {true, 5, 10, 105, 110}},
        {{"10M5D10M"}, 100, 115, {true, 0, 10, 100, 110}},
        {{"10M5D10M"}, 111, 114, {false, 0, 0, 0, 0}},
        // An insertion exactly at the window start belongs to the clip, as one before its end.
        {{"10M2I10M"}, 110, 115, {true, 10, 17, 110, 115}},
        {{"10M2I10M"}, 105, 111, {true, 5, 13, 105, 111}},
        {{"10M"}, 110, 120, {false, 0, 0, 0, 0}},
        {{"10M"}, 50, 100, {false, 0, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        auto r = makeRead(k.read);
        ReadClip c;
        const bool ok = r->clip(k.ws, k.we, &c);
        expectClip(k.want, ok, c, k.read.cigar + " [" + std::to_string(k.ws) + "," + std::to_string(k.we) + ")");
        if (ok) {
            EXPECT_EQ(c.sloc, c.origSloc);
            EXPECT_EQ(c.eloc, c.origEloc);
        }
    }
}

TEST(ReadClip, QualityClips) {
    Spec tail3{"5S20M"};
    tail3.quals = qualsWithTail(25, 3);
    Spec allLow{"10M"};
    allLow.quals = std::vector<uint8_t>(10, 5);
    Spec lowHead{"10M"};
    lowHead.quals = {2, 2, 2, 30, 30, 30, 30, 30, 30, 30};
    Spec clipped{"3S10M4S"};
    // A forward 151-base read properly paired with template length 150: the adapter cut ends it
    // at start + 150.
    Spec adapter{"151M"};
    adapter.flag = 0x1 | 0x2 | 0x20;
    adapter.mpos = 100;
    adapter.isize = 150;
    // A reverse read whose mate starts 20 bases later: its clip starts at the mate position.
    Spec adapterRev{"151M", 100, 0x1 | 0x2 | 0x10, 120, -130};
    // Deletion right before the quality-trimmed end: the end lands after the deletion's start.
    Spec delTrim{"10M5D10M"};
    delTrim.quals = qualsWithTail(20, 10);
    struct Case {
        Spec read;
        Locus ws, we;
        unsigned flags;
        Want want;
        Locus origS, origE;
    } cases[] = {
        {tail3, 95, 130, 0, {true, 0, 22, 95, 117}, 100, 120},
        {tail3, 95, 130, 1, {true, 5, 22, 100, 117}, 100, 120},
        {tail3, 105, 110, 0, {true, 10, 15, 105, 110}, 100, 120},
        {allLow, 0, 1000, 0, {false, 0, 0, 0, 0}, 0, 0},
        {lowHead, 0, 1000, 0, {true, 3, 10, 103, 110}, 100, 110},
        {clipped, 0, 1000, 0, {true, 0, 17, 97, 114}, 100, 110},
        {clipped, 0, 1000, 1, {true, 3, 13, 100, 110}, 100, 110},
        {adapter, 0, 1000, 2, {true, 0, 150, 100, 250}, 100, 251},
        {adapter, 0, 200, 2, {true, 0, 100, 100, 200}, 100, 251},
        {adapter, 0, 1000, 0, {true, 0, 151, 100, 251}, 100, 251},
        {adapterRev, 0, 1000, 2, {true, 20, 151, 120, 251}, 100, 251},
        {adapterRev, 0, 1000, 0, {true, 0, 151, 100, 251}, 100, 251},
        {delTrim, 0, 1000, 0, {true, 0, 10, 100, 110}, 100, 125},
    };
    for (const Case& k : cases) {
        auto r = makeRead(k.read);
        ReadClip c;
        const bool ok = r->clipByQuality(k.ws, k.we, 20, &c, k.flags);
        const std::string what = k.read.cigar + " [" + std::to_string(k.ws) + "," + std::to_string(k.we) +
                                 ") flags " + std::to_string(k.flags);
        expectClip(k.want, ok, c, what);
        if (ok) {
            EXPECT_EQ(k.origS, c.origSloc) << what;
            EXPECT_EQ(k.origE, c.origEloc) << what;
        }
    }
}

TEST(ReadClip, AdapterClipsAroundPosition) {
    Spec low{"100M"};
    low.quals = std::vector<uint8_t>(100, 30);
    low.quals[20] = low.quals[21] = 15;
    struct Case {
        Spec read;
        Locus a, b, c;
        int margin;
        Want want;
    } cases[] = {
        // Window [120, 150) of a plain read, padded by the margin.
        {{"100M"}, 120, 150, 130, 5, {true, 20, 50, 115, 155}},
        // Low-quality bases at the window start are trimmed.
        {low, 120, 150, 130, 5, {true, 22, 50, 117, 155}},
        // The soft clip stays while the aligned start lies within the margin of pos ...
        {{"5S20M"}, 90, 130, 101, 3, {true, 0, 25, 92, 123}},
        // ... and goes when both aligned edges are far from it.
        {{"5S20M"}, 90, 130, 110, 3, {true, 5, 25, 97, 123}},
        // A read starting with an insertion extends the clip's start by its length.
        {{"2I10M"}, 0, 1000, 105, 1, {true, 0, 12, 97, 111}},
    };
    for (const Case& k : cases) {
        auto r = makeRead(k.read);
        ReadClip c;
        c.origSloc = 7;
        c.origEloc = 9;
        const bool ok = r->clipAdapter(k.a, k.b, k.c, k.margin, 20, &c);
        const std::string what = k.read.cigar + " pos " + std::to_string(k.c);
        expectClip(k.want, ok, c, what);
        if (ok) {  // not written by this maker
            EXPECT_EQ(7u, c.origSloc) << what;
            EXPECT_EQ(9u, c.origEloc) << what;
        }
    }
}

TEST(ReadClip, OverlappingMatesAndMergedQualities) {
    // Mate 2 starts 30 bases into mate 1; both 50 bases, no indels.
    Spec m1{"50M", 100, 0x1 | 0x20 | 0x40, 130, 80, "frag"};
    Spec m2{"50M", 130, 0x1 | 0x10 | 0x80, 100, -80, "frag"};
    m1.seq = std::string(50, 'A');
    m2.seq = std::string(50, 'A');
    m1.quals = std::vector<uint8_t>(50, 35);
    m2.quals = std::vector<uint8_t>(50, 35);
    m1.quals[31] = 12;  // agreeing, below the cap: stays
    m1.seq[32] = 'C';   // disagreeing base (mate 1 offset 32 = mate 2 offset 2)
    auto r1 = makeRead(m1);
    auto r2 = makeRead(m2);
    auto lone = makeRead(Spec{"50M", 110, 0, -1, 0, "lone"});
    std::list<Read*> reads = {r2.get(), lone.get(), r1.get()};
    std::vector<ReadClip> clips;
    makeReadClips(0, 1000, 0, reads, clips, 0);
    ASSERT_EQ(3u, clips.size());
    EXPECT_EQ(r1.get(), clips[0].read);  // sorted by reference start
    EXPECT_EQ(lone.get(), clips[1].read);
    EXPECT_EQ(r2.get(), clips[2].read);
    pairReadClips(clips);
    const ReadClip& a = clips[0];
    const ReadClip& b = clips[2];
    EXPECT_EQ(&b, a.mate);
    EXPECT_EQ(&a, b.mate);
    EXPECT_EQ(nullptr, clips[1].mate);
    EXPECT_EQ(30, a.mateOffset);
    EXPECT_EQ(0, b.mateOffset);
    EXPECT_EQ(20, a.overlapLength);  // min(50 - 30, 50)
    EXPECT_EQ(20, b.overlapLength);

    uint8_t buf[64];
    const uint8_t* qa = mergeMateQuals(buf, a);
    EXPECT_EQ(35, qa[29]);  // outside the overlap
    EXPECT_EQ(20, qa[30]);  // agreeing, capped
    EXPECT_EQ(12, qa[31]);
    EXPECT_EQ(0, qa[32]);   // disagreeing
    EXPECT_EQ(20, qa[49]);
    uint8_t buf2[64];
    const uint8_t* qb = mergeMateQuals(buf2, b);
    EXPECT_EQ(20, qb[0]);
    EXPECT_EQ(0, qb[2]);
    EXPECT_EQ(35, qb[20]);
    // Without a mate the read's own qualities come back uncopied.
    EXPECT_EQ(lone->getQuals(), mergeMateQuals(buf, clips[1]));

    // Clips that do not overlap on the reference are not linked.
    ReadClip x = a, y = b;
    x.mate = y.mate = nullptr;
    y.sloc = x.eloc;
    EXPECT_FALSE(ReadClip::pairOverlap(x, y));
    EXPECT_EQ(nullptr, x.mate);
}

TEST(ReadClip, PairOverlapOffsets) {
    // The later clip starting inside the first read after a deletion: offset counts read bases.
    Spec a{"10M5D40M", 100, 0x1, 120, 60, "p"};
    Spec b{"30M", 120, 0x1 | 0x10, 100, -60, "p"};
    auto ra = makeRead(a);
    auto rb = makeRead(b);
    ReadClip ca, cb;
    ASSERT_TRUE(ra->clipByQuality(0, 1000, 0, &ca, 1));
    ASSERT_TRUE(rb->clipByQuality(0, 1000, 0, &cb, 1));
    ASSERT_TRUE(ReadClip::pairOverlap(cb, ca));  // argument order does not matter
    EXPECT_EQ(&cb, ca.mate);
    EXPECT_EQ(15, ca.mateOffset);  // 120 - 100 = 20 reference bases, 5 of them deleted
    EXPECT_EQ(0, cb.mateOffset);
    EXPECT_EQ(30, ca.overlapLength);  // min(50 - 15, 30)
}

TEST(ReadClip, RegionClipsLinkMatesByName) {
    auto a1 = makeRead(Spec{"20M", 100, 0x1, 110, 0, "a"});
    auto b1 = makeRead(Spec{"20M", 105, 0x1, 300, 0, "b"});
    auto a2 = makeRead(Spec{"20M", 110, 0x1, 100, 0, "a"});
    auto far = makeRead(Spec{"20M", 500, 0, -1, 0, "c"});
    std::list<Read*> reads = {a2.get(), far.get(), b1.get(), a1.get()};
    std::vector<ReadClip> clips;
    std::vector<int> mates;
    makeRegionReadClips(100, 200, reads, clips, mates);
    ASSERT_EQ(3u, clips.size());
    EXPECT_EQ(a1.get(), clips[0].read);
    EXPECT_EQ(b1.get(), clips[1].read);
    EXPECT_EQ(a2.get(), clips[2].read);
    EXPECT_EQ((std::vector<int>{2, -1, 0}), mates);
}

TEST(ReadClip, MatePairExtraction) {
    auto p1 = makeRead(Spec{"20M", 100, 0x1 | 0x40, 150, 0, "p"});
    auto d1 = makeRead(Spec{"20M", 110, 0x1 | 0x400, 160, 0, "d"});
    auto u = makeRead(Spec{"20M", 120, 0, -1, 0, "u"});
    auto p2 = makeRead(Spec{"20M", 150, 0x1 | 0x80, 100, 0, "p"});
    auto d2 = makeRead(Spec{"20M", 160, 0x1 | 0x400, 110, 0, "d"});
    auto lone = makeRead(Spec{"20M", 170, 0x1, 900, 0, "x"});
    {
        std::list<Read*> reads = {p1.get(), d1.get(), u.get(), p2.get(), d2.get(), lone.get()};
        std::list<Read*> out;
        extractMatePairs(reads, out, 0x400);  // duplicate pairs stay
        EXPECT_EQ((std::list<Read*>{p1.get(), p2.get()}), out);
        EXPECT_EQ((std::list<Read*>{d1.get(), u.get(), d2.get(), lone.get()}), reads);
    }
    {
        std::list<Read*> reads = {p1.get(), d1.get(), u.get(), p2.get(), d2.get(), lone.get()};
        std::list<Read*> out;
        extractMatePairs(reads, out, 0);
        EXPECT_EQ((std::list<Read*>{p1.get(), p2.get(), d1.get(), d2.get()}), out);
        EXPECT_EQ((std::list<Read*>{u.get(), lone.get()}), reads);
    }
    {
        // Ordered: only mates that overlap move; a later non-overlapping read replaces the first.
        auto q1 = makeRead(Spec{"20M", 100, 0x1, 110, 0, "q"});
        auto q2 = makeRead(Spec{"20M", 110, 0x1, 100, 0, "q"});
        auto s1 = makeRead(Spec{"20M", 100, 0x1, 300, 0, "s"});
        auto s2 = makeRead(Spec{"20M", 300, 0x1, 100, 0, "s"});
        auto s3 = makeRead(Spec{"20M", 310, 0x1, 100, 0, "s"});
        std::list<Read*> reads = {q1.get(), s1.get(), q2.get(), s2.get(), s3.get()};
        std::list<Read*> out;
        extractMatePairsOrdered(reads, out);
        EXPECT_EQ((std::list<Read*>{q1.get(), q2.get(), s2.get(), s3.get()}), out);
        EXPECT_EQ((std::list<Read*>{s1.get()}), reads);
    }
    {
        // Overlapping mates: the mate position must lie before the read's own end.
        std::list<Read*> reads = {p1.get(), d1.get(), p2.get(), d2.get(), lone.get()};
        std::list<Read*> out;
        extractOverlappingMates(reads, out);
        EXPECT_TRUE(out.empty());  // p1's mate at 150 lies past its end 120
        auto o1 = makeRead(Spec{"20M", 100, 0x1, 110, 0, "o"});
        auto o2 = makeRead(Spec{"20M", 110, 0x1, 100, 0, "o"});
        std::list<Read*> reads2 = {o1.get(), u.get(), o2.get()};
        extractOverlappingMates(reads2, out);
        EXPECT_EQ((std::list<Read*>{o1.get(), o2.get()}), out);
        EXPECT_EQ((std::list<Read*>{u.get()}), reads2);
    }
}

TEST(ReadClip, RealignedRead) {
    Spec sp{"3S10M", 100, 0x1 | 0x40, 300, 210, "rr"};
    sp.seq = "TTTACGTACGTAC";
    sp.quals = {1, 2, 3, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    auto src = makeRead(sp);
    ReadGroupInfo rg;
    rg.id = "grp1";
    src->readGroup = &rg;
    ReadClip c;
    ASSERT_TRUE(src->clip(102, 108, &c));  // bases 5..11 of the record
    ReadClip cr = c;
    RealignedRead re(cr, 150, parseCigar("2M1I3M"), 0, false);
    EXPECT_EQ(155u, re.end);
    EXPECT_EQ("2M1I3M", re.getCigarString());
    bam1_t* out = bam_init1();
    re.toBam(out);
    EXPECT_STREQ("rr", bam_get_qname(out));
    EXPECT_EQ(150, out->core.pos);
    EXPECT_EQ(0x41, out->core.flag);
    EXPECT_EQ(300, out->core.mpos);
    ASSERT_EQ(6, out->core.l_qseq);
    std::string seq(6, ' ');
    bam_decode_seq(out, seq.data(), false);
    EXPECT_EQ("GTACGT", seq);
    EXPECT_EQ(12, bam_get_qual(out)[0]);
    EXPECT_EQ(17, bam_get_qual(out)[5]);
    const uint8_t* tag = bam_find_tag(out, "RG");
    ASSERT_NE(nullptr, tag);
    EXPECT_STREQ("grp1", bam_tag_string(tag));
    // Without a read group there is no aux field at all.
    src->readGroup = nullptr;
    ReadClip cb = c;
    RealignedRead bare(cb, 150, parseCigar("6M"), 0, false);
    bare.toBam(out);
    EXPECT_EQ(0, out->l_aux);

    bam_destroy1(out);
}

}  // namespace
