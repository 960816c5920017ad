// The two directed graphs of the read-threading assembler, on one generic implementation:
//   - the k-mer graph (SeqKmerGraph): vertices are k-mers, edges count how many sequences step from
//     one k-mer to the next, per sample;
//   - the sequence graph (SeqGraph): vertices carry strings of bases, edges one multiplicity.
//
// Later steps rely on these orders, so they are fixed here:
//   - vertices are kept in insertion order; a vertex handle is a stable pointer until the vertex
//     is removed;
//   - every vertex keeps its out-edges and its in-edges in insertion order; removing one shifts
//     the later ones down;
//   - the graph-wide edge list is in insertion order.
// Nothing depends on pointer values or hash order, so a region assembles the same way every run.
// Every vertex and edge has a colour (white 0, grey 1, black 4) and a vertex a 64-bit index, as
// scratch marks for the whole-graph operations; they mean nothing between operations.
//
// A graph belongs to one assembly task on one thread.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/kmer_factory.h"
#include "algo/assembler/node_list.h"
#include "algo/assembler/small_vector.h"

namespace GRAPH {

enum Color : int { WHITE = 0, GREY = 1, BLACK = 4 };

struct SimpleEdge {
    SimpleEdge() = default;
    SimpleEdge(int m, bool ref) : multiplicity(m), isRef(ref) {}
    virtual ~SimpleEdge() = default;
    SimpleEdge(const SimpleEdge&) = default;
    SimpleEdge& operator=(const SimpleEdge&) = default;
    virtual std::string dotLabel() const { return std::to_string(multiplicity); }

    int multiplicity = 0;
    bool isRef = false;
};

// An edge with per-sample counts: the count of the sample being threaded, and a min-heap of the
// finished samples' counts holding at most singleSampleCapacity values between samples.
struct MultiSampleEdge : SimpleEdge {
    // Throws std::runtime_error "singleSampleCapacity <= 0" for a capacity below 1.
    MultiSampleEdge(int m, bool ref, int capacity) : SimpleEdge(m, ref) {
        if (capacity <= 0) throwBadCapacity();
        singleSampleCapacity = static_cast<uint64_t>(capacity);
        singleSampleMultiplicities.push_back(m);
        currentSingleSampleMultiplicity = m;
    }
    std::string dotLabel() const override;

    void incrementMultiplicity(int n) {
        multiplicity += n;
        currentSingleSampleMultiplicity += n;
    }
    void flushSingleSampleMultiplicity() {
        // With the usual capacity of one the heap keeps the larger of its value and the count.
        if (singleSampleCapacity == 1 && singleSampleMultiplicities.size() == 1) {
            int64_t& kept = singleSampleMultiplicities.front();
            if (currentSingleSampleMultiplicity > kept) kept = currentSingleSampleMultiplicity;
            currentSingleSampleMultiplicity = 0;
            return;
        }
        flushIntoHeap();
    }
    // The smallest count kept (with capacity 1, the best sample's count).
    int getPruningMultiplicity() const { return static_cast<int>(singleSampleMultiplicities.front()); }

    int64_t currentSingleSampleMultiplicity = 0;
    uint64_t singleSampleCapacity = 1;
    // A min-heap; with the usual capacity of one it holds at most two values and stays inline.
    SmallVector<int64_t, 2> singleSampleMultiplicities;

private:
    void flushIntoHeap();
    [[noreturn]] static void throwBadCapacity();
};

struct SeqStringVertex {
    std::string sequence;
    char mark = 0;
    bool isRef = false;
    int id = -1;
};

struct MultiSampleKmerVertex {
    const Kmer* kmer = nullptr;  // lives in the build's KMerFactory
    char mark = 0;
    bool isRef = false;
    int id = 0;
    int kmerIndex = -1;
};

// The key an edge keeps of its target (EdgeNode::targetKey): the k-mer index of a k-mer vertex,
// which never changes once the vertex is made; sequence vertices are not searched by key.
inline int vertexKey(const SeqStringVertex&) { return -1; }
inline int vertexKey(const MultiSampleKmerVertex& v) { return v.kmerIndex; }

template <class V, class E>
class DirectedGraph {
public:
    struct EdgeNode;
    // Most vertices have one or two edges each way; more spill to the heap.
    using EdgeRefs = SmallVector<EdgeNode*, 2>;
    struct VertexNode : NodeLink<VertexNode> {
        // Built from its data in place: a value-initialised node would be zeroed whole first, the
        // edge lists' unused inline room included, only to be written again.
        explicit VertexNode(V d) : data(std::move(d)) {}
        V data;
        int color = WHITE;
        uint64_t index = 0;
        EdgeRefs out, in;
    };
    struct EdgeNode : NodeLink<EdgeNode> {
        // The edge data is made in place from args.
        template <class... A>
        EdgeNode(VertexNode* s, VertexNode* t, A&&... args)
            : data(std::forward<A>(args)...), targetKey(vertexKey(t->data)), source(s), target(t) {}
        E data;
        int color = WHITE;
        // The target's search key (vertexKey), fixed with the target: a search among a vertex's
        // out-edges for a key reads the edge alone, not the edge and then its target.
        const int targetKey;
        VertexNode* source = nullptr;
        VertexNode* target = nullptr;
    };
    using Vertex = VertexNode*;
    using Edge = EdgeNode*;

    DirectedGraph() = default;
    virtual ~DirectedGraph() = default;
    DirectedGraph(const DirectedGraph&) = delete;
    DirectedGraph& operator=(const DirectedGraph&) = delete;

    Vertex addVertex(V v = V()) { return &vertexList.emplace_back(std::move(v)); }
    Edge addEdge(Vertex s, Vertex t, E e) { return emplaceEdge(s, t, std::move(e)); }
    // addEdge with the edge data made in place from args.
    template <class... A>
    Edge emplaceEdge(Vertex s, Vertex t, A&&... args) {
        EdgeNode& n = edgeList.emplace_back(s, t, std::forward<A>(args)...);
        s->out.push_back(&n);
        t->in.push_back(&n);
        return &n;
    }
    void removeEdge(Edge e) {
        eraseOne(e->source->out, e);
        eraseOne(e->target->in, e);
        edgeList.erase(e);
    }
    // Removes the edges into v (in-edge order), then out of it, then v; false for null.
    virtual bool removeVertex(Vertex v) {
        if (v == nullptr) return false;
        // Removing an edge changes v's own lists, so the edges are taken first (a self-loop is
        // listed once).
        SmallVector<Edge, 8> edges;
        for (Edge e : v->in) edges.push_back(e);
        for (Edge e : v->out)
            if (e->target != v) edges.push_back(e);
        for (Edge e : edges) removeEdge(e);
        vertexList.erase(v);
        return true;
    }
    // Handles of all vertices, in list order (a snapshot, safe against removal of others).
    std::vector<Vertex> vertices() {
        std::vector<Vertex> out;
        out.reserve(vertexList.size());
        for (auto& v : vertexList) out.push_back(&v);
        return out;
    }
    std::vector<Edge> edges() {
        std::vector<Edge> out;
        out.reserve(edgeList.size());
        for (auto& e : edgeList) out.push_back(&e);
        return out;
    }
    size_t numVertices() const { return vertexList.size(); }
    size_t numEdges() const { return edgeList.size(); }
    void clear() {
        edgeList.clear();
        vertexList.clear();
    }

    NodeList<VertexNode> vertexList;
    NodeList<EdgeNode> edgeList;

private:
    static void eraseOne(EdgeRefs& v, EdgeNode* e) {
        for (auto it = v.begin(); it != v.end(); ++it)
            if (*it == e) {
                v.erase(it);
                return;
            }
    }
};

template <class V, class E>
class SeqBaseGraph : public DirectedGraph<V, E> {
public:
    using Base = DirectedGraph<V, E>;
    using typename Base::Edge;
    using typename Base::Vertex;

    // Throws std::runtime_error "kmerSize must >= 1".
    SeqBaseGraph(int k, int* idCounter) : kmerSize(k), vertexIdCounter(idCounter) {
        if (k < 1) throw std::runtime_error("kmerSize must >= 1");
    }
    bool removeVertex(Vertex v) override {
        if (v == refSource) refSource = nullptr;
        if (v == refSink) refSink = nullptr;
        return Base::removeVertex(v);
    }
    int nextId() { return (*vertexIdCounter)++; }

    int kmerSize;
    Vertex refSource = nullptr;
    Vertex refSink = nullptr;
    int* vertexIdCounter;  // not owned
};

using SeqGraph = SeqBaseGraph<SeqStringVertex, SimpleEdge>;

class SeqKmerGraph : public SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge> {
public:
    SeqKmerGraph(int k, int* idCounter, int capacity)
        : SeqBaseGraph(k, idCounter), singleSampleCapacity(capacity) {}
    virtual MultiSampleEdge createEdge(bool isRef, int multiplicity) const {
        return MultiSampleEdge(multiplicity, isRef, singleSampleCapacity);
    }

    int singleSampleCapacity;
    int refSourceKmerIndex = -1;
    int refSinkKmerIndex = -1;
};

// ---- reference source and sink ----

template <class G>
bool isReferenceSource(const G& g, typename G::Vertex v) {
    if (g.refSource != nullptr) return v == g.refSource;
    for (auto* e : v->in)
        if (e->data.isRef) return false;
    for (auto* e : v->out)
        if (e->data.isRef) return true;
    return g.numVertices() == 1;
}

template <class G>
bool isReferenceSink(const G& g, typename G::Vertex v) {
    if (g.refSink != nullptr) return v == g.refSink;
    for (auto* e : v->out)
        if (e->data.isRef) return false;
    for (auto* e : v->in)
        if (e->data.isRef) return true;
    return g.numVertices() == 1;
}

template <class G>
typename G::Vertex getReferenceSourceVertex(G& g) {
    if (g.refSource != nullptr) return g.refSource;
    for (auto& v : g.vertexList)
        if (isReferenceSource(g, &v)) return &v;
    return nullptr;
}

template <class G>
typename G::Vertex getReferenceSinkVertex(G& g) {
    if (g.refSink != nullptr) return g.refSink;
    for (auto& v : g.vertexList)
        if (isReferenceSink(g, &v)) return &v;
    return nullptr;
}

// Adds e's multiplicity (and reference flag) to the first existing source -> target edge, or adds
// a new edge; a new reference edge makes both vertices reference vertices.
inline SeqGraph::Edge addOrMergeEdge(SeqGraph& g, SeqGraph::Vertex s, SeqGraph::Vertex t,
                                     const SimpleEdge& e) {
    for (auto* x : s->out)
        if (x->target == t) {
            x->data.multiplicity += e.multiplicity;
            if (e.isRef) x->data.isRef = true;
            return x;
        }
    SeqGraph::Edge ne = g.addEdge(s, t, SimpleEdge(e.multiplicity, e.isRef));
    if (e.isRef) {
        s->data.isRef = true;
        t->data.isRef = true;
    }
    return ne;
}

std::string vertexName(const SeqStringVertex& v);
std::string vertexName(const MultiSampleKmerVertex& v);
std::string vertexText(const SeqGraph::VertexNode& v);
std::string vertexText(const SeqKmerGraph::VertexNode& v);

// DOT text of the graph: edges (dotted grey when 0 < multiplicity <= pruneFactor; a reference edge
// is drawn again in red), then vertices; pruneFactor < 0 draws no edge dotted.
template <class G>
std::ostream& writeDot(const G& g, std::ostream& out, int pruneFactor, bool withHeader) {
    if (withHeader) out << "digraph assemblyGraphs {\n";
    for (const auto& e : g.edgeList) {
        const std::string s = vertexName(e.source->data), t = vertexName(e.target->data);
        const bool dotted = e.data.multiplicity > 0 && e.data.multiplicity <= pruneFactor;
        out << '\t' << s << " -> " << t << " [" << (dotted ? "style=dotted,color=grey," : "")
            << "label=\"" << e.data.dotLabel() << "\"];\n";
        if (e.data.isRef) out << '\t' << s << " -> " << t << " [color=red];\n";
    }
    for (const auto& v : g.vertexList) {
        out << '\t' << vertexName(v.data) << " [label=\"" << vertexText(v);
        if (v.data.mark != 0) out << v.data.mark;
        out << "\",shape=box]\n";
    }
    if (withHeader) out << "}\n";
    return out;
}

// Outcome of one k-mer size's build (see the read-threading assembler for the status values).
struct GraphAssemblyResult {
    // Throws std::runtime_error "graph is NULL, status is N" for a null graph with status != 0.
    GraphAssemblyResult(int status, std::unique_ptr<SeqGraph> graph);

    int status;
    std::unique_ptr<SeqGraph> graph;
};

}  // namespace GRAPH
