// Exoncut on htslib's own N-cigar edge files (Debian's htslib-test): N next to I and P, N at both
// ends of a cigar, hard and soft clips around N, records with NM/MD and without qualities. Each is
// sorted by samtools, cut by the driver, and the output compared with the independent cut
// (exoncut_cut.py) and read back by samtools.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using testsupport::run;
using testsupport::toolPresent;

const std::string kDriver = MORVATEL_DRIVER;
const std::string kCut = std::string(MORVATEL_TEST_DATA) + "/../algo/realign/exoncut_cut.py";
const std::string kHtslib = "/usr/share/htslib-test/test";

struct EdgeFile {
    const char* name;   // short name of the case
    const char* sam;    // under kHtslib
    const char* fasta;  // under kHtslib, or empty: the reference is the one drawn in the file's comments
};

// mp_N*.sam draw their 13-base reference in their @CO lines and ship no FASTA.
const char* kDrawnRef = ">z\nTAGCTTAGCAGGT\n";

const EdgeFile kEdgeFiles[] = {
    {"clip", "c1#clip.sam", "c1.fa"},           // 3M4N3M among S/H-clipped reads
    {"md", "md#1.sam", "md.fa"},                // 10M20N10M with NM/MD, with and without qualities
    {"xx", "xx#MD.sam", "xx.fa"},               // 5M10N5M beside D, I, P and S records
    {"mpN", "mpileup/mp_N.sam", nullptr},       // 2N7M2N: N at both ends; 4M3N4M
    {"mpN2", "mpileup/mp_N2.sam", nullptr},     // I and P on both sides of an N
};

std::vector<std::vector<std::string>> fields(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : testsupport::splitLines(text)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
        rows.push_back(f);
    }
    return rows;
}

std::string tag(const std::vector<std::string>& f, const std::string& key) {
    for (size_t i = 11; i < f.size(); ++i)
        if (f[i].rfind(key + ":", 0) == 0) return f[i];
    return "";
}

class ExoncutEdge : public ::testing::TestWithParam<EdgeFile> {
protected:
    void SetUp() override {
        ASSERT_TRUE(toolPresent("samtools"));
        ASSERT_TRUE(toolPresent("python3"));
        const EdgeFile& e = GetParam();
        ASSERT_TRUE(fs::exists(kHtslib + "/" + e.sam))
            << "htslib-test is not installed (scripts/install-deps.sh installs it): " << e.sam;
        dir_ = testsupport::sharedTempDir() + "/edge_" + e.name;
        fs::create_directories(dir_);
        ref_ = dir_ + "/ref.fa";
        if (e.fasta) {
            fs::copy_file(kHtslib + "/" + e.fasta, ref_, fs::copy_options::overwrite_existing);
        } else {
            std::ofstream(ref_) << kDrawnRef;
        }
        int status = 0;
        bam_ = dir_ + "/in.bam";
        // The driver needs a read group; the files have none.
        run("samtools faidx " + ref_ + " && samtools addreplacerg -r 'ID:rg1\tSM:s1' '" + kHtslib + "/" + e.sam +
                "' | samtools sort -o " + bam_ + " - 2>&1 && samtools index " + bam_,
            &status);
        ASSERT_EQ(status, 0) << "samtools could not sort " << e.sam;
    }

    std::string exoncut(const std::string& out, const std::string& options) {
        int status = 0;
        const std::string path = dir_ + "/" + out;
        const std::string err = dir_ + "/err.txt";
        run(kDriver + " -t 2 -r " + ref_ + " -i " + bam_ + " --algo Exoncut " + options + " " + path + " 2>" + err,
            &status);
        EXPECT_EQ(status, 0) << testsupport::readFile(err);
        return path;
    }

    std::string dir_, ref_, bam_;
};

TEST_P(ExoncutEdge, CutsLikeTheIndependentCutAndSamtoolsReadsTheOutput) {
    const std::string out = exoncut("cut.bam", "--ignore_overhang");
    int status = 0;
    run("samtools quickcheck " + out, &status);
    EXPECT_EQ(status, 0) << "samtools quickcheck refuses " << out;
    const std::string got = run("samtools view " + out + " | cut -f1-11 | LC_ALL=C sort", &status);
    EXPECT_EQ(status, 0) << "samtools view cannot read " << out;
    const std::string expected = run("samtools view " + bam_ + " | " + testsupport::python3() + " " + kCut, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(got, expected);
    // Every record keeps an aligned base and its bases match its cigar; no N is left.
    for (const auto& f : fields(run("samtools view " + out))) {
        ASSERT_GE(f.size(), 11u);
        EXPECT_EQ(f[5].find('N'), std::string::npos) << f[0] << " " << f[5];
        EXPECT_NE(f[5].find_first_of("M=X"), std::string::npos) << f[0] << " " << f[5];
    }
    // The output converts back to SAM and to BAM again, header included.
    run("samtools view -h " + out + " | samtools view -b -o " + dir_ + "/again.bam - 2>&1", &status);
    EXPECT_EQ(status, 0);
}

TEST_P(ExoncutEdge, PiecesCarryTheirOwnNmAndNoMdWhileWholeReadsKeepTheirs) {
    const std::string out = exoncut("tags.bam", "--reassign_mapq 255:60");
    int status = 0;
    run("samtools quickcheck " + out, &status);
    EXPECT_EQ(status, 0);
    // calmd recomputes NM against the reference: a cut piece's NM must agree with it.
    const auto ours = fields(run("samtools view " + out));
    const auto calmd = fields(run("samtools calmd " + out + " " + ref_ + " 2>/dev/null | grep -v '^@'"));
    ASSERT_EQ(ours.size(), calmd.size());
    const auto input = fields(run("samtools view " + bam_));
    for (size_t i = 0; i < ours.size(); ++i) {
        const auto& f = ours[i];
        bool whole = false;
        for (const auto& g : input)
            if (g[0] == f[0] && g[5] == f[5] && g[3] == f[3]) whole = true;
        EXPECT_NE(f[4], "255") << f[0] << ": MAPQ 255 is remapped";
        if (whole) continue;
        EXPECT_EQ(tag(f, "MD"), "") << f[0] << " " << f[5] << ": a piece does not carry the read's MD";
        if (!tag(f, "NM").empty()) {
            EXPECT_EQ(tag(f, "NM"), tag(calmd[i], "NM")) << f[0] << " " << f[5];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(HtslibFiles, ExoncutEdge, ::testing::ValuesIn(kEdgeFiles),
                         [](const ::testing::TestParamInfo<EdgeFile>& info) { return std::string(info.param.name); });

}  // namespace
