/*
 * Exercises a BGZF reader and writer through round trips, comparison with bgzip, gzip, tabix and
 * samtools, and deliberately damaged files. A typical test writes generated text through
 * openWriter or writeBgzf, learns the block layout from blocksOf, and reads the file back through
 * openReader and readAll. Positions are virtual offsets: the file address of a block shifted left
 * by 16 bits, combined with the offset inside its uncompressed data. Parallel tests hand the
 * writer a thread_coop pool, which is shut down only after the writer has been closed. The
 * yardstick there is byte equality with the serial writer. Several tests start command-line tools
 * through the shell and fail where these are not installed.
 */
#include "readdata/io/bgzf_handle.h"
#include "base/coop/thread_coop.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <tuple>
#include <zlib.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/io/bgzf_test_util.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
using bgzftest::blocksOf;
using bgzftest::RawBlock;
using bgzftest::recordText;

// Returns the raw status of std::system, which on POSIX is a wait status and not the plain exit
// code, so callers only compare it with 0.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Uses EXPECT and not ASSERT because gtest's ASSERT macros can only leave a function that returns
// void; after a failed open the construction still goes ahead. Level -1 is what bgzfModeLevel
// yields for a plain "w". The inner handle is passed on raw and nothing here closes it afterwards.
std::unique_ptr<BGZFHandle> openWriter(const std::string& path, int level = -1) {
    IOHandle* inner = IOHandle::create(path.c_str(), "w");
    EXPECT_NE(inner, nullptr);
    return std::make_unique<BGZFHandle>(inner, level);
}

// The direction comes from the inner handle's "r" mode, since the constructor is given nothing
// else that tells reading from writing.
std::unique_ptr<BGZFHandle> openReader(const std::string& path) {
    IOHandle* inner = IOHandle::create(path.c_str(), "r");
    EXPECT_NE(inner, nullptr);
    return std::make_unique<BGZFHandle>(inner, -1);
}

// Closes explicitly so that the result can be checked: the last partly filled block and the
// end-of-file block are only complete after close. An ASSERT that fails here leaves this helper
// only, and the calling test carries on.
void writeBgzf(const std::string& path, const std::string& data, int level = -1) {
    auto w = openWriter(path, level);
    ASSERT_EQ(w->write(data.data(), data.size()), (ssize_t)data.size());
    ASSERT_EQ(w->close(), 0);
}

// Reads everything; -1 when the handle reports an error.
ssize_t readAll(BGZFHandle& h, std::string& out) {
    out.clear();
    // 7000 does not divide the full block size of 65280, so reads cross block boundaries: the
    // tenth one covers bytes 63000 to 69999 and takes its tail from the second block.
    char buf[7000];
    for (;;) {
        ssize_t k = h.read(buf, sizeof buf);
        // Bytes delivered before the error stay in out; the damage tests compare them with the
        // start of the original data.
        if (k < 0) return -1;
        if (k == 0) return (ssize_t)out.size();
        out.append(buf, k);
    }
}

// Runs every test of a suite under both deflate implementations.
class BgzfCodecTest : public ::testing::TestWithParam<BgzfCodec> {
protected:
    // The codec is a setting outside the fixture, so it has to be chosen before the test body
    // creates its first handle.
    void SetUp() override { bgzfSetCodec(GetParam()); }
    // Puts Fast back so that the last parameter does not leak into the plain TEST cases that run
    // later in the same process.
    void TearDown() override { bgzfSetCodec(BgzfCodec::Fast); }
};

// Gives readable test names such as Codecs/BgzfCodecTest.BlockBoundaries/zlib. gtest needs these
// suffixes to be unique, so a further codec needs a name of its own here.
std::string codecName(const ::testing::TestParamInfo<BgzfCodec>& p) {
    return p.param == BgzfCodec::Zlib ? "zlib" : "fast";
}

}  // namespace

// The rows fix the precedence: a "u" gives level 0 even when a digit follows ("wu5"), a digit
// counts wherever it stands ("5w" gives 5), and a mode without either gives -1.
TEST(BgzfModeLevel, Table) {
    struct Case {
        const char* mode;
        int level;
    } cases[] = {{"w", -1}, {"w1", 1}, {"w9", 9}, {"wu", 0}, {"wu5", 0}, {"r", -1}, {"w0", 0}, {"5w", 5}};
    for (auto& c : cases) EXPECT_EQ(bgzfModeLevel(c.mode), c.level) << c.mode;
}

TEST(BgzfHelpers, CrcMatchesZlibAndErrorTexts) {
    std::string s = recordText(100000);
    // The lengths cover empty input, one below, at and above 32 bytes, a full block of 65280, and
    // more than one block.
    for (int len : {0, 1, 9, 31, 32, 33, 1000, 65280, 100000})
        EXPECT_EQ(crc32Fast(0, s.data(), len), (uint32_t)crc32(0, (const Bytef*)s.data(), len)) << len;
    // 0xCBF43926 is the well-known CRC-32 check value for the digits 1 to 9, so this line does not
    // depend on zlib being right.
    EXPECT_EQ(crc32Fast(0, "123456789", 9), 0xCBF43926u);
    // Feeding the first result in as the seed of the second call must equal one pass over the
    // joined bytes, which is what a checksum built up in pieces relies on.
    EXPECT_EQ(crc32Fast(crc32Fast(0, "1234", 4), "56789", 5), 0xCBF43926u);
    // -3 is zlib's Z_DATA_ERROR and 0 is Z_OK; success has an empty text and not a null pointer.
    EXPECT_STREQ(zlibErrorText(-3), "data error");
    EXPECT_STREQ(zlibErrorText(0), "");
}

TEST_P(BgzfCodecTest, EmptyWriterGivesTheEofBlockOnly) {
    TempDir dir;
    writeBgzf(dir / "e.gz", "");
    std::string file = readFile(dir / "e.gz");
    // The end-of-file block as bgzip writes it for empty input.
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    // Starts as a failure value, so a run that never stores a status cannot pass for success.
    int st = 1;
    const std::string bgzipEof = testsupport::run("printf '' | bgzip -c", &st);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(bgzipEof.size(), 28u);
    EXPECT_EQ(file, bgzipEof);
    // Checks the constant itself against the tool's output. Comparing only the written file would
    // not show whether kEofBlock, which other tests cut up, holds the same 28 bytes.
    EXPECT_EQ(std::string((const char*)BGZFHandle::kEofBlock, 28), bgzipEof);
}

// A block holds at most 65280 uncompressed bytes. Writing exactly that many must close the block
// at once, and 65281 bytes must give a full block, a block of one byte and the end-of-file block.
TEST_P(BgzfCodecTest, BlockBoundaries) {
    TempDir dir;
    std::string data = recordText(65281);
    {
        auto w = openWriter(dir / "a.gz");
        ASSERT_EQ(w->write(data.data(), 65280), 65280);
        // A seek by 0 from SEEK_CUR is the tell operation. A non-zero upper part shows that the
        // block has reached the file, and a zero lower part shows that the next block is still
        // empty.
        off_t afterFull = w->seek(0, SEEK_CUR);
        EXPECT_GT(afterFull >> 16, 0) << "a full block is written at once";
        EXPECT_EQ(afterFull & 0xffff, 0);
        ASSERT_EQ(w->close(), 0);
    }
    writeBgzf(dir / "b.gz", data);
    auto blocks = blocksOf(readFile(dir / "b.gz"));
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].isize, 65280u);
    EXPECT_EQ(blocks[1].isize, 1u);
    EXPECT_EQ(blocks[2].size, 28u);
    auto r = openReader(dir / "b.gz");
    std::string got;
    EXPECT_EQ(readAll(*r, got), 65281);
    // Compared inside EXPECT_TRUE, so a mismatch does not print both long strings as EXPECT_EQ
    // would.
    EXPECT_TRUE(got == data);
}

TEST_P(BgzfCodecTest, ReserveStartsANewBlockOnlyWhenNeeded) {
    TempDir dir;
    std::string data = recordText(65200);
    auto w = openWriter(dir / "r.gz");
    ASSERT_EQ(w->write(data.data(), 65180), 65180);
    // 65180 + 100 is exactly 65280, so the reservation still fits and the position must not move.
    ASSERT_EQ(w->reserve(100), 0);
    EXPECT_EQ(w->seek(0, SEEK_CUR), 65180) << "block 0 at address 0, offset 65180";
    ASSERT_EQ(w->write(data.data() + 65180, 20), 20);
    // The block now holds 65200 bytes and 65200 + 100 = 65300 is over the limit, so reserve has to
    // close it and start a new one.
    ASSERT_EQ(w->reserve(100), 0);
    off_t t = w->seek(0, SEEK_CUR);
    EXPECT_GT(t >> 16, 0);
    EXPECT_EQ(t & 0xffff, 0);
    ASSERT_EQ(w->close(), 0);
}

TEST_P(BgzfCodecTest, OurFilesPassStandardTools) {
    TempDir dir;
    std::string data = recordText(1000000);
    for (int level : {-1, 0, 1, 9}) {
        // Adding 1 keeps the minus sign out of the file name: levels -1, 0, 1 and 9 become t0, t1,
        // t2 and t10.
        std::string gz = dir / ("t" + std::to_string(level + 1) + ".gz");
        writeBgzf(gz, data, level);
        EXPECT_EQ(sh("bgzip -t " + gz), 0) << level;
        // BGZF is a series of ordinary gzip members, so plain gzip must accept the file as well.
        EXPECT_EQ(sh("gzip -t " + gz), 0) << level;
        EXPECT_EQ(sh("bgzip -dc " + gz + " > " + gz + ".txt"), 0);
        EXPECT_TRUE(readFile(gz + ".txt") == data) << level;
    }
}

// The parallel writer against the plain one, byte for byte, at several levels and pool sizes
// (0 workers: the owner compresses every block itself); writes of all sizes, so that blocks are
// filled by one call, by many, and across calls.
TEST_P(BgzfCodecTest, ParallelWriterGivesThePlainWritersBytes) {
    TempDir dir;
    const std::string data = recordText(1500000, 17);
    // A null pool gives the plain writer. An ASSERT inside the lambda leaves only the lambda, so
    // the comparison after it still runs and reports the incomplete file.
    auto writeAll = [&](const std::string& path, int level, thread_coop* pool) {
        auto w = openWriter(path, level);
        if (pool) {
            ASSERT_EQ(w->set_async(pool, nullptr, nullptr), 1);
        }
        // Seeded anew in each call, so the serial run and every parallel run split the data into
        // the same writes.
        std::mt19937 rng(5);
        for (size_t pos = 0; pos < data.size();) {
            // About one write in three may reach 150000 bytes, more than two full blocks (130560);
            // the others are at most 900 bytes, so that many of them fill one block.
            size_t n = std::min<size_t>(rng() % 3 == 0 ? rng() % 150000 + 1 : rng() % 900 + 1, data.size() - pos);
            ASSERT_EQ(w->write(data.data() + pos, n), (ssize_t)n);
            pos += n;
        }
        ASSERT_EQ(w->close(), 0);
    };
    for (int level : {-1, 1, 9}) {
        const std::string plain = dir / ("plain" + std::to_string(level + 1) + ".gz");
        writeAll(plain, level, nullptr);
        const std::string expected = readFile(plain);
        for (int threads : {0, 1, 2, 4, 8}) {
            thread_coop pool;
            pool.start_workers(threads);
            const std::string par = dir / "parallel.gz";
            writeAll(par, level, &pool);
            // writeAll has already closed and destroyed its writer here, so no handle is left that
            // could still hand work to the pool.
            pool.shutdown();
            EXPECT_TRUE(readFile(par) == expected) << "level " << level << ", " << threads << " threads";
        }
        // Each thread count overwrites parallel.gz, so this decompresses the file of the last run,
        // the one with 8 workers.
        ASSERT_EQ(sh("bgzip -dc " + (dir / "parallel.gz") + " > " + (dir / "parallel.txt")), 0) << "bgzip needed";
        EXPECT_TRUE(readFile(dir / "parallel.txt") == data) << level;
    }
}

TEST_P(BgzfCodecTest, ReadsFilesOfStandardTools) {
    TempDir dir;
    std::string data = recordText(500000, 7);
    writeFile(dir / "x.txt", data);
    ASSERT_EQ(sh("bgzip -c " + (dir / "x.txt") + " > " + (dir / "x.gz")), 0);
    // A different level, and bgzip's own multi-threaded path, so the reader does not only meet
    // blocks of one kind.
    ASSERT_EQ(sh("bgzip -l 9 -@2 -c " + (dir / "x.txt") + " > " + (dir / "x9.gz")), 0);
    for (const char* name : {"x.gz", "x9.gz"}) {
        auto r = openReader(dir / name);
        std::string got;
        EXPECT_EQ(readAll(*r, got), (ssize_t)data.size()) << name;
        EXPECT_TRUE(got == data) << name;
        EXPECT_EQ(r->close(), 0);
    }
}

TEST_P(BgzfCodecTest, TellAndSeekRoundTrip) {
    TempDir dir;
    std::string data = recordText(400000, 3);
    writeBgzf(dir / "s.gz", data);
    auto blocks = blocksOf(readFile(dir / "s.gz"));
    auto r = openReader(dir / "s.gz");
    // Consuming exactly the first block leaves the position at the second block, offset 0.
    std::string first(blocks[0].isize, 0);
    ASSERT_EQ(r->read(first.data(), first.size()), (ssize_t)first.size());
    EXPECT_EQ(r->seek(0, SEEK_CUR), (off_t)blocks[1].at << 16);

    ASSERT_EQ(r->seek(0, SEEK_SET), 0);
    std::mt19937 rng(5);
    std::vector<std::pair<off_t, size_t>> marks;  // virtual offset, data position
    size_t pos = 0;
    while (pos < data.size()) {
        // The tell is taken before the read, so the virtual offset belongs to the first byte of
        // the chunk at pos.
        marks.push_back({r->seek(0, SEEK_CUR), pos});
        // Up to 90000 bytes is more than a block, so single reads start and end at odd places and
        // can touch three blocks.
        size_t n = std::min<size_t>(rng() % 90000 + 1, data.size() - pos);
        std::string got(n, 0);
        ASSERT_EQ(r->read(got.data(), n), (ssize_t)n);
        ASSERT_TRUE(got == data.substr(pos, n));
        pos += n;
    }
    // Shuffling mixes forward and backward seeks, and jumps within a block with jumps between
    // blocks.
    std::shuffle(marks.begin(), marks.end(), rng);
    for (auto [voff, at] : marks) {
        ASSERT_EQ(r->seek(voff, SEEK_SET), 0);
        size_t n = std::min<size_t>(1000, data.size() - at);
        std::string got(n, 0);
        ASSERT_EQ(r->read(got.data(), n), (ssize_t)n);
        EXPECT_TRUE(got == data.substr(at, n)) << voff;
    }
    // Seeking from the end is not supported. It sets the usage bit but leaves the handle usable,
    // as the read of zero bytes below shows by clearing the bit.
    EXPECT_EQ(r->seek(0, SEEK_END), -1);
    EXPECT_EQ(r->error(), BGZFHandle::kUsage);
    char c;
    EXPECT_EQ(r->read(&c, 0), 0);
    EXPECT_EQ(r->error(), 0) << "the usage bit is cleared by the next operation";
}

// Reading in place gives the bytes, offsets and end of file a plain reader gives: a peek never
// moves, a consume moves as the read of the same bytes would (also when it ends a block), and a
// span that crosses into the next block is refused so the caller reads it.
TEST_P(BgzfCodecTest, PeekAndConsumeMatchReads) {
    TempDir dir;
    std::string data = recordText(300000, 9);
    writeBgzf(dir / "p.gz", data);
    auto blocks = blocksOf(readFile(dir / "p.gz"));
    // The two readers move in lockstep: plain supplies the expected bytes and offsets, while
    // inPlace uses peek and consume where it can.
    auto inPlace = openReader(dir / "p.gz");
    auto plain = openReader(dir / "p.gz");
    // Peek only looks at data that is already in memory, so it cannot be used to open the stream;
    // a read has to come first.
    EXPECT_EQ(nullptr, inPlace->peek(1)) << "nothing is loaded before the first read";
    std::mt19937 rng(11);
    size_t pos = 0, peeked = 0;
    while (pos < data.size()) {
        const size_t n = std::min<size_t>(rng() % 700 + 1, data.size() - pos);
        std::string want(n, 0), got(n, 0);
        ASSERT_EQ(plain->read(want.data(), n), (ssize_t)n);
        const off_t before = inPlace->readOffset();
        // A null result means that n bytes are not available in one piece, for example when they
        // run over the end of the block. The ordinary read then takes over from the same position.
        if (const uint8_t* p = inPlace->peek(n)) {
            ASSERT_EQ(before, inPlace->readOffset());
            std::memcpy(got.data(), p, n);
            inPlace->consume(n);
            ++peeked;
        } else {
            ASSERT_EQ(inPlace->read(got.data(), n), (ssize_t)n);
        }
        ASSERT_TRUE(got == want) << pos;
        // Three views of the position must agree after each step: the plain reader's tell,
        // readOffset, and the in-place reader's own tell. They could differ where a consume ends a
        // block exactly, since the position must then be the start of the next block.
        ASSERT_EQ(plain->seek(0, SEEK_CUR), inPlace->readOffset()) << pos;
        ASSERT_EQ(inPlace->seek(0, SEEK_CUR), inPlace->readOffset()) << pos;
        pos += n;
    }
    // Without this the loop would also pass if peek refused every request. 300000 bytes make five
    // data blocks and the end-of-file block, so more than six peeks must have succeeded.
    EXPECT_GT(peeked, blocks.size());
    char c;
    EXPECT_EQ(0, inPlace->read(&c, 1));
    // At the end of the file both ways of reading come back empty, and neither counts as an error.
    EXPECT_EQ(nullptr, inPlace->peek(1));
    EXPECT_EQ(0, inPlace->error());
}

TEST_P(BgzfCodecTest, ReadUntilAcrossBlocks) {
    TempDir dir;
    std::string data = recordText(300000, 11);
    writeBgzf(dir / "l.gz", data);
    auto r = openReader(dir / "l.gz");
    std::string got;
    char line[256];
    for (;;) {
        ssize_t k = r->read_until(line, sizeof line, '\n');
        ASSERT_GE(k, 0);
        if (k == 0) break;
        // A piece may end for three reasons only: the newline, which is kept in the output, the
        // end of the data, or a full buffer. got has not been extended yet, so got.size() + k is
        // the total including this piece.
        ASSERT_TRUE(line[k - 1] == '\n' || got.size() + k == data.size() || k == (ssize_t)sizeof line);
        got.append(line, k);
    }
    EXPECT_TRUE(got == data);
}

TEST_P(BgzfCodecTest, EmptyBlocksInTheMiddleAreSkipped) {
    TempDir dir;
    std::string a = recordText(100000, 1), b = recordText(70000, 2);
    writeBgzf(dir / "a.gz", a);
    writeBgzf(dir / "b.gz", b);
    // Joining two files leaves the end-of-file block of the first in the middle. A reader that
    // took an empty block for the end would stop after 100000 bytes and lose the second file.
    writeFile(dir / "ab.gz", readFile(dir / "a.gz") + readFile(dir / "b.gz"));
    auto r = openReader(dir / "ab.gz");
    std::string got;
    EXPECT_EQ(readAll(*r, got), (ssize_t)(a.size() + b.size()));
    EXPECT_TRUE(got == a + b);
}

INSTANTIATE_TEST_SUITE_P(Codecs, BgzfCodecTest, ::testing::Values(BgzfCodec::Fast, BgzfCodec::Zlib),
                         codecName);

// ---------------------------------------------------------------------------------------------
// Damaged input

namespace {
// One way to damage a good file. apply edits the file's bytes in place and gets the block list of
// the undamaged file.
struct Damage {
    const char* what;
    std::function<void(std::string&, const std::vector<RawBlock>&)> apply;
    int bits;  // expected error bits; 0: the file must read back whole and right
};
}  // namespace

TEST(BgzfDamage, CorruptFilesFailClearly) {
    TempDir dir;
    std::string data = recordText(200000, 9);
    writeBgzf(dir / "ok.gz", data);
    const std::string good = readFile(dir / "ok.gz");
    auto blocks = blocksOf(good);
    // 200000 bytes give three full blocks, a fourth with 4160 bytes and the end-of-file block. The
    // damage goes into the second block, so the first stays intact and whole blocks still follow.
    ASSERT_GE(blocks.size(), 4u);
    auto& b1 = blocks[1];
    // Offsets count from the start of a block: magic at 0, MTIME at 4, OS at 9, XLEN at 10, BSIZE
    // at 16; the CRC takes the first four of the last eight bytes and ISIZE the other four. ISIZE
    // is little-endian, so 0x7f in the last byte claims about 2 GB, which must be refused. Where a
    // cut falls decides the error: 10 bytes into the 18-byte header is a header error, while 500
    // bytes into the block or exactly on the boundary is truncation.
    Damage cases[] = {
        {"flipped data byte", [&](std::string& f, auto&) { f[b1.at + 100] ^= 0x01; }, BGZFHandle::kZlibError},
        {"flipped crc", [&](std::string& f, auto&) { f[b1.at + b1.size - 8] ^= 0x40; }, BGZFHandle::kZlibError},
        {"bad isize", [&](std::string& f, auto&) { f[b1.at + b1.size - 4] ^= 0x01; }, BGZFHandle::kZlibError},
        {"huge isize", [&](std::string& f, auto&) { f[b1.at + b1.size - 1] = 0x7f; }, BGZFHandle::kZlibError},
        {"xlen 10", [&](std::string& f, auto&) { f[b1.at + 10] = 10; }, BGZFHandle::kHeaderError},
        {"bad magic", [&](std::string& f, auto&) { f[b1.at + 1] = 0; }, BGZFHandle::kHeaderError},
        {"bsize below header and trailer",
         [&](std::string& f, auto&) {
             // BSIZE holds the block size minus one, low byte first. 20 therefore claims 21 bytes,
             // fewer than the 18 of the header and 8 of the trailer together.
             f[b1.at + 16] = 20;
             f[b1.at + 17] = 0;
         },
         BGZFHandle::kHeaderError},
        {"bsize larger than the block",
         [&](std::string& f, auto&) { f[b1.at + 16] = (char)((uint8_t)f[b1.at + 16] + 1); },
         BGZFHandle::kZlibError},
        {"cut inside a block", [&](std::string& f, auto&) { f.resize(b1.at + 500); }, BGZFHandle::kTruncated},
        {"cut inside a header", [&](std::string& f, auto&) { f.resize(b1.at + 10); }, BGZFHandle::kHeaderError},
        {"cut at a block boundary (no end-of-file block)", [&](std::string& f, auto&) { f.resize(b1.at); },
         BGZFHandle::kTruncated},
        {"changed mtime and os are accepted",
         [&](std::string& f, auto&) {
             // Byte 4 is the start of MTIME and byte 9 is the OS field; neither affects the data,
             // so the file must still read whole.
             f[b1.at + 4] = 7;
             f[b1.at + 9] = 3;
         },
         0},
    };
    for (auto& c : cases) {
        std::string f = good;
        c.apply(f, blocks);
        writeFile(dir / "bad.gz", f);
        auto r = openReader(dir / "bad.gz");
        std::string got;
        ssize_t n = readAll(*r, got);
        if (c.bits == 0) {
            EXPECT_EQ(n, (ssize_t)data.size()) << c.what;
            EXPECT_TRUE(got == data) << c.what;
            continue;
        }
        EXPECT_EQ(n, -1) << c.what;
        // Tests for equality and not with a mask: the expected bit must be the only one set.
        EXPECT_EQ(r->error(), c.bits) << c.what;
        // Bytes before the damage were delivered, none after it.
        EXPECT_LE(got.size(), b1.at ? blocks[0].isize : 0) << c.what;
        // Together with the size limit above this allows nothing, a part of the first block or all
        // of it, but no byte that differs from the original.
        EXPECT_TRUE(got == data.substr(0, got.size())) << c.what;
        // The error of the read sticks to the handle, so a caller that checks only close still
        // learns of it.
        EXPECT_EQ(r->close(), -1) << c.what;
        EXPECT_STRNE(r->strerror(), "") << c.what;
    }
}

TEST(BgzfDamage, ErrorTexts) {
    TempDir dir;
    // 10 of the 28 bytes end inside the 18-byte header, which is reported as a bad header and not
    // as truncation.
    writeFile(dir / "cut.gz", std::string((const char*)BGZFHandle::kEofBlock, 10));
    auto r = openReader(dir / "cut.gz");
    char c;
    EXPECT_EQ(r->read(&c, 1), -1);
    EXPECT_STREQ(r->strerror(), "corrupted or invalid header");
    std::string block(reinterpret_cast<const char*>(BGZFHandle::kEofBlock), 28);
    std::string f = block;
    // With 27 bytes the header is complete and promises 28, so the missing byte is a truncation.
    f.resize(27);
    writeFile(dir / "cut2.gz", f);
    auto r2 = openReader(dir / "cut2.gz");
    EXPECT_EQ(r2->read(&c, 1), -1);
    EXPECT_STREQ(r2->strerror(), "truncated file");
}

// Random damage must never crash or hand out wrong bytes: a read either fails or returns the
// original data (damage to fields nobody checks, such as MTIME, is harmless).
TEST(BgzfDamage, FuzzedCopiesNeverGiveWrongBytes) {
    TempDir dir;
    std::string data = recordText(150000, 4);
    writeBgzf(dir / "ok.gz", data);
    const std::string good = readFile(dir / "ok.gz");
    // The fixed seed makes the iteration number in a failure message enough to repeat the same
    // damage.
    std::mt19937 rng(12345);
    int failures = 0;
    for (int iter = 0; iter < 300; ++iter) {
        std::string f = good;
        // Three kinds take turns, 100 copies each: one flipped bit, five overwritten bytes, and a
        // shortened file.
        int kind = iter % 3;
        if (kind == 0) {
            f[rng() % f.size()] ^= (char)(1 << (rng() % 8));
        } else if (kind == 1) {
            for (int i = 0; i < 5; ++i) f[rng() % f.size()] = (char)rng();
        } else {
            // The new length lies between 1 and size - 1, so the file is neither empty nor left
            // whole.
            f.resize(rng() % (f.size() - 1) + 1);
        }
        writeFile(dir / "fz.gz", f);
        auto r = openReader(dir / "fz.gz");
        std::string got;
        ssize_t n = readAll(*r, got);
        EXPECT_TRUE(got == data.substr(0, got.size())) << iter;
        if (n < 0)
            ++failures;
        else
            EXPECT_TRUE(got == data) << iter;
    }
    // Each kind supplies 100 of the 300 copies, so more than 200 failures can only be reached when
    // all three kinds are detected at least some of the time.
    EXPECT_GT(failures, 200);
}

// ---------------------------------------------------------------------------------------------
// Parallel compression

namespace {

// Collects the writer's callbacks. record is static so that it fits a plain function pointer, and
// the log itself arrives through user. The push takes no lock, so it relies on calls not
// overlapping, and the log must outlive the writer.
struct CallbackLog {
    std::vector<std::pair<long, long>> calls;
    static void record(void* user, long provisional, long real) {
        static_cast<CallbackLog*>(user)->calls.push_back({provisional, real});
    }
};

// A fixed mix of writes: small records with reserve, large writes, explicit flushes and tells.
// Returns the provisional offset of every record (in parallel mode) or the real one (serial).
std::vector<long> writeMix(BGZFHandle& w, const std::string& data, bool parallel) {
    // The serial and the parallel run must make the same calls for their files and offsets to be
    // comparable, hence the fixed seed.
    std::mt19937 rng(77);
    std::vector<long> starts;
    size_t pos = 0;
    int i = 0;
    while (pos < data.size()) {
        // Writes 0, 50, 100 and so on may reach 200000 bytes and span several blocks; the others
        // are at most 700 bytes.
        size_t n = std::min<size_t>(i % 50 == 0 ? rng() % 200000 + 1 : rng() % 700 + 1, data.size() - pos);
        // A record longer than 65280 bytes cannot fit in one block, so no room is reserved for it.
        if (n <= 65280) {
            EXPECT_EQ(w.reserve(n), 0);
        }
        // Taken after reserve, which may have started a new block; an offset taken earlier would
        // then name the end of the old block and not the start of the record.
        starts.push_back(parallel ? w.tell_async() : (long)w.seek(0, SEEK_CUR));
        EXPECT_EQ(w.write(data.data() + pos, n), (ssize_t)n);
        pos += n;
        // A flush ends a partly filled block, so both modes must do it at the same records or the
        // block boundaries would differ.
        if (i % 97 == 0) {
            EXPECT_EQ(w.flush(), 0);
        }
        // Happens at records 399, 799 and so on. It must not end a block, or the parallel file
        // would no longer equal the serial one.
        if (i % 400 == 399 && parallel) {
            EXPECT_GE(w.seek(0, SEEK_CUR), 0);  // a tell syncs
        }
        ++i;
    }
    return starts;
}

}  // namespace

// Worker count, and whether the owner compresses blocks while it waits (off: only workers do).
class BgzfParallelTest : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(BgzfParallelTest, SameBytesAsSerialAndCallbacksInOrder) {
    const auto [threads, ownerCompresses] = GetParam();
    TempDir dir;
    std::string data = recordText(3000000, 21);
    std::vector<long> serialStarts;
    {
        auto w = openWriter(dir / "serial.gz");
        serialStarts = writeMix(*w, data, false);
        ASSERT_EQ(w->close(), 0);
    }
    thread_coop pool;
    pool.start_workers(threads);
    // Declared outside the writer's scope, since the callback keeps using its address until the
    // writer is closed.
    CallbackLog log;
    std::vector<long> provisional;
    {
        auto w = openWriter(dir / "parallel.gz");
        w->setOwnerCompresses(ownerCompresses);
        ASSERT_EQ(w->set_async(&pool, &CallbackLog::record, &log), 1);
        provisional = writeMix(*w, data, true);
        ASSERT_EQ(w->close(), 0);
    }
    pool.shutdown();
    std::string serial = readFile(dir / "serial.gz");
    // An ASSERT, because everything below uses the serial file's block list to judge offsets from
    // the parallel one.
    ASSERT_TRUE(readFile(dir / "parallel.gz") == serial) << threads << " threads, owner compresses " << ownerCompresses;

    // Every call pairs a provisional offset with the real offset of the same byte; calls come in
    // block order and every data block is reported (syncs add calls of their own).
    auto blocks = blocksOf(serial);
    long lastProvisional = -1;
    std::map<long, long> blockBase;  // provisional block number -> real block address
    for (auto [p, r] : log.calls) {
        // Equal offsets are allowed, since a sync may report a position that has been reported
        // before; going backwards is not.
        EXPECT_GE(p, lastProvisional);
        lastProvisional = p;
        // In a provisional offset the upper part is a block number, not an address. For example,
        // 131077 is 2 * 65536 + 5, byte 5 of block 2; its real partner has blocks[2].at in the
        // upper part and the same 5 below.
        size_t b = (size_t)(p >> 16);
        ASSERT_LT(b, blocks.size());
        EXPECT_EQ((size_t)(r >> 16), blocks[b].at);
        EXPECT_EQ(r & 0xffff, p & 0xffff);
        // An in-block offset equal to the block's size marks the report for a finished block.
        // Syncs can report positions in the middle of a block, and these do not count as that.
        if (blocks[b].isize > 0 && (size_t)(p & 0xffff) == blocks[b].isize) blockBase[(long)b] = (long)blocks[b].at;
    }
    // One less than the number of blocks, because the end-of-file block holds no data and is not
    // expected here.
    EXPECT_EQ(blockBase.size(), blocks.size() - 1) << "every data block reported";
    // Provisional offsets translate to the real offsets a serial writer gives.
    ASSERT_EQ(provisional.size(), serialStarts.size());
    for (size_t i = 0; i < provisional.size(); ++i) {
        long b = provisional[i] >> 16;
        ASSERT_TRUE(blockBase.count(b) || (provisional[i] & 0xffff) == 0) << i;
        // Translates the way a user of the callback would: swap the block number for the block's
        // address and keep the lower 16 bits.
        long real = blockBase.count(b) ? (blockBase[b] << 16 | (provisional[i] & 0xffff)) : -1;
        if (real >= 0) {
            EXPECT_EQ(real, serialStarts[i]) << i;
        }
    }
}

// Seven worker counts with both settings make 14 runs. Among them is a pool with no workers and
// owner compression switched off, where close must still produce the complete file.
INSTANTIATE_TEST_SUITE_P(Threads, BgzfParallelTest,
                         ::testing::Combine(::testing::Values(0, 1, 2, 3, 4, 8, 16), ::testing::Bool()));

TEST(BgzfParallel, SwitchingOnAndOffMidStream) {
    TempDir dir;
    std::string data = recordText(1500000, 8);
    writeBgzf(dir / "serial.gz", data);
    thread_coop pool;
    pool.start_workers(3);
    {
        auto w = openWriter(dir / "mixed.gz");
        // A third is 500000 bytes, which is seven full blocks (456960) and 43040 bytes. Each
        // switch thus falls into a partly filled block, which must be carried over; flushing it
        // early would change the bytes.
        size_t third = data.size() / 3;
        ASSERT_EQ(w->write(data.data(), third), (ssize_t)third);
        ASSERT_EQ(w->set_async(&pool, nullptr, nullptr), 1);
        ASSERT_EQ(w->write(data.data() + third, third), (ssize_t)third);
        // A null pool switches back to serial writing. Blocks still in flight have to reach the
        // file before the ones written from here on.
        ASSERT_EQ(w->set_async(nullptr, nullptr, nullptr), 1);
        ASSERT_EQ(w->write(data.data() + 2 * third, data.size() - 2 * third), (ssize_t)(data.size() - 2 * third));
        // Switched on again with no further write, so close has to deal with a remainder that was
        // buffered in serial mode.
        ASSERT_EQ(w->set_async(&pool, nullptr, nullptr), 1);
        ASSERT_EQ(w->close(), 0);
    }
    pool.shutdown();
    EXPECT_TRUE(readFile(dir / "mixed.gz") == readFile(dir / "serial.gz"));
}

// Every worker busy elsewhere: the owner compresses all its blocks itself instead of waiting, and
// the tasks it submitted run only after the handle is gone (they must then touch nothing of it).
TEST(BgzfParallel, BusyWorkersLeaveTheOwnerToCompress) {
    TempDir dir;
    const std::string data = recordText(1200000, 6);
    writeBgzf(dir / "serial.gz", data);
    thread_coop pool;
    pool.start_workers(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::future<void>> blockers;
    // Two blockers hold both workers until the promise is set. Each lambda has its own copy of the
    // shared future, so both can wait on it.
    for (int i = 0; i < 2; ++i) blockers.push_back(pool.submit([released] { released.wait(); }));
    {
        auto w = openWriter(dir / "parallel.gz");
        ASSERT_EQ(w->set_async(&pool, nullptr, nullptr), 1);
        for (size_t pos = 0; pos < data.size(); pos += 7000)
            ASSERT_GT(w->write(data.data() + pos, std::min<size_t>(7000, data.size() - pos)), 0);
        // Close has to finish while no worker is free. If the owner merely waited for its
        // submitted tasks, the test would hang here, as the release comes later.
        ASSERT_EQ(w->close(), 0);
    }
    // Comes after the scope above on purpose: the writer is already destroyed when the workers get
    // to its leftover tasks.
    release.set_value();
    pool.wait_all(blockers.begin(), blockers.end());
    pool.shutdown();
    EXPECT_TRUE(readFile(dir / "parallel.gz") == readFile(dir / "serial.gz"));
}

TEST(BgzfParallel, SinkFailureIsReportedNotHung) {
    thread_coop pool;
    pool.start_workers(4);
    std::string data = recordText(2000000, 2);
    for (const bool ownerCompresses : {true, false}) {
        SCOPED_TRACE(ownerCompresses ? "owner compresses" : "only workers compress");
        // /dev/full is a Linux device on which writes fail for lack of space, so the first block
        // that reaches it raises the error.
        BGZFHandle w(IOHandle::create("/dev/full", "w"), -1);
        w.setOwnerCompresses(ownerCompresses);
        ASSERT_EQ(w.set_async(&pool, nullptr, nullptr), 1);
        bool failed = false;
        for (size_t pos = 0; pos < data.size() && !failed; pos += 10000)
            failed = w.write(data.data() + pos, std::min<size_t>(10000, data.size() - pos)) < 0;
        EXPECT_EQ(w.close(), -1);
        EXPECT_TRUE(w.error() & BGZFHandle::kTruncated);
        // The error is permanent: even one byte that would easily fit in the buffer is refused.
        EXPECT_EQ(w.write("x", 1), -1);
    }
    pool.shutdown();
}

// ---------------------------------------------------------------------------------------------
// Readers in parallel

TEST(BgzfDup, PositionedReadersInParallel) {
    TempDir dir;
    std::string data = recordText(2000000, 13);
    writeBgzf(dir / "d.gz", data);
    // Offsets of every 10,000th byte, taken from a sequential pass.
    std::vector<std::pair<off_t, size_t>> marks;
    {
        auto r = openReader(dir / "d.gz");
        std::string buf(10000, 0);
        for (size_t pos = 0; pos < data.size(); pos += 10000) {
            marks.push_back({r->seek(0, SEEK_CUR), pos});
            ASSERT_GT(r->read(buf.data(), 10000), 0);
        }
    }
    auto r = openReader(dir / "d.gz");
    std::vector<std::thread> threads;
    // Holds int and not bool, because vector<bool> packs its elements into shared words and the
    // threads' writes to neighbouring results would then race.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        // Duplicated on the main thread before the worker starts; each thread then owns its handle
        // and seeks without moving the others.
        std::unique_ptr<IOHandle> d(r->dup());
        ASSERT_NE(d, nullptr);
        threads.emplace_back([&, t, d = std::move(d)]() {
            bool good = true;
            // Each thread takes every third mark, walking back from the end of the file. Thread 3
            // starts at mark 3 and so repeats marks of thread 0, which has two handles reading the
            // same blocks.
            for (size_t i = t; i < marks.size(); i += 3) {
                auto [voff, pos] = marks[marks.size() - 1 - i];
                std::string got(std::min<size_t>(3000, data.size() - pos), 0);
                // Results are gathered in a flag and checked after the join, which keeps gtest
                // assertions out of the threads.
                good &= d->seek(voff, SEEK_SET) == 0;
                good &= d->read(got.data(), got.size()) == (ssize_t)got.size();
                good &= got == data.substr(pos, got.size());
            }
            ok[t] = good;
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_TRUE(ok[t]) << t;
    std::string all;
    // The original handle must still stand at the start, whatever its duplicates did.
    EXPECT_EQ(readAll(*r, all), (ssize_t)data.size());
    auto w = openWriter(dir / "w.gz");
    // A writer cannot be duplicated: the call returns null and sets the usage bit.
    EXPECT_EQ(w->dup(), nullptr);
    EXPECT_EQ(w->error(), BGZFHandle::kUsage);
}

// ---------------------------------------------------------------------------------------------
// Copying ranges between BGZF files

namespace {
// Virtual offset of data position pos in a file with these blocks.
off_t voffsetOf(const std::vector<RawBlock>& blocks, size_t pos) {
    // With a full first block, position 65280 is not below its size, so it becomes 0 in the second
    // block and yields that block's start. The end of the data falls through the loop and yields
    // the address of the last block, the end-of-file block.
    for (auto& b : blocks) {
        if (pos < b.isize) return (off_t)b.at << 16 | (off_t)pos;
        pos -= b.isize;
    }
    return (off_t)blocks.back().at << 16;
}

// Outcome of one copyInto call: the finished destination file, the map from source to destination
// virtual offsets, and the return code of copy.
struct CopyResult {
    std::string file;
    std::map<off_t, off_t> offsets;
    int rc;
};

// Writes prefix, copied range and suffix through one writer, so the copy starts and ends inside
// partly filled blocks. A null pool means serial writing.
CopyResult copyInto(const std::string& dst, const std::string& src, off_t begin, off_t end,
                    const std::string& prefix, const std::string& suffix, thread_coop* pool) {
    CopyResult res;
    auto w = openWriter(dst);
    if (pool) w->set_async(pool, nullptr, nullptr);
    w->write(prefix.data(), prefix.size());
    auto r = openReader(src);
    res.rc = w->copy(r.get(), begin, end, &res.offsets);
    w->write(suffix.data(), suffix.size());
    // A failed copy must make close fail as well, so an incomplete destination cannot be taken for
    // a good one.
    EXPECT_EQ(w->close(), res.rc == 0 ? 0 : -1);
    res.file = readFile(dst);
    return res;
}
}  // namespace

TEST(BgzfCopy, HeadWholeBlocksAndTail) {
    TempDir dir;
    std::string data = recordText(300000, 31);
    writeBgzf(dir / "src.gz", data);
    std::string srcFile = readFile(dir / "src.gz");
    auto sb = blocksOf(srcFile);
    ASSERT_GE(sb.size(), 5u);
    std::string prefix = recordText(300, 2), suffix = recordText(500, 3);
    thread_coop pool;
    pool.start_workers(3);
    // entries is the number of offsets the copy should record. The first range starts inside the
    // first block, so it has one entry for its beginning and a second for the start of the next
    // block, which is copied whole.
    struct Case {
        const char* what;
        size_t from, to;  // data positions
        size_t entries;
    } cases[] = {
        {"middle of A to middle of C", 1000, 65280 * 2 + 500, 2},
        {"inside one block", 2000, 9000, 1},
        {"block boundary to the end", 65280, data.size(), 1},
        {"whole file", 0, data.size(), 1},
        {"empty range", 7000, 7000, 1},
    };
    for (auto& c : cases) {
        off_t begin = voffsetOf(sb, c.from), end = voffsetOf(sb, c.to);
        // The cast gives both list elements the same type; a bare nullptr beside &pool would keep
        // the type of the braced list from being deduced.
        for (thread_coop* p : {(thread_coop*)nullptr, &pool}) {
            auto res = copyInto(dir / "dst.gz", dir / "src.gz", begin, end, prefix, suffix, p);
            ASSERT_EQ(res.rc, 0) << c.what;
            EXPECT_EQ(sh("bgzip -t " + (dir / "dst.gz")), 0) << c.what;
            auto r = openReader(dir / "dst.gz");
            std::string got;
            EXPECT_EQ(readAll(*r, got), (ssize_t)(prefix.size() + c.to - c.from + suffix.size()));
            EXPECT_TRUE(got == prefix + data.substr(c.from, c.to - c.from) + suffix) << c.what;
            EXPECT_EQ(res.offsets.size(), c.entries) << c.what;
            // Each recorded source offset leads to the same bytes in the copy.
            for (auto [s, d] : res.offsets) {
                auto rs = openReader(dir / "src.gz");
                ASSERT_EQ(rs->seek(s, SEEK_SET), 0);
                ASSERT_EQ(r->seek(d, SEEK_SET), 0);
                char a[100], b[100];
                ssize_t na = rs->read(a, 100), nb = r->read(b, 100);
                ASSERT_GT(na, 0);
                ASSERT_GE(nb, na);
                // The copy continues with the suffix where the range ends, while the source
                // continues with its own data, so only the bytes inside the range are compared.
                // For the empty range that is none.
                EXPECT_EQ(std::string(a, std::min(na, (ssize_t)(c.to - c.from))),
                          std::string(b, std::min(na, (ssize_t)(c.to - c.from))))
                    << c.what;
            }
            if (c.entries == 2) {
                // Block B travelled untouched.
                std::string rawB = srcFile.substr(sb[1].at, sb[1].size);
                // Finding the compressed bytes unchanged in the destination shows that the block
                // was not unpacked and compressed again.
                EXPECT_NE(res.file.find(rawB), std::string::npos) << c.what;
                EXPECT_EQ(res.offsets.count((off_t)sb[1].at << 16), 1u);
            }
        }
    }
    pool.shutdown();
}

TEST(BgzfCopy, RefusedSourcesAndRanges) {
    TempDir dir;
    std::string data = recordText(200000, 5);
    writeBgzf(dir / "src.gz", data);
    auto sb = blocksOf(readFile(dir / "src.gz"));
    writeFile(dir / "plain", data);
    auto w = openWriter(dir / "dst.gz");
    POSIXIOHandle plain((dir / "plain").c_str(), "r");
    // A source that is not BGZF is refused with -1 and EINVAL and leaves the writer's error bits
    // clear. The bad ranges below are told apart by -2.
    EXPECT_EQ(w->copy(&plain, 0, 100, nullptr), -1);
    EXPECT_EQ(w->errnum, EINVAL);
    EXPECT_EQ(w->error(), 0);
    auto r = openReader(dir / "src.gz");
    // An end address that is not a block start of the source.
    EXPECT_EQ(w->copy(r.get(), 0, (off_t)(sb[1].at + 3) << 16, nullptr), -2);
    // An in-block offset beyond the block's data.
    auto r2 = openReader(dir / "src.gz");
    // 65300 lies past the 65280 bytes that a full block holds.
    EXPECT_EQ(w->copy(r2.get(), (off_t)sb[1].at << 16 | 65300, (off_t)sb[2].at << 16, nullptr), -2);
}

// ---------------------------------------------------------------------------------------------
// Virtual offsets from the indexes of standard tools

namespace {
// Copies raw bytes into v, so T must be trivially copyable and the host little-endian, as the
// index and BAM formats are. A short read gives false.
template <class T>
bool get(BGZFHandle& h, T& v) {
    return h.read(&v, sizeof v) == (ssize_t)sizeof v;
}

// The chunk starts of a .bai or .tbi (after its header), per reference, skipping the metadata
// pseudo-bin; read through our own reader since the index is BGZF itself.
std::vector<std::vector<uint64_t>> chunkStarts(BGZFHandle& idx, int32_t nRef) {
    // Besides the chunk starts this also gathers the non-zero offsets of the linear index, which
    // follows the bins of each reference. The stream must stand at the first reference's bin
    // count.
    std::vector<std::vector<uint64_t>> out(nRef);
    for (int32_t r = 0; r < nRef; ++r) {
        int32_t nBin;
        EXPECT_TRUE(get(idx, nBin));
        for (int32_t b = 0; b < nBin; ++b) {
            uint32_t bin = 0;
            int32_t nChunk = 0;
            EXPECT_TRUE(get(idx, bin) && get(idx, nChunk));
            for (int32_t c = 0; c < nChunk; ++c) {
                uint64_t beg, end;
                EXPECT_TRUE(get(idx, beg) && get(idx, end));
                // Both ends are read even for the skipped bin, or the following fields would be
                // read from the wrong place. Real bins have ids 0 to 37448, so 37450 cannot clash
                // with one.
                if (bin != 37450) out[r].push_back(beg);
            }
        }
        int32_t nIntv;
        EXPECT_TRUE(get(idx, nIntv));
        for (int32_t i = 0; i < nIntv; ++i) {
            uint64_t off;
            EXPECT_TRUE(get(idx, off));
            // Zero stands for a window without an entry and is not a position to seek to.
            if (off) out[r].push_back(off);
        }
    }
    return out;
}
}  // namespace

TEST(BgzfInterop, SeeksToOffsetsFromTabixIndex) {
    TempDir dir;
    std::string text;
    std::mt19937 rng(3);
    // Contigs come one after another with rising positions, the order that tabix needs to build
    // its index.
    for (int chr = 1; chr <= 3; ++chr)
        for (int pos = 1; pos < 400000; pos += rng() % 40 + 1)
            text += "chr" + std::to_string(chr) + "\t" + std::to_string(pos) + "\tx" + std::to_string(rng()) + "\n";
    writeFile(dir / "t.txt", text);
    // Tells tabix that the sequence name is in column 1 and that column 2 is both start and end.
    ASSERT_EQ(sh("bgzip -c " + (dir / "t.txt") + " > " + (dir / "t.gz") + " && tabix -s 1 -b 2 -e 2 " + (dir / "t.gz")),
              0);
    auto idx = openReader(dir / "t.gz.tbi");
    char magic[4];
    int32_t hdr[8];
    ASSERT_EQ(idx->read(magic, 4), 4);
    ASSERT_EQ(std::string(magic, 4), std::string("TBI\1", 4));
    ASSERT_EQ(idx->read(hdr, sizeof hdr), (ssize_t)sizeof hdr);  // n_ref .. l_nm
    // hdr[7] is the length of the name list that lies between the header and the bins; it has to
    // be read past before chunkStarts can begin.
    std::string names(hdr[7], 0);
    ASSERT_EQ(idx->read(names.data(), names.size()), (ssize_t)names.size());
    auto starts = chunkStarts(*idx, hdr[0]);
    auto data = openReader(dir / "t.gz");
    size_t checked = 0;
    for (int32_t r = 0; r < hdr[0]; ++r) {
        // Relies on the index numbering references in the order of the text, so that reference 0
        // is chr1.
        std::string prefix = "chr" + std::to_string(r + 1) + "\t";
        for (uint64_t voff : starts[r]) {
            ASSERT_EQ(data->seek((off_t)voff, SEEK_SET), 0);
            char line[200];
            ssize_t k = data->read_until(line, sizeof line, '\n');
            ASSERT_GT(k, 0);
            std::string l(line, k);
            // Index offsets point at line starts of their own contig.
            EXPECT_EQ(l.rfind(prefix, 0), 0u) << l;
            // The leading newline makes the search match at line starts only. The first line of
            // the text has none before it, so that case is tested separately.
            std::string atLineStart = "\n";
            atLineStart += l;
            EXPECT_TRUE(text.rfind(l, 0) == 0 || text.find(atLineStart) != std::string::npos) << l;
            ++checked;
        }
    }
    // Guards against an index that yields no offsets, with which the loops above would pass
    // without checking anything.
    EXPECT_GT(checked, 30u);
}

TEST(BgzfInterop, SeeksToOffsetsFromBamIndex) {
    TempDir dir;
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000000\n@SQ\tSN:c2\tLN:1000000\n";
    std::mt19937 rng(9);
    for (int ref = 1; ref <= 2; ++ref)
        for (int pos = 1; pos < 900000; pos += rng() % 60 + 1) {
            std::string seq;
            // Random bases compress poorly, which spreads the records over many blocks.
            for (int i = 0; i < 100; ++i) seq += "ACGT"[rng() % 4];
            char fields[64];
            snprintf(fields, sizeof fields, "r%d\t0\tc%d\t%d\t60\t100M\t*\t0\t0\t", pos, ref, pos);
            sam += fields;
            sam += seq;
            sam += "\t*\n";
        }
    writeFile(dir / "x.sam", sam);
    ASSERT_EQ(sh("samtools view -b -o " + (dir / "x.bam") + " " + (dir / "x.sam") + " && samtools index " +
                 (dir / "x.bam")),
              0);
    // The whole stream reads back as samtools' own decompression gives it.
    ASSERT_EQ(sh("bgzip -dc " + (dir / "x.bam") + " > " + (dir / "x.raw")), 0);
    {
        auto all = openReader(dir / "x.bam");
        std::string got;
        EXPECT_GT(readAll(*all, got), 0);
        EXPECT_TRUE(got == readFile(dir / "x.raw"));
    }
    // A .bai is not compressed; read it plainly.
    std::string bai = readFile(dir / "x.bam.bai");
    ASSERT_EQ(bai.substr(0, 4), std::string("BAI\1", 4));
    // Re-wrap the raw index bytes as one BGZF stream so the same parser serves both index kinds.
    writeBgzf(dir / "bai.gz", bai.substr(8));
    auto baiReader = openReader(dir / "bai.gz");
    auto starts = chunkStarts(*baiReader, 2);
    auto bam = openReader(dir / "x.bam");
    size_t checked = 0;
    for (int32_t r = 0; r < 2; ++r)
        for (uint64_t voff : starts[r]) {
            ASSERT_EQ(bam->seek((off_t)voff, SEEK_SET), 0);
            // A BAM record begins with its length, reference number and position, so the three
            // values show whether the offset hits the start of a record.
            int32_t blockSize, refId, pos;
            ASSERT_TRUE(get(*bam, blockSize) && get(*bam, refId) && get(*bam, pos));
            EXPECT_EQ(refId, r);
            // The length excludes its own field. For r899999 it is 32 fixed bytes, 8 for the name
            // with its zero byte, 4 for the CIGAR, 50 for the packed bases and 100 for the
            // qualities, 194 in all. An offset inside a record would most likely give a value
            // outside these limits.
            EXPECT_GT(blockSize, 100);
            EXPECT_LT(blockSize, 1000);
            ++checked;
        }
    EXPECT_GT(checked, 50u);
}

// The statistics switch is read once per process, so the check runs in a fresh child process.
TEST(BgzfStats, DumpAfterSeeksCountsOnlyRealSeeks) {
    // In this style the child starts the test program afresh and does not continue from a fork, so
    // the switch is still unread there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Set before any handle is destroyed in the child, which runs this test body from the top.
    setenv("BGZF_DUMPSTAT", "", 1);
    TempDir dir;
    std::string data = recordText(500000, 17);
    writeBgzf(dir / "st.gz", data);
    auto blocks = blocksOf(readFile(dir / "st.gz"));
    off_t fileSize = (off_t)fs::file_size(dir / "st.gz");
    // Two seeks count, since the third stays in the block already loaded. Five blocks are loaded:
    // block 1, block 0, and then 1, 2 and 3, the last for a single byte. The inner scopes destroy
    // the readers before exit, which would not destroy them itself. The pattern covers the child's
    // whole error output, so it also proves that the second reader printed nothing.
    EXPECT_EXIT(
        {
            {
                auto r = openReader(dir / "st.gz");
                std::string buf(4 * 65536, 0);
                r->seek((off_t)blocks[1].at << 16, SEEK_SET);  // seek 1
                r->read(buf.data(), blocks[1].isize);       // block 1
                r->seek((off_t)blocks[0].at << 16, SEEK_SET);  // seek 2
                r->read(buf.data(), 10);                       // block 0
                r->seek((off_t)blocks[0].at << 16 | 5, SEEK_SET);  // same block: no I/O, not counted
                r->read(buf.data(), blocks[0].isize - 5 + blocks[1].isize + blocks[2].isize + 1);  // 1, 2, 3
            }
            {
                auto quiet = openReader(dir / "st.gz");  // never seeks: prints nothing
                char c;
                quiet->read(&c, 1);
            }
            exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^bgzf: 2/5 seeks/reads 0/0 caches/hits " + std::to_string(fileSize) + "\n$");
    // Keeps the variable out of the child processes that later death tests start.
    unsetenv("BGZF_DUMPSTAT");
}

TEST(BgzfMisuse, WrongDirectionAndBadOffsets) {
    TempDir dir;
    std::string data = recordText(200000, 19);
    writeBgzf(dir / "m.gz", data);
    auto blocks = blocksOf(readFile(dir / "m.gz"));
    auto r = openReader(dir / "m.gz");
    EXPECT_EQ(r->write("x", 1), -1);
    EXPECT_EQ(r->error(), BGZFHandle::kUsage);
    EXPECT_EQ(r->flush(), -1);
    // 0 means that a reader has no asynchronous mode to switch; writers answer 1.
    EXPECT_EQ(r->set_async(nullptr, nullptr, nullptr), 0);
    // An in-block offset past the block's data is refused, not served from the next block.
    ASSERT_EQ(r->seek((off_t)blocks[1].at << 16 | (off_t)(blocks[1].isize + 10), SEEK_SET), 0);
    char buf[100];
    EXPECT_EQ(r->read(buf, 100), -1);
    EXPECT_EQ(r->error(), BGZFHandle::kUsage);
    // An offset exactly at the end of a block continues with the next one.
    ASSERT_EQ(r->seek((off_t)blocks[1].at << 16 | (off_t)blocks[1].isize, SEEK_SET), 0);
    ASSERT_EQ(r->read(buf, 100), 100);
    EXPECT_EQ(std::string(buf, 100), data.substr(blocks[0].isize + blocks[1].isize, 100));
    EXPECT_EQ(r->close(), 0);

    auto w = openWriter(dir / "w.gz");
    EXPECT_EQ(w->seek(0, SEEK_SET), -1);
    EXPECT_EQ(w->error(), BGZFHandle::kUsage);
    EXPECT_EQ(w->write("abc", 3), 3);
    EXPECT_EQ(w->error(), 0);
    // Reading from a writer is a programming error and stops the process on an assertion. This
    // happens in a child process, so w is unchanged here and can still be closed.
    EXPECT_DEATH(w->read(buf, 1), "rw_mode == 0");
    EXPECT_EQ(w->close(), 0);
    EXPECT_EQ(w->close(), 0) << "a second close writes nothing more";
    // One block for "abc" and one end-of-file block; a second close that wrote again would add a
    // third.
    EXPECT_EQ(blocksOf(readFile(dir / "w.gz")).size(), 2u);
}

// Copying out of damaged sources must fail cleanly or copy the right bytes, never crash.
TEST(BgzfDamage, FuzzedCopySources) {
    TempDir dir;
    std::string data = recordText(300000, 23);
    writeBgzf(dir / "ok.gz", data);
    const std::string good = readFile(dir / "ok.gz");
    auto blocks = blocksOf(good);
    off_t begin = (off_t)blocks[0].at << 16 | 100;
    off_t end = (off_t)blocks[3].at << 16 | 200;
    // From byte 100 of block 0 to byte 200 of block 3 is the size of the first three blocks minus
    // 100 plus 200: with full blocks 195840 + 100 = 195940 bytes.
    std::string want = data.substr(100, blocks[0].isize + blocks[1].isize + blocks[2].isize + 100);
    std::mt19937 rng(99);
    for (int iter = 0; iter < 100; ++iter) {
        std::string f = good;
        for (int i = 0; i < 3; ++i) f[rng() % f.size()] ^= (char)(1 << (rng() % 8));
        // Every fourth copy is also cut short, possibly down to an empty file.
        if (iter % 4 == 0) f.resize(rng() % f.size());
        writeFile(dir / "src.gz", f);
        auto src = openReader(dir / "src.gz");
        auto w = openWriter(dir / "dst.gz");
        int rc = w->copy(src.get(), begin, end, nullptr);
        // -1 would mean a source of the wrong kind; damage inside a BGZF source has to come back
        // as -2.
        EXPECT_TRUE(rc == 0 || rc == -2) << iter;
        // The result is not checked, because after a failed copy close reports failure too.
        w->close();
        if (rc != 0) continue;
        // Whole blocks travel unchecked, so the copy is verified by reading it back.
        auto r = openReader(dir / "dst.gz");
        std::string got;
        // A read error is acceptable here, as a damaged block may have been passed on whole and is
        // caught by its checksum now. Wrong bytes without an error are not.
        if (readAll(*r, got) >= 0) {
            EXPECT_TRUE(got == want) << iter;
        }
    }
}
