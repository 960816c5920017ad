// Shiftfix: realignment of reads around insertions and deletions.
//
// Reads coordinate-sorted reads with a reference and writes one sorted BAM holding every input
// read. Per shard the engine reads a window that reaches max_isize_for_matefix + 500 bases past
// both shard edges, discovers realignment targets window by window (realign_target.h), executes
// each once all its reads are fetched (read_cleaning.h), and hands every read, in order, to the
// mate fixer (realign_mate_fixer.h), which writes the reads whose position lies in the shard.
//
// Reads of the margins are processed by both neighbouring shards. Each shard writes the reads
// whose input position it holds, and a realignment never moves a read across a shard edge, so
// every read is written exactly once whatever the shards decide about the reads of their margins.
#pragma once

#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algo/copylane/copylane_algo.h"
#include "algo/realign/realign_mate_fixer.h"
#include "algo/realign/realign_target.h"
#include "readdata/reads/read.h"

class AlignedRead;
class Read;
class VCFCache;

// Diagnostic bits of the dbglevel environment variable.
enum : int {
    SHIFTFIX_DBG_EMIT = 0x01,
    SHIFTFIX_DBG_CLEAN = 0x02,
    SHIFTFIX_DBG_TARGET = 0x04,
    SHIFTFIX_DBG_DISCOVERY = 0x08,
    SHIFTFIX_DBG_MARKS = 0x10,
    SHIFTFIX_DBG_MATEFIX = 0x20,
    SHIFTFIX_DBG_FETCH = 0x40,
    SHIFTFIX_DBG_STEP = 0x80,
};

class Shiftfix : public CopylaneAlgo {
public:
    class Engine;

    Shiftfix(AlgoContext* ctx, int argc, char** argv);
    ~Shiftfix() override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;

    std::vector<std::string> knownSitesPaths;
    std::vector<std::unique_ptr<VCFCache>> knownSites;
    int chunkSize = 10000;
    bool targetsFromIntervals = false;
    std::map<std::string, std::vector<Interval>> targetIntervals;
    // Reads that give no evidence of a target: the callers' mask, plus MAPQ 0 and a mate on
    // another contig.
    static constexpr unsigned kTargetReadMask = kCallerReadFlagMask | READ_FLAG_MAPQ0 | READ_FLAG_BAD_MATE;
    bool all454 = true;
    bool any454 = false;
    int maxIsizeForMatefix = 3000;
    int dbgLevel = 0;

private:
    std::optional<std::string> intervalListPath;  // --interval_list: realign targets from this list
};

class Shiftfix::Engine : public CopylaneAlgo::Engine {
public:
    Engine(AlgoContext* ctx, Shiftfix* algo);
    ~Engine() override;

    void start() override;
    void step(Locus from, Locus to) override;
    void emitReads(Locus limit);
    void createTargets(Locus from, Locus to);
    void realignTarget(const RealignTarget& t);
    void cleanReads(const RealignTarget& t, const std::vector<Read*>& toClean,
                    std::unordered_map<Read*, AlignedRead*>& realigned);
    void outputCleanedReads(const std::vector<Read*>& toClean, const std::vector<Read*>& notToClean,
                            std::unordered_map<Read*, AlignedRead*>& realigned);

    const std::vector<RealignTarget>& pendingTargets() const { return pending; }

private:
    Shiftfix* owner() const { return static_cast<Shiftfix*>(algo); }
    // Marks r as handed on to the mate fixer (the last one so far).
    void handed(Read* r);
    bool wasHanded(const Read* r) const;
    void handToFixer(Read* r);
    bool inShard(int64_t pos) const {
        return pos >= (int64_t)context->shard.start && pos < (int64_t)context->shard.end;
    }

    RealignMateFixer fixer;
    LocusMarks marks;
    DiscoveryTrace discoveryTrace;  // stderr over the shard's positions
    Locus nextTargetPos = 0;
    std::vector<RealignTarget> pending;
    std::vector<std::unique_ptr<VCFCache>> known;
    TargetIntervals intervals;
    int margin = 3000;
    int dbg = 0;
    // The fetched reads of the current step not yet handed on, in coordinate order.
    std::vector<Read*> fetched;
    size_t cursor = 0;
    // The last read handed on, and every handed read that starts where it starts.
    const Read* lastOutput = nullptr;
    std::unordered_set<const Read*> handedAtLastStart;
};
