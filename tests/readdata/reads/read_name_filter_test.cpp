/*
 * Tests sets of read names, held in memory or in an LMDB file, and the filter that looks reads up
 * in them. Options given to parse() fill the sets; filter() then returns null for a dropped read,
 * the same pointer for a kept one, or a new read when mark_dup is set and the read would have been
 * dropped.
 */
#include "readdata/reads/read_name_filter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "readdata/reads/read.h"
#include "readdata/reads/string_mdb_set.h"
#include "support/test_files.h"

namespace {

// The directory is created on first use and shared by the tests in this process, so file names
// must not clash between them.
std::string tempFile(const std::string& name) {
    static testsupport::TempDir dir("rnf");
    return dir / name;
}

struct NamedRead {
    bam1_t* rec = bam_init1();
    std::unique_ptr<BAMRead> read;
    explicit NamedRead(const char* name, int flag = 0) {
        uint32_t cig = 5u << 4;
        EXPECT_EQ(0, bam_set_record(rec, name, (int)strlen(name), flag, 0, 10, 15, 30, 1, &cig, -1, -1, 0, 5, "ACGTA",
                                    nullptr, 0, nullptr));
        read = std::make_unique<BAMRead>(rec, nullptr, false, 2);
    }
    ~NamedRead() { bam_destroy1(rec); }
};

TEST(StringHashSet, LoadsNamesAndKeepsOneCopy) {
    // Blanks around a name are trimmed and the comment line is skipped, but the empty line counts
    // as an empty name. That makes three entries: read1, the empty name and read2.
    const std::string f = tempFile("names.txt");
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // load() reads it.
    std::ofstream(f) << "# comment\n  read1 \t\n\nread2\n";
    StringHashSet s;
    ASSERT_TRUE(s.load(f));
    EXPECT_TRUE(s.contains("read1"));
    EXPECT_TRUE(s.contains(""));
    EXPECT_TRUE(s.contains("read2"));
    EXPECT_FALSE(s.contains("# comment"));
    EXPECT_EQ(3u, s.size());
    s.insert("read1");
    EXPECT_EQ(3u, s.size());
    // A name longer than an arena block still fits.
    const std::string big(2 << 20, 'x');
    s.insert(big.c_str());
    EXPECT_TRUE(s.contains(big.c_str()));
    EXPECT_FALSE(s.load(tempFile("missing.txt")));
}

TEST(ReadNameFilter, IncludeExcludeAndMark) {
    NamedRead r1("r1"), r2("r2");
    {
        ReadNameFilter f;
        ASSERT_TRUE(f.parse("include=false,read_name=r1"));
        EXPECT_EQ(nullptr, f.filter(r1.read.get()));
        EXPECT_EQ(r2.read.get(), f.filter(r2.read.get()));
    }
    {
        ReadNameFilter f;
        ASSERT_TRUE(f.parse("include=false,read_name=r1,mark_dup=1"));
        // The marked read is a separate object that the caller owns, hence the unique_ptr; r1
        // keeps its own read.
        std::unique_ptr<Read> marked(f.filter(r1.read.get()));
        ASSERT_NE(nullptr, marked);
        ASSERT_NE(r1.read.get(), marked.get());
        EXPECT_EQ(0x400, marked->flag & 0x400);
        EXPECT_STREQ("r1", marked->name);
    }
    {
        ReadNameFilter f;
        // Names are separated by a bar, and without an include option the listed reads are the
        // ones kept.
        ASSERT_TRUE(f.parse("read_name=r2|r3"));
        EXPECT_EQ(nullptr, f.filter(r1.read.get()));
        EXPECT_EQ(r2.read.get(), f.filter(r2.read.get()));
    }
    testing::internal::CaptureStderr();
    ReadNameFilter bad;
    EXPECT_FALSE(bad.parse("include=maybe,read_name=r1"));
    ReadNameFilter bad2;
    EXPECT_FALSE(bad2.parse(("read_name_file=" + tempFile("none.txt")).c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Error: ReadNameFilter: Invalid include value maybe\n")) << err;
    EXPECT_NE(std::string::npos, err.find("Failed to open file")) << err;
}

TEST(ReadNameFilter, LmdbNameSets) {
    const std::string db = tempFile("names.db");
    {
        // The inner scope closes the writer before the filter opens the same database.
        StringMdbSet w;
        w.open(db, "w");
        w.insert("r1");
        w.insert("r7");
        EXPECT_EQ(2u, w.size());
    }
    const std::string txt = tempFile("more.txt");
    std::ofstream(txt) << "r2\n";
    ReadNameFilter f;
    ASSERT_TRUE(f.parse(("read_name_file=" + txt + "|" + db).c_str()));
    ASSERT_EQ(2u, f.includeSets.size());
    EXPECT_NE(nullptr, dynamic_cast<StringMdbSet*>(f.includeSets[1].get()));
    // A match in one set is enough: r1 is only in the database, r2 only in the text file, and r3
    // in neither.
    NamedRead r1("r1"), r2("r2"), r3("r3");
    EXPECT_NE(nullptr, f.filter(r1.read.get()));
    EXPECT_NE(nullptr, f.filter(r2.read.get()));
    EXPECT_EQ(nullptr, f.filter(r3.read.get()));

    testing::internal::CaptureStderr();
    ReadNameFilter missing;
    // A missing database throws, unlike a missing text file, for which parse() returns false.
    EXPECT_THROW(missing.parse(("read_name_file=" + tempFile("absent.db")).c_str()), std::runtime_error);
    testing::internal::GetCapturedStderr();
}

}  // namespace
