// Depthsurvey runs on small SAM fixtures written here, each read placed so that its effect can be
// worked out by hand: the three ways of counting overlapping mates, the adapter clip, deletions,
// base letters, reference N, mapping and base quality bounds, reads without qualities; then the
// per-locus header and the option errors, the tables of a uniform-depth contig and the interval and
// gene tables over a refGene fixture.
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

std::string refBases(size_t n, uint32_t seed) {
    std::string s;
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s += "ACGT"[(x >> 16) & 3];
    }
    return s;
}
// c2 has five N bases at 1-based 41..45.
const std::string kC1 = refBases(2000, 1);
const std::string kC2 = refBases(40, 2) + "NNNNN" + refBases(55, 3);
const std::string kC3 = refBases(1000, 4);

const std::string& contigBases(const std::string& c) { return c == "c1" ? kC1 : c == "c2" ? kC2 : kC3; }

struct Fixture {
    std::string dir, ref;
};

const Fixture& fixture() {
    static Fixture f = [] {
        if (!testsupport::haveTool("samtools")) throw std::runtime_error("missing tool: samtools");
        Fixture x{testsupport::sharedTempDir() + "/depth", ""};
        ::mkdir(x.dir.c_str(), 0777);
        x.ref = x.dir + "/ref.fa";
        testsupport::writeFile(x.ref, ">c1\n" + kC1 + "\n>c2\n" + kC2 + "\n>c3\n" + kC3 + "\n");
        int st = 0;
        run("samtools faidx " + x.ref, &st);
        if (st != 0) throw std::runtime_error("samtools faidx failed");
        return x;
    }();
    return f;
}

struct Rec {
    std::string name;
    int flag;
    std::string contig;
    int pos;  // 1-based
    int mapq;
    std::string cigar;
    int matePos;  // 1-based, 0 for none
    int tlen;
    std::string seq;   // "" : the reference under the cigar's first length
    std::string qual;  // "" : all Q40; "*" : none
    std::string rg = "g1";
};

std::string samOf(const std::vector<Rec>& recs, const std::string& readGroups) {
    std::string s = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:2000\n@SQ\tSN:c2\tLN:100\n@SQ\tSN:c3\tLN:1000\n" + readGroups;
    for (const Rec& r : recs) {
        std::string seq = r.seq;
        if (seq.empty()) seq = contigBases(r.contig).substr((size_t)r.pos - 1, (size_t)std::stoi(r.cigar));
        const std::string qual = r.qual.empty() ? std::string(seq.size(), 'I') : r.qual;
        std::ostringstream l;
        l << r.name << '\t' << r.flag << '\t' << r.contig << '\t' << r.pos << '\t' << r.mapq << '\t' << r.cigar << '\t'
          << (r.matePos ? "=" : "*") << '\t' << r.matePos << '\t' << r.tlen << '\t' << seq << '\t' << qual
          << "\tRG:Z:" << r.rg << '\n';
        s += l.str();
    }
    return s;
}

const std::string kTwoGroups = "@RG\tID:g1\tSM:s1\tLB:lib1\n@RG\tID:g2\tSM:s2\tLB:lib1\n";

std::string makeBam(const std::string& name, const std::vector<Rec>& recs, const std::string& readGroups = kTwoGroups) {
    const std::string sam = fixture().dir + "/" + name + ".sam";
    const std::string bam = fixture().dir + "/" + name + ".bam";
    testsupport::writeFile(sam, samOf(recs, readGroups));
    int st = 0;
    const std::string out = run("samtools sort -o " + bam + " " + sam + " 2>&1 && samtools index " + bam, &st);
    if (st != 0) throw std::runtime_error("samtools: " + out);
    return bam;
}

std::string withBaseAt(std::string seq, size_t i, char c) {
    seq[i] = c;
    return seq;
}

// Every read of the counting cases, each in a place of its own.
const std::string& countingBam() {
    static const std::string bam = [] {
        const std::string a = kC1.substr(100, 50), b = kC1.substr(120, 50);
        std::vector<Rec> recs = {
            // An overlapping pair in two read groups: mates cover 101-150 and 121-170; the first
            // mate's base at 131 has Q2, the second mate's base at 141 differs from the first's.
            {"p1", 99, "c1", 101, 60, "50M", 121, 70, a, std::string(30, 'I') + "#" + std::string(19, 'I'), "g1"},
            {"p1", 147, "c1", 121, 60, "50M", 101, -70, withBaseAt(b, 20, b[20] == 'A' ? 'C' : 'A'), "", "g2"},
            // Adapter clip: a forward read with a 60-base fragment, one with 300, a reverse read
            // whose mate starts 40 bases into it.
            {"f60", 97, "c1", 301, 60, "100M", 301, 60, "", ""},
            {"f300", 97, "c1", 501, 60, "100M", 501, 300, "", ""},
            {"r40", 145, "c1", 701, 60, "100M", 741, -40, "", ""},
            // A deletion of 921-925.
            {"d1", 0, "c1", 901, 60, "20M5D20M", 0, 0, kC1.substr(900, 20) + kC1.substr(925, 20), ""},
            // An M letter at 1006.
            {"m1", 0, "c1", 1001, 60, "10M", 0, 0, withBaseAt(kC1.substr(1000, 10), 5, 'M'), ""},
            // Mates starting together (1101): with count_type 2 only the first counts in the
            // overlap, even where its base (1105, Q2) fails.
            {"s1", 99, "c1", 1101, 60, "20M", 1101, 20, "", std::string(4, 'I') + "#" + std::string(15, 'I')},
            {"s1", 147, "c1", 1101, 60, "20M", 1101, -20, "", ""},
            // Mapping quality 255, and a read stored without qualities.
            {"q255", 0, "c1", 1201, 255, "10M", 0, 0, "", ""},
            {"nq", 0, "c1", 1301, 60, "10M", 0, 0, "", "*"},
            // Over the reference N of c2 (41-45).
            {"n1", 0, "c2", 31, 60, "30M", 0, 0, "", ""},
            // Left out by the default flag mask: secondary, QC-failed, duplicate; supplementary kept.
            {"x1", 256, "c1", 1401, 60, "10M", 0, 0, "", ""},
            {"x2", 512, "c1", 1401, 60, "10M", 0, 0, "", ""},
            {"x3", 1024, "c1", 1401, 60, "10M", 0, 0, "", ""},
            {"x4", 2048, "c1", 1411, 60, "10M", 0, 0, "", ""},
            // Qualities in pairs (Q20 Q20 Q30 Q30 Q40 Q40 Q2 Q2 ...) over 1501-1520, for the runs of
            // bases inside a band of base qualities.
            {"qb", 0, "c1", 1501, 60, "20M", 0, 0, "", "55??II##55II??55##55"},
        };
        return makeBam("counting", recs);
    }();
    return bam;
}

// Output lines by locus.
using Lines = std::map<std::string, std::vector<std::string>>;

Lines parse(const std::string& text, std::string* header = nullptr) {
    Lines out;
    const auto lines = splitLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == 0) {
            if (header) *header = lines[0];
            continue;
        }
        std::vector<std::string> cells;
        std::stringstream ss(lines[i]);
        for (std::string c; std::getline(ss, c, '\t');) cells.push_back(c);
        out[cells[0]] = cells;
    }
    return out;
}

// Runs Depthsurvey over the counting fixture; the per-locus output.
Lines runCounting(const std::string& options, const std::string& tag, std::string* header = nullptr) {
    const std::string out = fixture().dir + "/" + tag + ".depth";
    int st = 0;
    const std::string err = run(kDriver + " -r " + fixture().ref + " -i " + countingBam() + " --algo Depthsurvey " +
                                    options + " " + out + " 2>&1",
                                &st);
    EXPECT_EQ(0, st) << err;
    return parse(readFile(out), header);
}

// Depth of the two sample columns (s1, s2) at a 1-based position of c1.
std::pair<int, int> at(const Lines& l, int pos, const std::string& contig = "c1") {
    auto it = l.find(contig + ":" + std::to_string(pos));
    if (it == l.end() || it->second.size() < 5) return {-1, -1};
    return {std::stoi(it->second[3]), std::stoi(it->second[4])};
}

TEST(DepthsurveyCounting, OverlappingMatesByCountType) {
    struct Case {
        int pos;
        std::pair<int, int> type0, type1, type2;
    };
    // With min_base_qual 20: 131 is the first mate's failing base, 141 the differing one.
    const Case cases[] = {
        {101, {1, 0}, {1, 0}, {1, 0}}, {120, {1, 0}, {1, 0}, {1, 0}}, {121, {1, 1}, {1, 0}, {1, 0}},
        {130, {1, 1}, {1, 0}, {1, 0}}, {131, {0, 1}, {0, 0}, {0, 1}}, {141, {1, 1}, {1, 0}, {0, 0}},
        {150, {1, 1}, {1, 0}, {1, 0}}, {151, {0, 1}, {0, 1}, {0, 1}}, {170, {0, 1}, {0, 1}, {0, 1}},
        {171, {0, 0}, {0, 0}, {0, 0}},
        // Mates starting together: the first mate alone in the overlap, its Q2 base included.
        {1101, {2, 0}, {1, 0}, {1, 0}}, {1105, {1, 0}, {0, 0}, {0, 0}}, {1120, {2, 0}, {1, 0}, {1, 0}},
    };
    const Lines t0 = runCounting("--min_base_qual 20", "ct0");
    const Lines t1 = runCounting("--min_base_qual 20 --count_type 1", "ct1");
    const Lines t2 = runCounting("--min_base_qual 20 --count_type 2", "ct2");
    for (const Case& c : cases) {
        EXPECT_EQ(c.type0, at(t0, c.pos)) << c.pos;
        EXPECT_EQ(c.type1, at(t1, c.pos)) << c.pos;
        EXPECT_EQ(c.type2, at(t2, c.pos)) << c.pos;
    }
    // Total and average columns: the sum of the groups, and the sum over two groups.
    const auto& line = t0.at("c1:121");
    EXPECT_EQ("2", line[1]);
    EXPECT_EQ("1.00", line[2]);
    EXPECT_EQ("0.50", t0.at("c1:101")[2]);
}

TEST(DepthsurveyCounting, AdapterClipFlagsQualitiesAndLetters) {
    const Lines d = runCounting("", "plain");
    struct Case {
        int pos, depth;
    };
    const Case cases[] = {
        // The 60-base fragment: its forward read counts only its first 60 positions.
        {301, 1}, {360, 1}, {361, 0}, {400, 0},
        {501, 1}, {600, 1},
        // The reverse read counts from its mate's start on.
        {701, 0}, {740, 0}, {741, 1}, {800, 1},
        // Deletions are not depth by default.
        {920, 1}, {921, 0}, {925, 0}, {926, 1},
        // Mapping quality 255 and a read without qualities count by default.
        {1201, 1}, {1301, 1}, {1310, 1},
        // Secondary, QC-failed and duplicate reads are dropped, a supplementary one counts.
        {1401, 0}, {1410, 0}, {1411, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.depth, at(d, c.pos).first) << c.pos;
    // Every position of the contigs has a line, except reference N.
    EXPECT_EQ(2000u + 95u + 1000u, d.size());
    EXPECT_EQ(0u, d.count("c2:41"));
    EXPECT_EQ(0u, d.count("c2:45"));
    EXPECT_EQ(1, at(d, 40, "c2").first);
    EXPECT_EQ(1, at(d, 46, "c2").first);

    const Lines n = runCounting("--include_ref_N", "refn");
    EXPECT_EQ(1, at(n, 43, "c2").first);

    const Lines q = runCounting("--max_map_qual 254 --min_base_qual 1", "mapq");
    EXPECT_EQ(0, at(q, 1201).first);
    EXPECT_EQ(0, at(q, 1301).first);  // no qualities: fails any minimum
    EXPECT_EQ(1, at(q, 501).first);

    // Base counts: the M letter in the N column; deletions in D with include_del only.
    std::string header;
    const Lines b = runCounting("--print_base_counts --partition readgroup", "bases", &header);
    EXPECT_EQ("Locus\tTotal_Depth\treadgroup_Average_Depth\ts1_rg_g1_Depth\ts1_rg_g1_base_counts\ts2_rg_g2_Depth\t"
              "s2_rg_g2_base_counts",
              header);
    const auto& m = b.at("c1:1006");
    EXPECT_EQ("A:0 C:0 G:0 T:0 N:1 ", m[4]);
    EXPECT_EQ("A:0 C:0 G:0 T:0 N:0 ", m[6]);
    EXPECT_EQ("A:0 C:0 G:0 T:0 N:0 ", b.at("c1:921")[4]);
    // Position 1001: the reference letter of the read's first base.
    const size_t col = std::string("ACGT").find(kC1[1000]);
    EXPECT_EQ(std::string("A:0 C:0 G:0 T:0 N:0 ").replace(col * 4 + 2, 1, "1"), b.at("c1:1001")[4]);

    const Lines del = runCounting("--print_base_counts --include_del", "incdel");
    EXPECT_EQ("1", del.at("c1:921")[3]);
    EXPECT_EQ("A:0 C:0 G:0 T:0 N:0 D:1", del.at("c1:921")[4]);
    const Lines ign = runCounting("--print_base_counts --include_del --ignore_del_sites", "igndel");
    EXPECT_EQ("0", ign.at("c1:921")[3]);
    EXPECT_EQ("A:0 C:0 G:0 T:0 N:0 D:0", ign.at("c1:921")[4]);

    // read_flag_mask can let duplicates in but never QC-failed reads.
    const Lines dup = runCounting("--read_flag_mask pass=DUP+QCFAIL", "flags");
    EXPECT_EQ(1, at(dup, 1401).first);
}

TEST(DepthsurveyCounting, BaseQualityBandKeepsOnlyTheBasesInside) {
    // A block counts at once where all its bases pass, base by base otherwise; with base columns
    // every base is counted on its own. All ways must agree, in every counting of mates.
    struct Band {
        const char* options;
        std::vector<std::pair<int, int>> totals;  // position, Total_Depth
    };
    const Band bands[] = {
        // Q20-Q30: runs at the read's start, inside it and at its end.
        {"--min_base_qual 20 --max_base_qual 30",
         {{1500, 0}, {1501, 1}, {1504, 1}, {1505, 0}, {1508, 0}, {1509, 1}, {1510, 1}, {1511, 0}, {1512, 0},
          {1513, 1}, {1516, 1}, {1517, 0}, {1518, 0}, {1519, 1}, {1520, 1}, {1521, 0}}},
        // A maximum alone: the Q2 bases of the mates, the read without qualities still counts.
        {"--max_base_qual 30",
         {{101, 0}, {131, 1}, {141, 0}, {1105, 1}, {1106, 0}, {1201, 0}, {1301, 1}, {1505, 0}, {1507, 1}}},
    };
    const char* modes[] = {"", "--print_base_counts", "--count_type 1", "--count_type 2 --print_base_counts"};
    int run = 0;
    for (const Band& band : bands) {
        for (const char* mode : modes) {
            const std::string options = std::string(band.options) + " " + mode;
            const Lines l = runCounting(options, "band" + std::to_string(run++));
            for (const auto& [pos, total] : band.totals) {
                auto it = l.find("c1:" + std::to_string(pos));
                ASSERT_NE(l.end(), it) << options << " " << pos;
                EXPECT_EQ(std::to_string(total), it->second[1]) << options << " " << pos;
            }
        }
    }
}

// ----- set-up

std::string runErr(const std::string& args, int* st) {
    return run(kDriver + " " + args + " 2>&1 >/dev/null", st);
}

TEST(DepthsurveySetUp, ArgumentErrorsNameTheAlgoAndWriteNothing) {
    const Fixture& f = fixture();
    const std::string in = " -r " + f.ref + " -i " + countingBam() + " --algo Depthsurvey ";
    struct Case {
        std::string options, message;
    };
    const Case cases[] = {
        {"--partition sample,readgroup", "Depthsurvey: unsupported partition sample,readgroup, readgroup cannot combine with the others"},
        {"--partition Sample", "Depthsurvey: unknown partition Sample"},
        {"--histogram_scale LOG", "Depthsurvey: unknown histogram_scale LOG"},
        {"--no_such_option 1", "Depthsurvey: unknown option"},
        {"--gene_list /nonexistent/genes.txt", "Depthsurvey: failed to load /nonexistent/genes.txt"},
        {"--histogram_low -1", "Depthsurvey: histogram_low must not be negative"},
        {"--histogram_high 1 --histogram_low 5", "Depthsurvey: histogram_high must be above histogram_low"},
        {"--histogram_bin_count 0", "Depthsurvey: histogram_bin_count must be at least 1"},
        {"--histogram_high 20 --histogram_bin_count 50", "Depthsurvey: histogram_bin_count is too large"},
        // Bins past what a histogram can hold are refused before anything is sized by them.
        {"--histogram_scale linear --histogram_low 1 --histogram_high 2147483647 --histogram_bin_count 2147483646",
         "Depthsurvey: histogram_bin_count must be at most 1000000"},
        {"--histogram_high 2147483647 --histogram_bin_count 2147483646",
         "Depthsurvey: histogram_bin_count must be at most 1000000"},
        {"--read_flag_mask bogus", "read_flag_mask: Invalid value"},
        {"--min_base_qual 10abc", "Depthsurvey: --min_base_qual: \"10abc\" is not an integer"},
        {"--histogram_high 3x", "Depthsurvey: --histogram_high: \"3x\" is not an integer"},
        {"--cov_thresh 99999999999", "Depthsurvey: --cov_thresh: \"99999999999\" is out of range"},
    };
    for (const Case& c : cases) {
        const std::string out = f.dir + "/err.depth";
        int st = 0;
        const std::string err = runErr(in + c.options + " " + out, &st);
        EXPECT_EQ(1, st) << c.options;
        EXPECT_NE(std::string::npos, err.find(c.message)) << c.options << "\n" << err;
        EXPECT_FALSE(exists(out)) << c.options;
    }
    int st = 0;
    std::string err = runErr(in + f.dir + "/a.depth " + f.dir + "/b.depth", &st);
    EXPECT_NE(std::string::npos, err.find("Depthsurvey: extra argument after output")) << err;
    err = runErr(in, &st);
    EXPECT_NE(std::string::npos, err.find("Depthsurvey: missing output file")) << err;
    err = runErr(in + f.dir + "/no/such/dir/out.depth", &st);
    EXPECT_EQ(1, st);
    EXPECT_NE(std::string::npos, err.find("Depthsurvey: cannot open file " + f.dir + "/no/such/dir/out.depth, ")) << err;
    err = runErr("-i " + countingBam() + " --algo Depthsurvey " + f.dir + "/x.depth", &st);
    EXPECT_NE(std::string::npos, err.find("Error: Depthsurvey: Missing reference")) << err;
}

TEST(DepthsurveySetUp, HelpListsTheOptions) {
    int st = 0;
    const std::string err = runErr("--help --algo Depthsurvey " + fixture().dir + "/help.depth", &st);
    EXPECT_EQ(0, st);
    EXPECT_NE(std::string::npos,
              err.find("Usage for Depthsurvey:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                       "         --algo Depthsurvey [algo_options] depth\n\nOptions for Depthsurvey:\n"))
        << err;
    EXPECT_NE(std::string::npos, err.find("      --partition       Partition: readgroup or comma separated combination of\n"
                                          "                        sample, platform, library, center (default: sample)\n"))
        << err;
    EXPECT_EQ(std::string::npos, err.find("read_flag_mask")) << err;
}

// ----- tables

// c3 at depth 30 everywhere (one sample NA1); `extra` adds ten reads over 201-300.
std::string uniformBam(bool extra) {
    std::vector<Rec> recs;
    auto add = [&](const char* prefix, int n, int start) {
        Rec r{prefix, 0, "c3", start, 60, "100M", 0, 0, "", "", "rgA"};
        r.name.append(std::to_string(start));
        r.name.push_back('_');
        for (int k = 0; k < n; ++k) {
            recs.push_back(r);
            recs.back().name.append(std::to_string(k));
        }
    };
    for (int start = 1; start <= 901; start += 100) add("u", 30, start);
    if (extra) add("e", 10, 201);
    return makeBam(extra ? "uniform_extra" : "uniform", recs, "@RG\tID:rgA\tSM:NA1\n");
}

TEST(DepthsurveyTables, UniformDepthSummaryAndHistograms) {
    const Fixture& f = fixture();
    const std::string out = f.dir + "/uniform.depth";
    int st = 0;
    const std::string err = runErr("-r " + f.ref + " -i " + uniformBam(false) + " --interval c3 --algo Depthsurvey " + out, &st);
    ASSERT_EQ(0, st) << err;
    EXPECT_EQ("sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3\t%_bases_above_15\n"
              "NA1\t30000\t30.00\t31\t31\t31\t100.0\n"
              "Total\t30000\t30.00\tN/A\tN/A\tN/A\n",
              readFile(out + ".sample_summary"));
    const auto stats = splitLines(readFile(out + ".sample_statistics"));
    ASSERT_EQ(2u, stats.size());
    EXPECT_EQ(0u, stats[0].find("Source_of_reads\tfrom_0_to_1)\tfrom_1_to_2)\t"));
    EXPECT_NE(std::string::npos, stats[0].find("\tfrom_499_to_500)\tfrom_500_to_inf"));
    std::string row = "sample_NA1";
    for (int i = 0; i <= 500; ++i) row += i == 30 ? "\t1000" : "\t0";
    EXPECT_EQ(row, stats[1]);
    const auto counts = splitLines(readFile(out + ".sample_cumulative_coverage_counts"));
    ASSERT_EQ(2u, counts.size());
    EXPECT_EQ(0u, counts[0].find("\tgte_0\tgte_1\t"));
    row = "NSamples_1";
    for (int i = 0; i <= 500; ++i) row += i <= 30 ? "\t1000" : "\t0";
    EXPECT_EQ(row, counts[1]);
    const auto props = splitLines(readFile(out + ".sample_cumulative_coverage_proportions"));
    ASSERT_EQ(2u, props.size());
    row = "NA1";
    for (int i = 0; i <= 500; ++i) row += i <= 30 ? "\t1.00" : "\t0.00";
    EXPECT_EQ(row, props[1]);
    EXPECT_EQ("Target\ttotal_coverage\taverage_coverage\tNA1_total_cvg\tNA1_mean_cvg\tNA1_granular_Q1\t"
              "NA1_granular_median\tNA1_granular_Q3\tNA1_%_above_15\n"
              "c3:1-1000\t30000\t30.00\t30000\t30.00\t31\t31\t31\t100.0\n",
              readFile(out + ".sample_interval_summary"));
    const auto ist = splitLines(readFile(out + ".sample_interval_statistics"));
    ASSERT_EQ(2u, ist.size());
    row = "At_least_1_samples";
    for (int i = 0; i <= 500; ++i) row += i <= 30 ? "\t1" : "\t0";
    EXPECT_EQ(row, ist[1]);
    EXPECT_FALSE(exists(out + ".sample_gene_summary"));
}

TEST(DepthsurveyTables, OptionsChooseFilesAndColumns) {
    const Fixture& f = fixture();
    const std::string out = f.dir + "/opts.depth";
    int st = 0;
    std::string err = runErr("-r " + f.ref + " -i " + uniformBam(false) +
                                 " --interval c3:1-100 --algo Depthsurvey --omit_base_output --omit_sample_stat "
                                 "--omit_interval_stat --cov_thresh 10 --cov_thresh 40 --partition sample "
                                 "--partition library --histogram_scale linear --histogram_low 0 --histogram_high 100 "
                                 "--histogram_bin_count 4 " + out,
                             &st);
    ASSERT_EQ(0, st) << err;
    EXPECT_TRUE(exists(out));
    EXPECT_EQ("", readFile(out));
    for (const char* p : {"sample", "library"}) {
        const std::string base = out + "." + p + "_";
        EXPECT_FALSE(exists(base + "summary"));
        EXPECT_FALSE(exists(base + "statistics"));
        EXPECT_FALSE(exists(base + "interval_summary"));
        EXPECT_FALSE(exists(base + "interval_statistics"));
        EXPECT_TRUE(exists(base + "cumulative_coverage_counts"));
    }
    EXPECT_EQ("\tgte_0\tgte_25\tgte_50\tgte_75\tgte_100\nNSamples_1\t100\t100\t0\t0\t0\n",
              readFile(out + ".sample_cumulative_coverage_counts"));
    EXPECT_EQ("\tgte_0\tgte_25\tgte_50\tgte_75\tgte_100\nNA1_lb_null\t1.00\t1.00\t0.00\t0.00\t0.00\n",
              readFile(out + ".library_cumulative_coverage_proportions"));

    // Two thresholds in option order, no 15; omit_locus_stat drops both cumulative files.
    const std::string out2 = f.dir + "/opts2.depth";
    err = runErr("-r " + f.ref + " -i " + uniformBam(false) +
                     " --interval c3:1-100 --algo Depthsurvey --omit_locus_stat --cov_thresh 40 --cov_thresh 10 " + out2, &st);
    ASSERT_EQ(0, st) << err;
    EXPECT_EQ("sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3\t%_bases_above_40\t%_bases_above_10\n"
              "NA1\t3000\t30.00\t31\t31\t31\t0.0\t100.0\n"
              "Total\t3000\t30.00\tN/A\tN/A\tN/A\n",
              readFile(out2 + ".sample_summary"));
    EXPECT_FALSE(exists(out2 + ".sample_cumulative_coverage_counts"));
    EXPECT_FALSE(exists(out2 + ".sample_cumulative_coverage_proportions"));
    EXPECT_EQ("Locus\tTotal_Depth\tsample_Average_Depth\tNA1_Depth", splitLines(readFile(out2))[0]);
}

// A refGene table over c3: GENEA has two transcripts, both with an exon in 1-100 and one with an
// exon in 201-300; GENEB has exons in 451-480 and 851-880, so 501-600 lies in its intron; GENEC is
// non-coding (cdsStart = cdsEnd), which the reader skips.
std::string geneTable() {
    const std::string rows =
        "0\tNM_1\tc3\t+\t0\t400\t10\t390\t2\t50,250,\t150,350,\t0\tGENEA\tcmpl\tcmpl\t0,0,\n"
        "0\tNM_2\tc3\t+\t0\t400\t10\t390\t1\t20,\t80,\t0\tGENEA\tcmpl\tcmpl\t0,\n"
        "0\tNR_3\tc3\t-\t0\t1000\t950\t950\t1\t0,\t1000,\t0\tGENEC\tunk\tunk\t-1,\n"
        "0\tNM_4\tc3\t-\t400\t950\t450\t900\t2\t450,850,\t480,880,\t0\tGENEB\tcmpl\tcmpl\t0,0,\n";
    return testsupport::writeTemp("genes.refGene", rows);
}

std::map<std::string, std::vector<std::string>> rowsOf(const std::string& file) {
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& l : splitLines(readFile(file))) {
        std::vector<std::string> cells;
        std::stringstream ss(l);
        for (std::string c; std::getline(ss, c, '\t');) cells.push_back(c);
        if (!cells.empty()) out[cells[0]] = cells;
    }
    return out;
}

TEST(DepthsurveyTables, IntervalAndGeneSummaries) {
    const Fixture& f = fixture();
    const std::string bed = testsupport::writeTemp("genes.bed", "c3\t0\t100\nc3\t200\t300\nc3\t500\t600\nc3\t800\t900\n");
    for (bool multiple : {false, true}) {
        const std::string out = f.dir + (multiple ? "/genes_multi.depth" : "/genes.depth");
        int st = 0;
        const std::string err =
            runErr("-r " + f.ref + " -i " + uniformBam(true) + " --interval " + bed + " --algo Depthsurvey --gene_list " +
                       geneTable() + (multiple ? " --overlapping_transcript_count_multiple " : " ") + out,
                   &st);
        ASSERT_EQ(0, st) << err;
        const auto intervals = rowsOf(out + ".sample_interval_summary");
        ASSERT_EQ(5u, intervals.size());
        EXPECT_EQ((std::vector<std::string>{"c3:1-100", "3000", "30.00", "3000", "30.00", "31", "31", "31", "100.0"}),
                  intervals.at("c3:1-100"));
        EXPECT_EQ((std::vector<std::string>{"c3:201-300", "4000", "40.00", "4000", "40.00", "41", "41", "41", "100.0"}),
                  intervals.at("c3:201-300"));
        const auto genes = rowsOf(out + ".sample_gene_summary");
        ASSERT_EQ(4u, genes.size());  // header, UNKNOWN, GENEA, GENEB
        EXPECT_EQ("Gene\ttotal_coverage\taverage_coverage\tNA1_total_cvg\tNA1_mean_cvg\tNA1_granular_Q1\t"
                  "NA1_granular_median\tNA1_granular_Q3\tNA1_%_above_15",
                  splitLines(readFile(out + ".sample_gene_summary"))[0]);
        EXPECT_EQ("UNKNOWN", splitLines(readFile(out + ".sample_gene_summary"))[1].substr(0, 7));
        // GENEA: 1-100 (once per transcript with the option) and 201-300.
        if (multiple)
            EXPECT_EQ((std::vector<std::string>{"GENEA", "10000", "33.33", "10000", "33.33", "31", "31", "41", "100.0"}),
                      genes.at("GENEA"));
        else
            EXPECT_EQ((std::vector<std::string>{"GENEA", "7000", "35.00", "7000", "35.00", "31", "31", "41", "100.0"}),
                      genes.at("GENEA"));
        EXPECT_EQ("3000", genes.at("GENEB")[1]);
        EXPECT_EQ("3000", genes.at("UNKNOWN")[1]);
        EXPECT_EQ(0u, genes.count("GENEC"));
        // Interval medians 30, 40, 30, 30: four intervals reach 30, one reaches 40.
        const auto ist = splitLines(readFile(out + ".sample_interval_statistics"));
        ASSERT_EQ(2u, ist.size());
        std::vector<std::string> cells;
        std::stringstream ss(ist[1]);
        for (std::string c; std::getline(ss, c, '\t');) cells.push_back(c);
        ASSERT_EQ(502u, cells.size());
        EXPECT_EQ("4", cells[1 + 30]);
        EXPECT_EQ("1", cells[1 + 31]);
        EXPECT_EQ("1", cells[1 + 40]);
        EXPECT_EQ("0", cells[1 + 41]);
    }
}

TEST(DepthsurveyTables, GeneWithoutCoverageAndOmittedIntervalTables) {
    const Fixture& f = fixture();
    const std::string out = f.dir + "/genes_omit.depth";
    int st = 0;
    const std::string err = runErr("-r " + f.ref + " -i " + uniformBam(false) +
                                       " --interval c3:501-600 --algo Depthsurvey --omit_interval_stat --gene_list " +
                                       geneTable() + " " + out,
                                   &st);
    ASSERT_EQ(0, st) << err;
    EXPECT_FALSE(exists(out + ".sample_interval_summary"));
    EXPECT_FALSE(exists(out + ".sample_interval_statistics"));
    const auto genes = rowsOf(out + ".sample_gene_summary");
    EXPECT_EQ((std::vector<std::string>{"UNKNOWN", "3000", "30.00", "3000", "30.00", "31", "31", "31", "100.0"}),
              genes.at("UNKNOWN"));
    EXPECT_EQ((std::vector<std::string>{"GENEA", "0", "0.00", "0", "0.00", "1", "1", "1", "0.0"}), genes.at("GENEA"));
}

}  // namespace

namespace {

TEST(DepthsurveySetUp, ShortWriteOfTheOutputFailsTheRun) {
    const Fixture& f = fixture();
    int st = 0;
    const std::string err = runErr("-r " + f.ref + " -i " + countingBam() +
                                       " --algo Depthsurvey --omit_sample_stat --omit_locus_stat --omit_interval_stat /dev/full",
                                   &st);
    EXPECT_NE(0, st) << err;
    EXPECT_NE(std::string::npos, err.find("Depthsurvey: Failed to write to file /dev/full")) << err;
}

}  // namespace
