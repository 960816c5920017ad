/*
 * Turns read groups into partition groups and depths into histogram bins, and draws the summary
 * figures from the counts. Attribute texts become small integers first, so grouping compares
 * numbers, and texts return only in labels. The groups point into the attribute table and the
 * statistics point to the bins, so both must outlive what is built on them. DepthBins::build has
 * to succeed before a depth is looked up. Partial statistics are merged slot by slot, which needs
 * the same bins in each.
 */
#include "algo/metrics/depthsurvey_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "base/options.h"
#include "readdata/bam/merged_bam_header.h"

namespace depthsurvey {

// Indexed by attribute number, which is also the bit of the attribute in a partition mask;
// kLabelTags must keep the same order.
const char* const kPartitionWords[ATTR_COUNT] = {"sample", "readgroup", "library", "platform", "center"};
const char* const kLabelTags[ATTR_COUNT] = {"sm", "rg", "lb", "pl", "cn"};

// Numbers the distinct texts of each attribute in order of first appearance; a null text gets -1
// and no name. Samples B, A, B become 0, 1, 0, with B and A as the names.
void AttributeTable::build(const std::vector<ReadGroupTexts>& readGroups) {
    std::array<std::map<std::string, int>, ATTR_COUNT> numbers;
    readGroupAttrs.assign(readGroups.size(), ReadGroupAttrs{});
    for (size_t r = 0; r < readGroups.size(); ++r) {
        for (int a = 0; a < ATTR_COUNT; ++a) {
            const char* text = readGroups[r][(size_t)a];
            int32_t n = -1;
            // The size is taken before the insertion, so a new text gets the next free number,
            // while a known one keeps its own.
            if (text) n = numbers[(size_t)a].try_emplace(text, (int)numbers[(size_t)a].size()).first->second;
            readGroupAttrs[r].value[(size_t)a] = n;
        }
    }
    for (int a = 0; a < ATTR_COUNT; ++a) {
        auto& names = attrNames[(size_t)a];
        names.assign(numbers[(size_t)a].size(), std::string());
        for (const auto& [text, n] : numbers[(size_t)a]) names[(size_t)n] = text;
    }
}

void AttributeTable::build(const std::vector<ReadGroupInfo>& readGroups) {
    std::vector<ReadGroupTexts> texts;
    texts.reserve(readGroups.size());
    for (const ReadGroupInfo& rg : readGroups) texts.push_back({rg.sample, rg.id, rg.library, rg.platform, rg.center});
    build(texts);
}

// Returns 0 and adds the mask, -1 for an unknown word or -2 for readgroup joined with another
// attribute; on an error the set stays as it was. "sample,library" sets bits 0 and 2, mask 5.
int parsePartition(const char* value, std::set<int>& partitions) {
    std::vector<std::string> words;
    split(value ? value : "", ",", words);
    int mask = 0;
    for (const std::string& w : words) {
        int bit = -1;
        for (int a = 0; a < ATTR_COUNT; ++a)
            if (w == kPartitionWords[a]) bit = a;
        if (bit < 0) return -1;
        mask |= 1 << bit;
    }
    if ((mask & (1 << ATTR_READGROUP)) && mask != (1 << ATTR_READGROUP)) return -2;
    partitions.insert(mask);
    return 0;
}

std::string partitionName(int mask) {
    std::string name;
    for (int a = 0; a < ATTR_COUNT; ++a) {
        if (!(mask & (1 << a))) continue;
        if (!name.empty()) name += '_';
        name += kPartitionWords[a];
    }
    return name;
}

// Only the attributes in the mask count, so read groups that agree on them are one group. Both
// keys must carry the same mask, as only a's is looked at. The order is that of the numbers, not
// of the texts, with a missing attribute (-1) first.
bool GroupKeyLess::operator()(const GroupKey& a, const GroupKey& b) const {
    for (int k = 0; k < ATTR_COUNT; ++k) {
        if (!(a.mask & (1 << k))) continue;
        const int32_t x = a.attrs->value[(size_t)k], y = b.attrs->value[(size_t)k];
        if (x != y) return x < y;
    }
    return false;
}

namespace {
const std::string& textOf(const AttributeTable& attrs, int attribute, int32_t n) {
    static const std::string kNull = "null";
    const auto& names = attrs.attrNames[(size_t)attribute];
    return n < 0 || (size_t)n >= names.size() ? kNull : names[(size_t)n];
}
}  // namespace

// The sample leads even when the mask lacks it, and is then that of the key's own read group: a
// library partition may give "NA1_lb_L2".
std::string groupLabel(const GroupKey& key, const AttributeTable& attrs) {
    std::string label = textOf(attrs, ATTR_SAMPLE, key.attrs->value[ATTR_SAMPLE]);
    for (int a = ATTR_READGROUP; a < ATTR_COUNT; ++a) {
        if (!(key.mask & (1 << a))) continue;
        label += '_';
        label += kLabelTags[a];
        label += '_';
        label += textOf(attrs, a, key.attrs->value[(size_t)a]);
    }
    return label;
}

// The map first gathers the distinct groups, then its order gives the indexes, and only then can
// each read group be mapped to its group. The keys keep pointers into attrs.readGroupAttrs, so
// rebuilding that table invalidates the layouts.
std::vector<PartitionLayout> layoutPartitions(const std::set<int>& partitions, const AttributeTable& attrs) {
    std::vector<PartitionLayout> out;
    for (int mask : partitions) {
        PartitionLayout p;
        p.mask = mask;
        std::map<GroupKey, int, GroupKeyLess> firstSeen;
        for (const ReadGroupAttrs& rg : attrs.readGroupAttrs) firstSeen.try_emplace(GroupKey{&rg, mask}, 0);
        for (auto& [key, index] : firstSeen) {
            index = (int)p.groups.size();
            p.groups.push_back(key);
        }
        p.groupOfReadGroup.reserve(attrs.readGroupAttrs.size());
        for (const ReadGroupAttrs& rg : attrs.readGroupAttrs)
            p.groupOfReadGroup.push_back(firstSeen.find(GroupKey{&rg, mask})->second);
        out.push_back(std::move(p));
    }
    return out;
}

namespace {
std::string tooManyBins() {
    return "histogram_bin_count must be at most " + std::to_string(DepthBins::kMaxBinCount);
}
}  // namespace

// Returns an empty string on success, else the message. Bin j runs from edge j up to, but not
// including, edge j + 1, and the last edge, high, opens the bin for everything deeper. It may
// change low and binCount.
std::string DepthBins::build() {
    edges.clear();
    lookup.clear();
    if (low < 0) return "histogram_low must not be negative";
    if (binCount < 1) return "histogram_bin_count must be at least 1";
    if (logScale) {
        if (low == 0) low = 1;
        if (high <= low) return "histogram_high must be above histogram_low (and above 1 on the log scale)";
        edges.push_back(0);
        edges.push_back(low);
        if (binCount > kMaxBinCount) return tooManyBins();
        const double step = std::log10((double)high - (double)low) / binCount;
        if (binCount > 1) {
            for (int32_t k = 0; k <= binCount - 2; ++k) {
                // Truncated powers can repeat at small k, so each edge is pushed at least one past
                // the previous. With low 1, high 101 and 3 bins the step is 2/3, and the edges are
                // 0, 1, 2, 5, 101.
                const int64_t e = std::max<int64_t>((int64_t)low + (int64_t)std::trunc(std::pow(10.0, k * step)),
                                                    (int64_t)edges.back() + 1);
                // Forced edges that pass high can only make the bins descend: stop at once.
                if (e > high) {
                    edges.clear();
                    return "histogram_bin_count is too large for the log scale between histogram_low and histogram_high";
                }
                edges.push_back((int32_t)e);
            }
        }
        edges.push_back(high);
    } else {
        if (high <= low) return "histogram_high must be above histogram_low";
        double step = ((double)high - (double)low) / binCount;
        // Depths are whole numbers, so bins narrower than 1 are widened and their count reduced:
        // 10 bins from 1 to 5 become 4. The limit is checked afterwards, on the reduced count.
        if (step < 1.0) {
            binCount = high - low;
            step = 1.0;
        }
        if (binCount > kMaxBinCount) return tooManyBins();
        if (low > 0) edges.push_back(0);
        for (int64_t i = 0; i <= binCount; ++i) edges.push_back((int32_t)((int64_t)low + (int64_t)std::rint((double)i * step)));
    }
    bool ascending = edges.front() == 0 && edges.back() == high;
    for (size_t j = 1; j < edges.size() && ascending; ++j) ascending = edges[j - 1] <= edges[j];
    if (!ascending) {
        edges.clear();
        return "histogram bins do not ascend from 0 to histogram_high";
    }
    const int32_t last = std::min(high, kLookupLimit);
    // Prefilled with the last bin, which is right for depth high itself; the loop overwrites the
    // depths below it.
    lookup.assign((size_t)last + 1, (int32_t)edges.size() - 1);
    for (size_t j = 0; j + 1 < edges.size(); ++j)
        for (int64_t d = edges[j]; d < edges[j + 1] && d <= last; ++d) lookup[(size_t)d] = (int32_t)j;
    return "";
}

int DepthBins::binOf(int64_t depth) const {
    if (depth < 0) return 0;
    if (depth >= high) return (int)edges.size() - 1;
    if ((size_t)depth < lookup.size()) return lookup[(size_t)depth];
    // The last edge not above the depth is its bin: with edges 0, 1, 4, 7, 10, depth 5 finds 7 at
    // index 3 and gives bin 2.
    return (int)(std::upper_bound(edges.begin(), edges.end(), depth) - edges.begin()) - 1;
}

namespace {
void addInto(std::vector<int64_t>& to, const std::vector<int64_t>& from) {
    if (to.size() < from.size()) to.resize(from.size(), 0);
    for (size_t i = 0; i < from.size(); ++i) to[i] += from[i];
}
}  // namespace

void CoverageStats::merge(const CoverageStats& other) {
    loci += other.loci;
    total += other.total;
    for (const auto& [mask, theirs] : other.groups) {
        GroupMap& mine = groups[mask];
        for (const auto& [key, g] : theirs) {
            GroupStats& m = mine.try_emplace(key).first->second;
            // An empty histogram marks a group not merged before, which takes over the bins too.
            // The total is added below in either case.
            if (m.histogram.empty()) {
                m.histogram = g.histogram;
                m.count = g.count;
                m.bins = g.bins;
            } else {
                addInto(m.histogram, g.histogram);
                m.count += g.count;
            }
            m.total += g.total;
        }
    }
    for (const auto& [mask, theirs] : other.ranks) {
        std::vector<RankCounts>& mine = ranks[mask];
        if (mine.size() < theirs.size()) mine.resize(theirs.size());
        for (size_t k = 0; k < theirs.size(); ++k) {
            if (mine[k].counts.empty()) {
                mine[k] = theirs[k];
            } else {
                addInto(mine[k].counts, theirs[k].counts);
                mine[k].total += theirs[k].total;
            }
        }
    }
}

void CoverageStats::clear() {
    loci = 0;
    total = 0;
    groups.clear();
    ranks.clear();
}

// Gives the upper edge of the bin where the running count reaches p of all loci, or ">high" for
// the last bin. With edges 0, 1, 4, 7, 10, counts 0, 2, 5, 3, 0 and p 0.5, the target 5 is reached
// in the third bin, so "7".
std::string granularQuartile(const GroupStats& g, double p) {
    if (!g.bins || g.histogram.empty()) return "1";
    const size_t n = g.histogram.size();
    const double target = (double)g.count * p;
    size_t d = n;
    if (target <= 0) {
        d = 1;
    } else {
        int64_t run = 0;
        for (size_t m = 1; m <= n; ++m) {
            run += g.histogram[m - 1];
            if ((double)run >= target) {
                d = m;
                break;
            }
        }
    }
    char buf[32];
    if (d < n) std::snprintf(buf, sizeof buf, "%d", g.bins->edge(d));
    else std::snprintf(buf, sizeof buf, ">%d", g.bins->high);
    return buf;
}

double meanOf(int64_t total, int64_t loci) {
    // Also keeps a run without loci from dividing by zero.
    if (total == 0) return 0;
    return (double)total / (double)loci + 1e-12;
}

double percentAtLeast(const GroupStats& g, int t) {
    if (g.count == 0 || !g.bins) return 1e-12;
    // The bin holding t counts whole, so the figure is exact only when t is an edge. In the
    // quartile example t = 5 falls in the bin from 4, and 8 of 10 loci give 80.
    const size_t b = t < 0 ? 0 : (size_t)g.bins->binOf(t);
    int64_t sum = 0;
    for (size_t i = b; i < g.histogram.size(); ++i) sum += g.histogram[i];
    return (double)sum * 100 / (double)g.count + 1e-12;
}

// Walks like granularQuartile but gives the lower edge of the bin reached, 4 instead of 7 in that
// example. The count must match the histogram's sum for half of it to be reached.
int32_t intervalMedian(const GroupStats& g) {
    if (!g.bins || g.histogram.empty()) return 0;
    const double target = (double)g.count * 0.5;
    size_t index = 0;
    if (target > 0) {
        index = g.histogram.size();
        int64_t run = 0;
        for (size_t i = 0; i < g.histogram.size(); ++i) {
            run += g.histogram[i];
            if ((double)run >= target) {
                index = i;
                break;
            }
        }
    }
    return g.bins->edge(index);
}

// Each slot becomes the sum from itself to the end: 2, 5, 3 gives 10, 8, 3, the loci at or above
// each bin.
std::vector<int64_t> cumulative(const std::vector<int64_t>& counts) {
    std::vector<int64_t> out(counts.size(), 0);
    int64_t run = 0;
    for (size_t i = counts.size(); i-- > 0;) {
        run += counts[i];
        out[i] = run;
    }
    return out;
}

}  // namespace depthsurvey
