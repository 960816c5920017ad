// Record decoding, file by file in file order (no index, no sorting needed): htslib's own test
// CRAMs (Java-written ones included) and its SAM edge cases written as CRAM 3.0 and 2.1 must read
// back as `samtools view` prints the same CRAM (tags as sets; MD and NM compared with calmd).
// Also the checks around a slice: its reference (fetch and MD5) and seeking to it, each failure
// with its own message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bam/bam_handle.h"
#include "readdata/cram/cram_access.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_md5.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/cram/sam_text.h"
#include "support/test_files.h"

namespace {

using testsupport::run;

const std::string kSrc = "/usr/share/htslib-test/test";

std::string q(const std::string& s) { return "'" + s + "'"; }

// Reads every record of the CRAM in file order and writes them to a BAM.
void copyToBam(const std::string& cram, const std::string& ref, const std::string& bam) {
    FAHandle fa(ref.c_str());
    std::unique_ptr<BAMHandle> in(openBamInput(cram.c_str(), &fa, false));
    ASSERT_EQ("CRAM", in->getKind());
    in->setReference(&fa);
    in->readHeader();
    BAMImpl out(bam.c_str());
    out.open("w");
    out.setHeader(in->getHeader());
    out.writeHeader();
    bam1_t* rec = nullptr;
    // The provider of a reference handle lives until the handle's owner removes it.
    struct RemoveProvider {
        FAHandle* fa;
        ~RemoveProvider() { CramRef::remove(fa); }
    } removeProvider{&fa};
    try {
        while (in->bam_read1(rec) > 0) out.bam_write1(rec);
    } catch (...) {
        bam_destroy1(rec);
        out.setHeader(nullptr);
        throw;
    }
    bam_destroy1(rec);
    out.setHeader(nullptr);
    out.close();
}

void expectSame(const std::string& cram, const std::string& ref, const std::string& dir) {
    std::string bam = dir + "/copy.bam";
    ASSERT_NO_THROW(copyToBam(cram, ref, bam)) << cram;
    using cramtest::normaliseSam;
    std::string theirs = normaliseSam(run("samtools view -T " + q(ref) + " " + q(cram)), true);
    std::string ours = normaliseSam(run("samtools view " + q(bam)), true);
    EXPECT_FALSE(theirs.empty()) << cram;
    EXPECT_EQ(theirs, ours) << cram;
    // MD and NM as calmd sets them; calmd refuses files without reference sequences, whose reads
    // then must carry none.
    int st = 0;
    std::string calmd = normaliseSam(run("samtools calmd " + q(bam) + " " + q(ref) + " 2>/dev/null", &st), false);
    std::string withMd = normaliseSam(run("samtools view " + q(bam)), false);
    if (st == 0)
        EXPECT_EQ(calmd, withMd) << cram;
    else
        EXPECT_EQ(ours, withMd) << cram;
}

struct Case {
    const char* file;
    const char* ref;
};

TEST(CramDecode, HtslibCramFiles) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    ASSERT_TRUE(std::filesystem::exists(kSrc + "/range.cram")) << "Debian package htslib-test is needed";
    testsupport::TempDir dir("cramdec");
    for (const Case& c : {Case{"range.cram", "ce.fa"}, Case{"auxf#values_java.cram", "auxf.fa"},
                          Case{"xx#large_aux_java.cram", "xx.fa"}, Case{"ce#5b_java.cram", "ce.fa"}}) {
        SCOPED_TRACE(c.file);
        std::string ref = dir / c.ref;
        if (!std::filesystem::exists(ref)) {
            std::filesystem::copy_file(kSrc + "/" + c.ref, ref);
            run("samtools faidx " + q(ref));
        }
        expectSame(kSrc + "/" + c.file, ref, dir.path());
    }
}

TEST(CramDecode, HtslibSamEdgeCasesAsCram30And21) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    ASSERT_TRUE(std::filesystem::exists(kSrc + "/c1#noseq.sam")) << "Debian package htslib-test is needed";
    testsupport::TempDir dir("cramsam");
    const Case cases[] = {{"c1#noseq.sam", "c1.fa"},  {"c1#pad1.sam", "c1.fa"},     {"c1#pad2.sam", "c1.fa"},
                          {"c1#pad3.sam", "c1.fa"},   {"ce#unmap.sam", "ce.fa"},    {"ce#unmap1.sam", "ce.fa"},
                          {"ce#unmap2.sam", "ce.fa"}, {"ce#supp.sam", "ce.fa"},     {"md#1.sam", "md.fa"},
                          {"xx#rg.sam", "xx.fa"},     {"auxf#values.sam", "auxf.fa"}, {"xx#large_aux.sam", "xx.fa"},
                          {"ce#5b.sam", "ce.fa"},     {"xx#triplet.sam", "xx.fa"},  {"xx#tlen.sam", "xx.fa"},
                          {"c1#clip.sam", "c1.fa"},   {"ce#1000.sam", "ce.fa"}};
    for (const Case& c : cases) {
        std::string ref = dir / c.ref;
        if (!std::filesystem::exists(ref)) {
            std::filesystem::copy_file(kSrc + "/" + c.ref, ref);
            run("samtools faidx " + q(ref));
        }
        for (const char* version : {"3.0", "2.1"}) {
            SCOPED_TRACE(std::string(c.file) + " as " + version);
            std::string cram = dir / "t.cram";
            int st = 0;
            std::string msg = run("samtools sort -O cram --reference " + q(ref) + " --output-fmt-option version=" +
                                      version + " -o " + q(cram) + " " + q(kSrc + "/" + c.file) + " 2>&1",
                                  &st);
            ASSERT_EQ(0, st) << msg;
            expectSame(cram, ref, dir.path());
        }
    }
}

// MD and NM are made for reads whose file stores neither; aligned bases are compared sixteen or
// eight at a time where read and reference hold the same bytes, a window with others walked over
// those only, so mismatches and Ns at the first, last and middle bases of such windows, runs of
// them, Ns in the reference, reads shorter than a window or a window and a base long, and indels
// and clips between windows must all give what calmd gives.
TEST(CramDecode, MdAndNmAroundNsMismatchesAndWindowEdges) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("crammd");
    std::string contig;
    uint32_t x = 12345;
    for (int i = 0; i < 300; i++) {
        x = x * 1103515245u + 12345u;
        contig += "ACGT"[(x >> 16) & 3];
    }
    contig.replace(100, 4, "NNNN");
    contig[200] = 'N';
    const std::string ref = dir / "md.fa";
    testsupport::writeFile(ref, ">m\n" + contig + "\n");
    run("samtools faidx " + q(ref));

    struct Read {
        int pos;            // 1-based
        const char* cigar;  // M, I, D and S only
        std::vector<std::pair<int, char>> edits;  // read offset, base put there
    };
    const std::vector<Read> reads = {
        {1, "150M", {}},
        {1, "150M", {{0, 'x'}, {7, 'x'}, {8, 'x'}, {15, 'x'}, {16, 'x'}, {149, 'x'}}},
        {90, "30M", {}},                                    // the reference's NNNN copied: mismatches
        {90, "30M", {{10, 'A'}, {11, 'C'}, {12, 'G'}, {13, 'T'}}},
        {20, "40M", {{3, 'N'}, {12, 'N'}, {39, 'N'}}},
        {50, "5S20M3I20M4D30M2S", {{5, 'x'}, {13, 'x'}, {30, 'x'}, {52, 'x'}}},
        {5, "7M", {}},
        {5, "9M", {{8, 'x'}}},
        {195, "12M", {}},
        {290, "11M", {{10, 'x'}}},
        {1, "32M", {{16, 'x'}, {17, 'x'}, {18, 'x'}, {20, 'N'}, {31, 'x'}}},
        {40, "16M", {{0, 'x'}, {15, 'x'}}},
        {60, "17M", {{16, 'x'}}},
        {120, "48M", {{1, 'x'}, {2, 'N'}, {3, 'x'}, {30, 'x'}, {47, 'x'}}},
    };
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:m\tLN:300\n";
    int n = 0;
    for (const Read& r : reads) {
        std::string seq;
        int rp = r.pos - 1;
        for (const char* c = r.cigar; *c;) {
            char* e = nullptr;
            const int len = (int)std::strtol(c, &e, 10);
            const char op = *e;
            c = e + 1;
            if (op == 'M') seq += contig.substr((size_t)rp, (size_t)len), rp += len;
            else if (op == 'D') rp += len;
            else seq += std::string((size_t)len, 'T');
        }
        for (const auto& [at, base] : r.edits) {
            // 'x': any base other than the one there.
            seq[(size_t)at] = base != 'x' ? base : seq[(size_t)at] == 'A' ? 'C' : 'A';
        }
        sam += "r" + std::to_string(n++) + "\t0\tm\t" + std::to_string(r.pos) + "\t60\t" + r.cigar + "\t*\t0\t0\t" +
               seq + "\t*\n";
    }
    testsupport::writeFile(dir / "md.sam", sam);
    const std::string cram = dir / "md.cram";
    int st = 0;
    std::string msg = run("samtools view -C -T " + q(ref) + " -o " + q(cram) + " " + q(dir / "md.sam") + " 2>&1", &st);
    ASSERT_EQ(0, st) << msg;
    expectSame(cram, ref, dir.path());
    // The reads carry both tags (calmd agreeing is only meaningful then).
    std::string bam = dir / "copy.bam";
    EXPECT_EQ(std::to_string(reads.size()) + "\n", run("samtools view " + q(bam) + " | grep -c 'MD:Z:.*NM:i:\\|NM:i:.*MD:Z:'"));

    // A stored MD that differs from the reference is kept as stored, and NM is still counted
    // against the reference (the MD text is then not built): as samtools reads the same file.
    std::string withWrongMd;
    for (size_t at = 0, end; at < sam.size(); at = end + 1) {
        end = sam.find('\n', at);
        const std::string line = sam.substr(at, end - at);
        withWrongMd += line + (line[0] == '@' ? "" : "\tMD:Z:0") + "\n";
    }
    testsupport::writeFile(dir / "md2.sam", withWrongMd);
    msg = run("samtools view -C -T " + q(ref) + " -o " + q(cram) + " " + q(dir / "md2.sam") + " 2>&1", &st);
    ASSERT_EQ(0, st) << msg;
    ASSERT_NO_THROW(copyToBam(cram, ref, bam));
    const std::string theirs = cramtest::normaliseSam(run("samtools view -T " + q(ref) + " " + q(cram)), false);
    EXPECT_EQ(theirs, cramtest::normaliseSam(run("samtools view " + q(bam)), false));
    EXPECT_EQ(std::to_string(reads.size()) + "\n", run("samtools view " + q(bam) + " | grep -P '\\tMD:Z:0(\\t|$)' | grep -c NM:i:"));
}

std::string md5Hex(const std::string& bases) {
    uint8_t d[16];
    CramMd5::digest(bases.data(), bases.size(), d);
    return CramMd5::hex(d);
}

TEST(CramDecode, SliceReferenceDigestCheck) {
    const std::string held = "ACGTACGTAC";
    struct Case {
        const char* what;
        int64_t start, span;
        const char* ref;  // bases held from refStart, or null
        int64_t refStart, refEnd;
        std::string storedOf;  // the bases the stored digest was made from; "zero": 16 zero bytes
        bool ok;
        std::string message;
    };
    const std::string zero(32, '0');
    const Case cases[] = {
        {"same bases", 1, 10, held.c_str(), 1, 10, held, true, ""},
        {"digest of zeros is not checked", 1, 10, held.c_str(), 1, 10, "zero", true, ""},
        {"one base differs", 1, 10, held.c_str(), 1, 10, "ACGTACGTAA", false,
         "ERROR: md5sum reference mismatch for ref 2 pos 1..10\nCRAM: " + md5Hex("ACGTACGTAA") +
             "\nRef : " + md5Hex(held) + "\n"},
        {"inner range", 3, 4, held.c_str(), 1, 10, "GTAC", true, ""},
        {"starts before base 1", 0, 5, held.c_str(), 1, 10, "ACGTA", true, "Slice starts before base 1.\n"},
        {"ends beyond the reference end", 6, 10, held.c_str() + 5, 6, 10, "CGTAC", true,
         "Slice ends beyond reference end.\n"},
        {"no reference bases", 1, 10, nullptr, 1, 10, held, false,
         "ERROR: md5sum reference mismatch for ref 2 pos 1..10\nCRAM: " + md5Hex(held) + "\nRef : " + md5Hex("") +
             "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t stored[16] = {};
        if (c.storedOf != "zero") CramMd5::digest(c.storedOf.data(), c.storedOf.size(), stored);
        testing::internal::CaptureStderr();
        bool ok = cram_slice_ref_md5_ok(2, c.start, c.span, c.ref, c.refStart, c.refEnd, stored);
        std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.ok, ok);
        EXPECT_EQ(c.message, printed);
    }
}

// The .crai lines of a CRAM: reference id, start, span, container offset, slice offset, size.
struct CraiEntry {
    int ref = 0;
    long long start = 0, span = 0, container = 0, slice = 0, size = 0;
};
std::vector<CraiEntry> craiEntries(const std::string& cram) {
    std::vector<CraiEntry> out;
    for (const std::string& line : testsupport::splitLines(run("zcat " + q(cram + ".crai")))) {
        CraiEntry e;
        if (sscanf(line.c_str(), "%d %lld %lld %lld %lld %lld", &e.ref, &e.start, &e.span, &e.container, &e.slice,
                   &e.size) == 6)
            out.push_back(e);
    }
    return out;
}

// Opens the CRAM with a reference provider over ref (none when empty), runs f on it and returns
// what was printed.
std::string withCram(const std::string& cram, const std::string& ref, const std::function<void(cram_fd*)>& f) {
    std::unique_ptr<FAHandle> fa;
    if (!ref.empty()) fa = std::make_unique<FAHandle>(ref.c_str());
    cram_fd* fd = cramio_open(cram.c_str(), "rb");
    EXPECT_NE(nullptr, fd) << cram;
    if (!fd) return "";
    if (fa) cramio_set_ref_provider(fd, CramRef::acquire(fa.get()));
    testing::internal::CaptureStderr();
    f(fd);
    std::string printed = testing::internal::GetCapturedStderr();
    cramio_close(fd);
    if (fa) CramRef::remove(fa.get());
    return printed;
}

// Seeking to a slice fails with the message of what went wrong: an offset that is no landmark, a
// slice that cannot be read, one that cannot be decoded (here: its reference is unavailable).
TEST(CramDecode, SeekingToASliceNamesItsFailure) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("cramseek");
    const std::string ref = MORVATEL_TEST_DATA "/bam/ref.fa";
    std::string cram = dir / "s.cram";
    int st = 0;
    std::string msg = run("samtools view -C -T " + q(ref) + " --output-fmt-option seqs_per_slice=500 -o " + q(cram) +
                              " " + q(MORVATEL_TEST_DATA "/bam/sample.bam") + " 2>&1 && samtools index " + q(cram),
                          &st);
    ASSERT_EQ(0, st) << msg;
    std::vector<CraiEntry> crai = craiEntries(cram);
    ASSERT_GE(crai.size(), 3u);
    const CraiEntry& e = crai[1];
    ASSERT_GT(crai[2].container, e.container) << "one slice per container";
    // The last byte of the slice (its last block's CRC32) damaged.
    std::string damaged = dir / "damaged.cram";
    std::string bytes = testsupport::readFile(cram);
    bytes[(size_t)crai[2].container - 1] ^= 0x5a;
    testsupport::writeFile(damaged, bytes);

    struct Case {
        const char* what;
        std::string file, ref;
        long long slice;
        int byLandmark;
        std::string message;
    };
    const Case cases[] = {
        {"no such landmark", cram, ref, e.slice + 1, 1,
         "slice offset within container does not match to numbers in landmarks: container offset " +
             std::to_string(e.container) + ", slice offset " + std::to_string(e.slice + 1) + "\n"},
        {"slice unreadable", damaged, ref, e.slice, 1, "failed to read slice\n"},
        {"slice undecodable", cram, "", 0, 0,
         "Unable to fetch reference #" + std::to_string(e.ref) + " " + std::to_string(e.start) + ".." +
             std::to_string(e.start + e.span - 1) + "\nfailed to decode slice\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int r = 0;
        std::string printed = withCram(c.file, c.ref, [&](cram_fd* fd) {
            r = cramio_seek_to_slice(fd, e.container, (int)c.slice, c.byLandmark);
        });
        EXPECT_EQ(-1, r);
        EXPECT_NE(std::string::npos, printed.find(c.message)) << printed;
    }
    // The good file seeks and reads from that slice on.
    int r = -1;
    int64_t pos = -1;
    withCram(cram, ref, [&](cram_fd* fd) {
        r = cramio_seek_to_slice(fd, e.container, (int)e.slice, 1);
        bam1_t* rec = nullptr;
        if (r == 0 && cramio_read_record(fd, &rec) >= 0) pos = rec->core.pos;
        if (rec) bam_destroy1(rec);
    });
    EXPECT_EQ(0, r);
    EXPECT_EQ(e.start - 1, pos);
}

// Reading on (no seek) a slice whose reference cannot be had names the reference range.
TEST(CramDecode, SliceWithoutItsReferenceFails) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("cramnoref");
    const std::string ref = MORVATEL_TEST_DATA "/bam/ref.fa";
    std::string cram = dir / "s.cram";
    int st = 0;
    std::string msg = run("samtools view -C -T " + q(ref) + " -o " + q(cram) + " " +
                              q(MORVATEL_TEST_DATA "/bam/sample.bam") + " 2>&1 && samtools index " + q(cram),
                          &st);
    ASSERT_EQ(0, st) << msg;
    std::vector<CraiEntry> crai = craiEntries(cram);
    ASSERT_FALSE(crai.empty());
    int r = 0;
    std::string printed = withCram(cram, "", [&](cram_fd* fd) {
        bam1_t* rec = nullptr;
        r = cramio_read_record(fd, &rec);
        if (rec) bam_destroy1(rec);
    });
    EXPECT_EQ(-1, r);
    EXPECT_EQ("Unable to fetch reference #0 " + std::to_string(crai[0].start) + ".." +
                  std::to_string(crai[0].start + crai[0].span - 1) + "\nFailure to decode slice\n",
              printed);
}

// The decoder tells the read source where each record's RG tag lies, so that the tags are not
// searched again: the place it gives must be the tag a search finds first, its absence must mean
// the record has none, and a record that stores a tag named RG itself is left to the search. Read
// groups from the header (as the data series), records without one, and an RG tag whose group
// the header lacks (kept as a stored tag), beside other tags before and after, in CRAM 3.0 and 2.1.
TEST(CramDecode, ReadGroupPlaceIsWhereTheTagLies) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("cramrg");
    const std::string ref = MORVATEL_TEST_DATA "/bam/ref.fa";
    const std::string contig = "chrA";  // the fixture's first contig, 60000 bases
    const std::string seq = "ACGTACGTAC";
    std::string sam = "@SQ\tSN:" + contig + "\tLN:60000\n@RG\tID:g1\tSM:s\n@RG\tID:grp2\tSM:s\n";
    const char* tags[] = {"\tRG:Z:g1",           "",
                          "\tXA:i:5\tRG:Z:grp2", "\tRG:Z:g1\tXB:Z:after",
                          "\tRG:Z:nothere",      "\tXC:Z:x\tRG:Z:nothere\tXD:i:1",
                          "\tXE:A:q"};
    int n = 0;
    for (const char* t : tags) {
        sam += "r" + std::to_string(n) + "\t0\t" + contig + "\t" + std::to_string(100 + n) + "\t60\t10M\t*\t0\t0\t" +
               seq + "\tIIIIIIIIII" + t + "\n";
        n++;
    }
    {
        std::ofstream f(dir / "in.sam");
        f << sam;
    }
    for (const char* version : {"3.0", "2.1"}) {
        SCOPED_TRACE(version);
        std::string cram = dir / "rg.cram";
        int st = 0;
        std::string msg = run("samtools view -C -T " + q(ref) + " --output-fmt-option version=" + version + " -o " +
                                  q(cram) + " " + q(dir / "in.sam") + " 2>&1",
                              &st);
        ASSERT_EQ(0, st) << msg;
        FAHandle fa(ref.c_str());
        std::unique_ptr<BAMHandle> in(openBamInput(cram.c_str(), &fa, false));
        in->setReference(&fa);
        in->readHeader();
        struct RemoveProvider {
            FAHandle* fa;
            ~RemoveProvider() { CramRef::remove(fa); }
        } removeProvider{&fa};
        bam1_t* rec = nullptr;
        BAMHandle::ReadGroupTag place;
        int at = 0, none = 0, unknown = 0;
        while (in->readRecord(rec, place) > 0) {
            SCOPED_TRACE(bam_get_qname(rec));
            const uint8_t* found = bam_find_tag(rec, "RG");
            switch (place.state) {
                case BAMHandle::ReadGroupTag::kAt:
                    at++;
                    EXPECT_EQ(found, rec->data + place.offset);
                    break;
                case BAMHandle::ReadGroupTag::kNone:
                    none++;
                    EXPECT_EQ(nullptr, found);
                    break;
                case BAMHandle::ReadGroupTag::kUnknown: unknown++; break;
            }
        }
        bam_destroy1(rec);
        EXPECT_EQ(7, at + none + unknown);
        // The header's groups are told, records without a group are told; only the stored tags
        // of a group the header lacks may be left to the search.
        EXPECT_EQ(3, at);
        EXPECT_EQ(2, none);
    }
}

}  // namespace
