// The multi-k-mer assembler: one read-threading k-mer graph at the smallest k-mer size, converted
// into a k-mer path graph and fixed up one size at a time (instead of threading the reads again
// for every size) until the topology cannot change any more, then every path of the final graph
// as a candidate, the best of them selected by the reads they explain and aligned to the
// reference.
//
// Life of one object (inside one assembly task): construct with the smallest k-mer size,
// setParam, set the caller's settings, addReads (on clips downsampled by resampleReadClips),
// runLocalAssembly once, destroy. estimateParameters may raise minKmerSize and pruneFactor of
// that one object for a deep region.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/assembler/best_paths.h"
#include "algo/assembler/debug_files.h"
#include "algo/assembler/kmer_path_graph.h"
#include "algo/assembler/local_assembler.h"

struct ReadClip;

// What the graph stage hands to the selection.
struct KmerPathAssembly {
    enum Status { NOTHING = 0, GRAPH_READY = 2 };
    int status = NOTHING;
    std::unique_ptr<GRAPH::KmerPathGraph> graph;           // the final path graph (GRAPH_READY)
    std::unique_ptr<std::vector<HaplotypeInfo>> extras;    // isolated k-mers kept by the fix-up
};

class MultiKmerAssembler : public AssemblerBase {
public:
    // The statistical parameters; the callers precompute them once.
    struct Param {
        double alleleFraction = 0.2;
        double pValue = 1e-9;
        double log10PValue = -9.0;
        double zThreshold = 3.0;
        int minDepth = 200;

        // Fills p. Throws std::invalid_argument for arguments the searches cannot end on:
        // kmerSize >= readLength, alleleFraction outside (0, 1], or pValue outside (0, 1) or so
        // small that 1 - pValue rounds to 1.
        static void compute(int kmerSize, int minCount, Param& p, double alleleFraction, double pValue,
                            double readLength);
    };

    explicit MultiKmerAssembler(int kmerSize) : minKmerSize(kmerSize), maxKmerSize(kmerSize) {}

    // The sequence list of a region; activity holds one value per reference position of ref (from
    // its start). Qualities are adjusted where mates overlap and, with cleanNoCallBases, a base
    // that differs from the reference at a position whose activity is at least
    // noCallActivityThreshold gets quality 0.
    std::unique_ptr<GRAPH::ReadSequenceList> addReads(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                                      const std::vector<Haplotype*>& givenAlleles, FILE* debugOut,
                                                      int minSegmentLength, const std::vector<double>& activity) const;
    void setParam(const Param& p, int depth) {
        param = p;
        minDp = depth;
    }
    // Raises minKmerSize in steps of 5 while reads of that length still carry the allele's k-mers
    // often enough, then raises pruneFactor to the count of k-mers expected at the 1 - pValue
    // level (at most maxPruneFactor).
    void estimateParameters(int averageReadLength);

    void runLocalAssembly(const GRAPH::ReadSequenceList* reads, const Haplotype& ref,
                          AssemblyResultSet& out) override;
    std::unique_ptr<KmerPathAssembly> assembleKmerPathGraph(const GRAPH::ReadSequenceList* reads,
                                                            const Haplotype& ref);
    void selectHaplotype(KmerPathAssembly& assembly, const Haplotype& ref, AssemblyResultSet& out,
                         const GRAPH::ReadSequenceList& reads);

    int minKmerSize;
    int maxKmerSize;
    int maxIndelSize = 100;
    int maxHaplotypeNum = 16;
    int maxNonPathVertexNum = 100000;
    int minDp = 10;
    Param param;
    double noCallActivityThreshold = 0.0;
    bool cleanNoCallBases = false;
    bool realignClippedHaps = false;
    bool useIterativeCigar = false;
    // The most candidate paths listed from the final graph (the count grows with the product of
    // the branchings); the selection works on what was listed.
    size_t maxPathHaplotypes = GRAPH::kDefaultMaxPathHaplotypes;
    int kmerVertexIdCounter = 0;

private:
    bool verbose() const { return (debugFlags & ASSEMBLER_DEBUG_TRACE) != 0; }
};

// Fills out with in, or, when the clips are deeper than coverage over span, with a subset levelled
// over the read start positions (deterministic: every bin is shuffled from the same seed).
void resampleReadClips(const std::vector<ReadClip>& in, std::vector<ReadClip>& out, int span, int coverage);
