#include "readdata/vcf/vcf_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/coop/thread_coop.h"
#include "readdata/vcf/genome_index.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/linear_index.h"
#include "readdata/vcf/tabix.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_test_util.h"
#include "support/tabix_answers.h"

using vcftest::haveTool;
using vcftest::readFile;
using vcftest::run;
using vcftest::TempDir;
using vcftest::writeFile;

namespace {

struct Rec {
    std::string contig;
    uint32_t pos, end;  // 0-based, exclusive end
    std::string line;   // with newline
};

// Sorted records over three contigs: SNVs, long deletions, END= blocks, duplicate positions and
// long lines, dense enough to fill many BGZF blocks.
std::vector<Rec> makeRecords(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Rec> out;
    const char* contigs[] = {"chr1", "chr2", "chrM"};
    int per = n / 3;
    for (int c = 0; c < 3; ++c) {
        uint32_t pos = 100 + (rng() % 50);
        for (int i = 0; i < per; ++i) {
            pos += rng() % 4 == 0 ? 0 : (rng() % 2000);
            int kind = rng() % 10;
            std::string ref = "A", info = "DP=" + std::to_string(rng() % 100);
            uint32_t end = pos + 1;
            if (kind == 0) {
                ref = std::string(1 + rng() % 60, 'C');
                end = pos + ref.size();
            } else if (kind == 1) {
                end = pos + 1 + rng() % 40000;
                info += ";END=" + std::to_string(end);
            } else if (kind == 2) {
                info += ";X=" + std::string(rng() % 3000, 'x');
            }
            Rec r{contigs[c], pos, end, ""};
            r.line = r.contig + "\t" + std::to_string(pos + 1) + "\t.\t" + ref + "\tG\t" + std::to_string(rng() % 99) +
                     "\tPASS\t" + info + "\tGT:DP\t0/1:" + std::to_string(i % 50) + "\n";
            out.push_back(r);
        }
    }
    return out;
}

VCFHeader makeHeader() {
    VCFHeader h;
    h.addDef("contig", "chr1", "length", "248956422", (const char*)nullptr);
    h.addDef("contig", "chr2", "length", "242193529", (const char*)nullptr);
    h.addDef("contig", "chrM", "length", "16569", (const char*)nullptr);
    h.addInfoDef("DP", "1", "Integer", "\"Depth\"");
    h.addInfoDef("END", "1", "Integer", "\"End\"");
    h.addInfoDef("X", "1", "String", "\"Filler\"");
    h.addStandardFormatDef("GT");
    h.addStandardFormatDef("DP");
    h.addSample("S1");
    return h;
}

// Writes recs through shard writers, cutting every contig at the given record counts, and
// appends the parts in order into out. Empty parts are made where a cut repeats.
void writeSharded(const std::string& out, const std::vector<Rec>& recs, int partSize, thread_coop* pool,
                  const std::string& dir) {
    VCFWriter top("Test");
    top.open(out.c_str());
    if (pool) top.setThreadCoop(pool);
    VCFHeader h = makeHeader();
    top.writeHeader(&h);
    size_t i = 0;
    int part = 0;
    while (i < recs.size()) {
        std::string contig = recs[i].contig;
        std::unique_ptr<VCFWriter> w(top.createShardWriter());
        std::string partPath = dir + "/part_" + std::to_string(part++) + ".vcf.gz";
        writeFile(partPath, "");  // made beforehand, as Algo::tempfile makes a part
        w->open(partPath.c_str());
        if (pool) w->setThreadCoop(pool);
        w->beginContig(contig.c_str());
        for (int k = 0; k < partSize && i < recs.size() && recs[i].contig == contig; ++k, ++i) {
            w->out->write(recs[i].line.data(), recs[i].line.size());
            w->cache.add(recs[i].pos, recs[i].end);
        }
        VCFWriter::Result r;
        w->endContig(&r);
        w->close();
        top.mergePart(&r, partPath.c_str());
        unlink(partPath.c_str());
        if (part % 5 == 0) {  // an empty part of the same contig
            std::unique_ptr<VCFWriter> e(top.createShardWriter());
            std::string p = dir + "/empty.vcf.gz";
            writeFile(p, "");
            e->open(p.c_str());
            e->beginContig(contig.c_str());
            VCFWriter::Result er;
            e->endContig(&er);
            e->close();
            top.mergePart(&er, p.c_str());
            unlink(p.c_str());
        }
    }
    top.close();
}

std::string recordsText(const std::vector<Rec>& recs) {
    std::string s;
    for (const Rec& r : recs) s += r.line;
    return s;
}

}  // namespace

TEST(GenomeIndex, KindFromName) {
    TempDir dir;
    GenomeIndex::Param p;
    struct {
        const char* name;
        bool tabix;
    } cases[] = {{"calls.vcf.gz", true}, {"calls.vcf", false}, {"dir.gz/calls", false}, {"calls.GZ", false}, {"x.gz", true}};
    for (auto& c : cases) {
        std::unique_ptr<GenomeIndex> g(GenomeIndex::createForOutput((dir / c.name).c_str(), p));
        EXPECT_EQ(dynamic_cast<Tabix*>(g.get()) != nullptr, c.tabix) << c.name;
        EXPECT_EQ(dynamic_cast<LinearIndex*>(g.get()) != nullptr, !c.tabix) << c.name;
    }
    // Reading: an existing index file decides before the name.
    writeFile(dir / "calls.vcf.gz.idx", "stale");
    std::unique_ptr<GenomeIndex> r(GenomeIndex::create((dir / "calls.vcf.gz").c_str(), p));
    EXPECT_NE(dynamic_cast<LinearIndex*>(r.get()), nullptr);
    writeFile(dir / "plain.vcf.tbi", "x");
    r.reset(GenomeIndex::create((dir / "plain.vcf").c_str(), p));
    EXPECT_NE(dynamic_cast<Tabix*>(r.get()), nullptr);
}

TEST(GenomeIndex, MergeChunksAndContigList) {
    std::vector<std::pair<off_t, off_t>> a = {{30, 40}, {10, 20}, {20, 25}};
    GenomeIndex::mergeChunks(a, 0);
    EXPECT_EQ(a, (std::vector<std::pair<off_t, off_t>>{{10, 25}, {30, 40}}));
    std::vector<std::pair<off_t, off_t>> b = {{0x10005, 0x20010}, {0x20020, 0x30000}};
    GenomeIndex::mergeChunks(b, 16);
    EXPECT_EQ(b, (std::vector<std::pair<off_t, off_t>>{{0x10005, 0x30000}}));
    std::vector<std::pair<off_t, off_t>> e;
    GenomeIndex::mergeChunks(e, 0);
    EXPECT_TRUE(e.empty());

    Tabix t{GenomeIndex::Param()};
    std::string n1 = "chr1", n2 = "chr2";
    t.setContigs({{n1.c_str(), 0, 100}, {n2.c_str(), 0, 200}});
    EXPECT_EQ(t.getContigIndex("chr1"), nullptr);
    t.addContigIndex(std::unique_ptr<GenomeIndex::ContigIndex>(t.newContigIndex("chr2")));
    EXPECT_EQ(t.contigs.size(), 2u);
    t.addContigIndex(std::unique_ptr<GenomeIndex::ContigIndex>(t.newContigIndex("chr9")));
    ASSERT_EQ(t.contigs.size(), 3u);
    EXPECT_STREQ(t.contigs[2].name, "chr9");
    EXPECT_EQ(t.contigs[2].length, 0u);
}

// The in-memory index through its answers (ShardedOutputMatchesTabix checks the file we write
// against tabix's own). Records here: [1000,1010) at 40000, [1010,1020) at 40005, [1020,1030)
// spanning 40010-60000, [1030,1040) at 40020.
TEST(Tabix, BinsLinearIndexAndQuery) {
    // reg2bin of the SAM/tabix format description: 16 kb bins of the last level start at 4681,
    // a span across a 16 kb boundary goes one level up (bins 585..4680), the whole range is bin 0.
    EXPECT_EQ(Tabix::binOf(100, 101), 4681u);
    EXPECT_EQ(Tabix::binOf(16000, 17000), 585u);
    EXPECT_EQ(Tabix::binOf(0, 1u << 29), 0u);
    Tabix t{GenomeIndex::Param()};
    std::unique_ptr<Tabix::Index> ci(static_cast<Tabix::Index*>(t.newContigIndex("c")));
    ci->setStart(1000);
    ci->add(40000, 40001, 1010);
    ci->add(40005, 40006, 1020);
    ci->add(40010, 60000, 1030);
    ci->add(40020, 40021, 1040);
    using Chunks = std::vector<std::pair<off_t, off_t>>;
    auto query = [&](uint32_t start, uint32_t end, Chunks& chunks) {
        chunks.clear();
        return ci->query(start, end, chunks);
    };
    Chunks chunks;
    EXPECT_TRUE(query(40000, 40001, chunks));
    EXPECT_EQ(chunks, (Chunks{{1000, 1040}}));
    // Past the first 16 kb window only the long record overlaps.
    EXPECT_TRUE(query(59000, 59001, chunks));
    EXPECT_EQ(chunks, (Chunks{{1020, 1030}}));
    EXPECT_FALSE(query(10000000, 10000100, chunks));
    EXPECT_TRUE(chunks.empty());
    // Dropping the first record: no answer reaches back before its end.
    ci->trimFront(1, 1015);
    EXPECT_TRUE(query(40000, 40001, chunks));
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.front().first, 1015);
    EXPECT_EQ(chunks.back().second, 1040);
}

// The output is read back by bcftools without a warning, and tabix answers region queries from
// our index exactly as from the index it builds itself.
TEST(VCFWriter, ShardedOutputMatchesTabix) {
    ASSERT_TRUE(testsupport::toolPresent("bcftools"));
    ASSERT_TRUE(testsupport::toolPresent("tabix"));
    TempDir dir;
    std::vector<Rec> recs = makeRecords(30000, 7);
    std::string out = dir / "out.vcf.gz";
    writeFile(out + ".idx", "stale index of an earlier run");
    thread_coop pool;
    pool.start_workers(4);
    writeSharded(out, recs, 1000, &pool, dir.path());
    pool.shutdown();
    ASSERT_TRUE(std::filesystem::exists(out + ".tbi"));
    int st = 0;
    std::string body = run("bcftools view -H " + out + " 2>" + dir.path() + "/err.txt", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(readFile(dir / "err.txt"), "");
    EXPECT_TRUE(body == recordsText(recs));

    std::string copy = dir / "copy.vcf.gz";
    std::filesystem::copy_file(out, copy);
    ASSERT_EQ(std::system(("tabix -p vcf " + copy).c_str()), 0);
    std::mt19937 rng(3);
    std::vector<std::string> regions;
    const char* contigs[] = {"chr1", "chr2", "chrM", "chrX"};
    for (int i = 0; i < 200; ++i) {
        uint32_t a = rng() % 20000000, len = rng() % 3 == 0 ? 50 : rng() % 200000;
        regions.push_back(std::string(contigs[rng() % 4]) + ":" + std::to_string(a + 1) + "-" + std::to_string(a + len + 1));
    }
    // Every region's answer is compared on its own.
    const testsupport::TabixAnswers ours = testsupport::tabixAnswers(out, regions),
                                    theirs = testsupport::tabixAnswers(copy, regions);
    ASSERT_TRUE(ours.ok) << ours.error;
    ASSERT_TRUE(theirs.ok) << theirs.error;
    EXPECT_EQ(ours.warnings, theirs.warnings);
    std::string mine;
    for (size_t i = 0; i < regions.size(); ++i) {
        ASSERT_EQ(ours.records[i], theirs.records[i]) << regions[i];
        mine += ours.records[i];
    }
    EXPECT_FALSE(mine.empty());

    // The same bytes without the pool. Other part sizes give the same text and the same answers,
    // but not the same bytes: parts are joined by copying their compressed blocks, so block
    // boundaries follow the part boundaries.
    std::string outB = dir / "outB.vcf.gz", out2 = dir / "out2.vcf.gz", out3 = dir / "out3.vcf.gz";
    writeSharded(outB, recs, 1000, nullptr, dir.path());
    writeSharded(out2, recs, 777, nullptr, dir.path());
    writeSharded(out3, recs, 100000, nullptr, dir.path());
    EXPECT_TRUE(readFile(out) == readFile(outB));
    EXPECT_TRUE(readFile(out + ".tbi") == readFile(outB + ".tbi"));
    EXPECT_TRUE(run("bgzip -dc " + out) == run("bgzip -dc " + out2));
    EXPECT_TRUE(run("bgzip -dc " + out) == run("bgzip -dc " + out3));
    EXPECT_TRUE(testsupport::sameOutput("tabix " + out3 + " chr1:1000000-3000000", "tabix " + copy + " chr1:1000000-3000000"));
}

TEST(VCFWriter, LoadsHtslibIndexAndMergesFiles) {
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    ASSERT_TRUE(testsupport::toolPresent("tabix"));
    TempDir dir;
    std::vector<Rec> recs = makeRecords(3000, 11);
    std::string text;
    {
        IOHandle* h = IOHandle::create((dir / "a.vcf").c_str(), "w");
        VCFHeader hh = makeHeader();
        hh.write(h);
        h->close();
        delete h;
        text = readFile(dir / "a.vcf");
    }
    std::vector<Rec> first(recs.begin(), recs.begin() + 1000), second(recs.begin() + 1000, recs.end());
    writeFile(dir / "a.vcf", text + recordsText(first));
    writeFile(dir / "b.vcf", text + recordsText(second));
    ASSERT_EQ(std::system(("bgzip -f " + dir.path() + "/a.vcf && bgzip -f " + dir.path() + "/b.vcf && tabix -p vcf " +
                           dir.path() + "/a.vcf.gz && tabix -p vcf " + dir.path() + "/b.vcf.gz")
                              .c_str()),
              0);
    // htslib's index carries a statistics pseudo-bin: it must not become a chunk.
    Tabix t{GenomeIndex::Param()};
    ASSERT_TRUE(t.load((dir / "a.vcf.gz").c_str()));
    EXPECT_EQ(t.contigs.size(), 1u);
    for (auto& kv : t.indexMap) {
        if (kv.second) {
            EXPECT_EQ(static_cast<Tabix::Index*>(kv.second.get())->bins.count(37450), 0u);
        }
    }

    // Empty file first: skipped entirely, header included.
    writeFile(dir / "e.vcf", text);
    ASSERT_EQ(std::system(("bgzip -f " + dir.path() + "/e.vcf && tabix -p vcf " + dir.path() + "/e.vcf.gz").c_str()), 0);
    std::string out = dir / "m.vcf.gz";
    VCFWriter w("Merge");
    w.open(out.c_str());
    w.merge((dir / "e.vcf.gz").c_str());
    w.merge((dir / "a.vcf.gz").c_str());
    w.merge((dir / "b.vcf.gz").c_str());
    w.close();
    EXPECT_EQ(run("bcftools view -H " + out), recordsText(recs));
    EXPECT_TRUE(testsupport::sameOutput("bcftools view --no-version -h " + out, "bcftools view --no-version -h " + dir.path() + "/a.vcf.gz"));
    EXPECT_TRUE(testsupport::sameOutput("tabix " + out + " chr2:1-5000000", "tabix " + dir.path() + "/b.vcf.gz chr2:1-5000000"));
}

// Parts without records (a shard or contig where nothing was called) still carry their header: a
// merge of only such parts is a VCF with that header and no record, not an empty file.
TEST(VCFWriter, MergeOfPartsWithoutRecordsKeepsTheHeader) {
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    ASSERT_TRUE(testsupport::toolPresent("tabix"));
    ASSERT_TRUE(testsupport::toolPresent("bcftools"));
    TempDir dir;
    std::string text;
    {
        IOHandle* h = IOHandle::create((dir / "h.vcf").c_str(), "w");
        VCFHeader hh = makeHeader();
        hh.write(h);
        h->close();
        delete h;
        text = readFile(dir / "h.vcf");
    }
    for (const char* n : {"e1", "e2"}) {
        writeFile(dir / (std::string(n) + ".vcf"), text);
        ASSERT_EQ(std::system(("bgzip -f " + dir.path() + "/" + n + ".vcf && tabix -p vcf " + dir.path() + "/" + n +
                               ".vcf.gz")
                                  .c_str()),
                  0);
    }
    std::string out = dir / "m.vcf.gz";
    VCFWriter w("Merge");
    w.open(out.c_str());
    w.merge((dir / "e1.vcf.gz").c_str());
    w.merge((dir / "e2.vcf.gz").c_str());
    w.close();
    EXPECT_EQ(run("bcftools view -H " + out), "");
    EXPECT_TRUE(testsupport::sameOutput("bcftools view --no-version -h " + out,
                                        "bcftools view --no-version -h " + dir.path() + "/e1.vcf.gz"));
}

TEST(VCFWriter, Failures) {
    TempDir dir;
    VCFWriter w("Algo");
    try {
        w.open((dir / "no/such/dir.vcf.gz").c_str());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Algo: Failed to open output file"), std::string::npos) << e.what();
    }
    VCFWriter ok("Algo");
    ok.open((dir / "o.vcf.gz").c_str());
    VCFWriter::Result r;
    r.ci.reset(ok.index->newContigIndex("chr1"));
    r.ci->count = 1;
    try {
        ok.mergePart(&r, (dir / "missing.vcf.gz").c_str());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Algo: Failed to open temp file"), std::string::npos) << e.what();
    }
    IOHandle* plain = IOHandle::create((dir / "p.txt").c_str(), "w");
    plain->close();
    delete plain;
    plain = IOHandle::create((dir / "p.txt").c_str(), "r");
    try {
        ok.merge(&r, plain);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Algo: Incompatible temp file format"), std::string::npos) << e.what();
    }
    delete plain;
    ok.merge((VCFWriter::Result*)nullptr, (IOHandle*)nullptr);
    ok.close();
}

// The output appears under its name only once it is complete: while it is written a run that
// dies leaves no file that looks whole (nor a fresh index beside an older file).
TEST(VCFWriter, OutputAppearsOnlyWhenClosed) {
    TempDir dir;
    const std::string out = dir / "final.vcf.gz";
    writeFile(out, "an older output\n");
    VCFWriter w("Algo");
    w.open(out.c_str());
    VCFHeader h;
    writeFile(dir / "h.vcf", "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n");
    std::unique_ptr<IOHandle> in(IOHandle::create_gz((dir / "h.vcf").c_str(), "r"));
    ASSERT_TRUE(h.read(in.get()));
    w.writeHeader(&h);
    EXPECT_EQ(readFile(out), "an older output\n");
    EXPECT_FALSE(std::filesystem::exists(out + ".tbi"));
    w.close();
    EXPECT_EQ(run("bgzip -dc " + out + " | head -1"), "##fileformat=VCFv4.2\n");
    EXPECT_TRUE(std::filesystem::exists(out + ".tbi"));
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.path().filename() != "h.vcf";
    EXPECT_EQ(files, 2);  // the output and its index, no leftover of the writing
}

// A plain output written over an older file of the same name: its ".idx" records the new file's
// size and time, so it loads without a word (an index recording the older file's size is refused
// by every later reader of the output).
TEST(VCFWriter, PlainOutputOverAnOlderFileGetsAFittingIndex) {
    TempDir dir;
    const std::string out = dir / "calls.vcf";
    const std::vector<Rec> recs = makeRecords(3000, 5);
    for (const std::string& older : {std::string("a short older output\n"), std::string(5000000, 'x')}) {
        writeFile(out, older);
        writeSharded(out, recs, 700, nullptr, dir.path());
        const std::string text = readFile(out);
        ASSERT_NE(text.find(recordsText(recs)), std::string::npos);
        GenomeIndex::Param p;
        LinearIndex idx(p);
        testing::internal::CaptureStderr();
        const bool loaded = idx.load(out.c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(loaded) << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(idx.header.fileSize, (int64_t)text.size());
        EXPECT_NE(idx.header.timestamp, LinearIndex::kUnknown);
    }
}
