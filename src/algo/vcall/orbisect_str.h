// Error tails behind long homopolymers. Sequencers lose count in a long run of one base and then
// read the bases after it (in sequencing direction) with clustered, confident mismatches. Such
// tails would seed false haplotypes and false alleles, so the clips that show enough of them are
// cut at the first erroneous base after the run.
#pragma once

#include <vector>

#include "algo/vcall/weftcall.h"
#include "readdata/reads/read_clip_type.h"

// Cuts the clips that overlap a run of at least 10 equal reference bases and, on the far side of
// it from the read's start of sequencing (after the run for a forward read, before it for a
// reverse read), hold at least minErrors mismatching bases of quality above minQual. A forward
// clip ends before its first such base; a reverse clip starts at its last one. ref holds the
// reference from refStart on; a site of sites (may be null) within the cut stretch, or one base
// before a forward cut, keeps the clip whole. The clips are re-sorted when a start moved.
void clipStrErrors(std::vector<ReadClip>& clips, int minErrors, int minQual, const std::vector<char>& ref,
                   Locus refStart, const Weftcall::VarMap* sites);
