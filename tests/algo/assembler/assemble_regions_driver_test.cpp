// dataset tests: AssembleRegionsDriver.*
// Local assembly end to end through the hidden _AssembleRegions algo on the realistic data set
// (MORVATEL_DATASET): 300-base intervals around 100 truth variants are assembled and their events
// written as a sites-only VCF. Checked with bcftools: the file reads back, the output bytes are the
// same at -t 1 and -t 8, and after bcftools norm -f -m -any the recall of the truth alleles among
// our events is at least that of bcftools mpileup | call -mv on the same intervals.
#include <gtest/gtest.h>

#include <string>

#include "support/test_files.h"

using testsupport::run;
using testsupport::TempDir;

namespace {

const std::string kDriver = MORVATEL_DRIVER;

int count(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

TEST(AssembleRegionsDriver, RecallDeterminismAndReadBack) {
    std::string ds;
    ASSERT_TRUE(testsupport::dataSetPresent(&ds));
    for (const char* t : {"bcftools", "tabix"}) ASSERT_TRUE(testsupport::toolPresent(t));
    TempDir dir;
    const std::string w = dir.path(), ref = ds + "/ref.fa", bam = ds + "/sample1.bam";
    int st = 0;
    // 100 truth variants spread over the genome, 300 bases around each, merged.
    run("n=$(bcftools view -H " + ds + "/truth.vcf.gz | wc -l); s=$((n / 100)); [ $s -ge 1 ] || s=1; "
        "bcftools view -H " + ds + "/truth.vcf.gz | awk -v s=$s 'NR % s == 0 && c < 100 { c++; b = $2 - 151; "
        "if (b < 0) b = 0; print $1 \"\\t\" b \"\\t\" $2 + 149 }' | sort -k1,1 -k2,2n | "
        "awk 'BEGIN{OFS=\"\\t\"} $1 == c && $2 <= e { if ($3 > e) e = $3; next } { if (c != \"\") print c, s, e; "
        "c = $1; s = $2; e = $3 } END { if (c != \"\") print c, s, e }' > " + w + "/r.bed",
        &st);
    ASSERT_EQ(st, 0);
    for (const char* t : {"1", "8"}) {
        run(kDriver + " -t " + t + " -r " + ref + " -i " + bam + " --interval " + w +
                "/r.bed --algo _AssembleRegions " + w + "/t" + t + ".vcf.gz 2>" + w + "/t" + t + ".log",
            &st);
        ASSERT_EQ(st, 0) << testsupport::readFile(w + "/t" + t + ".log");
    }
    EXPECT_EQ(testsupport::digest("zcat " + w + "/t1.vcf.gz"), testsupport::digest("zcat " + w + "/t8.vcf.gz"));
    const std::string ours = run("bcftools view -H " + w + "/t1.vcf.gz 2>&1", &st);
    ASSERT_EQ(st, 0) << ours;
    ASSERT_GT(count(ours), 0);

    run("bcftools mpileup -f " + ref + " -R " + w + "/r.bed " + bam + " 2>/dev/null | bcftools call -mv -Oz -o " + w +
            "/bcf.vcf.gz 2>/dev/null && bcftools view -R " + w + "/r.bed " + ds + "/truth.vcf.gz -Oz -o " + w +
            "/truth.vcf.gz 2>/dev/null",
        &st);
    ASSERT_EQ(st, 0);
    auto norm = [&](const std::string& in, const std::string& out) {
        run("bcftools norm -f " + ref + " -m -any " + in + " 2>/dev/null | bcftools view -H | "
            "awk '{print $1\":\"$2\":\"$4\":\"$5}' | sort -u > " + out, &st);
        ASSERT_EQ(st, 0) << in;
    };
    norm(w + "/truth.vcf.gz", w + "/truth.txt");
    norm(w + "/t1.vcf.gz", w + "/ours.txt");
    norm(w + "/bcf.vcf.gz", w + "/bcf.txt");
    const int truth = std::stoi(run("wc -l < " + w + "/truth.txt"));
    const int found = std::stoi(run("comm -12 " + w + "/truth.txt " + w + "/ours.txt | wc -l"));
    const int theirs = std::stoi(run("comm -12 " + w + "/truth.txt " + w + "/bcf.txt | wc -l"));
    ASSERT_GT(truth, 50);
    EXPECT_GE(found, theirs) << "truth alleles " << truth << ", ours " << found << ", bcftools " << theirs;
    RecordProperty("truth_alleles", truth);
    RecordProperty("recall_ours", found);
    RecordProperty("recall_bcftools", theirs);
}

}  // namespace
