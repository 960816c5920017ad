// The record of an exon piece made straight from its read's own BAM record.
//
// A piece is its read's name, flags, mate fields and tags with a new position and cigar and a
// stretch of the read's bases and qualities. Made the plain way (the read written out as a record,
// its bases decoded, a record assembled, then copied into a read) that is four copies of every
// read cut; here the read's record is read in place, its decoded bases are the ones the read keeps
// anyway, and the assembled record's buffer is handed to the new read instead of copied.
#pragma once

#include <cstdint>
#include <memory>

#include "readdata/reads/read.h"
#include "readdata/reference/locus.h"

// Reference bases of a cigar of n elements.
int refLength(const uint32_t* cigar, int n);

// The piece of source at position with cigar, holding its bases and qualities [offset, offset +
// length); null when source is not backed by a BAM record (the caller then builds it the plain
// way). The record equals, byte for byte, the one the plain way gives: the source's "PG" tag is
// dropped as `BAMRead::toBam` drops it, and its flag and contig numbers are the read's own.
std::unique_ptr<Read> pieceFromRecord(Read* source, Locus position, const uint32_t* cigar, int count, int offset,
                                      int length);
