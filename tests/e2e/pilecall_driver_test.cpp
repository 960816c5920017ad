// dataset tests: PilecallDriver.*
// Pilecall end to end on the realistic data set (MORVATEL_DATASET):
//   driver -t N -r ref.fa -i sample1.bam --algo Pilecall --var_type both out.vcf.gz
// The output must read cleanly in bcftools (view, norm -c e against the reference), come out the
// same at 1 and 8 threads and with small shards, and find the truth set's SNPs at least about as
// well as bcftools mpileup | bcftools call -mv on the same reads at the same QUAL threshold
// (pilecall_accuracy.sh: both sets normalised, alleles matched by bcftools isec); its indel F1 and
// indel false positives stay within bounds.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/peer_cache.h"
#include "support/test_files.h"

using testsupport::dataSetPresent;
using testsupport::run;
using testsupport::splitLines;
using testsupport::TempDir;
using testsupport::toolPresent;

namespace {

class PilecallDriver : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* t : {"bcftools", "tabix", "samtools"}) ASSERT_TRUE(toolPresent(t));
        ASSERT_TRUE(dataSetPresent(&ds));
        ref = ds + "/ref.fa";
        bam = ds + "/sample1.bam";
    }

    // Runs the caller; returns the exit status (driver messages in dir/name.err).
    int call(const std::string& name, const std::string& driverOpts, const std::string& opts) {
        int st = 0;
        run(std::string(MORVATEL_DRIVER) + " " + driverOpts + " -r " + ref + " -i " + bam + " --algo Pilecall " + opts +
                " " + dir / name + " 2>" + dir / (name + ".err"),
            &st);
        return st;
    }

    // The records and every header line except the command line (which names the thread count
    // and the date).
    std::string body(const std::string& name) {
        return run("zcat " + dir / name + " | grep -v '^##MorvatelCommandLine'");
    }

    // "snp TP FP FN F1" and "indel ..." lines of pilecall_accuracy.sh, by kind.
    std::map<std::string, std::vector<double>> accuracy(const std::string& calls, const std::string& work) {
        const std::string script = std::string(MORVATEL_TEST_DATA) + "/../e2e/pilecall_accuracy.sh";
        int st = 0;
        const std::string out = run("bash " + script + " " + ref + " " + ds + "/truth.vcf.gz " + calls + " " + work, &st);
        EXPECT_EQ(st, 0) << out;
        std::map<std::string, std::vector<double>> m;
        for (const std::string& l : splitLines(out)) {
            std::stringstream ss(l);
            std::string kind;
            ss >> kind;
            for (double v; ss >> v;) m[kind].push_back(v);
        }
        return m;
    }

    std::string ds, ref, bam;
    TempDir dir{"pilecall_e2e"};
};

TEST_F(PilecallDriver, ValidOutputSameAtAnyThreadCountAndSnpsAsGoodAsBcftools) {
    ASSERT_EQ(call("t8.vcf.gz", "-t 8", "--var_type both"), 0) << testsupport::readFile(dir / "t8.vcf.gz.err");
    ASSERT_EQ(call("t1.vcf.gz", "-t 1", "--var_type both"), 0);
    ASSERT_EQ(call("small.vcf.gz", "-t 3 --traverse_param 20000/1000", "--var_type both"), 0);
    const std::string t8 = body("t8.vcf.gz");
    EXPECT_EQ(t8, body("t1.vcf.gz"));
    EXPECT_EQ(t8, body("small.vcf.gz"));
    int st = 0;
    run("bcftools view " + dir / "t8.vcf.gz" + " >/dev/null", &st);
    EXPECT_EQ(st, 0);
    const std::string norm = run("bcftools norm -c e -f " + ref + " " + dir / "t8.vcf.gz" + " -Ou -o /dev/null 2>&1", &st);
    EXPECT_EQ(st, 0) << norm;
    EXPECT_EQ(norm.find("REF"), std::string::npos) << norm;
    // The index the driver wrote lets bcftools read a region.
    const std::string firstContig = run("head -1 " + ref + ".fai | cut -f1");
    run("bcftools view -H -r " + firstContig.substr(0, firstContig.size() - 1) + " " + dir / "t8.vcf.gz >/dev/null", &st);
    EXPECT_EQ(st, 0);

    testsupport::runPeer({"bcftools mpileup -f " + ref + " " + bam + " 2>/dev/null | bcftools call -mv -Oz -o " +
                              dir / "bcf.vcf.gz" + " 2>/dev/null",
                          {dir / "bcf.vcf.gz"}, {}, {}},
                         &st);
    ASSERT_EQ(st, 0);
    // bcftools call -mv writes every variant site whatever its QUAL, Pilecall those of QUAL 30 or
    // more (its default call and emit confidence): the SNPs are compared at that same threshold.
    // Both figures are printed; at low coverage the unfiltered bcftools set finds more SNPs.
    run("bcftools view -i 'QUAL>=30' " + dir / "bcf.vcf.gz" + " -Oz -o " + dir / "bcf30.vcf.gz", &st);
    ASSERT_EQ(st, 0);
    auto ours = accuracy(dir / "t8.vcf.gz", dir / "acc");
    auto theirs = accuracy(dir / "bcf.vcf.gz", dir / "bacc");
    auto theirs30 = accuracy(dir / "bcf30.vcf.gz", dir / "bacc30");
    for (auto* m : {&ours, &theirs, &theirs30}) {
        ASSERT_EQ((*m)["snp"].size(), 4u);
        ASSERT_EQ((*m)["indel"].size(), 4u);
    }
    std::printf("Pilecall SNP F1 %.2f, indel F1 %.2f; bcftools call -mv SNP F1 %.2f, indel F1 %.2f; "
                "at QUAL >= 30 SNP F1 %.2f, indel F1 %.2f\n",
                ours["snp"][3], ours["indel"][3], theirs["snp"][3], theirs["indel"][3], theirs30["snp"][3],
                theirs30["indel"][3]);
    EXPECT_GE(ours["snp"][3], theirs30["snp"][3] - 1.0);
    // The pileup caller calls indels only where the pileup alone shows them, so at this depth it
    // finds far fewer than bcftools (F1 about a quarter of theirs); the bound keeps that from
    // getting worse, and its indel calls stay nearly all true.
    EXPECT_GE(ours["indel"][3], 12.0);
    EXPECT_LE(ours["indel"][1], ours["indel"][0] / 10);
}

TEST_F(PilecallDriver, EmitModeAllWritesEveryNonNPosition) {
    const std::string contig = splitLines(run("head -1 " + ref + ".fai | cut -f1")).at(0);
    const std::string interval = contig + ":2001-4000";
    ASSERT_EQ(call("all.vcf.gz", "-t 4 --interval " + interval, "--emit_mode all"), 0)
        << testsupport::readFile(dir / "all.vcf.gz.err");
    const std::string bases = run("samtools faidx " + ref + " " + interval + " | tail -n +2 | tr -d '\\nNn' | wc -c");
    EXPECT_EQ(run("bcftools view -H " + dir / "all.vcf.gz | wc -l"), bases);
    // One record per position, in order.
    const auto pos = splitLines(run("bcftools query -f '%POS\\n' " + dir / "all.vcf.gz | uniq | wc -l"));
    EXPECT_EQ(pos.at(0) + "\n", bases);
}

TEST_F(PilecallDriver, GivenTruthInEmitModeAllWritesEveryPassingTruthSnp) {
    ASSERT_EQ(call("given.vcf.gz", "-t 8", "--given " + ds + "/truth.vcf.gz --emit_mode all"), 0)
        << testsupport::readFile(dir / "given.vcf.gz.err");
    const std::string truthSnps = run("bcftools view -H -v snps -f PASS,. " + ds +
                                      "/truth.vcf.gz | cut -f1,2 | sort -u");
    const std::string written = run("bcftools view -H " + dir / "given.vcf.gz | cut -f1,2 | sort -u");
    std::set<std::string> have;
    for (const std::string& l : splitLines(written)) have.insert(l);
    int missing = 0;
    for (const std::string& l : splitLines(truthSnps)) missing += !have.count(l);
    EXPECT_EQ(missing, 0);
    EXPECT_FALSE(truthSnps.empty());
}

}  // namespace
