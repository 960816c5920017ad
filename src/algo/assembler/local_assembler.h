// The assembler front and the read-threading assembler.
//
// A caller's assembly task creates one assembler per active region, configures it, feeds it once
// through addReads (which packs the reference haplotype, the given alleles and the usable read
// segments into a GRAPH::ReadSequenceList), calls runLocalAssembly once and destroys it. Nothing
// here starts threads; an assembler, its graphs and its k-mer stores belong to that one task.
//
// HCLocalAssembler::runLocalAssembly builds a read-threading k-mer graph per k-mer size (retrying
// with larger sizes when none works), screens it for cycles and low complexity, prunes it, recovers
// dangling ends, converts it into a sequence graph, cleans and simplifies that, and turns the best
// source-to-sink paths of every usable graph into haplotypes aligned to the reference. The
// reference haplotype is always the first haplotype of the result; a failure while assembling one
// k-mer size or collecting one graph's paths abandons only that piece.
#pragma once

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/assembly_graph.h"
#include "algo/assembler/debug_files.h"
#include "algo/assembler/haplotype.h"
#include "algo/assembler/read_sequence_list.h"

struct ReadClip;
class Logger;

class AssemblerBase {
public:
    AssemblerBase() = default;
    virtual ~AssemblerBase() = default;
    AssemblerBase(const AssemblerBase&) = delete;
    AssemblerBase& operator=(const AssemblerBase&) = delete;

    // Adds the reference haplotype and the candidate haplotypes to out.
    virtual void runLocalAssembly(const GRAPH::ReadSequenceList* reads, const Haplotype& ref,
                                  AssemblyResultSet& out) = 0;

    // The debug dump of one graph stage: a new file in debugDir when debug is set (never over an
    // existing file), the name and DOT text on standard error with debugFlags bit 4.
    template <class G>
    void printDebugGraph(const G& graph, const std::string& fileName) const;

    std::unique_ptr<AlignWorkspace> alignWorkspace = std::make_unique<AlignWorkspace>();
    int maxSinglyAlignedHaps = 16;
    bool debug = false;
    int debugFlags = 0;
    int minBaseQuality = 10;
    int pruneFactor = 2;
    int maxPruneFactor = 15;
    // Where debug files go (the run's temporary directory); none are written when empty.
    std::string debugDir;
};

class HCLocalAssembler : public AssemblerBase {
public:
    enum Status { REF_TOO_SHORT = 0, REF_PATH_LOST = 1, HAS_PATHS = 2 };

    explicit HCLocalAssembler(const std::vector<int>* sizes) : kmerSizes(sizes) {}

    // The sequence list of a region; quals of reads are adjusted where mates overlap.
    std::unique_ptr<GRAPH::ReadSequenceList> addReads(const std::vector<ReadClip>& clips,
                                                      const Haplotype& ref,
                                                      const std::vector<Haplotype*>& givenAlleles,
                                                      FILE* debugOut, int minSegmentLength) const;

    void runLocalAssembly(const GRAPH::ReadSequenceList* reads, const Haplotype& ref,
                          AssemblyResultSet& out) override;
    void assembleAllKmerSizes(const GRAPH::ReadSequenceList* reads, const Haplotype& ref,
                              std::vector<std::unique_ptr<GRAPH::GraphAssemblyResult>>& results);
    std::unique_ptr<GRAPH::GraphAssemblyResult> assembleWithKmerSize(const GRAPH::ReadSequenceList* reads,
                                                                     const Haplotype& ref, int kmerSize,
                                                                     bool allowLowComplexity,
                                                                     bool allowRefKmerRepeats);
    int cleanSequenceGraph(GRAPH::SeqGraph& graph);
    void collectHaplotypes(const std::vector<GRAPH::SeqGraph*>& graphs, const Haplotype& ref,
                           AssemblyResultSet& out);

    int maxPathsPerGraph = 128;
    bool recoverDanglingEnds = true;
    int minDanglingLength = 4;
    const std::vector<int>* kmerSizes;  // the caller's list, not owned; must not be empty
    bool fixedKmerSizes = false;
    int builderSetting = 1;
    bool pruneUnreachable = true;
    bool skipSeqGraphCleaning = false;
    bool allowRefKmerRepeats = false;
    int kmerVertexIdCounter = 0;
    int seqVertexIdCounter = 0;

private:
    bool dumping() const { return debug || (debugFlags & 4) != 0; }
    void logCaught(const std::exception& e) const;
};

// The multi-k-mer assembler's statistical parameters; the callers precompute them once.
class MultiKmerAssembler {
public:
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
};

Logger& assemblerLogger();

// ---- template implementation ----

template <class G>
void AssemblerBase::printDebugGraph(const G& graph, const std::string& fileName) const {
    if (!debug && !(debugFlags & 4)) return;
    std::ostringstream dot;
    GRAPH::writeDot(graph, dot, pruneFactor, true);
    if (debug)
        if (auto f = GRAPH::openDebugFile(debugDir, fileName)) fputs(dot.str().c_str(), f.get());
    if (debugFlags & 4) std::cerr << fileName << '\n' << dot.str();
}
