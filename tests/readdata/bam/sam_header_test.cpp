/*
 * Checks the reading and formatting of single SAM header lines, and the complete header that
 * SamHeader produces from them. The line tests call the helper functions directly. The output
 * tests merge inputs, wrap the result in a SamHeader, usually add a program, and convert it with
 * makeBamHeader, comparing text and target arrays. The last one writes that header to a BAM file
 * with some records and has samtools and Picard read it back, so both tools and the sample file
 * must be available.
 */
#include "readdata/bam/sam_header.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bam_test_util.h"
#include "readdata/bam/header_test_util.h"
#include "morvatel_version.h"
#include "readdata/bam/merged_bam_header.h"

using namespace headertest;

namespace {

// Releases the header's contents first and the struct itself second, because the contents are
// reached through the struct. Use it only for headers that have not been handed to a BAM handle.
struct HeaderFree {
    void operator()(bam1_header_t* h) const {
        bam_free_header(h);
        free(h);
    }
};

// Fields are split at tabs and each at its first colon, so DS:x:y gives DS the value x:y. A field
// without a colon becomes a key with an empty value, an empty field gives an empty key, and the
// last of repeated tags wins. A line without a leading @ or without a tab is refused.
TEST(SamHeaderLine, ReadingTable) {
    struct Case {
        std::string line;
        bool ok;
        std::string type;
        std::map<std::string, std::string> tags;
    } cases[] = {
        {"@RG\tID:a\tSM:b\tDS:x:y", true, "RG", {{"ID", "a"}, {"SM", "b"}, {"DS", "x:y"}}},
        {"@CO", false, "", {}},
        {"CO\tx", false, "", {}},
        {"@SQ\tSN:c\tLN:5\tSN:d", true, "SQ", {{"SN", "d"}, {"LN", "5"}}},
        {"@CO\tfree text", true, "CO", {{"free text", ""}}},
        {"@XY\ta:1\t\tb", true, "XY", {{"a", "1"}, {"", ""}, {"b", ""}}},
    };
    for (const auto& c : cases) {
        std::string type;
        std::map<std::string, std::string> tags;
        EXPECT_EQ(c.ok, readHeaderLine(c.line, type, tags)) << c.line;
        // After a refusal the contents of type and tags are left unchecked.
        if (!c.ok) continue;
        EXPECT_EQ(c.type, type) << c.line;
        EXPECT_EQ(c.tags, tags) << c.line;
    }
    std::map<std::string, std::string> pg;
    // The trailing tab must not add an empty key here, unlike the doubled tab in the table above.
    readProgramLine("@PG\tID:bwa\tCL:a:b\tPN:bwa\t", pg);
    EXPECT_EQ((std::map<std::string, std::string>{{"ID", "bwa"}, {"CL", "a:b"}, {"PN", "bwa"}}), pg);
}

TEST(SamHeaderLine, Writing) {
    std::string out;
    // The given order is kept: SN stays before LN, although sorting would swap them.
    formatHeaderLine(out, "SQ", {{"SN", "c"}, {"LN", "5"}});
    EXPECT_EQ("@SQ\tSN:c\tLN:5", out);
    // The same string is reused to show that each call replaces its content instead of appending.
    formatRecordLine(out, "RG", {{"SM", "s"}, {"CN", "x"}});
    EXPECT_EQ("@RG\tCN:x\tSM:s", out);
    // ID goes first whatever its place in the input; the other tags follow sorted by name.
    formatProgramLine(out, {{"VN", "1"}, {"PP", "a"}, {"ID", "z"}, {"CL", "c"}, {"PN", "p"}});
    EXPECT_EQ("@PG\tID:z\tCL:c\tPN:p\tPP:a\tVN:1", out);
}

TEST(SamHeaderOutput, TextFromMergedHeader) {
    Inputs in;
    // The input deliberately differs from the output order: M5 precedes AS, and @PG comes last,
    // whereas the result has AS before M5 and @PG before @CO and @XX.
    in.add("a.bam", kHd + "@SQ\tSN:chr1\tLN:1000\tM5:abc\tAS:hg\n@SQ\tSN:chr2\tLN:50\n@RG\tID:g\tSM:s\n@CO\tnote\n@XX\tk:v\n"
                        "@PG\tID:bwa\tPN:bwa\n");
    MergedBAMHeader merged(in.handles, nullptr);
    SamHeader h(&merged);
    h.addProgram("morvatel-Copylane", "driver x", "");
    std::unique_ptr<bam1_header_t, HeaderFree> b(h.makeBamHeader());
    std::string expect = std::string("@HD\tVN:1.5\tSO:coordinate\n") + "@SQ\tSN:chr1\tLN:1000\tAS:hg\tM5:abc\n" +
                         "@SQ\tSN:chr2\tLN:50\n" + "@RG\tID:g\tSM:s\n" + "@PG\tID:bwa\tPN:bwa\n" +
                         "@PG\tID:morvatel-Copylane\tCL:driver x\tPN:morvatel-Copylane\tPP:bwa\tVN:" + MORVATEL_VERSION +
                         "\n" + "@CO\tnote\n" + "@XX\tk:v\n";
    EXPECT_EQ(expect, std::string(b->text, b->l_text));
    // The terminator lies just past l_text and is not counted in it.
    EXPECT_EQ('\0', b->text[b->l_text]);
    ASSERT_EQ(2, b->n_targets);
    EXPECT_STREQ("chr2", b->target_name[1]);
    EXPECT_EQ(50u, b->target_len[1]);
    // A second call gives the same header.
    std::unique_ptr<bam1_header_t, HeaderFree> again(h.makeBamHeader());
    EXPECT_EQ(expect, std::string(again->text, again->l_text));

    // Fields set by the owner replace the inherited content.
    SamHeader own(&merged);
    own.hdLine = "@HD\tVN:1.6\tSO:coordinate";
    static const char name[] = "chr9";
    own.contigs = {{name, 0, 7}};
    own.rgLines = {"@RG\tID:h\tSM:t"};
    own.coLines = {"@CO\tmine"};
    own.otherLines = {"@YY\ta:b"};
    std::unique_ptr<bam1_header_t, HeaderFree> o(own.makeBamHeader());
    EXPECT_EQ("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr9\tLN:7\n@RG\tID:h\tSM:t\n@CO\tmine\n@YY\ta:b\n",
              std::string(o->text, o->l_text));

    SamHeader empty;
    std::unique_ptr<bam1_header_t, HeaderFree> e(empty.makeBamHeader());
    EXPECT_EQ(0, e->n_targets);
    EXPECT_EQ("@HD\tVN:1.5\tSO:coordinate\n", std::string(e->text, e->l_text));
}

TEST(SamHeaderOutput, WrittenHeaderPassesSamtoolsAndPicard) {
    using namespace bamtest;
    std::unique_ptr<BAMHandle> in(openBamInput(kSampleBam.c_str(), nullptr, true));
    std::vector<BAMHandle*> v{in.get()};
    MergedBAMHeader merged(v, nullptr);
    SamHeader h(&merged);
    h.addProgram("morvatel-Copylane", "driver -i sample.bam --algo Copylane out.bam", "");
    // Kept as a raw pointer because the writer below takes ownership; a HeaderFree owner would
    // free it twice.
    bam1_header_t* hd = h.makeBamHeader();
    std::string out = tempPath("header_out.bam");
    {
        BAMImpl w(out.c_str());
        w.open("w");
        w.setHeader(hd);
        w.writeHeader();
        // A few records so that validators see a complete file.
        std::unique_ptr<BAMHandle> r(openBamInput(kSampleBam.c_str(), nullptr, false));
        // The header has to be consumed before the first record can be read.
        r->readHeader();
        bam1_t* rec = nullptr;
        // Stops after 50 records, at the end of the input or on a read error. Cutting the file
        // short can separate mates, which is why Picard is told to ignore MATE_NOT_FOUND.
        for (int i = 0; i < 50 && r->bam_read1(rec) > 0; i++) w.bam_write1(rec);
        bam_destroy1(rec);
        w.close();
    }  // the handle owns and frees the header it was given
    int st = 1;
    // Without --no-PG samtools would add a @PG line of its own and the texts could not be equal.
    std::string text = run("samtools view -H --no-PG " + out, &st);
    EXPECT_EQ(0, st);
    // Compares with the text held by h, since hd was already freed along with the writer.
    EXPECT_EQ(std::string(h.text()), text);
    EXPECT_NE(std::string::npos, text.find("\tPP:samtools\t")) << text;
    ASSERT_TRUE(testsupport::toolPresent("PicardCommandLine"));
    std::string report = run("PicardCommandLine ValidateSamFile -I " + out +
                                 " -MODE VERBOSE -IGNORE MATE_NOT_FOUND -IGNORE MISSING_TAG_NM -VERBOSITY ERROR"
                                 " -QUIET true 2>&1",
                             &st);
    EXPECT_EQ(0, st) << report;
}

}  // namespace
