// concurrency tests: WorkListItems.*
#include "driver/work_list.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "driver/driver_options.h"

namespace {

using Item = std::tuple<std::string, Locus, Locus, int>;  // contig, start, end, region index
using Loci = std::map<std::string, std::vector<Interval>>;

// The last field is the length. The three mapped contigs add up to 15800 bases, and NO_COOR adds
// none.
const std::vector<Contig> kContigs = {{"chr1", 0, 10000}, {"chr2", 0, 5000}, {"chr3", 0, 800}, {NO_COOR, 0, 0}};

Interval iv(const char* c, Locus s, Locus e) { return Interval{c, s, e}; }

// Flattens the items for comparison and checks two rules on the way: each item points to its own
// region inside this very list, and its shard number is still 0, since numbering happens later.
// The list is taken by reference because a copy would have its regions at other addresses.
std::vector<Item> items(const WorkList& w) {
    std::vector<Item> v;
    for (const Shard& s : w.items) {
        v.emplace_back(s.contig, s.start, s.end, s.regionIndex);
        EXPECT_EQ(s.region, &w.regions[s.regionIndex]);
        EXPECT_EQ(s.shardNumber, 0);
    }
    return v;
}

struct Case {
    const char* name;
    Loci intervals;
    // Tells a run without shard loci, which passes a null pointer, from one with a map that may be
    // empty.
    bool withShards;
    Loci shards;
    std::vector<Item> expect;
    // The sum over the clipped items; one whose start lies past its end, such as 900-800, counts
    // as 0.
    int64_t bases;
};

TEST(WorkListItems, RegionsAndShardLociTable) {
    // Items are the overlaps of regions and loci. With regions 100-200 and 300-400, the locus
    // 150-350 yields 150-200 and 300-350, and 390-1000 yields 390-400, 110 bases in all. Regions
    // that no locus meets keep their index, so a chr3 item has index 2 even when chr2 gives none.
    const std::vector<Case> cases = {
        {"whole contigs", {}, false, {},
         {Item("chr1", 0, 10000, 0), Item("chr2", 0, 5000, 1), Item("chr3", 0, 800, 2), Item("NO_COOR", 0, 0, 3)},
         15800},
        {"intervals clipped to contigs, in contig order",
         {{"chr2", {iv("chr2", 100, 200), iv("chr2", 4000, 9000)}}, {"chr1", {iv("chr1", 0, 50)}}}, false, {},
         {Item("chr1", 0, 50, 0), Item("chr2", 100, 200, 1), Item("chr2", 4000, 5000, 2)}, 1150},
        {"interval list naming NO_COOR walks it", {{"NO_COOR", {iv("NO_COOR", 0, 4294967295u)}}}, false, {},
         {Item("NO_COOR", 0, 0, 0)}, 0},
        {"interval past the contig end is an empty region", {{"chr3", {iv("chr3", 900, 1000)}}}, false, {},
         {Item("chr3", 900, 800, 0)}, 0},
        {"shard loci split a region; several per contig", {}, true,
         {{"chr1", {iv("chr1", 0, 100), iv("chr1", 500, 600), iv("chr1", 9000, 20000)}},
          {"chr3", {iv("chr3", 10, 20)}}},
         {Item("chr1", 0, 100, 0), Item("chr1", 500, 600, 0), Item("chr1", 9000, 10000, 0), Item("chr3", 10, 20, 2)},
         1210},
        {"shard locus spanning two interval regions", {{"chr1", {iv("chr1", 100, 200), iv("chr1", 300, 400)}}}, true,
         {{"chr1", {iv("chr1", 150, 350), iv("chr1", 390, 1000)}}},
         {Item("chr1", 150, 200, 0), Item("chr1", 300, 350, 1), Item("chr1", 390, 400, 1)}, 110},
        {"shard loci before, between and after regions", {{"chr1", {iv("chr1", 100, 200), iv("chr1", 300, 400)}}},
         true, {{"chr1", {iv("chr1", 0, 50), iv("chr1", 210, 290), iv("chr1", 500, 600)}}}, {}, 0},
        {"shard on NO_COOR", {}, true, {{"NO_COOR", {iv("NO_COOR", 0, 4294967295u)}}}, {Item("NO_COOR", 0, 0, 3)}, 0},
        {"shard on a contig of no region", {{"chr2", {iv("chr2", 0, 10)}}}, true, {{"chr1", {iv("chr1", 0, 10)}}}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        WorkList w = buildWorkList(kContigs, c.intervals, c.withShards ? &c.shards : nullptr);
        // Loci that meet no region are dropped without a message, and the capture would show one.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(items(w), c.expect);
        EXPECT_EQ(w.bases, c.bases);
    }
}

// The intervals are kept in a map sorted by name, so chrA is reported before chrZ although it is
// listed after it. Ignored contigs take no region index, which leaves chr2 with 0.
TEST(WorkListItems, UnknownIntervalContigsAreReportedInNameOrder) {
    Loci intervals = {{"chrZ", {iv("chrZ", 0, 5)}}, {"chr2", {iv("chr2", 0, 5)}}, {"chrA", {iv("chrA", 0, 5)}}};
    testing::internal::CaptureStderr();
    WorkList w = buildWorkList(kContigs, intervals, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown contig chrA, ignored\nUnknown contig chrZ, ignored\n");
    EXPECT_EQ(items(w), (std::vector<Item>{Item("chr2", 0, 5, 0)}));
}

TEST(WorkListItems, ContigLineAndEmptyList) {
    std::ostringstream text;
    WorkList w = buildWorkList(kContigs, {}, nullptr);
    EXPECT_TRUE(finishWorkList(w, text));
    EXPECT_EQ(text.str(), "contig: 4 intervals 15800 bases\n");

    // Regions but no bases (shards that meet no region, or only the unmapped reads): the run
    // goes on silently.
    std::ostringstream quiet;
    Loci elsewhere = {{"chrZ", {iv("chrZ", 0, 5)}}};
    EXPECT_TRUE(finishWorkList(buildWorkList(kContigs, {}, &elsewhere), quiet));
    EXPECT_TRUE(finishWorkList(buildWorkList({{NO_COOR, 0, 0}}, {}, nullptr), quiet));
    EXPECT_EQ(quiet.str(), "");

    testing::internal::CaptureStderr();
    // The warning about chrZ is captured and thrown away first, so the second capture holds only
    // what finishWorkList prints.
    WorkList empty = buildWorkList(kContigs, {{"chrZ", {iv("chrZ", 0, 5)}}}, nullptr);
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    // No region at all is the one case that returns false; a list with regions but no bases
    // passes.
    EXPECT_FALSE(finishWorkList(empty, quiet));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Empty input intervals\n");
}

// A stub that only answers skipsUnmapped(). It has no context and creates no engine, so it cannot
// be used in a real walk.
class SkipAlgo : public Algo {
public:
    SkipAlgo(bool skip) : Algo(nullptr, 0, nullptr), skip(skip) {}
    void accumulate(const Shard*, std::unique_ptr<Result>) override {}
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext*) override { return nullptr; }
    bool skipsUnmapped() override { return skip; }
    bool skip;
};

// One algo that wants the unmapped reads is enough to add NO_COOR, unless the option already says
// to skip them. An empty algo list counts as nobody wanting them.
TEST(WorkListItems, UnmappedContigOnlyWhenSomeAlgoWantsIt) {
    SkipAlgo skips(true), wants(false);
    struct Case {
        std::vector<Algo*> algos;
        int skipNoCoor;
        bool added;
        // The option's value after the call: the decision is written back, 0 when the contig was
        // added and 1 otherwise.
        int flag;
    };
    for (const Case& c : {Case{{&skips}, 0, false, 1}, Case{{&skips, &wants}, 0, true, 0},
                          Case{{&wants}, 1, false, 1}, Case{{}, 0, false, 1}}) {
        DriverOptions o;
        o.skipUnmapped = c.skipNoCoor;
        // Built anew for each case because the call changes both containers.
        std::vector<Contig> contigs = {{"chr1", 0, 10}};
        std::map<std::string, int> index = {{"chr1", 0}};
        addUnmappedContig(o, c.algos, contigs, index);
        EXPECT_EQ(contigs.size(), c.added ? 2u : 1u);
        EXPECT_EQ(index.count("NO_COOR"), c.added ? 1u : 0u);
        if (c.added) {
            // The new contig goes to the end, so its index is 1. The lookup sits behind the
            // condition because operator[] would insert an absent name.
            EXPECT_EQ(index["NO_COOR"], 1);
        }
        EXPECT_EQ(o.skipUnmapped, c.flag);
    }
}

}  // namespace
