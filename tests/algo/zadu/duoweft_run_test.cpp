// dataset tests: DuoweftData.*
// Duoweft end to end on the tumour/normal mixes of make_duopile_pairs.sh (the 50% purity tumour:
// somatic allele fractions 0.25 and 0.5), over the first 150 kb of one contig: the output read back
// by bcftools, the somatic sites found and no germline site PASS, dbSNP IDs and the germline
// thresholds with and without COSMIC, the panel of normals, the two optional filters, the area-info
// table, the same bytes at any thread count, tiny shards and a tumour-only run.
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

using testsupport::run;

using testsupport::split;

// One output record as bcftools query gives it.
struct Rec {
    std::string key;  // CHROM:POS:REF:ALT
    int pos = 0;
    std::string id;
    std::set<std::string> filters;
    bool db = false;
    double nlod = NAN, tlod = NAN;
};

class DuoweftData : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::tumourNormalSet(&dir));
    }
    // Duoweft on the 50% tumour (and the normal unless tumourOnly) over kRegion, shared with every
    // identical run of this test command; returns the VCF path (the area-info table beside it as
    // NAME.tsv when areaInfo).
    std::string call(const std::string& name, const std::string& extra, int threads = 4, bool tumourOnly = false,
                     bool areaInfo = false) {
        const std::string out = tmp.path() + "/" + name + ".vcf.gz";
        const std::string tsv = tmp.path() + "/" + name + ".tsv";
        const std::string cmd = kDriver + " -t " + std::to_string(threads) + " -r " + dir + "/ref2.fa -i " + dir +
                                "/tumour50.bam" + (tumourOnly ? "" : " -i " + dir + "/normal.bam") + " --interval " +
                                kRegion + " --algo Duoweft --tumor_sample tumour" +
                                (tumourOnly ? "" : " --normal_sample normal") + " " + extra +
                                (areaInfo ? " --area_info " + tsv : "") + " " + out + " 2>&1 >/dev/null";
        std::vector<std::string> outputs = {out, out + ".tbi"};
        if (areaInfo) outputs.push_back(tsv);
        int st = 0;
        const std::string err = testsupport::runShared({cmd, outputs, {}, {}}, &st);
        EXPECT_EQ(st, 0) << err;
        return out;
    }
    std::vector<Rec> records(const std::string& vcf) {
        std::vector<Rec> out;
        const std::string q = run("bcftools query -f '%CHROM:%POS:%REF:%ALT\\t%POS\\t%ID\\t%FILTER\\t%INFO/DB\\t"
                                  "%INFO/NLOD\\t%INFO/TLOD\\n' " +
                                  vcf);
        for (const std::string& line : split(q, '\n')) {
            const std::vector<std::string> f = split(line, '\t');
            if (f.size() != 7) continue;
            Rec r;
            r.key = f[0];
            r.pos = std::stoi(f[1]);
            r.id = f[2];
            for (const std::string& x : split(f[3], ';')) r.filters.insert(x);
            r.db = f[4] == "1";
            r.nlod = f[5] == "." ? NAN : std::stod(f[5]);
            r.tlod = f[6] == "." ? NAN : std::stod(f[6]);
            out.push_back(r);
        }
        return out;
    }
    // The somatic SNVs of kRegion as CHROM:POS:REF:ALT.
    std::vector<std::string> truth() {
        std::vector<std::string> out;
        for (const std::string& line : split(run("cat " + dir + "/somatic.tsv"), '\n')) {
            const std::vector<std::string> f = split(line, '\t');
            if (f.size() >= 4 && f[0] == kContig && std::stoi(f[1]) <= 150000)
                out.push_back(f[0] + ":" + f[1] + ":" + f[2] + ":" + f[3]);
        }
        return out;
    }
    // Share of truth keys among the PASS records.
    double passRecall(const std::vector<Rec>& recs, const std::vector<std::string>& t) {
        std::set<std::string> pass;
        for (const Rec& r : recs)
            if (r.filters.count("PASS")) pass.insert(r.key);
        size_t found = 0;
        for (const std::string& k : t) found += pass.count(k);
        return t.empty() ? 0 : (double)found / t.size();
    }
    // Every FILTER value of the records is declared in the header.
    void expectFiltersDeclared(const std::string& vcf) {
        const std::string header = run("bcftools view -h " + vcf);
        for (const std::string& f : split(run("bcftools query -f '%FILTER\\n' " + vcf + " | tr ';' '\\n' | sort -u"), '\n')) {
            if (f.empty()) continue;
            EXPECT_NE(header.find("##FILTER=<ID=" + f + ","), std::string::npos) << f;
        }
    }
    std::string dir;
    testsupport::TempDir tmp{"duoweft_data"};
};

}  // namespace

TEST_F(DuoweftData, ReadsBackCleanlyFindsTheSomaticSitesAndPassesNoGermlineOne) {
    // The plain four-thread run is the one with the area table (the table changes no record), shared
    // with the thread-count and tiny-shard tests.
    const std::string vcf = call("t4", "", 4, false, true);
    EXPECT_EQ(run("bcftools view " + vcf + " 2>&1 >/dev/null"), "");
    EXPECT_EQ(run("bcftools query -l " + vcf), "tumour\nnormal\n");
    const std::string norm = run("bcftools norm -c e -f " + dir + "/ref2.fa " + vcf + " -Ou 2>&1 >/dev/null");
    EXPECT_NE(norm.find("total/split/realigned/skipped"), std::string::npos) << norm;
    EXPECT_EQ(norm.find("REF_MISMATCH"), std::string::npos) << norm;
    EXPECT_EQ(run("zcat " + vcf + " | grep -ci nan"), "0\n");
    expectFiltersDeclared(vcf);

    const std::vector<Rec> recs = records(vcf);
    const std::vector<std::string> t = truth();
    ASSERT_GT(t.size(), 50u);
    // Every somatic SNV is found as a record; FILTER reasons decide which of them PASS.
    std::set<std::string> written;
    for (const Rec& r : recs) written.insert(r.key);
    size_t found = 0;
    for (const std::string& k : t) found += written.count(k);
    EXPECT_GE((double)found / t.size(), 0.95) << found << " of " << t.size();
    // PASS precision against all the tumour genome's own variants (indels included), and no germline
    // variant of the normal PASS.
    const std::string d = tmp.path();
    run("bcftools view -f PASS " + vcf + " -Oz -o " + d + "/pass.vcf.gz && tabix -f " + d + "/pass.vcf.gz");
    run("cp " + dir + "/somatic_all.vcf.gz " + d + "/somatic.vcf.gz && tabix -f " + d + "/somatic.vcf.gz");
    const size_t pass = split(run("bcftools view -H " + d + "/pass.vcf.gz"), '\n').size();
    const size_t wrong = split(run("bcftools isec -C -w1 " + d + "/pass.vcf.gz " + d + "/somatic.vcf.gz | grep -v '^#'"),
                               '\n')
                             .size();
    ASSERT_GT(pass, 30u);
    EXPECT_LE((double)wrong / pass, 0.05) << wrong << " of " << pass;
    EXPECT_EQ(run("bcftools isec -n=2 -w1 " + d + "/pass.vcf.gz " + dir + "/N/truth.vcf.gz | grep -vc '^#'"), "0\n");
}

TEST_F(DuoweftData, DbsnpIdsAndGermlineThresholdsWithAndWithoutCosmic) {
    // 50 somatic sites as dbSNP, IDs set by bcftools; every fifth with another ALT, so its position
    // is at risk but its ID does not apply.
    const std::vector<std::string> t = truth();
    ASSERT_GE(t.size(), 50u);
    const std::string d = tmp.path();
    {
        std::string text = "##fileformat=VCFv4.2\n##contig=<ID=" + kContig + ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        for (size_t i = 0; i < 50; ++i) {
            std::vector<std::string> f = split(t[i], ':');
            if (i % 5 == 4) f[3] = f[3] == "A" ? (f[2] == "C" ? "G" : "C") : (f[2] == "A" ? "C" : "A");
            text += f[0] + "\t" + f[1] + "\t.\t" + f[2] + "\t" + f[3] + "\t.\t.\t.\n";
        }
        FILE* o = std::fopen((d + "/dbsnp.vcf").c_str(), "w");
        ASSERT_TRUE(o);
        std::fwrite(text.data(), 1, text.size(), o);
        std::fclose(o);
    }
    int st = 0;
    run("bcftools annotate --set-id 'rs%POS' " + d + "/dbsnp.vcf -Oz -o " + d + "/dbsnp.vcf.gz && tabix -f " + d + "/dbsnp.vcf.gz",
        &st);
    ASSERT_EQ(st, 0);
    std::map<int, std::string> dbAt;  // POS -> CHROM:POS:REF:ALT of the dbSNP entry
    for (const std::string& line : split(run("bcftools query -f '%CHROM:%POS:%REF:%ALT\\t%POS\\n' " + d + "/dbsnp.vcf.gz"), '\n')) {
        const std::vector<std::string> f = split(line, '\t');
        if (f.size() == 2) dbAt[std::stoi(f[1])] = f[0];
    }
    ASSERT_EQ(dbAt.size(), 50u);
    std::set<int> ponAt;
    for (const std::string& p : split(run("bcftools query -r " + kRegion + " -f '%POS\\n' " + dir + "/pon.vcf.gz"), '\n'))
        if (!p.empty()) ponAt.insert(std::stoi(p));
    ASSERT_FALSE(ponAt.empty());

    const std::string db = d + "/dbsnp.vcf.gz";
    // The printed NLOD has two decimals: a value that rounds onto a threshold says nothing.
    auto near = [](double v, double threshold) { return std::fabs(v - threshold) < 0.006; };
    struct Case {
        const char* name;
        std::string extra;
        double atRiskThreshold;  // NLOD needed at dbSNP positions
    } cases[] = {
        {"db", "--dbsnp " + db + " --pon " + dir + "/pon.vcf.gz", 5.5},
        {"dbcos", "-d " + db + " --cosmic " + db, 2.2},
    };
    std::vector<size_t> riskAtDb;  // germline_risk records at dbSNP positions, per case
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string vcf = call(c.name, c.extra);
        EXPECT_EQ(run("bcftools view " + vcf + " 2>&1 >/dev/null"), "");
        expectFiltersDeclared(vcf);
        const std::vector<Rec> recs = records(vcf);
        ASSERT_GT(recs.size(), 50u);
        size_t withId = 0, atDb = 0, riskChecked = 0, riskAt = 0;
        for (const Rec& r : recs) {
            SCOPED_TRACE(r.key);
            const auto it = dbAt.find(r.pos);
            const bool match = it != dbAt.end() && it->second == r.key;
            EXPECT_EQ(r.id, match ? "rs" + std::to_string(r.pos) : ".");
            EXPECT_EQ(r.db, match);
            withId += match;
            atDb += it != dbAt.end();
            riskAt += it != dbAt.end() && r.filters.count("germline_risk");
            const double threshold = it != dbAt.end() ? c.atRiskThreshold : 2.2;
            ASSERT_FALSE(std::isnan(r.nlod));
            if (!near(r.nlod, threshold)) {
                EXPECT_EQ(r.filters.count("germline_risk") == 1, r.nlod < threshold) << r.nlod;
                ++riskChecked;
            }
            const bool withPon = c.extra.find("--pon") != std::string::npos;
            EXPECT_EQ(r.filters.count("panel_of_normals") == 1, withPon && ponAt.count(r.pos) == 1);
        }
        EXPECT_GE(withId, 35u);
        EXPECT_GE(atDb, 45u);
        EXPECT_GT(riskChecked, recs.size() / 2);
        riskAtDb.push_back(riskAt);
    }
    // The stricter threshold at dbSNP sites without COSMIC holds some of them back.
    ASSERT_EQ(riskAtDb.size(), 2u);
    EXPECT_GT(riskAtDb[0], riskAtDb[1]);
}

TEST_F(DuoweftData, StrandBiasAndClusteredPositionSwitches) {
    const std::string plain = call("t4", "", 4, false, true);
    const std::string on = call("sw", "--filter_strand_bias 1 --filter_clustered_read_position 1");
    EXPECT_EQ(run("bcftools view " + on + " 2>&1 >/dev/null"), "");
    expectFiltersDeclared(on);
    const std::string header = run("bcftools view -h " + on);
    for (const char* row : {"##FILTER=<ID=strand_artifact,", "##FILTER=<ID=clustered_read_position,",
                            "##INFO=<ID=TLOD_FWD,", "##INFO=<ID=TLOD_REV,", "##INFO=<ID=TUMOR_SB_POWER_FWD,",
                            "##INFO=<ID=TUMOR_SB_POWER_REV,", "##INFO=<ID=MEDIAN_LEFT_OFFSET,"})
        EXPECT_NE(header.find(row), std::string::npos) << row;
    // Strand values on every single-candidate record, powers within [0, 1].
    const std::string bad = run("bcftools query -e 'FILTER~\"triallelic_site\"' -f "
                                "'%POS %INFO/TLOD_FWD %INFO/TLOD_REV %INFO/TUMOR_SB_POWER_FWD %INFO/TUMOR_SB_POWER_REV\\n' " +
                                on + " | awk '$2 == \".\" || $3 == \".\" || $4 < 0 || $4 > 1 || $5 < 0 || $5 > 1'");
    EXPECT_EQ(bad, "");
    // The same calls; each new reason exactly where its rule holds on the record's own values.
    EXPECT_EQ(run("bcftools query -f '%POS %REF %ALT\\n' " + on), run("bcftools query -f '%POS %REF %ALT\\n' " + plain));
    const std::string q = run("bcftools query -f '%POS\\t%FILTER\\t%INFO/TLOD_FWD\\t%INFO/TLOD_REV\\t"
                              "%INFO/TUMOR_SB_POWER_FWD\\t%INFO/TUMOR_SB_POWER_REV\\t%INFO/MEDIAN_LEFT_OFFSET\\t"
                              "%INFO/MAD_LEFT_OFFSET\\t%INFO/MEDIAN_RIGHT_OFFSET\\t%INFO/MAD_RIGHT_OFFSET\\n' " +
                              on);
    auto num = [](const std::string& v) { return v == "." ? -1.0 : std::stod(v); };
    // Printed values are rounded: one within rounding of a threshold says nothing.
    auto clear = [](double v, double threshold, double eps) { return std::fabs(v - threshold) > eps; };
    size_t strand = 0, clustered = 0, checked = 0;
    for (const std::string& line : split(q, '\n')) {
        const std::vector<std::string> f = split(line, '\t');
        ASSERT_EQ(f.size(), 10u) << line;
        SCOPED_TRACE(line);
        const bool isStrand = f[1].find("strand_artifact") != std::string::npos;
        const bool isClustered = f[1].find("clustered_read_position") != std::string::npos;
        strand += isStrand;
        clustered += isClustered;
        const double tf = num(f[2]), tr = num(f[3]), pf = num(f[4]), pr = num(f[5]);
        if (f[2] == ".") {
            EXPECT_FALSE(isStrand);
        } else if (clear(tf, 2, 0.006) && clear(tr, 2, 0.006) && clear(pf, 0.9, 0.0006) && clear(pr, 0.9, 0.0006)) {
            EXPECT_EQ(isStrand, (pf > 0.9 && tf < 2) || (pr > 0.9 && tr < 2));
            ++checked;
        }
        auto near = [&](const std::string& median, const std::string& mad) {
            const double m = num(median), d = num(mad);
            return m >= 0 && m <= 10 && d >= 0 && d <= 3;
        };
        EXPECT_EQ(isClustered, near(f[6], f[7]) || near(f[8], f[9]));
    }
    EXPECT_GT(checked, 50u);
    EXPECT_GT(strand, 0u);
    EXPECT_GT(clustered, 0u);
    // On these 64 sites one filtered site is 1.6 points of recall; the rules above fix which ones.
    const std::vector<std::string> t = truth();
    const double before = passRecall(records(plain), t), after = passRecall(records(on), t);
    EXPECT_LE(before - after, 0.05) << before << " -> " << after;
}

TEST_F(DuoweftData, AreaInfoAndSameBytesAtAnyThreadCount) {
    const std::string four = call("t4", "", 4, false, true);
    const std::string one = call("t1", "", 1, false, true);
    auto body = [&](const std::string& v) { return run("zcat " + v + " | grep -v '^##MorvatelCommandLine'"); };
    EXPECT_EQ(body(one), body(four));
    const std::string tsv = run("cat " + tmp.path() + "/t4.tsv");
    EXPECT_EQ(run("cat " + tmp.path() + "/t1.tsv"), tsv);
    ASSERT_GT(tsv.size(), 121u);
    EXPECT_EQ(tsv.substr(0, 121),
              "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\t"
              "poor_read_ratio\tentropy\thap_cnt\tphase_span\n");
    // One line per region, in genome order, ratios within [0, 1], complete.
    EXPECT_EQ(run("awk -F'\\t' 'NR > 1 && (NF != 11 || $1 != \"" + kContig +
                  "\" || $2 > $3 || $2 <= last || $7 < 0 || $7 > 1 || $8 < 0 || $8 > 1) {print} NR > 1 {last = $2}' " +
                  tmp.path() + "/t4.tsv"),
              "");
    EXPECT_EQ(tsv.back(), '\n');
    // Every record lies in a region of the table.
    run("bcftools query -f '%POS\\n' " + four + " > " + tmp.path() + "/pos.txt");
    const std::string outside = run(
        "awk -F'\\t' 'NR == FNR {if (FNR > 1) {s[++n] = $2; e[n] = $3} next} "
        "{in_ = 0; for (i = 1; i <= n; ++i) if ($1 >= s[i] && $1 <= e[i]) in_ = 1; if (!in_) print}' " +
        tmp.path() + "/t4.tsv " + tmp.path() + "/pos.txt");
    EXPECT_EQ(outside, "");
}

TEST_F(DuoweftData, TinyShardsWriteNoRecordTwice) {
    const std::string whole = call("t4", "", 4, false, true);
    const std::string path = tmp.path() + "/tiny3000.vcf.gz";
    const std::string tsv = tmp.path() + "/tiny3000.tsv";
    int st = 0;
    const std::string err = run(kDriver + " -t 4 --traverse_param 3000/500 -r " + dir + "/ref2.fa -i " + dir +
                                    "/tumour50.bam -i " + dir + "/normal.bam --interval " + kRegion +
                                    " --algo Duoweft --tumor_sample tumour --normal_sample normal --area_info " + tsv +
                                    " " + path + " 2>&1",
                                &st);
    ASSERT_EQ(st, 0) << err;
    EXPECT_EQ(run("bcftools view " + path + " 2>&1 >/dev/null"), "");
    EXPECT_EQ(run("bcftools query -f '%CHROM %POS %REF %ALT\\n' " + path + " | sort | uniq -d"), "");
    // A region both neighbouring shards calculate has one area line, in genome order.
    EXPECT_GT(std::stoi(run("wc -l < " + tsv)), 10);
    EXPECT_EQ(run("awk -F'\\t' 'NR > 2 && $2 <= last {print} NR > 1 {last = $2}' " + tsv), "");
    // Shard edges cut some active regions, so a few sites may differ; most stay.
    const std::vector<std::string> t = truth();
    EXPECT_GE(passRecall(records(path), t), passRecall(records(whole), t) - 0.05);
}

TEST_F(DuoweftData, TumourOnly) {
    const std::string vcf = call("to", "", 4, true);
    EXPECT_EQ(run("bcftools view " + vcf + " 2>&1 >/dev/null"), "");
    EXPECT_EQ(run("bcftools query -l " + vcf), "tumour\n");
    const std::string norm = run("bcftools norm -c e -f " + dir + "/ref2.fa " + vcf + " -Ou 2>&1 >/dev/null");
    EXPECT_EQ(norm.find("REF_MISMATCH"), std::string::npos) << norm;
    EXPECT_EQ(run("zcat " + vcf + " | grep -ci nan"), "0\n");
    expectFiltersDeclared(vcf);
    const std::string body = run("zcat " + vcf + " | grep -v '^#'");
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.find("NLOD="), std::string::npos);
    EXPECT_EQ(body.find("germline_risk"), std::string::npos);
    EXPECT_EQ(run("zcat " + vcf + " | grep -v '^#' | awk -F'\\t' 'NF != 10' | wc -l"), "0\n");
}
