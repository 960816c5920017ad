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

    // How well one haplotype explains the sequences of a list (see evaluateHaps).
    struct HapCoverInfo {
        int hapIndex = 0;    // index in the list given to evaluateHaps
        int o_cover = 0;     // sequences contained in the haplotype
        int o_distinct = 0;  // sequences contained in it and in no other haplotype
        int p_distinct = 0;  // the same among the haplotypes still in play when it was removed
        int p_cover = 0;     // running sum of p_distinct from the best record
    };
    // Ranks haplotypes (NUL-terminated texts) by the sequences of reads they contain as substrings:
    // the haplotype that explains the fewest sequences no other one explains is removed first, ties
    // going to the smaller cover, then the lower index; ordered receives the records best first
    // (the reverse of the removal order). An empty haps list gives an empty result.
    static void evaluateHaps(const GRAPH::ReadSequenceList& reads, const std::vector<const char*>& haps,
                             std::vector<HapCoverInfo>& ordered);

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
    bool dumping() const { return debug || (debugFlags & ASSEMBLER_DEBUG_TRACE) != 0; }
    void logCaught(const std::exception& e) const;
};

Logger& assemblerLogger();

// ---- template implementation ----

template <class G>
void AssemblerBase::printDebugGraph(const G& graph, const std::string& fileName) const {
    if (!debug && !(debugFlags & ASSEMBLER_DEBUG_TRACE)) return;
    std::ostringstream dot;
    GRAPH::writeDot(graph, dot, pruneFactor, true);
    if (debug)
        if (auto f = GRAPH::openDebugFile(debugDir, fileName)) fputs(dot.str().c_str(), f.get());
    if (debugFlags & ASSEMBLER_DEBUG_TRACE) std::cerr << fileName << '\n' << dot.str();
}
