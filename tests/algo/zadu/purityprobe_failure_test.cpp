// Purityprobe runs that end without an estimate, or on a damaged population entry, on a small
// fixture: the table and the base report of an earlier run stay as they were, nothing is left
// beside them, and a damaged entry is named.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_files.h"

namespace {

using testsupport::readFile;
using testsupport::run;
using testsupport::writeFile;

const std::string kRef = std::string(MORVATEL_TEST_DATA) + "/ref.fa";

// Each test gets its own folder with a small indexed BAM. vcf() reads refBase and altBase, so it
// can only be used once SetUp has filled them.
class PurityprobeFailure : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::toolPresent("samtools"));
        ASSERT_TRUE(testsupport::toolPresent("bgzip"));
        ASSERT_TRUE(testsupport::toolPresent("tabix"));
        // Twenty reads of chrB:101-150 of one sample; the site is chrB:120.
        std::string seq = run("samtools faidx " + kRef + " chrB:101-150 | tail -n +2 | tr -d '\\n'");
        // The reads below are written with 50M and fifty qualities, so a sequence of another
        // length would make invalid SAM records.
        ASSERT_EQ(seq.size(), 50u);
        // Offset 19 from position 101 is position 120, the site.
        refBase = seq.substr(19, 1);
        // The reads copy the reference, so all twenty show refBase at the site, while the records
        // name altBase as the alternate allele.
        altBase = refBase == "A" ? "G" : "A";
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:250\n@SQ\tSN:chrB\tLN:1000\n@SQ\tSN:chrC\tLN:13\n"
                          "@RG\tID:g\tSM:s1\n";
        for (int i = 0; i < 20; ++i)
            sam += "r" + std::to_string(i) + "\t0\tchrB\t101\t60\t50M\t*\t0\t0\t" + seq + "\t" + std::string(50, 'I') +
                   "\tRG:Z:g\n";
        writeFile(dir / "in.sam", sam);
        int st = 0;
        // The slash binds tighter than the plus, so the blank at the end of a quoted file name
        // becomes the separator between two arguments of the command.
        run("samtools view -b -o " + dir / "in.bam " + dir / "in.sam && samtools index " + dir / "in.bam", &st);
        ASSERT_EQ(st, 0);
    }

    // The site's record with info and gt; a header alone for an empty info.
    std::string vcf(const std::string& name, const std::string& info, const std::string& gt) {
        std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=250>\n##contig=<ID=chrB,length=1000>\n"
                           "##contig=<ID=chrC,length=13>\n##FORMAT=<ID=GT,Number=1,Type=String,Description=\"GT\">\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n";
        // An empty info drops the record and gt with it, so a genotype file that needs no info
        // passes "." instead.
        if (!info.empty())
            text += "chrB\t120\t.\t" + refBase + "\t" + altBase + "\t50\tPASS\t" + info + "\tGT\t" + gt + "\n";
        writeFile(dir / name, text);
        // bgzip replaces the plain file by name.gz, which is the path returned, and tabix puts the
        // index beside it. A name used twice in one test would overwrite the earlier file.
        run("bgzip -f " + dir / name + " && tabix -f -p vcf " + dir / name + ".gz");
        return dir / name + ".gz";
    }

    testsupport::TempDir dir{"purity_fail"};
    std::string refBase, altBase;
};

TEST_F(PurityprobeFailure, FailedRunsLeaveEarlierOutputsAsTheyWere) {
    const std::string freq = "{" + altBase + "=0.2," + refBase + "=0.8}";
    // The files are made while this array is filled, before the first run, so later rows can name
    // ceu.vcf.gz and g1.vcf.gz by path. The negative frequency row has -0.3 and 1.3, which still
    // add up to 1, so a check of the sum alone would let it through. Each status belongs to its
    // way of ending: 1 for no population site or an empty file, 2 for no hom-var site, 4 for no
    // fitted category, 255 for a malformed entry.
    struct Case {
        const char* what;
        std::string pop, genotype;
        int status;
        std::string message;
    } cases[] = {
        {"no site of the population", vcf("yri.vcf", "YRI=" + freq, "1/1"), vcf("g1.vcf", ".", "1/1"), 1,
         "no valid site having variant for population CEU"},
        {"no hom-var genotype", vcf("ceu.vcf", "CEU=" + freq, "1/1"), vcf("g2.vcf", ".", "0/1"), 2,
         "no valid hom variant site from genotype vcf"},
        {"no category fitted", dir / "ceu.vcf.gz", dir / "g1.vcf.gz", 4, "is smaller than 500 for category META"},
        {"a negative frequency", vcf("neg.vcf", "CEU={" + altBase + "=-0.3," + refBase + "=1.3}", "1/1"),
         vcf("g3.vcf", ".", "1/1"), 255,
         "population VCF " + dir / "neg.vcf.gz" + ", record at chrB:120: malformed population field CEU={"},
        {"an entry without its '}'", vcf("open.vcf", "CEU={" + altBase + "=0.2," + refBase + "=0.8;DP=3", "1/1"),
         vcf("g4.vcf", ".", "1/1"), 255, "no closing '}'"},
        // Files without records are refused before the pass, as errors rather than warnings.
        {"a population file without records", vcf("nopop.vcf", "", ""), dir / "g1.vcf.gz", 1,
         "Purityprobe: the population vcf " + dir / "nopop.vcf.gz" + " holds no records"},
        {"a genotype file without records", dir / "ceu.vcf.gz", vcf("nogt.vcf", "", ""), 1,
         "Purityprobe: the genotype vcf " + dir / "nogt.vcf.gz" + " holds no records"},
    };
    for (const Case& c : cases) {
        // Written anew for each case, so that a run which damages a file is blamed on its own case
        // and not on the next.
        writeFile(dir / "out.txt", "earlier table\n");
        writeFile(dir / "base.txt", "earlier report\n");
        int st = 0;
        // Standard error is pointed at the captured output before standard output is thrown away,
        // so err holds the messages alone. The other order would lose both.
        const std::string err = run(std::string(MORVATEL_DRIVER) + " -r " + kRef + " -i " + dir / "in.bam" +
                                        " --algo Purityprobe --pop_vcf " + c.pop + " --genotype_vcf " + c.genotype +
                                        " --base_report " + dir / "base.txt " + dir / "out.txt 2>&1 >/dev/null",
                                    &st);
        EXPECT_EQ(st, c.status) << c.what << "\n" << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << "\n" << err;
        if (c.message.find(" holds no records") != std::string::npos) {
            EXPECT_EQ(err.find("WARN"), std::string::npos) << c.what << "\n" << err;
        }
        EXPECT_EQ(readFile(dir / "out.txt"), "earlier table\n") << c.what;
        EXPECT_EQ(readFile(dir / "base.txt"), "earlier report\n") << c.what;
        // The whole folder is searched, since a temporary file could be left beside either output.
        // The full path is matched, so the folder's own name must not contain the marker.
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().string().find(".tmp_"), std::string::npos) << c.what << ": " << e.path();
    }
    // The same run with enough bases asked for publishes both files.
    int st = 0;
    // Same inputs as the case with no category fitted, where the twenty bases at the one site fall
    // short of the default 500. Only --min_basecount 1 is new, so the failure there came from that
    // limit and not from the files. Both outputs still hold the earlier text from the last round
    // of the loop.
    const std::string err = run(std::string(MORVATEL_DRIVER) + " -r " + kRef + " -i " + dir / "in.bam" +
                                    " --algo Purityprobe --pop_vcf " + dir / "ceu.vcf.gz --genotype_vcf " +
                                    dir / "g1.vcf.gz --min_basecount 1 --base_report " + dir / "base.txt " + dir / "out.txt 2>&1 >/dev/null",
                                &st);
    EXPECT_EQ(st, 0) << err;
    EXPECT_NE(readFile(dir / "out.txt"), "earlier table\n") << st << "\n" << err;
    EXPECT_NE(readFile(dir / "base.txt"), "earlier report\n") << st << "\n" << err;
}

}  // namespace
