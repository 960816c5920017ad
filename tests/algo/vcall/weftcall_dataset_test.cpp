// dataset tests: */CallerDataset.*
// Weftcall and Orbisect on the realistic data set (MORVATEL_DATASET), over 300-base intervals around 80 truth
// variants: bcftools reads the VCF and the gVCF and finds nothing to fix against the reference,
// the gVCF covers every interval base exactly once, the bytes are the same at -t 1 and -t 8 and
// with other job sizes, and the recall of the truth alleles is at least that of bcftools
// mpileup | call -mv on the same intervals, less a margin for the data set's low coverage; so is the
// F1, and most calls are true (precision).
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "support/test_files.h"

using testsupport::run;
using testsupport::TempDir;

namespace {

const std::string kDriver = MORVATEL_DRIVER;

int lines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Weftcall and Orbisect share the machinery; each runs the same checks under its own name.
class CallerDataset : public ::testing::TestWithParam<std::string> {};

TEST_P(CallerDataset, ReadBackCoverageDeterminismAndRecall) {
    const std::string algo = GetParam();
    std::string ds;
    ASSERT_TRUE(testsupport::dataSetPresent(&ds));
    for (const char* t : {"bcftools", "tabix"}) ASSERT_TRUE(testsupport::toolPresent(t));
    TempDir dir;
    const std::string w = dir.path(), ref = ds + "/ref.fa", bam = ds + "/sample1.bam";
    int st = 0;
    run("n=$(bcftools view -H " + ds + "/truth.vcf.gz | wc -l); s=$((n / 80)); [ $s -ge 1 ] || s=1; "
        "bcftools view -H " + ds + "/truth.vcf.gz | awk -v s=$s 'NR % s == 0 && c < 80 { c++; b = $2 - 151; "
        "if (b < 0) b = 0; print $1 \"\\t\" b \"\\t\" $2 + 149 }' | sort -k1,1 -k2,2n | "
        "awk 'BEGIN{OFS=\"\\t\"} $1 == c && $2 <= e { if ($3 > e) e = $3; next } { if (c != \"\") print c, s, e; "
        "c = $1; s = $2; e = $3 } END { if (c != \"\") print c, s, e }' > " + w + "/r.bed",
        &st);
    ASSERT_EQ(st, 0);
    auto call = [&](const std::string& name, const std::string& opts) {
        run(kDriver + " " + opts.substr(0, opts.find('|')) + " -r " + ref + " -i " + bam + " --interval " + w +
                "/r.bed --algo " + algo + " " + opts.substr(opts.find('|') + 1) + " " + w + "/" + name + ".vcf.gz 2>" + w +
                "/" + name + ".log",
            &st);
        EXPECT_EQ(st, 0) << testsupport::readFile(w + "/" + name + ".log");
        return testsupport::digest("zcat " + w + "/" + name + ".vcf.gz | grep -v '^##MorvatelCommandLine'");
    };
    const std::string v1 = call("v1", "-t 1|");
    EXPECT_EQ(call("v8", "-t 8|"), v1);
    EXPECT_EQ(call("vq", "-t 8|--assemble_qlen 0 --phmm_chunk_size 100"), v1);
    EXPECT_EQ(call("vc", "-t 8|--phmm_chunk_size 1000000"), v1);
    const std::string g1 = call("g1", "-t 1|--emit_mode gvcf");
    EXPECT_EQ(call("g8", "-t 8|--emit_mode gvcf"), g1);
    // Shards call the regions crossing their edges; still no position is written twice.
    call("vs", "-t 8 --traverse_param 10000/1000|");
    for (const char* f : {"v1", "g1", "vs"})
        EXPECT_EQ(run("bcftools query -f '%CHROM:%POS\\n' " + w + "/" + f + ".vcf.gz | uniq -d"), "") << f;
    for (const char* f : {"v1", "g1"}) {
        EXPECT_EQ(run("bcftools view " + w + "/" + f + ".vcf.gz 2>&1 >/dev/null"), "") << f;
        EXPECT_EQ(run("bcftools norm -c e -f " + ref + " " + w + "/" + f + ".vcf.gz -o /dev/null 2>&1 | grep -v '^Lines'"),
                  "")
            << f;
    }
    run("bcftools convert --gvcf2vcf -f " + ref + " " + w + "/g1.vcf.gz -o /dev/null 2>&1", &st);
    EXPECT_EQ(st, 0);
    // Every interval base in one gVCF record: the records of each interval join end to start.
    {
        std::map<std::string, std::vector<std::pair<long, long>>> recs;
        std::stringstream q(run("bcftools query -f '%CHROM\\t%POS\\t%END\\n' " + w + "/g1.vcf.gz"));
        for (std::string c; q >> c;) {
            long a = 0, b = 0;
            q >> a >> b;
            recs[c].push_back({a, b});
        }
        std::stringstream bed(testsupport::readFile(w + "/r.bed"));
        for (std::string c; bed >> c;) {
            long s = 0, e = 0;
            bed >> s >> e;
            long next = s + 1;
            for (const auto& [a, b] : recs[c]) {
                if (b < s + 1 || a > e) continue;
                EXPECT_EQ(a, next) << c << ":" << s << "-" << e;
                next = b + 1;
            }
            // The last record may be a deletion that reaches past the interval.
            EXPECT_GE(next, e + 1) << c << ":" << s << "-" << e;
        }
    }
    // Recall of the truth alleles, ours against bcftools' at the same QUAL threshold as our default
    // --emit_conf: at this depth many true sites lie under it.
    run("bcftools mpileup -f " + ref + " -R " + w + "/r.bed " + bam + " 2>/dev/null | bcftools call -mv | "
            "bcftools view -i 'QUAL>=30' -Oz -o " + w +
            "/bcf.vcf.gz 2>/dev/null && bcftools view -R " + w + "/r.bed " + ds + "/truth.vcf.gz -Oz -o " + w +
            "/truth.vcf.gz 2>/dev/null && tabix -p vcf " + w + "/truth.vcf.gz",
        &st);
    ASSERT_EQ(st, 0);
    auto norm = [&](const std::string& in, const std::string& out) {
        run("bcftools norm -f " + ref + " -m -any " + in + " 2>/dev/null | bcftools view -H | "
            "awk '{print $1\":\"$2\":\"$4\":\"$5}' | sort -u > " + out, &st);
        ASSERT_EQ(st, 0) << in;
    };
    norm(w + "/truth.vcf.gz", w + "/t.txt");
    norm(w + "/v1.vcf.gz", w + "/o.txt");
    norm(w + "/bcf.vcf.gz", w + "/b.txt");
    const int truth = lines(run("cat " + w + "/t.txt"));
    const int ours = lines(run("comm -12 " + w + "/t.txt " + w + "/o.txt"));
    const int theirs = lines(run("comm -12 " + w + "/t.txt " + w + "/b.txt"));
    const int ourCalls = lines(run("cat " + w + "/o.txt")), theirCalls = lines(run("cat " + w + "/b.txt"));
    ASSERT_GT(truth, 0);
    ASSERT_GT(ourCalls, 0);
    ASSERT_GT(theirCalls, 0);
    const double ourPrecision = (double)ours / ourCalls, theirPrecision = (double)theirs / theirCalls;
    const double ourF1 = 2.0 * ours / (truth + ourCalls), theirF1 = 2.0 * theirs / (truth + theirCalls);
    std::printf("truth alleles %d: %s found %d of %d calls (precision %.2f, F1 %.2f), bcftools %d of %d (precision "
                "%.2f, F1 %.2f)\n",
                truth, algo.c_str(), ours, ourCalls, ourPrecision, ourF1, theirs, theirCalls, theirPrecision, theirF1);
    EXPECT_GE(ours, theirs * 9 / 10);
    // The other side: calls that are not in the truth. bcftools at QUAL >= 30 makes almost none on
    // these intervals; ours may make a few more (they find more true alleles too), not many.
    EXPECT_GE(ourPrecision, 0.7);
    EXPECT_GE(ourF1, theirF1 * 0.9);
    // Given alleles: a record at every truth site that reads cover.
    call("gv", "-t 8|--given " + w + "/truth.vcf.gz");
    const int sites = lines(run("bcftools query -f '%CHROM:%POS\\n' " + w + "/truth.vcf.gz | sort -u"));
    run("bcftools query -f '%CHROM:%POS\\n' " + w + "/gv.vcf.gz | sort -u > " + w + "/gv.txt");
    const int written = lines(run("bcftools query -f '%CHROM:%POS\\n' " + w + "/truth.vcf.gz | sort -u | comm -12 - " +
                                  w + "/gv.txt"));
    std::printf("%s --given: %d of %d truth sites written\n", algo.c_str(), written, sites);
    EXPECT_GE(written, sites * 9 / 10);
}

INSTANTIATE_TEST_SUITE_P(AssemblyCallers, CallerDataset, ::testing::Values("Weftcall", "Orbisect"));

}  // namespace
