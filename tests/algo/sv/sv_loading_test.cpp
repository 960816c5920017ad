// Loading of the first pass's breakpoint records (through VCFCache over a bgzipped, tabix-indexed
// file made with bgzip and tabix) and the merging of duplicate records into groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/sv/sv_loading.h"
#include "readdata/reference/locus.h"
#include "support/test_files.h"

namespace {

using testsupport::run;

// A data line of the first pass.
std::string dataLine(const std::string& contig, unsigned pos, char type, const std::string& ref, const std::string& alt,
                     unsigned rct, unsigned tmapq, unsigned rd, const std::string& refColumn = "*") {
    return contig + "\t" + std::to_string(pos) + "\t*\t" + refColumn + "\t*\t*\t*\tend=" + std::to_string(pos + 1) +
           ";rct=" + std::to_string(rct) + ";type=" + type + ";ref=" + ref + ";alt=" + alt +
           ";tmapq=" + std::to_string(tmapq) + ";rd=" + std::to_string(rd) + "\n";
}

// Writes the lines as a bgzipped, indexed data file with chr1, chr2 and chr3 in its header.
std::string makeDataFile(const std::string& name, const std::string& lines) {
    const std::string header =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=5000>\n##contig=<ID=chr2,length=5000>\n"
        "##contig=<ID=chr3,length=5000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const std::string path = testsupport::writeTemp(name, header + lines);
    int st = 0;
    const std::string out = run("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    return path + ".gz";
}

const char kChr1[] = "chr1";
const char kChr2[] = "chr2";
const char kChr3[] = "chr3";

class SvLoading : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::toolPresent("bgzip"));
        ASSERT_TRUE(testsupport::toolPresent("tabix"));
    }
    std::vector<Contig> contigs = {{kChr2, 0, 5000}, {kChr1, 0, 5000}};
    SeqWordPool pool;
    PointMtMap records;
};

TEST_F(SvLoading, KeepsEachLineOnceAndFiltersOnMeanMapq) {
    // The record at 990 reaches into the next 1000-base window (REF of 30 bases): loaded once.
    const std::string data = makeDataFile(
        "sv_load.vcf", dataLine("chr1", 990, 'L', "ACGTACGTAC", "GGGGGCCCCC", 10, 600, 20, std::string(30, 'A')) +
                           dataLine("chr1", 1500, 'R', "ACGTACGTAC", "TTTTTCCCCC", 10, 60, 20) +
                           dataLine("chr1", 1600, 'R', "ACGTACGTAC", "TTTTTCCCCC", 10, 61, 20) +
                           dataLine("chr2", 10, 'L', "AAAA", "CC", 4, 240, 9) +
                           dataLine("chr3", 10, 'L', "AAAA", "CC", 4, 240, 9));
    EXPECT_EQ(loadBreakpointRecords(data, contigs, 6.0f, 0, pool, records), 5u - 1);  // chr3 is not in the list
    ASSERT_EQ(records.count("chr1"), 1u);
    const auto& chr1 = records["chr1"];
    ASSERT_EQ(chr1.size(), 2u);  // 60/10 = 6.0 does not exceed 6.0
    EXPECT_EQ(chr1[0].pos, 990u);
    EXPECT_EQ(chr1[0].side, 'L');
    EXPECT_EQ(clipSeq(chr1[0]), "GGGGGCCCCC");
    EXPECT_EQ(anchorSeq(chr1[0]), "ACGTACGTAC");
    EXPECT_EQ(chr1[0].reads, 10u);
    EXPECT_EQ(chr1[0].mapqSum, 600u);
    EXPECT_EQ(chr1[0].depth, 20u);
    EXPECT_EQ(chr1[0].group, -1);
    EXPECT_TRUE(chr1[0].active);
    EXPECT_EQ(chr1[1].pos, 1600u);
    EXPECT_EQ(chr1[1].side, 'R');
    EXPECT_EQ(clipSeq(chr1[1]), "TTTTTCCCCC");
    EXPECT_EQ(records.count("chr3"), 0u);

    std::vector<const Contig*> stage;
    ContigIndex index;
    buildStageContigs(contigs, records, stage, index);
    ASSERT_EQ(stage.size(), 2u);  // in name order
    EXPECT_STREQ(stage[0]->name, "chr1");
    EXPECT_EQ(index.at("chr1"), 0);
    EXPECT_EQ(index.at("chr2"), 1);

    // Synthetic mode keeps them all.
    PointMtMap all;
    loadBreakpointRecords(data, contigs, -1.0f, 1, pool, all);
    EXPECT_EQ(all["chr1"].size(), 3u);
}

TEST_F(SvLoading, HeaderOnlyFileLoadsNothing) {
    const std::string data = makeDataFile("sv_empty.vcf", "");
    EXPECT_EQ(loadBreakpointRecords(data, contigs, 6.0f, 0, pool, records), 0u);
    EXPECT_TRUE(records.empty());
}

TEST_F(SvLoading, LineWithoutAKeyIsAnErrorNamingTheFile) {
    std::string line = dataLine("chr1", 100, 'L', "ACGT", "GG", 10, 600, 20);
    line.replace(line.find(";rd=20"), 6, "");
    const std::string data = makeDataFile("sv_norct.vcf", line);
    const std::string e = testsupport::errorOf([&] { loadBreakpointRecords(data, contigs, 6.0f, 0, pool, records); });
    EXPECT_NE(e.find("chr1:100"), std::string::npos) << e;
    EXPECT_NE(e.find(data), std::string::npos) << e;
    EXPECT_NE(e.find("rd"), std::string::npos) << e;
}

// Two records of one breakpoint, the second seen from the other strand.
TEST(SvGrouping, ReverseComplementedDuplicatesFormOneGroup) {
    SeqWordPool pool;
    const std::string clip = "GATTACAGATTACACCGT", anchor = "TTGACCATGGCAAGTCCA";
    PointMtStruct a, b;
    a.side = 'L';
    packSequence(a, clip, anchor, pool);
    // b holds the same junction as an 'R' record read the other way round, with longer parts.
    b.side = 'R';
    const std::string rcRead = reverseComplement("CC" + clip + anchor + "TT");
    // In its own read orientation b reads rc(anchor+TT) | rc(CC+clip): anchored then clipped.
    packSequence(b, rcRead.substr(anchor.size() + 2), rcRead.substr(0, anchor.size() + 2), pool);
    std::vector<PMUGroup> groups;
    ASSERT_TRUE(groupIfDuplicate(a, b, groups, {"chr1", 0}, {"chr2", 5}, pool));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(a.group, 0);
    EXPECT_EQ(b.group, 0);
    ASSERT_EQ(groups[0].members.size(), 2u);
    EXPECT_EQ(groups[0].members[1].contig, "chr2");
    EXPECT_EQ(groups[0].members[1].index, 5u);
    // Both now hold the union, each in its own orientation, split at its own breakpoint.
    EXPECT_EQ(clipSeq(a), "CC" + clip);
    EXPECT_EQ(anchorSeq(a), anchor + "TT");
    EXPECT_EQ(readSeq(b), rcRead);
    // Consumed together.
    markUsed(a, groups);
    EXPECT_FALSE(isLive(b, groups));
    // A pair already grouped is left as it is.
    EXPECT_FALSE(groupIfDuplicate(a, b, groups, {"chr1", 0}, {"chr2", 5}, pool));
}

TEST(SvGrouping, UnrelatedRecordsStayApart) {
    SeqWordPool pool;
    PointMtStruct a, b;
    a.side = 'L';
    b.side = 'L';
    packSequence(a, "GATTACAGATTACACCGT", "TTGACCATGGCAAGTCCA", pool);
    packSequence(b, "CCCCGGGGAAAATTTTCA", "GTGTGTGTACACACACAA", pool);
    std::vector<PMUGroup> groups;
    EXPECT_FALSE(groupIfDuplicate(a, b, groups, {"chr1", 0}, {"chr1", 1}, pool));
    EXPECT_TRUE(groups.empty());
}

TEST(SvGrouping, OverlapSearchAndCalledBreakpoints) {
    std::string o1, o2, o3, o4;
    // B is A shifted by 2 with the breakpoints facing: found at shift 2.
    EXPECT_FALSE(findSeqOverlap("AACCGGTTAC", "CCGGTTACGG", o1, o2, o3, o4, 4, 2));
    EXPECT_EQ(o1, "AACC");
    EXPECT_EQ(o2, "GGTTACGG");
    EXPECT_EQ(o3, "AACC");
    EXPECT_EQ(o4, "GGTTACGG");
    EXPECT_TRUE(findSeqOverlap("AACCGGTTAC", "TTTTTTTTTT", o1, o2, o3, o4, 4, 2));
    EXPECT_TRUE(matchesAtShift({"AACCGGTTAC", 4}, {"CCGGTTACGG", 2}));
    EXPECT_FALSE(matchesAtShift({"AACCGGTTAC", 4}, {"GGGGGGGGGG", 2}));
}

}  // namespace
