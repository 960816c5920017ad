// gVCF output end to end through the hidden _SiteCall algo:
//   driver -t N -r ref.fa -i sample.bam --algo _SiteCall --emit_mode gvcf --vcf SITES out.g.vcf.gz
// SITES are bcftools mpileup | call -mv on the data set's sample (MORVATEL_DATASET). The output is
// read back with bcftools: view reads it without a word, norm -c e finds every REF (block REFs
// too) in the reference, convert --gvcf2vcf expands it and every position of the genome is then
// covered exactly once (gvcf_check.py). Whole-contig shards, 10,000-base shards at 8 threads and
// the same at one thread give the same records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "driver/driver_process.h"
#include "support/test_files.h"

using testsupport::haveTool;
using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;

namespace {

struct GvcfFixture {
    std::string ref, bam, sites;
};

const GvcfFixture& gvcfFixture(const std::string& work) {
    static GvcfFixture f;
    if (!f.sites.empty()) return f;
    const char* d = std::getenv("MORVATEL_DATASET");
    const std::string ds = d ? d : "";
    f.ref = ds + "/ref.fa";
    const std::string bam = run("ls " + ds + "/*.bam | head -1");
    f.bam = bam.substr(0, bam.find('\n'));
    int st = 0;
    const std::string sites = work + "/sites.vcf.gz";
    run("bcftools mpileup -a AD,DP -f " + f.ref + " " + f.bam + " 2>/dev/null | bcftools call -mv -Oz -o " + sites +
            " 2>/dev/null && tabix -f " + sites,
        &st);
    if (st == 0) f.sites = sites;
    return f;
}

class GvcfDriver : public ::testing::Test {
protected:
    void SetUp() override {
        const char* d = std::getenv("MORVATEL_DATASET");
        ASSERT_TRUE(d && *d)
            << "MORVATEL_DATASET is not set: make a data set with /work/shared/bench/make-dataset.sh and export it";
        for (const char* tool : {"bcftools", "samtools", "tabix", "bgzip", "python3"})
            ASSERT_TRUE(haveTool(tool)) << "missing tool: " << tool;
        static TempDir shared("gvcf_fixture");
        fx = &gvcfFixture(shared.path());
        ASSERT_FALSE(fx->sites.empty()) << "could not call the sites with bcftools";
    }

    DriverResult call(const std::string& out, int threads, const std::vector<std::string>& driverExtra,
                      const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"-t", std::to_string(threads), "-r", fx->ref, "-i", fx->bam};
        args.insert(args.end(), driverExtra.begin(), driverExtra.end());
        args.insert(args.end(), {"--algo", "_SiteCall", "--emit_mode", "gvcf", "--vcf", fx->sites});
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out);
        return runDriver(args);
    }

    // The records and the header without the command-line line (it carries the date and the
    // thread count).
    static std::string records(const std::string& vcf) {
        return run("bgzip -dc " + vcf + " | grep -v '^##MorvatelCommandLine'");
    }

    void expectWellFormed(const std::string& out) {
        int st = 0;
        std::string err = run("bcftools view " + out + " 2>&1 >/dev/null", &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(err, "") << "bcftools view complains";
        err = run("bcftools norm -c e -f " + fx->ref + " -Ou -o /dev/null " + out + " 2>&1", &st);
        EXPECT_EQ(st, 0) << err;
        EXPECT_EQ(err.find("REF_MISMATCH"), std::string::npos) << err;
        EXPECT_EQ(run("bcftools index -n " + out), run("bgzip -dc " + out + " | grep -vc '^#'"))
            << "the index counts every record";
        const std::string script = std::string(MORVATEL_TEST_DATA) + "/../e2e/gvcf_check.py";
        const std::string report = run("python3 " + script + " " + out + " " + fx->ref + " 2>&1", &st);
        EXPECT_EQ(st, 0) << report;
        EXPECT_EQ(report.rfind("ok ", 0), 0u) << report;
    }

    const GvcfFixture* fx = nullptr;
    TempDir dir{"gvcf_driver"};
};

TEST_F(GvcfDriver, ShardingChangesNoRecord) {
    const std::string whole = dir / "whole.g.vcf.gz", small8 = dir / "small8.g.vcf.gz", small1 = dir / "small1.g.vcf.gz";
    DriverResult r = call(whole, 2, {"--traverse_param", "100000000/1000"});
    ASSERT_EQ(r.status, 0) << r.err;
    expectWellFormed(whole);
    r = call(small8, 8, {"--traverse_param", "10000/1000"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = call(small1, 1, {"--traverse_param", "10000/1000"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string a = records(whole), b = records(small8), c = records(small1);
    EXPECT_GT(a.size(), 1000u);
    EXPECT_TRUE(a == b) << "10,000-base shards change the records";
    EXPECT_TRUE(b == c) << "8 threads and 1 thread differ";
    // Reference blocks and variants both appear.
    EXPECT_NE(a.find("<NON_REF>\t.\t.\tEND="), std::string::npos);
    EXPECT_NE(run("bgzip -dc " + whole + " | grep -v '^#' | grep -vc NON_REF"), "0\n");
}

// Intervals leave gaps between the regions: blocks never reach into them, and a shard that ends
// its region leaves nothing open for the next one.
TEST_F(GvcfDriver, IntervalsAreCoveredExactly) {
    const std::string contig = run("cut -f1 " + fx->ref + ".fai | head -1");
    const std::string c = contig.substr(0, contig.find('\n'));
    const std::string out = dir / "iv.g.vcf.gz";
    DriverResult r = call(out, 4, {"--traverse_param", "7000/1000", "--interval", c + ":1001-25000", "--interval",
                                   c + ":30001-52000"});
    ASSERT_EQ(r.status, 0) << r.err;
    int st = 0;
    const std::string script = std::string(MORVATEL_TEST_DATA) + "/../e2e/gvcf_check.py";
    const std::string report = run("python3 " + script + " " + out + " " + fx->ref + " " + c + ":1001-25000 " + c +
                                       ":30001-52000 2>&1",
                                   &st);
    EXPECT_EQ(report.rfind("ok 46000", 0), 0u) << report;
    // Nothing outside the intervals.
    EXPECT_EQ(run("bcftools query -f '%POS %INFO/END\\n' " + out +
                  " | awk '$1 < 1001 || ($1 > 25000 && $1 < 30001) || $1 > 52000 || ($2 != \".\" && ($2 > 52000 || "
                  "($1 <= 25000 && $2 > 25000)))' | head -3"),
              "");
}

}  // namespace
