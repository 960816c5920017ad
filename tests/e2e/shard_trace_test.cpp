// The execution engine through the real driver: `driver -t 8 -r ref.fa --traverse_param
// 100000/1000 --algo _ShardTrace trace.txt` over a reference of three contigs, with whole
// contigs, several --shard loci per contig, interval lists (text and BED, padded) and both
// together. From the trace: the shards are cut exactly from the expected work items, every shard
// is walked window by window by one engine, every result reaches accumulate once, and accumulate
// runs in strict genome order with the unmapped shard cut first and merged last.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "driver/driver_process.h"
#include "support/test_files.h"

namespace {

const std::vector<std::pair<std::string, unsigned>> kContigs = {{"chr1", 1234567}, {"chr2", 345678}, {"chr3", 99999}};
constexpr unsigned kShard = 100000, kWindow = 1000;

const std::string& dir() {
    static testsupport::TempDir d("shard_trace");
    return d.path();
}

// A FASTA of the three contigs in 60-base lines with its .fai.
const std::string& reference() {
    static std::string path = [] {
        std::string p = dir() + "/ref.fa";
        std::ofstream fa(p), fai(p + ".fai");
        long offset = 0;
        const std::string line(60, 'A');
        for (auto& [name, len] : kContigs) {
            std::string h = ">" + name + "\n";
            fa << h;
            offset += (long)h.size();
            fai << name << '\t' << len << '\t' << offset << "\t60\t61\n";
            for (unsigned done = 0; done < len; done += 60) {
                unsigned n = std::min(60u, len - done);
                fa.write(line.data(), n);
                fa << '\n';
                offset += n + 1;
            }
        }
        return p;
    }();
    return path;
}

struct Line {
    std::string call;
    int engine, number;
    std::string contig;
    unsigned start, end;
};

std::vector<Line> readTrace(const std::string& path) {
    std::vector<Line> v;
    std::ifstream in(path);
    std::string s;
    while (std::getline(in, s)) {
        char call[32], contig[64];
        Line l;
        if (std::sscanf(s.c_str(), "%31s %d %d %63[^:]:%u-%u", call, &l.engine, &l.number, contig, &l.start, &l.end) != 6)
            continue;
        l.call = call;
        l.contig = contig;
        v.push_back(l);
    }
    return v;
}

using Stretch = std::tuple<std::string, unsigned, unsigned>;

struct Case {
    const char* name;
    std::vector<std::string> args;  // driver options besides -t, -r and --traverse_param
    bool unmapped;                  // the NO_COOR shard is expected (cut first, merged last)
    std::vector<Stretch> items;     // the work items in genome order
};

TEST(ShardTraceDriver, EveryShardWalkedAndMergedInGenomeOrder) {
    const std::string bed = dir() + "/targets.bed";
    // The two chr1 targets overlap once padded by 1000 and merge into 199000-262000.
    std::ofstream(bed) << "chr2\t300000\t345000\nchr1\t200000\t250000\nchr1\t251000\t261000\n"
                          "chr1\t701000\t701001\nchr3\t0\t10\n";
    const std::vector<Case> cases = {
        {"whole contigs", {}, true, {{"chr1", 0, 1234567}, {"chr2", 0, 345678}, {"chr3", 0, 99999}}},
        {"several shard loci per contig",
         {"--shard", "chr1:1-150000,chr1:300001-310000", "--shard", "chr1:1000001-1234567", "--shard", "chr2:200001-",
          "--shard", "chr3:5-10,chr3:50000-50001"},
         false,
         {{"chr1", 0, 150000},
          {"chr1", 300000, 310000},
          {"chr1", 1000000, 1234567},
          {"chr2", 200000, 345678},
          {"chr3", 4, 10},
          {"chr3", 49999, 50001}}},
        {"interval text",
         {"--interval", "chr2,chr1:50001-250000", "--interval", "chr1:900001-1100000", "--interval_padding", "0"},
         false,
         {{"chr1", 50000, 250000}, {"chr1", 900000, 1100000}, {"chr2", 0, 345678}}},
        {"padded BED",
         {"--interval", bed, "--interval_padding", "1000"},
         false,
         {{"chr1", 199000, 262000}, {"chr1", 700000, 702001}, {"chr2", 299000, 345678}, {"chr3", 0, 1010}}},
        {"intervals cut by shard loci",
         {"--interval", "chr1:100001-700000,chr2", "--shard", "chr1:150001-250000,chr1:400001-", "--shard",
          "chr2:1-120000,chr2:300001-300100"},
         false,
         {{"chr1", 150000, 250000}, {"chr1", 400000, 700000}, {"chr2", 0, 120000}, {"chr2", 300000, 300100}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string trace = dir() + "/trace" + std::to_string(++n) + ".txt";
        std::vector<std::string> args = {"-t", "8", "-r", reference(), "--traverse_param", "100000/1000"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        for (const char* a : {"--algo", "_ShardTrace"}) args.push_back(a);
        args.push_back(trace);
        DriverResult r = runDriver(args);
        ASSERT_EQ(r.status, 0) << r.err;

        // Expected shards in genome order: every item cut from its start in steps of 100,000.
        // Shard numbers follow the cutting order, in which the unmapped item comes first.
        std::vector<Stretch> shards;
        for (auto& [contig, s, e] : c.items)
            for (unsigned p = s; p < e; p += kShard) shards.emplace_back(contig, p, std::min(p + kShard, e));
        std::vector<int> numbers;
        for (size_t i = 0; i < shards.size(); ++i) numbers.push_back((int)i + (c.unmapped ? 1 : 0));
        if (c.unmapped) {
            shards.emplace_back("NO_COOR", 0, 0);
            numbers.push_back(0);
        }

        std::vector<Line> lines = readTrace(trace);
        std::vector<Stretch> merged;
        std::vector<int> mergedNumbers;
        std::map<int, std::vector<Line>> walked;  // per shard number, in the order written
        for (const Line& l : lines) {
            if (l.call == "accumulate") {
                merged.emplace_back(l.contig, l.start, l.end);
                mergedNumbers.push_back(l.number);
            } else {
                walked[l.number].push_back(l);
            }
        }
        EXPECT_EQ(merged, shards);
        EXPECT_EQ(mergedNumbers, numbers);
        ASSERT_EQ(walked.size(), shards.size());

        // Each shard: start, its windows in order, stop, all by one engine, whose result is the
        // one accumulated for that shard.
        std::map<int, int> engineOf;
        for (const Line& l : lines)
            if (l.call == "accumulate") engineOf[l.number] = l.engine;
        for (auto& [number, calls] : walked) {
            SCOPED_TRACE("shard " + std::to_string(number));
            ASSERT_GE(calls.size(), 2u);
            const Line& first = calls.front();
            EXPECT_EQ(first.call, "start");
            EXPECT_EQ(calls.back().call, "stop");
            unsigned pos = first.start;
            for (size_t i = 1; i + 1 < calls.size(); ++i) {
                EXPECT_EQ(calls[i].call, "step");
                EXPECT_EQ(calls[i].start, pos);
                EXPECT_EQ(calls[i].end, std::min(pos + kWindow, first.end));
                pos = calls[i].end;
            }
            EXPECT_EQ(pos, first.end);
            for (const Line& l : calls) EXPECT_EQ(l.engine, first.engine);
            EXPECT_EQ(engineOf[number], first.engine);
        }
        // The contig line counts regions (the items' regions here) and their bases.
        long bases = 0;
        for (auto& [contig, s, e] : c.items) bases += e - s;
        EXPECT_NE(r.err.find(" intervals " + std::to_string(bases) + " bases\n"), std::string::npos) << r.err;
    }
}

}  // namespace
