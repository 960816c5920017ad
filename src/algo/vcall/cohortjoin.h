// Cohortjoin: joint genotyping of many gVCF files (one or more samples each) into one
// multi-sample VCF, without reading any alignment.
//
// The algo (init phase, one pool task) opens every input in contiguous slices on the pool, checks
// that each is a gVCF whose contigs fit the reference, merges the slice headers in input order
// into the output header (sample columns in input order, then column order) and notes every
// sample's ploidy from the GT of its input's first record. Each walker's Engine then reads the
// records of all inputs over its windows through per-thread reader copies, chooses per position
// and input one record (the one starting there, else the one covering it), builds the site's REF
// and merged ALTs (cohortjoin_merge.h maps every input onto them), calls the site with the shared
// allele-count model and writes it through the VariantCallAlgo output road.
//
// A deletion called near a shard's end covers positions of the next shard, where it decides
// whether a "*" allele stays. Every shard writes only its own positions; instead the next shard
// first replays the deletion-carrying sites just before its start, writing
// nothing, so that its list of called deletions is the one a single pass would have.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcalgo.h"
#include "algo/vcall/cohortjoin_merge.h"

class Cohortjoin : public VariantCallAlgo {
public:
    class Engine;
    using Param = CohortjoinParam;

    Cohortjoin(AlgoContext* ctx, int argc, char** argv);
    ~Cohortjoin() override;

    void open() override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;
    void report(JobInfo& info) override;

    // Opens every input, checks and merges the headers into header (init phase).
    void mergeVCFHeaders();
    // Prints the one warning an input gets for values that do not fit its records (the first
    // time only, whichever engine meets it).
    void warnMisfit(size_t input, const char* contig, long pos);
    // Prints the one warning an input gets for a record whose REF differs from the reference's
    // bases there (the first time only, whichever engine meets it).
    void warnReferenceBases(size_t input, const char* contig, long pos, const std::string& ref,
                            const std::string& reference);

    Param param;
    std::vector<std::string> inputPaths;
    std::vector<std::vector<int>> sampleMaps;
    std::vector<std::unique_ptr<VCFCache>> readers;
    std::vector<int> ploidies;

private:
    std::unique_ptr<std::atomic<bool>[]> misfitWarned;
    std::unique_ptr<std::atomic<bool>[]> referenceWarned;
};

// Opens the inputs [first, last) into readers, merges their headers into header (their samples
// become new columns), fills their sample maps and records their samples' ploidies (ploidy list
// indexed by header column). Throws std::invalid_argument naming the input it cannot use.
void loadInputHeaders(const std::vector<std::string>& paths, size_t first, size_t last, const GenomeIndex::Param& param,
                      std::vector<std::unique_ptr<VCFCache>>& readers, VCFHeader& header,
                      std::vector<std::vector<int>>& sampleMaps, std::vector<int>& ploidies,
                      const std::vector<Contig>& refContigs, const std::map<std::string, int>& refIndex);

class Cohortjoin::Engine : public VariantCallAlgo::Engine {
public:
    Engine(AlgoContext* ctx, Cohortjoin* algo);
    ~Engine() override;

    void start() override;
    void step(Locus start, Locus end) override;
    std::unique_ptr<Algo::Result> stop() override;

    // The allele-count call of a site; keeps the list of called deletions. > 0: ALTs kept; -1: a
    // reference site to write (confident or all mode); 0: nothing to write.
    int callAlleles(int pos, const Allele& ref, std::vector<Allele>& alts, const std::vector<GenotypeLikelihoods>& gls,
                    double* qual, bool sameLength);

    struct Deletion {
        const char* contig;
        uint32_t start, end;
    };
    std::list<Deletion> deletions;

private:
    // Positions [start, end): builds and calls the sites; with replay only the calls are made
    // (for the list of deletions), nothing is written.
    void process(Locus start, Locus end, bool replay);
    // Builds the site at p from the chosen records; false when p is skipped.
    bool buildSite(Locus p);
    void checkReferenceBases(size_t input, Locus p, const cohortjoin::Event& ev);
    void outputSite(Locus p, int n, double qual);

    Cohortjoin* cj;
    std::vector<std::vector<int>> sampleMaps;
    const Param* param;
    std::vector<std::vector<int>> alleleMaps;
    std::vector<std::unique_ptr<VCFCache>> readers;
    const std::vector<int>* ploidies;
    std::vector<Allele> mergedAlts;
    std::vector<GenotypeLikelihoods> gls;
    std::vector<GenotypeAttr> attrs;
    std::vector<char> extension;

    // Working records of the current window and site.
    std::vector<std::vector<const VCFCache::Event*>> windowEvents;
    std::vector<size_t> firstLive;
    std::vector<const VCFCache::Event*> chosen;
    std::vector<cohortjoin::Event> events;
    std::vector<std::string> bndTexts;
    std::vector<int> scratch;
    Allele siteRef;
    bool sameLength = false, placeholder = false;
    std::vector<char> refBuffer;
};
