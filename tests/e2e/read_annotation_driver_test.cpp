// dataset tests: ReadAnnotationDriver.*
// The read-based annotations end to end against pysam: _SiteCall at the SNPs bcftools calls on the
// data set (MORVATEL_DATASET), annotated from the pileup and from read records, and the first 200
// bi-allelic SNP records recomputed by read_annotation_check.py (FS, SOR, the rank sums, the two
// means and, from read records, the per-sample medians MFRL, MBQ, MPOS and MMQ).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "driver/driver_process.h"
#include "support/peer_cache.h"
#include "support/test_files.h"

using testsupport::pythonModulePresent;
using testsupport::run;
using testsupport::TempDir;
using testsupport::toolPresent;

namespace {

class ReadAnnotationDriver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::dataSetPresent(&ds));
        for (const char* tool : {"bcftools", "tabix"}) ASSERT_TRUE(toolPresent(tool));
        ASSERT_TRUE(pythonModulePresent("pysam"));
        static TempDir shared("read_annotation_fixture");
        static std::string sites;
        if (sites.empty()) {
            const std::string s = shared / "sites.vcf.gz";
            int st = 0;
            testsupport::runPeer({"bcftools mpileup -a AD,DP -f " + ds + "/ref.fa " + ds +
                                      "/sample1.bam 2>/dev/null | bcftools call -mv -Oz -o " + s +
                                      " 2>/dev/null && tabix -f " + s,
                                  {s, s + ".tbi"}, {}, {}},
                                 &st);
            if (st == 0) sites = s;
        }
        ASSERT_FALSE(sites.empty()) << "could not call the sites with bcftools";
        sitesPath = sites;
    }

    std::string check(const std::string& mode, const std::vector<std::string>& extra) {
        const std::string out = dir / (mode + ".vcf.gz");
        std::vector<std::string> args = {"-t", "4", "-r", ds + "/ref.fa", "-i", ds + "/sample1.bam", "--algo",
                                         "_SiteCall", "--vcf", sitesPath, "--annotation",
                                         "MFRL,MBQ,MPOS,MMQ,ClippingRankSum,ReadPosEndDist,NBQ"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out);
        DriverResult r = runDriver(args);
        EXPECT_EQ(r.status, 0) << r.err;
        int st = 0;
        const std::string script = std::string(MORVATEL_TEST_DATA) + "/../e2e/read_annotation_check.py";
        const std::string report =
            run(testsupport::python3() + " " + script + " " + mode + " " + out + " " + ds + "/sample1.bam 200 2>&1", &st);
        EXPECT_EQ(st, 0) << report;
        return report;
    }

    std::string ds, sitesPath;
    TempDir dir{"read_annotation_driver"};
};

TEST_F(ReadAnnotationDriver, PileupAnnotationsEqualPysam) {
    const std::string report = check("pileup", {});
    EXPECT_NE(report.find("checked 200 sites"), std::string::npos) << report;
    EXPECT_NE(report.find("mismatches 0"), std::string::npos) << report;
}

TEST_F(ReadAnnotationDriver, ReadRecordAnnotationsAndMediansEqualPysam) {
    const std::string report = check("records", {"--read_records"});
    EXPECT_NE(report.find("checked 200 sites"), std::string::npos) << report;
    EXPECT_NE(report.find("mismatches 0"), std::string::npos) << report;
}

}  // namespace
