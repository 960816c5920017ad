// Recovery of dangling ends in the read-threading k-mer graph: a branch that leaves the graph
// without rejoining it (tail) or enters it from a vertex without predecessors (head) is aligned
// against the neighbouring reference-side path and, when the alignment allows, joined to it by a
// new edge, so that the haplotype search can walk through it.
#pragma once

#include <string>
#include <vector>

#include "algo/assembler/assembly_graph.h"
#include "algo/assembler/kmer_factory.h"
#include "algo/smithwaterman/smith_waterman.h"

namespace GRAPH {

struct DanglingEndRecovery {
    int maxHeadMismatches = -1;  // < 1: derived per branch from the match length
    KMerFactory* factory = nullptr;
    SeqKmerGraph* graph = nullptr;
};

struct DanglingBranch {
    std::vector<SeqKmerGraph::Vertex> branchPath;
    std::vector<SeqKmerGraph::Vertex> refPath;
    std::string branchText;
    std::string refText;
    SMITHWATERMAN::Cigar cigar;
};

// The edge source -> target, added from the template when absent.
SeqKmerGraph::Edge addEdgeIfAbsent(SeqKmerGraph& graph, SeqKmerGraph::Vertex s, SeqKmerGraph::Vertex t,
                                   const MultiSampleEdge& tmpl);

void recoverDanglingTails(const DanglingEndRecovery& r, int pruneFactor, int minDanglingLength);
void recoverDanglingHeads(const DanglingEndRecovery& r, int pruneFactor, int minDanglingLength);

// The join steps, exposed for tests: true when an edge was added (or already there).
bool joinDanglingTail(const DanglingEndRecovery& r, DanglingBranch& b);
bool joinDanglingHead(const DanglingEndRecovery& r, DanglingBranch& b);

}  // namespace GRAPH
