#pragma once
// Callsurvey: variant-calling metrics of a finished call set against dbSNP. It reads no
// alignments: the shard loop walks the input VCF and a dbSNP VCF window by window; every input
// record that starts in the window is classified (SNP, indel, multi-allelic, complex), looked up
// in dbSNP and counted once for the whole call set and once for every sample carrying it.
//
//   construction (main thread): options, the two table files, both VCFs opened as the masters
//                that engines copy, the input's sample names.
//   per shard (a walker's Engine): processSite for every record starting in each window; stop
//                hands the counts over.
//   accumulate (merge thread only): adds the counts (sums only, so the order does not matter).
//   close (done phase): finalize derives the ratios; the summary and the per-sample tables.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "base/temp_files.h"
#include "readdata/vcf/vcf_cache.h"

// Counters of one call set or one sample.
struct CallCounts {
    int64_t totalSnps = 0, numInDbSnp = 0, filteredSnps = 0, totalIndels = 0, filteredIndels = 0,
            numInDbSnpIndels = 0;
    double totalMultiallelicSnps = 0, numInDbSnpMultiallelic = 0, totalComplexIndels = 0,
           numInDbSnpComplexIndels = 0;
    int64_t numSingletons = 0;
    // Derived by finalize.
    int64_t novelSnps = 0;
    float pctDbsnp = 0;
    double dbsnpTitv = 0, novelTitv = 0;
    int64_t novelIndels = 0;
    float pctDbsnpIndels = 0;
    double dbsnpInsDelRatio = 0, novelInsDelRatio = 0, snpReferenceBias = 0;
    // Counted.
    int64_t refAlleleDepth = 0, altAlleleDepth = 0, novelDeletions = 0, novelInsertions = 0, novelTransitions = 0,
            novelTransversions = 0, dbsnpDeletions = 0, dbsnpInsertions = 0, dbsnpTransitions = 0,
            dbsnpTransversions = 0;

    void add(const CallCounts& o);
    void finalize();
    // The twenty table values, each followed by a tab.
    std::string row() const;
};

struct SampleCallCounts : CallCounts {
    double hetHomvarRatio = 0;
    int64_t hetCount = 0, homvarCount = 0;

    void add(const SampleCallCounts& o);
    void finalize();
};

// Genotype of one sample column.
enum GenotypeCode : int { GT_NO_CALL = 0, GT_HOM_REF = 1, GT_HOM_VAR = 2, GT_HET = 3 };

// Allele-class bits of classifyEvent.
enum : int { CLASS_SNP = 1, CLASS_INDEL = 2, CLASS_MNP = 4, CLASS_SYMBOLIC = 8 };

// The ALT column split at ',' (empty pieces kept) into alts; returns the allele-class mask.
int classifyEvent(const VCFCache::Event& ev, std::vector<std::string>& alts);
// One code per sample column (one no-call when there is none). Haploid calls count: "1" is
// homozygous variant, "0" homozygous reference.
std::vector<int> parseGenotypes(const VCFCache::Event& ev);
// The AD values of each sample column, empty when the column has none.
std::vector<std::vector<int32_t>> parseAlleleDepths(const VCFCache::Event& ev);

class Callsurvey : public Algo {
public:
    class Engine;
    class Result : public Algo::Result {
    public:
        CallCounts counts;
        std::vector<SampleCallCounts> samples;
    };

    Callsurvey(AlgoContext* ctx, int argc, char** argv);
    ~Callsurvey() override;

    void open() override;
    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;

    // The two table texts (title lines and rows, after the command-line line) of finalized counts.
    static std::string summaryTable(const CallCounts& summary);
    static std::string detailTable(const std::vector<std::string>& names, const std::vector<SampleCallCounts>& samples);

    std::string vcfPath, dbsnpPath, outputPrefix;
    CallCounts summary;
    std::unique_ptr<VCFCache> inputVcf, dbsnpVcf;
    std::vector<SampleCallCounts> samples;
    std::vector<std::string> sampleNames;
    std::string summaryPath, detailPath;
    StagedFile summaryFile, detailFile;
};

class Callsurvey::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Callsurvey* algo);

    void start() override;
    void step(Locus start, Locus end) override;
    std::unique_ptr<Algo::Result> stop() override;

    struct DbsnpMatch {
        bool snp = false, indel = false;
    };
    // Whether dbSNP (its records of the window, in file order) holds a SNP at the record's position
    // or an indel at or over it.
    static DbsnpMatch matchDbsnp(const VCFCache::Event& ev, const std::vector<const VCFCache::Event*>& dbsnp);
    // Counts one input record into the site counts and the sample counts (one per header sample;
    // columns beyond them are ignored).
    static void processSite(const VCFCache::Event& ev, DbsnpMatch match, CallCounts& site,
                            std::vector<SampleCallCounts>& samples);

private:
    Callsurvey* owner;
    std::unique_ptr<VCFCache> inputVcf, dbsnpVcf;
    CallCounts counts;
    std::vector<SampleCallCounts> samples;
    std::vector<const VCFCache::Event*> inputEvents, dbsnpEvents;
};
