/*
 * Turns one region's read segments into candidate haplotypes through a series of graphs.
 * runLocalAssembly drives the work: assembleAllKmerSizes calls assembleWithKmerSize for each size,
 * which builds a k-mer graph, prunes and repairs it, converts it to a sequence graph and hands
 * that to cleanSequenceGraph. Only results with status HAS_PATHS and both reference ends go on to
 * collectHaplotypes, which appends aligned path haplotypes to the result set. The two vertex id
 * counters are members, so successive graphs of one assembler draw from the same counters.
 * Exceptions are caught per k-mer size and per graph.
 */
#include "algo/assembler/local_assembler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "algo/assembler/best_paths.h"
#include "algo/assembler/dangling_end_recovery.h"
#include "algo/assembler/debug_files.h"
#include "algo/assembler/kmer_factory.h"
#include "algo/assembler/kmer_graph_cleanup.h"
#include "algo/assembler/read_features.h"
#include "algo/assembler/read_sequence_kmer_graph_builder.h"
#include "algo/assembler/seq_graph_util.h"
#include "base/logger.h"
#include "base/math_tables.h"
#include "base/timer.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"

using namespace GRAPH;

// The logger is a function-local static, built on the first call and then shared by every
// assembler in the process, including the multi-k-mer one.
Logger& assemblerLogger() {
    static Logger l("HCAssembler");
    return l;
}

namespace {

TimerStat* timer(const char* name) { return getTimer(name); }

// The format must take a string and then an int, in that order. snprintf cuts the text at 1023
// characters instead of overrunning the buffer, so a very long location gives a shortened name.
std::string fmt(const char* format, const std::string& s, int k) {
    char buf[1024];
    snprintf(buf, sizeof buf, format, s.c_str(), k);
    return buf;
}

}  // namespace

// With debugFlags at 0 the exception leaves no trace in the log; the caller sees only that the
// k-mer size or graph yielded nothing.
void HCLocalAssembler::logCaught(const std::exception& e) const {
    if (debugFlags != 0) assemblerLogger().log(kLogError, "%s", e.what());
}

// ---- input sequences ----

std::unique_ptr<ReadSequenceList> HCLocalAssembler::addReads(const std::vector<ReadClip>& clips,
                                                             const Haplotype& ref,
                                                             const std::vector<Haplotype*>& givenAlleles,
                                                             FILE* debugOut, int minSegmentLength) const {
    static TimerStat* t = timer("\"assemble_addRead\"");
    ScopedTimer st(t);
    auto list = std::make_unique<ReadSequenceList>(minSegmentLength, static_cast<int8_t>(minBaseQuality));
    // The reference goes in before any allele or read because assembleWithKmerSize later tests the
    // list's first sequence for repeated k-mers and takes it to be the reference.
    list->add(kUnnamedSample, "ref", ref.bases, 0, ref.len, 1, true);
    for (const Haplotype* h : givenAlleles) list->add(kUnnamedSample, "activeAllele", h->bases, 0, h->len, 1000, false);
    if (debugOut) fputs("sorted read clips : \n", debugOut);
    // One scratch buffer serves all clips, so quals that point into it hold only until the next
    // turn of the loop and must be consumed by addSegments before then.
    std::vector<uint8_t> buffer;
    for (size_t ci = 0; ci < clips.size(); ++ci) {
        const ReadClip& clip = clips[ci];
        Read* read = clip.read;
        const uint8_t* quals = mateMergedQuals(clip, buffer);
        if (debugOut)
            printClipDebug(debugOut, ci, read, static_cast<unsigned>(clip.sloc), clip.soff, clip.eoff, quals);
        list->addSegments(read, clip.soff, clip.eoff, quals);
    }
    return list;
}

// ---- the driver ----

void HCLocalAssembler::runLocalAssembly(const ReadSequenceList* reads, const Haplotype& ref,
                                        AssemblyResultSet& out) {
    out.add(&ref);
    std::vector<std::unique_ptr<GraphAssemblyResult>> results;
    {
        static TimerStat* t = timer("\"assemble\"");
        ScopedTimer st(t);
        assembleAllKmerSizes(reads, ref, results);
    }
    // These are bare pointers into the graphs owned by results, which therefore has to stay alive
    // and unchanged until collectHaplotypes returns.
    std::vector<SeqGraph*> usable;
    {
        static TimerStat* t = timer("\"checkGraph\"");
        ScopedTimer st(t);
        for (auto& r : results) {
            if (r->status != HAS_PATHS) continue;
            // A missing reference end is thrown and caught within the same turn, so it is reported
            // like any other failure and the loop moves on to the next graph.
            try {
                SeqGraph& g = *r->graph;
                if (getReferenceSourceVertex(g) == nullptr)
                    throw std::runtime_error("reference source vertex is NULL_Vertex");
                if (getReferenceSinkVertex(g) == nullptr)
                    throw std::runtime_error("reference sink vertex is NULL_Vertex");
                usable.push_back(&g);
            } catch (const std::exception& e) {
                logCaught(e);
            }
        }
    }
    {
        static TimerStat* t = timer("\"findHaplotype\"");
        ScopedTimer st(t);
        collectHaplotypes(usable, ref, out);
    }
}

void HCLocalAssembler::assembleAllKmerSizes(const ReadSequenceList* reads, const Haplotype& ref,
                                            std::vector<std::unique_ptr<GraphAssemblyResult>>& results) {
    // Returns true when a result object was stored, whatever its status. A REF_TOO_SHORT or
    // REF_PATH_LOST result therefore counts as success here and also prevents the retries below;
    // only a null result or an exception counts as failure.
    auto attempt = [&](int k, bool lowComplexity, bool repeats) {
        try {
            auto r = assembleWithKmerSize(reads, ref, k, lowComplexity, repeats);
            if (r) {
                results.push_back(std::move(r));
                return true;
            }
        } catch (const std::exception& e) {
            logCaught(e);
        }
        return false;
    };
    // Every configured size is tried and the return value is ignored, so several graphs can
    // contribute haplotypes. Fixed sizes also switch off the low-complexity screen.
    for (int k : *kmerSizes) attempt(k, fixedKmerSizes, allowRefKmerRepeats);
    if (!results.empty() || fixedKmerSizes || kmerSizes->empty()) return;
    // Retries climb in steps of 10 from the largest configured size and stop at the first stored
    // result. With sizes 10 and 25 they are 35, 45, 55, 65, 75 and 85; only the sixth accepts low
    // complexity and repeated reference k-mers regardless of the settings.
    int k = *std::max_element(kmerSizes->begin(), kmerSizes->end()) + 10;
    for (int i = 1; i <= 6; ++i, k += 10)
        if (attempt(k, i == 6, i == 6 ? true : allowRefKmerRepeats)) break;
}

std::unique_ptr<GraphAssemblyResult> HCLocalAssembler::assembleWithKmerSize(const ReadSequenceList* reads,
                                                                            const Haplotype& ref, int k,
                                                                            bool allowLowComplexity,
                                                                            bool allowRepeats) {
    // The unsigned comparison also turns away a negative k, which becomes a huge value: -1
    // compares as 4294967295.
    if (static_cast<unsigned>(k) > static_cast<unsigned>(ref.len))
        return std::make_unique<GraphAssemblyResult>(REF_TOO_SHORT, nullptr);
    const std::string locText = ref.loc.toString();
    // The stage text becomes part of the format string, so it must not contain a percent sign. The
    // location goes in through %s and may hold any character.
    auto kname = [&](const char* stage) {
        return fmt((std::string("%s-sequenceGraph.%d.") + stage).c_str(), locText, k);
    };
    // Destroyed in reverse order: the graph, then the builder, then the store.
    KMerFactory factory;
    // A size whose reference repeats a k-mer builds no graph: found before the reads are indexed.
    if (!allowRepeats && k > 0 && ReadSequenceKmerGraphBuilder::firstSequenceRepeatsKmer(factory, *reads, k))
        return nullptr;
    ReadSequenceKmerGraphBuilder builder(factory, *reads, k, !recoverDanglingEnds, builderSetting, allowRepeats);
    std::unique_ptr<SeqKmerGraph> graph;
    {
        static TimerStat* t = timer("\"assemble_buildGraph\"");
        ScopedTimer st(t);
        graph = builder.buildGraph(&kmerVertexIdCounter, debugFlags);
    }
    if (!graph) return nullptr;
    if (dumping()) printDebugGraph(*graph, kname("0.0.raw_readthreading_graph.dot"));
    // A rejection is only noted here and acted on in the third block, so all three kg_op timers
    // are entered once for each graph that was built.
    bool rejected = false;
    {
        static TimerStat* t = timer("\"assemble_kg_op1\"");
        ScopedTimer st(t);
        if (hasCycle(*graph)) {
            if (debug && assemblerLogger().enabled(kLogInfo))
                assemblerLogger().log(kLogInfo,
                                      "Not using kmer size of %d in read threading assembler because it "
                                      "contains a cycle",
                                      k);
            rejected = true;
        } else if (!allowLowComplexity && !builder.nonUniqueKmerCounts.empty()) {
            size_t N = 0, U = 0;
            for (size_t i = 0; i < builder.nonUniqueKmerCounts.size(); ++i)
                if (builder.nonUniqueKmerCounts[i] != 0) {
                    ++N;
                    if (builder.uniqueKmerVertices[i] != nullptr) ++U;
                }
            if (U < 4 * N) {
                if (debug && assemblerLogger().enabled(kLogInfo))
                    assemblerLogger().log(kLogInfo,
                                          "Not using kmer size of %d in read threading assembler because "
                                          "it does not produce a graph with enough complexity",
                                          k);
                rejected = true;
            }
        }
        if (!rejected) {
            pruneLowWeightChains(*graph, pruneFactor);
            if (dumping()) printDebugGraph(*graph, kname("0.0.pruneLowWeightChains.dot"));
        }
    }
    {
        static TimerStat* t = timer("\"assemble_kg_op2\"");
        ScopedTimer st(t);
        // Recovery runs after pruning, so it works on the chains that survived, and before
        // unconnected paths are removed, since a dangling branch not yet joined to the reference
        // would be lost there.
        if (!rejected && recoverDanglingEnds) {
            DanglingEndRecovery r{-1, &factory, graph.get()};
            recoverDanglingTails(r, pruneFactor, minDanglingLength);
            if (dumping()) printDebugGraph(*graph, kname("0.0.recoverDanglingTails.dot"));
            recoverDanglingHeads(r, pruneFactor, minDanglingLength);
            if (dumping()) printDebugGraph(*graph, kname("0.0.recoverDanglingHeads.dot"));
        }
    }
    {
        static TimerStat* t = timer("\"assemble_kg_op3\"");
        ScopedTimer st(t);
        if (rejected) return nullptr;
        if (pruneUnreachable) {
            removePathsNotConnectedToRef(*graph);
            if (dumping()) printDebugGraph(*graph, kname("0.1.cleaned_readthreading_graph.dot"));
        }
    }
    std::unique_ptr<SeqGraph> seq;
    {
        static TimerStat* t = timer("\"assemble_sg_create\"");
        ScopedTimer st(t);
        seq = convertToSequenceGraph(*graph, &seqVertexIdCounter);
        if (dumping()) printDebugGraph(*seq, kname("0.1.initial_seqgraph.dot"));
    }
    // Nothing below reads the k-mer graph, so its memory is released before the sequence graph is
    // cleaned.
    graph.reset();
    // This shortcut reports HAS_PATHS without looking for the reference ends; runLocalAssembly
    // makes that check before using the graph.
    if (skipSeqGraphCleaning) return std::make_unique<GraphAssemblyResult>(HAS_PATHS, std::move(seq));
    {
        static TimerStat* t = timer("\"assemble_sg_clean\"");
        ScopedTimer st(t);
        if (debug && assemblerLogger().enabled(kLogInfo))
            assemblerLogger().log(kLogInfo, "Using kmer size of %d in read threading assembler", seq->kmerSize);
        if (dumping()) printDebugGraph(*seq, kname("0.2.initial_seqgraph.dot"));
        removeNonReferenceEnds(*seq);
    }
    const int status = cleanSequenceGraph(*seq);
    return std::make_unique<GraphAssemblyResult>(status, std::move(seq));
}

// Simplifies the graph in place and returns REF_PATH_LOST or HAS_PATHS. The order matters: parts
// cut off from the reference go first, then the graph is simplified, then the reference ends are
// looked up again because they must still exist for the path-based removal that follows.
int HCLocalAssembler::cleanSequenceGraph(SeqGraph& g) {
    const std::string P = "sequenceGraph." + std::to_string(g.kmerSize) + ".";
    if (dumping()) printDebugGraph(g, P + "1.dot");
    zipLinearChains(g);
    if (dumping()) printDebugGraph(g, P + "2.zipped.dot");
    removeSingletonOrphanVertices(g);
    if (dumping()) printDebugGraph(g, P + "3.removeSingletonOrphanVertices.dot");
    // Marks everything reachable from the reference source along edges in either direction, then
    // removes the rest. A branch that merely touches the reference component survives this step,
    // even if it does not lie on a source-to-sink path.
    if (auto source = getReferenceSourceVertex(g)) {
        for (auto& v : g.vertexList) v.color = WHITE;
        std::vector<SeqGraph::Vertex> stack;
        stack.reserve(std::max<size_t>(1, g.numVertices() / 2));
        stack.push_back(source);
        while (!stack.empty()) {
            auto v = stack.back();
            stack.pop_back();
            // Vertices turn BLACK when popped, not when pushed, so one with several neighbours can
            // be on the stack more than once; later copies are dropped here.
            if (v->color == BLACK) continue;
            v->color = BLACK;
            for (auto* e : v->out)
                if (e->target->color == WHITE) stack.push_back(e->target);
            for (auto* e : v->in)
                if (e->source->color == WHITE) stack.push_back(e->source);
        }
        for (auto v : g.vertices())
            if (v->color != BLACK) g.removeVertex(v);
    } else {
        // Without a reference source there is nothing to anchor the graph, so it is emptied and
        // the cached ends are cleared with it. The check further down then yields REF_PATH_LOST.
        g.clear();
        g.refSource = g.refSink = nullptr;
    }
    if (dumping()) printDebugGraph(g, P + "3.pruned.dot");
    const bool dump = (debugFlags & ASSEMBLER_DEBUG_TRACE) != 0;
    simplifyGraph(dump, g, P + "1_", 2147483647, debugDir);
    if (dumping()) printDebugGraph(g, P + "4.merged.dot");
    if (getReferenceSourceVertex(g) == nullptr || getReferenceSinkVertex(g) == nullptr) return REF_PATH_LOST;
    removePathsNotConnectedToRef(g);
    // Dropping paths can leave vertices that no longer branch, so the graph is simplified a second
    // time.
    simplifyGraph(dump, g, P + "2_", 2147483647, debugDir);
    // A lone vertex has no edge, so a second vertex and a reference edge are added to give the
    // graph distinct ends joined by a path.
    if (g.numVertices() == 1) {
        auto only = &g.vertexList.front();
        auto empty = g.addVertex({"", 0, false, g.nextId()});
        addOrMergeEdge(g, only, empty, SimpleEdge(0, true));
    }
    if (dumping()) printDebugGraph(g, P + "5.final.dot");
    return HAS_PATHS;
}

// Reads each graph's best paths and appends their haplotypes to out. The limit maxPathsPerGraph
// applies to each graph separately, so the number of candidates grows with the number of usable
// graphs. A zero-length reference cannot be aligned against and ends the method with out
// unchanged.
void HCLocalAssembler::collectHaplotypes(const std::vector<SeqGraph*>& graphs, const Haplotype& ref,
                                         AssemblyResultSet& out) {
    if (ref.len == 0) {
        if (assemblerLogger().enabled(kLogWarn))
            assemblerLogger().log(kLogWarn, "Warning in Smith-Waterman: zero ref length");
        return;
    }
    for (SeqGraph* g : graphs) {
        try {
            std::vector<HaplotypeInfo> paths;
            findBestPaths(*g, maxPathsPerGraph, paths);
            static TimerStat* t = timer("\"assemble_computecigar\"");
            ScopedTimer st(t);
            addPathHaplotypes(paths, out, ref.loc, ref.bases, ref.len, maxSinglyAlignedHaps, *alignWorkspace,
                              g->kmerSize, &assemblerLogger(), debug);
        } catch (const std::exception& e) {
            logCaught(e);
        }
    }
}
