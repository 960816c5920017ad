/*
 * Builds refGene tables as text, loads them into a RefSeqTable through temporary files, and checks
 * what is kept, what lookups return and which messages a refused file prints. row() makes a
 * well-formed line, withField() changes one column of it, and names() flattens lookup results for
 * comparison. The RefSeq fixture loads a shared table before each of its tests, while the
 * RefSeqLoad tests write their own. Coordinates are 0-based half-open throughout.
 */
#include "readdata/reference/ref_gene.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

using testsupport::writeTemp;

// One refGene line: bin name chrom strand txStart txEnd cdsStart cdsEnd exonCount exonStarts exonEnds
// score name2 cdsStartStat cdsEndStat exonFrames.
std::string row(const std::string& name, const std::string& chrom, int txS, int txE, int cdsS, int cdsE, int count,
                const std::string& starts, const std::string& ends, const std::string& gene,
                const std::string& stat = "cmpl", const std::string& endStat = "cmpl", std::string frames = "") {
    // Without explicit frames, one "0," per exon is written so that the list length matches count.
    if (frames.empty())
        for (int i = 0; i < count; ++i) frames += "0,";
    return "585\t" + name + "\t" + chrom + "\t+\t" + std::to_string(txS) + "\t" + std::to_string(txE) + "\t" +
           std::to_string(cdsS) + "\t" + std::to_string(cdsE) + "\t" + std::to_string(count) + "\t" + starts + "\t" +
           ends + "\t0\t" + gene + "\t" + stat + "\t" + endStat + "\t" + frames + "\n";
}

// The line with its tab-separated field `index` replaced.
std::string withField(const std::string& line, int index, const std::string& value) {
    // index counts from 0, so 4 is txStart and 8 is exonCount. The line must hold at least index
    // tabs: a failed find returns npos, and npos + 1 is 0, which would restart at the beginning of
    // the line.
    size_t from = 0;
    for (int i = 0; i < index; ++i) from = line.find('\t', from) + 1;
    // A newline also ends the field, so the last column can be replaced without losing the line
    // end.
    const size_t to = line.find_first_of("\t\n", from);
    return line.substr(0, from) + value + line.substr(to);
}

// Joins the names with commas in result order, so the order is checked too. Elements must not be
// null.
std::string names(const std::vector<const RefSeqTranscript*>& v) {
    std::string s;
    for (auto* t : v) s += (s.empty() ? "" : ",") + t->name;
    return s;
}
std::string names(const std::vector<const RefSeqGene*>& v) {
    std::string s;
    for (auto* g : v) s += (s.empty() ? "" : ",") + g->name;
    return s;
}

class RefSeq : public ::testing::Test {
protected:
    void SetUp() override {
        // NR_3 has an empty coding range (0 to 0) and NM_4 has the start status "unk"; neither is
        // kept. The four other transcripts have 2 + 2 + 1 + 1 = 6 exons on two contigs.
        std::string table = "#bin\tname\tchrom\n" +
                            row("NM_1", "chr1", 100, 500, 150, 450, 2, "100,300,", "200,500,", "GENEB") +
                            row("NM_2", "chr1", 250, 900, 260, 800, 2, "250,700", "320,900", "GENEA") +
                            row("NR_3", "chr1", 0, 1000, 0, 0, 1, "0,", "1000,", "NONCODING") +
                            row("NM_4", "chr1", 0, 1000, 10, 20, 1, "0,", "1000,", "UNK", "unk", "cmpl") +
                            row("NM_5", "chr1", 120, 180, 120, 180, 1, "120,", "180,", "GENEB", "incmpl", "incmpl") +
                            row("NM_6", "chr2", 10, 20, 10, 20, 1, "10,", "20,", "GENEC") + "585\tx\tchr2\textra\n";
        // The last line has too few columns; load only the good part for the shared fixture.
        good = writeTemp("refGene.txt", table.substr(0, table.rfind("585\tx")));
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests can rely
        // on a loaded table.
        ASSERT_TRUE(t.load(good.c_str()));
    }
    std::string good;
    RefSeqTable t;
};

TEST_F(RefSeq, KeepsCodingTranscriptsOnly) {
    EXPECT_EQ(t.transcriptCount(), 4);
    EXPECT_EQ(t.exonCount(), 6);
    ASSERT_EQ(t.genesByIndex().size(), 3u);
    // Numbered in order of first kept transcript, not by name.
    EXPECT_EQ(t.genesByIndex()[0]->name, "GENEB");
    EXPECT_EQ(t.genesByIndex()[1]->name, "GENEA");
    EXPECT_EQ(t.genesByIndex()[2]->name, "GENEC");
    EXPECT_EQ(t.genesByIndex()[0]->transcripts.size(), 2u);
    const auto& chr1 = t.byContig().at("chr1");
    // NM_1, NM_2 and NM_5 stay in file order, although NM_5 starts at 120 and NM_2 at 250.
    ASSERT_EQ(chr1.size(), 3u);
    EXPECT_EQ(chr1[0]->chrom, t.byContig().find("chr1")->first.c_str());
    EXPECT_EQ(chr1[0]->exonStarts, (std::vector<int>{100, 300}));
    EXPECT_EQ(chr1[1]->exonEnds, (std::vector<int>{320, 900}));
    EXPECT_EQ(chr1[0]->strand, -1);
    EXPECT_EQ(chr1[2]->cdsStartStat, 2);
}

// A hit needs an overlap with an exon, not just with the transcript. The range 199-251 takes the
// last base of exon 100-200 and the first of exon 250-320, while 200-250 takes neither. The empty
// range 330-330 finds nothing even inside exon 300-500.
TEST_F(RefSeq, Lookups) {
    struct Case {
        const char* contig;
        int start, end;
        const char* transcripts;
        const char* genes;
        const char* genesPerTranscript;
    } cases[] = {
        {"chr1", 150, 160, "NM_1,NM_5", "GENEB", "GENEB,GENEB"},
        {"chr1", 210, 240, "", "", ""},  // intron of NM_1, before NM_2
        {"chr1", 199, 251, "NM_1,NM_2", "GENEB,GENEA", "GENEB,GENEA"},
        {"chr1", 200, 250, "", "", ""},  // half-open: touches both but overlaps none
        {"chr1", 320, 330, "NM_1", "GENEB", "GENEB"},
        {"chr1", 330, 330, "", "", ""},
        {"chr1", 0, 2000, "NM_1,NM_2,NM_5", "GENEB,GENEA", "GENEB,GENEA,GENEB"},
        {"chr2", 0, 11, "NM_6", "GENEC", "GENEC"},
        {"chr3", 0, 100, "", "", ""},
    };
    for (const auto& c : cases) {
        // The null entry is stale content that the lookup must clear; if it stayed, names() would
        // dereference it.
        std::vector<const RefSeqTranscript*> tr{nullptr};
        std::vector<const RefSeqGene*> g{nullptr}, gp;
        // An empty expected text stands for no hit, so its first character tells which return
        // value is due.
        EXPECT_EQ(t.findTranscripts(c.contig, c.start, c.end, tr), *c.transcripts != 0);
        EXPECT_EQ(names(tr), c.transcripts) << c.contig << ":" << c.start << "-" << c.end;
        EXPECT_EQ(t.findGenes(c.contig, c.start, c.end, g, false), *c.genes != 0);
        EXPECT_EQ(names(g), c.genes) << c.contig << ":" << c.start << "-" << c.end;
        // With true there is one gene per transcript found, in the same order. On chr1 0-2000 that
        // gives GENEB,GENEA,GENEB, where the call with false lists GENEB once.
        t.findGenes(c.contig, c.start, c.end, gp, true);
        EXPECT_EQ(names(gp), c.genesPerTranscript) << c.contig << ":" << c.start << "-" << c.end;
    }
}

TEST(RefSeqLoad, CommentsOnlyAndExonLists) {
    RefSeqTable empty;
    std::string p = writeTemp("comments.txt", "#a\n#b\n");
    // A table of comments alone loads successfully, and lookups in it simply find nothing.
    EXPECT_TRUE(empty.load(p.c_str()));
    std::vector<const RefSeqGene*> g;
    EXPECT_FALSE(empty.findGenes("chr1", 0, 100, g, false));

    // Lists with or without the trailing comma; pieces past exonCount are not read.
    RefSeqTable t;
    // exonCount is 2, so the third frame is left alone: "2" is not stored and "x" causes no error.
    p = writeTemp("lists.txt",
                  row("A", "c", 0, 300, 0, 300, 2, "100,200", "150,250,", "G", "cmpl", "cmpl", "0,1,2") +
                      row("B", "c", 0, 300, 0, 300, 2, "100,200,", "150,250", "G", "cmpl", "cmpl", "0,1,x"));
    ASSERT_TRUE(t.load(p.c_str()));
    EXPECT_EQ(t.byContig().at("c")[0]->exonFrames, (std::vector<int>{0, 1}));
    EXPECT_EQ(t.byContig().at("c")[1]->exonStarts, (std::vector<int>{100, 200}));
    EXPECT_EQ(t.byContig().at("c")[1]->exonEnds, (std::vector<int>{150, 250}));
}

TEST(RefSeqLoad, Errors) {
    struct Case {
        std::string content;
        std::string message;  // %s is the path
    } cases[] = {
        {row("A", "c", 0, 10, 0, 10, 1, "0", "10", "G") + "\n",
         "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n"},
        {"1\t2\t3\n", "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n"},
        {row("A", "c", 0, 10, 0, 10, 1, "0", "10", "G", "cmpl ", "cmpl"),
         "Unknown cds stat descr at line \"" + row("A", "c", 0, 10, 0, 10, 1, "0", "10", "G", "cmpl ", "cmpl").substr(
                                                   0, row("A", "c", 0, 10, 0, 10, 1, "0", "10", "G", "cmpl ", "cmpl").size() - 1) +
             "\" in RefSeq file %s\n"},
        {row("A", "c", 0, 10, 0, 10, 1, "0", "10", "G", "CMPL", "cmpl"), ""},
        {row("A", "c", 0, 300, 0, 300, 2, "100", "150,250", "G"), ""},
        // Numbers are read whole and within 32 bits, never as 0 or a wrapped value.
        {"# header\n" + withField(row("A", "c", 0, 10, 0, 10, 1, "0,", "10,", "G"), 4, "12x"),
         "Invalid txStart \"12x\" at line 2 in RefSeq file %s\n"},
        {withField(row("A", "c", 0, 10, 0, 10, 1, "0,", "10,", "G"), 5, "4294967306"),
         "Invalid txEnd \"4294967306\" at line 1 in RefSeq file %s\n"},
        {withField(row("A", "c", 0, 10, 0, 10, 1, "0,", "10,", "G"), 8, ""),
         "Invalid exonCount \"\" at line 1 in RefSeq file %s\n"},
        {withField(row("A", "c", 0, 10, 0, 10, 1, "0,", "10,", "G"), 8, "-1"),
         "Invalid exonCount \"-1\" at line 1 in RefSeq file %s\n"},
        {row("A", "c", 0, 10, 0, 10, 1, "0,", "10,", "G") + row("B", "c", 0, 300, 0, 300, 2, "100,", "150,250", "G"),
         "Invalid exonStarts \"\" at line 2 in RefSeq file %s\n"},
        {row("B", "c", 0, 300, 0, 300, 2, "100,200", "150,2x0", "G"),
         "Invalid exonEnds \"2x0\" at line 1 in RefSeq file %s\n"},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::string p = writeTemp("bad" + std::to_string(i++), c.content);
        RefSeqTable t;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(t.load(p.c_str())) << c.content;
        std::string err = ::testing::internal::GetCapturedStderr();
        // Cases without a message only require that something was printed.
        if (!c.message.empty()) {
            std::string expected = c.message;
            expected.replace(expected.find("%s"), 2, p);
            EXPECT_EQ(err, expected);
        } else {
            EXPECT_NE(err, "");
        }
    }
    RefSeqTable t;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(t.load("/nonexistent/refGene.txt"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Failed to open RefSeq file /nonexistent/refGene.txt, No such file or directory\n");
}

TEST(RefSeqLoad, ExonCountMismatchMessage) {
    // "100" has no trailing comma, so the list ends after one piece and the count differs from
    // exonCount. With "100," there would be a second, empty piece and the invalid number message
    // instead.
    std::string line = row("A", "c", 0, 300, 0, 300, 2, "100", "150,250", "G");
    std::string p = writeTemp("mismatch.txt", line);
    RefSeqTable t;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(t.load(p.c_str()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Exon starts or ends or frames count does not match exonCount at line \"" + line.substr(0, line.size() - 1) +
                  "\" in RefSeq file " + p + "\n");
}

}  // namespace
