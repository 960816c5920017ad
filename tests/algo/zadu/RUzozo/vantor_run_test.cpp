// dataset tests: VantorData.*
// Vantor's small-variant detector end to end (--disable_detector sv) on the tumour/normal mixes of
// make_duopile_pairs.sh (the 50% purity tumour: somatic allele fractions 0.25 for 0/1 sites and
// 0.5 for 1/1 sites), over the first 150 kb of one contig: the output read back by bcftools with
// every key declared, PASS recall per expected allele fraction and precision against the tumour
// genome's own variants, no germline site of the normal PASS, dbSNP identity and its germline
// threshold, the same bytes at one and four threads, tiny shards, the header at every syn_mode
// level and the haplotype BAM through samtools and Picard (over the first 50 kb), a tumour-only run and the sample-name
// messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_cache.h"
#include "support/test_files.h"
#include "support/tumour_normal_set.h"

namespace {

const std::string kDriver = MORVATEL_DRIVER;
const std::string kContig = "NODE_2_length_401271_cov_0.803907_ID_2579";
const std::string kRegion = kContig + ":1-150000";
// What holds of every record (keys declared, readers accept the files) needs no recall statistics:
// a third of the region, a third of the time.
const std::string kShortRegion = kContig + ":1-50000";

using testsupport::run;

using testsupport::split;

class VantorData : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::tumourNormalSet(&dir));
    }
    // Vantor on the 50% tumour and the normal over kRegion, shared with every identical run of
    // this test command; env is put before the command (syndbgmode=N); returns the VCF path.
    std::string call(const std::string& name, const std::string& extra, int threads = 4, const std::string& env = "",
                     const std::vector<std::string>& moreOutputs = {}, const std::string& region = kRegion) {
        const std::string out = tmp.path() + "/" + name + ".vcf.gz";
        const std::string cmd = env + " " + kDriver + " -t " + std::to_string(threads) + " -r " + dir +
                                "/ref2.fa -i " + dir + "/tumour50.bam -i " + dir + "/normal.bam --interval " +
                                region +
                                " --algo Vantor --tumor_sample tumour --normal_sample normal --disable_detector sv " +
                                extra + " " + out + " 2>&1 >/dev/null";
        std::vector<std::string> outputs = {out, out + ".tbi"};
        outputs.insert(outputs.end(), moreOutputs.begin(), moreOutputs.end());
        int st = 0;
        const std::string err = testsupport::runShared({cmd, outputs, {}, {}}, &st);
        EXPECT_EQ(st, 0) << err;
        return out;
    }
    // The somatic SNVs of kRegion as CHROM:POS:REF:ALT with their expected allele fraction.
    std::map<std::string, double> truth() {
        std::map<std::string, double> out;
        for (const std::string& line : split(run("cat " + dir + "/somatic.tsv"), '\n')) {
            const std::vector<std::string> f = split(line, '\t');
            if (f.size() >= 5 && f[0] == kContig && std::stoi(f[1]) <= 150000)
                out[f[0] + ":" + f[1] + ":" + f[2] + ":" + f[3]] = f[4] == "1/1" || f[4] == "1|1" ? 0.5 : 0.25;
        }
        return out;
    }
    std::set<std::string> passKeys(const std::string& vcf) {
        std::set<std::string> out;
        for (const std::string& k : split(run("bcftools query -i 'FILTER=\"PASS\"' -f '%CHROM:%POS:%REF:%ALT\\n' " + vcf), '\n'))
            if (!k.empty()) out.insert(k);
        return out;
    }
    // bcftools reads the file without a word (an undeclared key or a bad value would be named),
    // norm finds every REF on the reference, no value is "nan", every FILTER value is declared.
    void expectReadsBackCleanly(const std::string& vcf) {
        EXPECT_EQ(run("bcftools view " + vcf + " 2>&1 >/dev/null"), "");
        const std::string norm = run("bcftools norm -c e -f " + dir + "/ref2.fa " + vcf + " -Ou 2>&1 >/dev/null");
        EXPECT_NE(norm.find("total/split/realigned/skipped"), std::string::npos) << norm;
        EXPECT_EQ(norm.find("REF_MISMATCH"), std::string::npos) << norm;
        EXPECT_EQ(run("zcat " + vcf + " | grep -v '^#' | grep -ci nan"), "0\n");
        const std::string header = run("bcftools view -h " + vcf);
        for (const std::string& f :
             split(run("bcftools query -f '%FILTER\\n' " + vcf + " | tr ';' '\\n' | sort -u"), '\n')) {
            if (f.empty()) continue;
            EXPECT_NE(header.find("##FILTER=<ID=" + f + ","), std::string::npos) << f;
        }
        // Every INFO and FORMAT key of the records is declared (bcftools only warns once per key).
        const std::string keys = run("zcat " + vcf +
                                     " | grep -v '^#' | awk -F'\\t' '{n = split($8, a, \";\"); for (i = 1; i <= n; ++i) "
                                     "{split(a[i], kv, \"=\"); print \"INFO=<ID=\" kv[1] \",\"} n = split($9, b, \":\"); "
                                     "for (i = 1; i <= n; ++i) print \"FORMAT=<ID=\" b[i] \",\"}' | sort -u");
        for (const std::string& k : split(keys, '\n')) {
            if (k.empty()) continue;
            EXPECT_NE(header.find("##" + k), std::string::npos) << k;
        }
    }
    std::string dir;
    testsupport::TempDir tmp{"vantor_data"};
};

}  // namespace

TEST_F(VantorData, CallsTheSomaticSitesAndPassesNoGermlineOne) {
    const std::string vcf = call("tn", "");
    expectReadsBackCleanly(vcf);
    EXPECT_EQ(run("bcftools query -l " + vcf), "tumour\nnormal\n");

    const std::map<std::string, double> t = truth();
    ASSERT_GT(t.size(), 50u);
    const std::set<std::string> pass = passKeys(vcf);
    std::map<double, std::pair<int, int>> byAf;  // expected AF -> found, planted
    for (const auto& [k, af] : t) {
        byAf[af].second++;
        byAf[af].first += (int)pass.count(k);
    }
    ASSERT_EQ(byAf.size(), 2u);
    const auto [found50, planted50] = byAf[0.5];
    const auto [found25, planted25] = byAf[0.25];
    EXPECT_GE((double)found50 / planted50, 0.90) << found50 << " of " << planted50 << " at AF 0.5";
    EXPECT_GE((double)found25 / planted25, 0.80) << found25 << " of " << planted25 << " at AF 0.25";

    // PASS precision against all the tumour genome's own variants (indels included), and no
    // germline variant of the normal PASS.
    const std::string d = tmp.path();
    run("bcftools view -f PASS " + vcf + " -Oz -o " + d + "/pass.vcf.gz && tabix -f " + d + "/pass.vcf.gz");
    run("cp " + dir + "/somatic_all.vcf.gz " + d + "/somatic.vcf.gz && tabix -f " + d + "/somatic.vcf.gz");
    const size_t passed = split(run("bcftools view -H " + d + "/pass.vcf.gz"), '\n').size();
    const size_t wrong =
        split(run("bcftools isec -C -w1 " + d + "/pass.vcf.gz " + d + "/somatic.vcf.gz | grep -v '^#'"), '\n').size();
    ASSERT_GT(passed, 30u);
    EXPECT_LE((double)wrong / passed, 0.05) << wrong << " of " << passed;
    EXPECT_EQ(run("bcftools isec -n=2 -w1 " + d + "/pass.vcf.gz " + dir + "/N/truth.vcf.gz | grep -vc '^#'"), "0\n");
}

TEST_F(VantorData, DbsnpIdentityAndTheGermlineThresholdAtItsSites) {
    // 50 somatic sites as dbSNP with IDs rs<POS>; every fifth with another ALT, so its position is
    // at risk (NLOD threshold 5.5 instead of 2.2) but its ID does not apply.
    std::vector<std::string> t;
    for (const auto& [k, af] : truth()) t.push_back(k);
    ASSERT_GE(t.size(), 50u);
    const std::string d = tmp.path();
    std::map<int, std::string> dbAt;  // POS -> CHROM:POS:REF:ALT of the dbSNP entry
    {
        std::string text = "##fileformat=VCFv4.2\n##contig=<ID=" + kContig + ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        std::map<int, std::string> lines;
        for (size_t i = 0; i < 50; ++i) {
            std::vector<std::string> f = split(t[i], ':');
            if (i % 5 == 4) f[3] = f[3] == "A" ? (f[2] == "C" ? "G" : "C") : (f[2] == "A" ? "C" : "A");
            lines[std::stoi(f[1])] = f[0] + "\t" + f[1] + "\trs" + f[1] + "\t" + f[2] + "\t" + f[3] + "\t.\t.\t.\n";
            dbAt[std::stoi(f[1])] = f[0] + ":" + f[1] + ":" + f[2] + ":" + f[3];
        }
        for (const auto& [pos, line] : lines) text += line;
        FILE* o = std::fopen((d + "/dbsnp.vcf").c_str(), "w");
        ASSERT_TRUE(o);
        std::fwrite(text.data(), 1, text.size(), o);
        std::fclose(o);
    }
    int st = 0;
    run("bgzip -f " + d + "/dbsnp.vcf && tabix -f -p vcf " + d + "/dbsnp.vcf.gz", &st);
    ASSERT_EQ(st, 0);
    const std::string vcf = call("db", "--dbsnp " + d + "/dbsnp.vcf.gz", 4, "", {});
    expectReadsBackCleanly(vcf);
    const std::string q = run("bcftools query -f '%CHROM:%POS:%REF:%ALT\\t%POS\\t%ID\\t%FILTER\\t%INFO/DB\\t%INFO/NLOD\\n' " + vcf);
    size_t withId = 0, atDb = 0, checked = 0;
    for (const std::string& line : split(q, '\n')) {
        const std::vector<std::string> f = split(line, '\t');
        ASSERT_EQ(f.size(), 6u) << line;
        SCOPED_TRACE(line);
        const auto it = dbAt.find(std::stoi(f[1]));
        const bool match = it != dbAt.end() && it->second == f[0];
        EXPECT_EQ(f[2], match ? "rs" + f[1] : ".");
        EXPECT_EQ(f[4] == "1", match);
        withId += match;
        atDb += it != dbAt.end();
        const double nlod = std::stod(f[5]), threshold = it != dbAt.end() ? 5.5 : 2.2;
        // Printed NLODs are rounded: one within rounding of its threshold says nothing.
        if (std::fabs(nlod - threshold) > 0.006) {
            EXPECT_EQ(f[3].find("germline_risk") != std::string::npos, nlod < threshold) << nlod;
            ++checked;
        }
    }
    EXPECT_GE(withId, 35u);
    EXPECT_GE(atDb, 45u);
    EXPECT_GT(checked, 50u);
}

TEST_F(VantorData, SameBytesAtOneAndFourThreads) {
    const std::string four = call("tn", "");
    const std::string one = call("t1", "", 1);
    auto body = [&](const std::string& v) { return run("zcat " + v + " | grep -v '^##MorvatelCommandLine'"); };
    const std::string b = body(four);
    EXPECT_GT(split(b, '\n').size(), 100u);
    EXPECT_EQ(body(one), b);
}

TEST_F(VantorData, TinyShardsWriteNoPositionTwice) {
    // A region that starts in one shard and reaches into the next is processed by both; only the
    // shard that owns a position writes it.
    const std::string whole = call("tn", "");
    const std::string path = tmp.path() + "/tiny3000.vcf.gz";
    const std::string cmd = kDriver + " -t 4 --traverse_param 3000/500 -r " + dir + "/ref2.fa -i " + dir +
                            "/tumour50.bam -i " + dir + "/normal.bam --interval " + kRegion +
                            " --algo Vantor --tumor_sample tumour --normal_sample normal --disable_detector sv " +
                            path + " 2>&1 >/dev/null";
    int st = 0;
    const std::string err = testsupport::runShared({cmd, {path, path + ".tbi"}, {}, {}}, &st);
    ASSERT_EQ(st, 0) << err;
    expectReadsBackCleanly(path);
    EXPECT_EQ(run("bcftools query -f '%CHROM %POS %REF %ALT\\n' " + path + " | sort | uniq -d"), "");
    // Shard edges cut some active regions, so a few sites may differ; most stay.
    const std::map<std::string, double> t = truth();
    const std::set<std::string> a = passKeys(whole), b = passKeys(path);
    size_t inA = 0, inB = 0;
    for (const auto& [k, af] : t) {
        inA += a.count(k);
        inB += b.count(k);
    }
    EXPECT_GE((double)inB, (double)inA - 0.05 * (double)t.size()) << inB << " against " << inA;
}

TEST_F(VantorData, EverySynModeLevelReadsBackWithItsKeysDeclared) {
    // Levels 1 to 4 add the low-MAPQ statistics (INFO keys from level 3 on) and select records by
    // their evidence; each output must still be read cleanly, every key it writes declared.
    const char* const lowmqInfo[] = {"NLODLOWMQ", "NLODFLOWMQ", "TLODLOWMQ", "PVLOWMQ", "PVLOWMQ2"};
    for (int level = 1; level <= 4; ++level) {
        SCOPED_TRACE("syndbgmode=" + std::to_string(level));
        const std::string vcf = call("syn" + std::to_string(level), "", 4, "syndbgmode=" + std::to_string(level), {},
                                      kShortRegion);
        expectReadsBackCleanly(vcf);
        const std::string header = run("bcftools view -h " + vcf);
        for (const char* k : lowmqInfo) {
            const bool declared = header.find(std::string("##INFO=<ID=") + k + ",") != std::string::npos;
            EXPECT_EQ(declared, level > 2) << k;
        }
        EXPECT_NE(header.find("##FORMAT=<ID=AFLOWMQ,"), std::string::npos);
        EXPECT_GT(split(run("zcat " + vcf + " | grep -v '^#'"), '\n').size(), 10u);
    }
}

TEST_F(VantorData, HaplotypeBamIsReadBySamtools) {
    const std::string bam = tmp.path() + "/hap.bam";
    const std::string vcf = call("hap", "--bam_output " + bam, 4, "", {bam, bam + ".bai"}, kShortRegion);
    EXPECT_EQ(run("bcftools view -H " + vcf + " | wc -l"),
              run("bcftools view -H " + call("tn50", "", 4, "", {}, kShortRegion) + " | wc -l"));
    int st = 0;
    run("samtools quickcheck " + bam, &st);
    EXPECT_EQ(st, 0);
    EXPECT_GT(std::stol(run("samtools view -c " + bam)), 1000);
    EXPECT_GT(std::stol(run("samtools view " + bam + " | grep -c 'ZH:Z:'")), 1000);
    EXPECT_NE(run("samtools view -H " + bam).find("@PG\tID:morvatel-Vantor"), std::string::npos);
    EXPECT_EQ(run("samtools view " + bam + " 2>&1 >/dev/null"), "");
    // Picard checks what samtools lets pass (mate fields, bins, CIGAR against sequence length). The
    // pair set's tumour read groups carry no PL, which the BAM keeps as it is.
    ASSERT_TRUE(testsupport::toolPresent("PicardCommandLine"));
    const std::string valid = run("PicardCommandLine -XX:+UseSerialGC -XX:TieredStopAtLevel=1 ValidateSamFile I=" +
                                  bam + " MODE=SUMMARY IGNORE=MISSING_PLATFORM_VALUE 2>/dev/null");
    EXPECT_NE(valid.find("No errors found"), std::string::npos) << valid;
}

TEST_F(VantorData, TumourOnlyWritesOneColumn) {
    const std::string out = tmp.path() + "/to.vcf.gz";
    const std::string cmd = kDriver + " -t 4 -r " + dir + "/ref2.fa -i " + dir + "/tumour50.bam --interval " + kRegion +
                            " --algo Vantor --tumor_sample tumour --disable_detector sv " + out + " 2>&1 >/dev/null";
    int st = 0;
    const std::string err = testsupport::runShared({cmd, {out, out + ".tbi"}, {}, {}}, &st);
    ASSERT_EQ(st, 0) << err;
    expectReadsBackCleanly(out);
    EXPECT_EQ(run("bcftools query -l " + out), "tumour\n");
    EXPECT_EQ(run("zcat " + out + " | grep -v '^#' | awk -F'\\t' 'NF != 10' | wc -l"), "0\n");
    EXPECT_EQ(run("zcat " + out + " | grep -v '^#' | grep -c germline_risk"), "0\n");
    // Without the normal's evidence the planted sites are still found.
    const std::set<std::string> pass = passKeys(out);
    size_t found = 0;
    const std::map<std::string, double> t = truth();
    for (const auto& [k, af] : t) found += pass.count(k);
    EXPECT_GE((double)found / t.size(), 0.8) << found << " of " << t.size();
}

TEST_F(VantorData, SampleNamesThatDoNotMatchSayWhatToFix) {
    struct Case {
        std::string samples;
        std::string message;
    } cases[] = {
        {"--tumor_sample TUMOUR --normal_sample normal",
         "Vantor: tumor sample SM tag \"TUMOUR\" is not present in the bam file"},
        {"--tumor_sample tumour --normal_sample norm",
         "Vantor: normal sample SM tag \"norm\" is not present in the bam file"},
        {"--tumor_sample tumour", "Vantor: the input bam file has SM tags that are not being used"},
    };
    for (const Case& c : cases) {
        int st = 0;
        const std::string err = run(kDriver + " -r " + dir + "/ref2.fa -i " + dir + "/tumour50.bam -i " + dir +
                                        "/normal.bam --algo Vantor " + c.samples + " --disable_detector sv " +
                                        tmp.path() + "/bad.vcf.gz 2>&1",
                                    &st);
        EXPECT_EQ(st, 1) << c.samples;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/bad.vcf.gz"));
    }
}
