// Contigs longer than the indexes and positions can hold, with htslib's own test files
// (tests/data/htslib): a .tbi cannot index positions past 2^29, positions are 32-bit. Each refusal
// names the contig, the position or length and the limit, and leaves no output; the plain-text
// sort of the same records is still bcftools sort's, and a record at the last position a .tbi
// holds is written, indexed and found by tabix.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "driver/driver_process.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

const std::string kData = std::string(MORVATEL_TEST_DATA) + "/htslib";

std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
}

// A FASTA of a few bases per contig whose .fai claims the given lengths: the runs here read the
// reference's contig list, never its bases.
void writeReference(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& contigs) {
    std::string fa, fai;
    for (const auto& [name, length] : contigs) {
        fai += name + "\t" + length + "\t" + std::to_string(fa.size() + name.size() + 2) + "\t4\t5\n";
        fa += ">" + name + "\nACGT\n";
    }
    testsupport::writeFile(dir + "/ref.fa", fa);
    testsupport::writeFile(dir + "/ref.fa.fai", fai);
}

std::string records(const std::string& vcf) {
    std::string out;
    for (const std::string& line : testsupport::splitLines(vcf))
        if (!line.empty() && line[0] != '#') out += line + "\n";
    return out;
}

class LongContigs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::toolPresent("bcftools"));
        ASSERT_TRUE(testsupport::toolPresent("tabix"));
        writeReference(dir.path(), {{"chr11", "116870911"}, {"chr20", "2147483647"}});
        fs::copy_file(kData + "/large_chr.vcf", dir / "in.vcf");
    }
    DriverResult sort(const std::string& output) {
        return runDriver({"-r", "ref.fa", "--algo", "_VcfSort", "--in", "in.vcf", output}, dir.path());
    }
    testsupport::TempDir dir{"long_contigs"};
};

TEST_F(LongContigs, TbiOutputRefusesThePositionPastItsLastBin) {
    for (const char* threads : {"1", "8"}) {
        const DriverResult r =
            runDriver({"-t", threads, "-r", "ref.fa", "--algo", "_VcfSort", "--in", "in.vcf", "out.vcf.gz"}, dir.path());
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find("Position 620255100 of contig chr20 is past 536870912, the last position a .tbi index "
                             "can hold"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("_tmp_"), std::string::npos) << r.err;
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"in.vcf", "ref.fa", "ref.fa.fai"}));
    }
}

TEST_F(LongContigs, PlainTextSortEqualsBcftoolsSort) {
    const DriverResult r = sort("out.vcf");
    ASSERT_EQ(r.status, 0) << r.err;
    int st = 0;
    const std::string theirs = testsupport::run("bcftools sort " + dir / "in.vcf" + " 2>/dev/null", &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(records(testsupport::readFile(dir / "out.vcf")), records(theirs));
    EXPECT_EQ(records(theirs).find("chr20\t2147483647\t") != std::string::npos, true);
}

// Records ending on the last position a .tbi holds, and one reaching past it from below.
TEST_F(LongContigs, TbiHoldsItsLastPositionAndRefusesARecordReachingPastIt) {
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chr20,length=2147483647>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    testsupport::writeFile(dir / "in.vcf", head + "chr20\t536870911\t.\tAG\tA\t9\tPASS\t.\n" +
                                               "chr20\t536870912\t.\tG\tC\t9\tPASS\t.\n");
    DriverResult r = sort("out.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    int st = 0;
    const std::string found =
        testsupport::run("tabix " + dir / "out.vcf.gz" + " chr20:536870912-536870912 2>&1", &st);
    EXPECT_EQ(st, 0) << found;
    EXPECT_EQ(found, "chr20\t536870911\t.\tAG\tA\t9\tPASS\t.\nchr20\t536870912\t.\tG\tC\t9\tPASS\t.\n");
    fs::remove(dir / "out.vcf.gz");
    fs::remove(dir / "out.vcf.gz.tbi");
    testsupport::writeFile(dir / "in.vcf", head + "chr20\t536870912\t.\tGA\tG\t9\tPASS\t.\n");
    r = sort("out.vcf.gz");
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("The record at position 536870912 of contig chr20 reaches position 536870913, past "
                         "536870912, the last position a .tbi index can hold"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"in.vcf", "ref.fa", "ref.fa.fai"}));
}

// A contig of 10,249,250,621 bases: the reference's index says what is not supported, and with
// the length capped the records past 2^31 are refused by the sorter at the input's line.
TEST_F(LongContigs, ContigsLongerThanPositionsHoldAreRefusedByName) {
    fs::remove(dir / "in.vcf");
    fs::copy_file(kData + "/longref_index.vcf", dir / "in.vcf");
    writeReference(dir.path(), {{"1", "10249250621"}});
    DriverResult r = sort("out.vcf");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("FASTA index ref.fa.fai, line 1: contig 1 has 10249250621 bases, more than 4294967295, the "
                         "longest contig supported"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"in.vcf", "ref.fa", "ref.fa.fai"}));
    writeReference(dir.path(), {{"1", "4294967295"}});
    r = sort("out.vcf");
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("File in.vcf, line 25: position 10009999919 of contig 1 is past 2147483647, the largest "
                         "position supported"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("corrupted"), std::string::npos) << r.err;
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"in.vcf", "ref.fa", "ref.fa.fai"}));
}

}  // namespace
