// The region pipeline of the tumour/normal engines, one library for every caller built on it
// (the callers differ in TnRegionSettings only).
//
// A caller's engine owns one TnRegionEngine per walker and drives it per shard:
//   startShard      at the engine's start (tracker, depth window, last piece reset);
//   scanActiveLoci  per window, 100 bases behind the loaded reads, and over the look-behind and
//                   look-ahead margins: active loci go to the ActiveRegionTracker, depths to the
//                   depth window (tn_scan.h);
//   flushRegions    after each step: every closed region is cut to the shard's targets and into
//                   pieces of at most 300 bases; a piece is processed when this shard owns it
//                   (processRegion: reference and reads padded by 100, clips, assembly, trimming,
//                   calcRegion). Returns the position before which no read is needed any more;
//   finishShard     at the stop: the tracker is truncated at the shard's interval end and flushed.
// calcRegion builds the VarMap, scores every clip against every haplotype with the pair-HMM in
// chunks on the pool, realigns the clips to their best haplotype, applies the error filter, adds
// the haplotype-BAM records and hands everything to the caller's callRegion.
//
// A region that starts inside a shard is finished by that shard, also beyond its end, and a region
// that starts before a shard but reaches into it is processed by both; so that no site is written
// twice, a caller writes a position only when ownsPosition says so ([shard start, shard end)).
// The pieces keep their padding and look-behind: only the writing is cut.
//
// Threads. With a pool of two workers or more (and no debug locus on the shard's contig) a piece
// goes through processRegion in three steps: preparePiece on the walker, in piece order, does
// everything that depends on the pieces before it (ownership from the last piece, the depth
// window, given alleles, the reference and read fetch); runPiece, a pool task (tn_piece_tasks.h),
// does what depends on the piece alone (clips, assembly with an aligner workspace of its own,
// trimming, candidates, pair-HMM, realignment, error filter); finishPiece on the walker, again in
// piece order, writes the haplotype BAM, calls the caller's callRegion and gives back the read
// list. Pieces stay in flight across flushes, at most two per worker: flushRegions then returns no
// position beyond the padded start of the oldest, so the reads they use stay loaded. Without such
// a pool the three steps run back to back. The pair-HMM chunks of a piece are pool tasks either
// way; they write disjoint row ranges of the likelihood matrix and are all waited for before it
// is read.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/assembler/haplotype.h"
#include "algo/vcall/active_region_tracker.h"
#include "algo/zadu/tn_region_data.h"
#include "algo/zadu/tn_region_settings.h"
#include "algo/zadu/tn_scan.h"

class HapBamWriter;
class PairHMM;
class TnPieceTasks;

// What the region calculation hands to the caller's site calling.
struct TnRegionCall {
    Interval activeRegion{nullptr, 0, 0};
    Interval trimmedRegion{nullptr, 0, 0};
    const Haplotype* ref = nullptr;
    const std::list<Read*>* reads = nullptr;
    std::vector<ReadClip>* realignedClips = nullptr;
    const std::vector<Allele>* alleles = nullptr;
    const std::vector<const Haplotype*>* haplotypes = nullptr;  // one per entry of alleles, with its score
    int debug = 0;
    std::vector<int>* mates = nullptr;
    const std::vector<double>* hapLikelihoods = nullptr;
    VarMap* varMap = nullptr;
    std::vector<int>* clipstatus = nullptr;
    int* phaseSpan = nullptr;
};

// Which assemblers a piece runs for assemble_mode and the piece's depth.
struct TnAssemblerChoice {
    bool readThreading = false;
    bool multiKmer = false;
    bool featureGraph = false;
    bool featureFallback = false;  // feature graph also after a read-threading result of one haplotype
};
// With given alleles the read-threading assembler always runs (with them as active alleles), and the
// feature graph only as the fallback of assemble_mode 4.
TnAssemblerChoice tnAssemblerChoice(int assembleMode, int regionDepth, int resampleDepth, bool givenAlleles = false);

// The error allowance test of one scored clip: some haplotype's log10 likelihood at or above
// -4 x min(ceil(0.02 x length), maxErrorPerRead).
bool passesErrorFilter(const double* row, int nHap, int clipLength, double maxErrorPerRead);
// The haplotype a clip is realigned to; -1 when none qualifies (only when starting from none).
int bestHaplotype(const double* row, int nHap, bool fromNone);
// Removes a leading deletion from a realigned cigar and moves pos past it, so the read keeps its
// bases where they align.
void dropLeadingDeletion(std::vector<uint32_t>& cigar, Locus& pos);
// The pair-HMM chunks [first, last) of a region; a single one when chunk < 1, the matrix has at
// most chunk cells, or nothing would run the chunks beside the caller (parallel false: no pool,
// or one whose only worker is the caller, where each chunk only adds a task and its set-up).
std::vector<std::pair<unsigned, unsigned>> tnPairHmmChunks(size_t nClips, size_t nHap, int chunk, bool parallel);
// The reads the chunks score, as parts for the pool: the rows not skipped, ordered by length and
// cut into whole groups of eight of at most the largest chunk's read count rounded up to a group
// (a remainder under a group stays with the last part); rows without bases join the first part.
// Always at least one part.
std::vector<std::vector<unsigned>> tnPairHmmParts(const std::vector<ReadClip>& clips,
                                                   const std::vector<double>& hapLikelihoods, size_t nHap,
                                                   const std::vector<std::pair<unsigned, unsigned>>& chunks);
// Pieces of [start, end) inside the targets (the shard's work-list interval and the intervals
// before it on the same contig that end after start), 300 bases at most each.
void cutToTargets(const Shard& shard, const Interval& region, std::vector<Interval>& out);

class TnRegionEngine {
public:
    TnRegionEngine(AlgoContext* ctx, const TnRegionSettings& settings, const PairHMM* pairHmm, int tumorSampleIndex,
                   int normalSampleIndex, HapBamWriter* hapWriter);
    virtual ~TnRegionEngine();
    TnRegionEngine(const TnRegionEngine&) = delete;
    TnRegionEngine& operator=(const TnRegionEngine&) = delete;

    // How far the scan stays behind the walker's window: reads that start in the window may
    // still reach back this far.
    static constexpr Locus kStepLag = 100;
    static Locus lagged(Locus pos) { return pos > kStepLag ? pos - kStepLag : 0; }

    void startShard(Locus wantedStart);
    // One walker step [from, to) of the shard: the scan of the window kStepLag behind it (the
    // first step also from wantedStart, the last on to scanEnd), then flushRegions. Returns the
    // new wanted start.
    Locus stepShard(Locus from, Locus to, Locus wantedStart, Locus scanEnd);
    // Scans [from, to) (nothing when empty), the scan resources first moved to it.
    void scanActiveLoci(Locus from, Locus to, Locus wantedStart);
    // Returns the new wanted start.
    Locus flushRegions();
    Locus finishShard();
    bool ownsPosition(Locus pos) const;
    // The germline resource and panels of normals the weighted scan consults (each may be absent;
    // the readers are the caller's and must outlive the engine).
    void setScanResources(VCFCache* germline, std::vector<VCFCache*> pons) {
        resources.germline = germline;
        resources.pons = std::move(pons);
    }

    // Given mode: the alleles of this reader (the caller's, positioned on the shard's contig) are
    // activated by the scan whatever the evidence, a piece is processed only for the given records
    // that start in it, they are assembled as active alleles, and only assembled events at a given
    // position enter the candidate map. Null (the default) calls what the scan finds.
    void setGivenSites(VCFCache* given) { givenSites = given; }
    bool givenMode() const { return givenSites != nullptr; }

    // Region steps (public for the tests).
    bool shardOwnsPiece(const Interval& piece) const;
    void processRegion(const Interval& piece);
    void calcRegion(const Interval& activeRegion, const Interval& trimmedRegion, const Interval& paddedRegion,
                    const Haplotype& ref, const std::vector<const Haplotype*>& haplotypes,
                    const std::list<Read*>& reads, VarMap& varMap);
    static void build_variants(const Haplotype& ref, const std::vector<const Haplotype*>& haplotypes, VarMap& varMap,
                               std::vector<Allele>& alleles, bool givenMode = false);
    void markReadsForPairHmm(const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                             std::vector<int>& clipstatus, std::vector<double>& hapLikelihoods) const;
    void pairhmm(const Interval& trimmedRegion, const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                 int debug, std::vector<int>& clipstatus, std::vector<double>& hapLikelihoods) const;
    // Realigned reads are owned by owned; clips point to them.
    void realign(const Haplotype& ref, const std::vector<const Haplotype*>& haplotypes, const std::vector<Allele>& alleles,
                 const std::vector<double>& hapLikelihoods, std::vector<ReadClip>& clips,
                 std::vector<std::unique_ptr<Read>>& owned) const;

    const TnRegionSettings& settings() const { return s; }
    int tumorSample() const { return tumorSampleIndex; }
    int normalSample() const { return normalSampleIndex; }

    // Pieces processed and regions calculated in this engine (for the tests and the report).
    uint64_t piecesProcessed = 0;
    uint64_t regionsCalculated = 0;

protected:
    virtual void callRegion(const TnRegionCall& call) = 0;

    AlgoContext* context;

private:
    struct Piece;
    struct RegionScores;
    // The reference bases [start, end) a region's records are compared with for their NM tag.
    struct RefView {
        const char* bases;
        Locus start, end;
    };

    std::unique_ptr<Piece> preparePiece(const Interval& piece);
    void makePieceClips(Piece& p) const;
    void runPiece(Piece& p);
    void finishPiece(Piece& p);
    // The part of calcRegion before the haplotype BAM, and the rest.
    void scoreRegion(RegionScores& out, const Interval& trimmedRegion, const Interval& paddedRegion,
                     const Haplotype& ref, const std::vector<const Haplotype*>& haplotypes,
                     const std::list<Read*>& reads, VarMap& varMap) const;
    void finishRegion(RegionScores& sc, const Interval& activeRegion, const Interval& trimmedRegion,
                      const Haplotype& ref, const std::vector<const Haplotype*>& haplotypes,
                      const std::list<Read*>& reads, VarMap& varMap, RefView refView);
    bool fetch_region(const Interval& padded, std::list<Read*>& reads);
    void assemble_region(const Interval& padded, const Haplotype& reference, std::vector<ReadClip>& clips,
                         AssemblyResultSet& result, int regionDepth, int debug, const VarMap& given);
    void activateGivenSites(Locus from, Locus end, Locus wantedStart);
    // The given records starting in the piece, filed in varMap (their text in givenText).
    void collectGivenAlleles(const Interval& piece, const Interval& padded, VarMap& varMap,
                             std::deque<std::string>& givenText);
    // An aligner workspace for one assembly (the thread's own), and back.
    std::unique_ptr<AlignWorkspace> takeWorkspace();
    void returnWorkspace(std::unique_ptr<AlignWorkspace> w);
    void printClipForListing(int index, const ReadClip& clip) const;
    void printRealignedListing(const std::vector<const Haplotype*>& haplotypes, const std::vector<ReadClip>& clips,
                               const std::vector<int>& clipstatus, const std::vector<double>& hapLikelihoods) const;
    void writeHapBam(const Interval& activeRegion, const Haplotype& ref, const std::vector<const Haplotype*>& haps,
                     std::vector<ReadClip>& realignedClips, const std::vector<double>& hapLikelihoods,
                     RefView refView);

    TnRegionSettings s;
    const PairHMM* pairHmmModel;
    int tumorSampleIndex;
    int normalSampleIndex;
    HapBamWriter* hapWriter;
    ActiveRegionTracker tracker;
    PositionIntWindow depthWindow;
    Locus lastStart = 0, lastEnd = 0;
    Locus wanted = 0;     // the start the last flush returned
    Locus flushedTo = 0;  // what it would have returned without pieces in flight
    std::vector<char> refWindow;
    Locus refStart = 0, refEnd = 0;
    // Scan buffers, reused window after window.
    std::vector<LocusEvidence> tumorEvidence, normalEvidence;
    std::vector<int32_t> locusCode;
    ThreePassScan threePass;
    std::vector<double> activity;
    std::vector<int> eventSize, depth;
    TnScanResources resources;
    VCFCache* givenSites = nullptr;
    // The pieces in flight of the shard; null when its pieces run one after the other. Declared
    // last: its destructor waits for the tasks, which use the members above.
    std::unique_ptr<TnPieceTasks> pieceTasks;
};

// The region engine of a caller's walker engine: each region goes to the owner's callRegion
// (which the owner makes visible to this class).
template <class Owner>
class TnRegionEngineFor : public TnRegionEngine {
public:
    template <class... Args>
    explicit TnRegionEngineFor(Owner* owner, Args&&... args)
        : TnRegionEngine(std::forward<Args>(args)...), owner_(owner) {}

protected:
    void callRegion(const TnRegionCall& call) override { owner_->callRegion(call); }

private:
    Owner* owner_;
};

// The process-wide lock that keeps the debug lines of one piece together.
std::mutex& tnRegionDebugMutex();
