// The metrics algos on small SAM fixtures written here: argument errors, help mode, counting each
// read once across window, shard and region edges, and the edge cases of the accumulators whose
// values can be worked out by hand.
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

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Contig c1 (2000 bases) and c2 (100 bases) of a fixed pseudo-random sequence.
std::string refBases(size_t n, uint32_t seed) {
    std::string s;
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s += "ACGT"[(x >> 16) & 3];
    }
    return s;
}
const std::string kC1 = refBases(2000, 1);
const std::string kC2 = refBases(100, 2);

struct Fixture {
    std::string dir, ref;
};

const Fixture& fixture() {
    static Fixture f = [] {
        if (!testsupport::haveTool("samtools")) throw std::runtime_error("missing tool: samtools");
        Fixture x{testsupport::sharedTempDir(), testsupport::sharedTempDir() + "/ref.fa"};
        testsupport::writeFile(x.ref, ">c1\n" + kC1 + "\n>c2\n" + kC2 + "\n");
        int st = 0;
        run("samtools faidx " + x.ref, &st);
        if (st != 0) throw std::runtime_error("samtools faidx failed");
        return x;
    }();
    return f;
}

// A SAM line; seq "" takes the reference bases under a plain match.
struct Rec {
    std::string name;
    int flag;
    std::string contig;
    int pos;  // 1-based, 0 for none
    int mapq;
    std::string cigar;
    std::string mateContig;
    int matePos;
    int tlen;
    std::string seq;
    std::string qual;  // "" for all 'I' (Q40)
    std::string tags;
};

std::string samOf(const std::vector<Rec>& recs) {
    std::string s = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:2000\n@SQ\tSN:c2\tLN:100\n@RG\tID:g\tSM:s\n";
    for (const Rec& r : recs) {
        std::string seq = r.seq;
        if (seq.empty()) {
            const std::string& c = r.contig == "c1" ? kC1 : kC2;
            seq = c.substr((size_t)r.pos - 1, (size_t)std::stoi(r.cigar));
        }
        std::string qual = r.qual.empty() ? std::string(seq.size(), 'I') : r.qual;
        std::ostringstream l;
        l << r.name << '\t' << r.flag << '\t' << (r.contig.empty() ? "*" : r.contig) << '\t' << r.pos << '\t'
          << r.mapq << '\t' << (r.cigar.empty() ? "*" : r.cigar) << '\t' << (r.mateContig.empty() ? "*" : r.mateContig)
          << '\t' << r.matePos << '\t' << r.tlen << '\t' << seq << '\t' << qual << "\tRG:Z:g" << r.tags << '\n';
        s += l.str();
    }
    return s;
}

std::string makeBam(const std::string& name, const std::vector<Rec>& recs) {
    const std::string sam = fixture().dir + "/" + name + ".sam";
    const std::string bam = fixture().dir + "/" + name + ".bam";
    testsupport::writeFile(sam, samOf(recs));
    int st = 0;
    const std::string out = run("samtools sort -o " + bam + " " + sam + " 2>&1 && samtools index " + bam, &st);
    if (st != 0) throw std::runtime_error("samtools: " + out);
    return bam;
}

// Runs the driver; returns stderr and sets *status.
std::string driver(const std::string& args, int* status) {
    return run(kDriver + " " + args + " 2>&1 >/dev/null", status);
}

// Cells of the data row of a one-row table whose first column is `label` (or the first data row).
std::map<std::string, std::string> row(const std::string& file, const std::string& label = "") {
    const auto lines = splitLines(readFile(file));
    std::map<std::string, std::string> out;
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        if (lines[i].empty() || lines[i][0] == '#') continue;
        std::vector<std::string> head, cells;
        std::stringstream h(lines[i]), c(lines[i + 1]);
        for (std::string t; std::getline(h, t, '\t');) head.push_back(t);
        for (size_t j = i + 1; j < lines.size() && !lines[j].empty(); ++j) {
            if (!label.empty() && lines[j].rfind(label + "\t", 0) != 0) continue;
            std::stringstream cs(lines[j]);
            for (std::string t; std::getline(cs, t, '\t');) cells.push_back(t);
            break;
        }
        for (size_t k = 0; k < head.size() && k < cells.size(); ++k) out[head[k]] = cells[k];
        return out;
    }
    return out;
}

std::string algoRun(const std::string& bam, const std::string& extra, const std::string& tag) {
    const std::string p = fixture().dir + "/" + tag + ".";
    int st = 0;
    const std::string err =
        driver(extra + " -r " + fixture().ref + " -i " + bam + " --algo Mapsummary " + p + "a.txt --algo Stepmean " +
                   p + "mq.txt --algo Scorehist " + p + "qd.txt --algo Stepmix " + p + "bd.txt --algo Harvestcount " +
                   p + "qy.txt --algo Spanhist " + p + "is.txt",
               &st);
    EXPECT_EQ(0, st) << err;
    return p;
}

TEST(MetricsArguments, ErrorsNameTheAlgoAndLeaveNoFile) {
    const Fixture& f = fixture();
    const std::string bam = makeBam("one", {{"r", 0, "c1", 11, 60, "10M", "", 0, 0, "", "", ""}});
    const std::string out = f.dir + "/never.txt";
    const std::string io = " -r " + f.ref + " -i " + bam;
    struct Case {
        std::string args, message;
    } cases[] = {
        {io + " --algo Stepmean --foo " + out, "Stepmean: unknown option"},
        {io + " --algo Spanhist --x 1 " + out, "Spanhist: unknown option"},
        {io + " --algo Mapsummary --bogus " + out, "Mapsummary: invalid option ?"},
        {io + " --algo Stepmix --aligned_reads_only TRUE " + out,
         "Stepmix: set true or false for argument aligned_reads_only"},
        {io + " --algo Harvestcount --include_secondary 1 " + out,
         "Harvestcount: set true or false for argument include_secondary"},
        {io + " --algo Harvestcount " + out + " " + out + "2", "Harvestcount: extra argument after output"},
        {io + " --algo Scorehist", "Scorehist: missing output file"},
        {" -i " + bam + " --algo Spanhist " + out, "Error: Spanhist: Missing reference"},
        {" -r " + f.ref + " --algo Stepmix " + out, "Error: Stepmix: Missing bam input"},
        {io + " --algo Mapsummary " + f.dir + "/no/such/dir.txt", "cannot open file " + f.dir + "/no/such/dir.txt, No such file or directory"},
    };
    for (const Case& c : cases) {
        int st = 0;
        const std::string err = driver(c.args, &st);
        EXPECT_EQ(1, st) << c.args << "\n" << err;
        EXPECT_NE(std::string::npos, err.find(c.message)) << c.args << "\n" << err;
        EXPECT_FALSE(exists(out)) << c.args;
    }
}

TEST(MetricsArguments, HelpModeMakesNoFile) {
    const std::string out = fixture().dir + "/help.txt";
    for (const char* algo : {"Mapsummary", "Stepmean", "Scorehist", "Stepmix", "Harvestcount", "Spanhist"}) {
        int st = 0;
        const std::string err = driver(std::string("--help --algo ") + algo + " " + out, &st);
        EXPECT_EQ(0, st) << err;
        EXPECT_NE(std::string::npos, err.find(std::string("Usage for ") + algo + ":")) << err;
        EXPECT_FALSE(exists(out)) << algo;
    }
}

TEST(MetricsArguments, FullDiskFailsTheRunNamingTheFile) {
    const Fixture& f = fixture();
    const std::string bam = makeBam("one", {{"r", 0, "c1", 11, 60, "10M", "", 0, 0, "", "", ""}});
    for (const char* algo : {"Mapsummary", "Harvestcount"}) {
        int st = 0;
        const std::string err = driver("-r " + f.ref + " -i " + bam + " --algo " + algo + " /dev/full", &st);
        EXPECT_NE(0, st) << err;
        EXPECT_NE(std::string::npos, err.find("/dev/full")) << err;
    }
}

// Reads around window (10), shard (100) and region edges.
std::vector<Rec> edgeReads() {
    std::vector<Rec> v;
    int n = 0;
    for (int pos = 1; pos <= 1900; pos += 7) {
        std::string name = "w", cigar = std::to_string(5 + pos % 60);
        name += std::to_string(n++);
        cigar += 'M';
        v.push_back({name, 0, "c1", pos, 60, cigar, "", 0, 0, "", "", ""});
    }
    return v;
}

TEST(MetricsCounting, EachReadOnceAcrossWindowsShardsAndRegions) {
    const std::string bam = makeBam("edges", edgeReads());
    const std::string plain = algoRun(bam, "-t 1", "plain");
    const std::string cut = algoRun(bam, "-t 4 --traverse_param 100/10", "cut");
    EXPECT_EQ(std::to_string(edgeReads().size()), row(plain + "qy.txt")["TOTAL_READS"]);
    for (const char* k : {"a", "mq", "qd", "bd", "qy", "is"}) {
        const std::string a = readFile(plain + k + ".txt"), b = readFile(cut + k + ".txt");
        EXPECT_EQ(a.substr(a.find('\n')), b.substr(b.find('\n'))) << k;
    }
    // Regions c1:101-200 and c1:301-400 (1-based): r1 starts before the first and overlaps it, r2
    // overlaps both, r3 lies between them, r4 starts between them and overlaps the second, r5 lies
    // inside the first, r6 on c2 is outside every region.
    const std::string rbam = makeBam("regions", {
                                                    {"r1", 0, "c1", 50, 60, "100M", "", 0, 0, "", "", ""},
                                                    {"r5", 0, "c1", 120, 60, "10M", "", 0, 0, "", "", ""},
                                                    {"r2", 0, "c1", 150, 60, "200M", "", 0, 0, "", "", ""},
                                                    {"r3", 0, "c1", 220, 60, "50M", "", 0, 0, "", "", ""},
                                                    {"r4", 0, "c1", 260, 60, "60M", "", 0, 0, "", "", ""},
                                                    {"r6", 0, "c2", 10, 60, "20M", "", 0, 0, "", "", ""},
                                                });
    for (const char* tp : {"", " --traverse_param 50/10"}) {
        const std::string p =
            algoRun(rbam, std::string("-t 2 --interval c1:101-200 --interval c1:301-400") + tp, "regions");
        EXPECT_EQ("4", row(p + "qy.txt")["TOTAL_READS"]) << tp;
        EXPECT_EQ(std::to_string(100 + 10 + 200 + 60), row(p + "qy.txt")["TOTAL_BASES"]) << tp;
    }
}

TEST(MetricsValues, MapsummaryMismatchesAdaptersChimerasAndMissingQualities) {
    // m1: a forward T over a reference C is a mismatch (no bisulfite rule); m2 runs 4 bases past the
    // end of c2, which are not compared; m3 has no qualities; m4 carries an SA tag; u1 is an unmapped
    // read starting with an adapter 16-mer with one substitution.
    size_t cpos = kC1.find('C', 20);
    std::string m1 = kC1.substr(cpos - 4, 10);
    m1[4] = 'T';
    const std::string adapter = "AGATCGGAAGAGCTCGTATG";
    std::string u1 = adapter;
    u1[3] = 'A';
    const std::string bam = makeBam(
        "mapsummary", {
                          {"m1", 0, "c1", (int)cpos - 3, 60, "10M", "", 0, 0, m1, "", ""},
                          {"m2", 0, "c2", 95, 60, "10M", "", 0, 0, kC2.substr(94) + "ACGT", "", ""},
                          {"m3", 0, "c1", 501, 60, "10M", "", 0, 0, "", "*", ""},
                          {"m4", 0, "c1", 601, 60, "10M", "", 0, 0, "", "", "\tSA:Z:c2,1,+,10M,60,0;"},
                          {"u1", 4, "", 0, 0, "", "", 0, 0, u1, "", ""},
                      });
    const std::string p = algoRun(bam, "-t 2", "mapsummary");
    auto r = row(p + "a.txt", "UNPAIRED");
    const std::map<std::string, std::string> want = {
        {"TOTAL_READS", "5"},           {"PF_READS", "5"},
        {"PF_READS_ALIGNED", "4"},      {"PF_ALIGNED_BASES", "36"},
        {"PF_HQ_ALIGNED_READS", "4"},   {"PF_HQ_ALIGNED_BASES", "36"},
        {"PF_HQ_ALIGNED_Q20_BASES", "26"}, {"PF_HQ_MEDIAN_MISMATCHES", "0.000000"},
        {"PF_MISMATCH_RATE", "0.027778"}, {"PF_HQ_ERROR_RATE", "0.027778"},
        {"MEAN_READ_LENGTH", "12.000000"}, {"STRAND_BALANCE", "1.000000"},
        {"PCT_CHIMERAS", "0.250000"},   {"PCT_ADAPTER", "0.200000"},
        {"BAD_CYCLES", "0"},
    };
    for (const auto& [k, v] : want) EXPECT_EQ(v, r[k]) << k;
    EXPECT_EQ(2u, splitLines(readFile(p + "a.txt")).size() - 2) << "one UNPAIRED row only";
    // The read without qualities counts as a read with its bases, and adds no quality anywhere.
    auto q = row(p + "qy.txt");
    EXPECT_EQ("5", q["TOTAL_READS"]);
    EXPECT_EQ("60", q["TOTAL_BASES"]);
    EXPECT_EQ("50", q["Q30_BASES"]);
    EXPECT_EQ(std::to_string(50 * 40 / 20), q["Q20_EQUIVALENT_YIELD"]);
    const auto qd = splitLines(readFile(p + "qd.txt"));
    EXPECT_EQ("40\t50\t", qd.at(2));
}

TEST(MetricsValues, PairsGiveSpanhistStatisticsAndNoEmptyCycles) {
    // Two FR pairs of sizes 100 and 101; first reads have 4 bases, second reads 6, so the first-end
    // cycles 5 and 6 have no bases and are left out.
    const std::string bam = makeBam(
        "pairs", {
                     {"p1", 0x1 | 0x2 | 0x20 | 0x40, "c1", 101, 60, "4M", "=", 195, 100, "", "", ""},
                     {"p1", 0x1 | 0x2 | 0x10 | 0x80, "c1", 195, 60, "6M", "=", 101, -100, "", "", ""},
                     {"p2", 0x1 | 0x2 | 0x20 | 0x40, "c1", 301, 60, "4M", "=", 396, 101, "", "", ""},
                     {"p2", 0x1 | 0x2 | 0x10 | 0x80, "c1", 396, 60, "6M", "=", 301, -101, "", "", ""},
                 });
    const std::string p = algoRun(bam, "-t 2", "pairs");
    const auto is = splitLines(readFile(p + "is.txt"));
    ASSERT_GE(is.size(), 7u);
    EXPECT_EQ("100.500000\t0.000000\t100\t101\t100.000000", is[2].substr(0, is[2].find("\t100.000000") + 11));
    EXPECT_NE(std::string::npos, is[2].find("\t2\tFR\t1\t1\t1\t1\t1\t3\t3\t3\t3\t3")) << is[2];
    EXPECT_EQ("insert_size\tAll_Reads.fr_count", is[4]);
    EXPECT_EQ("100\t1", is[5]);
    EXPECT_EQ("", is[6]) << "size 101 is trimmed";
    const auto mq = splitLines(readFile(p + "mq.txt"));
    std::vector<std::string> cycles;
    for (size_t i = 2; i < mq.size() && !mq[i].empty(); ++i) cycles.push_back(mq[i].substr(0, mq[i].find('\t')));
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3", "4", "7", "8", "9", "10", "11", "12"}), cycles);
    const std::string bd = readFile(p + "bd.txt");
    EXPECT_EQ(std::string::npos, bd.find("nan"));
    EXPECT_NE(std::string::npos, bd.find("\n2\t12\t"));
    EXPECT_EQ(std::string::npos, bd.find("\n1\t5\t"));
}

}  // namespace

namespace {


std::string gdRun(const std::string& bam, const std::string& driverArgs, const std::string& algoArgs,
                  const std::string& tag) {
    const std::string out = fixture().dir + "/" + tag + ".wgs.txt";
    int st = 0;
    const std::string err = driver("-t 2 -r " + fixture().ref + " -i " + bam + " " + driverArgs +
                                       " --algo Genomedepth " + algoArgs + " " + out,
                                   &st);
    EXPECT_EQ(0, st) << err;
    return out;
}

TEST(MetricsGenomedepth, ArgumentErrors) {
    const std::string bam = makeBam("one", {{"r", 0, "c1", 11, 60, "10M", "", 0, 0, "", "", ""}});
    const std::string out = fixture().dir + "/gd_never.txt";
    const std::string io = "-r " + fixture().ref + " -i " + bam + " --algo Genomedepth ";
    struct Case {
        std::string args, message;
    } cases[] = {
        {"--coverage_cap 0 " + out, "Genomedepth: coverage_cap should be a positive number"},
        {"--coverage_cap -5 " + out, "Genomedepth: coverage_cap should be a positive number"},
        {"--coverage_cap x " + out, "Genomedepth: --coverage_cap: \"x\" is not an integer"},
        {"--min_map_qual x " + out, "Genomedepth: --min_map_qual: \"x\" is not an integer"},
        {"--include_unpaired TRUE " + out, "Genomedepth: set true or false for argument include_unpaired"},
        {"--bogus 1 " + out, "Genomedepth: invalid option?"},
        {out + " " + out + "2", "Genomedepth: extra argument after output"},
        {"", "Genomedepth: missing output file"},
    };
    for (const Case& c : cases) {
        int st = 0;
        const std::string err = driver(io + c.args, &st);
        EXPECT_EQ(1, st) << c.args << "\n" << err;
        EXPECT_NE(std::string::npos, err.find(c.message)) << c.args << "\n" << err;
        EXPECT_FALSE(exists(out)) << c.args;
    }
    // A prefix of the option's name selects it.
    const std::string p = gdRun(bam, "", "--cov 300 --min_map_qual 0", "gdprefix");
    EXPECT_EQ(5u + 301, splitLines(readFile(p)).size());
}

TEST(MetricsGenomedepth, DepthStatisticsCapAndOverlap) {
    std::vector<Rec> recs = {
        // c2:1-4: depths 1, 1, 2, 2.
        {"a1", 0, "c2", 1, 60, "4M", "", 0, 0, "", "", ""},
        {"a2", 0, "c2", 3, 60, "2M", "", 0, 0, "", "", ""},
        // c2:21-30: two mates over the same bases; one base of the second fails the quality test.
        {"p", 0x1 | 0x2 | 0x20 | 0x40, "c2", 21, 60, "10M", "=", 21, 10, "", "", ""},
        {"p", 0x1 | 0x2 | 0x10 | 0x80, "c2", 21, 60, "10M", "=", 21, -10, "", "IIIII#IIII", ""},
        // c2:41-50: a low mapping quality read, a duplicate, and a QC-failed duplicate.
        {"m", 0, "c2", 41, 5, "10M", "", 0, 0, "", "", ""},
        {"d", 0x400, "c2", 41, 60, "10M", "", 0, 0, "", "", ""},
        {"q", 0x400 | 0x200, "c2", 41, 60, "10M", "", 0, 0, "", "", ""},
    };
    // c2:61: eight reads over one base.
    for (int i = 0; i < 8; ++i) recs.push_back({std::string(1, char('A' + i)), 0, "c2", 61, 60, "1M", "", 0, 0, "", "", ""});
    const std::string bam = makeBam("gd", recs);
    auto stats = [&](const std::string& region, const std::string& opts, const std::string& tag) {
        return row(gdRun(bam, "--interval " + region, "--include_unpaired true " + opts, tag));
    };
    auto d = stats("c2:1-4", "", "gd_depths");
    EXPECT_EQ("4", d["GENOME_TERRITORY"]);
    EXPECT_EQ("1.5", d["MEAN_COVERAGE"]);
    EXPECT_EQ("0.57735", d["SD_COVERAGE"]);
    EXPECT_EQ("1.5", d["MEDIAN_COVERAGE"]);
    EXPECT_EQ("0", d["MAD_COVERAGE"]);
    EXPECT_EQ("0", d["PCT_EXC_TOTAL"]);
    EXPECT_EQ("1", d["PCT_1X"]);
    auto o = stats("c2:21-30", "", "gd_overlap");
    EXPECT_EQ("1", o["MEAN_COVERAGE"]);
    EXPECT_EQ(std::to_string(9.0 / 20).substr(0, 4), o["PCT_EXC_OVERLAP"]);
    EXPECT_EQ("0.05", o["PCT_EXC_BASEQ"]);
    auto x = stats("c2:41-50", "", "gd_excluded");
    EXPECT_EQ("0.33333", x["PCT_EXC_MAPQ"]);
    EXPECT_EQ("0.66667", x["PCT_EXC_DUPE"]) << "the QC-failed duplicate is tallied as a duplicate";
    EXPECT_EQ("0", x["PCT_1X"]);
    auto c = stats("c2:61-61", "--coverage_cap 5", "gd_cap");
    EXPECT_EQ("5", c["MEAN_COVERAGE"]);
    EXPECT_EQ("0.375", c["PCT_EXC_CAPPED"]);
    EXPECT_EQ("1", c["PCT_5X"]);
    EXPECT_EQ("0", c["PCT_10X"]);
    // Nothing counted at all: every exclusion is a fraction, 0, never 0/0 or a base count.
    auto e = stats("c2:81-90", "", "gd_empty");
    for (const char* k : {"PCT_EXC_MAPQ", "PCT_EXC_DUPE", "PCT_EXC_UNPAIRED", "PCT_EXC_BASEQ", "PCT_EXC_TOTAL"})
        EXPECT_EQ("0", e[k]) << k;
    EXPECT_EQ("10", e["GENOME_TERRITORY"]);
}

}  // namespace

namespace {

// Quality bytes above 127 (which SAM text cannot hold; set_quals.py writes them into the BAM) get
// their own Scorehist rows.
// The unfiltered base qualities stop at the cap per position: counted only while fewer reads
// than the cap were counted there. Eight reads of quality 4 cover c2:61 (cap 5: five count), and
// three reads of quality 5 elsewhere in the window cover one base each at most.
TEST(MetricsGenomedepth, UnfilteredQualitiesStopAtTheCapPerPosition) {
    std::vector<Rec> recs;
    for (int i = 0; i < 8; ++i) recs.push_back({"c" + std::to_string(i), 0, "c2", 61, 60, "1M", "", 0, 0, "", "%", ""});
    for (int p : {11, 21, 31}) recs.push_back({"s" + std::to_string(p), 0, "c2", p, 60, "4M", "", 0, 0, "", "&&&&", ""});
    const std::string bam = makeBam("gd_qcap", recs);
    for (const char* cap : {"5", "8"}) {
        SCOPED_TRACE(cap);
        const std::string out = gdRun(bam, "--interval c2:1-100",
                                      std::string("--include_unpaired true --base_qual_histogram true --coverage_cap ") +
                                          cap,
                                      std::string("gd_qcap") + cap);
        const auto lines = splitLines(readFile(out));
        auto countOf = [&](int q) {
            for (const std::string& l : lines)
                if (l.rfind(std::to_string(q) + "\t", 0) == 0) return l.substr(l.rfind('\t') + 1);
            return std::string("missing");
        };
        EXPECT_EQ(std::string(cap) == "5" ? "5" : "8", countOf(4));
        EXPECT_EQ("12", countOf(5));
    }
}

TEST(MetricsValues, QualityBytesAbove127HaveTheirOwnRows) {
    const std::string plain = makeBam("hq0", {{"hq", 0, "c1", 1, 60, "4M", "", 0, 0, "", "", ""}});
    const std::string bam = fixture().dir + "/hq.bam";
    int st = 0;
    const std::string log = run("/usr/bin/python3 " + std::string(MORVATEL_TEST_DATA) +
                                    "/../algo/metrics/set_quals.py " + plain + " " + bam + " hq 130,200,254,40 2>&1" +
                                    " && samtools index " + bam,
                                &st);
    ASSERT_EQ(0, st) << log;
    const std::string p = algoRun(bam, "-t 1", "hq");
    const auto qd = splitLines(readFile(p + "qd.txt"));
    ASSERT_GE(qd.size(), 6u);
    EXPECT_EQ((std::vector<std::string>{"40\t1\t", "130\t1\t", "200\t1\t", "254\t1\t", ""}),
              std::vector<std::string>(qd.begin() + 2, qd.begin() + 7));
    EXPECT_EQ("4", row(p + "qy.txt")["Q30_BASES"]);
}

}  // namespace

namespace {

// A reference whose bases cannot be read (the FASTA is shorter than its index says) ends the run
// with an error naming the contig (the first one that fails; c2 lies wholly past the cut),
// instead of comparing the reads with missing bases.
TEST(MetricsArguments, FailedReferenceFetchEndsTheRun) {
    const Fixture& f = fixture();
    const std::string bam = makeBam("late", {{"r", 0, "c1", 1500, 60, "10M", "", 0, 0, "", "", ""}});
    const std::string cut = f.dir + "/cut.fa";
    testsupport::writeFile(cut, readFile(f.ref).substr(0, 600));
    testsupport::writeFile(cut + ".fai", readFile(f.ref + ".fai"));
    for (const char* algo : {"Mapsummary", "Genomedepth"}) {
        int st = 0;
        const std::string err =
            driver("-r " + cut + " -i " + bam + " --algo " + algo + " " + f.dir + "/cut_" + algo + ".txt", &st);
        EXPECT_NE(0, st) << err;
        EXPECT_NE(std::string::npos, err.find("Failed to fetch reference bases of c")) << err;
    }
}

}  // namespace

namespace {

// 100 pairs counted through their second reads: 89 FR, 6 TANDEM (both reverse), 5 RF (a forward
// read whose mate lies before it). An orientation needs more than 5% of the pairs to be reported.
TEST(MetricsValues, SpanhistReportsOrientationsAboveFivePercent) {
    std::vector<Rec> recs;
    auto add = [&](const char* kind, int n, int flag, int tlen) {
        for (int i = 0; i < n; ++i) {
            std::string name = kind;
            name += std::to_string(i);
            recs.push_back({name, 0x1 | 0x80 | flag, "c1", 1001 + 3 * i, 60, "10M", "=", 1001, tlen, "", "", ""});
        }
    };
    add("fr", 89, 0x20, 300);
    add("tandem", 6, 0x10 | 0x20, 310);
    add("rf", 5, 0x20, -320);
    const std::string p = algoRun(makeBam("orient", recs), "-t 2", "orient");
    const auto is = splitLines(readFile(p + "is.txt"));
    ASSERT_GE(is.size(), 8u) << readFile(p + "is.txt");
    EXPECT_NE(std::string::npos, is[2].find("\t89\tFR\t")) << is[2];
    EXPECT_EQ(0u, is[2].find("300.000000\t0.000000\t300\t300\t300.000000\t")) << is[2];
    EXPECT_NE(std::string::npos, is[3].find("\t6\tTANDEM\t")) << is[3];
    EXPECT_EQ("", is[4]);
    EXPECT_EQ("insert_size\tAll_Reads.fr_count\tAll_Reads.tandem_count", is[5]);
    EXPECT_EQ("300\t89\t0", is[6]);
    EXPECT_EQ("310\t0\t6", is[7]);
}

}  // namespace

namespace {

// Chimera rules of Mapsummary's pairs, one read against two controls in the PAIR row: a candidate
// that is not chimeric (k1) and a chimeric one (k2). PCT_CHIMERAS tells the case read apart: 1/2
// when it is no candidate, 1/3 when it is a candidate but not chimeric, 2/3 when it is chimeric.
TEST(MetricsValues, MapsummaryChimeraRulesOfPairs) {
    struct Case {
        const char* what;
        Rec read;
        const char* pct;
    };
    const std::string mq60 = "\tMQ:i:60";
    const Case cases[] = {
        {"mapped mate without MQ is a candidate at MAPQ 0",
         {"x", 99, "c1", 1001, 0, "50M", "=", 1251, 300, "", "", ""}, "0.333333"},
        {"MQ 19 is no candidate", {"x", 99, "c1", 1001, 60, "50M", "=", 1251, 300, "", "", "\tMQ:i:19"}, "0.500000"},
        {"MAPQ 19 with MQ is no candidate", {"x", 99, "c1", 1001, 19, "50M", "=", 1251, 300, "", "", mq60}, "0.500000"},
        {"MQ 20 and MAPQ 20 make a candidate", {"x", 99, "c1", 1001, 20, "50M", "=", 1251, 300, "", "", "\tMQ:i:20"},
         "0.333333"},
        {"insert 100000 is not chimeric", {"x", 99, "c1", 1001, 60, "50M", "=", 1251, 100000, "", "", mq60}, "0.333333"},
        {"insert 100001 is chimeric", {"x", 99, "c1", 1001, 60, "50M", "=", 1251, 100001, "", "", mq60}, "0.666667"},
        {"insert -100001 is chimeric", {"x", 147, "c1", 1251, 60, "50M", "=", 1001, -100001, "", "", mq60},
         "0.666667"},
        {"mate on another contig", {"x", 97, "c1", 1001, 60, "50M", "c2", 1, 0, "", "", mq60}, "0.666667"},
        {"both on the forward strand", {"x", 65, "c1", 1001, 60, "50M", "=", 1251, 300, "", "", mq60}, "0.666667"},
        {"forward read pointing outward", {"x", 99, "c1", 1251, 60, "50M", "=", 1001, -300, "", "", mq60}, "0.666667"},
        {"reverse read with its mate below its end", {"x", 147, "c1", 1251, 60, "50M", "=", 1001, -300, "", "", mq60},
         "0.333333"},
        {"reverse read with its mate at its last base", {"x", 147, "c1", 1001, 60, "50M", "=", 1050, 99, "", "", mq60},
         "0.333333"},
        {"reverse read with its mate at its end", {"x", 147, "c1", 1001, 60, "50M", "=", 1051, 99, "", "", mq60},
         "0.666667"},
        {"SA tag on an inward pair", {"x", 99, "c1", 1001, 60, "50M", "=", 1251, 300, "", "", mq60 + "\tSA:Z:c2,1,+,10M,60,0;"},
         "0.666667"},
        {"unmapped mate: a MAPQ 20 read without SA is a candidate", {"x", 73, "c1", 1001, 20, "50M", "=", 1001, 0, "", "", ""},
         "0.333333"},
        {"unmapped mate: MAPQ 19 is no candidate", {"x", 73, "c1", 1001, 19, "50M", "=", 1001, 0, "", "", ""},
         "0.500000"},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::vector<Rec> recs = {
            {"k1", 99, "c1", 101, 60, "50M", "=", 351, 300, "", "", mq60},
            {"k2", 99, "c1", 201, 60, "50M", "=", 451, 300, "", "", mq60 + "\tSA:Z:c2,1,+,10M,60,0;"},
            c.read,
        };
        const std::string tag = "chimera" + std::to_string(i++);
        const std::string bam = makeBam(tag, recs);
        const std::string out = fixture().dir + "/" + tag + ".a.txt";
        int st = 0;
        const std::string err = driver("-r " + fixture().ref + " -i " + bam + " --algo Mapsummary " + out, &st);
        ASSERT_EQ(0, st) << c.what << ": " << err;
        EXPECT_EQ(c.pct, row(out, "PAIR")["PCT_CHIMERAS"]) << c.what;
    }
}

}  // namespace
