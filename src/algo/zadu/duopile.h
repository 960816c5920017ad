#pragma once
// Duopile: the tumour/normal somatic SNV caller that works on per-locus pileups, without local
// assembly. Tumour and normal reads come from the same inputs, told apart by the SM of their read
// group. Outputs: the VCF of candidate sites, optionally a call-statistics table (one line per
// written candidate with all its figures and failure reasons) and five wiggle tracks (standard
// coverage, Q20 coverage, detection power, tumour depth, normal depth). With --merge the algo
// instead joins call-statistics tables or indexed VCFs written by earlier runs.
//
//   construction (main thread): options (parsed whole and range-checked), sample matching, and
//        this instance's quality tables, power tables and cached genotype models. Nothing here is
//        process-wide: two Duopile segments in one run each keep their own tables and flags.
//   open (init phase): dbSNP/COSMIC/PON readers, the outputs (written under temporary names and
//        published at close) with their headers; in a --merge run the merge itself.
//   per shard (a walker's Engine): each window in three stages (duopile_engine.cpp): base counts
//        and the fraction test, a per-allele tumour LOD, then pileups and the per-locus call;
//        every output goes into a part of the shard.
//   accumulate (merge thread only): appends the parts in genome order and joins the wiggle runs.
//   close (done phase): the VCF and its index, the text outputs, all published.
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/zadu/diploid_model.h"
#include "algo/zadu/power_calculator.h"
#include "base/temp_files.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"
#include "readdata/vcf/vcf_writer.h"

class Read;

// The bits of Duopile's debug level (the "#level" of the "dbgloc" setting) that switch on its
// listings on stderr.
enum DuopileDebugBit : int {
    DUOPILE_DEBUG_CALLS = 0x1,        // each call's events, steps and statistics
    DUOPILE_DEBUG_LIKELIHOODS = 0x2,  // the likelihoods (with the normal's reads in quality order)
    DUOPILE_DEBUG_STEP_READS = 0x4,   // the single reads of each walker step
};

// Reject reasons, in the order every output lists them.
enum DuopileReject : uint32_t {
    REJECT_FSTAR_TUMOR_LOD = 0x1,
    REJECT_NEARBY_GAP_EVENTS = 0x2,
    REJECT_POSSIBLE_CONTAMINATION = 0x4,
    REJECT_GERMLINE_RISK = 0x8,
    REJECT_NORMAL_LOD = 0x10,
    REJECT_ALT_ALLELE_IN_NORMAL = 0x20,
    REJECT_CLUSTERED_READ_POSITION = 0x40,
    REJECT_STRAND_ARTIFACT = 0x80,
    REJECT_POOR_MAPPING_MAPQ0 = 0x100,
    REJECT_POOR_MAPPING_ALT_MAPQ = 0x200,
    REJECT_PANEL_OF_NORMALS = 0x400,
    REJECT_TRIALLELIC_SITE = 0x800,
};
constexpr int kDuopileRejectCount = 12;
// The reason names (bit order) and their VCF FILTER descriptions.
extern const char* const kDuopileRejectNames[kDuopileRejectCount];
extern const char* const kDuopileRejectDescriptions[kDuopileRejectCount];

// Site flags of a locus.
enum : uint8_t {
    SITE_DBSNP = 0x1,
    SITE_COSMIC = 0x2,
    SITE_PON = 0x4,
    SITE_COVERED = 0x8,
    SITE_TOUCHED = 0x10,  // some read reaches the locus: it gets a wiggle line
};

// Pileup entry flags.
enum : uint32_t {
    ENTRY_TUMOR = 0x1,
    ENTRY_FORWARD = 0x2,
    ENTRY_REVERSE = 0x4,
    ENTRY_NO_OVERLAP = 0x8,
    ENTRY_QUAL_PASS = 0x10,
    ENTRY_MAPQ_POSITIVE = 0x20,
    ENTRY_NOT_NOISY = 0x40,
    ENTRY_BASE = 0x80,
    ENTRY_NEAR_DELETION = 0x100,
    ENTRY_NEAR_INSERTION = 0x200,
};
// Sub-pileup masks.
enum : uint32_t {
    PILE_NO_OVERLAP = 0x8,
    PILE_KEPT = 0x88,
    PILE_QUALITY = 0x98,
    PILE_FINAL = 0xb8,
    PILE_FINAL_FORWARD = 0xb2,  // the final pileup's strands, without the overlap bit
    PILE_FINAL_REVERSE = 0xb4,
    PILE_CLEAN = 0xf8,
    PILE_CLEAN_FORWARD = 0xf2,  // without the overlap bit: both mates count
    PILE_CLEAN_REVERSE = 0xf4,
};

// The call-statistics header lines (the first names the algo).
extern const char kDuopileCallStatsColumns[];

// The sum of every value of the INFO key AC (exactly that key, not MLEAC) of a VCF INFO column; 0
// without one.
int observedInNormalsCount(const char* info);

class Duopile : public Algo {
public:
    class Engine;

    // The per-locus record: stage 1 fills it, the per-locus call works on a copy.
    struct LocusState {
        uint32_t locus = 0;
        int debugLevel = 0;
        char refBase = 0;
        int64_t tumorCounts[4] = {0, 0, 0, 0};
        const char* dbsnpId = nullptr;
        const VCFCache::Event* ponRecord = nullptr;
        int readsNearDeletion = 0;
        int readsNearInsertion = 0;
        int64_t normalDepth = 0;
        int64_t tumorDepth = 0;
        int64_t tumorFinalDepth = 0, normalFinalDepth = 0;
        int64_t tumorQ20 = 0, normalQ20 = 0;
        int64_t tumorPileupSize = 0, normalPileupSize = 0;
        int64_t tumorKept = 0, normalKept = 0;
        int64_t tumorQualityFiltered = 0, normalQualityFiltered = 0;
        int64_t tumorMapq0 = 0, normalMapq0 = 0;
        int64_t tumorNoisy = 0, normalNoisy = 0;
        double alleleFractions[4] = {0, 0, 0, 0};
        double alleleLods[4] = {0, 0, 0, 0};
        uint32_t alleleStatus[4] = {0, 0, 0, 0};
        uint8_t siteFlags = 0;
    };

    struct PileupEntry {
        uint32_t flags = 0;
        double error = 0;
        const Read* read = nullptr;
        uint8_t base = 0;
        uint8_t quality = 0;
    };

    // The figures of one alternate allele.
    struct AlleleStats {
        uint32_t status = 0;
        uint32_t rejectFlags = 0;
        double tumorFraction = 0;
        double tumorLod = 0;
        double fstarLod = 0;
        double fstarMargin = 0;
        double contaminationLod = 0;
        int64_t cleanDepth = 0;
        int64_t altCount = 0, refCount = 0;
        int64_t altQualSum = 0, refQualSum = 0;
        double forwardPosMedian = -1, forwardPosMad = -1;
        double reversePosMedian = -1, reversePosMad = -1;
        uint8_t maxRefMapq = 0, maxAltMapq = 0;
        char altBase = 'N';
        double forwardFraction = 0, forwardLod = 0;
        double reverseFraction = 0, reverseLod = 0;
        double reversePower = 0, forwardPower = 0;
        int64_t forwardRef = 0, reverseRef = 0, forwardAlt = 0, reverseAlt = 0;
        int64_t normalAltCount = 0, normalRefCount = 0;
        int64_t normalAltQualSum = 0, normalRefQualSum = 0;
        double normalFraction = 0;
        double normalLod = 0;
        double normalLodMargin = 0;
        int64_t normalGenotype = 0;
    };

    // What the writers receive for one locus.
    struct LocusCall {
        LocusState state;
        AlleleStats alleles[4];
        uint64_t qualityFilteredTotal = 0;
        uint64_t mapq0Total = 0;
        double chosenNormalPower = 0, normalPower = 0, dbsnpNormalPower = 0, tumorPower = 0, power = 0;
        int tumorCounted = 0;
        int tumorBaseCounts[4] = {0, 0, 0, 0};
        int tumorBaseQualSums[4] = {0, 0, 0, 0};
        int normalCounted = 0;
        int normalBaseCounts[4] = {0, 0, 0, 0};
        int normalBaseQualSums[4] = {0, 0, 0, 0};
    };

    // Output indexes.
    enum : int {
        OUT_CALL_STATS = 0,
        OUT_VCF = 1,
        OUT_STDCOV = 2,
        OUT_Q20COV = 3,
        OUT_POWER = 4,
        OUT_TUMOR_DEPTH = 5,
        OUT_NORMAL_DEPTH = 6,
        OUT_COUNT = 7,
    };

    class Result : public Algo::Result {
    public:
        ~Result() override;
        std::string parts[OUT_COUNT];
        VCFWriter::Result vcfPart;
        std::string firstContig, lastContig;
        int runFirst = 0, runNext = 0;
        bool empty = true;  // no wiggle locus in the shard
    };

    Duopile(AlgoContext* ctx, int argc, char** argv);
    ~Duopile() override;

    void open() override;
    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;
    void report(JobInfo& info) override;

    // Fixed settings.
    static constexpr bool kCountNormalMapq0 = true;
    static constexpr int kTumorCountMinQual = 13;
    static constexpr int kMaxMismatchQualSum = 100;
    static constexpr int kPowerMaxDepth = 1024;
    static constexpr double kPowerErrorRate = static_cast<double>(0.001f);
    static constexpr int kReadFlagMaskBase = kCallerFixedReadFlags;

    // The options as parsed. Thresholds held in single precision keep what they always held (a
    // threshold such as 0.005 compares as the float nearest to it).
    struct Settings {
        bool detectPon = false;
        bool outOnlyPass = false;
        bool outAllLocus = false;
        bool outAllAllele = false;
        bool verboseWiggle = false;
        bool moreInfoInVcf = false;
        uint8_t maxAltMapq = 20;
        int minBaseQual = 5;
        float minTumorAlleleFrac = 0.005f;
        float minInitTumorLod = 4.0f;
        float contaminationFrac = 0.02f;
        float minCellMutationFrac = 0;
        int maxIndel = 3;
        float minTumorLod = 6.3f;
        float minNormalAlleleFrac = 0;
        float minDbsnpNormalLod = 5.5f;
        double minNormalLod = static_cast<double>(2.2f);
        double minPirMedian = 10;
        double minPirMad = 3;
        float maxReadClipFrac = 0.3f;
        float maxMapq0Frac = 0.5f;
        float minStrandBiasLod = 2.0f;
        float minStrandBiasPower = 0.9f;
        double powerAlleleFrac = static_cast<double>(0.3f);
        int maxNormalAltCnt = 2;
        double maxNormalAltFrac = 0.03;
        int maxNormalAltQsum = 20;
        int readFlagMask = kCallerReadFlagMask;
        std::string tumorSample, normalSample;
        std::string dbsnp;
        std::vector<std::string> cosmic, pon;
        std::vector<std::string> outputNames = std::vector<std::string>(OUT_COUNT);
        bool merge = false;
        int mergeKind = 0;  // 0 VCF parts, 1 call-statistics tables
    };
    // What the constructor builds from the settings and the inputs, read-only afterwards.
    struct Tables {
        double contaminationLevel = 0;
        int tumorIndex = -1, normalIndex = -1;
        double errorTable[kMaxBaseQuality + 1];
        uint8_t passTable[kMaxBaseQuality + 1];
        uint8_t q20Table[kMaxBaseQuality + 1];
        AlleleFractionModel fractionModel;
        TumorPowerTable tumorPower;
        PowerCalculator strandPower;
        NormalPowerTable normalPower, dbsnpNormalPower;
        VarAlleleDiploidModelWithCache germlineModel, contaminationModel;
    };

    // What the engines read.
    const Settings& settings() const { return settings_; }
    const Tables& tables() const { return tables_; }
    int debugLevelAt(const char* contig, uint32_t start, uint32_t end) const;

private:
    friend class Engine;

    void matchSamples();
    void readDebugLoci();
    void buildTables();
    void buildHeader();
    void mergeParts();
    void mergeText();
    void appendPart(int index, const std::string& part);

    Settings settings_;
    Tables tables_;
    // From the environment variable "dbgloc": regions (contig "*" matches all) and the level.
    std::vector<Interval> debugLoci;
    int debugLevel = 0;

    std::unique_ptr<VCFCache> dbsnpVcf;
    std::vector<std::unique_ptr<VCFCache>> cosmicVcfs, ponVcfs;
    VCFHeader header;
    std::vector<std::string> headerSamples;
    std::unique_ptr<VCFWriter> writer;

    std::string commandLine;
    std::vector<std::string> mergeInputs;
    std::vector<std::string> debugLociText;  // the contig names debugLoci point into
    StagedFile texts[OUT_COUNT];
    std::string wiggleRunContig;
    int wiggleRunNext = 0;
    bool wiggleFirstShard = true;
};

class Duopile::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Duopile* algo);
    ~Engine() override;
    void start() override;
    void step(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> stop() override;

    // Writers (duopile_output.cpp).
    void writeVcfRecord(int position, LocusCall& call, AlleleStats& allele);
    void writeCallStats(FILE* file, int position, LocusCall& call, AlleleStats& allele);
    void writeWiggle(const LocusState& state);

    // Read helpers shared by the stages.
    static void clipToFragment(const Read* read, uint32_t& start, uint32_t& end);
    static void collectDeletionLoci(const Read* read, std::vector<uint32_t>& out);
    static void markIndelProximity(const Read* read, std::vector<char>& indelMark);
    bool isNoisyRead(const Read* read) const;
    static void printPileup(FILE* out, const std::vector<PileupEntry>& pileup, uint32_t mask);
    static void printReadSam(FILE* out, const Read* read, const char* contig);

private:
    // One mate of an overlapping pair laid out over the window.
    struct MateLayout {
        std::vector<uint8_t> mark;  // 0 nothing, 1 base, 2 deletion
        std::vector<uint8_t> base, quality;
    };

    bool isTumor(const Read* read) const;
    void resetLoci(Locus from, Locus to);
    void markEvents(Locus from, Locus to);
    void countBase(LocusState& s, bool tumor, uint8_t code, uint8_t q);
    void countSingleReads();
    void countMatePairs();
    void selectByFraction();
    void scoreSingleReads();
    void scoreMatePairs();
    void selectByLod();
    void buildPileups();
    void callLoci();
    void callLocus(size_t k);
    void evaluateAllele(LocusCall& call, int r, int a, std::vector<PileupEntry>& T, std::vector<PileupEntry>& N,
                        std::vector<PileupBase>& sorted);
    void setRejectFlags(LocusCall& call, AlleleStats& s) const;
    void computePowers(LocusCall& call) const;
    void layOutMate(const Read* read, bool withDeletions, MateLayout& m, Locus lo, Locus hi);
    // Which mate's base counts at window offset i: 0, 1, or -1 for none.
    int resolvePair(const MateLayout& m1, const MateLayout& m2, size_t i, int ref, bool discordanceRule) const;
    double fractionLodOf(const std::vector<PileupEntry>& pile, uint32_t mask, int r, int a, double f) const;
    char refAt(int64_t pos) const;
    void checkPart(int index) const;

    Duopile* owner;
    std::unique_ptr<VCFCache> dbsnp;
    std::vector<std::unique_ptr<VCFCache>> cosmic, pon;
    std::string partNames[OUT_COUNT];
    FILE* parts[OUT_COUNT] = {};
    std::unique_ptr<VCFWriter> shardWriter;
    std::unique_ptr<Result> result;
    std::string runContig;
    int runFirst = 0, runNext = 0;
    bool firstLocusPending = true;

    // The current window.
    Locus winStart = 0, winEnd = 0;
    Locus refStart = 0;
    std::vector<char> ref;  // [refStart, winEnd + 350)
    std::vector<const VCFCache::Event*> dbsnpEvents, cosmicEvents, ponEvents;
    std::vector<LocusState> loci;
    std::vector<int> status;
    std::vector<int> prefix1, prefix2;
    std::vector<Locus> cand1, cand2;
    std::vector<std::vector<PileupEntry>> tumorPileups, normalPileups;
    std::list<Read*> reads, singles, pairs;
    MateLayout mates[2];
    std::vector<uint32_t> deletionLoci;
    std::vector<char> indelMark;
    VCFRecord record;
    char refText[2] = {0, 0};
    char altText[2] = {0, 0};
};
