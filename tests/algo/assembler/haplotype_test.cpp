/*
 * Checks haplotype event extraction, text output, deduplication, cigar arithmetic and
 * haplotype-to-reference alignment, mostly through tables of small inputs with hand-worked
 * results. Event tests place a haplotype with a cigar on a reference and read back the variants
 * that getEvents derives from the two. Three tests use seeded random sequences instead and compare
 * with a result computed independently: a list of edited positions, a letter-by-letter count, or
 * the plain aligner. The buffered alignment test depends on order, because each haplotype may
 * reuse rows that the previous one left in a shared workspace.
 */
#include "algo/assembler/haplotype.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds a haplotype whose location end follows from the cigar, so the two cannot disagree: start
// 100 with 3M2D2M spans seven reference bases and ends at 107. Insertions and clips add nothing to
// that span.
std::unique_ptr<Haplotype> hap(const std::string& bases, int start, const std::string& cigar,
                               const char* contig = "chr1") {
    auto h = std::make_unique<Haplotype>();
    h->takeCopy(bases.data(), static_cast<int>(bases.size()));
    h->loc = {start, start + getReferenceLength(parseCigar(cigar)), contig};
    h->cigar = parseCigar(cigar);
    return h;
}

struct EventCase {
    const char* name;
    std::string ref, bases, cigar;
    // Ranges are half-open. An indel is anchored on the aligned base before it: 3M2D2M at 100 has
    // its anchor at 102, and the range runs over the anchor and both deleted bases to 105, while
    // the allele is the anchor letter alone.
    std::vector<std::tuple<int, int, int, std::string>> expect;  // type, loc start, loc end, allele
};

TEST(HaplotypeEvents, WorkedExamples) {
    // Insertions at either end and a deletion at the start expect no event, whereas a deletion at
    // the end does, since it still has an aligned base before it. An N suppresses the event both
    // as a substitution and inside an insertion.
    const std::vector<EventCase> cases = {
        {"identical", "ACGTA", "ACGTA", "5M", {}},
        {"snp", "ACGTA", "ACTTA", "5M", {{Event::SNP, 102, 103, "T"}}},
        {"GG insertion", "ACGT", "ACGGT", "3M1I1M", {{Event::INS, 102, 103, "GG"}}},
        {"deletion after third base", "ACGTTAC", "ACGAC", "3M2D2M", {{Event::DEL, 102, 105, "G"}}},
        {"N against A", "ACGTA", "ACNTA", "5M", {}},
        {"lower case is a substitution", "ACGTA", "ACgTA", "5M", {{Event::SNP, 102, 103, "g"}}},
        {"insertion with N", "ACGT", "ACGNT", "3M1I1M", {}},
        {"leading insertion", "ACGT", "TACGT", "1I4M", {}},
        {"trailing insertion", "ACGT", "ACGTT", "4M1I", {}},
        {"trailing deletion is an event", "ACGTA", "ACG", "3M2D", {{Event::DEL, 102, 105, "G"}}},
        {"deletion at reference start", "ACGTA", "GTA", "2D3M", {}},
        // Clipped TT before GTA, which is aligned at reference offset 2.
        {"leading clip", "ACGTA", "TTGTA", "2S3M", {{Event::SOFTCLIP, 102, 103, "TTG"}}},
        {"trailing clip", "ACGTA", "ACGGG", "3M2S", {{Event::SOFTCLIP, 102, 103, "GGG"}}},
    };
    for (const auto& c : cases) {
        Haplotype ref(c.ref.data(), static_cast<int>(c.ref.size()));
        ref.loc = {100, 100 + static_cast<int>(c.ref.size()), "chr1"};
        ref.isRef = true;
        // Clipped letters use up no reference, so the leading-clip row must start at its first
        // aligned base, offset 2. Its location becomes 102 to 105.
        const int start = c.cigar == "2S3M" ? 102 : 100;
        auto h = hap(c.bases, start, c.cigar);
        std::vector<Event> ev;
        h->getEvents(ref, ev);
        // Fatal on purpose: the loop below indexes the expected list by the event count, so
        // unequal sizes must end the test first.
        ASSERT_EQ(ev.size(), c.expect.size()) << c.name;
        for (size_t i = 0; i < ev.size(); ++i) {
            EXPECT_EQ(ev[i].type, std::get<0>(c.expect[i])) << c.name;
            EXPECT_EQ(ev[i].loc.start, std::get<1>(c.expect[i])) << c.name;
            EXPECT_EQ(ev[i].loc.end, std::get<2>(c.expect[i])) << c.name;
            EXPECT_EQ(ev[i].allele(), std::get<3>(c.expect[i])) << c.name;
            EXPECT_STREQ(ev[i].loc.contig, "chr1");
        }
    }
}

// Long aligned runs are passed eight letters at a time where they agree: every substitution must
// still be found, next to and across those words, also where an insertion or a deletion shifts the
// haplotype's letters against the reference's, and letters that are not called still make none.
TEST(HaplotypeEvents, SubstitutionsInLongRunsAtEveryOffset) {
    // The seed is fixed and the raw generator output is used with a modulo. The standard defines
    // that output exactly, so the same 60 letters come out with every library.
    const std::string ref = [] {
        std::mt19937 rng(7);
        std::string r;
        for (int i = 0; i < 60; ++i) r += "ACGT"[rng() % 4];
        return r;
    }();
    // Each cigar covers all 60 reference bases, for example 13 + 2 + 45, which is why one
    // reference location, 100 to 160, serves all three.
    struct C { const char* cigar; int m1, indel; bool insertion; };
    // m1: length of the first match run; the rest of the reference follows the indel.
    for (const C& c : {C{"60M", 60, 0, false}, C{"21M3I39M", 21, 3, true}, C{"13M2D45M", 13, 2, false}})
        for (int a = 0; a < 58; ++a)
            for (int gap : {1, 7, 8, 9}) {
                // Can reach 57 + 9 = 66, past the reference; such offsets are skipped when the
                // edits are applied.
                const int b = a + gap;
                std::string hapBases;
                int firstEnd = c.m1;
                if (c.insertion) {
                    hapBases = ref.substr(0, static_cast<size_t>(c.m1)) + "TTT" + ref.substr(static_cast<size_t>(c.m1));
                } else if (c.indel > 0) {
                    hapBases = ref.substr(0, static_cast<size_t>(c.m1)) + ref.substr(static_cast<size_t>(c.m1 + c.indel));
                } else {
                    hapBases = ref;
                    firstEnd = 60;
                }
                // Reference offsets a and b changed in the haplotype when aligned; b is made N.
                auto hapIndex = [&](int r) {
                    // Offsets before the indel have the same index in both sequences. After it
                    // they shift: with 21M3I39M offset 21 is haplotype index 24, and with 13M2D45M
                    // offset 15 is index 13.
                    if (r < firstEnd) return r;
                    if (c.insertion) return r + c.indel;
                    return r - c.indel;
                };
                // False only for deleted reference offsets, 13 and 14 in the deletion case. This
                // has to be tested before hapIndex is used, because those offsets would map to 11
                // and 12, letters that belong to other reference bases.
                auto aligned = [&](int r) { return r < c.m1 || c.indel == 0 || c.insertion || r >= c.m1 + c.indel; };
                std::vector<int> expect;
                for (int r : {a, b}) {
                    if (r >= 60 || !aligned(r)) continue;
                    char& x = hapBases[static_cast<size_t>(hapIndex(r))];
                    // A becomes C and any other letter becomes A, so the edit at a always differs
                    // from the reference. The N at b must yield nothing, hence only a is added to
                    // the expected starts.
                    x = r == b ? 'N' : (x == 'A' ? 'C' : 'A');
                    if (r == a) expect.push_back(100 + r);
                }
                Haplotype refHap(ref.data(), 60);
                refHap.loc = {100, 160, "chr1"};
                refHap.isRef = true;
                auto h = hap(hapBases, 100, c.cigar);
                std::vector<Event> ev;
                h->getEvents(refHap, ev);
                // Only substitutions are compared, since the insertion and deletion cigars can add
                // an event of their own.
                std::vector<int> got;
                for (const Event& e : ev)
                    if (e.type == Event::SNP) got.push_back(e.loc.start);
                EXPECT_EQ(got, expect) << c.cigar << " a " << a << " b " << b;
            }
}

TEST(HaplotypeEvents, AppendsAfterExistingEntries) {
    Haplotype ref("ACGTA", 5);
    ref.loc = {0, 5, "c"};
    auto h = hap("ACTTA", 0, "5M", "c");
    // Two default entries stand in for earlier results. getEvents must leave them in place and put
    // the new event at index 2.
    std::vector<Event> ev(2);
    h->getEvents(ref, ev);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[2].offset, 2);
    EXPECT_EQ(ev[2].length, 1);
    // The event refers to the haplotype by address, so that pointer is only usable while the
    // haplotype lives.
    EXPECT_EQ(ev[2].hap, h.get());
}

TEST(HaplotypeText, FormsAndScoreRounding) {
    auto h = hap("ACGT", 10, "4M");
    // With the flag set, 0.1234 prints as 123 thousandths; with it cleared the score field reads 0
    // although the score is unchanged.
    h->score = 0.1234;
    EXPECT_EQ(h->toString(true), "bases=ACGT,len=4,GenomeLoc=chr1:10-14,isRef=f,score=123*.001,cigar=4M");
    EXPECT_EQ(h->toString(false), "bases=ACGT,len=4,GenomeLoc=chr1:10-14,isRef=f,score=0*.001,cigar=4M");
    EXPECT_EQ(GenomeLoc{}.toString(), "unmapped");
    std::string longBases(2000, 'A');
    auto big = hap(longBases, 0, "2000M");
    // The text is cut at 1023 characters, so 2000 bases do not fit and the fields after them are
    // lost.
    EXPECT_EQ(big->toString(false).size(), 1023u);

    Haplotype ref("ACGTA", 5);
    ref.loc = {0, 5, "c"};
    auto snp = hap("ACTTA", 0, "5M", "c");
    char buf[4096] = {};
    FILE* f = fmemopen(buf, sizeof buf, "w");
    snp->print(f, ref, false);
    // The stream is buffered, so the text is certain to be in buf only after closing; comparing
    // earlier could see an empty string.
    fclose(f);
    EXPECT_STREQ(buf, "bases=ACTTA,len=5,GenomeLoc=c:0-5,isRef=f,score=0*.001,cigar=5M,events=EventMap{c:2-3/T,}");
}

TEST(AssemblyResultSetTest, DeduplicatesAndKeepsFirstReference) {
    AssemblyResultSet set;
    auto a = hap("ACGT", 0, "4M");
    a->isRef = true;
    EXPECT_TRUE(set.add(a.get()));
    EXPECT_FALSE(set.add(a.get()));
    // Duplicates are decided by the letters alone: another location does not make a haplotype new.
    auto b = hap("ACGT", 5, "4M");  // same sequence elsewhere
    EXPECT_FALSE(set.add(b.get()));
    auto c = hap("ACGA", 0, "4M");
    c->isRef = true;
    EXPECT_TRUE(set.add(c.get()));
    ASSERT_EQ(set.haplotypes.size(), 2u);
    // A later haplotype flagged as reference is still added, but it does not replace the first
    // one.
    EXPECT_EQ(set.refHaplotype, set.haplotypes[0].get());
    EXPECT_NE(set.haplotypes[0]->bases, a->bases);  // a private copy
    EXPECT_TRUE(set.haplotypes[0]->ownsBases());
    // An empty sequence counts as a distinct haplotype, and its stored bases are an empty string
    // rather than null.
    auto empty = hap("", 0, "");
    EXPECT_TRUE(set.add(empty.get()));
    EXPECT_STREQ(set.haplotypes.back()->bases, "");
    try {
        set.add(nullptr);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "input haplotype == NULL");
    }
}

TEST(CigarOps, ParseTable) {
    // Neighbouring runs of one operation merge and zero-length runs vanish. Malformed text gives
    // an empty cigar as a whole, not the part read so far: 5M-3I does not yield 5M.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"10M5I", "10M5I"}, {"3M2M", "5M"}, {"0M", ""}, {"M", ""}, {"5Q", ""},
        {"5", ""},         {"", ""},       {"4S3=2X1B", "4S3=2X1B"}, {"5M-3I", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(cigarText(parseCigar(in)), out) << in;
    const Cigar c = parseCigar("2S3M1I2D4N1H");
    // The read length is 2S + 3M + 1I = 6 and the reference length 3M + 2D + 4N = 9; the hard clip
    // counts in neither.
    EXPECT_EQ(getReadLength(c), 6);
    EXPECT_EQ(getReferenceLength(c), 9);
    EXPECT_TRUE(cigarHasSkip(c));
}

TEST(CigarOps, TrimTable) {
    // Both bounds are inclusive and count read letters, clips and insertions included. In
    // 10M2D10M, 5 to 12 takes letters 5 to 9 and 10 to 12, giving 5M2D3M. A deletion touching
    // either bound is kept, as the next two rows show.
    struct C { std::string cigar; int s, e; std::string expect; };
    const std::vector<C> cases = {
        {"10M2D10M", 5, 12, "5M2D3M"},
        {"10M2D10M", 10, 19, "2D10M"},
        {"10M2D10M", 0, 9, "10M2D"},
        {"5S10M", 3, 7, "2S3M"},
        {"5M3I5M", 4, 9, "1M3I2M"},
    };
    for (const auto& c : cases) {
        Cigar x = parseCigar(c.cigar);
        trimCigar(x, c.s, c.e);
        EXPECT_EQ(cigarText(x), c.expect) << c.cigar << " " << c.s << ".." << c.e;
    }
    // A cigar with a skip is refused, and the caller's cigar must come through the exception
    // unchanged.
    Cigar bad = parseCigar("5M3N5M");
    EXPECT_THROW(trimCigar(bad, 0, 9), std::runtime_error);
    EXPECT_EQ(cigarText(bad), "5M3N5M");
}

TEST(CigarOps, ComposeTable) {
    // The start is the read's offset in the haplotype; the returned offset is on the reference.
    // Starting at 10 in 10M2D10M lies just past the deletion, so the result is 10 + 2 = 12 and no
    // deletion is emitted. A leading deletion in the read likewise moves the offset instead of
    // staying in the cigar.
    struct C { std::string read, hap; int start; std::string expect; int offset; };
    const std::vector<C> cases = {
        {"5M", "10M2D10M", 8, "2M2D3M", 8},
        {"5M", "10M2D10M", 10, "5M", 12},
        {"1D4M", "10M", 0, "4M", 1},
        {"4M", "3M2I5M", 2, "1M2I1M", 2},   // read runs through a haplotype insertion
        {"3M", "3M2I5M", 4, "1I2M", 3},     // read starting inside an insertion
        {"4M", "10M", 12, "4M", 12},        // beyond the haplotype
        {"2M1I2M", "10M", 1, "2M1I2M", 1},
        {"6M", "4M", 0, "6M", 0},           // haplotype cigar used up first
    };
    for (const auto& c : cases) {
        Cigar out;
        const int off = composeCigar(parseCigar(c.read), parseCigar(c.hap), out, c.start);
        EXPECT_EQ(cigarText(out), c.expect) << c.read << " on " << c.hap << " at " << c.start;
        EXPECT_EQ(off, c.offset) << c.read << " on " << c.hap << " at " << c.start;
    }
}

TEST(CigarOps, LeftAlignTable) {
    struct C { std::string ref, read, cigar; bool strict; std::string expect; };
    // In the strict row the insertion moves left once, past a T that matches reference T at index
    // 4. The next step would pair read T with reference C at index 3, so it stops at 4M1I2M;
    // without strict it reaches the start of the T run.
    const std::vector<C> cases = {
        {"ACACAGT", "ACAGT", "3M2D2M", false, "2D5M"},
        {"ACGTTTAC", "ACGTTAC", "5M1D2M", false, "3M1D4M"},
        // Insertion of T into TTT: the read moves it to the start of the run.
        {"GATTTC", "GATTTTC", "5M1I1M", false, "2M1I4M"},
        // Strict: the read bases must also match the reference while moving.
        {"GACCTC", "GATTTTC", "5M1I1M", false, "2M1I4M"},
        {"GACCTC", "GATTTTC", "5M1I1M", true, "4M1I2M"},
        {"ACGTTTTTTTAC", "ACGTTTTTTTAC", "5S10M2D4M", false, "5S10M2D4M"},
        {"ACGTTAC", "ACGTTAC", "7M", false, "7M"},
    };
    for (const auto& c : cases) {
        Cigar out;
        leftAlignCigarSequentially(parseCigar(c.cigar), c.ref.data(), 0, c.read.data(), 0, 0, 0, out,
                                   c.strict);
        EXPECT_EQ(cigarText(out), c.expect) << c.cigar << " " << c.ref << " / " << c.read;
    }
    // Input and output are the same object here, so the result must not be cleared or written
    // before the input has been read.
    Cigar same = parseCigar("3M2D2M");
    leftAlignCigarSequentially(same, "ACACAGT", 7, "ACAGT", 5, 0, 0, same, false);
    EXPECT_EQ(cigarText(same), "2D5M");
    Cigar empty;
    // Starts non-empty to prove that an empty input clears the output instead of leaving the old
    // cigar.
    Cigar out = parseCigar("4M");
    leftAlignCigarSequentially(empty, "A", 1, "A", 1, 0, 0, out, false);
    EXPECT_TRUE(out.empty());
}

TEST(AlignHapToRefTest, Examples) {
    struct C { std::string ref, hap; bool ok; std::string expect; };
    const std::string ref = "GATTACAGATTACAGGCCTTAACCGGTTAAGGCCATGCATGCAAGGCTTA";
    // Indels come out left-aligned: GGG inserted before offset 25 can equally sit before the G at
    // 24, hence 24M3I26M. An empty haplotype becomes one deletion over the whole reference.
    const std::vector<C> cases = {
        {ref, ref, true, "50M"},
        {ref, ref.substr(0, 20) + "C" + ref.substr(21), true, "50M"},
        {ref, ref.substr(0, 20) + ref.substr(22), true, "20M2D28M"},
        {ref, ref.substr(0, 25) + "GGG" + ref.substr(25), true, "24M3I26M"},
        {ref, "", true, "50D"},
    };
    for (const auto& c : cases) {
        Cigar out;
        const bool ok = alignHapToRef(c.ref.data(), static_cast<int>(c.ref.size()), c.hap.data(),
                                      static_cast<int>(c.hap.size()), out);
        EXPECT_EQ(ok, c.ok) << c.hap;
        if (ok) { EXPECT_EQ(cigarText(out), c.expect) << c.hap; }
        if (ok) { EXPECT_EQ(getReferenceLength(out), static_cast<int>(c.ref.size())); }
    }
}

// Applies one to three random edits while keeping clear of both ends. The input needs at least 11
// letters, or the position range would be inverted. A substitution may draw the letter already
// there, so the result can equal the input.
std::string mutate(std::mt19937& rng, const std::string& s) {
    std::string t = s;
    std::uniform_int_distribution<int> pos(5, static_cast<int>(s.size()) - 6), kind(0, 2), base(0, 3);
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) {
        // Positions are drawn for the original length, but earlier deletions may have shortened
        // the copy. The clamp leaves six letters from p on, so erasing up to three stays in range.
        const int p = std::min(pos(rng), static_cast<int>(t.size()) - 6);
        switch (kind(rng)) {
            case 0: t[p] = "ACGT"[base(rng)]; break;
            case 1: t.insert(t.begin() + p, "ACGT"[base(rng)]); break;
            default: t.erase(t.begin() + p, t.begin() + p + 1 + static_cast<int>(rng() % 3)); break;
        }
    }
    return t;
}

// The rows a haplotype shares with the next one are their common prefix and (outside it, one
// letter short of the shorter one) their common suffix, each with the padding: counted here letter
// by letter, for pairs whose differences fall on and around the word boundaries.
TEST(PlanAnchorRows, SharedRowsAreTheCommonPrefixAndSuffix) {
    std::mt19937 rng(5);
    for (int n = 0; n < 3000; ++n) {
        const int len = 1 + static_cast<int>(rng() % 40);
        std::string cur;
        for (int i = 0; i < len; ++i) cur += "ACGT"[rng() % 4];
        std::string next = cur;
        switch (n % 3) {
            case 0: next[rng() % next.size()] = 'N'; break;
            case 1: next.insert(rng() % (next.size() + 1), 1, 'G'); break;
            default: next.erase(rng() % next.size(), 1); break;
        }
        // Erasing from a one-letter sequence leaves nothing, and an empty next haplotype is not
        // the case under test here.
        if (next.empty()) next = "A";
        const int curLen = static_cast<int>(cur.size()), nextLen = static_cast<int>(next.size());
        int m = 0;
        while (m < std::min(curLen, nextLen) && cur[m] == next[m]) ++m;
        // Limits the suffix so that it cannot overlap the prefix. With two 20-letter sequences
        // differing only at index 5, m is 5 and o is 19 - 5 - 10 = 4, so the suffix has 4 + 10 =
        // 14 rows and the forward pass 40 - 14 = 26.
        const int o = std::max(0, std::min(nextLen - 1, curLen - 1) - m - 10);
        int s = 0;
        while (s < o && cur[curLen - 1 - s] == next[nextLen - 1 - s]) ++s;
        // Starting at -1, which no correct result can be, exposes an output that was never
        // written.
        int nextReuse = -1, nextSuffix = -1;
        const AnchorRows rows = planAnchorRows(cur.data(), curLen, next.data(), nextLen, 3, 4, nextReuse, nextSuffix);
        ASSERT_EQ(nextReuse, m + 10) << cur << " " << next;
        ASSERT_EQ(nextSuffix, s + 10) << cur << " " << next;
        // The reuse counts passed in, 3 and 4, belong to the previous pair and must come back
        // unchanged.
        EXPECT_EQ(rows.reusedPrefixRows, 3);
        EXPECT_EQ(rows.reusedSuffixRows, 4);
        EXPECT_EQ(rows.suffixRows, s + 10);
        EXPECT_EQ(rows.forwardRows, 20 + curLen - (s + 10));
    }
    int nextReuse = -1, nextSuffix = -1;
    // Without a next haplotype nothing is kept for reuse, so the forward pass covers all 20 + 4
    // rows.
    const AnchorRows last = planAnchorRows("ACGT", 4, nullptr, 0, 0, 1, nextReuse, nextSuffix);
    EXPECT_EQ(nextReuse, 0);
    EXPECT_EQ(nextSuffix, 0);
    EXPECT_EQ(last.suffixRows, 0);
    EXPECT_EQ(last.forwardRows, 24);
}

// The buffered alignment over a sorted batch, with the row reuse the assembler computes, gives
// the plain alignment's cigars.
TEST(AlignHapToRefTest, BufferedEqualsPlainOnSortedBatches) {
    std::mt19937 rng(11);
    for (int round = 0; round < 30; ++round) {
        std::string ref;
        for (int i = 0; i < 80; ++i) ref += "ACGT"[rng() % 4];
        std::vector<std::string> haps;
        while (haps.size() < 20) {
            std::string h = mutate(rng, ref);
            // Repeats are dropped, so neighbours in the sorted batch always differ.
            if (std::find(haps.begin(), haps.end(), h) == haps.end()) haps.push_back(h);
        }
        // Sorting puts haplotypes with long common prefixes side by side, which is where row reuse
        // takes effect.
        std::sort(haps.begin(), haps.end());
        // One workspace serves the whole batch, because the rows being reused are those the
        // preceding haplotype left in it. It is sized for the longest haplotype before the first
        // alignment.
        AlignWorkspace work;
        size_t maxLen = 0;
        for (auto& h : haps) maxLen = std::max(maxLen, h.size());
        reserveAlignWorkspace(work, static_cast<int>(ref.size()), static_cast<int>(maxLen));
        // The first haplotype has no predecessor, so no prefix rows may be reused.
        int prevReuse = 0, prevSuffix = 1;
        for (size_t i = 0; i < haps.size(); ++i) {
            const std::string& h = haps[i];
            const std::string* next = i + 1 < haps.size() ? &haps[i + 1] : nullptr;
            int nextReuse = 0, nextSuffix = 0;
            const AnchorRows rows = planAnchorRows(
                h.data(), static_cast<int>(h.size()), next ? next->data() : nullptr,
                next ? static_cast<int>(next->size()) : 0, prevReuse, prevSuffix, nextReuse, nextSuffix);
            Cigar plain, buffered;
            const bool a = alignHapToRef(ref.data(), 80, h.data(), static_cast<int>(h.size()), plain);
            const bool b = alignHapToRefBuffered(ref.data(), 80, h.data(), static_cast<int>(h.size()),
                                                 buffered, work, rows);
            ASSERT_EQ(a, b) << h;
            if (a) { ASSERT_EQ(cigarText(plain), cigarText(buffered)) << h; }
            // The counts planned for the next haplotype hold only if this alignment succeeded.
            // After a failure they return to the starting values, so that the next one does not
            // build on rows from the failed run.
            prevReuse = b ? nextReuse : 0;
            prevSuffix = b ? nextSuffix : 1;
        }
    }
}

}  // namespace
