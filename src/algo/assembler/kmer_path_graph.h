// The compact graph of the multi-k-mer assembler.
//
// Vertices are the k-mers where something happens (a branch, a dead end, the reference start or
// end); edges ("paths") carry the whole base sequence from the first base of their start k-mer to
// the last base of their end k-mer. Vertices, paths and evidence lists live in deques, so ids are
// positions that never move; removal only sets not_valid. Evidence lists (occurrences of a
// vertex's k-mer in the reference or the reads) are pooled and recycled across reset().
//
// The whole-graph walks (loop marking, long-indel placement, haplotype listing) use explicit
// stacks, never recursion, so graphs of any depth run on pool threads with small stacks. Every
// order is an id or list order: nothing depends on pointer values or hashing.
//
// A graph belongs to one assembly task on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "algo/assembler/best_paths.h"
#include "algo/assembler/read_sequence_kmer_graph_builder.h"

namespace GRAPH {

// The default bound on the number of haplotypes getHaplotypes lists.
inline constexpr size_t kDefaultMaxPathHaplotypes = 100000;

struct KmerEvidence {
    int k = 0;  // length of the occurrences' windows
    std::vector<KmerOccurrence> occurrences;
};

struct KmerPathVertex {
    enum MarkState : uint8_t { unvisited = 0, inProgress = 1, done = 2 };

    std::vector<int> inPaths;   // paths ending here, insertion order
    std::vector<int> outPaths;  // paths starting here, insertion order
    int refEvidence = -1;
    int readEvidence = -1;
    bool isRef = false;
    bool not_valid = false;
    bool isSource = false;  // the reference source, its k-mer once in its reference evidence
    bool isSink = false;
    uint8_t markState = unvisited;
    int16_t pos = -1;  // offset on the reference window; arithmetic wraps at 16 bits
};

struct KmerPath {
    std::string seq;  // longer than the graph's k
    int start_kmer_id = -1;
    int end_kmer_id = -1;
    bool isRef = false;
    bool not_valid = false;
    bool isLoop = false;
};

class KmerPathGraph {
public:
    KmerPathGraph() = default;
    virtual ~KmerPathGraph() = default;
    KmerPathGraph(const KmerPathGraph&) = delete;
    KmerPathGraph& operator=(const KmerPathGraph&) = delete;

    // Empties vertices and paths and makes every evidence entry reusable; ref_source and ref_sink
    // keep their values until the caller sets them.
    void reset(int newK);
    int addKmer();
    // Reuses the highest free evidence entry (emptied, capacity kept) or appends a new one.
    int allocEvidence(int evidenceK);
    // Appends a path taking over seq (left empty). Throws std::logic_error when seq is not longer
    // than k or a vertex id is out of range.
    void addPath(int start_kmer_id, int end_kmer_id, std::string& seq, bool isRef);

    // Places the reference vertices (pos from their first reference occurrence) and flags the
    // reference ends that occur once. Throws std::logic_error when an end is missing or removed.
    void set_refidx_start_end();
    // Flags the paths that close a directed cycle (isLoop); true when there is one.
    bool hasLoop();
    // Places the vertices reachable from ref_source and tells whether a non-reference path between
    // placed vertices changes the distance by more than maxIndel.
    bool hasLongIndel(int maxIndel);
    // Joins every chain through a vertex with one in-path and one out-path (not a reference end)
    // into the path of the lowest id.
    void mergeSimplePaths();
    // The smallest k-mer size at which the topology can still change, at most maxK.
    int nextKmerSizeTopChange(int maxK) const;
    // The text dump; the consistency check goes to standard error.
    void print(FILE* f) const;

    // Replaces out with every path from a valid vertex without in-paths to a vertex without
    // out-paths, in out-path order. Stops after maxPaths haplotypes and returns false then (true
    // when the list is complete). A path into a vertex already on the current walk is not followed.
    bool getHaplotypes(std::vector<HaplotypeInfo>& out, bool debug,
                       size_t maxPaths = kDefaultMaxPathHaplotypes) const;

    int k = 0;
    int ref_source = -1;
    int ref_sink = -1;
    std::deque<KmerPathVertex> kmers;
    std::deque<KmerPath> paths;
    std::deque<KmerEvidence> evidence;
    int evidenceFreeTop = -1;

private:
    bool listFrom(int source, std::vector<HaplotypeInfo>& out, size_t maxPaths) const;
};

}  // namespace GRAPH
