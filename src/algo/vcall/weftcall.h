// Weftcall: the haplotype-based germline caller.
//
// The algo's constructor parses the option segment and builds, once per run, what every engine
// shares read-only: the settings (Weftcall::Param), the pair hidden Markov model and the
// reference-confidence table. Each walker's Weftcall::Engine then, per shard:
//   step       computes a per-position activity value 100 bases behind the walker's window
//              (weftcall_activity.cpp) and feeds it to an ActiveRegionTracker;
//   regions    cut by the tracker and by the interval list become AssemblyTasks (reference,
//              reads, clips, depth and activity of the region padded by 100 bases) whose
//              assembly runs on the pool (weftcall_assembly.cpp), at most assemble_qlen waiting;
//   calcRegion genotypes finished tasks strictly in region order on the walker's thread: reads
//              scored against the haplotypes in pool jobs, realigned to their best haplotype,
//              sites called and written (weftcall_region.cpp, weftcall_sites.cpp);
//   gVCF       stretches without activity, and the parts of regions around their sites, become
//              reference blocks from a per-base reference-confidence pass (weftcall_refconf.cpp).
// stop() hands the shard's VCF part to the merge thread in a Weftcall::Result.
//
// Failures are contained per region: an exception from one region's assembly or pair-HMM jobs
// (other than running out of memory) is logged with the region, which is then treated as a
// region without haplotypes, so the run goes on and gVCF blocks still cover it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/assembler/haplotype_variants.h"
#include "algo/assembler/read_features.h"
#include "algo/assembler/local_assembler.h"
#include "algo/assembler/multi_kmer_assembler.h"
#include "algo/vcalgo.h"
#include "algo/vcall/active_region_tracker.h"
#include "algo/vcall/caller_debug.h"
#include "algo/vcall/hap_bam_writer.h"
#include "algo/vcall/pairhmm.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip_type.h"

class Read;
class RealignedRead;
class Logger;

// The per-base reference-confidence likelihoods of one ploidy P. Rows 0-255 (base quality q):
// log10 likelihood of a reference-matching base under 0..P non-reference copies; row 256: the
// same for an indel-informative read with an error of 10^-4.5; rows 257-512: the rows the
// activity pass uses, with at least two copies (the rows 0-255 again when P >= 2).
struct RefconfTable {
    static constexpr int kIndelRow = 256;
    static constexpr int kActivityRow = 257;
    int ploidy = 0;
    std::vector<double> buffer;
    const double* rows[513] = {};
};
void buildRefconfTable(RefconfTable& table, int ploidy);

// Marks which of n positions of a read are informative about indels: out[i] = 0 when every
// insertion or deletion of 1 to 10 bases placed at read offset r + i (reference offset f + i)
// makes the rest of the read match the reference strictly worse, -1 otherwise.
void indelInformative(const char* read, const uint8_t* quals, int r, int readEnd, const char* ref, int f, int refLen,
                      int n, std::vector<int>& out);

// Debug listing of clips: index, read name, 1-based start, bases and (mate-merged) qualities.
void dumpClips(FILE* out, const std::vector<ReadClip>& clips);

// Four statistics histograms of the assembly, collected with "output_assemble_metric".
struct AssemblyStats {
    std::vector<int64_t> orgHcnt = std::vector<int64_t>(129);
    std::vector<int64_t> unmatchedReadRatio = std::vector<int64_t>(101);
    std::vector<int64_t> hcnt = std::vector<int64_t>(129);
    std::vector<int64_t> poorReadRatio = std::vector<int64_t>(101);

    void add(const AssemblyStats& o);
    // The printout of the run's end.
    void print(FILE* out) const;
};

class Weftcall : public VariantCallAlgo {
public:
    class Engine;
    class Result;
    struct AssemblyTask;

    // Settings of the read-feature-graph assembler.
    using FeatureGraphParam = ::FeatureGraphParam;

    struct Param {
        int pruneFactor = 2;
        int minBaseQual = 10;
        int minMapQual = 20;
        int maxAltAlleles = 0;
        int ploidy = 2;
        int phasing = -1;
        int phmmChunkSize = 1000;
        int pcrIndelModel = 3;
        std::string phmmParam;
        int refconfFlagMask = READ_FLAG_BAD_MATE;
        // Reads whose mate lies on another contig are left out of genotyping: 1 on, 0 off,
        // negative: on unless breakends are called (resolved into refconfFlagMask).
        int filterChimericReads = 1;
        // Bits of clipFlags: the read clips lose their soft-clipped bases, their adaptor bases.
        static constexpr int kTrimSoftClip = 1;
        static constexpr int kTrimAdaptor = 2;
        int clipFlags = kTrimAdaptor;
        int readFlagMask = kCallerReadFlagMask;
        int readFlagFixed = kCallerFixedReadFlags;
        int assembleQueueLength = -1;
        int refconfMargin = 20;
        std::vector<int> kmerSizes{10, 25};
        double kmerMissingRate = 1e-9;
        int assembleMode = 1;
        int resampleDepth = 10000;
        int resampleReadLength = 100;
        int maxRegionSize = 300;
        bool outputAssembleMetric = false;
        bool cleanNocallBase = false;
        bool coalignHap = false;
        int expectDcovMK = 1000;
        // Base-quality floor of the assemblers; negative: minBaseQual's (resolved once the options
        // are read).
        int assemblerMinBaseQual = -1;
        // > 0: assembly clips lose error tails behind long homopolymers; >= 2: genotyping clips too.
        int trimStrErrors = 0;
        FeatureGraphParam featureGraph;
        MultiKmerAssembler::Param multiKmer;
    };

    // One candidate allele starting at a map position: the haplotype carrying it (-1 for a given
    // allele), the reference bases it replaces and its own bases. alt.isRef is the working field:
    // kAnchoredAlt when the first base is an anchor to take from the reference, kBreakendBefore /
    // kBreakendAfter for a haplotype end clipped off the reference (its bases continue elsewhere
    // before / after the reference base).
    static constexpr int32_t kAnchoredAlt = kAnchoredAltMark;
    static constexpr int32_t kBreakendBefore = kBreakendBeforeMark;
    static constexpr int32_t kBreakendAfter = kBreakendAfterMark;
    struct VarEntry {
        int32_t hapIndex = -1;
        Allele ref;
        Allele alt;
    };
    using VarMap = std::map<uint32_t, std::vector<VarEntry>>;

    Weftcall(AlgoContext* ctx, int argc, char** argv);
    ~Weftcall() override;

    // Whether a caller phases diploid samples in gVCF mode only or in every emit mode.
    enum class Phasing { GVCF_ONLY, EVERY_MODE };

    // What another caller built on this machinery changes: its settings defaults, its own option
    // rows beside the shared collections, the settings it derives once every option is read, and
    // its phasing rule.
    struct Flavour {
        Param defaults;
        // The caller's own rows (none: null).
        const OptionCollection<Weftcall>* ownOptions = nullptr;
        // The rows its usage lists first; the others follow by name.
        std::vector<std::string> usageLead{"annotation", "dbsnp"};
        // Run after the options are read in calling mode, before the shared checks.
        std::function<void(Weftcall& algo)> finishOptions;
        // Tuning options a model file may set; empty keeps the framework's list.
        std::set<std::string> modelOptions;
        Phasing phasing = Phasing::GVCF_ONLY;
    };

    // The option collections of the assembly callers (weftcall_options.cpp); a caller built on
    // this machinery takes them with VariantCallAlgo's annotation, genotyping, sample, model file
    // and output collections:
    //   assemblyOptions       kmer_sizes, kmer_missing_rate, prune_factor, assemble_mode,
    //                         assemble_qlen, resample_depth, resample_read_len, max_region_size,
    //                         expect_dcov_MK and the feature-graph assembler's fg_* settings
    //   hapGenotypingOptions  ploidy, max_alt_alleles, phasing, pcr_indel_model, phmm_chunk_size,
    //                         phmm_param, refconf_margin, coalign_hap
    //   readFilterOptions     min_base_qual, min_map_qual, read_flag_mask, trim_soft_clip,
    //                         clean_nocall_base
    //   hapOutputOptions      bam_output, output_assemble_metric
    static const OptionCollection<Param>& assemblyOptions();
    static const OptionCollection<Param>& hapGenotypingOptions(Phasing phasing);
    static const OptionCollection<Param>& readFilterOptions();
    static const OptionCollection<Weftcall>& hapOutputOptions();

    void open() override;
    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;

    // "kmer_sizes": a leading '+' appends to sizes, otherwise the list is replaced; items are
    // C integers (0x.. hexadecimal, 0.. octal). False for an item with trailing text, an empty
    // list or a size below 1 (sizes then undefined).
    static bool parseKmerSizes(std::vector<int>& sizes, const char* value);
    // The most ALT alleles of a site: the largest count whose number of genotypes at the ploidy
    // stays at or below 1,000,000.
    static int deriveMaxAltAlleles(int ploidy);
    // "phmm_param" items key=value, comma-separated; false when one is malformed.
    static bool parsePhmmParam(const std::string& text, std::map<std::string, double>& out);

    Param param;
    std::unique_ptr<PairHMM> pairHmm;  // null in merge and help mode
    RefconfTable refconfTable;
    std::string bamOutput;
    std::unique_ptr<HapBamWriter> hapWriter;  // the haplotype BAM, when bamOutput is set
    AssemblyStats stats;
    std::string pgCommand;  // command text of the haplotype BAM's @PG line
    // Test seam: the padded region holding this locus fails its assembly (hidden option
    // --_fail_assembly_at contig:position); empty when not given.
    std::string failContig;
    Locus failPos = 0;

protected:
    Weftcall(AlgoContext* ctx, int argc, char** argv, const Flavour& flavour);

private:
    static const Flavour& weftcallFlavour();
    // The steps of the constructor in calling mode, once the options are read.
    void requireInputs() const;
    void checkSettings() const;
    void declareHapBam();
    void chooseSites();
    void chooseAnnotations(Phasing phasing);
    void buildModels();
};


class Weftcall::Result : public Algo::Result {
public:
    ~Result() override;
    std::unique_ptr<Algo::Result> vcfResult;
    std::string bamPartName;
    AssemblyStats stats;
};

struct Weftcall::AssemblyTask {
    int32_t state = 0;
    std::future<void> done;
    Interval inactive{nullptr, 0, 0};
    Interval region{nullptr, 0, 0};
    Interval paddedRegion{nullptr, 0, 0};
    Interval trimmedRegion{nullptr, 0, 0};
    Interval trimmedPaddedRegion{nullptr, 0, 0};
    std::vector<char> refBases;
    std::list<Read*> reads;
    std::vector<ReadClip> clips;
    std::vector<std::unique_ptr<Haplotype>> haplotypes;
    std::vector<double> activity;
    VarMap givenAlleles;
    std::deque<std::string> givenText;  // upper-cased given alleles the entries view
    int32_t minDepth = 0;
    int32_t gvcf = 0;
    int32_t variantTypes = 3;
    const Param* param = nullptr;
    AssemblyStats* stats = nullptr;
    const Weftcall* algo = nullptr;
    std::string tempDir;

    // Assembles the region (state 1). An exception of the assembly other than std::bad_alloc is
    // logged with the region and leaves the task without haplotypes.
    void run();

private:
    void assemble();
};

// Which assemblers an active region runs. local: the k-mer graph assembler (the multi-k-mer one
// with bit value 8 of the mode); feature: the feature-graph assembler after it; featureIfFew: the
// feature-graph assembler as well when the local one yields fewer than two haplotypes. With given
// alleles only the local assembler runs.
struct AssemblerChoice {
    bool local = true;
    bool multiKmer = false;
    bool feature = false;
    bool featureIfFew = false;
};
AssemblerChoice chooseAssemblers(int assembleMode, int minDepth, int resampleDepth, bool givenAlleles);

// Pair-HMM job rows: [first, last) ranges of about chunk cells each; one range covering every
// clip when chunk <= 0 or the matrix is not larger than a chunk.
std::vector<std::pair<unsigned, unsigned>> phmmJobRanges(size_t clips, size_t haplotypes, int chunk);
// Realignment jobs: ranges of 200 clips when there are more than 200, else one range.
std::vector<std::pair<unsigned, unsigned>> realignJobRanges(size_t clips);
// Which ALTs (1..A) survive pruning to maxAlt by their summed likelihoods (sums[0] is the
// reference's 0).
std::vector<bool> pruneAltAlleles(const std::vector<double>& sums, int maxAlt);
// Adds one read's log10 allele likelihoods (A + 1 values) to the genotype likelihoods L of the
// ploidy, in VCF genotype order.
void addReadGenotypeLikelihoods(int ploidy, const double* lik, int alleles, std::vector<double>& L);
// Shifts the best value to 0 and rounds to tenths: round(10 (b - v)) * -0.1.
void normalizeGenotypeLikelihoods(std::vector<double>& L);
// The second largest of n values (the largest when two tie); -infinity when n < 2.
double secondLargest(const double* v, int n);
// Haplotype BAM mapping quality of a scored read: 10 x (best - second best), rounded, at most 254.
int haplotypeMapq(const double* row, int n);
// The haplotype whose reads best support allele (0 REF, 1.. the ALTs): among the carriers
// hapAlleles[allele], the largest sum of its read likelihoods over the reads favouring the allele
// (REF column a number, every other column at least 0.2 below); the first carrier wins ties, a
// carrier without such reads sums 0. -1 when the allele has no carrier. readHap is reads x nHaps,
// readAllele reads x nAlleles.
int bestHaplotypeForAllele(int allele, int nAlleles, int nReads, int nHaps,
                           const std::vector<std::vector<int>>& hapAlleles, const double* readHap,
                           const double* readAllele);
// A breakend ALT text: it begins or ends with '.'.
bool isBreakendAlt(const Allele& a);
// The BNDHAP value of breakend ALT text alt carried by haplotype hap: the haplotype's bases on the
// reference side of the breakend, '|' and the haplotype's cigar. hap null (no carrier): "".
std::string breakendHapText(const Allele& alt, const Haplotype* hap);
// Removes the deletions at the end of a realigned read's cigar.
void dropTrailingDeletions(std::vector<uint32_t>& cigar);

class Weftcall::Engine : public VariantCallAlgo::Engine, public Weftcall::Param {
public:
    Engine(AlgoContext* ctx, Weftcall* algo);
    ~Engine() override;

    void start() override;
    void step(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> stop() override;
    // The region's haplotype BAM records; clips are the region's clips after realignment.
    void writeHapBam(const AssemblyTask* task, const std::vector<const Haplotype*>& haps, std::vector<ReadClip>& clips,
                     const std::vector<double>& matrix);
    void writeRecord(VCFRecord& rec) override;

    void prepareBuffers(int n);
    // Shards call the regions that cross their edges, so each writes records and reference
    // blocks only for the positions it owns: each position is written once in the whole run.
    bool ownsPosition(Locus pos) const;
    // addRefBlocks over the owned part of [from, to); the arrays start at from.
    void addOwnedRefBlocks(Locus from, Locus to, const char* refBases, const int* depths, const double* lik);
    // Reference window of range (non-ACGT as 'N') and its usable reads; false without bases.
    bool fetchRegion(const Interval& range, std::list<Read*>& reads);
    void cutRegionByIntervals(const Interval& region, int maxSize, std::vector<Interval>& out) const;
    void submitRegion(const Interval& region);
    void processRegions(bool final);

    // Activity profile.
    void calcWindow(Locus from, Locus to);
    void accumulateEvidence(Locus from, Locus end, const char* ref, const std::list<Read*>& reads);
    void calcActivity(Locus from, Locus end, double* activity, int* eventSizes);

    // Reference confidence.
    void refconfPass(Locus from, Locus to, Locus base, Locus windowEnd, const std::vector<ReadClip>& clips);
    void calcInactive(Locus from, Locus to);

    // Genotyping.
    void calcRegion(AssemblyTask* task);
    void calcRegion(AssemblyTask* task, const std::vector<const Haplotype*>& haplotypes);
    void callSites(AssemblyTask* task, const std::vector<const Haplotype*>& haplotypes,
                   const std::vector<Allele>& hapAlleles, VarMap& varMap, std::vector<ReadClip>& realigned,
                   const std::vector<ReadClip>& genotypingClips, const std::vector<double>& matrix);
    // The site's distinct ALTs (padded to its longest REF of M bases, written into alleleBuffer
    // from `used` on) and, per allele (REF first), the haplotypes carrying it; true when every
    // ALT is a SNP. hapBits (one per haplotype, all 0) is left all 0.
    bool collectSiteAlleles(const std::vector<VarEntry>& entries, Locus p, int M, bool givenMode, const char* refAt,
                            std::vector<char>& hapBits, size_t& used, std::vector<Allele>& alts,
                            std::vector<std::vector<int>>& hapLists);
    // The steps of callSites at one site p whose longest REF has M bases (A ALTs, the gVCF's
    // <NON_REF> last): the read x allele likelihoods (alleleLikelihoods; NaN for reads not
    // overlapping the site; sums[a]: allele a's sum over the reads, 0 for REF), the pruning of
    // the ALTs to maxAltAlleles with their columns and carrier lists, the genotype likelihoods of
    // every sample.
    void siteAlleleLikelihoods(Locus p, int M, int A, bool gvcf, const std::vector<std::vector<int>>& hapLists,
                               const std::vector<ReadClip>& clips, const std::vector<double>& matrix, size_t H,
                               std::vector<double>& sums);
    void pruneSiteAlleles(const std::vector<double>& sums, size_t R, std::vector<Allele>& alts,
                          std::vector<std::vector<int>>& hapLists);
    void siteGenotypeLikelihoods(int A, const std::vector<ReadClip>& clips);
    // gVCF: the reference confidence of the whole region whose sites are being written.
    void refconfCalledRegion(AssemblyTask* task, const std::vector<ReadClip>& genotypingClips, Locus contigEnd);
    // INFO BNDHAP of a site with breakend ALTs: one value per ALT (empty for all others), only
    // when some breakend has a carrier haplotype.
    void addBreakendHaps(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& hapLists,
                         const std::vector<const Haplotype*>& haps, const std::vector<double>& matrix, int reads);
    void refconfRegion(AssemblyTask* task);

    int sampleOf(const Read* r) const;
    Locus contigLength() const;
    // The row of sample s at position index i in a buffer of rows of width w.
    double* row(size_t s, size_t i, int w) { return likelihoods.data() + s * (size_t)sampleStride + i * (size_t)w; }

    Weftcall* wc;
    ActiveRegionTracker tracker;
    PositionIntWindow depthWindow;
    PositionDoubleTrack activityTrack;
    PairHMM* pairHmm;
    const RefconfTable* refconfTable;
    int bufferCapacity = 0;
    int sampleStride = 0;
    std::vector<double> likelihoods;
    std::vector<int> depth;
    std::vector<int> counts;
    std::vector<double> means;
    Locus lastRegionStart = 0;
    Locus lastRegionEnd = 0;
    std::vector<Allele> nonRefAlleles;
    std::vector<GenotypeLikelihoods> sampleLikelihoods;
    std::vector<char> alleleBuffer;
    std::vector<double> alleleLikelihoods;
    std::list<std::unique_ptr<AssemblyTask>> pending;
    std::string bamOutput;
    std::string bamPartName;
    std::unique_ptr<HapBamWriter> hapCopy;  // this engine's part of the haplotype BAM
    Locus hapFlushed = 0;                   // last flushBefore position of hapCopy
    const char* hapFlushContig = nullptr;
    AssemblyStats stats;
    bool bufferRecords = false;
    std::vector<VCFRecord> bufferedRecords;
    std::vector<char> refBuf;  // the reference window's bases
    std::vector<uint8_t> qualBuffer;
    std::vector<int> informative;
};
