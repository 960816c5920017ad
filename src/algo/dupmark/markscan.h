// Markscan: the first pass of two-pass duplicate marking. For every paired read whose mate lies
// out of reach of the second pass's window (at least pair_start_dist_thr bases away, or on another
// contig), it writes one score-information line at the mate's position (score_info.h). By default
// only reads that share their 5' end, mate contig and strands with a neighbour are written: only
// they can be duplicates. With --fixmate every such read is written, so that Twinmark can repair
// mate fields from the lines.
//
// Each engine buffers its lines in a VcfLineRecordHelper, which writes sorted runs into a part
// file; destroyEngine hands the engine's runs to the algo and close merges them all into the
// sorted, indexed output.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "algo/algo.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/vcf/vcf_merge.h"

class Read;
class VcfLineRecordHelper;

// Buffers the lines of the reads of `reads` that start in [from, to) and pass the selection.
void collectScoreInfo(AlgoContext* ctx, Locus from, Locus to, const std::list<Read*>& reads, int flagMask,
                      int pairStartDistThr, int scoreInfoReduce, VcfLineRecordHelper* lineBuffer, int fixmate);

class Markscan : public Algo {
public:
    class Engine;
    class Result : public Algo::Result {};

    Markscan(AlgoContext* ctx, int argc, char** argv);
    ~Markscan() override;

    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;
    void destroyEngine(Algo::Engine* engine) override;

    int pair_start_dist_thr = 600;
    int readbehind = 0;
    int readahead = 0;
    int score_info_reduce = 1;
    int function = 0;
    int fixmate = 0;
    int flagMask = BAM_FUNMAP | BAM_FMUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY;
    std::string output;

private:
    std::mutex mutex;
    VcfRanges runs;
    // An engine whose last run could not be written: its message ends the run at close.
    std::string engineError;
};

class Markscan::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Markscan* algo);
    ~Engine() override;

    void start() override;
    void step(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> stop() override;
    virtual void collect(Locus from, Locus to, std::list<Read*>& reads);

    std::string output;
    std::unique_ptr<VcfLineRecordHelper> lineBuffer;
    std::list<Read*> reads;
};
