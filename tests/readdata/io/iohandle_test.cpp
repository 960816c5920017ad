#include "readdata/io/iohandle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "readdata/io/bgzf_handle.h"

#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

std::string pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = (char)((i * 131 + i / 251) & 0xff);
    return s;
}

}  // namespace

TEST(IOHandleCreate, RemoteSchemesAreNotLocalPaths) {
    // Nothing listens on port 1: a remote handle fails its probe with EIO, where a local lookup
    // would give ENOENT.
    for (const char* url : {"http://127.0.0.1:1/x", "https://127.0.0.1:1/x"}) {
        errno = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(IOHandle::create(url, "r"), nullptr) << url;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(errno, EIO) << url;
    }
}

TEST(IOHandleCreate, NamesThatOnlyLookRemoteOpenLocalFiles) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "S3:").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "HTTP:").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "s3:").c_str(), 0755), 0);
    writeFile(dir / "S3:/b", "x");
    writeFile(dir / "HTTP:/b", "xy");
    writeFile(dir / "s3:/b", "xyz");
    writeFile(dir / "-", "wxyz");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    struct Case {
        const char* name;
        off_t size;
    } cases[] = {{"S3://b", 1}, {"HTTP://b", 2}, {"s3:/b", 3}, {"-", 4}};
    for (auto& c : cases) {
        std::unique_ptr<IOHandle> h(IOHandle::create(c.name, "r"));
        ASSERT_NE(h, nullptr) << c.name;
        EXPECT_NE(dynamic_cast<POSIXIOHandle*>(h.get()), nullptr) << c.name;
        EXPECT_EQ(h->size(), c.size) << c.name;
    }
    ASSERT_EQ(chdir(old), 0);
}

TEST(IOHandleCreate, MissingFileGivesNullAndErrno) {
    errno = 0;
    EXPECT_EQ(IOHandle::create("/nonexistent/dir/file", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(IOHandle::file_size("/nonexistent/dir/file"), -1);
}

TEST(IOHandleCreate, GzSuffixGivesBgzf) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "d.gz").c_str(), 0755), 0);
    struct Case {
        std::string name;
        bool bgzf;
    } cases[] = {{"a.gz", true},  {"a.vcf.gz", true}, {"a.GZ", false},  {"a.tgz", false},
                 {"a", false},    {"d.gz/a", false},  {"d.gz/b.gz", true}, {"a.gz.txt", false}};
    for (auto& c : cases) {
        std::unique_ptr<IOHandle> h(IOHandle::create_gz((dir / c.name).c_str(), "w"));
        ASSERT_NE(h, nullptr) << c.name;
        EXPECT_EQ(dynamic_cast<BGZFHandle*>(h.get()) != nullptr, c.bgzf) << c.name;
        EXPECT_EQ(h->close(), 0);
    }
    EXPECT_EQ(IOHandle::create_gz((dir / "missing/x.gz").c_str(), "w"), nullptr);
}

TEST(IOHandleCreate, FileSizeOfFilePipeAndMissing) {
    TempDir dir;
    writeFile(dir / "f", pattern(12345));
    EXPECT_EQ(IOHandle::file_size((dir / "f").c_str()), 12345);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(IOHandle::file_size((dir / "fifo").c_str()), -1);
    EXPECT_EQ(IOHandle::file_size((dir / "none").c_str()), -1);
}

TEST(POSIXIOHandleRead, LargeReadSpansRefills) {
    TempDir dir;
    std::string data = pattern(50000);
    writeFile(dir / "f", data);
    POSIXIOHandle h((dir / "f").c_str(), "r");
    ASSERT_EQ(h.error(), 0);
    std::string got(20000, 0);
    ASSERT_EQ(h.read(got.data(), got.size()), 20000);
    EXPECT_EQ(got, data.substr(0, 20000));
    EXPECT_EQ(h.seek(0, SEEK_CUR), 20000);
    std::string rest(40000, 0);
    ASSERT_EQ(h.read(rest.data(), rest.size()), 30000);
    EXPECT_EQ(rest.substr(0, 30000), data.substr(20000));
    EXPECT_EQ(h.read(rest.data(), 10), 0);
    EXPECT_EQ(h.close(), 0);
}

TEST(POSIXIOHandleRead, ReadUntilSplitsLines) {
    TempDir dir;
    struct Case {
        std::string text;
        size_t n;
        std::vector<std::string> pieces;
    } cases[] = {
        {"ab\ncd", 100, {"ab\n", "cd"}},
        {"ab\n\ncd\n", 100, {"ab\n", "\n", "cd\n"}},
        {"abcdefg\nh", 3, {"abc", "def", "g\n", "h"}},
        {"", 10, {}},
        // A line longer than the 16 KiB buffer arrives whole.
        {std::string(40000, 'x') + "\ny", 50000, {std::string(40000, 'x') + "\n", "y"}},
    };
    for (auto& c : cases) {
        writeFile(dir / "f", c.text);
        POSIXIOHandle h((dir / "f").c_str(), "r");
        std::vector<char> out(c.n);
        for (auto& want : c.pieces) {
            ssize_t k = h.read_until(out.data(), c.n, '\n');
            ASSERT_EQ(k, (ssize_t)want.size());
            EXPECT_EQ(std::string(out.data(), k), want);
        }
        EXPECT_EQ(h.read_until(out.data(), c.n, '\n'), 0);
    }
}

TEST(POSIXIOHandleWrite, PrintfAroundTheStackBuffer) {
    TempDir dir;
    std::string expect;
    {
        POSIXIOHandle h((dir / "out").c_str(), "w");
        for (size_t n : {0, 1, 1023, 1024, 1025, 70000}) {
            std::string s = std::string(n, 'a' + n % 26);
            EXPECT_EQ(h.printf("%s", s.c_str()), (int)n);
            expect += s;
        }
        EXPECT_EQ(h.printf("%d-%s\n", 42, "x"), 5);
        expect += "42-x\n";
        EXPECT_EQ(h.close(), 0);
    }
    EXPECT_EQ(readFile(dir / "out"), expect);
}

TEST(POSIXIOHandleSeek, ReaderAndWriterPositions) {
    TempDir dir;
    writeFile(dir / "f", pattern(40000));
    POSIXIOHandle r((dir / "f").c_str(), "r");
    EXPECT_EQ(r.seek(0, SEEK_END), 40000);
    EXPECT_EQ(r.seek(1, SEEK_END), -1);
    EXPECT_EQ(r.error(), EINVAL);
    EXPECT_EQ(r.seek(-1, SEEK_SET), -1);
    // Inside and outside the buffered bytes, both directions.
    std::string data = pattern(40000);
    for (off_t target : {100, 10, 16383, 16384, 39999, 0, 20000, 20001, 19000}) {
        ASSERT_EQ(r.seek(target, SEEK_SET), target);
        char c;
        ASSERT_EQ(r.read(&c, 1), 1);
        EXPECT_EQ(c, data[target]) << target;
        EXPECT_EQ(r.seek(-1, SEEK_CUR), target);
    }

    POSIXIOHandle w((dir / "g").c_str(), "w");
    std::string hundred(100, 'h');
    ASSERT_EQ(w.write(hundred.data(), 100), 100);
    ASSERT_EQ(w.flush(), 0);
    ASSERT_EQ(w.write(hundred.data(), 10), 10);
    EXPECT_EQ(w.seek(0, SEEK_CUR), 110);
    EXPECT_EQ(w.seek(0, SEEK_SET), -1);
    EXPECT_EQ(w.error(), EBADF);
    EXPECT_EQ(w.close(), -1);  // an error was recorded during the handle's life
    EXPECT_EQ(fs::file_size(dir / "g"), 110u);
}

TEST(POSIXIOHandleSeek, PipeCanOnlyTell) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    POSIXIOHandle r(fds[0], false);
    ASSERT_EQ(::write(fds[1], "hello", 5), 5);
    ::close(fds[1]);
    EXPECT_EQ(r.size(), -1);
    char buf[8];
    EXPECT_EQ(r.read(buf, 8), 5);
    EXPECT_EQ(r.seek(0, SEEK_CUR), 5);
    EXPECT_EQ(r.seek(0, SEEK_SET), -1);
    EXPECT_EQ(r.error(), EBADF);
}

TEST(POSIXIOHandleMisuse, WrongDirectionAndClosed) {
    TempDir dir;
    writeFile(dir / "f", "abc");
    POSIXIOHandle r((dir / "f").c_str(), "r");
    EXPECT_EQ(r.write("x", 1), -1);
    EXPECT_EQ(r.error(), EBADF);
    EXPECT_EQ(r.flush(), -1);
    POSIXIOHandle w((dir / "g").c_str(), "w");
    char c;
    EXPECT_EQ(w.read(&c, 1), -1);
    EXPECT_EQ(w.read_until(&c, 1, '\n'), -1);
    EXPECT_EQ(w.dup(), nullptr);
    EXPECT_EQ(w.error(), EBADF);
    POSIXIOHandle ok((dir / "f").c_str(), "r");
    EXPECT_EQ(ok.close(), 0);
    EXPECT_EQ(ok.read(&c, 1), -1);
    EXPECT_EQ(ok.error(), EBADF);
    EXPECT_EQ(ok.close(), -1);
    POSIXIOHandle missing((dir / "none").c_str(), "r");
    EXPECT_EQ(missing.error(), ENOENT);
    EXPECT_STREQ(missing.strerror(), strerror(ENOENT));
    EXPECT_EQ(missing.close(), -1);
}

TEST(POSIXIOHandleWrite, FailedFinalFlushFailsClose) {
    POSIXIOHandle h("/dev/full", "w");
    ASSERT_EQ(h.error(), 0);
    EXPECT_EQ(h.write("abc", 3), 3);  // buffered only
    EXPECT_EQ(h.close(), -1);
    EXPECT_EQ(h.error(), ENOSPC);
}

TEST(POSIXIOHandleDup, CopiesReadIndependentlyInParallel) {
    TempDir dir;
    std::string data = pattern(1 << 20);
    writeFile(dir / "f", data);
    POSIXIOHandle h((dir / "f").c_str(), "r");
    char first[10];
    ASSERT_EQ(h.read(first, 10), 10);
    std::vector<std::thread> threads;
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        std::unique_ptr<IOHandle> d(h.dup());
        ASSERT_NE(d, nullptr);
        threads.emplace_back([&, t, d = std::move(d)]() {
            bool good = true;
            for (int i = 0; i < 50; ++i) {
                off_t at = (off_t)((t * 7919 + i * 104729) % (data.size() - 5000));
                std::string got(5000, 0);
                good &= d->seek(at, SEEK_SET) == at;
                good &= d->read(got.data(), got.size()) == 5000;
                good &= got == data.substr(at, 5000);
            }
            ok[t] = good && d->close() == 0;
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_TRUE(ok[t]) << t;
    // The shared descriptor and the original position are untouched.
    std::string next(10, 0);
    ASSERT_EQ(h.read(next.data(), 10), 10);
    EXPECT_EQ(next, data.substr(10, 10));
}

namespace {
// A source whose refills fail for good after a given number of good ones.
class FailingSource : public BufferIOHandle {
public:
    FailingSource(int goodFills) : BufferIOHandle(false, 4), good(goodFills) {}
    ~FailingSource() override = default;
    IOHandle* dup() override { return nullptr; }
    IOHandle* open(const char*, const char*) override { return nullptr; }
    int close() override { return errnum ? -1 : 0; }
    off_t seek(off_t, int) override { return -1; }
    int flush() override { return -1; }
    int fill() override {
        if (good == 0) return fail(EIO);
        --good;
        memcpy(buf, "abcd", 4);
        cur = buf;
        avail = 4;
        offset += 4;
        return 0;
    }
    int good;
};
}  // namespace

TEST(BufferIOHandleRead, FailureAfterCopyingKeepsTheBytes) {
    FailingSource src(2);
    char out[20];
    EXPECT_EQ(src.read(out, 20), 8);
    EXPECT_EQ(std::string(out, 8), "abcdabcd");
    EXPECT_EQ(src.read(out, 20), -1);  // the failure itself is reported by the next call
    EXPECT_EQ(src.error(), EIO);
    FailingSource lines(1);
    EXPECT_EQ(lines.read_until(out, 20, '\n'), 4);
    EXPECT_EQ(lines.read_until(out, 20, '\n'), -1);
    EXPECT_EQ(lines.error(), EIO);
}

TEST(IOHandleCopy, DefaultCopyMovesARange) {
    TempDir dir;
    std::string data = pattern(10000);
    writeFile(dir / "f", data);
    POSIXIOHandle src((dir / "f").c_str(), "r");
    {
        POSIXIOHandle dst((dir / "g").c_str(), "w");
        EXPECT_EQ(dst.copy(&src, 1234, 8765, nullptr), 0);
        EXPECT_EQ(dst.copy(&src, 9000, 20000, nullptr), 0);  // stops at the end of the source
        EXPECT_EQ(dst.close(), 0);
    }
    EXPECT_EQ(readFile(dir / "g"), data.substr(1234, 8765 - 1234) + data.substr(9000));
    POSIXIOHandle full("/dev/full", "w");
    std::string big(70000, 'x');
    writeFile(dir / "big", big);
    POSIXIOHandle bigsrc((dir / "big").c_str(), "r");
    EXPECT_EQ(full.copy(&bigsrc, 0, 70000, nullptr), -3);
}
