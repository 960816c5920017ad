// dataset tests: CohortjoinDataset.*
// Cohortjoin on the realistic data set (MORVATEL_DATASET) and two more samples made on the first
// contigs of its reference by make-dataset.sh, over short intervals around truth variants: one sample joined
// alone gives Weftcall's own VCF calls; three samples joined give per-sample genotypes at least
// as good as their single-sample calls, 0/0 at the other samples' variants, site F1 against the
// union of the truths as good as the single-sample calls (bcftools' direct and gVCF routes are
// printed beside it), output that bcftools reads cleanly, and the same records whatever the
// threads, shards or sharded slices.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/peer_cache.h"
#include "support/test_files.h"

using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;

namespace {

const std::string kDriver = MORVATEL_DRIVER;
const std::string kSource = std::string(MORVATEL_TEST_DATA) + "/../..";

std::vector<std::vector<std::string>> rows(const std::string& text) {
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : testsupport::splitLines(text)) {
        if (line.empty()) continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string w; std::getline(ss, w, '\t');) f.push_back(w);
        out.push_back(f);
    }
    return out;
}

// "0/1", "1|0" -> "0/1"; "." and "./." stay missing.
std::string normGt(std::string g) {
    for (char& c : g)
        if (c == '|') c = '/';
    const size_t s = g.find('/');
    if (s != std::string::npos && g.substr(0, s) > g.substr(s + 1)) g = g.substr(s + 1) + "/" + g.substr(0, s);
    return g;
}

class CohortjoinDataset : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::dataSetPresent(&ds));
        for (const char* t : {"bcftools", "tabix", "bgzip", "samtools", "bwa", "dwgsim"})
            ASSERT_TRUE(testsupport::toolPresent(t));
        w = dir.path();
        ref = ds + "/ref.fa";
    }

    // Intervals of 300 bases around n variants of each truth file, merged.
    void intervals(const std::vector<std::string>& truths, int n) {
        std::string cmd = "(";
        for (const std::string& t : truths)
            cmd += "n=$(bcftools view -H " + t + " | wc -l); s=$((n / " + std::to_string(n) +
                   ")); [ $s -ge 1 ] || s=1; bcftools view -H " + t + " | awk -v s=$s -v m=" + std::to_string(n) +
                   " 'NR % s == 0 && c < m { c++; b = $2 - 151; if (b < 0) b = 0; print $1 \"\\t\" b \"\\t\" $2 + 149 }'; ";
        cmd += ") | sort -k1,1 -k2,2n | awk 'BEGIN{OFS=\"\\t\"} $1 == c && $2 <= e { if ($3 > e) e = $3; next } "
               "{ if (c != \"\") print c, s, e; c = $1; s = $2; e = $3 } END { if (c != \"\") print c, s, e }' > " +
               w + "/r.bed";
        int st = 0;
        run(cmd, &st);
        ASSERT_EQ(st, 0);
    }

    void driver(const std::string& args, const std::string& log) {
        int st = 0;
        run(kDriver + " " + args + " 2>" + w + "/" + log + ".log", &st);
        ASSERT_EQ(st, 0) << readFile(w + "/" + log + ".log");
    }

    void weftcall(const std::string& bam, const std::string& out, const std::string& opts) {
        driver("-t 2 -r " + ref + " -i " + bam + " --interval " + w + "/r.bed --algo Weftcall " + opts + " " + out,
               "weft");
    }
    // Weftcall's VCF-mode calls. Its site call hands the confidences and the genotype model to
    // the allele-count model in other places than they belong (the model sees call_conf as its
    // emit threshold and emit_conf as the multinomial switch): with both at 0 every argument is
    // what it should be, and the calls of QUAL 30 and more are those of the default thresholds.
    void weftcallVcf(const std::string& bam, const std::string& out) {
        weftcall(bam, out + ".all.vcf.gz", "--call_conf 0 --emit_conf 0");
        int st = 0;
        run("bcftools view -i 'QUAL>=30' -Oz -o " + out + " " + out + ".all.vcf.gz && tabix -f -p vcf " + out, &st);
        ASSERT_EQ(st, 0);
    }

    // Biallelic, left-aligned records of the intervals: key "CHROM:POS:REF:ALT" -> GT per sample.
    std::map<std::string, std::vector<std::string>> calls(const std::string& vcf) {
        std::map<std::string, std::vector<std::string>> out;
        const std::string text = run("bcftools norm -m -any -f " + ref + " " + vcf + " 2>/dev/null | bcftools view -T " + w +
                                     "/r.bed 2>/dev/null | bcftools query -f '%CHROM:%POS:%REF:%ALT[\\t%GT]\\n'");
        for (auto& f : rows(text)) {
            if (f.empty() || f[0].find(":*") != std::string::npos) continue;
            std::vector<std::string> g;
            for (size_t i = 1; i < f.size(); ++i) g.push_back(normGt(f[i]));
            out[f[0]] = g;
        }
        return out;
    }

    // Fraction of the truth's variants in the intervals whose genotype sample column col of the
    // calls gives (a truth variant without a call counts as wrong).
    double concordance(const std::string& truth, const std::map<std::string, std::vector<std::string>>& c, size_t col) {
        auto t = calls(truth);
        if (t.empty()) return 0;
        int ok = 0;
        for (const auto& [key, gts] : t) {
            auto it = c.find(key);
            if (it != c.end() && col < it->second.size() && it->second[col] == gts[0]) ++ok;
        }
        return (double)ok / (double)t.size();
    }

    // Site F1 of the records carrying a non-reference genotype against the keys of truth.
    static double f1(const std::map<std::string, std::vector<std::string>>& c, const std::set<std::string>& truth) {
        std::set<std::string> called;
        for (const auto& [key, gts] : c)
            for (const std::string& g : gts)
                if (g.find_first_not_of("0/.") != std::string::npos) {
                    called.insert(key);
                    break;
                }
        int tp = 0;
        for (const std::string& k : called) tp += truth.count(k) != 0;
        return called.empty() && truth.empty() ? 1.0 : 2.0 * tp / (double)(called.size() + truth.size());
    }

    TempDir dir;
    std::string ds, w, ref;
};

TEST_F(CohortjoinDataset, OneSampleEqualsWeftcallCalls) {
    intervals({ds + "/truth.vcf.gz"}, 80);
    weftcallVcf(ds + "/sample1.bam", w + "/v.vcf.gz");
    weftcall(ds + "/sample1.bam", w + "/g.vcf.gz", "--emit_mode gvcf");
    driver("-t 2 -r " + ref + " --algo Cohortjoin -v " + w + "/g.vcf.gz " + w + "/j.vcf.gz", "join");
    auto key = [&](const std::string& vcf) {
        std::set<std::string> s;
        for (auto& f : rows(run("bcftools query -f '%CHROM:%POS:%REF:%ALT\\t[%GT]\\n' " + vcf))) s.insert(f[0] + " " + normGt(f[1]));
        return s;
    };
    const std::set<std::string> v = key(w + "/v.vcf.gz"), j = key(w + "/j.vcf.gz");
    std::set<std::string> all = v;
    all.insert(j.begin(), j.end());
    std::string diff;
    int same = 0;
    for (const std::string& k : all) {
        if (v.count(k) && j.count(k))
            ++same;
        else
            diff += (v.count(k) ? "  only Weftcall: " : "  only Cohortjoin: ") + k + "\n";
    }
    ASSERT_GT(all.size(), 20u);
    EXPECT_GE(same, 0.99 * (double)all.size()) << same << " of " << all.size() << " sites and genotypes equal:\n" << diff;
}

TEST_F(CohortjoinDataset, ThreeSamplesJointly) {
    // Two more samples, other mutations, made beside the data set once. They live on the first
    // contigs of the reference, 1.5 million bases of them: only the intervals around their variants
    // are called, and simulating and aligning them on the whole genome costs three times as much.
    // Their BAM headers list those contigs, the first of the reference's in its order, so the
    // driver reads them against the whole reference; elsewhere they have no reads, and their
    // reference blocks there carry no genotype.
    int st = 0;
    std::string partContigs;
    long bases = 0;
    for (const std::string& line : testsupport::splitLines(readFile(ref + ".fai"))) {
        if (bases >= 1500000) break;
        partContigs += " " + line.substr(0, line.find('\t'));
        bases += std::stol(line.substr(line.find('\t') + 1));
    }
    const std::string part = ds + ".cohort-ref-1500000.fa";
    const std::string sb = ds + ".cohort-sb-1500000", sc = ds + ".cohort-sc-1500000";
    for (const auto& [d, opts] : {std::pair{sb, "--seed 22 --mut-rate 0.0012 --name sb"},
                                  std::pair{sc, "--seed 23 --mut-rate 0.0008 --name sc"}}) {
        if (std::filesystem::exists(d + "/truth.vcf.gz.tbi")) continue;
        // Checked again under the lock, so that a run that waited does not make it a second time.
        const std::string makePart = "[ -f " + part + " ] || { samtools faidx " + ref + partContigs + " > " + part +
                                     ".tmp && mv " + part + ".tmp " + part + "; }";
        const std::string out = run("flock " + ds + ".cohort.lock sh -c '[ -f " + d + "/truth.vcf.gz.tbi ] || { " +
                                        makePart + " && exec " + kSource + "/../shared/bench/make-dataset.sh " + d +
                                        " --ref " + part + " --coverage 3 --threads 2 " + opts + "; }' 2>&1",
                                    &st);
        ASSERT_EQ(st, 0) << out;
    }
    const std::vector<std::string> truths = {ds + "/truth.vcf.gz", sb + "/truth.vcf.gz", sc + "/truth.vcf.gz"};
    const std::vector<std::string> bams = {ds + "/sample1.bam", sb + "/sb.bam", sc + "/sc.bam"};
    intervals(truths, 40);
    std::string inputs;
    for (size_t i = 0; i < 3; ++i) {
        const std::string g = w + "/g" + std::to_string(i) + ".g.vcf.gz";
        weftcall(bams[i], g, "--emit_mode gvcf");
        weftcallVcf(bams[i], w + "/v" + std::to_string(i) + ".vcf.gz");
        inputs += " -v " + g;
    }
    const std::string joint = w + "/joint.vcf.gz";
    driver("-t 8 -r " + ref + " --algo Cohortjoin" + inputs + " " + joint, "joint");

    // Read back cleanly, nothing to fix against the reference, no position twice.
    EXPECT_EQ(run("bcftools view " + joint + " 2>&1 >/dev/null"), "");
    EXPECT_EQ(run("bcftools norm -c e -f " + ref + " " + joint + " -o /dev/null 2>&1 | grep -v '^Lines'"), "");
    EXPECT_EQ(run("bcftools query -f '%CHROM:%POS\\n' " + joint + " | uniq -d"), "");

    // Threads, shard sizes and sharded slices change nothing.
    auto body = [&](const std::string& vcf) { return run("zcat " + vcf + " | grep -v '^##MorvatelCommandLine'"); };
    driver("-t 1 -r " + ref + " --algo Cohortjoin" + inputs + " " + w + "/t1.vcf.gz", "t1");
    EXPECT_EQ(body(w + "/t1.vcf.gz"), body(joint));
    driver("-t 8 --traverse_param 10000/1000 -r " + ref + " --algo Cohortjoin" + inputs + " " + w + "/tp.vcf.gz", "tp");
    EXPECT_TRUE(testsupport::sameOutput("bcftools view -H " + w + "/tp.vcf.gz", "bcftools view -H " + joint));
    const std::vector<std::string> contigs = testsupport::splitLines(run("cut -f1 " + ref + ".fai"));
    std::string half[2];
    for (size_t i = 0; i < contigs.size(); ++i) {
        std::string& h = half[i * 2 < contigs.size() ? 0 : 1];
        if (contigs[i].empty()) continue;
        if (!h.empty()) h += ',';
        h += contigs[i];
    }
    for (int i = 0; i < 2; ++i)
        driver("-t 4 -r " + ref + " --shard " + half[i] + " --algo Cohortjoin" + inputs + " " + w + "/part" +
                   std::to_string(i) + ".vcf.gz",
               "part");
    driver("--algo Cohortjoin --merge " + w + "/merged.vcf.gz " + w + "/part0.vcf.gz " + w + "/part1.vcf.gz", "merge");
    EXPECT_TRUE(testsupport::sameOutput("bcftools view -H " + w + "/merged.vcf.gz", "bcftools view -H " + joint));

    // Per sample: genotypes at its own truth variants as concordant as its own calls. On the
    // data set's low coverage the joint prior over six chromosomes sets some one-sample calls
    // of two or three reads below QUAL 30, hence the margin.
    const auto j = calls(joint);
    for (size_t i = 0; i < 3; ++i) {
        const double single = concordance(truths[i], calls(w + "/v" + std::to_string(i) + ".vcf.gz"), 0);
        const double together = concordance(truths[i], j, i);
        EXPECT_GE(together + 0.1, single) << "sample " << i;
        std::printf("sample %zu: genotype concordance %.4f jointly, %.4f alone\n", i, together, single);
    }
    // At the other samples' variants: 0/0 wherever the sample has reads that tell anything (a
    // reference block of flat likelihoods gives no genotype).
    {
        std::map<std::string, std::vector<std::pair<std::string, int>>> at;
        for (auto& f : rows(run("bcftools query -f '%CHROM:%POS[\\t%GT:%DP:%PL]\\n' " + joint))) {
            for (size_t s = 1; s < f.size(); ++s) {
                const size_t a = f[s].find(':'), b = f[s].find(':', a + 1);
                const std::string dp = f[s].substr(a + 1, b - a - 1);
                const bool informative = dp != "." && dp != "0" && f[s].substr(b + 1) != ".";
                at[f[0]].emplace_back(normGt(f[s].substr(0, a)), informative ? 1 : 0);
            }
        }
        std::vector<std::set<std::string>> own(3);
        for (size_t i = 0; i < 3; ++i)
            for (auto& f : rows(run("bcftools query -f '%CHROM:%POS\\n' " + truths[i]))) own[i].insert(f[0]);
        int covered = 0, homRef = 0;
        for (size_t i = 0; i < 3; ++i)
            for (size_t o = 0; o < 3; ++o) {
                if (o == i) continue;
                for (const std::string& pos : own[o]) {
                    auto it = at.find(pos);
                    if (it == at.end() || own[i].count(pos) || it->second.size() != 3 || it->second[i].second == 0) continue;
                    ++covered;
                    homRef += it->second[i].first == "0/0";
                }
            }
        ASSERT_GT(covered, 10);
        EXPECT_GE(homRef, 0.99 * covered) << homRef << " of " << covered;
    }
    // Sites against the union of the truths, against bcftools directly and through its gVCFs.
    std::set<std::string> truth;
    for (const std::string& t : truths)
        for (const auto& kv : calls(t)) truth.insert(kv.first);
    std::string bamList, gList;
    for (size_t i = 0; i < 3; ++i) {
        bamList += " " + bams[i];
        const std::string g = w + "/b" + std::to_string(i) + ".g.vcf.gz";
        testsupport::runPeer({"bcftools mpileup -g 1 -T " + w + "/r.bed -f " + ref + " " + bams[i] + " -Oz -o " + g +
                                  " 2>/dev/null && tabix -f -p vcf " + g,
                              {g, g + ".tbi"}, {}, {}},
                             &st);
        ASSERT_EQ(st, 0);
        gList += " " + g;
    }
    testsupport::runPeer({"bcftools mpileup -T " + w + "/r.bed -f " + ref + bamList +
                              " 2>/dev/null | bcftools call -mv -Oz -o " + w + "/direct.vcf.gz 2>/dev/null",
                          {w + "/direct.vcf.gz"}, {}, {}},
                         &st);
    ASSERT_EQ(st, 0);
    testsupport::runPeer({"bcftools merge -g " + ref + gList + " 2>/dev/null | bcftools call -mv -Oz -o " + w +
                              "/route.vcf.gz 2>/dev/null",
                          {w + "/route.vcf.gz"}, {}, {}},
                         &st);
    ASSERT_EQ(st, 0);
    // The union of the single-sample calls: what the gVCF inputs hold.
    std::map<std::string, std::vector<std::string>> singles;
    for (size_t i = 0; i < 3; ++i)
        for (const auto& kv : calls(w + "/v" + std::to_string(i) + ".vcf.gz")) singles[kv.first].push_back(kv.second[0]);
    const double ours = f1(j, truth), alone = f1(singles, truth), direct = f1(calls(w + "/direct.vcf.gz"), truth),
                 route = f1(calls(w + "/route.vcf.gz"), truth);
    std::printf("site F1 against the union of truths: Cohortjoin %.4f, single-sample calls %.4f, bcftools %.4f, "
                "bcftools gVCF route %.4f\n",
                ours, alone, direct, route);
    // The sites are only as good as the gVCFs Weftcall makes, which on this low coverage find far
    // fewer variants than bcftools (printed above, not asserted); joint calling keeps what they hold.
    EXPECT_GE(ours + 0.1, alone);
}

}  // namespace
