/*
 * Stores k-mer vertices joined by spelled paths and answers questions about them: loops, long
 * indels, the next k at which the shape changes, and the haplotypes. Vertices and paths name each
 * other by index, and removal only sets not_valid, so an index stays usable until reset. Adjoining
 * paths share the k bases of the vertex between them, so joining two strings drops the first k
 * bases of the second. Building goes through reset, addKmer and addPath, then
 * set_refidx_start_end, which supplies the reference positions that hasLongIndel compares. hasLoop
 * and hasLongIndel both use markState as scratch and clear it first.
 */
#include "algo/assembler/kmer_path_graph.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace GRAPH {

namespace {

void require(bool ok, const char* what) {
    if (!ok) throw std::logic_error(std::string("KmerPathGraph: ") + what);
}

}  // namespace

// Evidence entries are kept and all become free for reuse, so evidence indexes from before the
// call are void. ref_source and ref_sink are not touched; the caller sets them again.
void KmerPathGraph::reset(int newK) {
    k = newK;
    kmers.clear();
    paths.clear();
    evidenceFreeTop = static_cast<int>(evidence.size()) - 1;
}

int KmerPathGraph::addKmer() {
    kmers.emplace_back();
    return static_cast<int>(kmers.size()) - 1;
}

// Reuses free entries from the top down, then grows the pool: after a reset with 6 entries the
// indexes are 5 to 0, then 6. Growing can move the entries, so hold the index and not a reference.
int KmerPathGraph::allocEvidence(int evidenceK) {
    if (evidenceFreeTop >= 0) {
        KmerEvidence& e = evidence[static_cast<size_t>(evidenceFreeTop)];
        e.k = evidenceK;
        e.occurrences.clear();
        return evidenceFreeTop--;
    }
    evidence.push_back({evidenceK, {}});
    return static_cast<int>(evidence.size()) - 1;
}

// Takes the contents of seq by swapping, so the caller must not rely on the string afterwards.
// Both vertices must exist already; a path from a vertex to itself enters both of its lists.
void KmerPathGraph::addPath(int start_kmer_id, int end_kmer_id, std::string& seq, bool isRef) {
    // A path must add at least one base beyond its start k-mer, which the walks rely on when they
    // take size minus k as the distance covered.
    require(static_cast<int>(seq.size()) > k, "(int)curr.seq.size()>k");
    require(start_kmer_id >= 0 && start_kmer_id < static_cast<int>(kmers.size()),
            "start_kmer_id >= 0 && start_kmer_id < (int)kmers.size()");
    require(end_kmer_id >= 0 && end_kmer_id < static_cast<int>(kmers.size()),
            "end_kmer_id >= 0 && end_kmer_id < (int)kmers.size()");
    paths.emplace_back();
    KmerPath& p = paths.back();
    p.seq.swap(seq);
    p.start_kmer_id = start_kmer_id;
    p.end_kmer_id = end_kmer_id;
    p.isRef = isRef;
    const int id = static_cast<int>(paths.size()) - 1;
    kmers[static_cast<size_t>(start_kmer_id)].outPaths.push_back(id);
    kmers[static_cast<size_t>(end_kmer_id)].inPaths.push_back(id);
}

// Needs the reference ends and the reference evidence in place. It only ever sets isSource and
// isSink, so flags given earlier stay.
void KmerPathGraph::set_refidx_start_end() {
    require(ref_source >= 0, "ref_source >= 0");
    require(ref_sink >= 0, "ref_sink >= 0");
    require(ref_source < static_cast<int>(kmers.size()) && !kmers[static_cast<size_t>(ref_source)].not_valid,
            "!kmers[ref_source].not_valid");
    require(ref_sink < static_cast<int>(kmers.size()) && !kmers[static_cast<size_t>(ref_sink)].not_valid,
            "!kmers[ref_sink].not_valid");
    for (KmerPathVertex& v : kmers) {
        if (!v.isRef || v.refEvidence < 0) continue;
        const auto& occ = evidence[static_cast<size_t>(v.refEvidence)].occurrences;
        // Takes the first listed occurrence, even for a k-mer that repeats in the reference. Only
        // the low 16 bits are kept, so a position of 40000 is stored as -25536.
        if (!occ.empty()) v.pos = static_cast<int16_t>(static_cast<uint16_t>(occ.front().position));
    }
    // An end whose k-mer occurs more than once in the reference does not identify that end, so it
    // gets no flag here.
    auto once = [&](const KmerPathVertex& v) {
        return v.refEvidence >= 0 && evidence[static_cast<size_t>(v.refEvidence)].occurrences.size() == 1;
    };
    KmerPathVertex& src = kmers[static_cast<size_t>(ref_source)];
    if (once(src)) src.isSource = true;
    KmerPathVertex& snk = kmers[static_cast<size_t>(ref_sink)];
    if (once(snk)) snk.isSink = true;
}

// Depth-first search with its own stack, where a path into a vertex still in progress closes a
// cycle. The search goes on after the first hit so that every such path is marked; which path of a
// cycle is marked depends on where the walk entered it.
bool KmerPathGraph::hasLoop() {
    for (KmerPath& p : paths) p.isLoop = false;
    for (KmerPathVertex& v : kmers) v.markState = KmerPathVertex::unvisited;
    bool found = false;
    std::vector<std::pair<int, size_t>> stack;
    for (size_t root = 0; root < kmers.size(); ++root) {
        if (kmers[root].not_valid || kmers[root].markState != KmerPathVertex::unvisited) continue;
        kmers[root].markState = KmerPathVertex::inProgress;
        stack.emplace_back(static_cast<int>(root), 0);
        while (!stack.empty()) {
            auto& [u, i] = stack.back();
            KmerPathVertex& v = kmers[static_cast<size_t>(u)];
            if (i == v.outPaths.size()) {
                v.markState = KmerPathVertex::done;
                stack.pop_back();
                continue;
            }
            // The index is advanced before anything is pushed, because the push below can move the
            // stack and leave u and i dangling.
            KmerPath& p = paths[static_cast<size_t>(v.outPaths[i++])];
            KmerPathVertex& t = kmers[static_cast<size_t>(p.end_kmer_id)];
            if (t.markState == KmerPathVertex::inProgress) {
                p.isLoop = true;
                found = true;
            } else if (t.markState == KmerPathVertex::unvisited) {
                t.markState = KmerPathVertex::inProgress;
                stack.emplace_back(p.end_kmer_id, 0);
            }
        }
    }
    return found;
}

// Walks from the reference source and compares the length of each non-reference path with the
// distance between the positions of its ends. Vertices off the reference have no position of their
// own, so pos is overwritten with the one implied by the first path to reach them.
bool KmerPathGraph::hasLongIndel(int maxIndel) {
    for (KmerPathVertex& v : kmers) v.markState = KmerPathVertex::unvisited;
    if (ref_source < 0 || ref_source >= static_cast<int>(kmers.size())) return false;
    std::vector<std::pair<int, size_t>> stack;
    kmers[static_cast<size_t>(ref_source)].markState = KmerPathVertex::inProgress;
    stack.emplace_back(ref_source, 0);
    while (!stack.empty()) {
        auto& [u, i] = stack.back();
        KmerPathVertex& v = kmers[static_cast<size_t>(u)];
        if (i == v.outPaths.size()) {
            v.markState = KmerPathVertex::done;
            stack.pop_back();
            continue;
        }
        const KmerPath& p = paths[static_cast<size_t>(v.outPaths[i++])];
        KmerPathVertex& t = kmers[static_cast<size_t>(p.end_kmer_id)];
        // Bases gained from one end vertex to the other: a string of 80 with k = 25 moves 55
        // ahead.
        const int d = static_cast<int>(p.seq.size()) - k;
        // Only targets with a settled position are compared, either on the reference or already
        // finished. For v at 100 and t at 130, h is 30; with d = 55 and maxIndel = 20 the limit of
        // 50 is passed and the answer is true.
        if (!p.isRef && (t.isRef || t.markState == KmerPathVertex::done)) {
            const int h = static_cast<int>(t.pos) - static_cast<int>(v.pos);
            if (d < h - maxIndel || d > h + maxIndel) return true;
        }
        if (t.markState == KmerPathVertex::unvisited) {
            if (!t.isRef) t.pos = static_cast<int16_t>(static_cast<uint16_t>(v.pos + d));
            t.markState = KmerPathVertex::inProgress;
            stack.emplace_back(p.end_kmer_id, 0);
        }
    }
    return false;
}

// One pass is enough: a merge swaps one path id for another in the neighbour's list, so the
// degrees of the remaining vertices do not change. The reference ends are kept as vertices even
// inside a chain.
void KmerPathGraph::mergeSimplePaths() {
    for (size_t vi = 0; vi < kmers.size(); ++vi) {
        KmerPathVertex& v = kmers[vi];
        const int id = static_cast<int>(vi);
        if (v.not_valid || id == ref_source || id == ref_sink) continue;
        if (v.inPaths.size() != 1 || v.outPaths.size() != 1) continue;
        const int a = v.inPaths[0], b = v.outPaths[0];
        if (a == b) continue;  // a cycle through v alone has nothing to join
        KmerPath& pa = paths[static_cast<size_t>(a)];
        KmerPath& pb = paths[static_cast<size_t>(b)];
        // Drops the k bases both strings share: for k = 3, ACGTA and GTACC become ACGTACC.
        pa.seq.append(pb.seq, static_cast<size_t>(k), std::string::npos);
        const bool ref = pa.isRef && pb.isRef;
        // The lower id survives, and the vertex at the far end of the dropped path must have its
        // list entry renamed. If b survives, the joined string has to be swapped over to it first.
        if (a < b) {
            pa.end_kmer_id = pb.end_kmer_id;
            pb.not_valid = true;
            for (int& x : kmers[static_cast<size_t>(pb.end_kmer_id)].inPaths)
                if (x == b) x = a;
            pa.isRef = ref;
        } else {
            pa.seq.swap(pb.seq);
            pb.start_kmer_id = pa.start_kmer_id;
            pa.not_valid = true;
            for (int& x : kmers[static_cast<size_t>(pa.start_kmer_id)].outPaths)
                if (x == a) x = b;
            pb.isRef = ref;
        }
        v.not_valid = true;
    }
}

// A vertex with several ways in and several out may be split by the next k, so the current k is
// returned at once. Otherwise the answer is the shortest path that would become such a vertex.
int KmerPathGraph::nextKmerSizeTopChange(int maxK) const {
    for (const KmerPathVertex& v : kmers)
        if (!v.not_valid && v.inPaths.size() >= 2 && v.outPaths.size() >= 2) return k;
    int best = maxK;
    for (const KmerPath& p : paths) {
        if (p.not_valid) continue;
        // Such a path shrinks to a single k-mer once k reaches its length: with k = 25 and a path
        // of 30 bases the result is 30, unless maxK is smaller.
        if (kmers[static_cast<size_t>(p.start_kmer_id)].inPaths.size() >= 2 &&
            kmers[static_cast<size_t>(p.end_kmer_id)].outPaths.size() >= 2)
            best = std::min(best, static_cast<int>(p.seq.size()));
    }
    return best;
}

void KmerPathGraph::print(FILE* f) const {
    int nv = 0, np = 0;
    for (const KmerPathVertex& v : kmers) nv += !v.not_valid;
    for (const KmerPath& p : paths) np += !p.not_valid;
    fprintf(f, "PathGraph_K%d_KC%d_EC%d_RS%d_RE%d{\n", k, nv, np, ref_source, ref_sink);
    for (size_t i = 0; i < paths.size(); ++i) {
        const KmerPath& p = paths[i];
        if (p.not_valid) continue;
        fprintf(f, "P%d[%d(%d) ", static_cast<int>(i), p.start_kmer_id,
                static_cast<int>(kmers[static_cast<size_t>(p.start_kmer_id)].pos));
        fputs(p.seq.c_str(), f);
        fprintf(f, " %d(%d)]%c%c\n", p.end_kmer_id, static_cast<int>(kmers[static_cast<size_t>(p.end_kmer_id)].pos),
                p.isRef ? 'R' : ' ', p.isLoop ? 'L' : ' ');
    }
    for (size_t i = 0; i < kmers.size(); ++i) {
        const KmerPathVertex& v = kmers[i];
        if (v.not_valid) continue;
        for (int id : v.inPaths) fprintf(f, "%d ", id);
        fprintf(f, "> V%d(%d)[%d,%d]%s%s%s >", static_cast<int>(i), static_cast<int>(v.pos), v.refEvidence,
                v.readEvidence, v.isRef ? "R" : "", v.isSource ? "S" : "", v.isSink ? "E" : "");
        for (int id : v.outPaths) fprintf(f, " %d", id);
        fputc('\n', f);
    }
    fputs("}\n", f);
    // Checks that the lists of valid vertices agree with the paths they name. Mismatches are only
    // reported, and go to stderr whatever f is.
    for (size_t i = 0; i < kmers.size(); ++i) {
        const KmerPathVertex& v = kmers[i];
        if (v.not_valid) continue;
        const int w = static_cast<int>(i);
        for (int id : v.inPaths) {
            const KmerPath& p = paths[static_cast<size_t>(id)];
            if (p.not_valid) fprintf(stderr, "error : in edge %d of kmer %d is not valid\n", id, w);
            if (p.end_kmer_id != w)
                fprintf(stderr, "error : in edge %d of kmer %d , end kmer id is %d\n", id, w, p.end_kmer_id);
        }
        for (int id : v.outPaths) {
            const KmerPath& p = paths[static_cast<size_t>(id)];
            if (p.not_valid) fprintf(stderr, "error : in edge %d of kmer %d is not valid\n", id, w);
            if (p.start_kmer_id != w)
                fprintf(stderr, "error : in edge %d of kmer %d , start kmer id is %d\n", id, w, p.start_kmer_id);
        }
    }
}

// ---- haplotype listing ----

// A depth-first walk from one source that spells each path as it goes: the records come out in
// the order of the out-path lists, as a per-vertex suffix table would give them, but the memory
// is one string and one stack frame per vertex of the current walk.
bool KmerPathGraph::listFrom(int source, std::vector<HaplotypeInfo>& out, size_t maxPaths) const {
    // Returns false when one more record would exceed maxPaths, and what was listed so far stays
    // in out. The limit counts records already in out, so it covers all sources together.
    const KmerPathVertex& s = kmers[static_cast<size_t>(source)];
    const bool fromSource = s.isRef && s.isSource;
    struct Frame {
        int vertex;
        size_t next;
        size_t length;  // length of the spelled bases when the frame was entered
        bool ref;       // every path so far is a reference path
    };
    std::vector<Frame> stack;
    std::vector<char> onWalk(kmers.size(), 0);
    std::string bases;
    stack.push_back({source, 0, 0, true});
    onWalk[static_cast<size_t>(source)] = 1;
    while (!stack.empty()) {
        Frame& f = stack.back();
        const KmerPathVertex& v = kmers[static_cast<size_t>(f.vertex)];
        // A vertex with no way out ends a haplotype. An isolated source gives a record with empty
        // bases, since only paths add to the string.
        if (v.outPaths.empty()) {
            if (out.size() >= maxPaths) return false;
            HaplotypeInfo h;
            h.score = 0;
            h.bases = bases;
            h.isRef = f.ref && v.isRef;
            h.fromSource = fromSource;
            h.toSink = v.isRef && v.isSink;
            out.push_back(std::move(h));
        }
        if (f.next == v.outPaths.size()) {
            onWalk[static_cast<size_t>(f.vertex)] = 0;
            // Cuts off the bases added on the way into this vertex, so the parent's next path
            // starts from the right prefix.
            bases.resize(f.length);
            stack.pop_back();
            continue;
        }
        const KmerPath& p = paths[static_cast<size_t>(v.outPaths[f.next++])];
        // Skipping vertices on the current walk keeps cycles from running forever. A walk whose
        // only continuation is such a vertex yields no record.
        if (onWalk[static_cast<size_t>(p.end_kmer_id)]) continue;
        const size_t before = bases.size();
        // The string is empty only at the source, where the whole path is needed; later paths
        // leave out the k bases already spelled.
        if (before == 0)
            bases = p.seq;
        else
            bases.append(p.seq, static_cast<size_t>(k), std::string::npos);
        const bool ref = f.ref && p.isRef;
        // f may dangle after the push below; everything it was needed for is done.
        stack.push_back({p.end_kmer_id, 0, before, ref});
        onWalk[static_cast<size_t>(p.end_kmer_id)] = 1;
    }
    return true;
}

// Starts at each valid vertex with no way in, so a part of the graph where every vertex has one
// yields nothing. out is replaced even when the limit was hit, so a false result comes with a
// partial list.
bool KmerPathGraph::getHaplotypes(std::vector<HaplotypeInfo>& out, bool debug, size_t maxPaths) const {
    std::vector<HaplotypeInfo> result;
    bool complete = true;
    for (size_t v = 0; v < kmers.size() && complete; ++v) {
        if (kmers[v].not_valid || !kmers[v].inPaths.empty()) continue;
        const size_t first = result.size();
        complete = listFrom(static_cast<int>(v), result, maxPaths);
        if (debug) {
            fprintf(stderr, "kmer %d*\n", static_cast<int>(v));
            for (size_t i = first; i < result.size(); ++i) {
                const HaplotypeInfo& h = result[i];
                fprintf(stderr, "%d bases=%s,%s%s%s,score=%d*.00000001\n", static_cast<int>(i - first),
                        h.bases.c_str(), h.isRef ? "R" : "", h.fromSource ? "S" : "", h.toSink ? "E" : "",
                        static_cast<int>(std::lround(h.score * 1e8)));
            }
        }
    }
    out.swap(result);
    return complete;
}

}  // namespace GRAPH
