// dataset tests: DuopileDataSet.*:DuopilePairs.*
// Duopile: option checks, the PON AC count, and the driver on small tumour/normal pileups made here
// (SAM text turned into BAM by samtools): one table of the status tests and reject reasons, the
// outputs read back by bcftools, and the mends (per-algo tables, finite QUAL, merges).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "algo/algo.h"
#include "algo/zadu/duopile.h"
#include "support/peer_cache.h"
#include "support/test_files.h"
#include "support/tumour_normal_set.h"

namespace {

using testsupport::readFile;
using testsupport::run;
using testsupport::splitLines;
using testsupport::writeFile;

const std::string kDriver = MORVATEL_DRIVER;

// ---- options ---------------------------------------------------------------------------------

std::string constructionError(std::vector<std::string> words) {
    AlgoContext ctx;
    words.insert(words.begin(), "Duopile");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    try {
        Duopile d(&ctx, static_cast<int>(argv.size()), argv.data());
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(DuopileOptions, ValuesAreParsedWholeAndRangeChecked) {
    const std::string fine = "Error: Duopile: Missing reference and bam input";
    struct Case {
        std::vector<std::string> words;
        bool accepted;
    } cases[] = {
        {{"--max_alt_mapq", "255", "o.vcf.gz"}, true},
        {{"--max_alt_mapq", "256", "o.vcf.gz"}, false},  // once kept as its low byte, 0
        {{"--max_alt_mapq", "-1", "o.vcf.gz"}, false},
        {{"--min_base_qual", "0", "o.vcf.gz"}, true},
        {{"--min_base_qual", "-3", "o.vcf.gz"}, false},
        {{"--min_base_qual", "5x", "o.vcf.gz"}, false},
        {{"--max_indel", "-1", "o.vcf.gz"}, false},
        {{"--max_normal_alt_cnt", "abc", "o.vcf.gz"}, false},
        {{"--max_normal_alt_qsum", "-1", "o.vcf.gz"}, false},
        {{"--min_tumor_allele_frac", "1", "o.vcf.gz"}, true},
        {{"--min_tumor_allele_frac", "1.5", "o.vcf.gz"}, false},
        {{"--contamination_frac", "-0.1", "o.vcf.gz"}, false},
        {{"--power_allele_frac", "2", "o.vcf.gz"}, false},
        {{"--max_normal_alt_frac", "nan", "o.vcf.gz"}, false},
        {{"--min_tumor_lod", "inf", "o.vcf.gz"}, false},
        {{"--min_tumor_lod", "1e300", "o.vcf.gz"}, false},  // past what the threshold holds
        {{"--min_tumor_lod", "-2.5", "o.vcf.gz"}, true},
        {{"--min_normal_lod", "4.0abc", "o.vcf.gz"}, false},
        {{"--min_pir_median", "1e400", "o.vcf.gz"}, false},
        {{"--no_such_option", "o.vcf.gz"}, false},
        {{"--read_flag_mask", "drop=nonsense", "o.vcf.gz"}, false},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& w : c.words) joined += w + " ";
        SCOPED_TRACE(joined);
        const std::string err = constructionError(c.words);
        if (c.accepted) {
            EXPECT_EQ(err, fine);
        } else {
            EXPECT_NE(err, fine);
            EXPECT_FALSE(err.empty());
            // The flag-mask parser speaks for itself; every other refusal names the algo.
            if (c.words[0] != "--read_flag_mask") {
                EXPECT_NE(err.find("Duopile"), std::string::npos) << err;
            }
        }
    }
    EXPECT_EQ(constructionError({}), "Duopile: missing output file");
    EXPECT_EQ(constructionError({"a.vcf.gz", "b.vcf.gz"}), "Duopile: extra argument after output");
    EXPECT_EQ(constructionError({"--merge", "o.vcf.gz", "p.vcf.gz"}),
              "Duopile: --merge must not have input reference or bam files");
}

TEST(DuopileOptions, ObservedInNormalsCountReadsTheKeyAcExactly) {
    const std::pair<const char*, int> cases[] = {
        {"AC=2,3;AF=0.1", 5},
        {"AF=0.1;AC=4", 4},
        {"MLEAC=9;AC=2", 2},      // MLEAC is another key
        {"AF=0.1;AC=2,3", 5},     // a final AC keeps all its values
        {"AF=0.1;XAC=3", 0},
        {"AF=0.1", 0},
        {".", 0},
        {"AC=7", 7},
    };
    for (const auto& [info, expected] : cases) EXPECT_EQ(observedInNormalsCount(info), expected) << info;
}

// ---- small pileups ----------------------------------------------------------------------------

constexpr int kRefLength = 400;
constexpr int kLocus = 200;  // 0-based
constexpr int kReadLength = 50;

struct ReadSpec {
    bool tumor = true;
    int start = 0;                // 0-based
    char base = 0;                // the base at kLocus, 0: the reference's
    int quality = 30;             // at kLocus
    int mapq = 60;
    bool reverse = false;
    int insertionAfter = -1;      // read offset after which one base is inserted
};

class Pileup {
public:
    explicit Pileup(const std::string& dir) : dir(dir) {
        std::mt19937 rng(7);
        ref.resize(kRefLength);
        for (char& c : ref) c = "ACGT"[rng() % 4];
    }
    char refBase() const { return ref[kLocus]; }
    // A base other than the reference's: the n-th one.
    char altBase(int n = 0) const {
        std::string others;
        for (char c : std::string("ACGT"))
            if (c != refBase()) others += c;
        return others[static_cast<size_t>(n)];
    }
    // n reads whose starts cycle so that kLocus lies between read offsets 12 and 37; strands
    // alternate.
    void add(int n, ReadSpec spec, bool alternateStrands = true) {
        for (int i = 0; i < n; ++i) {
            ReadSpec r = spec;
            r.start = kLocus - 12 - (i * 7) % 26;
            if (alternateStrands) r.reverse = (i % 2) == 1;
            reads.push_back(r);
        }
    }
    void addAt(int start, ReadSpec spec) {
        spec.start = start;
        reads.push_back(spec);
    }
    std::string write() {
        writeFile(dir + "/ref.fa", ">chr1\n" + ref + "\n");
        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:" << kRefLength << "\n"
            << "@RG\tID:t\tSM:tumour\n@RG\tID:n\tSM:normal\n";
        for (size_t i = 0; i < reads.size(); ++i) {
            const ReadSpec& r = reads[i];
            std::string seq = ref.substr(static_cast<size_t>(r.start), kReadLength);
            std::string qual(kReadLength, static_cast<char>(30 + 33));
            const int off = kLocus - r.start;
            if (off >= 0 && off < kReadLength) {
                if (r.base) seq[static_cast<size_t>(off)] = r.base;
                qual[static_cast<size_t>(off)] = static_cast<char>(r.quality + 33);
            }
            std::string cigar = std::to_string(kReadLength) + "M";
            if (r.insertionAfter >= 0) {
                seq.insert(static_cast<size_t>(r.insertionAfter) + 1, "A");
                seq.pop_back();
                qual.pop_back();
                qual += static_cast<char>(30 + 33);
                cigar = std::to_string(r.insertionAfter + 1) + "M1I" + std::to_string(kReadLength - r.insertionAfter - 2) + "M";
            }
            sam << (r.tumor ? "t" : "n") << i << "\t" << (r.reverse ? 16 : 0) << "\tchr1\t" << r.start + 1 << "\t"
                << r.mapq << "\t" << cigar << "\t*\t0\t0\t" << seq << "\t" << qual << "\tRG:Z:" << (r.tumor ? "t" : "n")
                << "\n";
        }
        writeFile(dir + "/in.sam", sam.str());
        const std::string cmd = "samtools faidx " + dir + "/ref.fa && samtools sort -o " + dir + "/in.bam " + dir +
                                "/in.sam 2>&1 && samtools index " + dir + "/in.bam";
        int st = 0;
        const std::string out = run(cmd, &st);
        if (st != 0) throw std::runtime_error(out);
        return dir + "/in.bam";
    }
    // A bgzipped, indexed VCF with one record at kLocus.
    std::string siteVcf(const std::string& name, const std::string& info = ".") {
        const std::string path = dir + "/" + name + ".vcf";
        writeFile(path, std::string("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=") + std::to_string(kRefLength) +
                            ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t" + std::to_string(kLocus + 1) +
                            "\trs77\t" + refBase() + "\t" + altBase() + "\t.\t.\t" + info + "\n");
        int st = 0;
        const std::string out = run("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz 2>&1", &st);
        if (st != 0) throw std::runtime_error(out);
        return path + ".gz";
    }

    std::string dir;
    std::string ref;
    std::vector<ReadSpec> reads;
};

// The call-statistics line at kLocus, split into columns; empty when there is none.
std::vector<std::string> statsAtLocus(const std::string& table) {
    for (const std::string& line : splitLines(readFile(table))) {
        std::vector<std::string> f;
        std::stringstream in(line);
        std::string cell;
        while (std::getline(in, cell, '\t')) f.push_back(cell);
        if (line.size() && line.back() == '\t') f.push_back("");
        if (f.size() >= 51 && f[1] == std::to_string(kLocus + 1)) return f;
    }
    return {};
}

class DuopileRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::toolPresent("samtools"));
        ASSERT_TRUE(testsupport::toolPresent("bgzip"));
        ASSERT_TRUE(testsupport::toolPresent("tabix"));
        ASSERT_TRUE(testsupport::toolPresent("bcftools"));
    }
    // Runs the driver on the pileup; returns its status, standard error in *err.
    int call(Pileup& p, const std::string& extra, const std::string& out, std::string* err = nullptr) {
        const std::string bam = p.write();
        int st = 0;
        const std::string e = run(kDriver + " -t 2 -r " + p.dir + "/ref.fa -i " + bam +
                                      " --algo Duopile --tumor_sample tumour --normal_sample normal " + extra + " " + out +
                                      " 2>&1 >/dev/null",
                                  &st);
        if (err) *err = e;
        return st;
    }
    testsupport::TempDir tmp{"duopile"};
};

// A clean somatic site: 10 alternate reads of 40 in the tumour on both strands at spread read
// positions, a normal of 30 reference reads.
void somaticSite(Pileup& p) {
    p.add(30, {.tumor = true});
    p.add(10, {.tumor = true, .base = p.altBase()});
    p.add(30, {.tumor = false});
}

TEST_F(DuopileRun, StatusTestsAndRejectReasons) {
    struct Case {
        const char* name;
        void (*build)(Pileup&);
        const char* extra;   // options; "DBSNP" and "PON" name a site VCF made at the locus
        const char* reasons;  // expected failure_reasons; null: no line at the locus
    } cases[] = {
        {"clean somatic site", somaticSite, "", ""},
        {"alternate bases below min_base_qual",
         [](Pileup& p) {
             p.add(30, {.tumor = true});
             p.add(10, {.tumor = true, .base = p.altBase(), .quality = 4});
             p.add(30, {.tumor = false});
         },
         "", nullptr},
        {"alternate reads of MAPQ 0",
         [](Pileup& p) {
             p.add(30, {.tumor = true});
             p.add(10, {.tumor = true, .base = p.altBase(), .mapq = 0});
             p.add(30, {.tumor = false});
         },
         "", nullptr},
        {"alternate bases of quality 13 only (tumour count needs above 13)",
         [](Pileup& p) {
             p.add(30, {.tumor = true});
             p.add(12, {.tumor = true, .base = p.altBase(), .quality = 13});
             p.add(30, {.tumor = false});
         },
         "", nullptr},
        {"fraction below min_tumor_allele_frac",
         [](Pileup& p) {
             p.add(30, {.tumor = true});
             p.add(10, {.tumor = true, .base = p.altBase()});
             p.add(30, {.tumor = false});
         },
         "--min_tumor_allele_frac 0.5", nullptr},
        {"weak evidence: fstar LOD and contamination",
         [](Pileup& p) {
             p.add(37, {.tumor = true});
             p.add(3, {.tumor = true, .base = p.altBase()});
             p.add(30, {.tumor = false});
         },
         "", "fstar_tumor_lod,possible_contamination"},
        {"three reads near an insertion",
         [](Pileup& p) {
             somaticSite(p);
             for (int i = 0; i < 3; ++i) p.addAt(kLocus - 22 - i, {.tumor = true, .insertionAfter = 19});
         },
         "", "nearby_gap_events"},
        {"germline risk at a dbSNP site",
         [](Pileup& p) {
             p.add(30, {.tumor = true});
             p.add(10, {.tumor = true, .base = p.altBase()});
             p.add(12, {.tumor = false});
         },
         "DBSNP", "germline_risk"},
        {"dbSNP site that is also COSMIC",
         [](Pileup& p) {
             p.add(30, {.tumor = true});
             p.add(10, {.tumor = true, .base = p.altBase()});
             p.add(12, {.tumor = false});
         },
         "DBSNP COSMIC", ""},
        {"thin normal", [](Pileup& p) {
             p.add(30, {.tumor = true});
             p.add(10, {.tumor = true, .base = p.altBase()});
             p.add(5, {.tumor = false});
         },
         "", "normal_lod"},
        {"alternate allele in the normal (quality sum 22)",
         [](Pileup& p) {
             somaticSite(p);
             p.add(2, {.tumor = false, .base = p.altBase(), .quality = 11});
         },
         "", "alt_allele_in_normal"},
        {"alternate allele in the normal (quality sum 20)",
         [](Pileup& p) {
             somaticSite(p);
             p.add(2, {.tumor = false, .base = p.altBase(), .quality = 10});
         },
         "", ""},
        {"clustered read positions",
         [](Pileup& p) {
             p.add(30, {.tumor = true});
             p.add(30, {.tumor = false});
             for (int i = 0; i < 10; ++i)
                 p.addAt(kLocus - 5 - i % 3, {.tumor = true, .base = p.altBase(), .reverse = (i % 2) == 1});
         },
         "", "clustered_read_position"},
        {"alternate reads on one strand",
         [](Pileup& p) {
             p.add(30, {.tumor = true});
             p.add(10, {.tumor = true, .base = p.altBase()}, false);
             p.add(30, {.tumor = false});
         },
         "", "strand_artifact"},
        {"mostly MAPQ-0 reads",
         [](Pileup& p) {
             somaticSite(p);
             p.add(70, {.tumor = false, .mapq = 0});
         },
         "", "poor_mapping_region_mapq0"},
        {"alternate MAPQ 19",
         [](Pileup& p) {
             p.add(30, {.tumor = true});
             p.add(10, {.tumor = true, .base = p.altBase(), .mapq = 19});
             p.add(30, {.tumor = false});
         },
         "", "poor_mapping_region_alternate_allele_mapq"},
        {"alternate MAPQ 20",
         [](Pileup& p) {
             p.add(30, {.tumor = true});
             p.add(10, {.tumor = true, .base = p.altBase(), .mapq = 20});
             p.add(30, {.tumor = false});
         },
         "", ""},
        {"panel-of-normals site", somaticSite, "PON", "seen_in_panel_of_normals"},
        {"panel-of-normals site that is COSMIC", somaticSite, "PON COSMIC", ""},
        {"two strong alternate alleles",
         [](Pileup& p) {
             p.add(20, {.tumor = true});
             p.add(10, {.tumor = true, .base = p.altBase(0)});
             p.add(10, {.tumor = true, .base = p.altBase(1)});
             p.add(30, {.tumor = false});
         },
         "", "triallelic_site"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir{"duopile_case"};
        Pileup p(dir.path());
        c.build(p);
        std::string extra;
        const std::string opts = c.extra;
        if (opts.find("DBSNP") != std::string::npos) extra += " --dbsnp " + p.siteVcf("dbsnp");
        if (opts.find("COSMIC") != std::string::npos) extra += " --cosmic " + p.siteVcf("cosmic");
        if (opts.find("PON") != std::string::npos) extra += " --pon " + p.siteVcf("pon", "MLEAC=9;AC=2");
        if (opts.rfind("--", 0) == 0) extra += " " + opts;
        std::string err;
        ASSERT_EQ(call(p, extra + " --call_stats_out " + dir / "cs.txt", dir / "o.vcf.gz", &err), 0) << err;
        const std::vector<std::string> f = statsAtLocus(dir / "cs.txt");
        const std::string vcf = run("bcftools view -H " + dir / "o.vcf.gz");
        if (!c.reasons) {
            EXPECT_TRUE(f.empty()) << (f.empty() ? "" : f[49]);
            EXPECT_EQ(vcf, "");
            continue;
        }
        ASSERT_FALSE(f.empty());
        EXPECT_EQ(f[49], c.reasons);
        EXPECT_EQ(f[50], std::string(c.reasons).empty() ? "KEEP" : "REJECT");
        EXPECT_EQ(f[3], std::string(1, p.refBase()));
        if (opts.find("PON") != std::string::npos) {
            EXPECT_EQ(f[48], "2");
        }
        // The VCF holds the same call.
        std::vector<std::string> cols;
        std::stringstream in(vcf);
        std::string cell;
        while (std::getline(in, cell, '\t')) cols.push_back(cell);
        ASSERT_GE(cols.size(), 11u) << vcf;
        EXPECT_EQ(cols[1], std::to_string(kLocus + 1));
        EXPECT_EQ(cols[6], std::string(c.reasons).empty() ? "PASS" : "REJECT");
        EXPECT_EQ(cols[7].find("SOMATIC") != std::string::npos, std::string(c.reasons).empty());
    }
}

TEST_F(DuopileRun, MoreInfoNamesTheReasonsAndQualStaysFiniteAtDepth) {
    // A deep site: both LOD margins far past 320, where 10^-margin is 0 in double.
    Pileup p(tmp.path());
    p.add(600, {.tumor = true});
    p.add(600, {.tumor = true, .base = p.altBase()});
    p.add(1500, {.tumor = false});
    std::string err;
    ASSERT_EQ(call(p, "--more_info_in_vcf --call_stats_out " + tmp / "cs.txt", tmp / "o.vcf.gz", &err), 0) << err;
    const std::string line = run("bcftools view -H " + tmp / "o.vcf.gz");
    std::vector<std::string> cols;
    std::stringstream in(line);
    std::string cell;
    while (std::getline(in, cell, '\t')) cols.push_back(cell);
    ASSERT_GE(cols.size(), 11u) << line;
    EXPECT_EQ(cols[6], "PASS");
    const double qual = std::strtod(cols[5].c_str(), nullptr);
    EXPECT_TRUE(std::isfinite(qual)) << cols[5];
    EXPECT_GT(qual, 3000);
    EXPECT_EQ(run("bcftools query -f '%INFO/TLOD %INFO/NLOD\\n' " + tmp / "o.vcf.gz").find("inf"), std::string::npos);
    const std::vector<std::string> f = statsAtLocus(tmp / "cs.txt");
    ASSERT_FALSE(f.empty());
    for (const std::string& cell : f) {
        EXPECT_EQ(cell.find("nan"), std::string::npos) << cell;
        EXPECT_EQ(cell.find("inf"), std::string::npos) << cell;
    }

    // Under out_all_locus an allele with neither a reference nor an alternate base has fraction 0/0:
    // written as 0, not "nan".
    Pileup all(tmp.path() + "/all");
    std::filesystem::create_directories(all.dir);
    somaticSite(all);
    ASSERT_EQ(call(all, "--out_all_locus --out_all_allele --call_stats_out " + all.dir + "/cs.txt", all.dir + "/o.vcf.gz",
                   &err),
              0)
        << err;
    const auto allLines = splitLines(readFile(all.dir + "/cs.txt"));
    EXPECT_GT(allLines.size(), 100u);
    for (size_t i = 2; i < allLines.size(); ++i) {
        std::stringstream cells(allLines[i]);
        std::string cell;
        while (std::getline(cells, cell, '\t')) {
            ASSERT_EQ(cell.find("nan"), std::string::npos) << allLines[i];
            ASSERT_EQ(cell.find("inf"), std::string::npos) << allLines[i];
        }
    }

    // Reasons by name with more_info_in_vcf.
    Pileup q(tmp.path() + "/q");
    std::filesystem::create_directories(q.dir);
    q.add(30, {.tumor = true});
    q.add(10, {.tumor = true, .base = q.altBase(), .mapq = 19}, false);
    q.add(30, {.tumor = false});
    ASSERT_EQ(call(q, "--more_info_in_vcf", q.dir + "/o.vcf.gz", &err), 0) << err;
    EXPECT_EQ(run("bcftools query -f '%FILTER' " + q.dir + "/o.vcf.gz"),
              "strand_artifact;poor_mapping_region_alternate_allele_mapq");
}

// The per-base lines of a likelihood trace from lines[i] on: "likelihood after update with base B
// qual Q mapqual M cnt K" with K counting from 0, each followed by the ten likelihoods. Returns how
// many there are; *next is the line after them.
size_t traceBlock(const std::vector<std::string>& lines, size_t i, size_t* next) {
    size_t n = 0;
    for (; i + 1 < lines.size() && lines[i].rfind("likelihood after update with base ", 0) == 0; i += 2, ++n) {
        char base = 0;
        int qual = -1, mapq = -1, cnt = -1;
        EXPECT_EQ(std::sscanf(lines[i].c_str(), "likelihood after update with base %c qual %d mapqual %d cnt %d", &base,
                              &qual, &mapq, &cnt),
                  4)
            << lines[i];
        EXPECT_NE(std::string("ACGT").find(base), std::string::npos) << lines[i];
        EXPECT_EQ(cnt, static_cast<int>(n)) << lines[i];
        EXPECT_EQ(mapq, 60) << lines[i];
        std::stringstream values(lines[i + 1]);
        double v = 0;
        int count = 0;
        while (values >> v) ++count;
        EXPECT_EQ(count, 10) << lines[i + 1];
    }
    *next = i;
    return n;
}

// Debug loci at level 3 (bits 0 and 1) trace the normal's and the clean tumour's genotype
// likelihoods base by base; without them nothing of it is printed.
TEST_F(DuopileRun, DebugLociTraceTheLikelihoodsBaseByBase) {
    Pileup p(tmp.path());
    somaticSite(p);
    const std::string bam = p.write();
    auto stderrOf = [&](const std::string& env) {
        int st = 0;
        const std::string e = run(env + kDriver + " -t 1 -r " + p.dir + "/ref.fa -i " + bam +
                                      " --algo Duopile --tumor_sample tumour --normal_sample normal " + tmp / "o.vcf.gz" +
                                      " 2>&1 >/dev/null",
                                  &st);
        EXPECT_EQ(st, 0) << e;
        return e;
    };
    const char* const texts[] = {"c calc normal likelihood at locus", "likelihood after update with base",
                                 "c normal likelihood at locus", "c t2 pileup at", "c calc t2 likelihood at locus"};
    const std::string quiet = stderrOf("");
    for (const char* t : texts) EXPECT_EQ(quiet.find(t), std::string::npos) << t;

    const std::vector<std::string> lines = splitLines(stderrOf("dbgloc='chr1:195-205#3' "));
    const std::string alt = std::string(" alt ") + p.altBase();
    auto find = [&](const std::string& prefix, size_t from) {
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0 && lines[i].find(alt) != std::string::npos) return i;
        return lines.size();
    };
    // The normal: its 30 quality-filtered reference bases, then the totals.
    size_t i = find("c calc normal likelihood at locus ", 0), next = 0;
    ASSERT_LT(i, lines.size());
    EXPECT_EQ(traceBlock(lines, i + 1, &next), 30u);
    ASSERT_LT(next + 2, lines.size());
    EXPECT_EQ(lines[next].rfind("c normal likelihood at locus ", 0), 0u) << lines[next];
    EXPECT_EQ(lines[next + 2].rfind("refHetHom[]=", 0), 0u) << lines[next + 2];
    // The clean tumour: its pileup, then its bases, then the tumour LOD.
    const size_t t2 = find("c t2 pileup at ", next);
    ASSERT_LT(t2, lines.size());
    i = find("c calc t2 likelihood at locus ", t2);
    ASSERT_LT(i, lines.size());
    EXPECT_GT(traceBlock(lines, i + 1, &next), 0u);
    ASSERT_LT(next, lines.size());
    EXPECT_EQ(lines[next].rfind("c tumorLOD at locus ", 0), 0u) << lines[next];
    // The contamination LOD's bases: the 40 final tumour entries.
    i = find("c calc contaminant likelihood at locus ", 0);
    ASSERT_LT(i, lines.size());
    EXPECT_EQ(traceBlock(lines, i + 1, &next), 40u);
}

TEST_F(DuopileRun, SampleMatching) {
    Pileup p(tmp.path());
    somaticSite(p);
    const std::string bam = p.write();
    auto err = [&](const std::string& samples) {
        int st = 0;
        const std::string e = run(kDriver + " -r " + p.dir + "/ref.fa -i " + bam + " --algo Duopile " + samples + " " +
                                      tmp / "o.vcf.gz 2>&1 >/dev/null",
                                  &st);
        return std::make_pair(st, e);
    };
    EXPECT_EQ(err("--tumor_sample tumour --normal_sample normal").first, 0);
    const auto noTumour = err("--normal_sample normal");
    EXPECT_EQ(noTumour.first, 1);
    EXPECT_NE(noTumour.second.find("Duopile: tumor sample SM tag \"\" is not present in the bam file"), std::string::npos)
        << noTumour.second;
    const auto unused = err("--tumor_sample tumour");
    EXPECT_NE(unused.second.find("Duopile: the input bam file has SM tags that are not being used"), std::string::npos)
        << unused.second;
    const auto same = err("--tumor_sample tumour --normal_sample tumour");
    EXPECT_NE(same.second.find("normal sample SM tag \"tumour\" is not present"), std::string::npos) << same.second;
    const auto pon = err("--detect_pon");
    EXPECT_NE(pon.second.find("Duopile: multiple tumor sample id"), std::string::npos) << pon.second;
}

TEST_F(DuopileRun, MergeJoinsPartsAndKeepsAHeaderForEmptyParts) {
    Pileup p(tmp.path());
    somaticSite(p);
    std::string err;
    ASSERT_EQ(call(p, "--call_stats_out " + tmp / "cs.txt", tmp / "o.vcf.gz", &err), 0) << err;
    // A part without records: the same pileup with every candidate stopped.
    ASSERT_EQ(call(p, "--min_tumor_allele_frac 0.9 --call_stats_out " + tmp / "e.txt", tmp / "e.vcf.gz", &err), 0)
        << err;
    ASSERT_EQ(run("bcftools view -H " + tmp / "e.vcf.gz"), "");
    int st = 0;
    auto merge = [&](const std::string& args) {
        return run(kDriver + " --algo Duopile --merge " + args + " 2>&1 >/dev/null", &st);
    };
    err = merge(tmp / "m1.vcf.gz " + tmp / "e.vcf.gz " + tmp / "e.vcf.gz");
    ASSERT_EQ(st, 0) << err;
    EXPECT_EQ(run("bcftools view -H " + tmp / "m1.vcf.gz"), "");
    EXPECT_TRUE(testsupport::sameOutput("bcftools view --no-version -h " + tmp / "m1.vcf.gz",
                                        "bcftools view --no-version -h " + tmp / "e.vcf.gz"));
    err = merge(tmp / "m2.vcf.gz " + tmp / "e.vcf.gz " + tmp / "o.vcf.gz");
    ASSERT_EQ(st, 0) << err;
    EXPECT_EQ(run("bcftools view -H " + tmp / "m2.vcf.gz"), run("bcftools view -H " + tmp / "o.vcf.gz"));
    // Text parts: the header once, then the lines of every part.
    err = merge("--merge_txt " + tmp / "m.txt " + tmp / "cs.txt " + tmp / "e.txt " + tmp / "cs.txt");
    ASSERT_EQ(st, 0) << err;
    const auto lines = splitLines(readFile(tmp / "cs.txt"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(readFile(tmp / "m.txt"), lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[2] + "\n");
    // A part that is no call-statistics table is refused, not cut.
    writeFile(tmp / "other.txt", "a\nb\nc\n");
    err = merge("--merge_txt " + tmp / "m3.txt " + tmp / "cs.txt " + tmp / "other.txt");
    EXPECT_NE(st, 0);
    EXPECT_NE(err.find("other.txt is not a call statistics table"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(tmp / "m3.txt"));
}

// ---- the realistic data set --------------------------------------------------------------------

class DuopileDataSet : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::dataSetPresent(&ds));
        ASSERT_TRUE(testsupport::toolPresent("samtools"));
        ASSERT_TRUE(testsupport::toolPresent("bcftools"));
        sample = run("samtools view -H " + ds + "/sample1.bam | sed -n 's/^@RG.*\\tSM:\\([^\\t]*\\).*/\\1/p' | head -1");
        while (!sample.empty() && sample.back() == '\n') sample.pop_back();
        ASSERT_FALSE(sample.empty());
    }
    // A tumour-only run of the data set's sample; the outputs under prefix.
    std::string segment(const std::string& opts, const std::string& prefix) {
        return "--algo Duopile --tumor_sample " + sample + " " + opts + " --call_stats_out " + prefix + ".txt --power_out " +
               prefix + ".wig " + prefix + ".vcf.gz";
    }
    int driver(const std::string& args) {
        int st = 0;
        run(kDriver + " -r " + ds + "/ref.fa -i " + ds + "/sample1.bam " + args + " >/dev/null 2>&1", &st);
        return st;
    }
    std::string body(const std::string& vcf) { return run("bcftools view --no-version -H " + vcf); }
    std::string ds, sample;
    testsupport::TempDir tmp{"duopile_ds"};
};

// Each segment keeps its own quality tables and flags: a second segment with another min_base_qual
// and without more_info_in_vcf gives what it gives alone.
TEST_F(DuopileDataSet, TwoSegmentsEachEqualTheirOwnRun) {
    const std::string a = "--min_base_qual 5 --more_info_in_vcf", b = "--min_base_qual 25";
    ASSERT_EQ(driver("-t 4 " + segment(a, tmp / "a") + " " + segment(b, tmp / "b")), 0);
    ASSERT_EQ(driver("-t 4 " + segment(a, tmp / "a1")), 0);
    ASSERT_EQ(driver("-t 4 " + segment(b, tmp / "b1")), 0);
    EXPECT_NE(body(tmp / "a.vcf.gz"), body(tmp / "b.vcf.gz"));
    EXPECT_EQ(body(tmp / "a.vcf.gz"), body(tmp / "a1.vcf.gz"));
    EXPECT_EQ(body(tmp / "b.vcf.gz"), body(tmp / "b1.vcf.gz"));
    EXPECT_EQ(readFile(tmp / "a.txt"), readFile(tmp / "a1.txt"));
    EXPECT_EQ(readFile(tmp / "b.txt"), readFile(tmp / "b1.txt"));
    EXPECT_EQ(readFile(tmp / "b.wig"), readFile(tmp / "b1.wig"));
    EXPECT_EQ(run("bcftools view -h " + tmp / "b.vcf.gz").find("NLOD"), std::string::npos);
}

TEST_F(DuopileDataSet, SameBytesAcrossThreadsAndShardsAndPerContigMerge) {
    ASSERT_EQ(driver("-t 1 " + segment("", tmp / "t1")), 0);
    ASSERT_EQ(driver("-t 8 " + segment("", tmp / "t8")), 0);
    ASSERT_EQ(driver("-t 8 --traverse_param 10000/1000 " + segment("", tmp / "ts")), 0);
    for (const char* ext : {".txt", ".wig"}) {
        EXPECT_EQ(readFile(tmp / (std::string("t1") + ext)), readFile(tmp / (std::string("t8") + ext))) << ext;
        EXPECT_EQ(readFile(tmp / (std::string("t1") + ext)), readFile(tmp / (std::string("ts") + ext))) << ext;
    }
    EXPECT_EQ(body(tmp / "t1.vcf.gz"), body(tmp / "t8.vcf.gz"));
    EXPECT_EQ(body(tmp / "t1.vcf.gz"), body(tmp / "ts.vcf.gz"));
    ASSERT_NE(body(tmp / "t1.vcf.gz"), "");
    // Wiggle runs: a "fixedStep" line exactly where the written loci break.
    {
        const auto lines = splitLines(readFile(tmp / "t1.wig"));
        std::string contig;
        long next = -1;
        for (size_t i = 1; i < lines.size(); ++i) {
            const std::string& l = lines[i];
            if (l.rfind("fixedStep", 0) == 0) {
                char c[512];
                long start = 0;
                ASSERT_EQ(std::sscanf(l.c_str(), "fixedStep chrom=%511s start=%ld step=1", c, &start), 2) << l;
                EXPECT_FALSE(contig == c && start == next) << "needless fixedStep at line " << i;
                contig = c;
                next = start;
            } else {
                ++next;
            }
        }
    }
    // Per-contig runs joined by --merge give the whole run.
    const auto contigs = splitLines(run("cut -f1 " + ds + "/ref.fa.fai | head -3"));
    std::string vcfParts, txtParts;
    for (size_t i = 0; i < contigs.size(); ++i) {
        const std::string prefix = tmp / ("c" + std::to_string(i));
        ASSERT_EQ(driver("-t 4 --interval " + contigs[i] + " " + segment("", prefix)), 0);
        vcfParts += " " + prefix + ".vcf.gz";
        txtParts += " " + prefix + ".txt";
    }
    ASSERT_EQ(driver("-t 4 --interval " + contigs[0] + "," + contigs[1] + "," + contigs[2] + " " + segment("", tmp / "w")),
              0);
    int st = 0;
    run(kDriver + " --algo Duopile --merge " + tmp / "m.vcf.gz" + vcfParts + " >/dev/null 2>&1", &st);
    ASSERT_EQ(st, 0);
    run(kDriver + " --algo Duopile --merge --merge_txt " + tmp / "m.txt" + txtParts + " >/dev/null 2>&1", &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(body(tmp / "m.vcf.gz"), body(tmp / "w.vcf.gz"));
    EXPECT_EQ(readFile(tmp / "m.txt"), readFile(tmp / "w.txt"));
}

}  // namespace

// ---- tumour/normal mixes ---------------------------------------------------------------------------

// A normal and tumours at purity 20% and 50% made from the data set's reference by
// make_duopile_pairs.sh (once per data set, under a lock); duopile_recall.py scores the calls.
class DuopilePairs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::tumourNormalSet(&dir));
        ASSERT_TRUE(testsupport::toolPresent("python3"));
        ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
    }
    // Calls tumour<purity>.bam against the normal; returns the scores of the truth class gt.
    std::map<std::string, double> score(int purity, const std::string& gt, double vaf) {
        const std::string p = tmp / ("p" + std::to_string(purity));
        char frac[32];
        std::snprintf(frac, sizeof frac, "%.2f", vaf);
        int st = 0;
        const std::string err =
            run(kDriver + " -t 8 -r " + dir + "/ref2.fa -i " + dir + "/tumour" + std::to_string(purity) + ".bam -i " + dir +
                    "/normal.bam --algo Duopile --tumor_sample tumour --normal_sample normal --dbsnp " + dir +
                    "/N/truth.vcf.gz --cosmic " + dir + "/cosmic.vcf.gz --pon " + dir + "/pon.vcf.gz --contamination_frac 0" +
                    " --power_allele_frac " + frac + " --stdcov_out " + p + ".cov.wig --power_out " + p + ".p.wig" +
                    " --call_stats_out " + p + ".cs.txt " + p + ".vcf.gz 2>&1 >/dev/null",
                &st);
        EXPECT_EQ(st, 0) << err;
        // The scoring reads our records, tracks and call statistics and the pairs' files: on the same
        // bytes (the other build flavour's run of this test), its line is taken from the peer cache.
        const std::string here = std::string(MORVATEL_TEST_DATA) + "/../algo/zadu";
        const std::string tumour = dir + "/tumour" + std::to_string(purity) + ".bam";
        const std::string records = testsupport::vcfRecordsOnly(p + ".vcf.gz", p + ".records.vcf.gz");
        const std::string line = testsupport::runPeer(
            {testsupport::python3() + " " + here + "/duopile_recall.py " + dir + " " + std::to_string(purity) + " " +
                 records + " " + p + ".cov.wig " + p + ".p.wig " + gt + " " + p + ".cs.txt",
             {},
             {here + "/duopile_oracle.py", dir + "/somatic.tsv", dir + "/pon.vcf.gz", dir + "/N/truth.vcf.gz",
              dir + "/S/truth.vcf.gz", dir + "/ref2.fa", dir + "/ref2.fa.fai", tumour, tumour + ".bai",
              dir + "/normal.bam", dir + "/normal.bam.bai"},
             testsupport::pythonModuleFiles("pysam")});
        std::map<std::string, double> out;
        std::stringstream in(line);
        std::string item;
        while (in >> item) {
            const size_t eq = item.find('=');
            if (eq != std::string::npos) out[item.substr(0, eq)] = std::strtod(item.c_str() + eq + 1, nullptr);
        }
        EXPECT_EQ(out.size(), 8u) << line;
        return out;
    }
    std::string dir;
    testsupport::TempDir tmp{"duopile_pairs"};
};

// Recall per allele-fraction class against what the power track models. The track is the tumour
// LOD test times the normal LOD test with every base at Q30; the caller also applies reject reasons
// the track does not model (strand artifact, alt allele in the normal, clustered positions, ...,
// and one call per locus), and these reads are near Q24, where a few more alternate reads are
// needed than the track assumes. So the recall stays under the mean power, and reaches at least the
// smaller of the mean power and the share of sites whose own reads pass the f* LOD (recomputed with
// pysam), times the share not rejected outside the model, less 10 points. This catches the caller
// losing calls that its own rules allow (counts, filters, status tests), a PASS whose reads do not
// reach the LOD threshold, a power track under what the reads achieve, and a reason outside the
// model firing at many true somatic sites.
static void expectRecallWithinPower(std::map<std::string, double>& s) {
    EXPECT_GE(s["sites"], 30);
    EXPECT_EQ(s["germline_pass"], 0);
    EXPECT_LE(s["novel_pass"], 5);
    EXPECT_EQ(s["pass_below_lod"], 0);
    EXPECT_LE(s["outside"], 0.15);
    EXPECT_LE(s["lod_pass"], s["mean_power"] + 0.10);
    EXPECT_LE(s["recall"], s["mean_power"] + 0.10);
    EXPECT_GE(s["recall"], std::min(s["mean_power"], s["lod_pass"]) * (1 - s["outside"]) - 0.10);
}

TEST_F(DuopilePairs, RecallAtHalfPurityAndNoGermlineCalls) {
    auto half = score(50, "1/1", 0.5);
    EXPECT_GE(half["recall"], 0.95);
    EXPECT_NEAR(half["recall"], half["mean_power"], 0.10);
    expectRecallWithinPower(half);
    // Lower allele fractions: fewer calls, never more than the power allows, still no germline call.
    for (const auto& [purity, gt, vaf] :
         {std::tuple{50, "0/1", 0.25}, std::tuple{20, "1/1", 0.2}, std::tuple{20, "0/1", 0.1}}) {
        SCOPED_TRACE(vaf);
        auto s = score(purity, gt, vaf);
        if (vaf >= 0.2) {
            EXPECT_GE(s["recall"], 0.5);
        }
        expectRecallWithinPower(s);
    }
}

// 500 sampled call-statistics lines recomputed from the reads by pysam (duopile_oracle.py): clean
// tumour and normal counts equal, tumor_f, normal_f, t_lod_fstar and init_n_lod within 1e-6.
TEST_F(DuopilePairs, PysamOracleAgreesWithCallStatistics) {
    ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
    int st = 0;
    const std::string err =
        run(kDriver + " -t 8 -r " + dir + "/ref2.fa -i " + dir + "/tumour50.bam -i " + dir +
                "/normal.bam --algo Duopile --tumor_sample tumour --normal_sample normal --dbsnp " + dir +
                "/N/truth.vcf.gz --call_stats_out " + tmp / "cs.txt " + tmp / "o.vcf.gz 2>&1 >/dev/null",
            &st);
    ASSERT_EQ(st, 0) << err;
    // The recount reads only the files it names: on the same bytes (the other build flavour's run of
    // this test), its verdict is taken from the peer cache.
    const std::string out = testsupport::runPeer(
        {testsupport::python3() + " " + std::string(MORVATEL_TEST_DATA) + "/../algo/zadu/duopile_oracle.py " + dir +
             "/ref2.fa " + tmp / "cs.txt" + " 500 1 " + dir + "/tumour50.bam " + dir + "/normal.bam 2>&1",
         {}, {}, testsupport::pythonModuleFiles("pysam")});
    EXPECT_EQ(out.substr(0, out.find('\n')), "checked 500 mismatches 0") << out;
}
