/*
 * Checks how a line of VCF text becomes a VCFRecord: VCFCache::Event::parse reads the text, and
 * copyVcfRecordForModel fills the record from the event, with sample columns keyed by the names in
 * the VCFHeader. The first test looks at the fields one by one and reuses one event and one
 * record, so anything left over from an earlier line shows. The second writes the records to a
 * file and compares what bcftools reads from it with what it reads from the input.
 */
#include "algo/models/vcf_record_copy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/io/iohandle.h"
#include "support/test_files.h"

using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

VCFHeader twoSamples() {
    VCFHeader h;
    h.addSample("S1");
    h.addSample("S2");
    return h;
}

// Joins with a bar so that one comparison checks content and order: 0.5 and 0.25 give "0.5|0.25".
// An empty list and a list of one empty string both give "".
std::string values(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : "|") + x;
    return s;
}

}  // namespace

TEST(CopyVcfRecordForModel, Fields) {
    const VCFHeader header = twoSamples();
    VCFRecord rec;
    std::string line = "chr1\t100\trs1\tA\tC,<NON_REF>,<FOO>\t30.5\tLowQual;q10\tDP=10;DB;AF=0.5,0.25;.\tGT:AD\t0/1:3,4\t./.:.";
    VCFCache::Event ev;
    ASSERT_EQ(ev.parse(line.data()), 0);
    copyVcfRecordForModel(ev, header, rec);
    EXPECT_EQ(rec.CHROM, "chr1");
    // POS 100 is held zero-based as 99, and end lies one past the last REF base: 99 + 1 = 100.
    EXPECT_EQ(rec.pos, 99);
    EXPECT_EQ(rec.end, 100);
    EXPECT_EQ(rec.ID, "rs1");
    ASSERT_EQ(rec.ALT.size(), 3u);
    EXPECT_EQ(std::string(rec.ALT[0].bases, rec.ALT[0].len), "C");
    EXPECT_EQ(rec.ALT[1].len, 1);
    EXPECT_EQ(rec.ALT[1].bases[0], 14);                                      // <NON_REF>
    EXPECT_EQ(std::string(rec.ALT[2].bases, rec.ALT[2].len), "<FOO>");        // unknown: its text
    EXPECT_DOUBLE_EQ(rec.QUAL, 30.5);
    EXPECT_EQ(rec.FILTER, (std::set<std::string>{"LowQual", "q10"}));
    EXPECT_EQ(values(rec.INFO["DP"]), "10");
    // count comes first because operator[] would insert a missing DB with an empty list and so
    // pass the second check.
    EXPECT_TRUE(rec.INFO.count("DB") && rec.INFO["DB"].empty());
    EXPECT_EQ(values(rec.INFO["AF"]), "0.5|0.25");
    EXPECT_EQ(rec.INFO.count("."), 0u);
    EXPECT_EQ(values(rec.samples["S1"]["GT"]), "0/1");
    EXPECT_EQ(values(rec.samples["S1"]["AD"]), "3|4");
    EXPECT_EQ(values(rec.samples["S2"]["GT"]), "./.");
    // A lone "." leaves no entry, whereas the "./." of GT is kept as a value.
    EXPECT_EQ(rec.samples["S2"].count("AD"), 0u);

    // Missing columns, a short sample list, and reuse of the record.
    std::string l2 = "chr2\t5\t.\tAC\t.\t.\t.\t.\tGT:AD\t1/1";
    ASSERT_EQ(ev.parse(l2.data()), 0);
    copyVcfRecordForModel(ev, header, rec);
    EXPECT_EQ(rec.ID, "");
    EXPECT_TRUE(rec.ALT.empty());
    // A missing QUAL is held as NaN, which is unequal to itself, so an equality check can't be
    // used.
    EXPECT_TRUE(std::isnan(rec.QUAL));
    EXPECT_TRUE(rec.FILTER.empty());
    EXPECT_TRUE(rec.INFO.empty());
    // The header names two samples but the line has one sample column, so S2 from the first copy
    // must be gone. The size is read before operator[] can add a key.
    EXPECT_EQ(rec.samples.size(), 1u);
    EXPECT_EQ(values(rec.samples["S1"]["GT"]), "1/1");
    EXPECT_EQ(rec.samples["S1"].count("AD"), 0u);
    // No samples in the header: none copied.
    std::string l3 = "chr2\t5\t.\tA\tG\t.\tPASS\t.\tGT\t1/1";
    ASSERT_EQ(ev.parse(l3.data()), 0);
    copyVcfRecordForModel(ev, VCFHeader(), rec);
    EXPECT_TRUE(rec.samples.empty());
    EXPECT_EQ(rec.FILTER, (std::set<std::string>{"PASS"}));
}

// Copy then write gives the same fields under bcftools query, symbolic ALTs included.
TEST(CopyVcfRecordForModel, WrittenBackAsBcftoolsReadsIt) {
    ASSERT_TRUE(testsupport::toolPresent("bcftools"));
    TempDir dir;
    const std::string head =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100000>\n"
        "##ALT=<ID=NON_REF,Description=\"x\">\n##ALT=<ID=DEL,Description=\"x\">\n"
        "##FILTER=<ID=LowQual,Description=\"x\">\n##FILTER=<ID=q10,Description=\"x\">\n"
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"x\">\n##INFO=<ID=DB,Number=0,Type=Flag,Description=\"x\">\n"
        "##INFO=<ID=AF,Number=A,Type=Float,Description=\"x\">\n##INFO=<ID=END,Number=1,Type=Integer,Description=\"x\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"x\">\n##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"x\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";
    const std::vector<std::string> lines = {
        "chr1\t100\trs1\tA\tC,<NON_REF>\t30.5\tLowQual;q10\tDP=10;DB;AF=0.5,0.25\tGT:AD\t0/1:3,4,0\t./.:.",
        "chr1\t200\t.\tACGT\tA\t.\tPASS\tAF=0.5\tGT:AD\t1/1:0,9\t0/0:7,0",
        "chr1\t300\t.\tG\t<DEL>\t12\t.\tEND=400\tGT\t0/1\t1/1",
        "chr1\t500\t.\tT\t<NON_REF>\t.\t.\tEND=520\tGT:AD\t0/0:5\t0/0:6",
    };
    std::string in = head;
    for (const std::string& l : lines) in += l + "\n";
    writeFile(dir / "in.vcf", in);
    const VCFHeader header = twoSamples();
    std::unique_ptr<IOHandle> out(IOHandle::create((dir / "out.vcf").c_str(), "w"));
    ASSERT_EQ(out->write(head.data(), head.size()), (ssize_t)head.size());
    VCFRecord rec;
    // Taken by value because lines is const and parse is handed a writable buffer.
    for (std::string l : lines) {
        VCFCache::Event ev;
        ASSERT_EQ(ev.parse(l.data()), 0);
        copyVcfRecordForModel(ev, header, rec);
        rec.write(out.get(), header.samples);
    }
    // Closed and checked before bcftools opens the file, so that a failure on closing shows here
    // and not as a puzzling difference below.
    ASSERT_EQ(out->close(), 0);
    out.reset();
    const std::string q = "bcftools query -f '%CHROM\\t%POS\\t%ID\\t%REF\\t%ALT\\t%QUAL\\t%FILTER\\t%DP\\t%DB\\t%AF\\t%END[\\t%GT\\t%AD]\\n' ";
    int st = 0;
    const std::string expected = run(q + (dir / "in.vcf"), &st);
    ASSERT_EQ(st, 0);
    // Standard error is joined in for the written file, so a complaint from bcftools about it
    // becomes part of the compared text.
    EXPECT_EQ(run(q + (dir / "out.vcf") + " 2>&1"), expected);
}
