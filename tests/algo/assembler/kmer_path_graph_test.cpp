// The k-mer path graph: its small operations, loop and long-indel checks, chain merging, the
// topology-change bound, the dump, the haplotype listing and the fix-up to the next k-mer size.
#include "algo/assembler/kmer_path_graph.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algo/assembler/kmer_path_conversion.h"
#include "base/coop/thread_coop.h"

using namespace GRAPH;

namespace {

// Vertices 0 .. n-1 with the given flags.
void vertices(KmerPathGraph& g, int n) {
    for (int i = 0; i < n; ++i) g.addKmer();
}

// The string is taken by value because addPath empties the one it is given, so literals can be
// passed here. The returned number is the index of the path just appended, which the tests use to
// look it up in g.paths.
int path(KmerPathGraph& g, int s, int e, std::string seq, bool ref) {
    g.addPath(s, e, seq, ref);
    return static_cast<int>(g.paths.size()) - 1;
}

// open_memstream only guarantees buf and len after a flush or close, so fclose must come before
// the string is built. The buffer then belongs to the caller and has to be freed.
std::string dump(const KmerPathGraph& g) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    g.print(f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

TEST(KmerPathGraph, AllocEvidenceReusesFromTheTop) {
    KmerPathGraph g;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(g.allocEvidence(3), i);
    g.evidence[2].occurrences.push_back({nullptr, 7});
    // The reset releases all five entries without shrinking the pool. Later calls hand them back
    // from the highest index down, 4 to 0, and only the sixth call grows the pool to index 5.
    g.reset(4);
    std::vector<int> got;
    for (int i = 0; i < 6; ++i) got.push_back(g.allocEvidence(4));
    EXPECT_EQ(got, (std::vector<int>{4, 3, 2, 1, 0, 5}));
    // A reused entry must come back empty and with the new k. Otherwise the occurrence pushed
    // above would still count as evidence after the reset.
    EXPECT_TRUE(g.evidence[2].occurrences.empty());
    EXPECT_EQ(g.evidence[2].k, 4);
}

TEST(KmerPathGraph, AddPathTakesTheStringAndChecksItsArguments) {
    KmerPathGraph g;
    g.reset(3);
    vertices(g, 2);
    std::string s = "ACGT";
    g.addPath(0, 1, s, true);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(g.paths[0].seq, "ACGT");
    EXPECT_EQ(g.kmers[0].outPaths, std::vector<int>{0});
    EXPECT_EQ(g.kmers[1].inPaths, std::vector<int>{0});
    // With k 3 a path needs at least k + 1 = 4 bases, so three are refused.
    std::string shortSeq = "ACG";
    EXPECT_THROW(g.addPath(0, 1, shortSeq, false), std::logic_error);
    std::string ok = "ACGT";
    // Only vertices 0 and 1 exist, so an end of 2 is out of range even though the string is long
    // enough.
    EXPECT_THROW(g.addPath(0, 2, ok, false), std::logic_error);
}

TEST(KmerPathGraph, LoopsAreFlagged) {
    KmerPathGraph g;
    g.reset(3);
    vertices(g, 3);
    path(g, 0, 1, "AAACC", false);
    EXPECT_FALSE(g.hasLoop());
    const int self = path(g, 1, 1, "ACCAC", false);
    EXPECT_TRUE(g.hasLoop());
    EXPECT_TRUE(g.paths[static_cast<size_t>(self)].isLoop);
    EXPECT_FALSE(g.paths[0].isLoop);
    // A longer cycle: only the path that closes it is flagged.
    KmerPathGraph c;
    c.reset(3);
    vertices(c, 3);
    path(c, 0, 1, "AAAC", false);
    path(c, 1, 2, "AACG", false);
    const int back = path(c, 2, 0, "ACGA", false);
    EXPECT_TRUE(c.hasLoop());
    EXPECT_TRUE(c.paths[static_cast<size_t>(back)].isLoop);
    EXPECT_FALSE(c.paths[0].isLoop);
}

TEST(KmerPathGraph, LongIndelBounds) {
    const int maxIndel = 5;
    struct Case {
        int advance;  // bases the non-reference path advances between vertices 10 apart
        bool longIndel;
    };
    // The limit itself is allowed in both directions. Against a reference distance of 10 and a
    // maximum of 5, advances of 15 and 5 pass while 16 and 4 are reported.
    for (const Case& c : {Case{10 + maxIndel, false}, Case{10 + maxIndel + 1, true}, Case{10 - maxIndel, false},
                          Case{10 - maxIndel - 1, true}}) {
        SCOPED_TRACE(c.advance);
        KmerPathGraph g;
        g.reset(3);
        vertices(g, 2);
        g.ref_source = 0;
        g.ref_sink = 1;
        g.kmers[0].isRef = g.kmers[1].isRef = true;
        g.kmers[0].pos = 0;
        g.kmers[1].pos = 10;
        // A path string includes the k-mer of its start vertex, so it is k bases longer than its
        // advance: 13 bases move 10 positions, matching the pos values above.
        path(g, 0, 1, std::string(10 + 3, 'A'), true);
        path(g, 0, 1, std::string(static_cast<size_t>(c.advance + 3), 'C'), false);
        EXPECT_EQ(g.hasLongIndel(maxIndel), c.longIndel);
    }
}

TEST(KmerPathGraph, ChainsMergeIntoTheLowestId) {
    KmerPathGraph g;
    g.reset(3);
    vertices(g, 4);
    g.ref_source = 0;
    g.ref_sink = 3;
    // The pieces are added out of order on purpose. The survivor is path 0, the middle piece, so
    // the merge has to extend it at both ends rather than just append to the first piece of the
    // chain.
    path(g, 1, 2, "CGTTA", true);   // 0: the middle of the chain
    path(g, 0, 1, "AACGT", true);   // 1
    path(g, 2, 3, "TTAGG", false);  // 2
    g.mergeSimplePaths();
    EXPECT_FALSE(g.paths[0].not_valid);
    EXPECT_TRUE(g.paths[1].not_valid);
    EXPECT_TRUE(g.paths[2].not_valid);
    // Neighbours overlap by k = 3 bases, which are kept once: AACGT plus CGTTA gives AACGTTA, and
    // adding TTAGG gives AACGTTAGG.
    EXPECT_EQ(g.paths[0].seq, "AACGTTAGG");
    EXPECT_EQ(g.paths[0].start_kmer_id, 0);
    EXPECT_EQ(g.paths[0].end_kmer_id, 3);
    EXPECT_FALSE(g.paths[0].isRef);  // one piece was not reference
    EXPECT_TRUE(g.kmers[1].not_valid);
    EXPECT_TRUE(g.kmers[2].not_valid);
    // Vertex 0 listed path 1 and vertex 3 listed path 2 before the merge. Both lists must now name
    // the survivor, or they would point at removed paths.
    EXPECT_EQ(g.kmers[0].outPaths, std::vector<int>{0});
    EXPECT_EQ(g.kmers[3].inPaths, std::vector<int>{0});
}

TEST(KmerPathGraph, TopologyChangeBound) {
    KmerPathGraph g;
    g.reset(3);
    vertices(g, 3);
    path(g, 0, 1, "AAACG", false);
    path(g, 1, 2, "ACGTT", false);
    EXPECT_EQ(g.nextKmerSizeTopChange(40), 40);  // no vertex with two in-paths
    // A merge vertex (1, two in-paths) followed by a split vertex (2, two out-paths) 7 bases apart.
    KmerPathGraph h;
    h.reset(3);
    vertices(h, 6);
    path(h, 0, 1, "AAAC", false);
    path(h, 5, 1, "GAAC", false);
    path(h, 1, 2, "AACGTTT", false);
    path(h, 2, 3, "TTTA", false);
    path(h, 2, 4, "TTTC", false);
    // The bound is the full string length of AACGTTT, both end k-mers included, not the 4 bases it
    // advances.
    EXPECT_EQ(h.nextKmerSizeTopChange(40), 7);
    // The argument is a ceiling: 6 is below the 7 found in the graph, so 6 comes back.
    EXPECT_EQ(h.nextKmerSizeTopChange(6), 6);
    path(h, 1, 4, "AACC", false);  // now 1 has two in and two out paths
    // A vertex that both merges and splits has no distance between the two, so the bound falls to
    // k itself, 3.
    EXPECT_EQ(h.nextKmerSizeTopChange(40), 3);
}

TEST(KmerPathGraph, DumpWithoutValidPaths) {
    KmerPathGraph g;
    g.reset(3);
    vertices(g, 2);
    g.ref_source = 0;
    g.ref_sink = 1;
    g.kmers[0].isRef = true;
    g.kmers[0].isSource = true;
    // The RS after V0 comes from the vertex flags, while RS0 and RE1 in the header come from
    // ref_source and ref_sink. V1 therefore has no letters although it is the sink in the header.
    EXPECT_EQ(dump(g), "PathGraph_K3_KC2_EC0_RS0_RE1{\n> V0(-1)[-1,-1]RS >\n> V1(-1)[-1,-1] >\n}\n");
    path(g, 0, 1, "ACGT", true);
    // In a vertex line the in-paths stand before the first arrow and the out-paths after the last,
    // so path 0 shows up after V0 and before V1.
    EXPECT_EQ(dump(g), "PathGraph_K3_KC2_EC1_RS0_RE1{\nP0[0(-1) ACGT 1(-1)]R \n> V0(-1)[-1,-1]RS > 0\n0 > "
                       "V1(-1)[-1,-1] >\n}\n");
}

// ---- haplotype listing ----

struct Listed {
    std::string bases;
    bool isRef, fromSource, toSink;
};

std::vector<Listed> list(const KmerPathGraph& g, bool* complete = nullptr, size_t cap = kDefaultMaxPathHaplotypes) {
    // The one default entry makes leftovers visible: if the call appended, every size check in
    // these tests would be one too high.
    std::vector<HaplotypeInfo> out{HaplotypeInfo{}};  // replaced, not appended to
    const bool c = g.getHaplotypes(out, false, cap);
    if (complete) *complete = c;
    std::vector<Listed> l;
    for (const auto& h : out) l.push_back({h.bases, h.isRef, h.fromSource, h.toSink});
    return l;
}

TEST(KmerPathGraphHaplotypes, WorkedExamples) {
    {
        SCOPED_TRACE("one reference path");
        KmerPathGraph g;
        g.reset(3);
        vertices(g, 2);
        g.kmers[0].isRef = g.kmers[0].isSource = true;
        g.kmers[1].isRef = g.kmers[1].isSink = true;
        path(g, 0, 1, "ACGTACG", true);
        const auto l = list(g);
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(l[0].bases, "ACGTACG");
        EXPECT_TRUE(l[0].isRef && l[0].fromSource && l[0].toSink);
    }
    {
        SCOPED_TRACE("bubble in out-path order, then a dead end and a second source");
        KmerPathGraph g;
        g.reset(3);
        vertices(g, 5);
        for (int v : {0, 1, 2}) g.kmers[static_cast<size_t>(v)].isRef = true;
        g.kmers[0].isSource = true;
        g.kmers[2].isSink = true;
        path(g, 0, 1, "ACGTCTA", true);
        path(g, 0, 1, "ACGGCTA", false);
        path(g, 1, 2, "CTAGG", true);
        path(g, 1, 3, "CTATT", false);  // 3: a dead end
        path(g, 4, 1, "TTCTA", false);  // 4: a source that is not the reference source
        const auto l = list(g);
        // Source 0 gives two bubble arms times two endings, 4 listings, and source 4 gives one
        // path times two endings, 2 more.
        ASSERT_EQ(l.size(), 6u);
        EXPECT_EQ(l[0].bases, "ACGTCTAGG");
        EXPECT_TRUE(l[0].isRef && l[0].fromSource && l[0].toSink);
        EXPECT_EQ(l[1].bases, "ACGTCTATT");
        // The first half is the reference path, but one non-reference piece is enough to clear
        // isRef. toSink depends on the last vertex, and 3 is not flagged as a sink.
        EXPECT_TRUE(!l[1].isRef && l[1].fromSource && !l[1].toSink);
        EXPECT_EQ(l[2].bases, "ACGGCTAGG");
        EXPECT_TRUE(!l[2].isRef && l[2].fromSource && l[2].toSink);
        EXPECT_EQ(l[3].bases, "ACGGCTATT");
        // Vertex 1 is shared by both sources; the second source lists its suffixes too.
        EXPECT_EQ(l[4].bases, "TTCTAGG");
        // Vertex 4 starts a listing because it has no in-paths; fromSource still follows the
        // isSource flag, which it lacks.
        EXPECT_TRUE(!l[4].isRef && !l[4].fromSource && l[4].toSink);
        EXPECT_EQ(l[5].bases, "TTCTATT");
    }
    {
        SCOPED_TRACE("removed vertices are not sources; a vertex with in-paths never starts");
        KmerPathGraph g;
        g.reset(3);
        vertices(g, 3);
        path(g, 0, 1, "AAACC", false);
        path(g, 1, 2, "ACCGG", false);
        // Vertex 1 keeps its in-path from the removed vertex 0, so it does not become a new start
        // and nothing is listed.
        g.kmers[0].not_valid = true;
        EXPECT_TRUE(list(g).empty());
    }
}

TEST(KmerPathGraphHaplotypes, TwentyBubblesMeetThePathCap) {
    KmerPathGraph g;
    g.reset(3);
    vertices(g, 21);
    // Two arms at each of 20 bubbles make 2^20 = 1,048,576 routes, far too many to list, so the
    // walk has to stop at the cap.
    for (int i = 0; i < 20; ++i) {
        path(g, i, i + 1, "AAAC" "AAA", false);
        path(g, i, i + 1, "AAAG" "AAA", false);
    }
    bool complete = true;
    const auto l = list(g, &complete);
    EXPECT_FALSE(complete);
    ASSERT_EQ(l.size(), kDefaultMaxPathHaplotypes);
    // The first listing takes the first-added arm, the one with C, at every bubble: 3 bases plus 4
    // for each bubble, 83 in all.
    std::string first = "AAA";
    for (int i = 0; i < 20; ++i) first += "CAAA";
    EXPECT_EQ(l.front().bases, first);
    // A smaller cap stops earlier; a cap above the count lists everything.
    EXPECT_EQ(list(g, &complete, 10).size(), 10u);
    KmerPathGraph small;
    small.reset(3);
    vertices(small, 4);
    for (int i = 0; i < 3; ++i) {
        path(small, i, i + 1, "AAACAAA", false);
        path(small, i, i + 1, "AAAGAAA", false);
    }
    // Three bubbles give exactly 2^3 = 8 routes. Filling the cap exactly must still report a
    // complete listing, since nothing was left out.
    EXPECT_EQ(list(small, &complete, 8).size(), 8u);
    EXPECT_TRUE(complete);
}

// The walks must not use the thread's stack per vertex: a pool thread runs them over a chain of
// 100,000 vertices.
TEST(KmerPathGraph, HundredThousandVertexChainOnAPoolThread) {
    const int n = 100000;
    KmerPathGraph g;
    g.reset(3);
    vertices(g, n);
    g.ref_source = 0;
    g.ref_sink = n - 1;
    g.kmers[0].isRef = g.kmers[0].isSource = true;
    g.kmers[0].pos = 0;
    g.kmers[static_cast<size_t>(n - 1)].isRef = g.kmers[static_cast<size_t>(n - 1)].isSink = true;
    // 99999 does not fit in 16 bits and is stored as -31073. hasLongIndel must wrap the walked
    // distance the same way; compared at full width, the two would differ by 131072 and look like
    // a long indel.
    g.kmers[static_cast<size_t>(n - 1)].pos = static_cast<int16_t>(n - 1);
    for (int i = 0; i + 1 < n; ++i) path(g, i, i + 1, "ACGT", false);
    thread_coop pool;
    pool.start_workers(2);
    // Each flag starts at the opposite of its expected value, so a task that never ran could not
    // pass.
    bool loop = true, longIndel = true, complete = false;
    size_t len = 0, count = 0;
    // The task writes to locals by reference, so they are read, and the graph is changed again,
    // only after get() returns.
    pool.submit([&] {
            loop = g.hasLoop();
            longIndel = g.hasLongIndel(100);
            std::vector<HaplotypeInfo> out;
            complete = g.getHaplotypes(out, false);
            count = out.size();
            if (!out.empty()) len = out[0].bases.size();
        }).get();
    EXPECT_FALSE(loop);
    EXPECT_FALSE(longIndel);  // positions wrap at 16 bits on both sides
    EXPECT_TRUE(complete);
    EXPECT_EQ(count, 1u);
    // The first path gives 4 bases and each of the other n - 2 adds one, which equals k + (n - 1)
    // = 100002.
    EXPECT_EQ(len, static_cast<size_t>(3 + (n - 1)));
    // This closes a cycle through all the vertices, so finding it takes a walk along the whole
    // chain.
    path(g, n - 1, 0, "ACGT", false);
    bool loopAfter = false;
    pool.submit([&] { loopAfter = g.hasLoop(); }).get();
    EXPECT_TRUE(loopAfter);
    pool.shutdown();
}

// ---- fix-up ----

struct FixupGraph {
    KmerPathGraph in;
    // u (1) has one in-path from 0 and out-paths to 2, 3 and 4 (following bases A, C, G); 5 -> 6
    // is a path of exactly k + 1 bases with no neighbours.
    FixupGraph() {
        // At k 3 vertex 1 stands for CGT: path 0 ends with it and paths 1 to 3 begin with it.
        // Going to k 4 means deciding which base before CGT may be joined to which base after it.
        in.reset(3);
        vertices(in, 7);
        in.ref_source = 0;
        in.ref_sink = 2;
        for (int v : {0, 1, 2}) in.kmers[static_cast<size_t>(v)].isRef = true;
        path(in, 0, 1, "AAACGT", true);
        path(in, 1, 2, "CGTACC", true);
        path(in, 1, 3, "CGTCGG", false);
        path(in, 1, 4, "CGTGTT", false);
        path(in, 5, 6, "GGGA", false);
    }
};

std::vector<std::string> validPaths(const KmerPathGraph& g) {
    // Merged paths stay in g.paths marked not_valid, so they are skipped here. The rest keep index
    // order, and the comparisons below depend on it.
    std::vector<std::string> s;
    for (const auto& p : g.paths)
        if (!p.not_valid) s.push_back(p.seq);
    return s;
}

TEST(KmerPathFixup, UnambiguousLinksAndIsolatedKmers) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        // The fix-up moves strings out of its input, so each round needs a freshly built graph.
        FixupGraph f;
        KmerPathGraph out;
        std::vector<HaplotypeInfo> extras;
        // At k 4 the link for A is ACGTA, from ACGT to CGTA. It overlaps CGTACC by four bases and
        // merges into ACGTACC. AAACGT stays separate because its end, ACGT, now has three
        // out-paths.
        fixupKmerPathGraph(f.in, out, extras, keep, false, true);
        EXPECT_EQ(out.k, 4);
        // All three links kept (flag 4); each merges with the out-path it leads to.
        EXPECT_EQ(validPaths(out), (std::vector<std::string>{"AAACGT", "ACGTACC", "ACGTCGG", "ACGTGTT"}));
        if (keep) {
            ASSERT_EQ(extras.size(), 1u);
            // GGGA is a single 4-mer and so has no path at the new size. It is in neither path
            // list, and only the keep argument saves it, as an extra.
            EXPECT_EQ(extras[0].bases, "GGGA");
            EXPECT_FALSE(extras[0].isRef || extras[0].fromSource || extras[0].toSink);
        } else {
            EXPECT_TRUE(extras.empty());
        }
        EXPECT_TRUE(f.in.paths[0].seq.empty());  // moved into out
        EXPECT_EQ(f.in.paths[4].seq, "GGGA");    // exactly k + 1: stays
    }
}

TEST(KmerPathFixup, OnlySupportedLinksWithoutUnambiguousLinking) {
    FixupGraph f;
    const std::string read = "AACGTCG";  // shows A before CGT and C after it
    // The occurrence stores a pointer to rs, and rs points into read, so both must outlive the
    // fix-up call.
    ReadSequence rs{"s", "r", read.c_str(), 0, static_cast<int>(read.size()), 1, false};
    // Valid evidence indices start at 0, so -1 cannot name an entry. Only vertex 1 is given
    // evidence below.
    for (size_t v = 0; v < f.in.kmers.size(); ++v) f.in.kmers[v].readEvidence = -1;
    f.in.kmers[1].readEvidence = f.in.allocEvidence(3);
    // Offset 2 is where CGT starts in the read, which puts A at index 1 before it and C at index 5
    // after it.
    f.in.evidence[static_cast<size_t>(f.in.kmers[1].readEvidence)].occurrences.push_back({&rs, 2});
    KmerPathGraph out;
    std::vector<HaplotypeInfo> extras;
    fixupKmerPathGraph(f.in, out, extras, false, false, false);
    const auto paths = validPaths(out);
    // Only the link ACGTC has support, so AAACGT and CGTCGG join into AAACGTCGG. The other two
    // out-paths survive without a link, even the reference one, CGTACC.
    EXPECT_EQ(paths, (std::vector<std::string>{"AAACGTCGG", "CGTACC", "CGTGTT"}));
}

TEST(KmerPathFixup, MissingReferenceEndsAreAnErrorNotAStaleVertex) {
    KmerPathGraph in;
    in.reset(3);
    vertices(in, 2);
    // Five bases are enough for a path at k 4, so the output is not empty and the old ends 0 and 1
    // could pass for real vertices. The call has to throw instead of keeping them.
    path(in, 0, 1, "ACGTT", false);  // no reference path at all
    in.ref_source = 0;
    in.ref_sink = 1;
    KmerPathGraph out;
    out.ref_source = 0;  // stale ends from an earlier use of the object
    out.ref_sink = 1;
    std::vector<HaplotypeInfo> extras;
    EXPECT_THROW(fixupKmerPathGraph(in, out, extras, false, false, true), std::logic_error);
}

}  // namespace
