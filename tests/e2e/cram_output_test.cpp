// dataset tests: CramOutput.RealisticDataSet
// CRAM output of the Copylane algo through the real driver: what samtools (and our own reader)
// read back from the CRAM must be the input's reads; the .crai must be the one samtools index makes,
// the .bai must find every region's reads through our reader; the bytes must not depend on the thread
// count; every write option must read back equal; a failed run must leave nothing behind.
#include <gtest/gtest.h>
#include <dirent.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "readdata/cram/sam_text.h"
#include "support/test_files.h"

namespace {

using testsupport::readFile;
using testsupport::run;

const std::string kData = MORVATEL_TEST_DATA;
const std::string kDriver = MORVATEL_DRIVER;
const std::string kRef = kData + "/bam/ref.fa";
const std::string kBam = kData + "/bam/sample.bam";

std::string q(const std::string& s) { return "'" + s + "'"; }

std::set<std::string> listDir(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

struct DriverRun {
    int status = -1;
    std::string err;
};

// [prefix] driver <args> --algo Copylane <algoArgs> <out>
DriverRun copylane(const std::string& args, const std::string& algoArgs, const std::string& out,
                   const std::string& prefix = "") {
    DriverRun r;
    r.err = run(prefix + q(kDriver) + " " + args + " --algo Copylane " + algoArgs + " " + q(out) + " 2>&1 >/dev/null",
                &r.status);
    return r;
}

// samtools' reading of a file, tags as sets, MD and NM left out.
std::string samtoolsView(const std::string& file, const std::string& ref, const std::string& region = "") {
    std::string refArg = ref.empty() ? "" : " -T " + q(ref);
    return cramtest::normaliseSam(run("samtools view" + refArg + " " + q(file) + " " + region), true);
}

// Our reader's reading of a CRAM: copied to BAM by the driver, then printed by samtools.
std::string ourView(const std::string& cram, const std::string& ref, const std::string& dir,
                    const std::string& extra = "") {
    std::string back = dir + "/back.bam";
    std::string refArg = ref.empty() ? "" : "-r " + q(ref) + " ";
    DriverRun r = copylane("-t 3 " + refArg + "-i " + q(cram) + " " + extra, "", back);
    EXPECT_EQ(0, r.status) << r.err;
    std::string text = samtoolsView(back, "");
    std::filesystem::remove(back);
    std::filesystem::remove(back + ".bai");
    return text;
}

void expectQuickcheck(const std::string& file) {
    int st = 1;
    std::string msg = run("samtools quickcheck -v " + q(file) + " 2>&1", &st);
    EXPECT_EQ(0, st) << file << ": " << msg;
}

TEST(CramOutput, WriteOptionsReadBackEqual) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("cramopts");
    const std::string truth = samtoolsView(kBam, "");
    struct Case {
        const char* options;
        bool withRef;
    };
    for (const Case& c : std::vector<Case>{{"", true},
                                           {"version=2.1", true},
                                           {"compressor=bzip2+lzma", true},
                                           {"embed_ref=1", true},
                                           {"no_ref=1", true},
                                           {"no_ref=1", false},
                                           {"compression_level=1", true},
                                           {"compression_level=9", true},
                                           {"reads_per_slice=500,slices_per_container=4", true},
                                           {"bases_per_container=50000", true}}) {
        SCOPED_TRACE(std::string(c.options) + (c.withRef ? "" : " without reference"));
        std::string out = dir / "out.cram";
        std::string opts = *c.options ? std::string("--cram_write_options ") + c.options : "";
        DriverRun r = copylane("-t 4 " + (c.withRef ? "-r " + q(kRef) + " " : "") + "-i " + q(kBam), opts, out);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_TRUE(std::filesystem::exists(out + ".crai"));
        EXPECT_TRUE(std::filesystem::exists(out + ".bai"));
        expectQuickcheck(out);
        // A no_ref file needs no reference to be read.
        EXPECT_EQ(truth, samtoolsView(out, c.withRef ? kRef : ""));
        EXPECT_EQ(truth, ourView(out, kRef, dir.path()));
        for (const char* f : {"out.cram", "out.cram.crai", "out.cram.bai"}) std::filesystem::remove(dir / f);
        EXPECT_TRUE(listDir(dir.path()).empty());
    }
}

// The file after its header (whose @PG line holds the command line), and the .crai with its
// container offsets counted from there.
std::string body(const std::string& cram) {
    std::vector<std::string> lines = testsupport::splitLines(run("zcat " + q(cram + ".crai")));
    if (lines.empty()) return "no index";
    long long first = 0;
    sscanf(lines[0].c_str(), "%*d%*d%*d%lld", &first);
    std::string text;
    for (const std::string& l : lines) {
        int ref, start, span, slice, len;
        long long offset;
        if (sscanf(l.c_str(), "%d%d%d%lld%d%d", &ref, &start, &span, &offset, &slice, &len) != 6) return "bad index";
        text += std::to_string(ref) + " " + std::to_string(start) + " " + std::to_string(span) + " " +
                std::to_string(offset - first) + " " + std::to_string(slice) + " " + std::to_string(len) + "\n";
    }
    return readFile(cram).substr((size_t)first) + text;
}

TEST(CramOutput, SameBytesAtEveryThreadCountAndShardSize) {
    testsupport::TempDir dir("cramthreads");
    std::string first;
    for (const char* args : {"-t 1", "-t 2", "-t 8"}) {
        SCOPED_TRACE(args);
        std::string out = dir / "out.cram";
        DriverRun r = copylane(std::string(args) + " -r " + q(kRef) + " -i " + q(kBam), "", out);
        ASSERT_EQ(0, r.status) << r.err;
        std::string bytes = body(out);
        if (first.empty()) first = bytes;
        EXPECT_TRUE(bytes == first);
        EXPECT_GT(bytes.size(), 10000u);
    }
}

TEST(CramOutput, IndexesFindEveryRegion) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("cramindex");
    std::string out = dir / "out.cram";
    DriverRun r = copylane("-t 4 -r " + q(kRef) + " -i " + q(kBam), "--cram_write_options reads_per_slice=200", out);
    ASSERT_EQ(0, r.status) << r.err;
    // The .crai is the one samtools index makes for the same file.
    std::string copy = dir / "copy.cram";
    std::filesystem::copy_file(out, copy);
    ASSERT_EQ("", run("samtools index " + q(copy) + " 2>&1"));
    EXPECT_TRUE(testsupport::sameOutput("zcat " + q(copy + ".crai"), "zcat " + q(out + ".crai")));
    // Through the .crai (ours), and through the .bai alone, our reader gives samtools' reads.
    std::string baiOnly = dir / "bai/out.cram";
    std::filesystem::create_directory(dir / "bai");
    std::filesystem::copy_file(out, baiOnly);
    std::filesystem::copy_file(out + ".bai", baiOnly + ".bai");
    for (const char* region : {"chrA:1000-1200", "chrA:30000-45000", "chrB:1-100", "chrB:39950-40000", "chrC"}) {
        SCOPED_TRACE(region);
        std::string want = samtoolsView(out, kRef, region);
        EXPECT_EQ(want, ourView(out, kRef, dir.path(), std::string("--interval ") + region));
        EXPECT_EQ(want, ourView(baiOnly, kRef, dir.path(), std::string("--interval ") + region));
    }
}

TEST(CramOutput, FailuresLeaveNothing) {
    testsupport::TempDir dir("cramfail");
    // No reference: refused before anything is written.
    DriverRun r = copylane("-i " + q(kBam), "", dir / "out.cram");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("CramWriter: cram output requires reference")) << r.err;
    EXPECT_TRUE(listDir(dir.path()).empty());
    // Bad option keys and values.
    r = copylane("-r " + q(kRef) + " -i " + q(kBam), "--cram_write_options bogus=1", dir / "out.cram");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("cram_write_options: Unknown option keys: bogus")) << r.err;
    r = copylane("-r " + q(kRef) + " -i " + q(kBam), "--cram_write_options compressor=zstd", dir / "out.cram");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("cram_write_options: Invalid compressor value zstd")) << r.err;
    EXPECT_TRUE(listDir(dir.path()).empty());
    // An aux field of type 'd' cannot be stored in CRAM: the read and the tag are named, nothing is
    // written.
    ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
    const std::string dBam = dir / "d.bam";
    ASSERT_EQ("", run(testsupport::python3() + " -c \"import pysam\n"
                      "i = pysam.AlignmentFile('" + kBam + "')\n"
                      "o = pysam.AlignmentFile('" + dBam + "', 'wb', template=i)\n"
                      "for n, r in enumerate(i):\n"
                      "    if n == 1000: r.set_tag('XD', 1.5, value_type='d')\n"
                      "    o.write(r)\n"
                      "o.close()\" 2>&1 && samtools index " + q(dBam) + " 2>&1"));
    std::filesystem::create_directory(dir / "d");
    r = copylane("-t 4 -r " + q(kRef) + " -i " + q(dBam), "", dir / "d/out.cram");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("XD of type 'd'")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Copylane: Failed to write read ")) << r.err;
    EXPECT_TRUE(listDir(dir / "d").empty());
    std::filesystem::remove(dBam);
    std::filesystem::remove(dBam + ".bai");
    std::filesystem::remove(dir / "d");

    // A write past the file-size limit, inside the parts and only in the joined file.
    for (const char* limit : {"8", "60"}) {
        SCOPED_TRACE(limit);
        std::string tmp = dir / (std::string("tmp") + limit);
        std::filesystem::create_directory(tmp);
        std::string outDir = dir / (std::string("out") + limit);
        std::filesystem::create_directory(outDir);
        r = copylane("-t 4 --temp_dir " + q(tmp) + " --traverse_param 20000/1000 -r " + q(kRef) + " -i " + q(kBam), "",
                     outDir + "/out.cram", std::string("ulimit -f ") + limit + "; ");
        EXPECT_NE(0, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("Failed to")) << r.err;
        EXPECT_TRUE(listDir(outDir).empty()) << *listDir(outDir).begin();
        for (const std::string& job : listDir(tmp)) EXPECT_TRUE(listDir(tmp + "/" + job).empty()) << job;
    }
}

// CRAM keeps no mapping quality for unmapped records: both sides show it as 0.
std::string zeroUnmappedMapq(const std::string& text) {
    std::string out;
    for (const std::string& line : testsupport::splitLines(text)) {
        std::vector<std::string> f;
        size_t p = 0;
        for (;;) {
            size_t t = line.find('\t', p);
            f.push_back(line.substr(p, t == std::string::npos ? t : t - p));
            if (t == std::string::npos) break;
            p = t + 1;
        }
        if (f.size() > 4 && (atoi(f[1].c_str()) & 4)) f[4] = "0";
        for (size_t i = 0; i < f.size(); i++) out += (i ? "\t" : "") + f[i];
        out += "\n";
    }
    return out;
}

TEST(CramOutput, HtslibEdgeCasesReadBackEqual) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    const std::string hts = "/usr/share/htslib-test/test/";
    ASSERT_TRUE(std::filesystem::exists(hts + "md#1.sam")) << "htslib-test is not installed";
    testsupport::TempDir dir("cramhts");
    for (const char* name : {"auxf#values", "xx#large_aux", "c1#noseq", "c1#pad1", "c1#pad2", "c1#pad3", "ce#unmap",
                             "ce#unmap1", "ce#unmap2", "ce#supp", "md#1"}) {
        SCOPED_TRACE(name);
        const std::string n = name, prefix = n.substr(0, n.find('#'));
        const std::string fa = dir / (prefix + ".fa");
        if (!std::filesystem::exists(fa)) {
            std::filesystem::copy_file(hts + prefix + ".fa", fa);
            ASSERT_EQ("", run("samtools faidx " + q(fa) + " 2>&1"));
        }
        // Sorted, every read in one read group (the driver requires one).
        const std::string bam = dir / "in.bam", out = dir / "out.cram";
        ASSERT_EQ("", run("samtools addreplacerg -r ID:g -r SM:s -m overwrite_all -o - " + q(hts + n + ".sam") +
                          " 2>&1 | samtools sort -o " + q(bam) + " - 2>&1 && samtools index " + q(bam) + " 2>&1"));
        DriverRun r = copylane("-t 2 -r " + q(fa) + " -i " + q(bam), "", out);
        ASSERT_EQ(0, r.status) << r.err;
        // What the driver reads from the BAM (the same records in its order) against the CRAM.
        const std::string copy = dir / "copy.bam";
        r = copylane("-t 2 -r " + q(fa) + " -i " + q(bam), "", copy);
        ASSERT_EQ(0, r.status) << r.err;
        const std::string want = zeroUnmappedMapq(samtoolsView(copy, ""));
        EXPECT_EQ(want, zeroUnmappedMapq(samtoolsView(out, fa)));
        EXPECT_EQ(want, zeroUnmappedMapq(ourView(out, fa, dir.path())));
        for (const std::string& f : {bam, bam + ".bai", out, out + ".crai", out + ".bai", copy, copy + ".bai"})
            std::filesystem::remove(f);
    }
}

TEST(CramOutput, RealisticDataSet) {
    std::string ds;
    ASSERT_TRUE(testsupport::dataSetPresent(&ds));
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    ASSERT_TRUE(testsupport::toolPresent("PicardCommandLine"));
    testsupport::TempDir dir("cramds");
    const std::string ref = ds + "/ref.fa", bam = ds + "/sample1.bam";
    std::string out = dir / "out.cram";
    DriverRun r = copylane("-t 8 -r " + q(ref) + " -i " + q(bam), "", out);
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_TRUE(std::filesystem::exists(out + ".crai"));
    ASSERT_TRUE(std::filesystem::exists(out + ".bai"));
    expectQuickcheck(out);
    const std::string truth = samtoolsView(bam, "");
    EXPECT_EQ(truth, samtoolsView(out, ref));
    int st = 1;
    std::string v = run("PicardCommandLine ValidateSamFile I=" + q(out) + " R=" + q(ref) +
                            " MODE=SUMMARY IGNORE=INVALID_TAG_NM IGNORE=MISSING_TAG_NM 2>&1",
                        &st);
    EXPECT_EQ(0, st) << v;
    EXPECT_NE(std::string::npos, v.find("No errors found")) << v;

    // One thread gives the same bytes.
    std::string small = dir / "small.cram";
    r = copylane("-t 1 -r " + q(ref) + " -i " + q(bam), "", small);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(body(out) == body(small));

    // The .crai is samtools'.
    std::string copy = dir / "copy.cram";
    std::filesystem::copy_file(out, copy);
    ASSERT_EQ("", run("samtools index " + q(copy) + " 2>&1"));
    EXPECT_TRUE(testsupport::sameOutput("zcat " + q(copy + ".crai"), "zcat " + q(out + ".crai")));

    // 200 random regions, written with intervals and read back through our .crai and our .bai.
    std::vector<std::pair<std::string, long>> contigs;
    for (const std::string& line : testsupport::splitLines(readFile(ds + "/ref.fa.fai"))) {
        size_t t = line.find('\t');
        if (t != std::string::npos) contigs.push_back({line.substr(0, t), atol(line.c_str() + t + 1)});
    }
    ASSERT_FALSE(contigs.empty());
    std::mt19937 rng(23);
    std::string args = " --traverse_param 10000/1000";
    for (int i = 0; i < 200; i++) {
        const auto& [name, len] = contigs[rng() % contigs.size()];
        long a = (long)(rng() % (unsigned long)len) + 1;
        args += " --interval " + name + ":" + std::to_string(a) + "-" + std::to_string(std::min(len, a + 5000));
    }
    std::string fromBam = dir / "iv_bam.bam";
    r = copylane("-t 8 -r " + q(ref) + " -i " + q(bam) + args, "", fromBam);
    ASSERT_EQ(0, r.status) << r.err;
    const std::string want = samtoolsView(fromBam, "");
    // Written as CRAM with the intervals: what samtools reads is what the BAM run wrote.
    std::string ivCram = dir / "iv.cram";
    r = copylane("-t 8 -r " + q(ref) + " -i " + q(bam) + args, "", ivCram);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(want, samtoolsView(ivCram, ref));
    // Read by region through our .crai, then through our .bai alone.
    EXPECT_EQ(want, ourView(out, ref, dir.path(), args));
    std::filesystem::create_directory(dir / "bai");
    std::filesystem::copy_file(out, dir / "bai/out.cram");
    std::filesystem::copy_file(out + ".bai", dir / "bai/out.cram.bai");
    EXPECT_EQ(want, ourView(dir / "bai/out.cram", ref, dir.path(), args));
}

}  // namespace
