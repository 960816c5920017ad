// Splice pieces: one aligned RNA read cut at the N elements of its cigar (the introns) into one
// read per exon section, and the overhang rule that hard-clips the end of a piece reaching a few
// bases past a known splice junction when those bases disagree with the reference.
//
// Positions on the "unclipped axis" count the reference coordinates a piece would cover with its
// soft clips aligned: unclipped start = start - leading soft clip, unclipped end = end + trailing
// soft clip. A piece keeps [clip start, clip end) of that axis; the overhang rule narrows it and
// `SplicePiece::finish` cuts the read to it. Hard clips that the cutting adds count reference
// bases cut away (soft clip plus the skipped and aligned reference), not read bases: the piece
// 150H50M5S at 1140 of the read 10S40M100N50M5S at 1000 says where the read began.
//
// The junctions of one step and the pieces of that step meet in an OverhangManager, whichever
// comes first: a new piece is tested against the known junctions near it, a new junction against
// every piece already held. Nothing here fails; a layout the rule does not cover leaves the piece
// as it is.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "algo/realign/piece_record.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/read.h"
#include "readdata/reference/locus.h"

struct SplicePiece {
    Read* read = nullptr;
    int unclippedStart = 0;
    int unclippedEnd = 0;
    int clipStart = 0;
    int clipEnd = 0;
    std::unique_ptr<PieceRead> owned;  // set when read was made here (then read == owned.get())
    int length = 0;               // bases of read

    // Fills the fields from read: clip start = max(unclipped start, low), clip end =
    // min(high, unclipped end). A non-null own takes read's ownership (own.get() == read).
    void init(Read* read, int low, int high, std::unique_ptr<PieceRead> own);
    // The read cut to [clip start, clip end), or null when nothing is to be cut.
    std::unique_ptr<PieceRead> applyClip() const;
    // Applies a pending clip: the piece then holds the new read, owned, with its fields renewed.
    void finish();
};

// A junction: the reference range [start, end) of one N element.
struct Splice {
    int start = 0;
    int end = 0;
    bool operator<(const Splice& o) const { return start < o.start || (start == o.start && end < o.end); }
    bool operator==(const Splice& o) const { return start == o.start && end == o.end; }
};

class OverhangManager {
public:
    // Empties the junctions and pieces and takes the step's settings and reference window: the
    // bases of [refStart, refEnd) at ref (which must outlive the step).
    void reset(int maxBases, int maxMismatches, const char* ref, int refStart, int refEnd);
    // Tests the piece against the known junctions that overlap it, then keeps it.
    void addPiece(SplicePiece& piece);
    // A new junction is tested against every piece held, then kept; a known one is ignored.
    void addSplice(const Splice& splice);
    // Clips the piece at the junction when the overhang rule says so.
    void checkOverhang(const Splice& splice, SplicePiece& piece) const;

    std::vector<SplicePiece>& pieces() { return pieces_; }
    // Distinct junctions held.
    size_t spliceCount() const { return spliceCount_; }

private:
    int maxBases_ = 40;
    int maxMismatches_ = 1;
    const char* ref_ = nullptr;
    int refStart_ = 0;
    int refEnd_ = 0;
    std::map<int, std::set<Splice>> byStart_;
    std::map<int, std::set<Splice>> byEnd_;
    std::vector<SplicePiece> pieces_;
    size_t spliceCount_ = 0;
};

// The pieces worth making: only a piece that may start before end and end at or after start can
// be written. The others are counted in skipped instead of made.
struct PieceRange {
    int start = 0;
    int end = 0;
    size_t skipped = 0;
};

// Cuts read at its N elements into pieces within the split window [s0, s1); pieces go to the
// manager when there is one, else to out. A read without N is its own piece (not owned),
// whatever the window. Junctions overlapping the window go to the manager, whatever the range.
void splitAtJunctions(Read* read, std::vector<SplicePiece>& out, int s0, int s1, OverhangManager* manager,
                      PieceRange* range = nullptr);

// A piece is a new alignment: the whole read's "MD" no longer describes it and is dropped, and its
// "NM" (only when the read had one) is counted again over the piece: mismatches of M, = and X
// elements (letter case ignored), plus inserted and deleted bases. ref holds the reference
// [refStart, refStart + refLength). Returns false, changing nothing, when the piece reaches outside,
// unless partial: then bases without reference count as matches (a read past its contig's end).
bool retagPiece(bam1_t* rec, const char* ref, int64_t refStart, int64_t refLength, bool partial = false);

// A new read of the cigar elements [first, last) of read, hard-clipped at the cut ends.
std::unique_ptr<PieceRead> sectionRead(Read* read, int first, int last);

// A new read with read's name, flag, contig, mapping quality, mate fields, insert size, tags and
// read group, at position with cigar, holding read's bases and qualities [offset, offset + length).
std::unique_ptr<PieceRead> buildPieceRead(Read* read, Locus position, const uint32_t* cigar, int count, int offset,
                                          int length);

// Folds the D and N elements next to a leading (trailing) H into it; returns the length folded
// into the leading H.
int normalizeClipCigar(std::vector<uint32_t>& cigar);
