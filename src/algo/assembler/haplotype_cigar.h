// Cigars of the multi-k-mer assembler's haplotypes against the reference of their region.
//
// normalizeHapCigar writes every difference region of an aligned haplotype in one canonical way:
// mismatches inside a region as M, the region's indel at its right end, a difference touching
// either end of the haplotype as a soft clip. The path candidates of the multi-k-mer assembly get
// their cigars from one of two steps:
//   - computeCigarIterative grows the result one haplotype at a time, aligning every candidate to
//     the haplotype added last and adding the candidate with the best alignment so far, extended
//     to the whole window with the flanks of the haplotype it aligned to;
//   - computeCigar places the dangling candidates on the reference, completes them with reference
//     flanks and aligns them with the complete ones like read-threading paths.
// Everything here runs inside one assembly task.
#pragma once

#include <vector>

#include "algo/assembler/best_paths.h"
#include "algo/assembler/haplotype.h"

class Logger;

// Rewrites hap's cigar and loc (start and end; the contig stays) against the reference haplotype.
// Throws std::logic_error for cigar operations other than M, I, D, S, = and X, or a cigar that
// runs past either sequence.
void normalizeHapCigar(const Haplotype& ref, Haplotype& hap);

// The smallest reference span an accepted alignment of computeCigarIterative must cover.
inline constexpr int MIN_ALIGNED_REF_SPAN = 30;
// Lowers every dangling candidate's score so that complete candidates always win a pass.
inline constexpr int DANGLING_SCORE_PENALTY = 1000000;

// Adds the candidates' haplotypes to set, which holds exactly the reference haplotype on entry
// (std::logic_error otherwise). flags bit value 4 writes the debug lines to standard error.
void computeCigarIterative(const std::vector<HaplotypeInfo>& candidates, AssemblyResultSet& set,
                           const GenomeLoc& regionLoc, const Haplotype& ref, Logger& logger, int flags,
                           int debugFlags);

// The non-iterative cigar step: complete candidates as read-threading paths, dangling ones placed
// on the reference first (and re-aligned with soft clips when realignClipped and the placement
// leaves a clipped piece inside the reference).
void computeCigar(const std::vector<HaplotypeInfo>& haps, AssemblyResultSet& out, const GenomeLoc& loc,
                  const char* refBases, int refLen, int maxSingle, AlignWorkspace& workspace, int kmerSize,
                  Logger& logger, bool realignClipped, int debugFlags);
