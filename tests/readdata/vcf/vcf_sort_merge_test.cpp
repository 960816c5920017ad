// The VCF sort/merge layer piece by piece: buffer sizes, the record order and index extents,
// range readers and their merge, the read-ahead stream (order, end, failures, early end), the
// multi-file merge, line-record runs and the chunked sorter. Outputs are checked with tabix and
// bgzip where they are files.
// concurrency tests: AsyncVcfRecordStream.*:VcfMerge.*:VcfSorter.*
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/coop/thread_coop.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/locus.h"
#include "readdata/vcf/async_vcf_record_stream.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line_record.h"
#include "readdata/vcf/vcf_line_record_helper.h"
#include "readdata/vcf/vcf_merge.h"
#include "readdata/vcf/vcf_record_stream.h"
#include "readdata/vcf/vcf_sorter.h"
#include "readdata/vcf/vcf_test_util.h"

namespace fs = std::filesystem;
using vcftest::haveTool;
using vcftest::readFile;
using vcftest::run;
using vcftest::TempDir;
using vcftest::writeFile;

namespace {

// Small buffers for this binary, so that ordinary test lines overflow them: read once, at the
// first use, which comes after this initialiser.
const bool kSmallBuffers = [] { return setenv("VCF_MAX_LEN", "4K", 1) == 0; }();

const std::vector<Contig>& contigs() {
    // Deliberately not in alphabetical order: the list decides the order.
    static const std::vector<Contig> list = {{"chrB", 0, 1000000}, {"chrA", 0, 1000000}, {"chrC", 0, 500}};
    return list;
}

std::string line(const std::string& c, long pos, const std::string& id = ".", const std::string& ref = "A",
                 const std::string& info = ".") {
    return c + "\t" + std::to_string(pos) + "\t" + id + "\t" + ref + "\tG\t30\tPASS\t" + info + "\tGT\t0/1\n";
}

std::vector<std::string> body(const std::string& text) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        if (e == std::string::npos) e = text.size() - 1;
        std::string l = text.substr(p, e - p + 1);
        if (l[0] != '#') out.push_back(l);
        p = e + 1;
    }
    return out;
}

// Our order over the test contigs: list index, position, bytes.
std::vector<std::string> sorted(std::vector<std::string> lines) {
    auto key = [](const std::string& l) {
        const std::string c = l.substr(0, l.find('\t'));
        int idx = -1;
        for (size_t i = 0; i < contigs().size(); ++i)
            if (c == contigs()[i].name) idx = (int)i;
        return std::make_tuple(idx, std::stol(l.substr(l.find('\t') + 1)), l);
    };
    std::sort(lines.begin(), lines.end(), [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
    return lines;
}

std::string unzip(const std::string& path) { return run("bgzip -dc " + path); }

const char* kHeader = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n";

TEST(VcfBufferSize, Table) {
    struct Case {
        const char* text;
        long want;
    } cases[] = {{"4M", 4194304},      {"4m", 4194304},      {"100", 100},         {"8k", 8192},
                 {"1G", 1L << 30},     {"x", 1048576},       {"0", 1048576},       {"-5", 1048576},
                 {"1.5M", 1048576},    {"12Q", 1048576},     {nullptr, 1048576},   {"", 1048576},
                 {"2G", 1L << 30},     {"4096M", 1L << 30},  {"99999999999999999999", 1L << 30}};
    for (const Case& c : cases) EXPECT_EQ(parseBufferSize(c.text), c.want) << (c.text ? c.text : "(unset)");
    EXPECT_EQ(vcfMaxLen(), 4096) << kSmallBuffers;
}

TEST(VcfLineRecord, OrderIsContigListThenPositionThenBytes) {
    char a[] = "x", b[] = "y";
    VcfLineRecord r1{0, 500, 1, 1, b}, r2{1, 1, 1, 1, a}, r3{0, 20, 1, 1, b}, r4{0, 20, 1, 1, a};
    EXPECT_TRUE(r1 < r2);  // contig index, not name
    EXPECT_TRUE(r3 < r1);
    EXPECT_TRUE(r4 < r3);
    EXPECT_FALSE(r4 < r4);
}

// The index extent of a line is what tabix -p vcf gives it: INFO END, else REF; never its ID.
TEST(VcfLineRecord, SpanFollowsRefOrEndNotTheIdColumn) {
    struct Case {
        std::string text;
        long span;
    } cases[] = {
        {line("c", 100), 1},
        {line("c", 100, "abcde"), 1},
        {line("c", 100, ".", "ACGTA"), 5},
        {line("c", 100, "sv1", "N", "SVTYPE=DEL;END=150"), 51},
        {line("c", 100, ".", "ACG", "XEND=900;DP=3"), 3},
        {line("c", 100, ".", "A", "END=50"), 1},
        {"c\t100\t.\tACGT\n", 4},
        {"c\t100\t.\n", -1},
        {"c\t100\n", -1},
        {"c\t0\t.\tA\n", -1},
        {"c\tx\t.\tA\n", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(vcfLineSpan(c.text.data(), c.text.size()), c.span) << c.text;
}

TEST(VcfRecordStream, MergesFilesAndRangesInRecordOrder) {
    TempDir dir;
    // Two sorted files, one plain and one BGZF; header lines, stray '#' lines, unknown contigs,
    // a line three times the buffer size, and one line present in both files.
    const std::string longInfo = "LONG=" + std::string(12000, 'x');
    std::vector<std::string> a = {line("chrB", 5), line("chrB", 5, "id"), line("chrA", 7, ".", "A", longInfo),
                                  line("chrA", 9), line("chrC", 1)};
    std::vector<std::string> b = {line("chrB", 1), line("chrB", 5), line("chrZ", 3), line("chrA", 8)};
    std::string ta = kHeader, tb = kHeader;
    for (auto& l : a) ta += l;
    for (auto& l : b) tb += (l == b[2] ? "#stray\n" : "") + l;
    writeFile(dir / "a.vcf", ta);
    {
        std::unique_ptr<IOHandle> w(IOHandle::create_gz((dir / "b.vcf.gz").c_str(), "w"));
        ASSERT_TRUE(w);
        w->write(tb.data(), tb.size());
        ASSERT_EQ(w->close(), 0);
    }
    VcfHandle ha("t", &contigs(), (dir / "a.vcf").c_str()), hb("t", &contigs(), (dir / "b.vcf.gz").c_str());
    AggregateVcfRecordStream s({&ha, &hb});
    VcfLineRecord* r = nullptr;
    std::vector<std::string> got;
    while (s.next(r)) {
        got.push_back(r->text);
        EXPECT_EQ(r->len, (int)got.back().size());
    }
    freeVcfLineRecord(r);
    r = nullptr;
    std::vector<std::string> want = {a[0], a[1], a[2], a[3], a[4], b[0], b[1], b[3]};
    EXPECT_EQ(got, sorted(want));

    // A range from the middle of the plain file reads only its lines, without the header.
    const size_t begin = ta.find(a[1]), end = ta.find(a[4]);
    VcfHandle whole("t", &contigs(), (dir / "a.vcf").c_str());
    std::unique_ptr<VcfHandle> part(whole.clone());
    part->setRange((long)begin, (long)end);
    AggregateVcfRecordStream ranged({part.get()});
    got.clear();
    while (ranged.next(r)) got.push_back(r->text);
    freeVcfLineRecord(r);
    EXPECT_EQ(got, (std::vector<std::string>{a[1], a[2], a[3]}));
}

TEST(VcfRecordStream, CorruptLineNamesTheFile) {
    TempDir dir;
    std::string text = kHeader;
    for (int i = 1; i < 200; ++i) text += line("chrA", i);  // past the first buffer
    text += "chrA\t999\n";
    writeFile(dir / "bad.vcf", text);
    VcfHandle h("merger", &contigs(), (dir / "bad.vcf").c_str());
    VcfLineRecord* r = nullptr;
    try {
        AggregateVcfRecordStream s({&h});
        while (s.next(r)) {
        }
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("merger: " + dir / "bad.vcf" + " is corrupted"), std::string::npos)
            << e.what();
    }
    freeVcfLineRecord(r);
    EXPECT_THROW(VcfHandle("merger", &contigs(), (dir / "missing.vcf").c_str()), std::runtime_error);
}

// An inner stream of n records "chrA <i>" that throws after failAt records (-1: never).
class CountingStream : public VcfRecordStream {
public:
    CountingStream(long n, long failAt = -1, std::atomic<long>* produced = nullptr)
        : n(n), failAt(failAt), produced(produced) {}
    bool next(VcfLineRecord*& rec) override {
        if (i == failAt) throw std::runtime_error("inner failure");
        if (i >= n) return false;
        if (!rec) rec = new VcfLineRecord;
        std::free(rec->text);
        const std::string t = "chrA\t" + std::to_string(i + 1) + "\n";
        *rec = VcfLineRecord{1, (int)(i + 1), (int)t.size(), 1, strdup(t.c_str())};
        ++i;
        if (produced) produced->store(i);
        return true;
    }
    long n, failAt, i = 0;
    std::atomic<long>* produced;
};

TEST(AsyncVcfRecordStream, HandsOverEveryRecordInOrder) {
    for (long n : {0L, 1L, 4L, 5L, 8L, 1000L}) {
        AsyncAggregateVcfRecordStream s(new CountingStream(n), 4, 1 << 20);
        VcfLineRecord* r = nullptr;
        long k = 0;
        while (s.next(r)) {
            ++k;
            ASSERT_EQ(r->pos, k);
            ASSERT_EQ(std::string(r->text), "chrA\t" + std::to_string(k) + "\n");
        }
        EXPECT_EQ(k, n);
        EXPECT_FALSE(s.next(r));
        freeVcfLineRecord(r);
    }
    // The byte limit fills a buffer before its slots: a single record over the limit is a buffer.
    AsyncAggregateVcfRecordStream s(new CountingStream(50), 5120, 8);
    VcfLineRecord* r = nullptr;
    long k = 0;
    while (s.next(r)) ASSERT_EQ(r->pos, ++k);
    EXPECT_EQ(k, 50);
    freeVcfLineRecord(r);
}

TEST(AsyncVcfRecordStream, InnerFailureReachesTheConsumerAfterTheRecordsBeforeIt) {
    for (long failAt : {0L, 3L, 4L, 9L}) {
        AsyncAggregateVcfRecordStream s(new CountingStream(100, failAt), 4, 1 << 20);
        VcfLineRecord* r = nullptr;
        long k = 0;
        try {
            while (s.next(r)) ++k;
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "inner failure");
        }
        EXPECT_EQ(k, failAt);
        freeVcfLineRecord(r);
    }
}

TEST(AsyncVcfRecordStream, DestroyedEarlyStopsItsThread) {
    std::atomic<long> produced{0};
    {
        AsyncAggregateVcfRecordStream s(new CountingStream(100000000, -1, &produced), 64, 1 << 20);
        VcfLineRecord* r = nullptr;
        ASSERT_TRUE(s.next(r));
        freeVcfLineRecord(r);
    }
    // The thread stopped after the buffers in hand instead of reading the whole inner stream.
    EXPECT_LT(produced.load(), 1000);
}

// Runs of a line-record helper, merged back with mergeVcfRanges at several thread counts.
TEST(VcfMerge, RunsMergeIntoTheSortedWholeAtAnyThreadCount) {
    if (!haveTool("bgzip") || !haveTool("tabix")) FAIL() << "missing tool: bgzip/tabix";
    TempDir dir;
    std::mt19937 rng(5);
    std::vector<std::string> lines;
    for (int i = 0; i < 3000; ++i) {
        const Contig& c = contigs()[rng() % 2];
        lines.push_back(line(c.name, 1 + rng() % 5000, rng() % 3 ? "." : "id" + std::to_string(i)));
    }
    lines.push_back(lines[17]);
    lines.push_back(line("chrA", 2500, "del", std::string(900, 'C')));
    lines.push_back(line("chrB", 100, "sv", "N", "SVTYPE=DEL;END=4000"));
    const std::string out = dir / "out.vcf.gz";
    for (const char* file : {"runs.vcf.gz", "runs.vcf"}) {
        VcfLineRecordHelper h("helper", dir / file, "", 20000);
        for (const std::string& l : lines) {
            const int c = l[3] == 'A' ? 1 : 0;
            h.add(c, std::stoi(l.substr(5)), l.c_str(), (int)l.size());
        }
        h.close();
        ASSERT_EQ(h.parts.size(), 1u);
        const auto& runs = h.parts.begin()->second;
        ASSERT_GT(runs.size(), 5u);
        for (size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[i].first, runs[i - 1].second);
        const std::string partName = h.parts.begin()->first;
        EXPECT_EQ(partName.substr(partName.size() - 4), std::string(file).substr(std::string(file).size() - 4));
        EXPECT_EQ(fs::path(partName).parent_path(), fs::path(dir.path()));

        VCFHeader header;
        header.addDef("contig", "chrB", "length", "1000000", nullptr);
        header.addDef("contig", "chrA", "length", "1000000", nullptr);
        header.addSample("s1");
        std::string first;
        thread_coop pool;
        pool.start_workers(3);
        for (int threads : {0, 1, 3, 16}) {
            mergeVcfRanges("merge", &contigs(), h.parts, out.c_str(), &header, threads, threads == 3 ? &pool : nullptr);
            EXPECT_EQ(body(unzip(out)), sorted(lines)) << threads;
            if (first.empty()) first = readFile(out);
            EXPECT_TRUE(readFile(out) == first) << threads;
        }
        pool.shutdown();
        // Regions inside the long deletion and the symbolic one find them through our index.
        EXPECT_NE(run("tabix " + out + " chrA:3000-3000").find("\tdel\t"), std::string::npos);
        EXPECT_NE(run("tabix " + out + " chrB:3500-3600").find("\tsv\t"), std::string::npos);
        fs::remove(partName);
    }
}

TEST(VcfMerge, EmptyInputsAndHeaders) {
    TempDir dir;
    const std::string out = dir / "out.vcf.gz";
    mergeVcfRanges("merge", &contigs(), {}, out.c_str(), nullptr, 4, nullptr);
    EXPECT_EQ(unzip(out), "");
    VCFHeader h;
    h.addSample("s1");
    mergeVcfRanges("merge", &contigs(), {}, out.c_str(), &h, 4, nullptr);
    EXPECT_EQ(body(unzip(out)).size(), 0u);
    EXPECT_NE(unzip(out).find("#CHROM"), std::string::npos);
    // Without a header the first file's is taken; a contig missing from the first file still
    // comes in list order.
    writeFile(dir / "p1.vcf", std::string(kHeader) + line("chrA", 3));
    writeFile(dir / "p2.vcf", "##other\n" + line("chrB", 9));
    mergeVcfFiles("merge", &contigs(), {dir / "p1.vcf", dir / "p2.vcf"}, out.c_str(), nullptr, 2, nullptr);
    EXPECT_EQ(unzip(out), std::string(kHeader) + line("chrB", 9) + line("chrA", 3));
    // A plain-text output is written as it is, with a .idx index.
    mergeVcfFiles("merge", &contigs(), {dir / "p1.vcf"}, (dir / "plain.vcf").c_str(), nullptr, 2, nullptr);
    EXPECT_EQ(readFile(dir / "plain.vcf"), std::string(kHeader) + line("chrA", 3));
    EXPECT_TRUE(fs::exists(dir / "plain.vcf.idx"));
}

TEST(VcfLineRecordHelper, NothingBufferedWritesNoPart) {
    TempDir dir;
    VcfLineRecordHelper h("helper", dir / "x.vcf.gz", "", 100);
    h.close();
    EXPECT_TRUE(h.parts.empty());
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(VcfLineRecordHelper, TheLineThatReachesTheLimitEndsTheRun) {
    TempDir dir;
    const std::string l = line("chrA", 1);  // each line counts its length + 1
    VcfLineRecordHelper h("helper", dir / "x.vcf", dir.path(), 3 * ((long)l.size() + 1));
    for (int i = 0; i < 3; ++i) h.add(1, 1, l.c_str(), (int)l.size());
    ASSERT_EQ(h.parts.size(), 1u);
    EXPECT_EQ(h.parts.begin()->second, (std::vector<std::pair<long, long>>{{0, 3 * (long)l.size()}}));
    h.add(1, 1, l.c_str(), (int)l.size());
    h.close();
    EXPECT_EQ(h.parts.begin()->second.size(), 2u);
    EXPECT_EQ(readFile(h.parts.begin()->first), l + l + l + l);
    fs::remove(h.parts.begin()->first);
}

TEST(VcfSorter, ChunksGroupsAndEdgeCases) {
    TempDir dir;
    const std::string out = dir / "sorted.vcf.gz";
    // Without a header: the contig lines of the run.
    {
        VcfSorter s("sorter", &contigs(), out, 2, 256);
        s.finish();
        s.finish();
    }
    const std::string text = unzip(out);
    EXPECT_NE(text.find("##contig=<ID=chrB,length=1000000,assembly=unknown>"), std::string::npos) << text;
    EXPECT_EQ(body(text).size(), 0u);

    // maxLines 2 over one group: three chunks; identical lines both come out; a line longer than
    // VCF_MAX_LEN sorts whole; '#' lines, lines without a tab and unknown contigs are dropped.
    std::vector<std::string> lines = {line("chrA", 50), line("chrA", 50), line("chrA", 7, ".", "A", "L=" + std::string(9000, 'q')),
                                      line("chrA", 3), line("chrB", 2), line("chrC", 1)};
    std::string input = std::string(kHeader) + "#stray\nno tab here\n" + line("chrQ", 1);
    for (const std::string& l : lines) input += l;
    writeFile(dir / "in.vcf", input);
    writeFile(dir / "sorted.vcf.gz_tmp_1_0", "user data\n");
    {
        VcfSorter s("sorter", &contigs(), out, 2, 2);
        VCFHeader h;
        readVcfHeader((dir / "in.vcf").c_str(), &h);
        s.setHeader(h);
        s.tempDir = dir / "";
        s.addFile((dir / "in.vcf").c_str());
        EXPECT_THROW(s.addFile((dir / "missing.vcf").c_str()), std::runtime_error);
    }
    EXPECT_EQ(body(unzip(out)), sorted(lines));
    EXPECT_EQ(readFile(dir / "sorted.vcf.gz_tmp_1_0"), "user data\n");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"in.vcf", "sorted.vcf.gz", "sorted.vcf.gz.tbi", "sorted.vcf.gz_tmp_1_0"}));
}

TEST(VcfSorter, FailedInputPublishesNoOutput) {
    TempDir dir;
    const std::string out = dir / "sorted.vcf.gz";
    try {
        sortVcfFiles("sorter", &contigs(), {dir / "missing.vcf"}, out.c_str(), "", nullptr, nullptr);
        FAIL() << "no error";
    } catch (const std::runtime_error&) {
    }
    writeFile(dir / "in.vcf", std::string(kHeader) + line("chrA", 1));
    EXPECT_THROW(sortVcfFiles("sorter", &contigs(), {dir / "in.vcf", dir / "missing.vcf"}, out.c_str(), "", nullptr,
                              nullptr),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".tbi"));
    // With a pool the groups run as tasks, with the same output as without.
    thread_coop pool;
    pool.start_workers(4);
    writeFile(dir / "in2.vcf", std::string(kHeader) + line("chrC", 4) + line("chrB", 8) + line("chrA", 1) + line("chrB", 2));
    sortVcfFiles("sorter", &contigs(), {dir / "in.vcf", dir / "in2.vcf"}, out.c_str(), "", nullptr, &pool, 1);
    pool.shutdown();
    EXPECT_EQ(body(unzip(out)), (std::vector<std::string>{line("chrB", 2), line("chrB", 8), line("chrA", 1),
                                                          line("chrA", 1), line("chrC", 4)}));
}

}  // namespace
