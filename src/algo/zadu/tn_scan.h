// Active-locus scans of the tumour/normal engines: per window [from, to), how much of the tumour's
// and of the normal's read evidence disagrees with the reference, and which positions are active
// loci (locusCode 0 in its low eight bits). The engine (tn_region.h) feeds the activity of the
// active loci inside its targets to its ActiveRegionTracker and the depths to its depth window.
//
// Two scans:
//   weighted   (Duoweft2) one pass of weighted mismatch counts per sample; a locus is active when
//              the tumour LOD under a uniformly drawn allele fraction reaches min_init_tumor_lod,
//              the normal does not show the evidence, and no germline (tumour-only) or panel-of-
//              normals record stands at it;
//   three-pass (Duoweft) tumour reference/alternative counts and allele fraction, the tumour LOD at
//              that fraction with a fixed error of 0.001 over the candidates, and the normal's
//              germline test over the loci left.
// Reads of the tumour sample are those whose read group's sample index is the tumour index; every
// other read (the normal, or a read without read group) counts for the normal.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "algo/zadu/tn_region_settings.h"
#include "readdata/reference/locus.h"

class Read;
class VCFCache;

// locusCode bits of the weighted scan.
enum : int32_t {
    LOCUS_LOW_TUMOR_LOD = 0x4,
    LOCUS_NO_TUMOR = 0x8,
    LOCUS_NORMAL_EVIDENCE = 0x10,
    LOCUS_GERMLINE = 0x20,
    LOCUS_PON = 0x40,
    LOCUS_DEBUG_LINES = 0x100,
    LOCUS_DEBUG_DUMP = 0x200,
};
// locusCode bits of the three-pass scan (any bit makes the locus inactive).
enum : int32_t {
    LOCUS3_BAD_REF = 0x1,
    LOCUS3_LOW_AF = 0x2,
    LOCUS3_LOW_LOD = 0x4,
    LOCUS3_NO_TUMOR = 0x8,
    LOCUS3_GERMLINE = 0x10,
};

struct LocusEvidence {
    int32_t depth = 0;
    int32_t altCount = 0;
    int32_t altQualSum = 0;
};

struct LocusStats {
    int32_t refCount = 0;
    int32_t altCount = 0;
    double tumorAF = 0;
    double tumorLogL0 = 0;
    double tumorLogLAF = 0;
    double tumorLod = 0;
    double normalLogLRef = 0;
    double normalLogLHet = 0;
    double normalLod = 0;
    int32_t normalRefCount = 0;
    int32_t normalAltCount = 0;
    int32_t depth = 0;
    // LOCUS_NORMAL_COVERED, and above it the position's debug bits shifted by one.
    int32_t flags = 0;
    static constexpr int32_t LOCUS_NORMAL_COVERED = 0x1;  // a normal read covered the position
};

// Whether a read belongs to the tumour sample.
bool isTumorRead(const Read* r, int tumorSampleIndex);
// Unlinks reads with MAPQ < 20 or length < 30 (they stay the cache's), keeping the order.
void dropLowQualityReads(std::list<Read*>& reads);
// The part of [start, end) a read counts over after read-through trimming of short fragments.
void readCountingWindow(const Read* r, Locus& start, Locus& end);

// log10 of the tumour evidence under a uniform allele fraction against all of it being errors.
double weightedTumorLod(const LocusEvidence& t);

// Weighted scan. ref holds the bases of [from, to).
void lociCalcSingleRead1(Locus from, Locus to, const char* ref, const std::list<Read*>& reads, int tumorSampleIndex,
                         std::vector<LocusEvidence>& tumor, std::vector<LocusEvidence>& normal);
// Debug: what read r shows at locus, one "name MAPQ base quality R|N" line per thing (a deletion
// over the locus as base 'D' of quality 16, an indel right after it as its anchor base).
void dumpPileupForRead(const char* ref, Locus from, Locus to, const Read* r, Locus locus);
// Germline and panel-of-normals resources of the weighted decision (any may be absent).
struct TnScanResources {
    VCFCache* germline = nullptr;
    std::vector<VCFCache*> pons;
    const char* contig = nullptr;
};
// The first "AF" above maxAf among the germline records holding position v; false when none.
bool germlineAfAbove(VCFCache* germline, Locus v, double maxAf, double& af);
void decideActiveLoci(Locus from, const TnRegionSettings& s, bool haveNormal, const std::vector<LocusEvidence>& tumor,
                      const std::vector<LocusEvidence>& normal, const TnScanResources& res,
                      std::vector<int32_t>& locusCode);

// The fixed-error terms of the three-pass scan at allele fraction f: {no-variant, variant} for a
// tumour reference, a tumour alternative, a normal reference and a normal alternative observation.
struct ThreePassTerms {
    double tumorRef0, tumorRefF, tumorAlt0, tumorAltF, normalRef, normalRefHet, normalAlt, normalAltHet;
};
ThreePassTerms threePassTerms(double f);

// Three-pass scan.
class ThreePassScan {
public:
    // Fills stats and locusCode for [from, to); ref holds the bases of the window.
    void run(Locus from, Locus to, const char* ref, const std::list<Read*>& reads, int tumorSampleIndex,
             const TnRegionSettings& s);

    std::vector<LocusStats> stats;
    std::vector<int32_t> locusCode;
    std::vector<uint32_t> candidates1, candidates2;
    std::vector<int32_t> prefix1, prefix2;
    // Per position of the next window: its debug flags (0x80 observation lines); empty for none.
    std::vector<int32_t> debugFlags;
    // The decision lines of position i of the last window (debug flag 0x40).
    void printDecision(const char* contig, size_t i) const;

private:
    void pass1(const std::list<Read*>& reads, int tumorSampleIndex);
    void selectCandidateLoci();
    void pass2(const std::list<Read*>& reads, int tumorSampleIndex);
    void checkTumorLod();
    void pass3(const std::list<Read*>& reads, int tumorSampleIndex);
    void checkNormal();
    void buildList(std::vector<uint32_t>& list, std::vector<int32_t>& prefix);
    // Calls f(position, observation, base, quality) for every position of r's counting window
    // (a deletion as base 'D' of quality 30).
    template <class F>
    void walkObservations(const Read* r, F&& f) const;
    void printObservation(int pass, const Read* r, int kind, char base, int q, bool withRef) const;

    std::vector<ThreePassTerms> candidateTerms;  // by position: the terms at a candidate's fraction
    Locus from = 0, to = 0;
    const char* ref = nullptr;
    const TnRegionSettings* s = nullptr;
};

