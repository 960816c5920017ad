// The part of a read that falls inside a reference window, as the callers that work on a window
// (active regions, pileup neighbourhoods) use it: its read interval [soff, eoff), its reference
// interval [sloc, eloc), and the link to the overlapping clip of its mate.
//
// The record stands alone so that Read's own files can use it (a RealignedRead is made from a
// clip) without the clip makers of read_clip.h, which are built on Read. Its two static members
// are defined in read_clip.cpp.
#pragma once

#include <cstdint>

#include "readdata/reference/locus.h"

class Read;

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
