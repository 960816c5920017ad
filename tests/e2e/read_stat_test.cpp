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

bool havePysam() { return std::system("/usr/bin/python3 -c 'import pysam' >/dev/null 2>&1") == 0; }

const std::string& dir() {
    static std::string d = [] {
        std::string t = ::testing::TempDir() + "readstat_XXXXXX";
        if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        return t;
    }();
    return d;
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

std::string pysamStat(const std::string& bam, int minq, const std::string& regions = "") {
    return run("/usr/bin/python3 " + kHashScript + " " + bam + " " + std::to_string(minq) + " " + regions);
}

TEST(ReadStat, MapQualFilterCountsMatchSamtoolsAtEveryThreadCount) {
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
        if (havePysam()) {
            EXPECT_EQ(pysamStat(s.merged, 20), got);
        }
    }
}

TEST(ReadStat, UnmappedCountAndOrderHash) {
    const Split& s = split();
    // One input: counts, the unplaced reads and the hash of the whole file order.
    int st = 0;
    const std::string one = readStat("-t 4 -r " + kRef + " -i " + kBam, &st);
    ASSERT_EQ(0, st) << one;
    std::string unmapped = run("samtools view -c -f 4 " + kBam);
    unmapped.pop_back();
    EXPECT_NE(std::string::npos, one.find("unmapped\t" + unmapped + "\n")) << one;
    if (havePysam()) {
        EXPECT_EQ(pysamStat(kBam, 0), one);
    }

    // Two inputs: the same counts. Mapped reads in samtools merge order; the unplaced reads are
    // merged by name across inputs, so the full hash equals the single sorted file's.
    const std::string two = readStat("-t 8 -r " + kRef + " -i " + s.a + " -i " + s.b, &st);
    ASSERT_EQ(0, st) << two;
    EXPECT_EQ(one, two);
}

TEST(ReadStat, IntervalsGiveTheSameResultAtEveryThreadCount) {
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
    if (havePysam()) {
        EXPECT_EQ(pysamStat(s.merged, 0, regions), first);
    }
}

TEST(ReadStat, SetUpErrorsEndWithStatusOne) {
    const std::string bad = dir() + "/noindex.bam";
    run("cp " + kBam + " " + bad);
    const std::string junk = dir() + "/junk.bam";
    { std::ofstream(junk) << "not a bam file"; }
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"-r " + kRef + " -i " + bad, "index"},
        {"-r " + kRef + " -i " + junk, junk},
        {"-r " + kRef + " -i " + dir() + "/missing.bam", "missing.bam"},
        {"-r " + kRef + " -i " + kBam + " --read_filter NoSuchFilter", "Unknown ReadFilter name NoSuchFilter"},
        {"-r " + kRef + " -i " + kBam + " --read_filter MapQualFilter,bogus=1",
         "Invalid read filter string \"MapQualFilter,bogus=1\""},
        {"-r " + kRef + " -i " + kBam + " -q table.csv", "recalibration table"},
    };
    for (const Case& c : cases) {
        int st = 0;
        const std::string err = readStat(c.args, &st);
        EXPECT_EQ(1, st) << c.args << "\n" << err;
        EXPECT_NE(std::string::npos, err.find(c.message)) << c.args << "\n" << err;
    }
}

}  // namespace
