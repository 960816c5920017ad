#pragma once
// One Walker per pool worker runs the shards of a traversal run: per shard every engine's
// start, then the shard window by window (the read source loading each window plus the
// look-ahead the engines ask for), or batches of unmapped reads for NO_COOR, then every engine's
// stop; the results go to the Sharder, whose merge thread (Merger) hands them to the algos in
// genome order.
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/reference/locus.h"

class Sharder;
struct CutShard;
class thread_coop;
struct DriverOptions;

class Walker {
public:
    Walker(Sharder& sharder, const std::vector<Contig>& contigs, const std::map<std::string, int>& contigIndex,
           const DriverOptions& opts, std::vector<Algo*> algos, thread_coop& pool, int number);
    ~Walker();

    // The pool task: an exception that escapes the walk prints its message and ends the process
    // with status 255, so no partial results are merged afterwards.
    void operator()();
    // The walk itself; exceptions pass through.
    void run();

private:
    void walkShard(const CutShard& cut, std::vector<Algo::Engine*>& engines, AlgoContext& ctx, long& lastRecords);

    Sharder& sharder;
    const std::vector<Contig>& contigs;
    const std::map<std::string, int>& contigIndex;
    const DriverOptions& opts;
    std::vector<Algo*> algos;
    thread_coop& pool;
    int number;
};

// The "execute" phase over a work list: the Sharder, the merge thread and one Walker task per
// thread on `pool`, whose workers must be running. The calling thread only waits.
void runShards(const std::vector<Shard>& items, const DriverOptions& opts, const std::vector<Contig>& contigs,
               const std::map<std::string, int>& contigIndex, const std::vector<Algo*>& algos, thread_coop& pool);

// The "execute" phase of the traversal modes, after "init": the work list (the unmapped
// pseudo-contig, the regions, the --shard loci), the "contig: " line into `endText` (or
// "Empty input intervals" and exit 1), then the shard loop under the "execute" timer.
void executePhase(DriverOptions& opts, const std::vector<Algo*>& algos, thread_coop& pool, std::ostream& endText);
