// The driver over real BAM inputs: per-contig and unmapped read counts and the order of the reads
// through the read source, checked against samtools and a pysam walk of `samtools merge` output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

const std::string kData = MORVATEL_TEST_DATA;
const std::string kDriver = MORVATEL_DRIVER;
const std::string kHashScript = kData + "/../e2e/read_stat_hash.py";
const std::string kRef = kData + "/bam/ref.fa";
const std::string kBam = kData + "/bam/sample.bam";

std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const std::string& dir() {
    static testsupport::TempDir d("readstat");
    return d.path();
}

// The sample split into two indexed inputs by a fixed subsample, and their samtools merge.
struct Split {
    std::string a, b, merged;
};
const Split& split() {
    static Split s = [] {
        Split x{dir() + "/a.bam", dir() + "/b.bam", dir() + "/m.bam"};
        int st = 0;
        run("samtools view -b -s 7.5 -U " + x.b + " -o " + x.a + " " + kBam + " && samtools index " + x.a +
                " && samtools index " + x.b + " && samtools merge -f -o " + x.merged + " " + x.a + " " + x.b +
                " && samtools index " + x.merged,
            &st);
        if (st != 0) throw std::runtime_error("samtools failed");
        return x;
    }();
    return s;
}

std::string readStat(const std::string& args, int* status = nullptr) {
    static int n = 0;
    const std::string out = dir() + "/o" + std::to_string(n++) + ".tsv";
    int st = 0;
    run(kDriver + " " + args + " --algo _ReadStat " + out + " 2>" + out + ".err", &st);
    if (status) *status = st;
    return st == 0 ? readFile(out) : readFile(out + ".err");
}

// The same table from pysam walking the merged file; fails the calling test when the walk does.
std::string pysamStat(const std::string& bam, int minq, const std::string& regions = "") {
    int st = 1;
    std::string out =
        run(testsupport::python3() + " " + kHashScript + " " + bam + " " + std::to_string(minq) + " " + regions, &st);
    EXPECT_EQ(0, st) << "the pysam oracle " << kHashScript << " failed";
    EXPECT_FALSE(out.empty()) << "the pysam oracle printed nothing";
    return out;
}

TEST(ReadStat, MapQualFilterCountsMatchSamtoolsAtEveryThreadCount) {
    ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
    const Split& s = split();
    const std::string inputs = "-r " + kRef + " -i " + s.a + " -i " + s.b;
    std::string first;
    for (int t : {1, 2, 8}) {
        int st = 0;
        const std::string got =
            readStat("-t " + std::to_string(t) + " " + inputs + " --read_filter MapQualFilter,min_map_qual=20", &st);
        ASSERT_EQ(0, st) << got;
        for (const char* c : {"chrA", "chrB", "chrC"}) {
            std::string n = run("samtools view -c -q 20 " + s.merged + " " + c);
            n.pop_back();
            EXPECT_NE(std::string::npos, got.find(std::string(c) + "\t" + n + "\n")) << got;
        }
        if (first.empty()) first = got;
        EXPECT_EQ(first, got) << t;
        EXPECT_EQ(pysamStat(s.merged, 20), got);
    }
}

TEST(ReadStat, UnmappedCountAndOrderHash) {
    ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
    const Split& s = split();
    // One input: counts, the unplaced reads and the hash of the whole file order.
    int st = 0;
    const std::string one = readStat("-t 4 -r " + kRef + " -i " + kBam, &st);
    ASSERT_EQ(0, st) << one;
    std::string unmapped = run("samtools view -c -f 4 " + kBam);
    unmapped.pop_back();
    EXPECT_NE(std::string::npos, one.find("unmapped\t" + unmapped + "\n")) << one;
    EXPECT_EQ(pysamStat(kBam, 0), one);

    // Two inputs: the same counts. Mapped reads in samtools merge order; the unplaced reads are
    // merged by name across inputs, so the full hash equals the single sorted file's.
    const std::string two = readStat("-t 8 -r " + kRef + " -i " + s.a + " -i " + s.b, &st);
    ASSERT_EQ(0, st) << two;
    EXPECT_EQ(one, two);
}

TEST(ReadStat, IntervalsGiveTheSameResultAtEveryThreadCount) {
    ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
    const Split& s = split();
    const std::string regions = "chrA:10001-30000 chrB:5001-5100 chrC:1-5000";
    std::string args = "-r " + kRef + " -i " + s.a + " -i " + s.b;
    for (const char* r : {"chrA:10001-30000", "chrB:5001-5100", "chrC:1-5000"}) args += std::string(" --interval ") + r;
    std::string first;
    for (int t : {1, 2, 8}) {
        int st = 0;
        const std::string got = readStat("-t " + std::to_string(t) + " " + args, &st);
        ASSERT_EQ(0, st) << got;
        if (first.empty()) first = got;
        EXPECT_EQ(first, got);
    }
    EXPECT_NE(std::string::npos, first.find("unmapped\t0\n"));
    EXPECT_EQ(pysamStat(s.merged, 0, regions), first);
}

TEST(ReadStat, SetUpErrorsEndWithStatusOne) {
    const std::string noIndex = dir() + "/noindex.bam";
    run("cp " + kBam + " " + noIndex);
    // Not BGZF at all, with an index beside it so that the header is read.
    const std::string junk = dir() + "/junk.bam";
    { std::ofstream(junk) << "not a bam file"; }
    run("cp " + kBam + ".bai " + junk + ".bai");
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"-r " + kRef + " -i " + noIndex,
         "Error: Failed to load index file " + dir() + "/noindex.bam.bai, No such file or directory (also tried " +
             dir() + "/noindex.bai: No such file or directory)"},
        {"-r " + kRef + " -i " + junk, "Error: Failed to read " + junk + ": corrupted or invalid header"},
        {"-r " + kRef + " -i " + junk, "Error: Cannot read header from BAM file " + junk + "\n"},
        {"-r " + kRef + " -i " + dir() + "/missing.bam",
         "Error: Failed to open " + dir() + "/missing.bam: No such file or directory\n"},
        {"-r " + kRef + " -i " + kBam + " --read_filter NoSuchFilter", "Unknown ReadFilter name NoSuchFilter"},
        {"-r " + kRef + " -i " + kBam + " --read_filter MapQualFilter,bogus=1",
         "Invalid read filter string \"MapQualFilter,bogus=1\""},
        {"-r " + kRef + " -i " + kBam + " -q table.csv", "Basetune failed to load table file table.csv"},
    };
    for (const Case& c : cases) {
        int st = 0;
        const std::string err = readStat(c.args, &st);
        EXPECT_EQ(1, st) << c.args << "\n" << err;
        EXPECT_NE(std::string::npos, err.find(c.message)) << c.args << "\n" << err;
    }
}

// Rewrites the mate contig of the first record named argv[3] to 7 in a BAM written with stored
// (level 0) BGZF blocks, where record bytes appear as they are, and mends the block's CRC; the
// index of the source stays valid since no offset moves. samtools refuses to write such a record.
const char* kPatchMateScript = R"(import struct, sys, zlib
src, dst, name = sys.argv[1], sys.argv[2], sys.argv[3].encode() + b"\0"
data = bytearray(open(src, "rb").read())
pos, done = 0, False
while pos < len(data) and not done:
    bsize = struct.unpack_from("<H", data, pos + 16)[0] + 1
    segs, content, p, end = [], bytearray(), pos + 18, pos + bsize - 8
    while p < end:
        assert (data[p] >> 1) & 3 == 0, "not a stored block"
        n = struct.unpack_from("<H", data, p + 1)[0]
        segs.append((len(content), p + 5, n))
        content += data[p + 5:p + 5 + n]
        p += 5 + n
    i = content.find(name)
    if i >= 36 and content[i - 24] == len(name):
        off = i - 12
        for c0, f0, n in segs:
            if c0 <= off and off + 4 <= c0 + n:
                struct.pack_into("<i", data, f0 + off - c0, 7)
                struct.pack_into("<i", content, off, 7)
                struct.pack_into("<I", data, end, zlib.crc32(bytes(content)) & 0xFFFFFFFF)
                done = True
    pos += bsize
assert done, "record not found"
open(dst, "wb").write(data)
)";

// Faults met by the walkers inside the run: the message of the read source and status 255.
TEST(ReadStat, BadRecordsEndTheRunWithStatus255) {
    ASSERT_TRUE(testsupport::toolPresent("python3"));
    const std::string header = run("samtools view -H " + kBam);
    const std::string body = run("samtools view " + kBam + " 2>/dev/null | head -60");
    ASSERT_FALSE(body.empty());
    // The first record of the file loses its RG tag.
    const std::string firstName = body.substr(0, body.find('\t'));
    const size_t firstEnd = body.find('\n');
    std::string first = body.substr(0, firstEnd);
    const size_t rg = first.find("\tRG:Z:");
    ASSERT_NE(std::string::npos, rg);
    const size_t rgEnd = first.find('\t', rg + 1);
    first.erase(rg, rgEnd == std::string::npos ? std::string::npos : rgEnd - rg);
    const std::string sam = dir() + "/norg.sam", noRg = dir() + "/norg.bam";
    { std::ofstream(sam) << header << first << body.substr(firstEnd); }
    int st = 0;
    run("samtools view -b -o " + noRg + " " + sam + " && samtools index " + noRg, &st);
    ASSERT_EQ(0, st);

    // The first record gets a mate contig its input does not have.
    const std::string stored = dir() + "/stored.bam", badMate = dir() + "/badmate.bam";
    const std::string script = dir() + "/patch_mate.py";
    { std::ofstream(script) << kPatchMateScript; }
    run("samtools view -u -o " + stored + " " + kBam + " && samtools index " + stored + " && " + testsupport::python3() + " " +
            script + " " + stored + " " + badMate + " " + firstName + " && cp " + stored + ".bai " + badMate + ".bai",
        &st);
    ASSERT_EQ(0, st);
    std::vector<std::string> fields;
    for (size_t p = 0, q; p != std::string::npos; p = q == std::string::npos ? q : q + 1) {
        q = first.find('\t', p);
        fields.push_back(first.substr(p, q == std::string::npos ? q : q - p));
    }
    ASSERT_GT(fields.size(), 4u);

    struct Case {
        std::string bam, message;
    } cases[] = {
        {noRg, "Error: Read " + firstName + " from " + noRg + " has no readgroup\n"},
        {badMate, "Error: Corrupt bam: read " + firstName + " at " + fields[2] + ":" + fields[3] +
                      " has out of bound mate tid 7 in bam file " + badMate + "\n"},
    };
    for (const Case& c : cases) {
        for (int t : {1, 4}) {
            const std::string err = readStat("-t " + std::to_string(t) + " -r " + kRef + " -i " + c.bam, &st);
            EXPECT_EQ(255, st) << c.bam << "\n" << err;
            EXPECT_NE(std::string::npos, err.find(c.message)) << c.message << "\n" << err;
        }
    }
}

}  // namespace
