// Simplification of a sequence graph into its smallest equivalent form before paths are read from
// it: linear chains become one vertex, diamonds and tails whose branches share sequence are folded,
// and sequence that all predecessors of a vertex share is split off and merged, until nothing
// changes. Works in place on one graph of one assembly task.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "algo/assembler/assembly_graph.h"

namespace GRAPH {

// Throws std::runtime_error "Infinite loop detected in simplification routines for kmer graph K"
// when the 101st cycle still changes the graph. debugDir: where the debug dump of that case goes
// (nothing is written when empty).
void simplifyGraph(bool debugDump, SeqGraph& graph, const std::string& namePrefix, int maxCycles,
                   const std::string& debugDir = "");
// The cycle loop of simplifyGraph around one cycle `once` (iteration number -> changed): stops when
// a cycle changes nothing, when from the eighth cycle on the graph equals the copy saved after the
// previous cycle, or after maxCycles; throws when the 101st cycle still changed the graph.
void simplifyGraphCycles(bool debugDump, SeqGraph& graph, const std::string& namePrefix, int maxCycles,
                         const std::string& debugDir, const std::function<bool(int)>& once);
bool simplifyGraphOnce(SeqGraph& graph, int iteration, const std::string& namePrefix, bool debugDump);

bool zipLinearChains(SeqGraph& graph);
bool mergeLinearChain(SeqGraph& graph, const std::vector<SeqGraph::Vertex>& chain);
bool mergeDiamonds(SeqGraph& graph);
bool mergeTails(SeqGraph& graph);
bool splitCommonSuffix(SeqGraph& graph, SeqGraph::Vertex v);
bool mergeCommonSuffix(SeqGraph& graph, SeqGraph::Vertex v);
// Whether v's predecessors (its in-edges' sources, read in place) can merge into v.
bool canMergeSuffix(SeqGraph::Vertex v);

// Writes the name and the DOT text to standard error when toStderr is set.
void printGraph(SeqGraph& graph, const std::string& name, bool toStderr);

// A copy with the same ids, and the equality the loop check uses.
std::unique_ptr<SeqGraph> copyGraph(SeqGraph& graph);
bool graphsEqual(SeqGraph& a, SeqGraph& b);

}  // namespace GRAPH
