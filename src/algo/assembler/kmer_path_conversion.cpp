/*
 * Builds a path graph from a k-mer graph, and derives the graph of the next size from an existing
 * path graph. Both functions first number the new vertices densely and then resolve path ends
 * through that numbering: the conversion by a table over k-mer indexes, the fix-up by a first and
 * last vertex per old path. Evidence is carried as lists of sequence and position, and the fix-up
 * gets the lists of the longer k-mers by looking one base left and right of the known occurrences.
 * In both, the evidence and the reference ends must be in place before set_refidx_start_end runs.
 */
#include "algo/assembler/kmer_path_conversion.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/timer.h"

using namespace GRAPH;

namespace {

// The reference ends are excluded even with one way in and one way out; otherwise a chain could
// run through them and they would get no vertex for idOf to find.
bool isPathVertex(const SeqKmerGraph& g, const SeqKmerGraph::VertexNode& v) {
    return v.in.size() == 1 && v.out.size() == 1 && v.data.kmerIndex != g.refSourceKmerIndex &&
           v.data.kmerIndex != g.refSinkKmerIndex;
}

}  // namespace

// Shares its test with the conversion, so for an unchanged graph this is the number of vertices
// the conversion will create.
int countNonPathVertices(SeqKmerGraph& graph) {
    int n = 0;
    for (const auto& v : graph.vertexList) n += !isPathVertex(graph, v);
    return n;
}

void convertKmerGraphToKmerPathGraph(const KMerFactory& factory, SeqKmerGraph& g, KmerPathGraph& pg,
                                     const ReadSequenceKmerGraphBuilder& builder) {
    // -1 marks a k-mer without a vertex of its own, which includes those inside a chain.
    std::vector<int> vertexMap(factory.kmerCount(), -1);
    std::vector<char> refFlags;
    std::vector<SeqKmerGraph::Vertex> nonPath;
    for (auto& v : g.vertexList) {
        if (isPathVertex(g, v)) continue;
        if (v.data.kmerIndex < 0 || static_cast<uint64_t>(v.data.kmerIndex) >= factory.kmerCount())
            throw std::logic_error("convertKmerGraphToKmerPathGraph: vertex without a k-mer index");
        // The id is the count of non-path vertices met so far, so refFlags, nonPath and pg.kmers
        // all follow one numbering in vertexList order.
        vertexMap[static_cast<size_t>(v.data.kmerIndex)] = static_cast<int>(refFlags.size());
        refFlags.push_back(v.data.isRef);
        nonPath.push_back(&v);
    }
    const int n = static_cast<int>(refFlags.size());
    if (n <= 0) throw std::logic_error("convertKmerGraphToKmerPathGraph: non_path_vertex_num > 0");
    pg.reset(g.kmerSize);
    for (int i = 0; i < n; ++i) pg.addKmer();
    // Lists 0 to n - 1 hold the reference occurrences and n to 2n - 1 those in the reads: with n =
    // 4, vertex 1 owns lists 1 and 5.
    std::vector<std::vector<KmerOccurrence>> lists(static_cast<size_t>(2 * n));
    builder.collectKmerOccurrences(vertexMap.data(), lists, n);
    for (int i = 0; i < 2 * n; ++i) {
        const int e = pg.allocEvidence(g.kmerSize);
        pg.evidence[static_cast<size_t>(e)].occurrences = std::move(lists[static_cast<size_t>(i)]);
        // The evidence indexes set below are computed from i, so they hold only if the pool grew
        // from empty. A pool with free entries hands them out from the top down, and e would
        // differ from i.
        if (e != i) throw std::logic_error("convertKmerGraphToKmerPathGraph: evidence pool not empty");
    }
    for (int i = 0; i < n; ++i) {
        KmerPathVertex& v = pg.kmers[static_cast<size_t>(i)];
        v.isRef = refFlags[static_cast<size_t>(i)] != 0;
        v.refEvidence = v.isRef ? i : -1;
        v.readEvidence = n + i;
    }
    auto idOf = [&](int kmerIndex) {
        return kmerIndex >= 0 && static_cast<size_t>(kmerIndex) < vertexMap.size()
                   ? vertexMap[static_cast<size_t>(kmerIndex)]
                   : -1;
    };
    pg.ref_source = idOf(g.refSourceKmerIndex);
    pg.ref_sink = idOf(g.refSinkKmerIndex);
    if (pg.ref_source < 0) throw std::logic_error("convertKmerGraphToKmerPathGraph: kmerPathGraph.ref_source>=0");
    if (pg.ref_sink < 0) throw std::logic_error("convertKmerGraphToKmerPathGraph: kmerPathGraph.ref_sink>=0");
    const size_t k = static_cast<size_t>(g.kmerSize);
    for (SeqKmerGraph::Vertex u : nonPath) {
        const int from = vertexMap[static_cast<size_t>(u->data.kmerIndex)];
        for (SeqKmerGraph::Edge e : u->out) {
            // The path starts with all k bases of u and gains one base per edge: for k = 3, ACG to
            // CGT to GTA spells ACGTA, so length minus k is the number of edges.
            std::string s(u->data.kmer->bases, k);
            SeqKmerGraph::Vertex w = e->target;
            s.push_back(w->data.kmer->bases[k - 1]);
            // A chain of path vertices always ends at a non-path vertex: a cycle of path vertices
            // has no way in.
            while (isPathVertex(g, *w)) {
                w = w->out.front()->target;
                s.push_back(w->data.kmer->bases[k - 1]);
            }
            // w is a non-path vertex here, so its map entry is a real id. The reference flag of
            // the first edge stands for the whole chain.
            pg.addPath(from, vertexMap[static_cast<size_t>(w->data.kmerIndex)], s, e->data.isRef);
        }
    }
    pg.set_refidx_start_end();
}

// in and out must be different objects, because out is reset before in is read. Three stages
// follow: old paths become vertices, old vertices become links between them, and the resulting
// chains are merged.
void fixupKmerPathGraph(KmerPathGraph& in, KmerPathGraph& out, std::vector<HaplotypeInfo>& extras,
                        bool keepIsolated, bool debug, bool linkUnambiguous) {
    static TimerStat* tAdd = getTimer("\"kmerpath_add_lower_path\"");
    static TimerStat* tConnect = getTimer("\"kmerpath_connect\"");
    static TimerStat* tMerge = getTimer("\"kmerpath_merge\"");
    const int k = in.k;
    const int K = k + 1;
    if (debug) {
        fputs("prev kmerpath graph:\n", stderr);
        in.print(stderr);
    }
    // First and last new vertex of each old path; paths that are not valid keep -1 and are passed
    // over when linking.
    std::vector<std::pair<int, int>> pathMap(in.paths.size(), {-1, -1});
    std::vector<std::string> text;  // the (k+1)-mer of every new vertex
    {
        ScopedTimer st(tAdd);
        out.reset(K);
        // reset keeps the ends of the graph this object held before; they name unrelated
        // vertices now, so a graph that gets no new ends must not inherit them.
        out.ref_source = out.ref_sink = -1;
        for (size_t pi = 0; pi < in.paths.size(); ++pi) {
            KmerPath& p = in.paths[pi];
            if (p.not_valid) continue;
            const KmerPathVertex& s = in.kmers[static_cast<size_t>(p.start_kmer_id)];
            const KmerPathVertex& e = in.kmers[static_cast<size_t>(p.end_kmer_id)];
            std::pair<int, int> entry;
            // A path of exactly k + 1 bases is a single new k-mer, so one vertex is both its start
            // and its end. Each addKmer is matched by one push to text, which lets a vertex id
            // index both.
            if (static_cast<int>(p.seq.size()) == K) {
                const int v = out.addKmer();
                KmerPathVertex& nv = out.kmers[static_cast<size_t>(v)];
                nv.isRef = p.isRef;
                nv.isSource = s.isSource;
                nv.isSink = e.isSink;
                text.push_back(p.seq);
                entry = {v, v};
            } else {
                // A longer path keeps its string between two vertices that may overlap: for k = 3,
                // ACGTA gives ACGT and CGTA.
                const int a = out.addKmer();
                const int b = out.addKmer();
                out.kmers[static_cast<size_t>(a)].isRef = out.kmers[static_cast<size_t>(b)].isRef = p.isRef;
                out.kmers[static_cast<size_t>(a)].isSource = s.isSource;
                out.kmers[static_cast<size_t>(b)].isSink = e.isSink;
                out.addPath(a, b, p.seq, p.isRef);
                // addPath has swapped the string out of p.seq, so the end k-mers must be read from
                // the stored path.
                const std::string& moved = out.paths.back().seq;
                text.push_back(moved.substr(0, static_cast<size_t>(K)));
                text.push_back(moved.substr(moved.size() - static_cast<size_t>(K)));
                entry = {a, b};
            }
            pathMap[pi] = entry;
            // These ends come from the old graph; support replaces them when it meets the
            // reference's first or last k-mer.
            if (p.start_kmer_id == in.ref_source && p.isRef) {
                out.ref_source = entry.first;
                if (p.end_kmer_id == in.ref_sink) out.ref_sink = entry.second;
            } else if (p.end_kmer_id == in.ref_sink && p.isRef) {
                out.ref_sink = entry.second;
            }
        }
        if (debug) {
            fputs("After kmerpth add path:\n", stderr);
            out.print(stderr);
        }
    }
    {
        ScopedTimer st(tConnect);
        std::vector<int> flags;
        std::vector<int> inEntries, outEntries;
        for (size_t ui = 0; ui < in.kmers.size(); ++ui) {
            const KmerPathVertex& u = in.kmers[ui];
            if (u.not_valid) continue;
            const int nIn = static_cast<int>(u.inPaths.size());
            const int nOut = static_cast<int>(u.outPaths.size());
            // One cell per pair of incoming path j and outgoing path l. Bit 1 means seen in a
            // read, 2 seen in the reference, 4 linked because the vertex is unambiguous.
            flags.assign(static_cast<size_t>(nIn) * static_cast<size_t>(nOut), 0);
            auto flag = [&](int j, int l) -> int& { return flags[static_cast<size_t>(j * nOut + l)]; };
            auto inEntry = [&](int j) { return pathMap[static_cast<size_t>(u.inPaths[static_cast<size_t>(j)])]; };
            auto outEntry = [&](int l) { return pathMap[static_cast<size_t>(u.outPaths[static_cast<size_t>(l)])]; };
            // Maps a flanking base to a path. An incoming path ends in one base plus u's k-mer, an
            // outgoing one starts with the k-mer plus one base: for u = ACG and k = 3, TACG is
            // told by its T at index 0 and ACGA by its A at index 3.
            int inSlot[5] = {-1, -1, -1, -1, -1}, outSlot[5] = {-1, -1, -1, -1, -1};
            for (int j = 0; j < nIn; ++j) {
                const int v = inEntry(j).second;
                if (v >= 0) inSlot[baseCode(text[static_cast<size_t>(v)][0])] = j;
            }
            for (int l = 0; l < nOut; ++l) {
                const int v = outEntry(l).first;
                if (v >= 0) outSlot[baseCode(text[static_cast<size_t>(v)][static_cast<size_t>(k)])] = l;
            }
            // Spreads the occurrences of u's k-mer over the neighbouring (k+1)-mers. One at p
            // yields the incoming vertex at p - 1 and the outgoing vertex at p, each only if that
            // base lies inside the sequence and matches a path. When both match, the pair is
            // flagged.
            auto support = [&](int evidenceIndex, int bit, bool refEnds) {
                inEntries.resize(static_cast<size_t>(nIn));
                outEntries.resize(static_cast<size_t>(nOut));
                for (int j = 0; j < nIn; ++j) inEntries[static_cast<size_t>(j)] = out.allocEvidence(K);
                for (int l = 0; l < nOut; ++l) outEntries[static_cast<size_t>(l)] = out.allocEvidence(K);
                const auto& occ = in.evidence[static_cast<size_t>(evidenceIndex)].occurrences;
                for (const KmerOccurrence& o : occ) {
                    const ReadSequence& s = *o.sequence;
                    const int p = o.position;
                    if (s.start > p || p + k > s.stop) continue;
                    int j = -1, l = -1;
                    if (p > s.start) {
                        j = inSlot[baseCode(s.bases[p - 1])];
                        if (j >= 0)
                            out.evidence[static_cast<size_t>(inEntries[static_cast<size_t>(j)])].occurrences.push_back(
                                {o.sequence, p - 1});
                    }
                    if (p + k < s.stop) {
                        l = outSlot[baseCode(s.bases[p + k])];
                        if (l >= 0) {
                            out.evidence[static_cast<size_t>(outEntries[static_cast<size_t>(l)])].occurrences.push_back(
                                {o.sequence, p});
                            if (j >= 0) flag(j, l) |= bit;
                        }
                    }
                    if (!refEnds) continue;
                    // The reference's first k-mer can only be extended to the right and its last
                    // only to the left, so the new source is an outgoing vertex and the new sink
                    // an incoming one. With k = 3 and a reference spanning 0 to 5, these are p = 0
                    // and p = 2.
                    if (p == s.start && p + k < s.stop) {
                        if (l < 0) throw std::logic_error("fixupKmerPathGraph: out_idx >= 0");
                        out.ref_source = outEntry(l).first;
                    }
                    if (p + k == s.stop && p > s.start) {
                        if (j < 0) throw std::logic_error("fixupKmerPathGraph: in_idx >= 0");
                        out.ref_sink = inEntry(j).second;
                    }
                }
                for (int j = 0; j < nIn; ++j) {
                    const int e = inEntries[static_cast<size_t>(j)];
                    // Empty lists are not attached, so a vertex keeps the evidence it may have
                    // from its other end. A filled list also implies a valid path, so the vertex
                    // id is not -1.
                    if (out.evidence[static_cast<size_t>(e)].occurrences.empty()) continue;
                    KmerPathVertex& nv = out.kmers[static_cast<size_t>(inEntry(j).second)];
                    (bit == 2 ? nv.refEvidence : nv.readEvidence) = e;
                }
                for (int l = 0; l < nOut; ++l) {
                    const int e = outEntries[static_cast<size_t>(l)];
                    if (out.evidence[static_cast<size_t>(e)].occurrences.empty()) continue;
                    KmerPathVertex& nv = out.kmers[static_cast<size_t>(outEntry(l).first)];
                    (bit == 2 ? nv.refEvidence : nv.readEvidence) = e;
                }
            };
            if (u.isRef && u.refEvidence >= 0) support(u.refEvidence, 2, true);
            if (u.readEvidence >= 0) support(u.readEvidence, 1, false);
            const int id = static_cast<int>(ui);
            // With a single way in or out there is no wrong pairing to make, so no evidence is
            // asked for. The reference ends are left out and are linked by evidence alone.
            if (linkUnambiguous && id != in.ref_source && id != in.ref_sink) {
                if (nIn == 1) {
                    for (int l = 0; l < nOut; ++l) flag(0, l) |= 4;
                } else if (nOut == 1) {
                    for (int j = 0; j < nIn; ++j) flag(j, 0) |= 4;
                }
            }
            for (int j = 0; j < nIn; ++j)
                for (int l = 0; l < nOut; ++l) {
                    const int F = flag(j, l);
                    if (F == 0) continue;
                    const int from = inEntry(j).second, to = outEntry(l).first;
                    if (from < 0 || to < 0) continue;
                    // The link spans k + 2 bases, one more than the new k-mer size: TACG and ACGA
                    // give TACGA. Only reference evidence makes it a reference path.
                    std::string s = text[static_cast<size_t>(from)];
                    s.push_back(text[static_cast<size_t>(to)][static_cast<size_t>(k)]);
                    out.addPath(from, to, s, (F & 2) != 0);
                    if (debug) fprintf(stderr, "link vertex %d to %d with flag %d\n", from, to, F);
                }
        }
        // Must follow the linking loop, which attaches the evidence and settles the ends that this
        // call reads.
        out.set_refidx_start_end();
        if (debug) {
            fputs("After kmerpath add connect path:\n", stderr);
            out.print(stderr);
        }
    }
    {
        ScopedTimer st(tMerge);
        out.mergeSimplePaths();
        // Merging adds no vertices, so text still matches the ids. Vertices merged away are
        // already not valid and are not reported as isolated.
        for (size_t vi = 0; vi < out.kmers.size(); ++vi) {
            KmerPathVertex& v = out.kmers[vi];
            if (v.not_valid || !v.inPaths.empty() || !v.outPaths.empty()) continue;
            if (keepIsolated) extras.push_back({0, text[vi], false, false, false});
            if (debug) fprintf(stderr, "remove iso kmer : %s\n", text[vi].c_str());
            v.not_valid = true;
        }
        if (debug) {
            fputs("After kmerpth merge path:\n", stderr);
            out.print(stderr);
        }
    }
}
