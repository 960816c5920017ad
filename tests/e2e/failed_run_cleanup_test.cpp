// A run that fails inside a shard ends with status 255 and leaves nothing behind: no output under
// its final name, no unfinished output, no shard part, and no private run directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using testsupport::run;
using testsupport::TempDir;
using testsupport::writeFile;

std::set<std::string> listDir(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

TEST(FailedRun, LeavesNoPartsOutputsOrRunDirectory) {
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    ASSERT_TRUE(testsupport::toolPresent("tabix"));
    TempDir dir("failed_run");
    // An indexed VCF whose last record is cut short: the shard that reads it fails while the other
    // shards have written their parts.
    std::string text =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=300000>\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n";
    for (int pos = 1; pos < 290000; pos += 97) text += "chr1\t" + std::to_string(pos) + "\t.\tA\tG\t5\tPASS\t.\tGT\t0/1\n";
    text += "chr1\t295000\t.\tA\tG\t5\tPASS\t.\tG";
    const std::string in = dir / "in.vcf";
    writeFile(in, text);
    ASSERT_EQ(std::system(("bgzip -f " + in + " && tabix -p vcf " + in + ".gz").c_str()), 0);
    std::string ref = ">chr1\n";
    for (int i = 0; i < 300000 / 60; ++i) ref += std::string(60, 'A') + "\n";
    writeFile(dir / "ref.fa", ref);
    ASSERT_EQ(std::system(("samtools faidx " + dir / "ref.fa").c_str()), 0);
    const std::set<std::string> before = listDir(dir.path());

    for (const bool withTempDir : {false, true}) {
        SCOPED_TRACE(withTempDir ? "with --temp_dir" : "without --temp_dir");
        const std::string tmp = dir / "tmp";
        fs::create_directory(tmp);
        std::string cmd = std::string(MORVATEL_DRIVER) + " -t 4 -r " + dir / "ref.fa" +
                          " --traverse_param 20000/1000" + (withTempDir ? " --temp_dir " + tmp : "") +
                          " --algo _VcfEcho --vcf " + in + ".gz " + dir / "out.vcf.gz 2>&1";
        int status = 0;
        const std::string err = run(cmd, &status);
        EXPECT_EQ(status, 255) << err;
        EXPECT_NE(err.find("Truncated vcf file"), std::string::npos) << err;
        fs::remove(tmp);  // fails (and the test with it) when the run left anything inside
        EXPECT_EQ(listDir(dir.path()), before);
    }
}

}  // namespace
