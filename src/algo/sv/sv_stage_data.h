// The records and containers that the structural-variant stages share (DetectSVs and the stages
// it runs). Everything lives in one StageData per run, created by DetectSVs, filled and read by the
// stages in their fixed order, and released on every exit path; nothing here is global except the
// reverse-complement table (sv_packed_seq.h).
//
// A breakpoint record is *live* while its duplicate group's active flag is set (group >= 0) or,
// without a group, its own flag. A call clears that flag for both of its records, so every record
// (and every member of a group) ends up in at most one call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/sv/sv_packed_seq.h"

struct Contig;

// One soft-clip breakpoint record of the first pass's data file.
struct PointMtStruct {
    // The bases, clipped part first. 'L': clipped then anchored as they read; 'R': the reverse
    // complement of anchored-then-clipped. Either way the breakpoint lies after clipLen bases.
    BASE_BIN_TYPE* seq = nullptr;
    uint16_t refLen = 0;   // anchored bases
    uint16_t clipLen = 0;  // clipped bases
    uint64_t kmer = 0;     // K bases of seq from kmerOffset, base j at bits 2j
    uint64_t tailKmer = 0;
    uint64_t headKmer = 0;
    uint32_t pos = 0;  // 1-based breakpoint
    uint32_t end = 0;
    char side = 'L';
    bool active = true;
    int16_t group = -1;       // index into the PMUGroup vector, -1 for none
    int16_t kmerOffset = -1;  // first base of kmer in seq, -1 for none
    uint32_t reads = 0;       // supporting reads
    uint32_t mapqSum = 0;     // sum of their mapping qualities
    uint32_t depth = 0;
};

// One record named by its contig and its index in that contig's vector.
struct PointMtRef {
    std::string contig;
    uint32_t index = 0;
};

// Records that show the same breakpoint; consumed together.
struct PMUGroup {
    bool active = true;
    std::vector<PointMtRef> members;
};

// One junction between two breakends, or an insertion candidate (seq1 and seq2 empty).
struct BNDIndex {
    std::string seq1, seq2;  // bases between the breakpoints, in each end's ALT orientation
    PointMtStruct* first = nullptr;
    PointMtStruct* second = nullptr;
    uint32_t contig1 = 0, contig2 = 0;  // positions in the stages' contig list
    uint32_t pos1 = 0, pos2 = 0;
    int shift = 0;  // > 0 inserted bases, < 0 overlap (micro-homology)
    uint32_t count1 = 0, count2 = 0, count3 = 0, count4 = 0;
};

// One read-pair search interval; its first lower bound is the key it is stored under.
struct RPRangeStruct {
    uint32_t upper1 = 0, lower2 = 0, upper2 = 0;
    BNDIndex* junction = nullptr;
};

using PointMtMap = std::map<std::string, std::vector<PointMtStruct>>;
using ContigIndex = std::map<std::string, int>;
using KmerMap = std::map<std::string, std::vector<PointMtStruct*>>;
// Junctions found by the breakend traversal, by the first record's contig and its index in that
// contig's KmerMap vector (at most one per key).
using BNDMap = std::map<std::string, std::map<unsigned, std::vector<std::unique_ptr<BNDIndex>>>>;
using INSMap = std::map<std::string, std::map<unsigned, std::vector<BNDIndex>>>;
// [orientation class 0..2][side of the first end: 0 'L', 1 'R'][contig index][lower bound 1].
using RPRangeMap = std::map<unsigned, std::map<unsigned, std::vector<RPRangeStruct>>>;
using RPRangeTable = std::vector<std::vector<RPRangeMap>>;
// [0 'L', 1 'R'][contig][position]: BND or INS ends written with QUAL >= 30.
using BreakendCounts = std::vector<std::map<std::string, std::map<unsigned, unsigned>>>;

// An empty RPRangeTable of three rows of two maps.
RPRangeTable makeRPRangeTable();
// An empty BreakendCounts of two maps.
BreakendCounts makeBreakendCounts();

// A called breakpoint remembered for the realignment: bases in read orientation and the offset
// of the breakpoint in them.
struct CalledBreakpoint {
    std::string bases;
    int offset = 0;
};

// Where the external aligner placed a record: the reference name of its hit and the 1-based hit
// position, kNoHit when there is none.
struct RealignHit {
    static constexpr uint32_t kNoHit = 2147483647;
    std::string contig;
    uint32_t pos = kNoHit;
    int mapq = 0;         // of the hit
    int reads = 0;        // of the record sent
    double meanMapq = 0;  // of the record sent
};

inline bool isLive(const PointMtStruct& r, const std::vector<PMUGroup>& groups) {
    return r.group >= 0 ? groups[(size_t)r.group].active : r.active;
}
inline void markUsed(PointMtStruct& r, std::vector<PMUGroup>& groups) {
    if (r.group >= 0) {
        groups[(size_t)r.group].active = false;
    } else {
        r.active = false;
    }
}
inline double meanMapq(const PointMtStruct& r) { return (double)r.mapqSum / (double)r.reads; }
inline char sideIndex(char side) { return side == 'L' ? 0 : 1; }

// Fills seq, clipLen and refLen from two parts: clipLen = |first|, refLen = |second|; seq = first
// then second for side 'L', else each part reverse-complemented by itself (the order of the parts
// kept). A character other than A, C, G, T prints "Invalid base " and its slot holds a marker.
void packSequence(PointMtStruct& record, const std::string& first, const std::string& second, SeqWordPool& pool);
// The record's bases as text in the read's own orientation.
std::string clipSeq(const PointMtStruct& record);
std::string anchorSeq(const PointMtStruct& record);
std::string readSeq(const PointMtStruct& record);
// Records held over all contigs.
unsigned countRecords(const PointMtMap& records);
