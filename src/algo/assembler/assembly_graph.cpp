/*
 * Finishes the graph types: retires a sample's edge count into a bounded heap, spells vertices and
 * edges for DOT output, and refuses a build result that has a nonzero status but no graph.
 */
#include "algo/assembler/assembly_graph.h"

#include <algorithm>
#include <functional>

namespace GRAPH {

void MultiSampleEdge::throwBadCapacity() { throw std::runtime_error("singleSampleCapacity <= 0"); }

std::string MultiSampleEdge::dotLabel() const {
    return SimpleEdge::dotLabel() + "/" + std::to_string(getPruningMultiplicity());
}

// The heap's front is its smallest count, so evicting it keeps the largest singleSampleCapacity
// counts. With capacity 2, kept counts 3 and 5 and a new count 4, the 3 goes and
// getPruningMultiplicity returns 4.
void MultiSampleEdge::flushIntoHeap() {
    auto& h = singleSampleMultiplicities;
    h.push_back(currentSingleSampleMultiplicity);
    std::push_heap(h.begin(), h.end(), std::greater<int64_t>());
    currentSingleSampleMultiplicity = 0;
    if (h.size() == singleSampleCapacity + 1) {
        std::pop_heap(h.begin(), h.end(), std::greater<int64_t>());
        h.pop_back();
    }
}

std::string vertexName(const SeqStringVertex& v) {
    return "SV_" + std::to_string(v.id) + "_" + v.sequence;
}

std::string vertexName(const MultiSampleKmerVertex& v) {
    std::string s = "MV_" + std::to_string(v.id) + "_";
    if (v.kmer) s.append(v.kmer->bases, static_cast<size_t>(v.kmer->length));
    return s;
}

std::string vertexText(const SeqGraph::VertexNode& v) { return v.data.sequence; }

std::string vertexText(const SeqKmerGraph::VertexNode& v) {
    if (v.data.kmer == nullptr || v.data.kmer->length == 0) return {};
    // With a predecessor the other bases are already shown there, so the last base is enough.
    if (!v.in.empty()) return std::string(1, v.data.kmer->bases[v.data.kmer->length - 1]);
    return std::string(v.data.kmer->bases, static_cast<size_t>(v.data.kmer->length));
}

GraphAssemblyResult::GraphAssemblyResult(int s, std::unique_ptr<SeqGraph> g)
    : status(s), graph(std::move(g)) {
    if (!graph && status != 0)
        throw std::runtime_error("graph is NULL, status is " + std::to_string(status));
}

}  // namespace GRAPH
