/*
 * Turns an acyclic sequence graph into scored haplotypes and adds those that align across the
 * whole reference window to a result set. findBestPaths builds path lists from the sink backwards,
 * linking entries instead of copying bases, and spells out the source's list alone.
 * addPathHaplotypes sends each path through addCompletePath, which drops repeats and settles
 * reference paths, then hands the rest to alignPathHaplotypes as one batch. The batch owns its
 * haplotypes; its seen set and toAlign list hold plain pointers into them.
 */
#include "algo/assembler/best_paths.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <stdexcept>

#include "base/logger.h"

namespace GRAPH {

namespace {

// One path of a vertex's list: its score, and where it continues (the successor's list and the
// entry in it; -1 for the sink's own path). Bases are spelled only for the source's final list.
struct PathEntry {
    double score;
    // True only if every edge from here to the sink is a reference edge.
    bool isRef;
    int next;       // slot of the successor vertex, -1 at the sink
    int nextIndex;  // entry in the successor's list
};

inline int64_t key(double score) { return std::llround(score * 100000000.0); }

struct HeapEntry {
    bool isRef;
    double edgeTerm;
    int slot;  // successor's slot
    int index;
    double score;
    // Has to be declared after score, which its initialiser reads, and remade by code that changes
    // score.
    int64_t rank = key(score);  // the order of the heap, made once per entry
};

// A binary max-heap on rank. Entries swap only on a strictly greater rank, so ties are settled by
// the order of pushes and pops and come out the same every run.
struct Heap {
    std::vector<HeapEntry> a;
    void push(const HeapEntry& e) {
        a.push_back(e);
        size_t i = a.size() - 1;
        while (i > 0) {
            const size_t p = (i - 1) / 2;
            if (a[i].rank > a[p].rank) {
                std::swap(a[i], a[p]);
                i = p;
            } else {
                break;
            }
        }
    }
    // Needs a non-empty heap.
    HeapEntry pop() {
        HeapEntry top = a[0];
        if (a.size() > 1) {
            a[0] = a.back();
            a.pop_back();
            size_t i = 0;
            while (true) {
                const size_t l = 2 * i + 1, r = l + 1;
                if (l >= a.size()) break;
                size_t c = l;
                if (r < a.size() && a[r].rank > a[l].rank) c = r;
                if (a[i].rank >= a[c].rank) break;
                std::swap(a[i], a[c]);
                i = c;
            }
        } else {
            a.pop_back();
        }
        return top;
    }
};

}  // namespace

// Leaves paths empty when the graph has no reference source or sink, or when no path joins them.
void findBestPaths(SeqGraph& g, int maxPaths, std::vector<HaplotypeInfo>& paths) {
    paths.clear();
    if (maxPaths <= 0) throw std::runtime_error("maxPaths must be positive");
    auto source = getReferenceSourceVertex(g);
    auto sink = getReferenceSinkVertex(g);
    if (source == nullptr || sink == nullptr) return;
    std::vector<SeqGraph::Vertex> slots;
    slots.reserve(g.numVertices());
    for (auto& v : g.vertexList) {
        v.index = slots.size();
        v.color = WHITE;  // white: not started, grey: on the stack, black: done
        slots.push_back(&v);
    }
    // Every vertex's list lies in one pool, written whole when the vertex is computed (after all
    // its successors); a list is read by its place in the pool, which later lists may move.
    struct ListSpan {
        size_t begin = 0;
        size_t size = 0;
    };
    std::vector<ListSpan> lists(slots.size());
    std::vector<PathEntry> pool;
    pool.reserve(slots.size());
    Heap heap;

    auto compute = [&](SeqGraph::Vertex v) {
        ListSpan& list = lists[v->index];
        list.begin = pool.size();
        if (v->out.empty()) {
            if (v == sink) {
                // The sink's empty path scores 0 and counts as reference, so it changes neither
                // the sum nor the AND taken along a path.
                pool.push_back({0.0, true, -1, -1});
                list.size = 1;
            }
            // A dead end other than the sink keeps size 0; predecessors skip it, and its edge
            // weight stays out of their total.
            return;
        }
        heap.a.clear();
        double total = 0;
        size_t candidates = 0;
        for (auto* e : v->out) {
            const ListSpan& L = lists[e->target->index];
            if (L.size == 0) continue;
            const double w = std::max(static_cast<double>(e->data.multiplicity), 0.5);
            total += w;
            candidates += L.size;
            const double term = std::log10(w);
            heap.push({e->data.isRef, term, static_cast<int>(e->target->index), 0, term + pool[L.begin].score});
        }
        // The total is known only after the loop, so it is taken off here. Multiplicities 30 and
        // 10 give a total of 40 and edge terms log10(0.75) = -0.125 and log10(0.25) = -0.602. The
        // same amount comes off each entry, so the heap is not rebuilt, but ranks must match those
        // of entries pushed later.
        const double lt = std::log10(total);
        for (auto& h : heap.a) {
            h.edgeTerm -= lt;
            h.score -= lt;
            h.rank = key(h.score);
        }
        const size_t k = std::min(candidates, static_cast<size_t>(maxPaths));
        for (size_t j = 0; j < k && !heap.a.empty(); ++j) {
            const HeapEntry h = heap.pop();
            const ListSpan& L = lists[static_cast<size_t>(h.slot)];
            // Copied, not referenced, because the push_back below may move the pool.
            const PathEntry p = pool[L.begin + static_cast<size_t>(h.index)];
            pool.push_back({h.edgeTerm + p.score, h.isRef && p.isRef, h.slot, h.index});
            // Successor lists are sorted best first, so one entry per edge on the heap is enough:
            // the next one enters when its forerunner is taken.
            if (static_cast<size_t>(h.index) + 1 < L.size)
                heap.push({h.isRef, h.edgeTerm, h.slot, h.index + 1,
                           pool[L.begin + static_cast<size_t>(h.index) + 1].score + h.edgeTerm});
        }
        list.size = pool.size() - list.begin;
    };

    // Post-order over out-edges with an explicit stack: a vertex is computed after all its
    // successors.
    std::vector<std::pair<SeqGraph::Vertex, size_t>> stack;
    stack.emplace_back(source, 0);
    source->color = GREY;
    while (!stack.empty()) {
        auto& [v, next] = stack.back();
        if (next < v->out.size()) {
            // The edge position advances before emplace_back, which may move the stack and leave v
            // and next dangling; neither is used again in that round.
            auto* t = v->out[next++]->target;
            if (t->color == WHITE) {
                t->color = GREY;
                stack.emplace_back(t, 0);
            } else if (t->color == GREY) {
                // A grey target is still on the stack, so this edge closes a cycle and the
                // target's list does not exist yet.
                throw std::runtime_error("cycle in the sequence graph");
            }
            continue;
        }
        compute(v);
        v->color = BLACK;
        stack.pop_back();
    }

    const ListSpan& top = lists[source->index];
    for (size_t t = 0; t < top.size; ++t) {
        // The pool no longer grows, so pointers into it hold from here on.
        const PathEntry* p = &pool[top.begin + t];
        HaplotypeInfo info;
        info.score = p->score;
        info.isRef = p->isRef;
        SeqGraph::Vertex v = source;
        while (true) {
            info.bases += v->data.sequence;
            if (p->next < 0) break;
            v = slots[static_cast<size_t>(p->next)];
            // Reads p->next for the last time, so v has to be moved on before p.
            p = &pool[lists[static_cast<size_t>(p->next)].begin + static_cast<size_t>(p->nextIndex)];
        }
        paths.push_back(std::move(info));
    }
}

void addCompletePath(const HaplotypeInfo& p, AssemblyResultSet& out, PathBatch& b, const GenomeLoc& loc,
                     int refLen) {
    auto h = std::make_unique<Haplotype>(p.bases.data(), static_cast<int>(p.bases.size()));
    h->isRef = p.isRef;
    // Of paths with equal bases the first one wins, with its score and reference flag. A dropped
    // haplotype is freed on return, and neither test leaves its pointer in seen.
    if (out.contains(h.get()) || !b.seen.insert(h.get()).second) return;
    h->loc = loc;
    h->score = p.score;
    if (p.isRef) {
        h->cigar = {cigarElem(refLen, OP_M)};
        out.add(h.get());
    } else {
        b.toAlign.push_back(h.get());
        b.maxLen = std::max(b.maxLen, h->len);
    }
    b.owned.push_back(std::move(h));
}

void addPathHaplotypes(const std::vector<HaplotypeInfo>& paths, AssemblyResultSet& out,
                       const GenomeLoc& loc, const char* refBases, int refLen, int maxSingle,
                       AlignWorkspace& workspace, int kmerSize, const Logger* logger, bool debug) {
    PathBatch b;
    for (const HaplotypeInfo& p : paths) addCompletePath(p, out, b, loc, refLen);
    alignPathHaplotypes(b.toAlign, b.maxLen, out, refBases, refLen, maxSingle, workspace, kmerSize, logger, debug);
}

void alignPathHaplotypes(std::vector<Haplotype*>& toAlign, int maxLen, AssemblyResultSet& out,
                         const char* refBases, int refLen, int maxSingle, AlignWorkspace& workspace, int kmerSize,
                         const Logger* logger, bool debug) {
    auto accept = [&](Haplotype* h, bool aligned) {
        if (!aligned || h->cigar.empty() || cigarHasSkip(h->cigar)) return false;
        const int span = getReferenceLength(h->cigar);
        // The alignment must cover exactly refLen reference bases and at least 30, so with a
        // refLen below 30 nothing is accepted here.
        if (span < 30 || span != refLen) return false;
        out.add(h);
        if (debug && logger != nullptr && logger->enabled(kLogInfo))
            logger->log(kLogInfo, "Adding haplotype %s from graph with kmer %d", cigarText(h->cigar).c_str(),
                        kmerSize);
        return true;
    };
    const int n = static_cast<int>(toAlign.size());
    // Small batches are aligned one by one, without the shared workspace or sorting.
    if (n <= maxSingle) {
        for (Haplotype* h : toAlign) accept(h, alignHapToRef(refBases, refLen, h->bases, h->len, h->cigar));
        return;
    }
    reserveAlignWorkspace(workspace, refLen, maxLen);
    // Sorting by bases puts haplotypes with long common prefixes next to each other, which gives
    // the row reuse below the most to share. A sequence that is a prefix of another comes first.
    std::sort(toAlign.begin(), toAlign.end(), [](const Haplotype* a, const Haplotype* b) {
        const int m = std::min(a->len, b->len);
        const int c = memcmp(a->bases, b->bases, static_cast<size_t>(m));
        if (c != 0) return c < 0;
        return a->len < b->len;
    });
    int reusePrefix = 0, reuseSuffix = 1;
    for (int i = 0; i < n; ++i) {
        Haplotype* h = toAlign[static_cast<size_t>(i)];
        const Haplotype* next = i + 1 < n ? toAlign[static_cast<size_t>(i) + 1] : nullptr;
        int nextReuse = 0, nextSuffix = 0;
        // Plans this alignment from what the previous one left, and works out what the next
        // haplotype may reuse; those values wait in nextReuse and nextSuffix until the outcome is
        // known.
        const AnchorRows rows = planAnchorRows(h->bases, h->len, next ? next->bases : nullptr,
                                               next ? next->len : 0, reusePrefix, reuseSuffix, nextReuse,
                                               nextSuffix);
        const bool ok = alignHapToRefBuffered(refBases, refLen, h->bases, h->len, h->cigar, workspace, rows);
        if (accept(h, ok)) {
            reusePrefix = nextReuse;
            reuseSuffix = nextSuffix;
        } else {
            // After a rejected haplotype nothing is carried over: the next one starts with the
            // same values as the first.
            reusePrefix = 0;
            reuseSuffix = 1;
        }
    }
}

}  // namespace GRAPH
