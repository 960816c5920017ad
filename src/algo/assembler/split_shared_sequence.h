// Folds a group of sibling vertices of a sequence graph (the middles of a diamond, or the dead-end
// tails of one vertex) whose sequences begin or end with the same bases: the shared parts appear
// once, as a prefix vertex and a suffix vertex, with the remaining middle parts between them.
// Made, used once and destroyed by the simplification.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/assembly_graph.h"

namespace GRAPH {

class SplitSharedSequence {
public:
    // forDiamond: fewer than 2 siblings throw std::runtime_error "number of toSplits < 2".
    SplitSharedSequence(SeqGraph& outer, const std::vector<SeqGraph::Vertex>& toSplits, bool forDiamond);
    virtual ~SplitSharedSequence() = default;

    void commonPrefixAndSuffix();
    void split();
    // top and bottom may be null. Throws std::runtime_error "splitGraph is NULL" before split().
    void updateGraph(SeqGraph::Vertex top, SeqGraph::Vertex bottom);

    SeqGraph* outer;
    std::string prefix;
    std::string suffix;
    SeqGraph::Vertex prefixVertex = nullptr;
    SeqGraph::Vertex suffixVertex = nullptr;
    const std::vector<SeqGraph::Vertex>* toSplits;
    std::unique_ptr<SeqGraph> splitGraph;
    std::vector<SeqGraph::Vertex> newMiddles;
};

}  // namespace GRAPH
