// CramIndexHelper, checked against samtools: the slices of CRAM files that samtools writes are fed to
// the helper (their container and slice headers read back with our reader), and the .crai must be
// line for line the one `samtools index` makes; the .bai must find the same reads through our reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "readdata/cram/cram_access.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_index_helper.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/sam_text.h"
#include "support/test_files.h"

namespace {

using testsupport::run;

const std::string kBamDir = MORVATEL_TEST_DATA "/bam";
const std::string kRef = kBamDir + "/ref.fa";
const std::string kBam = kBamDir + "/sample.bam";

std::string q(const std::string& s) { return "'" + s + "'"; }

// One entry per slice of every container of `path`, from its container and slice headers.
std::vector<cram_index> sliceEntries(const std::string& path) {
    std::vector<cram_index> out;
    cram_fd* fd = cramio_open(path.c_str(), "r");
    if (!fd) throw std::runtime_error("cannot open " + path);
    for (;;) {
        auto c = cram_read_container(fd);
        if (!c) throw std::runtime_error("bad container in " + path);
        if (c->is_eof) break;
        for (size_t i = 0; i < c->landmarks.size(); i++) {
            if (cramfd_seek(fd, c->data_offset + c->landmarks[i], SEEK_SET) < 0) throw std::runtime_error("seek");
            auto b = cram_read_block(fd);
            cram_slice_hdr h;
            if (!b || cram_uncompress_block(b.get()) < 0 || cram_decode_slice_header(fd, b.get(), &h) < 0)
                throw std::runtime_error("bad slice header in " + path);
            cram_index e;
            e.refid = h.ref_seq_id;
            e.start = h.ref_seq_start - 1;
            e.span = h.ref_seq_span;
            e.offset = c->offset;
            e.slice = c->landmarks[i];
            e.len = (i + 1 < c->landmarks.size() ? c->landmarks[i + 1] : c->length) - c->landmarks[i];
            out.push_back(e);
        }
        if (cramfd_seek(fd, c->data_offset + c->length, SEEK_SET) < 0) throw std::runtime_error("seek");
    }
    cramio_close(fd);
    return out;
}

// Slices of one reference each (as our writers make them): samtools would otherwise put the small
// last contig and the unmapped reads into one multi-reference slice.
void makeCram(const std::string& cram, const std::string& opts) {
    int st = 0;
    std::string msg = run("samtools view -C -T " + q(kRef) + " --output-fmt-option multi_seq_per_slice=0 " + opts + " -o " + q(cram) + " " + q(kBam) + " 2>&1", &st);
    ASSERT_EQ(0, st) << msg;
}

// Writes the indexes of `cram` through the helper; `indexName` as CramIndexHelper takes it.
void indexWithHelper(const std::string& cram, const char* indexName, int nRef = 3) {
    CramIndexHelper h(cram, nRef, indexName);
    for (const cram_index& e : sliceEntries(cram)) h.add(e);
    h.publish("", cram);
}

TEST(CramIndexHelper, CraiEqualsSamtoolsIndex) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("craihelper");
    struct Case {
        const char* name;
        const char* opts;
    };
    for (const Case& c : std::vector<Case>{
             {"default", ""},
             {"small slices", "--output-fmt-option seqs_per_slice=100 --output-fmt-option slices_per_container=3"},
             {"version 2.1", "--output-fmt-option version=2.1 --output-fmt-option seqs_per_slice=300"},
         }) {
        SCOPED_TRACE(c.name);
        std::string ours = dir / "ours.cram", theirs = dir / "theirs.cram";
        makeCram(ours, c.opts);
        std::filesystem::copy_file(ours, theirs, std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ("", run("samtools index " + q(theirs) + " 2>&1"));
        indexWithHelper(ours, nullptr);
        std::string mine = run("zcat " + q(ours + ".crai"));
        EXPECT_EQ(run("zcat " + q(theirs + ".crai")), mine);
        EXPECT_GT(testsupport::splitLines(mine).size(), 3u);
        EXPECT_TRUE(std::filesystem::exists(ours + ".bai"));
        // No temporary file is left beside the outputs.
        for (const auto& f : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(std::string::npos, f.path().filename().string().find(".tmp_")) << f.path();
    }
}

TEST(CramIndexHelper, BaiFindsTheReadsOfEveryRegion) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("craibai");
    std::string cram = dir / "x.cram";
    makeCram(cram, "--output-fmt-option seqs_per_slice=50 --output-fmt-option slices_per_container=4");
    // Only the .bai: the reader uses it whatever cram_index_crai_first says.
    indexWithHelper(cram, (cram + ".bai").c_str());
    ASSERT_FALSE(std::filesystem::exists(cram + ".crai"));
    ASSERT_TRUE(std::filesystem::exists(cram + ".bai"));
    std::string truth = dir / "truth.cram";
    std::filesystem::copy_file(cram, truth);
    ASSERT_EQ("", run("samtools index " + q(truth) + " 2>&1"));
    for (const char* region : {"chrA:1-60000", "chrA:20000-20100", "chrB:39000-40000", "chrC:100-200", "chrB:1-1"}) {
        SCOPED_TRACE(region);
        std::string out = dir / "copy.bam";
        int st = 0;
        std::string err = run(std::string(MORVATEL_DRIVER) + " -t 2 -r " + q(kRef) + " -i " + q(cram) + " --interval " +
                                  region + " --algo Copylane " + q(out) + " 2>&1",
                              &st);
        ASSERT_EQ(0, st) << err;
        EXPECT_EQ(cramtest::normaliseSam(run("samtools view -T " + q(kRef) + " " + q(truth) + " " + region), true),
                  cramtest::normaliseSam(run("samtools view " + q(out)), true));
    }
    // htslib reads our .bai as a .bai: beside a header-only BAM of the same contigs, idxstats gives
    // each contig's slice count (each slice is one mapped entry) and the unmapped slices as "*".
    std::string headerBam = dir / "h.bam";
    ASSERT_EQ("", run("samtools view -H -b -o " + q(headerBam) + " " + q(kBam) + " 2>&1"));
    std::filesystem::copy_file(cram + ".bai", headerBam + ".bai");
    std::map<int, int> perRef;
    for (const cram_index& e : sliceEntries(cram)) perRef[e.refid]++;
    std::string expect = "chrA\t60000\t" + std::to_string(perRef[0]) + "\t0\nchrB\t40000\t" + std::to_string(perRef[1]) +
                         "\t0\nchrC\t5000\t" + std::to_string(perRef[2]) + "\t0\n*\t0\t0\t" + std::to_string(perRef[-1]) + "\n";
    EXPECT_EQ(expect, run("samtools idxstats " + q(headerBam) + " 2>&1"));
}

TEST(CramIndexHelper, IndexNames) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("crainames");
    std::string cram = dir / "x.cram";
    makeCram(cram, "");
    EXPECT_EQ("Error: Invalid cram index file name " + (dir / "x.bam") + "\n",
              testsupport::errorOf([&] { CramIndexHelper h(cram, 3, (dir / "x.bam").c_str()); }));
    struct Case {
        std::string name;
        bool crai, bai;
        std::string craiPath, baiPath;
    };
    for (const Case& c : std::vector<Case>{{"", false, false, "", ""},
                                           {dir / "o.crai", true, false, dir / "o.crai", ""},
                                           {dir / "o.bai", false, true, "", dir / "o.bai"}}) {
        SCOPED_TRACE(c.name);
        {
            CramIndexHelper h(cram, 3, c.name.c_str());
            EXPECT_EQ(c.craiPath, h.craiPath());
            EXPECT_EQ(c.baiPath, h.baiPath());
            for (const cram_index& e : sliceEntries(cram)) h.add(e);
            h.publish("", cram);
        }
        EXPECT_EQ(c.crai, std::filesystem::exists(dir / "o.crai"));
        EXPECT_EQ(c.bai, std::filesystem::exists(dir / "o.bai"));
        EXPECT_FALSE(std::filesystem::exists(cram + ".crai"));
        EXPECT_FALSE(std::filesystem::exists(cram + ".bai"));
        std::filesystem::remove(dir / "o.crai");
        std::filesystem::remove(dir / "o.bai");
    }
    // An index never finished leaves no file behind.
    {
        CramIndexHelper h(cram, 3, nullptr);
        h.add(sliceEntries(cram).front());
    }
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()));
}

TEST(CramIndexHelper, SliceNumbersOfTheBai) {
    // Two slices of one container get slice numbers 0 and 1; the next container starts at 0 again.
    testsupport::TempDir dir("craislices");
    std::string cram = dir / "y.cram";
    {
        CramIndexHelper h(cram, 1, (cram + ".bai").c_str());
        h.add({0, 100, 50, 1000, 20, 300});
        h.add({0, 20000, 50, 1000, 320, 300});
        h.add({0, 70000, 50, 5000, 20, 300});
        h.publish("", cram);
    }
    BamIndex bai;
    ASSERT_EQ(0, bai.load(cram.c_str()));
    ASSERT_EQ(1, bai.nRef);
    ASSERT_GE(bai.linear[0].size(), 5u);
    EXPECT_EQ(1000ull << 16, bai.linear[0][0]);
    EXPECT_EQ((1000ull << 16) | 1, bai.linear[0][1]);
    EXPECT_EQ(5000ull << 16, bai.linear[0][4]);
}

}  // namespace
