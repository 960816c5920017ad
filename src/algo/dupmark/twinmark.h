// Twinmark: the second pass of two-pass duplicate marking. It reads the coordinate-sorted reads
// again with the score-information file of Markscan, decides the duplicates window by window
// (markDup), and writes every read with the duplicate flag 0x400 set, or leaves duplicates out
// (--rmdup), or writes only their names (--output_dup_read_name, text or LMDB ".db"). It also
// counts reads per library and writes the duplicate metrics. Further functions: --fun fixmate
// only repairs mate fields from the pairing, --dup_read_name marks the reads of name lists.
//
// Each step fetches its window with readbehind bases behind and readahead bases ahead and
// processes the part the look-ahead leaves behind, so every decision sees the mates and pair ends
// around it. Engines keep their counters, histograms and duplicate names per shard; accumulate
// adds them up in genome order on the merge thread.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/copylane/copylane_algo.h"
#include "algo/dupmark/dup_metrics.h"
#include "algo/dupmark/mark_dup.h"
#include "algo/dupmark/mate_fix.h"
#include "algo/dupmark/score_info.h"
#include "algo/dupmark/twinmark_param.h"
#include "readdata/bam/bam_flags.h"

class IOHandle;
class ReadNameFilter;
class StringMdbSet;
class VCFCache;

class Twinmark : public CopylaneAlgo {
public:
    class Engine;
    class Result;
    using Param = TwinmarkParam;

    Twinmark(AlgoContext* ctx, int argc, char** argv);
    ~Twinmark() override;

    void open() override;
    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;
    virtual void readPartialMetrics(int count, char** paths);
    virtual Read* passesReadNameFilters(Read* read);

    int function = 0;
    Param param;
    unsigned candidateMask = BAM_FUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY;
    int rmdup = 0;
    int fixmate = 0;
    int fixisize = 0;
    int opticalDistance = 100;
    int opticalHistogram = 0;
    bool merge = false;
    std::map<std::string, int> libraryNumber;
    std::vector<std::string> libraryNames;
    std::vector<int> libraryOfReadGroup;
    std::vector<LibraryCounters> counters;
    std::vector<Histogram> histograms;
    PartCoverage coverage;  // the shards accumulated, for a partial metrics file
    std::string metricsPath;
    std::vector<std::unique_ptr<VCFCache>> scoreInfo;
    std::string dupNamePath;
    std::vector<std::string> dupReadNamePaths;
    std::vector<std::unique_ptr<ReadNameFilter>> nameFilters;

    static Histogram initialHistogram();

private:
    // The duplicate-name output is written under a temporary name and renamed at close.
    std::string dupNameWriting;
    std::vector<std::string> scoreInfoPaths;  // --score_info, in the order given
    std::unique_ptr<IOHandle> dupNameText;
    std::unique_ptr<StringMdbSet> dupNameDb;
};

class Twinmark::Engine : public CopylaneAlgo::Engine {
public:
    Engine(AlgoContext* ctx, Twinmark* algo);
    ~Engine() override;

    void start() override;
    void step(Locus from, Locus to) override;
    void processUnmapped() override;
    std::unique_ptr<Algo::Result> stop() override;
    virtual void processByFunction(Locus from, Locus to, std::list<Read*>& reads);

    std::vector<LibraryCounters> counters;
    std::vector<Histogram> histograms;
    std::list<Read*> reads;
    DuplicateReadSet dups;
    std::set<std::string> dupNames;
    MateFixMap fixes;
    MateInfoByVcf mates;
    std::vector<std::unique_ptr<VCFCache>> scoreInfo;

private:
    Twinmark* owner() const;
    // The first read start this processing window takes (reads that start earlier belong to the
    // window before, except at a region's start).
    Locus lowerBound(Locus p) const;
    int libraryOf(const Read* r) const;
    void markDuplicates(Locus p, Locus q, std::list<Read*>& list);
    void fixMates(Locus p, Locus q, std::list<Read*>& list);
    void markByName(Locus p, Locus q, std::list<Read*>& list);
    // Writes r with its mate fix applied (when mate fixing is on) and extra flag bits.
    void writeFixed(Read* r, bam1_t* rec, bool duplicate, bool clearDuplicate);
};

class Twinmark::Result : public CopylaneAlgo::Result {
public:
    std::vector<LibraryCounters> counters;
    std::vector<Histogram> histograms;
    std::set<std::string> dupNames;
};
