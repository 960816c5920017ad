/*
 * Tests the sequence graph on small hand-made graphs: zipping chains, splitting and merging shared
 * sequence, the simplification loop, the search for best paths and the turning of paths into
 * haplotypes. Most tests build a graph with the helper G, run one step, and compare the whole
 * graph as text, which fixes the vertex and edge order as well as the content. The path search is
 * checked against a brute-force walk that scores each path as the sum of log10 of its edge shares.
 * The last test drives the simplification loop with a made-up step to pin down when it stops.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <unistd.h>

#include "algo/assembler/best_paths.h"
#include "algo/assembler/seq_graph_util.h"
#include "algo/assembler/split_shared_sequence.h"
#include "support/test_files.h"

using namespace GRAPH;

namespace {

// A graph with k = 10 and its id counter. The graph keeps the address of counter, so counter is
// declared first and a G must not be copied or moved.
struct G {
    int counter = 0;
    SeqGraph g{10, &counter};
    SeqGraph::Vertex v(const std::string& s) { return g.addVertex({s, 0, false, g.nextId()}); }
    // Adding the same pair twice merges into the existing edge instead of making a parallel one.
    void e(SeqGraph::Vertex a, SeqGraph::Vertex b, int m, bool ref = false) { addOrMergeEdge(g, a, b, SimpleEdge(m, ref)); }
    // Vertex sequences in list order, and edges as "from>to:mult".
    std::string text() {
        std::string s;
        for (auto& x : g.vertexList) s += x.data.sequence + " ";
        s += "|";
        for (auto& x : g.edgeList)
            s += " " + x.source->data.sequence + ">" + x.target->data.sequence + ":" + std::to_string(x.data.multiplicity);
        return s;
    }
};

TEST(SeqGraphSimplify, SingleChainZipsIntoOneVertex) {
    G t;
    auto a = t.v("AC"), b = t.v("G"), c = t.v("T");
    t.e(a, b, 1, true);
    t.e(b, c, 1, true);
    EXPECT_TRUE(zipLinearChains(t.g));
    EXPECT_EQ(t.text(), "ACGT |");
    // A second pass finds nothing left to change and says so by returning false.
    EXPECT_FALSE(simplifyGraphOnce(t.g, 0, "", false));
}

TEST(SplitSharedSequenceTest, DiamondMiddlesAcgtAndActt) {
    G t;
    auto top = t.v("T"), m1 = t.v("ACGT"), m2 = t.v("ACTT"), bot = t.v("G");
    t.e(top, m1, 3);
    t.e(m1, bot, 4);
    t.e(top, m2, 5);
    t.e(m2, bot, 6);
    std::vector<SeqGraph::Vertex> mids{m1, m2};
    SplitSharedSequence s(t.g, mids, true);
    // Both middles start with AC and end with T, which leaves G and T between them. The order is
    // fixed: find the shared ends, split the middles, then wire the pieces between top and bottom.
    s.commonPrefixAndSuffix();
    EXPECT_EQ(s.prefix, "AC");
    EXPECT_EQ(s.suffix, "T");
    s.split();
    s.updateGraph(top, bot);
    // The four old edges keep their weights: 3 and 5 enter the middles from AC, 4 and 6 leave them
    // for the shared T. The new links from top to prefix and from suffix to bottom get 1. T names
    // three different vertices here: top, second middle and suffix.
    EXPECT_EQ(t.text(), "T G G T AC T | T>AC:1 T>G:1 AC>G:3 AC>T:5 G>T:4 T>T:6");
}

TEST(SplitSharedSequenceTest, DiamondMiddlesAcAndAcgt) {
    G t;
    auto top = t.v("T"), m1 = t.v("AC"), m2 = t.v("ACGT"), bot = t.v("G");
    t.e(top, m1, 3);
    t.e(m1, bot, 4);
    t.e(top, m2, 5);
    t.e(m2, bot, 6);
    std::vector<SeqGraph::Vertex> mids{m1, m2};
    SplitSharedSequence s(t.g, mids, true);
    s.commonPrefixAndSuffix();
    EXPECT_EQ(s.prefix, "AC");
    EXPECT_EQ(s.suffix, "");
    s.split();
    s.updateGraph(top, bot);
    // The first middle is explained by the prefix: its 3 + 4 go on the prefix -> bottom edge.
    EXPECT_EQ(t.text(), "T G GT AC | T>AC:1 AC>G:7 AC>GT:5 GT>G:6");
    // A single middle has nothing to share with, so the constructor refuses it.
    std::vector<SeqGraph::Vertex> one{top};
    EXPECT_THROW(SplitSharedSequence(t.g, one, true), std::runtime_error);
}

TEST(SeqGraphSimplify, DiamondOfOneBaseDifference) {
    G t;
    auto top = t.v("AAAA"), m1 = t.v("CCGCC"), m2 = t.v("CCTCC"), bot = t.v("TTTT");
    t.e(top, m1, 3, true);
    t.e(m1, bot, 3, true);
    t.e(top, m2, 2);
    t.e(m2, bot, 2);
    EXPECT_TRUE(mergeDiamonds(t.g));
    simplifyGraph(false, t.g, "", 2147483647);
    // prefix and suffix zipped with their neighbours; the two one-base middles stay.
    EXPECT_EQ(t.g.numVertices(), 4u);
    std::vector<HaplotypeInfo> paths;
    findBestPaths(t.g, 10, paths);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].bases, "AAAACCGCCTTTT");
    EXPECT_TRUE(paths[0].isRef);
    EXPECT_EQ(paths[1].bases, "AAAACCTCCTTTT");
    EXPECT_FALSE(paths[1].isRef);
    // The only choice is at the top, with weights 3 and 2, so the better path scores log10(3/5).
    // Later vertices have one way out, which adds log10(1) = 0.
    EXPECT_NEAR(paths[0].score, std::log10(3.0 / 5), 1e-9);
}

TEST(SeqGraphSimplify, DiamondSharingNothingStillTakesTwoIds) {
    G t;
    auto top = t.v("A"), m1 = t.v("C"), m2 = t.v("G"), bot = t.v("T");
    t.e(top, m1, 1);
    t.e(m1, bot, 1);
    t.e(top, m2, 1);
    t.e(m2, bot, 1);
    const int before = t.counter;
    EXPECT_FALSE(mergeDiamonds(t.g));
    // The failed attempt still uses up two ids. Ids handed out later depend on this, so an early
    // exit that skipped them would renumber the vertices that follow.
    EXPECT_EQ(t.counter, before + 2);
}

TEST(SeqGraphSimplify, TailsFoldFromTenSharedBases) {
    // Nine shared bases are one too few; ten are enough to fold the two tails.
    for (int shared : {9, 10}) {
        G t;
        const std::string common(static_cast<size_t>(shared), 'A');
        auto top = t.v("GGG"), a = t.v("C" + common), b = t.v("T" + common);
        t.e(top, a, 1);
        t.e(top, b, 1);
        EXPECT_EQ(mergeTails(t.g), shared == 10) << shared;
    }
}

TEST(SeqGraphSimplify, SplitAndMergeCommonSuffix) {
    G t;
    auto a = t.v("TTAC"), b = t.v("GGAC"), v = t.v("T");
    auto ua = t.v("C"), ub = t.v("G");
    t.e(ua, a, 1);
    t.e(ub, b, 1);
    t.e(a, v, 2, true);
    t.e(b, v, 3);
    EXPECT_TRUE(splitCommonSuffix(t.g, v));
    // Each predecessor gives up its AC to a vertex of its own, while the remainders TT and GG keep
    // the edges coming from C and G. The weights 2 and 3 stay on the edges into T.
    EXPECT_EQ(t.text(), "T C G AC TT AC GG | TT>AC:1 AC>T:2 C>TT:1 GG>AC:1 AC>T:3 G>GG:1");
    // Both predecessors of T now hold AC: they merge into one vertex ACT.
    EXPECT_TRUE(mergeCommonSuffix(t.g, &t.g.vertexList.front()));
    // The two AC vertices and T become ACT; the edges of weight 2 and 3 lay inside the merged
    // vertex and are gone.
    EXPECT_EQ(t.text(), "C G TT GG ACT | C>TT:1 G>GG:1 TT>ACT:1 GG>ACT:1");
    EXPECT_THROW(splitCommonSuffix(t.g, nullptr), std::runtime_error);
}

TEST(SeqGraphSimplify, CopyEqualityUsesIds) {
    G t;
    auto a = t.v("A"), b = t.v("C");
    t.e(a, b, 2, true);
    auto c = copyGraph(t.g);
    EXPECT_TRUE(graphsEqual(t.g, *c));
    // Changes the copy alone. Ids and sequences still agree, so a single differing weight must be
    // enough to make the graphs unequal.
    c->edgeList.front().data.multiplicity = 3;
    EXPECT_FALSE(graphsEqual(t.g, *c));
}

// Brute force: every source-to-sink path with the score the search defines.
void allPaths(SeqGraph& g, SeqGraph::Vertex v, SeqGraph::Vertex sink, std::string bases, double score,
              bool ref, std::vector<HaplotypeInfo>& out,
              const std::function<bool(SeqGraph::Vertex)>& reachesSink) {
    // bases is passed by value, so every branch extends its own copy.
    bases += v->data.sequence;
    // A vertex without outgoing edges ends the walk, and the path counts only if that vertex is
    // the sink.
    if (v->out.empty()) {
        if (v == sink) out.push_back({score, bases, ref, true, true});
        return;
    }
    // Only edges that can still reach the sink share the weight, and a multiplicity below 1 counts
    // as 0.5. Edges of 0 and 3 give a total of 3.5 and shares of 0.5/3.5 and 3/3.5.
    double total = 0;
    for (auto* e : v->out)
        if (reachesSink(e->target)) total += std::max(e->data.multiplicity, 0) < 1 ? 0.5 : e->data.multiplicity;
    for (auto* e : v->out) {
        if (!reachesSink(e->target)) continue;
        const double w = e->data.multiplicity < 1 ? 0.5 : e->data.multiplicity;
        allPaths(g, e->target, sink, bases, score + std::log10(w / total), ref && e->data.isRef, out, reachesSink);
    }
}

TEST(BestPaths, EqualsBruteForceTopKOnRandomDags) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        G t;
        const int n = 3 + static_cast<int>(rng() % 8);
        std::vector<SeqGraph::Vertex> vs;
        for (int i = 0; i < n; ++i) vs.push_back(t.v(std::string(1, "ACGT"[i % 4]) + std::to_string(i)));
        // The chain through all vertices guarantees a path to the last one and forms the only
        // reference path. The extra edges below always skip forward, so no cycle can arise.
        for (int i = 0; i + 1 < n; ++i) t.e(vs[i], vs[i + 1], 1 + static_cast<int>(rng() % 5), true);
        for (int x = 0; x < n; ++x)
            for (int y = x + 2; y < n; ++y)
                if (rng() % 3 == 0) t.e(vs[x], vs[y], static_cast<int>(rng() % 6));
        // A dead end that leads nowhere must not count.
        auto dead = t.v("dead");
        // Its weight of 7 exceeds that of any other edge, so counting it in the total would
        // visibly shift every score.
        t.e(vs[0], dead, 7);
        // Remembers the answer per vertex, so shared parts of the graph are walked once.
        std::map<SeqGraph::Vertex, bool> memo;
        std::function<bool(SeqGraph::Vertex)> reaches = [&](SeqGraph::Vertex v) {
            if (v == vs.back()) return true;
            auto it = memo.find(v);
            if (it != memo.end()) return it->second;
            bool r = false;
            for (auto* e : v->out) r = r || reaches(e->target);
            return memo[v] = r;
        };
        std::vector<HaplotypeInfo> brute;
        allPaths(t.g, vs[0], vs.back(), "", 0, true, brute, reaches);
        std::stable_sort(brute.begin(), brute.end(), [](auto& a, auto& b) { return a.score > b.score; });
        for (int k : {1, 3, 128}) {
            std::vector<HaplotypeInfo> got;
            findBestPaths(t.g, k, got);
            ASSERT_EQ(got.size(), std::min<size_t>(brute.size(), static_cast<size_t>(k)));
            // Scores are compared by rank, with a tolerance because the sums may be added up in a
            // different order.
            for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i].score, brute[i].score, 1e-7) << round;
            // Sequences are compared only when nothing was cut off, and as sorted sets: paths with
            // equal scores may come in either order, and at a cut either of them may be kept.
            if (static_cast<size_t>(k) >= brute.size()) {
                std::vector<std::string> a, b;
                for (auto& p : got) a.push_back(p.bases + (p.isRef ? "+" : "-"));
                for (auto& p : brute) b.push_back(p.bases + (p.isRef ? "+" : "-"));
                std::sort(a.begin(), a.end());
                std::sort(b.begin(), b.end());
                ASSERT_EQ(a, b);
            }
        }
    }
}

// A 200,000-vertex chain: the search must not recurse per vertex.
TEST(BestPaths, DeepGraphOnAWorkerThread) {
    G t;
    SeqGraph::Vertex prev = t.v("A");
    for (int i = 1; i < 200000; ++i) {
        auto v = t.v("C");
        t.e(prev, v, 1, true);
        prev = v;
    }
    std::vector<HaplotypeInfo> paths;
    // The search runs on the worker's own stack, and paths is read only after join.
    std::thread worker([&] { findBestPaths(t.g, 128, paths); });
    worker.join();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].bases.size(), 200000u);
    EXPECT_TRUE(paths[0].isRef);
}

// 16 new haplotypes are aligned one by one and added in path order; 17 go through the sorted,
// buffered alignment and are added in sorted order.
TEST(BestPaths, SixteenInPathOrderSeventeenSorted) {
    std::mt19937 rng(3);
    std::string ref;
    for (int i = 0; i < 60; ++i) ref += "ACGT"[rng() % 4];
    for (int n : {16, 17}) {
        std::vector<HaplotypeInfo> paths;
        for (int i = 0; i < n; ++i) {
            std::string h = ref;
            // Runs from 50 down to 18 for the seventeenth path, so every path changes a different
            // base inside the 60.
            const int pos = 50 - 2 * i;  // reverse of the sorted order, mostly
            h[static_cast<size_t>(pos)] = h[static_cast<size_t>(pos)] == 'A' ? 'T' : 'A';
            paths.push_back({-0.1 * i, h, false, true, true});
        }
        AssemblyResultSet out;
        Haplotype r(ref.data(), 60);
        r.isRef = true;
        r.loc = {0, 60, "c"};
        r.cigar = {cigarElem(60, OP_M)};
        // The reference goes in first and takes slot 0, which is why the checks below start at 1
        // and expect n + 1 entries.
        out.add(&r);
        AlignWorkspace w;
        addPathHaplotypes(paths, out, r.loc, ref.data(), 60, 16, w, 25, nullptr, false);
        ASSERT_EQ(out.haplotypes.size(), static_cast<size_t>(n) + 1);
        std::vector<std::string> got;
        for (size_t i = 1; i < out.haplotypes.size(); ++i) {
            got.emplace_back(out.haplotypes[i]->bases);
            EXPECT_EQ(cigarText(out.haplotypes[i]->cigar), "60M");
        }
        std::vector<std::string> expect;
        for (auto& p : paths) expect.push_back(p.bases);
        if (n == 17) std::sort(expect.begin(), expect.end());
        EXPECT_EQ(got, expect) << n;
    }
}

}  // namespace

namespace {

TEST(SeqGraphSimplify, CycleLoopStopsOnRepeatAndThrowsAtTheHundredAndFirst) {
    {
        G t;
        t.v("A");
        int calls = 0;
        // Reports a change but leaves the graph as it was: the copy check ends it in cycle 7.
        simplifyGraphCycles(false, t.g, "", 2147483647, "", [&](int) { ++calls; return true; });
        // Cycles are counted from 0, so stopping in cycle 7 means eight calls.
        EXPECT_EQ(calls, 8);
    }
    {
        G t;
        int calls = 0;
        // With a limit of 3 the step runs three times, even though it reports a change each time.
        simplifyGraphCycles(false, t.g, "", 3, "", [&](int) { ++calls; return true; });
        EXPECT_EQ(calls, 3);
    }
    {
        G t;
        int calls = 0;
        const testsupport::TempDir tmp("asm-debug");
        const std::string dir = tmp.path();
        testing::internal::CaptureStderr();
        try {
            // A graph that really changes every cycle (a new vertex each time).
            simplifyGraphCycles(true, t.g, "p/../x ", 2147483647, dir, [&](int) {
                ++calls;
                // The new vertex makes each copy differ from the last, so the repeat check cannot
                // end the loop and only the hard limit can.
                t.v("C");
                return true;
            });
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            // The 10 is the k of the graph in G. This text and the one logged to stderr are
            // spelled differently, and both are matched letter for letter.
            EXPECT_STREQ(e.what(), "Infinite loop detected in simplification routines for kmer graph 10");
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Infinite loop detected in simpliciation routines."), std::string::npos);
        EXPECT_EQ(calls, 101);
        // The dump went into the directory under a name without path separators.
        const std::string dumped = dir + "/p_.._x_debugMeMark.dot";
        FILE* f = fopen(dumped.c_str(), "r");
        ASSERT_NE(f, nullptr) << dumped;
        char head[32] = {};
        EXPECT_NE(fgets(head, sizeof head, f), nullptr);
        EXPECT_STREQ(head, "digraph assemblyGraphs {\n");
        fclose(f);
    }
}

}  // namespace
