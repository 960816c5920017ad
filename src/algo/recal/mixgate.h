#pragma once
// Mixgate: applies a finished recalibration (Mixtrain's recal VCF and tranches file) to a call set.
//
//   construction (main thread): options, the model specifications and their checks.
//   open (init phase): each model's tranches and recal reader, the output header (the input's
//                header with the models' FILTER bands, the recal files' INFO definitions and the
//                command lines merged in), the input reader the engines copy.
//   per shard (a walker's Engine): every input record that starts in a window is joined to its
//                recal record(s) by position and END, given the recal INFO and a FILTER chosen
//                from the VQSLOD, and written to the shard's part.
//   accumulate (merge thread only): the parts appended in genome order.
//   close (done phase): the output finished with its index.
//
//   driver -r ref.fa --algo Mixgate --vcf calls.vcf.gz --recal recal.vcf.gz
//          --tranches_file t.txt --sensitivity 99 out.vcf.gz
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/recal/tranche.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_writer.h"

class IOHandle;
struct ParsedRecord;

// One recalibration model to apply: one variant type's recal VCF with its tranches or cut-off.
class VqsrModel {
public:
    VqsrModel() = default;
    VqsrModel(const VqsrModel&) = delete;
    VqsrModel& operator=(const VqsrModel&) = delete;

    // Tranche mode (sensitivity given) or cut-off mode (VQSLOD 0 when neither is given); the
    // tranches at or above the sensitivity; the recal reader. False for a model that sets both
    // sensitivity and cut-off (the message printed). A tranche-mode model left without tranches
    // throws std::invalid_argument naming the file and the sensitivity: every record would pass.
    bool prepare(const std::string& algo);
    bool trancheMode() const { return sensitivity >= 0; }
    // A copy for one engine, with its own recal reader sharing this one's index.
    std::unique_ptr<VqsrModel> cloneForEngine() const;
    // The recal records of [from, to) on contig.
    void loadShard(const char* contig, Locus from, Locus to);
    // Recal values and FILTER for the records of one window this model applies to, in file order.
    // The records at one position and END are paired in order with the recal records there (END
    // equal, VQSLOD present): records split from one multiallelic site each get their own row.
    // Where the two numbers differ no record of the group gets a value; returns how many.
    // Records without a recal record there and without a VQSLOD of their own pass unfiltered;
    // they are counted in `lacking`.
    int64_t apply(const std::vector<ParsedRecord*>& records);
    // std::invalid_argument when the recal file's header declares no VQSLOD INFO field.
    void checkRecalHeader(const std::string& algo) const;

    std::string name = "recal_mode";
    std::map<std::string, std::string> params;
    int var_type = 1;  // bit set: 1 SNP, 2 INDEL, 3 BOTH
    std::string recal;
    std::string tranches_file;
    std::vector<std::unique_ptr<Tranche>> tranches;  // descending target (ascending minVQSLod)
    std::unique_ptr<VCFCache> recalCache;
    double sensitivity = -1.7976931348623157e308;
    double vqslod_cutoff = -1.7976931348623157e308;
    std::vector<const VCFCache::Event*> events;   // engine copies: the recal records of the window
    std::multimap<Locus, uint32_t> eventsByPos;   // position -> index in events, file order kept
    int64_t lacking = 0;                          // engine copies: records apply found no recal record for
};

// "SNP" 1, "INDEL" 2, "BOTH" 3 (any case); 0 for anything else.
int parseVarType(const std::string& text);

// Checks one specification's key/value pairs into model (messages on standard error, each with the
// model's name first; every problem is printed). False when any pair failed or a key is missing.
bool parseModelSpec(VqsrModel& model, const std::map<std::string, std::string>& params);

// The ID of a header line "##KEY=<...,ID=x,...>" (commas inside double quotes do not split); ""
// when there is none.
std::string headerLineId(const char* line);

// The FILTER value for a VQSLOD under the model: PASS at or above the last tranche's minVQSLod,
// else the band it falls in, else the first tranche's name with "+" (also for NaN); in cut-off
// mode LOW_VQSLOD below the cut-off, else PASS.
std::string chooseFilter(const VqsrModel& model, double vqslod);

// One input record taken apart for filtering.
struct ParsedRecord {
    int alleleClass = 0;  // classifyVcfAlleles: 1 SNP, 2 INDEL, 4 MNP or-ed
    const VCFCache::Event* event = nullptr;
    std::vector<std::string> filters;
    std::map<std::string, std::string> info;  // an INFO "." is empty

    void parse(const VCFCache::Event* e);
    // Replaces a missing or passing FILTER, else appends the name unless it is there.
    void addFilter(const std::string& name);
    // The variant class a model must cover: 2 INDEL when any allele is an indel, else 1 SNP.
    int variantClass() const { return (alleleClass & 2) ? 2 : 1; }
    // The record's line: FILTER and INFO as they are now (INFO keys in byte order), every other
    // column as read; appended to out with its line end.
    void format(std::string& out) const;
};

// The input line as read, columns joined by tabs, with its line end.
void formatEventLine(const VCFCache::Event& e, std::string& out);

class Mixgate : public Algo {
public:
    class Engine;
    class Result;

    // What the options give, before the checks.
    struct Settings {
        std::string inputVcf;
        std::vector<std::string> specs;            // --vqsr_model values, in order
        std::map<std::string, std::string> single;  // --var_type, --recal, ... (last value counts)
        std::set<std::string> ignoredFilters;
    };

    Mixgate(AlgoContext* ctx, int argc, char** argv);
    ~Mixgate() override;

    void open() override;
    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;
    void report(JobInfo& info) override;

    // Writes this run's "##MorvatelCommandLine.Mixgate" line to the output.
    void writeCommandLineHeader();

    Settings settings;
    std::vector<std::unique_ptr<VqsrModel>> models;
    std::string outputPath;
    std::string commandLine;  // quoted, as the header carries it
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;

private:
    void buildModels();
    void writeHeader();
    void checkWritten(const char* what);

    std::unique_ptr<VCFWriter> writer;
    std::unique_ptr<VCFCache> inputCache;
    // Records that share position and END with a different number of recal records than the model
    // applies to there: no VQSLOD is given to them rather than another record's.
    int64_t unpaired = 0;
    // Per model: records of its type that its recal file has no record for (warned once at close).
    std::vector<int64_t> missing;
};

class Mixgate::Result : public Algo::Result {
public:
    ~Result() override;
    std::string part;
    VCFWriter::Result writerResult;
    int64_t unpaired = 0;
    std::vector<int64_t> missing;  // per model, as Mixgate::missing
};

class Mixgate::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Mixgate* owner);

    void start() override;
    void step(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> stop() override;

private:
    Mixgate* owner;
    std::unique_ptr<VCFWriter> shardWriter;
    std::unique_ptr<VCFCache> inputCache;
    std::vector<const VCFCache::Event*> window;
    std::vector<std::unique_ptr<VqsrModel>> models;
    std::vector<ParsedRecord> parsed;
    std::unique_ptr<Result> result;
    std::string line;
};
