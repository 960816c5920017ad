// Copylane: reads in, reads out. Every read the run's read source delivers (after the driver's read
// filters and the algo's flag mask) is written into one coordinate-sorted BAM file with its index:
// each engine writes its shard's reads into a part, and the merge thread appends the parts in
// genome order, the unmapped reads last. The output header is the merged input header plus the
// system's own @PG line.
//
// CopylaneAlgo is also the base of the read-rewriting algos: they keep its open, accumulate and
// close, its engine's start, processUnmapped and stop, and replace the per-read hook writeRead.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "algo/algo.h"
#include "base/options.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/bam_writer.h"
#include "readdata/bam/parallel_bam_writer.h"

class CopylaneAlgo : public Algo {
public:
    class Engine;
    class Result;

    // argv[0] is the algo name; options, then the output file.
    CopylaneAlgo(AlgoContext* ctx, int argc, char** argv);
    ~CopylaneAlgo() override;

    void open() override;
    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;
    bool skipsUnmapped() override { return false; }
    void report(JobInfo& info) override;
    // The CL value of the @PG line: the run's command line without its --shard options, then
    // " --algo" and the segment; in a sharded run the output name is replaced by
    // MORVATEL_SHARDED_BAM_OUTPUT.
    virtual void setCommandLine(int argc, char** argv);

    const std::string& commandLine() const { return cmdline; }
    const std::string& outputFormat() const { return format; }
    const std::map<std::string, std::string>& writerOptions() const { return writerOpts; }
    int readFlagMask() const { return flagMask; }

protected:
    // For derived algos: no option parsing, no command line, traversal mode only.
    CopylaneAlgo(AlgoContext* ctx, const char* name);
    // Adds `output` and its index (beside it, or where output_index_file= of the writer options
    // puts it) to the algo's outputs.
    void declareBamOutput();
    // The writer options every BAM-writing algo shares (bam_compression, output_format,
    // cram_write_options), for its OptionSet.
    static const OptionCollection<CopylaneAlgo>& bamWriterOptions();

    HeaderPtr header;  // built by open, freed by close
    std::string cmdline;
    std::string output;
    std::string format;
    std::map<std::string, std::string> writerOpts;
    std::unique_ptr<ParallelCopylane> writer;
    int flagMask = 0;
};

class CopylaneAlgo::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, CopylaneAlgo* algo) : Algo::Engine(ctx, algo) {}
    ~Engine() override = default;

    void start() override;
    void step(Locus from, Locus to) override;
    void processUnmapped() override;
    std::unique_ptr<Algo::Result> stop() override;
    // The per-read hook: writes the record into the shard's part.
    virtual void writeRead(const bam1_t* rec);

    std::unique_ptr<Copylane> part;  // null when the algo has no output
};

// One shard's part: its file and index data.
class CopylaneAlgo::Result : public Algo::Result, public ParallelCopylane::Result {};
