#pragma once
// The read-metrics framework: an algo describes its statistics as accumulators (ReadMetrics) made
// by factories (ReadMetricsFactory); ReadMetricsAlgo does the rest.
//
//   construction (main thread): the derived constructor fills `factories`, makes one run total
//                 per factory and opens the table file (metrics_file.h).
//   per shard (a walker's engine): start makes one fresh accumulator per factory; step feeds it
//                 every read that starts in the window (counted once across windows, shards and
//                 regions) with the reference bases under the reads; stop hands the accumulators
//                 over in a Result.
//   accumulate (merge thread only): result i is merged into total i. Accumulators only add counts,
//                 so the totals do not depend on the merge order.
//   close (one pool task, after the last merge): finalize each total and write its tables, each
//                 as title line, data lines and one empty line; then close the file.
// Element i of the totals, of an engine's accumulators and of a result's accumulators are always
// made by factory i, which is what merge relies on. Factories are only read after construction, so
// engines share them without locks.
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "base/temp_files.h"

class BAMRead;
class Read;

// Accumulator of one metric kind.
class ReadMetrics {
public:
    virtual ~ReadMetrics() = default;
    // Counts one read. ref holds the reference bases of [refStart, refStart + ref.size()) on the
    // read's contig; bases past the contig's end are not in it.
    virtual void handleRead(const BAMRead* read, const std::string& ref, Locus refStart) = 0;
    // As handleRead, with the read's mate when both were fetched in the same window and overlap,
    // else null. Accumulators that do not need the mate keep this forwarder.
    virtual void handleReadWithMate(const BAMRead* read, const BAMRead* mate, const std::string& ref,
                                    Locus refStart) {
        (void)mate;
        handleRead(read, ref, refStart);
    }
    // Whether this accumulator looks at the mate handleReadWithMate gets. The engine pairs the
    // reads of a window only when one of its accumulators does: pairing costs a name lookup per read.
    virtual bool usesMate() const { return false; }
    // Adds another accumulator of the same class (std::bad_cast otherwise).
    virtual void merge(const ReadMetrics& other) = 0;
    virtual void reset() = 0;
    // Derived values (fractions, medians) from the counts; called once before the tables are taken.
    virtual void finalize() {}
    virtual int numTables() const = 0;
    // One title line per table.
    virtual void getTitles(std::vector<std::string>& titles) = 0;
    // One list of data lines per table.
    virtual void getLines(std::vector<std::vector<std::string>>& lines) = 0;
    virtual long getReadCount() const = 0;
};

class ReadMetricsFactory {
public:
    virtual ~ReadMetricsFactory() = default;
    // A new, empty accumulator bound to this factory's settings. Only reads the settings, so
    // several workers may call it at once.
    virtual std::unique_ptr<ReadMetrics> create() const = 0;
};

class ReadMetricsAlgo : public Algo {
public:
    class Engine;
    class Result;

    ReadMetricsAlgo(AlgoContext* ctx, const char* name);
    ~ReadMetricsAlgo() override;

    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;
    bool skipsUnmapped() override { return false; }
    // Merges one shard's accumulators into the totals; accumulate calls it.
    virtual void mergeMetrics(Algo::Result& result);

    StagedFile output;  // the table file
    std::vector<std::unique_ptr<ReadMetrics>> metrics;             // run totals, element i from factory i
    std::vector<std::unique_ptr<ReadMetricsFactory>> factories;    // output order
    int readFlagMask = 0;

protected:
    // Constructor tail shared by every read-metrics algo: checks the words left after the options
    // and the run's inputs, opens the table file with its command-line line and makes one total
    // per factory (fill `factories` first). `optionEnd` is the index of the first word after the
    // options.
    void finishSetUp(int argc, char** argv, int optionEnd, const std::string& cmdline);
    // Option parsing of the metrics algos that have no options of their own. In help mode prints the
    // usage (`usageTail`: the line after the driver options, %s the algo name) and returns false;
    // otherwise refuses any option and returns true with the table's command line in `cmdline`
    // and the index of the first word after the options in `optionEnd`.
    bool parseNoOptions(int argc, char** argv, const char* usageTail, std::string& cmdline, int& optionEnd);
};

class ReadMetricsAlgo::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, ReadMetricsAlgo* algo) : Algo::Engine(ctx, algo), factories(&algo->factories) {}

    void start() override;
    void step(Locus from, Locus to) override;
    void processUnmapped() override;
    std::unique_ptr<Algo::Result> stop() override;
    // Feeds reads to every accumulator with the reference bases of [from, end) of the shard's
    // contig; `to` is the window's end. Called for every window, also one without reads (end is
    // then 0), and for every batch of unmapped reads with from 0, to 1, end 1.
    virtual void processReads(std::list<Read*>& reads, Locus from, Locus to, Locus end);

    std::vector<std::unique_ptr<ReadMetrics>> metrics;
    std::map<const Read*, const Read*> mates;
    bool pairMates = false;  // some accumulator uses the mate
    const std::vector<std::unique_ptr<ReadMetricsFactory>>* factories;

private:
    std::string ref;  // reused window buffer
};

class ReadMetricsAlgo::Result : public Algo::Result {
public:
    std::vector<std::unique_ptr<ReadMetrics>> metrics;
};

// The counting start of the window [from, ...) of the context's shard: reads starting before it
// were (or will be) counted elsewhere. It is `from`, except in the first window of a region, where
// it is 0, or the previous region's end when that region lies on the same contig.
Locus countingStart(const AlgoContext& ctx, Locus from);

// The reference bases of [from, end) of the shard's contig into ref (shorter when the contig ends
// before `end`). A failed fetch throws std::runtime_error naming the contig.
void fetchReference(AlgoContext& ctx, Locus from, Locus end, std::string& ref);
