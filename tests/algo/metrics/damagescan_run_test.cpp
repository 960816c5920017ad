// dataset tests: DamagescanData.*
// Damagescan run by the driver: argument errors, help, the read filters and strand rules on reads
// written here around one known site, libraries and sample alias, and the realistic data set
// compared with Picard's CollectSequencingArtifactMetrics, with the same bytes at any thread
// count and shard size.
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

const std::string kDriver = MORVATEL_DRIVER;
const std::string kHere = std::string(MORVATEL_TEST_DATA) + "/../algo/metrics";
const char* const kSuffixes[6] = {".pre_adapter_detail_metrics", ".pre_adapter_summary_metrics",
                                  ".bait_bias_detail_metrics",   ".bait_bias_summary_metrics",
                                  ".error_summary_metrics",      ".oxog_metrics"};

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Contig c1: 400 pseudo-random bases with the context AGC at 1-based 101-103 and 201-203 (the
// sites are the G at 102 and 202); c2: 50 bases.
std::string contig(size_t n, uint32_t seed) {
    std::string s;
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s += "ACGT"[(x >> 16) & 3];
    }
    return s;
}
const std::string kC1 = [] {
    std::string s = contig(400, 5);
    s.replace(100, 3, "AGC");
    s.replace(200, 3, "AGC");
    return s;
}();

struct Fixture {
    std::string dir, ref;
};

const Fixture& fixture() {
    static Fixture f = [] {
        if (!testsupport::haveTool("samtools")) throw std::runtime_error("missing tool: samtools");
        Fixture x{testsupport::sharedTempDir(), testsupport::sharedTempDir() + "/ds_ref.fa"};
        testsupport::writeFile(x.ref, ">c1\n" + kC1 + "\n>c2\n" + contig(50, 9) + "\n");
        int st = 0;
        run("samtools faidx " + x.ref, &st);
        if (st != 0) throw std::runtime_error("samtools faidx failed");
        return x;
    }();
    return f;
}

// A 20-base read starting at 1-based `pos` on c1 whose base at 1-based `site` is `base`.
struct Rec {
    std::string name;
    int flag;
    int mapq;
    int tlen;
    char base;
    std::string qual = "";  // "" all Q40; "*" none
    int pos = 93;
    int site = 102;
    std::string rg = "g";
};

const char* const kHeader = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:400\n@SQ\tSN:c2\tLN:50\n";

std::string makeBam(const std::string& name, const std::vector<Rec>& recs,
                    const std::string& rgLines = "@RG\tID:g\tSM:s\tLB:lib\n") {
    std::string sam = std::string(kHeader) + rgLines;
    for (const Rec& r : recs) {
        std::string seq = kC1.substr((size_t)r.pos - 1, 20);
        seq[(size_t)(r.site - r.pos)] = r.base;
        std::string qual = r.qual.empty() ? std::string(20, 'I') : r.qual;
        std::ostringstream l;
        l << r.name << '\t' << r.flag << "\tc1\t" << r.pos << '\t' << r.mapq << "\t20M\t" << ((r.flag & 1) ? "=" : "*")
          << '\t' << ((r.flag & 1) ? r.pos : 0) << '\t' << r.tlen << '\t' << seq << '\t' << qual << "\tRG:Z:" << r.rg
          << '\n';
        sam += l.str();
    }
    const std::string base = fixture().dir + "/ds_" + name;
    testsupport::writeFile(base + ".sam", sam);
    int st = 0;
    const std::string out =
        run("samtools sort -o " + base + ".bam " + base + ".sam 2>&1 && samtools index " + base + ".bam", &st);
    if (st != 0) throw std::runtime_error("samtools: " + out);
    return base + ".bam";
}

std::string driver(const std::string& args, int* status) { return run(kDriver + " " + args + " 2>&1 >/dev/null", status); }

// Rows of one of our tables (after the command-line and header lines), split into columns.
std::vector<std::vector<std::string>> rows(const std::string& file) {
    std::vector<std::vector<std::string>> out;
    const auto lines = splitLines(readFile(file));
    for (size_t i = 2; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        std::vector<std::string> c;
        std::stringstream s(lines[i]);
        for (std::string t; std::getline(s, t, '\t');) c.push_back(t);
        out.push_back(c);
    }
    return out;
}

// The detail row of ref>alt in context cxt of one library.
std::vector<std::string> detail(const std::string& file, const std::string& ref, const std::string& alt,
                                const std::string& cxt, const std::string& lib = "lib") {
    for (const auto& r : rows(file))
        if (r.size() > 4 && r[1] == lib && r[2] == ref && r[3] == alt && r[4] == cxt) return r;
    return {};
}

std::string runDamagescan(const std::string& bam, const std::string& opts, const std::string& tag,
                          const std::string& driverOpts = "-t 2") {
    const std::string prefix = fixture().dir + "/ds_out_" + tag;
    int st = 0;
    const std::string err =
        driver(driverOpts + " -r " + fixture().ref + " -i " + bam + " --algo Damagescan " + opts + " " + prefix, &st);
    EXPECT_EQ(0, st) << err;
    return prefix;
}

TEST(DamagescanRun, ArgumentErrorsLeaveNoFile) {
    const Fixture& f = fixture();
    const std::string bam = makeBam("one", {{"r", 0x41, 60, 200, 'G'}});
    const std::string out = f.dir + "/ds_never";
    const std::string io = " -r " + f.ref + " -i " + bam;
    struct Case {
        std::string args, message;
    } cases[] = {
        {io + " --algo Damagescan --bogus 1 " + out, "Damagescan: invalid option ?"},
        {io + " --algo Damagescan --include_duplicates TRUE " + out,
         "Damagescan: set true or false for argument include_duplicates"},
        {io + " --algo Damagescan --context_size -1 " + out, "Damagescan: context_size should be a positive number"},
        {io + " --algo Damagescan --context_size 6 " + out, "Damagescan: context_size above 5 is not supported"},
        {io + " --algo Damagescan " + out + " " + out + "2", "Damagescan: extra argument after output"},
        {" --algo Damagescan", "Damagescan: missing output file"},
        {" -i " + bam + " --algo Damagescan " + out, "Error: Damagescan: Missing reference"},
        {" -r " + f.ref + " --algo Damagescan " + out, "Error: Damagescan: Missing bam input"},
        {io + " --algo Damagescan " + f.dir + "/no/such/dir/x", "cannot open file " + f.dir + "/no/such/dir/x, No such file"},
    };
    for (const Case& c : cases) {
        int st = 0;
        const std::string err = driver(c.args, &st);
        EXPECT_EQ(1, st) << c.args << "\n" << err;
        EXPECT_NE(std::string::npos, err.find(c.message)) << c.args << "\n" << err;
        for (const char* s : kSuffixes) EXPECT_FALSE(exists(out + s)) << c.args << s;
    }
    int st = 0;
    const std::string help = driver("--help --algo Damagescan " + out, &st);
    EXPECT_EQ(0, st);
    EXPECT_NE(std::string::npos, help.find("Usage for Damagescan:\n  driver -i input.bam -r reference.fasta "
                                           "[driver_options] \\\n         --algo Damagescan  artifact_metrics\n"));
    EXPECT_NE(std::string::npos, help.find("      --context_size    Number of context bases to include on each side\n"
                                           "                        (default: 1)\n"));
    for (const char* s : kSuffixes) EXPECT_FALSE(exists(out + s)) << s;
}

// Reads with a T at the G of AGC (1-based 102): which are counted, and on which side.
std::vector<Rec> siteReads() {
    std::vector<Rec> v = {
        {"f1", 0x41, 60, 200, 'T'},               // first end, forward: pro
        {"f2", 0x91, 60, -200, 'T'},              // second end, reverse: pro
        {"f3", 0x51, 60, -200, 'T'},              // first end, reverse: con
        {"f4", 0x81, 60, 200, 'T'},               // second end, forward: con
        {"f5", 0x841, 60, 200, 'T'},              // supplementary, counted like any read: pro
        {"f6", 0x80, 60, 0, 'T'},                 // 0x80 without 0x1 is a first end (counted when unpaired are)
        {"x1", 0x441, 60, 200, 'T'},              // duplicate
        {"x2", 0x241, 60, 200, 'T'},              // fails vendor checks
        {"x3", 0x41, 29, 200, 'T'},               // mapping quality below 30
        {"x4", 0x41, 60, -59, 'T'},               // insert below 60
        {"x5", 0x41, 60, 601, 'T'},               // insert above 600
        {"x6", 0x0, 60, 0, 'T'},                  // unpaired
        {"n1", 0x141, 60, 200, 'T'},              // secondary: never
        {"n2", 0x41, 60, 200, 'T', "*"},          // no qualities: never
        {"n3", 0x41, 60, 200, 'T', std::string(9, 'I') + "4" + std::string(10, 'I')},  // Q19 at the site
        {"n4", 0x41, 60, 200, 'N'},               // N: never
        {"n5", 0x41, 60, 200, 'R'},               // not a base: never, and nowhere else
        {"d1", 0x41, 60, 200, 'T', "", 193, 202},  // the second site, masked by dbSNP
    };
    return v;
}

TEST(DamagescanRun, ReadFiltersAndStrandSides) {
    const std::string bam = makeBam("sites", siteReads());
    // Pre-adapter and bait-bias alternates of G>T in AGC, and of C>A in GCT (the same bases seen
    // from the reverse strand).
    struct Case {
        std::string opts;
        int proAlt, conAlt;
    } cases[] = {
        {"", 3 + 1, 2},  // f1 f2 f5 and d1 unmasked; f3 f4
        {"--include_duplicates true --include_non_pf_reads true --min_map_qual 0 --include_unpaired true",
         3 + 1 + 7, 2},  // + x1..x6 and f6, all forward first ends
        {"--include_unpaired true --tandem_reads true", 1 + 1 + 1 + 1 + 4, 2},  // forward: f1 f4 f5 d1 f6 x4..x6; reverse f2 f3
        {"--min_insert_size 0 --max_insert_size 0", 3 + 1 + 4, 2},  // x4 x5, and x6 f6 (insert size 0)
        {"--min_base_qual 19", 3 + 1 + 1, 2},                                   // n3
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string p = runDamagescan(bam, c.opts, "filters" + std::to_string(i));
        const auto pre = detail(p + ".pre_adapter_detail_metrics", "G", "T", "AGC");
        ASSERT_EQ(11u, pre.size()) << c.opts;
        EXPECT_EQ(std::to_string(c.proAlt), pre[6]) << c.opts;
        EXPECT_EQ(std::to_string(c.conAlt), pre[8]) << c.opts;
        const auto bait = detail(p + ".bait_bias_detail_metrics", "G", "T", "AGC");
        EXPECT_EQ(std::to_string(c.proAlt + c.conAlt), bait[6]) << c.opts;
        EXPECT_EQ("0", bait[8]) << c.opts;
        const auto rc = detail(p + ".pre_adapter_detail_metrics", "C", "A", "GCT");
        EXPECT_EQ(std::to_string(c.conAlt), rc[6]) << c.opts;
        EXPECT_EQ(std::to_string(c.proAlt), rc[8]) << c.opts;
        EXPECT_EQ(std::to_string(c.proAlt + c.conAlt), detail(p + ".bait_bias_detail_metrics", "C", "A", "GCT")[8]);
        // No other alternate anywhere: the N and R bases are not counted into another cell.
        int64_t alts = 0;
        for (const auto& r : rows(p + ".pre_adapter_detail_metrics")) alts += std::stoll(r[6]) + std::stoll(r[8]);
        EXPECT_EQ(2 * (c.proAlt + c.conAlt), alts) << c.opts;
    }
    // A deletion in dbSNP over 1-based 201-203 masks its whole span: d1's site and its reference bases.
    const std::string vcf = fixture().dir + "/ds_dbsnp.vcf";
    testsupport::writeFile(vcf,
                           "##fileformat=VCFv4.2\n##contig=<ID=c1,length=400>\n##contig=<ID=c2,length=50>\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t201\t.\tAGC\tA\t.\t.\t.\n");
    int st = 0;
    run("bgzip -f " + vcf + " && tabix -f -p vcf " + vcf + ".gz", &st);
    ASSERT_EQ(0, st);
    const std::string plain = runDamagescan(bam, "", "nodb");
    const std::string masked = runDamagescan(bam, "--dbsnp " + vcf + ".gz", "db");
    EXPECT_EQ("3", detail(masked + ".pre_adapter_detail_metrics", "G", "T", "AGC")[6]);
    int64_t refPlain = 0, refMasked = 0;
    for (const auto& r : rows(plain + ".error_summary_metrics")) refPlain += std::stoll(r[3]);
    for (const auto& r : rows(masked + ".error_summary_metrics")) refMasked += std::stoll(r[3]);
    // d1 alone covers 201-203: 201 and 203 match the reference, and a matching base adds a
    // reference count to the three substitutions of its base on each strand (6 per base).
    EXPECT_EQ(refPlain - 2 * 6, refMasked);
    // The same bytes when windows and shards cut through the reads.
    const std::string cut = runDamagescan(bam, "", "cut", "-t 3 --traverse_param 50/7");
    for (const char* s : kSuffixes) {
        const std::string a = readFile(plain + s), b = readFile(cut + s);
        EXPECT_EQ(a.substr(a.find('\n')), b.substr(b.find('\n'))) << s;
    }
}

TEST(DamagescanRun, LibrariesAndSampleAliasFromReadGroups) {
    const std::string rgs =
        "@RG\tID:g1\tSM:s1\tLB:L1\n@RG\tID:g2\tSM:s2\tLB:L1\n@RG\tID:g3\tSM:s1\n@RG\tID:g4\tSM:s3\n";
    std::vector<Rec> recs = {{"a", 0x41, 60, 200, 'T'}, {"b", 0x41, 60, 200, 'T'}, {"c", 0x41, 60, 200, 'T'}};
    recs[0].rg = "g1";
    recs[1].rg = "g2";
    recs[2].rg = "g3";
    const std::string p = runDamagescan(makeBam("libs", recs, rgs), "--context_size 0", "libs");
    const auto pre = rows(p + ".pre_adapter_detail_metrics");
    ASSERT_EQ(24u, pre.size()) << "two libraries of 12 rows";
    EXPECT_EQ("L1", pre[0][1]);
    EXPECT_EQ("UnknownLibrary", pre[12][1]);
    for (const auto& r : pre) EXPECT_EQ("s1,s2,s3", r[0]);
    EXPECT_EQ("2", detail(p + ".pre_adapter_detail_metrics", "G", "T", "G", "L1")[6]);
    EXPECT_EQ("1", detail(p + ".pre_adapter_detail_metrics", "G", "T", "G", "UnknownLibrary")[6]);
    const std::string rows6[6] = {"24", "24", "24", "24", "12", "2"};
    for (size_t i = 0; i < 6; ++i) {
        const auto lines = splitLines(readFile(p + kSuffixes[i]));
        EXPECT_EQ(0u, lines[0].find("#MorvatelCommandLine: ")) << kSuffixes[i];
        EXPECT_EQ(rows6[i], std::to_string(rows(p + kSuffixes[i]).size())) << kSuffixes[i];
        EXPECT_NE("", lines.back()) << "no empty line at the end";
    }
    EXPECT_EQ("C", rows(p + ".oxog_metrics")[0][2]);
}

// ----- the realistic data set

std::string dataset() {
    const char* d = std::getenv("MORVATEL_DATASET");
    return d ? d : "";
}

class DamagescanData : public ::testing::Test {
protected:
    void SetUp() override {
        std::string d;
        ASSERT_TRUE(testsupport::dataSetPresent(&d));
        for (const char* t : {"samtools", "PicardCommandLine"}) ASSERT_TRUE(testsupport::toolPresent(t));
    }
};

// The "flags" copy of the data set (duplicates marked, some reads QC-failed or of low mapping
// quality), made once per data set by make_variants.sh.
const std::string& flagsBam() {
    static std::string bam = [] {
        const std::string d = testsupport::derivedDataDir(dataset(), "metrics-variants");
        int st = 0;
        const std::string out = run(kHere + "/make_variants.sh " + dataset() + " " + d + " 2>&1", &st);
        if (st != 0) throw std::runtime_error("make_variants.sh failed: " + out);
        return d + "/flags.bam";
    }();
    return bam;
}

std::string compare(const std::string& ours, const std::string& picard) {
    int st = 0;
    const std::string out = run("/usr/bin/python3 " + kHere + "/compare_metrics.py " + ours + " 0 " + picard +
                                    " metrics --by-order 2>&1",
                                &st);
    return st == 0 ? std::string() : (out.empty() ? "compare failed" : out);
}

// Our six tables at context sizes 0 and 1, with and without dbSNP, in one driver run; Picard's
// five at the same settings (USE_OQ=false: the qualities as stored), compared row by row.
TEST_F(DamagescanData, EqualsPicardWithAndWithoutDbsnp) {
    const std::string dir = testsupport::sharedTempDir();
    const std::string truth = dataset() + "/truth.vcf.gz";
    int st = 0;
    const std::string err = driver("-t 4 -r " + dataset() + "/ref.fa -i " + flagsBam() +
                                       " --algo Damagescan --context_size 0 " + dir + "/ds_data0" +
                                       " --algo Damagescan --dbsnp " + truth + " " + dir + "/ds_data1",
                                   &st);
    ASSERT_EQ(0, st) << err;
    const struct {
        const char* ours;
        std::string picardArgs;
    } runs[] = {{"ds_data0", "CONTEXT_SIZE=0"}, {"ds_data1", "CONTEXT_SIZE=1 DB_SNP=" + truth}};
    for (const auto& r : runs) {
        const std::string pic = dir + "/picard_" + r.ours;
        std::vector<std::string> outputs;
        for (int i = 0; i < 5; ++i) outputs.push_back(pic + kSuffixes[i]);
        const std::string log = testsupport::runPeer({"PicardCommandLine CollectSequencingArtifactMetrics "
                                                      "VALIDATION_STRINGENCY=SILENT USE_OQ=false I=" + flagsBam() +
                                                          " R=" + dataset() + "/ref.fa O=" + pic + " " + r.picardArgs +
                                                          " 2>&1",
                                                      outputs, {}, testsupport::picardFiles()},
                                                     &st);
        ASSERT_EQ(0, st) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ("", compare(dir + "/" + r.ours + kSuffixes[i], pic + kSuffixes[i])) << r.ours << kSuffixes[i];
    }
    // Each OxoG row repeats the G>T pre-adapter figures of the reverse-complement context and the
    // C>A bait-bias figures of its own context.
    std::map<std::string, std::vector<std::string>> gt, ca;
    auto rc = [](std::string s) {
        std::string o;
        for (auto it = s.rbegin(); it != s.rend(); ++it) o += *it == 'A' ? 'T' : *it == 'C' ? 'G' : *it == 'G' ? 'C' : 'A';
        return o;
    };
    for (const auto& r : rows(dir + "/ds_data1.pre_adapter_detail_metrics"))
        if (r[2] == "G" && r[3] == "T") gt[rc(r[4])] = r;
    for (const auto& r : rows(dir + "/ds_data1.bait_bias_detail_metrics"))
        if (r[2] == "C" && r[3] == "A") ca[r[4]] = r;
    const auto oxog = rows(dir + "/ds_data1.oxog_metrics");
    ASSERT_EQ(16u, oxog.size());
    std::string prev;
    for (const auto& o : oxog) {
        EXPECT_LT(prev, o[2]) << "context order";
        prev = o[2];
        const auto& g = gt.at(o[2]);
        const auto& c = ca.at(o[2]);
        EXPECT_EQ("0", o[3]);
        EXPECT_EQ(std::to_string(std::stoll(g[5]) + std::stoll(g[6]) + std::stoll(g[7]) + std::stoll(g[8])), o[4]);
        EXPECT_EQ(g[7], o[5]);   // REF_NONOXO = CON_REF
        EXPECT_EQ(g[5], o[6]);   // REF_OXO = PRO_REF
        EXPECT_EQ(g[8], o[8]);   // ALT_NONOXO = CON_ALT
        EXPECT_EQ(g[6], o[9]);   // ALT_OXO = PRO_ALT
        EXPECT_EQ(g[9], o[10]);  // OXIDATION_ERROR_RATE
        EXPECT_EQ(g[10], o[11]);
        EXPECT_EQ(c[5], o[12]);  // C_REF_REF = FWD_CXT_REF
        EXPECT_EQ(c[7], o[13]);
        EXPECT_EQ(c[6], o[14]);
        EXPECT_EQ(c[8], o[15]);
        EXPECT_EQ(c[11], o[16]);  // C_REF_OXO_ERROR_RATE = bait-bias ERROR_RATE
        EXPECT_EQ(c[12], o[17]);
    }
}

TEST_F(DamagescanData, SameBytesAtAnyThreadCountAndShardSize) {
    const std::string dir = testsupport::sharedTempDir();
    const std::string args = " -r " + dataset() + "/ref.fa -i " + flagsBam() + " --algo Damagescan --context_size 2 --dbsnp " +
                             dataset() + "/truth.vcf.gz " + dir + "/ds_det";
    std::vector<std::string> first;
    for (const char* t : {"-t 1", "-t 8", "-t 8 --traverse_param 10000/1000"}) {
        int st = 0;
        const std::string err = driver(std::string(t) + args, &st);
        ASSERT_EQ(0, st) << err;
        std::vector<std::string> now;
        for (const char* s : kSuffixes) {
            const std::string text = readFile(dir + "/ds_det" + s);
            now.push_back(text.substr(text.find('\n')));
        }
        if (first.empty()) first = now;
        else
            for (size_t i = 0; i < 6; ++i) EXPECT_EQ(first[i], now[i]) << t << kSuffixes[i];
    }
}

}  // namespace
