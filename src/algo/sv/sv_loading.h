// Loading of the first pass's soft-clip breakpoint records into the stages' records, the contig
// list of the stages, and (synthetic mode) the merging of records that show one breakpoint into
// duplicate groups. The overlap search here is also the one the realignment uses to skip
// breakpoints already called.
#pragma once

#include <string>
#include <vector>

#include "algo/sv/sv_stage_data.h"

struct Contig;

// Reads the data file contig by contig of `contigs` (in list order) into `records`, one record per
// kept line, each contig's vector in file order. Without syn_mode a line is kept only when its
// mean mapping quality (tmapq / rct, as floats) exceeds mapqThreshold. Returns the lines read,
// kept or not. A line lacking one of type, ref, alt, rct, tmapq, rd, or with a value that is not a
// number, raises std::runtime_error naming the file and the line's place.
unsigned loadBreakpointRecords(const std::string& dataPath, const std::vector<Contig>& contigs, float mapqThreshold,
                               int synMode, SeqWordPool& pool, PointMtMap& records);

// The contigs of `contigs` that have records, in name order, and their positions in that list.
void buildStageContigs(const std::vector<Contig>& contigs, const PointMtMap& records,
                       std::vector<const Contig*>& stageContigs, ContigIndex& index);

// Lays B against A at shifts around the facing breakpoints (dA in A, dB in B); on the first shift
// whose overlap is equal fills the union of both split at each record's breakpoint: o1|o2 at A's,
// o3|o4 at B's. False when a shift was found, true when none was.
bool findSeqOverlap(const std::string& A, const std::string& B, std::string& o1, std::string& o2, std::string& o3,
                    std::string& o4, unsigned dA, unsigned dB);
// Whether any shift of the same search matches.
bool matchesAtShift(const CalledBreakpoint& entry, const CalledBreakpoint& candidate);

// Puts a and b into one group when their bases (b as read or reverse-complemented) overlap around
// facing breakpoints; both records are re-encoded with the union of their bases. True when grouped.
bool groupIfDuplicate(PointMtStruct& a, PointMtStruct& b, std::vector<PMUGroup>& groups, const PointMtRef& refA,
                      const PointMtRef& refB, SeqWordPool& pool);

// Tries every pair of records of the whole map once (also across contigs).
void deduplicateRecords(PointMtMap& records, std::vector<PMUGroup>& groups, SeqWordPool& pool, bool verbose);
