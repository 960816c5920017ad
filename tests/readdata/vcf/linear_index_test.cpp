#include "readdata/vcf/linear_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/coop/thread_coop.h"
#include "base/temp_files.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/index_vcf_file.h"
#include "readdata/vcf/tabix.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_test_util.h"

using vcftest::readFile;
using vcftest::run;
using vcftest::TempDir;
using vcftest::writeFile;

namespace {

using Chunks = std::vector<std::pair<off_t, off_t>>;

std::unique_ptr<LinearIndex> newIndex(int type, bool gvcf = false, bool partial = false) {
    GenomeIndex::Param p;
    p.format = "vcf";
    p.gvcf = gvcf;
    p.partial = partial;
    auto idx = std::make_unique<LinearIndex>(p);
    idx->header.type = type;
    return idx;
}

// Saves idx beside datafile the way the writers do: into a file made for it, then renamed.
bool saveBeside(LinearIndex& idx, const std::string& datafile) {
    const std::string tmp = createUniqueFile(datafile + ".idx.tmp_");
    if (!idx.save(datafile.c_str(), tmp.c_str())) return false;
    commitFile(tmp, datafile + ".idx");
    return true;
}

std::string captureStderr(const std::function<void()>& fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

std::string errorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

std::string eventLine(const VCFCache::Event* e) {
    const char* stop = e->line + e->sample + std::strlen(e->line + e->sample);
    std::string s(e->line, (size_t)(stop - e->line));
    for (char& c : s)
        if (c == 0) c = '\t';
    return s + "\n";
}

const char* kHeader =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=5000000>\n"
    "##contig=<ID=chr2,length=3000000>\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
    "##INFO=<ID=XEND,Number=1,Type=Integer,Description=\"Not an end\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";

// SNVs, deletions, END= blocks, an XEND key that is no end, a header line between records, and
// on chr2 a 50 kb block followed by 599 short records (one interval-tree block whose end is the
// block's, not its last record's).
std::string makeVcf(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string text = kHeader;
    for (const char* c : {"chr1", "chr2"}) {
        uint32_t pos = 1;
        if (std::strcmp(c, "chr2") == 0) {
            text += "chr2\t10\t.\tA\t<DEL>\t.\t.\tSVTYPE=DEL;END=50010\tGT\t0/1\n";
            for (int i = 0; i < 599; ++i) text += "chr2\t" + std::to_string(20 + i) + "\t.\tC\tT\t.\t.\t.\tGT\t0/1\n";
            pos = 700;
        }
        for (int i = 0; i < n; ++i) {
            pos += rng() % 700;
            int k = rng() % 9;
            std::string ref = k == 0 ? std::string(2 + rng() % 30, 'A') : "C";
            std::string info = k == 1   ? "DP=2;END=" + std::to_string(pos + rng() % 9000)
                               : k == 2 ? "XEND=" + std::to_string(pos + 100000)
                                        : "DP=3";
            text += std::string(c) + "\t" + std::to_string(pos) + "\t.\t" + ref + "\tT\t10\t.\t" + info + "\tGT\t0/1\n";
            if (i == n / 2) text += "##comment=between records\n";
        }
    }
    return text;
}

// Random windows read through VCFCache over our index give exactly what bcftools view -r gives
// on a bgzipped, tabix-indexed copy of the same file.
void expectQueriesMatchBcftools(const std::string& vcf, const std::string& oracle, unsigned seed) {
    VCFCache cache(vcf.c_str());
    std::mt19937 rng(seed);
    for (const char* contig : {"chr1", "chr2"}) {
        cache.setContig(contig);
        uint32_t start = 0;
        for (int i = 0; i < 25; ++i) {
            start += i == 0 ? rng() % 60000 : 1000 + rng() % 60000;
            uint32_t end = start + 3000;
            cache.setRange(start, end);
            std::vector<const VCFCache::Event*> evs;
            uint32_t qs = start + rng() % 500, qe = qs + 1 + rng() % 2000;
            cache.getEvents(qs, qe, evs);
            std::string mine;
            for (auto* e : evs) mine += eventLine(e);
            std::string theirs = run("bcftools view -H -r " + std::string(contig) + ":" + std::to_string(qs + 1) + "-" +
                                     std::to_string(qe) + " " + oracle);
            ASSERT_EQ(mine, theirs) << contig << ":" << qs << "-" << qe;
        }
        cache.setContig(nullptr);
    }
}

}  // namespace

// The worked examples of the linear kind: bins, the written record, queries, optimisation.
TEST(LinearChrIndex, BinsQueriesAndOptimize) {
    LinearChrIndex a(8000);
    a.setStart(0);
    a.add(10, 11, 100);
    a.add(20, 21, 200);
    a.add(9000, 9001, 300);
    EXPECT_EQ(a.firstBin, 0);
    EXPECT_EQ(a.binOffsets, (std::vector<off_t>{0, 200}));
    a.finish();
    EXPECT_EQ(a.binOffsets, (std::vector<off_t>{0, 200, 300}));

    LinearChrIndex b(8000);
    b.name = "chr1";
    b.setStart(50);
    b.add(20000, 20001, 60);
    b.finish();
    EXPECT_EQ(b.firstBin, 2);
    TempDir dir;
    std::unique_ptr<IOHandle> out(IOHandle::create((dir / "rec").c_str(), "w"));
    ASSERT_TRUE(b.write(out.get()));
    ASSERT_EQ(out->close(), 0);
    out.reset();
    std::string rec = readFile(dir / "rec");
    ASSERT_EQ(rec.size(), 5 + 5 * 4 + 4 * 8u);  // name, five ints, bins 0..2 and the end
    int32_t nbins;
    std::memcpy(&nbins, rec.data() + 5 + 4, 4);
    EXPECT_EQ(nbins, 3);
    int64_t offs[4];
    std::memcpy(offs, rec.data() + 25, sizeof offs);
    EXPECT_EQ(offs[0], 50);
    EXPECT_EQ(offs[1], 50);
    EXPECT_EQ(offs[2], 50);
    EXPECT_EQ(offs[3], 60);

    LinearChrIndex q(8000);
    q.binOffsets = {0, 10, 20, 30, 40, 50};
    q.longest = 1000;
    Chunks c;
    ASSERT_TRUE(q.query(500, 600, c));
    EXPECT_EQ(c, (Chunks{{0, 50}}));
    q.longest = 100;
    c.clear();
    ASSERT_TRUE(q.query(40000, 40001, c));
    EXPECT_EQ(c, (Chunks{{40, 50}}));
    c.clear();
    EXPECT_FALSE(q.query(60000, 60001, c));

    LinearChrIndex o(8000);
    o.binOffsets = {0, 100, 1000};
    o.count = 10;
    o.optimize(100);
    EXPECT_EQ(o.binOffsets, (std::vector<off_t>{0, 1000}));
    EXPECT_EQ(o.binWidth, 11 * 8000);
    LinearChrIndex g(128000);
    g.binOffsets = {0, 100, 1000};
    g.count = 10;
    g.optimize(100);
    EXPECT_EQ(g.binOffsets.size(), 3u);
}

// Blocks of 600 records; a block's end is the largest end of its records, so a long first record
// is found through the block's tail; start 99 is stored 1-based and reads back as 99.
TEST(IntervalTreeChrIndex, BlocksAndLongRecords) {
    IntervalTreeChrIndex t;
    t.setStart(0);
    t.add(99, 50000, 10);
    for (int i = 1; i < 1200; ++i) t.add(100 + i, 101 + i, 10 + 10 * i);
    EXPECT_EQ(t.intervals().size(), 2u);
    EXPECT_EQ(t.openBlock.records, 0);
    t.add(5000, 5001, 20000);
    EXPECT_EQ(t.openBlock.start, 5000u);
    t.finish();
    t.finish();  // a second finish adds no empty block
    ASSERT_EQ(t.intervals().size(), 3u);
    EXPECT_EQ(t.intervals()[0].end, 50000u);
    Chunks c;
    ASSERT_TRUE(t.query(20000, 20001, c));  // only the long first record reaches here
    EXPECT_EQ(c, (Chunks{{0, 6000}}));

    auto idx = newIndex(2);
    std::unique_ptr<IntervalTreeChrIndex> ci(static_cast<IntervalTreeChrIndex*>(idx->newContigIndex("chr1")));
    *ci = t;
    ci->name = "chr1";
    idx->addContigIndex(std::move(ci));
    TempDir dir;
    writeFile(dir / "d.vcf", std::string(20000, 'x'));
    ASSERT_TRUE(saveBeside(*idx, dir / "d.vcf"));
    auto back = newIndex(1);  // the kind comes from the file
    ASSERT_TRUE(back->load((dir / "d.vcf").c_str()));
    EXPECT_EQ(back->header.type, 2);
    auto* lt = dynamic_cast<IntervalTreeChrIndex*>(back->getContigIndex("chr1"));
    ASSERT_NE(lt, nullptr);
    ASSERT_EQ(lt->intervals().size(), 3u);
    EXPECT_EQ(lt->intervals()[0].start, 99u);
    EXPECT_EQ(lt->count, 3);  // a loaded tree counts its blocks
    c.clear();
    ASSERT_TRUE(lt->query(20000, 20001, c));
    EXPECT_EQ(c, (Chunks{{0, 6000}}));
    std::string raw = readFile(dir / "d.vcf.idx");
    EXPECT_NE(raw.find(std::string("chr1\0", 5) + std::string("\3\0\0\0", 4) + std::string("\x64\0\0\0", 4)),
              std::string::npos);  // interval count 3, first start 100
}

// Joining slices: offsets translated, bins continued; different bin widths fail with a message;
// a loaded tree trimmed to few blocks still joins its blocks.
TEST(LinearIndex, JoinSlices) {
    LinearChrIndex a(8000), b(8000);
    a.setStart(0);
    a.add(100, 101, 10);
    a.finish();
    b.setStart(0);
    b.add(20000, 20001, 7);
    b.add(30000, 30001, 15);
    b.finish();
    LinearChrIndex j(8000);
    j.setStart(0);
    j.add(a, BlockMap());
    j.add(b, BlockMap());
    j.finish();
    EXPECT_EQ(j.count, 3);
    EXPECT_EQ(j.binOffsets, (std::vector<off_t>{0, 10, 10, 17, 25}));
    LinearChrIndex wide(128000);
    wide.setStart(0);
    wide.add(5, 6, 3);
    wide.finish();
    EXPECT_NE(errorOf([&] { j.add(wide, BlockMap()); }).find("bin widths 8000 and 128000 differ"), std::string::npos);

    IntervalTreeChrIndex t;
    t.setStart(0);
    for (int i = 0; i < 1300; ++i) t.add(i, i + 1, i + 1);
    t.finish();
    IntervalTreeChrIndex loaded;
    {
        TempDir dir;
        std::unique_ptr<IOHandle> out(IOHandle::create((dir / "r").c_str(), "w"));
        ASSERT_TRUE(t.write(out.get()));
        out->close();
        out.reset(IOHandle::create((dir / "r").c_str(), "r"));
        ASSERT_TRUE(loaded.read(out.get()));
    }
    loaded.trimFront(1250, 1250);  // more records than the tree has blocks
    EXPECT_EQ(loaded.count, 1);
    IntervalTreeChrIndex into;
    into.setStart(5000);
    into.add(loaded, BlockMap());
    into.finish();
    ASSERT_EQ(into.intervals().size(), 1u);
    EXPECT_EQ(into.intervals()[0].beginOffset, 5000);
    EXPECT_EQ(into.intervals()[0].endOffset, 5050);

    // Records written before a joined part (a joined block cut at a slice edge) stay indexed.
    Chunks c;
    IntervalTreeChrIndex before;
    before.setStart(0);
    before.add(7416, 7420, 40);
    before.add(loaded, BlockMap());
    before.add(9000, 9001, 140);
    before.finish();
    c.clear();
    ASSERT_TRUE(before.query(7419, 7420, c)) << "the record written before the part is lost";
    EXPECT_EQ(c, (Chunks{{0, 40}}));
    c.clear();
    ASSERT_TRUE(before.query(1280, 1281, c));
    EXPECT_EQ(c, (Chunks{{40, 90}}));
    c.clear();
    ASSERT_TRUE(before.query(9000, 9001, c));
    EXPECT_EQ(c, (Chunks{{90, 140}}));
}

// A version-2 file with a contig dictionary loads it as DICT properties and saves as version 3.
TEST(LinearIndex, VersionTwoDictionaryBecomesVersionThree) {
    TempDir dir;
    std::string f;
    auto i32 = [&](int32_t v) { f.append(reinterpret_cast<char*>(&v), 4); };
    auto i64 = [&](int64_t v) { f.append(reinterpret_cast<char*>(&v), 8); };
    auto txt = [&](const std::string& s) { f.append(s.c_str(), s.size() + 1); };
    i32(LinearIndex::kMagic), i32(1), i32(2), txt("/x/d.vcf"), i64(LinearIndex::kUnknown), i64(LinearIndex::kUnknown),
        txt(""), i32(0x8000);
    i32(2), txt("chrA"), i32(1000), txt("chrB"), i32(2000);
    i32(1), txt("chrB"), i32(8000), i32(1), i32(5), i32(0), i32(2), i64(0), i64(40);
    writeFile(dir / "d.vcf", std::string(40, 'x'));
    writeFile(dir / "d.vcf.idx", f);
    auto idx = newIndex(1);
    ASSERT_TRUE(idx->load((dir / "d.vcf").c_str()));
    EXPECT_EQ(idx->header.version, 3);
    EXPECT_EQ(idx->header.flags, 0);
    ASSERT_EQ(idx->header.properties.size(), 2u);
    EXPECT_EQ(idx->header.properties[1], (std::pair<std::string, std::string>{"DICT:chrB", "2000"}));
    ASSERT_EQ(idx->contigs.size(), 2u);
    EXPECT_STREQ(idx->contigs[0].name, "chrA");
    EXPECT_EQ(idx->getContigIndex("chrA"), nullptr);
    ASSERT_NE(idx->getContigIndex("chrB"), nullptr);
    EXPECT_EQ(idx->total, 2);
    std::filesystem::remove(dir / "d.vcf.idx");
    ASSERT_TRUE(saveBeside(*idx, dir / "d.vcf"));
    std::string saved = readFile(dir / "d.vcf.idx");
    int32_t version;
    std::memcpy(&version, saved.data() + 8, 4);
    EXPECT_EQ(version, 3);
    auto again = newIndex(1);
    ASSERT_TRUE(again->load((dir / "d.vcf").c_str()));
    EXPECT_EQ(again->contigs.size(), 2u);
}

// A damaged index fails to load with one message, never as a short success.
TEST(LinearIndex, DamagedFilesFail) {
    TempDir dir;
    const std::string vcf = dir / "d.vcf";
    writeFile(vcf, makeVcf(300, 1));
    VcfIndexOptions opts;
    opts.name = "t";
    indexVcfFile(opts, vcf.c_str(), nullptr);
    const std::string good = readFile(vcf + ".idx");
    ASSERT_GT(good.size(), 100u);
    auto patched = [&](size_t at, int32_t v) {
        std::string s = good;
        std::memcpy(&s[at], &v, 4);
        return s;
    };
    const size_t headerEnd = good.find("DICT:chr2") + 10 + std::strlen("3000000") + 1;  // contig count
    const size_t rec = headerEnd + 4;  // first contig record: "chr1\0", width, bins, longest, 0, count
    struct Case {
        std::string bytes, message;
    } cases[] = {
        {"", "Failed to load header"},
        {good.substr(0, 30), "Failed to load header"},
        {patched(0, 0x12345678), "is not an index file"},
        {patched(4, 3), "is not an index file"},
        {patched(headerEnd, -1), "bad contig count"},
        {patched(headerEnd, 1 << 30), "bad contig count"},
        {patched(rec + 5 + 4, -5), "Failed to load indices"},
        {patched(rec + 5 + 4, 1 << 27), "Failed to load indices"},
        {good.substr(0, good.size() - 3), "Failed to load indices"},
        {patched(rec + 5 + 20, 0x7fffffff), "offset past the end of the data file"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(vcf + ".idx");
        writeFile(vcf + ".idx", c.bytes);
        auto idx = newIndex(1);
        bool ok = true;
        std::string err = captureStderr([&] { ok = idx->load(vcf.c_str()); });
        EXPECT_FALSE(ok) << c.message;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // The chr1 record twice.
    {
        int32_t nbins;
        std::memcpy(&nbins, good.data() + rec + 5 + 4, 4);
        const std::string chr1 = good.substr(rec, 25 + (size_t)(nbins + 1) * 8);
        std::filesystem::remove(vcf + ".idx");
        writeFile(vcf + ".idx", patched(headerEnd, 2).substr(0, headerEnd + 4) + chr1 + chr1);
        auto idx = newIndex(1);
        bool ok = true;
        std::string err = captureStderr([&] { ok = idx->load(vcf.c_str()); });
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find("contig name repeated"), std::string::npos) << err;
    }
    // A data file of another size.
    std::filesystem::remove(vcf + ".idx");
    writeFile(vcf + ".idx", good);
    writeFile(vcf, readFile(vcf) + "chr2\t2999999\t.\tA\tC\t.\t.\t.\tGT\t0/1\n");
    auto idx = newIndex(1);
    bool ok = true;
    std::string err = captureStderr([&] { ok = idx->load(vcf.c_str()); });
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("File size mismatch in index header"), std::string::npos) << err;
}

// Plain VCF indexed in place (both kinds): regions read through the VCF reader equal bcftools.
TEST(IndexVcfFile, PlainInPlaceMatchesBcftools) {
    ASSERT_TRUE(testsupport::toolPresent("bcftools"));
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    ASSERT_TRUE(testsupport::toolPresent("tabix"));
    TempDir dir;
    const std::string text = makeVcf(3000, 7);
    const std::string vcf = dir / "p.vcf";
    writeFile(vcf, text);
    // htslib refuses a '#' line between records; the oracle's copy goes without it.
    std::string plain;
    for (size_t p = 0; p < text.size();) {
        size_t nl = text.find('\n', p) + 1;
        if (text.compare(p, 10, "##comment=") != 0) plain += text.substr(p, nl - p);
        p = nl;
    }
    writeFile(dir / "o.vcf", plain);
    ASSERT_EQ(std::system(("bgzip -f " + (dir / "o.vcf") + " && tabix -p vcf " + (dir / "o.vcf.gz")).c_str()), 0);
    VcfIndexOptions opts;
    opts.name = "t";
    indexVcfFile(opts, vcf.c_str(), nullptr);
    ASSERT_TRUE(std::filesystem::exists(vcf + ".idx"));
    std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(vcf.c_str(), GenomeIndex::Param()));
    ASSERT_NE(dynamic_cast<LinearIndex*>(idx.get()), nullptr);
    expectQueriesMatchBcftools(vcf, dir / "o.vcf.gz", 3);
    // The copy to .gz is the input again, indexed by tabix.
    indexVcfFile(opts, vcf.c_str(), (dir / "c.vcf.gz").c_str());
    EXPECT_EQ(run("bgzip -dc " + (dir / "c.vcf.gz")), text);
    ASSERT_TRUE(std::filesystem::exists(dir / "c.vcf.gz.tbi"));
    expectQueriesMatchBcftools(dir / "c.vcf.gz", dir / "o.vcf.gz", 4);
    // A plain copy gets a .idx.
    indexVcfFile(opts, (dir / "c.vcf.gz").c_str(), (dir / "c.vcf").c_str());
    EXPECT_EQ(readFile(dir / "c.vcf"), text);
    expectQueriesMatchBcftools(dir / "c.vcf", dir / "o.vcf.gz", 5);
}

// Bad inputs fail with their message and leave no output or index behind.
TEST(IndexVcfFile, BadInputsFail) {
    TempDir dir;
    const std::string h = kHeader;
    struct Case {
        std::string body, message;
    } cases[] = {
        {"chr1\t5\t.\tA\tC\nchr2\t5\t.\tA\tC\nchr1\t9\t.\tA\tC\n", "is not sorted at line 9 (chr1:9)"},
        {"chr1\t50\t.\tA\tC\nchr1\t40\t.\tA\tC\n", "is not sorted at line 8 (chr1:40)"},
        {"chr1\t5\t.\n", "Too few fields at line 7"},
        {"chr1\tx5\t.\tA\tC\n", "Invalid position 'x5' at line 7"},
        {"chr1\t0\t.\tA\tC\n", "Invalid position '0' at line 7"},
    };
    VcfIndexOptions opts;
    opts.name = "_VcfIndex";
    // A .gz copy compresses on a worker of its own, or on the caller's pool: a failure must take
    // the blocks in flight back before the index they report to goes.
    thread_coop pool;
    pool.start_workers(3);
    for (const Case& c : cases) {
        writeFile(dir / "in.vcf", h + c.body);
        for (thread_coop* coop : {(thread_coop*)nullptr, &pool}) {
            opts.coop = coop;
            for (const char* out : {"", "out.vcf", "out.vcf.gz"}) {
                std::string o = *out ? dir / out : "";
                std::string err =
                    errorOf([&] { indexVcfFile(opts, (dir / "in.vcf").c_str(), *out ? o.c_str() : nullptr); });
                EXPECT_NE(err.find(c.message), std::string::npos) << err;
                EXPECT_EQ(err.rfind("Error: _VcfIndex: ", 0), 0u) << err;
            }
        }
        int left = 0;
        for (auto& e : std::filesystem::directory_iterator(dir.path())) left += e.path().filename() != "in.vcf";
        EXPECT_EQ(left, 0) << c.message;
    }
    pool.shutdown();
    opts.coop = nullptr;
    EXPECT_NE(errorOf([&] { indexVcfFile(opts, "-", nullptr); }).find("Indexing of stdin not supported"),
              std::string::npos);
    EXPECT_NE(errorOf([&] { indexVcfFile(opts, (dir / "in.vcf").c_str(), "-"); }).find("Output to stdout not supported"),
              std::string::npos);
    EXPECT_NE(errorOf([&] { indexVcfFile(opts, (dir / "in.vcf").c_str(), (dir / "in.vcf").c_str()); })
                  .find("is the input file"),
              std::string::npos);
    EXPECT_NE(errorOf([&] { indexVcfFile(opts, (dir / "none.vcf").c_str(), nullptr); }).find("Failed to open file"),
              std::string::npos);
    // A header-only file gives an empty index that loads.
    writeFile(dir / "in.vcf", h);
    indexVcfFile(opts, (dir / "in.vcf").c_str(), nullptr);
    auto idx = newIndex(1);
    ASSERT_TRUE(idx->load((dir / "in.vcf").c_str()));
    EXPECT_EQ(idx->total, 0);
    EXPECT_EQ(idx->getContigIndex("chr1"), nullptr);
}

// An END in a long INFO (past the first kilobyte) still widens the record; XEND does not.
TEST(IndexVcfFile, EndFoundInLongInfo) {
    TempDir dir;
    std::string body = "chr1\t100\t.\tA\tC\t.\t.\tPAD=" + std::string(3000, 'x') + ";END=90000\n";
    for (int i = 0; i < 50; ++i) body += "chr1\t" + std::to_string(20000 + i * 1000) + "\t.\tA\tC\t.\t.\tXEND=99\n";
    writeFile(dir / "in.vcf", std::string(kHeader) + body);
    VcfIndexOptions opts;
    opts.name = "t";
    indexVcfFile(opts, (dir / "in.vcf").c_str(), nullptr);
    VCFCache cache((dir / "in.vcf").c_str());
    cache.setContig("chr1");
    cache.setRange(85000, 86000);
    std::vector<const VCFCache::Event*> evs;
    cache.getEvents(85000, 85001, evs);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]->pos, 99u);
    auto idx = newIndex(1);
    ASSERT_TRUE(idx->load((dir / "in.vcf").c_str()));
    auto* ci = dynamic_cast<LinearChrIndex*>(idx->getContigIndex("chr1"));
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(ci->longest, 90000 - 99);
}
