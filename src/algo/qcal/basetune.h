#pragma once
// Basetune: counts how wrong the base qualities of a run's reads are and writes the
// recalibration table.
//
// Traversal: every engine step fetches the window's reads, keeps the countable ones, fetches the
// reference and the known sites once for the window, and counts the reads in chunks on the pool.
// Each thread counts into a table of its own (found through a thread-local slot per Basetune
// instance), so counting takes no lock; close merges the per-thread tables into the main table
// and writes it: the text table, or in a sharded run the binary partial table. Without reads the
// algo merges partial tables (--merge) or writes a plot file comparing tables (--plot).

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/part_coverage.h"
#include "algo/qcal/align_qual_base.h"
#include "readdata/reads/read.h"

class VCFCache;
class Read;

class Basetune : public Algo {
public:
    class Engine;

    Basetune(AlgoContext* ctx, int argc, char** argv);
    ~Basetune() override;

    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Result> result) override { (void)shard, (void)result; }
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;

    // One counting task: the calling thread's own table counts the reads.
    int update(Locus windowStart, Locus refEnd, int refOffset, const char* ref, const int* intervals,
               int intervalCount, Read* const* reads, size_t count, int maxBlocks, uint32_t contigLength,
               const std::vector<int>& rgMap);
    void plot();
    // Notes a shard's stretch for the partial table's trailer (any engine thread).
    void covered(const Shard& shard);

    AlignQualBase table;
    int chunkSize = 1000;
    int dropMask = kCallerReadFlagMask | READ_FLAG_MAPQ0;
    std::vector<std::unique_ptr<AlignQualBase>> threadTables;
    std::mutex lock;
    int instance;
    std::string output;
    std::vector<std::pair<std::string, std::string>> plotInputs;
    std::vector<std::string> knownSites;
    std::vector<std::unique_ptr<VCFCache>> knownReaders;

private:
    AlignQualBase* threadTable();
    // Refuses a cycle range whose table would not fit (std::invalid_argument).
    void checkTableSize() const;
    PartCoverage coverage;  // guarded by lock
};

// The plot rows of one loaded table (see Basetune::plot); false when a write failed (errno the
// reason).
class ReadBasetune;
bool writePlotRows(ReadBasetune& table, std::FILE* out, const char* label);
