// A reference-only run walks the contigs, or the intervals padded and merged, or the --shard loci;
// the regions walked are checked against bedtools on the same BED.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

// The tests rely on this reference's contigs and lengths: chrA 250, chrB 1000, chrC 13, chrD 333
// and chrE 1, in that order.
const std::string kRef = std::string(MORVATEL_TEST_DATA) + "/ref.fa";

using testsupport::readFile;
using testsupport::writeTemp;

std::string tempDir() { return testsupport::sharedTempDir(); }

// What one driver run left behind. Each region is "contig:start-end", 0-based with the end
// excluded, so the locus chrB:101-300 shows up as chrB:100-300. The status is -1 when the driver
// did not exit by itself, for example when a signal ended it.
struct TraceResult {
    int status;
    std::string err;
    std::vector<std::string> regions;  // walked ranges, joined where shards abut, genome order
};

// Runs the driver with _ShardTrace and rebuilds the regions from the accumulated shards.
TraceResult runTrace(const std::string& args) {
    // The folder is shared between runs, so the counter gives each run its own trace and error
    // file; a later run in the same process cannot read an earlier one's lines.
    static int n = 0;
    std::string trace = tempDir() + "/trace" + std::to_string(++n) + ".txt";
    std::string errFile = trace + ".err";
    // The arguments go in unquoted so that the shell splits them into separate options; a path
    // among them must therefore hold no blanks.
    std::string cmd = std::string(MORVATEL_DRIVER) + " -t 3 -r " + kRef + " " + args + " --algo _ShardTrace " + trace +
                      " 2> " + errFile + " > /dev/null";
    int rc = std::system(cmd.c_str());
    TraceResult r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readFile(errFile), {}};
    std::istringstream in(readFile(trace));
    std::string line, lastContig;
    unsigned lastEnd = 0;
    while (std::getline(in, line)) {
        char call[32], contig[128];
        int engine, shard;
        unsigned s, e;
        // The field widths stay one below the buffer sizes to leave room for the terminating zero,
        // and the contig ends at the first colon. A line without all six fields is skipped.
        if (std::sscanf(line.c_str(), "%31s %d %d %127[^:]:%u-%u", call, &engine, &shard, contig, &s, &e) != 6) continue;
        if (std::string(call) != "accumulate") continue;
        // Only a shard that starts exactly where the previous one ended, on the same contig,
        // extends the last region. With 40-base shards, chrA comes as 0-40, 40-80 and so on to
        // 240-250, and ends up as the single region chrA:0-250. Input intervals that merely touch
        // are joined as well.
        if (!r.regions.empty() && contig == lastContig && s == lastEnd) {
            auto& back = r.regions.back();
            // Cutting at the last dash replaces the end alone, even if the contig name holds a
            // dash.
            back = back.substr(0, back.rfind('-') + 1) + std::to_string(e);
        } else {
            r.regions.push_back(std::string(contig) + ":" + std::to_string(s) + "-" + std::to_string(e));
        }
        lastContig = contig;
        lastEnd = e;
    }
    return r;
}

// The colon in the prefix keeps a contig whose name merely begins with this one. The list is taken
// by value, so the caller's regions stay whole.
std::vector<std::string> without(std::vector<std::string> v, const std::string& contig) {
    std::erase_if(v, [&](const std::string& s) { return s.rfind(contig + ":", 0) == 0; });
    return v;
}

TEST(ReferenceRun, WalksEveryContigWithoutIntervals) {
    TraceResult r = runTrace("--traverse_param 40/10");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without(r.regions, "NO_COOR"),
              (std::vector<std::string>{"chrA:0-250", "chrB:0-1000", "chrC:0-13", "chrD:0-333", "chrE:0-1"}));
    // The sixth interval is NO_COOR, which adds no bases: 250 + 1000 + 13 + 333 + 1 = 1597.
    EXPECT_NE(r.err.find("contig: 6 intervals 1597 bases\n"), std::string::npos) << r.err;
}

TEST(ReferenceRun, PaddedIntervalsMatchBedtools) {
    ASSERT_TRUE(testsupport::toolPresent("bedtools"));
    std::string genome = writeTemp("genome.txt", "chrA\t250\nchrB\t1000\nchrC\t13\nchrD\t333\nchrE\t1\n");
    // The fixed seed draws the same intervals on every run.
    std::mt19937 rng(5);
    std::ostringstream bed;
    const std::vector<std::pair<std::string, unsigned>> contigs = {{"chrA", 250}, {"chrB", 1000}, {"chrD", 333}};
    for (int i = 0; i < 30; ++i) {
        auto& [name, len] = contigs[rng() % contigs.size()];
        // The start lies below the contig length and at least one base is added, so no interval is
        // empty. Lengths run from 1 to 40 before the cut at the contig end: on chrA, 245 plus 20
        // stops at 250.
        unsigned s = rng() % len, e = std::min(len, s + 1 + unsigned(rng() % 40));
        bed << name << '\t' << s << '\t' << e << "\tt" << i << '\n';
    }
    std::string bedPath = writeTemp("t.bed", bed.str());
    // bedtools merge needs sorted input, and it joins touching intervals as runTrace does. Sorting
    // by name also gives the reference's contig order, so the two lists can be compared directly.
    std::string cmd = "bedtools slop -b 50 -i " + bedPath + " -g " + genome +
                      " | sort -k1,1 -k2,2n | bedtools merge -i - > " + tempDir() + "/expected.bed";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::vector<std::string> expected;
    long bases = 0;
    std::istringstream in(readFile(tempDir() + "/expected.bed"));
    std::string c;
    unsigned s, e;
    while (in >> c >> s >> e) {
        expected.push_back(c + ":" + std::to_string(s) + "-" + std::to_string(e));
        bases += e - s;
    }
    TraceResult r = runTrace("--interval " + bedPath + " --interval_padding 50 --traverse_param 64/16");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.regions, expected);
    std::string line = "contig: " + std::to_string(expected.size()) + " intervals " + std::to_string(bases) + " bases\n";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
}

TEST(ReferenceRun, IntervalTextAndShards) {
    TraceResult r = runTrace("--interval chrB:101-300,chrC --interval chrA:11-20 --interval_padding 0");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.regions, (std::vector<std::string>{"chrA:10-20", "chrB:100-300", "chrC:0-13"}));

    // Intervals are intersected with the shard loci: chrB 100-300 with 200-1000 leaves 200-300,
    // and chrC 0-13 with 4-6 leaves 4-6. The chrA shard meets no interval and yields nothing.
    r = runTrace("--interval chrB:101-300,chrC --shard chrB:201-1000 --shard chrC:5-6,chrA");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.regions, (std::vector<std::string>{"chrB:200-300", "chrC:4-6"}));

    r = runTrace("--shard chrD:1-100");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without(r.regions, "NO_COOR"), (std::vector<std::string>{"chrD:0-100"}));
}

TEST(ReferenceRun, EmptyIntervalListStops) {
    std::string empty = writeTemp("empty.bed", "# nothing\ntrack name=x\n");
    TraceResult r = runTrace("--interval " + empty);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Empty input intervals\n"), std::string::npos) << r.err;
    EXPECT_TRUE(r.regions.empty());

    // Start equals end, so the only entry covers no base and the list counts as empty.
    std::string allEmpty = writeTemp("zero.bed", "chrA\t10\t10\n");
    r = runTrace("--interval " + allEmpty);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Empty input intervals\n"), std::string::npos) << r.err;
}

TEST(ReferenceRun, MistypedIntervalFileNames) {
    // A name only a file has (a folder in it, an interval file's extension) is told as the missing
    // file it names, not parsed as a locus or taken for a contig.
    for (const std::string& missing : {tempDir() + "/targets:x.bed", std::string("targets.bed"),
                                       std::string("panel.interval_list"), tempDir() + "/chrA"}) {
        // The names cover a colon inside a path, which could pass for a locus, two bare file names
        // with extensions, and a path ending in a real contig's name.
        TraceResult r = runTrace("--interval " + missing);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Failed to open interval file " + missing + ": No such file or directory\n"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(r.regions.empty());
    }
    // Not a file and not a locus.
    TraceResult r = runTrace("--interval chrA:x-y");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to parse interval string chrA:x-y\n"), std::string::npos) << r.err;
}

// The clipped interval covers no base: it is reported and adds nothing to the base total (its
// length is not wrapped into it).
TEST(ReferenceRun, IntervalBeyondTheContigEndIsReported) {
    // Three cases in one list: chrA starts past its 250 bases, chrB lies inside, and chrC:13-20 is
    // cut to the contig's last base, 12-13.
    TraceResult r = runTrace("--interval chrA:301-400,chrB:1-10,chrC:13-20");
    ASSERT_EQ(r.status, 0) << r.err;
    // The chrA entry may still appear in the trace as a region whose start is not below its end;
    // such regions are dropped before comparing.
    std::erase_if(r.regions, [](const std::string& s) {
        unsigned a, b;
        return std::sscanf(s.c_str() + s.find(':') + 1, "%u-%u", &a, &b) == 2 && a >= b;
    });
    EXPECT_EQ(r.regions, (std::vector<std::string>{"chrB:0-10", "chrC:12-13"}));
    EXPECT_NE(r.err.find("Warning: interval chrA:301-400 starts beyond the end of contig chrA (250 bases)\n"),
              std::string::npos)
        << r.err;
    // Ten bases of chrB and one of chrC. The number of intervals before this text is left
    // unchecked.
    EXPECT_NE(r.err.find(" intervals 11 bases\n"), std::string::npos) << r.err;
}

}  // namespace
