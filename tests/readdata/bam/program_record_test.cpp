/*
 * Checks how @PG lines of several inputs are merged and how the program's own line is attached to
 * the ends of the resulting chains. The table tests go through outputPrograms, which turns lists
 * of @PG lines into named inputs, merges them with MergedBAMHeader and has SamHeader::addProgram
 * add the own lines. One table compares the resulting lines, the other the message of the
 * exception thrown on the way. The last test calls checkProgramChain directly to look at its
 * output containers after a failure.
 */
#include "readdata/bam/program_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readdata/bam/header_test_util.h"
#include "morvatel_version.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/bam/sam_header.h"

using namespace headertest;

namespace {

// The tags follow the order the output uses, ID first and the rest by name, since the tests
// compare whole strings. The CL text must stay equal to the command line outputPrograms passes to
// addProgram.
std::string own(const std::string& id, const std::string& pp) {
    return "@PG\tID:" + id + "\tCL:driver -i x\tPN:morvatel-Copylane\tPP:" + pp + "\tVN:" + MORVATEL_VERSION;
}

// Builds the merged header over inputs that each hold the given @PG lines, then adds the own line.
std::vector<std::string> outputPrograms(const std::vector<std::vector<std::string>>& inputs) {
    Inputs in;
    for (size_t i = 0; i < inputs.size(); i++) {
        // The reference and read group are the same in every input, so that only the @PG lines
        // differ between cases.
        std::string text = kHd + "@SQ\tSN:c1\tLN:100\n@RG\tID:g\tSM:s\n";
        for (const auto& l : inputs[i]) text += l + "\n";
        // The position in the list gives the file name, in0.bam, in1.bam and so on, which the
        // messages expected by InvalidChainsFail contain.
        in.add("in" + std::to_string(i) + ".bam", text);
    }
    MergedBAMHeader merged(in.handles, nullptr);
    SamHeader h(&merged);
    h.addProgram("morvatel-Copylane", "driver -i x", "");
    return h.pgLines;
}

// In the clash without PN, the second x cannot become x_1 because the third input uses that ID, so
// it becomes x_2. The lines are then ordered by their other tags (CL:0, CL:a, CL:b), while the own
// lines follow the order of the end IDs x, x_1, x_2. The order of inputs matters too: a bare bwa
// adds an end when it comes before the input that continues it with samtools, but not after.
TEST(ProgramRecords, MergeRenameAndChainEnds) {
    struct Case {
        const char* what;
        // The outer list has one entry per input file, the inner one the @PG lines of that file.
        std::vector<std::vector<std::string>> inputs;
        // Order counts: inherited lines come first, then one own line per chain end. Without
        // inherited programs the list stays empty, so not even an own line is expected.
        std::vector<std::string> expected;
    } cases[] = {
        {"no programs", {{}, {}}, {}},
        {"same program in two inputs",
         {{"@PG\tID:bwa\tPN:bwa\tVN:1\tCL:x"}, {"@PG\tID:bwa\tPN:bwa\tVN:1\tCL:x"}},
         {"@PG\tID:bwa\tCL:x\tPN:bwa\tVN:1", own("morvatel-Copylane", "bwa")}},
        {"same ID, different programs",
         {{"@PG\tID:bwa\tPN:bwa\tCL:a"}, {"@PG\tID:bwa\tPN:bwa\tCL:b"}},
         {"@PG\tID:bwa\tCL:a\tPN:bwa", "@PG\tID:bwa_1\tCL:b\tPN:bwa", own("morvatel-Copylane", "bwa"),
          own("morvatel-Copylane_1", "bwa_1")}},
        {"clash without PN takes the next free number",
         {{"@PG\tID:x\tCL:a"}, {"@PG\tID:x\tCL:b"}, {"@PG\tID:x_1\tCL:0"}},
         {"@PG\tID:x_1\tCL:0", "@PG\tID:x\tCL:a", "@PG\tID:x_2\tCL:b", own("morvatel-Copylane", "x"),
          own("morvatel-Copylane_1", "x_1"), own("morvatel-Copylane_2", "x_2")}},
        {"clash with PN renames after the program name",
         {{"@PG\tID:bwa\tPN:bwa-mem\tCL:a"}, {"@PG\tID:bwa\tPN:bwa-mem\tCL:b"}},
         {"@PG\tID:bwa\tCL:a\tPN:bwa-mem", "@PG\tID:bwa-mem_1\tCL:b\tPN:bwa-mem", own("morvatel-Copylane", "bwa"),
          own("morvatel-Copylane_1", "bwa-mem_1")}},
        {"equal lines of one input become one, with the smaller ID",
         {{"@PG\tID:p2\tPN:x", "@PG\tID:p1\tPN:x", "@PG\tID:c\tPN:y\tPP:p2"}},
         {"@PG\tID:p1\tPN:x", "@PG\tID:c\tPN:y\tPP:p1", own("morvatel-Copylane", "c")}},
        {"program order, not chain order",
         {{"@PG\tID:a\tPN:z", "@PG\tID:b\tPN:y\tPP:a"}},
         {"@PG\tID:b\tPN:y\tPP:a", "@PG\tID:a\tPN:z", own("morvatel-Copylane", "b")}},
        {"chain in the first input: only its end gets an own line",
         {{"@PG\tID:bwa\tPN:bwa", "@PG\tID:samtools\tPN:samtools\tPP:bwa"}, {"@PG\tID:bwa\tPN:bwa"}},
         {"@PG\tID:bwa\tPN:bwa", "@PG\tID:samtools\tPN:samtools\tPP:bwa", own("morvatel-Copylane", "samtools")}},
        {"chain in the second input: the bare program is an end too",
         {{"@PG\tID:bwa\tPN:bwa"}, {"@PG\tID:bwa\tPN:bwa", "@PG\tID:samtools\tPN:samtools\tPP:bwa"}},
         {"@PG\tID:bwa\tPN:bwa", "@PG\tID:samtools\tPN:samtools\tPP:bwa", own("morvatel-Copylane", "bwa"),
          own("morvatel-Copylane_1", "samtools")}},
        {"own ID already used by an input",
         {{"@PG\tID:morvatel-Copylane\tPN:morvatel-Copylane\tCL:old"}},
         {"@PG\tID:morvatel-Copylane\tCL:old\tPN:morvatel-Copylane", own("morvatel-Copylane_1", "morvatel-Copylane")}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, outputPrograms(c.inputs)) << c.what;
}

// IDs and PP links are checked within one file: a repeated ID is an error here, though it is
// merged or renamed across files, and PP:a in in1.bam is invalid even though in0.bam defines a.
TEST(ProgramRecords, InvalidChainsFail) {
    struct Case {
        std::vector<std::vector<std::string>> inputs;
        std::string message;
    } cases[] = {
        {{{"@PG\tPN:bwa"}}, "Error: BAM file in0.bam has \"@PG\" line that doesn't contain 'ID'\n"},
        {{{"@PG\tID:a\tPN:x", "@PG\tID:a\tPN:y"}}, "Error: BAM file in0.bam has duplicated \"@PG\" lines for 'ID' a\n"},
        {{{"@PG\tID:a\tPP:zz"}}, "Error: BAM file in0.bam has \"@PG\" line that has invalid 'PP' zz\n"},
        {{{"@PG\tID:a\tPP:a"}}, "Error: BAM file in0.bam has \"@PG\" lines that contains 'PP' attributes that create a cycle\n"},
        {{{"@PG\tID:a\tPP:b", "@PG\tID:b\tPP:a"}},
         "Error: BAM file in0.bam has \"@PG\" lines that contains 'PP' attributes that create a cycle\n"},
        {{{"@PG\tID:a"}, {"@PG\tID:b\tPP:a"}}, "Error: BAM file in1.bam has \"@PG\" line that has invalid 'PP' a\n"},
    };
    for (const auto& c : cases) {
        // A case that throws nothing keeps this text and so fails the comparison below.
        std::string got = "<no error>";
        try {
            outputPrograms(c.inputs);
        } catch (const std::runtime_error& e) {
            got = e.what();
        }
        EXPECT_EQ(c.message, got);
    }
}

TEST(ProgramRecords, FailureLeavesOutputsUntouched) {
    Inputs in;
    in.add("bad.bam", kHd + "@RG\tID:g\tSM:s\n@PG\tID:a\tPP:missing\n");
    // Building the merged header has to succeed despite the unresolved PP, because the exception
    // is expected only from the chain check.
    MergedBAMHeader merged(in.handles, nullptr);
    std::vector<std::string> lines;
    std::set<std::string> ids, leaves;
    EXPECT_THROW(checkProgramChain(merged, merged.programLines, lines, ids, leaves), std::runtime_error);
    // All three containers started empty, so any entry found now would have been written before
    // the throw.
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(leaves.empty());
}

}  // namespace
