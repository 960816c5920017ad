// Riftjoin: options, the breakend tests of load, the solver (matching, shifts, choice), the mate
// texts and the rewritten records. Small planted haplotypes; whole VCF files are bgzipped and
// indexed with bgzip/tabix and the outputs read back with bcftools.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/sv/riftjoin.h"
#include "base/coop/thread_coop.h"
#include "readdata/reference/fa_handle.h"
#include "support/test_files.h"

namespace {

using testsupport::errorOf;
using testsupport::run;
using Breakend = Riftjoin::Breakend;
using Adjacency = Riftjoin::Adjacency;

// Makes a repeatable sequence: the C++ standard fixes what mt19937 yields for a seed, so one seed
// gives the same bases on each platform. With one seed, a shorter string is the prefix of a longer
// one: randomBases(19, 1) is randomBases(20, 1) without its last base.
std::string randomBases(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// The expected values below are built with the class's own reverseComplement, so an error there
// could move expectation and result together.
std::string rc(const std::string& s) { return Riftjoin::reverseComplement(s); }

// Builds Riftjoin objects without the driver. Tests either put breakends straight in with admit
// and call solve, or, in the derived fixture, run whole files through open and close.
class RiftjoinTest : public ::testing::Test {
protected:
    void SetUp() override {
        ref = std::make_unique<FAHandle>(MORVATEL_TEST_DATA "/ref.fa");
        // ctx holds a bare pointer while ref owns the handle. A test that replaces ref has to set
        // this pointer again, or it is left pointing at a freed handle.
        ctx.reference = ref.get();
    }

    std::unique_ptr<Riftjoin> make(std::vector<std::string> args) {
        // The algorithm's name takes the place of argv[0]. It has to go in before the pointers are
        // collected, because inserting moves the strings and would leave earlier pointers stale.
        args.insert(args.begin(), "Riftjoin");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        // The closing null mirrors main's argv, and args.size() does not count it. The argument
        // strings die when make returns, so the pointers in argv are good only while the
        // constructor runs.
        argv.push_back(nullptr);
        return std::make_unique<Riftjoin>(&ctx, (int)args.size(), argv.data());
    }

    // A breakend entered straight into the map (support well above the default threshold).
    static Breakend bnd(const std::string& chrom, uint32_t pos, int side, const std::string& hap,
                        const std::string& inserted = "", const std::string& cigar = "") {
        Breakend b;
        b.chrom = chrom;
        b.pos = pos;
        b.end = pos + 1;
        b.side = side;
        // The dot stands where the unknown mate joins: before the base on side 0, after it on side
        // 1. With inserted "AC" the allele is ".ACN" on side 0 and "NAC." on side 1.
        b.allele = side == 0 ? "." + inserted + "N" : "N" + inserted + ".";
        b.hap = hap;
        b.cigar = cigar;
        b.support = 10;
        return b;
    }

    // The pairs chosen: "chrom:pos-chrom:pos" per chosen adjacency, each once, in choice order.
    static std::vector<std::string> chosen(const Riftjoin& r) {
        std::vector<std::string> out;
        for (const Adjacency& a : r.getAdjacencies()) {
            // The list of adjacencies also keeps candidates that lost. One counts as chosen when
            // the map entry of its first breakend points back at this very object, so the test
            // compares addresses and not contents.
            if (r.getBreakends().at(*a.first) != &a) continue;
            out.push_back(a.first->chrom + ":" + std::to_string(a.first->pos) + "-" + a.second->chrom + ":" +
                          std::to_string(a.second->pos));
        }
        return out;
    }

    std::unique_ptr<FAHandle> ref;
    AlgoContext ctx;
};

// ---- options ----

TEST_F(RiftjoinTest, OptionErrorsAreRefusedWithAMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // a part of the message
    } cases[] = {
        {{"--bogus", "out.vcf.gz"}, "Riftjoin: unknown option"},
        {{"out.vcf.gz"}, "Riftjoin: Missing input VCF"},
        {{"-v", "in.vcf.gz"}, "Riftjoin: missing output file"},
        {{"-v", "in.vcf.gz", "--min_support", "-1", "out.vcf.gz"}, "--min_support"},
        {{"-v", "in.vcf.gz", "--min_match", "-1", "out.vcf.gz"}, "--min_match"},
        {{"-v", "in.vcf.gz", "--min_match", "0", "out.vcf.gz"}, "--min_match"},
        {{"-v", "in.vcf.gz", "--max_insertion", "-5", "out.vcf.gz"}, "--max_insertion"},
        {{"-v", "in.vcf.gz", "--max_overlap", "-5", "out.vcf.gz"}, "--max_overlap"},
        {{"-v", "in.vcf.gz", "--max_overlap", "5x", "out.vcf.gz"}, "--max_overlap"},
    };
    // A refused value has to name its option, and each message has to begin with the algorithm's
    // name. min_match is refused at 0 as well as at -1, and "5x" shows that a number with trailing
    // characters does not pass.
    for (const Case& c : cases) {
        const std::string msg = errorOf([&] { make(c.args); });
        EXPECT_NE(msg.find(c.message), std::string::npos) << c.args[0] << ": " << msg;
        EXPECT_EQ(msg.rfind("Riftjoin: ", 0), 0u) << msg;
    }
    // This comes after the loop because ctx is shared by every object the test makes: without a
    // reference, the cases above could fail for the wrong reason. The arguments here are complete,
    // so only the missing reference is left to complain about.
    ctx.reference = nullptr;
    EXPECT_NE(errorOf([&] { make({"-v", "in.vcf.gz", "out.vcf.gz"}); }).find("Riftjoin: Missing reference"),
              std::string::npos);
}

TEST_F(RiftjoinTest, OptionsAreTakenAndExtraPositionalArgumentsIgnored) {
    // 0 for min_support and 1 for min_match sit right at the edge of what is accepted, since the
    // test above sees -1 and 0 refused for them.
    auto r = make({"--vcf", "in.vcf.gz", "--min_support", "0", "--min_match", "1", "--max_insertion", "7",
                   "--max_overlap", "9", "--dump_matches", "out.vcf.gz", "extra1", "extra2"});
    EXPECT_EQ(r->getSettings().minSupport, 0u);
    EXPECT_EQ(r->getSettings().minMatch, 1u);
    EXPECT_EQ(r->getSettings().maxInsertion, 7u);
    EXPECT_EQ(r->getSettings().maxOverlap, 9u);
    EXPECT_TRUE(r->getSettings().dumpMatches);
    EXPECT_EQ(r->outputs.at(0), "out.vcf.gz");
    for (const std::string& o : r->outputs) EXPECT_EQ(o.find("extra"), std::string::npos) << o;
}

// ---- load tests on a breakend ----

TEST_F(RiftjoinTest, HaplotypesStartingWithShortTandemRepeatsAreDropped) {
    const std::string tail = randomBases(20, 7);
    struct Case {
        std::string hap;
        bool dropped;
    } cases[] = {
        {std::string(20, 'A') + tail, true},
        {std::string(19, 'A') + "C" + tail, false},
        {"ACACACACACACACACACAC" + tail, true},          // ten copies of a two-base unit
        {"ACACACACACACACACAC" + tail, false},            // nine
        {"ACGACGACGACGACGACGACG" + tail, true},         // seven copies of three
        {"ACGTTAACGTTAACGTTAACGTTA" + tail, true},     // four copies of six
        {"ACGTTAGACGTTAGACGTTAGACGTTAG" + tail, false},  // a period of seven is not looked for
        {tail + tail, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Riftjoin::startsWithTandemRepeat(c.hap, Riftjoin::Settings{}), c.dropped) << c.hap;
        auto r = make({"-v", "in.vcf.gz", "out.vcf.gz"});
        // The same answer is asked of admit, to show that the filter is applied when a breakend
        // enters the map. A new object for each case keeps the equal key chrA:5 from being refused
        // as a duplicate.
        EXPECT_EQ(r->admit(bnd("chrA", 5, 0, c.hap)), !c.dropped) << c.hap;
    }
}

TEST_F(RiftjoinTest, LengthAndSupportThresholds) {
    auto r = make({"-v", "in.vcf.gz", "--min_support", "3", "out.vcf.gz"});
    Breakend b = bnd("chrA", 1, 0, randomBases(20, 1));
    // The support threshold is inclusive: with min_support 3, a support of 2 is refused and 3 is
    // admitted. The refused try leaves no entry behind, or the second admit would fail on the
    // equal key.
    b.support = 2;
    EXPECT_FALSE(r->admit(b));
    b.support = 3;
    EXPECT_TRUE(r->admit(b));
    // Position 2 gives this breakend a key of its own, so its 19 bases are the reason for the
    // refusal; 20 bases passed just above.
    EXPECT_FALSE(r->admit(bnd("chrA", 2, 0, randomBases(19, 1))));
    EXPECT_FALSE(r->admit(bnd("chrA", 1, 0, randomBases(30, 2)))) << "an equal key is kept, the new one dropped";
    // The haplotype is not part of the key: the breakend refused above differed from the stored
    // one in its bases alone, and the stored bases are still the first ones.
    EXPECT_EQ(r->getBreakends().begin()->first.hap, randomBases(20, 1));
}

// ---- matching ----

TEST_F(RiftjoinTest, PairsNeedTheWholeDiagonalToAgreeOverMinMatchBases) {
    const std::string x = randomBases(30, 11);
    struct Case {
        size_t agreeing;
        const char* minMatch;
        bool paired;
    } cases[] = {{20, "20", true}, {19, "20", false}, {19, "19", true}, {30, "20", true}};
    for (const Case& c : cases) {
        auto r = make({"-v", "in.vcf.gz", "--min_match", c.minMatch, "out.vcf.gz"});
        ASSERT_TRUE(r->admit(bnd("chrA", 10, 0, x)));
        ASSERT_TRUE(r->admit(bnd("chrB", 10, 0, rc(x.substr(0, c.agreeing)) + randomBases(11, 3))));
        r->solve();
        ASSERT_EQ(chosen(*r).size(), c.paired ? 1u : 0u) << c.agreeing << " bases, min_match " << c.minMatch;
        if (c.paired) {
            EXPECT_EQ(r->getAdjacencies()[0].overlap, (int)c.agreeing);
        }
    }
}

TEST_F(RiftjoinTest, OneDifferenceAnywhereInTheOverlapPreventsThePair) {
    const std::string x = randomBases(40, 5);
    // Index 0 of y faces the last base of x, and index 39 the first. A difference at either end
    // still leaves 39 matching bases in a row, well above the default min_match, yet no pair may
    // form: the run has to fill the overlap.
    for (size_t at : {0, 1, 10, 19, 20, 21, 30, 39}) {
        std::string y = rc(x);
        // The replacement differs from the old base in every case: A becomes C, and the other
        // three become A.
        y[at] = y[at] == 'A' ? 'C' : 'A';
        auto r = make({"-v", "in.vcf.gz", "out.vcf.gz"});
        ASSERT_TRUE(r->admit(bnd("chrA", 10, 0, x)));
        ASSERT_TRUE(r->admit(bnd("chrB", 10, 0, y)));
        r->solve();
        EXPECT_TRUE(r->getAdjacencies().empty()) << "difference at " << at;
    }
    // The control: the same two haplotypes without a difference do pair, so the empty results
    // above come from the changed base.
    auto r = make({"-v", "in.vcf.gz", "out.vcf.gz"});
    r->admit(bnd("chrA", 10, 0, x));
    r->admit(bnd("chrB", 10, 0, rc(x)));
    r->solve();
    EXPECT_EQ(chosen(*r), std::vector<std::string>{"chrA:10-chrB:10"});
}

TEST_F(RiftjoinTest, LongestOverlapWinsAndTiesGoByMapOrder) {
    const std::string x = randomBases(40, 9);
    struct Case {
        std::string thirdHap;
        uint32_t secondPos, thirdPos;
        std::string winner;
    } cases[] = {
        {rc(x.substr(0, 30)) + randomBases(10, 4), 100, 50, "chrA:10-chrB:100"},  // 40 beats 30
        {rc(x), 100, 200, "chrA:10-chrB:100"},                                  // tie: the second sorts first
        {rc(x), 100, 50, "chrA:10-chrB:50"},
    };
    // chrA:10 fits both chrB breakends but can be mated only once. In the first case the shorter
    // match sits at 50, ahead of 100 in the map, so length has to outrank order for 100 to win.
    for (const Case& c : cases) {
        auto r = make({"-v", "in.vcf.gz", "out.vcf.gz"});
        r->admit(bnd("chrA", 10, 0, x));
        r->admit(bnd("chrB", c.secondPos, 0, rc(x)));
        r->admit(bnd("chrB", c.thirdPos, 0, c.thirdHap));
        r->solve();
        EXPECT_EQ(chosen(*r), std::vector<std::string>{c.winner});
        // The losing candidate stays in the list; only the choice passes it over.
        EXPECT_EQ(r->getAdjacencies().size(), 2u);
    }
}

// Side 1 at 100 keeps the sequence up to 100, and side 0 at 101 carries on from 101, so joining
// them gives back the plain reference. At 102 the base 101 is skipped, at 99 two bases are
// repeated, and with side 0 at both ends the strands are turned, so these three are real junctions
// and stay.
TEST_F(RiftjoinTest, APairThatOnlyRejoinsOnePointOfTheReferenceIsDropped) {
    const std::string x = randomBases(40, 21);
    struct Case {
        uint32_t pos2;
        int side1;
        bool kept;
    } cases[] = {{101, 1, false}, {102, 1, true}, {101, 0, true}, {99, 1, true}};
    for (const Case& c : cases) {
        auto r = make({"-v", "in.vcf.gz", "out.vcf.gz"});
        r->admit(bnd("chrB", 100, c.side1, x));
        r->admit(bnd("chrB", c.pos2, 0, rc(x)));
        r->solve();
        EXPECT_EQ(r->getAdjacencies().size(), c.kept ? 1u : 0u) << c.pos2 << " side " << c.side1;
    }
}

TEST_F(RiftjoinTest, ChunkedSolvingOnThePoolEqualsOneChunk) {
    // 150 pairs and 60 decoys: more than one chunk of 100.
    std::vector<Breakend> all;
    // The first haplotype lacks the first 5 of the 45 bases of x and has 3 unrelated ones at its
    // end, so each pair overlaps by 40 bases without the two haplotypes being exact mirror images.
    // The steps of 3 and 2 keep the positions, and so the keys, distinct.
    for (unsigned i = 0; i < 150; ++i) {
        const std::string x = randomBases(45, 1000 + i);
        all.push_back(bnd("chrB", i * 3, 0, x.substr(5) + randomBases(3, i)));
        all.push_back(bnd("chrD", i * 2, 1, rc(x)));
    }
    for (unsigned i = 0; i < 60; ++i) all.push_back(bnd("chrA", i, 0, randomBases(40, 5000 + i)));
    // Writes out every adjacency in list order, the unchosen ones included. Comparing these texts
    // therefore also checks that chunks finishing in a different order do not reorder the list.
    auto dump = [](const Riftjoin& r) {
        std::string s;
        for (const Adjacency& a : r.getAdjacencies())
            s += std::to_string(a.overlap) + " " + std::to_string(a.extension) + " " + a.first->chrom +
                 std::to_string(a.first->pos) + " " + a.second->chrom + std::to_string(a.second->pos) + "\n";
        return s;
    };
    auto one = make({"-v", "in.vcf.gz", "out.vcf.gz"});
    for (const Breakend& b : all) one->admit(b);
    one->solve();
    thread_coop pool;
    pool.start_workers(4);
    // The pool is picked up through the context, so `one` has to be solved before this line to
    // count as the run without these workers.
    ctx.pool = &pool;
    auto chunked = make({"-v", "in.vcf.gz", "out.vcf.gz"});
    for (const Breakend& b : all) chunked->admit(b);
    chunked->solve();
    pool.shutdown();
    // The pool is a local variable and ctx belongs to the fixture, so the pointer is cleared
    // before it can outlive the pool.
    ctx.pool = nullptr;
    EXPECT_EQ(chosen(*one).size(), 150u);
    EXPECT_EQ(dump(*one), dump(*chunked));
    EXPECT_EQ(chosen(*one), chosen(*chunked));
}

// ---- shifts and mate texts ----

TEST(RiftjoinCigarShift, WalksTheCigarBeyondTheBreakend) {
    struct Case {
        int side;
        const char* cigar;
        int n;
        int shift;
    } cases[] = {
        {0, "", 5, 0},
        {0, "abc", 5, 0},
        {0, "5M", 3, 0},  // only the first element: nothing beyond it
        {0, "10S30M", 5, 5},
        {0, "10S3M2I20M", 5, 3},
        {0, "10S3M4D20M", 5, 9},
        {0, "10S3=2X20M", 4, 4},
        {0, "10S3N20M", 2, 5},
        {0, "10S5M", 8, 5},  // the walk ends before n is used up
        {1, "30M10S", 5, -5},
        {1, "20M2D3M10S", 5, -7},
        {1, "20M2I3M10S", 4, -3},
        {1, "", 5, 0},
    };
    for (const Case& c : cases) {
        Breakend b;
        b.side = c.side;
        b.cigar = c.cigar;
        EXPECT_EQ(Riftjoin::cigarShift(b, c.n), c.shift) << c.side << " " << c.cigar << " " << c.n;
    }
}

TEST(RiftjoinMateText, BothSidesAndAllThreeExtensionBranches) {
    Breakend self;  // side 0, inserted "ACG" before reference base T
    self.chrom = "chrA";
    self.pos = 9;
    self.side = 0;
    self.allele = ".ACGT";
    self.hap = "ACGCCTTAAG";
    Breakend mate;  // side 1, inserted "TTAC"
    mate.chrom = "chrB";
    mate.pos = 99;
    mate.side = 1;
    mate.allele = "GTTAC.";
    mate.hap = "GTAAGGCCAT";
    struct Case {
        int extension;
        std::string selfText, mateText;
    } cases[] = {
        {2, "]chrB:104]C", "C[chrA:8["},
        {0, "]chrB:104]C", "C[chrA:8["},
        {-2, "]chrB:104]CGC", "CTT[chrA:8["},                // within the inserted part
        {-5, "]chrB:104]ATGGCCTTACGC", "CTTACGCCTTAAG[chrA:8["},  // reaching into the mate's haplotype
    };
    // The position is the mate's 1-based place plus the mate's shift: 99 + 1 + 4 = 104 and 9 + 1 -
    // 2 = 8. The anchor base is the haplotype's first base after the insertion, so self shows C
    // although its allele ends in T. Extension -2 adds the two inserted bases next to the anchor,
    // CG for self and TT for the mate.
    for (const Case& c : cases) {
        Adjacency a;
        a.extension = c.extension;
        a.shift1 = -2;
        a.shift2 = 4;
        a.first = &self;
        a.second = &mate;
        // With extension -5 the text needs more than self's three inserted bases. In front of ACG
        // it puts ATGGCCTT, the reverse complement of the mate's haplotype without its first two
        // bases.
        EXPECT_EQ(Riftjoin::mateText(self, a), c.selfText) << c.extension;
        EXPECT_EQ(Riftjoin::mateText(mate, a), c.mateText) << c.extension;
    }
}

// ---- whole files ----

class RiftjoinFileTest : public RiftjoinTest {
protected:
    void SetUp() override {
        // Overriding SetUp hides the base version, so it has to be called here; otherwise ctx
        // would have no reference.
        RiftjoinTest::SetUp();
        for (const char* t : {"bgzip", "tabix", "bcftools"}) ASSERT_TRUE(testsupport::toolPresent(t));
    }

    std::string vcf(const std::string& name, const std::string& body,
                    const std::string& contigs = "##contig=<ID=chrA,length=250>\n##contig=<ID=chrB,length=1000>\n") {
        // bgzip -f and tabix -f overwrite what is there, so a loop can reuse one file name. The
        // body has to be sorted by position within each contig, or tabix refuses to index it.
        const std::string path = dir / name;
        testsupport::writeFile(path, "##fileformat=VCFv4.2\n" + contigs +
                                         "##INFO=<ID=BNDHAP,Number=A,Type=String,Description=\"hap\">\n"
                                         "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"old\">\n"
                                         "##INFO=<ID=BNDOVL,Number=A,Type=Integer,Description=\"old\">\n"
                                         "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"depth\">\n"
                                         "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"GT\">\n"
                                         "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"AD\">\n"
                                         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n" +
                                         body);
        int st = 0;
        run("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz", &st);
        // An ASSERT would not compile here, as gtest allows it only in functions that return void.
        EXPECT_EQ(st, 0);
        return path + ".gz";
    }

    // Runs load, solve and save; the output's records as bcftools prints them.
    std::string riftjoin(const std::string& in, std::vector<std::string> extra = {}) {
        out = dir / "out.vcf.gz";
        std::vector<std::string> args{"-v", in};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out);
        // The object is kept after the run so that tests can look at its breakends and
        // adjacencies. The output can be read only once close has returned.
        last = make(args);
        last->open();
        last->close();
        int st = 0;
        const std::string text = run("bcftools view -H " + out + " 2>&1", &st);
        EXPECT_EQ(st, 0) << text;
        return text;
    }

    testsupport::TempDir dir{"riftjoin"};
    std::string out;
    // As a member of the derived fixture this is destroyed before ctx and ref in the base, which
    // it was built on.
    std::unique_ptr<Riftjoin> last;
};

// A lone "." as ALT is no breakend although it begins with a dot. The two real ones cannot pair:
// the haplotype of the "A." record is reversed on loading, so both hold x and neither is the
// other's complement.
TEST_F(RiftjoinFileTest, OnlyAllelesBeginningOrEndingWithADotAreBreakends) {
    const std::string x = randomBases(40, 3);
    const std::string in = vcf("kinds.vcf",
                               "chrA\t5\t.\tA\t.\t.\t.\tBNDHAP=" + x + "\tGT:AD\t0/1:1,5\t0/1:1,5\n"
                               "chrA\t6\t.\tA\tC\t.\t.\tBNDHAP=" + x + "\tGT:AD\t0/1:1,5\t0/1:1,5\n"
                               "chrA\t7\t.\tA\t<INS>\t.\t.\tBNDHAP=" + x + "\tGT:AD\t0/1:1,5\t0/1:1,5\n"
                               "chrA\t8\t.\tA\t.A\t.\t.\tBNDHAP=" + x + "\tGT:AD\t0/1:1,5\t0/1:1,5\n"
                               "chrA\t9\t.\tA\tA.\t.\t.\tBNDHAP=" + rc(x) + "\tGT:AD\t0/1:1,5\t0/1:1,5\n");
    const std::string text = riftjoin(in);
    ASSERT_EQ(last->getBreakends().size(), 2u);
    // Positions are 0-based inside the map: POS 8 of the file is 7 here.
    EXPECT_EQ(last->getBreakends().begin()->first.pos, 7u);
    EXPECT_EQ(text, run("bcftools view -H " + in)) << "nothing solved: the records come back unchanged";
}

TEST_F(RiftjoinFileTest, SupportIsTheSumOfEverySamplesAlleleDepthMinusOne) {
    const std::string x = randomBases(40, 8);
    struct Case {
        std::string s1, s2;
        bool kept;
    } cases[] = {
        {"0/1:9,2", "0/0:9,0", false},  // totals min_support (2): dropped
        {"0/1:9,2", "0/0:9,1", true},
        {"0/1:9,1", "0/1:9,2", true},
        {"0/1:9,.", "0/1:9,3", true},
        {"0/1:9", "0/1:9", false},
        {"0/1", "0/1", false},
    };
    // The default threshold of 2 needs three supporting reads in total: 2 + 0 - 1 = 1 is dropped,
    // 2 + 1 - 1 = 2 is kept. A missing value adds nothing, so "." with 3 also gives 2. An AD too
    // short for the allele, or no AD at all, gives no support.
    for (const Case& c : cases) {
        const std::string in = vcf("ad.vcf", "chrA\t8\t.\tA\t.A\t.\t.\tBNDHAP=" + x + "\tGT:AD\t" + c.s1 + "\t" + c.s2 + "\n");
        riftjoin(in);
        EXPECT_EQ(last->getBreakends().size(), c.kept ? 1u : 0u) << c.s1 << " " << c.s2;
    }
}

TEST_F(RiftjoinFileTest, HaplotypeCigarAndSupportComeFromTheirAlleleIndex) {
    const std::string x = randomBases(30, 12), y = randomBases(30, 13);
    const std::string in = vcf("index.vcf", "chrA\t8\t.\tA\tC,GT.,.TTA\t.\t.\tDP=3;BNDHAP=zzz,"
                                            + x + "|5M2I23M," + y + "\tGT:AD\t0/1:9,1,2,3\t0/1:0,0,1,4\n");
    riftjoin(in);
    ASSERT_EQ(last->getBreakends().size(), 2u);
    // Both breakends come from one record and share contig and position; the map puts the second
    // allele's before the third's.
    auto it = last->getBreakends().begin();
    const Breakend& a = it->first;
    const Breakend& b = (++it)->first;
    EXPECT_EQ(a.altIndex, 1);
    EXPECT_EQ(a.side, 1);
    // Loading turns each haplotype so that it begins with the inserted bases. On side 1 the
    // inserted T follows x and the whole is reverse complemented; on side 0 the inserted TT simply
    // goes in front of y.
    EXPECT_EQ(a.hap, rc(x + "T"));
    EXPECT_EQ(a.cigar, "5M2I23M");
    // AD starts with the reference depth, so the allele at altIndex 1 reads the third value: 2 + 1
    // - 1 = 2. For altIndex 2 it is the fourth: 3 + 4 - 1 = 6.
    EXPECT_EQ(a.support, 2);
    EXPECT_EQ(b.altIndex, 2);
    EXPECT_EQ(b.side, 0);
    EXPECT_EQ(b.hap, "TT" + y);
    EXPECT_EQ(b.cigar, "");
    EXPECT_EQ(b.support, 6);
}

TEST_F(RiftjoinFileTest, SolvedRecordsGetMateTextsCiposAndBndovl) {
    const std::string x = randomBases(40, 31), q = randomBases(40, 32);
    // chrA:21 (second allele, haplotype x) pairs with chrB:501 (haplotype rc(x)); the first allele
    // of chrA:21 stays single. The old CIPOS and BNDOVL of chrA:21 are replaced, not repeated.
    const std::string in = vcf(
        "solved.vcf",
        "chrA\t11\tsnp\tC\tG\t50\tPASS\tDP=3\tGT:AD\t0/1:3,5\t0/1:3,5\n"
        "chrA\t21\tbnd1\tG\t.G,G.\t60\tPASS\tCIPOS=-9,9;BNDOVL=7,7;BNDHAP=" + q + "," + rc(x) +
            "|10M30S\tGT:AD\t0/1:3,5,5\t0/1:3,5,5\n"
        "chrB\t501\tbnd2\tT\t.T\t70\tPASS\tBNDHAP=" + rc(x) + "|10S30M\tGT:AD\t0/1:3,5\t0/1:3,5\n");
    const auto input = testsupport::splitLines(run("bcftools view -H " + in));
    const std::string got = riftjoin(in);
    const auto lines = testsupport::splitLines(got);
    ASSERT_EQ(lines.size(), 3u) << got;
    EXPECT_EQ(lines[0], input[0]);
    ASSERT_EQ(last->getAdjacencies().size(), 1u);
    const Adjacency& a = last->getAdjacencies()[0];
    EXPECT_EQ(a.overlap, 40);
    EXPECT_EQ(a.extension, 40);
    EXPECT_EQ(a.shift1, -10);  // chrA:21, side 1: the 10 aligned bases before its clip
    EXPECT_EQ(a.shift2, 30);
    // The mate's POS 501 plus its shift of 30 gives 531. CIPOS runs from this record's own shift
    // to 0, as side 1 shifts to the left. BNDOVL has one value for each ALT, 0 for the allele that
    // stayed single. The new fields follow the ones that were kept.
    EXPECT_EQ(lines[1], "chrA\t21\tbnd1\tG\t.G," + rc(x.substr(0, 1)) + "[chrB:531[\t60\tPASS\tBNDHAP=" + q + "," +
                            rc(x) + "|10M30S;CIPOS=-10,0;BNDOVL=0,40\tGT:AD\t0/1:3,5,5\t0/1:3,5,5");
    // The mirror image: 21 - 10 = 11 for the mate, and CIPOS from 0 to 30, since side 0 shifts to
    // the right.
    EXPECT_EQ(lines[2], "chrB\t501\tbnd2\tT\t]chrA:11]" + rc(x).substr(0, 1) + "\t70\tPASS\tBNDHAP=" + rc(x) +
                            "|10S30M;CIPOS=0,30;BNDOVL=40\tGT:AD\t0/1:3,5\t0/1:3,5");
    const std::string header = run("bcftools view -h " + out);
    EXPECT_NE(header.find("##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for "
                          "imprecise variants\">"),
              std::string::npos);
    EXPECT_NE(header.find("##INFO=<ID=BNDOVL,Number=A,Type=Integer,Description=\"Overlapped bases between breakend "
                          "mates\">"),
              std::string::npos);
    int st = 0;
    // The order of the redirections sends bcftools' messages to the pipe and drops the records, so
    // an empty text means it had nothing to complain about.
    const std::string check = run("bcftools view " + out + " 2>&1 >/dev/null", &st);
    EXPECT_EQ(check, "");
    EXPECT_EQ(run("tabix " + out + " chrB:501-501 | cut -f3"), "bnd2\n");
}

TEST_F(RiftjoinFileTest, AMatePositionBeforeTheContigStartLeavesThePairUnsolved) {
    const std::string x = randomBases(40, 41);
    // The chrA breakend's cigar shifts its junction 10 bases left of POS: at POS 21 that is
    // position 11, at POS 5 it would be before the contig's first base.
    for (int pos : {21, 5}) {
        const std::string in = vcf("early.vcf", "chrA\t" + std::to_string(pos) + "\t.\tG\tG.\t.\t.\tBNDHAP=" + rc(x) +
                                                    "|10M30S\tGT:AD\t0/1:3,5\t0/1:3,5\n"
                                                    "chrB\t501\t.\tT\t.T\t.\t.\tBNDHAP=" + rc(x) +
                                                    "|10S30M\tGT:AD\t0/1:3,5\t0/1:3,5\n");
        const std::string got = riftjoin(in);
        if (pos == 21) {
            EXPECT_NE(got.find("]chrA:11]"), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, run("bcftools view -H " + in));
            EXPECT_EQ(got.find("chrA:-"), std::string::npos);
            // 4294 is how a small negative number begins once it has wrapped round in 32 unsigned
            // bits, for example 4294967291 for -5.
            EXPECT_EQ(got.find("chrA:4294"), std::string::npos);
        }
    }
}

TEST_F(RiftjoinFileTest, ALongContigNameIsWrittenWholeInTheMateText) {
    const std::string name(300, 'n'), x = randomBases(40, 51);
    // The mate's contig must be the reference's too.
    testsupport::writeFile(dir / "long.fa", ">chrA\n" + std::string(250, 'A') + "\n>" + name + "\n" +
                                                std::string(1000, 'C') + "\n");
    // The index is written by hand: name, length, offset of the first base, bases per line, bytes
    // per line. The second offset skips ">chrA" and its newline (6), 250 bases and a newline
    // (251), and the long name with ">" and newline (302), which makes 559.
    testsupport::writeFile(dir / "long.fa.fai", "chrA\t250\t6\t250\t251\n" + name + "\t1000\t" +
                                                    std::to_string(6 + 251 + name.size() + 2) + "\t1000\t1001\n");
    ref = std::make_unique<FAHandle>((dir / "long.fa").c_str());
    // The assignment above freed the handle made in SetUp, so the context must be pointed at the
    // new one before riftjoin builds its object.
    ctx.reference = ref.get();
    const std::string in = vcf("long.vcf",
                               "chrA\t21\t.\tG\tG.\t.\t.\tBNDHAP=" + rc(x) + "\tGT:AD\t0/1:3,5\t0/1:3,5\n" + name +
                                   "\t501\t.\tT\t.T\t.\t.\tBNDHAP=" + rc(x) + "\tGT:AD\t0/1:3,5\t0/1:3,5\n",
                               "##contig=<ID=chrA,length=250>\n##contig=<ID=" + name + ",length=1000>\n");
    const std::string got = riftjoin(in);
    // Neither record has a cigar, so both shifts are 0 and the texts name the plain POS values,
    // 501 and 21.
    EXPECT_NE(got.find("\t" + rc(x.substr(0, 1)) + "[" + name + ":501[\t"), std::string::npos) << got;
    EXPECT_NE(got.find("\t]chrA:21]" + rc(x).substr(0, 1) + "\t"), std::string::npos) << got;
}

// A solved pair whose mate text would name a contig the reference lacks, or a place past the end
// of the mate's contig, is refused naming the record and the mate; nothing is written.
TEST_F(RiftjoinFileTest, AMateOffTheReferenceIsRefused) {
    const std::string x = randomBases(40, 31);
    const struct {
        std::string contigs, mateContig;
        int matePos;
        std::string message;
    } cases[] = {
        {"##contig=<ID=chrA,length=250>\n##contig=<ID=chrZ,length=1000>\n", "chrZ", 501,
         "Riftjoin: the breakend mate of record chrA:21 (ID b1) is at chrZ:531, on a contig the reference does not "
         "have"},
        // chrB has 1000 bases: its breakend at 981 shifted 30 bases on lies at 1011.
        {"##contig=<ID=chrA,length=250>\n##contig=<ID=chrB,length=1000>\n", "chrB", 981,
         "Riftjoin: the breakend mate of record chrA:21 (ID b1) is at chrB:1011, past the end of contig chrB (1000 "
         "bases in the reference)"},
    };
    for (const auto& c : cases) {
        const std::string in = vcf("off.vcf",
                                   "chrA\t21\tb1\tG\tG.\t.\t.\tBNDHAP=" + rc(x) + "|10M30S\tGT:AD\t0/1:3,5\t0/1:3,5\n" +
                                       c.mateContig + "\t" + std::to_string(c.matePos) + "\tb2\tT\t.T\t.\t.\tBNDHAP=" +
                                       rc(x) + "|10S30M\tGT:AD\t0/1:3,5\t0/1:3,5\n",
                                   c.contigs);
        out = dir / "out.vcf.gz";
        last = make({"-v", in, out});
        // Opening has to succeed: the refusal is expected from close, the step that would write
        // the mate texts.
        last->open();
        try {
            last->close();
            ADD_FAILURE() << c.mateContig << ": not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Error: " + c.message);
        }
        EXPECT_FALSE(std::filesystem::exists(out));
        // No index may be left behind either, as it would describe an output that does not exist.
        EXPECT_FALSE(std::filesystem::exists(out + ".tbi"));
    }
}

TEST_F(RiftjoinFileTest, SitesOnlyRecordsAndEmptyInfoStayWellFormed) {
    const std::string x = randomBases(40, 61);
    const std::string path = dir / "sites.vcf";
    testsupport::writeFile(path, "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=250>\n"
                                 "##INFO=<ID=BNDHAP,Number=A,Type=String,Description=\"hap\">\n"
                                 "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                 "chrA\t21\t.\tG\tG.\t.\t.\tBNDHAP=" + rc(x) + "\n"
                                 "chrA\t30\t.\tG\tC\t.\t.\t.\n"
                                 "chrA\t41\t.\tT\t.T\t.\t.\tBNDHAP=" + rc(x) + "\n");
    run("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz");
    // Without samples no breakend has support; the records come back with their eight columns.
    const std::string got = riftjoin(path + ".gz", {"--min_support", "0"});
    // The two haplotypes are full complements and would pair if admitted. Even a min_support of 0
    // lets neither in when there are no samples to count reads from.
    EXPECT_TRUE(last->getBreakends().empty());
    EXPECT_EQ(got, run("bcftools view -H " + path + ".gz"));
    EXPECT_EQ(run("bcftools view " + out + " 2>&1 >/dev/null"), "");
}

}  // namespace
