// A consumer's say over which records of the selected contig become reads. Most of the cost of a
// record past its inflation is making it into a read; a consumer that looks only at a few
// positions (the sites of a contamination estimate) can turn the others down before that. The
// read source asks only while it has no filters or header modifiers, which could drop or rewrite
// a read in ways the sieve cannot foresee; a record turned down still counts as read.
#pragma once

#include "readdata/bam/bam_record.h"
#include "readdata/reference/locus.h"

class ReadSieve {
public:
    virtual ~ReadSieve() = default;
    // Whether the record rec of the selected contig, aligned to [rec->core.pos, end), is wanted.
    // Asked once per record as it is loaded, in load order.
    virtual bool wanted(const bam1_t* rec, Locus end) = 0;
};
