// dataset tests: VcfEcho.TruthDataSet
// The VCF layer end to end: _VcfEcho reads an indexed VCF shard by shard and writes it back
// through per-shard parts. The shard loop is driven here through the algo interface, the way the
// driver's walkers and merge thread drive it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "base/coop/thread_coop.h"
#include "support/tabix_answers.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

::testing::AssertionResult haveTools() {
    for (const char* t : {"bcftools", "tabix", "bgzip"})
        if (auto r = testsupport::toolPresent(t); !r) return r;
    return ::testing::AssertionSuccess();
}

struct TempDir {
    TempDir() {
        char t[] = "/tmp/vcf_echo.XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const std::string& n) const { return path + "/" + n; }
    std::string path;
};

// Contig extents of a VCF (one past the last record's position), in file order.
std::vector<std::pair<std::string, uint32_t>> extents(const std::string& vcf) {
    std::vector<std::pair<std::string, uint32_t>> out;
    std::istringstream in(run("bcftools query -f '%CHROM\\t%POS\\n' " + vcf + " 2>/dev/null"));
    std::string c;
    uint32_t p;
    while (in >> c >> p) {
        if (out.empty() || out.back().first != c) out.emplace_back(c, 0);
        out.back().second = std::max(out.back().second, p + 1);
    }
    return out;
}

// Runs _VcfEcho over shards of shardSize bases of every contig, with three engines taking shards
// in turn (as three walkers would) and accumulate in genome order.
void echo(const std::string& in, const std::string& out, uint32_t shardSize, int threads, const std::string& tmp,
          const std::vector<std::pair<std::string, uint32_t>>& contigs) {
    thread_coop pool;
    if (threads > 1) pool.start_workers(threads);
    AlgoContext ctx;
    ctx.pool = &pool;
    ctx.tempdir = tmp;
    std::vector<std::string> args = {"_VcfEcho", "--vcf", in, out};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    AlgoBuilder* b = findAlgoBuilder("_VcfEcho");
    ASSERT_NE(b, nullptr);
    std::unique_ptr<Algo> algo = b->create(&ctx, (int)argv.size(), argv.data());
    algo->open();
    std::vector<AlgoContext> ctxs(3, ctx);
    std::vector<Algo::Engine*> engines;
    for (auto& c : ctxs) engines.push_back(algo->createEngine(&c).release());
    int number = 0;
    for (const auto& [name, length] : contigs) {
        for (uint32_t s = 0; s < length; s += shardSize) {
            Algo::Engine* e = engines[number % 3];
            Shard& sh = ctxs[number % 3].shard;
            sh.contig = name.c_str();
            sh.start = s;
            sh.end = std::min<uint64_t>((uint64_t)s + shardSize, length);
            sh.shardNumber = number++;
            e->start();
            for (uint32_t w = sh.start; w < sh.end; w += 1000) e->step(w, std::min(w + 1000, sh.end));
            Shard copy = sh;
            auto r = e->stop();
            algo->accumulate(&copy, std::move(r));
        }
    }
    for (auto* e : engines) algo->destroyEngine(e);
    algo->close();
    pool.shutdown();
}

std::string makeBcftoolsVcf(const TempDir& dir) {
    std::mt19937 rng(17);
    std::string text =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=900000>\n##contig=<ID=chr2,length=400000>\n"
        "##contig=<ID=chr3,length=100000>\n##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\n";
    const std::pair<const char*, uint32_t> contigs[] = {{"chr1", 900000}, {"chr2", 400000}};
    for (auto [c, len] : contigs) {
        for (uint32_t pos = 1 + rng() % 50; pos < len - 50000; pos += rng() % 300) {
            int k = rng() % 10;
            std::string ref = k == 0 ? "ACGTACGTAC" : "A", alt = k == 3 ? "C,<NON_REF>" : "G", info = "DP=4";
            if (k == 1) info = "END=" + std::to_string(pos + rng() % 30000);
            text += std::string(c) + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t" +
                    (k == 4 ? "." : std::to_string(rng() % 100)) + "\t" + (k == 5 ? "LowQual" : "PASS") + "\t" + info +
                    "\tGT:AD\t" + (k == 6 ? "./." : "0/1") + ":1,2\t1|1:.\n";
        }
    }
    std::ofstream(dir / "src.vcf") << text;
    EXPECT_EQ(std::system(("bcftools view -Oz -o " + dir.path + "/in.vcf.gz " + dir.path + "/src.vcf 2>/dev/null && tabix -p vcf " +
                           dir.path + "/in.vcf.gz").c_str()),
              0);
    return dir / "in.vcf.gz";
}

}  // namespace

TEST(VcfEcho, BcftoolsVcfRoundTripsAndIsDeterministic) {
    ASSERT_TRUE(haveTools());
    ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
    TempDir dir;
    std::string in = makeBcftoolsVcf(dir);
    auto contigs = std::vector<std::pair<std::string, uint32_t>>{{"chr1", 900000}, {"chr2", 400000}, {"chr3", 100000}};
    std::string out1 = dir / "o1.vcf.gz", out8 = dir / "o8.vcf.gz", outS = dir / "oS.vcf.gz";
    echo(in, out1, 100000, 1, dir.path, contigs);
    echo(in, out8, 100000, 8, dir.path, contigs);
    echo(in, outS, 37000, 8, dir.path, contigs);
    int st;
    std::string err = run("bcftools view " + out8 + " 2>&1 >/dev/null", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(testsupport::sameOutput("bcftools view -H " + out8, "bcftools view -H " + in));
    EXPECT_TRUE(readFile(out1) == readFile(out8));
    // Other shard sizes: the same text, but other block boundaries (parts are joined block-wise).
    EXPECT_TRUE(run("bgzip -dc " + out1) == run("bgzip -dc " + outS));
    EXPECT_TRUE(readFile(out1 + ".tbi") == readFile(out8 + ".tbi"));
    // Region queries through our index equal those through tabix's own.
    fs::copy_file(out8, dir / "copy.vcf.gz");
    ASSERT_EQ(std::system(("tabix -p vcf " + dir.path + "/copy.vcf.gz").c_str()), 0);
    std::mt19937 rng(1);
    std::vector<std::string> regions;
    for (int i = 0; i < 200; ++i) {
        const char* c = rng() % 2 ? "chr1" : "chr2";
        uint32_t a = rng() % 900000, b = a + 1 + rng() % (rng() % 4 ? 2000 : 100000);
        regions.push_back(std::string(c) + ":" + std::to_string(a) + "-" + std::to_string(b));
    }
    // Both sides' answers from htslib's tabix reader, each file's regions in one process.
    const testsupport::TabixAnswers ours = testsupport::tabixAnswers(out8, regions),
                                    theirs = testsupport::tabixAnswers(dir.path + "/copy.vcf.gz", regions);
    ASSERT_TRUE(ours.ok) << ours.error;
    ASSERT_TRUE(theirs.ok) << theirs.error;
    size_t found = 0;
    for (size_t i = 0; i < regions.size(); ++i) {
        ASSERT_EQ(ours.records[i], theirs.records[i]) << regions[i];
        found += !ours.records[i].empty();
    }
    EXPECT_GT(found, regions.size() / 4) << found << " of " << regions.size() << " regions hold records";
    // Only the outputs are left: every part was removed.
    int files = 0;
    for (auto& e : fs::directory_iterator(dir.path)) files += e.path().filename().string().find('_') != std::string::npos;
    EXPECT_EQ(files, 0);
}

// The VCF files that come with htslib's own test suite, each bgzipped and indexed by tabix.
TEST(VcfEcho, HtslibTestFiles) {
    const std::string root = "/usr/share/htslib-test";
    ASSERT_TRUE(haveTools());
    ASSERT_TRUE(fs::exists(root)) << "htslib-test is not installed (scripts/install-deps.sh installs it)";
    TempDir dir;
    int tried = 0;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string p = e.path().string();
        if (p.size() < 4 || p.compare(p.size() - 4, 4, ".vcf") != 0) continue;
        if (tried >= 40) break;  // enough variety; keeps the test short under sanitizers
        std::string in = dir / ("t" + std::to_string(tried) + ".vcf.gz");
        // Files that bcftools itself rejects or that tabix cannot index are not inputs we can echo.
        if (std::system(("bcftools view -Oz -o " + in + " " + p + " >/dev/null 2>&1 && tabix -p vcf " + in +
                         " >/dev/null 2>&1").c_str()) != 0)
            continue;
        std::string firstLine = run("bcftools view -h " + in + " | head -1");
        if (firstLine.rfind("##fileformat=VCFv4", 0) != 0) continue;
        auto contigs = extents(in);
        // Some of these files hold a few records far along a human chromosome: at most about a
        // hundred shards a contig, each its own part file, walk its empty stretch; small files
        // still cross shard edges every 50 kb.
        uint32_t shardSize = 50000;
        for (const auto& [name, length] : contigs) shardSize = std::max(shardSize, length / 100 + 1);
        std::string out = dir / ("o" + std::to_string(tried) + ".vcf.gz");
        echo(in, out, shardSize, 4, dir.path, contigs);
        EXPECT_EQ(run("bcftools view -H " + out + " 2>&1"), run("bcftools view -H " + in + " 2>&1")) << p;
        ++tried;
    }
    EXPECT_GT(tried, 5);
}

TEST(VcfEcho, TruthDataSet) {
    std::string ds;
    ASSERT_TRUE(testsupport::dataSetPresent(&ds));
    ASSERT_TRUE(haveTools());
    const std::string truth = ds + "/truth.vcf.gz", fai = ds + "/ref.fa.fai";
    TempDir dir;
    std::vector<std::pair<std::string, uint32_t>> contigs;
    std::istringstream in(readFile(fai));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string name;
        uint32_t len;
        f >> name >> len;
        contigs.emplace_back(name, len);
    }
    std::string out = dir / "truth.vcf.gz";
    echo(truth, out, 1000000, 8, dir.path, contigs);
    const std::string want = testsupport::digest("bcftools view -H " + truth);
    EXPECT_EQ(testsupport::digest("bcftools view -H " + out), want);
}
