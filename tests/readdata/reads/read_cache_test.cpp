// concurrency tests: ReadCache.ReadAheadOnlyWithWorkersToSpare
#include "readdata/reads/read_cache.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/coop/thread_coop.h"
#include "readdata/bam/bam_test_util.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_filter.h"

using namespace bamtest;

namespace {

struct Inputs {
    std::vector<BAMHandle*> handles;
    ~Inputs() {
        for (BAMHandle* h : handles) delete h;
    }
};

// The sample BAM split into two inputs by a fixed read-name subsample, each with its index.
const std::pair<std::string, std::string>& splitInputs() {
    static std::pair<std::string, std::string> paths = [] {
        std::string a = tempPath("rc_a.bam"), b = tempPath("rc_b.bam");
        int st = 0;
        run("samtools view -b -s 7.5 -U " + b + " -o " + a + " " + kSampleBam + " && samtools index " + a +
                " && samtools index " + b,
            &st);
        if (st != 0) throw std::runtime_error("samtools split failed");
        return std::make_pair(a, b);
    }();
    return paths;
}

// The SAM text written as an indexed BAM file by samtools; the BAM file's path.
std::string indexedBam(const std::string& name, const std::string& samText) {
    const std::string sam = tempPath(name + ".sam"), bam = tempPath(name + ".bam");
    testsupport::writeFile(sam, samText);
    int st = 0;
    run("samtools view -b -o " + bam + " " + sam + " && samtools index " + bam, &st);
    EXPECT_EQ(0, st) << "samtools could not write " << bam;
    return bam;
}

// "name pos flag" lines of every read that samtools gives for the region, in its order.
std::vector<std::string> samtoolsRegion(const std::vector<std::string>& files, const std::string& region,
                                        const std::string& extra = "") {
    std::string merged = tempPath("rc_merged.bam");
    std::string cmd;
    if (files.size() == 1) merged = files[0];
    else {
        cmd = "samtools merge -f -o " + merged;
        for (auto& f : files) cmd += " " + f;
        cmd += " && samtools index " + merged + " && ";
    }
    cmd += "samtools view " + extra + " " + merged + " " + region + " | cut -f1,2,4,6,10";
    return splitLines(run(cmd));
}

// The record fields a read is made of, so that a read whose record was not carried over whole
// (cigar, bases decoded behind the data) shows.
std::string line(Read* r) {
    std::ostringstream s;
    std::string cigar = r->getCigarString();
    s << r->name << "\t" << r->flag << "\t" << r->start + 1 << "\t" << (cigar.empty() ? "*" : cigar) << "\t"
      << std::string(r->getBases(), (size_t)r->length);
    return s.str();
}

std::string position(const std::string& line) {
    std::istringstream in(line);
    std::string name, flag, pos;
    in >> name >> flag >> pos;
    return pos;
}

std::vector<std::string> walk(ReadCache& cache, const char* contig, Locus len, Locus window, int mask = 0) {
    std::vector<std::string> out;
    EXPECT_NE(nullptr, cache.setContig(contig));
    for (Locus p = 0; p < len; p += window) {
        cache.load(p, std::min(len, p + window));
        std::list<Read*> reads;
        cache.getReads(p, std::min(len, p + window), mask, reads);
        // Each read once: in the window where it starts (or the first window when it started before).
        for (Read* r : reads)
            if (r->start >= p || p == 0) out.push_back(line(r));
    }
    return out;
}

TEST(ReadCache, OneInputMatchesSamtools) {
    std::unique_ptr<BAMHandle> h(openBamInput(kSampleBam.c_str(), nullptr, true));
    ReadCache cache({h.get()}, nullptr);
    for (Locus window : {1000u, 30000u}) {
        std::unique_ptr<ReadCache> clone(cache.clone(nullptr));
        auto got = walk(*clone, "chrB", 40000, window, BAM_FUNMAP);
        auto want = samtoolsRegion({kSampleBam}, "chrB", "-F 4");
        EXPECT_EQ(want, got) << window;
        EXPECT_GT(clone->recordCount, 0u);
    }
}

TEST(ReadCache, TwoInputsMergeInCoordinateOrder) {
    auto& [a, b] = splitInputs();
    Inputs in;
    in.handles = {openBamInput(a.c_str(), nullptr, true), openBamInput(b.c_str(), nullptr, true)};
    ReadCache cache(in.handles, nullptr);
    std::unique_ptr<ReadCache> clone(cache.clone(nullptr));
    auto got = walk(*clone, "chrA", 60000, 1000, BAM_FUNMAP);
    auto want = samtoolsRegion({a, b}, "chrA", "-F 4");
    ASSERT_EQ(want.size(), got.size());
    // Same multiset; same positions in the same order (ties inside one position may differ from
    // samtools' own tie order).
    EXPECT_EQ(std::multiset<std::string>(want.begin(), want.end()), std::multiset<std::string>(got.begin(), got.end()));
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(position(want[i]), position(got[i])) << i;
}

TEST(ReadCache, IdenticalRecordsLowerInputFirst) {
    Inputs in;
    in.handles = {openBamInput(kSampleBam.c_str(), nullptr, true), openBamInput(kSampleBam.c_str(), nullptr, true)};
    ReadCache cache(in.handles, nullptr);
    ASSERT_NE(nullptr, cache.setContig("chrC"));
    cache.load(0, 5000);
    // Every record twice, input 0's copy first.
    ASSERT_GT(cache.reads.size(), 10u);
    EXPECT_EQ(cache.reads.size() % 2, 0u);
    int last = -1;
    std::string lastName;
    size_t pairs = 0;
    for (const auto& r : cache.reads) {
        if (last == 0) {
            EXPECT_EQ(1, r->input);
            EXPECT_EQ(lastName, std::string(r->name));
            pairs++;
        } else {
            EXPECT_EQ(0, r->input);
        }
        last = r->input;
        lastName = r->name;
    }
    EXPECT_EQ(pairs * 2, cache.reads.size());
}

TEST(ReadCache, WindowsAndReset) {
    std::unique_ptr<BAMHandle> h(openBamInput(kSampleBam.c_str(), nullptr, true));
    ReadCache cache({h.get()}, nullptr);
    EXPECT_EQ(nullptr, cache.setContig("nope"));
    EXPECT_EQ(-1, cache.contig);
    ASSERT_NE(nullptr, cache.setContig("chrA"));
    cache.load(1000, 2000);
    EXPECT_EQ(2000u, cache.loadedEnd);
    std::list<Read*> out;
    EXPECT_EQ(0, cache.getReads(3000, 4000, 0, out));
    EXPECT_TRUE(out.empty());
    cache.load(1500, 2500);
    EXPECT_EQ(1500u, cache.loadedStart);
    EXPECT_EQ(2500u, cache.loadedEnd);
    cache.load(20000, 21000);
    EXPECT_EQ(21000u, cache.loadedEnd);
    cache.getReads(20000, 21000, 0, out);
    auto want = samtoolsRegion({kSampleBam}, "chrA:20001-21000");
    EXPECT_EQ(want.size(), out.size());
    cache.load(500, 1500);  // backwards: refilled from scratch
    EXPECT_EQ(500u, cache.loadedStart);
    std::list<Read*> back;
    cache.getReads(500, 1500, 0, back);
    EXPECT_EQ(samtoolsRegion({kSampleBam}, "chrA:501-1500").size(), back.size());
}

TEST(ReadCache, UnmappedBatches) {
    auto& [a, b] = splitInputs();
    Inputs in;
    in.handles = {openBamInput(a.c_str(), nullptr, true), openBamInput(b.c_str(), nullptr, true)};
    ReadCache cache(in.handles, nullptr);
    std::unique_ptr<ReadCache> clone(cache.clone(nullptr));
    clone->setContig(nullptr);
    int total = 0, n;
    std::vector<int> batches;
    while ((n = clone->loadUnmapped(50)) > 0) {
        batches.push_back(n);
        std::list<Read*> out;
        clone->getUnmapped(0, out);
        total += (int)out.size();
    }
    EXPECT_EQ(std::vector<int>({50, 50, 20}), batches);
    EXPECT_EQ(120, total);
}

// Consecutive records mostly share their read group, and the cache compares each record's id with
// the previous one before a lookup, at the place where the reader saw the tag: ids that are
// prefixes of one another, and an id that ends the record's data, must still find their own
// group, loaded at once or window by window (a window's first record may be the one the cursor
// stopped on at the end of the window before).
TEST(ReadCache, ReadGroupOfEveryRecord) {
    // Short ids, ids of 8 to 16 bytes and longer ones are compared in different ways.
    const std::vector<std::string> ids = {"g",         "g1",         "g1",        "g",         "g12",
                                          "g1",        "g",          "g",         "rgroup_01", "rgroup_012",
                                          "rgroup_01", "rgroup_0x",  "read_group_number_1",
                                          "read_group_number_12", "read_group_number_1", "g"};
    std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:1000\n";
    for (const char* id : {"g", "g1", "g12", "rgroup_01", "rgroup_012", "rgroup_0x", "read_group_number_1",
                           "read_group_number_12"})
        text += std::string("@RG\tID:") + id + "\tSM:s\n";
    for (size_t i = 0; i < ids.size(); ++i) {
        // RG last on odd records (its terminator is the record's last byte), first on even ones.
        const std::string rg = "RG:Z:" + ids[i];
        const std::string tags = i % 2 ? "NM:i:0\t" + rg : rg + "\tNM:i:0";
        text += "r" + std::to_string(i) + "\t0\tchrA\t" + std::to_string(10 + i) + "\t60\t4M\t*\t0\t0\tACGT\tIIII\t" +
                tags + "\n";
    }
    std::unique_ptr<BAMHandle> h(openBamInput(indexedBam("rc_rg", text).c_str(), nullptr, true));
    ReadCache cache({h.get()}, nullptr);
    for (Locus window : {1000u, 1u, 3u}) {
        std::unique_ptr<ReadCache> clone(cache.clone(nullptr));
        ASSERT_NE(nullptr, clone->setContig("chrA"));
        std::vector<std::string> got;
        for (Locus p = 0; p < 1000; p += window) {
            clone->load(p, p + window);
            std::list<Read*> reads;
            clone->getReads(p, p + window, 0, reads);
            for (Read* r : reads) {
                if (r->start < p) continue;
                ASSERT_NE(nullptr, r->readGroup);
                got.push_back(r->readGroup->id);
            }
        }
        EXPECT_EQ(ids, got) << "window " << window;
    }
}

// A record without a read group after one with a group is an error, not a read of the group before.
TEST(ReadCache, RecordWithoutReadGroupAfterOneWithIt) {
    const std::string bam = indexedBam("rc_norg",
        "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:1000\n@RG\tID:g\tSM:s\n"
        "r0\t0\tchrA\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g\n"
        "r1\t0\tchrA\t11\t60\t4M\t*\t0\t0\tACGT\tIIII\tNM:i:0\n");
    std::unique_ptr<BAMHandle> h(openBamInput(bam.c_str(), nullptr, true));
    ReadCache cache({h.get()}, nullptr);
    std::unique_ptr<ReadCache> clone(cache.clone(nullptr));
    ASSERT_NE(nullptr, clone->setContig("chrA"));
    try {
        clone->load(0, 1000);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Read r1 from " + bam + " has no readgroup"))
            << e.what();
    }
}

// The read-ahead a walker asks of its cache: the same reads either way; blocks come from the
// read-ahead when the pool has workers to spare, none with a pool of one worker.
TEST(ReadCache, ReadAheadOnlyWithWorkersToSpare) {
    // Level 1 gives several blocks from the small fixture.
    const std::string bam = tempPath("rc_level1.bam");
    int st = 0;
    run("samtools view -b -1 -o " + bam + " " + kSampleBam + " && samtools index " + bam, &st);
    ASSERT_EQ(0, st);
    std::unique_ptr<BAMHandle> h(openBamInput(bam.c_str(), nullptr, true));
    ReadCache cache({h.get()}, nullptr);
    auto walkAll = [](ReadCache& c) {
        auto got = walk(c, "chrA", 60000, 2000);
        for (const auto& l : walk(c, "chrB", 40000, 2000)) got.push_back(l);
        return got;
    };
    const auto want = walkAll(*cache.clone(nullptr));
    ASSERT_GT(want.size(), 2000u);
    for (int workers : {1, 3}) {
        thread_coop pool;
        pool.start_workers(workers);
        while (pool.sleeping_count() < workers) std::this_thread::yield();
        std::unique_ptr<ReadCache> clone(cache.clone(nullptr));
        clone->setReadAhead(&pool);
        EXPECT_EQ(want, walkAll(*clone)) << workers;
        const long taken = static_cast<BAMImpl*>(clone->handles[0].get())->getStream()->readAheadBlocks();
        if (workers == 1) EXPECT_EQ(0, taken);
        else EXPECT_GT(taken, 0);
        clone.reset();
        pool.shutdown();
    }
}

TEST(ReadCache, FiltersDropButCount) {
    std::unique_ptr<BAMHandle> h(openBamInput(kSampleBam.c_str(), nullptr, true));
    ReadCache cache({h.get()}, nullptr);
    std::unique_ptr<ReadFilter> f(createReadFilter("MapQualFilter,min_map_qual=20"));
    ASSERT_NE(nullptr, f);
    cache.setFilters({f.get()});
    std::unique_ptr<ReadCache> clone(cache.clone(nullptr));
    auto got = walk(*clone, "chrB", 40000, 5000);
    EXPECT_EQ(samtoolsRegion({kSampleBam}, "chrB", "-q 20"), got);
    EXPECT_EQ(samtoolsRegion({kSampleBam}, "chrB").size(), clone->recordCount);
}

TEST(ReadFilterArgs, CreateAndReject) {
    std::unique_ptr<ReadFilter> d(createReadFilter("MapQualFilter"));
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(10, static_cast<MapQualFilter*>(d.get())->minMapQual);
    std::unique_ptr<ReadFilter> s(createReadFilter("MapQualFilter,min_map_qual=20"));
    EXPECT_EQ(20, static_cast<MapQualFilter*>(s.get())->minMapQual);
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, createReadFilter("MapQualFilter,bogus=1"));
    EXPECT_EQ("MapQualFilter: Unknown option bogus\n", testing::internal::GetCapturedStderr());
    EXPECT_THROW(createReadFilter("mapqualfilter"), std::invalid_argument);
}

}  // namespace
