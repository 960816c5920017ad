// DetectSVs: the settings it derives from the parameter block, and whole runs over small
// first-pass files: a header-only data file, a junction written and sorted, a misspelt SV type,
// and a write failure (file size limit) that leaves neither output nor temporary file behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/detect_svs.h"
#include "readdata/reference/locus.h"
#include "support/test_files.h"

namespace {

using testsupport::run;

// The rows fix three rules. Empty text takes a default chosen by syn, while explicit text ignores
// that default, as "fus" with syn 1 shows. An exclusion wins wherever it stands, so "ALL,-DUP" and
// "-DUP,all" agree. Exclusions alone start from nothing, so "-DEL" gives 0 instead of everything
// but SV_DEL.
TEST(DetectSVsSettings, SvTypes) {
    const struct {
        const char* text;
        int syn;
        int bits;
    } cases[] = {
        {"", 0, SV_FUS},
        {"", 1, SV_DEL | SV_INV | SV_DUP},
        {"ALL,-DUP", 0, SV_DEL | SV_INV | SV_FUS},
        {"-DUP,all", 0, SV_DEL | SV_INV | SV_FUS},
        {"DEL,INV", 0, SV_DEL | SV_INV},
        {"-DEL", 0, 0},
        {"DEL,-INV,FUS", 0, SV_DEL | SV_FUS},
        {"fus", 1, SV_FUS},
    };
    for (const auto& c : cases) EXPECT_EQ(parseSvTypes(c.text, c.syn), c.bits) << c.text;
    // Besides a misspelling, an empty item between commas and a space after a comma are errors, so
    // items are neither skipped nor trimmed.
    for (const char* bad : {"DLE", "DEL,,FUS", "DEL, INV"}) {
        const std::string e = testsupport::errorOf([&] { parseSvTypes(bad, 0); });
        EXPECT_NE(e.find("unrecognized SV type"), std::string::npos) << bad << ": " << e;
    }
    // The message quotes the item in upper case, and the valid DEL before it does not hide the
    // error.
    EXPECT_NE(testsupport::errorOf([] { parseSvTypes("DEL,dle", 0); }).find("DLE"), std::string::npos);
}

TEST(DetectSVsSettings, DerivedThresholds) {
    ZaduSVAlgoParam p;
    // The largest 32-bit int, so by default size excludes nothing that an int can hold.
    EXPECT_EQ(derivedMaxSVSize(p), 2147483647);
    EXPECT_FLOAT_EQ(derivedMapqThreshold(p), 6.0f);
    p.syn_mode = 1;
    EXPECT_EQ(derivedMaxSVSize(p), 1000000);
    EXPECT_FLOAT_EQ(derivedMapqThreshold(p), -1.0f);
    // syn_mode stays 1 here, so these checks show that a value marked as given beats the syn_mode
    // default. The value and its flag are separate fields and both are set.
    p.max_sv_size_given = true;
    p.MaxSVSize = 5000;
    p.min_maq_given = true;
    p.min_maq_sv = 20;
    EXPECT_EQ(derivedMaxSVSize(p), 5000);
    EXPECT_FLOAT_EQ(derivedMapqThreshold(p), 20.0f);

    // The pair 100000 and 100001 shows that the first step includes its upper bound: support stays
    // 3 at 100000 and becomes 5 one later. The other rows each sit one above a round number.
    const struct {
        unsigned long N;
        int support;
    } autos[] = {{0, 3}, {100000, 3}, {100001, 5}, {1000001, 7}, {1500001, 10}, {1800001, 12}};
    for (const auto& a : autos) EXPECT_EQ(automaticMinReadSupport(a.N), a.support) << a.N;
    ZaduSVAlgoParam q;
    // Exactly -1000 asks for the automatic value, here 5 because 200000 lies above the 100000
    // step. The neighbouring -999 comes back unchanged, so a negative number is not in itself a
    // request for it.
    q.sv_min_read_support = -1000;
    EXPECT_EQ(finalMinReadSupport(q, 200000), 5);
    q.sv_min_read_support = -999;
    EXPECT_EQ(finalMinReadSupport(q, 200000), -999);

    // The size is 16 up to a match length of 16 and 20 from 17 on; longer matches, even 40, do not
    // raise it further.
    const struct {
        int minMatchLen;
        unsigned K;
    } ks[] = {{13, 16}, {16, 16}, {17, 20}, {20, 20}, {21, 20}, {25, 20}, {40, 20}};
    for (const auto& k : ks) EXPECT_EQ(derivedKmerSize(k.minMatchLen), k.K) << k.minMatchLen;
}

// The generator is taken by reference, so consecutive calls continue one sequence and give
// different strings, while a fixed seed repeats the same ones on each run.
std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// One data row, ending in a newline. Rows must be passed on in coordinate order, since tabix
// cannot index unsorted text.
std::string dataLine(const std::string& contig, unsigned pos, char type, const std::string& ref,
                     const std::string& alt) {
    return contig + "\t" + std::to_string(pos) + "\t*\t*\t*\t*\t*\tend=" + std::to_string(pos + 1) +
           ";rct=8;type=" + type + ";ref=" + ref + ";alt=" + alt + ";tmapq=480;rd=20\n";
}

class DetectSVsRun : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so a missing tool is reported
        // here and not as a confusing failure later.
        for (const char* t : {"bgzip", "tabix", "bcftools"}) ASSERT_TRUE(testsupport::toolPresent(t));
        // Process id and test name together keep tests that run at the same time out of each
        // other's directories.
        dir = testsupport::sharedTempDir() + "/detect_svs_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        param.pairend_mode = 0;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // bgzip replaces the plain file with its .gz, so each input leaves two files, the .gz and its
    // .tbi, both starting with the given name.
    std::string indexed(const std::string& name, const std::string& lines) {
        const std::string path = dir + "/" + name;
        testsupport::writeFile(path, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100000>\n"
                                     "##contig=<ID=chr2,length=100000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                                         lines);
        int st = 0;
        const std::string out = run("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz 2>&1", &st);
        EXPECT_EQ(st, 0) << out;
        return path + ".gz";
    }
    void detect(const std::string& data, const std::string& output) {
        const std::string mates = indexed("mates.vcf", "");
        const std::string samples[2] = {"NORMAL", "TUMOR"};
        std::vector<Contig> contigs = {{kChr1, 0, 100000}, {kChr2, 0, 100000}};
        DetectSVs("_RiftStages", nullptr, data.c_str(), mates.c_str(), output.c_str(), param, samples, nullptr, nullptr,
                  nullptr, {}, contigs, false, nullptr, nullptr, 0, param, dir);
    }
    // The files left in dir besides the inputs.
    std::vector<std::string> leftovers() {
        // Inputs are recognised by prefix, which covers their indexes too; an output named data*
        // or mates* would go unnoticed.
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            const std::string name = e.path().filename();
            if (name.rfind("data", 0) != 0 && name.rfind("mates", 0) != 0) out.push_back(name);
        }
        return out;
    }

    static constexpr const char* kChr1 = "chr1";
    static constexpr const char* kChr2 = "chr2";
    std::string dir;
    ZaduSVAlgoParam param;
};

TEST_F(DetectSVsRun, HeaderOnlyDataFileGivesAHeaderOnlyVcf) {
    const std::string out = dir + "/sv.vcf.gz";
    detect(indexed("data.vcf", ""), out);
    int st = 0;
    const std::string view = run("bcftools view " + out + " 2>&1 | grep -v '^##'", &st);
    // TUMOR comes before NORMAL here, although detect passes the sample names in the opposite
    // order.
    EXPECT_EQ(view, "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n");
    // Without records tabix lists no contigs, so the exit status is the only text.
    EXPECT_EQ(run("tabix -l " + out + " 2>&1; echo $?"), "0\n");
    const auto left = leftovers();
    EXPECT_EQ(left.size(), 2u) << left.size();  // the output and its index
}

TEST_F(DetectSVsRun, JunctionIsWrittenAndSorted) {
    std::mt19937 rng(3);
    // The breakpoint lies between offsets 59 and 60: x is the chr2 side and y the chr1 side. Each
    // row's alt equals the other row's ref, which ties the two clips into one junction.
    const std::string x = randomBases(rng, 60), y = randomBases(rng, 60), read = x + y;
    // A trailing clip on chr2 and a leading clip on chr1 that continue into each other.
    const std::string data = indexed("data.vcf", dataLine("chr1", 5000, 'L', read.substr(60, 40), read.substr(20, 40)) +
                                                     dataLine("chr2", 1001, 'R', read.substr(20, 40), read.substr(60, 40)));
    const std::string out = dir + "/sv.vcf.gz";
    detect(data, out);
    int st = 0;
    // The order of redirections matters: stderr goes to the pipe first, then stdout is dropped, so
    // only messages are captured.
    const std::string errors = run("bcftools view " + out + " 2>&1 >/dev/null", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(errors, "");
    const std::string body = run("bcftools query -f '%CHROM %POS %ALT %FILTER\\n' " + out);
    // The first pass's anchored base next to each breakpoint is the REF without a reference.
    const std::string expected = "chr1 5000 ]chr2:1000]" + read.substr(60, 1) + " PASS\nchr2 1000 " +
                                 read.substr(59, 1) + "[chr1:5000[ PASS\n";
    // The chr2 row was given at 1001 but its breakend is reported at 1000, with base 59 as REF;
    // chr1 stays at 5000 with base 60. Each ALT names the other's position.
    EXPECT_EQ(body, expected);
}

TEST_F(DetectSVsRun, MisspeltSvTypeIsAnError) {
    param.sv_type = "DLE";
    const std::string out = dir + "/sv.vcf.gz";
    const std::string e = testsupport::errorOf([&] { detect(indexed("data.vcf", ""), out); });
    // The prefix is the first argument that detect hands to DetectSVs.
    EXPECT_EQ(e, "_RiftStages: unrecognized SV type: DLE");
    EXPECT_TRUE(leftovers().empty());
}

// A file size limit below what the unsorted text needs: the run fails naming the file and leaves
// no output and no temporary file. Run in a child, whose limit does not reach the test.
TEST_F(DetectSVsRun, WriteFailureLeavesNothingBehind) {
    const std::string data = indexed("data.vcf", "");
    const std::string mates = indexed("mates.vcf", "");
    const std::string out = dir + "/sv.vcf.gz";
    // Placed outside dir so that leftovers() does not count it.
    const std::string message = dir + "/../detect_svs_message_" + std::to_string(::getpid());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exceeding the limit raises SIGXFSZ, which would kill the child; when ignored, the write
        // fails with an error that can be reported.
        std::signal(SIGXFSZ, SIG_IGN);
        FILE* m = std::fopen(message.c_str(), "w");
        // The limit also binds the small mates file that detect writes again, whose plain text is
        // 126 bytes and so still fits.
        rlimit limit{200, 200};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int status = 0;
        try {
            detect(data, out);
        } catch (const std::exception& e) {
            // Cut to 150 characters because this file falls under the same 200-byte limit.
            std::fprintf(m, "%.150s", e.what());
            status = 3;
        }
        // _exit does not flush stdio buffers, so the message must be closed first; it also keeps
        // the child from running the fixture's TearDown on the shared directory.
        std::fclose(m);
        ::_exit(status);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 3 means that detect threw; 0 would mean that it returned despite the limit.
    EXPECT_EQ(WEXITSTATUS(status), 3);
    const std::string text = testsupport::readFile(message);
    std::filesystem::remove(message);
    EXPECT_NE(text.find(".unsorted"), std::string::npos) << text;
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

}  // namespace
