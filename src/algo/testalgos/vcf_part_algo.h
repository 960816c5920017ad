// The skeleton of the hidden test algos that write one VCF through per-shard parts: every engine
// writes its shard's records, without header, into a part file of its own through a shard
// writer; the algo appends the parts to the output in genome order (merge thread) and finishes
// the output and its index in close. A subclass hands the arguments its options do not take to
// takeArgument and calls requireOutput in its constructor, writes the header (openWriter) in its
// open, and writes its lines in its engine's step (writeLine, then checkWritten).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "algo/algo.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_writer.h"

class VcfPartAlgo : public Algo {
public:
    // One shard's part file, removed when the result goes.
    class Result : public Algo::Result {
    public:
        ~Result() override;
        VCFWriter::Result part;
        std::string path;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(AlgoContext* ctx, VcfPartAlgo* owner) : Algo::Engine(ctx, owner), owner(owner) {}
        // Opens the shard's part on the shard's contig.
        void start() override;
        std::unique_ptr<Algo::Result> stop() override;

    protected:
        // Appends one record line (with its line end) covering [start, end).
        void writeLine(const std::string& line, uint32_t start, uint32_t end);
        // Throws std::runtime_error naming the part when a write failed.
        void checkWritten() const;

        VcfPartAlgo* owner;

    private:
        std::unique_ptr<VCFWriter> writer;
        std::unique_ptr<Result> result;
    };

    using Algo::Algo;

    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> r) override;
    void close() override;
    void report(JobInfo& info) override;

    // Characters of the file name's compression suffix (".vcf.gz" 7, ".gz" 3, else 0).
    static int suffixLength(const std::string& f);

protected:
    // An argument none of the subclass's options took: the output name (once); anything that
    // looks like an option, or a second name, is refused.
    void takeArgument(const char* arg);
    // Refuses a run without output; the output and its index (.tbi, or .idx for plain text)
    // become the algo's declared outputs.
    void requireOutput();
    // Opens the output and writes the header.
    void openWriter(VCFHeader& header);

    std::string output;
    std::unique_ptr<VCFWriter> writer;
};
