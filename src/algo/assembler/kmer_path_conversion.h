// From the read-threading k-mer graph to the k-mer path graph, and from a path graph of size k to
// the one of size k + 1 without threading any read again.
//
// The conversion compresses every chain of k-mers with one way in and one way out into a path;
// branch k-mers and the reference's first and last k-mer become vertices, each with the
// occurrences of its k-mer in the reference and in the reads. The fix-up turns every path of size
// k into one or two (k+1)-mer vertices and links an incoming path to an outgoing one at an old
// vertex only where a read or the reference shows the two flanking bases together, or, in a clean
// graph, where the old vertex has a single way in or out.
#pragma once

#include <vector>

#include "algo/assembler/assembly_graph.h"
#include "algo/assembler/best_paths.h"
#include "algo/assembler/kmer_factory.h"
#include "algo/assembler/kmer_path_graph.h"
#include "algo/assembler/read_sequence_kmer_graph_builder.h"

// The vertices of a k-mer graph that do not sit inside a simple chain: in- or out-degree other
// than 1, plus the reference source and sink.
int countNonPathVertices(GRAPH::SeqKmerGraph& graph);

// Fills a newly constructed path graph (empty evidence pool). The k-mer graph must have its
// reference source and sink k-mers set.
void convertKmerGraphToKmerPathGraph(const KMerFactory& factory, GRAPH::SeqKmerGraph& kmerGraph,
                                     GRAPH::KmerPathGraph& kmerPathGraph,
                                     const GRAPH::ReadSequenceKmerGraphBuilder& builder);

// out becomes the graph of size in.k + 1. The strings of the longer paths of in are moved into
// out; extras receives the removed isolated (k+1)-mers when keepIsolated. Throws std::logic_error
// when the new graph has no reference ends (a reference shorter than k + 1).
void fixupKmerPathGraph(GRAPH::KmerPathGraph& in, GRAPH::KmerPathGraph& out, std::vector<HaplotypeInfo>& extras,
                        bool keepIsolated, bool debug, bool linkUnambiguous);
