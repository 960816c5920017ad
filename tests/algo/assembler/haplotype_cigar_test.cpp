// Haplotype ranking (evaluateHaps), cigar normalisation and the two cigar steps of the multi-k-mer
// assembler.
#include "algo/assembler/haplotype_cigar.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/local_assembler.h"
#include "base/logger.h"

namespace {

// Checks how haplotypes are ranked by the reads they contain, how a haplotype's cigar is
// normalised against a reference, and how assembled candidates gain a cigar and enter a result
// set. The ranking tests pass plain strings through two helpers, which enter each read once and as
// a non-reference. The cigar-step tests start from a window whose set already holds the reference
// at index 0, so added haplotypes begin at index 1 and expected sizes count the reference. Random
// references come from fixed seeds, which keeps the hard-coded offsets and cigars repeatable.
std::unique_ptr<GRAPH::ReadSequenceList> seqList(const std::vector<std::string>& texts) {
    auto l = std::make_unique<GRAPH::ReadSequenceList>(1, 0);
    for (const std::string& t : texts) l->add("s", "r", t.c_str(), 0, static_cast<int>(t.size()), 1, false);
    return l;
}

using Info = AssemblerBase::HapCoverInfo;

// The result order is the ranking itself; hapIndex leads back to the position in haps.
std::vector<Info> rank(const std::vector<std::string>& reads, const std::vector<std::string>& haps) {
    auto l = seqList(reads);
    std::vector<const char*> h;
    for (const std::string& s : haps) h.push_back(s.c_str());
    std::vector<Info> out;
    AssemblerBase::evaluateHaps(*l, h, out);
    return out;
}

TEST(EvaluateHaps, TiesAndOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> reads, haps;
        // hapIndex, p_cover, p_distinct, o_distinct, o_cover per record, best first
        std::vector<std::vector<int>> expect;
    };
    // In the last case H0 holds AAA and ACGT, H1 holds GGG and ACGT, H2 holds CCC. Each has one
    // read of its own, so H2 with the smaller cover goes first and lands last, then H0 goes by its
    // lower index. p_cover counts the reads covered by a record and those ranked above it, here 2,
    // 3, 4 from the top. p_distinct counts the reads not found in a better record: 2 for H1, then
    // 1 for AAA and 1 for CCC.
    const std::vector<Case> cases = {
        {"every read in both: higher index first",
         {"ACG", "CGT"},
         {"ACGTA", "TACGTT"},
         {{1, 2, 2, 0, 2}, {0, 2, 0, 0, 2}}},
        {"a haplotype with no read is removed first with p_distinct 0",
         {"AAAA", "CCCC"},
         {"GGGG", "AAAAT", "CCCCT"},
         {{2, 1, 1, 1, 1}, {1, 2, 1, 1, 1}, {0, 2, 0, 0, 0}}},
        {"reads unique to H1 put it first",
         {"TTTT", "TTTG", "ACGT"},
         {"ACGTA", "ACGTTTTG", "ACGTC"},
         {{1, 3, 3, 2, 3}, {2, 3, 0, 0, 1}, {0, 3, 0, 0, 1}}},
        {"equal distinct counts: smaller cover removed first, then lower index",
         {"AAA", "CCC", "GGG", "ACGT"},
         {"AAAACGT", "GGGACGT", "CCC"},
         {{1, 2, 2, 1, 2}, {0, 3, 1, 1, 2}, {2, 4, 1, 1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = rank(c.reads, c.haps);
        // A fatal check, since the loop below indexes both lists by the same i.
        ASSERT_EQ(got.size(), c.expect.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].hapIndex, c.expect[i][0]) << i;
            EXPECT_EQ(got[i].p_cover, c.expect[i][1]) << i;
            EXPECT_EQ(got[i].p_distinct, c.expect[i][2]) << i;
            EXPECT_EQ(got[i].o_distinct, c.expect[i][3]) << i;
            EXPECT_EQ(got[i].o_cover, c.expect[i][4]) << i;
        }
    }
}

TEST(EvaluateHaps, EmptyHaplotypeListGivesNothing) {
    EXPECT_TRUE(rank({"ACGT"}, {}).empty());
    // Without reads a haplotype still gets its record, so the output has one entry per haplotype.
    EXPECT_EQ(rank({}, {"ACGT"}).size(), 1u);
}

// Both starts are offsets from the reference start; the test adds the contig position 100 to them.
struct NormCase {
    const char* name;
    std::string ref, hap;
    int hapStart;  // offset of the haplotype on the reference
    const char* cigar;
    const char* expectCigar;
    int expectStart;
};

TEST(NormalizeHapCigar, WorkedExamples) {
    // In the deletion case, 3M1D6M skips the T at reference offset 3 and then pairs G with the T
    // at offset 4. The expected 4M1D5M pairs that G with offset 3 and skips offset 4 instead, so
    // mismatches come before the gap within a region. The insertion case follows the same rule.
    // Clips and deletions at the front differ in effect: 2S8M already starts at its first aligned
    // base, while dropping the 2D of 2D8M moves the start by 2.
    const std::vector<NormCase> cases = {
        {"one mismatch stays M", "ACGTACGTAC", "ACGTTCGTAC", 0, "10M", "10M", 0},
        {"3M2D5M unchanged", "ACGTTACGTA", "ACGACGTA", 0, "3M2D5M", "3M2D5M", 0},
        {"first base mismatches: leading clip, start moves", "ACGTACGTAC", "TCGTACGTAC", 0, "10M", "1S9M", 1},
        {"last base mismatches: trailing clip", "ACGTACGTAC", "ACGTACGTAG", 0, "10M", "9M1S", 0},
        {"deletion moves right past a mismatch", "ACGTTACGTA", "ACGGACGTA", 0, "3M1D6M", "4M1D5M", 0},
        {"mismatch and insertion in one region", "ACGTACGTAC", "ACGGGACGTAC", 0, "3M1I7M", "4M1I6M", 0},
        {"leading soft clip keeps its start", "ACGTACGTAC", "TTGTACGTAC", 2, "2S8M", "2S8M", 2},
        {"leading deletion gives a clip of length 0", "ACGTACGTAC", "GTACGTAC", 0, "2D8M", "8M", 2},
        {"offset start", "GGACGTACGT", "ACGTACGT", 2, "8M", "8M", 2},
    };
    for (const NormCase& c : cases) {
        SCOPED_TRACE(c.name);
        Haplotype ref(c.ref.c_str(), static_cast<int>(c.ref.size()));
        // A start other than 0 makes a result given as an offset, not as a contig position, fail
        // the checks.
        ref.loc = {100, 100 + ref.len, "chr1"};
        Haplotype h(c.hap.c_str(), static_cast<int>(c.hap.size()));
        h.cigar = parseCigar(c.cigar);
        // The end is exclusive and counts reference bases only, so insertions and clips do not
        // extend it.
        h.loc = {100 + c.hapStart, 100 + c.hapStart + getReferenceLength(h.cigar), "chr1"};
        normalizeHapCigar(ref, h);
        // The expected text takes the same parse and print route, so only the operations are
        // compared, not their spelling.
        EXPECT_EQ(cigarText(h.cigar), cigarText(parseCigar(c.expectCigar)));
        EXPECT_EQ(h.loc.start, 100 + c.expectStart);
        EXPECT_EQ(h.loc.end, h.loc.start + getReferenceLength(h.cigar));
        EXPECT_STREQ(h.loc.contig, "chr1");
    }
}

TEST(NormalizeHapCigar, BadCigarsAreErrorsNotCrashes) {
    Haplotype ref("ACGTACGT", 8);
    ref.loc = {0, 8, "c"};
    Haplotype h("ACGTACGT", 8);
    h.loc = {0, 8, "c"};
    // The N operation is not one a haplotype cigar may hold here; this one also spans 10 reference
    // bases where 8 exist.
    h.cigar = parseCigar("4M2N4M");
    EXPECT_THROW(normalizeHapCigar(ref, h), std::logic_error);
    // Runs past the end of both 8-base texts.
    h.cigar = parseCigar("12M");
    EXPECT_THROW(normalizeHapCigar(ref, h), std::logic_error);
}

}  // namespace

// ---- the cigar steps ----

namespace {

// The haplotype points into the window's own string and the set is given the haplotype's address,
// so a window must stay where it was built and not be copied or moved. The string is declared
// first, so it is built before and destroyed after the members that depend on it.
struct Window {
    std::string ref;
    Haplotype hap;
    AssemblyResultSet set;
    explicit Window(std::string r) : ref(std::move(r)), hap(nullptr, 0) {
        hap.bases = ref.c_str();
        hap.len = static_cast<int>(ref.size());
        hap.loc = {5000, 5000 + hap.len, "chr2"};
        hap.isRef = true;
        hap.cigar = {cigarElem(hap.len, OP_M)};
        set.add(&hap);
    }
};

std::string randomText(unsigned seed, int n) {
    std::string s;
    uint32_t x = seed * 2654435761u + 1;
    for (int i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // The low bits of this kind of generator repeat after very few steps, so the base is
        // picked from bits 16 and 17.
        s += "ACGT"[(x >> 16) & 3];
    }
    return s;
}

// Guarantees a base different from the input, but is no inverse: G and T both become A.
char other(char c) { return c == 'A' ? 'C' : 'A'; }

// With both flags true the candidate is complete. Clearing fromSource makes a dangling head,
// clearing toSink a dangling tail.
HaplotypeInfo cand(std::string bases, bool fromSource = true, bool toSink = true) {
    HaplotypeInfo h;
    h.bases = std::move(bases);
    h.fromSource = fromSource;
    h.toSink = toSink;
    return h;
}

void iterative(Window& w, const std::vector<HaplotypeInfo>& c) {
    Logger log("test");
    // Setting MK_DEBUG in the environment raises the debug level to 4 without a rebuild.
    computeCigarIterative(c, w.set, w.hap.loc, w.hap, log, getenv("MK_DEBUG") ? 4 : 0, 0);
}

}  // namespace

TEST(ComputeCigarIterative, WorkedExamples) {
    const std::string ref = randomText(7, 120);
    {
        SCOPED_TRACE("no candidate");
        Window w(ref);
        iterative(w, {});
        EXPECT_EQ(w.set.haplotypes.size(), 1u);
    }
    {
        SCOPED_TRACE("a copy of the reference is refused as a duplicate");
        Window w(ref);
        iterative(w, {cand(ref)});
        EXPECT_EQ(w.set.haplotypes.size(), 1u);
    }
    {
        SCOPED_TRACE("a candidate aligned from offset 12 takes the reference's first 12 bases");
        Window w(ref);
        std::string c = ref.substr(12);
        // Changes reference offset 62. Without a difference the completed text would equal the
        // reference and be refused as a duplicate.
        c[50] = other(c[50]);
        iterative(w, {cand(c)});
        ASSERT_EQ(w.set.haplotypes.size(), 2u);
        const Haplotype& h = *w.set.haplotypes[1];
        EXPECT_EQ(std::string(h.bases, static_cast<size_t>(h.len)), ref.substr(0, 12) + c);
        EXPECT_EQ(cigarText(h.cigar), "120M");
        EXPECT_EQ(h.loc.start, 5000);
        EXPECT_EQ(h.loc.end, 5120);
        EXPECT_FALSE(h.isRef);
    }
    {
        SCOPED_TRACE("29 aligned reference bases are too few, 30 are enough");
        for (int n : {29, 30}) {
            Window w(ref);
            std::string c = ref.substr(40, static_cast<size_t>(n));
            // The mismatch lets the 30-base candidate count as new once its flanks are filled in,
            // so the two sizes differ by length alone.
            c[15] = other(c[15]);
            iterative(w, {cand(c)});
            EXPECT_EQ(w.set.haplotypes.size(), n == 30 ? 2u : 1u) << n;
        }
    }
    {
        SCOPED_TRACE("a complete candidate beats a dangling one; equal scores go in list order");
        Window w(ref);
        std::string a = ref, b = ref, d = ref.substr(0, 80);
        a[30] = other(a[30]);
        b[90] = other(b[90]);
        d[60] = other(d[60]);
        // The dangling candidate is listed first but must come out last, at index 3. The two
        // complete ones have one mismatch each, so b stays ahead of a as listed.
        iterative(w, {cand(d, true, false), cand(b), cand(a)});
        ASSERT_EQ(w.set.haplotypes.size(), 4u);
        EXPECT_EQ(std::string(w.set.haplotypes[1]->bases, 120), b);
        EXPECT_EQ(std::string(w.set.haplotypes[2]->bases, 120).substr(0, 100), a.substr(0, 100));
        // The dangling candidate is completed with the flanks of the haplotype it aligned to.
        EXPECT_EQ(w.set.haplotypes[3]->len, 120);
    }
    {
        SCOPED_TRACE("a haplotype aligned to the first added one gets its cigar through it");
        Window w(ref);
        std::string h1 = ref.substr(0, 40) + "TT" + ref.substr(40);
        // Keeps the inserted pair from running on into a reference T, which would leave the place
        // of the insertion ambiguous.
        if (ref[40] == 'T') h1[41] = 'G';
        std::string h2 = h1;
        // Offset 90 here is reference offset 88, behind the two inserted bases.
        h2[90] = other(h2[90]);
        // h1 is listed second but added first, as h2 has the same insertion plus a mismatch.
        // Against h1, h2 then differs by one base only.
        iterative(w, {cand(h2), cand(h1)});
        ASSERT_EQ(w.set.haplotypes.size(), 3u);
        EXPECT_EQ(std::string(w.set.haplotypes[1]->bases, 122), h1);
        const Haplotype& second = *w.set.haplotypes[2];
        EXPECT_EQ(std::string(second.bases, 122), h2);
        // The cigar must be expressed against the reference, not against h1: 122 haplotype bases
        // over 120 reference bases leave the 2 inserted ones.
        EXPECT_EQ(getReadLength(second.cigar), 122);
        EXPECT_EQ(getReferenceLength(second.cigar), 120);
        EXPECT_EQ(second.loc.start, 5000);
    }
}

TEST(ComputeCigar, DanglingHeadsAndTails) {
    const std::string ref = randomText(21, 100);
    Logger log("test");
    AlignWorkspace work;
    {
        SCOPED_TRACE("a head running off the reference start is trimmed and completed");
        Window w(ref);
        std::string head = ref.substr(0, 60);
        head[30] = other(head[30]);
        std::string d = "GGGGG";
        for (char& c : d) c = other(ref[0]) == 'A' ? 'T' : 'G';
        // The head matches from reference offset 0, so the five bases in front have no reference
        // to lie on. They are cut, and the 60 bases left are completed with the last 40 of the
        // reference.
        computeCigar({cand(d + head, false, true)}, w.set, w.hap.loc, ref.c_str(), 100, 16, work, 10, log, true, 0);
        ASSERT_EQ(w.set.haplotypes.size(), 2u);
        const Haplotype& h = *w.set.haplotypes[1];
        EXPECT_EQ(std::string(h.bases, 100), head + ref.substr(60));
        EXPECT_EQ(cigarText(h.cigar), "100M");
    }
    std::string tailBases;
    // Gives A where the reference has another base and T where it has A, so the tail disagrees
    // with offsets 70 to 76 throughout and gets clipped.
    for (int i = 70; i < 77; ++i) tailBases += other(ref[static_cast<size_t>(i)]) == 'A' ? 'A' : 'T';
    for (int i = 0; i < 7; ++i)
        if (tailBases[static_cast<size_t>(i)] == ref[static_cast<size_t>(70 + i)]) tailBases[static_cast<size_t>(i)] = 'G';
    std::string body = ref.substr(20, 50);
    // Reference offset 45; it keeps the completed haplotype different from the reference.
    body[25] = other(body[25]);
    {
        SCOPED_TRACE("a tail clipped inside the reference, trimmed and completed");
        Window w(ref);
        // With the flag false the 7 tail bases are dropped and the reference fills both sides: 20
        // + 50 + 30 = 100 bases.
        computeCigar({cand(body + tailBases, true, false)}, w.set, w.hap.loc, ref.c_str(), 100, 16, work, 10, log,
                     false, 0);
        ASSERT_EQ(w.set.haplotypes.size(), 2u);
        const Haplotype& h = *w.set.haplotypes[1];
        EXPECT_EQ(std::string(h.bases, 100), ref.substr(0, 20) + body + ref.substr(70));
        EXPECT_EQ(cigarText(h.cigar), "100M");
    }
    {
        SCOPED_TRACE("the same tail re-aligned and kept with its clip");
        Window w(ref);
        // With the flag true the tail stays and nothing is filled in behind it: 20 + 50 + 7 = 77
        // bases. The clip uses no reference, so the end is 5000 + 70.
        computeCigar({cand(body + tailBases, true, false)}, w.set, w.hap.loc, ref.c_str(), 100, 16, work, 10, log,
                     true, 0);
        ASSERT_EQ(w.set.haplotypes.size(), 2u);
        const Haplotype& h = *w.set.haplotypes[1];
        EXPECT_EQ(std::string(h.bases, static_cast<size_t>(h.len)), ref.substr(0, 20) + body + tailBases);
        EXPECT_EQ(cigarText(h.cigar), "70M7S");
        EXPECT_EQ(h.loc.start, 5000);
        EXPECT_EQ(h.loc.end, 5070);
    }
    {
        SCOPED_TRACE("two dangling records completing to the same text add it once");
        Window w(ref);
        std::string head = ref.substr(0, 60);
        head[30] = other(head[30]);
        // Both heads carry the mismatch at offset 30 and differ only in length. Filling from
        // offset 60 or from 55 gives the same 100 bases.
        computeCigar({cand(head, false, true), cand(head.substr(0, 55), false, true)}, w.set, w.hap.loc, ref.c_str(),
                     100, 16, work, 10, log, false, 0);
        EXPECT_EQ(w.set.haplotypes.size(), 2u);
    }
}

// Soft-masked (lower-case) bases match each other in the local alignment but not in the
// standard one, so the realignment of this dangling candidate starts elsewhere and fails. The
// candidate is dropped and the pass goes on with the same anchor: the other candidate is added.
TEST(ComputeCigarIterative, FailedDanglingRealignmentEnds) {
    std::string ref = randomText(41, 120);
    for (int i = 20; i < 32; ++i) ref[static_cast<size_t>(i)] = static_cast<char>(std::tolower(ref[static_cast<size_t>(i)]));
    // Starts at the first lower-case base, so its first 12 bases are the masked ones.
    std::string dangling = ref.substr(20, 70);
    dangling[50] = other(dangling[50]);
    std::string full = ref;
    full[100] = other(full[100]);
    Window w(ref);
    Logger log("test");
    // Capture has to begin before the call, and level 4 is passed so that the failure message is
    // written at all.
    testing::internal::CaptureStderr();
    computeCigarIterative({cand(dangling, true, false), cand(full)}, w.set, w.hap.loc, w.hap, log, 4, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("failed to realign"), std::string::npos) << err;
    // The reference and the complete candidate; the dangling one leaves no entry.
    ASSERT_EQ(w.set.haplotypes.size(), 2u);
    EXPECT_EQ(std::string(w.set.haplotypes[1]->bases, 120), full);
}
