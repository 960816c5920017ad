// The debug output of the assembly callers, germline and somatic alike: the debug loci and their
// level (the "dbgloc" setting), the lock that keeps one region's lines together, the callers'
// logger and the assembly listings.
#pragma once

#include <cstdio>
#include <mutex>

#include "readdata/reference/locus.h"

class AssemblyResultSet;
class Logger;
namespace GRAPH {
class ReadSequenceList;
}

// Debug loci from the "dbgloc" environment variable ("chr1:100-200,*#3": loci, then the level).
void parseDebugLoci(const char* text);
// The debug level for a range: the level when some locus is "*" or overlaps it, else 0. Its bits
// below; the assembler takes the level whole (ASSEMBLER_DEBUG_TRACE, ASSEMBLER_DEBUG_THREADING).
enum : int {
    WEFTCALL_DEBUG_CLIPS = 0x2,       // an active region's clips
    WEFTCALL_DEBUG_PAIRHMM = 0x8,     // the pair-HMM's work of a region, cell by cell
    WEFTCALL_DEBUG_HAPLOTYPES = 0x10, // the haplotypes of a region
};
int debugLevelFor(const Interval& range);
// The process-wide lock of debug output.
std::mutex& weftcallDebugMutex();
Logger& weftcallLogger();
// The assembly debug listing: which haplotypes contain each sequence of the assembler's list, then
// the haplotypes ranked by the sequences they explain.
void printHapCover(FILE* f, const GRAPH::ReadSequenceList& list, const AssemblyResultSet& result);
// The assembled haplotypes, in the feature-graph assembler's order, against the reference one.
void printAssembledHaplotypes(FILE* f, const AssemblyResultSet& result);
