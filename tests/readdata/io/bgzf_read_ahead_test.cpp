// Read-ahead of BGZF blocks on idle pool workers: a reader with it must be indistinguishable from a
// plain reader (bytes, offsets, end of file, errors at the same point), and must stay memory-safe
// while pool tasks still hold blocks it has given up.
// concurrency tests: BgzfReadAhead.*:BgzfReadAheadBusyPool.*:BgzfBlockBuffers.*
#include "readdata/io/bgzf_handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/coop/thread_coop.h"
#include "base/sanitizers.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"
#include "readdata/io/bgzf_read_ahead.h"
#include "readdata/io/bgzf_test_util.h"
#include "support/test_files.h"

namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
using bgzftest::blocksOf;
using bgzftest::RawBlock;
using bgzftest::recordText;

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::unique_ptr<BGZFHandle> openReader(const std::string& path, thread_coop* ahead) {
    IOHandle* inner = IOHandle::create(path.c_str(), "r");
    EXPECT_NE(inner, nullptr);
    auto h = std::make_unique<BGZFHandle>(inner, -1);
    if (ahead) h->setReadAhead(ahead);
    return h;
}

// What one call gave: its result, the bytes, and the handle's state afterwards.
struct Step {
    ssize_t result;
    std::string bytes;
    off_t tell;
    int bits;
    std::string text;
    bool operator==(const Step& o) const {
        return result == o.result && bytes == o.bytes && tell == o.tell && bits == o.bits && text == o.text;
    }
};

std::string describe(const Step& s) {
    return "result " + std::to_string(s.result) + " bytes " + std::to_string(s.bytes.size()) + " tell " +
           std::to_string((long long)s.tell) + " bits " + std::to_string(s.bits) + " (" + s.text + ")";
}

Step stateAfter(BGZFHandle& h, ssize_t result, std::string bytes = {}) {
    Step s{result, std::move(bytes), 0, 0, {}};
    s.bits = h.error();
    s.text = s.bits ? h.strerror() : "";
    s.tell = h.seek(0, SEEK_CUR);
    return s;
}

Step readStep(BGZFHandle& h, size_t n, int delim = -1) {
    std::string buf(n, '\0');
    ssize_t k = delim < 0 ? h.read(buf.data(), n) : h.read_until(buf.data(), n, (char)delim);
    buf.resize(k > 0 ? (size_t)k : 0);
    return stateAfter(h, k, std::move(buf));
}

// Reads in pieces of `piece` bytes until the end or an error, then once more.
std::vector<Step> readTrace(BGZFHandle& h, size_t piece) {
    std::vector<Step> trace;
    for (;;) {
        trace.push_back(readStep(h, piece));
        if (trace.back().result <= 0) break;
    }
    trace.push_back(readStep(h, piece));
    return trace;
}

// A pool whose workers are all asleep when a test starts, so that read-ahead is offered.
class BgzfReadAhead : public ::testing::Test {
protected:
    void SetUp() override {
        pool.start_workers(kWorkers);
        waitIdle();
    }
    void TearDown() override {
        pool.shutdown();
        bgzfSetCodec(BgzfCodec::Fast);
    }
    void waitIdle() {
        while (pool.sleeping_count() < kWorkers) std::this_thread::yield();
    }

    static constexpr int kWorkers = 3;
    thread_coop pool;
    TempDir dir;

    // A multi-block file written by bgzip; returns its uncompressed text.
    std::string makeFile(const std::string& name, size_t n, unsigned seed) {
        std::string text = recordText(n, seed);
        writeFile(dir / (name + ".txt"), text);
        EXPECT_EQ(sh("bgzip -c " + (dir / (name + ".txt")) + " > " + (dir / name)), 0);
        return text;
    }
};

}  // namespace

// The same pseudo-random mix of reads, line reads and seeks (to blocks inside the read-ahead, to
// blocks behind or far ahead of it, into the middle of blocks, to the end-of-file block) on a plain
// reader and on one with read-ahead: every call must give the same result, bytes and offset.
TEST_F(BgzfReadAhead, SameBytesAndOffsetsAsAPlainReaderAcrossSeeks) {
    for (BgzfCodec codec : {BgzfCodec::Fast, BgzfCodec::Zlib}) {
        bgzfSetCodec(codec);
        const std::string text = makeFile("a.gz", 3000000, 7);
        const auto blocks = blocksOf(readFile(dir / "a.gz"));
        ASSERT_GT(blocks.size(), 40u);
        auto plain = openReader(dir / "a.gz", nullptr);
        auto ahead = openReader(dir / "a.gz", &pool);
        std::mt19937 rng(codec == BgzfCodec::Fast ? 3 : 4);
        auto blockAt = [&](off_t voffset) {
            for (size_t i = 0; i < blocks.size(); ++i)
                if ((off_t)blocks[i].at == voffset >> 16) return i;
            return blocks.size();
        };
        int seeksIntoAhead = 0;
        for (int op = 0; op < 600; ++op) {
            const int kind = (int)(rng() % 10);
            Step a, b;
            std::string what;
            if (kind < 4) {
                size_t n = 1 + rng() % (kind == 0 ? 200000 : 9000);
                what = "read " + std::to_string(n);
                a = readStep(*plain, n);
                b = readStep(*ahead, n);
            } else if (kind < 6) {
                size_t n = 1 + rng() % 3000;
                what = "read_until " + std::to_string(n);
                a = readStep(*plain, n, '\n');
                b = readStep(*ahead, n, '\n');
            } else {
                // Mostly a block shortly ahead of the reader (inside its read-ahead), sometimes any
                // block, an offset inside one, or the end-of-file block.
                size_t cur = blockAt(plain->seek(0, SEEK_CUR));
                size_t i;
                const int where = (int)(rng() % 6);
                if (where < 3 && cur + 3 < blocks.size()) {
                    i = cur + 1 + rng() % 3;
                    seeksIntoAhead++;
                } else if (where == 5) {
                    i = blocks.size() - 1;
                } else {
                    i = rng() % blocks.size();
                }
                int offset = where == 4 && blocks[i].isize ? (int)(rng() % blocks[i].isize) : 0;
                off_t v = (off_t)blocks[i].at << 16 | offset;
                what = "seek " + std::to_string((long long)v);
                a = stateAfter(*plain, plain->seek(v, SEEK_SET));
                b = stateAfter(*ahead, ahead->seek(v, SEEK_SET));
            }
            ASSERT_TRUE(a == b) << "op " << op << " " << what << ": plain " << describe(a) << ", read-ahead "
                                << describe(b);
            ASSERT_EQ(a.bits, 0) << what;
        }
        EXPECT_GT(seeksIntoAhead, 50);
        EXPECT_GT(ahead->readAheadBlocks(), 40);
        EXPECT_EQ(plain->readAheadBlocks(), 0);
        // And a clean pass to the end of file from the start.
        ASSERT_EQ(plain->seek(0, SEEK_SET), 0);
        ASSERT_EQ(ahead->seek(0, SEEK_SET), 0);
        auto ta = readTrace(*plain, 50000), tb = readTrace(*ahead, 50000);
        ASSERT_EQ(ta.size(), tb.size());
        for (size_t i = 0; i < ta.size(); ++i) ASSERT_TRUE(ta[i] == tb[i]) << i << ": " << describe(tb[i]);
        std::string all;
        for (auto& s : tb) all += s.bytes;
        EXPECT_TRUE(all == text);
        EXPECT_EQ(plain->close(), 0);
        EXPECT_EQ(ahead->close(), 0);
    }
}

// Line reads across block boundaries, all the way to the end of file.
TEST_F(BgzfReadAhead, ReadUntilAcrossBlocksToTheEnd) {
    const std::string text = makeFile("l.gz", 1500000, 11);
    auto plain = openReader(dir / "l.gz", nullptr);
    auto ahead = openReader(dir / "l.gz", &pool);
    std::string got;
    for (;;) {
        Step a = readStep(*plain, 500, '\n');
        Step b = readStep(*ahead, 500, '\n');
        ASSERT_TRUE(a == b) << describe(a) << " vs " << describe(b);
        if (b.result <= 0) break;
        got += b.bytes;
    }
    EXPECT_TRUE(got == text);
    EXPECT_GT(ahead->readAheadBlocks(), 10);
}

// With no idle worker nothing is read ahead: the reader works alone, exactly as without it.
TEST(BgzfReadAheadBusyPool, NothingIsOfferedWithoutAnIdleWorker) {
    TempDir dir;
    const std::string text = recordText(600000, 5);
    writeFile(dir / "t.txt", text);
    ASSERT_EQ(sh("bgzip -c " + (dir / "t.txt") + " > " + (dir / "t.gz")), 0);
    thread_coop noWorkers;
    auto h = openReader(dir / "t.gz", &noWorkers);
    std::string got;
    for (auto& s : readTrace(*h, 30000)) got += s.bytes;
    EXPECT_TRUE(got == text);
    EXPECT_EQ(h->readAheadBlocks(), 0);
}

// Damage in a block well after the first: the read-ahead reads and inflates past it, yet the reader
// sees every byte before it and the very same error, text and offset at the same call.
TEST_F(BgzfReadAhead, DamageFailsAtTheSamePointAsAPlainReader) {
    const std::string text = makeFile("ok.gz", 1200000, 9);
    const std::string good = readFile(dir / "ok.gz");
    const auto blocks = blocksOf(good);
    ASSERT_GT(blocks.size(), 12u);
    const RawBlock b = blocks[5];
    struct Damage {
        const char* what;
        std::function<void(std::string&)> apply;
        int bits;
    } cases[] = {
        {"flipped deflate byte", [&](std::string& f) { f[b.at + 200] ^= 0x10; }, BGZFHandle::kZlibError},
        {"bad crc", [&](std::string& f) { f[b.at + b.size - 8] ^= 0x01; }, BGZFHandle::kZlibError},
        {"bad isize", [&](std::string& f) { f[b.at + b.size - 4] ^= 0x01; }, BGZFHandle::kZlibError},
        {"bad magic", [&](std::string& f) { f[b.at + 1] = 0; }, BGZFHandle::kHeaderError},
        {"cut inside a block", [&](std::string& f) { f.resize(b.at + 700); }, BGZFHandle::kTruncated},
        {"cut inside a header", [&](std::string& f) { f.resize(b.at + 9); }, BGZFHandle::kHeaderError},
        {"cut at a block boundary", [&](std::string& f) { f.resize(b.at); }, BGZFHandle::kTruncated},
        {"no end-of-file block", [&](std::string& f) { f.resize(blocks.back().at); }, BGZFHandle::kTruncated},
    };
    for (auto& c : cases) {
        std::string f = good;
        c.apply(f);
        writeFile(dir / "bad.gz", f);
        for (size_t piece : {(size_t)4000, (size_t)150000}) {
            waitIdle();
            auto plain = openReader(dir / "bad.gz", nullptr);
            auto ahead = openReader(dir / "bad.gz", &pool);
            auto ta = readTrace(*plain, piece);
            auto tb = readTrace(*ahead, piece);
            ASSERT_EQ(ta.size(), tb.size()) << c.what;
            for (size_t i = 0; i < ta.size(); ++i)
                ASSERT_TRUE(ta[i] == tb[i]) << c.what << " step " << i << ": plain " << describe(ta[i])
                                            << ", read-ahead " << describe(tb[i]);
            EXPECT_EQ(tb.back().bits, c.bits) << c.what;
            EXPECT_EQ(tb.back().result, -1) << c.what;
            EXPECT_GT(ahead->readAheadBlocks(), 0) << c.what;
            EXPECT_EQ(plain->close(), ahead->close()) << c.what;
        }
    }
}

// The damaged block is reached only after the pool has long inflated it: the error still waits
// for the reader.
TEST_F(BgzfReadAhead, ErrorOfAnInflatedBlockWaitsForTheReader) {
    const std::string text = makeFile("ok.gz", 800000, 13);
    std::string f = readFile(dir / "ok.gz");
    const auto blocks = blocksOf(f);
    ASSERT_GT(blocks.size(), 6u);
    f[blocks[3].at + 300] ^= 0x20;
    writeFile(dir / "bad.gz", f);
    auto h = openReader(dir / "bad.gz", &pool);
    std::string buf(blocks[0].isize + 10, '\0');
    ASSERT_EQ(h->read(buf.data(), buf.size()), (ssize_t)buf.size());
    // Give the pool time to inflate every block it was offered, the damaged one included.
    waitIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(h->error(), 0);
    std::string got = buf;
    std::vector<char> more(1000);
    ssize_t k;
    while ((k = h->read(more.data(), more.size())) > 0) got.append(more.data(), (size_t)k);
    EXPECT_EQ(k, -1);
    EXPECT_EQ(h->error(), BGZFHandle::kZlibError);
    EXPECT_EQ(got.size(), blocks[0].isize + blocks[1].isize + blocks[2].isize);
    EXPECT_TRUE(got == text.substr(0, got.size()));
}

// Giving up blocks the pool is still inflating (seeks elsewhere, close, destruction, switching the
// read-ahead off) must leave no task touching freed memory; ASan and TSan check this test. Every
// other round first reads on through half the read-ahead, so that its refill (whose file reading
// goes to the pool too) is pending, running or done when the handle gives it up.
TEST_F(BgzfReadAhead, HandlesGoAwayWithTasksInFlight) {
    const std::string text = makeFile("f.gz", 2400000, 17);
    const auto blocks = blocksOf(readFile(dir / "f.gz"));
    ASSERT_GT(blocks.size(), 30u);
    std::mt19937 rng(99);
    for (int round = 0; round < 300; ++round) {
        auto h = openReader(dir / "f.gz", &pool);
        const bool far = round % 8 >= 4;
        size_t start = rng() % (blocks.size() - (far ? 14 : 2));
        // Bytes read before giving up: part of the first block, or nine blocks and a bit.
        size_t before = 300;
        if (far) {
            before = 123;
            for (size_t i = start; i < start + 9; ++i) before += blocks[i].isize;
        }
        std::vector<char> c(before);
        ASSERT_EQ(h->seek((off_t)blocks[start].at << 16, SEEK_SET), 0);
        ASSERT_EQ(h->read(c.data(), before), (ssize_t)before);
        size_t startPos = 0;
        for (size_t i = 0; i < start; ++i) startPos += blocks[i].isize;
        ASSERT_TRUE(std::string(c.data(), before) == text.substr(startPos, before));
        switch (round % 4) {
            case 0:
                break;  // destroyed right away
            case 1:
                EXPECT_EQ(h->close(), 0);
                break;
            case 2: {
                // Into the blocks of the refill, away from the read-ahead and back: the bytes are
                // still right.
                if (far) {
                    size_t pos = startPos;
                    for (size_t i = start; i < start + 11; ++i) pos += blocks[i].isize;
                    ASSERT_EQ(h->seek((off_t)blocks[start + 11].at << 16 | 7, SEEK_SET), 0);
                    ASSERT_EQ(h->read(c.data(), 50), 50);
                    EXPECT_EQ(std::string(c.data(), 50), text.substr(pos + 7, 50));
                }
                size_t other = rng() % blocks.size();
                ASSERT_EQ(h->seek((off_t)blocks[other].at << 16, SEEK_SET), 0);
                ASSERT_EQ(h->seek((off_t)blocks[start].at << 16 | 5, SEEK_SET), 0);
                ASSERT_EQ(h->read(c.data(), 50), 50);
                EXPECT_EQ(std::string(c.data(), 50), text.substr(startPos + 5, 50));
                break;
            }
            case 3: {
                // Switched off mid-block: the plain reader carries on where it was.
                h->setReadAhead(nullptr);
                std::string rest;
                std::vector<char> buf(100000);
                ssize_t k;
                while ((k = h->read(buf.data(), buf.size())) > 0) rest.append(buf.data(), (size_t)k);
                ASSERT_EQ(k, 0);
                EXPECT_TRUE(rest == text.substr(startPos + before));
                break;
            }
        }
    }
}

// A source with read-ahead copies the same bytes as a plain one (whole blocks come straight from
// its file), and reads on correctly afterwards.
TEST_F(BgzfReadAhead, CopyFromASourceWithReadAhead) {
    const std::string text = makeFile("s.gz", 1000000, 23);
    const auto blocks = blocksOf(readFile(dir / "s.gz"));
    ASSERT_GT(blocks.size(), 8u);
    size_t posOf3 = 0;
    for (size_t i = 0; i < 3; ++i) posOf3 += blocks[i].isize;
    const off_t begin = (off_t)blocks[1].at << 16 | 100, end = (off_t)blocks[6].at << 16 | 50;
    for (thread_coop* p : {(thread_coop*)nullptr, &pool}) {
        auto src = openReader(dir / "s.gz", p);
        char c[1000];
        ASSERT_EQ(src->read(c, sizeof c), (ssize_t)sizeof c);  // fills the read-ahead
        IOHandle* inner = IOHandle::create((dir / "dst.gz").c_str(), "w");
        ASSERT_NE(inner, nullptr);
        auto dst = std::make_unique<BGZFHandle>(inner, -1);
        ASSERT_EQ(dst->copy(src.get(), begin, end, nullptr), 0);
        ASSERT_EQ(dst->close(), 0);
        auto r = openReader(dir / "dst.gz", nullptr);
        std::string got;
        for (auto& s : readTrace(*r, 60000)) got += s.bytes;
        size_t from = blocks[0].isize + 100, to = from - 100;
        for (size_t i = 1; i < 6; ++i) to += blocks[i].isize;
        to += 50;
        EXPECT_TRUE(got == text.substr(from, to - from)) << (p ? "read-ahead" : "plain");
        // The source still reads right after the copy, from wherever it is sent.
        ASSERT_EQ(src->seek((off_t)blocks[3].at << 16, SEEK_SET), 0);
        std::string after;
        for (auto& s : readTrace(*src, 70000)) after += s.bytes;
        EXPECT_TRUE(after == text.substr(posOf3)) << (p ? "read-ahead" : "plain");
    }
}

// Through the BAM reader's setter: every record read with read-ahead equals the plain reader's.
TEST_F(BgzfReadAhead, BamRecordsAreTheSame) {
    const std::string bam = dir / "r.bam";
    // Level 1 and small blocks of records give many blocks from the small fixture.
    ASSERT_EQ(sh("samtools view -b -1 -o " + bam + " " + MORVATEL_TEST_DATA "/bam/sample.bam"), 0);
    auto records = [&](bool withReadAhead, long* taken) {
        BAMImpl h(bam.c_str());
        h.open("r");
        h.readHeader();
        if (withReadAhead) h.setReadAhead(&pool);
        std::vector<std::string> out;
        bam1_t* rec = nullptr;
        while (h.bam_read1(rec) > 0)
            out.emplace_back(std::string((const char*)&rec->core, sizeof rec->core) +
                             std::string((const char*)rec->data, (size_t)rec->data_len));
        bam_destroy1(rec);
        *taken = h.getStream()->readAheadBlocks();
        return out;
    };
    long takenPlain = 0, takenAhead = 0;
    auto a = records(false, &takenPlain);
    auto b = records(true, &takenAhead);
    ASSERT_GT(a.size(), 1000u);
    EXPECT_TRUE(a == b);
    EXPECT_EQ(takenPlain, 0);
    EXPECT_GT(takenAhead, 3);
}

// The idle workers are shared among the readers: a reader queues what its share can inflate, three
// blocks a task and the one it inflates itself, never more than 16 and nothing without an idle
// worker. A share rounds up: fewer idle workers than readers still give each reader one.
TEST(BgzfReadAheadDepth, IdleWorkersAreSharedAmongTheReaders) {
    struct Case {
        int idle, readers;
        size_t depth;
    } cases[] = {
        {0, 1, 0}, {0, 8, 0}, {1, 1, 4}, {1, 8, 4}, {3, 1, 10}, {3, 2, 7},
        {5, 1, 16}, {7, 1, 16}, {7, 8, 4}, {8, 3, 10}, {2, 0, 7}, {64, 2, 16},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bgzf::aheadDepth(c.idle, c.readers), c.depth) << c.idle << " idle, " << c.readers << " readers";
}

// A reader whose share shrinks while it holds a full queue (other readers open on the same pool)
// and grows again when they close: the same bytes as the file, and blocks still come from the
// read-ahead.
TEST_F(BgzfReadAhead, ReadersOpeningAndClosingMidwayChangeNothingRead) {
    const std::string text = makeFile("share.gz", 4000000, 21);
    auto reader = openReader(dir / "share.gz", &pool);
    std::string got;
    auto readSome = [&](int steps) {
        for (int i = 0; i < steps; ++i) {
            const Step s = readStep(*reader, 20000);
            if (s.result <= 0) return;
            got += s.bytes;
        }
    };
    readSome(40);
    const long aloneTaken = reader->readAheadBlocks();
    {
        std::vector<std::unique_ptr<BGZFHandle>> others;
        for (int i = 0; i < 6; ++i) {
            others.push_back(openReader(dir / "share.gz", &pool));
            readStep(*others.back(), 100);
        }
        waitIdle();
        readSome(60);
    }
    waitIdle();
    readSome(1 << 20);
    EXPECT_TRUE(got == text);
    EXPECT_GT(aloneTaken, 0);
    EXPECT_GT(reader->readAheadBlocks(), aloneTaken);
}

#ifndef MORVATEL_ASAN
// Block buffers given back on one thread are handed out again on another: the memory a reader's
// queue leaves goes to the next one instead of staying in one thread's heap. More buffers than one
// mapping holds, so that the second mapping's come back too.
TEST(BgzfBlockBuffers, BuffersGivenBackOnOneThreadServeAnother) {
    std::vector<BgzfBlockBuffer> held;
    std::vector<uint8_t*> first;
    for (int i = 0; i < 40; ++i) {
        held.push_back(bgzfNewBlockBuffer());
        first.push_back(held.back().get());
        held.back()[0] = 1;
        held.back()[bgzf::kMaxBlockSize - 1] = 2;  // the whole room is writable
    }
    std::thread([&] { held.clear(); }).join();
    std::vector<uint8_t*> again;
    for (int i = 0; i < 40; ++i) {
        held.push_back(bgzfNewBlockBuffer());
        again.push_back(held.back().get());
    }
    std::sort(first.begin(), first.end());
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, first);
}
#endif
