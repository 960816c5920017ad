#pragma once
// The work list of a traversal run: the regions to walk (the interval list clipped to the
// contigs, or whole contigs, and the NO_COOR pseudo-contig of the unmapped reads when it is
// wanted) and the work items the Sharder cuts into shards (one per region, or one per stretch of
// a region that a --shard locus covers).
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/reference/locus.h"

struct DriverOptions;

struct WorkList {
    WorkList() = default;
    // Items point into `regions`: a move keeps the storage, a copy would not.
    WorkList(WorkList&&) = default;
    WorkList& operator=(WorkList&&) = default;
    WorkList(const WorkList&) = delete;
    WorkList& operator=(const WorkList&) = delete;

    std::vector<Interval> regions;
    std::vector<Shard> items;
    // Bases of the items; an empty item (start at or past its end, NO_COOR) adds nothing.
    int64_t bases = 0;
};

// The unmapped reads: when every algo skips them the skip-unmapped flag is set; otherwise, unless
// skip_no_coor set it already, the record {"NO_COOR", 0, 0} is appended to the contig list and
// named in the index.
void addUnmappedContig(DriverOptions& opts, const std::vector<Algo*>& algos, std::vector<Contig>& contigs,
                       std::map<std::string, int>& contigIndex);

// Regions and items. `intervalsByContig` empty: one region per contig. Interval contigs that are
// not in the contig list print "Unknown contig %s, ignored\n" on standard error. `shardLoci` is
// the normalised --shard list (sorted and merged per contig), null without --shard.
WorkList buildWorkList(const std::vector<Contig>& contigs,
                       const std::map<std::string, std::vector<Interval>>& intervalsByContig,
                       const std::map<std::string, std::vector<Interval>>* shardLoci);

// The end-of-run "contig: " line into `endText` when the list has bases. A list without any
// region prints "Empty input intervals\n" and returns false (the run stops with status 1).
bool finishWorkList(const WorkList& list, std::ostream& endText);
