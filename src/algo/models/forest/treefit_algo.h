// Treefit (hidden): trains the random-forest model that Treefilter applies. One JSON parameter
// file names pairs of VCFs (a truth set and a call set of one sample), the feature expressions,
// the forest settings and the model file to write:
//   {"TruthVCF":"t1.vcf.gz,t2.vcf.gz","InputVCF":"c1.vcf.gz,c2.vcf.gz","Model_Params_File":"rf.model",
//    "Features":"QUAL,DP,AD<0>[1]","Tuning_Info":"tuning.txt","Preset_Params":{"max_depth":15}}
// Engines turn every call line into a row of feature values, labelled 1 when the pair's truth set
// holds the same variant; at close one forest per variant type (SNP, INDEL) is trained as K
// one-tree forests on the pool, each with its own seed, joined, and given the cutoff that best
// separates the validation rows; then the sealed model file is written. With one worker each type
// is one forest of K trees trained from the first seed, with no progress lines: its model file
// differs from a many-worker run's (which is the same at any count of several workers).
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/models/forest/forest_library.h"
#include "algo/models/forest/tree_models.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"

class TreefitAlgo : public Algo {
public:
    class Result : public Algo::Result {
    public:
        std::unique_ptr<VariantModel::Result> modelResult;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(AlgoContext* ctx, TreefitAlgo* owner);
        void start() override;
        void step(Locus from, Locus to) override;
        std::unique_ptr<Algo::Result> stop() override;

    private:
        struct Tagged {
            int tag;
            const VCFCache::Event* event;
        };
        std::vector<std::unique_ptr<VCFCache>> truthCopies, inputCopies;
        std::unique_ptr<VariantModel> model;
        std::vector<const VCFCache::Event*> events;
        std::vector<Tagged> tagged;
    };

    struct TrainedForest {
        std::unique_ptr<Forest> forest;
        std::string text;  // the forest's YAML under "my_model"
        float cutoff = 0;
        std::string modelType;
    };

    TreefitAlgo(AlgoContext* ctx, int argc, char** argv);
    ~TreefitAlgo() override;

    void open() override;
    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;

    // Trains type t's forest from the model's rows and chooses its cutoff.
    void buildModel(int t);
    void saveModel();

    std::string paramFile;
    int seed = 2046;
    std::vector<std::string> truthFiles, inputFiles;
    std::string modelFile;
    std::string tuningFile;
    bool tuningEnabled = false;
    std::vector<std::string> snpFeatures, indelFeatures;
    ForestParams params;
    bool useSurrogates = true;  // asked for; OpenCV 4 trains random trees without surrogates
    int nactiveVars = -1;       // below 1: ceil(sqrt(features))
    int maxTrees = 100;
    float trainingPercentage = 1.0f;
    std::vector<uint32_t> treeSeeds;
    std::vector<TrainedForest> forests;

private:
    void readParameters();
    // The K = maxTrees one-tree forests of one set, tree k seeded with seeds[k], trained on the
    // pool of several workers; their texts in tree order.
    std::vector<std::string> trainTrees(const ForestParams& fp, const ForestTrainingSet& set, const uint32_t* seeds);
    // Scores count consecutive rows of X with forest f against their labels; one performance
    // value per candidate into perf, tuning lines.
    void evaluateCutoffs(const Forest& f, const float* X, const int* labels, size_t count,
                         const std::vector<float>& candidates, std::vector<float>& perf);
    void tuning(const std::string& text);

    std::vector<std::unique_ptr<VCFCache>> truthCaches, inputCaches;
    std::vector<std::unique_ptr<VCFHeader>> headers;
    ModelInputs sources;
    std::unique_ptr<Treefit> model;
    std::ofstream tuningStream;  // writes tuningTemp, published as tuningFile at the end
    std::string tuningTemp;
    std::atomic<int> treesDone{0};
};

// OpenCV's multiply-with-carry generator seeded with `seed` (sign-extended; 0 gives 2^32 - 1):
// its first n 32-bit values.
std::vector<uint32_t> drawTreeSeeds(int seed, size_t n);
// Shuffles with the C library's rand(): for i from 1 up, swap i with rand() % (i + 1).
void shuffleWithRand(std::vector<int>& list);

// The division of the shuffled rows by Training_Percentage tp.
struct RowSplit {
    std::vector<int> train, validate, test;
};
RowSplit splitRows(const std::vector<int>& shuffled, float tp);
// A training list rebalanced when the positive fraction p of all rows is below 0.2 or above 0.8:
// the larger class (shuffled) is cut to twice the smaller one and comes first. False when p is
// within bounds (train unchanged).
bool rebalance(std::vector<int>& train, const std::vector<int>& labels, float p);
// The 49 cutoffs tried: 0.02 and steps of 0.02 in single precision while at most 0.98.
std::vector<float> cutoffCandidates();
// The candidate of greatest performance above 0 (the lower one on ties); 0 when none.
float chooseCutoff(const std::vector<float>& candidates, const std::vector<float>& perf);
