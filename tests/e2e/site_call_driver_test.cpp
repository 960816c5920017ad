// dataset tests: SiteCallDriver.*
// The variant-calling framework end to end through the hidden _SiteCall algo:
//   driver -t N -r ref.fa -i a.bam -i b.bam --algo _SiteCall [--read_records] [--dbsnp DB]
//          --vcf SITES out.vcf.gz
// The data set (MORVATEL_DATASET) is split into two samples (reads by name, mates kept together,
// each half with a read group of its own); SITES are bcftools mpileup | call -mv on those two
// BAMs and the dbSNP file is the truth set with IDs from bcftools annotate --set-id. Every output
// is read back with bcftools (view, norm -c e, +fill-tags) and, in pileup mode, recounted with
// pysam (site_call_check.py: DP, AD, MQ, MQ0, bi-allelic QUAL by brute force, ID and DB).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "driver/driver_process.h"
#include "support/peer_cache.h"
#include "support/test_files.h"

using testsupport::haveTool;
using testsupport::readFile;
using testsupport::run;
using testsupport::splitLines;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

struct Fixture {
    std::string ds, ref, a, b, sites, dbsnp;
};

std::string dataset() {
    const char* d = std::getenv("MORVATEL_DATASET");
    return d && *d ? d : "";
}

// The split, the sites and the dbSNP file are peer runs over the whole data set (bcftools mpileup of
// both halves alone takes most of a minute): they go through the peer cache, so that the tests of
// this file (each its own process) and the sanitizer flavours make them once.
const Fixture& fixture(const std::string& work) {
    static Fixture f;
    if (!f.sites.empty()) return f;
    f.ds = dataset();
    f.ref = f.ds + "/ref.fa";
    const std::string bam = run("ls " + f.ds + "/*.bam | head -1");
    const std::string in = bam.substr(0, bam.find('\n'));
    f.a = work + "/a.bam";
    f.b = work + "/b.bam";
    int st = 0;
    // Two samples from one data set: pairs whose name ends in an even hex digit, and the rest.
    const std::string even = "'qname =~ \"[02468ace]$\"'";
    testsupport::runPeer({"samtools view -h -e " + even + " " + in + " -o " + work +
                              "/h0.bam && samtools addreplacerg -r " + "'@RG\\tID:rgA\\tSM:sampleA' -m overwrite_all -o " +
                              f.a + " " + work + "/h0.bam && samtools index " + f.a + " && samtools view -h -e '!('" +
                              even + "')' " + in + " -o " + work +
                              "/h1.bam && samtools addreplacerg -r '@RG\\tID:rgB\\tSM:sampleB' -m overwrite_all -o " +
                              f.b + " " + work + "/h1.bam && samtools index " + f.b + " 2>&1",
                          {f.a, f.a + ".bai", f.b, f.b + ".bai"}, {}, {}},
                         &st);
    if (st != 0) return f;
    f.sites = work + "/sites.vcf.gz";
    testsupport::runPeer({"bcftools mpileup -a AD,DP -f " + f.ref + " " + f.a + " " + f.b +
                              " 2>/dev/null | bcftools call -mv -Oz -o " + f.sites + " 2>/dev/null && tabix -f " + f.sites,
                          {f.sites, f.sites + ".tbi"}, {}, {}},
                         &st);
    if (st != 0) f.sites.clear();
    f.dbsnp = work + "/dbsnp.vcf.gz";
    testsupport::runPeer({"bcftools annotate --set-id '%CHROM\\_%POS\\_%REF\\_%FIRST_ALT' " + f.ds +
                              "/truth.vcf.gz -Oz -o " + f.dbsnp + " && tabix -f " + f.dbsnp,
                          {f.dbsnp, f.dbsnp + ".tbi"}, {}, {}},
                         &st);
    return f;
}

class SiteCallDriver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dataset().empty())
            << "MORVATEL_DATASET is not set: make a data set with /work/shared/bench/make-dataset.sh and export it";
        for (const char* tool : {"bcftools", "samtools", "tabix", "bgzip", "python3"})
            ASSERT_TRUE(haveTool(tool)) << "missing tool: " << tool;
        static TempDir shared("site_call_fixture");
        fx = &fixture(shared.path());
        ASSERT_FALSE(fx->sites.empty()) << "could not build the two-sample fixture with samtools and bcftools";
    }

    DriverResult call(const std::string& out, int threads, const std::vector<std::string>& extra,
                      bool reads = true, const std::vector<std::string>& driverExtra = {}) {
        std::vector<std::string> args = {"-t", std::to_string(threads), "-r", fx->ref};
        if (reads) args.insert(args.end(), {"-i", fx->a, "-i", fx->b});
        args.insert(args.end(), driverExtra.begin(), driverExtra.end());
        args.insert(args.end(), {"--algo", "_SiteCall", "--vcf", fx->sites});
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out);
        return runDriver(args);
    }

    // What every output must pass: bcftools reads it without a word, no "nan"/"inf" anywhere in
    // the records, REF agrees with the reference, and AN/AC agree with our own genotypes.
    void expectWellFormed(const std::string& out) {
        int st = 0;
        std::string err = run("bcftools view " + out + " 2>&1 >/dev/null", &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(err, "") << "bcftools view complains";
        const std::string body = run("bcftools view -H " + out);
        EXPECT_FALSE(body.empty());
        for (const std::string& l : splitLines(body)) {
            std::string low = l;
            for (char& c : low) c = (char)std::tolower((unsigned char)c);
            ASSERT_EQ(low.find("nan"), std::string::npos) << l;
            ASSERT_EQ(low.find("inf"), std::string::npos) << l;
        }
        err = run("bcftools norm -c e -f " + fx->ref + " -Ou -o /dev/null " + out + " 2>&1", &st);
        EXPECT_EQ(st, 0) << err;
        EXPECT_EQ(err.find("REF_MISMATCH"), std::string::npos) << err;
        const std::string ours = run("bcftools query -f '%AN %AC\\n' " + out);
        const std::string theirs =
            run("bcftools +fill-tags " + out + " -- -t AN,AC 2>/dev/null | bcftools query -f '%AN %AC\\n'");
        EXPECT_EQ(ours, theirs) << "AN/AC differ from bcftools +fill-tags";
    }

    static std::string records(const std::string& vcf) {
        // The command-line header line carries the date and the thread count: compare the rest.
        std::string all = run("bgzip -dc " + vcf + " | grep -v '^##MorvatelCommandLine'");
        return all;
    }

    const Fixture* fx = nullptr;
    TempDir dir{"site_call_driver"};
};

TEST_F(SiteCallDriver, PileupRecordsAgreeWithBcftoolsAndPysam) {
    const std::string out = dir / "pileup.vcf.gz";
    DriverResult r = call(out, 8, {"--dbsnp", fx->dbsnp});
    ASSERT_EQ(r.status, 0) << r.err;
    expectWellFormed(out);
    EXPECT_TRUE(std::ifstream(out + ".tbi").good());
    const std::string script = std::string(MORVATEL_TEST_DATA) + "/../e2e/site_call_check.py";
    // pysam may belong to the system's python3 rather than the first one on PATH.
    int st = 0;
    std::string report =
        run("for p in python3 /usr/bin/python3; do if $p -c 'import pysam' 2>/dev/null; then exec $p " + script + " " +
                out + " " + fx->sites + " " + fx->dbsnp + " " + fx->a + " " + fx->b +
                "; fi; done; echo 'no python3 with pysam found'; exit 3",
            &st);
    EXPECT_EQ(st, 0) << report;
    EXPECT_NE(report.find("mismatches 0"), std::string::npos) << report;
    // dbSNP IDs do appear (the truth set holds most called variants).
    EXPECT_NE(run("bcftools view -H -i 'INFO/DB=1' " + out + " 2>/dev/null | head -1"), "");
}

TEST_F(SiteCallDriver, ReadRecordsGiveTheSameSitesAndCalls) {
    const std::string pileup = dir / "p.vcf.gz", recs = dir / "r.vcf.gz";
    ASSERT_EQ(call(pileup, 8, {}).status, 0);
    DriverResult r = call(recs, 8, {"--read_records"});
    ASSERT_EQ(r.status, 0) << r.err;
    expectWellFormed(recs);
    // The allele-count step does not look at the reads: the same sites, alleles, QUAL and GT.
    const std::string q = "bcftools query -f '%CHROM %POS %REF %ALT %QUAL [%GT ]\\n' ";
    EXPECT_TRUE(testsupport::sameOutput(q + pileup, q + recs));
    // Records of reads carry depths too.
    EXPECT_NE(run("bcftools view -H -i 'INFO/DP>0' " + recs + " 2>/dev/null | head -1"), "");
}

TEST_F(SiteCallDriver, SameRecordsAtOneAndEightThreadsAndTinyShards) {
    const std::string t8 = dir / "t8.vcf.gz", t1 = dir / "t1.vcf.gz", tiny = dir / "tiny.vcf.gz";
    ASSERT_EQ(call(t8, 8, {"--read_records"}).status, 0);
    ASSERT_EQ(call(t1, 1, {"--read_records"}).status, 0);
    ASSERT_EQ(call(tiny, 8, {"--read_records"}, true, {"--traverse_param", "20000"}).status, 0);
    const std::string want = records(t8);
    EXPECT_EQ(records(t1), want);
    EXPECT_EQ(records(tiny), want);
}

TEST_F(SiteCallDriver, WithoutReadsTheSamplesComeFromTheSites) {
    const std::string out = dir / "noreads.vcf.gz";
    DriverResult r = call(out, 8, {}, false);
    ASSERT_EQ(r.status, 0) << r.err;
    expectWellFormed(out);
    EXPECT_EQ(run("bcftools query -l " + out), "sampleA\nsampleB\n");
}

TEST_F(SiteCallDriver, BadInputFailsNamingTheSite) {
    const std::string contig = run("cut -f1 " + fx->ref + ".fai | head -1 | tr -d '\\n'");
    const std::string vcf = dir / "bad.vcf";
    writeFile(vcf,
              "##fileformat=VCFv4.2\n##contig=<ID=" + contig +
                  ">\n##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"x\">\n"
                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n" +
                  contig + "\t100\t.\tA\tC\t.\t.\t.\tPL\t0,10,20\n" + contig +
                  "\t200\t.\tA\tC,G\t.\t.\t.\tPL\t0,10,20,30\n");
    int st = 0;
    run("bgzip -f " + vcf + " && tabix -f " + vcf + ".gz", &st);
    ASSERT_EQ(st, 0);
    DriverResult r = runDriver({"-t", "2", "-r", fx->ref, "--algo", "_SiteCall", "--vcf", vcf + ".gz", dir / "bad_out.vcf.gz"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(contig + ":200"), std::string::npos) << r.err;
    EXPECT_FALSE(std::ifstream(dir / "bad_out.vcf.gz").good()) << "a failed run leaves no output";
}

TEST_F(SiteCallDriver, OptionErrors) {
    struct Row {
        std::vector<std::string> args;
        const char* message;
    } rows[] = {
        {{"--model", "m.bin"}, "_SiteCall: Failed to load from model file m.bin"},
        {{"--gq_bands", "0-10"}, "invalid GQ bands 0-10"},
        {{"--gq_bands", "1-2147483647/1000000000,5"}, "invalid GQ bands"},
        {{"--snp_heterozygosity", "0"}, "invalid snp_heterozygosity 0"},
        {{"--indel_heterozygosity", "-1"}, "invalid indel_heterozygosity -1"},
        {{"--annotation", "DP,,XYZ"}, "unknown annotations"},
        {{"--emit_mode", "loud"}, "unknown emit mode loud"},
    };
    for (const Row& row : rows) {
        DriverResult r = call(dir / "x.vcf.gz", 2, row.args, false);
        EXPECT_EQ(r.status, 1) << row.message;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    }
    // gVCF takes exactly one sample; the sites carry two.
    DriverResult g = call(dir / "g.vcf.gz", 2, {"--emit_mode", "gvcf"}, false);
    EXPECT_NE(g.status, 0);
    EXPECT_NE(g.err.find("Only a single sample is allowed in GVCF emit mode"), std::string::npos) << g.err;
    EXPECT_FALSE(std::ifstream(dir / "g.vcf.gz").good());
    // Priors that sum to 1 or more stop the run at the first site.
    DriverResult r = call(dir / "y.vcf.gz", 2, {"--snp_heterozygosity", "0.5"}, false);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Invalid sum of priors"), std::string::npos) << r.err;
}

}  // namespace
