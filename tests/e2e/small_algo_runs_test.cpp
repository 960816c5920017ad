// Whole runs through the real driver, on the bundled reads (tests/data/bam) or a few hundred made-up
// calls, of the algos whose other end-to-end tests read the realistic data set: so that every algo's
// whole path, from its options to its published outputs, also runs in the quick tier and under the
// sanitizers. Each run's outputs are read back by samtools or bcftools and checked for what the
// small input decides.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

using testsupport::readFile;
using testsupport::run;
using testsupport::splitLines;
using testsupport::writeFile;

const std::string kData = MORVATEL_TEST_DATA;
const std::string kDriver = MORVATEL_DRIVER;
const std::string kRef = kData + "/bam/ref.fa";
const std::string kBam = kData + "/bam/sample.bam";

const testsupport::TempDir& work() {
    static testsupport::TempDir d("small_runs");
    return d;
}

// Runs the driver with `args`; its exit status, standard error in *err.
int driver(const std::string& args, std::string* err = nullptr) {
    const std::string errFile = work() / "last.err";
    int st = 0;
    run(kDriver + " " + args + " 2>" + errFile, &st);
    if (err) *err = readFile(errFile);
    return st;
}

int count(const std::string& cmd) { return std::stoi(run(cmd + " | wc -l")); }

// The bundled reads with `copies` of their first mapped pairs again under new names, sorted and
// indexed: each copy is a duplicate of its pair by position, strand and length.
std::string bamWithCopies(int copies) {
    const std::string out = work() / ("copies" + std::to_string(copies) + ".bam");
    const std::string awk = "gawk -v n=" + std::to_string(copies) +
                            " 'BEGIN{OFS=\"\\t\"} /^@/{print;next} {print} "
                            "and($2,1) && !and($2,4) && !and($2,8) && !and($2,256) && !and($2,2048) && !($1 in seen) "
                            "&& k<n && $7==\"=\" && $9>0 {seen[$1]=1; k++} "
                            "($1 in seen){c=$0; sub(/^[^\\t]*/, \"copy_\" $1, c); print c}'";
    int st = 0;
    run("samtools view -h " + kBam + " | " + awk + " | samtools sort -o " + out + " - 2>&1 && samtools index " + out,
        &st);
    EXPECT_EQ(st, 0);
    return out;
}

// Markscan's score lines, then Twinmark given them: the records come back unchanged but for the
// duplicate flag, which every copied pair gets on exactly one of its two instances, and the metrics
// name the library. The same flags at one thread and at three over small shards.
TEST(SmallAlgoRuns, MarkscanAndTwinmarkFlagTheCopiedPairs) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    ASSERT_TRUE(testsupport::toolPresent("gawk"));
    const int copies = 12;
    const std::string plain = bamWithCopies(0), copied = bamWithCopies(copies);
    auto flagged = [](const std::string& bam) { return count("samtools view -f 1024 " + bam); };
    // Twinmark on `bam` after Markscan; the marked BAM's path.
    auto mark = [](const std::string& bam, const std::string& name, const std::string& opts) {
        std::string err;
        const std::string score = work() / (name + ".score.txt"), out = work() / (name + ".bam");
        EXPECT_EQ(driver("-t 2 -r " + kRef + " -i " + bam + " --algo Markscan " + score, &err), 0) << err;
        EXPECT_EQ(driver(opts + " -r " + kRef + " -i " + bam + " --algo Twinmark --score_info " + score + " --metrics " +
                             work() / (name + ".metrics.txt") + " " + out,
                         &err),
                  0)
            << err;
        return out;
    };
    const int before = flagged(mark(plain, "plain", "-t 2"));
    const std::string strip =
        " | gawk 'BEGIN{OFS=\"\\t\"} {$2 = and($2, compl(1024)); s = $1; for (i = 2; i <= NF; i++) if ($i !~ /^PG:Z:/) "
        "s = s \"\\t\" $i; print s}' | sort | cksum";
    std::string flags;
    for (const std::string opts : {"-t 1", "-t 3 --traverse_param 20000/1000"}) {
        SCOPED_TRACE(opts);
        const std::string out = mark(copied, "copied", opts);
        EXPECT_EQ(run("samtools quickcheck -v " + out + " && echo ok"), "ok\n");
        EXPECT_EQ(flagged(out), before + 2 * copies);
        // Only the duplicate flag differs from the input's records.
        EXPECT_EQ(run("samtools view " + out + strip), run("samtools view " + copied + strip));
        const std::string these = run("samtools view -f 1024 " + out + " | cut -f 1,2 | sort | cksum");
        if (flags.empty()) flags = these;
        EXPECT_EQ(these, flags);
        const std::string metrics = readFile(work() / "copied.metrics.txt");
        EXPECT_NE(metrics.find("\nlib1\t"), std::string::npos) << metrics;
    }
}

// A recalibration table from the bundled reads, with bcftools' calls on them as the known sites.
TEST(SmallAlgoRuns, BasetuneWritesATableOfTheReadsQualities) {
    ASSERT_TRUE(testsupport::toolPresent("bcftools"));
    const std::string known = work() / "known.vcf.gz";
    int st = 0;
    run("bcftools mpileup -f " + kRef + " " + kBam + " 2>/dev/null | bcftools call -mv -Oz -o " + known +
            " 2>/dev/null && bcftools index -t " + known,
        &st);
    ASSERT_EQ(st, 0);
    const std::string table = work() / "recal.table";
    std::string err;
    ASSERT_EQ(driver("-t 1 -r " + kRef + " -i " + kBam + " --algo Basetune -k " + known + " " + table, &err), 0) << err;
    const std::string text = readFile(table);
    for (const char* part : {"#:MORVATEL_QCAL_TABLE:Arguments:", "#:MORVATEL_QCAL_TABLE:Quantized:",
                             "#:MORVATEL_QCAL_TABLE:RecalTable0:", "#:MORVATEL_QCAL_TABLE:RecalTable1:",
                             "#:MORVATEL_QCAL_TABLE:RecalTable2:", "\nrg1\t"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text.substr(0, 2000);
    // The same table at one thread and at three over small shards.
    const std::string again = work() / "recal3.table";
    ASSERT_EQ(driver("-t 3 --traverse_param 7000/500 -r " + kRef + " -i " + kBam + " --algo Basetune -k " + known + " " +
                         again,
                     &err),
              0)
        << err;
    EXPECT_EQ(readFile(again), text);
}

// Calls in shuffled order come back as bcftools sorts them, in a file tabix can index.
TEST(SmallAlgoRuns, VcfSortOrdersShuffledCallsAsBcftools) {
    ASSERT_TRUE(testsupport::toolPresent("bcftools"));
    const std::string in = work() / "shuffled.vcf.gz", out = work() / "sorted.vcf.gz";
    int st = 0;
    run("(bcftools view -h " + kData + "/boost/calls.vcf.gz; bcftools view -H " + kData +
            "/boost/calls.vcf.gz | awk '{print (NR * 7919) % 1009 \"\\t\" $0}' | sort -n | cut -f 2-) | bgzip -c > " +
            in,
        &st);
    ASSERT_EQ(st, 0);
    ASSERT_NE(run("bcftools view -H " + in + " | cksum"), run("bcftools view -H " + kData + "/boost/calls.vcf.gz | cksum"));
    std::string err;
    ASSERT_EQ(driver("-t 2 -r " + kRef + " --algo _VcfSort --in " + in + " " + out, &err), 0) << err;
    EXPECT_EQ(run("bcftools view -H " + out + " | cksum"), run("bcftools sort " + in + " 2>/dev/null | bcftools view -H | cksum"));
    EXPECT_GT(count("bcftools view -H " + out), 10);
    // The index the run wrote beside its output answers as bcftools' reading of the whole file.
    EXPECT_EQ(run("tabix " + out + " chrB:5000-30000 | cksum"),
              run("bcftools view -H " + out + " | gawk '$1 == \"chrB\" && $2 <= 30000 && $2 + length($4) > 5000' | cksum"));
}

// Local assembly and the tumour/normal region pipeline over intervals of the bundled reads, each
// read six times (so that their errors look like variants worth calling): calls inside the
// intervals only, and the same records at one thread and at three.
TEST(SmallAlgoRuns, AssembleRegionsAndTnRegionsWriteTheSameCallsAtAnyThreadCount) {
    ASSERT_TRUE(testsupport::toolPresent("bcftools"));
    const std::string six = work() / "six.bam", bed = work() / "r.bed";
    int st = 0;
    run("samtools view -h " + kBam + " | awk 'BEGIN{OFS=\"\\t\"} /^@/{print;next} {n=$1; for(c=0;c<6;c++){$1=n \"_\" c; print}}' "
        "| samtools sort -o " + six + " - && samtools index " + six,
        &st);
    ASSERT_EQ(st, 0);
    writeFile(bed, "chrA\t0\t30000\nchrB\t5000\t15000\n");
    struct Case {
        const char* algo;
        const char* opts;
    };
    for (const Case& c : {Case{"_AssembleRegions", ""}, Case{"_TnRegions", "--tumor_sample sample1 "}}) {
        SCOPED_TRACE(c.algo);
        std::string calls[2];
        for (int k = 0; k < 2; ++k) {
            const std::string out = work() / (std::string(c.algo) + std::to_string(k) + ".vcf.gz");
            std::string err;
            ASSERT_EQ(driver(std::string("-t ") + (k ? "3" : "1") + " --traverse_param 7000/500 -r " + kRef + " -i " +
                                 six + " --interval " + bed + " --algo " + c.algo + " " + c.opts + out,
                             &err),
                      0)
                << err;
            calls[k] = run("bcftools view -H " + out, &st);
            ASSERT_EQ(st, 0);
            EXPECT_GT(count("bcftools view -H " + out), 10);
            EXPECT_EQ(run("bcftools view -H -t ^chrA:1-30000,chrB:5001-15000 " + out + " | wc -l"), "0\n");
        }
        EXPECT_EQ(calls[0], calls[1]);
    }
}

// A forest trained on a few hundred made-up calls whose truth follows QUAL and DP, then applied to
// them: every record is kept with its probability, and the true calls score higher on the whole.
TEST(SmallAlgoRuns, TreefitThenTreefilterScoreTheCallsTheTruthFollows) {
    ASSERT_TRUE(testsupport::toolPresent("bcftools"));
    ASSERT_TRUE(testsupport::toolPresent("openssl"));
    const testsupport::TempDir& d = work();
    int st = 0;
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (d / "key.pem") + " -out " + (d / "cert.pem") +
            " -subj /CN=model -days 2 2>&1",
        &st);
    ASSERT_EQ(st, 0);
    const std::string env = "MORVATEL_MODEL_KEY=" + (d / "key.pem") + " MORVATEL_MODEL_CERT=" + (d / "cert.pem") + " ";
    std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=60000>\n"
                       "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                       "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"Mapping quality\">\n"
                       "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsample1\n";
    std::string calls = head, truth = head;
    std::mt19937 rng(7);
    std::set<std::string> trueKeys;
    for (int i = 0; i < 400; ++i) {
        const bool good = i % 2 == 0;
        const int pos = 100 + i * 100;
        const bool indel = i % 5 == 0;
        const std::string ref = indel ? "AC" : "A", alt = indel ? "A" : "G";
        const int qual = good ? 40 + static_cast<int>(rng() % 60) : 5 + static_cast<int>(rng() % 45);
        const int dp = good ? 15 + static_cast<int>(rng() % 20) : 3 + static_cast<int>(rng() % 15);
        const std::string rec = "chrA\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t" + std::to_string(qual) +
                                "\t.\tDP=" + std::to_string(dp) + ";MQ=" + std::to_string(40 + rng() % 21) +
                                "\tGT\t0/1\n";
        calls += rec;
        if (good) {
            truth += rec;
            trueKeys.insert("chrA:" + std::to_string(pos));
        }
    }
    for (const auto& [name, text] : {std::pair{"calls", calls}, std::pair{"truth", truth}}) {
        writeFile(d / (std::string(name) + ".vcf"), text);
        run("bgzip -f " + (d / (std::string(name) + ".vcf")) + " && tabix -p vcf " + (d / (std::string(name) + ".vcf.gz")),
            &st);
        ASSERT_EQ(st, 0);
    }
    const std::string model = d / "rf.model";
    writeFile(d / "fit.json", "{\"TruthVCF\":\"" + (d / "truth.vcf.gz") + "\",\"InputVCF\":\"" + (d / "calls.vcf.gz") +
                                  "\",\"Model_Params_File\":\"" + model +
                                  "\",\"Features\":\"QUAL,DP,MQ\",\"Preset_Params\":{\"max_num_of_tree_in_the_forest\":20}}");
    const std::string errFile = d / "tree.err";
    run(env + kDriver + " -t 2 -r " + kRef + " --algo Treefit -p " + (d / "fit.json") + " 2>" + errFile, &st);
    ASSERT_EQ(st, 0) << readFile(errFile);
    const std::string out = d / "filtered.vcf.gz";
    run(env + kDriver + " -t 2 -r " + kRef + " --algo Treefilter -v " + (d / "calls.vcf.gz") + " -m " + model + " " + out +
            " 2>" + errFile,
        &st);
    ASSERT_EQ(st, 0) << readFile(errFile);
    const std::vector<std::string> rows =
        splitLines(run("bcftools query -f '%CHROM:%POS\\t%INFO/ML_PROB\\n' " + out, &st));
    ASSERT_EQ(st, 0);
    ASSERT_EQ(rows.size(), 400u);
    double sumTrue = 0, sumFalse = 0;
    for (const std::string& r : rows) {
        const auto f = testsupport::split(r, '\t');
        ASSERT_EQ(f.size(), 2u) << r;
        ASSERT_NE(f[1], ".") << r;
        (trueKeys.count(f[0]) ? sumTrue : sumFalse) += std::stod(f[1]);
    }
    EXPECT_GT(sumTrue / 200, sumFalse / 200 + 0.2) << "true calls " << sumTrue / 200 << ", others " << sumFalse / 200;
}

// The shard loop's spinning test algo: the same checksum of the genome at any thread count and shard
// size, with every window counted.
TEST(SmallAlgoRuns, SpinWorkChecksumIsTheSameAtAnyThreadCountAndShardSize) {
    std::string first;
    for (const char* opts : {"-t 1", "-t 3 --traverse_param 7000/500", "-t 2 --traverse_param 100000/1000"}) {
        const std::string out = work() / "spin.txt";
        std::string err;
        ASSERT_EQ(driver(std::string(opts) + " -r " + kRef + " --algo _SpinWork --work 2 " + out, &err), 0) << err;
        const auto f = testsupport::split(splitLines(readFile(out)).at(0), ' ');
        ASSERT_EQ(f.size(), 3u);
        EXPECT_GT(std::stol(f[1]), 0);
        if (first.empty())
            first = f[2];
        else
            EXPECT_EQ(f[2], first) << opts;
    }
}

}  // namespace
