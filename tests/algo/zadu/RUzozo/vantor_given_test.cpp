// Vantor's --given: the given-alleles records as the assembly callers read them (filter, case,
// symbolic and unassemblable alternatives, shared ends), the active-allele haplotypes the
// assemblers get, and whole runs on the bundled pair (sample.bam as tumour and normal), where
// every passing given allele is written allele for allele, at one thread and over tiny shards
// alike, and a given file of another assembly stops the run with what to fix.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/vcall/given_alleles.h"
#include "algo/zadu/tn_region.h"
#include "driver/driver_process.h"
#include "readdata/vcf/vcf_cache.h"
#include "support/test_files.h"

namespace {

const std::string kData = MORVATEL_TEST_DATA;

std::string sh(const std::string& cmd, int* status = nullptr) { return testsupport::run(cmd, status); }

using testsupport::lines;

}  // namespace

// ---- the records ------------------------------------------------------------------------------

TEST(GivenRecord, FilterCaseSymbolsAndSharedEnds) {
    struct Case {
        const char* line;  // CHROM POS ID REF ALT QUAL FILTER INFO
        bool used;
        Locus pos;
        const char* ref;
        std::vector<std::string> alts;
    };
    const Case cases[] = {
        {"c\t10\t.\tA\tT\t.\tPASS\t.", true, 9, "A", {"T"}},
        {"c\t10\t.\tA\tT\t.\t.\t.", true, 9, "A", {"T"}},
        {"c\t10\t.\tA\tT\t.\tLowQual\t.", false, 0, "", {}},
        {"c\t10\t.\tA\tT\t.\tPASS;LowQual\t.", false, 0, "", {}},
        // The shared suffix goes first, and the prefix stops so that each allele keeps a base.
        {"c\t10\t.\tACT\tAT\t.\t.\t.", true, 9, "AC", {"A"}},
        {"c\t10\t.\tACG\tATG,AGG\t.\t.\t.", true, 10, "C", {"T", "G"}},
        {"c\t10\t.\tACGT\tACGG\t.\t.\t.", true, 12, "T", {"G"}},
        {"c\t10\t.\tA\tATT\t.\t.\t.", true, 9, "A", {"ATT"}},
        // Lower case is read as upper case: the haplotypes' bases are.
        {"c\t10\t.\tg\tt\t.\t.\t.", true, 9, "G", {"T"}},
        // Symbolic, starred, empty or non-base alternatives are dropped; a REF alone stays a site.
        {"c\t10\t.\tAC\t<NON_REF>\t.\t.\t.", true, 9, "A", {}},
        {"c\t10\t.\tA\t.\t.\t.\t.", true, 9, "A", {}},
        {"c\t10\t.\tA\t*,G\t.\t.\t.", true, 9, "A", {"G"}},
        {"c\t10\t.\tA\tR,C\t.\t.\t.", true, 9, "A", {"C"}},
        {"c\t10\t.\tA\tAN\t.\t.\t.", true, 9, "A", {"AN"}},
        // An alternative equal to REF is no variant.
        {"c\t10\t.\tA\ta\t.\t.\t.", false, 0, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string text = c.line;
        VCFCache::Event ev;
        ASSERT_EQ(ev.parse(text.data()), 0);
        GivenRecord r;
        ASSERT_EQ(readGivenRecord(ev, r), c.used);
        if (!c.used) continue;
        EXPECT_EQ(r.pos, c.pos);
        EXPECT_EQ(r.ref, c.ref);
        EXPECT_EQ(r.alts, c.alts);
    }
}

TEST(GivenRecord, EntriesViewTheirOwnText) {
    struct Entry {
        int hapIndex;
        Allele ref, alt;
    };
    std::map<uint32_t, std::vector<Entry>> map;
    std::deque<std::string> text;
    GivenRecord a{5, "AC", {"A", "ACC"}}, b{7, "G", {}};
    addGivenEntries(map, a, text);
    addGivenEntries(map, b, text);
    ASSERT_EQ(map.size(), 2u);
    ASSERT_EQ(map[5].size(), 2u);
    EXPECT_EQ(map[5][0].hapIndex, -1);
    EXPECT_EQ(std::string(map[5][0].ref.bases, map[5][0].ref.len), "AC");
    EXPECT_EQ(std::string(map[5][1].alt.bases, map[5][1].alt.len), "ACC");
    ASSERT_EQ(map[7].size(), 1u);
    EXPECT_EQ(map[7][0].alt.len, 0);
}

TEST(GivenRecord, ActiveAlleleHaplotypes) {
    const std::string bases = "ACGTACGTAC";  // reference haplotype over [100, 110)
    Haplotype ref(bases.data(), (int)bases.size());
    ref.loc = {100, 110, "c"};
    ref.isRef = true;
    struct Case {
        Locus pos;
        const char* refAllele;
        const char* alt;
        const char* hap;    // empty: no haplotype
        const char* cigar;
    };
    const Case cases[] = {
        {103, "T", "G", "ACGGACGTAC", "10M"},
        {103, "T", "TAA", "ACGTAAACGTAC", "4M2I6M"},
        {103, "TAC", "T", "ACGTGTAC", "4M2D4M"},
        {100, "A", "C", "CCGTACGTAC", "10M"},
        {109, "C", "CG", "ACGTACGTACG", "10M1I"},
        {99, "A", "C", "", ""},     // before the window
        {109, "CA", "C", "", ""},   // reaches past its end
        {103, "T", "", "", ""},     // no alternative
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.refAllele) + ">" + c.alt + " at " + std::to_string(c.pos));
        const Allele alt{c.alt, (int32_t)std::strlen(c.alt), 0};
        auto h = givenAlleleHaplotype(ref, c.pos, (int)std::strlen(c.refAllele), alt);
        if (!*c.hap) {
            EXPECT_EQ(h, nullptr);
            continue;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(std::string(h->bases, h->len), c.hap);
        EXPECT_EQ(cigarText(h->cigar), c.cigar);
        EXPECT_FALSE(h->isRef);
        EXPECT_EQ(h->loc.start, 100);
        EXPECT_EQ(h->loc.end, 110);
    }
}

TEST(GivenRecord, GivenAllelesAlwaysRunTheReadThreadingAssembler) {
    struct Case {
        int mode;
        bool multiKmer, fallback;
    };
    // Whatever the depth: the feature graph only as mode 4's fallback.
    const Case cases[] = {{0, false, false}, {1, false, false}, {2, false, false}, {4, false, true},
                          {5, false, false}, {9, true, false},  {12, true, false}};
    for (const Case& c : cases)
        for (int depth : {5, 50000}) {
            SCOPED_TRACE("mode " + std::to_string(c.mode) + " depth " + std::to_string(depth));
            const TnAssemblerChoice k = tnAssemblerChoice(c.mode, depth, 10000, true);
            EXPECT_TRUE(k.readThreading);
            EXPECT_FALSE(k.featureGraph);
            EXPECT_EQ(k.multiKmer, c.multiKmer);
            EXPECT_EQ(k.featureFallback, c.fallback);
        }
}

// ---- runs on the bundled pair -------------------------------------------------------------------

namespace {

// sample.bam (about 2.5x) relabelled as the tumour and as the normal; the given file is built on
// the reference's own bases, so every REF matches.
class VantorGivenRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* tool : {"samtools", "bcftools", "bgzip", "tabix"}) ASSERT_TRUE(testsupport::toolPresent(tool));
        dir = new testsupport::TempDir("vantor_given");
        const std::string d = dir->path();
        for (const char* sm : {"TUMOR", "NORMAL"})
            sh("samtools addreplacerg -r 'ID:" + std::string(sm) + "' -r 'SM:" + sm + "' -o " + d + "/" + sm + ".bam " +
               kData + "/bam/sample.bam && samtools index " + d + "/" + sm + ".bam");
        auto base = [](const char* contig, int pos, int len) {
            const std::string r = sh("samtools faidx " + kData + "/bam/ref.fa " + contig + ":" + std::to_string(pos) +
                                     "-" + std::to_string(pos + len - 1) + " | tail -n +2 | tr -d '\\n'");
            return r;
        };
        auto other = [](char b) { return std::string(1, b == 'A' ? 'C' : 'A'); };
        std::ostringstream v;
        v << "##fileformat=VCFv4.2\n##FILTER=<ID=LowQual,Description=\"low\">\n"
          << "##contig=<ID=chrA,length=60000>\n##contig=<ID=chrB,length=40000>\n##contig=<ID=chrC,length=5000>\n"
          << "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        auto add = [&](const char* contig, int pos, const std::string& ref, const std::string& alt, const char* filter,
                       bool written, const std::vector<std::string>& records) {
            v << contig << '\t' << pos << "\t.\t" << ref << '\t' << alt << "\t.\t" << filter << "\t.\n";
            if (written)
                for (const std::string& r : records) expected->insert(r);
        };
        expected = new std::set<std::string>();
        const std::string s1 = base("chrA", 1000, 1), del = base("chrA", 2000, 4), tri = base("chrA", 3000, 1);
        const std::string low = base("chrA", 4000, 1), sym = base("chrA", 5000, 1), ins = base("chrA", 6000, 1);
        const std::string act = base("chrA", 7000, 3), lower = base("chrB", 500, 1), end = base("chrC", 4990, 1);
        add("chrA", 1000, s1, other(s1[0]), "PASS", true, {"chrA:1000:" + s1 + ":" + other(s1[0])});
        add("chrA", 2000, del, del.substr(0, 1), ".", true, {"chrA:2000:" + del + ":" + del.substr(0, 1)});
        const std::string t1 = tri[0] == 'G' ? "C" : "G", t2 = tri[0] == 'T' ? "C" : "T";
        add("chrA", 3000, tri, t1 + "," + t2, "PASS", true,
            {"chrA:3000:" + tri + ":" + t1, "chrA:3000:" + tri + ":" + t2});
        add("chrA", 4000, low, other(low[0]), "LowQual", false, {});
        add("chrA", 5000, sym, "<NON_REF>", ".", false, {});
        add("chrA", 6000, ins, ins + "TT", ".", true, {"chrA:6000:" + ins + ":" + ins + "TT"});
        // The shared suffix leaves REF act[0..1] and ALT act[0].
        add("chrA", 7000, act, act.substr(0, 1) + act.substr(2, 1), ".", true,
            {"chrA:7000:" + act.substr(0, 2) + ":" + act.substr(0, 1)});
        std::string lo = other(lower[0]);
        lo[0] = (char)std::tolower((unsigned char)lo[0]);
        add("chrB", 500, lower, lo, ".", true, {"chrB:500:" + lower + ":" + other(lower[0])});
        add("chrC", 4990, end, other(end[0]), ".", true, {"chrC:4990:" + end + ":" + other(end[0])});
        std::ofstream(d + "/given.vcf") << v.str();
        sh("bgzip -f " + d + "/given.vcf && tabix -f -p vcf " + d + "/given.vcf.gz");
        // One run at four threads over whole contigs, one at one thread over shards of 1000 bases.
        whole = new DriverResult(call({"-t", "4"}, "whole.vcf.gz"));
        shards = new DriverResult(call({"-t", "1", "--traverse_param", "1000/100"}, "shards.vcf.gz"));
    }
    static void TearDownTestSuite() {
        delete whole;
        delete shards;
        delete expected;
        delete dir;
    }
    static DriverResult call(std::vector<std::string> head, const std::string& out,
                             const std::string& given = "given.vcf.gz") {
        const std::string d = dir->path();
        std::vector<std::string> a = head;
        for (const std::string& w : {std::string("-r"), kData + "/bam/ref.fa", std::string("-i"), d + "/TUMOR.bam",
                                     std::string("-i"), d + "/NORMAL.bam", std::string("--algo"), std::string("Vantor"),
                                     std::string("--tumor_sample"), std::string("TUMOR"), std::string("--normal_sample"),
                                     std::string("NORMAL"), std::string("--given"), d + "/" + given, d + "/" + out})
            a.push_back(w);
        return runDriver(a, d);
    }
    static std::vector<std::string> records(const std::string& vcf) {
        return lines(sh("bcftools query -f '%CHROM:%POS:%REF:%ALT\\n' " + dir->path() + "/" + vcf));
    }
    static testsupport::TempDir* dir;
    static std::set<std::string>* expected;
    static DriverResult* whole;
    static DriverResult* shards;
};

testsupport::TempDir* VantorGivenRun::dir = nullptr;
std::set<std::string>* VantorGivenRun::expected = nullptr;
DriverResult* VantorGivenRun::whole = nullptr;
DriverResult* VantorGivenRun::shards = nullptr;

}  // namespace

TEST_F(VantorGivenRun, EveryPassingGivenAlleleIsWrittenAlleleForAllele) {
    ASSERT_EQ(whole->status, 0) << whole->err;
    const std::vector<std::string> got = records("whole.vcf.gz");
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), *expected);
    EXPECT_EQ(got.size(), expected->size()) << "a record written twice";
    // Read back without a word, REFs on the reference, both columns.
    EXPECT_EQ(sh("bcftools view " + dir->path() + "/whole.vcf.gz 2>&1 >/dev/null"), "");
    const std::string norm =
        sh("bcftools norm -c e -f " + kData + "/bam/ref.fa " + dir->path() + "/whole.vcf.gz -Ou 2>&1 >/dev/null");
    EXPECT_EQ(norm.find("REF_MISMATCH"), std::string::npos) << norm;
    EXPECT_EQ(sh("bcftools query -l " + dir->path() + "/whole.vcf.gz"), "TUMOR\nNORMAL\n");
    // A given run has no SV detector to wait for: the output is the small-variant VCF itself.
    EXPECT_TRUE(std::filesystem::exists(dir->path() + "/whole.vcf.gz.tbi"));
}

TEST_F(VantorGivenRun, TinyShardsWriteEveryGivenAlleleOnce) {
    // Shard edges cut the active regions elsewhere, which may change a record's annotations (a
    // region without reads gets none), never which records are written.
    ASSERT_EQ(shards->status, 0) << shards->err;
    EXPECT_EQ(records("shards.vcf.gz"), records("whole.vcf.gz"));
}

TEST_F(VantorGivenRun, GivenFileOfAnotherAssemblySaysWhatToFix) {
    const std::string d = dir->path();
    std::ofstream(d + "/other.vcf") << "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=61000>\n"
                                    << "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrA\t10\t.\tA\tC\t.\t.\t.\n";
    sh("bgzip -f " + d + "/other.vcf && tabix -f -p vcf " + d + "/other.vcf.gz");
    const DriverResult r = call({"-t", "1"}, "other_out.vcf.gz", "other.vcf.gz");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Vantor: contigs in vcf " + d + "/other.vcf.gz are not compatible with the reference"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Contig chrA has a different size"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(d + "/other_out.vcf.gz"));
}
