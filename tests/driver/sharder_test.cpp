// concurrency tests: ShardCutting.*:ShardGroups.*:ShardHoldBack.*:ShardMerge.*:ShardProgress.*:ShardStealing.*
#include "driver/sharder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "driver/driver_options.h"

namespace {

// String literals live as long as the program, so a Shard can hold the bare pointer without owning
// it.
const char* const CHR1 = "chr1";
const char* const CHR2 = "chr2";
const char* const CHR3 = "chr3";

// Builds one entry of the work list. The range is half-open, and shardNumber is left alone because
// the Sharder numbers the shards as it cuts them.
Shard item(const char* contig, Locus start, Locus end, int region) {
    Shard s;
    s.contig = contig;
    s.start = start;
    s.end = end;
    s.regionIndex = region;
    return s;
}

// Sets only the thread count and shard size; tests about groups, stealing or hold-back change the
// other fields afterwards and otherwise get the defaults.
DriverOptions options(int threads, uint32_t shardSize = 1000000) {
    DriverOptions o;
    o.threads = threads;
    o.shardSize = shardSize;
    return o;
}

using Cut = std::tuple<std::string, Locus, Locus, int, int>;  // contig, start, end, number, item

// Copies the contig into a string, so that cuts compare by text and not by pointer. The last field
// is the index in the work list, not the region index.
Cut key(const CutShard& c) {
    return Cut(c.shard.contig, c.shard.start, c.shard.end, c.shard.shardNumber, c.item);
}

// Takes shards until next() returns false and hands none of them over, so it exercises cutting
// alone, without merging or hold-back.
std::vector<Cut> drain(Sharder& s, int walker = 0) {
    std::vector<Cut> out;
    CutShard c;
    while (s.next(c, walker)) out.push_back(key(c));
    return out;
}

// One work list with the shards expected from it, in the order in which a single walker gets them.
struct CutCase {
    const char* name;
    std::vector<Shard> items;
    uint32_t shardSize;
    std::vector<Cut> expect;
};

TEST(ShardCutting, CutsItemsAsSpecifiedTable) {
    // In the coordinate-range row, the second shard starts at 4294967000. Adding 1000 gives
    // 4294968000, which in 32-bit arithmetic wraps to 704, below the start, so the end has to be
    // clipped to the item's end without such an overflow. In the 2,500,001-base row the last shard
    // takes the remaining 500,001 bases.
    const std::vector<CutCase> cases = {
        {"one item shorter than a shard", {item(CHR1, 100, 900, 0)}, 1000, {Cut("chr1", 100, 900, 0, 0)}},
        {"2,500,001 bases in 1 Mb shards",
         {item(CHR1, 0, 2500001, 0)},
         1000000,
         {Cut("chr1", 0, 1000000, 0, 0), Cut("chr1", 1000000, 2000000, 1, 0), Cut("chr1", 2000000, 2500001, 2, 0)}},
        {"exact multiple gives no empty tail",
         {item(CHR1, 0, 2000, 0), item(CHR2, 0, 1000, 1)},
         1000,
         {Cut("chr1", 0, 1000, 0, 0), Cut("chr1", 1000, 2000, 1, 0), Cut("chr2", 0, 1000, 2, 1)}},
        {"trailing NO_COOR is cut first, numbered 0",
         {item(CHR1, 0, 1500, 0), item(CHR2, 0, 500, 1), item(NO_COOR, 0, 0, 2)},
         1000,
         {Cut("NO_COOR", 0, 0, 0, 2), Cut("chr1", 0, 1000, 1, 0), Cut("chr1", 1000, 1500, 2, 0),
          Cut("chr2", 0, 500, 3, 1)}},
        {"only NO_COOR items are cut in order",
         {item(NO_COOR, 0, 0, 0), item(NO_COOR, 0, 0, 1)},
         1000,
         {Cut("NO_COOR", 0, 0, 0, 0), Cut("NO_COOR", 0, 0, 1, 1)}},
        {"empty region yields one empty shard",
         {item(CHR1, 500, 500, 0), item(CHR1, 700, 600, 1), item(CHR2, 0, 10, 2)},
         1000,
         {Cut("chr1", 500, 500, 0, 0), Cut("chr1", 700, 600, 1, 1), Cut("chr2", 0, 10, 2, 2)}},
        {"no wrap-around at the top of the coordinate range",
         {item(CHR1, 4294966000u, 4294967295u, 0)},
         1000,
         {Cut("chr1", 4294966000u, 4294967000u, 0, 0), Cut("chr1", 4294967000u, 4294967295u, 1, 0)}},
        {"empty work list", {}, 1000, {}},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Sharder per row, so shard numbers start at 0 again. One thread means one walker,
        // which sees the cutting order directly.
        Sharder s(c.items, options(1, c.shardSize));
        EXPECT_EQ(drain(s), c.expect);
    }
}

TEST(ShardCutting, TotalBasesSkipUnmappedAndEmptyItems) {
    Sharder s({item(CHR1, 0, 1000, 0), item(CHR2, 50, 20, 1), item(NO_COOR, 0, 0, 2)}, options(2));
    // The second item ends before it starts and must count as 0, not as -30; NO_COOR has no bases.
    // Only chr1's 1000 remain.
    EXPECT_EQ(s.totalBaseCount(), 1000);
}

TEST(ShardGroups, GroupHoldsConsecutiveShardsUpToRefLength) {
    DriverOptions o = options(2, 1000000);
    // With shards of 1,000,000 bases, 5,000,000 are reached after five shards, so groups are 0..4,
    // 5..9 and 10..11.
    o.groupRefLen = 5000000;
    Sharder s({item(CHR1, 0, 12000000, 0)}, o);
    CutShard c;
    ASSERT_TRUE(s.next(c, 0));
    EXPECT_EQ(c.shard.shardNumber, 0);
    ASSERT_TRUE(s.next(c, 1));
    EXPECT_EQ(c.shard.shardNumber, 5);  // walker 0's group took shards 0..4
    // Walker 0 empties its own queue first. Shards 5..9 went to walker 1 as a group, so the next
    // one it can cut for itself is 10.
    for (int expect : {1, 2, 3, 4, 10}) {
        ASSERT_TRUE(s.next(c, 0));
        EXPECT_EQ(c.shard.shardNumber, expect);
    }
}

TEST(ShardGroups, GroupEndsAfterFirstShardOfNextContig) {
    DriverOptions o = options(2, 1000);
    o.groupRefLen = 1000000;  // never reached
    // One contig change closes the group, but the shard that brings the change still belongs to
    // it. The cuts are chr1 0..2, chr2 3..5 and chr3 6, so the first group is 0..3.
    o.groupChrNum = 1;
    Sharder s({item(CHR1, 0, 3000, 0), item(CHR2, 0, 3000, 1), item(CHR3, 0, 1000, 2)}, o);
    std::vector<int> w0;
    CutShard c;
    ASSERT_TRUE(s.next(c, 0));
    w0.push_back(c.shard.shardNumber);
    ASSERT_TRUE(s.next(c, 1));
    EXPECT_EQ(c.shard.shardNumber, 4);  // group 0: chr1 0..2 and the first shard of chr2
    EXPECT_STREQ(c.shard.contig, "chr2");
    // Exactly three more calls: they empty walker 0's queue, and a fourth would start a new group
    // or steal.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(s.next(c, 0));
        w0.push_back(c.shard.shardNumber);
    }
    EXPECT_EQ(w0, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ShardGroups, UnmappedShardEndsItsGroup) {
    DriverOptions o = options(2, 1000);
    o.groupRefLen = 1000000;
    // Both limits are set far beyond this work list, so nothing but the unmapped shard itself can
    // close the first group.
    o.groupChrNum = 10;
    Sharder s({item(CHR1, 0, 3000, 0), item(NO_COOR, 0, 0, 1)}, o);
    CutShard c;
    ASSERT_TRUE(s.next(c, 0));
    // The trailing NO_COOR item is cut first, so walker 0 gets it as shard 0 and chr1 starts at
    // number 1.
    EXPECT_STREQ(c.shard.contig, "NO_COOR");
    ASSERT_TRUE(s.next(c, 1));  // walker 0's group was the unmapped shard alone
    EXPECT_EQ(c.shard.shardNumber, 1);
}

// Three walkers: walker 0's group is chr1 (4 shards), walker 1's chr2 (2 shards); walker 2 finds
// the list cut and has to steal.
Sharder* stealSetup(int inter, int intra) {
    DriverOptions o = options(3, 1000);
    o.groupRefLen = 1000000;
    o.groupChrNum = 1;
    o.interPolicy = inter;
    o.intraPolicy = intra;
    // The caller owns the object; the tests below put it straight into a unique_ptr.
    auto* s = new Sharder({item(CHR1, 0, 4000, 0), item(CHR2, 0, 2000, 1)}, o);
    CutShard c;
    s->next(c, 0);  // takes 0; queue 0 keeps 1, 2, 3, 4 (4 = first shard of chr2 ends the group)
    s->next(c, 1);  // takes 5; queue 1 is empty, list cut
    return s;
}

TEST(ShardStealing, PoliciesPickVictimAndShard) {
    struct Case {
        // Policy numbers as DriverOptions holds them. For `intra`, 0 takes the victim's front
        // shard and 1 its back one.
        int inter, intra;
        int expect;
    };
    // Only queue 0 is non-empty after the set-up ({1, 2, 3, 4}).
    for (Case c : {Case{0, 0, 1}, Case{0, 1, 4}, Case{1, 0, 1}, Case{1, 1, 4}}) {
        std::unique_ptr<Sharder> s(stealSetup(c.inter, c.intra));
        CutShard got;
        ASSERT_TRUE(s->next(got, 2));
        // With one queue left to rob, both `inter` values must choose the same victim, so only
        // `intra` changes the answer: 1 from the front of {1, 2, 3, 4}, 4 from the back.
        EXPECT_EQ(got.shard.shardNumber, c.expect) << "inter " << c.inter << " intra " << c.intra;
    }
}

TEST(ShardStealing, LeastSkipsEmptyQueuesAndMostFailsWhenAllEmpty) {
    // An empty queue has the fewest shards of all, yet it must not be chosen as the victim while
    // queue 0 still has some.
    for (int inter : {0, 1, 2}) {
        std::unique_ptr<Sharder> s(stealSetup(inter, 0));
        std::vector<int> got;
        CutShard c;
        while (s->next(c, 1)) got.push_back(c.shard.shardNumber);  // walker 1 steals everything
        EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4})) << inter;
        EXPECT_FALSE(s->next(c, 2));
        // Walker 0's own queue was emptied by the steals. It gets false at once, like the others,
        // instead of waiting.
        EXPECT_FALSE(s->next(c, 0));
    }
}

TEST(ShardStealing, RandomStealsAreReproducible) {
    auto run = [] {
        DriverOptions o = options(4, 100);
        // Groups of 1000 bases hold ten shards of 100, so the first call of each walker starts a
        // new group and leaves shards behind to be stolen.
        o.groupRefLen = 1000;
        o.interPolicy = 2;
        o.intraPolicy = 2;
        Sharder s({item(CHR1, 0, 4000, 0), item(CHR2, 0, 3000, 1)}, o);
        std::vector<int> order;
        CutShard c;
        for (int w = 0; w < 4; ++w)
            if (s.next(c, w)) order.push_back(c.shard.shardNumber);
        while (s.next(c, 3)) order.push_back(c.shard.shardNumber);  // walker 3 steals the rest
        return order;
    };
    const std::vector<int> a = run();
    // Each run builds its own Sharder, so equal orders mean that the random choices start from the
    // same state in every new object.
    EXPECT_EQ(a, run());
    std::vector<int> sorted = a;
    std::sort(sorted.begin(), sorted.end());
    // 4000 + 3000 bases in shards of 100 make 40 + 30 = 70 shards.
    std::vector<int> all(70);
    for (int i = 0; i < 70; ++i) all[i] = i;
    EXPECT_EQ(sorted, all);  // every shard exactly once
    EXPECT_FALSE(std::is_sorted(a.begin() + 4, a.end()));  // the steals really were random
}

// --- merge order --------------------------------------------------------------------------


Sharder::Results oneResult() {
    // Filled by push_back because a unique_ptr cannot be copied out of an initializer list. A
    // plain Algo::Result counts as 1024 bytes, the unit of the held-byte checks below.
    Sharder::Results r;
    r.push_back(std::make_unique<Algo::Result>());
    return r;
}

TEST(ShardMerge, OutOfOrderShardWaitsAndMergePointReleasesRun) {
    Sharder s({item(CHR1, 0, 5000, 0)}, options(1, 1000));
    std::vector<CutShard> cuts(5);
    for (auto& c : cuts) ASSERT_TRUE(s.next(c, 0));
    // Shard 0 is still out, so these three can only wait. They count as finished and their 3 *
    // 1024 bytes as held.
    for (int i : {3, 1, 2}) s.handOver(cuts[i], oneResult(), {}, 0);
    EXPECT_EQ(s.mergePoint(), std::make_pair(0, 0));
    EXPECT_EQ(s.finishedCount(), 3u);
    EXPECT_EQ(s.heldByteCount(), 3 * 1024);
    s.handOver(cuts[0], oneResult(), {}, 0);
    // Shard 0 was the gap: the merge point passes the waiting 1, 2 and 3 in one step and stops at
    // 4, which has not been handed over.
    EXPECT_EQ(s.mergePoint(), std::make_pair(0, 4));
    auto batch = s.takeBatch();
    ASSERT_EQ(batch.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(batch[i].shard.shardNumber, i);
    // Gives back the bytes of the four results. The amount must match what handOver counted, or
    // the held total would not return to 0.
    s.merged(4 * 1024);
    EXPECT_EQ(s.heldByteCount(), 0);
    // No results, so no bytes are added; the shard must still be handed over for the merge point
    // to move past it.
    s.handOver(cuts[4], {}, {}, 0);
    // -1 means that no shard is left to wait for.
    EXPECT_EQ(s.mergePoint().first, -1);
    EXPECT_EQ(s.takeBatch().size(), 1u);
    EXPECT_TRUE(s.takeBatch().empty());  // all cut and merged: the merge thread would end
}

// Several --shard loci in one region give several work items with one region index. Every
// shard must still merge, region by region and within a region in shard order, unmapped last.
TEST(ShardMerge, SplitRegionsMergeInOrder) {
    // The first three items share region 0 and give 3 + 1 + 2 shards. With 1 and 1 on chr2, 2 on
    // chr3 and the unmapped one, 11 shards are expected.
    const std::vector<Shard> items = {
        item(CHR1, 0, 2500, 0),   item(CHR1, 4000, 5000, 0), item(CHR1, 7000, 9000, 0),
        item(CHR2, 100, 1100, 1), item(CHR2, 3000, 3500, 1), item(CHR3, 0, 1500, 2),
        item(NO_COOR, 0, 0, 3),
    };
    const std::vector<std::pair<std::string, Locus>> expect = {
        {"chr1", 0},   {"chr1", 1000}, {"chr1", 2000}, {"chr1", 4000}, {"chr1", 7000},   {"chr1", 8000},
        {"chr2", 100}, {"chr2", 3000}, {"chr3", 0},    {"chr3", 1000}, {"NO_COOR", 0},
    };
    for (int order = 0; order < 3; ++order) {
        SCOPED_TRACE(order);
        Sharder s(items, options(1, 1000));
        std::vector<CutShard> cuts;
        CutShard c;
        while (s.next(c, 0)) cuts.push_back(c);
        ASSERT_EQ(cuts.size(), expect.size());
        // Three hand-over orders: as cut, reversed, and rotated so that the sixth shard cut,
        // chr1:7000, comes first and chr1:4000 last.
        if (order == 1) std::reverse(cuts.begin(), cuts.end());
        if (order == 2) std::rotate(cuts.begin(), cuts.begin() + 5, cuts.end());
        for (const CutShard& cut : cuts) s.handOver(cut, {}, {}, 0);
        // ASSERT, so that a stuck merge point ends the test here and the takeBatch loop below
        // never starts.
        ASSERT_EQ(s.mergePoint().first, -1) << "merge point stuck";
        std::vector<std::pair<std::string, Locus>> merged;
        for (auto batch = s.takeBatch(); !batch.empty(); batch = s.takeBatch())
            for (auto& f : batch) merged.emplace_back(f.shard.contig, f.shard.start);
        // NO_COOR was cut first but stands last here: merging follows the regions, not the shard
        // numbers alone.
        EXPECT_EQ(merged, expect);
    }
}

// Hold-back with capacity 0: a walker ahead of the merge point waits; the other walker, now the
// only active one, is never held, serves the lowest shard of any queue, and the merge wakes the
// held walker once the queue has drained.
TEST(ShardHoldBack, LastActiveWalkerIsNeverHeld) {
    DriverOptions o = options(2, 1000);
    o.groupRefLen = 1000000;
    o.schedulerCapacity = 0;
    Sharder s({item(CHR1, 0, 4000, 0), item(CHR2, 0, 2000, 1)}, o);
    CutShard s0, s1, s4, c;
    ASSERT_TRUE(s.next(s0, 0));
    ASSERT_TRUE(s.next(s1, 0));  // queue 0 keeps 2, 3, 4 (4: first shard of chr2)
    ASSERT_TRUE(s.next(s4, 1));  // a new group: 5; queue 1 empty
    EXPECT_EQ(s4.shard.shardNumber, 5);
    // Atomic because the held thread writes it while the main thread reads it.
    std::atomic<bool> released{false};
    std::thread held([&] {
        // Plays walker 0 handing over shard 1 while shard 0 is still unmerged. The call is
        // expected to block, hence a thread of its own.
        s.handOver(s1, oneResult(), {}, 0);  // ahead of the merge point, over capacity
        released = true;
    });
    while (s.activeCount() != 1) std::this_thread::yield();
    // The active count has dropped to 1, so walker 0 is already waiting. Without that wait above,
    // walker 1 might go on while two walkers still counted as active, and could be held itself.
    EXPECT_FALSE(released);
    ASSERT_TRUE(s.next(c, 1));  // lone walker: the lowest front shard, from queue 0
    EXPECT_EQ(c.shard.shardNumber, 2);
    s.handOver(s4, oneResult(), {}, 0);  // ahead too, but the last active walker goes on
    // Closes the gap at the merge point: 0 and the waiting 1 can go, and 2 follows with the next
    // call. Shard 5 stays behind until 3 and 4 are in.
    s.handOver(s0, oneResult(), {}, 0);
    s.handOver(c, oneResult(), {}, 0);
    // Walker 1 works off what is left of queue 0, shards 3 and 4, since walker 0 cannot serve its
    // own queue while it is held.
    std::vector<int> merged;
    while (s.next(c, 1)) s.handOver(c, oneResult(), {}, 0);
    for (auto batch = s.takeBatch(); !batch.empty(); batch = s.takeBatch()) {
        for (auto& f : batch) merged.push_back(f.shard.shardNumber);
        // Each shard here carries one result of 1024 bytes, so the batch size gives the bytes to
        // release.
        s.merged(1024 * (int64_t)batch.size());
    }
    // Must come after the merge loop: the held walker wakes only through merging, so joining
    // earlier would wait forever.
    held.join();
    EXPECT_TRUE(released);
    EXPECT_EQ(merged, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // Both walkers count as active again. Running out of shards, as walker 1 did, does not lower
    // the count.
    EXPECT_EQ(s.activeCount(), 2);
}

// Emulated walkers and merge thread at tiny capacities: nothing deadlocks, everything merges
// in order and the held bytes come back to zero.
TEST(ShardHoldBack, TinyCapacitiesDoNotDeadlock) {
    // Pairs of shard capacity and memory capacity: both tiny, only the count tight, only the
    // memory tight, and 3000 bytes, which fit two results of 1024 but not a third.
    for (auto [cap, mem] : {std::pair<int, int64_t>{0, 1}, {1, 6442450944LL}, {1000000, 1}, {2, 3000}}) {
        SCOPED_TRACE(cap);
        DriverOptions o = options(6, 100);
        o.schedulerCapacity = cap;
        o.schedulerMemoryCapacity = mem;
        // Three shards per group, so the six walkers often come back for new groups and, near the
        // end, for steals.
        o.groupRefLen = 300;
        Sharder s({item(CHR1, 0, 20000, 0), item(CHR2, 0, 7000, 1), item(CHR3, 50, 9050, 2), item(NO_COOR, 0, 0, 3)}, o);
        // Written by the merge thread without a lock, so the test reads it only after joining that
        // thread.
        std::vector<int> merged;
        std::thread merger([&] {
            // Starts before any walker, so the first call has to wait for a finished shard. An
            // empty batch is the signal that all work is merged.
            for (auto batch = s.takeBatch(); !batch.empty(); batch = s.takeBatch())
                for (auto& f : batch) {
                    merged.push_back(f.shard.shardNumber);
                    // Summed from the results themselves, skipping null entries, so that the bytes
                    // released equal the bytes handOver counted.
                    int64_t bytes = 0;
                    for (auto& r : f.results)
                        if (r) bytes += r->size();
                    s.merged(bytes);
                }
        });
        std::vector<std::thread> walkers;
        for (int w = 0; w < 6; ++w)
            walkers.emplace_back([&s, w] {
                CutShard c;
                while (s.next(c, w)) {
                    // Delays some shards so that they finish out of order: walker w sleeps on
                    // numbers with remainder w modulo 7, and remainder 6 never sleeps.
                    if (c.shard.shardNumber % 7 == w) std::this_thread::sleep_for(std::chrono::microseconds(200));
                    s.handOver(c, oneResult(), {}, 0);
                }
            });
        for (auto& t : walkers) t.join();
        merger.join();
        // 200 + 70 + 90 shards from the three contigs and one unmapped. ASSERT, because back()
        // below needs a non-empty vector.
        ASSERT_EQ(merged.size(), 361u);
        EXPECT_EQ(merged.back(), 0);  // the unmapped shard: cut first, merged last
        // The range stops before the last element, the unmapped shard 0, which would break the
        // order.
        EXPECT_TRUE(std::is_sorted(merged.begin(), merged.end() - 1));
        EXPECT_EQ(s.heldByteCount(), 0);
        EXPECT_EQ(s.finishedCount(), 0u);
    }
}

// --- progress lines ---------------------------------------------------------------------------

std::vector<int> progressSteps(const std::string& err) {
    std::vector<int> pct;
    std::regex line(
        R"(progress (\d+)% @(\w+):(\d+), elapsed [0-9.]+s, est remaining [0-9.]+s, peak mem \d+MB, user [0-9.]+s, sys [0-9.]+s, output queue size (\d+)\n)");
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) pct.push_back(std::stoi((*it)[1]));
    return pct;
}

TEST(ShardProgress, OneLinePerFivePercentStep) {
    struct Case {
        int progress;
        std::vector<int> expect;
    };
    // The contigs hold 100, 400 and 500 of 1000 bases, so the sums 100, 500 and 1000 give 10, 50
    // and 100 percent. The jump from 10 to 50 prints one line, not one for each step passed.
    for (const Case& k : {Case{1, {10, 50, 100}}, Case{2, {10, 50, 100}}, Case{0, {}}}) {
        Sharder s({item(CHR1, 0, 100, 0), item(CHR2, 0, 400, 1), item(CHR3, 0, 500, 2), item(NO_COOR, 0, 0, 3)},
                  options(1, 1000));
        // Each item fits into one shard of 1000, which makes four shards, the unmapped one first.
        std::vector<CutShard> cuts(4);
        for (auto& c : cuts) ASSERT_TRUE(s.next(c, 0));
        // Started after cutting, so only the hand-overs are recorded. Each capture must be closed
        // by GetCapturedStderr before another one starts.
        testing::internal::CaptureStderr();
        for (int i : {0, 1, 2, 3}) s.handOver(cuts[i], {}, {}, k.progress);  // unmapped adds nothing
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(progressSteps(err), k.expect) << err;
    }
}

TEST(ShardProgress, LineNamesShardAndQueue) {
    Sharder s({item(CHR1, 0, 1000, 0), item(CHR2, 0, 1000, 1)}, options(1, 1000));
    CutShard a, b;
    ASSERT_TRUE(s.next(a, 0));
    ASSERT_TRUE(s.next(b, 0));
    testing::internal::CaptureStderr();
    s.handOver(b, {}, {}, 1);  // counted before it joins the queue of finished shards
    s.handOver(a, {}, {}, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    // The shard starts at 0 and is printed as 1. It holds half of the 2000 bases, hence 50%.
    EXPECT_NE(err.find("progress 50% @chr2:1, elapsed "), std::string::npos) << err;
    // The searched text runs across the line break, so it also proves that the second line follows
    // the first directly.
    EXPECT_NE(err.find(", output queue size 0\nprogress 100% @chr1:1, "), std::string::npos) << err;
    // The second line finds chr2's shard still queued, since it had to wait for chr1's.
    EXPECT_NE(err.find(", output queue size 1\n"), std::string::npos) << err;
}

}  // namespace
