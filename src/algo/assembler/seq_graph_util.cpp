/*
 * Shrinks a sequence graph in place by applying local rewrite rules until a round changes nothing.
 * simplifyGraph zips linear chains once, then simplifyGraphCycles repeats simplifyGraphOnce, which
 * tries diamonds, tails, suffix splitting, suffix merging and zipping in that order and ends the
 * round at the first rule that changed something. Each rule reports whether it changed the graph,
 * and a round that reports false ends the loop. Diamonds and tails are folded through
 * SplitSharedSequence, while the chain and suffix rules rewire edges themselves, adding the new
 * vertices before removing the old ones they read from. Copies and split graphs use the same id
 * counter as the graph.
 */
#include "algo/assembler/seq_graph_util.h"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "algo/assembler/debug_files.h"
#include "algo/assembler/split_shared_sequence.h"
#include "base/logger.h"

namespace GRAPH {

namespace {

Logger& logger() {
    static Logger l("SeqGraphUtil");
    return l;
}

using V = SeqGraph::Vertex;
using E = SeqGraph::Edge;

// Runs step on each vertex from the head of the list, restarting after every change.
template <class F>
bool scanUntilStable(SeqGraph& g, F&& step) {
    bool any = false;
    bool changed = true;
    while (changed) {
        changed = false;
        for (auto& vn : g.vertexList) {
            // A step that changed the graph may have removed vertices, vn among them, so the
            // iteration is abandoned at once and starts again from the head. The step must return
            // true whenever it altered the vertex list, and must in the end return false for the
            // whole list, or the outer loop does not finish.
            if (step(&vn)) {
                changed = true;
                any = true;
                break;
            }
        }
    }
    return any;
}

}  // namespace

void printGraph(SeqGraph& graph, const std::string& name, bool toStderr) {
    if (!toStderr) return;
    std::cerr << name << '\n';
    writeDot(graph, std::cerr, 0, true);
}

// Expects the vertices in path order, each linked to the next: "AC" followed by "G" becomes one
// vertex "ACG". Only the edges entering the first vertex and leaving the last are rebuilt on the
// new one; the links inside the chain are not carried over. A chain of one vertex is left as it is
// and counts as no change.
bool mergeLinearChain(SeqGraph& g, const std::vector<V>& chain) {
    if (chain.size() < 2) return false;
    std::string seq;
    for (V v : chain) seq += v->data.sequence;
    V nv = g.addVertex({std::move(seq), 0, false, g.nextId()});
    V first = chain.front(), last = chain.back();
    const std::vector<E> outs(last->out.begin(), last->out.end());
    for (E e : outs) addOrMergeEdge(g, nv, e->target, e->data);
    const std::vector<E> ins(first->in.begin(), first->in.end());
    for (E e : ins) addOrMergeEdge(g, e->source, nv, e->data);
    // Removal comes last because the edge data copied above is read from the edges of these
    // vertices.
    for (V v : chain) g.removeVertex(v);
    return true;
}

// Collects the chain starts first and merges afterwards, since merging alters the vertex list. In
// A -> B -> C with C forking to D and E, only A is a start, and the chain grown from it is A, B,
// C.
bool zipLinearChains(SeqGraph& g) {
    std::vector<V> starts;
    for (auto& vn : g.vertexList) {
        V v = &vn;
        if (v->out.size() != 1) continue;
        // A vertex is inside a chain when its one predecessor leads nowhere else. Chains grow only
        // over such vertices, so a start is not swallowed by the chain of another start and its
        // pointer stays valid while earlier chains are merged.
        const bool inside = v->in.size() == 1 && v->in[0]->source->out.size() <= 1;
        if (!inside) starts.push_back(v);
    }
    bool any = false;
    for (V s : starts) {
        std::vector<V> chain{s};
        while (true) {
            V last = chain.back();
            if (last->out.size() != 1) break;
            V t = last->out[0]->target;
            // The chain ends where another path joins, at a self-loop, or where the reference flag
            // differs from that of the start, so one merged vertex does not mix the two kinds.
            if (t->in.size() != 1 || t == last || t->data.isRef != s->data.isRef) break;
            if (std::find(chain.begin(), chain.end(), t) != chain.end()) break;
            chain.push_back(t);
        }
        if (mergeLinearChain(g, chain)) any = true;
    }
    return any;
}

// Folds the middles between top and bottom. The shape needs at least two middles, each entered
// only from top and leaving only to one common bottom, and bottom must have no further in-edges.
// Otherwise replacing the middles would disturb paths that do not belong to the diamond.
bool mergeDiamonds(SeqGraph& g) {
    return scanUntilStable(g, [&](V top) {
        if (top->out.size() < 2) return false;
        // Most vertices fail the shape test: it reads the edges in place, and the middles are
        // listed only for a diamond.
        V bottom = nullptr;
        for (E t : top->out) {
            V m = t->target;
            if (m->out.empty() || m->in.size() != 1) return false;
            for (E e : m->out) {
                if (bottom == nullptr) bottom = e->target;
                if (e->target != bottom) return false;
            }
        }
        if (bottom == nullptr || bottom->in.size() != top->out.size()) return false;
        std::vector<V> middles;
        middles.reserve(top->out.size());
        for (E e : top->out) middles.push_back(e->target);
        SplitSharedSequence splitter(g, middles, true);
        splitter.commonPrefixAndSuffix();
        // Without shared bases the id counter still moves on by two, as many ids as split() takes
        // for its prefix and suffix vertices. The ids of vertices made later depend on this, and
        // graphsEqual compares ids.
        if (splitter.prefix.empty() && splitter.suffix.empty()) {
            *g.vertexIdCounter += 2;
            return false;
        }
        splitter.split();
        splitter.updateGraph(top, bottom);
        return true;
    });
}

bool mergeTails(SeqGraph& g) {
    return scanUntilStable(g, [&](V top) {
        if (top->out.size() < 2) return false;
        // A tail has no out-edges and is entered only from top; one branch that continues or is
        // shared rules out the whole group.
        for (E e : top->out)
            if (!e->target->out.empty() || e->target->in.size() > 1) return false;
        std::vector<V> tails;
        tails.reserve(top->out.size());
        for (E e : top->out) tails.push_back(e->target);
        SplitSharedSequence splitter(g, tails, false);
        splitter.commonPrefixAndSuffix();
        // One shared run of at least 10 bases is enough, and then both runs are folded: a prefix
        // of 12 with a suffix of 3 is split on both sides, while 9 and 9 is left alone.
        if (splitter.prefix.size() < 10 && splitter.suffix.size() < 10) return false;
        splitter.split();
        splitter.updateGraph(top, nullptr);
        return true;
    });
}

// Gives each predecessor of v its own copy of their longest common suffix as a separate vertex.
// Predecessors "ACGT" and "TTGT" become AC -> GT -> v and TT -> GT -> v. The equal GT vertices are
// then what mergeCommonSuffix can fold into v. A predecessor that also leads elsewhere, or that v
// leads back to, prevents the split.
bool splitCommonSuffix(SeqGraph& g, V v) {
    if (v == nullptr) throw std::runtime_error("v is NULL_Vertex");
    if (v->in.size() < 2) return false;
    for (E in : v->in) {
        V p = in->source;
        if (p == v || p->out.size() != 1 || p->out[0]->target != v) return false;
        for (E e : v->out)
            if (e->target == p) return false;
    }
    // The list is copied because the loop below adds edges into v.
    std::vector<V> preds;
    preds.reserve(v->in.size());
    for (E e : v->in) preds.push_back(e->source);
    size_t shortest = preds[0]->data.sequence.size();
    for (V p : preds) shortest = std::min(shortest, p->data.sequence.size());
    size_t n = 0;
    const std::string& first = preds[0]->data.sequence;
    while (n < shortest && std::all_of(preds.begin(), preds.end(), [&](V p) {
               const std::string& s = p->data.sequence;
               return s[s.size() - 1 - n] == first[first.size() - 1 - n];
           }))
        ++n;
    const std::string suffix = first.substr(first.size() - n);
    g.nextId();  // the template vertex of the suffix takes an id
    if (suffix.empty()) return false;
    for (V p : preds)
        if (isReferenceSource(g, p)) {
            // The reference source must keep bases of its own in front of the suffix, so the split
            // is refused when it would consist of the suffix alone.
            if (p->data.sequence.size() == suffix.size()) return false;
            break;
        }
    // If all predecessors equal the suffix there is nothing to cut off. Going on would replace
    // them with identical vertices and report a change each time.
    if (std::all_of(preds.begin(), preds.end(), [&](V p) { return p->data.sequence.size() == suffix.size(); }))
        return false;
    std::vector<E> toRemove;
    for (V m : preds) {
        V sv = g.addVertex({suffix, 0, false, g.nextId()});
        E out = m->out[0];
        // The receiver takes over the in-edges of m: the vertex holding the leading bases, or the
        // suffix copy itself when m has no bases besides the suffix.
        V receiver = sv;
        if (m->data.sequence.size() > suffix.size()) {
            V pv = g.addVertex({m->data.sequence.substr(0, m->data.sequence.size() - suffix.size()), 0, false,
                                g.nextId()});
            addOrMergeEdge(g, pv, sv, SimpleEdge(1, out->data.isRef));
            toRemove.push_back(out);
            receiver = pv;
        }
        addOrMergeEdge(g, sv, v, out->data);
        const std::vector<E> ins(m->in.begin(), m->in.end());
        for (E e : ins) {
            addOrMergeEdge(g, e->source, receiver, e->data);
            toRemove.push_back(e);
        }
    }
    // Old edges and vertices go only after the loop, which still reads their data and sequences.
    for (E e : toRemove) g.removeEdge(e);
    for (V p : preds) g.removeVertex(p);
    return true;
}

// The edges are read in place: the scan asks every vertex, and few merge.
bool canMergeSuffix(V v) {
    if (v->in.empty()) return false;
    const std::string& first = v->in[0]->source->data.sequence;
    for (E e : v->in) {
        V p = e->source;
        if (p == v || p->data.sequence != first) return false;
        if (p->out.size() != 1 || p->out[0]->target != v) return false;
        // A predecessor without in-edges is refused: merging moves in-edges to the new vertex, and
        // a path starting at this one would have none to move.
        if (p->in.empty()) return false;
    }
    return true;
}

// Puts the shared predecessor sequence in front of v: two "GT" predecessors of "CA" become one
// vertex "GTCA" that takes the in-edges of both and the out-edges of v.
bool mergeCommonSuffix(SeqGraph& g, V v) {
    if (!canMergeSuffix(v)) return false;
    std::vector<V> preds;
    preds.reserve(v->in.size());
    for (E e : v->in) preds.push_back(e->source);
    V nv = g.addVertex({preds[0]->data.sequence + v->data.sequence, 0, false, g.nextId()});
    std::vector<E> toRemove;
    for (V p : preds) {
        const std::vector<E> ins(p->in.begin(), p->in.end());
        for (E e : ins) {
            addOrMergeEdge(g, e->source, nv, e->data);
            toRemove.push_back(e);
        }
    }
    const std::vector<E> outs(v->out.begin(), v->out.end());
    for (E e : outs) addOrMergeEdge(g, nv, e->target, e->data);
    for (E e : toRemove) g.removeEdge(e);
    for (V p : preds) g.removeVertex(p);
    g.removeVertex(v);
    return true;
}

bool simplifyGraphOnce(SeqGraph& g, int i, const std::string& prefix, bool debugDump) {
    // Debug dumps never change which transformations run: both modes stop at the first one that
    // changed the graph, so debugging gives the same haplotypes.
    auto name = [&](const char* stage) {
        char buf[64];
        // The caller's prefix is added outside the buffer, so its length cannot truncate the stage
        // name.
        snprintf(buf, sizeof buf, "simplifyGraph.%d.%s.dot", i, stage);
        return prefix + buf;
    };
    printGraph(g, name("1"), debugDump);
    if (mergeDiamonds(g)) return true;
    printGraph(g, name("2.diamonds"), debugDump);
    if (mergeTails(g)) return true;
    printGraph(g, name("2.tails"), debugDump);
    // Each vertex is tried once: black once tried. The split makes its vertices white and reads no
    // colour, and no two vertices share an id, so this is the same as a set of tried ids.
    for (auto& vn : g.vertexList) vn.color = WHITE;
    const bool split = scanUntilStable(g, [&](V v) {
        if (v->color == BLACK) return false;
        v->color = BLACK;
        return splitCommonSuffix(g, v);
    });
    if (split) return true;
    printGraph(g, name("3.split_suffix"), debugDump);
    // Merging needs predecessors with equal sequences, which the suffix split in an earlier round
    // may have produced.
    if (scanUntilStable(g, [&](V v) { return mergeCommonSuffix(g, v); })) return true;
    printGraph(g, name("4.merge_suffix"), debugDump);
    return zipLinearChains(g);
}

// Vertices and edges are added in list order, because graphsEqual pairs the two graphs by
// position. The index field of g is overwritten to find the image of an edge's ends. The ids are
// copied, so no new ones are drawn.
std::unique_ptr<SeqGraph> copyGraph(SeqGraph& g) {
    auto c = std::make_unique<SeqGraph>(g.kmerSize, g.vertexIdCounter);
    uint64_t n = 0;
    std::vector<V> images;
    images.reserve(g.numVertices());
    for (auto& v : g.vertexList) {
        v.index = n++;
        images.push_back(c->addVertex({v.data.sequence, v.data.mark, false, v.data.id}));
    }
    for (auto& e : g.edgeList) addOrMergeEdge(*c, images[e.source->index], images[e.target->index], e.data);
    return c;
}

// Compares vertex ids in list order, then edges by multiplicity, reference flag and end positions;
// sequences are not compared. The count check lets both lists be walked with one loop. The index
// fields of both graphs are overwritten, and the edge loop relies on the first loop having
// numbered all vertices.
bool graphsEqual(SeqGraph& a, SeqGraph& b) {
    if (a.kmerSize != b.kmerSize || a.numVertices() != b.numVertices() || a.numEdges() != b.numEdges())
        return false;
    uint64_t n = 0;
    auto ib = b.vertexList.begin();
    for (auto& v : a.vertexList) {
        if (v.data.id != ib->data.id) return false;
        v.index = n;
        ib->index = n;
        ++n;
        ++ib;
    }
    auto eb = b.edgeList.begin();
    for (auto& e : a.edgeList) {
        if (e.data.multiplicity != eb->data.multiplicity || e.data.isRef != eb->data.isRef ||
            e.source->index != eb->source->index || e.target->index != eb->target->index)
            return false;
        ++eb;
    }
    return true;
}

void simplifyGraph(bool debugDump, SeqGraph& g, const std::string& prefix, int maxCycles,
                   const std::string& debugDir) {
    zipLinearChains(g);
    simplifyGraphCycles(debugDump, g, prefix, maxCycles, debugDir,
                        [&](int i) { return simplifyGraphOnce(g, i, prefix, debugDump); });
}

void simplifyGraphCycles(bool debugDump, SeqGraph& g, const std::string& prefix, int maxCycles,
                         const std::string& debugDir, const std::function<bool(int)>& once) {
    if (maxCycles <= 0) return;
    std::unique_ptr<SeqGraph> saved;
    for (int i = 0;; ++i) {
        if (!once(i)) break;
        // The first copy is saved at i = 6, so the first comparison happens at i = 7.
        if (i > 5) {
            if (saved && graphsEqual(g, *saved)) break;
            saved = copyGraph(g);
        }
        // This test comes before the one for 101, so a limit of 101 or less ends quietly and only
        // a larger one can reach the throw.
        if (i + 1 == maxCycles) break;
        if (i + 1 == 101) {
            if (debugDump) {
                if (logger().enabled(kLogWarn))
                    logger().log(kLogWarn,
                                 "Infinite loop detected in simpliciation routines.  Writing current "
                                 "graph to debugMeMark.dot");
                if (auto f = openDebugFile(debugDir, prefix + "debugMeMark.dot")) {
                    std::ostringstream dot;
                    writeDot(g, dot, 0, true);
                    fputs(dot.str().c_str(), f.get());
                }
            }
            throw std::runtime_error("Infinite loop detected in simplification routines for kmer graph " +
                                     std::to_string(g.kmerSize));
        }
    }
}

}  // namespace GRAPH
