// The records one active region carries through the tumour/normal region pipeline (tn_region.h):
// clip status bits, the skipped-row mark of the read-by-haplotype likelihood matrix, the
// candidate variants by position (VarMap) and the read-name index that finds mates.
//
// Matrices are flat, row-major, one row per read clip. A clip that is not scored has the first
// value of its row set to skippedRowMark() and the rest left 0.0; every consumer tests the first
// value only (isSkippedRow).
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "readdata/reads/read_clip_type.h"
#include "readdata/vcf/vcf_record.h"

// Bits of the per-clip status word. The first two hold for the whole region; a site starts by
// keeping only them (status &= kClipRegionBits).
enum TnClipStatus : int {
    CLIP_PASS_BASE_FILTER = 0x1,   // the clip has a likelihood row
    CLIP_PASS_ERROR_FILTER = 0x2,  // some haplotype explains it within the error allowance
    CLIP_COVERS_SITE = 0x4,        // it reaches the current site
    READ_KEPT = 0x8,               // it survived contamination downsampling at this site
    READ_COUNTED = 0x40,           // it counts as evidence at this site
    READ_CALLED = 0x80,            // it was counted at an emitted site
};
constexpr int kClipRegionBits = CLIP_PASS_BASE_FILTER | CLIP_PASS_ERROR_FILTER;
// Scored, within the allowance and covering the site: the clip may count there.
constexpr int kClipEligible = CLIP_PASS_BASE_FILTER | CLIP_PASS_ERROR_FILTER | CLIP_COVERS_SITE;

// The NaN with the sign bit set (bit pattern 0xfff8000000000000).
double skippedRowMark();
inline bool isSkippedRow(const double* row) { return row[0] != row[0]; }

// The alt's third word for an insertion or deletion entry: its first base is an anchor to be taken
// from the reference when the site's alleles are padded.
constexpr int32_t kIndelAltMark = INT32_MIN;

// One candidate variant of a haplotype: ref views the reference haplotype's bases at the event
// start, alt the haplotype's own bases at the event's offset.
struct VarMapEntry {
    int hapIndex = -1;
    Allele ref;
    Allele alt;
};
// Event start (0-based reference position) to its entries in haplotype order.
using VarMap = std::map<uint32_t, std::vector<VarMapEntry>>;

// Read name to clip index, with a hash that depends only on the name's bytes (h = h * 131 + c over
// signed chars), so the order of the buckets is the same on every run. Names are not copied: the
// reads must outlive the index.
class ReadNameIndex {
public:
    ReadNameIndex();
    // The entry for name: the new one and true, or the one already present and false (the new
    // index is then dropped).
    std::pair<int, bool> insert(const char* name, int index);
    size_t size() const { return map.size(); }

    static uint64_t hash(const char* name);

private:
    struct Hash {
        size_t operator()(const char* s) const { return (size_t)ReadNameIndex::hash(s); }
    };
    struct Equal {
        bool operator()(const char* a, const char* b) const;
    };
    std::unordered_map<const char*, int, Hash, Equal> map;
};

// mates[i] = index of another clip with the same read name, -1 when the name occurs once; a name
// seen several times leaves every later clip pointing to the first and the first to the latest.
void linkMatesByName(const std::vector<ReadClip>& clips, std::vector<int>& mates);

// ---- debug listings ----

// One clip: "R<index>\t<N|T>\t<name>\t<sloc + 1>\t<MAPQ>\t<read flags>\t" and the bases of
// [soff, eoff), then, when quals is given, a tab and those qualities plus 33. 'N' marks a read of
// the normal sample.
void printReadClip(FILE* out, int index, const Read* read, Locus sloc, int soff, int eoff, const uint8_t* quals,
                   int normalSampleIndex);
// Every clip with its index and the read's own qualities.
// The debug listings' mark of a read's sample: 'N' for the normal sample's index, 'T' for any
// other (a read without read group included), unlike the calling, which takes such a read as
// the normal's.
char sampleMark(const Read* r, int normalSampleIndex);
void printReadClips(FILE* out, const std::vector<ReadClip>& clips, int normalSampleIndex);
// The read's qualities with the part shared with an overlapping mate capped at 20 where both
// reads agree and 0 where they differ (what the likelihoods see of the pair), indexed by read offset.
std::vector<uint8_t> mateAdjustedQuals(const ReadClip& clip);
// The reads of a piece: "R<n>\t<N|T>\t<name>\t<start + 1>\t<MAPQ>\t<bases>\t<quals + 33>\t<cigar>".
void printPieceReads(FILE* out, const std::list<Read*>& reads, int normalSampleIndex);
