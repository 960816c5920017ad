// Cohortjoin through the driver on hand-written gVCFs over a small random reference (bgzip and
// tabix index them; bcftools reads the output back): the site rules (SNP and deletion at one
// start, the spanning "*", the called-deletion list across shard edges, depth and flat
// likelihoods), the header and sample rules, the input list forms and the errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_files.h"

using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;
using testsupport::toolPresent;
using testsupport::writeFile;

namespace {

const std::string kDriver = MORVATEL_DRIVER;
constexpr int kLength = 300;

const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">\n"
    "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">\n"
    "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum DP of the block\">\n"
    "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Phred-scaled genotype likelihoods\">\n"
    "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n"
    "##GVCFBlock20-100=minGQ=20(inclusive),maxGQ=100(exclusive)\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
    "##contig=<ID=chr1,length=300>\n";

class CohortjoinDriver : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* t : {"bcftools", "bgzip", "tabix", "samtools"}) ASSERT_TRUE(toolPresent(t));
        std::mt19937 rng(5);
        for (int i = 0; i < kLength; ++i) {
            char c;
            do c = "ACGT"[rng() % 4];
            while (i > 0 && c == ref[i - 1]);
            ref += c;
        }
        writeFile(dir / "ref.fa", ">chr1\n" + ref + "\n");
        run("samtools faidx " + dir / "ref.fa");
    }

    // The reference bases of 1-based positions [a, b].
    std::string bases(int a, int b) const { return ref.substr(a - 1, b - a + 1); }
    // A base other than the reference's at 1-based position p.
    char other(int p, int shift = 1) const {
        const std::string acgt = "ACGT";
        return acgt[(acgt.find(ref[p - 1]) + shift) % 4];
    }
    std::string block(int a, int b, const std::string& value = "0/0:15:45:15:0,45,450") const {
        return "chr1\t" + std::to_string(a) + "\t.\t" + bases(a, a) + "\t<NON_REF>\t.\t.\tEND=" + std::to_string(b) +
               "\tGT:DP:GQ:MIN_DP:PL\t" + value + "\n";
    }
    std::string variant(int p, const std::string& refBases, const std::string& alts, const std::string& value,
                        const std::string& info = "DP=20") const {
        return "chr1\t" + std::to_string(p) + "\t.\t" + refBases + "\t" + alts + ",<NON_REF>\t100\t.\t" + info +
               "\tGT:AD:DP:GQ:PL\t" + value + "\n";
    }
    // Writes name.g.vcf.gz with its index; returns the path.
    std::string gvcf(const std::string& name, const std::string& samples, const std::string& body,
                     const std::string& header = kHeader) {
        const std::string path = dir / (name + ".g.vcf");
        writeFile(path, header + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + samples + "\n" + body);
        int st = 0;
        run("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz", &st);
        EXPECT_EQ(st, 0);
        return path + ".gz";
    }
    // Runs the driver; returns stderr, the exit status in *st.
    std::string join(const std::string& args, int* st, const std::string& driverArgs = "") {
        return run(kDriver + " " + driverArgs + " -r " + dir / "ref.fa" + " --algo Cohortjoin " + args + " 2>&1", st);
    }
    std::string query(const std::string& vcf, const std::string& format = "%POS %REF %ALT [%GT ]\\n") {
        return run("bcftools query -f '" + format + "' " + vcf);
    }

    // S1: SNPs at 50 and 52; S2: a homozygous deletion of the two bases after 50 (or, with
    // weakDeletion, a deletion record whose sample is homozygous reference).
    void deletionPair(bool weakDeletion = false) {
        s1 = gvcf("s1", "S1",
                  block(1, 49) + variant(50, bases(50, 50), std::string(1, other(50)), "0/1:10,10,0:20:99:300,0,300,330,330,660") +
                      block(51, 51) +
                      variant(52, bases(52, 52), std::string(1, other(52)), "0/1:10,10,0:20:99:300,0,300,330,330,660") +
                      block(53, kLength));
        s2 = gvcf("s2", "S2",
                  block(1, 49) +
                      variant(50, bases(50, 52), bases(50, 50),
                              weakDeletion ? "0/0:15,0,0:15:45:0,45,450,45,450,450" : "1/1:0,15,0:15:45:450,45,0,450,45,450",
                              "DP=15") +
                      block(53, kLength));
    }

    TempDir dir;
    std::string ref, s1, s2;
};

// A gVCF made against another reference gives REF bases that are not those of -r: the join goes
// on, with one warning line per such input naming its first such record.
TEST_F(CohortjoinDriver, InputsWithOtherReferenceBasesAreWarnedAbout) {
    const std::string wrong(1, other(20));
    s1 = gvcf("s1", "S1",
              block(1, 19) + "chr1\t20\t.\t" + wrong + "\t<NON_REF>\t.\t.\tEND=49\tGT:DP:GQ:MIN_DP:PL\t0/0:15:45:15:0,45,450\n" +
                  variant(50, bases(50, 50) + other(51), std::string(1, other(50)), "0/1:10,10,0:20:99:300,0,300,330,330,660") +
                  block(52, kLength));
    s2 = gvcf("s2", "S2", block(1, kLength));
    int st = 0;
    const std::string err = join("-v " + s1 + " -v " + s2 + " " + dir / "out.vcf.gz", &st);
    ASSERT_EQ(st, 0) << err;
    const std::string warning = "Warning: Cohortjoin: " + s1 + ":chr1:20 has the reference bases " + wrong +
                                " where the reference has " + bases(20, 20) + ";";
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    EXPECT_EQ(err.find("Warning: Cohortjoin: " + s1 + ":chr1:50"), std::string::npos) << "warned twice: " << err;
    EXPECT_EQ(err.find("Warning: Cohortjoin: " + s2), std::string::npos) << err;
}

TEST_F(CohortjoinDriver, SnpAndDeletionAtOneStartAndTheSpanningStar) {
    deletionPair();
    int st = 0;
    std::string err = join("-v " + s1 + " -v " + s2 + " " + dir / "out.vcf.gz", &st);
    ASSERT_EQ(st, 0) << err;
    // At 50 the SNP is extended by the deletion's extra REF bases; at 52 S2's deletion spans the
    // site and was called, so "*" stays.
    const std::string expect = "50 " + bases(50, 52) + " " + other(50) + bases(51, 52) + "," + bases(50, 50) +
                               " 0/1 2/2 \n52 " + bases(52, 52) + " " + other(52) + ",* 0/1 2/2 \n";
    EXPECT_EQ(query(dir / "out.vcf.gz"), expect);
    EXPECT_EQ(query(dir / "out.vcf.gz", "%POS %INFO/DP %INFO/AN [%AD:%DP ]\\n"),
              "50 35 4 10,10,0:20 0,0,15:15 \n52 35 4 10,10,0:20 0,0,15:15 \n");
    EXPECT_EQ(run("bcftools view " + dir / "out.vcf.gz" + " 2>&1 >/dev/null"), "");
    EXPECT_EQ(run("bcftools norm -c e -f " + dir / "ref.fa " + dir / "out.vcf.gz -o /dev/null 2>&1 | grep -v '^Lines'"),
              "");
    // The header: inputs' gVCF lines gone, samples in input order.
    const std::string header = run("bcftools view -h " + dir / "out.vcf.gz");
    for (const char* gone : {"GVCFBlock", "ID=NON_REF", "ID=END,"}) EXPECT_EQ(header.find(gone), std::string::npos) << gone;
    EXPECT_EQ(run("bcftools query -l " + dir / "out.vcf.gz"), "S1\nS2\n");

    // The same bytes at -t 1 and -t 8, and with shards that cut between the deletion and the
    // position it spans (the later shard learns the deletion without writing anything twice).
    const std::string body = run("zcat " + dir / "out.vcf.gz | grep -v '^##MorvatelCommandLine'");
    for (const char* opts : {"-t 1", "-t 8", "-t 8 --traverse_param 51/10", "-t 3 --traverse_param 7/3"}) {
        err = join("-v " + s1 + " -v " + s2 + " " + dir / "t.vcf.gz", &st, opts);
        ASSERT_EQ(st, 0) << err;
        EXPECT_EQ(run("zcat " + dir / "t.vcf.gz | grep -v '^##MorvatelCommandLine'"), body) << opts;
    }
    // Slices of a sharded run joined by the merge mode equal the single run.
    for (const auto& [slice, part] : {std::pair{"chr1:1-51", "p1.vcf.gz"}, std::pair{"chr1:52-300", "p2.vcf.gz"}}) {
        err = join("-v " + s1 + " -v " + s2 + " " + dir / part, &st, std::string("--shard ") + slice);
        ASSERT_EQ(st, 0) << err;
    }
    err = run(kDriver + " --algo Cohortjoin --merge " + dir / "m.vcf.gz " + dir / "p1.vcf.gz " + dir / "p2.vcf.gz 2>&1",
              &st);
    ASSERT_EQ(st, 0) << err;
    EXPECT_TRUE(testsupport::sameOutput("bcftools view -H " + dir / "m.vcf.gz", "bcftools view -H " + dir / "out.vcf.gz"));
}

TEST_F(CohortjoinDriver, StarWithoutACalledDeletionIsDropped) {
    deletionPair(true);
    int st = 0;
    std::string err = join("-v " + s1 + " -v " + s2 + " " + dir / "out.vcf.gz", &st);
    ASSERT_EQ(st, 0) << err;
    EXPECT_EQ(query(dir / "out.vcf.gz"), "50 " + bases(50, 50) + " " + other(50) + " 0/1 0/0 \n52 " + bases(52, 52) +
                                             " " + other(52) + " 0/1 0/0 \n");
}

TEST_F(CohortjoinDriver, DepthAndFlatLikelihoodRules) {
    // A variant whose inputs give no depth at all is not written.
    const std::string a = gvcf("a", "A",
                               block(1, 99, "0/0:0:0:0:0,0,0") +
                                   variant(100, bases(100, 100), std::string(1, other(100)),
                                           "1/1:0,0,0:0:99:900,90,0,900,90,900", "DP=0") +
                                   block(101, kLength, "0/0:0:0:0:0,0,0"));
    int st = 0;
    std::string err = join("-v " + a + " " + dir / "v.vcf.gz", &st);
    ASSERT_EQ(st, 0) << err;
    EXPECT_EQ(query(dir / "v.vcf.gz", "%POS\\n"), "");
    // Flat reference blocks: every position in all mode, with a missing QUAL; none in confident mode.
    const std::string flat = gvcf("flat", "F", block(1, kLength, "0/0:0:0:0:0,0,0"));
    err = join("--emit_mode all -v " + flat + " " + dir / "all.vcf.gz", &st);
    ASSERT_EQ(st, 0) << err;
    const std::string all = query(dir / "all.vcf.gz", "%QUAL\\n");
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), kLength);
    EXPECT_EQ(all.find_first_not_of(".\n"), std::string::npos) << all.substr(0, 40);
    err = join("--emit_mode confident -v " + flat + " " + dir / "conf.vcf.gz", &st);
    ASSERT_EQ(st, 0) << err;
    EXPECT_EQ(query(dir / "conf.vcf.gz", "%POS\\n"), "");
    // Informative reference blocks are written as reference sites in confident mode.
    const std::string sure = gvcf("sure", "R", block(1, kLength, "0/0:30:90:30:0,90,900"));
    err = join("--emit_mode confident -v " + sure + " " + dir / "sure.vcf.gz", &st);
    ASSERT_EQ(st, 0) << err;
    const std::string sites = query(dir / "sure.vcf.gz", "%ALT [%GT]\\n");
    EXPECT_EQ(std::count(sites.begin(), sites.end(), '\n'), kLength);
    EXPECT_EQ(sites.substr(0, 6), ". 0/0\n");
}

TEST_F(CohortjoinDriver, PloidyFromTheFirstRecordAndMisfitWarning) {
    const std::string tri = gvcf("tri", "T",
                                 block(1, 99, "0/0/0:15:45:15:0,45,450,900") +
                                     variant(100, bases(100, 100), std::string(1, other(100)),
                                             "0/1/1:5,10,0:15:60:400,60,0,300,400,500,600,700,800,900") +
                                     block(101, kLength, "0/0/0:15:45:15:0,45,450,900"));
    // The second input's PL at 100 has too few values: that sample gets no values there, with
    // one warning naming the file and position.
    const std::string bad = gvcf("bad", "B",
                                 block(1, 99) + variant(100, bases(100, 100), std::string(1, other(100)), "0/1:5,5,0:10:50:0,10") +
                                     variant(150, bases(150, 150), std::string(1, other(150)), "0/1:5,5,0:10:50:0,10") +
                                     block(151, kLength));
    int st = 0;
    std::string err = join(dir / "out.vcf.gz " + tri + " " + bad, &st);
    ASSERT_EQ(st, 0) << err;
    EXPECT_EQ(query(dir / "out.vcf.gz", "%POS [%GT ]\\n"), "100 0/1/1 ./. \n");
    EXPECT_NE(err.find("bad.g.vcf.gz:chr1:100 has a PL, AD or SAC list that does not fit"), std::string::npos) << err;
    EXPECT_EQ(err.find("chr1:150"), std::string::npos) << err;
}

TEST_F(CohortjoinDriver, InputListsDuplicatesAndErrors) {
    deletionPair();
    int st = 0;
    // Paths on standard input are whole lines, however long.
    std::string deep = dir.path();
    for (int i = 0; i < 6; ++i) deep += "/" + std::string(200, (char)('a' + i));
    run("mkdir -p " + deep + " && cp " + s2 + " " + s2 + ".tbi " + deep + "/");
    const std::string longPath = deep + "/s2.g.vcf.gz";
    ASSERT_GT(longPath.size(), 1100u);
    std::string err = run("printf '%s\\r\\n' " + longPath + " | " + kDriver + " -r " + dir / "ref.fa" +
                              " --algo Cohortjoin -v " + s1 + " " + dir / "in.vcf.gz - 2>&1",
                          &st);
    ASSERT_EQ(st, 0) << err;
    EXPECT_EQ(run("bcftools query -l " + dir / "in.vcf.gz"), "S1\nS2\n");
    EXPECT_EQ(query(dir / "in.vcf.gz", "%POS\\n"), "50\n52\n");

    // The same sample twice: an error naming each duplicate, or renamed with uniquify_samples.
    // (The inputs are opened in the init phase, a task of the run: its failures end with 255.)
    err = join(dir / "d.vcf.gz " + s1 + " " + s1, &st);
    EXPECT_EQ(st, 255);
    EXPECT_NE(err.find("Warning: Cohortjoin: input file " + s1 + " specified more than once"), std::string::npos) << err;
    EXPECT_NE(err.find("Cohortjoin: sample name S1 in " + s1 + " is a duplicate"), std::string::npos) << err;
    EXPECT_NE(err.find("Cohortjoin: Duplicate sample names"), std::string::npos) << err;
    err = join("--uniquify_samples " + dir / "d.vcf.gz " + s1 + " " + s1, &st);
    ASSERT_EQ(st, 0) << err;
    EXPECT_EQ(run("bcftools query -l " + dir / "d.vcf.gz"), "S1\nS1:1\n");

    // Inputs that are not gVCFs as this algo reads them.
    std::string noBlock = kHeader;
    noBlock.erase(noBlock.find("##GVCFBlock0-20"), noBlock.find("##INFO") - noBlock.find("##GVCFBlock0-20"));
    const std::string nb = gvcf("noblock", "N", block(1, kLength), noBlock);
    struct Case {
        std::string args, message;
        int status = 1;
    } cases[] = {
        {"-v " + nb + " " + dir / "x.vcf.gz", "Input file " + nb + " is not a gvcf file", 255},
        {"-v " + dir / "missing.g.vcf.gz " + dir / "x.vcf.gz", "Cohortjoin: Failed to open some input vcf files", 255},
        {"", "Cohortjoin: missing output file"},
        {dir / "x.vcf.gz", "Cohortjoin: missing input vcf files"},
        {"--emit_mode gvcf -v " + s1 + " " + dir / "x.vcf.gz", "Cohortjoin: unknown emit mode gvcf"},
        {"--genotype_model x -v " + s1 + " " + dir / "x.vcf.gz", "Cohortjoin: unknown genotype model x"},
        {"--max_alt_alleles -1 -v " + s1 + " " + dir / "x.vcf.gz", "Cohortjoin: invalid max_alt_alleles -1"},
        {"--given x -v " + s1 + " " + dir / "x.vcf.gz", "Cohortjoin: unknown option"},
        {"--merge " + dir / "x.vcf.gz " + s1, "Cohortjoin: --merge must not have input reference or bam files"},
    };
    for (const Case& c : cases) {
        err = join(c.args, &st);
        EXPECT_EQ(st, c.status) << c.args;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args << "\n" << err;
    }
    EXPECT_FALSE(std::ifstream(dir / "x.vcf.gz").good());
    err = run(kDriver + " --algo Cohortjoin --merge " + dir / "x.vcf.gz 2>&1", &st);
    EXPECT_NE(err.find("Cohortjoin: no partial files for merge"), std::string::npos) << err;
    err = run(kDriver + " --algo Cohortjoin -v " + s1 + " " + dir / "x.vcf.gz 2>&1", &st);
    EXPECT_NE(err.find("Cohortjoin: Missing reference"), std::string::npos) << err;
    // max_alt_alleles 0 means no limit.
    err = join("--max_alt_alleles 0 -v " + s1 + " " + dir / "x.vcf.gz", &st);
    EXPECT_EQ(st, 0) << err;

    // Help: both command-line forms, nothing parsed.
    err = run(kDriver + " --help algo Cohortjoin 2>&1", &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(err.find("Usage for Cohortjoin:\n  driver -r reference.fasta [driver_options] \\\n"
                       "         --algo Cohortjoin -v input.g.vcf[.gz] [algo_options] output.vcf[.gz]\nOr,\n"
                       "  driver -r reference.fasta [driver_options] \\\n"
                       "         --algo Cohortjoin [algo_options] output.vcf[.gz] input.g.vcf[.gz] ...\n\n"
                       "Options for Cohortjoin:\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("--uniquify_samples"), std::string::npos);
}

TEST_F(CohortjoinDriver, ManyInputsOnStandardInput) {
    deletionPair();
    // 120 copies of one sample renamed S0..S119, listed on standard input.
    std::string list, plain;
    int st = 0;
    for (int i = 0; i < 120; ++i) {
        const std::string n = std::to_string(i);
        const std::string copy = dir / std::string("c").append(n).append(".g.vcf.gz");
        writeFile(dir / "name.txt", std::string("S").append(n).append("\n"));
        run("bcftools reheader -s " + dir / "name.txt " + s1 + " -o " + copy + " && tabix -p vcf " + copy, &st);
        ASSERT_EQ(st, 0);
        list += copy + "\n";
        plain += s1 + "\n";
    }
    writeFile(dir / "list.txt", list);
    writeFile(dir / "plain.txt", plain);
    auto joinList = [&](const std::string& file, const std::string& opts, const std::string& out) {
        return run(kDriver + " " + opts + " -r " + dir / "ref.fa" + " --algo Cohortjoin " + out + " - < " + file + " 2>&1",
                   &st);
    };
    std::string err = joinList(dir / "list.txt", "-t 8", dir / "m8.vcf.gz");
    ASSERT_EQ(st, 0) << err;
    EXPECT_NE(err.find("Preparing input files\nMerging input headers\nInput files ready\n"), std::string::npos) << err;
    const std::string samples = run("bcftools query -l " + dir / "m8.vcf.gz");
    EXPECT_EQ(std::count(samples.begin(), samples.end(), '\n'), 120);
    EXPECT_EQ(samples.substr(0, 9), "S0\nS1\nS2\n");
    err = joinList(dir / "list.txt", "-t 1", dir / "m1.vcf.gz");
    ASSERT_EQ(st, 0) << err;
    EXPECT_EQ(run("zcat " + dir / "m1.vcf.gz | grep -v '^##MorvatelCommandLine'"),
              run("zcat " + dir / "m8.vcf.gz | grep -v '^##MorvatelCommandLine'"));
    EXPECT_EQ(query(dir / "m8.vcf.gz", "%POS %INFO/AN\n"), "50 240\n52 240\n");
    // Unrenamed copies: every copy's sample is a duplicate, unless made unique.
    err = joinList(dir / "plain.txt", "-t 8", dir / "u.vcf.gz");
    EXPECT_EQ(st, 255);
    EXPECT_NE(err.find("Cohortjoin: Duplicate sample names"), std::string::npos) << err.substr(0, 2000);
    err = joinList(dir / "plain.txt", "-t 8", "--uniquify_samples " + dir / "u.vcf.gz");
    ASSERT_EQ(st, 0) << err.substr(0, 2000);
    const std::string unique = run("bcftools query -l " + dir / "u.vcf.gz" + " | sort | uniq -d");
    EXPECT_EQ(unique, "");
    EXPECT_EQ(run("bcftools query -l " + dir / "u.vcf.gz" + " | sed -n '1p;2p;120p'"), "S1\nS1:1\nS1:119\n");
}

TEST_F(CohortjoinDriver, BcftoolsGvcfIsNotAGvcfInput) {
    // bcftools' own gVCF form: <*> alleles and no GVCFBlock lines.
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:300\n@RG\tID:r\tSM:B\n";
    for (int i = 0; i < 10; ++i) {
        sam.append("q").append(std::to_string(i)).append("\t0\tchr1\t").append(std::to_string(20 + i * 10));
        sam.append("\t60\t100M\t*\t0\t0\t").append(bases(20 + i * 10, 119 + i * 10)).append("\t");
        sam.append(std::string(100, 'I')).append("\tRG:Z:r\n");
    }
    writeFile(dir / "b.sam", sam);
    int st = 0;
    run("samtools view -b -o " + dir / "b.bam " + dir / "b.sam && samtools index " + dir / "b.bam && bcftools mpileup -g 1 -f " +
            dir / "ref.fa " + dir / "b.bam 2>/dev/null | bcftools call -g 1 -m -Oz -o " + dir / "b.g.vcf.gz 2>/dev/null && tabix -p vcf " +
            dir / "b.g.vcf.gz",
        &st);
    ASSERT_EQ(st, 0);
    std::string err = join("-v " + dir / "b.g.vcf.gz " + dir / "x.vcf.gz", &st);
    EXPECT_EQ(st, 255);
    EXPECT_NE(err.find("Cohortjoin: Input file " + dir / "b.g.vcf.gz is not a gvcf file"), std::string::npos) << err;
    EXPECT_NE(err.find("Cohortjoin: Failed to open some input vcf files"), std::string::npos) << err;
}

}  // namespace
