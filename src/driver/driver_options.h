#pragma once
// The driver's record of its parsed options and of the run's shared objects. main fills it; the
// Sharder and every Walker get a pointer to it and only read it once the walkers run. It owns the
// run objects; the run context and the walkers hold plain pointers to them.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/reference/locus.h"

class BAMHandle;
class ReadBasetune;
class ReadFilter;

struct DriverOptions {
    DriverOptions();
    ~DriverOptions();  // releases the run objects as release() does
    DriverOptions(DriverOptions&&) noexcept;
    DriverOptions& operator=(DriverOptions&&) noexcept;

    // Deletes the run objects: the read cache first (it may still hold reads whose statistics go
    // to the input handles), then the inputs, the read filters, the reference and the intervals.
    void release();

    std::string reference;            // -r path
    std::vector<std::string> inputs;  // -i paths in command-line order
    int mode = MODE_TRAVERSAL;        // run mode after the mode rules (0, 1, 2 or 31)
    uint32_t shardSize = 1000000;     // bases per shard (first traverse_param value)
    uint32_t window = 1000;           // bases per walker window (second traverse_param value)
    int groupRefLen = 1;              // traverse_group_ref_len
    int groupChrNum = 1;              // traverse_group_chr_num
    int intraPolicy = 1;              // intra-group steal policy: 0 first, 1 last, 2 random
    int interPolicy = 2;              // inter-group steal policy: 0 least, 1 most, 2 random
    std::unique_ptr<IntervalList> intervals;  // created at the first --interval option
    // The run's contigs in walking order with their positions: the merged header's with inputs,
    // else the reference's. Filled by the input set-up.
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    // The padded, merged intervals by contig (contig pointers point to the keys); the regions of
    // the work list are cut from them. Empty without --interval.
    std::map<std::string, std::vector<Interval>> intervalsByContig;
    // The interval and shard options as given, in order. The input set-up turns them into the
    // interval list (with its per-contig index) and the shard list; the mode rules only need to
    // know whether a shard was given.
    std::vector<std::string> intervalArgs;
    std::vector<std::string> shardArgs;
    int intervalPadding = 0;          // interval_padding
    int threads = -1;                 // -t; -1 = not given
    int schedulerCapacity = 1000000;  // most finished shards waiting for the merge thread
    int64_t schedulerMemoryCapacity = 6442450944LL;  // bytes of waiting results
    int readCountsKnown = 1;          // cleared when an input cannot report its read count
    int skipUnmapped = 0;             // skip_no_coor, or every algo skips unmapped reads
    std::unique_ptr<FAHandle> refHandle;              // opened reference
    std::vector<std::unique_ptr<BAMHandle>> inputHandles;  // one per input, in input order
    std::unique_ptr<ReadCache> readCache;             // the run's read source; null without inputs
    // One per BasetuneFilter of the read filters (null for a filter without a table), loaded
    // by the input set-up, built in the init phase, released after the read cache.
    std::vector<std::unique_ptr<ReadBasetune>> tables;
    // The recalibration tables named by -q and by BasetuneFilter,table=, which no output may name.
    std::vector<std::string> tableFiles;
    std::vector<std::unique_ptr<ReadFilter>> readFilters;  // filters and read-header modifiers, command-line order
    std::map<std::string, std::string> cramReadOptions;
    std::string tempdir;              // the run's temporary directory ("<base>/job<pid>") or ""
    std::string cmdline;              // program name and every driver argument, each after a blank
    int progress = 1;                 // progress level read by the walkers
};
