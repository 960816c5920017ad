// Tiltcurve on a small SAM fixture written here, against windows and read assignments counted
// independently from the reference text: which window each read takes, which reads count as
// clusters, errors with indels, windows near contig ends and across shard and region edges, and
// the argument errors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

using testsupport::readFile;
using testsupport::run;
using testsupport::splitLines;

const std::string kDriver = MORVATEL_DRIVER;

// c1: 2000 bases of a fixed pseudo-random sequence with GC shares that change along the contig and
// a run of 6 N at 300; c2: 100 bases.
std::string makeContig(size_t n, uint32_t seed) {
    std::string s;
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        // The arithmetic wraps at 32 bits, so a given seed yields the same bases in every run. The
        // draws use bits 8 and 16 upwards because the lowest bits of such a generator repeat after
        // very few steps.
        x = x * 1103515245u + 12345u;
        const uint32_t r = (x >> 16) % 100;
        // The share of G and C changes every 40 bases and starts over every 280: bases 0 to 39 aim
        // at 20 percent, 240 to 279 at 80, and 280 onwards at 20 again. This spreads the 100-base
        // windows over many GC bins.
        const uint32_t gcShare = 20 + (uint32_t)(i / 40 % 7) * 10;
        s += r < gcShare ? "GC"[(x >> 8) & 1] : "AT"[(x >> 8) & 1];
    }
    return s;
}
const std::string kC1 = [] {
    std::string s = makeContig(2000, 3);
    // Six bases replace six, so the length stays 2000. A window with five or more N has no bin,
    // which takes out the 97 windows starting at 205 to 301.
    s.replace(300, 6, "NNNNNN");
    return s;
}();
const std::string kC2 = makeContig(100, 4);

// Returns the GC percentage of a window, rounded down, or -1 when it holds more than four N. Up to
// four N stay in the divisor: 40 G or C in a 100-base window with 3 N is still bin 40. The window
// must not be empty.
int binOf(const std::string& w) {
    int gc = 0, n = 0;
    for (char c : w) {
        gc += c == 'G' || c == 'C';
        n += c == 'N';
    }
    return n > 4 ? -1 : gc * 100 / (int)w.size();
}

// One alignment of a fixture. The fields up to seq go into the SAM line; errors does not, it only
// feeds the expected values of the test.
struct Read {
    std::string name;
    int flag;
    std::string contig;  // "" unmapped
    int pos;             // 0-based start
    std::string cigar;
    std::string seq;  // "" the reference under a plain match
    int errors = 0;
};

// Sums the operations that advance along the reference; inserted and clipped bases do not count.
// 10M2I10M3D10M gives 10 + 10 + 3 + 10 = 33, although the read itself has 32 bases.
int refLength(const std::string& cigar) {
    int n = 0, len = 0;
    for (char c : cigar) {
        if (isdigit((unsigned char)c)) n = n * 10 + (c - '0');
        else {
            if (c == 'M' || c == 'D' || c == '=' || c == 'X' || c == 'N') len += n;
            n = 0;
        }
    }
    return len;
}

// Makes the directory, the reference and its index on the first call and returns the same path
// afterwards. If a step throws, the static stays unset and the next call tries again.
const std::string& dir() {
    static std::string d = [] {
        if (!testsupport::haveTool("samtools")) throw std::runtime_error("missing tool: samtools");
        const std::string x = testsupport::sharedTempDir() + "/tiltcurve";
        ::mkdir(x.c_str(), 0755);
        testsupport::writeFile(x + "/ref.fa", ">c1\n" + kC1 + "\n>c2\n" + kC2 + "\n");
        int st = 0;
        run("samtools faidx " + x + "/ref.fa", &st);
        if (st != 0) throw std::runtime_error("samtools faidx failed");
        return x;
    }();
    return d;
}

std::string makeBam(const std::string& name, const std::vector<Read>& reads) {
    // The LN values are written out by hand and must change together with the lengths of kC1 and
    // kC2.
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:2000\n@SQ\tSN:c2\tLN:100\n"
                      "@RG\tID:g1\tSM:s1\tLB:l1\n@RG\tID:g2\tSM:s2\tLB:l1\tPU:u2\n";
    for (const Read& r : reads) {
        const std::string& c = r.contig == "c2" ? kC2 : kC1;
        // stoi takes only the leading number of the CIGAR, 50 for 50M, so seq may be empty only
        // for a single match. An unmapped read has no CIGAR and must bring its own seq, or stoi
        // throws.
        std::string seq = r.seq.empty() ? c.substr((size_t)r.pos, (size_t)std::stoi(r.cigar)) : r.seq;
        std::ostringstream l;
        // SAM positions are 1-based, hence pos + 1, with 0 for an unmapped read. The first letter
        // of the name picks the read group: b goes to g2 and sample s2, any other letter to g1 and
        // s1.
        l << r.name << '\t' << r.flag << '\t' << (r.contig.empty() ? "*" : r.contig) << '\t'
          << (r.contig.empty() ? 0 : r.pos + 1) << "\t60\t" << (r.contig.empty() ? "*" : r.cigar) << "\t*\t0\t0\t" << seq
          << '\t' << std::string(seq.size(), 'I') << "\tRG:Z:" << (r.name[0] == 'b' ? "g2" : "g1") << '\n';
        sam += l.str();
    }
    const std::string s = dir() + "/" + name + ".sam", b = dir() + "/" + name + ".bam";
    testsupport::writeFile(s, sam);
    int st = 0;
    // The fixtures list reads out of coordinate order, and the index can only be built on a sorted
    // file.
    const std::string out = run("samtools sort -o " + b + " " + s + " 2>&1 && samtools index " + b, &st);
    if (st != 0) throw std::runtime_error("samtools: " + out);
    return b;
}

// One read of every kind the accounting tells apart.
std::vector<Read> fixtureReads() {
    // Follows the CIGAR of a1: reference 500 to 509, two inserted bases, 510 to 519, then 523 to
    // 532, which leaves 520 to 522 deleted.
    std::string withIndels = kC1.substr(500, 10) + "TT" + kC1.substr(510, 10) + kC1.substr(523, 10);
    // Base 25 lies in the last match block, over reference position 526. Choosing C for an A and A
    // for anything else guarantees a mismatch, whatever the reference holds there.
    withIndels[25] = withIndels[25] == 'A' ? 'C' : 'A';
    return {
        {"a1", 0, "c1", 500, "10M2I10M3D10M", withIndels, 1 + 2 + 3},  // window 501
        {"a2", 0x10, "c1", 600, "50M", ""},                            // ends at 650: window 550
        {"a3", 0x10, "c1", 20, "50M", ""},                             // ends at 70: no window
        {"a4", 0x1 | 0x2 | 0x80 | 0x20, "c1", 700, "50M", ""},          // second of pair: no cluster
        {"a5", 0x1 | 0x2 | 0x40 | 0x20, "c1", 705, "50M", ""},          // first of pair
        {"a6", 0x400, "c1", 800, "50M", ""},                            // duplicate
        {"a7", 0x100, "c1", 900, "50M", ""},                            // secondary counts too
        {"b1", 0, "c1", 210, "50M", ""},                                // window 211 holds 6 N: no bin
        {"b2", 0, "c1", 1899, "50M", ""},                               // window 1900 reaches the end
        {"b3", 0, "c1", 1897, "50M", ""},                               // window 1898: the last but one
        {"b4", 0, "c2", 10, "50M", ""},                                 // c2 has no window
        {"b5", 0x4, "", 0, "", "ACGTACGTAC"},                           // unmapped
        {"b6", 0x10, "c1", 1000, "50M", ""},                            // window 950
    };
}

std::vector<std::map<std::string, std::string>> table(const std::string& file) {
    const auto lines = splitLines(readFile(file));
    std::vector<std::map<std::string, std::string>> rows;
    std::vector<std::string> head;
    std::stringstream h(lines.at(1));
    for (std::string t; std::getline(h, t, '\t');) head.push_back(t);
    for (size_t i = 2; i < lines.size() && !lines[i].empty(); ++i) {
        std::stringstream c(lines[i]);
        std::map<std::string, std::string> r;
        size_t k = 0;
        for (std::string t; std::getline(c, t, '\t') && k < head.size(); ++k) r[head[k]] = t;
        // getline yields no token for an empty last cell, so the remaining columns are filled with
        // empty strings and at() finds every header column in every row.
        for (; k < head.size(); ++k) r[head[k]] = "";
        rows.push_back(r);
    }
    return rows;
}

// Runs the driver with SAMPLE level and unique-only rows and returns the path prefix of its
// outputs: .d.txt is the detail table, .s.txt the summary. Runs whose files are compared need
// different tags, or the later one overwrites the earlier.
std::string runTiltcurve(const std::string& bam, const std::string& extra, const std::string& tag, int* status = nullptr) {
    const std::string p = dir() + "/" + tag;
    int st = 0;
    const std::string err = run(kDriver + " -r " + dir() + "/ref.fa -i " + bam + " " + extra + " --algo Tiltcurve --summary " +
                                    p + ".s.txt --accum_level SAMPLE --also_ignore_duplicates " + p + ".d.txt 2>&1",
                                &st);
    // Without a status pointer a failed run is a test failure here; with one, the caller judges
    // the exit code.
    if (status) *status = st;
    else EXPECT_EQ(0, st) << err;
    return p;
}

// Recomputes windows and read starts per GC bin from the fixture and kC1 alone, then compares them
// with the detail rows of both read sets and with the summary rows.
TEST(TiltcurveReads, WindowsAndReadStartsAsCountedFromTheReference) {
    const auto reads = fixtureReads();
    const std::string bam = makeBam("reads", reads);
    const std::string p = runTiltcurve(bam, "-t 2", "reads");
    // Expected per bin, for All Reads (ALL) and for the unique-only twin.
    std::map<int, long> windows, starts, uniqueStarts, bases, errors;
    // Window starts run from 1 to 1899: neither position 0 nor the window that touches the contig
    // end counts. Less the 97 windows over the N run, 1802 have a bin.
    for (size_t q = 1; q + 100 < kC1.size(); ++q) {
        const int g = binOf(kC1.substr(q, 100));
        if (g >= 0) ++windows[g];
    }
    long clusters = 0, aligned = 0;
    for (const Read& r : reads) {
        // Counts unpaired reads and first mates: a5 has both bits of 0x41 and counts, a4 has only
        // 0x1 and does not. This comes before the unmapped check, so b5 is a cluster but not an
        // aligned read; both totals come to 12.
        if ((r.flag & 0x41) != 0x1) ++clusters;
        if (r.flag & 0x4) continue;
        ++aligned;
        const std::string& c = r.contig == "c2" ? kC2 : kC1;
        const long end = r.pos + refLength(r.cigar);
        // A forward read takes the window starting one base after its own start, a reverse read
        // the 100 bases up to its end: a1 gives 500 + 1 = 501, a2 gives 650 - 100 = 550.
        const long q = (r.flag & 0x10) ? end - 100 : r.pos + 1;
        // Same limits as the window loop above. a3 gives 70 - 100 = -30 and b2 gives 1900, whose
        // end equals the contig length, so both drop out.
        if (q <= 0 || q + 100 >= (long)c.size()) continue;
        const int g = binOf(c.substr((size_t)q, 100));
        if (g < 0) continue;
        ++starts[g];
        if (!(r.flag & 0x400)) ++uniqueStarts[g];
        bases[g] += r.seq.empty() ? std::stoi(r.cigar) : (long)r.seq.size();
        errors[g] += r.errors;
    }
    // Checks the fixture itself: a1, a2, a4, a5, a6, a7, b3 and b6 have a bin, the other five
    // reads have none.
    ASSERT_EQ(8, [&] {
        int n = 0;
        for (const auto& [g, c] : starts) n += (int)c;
        return n;
    }());
    const auto detail = table(p + ".d.txt");
    std::map<std::string, std::map<int, std::map<std::string, std::string>>> byLevel;
    // The key joins level, reads used and sample. All Reads rows have an empty SAMPLE, so their
    // keys end in a slash.
    for (const auto& r : detail) byLevel[r.at("ACCUMULATION_LEVEL") + "/" + r.at("READS_USED") + "/" + r.at("SAMPLE")][std::stoi(r.at("GC"))] = r;
    for (const char* level : {"All Reads/ALL/", "All Reads/UNIQUE/"}) {
        const auto& rows = byLevel[level];
        ASSERT_EQ(windows.size(), rows.size()) << level;
        for (const auto& [g, w] : windows) {
            const auto& r = rows.at(g);
            EXPECT_EQ(std::to_string(w), r.at("WINDOWS")) << g;
            // Indexing the map gives 0 for a bin that has windows but no reads, which is the count
            // its row must show.
            const long s = std::string(level) == "All Reads/ALL/" ? starts[g] : uniqueStarts[g];
            EXPECT_EQ(std::to_string(s), r.at("READ_STARTS")) << level << g;
        }
    }
    // The read with 1 mismatch, 2 inserted and 3 deleted bases: 6 errors in 32 bases.
    const int g1 = binOf(kC1.substr(501, 100));
    // The exact quality holds only if no other read shares the bin: -10 log10(6/32) is about 7.27,
    // reported as 7.
    if (starts[g1] == 1) {
        EXPECT_EQ("7", byLevel["All Reads/ALL/"][g1].at("MEAN_BASE_QUALITY"));
    }
    EXPECT_EQ(errors[g1] > 0, byLevel["All Reads/ALL/"][g1].at("MEAN_BASE_QUALITY") != "0");
    // Both samples have read starts: each has its rows, with its name in the SAMPLE column only.
    EXPECT_EQ(windows.size(), byLevel["Sample/ALL/s1"].size());
    EXPECT_EQ(windows.size(), byLevel["Sample/ALL/s2"].size());
    EXPECT_EQ("", byLevel["Sample/ALL/s2"].begin()->second.at("LIBRARY"));

    const auto summary = table(p + ".s.txt");
    // All Reads, s1 and s2, each as an ALL row followed by its UNIQUE row.
    ASSERT_EQ(6u, summary.size());
    EXPECT_EQ("All Reads", summary[0].at("ACCUMULATION_LEVEL"));
    EXPECT_EQ("ALL", summary[0].at("READS_USED"));
    EXPECT_EQ("UNIQUE", summary[1].at("READS_USED"));
    EXPECT_EQ("s1", summary[2].at("SAMPLE"));
    EXPECT_EQ("UNIQUE", summary[3].at("READS_USED"));
    EXPECT_EQ("s2", summary[4].at("SAMPLE"));
    EXPECT_EQ(std::to_string(clusters), summary[0].at("TOTAL_CLUSTERS"));
    EXPECT_EQ(std::to_string(aligned), summary[0].at("ALIGNED_READS"));
    EXPECT_EQ(std::to_string(clusters - 1), summary[1].at("TOTAL_CLUSTERS"));  // the duplicate
    EXPECT_EQ("100", summary[0].at("WINDOW_SIZE"));
    // Both files: the same command-line line first, an empty line last.
    const auto d = splitLines(readFile(p + ".d.txt")), s = splitLines(readFile(p + ".s.txt"));
    EXPECT_EQ(d[0], s[0]);
    EXPECT_EQ(0u, d[0].rfind("#MorvatelCommandLine: ", 0));
    EXPECT_EQ("", d.back());
    EXPECT_EQ("", s.back());
}

// Joins both tables without their first line, since the command line differs between runs in
// options and output names.
std::string tables(const std::string& prefix) {
    std::string out;
    for (const char* k : {".d.txt", ".s.txt"}) {
        const std::string s = readFile(prefix + k);
        out += s.substr(s.find('\n') + 1);
    }
    return out;
}

// Windows are counted once by the shard that holds their position, whatever the shards; windows
// of stretches without reads count too; outside the run's intervals none counts (a level is only
// written when it has read starts).
TEST(TiltcurveReads, WindowsOnceAcrossShardsAndRegions) {
    const std::string bam = makeBam("sharded", fixtureReads());
    const std::string whole = tables(runTiltcurve(bam, "-t 1", "sh1"));
    EXPECT_EQ(whole, tables(runTiltcurve(bam, "-t 3 --traverse_param 500/100", "sh2")));
    EXPECT_EQ(whole, tables(runTiltcurve(bam, "-t 3 --traverse_param 999/7", "sh3")));
    long valid = 0, inIntervals = 0;
    for (size_t q = 1; q + 100 < kC1.size(); ++q) {
        if (binOf(kC1.substr(q, 100)) < 0) continue;
        ++valid;
        // The intervals below are 1-based and inclusive, so they cover 0-based 0 to 999 and 1800
        // to 1999. Only the start of a window decides: the one at 999 counts although it runs on
        // to 1098. That makes 902 + 100 = 1002 windows.
        inIntervals += q < 1000 || q >= 1800;
    }
    const std::string p = runTiltcurve(bam, "-t 3 --traverse_param 300/50 --interval c1:1-1000,c1:1801-2000", "iv");
    // Adds up one level and one read set only, as the UNIQUE and sample rows repeat the same
    // windows.
    long sum = 0;
    for (const auto& r : table(p + ".d.txt"))
        if (r.at("ACCUMULATION_LEVEL") == "All Reads" && r.at("READS_USED") == "ALL") sum += std::stol(r.at("WINDOWS"));
    EXPECT_EQ(inIntervals, sum);
    long all = 0;
    for (const auto& r : table(runTiltcurve(bam, "", "all") + ".d.txt"))
        if (r.at("ACCUMULATION_LEVEL") == "All Reads" && r.at("READS_USED") == "ALL") all += std::stol(r.at("WINDOWS"));
    EXPECT_EQ(valid, all);
}

TEST(TiltcurveReads, RunWithoutReadsWritesHeadersOnly) {
    const std::string bam = makeBam("empty", {});
    const std::string p = runTiltcurve(bam, "", "empty");
    // Command line, header and the closing empty line.
    EXPECT_EQ(3u, splitLines(readFile(p + ".d.txt")).size());
    EXPECT_EQ(3u, splitLines(readFile(p + ".s.txt")).size());
}

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Each bad command line must exit with 1, print its message and leave neither output behind, also
// when only the summary path cannot be opened. Help must exit with 0 and create no file either.
TEST(TiltcurveArguments, ErrorsAndHelp) {
    const std::string bam = makeBam("args", {{"a", 0, "c1", 500, "50M", ""}});
    const std::string io = "-r " + dir() + "/ref.fa -i " + bam + " --algo Tiltcurve ";
    const std::string out = dir() + "/never.txt", sum = dir() + "/never.s.txt";
    struct Case {
        std::string args, message;
    } cases[] = {
        {io + out, "Tiltcurve: missing option --summary"},
        {io + "--summary " + sum + " " + out + " " + out, "Tiltcurve: extra argument after output"},
        {io + "--summary " + sum, "Tiltcurve: missing output file"},
        {io + "--bogus --summary " + sum + " " + out, "Tiltcurve: invalid option ?"},
        {"-i " + bam + " --algo Tiltcurve " + out, "Tiltcurve: Missing reference"},
        {io + "--summary " + dir() + "/no/such/s.txt " + out, "cannot open file " + dir() + "/no/such/s.txt"},
    };
    for (const Case& c : cases) {
        int st = 0;
        const std::string err = run(kDriver + " " + c.args + " 2>&1", &st);
        EXPECT_EQ(1, st) << c.args << "\n" << err;
        EXPECT_NE(std::string::npos, err.find(c.message)) << c.args << "\n" << err;
        EXPECT_FALSE(exists(out)) << c.args;
        EXPECT_FALSE(exists(sum)) << c.args;
    }
    int st = 0;
    const std::string err = run(kDriver + " --help --algo Tiltcurve " + out + " 2>&1", &st);
    EXPECT_EQ(0, st);
    EXPECT_NE(std::string::npos, err.find("--summary gc_summary.txt gc_metrics.txt")) << err;
    for (const char* o : {"--summary", "--accum_level", "--also_ignore_duplicates"})
        EXPECT_NE(std::string::npos, err.find(o)) << o;
    EXPECT_FALSE(exists(out));
}

// A reference shorter than its index claims: the run fails naming the contig and publishes neither
// table.
TEST(TiltcurveReads, FailedReferenceFetchEndsTheRun) {
    const std::string bam = makeBam("trunc", {{"a", 0, "c1", 500, "50M", ""}});
    const std::string ref = dir() + "/trunc.fa";
    int st = 0;
    // The index is copied, not rebuilt, so it still claims 2000 and 100 bases. The 900 bytes left
    // hold the 4-byte header line and 896 bases of c1, and nothing of c2. The window of the only
    // read, 501 to 600, is still there, so the failure comes from fetching the rest of the
    // reference.
    run("cp " + dir() + "/ref.fa " + ref + " && cp " + dir() + "/ref.fa.fai " + ref + ".fai && truncate -s 900 " + ref, &st);
    ASSERT_EQ(0, st);
    const std::string out = dir() + "/trunc.txt", sum = dir() + "/trunc.s.txt";
    const std::string err =
        run(kDriver + " -r " + ref + " -i " + bam + " --algo Tiltcurve --summary " + sum + " " + out + " 2>&1", &st);
    EXPECT_NE(0, st) << err;
    // Whichever contig's shard fails first ends the run.
    EXPECT_NE(std::string::npos, err.find("cannot fetch ref in contig c")) << err;
    EXPECT_FALSE(exists(out));
    EXPECT_FALSE(exists(sum));
}

}  // namespace
