// dataset tests: GvcfDriver.*
// gVCF output end to end through the hidden _SiteCall algo:
//   driver -t N -r ref.fa -i sample.bam --algo _SiteCall --emit_mode gvcf --vcf SITES out.g.vcf.gz
// SITES are bcftools mpileup | call -mv on the data set's sample (MORVATEL_DATASET). The output is
// read back with bcftools: view reads it without a word, norm -c e finds every REF (block REFs
// too) in the reference, convert --gvcf2vcf expands it and every position walked is then
// covered exactly once (gvcf_check.py). Whole-contig shards, 1,000-base shards at 8 threads and
// the same at one thread give the same records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_process.h"
#include "readdata/vcf/linear_index.h"
#include "readdata/vcf/vcf_cache.h"
#include "support/peer_cache.h"
#include "support/run_cache.h"
#include "support/test_files.h"

using testsupport::haveTool;
using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;

namespace {

struct GvcfFixture {
    std::string ref, bam, sites;
};

const GvcfFixture& gvcfFixture(const std::string& work) {
    static GvcfFixture f;
    if (!f.sites.empty()) return f;
    const char* d = std::getenv("MORVATEL_DATASET");
    const std::string ds = d ? d : "";
    f.ref = ds + "/ref.fa";
    const std::string bam = run("ls " + ds + "/*.bam | head -1");
    f.bam = bam.substr(0, bam.find('\n'));
    int st = 0;
    const std::string sites = work + "/sites.vcf.gz";
    testsupport::runPeer({"bcftools mpileup -a AD,DP -f " + f.ref + " " + f.bam +
                              " 2>/dev/null | bcftools call -mv -Oz -o " + sites + " 2>/dev/null && tabix -f " + sites,
                          {sites, sites + ".tbi"}, {}, {}},
                         &st);
    if (st == 0) f.sites = sites;
    return f;
}

class GvcfDriver : public ::testing::Test {
protected:
    void SetUp() override {
        const char* d = std::getenv("MORVATEL_DATASET");
        ASSERT_TRUE(d && *d)
            << "MORVATEL_DATASET is not set: make a data set with /work/shared/bench/make-dataset.sh and export it";
        for (const char* tool : {"bcftools", "samtools", "tabix", "bgzip", "python3"})
            ASSERT_TRUE(haveTool(tool)) << "missing tool: " << tool;
        static TempDir shared("gvcf_fixture");
        fx = &gvcfFixture(shared.path());
        ASSERT_FALSE(fx->sites.empty()) << "could not call the sites with bcftools";
    }

    DriverResult call(const std::string& out, int threads, const std::vector<std::string>& driverExtra,
                      const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"-t", std::to_string(threads), "-r", fx->ref, "-i", fx->bam};
        args.insert(args.end(), driverExtra.begin(), driverExtra.end());
        args.insert(args.end(), {"--algo", "_SiteCall", "--emit_mode", "gvcf", "--vcf", fx->sites});
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out);
        return runDriver(args, "", {}, env);
    }

    // The whole genome in one run at 10,000-base shards into `out` (bgzipped, indexed): the run two
    // tests merge their slices against, made once per build flavour and test command and shared
    // (support/run_cache.h). Returns the run's status.
    int oneRun(const std::string& out) {
        const std::string cmd = std::string(MORVATEL_DRIVER) + " -t 4 -r " + fx->ref + " -i " + fx->bam +
                                " --traverse_param 10000/1000 --algo _SiteCall --emit_mode gvcf --vcf " + fx->sites +
                                " " + out + " 2>/dev/null";
        int st = 0;
        testsupport::runShared({cmd, {out, out + ".tbi"}, {}, {}}, &st);
        return st;
    }

    // The records and the header without the command-line line (it carries the date and the
    // thread count).
    static std::string records(const std::string& vcf) {
        return run("bgzip -dc " + vcf + " | grep -v '^##MorvatelCommandLine'");
    }

    // Every position of `regions` (CONTIG:START-END, the walk of the run) is covered once.
    void expectWellFormed(const std::string& out, const std::vector<std::string>& regions) {
        int st = 0;
        std::string err = run("bcftools view " + out + " 2>&1 >/dev/null", &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(err, "") << "bcftools view complains";
        err = run("bcftools norm -c e -f " + fx->ref + " -Ou -o /dev/null " + out + " 2>&1", &st);
        EXPECT_EQ(st, 0) << err;
        EXPECT_EQ(err.find("REF_MISMATCH"), std::string::npos) << err;
        EXPECT_EQ(run("bcftools index -n " + out), run("bgzip -dc " + out + " | grep -vc '^#'"))
            << "the index counts every record";
        const std::string script = std::string(MORVATEL_TEST_DATA) + "/../e2e/gvcf_check.py";
        std::string args;
        long positions = 0;
        for (const std::string& r : regions) {
            args += " " + r;
            positions += std::stol(r.substr(r.rfind('-') + 1)) - std::stol(r.substr(r.rfind(':') + 1)) + 1;
        }
        const std::string report =
            run(testsupport::python3() + " " + script + " " + out + " " + fx->ref + args + " 2>&1", &st);
        EXPECT_EQ(st, 0) << report;
        EXPECT_EQ(report.rfind("ok " + std::to_string(positions) + "\n", 0), 0u) << report;
    }

    const GvcfFixture* fx = nullptr;
    TempDir dir{"gvcf_driver"};
    std::vector<std::string> env;  // of every driver run of call()
};

// The first contigs of the reference, half a million bases or more of them (on the data set a
// contig of 298 bases without a read among them): the whole genome adds nothing to what sharding
// can change or to how blocks cover the walk, and 1,000-base shards over them cut as many shard
// edges as 10,000-base ones over the genome.
TEST_F(GvcfDriver, ShardingChangesNoRecord) {
    std::vector<std::string> intervals, regions;
    long bases = 0;
    for (const std::string& line : testsupport::splitLines(readFile(fx->ref + ".fai"))) {
        if (bases >= 500000) break;
        const size_t tab = line.find('\t');
        const long length = std::stol(line.substr(tab + 1));
        intervals.insert(intervals.end(), {"--interval", line.substr(0, tab)});
        regions.push_back(line.substr(0, tab) + ":1-" + std::to_string(length));
        bases += length;
    }
    ASSERT_GE(bases, 500000);
    const std::string whole = dir / "whole.g.vcf.gz", small8 = dir / "small8.g.vcf.gz", small1 = dir / "small1.g.vcf.gz";
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), intervals.begin(), intervals.end());
        return args;
    };
    DriverResult r = call(whole, 2, with({"--traverse_param", "100000000/1000"}));
    ASSERT_EQ(r.status, 0) << r.err;
    expectWellFormed(whole, regions);
    r = call(small8, 8, with({"--traverse_param", "1000/1000"}));
    ASSERT_EQ(r.status, 0) << r.err;
    r = call(small1, 1, with({"--traverse_param", "1000/1000"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string a = records(whole), b = records(small8), c = records(small1);
    EXPECT_GT(std::count(a.begin(), a.end(), '\n'), 1000) << "too few records to show anything";
    EXPECT_TRUE(a == b) << "1,000-base shards change the records";
    EXPECT_TRUE(b == c) << "8 threads and 1 thread differ";
    // Reference blocks and variants both appear.
    EXPECT_NE(a.find("<NON_REF>\t.\t.\tEND="), std::string::npos);
    EXPECT_GT(std::stol(run("bgzip -dc " + whole + " | grep -v '^#' | grep -vc NON_REF")), 20) << "too few variants";
}

// Intervals leave gaps between the regions: blocks never reach into them, and a shard that ends
// its region leaves nothing open for the next one.
TEST_F(GvcfDriver, IntervalsAreCoveredExactly) {
    const std::string contig = run("cut -f1 " + fx->ref + ".fai | head -1");
    const std::string c = contig.substr(0, contig.find('\n'));
    const std::string out = dir / "iv.g.vcf.gz";
    DriverResult r = call(out, 4, {"--traverse_param", "7000/1000", "--interval", c + ":1001-25000", "--interval",
                                   c + ":30001-52000"});
    ASSERT_EQ(r.status, 0) << r.err;
    int st = 0;
    const std::string script = std::string(MORVATEL_TEST_DATA) + "/../e2e/gvcf_check.py";
    const std::string report = run(testsupport::python3() + " " + script + " " + out + " " + fx->ref + " " + c +
                                       ":1001-25000 " + c + ":30001-52000 2>&1",
                                   &st);
    EXPECT_EQ(report.rfind("ok 46000", 0), 0u) << report;
    // Nothing outside the intervals.
    EXPECT_EQ(run("bcftools query -f '%POS %INFO/END\\n' " + out +
                  " | awk '$1 < 1001 || ($1 > 25000 && $1 < 30001) || $1 > 52000 || ($2 != \".\" && ($2 > 52000 || "
                  "($1 <= 25000 && $2 > 25000)))' | head -3"),
              "");
}

// The genome cut into three --shard slices at odd places (inside the first contig, then at a
// contig edge), each slice a partial output with "#FGQB" lines at its edges, merged with --merge:
// the records of one run.
TEST_F(GvcfDriver, SlicesMergeLikeOneRun) {
    const std::string one = dir / "one.g.vcf.gz";
    ASSERT_EQ(oneRun(one), 0);
    DriverResult r;
    const std::string fai = fx->ref + ".fai";
    const std::vector<std::string> contigs = testsupport::splitLines(run("cut -f1 " + fai));
    const std::string len1 = testsupport::splitLines(run("head -1 " + fai + " | cut -f2"))[0];
    ASSERT_GT(contigs.size(), 3u);
    std::vector<std::vector<std::string>> slices(3);
    slices[0] = {"--shard", contigs[0] + ":1-50000"};
    slices[1] = {"--shard", contigs[0] + ":50001-" + len1};
    for (size_t i = 1; i < contigs.size(); ++i) {
        auto& s = i < contigs.size() / 2 ? slices[1] : slices[2];
        s.insert(s.end(), {"--shard", contigs[i]});
    }
    std::vector<std::string> mergeArgs = {"-t", "4", "--algo", "_SiteCall", "--merge", dir / "merged.g.vcf.gz"};
    for (int i = 0; i < 3; ++i) {
        std::vector<std::string> extra = {"--traverse_param", "10000/1000"};
        extra.insert(extra.end(), slices[i].begin(), slices[i].end());
        const std::string out = dir / ("slice" + std::to_string(i) + ".g.vcf.gz");
        r = call(out, 4, extra);
        ASSERT_EQ(r.status, 0) << r.err;
        mergeArgs.push_back(out);
    }
    EXPECT_NE(run("bgzip -dc " + dir / "slice0.g.vcf.gz" + " | grep -c '^#FGQB'"), "0\n");
    r = runDriver(mergeArgs);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string merged = dir / "merged.g.vcf.gz";
    EXPECT_EQ(run("bgzip -dc " + merged + " | grep -c '^#FGQB'"), "0\n");
    EXPECT_TRUE(run("bgzip -dc " + merged + " | grep -v '^##'") == run("bgzip -dc " + one + " | grep -v '^##'"))
        << "merged slices differ from one run";
    int st = 0;
    EXPECT_EQ(run("bcftools view " + merged + " 2>&1 >/dev/null", &st), "");
    EXPECT_EQ(run("bcftools index -n " + merged), run("bcftools index -n " + one));

    // The joined index, read by tabix, answers regions around each cut like tabix's own index of the
    // same file: records just before or after a joined part are all found.
    const std::string own = dir / "own.g.vcf.gz";
    std::filesystem::copy_file(merged, own);
    EXPECT_EQ(run("tabix -p vcf " + own + " 2>&1", &st), "");
    const std::vector<std::string> lens = testsupport::splitLines(run("cut -f2 " + fai));
    const size_t edge = contigs.size() / 2;  // first contig of the third slice
    std::mt19937 rng(11);
    std::string regions;
    auto around = [&](const std::string& contig, long at, long length) {
        for (long s = std::max(1L, at - 3000); s <= std::min(length, at + 3000); s += 1 + (long)(rng() % 60))
            regions += contig + ":" + std::to_string(s) + "-" + std::to_string(s + (long)(rng() % 80)) + "\n";
    };
    around(contigs[0], 50000, std::stol(lens[0]));
    around(contigs[edge - 1], std::stol(lens[edge - 1]), std::stol(lens[edge - 1]));
    around(contigs[edge], 1, std::stol(lens[edge]));
    for (size_t i : {(size_t)1, edge + 1, contigs.size() - 1}) {
        const long length = std::stol(lens[i]);
        around(contigs[i], 1 + (long)(rng() % (unsigned long)length), length);
    }
    testsupport::writeFile(dir / "regions.txt", regions);
    // Many regions per call; each region's records come in the order of the regions.
    auto answers = [&](const std::string& vcf) { return run("xargs -n 100 tabix " + vcf + " < " + dir / "regions.txt"); };
    const std::string ours = answers(merged), theirs = answers(own);
    EXPECT_GT(std::count(theirs.begin(), theirs.end(), '\n'), 2 * std::count(regions.begin(), regions.end(), '\n'));
    if (ours != theirs) {
        testsupport::writeFile(dir / "ours.txt", ours);
        testsupport::writeFile(dir / "theirs.txt", theirs);
        ADD_FAILURE() << "the joined index misses or adds records (< ours, > tabix's own index):\n"
                      << run("diff " + dir / "ours.txt" + " " + dir / "theirs.txt" + " | head -20");
    }
    // Parts out of genome order, a part given twice or under another name, and parts that overlap
    // are refused before the output is written, naming the part.
    const std::string s0 = dir / "slice0.g.vcf.gz", s1 = dir / "slice1.g.vcf.gz", s2 = dir / "slice2.g.vcf.gz";
    const std::string copy = dir / "copy.g.vcf.gz", over = dir / "over.g.vcf.gz";
    std::filesystem::copy_file(s0, copy);
    std::filesystem::copy_file(s0 + ".tbi", copy + ".tbi");
    r = call(over, 4, {"--traverse_param", "10000/1000", "--shard", contigs[0] + ":40001-60000"});
    ASSERT_EQ(r.status, 0) << r.err;
    const struct {
        const char* name;
        std::vector<std::string> parts;
        std::string message;
    } refused[] = {
        {"out of genome order", {s0, s2, s1}, "part file " + s1 + " comes before part file " + s2 + " in genome order"},
        {"a part given twice", {s0, s0, s1}, "part file " + s0 + " repeats part file " + s0},
        {"a copy under another name", {s0, copy}, "part file " + copy + " repeats part file " + s0},
        {"overlapping parts", {s0, over, s2}, "part file " + over + " overlaps part file " + s0},
    };
    for (const auto& c : refused) {
        const std::string out = dir / "refused.g.vcf.gz";
        std::vector<std::string> args = {"--algo", "_SiteCall", "--merge", out};
        args.insert(args.end(), c.parts.begin(), c.parts.end());
        r = runDriver(args);
        EXPECT_NE(r.status, 0) << c.name;
        EXPECT_NE(r.err.find("_SiteCall: " + c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
    }

    // A part that is also the output is refused before anything is truncated (the parts are the
    // merge's inputs, so the driver's collision check names it first).
    const std::string before = readFile(dir / "slice0.g.vcf.gz");
    r = runDriver({"--algo", "_SiteCall", "--merge", dir / "slice0.g.vcf.gz", dir / "slice0.g.vcf.gz"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("is also an input of _SiteCall"), std::string::npos) << r.err;
    EXPECT_TRUE(readFile(dir / "slice0.g.vcf.gz") == before);
}

// Four samples in two groups (not adjacent in the header): each group file joined with the main
// file by RECID equals bcftools view -I -s GROUP of the unsplit output; every file passes bcftools
// view and tabix. A sharded run stays unsplit, and the merge of its slices applies the split.
TEST_F(GvcfDriver, SplitBySampleGroups) {
    // Four samples: the sites file's sample four times.
    const std::string four = dir / "four.vcf.gz";
    int st = 0;
    testsupport::writeFile(dir / "names.txt", "S1\nS2\nS3\nS4\n");
    run("bcftools merge --force-samples " + fx->sites + " " + fx->sites + " " + fx->sites + " " + fx->sites +
            " 2>/dev/null | bcftools reheader -s " + dir / "names.txt" + " 2>/dev/null | bgzip > " + four +
            " && tabix -f " + four,
        &st);
    ASSERT_EQ(st, 0);
    const std::string gA = dir / "groupA.vcf.gz", gB = dir / "groupB.vcf.gz", cfg = dir / "split.txt";
    testsupport::writeFile(cfg, "# groups\n" + gA + "\tS1\n\tS3\n" + gB + "\tS2\tS4\n");
    auto siteCall = [&](const std::string& out, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"-t", "4", "-r", fx->ref};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--algo", "_SiteCall", "--vcf", four, "--split_by_sample", cfg, out});
        return runDriver(args);
    };
    const std::string unsplit = dir / "unsplit.vcf.gz", main = dir / "main.vcf.gz";
    DriverResult r = runDriver({"-t", "4", "-r", fx->ref, "--algo", "_SiteCall", "--vcf", four, unsplit});
    ASSERT_EQ(r.status, 0) << r.err;
    r = siteCall(main, {"--traverse_param", "50000/1000"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string joiner = std::string(MORVATEL_TEST_DATA) + "/../e2e/split_join.py";
    for (const auto& [g, names] : std::vector<std::pair<std::string, std::string>>{{gA, "S1,S3"}, {gB, "S2,S4"}}) {
        for (const std::string& f : {main, g}) {
            EXPECT_EQ(run("bcftools view " + f + " 2>&1 >/dev/null", &st), "") << f;
            EXPECT_EQ(run("tabix " + f + " " + testsupport::splitLines(run("cut -f1 " + fx->ref + ".fai"))[0] +
                          " | wc -l"),
                      run("bgzip -dc " + f + " | grep -v '^#' | cut -f1 | grep -cx " +
                          testsupport::splitLines(run("cut -f1 " + fx->ref + ".fai"))[0]))
                << "tabix answers from our index of " << f;
        }
        const std::string joined =
            run(testsupport::python3() + " " + joiner + " " + main + " " + g + " | bcftools view -H", &st);
        ASSERT_EQ(st, 0) << joined;
        const std::string want = run("bcftools view -I -H -s " + names + " " + unsplit);
        EXPECT_GT(want.size(), 1000u);
        EXPECT_TRUE(joined == want) << "group " << names << " joined again differs from the unsplit output";
    }
    EXPECT_EQ(run("bgzip -dc " + main + " | grep '^#CHROM'"), "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    // Two slices of a sharded run: unsplit; their merge with the same configuration splits.
    const std::vector<std::string> contigs = testsupport::splitLines(run("cut -f1 " + fx->ref + ".fai"));
    std::vector<std::string> s1 = {"--shard", contigs[0]}, s2;
    for (size_t i = 1; i < contigs.size(); ++i) s2.insert(s2.end(), {"--shard", contigs[i]});
    const std::string groupAText = run("bgzip -dc " + gA + " | grep -v '^##'");
    const std::string groupBText = run("bgzip -dc " + gB + " | grep -v '^##'");
    std::filesystem::remove(gA);
    std::filesystem::remove(gB);
    r = siteCall(dir / "p1.vcf.gz", s1);
    ASSERT_EQ(r.status, 0) << r.err;
    r = siteCall(dir / "p2.vcf.gz", s2);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(gA)) << "a slice is never split";
    EXPECT_NE(run("bgzip -dc " + dir / "p1.vcf.gz" + " | grep '^#CHROM'").find("S4"), std::string::npos);
    r = runDriver({"--algo", "_SiteCall", "--split_by_sample", cfg, "--merge", dir / "merged.vcf.gz", dir / "p1.vcf.gz",
                   dir / "p2.vcf.gz"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(std::filesystem::exists(gA));
    EXPECT_TRUE(run("bgzip -dc " + dir / "merged.vcf.gz" + " | grep -v '^##'") ==
                run("bgzip -dc " + main + " | grep -v '^##'"))
        << "merged main file differs from the split run's";
    EXPECT_TRUE(run("bgzip -dc " + gA + " | grep -v '^##'") == groupAText);
    EXPECT_TRUE(run("bgzip -dc " + gB + " | grep -v '^##'") == groupBText);
}

// Plain-text slices indexed by interval trees (VCF_INDEX_TYPE=2), cut one base into a called
// deletion: the next slice's first records lie under it, so the join takes them out of that
// slice. That slice is short enough to be one index block; the records it keeps must still be
// copied and indexed. The merge gives the records of one run, and its index answers regions as a
// scan of its text does.
TEST_F(GvcfDriver, PlainIntervalTreeSlicesMergeLikeOneRun) {
    env = {"VCF_INDEX_TYPE=2"};
    // The one run's records as text: the bgzipped run SlicesMergeLikeOneRun merges against too.
    const std::string one = dir / "one.g.vcf";
    ASSERT_EQ(oneRun(one + ".gz"), 0);
    ASSERT_EQ(run("bgzip -dc " + one + ".gz > " + one + " && echo ok"), "ok\n");
    DriverResult r;
    const std::string fai = fx->ref + ".fai";
    const std::vector<std::string> contigs = testsupport::splitLines(run("cut -f1 " + fai));
    const std::vector<std::string> lengths = testsupport::splitLines(run("cut -f2 " + fai));
    // Deletions of the one run (REF of 5 bases or more) with room for a short slice after them.
    const std::vector<std::string> dels = testsupport::splitLines(
        run("grep -v '^#' " + one + " | awk -F'\\t' 'length($4) >= 5 && $2 > 1000 {print $1\"\\t\"$2\"\\t\"length($4)}'"));
    const long kShort = 1600;
    std::string contig, s1;
    long cut = 0;
    size_t ci = 0;
    for (size_t d = 0; d < dels.size() && d < 8 && contig.empty(); ++d) {
        std::istringstream f(dels[d]);
        std::string c;
        long pos = 0, len = 0;
        f >> c >> pos >> len;
        ci = std::find(contigs.begin(), contigs.end(), c) - contigs.begin();
        if (ci == contigs.size() || pos + 1 + kShort + 1000 > std::stol(lengths[ci])) continue;
        // A short slice starting one base after the deletion's first: keep the cut when its first
        // record starts under the deletion.
        s1 = dir / "s1.g.vcf";
        r = call(s1, 2, {"--traverse_param", "10000/1000", "--shard",
                         c + ":" + std::to_string(pos + 2) + "-" + std::to_string(pos + 1 + kShort)});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string first = run("grep -v '^#' " + s1 + " | head -1 | cut -f2");
        if (!first.empty() && std::stol(first) < pos + len) contig = c, cut = pos + 1;
    }
    ASSERT_FALSE(contig.empty()) << "no called deletion of the data set covers the first record of a slice after it";
    std::vector<std::string> s0 = {"--traverse_param", "10000/1000"}, s2 = s0;
    for (size_t i = 0; i < ci; ++i) s0.insert(s0.end(), {"--shard", contigs[i]});
    s0.insert(s0.end(), {"--shard", contig + ":1-" + std::to_string(cut)});
    s2.insert(s2.end(), {"--shard", contig + ":" + std::to_string(cut + kShort + 1) + "-" + lengths[ci]});
    for (size_t i = ci + 1; i < contigs.size(); ++i) s2.insert(s2.end(), {"--shard", contigs[i]});
    const std::string p0 = dir / "s0.g.vcf", p2 = dir / "s2.g.vcf", merged = dir / "merged.g.vcf";
    r = call(p0, 4, s0);
    ASSERT_EQ(r.status, 0) << r.err;
    r = call(p2, 4, s2);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& s : {p0, s1, p2}) {
        GenomeIndex::Param param;
        LinearIndex idx(param);
        ASSERT_TRUE(idx.load(s.c_str())) << s;
        EXPECT_EQ(idx.header.type, 2) << s << ": not an interval-tree index";
    }
    EXPECT_NE(run("grep -c '^#FGQB' " + s1), "0\n");
    r = runDriver({"-t", "4", "--algo", "_SiteCall", "--merge", merged, p0, s1, p2}, "", {}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run("grep -c '^#FGQB' " + merged), "0\n");
    EXPECT_TRUE(run("grep -v '^##' " + merged) == run("grep -v '^##' " + one)) << "merged slices differ from one run";

    // Regions around the cuts and over the contig, answered through the merged index and by a scan.
    std::vector<std::pair<long, long>> regions;
    std::mt19937 rng(7);
    const long length = std::stol(lengths[ci]);
    for (long edge : {cut, cut + kShort}) {
        for (long s = edge - 40; s <= edge + 40; s += 3) regions.push_back({s, s + (long)(rng() % 30)});
    }
    for (int i = 0; i < 100; ++i) {
        const long s = 1 + (long)(rng() % (unsigned long)length);
        regions.push_back({s, std::min(length, s + (long)(rng() % 3000))});
    }
    std::vector<std::pair<long, long>> recs;  // 1-based first and last position on the contig
    for (const std::string& l : testsupport::splitLines(run("grep -v '^#' " + merged + " | awk -F'\\t' '$1 == \"" +
                                                            contig + "\" {print $2, length($4), $8}'"))) {
        std::istringstream f(l);
        long pos = 0, len = 0;
        std::string info;
        f >> pos >> len >> info;
        const size_t e = info.rfind("END=", 0) == 0 ? 0 : info.find(";END=");
        recs.push_back({pos, e == std::string::npos ? pos + len - 1 : std::stol(info.substr(info.find("END=", e) + 4))});
    }
    VCFCache parent(merged.c_str());
    std::string ours, scan;
    for (const auto& [s, e] : regions) {
        VCFCache cache(parent);
        cache.setContig(contig.c_str());
        cache.setRange((Locus)(s - 1), (Locus)e);
        std::vector<const VCFCache::Event*> evs;
        cache.getEvents((Locus)(s - 1), (Locus)e, evs);
        ours += std::to_string(s) + "-" + std::to_string(e) + ":";
        for (const VCFCache::Event* ev : evs) ours += " " + std::to_string(ev->pos + 1);
        ours += "\n";
        cache.setContig(nullptr);
        scan += std::to_string(s) + "-" + std::to_string(e) + ":";
        for (const auto& [p, q] : recs)
            if (p <= e && q >= s) scan += " " + std::to_string(p);
        scan += "\n";
    }
    EXPECT_GT(recs.size(), 1000u);
    EXPECT_EQ(ours, scan) << "the merged index misses or adds records";
}

}  // namespace
