// The final BAM file joined from parts: bytes, index and failures of the join, and the appender
// thread that writes the output.
// concurrency tests: AsyncWriteHelperTest.*:ParallelBamWriter.Joined*
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/coop/thread_coop.h"
#include "readdata/bam/bam_writer_test_util.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/bam/parallel_bam_writer.h"

namespace {

using namespace bamwritertest;

// A finished part of recs[from, to) under dir, as an engine hands it to the final writer.
std::unique_ptr<ParallelCopylane::Result> makePart(const std::string& dir, int n, size_t from, size_t to,
                                                    thread_coop* pool = nullptr) {
    const SampleRecords& s = sample();
    BamWriter w;
    const std::string path = dir + "/part_" + std::to_string(n);
    w.initBam(createPartFile(path).c_str(), s.header, 0, 1);
    if (pool) w.setCoop(pool);
    for (size_t i = from; i < to; i++) w.writeBam(s.recs[i]);
    w.doneBam();
    auto r = std::make_unique<ParallelCopylane::Result>();
    r->file = w.file;
    r->data = w.takeData();
    return r;
}

std::unique_ptr<ParallelCopylane> finalWriter(const std::string& out, std::map<std::string, std::string> opts = {}) {
    FAHandle* ref = nullptr;
    return createParallelCopylane(out, ref, opts, "bam");
}

TEST(ParallelBamWriter, JoinedPartsFormTheSampleWithAWorkingIndex) {
    const SampleRecords& s = sample();
    const std::string dir = freshDir("join");
    const std::string out = dir + "/out.bam";
    thread_coop pool;
    pool.start_workers(2);
    auto w = finalWriter(out);
    w->initBam(s.header);
    const int64_t headerBytes = dynamic_cast<ParallelBamWriter*>(w.get())->outputOffset();
    std::string expectBody;
    int n = 0;
    auto parts = s.parts();
    // Cut chrA once more inside a bin so that a bin runs across a part boundary, and add empty parts.
    std::vector<std::pair<size_t, size_t>> cut;
    for (auto p : parts) {
        if (p == parts.front()) {
            size_t mid = p.first + (p.second - p.first) / 3;
            cut.push_back({p.first, mid});
            cut.push_back({mid, mid});
            cut.push_back({mid, p.second});
        } else {
            cut.push_back(p);
        }
    }
    for (auto [from, to] : cut) {
        auto part = makePart(dir, n, from, to, n % 2 ? &pool : nullptr);
        std::string bytes = readFile(part->file);
        expectBody += bytes.substr(0, bytes.size() - 28);
        const std::string file = part->file;
        w->mergeBam(std::move(part));
        EXPECT_EQ(0u, listDir(dir).count("part_" + std::to_string(n)));
        n++;
    }
    w->mergeBam(nullptr);
    EXPECT_EQ(0u, listDir(dir).count("out.bam"));
    w->doneBam();
    w->doneBam();  // a second call finds nothing open
    pool.shutdown();
    EXPECT_EQ((std::set<std::string>{"out.bam", "out.bam.bai"}), listDir(dir));

    const std::string got = readFile(out);
    ASSERT_EQ((size_t)headerBytes + expectBody.size() + 28, got.size());
    EXPECT_TRUE(got.compare((size_t)headerBytes, expectBody.size(), expectBody) == 0);
    EXPECT_EQ(0, memcmp(got.data() + got.size() - 28, BGZFHandle::kEofBlock, 28));

    int st = 1;
    run("samtools quickcheck " + out, &st);
    EXPECT_EQ(0, st);
    EXPECT_EQ(viewAll(kSampleBam), viewAll(out));
    const std::string copy = dir + "/copy.bam";
    writeFile(copy, got);
    run("samtools index " + copy);
    EXPECT_EQ(idxstatsOf(copy), idxstatsOf(out));
    EXPECT_EQ(regionCountsOf(copy), regionCountsOf(out));
    // Through our own reader and index as well.
    std::unique_ptr<BAMHandle> h(openBamInput(out.c_str(), nullptr, true));
    EXPECT_EQ(h->readCount(), (int64_t)s.recs.size());
}

TEST(ParallelBamWriter, OutputIndexFileNamesTheIndex) {
    const SampleRecords& s = sample();
    const std::string dir = freshDir("named_index");
    auto w = finalWriter(dir + "/out.bam", {{"output_index_file", dir + "/other.bai"}});
    w->initBam(s.header);
    w->mergeBam(makePart(dir, 0, 0, 100));
    w->doneBam();
    EXPECT_EQ((std::set<std::string>{"out.bam", "other.bai"}), listDir(dir));
}

TEST(ParallelBamWriter, PartsOutOfOrderAreRefused) {
    const SampleRecords& s = sample();
    const std::string dir = freshDir("unsorted");
    auto parts = s.parts();
    ASSERT_GE(parts.size(), 3u);
    auto w = finalWriter(dir + "/out.bam");
    w->initBam(s.header);
    w->mergeBam(makePart(dir, 0, parts[2].first, parts[2].second));  // chrB
    std::string msg = errorOf([&] { w->mergeBam(makePart(dir, 1, parts[0].first, parts[0].second)); });
    EXPECT_EQ("Error: Reads are not sorted: refID 1 > refID 0\n", msg);
    w.reset();  // abandoned: nothing under the output's name, no temporary file left
    EXPECT_EQ((std::set<std::string>{"part_1"}), listDir(dir));
}

TEST(ParallelBamWriter, ShortAndMissingPartsFail) {
    const SampleRecords& s = sample();
    const std::string dir = freshDir("corrupt");
    auto w = finalWriter(dir + "/out.bam");
    w->initBam(s.header);
    const std::string shortPart = dir + "/short", missing = dir + "/missing";
    writeFile(shortPart, std::string((const char*)BGZFHandle::kEofBlock, 27));
    auto part = std::make_unique<ParallelCopylane::Result>();
    part->file = shortPart;
    EXPECT_EQ("Error: Corrupted file " + shortPart + "\n", errorOf([&] { w->mergeBam(std::move(part)); }));
    part = std::make_unique<ParallelCopylane::Result>();
    part->file = missing;
    EXPECT_EQ(0u, errorOf([&] { w->mergeBam(std::move(part)); }).find("Error: Failed to open file " + missing + ": "));
}

TEST(ParallelBamWriter, CopyOfAShortSourceFailsInsteadOfLooping) {
    const std::string dir = freshDir("short_copy");
    writeFile(dir + "/src", std::string(1000, 'x'));
    int fd = ::open((dir + "/src").c_str(), O_RDONLY);
    FILE* out = fopen((dir + "/dst").c_str(), "w");
    EXPECT_EQ("Error: Failed to read file src, corrupted/truncated file at offset 1000\n",
              errorOf([&] { copyFileBytes(fd, "src", out, "dst", 40000); }));
    ::lseek(fd, 0, SEEK_SET);
    EXPECT_EQ("<no error>", errorOf([&] { copyFileBytes(fd, "src", out, "dst", 1000); }));
    fclose(out);
    ::close(fd);
    EXPECT_EQ(2000u, readFile(dir + "/dst").size());
}

// ----- the appender

TEST(AsyncWriteHelperTest, BytesArriveInQueueOrderWhileTheProducerWaitsForBuffers) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    FILE* w = fdopen(fds[1], "w");
    std::string got;
    std::atomic<bool> started{false};
    // The reader starts late, so the writer thread blocks on the full pipe and all 16 buffers are
    // taken before the first comes back.
    std::thread reader([&] {
        while (!started) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char buf[65536];
        ssize_t k;
        while ((k = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, (size_t)k);
    });
    std::string expect;
    {
        AsyncWriteHelper a(w, "pipe");
        for (int i = 0; i < 40; i++) {
            if (i == 1) started = true;
            AsyncWriteHelper::Buffer* b = a.takeBuffer();
            int n = 1000 + i * 5000;
            for (int j = 0; j < n; j++) b->data[j] = (uint8_t)(i * 7 + j);
            expect.append((const char*)b->data.get(), (size_t)n);
            b->filled = n;
            b->written = b->error = 0;
            a.queue(b);
        }
        a.finish();
    }
    fclose(w);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(expect.size(), got.size());
    EXPECT_TRUE(expect == got);
}

// Finishing with nothing queued (twice, as a failed run's clean-up may) neither throws nor
// writes; empty buffers queued go back to the free queue without a write.
TEST(AsyncWriteHelperTest, NothingQueuedFinishesAtOnce) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    {
        AsyncWriteHelper a(f, "tmp");
        for (int i = 0; i < 2 * AsyncWriteHelper::kBufferCount; i++) {
            AsyncWriteHelper::Buffer* b = a.takeBuffer();
            ASSERT_NE(b, nullptr);
            b->filled = 0;
            a.queue(b);
        }
        EXPECT_NO_THROW(a.finish());
        EXPECT_NO_THROW(a.finish());
    }
    EXPECT_EQ(fflush(f), 0);
    EXPECT_EQ(ftell(f), 0L);
    fclose(f);
}

// A full disk: every failed write is reported, by the producer's next takeBuffer of that buffer
// or by finish, which waits for the last buffers instead of leaving them unchecked.
TEST(AsyncWriteHelperTest, ShortWritesAreReported) {
    for (int count : {1, 40}) {
        FILE* f = fopen("/dev/full", "w");
        ASSERT_NE(nullptr, f);
        std::string msg = errorOf([&] {
            AsyncWriteHelper a(f, "full.bam");
            for (int i = 0; i < count; i++) {
                AsyncWriteHelper::Buffer* b = a.takeBuffer();
                b->filled = AsyncWriteHelper::kBufferSize;
                b->written = b->error = 0;
                a.queue(b);
            }
            a.finish();
        });
        EXPECT_EQ("Error: Failed to write to file full.bam, No space left on device\n", msg) << count;
        fclose(f);
    }
}

}  // namespace
