// Treefilter: applies a trained random-forest model to every record of an indexed VCF and writes
// it again with INFO ML_PROB (the forest's score) and FILTER MLrejected on records whose score is
// not above their type's cutoff (PASS otherwise, when no other filter is set). Engines score and
// write each shard into a part of their own; the merge thread appends the parts in genome order.
//
//   driver -r ref.fa --algo Treefilter --vcf calls.vcf.gz --model rf.model out.vcf.gz
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/models/forest/tree_models.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_writer.h"

class TreefilterAlgo : public Algo {
public:
    class Result : public Algo::Result {
    public:
        ~Result() override;
        std::string part;
        VCFWriter::Result writerResult;
        std::unique_ptr<VariantModel::Result> modelResult;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(AlgoContext* ctx, TreefilterAlgo* owner);
        void start() override;
        void step(Locus from, Locus to) override;
        std::unique_ptr<Algo::Result> stop() override;

    private:
        TreefilterAlgo* owner;
        VCFCache input;
        std::unique_ptr<VariantModel> model;
        std::unique_ptr<VCFWriter> writer;
        std::unique_ptr<Result> result;
        std::vector<const VCFCache::Event*> events;
        std::vector<const VCFCache::Event*> scored;  // the window's own records
        std::vector<float> probs;
        std::vector<uint8_t> passes;
        std::string line;
    };

    TreefilterAlgo(AlgoContext* ctx, int argc, char** argv);
    ~TreefilterAlgo() override;

    void open() override;
    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;
    void report(JobInfo& info) override;

    std::string vcf;
    std::string output;
    std::string modelPath;

private:
    std::unique_ptr<VCFCache> input;
    std::unique_ptr<VCFHeader> inputHeader;
    ModelInputs inputList;
    std::unique_ptr<Treefilter> model;
    std::unique_ptr<VCFWriter> writer;
    std::string commandLine;
    int64_t leftOut = 0;  // records outside the interval list, not written
};

// The output line of one scored input line: every column as read, FILTER and INFO as the model
// decided (an earlier ML_PROB and MLrejected replaced), with its line end.
void formatScoredLine(const VCFCache::Event& line, const VCFRecord& scored, std::string& out);
// The same from a score: ML_PROB written with two decimals, MLrejected when rejected.
void formatScoredLine(const VCFCache::Event& line, float prob, bool rejected, std::string& out);
void formatScoredLine(const VCFCache::Event& line, std::string_view prob, bool rejected, std::string& out);
