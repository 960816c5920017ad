/*
 * Checks a BAM index from three sides: loading and saving it, choosing the file chunks for a
 * region, and building it while records are written or merged from separately written parts.
 * Expected results come partly from small hand-made indexes and partly from samtools, whose
 * answers on the sample BAM must match those on the files made here. The build tests share one
 * order of calls: take a record's offset just before it is written, add it to a helper, close the
 * helper's chunks at the end offset, then finish. Damaged indexes must end in an error at load or
 * at open.
 */
#include "readdata/bam/bam_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bam/bam_test_util.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/io/bgzf_handle.h"

using namespace bamtest;

namespace {

// The end is exclusive. A record without CIGAR counts as one base long, so an unplaced read at
// position -1 gets end 0.
int recEnd(const bam1_t* r) { return r->core.n_cigar ? bam_end_pos(&r->core, bam_get_cigar(r)) : r->core.pos + 1; }

// Writes recs[from, to) to a BAM (header optional) while a helper indexes them.
void writeRecords(BAMImpl& w, BamIndexHelper& helper, const std::vector<bam1_t*>& recs, size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
        bam1_t* r = recs[i];
        // The 36 bytes are the record's length word and fixed fields, which come before the
        // data_len variable bytes. Room is made before tell() because making it can move the write
        // position; an offset taken earlier might not be where the record starts.
        w.makeBlockRoom(r->data_len + 36);
        uint64_t off = (uint64_t)w.tell();
        w.bam_write1(r);
        helper.bi_add(r->core.tid, r->core.pos, recEnd(r), r->core.flag, off, bam_get_qname(r));
    }
}

// Standard error is folded into the result, so a warning printed for only one of two files makes
// their comparison fail.
std::string idxstats(const std::string& bam) { return run("samtools idxstats " + bam + " 2>&1"); }

// Region counts through samtools for a fixed set of random regions.
std::vector<long> regionCounts(const std::string& bam) {
    // The generator is seeded anew on each call, so two files are asked for the same 30 regions
    // and their counts can be compared position by position.
    std::mt19937 rng(99);
    const char* names[] = {"chrA", "chrB", "chrC"};
    const int lens[] = {60000, 40000, 5000};
    std::string regions;
    std::vector<long> out;
    for (int i = 0; i < 30; i++) {
        int t = (int)(rng() % 3);
        // samtools regions are 1-based and inclusive: the start lies between 1 and the contig
        // length, and the end is capped at that length, so a region holds at least one base.
        int s = 1 + (int)(rng() % lens[t]);
        int e = std::min(lens[t], s + (int)(rng() % 15000));
        // std::stol throws when the output doesn't begin with a number, so a failed samtools call
        // ends the test instead of passing as a count of zero.
        out.push_back(std::stol(run("samtools view -c " + bam + " " + names[t] + ":" + std::to_string(s) + "-" +
                                    std::to_string(e))));
    }
    return out;
}

TEST(BamIndexLoad, SavedIndexLoadsAgainAndServesSamtools) {
    BamIndex idx;
    ASSERT_EQ(0, idx.load(kSampleBam.c_str()));
    EXPECT_EQ(3, idx.nRef);
    // Saved and loaded again beside a copy of the BAM: the same index, and samtools reads it.
    std::string bam = tempPath("resaved.bam");
    writeFile(bam, readFile(kSampleBam));
    writeFile(bam + ".bai", "");  // save writes into a file made for it, as the writers make one
    idx.save((bam + ".bai").c_str());
    BamIndex again;
    again.load(bam.c_str());
    EXPECT_EQ(idx.bins, again.bins);
    EXPECT_EQ(idx.linear, again.linear);
    EXPECT_EQ(idx.nNoCoor, again.nNoCoor);
    EXPECT_EQ(idxstats(kSampleBam), idxstats(bam));
    EXPECT_EQ(regionCounts(kSampleBam), regionCounts(bam));
    // idxstats: 1500 + 1000 + 124 mapped, 120 without coordinate.
    EXPECT_EQ(2744u, idx.readCount());
}

TEST(BamIndexLoad, WithoutNoCoorCountAndErrors) {
    std::string bai = readFile(kSampleBam + ".bai");
    std::string bam = tempPath("nonc.bam");
    writeFile(bam, readFile(kSampleBam));
    // The last 8 bytes of a BAI hold the optional count of reads without coordinate. With them cut
    // off the index must still load, and the total falls by those 120 reads, from 2744 to 2624.
    writeFile(bam + ".bai", bai.substr(0, bai.size() - 8));
    BamIndex idx;
    idx.load(bam.c_str());
    EXPECT_EQ(2624u, idx.readCount());

    // Only the last byte of the four-byte magic differs, and the rest of the index is intact, so
    // the format check alone can reject it.
    writeFile(bam + ".bai", "BAI\2" + bai.substr(4));
    try {
        BamIndex().load(bam.c_str());
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ("Error: Incorrect bam index file format for file " + bam + ".bai\n", e.what());
    }
    writeFile(bam + ".bai", bai.substr(0, 100));
    std::string msg = errorOf([&] { BamIndex().load(bam.c_str()); });
    EXPECT_EQ(0u, msg.find("Error: Failed to read index file " + bam + ".bai, corrupted/truncated file at offset "))
        << msg;
    // Two bytes are fewer than the magic itself needs, so this must be reported as a failed read
    // and not as a wrong format.
    writeFile(bam + ".bai", "BA");
    EXPECT_EQ(0u, errorOf([&] { BamIndex().load(bam.c_str()); }).find("Error: Failed to read index file"));
}

TEST(BamIndexLoad, FuzzedIndexesNeverCrash) {
    std::string bai = readFile(kSampleBam + ".bai");
    std::string bam = tempPath("fuzzidx.bam");
    writeFile(bam, readFile(kSampleBam));
    std::mt19937 rng(4242);
    int loaded = 0;
    for (int round = 0; round < 300; round++) {
        std::string d = bai;
        // One to four random positions are overwritten per round, and about one round in four also
        // cuts the file at a random length.
        for (int i = 0, n = 1 + (int)(rng() % 4); i < n; i++) d[rng() % d.size()] = (char)rng();
        if (rng() % 4 == 0) d.resize(rng() % d.size());
        writeFile(bam + ".bai", d);
        BamIndex idx;
        std::string msg = errorOf([&] { idx.load(bam.c_str()); });
        // A round may end in two ways: load reports an error with the usual prefix, or the index
        // is accepted and must then withstand the calls below.
        if (msg != "<no error>") {
            EXPECT_EQ(0u, msg.find("Error: ")) << msg;
            continue;
        }
        loaded++;
        std::vector<BamChunk> out;
        // The sample has three contigs, so ids -1 and 3 also try the queries just outside the
        // valid range.
        for (int t = -1; t < 4; t++) idx.query(t, 0, 70000, out);
        idx.readCount();
        idx.lastOffset(0);
        idx.lastOffset(1);
    }
    // Without one accepted index the query calls above would never have run, and the test would
    // pass without trying them.
    EXPECT_GT(loaded, 0);
}

// Bin 4681 is the first of the finest bins, each 16384 bases wide, so bin 4681 + w covers window
// w. Offsets here are small made-up numbers, which keeps the expected chunks easy to work out by
// hand.
TEST(BamIndexQuery, ChunkSelectionTable) {
    BamIndex idx("", 1, false);
    idx.linear[0] = {5, 0, 0, 40, 0};
    idx.bins[0][4681] = {{100, 200}, {150, 180}};      // window 0
    idx.bins[0][4682] = {{200, 300}};                  // window 1
    idx.bins[0][4684] = {{3, 4}, {500, 600}};          // window 3, one chunk before the minimum
    // The pseudo bin holds no reads to fetch: its first chunk is the contig's offset range and its
    // second the mapped and unmapped counts. Here that gives 3 + 4 = 7 reads, and its chunks must
    // not turn up in a query's result.
    idx.bins[0][BamIndex::kPseudoBin] = {{1, 2}, {3, 4}};
    struct Case {
        int tid;
        Locus start, end;
        int ret;
        std::vector<BamChunk> chunks;
    } cases[] = {
        {0, 0, 16384, 0, {{100, 200}}},
        {0, 0, 32768, 0, {{100, 300}}},
        {0, 3 * 16384, 3 * 16384 + 10, 0, {{500, 600}}},  // linear minimum 40 drops {3, 4}
        {0, 2 * 16384, 2 * 16384 + 10, 0, {}},            // entry 0: minimum from window 1 -> 0 -> 5
        {0, 100, 100, 0, {}},
        {-1, 0, 10, 1, {}},
        {0, 10, 5, 1, {}},
        {3, 0, 10, 0, {}},
    };
    // Overlapping or touching chunks come back as one: {150, 180} vanishes inside {100, 200}, and
    // adding window 1 joins {200, 300} to make {100, 300}. A negative contig or a start after the
    // end returns 1, while an empty range or a contig past the last one returns 0 with no chunks.
    for (const auto& c : cases) {
        std::vector<BamChunk> out;
        EXPECT_EQ(c.ret, idx.query(c.tid, c.start, c.end, out)) << c.start;
        EXPECT_EQ(c.chunks, out) << c.tid << ":" << c.start << "-" << c.end;
    }
    BamIndex::IndexQueryResult r;
    EXPECT_EQ(0, idx.query(0, 0, 16384, &r));
    EXPECT_EQ(1u, r.chunks.size());
    // The 2 is the end of the pseudo bin's offset range; the 500 below is the largest begin among
    // the ordinary chunks.
    EXPECT_EQ((std::pair<uint64_t, bool>{2, true}), idx.lastOffset(0));
    EXPECT_EQ((std::pair<uint64_t, bool>{500, false}), idx.lastOffset(1));
    EXPECT_EQ(7u, idx.readCount());
}

TEST(BamIndexBuild, SortErrorsAndOutOfRange) {
    BamIndex idx("", 3, false);
    {
        BamIndexHelper h(&idx, 0);
        // Offsets are virtual: the compressed file position sits above the low 16 bits, which give
        // the place inside the block. Thus 1 << 16 is the start of a block at file position 1.
        EXPECT_EQ(0, h.bi_add(0, 100, 150, 0, 1 << 16, "a"));
        EXPECT_EQ("Error: Read b is not sorted: 100 > 50 on refID 0\n",
                  errorOf([&] { h.bi_add(0, 50, 80, 0, 2 << 16, "b"); }));
        // The same 100 > 50 appears again, so the rejected read before it did not move the
        // helper's last position. A null name is printed as an empty one.
        EXPECT_EQ("Error: Read  is not sorted: 100 > 50 on refID 0\n",
                  errorOf([&] { h.bi_add(0, 50, 80, 0, 2 << 16, nullptr); }));
        // Skipping refID 1 is allowed; only going back, as the next read does, is an error.
        EXPECT_EQ(0, h.bi_add(2, 10, 20, 0, 3 << 16, "c"));
        EXPECT_EQ("Error: Read d is not sorted: refID 2 > refID 1\n", errorOf([&] { h.bi_add(1, 10, 20, 0, 4 << 16, "d"); }));
        testing::internal::CaptureStderr();
        // BAI bins cover positions below 1 << 29 (536870912). This start is 536887296, shown
        // 1-based as 536887297, while the exclusive end 536887306 is printed unchanged, being
        // equal to the 1-based inclusive end.
        EXPECT_EQ(-2, h.bi_add(2, (1 << 29) + 16384, (1 << 29) + 16394, 0, 5 << 16, "far"));
        EXPECT_EQ("Read far with refID 2 alignments (536887297, 536887306) are out of range for bam index\n",
                  testing::internal::GetCapturedStderr());
        // The first read without coordinate closes the last contig at its offset.
        EXPECT_EQ(-1, h.bi_add(-1, -1, 0, BAM_FUNMAP, 6 << 16, "u"));
        EXPECT_EQ(0, h.bi_add(-1, -1, 0, BAM_FUNMAP, 7 << 16, "u"));
        h.closeChunks(8 << 16, 0);
    }
    EXPECT_EQ(2u, idx.nNoCoor);
    const auto& pseudo = idx.bins[2][BamIndex::kPseudoBin];
    ASSERT_EQ(2u, pseudo.size());
    // The range runs from the offset of read c to that of the first read without coordinate.
    EXPECT_EQ((BamChunk{3 << 16, 6 << 16}), pseudo[0]);
    // One mapped read and no unmapped: the out-of-range read is not counted. The total of 4 is
    // therefore a, c and the two reads without coordinate.
    EXPECT_EQ((BamChunk{1, 0}), pseudo[1]);
    EXPECT_EQ(4u, idx.readCount());
}

TEST(BamIndexBuild, LinearGapsAreFilled) {
    BamIndex idx("", 1, false);
    {
        BamIndexHelper h(&idx, 0);
        h.bi_add(0, 40000, 40100, 0, 10 << 16, "a");
        h.bi_add(0, 80000, 80100, 0, 20 << 16, "b");
        h.closeChunks(30 << 16, 0);
    }
    // 40000 / 16384 falls in window 2 and 80000 / 16384 in window 4. Window 3 has no read of its
    // own and takes over the offset of window 2, while windows 0 and 1, ahead of the first read,
    // stay 0.
    std::vector<uint64_t> want = {0, 0, 10 << 16, 10 << 16, 20 << 16};
    EXPECT_EQ(want, idx.linear[0]);
}

TEST(BamIndexBuild, WrittenIndexServesSamtools) {
    RecordList src;
    std::string out = tempPath("written.bam");
    {
        BAMImpl w(out.c_str());
        w.open("w");
        w.setHeader(src.header);
        w.writeHeader();
        writeFile(out + ".bai", "");  // the index is written into a file made for it
        auto* idx = new BamIndex((out + ".bai").c_str(), src.header->n_targets, true);
        // The helper starts from the position after the header, so this must come after
        // writeHeader().
        auto* helper = new BamIndexHelper(idx, (uint64_t)w.tell());
        writeRecords(w, *helper, src.recs, 0, src.recs.size());
        // The end offset is taken while the writer is still open, and closes the chunks left open
        // by the last record.
        helper->closeChunks((uint64_t)w.tell(), 0);
        helper->finish();
        delete helper;
        // The data file is closed first, as the writers do: an index older than its data file
        // makes htslib warn ("The index file is older than the data file") in every read below.
        w.close();
        idx->finish();
        delete idx;
        // The header is still held by src, so the writer gives it up before going out of scope.
        w.setHeader(nullptr);
    }
    // Starting at 1 means the check can pass only if run() really stores a zero status.
    int st = 1;
    run("samtools quickcheck " + out, &st);
    EXPECT_EQ(0, st);
    EXPECT_EQ(idxstats(kSampleBam), idxstats(out));
    EXPECT_EQ(regionCounts(kSampleBam), regionCounts(out));

    // Our cursor through our index and through the one samtools builds for the same file.
    std::string copy = tempPath("written_copy.bam");
    writeFile(copy, readFile(out));
    run("samtools index " + copy);
    std::unique_ptr<BAMHandle> a(openBamInput(out.c_str(), nullptr, true)), b(openBamInput(copy.c_str(), nullptr, true));
    // The fetch states are declared after the handles they come from, so they are destroyed first.
    std::unique_ptr<BAMHandle::FetchState> fa(a->newFetchState()), fb(b->newFetchState());
    std::mt19937 rng(5);
    for (int i = 0; i < 30; i++) {
        int t = (int)(rng() % 3);
        // The start lies inside the contig and the end is at least one base later, but it may run
        // past the contig's end, which both cursors must treat alike.
        Locus s = rng() % (t == 0 ? 60000 : t == 1 ? 40000 : 5000), e = s + 1 + rng() % 10000;
        std::vector<std::string> ka, kb;
        // Each cursor is reused for all 30 regions, so a seek must also leave nothing behind from
        // the one before. Names are collected in the order read, which makes the comparison cover
        // order as well as content.
        for (auto [fs, keys] : {std::pair{fa.get(), &ka}, std::pair{fb.get(), &kb}}) {
            fs->seek(t, s, e, 0);
            for (; fs->current; fs->advance()) keys->push_back(bam_get_qname(fs->current));
        }
        EXPECT_EQ(kb, ka) << t << ":" << s;
    }
    EXPECT_EQ(b->readCount(), a->readCount());
}

TEST(BamIndexBuild, MergedPartsServeSamtools) {
    RecordList src;
    // Parts: chrA cut in two at 30000 (so one contig spans two parts), chrB, chrC, the unmapped.
    std::vector<size_t> cuts = {0};
    for (size_t i = 1; i < src.recs.size(); i++) {
        const auto &p = src.recs[i - 1]->core, &c = src.recs[i]->core;
        // A cut goes where the contig changes, and once inside chrA between the last read starting
        // before 30000 and the first at or after it.
        if (c.tid != p.tid || (c.tid == 0 && p.pos < 30000 && c.pos >= 30000)) cuts.push_back(i);
    }
    cuts.push_back(src.recs.size());
    // Six borders make five parts: two of chrA, then chrB, chrC and the unplaced reads.
    ASSERT_EQ(6u, cuts.size());

    std::string headerOnly = tempPath("header_only.bam");
    {
        BAMImpl w(headerOnly.c_str());
        w.open("w");
        w.setHeader(src.header);
        w.writeHeader();
        w.close();
        w.setHeader(nullptr);
    }
    std::string joined = readFile(headerOnly);
    // The last 28 bytes are the empty BGZF block that marks the end of a file. It has to go from
    // the header and from each part, since it belongs only at the very end of the joined file.
    joined.resize(joined.size() - 28);

    std::string out = tempPath("merged.bam");
    writeFile(out + ".bai", "");  // the index is written into a file made for it
    auto* idx = new BamIndex((out + ".bai").c_str(), src.header->n_targets, true);
    auto* merger = new BamIndexHelper(idx, 0);
    for (size_t k = 0; k + 1 < cuts.size(); k++) {
        const bam1_t* first = src.recs[cuts[k]];
        std::string partPath = tempPath("part_" + std::to_string(k) + ".bam");
        BAMImpl w(partPath.c_str());
        w.open("w");
        // A part has no header, so its offsets count from the start of its own file. The helper is
        // told the contig and position of the part's first record.
        BamIndexHelper part(first->core.tid, first->core.pos, (uint64_t)w.tell());
        writeRecords(w, part, src.recs, cuts[k], cuts[k + 1]);
        part.closeChunks((uint64_t)w.tell(), 1);
        w.close();
        std::string bytes = readFile(partPath);
        // The shift is the length joined so far, moved into the file-position bits, so offsets
        // within a block stay as they are. For a part placed at byte 1000, a record at (5 << 16) +
        // 7 belongs at (1005 << 16) + 7. It must be computed before the part is appended.
        uint64_t shift = (uint64_t)joined.size() << 16;
        joined += bytes.substr(0, bytes.size() - 28);
        merger->merge_one(&part, first->core.tid, shift, 1);
    }
    // The closing offset is the end of the last record's block, so it is taken before the end
    // marker is added.
    merger->closeChunks((uint64_t)joined.size() << 16, 0);
    joined.append((const char*)BGZFHandle::kEofBlock, 28);
    writeFile(out, joined);
    merger->finish();
    delete merger;
    idx->finish();
    delete idx;

    int st = 1;
    run("samtools quickcheck " + out, &st);
    EXPECT_EQ(0, st);
    EXPECT_EQ(idxstats(kSampleBam), idxstats(out));
    EXPECT_EQ(regionCounts(kSampleBam), regionCounts(out));
    // The '*' region fetches the reads without coordinate, which checks that they can still be
    // found after the last contig of the merged file.
    EXPECT_TRUE(testsupport::sameOutput("samtools view " + kSampleBam + " '*'", "samtools view " + out + " '*'"));
}

TEST(BamIndexBuild, MergeOneRejectsUnsortedParts) {
    BamIndex idx("", 2, false);
    BamIndexHelper merger(&idx, 0);
    BamIndexHelper a(1, 5000, 0), b(0, 100, 0), c(1, 10, 0);
    a.bi_add(1, 5000, 5100, 0, 1 << 16, "a");
    a.closeChunks(2 << 16, 1);
    b.bi_add(0, 100, 200, 0, 1 << 16, "b");
    b.closeChunks(2 << 16, 1);
    c.bi_add(1, 10, 20, 0, 1 << 16, "c");
    c.closeChunks(2 << 16, 1);
    // Part a sets the merger's last place to refID 1, position 5000. Part b fails on the contig
    // and part c on the position, still measured against a, so the rejected b has not changed that
    // place.
    merger.merge_one(&a, 1, 0, 1);
    EXPECT_EQ("Error: Reads are not sorted: refID 1 > refID 0\n", errorOf([&] { merger.merge_one(&b, 0, 10 << 16, 1); }));
    EXPECT_EQ("Error: Reads are not sorted: 5000 > 10 on refID 1\n", errorOf([&] { merger.merge_one(&c, 1, 10 << 16, 1); }));
}

}  // namespace

namespace {

TEST(BamIndexDump, ListingOnlyWhenAskedFor) {
    BamIndex idx("", 1, false);
    idx.bins[0][4681] = {{100, 200}};
    idx.linear[0] = {7};
    // Each call dumps afresh into a temporary file, so the environment variable's current setting
    // decides what comes back.
    auto dumped = [&] {
        FILE* f = tmpfile();
        idx.dump(f);
        rewind(f);
        std::string s;
        char buf[256];
        while (fgets(buf, sizeof(buf), f)) s += buf;
        fclose(f);
        return s;
    };
    // Cleared first so that a value inherited from the caller's environment cannot spoil the empty
    // case, and again at the end so that later tests in the process do not see it.
    unsetenv("bam_index_print");
    EXPECT_EQ("", dumped());
    setenv("bam_index_print", "1", 1);
    EXPECT_EQ("n = 1\ni = 0\n    imap[0].size = 1\n        key = 4681 value = \n        100 200\n"
              "    lmap[0].size() = 1\n    7\n",
              dumped());
    unsetenv("bam_index_print");
}

}  // namespace

// Damage a reader can see in an index that otherwise fits its BAM: a bin placed where no read of
// its contig can lie, chunks leaving a gap, chunks other than the contig's own range. Each would
// leave reads out of the copy with status 0; the input is refused at open instead.
TEST(BamIndexLoad, DamagedBinsAndRangesAreRefusedAtOpen) {
    const std::string bam = tempPath("damagedidx.bam");
    writeFile(bam, readFile(kSampleBam));
    BamIndex good;
    good.load(kSampleBam.c_str());
    // Finds the ordinary chunk spanning the widest offset range, so that emptying it leaves a
    // clear gap. The bins must hold at least one such chunk, as the result is dereferenced
    // unchecked.
    auto largest = [](BamIndex::BinMap& bins) -> BamChunk& {
        BamChunk* best = nullptr;
        for (auto& [bin, chunks] : bins)
            for (BamChunk& c : chunks)
                if (bin != BamIndex::kPseudoBin && (!best || c.end - c.begin > best->end - best->begin)) best = &c;
        return *best;
    };
    // This relies on the map being ordered: the pseudo bin's number, 37450, is above those of the
    // real bins, so the entry just before it is the highest real one. The contig needs at least
    // one real bin.
    auto moveBin = [](BamIndex::BinMap& bins, int to) {
        auto it = std::prev(bins.find(BamIndex::kPseudoBin));  // the finest bin with reads
        bins[to] = it->second;
        bins.erase(it);
    };
    // Each case breaks one thing and names the message it must cause. For example, chrC has 5000
    // bases, so its reads fit in window 0, and bin 4682, which begins at 16384, cannot hold any.
    // Bin 40000 is above the highest real bin, 37448. Taking 1 << 16 off an end moves it back one
    // byte in the compressed file.
    struct {
        const char* name;
        std::function<void(BamIndex&)> damage;
        const char* message;  // empty: the index is whole
    } cases[] = {
        {"as made by samtools", [](BamIndex&) {}, ""},
        {"a chunk cut short", [&](BamIndex& x) { largest(x.bins[0]).end = largest(x.bins[0]).begin; },
         "the index's ranges of contig chrA leave gaps"},
        {"a bin past the contig's end", [&](BamIndex& x) { moveBin(x.bins[2], 4681 + 1); },
         "bin 4682 of contig chrC lies past the contig's end (5000 bases)"},
        {"a bin no index uses", [&](BamIndex& x) { moveBin(x.bins[1], 40000); },
         "contig chrB has bin 40000, which no index uses"},
        {"a window moved past the contig's reads", [](BamIndex& x) { x.linear[2][0] += 30000; },
         "the index's windows of contig chrC point outside its reads"},
        // chrA's reads end inside a block: a window at the start of a block a little later looks
        // like the same place unless the blocks are read.
        {"a window at the start of a block soon after the contig's reads",
         [](BamIndex& x) { x.linear[0].back() = ((x.bins[0][BamIndex::kPseudoBin][0].end >> 16) + 100) << 16; },
         "the index's windows of contig chrA point outside its reads"},
        {"the whole contig's range moved",
         [](BamIndex& x) { x.bins[1][BamIndex::kPseudoBin][0].end -= 1 << 16; },
         "the index's ranges of contig chrB differ from the range it gives for the whole contig"},
    };
    for (const auto& c : cases) {
        BamIndex x;
        // The index is loaded anew from the undamaged sample for each case, so damage does not add
        // up.
        x.load(kSampleBam.c_str());
        c.damage(x);
        std::remove((bam + ".bai").c_str());
        writeFile(bam + ".bai", "");
        x.save((bam + ".bai").c_str());
        // The handle is dropped as soon as it is made, so an error can come only from opening the
        // file, before any record is fetched.
        const std::string msg = errorOf([&] { std::unique_ptr<BAMHandle>(openBamInput(bam.c_str(), nullptr, true)); });
        if (*c.message == 0) {
            EXPECT_EQ(msg, "<no error>") << c.name;
        } else {
            // Both the general refusal and the particular reason are required, so a case cannot
            // pass by being refused for some other damage.
            EXPECT_NE(msg.find("does not belong to bam file"), std::string::npos) << c.name << ": " << msg;
            EXPECT_NE(msg.find(c.message), std::string::npos) << c.name << ": " << msg;
        }
    }
}
