// Whole-graph operations between the read-threading build and the sequence-graph simplification:
// cycle test, pruning of weakly supported chains, removal of what is off the reference source-to-
// sink paths, of isolated vertices and of non-reference ends, and the conversion of a k-mer graph
// into a sequence graph. All work in place except the conversion, which makes a new graph; each
// sets the scratch marks it reads.
#pragma once

#include <memory>
#include <stdexcept>
#include <vector>

#include "algo/assembler/assembly_graph.h"

namespace GRAPH {

// Iterative depth-first visit from start over out-edges; sets found and stops at the first
// cycle reached (the marks are then left part way). The caller makes every vertex white first.
void detectCycleFrom(SeqKmerGraph& graph, SeqKmerGraph::Vertex start, bool& found);
// Whether the graph has a cycle anywhere.
bool hasCycle(SeqKmerGraph& graph);

void pruneLowWeightChains(SeqKmerGraph& graph, int pruneFactor);

// Removes every vertex that is not both reachable from the reference source and able to reach the
// reference sink. Throws std::runtime_error "must have ref source and sink".
template <class G>
void removePathsNotConnectedToRef(G& graph);

void removeSingletonOrphanVertices(SeqGraph& graph);
void removeNonReferenceEnds(SeqGraph& graph);
std::unique_ptr<SeqGraph> convertToSequenceGraph(SeqKmerGraph& graph, int* vertexIdCounter);

// ---- template implementation ----

template <class G>
void markReachable(G& graph, typename G::Vertex from, bool forward) {
    for (auto& v : graph.vertexList) v.color = WHITE;
    std::vector<typename G::Vertex> stack;
    stack.reserve(std::max<size_t>(1, graph.numVertices() / 2));
    stack.push_back(from);
    while (!stack.empty()) {
        auto v = stack.back();
        stack.pop_back();
        if (v->color == BLACK) continue;
        v->color = BLACK;
        for (auto* e : forward ? v->out : v->in) {
            auto u = forward ? e->target : e->source;
            if (u->color == WHITE) stack.push_back(u);
        }
    }
}

template <class G>
void removePathsNotConnectedToRef(G& graph) {
    auto source = graph.refSource ? graph.refSource : getReferenceSourceVertex(graph);
    auto sink = graph.refSink ? graph.refSink : getReferenceSinkVertex(graph);
    if (source == nullptr || sink == nullptr) throw std::runtime_error("must have ref source and sink");
    markReachable(graph, source, true);
    for (auto& v : graph.vertexList) v.index = v.color == BLACK ? 1 : 0;
    markReachable(graph, sink, false);
    for (auto v : graph.vertices())
        if (!(v->index == 1 && v->color == BLACK)) graph.removeVertex(v);
}

}  // namespace GRAPH
