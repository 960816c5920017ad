// Dosecall: the tumour/normal allelic copy-number caller, second stage after a CNV calling run.
// Inputs: the tumour's tangent-normalised copy ratios (--tan_normal, "<cnv output>.tn.tsv") and
// segment table (--cnv), the targets (--interval), and either the tumour and normal BAMs or, with
// no BAM, the tumour's het pileup (--tumor_het).
// With BAMs each engine counts bases of both samples at every target position of its windows and
// keeps the positions where the normal is heterozygous (binomial test); accumulate gathers the
// sites in genome order and close writes them to "<output>_normal.het" and "<output>_tumor.het".
// close then merges the neutral CNV segments, segments the tumour's het sites by allele fraction
// (AllelicFraction), joins both segmentations into joint segments (segment_merge), fits the joint
// copy-ratio and allele-fraction model (ACNVModeller), merges similar neighbours between refits,
// and writes "<output>.seg", ".af.param" and ".cr.param".
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/cnv/allelic_fraction.h"
#include "algo/cnv/cnv_matrix.h"
#include "algo/cnv/mt_random.h"
#include "algo/cnv/segments.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/reference/interval_list.h"

class Read;

class Dosecall : public Algo {
public:
    class Engine;
    class Result;

    Dosecall(AlgoContext* ctx, int argc, char** argv);
    ~Dosecall() override;

    void open() override;
    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;
    void printSettings(FILE* out) const;

    // The het test of one position's counts (A, C, G, T, N) with reference base `ref`: (reference
    // count, alternate count), (0, 0) for no site. With `binomial` (the normal) a position whose
    // minor allele is too rare for a het under a fair coin (2 P(X <= minor) <= pThresh) is none.
    static std::pair<int, int> hetTest(const std::array<int, 5>& counts, char ref, bool binomial, int minRawReads,
                                       double pThresh);
    // Count slot of a base letter: A 0, C 1, G 2, T 3, anything else 4 (N).
    static int baseSlot(char base);

    const std::vector<HetCount>& normalSites() const { return normalHets; }
    const std::vector<HetCount>& tumorSites() const { return tumorHets; }

private:
    void checkSettings(int argc, char** argv, int optionEnd);
    void orderTargets();
    void writeHetFile(const std::string& path, const std::vector<HetCount>& list, bool header, const char* which) const;
    void progress(const char* what) const;

    friend class Engine;

    std::string outputPath;
    std::string tumorHetPath;
    std::map<std::string, std::vector<NamedInterval>> targetMap;
    std::vector<NamedInterval*> orderedTargets;
    int readFlagMask = BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL | BAM_FDUP | BAM_FSUPPLEMENTARY;
    static constexpr int kLockedFlagBits = BAM_FUNMAP | BAM_FQCFAIL;
    bool noBamInput = false;
    std::string tumorSample, normalSample;
    // Role of each sample of the merged header (by its sampleIndex): 0 none, 1 normal, 2 tumour.
    std::vector<uint8_t> roleOfHeaderSample;
    std::vector<HetCount> normalHets, tumorHets;
    int minMapQual = 30;
    int minBaseQual = 20;
    int minRawReads = 15;
    double pThresh = 0.05;
    std::unique_ptr<TargetWeightMatrix> tangentNormals;
    std::vector<double> tumorSignal;
    std::unique_ptr<Segments> cnvSegments;
    std::string cnvPath;
    bool noMergeNeutral = false;
    int maxSnpIterations = 25;
    int minSnpWidth = 3;
    AllelicFraction allelicFraction;
    int copyRatioSamples = 100;
    int copyRatioBurnIn = 50;
    int alleleFractionSamples = 200;
    int alleleFractionBurnIn = 100;
    double copyRatioThreshold = 2.0;
    double alleleFractionThreshold = 2.0;
    int mergeIterations = 2;
    int refitPeriod = 1;
    // The `debug` option: settings echo, close's messages and the segmentation's debug files, of
    // this object only.
    int debugLevel = 0;
    // The SNP segmentation's generator, of this object alone.
    MTRandom segmentationRandom{25};
    double startSeconds = 0;
};

class Dosecall::Result : public Algo::Result {
public:
    std::vector<HetCount> tumorSites;
    std::vector<HetCount> normalSites;
    long size() const override {
        return 1024 + static_cast<long>((tumorSites.size() + normalSites.size()) * sizeof(HetCount));
    }
};

class Dosecall::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Dosecall* algo);
    void start() override;
    void step(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> stop() override;

private:
    // Marks the window positions inside targets; false when none is.
    bool markTargets(const std::vector<NamedInterval>& list, Locus from, int length);
    void countRead(Read* read, Locus from, int length);

    Dosecall* owner;
    std::vector<char> refBases;
    size_t targetCursor = 0;
    std::string currentContig;
    std::vector<uint8_t> marked;
    std::vector<std::array<int, 5>> tumorCounts, normalCounts;
    std::vector<HetCount> normalSites, tumorSites;
};
