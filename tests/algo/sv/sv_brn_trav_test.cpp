// The breakend k-mer traversal on hand-made junctions: a trailing clip on one contig whose clipped
// bases continue into the anchored bases of a leading clip elsewhere, blunt, with inserted bases
// or with a micro-homology; the distance limit on one contig, live records only, the first
// partner in walk order, and the same junctions found by tasks on a pool.
// concurrency tests: SvBrnTrav.TasksOnAPoolFindTheSameJunctions
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/sv_brn_trav.h"
#include "base/coop/thread_coop.h"

namespace {

std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

struct Junction {
    std::string x, y;  // the joined sequence is x + inserted + y
};

class SvBrnTrav : public ::testing::Test {
protected:
    // An 'R' record (anchor: the end of `anchor`, clip: the start of `clip`) and an 'L' record.
    PointMtStruct rightClip(const std::string& anchor, const std::string& clip, uint32_t pos) {
        PointMtStruct r;
        r.side = 'R';
        packSequence(r, clip, anchor, pool);
        r.pos = pos;
        r.reads = 8;
        r.mapqSum = 480;
        r.depth = 20;
        return r;
    }
    PointMtStruct leftClip(const std::string& clip, const std::string& anchor, uint32_t pos) {
        PointMtStruct r;
        r.side = 'L';
        packSequence(r, clip, anchor, pool);
        r.pos = pos;
        r.reads = 8;
        r.mapqSum = 480;
        r.depth = 20;
        return r;
    }
    // Runs the traversal over the records (one task per KmerMap record, in map order).
    void traverse(thread_coop* coop = nullptr) {
        for (auto& [name, list] : records) index[name] = (int)index.size();
        unsigned long W = 0;
        const unsigned long n = prepareKmers(records, 40, 20, 3, kmers, W);
        shared.groups = &groups;
        shared.minReads = 3;
        shared.minMatchLen = 40;
        shared.K = 20;
        shared.kmers = &kmers;
        shared.minDistance = 150;
        shared.out = &bnd;
        shared.contigIndex = &index;
        shared.totalPairs = n * (n - 1) / 2;
        shared.scratchWords = W;
        shared.progress = false;
        std::vector<std::future<void>> futures;
        for (auto it = kmers.cbegin(); it != kmers.cend(); ++it)
            for (unsigned i = 0; i < it->second.size(); ++i) {
                if (coop) {
                    futures.push_back(coop->submit([this, it, i] { BRNTravTask(it, i, shared); }));
                } else {
                    BRNTravTask(it, i, shared);
                }
            }
        if (coop) coop->wait_all(futures.begin(), futures.end());
    }
    const BNDIndex* found(const std::string& contig, unsigned i) {
        auto c = bnd.find(contig);
        if (c == bnd.end()) return nullptr;
        auto e = c->second.find(i);
        return e == c->second.end() || e->second.empty() ? nullptr : e->second[0].get();
    }

    std::mt19937 rng{17};
    SeqWordPool pool;
    PointMtMap records;
    std::vector<PMUGroup> groups;
    KmerMap kmers;
    ContigIndex index;
    BNDMap bnd;
    BRNTravShared shared;
};

TEST_F(SvBrnTrav, JunctionShapes) {
    const struct {
        const char* what;
        std::string inserted;
        int homology;  // bases of x's end that y's side also holds
        int shift;
        std::string seq1, seq2;
        uint32_t pos1;
    } cases[] = {
        {"blunt", "", 0, 0, "", "", 999},
        {"three inserted bases", "GTA", 0, 3, "GTA", "GTA", 999},
        {"two bases of micro-homology", "", 2, -2, "", "", 997},
    };
    for (const auto& c : cases) {
        records.clear();
        kmers.clear();
        bnd.clear();
        index.clear();
        shared.pairsDone = 0;
        const std::string x = randomBases(rng, 60), y = randomBases(rng, 60);
        const std::string read = x + c.inserted + y;
        // On chr1 the reads align up to the end of x (and the homology is x's); on chr2 from y on,
        // the homology counted to y's side.
        const size_t cut1 = x.size(), cut2 = x.size() + c.inserted.size() - (size_t)c.homology;
        records["chr1"].push_back(rightClip(read.substr(cut1 - 40, 40), read.substr(cut1, 40), 1000));
        records["chr2"].push_back(leftClip(read.substr(cut2 - 40, 40), read.substr(cut2, 40), 5000));
        traverse();
        const BNDIndex* b = found("chr1", 0);
        ASSERT_NE(b, nullptr) << c.what;
        EXPECT_EQ(b->shift, c.shift) << c.what;
        EXPECT_EQ(b->seq1, c.seq1) << c.what;
        EXPECT_EQ(b->seq2, c.seq2) << c.what;
        EXPECT_EQ(b->pos1, c.pos1) << c.what;  // the 'R' record's last aligned base, less the overlap
        EXPECT_EQ(b->pos2, 5000u) << c.what;
        EXPECT_EQ(b->contig1, 0u);
        EXPECT_EQ(b->contig2, 1u);
        EXPECT_EQ(b->first, &records["chr1"][0]);
        EXPECT_EQ(b->second, &records["chr2"][0]);
        EXPECT_GE(b->count1 + b->count2, 40u) << c.what;
        EXPECT_EQ(found("chr2", 0), nullptr) << c.what;
        EXPECT_EQ(shared.pairsDone, 1u);
    }
}

TEST_F(SvBrnTrav, MinSVSizeOnOneContig) {
    for (uint32_t distance : {150u, 151u}) {
        records.clear();
        kmers.clear();
        bnd.clear();
        index.clear();
        const std::string x = randomBases(rng, 60), y = randomBases(rng, 60);
        const std::string read = x + y;
        records["chr1"].push_back(rightClip(read.substr(20, 40), read.substr(60, 40), 1000));
        records["chr1"].push_back(leftClip(read.substr(20, 40), read.substr(60, 40), 1000 + distance));
        traverse();
        EXPECT_EQ(found("chr1", 0) != nullptr, distance > 150) << distance;
    }
}

TEST_F(SvBrnTrav, UsedRecordsAndFirstPartner) {
    const std::string x = randomBases(rng, 60), y = randomBases(rng, 60);
    const std::string read = x + y;
    records["chr1"].push_back(rightClip(read.substr(20, 40), read.substr(60, 40), 1000));
    records["chr2"].push_back(leftClip(read.substr(20, 40), read.substr(60, 40), 5000));
    records["chr3"].push_back(leftClip(read.substr(20, 40), read.substr(60, 40), 7000));
    traverse();
    const BNDIndex* b = found("chr1", 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->second, &records["chr2"][0]);  // the first in walk order
    EXPECT_EQ(shared.pairsDone, 3u);             // every pair counted, tried or not

    bnd.clear();
    kmers.clear();
    index.clear();
    records["chr1"][0].active = false;
    shared.pairsDone = 0;
    traverse();
    EXPECT_EQ(found("chr1", 0), nullptr);
    EXPECT_EQ(shared.pairsDone, 1u);  // only chr2's record worked (against chr3's)
}

TEST_F(SvBrnTrav, TasksOnAPoolFindTheSameJunctions) {
    for (int k = 0; k < 40; ++k) {
        const std::string x = randomBases(rng, 60), y = randomBases(rng, 60);
        const std::string read = x + y;
        records["chrA" + std::to_string(k % 3)].push_back(
            rightClip(read.substr(20, 40), read.substr(60, 40), 1000 + 1000 * (uint32_t)k));
        records["chrB" + std::to_string(k % 2)].push_back(
            leftClip(read.substr(20, 40), read.substr(60, 40), 1000 + 1000 * (uint32_t)k));
    }
    for (auto& [name, list] : records)
        std::sort(list.begin(), list.end(), [](const PointMtStruct& a, const PointMtStruct& b) { return a.pos < b.pos; });
    traverse();
    std::map<std::string, std::vector<std::pair<unsigned, uint32_t>>> plain;
    for (auto& [c, m] : bnd)
        for (auto& [i, v] : m) plain[c].push_back({i, v[0]->second->pos});
    EXPECT_EQ(plain.size(), 3u);
    const unsigned long pairs = shared.pairsDone;

    bnd.clear();
    kmers.clear();
    index.clear();
    shared.pairsDone = 0;
    thread_coop coop;
    coop.start_workers(4);
    traverse(&coop);
    coop.shutdown();
    std::map<std::string, std::vector<std::pair<unsigned, uint32_t>>> pooled;
    for (auto& [c, m] : bnd)
        for (auto& [i, v] : m) pooled[c].push_back({i, v[0]->second->pos});
    EXPECT_EQ(pooled, plain);
    EXPECT_EQ(shared.pairsDone, pairs);
}

}  // namespace
