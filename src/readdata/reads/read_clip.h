// The part of a read that falls inside a reference window, as the callers that work on a window
// (active regions, pileup neighbourhoods) use it: its read interval [soff, eoff), its reference
// interval [sloc, eloc), and the link to the overlapping clip of its mate.
//
// The clips themselves are made by Read::clip (plain window clip), Read::clipByQuality (after
// quality trimming, optionally only the aligned part and with adapter clipping) and
// Read::clipAdapter (the pileup caller's clip around one position); see read.h.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "readdata/reference/locus.h"
#include "readdata/reads/read.h"

struct ReadClip {
    Read* read = nullptr;      // borrowed: the read source owns the read
    int32_t soff = 0;          // first read offset of the clip
    int32_t eoff = 0;          // read offset after the clip
    Locus sloc = 0;            // reference start of the clip
    Locus eloc = 0;            // reference end of the clip (exclusive)
    ReadClip* mate = nullptr;  // overlapping clip of the same fragment (same vector), or null
    int32_t mateOffset = 0;    // offset from soff where the part shared with the mate starts
    int32_t overlapLength = 0; // number of bases shared with the mate
    Locus origSloc = 0;        // reference start of the read's aligned part (per maker)
    Locus origEloc = 0;        // reference end of the read's aligned part

    // Order by reference start, then by the keys of BAMRead::compare.
    static bool less(const ReadClip& a, const ReadClip& b);
    // Links two clips whose reference intervals overlap; false (nothing changed) when they do not.
    static bool pairOverlap(ReadClip& a, ReadClip& b);
};

// The clip's qualities from soff on. Without a mate the read's own qualities are returned (no
// copy); with a mate they are copied into buffer (at least eoff - soff bytes) and inside the
// overlap a base that agrees with the mate's is capped at 20, one that disagrees becomes 0.
const uint8_t* mergeMateQuals(uint8_t* buffer, const ReadClip& clip);

// Links the overlapping clips of the two reads of a fragment. The vector must not grow or be
// re-sorted afterwards: mate pointers point into it.
void pairReadClips(std::vector<ReadClip>& clips);

// Read::clipByQuality of every read, sorted with ReadClip::less.
void makeReadClips(Locus start, Locus end, uint8_t minQual, const std::list<Read*>& reads,
                   std::vector<ReadClip>& clips, unsigned flags);

// Read::clip of every read, sorted with ReadClip::less; mateIndex[i] is the index of the clip of
// the same name (-1 none).
void makeRegionReadClips(Locus start, Locus end, const std::list<Read*>& reads, std::vector<ReadClip>& clips,
                         std::vector<int>& mateIndex);

// Moves both reads of every paired fragment (read flags missing flagMask) from reads to out, the
// first-seen mate first; reads without their mate stay.
void extractMatePairs(std::list<Read*>& reads, std::list<Read*>& out, int flagMask);
// As extractMatePairs without a mask, but only mates that overlap (the later one starts before the
// remembered one ends); otherwise the later read becomes the remembered one.
void extractMatePairsOrdered(std::list<Read*>& reads, std::list<Read*>& out);
// Moves the pairs of reads whose mate position lies before their own end.
void extractOverlappingMates(std::list<Read*>& reads, std::list<Read*>& out);
