// The multi-k-mer assembler: downsampling, no-call cleaning, parameter estimation, the graph
// stage and whole assemblies of small regions.
#include "algo/assembler/multi_kmer_assembler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/graph_test_util.h"
#include "algo/assembler/kmer_graph_cleanup.h"
#include "algo/assembler/kmer_path_conversion.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"

namespace {

// Like a plain read but with a CIGAR, which lives inside this object. read->cigar points at it, so
// a TestRead must stay where it was built; the helpers below keep each one behind a unique_ptr.
struct TestRead {
    std::string bases;
    std::vector<uint8_t> quals;
    std::string name;
    uint32_t cigar[1];
    std::unique_ptr<Read> read = std::make_unique<Read>();

    TestRead(std::string b, uint8_t q, std::string n, int start) : bases(std::move(b)), name(std::move(n)) {
        quals.assign(bases.size(), q);
        // BAM packing: the length sits above the low four bits and the operation code for M is 0,
        // so 40 bases give 640.
        cigar[0] = static_cast<uint32_t>(bases.size()) << 4;  // all M
        read->bases = bases.c_str();
        read->quals = quals.data();
        read->length = static_cast<int>(bases.size());
        read->name = name.c_str();
        read->start = start;
        read->end = start + read->length;
        read->cigar = cigar;
        read->nCigar = 1;
    }
    ReadClip clip() const { return ReadClip{read.get(), 0, read->length, read->start, read->end}; }
};

// Numbers the reads by input order, so a test can tell from the names alone which clips survived
// and in what order.
std::string readName(size_t i) {
    char b[32];
    snprintf(b, sizeof b, "r%zu", i);
    return b;
}

// One read per start, all of the same length. Read i is named after its index in starts, not its
// position.
std::vector<std::unique_ptr<TestRead>> readsAt(const std::vector<int>& starts, int len) {
    std::vector<std::unique_ptr<TestRead>> r;
    for (size_t i = 0; i < starts.size(); ++i)
        r.push_back(std::make_unique<TestRead>(std::string(static_cast<size_t>(len), 'A'), 30, readName(i),
                                               starts[i]));
    return r;
}

std::vector<std::string> names(const std::vector<ReadClip>& c) {
    std::vector<std::string> n;
    for (const ReadClip& x : c) n.push_back(x.read->name);
    return n;
}

TEST(ResampleReadClips, ShallowInputIsKeptInOrder) {
    auto reads = readsAt({5, 0, 3, 3}, 50);
    std::vector<ReadClip> in;
    for (auto& r : reads) in.push_back(r->clip());
    // Starts with a clip already in out: the result must replace it, not follow it. The empty
    // input further down must likewise clear what the first call left.
    std::vector<ReadClip> out{in[0]};
    resampleReadClips(in, out, 100, 2);  // target 2 * 150 / 50 = 6 >= 4
    EXPECT_EQ(names(out), names(in));
    resampleReadClips({}, out, 100, 2);
    EXPECT_TRUE(out.empty());
}

TEST(ResampleReadClips, DeepInputIsLevelledAndTheSameEveryRun) {
    // 10 bins (span 5 + length 5); coverage 10 -> target 20. Bins 0 and 1 hold 30 and 3 clips.
    std::vector<int> starts(30, 100);
    // These three become r30 to r32, behind the thirty deep reads r0 to r29.
    for (int i = 0; i < 3; ++i) starts.push_back(101);
    auto reads = readsAt(starts, 5);
    std::vector<ReadClip> in;
    for (auto& r : reads) in.push_back(r->clip());
    std::vector<ReadClip> a, b;
    // Two runs on the same input must choose the same clips, so any random choice inside has to
    // start from the same state each time.
    resampleReadClips(in, a, 5, 10);
    resampleReadClips(in, b, 5, 10);
    EXPECT_EQ(names(a), names(b));
    // Sizes 0 x 8, 3, 30: the eight empty bins and the bin of 3 leave 17 for the deep bin.
    ASSERT_EQ(a.size(), 20u);
    // Of the 20 clips wanted, the bin of 3 is taken whole, which leaves 20 - 3 = 17 of the 30
    // clips at position 100.
    int deep = 0;
    for (const ReadClip& c : a) deep += c.read->start == 100;
    EXPECT_EQ(deep, 17);
    // The shallow bin comes after the deep one, whole and in order.
    EXPECT_EQ(names(a).back(), "r32");
}

TEST(ResampleReadClips, FewerClipsWantedThanBinsStillKeepsSome) {
    // 300 bins, coverage 1 -> target 2: the plain levelling caps every bin at 0.
    std::vector<int> starts(40, 0);
    auto reads = readsAt(starts, 150);
    std::vector<ReadClip> in;
    for (auto& r : reads) in.push_back(r->clip());
    std::vector<ReadClip> out;
    // 1 * 300 / 150 gives a target of 2. Shared over 300 bins in whole numbers that is 0 each, yet
    // both wanted clips must come out.
    resampleReadClips(in, out, 150, 1);
    EXPECT_EQ(out.size(), 2u);
}

TEST(MultiKmerAddReads, NoCallCleaningZeroesMismatchesAtInactivePositions) {
    const std::string ref = asmtest::randomBases(3, 60);
    // The read covers reference offsets 10-50, so read offset i is reference offset 10 + i and its
    // start is 1010.
    std::string alt = ref.substr(10, 40);
    alt[10] = alt[10] == 'A' ? 'C' : 'A';  // reference position 20
    alt[30] = alt[30] == 'A' ? 'C' : 'A';  // reference position 40
    TestRead r(alt, 30, "r", 1010);
    Haplotype h(ref.data(), 60);
    h.loc = {1000, 1060, "c"};
    h.isRef = true;
    std::vector<double> activity(60, 100.0);
    activity[40] = 50.0;  // an active position keeps its mismatch
    for (bool clean : {false, true}) {
        SCOPED_TRACE(clean);
        MultiKmerAssembler mk(10);
        mk.cleanNoCallBases = clean;
        // Activity above the threshold marks a position as inactive: 100 is over 90 and its
        // mismatch is zeroed, while the 50 at offset 40 is under 90 and its mismatch stays.
        mk.noCallActivityThreshold = clean ? 90.0 : 0.0;
        auto list = mk.addReads({r.clip()}, h, {}, nullptr, 5, activity);
        ASSERT_GE(list->sequences.size(), 2u);
        if (!clean) {
            // The reference and the uncut read: without cleaning, a mismatch does not split a
            // segment.
            EXPECT_EQ(list->sequences.size(), 2u);
        } else {
            // The reference plus the read's pieces 0-10 and 11-40. The mismatch at read offset 30
            // lies inside the second piece.
            ASSERT_EQ(list->sequences.size(), 3u);  // split at read offset 10 only
            EXPECT_EQ(list->sequences[1].stop, 10);
            EXPECT_EQ(list->sequences[2].start, 11);
            EXPECT_EQ(list->sequences[2].stop, 40);
        }
    }
    EXPECT_EQ(r.quals[10], 30);  // the read's own qualities are left alone
}

TEST(MultiKmerEstimate, WorkedValues) {
    struct Case {
        // expectK and expectPrune are what estimateParameters must leave in minKmerSize and
        // pruneFactor. The fourth row runs into its limit of 15; the last raises the limit to 100
        // and shows an uncapped 61.
        int minDp, L;
        double af;
        int maxPrune, expectK, expectPrune;
    };
    // Expected values from an independent evaluation of the same formulas.
    for (const Case& c : {Case{200, 100, 0.25, 15, 50, 2}, Case{200, 100, 0.5, 15, 60, 9},
                          Case{300, 60, 0.5, 15, 40, 14}, Case{400, 100, 0.5, 15, 60, 15},
                          Case{600, 100, 0.5, 100, 60, 61}}) {
        SCOPED_TRACE(std::to_string(c.minDp) + " " + std::to_string(c.L) + " " + std::to_string(c.af));
        MultiKmerAssembler mk(10);
        MultiKmerAssembler::Param p;
        p.alleleFraction = c.af;
        p.pValue = 1e-9;
        // Param does not derive this when filled by hand, so it has to match pValue: log10(1e-9) =
        // -9.
        p.log10PValue = -9;
        p.zThreshold = 6.0;
        // The parameters, depth and prune limit must all be set before estimateParameters, which
        // replaces the 10 given to the constructor.
        mk.setParam(p, c.minDp);
        mk.maxPruneFactor = c.maxPrune;
        mk.estimateParameters(c.L);
        EXPECT_EQ(mk.minKmerSize, c.expectK);
        EXPECT_EQ(mk.pruneFactor, c.expectPrune);
    }
}

TEST(MultiKmerEstimate, PValueOfOneOrMoreEnds) {
    // The logarithm is 0 for 1.0 and positive for 2.0. The search must still finish, with the
    // prune factor at its limit.
    for (double pv : {1.0, 2.0}) {
        MultiKmerAssembler mk(10);
        MultiKmerAssembler::Param p;
        p.alleleFraction = 0.2;
        p.pValue = pv;
        p.log10PValue = std::log10(pv);
        mk.setParam(p, 50);
        mk.estimateParameters(100);
        EXPECT_EQ(mk.minKmerSize, 60);
        EXPECT_EQ(mk.pruneFactor, mk.maxPruneFactor);
    }
}

// ---- whole assemblies ----

struct Region {
    std::string ref;
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
    Haplotype hap;

    // hap is filled in only after ref holds the text, and hap.bases points into that member. A
    // Region therefore has to stay in place while hap is in use.
    explicit Region(std::string r) : ref(std::move(r)), hap(nullptr, 0) {
        hap.bases = ref.c_str();
        hap.len = static_cast<int>(ref.size());
        hap.loc = {1000, 1000 + hap.len, "c"};
        hap.isRef = true;
        hap.cigar = {cigarElem(hap.len, OP_M)};
    }
    // Reads of length len every step bases over text (placed as if on the reference).
    void tile(const std::string& text, int len, int step, int depth) {
        // Layer d starts at offset d % step, so successive layers are shifted by one base. With
        // step 3 and depth 3 a read starts at every offset that leaves room for it.
        for (int d = 0; d < depth; ++d)
            for (int s = d % step; s + len <= static_cast<int>(text.size()); s += step)
                reads.push_back(std::make_unique<TestRead>(text.substr(static_cast<size_t>(s), static_cast<size_t>(len)),
                                                           30, readName(reads.size()), 1000 + s));
    }
    std::unique_ptr<GRAPH::ReadSequenceList> list(MultiKmerAssembler& mk) {
        // Rebuilt on each call, so the same Region can be listed again without doubling its clips.
        // The activity vector has one entry per reference base, all zero here.
        clips.clear();
        for (auto& r : reads) clips.push_back(r->clip());
        return mk.addReads(clips, hap, {}, nullptr, mk.minKmerSize, std::vector<double>(ref.size(), 0.0));
    }
};

TEST(MultiKmerAssembly, HeterozygousSnpAndDeletion) {
    const std::string ref = asmtest::randomBases(11, 300);
    std::string snp = ref;
    snp[150] = snp[150] == 'A' ? 'G' : 'A';
    const std::string del = ref.substr(0, 100) + ref.substr(103);
    for (bool iterative : {false, true}) {
        SCOPED_TRACE(iterative);
        Region r(ref);
        // The three sequences are tiled equally deep, each with 60-base reads every 7 bases in two
        // layers.
        r.tile(ref, 60, 7, 2);
        r.tile(snp, 60, 7, 2);
        r.tile(del, 60, 7, 2);
        MultiKmerAssembler mk(15);
        mk.useIterativeCigar = iterative;
        auto list = r.list(mk);
        AssemblyResultSet out;
        mk.runLocalAssembly(list.get(), r.hap, out);
        ASSERT_NE(out.refHaplotype, nullptr);
        EXPECT_EQ(out.haplotypes[0].get(), out.refHaplotype);
        bool sawSnp = false, sawDel = false;
        for (const auto& h : out.haplotypes) {
            // The CIGAR must consume exactly the haplotype's own bases, whichever way it was
            // computed.
            EXPECT_EQ(getReadLength(h->cigar), h->len);
            std::vector<Event> ev;
            h->getEvents(*out.refHaplotype, ev);
            for (const Event& e : ev) {
                if (e.type == Event::SNP && e.loc.start == 1150) sawSnp = true;
                // Three deleted bases plus the base before them make a span of 4.
                if (e.type == Event::DEL && e.loc.end - e.loc.start == 4) sawDel = true;
            }
        }
        EXPECT_TRUE(sawSnp);
        EXPECT_TRUE(sawDel);
    }
}

TEST(MultiKmerAssembly, ReferenceLengthBoundAndFirstCleanStep) {
    const std::string ref = asmtest::randomBases(5, 80);
    struct Case {
        int refLen, minK, maxK, status, k;
    };
    // A reference exactly maxKmerSize long passes the length check, one base shorter does not;
    // a single-path graph stops after the first clean step, also when minKmerSize = maxKmerSize.
    for (const Case& c : {Case{40, 10, 40, KmerPathAssembly::GRAPH_READY, 11}, Case{39, 10, 40, KmerPathAssembly::NOTHING, 0},
                          Case{80, 10, 10, KmerPathAssembly::GRAPH_READY, 11}, Case{80, 10, 9, KmerPathAssembly::NOTHING, 0}}) {
        SCOPED_TRACE(std::to_string(c.refLen) + " " + std::to_string(c.maxK));
        Region r(ref.substr(0, static_cast<size_t>(c.refLen)));
        r.tile(r.ref, 30, 3, 3);
        MultiKmerAssembler mk(c.minK);
        mk.maxKmerSize = c.maxK;
        auto list = r.list(mk);
        auto a = mk.assembleKmerPathGraph(list.get(), r.hap);
        ASSERT_EQ(a->status, c.status);
        if (c.status == KmerPathAssembly::NOTHING) {
            EXPECT_EQ(a->graph, nullptr);
            continue;
        }
        // The graph comes back with k = 11, one above the starting size of 10, which shows that
        // cleaning stopped after its first step.
        EXPECT_EQ(a->graph->k, c.k);
        std::vector<HaplotypeInfo> haps;
        a->graph->getHaplotypes(haps, false);
        // All reads match the reference, so a single path from source to sink must spell it out in
        // full.
        ASSERT_EQ(haps.size(), 1u);
        EXPECT_EQ(haps[0].bases, r.ref);
        EXPECT_TRUE(haps[0].isRef && haps[0].fromSource && haps[0].toSink);
    }
}

TEST(MultiKmerAssembly, NonPathVertexBound) {
    const std::string ref = asmtest::randomBases(8, 200);
    std::string alt = ref;
    // Three substitutions 40 bases apart, more than the k-mer size of 15, so each opens its own
    // branch in the graph.
    for (int p : {50, 90, 130}) alt[static_cast<size_t>(p)] = alt[static_cast<size_t>(p)] == 'A' ? 'C' : 'A';
    Region r(ref);
    r.tile(ref, 50, 5, 2);
    r.tile(alt, 50, 5, 2);
    MultiKmerAssembler probe(15);
    auto list = r.list(probe);
    // The count the assembler compares, from the same build and pruning.
    int count = 0;
    {
        KMerFactory f;
        GRAPH::ReadSequenceKmerGraphBuilder b(f, *list, 15, false, 1, true);
        int ids = 0;
        auto g = b.buildGraphAllUnique(&ids, 0);
        // Uses the default prune factor, which the assemblers below also keep; otherwise the two
        // counts would not be comparable.
        pruneLowWeightChains(*g, probe.pruneFactor);
        count = countNonPathVertices(*g);
    }
    // With a count of 2 or less there would be no branching for the bound to act on.
    ASSERT_GT(count, 2);
    // The bound is inclusive: exactly count vertices are accepted, and one less refuses the graph.
    // The same list serves both assemblers.
    for (int bound : {count, count - 1}) {
        MultiKmerAssembler mk(15);
        mk.maxNonPathVertexNum = bound;
        mk.maxKmerSize = 50;
        auto a = mk.assembleKmerPathGraph(list.get(), r.hap);
        EXPECT_EQ(a->status, bound == count ? KmerPathAssembly::GRAPH_READY : KmerPathAssembly::NOTHING);
    }
}

// A window that is one tandem repeat keeps a loop at every size; the fix-up loop must end.
TEST(MultiKmerAssembly, TandemRepeatWindowEnds) {
    std::string ca;
    // Every k-mer of this 300-base text begins with either C or A and alternates from there, so
    // there are just two distinct ones at any size and they lead to each other.
    for (int i = 0; i < 150; ++i) ca += "CA";
    Region r(ca);
    r.tile(ca, 100, 3, 4);
    MultiKmerAssembler mk(10);
    auto list = r.list(mk);
    auto a = mk.assembleKmerPathGraph(list.get(), r.hap);
    EXPECT_EQ(a->status, KmerPathAssembly::NOTHING);
    AssemblyResultSet out;
    // When no graph can be built the full run must still return the reference haplotype, using the
    // list that the call above has already read.
    mk.runLocalAssembly(list.get(), r.hap, out);
    ASSERT_EQ(out.haplotypes.size(), 1u);
    EXPECT_TRUE(out.haplotypes[0]->isRef);
}

}  // namespace
