/*
 * Joins dead-end branches to the path beside them with a single new edge. Both drivers walk from
 * the loose end to the junction, lay out the branch and the neighbouring path junction first,
 * spell each as text and align the two. Character i belongs to path vertex i while i is below the
 * path length, which lets the join steps turn cigar lengths and mismatch positions into vertices.
 * The graph changes in place, so later branches see the edges of earlier joins.
 */
#include "algo/assembler/dangling_end_recovery.h"

#include <algorithm>
#include <stdexcept>

#include "algo/assembler/haplotype.h"
#include "algo/smithwaterman/sw_pairwise_alignment.h"

namespace GRAPH {

namespace {

const SMITHWATERMAN::SWParameters kDanglingParams{25, -50, -110, -6};

using V = SeqKmerGraph::Vertex;

char lastBase(V v) { return v->data.kmer->bases[v->data.kmer->length - 1]; }

// An empty text leaves the cigar empty, which the drivers skip. A trailing deletion uses up
// reference only; without it the final match and the reference length stop where the branch stops.
void align(DanglingBranch& b) {
    b.cigar.clear();
    if (b.refText.empty() || b.branchText.empty()) return;
    SMITHWATERMAN::SWPairwiseAlignment sw(false, SMITHWATERMAN::SEMIGLOBAL);
    SMITHWATERMAN::SWResult r;
    r.cigar = &b.cigar;
    sw.align(&r, b.refText.data(), static_cast<int>(b.refText.size()), b.branchText.data(),
             static_cast<int>(b.branchText.size()), &kDanglingParams, nullptr, 0);
    if (!b.cigar.empty() && cigarOp(b.cigar.back()) == OP_D) b.cigar.pop_back();
}

// Lengthens a head branch so that a join can reach a position inside its source k-mer. The source
// vertex is replaced by n new ones, so B vertices become B - 1 + n. On failure the branch may
// already have lost its last vertex, so the caller must drop it.
bool extendHeadBranch(const DanglingEndRecovery& r, DanglingBranch& b, int n) {
    SeqKmerGraph& g = *r.graph;
    const size_t idx = b.branchPath.size() - 1 + static_cast<size_t>(n);
    if (idx >= b.refPath.size()) return false;
    V s = b.branchPath.back();
    b.branchPath.pop_back();
    const Kmer* rk = b.refPath[idx]->data.kmer;
    const Kmer* sk = s->data.kmer;
    std::string text(rk->bases, static_cast<size_t>(n));
    text.append(sk->bases, static_cast<size_t>(sk->length));
    const char* kept = r.factory->adoptText(std::move(text));
    if (s->out.empty()) return false;
    SeqKmerGraph::Edge first = s->out[0];
    const int M = first->data.multiplicity;
    V p = first->target;
    g.removeEdge(first);
    const int k = g.kmerSize;
    // Each new vertex points to the one before. With k = 3, n = 2, reference bases GA and source
    // CTT, the text is GACTT: offset 2 gives CTT again and offset 1 gives ACT. Offset 0 is left
    // out, as the reference vertex takes that place.
    for (int o = n; o >= 1; --o) {
        const char* kb = kept + o;
        const uint64_t idxK = r.factory->findOrAdd(kb, k, kmerHash(kb, k));
        MultiSampleKmerVertex d;
        d.kmer = r.factory->kmer(idxK);
        d.id = g.nextId();
        d.kmerIndex = static_cast<int>(idxK);
        V nv = g.addVertex(d);
        SeqKmerGraph::Edge e = addEdgeIfAbsent(g, nv, p, g.createEdge(false, 1));
        e->data.multiplicity = M;
        b.branchPath.push_back(nv);
        p = nv;
    }
    return true;
}

}  // namespace

SeqKmerGraph::Edge addEdgeIfAbsent(SeqKmerGraph& graph, V s, V t, const MultiSampleEdge& tmpl) {
    // An edge already present is returned unchanged; neither multiplicity nor reference flag is
    // taken from the template.
    for (auto* e : s->out)
        if (e->target == t) return e;
    MultiSampleEdge e(tmpl.multiplicity, tmpl.isRef, static_cast<int>(tmpl.singleSampleCapacity));
    auto* ne = graph.addEdge(s, t, e);
    if (tmpl.isRef) {
        s->data.isRef = true;
        t->data.isRef = true;
    }
    return ne;
}

// Measures the common suffix of the branch and the aligned reference, capped at the final match,
// and links the branch vertex before it to the reference vertex where it begins. For ACGTT against
// ACCTTG with 5M, m is 2, so branch vertex 2 (G) gets an edge to reference vertex 3 (T).
bool joinDanglingTail(const DanglingEndRecovery& r, DanglingBranch& b) {
    if (b.cigar.empty() || cigarOp(b.cigar.back()) != OP_M)
        throw std::runtime_error("The last cigar is not M");
    const int L = cigarLen(b.cigar.back());
    const int R = getReferenceLength(b.cigar), Q = getReadLength(b.cigar);
    const int n = static_cast<int>(b.branchText.size());
    int m = 0;
    if (n > 0 && R > 0)
        while (n - 1 - m >= 0 && R - 1 - m >= 0 && R - 1 - m < static_cast<int>(b.refText.size()) &&
               b.branchText[static_cast<size_t>(n - 1 - m)] == b.refText[static_cast<size_t>(R - 1 - m)])
            ++m;
    m = std::min(m, L);
    if (m == 0) return false;
    int refIndex = R - m;
    // With 1D4M and all four bases matching, the suffix includes the junction: branchIndex is
    // clamped to 0 and the junction lines up with reference vertex 1, so the edge must go to
    // vertex 2.
    if (cigarOp(b.cigar.front()) == OP_D && cigarLen(b.cigar.front()) + m == R) ++refIndex;
    if (refIndex == 0) return false;
    const int branchIndex = std::max(0, Q - m - 1);
    if (branchIndex >= static_cast<int>(b.branchPath.size()) ||
        refIndex >= static_cast<int>(b.refPath.size()))
        return false;
    addEdgeIfAbsent(*r.graph, b.branchPath[static_cast<size_t>(branchIndex)],
                    b.refPath[static_cast<size_t>(refIndex)], r.graph->createEdge(false, 1));
    return true;
}

// Texts run backwards from the junction, so a higher index lies further upstream. The last
// mismatch t is the outermost base where the branch differs; linking reference vertex t + 1 to
// branch vertex t keeps that difference and bypasses the rest of the branch. Without a mismatch
// there is nothing to join.
bool joinDanglingHead(const DanglingEndRecovery& r, DanglingBranch& b) {
    if (b.cigar.empty() || cigarOp(b.cigar.front()) != OP_M)
        throw std::runtime_error("The first Cigar element is not M");
    const int L = cigarLen(b.cigar.front());
    if (L < 1) return false;
    // Without a set limit, L / k mismatches are allowed, but at least one: 60 matches with k = 25
    // allow 2.
    const int allowed = r.maxHeadMismatches >= 1 ? r.maxHeadMismatches : std::max(1, L / r.graph->kmerSize);
    int diffs = 0, t = -1;
    for (int i = 0; i < L; ++i) {
        if (i >= static_cast<int>(b.refText.size()) || i >= static_cast<int>(b.branchText.size())) break;
        if (b.refText[static_cast<size_t>(i)] != b.branchText[static_cast<size_t>(i)]) {
            ++diffs;
            t = i;
        }
    }
    if (diffs > allowed || t < 0) return false;
    if (t < 1 || t >= static_cast<int>(b.refPath.size()) - 1) return false;
    // The extension makes the branch t + 1 vertices long: with 3 vertices and t = 4, n is 3 and
    // the branch grows to 5.
    if (t >= static_cast<int>(b.branchPath.size()) &&
        !extendHeadBranch(r, b, t - static_cast<int>(b.branchPath.size()) + 2))
        return false;
    if (t >= static_cast<int>(b.branchPath.size())) return false;
    addEdgeIfAbsent(*r.graph, b.refPath[static_cast<size_t>(t + 1)], b.branchPath[static_cast<size_t>(t)],
                    r.graph->createEdge(false, 1));
    return true;
}

void recoverDanglingTails(const DanglingEndRecovery& r, int pruneFactor, int minDanglingLength) {
    SeqKmerGraph& g = *r.graph;
    for (V v : g.vertices()) {
        if (!v->out.empty() || isReferenceSink(g, v)) continue;
        DanglingBranch b;
        std::vector<V> path;
        V cur = v;
        size_t steps = 0;
        // A weak edge discards everything collected downstream of it, so the branch then ends
        // above that edge. The step bound stops the walk in a cycle.
        while (cur->in.size() == 1 && cur->out.size() <= 1 && steps++ <= g.numVertices()) {
            auto* e = cur->in[0];
            if (e->data.getPruningMultiplicity() < pruneFactor)
                path.clear();
            else
                path.push_back(cur);
            cur = e->source;
        }
        path.push_back(cur);
        if (cur->out.size() < 2) continue;
        std::reverse(path.begin(), path.end());
        b.branchPath = std::move(path);
        // The lower bound of 1 guarantees branchPath[1], which the walk below compares against.
        if (isReferenceSource(g, b.branchPath[0]) ||
            static_cast<int>(b.branchPath.size()) <= std::max(1, minDanglingLength))
            continue;
        b.refPath.push_back(b.branchPath[0]);
        while (true) {
            V u = b.refPath.back();
            if (u->out.empty()) break;
            V next = nullptr;
            for (auto* e : u->out)
                if (e->data.isRef) {
                    next = e->target;
                    break;
                }
            // Without a reference edge the walk goes on only if exactly one edge leads away from
            // the branch.
            if (next == nullptr) {
                int count = 0;
                for (auto* e : u->out)
                    if (e->target != b.branchPath[1]) {
                        ++count;
                        next = e->target;
                    }
                if (count != 1) break;
            }
            b.refPath.push_back(next);
            if (b.refPath.size() > g.numVertices()) break;  // a cycle; the driver has none
        }
        for (V x : b.branchPath) b.branchText += lastBase(x);
        for (V x : b.refPath) b.refText += lastBase(x);
        align(b);
        // The join step throws on an empty cigar or a last element other than a match, so both are
        // filtered out here.
        if (b.cigar.empty() || b.cigar.size() > 3 || cigarOp(b.cigar.back()) != OP_M) continue;
        joinDanglingTail(r, b);
    }
}

void recoverDanglingHeads(const DanglingEndRecovery& r, int pruneFactor, int minDanglingLength) {
    SeqKmerGraph& g = *r.graph;
    // Collected first, because extending a branch adds vertices and removes edges while the joins
    // run.
    std::vector<V> heads;
    for (V v : g.vertices())
        if (v->in.empty() && !isReferenceSource(g, v)) heads.push_back(v);
    for (V v : heads) {
        DanglingBranch b;
        std::vector<V> path;
        V cur = v;
        size_t steps = 0;
        while (!cur->data.isRef && cur->out.size() == 1 && steps++ <= g.numVertices()) {
            auto* e = cur->out[0];
            if (e->data.getPruningMultiplicity() < pruneFactor)
                path.clear();
            else
                path.push_back(cur);
            cur = e->target;
        }
        path.push_back(cur);
        std::reverse(path.begin(), path.end());
        b.branchPath = std::move(path);
        if (!b.branchPath[0]->data.isRef) continue;
        if (isReferenceSink(g, b.branchPath[0]) ||
            static_cast<int>(b.branchPath.size()) <= minDanglingLength)
            continue;
        b.refPath.push_back(b.branchPath[0]);
        while (true) {
            V u = b.refPath.back();
            V next = nullptr;
            for (auto* e : u->in)
                if (e->data.isRef) {
                    next = e->source;
                    break;
                }
            if (next == nullptr) break;
            b.refPath.push_back(next);
            if (b.refPath.size() > g.numVertices()) break;
        }
        // A vertex with predecessors adds its last base, a source its whole k-mer reversed. The
        // path GTT, CGT, ACG with ACG as source gives TTGCA, the reverse of ACGTT.
        auto text = [](const std::vector<V>& p) {
            std::string t;
            for (V x : p) {
                if (!x->in.empty()) {
                    t += lastBase(x);
                } else {
                    const Kmer* k = x->data.kmer;
                    for (int i = static_cast<int>(k->length) - 1; i >= 0; --i) t += k->bases[i];
                }
            }
            return t;
        };
        b.branchText = text(b.branchPath);
        b.refText = text(b.refPath);
        align(b);
        if (b.cigar.empty() || b.cigar.size() > 3 || cigarOp(b.cigar.front()) != OP_M) continue;
        joinDanglingHead(r, b);
    }
}

}  // namespace GRAPH
