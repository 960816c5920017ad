/*
 * Folds sibling vertices by pulling out the bases they share at both ends. The calls must come in
 * order: commonPrefixAndSuffix finds the shared runs, split builds a small separate graph of
 * prefix, middles and suffix, and updateGraph removes the siblings from the outer graph and copies
 * the small one in between top and bottom. The small graph draws ids from the outer graph's
 * counter, so its vertices can keep their ids when copied.
 */
#include "algo/assembler/split_shared_sequence.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace GRAPH {

// Only pointers are kept, so the graph and the sibling vector must outlive this object.
SplitSharedSequence::SplitSharedSequence(SeqGraph& g, const std::vector<SeqGraph::Vertex>& siblings,
                                         bool forDiamond)
    : outer(&g), toSplits(&siblings) {
    if (forDiamond && siblings.size() < 2) throw std::runtime_error("number of toSplits < 2");
}

// The prefix is taken first and the suffix gets at most what the shortest sibling has left, so the
// two do not overlap. For "ACTA" and "ACTTA" the prefix is "ACT" and the suffix can be one base,
// "A". An empty sibling leaves both empty.
void SplitSharedSequence::commonPrefixAndSuffix() {
    prefix.clear();
    suffix.clear();
    const auto& v = *toSplits;
    if (v.empty()) return;
    size_t m = v[0]->data.sequence.size();
    for (auto* x : v) m = std::min(m, x->data.sequence.size());
    if (m == 0) return;
    const std::string& first = v[0]->data.sequence;
    size_t P = 0;
    while (P < m && std::all_of(v.begin(), v.end(), [&](SeqGraph::Vertex x) { return x->data.sequence[P] == first[P]; }))
        ++P;
    size_t S = 0;
    if (P < m) {
        while (S < m - P && std::all_of(v.begin(), v.end(), [&](SeqGraph::Vertex x) {
                   const std::string& s = x->data.sequence;
                   return s[s.size() - 1 - S] == first[first.size() - 1 - S];
               }))
            ++S;
    }
    prefix = first.substr(0, P);
    suffix = first.substr(first.size() - S);
}

void SplitSharedSequence::split() {
    newMiddles.clear();
    splitGraph = std::make_unique<SeqGraph>(outer->kmerSize, outer->vertexIdCounter);
    SeqGraph& g = *splitGraph;
    prefixVertex = g.addVertex({prefix, 0, false, g.nextId()});
    suffixVertex = g.addVertex({suffix, 0, false, g.nextId()});
    for (auto* v : *toSplits) {
        // The vertex's own flag and a count of 0 stand in when there is not exactly one edge on a
        // side, as with the missing out-edge of a tail.
        bool inRef = v->data.isRef, outRef = v->data.isRef;
        int inCount = 0, outCount = 0;
        if (v->in.size() == 1) {
            inRef = v->in[0]->data.isRef;
            inCount = v->in[0]->data.multiplicity;
        }
        if (v->out.size() == 1) {
            outRef = v->out[0]->data.isRef;
            outCount = v->out[0]->data.multiplicity;
        }
        const int rest = static_cast<int>(v->data.sequence.size()) - static_cast<int>(suffix.size()) -
                         static_cast<int>(prefix.size());
        // Nothing remains between the shared runs, so this sibling becomes a direct edge. In the
        // example above "ACTA" leaves 4 - 1 - 3 = 0 bases and "ACTTA" leaves 1, the middle "T".
        if (rest < 1) {
            addOrMergeEdge(g, prefixVertex, suffixVertex, SimpleEdge(inCount + outCount, inRef || outRef));
        } else {
            auto* mid = g.addVertex({v->data.sequence.substr(prefix.size(), static_cast<size_t>(rest)), 0,
                                     false, g.nextId()});
            newMiddles.push_back(mid);
            addOrMergeEdge(g, prefixVertex, mid, SimpleEdge(inCount, inRef));
            addOrMergeEdge(g, mid, suffixVertex, SimpleEdge(outCount, outRef));
        }
    }
}

void SplitSharedSequence::updateGraph(SeqGraph::Vertex top, SeqGraph::Vertex bottom) {
    if (!splitGraph) throw std::runtime_error("splitGraph is NULL");
    SeqGraph& o = *outer;
    for (auto* v : *toSplits) o.removeVertex(v);
    std::unordered_map<SeqGraph::Vertex, SeqGraph::Vertex> pair;  // lookups only
    auto copyVertex = [&](SeqGraph::Vertex v) {
        auto* c = o.addVertex({v->data.sequence, v->data.mark, false, v->data.id});
        pair[v] = c;
        return c;
    };
    for (auto* m : newMiddles) copyVertex(m);
    // True when no sibling had bases of its own, so no middles need a common end.
    const bool onlyDirect = prefixVertex->out.size() == 1 && prefixVertex->out[0]->target == suffixVertex;
    const bool needPrefix = !prefix.empty() || (top == nullptr && !onlyDirect);
    // With no bottom, middles get a suffix vertex to end in even if its sequence is empty. When
    // only the direct edge exists, an empty suffix is left out and the prefix vertex becomes the
    // tail.
    const bool needSuffix = !suffix.empty() || (bottom == nullptr && !onlyDirect);
    SeqGraph::Vertex connTop = top, connBottom = bottom;
    if (needPrefix) {
        connTop = copyVertex(prefixVertex);
        if (top) {
            // The joining edge belongs to the reference if one of the branches behind it does.
            const bool ref = std::any_of(prefixVertex->out.begin(), prefixVertex->out.end(),
                                         [](SeqGraph::Edge e) { return e->data.isRef; });
            addOrMergeEdge(o, top, connTop, SimpleEdge(1, ref));
        }
    } else {
        pair[prefixVertex] = top;
    }
    if (needSuffix) {
        connBottom = copyVertex(suffixVertex);
        if (bottom) {
            const bool ref = std::any_of(suffixVertex->in.begin(), suffixVertex->in.end(),
                                         [](SeqGraph::Edge e) { return e->data.isRef; });
            addOrMergeEdge(o, connBottom, bottom, SimpleEdge(1, ref));
        }
    } else {
        pair[suffixVertex] = bottom;
    }
    if (connTop) {
        for (auto* e : prefixVertex->out) {
            if (e->target == suffixVertex) {
                if (connBottom) addOrMergeEdge(o, connTop, connBottom, e->data);
            } else {
                addOrMergeEdge(o, connTop, pair.at(e->target), e->data);
            }
        }
    }
    if (connBottom) {
        for (auto* e : suffixVertex->in)
            if (e->source != prefixVertex) addOrMergeEdge(o, pair.at(e->source), connBottom, e->data);
    }
}

}  // namespace GRAPH
