// Duoweft2 on a tumour/normal pair small enough to read whole: two somatic SNVs 20 bases apart
// (one active region) and a third 1,500 bases away, in unpaired reads made from the test
// reference. The samples are named "A" and "B" both ways round: the columns follow the names'
// byte order whichever is the tumour, and each column carries its own sample's values; the
// records of one region count each other (ECNT).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reference/fa_handle.h"
#include "support/test_files.h"

namespace duoweft2pair {

using testsupport::run;

const std::string kDriver = MORVATEL_DRIVER;
const std::string kRef = std::string(MORVATEL_TEST_DATA) + "/bam/ref.fa";

// 0-based positions of the somatic SNVs on chrA.
constexpr Locus kNear1 = 20000, kNear2 = 20020, kAlone = 21500;

char otherBase(char b) { return b == 'A' ? 'G' : 'A'; }

// Unpaired 100-base reads every 3 bases over [site - 150, site + 170); in the tumour every other
// read carries the somatic bases of the region.
void addReads(std::ofstream& sam, FAHandle& fa, Locus from, Locus to, const std::vector<Locus>& snvs, bool tumour,
              const std::string& rg) {
    std::string ref(to - from, 'N');
    ASSERT_EQ(fa.fetch("chrA", from, to, ref.data()), (int)(to - from));
    int n = 0;
    for (Locus s = from; s + 100 <= to; s += 3, ++n) {
        std::string seq = ref.substr(s - from, 100);
        const bool alt = tumour && n % 2 == 0;
        if (alt)
            for (Locus v : snvs)
                if (v >= s && v < s + 100) seq[v - s] = otherBase(seq[v - s]);
        sam << rg << "_" << s << "\t" << (n % 4 < 2 ? 0 : 16) << "\tchrA\t" << s + 1 << "\t60\t100M\t*\t0\t0\t" << seq
            << "\t" << std::string(100, '?') << "\tRG:Z:" << rg << "\n";
    }
}

// A sorted, indexed BAM of one sample (SM `sm`), tumour or normal.
std::string makeBam(const std::string& dir, const std::string& sm, bool tumour) {
    const std::string base = dir + "/" + (tumour ? "t" : "n") + sm;
    {
        FAHandle fa(kRef.c_str());
        std::ofstream sam(base + ".sam");
        sam << "@HD\tVN:1.6\tSO:unsorted\n";
        for (const std::string& line : testsupport::splitLines(run("cut -f1,2 " + kRef + ".fai"))) {
            const std::vector<std::string> f = testsupport::split(line, '\t');
            sam << "@SQ\tSN:" << f[0] << "\tLN:" << f[1] << "\n";
        }
        const std::string rg = std::string(tumour ? "t" : "n") + sm;
        sam << "@RG\tID:" << rg << "\tSM:" << sm << "\tPL:ILLUMINA\n";
        addReads(sam, fa, kNear1 - 150, kNear2 + 150, {kNear1, kNear2}, tumour, rg);
        addReads(sam, fa, kAlone - 150, kAlone + 170, {kAlone}, tumour, rg);
    }
    int st = 0;
    const std::string out = run("samtools sort -o " + base + ".bam " + base + ".sam 2>&1 && samtools index " + base +
                                    ".bam 2>&1",
                                &st);
    EXPECT_EQ(st, 0) << out;
    return base + ".bam";
}

class Duoweft2Pair : public ::testing::Test {
protected:
    // tumourFirst: the tumour is "A" (and so the first column); else the normal is.
    static std::string vcf(bool tumourFirst) { return dir->path() + (tumourFirst ? "/ta.vcf.gz" : "/na.vcf.gz"); }

    static void SetUpTestSuite() {
        dir = std::make_unique<testsupport::TempDir>("duoweft2_pair");
        for (bool tumourFirst : {true, false}) {
            const std::string tumourSm = tumourFirst ? "A" : "B", normalSm = tumourFirst ? "B" : "A";
            const std::string t = makeBam(dir->path(), tumourSm, true), n = makeBam(dir->path(), normalSm, false);
            int st = 0;
            const std::string err = run(kDriver + " -t 2 -r " + kRef + " -i " + t + " -i " + n +
                                            " --algo Duoweft2 --tumor_sample " + tumourSm + " --normal_sample " +
                                            normalSm + " " + vcf(tumourFirst) + " 2>&1 >/dev/null",
                                        &st);
            status[tumourFirst] = st;
            errors[tumourFirst] = err;
        }
    }
    static void TearDownTestSuite() { dir.reset(); }

    void SetUp() override {
        for (const char* tool : {"samtools", "bcftools"}) ASSERT_TRUE(testsupport::toolPresent(tool));
        for (bool tumourFirst : {true, false}) ASSERT_EQ(status[tumourFirst], 0) << errors[tumourFirst];
    }

    static std::unique_ptr<testsupport::TempDir> dir;
    static int status[2];
    static std::string errors[2];
};

std::unique_ptr<testsupport::TempDir> Duoweft2Pair::dir;
int Duoweft2Pair::status[2];
std::string Duoweft2Pair::errors[2];

}  // namespace duoweft2pair

using namespace duoweft2pair;

TEST_F(Duoweft2Pair, ColumnsInNameOrderEachWithItsOwnSample) {
    for (bool tumourFirst : {true, false}) {
        SCOPED_TRACE(tumourFirst ? "tumour A, normal B" : "normal A, tumour B");
        const std::string v = vcf(tumourFirst);
        EXPECT_EQ(run("bcftools view " + v + " 2>&1 >/dev/null"), "");
        EXPECT_EQ(run("bcftools query -l " + v), "A\nB\n");
        EXPECT_EQ(run("bcftools view -h " + v + " | grep -E '^##(tumor|normal)_sample='"),
                  tumourFirst ? "##tumor_sample=A\n##normal_sample=B\n" : "##tumor_sample=B\n##normal_sample=A\n");
        // The tumour's column has the somatic genotype and about half its reads on the ALT; the
        // normal's none.
        const std::string gt = run("bcftools query -f '[%GT,]\\n' " + v + " | sort -u");
        EXPECT_EQ(gt, tumourFirst ? "0/1,0/0,\n" : "0/0,0/1,\n");
        const std::string tumourSm = tumourFirst ? "A" : "B", normalSm = tumourFirst ? "B" : "A";
        for (const std::string& af : testsupport::splitLines(run("bcftools query -s " + tumourSm + " -f '[%AF]\\n' " + v))) {
            EXPECT_GT(std::stod(af), 0.35) << af;
            EXPECT_LT(std::stod(af), 0.65) << af;
        }
        for (const std::string& af : testsupport::splitLines(run("bcftools query -s " + normalSm + " -f '[%AF]\\n' " + v)))
            EXPECT_LT(std::stod(af), 0.05) << af;
    }
}

TEST_F(Duoweft2Pair, RecordsOfOneRegionCountEachOther) {
    const std::string want = std::to_string(kNear1 + 1) + "\t2\n" + std::to_string(kNear2 + 1) + "\t2\n" +
                             std::to_string(kAlone + 1) + "\t1\n";
    for (bool tumourFirst : {true, false})
        EXPECT_EQ(run("bcftools query -f '%POS\\t%INFO/ECNT\\n' " + vcf(tumourFirst)), want) << tumourFirst;
}
