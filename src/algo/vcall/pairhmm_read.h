// What the pair-HMM read models take from one read clip.
//
// The read models need a handful of facts about a clip: its bases and qualities, the insertion and
// deletion qualities, the mapping quality, the sample, the clip's offsets and reference span, and the
// base qualities merged with an overlapping mate. This view is the seam between the likelihood
// kernels and the read layer: pairHMMRead fills it from a ReadClip (merging qualities with the
// clip's mate on demand), and the kernels and their tests can also work on plain sequences and
// quality arrays.
#pragma once

#include <cstdint>

struct PairHMMRead {
    const char* name = "";
    const char* bases = nullptr;         // whole read
    const uint8_t* quals = nullptr;      // whole read, raw Phred values
    // "BI"/"BD" text (Phred+33); null when the read has none, which reads as 'N' (quality 45).
    // Read them through indelQuals: a view may leave them to findIndelQuals.
    const char* insQuals = nullptr;
    const char* delQuals = nullptr;
    int mapq = 0;
    int sample = -1;                     // sample index of the read's read group
    int soff = 0, eoff = 0;              // clip: read offsets, half-open
    uint32_t sloc = 0, eloc = 0;         // clip: reference span, half-open
    // Base qualities of the clip from soff, merged with the overlapping mate into scratch (which
    // holds at least eoff - soff bytes); null when the clip has no overlapping mate.
    const uint8_t* (*mergeQuals)(uint8_t* scratch, const PairHMMRead& read) = nullptr;
    const void* source = nullptr;        // the read layer's own clip, for mergeQuals and findIndelQuals
    // The "BI"/"BD" text looked up when a read model asks, instead of the two fields: the engines
    // take a view of a read several times per region and only the model's one look needs the tags,
    // whose search runs through all of the record's tags when (as mostly) they are absent.
    void (*findIndelQuals)(const PairHMMRead& read, const char*& ins, const char*& del) = nullptr;

    int length() const { return eoff - soff; }
    void indelQuals(const char*& ins, const char*& del) const {
        if (findIndelQuals) {
            findIndelQuals(*this, ins, del);
        } else {
            ins = insQuals;
            del = delQuals;
        }
    }
};

struct ReadClip;

// The view of a read clip. Its insertion and deletion qualities (through indelQuals) are null when
// the read does not carry its own (the read's accessors then return the shared default block);
// mergeQuals is set when the clip overlaps its mate. The view borrows the clip and its read.
PairHMMRead pairHMMRead(const ReadClip& clip);
