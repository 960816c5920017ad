// Purityprobe's site pileups on a hand-made fixture: mates of a short insert clipped, deletions
// over a site showing no base.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

using testsupport::run;

TEST(PurityprobePileup, MateClippingAndDeletions) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    ASSERT_TRUE(testsupport::toolPresent("tabix"));
    testsupport::TempDir d("purity_pileup");
    testsupport::writeFile(d / "ref.fa", ">c1\n" + std::string(2000, 'A') + "\n");
    const std::string g100(100, 'G'), q100(100, 'I');
    // r1: forward, insert size 80, mate on the reverse strand: nothing at or past 1000 + 80.
    // r3: unpaired, 10M2D90M: the deletion lies over the site at 1051 (1-based).
    const std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:2000\n@RG\tID:rg1\tSM:s1\n"
                            "r1\t33\tc1\t1001\t60\t100M\t=\t1050\t80\t" + g100 + "\t" + q100 + "\tRG:Z:rg1\n"
                            "r3\t0\tc1\t1041\t60\t10M2D90M\t*\t0\t0\t" + g100 + "\t" + q100 + "\tRG:Z:rg1\n";
    testsupport::writeFile(d / "in.sam", sam);
    std::string vcfHead = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=2000>\n";
    std::string pop = vcfHead + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    std::string gt = vcfHead + "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n";
    for (int pos : {1001, 1051, 1080, 1081, 1091}) {
        pop += "c1\t" + std::to_string(pos) + "\t.\tA\tG\t.\tPASS\tCEU={G=0.02,A=0.98}\n";
        gt += "c1\t" + std::to_string(pos) + "\t.\tA\tG\t.\tPASS\t.\tGT\t1/1\n";
    }
    testsupport::writeFile(d / "pop.vcf", pop);
    testsupport::writeFile(d / "gt.vcf", gt);
    int st = -1;
    const std::string prep = run("cd " + d.path() + " && samtools faidx ref.fa && samtools view -b -o in.bam in.sam && "
                                 "samtools index in.bam && bgzip pop.vcf && tabix -p vcf pop.vcf.gz && bgzip gt.vcf && "
                                 "tabix -p vcf gt.vcf.gz 2>&1",
                                 &st);
    ASSERT_EQ(st, 0) << prep;
    const std::string err = run(std::string(MORVATEL_DRIVER) + " -t 2 -r " + d / "ref.fa" + " -i " + d / "in.bam" +
                                    " --algo Purityprobe --min_basecount 0 --pop_vcf " + d / "pop.vcf.gz" +
                                    " --genotype_vcf " + d / "gt.vcf.gz" + " --base_report " + d / "br.txt " +
                                    d / "out.txt 2>&1",
                                &st);
    ASSERT_EQ(st, 0) << err;
    // position and G count of every line.
    const std::string got = run("tail -n +2 " + d / "br.txt" + " | cut -f 3,14");
    EXPECT_EQ(got,
              "1001\t1\n"   // r1
              "1051\t1\n"   // r1; r3 has its deletion here
              "1080\t2\n"   // r1's last kept base (0-based 1079 < 1000 + 80), and r3
              "1081\t1\n"   // r3 only: r1 is clipped
              "1091\t1\n");  // r3 only
}

}  // namespace
