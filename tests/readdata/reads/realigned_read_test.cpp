// RealignedRead's two constructors: a read cut to its clip's windows (soft clips inside the clip
// placed on the reference), and a read realigned at a new position with a new cigar.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bam_test_util.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip_type.h"

namespace {

using bamtest::parseCigar;

// A BAM read at pos with the cigar; bases ACGT repeated, quality i at base i.
std::unique_ptr<BAMRead> makeRead(const std::string& cigarText, int pos) {
    auto c = parseCigar(cigarText);
    int len = 0;
    for (uint32_t e : c)
        if (bam_cigar_type(bam_cigar_op(e)) & 1) len += (int)bam_cigar_oplen(e);
    std::string seq, q;
    // Quality i at base i lets a test read a base's offset in the source straight from its
    // quality.
    for (int i = 0; i < len; ++i) {
        seq += "ACGT"[i % 4];
        q += (char)i;
    }
    bam1_t* b = bam_init1();
    // EXPECT_EQ, because ASSERT_EQ cannot be used in a function that returns a value.
    EXPECT_EQ(0, bam_set_record(b, "r", 1, 0, 0, pos, pos + 1, 60, (int)c.size(), c.data(), -1, -1, 0, len,
                                seq.c_str(), q.c_str(), 0, nullptr));
    // The record is destroyed before the read is returned, so the read must not depend on b after
    // its construction.
    auto r = std::make_unique<BAMRead>(b, nullptr, false, 0);
    bam_destroy1(b);
    return r;
}

// One cut: soff and eoff are offsets into the read's bases, sloc and eloc reference positions,
// both half-open. A row with wantError set expects the constructor to throw, and its other
// expectations are unused.
struct CutCase {
    const char* what;
    const char* cigar;
    int pos;
    int soff, eoff, sloc, eloc;
    bool soften;
    const char* wantCigar;  // "" with wantError set
    int wantStart, wantEnd;
    const char* wantError;
};

TEST(RealignedRead, CutToClipWindows) {
    // With 3S10M at 100, base 0 would lie at 97. A clip from base 1 at 98 therefore becomes 12M at
    // 98, and one from base 0 at 99 becomes 13M moved down to 97, but 90 lies before any of its
    // bases and is refused. At the end, 10M3S cut at base 12 must reach 112; base 13 with 111 does
    // not fit. A soft clip stays unplaced when the window stops at the aligned part. Softening
    // turns an insertion at either edge into a soft clip without moving start or end.
    const CutCase cases[] = {
        {"plain window inside", "10M", 100, 2, 8, 102, 108, false, "6M", 102, 108, nullptr},
        {"whole read", "4M2D4M", 100, 0, 8, 100, 110, false, "4M2D4M", 100, 110, nullptr},
        {"deletion kept inside", "4M2D4M", 100, 2, 6, 102, 108, false, "2M2D2M", 102, 108, nullptr},
        {"clip starting inside the leading soft clip", "3S10M", 100, 1, 13, 98, 110, false, "12M", 98, 110, nullptr},
        {"leading soft clip outside the clip", "3S10M", 100, 3, 13, 100, 110, false, "10M", 100, 110, nullptr},
        // A clip whose window starts at the read's start keeps the soft clip's bases (Read::clip):
        // they stay soft-clipped so that the cigar covers every base.
        {"leading soft clip kept, not placed", "3S10M", 100, 0, 13, 100, 110, false, "3S10M", 100, 110, nullptr},
        {"trailing soft clip kept, not placed", "10M3S", 100, 0, 13, 100, 110, false, "10M3S", 100, 110, nullptr},
        {"clip start after the soft clip's place moves down", "3S10M", 100, 0, 13, 99, 110, false, "13M", 97, 110,
         nullptr},
        {"clip start before the soft clip's bases", "3S10M", 100, 0, 13, 90, 110, false, "", 0, 0,
         "clip.sloc == sloc + clip.soff - soff"},
        {"trailing soft clip inside the clip", "10M3S", 100, 0, 12, 100, 112, false, "12M", 100, 112, nullptr},
        {"trailing soft clip outside the clip", "10M3S", 100, 0, 10, 100, 110, false, "10M", 100, 110, nullptr},
        {"soft clips of a read clipped by Read::clip-like windows", "2S6M2S", 100, 0, 10, 100, 106, false, "2S6M2S", 100,
         106, nullptr},
        {"trailing soft clip beyond its bases", "10M3S", 100, 0, 13, 100, 111, false, "", 0, 0,
         "clip.eloc == sloc + clip.eoff - soff"},
        {"insertion inside", "5M2I5M", 100, 0, 12, 100, 110, false, "5M2I5M", 100, 110, nullptr},
        {"insertion at the clip's end", "5M2I5M", 100, 0, 7, 100, 105, false, "5M2I", 100, 105, nullptr},
        {"insertion at the clip's end, softened", "5M2I5M", 100, 0, 7, 100, 105, true, "5M2S", 100, 105, nullptr},
        {"leading insertion softened", "2I8M", 100, 0, 10, 100, 108, true, "2S8M", 100, 108, nullptr},
        {"leading insertion kept", "2I8M", 100, 0, 10, 100, 108, false, "2I8M", 100, 108, nullptr},
    };
    for (const CutCase& k : cases) {
        SCOPED_TRACE(k.what);
        auto src = makeRead(k.cigar, k.pos);
        ReadClip c;
        c.read = src.get();
        c.soff = k.soff;
        c.eoff = k.eoff;
        c.sloc = k.sloc;
        c.eloc = k.eloc;
        // The constructor's message carries the "RealignedRead: " prefix. No read exists
        // afterwards, so the remaining checks are skipped.
        if (k.wantError) {
            EXPECT_EQ(std::string("RealignedRead: ") + k.wantError,
                      testsupport::errorOf([&] { RealignedRead r(c, k.soften); }));
            continue;
        }
        RealignedRead r(c, k.soften);
        EXPECT_EQ(k.wantCigar, r.getCigarString());
        EXPECT_EQ((Locus)k.wantStart, r.start);
        EXPECT_EQ((Locus)k.wantEnd, r.end);
        EXPECT_EQ(-1, r.hapIndex);
        ASSERT_EQ(k.eoff - k.soff, r.length);
        // Compares addresses, not text: the new read points into the source's bases, so src has to
        // outlive r.
        EXPECT_EQ(src->getBases() + k.soff, r.getBases());
        // Since quality equals offset, the first quality must be soff; this shows that the
        // qualities are shifted along with the bases.
        EXPECT_EQ(k.soff, r.getQuals()[0]);
        // Its record is what samtools reads: the cigar covers exactly its bases.
        int readLen = 0;
        for (int i = 0; i < r.nCigar; ++i)
            if (bam_cigar_type(bam_cigar_op(r.cigarAt(i))) & 1) readLen += (int)bam_cigar_oplen(r.cigarAt(i));
        EXPECT_EQ(r.length, readLen);
    }
}

TEST(RealignedRead, RealignedAtNewPlace) {
    // Insertions at the edges become soft clips only with soften set. Deletions at the front are
    // dropped in either mode and move the start: 4D15M at 500 starts at 504, and 2D1D sums to 3,
    // giving 503 and an end of 503 + 4 + 2 + 3 = 512.
    struct Case {
        const char* cigar;
        bool soften;
        const char* want;
        int start, end;
    } cases[] = {
        {"3I10M2I", true, "3S10M2S", 500, 510},
        {"3I10M2I", false, "3I10M2I", 500, 510},
        {"4D15M", true, "15M", 504, 519},
        {"2D1D4M2D3M", false, "4M2D3M", 503, 512},
        {"15M", true, "15M", 500, 515},
    };
    auto src = makeRead("20M", 100);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cigar);
        // Built anew for each case because the constructor rewrites the clip it is given.
        ReadClip c;
        c.read = src.get();
        // Offsets 3 to 18 select 15 bases, the length expected of each result.
        c.soff = 3;
        c.eoff = 18;
        c.sloc = 103;
        c.eloc = 118;
        // The new position is 500, while the clip's own sloc of 103 describes the old place. The 2
        // is handed through to hapIndex.
        RealignedRead r(c, 500, parseCigar(k.cigar), 2, k.soften);
        EXPECT_EQ(k.want, r.getCigarString());
        EXPECT_EQ((Locus)k.start, r.start);
        EXPECT_EQ((Locus)k.end, r.end);
        EXPECT_EQ(2, r.hapIndex);
        EXPECT_EQ(15, r.length);
        EXPECT_EQ(src->getBases() + 3, r.getBases());
        // The clip now describes the new read.
        EXPECT_EQ(r.start, c.sloc);
        EXPECT_EQ(r.end, c.eloc);
        // Offsets now count from the new read's first base, so 3 to 18 has become 0 to 15.
        EXPECT_EQ(0, c.soff);
        EXPECT_EQ(15, c.eoff);
    }
}

}  // namespace
