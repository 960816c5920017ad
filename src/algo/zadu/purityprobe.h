#pragma once
// Purityprobe: cross-sample contamination, the percentage of the reads of a sample (or of a read
// group, or of the whole input) that come from another individual. It looks only at population SNP
// sites where the genotype VCF calls the sample homozygous for the alternate allele and that allele
// is the population's minor allele: every read there that shows the major allele is a sequencing
// error or a contaminant's. The fit (contamination_fit.h) gives one row per category with the most
// likely fraction and a 95% interval.
//
//   construction (main thread): options, checked and range-tested.
//   open (init phase): the population and genotype VCF readers, the contamination table (its
//        header written at once, so that an unwritable path fails before the pass) and the base
//        report.
//   per shard (a walker's Engine): the selected sites of each window, their pileups, one
//        ContaminationData per (site, category); the shard's base report lines in a part file.
//   accumulate (merge thread only): appends the part to the base report, moves the records.
//   close (done phase): the fit per category, the rows, both files published. Without an estimate
//        the warnings are logged and the run's exit status set (1 to 4); the files are still
//        finished, and the other algos of the run finish theirs.
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/zadu/contamination_fit.h"
#include "base/temp_files.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read_sieve.h"
#include "readdata/reference/locus.h"
#include "readdata/vcf/vcf_cache.h"

class Read;

enum class EstimateType : int { SAMPLE = 0, READGROUP = 1, META = 2 };

// The population entry of one INFO text: the key equal to `population` (at the start or after
// ';'), then one character, then "{X=freq,Y=freq...}". False when there is none; an entry that is
// there but damaged (no '}', ',' or '=', a frequency outside [0, 1]) throws std::invalid_argument
// naming it.
bool parsePopulationFrequency(const char* info, const std::string& population, PopulationAlleles& out);

// True when the genotype column `sampleColumn` of a record is exactly "1/1".
bool isHomVarGenotype(const char* format, const char* samples, int sampleColumn);

// The selected sites of a window [first, last] with prefix counts: whether a range holds a site in
// two look-ups.
class SparseEvents {
public:
    // positions must be strictly ascending inside [first, last]; positions at last are not kept.
    void set(uint32_t first, uint32_t last, const std::vector<uint32_t>& positions);
    // Sites at positions below pos; pos must lie in [first, last] (std::out_of_range otherwise).
    uint64_t getEventCntBefore(uint32_t pos) const;
    const std::vector<uint32_t>& events() const { return events_; }

private:
    std::vector<uint64_t> counts_;
    std::vector<uint32_t> events_;
    uint32_t first_ = 0;
    uint32_t last_ = 0;
};

// One site of one category.
struct ContaminationData {
    const char* contig = nullptr;
    int position = 0;  // 0-based
    // The likelihood's inputs, not its n values: the sums over the grid are made when the sites are
    // fitted, so that a run holds a few hundred bytes per site instead of 8 n.
    std::vector<SiteTerm> terms;
    double maf = 0;
    uint64_t basesMatching = 0;     // the sample's own (minor) allele
    uint64_t basesMismatching = 0;  // the major allele
    uint64_t otherBases = 0;
    double populationFit = 0;
    double p = 0;  // probability that the mismatch share is 0.5 or more
};

// The bits of Purityprobe's debug level (the "dbglevel" setting).
enum PurityDebugBit : int {
    PURITY_DEBUG_SITES = 0x1,  // site traces
    PURITY_DEBUG_FIT = 0x2,    // fit traces
};

class Purityprobe : public Algo {
public:
    class Engine;
    class Result : public Algo::Result {
    public:
        std::string partPath;  // the shard's base report part; empty without a base report
        uint64_t basesTraversed = 0;
        uint64_t populationSites = 0;
        uint64_t homVarSites = 0;
        uint64_t coveredSites = 0;
        uint64_t siteRecords = 0;
        std::vector<std::vector<std::unique_ptr<ContaminationData>>> sites;  // per category, genome order
    };

    Purityprobe(AlgoContext* ctx, int argc, char** argv);
    ~Purityprobe() override;

    void open() override;
    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;

    // The category a read counts in, or -1 when it counts in none.
    int categoryOf(const Read& read) const;
    const std::vector<std::string>& categories() const { return categoryNames; }

    // Options.
    EstimateType type = EstimateType::META;
    int minBaseQual = 20;
    int minMapQual = 20;
    double trimFrac = 0.01;
    double trimThresh = 0.95;
    double precision = 0.1;
    int minBasecount = 500;
    std::string population = "CEU";
    int trimInterval = 0;  // accepted, unused
    int minDepth = 0;
    int minGenotypeDepth = 50;       // accepted, unused
    double minGenotypeRatio = 0.8;   // accepted, unused
    double minUgLikelihood = 5.0;    // accepted, unused
    int readFlagMask = BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL | BAM_FDUP;
    std::string popVcfPath, genotypeVcfPath, outputPath, baseReportPath;
    int genotypeSampleColumn = 0;
    int debugLevel = 0;  // "dbglevel": the PurityDebugBit values
    int gridSize = 0;

    // Filled by the constructor, read-only afterwards.
    double phredErrorTable[257];

    std::unique_ptr<VCFCache> popVcf, genotypeVcf;

private:
    // The fit of one category; false when it gets no row (a warning was logged).
    bool fitCategory(size_t c, std::vector<std::unique_ptr<ContaminationData>>& sites);
    void finish(int status);
    // std::invalid_argument naming the file when the VCF at path holds no data line.
    void refuseVcfWithoutRecords(const std::string& path, const char* what) const;

    std::vector<std::string> categoryNames;
    std::vector<int> categoryOfReadGroup;  // by read-group index
    StagedFile table, baseReport;
    std::unique_ptr<Result> total;
};

// The reads a Purityprobe engine can use are those whose aligned extent holds a selected site (a
// population site where the sample is homozygous for the alternate allele); the others are turned
// down before they become reads. Sites are selected ahead of the records asked about, by the rules
// the windows use, through VCF readers of its own, so the windows' reading and counting stay as
// they are. A window whose reads were all turned down still counts as a window with reads: the
// turned-down records that the read flag mask lets through are remembered by their extents.
// Kept across the shards of one contig: a read loaded while one shard looks ahead belongs to the next.
class PuritySiteSieve : public ReadSieve {
public:
    explicit PuritySiteSieve(const Purityprobe& algo);
    ~PuritySiteSieve() override;
    // A shard of contig (of contigLength bases) starts at shardStart.
    void start(const char* contig, Locus shardStart, Locus contigLength);
    bool wanted(const bam1_t* rec, Locus end) override;
    // Whether a turned-down record that the read flag mask lets through overlaps [first, end);
    // first must not decrease between calls (records before it are forgotten).
    bool turnedDownOverlaps(Locus first, Locus end);
    // The selected sites in [first, end), ascending: what the windows select, for tests.
    static void selectSites(const Purityprobe& algo, VCFCache& pop, VCFCache& genotype, Locus first, Locus end,
                            std::vector<uint32_t>& out);

private:
    void restart(Locus from);
    void selectUpTo(Locus end);

    const Purityprobe& algo;
    std::unique_ptr<VCFCache> popVcf, genotypeVcf;
    std::string contig;
    Locus contigLength = 0;
    std::vector<uint32_t> sites;  // the selected sites in [siteFrom, siteTo), ascending
    size_t cursor = 0;            // the first site at or after the last record's start
    Locus siteFrom = 0, siteTo = 0;
    int64_t lastStart = -1;
    std::deque<std::pair<Locus, Locus>> turnedDown;  // merged extents, ascending
};

class Purityprobe::Engine : public Algo::Engine {
public:
    struct BaseObservation {
        const Read* read;
        uint8_t code;
        uint8_t quality;
        uint32_t flags;  // bit 0 passes the quality filters; bit 1 counted in the current category
    };
    struct SiteInfo {
        char refBase;
        char genotypeAllele;
        PopulationAlleles population;
    };

    Engine(AlgoContext* ctx, Purityprobe* algo);
    ~Engine() override;
    void start() override;
    void step(Locus first, Locus end) override;
    std::unique_ptr<Algo::Result> stop() override;
    ReadSieve* readSieve() override { return &sieve; }

    static void dumpPileup(FILE* out, const std::vector<BaseObservation>& obs, uint32_t mask);

private:
    void collectBases(Locus first, Locus end, const std::list<Read*>& reads, const SparseEvents& events);
    void evaluateSites(const SparseEvents& events);
    void selectSites(Locus first, Locus end);

    Purityprobe* owner;
    std::unique_ptr<VCFCache> genotypeVcf, popVcf;
    FILE* part = nullptr;
    std::string partPath;
    std::unique_ptr<Result> result;
    Locus windowStart = 0, windowEnd = 0;
    std::vector<char> refBases;
    std::vector<int> positionFlags;
    std::vector<SiteInfo> siteInfos;
    std::vector<std::vector<BaseObservation>> observations;
    std::list<Read*> reads;
    PuritySiteSieve sieve;
};
