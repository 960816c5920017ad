// dataset tests: VcfEchoDriver.TruthDataSet
// The VCF layer through the real driver: `driver -t N -r ref.fa --algo _VcfEcho --vcf in.vcf.gz
// out.vcf.gz` reads the input shard by shard through the windowed reader and writes it back
// through per-shard parts. Checked with bcftools and tabix: the records come back unchanged and
// without warnings, our .tbi answers region queries as tabix's own does, and the output does not
// depend on the thread count (same bytes) or the shard size (same text).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_process.h"
#include "support/tabix_answers.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

std::string sh(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

::testing::AssertionResult haveTools() {
    for (const char* t : {"bcftools", "tabix", "bgzip"})
        if (auto r = testsupport::toolPresent(t); !r) return r;
    return ::testing::AssertionSuccess();
}

struct TempDir {
    TempDir() {
        std::string t = ::testing::TempDir() + "vcf_echo_driver_XXXXXX";
        path = mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const std::string& n) const { return path + "/" + n; }
    std::string path;
};

using ContigList = std::vector<std::pair<std::string, uint64_t>>;

// A reference for the walk: the index gives the contig lengths, the FASTA holds a few bases per
// contig only (the echo never reads bases).
std::string writeReference(const std::string& path, const ContigList& contigs) {
    std::ofstream fa(path), fai(path + ".fai");
    long offset = 0;
    for (auto& [name, len] : contigs) {
        std::string h = ">" + name + "\n";
        offset += (long)h.size();
        fa << h << "ACGT\n";
        fai << name << '\t' << len << '\t' << offset << "\t4\t5\n";
        offset += 5;
    }
    return path;
}

// The contigs that hold records, in file order, with the header's length or, without one, one
// past the furthest base a record covers (END included); `extents` gets that furthest base + 1.
ContigList recordContigs(const std::string& vcf, ContigList* extents = nullptr) {
    std::map<std::string, uint64_t> headerLength;
    std::istringstream hdr(sh("bcftools view -h " + vcf + " 2>/dev/null | grep '^##contig='"));
    std::string line;
    while (std::getline(hdr, line)) {
        auto id = line.find("ID="), len = line.find("length=");
        if (id == std::string::npos || len == std::string::npos) continue;
        std::string name = line.substr(id + 3, line.find_first_of(",>", id) - id - 3);
        headerLength[name] = std::stoull(line.substr(len + 7));
    }
    ContigList out;
    std::istringstream rec(sh("bcftools query -f '%CHROM\\t%POS\\t%END\\n' " + vcf + " 2>/dev/null"));
    std::string c;
    uint64_t pos, end;
    while (rec >> c >> pos >> end) {
        if (out.empty() || out.back().first != c) out.emplace_back(c, 0);
        out.back().second = std::max({out.back().second, pos + 1, end + 1});
    }
    if (extents) *extents = out;
    for (auto& [name, len] : out) {
        auto it = headerLength.find(name);
        if (it != headerLength.end()) len = it->second;
    }
    return out;
}

struct Echo {
    int status;
    std::string err;
};

Echo echo(const std::string& ref, const std::string& in, const std::string& out, int threads,
          const std::string& traverse = "", const std::string& intervals = "") {
    std::vector<std::string> args = {"-t", std::to_string(threads), "-r", ref};
    if (!intervals.empty()) {
        args.push_back("--interval");
        args.push_back(intervals);
    }
    if (!traverse.empty()) {
        args.push_back("--traverse_param");
        args.push_back(traverse);
    }
    for (const std::string& a : {std::string("--algo"), std::string("_VcfEcho"), std::string("--vcf"), in, out})
        args.push_back(a);
    DriverResult r = runDriver(args);
    return {r.status, r.err};
}

// Region queries on `vcf` through our index equal those on a copy indexed by tabix itself.
void compareRegions(const TempDir& dir, const std::string& vcf, const ContigList& contigs, int count, unsigned seed) {
    const std::string copy = dir / "tabixcopy.vcf.gz";
    fs::copy_file(vcf, copy, fs::copy_options::overwrite_existing);
    fs::remove(copy + ".tbi");
    ASSERT_EQ(std::system(("tabix -p vcf " + copy).c_str()), 0);
    std::mt19937 rng(seed);
    std::vector<std::string> regions;
    for (int i = 0; i < count; ++i) {
        auto& [name, len] = contigs[rng() % contigs.size()];
        uint64_t a = 1 + rng() % len;
        uint64_t b = a + rng() % (rng() % 4 ? 3000 : 200000);
        regions.push_back(name + ":" + std::to_string(a) + "-" + std::to_string(b));
    }
    const testsupport::TabixAnswers ours = testsupport::tabixAnswers(vcf, regions),
                                    theirs = testsupport::tabixAnswers(copy, regions);
    ASSERT_TRUE(ours.ok) << ours.error;
    ASSERT_TRUE(theirs.ok) << theirs.error;
    EXPECT_EQ(ours.warnings, theirs.warnings);
    for (size_t i = 0; i < regions.size(); ++i) ASSERT_EQ(ours.records[i], theirs.records[i]) << regions[i];
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A VCF written by bcftools: SNVs, MNPs, multi-allelic sites with <NON_REF>, END= blocks that
// reach over many shards, missing QUAL and genotypes, records at the first base of a contig and
// next to shard edges, and a contig without records.
std::string makeBcftoolsVcf(const TempDir& dir) {
    std::mt19937 rng(29);
    std::string text =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=900000>\n##contig=<ID=chr2,length=400000>\n"
        "##contig=<ID=chr3,length=100000>\n##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\n";
    for (auto [c, len] : {std::pair<const char*, unsigned>{"chr1", 900000}, {"chr2", 400000}}) {
        std::vector<unsigned> positions = {1, 37000, 37001, 99999, 100000, 100001, len - 1, len};
        for (unsigned pos = 2 + rng() % 50; pos < len - 10; pos += 1 + rng() % 400) positions.push_back(pos);
        std::sort(positions.begin(), positions.end());
        for (unsigned pos : positions) {
            int k = rng() % 10;
            std::string ref = k == 0 && pos + 10 < len ? "ACGTACGTAC" : "A";
            std::string alt = k == 3 ? "C,<NON_REF>" : k == 7 ? "T,G" : "G";
            std::string info = "DP=" + std::to_string(rng() % 60);
            if (k == 1) info = "END=" + std::to_string(std::min<unsigned>(len, pos + rng() % 150000));
            text += std::string(c) + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t" +
                    (k == 4 ? "." : std::to_string(rng() % 100)) + "\t" + (k == 5 ? "LowQual" : "PASS") + "\t" + info +
                    "\tGT:AD\t" + (k == 6 ? "./." : "0/1") + ":1,2" + (k == 3 || k == 7 ? ",0" : "") + "\t1|1:.\n";
        }
    }
    std::ofstream(dir / "src.vcf") << text;
    const std::string in = dir / "in.vcf.gz";
    EXPECT_EQ(std::system(("bcftools view -Oz -o " + in + " " + dir.path + "/src.vcf 2>/dev/null && tabix -p vcf " + in).c_str()), 0);
    return in;
}

}  // namespace

TEST(VcfEchoDriver, BcftoolsVcfThreadsAndShardSizes) {
    ASSERT_TRUE(haveTools());
    TempDir dir;
    const std::string in = makeBcftoolsVcf(dir);
    const ContigList contigs = {{"chr1", 900000}, {"chr2", 400000}, {"chr3", 100000}};
    const std::string ref = writeReference(dir / "ref.fa", contigs);
    struct Run {
        int threads;
        std::string traverse;
    };
    const std::vector<Run> runs = {{1, ""}, {8, ""}, {1, "100000/1000"}, {8, "100000/1000"}, {8, "37000/700"}, {3, "5000/1000"}};
    const std::string records = sh("bcftools view -H " + in);
    ASSERT_FALSE(records.empty());
    std::map<std::string, std::pair<std::string, std::string>> bytesByShardSize;  // file and index bytes
    std::string text;
    for (size_t i = 0; i < runs.size(); ++i) {
        const Run& run = runs[i];
        SCOPED_TRACE("-t " + std::to_string(run.threads) + " " + run.traverse);
        const std::string out = dir / ("out" + std::to_string(i) + ".vcf.gz");
        Echo e = echo(ref, in, out, run.threads, run.traverse);
        ASSERT_EQ(e.status, 0) << e.err;
        int st = 0;
        EXPECT_EQ(sh("bcftools view " + out + " 2>&1 >/dev/null", &st), "");
        EXPECT_EQ(st, 0);
        EXPECT_EQ(sh("bcftools view -H " + out), records);
        // The header is written in its own canonical order, with every line of the input.
        const std::string headerLines = " 2>/dev/null | grep -v '^##bcftools_viewCommand' | LC_ALL=C sort";
        EXPECT_TRUE(testsupport::sameOutput("bcftools view -h " + out + headerLines, "bcftools view -h " + in + headerLines));
        // The same bytes whatever the thread count; other shard sizes cut the parts, and so the
        // BGZF blocks, elsewhere, but the text is the same.
        auto bytes = std::make_pair(fileBytes(out), fileBytes(out + ".tbi"));
        auto [it, fresh] = bytesByShardSize.emplace(run.traverse, bytes);
        if (!fresh) {
            EXPECT_TRUE(it->second.first == bytes.first) << "output differs between thread counts";
            EXPECT_TRUE(it->second.second == bytes.second) << "index differs between thread counts";
        }
        const std::string t = sh("bgzip -dc " + out);
        if (text.empty()) text = t;
        EXPECT_TRUE(t == text) << "text differs between shard sizes";
        if (i == 4) compareRegions(dir, out, contigs, 200, 3);
    }
    // Nothing but the outputs and their indexes is left beside them: every part was removed.
    for (auto& entry : fs::directory_iterator(dir.path))
        EXPECT_EQ(entry.path().filename().string().find('_'), std::string::npos) << entry.path();
}

// Sites-only inputs (dbSNP, known sites): the bcftools VCF without its genotype columns, and the
// same with a FORMAT column that no sample follows (bcftools refuses that header, so its records
// are checked against the eight-column file). The records come back unchanged, the output has
// no FORMAT column, and bcftools reads it without a word.
TEST(VcfEchoDriver, SitesOnlyVcf) {
    ASSERT_TRUE(haveTools());
    TempDir dir;
    const std::string full = makeBcftoolsVcf(dir);
    const std::string sites = dir / "sites.vcf.gz", formatOnly = dir / "format.vcf.gz";
    ASSERT_EQ(std::system(("bcftools view -G -Oz -o " + sites + " " + full + " && tabix -p vcf " + sites).c_str()), 0);
    ASSERT_EQ(std::system(("bgzip -dc " + sites + " | sed '/^#CHROM/s/$/\\tFORMAT/' | bgzip > " + formatOnly +
                           " && tabix -p vcf " + formatOnly)
                              .c_str()),
              0);
    const std::string columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    ASSERT_EQ(sh("bcftools view -h " + sites + " | tail -1"), columns);
    ASSERT_EQ(sh("bgzip -dc " + formatOnly + " | grep '^#CHROM'"), "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\n");
    const std::string records = sh("bcftools view -H " + sites);
    ASSERT_FALSE(records.empty());
    ASSERT_EQ(records.find("\tGT:AD"), std::string::npos);
    const std::string ref = writeReference(dir / "ref.fa", {{"chr1", 900000}, {"chr2", 400000}, {"chr3", 100000}});
    int k = 0;
    for (const std::string& in : {sites, formatOnly}) {
        for (const std::string traverse : {"", "37000/700"}) {
            SCOPED_TRACE(in + " " + traverse);
            const std::string out = dir / ("out" + std::to_string(k++) + ".vcf.gz");
            Echo e = echo(ref, in, out, 4, traverse);
            ASSERT_EQ(e.status, 0) << e.err;
            int st = 0;
            EXPECT_EQ(sh("bcftools view " + out + " 2>&1 >/dev/null", &st), "");
            EXPECT_EQ(st, 0);
            EXPECT_EQ(sh("bcftools view -h " + out + " | tail -1"), columns);
            EXPECT_EQ(sh("bcftools view -H " + out), records);
        }
    }
}

// The VCF files of htslib's test suite that bcftools reads and tabix indexes, each echoed over a
// reference made of its record contigs.
TEST(VcfEchoDriver, HtslibTestFiles) {
    const std::string root = "/usr/share/htslib-test";
    ASSERT_TRUE(haveTools());
    ASSERT_TRUE(fs::exists(root)) << "htslib-test is not installed (scripts/install-deps.sh installs it)";
    TempDir dir;
    std::vector<std::string> files;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        const std::string p = e.path().string();
        if (p.size() > 4 && p.compare(p.size() - 4, 4, ".vcf") == 0) files.push_back(p);
    }
    std::sort(files.begin(), files.end());
    int echoed = 0;
    for (const std::string& p : files) {
        SCOPED_TRACE(p);
        const std::string tag = std::to_string(echoed);
        const std::string in = dir / ("in" + tag + ".vcf.gz");
        // Files that bcftools rejects or tabix cannot index are no inputs for an indexed reader.
        if (std::system(("bcftools view -Oz -o " + in + " " + p + " >/dev/null 2>&1 && tabix -f -p vcf " + in +
                         " >/dev/null 2>&1")
                            .c_str()) != 0)
            continue;
        if (sh("bcftools view -h " + in + " | head -1").rfind("##fileformat=VCFv4", 0) != 0) continue;
        ContigList extents;
        const ContigList contigs = recordContigs(in, &extents);
        if (contigs.empty()) continue;
        // Some of these files declare whole human chromosomes around a few records: the walk
        // covers the records' stretch of every contig (and a margin), not the whole genome.
        std::string intervals;
        for (auto& [name, extent] : extents)
            intervals += (intervals.empty() ? "" : ",") + name + ":1-" + std::to_string(extent + 200000);
        const std::string ref = writeReference(dir / ("ref" + tag + ".fa"), contigs);
        const std::string out1 = dir / ("one" + tag + ".vcf.gz"), out8 = dir / ("eight" + tag + ".vcf.gz");
        Echo e1 = echo(ref, in, out1, 1, "1000000/10000", intervals);
        ASSERT_EQ(e1.status, 0) << e1.err;
        Echo e8 = echo(ref, in, out8, 8, "1000000/10000", intervals);
        ASSERT_EQ(e8.status, 0) << e8.err;
        EXPECT_EQ(sh("bcftools view -H " + out8 + " 2>&1"), sh("bcftools view -H " + in + " 2>&1"));
        EXPECT_EQ(sh("bcftools view " + out8 + " 2>&1 >/dev/null"), sh("bcftools view " + in + " 2>&1 >/dev/null"));
        EXPECT_TRUE(fileBytes(out1) == fileBytes(out8));
        EXPECT_TRUE(fileBytes(out1 + ".tbi") == fileBytes(out8 + ".tbi"));
        compareRegions(dir, out8, extents, 10, (unsigned)echoed);
        ++echoed;
    }
    EXPECT_GE(echoed, 8);
}

// The realistic data set's truth VCF over its reference.
TEST(VcfEchoDriver, TruthDataSet) {
    std::string ds;
    ASSERT_TRUE(testsupport::dataSetPresent(&ds));
    ASSERT_TRUE(haveTools());
    const std::string truth = ds + "/truth.vcf.gz", ref = ds + "/ref.fa";
    TempDir dir;
    const std::string out = dir / "truth.vcf.gz";
    Echo e = echo(ref, truth, out, 8);
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(sh("bcftools view " + out + " 2>&1 >/dev/null"), "");
    const std::string want = testsupport::digest("bcftools view -H " + truth);
    EXPECT_EQ(testsupport::digest("bcftools view -H " + out), want);
}

// A failure inside a shard (the input's last line is cut short) ends the run with status 255 and
// its message; no output appears under the final name, with or without an index.
TEST(VcfEchoDriver, FailureInsideAShardEndsWith255WithoutOutput) {
    ASSERT_TRUE(haveTools());
    TempDir dir;
    std::string text =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=300000>\n"
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (int pos = 1; pos < 290000; pos += 97) text += "chr1\t" + std::to_string(pos) + "\t.\tA\tG\t5\tPASS\tDP=3\n";
    text += "chr1\t295000\t.\tA\tG\t5\tPASS\tDP";  // no newline: the file was cut
    std::ofstream(dir / "t.vcf") << text;
    ASSERT_EQ(std::system(("bgzip -f " + dir.path + "/t.vcf && tabix -p vcf " + dir.path + "/t.vcf.gz").c_str()), 0);
    const std::string ref = writeReference(dir / "ref.fa", {{"chr1", 300000}});
    const std::string out = dir / "out.vcf.gz";
    Echo e = echo(ref, dir / "t.vcf.gz", out, 4, "50000/1000");
    EXPECT_EQ(e.status, 255) << e.err;
    EXPECT_NE(e.err.find("Truncated vcf file"), std::string::npos) << e.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".tbi"));
}
