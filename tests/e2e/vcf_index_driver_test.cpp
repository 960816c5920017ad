// The ".idx" index against an independent reader and writer, htsjdk (Debian's libhtsjdk-java, run
// through tests/tools/IdxOracle.java): our files of both kinds, written by `driver --algo _VcfIndex
// IN` in place and by `_VcfEcho` for a plain output, load with IndexFactory.loadIndex and answer
// random regions as a brute-force END-aware scan does; htsjdk's own linear and interval-tree
// files answer the same regions through our VCF reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_process.h"
#include "readdata/vcf/linear_index.h"
#include "readdata/vcf/vcf_cache.h"
#include "support/test_files.h"

using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// One data line as the brute-force scan sees it. makeVcf sets the end from the INFO END value, or
// else from the length of REF, so overlap can be decided without parsing the text again.
struct Rec {
    std::string contig;
    long pos, end;  // 1-based, inclusive
};

// Uses the same closed 1-based coordinates as Rec, so bruteForce compares the two directly;
// ourAnswers has to convert.
struct Region {
    std::string contig;
    long start, end;  // 1-based, inclusive
};

// makeVcf writes records in this order and header() declares the contigs in it, so the text is
// sorted by contig as well as by position.
const char* kContigs[] = {"chr1", "chr2"};
// Must agree with the lengths in header(). It is a multiple of 60, so the FASTA written below in
// lines of 60 bases has exactly this length: 50000 lines.
const long kLength = 3000000;

std::string header() {
    return "##fileformat=VCFv4.2\n"
           "##contig=<ID=chr1,length=3000000>\n"
           "##contig=<ID=chr2,length=3000000>\n"
           "##ALT=<ID=DEL,Description=\"Deletion\">\n"
           "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
           "##INFO=<ID=XEND,Number=1,Type=Integer,Description=\"Not an end\">\n"
           "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
           "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"SV type\">\n"
           "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";
}

// SNVs, deletions, END= blocks, XEND keys, and on chr2 a 50 kb block followed by 599 short
// records.
std::string makeVcf(int n, unsigned seed, std::vector<Rec>& recs) {
    // A fixed seed gives the same text and the same recs on each run, so a failing region can be
    // reproduced.
    std::mt19937 rng(seed);
    std::string text = header();
    // Writes the text line and its Rec together, so the expected answers cannot drift from the
    // file. The caller passes the end, which must match what REF or END= in the line says.
    auto add = [&](const std::string& c, long pos, const std::string& ref, const std::string& alt,
                   const std::string& info, long end) {
        text += c + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t10\t.\t" + info + "\tGT\t0/1\n";
        recs.push_back(Rec{c, pos, end});
    };
    for (const char* c : kContigs) {
        long pos = 1;
        // The block covers 10 to 50010, while the short records after it start at 20 to 618. A
        // region such as chr2:30000-30100 must still return position 10, although many later
        // records start between the two. The random records then go on above 700.
        if (std::strcmp(c, "chr2") == 0) {
            add(c, 10, "A", "<DEL>", "SVTYPE=DEL;END=50010", 50010);
            for (int i = 0; i < 599; ++i) add(c, 20 + i, "C", "T", "DP=1", 20 + i);
            pos = 700;
        }
        for (int i = 0; i < n; ++i) {
            // Steps of 1 to 700 keep positions strictly increasing, so the file is sorted and no
            // two random records share a start. With n = 4000 the last one lies near 1.4 million
            // on average and at most at 2800700, inside the contig.
            pos += 1 + rng() % 700;
            const int k = rng() % 9;
            // One record in nine on average is a deletion with a REF of 2 to 31 bases. Its end
            // comes from that length: CAAA at 100 ends at 103.
            const std::string ref = k == 0 ? "C" + std::string(1 + rng() % 30, 'A') : "C";
            if (k == 1) {
                long end = pos + rng() % 9000;
                add(c, pos, ref, "T", "DP=2;END=" + std::to_string(end), end);
            } else {
                // XEND ends in the letters END but is another key. The Rec keeps the end given by
                // REF, so a reader or index that matched the key loosely would stretch the record
                // by 100000 bases and return it for regions where it is not expected.
                add(c, pos, ref, "T", k == 2 ? "XEND=" + std::to_string(pos + 100000) : "DP=3",
                    pos + (long)ref.size() - 1);
            }
        }
    }
    return text;
}

// Regions are 1 to 5000 bases long and start within the first 1.4 million bases, about as far as
// 4000 records reach on average. Members in a braced list are evaluated left to right, so the
// contig is drawn before the length whatever the compiler.
std::vector<Region> randomRegions(unsigned seed, int n) {
    std::mt19937 rng(seed);
    std::vector<Region> out;
    for (int i = 0; i < n; ++i) {
        long s = 1 + rng() % 1400000;
        out.push_back(Region{kContigs[rng() % 2], s, s + (long)(rng() % 5000)});
    }
    return out;
}

// POS values of the records overlapping each region, as "contig:start-end\tpos,pos" lines.
std::string bruteForce(const std::vector<Rec>& recs, const std::vector<Region>& regions) {
    // A region that no record overlaps still gets its line, with nothing after the tab, so the
    // results stay aligned with the list of regions.
    std::string out;
    for (const Region& r : regions) {
        out += r.contig + ":" + std::to_string(r.start) + "-" + std::to_string(r.end) + "\t";
        bool first = true;
        // Both ends are inclusive: a record covering 10 to 50010 is a hit for 50010-50500 and not
        // for 50011-50500. Hits come out in file order, which is also position order.
        for (const Rec& x : recs)
            if (x.contig == r.contig && x.pos <= r.end && x.end >= r.start) {
                if (!first) out += ',';
                out += std::to_string(x.pos);
                first = false;
            }
        out += "\n";
    }
    return out;
}

// Writes the regions in list order, since the oracle's answers are compared with bruteForce as one
// string. Returning the path lets a caller put the call straight into a command.
std::string regionFile(const std::string& path, const std::vector<Region>& regions) {
    std::string t;
    for (const Region& r : regions) t += r.contig + "\t" + std::to_string(r.start) + "\t" + std::to_string(r.end) + "\n";
    writeFile(path, t);
    return path;
}

// Java skips class path entries that do not exist, so a missing jar shows up only when one of its
// classes is needed.
std::string javaClassPath() {
    std::string cp;
    for (const char* jar : {"htsjdk.jar", "commons-compress.jar", "snappy-java.jar", "commons-jexl2.jar",
                            "commons-logging.jar", "ngs-java.jar"})
        cp += std::string(cp.empty() ? "" : ":") + "/usr/share/java/" + jar;
    return cp;
}

::testing::AssertionResult htsjdkPresent() {
    // The tests assert on this result, so a missing tool fails them with its name instead of
    // skipping them.
    if (!testsupport::haveTool("java")) return ::testing::AssertionFailure() << "java (openjdk-17-jre) is missing";
    if (!std::filesystem::exists("/usr/share/java/htsjdk.jar"))
        return ::testing::AssertionFailure() << "htsjdk (libhtsjdk-java) is missing";
    return ::testing::AssertionSuccess();
}

// The java launcher compiles and runs a single source file directly, so no build step is needed.
// Stderr is merged into the result: it explains a failed status, and a stray warning line would
// also break the comparison of answers.
std::string oracle(const std::string& args, int* status) {
    const std::string tool = std::string(MORVATEL_TEST_DATA) + "/../tools/IdxOracle.java";
    return run("java -cp " + javaClassPath() + " " + tool + " " + args + " 2>&1", status);
}

// The answer lines of the oracle (its kind, contig and property lines removed).
std::string answers(const std::string& out) {
    // Each line kept gets its newline back, because the result is compared as a whole with the
    // text of bruteForce.
    std::string r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("kind\t", 0) != 0 && line.rfind("contigs\t", 0) != 0 && line.rfind("property\t", 0) != 0)
            r += line + "\n";
    return r;
}

// Our VCF reader over the file's index, one region at a time.
std::string ourAnswers(const std::string& vcf, const std::vector<Region>& regions) {
    // The file is opened once as the parent, and each region gets a fresh cache built from it, so
    // no contig or range is carried over from the region before.
    VCFCache parent(vcf.c_str());
    std::string out;
    for (const Region& r : regions) {
        VCFCache cache(parent);
        cache.setContig(r.contig.c_str());
        // The reader takes 0-based half-open ranges: the region 101-200 becomes 100 to 200. The
        // end keeps its value because the two conventions cancel out there.
        cache.setRange((Locus)(r.start - 1), (Locus)r.end);
        std::vector<const VCFCache::Event*> evs;
        cache.getEvents((Locus)(r.start - 1), (Locus)r.end, evs);
        out += r.contig + ":" + std::to_string(r.start) + "-" + std::to_string(r.end) + "\t";
        for (size_t i = 0; i < evs.size(); ++i) {
            if (i) out += ',';
            // Positions go back to 1-based to match the POS column that bruteForce prints.
            out += std::to_string(evs[i]->pos + 1);
        }
        out += "\n";
        // The events are pointers, so they are printed before the contig is cleared.
        cache.setContig(nullptr);
    }
    return out;
}

}  // namespace

// Each index kind is checked from two sides, by htsjdk and by our own reader, against answers that
// come from recs and use no index.
TEST(VcfIndexDriver, OurIdxFilesReadByHtsjdk) {
    ASSERT_TRUE(htsjdkPresent());
    TempDir dir;
    std::vector<Rec> recs;
    const std::string text = makeVcf(4000, 11, recs);
    const std::vector<Region> regions = randomRegions(5, 200);
    const std::string expected = bruteForce(recs, regions);
    const std::string rf = regionFile(dir / "regions.txt", regions);
    for (const char* type : {"1", "2"}) {
        // Each kind gets its own VCF path, in1.vcf or in2.vcf, so the index written for one cannot
        // be picked up by the other.
        const std::string vcf = dir / (std::string("in") + type + ".vcf");
        writeFile(vcf, text);
        DriverResult r = runDriver({"--algo", "_VcfIndex", vcf}, "", {}, {std::string("VCF_INDEX_TYPE=") + type});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(std::filesystem::exists(vcf + ".idx"));
        int st = 0;
        const std::string out = oracle("query " + vcf + " " + rf, &st);
        ASSERT_EQ(st, 0) << out;
        // Without this check, a setting that was ignored would give the same kind twice and the
        // answers would still match.
        EXPECT_NE(out.find(std::string("kind\t") + (type[0] == '1' ? "LinearIndex" : "IntervalTreeIndex")),
                  std::string::npos)
            << out.substr(0, 300);
        // The contig length from the header must arrive in the index as a dictionary property.
        EXPECT_NE(out.find("property\tDICT:chr2=3000000"), std::string::npos);
        EXPECT_EQ(answers(out), expected) << "VCF_INDEX_TYPE=" << type;
        EXPECT_EQ(ourAnswers(vcf, regions), expected) << "VCF_INDEX_TYPE=" << type;
    }
}

// The opposite direction: htsjdk writes the index of each kind and our reader must find the same
// records through it.
TEST(VcfIndexDriver, HtsjdkIdxFilesReadByUs) {
    ASSERT_TRUE(htsjdkPresent());
    TempDir dir;
    std::vector<Rec> recs;
    const std::string text = makeVcf(3000, 12, recs);
    const std::vector<Region> regions = randomRegions(6, 200);
    const std::string expected = bruteForce(recs, regions);
    for (const char* kind : {"linear", "interval"}) {
        const std::string vcf = dir / (std::string(kind) + ".vcf");
        writeFile(vcf, text);
        int st = 0;
        const std::string out = oracle("create " + vcf + " " + kind, &st);
        ASSERT_EQ(st, 0) << out;
        EXPECT_EQ(ourAnswers(vcf, regions), expected) << kind;
    }
}

// A plain output of the VCF writer gets a .idx that htsjdk reads.
TEST(VcfIndexDriver, PlainWriterOutputReadByHtsjdk) {
    ASSERT_TRUE(htsjdkPresent());
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    ASSERT_TRUE(testsupport::toolPresent("tabix"));
    TempDir dir;
    std::vector<Rec> recs;
    const std::string text = makeVcf(3000, 13, recs);
    writeFile(dir / "in.vcf", text);
    // bgzip replaces in.vcf with in.vcf.gz, so the comparison further down uses the text still
    // held in memory.
    ASSERT_EQ(std::system(("bgzip -f " + (dir / "in.vcf") + " && tabix -p vcf " + (dir / "in.vcf.gz")).c_str()), 0);
    std::string fa;
    for (const char* c : kContigs) {
        fa += std::string(">") + c + "\n";
        for (long i = 0; i < kLength; i += 60) fa += std::string(60, 'A') + "\n";
    }
    writeFile(dir / "ref.fa", fa);
    ASSERT_EQ(std::system(("samtools faidx " + (dir / "ref.fa")).c_str()), 0);
    const std::string out = dir / "out.vcf";
    DriverResult r = runDriver({"-t", "3", "-r", dir / "ref.fa", "--algo", "_VcfEcho", "--vcf", dir / "in.vcf.gz", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // Drops the header lines, since the writer may arrange the header differently; the records
    // must match byte for byte and in order.
    auto body = [](const std::string& t) {
        std::string b;
        for (size_t p = 0; p < t.size();) {
            size_t nl = t.find('\n', p) + 1;
            if (t[p] != '#') b += t.substr(p, nl - p);
            p = nl;
        }
        return b;
    };
    EXPECT_TRUE(body(readFile(out)) == body(text));
    ASSERT_TRUE(std::filesystem::exists(out + ".idx"));
    const std::vector<Region> regions = randomRegions(7, 200);
    const std::string expected = bruteForce(recs, regions);
    int st = 0;
    const std::string got = oracle("query " + out + " " + regionFile(dir / "regions.txt", regions), &st);
    ASSERT_EQ(st, 0) << got;
    EXPECT_EQ(answers(got), expected);
    EXPECT_EQ(ourAnswers(out, regions), expected);
}

// Copying plain to .gz through the driver; unsorted input fails and leaves nothing behind.
TEST(VcfIndexDriver, CopyAndRefuse) {
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    TempDir dir;
    std::vector<Rec> recs;
    const std::string text = makeVcf(500, 14, recs);
    writeFile(dir / "in.vcf", text);
    // The output name decides the kind of index: a .gz name gives a .tbi here, where the plain
    // files above get an .idx.
    DriverResult r = runDriver({"-t", "4", "--algo", "_VcfIndex", dir / "in.vcf", dir / "out.vcf.gz"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(run("bgzip -dc " + (dir / "out.vcf.gz")) == text);
    EXPECT_TRUE(std::filesystem::exists(dir / "out.vcf.gz.tbi"));
    const std::vector<Region> regions = randomRegions(8, 100);
    EXPECT_EQ(ourAnswers(dir / "out.vcf.gz", regions), bruteForce(recs, regions));

    writeFile(dir / "bad.vcf", header() + "chr1\t50\t.\tA\tC\t.\t.\t.\nchr1\t40\t.\tA\tC\t.\t.\t.\n");
    r = runDriver({"--algo", "_VcfIndex", dir / "bad.vcf", dir / "bad.out.vcf"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("is not sorted at line 12 (chr1:40)"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.out.vcf"));
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.out.vcf.idx"));
}
