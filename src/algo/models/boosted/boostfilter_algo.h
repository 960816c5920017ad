// Boostfilter: filters the germline calls of Orbisect with two boosted-tree classifiers, one for
// SNP records and one for INDEL records, held as xgboost JSON models in one sealed model file. It
// reads an indexed VCF (no alignments), scores every record with the model of its kind and writes
// it again with INFO ML_PROB (the probability of class 0, reject), FILTER MLrejected on records of
// class 0, and the first sample's genotype set to "0/1" by class 1 and "1/1" by class 2 (with INFO
// AC, AN and AF counted again where that changes the alleles).
//
//   driver -r ref.fa --algo Boostfilter --vcf calls.vcf.gz --model boost.model out.vcf.gz
//
// Per window each engine rereads the window's records with 1000 bases on each side (the
// neighbourhood features look that far) and builds one row per record of the window; every record
// is scored and written by the window holding its start. The rows of many windows are scored
// together, one prediction call per kind, and their records written then in order: a booster
// walks every tree once per block of rows, so that a call per window of two or three rows paid
// the walk through thousands of trees for each of them. A row's prediction does not depend on the
// other rows of its call. Engines write each shard into a part of their own; the merge thread
// appends the parts in genome order. Everything the engines read of the algo is fixed at
// construction, the two boosters included: the engines share them.
//
// The model file is input: its "algo_name" and "algo_param" are never applied here, and each
// model's header is checked at construction (four classes of probabilities over as many columns
// as its column list). Building the boosters from the model texts takes most of a short run (a
// thousand rounds of four classes are 8000 trees), so they are built on the driver's pool from
// open() on, the two kinds at once and beside the first windows' reading; an engine waits for a
// booster only when it first predicts with it. A model that the library refuses fails the run,
// naming the kind, before any record is written.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/models/boosted/boost_encoders.h"
#include "algo/models/boosted/boost_features.h"
#include "algo/models/boosted/xgb_booster.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_writer.h"

class Boostfilter : public Algo {
public:
    class Engine;
    class Result : public Algo::Result {
    public:
        ~Result() override;
        std::string part;
        VCFWriter::Result writerResult;
        int64_t records = 0;  // written to the part
    };

    Boostfilter(AlgoContext* ctx, int argc, char** argv);
    ~Boostfilter() override;

    void open() override;
    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;
    void report(JobInfo& info) override;

    // Reads the model file: the model texts and column lists; returns the model ID.
    std::string loadModel();

    std::string vcf;
    std::string output;
    std::string model;
    std::vector<std::string> snpFeatures, indelFeatures;
    int dbDeclared = 0;

private:
    friend class Engine;
    void checkModelId(const std::string& modelId);
    void checkDiploid();
    void refuseUnreachable();
    void startModelBuilds();

    std::unique_ptr<VCFCache> input;
    std::unique_ptr<VCFHeader> header;  // the input's
    std::unique_ptr<VCFWriter> writer;
    std::string commandLine;
    SnpEncoderSet snpEncoders;
    IndelEncoderSet indelEncoders;
    // Positions in each kind's built feature vector of the model's columns.
    std::vector<int> snpColumns, indelColumns;
    // A kind's model: its text as read, then its booster, shared by the engines: they only
    // predict, which the library allows from several threads at once. The booster is built by
    // `build` on a pool thread; `ready` completes (or holds the failure) when it is there.
    struct KindModel {
        std::string kind;  // "SNP" or "INDEL"
        std::string text;
        size_t columns = 0;
        std::unique_ptr<XgbBooster> booster;
        std::shared_future<void> ready;
        void build(const std::string& algoName);
    };
    // The booster of a kind, waited for (helping the pool meanwhile) until it is built; a failed
    // build throws its failure again.
    const XgbBooster& booster(KindModel& m);
    std::shared_ptr<KindModel> snpModel, indelModel;
    int64_t written = 0;
    int64_t leftOut = 0;  // records outside the interval list
};

class Boostfilter::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Boostfilter* owner);
    ~Engine() override;
    void start() override;
    void step(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> stop() override;

private:
    // One kind's rows of a window and what the booster made of them.
    struct Batch {
        std::vector<double> matrix;
        std::vector<int> classes;
        std::vector<double> rejects;
        size_t rows = 0;
        void clear();
    };
    // A record of a window waiting for its batch's predictions: its line as read (columns
    // NUL-separated) at `offset` in `held`, and its row.
    struct Pending {
        size_t offset;
        VCFCache::Event event;
        bool indel;
        size_t row;
    };
    void collect(Locus from, Locus to);
    void hold(const VCFCache::Event& e, bool indel, size_t row);
    void predict(const XgbBooster& booster, Batch& batch, const std::vector<int>& columns, const char* kind);
    // Scores the held rows and writes their records.
    void flush();

    Boostfilter* owner;
    VCFCache input;
    std::unique_ptr<VCFWriter> writer;
    std::unique_ptr<Result> result;
    std::vector<const VCFCache::Event*> events;
    std::vector<FeatureRecord> records;  // the window's records with their margins, in file order
    std::vector<size_t> recordOf;        // per event: its entry of records, or -1 outside the window's list
    Batch snp, indel;
    std::vector<Pending> pending;
    std::string held;
    VCFRecord copy;
    std::string line;
};
