// Baitcapture on small SAM fixtures written here: every read kind the accounting tells apart with
// its counts worked by hand (each aligned PF base in exactly one class), deep coverage past 16 bits
// against Picard, and the option and set-up errors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/peer_cache.h"
#include "support/test_files.h"

namespace {

using testsupport::readFile;
using testsupport::run;
using testsupport::splitLines;

const std::string kDriver = MORVATEL_DRIVER;

std::string contig(size_t n, uint32_t seed) {
    std::string s;
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s += "ACGT"[(x >> 16) & 3];
    }
    return s;
}
const std::string kC1 = contig(2000, 7);
const std::string kHeader = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:2000\n@SQ\tSN:c2\tLN:100\n";

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

std::string sh(const std::string& cmd) {
    int st = 0;
    const std::string out = run(cmd + " 2>&1", &st);
    if (st != 0) throw std::runtime_error(cmd + "\n" + out);
    return out;
}

// A Picard run (its output file is `out`), cached across runs on the same inputs.
void picardRun(const std::string& args, const std::string& out) {
    int st = 0;
    const std::string log =
        testsupport::runPeer({"PicardCommandLine " + args + " 2>&1", {out}, {}, testsupport::picardFiles()}, &st);
    if (st != 0) throw std::runtime_error("PicardCommandLine " + args + "\n" + log);
}

// The reference, a target list (two overlapping targets that merge into [1000, 1150)), a bait list
// ([950, 1200)) and the same targets as BED.
const std::string& dir() {
    static std::string d = [] {
        for (const char* t : {"samtools", "PicardCommandLine"})
            if (!testsupport::haveTool(t)) throw std::runtime_error(std::string("missing tool: ") + t);
        const std::string x = testsupport::sharedTempDir() + "/baitcapture";
        ::mkdir(x.c_str(), 0755);
        testsupport::writeFile(x + "/ref.fa", ">c1\n" + kC1 + "\n>c2\n" + contig(100, 8) + "\n");
        // No temporary path inside the files (the dictionary's URI, the sort's @PG line): the same
        // fixture gives the same bytes in every run, and the Picard runs on it are cached.
        sh("samtools faidx " + x + "/ref.fa && samtools dict -u ref.fa " + x + "/ref.fa -o " + x + "/ref.dict");
        testsupport::writeFile(x + "/targets.interval_list", kHeader + "c1\t1001\t1100\t+\tt1\nc1\t1051\t1150\t+\tt2\n");
        testsupport::writeFile(x + "/my.baits.interval_list", kHeader + "c1\t951\t1200\t+\tb1\n");
        testsupport::writeFile(x + "/targets.bed", "c1\t1000\t1150\n");
        testsupport::writeFile(x + "/other.interval_list",
                               "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:2001\n@SQ\tSN:c2\tLN:100\nc1\t1001\t1100\t+\tt1\n");
        return x;
    }();
    return d;
}

std::string makeBam(const std::string& name, const std::string& records) {
    const std::string s = dir() + "/" + name + ".sam", b = dir() + "/" + name + ".bam";
    testsupport::writeFile(s, kHeader + "@RG\tID:g\tSM:s\n" + records);
    sh("samtools sort --no-PG -o " + b + " " + s + " && samtools index " + b);
    return b;
}

// A 50M record at 0-based pos on c1 with the reference's bases.
std::string rec(const std::string& name, int flag, int pos, int mapq = 60, const std::string& mate = "*\t0",
                const std::string& qual = "") {
    std::ostringstream l;
    const std::string seq = kC1.substr((size_t)pos, 50);
    l << name << '\t' << flag << "\tc1\t" << pos + 1 << '\t' << mapq << "\t50M\t" << mate << "\t0\t" << seq << '\t'
      << (qual.empty() ? std::string(50, 'I') : qual) << "\tRG:Z:g\n";
    return l.str();
}

std::map<std::string, std::string> summaryRow(const std::string& file) {
    const auto lines = splitLines(readFile(file));
    std::map<std::string, std::string> out;
    std::stringstream h(lines.at(1)), c(lines.at(2));
    std::vector<std::string> head;
    for (std::string t; std::getline(h, t, '\t');) head.push_back(t);
    for (size_t k = 0; k < head.size(); ++k) {
        std::string t;
        std::getline(c, t, '\t');
        out[head[k]] = t;
    }
    return out;
}

std::string driver(const std::string& args, int* status) {
    return run(kDriver + " -r " + dir() + "/ref.fa " + args + " 2>&1", status);
}

std::string lists() {
    return " --targets_list " + dir() + "/targets.interval_list --baits_list " + dir() + "/my.baits.interval_list ";
}

TEST(BaitcaptureReads, EveryAlignedBaseInOneClass) {
    std::string q6 = "#+" + std::string(48, 'I');  // qualities 2 and 10, then 40
    std::string sam = rec("secondary", 0x100, 1000) + rec("supplementary", 0x800, 1000) +
                      rec("near", 0, 1449) +            // starts 249 after the bait's end
                      rec("off", 0, 1450) +             // 250 after it
                      rec("lowmapq", 0, 1000, 10) + rec("lowqual", 0, 1100, 60, "*\t0", q6) +
                      rec("pair", 0x63, 1000, 60, "=\t1026") +  // mate 25 bases later
                      rec("pair", 0x93, 1025, 60, "=\t1001") +
                      rec("dup", 0x400, 1000) + rec("elsewhere", 0x41, 1000, 60, "c2\t11") +
                      rec("qcfail", 0x200, 1000);
    // No qualities: every base fails the quality tests. Unmapped: a read count only.
    std::string noqual = rec("noqual", 0, 1000);
    noqual.replace(noqual.find(std::string(50, 'I')), 50, "*");
    sam += noqual + "unmapped\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\tRG:Z:g\n";
    const std::string bam = makeBam("classes", sam);
    const std::string out = dir() + "/classes.txt";
    int st = 0;
    const std::string err = driver("-t 2 -i " + bam + " --algo Baitcapture" + lists() + out, &st);
    ASSERT_EQ(0, st) << err;
    const auto r = summaryRow(out);
    const std::map<std::string, std::string> expect = {
        {"BAIT_SET", "my.baits"},
        {"GENOME_SIZE", "2100"},
        {"BAIT_TERRITORY", "250"},
        {"TARGET_TERRITORY", "150"},
        {"BAIT_DESIGN_EFFICIENCY", "0.6"},
        {"TOTAL_READS", "11"},
        {"PF_READS", "10"},
        {"PF_UNIQUE_READS", "9"},
        {"PF_UQ_READS_ALIGNED", "8"},
        {"PF_BASES_ALIGNED", "500"},
        {"PF_UQ_BASES_ALIGNED", "450"},
        {"ON_BAIT_BASES", "400"},
        {"NEAR_BAIT_BASES", "50"},
        {"OFF_BAIT_BASES", "50"},
        {"ON_TARGET_BASES", "223"},
        {"PCT_EXC_DUPE", "0.1"},
        {"PCT_EXC_MAPQ", "0.1"},
        {"PCT_EXC_BASEQ", "0.104"},
        {"PCT_EXC_OVERLAP", "0.05"},
        {"PCT_EXC_OFF_TARGET", "0.2"},
        {"MEAN_TARGET_COVERAGE", "1.48667"},
        {"HS_LIBRARY_SIZE", "0"},
        {"ZERO_CVG_TARGETS_PCT", "0"},
    };
    for (const auto& [k, v] : expect) EXPECT_EQ(v, r.at(k)) << k;
    // The histogram: quality 10 once inside the target, 40 for every counted base.
    const auto lines = splitLines(readFile(out));
    EXPECT_EQ("coverage\tcount\tbaseq_count", lines.at(4));
    EXPECT_EQ("10\t0\t1", lines.at(5 + 10));
    EXPECT_EQ("40\t0\t223", lines.at(5 + 40));
    EXPECT_EQ("200\t0\t0", lines.at(5 + 200));
    EXPECT_EQ("", lines.at(5 + 201));
}

// 40,000 pairs on one 150-base target, both ends of each at its start: the second end gives all
// its bases to the overlap, and the depth of 40,000 passes 16 bits. Picard agrees, except that
// its fold-80 penalty takes depths capped at the coverage cap (40000 / 200) where ours takes the
// exact depths (1), and that it leaves HS_LIBRARY_SIZE empty without duplicates.
TEST(BaitcaptureReads, DeepTargetEqualsPicard) {
    std::string sam;
    const std::string seq = kC1.substr(500, 150), qual(150, 'I');
    for (int i = 0; i < 40000; ++i) {
        std::string n = "p";
        n += std::to_string(i);
        sam += n + "\t99\tc1\t501\t60\t150M\t=\t501\t150\t" + seq + "\t" + qual + "\tRG:Z:g\n";
        sam += n + "\t147\tc1\t501\t60\t150M\t=\t501\t-150\t" + seq + "\t" + qual + "\tRG:Z:g\n";
    }
    const std::string bam = makeBam("deep", sam);
    const std::string list = dir() + "/deep.interval_list";
    testsupport::writeFile(list, kHeader + "c1\t501\t650\t+\tt\n");
    const std::string out = dir() + "/deep.txt", picard = dir() + "/deep.picard.txt";
    int st = 0;
    const std::string err = driver("-t 2 -i " + bam + " --algo Baitcapture --targets_list " + list + " " + out, &st);
    ASSERT_EQ(0, st) << err;
    EXPECT_EQ("40000", summaryRow(out).at("MEAN_TARGET_COVERAGE"));
    EXPECT_EQ("0.5", summaryRow(out).at("PCT_EXC_OVERLAP"));
    EXPECT_EQ("1", summaryRow(out).at("FOLD_80_BASE_PENALTY"));
    picardRun("CollectHsMetrics VALIDATION_STRINGENCY=SILENT I=" + bam + " R=" + dir() + "/ref.fa O=" + picard +
                  " BAIT_INTERVALS=" + list + " TARGET_INTERVALS=" + list,
              picard);
    const std::string cmp = "/usr/bin/python3 " + std::string(MORVATEL_TEST_DATA) + "/../algo/metrics/compare_metrics.py " +
                            out + " 0 " + picard + " metrics --by-order --rel 5e-6 --skip FOLD_80_BASE_PENALTY --skip HS_LIBRARY_SIZE";
    const std::string diff = run(cmp + " 2>&1", &st);
    EXPECT_EQ(0, st) << diff;
}

// The unfiltered base quality column counts every target base of quality 3 or more, whatever the
// depth at its position: six pairs of quality-10 reads whose mates overlap by 25 bases, not
// clipped, give 600 bases at a cap of 10 although the overlap is 12 deep. Picard stops counting a
// position's bases once COVERAGE_CAP of them are counted (6 + 10 + 6 deep over the three runs of
// 25 positions: 550); with a cap no position reaches it counts all 600 as we do.
TEST(BaitcaptureReads, BaseQualityCountIgnoresTheCoverageCap) {
    std::string sam;
    const std::string q10(50, '+');
    for (int i = 0; i < 6; ++i) {
        const std::string n = "p" + std::to_string(i);
        sam += rec(n, 0x63, 1000, 60, "=\t1026", q10) + rec(n, 0x93, 1025, 60, "=\t1001", q10);
    }
    const std::string bam = makeBam("deepq", sam);
    const std::string out = dir() + "/deepq.txt";
    int st = 0;
    const std::string err = driver("-i " + bam + " --algo Baitcapture" + lists() +
                                       "--coverage_cap 10 --clip_overlapping_reads false " + out,
                                   &st);
    ASSERT_EQ(0, st) << err;
    const auto lines = splitLines(readFile(out));
    EXPECT_EQ("coverage\tcount\tbaseq_count", lines.at(4));
    EXPECT_EQ("10\t0\t600", lines.at(5 + 10));
    // Picard's count at cap 10 is 550; with a cap above the fixture's depth of 12 it counts all
    // 600, as we do at cap 10. Its run time grows with the cap (a cap of 1000 took minutes on this
    // fixture), so the cap above the depth is 100.
    for (const char* cap : {"10", "100"}) {
        const std::string picard = dir() + "/deepq.picard" + cap + ".txt";
        picardRun("CollectHsMetrics VALIDATION_STRINGENCY=SILENT I=" + bam + " R=" + dir() + "/ref.fa O=" + picard +
                      " BAIT_INTERVALS=" + dir() + "/my.baits.interval_list TARGET_INTERVALS=" + dir() +
                      "/targets.interval_list CLIP_OVERLAPPING_READS=false COVERAGE_CAP=" + cap,
                  picard);
        const std::string row = sh("awk -F'\\t' '/^## HISTOGRAM/ {h = 1; next} h && $1 == 10 {print $3}' " + picard);
        EXPECT_EQ(std::string(cap) == "10" ? "550\n" : "600\n", row) << cap;
    }
}

TEST(BaitcaptureArguments, OptionsAndSetUpErrors) {
    const std::string bam = makeBam("args", rec("a", 0, 1000));
    const std::string io = "-i " + bam + " --algo Baitcapture ";
    const std::string out = dir() + "/never.txt";
    struct Case {
        std::string args, message;
    } cases[] = {
        {io + out, "Baitcapture: missing options --targets_list and --baits_list"},
        {io + lists() + "--clip_overlapping_reads no " + out,
         "Baitcapture: clip_overlapping_reads possible values: {true, false} "},
        {io + lists() + "--coverage_cap -1 " + out,
         "Baitcapture: --coverage_cap: \"-1\" is out of range (0 to 2147483646)"},
        {io + lists() + "--min_map_qual abc " + out, "Baitcapture: --min_map_qual: \"abc\" is not an integer"},
        {io + lists() + "--bogus " + out, "Baitcapture: invalid option ?"},
        {io + lists() + out + " " + out, "Baitcapture: extra argument after output"},
        {io + lists(), "Baitcapture: missing output file"},
        {io + "--targets_list " + dir() + "/targets.bed " + out,
         "Baitcapture: invalid interval list file " + dir() + "/targets.bed"},
        {io + "--targets_list " + dir() + "/none.interval_list " + out,
         "Baitcapture: cannot open interval list file " + dir() + "/none.interval_list"},
        {io + "--targets_list " + dir() + "/other.interval_list " + out,
         "Baitcapture: the contig lists in target list and reference file are not matched"},
        {io + "--targets_list " + dir() + "/targets.interval_list --baits_list " + dir() + "/other.interval_list " + out,
         "Baitcapture: the contig lists in baits list and reference file are not matched"},
    };
    for (const Case& c : cases) {
        int st = 0;
        const std::string err = driver(c.args, &st);
        EXPECT_EQ(1, st) << c.args << "\n" << err;
        EXPECT_NE(std::string::npos, err.find(c.message)) << c.args << "\n" << err;
        EXPECT_FALSE(exists(out)) << c.args;
    }
    // A reference shorter than its index claims: the targets' GC cannot be read.
    sh("cp " + dir() + "/ref.fa " + dir() + "/trunc.fa && cp " + dir() + "/ref.fa.fai " + dir() +
       "/trunc.fa.fai && truncate -s 900 " + dir() + "/trunc.fa");
    {
        int st = 0;
        const std::string err = run(kDriver + " -r " + dir() + "/trunc.fa " + io + lists() + out + " 2>&1", &st);
        EXPECT_EQ(1, st) << err;
        EXPECT_NE(std::string::npos, err.find("cannot fetch ref in contig c1")) << err;
        EXPECT_FALSE(exists(out));
    }
    // Accepted: FALSE in capitals, a coverage cap of 0, only one list, whose name then names the
    // bait set.
    const std::string ok = dir() + "/ok.txt";
    int st = 0;
    const std::string err = driver(io + "--targets_list " + dir() + "/targets.interval_list --clip_overlapping_reads FALSE "
                                        "--coverage_cap 0 " + ok, &st);
    ASSERT_EQ(0, st) << err;
    EXPECT_EQ("targets", summaryRow(ok).at("BAIT_SET"));
    EXPECT_EQ("150", summaryRow(ok).at("BAIT_TERRITORY"));
    const auto lines = splitLines(readFile(ok));
    EXPECT_EQ("0\t150\t0", lines.at(5));  // cap 0: one row gathering every depth
    EXPECT_EQ("", lines.at(6));
    // Help mode opens nothing and reads no list.
    const std::string help = run(kDriver + " --help --algo Baitcapture --targets_list /no/such " + out + " 2>&1", &st);
    EXPECT_EQ(0, st) << help;
    EXPECT_NE(std::string::npos, help.find("--targets_list targets --baits_list baits")) << help;
    EXPECT_FALSE(exists(out));
}

}  // namespace
