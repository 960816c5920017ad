// The haplotype BAM writer: engine copies buffer records in coordinate order and write parts; the
// main instance joins the parts, dropping the regions the previous part already wrote. samtools
// reads what it writes.
#include "algo/vcall/hap_bam_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "readdata/bam/bam_test_util.h"
#include "readdata/bam/sam_header.h"
#include "support/test_files.h"

namespace {

using testsupport::errorOf;
using testsupport::run;
using testsupport::splitLines;
using testsupport::toolPresent;

// A 10-base record named `name` at pos, tagged with its region [rs, re) and haplotype index.
bam1_t* record(int tid, int pos, const char* name, int flag, int rs, int re, int hap = 0) {
    bam1_t* b = bam_init1();
    const uint32_t cigar = 10u << 4;
    const std::string seq = "ACGTACGTAC", q(10, 30);
    EXPECT_EQ(0, bam_set_record(b, name, (int)std::strlen(name), flag, tid, pos, pos + 10, 60, 1, &cigar, -1, -1, 0,
                                10, seq.c_str(), q.c_str(), 0, nullptr));
    const std::string zh = "A" + std::to_string(rs) + "_" + std::to_string(re) + "_H" + std::to_string(hap);
    bam_append_tag(b, "ZH", 'Z', (int)zh.size() + 1, (const uint8_t*)zh.c_str());
    return b;
}

struct Fixture {
    Fixture() {
        model.contigs = {{"chr1", 0, 10000}, {"chr2", 0, 10000}};
        model.pgLines = {"@PG\tID:morvatel-test\tPN:test"};
        main = std::make_unique<HapBamWriter>(nullptr, model, std::map<std::string, std::string>{});
    }
    SamHeader model;
    std::unique_ptr<HapBamWriter> main;
};

// "name pos" of every record of the file as samtools reads it, with its ZH tag.
std::vector<std::string> names(const std::string& bam) {
    return splitLines(run("samtools view " + bam + " | awk '{print $1, $3, $4, $2}'"));
}

TEST(HapBamWriter, PartsJoinedInOrderWithoutRepeatedRegions) {
    ASSERT_TRUE(toolPresent("samtools"));
    testsupport::TempDir dir("hapbam");
    Fixture f;
    const std::string out = dir / "hap.bam";
    f.main->open(out.c_str());

    HapBamWriter copy(*f.main);
    // Shard 1 (chr1): region [100, 400) then [900, 1200), which crosses into shard 2.
    const std::string part1 = dir / "p1.bam";
    copy.open(part1.c_str());
    copy.flushBefore(0);
    copy.addRecord(record(0, 150, "b", 0x10, 100, 400));
    copy.addRecord(record(0, 150, "c", 0, 100, 400));
    copy.addRecord(record(0, 120, "a", 0, 100, 400));
    copy.addRecord(record(0, 100, "HAPLOTYPE", 0x40, 100, 400, 1));
    copy.flushBefore(800);
    copy.addRecord(record(0, 950, "d", 0, 900, 1200));
    copy.addRecord(record(0, 905, "e", 0, 900, 1200));
    copy.close();
    EXPECT_TRUE(std::filesystem::exists(part1));

    // Shard 2: the crossing region again (dropped at merge), then [1300, 1500).
    const std::string part2 = dir / "p2.bam";
    copy.open(part2.c_str());
    copy.flushBefore(800);
    copy.addRecord(record(0, 950, "d", 0, 900, 1200));
    copy.addRecord(record(0, 905, "e", 0, 900, 1200));
    copy.flushBefore(1200);
    copy.addRecord(record(0, 1310, "f", 0, 1300, 1500));
    // A record of the next region that starts before the crossing one's records: kept (its region
    // starts after the previous part's last region end).
    copy.addRecord(record(0, 1250, "g", 0, 1300, 1500));
    copy.close();

    // Shard 3: nothing.
    const std::string part3 = dir / "p3.bam";
    copy.open(part3.c_str());
    copy.close();

    // Shard 4 starts on another contig: copied whole, whatever its region starts.
    const std::string part4 = dir / "p4.bam";
    copy.open(part4.c_str());
    copy.flushBefore(0);
    copy.addRecord(record(1, 10, "h", 0, 0, 300));
    copy.close();

    int st = 1;
    run("samtools quickcheck " + part1, &st);
    EXPECT_EQ(0, st) << "a part is a whole BAM file";

    for (const std::string& p : {part1, part2, part3, part4}) f.main->merge(p.c_str());
    for (const std::string& p : {part1, part2, part3, part4}) EXPECT_FALSE(std::filesystem::exists(p)) << p;
    f.main->close();

    run("samtools quickcheck " + out, &st);
    EXPECT_EQ(0, st);
    const std::vector<std::string> want = {
        "HAPLOTYPE chr1 101 64", "a chr1 121 0", "c chr1 151 0", "b chr1 151 16", "e chr1 906 0",
        "d chr1 951 0",          "g chr1 1251 0", "f chr1 1311 0", "h chr2 11 0"};
    EXPECT_EQ(want, names(out));
    // Our .bai answers as samtools' own index of the same file (samtools index also refuses an
    // unsorted file).
    ASSERT_TRUE(std::filesystem::exists(out + ".bai"));
    const std::string copyBam = dir / "copy.bam";
    std::filesystem::copy_file(out, copyBam);
    run("samtools index " + copyBam, &st);
    ASSERT_EQ(0, st);
    for (const char* region : {"chr1", "chr1:1-130", "chr1:140-160", "chr1:900-1300", "chr1:1260-2000", "chr2", "chr2:1-5"})
        EXPECT_EQ(run("samtools view -c " + copyBam + " " + region), run("samtools view -c " + out + " " + region))
            << region;
    EXPECT_EQ(run("samtools idxstats " + copyBam), run("samtools idxstats " + out));
}

TEST(HapBamWriter, RecordBeforeFlushedPositionIsAnInternalError) {
    testsupport::TempDir dir("hapbam_order");
    Fixture f;
    HapBamWriter copy(*f.main);
    EXPECT_EQ("HapBamWriter: writer != nullptr", errorOf([&] { copy.close(); }));
    EXPECT_EQ("HapBamWriter: writer != nullptr", errorOf([&] { f.main->merge((dir / "none.bam").c_str()); }));
    const std::string part = dir / "p.bam";
    copy.open(part.c_str());
    copy.addRecord(record(0, 500, "a", 0, 500, 700));
    copy.flushBefore(400);
    // Before the flushed position on the same contig, though nothing there was written yet.
    EXPECT_EQ("HapBamWriter: record added before the last flushed position",
              errorOf([&] { copy.addRecord(record(0, 390, "b", 0, 390, 600)); }));
    copy.addRecord(record(0, 400, "c", 0, 400, 600));
    copy.flushBefore(600);  // writes c and a
    EXPECT_EQ("HapBamWriter: record added before the last flushed position",
              errorOf([&] { copy.addRecord(record(0, 450, "d", 0, 450, 800)); }));
    // A later contig is fine.
    copy.addRecord(record(1, 5, "e", 0, 0, 100));
    copy.close();
    int st = 1;
    run("samtools quickcheck " + part, &st);
    EXPECT_EQ(0, st);
    EXPECT_EQ((std::vector<std::string>{"c chr1 401 0", "a chr1 501 0", "e chr2 6 0"}), names(part));
}

TEST(HapBamWriter, HeapOrderOfEqualPositions) {
    // Forward before reverse, then name, flag, MAPQ, mate contig, mate position, insert size.
    std::vector<bam1_t*> recs = {record(0, 10, "a", 0x10, 0, 1), record(0, 10, "b", 0, 0, 1),
                                 record(0, 10, "a", 0, 0, 1),    record(0, 9, "z", 0x10, 0, 1),
                                 record(0, 10, "a", 0x40, 0, 1)};
    recs[4]->core.qual = 1;  // same name as recs[2], larger flag
    EXPECT_TRUE(HapBamWriter::recordLess(recs[3], recs[2]));
    EXPECT_TRUE(HapBamWriter::recordLess(recs[2], recs[4]));
    EXPECT_TRUE(HapBamWriter::recordLess(recs[4], recs[1]));
    EXPECT_TRUE(HapBamWriter::recordLess(recs[1], recs[0]));
    EXPECT_FALSE(HapBamWriter::recordLess(recs[0], recs[1]));
    EXPECT_FALSE(HapBamWriter::recordLess(recs[2], recs[2]));
    bam1_t* other = record(0, 10, "a", 0, 0, 1);
    other->core.isize = -5;
    EXPECT_TRUE(HapBamWriter::recordLess(other, recs[2]));
    bam_destroy1(other);
    // Equal keys (a tile's haplotypes at one place) are ordered by their bytes, so the heap gives
    // one order whatever else it holds.
    bam1_t* h1 = record(0, 10, "HAPLOTYPE", 0x40, 0, 500, 1);
    bam1_t* h2 = record(0, 10, "HAPLOTYPE", 0x40, 0, 500, 2);
    EXPECT_NE(HapBamWriter::recordLess(h1, h2), HapBamWriter::recordLess(h2, h1));
    bam_destroy1(h1);
    bam_destroy1(h2);
    for (bam1_t* r : recs) bam_destroy1(r);
}

TEST(HapRead, ShowsTheHaplotypeAsARead) {
    const char bases[] = "ACGTTAC";
    Haplotype hap(bases, 7);
    hap.loc = {1000, 1008, "chr1"};
    hap.cigar = bamtest::parseCigar("3M1D4M");
    Read model;
    model.tid = 3;
    model.mtid = 4;
    model.input = 2;
    HapRead r(hap, model);
    EXPECT_EQ(bases, r.bases);
    EXPECT_EQ(hap.cigar.data(), r.cigar);
    EXPECT_EQ(1000u, r.start);
    EXPECT_EQ(1008u, r.end);
    EXPECT_EQ(1000u, r.mpos);
    EXPECT_EQ(2, r.input);
    bam1_t* out = bam_init1();
    r.toBam(out);
    EXPECT_STREQ("HAPLOTYPE", bam_get_qname(out));
    EXPECT_EQ(60, out->core.qual);
    EXPECT_EQ(64, out->core.flag);
    EXPECT_EQ(3, out->core.tid);
    EXPECT_EQ(4, out->core.mtid);
    EXPECT_EQ(1000, out->core.mpos);
    EXPECT_EQ(0, out->core.isize);
    std::string seq(7, ' ');
    bam_decode_seq(out, seq.data(), false);
    EXPECT_EQ("ACGTTAC", seq);
    for (int i = 0; i < 7; ++i) EXPECT_EQ('N', bam_get_qual(out)[i]);
    bam_destroy1(out);
    // A haplotype longer than the shared block still gets qualities of its whole length.
    std::string longBases(5000, 'A');
    Haplotype big(longBases.data(), 5000);
    big.loc = {0, 5000, "chr1"};
    big.cigar = bamtest::parseCigar("5000M");
    HapRead lr(big, model);
    EXPECT_EQ('N', lr.getQuals()[4999]);
}

}  // namespace
