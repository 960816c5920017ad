#pragma once
// The per-worker engine of Depthsurvey: per window it counts, per read group and reference
// position, the bases of the window's reads that pass the quality rules (overlapping mates
// optionally once), sums the read groups into the groups of every partition, writes one line per
// counted position into the shard's part file and adds every position to the shard's statistics.
// The shard's part file and statistics travel to the merge thread in a Result, where the algo
// appends the part to the per-locus output in genome order.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/metrics/depthsurvey_mate_table.h"
#include "algo/metrics/depthsurvey_stats.h"
#include "readdata/bam/bam_flags.h"

class LocusTextOutput;
class Read;

namespace depthsurvey {

// What the engines read from the algo; fixed once the algo is built.
struct CountSettings {
    std::string name;        // the algo name, first in every message
    std::string outputPath;  // the per-locus output, which names the part files
    LocusTextOutput* output = nullptr;  // the per-locus output's writer; null without it
    int readFlagMask = BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL | BAM_FDUP;
    int minMapQual = -1;
    int maxMapQual = INT_MAX;
    int minBaseQual = -1;
    int maxBaseQual = 127;
    int countType = 0;  // 0 each read, 1 the first mate in an overlap, other: once where the mates agree
    bool omitBaseOutput = false;
    bool printBaseCounts = false;
    bool omitLocusStat = false;
    bool includeRefN = false;
    bool ignoreDelSites = false;
    bool includeDel = false;
    const DepthBins* bins = nullptr;
    std::vector<PartitionLayout> layouts;  // ascending mask order
};

// The counters of one read group at one position: depth, then the base columns A C G T N D.
enum LocusColumn : int { COL_DEPTH = 0, COL_A, COL_C, COL_G, COL_T, COL_N, COL_D, COL_COUNT };
struct LocusCounts {
    int32_t c[COL_COUNT] = {};
};

// Column of a read base letter: A C G T N D in either case; any other byte counts as N.
int baseColumn(unsigned char c);

class Result : public Algo::Result {
public:
    ~Result() override;
    std::string partPath;  // empty without a part file; removed by whoever holds the result last
    bool written = false;  // the lines went straight to the output under a claim (no part)
    CoverageStats stats;
};

class Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Algo* algo, const CountSettings* settings);
    ~Engine() override;

    void start() override;
    void step(Locus start, Locus end) override;
    std::unique_ptr<Algo::Result> stop() override;

    // Counting of one window's reads into locusCounts or depths (exposed for the step only).
    void countReads(const std::list<Read*>& reads, Locus start, Locus end);
    void countMatePairs(const std::list<Read*>& pairs, Locus start, Locus end);

private:
    struct Cursor;
    bool mapqPasses(const Read* r) const;
    bool setUpCursor(Cursor& c, Read* r, Locus start, Locus end);
    void countBlock(const Cursor& c, Locus from, Locus to, int32_t readFrom);
    void countBlockColumns(const Cursor& c, Locus from, Locus to, int32_t readFrom);
    void countBlockDepth(const Cursor& c, Locus from, Locus to, int32_t readFrom);
    void countBase(const Cursor& c, Locus p, unsigned char base);
    void sumDepths(size_t n);
    void countMateOverlap(const Cursor& a, const Cursor& b, Locus from, Locus to, int32_t readFromA,
                          int32_t readFromB);
    void closePart();
    void claimOutput();
    void tallyLocus(size_t j, int64_t depth);
    void startLines(const char* contig);
    char* formatLocus(char* out, Locus p, int64_t depth);
    void advanceHead();
    void flushLines();

    const CountSettings* settings;
    Locus windowStart = 0;
    std::vector<char> refBuffer;
    // Without base columns in the output only the depths count: per read group, the changes of
    // depth from one window position to the next (one more than the window), summed up into
    // depths once the window's reads are counted. A read's block then costs two additions
    // instead of one per base. With base columns, locusCounts holds every column per position.
    bool baseColumns = false;
    bool needBases = false;  // the bases are looked at: base columns, or mates compared base by base
    bool checkQuals = false;  // some quality value can fail the base quality bounds
    bool oneGroupEach = false;  // every partition has a single group
    std::vector<std::vector<int32_t>> depths;
    std::vector<std::vector<LocusCounts>> locusCounts;  // per read group, one per window position
    MateTable mates;
    std::string partPath;
    FILE* partFile = nullptr;
    bool written = false;  // holding the output: lines go straight to it
    // Lines of the shard, formatted in place and written to the part file in large
    // blocks: formatting dominates the per-locus output, so no per-field string appends.
    std::vector<char> lines;
    size_t linesUsed = 0;
    size_t maxLine = 0;        // bound of one line's bytes for these settings, without the prefix
    // The start of a line, "contig:position", counted up after each line for the next position,
    // with room to copy it in 16-byte steps.
    std::vector<char> head;
    size_t prefixLen = 0;      // "contig:"
    size_t headLen = 0;        // 0: the position is to be written anew (as on a new contig)
    Locus headPos = 0;         // the 0-based locus of head's position
    // The shard's statistics, kept flat (per partition, per group) while the shard runs and turned
    // into a CoverageStats at stop.
    struct GroupTally {
        std::vector<int64_t> histogram;
        int64_t count = 0, total = 0;
    };
    int64_t loci = 0, total = 0;
    std::vector<std::vector<GroupTally>> groupTallies;      // per layout, per group
    std::vector<std::vector<std::vector<int64_t>>> rankTallies;  // per layout, per rank, per bin
    std::vector<std::vector<LocusCounts>> groupSums;        // per layout, per group (one position)
    std::vector<int64_t> scratch;
};

}  // namespace depthsurvey
