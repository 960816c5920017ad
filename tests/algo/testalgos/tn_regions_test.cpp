// dataset tests: */TnRegionsRun.*:TnRegionsNormal.*:TnRegionsHapBam.*:TnRegionsPieces.*:TnRegionsOptions.*
// _TnRegions on the realistic data set (MORVATEL_DATASET): the whole tumour/normal region pipeline
// from the scans to the site alleles. Checked with bcftools against the data set's truth, across
// thread counts, pair-HMM chunk sizes and tiny shards, with a normal that carries the same reads,
// and on bad options.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/run_cache.h"
#include "support/test_files.h"

namespace {

using testsupport::run;

const std::string kDriver = MORVATEL_DRIVER;

struct Data {
    std::string ds, dir, ref, bam, normal, truth, intervals;
};

std::string sh(const std::string& cmd) {
    int st = 0;
    const std::string out = run(cmd + " 2>&1", &st);
    EXPECT_EQ(0, st) << cmd << "\n" << out;
    return out;
}

// The largest contig (714 kb), the truth cut to them, and a copy of the reads as sample NORMAL.
const Data& data() {
    static Data d = [] {
        Data x;
        if (!testsupport::dataSetPresent(&x.ds)) throw std::runtime_error("MORVATEL_DATASET is not set or incomplete");
        for (const char* t : {"samtools", "bcftools", "tabix"})
            if (!testsupport::haveTool(t)) throw std::runtime_error(std::string("missing oracle tool: ") + t);
        x.ref = x.ds + "/ref.fa";
        x.bam = x.ds + "/sample1.bam";
        x.dir = testsupport::sharedTempDir() + "/tn_regions";
        std::filesystem::create_directories(x.dir);
        x.intervals = x.dir + "/sub.bed";
        run("sort -k2,2nr " + x.ds + "/ref.fa.fai | head -1 | awk 'BEGIN{OFS=\"\\t\"}{print $1, 0, $2}' > " +
            x.intervals);
        x.truth = x.dir + "/truth.vcf.gz";
        sh("bcftools view -T " + x.intervals + " -Oz -o " + x.truth + " " + x.ds + "/truth.vcf.gz && tabix -f " + x.truth);
        x.normal = x.dir + "/normal.bam";
        sh("samtools addreplacerg -m overwrite_all -r 'ID:normal_rg\\tSM:NORMAL\\tPL:ILLUMINA' -o " + x.normal + " " +
           x.bam + " && samtools index " + x.normal);
        return x;
    }();
    return d;
}

// Runs _TnRegions; returns the output path. Tests that check the same run (same options and output
// name) share it within a build flavour and test command (support/run_cache.h); `more` names the
// run's other outputs that a test reads.
std::string tn(const std::string& name, const std::string& driverOpts, const std::string& algoOpts,
               const std::string& inputs = "", const std::vector<std::string>& more = {}) {
    const Data& d = data();
    const std::string out = d.dir + "/" + name + ".vcf.gz";
    const std::string cmd = kDriver + " " + driverOpts + " -r " + d.ref + " -i " + d.bam + " " + inputs +
                            " --interval " + d.intervals + " --algo _TnRegions --tumor_sample sample1 " + algoOpts +
                            " " + out + " 2>&1";
    int st = 0;
    std::vector<std::string> outputs = {out};
    outputs.insert(outputs.end(), more.begin(), more.end());
    const std::string log = testsupport::runShared({cmd, outputs, {}, {}}, &st);
    EXPECT_EQ(0, st) << cmd << "\n" << log;
    return out;
}

std::vector<std::string> records(const std::string& vcf) {
    return testsupport::splitLines(sh("bcftools view -H " + vcf + " | cut -f1,2,4,5"));
}

// Truth records (normalised, split) found among the calls; total in *n.
int recalled(const std::string& calls, const std::string& type, int* n) {
    const Data& d = data();
    const std::string a = calls + ".norm.vcf.gz", t = d.dir + "/truth." + type + ".vcf.gz";
    sh("bcftools norm -f " + d.ref + " -m -any -Oz -o " + a + " " + calls + " && tabix -f " + a);
    sh("bcftools norm -f " + d.ref + " -m -any " + d.truth + " | bcftools view -v " + type + " -Oz -o " + t +
       " && tabix -f " + t);
    *n = std::stoi(sh("bcftools view -H " + t + " | wc -l"));
    return std::stoi(sh("bcftools isec -n=2 -w2 " + a + " " + t + " | grep -vc '^#' || true"));
}

class TnRegionsRun : public ::testing::TestWithParam<const char*> {};

TEST_P(TnRegionsRun, TumourOnlyFindsTheTruth) {
    // At 3x a variant needs two good reads to pass the weighted scan (one q30 read at depth 3 scores
    // 1.92); about 60% of the truth SNVs and a third of the indels reach the calls.
    const std::string out = tn(std::string("t8_") + GetParam(), "-t 8", std::string("--scan ") + GetParam());
    ASSERT_EQ(0, std::system(("bcftools view -h " + out + " > /dev/null 2>&1").c_str()));
    int snps = 0, indels = 0;
    const int s = recalled(out, "snps", &snps), i = recalled(out, "indels", &indels);
    ASSERT_GT(snps, 100);
    ASSERT_GT(indels, 10);
    EXPECT_GE(s, snps / 2) << s << " of " << snps << " SNVs";
    EXPECT_GE(i, indels / 5) << i << " of " << indels << " indels";
}

TEST_P(TnRegionsRun, SameBytesAcrossThreadsAndChunks) {
    const std::string scan = std::string("--scan ") + GetParam();
    const std::string a = tn(std::string("t1_") + GetParam(), "-t 1", scan);
    const std::string want = sh("zcat " + a + " | md5sum");
    ASSERT_GT(records(a).size(), 100u);
    for (const auto& [name, opts, algo] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"t8", "-t 8", ""},
                                                                          {"c0", "-t 8", "--phmm_chunk_size 0"},
                                                                          {"c100", "-t 8", "--phmm_chunk_size 100"},
                                                                          {"cbig", "-t 8", "--phmm_chunk_size 1000000"}}) {
        const std::string b = tn(name + "_" + GetParam(), opts, algo.empty() ? scan : scan + " " + algo);
        EXPECT_EQ(sh("zcat " + b + " | md5sum"), want) << name;
    }
}

TEST_P(TnRegionsRun, TinyShardsWriteNoSiteTwice) {
    const std::string scan = std::string("--scan ") + GetParam();
    const std::vector<std::string> base = records(tn(std::string("t8_") + GetParam(), "-t 8", scan));
    const std::vector<std::string> tiny =
        records(tn(std::string("tiny_") + GetParam(), "-t 8 --traverse_param 1000/100", scan));
    std::set<std::string> seen;
    for (const std::string& r : tiny) {
        const std::string key = r.substr(0, r.find('\t', r.find('\t') + 1));
        EXPECT_TRUE(seen.insert(key).second) << "written twice: " << r;
    }
    const std::set<std::string> tinySet(tiny.begin(), tiny.end());
    size_t kept = 0;
    for (const std::string& r : base) kept += tinySet.count(r);
    EXPECT_GE(kept * 100, base.size() * 99) << kept << " of " << base.size();
}

INSTANTIATE_TEST_SUITE_P(Scans, TnRegionsRun, ::testing::Values("duoweft2", "duoweft"));

TEST(TnRegionsNormal, ANormalWithTheSameReadsLeavesAlmostNothing) {
    // Every variant of the data set is germline: with its own reads as the normal, the three-pass
    // scan finds the normal's alternative reads at every candidate.
    const Data& d = data();
    const std::vector<std::string> alone = records(tn("t8_duoweft", "-t 8", "--scan duoweft"));
    const std::vector<std::string> paired =
        records(tn("n_paired", "-t 4", "--scan duoweft --normal_sample NORMAL", "-i " + d.normal));
    ASSERT_GT(alone.size(), 200u);
    EXPECT_LT(paired.size() * 20, alone.size()) << paired.size() << " with the normal, " << alone.size() << " without";
}

TEST(TnRegionsHapBam, ReadersAcceptItAndEveryRecordIsTagged) {
    ASSERT_TRUE(testsupport::toolPresent("PicardCommandLine"));
    const Data& d = data();
    const std::string bam = d.dir + "/hap.bam";
    std::filesystem::remove(bam);
    const std::string calls = tn("hap", "-t 8", "--bam_output " + bam, "", {bam});
    sh("samtools quickcheck " + bam);
    const std::string v = sh("PicardCommandLine ValidateSamFile -I " + bam + " -R " + d.ref + " -MODE SUMMARY");
    EXPECT_NE(v.find("No errors found"), std::string::npos) << v;
    const int total = std::stoi(sh("samtools view -c " + bam));
    EXPECT_GT(total, 1000);
    EXPECT_EQ(sh("samtools view " + bam + " | grep -vc 'ZH:Z:A' || true"), "0\n");
    EXPECT_EQ(sh("samtools view " + bam + " | awk '$1 != \"HAPLOTYPE\"' | grep -vc 'ZR:Z:A' || true"), "0\n");
    // The calls are those of a run without the haplotype BAM, and the BAM's records are the same at
    // one thread.
    EXPECT_EQ(sh("zcat " + calls + " | md5sum"), sh("zcat " + tn("nohap", "-t 8", "") + " | md5sum"));
    const std::string bam1 = d.dir + "/hap1.bam";
    std::filesystem::remove(bam1);
    tn("hap1", "-t 1", "--bam_output " + bam1, "", {bam1});
    EXPECT_EQ(sh("samtools view " + bam + " | md5sum"), sh("samtools view " + bam1 + " | md5sum"));
}

TEST(TnRegionsPieces, ManyPiecesInFlightGiveTheSerialSitesAndRecords) {
    // One shard over the whole contig, walked in windows of 50 kb: every flush closes many regions,
    // whose pieces run side by side on four threads and must reach the site calling and the
    // haplotype BAM exactly as one after the other at one thread.
    const Data& d = data();
    const std::string bam1 = d.dir + "/pieces1.bam", bam4 = d.dir + "/pieces4.bam";
    for (const std::string& b : {bam1, bam4}) std::filesystem::remove(b);
    const std::string traverse = " --traverse_param 1000000/50000";
    const std::string one = tn("pieces1", "-t 1" + traverse, "--bam_output " + bam1, "", {bam1});
    const std::string four = tn("pieces4", "-t 4" + traverse, "--bam_output " + bam4, "", {bam4});
    ASSERT_GT(records(one).size(), 100u);
    EXPECT_EQ(sh("zcat " + four + " | md5sum"), sh("zcat " + one + " | md5sum"));
    ASSERT_GT(std::stoi(sh("samtools view -c " + bam1)), 1000);
    EXPECT_EQ(sh("samtools view " + bam4 + " | md5sum"), sh("samtools view " + bam1 + " | md5sum"));
    // And as the default walk at one thread.
    EXPECT_EQ(sh("zcat " + one + " | md5sum"), sh("zcat " + tn("t1_duoweft2", "-t 1", "--scan duoweft2") + " | md5sum"));
}

TEST(TnRegionsOptions, BadOptionsNameThemselves) {
    const Data& d = data();
    struct Case {
        std::string opts, message;
    } cases[] = {
        {"--tumor_sample sample1 --scan vantor", "_TnRegions: --scan must be duoweft2 or duoweft, not vantor"},
        {"--tumor_sample nobody", "_TnRegions: sample nobody is not in the input read groups"},
        {"--tumor_sample sample1 --normal_sample NORMAL", "_TnRegions: sample NORMAL is not in the input read groups"},
        {"", "_TnRegions: --tumor_sample is required"},
        {"--tumor_sample sample1 --phmm_chunk_size 12x", "_TnRegions: --phmm_chunk_size: \"12x\" is not an integer"},
        {"--tumor_sample sample1 --tumor_contamination_frac 2",
         "_TnRegions: --tumor_contamination_frac: \"2\" is out of range (0 to 1)"},
    };
    for (const Case& c : cases) {
        int st = 0;
        const std::string out = run(kDriver + " -r " + d.ref + " -i " + d.bam + " --algo _TnRegions " + c.opts + " " +
                                        d.dir + "/bad.vcf.gz 2>&1",
                                    &st);
        EXPECT_NE(st, 0) << c.opts;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.opts << "\n" << out;
        EXPECT_FALSE(std::filesystem::exists(d.dir + "/bad.vcf.gz")) << c.opts;
    }
}

}  // namespace
