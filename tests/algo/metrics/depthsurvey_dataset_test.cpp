// dataset tests: DepthsurveyDataset.*
// Depthsurvey on the realistic data set (MORVATEL_DATASET) against independent tools with the same
// counting rules: samtools depth -aa (defaults; -J = include_del; -s = count_type 1; -q 20 -Q 20 =
// min_base_qual 20 min_map_qual 20), mosdepth -n --by (count_type 1) and bedtools coverage -mean
// (include_del, on reads filtered with samtools view -F 0x704); its tables recomputed from samtools
// depth; gene totals from bedtools intersect of the intervals with a gene table's exons; a
// two-sample input; the same bytes at any thread count and shard size; no file beside the output
// touched. The per-locus comparisons cover the first five contigs (about 330 kb).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

using testsupport::readFile;
using testsupport::run;

const std::string kDriver = MORVATEL_DRIVER;
const std::string kHere = std::string(MORVATEL_TEST_DATA) + "/../algo/metrics";
const std::string kCheck = "/usr/bin/python3 " + kHere + "/depthsurvey_check.py";

struct Data {
    std::string ds, ref, flags, noqual, tbed, sub, dir;
};

struct TwoSamples {
    std::string two, s1, s2;
};

// Runs a shell command; fails the test with its output on a non-zero exit.
std::string sh(const std::string& cmd) {
    int st = 0;
    const std::string out = run(cmd + " 2>&1", &st);
    EXPECT_EQ(0, st) << cmd << "\n" << out;
    return out;
}

const Data& data() {
    static Data d = [] {
        Data x;
        const char* env = std::getenv("MORVATEL_DATASET");
        if (!env || !*env) throw std::runtime_error("MORVATEL_DATASET is not set (scripts/test.sh makes the data set)");
        for (const char* t : {"samtools", "bedtools", "mosdepth", "PicardCommandLine"})
            if (!testsupport::haveTool(t)) throw std::runtime_error(std::string("missing oracle tool: ") + t);
        x.ds = env;
        x.ref = x.ds + "/ref.fa";
        // The flag and no-quality copies and t.bed, shared with the other metrics tests.
        const std::string v = testsupport::derivedDataDir(x.ds, "metrics-variants");
        int st = 0;
        const std::string out = run(kHere + "/make_variants.sh " + x.ds + " " + v + " 2>&1", &st);
        if (st != 0) throw std::runtime_error("make_variants.sh failed: " + out);
        x.flags = v + "/flags.bam";
        x.noqual = v + "/noqual.bam";
        x.tbed = v + "/t.bed";
        x.dir = testsupport::sharedTempDir() + "/depthsurvey_ds";
        std::filesystem::create_directories(x.dir);
        x.sub = x.dir + "/sub.bed";
        run("head -5 " + x.ds + "/ref.fa.fai | awk 'BEGIN{OFS=\"\\t\"}{print $1, 0, $2}' > " + x.sub);
        return x;
    }();
    return d;
}

const TwoSamples& twoSamples() {
    static TwoSamples x = [] {
        TwoSamples t;
        int st = 0;
        // Two samples: the reads whose name has an odd length (both mates alike) move to a read
        // group of sample2; s1.bam and s2.bam hold each sample's reads.
        t.two = data().dir + "/two.bam";
        t.s1 = data().dir + "/s1.bam";
        t.s2 = data().dir + "/s2.bam";
        const std::string script = testsupport::writeTemp("depthsurvey_two.sh",
            "set -e\n"
            "samtools view -h \"$1/sample1.bam\" | awk 'BEGIN{OFS=\"\\t\"}\n"
            "  /^@RG/ {print; print \"@RG\\tID:rg2\\tSM:sample2\\tLB:lib2\"; next}\n"
            "  /^@/ {print; next}\n"
            "  length($1) % 2 == 1 {sub(/RG:Z:[^\\t]*/, \"RG:Z:rg2\")} {print}' | samtools view -b -o \"$2\" -\n"
            "samtools index \"$2\"\n"
            "samtools view -b -r sample1_rg1 -o \"$3\" \"$2\"\n"
            "samtools view -b -r rg2 -o \"$4\" \"$2\"\n");
        const std::string o = run("bash " + script + " " + data().ds + " " + t.two + " " + t.s1 + " " + t.s2 + " 2>&1", &st);
        if (st != 0) throw std::runtime_error("making the two-sample input failed: " + o);
        return t;
    }();
    return x;
}

// One driver run; the algo segments are given whole.
void driver(const std::string& args) { sh(kDriver + " -r " + data().ref + " " + args); }

std::string check(const std::string& args) {
    int st = 0;
    const std::string out = run(kCheck + " " + args + " 2>&1", &st);
    EXPECT_EQ(0, st) << args << "\n" << out;
    return out;
}

TEST(DepthsurveyDataset, PerLocusDepthEqualsSamtoolsDepth) {
    const Data& d = data();
    const std::string p = d.dir + "/locus_";
    // Four option sets in one pass.
    driver("-t 2 -i " + d.flags + " --interval " + d.sub + " --algo Depthsurvey " + p + "def --algo Depthsurvey --include_del " +
           p + "del --algo Depthsurvey --count_type 1 " + p + "ct1 --algo Depthsurvey --min_base_qual 20 --min_map_qual 20 " + p +
           "q20 --algo Depthsurvey --print_base_counts --include_del " + p + "bases");
    const std::vector<std::pair<std::string, std::string>> sets = {
        {"def", ""}, {"del", "-J"}, {"ct1", "-s"}, {"q20", "-q 20 -Q 20"}};
    for (const auto& [name, opts] : sets) {
        sh("samtools depth -aa -b " + d.sub + " " + opts + " " + d.flags + " > " + p + name + ".sd");
        const std::string out = check("locus " + p + name + " " + p + name + ".sd");
        EXPECT_NE(std::string::npos, out.find("compared 328554 positions, 0 differ")) << name << "\n" << out;
    }
    // A+C+G+T+N is the depth, D is the depth with deletions less the depth without.
    check("bases " + p + "bases " + p + "def.sd " + p + "del.sd");
    // The tables recomputed from the per-locus depths.
    check("tables " + p + "def sample1 " + p + "def.sd");
}

TEST(DepthsurveyDataset, ReadsWithoutQualitiesCountAsSamtoolsCountsThem) {
    const Data& d = data();
    const std::string p = d.dir + "/noqual";
    driver("-i " + d.noqual + " --interval " + d.sub + " --algo Depthsurvey " + p);
    sh("samtools depth -aa -b " + d.sub + " " + d.noqual + " > " + p + ".sd");
    check("locus " + p + " " + p + ".sd");
}

TEST(DepthsurveyDataset, EachSampleColumnEqualsSamtoolsDepthOfThatSample) {
    const Data& d = data();
    const TwoSamples& t = twoSamples();
    const std::string p = d.dir + "/two";
    driver("-t 2 -i " + t.two + " --interval " + d.sub + " --algo Depthsurvey --partition sample --partition library " + p);
    const std::string header = readFile(p).substr(0, readFile(p).find('\n'));
    EXPECT_EQ("Locus\tTotal_Depth\tsample_Average_Depth\tlibrary_Average_Depth\tsample1_Depth\tsample2_Depth\t"
              "sample1_lb_sample1_lib1_Depth\tsample2_lb_lib2_Depth",
              header);
    sh("samtools depth -aa -b " + d.sub + " " + t.s1 + " " + t.s2 + " > " + p + ".sd");
    check("locus " + p + " " + p + ".sd --first-column 4");
    // Two groups: the counts file has a row per rank, the second never above the first.
    const auto counts = testsupport::splitLines(readFile(p + ".sample_cumulative_coverage_counts"));
    ASSERT_EQ(3u, counts.size());
    EXPECT_EQ(0u, counts[1].find("NSamples_1\t328554\t"));
    EXPECT_EQ(0u, counts[2].find("NSamples_2\t328554\t"));
}

TEST(DepthsurveyDataset, IntervalSummaryAgainstMosdepthAndBedtools) {
    const Data& d = data();
    const std::string p = d.dir + "/iv_";
    driver("-t 2 -i " + d.ds + "/sample1.bam --interval " + d.tbed + " --algo Depthsurvey --omit_base_output --count_type 1 " +
           p + "ct1 --algo Depthsurvey --omit_base_output --include_del " + p + "del");
    sh("cd " + d.dir + " && mosdepth -t 2 -n --by " + d.tbed + " -T 15 iv_mos " + d.ds + "/sample1.bam");
    check("mosdepth " + p + "ct1 " + p + "mos.regions.bed.gz " + p + "mos.thresholds.bed.gz " + p +
          "mos.mosdepth.region.dist.txt");
    sh("samtools view -b -F 0x704 -o " + p + "filtered.bam " + d.ds + "/sample1.bam && samtools index " + p +
       "filtered.bam && bedtools coverage -mean -a " + d.tbed + " -b " + p + "filtered.bam > " + p + "bedtools.txt");
    check("bedtools " + p + "del " + p + "bedtools.txt");
}

TEST(DepthsurveyDataset, GeneTotalsAreSumsOfTheIntervalsOverTheirExons) {
    const Data& d = data();
    const std::string p = d.dir + "/genes";
    check("makegenes " + d.tbed + " " + p + ".refGene");
    driver("-t 2 -i " + d.ds + "/sample1.bam --interval " + d.tbed + " --algo Depthsurvey --omit_base_output --gene_list " + p +
           ".refGene " + p + "_once --algo Depthsurvey --omit_base_output --overlapping_transcript_count_multiple --gene_list " +
           p + ".refGene " + p + "_each");
    check("genes " + p + "_once " + p + ".refGene " + d.tbed);
    check("genes " + p + "_each " + p + ".refGene " + d.tbed + " --multiple");
    // The non-coding transcript's gene is not listed.
    EXPECT_EQ(std::string::npos, readFile(p + "_once.sample_gene_summary").find("GENE3"));
}

TEST(DepthsurveyDataset, SameBytesAtAnyThreadCountAndShardSize) {
    const Data& d = data();
    const TwoSamples& t = twoSamples();
    const std::vector<std::string> suffixes = {"", ".sample_summary", ".sample_statistics", ".sample_interval_summary",
                                               ".sample_interval_statistics", ".readgroup_cumulative_coverage_counts",
                                               ".readgroup_cumulative_coverage_proportions"};
    for (const std::string& intervals : {std::string(" --interval ") + d.tbed, std::string()}) {
        std::vector<std::string> outs;
        for (const char* opts : {"-t 1", "-t 8", "-t 3 --traverse_param 10000/1000"}) {
            const std::string dir = d.dir + "/det" + std::to_string(outs.size()) + (intervals.empty() ? "g" : "i");
            std::filesystem::create_directories(dir);
            // A user's file named like the first shard's part stays as it was.
            testsupport::writeFile(dir + "/x.depth_0", "mine\n");
            // The whole genome's per-locus output is large: only its tables are compared.
            driver(std::string(opts) + " -i " + t.two + intervals + " --algo Depthsurvey --partition sample --partition readgroup "
                   "--count_type 2 " + (intervals.empty() ? "--omit_base_output " : "--print_base_counts ") + dir + "/x.depth");
            EXPECT_EQ("mine\n", readFile(dir + "/x.depth_0"));
            // Nothing else is left beside the outputs: the parts are gone.
            size_t files = 0;
            for (const auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++files;
            EXPECT_EQ(1u + 1u + 12u, files) << dir;
            outs.push_back(dir + "/x.depth");
        }
        for (size_t i = 1; i < outs.size(); ++i)
            for (const std::string& s : suffixes)
                EXPECT_TRUE(readFile(outs[0] + s) == readFile(outs[i] + s)) << outs[i] << s;
    }
}

}  // namespace
