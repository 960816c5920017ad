/*
 * Pins down the exact text of VCF records and of #FGQB block lines by comparing whole lines byte
 * for byte. Record cases fill a fresh record, write it to a temporary file and read the file back;
 * a second route has bcftools parse the output. Block cases write a GQBlock, read it into a reused
 * one, and also turn a block into a reference record. Throughout, positions are 0-based in memory
 * and 1-based in text, block ends are exclusive, and a written handle is closed before its file is
 * read.
 */
#include "readdata/vcf/vcf_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "readdata/vcf/gq_block.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_test_util.h"

using vcftest::readFile;
using vcftest::run;
using vcftest::TempDir;

namespace {

// Closes the handle before reading the path back, so that buffered bytes have reached the file.
// The names decide which sample columns appear and in what order, even for samples the record does
// not hold.
std::string lineOf(const VCFRecord& r, const std::vector<std::string>& names, const std::string& path) {
    IOHandle* h = IOHandle::create(path.c_str(), "w");
    EXPECT_NE(h, nullptr);
    r.write(h, names);
    EXPECT_EQ(h->error(), 0);
    h->close();
    delete h;
    return readFile(path);
}

// Takes the length from strlen, so it suits plain base text; symbolic alleles are built by hand
// below with a length of 1, because one code byte stands for the whole text.
Allele view(const char* s) { return Allele{s, (int)std::strlen(s), 0}; }

// One row: fill edits a new record, samples goes to write as the column list, and line is the full
// expected output including its line feed.
struct RecordCase {
    const char* name;
    std::function<void(VCFRecord&)> fill;
    std::vector<std::string> samples;
    const char* line;
};

}  // namespace

TEST(VCFRecord, LinesOfRecordCases) {
    static const char kRef[] = "acgtn*";
    // The encoder returns a pointer to a code byte, and <NON_REF> has code 14. Stepping back 14
    // and forward 5 lands on the byte of value 5, which the expected line shows written raw as
    // \x05.
    const char* code5 = encodeSymbolicAllele("<NON_REF>", 9) - 14 + 5;  // a code with no text
    std::vector<RecordCase> cases = {
        {"all missing", [](VCFRecord& r) { r.REF = view("A"); }, {}, ".\t1\t.\tA\t.\t.\t.\t.\n"},
        {"ref bytes upper-cased, alt kept",
         [&](VCFRecord& r) {
             r.CHROM = "chr1";
             r.pos = 99;
             // Both n and * come out as N, so acgtn* becomes ACGTNN, while the ALT keeps its lower
             // case.
             r.REF = Allele{kRef, 6, 0};
             r.ALT = {view("acg")};
         },
         {},
         "chr1\t100\t.\tACGTNN\tacg\t.\t.\t.\n"},
        {"multi-allelic with symbolic codes",
         [&](VCFRecord& r) {
             r.CHROM = "chr2";
             r.pos = 9;
             r.REF = view("A");
             // The 7-character text <*:DEL> shrinks to a single code byte, hence length 1; write
             // expands it again.
             r.ALT = {view("C"), STAR_ALLELE, Allele{encodeSymbolicAllele("<*:DEL>", 7), 1, 0}, NON_REF_ALLELE,
                      Allele{code5, 1, 0}};
             r.QUAL = 0.5;
         },
         {},
         "chr2\t10\t.\tA\tC,*,<*:DEL>,<NON_REF>,\x05\t0.50\t.\t.\n"},
        {"dropped (zero-length) ALT skipped",
         [&](VCFRecord& r) {
             r.CHROM = "c";
             r.REF = view("A");
             // Skipped alleles must not leave commas behind: three entries with one real allele
             // give just G.
             r.ALT = {EMPTY_ALLELE, view("G"), EMPTY_ALLELE};
         },
         {},
         "c\t1\t.\tA\tG\t.\t.\t.\n"},
        {"info order, flags and multi-values",
         [](VCFRecord& r) {
             r.CHROM = "c";
             r.REF = view("A");
             r.ID = "rs1";
             // Filters are not written in the order given: LowQual comes before q10, as capitals
             // sort before lower-case letters.
             r.FILTER = {"q10", "LowQual"};
             // QUAL is written with two decimals and without an exponent, even for large values.
             r.QUAL = 1234567.891;
             r.setInfoFlag("DB", true);
             r.addInfo("AC", 1);
             // A second addInfo on the same key appends, giving AC=1,2 rather than replacing the
             // 1.
             r.addInfo("AC", 2);
             r.addInfo("END", 100);
         },
         {},
         "c\t1\trs1\tA\t.\t1234567.89\tLowQual;q10\tAC=1,2;DB;END=100\n"},
        {"negative tiny QUAL", [](VCFRecord& r) { r.REF = view("A"); r.QUAL = -0.004; }, {},
         ".\t1\t.\tA\t.\t-0.00\t.\t.\n"},
        {"GT first, missing first sample, empty key",
         [](VCFRecord& r) {
             r.CHROM = "c";
             r.REF = view("A");
             // DP is added before GT on purpose: GT still leads the FORMAT column and the other
             // keys follow in sorted order.
             r.addFormat("S2", "DP", 5);
             r.addFormat("S2", "GT", "%s", "0/1");
             // Indexing creates the key with an empty value list. It still earns a FORMAT column,
             // and its value is written as a dot. S1, absent from the record, gets only ./. with
             // the trailing fields left off.
             r.samples["S2"]["AD"];
         },
         {"S1", "S2"},
         "c\t1\t.\tA\t.\t.\t.\t.\tGT:AD:DP\t./.\t0/1:.:5\n"},
        {"sample lacking GT",
         [](VCFRecord& r) {
             r.REF = view("A");
             r.addFormat("S1", "GT", "%s", "1/1");
             r.addFormat("S1", "DP", 3);
             // S2 has no GT, but another sample does, so its column must start with ./. to keep DP
             // in second place.
             r.addFormat("S2", "DP", 7);
         },
         {"S1", "S2"},
         ".\t1\t.\tA\t.\t.\t.\t.\tGT:DP\t1/1:3\t./.:7\n"},
        {"no samples in record", [](VCFRecord& r) { r.REF = view("A"); }, {"S1"},
         ".\t1\t.\tA\t.\t.\t.\t.\tGT\t./.\n"},
        {"typed setters",
         [](VCFRecord& r) {
             r.REF = view("A");
             r.addInfo("L", 5L);
             r.addInfo("Z", (size_t)7);
             // 0.125 is exact in binary and lies halfway between two results; the tie goes to the
             // even digit, giving 0.12.
             r.addInfo("D", 0.125);
             // With no GT in any sample, FORMAT is just X; GT is not forced in, unlike the case
             // where the record has no sample data.
             r.addFormat("S", "X", 2.5);
         },
         {"S"},
         ".\t1\t.\tA\t.\t.\t.\tD=0.12;L=5;Z=7\tX\t2.50\n"},
    };
    TempDir dir;
    for (const RecordCase& c : cases) {
        VCFRecord r;
        c.fill(r);
        EXPECT_EQ(lineOf(r, c.samples, dir / "r.txt"), c.line) << c.name;
    }
}

TEST(VCFRecord, SymbolicCodes) {
    EXPECT_EQ(*encodeSymbolicAllele("<NON_REF>", 9), 14);
    // Length 8 cuts off the closing bracket, so the text no longer matches. Code 0 is the answer
    // for text without a code, as for <DEL> below.
    EXPECT_EQ(*encodeSymbolicAllele("<NON_REF>", 8), 0);
    EXPECT_EQ(*encodeSymbolicAllele("<DEL>", 5), 0);
    EXPECT_EQ(*encodeSymbolicAllele("<*:DEL>", 7), 4);
    EXPECT_EQ(alleleToString(NON_REF_ALLELE), "<NON_REF>");
    EXPECT_EQ(alleleToString(view("ACG")), "ACG");
    EXPECT_EQ(EMPTY_ALLELE.len, 0);
    EXPECT_TRUE(view("AC") == view("AC"));
    EXPECT_FALSE(view("AC") == view("AG"));
}

TEST(VCFRecord, SettersAndClear) {
    VCFRecord r;
    r.addInfo("K", 1);
    // Turning an existing key into a flag drops its values, so K goes from one value to an empty
    // list.
    r.setInfoFlag("K", true);
    EXPECT_TRUE(r.INFO.at("K").empty());
    // Clearing an absent flag must not insert the key; the size check below would then see 2.
    r.setInfoFlag("missing", false);
    EXPECT_EQ(r.INFO.size(), 1u);
    // Long enough to show that formatted values are not cut at a short fixed length.
    std::string big(200, 'x');
    r.addInfo("BIG", "%s", big.c_str());
    EXPECT_EQ(r.INFO.at("BIG")[0], big);
    r.REF = view("A");
    r.pos = 5;
    r.QUAL = 3;
    // Anyone reusing a record after clear has to assign REF again, or the previous one carries
    // over.
    r.clear();
    EXPECT_TRUE(r.INFO.empty());
    // NaN compares unequal even to itself, so a missing QUAL can only be recognised with isnan.
    EXPECT_TRUE(std::isnan(r.QUAL));
    EXPECT_EQ(r.pos, 0);
    EXPECT_EQ(r.REF.len, 1);  // REF stays
}

// bcftools must read back what the record writes: the fields it reports are the ones we set.
TEST(VCFRecord, ReadBackByBcftools) {
    // A missing bcftools fails the test rather than skipping it.
    ASSERT_TRUE(testsupport::toolPresent("bcftools"));
    TempDir dir;
    std::string path = dir / "x.vcf";
    IOHandle* h = IOHandle::create(path.c_str(), "w");
    VCFHeader hdr;
    // The null pointer ends the list of key/value pairs.
    hdr.addDef("contig", "chr1", "length", "1000", (const char*)nullptr);
    // bcftools interprets fields through the header, so the tags queried below need definitions.
    // Number A means one value per ALT, which is why the two-ALT record adds AC twice.
    hdr.addInfoDef("AC", "A", "Integer", "\"Allele count\"");
    hdr.addInfoDef("DB", "0", "Flag", "\"dbSNP\"");
    hdr.addInfoDef("END", "1", "Integer", "\"End\"");
    hdr.addFormatDef("MIN_DP", "1", "Integer", "\"Minimum depth\"");
    for (const char* id : {"GT", "AD", "DP", "GQ", "PL"}) hdr.addStandardFormatDef(id);
    hdr.addDef("FILTER", "LowQual", "Description", "\"Low quality\"", (const char*)nullptr);
    hdr.addDef("ALT", "NON_REF", "Description", "\"Any other allele\"", (const char*)nullptr);
    hdr.addSample("S1");
    hdr.addSample("S2");
    ASSERT_TRUE(hdr.write(h));
    VCFRecord r;
    r.CHROM = "chr1";
    r.pos = 9;
    r.REF = view("A");
    r.ALT = {view("C"), view("G")};
    r.QUAL = 50.456;
    r.FILTER = {"LowQual"};
    r.addInfo("AC", 1);
    r.addInfo("AC", 1);
    r.setInfoFlag("DB", true);
    r.addFormat("S1", "GT", "%s", "1/2");
    r.addFormat("S1", "DP", 9);
    r.addFormat("S2", "DP", 4);
    r.write(h, hdr.samples);
    GQBlock b;
    b.start = 19;
    b.end = 22;
    b.minGQ = 20;
    b.maxGQ = 30;
    // The first base becomes REF in upper case, so g is read back as G. Start 19 turns into
    // position 20, and the exclusive end 22 is already the 1-based END.
    b.bases = {'g', 'T', 'T'};
    b.DPs = {4, 6, 5};
    b.GQs = {25, 25, 26};
    b.minPL = {0, 25, 300};
    // The block's values belong to S2 alone, so S1 reads back as missing in this record.
    VCFRecord block(b, "chr1", "S2");
    block.write(h, hdr.samples);
    h->close();
    delete h;
    int st = 0;
    // Error output is merged into the captured text, so even a bcftools warning breaks the exact
    // comparison.
    std::string got = run("bcftools query -f '%CHROM %POS %REF %ALT %QUAL %FILTER %INFO/AC %INFO/DB %INFO/END"
                          "[ %GT:%DP:%GQ:%PL]\\n' " + path + " 2>&1", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(got,
              "chr1 10 A C,G 50.46 LowQual 1,1 1 . 1/2:9:.:. ./.:4:.:.\n"
              "chr1 20 G <NON_REF> . . . . 22 ./.:.:.:. 0/0:5:25:0,25,300\n");
}

TEST(GQBlock, LineRoundTrip) {
    TempDir dir;
    GQBlock b;
    b.start = 99;
    b.end = 104;
    b.minGQ = 30;
    b.maxGQ = 40;
    // Base runs count the extra copies, so A3C is four As and a C. Depth and quality runs count
    // all copies: 10x3 is three tens, and a single 31 has no count.
    b.bases = {'A', 'A', 'A', 'A', 'C'};
    b.DPs = {10, 10, 10, 12, 12};
    b.GQs = {30, 30, 30, 30, 31};
    b.minPL = {0, 33, 120};
    GQBlock empty;
    // An empty block still has a place: start 50 is written as position 51 with length 0, bands of
    // -1 and empty lists.
    empty.start = empty.end = 50;
    std::string path = dir / "b.txt";
    IOHandle* h = IOHandle::create(path.c_str(), "w");
    ASSERT_TRUE(writeFGQB(b, h, "chr1"));
    ASSERT_TRUE(writeFGQB(empty, h, "chr2"));
    h->printf("chr1\t5\t.\tA\t.\t.\t.\t.\n");
    h->close();
    delete h;
    EXPECT_EQ(readFile(path), "#FGQB\t5\t30\t40\tchr1\t100\tA3C\t10x3+12x2\t30x4+31\t0,33,120\n"
                              "#FGQB\t0\t-1\t-1\tchr2\t51\t\t\t\t\n"
                              "chr1\t5\t.\tA\t.\t.\t.\t.\n");

    h = IOHandle::create(path.c_str(), "r");
    GQBlock r;
    // Stale values that the reader must replace, not append to.
    r.minPL = {7, 7};
    char contig[16];
    ASSERT_TRUE(readFGQB(r, h, contig, sizeof contig));
    EXPECT_STREQ(contig, "chr1");
    EXPECT_EQ(r.start, 99u);
    EXPECT_EQ(r.end, 104u);
    EXPECT_EQ(r.minGQ, 30);
    EXPECT_EQ(r.maxGQ, 40);
    EXPECT_EQ(r.bases, b.bases);
    EXPECT_EQ(r.DPs, b.DPs);
    EXPECT_EQ(r.GQs, b.GQs);
    EXPECT_EQ(r.minPL, b.minPL);
    ASSERT_TRUE(readFGQB(r, h, contig, sizeof contig));
    EXPECT_STREQ(contig, "chr2");
    EXPECT_TRUE(r.empty());
    EXPECT_TRUE(r.minPL.empty());
    // A record line: nothing consumed, block emptied, contig cleared.
    r.end = 77;
    // True means that no malformed line was met, not that a block was read; here the cleared
    // contig tells the caller that a record line comes next.
    ASSERT_TRUE(readFGQB(r, h, contig, sizeof contig));
    EXPECT_STREQ(contig, "");
    // The emptied block collapses onto its previous end.
    EXPECT_EQ(r.start, 77u);
    char line[64];
    // The whole record line is still there, so the reader only looked ahead. The returned length
    // includes the line feed.
    ssize_t n = h->read_until(line, sizeof line, '\n');
    EXPECT_EQ(std::string(line, n), "chr1\t5\t.\tA\t.\t.\t.\t.\n");
    ASSERT_TRUE(readFGQB(r, h, contig, sizeof contig));  // end of input
    delete h;

    VCFRecord rec(b, "chr1", "S");
    // GQ is 33, taken from the likelihoods 0,33,120 and not from the per-base qualities of 30 and
    // 31.
    EXPECT_EQ([&] {
        std::string p = dir / "rec.txt";
        IOHandle* o = IOHandle::create(p.c_str(), "w");
        rec.write(o, {"S"});
        o->close();
        delete o;
        return readFile(p);
    }(), "chr1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=104\tGT:DP:GQ:MIN_DP:PL\t0/0:10:33:10:0,33,120\n");
}

TEST(GQBlock, ReferenceRecordGenotypeAndQuality) {
    // The number of likelihoods picks the genotype: two give 0, three give 0/0, even when the
    // middle one is smallest, and other counts give an empty one. With several values GQ here is
    // the second smallest, capped at 99, so 150 becomes 99. A lone value gives 99 and none gives
    // 0.
    struct {
        std::vector<int32_t> pl;
        const char* gt;
        const char* gq;
    } cases[] = {{{0, 0}, "0", "0"}, {{0, 150, 300}, "0/0", "99"}, {{5}, "", "99"}, {{}, "", "0"}, {{40, 0, 40}, "0/0", "40"}};
    for (auto& c : cases) {
        GQBlock b;
        b.start = 0;
        b.end = 1;
        b.bases = {'.'};
        b.DPs = {3};
        b.GQs = {1};
        b.minPL = c.pl;
        VCFRecord r(b, "c", "S");
        EXPECT_EQ(r.samples["S"]["GT"][0], c.gt);
        EXPECT_EQ(r.samples["S"]["GQ"][0], c.gq);
    }
}

// Lines whose numbers do not fit, are negative where a count or quality cannot be, or place the
// block outside its contig: refused naming the field, before any list is sized (the length
// 2147483647 used to allocate 18 GB; overflowing values wrapped into negative depths and PLs).
TEST(GQBlock, CheckedLinesNameTheBadField) {
    // With a contig of 1000 bases, five bases from 997 would end at 1001, one too far, while an
    // empty block may stand at 1001. Position 1002 is reported as position although the length
    // does not fit either, so position is judged first.
    const struct {
        const char* text;
        const char* field;  // null: read
    } cases[] = {
        {"#FGQB\t5\t30\t40\tchr1\t100\tA4\t10x5\t30x5\t0,33,120\n", nullptr},
        {"#FGQB\t0\t-1\t-1\tchr1\t1001\t\t\t\t\n", nullptr},           // empty, just after the contig's end
        {"#FGQB\t-1\t-1\t-1\tchr1\t100\tG\t\t\t\n", nullptr},          // a variant's span
        {"#FGQB\t5\t30\t40\tchr9\t100\tA4\t10x5\t30x5\t0\n", "contig"},  // unknown contig
        {"#FGQB\t5\t30\t40\tchr1\t0\tA4\t10x5\t30x5\t0\n", "position"},
        {"#FGQB\t5\t30\t40\tchr1\t4294967295\tA4\t10x5\t30x5\t0\n", "position"},
        {"#FGQB\t5\t30\t40\tchr1\t1002\tA4\t10x5\t30x5\t0\n", "position"},
        {"#FGQB\t5\t30\t40\tchr1\t997\tA4\t10x5\t30x5\t0\n", "length"},  // past the contig's end
        {"#FGQB\t2147483647\t30\t40\tchr1\t1\tA4\t10x5\t30x5\t0\n", "length"},
        {"#FGQB\t2147483648\t30\t40\tchr1\t1\tA4\t10x5\t30x5\t0\n", "length"},
        {"#FGQB\t-200\t-1\t-1\tchr1\t100\tG\t\t\t\n", "length"},     // span before the contig
        {"#FGQB\t5\t-3\t40\tchr1\t100\tA4\t10x5\t30x5\t0\n", "band"},
        {"#FGQB\t5\t30\t40\tchr1\t100\tA2147483647\t10x5\t30x5\t0\n", "bases"},
        {"#FGQB\t5\t30\t40\tchr1\t100\tA99999999999\t10x5\t30x5\t0\n", "bases"},
        {"#FGQB\t5\t30\t40\tchr1\t100\tA4\t-23x5\t30x5\t0\n", "depths"},
        {"#FGQB\t5\t30\t40\tchr1\t100\tA4\t10x5\t30x5\t0,-2147483648,0\n", "likelihoods"},
        {"#FGQB\t5\t30\t40\tchr1\t100\tA4\t10x5\t30x5\t0,2147483648,0\n", "likelihoods"},
        {"#FGQB\t5\t30\t40\tchr1\t100\tA4\t10x5\t-1x5\t0\n", "qualities"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        vcftest::writeFile(dir / "b.txt", c.text);
        std::unique_ptr<IOHandle> h(IOHandle::create((dir / "b.txt").c_str(), "r"));
        GQBlock b;
        char contig[16];
        // Returns null on success, otherwise the name of the refused field. The callback supplies
        // contig lengths, and its 0 marks an unknown contig.
        const char* bad = readFGQBChecked(b, h.get(), contig, sizeof contig,
                                          [](const char* name) { return std::string(name) == "chr1" ? 1000u : 0u; });
        // Null on either side is mapped to the same text, so a mismatch prints readable names.
        EXPECT_STREQ(bad ? bad : "(read)", c.field ? c.field : "(read)") << c.text;
    }
}

TEST(GQBlock, RefusesMalformedLines) {
    const char* bad[] = {
        "#FGQB\t5\t30\t40\tchr1\t100\tA3\t10x5\t30x5\t0\n",          // bases cover four of five
        "#FGQB\t5\t30\t40\tchr1\t100\tA4\t10x6\t30x5\t0\n",          // depth runs exceed length
        "#FGQB\t5\t30\t40\tchr1\t100\tA4\t10x4\t30x5\t0\n",          // depth runs short
        "#FGQB\t5\t30\t40\tchr1\t100\tA4\t10x5\t30x5\t0,1",          // PL list without LF
        "#FGQB\t5\t30x\t40\tchr1\t100\tA4\t10x5\t30x5\t0\n",         // number not followed by TAB
        "#FGQB\t5\t30\t40\tchr1\t100\tA9\t10x5\t30x5\t0\n",          // base run beyond length
        "#FGQB\t5\t30\t40\tchr1",                                  // cut inside the contig
        "#FGQB\t5\t30\t40\tchr1\t100\tA4\t10x5\t\t0\n",              // empty quality list
        "#FGQB\t2\t30\t40\tchrNameTooLong\t100\tA1\t1x2\t1x2\t0\n",  // contig too long for the buffer
    };
    TempDir dir;
    for (const char* text : bad) {
        vcftest::writeFile(dir / "b.txt", text);
        IOHandle* h = IOHandle::create((dir / "b.txt").c_str(), "r");
        GQBlock b;
        // Fourteen bytes are too few for chrNameTooLong, which has 14 letters itself.
        char contig[14];
        // A line cut short gives false, unlike a clean end of input, which gives true.
        EXPECT_FALSE(readFGQB(b, h, contig, sizeof contig)) << text;
        delete h;
    }
    // A contig of exactly contigSize - 2 bytes fits.
    vcftest::writeFile(dir / "b.txt", "#FGQB\t1\t1\t2\tabcdefghijkl\t5\tA\t1\t1\t\n");
    // The line just written also has an empty likelihood list, which is accepted, whereas an empty
    // quality list for a non-empty block is refused above.
    IOHandle* h = IOHandle::create((dir / "b.txt").c_str(), "r");
    GQBlock b;
    char contig[14];
    EXPECT_TRUE(readFGQB(b, h, contig, sizeof contig));
    EXPECT_STREQ(contig, "abcdefghijkl");
    delete h;
}
