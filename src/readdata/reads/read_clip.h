// Read clips (the record is in read_clip_type.h): making them for a window, pairing the clips of
// mates and merging their qualities.
//
// The clips themselves are made by Read::clip (plain window clip), Read::clipByQuality (after
// quality trimming, optionally only the aligned part and with adapter clipping) and
// Read::clipAdapter (the pileup caller's clip around one position); see read.h.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "readdata/reads/read.h"
#include "readdata/reads/read_clip_type.h"
#include "readdata/reference/locus.h"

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
