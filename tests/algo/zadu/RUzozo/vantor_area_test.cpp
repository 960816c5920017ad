// dataset tests: VantorArea.*
// Vantor's area information (--area_info) and region entropy (--ann_entropy) end to end, on the
// tumour/normal mix of make_duopile_pairs.sh (the 50% tumour and its normal) over 60 kb of one
// contig: the file's lines (one per region, in genome order, ratios that fit their counts), the
// lines and HENTROPY of real regions recomputed from the run's own diagnostic listing by
// vantor_area_oracle.py, the same bytes at one and four threads, AD within samtools mpileup's
// counts, one PID and one PGT per sample in a strict pysam read, and the same records when a
// contamination-downsampled run is repeated.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_cache.h"
#include "support/test_files.h"
#include "support/tumour_normal_set.h"

namespace {

const std::string kDriver = MORVATEL_DRIVER;
const std::string kContig = "NODE_2_length_401271_cov_0.803907_ID_2579";
const std::string kRegion = kContig + ":1-60000";
// The regions whose diagnostic listing the entropy check reads.
const int kListFrom = 20001, kListTo = 40000;

using testsupport::run;

using testsupport::split;

// One driver run over kRegion and what the tests read of it.
struct DriverRun {
    std::string vcf, area, stderrText;
};

// The runs every test shares, made once per test process (and once per test command when the
// run cache is on).
struct Runs {
    std::string dir;  // the pair set
    testsupport::TempDir tmp{"vantor_area"};
    DriverRun listed, oneThread, downsampled, downsampledAgain;
    std::string error;
};

Runs* gRuns = nullptr;

class VantorArea : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gRuns = new Runs;
        Runs& r = *gRuns;
        // Checks the data set and the tools the tests call too.
        if (auto made = testsupport::tumourNormalSet(&r.dir); !made) r.error += "pair set: " + std::string(made.message());
        if (!r.error.empty()) return;
        const std::string dbg = "dbgloc=" + kContig + ":" + std::to_string(kListFrom) + "-" + std::to_string(kListTo) + "#16";
        r.listed = call("listed", "--area_info @area --ann_entropy", 4, dbg);
        r.oneThread = call("one", "--area_info @area --ann_entropy", 1, "");
        r.downsampled = call("ds4", "--tumor_contamination_frac 0.1 --area_info @area", 4, "");
        r.downsampledAgain = call("ds2", "--tumor_contamination_frac 0.1 --area_info @area", 2, "");
    }
    static void TearDownTestSuite() {
        delete gRuns;
        gRuns = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(gRuns->error.empty()) << gRuns->error; }

    // Vantor on the 50% tumour and the normal over kRegion; "@area" in extra becomes the run's
    // area-info path. Standard error is kept (the diagnostic listing).
    static DriverRun call(const std::string& name, std::string extra, int threads, const std::string& env) {
        Runs& r = *gRuns;
        DriverRun out;
        out.vcf = r.tmp.path() + "/" + name + ".vcf.gz";
        out.area = r.tmp.path() + "/" + name + ".area.tsv";
        extra.replace(extra.find("@area"), 5, out.area);
        const std::string cmd = env + " " + kDriver + " -t " + std::to_string(threads) + " -r " + r.dir +
                                "/ref2.fa -i " + r.dir + "/tumour50.bam -i " + r.dir + "/normal.bam --interval " +
                                kRegion +
                                " --algo Vantor --tumor_sample tumour --normal_sample normal --disable_detector sv " +
                                extra + " " + out.vcf + " 2>&1 >/dev/null";
        int st = 0;
        out.stderrText = testsupport::runShared({cmd, {out.vcf, out.vcf + ".tbi", out.area}, {}, {}}, &st);
        if (st != 0) r.error += name + ": exit " + std::to_string(st) + "\n" + out.stderrText.substr(0, 2000);
        return out;
    }
    static std::string records(const std::string& vcf) { return run("zcat " + vcf + " | grep -v '^#'"); }
};

}  // namespace

TEST_F(VantorArea, FileHasOneLinePerRegionInGenomeOrderWithFittingRatios) {
    const DriverRun& a = gRuns->listed;
    const std::vector<std::string> lines = split(run("cat " + a.area), '\n');
    ASSERT_GT(lines.size(), 100u);
    EXPECT_EQ(lines[0] + "\n",
              "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\tpoor_read_ratio\t"
              "entropy\thap_cnt\tphase_span\n");
    EXPECT_EQ(run("tail -c 1 " + a.area), "\n") << "the last line is cut";
    std::vector<std::pair<long, long>> spans;
    for (size_t i = 1; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const std::vector<std::string> f = split(lines[i], '\t');
        ASSERT_EQ(f.size(), 11u);
        EXPECT_EQ(f[0], kContig);
        const long start = std::stol(f[1]), end = std::stol(f[2]);
        const int tot = std::stoi(f[3]), dip = std::stoi(f[4]), poor = std::stoi(f[5]), haps = std::stoi(f[9]);
        const double dipRatio = std::stod(f[6]), poorRatio = std::stod(f[7]), entropy = std::stod(f[8]);
        EXPECT_LE(1, start);
        EXPECT_LE(start, end);
        if (!spans.empty()) {
            EXPECT_LT(spans.back(), std::make_pair(start, end)) << "out of genome order or twice";
        }
        spans.emplace_back(start, end);
        EXPECT_GT(tot, 0);
        EXPECT_GE(haps, 1);
        EXPECT_LE(dip + poor, tot);
        for (double ratio : {dipRatio, poorRatio}) {
            EXPECT_GE(ratio, 0.0);
            EXPECT_LE(ratio, 1.0);
        }
        EXPECT_NEAR(dipRatio, (double)dip / tot, 5e-7);
        EXPECT_NEAR(poorRatio, (double)poor / tot, 5e-7);
        // The reads split into at most one class per haplotype and one per poor read.
        EXPECT_GE(entropy, 0.0);
        EXPECT_LE(entropy, std::log((double)std::min(tot, haps + poor)) + 1e-6);
        EXPECT_GE(std::stoi(f[10]), 0);
    }
    // Every record lies in the region that called it.
    size_t checked = 0;
    for (const std::string& pos : split(run("bcftools query -f '%POS\\n' " + a.vcf), '\n')) {
        if (pos.empty()) continue;
        const long p = std::stol(pos);
        bool inside = false;
        for (const auto& [s, e] : spans) inside |= s <= p && p <= e;
        EXPECT_TRUE(inside) << "record at " << p << " has no region line";
        ++checked;
    }
    EXPECT_GT(checked, 20u);
}

TEST_F(VantorArea, RegionsAndEntropyEqualARecomputationFromTheListing) {
    const DriverRun& a = gRuns->listed;
    const std::string d = gRuns->tmp.path();
    ASSERT_TRUE(testsupport::toolPresent("python3"));
    EXPECT_NE(run("bcftools view -h " + a.vcf).find("##FORMAT=<ID=HENTROPY,Number=1,Type=Float,"), std::string::npos);
    // Every record carries both samples' entropies.
    EXPECT_EQ(run("bcftools query -f '[%HENTROPY\\t]\\n' " + a.vcf + " | grep -cP '(^|\\t)\\.(\\t|$)'"), "0\n");
    run("bcftools query -f '%POS\\t[%HENTROPY\\t]\\n' " + a.vcf + " > " + d + "/hentropy.txt");
    {
        std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen((d + "/listing.txt").c_str(), "w"), std::fclose);
        ASSERT_TRUE(f);
        ASSERT_EQ(std::fwrite(a.stderrText.data(), 1, a.stderrText.size(), f.get()), a.stderrText.size());
    }
    int st = 0;
    const std::string out = run(testsupport::python3() + " " + MORVATEL_TEST_DATA + "/../algo/zadu/RUzozo/vantor_area_oracle.py " +
                                    d + "/listing.txt " + a.area + " " + d + "/hentropy.txt " + kContig + " " +
                                    std::to_string(kListFrom) + " " + std::to_string(kListTo) + " 20 2>&1",
                                &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out.rfind("ok ", 0), 0u) << out;
}

TEST_F(VantorArea, SameBytesAtOneAndFourThreads) {
    // The four-thread run also prints its diagnostic listing, which must change nothing.
    auto body = [](const DriverRun& r) { return run("zcat " + r.vcf + " | grep -v '^##MorvatelCommandLine'"); };
    const std::string four = body(gRuns->listed);
    EXPECT_GT(split(four, '\n').size(), 50u);
    EXPECT_EQ(body(gRuns->oneThread), four);
    const std::string area = run("cat " + gRuns->listed.area);
    EXPECT_GT(area.size(), 1000u);
    EXPECT_EQ(run("cat " + gRuns->oneThread.area), area);
}

TEST_F(VantorArea, AlleleDepthsWithinSamtoolsPileupCounts) {
    // samtools with the reads our mask drops left out and nothing else filtered (no base or mapping
    // quality floor, orphans and overlapping mates kept): an upper bound on what AD can count.
    const DriverRun& a = gRuns->listed;
    const std::string d = gRuns->tmp.path();
    const std::vector<std::string> recs =
        split(run("bcftools view -v snps " + a.vcf + " | bcftools query -f '%POS\\t%REF\\t%ALT\\t[%AD\\t]\\n'"), '\n');
    run("bcftools view -v snps " + a.vcf + " | bcftools query -f '%CHROM\\t%POS\\n' > " + d + "/snps.txt");
    std::map<std::string, std::map<long, std::pair<std::string, int>>> pile;  // sample -> POS -> bases, depth
    for (const char* sample : {"tumour", "normal"}) {
        const std::string bam = gRuns->dir + "/" + (std::string(sample) == "tumour" ? "tumour50" : "normal") + ".bam";
        const std::string out = run("samtools mpileup -B -x -A -Q 0 -q 0 -d 0 --ff UNMAP,SECONDARY,QCFAIL,DUP -l " + d +
                                    "/snps.txt -f " + gRuns->dir + "/ref2.fa " + bam + " 2>/dev/null");
        for (const std::string& line : split(out, '\n')) {
            const std::vector<std::string> f = split(line, '\t');
            if (f.size() >= 5) pile[sample][std::stol(f[1])] = {f[4], std::stoi(f[3])};
        }
    }
    // ALT bases of a pileup column: a base equal to alt, skipping read starts, ends and indels.
    auto altCount = [](const std::string& bases, char alt) {
        int n = 0;
        for (size_t i = 0; i < bases.size(); ++i) {
            const char c = bases[i];
            if (c == '^') {
                ++i;
            } else if (c == '+' || c == '-') {
                size_t j = i + 1, len = 0;
                while (j < bases.size() && std::isdigit((unsigned char)bases[j])) len = len * 10 + (size_t)(bases[j++] - '0');
                i = j + len - 1;
            } else if (std::toupper((unsigned char)c) == alt) {
                ++n;
            }
        }
        return n;
    };
    size_t checked = 0;
    for (const std::string& line : recs) {
        const std::vector<std::string> f = split(line, '\t');
        if (f.size() < 5) continue;
        SCOPED_TRACE(line);
        const long pos = std::stol(f[0]);
        const char alt = f[2][0];
        const char* samples[] = {"tumour", "normal"};
        for (int s = 0; s < 2; ++s) {
            const std::vector<std::string> ad = split(f[3 + s], ',');
            ASSERT_EQ(ad.size(), 2u) << samples[s];
            const int ref = std::stoi(ad[0]), altAd = std::stoi(ad[1]);
            // samtools prints no column where no read covers the site.
            const auto it = pile[samples[s]].find(pos);
            const std::pair<std::string, int> none{"", 0};
            const auto& [bases, depth] = it == pile[samples[s]].end() ? none : it->second;
            EXPECT_LE(altAd, altCount(bases, alt)) << samples[s];
            EXPECT_LE(ref + altAd, depth) << samples[s];
        }
        ++checked;
    }
    EXPECT_GE(checked, 20u);
}

TEST_F(VantorArea, OnePhaseIdAndGenotypePerSampleInAStrictRead) {
    ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
    const std::string script =
        "import sys, pysam\n"
        "v = pysam.VariantFile(sys.argv[1])\n"
        "n = 0\n"
        "for rec in v:\n"
        "    for s in ('tumour', 'normal'):\n"
        "        f = rec.samples[s]\n"
        "        for k in ('PID', 'PGT'):\n"
        "            if k in f and f[k] is not None:\n"
        "                x = f[k]\n"
        "                if not isinstance(x, str) or ',' in x:\n"
        "                    sys.exit('%s %d %s %s: %r' % (rec.chrom, rec.pos, s, k, x))\n"
        "                n += k == 'PID'\n"
        "print(n)\n";
    const std::string path = gRuns->tmp.path() + "/phase_check.py";
    {
        std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "w"), std::fclose);
        ASSERT_TRUE(f);
        std::fputs(script.c_str(), f.get());
    }
    int st = 0;
    const std::string out = run(testsupport::python3() + " " + path + " " + gRuns->listed.vcf + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_GE(std::stoi(out), 10) << "too few phased records to say anything";
    const std::string header = run("bcftools view -h " + gRuns->listed.vcf);
    for (const char* k : {"PID", "PGT"})
        EXPECT_NE(header.find(std::string("##FORMAT=<ID=") + k + ",Number=1,"), std::string::npos) << k;
}

TEST_F(VantorArea, ContaminationDownsamplingGivesTheSameRecordsOnARerun) {
    const std::string a = records(gRuns->downsampled.vcf), b = records(gRuns->downsampledAgain.vcf);
    EXPECT_GT(split(a, '\n').size(), 10u);
    EXPECT_EQ(b, a);
    EXPECT_EQ(run("cat " + gRuns->downsampledAgain.area), run("cat " + gRuns->downsampled.area));
    // The option takes effect: a tenth of the tumour's reads left out changes the calls.
    auto sites = [](const DriverRun& r) { return run("zcat " + r.vcf + " | grep -v '^#' | cut -f1-7"); };
    EXPECT_NE(sites(gRuns->downsampled), sites(gRuns->oneThread));
}

TEST(VantorAreaFile, AFileThatCannotBeWrittenFailsTheRunWithNoOutput) {
    // Created when the detector is built (a missing folder ends the run at set-up) and closed,
    // checked, at the detector's close (a full device fails the run): either way no VCF that could
    // pass for a finished one.
    testsupport::TempDir tmp{"vantor_area_bad"};
    struct Case {
        std::string path;
        int status;
        const char* message;
    } cases[] = {
        {tmp.path() + "/no/such/folder/area.tsv", 1, "Vantor: failed to create area info file."},
        {"/dev/full", 255, "Failed to write file /dev/full: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string out = tmp.path() + "/out.vcf.gz";
        int st = 0;
        const std::string err = run(kDriver + " -r " + MORVATEL_TEST_DATA + "/bam/ref.fa -i " + MORVATEL_TEST_DATA +
                                        "/bam/sample.bam --algo Vantor --tumor_sample sample1 --disable_detector sv "
                                        "--area_info " +
                                        c.path + " " + out + " 2>&1",
                                    &st);
        EXPECT_EQ(st, c.status) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(std::filesystem::exists(out + ".tbi"));
    }
    EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/no"));
}
