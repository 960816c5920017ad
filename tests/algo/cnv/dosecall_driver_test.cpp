// dataset tests: DosecallDriver.TwoDosecallsOverBamsEqualTheirSingleRuns:DosecallDriver.CopyNumberSetAcceptance
// Dosecall through the driver: refused settings and inputs on a small made-up fixture, the
// --tumor_het path, two Dosecalls in one run, and the acceptance on the copy-number set (het files
// against samtools mpileup and scipy, SNP segments against the planted changes, determinism).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/copy_number_set.h"
#include "support/peer_cache.h"
#include "support/test_files.h"

namespace {

using testsupport::run;

const std::string kDriver = MORVATEL_DRIVER;
const std::string kData = MORVATEL_TEST_DATA;
const std::string kHere = std::string(MORVATEL_TEST_DATA) + "/../algo/cnv";

std::string driver(const std::string& args, int* status = nullptr) { return run(kDriver + " " + args + " 2>&1", status); }

// Two contigs (chr10 first in the reference, then chr2), 300-base targets every 1.5 kb, a
// tangent-normal table and a segment table of one flat segment per contig, and a tumour het file
// with planted minor fractions: chr10 0.5 then 0.1 then 0.5, chr2 1/3.
struct Fixture {
    explicit Fixture(const std::string& dir) : dir(dir) {
        std::mt19937 gen(11);
        std::ofstream fa(dir + "/ref.fa");
        for (const auto& [name, len] : contigs) {
            std::string& seq = bases[name];
            for (int i = 0; i < len; ++i) seq += "ACGT"[gen() % 4];
            fa << ">" << name << "\n";
            for (int i = 0; i < len; i += 60) fa << seq.substr(i, 60) << "\n";
        }
        fa.close();
        run("samtools faidx " + dir + "/ref.fa");
        std::ofstream bed(dir + "/t.bed"), tn(dir + "/tn.tsv"), seg(dir + "/cnv.seg"), het(dir + "/tumor.het");
        tn << "contig\tstart\tstop\tname\ttumour\n";
        seg << "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";
        std::normal_distribution<double> noise(0, 0.1);
        for (const auto& [name, len] : contigs) {
            int n = 0;
            for (int s = 1000; s + 300 < len; s += 1500, ++n) {
                bed << name << "\t" << s << "\t" << s + 300 << "\tT_" << name << "_" << s << "\n";
                tn << name << "\t" << s + 1 << "\t" << s + 300 << "\tT_" << name << "_" << s << "\t" << noise(gen) << "\n";
                // One het site in most targets.
                if (gen() % 5 == 0) continue;
                const double f = name == "chr2" ? 1.0 / 3 : (s > 60000 && s < 120000) ? 0.1 : 0.5;
                const int depth = 60;
                const int alt = std::binomial_distribution<int>(depth, gen() % 2 ? f : 1 - f)(gen);
                het << name << "\t" << s + 101 << "\t" << depth - alt << "\t" << alt << "\n";
            }
            seg << "tumour\t" << name << "\t1001\t" << 1000 + 1500 * (n - 1) + 300 << "\t" << n << "\t1.0\t0\n";
        }
    }
    std::string common() const {
        return " -r " + dir + "/ref.fa --interval " + dir + "/t.bed --algo Dosecall --tumor_sample tumour "
               "--normal_sample normal --tan_normal " + dir + "/tn.tsv --cnv " + dir + "/cnv.seg";
    }
    std::string dir;
    const std::vector<std::pair<std::string, int>> contigs{{"chr10", 180000}, {"chr2", 90000}};
    std::map<std::string, std::string> bases;
};

// One group of 50-base reads over a site (1-based position `site` of chr10), all of one sample,
// carrying `base` there with base quality `qual`, mapping quality `mapq` and SAM flag `flag`.
struct ReadGroup {
    const char* group;  // read group: t (tumour), n (normal), x (a third sample)
    int site, count;
    bool alt;
    int qual = 30, mapq = 60, flag = 0;
};

// Reads of the groups as a sorted, indexed BAM.
void writeBam(const Fixture& fx, const std::string& path, const std::vector<ReadGroup>& groups) {
    std::vector<std::pair<int, std::string>> lines;
    const std::string& ref = fx.bases.at("chr10");
    int serial = 0;
    for (const ReadGroup& g : groups)
        for (int i = 0; i < g.count; ++i) {
            const int start = g.site - 20;  // 1-based
            std::string seq = ref.substr(start - 1, 50);
            const char r = seq[20];
            if (g.alt) seq[20] = r == 'A' ? 'C' : 'A';
            std::string qual(50, 'I');
            qual[20] = static_cast<char>(33 + g.qual);
            lines.push_back({start, "r" + std::to_string(++serial) + "\t" + std::to_string(g.flag) + "\tchr10\t" +
                                        std::to_string(start) + "\t" + std::to_string(g.mapq) + "\t50M\t*\t0\t0\t" + seq +
                                        "\t" + qual + "\tRG:Z:" + g.group});
        }
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr10\tLN:180000\n@SQ\tSN:chr2\tLN:90000\n"
                      "@RG\tID:t\tSM:tumour\n@RG\tID:n\tSM:normal\n@RG\tID:x\tSM:third\n";
    for (const auto& l : lines) sam += l.second + "\n";
    testsupport::writeFile(path + ".sam", sam);
    int st = 0;
    const std::string log = run("samtools view -b -o " + path + " " + path + ".sam && samtools index " + path + " 2>&1", &st);
    EXPECT_EQ(st, 0) << log;
}

TEST(DosecallDriver, RefusedSettingsAndInputs) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir w("dosecall_opts");
    Fixture fx(w.path());
    const std::string ref = " -r " + w / "ref.fa";
    const std::string het = " --tumor_het " + w / "tumor.het";
    // BAMs of one sample each: a third sample, and the tumour without its normal.
    for (const std::string sample : {"other", "tumour"}) {
        testsupport::writeFile(w / sample + ".sam", "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr10\tLN:180000\n@SQ\tSN:chr2\tLN:90000\n"
                                                    "@RG\tID:o\tSM:" + sample + "\n"
                                                    "r1\t0\tchr10\t1001\t60\t10M\t*\t0\t0\tAAAAAAAAAA\tIIIIIIIIII\tRG:Z:o\n");
        run("samtools view -b -o " + w / sample + ".bam " + w / sample + ".sam && samtools index " + w / sample + ".bam");
    }
    testsupport::writeFile(w / "bad.het", "chr10\t1101\t5\t7\nchr10\t0\t5\t7\n");
    // Damaged tangent-normal and segment tables: the common arguments with one of them swapped.
    const std::string tn = testsupport::readFile(w / "tn.tsv");
    testsupport::writeFile(w / "tn_cut.tsv", tn.substr(0, tn.size() - 7));
    testsupport::writeFile(w / "tn_empty.tsv", "");
    run("awk 'BEGIN{OFS=\"\t\"} NR == 3 {$5 = \".\"} {print}' " + w / "tn.tsv > " + w / "tn_dot.tsv");
    run("awk 'BEGIN{OFS=\"\t\"} NR == 4 {$3 = -1} {print}' " + w / "tn.tsv > " + w / "tn_neg.tsv");
    run("awk 'BEGIN{OFS=\"\t\"} NR == 4 {$3 = -2147483649} {print}' " + w / "tn.tsv > " + w / "tn_wide.tsv");
    testsupport::writeFile(w / "six.seg", "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                                          "tumour\tchr10\t1001\t1300\t1\t1.0\n");
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string args = fx.common();
        args.replace(args.find(from), from.size(), to);
        return args;
    };
    struct Case {
        std::string args, message;
        int status;
    } cases[] = {
        {fx.common(), "Dosecall: missing output file", 1},
        {fx.common() + " a b", "Dosecall: extra argument after output", 1},
        {" --interval " + w / "t.bed --algo Dosecall --tumor_sample t --normal_sample n --tan_normal " + w / "tn.tsv --cnv x o",
         "Dosecall: missing reference", 1},
        {ref + " --algo Dosecall --tumor_sample t --normal_sample n --tan_normal " + w / "tn.tsv --cnv x o",
         "Dosecall: missing interval list or bed file.", 1},
        {ref + " --interval " + w / "t.bed --algo Dosecall --normal_sample n --tan_normal " + w / "tn.tsv --cnv x o",
         "Dosecall: required to specify tumor and normal sample name.", 1},
        {ref + " --interval " + w / "t.bed --algo Dosecall --tumor_sample t --normal_sample t --tan_normal " + w / "tn.tsv --cnv x o",
         "Dosecall: tumor and normal sample names must differ", 1},
        {ref + " --interval " + w / "t.bed --algo Dosecall --tumor_sample t --normal_sample n --cnv x o",
         "Dosecall: missing tangent normal input file", 1},
        {ref + " --interval " + w / "t.bed --algo Dosecall --tumor_sample t --normal_sample n --tan_normal " + w / "tn.tsv o",
         "Dosecall: missing CNV variant call input file", 1},
        {fx.common() + " --no_such_option 1 o", "Dosecall: invalid option", 1},
        {fx.common() + " --pThresh 1.5 o", "pThresh should be between 0 and 1.", 1},
        {fx.common() + " --pThresh -0.1 o", "pThresh should be between 0 and 1.", 1},
        // Words that are no numbers were read as 0.
        {fx.common() + " --pThresh abc o", "--pThresh", 1},
        {fx.common() + " --min_map_qual 3O o", "--min_map_qual", 1},
        {fx.common() + " --max_snp_iter x o", "--max_snp_iter", 1},
        {fx.common() + " --max_snp_iter 0 o", "Maximum SNP segmentation iteration has to be positive.", 1},
        {fx.common() + " --min_snp_width 1 o", "Minimum SNP segmentation width has to be between 2 and 5.", 1},
        {fx.common() + " --min_snp_width 6 o", "Minimum SNP segmentation width has to be between 2 and 5.", 1},
        {fx.common() + " --read_flag_mask drop=bogus o", "read_flag_mask: Invalid value", 1},
        {fx.common() + " " + w / "o", "Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files.", 255},
        {fx.common() + " --tumor_sample nobody" + het + " " + w / "o",
         "Dosecall: Tumor sample is not found in the tangent norm input file.", 255},
        {fx.common() + " --tumor_het " + w / "bad.het " + w / "o", "bad.het line 2: position 0 is outside", 255},
        {fx.common() + " --tumor_het " + w / "none.het " + w / "o", "Failed to open tumor pileup file", 255},
        {" -i " + w / "other.bam" + fx.common() + " " + w / "o", "Tumor sample not found in the input BAM file.", 255},
        {" -i " + w / "tumour.bam" + fx.common() + " " + w / "o", "Normal sample not found in the input BAM file.", 255},
        // Damaged inputs are named with their line; the tangent-normal table is read while the options are.
        {with(w / "tn.tsv", w / "tn_cut.tsv") + het + " " + w / "o",
         "Ill-constructed input data file. " + w / "tn_cut.tsv line ", 1},
        {with(w / "tn.tsv", w / "tn_empty.tsv") + het + " " + w / "o",
         "Incorrect input target weights file. " + w / "tn_empty.tsv has no target line.", 1},
        {with(w / "tn.tsv", w / "tn_dot.tsv") + het + " " + w / "o",
         "Ill-constructed input data file. " + w / "tn_dot.tsv line 3: value . of sample tumour is not a number.", 1},
        {with(w / "tn.tsv", w / "tn_neg.tsv") + het + " " + w / "o",
         w / "tn_neg.tsv line 4: start 4001 or stop -1 is not a position.", 1},
        {with(w / "tn.tsv", w / "tn_wide.tsv") + het + " " + w / "o",
         w / "tn_wide.tsv line 4: start 4001 or stop -2147483649 is not a position.", 1},
        {with(w / "cnv.seg", w / "six.seg") + het + " " + w / "o",
         "CNV result file " + w / "six.seg is ill-formed: line 2 has 6 fields, not 7.", 255},
        // Counts that asked for hours of sampling, or for none at all.
        {fx.common() + " --num_copyratio_samples 1000000000 o", "--num_copyratio_samples", 1},
        {fx.common() + " --num_allelefraction_samples 1000000000 o", "--num_allelefraction_samples", 1},
        {fx.common() + " --num_copyratio_samples 0 o", "--num_copyratio_samples", 1},
        {fx.common() + " --num_allelefraction_samples -5 o", "--num_allelefraction_samples", 1},
        {fx.common() + " --num_copyratio_burnin 1000000000 o", "--num_copyratio_burnin", 1},
        {fx.common() + " --num_copyratio_samples 40 o",
         "Dosecall: --num_copyratio_burnin 50 must be below --num_copyratio_samples 40.", 1},
        {fx.common() + " --num_allelefraction_burnin 200 o",
         "Dosecall: --num_allelefraction_burnin 200 must be below --num_allelefraction_samples 200.", 1},
        {fx.common() + " --segment_merging_iter 1000000000 o", "--segment_merging_iter", 1},
        {fx.common() + " --max_snp_iter 1000000000 o", "--max_snp_iter", 1},
    };
    for (const Case& c : cases) {
        int st = 0;
        const std::string log = driver(c.args, &st);
        EXPECT_EQ(st, c.status) << c.args << "\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
    }
    // Accepted edges: pThresh 0 and 1, min_snp_width 5 and 2; the run writes its tables.
    for (const std::string opt : {"--pThresh 0", "--pThresh 1", "--min_snp_width 5", "--min_snp_width 2"}) {
        int st = 0;
        std::filesystem::remove(w / "ok.seg");
        const std::string log = driver(fx.common() + " " + opt + het + " " + w / "ok", &st);
        EXPECT_EQ(st, 0) << opt << "\n" << log;
        EXPECT_TRUE(std::filesystem::exists(w / "ok.seg")) << opt;
    }
    // The usage lists the options in their order, without debug and read_flag_mask.
    const std::string help = driver("--help --algo Dosecall o");
    EXPECT_NE(help.find("Usage for Dosecall: \n      driver -r reference.fasta -i input.bam [driver_options] \\\n"
                        "         --algo Dosecall [algo_options] output.tsv\nOptions for Dosecall:\n"
                        "      --tumor_sample"),
              std::string::npos)
        << help;
    EXPECT_EQ(help.find("read_flag_mask"), std::string::npos);
    EXPECT_LT(help.find("--max_snp_iter"), help.find("--min_snp_width"));
}

std::string lastSegments(const std::string& prefix, int* rounds = nullptr) {
    int k = 1;
    while (std::filesystem::exists(prefix + ".snpseg" + std::to_string(k + 1) + ".segments")) ++k;
    if (rounds) *rounds = k;
    return testsupport::readFile(prefix + ".snpseg" + std::to_string(k) + ".segments");
}

TEST(DosecallDriver, TumorHetInputSegmentsAndTwoAlgosInOneRun) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir w("dosecall_het");
    Fixture fx(w.path());
    int st = 0;
    std::string log = driver("-t 4" + fx.common() + " --debug 1 --tumor_het " + w / "tumor.het " + w / "a", &st);
    EXPECT_EQ(st, 0) << log;
    EXPECT_NE(log.find("merge iteration 1:"), std::string::npos) << log;
    EXPECT_NE(log.find("SNP segmentation round 1:"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(w / "a_normal.het"));
    EXPECT_FALSE(std::filesystem::exists(w / "a_tumor.het"));
    int rounds = 0;
    const std::string segments = lastSegments(w / "a", &rounds);
    // chr10 first (byte order of the names), its 0.1 run cut out near 60 kb and 120 kb.
    std::istringstream in(segments);
    std::vector<std::vector<std::string>> rows;
    for (std::string l; std::getline(in, l);) {
        std::istringstream f(l);
        std::vector<std::string> row;
        for (std::string x; f >> x;) row.push_back(x);
        rows.push_back(row);
    }
    ASSERT_GE(rows.size(), 4u) << segments;
    EXPECT_EQ(rows.front()[0], "chr10");
    EXPECT_EQ(rows.back()[0], "chr2");
    auto cutNear = [&](long at) {
        for (size_t i = 0; i + 1 < rows.size(); ++i)
            if (rows[i][0] == "chr10" && rows[i + 1][0] == "chr10" && std::stol(rows[i][2]) >= at - 4500 &&
                std::stol(rows[i + 1][1]) <= at + 4500)
                return true;
        return false;
    };
    EXPECT_TRUE(cutNear(60000)) << segments;
    EXPECT_TRUE(cutNear(120000)) << segments;
    // Without debug: no debug files, the progress lines still.
    log = driver("-t 4" + fx.common() + " --tumor_het " + w / "tumor.het " + w / "quiet", &st);
    EXPECT_NE(log.find("SNP segmentation round 1:"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(w / "quiet.snpseg1.segments"));
    // Two Dosecalls in one run, with different limits, each equal to its own single run.
    log = driver("-t 4" + fx.common() + " --debug 1 --max_snp_iter 1 --tumor_het " + w / "tumor.het " + w / "one", &st);
    EXPECT_EQ(st, 0) << log;
    const std::string second = fx.common().substr(fx.common().find(" --algo"));
    log = driver("-t 4" + fx.common() + " --debug 1 --tumor_het " + w / "tumor.het " + w / "b" + second +
                     " --debug 1 --max_snp_iter 1 --tumor_het " + w / "tumor.het " + w / "c",
                 &st);
    EXPECT_EQ(st, 0) << log;
    EXPECT_EQ(lastSegments(w / "b"), segments);
    for (const char* f : {".seg", ".af.param", ".cr.param"}) {
        EXPECT_EQ(testsupport::readFile(w / "b" + f), testsupport::readFile(w / "a" + f)) << f;
        EXPECT_EQ(testsupport::readFile(w / "c" + f), testsupport::readFile(w / "one" + f)) << f;
    }
    EXPECT_EQ(lastSegments(w / "c"), lastSegments(w / "one"));
    EXPECT_EQ(testsupport::readFile(w / "b.snpseg1.signal"), testsupport::readFile(w / "a.snpseg1.signal"));
}

// concurrency tests: DosecallDriver.HetCountingRulesOnMadeUpReads
TEST(DosecallDriver, HetCountingRulesOnMadeUpReads) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    ASSERT_TRUE(testsupport::pythonModulePresent("scipy"));
    testsupport::TempDir w("dosecall_rules");
    Fixture fx(w.path());
    // One site per target of chr10 (1-based 1101, 2601, ...), each showing one rule.
    auto site = [](int k) { return 1000 + 1500 * k + 101; };
    const std::vector<ReadGroup> groups = {
        // 0: base quality and mapping quality exactly at the floors count; the tumour is tested
        // without the binomial test.
        {"n", site(0), 10, false, 20, 30}, {"n", site(0), 10, true, 20, 30},
        {"t", site(0), 20, false}, {"t", site(0), 5, true},
        // 1: the normal's alternate reads below the mapping-quality floor: one allele, no site.
        {"n", site(1), 10, false}, {"n", site(1), 10, true, 30, 29}, {"t", site(1), 10, false}, {"t", site(1), 10, true},
        // 2: duplicates and 3: supplementary alignments are dropped by the default mask.
        {"n", site(2), 10, false}, {"n", site(2), 10, true, 30, 60, 0x400},
        {"n", site(3), 10, false}, {"n", site(3), 10, true, 30, 60, 0x800},
        // 4: a normal het site where the tumour has fewer than 15 reads: no tumour line.
        {"n", site(4), 10, false}, {"n", site(4), 10, true}, {"t", site(4), 5, false}, {"t", site(4), 5, true},
        // 5: the alternate reads belong to a third sample.
        {"n", site(5), 10, false}, {"x", site(5), 10, true},
        // 6: alternate bases below the base-quality floor.
        {"n", site(6), 10, false}, {"n", site(6), 10, true, 19},
        // 7: 20 against 2 is too lopsided for a het under the binomial test.
        {"n", site(7), 20, false}, {"n", site(7), 2, true},
        // 8: 14 reads in all: too few.
        {"n", site(8), 7, false}, {"n", site(8), 7, true},
    };
    writeBam(fx, w / "both.bam", groups);
    const std::string common = fx.common() + " --tumor_het " + w / "ignored.het ";
    int st = 0;
    for (const std::string t : {"1", "4"}) {
        const std::string log = driver("-t " + t + " -i " + w / "both.bam" + common + w / ("d" + t), &st);
        ASSERT_EQ(st, 0) << log;
    }
    const std::string p0 = std::to_string(site(0)), p4 = std::to_string(site(4));
    EXPECT_EQ(testsupport::readFile(w / "d1_normal.het"),
              "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\nchr10\t" + p0 + "\t10\t10\nchr10\t" + p4 + "\t10\t10\n");
    EXPECT_EQ(testsupport::readFile(w / "d1_tumor.het"), "chr10\t" + p0 + "\t20\t5\n");
    for (const char* f : {"_normal.het", "_tumor.het"})
        EXPECT_EQ(testsupport::readFile(w / "d4" + f), testsupport::readFile(w / "d1" + f)) << f;
    // samtools mpileup and scipy under the same rules agree.
    std::string log = run("samtools view -b -r n -o " + w / "normal.bam " + w / "both.bam && samtools index " +
                              w / "normal.bam && samtools view -b -r t -o " + w / "tumour.bam " + w / "both.bam && samtools index " +
                              w / "tumour.bam && " + testsupport::python3() + " " + kHere + "/het_oracle.py " + w / "ref.fa " +
                              w / "t.bed " + w / "tumour.bam " + w / "normal.bam " + w / "oracle 2>&1",
                          &st);
    ASSERT_EQ(st, 0) << log;
    EXPECT_EQ(testsupport::readFile(w / "oracle_normal.het"), testsupport::readFile(w / "d1_normal.het"));
    EXPECT_EQ(testsupport::readFile(w / "oracle_tumor.het"), testsupport::readFile(w / "d1_tumor.het"));
    // A run without sites writes the header line alone and an empty tumour file, and says why it
    // models nothing.
    writeBam(fx, w / "none.bam", {{"n", site(1), 20, false}, {"t", site(1), 20, false}});
    log = driver("-t 2 -i " + w / "none.bam" + common + w / "none", &st);
    EXPECT_EQ(st, 1) << log;
    EXPECT_NE(log.find("no heterozygous sites"), std::string::npos) << log;
    EXPECT_EQ(testsupport::readFile(w / "none_normal.het"), "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n");
    EXPECT_EQ(testsupport::readFile(w / "none_tumor.het"), "");
    // A het file that cannot be created ends the run non-zero, naming it.
    log = driver("-t 2 -i " + w / "both.bam" + common + w / "missing/dir/x", &st);
    EXPECT_NE(st, 0) << log;
    EXPECT_NE(log.find("Dosecall: cannot write " + w / "missing/dir/x_normal.het: the folder " + w / "missing/dir" +
                       " does not exist"),
              std::string::npos)
        << log;
}

// The panel of the six normals and the tumour's CNV calls against it: w/cnv.seg and its .tn.tsv,
// shared with every test of the set (copy_number_set.h).
void callTumourCopyNumber(const std::string& set, const testsupport::TempDir& w) {
    std::string log;
    ASSERT_TRUE(cnvtest::panelAndTumourCalls(set, w.path(), &log)) << log;
}

// Two Dosecalls over the BAMs in one run each write what a single run writes. Algos open in
// parallel and both take the driver's target map: one of them once got a half-built map and
// counted no site, or lost whole contigs. Three runs, since that depended on thread timing.
TEST(DosecallDriver, TwoDosecallsOverBamsEqualTheirSingleRuns) {
    std::string ds;
    ASSERT_TRUE(testsupport::dataSetPresent(&ds));
    const std::string set = cnvtest::copyNumberSet(ds);
    testsupport::TempDir w("dosecall_two");
    callTumourCopyNumber(set, w);
    if (HasFatalFailure()) return;
    const std::string algo = " --algo Dosecall --tumor_sample tumour --normal_sample normal --tan_normal " +
                             w / "cnv.seg.tn.tsv --cnv " + w / "cnv.seg ";
    const std::string common = " -i " + set + "/tumour.bam -i " + set + "/normal.bam -r " + set + "/ref.fa --interval " +
                               set + "/t.bed";
    int st = 0;
    std::string log = driver("-t 8" + common + algo + w / "one", &st);
    ASSERT_EQ(st, 0) << log;
    for (int k = 0; k < 3; ++k) {
        log = driver("-t 8" + common + algo + w / "twoA" + algo + w / "twoB", &st);
        ASSERT_EQ(st, 0) << log;
        for (const char* f : {"_tumor.het", ".seg", ".af.param", ".cr.param"}) {
            EXPECT_EQ(testsupport::readFile(w / "twoA" + f), testsupport::readFile(w / "one" + f)) << f;
            EXPECT_EQ(testsupport::readFile(w / "twoB" + f), testsupport::readFile(w / "one" + f)) << f;
        }
    }
}

TEST(DosecallDriver, CopyNumberSetAcceptance) {
    for (const char* t : {"samtools", "bwa", "dwgsim"}) ASSERT_TRUE(testsupport::toolPresent(t));
    ASSERT_TRUE(testsupport::pythonModulePresent("scipy"));
    std::string ds;
    ASSERT_TRUE(testsupport::dataSetPresent(&ds));
    const std::string set = cnvtest::copyNumberSet(ds);
    testsupport::TempDir w("dosecall_accept");
    // The CNV panel of the six normals and the tumour's calls against it.
    callTumourCopyNumber(set, w);
    if (HasFatalFailure()) return;
    int st = 0;
    std::string log;
    const std::string common = " -r " + set + "/ref.fa --interval " + set + "/t.bed --algo Dosecall --tumor_sample tumour "
                               "--normal_sample normal --tan_normal " + w / "cnv.seg.tn.tsv --cnv " + w / "cnv.seg" +
                               " --debug 1 ";
    const std::string bams = " -i " + set + "/tumour.bam -i " + set + "/normal.bam";
    log = driver("-t 8" + bams + common + w / "d8", &st);
    ASSERT_EQ(st, 0) << log;
    // Het files: samtools mpileup counts and scipy's binomial decisions, to the byte. The oracle
    // reads the set alone: the other build flavour's run of this test takes its files from the
    // peer cache.
    std::vector<std::string> oraclePrograms = testsupport::pythonModuleFiles("scipy");
    oraclePrograms.push_back(testsupport::peercache::resolveProgram("samtools"));
    log = testsupport::runPeer({testsupport::python3() + " " + kHere + "/het_oracle.py " + set + "/ref.fa " + set +
                                    "/t.bed " + set + "/tumour.bam " + set + "/normal.bam " + w / "oracle 2>&1",
                                {w / "oracle_normal.het", w / "oracle_tumor.het"},
                                {},
                                oraclePrograms},
                               &st);
    ASSERT_EQ(st, 0) << log;
    EXPECT_EQ(testsupport::readFile(w / "d8_normal.het"), testsupport::readFile(w / "oracle_normal.het"));
    EXPECT_EQ(testsupport::readFile(w / "d8_tumor.het"), testsupport::readFile(w / "oracle_tumor.het"));
    // Breakpoints within 3 targets (4.5 kb) of the deletion and LOH edges; per-site estimates per
    // region against the planted fractions.
    log = run(testsupport::python3() + " " + kHere + "/snp_segments_check.py " + set + "/truth.bed " + w / "d8" + " 2>&1",
              &st);
    EXPECT_EQ(st, 0) << log;
    // Same bytes at 1 thread, on rerun, and from the tumour het file without BAMs.
    log = driver("-t 1" + bams + common + w / "d1", &st);
    ASSERT_EQ(st, 0) << log;
    log = driver("-t 8" + bams + common + w / "again", &st);
    ASSERT_EQ(st, 0) << log;
    log = driver("-t 8" + common + " --tumor_het " + w / "d8_tumor.het " + w / "het", &st);
    ASSERT_EQ(st, 0) << log;
    // The tables: pandas reads them; minor-allele fractions, copy-ratio order and edges against
    // the planted changes.
    log = run(testsupport::python3() + " " + kHere + "/dosecall_tables_check.py " + set + "/truth.bed " + set +
                  "/t.bed " + w / "d8" + " 2>&1",
              &st);
    EXPECT_EQ(st, 0) << log;
    int rounds = 0;
    const std::string segments = lastSegments(w / "d8", &rounds);
    for (const std::string other : {"d1", "again", "het"}) {
        EXPECT_EQ(lastSegments(w / other), segments) << other;
        for (int k = 1; k <= rounds; ++k)
            EXPECT_EQ(testsupport::readFile(w / other + ".snpseg" + std::to_string(k) + ".signal"),
                      testsupport::readFile(w / "d8.snpseg" + std::to_string(k) + ".signal"))
                << other << " " << k;
        for (const char* f : {".seg", ".af.param", ".cr.param"})
            EXPECT_EQ(testsupport::readFile(w / other + f), testsupport::readFile(w / "d8" + f)) << other << f;
        if (other == "het") continue;
        for (const char* f : {"_normal.het", "_tumor.het"})
            EXPECT_EQ(testsupport::readFile(w / other + f), testsupport::readFile(w / "d8" + f)) << other << f;
    }
}

}  // namespace
