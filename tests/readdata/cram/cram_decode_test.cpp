// Record decoding, file by file in file order (no index, no sorting needed): htslib's own test
// CRAMs (Java-written ones included) and its SAM edge cases written as CRAM 3.0 and 2.1 must read
// back as `samtools view` prints the same CRAM (tags as sets; MD and NM compared with calmd).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "readdata/bam/bam_handle.h"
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

}  // namespace
