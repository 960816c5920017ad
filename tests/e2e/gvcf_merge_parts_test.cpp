// The merge of gVCF parts (`--merge`) on the small BAM fixture (tests/data/bam, sites called by
// bcftools): slices made with --shard at the middle of a contig merge into the records of the
// whole run; parts made with --interval that split a contig are refused naming the part and
// --shard, with no output left (their merge used to drop the second part's reference blocks and
// exit 0); --interval parts of whole contigs still merge into the whole run's records.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/driver_process.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

const std::string kRef = std::string(MORVATEL_TEST_DATA) + "/bam/ref.fa";
const std::string kBam = std::string(MORVATEL_TEST_DATA) + "/bam/sample.bam";

class GvcfMergeParts : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* t : {"bcftools", "tabix"}) ASSERT_TRUE(testsupport::toolPresent(t));
        int st = 0;
        const std::string log = testsupport::run("bcftools mpileup -a AD,DP -f " + kRef + " " + kBam +
                                                     " 2>/dev/null | bcftools call -mv -Oz -o " + dir / "sites.vcf.gz" +
                                                     " 2>&1 && tabix -f " + dir / "sites.vcf.gz",
                                                 &st);
        ASSERT_EQ(st, 0) << log;
    }
    // A gVCF run over the given --shard or --interval words into dir/name.
    std::string call(const std::string& name, const std::vector<std::string>& range) {
        std::vector<std::string> args = {"-r", kRef, "-i", kBam};
        args.insert(args.end(), range.begin(), range.end());
        args.insert(args.end(), {"--algo", "_SiteCall", "--emit_mode", "gvcf", "--vcf", dir / "sites.vcf.gz",
                                 dir / name});
        const DriverResult r = runDriver(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return dir / name;
    }
    DriverResult merge(const std::string& out, const std::vector<std::string>& parts) {
        std::vector<std::string> args = {"--algo", "_SiteCall", "--merge", out};
        args.insert(args.end(), parts.begin(), parts.end());
        return runDriver(args);
    }
    std::string records(const std::string& vcf) {
        int st = 0;
        const std::string text = testsupport::run("bcftools view -H " + vcf + " 2>&1", &st);
        EXPECT_EQ(st, 0) << text;
        return text;
    }
    testsupport::TempDir dir{"gvcf_merge_parts"};
};

TEST_F(GvcfMergeParts, ShardSlicesMergeIntoTheWholeRun) {
    const std::string whole = call("whole.g.vcf.gz", {"--interval", "chrA", "--interval", "chrB"});
    const std::string a = call("a.g.vcf.gz", {"--shard", "chrA:1-30000"});
    const std::string b = call("b.g.vcf.gz", {"--shard", "chrA:30001-60000", "--shard", "chrB"});
    const DriverResult r = merge(dir / "merged.g.vcf.gz", {a, b});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records(dir / "merged.g.vcf.gz"), records(whole));
}

TEST_F(GvcfMergeParts, IntervalPartsThatSplitAContigAreRefused) {
    const std::string a = call("a.g.vcf.gz", {"--interval", "chrA:1-30000"});
    const std::string b = call("b.g.vcf.gz", {"--interval", "chrA:30001-60000"});
    const std::string sa = call("sa.g.vcf.gz", {"--shard", "chrA:1-30000"});
    const struct {
        std::vector<std::string> parts;
        std::string notSlice;
    } cases[] = {{{a, b}, a}, {{sa, b}, b}};
    for (const auto& c : cases) {
        const std::string out = dir / "merged.g.vcf.gz";
        const DriverResult r = merge(out, c.parts);
        EXPECT_EQ(r.status, 255) << r.err;  // as the merge's other refusals of its parts
        EXPECT_NE(r.err.find("_SiteCall: part file " + c.parts[1] + " and part file " + c.parts[0] +
                             " share contig chrA, but " + c.notSlice + " is no slice of a sharded run"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("make the parts with --shard, not --interval"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(out + ".tbi"));
    }
}

TEST_F(GvcfMergeParts, IntervalPartsOfWholeContigsMergeIntoTheWholeRun) {
    const std::string whole = call("whole.g.vcf.gz", {"--interval", "chrA", "--interval", "chrB"});
    const std::string a = call("a.g.vcf.gz", {"--interval", "chrA"});
    const std::string b = call("b.g.vcf.gz", {"--interval", "chrB"});
    const DriverResult r = merge(dir / "merged.g.vcf.gz", {a, b});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records(dir / "merged.g.vcf.gz"), records(whole));
}

}  // namespace
