#include "algo/assembler/read_sequence_kmer_graph_builder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include "algo/assembler/debug_files.h"
#include "algo/assembler/haplotype.h"
#include "base/timer.h"

namespace GRAPH {

namespace {

TimerStat* timer(const char* name) { return getTimer(name); }

}  // namespace

ReadSequenceKmerGraphBuilder::ReadSequenceKmerGraphBuilder(KMerFactory& factory,
                                                           const ReadSequenceList& reads, int k,
                                                           bool onlyAtExisting, int capacity,
                                                           bool allowRepeats)
    : kmerSize(k),
      singleSampleCapacity(capacity),
      kmerFactory(&factory),
      readSequences(&reads),
      allowRefKmerRepeats(allowRepeats),
      startThreadingOnlyAtExistingVertex(onlyAtExisting) {
    if (kmerSize <= 0) throw std::runtime_error("bad minkKmerSize");
    kmerIndexScratch.reserve(300);
    static TimerStat* t = timer("\"assemble_kg_build_prepare\"");
    ScopedTimer st(t);
    prepareSequences();
}

ReadSequenceKmerGraphBuilder::~ReadSequenceKmerGraphBuilder() {
    static TimerStat* t = timer("\"assemble_kg_build_clear\"");
    ScopedTimer st(t);
    clearSequences();
}

void ReadSequenceKmerGraphBuilder::clearSequences() { sampleGroups.clear(); }

void ReadSequenceKmerGraphBuilder::prepareSequences() {
    size_t count = 0, total = 0;
    for (const ReadSequence& entry : readSequences->sequences) {
        if (entry.stop - entry.start < kmerSize) continue;
        ++count;
        total += static_cast<size_t>(entry.stop - kmerSize + 1);
    }
    indexedSequences.resize(count);
    kmerIndexStore.resize(total);
    size_t n = 0, used = 0;
    for (const ReadSequence& entry : readSequences->sequences) {
        if (entry.stop - entry.start < kmerSize) continue;
        // Grouped by sample name: read groups of one sample are one sample.
        const char* sample = entry.sample ? entry.sample : "";
        SampleSequences* group = nullptr;
        for (auto& g : sampleGroups)
            if (g.sample == sample || strcmp(g.sample, sample) == 0) {
                group = &g;
                break;
            }
        if (group == nullptr) {
            sampleGroups.emplace_back();
            group = &sampleGroups.back();
            group->sample = sample;
        }
        KmerIndexedSequence& s = indexedSequences[n++];
        const size_t size = static_cast<size_t>(entry.stop - kmerSize + 1);
        uint32_t* out = kmerIndexStore.data() + used;
        used += size;
        s.sequence = &entry;
        s.kmerIndexes = KmerIndexSpan(out, size);
        computeKmerIndexes(entry, out);
        group->sequences.push_back(&s);
    }
}

namespace {

// The successor slot of an appended byte: 0 to 3 for upper-case A, C, G and T, -1 for every other
// byte. Other bytes would share a slot, so a cached step to them could stand for another
// sequence's k-mer: they are never cached.
constexpr std::array<int8_t, 256> kSuccessorSlot = [] {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    t['A'] = 0;
    t['C'] = 1;
    t['G'] = 2;
    t['T'] = 3;
    return t;
}();

}  // namespace

void ReadSequenceKmerGraphBuilder::computeKmerIndexes(const ReadSequence& seq, uint32_t* out) {
    const int k = kmerSize;
    const int n = seq.stop - k + 1;
    const char* b = seq.bases;
    const uint64_t top = kmerHashTopFactor(k);
    KMerFactory& f = *kmerFactory;
    uint64_t prev = f.findOrAdd(b, k, kmerHash(b, k));
    out[0] = static_cast<uint32_t>(prev);
    // The reference fills the successor entries but does not read them.
    const bool readCache = !seq.isRef;
    // Interning a k-mer may move the entries, so their address is taken again after each one.
    KmerInfo* infos = f.kmerInfos.data();
    for (int p = 0; p + 1 < n; ++p) {
        const char next = b[p + k];
        const int c = kSuccessorSlot[static_cast<unsigned char>(next)];
        uint64_t idx;
        if (readCache && c >= 0 && infos[prev].next[c] >= 0) {
            idx = static_cast<uint64_t>(infos[prev].next[c]);
        } else {
            // A k-mer's hash is the hash of its text, so the hash at p is prev's, however prev
            // was reached.
            const uint64_t h = rollKmerHash(f.kmerHashes[prev], b[p], next, top);
            idx = f.findOrAdd(b + p + 1, k, h);
            infos = f.kmerInfos.data();
            if (c >= 0) infos[prev].next[c] = static_cast<int>(idx);
        }
        out[p + 1] = static_cast<uint32_t>(idx);
        prev = idx;
    }
}

bool ReadSequenceKmerGraphBuilder::firstSequenceRepeatsKmer(KMerFactory& factory, const ReadSequenceList& reads,
                                                            int k) {
    if (factory.kmerCount() != 0) throw std::logic_error("firstSequenceRepeatsKmer: the k-mer store is not empty");
    for (const ReadSequence& entry : reads.sequences) {
        if (entry.stop - entry.start < k) continue;
        // The store is empty, so a k-mer seen before in this sequence has an index below the
        // count of k-mers interned before it.
        const char* b = entry.bases;
        const uint64_t top = kmerHashTopFactor(k);
        uint64_t h = kmerHash(b, k);
        factory.findOrAdd(b, k, h);
        for (int p = 1; p + k <= entry.stop; ++p) {
            h = rollKmerHash(h, b[p - 1], b[p + k - 1], top);
            const uint64_t before = factory.kmerCount();
            if (factory.findOrAdd(b + p, k, h) < before) return true;
        }
        return false;
    }
    return false;
}

bool ReadSequenceKmerGraphBuilder::determineNonUniqueKmers() {
    static TimerStat* t = timer("\"assemble_kg_build_calcsize\"");
    ScopedTimer st(t);
    bool refHasRepeats = false;
    bool first = true;
    // Per k-mer: the number (from 1) of the last sequence it was seen in, made negative once that
    // sequence has counted it as repeated. A k-mer counts once per sequence holding it twice or more.
    kmerIndexScratch.assign(nonUniqueKmerCounts.size(), 0);
    int64_t sequenceNumber = 0;
    for (auto& g : sampleGroups)
        for (auto& s : g.sequences) {
            ++sequenceNumber;
            for (const uint64_t i : s->kmerIndexes) {
                uint64_t& seen = kmerIndexScratch[i];
                if (seen == static_cast<uint64_t>(sequenceNumber)) {
                    ++nonUniqueKmerCounts[i];
                    seen = static_cast<uint64_t>(-sequenceNumber);
                } else if (seen != static_cast<uint64_t>(-sequenceNumber)) {
                    seen = static_cast<uint64_t>(sequenceNumber);
                }
            }
            if (first) {
                refHasRepeats = std::any_of(nonUniqueKmerCounts.begin(), nonUniqueKmerCounts.end(),
                                            [](int c) { return c != 0; });
                first = false;
            }
        }
    return refHasRepeats;
}

std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::buildGraph(int* counter, int debugFlags) {
    return build(counter, debugFlags, false);
}

std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::buildGraphAllUnique(int* counter,
                                                                                int debugFlags) {
    countBackwards = false;
    linkUniqueVerticesOnExtend = true;
    return build(counter, debugFlags, true);
}

std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::build(int* counter, int debugFlags,
                                                                  bool allUnique) {
    refSourceKmerIndex = -1;
    dumpCounter = 0;
    nonUniqueKmerCounts.clear();
    uniqueKmerVertices.clear();
    auto graph = std::make_unique<SeqKmerGraph>(kmerSize, counter, singleSampleCapacity);
    {
        static TimerStat* tp = timer("\"assemble_kg_build_prepare\"");
        static TimerStat* tt = timer("\"assemble_kg_build_threading\"");
        ScopedTimer st(allUnique ? tt : tp);
        const size_t n = kmerFactory->kmerCount();
        nonUniqueKmerCounts.assign(n, 0);
        uniqueKmerVertices.reserve(2 * n);
        uniqueKmerVertices.assign(n, nullptr);
    }
    if (!allUnique) {
        const bool refHasRepeats = determineNonUniqueKmers();
        if (refHasRepeats && !allowRefKmerRepeats) {
            static TimerStat* tc = timer("\"assemble_kg_build_clear\"");
            ScopedTimer st(tc);
            clearSequences();
            return nullptr;
        }
    }
    {
        static TimerStat* tt = timer("\"assemble_kg_build_threading\"");
        ScopedTimer st(tt);
        for (auto& g : sampleGroups) {
            for (auto& s : g.sequences) {
                threadSequence(*graph, *s);
                if (debugFlags & ASSEMBLER_DEBUG_THREADING) {
                    char name[512];
                    snprintf(name, sizeof name, "threading_%d.%d.%s.%s_%d_%d.dot", kmerSize,
                             dumpCounter++, g.sample, s->sequence->name ? s->sequence->name : "",
                             s->sequence->start, s->sequence->stop);
                    std::cerr << name << '\n';
                    writeDot(*graph, std::cerr, -1, true);
                }
            }
            for (auto& e : graph->edgeList) e.data.flushSingleSampleMultiplicity();
        }
    }
    for (auto* v : uniqueKmerVertices)
        if (v) v->data.mark = '+';
    return graph;
}

void ReadSequenceKmerGraphBuilder::increaseCountsBackwards(SeqKmerGraph::Vertex v, const Kmer* K,
                                                           int p, int w) {
    if (p == -1) return;
    const bool single = v->in.size() == 1;
    // The walk only adds to counts, so the edge lists can be read in place.
    for (auto* e : v->in) {
        auto* u = e->source;
        const Kmer* uk = u->data.kmer;
        if (uk->bases[uk->length - 1] != K->bases[p]) continue;
        if (!increaseCountsThroughBranches && !single) continue;
        e->data.incrementMultiplicity(w);
        if (p > 0) increaseCountsBackwards(u, K, p - 1, w);
    }
}

void ReadSequenceKmerGraphBuilder::threadSequence(SeqKmerGraph& graph, const KmerIndexedSequence& ks) {
    const ReadSequence& s = *ks.sequence;
    const int k = kmerSize;
    int startPos = -1;
    SeqKmerGraph::Vertex startVertex = nullptr;
    if (s.isRef) {
        startPos = 0;
    } else {
        if (s.stop - k <= s.start) return;
        for (int p = s.start; p < s.stop - k; ++p) {
            const uint64_t i = ks.kmerIndexes[static_cast<size_t>(p)];
            if (startThreadingOnlyAtExistingVertex ? uniqueKmerVertices[i] != nullptr
                                                   : nonUniqueKmerCounts[i] == 0) {
                startPos = p;
                break;
            }
        }
        if (startPos < 0) return;
    }
    const uint64_t i = ks.kmerIndexes[static_cast<size_t>(startPos)];
    startVertex = uniqueKmerVertices[i];
    if (startVertex == nullptr) {
        MultiSampleKmerVertex v;
        v.kmer = kmerFactory->kmer(i);
        v.id = graph.nextId();
        v.kmerIndex = static_cast<int>(i);
        startVertex = graph.addVertex(v);
        if (nonUniqueKmerCounts[i] == 0) uniqueKmerVertices[i] = startVertex;
    }
    if (countBackwards) increaseCountsBackwards(startVertex, startVertex->data.kmer, k - 2, s.count);
    SeqKmerGraph::Vertex cur = startVertex;
    const int last = s.stop - k;
    for (int q = startPos + 1; q <= last; ++q) {
        const uint64_t j = ks.kmerIndexes[static_cast<size_t>(q)];
        // The walk waits on two nodes per step, the edge and then its target. The next step's
        // target is usually the k-mer's own vertex, known now: fetching it early overlaps the two.
        if (q < last)
            if (const auto* ahead = uniqueKmerVertices[ks.kmerIndexes[static_cast<size_t>(q) + 1]])
                __builtin_prefetch(ahead);
        // Every edge to a unique k-mer leads to that k-mer's one vertex, except the edges to the
        // reference source's k-mer made after the reference was threaded (extendThread gives
        // them a vertex of their own). Taking the next vertex from the table rather than from
        // the edge lets the next step start before this step's edge has been read.
        SeqKmerGraph::Vertex known = uniqueKmerVertices[j];
        if (!linkUniqueVerticesOnExtend && static_cast<int>(j) == refSourceKmerIndex) known = nullptr;
        SeqKmerGraph::Edge found = nullptr;
        for (auto* e : cur->out)
            if (e->targetKey == static_cast<int>(j)) {
                found = e;
                break;
            }
        if (found) {
            found->data.incrementMultiplicity(s.count);
            if (known != nullptr)
                cur = known;
            else
                cur = found->target;
        } else {
            cur = extendThread(graph, cur, s, j);
        }
    }
    if (s.isRef) {
        if (refSourceKmerIndex != -1)
            throw std::runtime_error("Found two refSources! prev: " + std::to_string(refSourceKmerIndex) +
                                     ", new: " + std::to_string(startVertex->data.kmerIndex) + " " +
                                     vertexName(startVertex->data));
        refSourceKmerIndex = static_cast<int>(ks.kmerIndexes[static_cast<size_t>(startPos)]);
        graph.refSource = startVertex;
        graph.refSink = cur;
        graph.refSourceKmerIndex = static_cast<int>(ks.kmerIndexes[0]);
        graph.refSinkKmerIndex = static_cast<int>(ks.kmerIndexes[static_cast<size_t>(s.stop - k)]);
    }
}

SeqKmerGraph::Vertex ReadSequenceKmerGraphBuilder::extendThread(SeqKmerGraph& graph,
                                                                SeqKmerGraph::Vertex current,
                                                                const ReadSequence& s, uint64_t j) {
    SeqKmerGraph::Vertex v = nullptr;
    if (linkUniqueVerticesOnExtend) {
        v = uniqueKmerVertices[j];
    } else if (static_cast<int>(j) != refSourceKmerIndex) {
        v = uniqueKmerVertices[j];
        if (s.isRef && v != nullptr)
            throw std::runtime_error("unique vertex merged into the reference graph " +
                                     vertexName(current->data) + " -> " + vertexName(v->data));
    }
    if (v == nullptr) {
        MultiSampleKmerVertex d;
        d.kmer = kmerFactory->kmer(j);
        d.id = graph.nextId();
        d.kmerIndex = static_cast<int>(j);
        v = graph.addVertex(d);
        if (nonUniqueKmerCounts[j] == 0 && uniqueKmerVertices[j] == nullptr) uniqueKmerVertices[j] = v;
    }
    // Called only when current has no edge to k-mer j, so none to v either (v is j's vertex or
    // new): the edge is always a new one.
    graph.emplaceEdge(current, v, s.count, s.isRef, graph.singleSampleCapacity);
    if (s.isRef) {
        current->data.isRef = true;
        v->data.isRef = true;
    }
    return v;
}

void ReadSequenceKmerGraphBuilder::collectKmerOccurrences(
    const int* slotOfKmerIndex, std::vector<std::vector<KmerOccurrence>>& lists,
    int readSlotOffset) const {
    for (const auto& g : sampleGroups)
        for (const auto& s : g.sequences) {
            const int last = static_cast<int>(s->kmerIndexes.size()) - 1;
            for (int q = s->sequence->start; q <= last; ++q) {
                const int slot = slotOfKmerIndex[s->kmerIndexes[static_cast<size_t>(q)]];
                if (slot < 0) continue;
                if (s->sequence->isRef)
                    lists[static_cast<size_t>(slot)].push_back({s->sequence, q});
                else
                    lists[static_cast<size_t>(slot + readSlotOffset)].push_back({s->sequence, q});
            }
        }
}

}  // namespace GRAPH
