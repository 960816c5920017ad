// The record of an exon piece made straight from its read's own BAM record, and the read that
// holds it.
//
// A piece is its read's name, flags, mate fields and tags with a new position and cigar and a
// stretch of the read's bases and qualities. Made the plain way (the read written out as a record,
// its bases decoded, a record assembled from them and encoded again, then copied into a read, and
// copied once more to be written) every read cut costs several copies and two base conversions.
// Here the read's record is read in place, the stretch of packed bases is copied as it is, the
// assembled record's buffer is handed to the piece, and the piece's record is the one written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "readdata/bam/bam_record.h"
#include "readdata/reads/read.h"
#include "readdata/reference/locus.h"

// Reference bases of a cigar of n elements.
int refLength(const uint32_t* cigar, int n);

// A read made by the cutting: it owns its record outright and carries no "PG" tag, so its record
// is what `toBam` gives and may be written as it is.
class PieceRead : public Read {
public:
    // Takes rec's data buffer when it has room for the decoded bases behind its data (rec then
    // gets a fresh one), else copies it. rec must carry no "PG" tag.
    PieceRead(bam1_t* rec, const ReadGroupInfo* readGroup);
    ~PieceRead() override;
    // The object and its buffer come from the thread's recycle bin, as a BAMRead's do.
    static void* operator new(size_t n);
    static void operator delete(void* p, size_t n);

    const char* getBases() override;
    void toBam(bam1_t* out) override;

    // The record to write. The read's own fields describe it as it was made: once the record is
    // changed (tags, mapping quality) the piece is only written, no longer read as a read.
    bam1_t& record() { return rec; }

private:
    bam1_t rec{};
};

// The piece of source at position with cigar, holding its bases and qualities [offset, offset +
// length); null when source is backed by no BAM record (the caller then builds it the plain way).
// The record equals, byte for byte, the one the plain way gives: the source's "PG" tag is dropped
// as `BAMRead::toBam` drops it, and its flag and contig numbers are the read's own.
std::unique_ptr<PieceRead> pieceFromRecord(Read* source, Locus position, const uint32_t* cigar, int count,
                                           int offset, int length);

// The BAM record behind read (a read as loaded, or a piece), or null for other reads.
const bam1_t* recordOf(Read* read);

// The bases [from, from + n) of read as letters, as `getBases` gives them: decoded into buf (n
// bytes) from its record when the read has not decoded them yet.
const char* basesOf(Read* read, int from, int n, char* buf);

// Copies the 4-bit codes [offset, offset + length) of the packed bases from into to, packed from
// its first code on; the unused half of an odd last byte is 0.
void copyPackedBases(const uint8_t* from, int offset, int length, uint8_t* to);
