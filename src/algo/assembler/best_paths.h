// Best source-to-sink paths of a sequence graph, and their haplotypes aligned to the reference.
//
// A path's score is the sum over its edges of log10(edge weight / total weight of the source
// vertex's out-edges that lead to the sink), weights being multiplicities with 0.5 in place of
// anything smaller. Each vertex keeps at most maxPaths best paths, produced by a k-way merge of
// its successors' lists; the graph must be acyclic.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/assembly_graph.h"
#include "algo/assembler/haplotype.h"

class Logger;

struct HaplotypeInfo {
    double score = 0;
    std::string bases;
    bool isRef = false;
    bool fromSource = true;
    bool toSink = true;
};

namespace GRAPH {

// The best paths from the reference source to the reference sink, best first. Iterative: the
// depth of the graph does not use the thread's stack.
void findBestPaths(SeqGraph& graph, int maxPaths, std::vector<HaplotypeInfo>& paths);

// Adds the new paths' haplotypes whose alignment to the reference spans it.
void addPathHaplotypes(const std::vector<HaplotypeInfo>& paths, AssemblyResultSet& out,
                       const GenomeLoc& loc, const char* refBases, int refLen, int maxSingle,
                       AlignWorkspace& workspace, int kmerSize, const Logger* logger, bool debug);

// The haplotypes of one call of addPathHaplotypes waiting for their alignment.
struct PathBatch {
    std::vector<std::unique_ptr<Haplotype>> owned;
    std::set<const Haplotype*, HaplotypeSequenceLess> seen;
    std::vector<Haplotype*> toAlign;
    int maxLen = 0;
};
// The first half of addPathHaplotypes for one path: a sequence already in out or in the batch is
// dropped; a reference path is added to out with an all-M cigar; any other joins the batch.
void addCompletePath(const HaplotypeInfo& p, AssemblyResultSet& out, PathBatch& batch, const GenomeLoc& loc,
                     int refLen);

// The alignment half of addPathHaplotypes: aligns every haplotype of toAlign (loc and score set;
// maxLen their longest length) to the reference and adds those whose alignment spans it to out.
// May reorder toAlign.
void alignPathHaplotypes(std::vector<Haplotype*>& toAlign, int maxLen, AssemblyResultSet& out,
                         const char* refBases, int refLen, int maxSingle, AlignWorkspace& workspace, int kmerSize,
                         const Logger* logger, bool debug);

}  // namespace GRAPH
