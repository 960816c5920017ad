// dataset tests: PurityprobeRun.*
// Purityprobe run by the driver on mixes of two individuals made on the first contigs of the
// realistic data set's reference (make_purity_mixes.sh, once per data set, under a lock): the
// estimate against the mixed share, the base report against samtools mpileup, categories,
// determinism, and the failures.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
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
const std::string kHere = std::string(MORVATEL_TEST_DATA) + "/../algo/zadu";

struct Row {
    std::string name;
    double contamination = -1, width = -1, low = -1, high = -1;
    int sites = -1;
};

std::vector<Row> rows(const std::string& table) {
    std::vector<Row> out;
    const auto lines = splitLines(readFile(table));
    for (size_t i = 1; i < lines.size(); ++i) {
        std::istringstream in(lines[i]);
        Row r;
        std::string pop, fit;
        in >> r.name >> pop >> fit >> r.contamination >> r.width >> r.low >> r.high >> r.sites;
        out.push_back(r);
    }
    return out;
}

class PurityprobeRun : public ::testing::Test {
protected:
    void SetUp() override {
        std::string ds;
        ASSERT_TRUE(testsupport::dataSetPresent(&ds));
        ASSERT_TRUE(testsupport::toolPresent("samtools"));
        ASSERT_TRUE(testsupport::toolPresent("tabix"));
        // The two individuals live on the reference's first contigs, 2.5 million bases of them: some
        // two thousand sites in the fit, and the 5% mix estimated as on the whole genome (5.195, its
        // interval 4.80-5.69; on 1.5 million bases it was 5.79, past the tolerance), at half the
        // cost of simulating and aligning both on the whole genome. The folder's name carries the
        // size, so that mixes made on another share are never taken for these.
        const std::string bases = "2500000";
        dir = ds + ".purity-" + bases;
        // Checked again under the lock, so that a run that waited does not make it a second time.
        if (!std::filesystem::exists(dir + "/done")) {
            int st = 0;
            const std::string out = run("flock " + ds + ".purity.lock sh -c '[ -f " + dir + "/done ] || { " + kHere +
                                            "/make_purity_mixes.sh --bases " + bases + " " + dir + " " + ds +
                                            "/ref.fa 4 0 5 && touch " + dir + "/done; }' 2>&1",
                                        &st);
            ASSERT_EQ(st, 0) << out;
        }
        ref = dir + "/A/ref.fa";
    }

    // Runs the driver; returns its standard error.
    std::string driver(const std::string& args, int* status) {
        return run(kDriver + " " + args + " 2>&1 >/dev/null", status);
    }
    std::string probe(const std::string& bam, const std::string& out, const std::string& extra, int* status,
                      const std::string& threads = "-t 8") {
        return driver(threads + " -r " + ref + " -i " + bam + " --algo Purityprobe --pop_vcf " + dir +
                          "/pop.vcf.gz --genotype_vcf " + dir + "/A/truth.vcf.gz " + extra + " " + out,
                      status);
    }

    std::string dir, ref;
    testsupport::TempDir tmp{"purity"};
};

TEST_F(PurityprobeRun, EstimateFollowsTheMixedShare) {
    for (int f : {0, 5}) {
        SCOPED_TRACE(f);
        const std::string out = tmp / ("mix" + std::to_string(f) + ".txt");
        int st = -1;
        const std::string err = probe(dir + "/mix" + std::to_string(f) + ".bam", out, "", &st);
        ASSERT_EQ(st, 0) << err;
        const auto r = rows(out);
        ASSERT_EQ(r.size(), 1u) << readFile(out);
        EXPECT_EQ(r[0].name, "META");
        // The contaminant shows the major allele with probability 0.98.
        const double expected = f / 0.98, step = 100.0 / 1001;
        if (f == 0) {
            EXPECT_LE(r[0].contamination, 0.3);
        } else {
            EXPECT_NEAR(r[0].contamination, expected, std::max(0.3, 0.1 * f)) << readFile(out);
            EXPECT_GE(expected, r[0].low - step);
            EXPECT_LE(expected, r[0].high + step);
        }
        EXPECT_NEAR(r[0].width, r[0].high - r[0].low, 1e-3);
        EXPECT_GT(r[0].sites, 500);
    }
}

// Counts a samtools mpileup base column: A, C, G, T (either strand), reference dots as refBase.
std::map<char, int> pileupCounts(const std::string& bases, char refBase) {
    std::map<char, int> n;
    for (size_t i = 0; i < bases.size(); ++i) {
        char c = bases[i];
        if (c == '^') {
            ++i;  // mapping quality follows
        } else if (c == '+' || c == '-') {
            size_t j = i + 1;
            int len = 0;
            while (j < bases.size() && std::isdigit(static_cast<unsigned char>(bases[j]))) len = len * 10 + (bases[j++] - '0');
            i = j + len - 1;
        } else if (c == '.' || c == ',') {
            ++n[refBase];
        } else if (std::strchr("ACGTacgt", c)) {
            ++n[static_cast<char>(std::toupper(c))];
        }
    }
    return n;
}

TEST_F(PurityprobeRun, BaseReportMatchesSamtoolsMpileup) {
    const std::string out = tmp / "m.txt", br = tmp / "br.txt";
    int st = -1;
    const std::string err = probe(dir + "/mix5.bam", out, "--base_report " + br, &st);
    ASSERT_EQ(st, 0) << err;
    const auto lines = splitLines(readFile(br));
    ASSERT_GT(lines.size(), 500u);
    EXPECT_EQ(lines[0],
              "lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\t"
              "major_allele_counts\tminor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts");
    std::string bed;
    std::map<std::string, std::vector<std::string>> ours;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> f;
        std::istringstream in(lines[i]);
        std::string x;
        while (std::getline(in, x, '\t')) f.push_back(x);
        ASSERT_EQ(f.size(), 15u) << lines[i];
        bed += f[1] + "\t" + std::to_string(std::stoi(f[2]) - 1) + "\t" + f[2] + "\n";
        ours[f[1] + ":" + f[2]] = f;
    }
    testsupport::writeFile(tmp / "sites.bed", bed);
    const std::string pile =
        run("samtools mpileup -A -B -x -Q 20 -q 20 --ff 0x704 -d 0 -f " + ref + " -l " + tmp / "sites.bed" + " " + dir +
            "/mix5.bam 2>/dev/null");
    int compared = 0, differ = 0;
    std::string first;
    for (const std::string& l : splitLines(pile)) {
        std::vector<std::string> f;
        std::istringstream in(l);
        std::string x;
        while (std::getline(in, x, '\t')) f.push_back(x);
        if (f.size() < 5) continue;
        auto it = ours.find(f[0] + ":" + f[1]);
        if (it == ours.end()) continue;
        auto n = pileupCounts(f[4], f[2][0]);
        ++compared;
        const auto& o = it->second;
        if (std::to_string(n['A']) != o[11] || std::to_string(n['C']) != o[12] || std::to_string(n['G']) != o[13] ||
            std::to_string(n['T']) != o[14]) {
            ++differ;
            if (first.empty()) first = l + "\n  ours: " + o[11] + " " + o[12] + " " + o[13] + " " + o[14];
        }
    }
    EXPECT_GT(compared, 500);
    EXPECT_EQ(differ, 0) << "first difference: " << first;

    // The fit again, from samtools' bases and qualities, by a numpy/scipy script.
    ASSERT_TRUE(testsupport::pythonModulePresent("scipy"));
    testsupport::writeFile(tmp / "pile.txt", pile);
    const std::string fit = run(testsupport::python3() + " " + kHere + "/purity_fit_oracle.py " + tmp / "pile.txt" +
                                " " + br + " " + out + " 2>&1");
    EXPECT_EQ(fit, "ok\n");
}

TEST_F(PurityprobeRun, SameBytesAtAnyThreadCountAndShardSize) {
    std::string first;
    std::string firstReport;
    for (const std::string& how : {std::string("-t 8"), std::string("-t 1"), std::string("-t 8 --traverse_param 10000/1000")}) {
        SCOPED_TRACE(how);
        const std::string out = tmp / "d.txt", br = tmp / "d_br.txt";
        int st = -1;
        const std::string err = probe(dir + "/mix5.bam", out, "--base_report " + br, &st, how);
        ASSERT_EQ(st, 0) << err;
        if (first.empty()) {
            first = readFile(out);
            firstReport = readFile(br);
            ASSERT_GT(rows(out).size(), 0u);
        } else {
            EXPECT_EQ(readFile(out), first);
            EXPECT_EQ(readFile(br), firstReport);
        }
    }
}

TEST_F(PurityprobeRun, SampleAndReadGroupCategories) {
    const std::string out = tmp / "s.txt";
    int st = -1;
    std::string err = probe(dir + "/AB.bam", out, "--type SAMPLE", &st);
    ASSERT_EQ(st, 0) << err;
    auto r = rows(out);
    ASSERT_EQ(r.size(), 2u) << readFile(out);
    EXPECT_EQ(r[0].name, "sampleA");
    EXPECT_LE(r[0].contamination, 0.3);
    EXPECT_EQ(r[1].name, "sampleB");
    EXPECT_GT(r[1].contamination, 95.0);
    err = probe(dir + "/AB.bam", out, "--type READGROUP", &st);
    ASSERT_EQ(st, 0) << err;
    r = rows(out);
    const std::string ids = run("samtools view -H " + dir + "/AB.bam | grep '^@RG' | sed 's/.*ID:\\([^\\t]*\\).*/\\1/'");
    std::string names;
    for (const Row& x : r) names += x.name + "\n";
    EXPECT_EQ(names, ids);
}

// A population VCF without the population: the warning and status 1, but the Copylane of the same
// run still finishes its BAM with its index; no table is published.
TEST_F(PurityprobeRun, NoEstimateSetsTheStatusAndLetsTheOtherAlgosFinish) {
    const std::string pop = tmp / "nopop.vcf";
    run("zcat " + dir + "/pop.vcf.gz | sed 's/;CEU=/;YRI=/' | bgzip > " + pop + ".gz && tabix -p vcf " + pop + ".gz");
    const std::string out = tmp / "none.txt", bam = tmp / "copy.bam";
    int st = -1;
    const std::string err = driver("-t 8 -r " + ref + " -i " + dir + "/mix5.bam --algo Purityprobe --pop_vcf " + pop +
                                       ".gz --genotype_vcf " + dir + "/A/truth.vcf.gz " + out + " --algo Copylane " + bam,
                                   &st);
    EXPECT_EQ(st, 1) << err;
    EXPECT_NE(err.find("no valid site having variant for population CEU"), std::string::npos) << err;
    // A run without an estimate has failed: it publishes no table.
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(run("samtools quickcheck " + bam + " && echo ok"), "ok\n");
    EXPECT_EQ(run("samtools view -c " + bam), run("samtools view -c " + dir + "/mix5.bam"));
    EXPECT_TRUE(std::filesystem::exists(bam + ".bai"));
}

TEST_F(PurityprobeRun, UnwritableTableFailsBeforeThePass) {
    int st = -1;
    const std::string err = probe(dir + "/mix5.bam", "/nonexistent-dir/out.txt", "", &st);
    EXPECT_NE(st, 0);
    EXPECT_NE(err.find("Purityprobe: cannot write /nonexistent-dir/out.txt: the folder /nonexistent-dir does not exist"),
              std::string::npos)
        << err;
    // Found before the init phase: no shard was processed.
    EXPECT_EQ(err.find("Engine_exec"), std::string::npos) << err;
}

TEST_F(PurityprobeRun, RefusedOptions) {
    struct Case {
        std::string args, message;
    };
    const std::vector<Case> cases = {
        {"--type meta", "Purityprobe: invalid type (must be SAMPLE, READGROUP or META) meta"},
        {"--precision 0", "Purityprobe: --precision"},
        {"--precision -1", "Purityprobe: --precision"},
        {"--precision 100.5", "Purityprobe: --precision"},
        {"--precision 0.1x", "Purityprobe: --precision"},
        {"--trim_frac 1.5", "Purityprobe: --trim_frac"},
        {"--trim_thresh -0.1", "Purityprobe: --trim_thresh"},
        {"--beta_thresh 2", "Purityprobe: --beta_thresh"},
        {"--min_base_qual -1", "Purityprobe: --min_base_qual"},
        {"--min_map_qual 2x", "Purityprobe: --min_map_qual"},
        {"--min_depth -3", "Purityprobe: --min_depth"},
        {"--min_basecount -1", "Purityprobe: --min_basecount"},
        {"--bogus 1", "Purityprobe: unknown option"},
    };
    for (const Case& c : cases) {
        int st = -1;
        const std::string err = probe(dir + "/mix5.bam", tmp / "r.txt", c.args, &st);
        EXPECT_EQ(st, 1) << c.args << "\n" << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args << "\n" << err;
        EXPECT_FALSE(std::filesystem::exists(tmp / "r.txt")) << c.args;
    }
    int st = -1;
    std::string err = driver("-r " + ref + " -i " + dir + "/mix5.bam --algo Purityprobe --pop_vcf " + dir +
                                 "/pop.vcf.gz " + tmp / "r.txt",
                             &st);
    EXPECT_EQ(st, 1);
    EXPECT_NE(err.find("Purityprobe: must provide genotype vcf name"), std::string::npos) << err;
}

}  // namespace
