// dataset tests: TiltBaitPicard.*
// Tiltcurve and Baitcapture on the realistic data set (MORVATEL_DATASET) against Picard's
// CollectGcBiasMetrics and CollectHsMetrics on the same input, and the same bytes at any thread
// count and shard size.
//
// Two differences from Picard are checked as such: a read assigned to a window that was never
// computed (within a window length of a contig's end) has no GC bin here, where Picard counts it
// in bin 0; and bin 50 adds to both AT_DROPOUT and GC_DROPOUT here, where Picard adds it to AT only.
// The dropouts are therefore recomputed from Picard's detail rows under these two rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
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
const std::string kHere = std::string(MORVATEL_TEST_DATA) + "/../algo/metrics";
const std::string kCompare = "/usr/bin/python3 " + kHere + "/compare_metrics.py";

std::string dataset() {
    const char* d = std::getenv("MORVATEL_DATASET");
    return d ? d : "";
}

std::string sh(const std::string& cmd) {
    int st = 0;
    const std::string out = run(cmd + " 2>&1", &st);
    if (st != 0) throw std::runtime_error(cmd + "\n" + out.substr(out.size() > 3000 ? out.size() - 3000 : 0));
    return out;
}

// The inputs, made once per data set: the variants of make_variants.sh (flags.bam, t.bed,
// t.interval_list), a two-sample copy of flags.bam (pairs split by name between read groups of two
// samples and libraries), and the bait list (targets widened by 60 bases, merged).
struct Inputs {
    std::string dir, flags, twoSample, targets, baits, bed;
};

const Inputs& inputs() {
    static Inputs in = [] {
        const std::string d = testsupport::derivedDataDir(dataset(), "metrics-variants");
        sh(kHere + "/tiltbait_inputs.sh " + dataset() + " " + d);
        Inputs x{d, d + "/flags.bam", d + "/two.bam", d + "/t.interval_list", d + "/b.interval_list", d + "/t.bed"};
        return x;
    }();
    return in;
}

// A table as rows of named cells.
using Row = std::map<std::string, std::string>;

std::vector<Row> parseTable(const std::vector<std::string>& lines, size_t header) {
    std::vector<Row> rows;
    std::vector<std::string> names;
    std::stringstream h(lines.at(header));
    for (std::string t; std::getline(h, t, '\t');) names.push_back(t);
    for (size_t i = header + 1; i < lines.size() && !lines[i].empty() && lines[i][0] != '#'; ++i) {
        std::stringstream c(lines[i]);
        Row r;
        size_t k = 0;
        for (std::string t; std::getline(c, t, '\t') && k < names.size(); ++k) r[names[k]] = t;
        for (; k < names.size(); ++k) r[names[k]] = "";
        rows.push_back(r);
    }
    return rows;
}

// Our table number `table` (after the command-line line), or Picard's metrics table.
std::vector<Row> ours(const std::string& path, int table) {
    const auto lines = splitLines(readFile(path));
    size_t at = 1;
    for (int t = 0; t < table; ++t) {
        while (at < lines.size() && !lines[at].empty()) ++at;
        ++at;
    }
    return parseTable(lines, at);
}

std::vector<Row> picard(const std::string& path) {
    const auto lines = splitLines(readFile(path));
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind("## METRICS CLASS", 0) == 0) return parseTable(lines, i + 1);
    return {};
}

// A level by its label, reads used and its own name column (Picard also fills the sample and
// library of a read-group row, and the sample of a library row; we leave them empty).
std::string levelKey(const Row& r) {
    const std::string& l = r.at("ACCUMULATION_LEVEL");
    const std::string v = l == "Sample" ? r.at("SAMPLE") : l == "Library" ? r.at("LIBRARY")
                        : l == "Read Group" ? r.at("READ_GROUP") : "";
    return l + "|" + r.at("READS_USED") + "|" + v;
}

// Equal integers, or doubles within `rel` relative (plus Picard's six-decimal rounding).
bool near(const std::string& a, const std::string& b, double rel) {
    if (a == b) return true;
    const double x = std::strtod(a.c_str(), nullptr), y = std::strtod(b.c_str(), nullptr);
    return std::fabs(x - y) <= rel * std::fabs(y) + 1e-6;
}

struct Dropouts {
    double at = 0, gc = 0;
};

// Dropouts of Picard's detail rows of one level under our rules.
Dropouts dropoutsOf(const std::vector<const Row*>& rows) {
    double w = 0, r = 0;
    for (const Row* x : rows) {
        w += std::stod(x->at("WINDOWS"));
        r += std::stod(x->at("READ_STARTS"));
    }
    Dropouts d;
    for (const Row* x : rows) {
        const double v = (std::stod(x->at("WINDOWS")) / w - std::stod(x->at("READ_STARTS")) / r) * 100;
        const int g = std::stoi(x->at("GC"));
        if (v <= 0) continue;
        if (g <= 50) d.at += v;
        if (g >= 50) d.gc += v;
    }
    return d;
}

// Our detail and summary tables against Picard's: detail rows with windows, all summary rows.
void checkGcBias(const std::string& detail, const std::string& summary, const std::string& pDetail,
                 const std::string& pSummary, size_t levels) {
    std::map<std::string, std::vector<const Row*>> picardLevels;
    const auto pd = picard(pDetail);
    std::map<std::string, const Row*> pRows;
    for (const Row& r : pd) {
        pRows[levelKey(r) + "|" + r.at("GC")] = &r;
        // Bin 0 has no window on this genome: its reads are those Picard puts there from
        // never-computed windows, which have no bin here.
        if (r.at("GC") == "0") {
            ASSERT_EQ("0", r.at("WINDOWS"));
        }
        if (r.at("WINDOWS") != "0") picardLevels[levelKey(r)].push_back(&r);
    }
    const auto od = ours(detail, 0);
    size_t withWindows = 0;
    for (const Row& r : pd) withWindows += r.at("WINDOWS") != "0";
    EXPECT_EQ(withWindows, od.size());
    for (const Row& r : od) {
        const std::string key = levelKey(r) + "|" + r.at("GC");
        auto p = pRows.find(key);
        ASSERT_NE(p, pRows.end()) << key;
        for (const char* c : {"WINDOWS", "READ_STARTS", "MEAN_BASE_QUALITY"}) EXPECT_EQ(p->second->at(c), r.at(c)) << key << c;
        for (const char* c : {"NORMALIZED_COVERAGE", "ERROR_BAR_WIDTH"})
            EXPECT_TRUE(near(r.at(c), p->second->at(c), 1e-4)) << key << " " << c << " " << r.at(c) << " " << p->second->at(c);
    }
    const auto os = ours(summary, 0);
    const auto ps = picard(pSummary);
    EXPECT_EQ(levels, os.size());
    EXPECT_EQ(ps.size(), os.size());
    std::map<std::string, const Row*> psRows;
    for (const Row& r : ps) psRows[levelKey(r)] = &r;
    for (const Row& r : os) {
        const std::string key = levelKey(r);
        auto p = psRows.find(key);
        ASSERT_NE(p, psRows.end()) << key;
        for (const char* c : {"WINDOW_SIZE", "TOTAL_CLUSTERS", "ALIGNED_READS"}) EXPECT_EQ(p->second->at(c), r.at(c)) << key << c;
        for (const char* c : {"GC_NC_0_19", "GC_NC_20_39", "GC_NC_40_59", "GC_NC_60_79", "GC_NC_80_100"})
            EXPECT_TRUE(near(r.at(c), p->second->at(c), 1e-4)) << key << " " << c << " " << r.at(c) << " " << p->second->at(c);
        const Dropouts d = dropoutsOf(picardLevels[key]);
        EXPECT_NEAR(d.at, std::stod(r.at("AT_DROPOUT")), 1e-4 * d.at + 1e-6) << key;
        EXPECT_NEAR(d.gc, std::stod(r.at("GC_DROPOUT")), 1e-4 * d.gc + 1e-6) << key;
    }
}

std::string tmp(const std::string& name) { return testsupport::sharedTempDir() + "/" + name; }

void driver(const std::string& args) {
    int st = 0;
    const std::string cmd = kDriver + " -r " + dataset() + "/ref.fa " + args;
    const std::string err = run(cmd + " 2>&1 >/dev/null", &st);
    ASSERT_EQ(0, st) << cmd << "\n" << err;
}

// A Picard run whose files the checks read are `outputs`.
std::string picardRun(const std::string& args, const std::vector<std::string>& outputs) {
    const std::string cmd = "PicardCommandLine " + args + " VALIDATION_STRINGENCY=SILENT R=" + dataset() + "/ref.fa";
    int st = 0;
    const std::string out = testsupport::runPeer({cmd + " 2>&1", outputs, {}, testsupport::picardFiles()}, &st);
    if (st != 0) throw std::runtime_error(cmd + "\n" + out.substr(out.size() > 3000 ? out.size() - 3000 : 0));
    return out;
}

class TiltBaitPicard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dataset().empty()) << "MORVATEL_DATASET is not set: make a data set with "
                                           "/work/shared/bench/make-dataset.sh (scripts/test.sh does) and export it";
        for (const char* t : {"samtools", "bedtools", "PicardCommandLine", "Rscript"})
            ASSERT_TRUE(testsupport::haveTool(t)) << "missing tool: " << t;
    }
};

TEST_F(TiltBaitPicard, GcBiasOfEveryLevelEqualsPicard) {
    const Inputs& in = inputs();
    driver("-t 8 -i " + in.twoSample + " --algo Tiltcurve --summary " + tmp("gcs.txt") +
           " --accum_level SAMPLE,LIBRARY,READ_GROUP --also_ignore_duplicates " + tmp("gc.txt"));
    picardRun("CollectGcBiasMetrics I=" + in.twoSample + " O=" + tmp("p.gc.txt") + " S=" + tmp("p.gcs.txt") +
              " CHART=" + tmp("p.gc.pdf") +
              " METRIC_ACCUMULATION_LEVEL=ALL_READS METRIC_ACCUMULATION_LEVEL=SAMPLE"
              " METRIC_ACCUMULATION_LEVEL=LIBRARY METRIC_ACCUMULATION_LEVEL=READ_GROUP ALSO_IGNORE_DUPLICATES=true",
              {tmp("p.gc.txt"), tmp("p.gcs.txt")});
    // All Reads, 2 samples, 2 libraries, 2 read groups; each with its unique-only twin.
    checkGcBias(tmp("gc.txt"), tmp("gcs.txt"), tmp("p.gc.txt"), tmp("p.gcs.txt"), 14);
}

// Baitcapture's 50 columns and its histogram, default and with a low cap without clipping.
//
// Picard counts a base in unfiltered_baseq_count only while fewer than COVERAGE_CAP bases have
// been counted at its position; ours counts every target base of quality 3 or more, whatever the
// depth (BaitcaptureReads.BaseQualityCountIgnoresTheCoverageCap shows it on a small fixture). At
// a depth above the cap (30 on a 30x data set, more where mates overlap and are not clipped) the
// two differ, so the base quality column of the capped run is compared with a Picard run whose
// cap no position reaches: that one counts every base, as we do.
TEST_F(TiltBaitPicard, HybridSelectionEqualsPicard) {
    const Inputs& in = inputs();
    const std::string lists = " --targets_list " + in.targets + " --baits_list " + in.baits + " ";
    driver("-t 8 -i " + in.flags + " --algo Baitcapture" + lists + tmp("hs.txt") + " --algo Baitcapture" + lists +
           "--coverage_cap 30 --clip_overlapping_reads false " + tmp("hs30.txt"));
    const std::string pl = " BAIT_INTERVALS=" + in.baits + " TARGET_INTERVALS=" + in.targets;
    picardRun("CollectHsMetrics I=" + in.flags + " O=" + tmp("p.hs.txt") + pl, {tmp("p.hs.txt")});
    picardRun("CollectHsMetrics I=" + in.flags + " O=" + tmp("p.hs30.txt") + pl +
                  " COVERAGE_CAP=30 CLIP_OVERLAPPING_READS=false",
              {tmp("p.hs30.txt")});
    picardRun("CollectHsMetrics I=" + in.flags + " O=" + tmp("p.hs30nocap.txt") + pl +
                  " COVERAGE_CAP=100000 CLIP_OVERLAPPING_READS=false",
              {tmp("p.hs30nocap.txt")});
    const std::string renames = " --rename coverage=coverage_or_base_quality --rename count=high_quality_coverage_count"
                                " --rename baseq_count=unfiltered_baseq_count";
    for (const std::string n : {"hs", "hs30"}) {
        int st = 0;
        // Our doubles have six significant digits.
        std::string out = run(kCompare + " " + tmp(n + ".txt") + " 0 " + tmp("p." + n + ".txt") +
                                  " metrics --by-order --rel 5e-6 2>&1",
                              &st);
        EXPECT_EQ(0, st) << n << "\n" << out;
        // Picard's histogram also lists base qualities past the cap; ours stops at the cap.
        out = run(kCompare + " " + tmp(n + ".txt") + " 1 " + tmp("p." + n + ".txt") + " histogram --rows-subset" +
                      renames + (n == "hs30" ? " --skip unfiltered_baseq_count" : "") + " 2>&1",
                  &st);
        EXPECT_EQ(0, st) << n << "\n" << out;
        EXPECT_EQ(n == "hs" ? 201u : 31u, ours(tmp(n + ".txt"), 1).size());
    }
    int st = 0;
    const std::string out = run(kCompare + " " + tmp("hs30.txt") + " 1 " + tmp("p.hs30nocap.txt") +
                                    " histogram --rows-subset" + renames + " --only unfiltered_baseq_count 2>&1",
                                &st);
    EXPECT_EQ(0, st) << "hs30 base qualities\n" << out;
}

// Everything after the command-line line of each output.
std::map<std::string, std::string> outputs(const std::string& tag, const std::string& args) {
    const std::string inDir = inputs().dir;
    const std::string p = tmp(tag);
    driver(args + " --algo Tiltcurve --summary " + p + ".gcs --accum_level SAMPLE --also_ignore_duplicates " + p +
           ".gc --algo Baitcapture --targets_list " + inputs().targets + " --baits_list " + inputs().baits + " " + p +
           ".hs");
    std::map<std::string, std::string> out;
    for (const char* k : {".gcs", ".gc", ".hs"}) {
        const std::string s = readFile(p + k);
        out[k] = s.substr(s.find('\n') + 1);
    }
    return out;
}

TEST_F(TiltBaitPicard, SameBytesAtAnyThreadCountAndShardSize) {
    const std::string in = " -i " + inputs().twoSample;
    for (const std::string& iv : {std::string(), " --interval " + inputs().bed}) {
        const auto one = outputs("tb1", "-t 1" + in + iv);
        const auto eight = outputs("tb8", "-t 8" + in + iv);
        const auto small = outputs("tbs", "-t 8 --traverse_param 10000/1000" + in + iv);
        EXPECT_EQ(one, eight) << iv;
        EXPECT_EQ(one, small) << iv;
        EXPECT_GT(one.at(".gc").size(), 1000u);
    }
}

}  // namespace
