// dataset tests: CallsurveyData.*
// Callsurvey run by the driver: argument errors, help, records counted once across window and
// shard edges and only inside the run's intervals, a call set without samples, and calls made by
// bcftools on the realistic data set (two samples, and one haploid sample) compared with Picard's
// CollectVariantCallingMetrics.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/peer_cache.h"
#include "support/test_files.h"

namespace {

using testsupport::readFile;
using testsupport::run;
using testsupport::splitLines;

// Runs the built driver as a child process and judges it by exit status, error text and the two
// metrics files it writes. Small references and VCFs are generated in a shared temporary
// directory, and row turns a line of an output table into a map from column title to cell. The
// larger comparison first derives its call sets with a shell script, then runs the driver and
// Picard on the same files and hands both outputs to a Python script. Runs are compared with each
// other after their first line, the command line, is cut off.
const std::string kDriver = MORVATEL_DRIVER;
// Found relative to the test data directory; compare uses it to locate compare_metrics.py.
const std::string kHere = std::string(MORVATEL_TEST_DATA) + "/../algo/metrics";

// True for whatever stat can reach, directories included; an error of any kind counts as absent.
bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// The order of the redirections matters: stderr is first sent to the captured stream and only then
// is stdout discarded. The other way round both would be lost and the message checks would see no
// text.
std::string driver(const std::string& args, int* status) { return run(kDriver + " " + args + " 2>&1 >/dev/null", status); }

// Built on first use and then shared by the tests of this process. If the tool is missing or
// indexing fails, the exception leaves the static uninitialized, so the next call tries again.
// Contig c1 is all A and c2 all C, so REF alleles in the test records must be runs of those
// letters.
const std::string& reference() {
    static std::string ref = [] {
        if (!testsupport::haveTool("samtools")) throw std::runtime_error("missing tool: samtools");
        const std::string r = testsupport::sharedTempDir() + "/cs_ref.fa";
        testsupport::writeFile(r, ">c1\n" + std::string(400, 'A') + "\n>c2\n" + std::string(50, 'C') + "\n");
        int st = 0;
        run("samtools faidx " + r, &st);
        if (st != 0) throw std::runtime_error("samtools faidx failed");
        return r;
    }();
    return ref;
}

// Writes, compresses and indexes a VCF; returns the .vcf.gz path.
std::string makeVcf(const std::string& name, const std::string& samples, const std::vector<std::string>& records,
                    int c1Length = 400) {
    // samples holds tab-separated names. When it is empty the header ends at INFO, so the records
    // must then have eight columns and no genotypes. A c1Length other than 400 makes a header that
    // contradicts the reference, which the contig check needs.
    std::string text = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=" + std::to_string(c1Length) +
                       ">\n##contig=<ID=c2,length=50>\n##FILTER=<ID=LowQual,Description=\"low\">\n"
                       "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                       "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO" +
                       (samples.empty() ? "" : "\tFORMAT\t" + samples) + "\n";
    for (const std::string& r : records) text += r + "\n";
    const std::string path = testsupport::sharedTempDir() + "/" + name + ".vcf";
    testsupport::writeFile(path, text);
    int st = 0;
    // bgzip -f replaces a file left by an earlier call with the same name, and && lets a failure
    // of either tool reach the status. tabix needs the records grouped by contig and sorted by
    // position.
    const std::string out = run("bgzip -f " + path + " 2>&1 && tabix -f -p vcf " + path + ".gz 2>&1", &st);
    if (st != 0) throw std::runtime_error("bgzip/tabix: " + out);
    return path + ".gz";
}

// Cells of the data row of a two-line table (title, row) following the command-line line.
std::map<std::string, std::string> row(const std::string& file, size_t index = 0) {
    const auto lines = splitLines(readFile(file));
    std::map<std::string, std::string> out;
    if (lines.size() < 3 + index) return out;
    std::vector<std::string> head, cells;
    std::stringstream h(lines[1]), c(lines[2 + index]);
    for (std::string t; std::getline(h, t, '\t');) head.push_back(t);
    for (std::string t; std::getline(c, t, '\t');) cells.push_back(t);
    // getline yields no cell after a trailing tab, so a row can have fewer cells than titles; the
    // loop stops at the shorter of the two.
    for (size_t k = 0; k < head.size() && k < cells.size(); ++k) out[head[k]] = cells[k];
    return out;
}

TEST(CallsurveyRun, ArgumentErrors) {
    const std::string ref = reference();
    const std::string vcf = makeVcf("cs_args", "s1", {"c1\t10\t.\tA\tG\t50\tPASS\t.\tGT\t0/1"});
    // Identical to the first VCF except that its header gives c1 a length of 999 instead of 400,
    // so only the contig check can reject it.
    const std::string bad = makeVcf("cs_bad", "s1", {"c1\t10\t.\tA\tG\t50\tPASS\t.\tGT\t0/1"}, 999);
    const std::string out = testsupport::sharedTempDir() + "/cs_never";
    const std::string both = " -v " + vcf + " -d " + vcf;
    struct Case {
        std::string args, message;
    } cases[] = {
        {"-r " + ref + " --algo Callsurvey --foo 1" + both + " " + out, "Callsurvey: unknown option"},
        {"-r " + ref + " --algo Callsurvey" + both, "Callsurvey: missing output file"},
        {"-r " + ref + " --algo Callsurvey" + both + " " + out + " x", "Callsurvey: extra argument after output"},
        {"--algo Callsurvey" + both + " " + out, "Error: Callsurvey: Missing reference"},
        {"-r " + ref + " --algo Callsurvey -v " + vcf + " " + out, "Callsurvey: no reference dbSNP file"},
        {"-r " + ref + " --algo Callsurvey --dbsnp " + vcf + " " + out, "Callsurvey: no vcf file for analysis"},
        {"-r " + ref + " --algo Callsurvey --vcf " + bad + " -d " + vcf + " " + out,
         "Callsurvey: Contigs in vcf " + bad + " are not compatible with reference"},
        {"-r " + ref + " --algo Callsurvey" + both + " " + out + "/no/dir",
         "Callsurvey: cannot open file " + out + "/no/dir.variant_calling_summary_metrics, No such file"},
    };
    // Each case must exit with status 1, name its cause and leave neither metrics file. The cases
    // share one output prefix, so a file written by an earlier case would show up in the later
    // ones too.
    for (const Case& c : cases) {
        int st = 0;
        const std::string err = driver(c.args, &st);
        EXPECT_EQ(1, st) << c.args << "\n" << err;
        EXPECT_NE(std::string::npos, err.find(c.message)) << c.args << "\n" << err;
        EXPECT_FALSE(exists(out + ".variant_calling_summary_metrics")) << c.args;
        EXPECT_FALSE(exists(out + ".variant_calling_detail_metrics")) << c.args;
    }
    int st = 0;
    // Help must succeed without a reference or VCF, and must create no output even though a prefix
    // is given.
    const std::string help = driver("--help --algo Callsurvey " + out, &st);
    EXPECT_EQ(0, st);
    EXPECT_NE(std::string::npos,
              help.find("Usage for Callsurvey:\n  driver -r reference.fasta [driver_options] \\\n         --algo "
                        "Callsurvey [algo_options] --vcf/-v input.vcf \\\n         --dbsnp/-d dbsnp.vcf outputPrefix\n\n"
                        "Options for Callsurvey:\n  -d, --dbsnp           dbSNP file\n"
                        "  -v, --vcf             Input VCF file for analysis\n"))
        << help;
    EXPECT_FALSE(exists(out + ".variant_calling_summary_metrics"));
}

TEST(CallsurveyRun, EachRecordOnceInsideTheRunsRegions) {
    const std::string ref = reference();
    // Records at window (10) and shard (50) edges, a deletion crossing both, one on c2.
    const std::vector<std::string> recs = {
        "c1\t1\t.\tA\tG\t50\tPASS\t.\tGT:AD\t0/1:6,4\t0/0:9,0",
        "c1\t10\t.\tA\tC\t50\tPASS\t.\tGT:AD\t1/1:0,8\t0/1:3,3",
        "c1\t11\t.\tA\tT\t50\tLowQual\t.\tGT:AD\t0/1:5,5\t0/0:9,0",
        "c1\t48\t.\tAAAAAA\tA\t50\tPASS\t.\tGT\t0/1\t0/1",
        "c1\t51\t.\tA\tG\t50\tPASS\t.\tGT\t0/0\t0/0",
        "c1\t60\t.\tA\tAT\t50\t.\t.\tGT\t1/1\t./.",
        "c1\t100\t.\tA\tG,T\t50\tPASS\t.\tGT\t1/2\t0/1",
        "c1\t101\t.\tAA\tGT\t50\tPASS\t.\tGT\t0/1\t0/0",
        "c1\t399\t.\tA\tG\t50\tPASS\t.\tGT\t0|1\t1|1",
        "c2\t5\t.\tCC\tC\t50\tPASS\t.\tGT\t0/1\t0/0",
    };
    // Beyond the edges, the records cover the ways a call is classed. The one at 51 is homozygous
    // reference in both samples and adds to no SNP count, the one at 60 has no filter value and
    // counts as passing, and AA to GT at 101 is neither a SNP nor an indel but still counts as a
    // singleton.
    const std::string vcf = makeVcf("cs_edges", "s1\ts2", recs);
    // The deletion at 47 removes bases 48 to 50 and so overlaps the call at 48 without sharing its
    // position or alleles. It therefore tests dbSNP matching of indels by the bases covered.
    const std::string db = makeVcf("cs_edges_db", "", {"c1\t10\t.\tA\tC\t.\t.\t.", "c1\t47\t.\tAAAA\tA\t.\t.\t."});
    const std::string dir = testsupport::sharedTempDir();
    auto summary = [&](const std::string& opts, const std::string& tag) {
        int st = 0;
        const std::string err = driver(opts + " -r " + ref + " --algo Callsurvey -v " + vcf + " -d " + db + " " + dir + "/" + tag, &st);
        EXPECT_EQ(0, st) << err;
        const std::string s = readFile(dir + "/" + tag + ".variant_calling_summary_metrics");
        const std::string d = readFile(dir + "/" + tag + ".variant_calling_detail_metrics");
        // The first line of each file is dropped because it records the command line, which
        // differs between runs by options and output name.
        return s.substr(s.find('\n')) + d.substr(d.find('\n'));
    };
    const std::string whole = summary("-t 1", "cs_e1");
    // With a shard of 50 and a window of 10, the deletion from 48 to 53 crosses both edges.
    // Counting a record once per window it touches would change the totals against the
    // single-thread run.
    EXPECT_EQ(whole, summary("-t 3 --traverse_param 50/10", "cs_e2"));
    // Sizes of 7 and 3 don't divide the contig lengths, so the edges fall at other places than in
    // the run before.
    EXPECT_EQ(whole, summary("-t 2 --traverse_param 7/3", "cs_e3"));
    auto s = row(dir + "/cs_e1.variant_calling_summary_metrics");
    EXPECT_EQ("3", s["TOTAL_SNPS"]);  // 1, 10, 399
    EXPECT_EQ("1", s["NUM_IN_DB_SNP"]);
    EXPECT_EQ("1", s["FILTERED_SNPS"]);
    EXPECT_EQ("3", s["TOTAL_INDELS"]);  // 48 (in dbSNP: the deletion at 47 covers it), 60, c2:5
    EXPECT_EQ("1", s["NUM_IN_DB_SNP_INDELS"]);
    EXPECT_EQ("1", s["TOTAL_MULTIALLELIC_SNPS"]);
    EXPECT_EQ("0", s["TOTAL_COMPLEX_INDELS"]);
    // A singleton has exactly one variant allele over all samples. The call at 60 is 1/1 and so
    // has two, and 399 has three.
    EXPECT_EQ("3", s["NUM_SINGLETONS"]);  // 1, 101, c2:5
    // Reference depth over total depth: (6 + 3) / (6 + 4 + 3 + 3) = 9 / 16. The filtered call at
    // 11 is left out; its 5,5 would have lowered the value.
    EXPECT_EQ("0.5625", s["SNP_REFERENCE_BIAS"]);  // heterozygous depths: s1 at 1 (6,4), s2 at 10 (3,3)
    EXPECT_EQ("1", s["NOVEL_INS_DEL_RATIO"]);  // 60 against c2:5
    EXPECT_EQ("0", s["DBSNP_INS_DEL_RATIO"]);
    // With two novel transitions and no novel transversion the divisor is zero, and the ratio is
    // written as 0.
    EXPECT_EQ("0", s["NOVEL_TITV"]);  // 1 and 399 are transitions; the transversion at 10 is in dbSNP
    auto s1 = row(dir + "/cs_e1.variant_calling_detail_metrics", 0);
    EXPECT_EQ("s1", s1["SAMPLE_ALIAS"]);
    // Six heterozygous calls over two homozygous variants. The 1/2 at 100 counts as heterozygous
    // although it has no reference allele, and so does the phased 0|1 at 399.
    EXPECT_EQ("3", s1["HET_HOMVAR_RATIO"]);  // het at 1, 48, 100, 101, 399, c2:5; hom-var at 10, 60
    EXPECT_EQ("1", s1["FILTERED_SNPS"]);
    auto s2 = row(dir + "/cs_e1.variant_calling_detail_metrics", 1);
    EXPECT_EQ("s2", s2["SAMPLE_ALIAS"]);
    EXPECT_EQ("3", s2["HET_HOMVAR_RATIO"]);  // het at 10, 48, 100; hom-var at 399
    // Only the records inside the intervals count.
    summary("-t 2 --interval c1:1-10 --interval c1:100-100", "cs_int");
    auto i = row(dir + "/cs_int.variant_calling_summary_metrics");
    EXPECT_EQ("2", i["TOTAL_SNPS"]);
    EXPECT_EQ("0", i["FILTERED_SNPS"]);
    EXPECT_EQ("1", i["TOTAL_MULTIALLELIC_SNPS"]);
    EXPECT_EQ("0", i["TOTAL_INDELS"]);
    // A call set without samples: summary counted, detail table empty.
    const std::string sites = makeVcf("cs_sites", "", {"c1\t10\t.\tA\tC\t50\tPASS\t.", "c1\t20\t.\tA\tAC\t50\tq\t."});
    int st = 0;
    driver("-r " + ref + " --algo Callsurvey -v " + sites + " -d " + db + " " + dir + "/cs_sites", &st);
    ASSERT_EQ(0, st);
    auto z = row(dir + "/cs_sites.variant_calling_summary_metrics");
    EXPECT_EQ("1", z["TOTAL_SNPS"]);
    EXPECT_EQ("1", z["FILTERED_INDELS"]);
    EXPECT_EQ("1", z["PCT_DBSNP"]);
    const auto d = splitLines(readFile(dir + "/cs_sites.variant_calling_detail_metrics"));
    // The command line, the titles and one empty line: the table keeps its header even when there
    // is no sample to list.
    ASSERT_EQ(3u, d.size());
    EXPECT_EQ(0u, d[1].find("SAMPLE_ALIAS\tHET_HOMVAR_RATIO\tTOTAL_SNPS\t"));
    EXPECT_EQ("", d[2]);
}

// ----- the realistic data set

class CallsurveyData : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so a missing data set or tool is
    // reported by itself and not as a later command error.
    void SetUp() override {
        ASSERT_TRUE(testsupport::dataSetPresent(&ds));
        for (const char* t : {"samtools", "bcftools", "bgzip", "tabix", "PicardCommandLine"})
            ASSERT_TRUE(testsupport::toolPresent(t));
    }
    std::string ds;
};

// Calls on the data set, made once per data set (a lock lets test processes share them), on its
// first contigs up to 1.5 Mb to stay cheap:
//   two.vcf.gz  bcftools mpileup -a AD | call -mv | filter -s LowQual on sample1.bam with every
//               pair given one of two read groups (samples sA and sB)
//   one.vcf.gz  the same on sample1.bam alone with --ploidy 1
//   dbsnp.vcf.gz truth.vcf.gz without every third record
const std::string& calls(const std::string& ds) {
    // The static keeps the directory of the first data set asked for, so one process must pass the
    // same ds each time.
    static std::string dir = [&] {
        const std::string d = testsupport::derivedDataDir(ds, "callsurvey");
        // DONE is checked under the lock and touched last, and the script stops at the first
        // failing command, so an interrupted run is redone and not taken as complete. Read groups
        // alternate by read name, which keeps both mates in one sample. Dropping every third truth
        // record from the dbSNP file leaves some calls novel. The first contig is always used, and
        // later ones only while the running total stays within 1.5 Mb.
        const std::string script =
            "set -eo pipefail; d=" + d + "; ds=" + ds +
            "; mkdir -p $d; exec 9>$d/lock; flock 9; [ -f $d/DONE ] && exit 0\n"
            "regions=$(awk '{s += $2; if (n++ == 0 || s <= 1500000) r = r (r == \"\" ? \"\" : \",\") $1} END {print r}' "
            "$ds/ref.fa.fai)\n"
            "samtools view -h $ds/sample1.bam | awk 'BEGIN{OFS=\"\\t\"} /^@RG/{print \"@RG\\tID:rgA\\tSM:sA\\tLB:lA\"; "
            "print \"@RG\\tID:rgB\\tSM:sB\\tLB:lB\"; next} /^@/{print; next} "
            "{if (!($1 in g)) g[$1] = (n++ % 2 ? \"rgB\" : \"rgA\"); sub(/RG:Z:[^\\t]*/, \"RG:Z:\" g[$1]); print}' "
            "| samtools view -b -o $d/two.bam - && samtools index $d/two.bam\n"
            "bcftools mpileup -a AD -r $regions -f $ds/ref.fa $d/two.bam 2>/dev/null | bcftools call -mv 2>/dev/null "
            "| bcftools filter -s LowQual -e 'QUAL<30' -Oz -o $d/two.vcf.gz && tabix -f $d/two.vcf.gz\n"
            "bcftools mpileup -a AD -r $regions -f $ds/ref.fa $ds/sample1.bam 2>/dev/null "
            "| bcftools call -mv --ploidy 1 2>/dev/null | bcftools filter -s LowQual -e 'QUAL<30' -Oz -o $d/one.vcf.gz "
            "&& tabix -f $d/one.vcf.gz\n"
            "zcat $ds/truth.vcf.gz | awk '/^#/{print; next} {if (++n % 3) print}' | bgzip > $d/dbsnp.vcf.gz "
            "&& tabix -f $d/dbsnp.vcf.gz\n"
            "rm -f $d/two.bam $d/two.bam.bai; touch $d/DONE\n";
        // Writing the script to a file spares its nested quotes another round of shell parsing,
        // and running it with bash provides pipefail.
        testsupport::writeFile(testsupport::sharedTempDir() + "/cs_calls.sh", script);
        int st = 0;
        const std::string out = run("bash " + testsupport::sharedTempDir() + "/cs_calls.sh 2>&1", &st);
        if (st != 0) throw std::runtime_error("making the calls failed: " + out);
        return d;
    }();
    return dir;
}

// Returns an empty string when the files agree and the script's report otherwise, so a failed
// EXPECT_EQ prints the differences. A script that fails silently still gives a non-empty text and
// can't pass as a match.
std::string compare(const std::string& ours, const std::string& picard, const std::string& opts) {
    int st = 0;
    const std::string out =
        run("/usr/bin/python3 " + kHere + "/compare_metrics.py " + ours + " 0 " + picard + " metrics " + opts + " 2>&1", &st);
    return st == 0 ? std::string() : (out.empty() ? "compare failed" : out);
}

// Both tables equal Picard's; fractions to the six significant digits we print.
TEST_F(CallsurveyData, EqualsPicard) {
    const std::string c = calls(ds);
    const std::string dir = testsupport::sharedTempDir();
    for (const char* name : {"two", "one"}) {
        const std::string ours = dir + "/cs_data_" + name;
        int st = 0;
        const std::string err = driver("-t 4 -r " + ds + "/ref.fa --algo Callsurvey --vcf " + c + "/" + name +
                                           ".vcf.gz --dbsnp " + c + "/dbsnp.vcf.gz " + ours,
                                       &st);
        ASSERT_EQ(0, st) << err;
        const std::string pic = dir + "/cs_picard_" + name;
        const std::string log = testsupport::runPeer(
            {"PicardCommandLine CollectVariantCallingMetrics I=" + c + "/" + name + ".vcf.gz DBSNP=" + c +
                 "/dbsnp.vcf.gz SEQUENCE_DICTIONARY=" + ds + "/ref.dict O=" + pic + " 2>&1",
             {pic + ".variant_calling_summary_metrics", pic + ".variant_calling_detail_metrics"}, {},
             testsupport::picardFiles()},
            &st);
        // Only the last 3000 characters of the log are shown, since the cause of a failure usually
        // stands at its end.
        ASSERT_EQ(0, st) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        // Picard writes '?' for a reference bias without heterozygous depths; ours is 0.
        const bool haploid = std::string(name) == "one";
        const std::string skip = haploid ? " --skip SNP_REFERENCE_BIAS" : "";
        // Rounding to six significant digits changes a value by at most 5 parts in a million, the
        // worst case being just above a power of ten, such as 1.000005. That is the relative
        // tolerance here.
        EXPECT_EQ("", compare(ours + ".variant_calling_summary_metrics", pic + ".variant_calling_summary_metrics",
                              "--by-order --rel 5e-6" + skip))
            << name;
        // Rows are paired by sample name, so the order in which the two programs list the samples
        // doesn't matter.
        EXPECT_EQ("", compare(ours + ".variant_calling_detail_metrics", pic + ".variant_calling_detail_metrics",
                              "--key SAMPLE_ALIAS --rel 5e-6" + skip))
            << name;
        auto s = row(ours + ".variant_calling_summary_metrics");
        // Two tables of zeros would also agree, so these checks make sure that the call set really
        // exercises the known, novel and filtered counts.
        EXPECT_NE("0", s["TOTAL_SNPS"]) << name;
        EXPECT_NE("0", s["NUM_IN_DB_SNP"]) << name;
        EXPECT_NE("0", s["NOVEL_SNPS"]) << name;
        EXPECT_NE("0", s["FILTERED_SNPS"]) << name;
        if (haploid) {
            EXPECT_EQ("0", s["SNP_REFERENCE_BIAS"]);
            EXPECT_EQ("0", s["NUM_SINGLETONS"]) << "a haploid call is homozygous";
        } else {
            EXPECT_NE("0", s["NUM_SINGLETONS"]);
        }
    }
    // The same bytes at any thread count and shard size.
    std::string first;
    // The three runs write to the same prefix, and each result is read back before the next run
    // replaces it. The first one becomes the standard for the other two, with the command line cut
    // off because it names the differing options.
    for (const char* t : {"-t 1", "-t 8", "-t 8 --traverse_param 10000/1000"}) {
        int st = 0;
        const std::string out = dir + "/cs_det";
        const std::string err = driver(std::string(t) + " -r " + ds + "/ref.fa --algo Callsurvey -v " + c +
                                           "/two.vcf.gz -d " + c + "/dbsnp.vcf.gz " + out,
                                       &st);
        ASSERT_EQ(0, st) << err;
        const std::string a = readFile(out + ".variant_calling_summary_metrics");
        const std::string b = readFile(out + ".variant_calling_detail_metrics");
        const std::string now = a.substr(a.find('\n')) + b.substr(b.find('\n'));
        if (first.empty()) first = now;
        else EXPECT_EQ(first, now) << t;
    }
}

}  // namespace
