// Scores of the SV calls and the VCF text they are written as: the terms, the two scoring
// operations, FILTER and QUAL rounding, ALT texts, the three record shapes, the header, and a
// failed write ending the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "algo/sv/sv_qual_score.h"
#include "algo/sv/sv_vcf_text.h"
#include "readdata/reference/locus.h"
#include "support/test_files.h"

namespace {

// Each row changes one input of the plain junction, so its distance from 44 is the weight of one
// term. A normal pair costs 15, up to two pairs. A shift of 20 costs 3 and a shift of -20 nothing.
// A span of 750 adds 5, and 500 adds 10, which 100 does not exceed.
TEST(SvScores, JunctionScoreTerms) {
    const QualScore q;
    const struct {
        const char* what;
        double normalPairs, span, shift, expected;
    } cases[] = {
        {"plain junction", 0, 5000, 0, 44},
        {"one normal pair", 1, 5000, 0, 29},
        {"two normal pairs", 2, 5000, 0, 14},
        {"five normal pairs (capped at 2)", 5, 5000, 0, 14},
        {"shift 20", 0, 5000, 20, 41},
        {"shift -20", 0, 5000, -20, 44},
        {"span 750 on one contig", 0, 750, 0, 49},
        {"span 500 on one contig", 0, 500, 0, 54},
        {"span 100 on one contig", 0, 100, 0, 54},
        {"no span (two contigs)", 0, kNoDistance, 0, 44},
    };
    for (const auto& c : cases) {
        // mean MAPQ 60, refLen 40, match 20, 5 tumour pairs, no counted end nearby, 10 reads.
        const double s = q.junctionScore(0, 60, 40, 20, c.normalPairs, 5, kNoDistance, c.span, 10, c.shift).score;
        EXPECT_NEAR(s, c.expected, 1e-9) << c.what;
    }
    // With 1 as the first argument the same shift costs 30 instead of 3, so 44 drops to 14.
    EXPECT_NEAR(q.junctionScore(1, 60, 40, 20, 0, 5, kNoDistance, 5000, 10, 20).score, 14, 1e-9);  // shift / 1
    // Two normal pairs with nothing to offset them would go below zero; the score stops at exactly
    // 0, hence the exact comparison.
    EXPECT_EQ(q.junctionScore(0, 0, 0, 0, 2, 0, kNoDistance, kNoDistance, 0, 20).score, 0.0);       // negative sum
}

TEST(SvScores, InsertionScoreSides) {
    const QualScore q;
    const uint64_t none[2] = {0, 0};
    const uint64_t far[2] = {2147483647, 2147483647};
    // Base: MAPQ 60 (11), refLen 40 (2), clipLen 50 (10), reads 10 (1) = 24.
    auto score = [&](uint64_t tumour0, uint64_t distance0, double span) {
        // Side 1 stays fixed with plenty of tumour evidence, yet the expected totals move with
        // side 0 alone: a strong side does not make up for a weak one.
        const uint64_t tumour[2] = {tumour0, 1000};
        const uint64_t distance[2] = {distance0, 2147483647};
        return q.insertionScore(none, tumour, distance, 0, 60, 40, 50, 10, span);
    };
    // The tumour part starts at 10: 9 gives nothing, 10 gives 3.2 and 100 gives 32.
    EXPECT_NEAR(score(9, 2147483647, 0), 24 + 0, 1e-9);
    EXPECT_NEAR(score(10, 2147483647, 0), 24 + 3.2, 1e-9);
    EXPECT_NEAR(score(100, 2147483647, 0), 24 + 32, 1e-9);
    // The distance part falls evenly from 10 at distance 0 to 5 at 300 and 0 at 600.
    EXPECT_NEAR(score(0, 0, 0), 24 + 10, 1e-9);
    EXPECT_NEAR(score(0, 300, 0), 24 + 5, 1e-9);
    EXPECT_NEAR(score(0, 600, 0), 24, 1e-9);
    // A span of 10 takes off 1.5, which is 0.15 a base.
    EXPECT_NEAR(score(0, 0, 10), 24 + 10 - 1.5, 1e-9);
    // The stages' own call: no read-pair evidence yet, so both sides count their tumour part in full.
    EXPECT_NEAR(q.insertionScore(none, far, far, 0, 60, 40, 50, 10, 0), 24 + 32, 1e-9);
    // Normal evidence on both sides with nothing in favour must give 0, not a negative score.
    const uint64_t normal[2] = {2, 2};
    EXPECT_EQ(q.insertionScore(normal, none, far, 0, 0, 0, 0, 0, 0), 0.0);
}

// FILTER has to follow the rounded score, or a record could show QUAL 30 beside q30: 29.5 is below
// the limit of 30 as it stands but rounds to 30 and passes.
TEST(SvVcfText, FilterAndQualRounding) {
    EXPECT_EQ(svFilterText(29.4, 30), "q30");
    EXPECT_EQ(qualOf(29.4), 29);
    EXPECT_EQ(svFilterText(29.5, 30), "PASS");
    EXPECT_EQ(qualOf(29.5), 30);
    EXPECT_EQ(svFilterText(44, 30), "PASS");
}

// The first side places the record's own base: last for 'L', first for 'R'. The final side picks
// the bracket: ']' for 'R', '[' for 'L'. Inserted bases go between the base and the bracket.
TEST(SvVcfText, BreakendAltTexts) {
    EXPECT_EQ(breakendAlt('L', 'A', "", "chr2", 500, 'R'), "]chr2:500]A");
    EXPECT_EQ(breakendAlt('R', 'A', "", "chr1", 100, 'L'), "A[chr1:100[");
    EXPECT_EQ(breakendAlt('L', 'G', "TTC", "chr2", 500, 'L'), "[chr2:500[TTCG");
    EXPECT_EQ(breakendAlt('R', 'G', "TTC", "chr2", 500, 'R'), "GTTC]chr2:500]");
}

// Writes through an SvVcfWriter into a temporary file and returns the text.
template <typename F>
std::string written(const std::string& normal, F body) {
    // An empty normal name leaves the normal column out of the header and the records.
    const std::string path = testsupport::writeTemp("sv_text.vcf", "");
    FILE* f = std::fopen(path.c_str(), "w");
    SvVcfWriter w(f, path, nullptr);
    w.writeHeader("#HEAD", "TUMOR", normal);
    body(w);
    // Closing flushes the buffered text, so it must come before the file is read back.
    std::fclose(f);
    return testsupport::readFile(path);
}

TEST(SvVcfText, RecordShapes) {
    SeqWordPool pool;
    PointMtStruct a, b;
    // The sides and packed bases decide REF and the ALT shape. The 'R' record gives A and the 'L'
    // record G, in both cases the anchored base at the clip.
    a.side = 'R';
    packSequence(a, "GGGG", "TTTA", pool);  // read orientation TTTA|GGGG: anchored base next to the clip is A
    a.reads = 6;
    a.depth = 10;
    b.side = 'L';
    packSequence(b, "CCCC", "GAAA", pool);
    b.reads = 7;
    b.depth = 5;  // fewer than its reads: ref count 0
    BNDIndex j;
    // The junction holds pointers to both records, so they must outlive its use.
    j.first = &a;
    j.second = &b;
    j.pos1 = 100;
    j.pos2 = 900;
    j.seq1 = "AC";
    j.seq2 = "GT";
    const std::string withNormal = written("NORMAL", [&](SvVcfWriter& w) {
        w.writeBreakendPair(j, "chr1", "chr2", 29.4, 30);
        w.writeInsertion("chr3", 50, 'C', 31, 30, 13, 20);
        uint32_t counter = 0;
        // The ends are given in descending order on purpose: POS is the smaller one, SVLEN is 300
        // - 200 + 1 = 101 and END is POS + SVLEN = 301. Equal ends give SVLEN 1.
        w.writeImprecise("chr4", 300, 200, "DEL", 'T', counter);
        w.writeImprecise("chr4", 200, 200, "DUP", 'T', counter);
        EXPECT_EQ(counter, 2u);
    });
    // AD is depth minus supporting reads, then the reads: 10 - 6 gives 4,6 and 20 - 13 gives 7,13,
    // while 5 - 7 is held at 0.
    EXPECT_EQ(withNormal,
              "#HEAD\tTUMOR\tNORMAL\n"
              "chr1\t100\t.\tA\tAAC[chr2:900[\t29\tq30\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:4,6\t./.:.,.\n"
              "chr2\t900\t.\tG\t]chr1:100]GTG\t29\tq30\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:0,7\t./.:.,.\n"
              "chr3\t50\t.\tC\t<INS>\t31\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:7,13\t./.:.,.\n"
              "chr4\t200\t.\tT\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=101;SOMATIC;CIEND=-100,100;"
              "END=301\tGT\t./.\t./.\n"
              "chr4\t200\t.\tT\t<DUP>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DUP;SVLEN=1;SOMATIC;CIEND=-100,100;"
              "END=201\tGT\t./.\t./.\n");
    const std::string tumourOnly = written("", [&](SvVcfWriter& w) {
        w.writeInsertion("chr3", 50, 'C', 31, 30, 13, 20);
        uint32_t counter = 0;
        // Ends in ascending order must give the same record as the swapped ones above.
        w.writeImprecise("chr4", 200, 300, "DEL", 'T', counter);
    });
    EXPECT_EQ(tumourOnly,
              "#HEAD\tTUMOR\n"
              "chr3\t50\t.\tC\t<INS>\t31\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:7,13\n"
              "chr4\t200\t.\tT\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=101;SOMATIC;CIEND=-100,100;"
              "END=301\tGT\t./.\n");
}

TEST(SvVcfText, HeaderDeclaresWhatRecordsUse) {
    const char name[] = "chr1";
    const std::vector<Contig> contigs = {{name, 0, 1000}};
    for (int syn : {0, 1}) {
        const std::string h = svHeaderText(syn, contigs);
        // Searching backwards from position 0 can match only at the very start of the text.
        EXPECT_EQ(h.rfind("##fileformat=VCFv4.1\n", 0), 0u);
        for (const char* line : {"##FORMAT=<ID=AD,", "##FILTER=<ID=q30,", "##ALT=<ID=DEL,", "##ALT=<ID=DUP,",
                                 "##ALT=<ID=INV,", "##ALT=<ID=INS,", "##contig=<ID=chr1,length=1000>"})
            EXPECT_NE(h.find(line), std::string::npos) << syn << " " << line;
        // The text stops after FORMAT with no newline, because writeHeader appends the sample
        // names and ends the line.
        const std::string columns = "\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
        EXPECT_EQ(h.substr(h.size() - columns.size()), columns);
    }
    EXPECT_NE(svHeaderText(0, contigs).find("##ALT=<ID=BND,"), std::string::npos);
}

// /dev/full opens normally but refuses writes for lack of space, so the error has to come from the
// write.
TEST(SvVcfText, FailedWriteRaisesNamingTheFile) {
    FILE* f = std::fopen("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    // Buffering must be turned off before the first write; a short header could otherwise wait in
    // the buffer and fail only at fclose.
    std::setvbuf(f, nullptr, _IONBF, 0);  // every write reaches the device
    SvVcfWriter w(f, "/dev/full", nullptr);
    const std::string e = testsupport::errorOf([&] { w.writeHeader("#HEAD", "TUMOR", "NORMAL"); });
    std::fclose(f);
    EXPECT_NE(e.find("Failed to write file /dev/full"), std::string::npos) << e;
}

}  // namespace
