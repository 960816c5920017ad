// The duplicate decision of one window, optical clusters and mate fixes, case by case.
#include "algo/dupmark/mark_dup.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/dupmark/mate_fix.h"
#include "algo/dupmark/score_info.h"
#include "algo/dupmark/twinmark_param.h"
#include "readdata/bam/bam_test_util.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"

namespace {

using bamtest::parseCigar;

struct R {
    std::string name;
    int flag;
    int tid;
    int pos;
    std::string cigar = "10M";
    int mtid = -1;
    int mpos = -1;
    int qual = 30;
    int isize = 0;
};

std::unique_ptr<BAMRead> makeRead(const R& s, const ReadGroupInfo* rg = nullptr) {
    auto c = parseCigar(s.cigar);
    int len = 0;
    for (uint32_t e : c)
        if (bam_cigar_type(bam_cigar_op(e)) & 1) len += (int)bam_cigar_oplen(e);
    std::string seq(len, 'A');
    std::string q(len, (char)s.qual);
    bam1_t* b = bam_init1();
    EXPECT_EQ(0, bam_set_record(b, s.name.c_str(), (int)s.name.size(), s.flag, s.tid, s.pos, s.pos + 1, 60,
                                (int)c.size(), c.data(), s.mtid, s.mpos, s.isize, len, seq.c_str(), q.c_str(), 0,
                                nullptr));
    auto r = std::make_unique<BAMRead>(b, rg, false, 0);
    bam_destroy1(b);
    return r;
}

// A window of reads (kept alive here) and markDup's outputs.
struct Window {
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> reads;
    DuplicateReadSet dups;
    std::vector<LibraryCounters> counters{1};
    std::vector<Histogram> hist{1};
    std::vector<int> libs{0};
    TwinmarkParam param;
    Read* add(const R& r) {
        owned.push_back(makeRead(r));
        reads.push_back(owned.back().get());
        return owned.back().get();
    }
    void mark(const MateInfoBase* mates = nullptr, int optical = -1, int from = 0, int start = 0, int end = 100000,
              MateFixMap* fixes = nullptr) {
        const MarkDupSettings settings{param, libs, fixes ? 0x900 : 0x904, optical, nullptr};
        MarkDupOutputs outputs{dups, counters, hist, fixes};
        markDup(settings, MarkDupWindow{from, start, end}, reads, mates, outputs);
    }
    bool dup(const Read* r) const { return dups.count(r) != 0; }
};

// Mate information from a fixed table: name -> (start asked at, info).
struct FakeMates : MateInfoBase {
    std::map<std::pair<std::string, uint32_t>, MateInfo> table;
    const MateInfo* lookup(const Read* r) const override {
        auto it = table.find({r->name, r->start});
        return it == table.end() ? nullptr : &it->second;
    }
};

TEST(MarkDupTest, EmptyWindowChangesNothing) {
    Window w;
    w.mark();
    EXPECT_TRUE(w.counters[0].empty());
    EXPECT_TRUE(w.dups.empty());
}

TEST(MarkDupTest, LowerScoringPairIsMarked) {
    Window w;
    Read* a1 = w.add({"a", 0x63, 0, 100, "10M", 0, 300, 6});
    Read* b1 = w.add({"b", 0x63, 0, 100, "10M", 0, 300, 8});
    Read* a2 = w.add({"a", 0x93, 0, 300, "10M", 0, 100, 6});
    Read* b2 = w.add({"b", 0x93, 0, 300, "10M", 0, 100, 8});
    // Scores: qualities below 15 count nothing, so give a real difference.
    w.owned.clear();
    w.reads.clear();
    a1 = w.add({"a", 0x63, 0, 100, "10M", 0, 300, 20});
    b1 = w.add({"b", 0x63, 0, 100, "10M", 0, 300, 30});
    a2 = w.add({"a", 0x93, 0, 300, "10M", 0, 100, 20});
    b2 = w.add({"b", 0x93, 0, 300, "10M", 0, 100, 30});
    w.mark();
    EXPECT_TRUE(w.dup(a1));
    EXPECT_TRUE(w.dup(a2));
    EXPECT_FALSE(w.dup(b1));
    EXPECT_FALSE(w.dup(b2));
    EXPECT_EQ(4, w.counters[0]["paired"]);
    EXPECT_EQ(4, w.counters[0]["reads"]);
    EXPECT_EQ(0, w.counters[0]["optical_dup"]);
    EXPECT_EQ(1u, w.counters[0].count("optical_dup"));
}

TEST(MarkDupTest, TiesKeepTheLeftmostStartThenTheSmallerOrdinal) {
    {
        // Same 5' end (95): one read clipped, one starting there.
        Window w;
        Read* b1 = w.add({"b", 0x63, 0, 95, "10M", 0, 300});
        Read* a1 = w.add({"a", 0x63, 0, 100, "5S10M", 0, 300});
        w.add({"a", 0x93, 0, 300, "10M", 0, 100});
        w.add({"b", 0x93, 0, 300, "10M", 0, 95});
        // Equal scores need equal lengths: the clipped read has 15 bases.
        w.owned[0] = makeRead({"b", 0x63, 0, 95, "15M", 0, 300});
        w.reads.front() = w.owned[0].get();
        b1 = w.owned[0].get();
        w.mark();
        EXPECT_TRUE(w.dup(a1));
        EXPECT_FALSE(w.dup(b1));
    }
    {
        Window w;
        Read* x1 = w.add({"x", 0x63, 0, 100, "10M", 0, 300});
        Read* y1 = w.add({"y", 0x63, 0, 100, "10M", 0, 300});
        w.add({"x", 0x93, 0, 300, "10M", 0, 100});
        w.add({"y", 0x93, 0, 300, "10M", 0, 100});
        w.mark();
        EXPECT_FALSE(w.dup(x1));  // the first in the list
        EXPECT_TRUE(w.dup(y1));
    }
}

TEST(MarkDupTest, CountersOfSecondaryUnmappedAndChimericReads) {
    Window w;
    w.add({"s", 0x100 | 0x4, 0, 100});
    w.add({"c", 0x41, 0, 100, "10M", 1, 500});
    w.add({"u", 0x4, 0, 100});
    w.add({"f", 0, 0, 100});
    w.mark();
    LibraryCounters& c = w.counters[0];
    EXPECT_EQ(4, c["reads"]);
    EXPECT_EQ(1, c["secondary_supplementary"]);
    EXPECT_EQ(1, c["chimeric_paired"]);
    EXPECT_EQ(1, c["paired"]);
    EXPECT_EQ(1, c["unmapped"]);
    EXPECT_EQ(1, c["unpaired"]);
}

TEST(MarkDupTest, FragmentsBesideMappedMatesAndKeptPairEnds) {
    {
        // A read whose mapped mate (300 away) is not in the window is never marked; a plain
        // fragment on its end is.
        Window w;
        Read* m = w.add({"m", 0x41, 0, 100, "10M", 0, 400, 15});
        Read* f = w.add({"f", 0, 0, 100, "10M", -1, -1, 40});
        w.mark();
        EXPECT_FALSE(w.dup(m));
        EXPECT_TRUE(w.dup(f));
    }
    {
        // An unpaired read on an end of a kept pair is a duplicate, whatever its score.
        Window w;
        Read* p1 = w.add({"p", 0x63, 0, 100, "10M", 0, 300, 15});
        Read* f = w.add({"f", 0, 0, 100, "10M", -1, -1, 60});
        Read* p2 = w.add({"p", 0x93, 0, 300, "10M", 0, 100, 15});
        w.mark();
        EXPECT_TRUE(w.dup(f));
        EXPECT_FALSE(w.dup(p1));
        EXPECT_FALSE(w.dup(p2));
    }
}

TEST(MarkDupTest, RemoteAndMissingMates) {
    // Two pairs whose mates lie on contig 1 (out of reach): known through their lines, the same
    // ends group them. A third read's mate has no line: never marked, never marks others.
    FakeMates mates;
    mates.table[{"a", 100}] = MateInfo{5000, 5010, 100, 0x93, 3};
    mates.table[{"b", 100}] = MateInfo{5000, 5010, 900, 0x93, 4};
    Window w;
    Read* a = w.add({"a", 0x63, 0, 100, "10M", 1, 5000});
    Read* b = w.add({"b", 0x63, 0, 100, "10M", 1, 5000});
    Read* c = w.add({"c", 0x63, 0, 100, "10M", 1, 5000});
    w.mark(&mates);
    EXPECT_TRUE(w.dup(a));
    EXPECT_FALSE(w.dup(b));
    EXPECT_FALSE(w.dup(c));

    // The same pairs seen from contig 1's window (mates on the lower contig 0) give the same ends:
    // the mate of a is marked there as well.
    FakeMates back;
    back.table[{"a", 5000}] = MateInfo{100, 110, 300, 0x63, 1};
    back.table[{"b", 5000}] = MateInfo{100, 110, 300, 0x63, 2};
    Window w2;
    Read* a2 = w2.add({"a", 0x93, 1, 5000, "10M", 0, 100, 10});
    Read* b2 = w2.add({"b", 0x93, 1, 5000, "10M", 0, 100, 30});
    w2.mark(&back);
    EXPECT_TRUE(w2.dup(a2));
    EXPECT_FALSE(w2.dup(b2));
}

TEST(MarkDupTest, FixmateModeRecordsMateFixes) {
    Window w;
    MateFixMap fixes;
    Read* x = w.add({"x", 0x41, 0, 100, "100M", 0, 400, 30, 0});
    Read* y = w.add({"x", 0x81, 0, 400, "100M", 0, 100, 30, 0});
    w.mark(nullptr, -1, 0, 0, 100000, &fixes);
    ASSERT_EQ(2u, fixes.size());
    EXPECT_EQ(301, fixes[x].insertSize);
    EXPECT_EQ(-301, fixes[y].insertSize);
}

TEST(OpticalDuplicatesTest, ClustersOnOneTile) {
    struct Case {
        std::vector<std::string> names;
        int distance;
        int want;
    } cases[] = {
        {{"A:1:FC:1:1101:1000:2000", "A:1:FC:1:1101:1050:2080"}, 100, 1},
        {{"A:1:FC:1:1101:1000:2000", "A:1:FC:1:1101:1050:2080"}, 49, 0},
        {{"A:1:FC:1:1101:0:5", "A:1:FC:1:1101:100:5", "A:1:FC:1:1101:200:5"}, 100, 2},
        {{"A:1:FC:1:1101:0:5", "A:1:FC:1:1102:0:5"}, 100, 0},
        {{"a:1:2:3", "a:1:2:3"}, 100, 0},
        {{":a:1:2:3", ":a:1:2:3"}, 100, 0},
        {{"A:1:FC:1:40000:0:5", "A:1:FC:1:40000:0:5"}, 100, 0},
        {{"A:1:FC:1:7:0:0", "A:1:FC:1:7:0:0", "A:1:FC:1:7:500:0", "A:1:FC:1:7:520:0"}, 100, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<BAMRead>> reads;
        std::vector<PairEndRecord> group;
        for (const std::string& n : c.names) {
            reads.push_back(makeRead({n, 0x63, 0, 100}));
            PairEndRecord p;
            p.read1 = reads.back().get();
            group.push_back(p);
        }
        EXPECT_EQ(c.want, countOpticalDuplicates(group.data(), (int)group.size(), 0, 0, 1000, c.distance))
            << c.names[0] << " d=" << c.distance;
    }
    // Different read groups never cluster; a group without end-1 read counts nothing.
    ReadGroupInfo rg1, rg2;
    auto r1 = makeRead({"A:1:FC:1:1101:1000:2000", 0x63, 0, 100}, &rg1);
    auto r2 = makeRead({"A:1:FC:1:1101:1000:2000", 0x63, 0, 100}, &rg2);
    PairEndRecord g[2];
    g[0].read1 = r1.get();
    g[1].read1 = r2.get();
    EXPECT_EQ(0, countOpticalDuplicates(g, 2, 0, 0, 1000, 100));
    g[1].read1 = r1.get();
    EXPECT_EQ(1, countOpticalDuplicates(g, 2, 0, 0, 1000, 100));
    g[0].read1 = nullptr;
    g[0].read2 = r1.get();
    EXPECT_EQ(0, countOpticalDuplicates(g, 2, 0, 0, 1000, 100));
    // Only the window that owns the first end-1 read counts.
    g[0].read1 = r1.get();
    EXPECT_EQ(0, countOpticalDuplicates(g, 2, 101, 101, 1000, 100));
}

TEST(MateFixTest, PairsAndLines) {
    {
        MateFixMap fixes;
        auto a = makeRead({"p", 0x41, 0, 100, "100M", 0, 400});
        auto b = makeRead({"p", 0x81, 0, 400, "100M", 0, 100});
        fixMatePair(nullptr, fixes, b.get(), a.get(), 0, 0, 1000);
        EXPECT_EQ(301, fixes[a.get()].insertSize);
        EXPECT_EQ(-301, fixes[b.get()].insertSize);
    }
    {
        // Second read unmapped: the first gets 0x8 and tlen 0, the second 0x20 from the first.
        MateFixMap fixes;
        auto a = makeRead({"p", 0x41 | 0x10, 0, 100, "100M", 0, 100, 30, 250});
        auto b = makeRead({"p", 0x81 | 0x4, 0, 100, "100M", 0, 100});
        fixMatePair(nullptr, fixes, a.get(), b.get(), 0, 0, 1000);
        EXPECT_EQ(0x41 | 0x10 | 0x8, fixes[a.get()].flag);
        EXPECT_EQ(0, fixes[a.get()].insertSize);
        EXPECT_EQ(0x81 | 0x4 | 0x20, fixes[b.get()].flag);
    }
    {
        // Fields that agree: no entry; out of range: no entry.
        MateFixMap fixes;
        auto a = makeRead({"p", 0x41, 0, 100, "100M", 0, 400, 30, 301});
        auto b = makeRead({"p", 0x81, 0, 400, "100M", 0, 100, 30, -301});
        fixMatePair(nullptr, fixes, a.get(), b.get(), 0, 0, 1000);
        EXPECT_TRUE(fixes.empty());
        auto c = makeRead({"q", 0x41, 0, 100, "100M", 0, 400});
        auto d = makeRead({"q", 0x81, 0, 400, "100M", 0, 100});
        fixMatePair(nullptr, fixes, c.get(), d.get(), 200, 0, 1000);
        EXPECT_EQ(0u, fixes.count(c.get()));
        EXPECT_EQ(1u, fixes.count(d.get()));
    }
    {
        // A chimeric read: tlen 0 and its mate bits from the line.
        MateFixMap fixes;
        auto r = makeRead({"c", 0x41, 0, 100, "100M", 1, 700, 30, 55});
        const int32_t end = 800, flags = 0x81 | 0x10;
        fixMateFromInfo(nullptr, fixes, r.get(), &end, &flags, 0, 0, 1000);
        EXPECT_EQ(0x41 | 0x20, fixes[r.get()].flag);
        EXPECT_EQ(0, fixes[r.get()].insertSize);
    }
    {
        // fixMate skips a read whose mate is near but absent, even when a line exists.
        FakeMates mates;
        mates.table[{"n", 100}] = MateInfo{300, 400, 0, 0x81 | 0x10, 1};
        auto r = makeRead({"n", 0x41, 0, 100, "100M", 0, 300});
        std::list<Read*> list{r.get()};
        MateFixMap fixes;
        TwinmarkParam param;
        fixMate(param, nullptr, &mates, 0, 0, 1000, list, 0x900, fixes);
        EXPECT_TRUE(fixes.empty());
        param.pair_start_dist_thr = 100;
        fixMate(param, nullptr, &mates, 0, 0, 1000, list, 0x900, fixes);
        EXPECT_EQ(1u, fixes.size());
    }
}

}  // namespace
