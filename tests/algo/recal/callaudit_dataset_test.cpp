// dataset tests: CallauditDataset.*
// Callaudit on bcftools calls of the realistic data set, against its truth and a dbSNP stand-in:
// every cell of every table against a pysam oracle written from the evaluation rules
// (callaudit_oracle.py), the counts bcftools stats and vcftools give, "all" = "known" + "novel",
// and the same bytes at any thread count and shard size.
// concurrency tests: CallauditDataset.SameBytesAtAnyThreadCount
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "callaudit_report.h"
#include "support/test_files.h"

namespace {

using callaudit_test::parseReport;
using callaudit_test::Table;
using testsupport::readFile;
using testsupport::run;

const std::string kDriver = MORVATEL_DRIVER;
const std::string kHere = std::string(MORVATEL_TEST_DATA) + "/../algo/recal";

class CallauditDataset : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::dataSetPresent(&ds));
        for (const char* t : {"bcftools", "bgzip", "tabix", "vcftools", "flock"}) ASSERT_TRUE(testsupport::toolPresent(t));
        ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
        // The call sets, made beside the data set once (bcftools mpileup takes a while).
        in = ds + ".callaudit";
        int st = 0;
        const std::string out = run("flock " + ds + ".callaudit.lock " + kHere + "/callaudit_inputs.sh " + ds + " " +
                                        in + " 2>&1",
                                    &st);
        ASSERT_EQ(0, st) << out;
        ref = ds + "/ref.fa";
    }

    // Runs Callaudit; returns the report path.
    std::string audit(const std::string& threads, const std::string& options, const std::string& name) {
        const std::string out = testsupport::sharedTempDir() + "/" + name + ".txt";
        int st = 0;
        const std::string err =
            run(kDriver + " " + threads + " -r " + ref + " --algo Callaudit " + options + " " + out + " 2>&1 >/dev/null", &st);
        EXPECT_EQ(0, st) << err;
        return out;
    }

    // The oracle's verdict on a report of these tracks ("name=path" each).
    void oracle(const std::string& report, const std::string& tracks) {
        int st = 0;
        const std::string out = run(testsupport::python3() + " " + kHere + "/callaudit_oracle.py " + report + " " + ref +
                                        ".fai " + tracks + " 2>&1",
                                    &st);
        EXPECT_EQ(0, st) << out;
        EXPECT_NE(std::string::npos, out.find("0 of 8 tables differ")) << out;
    }

    // bcftools stats lines of one kind, split at tabs, keyed by their third cell.
    std::map<std::string, std::vector<std::string>> stats(const std::string& vcf, const std::string& kind) {
        std::map<std::string, std::vector<std::string>> out;
        for (const std::string& l : testsupport::splitLines(run("bcftools stats -s - " + vcf + " 2>/dev/null"))) {
            if (l.rfind(kind + "\t", 0) != 0) continue;
            const auto cells = callaudit_test::splitTabs(l);
            if (cells.size() > 2) out[cells[2]] = cells;
        }
        return out;
    }

    std::string ds, in, ref;
};

// Every column whose values count records adds up: "all" = "known" + "novel".
void expectAllIsKnownPlusNovel(const std::map<std::string, Table>& tables, const std::string& comp,
                               const std::string& eval) {
    for (const auto& [name, t] : tables) {
        if (name == "IndelLengthHistogram") continue;  // frequencies
        const auto all = t.row(comp, eval, "all"), known = t.row(comp, eval, "known"), novel = t.row(comp, eval, "novel");
        ASSERT_FALSE(all.empty()) << name;
        for (size_t k = 5; k < t.columns.size(); ++k) {
            const std::string& c = t.columns[k];
            if (t.formats[k] != "%d" || c == "nProcessedLoci" || c == "nSamples" || c.find("PerSample") != std::string::npos)
                continue;
            auto value = [&](const std::map<std::string, std::string>& r) { return r.empty() ? 0LL : std::stoll(r.at(c)); };
            EXPECT_EQ(value(all), value(known) + value(novel)) << name << " " << c;
        }
    }
}

TEST_F(CallauditDataset, CallsAgainstTruthAndDbsnp) {
    const std::string calls = in + "/calls.vcf.gz", half = in + "/half.vcf.gz", truth = ds + "/truth.vcf.gz";
    const std::string report =
        audit("-t 8", "--eval " + calls + " --comp " + truth + " --dbsnp " + half + " --known dbsnp", "ca_ds_one");
    oracle(report, "--eval eval=" + calls + " --comp comp=" + truth + " --comp dbsnp=" + half + " --known dbsnp");
    const auto tables = parseReport(readFile(report));
    ASSERT_EQ(8u, tables.size());
    expectAllIsKnownPlusNovel(tables, "dbsnp", "eval");
    expectAllIsKnownPlusNovel(tables, "comp", "eval");

    // The counts of bcftools stats on the calls as they are.
    const auto cv = tables.at("CountVariants").row("dbsnp", "eval", "all");
    const auto sn = stats(calls, "SN");
    ASSERT_FALSE(sn.empty());
    EXPECT_EQ(sn.at("number of SNPs:")[3], cv.at("nSNPs"));
    EXPECT_EQ(sn.at("number of MNPs:")[3], cv.at("nMNPs"));
    EXPECT_EQ(std::stoll(sn.at("number of indels:")[3]),
              std::stoll(cv.at("nInsertions")) + std::stoll(cv.at("nDeletions")) + std::stoll(cv.at("nComplex")));
    const auto ms = tables.at("MultiallelicSummary").row("dbsnp", "eval", "all");
    EXPECT_EQ(std::stoll(sn.at("number of multiallelic sites:")[3]),
              std::stoll(ms.at("nMultiSNPs")) + std::stoll(ms.at("nMultiIndels")));
    // Split to one ALT per record, the alleles IndelSummary counts.
    const auto split = stats(in + "/norm.vcf.gz", "SN");
    const auto is = tables.at("IndelSummary").row("dbsnp", "eval", "all");
    EXPECT_EQ(split.at("number of SNPs:")[3], is.at("n_SNPs"));
    EXPECT_EQ(split.at("number of indels:")[3], is.at("n_indels"));
    // Ti/Tv of the biallelic SNPs: bcftools and vcftools.
    const auto titv = tables.at("TiTvCallaudit").row("dbsnp", "eval", "all");
    const auto tstv = stats(calls, "TSTV");
    ASSERT_EQ(1u, tstv.size());
    EXPECT_EQ(tstv.begin()->second[2], titv.at("nTi"));
    EXPECT_EQ(tstv.begin()->second[3], titv.at("nTv"));
    EXPECT_EQ(tstv.begin()->second[4], titv.at("tiTvRatio"));
    const std::string vt = run("vcftools --gzvcf " + calls + " --TsTv-summary --stdout 2>/dev/null");
    EXPECT_NE(std::string::npos, vt.find("\nTs\t" + titv.at("nTi") + "\n")) << vt;
    EXPECT_NE(std::string::npos, vt.find("\nTv\t" + titv.at("nTv") + "\n")) << vt;
}

// Three eval tracks (the calls, the calls split and trimmed, their SNPs) and two comp tracks,
// all named: the oracle again; genotype counts against bcftools' per-sample counts of SNPs; the
// indel length histogram against bcftools' indel length distribution.
TEST_F(CallauditDataset, NamedTracks) {
    const std::string calls = in + "/calls.vcf.gz", norm = in + "/norm.vcf.gz", snps = in + "/snps.vcf.gz";
    const std::string half = in + "/half.vcf.gz", truth = ds + "/truth.vcf.gz";
    const std::string report = audit("-t 8",
                                     "--name calls --eval " + calls + " --name norm --eval " + norm + " --name snps --eval " +
                                         snps + " --name truth --comp " + truth + " --dbsnp " + half + " --known truth",
                                     "ca_ds_named");
    oracle(report, "--eval calls=" + calls + " --eval norm=" + norm + " --eval snps=" + snps + " --comp truth=" + truth +
                       " --comp dbsnp=" + half + " --known truth");
    const auto tables = parseReport(readFile(report));
    expectAllIsKnownPlusNovel(tables, "truth", "norm");

    const auto psc = stats(snps, "PSC");
    ASSERT_EQ(1u, psc.size());
    const auto cv = tables.at("CountVariants").row("dbsnp", "snps", "all");
    EXPECT_EQ(psc.begin()->second[4], cv.at("nHomVar"));
    EXPECT_EQ(psc.begin()->second[5], cv.at("nHets"));

    // bcftools' IDD counts by length; the histogram gives each length's share of the indels of
    // length 1 to 10.
    const auto idd = stats(norm, "IDD");
    ASSERT_FALSE(idd.empty());
    long total = 0;
    for (const auto& [len, cells] : idd)
        if (std::abs(std::stol(len)) <= 10) total += std::stol(cells[3]);
    const auto hist = tables.at("IndelLengthHistogram").find("dbsnp", "norm", "all");
    ASSERT_EQ(20u, hist.size());
    for (const auto& row : hist) {
        const auto it = idd.find(row.at("Length"));
        const long count = it == idd.end() ? 0 : std::stol(it->second[3]);
        char expected[32];
        std::snprintf(expected, sizeof(expected), "%.2f", (double)count / (double)total);
        EXPECT_EQ(expected, row.at("Freq")) << "length " << row.at("Length");
    }
}

TEST_F(CallauditDataset, SameBytesAtAnyThreadCount) {
    const std::string options = "--eval " + in + "/calls.vcf.gz --comp " + ds + "/truth.vcf.gz --dbsnp " + in +
                                "/half.vcf.gz --known dbsnp";
    const std::string first = readFile(audit("-t 1", options, "ca_ds_t1"));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, readFile(audit("-t 8", options, "ca_ds_t8")));
    EXPECT_EQ(first, readFile(audit("-t 8 --traverse_param 10000/1000", options, "ca_ds_tp")));
}

}  // namespace
