#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/assembly_graph.h"
#include "algo/assembler/dangling_end_recovery.h"
#include "algo/assembler/graph_test_util.h"
#include "algo/assembler/kmer_factory.h"
#include "algo/assembler/kmer_graph_cleanup.h"
#include "algo/assembler/read_sequence_kmer_graph_builder.h"

using namespace GRAPH;
using asmtest::Sequences;

namespace {

// Distinct 5-mers over ACGT, in a fixed order.
std::string kmerText(int i) {
    std::string s(5, 'A');
    for (int j = 0; j < 5; ++j) s[4 - j] = "ACGT"[(i >> (2 * j)) & 3];
    return s;
}

TEST(KMerFactoryTest, SlabsAreTakenAt255AndInternAllocatesOnlyForNewKmers) {
    std::deque<std::string> texts;
    KMerFactory f;
    EXPECT_EQ(f.slabCount(), 1u);
    for (int i = 0; i < 257; ++i) {
        texts.push_back(kmerText(i));
        const char* b = texts.back().c_str();
        EXPECT_EQ(f.findOrAdd(b, 5, kmerHash(b, 5)), static_cast<uint64_t>(i));
        const size_t expectSlabs = i + 1 >= 255 ? 2u : 1u;
        EXPECT_EQ(f.slabCount(), expectSlabs) << "after k-mer " << i + 1;
    }
    EXPECT_EQ(f.kmerCount(), 257u);
    // The same k-mer from another text: no new index, no allocation.
    const std::string again = "xx" + kmerText(7);
    EXPECT_EQ(f.findOrAdd(again.c_str() + 2, 5, kmerHash(again.c_str() + 2, 5)), 7u);
    EXPECT_EQ(f.kmerCount(), 257u);
    // Two different k-mers given the same hash still get two indices.
    KMerFactory g;
    EXPECT_EQ(g.findOrAdd("ACGT", 4, 42), 0u);
    EXPECT_EQ(g.findOrAdd("TGCA", 4, 42), 1u);
    EXPECT_EQ(g.findOrAdd("ACGT", 4, 42), 0u);
    // Upper and lower case are different k-mers.
    EXPECT_EQ(g.findOrAdd("acgt", 4, kmerHash("acgt", 4)), 2u);
}

TEST(KMerFactoryTest, RollingHashEqualsFullHash) {
    const std::string s = "ACGTTGCAacgtNNAGT";
    const int k = 5;
    uint64_t h = kmerHash(s.data(), k);
    const uint64_t top = kmerHashTopFactor(k);
    for (size_t p = 0; p + k < s.size(); ++p) {
        h = rollKmerHash(h, s[p], s[p + k], top);
        EXPECT_EQ(h, kmerHash(s.data() + p + 1, k)) << p;
    }
    EXPECT_EQ(kmerHash("A", 1), static_cast<uint64_t>('A'));
}

// The hash is taken four bases at a time; it must stay the one-base polynomial over signed bytes,
// which rolling and every store that a builder indexes into rely on.
TEST(KMerFactoryTest, HashEqualsTheOneBasePolynomial) {
    std::string text = asmtest::randomBases(5, 41);
    text[3] = 'N';
    text[17] = static_cast<char>(0xE9);  // a byte above 127 counts as negative
    text[30] = 'a';
    for (int k = 1; k <= 41; ++k)
        for (int from : {0, 1, 41 - k}) {
            if (from + k > 41) continue;
            uint64_t expect = 0;
            for (int i = 0; i < k; ++i)
                expect = expect * 33 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(text[from + i])));
            EXPECT_EQ(kmerHash(text.data() + from, k), expect) << "k " << k << " from " << from;
        }
}

// A lower-case base after a step that the successor cache holds for the upper-case base must give
// the read its own k-mer, not the cached one.
TEST(ReadThreadingBuilder, LowerCaseBaseAfterCachedStepKeepsItsOwnKmer) {
    Sequences s;
    s.ref("ACGTACCTGA");
    s.read("GTACCTGA");  // caches the step CCTG -> CTGA
    s.read("GTACCTGa");
    KMerFactory f;
    ReadSequenceKmerGraphBuilder b(f, s.list, 4, false, 1, false);
    ASSERT_EQ(b.sampleGroups.size(), 2u);
    const auto& reads = b.sampleGroups[1].sequences;
    ASSERT_EQ(reads.size(), 2u);
    const uint64_t upper = reads[0]->kmerIndexes.back(), lower = reads[1]->kmerIndexes.back();
    EXPECT_NE(upper, lower);
    EXPECT_EQ(std::string(f.kmer(lower)->bases, 4), "CTGa");
    for (const auto& g : b.sampleGroups)
        for (const auto& q : g.sequences)
            for (size_t p = 0; p < q->kmerIndexes.size(); ++p)
                EXPECT_EQ(std::string(f.kmer(q->kmerIndexes[p])->bases, 4),
                          std::string(q->sequence->bases + p, 4));
}

TEST(MultiSampleEdgeTest, HeapsKeepTheBestSamples) {
    MultiSampleEdge one(3, false, 1);
    one.incrementMultiplicity(2);
    one.flushSingleSampleMultiplicity();
    EXPECT_EQ(std::vector<int64_t>(one.singleSampleMultiplicities.begin(), one.singleSampleMultiplicities.end()),
              std::vector<int64_t>{5});
    EXPECT_EQ(one.getPruningMultiplicity(), 5);
    MultiSampleEdge two(3, false, 2);
    two.incrementMultiplicity(2);
    two.flushSingleSampleMultiplicity();
    std::vector<int64_t> h(two.singleSampleMultiplicities.begin(), two.singleSampleMultiplicities.end());
    std::sort(h.begin(), h.end());
    EXPECT_EQ(h, (std::vector<int64_t>{3, 5}));
    EXPECT_EQ(two.getPruningMultiplicity(), 3);
    EXPECT_EQ(two.dotLabel(), "5/3");
    EXPECT_EQ(two.multiplicity, 5);
    try {
        MultiSampleEdge bad(1, false, 0);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "singleSampleCapacity <= 0");
    }
}

TEST(GraphModel, SourceSinkMergeRemoveAndDot) {
    int counter = 0;
    SeqGraph g(3, &counter);
    auto a = g.addVertex({"ACG", 0, false, g.nextId()});
    EXPECT_TRUE(isReferenceSource(g, a));
    EXPECT_TRUE(isReferenceSink(g, a));
    auto b = g.addVertex({"T", 0, false, g.nextId()});
    addOrMergeEdge(g, a, b, SimpleEdge(2, false));
    auto e = addOrMergeEdge(g, a, b, SimpleEdge(3, true));
    EXPECT_EQ(g.numEdges(), 1u);
    EXPECT_EQ(e->data.multiplicity, 5);
    EXPECT_TRUE(e->data.isRef);
    EXPECT_FALSE(a->data.isRef);  // merged: the vertices keep their flags
    EXPECT_EQ(getReferenceSourceVertex(g), a);
    EXPECT_EQ(getReferenceSinkVertex(g), b);
    // A vertex with a reference in-edge is never a source.
    EXPECT_FALSE(isReferenceSource(g, b));
    auto c = g.addVertex({"G", 0, false, g.nextId()});
    g.addEdge(c, c, SimpleEdge(1, false));
    g.addEdge(b, c, SimpleEdge(0, false));
    std::ostringstream dot;
    writeDot(g, dot, 2, true);
    EXPECT_EQ(dot.str(),
              "digraph assemblyGraphs {\n"
              "\tSV_0_ACG -> SV_1_T [label=\"5\"];\n"
              "\tSV_0_ACG -> SV_1_T [color=red];\n"
              "\tSV_2_G -> SV_2_G [style=dotted,color=grey,label=\"1\"];\n"
              "\tSV_1_T -> SV_2_G [label=\"0\"];\n"
              "\tSV_0_ACG [label=\"ACG\",shape=box]\n"
              "\tSV_1_T [label=\"T\",shape=box]\n"
              "\tSV_2_G [label=\"G\",shape=box]\n"
              "}\n");
    EXPECT_TRUE(g.removeVertex(c));
    EXPECT_EQ(g.numEdges(), 1u);
    EXPECT_TRUE(b->out.empty());
    EXPECT_FALSE(g.removeVertex(nullptr));
    EXPECT_THROW(SeqGraph(0, &counter), std::runtime_error);
    EXPECT_THROW(GraphAssemblyResult(1, nullptr), std::runtime_error);
    EXPECT_NO_THROW(GraphAssemblyResult(0, nullptr));
}

std::unique_ptr<SeqKmerGraph> build(KMerFactory& f, Sequences& s, int k, int* counter,
                                    bool allowRepeats = false) {
    ReadSequenceKmerGraphBuilder b(f, s.list, k, false, 1, allowRepeats);
    return b.buildGraph(counter, 0);
}

TEST(ReadThreadingBuilder, ReferencePathAndRepeats) {
    const std::string ref = asmtest::randomBases(1, 40);
    Sequences s;
    s.ref(ref);
    s.read(ref.substr(5, 20), 3);  // on the reference: counts only
    KMerFactory f;
    int counter = 0;
    auto g = build(f, s, 10, &counter);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->numVertices(), 31u);
    EXPECT_EQ(g->numEdges(), 30u);
    EXPECT_EQ(g->refSource->data.kmerIndex, 0);
    EXPECT_EQ(std::string(g->refSink->data.kmer->bases, 10), ref.substr(30));
    // The 10 edges from k-mer 5 to 15 carry the read, and the backward crediting adds the 5
    // edges into k-mer 5 (they spell its prefix, without branches).
    int credited = 0;
    for (auto& e : g->edgeList) credited += e.data.multiplicity > 1;
    EXPECT_EQ(credited, 10 + 5);
    for (auto& v : g->vertexList) EXPECT_EQ(v.data.mark, '+');

    // A reference whose first and last k-mers are equal.
    Sequences r;
    r.ref("ACGTTGGCAACGT");
    KMerFactory f2;
    EXPECT_FALSE(build(f2, r, 4, &counter));
    KMerFactory f3;
    auto g3 = build(f3, r, 4, &counter, true);
    ASSERT_TRUE(g3);
    KMerFactory f4;
    ReadSequenceKmerGraphBuilder all(f4, r.list, 4, false, 1, false);
    auto g4 = all.buildGraphAllUnique(&counter, 0);
    ASSERT_TRUE(g4);
    EXPECT_EQ(g4->numVertices(), 9u);  // one vertex for ACGT
    EXPECT_THROW(ReadSequenceKmerGraphBuilder(f4, r.list, 0, false, 1, false), std::runtime_error);
}

// The non-unique counts are made while the sequences are indexed: per k-mer, the number of
// sequences that hold it twice or more, over every start from 0 (a segment's leading bases too),
// whatever the sample; a build without repeats allowed fails exactly when the first sequence
// repeats a k-mer.
TEST(ReadThreadingBuilder, NonUniqueCountsEqualADirectCount) {
    struct Seq { std::string text; int start; const char* sample; bool isRef; };
    struct C { const char* name; int k; std::vector<Seq> seqs; };
    const std::string ref = asmtest::randomBases(31, 40);
    const std::string rep = asmtest::randomBases(32, 7);
    const std::vector<C> cases = {
        {"no repeats", 6, {{ref, 0, kUnnamedSample, true}, {ref.substr(3, 25), 0, "S1", false}}},
        {"one read repeats", 6,
         {{ref, 0, kUnnamedSample, true}, {rep + ref.substr(0, 9) + rep, 0, "S1", false}, {rep + "A", 0, "S2", false}}},
        {"same k-mer repeated by reads of two samples", 6,
         {{ref, 0, kUnnamedSample, true}, {rep + rep + rep, 0, "S1", false}, {"C" + rep + "T" + rep, 0, "S2", false},
          {rep, 0, "S1", false}}},
        {"repeat only in leading bases before the segment", 5,
         {{ref, 0, kUnnamedSample, true}, {rep + rep + ref.substr(10, 12), 14, "S1", false}, {rep, 0, "S2", false}}},
        {"N and lower case", 4,
         {{ref, 0, kUnnamedSample, true}, {"ACGTNACGTNACGTa", 0, "S1", false}, {"acgtACGT", 0, "S1", false}}},
        {"reference repeats", 6, {{ref.substr(0, 20) + ref.substr(0, 8), 0, kUnnamedSample, true}, {ref, 0, "S1", false}}},
        {"first sequence shorter than k", 30,
         {{ref.substr(0, 20), 0, kUnnamedSample, true}, {rep + ref + rep, 0, "S1", false}, {ref, 0, "S2", false}}},
    };
    for (const C& c : cases) {
        std::deque<std::string> texts;
        ReadSequenceList list(1, 0);
        for (const Seq& q : c.seqs) {
            texts.push_back(q.text);
            list.add(q.sample, "s", texts.back().c_str(), q.start, static_cast<int>(q.text.size()), 1, q.isRef);
        }
        std::map<std::string, int> expect;
        bool firstRepeats = false, first = true;
        for (const Seq& q : c.seqs) {
            if (static_cast<int>(q.text.size()) - q.start < c.k) continue;
            std::map<std::string, int> inSeq;
            for (size_t p = 0; p + static_cast<size_t>(c.k) <= q.text.size(); ++p) ++inSeq[q.text.substr(p, static_cast<size_t>(c.k))];
            for (const auto& [t, n] : inSeq)
                if (n > 1) {
                    ++expect[t];
                    if (first) firstRepeats = true;
                }
            first = false;
        }
        KMerFactory f;
        ReadSequenceKmerGraphBuilder b(f, list, c.k, false, 1, true);
        int counter = 0;
        ASSERT_TRUE(b.buildGraph(&counter, 0)) << c.name;
        ASSERT_EQ(b.nonUniqueKmerCounts.size(), f.kmerCount()) << c.name;
        for (uint64_t i = 0; i < f.kmerCount(); ++i) {
            const std::string t(f.kmer(i)->bases, static_cast<size_t>(f.kmer(i)->length));
            const auto it = expect.find(t);
            EXPECT_EQ(b.nonUniqueKmerCounts[i], it == expect.end() ? 0 : it->second) << c.name << " " << t;
        }
        KMerFactory g;
        ReadSequenceKmerGraphBuilder strict(g, list, c.k, false, 1, false);
        EXPECT_EQ(strict.buildGraph(&counter, 0) == nullptr, firstRepeats) << c.name;
    }
}

TEST(ReadThreadingBuilder, TwoSamplesFlushOneValueEach) {
    const std::string ref = asmtest::randomBases(2, 30);
    Sequences s;
    s.ref(ref);
    s.read(ref.substr(0, 20), 2, "S1");
    s.read(ref.substr(0, 20), 5, "S2");
    KMerFactory f;
    int counter = 0;
    ReadSequenceKmerGraphBuilder b(f, s.list, 8, false, 1, false);
    auto g = b.buildGraph(&counter, 0);
    ASSERT_TRUE(g);
    auto* e = g->refSource->out[0];
    EXPECT_EQ(e->data.multiplicity, 8);
    EXPECT_EQ(e->data.getPruningMultiplicity(), 5);  // capacity 1 keeps the largest
}

// Reads that run into the reference source's k-mer from outside the reference: the read-threading
// build gives that k-mer a vertex of the reads' own, and the second read counts on the first one's
// edges, never on the reference's; the all-unique build joins them to the reference source.
TEST(ReadThreadingBuilder, ReadsIntoTheReferenceSourceKmerKeepTheirOwnVertex) {
    const std::string ref = asmtest::randomBases(21, 30), lead = asmtest::randomBases(22, 6);
    struct C { bool allUnique; size_t vertices; int refSourceOut; };
    for (const C& c : {C{false, 23 + 6 + 1, 1}, C{true, 23 + 6, 3}}) {
        Sequences s;
        s.ref(ref);
        s.read(lead + ref.substr(0, 20));
        s.read(lead + ref.substr(0, 20));
        KMerFactory f;
        int counter = 0;
        ReadSequenceKmerGraphBuilder b(f, s.list, 8, false, 1, false);
        auto g = c.allUnique ? b.buildGraphAllUnique(&counter, 0) : b.buildGraph(&counter, 0);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->numVertices(), c.vertices) << c.allUnique;
        ASSERT_EQ(g->refSource->out.size(), 1u);
        EXPECT_EQ(g->refSource->out[0]->data.multiplicity, c.refSourceOut) << c.allUnique;
        for (auto& v : g->vertexList) {
            if (&v == g->refSource || v.data.kmerIndex != g->refSource->data.kmerIndex) continue;
            ASSERT_EQ(v.out.size(), 1u);
            EXPECT_EQ(v.out[0]->data.multiplicity, 2);
            EXPECT_EQ(v.out[0]->target, g->refSource->out[0]->target);
        }
    }
}

// Reference, and a read that leaves it with a substitution at 25 and ends at readEnd.
std::unique_ptr<SeqKmerGraph> snpTail(KMerFactory& f, Sequences& s, int readEnd, int count, int* counter) {
    const std::string ref = asmtest::randomBases(3, 40);
    s.ref(ref);
    std::string read = ref.substr(0, readEnd);
    read[25] = read[25] == 'A' ? 'C' : 'A';
    s.read(read, count);
    return build(f, s, 10, counter);
}

// A thread steps along the out-edge whose target holds the next k-mer, also where one k-mer has
// several vertices (a repeat of the reference): a read equal to the reference adds its count to
// every reference edge and makes no vertex. Every edge keeps its target's k-mer index, through
// dangling-end recovery too.
TEST(ReadThreadingBuilder, ThreadsFollowTheEdgeToTheNextKmer) {
    const std::string a = asmtest::randomBases(11, 15), b = asmtest::randomBases(12, 15);
    struct C { std::string ref; int repeats; };
    for (const C& c : {C{a + b, 0}, C{a + "ACGTACGTAC" + b + "ACGTACGTAC" + a.substr(0, 7), 2}}) {
        Sequences s;
        s.ref(c.ref);
        s.read(c.ref, 3);
        KMerFactory f;
        int counter = 0;
        auto g = build(f, s, 8, &counter, true);
        ASSERT_TRUE(g);
        const size_t steps = c.ref.size() - 8;
        EXPECT_EQ(g->numVertices(), steps + 1) << c.ref;
        EXPECT_EQ(g->numEdges(), steps) << c.ref;
        for (auto& e : g->edgeList) {
            EXPECT_EQ(e.data.multiplicity, 4) << c.ref;
            EXPECT_TRUE(e.data.isRef);
        }
        size_t sharedKmer = 0;
        for (auto& v : g->vertexList)
            for (auto& w : g->vertexList) sharedKmer += &v != &w && v.data.kmerIndex == w.data.kmerIndex;
        EXPECT_GE(sharedKmer, static_cast<size_t>(c.repeats)) << c.ref;
    }
    Sequences s;
    KMerFactory f;
    int counter = 0;
    auto g = snpTail(f, s, 29, 3, &counter);
    ASSERT_TRUE(g);
    pruneLowWeightChains(*g, 2);
    const size_t edges = g->numEdges();
    DanglingEndRecovery r{-1, &f, g.get()};
    recoverDanglingTails(r, 2, 4);
    ASSERT_EQ(g->numEdges(), edges + 1);
    for (auto& e : g->edgeList) EXPECT_EQ(e.targetKey, e.target->data.kmerIndex);
}


TEST(KmerGraphCleanup, PruningAtFactorsOneAndTwo) {
    for (int factor : {1, 2}) {
        Sequences s;
        KMerFactory f;
        int counter = 0;
        auto g = snpTail(f, s, 40, 1, &counter);
        ASSERT_TRUE(g);
        const size_t before = g->numVertices();
        pruneLowWeightChains(*g, factor);
        if (factor == 1)
            EXPECT_EQ(g->numVertices(), before);
        else
            EXPECT_EQ(g->numVertices(), 31u);  // the read's bubble (weight 1) is gone
    }
    // A reference-only graph keeps everything whatever the factor.
    Sequences s;
    s.ref(asmtest::randomBases(4, 30));
    KMerFactory f;
    int counter = 0;
    auto g = build(f, s, 10, &counter);
    pruneLowWeightChains(*g, 100);
    EXPECT_EQ(g->numEdges(), 20u);
}

TEST(KmerGraphCleanup, CyclesReachabilityAndConversion) {
    int counter = 0;
    KMerFactory f;
    Sequences s;
    s.ref("ACGTTGCA");
    SeqKmerGraph g(4, &counter, 1);
    const char* b = s.texts.back().c_str();
    auto v = [&](int p) {
        MultiSampleKmerVertex d;
        d.kmer = f.kmer(f.findOrAdd(b + p, 4, kmerHash(b + p, 4)));
        d.id = g.nextId();
        return g.addVertex(d);
    };
    auto a = v(0), c = v(1), d = v(2), e = v(3);
    g.addEdge(a, c, g.createEdge(true, 1));
    g.addEdge(a, d, g.createEdge(false, 1));
    g.addEdge(c, e, g.createEdge(true, 1));
    g.addEdge(d, e, g.createEdge(false, 1));
    EXPECT_FALSE(hasCycle(g));  // a diamond
    auto x = v(4);
    g.addEdge(x, x, g.createEdge(false, 1));
    EXPECT_TRUE(hasCycle(g));
    g.removeVertex(x);
    auto off = v(4);
    g.addEdge(c, off, g.createEdge(false, 1));  // leaves the reference, never returns
    removePathsNotConnectedToRef(g);
    EXPECT_EQ(g.numVertices(), 4u);
    auto sg = convertToSequenceGraph(g, &counter);
    ASSERT_EQ(sg->numVertices(), 4u);
    EXPECT_EQ(sg->vertexList.front().data.sequence, "ACGT");
    EXPECT_EQ(std::next(sg->vertexList.begin())->data.sequence, "T");
    EXPECT_EQ(sg->numEdges(), 4u);
    EXPECT_TRUE(sg->vertexList.front().data.isRef);
    // A graph without a reference sink cannot be cleaned.
    SeqGraph empty(3, &counter);
    EXPECT_THROW(removePathsNotConnectedToRef(empty), std::runtime_error);
}

TEST(KmerGraphCleanup, NonReferenceEndsAreCutBack) {
    int counter = 0;
    SeqGraph g(3, &counter);
    auto add = [&](const char* s) { return g.addVertex({s, 0, false, g.nextId()}); };
    auto up2 = add("T"), up1 = add("G"), src = add("A"), mid = add("C"), snk = add("G"), tail = add("T");
    addOrMergeEdge(g, up2, up1, SimpleEdge(1, false));
    addOrMergeEdge(g, up1, src, SimpleEdge(1, false));
    addOrMergeEdge(g, src, mid, SimpleEdge(1, true));
    addOrMergeEdge(g, mid, snk, SimpleEdge(1, true));
    addOrMergeEdge(g, snk, tail, SimpleEdge(1, false));
    removeNonReferenceEnds(g);
    EXPECT_EQ(g.numVertices(), 3u);
    EXPECT_EQ(g.numEdges(), 2u);
    (void)up2;
    (void)tail;
}

// A dangling tail joins the reference only when its branch path is longer than
// minDanglingLength.
TEST(DanglingEnds, TailLengthDecidesTheJoin) {
    struct C { int readEnd; int minLen; bool joined; };
    // readEnd 29: k-mers 16..19 leave the reference, branch path of 5 vertices; 28: 4 vertices.
    for (const C c : {C{29, 4, true}, C{28, 4, false}, C{28, 3, true}}) {
        Sequences s;
        KMerFactory f;
        int counter = 0;
        auto g = snpTail(f, s, c.readEnd, 3, &counter);
        ASSERT_TRUE(g);
        pruneLowWeightChains(*g, 2);
        const size_t edges = g->numEdges();
        DanglingEndRecovery r{-1, &f, g.get()};
        recoverDanglingTails(r, 2, c.minLen);
        EXPECT_EQ(g->numEdges(), edges + (c.joined ? 1 : 0)) << c.readEnd << " " << c.minLen;
        if (c.joined) {
            // The join goes from the branch's first vertex (the one holding the substitution) to
            // the reference right after it; the rest of the tail stays dangling.
            removePathsNotConnectedToRef(*g);
            EXPECT_EQ(g->numVertices(), 32u);
        }
    }
    // A weak edge inside the branch (pruning multiplicity 1 < 2) stops the trace: no join.
    Sequences s;
    KMerFactory f;
    int counter = 0;
    auto g = snpTail(f, s, 29, 1, &counter);
    const size_t edges = g->numEdges();
    DanglingEndRecovery r{-1, &f, g.get()};
    recoverDanglingTails(r, 2, 4);
    EXPECT_EQ(g->numEdges(), edges);
}

TEST(DanglingEnds, HeadJoinsAfterItsLastMismatch) {
    const std::string ref = asmtest::randomBases(5, 50);
    Sequences s;
    s.ref(ref);
    std::string read = ref.substr(8, 30);  // starts at reference 8
    read[6] = read[6] == 'A' ? 'C' : 'A';  // mismatch at reference 14: a head of 7 k-mers
    s.read(read, 3);
    KMerFactory f;
    int counter = 0;
    auto g = build(f, s, 10, &counter);
    ASSERT_TRUE(g);
    pruneLowWeightChains(*g, 2);
    const size_t edges = g->numEdges();
    DanglingEndRecovery r{-1, &f, g.get()};
    recoverDanglingHeads(r, 2, 4);
    EXPECT_GT(g->numEdges(), edges);
    removePathsNotConnectedToRef(*g);
    // Every surviving vertex is on a source-to-sink path; the branch is among them.
    EXPECT_GT(g->numVertices(), 41u);
}

}  // namespace

namespace {

TEST(GraphModel, KmerGraphDotShowsWholeKmerOnlyWithoutInEdges) {
    Sequences s;
    s.ref("ACGTTG");
    KMerFactory f;
    int counter = 0;
    auto g = build(f, s, 4, &counter);
    ASSERT_TRUE(g);
    std::ostringstream dot;
    writeDot(*g, dot, 2, true);
    EXPECT_EQ(dot.str(),
              "digraph assemblyGraphs {\n"
              "\tMV_0_ACGT -> MV_1_CGTT [style=dotted,color=grey,label=\"1/1\"];\n"
              "\tMV_0_ACGT -> MV_1_CGTT [color=red];\n"
              "\tMV_1_CGTT -> MV_2_GTTG [style=dotted,color=grey,label=\"1/1\"];\n"
              "\tMV_1_CGTT -> MV_2_GTTG [color=red];\n"
              "\tMV_0_ACGT [label=\"ACGT+\",shape=box]\n"
              "\tMV_1_CGTT [label=\"T+\",shape=box]\n"
              "\tMV_2_GTTG [label=\"G+\",shape=box]\n"
              "}\n");
}

// A read that shares no k-mer with the graph adds nothing when threads may only start at existing
// vertices (dangling-end recovery off).
TEST(ReadThreadingBuilder, StartOnlyAtExistingVertex) {
    const std::string ref = asmtest::randomBases(8, 40);
    Sequences s;
    s.ref(ref);
    s.read(asmtest::randomBases(9, 30), 2);
    s.read(ref.substr(10, 25) + asmtest::randomBases(10, 5), 2);
    KMerFactory f;
    int counter = 0;
    ReadSequenceKmerGraphBuilder b(f, s.list, 10, true, 1, false);
    auto g = b.buildGraph(&counter, 0);
    ASSERT_TRUE(g);
    // Only the second read adds its new k-mers (its last 5, minus one that happens to continue the
    // reference); the unrelated read adds nothing.
    EXPECT_EQ(g->numVertices(), 31u + 4u);
}

}  // namespace

namespace {

// Occurrences from each sequence's start on: the reference's into its slot, the reads' into the
// slot shifted by the read offset; k-mers without a slot are skipped.
TEST(ReadThreadingBuilder, CollectKmerOccurrences) {
    Sequences s;
    s.ref("ACGTTGCA");
    s.read("CGTTGC", 1);
    KMerFactory f;
    ReadSequenceKmerGraphBuilder b(f, s.list, 4, false, 1, false);
    // Reference k-mers ACGT CGTT GTTG TTGC TGCA have indexes 0..4; the read's CGTT GTTG TTGC 1..3.
    ASSERT_EQ(f.kmerCount(), 5u);
    std::vector<int> slot{-1, 0, 1, -1, 2};
    std::vector<std::vector<KmerOccurrence>> lists(6);
    b.collectKmerOccurrences(slot.data(), lists, 3);
    ASSERT_EQ(lists[0].size(), 1u);
    EXPECT_EQ(lists[0][0].position, 1);
    EXPECT_TRUE(lists[0][0].sequence->isRef);
    ASSERT_EQ(lists[3].size(), 1u);  // read's CGTT at read position 0
    EXPECT_EQ(lists[3][0].position, 0);
    EXPECT_FALSE(lists[3][0].sequence->isRef);
    ASSERT_EQ(lists[4].size(), 1u);
    EXPECT_EQ(lists[4][0].position, 1);
    EXPECT_EQ(lists[2].size(), 1u);
    EXPECT_TRUE(lists[5].empty());  // TGCA is not in the read
}

}  // namespace

namespace {

// Records come from slabs in index order; every index must still reach its own record after
// several slabs.
TEST(KMerFactoryTest, EveryIndexReachesItsRecordAcrossSlabs) {
    std::deque<std::string> texts;
    KMerFactory f;
    const int n = 3 * KMerFactory::kSlabSize + 7;
    for (int i = 0; i < n; ++i) {
        texts.push_back(kmerText(i));
        const char* b = texts.back().c_str();
        ASSERT_EQ(f.findOrAdd(b, 5, kmerHash(b, 5)), static_cast<uint64_t>(i));
    }
    for (int i = 0; i < n; ++i) {
        const Kmer* k = f.kmer(static_cast<uint64_t>(i));
        ASSERT_EQ(k->length, 5u);
        EXPECT_EQ(std::string(k->bases, 5), texts[static_cast<size_t>(i)]) << "index " << i;
        EXPECT_EQ(k->hash, kmerHash(k->bases, 5));
    }
}

// With one sample kept per edge, each flush keeps the larger of the kept count and the sample's.
TEST(MultiSampleEdgeTest, CapacityOneKeepsTheLargestSample) {
    struct Case {
        std::vector<int> samples;  // counts added per sample after the edge's initial 1
        int kept;
    };
    const Case cases[] = {{{4, 2}, 5}, {{1, 6}, 6}, {{3, 0, 1}, 4}, {{0, 0}, 1}};
    for (const Case& c : cases) {
        MultiSampleEdge e(1, false, 1);
        for (int n : c.samples) {
            e.incrementMultiplicity(n);
            e.flushSingleSampleMultiplicity();
            EXPECT_EQ(e.currentSingleSampleMultiplicity, 0);
        }
        EXPECT_EQ(e.singleSampleMultiplicities.size(), 1u);
        EXPECT_EQ(e.getPruningMultiplicity(), c.kept) << c.samples.size() << " samples";
    }
}

// The repeat check made before the reads are indexed must refuse exactly the sizes the build
// refuses, and leave the store so that a builder over it gives the indexes of a fresh one.
TEST(ReadThreadingBuilder, ReferenceRepeatCheckAgreesWithTheBuild) {
    struct Entry {
        const char* bases;
        int start;
        bool isRef;
    };
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        int k;
        bool repeats;
    };
    const Case cases[] = {
        {"no repeat in the reference, one in a read", {{"ACGTTGCA", 0, true}, {"GTTGTTG", 0, false}}, 3, false},
        {"repeat at the last k-mer", {{"ACGTTTACG", 0, true}, {"CGTTT", 0, false}}, 3, true},
        {"repeat at the first two positions", {{"AAAACGT", 0, true}}, 3, true},
        {"repeat before the entry's start", {{"ACGACGTTGCA", 4, true}}, 3, true},
        {"too short first entry is skipped", {{"AC", 0, true}, {"TTGCATTG", 0, false}}, 3, true},
        {"repeat only across entries", {{"ACGTTGCA", 0, true}, {"ACGTTGCA", 0, false}}, 3, false},
        {"case tells k-mers apart", {{"ACGacgTT", 0, true}}, 3, false},
        {"k-mer as long as the entry", {{"ACGTACG", 0, true}}, 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadSequenceList list(1, 0);
        for (const Entry& e : c.entries)
            list.add(e.isRef ? kUnnamedSample : "S1", "x", e.bases, e.start, static_cast<int>(strlen(e.bases)), 1,
                     e.isRef);
        KMerFactory checked;
        EXPECT_EQ(ReadSequenceKmerGraphBuilder::firstSequenceRepeatsKmer(checked, list, c.k), c.repeats);
        KMerFactory fresh;
        int counter = 0;
        ReadSequenceKmerGraphBuilder plain(fresh, list, c.k, false, 1, false);
        EXPECT_EQ(plain.buildGraph(&counter, 0) == nullptr, c.repeats);
        if (c.repeats) continue;
        ReadSequenceKmerGraphBuilder after(checked, list, c.k, false, 1, false);
        KMerFactory third;
        ReadSequenceKmerGraphBuilder reference(third, list, c.k, false, 1, false);
        ASSERT_EQ(after.sampleGroups.size(), reference.sampleGroups.size());
        for (size_t g = 0; g < reference.sampleGroups.size(); ++g) {
            const auto& a = after.sampleGroups[g].sequences;
            const auto& r = reference.sampleGroups[g].sequences;
            ASSERT_EQ(a.size(), r.size());
            for (size_t i = 0; i < r.size(); ++i)
                EXPECT_EQ(std::vector<uint32_t>(a[i]->kmerIndexes.begin(), a[i]->kmerIndexes.end()),
                          std::vector<uint32_t>(r[i]->kmerIndexes.begin(), r[i]->kmerIndexes.end()));
        }
        EXPECT_EQ(checked.kmerCount(), third.kmerCount());
    }
    KMerFactory used;
    ReadSequenceList one(1, 0);
    one.add(kUnnamedSample, "ref", "ACGT", 0, 4, 1, true);
    ReadSequenceKmerGraphBuilder::firstSequenceRepeatsKmer(used, one, 2);
    EXPECT_THROW(ReadSequenceKmerGraphBuilder::firstSequenceRepeatsKmer(used, one, 2), std::logic_error);
}

}  // namespace
