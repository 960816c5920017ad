#pragma once
// The contract between the driver and every analysis algorithm ("algo").
//
// An algo is built once by name from its argument segment through a static TemplateAlgoBuilder,
// opened, asked by every walker thread for one Engine that turns each shard into one Result,
// handed those results back in genome order (accumulate), closed, asked for its report and
// deleted. Calling order and threads:
//   create, skipsUnmapped, report, deletion : main thread
//   open, close                              : pool tasks; opens (closes) of different algos
//                                              may run at the same time
//   createEngine, engine calls, destroyEngine: the walker owning the engine
//   accumulate                               : the merge thread only, one shard at a time

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Locus, Interval, Contig, NO_COOR and Shard.
#include "readdata/reference/locus.h"

class FAHandle;
class ReadCache;
class ReadSieve;
class IntervalList;
class thread_coop;

// Run modes.
enum : int {
    MODE_TRAVERSAL = 0,
    MODE_SHARDED = 1,
    MODE_NON_TRAVERSAL = 2,
    MODE_HELP = 31,
};

// "traversal", "sharded traversal", "non-traversal"; null for any other mode.
const char* runModeName(int mode);

// The run context. The driver's copy is given to every AlgoBuilder::create and lives for the
// whole run; each walker makes its own copy with its own reference copy and read-cache clone and
// sets shard and contig per shard. The driver's copy leaves shard and contig unset.
struct AlgoContext {
    int mode = MODE_TRAVERSAL;
    Shard shard;
    const Contig* contig = nullptr;
    FAHandle* reference = nullptr;      // null without a reference
    ReadCache* reads = nullptr;         // null without inputs
    IntervalList* intervals = nullptr;  // null without --interval
    std::string cmdline;                // the program name and the driver options, each after a blank
    std::string tempdir;                // the run's temporary directory, "" when none
    thread_coop* pool = nullptr;
};

// Figures an algo reports at the end of the run ("output file size" and the like), printed by
// the driver in key order with the values in the order they were added.
using JobInfo = std::map<std::string, std::vector<std::string>>;

// What an output file holds, for refusing a name that says another format.
enum class OutputKind {
    BAM,
    CRAM,
    VCF,   // plain or bgzipped VCF text
    TEXT,  // a table, a list or a plot
};

class Algo {
public:
    class Engine;
    class Result;

    // argv[0] is the algo name. Only traversal is supported until the subclass adds other modes.
    Algo(AlgoContext* ctx, int argc, char** argv);
    virtual ~Algo();
    Algo(const Algo&) = delete;
    Algo& operator=(const Algo&) = delete;

    // Checks that the run mode is supported; overrides call it before their own work.
    virtual void open();
    virtual void close() {}
    // Merges one shard's non-null result; the algo owns the result from here on.
    virtual void accumulate(const Shard* shard, std::unique_ptr<Result> result) = 0;
    virtual std::unique_ptr<Engine> createEngine(AlgoContext* ctx) = 0;
    // Deletes the engine; null is ignored.
    virtual void destroyEngine(Engine* engine);

    // An engine as its walker holds it: dropping the pointer hands the engine to destroyEngine.
    struct EngineDeleter {
        Algo* algo;
        void operator()(Engine* engine) const { algo->destroyEngine(engine); }
    };
    using EnginePtr = std::unique_ptr<Engine, EngineDeleter>;
    EnginePtr makeEngine(AlgoContext* ctx) { return EnginePtr(createEngine(ctx).release(), EngineDeleter{this}); }
    virtual bool skipsUnmapped() { return true; }
    virtual void report(JobInfo& info) { (void)info; }

    // A new, unique, empty file for a temporary or per-shard output named after `file`:
    // "<dir>/<base without suffix>_XXXXXX<suffix>" with `dir` the given directory, or the
    // directory of `file` when `dir` is empty. The file is created exclusively (createUniqueFile)
    // so that no other writer, no existing file of the user and no planted link can ever be
    // written through this name.
    // `slen` is the length of the suffix that stays at the end (".vcf.gz" -> 7); it must be
    // smaller than the length of the base name (std::invalid_argument otherwise). A file that
    // cannot be created throws std::runtime_error, naming `file` when it was to go beside it (the
    // unique name says nothing to the user). The file is registered in TempFiles, so it is
    // removed at the end of the run unless its user publishes or removes it first.
    static std::string tempfile(const std::string& dir, const std::string& file, int slen);

    bool supportsMode(int mode) const;
    void addMode(int mode) { modes |= 1u << mode; }

    AlgoContext* context;
    std::string name;   // the word after --algo
    std::string group;  // copied from the builder after construction; '_' first hides from help
    // Every file this algo publishes under a final name (outputs and their indexes), as its
    // command line gives them; the constructor fills it. The driver refuses the run, before any
    // output is opened, when one of them names an input, the reference, an index or another
    // output of the run. Files are published through commitFile, which in a driver run refuses
    // any name missing here, so a forgotten entry fails the first test that runs the algo.
    std::vector<std::string> outputs;
    // Adds `path` to outputs, with what it holds for checkOutputKinds.
    void declareOutput(const std::string& path, OutputKind kind);
    // Refuses (std::invalid_argument naming the file and the names expected) an output declared
    // with declareOutput whose suffix plainly says another format: reads under ".vcf.gz", a table
    // under ".bam", anything under an index suffix. Names with no suffix we know are taken as
    // given. The driver calls it after refusing outputs that name the run's own files.
    void checkOutputKinds() const;
    // Refuses (std::invalid_argument "<name>: cannot write <path>: <why>") a declared output that
    // cannot be written where its name says: its folder does not exist, is not a folder or is not
    // writable, or the name is a folder itself. Standard output ("-"), remote names and devices or
    // pipes are left to their writers. The driver calls it before any algo is opened, so that such
    // a run ends before any work rather than when the output is written after the whole pass.
    void checkOutputsWritable() const;
    // The same check of one name, for an algo that makes files beside an output while it is built.
    void checkOutputWritable(const std::string& path) const;
    // Every file this algo reads that its own options name (the run's -i inputs, reference and
    // interval files are the driver's), with the indexes read beside them; the constructor fills
    // it. An output of the run that names one of them is refused like one naming an input.
    std::vector<std::string> inputs;
    // An indexed VCF input: the file and both indexes the VCF reader may read beside it (".idx"
    // is taken first when present, whatever the compression).
    void declareVcfInput(const std::string& path) {
        inputs.push_back(path);
        inputs.push_back(path + ".idx");
        inputs.push_back(path + ".tbi");
    }
    uint32_t modes;     // bit m set: run mode m supported

    // The exit status this algo asks of the run, 0 for none. An algo whose outputs are finished
    // but hold no answer (an estimate without data) sets it in close, instead of ending the
    // process: the driver applies the largest status set once every algo has closed and
    // reported, so the other algos of the run finish their outputs.
    int exitStatus() const { return exitStatus_; }
    void setExitStatus(int status) { exitStatus_ = status; }

    // Help mode (31): the constructor prints its usage instead of parsing options.
    bool helpMode() const { return context && context->mode == MODE_HELP; }

private:
    std::vector<std::pair<std::string, OutputKind>> outputKinds;
    int exitStatus_ = 0;
};

class Algo::Result {
public:
    virtual ~Result() = default;
    // Bytes this result holds while it waits for the merge (counts against the scheduler's
    // memory capacity).
    virtual long size() const { return 1024; }
};

class Algo::Engine {
public:
    Engine(AlgoContext* ctx, Algo* algo) : context(ctx), algo(algo) {}
    virtual ~Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // New shard in context->shard; the base asks for exactly the shard's reads.
    virtual void start();
    // Process the window [start, end) of the current shard.
    virtual void step(Locus start, Locus end) = 0;
    // One batch of unmapped reads has been loaded into the read source.
    virtual void processUnmapped() {}
    // End of the shard; null when there is nothing to merge.
    virtual std::unique_ptr<Result> stop() = 0;

    // The per-shard part file of `file`: "_<shard number>" goes before the suffix, then
    // Algo::tempfile makes it a new unique file in the run's temporary directory (or beside
    // `file` without one); a part that cannot be created beside `file` is reported under `file`.
    std::string tempfile(const std::string& file, int slen) const;

    AlgoContext* context;  // the walker's context
    Algo* algo;
    // Reads the engine needs for the current shard: the walker loads up to the largest wanted
    // end of all engines and lets the read source drop reads before the smallest wanted start.
    Locus wantedStart = 0;
    Locus wantedEnd = 0;
    // Records of the current shard the engine will never look at may be left unread (read_sieve.h):
    // the walker asks after start and installs the sieve only when its engine is the walker's
    // only one. Null (the default) wants every record.
    virtual ReadSieve* readSieve() { return nullptr; }
};

// The engine of an algo that does all its work outside the traversal (in open or close): it
// reads nothing and merges nothing.
class IdleEngine : public Algo::Engine {
public:
    using Algo::Engine::Engine;
    void step(Locus, Locus) override {}
    std::unique_ptr<Algo::Result> stop() override { return nullptr; }
};

// Registry entry: one static builder per algo.
class AlgoBuilder {
public:
    virtual ~AlgoBuilder() = default;
    // argv[0] is the algo name, argc counts it. Null: the algo could not be built and the reason
    // has been printed. Exceptions of the algo's constructor pass through.
    virtual std::unique_ptr<Algo> create(AlgoContext* ctx, int argc, char** argv) = 0;
    // False hides the algo from the "Available algos" list.
    virtual bool isListed() const { return true; }
};

// The algo registry, ordered by name. Built on first use, so registrations from static
// initialisers of any translation unit find it ready whatever the link order.
std::map<std::string, AlgoBuilder*>& algoRegistry();
// Sets the registry entry of name, replacing an earlier builder of the same name.
void registerAlgo(const char* name, AlgoBuilder* builder);
// Null when no algo of that name is registered.
AlgoBuilder* findAlgoBuilder(const std::string& name);

template <typename T>
class TemplateAlgoBuilder : public AlgoBuilder {
public:
    TemplateAlgoBuilder(const char* name, const char* group) : group(group ? group : "") {
        registerAlgo(name, this);
    }
    std::unique_ptr<Algo> create(AlgoContext* ctx, int argc, char** argv) override {
        std::unique_ptr<Algo> algo = std::make_unique<T>(ctx, argc, argv);
        algo->group = group;
        return algo;
    }
    bool isListed() const override { return group.empty() || group[0] != '_'; }

    std::string group;
};
