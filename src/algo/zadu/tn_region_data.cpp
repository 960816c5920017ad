/*
 * Supplies the small shared pieces of a region's bookkeeping: the marker for unscored matrix rows,
 * the pairing of clips by read name, the quality adjustment for overlapping mates, and the text
 * listings used for debugging. Pairing runs over the clip vector in order through a ReadNameIndex
 * that lives only for that call, so the resulting indices hold only while the vector keeps its
 * order. The listings write to the caller's stream and change no clip.
 */
#include "algo/zadu/tn_region_data.h"

#include <algorithm>
#include <cstring>

#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"

// Copying the bits fixes sign and payload exactly, which a NaN produced by arithmetic would not
// guarantee.
double skippedRowMark() {
    const uint64_t bits = 0xfff8000000000000ull;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

ReadNameIndex::ReadNameIndex() : map(1) { map.max_load_factor(1.0f); }

uint64_t ReadNameIndex::hash(const char* name) {
    uint64_t h = 0;
    // The cast through signed char makes bytes above 127 hash alike where plain char is unsigned.
    // The sum wraps modulo 2^64; "AB" gives 65 * 131 + 66 = 8581.
    for (const char* p = name; *p; ++p) h = h * 131 + (uint64_t)(int64_t)(signed char)*p;
    return h;
}

bool ReadNameIndex::Equal::operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }

std::pair<int, bool> ReadNameIndex::insert(const char* name, int index) {
    // emplace leaves an existing entry untouched, so a repeated name keeps returning its first
    // index.
    auto [it, added] = map.emplace(name, index);
    return {it->second, added};
}

void linkMatesByName(const std::vector<ReadClip>& clips, std::vector<int>& mates) {
    mates.assign(clips.size(), -1);
    ReadNameIndex index;
    for (size_t i = 0; i < clips.size(); ++i) {
        auto [k, added] = index.insert(clips[i].read->name, (int)i);
        if (added) continue;
        mates[i] = k;
        // With clips 0, 1 and 2 of one name, the second sets mates to {1, 0, -1} and the third to
        // {2, 0, 0}, so the links need not be mutual.
        mates[(size_t)k] = (int)i;
    }
}

// ---- debug listings ----

char sampleMark(const Read* r, int normalSampleIndex) {
    return r->readGroup && r->readGroup->sampleIndex == normalSampleIndex ? 'N' : 'T';
}

void printReadClip(FILE* out, int index, const Read* read, Locus sloc, int soff, int eoff, const uint8_t* quals,
                   int normalSampleIndex) {
    std::fprintf(out, "R%d\t%c\t%s\t%u\t%d\t%d\t", index, sampleMark(read, normalSampleIndex), read->name, sloc + 1,
                 (int)read->mapq, (int)read->readFlags());
    const char* bases = const_cast<Read*>(read)->getBases();
    for (int i = soff; i < eoff; ++i) std::fputc(bases[i], out);
    if (quals) {
        std::fputc('\t', out);
        for (int i = soff; i < eoff; ++i) std::fputc(quals[i] + 33, out);
    }
    std::fputc('\n', out);
}

void printReadClips(FILE* out, const std::vector<ReadClip>& clips, int normalSampleIndex) {
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        printReadClip(out, (int)i, c.read, c.sloc, c.soff, c.eoff, const_cast<Read*>(c.read)->getQuals(),
                      normalSampleIndex);
    }
}

std::vector<uint8_t> mateAdjustedQuals(const ReadClip& c) {
    Read* r = c.read;
    const uint8_t* q = r->getQuals();
    std::vector<uint8_t> out(q, q + r->length);
    if (!c.mate) return out;
    const char* mine = r->getBases();
    const char* theirs = c.mate->read->getBases();
    for (int k = 0; k < c.overlapLength; ++k) {
        const int i = c.soff + c.mateOffset + k;
        const int j = c.mate->soff + c.mate->mateOffset + k;
        // Both offsets advance together, so the loop stops once either leaves its read; bases not
        // reached keep their own quality.
        if (i < 0 || i >= r->length || j < 0 || j >= c.mate->read->length) break;
        // Where the bases agree, 35 becomes 20 and 12 stays 12; where they differ, both become 0.
        out[(size_t)i] = mine[i] == theirs[j] ? std::min<uint8_t>(out[(size_t)i], 20) : 0;
    }
    return out;
}

void printPieceReads(FILE* out, const std::list<Read*>& reads, int normalSampleIndex) {
    int n = 0;
    for (const Read* r : reads) {
        std::fprintf(out, "R%d\t%c\t%s\t%u\t%d\t", n++, sampleMark(r, normalSampleIndex), r->name, r->start + 1,
                     (int)r->mapq);
        const char* bases = const_cast<Read*>(r)->getBases();
        const uint8_t* quals = const_cast<Read*>(r)->getQuals();
        std::fwrite(bases, 1, (size_t)r->length, out);
        std::fputc('\t', out);
        for (int i = 0; i < r->length; ++i) std::fputc(quals[i] + 33, out);
        std::fprintf(out, "\t%s\n", r->getCigarString().c_str());
    }
}
