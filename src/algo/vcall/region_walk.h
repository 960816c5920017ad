// The walk of an active region over a shard's work-list intervals, which the germline and the
// somatic assembly callers share: a region found by the scan is processed only where it lies
// inside the targets.
#pragma once

#include <vector>

#include "readdata/reference/locus.h"

// Pieces of region inside the shard's work-list interval and the intervals before it on the same
// contig that end after the region's start, maxSize bases at most each, in order. Nothing
// without a work-list interval or on another contig.
void cutToWorkIntervals(const Shard& shard, const Interval& region, Locus maxSize, std::vector<Interval>& out);
