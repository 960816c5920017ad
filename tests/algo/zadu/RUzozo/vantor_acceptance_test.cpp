// dataset tests: VantorAcceptance.*:VantorMessages.*
// Vantor's small-variant detector on the low-purity pair of make_duopile_pairs.sh (tumour20: somatic
// allele fractions 0.1 for 0/1 sites and 0.2 for 1/1 sites, the fractions of a T10/T20 pair), over
// the first 60 kb of one contig: PASS recall per expected fraction and precision, no germline PASS,
// shards of 10000 bases writing no position twice and the same records, --given of the somatic
// truth writing every covered site, a strict pysam read (declared keys, one value per Number=1 key)
// at every syndbgmode level; and, on the bundled pair, the messages a new user meets for a wrong
// sample name, a missing index and a bad threshold. The 50% pair is vantor_run_test's.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_in_process.h"
#include "driver/driver_process.h"
#include "support/run_cache.h"
#include "support/test_files.h"
#include "support/tumour_normal_set.h"

namespace {

const std::string kDriver = MORVATEL_DRIVER;
const std::string kData = MORVATEL_TEST_DATA;
const std::string kContig = "NODE_2_length_401271_cov_0.803907_ID_2579";
// The end, 60000, is inclusive and equals the position limit SetUpTestSuite applies when it fills
// truth. Change the two together, or recall is measured over sites the caller never visits.
const std::string kRegion = kContig + ":1-60000";
const std::string kSmallRegion = kContig + ":1-30000";

std::string sh(const std::string& cmd, int* status = nullptr) { return testsupport::run(cmd, status); }

using testsupport::lines;

// Empty fields in the middle are kept, so columns stay aligned, but getline yields nothing after a
// final tab: "a\t\tb" gives three fields, "a\tb\t" gives two, and an empty line gives none.
std::vector<std::string> fields(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string w;
    while (std::getline(ss, w, '\t')) out.push_back(w);
    return out;
}

// Holds what the dataset tests share: SetUpTestSuite builds the truth once, as a VCF for the
// caller and as a map for the checks. Each test then gets a VCF path from call(), turns its
// records into CHROM:POS:REF:ALT strings with keys(), and compares those with truth, whose keys
// have the same form.
class VantorAcceptance : public ::testing::Test {
protected:
    // A failing ASSERT returns from this function at once and leaves the later pointers null.
    static void SetUpTestSuite() {
        ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
        // Checks the data set and the tools the tests call too.
        dir = new std::string;
        ASSERT_TRUE(testsupport::tumourNormalSet(dir));
        tmp = new testsupport::TempDir("vantor_acceptance");
        // The somatic SNVs as a VCF (the given file) and as CHROM:POS:REF:ALT with their fraction.
        const std::string t = tmp->path() + "/truth.vcf";
        {
            // The stream lives in its own block so that it is flushed and closed before bgzip
            // reads the file.
            std::ofstream v(t);
            v << "##fileformat=VCFv4.2\n";
            for (const std::string& l : lines(sh("cut -f1,2 " + *dir + "/ref2.fa.fai"))) {
                const auto f = fields(l);
                v << "##contig=<ID=" << f[0] << ",length=" << f[1] << ">\n";
            }
            v << "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
            truth = new std::map<std::string, double>();
            // Rows are copied in their file order. tabix indexes only position-sorted input, so
            // somatic.tsv has to be sorted already.
            for (const std::string& l : lines(sh("cat " + *dir + "/somatic.tsv"))) {
                const auto f = fields(l);
                // The genotype in the fifth column is read below, so shorter lines are passed
                // over.
                if (f.size() < 5) continue;
                v << f[0] << '\t' << f[1] << "\t.\t" << f[2] << '\t' << f[3] << "\t.\t.\t.\n";
                // The VCF receives the rows of all contigs, while the map keeps only those inside
                // kRegion. A genotype of 1/1 or 1|1 is expected at 0.2 and anything else at 0.1,
                // so 0/1 at position 60000 is stored with 0.1 and the same row at 60001 is left
                // out.
                if (f[0] == kContig && std::stoi(f[1]) <= 60000)
                    (*truth)[f[0] + ":" + f[1] + ":" + f[2] + ":" + f[3]] = f[4] == "1/1" || f[4] == "1|1" ? 0.2 : 0.1;
            }
        }
        sh("bgzip -f " + t + " && tabix -f -p vcf " + t + ".gz");
    }
    // Deleting a null pointer does nothing, so this also works after a setup that stopped early.
    static void TearDownTestSuite() {
        delete truth;
        delete tmp;
        delete dir;
    }
    // Vantor on tumour20 and the normal over region, shared with every identical run of this test
    // command; env goes before the command (syndbgmode=N), driver options (pre) before the algo.
    // Returns the VCF path.
    static std::string call(const std::string& name, const std::string& extra, const std::string& pre = "",
                            const std::string& region = kRegion, const std::string& env = "") {
        // The name alone decides the output path. Two calls may share a name only if all their
        // other arguments agree, as the two "t20" calls do; otherwise one run would overwrite the
        // other's VCF.
        const std::string out = tmp->path() + "/" + name + ".vcf.gz";
        // The order of the redirections matters: stderr is first pointed at the captured output,
        // then stdout is discarded. Swapped, both would go to /dev/null and a failure would have
        // no text to show.
        const std::string cmd = env + " " + kDriver + " -t 4 " + pre + " -r " + *dir + "/ref2.fa -i " + *dir +
                                "/tumour20.bam -i " + *dir + "/normal.bam --interval " + region +
                                " --algo Vantor --tumor_sample tumour --normal_sample normal " + extra + " " + out +
                                " 2>&1 >/dev/null";
        int st = 0;
        const std::string err = testsupport::runShared({cmd, {out, out + ".tbi"}, {}, {}}, &st);
        // This check does not stop the test, so the path is returned even after a failed run and
        // callers go on to read it.
        EXPECT_EQ(st, 0) << err;
        return out;
    }
    // A record with several ALT alleles gives one key with the alleles joined by commas, such as
    // "c:10:A:C,G", which does not match a truth key for A to C alone.
    static std::vector<std::string> keys(const std::string& vcf, const std::string& filter = "") {
        return lines(sh("bcftools query " + filter + " -f '%CHROM:%POS:%REF:%ALT\\n' " + vcf));
    }
    static std::string* dir;
    static testsupport::TempDir* tmp;
    static std::map<std::string, double>* truth;
};

std::string* VantorAcceptance::dir = nullptr;
testsupport::TempDir* VantorAcceptance::tmp = nullptr;
std::map<std::string, double>* VantorAcceptance::truth = nullptr;

}  // namespace

TEST_F(VantorAcceptance, LowFractionRecallPrecisionAndNoGermlinePass) {
    const std::string vcf = call("t20", "--disable_detector sv");
    ASSERT_GT(truth->size(), 20u);
    const std::vector<std::string> pass = keys(vcf, "-i 'FILTER=\"PASS\"'");
    const std::set<std::string> passSet(pass.begin(), pass.end());
    std::map<double, std::pair<int, int>> byAf;  // expected AF -> found, planted
    for (const auto& [k, af] : *truth) {
        byAf[af].second++;
        // passSet.count is 0 or 1, so a planted site adds at most one to found, while the line
        // above counts it as planted either way.
        byAf[af].first += (int)passSet.count(k);
    }
    // Both fractions must be present before the lookups below: operator[] would insert a missing
    // one as 0 of 0, and the recall would divide by zero. The lookups match exactly because the
    // keys were stored from the same literals.
    ASSERT_EQ(byAf.size(), 2u);
    // Measured on this set: 0.2 about two in three, 0.1 about one in six (60x, 20% purity).
    const auto [found20, planted20] = byAf[0.2];
    const auto [found10, planted10] = byAf[0.1];
    // The floors sit well under the measured rates. With 30 sites planted at 0.2, 14 found passes
    // (0.467) and 13 fails (0.433).
    EXPECT_GE((double)found20 / planted20, 0.45) << found20 << " of " << planted20 << " at AF 0.2";
    EXPECT_GE((double)found10 / planted10, 0.08) << found10 << " of " << planted10 << " at AF 0.1";

    // Precision against all of the tumour genome's own variants (indels too); no germline PASS.
    const std::string d = tmp->path();
    sh("bcftools view -f PASS " + vcf + " -Oz -o " + d + "/t20pass.vcf.gz && tabix -f " + d + "/t20pass.vcf.gz");
    // The copy lets tabix write its index in the temporary directory and not beside the data set.
    sh("cp " + *dir + "/somatic_all.vcf.gz " + d + "/somatic.vcf.gz && tabix -f " + d + "/somatic.vcf.gz");
    // isec -C keeps the records of the first file that the second lacks, so once the header is
    // stripped each remaining line is a PASS call that the tumour truth does not hold.
    const size_t wrong = lines(sh("bcftools isec -C -w1 " + d + "/t20pass.vcf.gz " + d + "/somatic.vcf.gz | grep -v '^#'")).size();
    ASSERT_GT(pass.size(), 5u);
    EXPECT_LE((double)wrong / (double)pass.size(), 0.25) << wrong << " of " << pass.size();
    // With -n=2 only records found in both files are written. grep -c prints its count even when
    // it is zero, hence the comparison with "0\n"; the exit status 1 that grep gives then is not
    // looked at.
    EXPECT_EQ(sh("bcftools isec -n=2 -w1 " + d + "/t20pass.vcf.gz " + *dir + "/N/truth.vcf.gz | grep -vc '^#'"), "0\n");
}

TEST_F(VantorAcceptance, ShardsOfTenThousandWriteNoPositionTwiceAndTheSameRecords) {
    const std::string whole = call("t20", "--disable_detector sv");
    const std::string cut = call("t20_shards", "--disable_detector sv", "--traverse_param 10000/1000");
    const std::vector<std::string> k = keys(cut);
    EXPECT_EQ(std::set<std::string>(k.begin(), k.end()).size(), k.size()) << "a record written twice";
    // Whole record lines are compared here, so a changed QUAL or INFO value counts as a
    // difference, not only a missing site.
    const std::vector<std::string> a = lines(sh("bcftools view -H " + whole)), b = lines(sh("bcftools view -H " + cut));
    ASSERT_GT(a.size(), 20u);
    const std::set<std::string> bSet(b.begin(), b.end());
    size_t same = 0;
    for (const std::string& l : a) same += bSet.count(l);
    // Checking against both sizes catches records lost by the shards as well as records they add.
    // With 500 lines the bound is 499.5, so a single differing line fails; with 1500 it is 1498.5
    // and one is tolerated.
    EXPECT_GE((double)same, 0.999 * (double)a.size()) << same << " of " << a.size();
    EXPECT_GE((double)same, 0.999 * (double)b.size()) << same << " of " << b.size();
}

TEST_F(VantorAcceptance, GivenSomaticTruthWritesEveryCoveredSite) {
    const std::string vcf = call("t20_given", "--given " + tmp->path() + "/truth.vcf.gz");
    const std::vector<std::string> got = keys(vcf);
    const std::set<std::string> gotSet(got.begin(), got.end());
    EXPECT_EQ(gotSet.size(), got.size()) << "a record written twice";
    int covered = 0;
    for (const auto& [k, af] : *truth) {
        // Cuts at the second colon from the right. For "c:10:A:T" the last colon is at 6, the
        // search from 5 finds the one at 4, and the locus is "c:10", from which the next line
        // takes "10".
        const size_t c1 = k.rfind(':', k.rfind(':') - 1);
        const std::string locus = k.substr(0, c1);
        const std::string pos = locus.substr(locus.rfind(':') + 1);
        // The -a option prints a row for a position without reads too, so the third column is
        // normally a number, 0 included. Empty output is read as 0 below, because stoi throws on
        // an empty string.
        const std::string depth =
            sh("samtools depth -a -r " + kContig + ":" + pos + "-" + pos + " " + *dir + "/tumour20.bam | cut -f3");
        if (std::stoi(depth.empty() ? "0" : depth) == 0) continue;
        ++covered;
        EXPECT_TRUE(gotSet.count(k)) << k;
    }
    // Keeps the loop from passing for want of sites to check.
    EXPECT_GT(covered, 20);
    // Nothing but the given alleles.
    for (const std::string& k : got) EXPECT_TRUE(truth->count(k)) << k;
}

TEST_F(VantorAcceptance, StrictPysamReadAtEverySynModeLevel) {
    const std::string script = kData + "/../algo/zadu/RUzozo/vantor_acceptance_strict.py";
    for (int level = 0; level <= 4; ++level) {
        SCOPED_TRACE("syndbgmode=" + std::to_string(level));
        // Each level has its own name, and so its own file. The setting stands before the command,
        // so the shell gives it to that one run only.
        const std::string vcf = call("strict" + std::to_string(level), "--disable_detector sv",
                                     "--traverse_param 10000/1000", kSmallRegion, "syndbgmode=" + std::to_string(level));
        int st = 0;
        const std::string out = sh(testsupport::python3() + " " + script + " " + vcf + " 2>&1", &st);
        EXPECT_EQ(st, 0) << out;
        // htslib starts its warnings with "[W::" and carries on, so the exit status alone would
        // not show them; the 2>&1 above brings them into out.
        EXPECT_EQ(out.find("[W::"), std::string::npos) << out;
        EXPECT_NE(out.find("records "), std::string::npos) << out;
        EXPECT_EQ(out.find("records 0\n"), std::string::npos) << "no record to read";
    }
}

// ---- messages, on the bundled pair ------------------------------------------------------------

TEST(VantorMessages, WrongSampleMissingIndexAndBadThresholdSayWhatToFix) {
    for (const char* tool : {"samtools", "bgzip"}) ASSERT_TRUE(testsupport::toolPresent(tool));
    testsupport::TempDir dir("vantor_messages");
    const std::string d = dir.path();
    // Both files hold the reads of the same sample.bam and differ only in their read group, which
    // is enough for checks on sample names.
    for (const char* sm : {"TUMOR", "NORMAL"})
        sh("samtools addreplacerg -r 'ID:" + std::string(sm) + "' -r 'SM:" + sm + "' -o " + d + "/" + sm + ".bam " +
           kData + "/bam/sample.bam && samtools index " + d + "/" + sm + ".bam");
    // Only the BAM is copied, so the new name has no index next to it.
    sh("cp " + d + "/TUMOR.bam " + d + "/UNINDEXED.bam");
    // The stream is a temporary, closed at the end of this statement, before bgzip reads the file.
    std::ofstream(d + "/sites.vcf") << "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=60000>\n"
                                    << "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrA\t10\t.\tA\tC\t.\t.\t.\n";
    sh("bgzip -f " + d + "/sites.vcf");  // no .tbi
    struct Case {
        std::string tumourBam;
        std::string args;
        const char* message;
    };
    const std::string noIndex = d + "/sites.vcf.gz";
    // NORMAL.bam is an input in each run, so the row that names only the tumour sample leaves the
    // tag NORMAL unused.
    const Case cases[] = {
        {"TUMOR.bam", "--tumor_sample TUMOUR --normal_sample NORMAL",
         "Vantor: tumor sample SM tag \"TUMOUR\" is not present in the bam file"},
        {"TUMOR.bam", "--tumor_sample TUMOR --normal_sample NORMAL_1",
         "Vantor: normal sample SM tag \"NORMAL_1\" is not present in the bam file"},
        {"TUMOR.bam", "--tumor_sample TUMOR", "Vantor: the input bam file has SM tags that are not being used"},
        {"UNINDEXED.bam", "--tumor_sample TUMOR --normal_sample NORMAL", "Failed to load index file"},
        {"TUMOR.bam", "--tumor_sample TUMOR --normal_sample NORMAL --given " + noIndex,
         "Failed to load index for"},
        {"TUMOR.bam", "--tumor_sample TUMOR --normal_sample NORMAL --dbsnp " + noIndex,
         "Failed to load index for"},
        {"TUMOR.bam", "--tumor_sample TUMOR --normal_sample NORMAL --min_tumor_lod abc",
         "Vantor: Invalid min_tumor_lod value abc"},
        {"TUMOR.bam", "--tumor_sample TUMOR --normal_sample NORMAL --min_tumor_lod -1",
         "Vantor: min_tumor_lod val -1 is not a double >= 0.000000"},
        {"TUMOR.bam", "--tumor_sample TUMOR --normal_sample NORMAL --min_map_qual 300",
         "Vantor: min_map_qual val 300 is out of range [0, 255]"},
        {"TUMOR.bam", "--tumor_sample TUMOR --normal_sample NORMAL --syn_mode --indel:chrx:syn_cluster_ecnt -2",
         "Vantor: indel:chrx:syn_cluster_ecnt val -2 is not a double >= 0.000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::vector<std::string> a = {"-r", kData + "/bam/ref.fa", "-i", d + "/" + c.tumourBam, "-i", d + "/NORMAL.bam",
                                      "--algo", "Vantor"};
        // Arguments are split at blanks without any quoting, so neither an option value nor the
        // temporary path within noIndex may contain one.
        std::stringstream ss(c.args);
        for (std::string w; ss >> w;) a.push_back(w);
        a.insert(a.end(), {"--disable_detector", "sv", d + "/out.vcf.gz"});
        const DriverResult r = runDriverInProcess(a, d);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // All cases share this output path, so a file left by one would also fail the ones after
        // it.
        EXPECT_FALSE(std::filesystem::exists(d + "/out.vcf.gz"));
    }
}
