// Builds the k-mer graph of one k-mer size from a region's sequences: every sequence is cut into
// its k-mers (indexed by the build's KMerFactory) and threaded through the graph, every edge it
// walks gaining the sequence's count for its sample. A k-mer that occurs twice inside one sequence
// is non-unique: it never becomes a shared vertex, so repeats do not fold the graph.
//
// One builder serves one k-mer size of one region, on one thread. The KMerFactory and the
// ReadSequenceList must outlive it; the graph it returns belongs to the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/assembler/assembly_graph.h"
#include "algo/assembler/kmer_factory.h"
#include "algo/assembler/read_sequence_list.h"

namespace GRAPH {

// A sequence's k-mer indexes: a view into the builder's one buffer for all sequences.
class KmerIndexSpan {
public:
    KmerIndexSpan() = default;
    KmerIndexSpan(const uint32_t* data, size_t size) : data_(data), size_(size) {}
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint32_t operator[](size_t i) const { return data_[i]; }
    uint32_t back() const { return data_[size_ - 1]; }
    const uint32_t* begin() const { return data_; }
    const uint32_t* end() const { return data_ + size_; }

private:
    const uint32_t* data_ = nullptr;
    size_t size_ = 0;
};

struct KmerIndexedSequence {
    const ReadSequence* sequence = nullptr;
    KmerIndexSpan kmerIndexes;  // one per start position 0 .. stop - k
};

struct SampleSequences {
    const char* sample = nullptr;
    std::vector<const KmerIndexedSequence*> sequences;  // records of the builder, in list order
};

struct KmerOccurrence {
    const ReadSequence* sequence = nullptr;
    int position = 0;
};

class ReadSequenceKmerGraphBuilder {
public:
    // Throws std::runtime_error "bad minkKmerSize" for kmerSize <= 0.
    ReadSequenceKmerGraphBuilder(KMerFactory& factory, const ReadSequenceList& reads, int kmerSize,
                                 bool startThreadingOnlyAtExistingVertex, int singleSampleCapacity,
                                 bool allowRefKmerRepeats);
    ~ReadSequenceKmerGraphBuilder();
    ReadSequenceKmerGraphBuilder(const ReadSequenceKmerGraphBuilder&) = delete;
    ReadSequenceKmerGraphBuilder& operator=(const ReadSequenceKmerGraphBuilder&) = delete;

    // Null when the reference repeats a k-mer and repeats are not allowed.
    std::unique_ptr<SeqKmerGraph> buildGraph(int* vertexIdCounter, int debugFlags);
    // Whether the first sequence of reads that is at least kmerSize long repeats a k-mer: the case
    // in which buildGraph of a builder over the same store, reads and size returns null without
    // repeats allowed. Interns that sequence's k-mers into factory, which must be empty, in the
    // order a builder would, so a builder made next over it gives the same indexes; a rejected
    // size then costs one pass over the reference instead of indexing every read.
    static bool firstSequenceRepeatsKmer(KMerFactory& factory, const ReadSequenceList& reads, int kmerSize);
    // Every k-mer unique; never null.
    std::unique_ptr<SeqKmerGraph> buildGraphAllUnique(int* vertexIdCounter, int debugFlags);
    void collectKmerOccurrences(const int* slotOfKmerIndex,
                                std::vector<std::vector<KmerOccurrence>>& lists,
                                int readSlotOffset) const;

    // The next vertex of a thread whose current vertex has no out-edge to k-mer j: finds or creates
    // it and adds the edge.
    SeqKmerGraph::Vertex extendThread(SeqKmerGraph& graph, SeqKmerGraph::Vertex current,
                                      const ReadSequence& s, uint64_t j);

    int kmerSize;
    int singleSampleCapacity;
    KMerFactory* kmerFactory;
    int dumpCounter = 0;
    const ReadSequenceList* readSequences;
    std::vector<int> nonUniqueKmerCounts;
    std::vector<SeqKmerGraph::Vertex> uniqueKmerVertices;
    std::vector<uint64_t> kmerIndexScratch;
    bool countBackwards = true;
    bool increaseCountsThroughBranches = false;
    int refSourceKmerIndex = -1;
    bool allowRefKmerRepeats;
    bool startThreadingOnlyAtExistingVertex;
    bool linkUniqueVerticesOnExtend = false;
    std::vector<SampleSequences> sampleGroups;

private:
    void prepareSequences();
    void computeKmerIndexes(const ReadSequence& seq, uint32_t* out);
    bool determineNonUniqueKmers();
    void threadSequence(SeqKmerGraph& graph, const KmerIndexedSequence& s);
    void increaseCountsBackwards(SeqKmerGraph::Vertex v, const Kmer* K, int p, int w);
    void clearSequences();
    std::unique_ptr<SeqKmerGraph> build(int* vertexIdCounter, int debugFlags, bool allUnique);

    // The indexed sequences and their k-mer indexes, sized once per builder: two allocations
    // instead of two per read segment.
    std::vector<KmerIndexedSequence> indexedSequences;
    std::vector<uint32_t> kmerIndexStore;
};

}  // namespace GRAPH
