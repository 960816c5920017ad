// The part and stand-alone BAM writer: part files and their index data in synchronous and
// asynchronous mode, stand-alone files checked by samtools, the factory and the temporary files.
// concurrency tests: BamWriterPart.Async*
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/coop/thread_coop.h"
#include "readdata/bam/bam_writer_test_util.h"
#include "readdata/io/bgzf_handle.h"

namespace {

using namespace bamwritertest;

// Writes recs[from, to) as a part; with a pool the stream compresses on it.
std::unique_ptr<BamWriter> writePart(const std::string& path, size_t from, size_t to, thread_coop* pool) {
    const SampleRecords& s = sample();
    auto w = std::make_unique<BamWriter>();
    w->name = path;
    // The third argument asks for a header and the fourth for index data, so 0, 1 makes a
    // headerless part that still collects its index. The part's file has to exist by now, since
    // the writer opens it without creating it.
    w->initBam(createPartFile(path).c_str(), s.header, 0, 1);
    // The pool is attached after initBam and before the first record, so all the records take the
    // asynchronous path.
    if (pool) w->setCoop(pool);
    for (size_t i = from; i < to; i++) w->writeBam(s.recs[i]);
    // The part is finished here, so callers can read the file and call takeData at once.
    w->doneBam();
    return w;
}

// A record as BAM stores it, written out field by field from the format's layout: its size, the
// fixed fields, then names, cigar, bases, qualities and tags as they are.
std::string recordBytes(const bam1_t* b) {
    std::string out;
    // Appends the low n bytes of v, least significant first, as BAM is little-endian on any host:
    // put(0x1234, 2) gives the bytes 34 12.
    auto put = [&](uint64_t v, int n) {
        for (int i = 0; i < n; i++) out.push_back((char)(v >> (8 * i)));
    };
    const bam1_core_t& c = b->core;
    // The size leaves out its own four bytes. 32 is the sum of the fixed fields below,
    // 4+4+1+1+2+2+2+4+4+4+4, so a record with 100 bytes of data stores 132 and takes 136 bytes.
    put((uint32_t)(32 + b->data_len), 4);
    // A negative value keeps its two's complement form: a tid of -1 becomes four FF bytes.
    put((uint32_t)c.tid, 4);
    put((uint32_t)c.pos, 4);
    put(c.l_qname, 1);
    put(c.qual, 1);
    put(c.bin, 2);
    put(c.n_cigar, 2);
    put(c.flag, 2);
    put((uint32_t)c.l_qseq, 4);
    put((uint32_t)c.mtid, 4);
    put((uint32_t)c.mpos, 4);
    put((uint32_t)c.isize, 4);
    out.append((const char*)b->data, (size_t)b->data_len);
    return out;
}

// A copy of the helper's state that can be compared as a whole. The defaulted operator compares
// member by member, so a field added here is checked without further code.
struct HelperView {
    int firstTid;
    uint64_t nNoCoor;
    int lastPos, lastBin, firstBin;
    BamIndex::BinMap bins;
    std::vector<uint64_t> linear;
    bool operator==(const HelperView&) const = default;
};

// Needs a helper that is not null, which the caller asserts first. Slot 0 is read from both bins
// and linear, because a part made here never spans two contigs.
HelperView view(const BamIndexData* d) {
    const BamIndexHelper* h = d->helper.get();
    return {h->firstTid, h->nNoCoor, h->lastPos, h->lastBin, h->firstBin, (*h->bins)[0], (*h->linear)[0]};
}

// Writes each part twice, without and with the pool, and wants equal bytes and equal index state.
// Then the synchronous file is checked against bytes built independently by recordBytes, so an
// error common to both modes shows as well.
TEST(BamWriterPart, AsynchronousPartEqualsSynchronousPart) {
    const SampleRecords& s = sample();
    thread_coop pool;
    pool.start_workers(3);
    for (auto [from, to] : s.parts()) {
        const std::string a = tempPath("sync.part"), b = tempPath("async.part");
        auto wa = writePart(a, from, to, nullptr);
        auto wb = writePart(b, from, to, &pool);
        EXPECT_EQ(readFile(a), readFile(b));
        // takeData hands over ownership, and the unique_ptr frees the data even when an ASSERT
        // leaves the test early.
        std::unique_ptr<WriterDataImpl> da(wa->takeData()), db(wb->takeData());
        auto* ia = dynamic_cast<BamIndexData*>(da.get());
        auto* ib = dynamic_cast<BamIndexData*>(db.get());
        ASSERT_TRUE(ia && ib);
        ASSERT_TRUE(ia->helper && ib->helper);
        // Entries still waiting for the builder would be missing from the helper, so after doneBam
        // the list must be drained in both modes.
        EXPECT_TRUE(ia->entries.empty() && ib->entries.empty());
        EXPECT_TRUE(wb->pendingAsync().empty());
        EXPECT_TRUE(view(ia) == view(ib)) << from;
        EXPECT_EQ(s.recs[from]->core.tid, ia->helper->firstTid);
        // A part is headerless: samtools cannot read it, but bgzip inflates its blocks to the
        // records' bytes, and it ends with the end-of-file block.
        int st = 1;
        const std::string inflated = run("bgzip -dc " + a, &st);
        EXPECT_EQ(0, st);
        std::string want;
        for (size_t i = from; i < to; i++) want += recordBytes(s.recs[i]);
        EXPECT_TRUE(inflated == want) << from << ": " << inflated.size() << " bytes, want " << want.size();
        std::string bytes = readFile(a);
        // Guards the subtraction below, which would wrap around for a file shorter than the
        // 28-byte end block.
        ASSERT_GE(bytes.size(), 28u);
        EXPECT_EQ(0, memcmp(bytes.data() + bytes.size() - 28, BGZFHandle::kEofBlock, 28));
    }
    pool.shutdown();
}

// Pins the batch limit from both sides: 1023 records stay queued and no helper exists, then record
// 1024 creates the helper and empties the queue.
TEST(BamWriterPart, EntriesGoToTheBuilderInBatchesOf1024) {
    const SampleRecords& s = sample();
    // The test reads up to recs[1023], so a smaller sample must stop it here.
    ASSERT_GT(s.recs.size(), 1100u);
    BamWriter w;
    const std::string path = tempPath("batch.part");
    w.initBam(createPartFile(path).c_str(), s.header, 0, 1);
    for (int i = 0; i < 1023; i++) w.writeBam(s.recs[i]);
    EXPECT_EQ(nullptr, w.indexData().helper.get());
    EXPECT_EQ(1023u, w.indexData().entries.size());
    w.writeBam(s.recs[1023]);
    ASSERT_NE(nullptr, w.indexData().helper.get());
    EXPECT_EQ(0u, w.indexData().entries.size());
    w.doneBam();
    // createPartFile registered the path as temporary; removing it here keeps it from lasting
    // until the process ends.
    TempFiles::remove(path);
}

// Covers the two parts without placed reads. With no records no batch is ever built, so the data
// object exists but its helper stays null; with only unmapped reads there is a helper, but no
// first contig.
TEST(BamWriterPart, EmptyAndUnmappedOnlyParts) {
    const SampleRecords& s = sample();
    auto parts = s.parts();
    {
        const std::string path = tempPath("empty.part");
        auto w = writePart(path, 0, 0, nullptr);
        EXPECT_EQ(std::string((const char*)BGZFHandle::kEofBlock, 28), readFile(path));
        std::unique_ptr<WriterDataImpl> d(w->takeData());
        auto* bd = dynamic_cast<BamIndexData*>(d.get());
        ASSERT_NE(nullptr, bd);
        EXPECT_EQ(nullptr, bd->helper.get());
        EXPECT_TRUE(bd->entries.empty());
    }
    {
        auto [from, to] = parts.back();
        // Checks the premise that the last part holds the reads without coordinate, whose tid is
        // negative.
        ASSERT_LT(s.recs[from]->core.tid, 0);
        const std::string path = tempPath("unmapped.part");
        auto w = writePart(path, from, to, nullptr);
        std::unique_ptr<WriterDataImpl> d(w->takeData());
        auto* bd = dynamic_cast<BamIndexData*>(d.get());
        ASSERT_TRUE(bd && bd->helper);
        EXPECT_EQ(-1, bd->helper->firstTid);
        EXPECT_EQ(to - from, bd->helper->nNoCoor);
        // A headerless part starts with its first record, so the first unmapped read lies at
        // offset 0.
        EXPECT_EQ(0u, bd->helper->firstNoCoorOff);
    }
}

// With the index flag 0 records are still written, but no index object is made and no entries pile
// up.
TEST(BamWriterPart, WithoutIndexFlagNoIndexData) {
    const SampleRecords& s = sample();
    BamWriter w;
    const std::string path = tempPath("noindex.part");
    w.initBam(createPartFile(path).c_str(), s.header, 0, 0);
    for (int i = 0; i < 10; i++) w.writeBam(s.recs[i]);
    w.doneBam();
    EXPECT_EQ(nullptr, w.data);
    EXPECT_TRUE(w.indexData().entries.empty());
    TempFiles::remove(path);
}

// The same writer serves part after part; each initBam starts clean.
TEST(BamWriterPart, WriterIsReusedForTheNextPart) {
    const SampleRecords& s = sample();
    auto parts = s.parts();
    BamWriter w;
    std::vector<std::string> bytes;
    for (size_t k = 0; k < 2; k++) {
        const std::string path = tempPath("reuse" + std::to_string(k) + ".part");
        w.initBam(createPartFile(path).c_str(), s.header, 0, 1);
        for (size_t i = parts[k].first; i < parts[k].second; i++) w.writeBam(s.recs[i]);
        w.doneBam();
        std::unique_ptr<WriterDataImpl> d(w.takeData());
        auto* bd = dynamic_cast<BamIndexData*>(d.get());
        ASSERT_TRUE(bd && bd->helper);
        // posShift is the first record's position rounded down to a multiple of 16384, the window
        // of the linear index: a start at 30000 gives 16384. A value left from the first part
        // would fail in the second round.
        EXPECT_EQ(s.recs[parts[k].first]->core.pos & ~16383, bd->helper->posShift);
        bytes.push_back(readFile(path));
    }
    // A new writer makes the same second part, so any state carried over in the reused writer
    // shows as a difference in bytes.
    auto fresh = writePart(tempPath("fresh.part"), parts[1].first, parts[1].second, nullptr);
    EXPECT_EQ(readFile(tempPath("fresh.part")), bytes[1]);
}

TEST(BamWriterStandAlone, FileAndIndexServeSamtools) {
    const SampleRecords& s = sample();
    thread_coop pool;
    pool.start_workers(2);
    // The cast gives both elements one type, without which the braced list could not be deduced.
    // The first round runs without a pool, the second with it.
    for (thread_coop* p : {(thread_coop*)nullptr, &pool}) {
        const std::string dir = freshDir(p ? "standalone_async" : "standalone_sync");
        const std::string out = dir + "/out.bam";
        BamWriter w;
        w.name = out;
        // A null path selects the stand-alone mode, where the output is placed by name, so name is
        // set before this call. The flags 1, 1 ask for a header and an index.
        w.initBam(nullptr, s.header, 1, 1);
        if (p) w.setCoop(p);
        for (bam1_t* r : s.recs) w.writeBam(r);
        // Nothing under the output's name until the file is complete.
        EXPECT_EQ(0u, listDir(dir).count("out.bam"));
        EXPECT_EQ(0u, listDir(dir).count("out.bam.bai"));
        w.doneBam();
        // Comparing the whole listing also shows that no temporary file is left beside the output.
        EXPECT_EQ((std::set<std::string>{"out.bam", "out.bam.bai"}), listDir(dir));
        int st = 1;
        run("samtools quickcheck " + out, &st);
        EXPECT_EQ(0, st);
        EXPECT_EQ(viewAll(kSampleBam), viewAll(out));
        // samtools indexes a copy, so the index made by the writer stays in place and the two can
        // be compared through the same queries.
        const std::string copy = dir + "/copy.bam";
        writeFile(copy, readFile(out));
        run("samtools index " + copy);
        EXPECT_EQ(idxstatsOf(copy), idxstatsOf(out));
        EXPECT_EQ(regionCountsOf(copy), regionCountsOf(out));
    }
    pool.shutdown();
}

// Checks that options reach the writer through the factory: the index goes to the given name
// instead of the default one, and the level is 0 when asked for and -1 when not given.
TEST(BamWriterStandAlone, OutputIndexFileOptionAndLevels) {
    const SampleRecords& s = sample();
    const std::string dir = freshDir("standalone_opts");
    FAHandle* ref = nullptr;
    std::unique_ptr<Copylane> w(createCopylane(dir + "/a.bam", ref,
                                               {{"output_index_file", dir + "/named.bai"}, {"bam_compression", "0"}},
                                               "BaM"));
    ASSERT_NE(nullptr, dynamic_cast<BamWriter*>(w.get()));
    EXPECT_EQ(0, w->level);
    w->initBam(nullptr, s.header, 1, 1);
    for (bam1_t* r : s.recs) w->writeBam(r);
    w->doneBam();
    EXPECT_EQ((std::set<std::string>{"a.bam", "named.bai"}), listDir(dir));
    EXPECT_EQ(viewAll(kSampleBam), viewAll(dir + "/a.bam"));

    std::unique_ptr<Copylane> dflt(createCopylane(dir + "/b.bam", ref, {}, "bam"));
    EXPECT_EQ(-1, dflt->level);
    dflt->initBam(nullptr, s.header, 1, 1);
    for (bam1_t* r : s.recs) dflt->writeBam(r);
    dflt->doneBam();
    // Level 0 stores the data uncompressed: larger than at the default level.
    EXPECT_GT(readFile(dir + "/a.bam").size() * 4, 5 * readFile(dir + "/b.bam").size());
    EXPECT_EQ(viewAll(kSampleBam), viewAll(dir + "/b.bam"));
    EXPECT_EQ(1u, listDir(dir).count("b.bam.bai"));
}

// The writer leaves its scope without doneBam, so its destruction alone must clear away whatever
// initBam created in the directory.
TEST(BamWriterStandAlone, UnfinishedFileNeverAppears) {
    const SampleRecords& s = sample();
    const std::string dir = freshDir("standalone_abandon");
    {
        BamWriter w;
        w.name = dir + "/out.bam";
        w.initBam(nullptr, s.header, 1, 1);
        for (int i = 0; i < 100; i++) w.writeBam(s.recs[i]);
    }
    EXPECT_TRUE(listDir(dir).empty());
}

// "sam" stands among the other formats because anything but bam, in whatever case, gets the other
// writer and not a null pointer.
TEST(BamWriterFactory, BamInAnyCaseElseTheCramWriter) {
    FAHandle* ref = nullptr;
    for (const char* f : {"bam", "BAM", "Bam"}) EXPECT_NE(nullptr, dynamic_cast<BamWriter*>(createCopylane("x", ref, {}, f).get())) << f;
    for (const char* f : {"cram", "CRAM", "sam"}) {
        std::unique_ptr<Copylane> w = createCopylane("x.cram", ref, {}, f);
        ASSERT_NE(nullptr, w) << f;
        EXPECT_EQ(nullptr, dynamic_cast<BamWriter*>(w.get())) << f;
    }
}

// Registered files are removed when the process ends early, as a failed task ends a run. (Not
// tried with exit(): in a forked test process that would also run the parent's static clean-ups.)
TEST(TempFilesTest, RemovedAtQuickExit) {
    {
        const std::string dir = freshDir("tempfiles");
        pid_t pid = fork();
        if (pid == 0) {
            // This file stays registered and must be gone after the exit, while the next one is
            // released and must survive.
            uniqueFileBeside(dir + "/out.bam", "_part_");
            std::string kept = uniqueFileBeside(dir + "/out.bam", "_kept_");
            TempFiles::release(kept);
            // quick_exit runs the at_quick_exit handlers but neither atexit handlers nor static
            // destructors. The status 7 tells the parent that the child got this far.
            std::quick_exit(7);
        }
        int ws = 0;
        // Waiting first matters: the directory may be listed only after the child's handlers have
        // run.
        waitpid(pid, &ws, 0);
        ASSERT_TRUE(WIFEXITED(ws));
        EXPECT_EQ(7, WEXITSTATUS(ws));
        auto left = listDir(dir);
        ASSERT_EQ(1u, left.size());
        // Position 0 means the name starts with this text; what follows is the part that makes it
        // unique.
        EXPECT_EQ(0u, left.begin()->find("out.bam_kept_"));
    }
}

TEST(TempFilesTest, UniqueNamesNeverReuseAFile) {
    const std::string dir = freshDir("unique");
    // This name is exactly the base plus the tag used below, so a generator that tried the plain
    // name first would overwrite it.
    writeFile(dir + "/out.bam_-1", "user data");
    std::set<std::string> names;
    for (int i = 0; i < 50; i++) names.insert(uniqueFileBeside(dir + "/out.bam", "_-1"));
    // The set merges equal names, so 50 entries prove that no name was given out twice.
    EXPECT_EQ(50u, names.size());
    EXPECT_EQ("user data", readFile(dir + "/out.bam_-1"));
    for (const std::string& n : names) TempFiles::remove(n);
    EXPECT_EQ((std::set<std::string>{"out.bam_-1"}), listDir(dir));
}

}  // namespace
