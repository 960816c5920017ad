/*
 * Checks how the headers of several BAM inputs become one: the union of contigs with a translation
 * per input, the shared read groups and samples, the remaining lines and the comparison with a
 * reference. The inputs are header texts held in memory, apart from the last test, which opens a
 * real file. Most tests go through build, which constructs the merged header and returns the
 * exception text together with what was printed on standard error. Bad headers are reported in
 * full on standard error and then end in one general exception, so tests compare both. The inputs
 * are declared before the merged header and so outlive it.
 */
#include "readdata/bam/merged_bam_header.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/header_test_util.h"
#include "readdata/bam/bam_record.h"

using namespace headertest;

namespace {

// The smallest read group that is accepted, with both ID and SM; tests about other lines add it so
// that no read group error mixes in.
const std::string kRg = "@RG\tID:g1\tSM:s1\n";

// Builds the merged header; the exception text (or "") and everything printed on standard error.
std::pair<std::string, std::string> build(Inputs& in, std::unique_ptr<MergedBAMHeader>* out = nullptr) {
    // The capture starts before the constructor, which does the printing, and is ended on both
    // ways out, since a capture left open would break the next one.
    testing::internal::CaptureStderr();
    std::string what;
    try {
        std::unique_ptr<MergedBAMHeader> m(new MergedBAMHeader(in.handles, nullptr));
        // Reached only when the constructor did not throw, so out stays null for a refused input.
        if (out) *out = std::move(m);
    } catch (const std::runtime_error& e) {
        what = e.what();
    }
    return {what, testing::internal::GetCapturedStderr()};
}

// The inputs share chr1 and each adds a contig of its own, so the union is chr1, chr2, chr3 in
// order of first appearance.
TEST(MergedHeader, ContigUnionAndTranslation) {
    Inputs in;
    in.add("a.bam", kHd + "@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n" + kRg);
    in.add("b.bam", kHd + "@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr3\tLN:300\n" + kRg);
    std::unique_ptr<MergedBAMHeader> m;
    auto [what, err] = build(in, &m);
    ASSERT_EQ("", what) << err;
    ASSERT_EQ(3u, m->contigs.size());
    EXPECT_STREQ("chr3", m->contigs[2].name);
    EXPECT_EQ(300u, m->contigs[2].length);
    // inputTid is indexed by input and then by merged contig, and gives the contig's number in
    // that input, or -1 where it is absent. For b.bam below, merged contig 2 (chr3) is its own
    // contig 1, hence {0, -1, 1}.
    EXPECT_EQ((std::vector<int>{0, 1, -1}), m->inputTid[0]);
    EXPECT_EQ((std::vector<int>{0, -1, 1}), m->inputTid[1]);
    // This table goes the other way and is indexed by the input's own contig number: contig 1 of
    // b.bam is chr3.
    EXPECT_STREQ("chr3", m->inputContigNames[1][1]);
    // One read group shared by both inputs, one @RG line.
    EXPECT_EQ(1u, m->readGroups.size());
    EXPECT_EQ(1u, m->rgLines.size());
}

// Five @RG lines give four groups, because group a differs between the files only in PG, which is
// dropped before the comparison.
TEST(MergedHeader, ReadGroupsAndSamples) {
    Inputs in;
    in.add("a.bam", kHd + "@RG\tID:a\tSM:s\tPG:bwa\n@RG\tID:b\tSM:t\tPL:ILLUMINA\tLB:l\tCN:c\tPU:u\n@RG\tID:c\tSM:s\n");
    in.add("b.bam", kHd + "@RG\tID:a\tSM:s\n@RG\tLB:z\tID:d\tSM:u\n");
    std::unique_ptr<MergedBAMHeader> m;
    auto [what, err] = build(in, &m);
    ASSERT_EQ("", what) << err;
    ASSERT_EQ(4u, m->readGroups.size());
    // PG is dropped from @RG lines; a line without PG keeps its text and field order.
    EXPECT_EQ((std::vector<std::string>{"@RG\tID:a\tSM:s", "@RG\tID:b\tSM:t\tPL:ILLUMINA\tLB:l\tCN:c\tPU:u",
                                        "@RG\tID:c\tSM:s", "@RG\tLB:z\tID:d\tSM:u"}),
              m->rgLines);
    // Samples are numbered by first appearance, s 0, t 1, u 2, and group c shares sample s with
    // group a.
    EXPECT_EQ(0, m->readGroups[2].sampleIndex);
    EXPECT_EQ(1, m->readGroups[1].sampleIndex);
    EXPECT_EQ(2, m->readGroups[3].sampleIndex);
    EXPECT_EQ((std::vector<std::string>{"s", "t", "u"}),
              (std::vector<std::string>(m->sampleNames.begin(), m->sampleNames.end())));
    const ReadGroupInfo& b = m->readGroups[1];
    EXPECT_STREQ("b", b.id);
    EXPECT_STREQ("ILLUMINA", b.platform);
    EXPECT_STREQ("c", b.center);
    EXPECT_STREQ("l", b.library);
    EXPECT_STREQ("u", b.platformUnit);
    EXPECT_EQ(m.get(), b.header);
    // A tag that is absent from the line gives a null pointer, not an empty string.
    EXPECT_EQ(nullptr, m->readGroups[0].platform);

    // Records find their read group by the RG tag, whichever input they come from.
    bam1_t* rec = bam_init1();
    // The record starts without tags, so the first lookup has no RG to go by.
    bam_set_record(rec, "r1", 2, 0, 0, 10, 11, 60, 0, nullptr, -1, -1, 0, 1, "A", nullptr, 0, nullptr);
    EXPECT_THROW(m->findReadGroup(rec, 0), std::runtime_error);
    try {
        // The second argument is the index of the input and chooses the file named in the message,
        // here b.bam.
        m->findReadGroup(rec, 1);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Error: Read r1 from b.bam has no readgroup\n", e.what());
    }
    // The length 2 counts the terminating zero, which belongs to a Z tag's value.
    bam_append_tag(rec, "RG", 'Z', 2, (const uint8_t*)"b");
    // Group b is defined only in a.bam, yet a record of input 1 finds it, because the lookup runs
    // over the merged groups.
    EXPECT_EQ(&m->readGroups[1], m->findReadGroup(rec, 1));
    // The old tag goes first; otherwise the record would carry two RG tags and the lookup could
    // still find b.
    bam_remove_tag(rec, bam_find_tag(rec, "RG"));
    bam_append_tag(rec, "RG", 'Z', 2, (const uint8_t*)"q");
    try {
        m->findReadGroup(rec, 0);
        // Reached only if the lookup did not throw, which would otherwise pass unnoticed.
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Error: Read r1 from a.bam has a readgroup q not present in the BAM header\n", e.what());
    }
    bam_destroy1(rec);
}

// Each case gives one header text per input and the exact text expected on standard error, so a
// message that is missing, extra or out of order fails. The last case shows that checking goes on
// after the first problem, through all lines of in0.bam and then in1.bam. In the case of differing
// read group tags, in2.bam is listed although it equals in0.bam, as the message names all files
// holding the group.
TEST(MergedHeader, EveryProblemIsReported) {
    struct Case {
        const char* what;
        std::vector<std::string> texts;
        std::string stderrText;
    } cases[] = {
        {"missing @RG", {kHd}, "Error: There is no readgroup (@RG) in BAM file in0.bam\n"},
        {"missing SM", {kHd + "@RG\tID:g\n"}, "Error: Readgroup g from BAM file in0.bam has no SM tag\n"},
        {"RG without ID", {kHd + "@RG\tSM:s\n"}, "Error: Readgroup from in0.bam does not have ID\n"},
        {"not coordinate sorted", {"@HD\tVN:1.6\tSO:queryname\n" + kRg}, "Error: BAM file in0.bam is not sorted by coordinate\n"},
        {"no SO at all", {"@HD\tVN:1.6\n" + kRg}, "Error: BAM file in0.bam is not sorted by coordinate\n"},
        {"empty header text", {""},
         "Error: The header line (@HD) is missing in BAM file in0.bam\nError: There is no readgroup (@RG) in BAM file in0.bam\n"},
        {"conflicting M5",
         {kHd + "@SQ\tSN:c\tLN:10\tM5:aa\n" + kRg, kHd + "@SQ\tSN:c\tLN:10\tM5:bb\n" + kRg},
         "Error: BAM file in1.bam @SQ SN:c M5:bb does not match M5:aa from previous input files\n"},
        {"AH present in one input only",
         {kHd + "@SQ\tSN:c\tLN:10\tAH:*\n" + kRg, kHd + "@SQ\tSN:c\tLN:10\n" + kRg},
         "Error: Inconsistent AH tag in @SQ lines for SN:c in the input headers\n"},
        {"SQ without SN", {kHd + "@SQ\tLN:10\tM5:aa\n" + kRg}, "Error: BAM file in0.bam does not have SN at one @SQ line\n"},
        {"contig lengths differ",
         {kHd + "@SQ\tSN:c\tLN:10\n" + kRg, kHd + "@SQ\tSN:c\tLN:11\n" + kRg},
         "Error: Incompatible contig length (c) among input BAM files\n"},
        {"read group with different tags",
         {kHd + "@RG\tID:g\tSM:s\tLB:1\n", kHd + "@RG\tID:g\tSM:s\tLB:2\n", kHd + "@RG\tID:g\tSM:s\tLB:1\n"},
         "Readgroup g with different attributes is present in multiple bam files: in0.bam, in1.bam, in2.bam.\n"},
        {"several problems at once",
         {"@HD\tVN:1.6\tSO:unsorted\n@RG\tID:x\n", kHd},
         "Error: BAM file in0.bam is not sorted by coordinate\nError: Readgroup x from BAM file in0.bam has no SM tag\n"
         "Error: There is no readgroup (@RG) in BAM file in1.bam\n"},
    };
    for (const auto& c : cases) {
        Inputs in;
        // The position in texts gives the file name, in0.bam, in1.bam and so on, which the
        // expected messages rely on.
        for (size_t i = 0; i < c.texts.size(); i++) in.add("in" + std::to_string(i) + ".bam", c.texts[i]);
        auto [what, err] = build(in);
        // The exception is the same for every case; the details are found only on standard error.
        EXPECT_EQ("Error: Invalid input BAM files", what) << c.what;
        EXPECT_EQ(c.stderrText, err) << c.what;
    }
}

// The counterpart of the refused cases. M5 may be missing from one input and is compared only
// where both have it, whereas AH must be present in both or in neither.
TEST(MergedHeader, AcceptedVariants) {
    struct Case {
        const char* what;
        std::vector<std::string> texts;
    } cases[] = {
        {"M5 in one input only", {kHd + "@SQ\tSN:c\tLN:10\tM5:aa\n" + kRg, kHd + "@SQ\tSN:c\tLN:10\n" + kRg}},
        {"same RG except PG", {kHd + "@RG\tID:g\tSM:s\tPG:a\n", kHd + "@RG\tID:g\tSM:s\n"}},
        {"equal AH", {kHd + "@SQ\tSN:c\tLN:10\tAH:*\n" + kRg, kHd + "@SQ\tSN:c\tLN:10\tAH:*\n" + kRg}},
    };
    for (const auto& c : cases) {
        Inputs in;
        for (size_t i = 0; i < c.texts.size(); i++) in.add("in" + std::to_string(i) + ".bam", c.texts[i]);
        auto [what, err] = build(in);
        EXPECT_EQ("", what) << c.what << ": " << err;
    }
}

// Repeated lines are kept once, in order of first appearance: "second" comes from both files but
// is listed once, and the bare @CO without text is left out.
TEST(MergedHeader, LinesKeptOnceInOrder) {
    Inputs in;
    in.add("a.bam", kHd + kRg + "@CO\tfirst\n@PG\tID:bwa\tPN:bwa\n@XX\tfoo:1\n@CO\tsecond\n@CO\n");
    in.add("b.bam", kHd + kRg + "@CO\tsecond\n@PG\tID:bwa\tPN:bwa\n@CO\tthird\n");
    std::unique_ptr<MergedBAMHeader> m;
    auto [what, err] = build(in, &m);
    ASSERT_EQ("", what) << err;
    EXPECT_EQ((std::vector<std::string>{"@CO\tfirst", "@CO\tsecond", "@CO\tthird"}), m->coLines);
    EXPECT_EQ((std::vector<std::string>{"@XX\tfoo:1"}), m->otherLines);
    EXPECT_EQ((std::vector<std::string>{"@PG\tID:bwa\tPN:bwa"}), m->inputPgLines);
    // Unlike inputPgLines, which holds the equal @PG line once, programLines has an entry for each
    // input, and its input field tells them apart.
    ASSERT_EQ(2u, m->programLines.size());
    EXPECT_EQ(1u, m->programLines[1].input);
}

// Three outcomes: a wrong order, contigs that do not fit the reference, and a clean subset of it.
TEST(MergedHeader, CheckContigsAgainstReference) {
    std::vector<Contig> ref = {{"chr1", 0, 1000}, {"chr2", 0, 2000}, {"chr3", 0, 3000}};
    {
        Inputs in;
        in.add("a.bam", kHd + "@SQ\tSN:chr2\tLN:2000\n@SQ\tSN:chr1\tLN:1000\n" + kRg);
        in.add("b.bam", kHd + "@SQ\tSN:chr1\tLN:1000\n" + kRg);
        std::unique_ptr<MergedBAMHeader> m;
        build(in, &m);
        ASSERT_TRUE(m);
        // build has already ended its own capture, and only one may be active at a time, so
        // checkContigs needs a new one.
        testing::internal::CaptureStderr();
        // The result is -1 although the contigs are then put into reference order; the caller
        // learns that a.bam itself is sorted differently.
        EXPECT_EQ(-1, m->checkContigs(ref));
        EXPECT_EQ("Contigs in bam file a.bam are not in the same order as the reference contigs. The input bam file "
                  "need be sorted in the reference order.\n",
                  testing::internal::GetCapturedStderr());
        ASSERT_EQ(2u, m->contigs.size());
        EXPECT_STREQ("chr1", m->contigs[0].name);
        EXPECT_STREQ("chr2", m->contigs[1].name);
        EXPECT_EQ(0, m->contigIndex["chr1"]);
        // After the reordering merged contig 0 is chr1, which a.bam holds as its contig 1, so the
        // row changes from {0, 1} to {1, 0}. The index by name and the row of b.bam have to move
        // along with it.
        EXPECT_EQ((std::vector<int>{1, 0}), m->inputTid[0]);
        EXPECT_EQ((std::vector<int>{0, -1}), m->inputTid[1]);
    }
    {
        Inputs in;
        // Two faults in one input, a length of 999 against 1000 and an unknown chrX; both must be
        // reported, not just the first.
        in.add("a.bam", kHd + "@SQ\tSN:chr1\tLN:999\n@SQ\tSN:chrX\tLN:5\n@SQ\tSN:chr3\tLN:3000\n" + kRg);
        std::unique_ptr<MergedBAMHeader> m;
        build(in, &m);
        testing::internal::CaptureStderr();
        EXPECT_EQ(-1, m->checkContigs(ref));
        EXPECT_EQ("Error: Contig chr1 has different size in the bam files than in the reference\n"
                  "Error: Contig chrX from the bam files is not present in the reference\n",
                  testing::internal::GetCapturedStderr());
        EXPECT_STREQ("chr1", m->contigs[0].name);  // nothing changed
        EXPECT_EQ(3u, m->contigs.size());
    }
    {
        Inputs in;
        in.add("a.bam", kHd + "@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr3\tLN:3000\n" + kRg);
        std::unique_ptr<MergedBAMHeader> m;
        build(in, &m);
        // Leaving out chr2 is fine, as only the relative order counts. Contigs found only in the
        // reference are not added, so the count stays 2.
        EXPECT_EQ(0, m->checkContigs(ref));
        EXPECT_EQ(2u, m->contigs.size());
    }
}

// The handle names no existing file and is given no header. This failure comes as its own
// exception text naming the file, not as the general one with details on standard error.
TEST(MergedHeader, UnreadableInputStops) {
    Inputs in;
    in.owned.emplace_back(new BAMImpl("nowhere.bam"));
    in.handles.push_back(in.owned.back().get());
    auto [what, err] = build(in);
    EXPECT_EQ("Error: Cannot read header from BAM file nowhere.bam\n", what);
}

TEST(MergedHeader, RealInputsMatchSamtools) {
    std::unique_ptr<BAMHandle> h(openBamInput(MORVATEL_TEST_DATA "/bam/sample.bam", nullptr, true));
    std::vector<BAMHandle*> v{h.get()};
    // Built directly and not through build, so an exception here fails the test by itself.
    MergedBAMHeader m(v, nullptr);
    ASSERT_EQ(3u, m.contigs.size());
    EXPECT_EQ(60000u, m.contigs[0].length);
    ASSERT_EQ(1u, m.readGroups.size());
    EXPECT_STREQ("sample1", m.readGroups[0].sample);
    EXPECT_EQ(2u, m.programLines.size());
}

}  // namespace
