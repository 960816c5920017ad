#include "readdata/io/gzip_handle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "readdata/io/bgzf_handle.h"

#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string text(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) s += "line " + std::to_string(rng() % 100000) + " of some text\n";
    s.resize(n);
    return s;
}

std::unique_ptr<GzipHandle> openReader(const std::string& path) {
    IOHandle* inner = IOHandle::create(path.c_str(), "r");
    EXPECT_NE(inner, nullptr);
    return std::make_unique<GzipHandle>(inner, -1);
}

// Everything the reader gives, and the result of the last read (0 at a clean end, -1 on error).
std::pair<std::string, ssize_t> readAll(IOHandle& h) {
    std::string out;
    char buf[5000];
    for (;;) {
        ssize_t k = h.read(buf, sizeof buf);
        if (k <= 0) return {out, k};
        out.append(buf, k);
    }
}

}  // namespace

TEST(GzipHandleRead, MembersAndFilesOfStandardTools) {
    TempDir dir;
    std::string a = text(100000, 1), b = text(300000, 2);
    writeFile(dir / "a", a);
    writeFile(dir / "b", b);
    ASSERT_EQ(sh("gzip -c " + (dir / "a") + " > " + (dir / "ab.gz") + " && gzip -9 -c " + (dir / "b") + " >> " +
                 (dir / "ab.gz")),
              0);
    ASSERT_EQ(sh("bgzip -c " + (dir / "b") + " > " + (dir / "b.bgz")), 0);
    writeFile(dir / "empty", "");
    struct Case {
        const char* file;
        std::string want;
    } cases[] = {{"ab.gz", a + b}, {"b.bgz", b}, {"empty", ""}};
    for (auto& c : cases) {
        auto r = openReader(dir / c.file);
        auto [got, last] = readAll(*r);
        EXPECT_EQ(last, 0) << c.file;
        EXPECT_TRUE(got == c.want) << c.file;
        EXPECT_EQ(r->close(), 0) << c.file;
    }
}

TEST(GzipHandleRead, DamageIsAnError) {
    TempDir dir;
    std::string a = text(200000, 3);
    writeFile(dir / "a", a);
    ASSERT_EQ(sh("gzip -c " + (dir / "a") + " > " + (dir / "a.gz")), 0);
    std::string gz = readFile(dir / "a.gz");
    struct Case {
        const char* what;
        std::string file;
        bool prefixRight;  // a damaged member's checksum is known only at its end
    } cases[] = {
        {"garbage after a member", gz + "not gzip at all", true},
        {"cut inside the member", gz.substr(0, gz.size() / 2), true},
        {"cut inside the trailer", gz.substr(0, gz.size() - 3), true},
        {"flipped byte",
         [&] {
             std::string f = gz;
             f[f.size() / 3] ^= 0x10;
             return f;
         }(),
         false},
    };
    for (auto& c : cases) {
        writeFile(dir / "bad.gz", c.file);
        auto r = openReader(dir / "bad.gz");
        auto [got, last] = readAll(*r);
        EXPECT_EQ(last, -1) << c.what;
        EXPECT_EQ(r->error(), EIO) << c.what;
        char more[10];
        EXPECT_EQ(r->read(more, sizeof more), -1) << c.what << ": the failure stays";
        if (c.prefixRight) {
            EXPECT_TRUE(got == a.substr(0, got.size())) << c.what;
        }
        EXPECT_EQ(r->close(), -1) << c.what;
    }
}

TEST(GzipHandleWrite, OneMemberThatToolsRead) {
    TempDir dir;
    struct Case {
        std::string data;
        int level;
    } cases[] = {{"0123456789", -1}, {"", -1}, {text(1000000, 4), 6}, {text(300000, 5), 0}, {text(70000, 6), 9}};
    for (auto& c : cases) {
        {
            GzipHandle w(IOHandle::create((dir / "o.gz").c_str(), "w"), c.level);
            ASSERT_EQ(w.error(), 0);
            for (size_t pos = 0; pos < c.data.size(); pos += 7777) {
                size_t n = std::min<size_t>(7777, c.data.size() - pos);
                ASSERT_EQ(w.write(c.data.data() + pos, n), (ssize_t)n);
            }
            ASSERT_EQ(w.close(), 0);
            ASSERT_EQ(w.close(), 0);  // a second close adds nothing
        }
        EXPECT_EQ(sh("gzip -t " + (dir / "o.gz")), 0) << c.level;
        EXPECT_EQ(sh("gzip -dc " + (dir / "o.gz") + " > " + (dir / "o")), 0);
        EXPECT_TRUE(readFile(dir / "o") == c.data) << c.level;
        auto r = openReader(dir / "o.gz");
        EXPECT_TRUE(readAll(*r).first == c.data);
    }
}

TEST(GzipHandleLines, ReadUntilAcrossRefills) {
    TempDir dir;
    std::string a = text(100000, 7);
    writeFile(dir / "a", a);
    ASSERT_EQ(sh("gzip -c " + (dir / "a") + " > " + (dir / "a.gz")), 0);
    auto r = openReader(dir / "a.gz");
    std::string got;
    char line[1000];
    ssize_t k;
    while ((k = r->read_until(line, sizeof line, '\n')) > 0) {
        EXPECT_TRUE(line[k - 1] == '\n' || got.size() + k == a.size());
        got.append(line, k);
    }
    EXPECT_EQ(k, 0);
    EXPECT_TRUE(got == a);
}

TEST(GzipHandleMisuse, RefusedOperations) {
    TempDir dir;
    writeFile(dir / "e", "");
    auto r = openReader(dir / "e");
    EXPECT_EQ(r->seek(0, SEEK_CUR), -1);
    EXPECT_EQ(r->error(), EINVAL);
    EXPECT_EQ(r->dup(), nullptr);
    EXPECT_EQ(r->write("x", 1), -1);
    EXPECT_EQ(r->error(), EBADF);
    EXPECT_EQ(r->size(), 0);
    GzipHandle none(nullptr, -1);
    char c;
    EXPECT_EQ(none.read(&c, 1), -1);
    EXPECT_EQ(none.error(), EBADF);
    EXPECT_EQ(none.size(), -1);
    GzipHandle none2(nullptr, -1);
    EXPECT_EQ(none2.close(), 0);
}

TEST(GzipHandleOpen, OpensASiblingWithTheModeLevel) {
    TempDir dir;
    GzipHandle base(IOHandle::create((dir / "base.gz").c_str(), "w"), -1);
    std::unique_ptr<IOHandle> other(base.open((dir / "other.gz").c_str(), "w1"));
    ASSERT_NE(other, nullptr);
    EXPECT_NE(dynamic_cast<GzipHandle*>(other.get()), nullptr);
    EXPECT_EQ(other->printf("%s\n", "hello"), 6);
    EXPECT_EQ(other->close(), 0);
    EXPECT_EQ(base.close(), 0);
    EXPECT_EQ(sh("test \"$(gzip -dc " + (dir / "other.gz") + ")\" = hello"), 0);
}
