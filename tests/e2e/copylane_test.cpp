// The Copylane algo through the real driver: the output BAM and its index checked against samtools
// and Picard, the same bytes at every thread count, shard size and temporary directory, intervals,
// several inputs, the @PG line, argument errors and a full disk.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "readdata/bam/bam_writer_test_util.h"
#include "support/test_files.h"

namespace {

using testsupport::readFile;
using testsupport::run;
using testsupport::splitLines;
using testsupport::writeFile;

const std::string kData = MORVATEL_TEST_DATA;
const std::string kDriver = MORVATEL_DRIVER;
const std::string kRef = kData + "/bam/ref.fa";
const std::string kBam = kData + "/bam/sample.bam";

const testsupport::TempDir& work() {
    static testsupport::TempDir d("copylane");
    return d;
}

std::string freshDir(const std::string& name) {
    const std::string d = work() / name;
    run("rm -rf '" + d + "' && mkdir -p '" + d + "'");
    return d;
}

std::set<std::string> listDir(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

struct DriverRun {
    int status = -1;
    std::string err;
};

// driver <args> --algo Copylane <algoArgs>, standard error kept.
DriverRun copylane(const std::string& args, const std::string& algoArgs, const std::string& prefix = "") {
    const std::string errFile = work() / "last.err";
    DriverRun r;
    run(prefix + kDriver + " " + args + " --algo Copylane " + algoArgs + " 2>" + errFile, &r.status);
    r.err = readFile(errFile);
    return r;
}

// SAM records without their PG tags (the read source drops them from the reads it writes).
std::string records(const std::string& bam, const std::string& opts = "") {
    return run("samtools view " + opts + " " + bam + " | sed 's/\\tPG:Z:[^\\t]*//'");
}

// The BGZF blocks after the header's: the header is small enough for one block and is flushed
// before the first record, so the records start in the second block.
std::string bodyBlocks(const std::string& bam) {
    const std::string b = readFile(bam);
    if (b.size() < 28) return "";
    const size_t first = (size_t)((uint8_t)b[16] | (uint8_t)b[17] << 8) + 1;
    uint32_t isize;
    std::memcpy(&isize, b.data() + first - 4, 4);
    EXPECT_LT(isize, 65280u) << "header spans more than one block";
    return b.substr(first);
}

TEST(Copylane, WritesTheSampleWithAnIndexThatAgreesWithSamtools) {
    const std::string dir = freshDir("whole");
    const std::string out = dir + "/out.bam";
    DriverRun r = copylane("-t 8 -r " + kRef + " -i " + kBam, out);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ((std::set<std::string>{"out.bam", "out.bam.bai"}), listDir(dir));
    int st = 1;
    run("samtools quickcheck " + out, &st);
    EXPECT_EQ(0, st);
    EXPECT_EQ(records(kBam), records(out));
    // The index is written after the data file is complete: never older than it.
    struct stat sb, si;
    ASSERT_EQ(0, stat(out.c_str(), &sb));
    ASSERT_EQ(0, stat((out + ".bai").c_str(), &si));
    EXPECT_GE(si.st_mtim.tv_sec * 1000000000LL + si.st_mtim.tv_nsec, sb.st_mtim.tv_sec * 1000000000LL + sb.st_mtim.tv_nsec);
    EXPECT_NE(std::string::npos, r.err.find("output file size: " + std::to_string(readFile(out).size()) + "\n"))
        << r.err;

    const std::string copy = dir + "/copy.bam";
    writeFile(copy, readFile(out));
    run("samtools index " + copy);
    EXPECT_EQ(bamwritertest::idxstatsOf(copy), bamwritertest::idxstatsOf(out));
    EXPECT_EQ(bamwritertest::regionCountsOf(copy, 200), bamwritertest::regionCountsOf(out, 200));

    ASSERT_TRUE(testsupport::toolPresent("PicardCommandLine"));
    const std::string v = run("PicardCommandLine ValidateSamFile I=" + out + " MODE=SUMMARY 2>&1", &st);
    EXPECT_EQ(0, st) << v;
    EXPECT_NE(std::string::npos, v.find("No errors found")) << v;
}

// Tiny shards put many reads across shard edges; the records and their blocks are the same at
// every thread count and with a temporary directory for the parts.
TEST(Copylane, SameBytesAtEveryThreadCountShardSizeAndTempDir) {
    const std::string dir = freshDir("determinism");
    const std::string tmp = freshDir("determinism_tmp");
    std::string first;
    int n = 0;
    for (const std::string& args : {std::string("-t 1 --traverse_param 10000/1000"),
                                    std::string("-t 2 --traverse_param 10000/1000"),
                                    std::string("-t 8 --traverse_param 10000/1000"),
                                    "-t 8 --traverse_param 10000/1000 --temp_dir " + tmp}) {
        const std::string out = dir + "/o" + std::to_string(n++) + ".bam";
        DriverRun r = copylane(args + " -r " + kRef + " -i " + kBam, out);
        ASSERT_EQ(0, r.status) << args << "\n" << r.err;
        EXPECT_EQ(records(kBam), records(out)) << args;
        const std::string body = bodyBlocks(out);
        if (first.empty()) first = body;
        EXPECT_TRUE(first == body) << args;
    }
    // Parts and the run directory are gone; only outputs and their indexes remain.
    EXPECT_TRUE(listDir(tmp).empty());
    for (const std::string& f : listDir(dir)) EXPECT_TRUE(f.size() > 4 && (f.ends_with(".bam") || f.ends_with(".bai"))) << f;
}

TEST(Copylane, IntervalsWriteEachOverlappingReadOnce) {
    const std::string dir = freshDir("intervals");
    // Two regions on chrA with reads spanning the gap between them and reads overlapping both.
    const std::string bed = dir + "/t.bed";
    writeFile(bed, "chrA\t10000\t30000\nchrA\t30050\t31000\nchrB\t5000\t5100\nchrC\t0\t5000\n");
    const std::string expect = records(kBam, "-M -L " + bed);
    ASSERT_GT(splitLines(expect).size(), 500u);
    for (const char* args : {"-t 8", "-t 4 --traverse_param 10000/1000", "-t 2 --traverse_param 700/100"}) {
        const std::string out = dir + "/out.bam";
        DriverRun r = copylane(std::string(args) + " -r " + kRef + " -i " + kBam + " --interval " + bed, out);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(expect, records(out)) << args;
        int st = 1;
        run("samtools quickcheck " + out, &st);
        EXPECT_EQ(0, st);
        const std::string copy = dir + "/copy.bam";
        writeFile(copy, readFile(out));
        run("samtools index " + copy);
        EXPECT_EQ(bamwritertest::idxstatsOf(copy), bamwritertest::idxstatsOf(out));
        EXPECT_EQ(bamwritertest::regionCountsOf(copy, 40), bamwritertest::regionCountsOf(out, 40));
    }
}

TEST(Copylane, SeveralInputsMergeLikeSamtoolsMerge) {
    const std::string dir = freshDir("merge");
    const std::string a = dir + "/a.bam", b = dir + "/b.bam", m = dir + "/m.bam";
    int st = 1;
    run("samtools view -b -s 7.5 -U " + b + " -o " + a + " " + kBam + " && samtools index " + a +
            " && samtools index " + b + " && samtools merge -c -p -f -o " + m + " " + a + " " + b,
        &st);
    ASSERT_EQ(0, st);
    const std::string out = dir + "/out.bam";
    DriverRun r = copylane("-t 8 --traverse_param 10000/1000 -r " + kRef + " -i " + a + " -i " + b, out);
    ASSERT_EQ(0, r.status) << r.err;
    // Mapped reads in samtools merge order. Reads without coordinate are merged by name across
    // the inputs, where samtools merge takes one input after the other: the same reads.
    auto split = [](const std::string& text) {
        std::vector<std::string> mapped, unplaced;
        for (const std::string& l : splitLines(text)) (l.find("\t*\t0\t") != std::string::npos ? unplaced : mapped).push_back(l);
        std::sort(unplaced.begin(), unplaced.end());
        return std::make_pair(mapped, unplaced);
    };
    auto got = split(records(out)), want = split(records(m));
    EXPECT_EQ(want.first, got.first);
    EXPECT_EQ(want.second, got.second);
    EXPECT_EQ(want.first.size() + want.second.size(), splitLines(records(kBam)).size());
    // samtools merge wrote no index: its idxstats come from a scan (and a warning on stderr).
    EXPECT_EQ(run("samtools idxstats " + m + " 2>/dev/null"), bamwritertest::idxstatsOf(out));
}

TEST(Copylane, ReadFlagMaskDropsMappedAndUnmappedReads) {
    const std::string dir = freshDir("mask");
    const std::string out = dir + "/out.bam";
    DriverRun r = copylane("-t 4 -r " + kRef + " -i " + kBam, "--read_flag_mask drop=READ2 " + out);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(records(kBam, "-F 0x80"), records(out));
}

TEST(Copylane, ProgramLineAndShardedCommandLine) {
    const std::string dir = freshDir("pg");
    const std::string out = dir + "/out.bam";
    DriverRun r = copylane("-t 2 -r " + kRef + " -i " + kBam, "--bam_compression 1 " + out);
    ASSERT_EQ(0, r.status) << r.err;
    const std::string header = run("samtools view -H " + out);
    EXPECT_NE(std::string::npos, header.find("@HD\tVN:1.5\tSO:coordinate\n")) << header;
    const std::string pg = "@PG\tID:morvatel-Copylane\tCL:" + kDriver + " -t 2 -r " + kRef + " -i " + kBam +
                           " --algo Copylane --bam_compression 1 " + out + "\tPN:morvatel-Copylane\tPP:samtools\tVN:";
    EXPECT_NE(std::string::npos, header.find(pg)) << header;

    const std::string sharded = dir + "/sharded.bam";
    r = copylane("-t 2 -r " + kRef + " --shard chrA:1-20000 -i " + kBam + " --shard chrB", sharded);
    ASSERT_EQ(0, r.status) << r.err;
    const std::string h2 = run("samtools view -H " + sharded);
    // Each --shard goes with its value and the blanks after it; the one at the end leaves the
    // blank before it.
    const std::string pg2 = "\tCL:" + kDriver + " -t 2 -r " + kRef + " -i " + kBam +
                            "  --algo Copylane MORVATEL_SHARDED_BAM_OUTPUT\t";
    EXPECT_NE(std::string::npos, h2.find(pg2)) << h2;
    int st = 1;
    run("samtools quickcheck " + sharded, &st);
    EXPECT_EQ(0, st);
    EXPECT_EQ(run("samtools view -c " + kBam + " chrB"), run("samtools view -c " + sharded + " chrB"));
}

TEST(Copylane, ArgumentErrorsEndWithStatusOneAndWriteNothing) {
    const std::string dir = freshDir("errors");
    const std::string in = "-r " + kRef + " -i " + kBam;
    struct Case {
        std::string driverArgs, algoArgs, message;
    } cases[] = {
        {in, "--output_format sam " + dir + "/out.bam", "Copylane: Invalid output_format sam"},
        {in, "", "Copylane: missing output file"},
        {in, dir + "/a.bam " + dir + "/b.bam", "Copylane: extra argument after output"},
        {in, "--no_such_option " + dir + "/out.bam", "Copylane: unknown option"},
        {in, "--read_flag_mask drop=BOGUS " + dir + "/out.bam", "read_flag_mask: Invalid value"},
        {"-r " + kRef, dir + "/out.bam", "Copylane: Missing bam input"},
    };
    for (const Case& c : cases) {
        DriverRun r = copylane(c.driverArgs, c.algoArgs);
        EXPECT_EQ(1, r.status) << c.algoArgs << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.algoArgs << "\n" << r.err;
    }
    // "-" is refused when the output is opened: a failed run, not a set-up error.
    DriverRun r = copylane(in, "-");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Don't support using \"-\" as output file name")) << r.err;
    EXPECT_TRUE(listDir(dir).empty());
}

// A write past the file-size limit ends the run with an error; no output appears and no part or
// temporary file is left behind.
TEST(Copylane, FileSizeLimitEndsTheRunWithAnErrorAndLeavesNothing) {
    for (const char* limit : {"40", "200"}) {  // in KiB: within the parts, and only the joined file
        const std::string dir = freshDir(std::string("ulimit") + limit);
        const std::string tmp = freshDir(std::string("ulimit_tmp") + limit);
        DriverRun r = copylane("-t 4 --temp_dir " + tmp + " --traverse_param 20000/1000 -r " + kRef + " -i " + kBam,
                         dir + "/out.bam", std::string("ulimit -f ") + limit + "; ");
        EXPECT_NE(0, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("Failed to write")) << r.err;
        EXPECT_TRUE(listDir(dir).empty()) << *listDir(dir).begin();
        for (const std::string& job : listDir(tmp)) EXPECT_TRUE(listDir(tmp + "/" + job).empty()) << job;
    }
}

// Files of the user with the names a part or the header could have had stay untouched.
TEST(Copylane, UserFilesBesideTheOutputAreNeverTouched) {
    const std::string dir = freshDir("user_files");
    for (const char* n : {"out.bam_-1", "out.bam_0", "out.bam_1", "out.bam_5"}) writeFile(dir + "/" + n, n);
    DriverRun r = copylane("-t 2 -r " + kRef + " -i " + kBam, dir + "/out.bam");
    ASSERT_EQ(0, r.status) << r.err;
    for (const char* n : {"out.bam_-1", "out.bam_0", "out.bam_1", "out.bam_5"}) EXPECT_EQ(n, readFile(dir + "/" + n));
    EXPECT_EQ(6u, listDir(dir).size());
    EXPECT_EQ(records(kBam), records(dir + "/out.bam"));
}

}  // namespace
