/*
 * Checks a k-mer graph for cycles, cuts weak chains out of it, turns it into a sequence graph, and
 * trims what hangs off the reference ends there. Pruning and trimming change their graph in place;
 * the conversion builds a new one and rewrites only the old vertices' index. Scratch state lives
 * in the graph itself: vertex colours for the cycle search, edge colours for the pruning.
 */
#include "algo/assembler/kmer_graph_cleanup.h"

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <utility>

namespace GRAPH {

namespace {

// Each frame: a vertex and the next out-edge to look at.
using CycleStack = std::vector<std::pair<SeqKmerGraph::Vertex, size_t>>;

// True at the first grey vertex reached from start.
bool reachesGrey(SeqKmerGraph::Vertex start, CycleStack& stack) {
    stack.clear();
    start->color = GREY;
    stack.emplace_back(start, 0);
    while (!stack.empty()) {
        auto& [v, next] = stack.back();
        if (next == v->out.size()) {
            // Black means fully explored without a cycle. In a diamond A-B-D, A-C-D, D is black
            // when C reaches it, so the second path is not taken for a cycle.
            v->color = BLACK;
            stack.pop_back();
            continue;
        }
        // next must advance before the push below, since growing the stack can move the frames and
        // invalidate both references.
        auto* t = v->out[next++]->target;
        if (t->color == WHITE) {
            t->color = GREY;
            stack.emplace_back(t, 0);
        } else if (t->color == GREY) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Uses the vertex colours as it finds them, so they must be white beforehand; found is only ever
// set, never cleared.
void detectCycleFrom(SeqKmerGraph& graph, SeqKmerGraph::Vertex start, bool& found) {
    (void)graph;
    CycleStack stack;
    if (reachesGrey(start, stack)) found = true;
}

bool hasCycle(SeqKmerGraph& graph) {
    for (auto& v : graph.vertexList) v.color = WHITE;
    // One stack for every start, and the search ends at the first cycle: the answer is known.
    CycleStack stack;
    for (auto& v : graph.vertexList)
        if (v.color == WHITE && reachesGrey(&v, stack)) return true;
    return false;
}

void pruneLowWeightChains(SeqKmerGraph& graph, int pruneFactor) {
    if (pruneFactor < 1) return;
    for (auto& e : graph.edgeList) e.color = WHITE;
    // A chain ends where the next one starts or where no edge leaves, so these vertices are enough
    // to reach the edges of every path that has a beginning.
    auto isStart = [&](SeqKmerGraph::Vertex v) {
        return v->out.size() > 1 || v->in.size() > 1 || isReferenceSource(graph, v) ||
               (v->in.empty() && !v->out.empty());
    };
    std::vector<SeqKmerGraph::Edge> chain;
    for (auto& vn : graph.vertexList) {
        SeqKmerGraph::Vertex s = &vn;
        if (!isStart(s)) continue;
        for (auto* e0 : s->out) {
            chain.clear();
            chain.push_back(e0);
            auto* v = e0->target;
            while (v->out.size() == 1 && v->in.size() <= 1 && !isReferenceSource(graph, v)) {
                chain.push_back(v->out[0]);
                v = v->out[0]->target;
                if (chain.size() > graph.numEdges()) break;  // guards a loop through the start
            }
            bool keep = false;
            for (auto* e : chain)
                if (e->data.isRef || e->data.getPruningMultiplicity() >= pruneFactor) {
                    keep = true;
                    break;
                }
            // A chain stands or falls as a whole: with pruneFactor 2, multiplicities 1, 1, 3 keep
            // all three edges, while 1, 1, 1 go unless one is a reference edge. Edges in no chain,
            // as in a closed ring without a start, stay white and go too.
            if (keep)
                for (auto* e : chain) e->color = BLACK;
        }
    }
    // Removing a node leaves its successor in the list, so the walks step on before removing.
    for (auto it = graph.edgeList.begin(); it != graph.edgeList.end();) {
        SeqKmerGraph::Edge e = &*it++;
        if (e->color != BLACK) graph.removeEdge(e);
    }
    for (auto it = graph.vertexList.begin(); it != graph.vertexList.end();) {
        SeqKmerGraph::Vertex v = &*it++;
        if (v->in.empty() && v->out.empty() && !isReferenceSource(graph, v)) graph.removeVertex(v);
    }
}

void removeSingletonOrphanVertices(SeqGraph& graph) {
    for (auto v : graph.vertices())
        if (v->in.empty() && v->out.empty() && !isReferenceSource(graph, v)) graph.removeVertex(v);
}

void removeNonReferenceEnds(SeqGraph& graph) {
    auto source = graph.refSource ? graph.refSource : getReferenceSourceVertex(graph);
    auto sink = graph.refSink ? graph.refSink : getReferenceSinkVertex(graph);
    if (source == nullptr || sink == nullptr) return;
    // Edges are identified by their list node; a removed edge is remembered so that a later entry
    // for it is dropped without effect.
    auto walk = [&](std::vector<SeqGraph::Edge> start, bool backward) {
        std::deque<SeqGraph::Edge> work(start.begin(), start.end());
        std::unordered_set<SeqGraph::Edge> removed;  // membership only; no edge is made meanwhile
        auto isRemoved = [&](SeqGraph::Edge e) { return removed.count(e) != 0; };
        while (!work.empty()) {
            SeqGraph::Edge e = work.front();
            work.pop_front();
            // Must precede any access through e, which may already be gone: if m leads to the
            // source through both a and b, each path queues m's incoming edges once.
            if (isRemoved(e)) continue;
            if (e->data.isRef) continue;
            auto next = backward ? e->source : e->target;
            // Neighbours are queued before e is removed, because the walk reaches them through it.
            for (auto* x : backward ? next->in : next->out) work.push_back(x);
            removed.insert(e);
            graph.removeEdge(e);
        }
    };
    walk(std::vector<SeqGraph::Edge>(source->in.begin(), source->in.end()), true);
    walk(std::vector<SeqGraph::Edge>(sink->out.begin(), sink->out.end()), false);
    removeSingletonOrphanVertices(graph);
}

std::unique_ptr<SeqGraph> convertToSequenceGraph(SeqKmerGraph& graph, int* counter) {
    auto out = std::make_unique<SeqGraph>(graph.kmerSize, counter);
    std::vector<SeqGraph::Vertex> images;
    images.reserve(graph.numVertices());
    for (auto& v : graph.vertexList) v.index = 0;
    uint64_t n = 0;
    for (auto& v : graph.vertexList) {
        SeqStringVertex s;
        const Kmer* k = v.data.kmer;
        // Only a vertex without incoming edges spells its whole k-mer; the others add their last
        // base. ACG, CGT, GTA become ACG, T, A, which joins to ACGTA.
        if (!v.in.empty())
            s.sequence.assign(1, k->bases[k->length - 1]);
        else
            s.sequence.assign(k->bases, static_cast<size_t>(k->length));
        s.mark = v.data.mark;
        s.id = out->nextId();
        images.push_back(out->addVertex(std::move(s)));
        // The index equals the image's position in images, which is how the edge loop finds both
        // ends.
        v.index = n++;
    }
    for (auto& e : graph.edgeList)
        addOrMergeEdge(*out, images[e.source->index], images[e.target->index],
                       SimpleEdge(e.data.multiplicity, e.data.isRef));
    return out;
}

}  // namespace GRAPH
