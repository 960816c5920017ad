#pragma once
// The work of one traversal run: the work list cut lazily into shards, handed to the walkers in
// traverse groups through one queue per walker (with stealing once the list is cut), every
// finished shard's results kept in genome order until the merge thread takes them, and walkers
// held back while too much waits for the merge.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "algo/algo.h"

struct DriverOptions;

// One cut shard together with the index of the work item it was cut from. The item travels with
// the shard through the queues and the finished map: several --shard loci in one region make
// several items share a region index, so the region alone cannot tell where a shard merges.
struct CutShard {
    Shard shard;
    int item = -1;
};

class ShardScheduler {
public:
    ShardScheduler(int threads, int groupRefLen, int groupChrNum, int interPolicy, int intraPolicy);
    virtual ~ShardScheduler();
    ShardScheduler(const ShardScheduler&) = delete;
    ShardScheduler& operator=(const ShardScheduler&) = delete;

    // The next shard for a walker (0 .. threads-1; -1: the lowest-numbered shard at the front of
    // any queue). False when no shard is left anywhere.
    virtual bool next(CutShard& out, int walker);
    // Cuts the next shard from the work list; false when all is cut. Caller holds `mutex`.
    virtual bool nextShard(CutShard& out) = 0;
    // Refills an empty queue with the next traverse group; true when it added a shard.
    // Caller holds `mutex`.
    virtual bool fillGroup(std::deque<CutShard>& queue);

    int threadCount() const { return threads; }

protected:
    bool nextLocked(CutShard& out, int walker);

    std::mutex mutex;
    std::vector<std::deque<CutShard>> queues;
    unsigned short randState[3] = {7919, 0, 0};
    int threads;
    int groupRefLen;
    int groupChrNum;
    int interPolicy;  // 0 least, 1 most, 2 random
    int intraPolicy;  // 0 first, 1 last, 2 random
};

class Sharder : public ShardScheduler {
public:
    using Results = std::vector<std::unique_ptr<Algo::Result>>;
    struct Finished {
        Shard shard;
        int item;
        Results results;
    };

    // `items` is the work list (see buildWorkList); options: threads, shard size, traverse
    // groups, steal policies, scheduler capacities.
    Sharder(const std::vector<Shard>& items, const DriverOptions& opts);
    ~Sharder() override;

    bool next(CutShard& out, int walker) override;
    bool nextShard(CutShard& out) override;

    // What a walker reports with a finished shard.
    struct ShardStats {
        uint64_t userMicros = 0;
        uint64_t sysMicros = 0;
    };
    // The walker's hand-over: statistics and progress bookkeeping (and the progress line at
    // every 5% when `progress` is not 0), insertion into the finished map, the merge-point
    // advance, and the hold-back wait while too much waits for the merge.
    void handOver(const CutShard& cut, Results results, const ShardStats& stats, int progress);

    // The merge thread's side: takes the next batch of finished shards that may be merged, in
    // genome order, waiting while there is none. Empty when everything is cut and merged.
    std::vector<Finished> takeBatch();
    // After the merge of one shard whose results held `bytes`: the wake rule for held walkers.
    void merged(int64_t bytes);

    // Bookkeeping seen by tests and the bench.
    int64_t totalBaseCount() const { return totalBases; }
    size_t finishedCount();
    int64_t heldByteCount();
    int activeCount();
    // {item being merged (-1: all merged), next shard number in it}.
    std::pair<int, int> mergePoint();

private:
    // Inserts the shard and moves the merge point over it and the finished shards behind it.
    void insertFinished(const CutShard& cut, Results results, int64_t bytes);
    void advanceMergePoint();
    bool mayMerge(const std::pair<int, int>& key) const;
    void progressLocked(const Shard& shard);

    std::vector<Shard> items;
    uint32_t shardSize;
    uint32_t capacity;
    int capacityLow;
    int64_t totalBases = 0;
    int64_t doneBases = 0;
    int64_t heldBytes = 0;
    int64_t memCapacity;
    int64_t memCapacityLow;
    // Cutting cursor.
    int cursor = -1;
    int wrapTo = 0;
    int cursorLimit = 0;
    int rangeItem = -1;
    int shardCounter = 0;
    uint32_t nextStart = 0;
    // Merge point: the item being merged (-1 when all is merged) and the next shard number in it
    // (-1 while the unmapped items are cut first and no mapped item has started).
    int mergeItem = -1;
    int mergeNext = -1;
    // Per item: {first shard number, end shard number}, the end -1 until cutting left the item.
    std::vector<std::pair<int, int>> ranges;
    // Keyed by (item, shard number): item order is genome order with the unmapped items last,
    // and within an item shard numbers follow the genome.
    std::map<std::pair<int, int>, Finished> finished;
    std::condition_variable mergerCond;
    std::condition_variable walkerCond;
    int active;
    uint64_t userMicros = 0;
    uint64_t sysMicros = 0;
    double startTime;
};

// Writes one progress line as a single write under the process-wide progress mutex: first to
// descriptor 0 when standard input is not a terminal (a job runner may watch it), then to 2.
void writeProgressLine(const char* line, size_t length);
