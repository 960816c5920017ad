#pragma once
// The vocabulary of the depth-of-coverage algo (Depthsurvey) that its engine, its table writers and
// its set-up share: the read-group attributes and the partitions made of them, the groups of a
// partition with their labels and order, the depth bins of every histogram, the statistics records
// with their merge, and the rules that turn a histogram into the quartile, mean and percentage
// columns of the tables.
//
// Everything here except the statistics records is built once by the algo's constructor and only
// read afterwards, by every worker at once; a CoverageStats belongs to one thread at a time.
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct ReadGroupInfo;

namespace depthsurvey {

// The five read-group attributes, in bit order; bit (1 << attribute) selects one in a partition.
enum Attribute : int { ATTR_SAMPLE = 0, ATTR_READGROUP, ATTR_LIBRARY, ATTR_PLATFORM, ATTR_CENTER, ATTR_COUNT };

// Partition words ("sample", "readgroup", "library", "platform", "center") and label tags
// ("sm", "rg", "lb", "pl", "cn") by attribute.
extern const char* const kPartitionWords[ATTR_COUNT];
extern const char* const kLabelTags[ATTR_COUNT];

// The value numbers of one read group's attributes, in bit order; -1 for a tag its header lacks.
struct ReadGroupAttrs {
    std::array<int32_t, ATTR_COUNT> value{};
};

// The header texts of one read group's attributes (null when absent), in bit order.
using ReadGroupTexts = std::array<const char*, ATTR_COUNT>;

// The attribute values of the run's read groups: per attribute the texts by value number (numbered
// in first-seen order over the read groups in index order), and per read group its numbers.
struct AttributeTable {
    std::array<std::vector<std::string>, ATTR_COUNT> attrNames;
    std::vector<ReadGroupAttrs> readGroupAttrs;

    void build(const std::vector<ReadGroupTexts>& readGroups);
    void build(const std::vector<ReadGroupInfo>& readGroups);
};

// Adds the mask that one "partition" value names to partitions: 0, or -1 for a word that is not a
// partition word, -2 for readgroup combined with another word (nothing is added then).
int parsePartition(const char* value, std::set<int>& partitions);

// The partition words of the mask's bits joined with "_" ("sample_library").
std::string partitionName(int mask);

// A group of a partition: the read groups that agree on every attribute the mask selects,
// represented by the one with the lowest index.
struct GroupKey {
    const ReadGroupAttrs* attrs;
    int mask;
};
// Lexicographic over the selected attributes in bit order, by value number (-1 first).
struct GroupKeyLess {
    bool operator()(const GroupKey& a, const GroupKey& b) const;
};

// The sample text of the representative, then "_<tag>_<value>" for each selected attribute after
// the sample ("null" for an absent value).
std::string groupLabel(const GroupKey& key, const AttributeTable& attrs);

// The groups of one partition in key order, and the group of every read group: built once so that
// the engine sums a position's read groups into flat arrays.
struct PartitionLayout {
    int mask = 0;
    std::vector<GroupKey> groups;        // key order
    std::vector<int> groupOfReadGroup;   // read-group index -> position in groups
};
std::vector<PartitionLayout> layoutPartitions(const std::set<int>& partitions, const AttributeTable& attrs);

// The depth bins of every histogram: bin j holds the depths from edges[j] up to edges[j + 1], the
// last bin every depth from high upwards.
struct DepthBins {
    int32_t low = 1;
    int32_t high = 500;
    int32_t binCount = 499;
    int32_t logScale = 1;  // 0 linear, 1 log
    std::vector<int32_t> edges;
    // The bin of every depth from 0 up to min(high, kLookupLimit); deeper depths are searched in
    // edges. 32-bit entries: any number of edges is indexed correctly.
    std::vector<int32_t> lookup;
    static constexpr int32_t kLookupLimit = 1 << 20;
    // Every histogram holds one 64-bit counter per bin, per group, partition and worker: a
    // million bins is already 8 MB each, far finer than any depth report needs.
    static constexpr int32_t kMaxBinCount = 1000000;

    // Fills edges and lookup from the settings (may lower binCount, and raise a log-scale low of 0
    // to 1). Settings whose edges would not ascend from 0 to high (a negative low, a high not above
    // low, a bin count below 1 or above kMaxBinCount, forced log edges overtaking high) leave a
    // text in the returned string and no bins; "" on success.
    std::string build();
    int binOf(int64_t depth) const;
    // edges[i], or high past the edges.
    int32_t edge(size_t i) const { return i < edges.size() ? edges[i] : high; }
    size_t size() const { return edges.size(); }
};

// The statistics of one group.
struct GroupStats {
    std::vector<int64_t> histogram;  // one count per bin; empty until the first locus
    int64_t count = 0;               // loci counted
    const DepthBins* bins = nullptr;  // null until the first locus
    int64_t total = 0;               // sum of the group's depths over those loci
};

// Histogram of the (k+1)-th largest value of a partition's groups, for one k.
struct RankCounts {
    std::vector<int64_t> counts;
    int64_t total = 0;
    const DepthBins* bins = nullptr;
};

using GroupMap = std::map<GroupKey, GroupStats, GroupKeyLess>;

struct CoverageStats {
    int64_t loci = 0;   // reference positions counted
    int64_t total = 0;  // sum of their depths over all read groups
    std::map<int, GroupMap> groups;                 // partition mask -> groups
    std::map<int, std::vector<RankCounts>> ranks;   // partition mask -> ranks

    void merge(const CoverageStats& other);
    void clear();
};

// ----- table rules

// Granular quartile for the fraction p: the upper edge of the bin that holds the quantile, ">high"
// past the bins; "1" for a group that never saw a locus.
std::string granularQuartile(const GroupStats& g, double p);
// total / loci + 1e-12, or 0 when the total is 0.
double meanOf(int64_t total, int64_t loci);
// Percentage of the group's loci in the bin of t and above (from bin 0 for a negative t); 1e-12
// for a group without loci.
double percentAtLeast(const GroupStats& g, int t);
// The lower edge of the bin in which the running count first reaches half the loci.
int32_t intervalMedian(const GroupStats& g);
// Sums from the top: entry j is the sum of entries j, j+1, ..., last.
std::vector<int64_t> cumulative(const std::vector<int64_t>& counts);

}  // namespace depthsurvey
