// Purityprobe alone in a run turns down, before they become reads, the records whose aligned
// extent holds no selected site; beside another algo it reads every record. Both runs of a
// hand-made fixture must give the same base report and table, at several window and shard sizes,
// and the counts at the sites are also checked against what each read shows there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

using testsupport::run;

class PurityprobeSieve : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(testsupport::toolPresent("samtools"));
        ASSERT_TRUE(testsupport::toolPresent("tabix"));
        dir = new testsupport::TempDir("purity_sieve");
        const testsupport::TempDir& d = *dir;
        testsupport::writeFile(d / "ref.fa", ">c1\n" + std::string(3000, 'A') + "\n>c2\n" + std::string(3000, 'A') + "\n");
        auto g = [](int n) { return std::string(n, 'G'); };
        auto q = [](int n) { return std::string(n, 'I'); };
        auto rec = [&](const std::string& name, int flag, int pos, int mapq, const std::string& cigar, int length,
                       const std::string& mate = "*\t0\t0") {
            return name + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos) + "\t" + std::to_string(mapq) +
                   "\t" + cigar + "\t" + mate + "\t" + g(length) + "\t" + q(length) + "\tRG:Z:rg1\n";
        };
        // Sites (1-based): 1001, 1051, 1080, 1500, 2001; c2 has a population site that is not hom-var.
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:3000\n@SQ\tSN:c2\tLN:3000\n@RG\tID:rg1\tSM:s1\n";
        sam += rec("before", 0, 901, 60, "100M", 100);         // ends just before 1001
        sam += rec("endsAt", 0, 902, 60, "100M", 100);         // its last base is 1001
        sam += rec("startsAt", 0, 1001, 60, "50M", 50);        // starts at 1001, ends just before 1051
        sam += rec("after", 0, 1002, 60, "49M", 49);           // from just after 1001 to just before 1051
        sam += rec("delThrough", 0, 1041, 60, "10M2D90M", 100);  // a deletion over 1051, a base at 1080
        sam += rec("delOnly", 0, 1046, 60, "5M2D20M", 25);     // reaches 1051 only by its deletion
        sam += rec("clipBefore", 0, 1081, 60, "20S80M", 100);  // its clip would lie over 1080
        sam += rec("clipAfter", 0, 1420, 60, "80M20S", 100);   // its clip would lie over 1500
        sam += rec("mate", 99, 1450, 60, "100M", 100, "=\t1480\t80");  // mates of a short insert over 1500
        sam += rec("dup", 1024, 1460, 60, "100M", 100);
        sam += rec("secondary", 256, 1465, 60, "100M", 100);
        sam += rec("qcfail", 512, 1470, 60, "100M", 100);
        sam += rec("lowMapq", 0, 1475, 10, "100M", 100);
        sam += rec("mate", 147, 1480, 60, "100M", 100, "=\t1450\t-80");
        sam += rec("dupNoSite", 1024, 1700, 60, "100M", 100);  // alone in its window, masked
        sam += rec("spansWindows", 0, 1951, 60, "100M", 100);  // loaded a window (and shard) before 2001
        sam += rec("noSite", 0, 2500, 60, "100M", 100);
        for (int k = 0; k < 3; ++k) sam += "c2r" + std::to_string(k) + "\t0\tc2\t" + std::to_string(101 + k) +
                                           "\t60\t100M\t*\t0\t0\t" + g(100) + "\t" + q(100) + "\tRG:Z:rg1\n";
        testsupport::writeFile(d / "in.sam", sam);
        const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n##contig=<ID=c2,length=3000>\n";
        std::string pop = head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        std::string gt = head + "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n";
        for (int pos : {1001, 1051, 1080, 1500, 2001}) {
            pop += "c1\t" + std::to_string(pos) + "\t.\tA\tG\t.\tPASS\tCEU={G=0.02,A=0.98}\n";
            gt += "c1\t" + std::to_string(pos) + "\t.\tA\tG\t.\tPASS\t.\tGT\t1/1\n";
        }
        pop += "c2\t150\t.\tA\tG\t.\tPASS\tCEU={G=0.02,A=0.98}\n";
        gt += "c2\t150\t.\tA\tG\t.\tPASS\t.\tGT\t0/1\n";
        testsupport::writeFile(d / "pop.vcf", pop);
        testsupport::writeFile(d / "gt.vcf", gt);
        int st = -1;
        const std::string prep = run("cd " + d.path() + " && samtools faidx ref.fa && samtools view -b -o in.bam in.sam && "
                                     "samtools index in.bam && bgzip pop.vcf && tabix -p vcf pop.vcf.gz && "
                                     "bgzip gt.vcf && tabix -p vcf gt.vcf.gz 2>&1",
                                     &st);
        ASSERT_EQ(st, 0) << prep;
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    // Runs Purityprobe (with a second algo beside it when `beside`, so that every record is read);
    // the base report and table, or the exit status as text.
    static std::string probe(const std::string& name, const std::string& extra, bool beside, int* status) {
        const testsupport::TempDir& d = *dir;
        const std::string cmd = std::string(MORVATEL_DRIVER) + " -r " + d / "ref.fa" + " -i " + d / "in.bam" + " " +
                                extra + " --algo Purityprobe --min_basecount 0 --pop_vcf " + d / "pop.vcf.gz" +
                                " --genotype_vcf " + d / "gt.vcf.gz" + " --base_report " + d / (name + ".br") + " " +
                                d / (name + ".txt") +
                                (beside ? " --algo _ReadStat " + d / (name + ".stat") : std::string()) +
                                " >/dev/null 2>" + d / (name + ".log");
        *status = -1;
        run(cmd, status);
        return testsupport::readFile(d / (name + ".br")) + testsupport::readFile(d / (name + ".txt"));
    }

    static testsupport::TempDir* dir;
};

testsupport::TempDir* PurityprobeSieve::dir = nullptr;

TEST_F(PurityprobeSieve, SameCountsAsReadingEveryRecord) {
    int st = -1;
    const std::string full = probe("full", "-t 1", true, &st);
    ASSERT_EQ(st, 0) << testsupport::readFile(*dir / "full.log");
    // The counts at each site, against what the fixture's reads show there (G counts in column 14):
    // 1001 endsAt, startsAt; 1051 no line (two deletions, no base); 1080 delThrough; 1500 both
    // mates (the reverse one is cut at its mate's start, before the site), not dup, secondary,
    // qcfail or lowMapq; 2001 spansWindows.
    EXPECT_EQ(run("tail -n +2 " + *dir / "full.br" + " | cut -f 3,14"),
              "1001\t2\n"
              "1080\t1\n"
              "1500\t2\n"
              "2001\t1\n");
    // Windows and shards of several sizes: reads loaded in one window or shard for the next.
    for (const char* extra : {"-t 1", "-t 1 --traverse_param 1000/100", "-t 1 --traverse_param 1000/1",
                                     "-t 3 --traverse_param 500/50", "-t 1 --traverse_param 1951/1000"}) {
        SCOPED_TRACE(extra);
        EXPECT_EQ(probe("sieved", extra, false, &st), full);
        EXPECT_EQ(st, 0) << testsupport::readFile(*dir / "sieved.log");
    }
}

// A window whose reads the sieve turned down still counts its population sites: on c2 alone the
// run ends with status 2 (population sites, none hom-var), as when every record is read, not 1.
TEST_F(PurityprobeSieve, TurnedDownReadsStillMakeAWindowWithReads) {
    int full = -1, sieved = -1;
    probe("c2full", "-t 1 --interval c2:1-3000", true, &full);
    probe("c2sieved", "-t 1 --interval c2:1-3000", false, &sieved);
    EXPECT_EQ(full, 2) << testsupport::readFile(*dir / "c2full.log");
    EXPECT_EQ(sieved, 2) << testsupport::readFile(*dir / "c2sieved.log");
}

}  // namespace
