// Cutting RNA reads at their introns and clipping overhangs into junctions, on hand-made reads.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/realign/exoncut_pieces.h"
#include "algo/realign/piece_record.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/read.h"

namespace {

std::vector<uint32_t> parseCigar(const std::string& text) {
    static const char kOps[] = "MIDNSHP=XB";
    std::vector<uint32_t> out;
    long len = 0;
    for (char c : text) {
        if (std::isdigit((unsigned char)c)) {
            len = len * 10 + (c - '0');
        } else {
            out.push_back((uint32_t)len << 4 | (uint32_t)(std::strchr(kOps, c) - kOps));
            len = 0;
        }
    }
    return out;
}

int readLength(const std::vector<uint32_t>& cigar) {
    int n = 0;
    for (uint32_t e : cigar)
        if (bam_cigar_type(bam_cigar_op(e)) & 1) n += (int)bam_cigar_oplen(e);
    return n;
}

// A read named r1 at pos with the given cigar; bases "ACGT" repeated unless given, qualities
// 0, 1, 2 ... (so that a piece's qualities tell which bases it holds), an NM:i:3 tag.
std::unique_ptr<Read> makeRead(int pos, const std::string& cigarText, std::string bases = "") {
    const std::vector<uint32_t> cigar = parseCigar(cigarText);
    const int len = readLength(cigar);
    if (bases.empty())
        for (int i = 0; i < len; ++i) bases += "ACGT"[i % 4];
    std::string quals;
    for (int i = 0; i < len; ++i) quals += (char)(i % 60);
    int end = pos;
    for (uint32_t e : cigar)
        if (bam_cigar_type(bam_cigar_op(e)) & 2) end += (int)bam_cigar_oplen(e);
    bam1_t* rec = bam_init1();
    const uint8_t nm[] = {'N', 'M', 'C', 3};
    EXPECT_EQ(0, bam_set_record(rec, "r1", 2, 0x41 | 0x20, 0, pos, end, 255, (int)cigar.size(), cigar.data(), 0,
                                5000, 300, len, bases.data(), quals.data(), 4, nm));
    auto read = std::make_unique<BAMRead>(rec, nullptr, false, 0);
    bam_destroy1(rec);
    return read;
}

// The first quality of a read: the index of its first base in the source read.
int firstBase(Read* r) { return r->getQuals()[0]; }

std::string basesOf(Read* r) { return std::string(r->getBases(), (size_t)r->length); }

TEST(ExoncutPieces, CutsAReadAtEveryIntronWithHardClipsCountingReferenceBases) {
    auto read = makeRead(1000, "10S40M100N50M5S");
    std::vector<SplicePiece> out;
    splitAtJunctions(read.get(), out, 0, INT_MAX, nullptr);
    ASSERT_EQ(out.size(), 2u);
    Read* a = out[0].read;
    EXPECT_EQ(a->getCigarString(), "10S40M155H");
    EXPECT_EQ(a->start, 1000u);
    EXPECT_EQ(a->length, 50);
    EXPECT_EQ(firstBase(a), 0);
    Read* b = out[1].read;
    EXPECT_EQ(b->getCigarString(), "150H50M5S");
    EXPECT_EQ(b->start, 1140u);
    EXPECT_EQ(b->end, 1190u);
    EXPECT_EQ(b->length, 55);
    EXPECT_EQ(firstBase(b), 50);
    EXPECT_EQ(basesOf(a) + basesOf(b), basesOf(read.get()));
    for (const SplicePiece& p : out) {
        EXPECT_TRUE(p.owned) << "a cut piece belongs to its holder";
        // Everything but position, cigar, bases and qualities comes from the source read.
        bam1_t* rec = bam_init1();
        p.read->toBam(rec);
        EXPECT_STREQ(bam_get_qname(rec), "r1");
        EXPECT_EQ(rec->core.flag, 0x61);
        EXPECT_EQ(rec->core.qual, 255);
        EXPECT_EQ(rec->core.mpos, 5000);
        EXPECT_EQ(rec->core.isize, 300);
        ASSERT_NE(bam_find_tag(rec, "NM"), nullptr);
        bam_destroy1(rec);
    }
    // Unclipped ranges include the soft clips.
    EXPECT_EQ(out[0].unclippedStart, 990);
    EXPECT_EQ(out[1].unclippedEnd, 1195);
}

TEST(ExoncutPieces, SectionsAreCutByTable) {
    struct Case {
        const char* cigar;
        std::vector<std::string> pieces;  // cigar@position
    };
    const Case cases[] = {
        {"30M200N20M", {"30M220H@1000", "230H20M@1230"}},
        {"10M50N10M50N10M", {"10M120H@1000", "60H10M60H@1060", "120H10M@1120"}},
        // A deletion next to the cut folds into the hard clip and moves the piece.
        {"10M100N5D20M", {"10M125H@1000", "115H20M@1115"}},
        // Hard clips of the source count only where they are: the first piece keeps the 5H, the
        // last the 3H, and the added clips count soft clips and reference only.
        {"5H10M100N10M3H", {"5H10M110H@1000", "110H10M3H@1110"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cigar);
        auto read = makeRead(1000, c.cigar);
        std::vector<SplicePiece> out;
        splitAtJunctions(read.get(), out, 0, INT_MAX, nullptr);
        std::vector<std::string> got;
        for (const SplicePiece& p : out) got.push_back(p.read->getCigarString() + "@" + std::to_string(p.read->start));
        EXPECT_EQ(got, c.pieces);
    }
}

TEST(ExoncutPieces, AReadWithoutIntronIsItsOwnPieceWhateverTheWindow) {
    auto read = makeRead(1000, "5S45M");
    std::vector<SplicePiece> out;
    splitAtJunctions(read.get(), out, 5000, 6000, nullptr);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].read, read.get());
    EXPECT_FALSE(out[0].owned);
    EXPECT_EQ(out[0].unclippedStart, 995);
    EXPECT_EQ(out[0].clipStart, 995);
    out[0].finish();  // nothing to cut: the read stays
    EXPECT_EQ(out[0].read, read.get());
}

TEST(ExoncutPieces, SectionsOutsideTheWindowMakeNoPieceButTheirJunctionCounts) {
    auto read = makeRead(1000, "30M200N20M");
    std::string ref(4000, 'A');
    OverhangManager m;
    m.reset(40, 1, ref.data(), 0, (int)ref.size());
    std::vector<SplicePiece> unused;
    // The window holds only the second section and the junction's end.
    splitAtJunctions(read.get(), unused, 1100, 2000, &m);
    ASSERT_EQ(m.pieces().size(), 1u);
    EXPECT_EQ(m.pieces()[0].read->start, 1230u);
    EXPECT_EQ(m.spliceCount(), 1u);
    // A window wholly before the read: no piece, no junction.
    m.reset(40, 1, ref.data(), 0, (int)ref.size());
    splitAtJunctions(read.get(), unused, 0, 900, &m);
    EXPECT_TRUE(m.pieces().empty());
    EXPECT_EQ(m.spliceCount(), 0u);
    EXPECT_TRUE(unused.empty());
}

TEST(ExoncutPieces, PiecesOutsideTheWrittenRangeAreCountedNotMade) {
    // Sections [1000, 1040) and [1140, 1190) (the second with its trailing soft clip past 1190).
    auto spliced = makeRead(1000, "10S40M100N50M5S");
    auto plain = makeRead(1300, "50M");
    struct Case {
        int start, end;
        std::vector<unsigned> made;  // starts of the pieces made
        size_t skipped;
    };
    const Case cases[] = {
        {0, INT_MAX, {1000, 1140, 1300}, 0},
        {1040, 1300, {1000, 1140}, 1},  // ends at the range start still count; a start at its end not
        {1041, 1300, {1140}, 2},
        {1100, 1140, {}, 3},
        {1190, 1400, {1140, 1300}, 1},
        {1350, 2000, {1300}, 2},
        {1351, 2000, {}, 3},
    };
    std::string ref(4000, 'A');
    for (const Case& c : cases) {
        OverhangManager m;
        m.reset(40, 1, ref.data(), 0, (int)ref.size());
        std::vector<SplicePiece> unused;
        PieceRange range{c.start, c.end, 0};
        splitAtJunctions(spliced.get(), unused, 0, INT_MAX, &m, &range);
        splitAtJunctions(plain.get(), unused, 0, INT_MAX, &m, &range);
        std::vector<unsigned> made;
        for (const SplicePiece& p : m.pieces()) made.push_back(p.read->start);
        EXPECT_EQ(made, c.made) << c.start << "-" << c.end;
        EXPECT_EQ(range.skipped, c.skipped) << c.start << "-" << c.end;
        EXPECT_EQ(m.spliceCount(), 1u) << "the junction counts whatever the range";
    }
}

// The piece of source the plain way: the source written out (its own flag and contig, "PG"
// dropped), its bases decoded, a record assembled from them.
bam1_t* plainPiece(Read& source, int position, const std::vector<uint32_t>& cigar, int offset, int length) {
    bam1_t* written = bam_init1();
    source.toBam(written);
    std::string decoded((size_t)written->core.l_qseq, ' ');
    bam_decode_seq(written, decoded.data(), false);
    bam1_t* rec = bam_init1();
    const char* name = bam_get_qname(written);
    EXPECT_EQ(0, bam_set_record(rec, name, (int)std::strlen(name), written->core.flag, written->core.tid, position,
                                position + length, written->core.qual, (int)cigar.size(), cigar.data(),
                                written->core.mtid, written->core.mpos, written->core.isize, length,
                                decoded.data() + offset, (const char*)bam_get_qual(written) + offset,
                                written->l_aux, bam_get_aux(written)));
    bam_destroy1(written);
    return rec;
}

void expectSameRecord(const bam1_t* a, const bam1_t* b, const std::string& what) {
    EXPECT_EQ(0, std::memcmp(&a->core, &b->core, sizeof a->core)) << what;
    ASSERT_EQ(a->data_len, b->data_len) << what;
    EXPECT_EQ(a->l_aux, b->l_aux) << what;
    EXPECT_EQ(0, std::memcmp(a->data, b->data, (size_t)a->data_len)) << what;
}

// A piece made from the record of its read (a loaded read, or a piece cut again) in place is the
// record assembled the plain way, whatever half of a byte its first and last bases sit in, and
// its own record, which is written as it is, is what the piece writes.
TEST(ExoncutPieces, APieceFromTheRecordEqualsOneAssembledFromTheWrittenRead) {
    const std::vector<uint32_t> cigar = parseCigar("3S20M30N18M");
    std::string bases, quals;
    for (int i = 0; i < 41; ++i) {
        bases += "ACGTNMRWSYKVHDB="[(i * 7) % 16];
        quals += (char)(i + 2);
    }
    // Tags on both sides of a PG tag.
    const uint8_t aux[] = {'X', 'A', 'Z', 'h', 'i', 0, 'P', 'G', 'Z', 'p', 'g', '1', 0, 'N', 'M', 'C', 4};
    bam1_t* rec = bam_init1();
    ASSERT_EQ(0, bam_set_record(rec, "read/1", 6, 0x1 | 0x40, 0, 1000, 1068, 255, (int)cigar.size(), cigar.data(), 0,
                                5000, 300, 41, bases.data(), quals.data(), (int)sizeof aux, aux));
    BAMRead read(rec, nullptr, false, 0);
    bam_destroy1(rec);
    read.tid = 3;  // renumbered and flagged by the read source after loading
    read.mtid = 3;
    read.flag |= 0x400;
    for (int offset : {0, 3, 4, 23}) {
        const int length = 41 - offset - (offset == 23 ? 0 : 17);
        const std::vector<uint32_t> pieceCigar = parseCigar(std::to_string(length) + "M");
        std::unique_ptr<PieceRead> piece =
            pieceFromRecord(&read, 1001, pieceCigar.data(), (int)pieceCigar.size(), offset, length);
        ASSERT_TRUE(piece);
        bam1_t* plain = plainPiece(read, 1001, pieceCigar, offset, length);
        bam1_t* out = bam_init1();
        piece->toBam(out);
        const std::string what = "offset " + std::to_string(offset);
        EXPECT_EQ(bam_find_tag(out, "PG"), nullptr);
        expectSameRecord(out, plain, what);
        expectSameRecord(&piece->record(), plain, what + ", own record");
        EXPECT_EQ(basesOf(piece.get()), bases.substr((size_t)offset, (size_t)length));
        // A piece of the piece (a clip after a cut), from both halves of its first byte.
        for (int again : {1, 2}) {
            const int len2 = length - again - 1;
            const std::vector<uint32_t> cigar2 = parseCigar(std::to_string(len2) + "M");
            std::unique_ptr<PieceRead> cut =
                pieceFromRecord(piece.get(), 1001 + again, cigar2.data(), (int)cigar2.size(), again, len2);
            ASSERT_TRUE(cut);
            bam1_t* plain2 = plainPiece(*piece, 1001 + again, cigar2, again, len2);
            expectSameRecord(&cut->record(), plain2, what + ", cut again at " + std::to_string(again));
            EXPECT_EQ(basesOf(cut.get()), bases.substr((size_t)(offset + again), (size_t)len2));
            bam_destroy1(plain2);
        }
        for (bam1_t* r : {out, plain}) bam_destroy1(r);
    }
}

// Packed bases copied from either half of a byte, of every length up to a few bytes: the codes
// as decoding and encoding again give them, and an odd last byte's unused half 0.
TEST(ExoncutPieces, PackedBasesAreCopiedFromEitherHalfOfAByte) {
    const uint8_t from[] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    for (int offset = 0; offset < 4; ++offset)
        for (int length = 0; offset + length <= 16; ++length) {
            uint8_t to[9];
            std::memset(to, 0xee, sizeof to);
            copyPackedBases(from, offset, length, to);
            for (int i = 0; i < length; ++i)
                EXPECT_EQ(bam_seqi(to, i), bam_seqi(from, offset + i)) << offset << " " << length << " " << i;
            if (length % 2) {
                EXPECT_EQ(to[length / 2] & 0x0f, 0) << offset << " " << length;
            }
            EXPECT_EQ(to[(length + 1) / 2], 0xee) << "nothing written past the last byte";
        }
}

// A stretch of a read's bases is what getBases gives, before and after the read decoded them all,
// for a read as loaded and for a piece, from either half of a byte.
TEST(ExoncutPieces, AStretchOfBasesEqualsTheDecodedBases) {
    auto read = makeRead(1000, "3S20M30N17M", "ACGTNMRWSYKVHDB=ACGTAACCGGTTNNACGTACGTACG");
    const std::vector<uint32_t> cigar = parseCigar("30M");
    std::unique_ptr<PieceRead> piece = pieceFromRecord(read.get(), 1001, cigar.data(), 1, 5, 30);
    ASSERT_TRUE(piece);
    const int starts[] = {0, 1, 6, 7};
    for (Read* r : {read.get(), (Read*)piece.get()}) {
        std::vector<std::string> before;
        char buf[16];
        for (int from : starts) before.emplace_back(::basesOf(r, from, 9, buf), 9);
        const std::string all = basesOf(r);
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(before[i], all.substr((size_t)starts[i], 9)) << "from " << starts[i];
            EXPECT_EQ(std::string(::basesOf(r, starts[i], 9, buf), 9), before[i]) << "decoded, from " << starts[i];
        }
    }
}

// The reference is all A; a read of A with C where it should disagree.
std::string withMismatches(int len, const std::vector<int>& at) {
    std::string s(len, 'A');
    for (int i : at) s[(size_t)i] = 'C';
    return s;
}

TEST(ExoncutPieces, WorkedOverhangExamples) {
    std::string ref(4000, 'A');
    {
        // Start overhang: junction [900, 1003), the first 3 bases disagree.
        auto read = makeRead(1000, "50M", withMismatches(50, {0, 1, 2}));
        OverhangManager m;
        m.reset(40, 1, ref.data(), 0, (int)ref.size());
        m.addSplice(Splice{900, 1003});
        std::vector<SplicePiece> unused;
        splitAtJunctions(read.get(), unused, 0, INT_MAX, &m);
        ASSERT_EQ(m.pieces().size(), 1u);
        Read* r = m.pieces()[0].read;
        EXPECT_EQ(r->getCigarString(), "3H47M");
        EXPECT_EQ(r->start, 1003u);
        EXPECT_EQ(firstBase(r), 3);
        EXPECT_EQ(r->length, 47);
        EXPECT_TRUE(m.pieces()[0].owned);
    }
    {
        // End overhang: junction [1047, 2000), the last 3 bases disagree; the piece comes first.
        auto read = makeRead(1000, "50M", withMismatches(50, {47, 48, 49}));
        OverhangManager m;
        m.reset(40, 1, ref.data(), 0, (int)ref.size());
        std::vector<SplicePiece> unused;
        splitAtJunctions(read.get(), unused, 0, INT_MAX, &m);
        m.addSplice(Splice{1047, 2000});
        Read* r = m.pieces()[0].read;
        EXPECT_EQ(r->getCigarString(), "47M3H");
        EXPECT_EQ(r->start, 1000u);
        EXPECT_EQ(firstBase(r), 0);
        EXPECT_EQ(r->length, 47);
    }
}

TEST(ExoncutPieces, OverhangClipThresholds) {
    struct Case {
        const char* what;
        int overhang;             // bases past the junction's start at the read's end
        std::vector<int> wrong;   // mismatching bases, counted from the start of the overhang
        int maxBases, maxMismatches;
        int readLength;
        bool clipped;
    };
    const Case cases[] = {
        {"3 bases, 1 mismatch: below half", 3, {0}, 40, 1, 50, false},
        {"3 bases, 2 mismatches", 3, {0, 2}, 40, 1, 50, true},
        {"1 base, 1 mismatch", 1, {0}, 40, 1, 50, true},
        {"2 bases, 1 mismatch", 2, {1}, 40, 1, 50, true},
        {"no mismatch", 3, {}, 40, 1, 50, false},
        {"exactly the maximum bases", 5, {0, 1, 2}, 5, 1, 50, true},
        {"one base over the maximum", 6, {0, 1, 2, 3, 4, 5}, 5, 1, 50, false},
        {"more mismatches than allowed, below half", 10, {0, 3}, 40, 1, 50, true},
        {"at the allowed mismatches, below half", 10, {0, 3}, 40, 2, 50, false},
        {"longer than half the read", 26, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 40, 1, 50, false},
    };
    std::string ref(4000, 'A');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> at;
        for (int i : c.wrong) at.push_back(c.readLength - c.overhang + i);
        auto read = makeRead(1000, std::to_string(c.readLength) + "M", withMismatches(c.readLength, at));
        OverhangManager m;
        m.reset(c.maxBases, c.maxMismatches, ref.data(), 0, (int)ref.size());
        m.addSplice(Splice{1000 + c.readLength - c.overhang, 3000});
        std::vector<SplicePiece> unused;
        splitAtJunctions(read.get(), unused, 0, INT_MAX, &m);
        ASSERT_EQ(m.pieces().size(), 1u);
        EXPECT_EQ(m.pieces()[0].read != read.get(), c.clipped) << m.pieces()[0].read->getCigarString();
        if (c.clipped) {
            EXPECT_EQ(m.pieces()[0].read->getCigarString(),
                      std::to_string(c.readLength - c.overhang) + "M" + std::to_string(c.overhang) + "H");
        }
    }
}

TEST(ExoncutPieces, AReferenceRangeOutsideTheWindowLeavesThePiece) {
    std::string ref(100, 'A');
    auto read = makeRead(1000, "50M", withMismatches(50, {47, 48, 49}));
    OverhangManager m;
    m.reset(40, 1, ref.data(), 0, (int)ref.size());  // the window ends far before the read
    m.addSplice(Splice{1047, 2000});
    std::vector<SplicePiece> unused;
    splitAtJunctions(read.get(), unused, 0, INT_MAX, &m);
    EXPECT_EQ(m.pieces()[0].read, read.get());
}

TEST(ExoncutPieces, JunctionsFromOtherReadsClipPiecesOnceAndAreKeptOnce) {
    std::string ref(4000, 'A');
    OverhangManager m;
    m.reset(40, 1, ref.data(), 0, (int)ref.size());
    std::vector<SplicePiece> unused;
    // A read whose end overhangs [1047, 1500) with 3 wrong bases, then two spliced reads that both
    // report that junction.
    auto overhanging = makeRead(1000, "50M", withMismatches(50, {47, 48, 49}));
    auto spliced1 = makeRead(1017, "30M453N20M", std::string(50, 'A'));
    auto spliced2 = makeRead(1007, "40M453N10M", std::string(50, 'A'));
    splitAtJunctions(overhanging.get(), unused, 0, INT_MAX, &m);
    splitAtJunctions(spliced1.get(), unused, 0, INT_MAX, &m);
    splitAtJunctions(spliced2.get(), unused, 0, INT_MAX, &m);
    EXPECT_EQ(m.spliceCount(), 1u);
    ASSERT_EQ(m.pieces().size(), 5u);
    EXPECT_EQ(m.pieces()[0].read->getCigarString(), "47M3H");
    EXPECT_TRUE(unused.empty());
}

TEST(ExoncutPieces, NormalizeFoldsDeletionsAndSkipsIntoEndClips) {
    struct Case {
        const char* in;
        const char* out;
        int folded;
    };
    const Case cases[] = {
        {"5H3D2N10M", "10H10M", 5},
        {"10M4D2H", "10M6H", 0},
        {"5H2D10M3N1D4H", "7H10M8H", 2},
        {"10M5D10M", "10M5D10M", 0},
        {"5H", "5H", 0},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> cigar = parseCigar(c.in);
        const int folded = normalizeClipCigar(cigar);
        EXPECT_EQ(cigarToString((int)cigar.size(), cigar.data()), c.out) << c.in;
        EXPECT_EQ(folded, c.folded) << c.in;
    }
}

TEST(ExoncutPieces, ClipsThroughDeletionsInsertionsAndSoftClipsByTable) {
    struct Case {
        const char* cigar;
        int clipStart, clipEnd;  // on the unclipped axis; -1: left as made
        const char* cut;
        int pos, firstBase, length;
    };
    const Case cases[] = {
        {"50M", 1003, -1, "3H47M", 1003, 3, 47},
        {"5S45M", 1003, -1, "8H42M", 1003, 8, 42},
        {"5S45M", 998, -1, "3H2S45M", 1000, 3, 47},
        {"20M5D25M", 1020, -1, "25H25M", 1025, 20, 25},
        {"20M5D25M", -1, 1045, "20M5D20M5H", 1000, 0, 40},
        // An insertion cut away takes read bases but no reference: the clip counts 10.
        {"10M2I38M", 1012, -1, "10H38M", 1010, 12, 38},
        {"45M5S", -1, 1047, "45M2S3H", 1000, 0, 47},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cigar) + " " + std::to_string(c.clipStart) + " " + std::to_string(c.clipEnd));
        auto read = makeRead(1000, c.cigar);
        SplicePiece p;
        p.init(read.get(), 0, INT_MAX, nullptr);
        if (c.clipStart >= 0) p.clipStart = c.clipStart;
        if (c.clipEnd >= 0) p.clipEnd = c.clipEnd;
        p.finish();
        ASSERT_NE(p.read, read.get());
        EXPECT_EQ(p.read->getCigarString(), c.cut);
        EXPECT_EQ(p.read->start, (Locus)c.pos);
        EXPECT_EQ(firstBase(p.read), c.firstBase);
        EXPECT_EQ(p.read->length, c.length);
    }
}

}  // namespace
