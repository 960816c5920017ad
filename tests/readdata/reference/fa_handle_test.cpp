/*
 * Checks FAHandle, which fetches ranges of a FASTA file by name through its index, against
 * samtools and against small files written for each case. Positions are zero-based with an
 * exclusive end. Fetches mostly go through fetchString, which turns a negative result into a
 * marker text, and failing opens through openError, which gathers both the exception and the
 * printed message. Many expectations pin stderr exactly, so a capture must start before the call
 * that prints and be collected before the next one starts. The samtools comparison needs that
 * program on the path.
 */
#include "readdata/reference/fa_handle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.h"

namespace {

using testsupport::writeTemp;

const std::string kData = MORVATEL_TEST_DATA;

// The buffer is sized before the fetch, and a reversed or empty range gets zero bytes because e -
// s would wrap around. The result is then cut to the count returned, which is smaller when the
// range runs past the contig's end. "<fail>" cannot be mistaken for bases.
std::string fetchString(FAHandle& fa, const char* contig, Locus s, Locus e) {
    std::string out(e > s ? e - s : 0, '\0');
    int n = fa.fetch(contig, s, e, out.data());
    if (n < 0) return "<fail>";
    out.resize(n);
    return out;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c -= 32;
    return s;
}

// Runs samtools faidx once for all regions and returns each region's sequence (without line ends).
std::vector<std::string> samtoolsFaidx(const std::string& fasta, const std::vector<std::string>& regions) {
    // All regions go into one command, so samtools starts once per fixture. The single quotes keep
    // the shell from touching paths and names, which must not contain a single quote themselves.
    std::string cmd = "samtools faidx '" + fasta + "'";
    for (const auto& r : regions) cmd += " '" + r + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen");
    std::vector<std::string> out;
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) {
        // A header line opens a new entry and other lines extend the last one, so entry i belongs
        // to region i even when a sequence wraps over several lines.
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!line.empty() && line[0] == '>')
            out.emplace_back();
        else if (!out.empty())
            out.back() += line;
    }
    // pclose waits for samtools and gives its exit status, so a failed run shows up here and not
    // only as missing sequences.
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

class FetchMatchesSamtools : public ::testing::TestWithParam<const char*> {};

TEST_P(FetchMatchesSamtools, EveryRegion) {
    const std::string fasta = kData + "/" + GetParam();
    FAHandle fa(fasta.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> pos;
    ASSERT_EQ(fa.getContigs(contigs, pos), 5);

    std::vector<std::string> regions;
    std::vector<Interval> ivs;
    // The fixed seed makes each run test the same ranges.
    std::mt19937 rng(7);
    for (const Contig& c : contigs) {
        std::vector<std::pair<Locus, Locus>> ranges = {{0, c.length}, {0, 1}, {c.length - 1, c.length}};
        for (Locus w : {6u, 7u, 8u, 12u, 13u, 14u, 59u, 60u, 61u})
            if (w < c.length) ranges.push_back({w, c.length}), ranges.push_back({0, w});
        for (int i = 0; i < 40; ++i) {
            Locus a = rng() % c.length, b = rng() % c.length;
            // After the swap a <= b < length, so a to b + 1 is never empty and never passes the
            // contig's end.
            if (a > b) std::swap(a, b);
            ranges.push_back({a, b + 1});
        }
        for (auto [s, e] : ranges) {
            // samtools counts from 1 and includes the end, so only the start is shifted: 0 to 1 is
            // written as 1-1.
            regions.push_back(std::string(c.name) + ":" + std::to_string(s + 1) + "-" + std::to_string(e));
            ivs.push_back({c.name, s, e});
        }
    }
    std::vector<std::string> expected = samtoolsFaidx(fasta, regions);
    ASSERT_EQ(expected.size(), regions.size());
    bool sawLower = false;
    for (size_t i = 0; i < ivs.size(); ++i) {
        // samtools keeps lower case while fetch returns upper case. Without a lower-case base in
        // the fixture the comparison would not exercise that conversion, hence the check after the
        // loop.
        sawLower |= expected[i] != upper(expected[i]);
        EXPECT_EQ(fetchString(fa, ivs[i].contig, ivs[i].start, ivs[i].end), upper(expected[i])) << regions[i];
    }
    EXPECT_TRUE(sawLower) << "the fixture should hold soft-masked bases";

    // Adjacent fetches continue from where the stream stands.
    for (const Contig& c : contigs) {
        std::string whole = fetchString(fa, c.name, 0, c.length), pieces;
        // Pieces of five bases, the last one cut at the contig's length, have to join up to the
        // same text as one whole fetch.
        for (Locus s = 0; s < c.length; s += 5) pieces += fetchString(fa, c.name, s, std::min(s + 5, c.length));
        EXPECT_EQ(pieces, whole) << c.name;
    }
}

// The same regions run on both fixtures, and each of them must hold five contigs.
INSTANTIATE_TEST_SUITE_P(Fixtures, FetchMatchesSamtools, ::testing::Values("ref.fa", "ref_crlf.fa"));

TEST(FAHandle, RangeEdges) {
    FAHandle fa((kData + "/ref.fa").c_str());
    // chrA has 250 bases, as the first calls show: 240 onwards yields 10 and 250 onwards yields 0.
    // An end beyond the contig is clamped, and an empty or reversed range is 0 rather than an
    // error.
    char buf[300];
    EXPECT_EQ(fa.fetch("chrA", 240, 1000, buf), 10);
    EXPECT_EQ(fa.fetch("chrA", 240, LOCUS_END, buf), 10);
    EXPECT_EQ(fa.fetch("chrA", 250, 260, buf), 0);
    EXPECT_EQ(fa.fetch("chrA", 5000, 6000, buf), 0);
    EXPECT_EQ(fa.fetch("chrA", 10, 10, buf), 0);
    EXPECT_EQ(fa.fetch("chrA", 20, 10, buf), 0);
    ::testing::internal::CaptureStderr();
    // An unknown name is reported by -1 alone; nothing may be printed, unlike for a truncated
    // contig.
    EXPECT_EQ(fa.fetch("chrZ", 0, 10, buf), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(FAHandle, CopiesShareTheIndexAndReadIndependently) {
    FAHandle owner((kData + "/ref.fa").c_str());
    std::string whole = fetchString(owner, "chrB", 0, 1000);
    {
        // The copies live only in this block, so the last fetch of the test shows that the owner
        // still works after they are gone.
        FAHandle a(owner), b(owner);
        EXPECT_TRUE(a.copy());
        EXPECT_FALSE(owner.copy());
        // The same address proves that the index is shared and not rebuilt for a copy.
        EXPECT_EQ(&a.getIndex(), &owner.getIndex());
        // Interleaved reads of different places must not move each other's position.
        for (Locus s = 0; s < 1000; s += 50) {
            EXPECT_EQ(fetchString(a, "chrB", s, s + 50), whole.substr(s, 50));
            // While a walks up from 0, b walks down from 950, so a shared stream position would
            // give wrong bases at once.
            EXPECT_EQ(fetchString(b, "chrB", 950 - s, 1000 - s), whole.substr(950 - s, 50));
            EXPECT_EQ(fetchString(owner, "chrA", 0, 7), fetchString(a, "chrA", 0, 7));
        }
        std::vector<std::thread> threads;
        // One counter per thread, so the threads write to separate elements and need no lock.
        std::vector<int> bad(4, 0);
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                // Each thread makes its own copy, which also tests copying the owner from several
                // threads at the same time.
                FAHandle mine(owner);
                for (int i = 0; i < 200; ++i) {
                    // Starts stay below 900, so the 100 bases always fit in the 1000 compared.
                    Locus s = (i * 37 + t * 11) % 900;
                    if (fetchString(mine, "chrB", s, s + 100) != whole.substr(s, 100)) ++bad[t];
                }
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(bad, std::vector<int>(4, 0));
    }
    EXPECT_EQ(fetchString(owner, "chrB", 0, 1000), whole);
}

TEST(FAHandle, GetContigsAppendsOnlyNewNames) {
    FAHandle fa((kData + "/ref.fa").c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> pos;
    EXPECT_EQ(fa.getContigs(contigs, pos), 5);
    ASSERT_EQ(contigs.size(), 5u);
    EXPECT_STREQ(contigs[3].name, "chrD");
    EXPECT_EQ(contigs[3].length, 333u);
    EXPECT_EQ(contigs[3].start, 0u);
    EXPECT_EQ(pos["chrD"], 3);
    // The second call still returns 5, the number of contigs in the file and not the number added,
    // while the vector stays as it was.
    EXPECT_EQ(fa.getContigs(contigs, pos), 5);
    EXPECT_EQ(contigs.size(), 5u);
}

// Only letters change case; the other bytes of a line pass through unchanged.
TEST(FAHandle, UpperCasingKeepsNonLetters) {
    // The brackets matter here: clearing the case bit of every byte would turn { into [ and * into
    // a line feed, so only a to z may change.
    std::string seq = "acgtn*-.AC[]{}^@~xyz09";
    // The index is written by hand: the bases start at byte 3, after ">m" and its line end, and a
    // line is one byte wider than its bases.
    std::string fa = writeTemp("marks.fa", ">m\n" + seq + "\n");
    writeTemp("marks.fa.fai", "m\t" + std::to_string(seq.size()) + "\t3\t" + std::to_string(seq.size()) + "\t" +
                                  std::to_string(seq.size() + 1) + "\n");
    FAHandle h(fa.c_str());
    EXPECT_EQ(fetchString(h, "m", 0, seq.size()), "ACGTN*-.AC[]{}^@~XYZ09");
}

TEST(FAHandle, LinesBeforeTheFirstSequence) {
    std::string comment1023(1022, 'c');
    // With its semicolon and line end the long comment takes 1 + 11251 + 1 = 11253 bytes, which is
    // exactly 11 pieces of 1023.
    std::string ok = "\n\r\n;short comment\n;" + std::string(1023 * 11 - 2, 'x') + "\n\n>s\nACGT\n";
    std::string fa = writeTemp("pre.fa", ok);
    // The first base follows the three bytes of ">s" and its line end. The offset is counted from
    // the start of the file, so the lines before the header are included.
    size_t off = ok.find(">s\n") + 3;
    writeTemp("pre.fa.fai", "s\t4\t" + std::to_string(off) + "\t4\t5\n");
    FAHandle h(fa.c_str());
    EXPECT_EQ(fetchString(h, "s", 0, 4), "ACGT");

    // One piece more than a comment may span.
    std::string tooLong = "\n;" + std::string(1023 * 11, 'x') + "\n>s\nACGT\n";
    std::string fa2 = writeTemp("long.fa", tooLong);
    writeTemp("long.fa.fai", "s\t4\t0\t4\t5\n");
    ::testing::internal::CaptureStderr();
    try {
        FAHandle bad(fa2.c_str());
        ADD_FAILURE() << "too long a comment was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Error: Invalid input file");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error: FASTA: Comment too long at line 2 in " + fa2 + "\n");

    std::string fa3 = writeTemp("junk.fa", "\n\nACGT\n>s\nACGT\n");
    writeTemp("junk.fa.fai", "s\t4\t0\t4\t5\n");
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(FAHandle bad(fa3.c_str()), std::invalid_argument);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error: FASTA: Invalid header at line 3 in " + fa3 + "\n");

    // No sequence at all: opens with whatever its index lists.
    std::string fa4 = writeTemp("none.fa", "\n;nothing here\n");
    writeTemp("none.fa.fai", "");
    FAHandle empty(fa4.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> pos;
    EXPECT_EQ(empty.getContigs(contigs, pos), 0);
}

// Returns the exception's text, or an empty string if the file opens, and hands the printed text
// to err when given. Only std::invalid_argument is caught; another type would fail the calling
// test.
std::string openError(const std::string& path, std::string* err = nullptr) {
    ::testing::internal::CaptureStderr();
    std::string what;
    try {
        FAHandle h(path.c_str());
    } catch (const std::invalid_argument& e) {
        what = e.what();
    }
    std::string printed = ::testing::internal::GetCapturedStderr();
    if (err) *err = printed;
    return what;
}

TEST(FAHandle, IndexLookupOrderAndErrors) {
    std::string body = ">s\nACGT\n";
    // Only ref.fai beside ref.fa: found through the replaced extension.
    std::string fa = writeTemp("alt.fa", body);
    // The later part of this test writes alt.fa.fai, which would be preferred to alt.fai and hide
    // the lookup tested here.
    std::remove((fa + ".fai").c_str());  // left by an earlier repeat of this test
    writeTemp("alt.fai", "s\t4\t3\t4\t5\n");
    {
        FAHandle h(fa.c_str());
        EXPECT_EQ(fetchString(h, "s", 1, 3), "CG");
    }
    // Both present: "<fasta>.fai" wins.
    writeTemp("alt.fa.fai", "t\t4\t3\t4\t5\n");
    {
        FAHandle h(fa.c_str());
        EXPECT_EQ(fetchString(h, "t", 1, 3), "CG");
        // The entry s stands only in alt.fai, so this failure shows that the two indexes are not
        // merged.
        EXPECT_EQ(fetchString(h, "s", 1, 3), "<fail>");
    }
    std::string missing = writeTemp("noindex.fa", body);
    EXPECT_EQ(openError(missing), "Error: Failed to find FASTA index file for " + missing + "\n");
    // A name without a dot has no extension to replace, and the failure must read the same as for
    // a missing index.
    std::string nodot = writeTemp("nodot", body);
    EXPECT_EQ(openError(nodot), "Error: Failed to find FASTA index file for " + nodot + "\n");
    // An index named as the FASTA fails at its first line.
    std::string err;
    std::string idx = kData + "/ref.fa.fai";
    EXPECT_EQ(openError(idx, &err), "Error: Invalid input file");
    EXPECT_EQ(err, "Error: FASTA: Invalid header at line 1 in " + idx + "\n");
    // An empty file has no first line that could be refused as a header, so it is turned down by
    // its .fai name instead.
    std::string emptyFai = writeTemp("empty.fai", "");
    EXPECT_EQ(openError(emptyFai), "Error: FASTA input " + emptyFai + " is an index file\n");
    std::string absent = testsupport::sharedTempDir() + "/absent.fa";
    EXPECT_EQ(openError(absent), "Error: Failed to open FASTA file " + absent + ": No such file or directory\n");
}

TEST(FAHandle, MalformedAndDuplicateIndexLines) {
    // The bad lines cover a repeated name, no tabs, a missing fifth field, a non-number, a
    // negative length and a number too long for 64 bits. The last counts as malformed, not as a
    // contig that is too long.
    struct Case {
        const char* fai;
        const char* message;
    } cases[] = {
        {"s\t4\t3\t4\t5\ns\t4\t3\t4\t5\n", "Error: FASTA: Duplicate index entry at line 2\n"},
        {"s\t4\t3\t4\t5\nno tab here\n", "Error: FASTA: Malformed index entry at line 2\n"},
        {"s\t4\t3\t4\n", "Error: FASTA: Malformed index entry at line 1\n"},
        {"s\t4\t3\tx\t5\n", "Error: FASTA: Malformed index entry at line 1\n"},
        {"s\t-4\t3\t4\t5\n", "Error: FASTA: Malformed index entry at line 1\n"},
        {"s\t99999999999999999999999\t3\t4\t5\n", "Error: FASTA: Malformed index entry at line 1\n"},
    };
    int i = 0;
    for (const auto& c : cases) {
        // Each case gets its own file name, so no index of an earlier case is picked up.
        std::string name = "bad" + std::to_string(i++) + ".fa";
        std::string fa = writeTemp(name, ">s\nACGT\n");
        writeTemp(name + ".fai", c.fai);
        std::string err;
        EXPECT_EQ(openError(fa, &err), "Error: Invalid input file " + fa + ".fai") << c.fai;
        EXPECT_EQ(err, c.message) << c.fai;
    }
    // A well-formed length past what positions hold names the contig, its length and the limit;
    // the longest length supported is taken.
    const std::string longFa = writeTemp("long.fa", ">s\nACGT\n>t\nACGT\n");
    const std::string longFai = writeTemp("long.fa.fai", "s\t4294967295\t3\t4\t5\nt\t10249250621\t11\t4\t5\n");
    std::string longErr;
    EXPECT_EQ(openError(longFa, &longErr), "Error: Invalid input file " + longFai);
    EXPECT_EQ(longErr, "Error: FASTA index " + longFai +
                           ", line 2: contig t has 10249250621 bases, more than 4294967295, the longest contig "
                           "supported\n");
    // A name is cut at its first blank or control character; extra fields are ignored.
    std::string fa = writeTemp("cut.fa", ">s\nACGT\n");
    writeTemp("cut.fa.fai", "s extra\t4\t3\t4\t5\tmore\n");
    FAHandle h(fa.c_str());
    EXPECT_EQ(fetchString(h, "s", 0, 4), "ACGT");
}

TEST(FAHandle, TruncatedContigAndBadGeometryFailButKeepTheHandleUsable) {
    std::string fa = writeTemp("trunc.fa", ">a\nACGTACGT\nAC\n>b\nAC");
    // The entry b claims 10 bases where the file ends after 2, and z gives lines of no bases and
    // no width. Opening accepts both; the faults show only when those contigs are fetched.
    writeTemp("trunc.fa.fai", "a\t10\t3\t8\t9\nb\t10\t18\t8\t9\nz\t10\t3\t0\t0\n");
    FAHandle h(fa.c_str());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(fetchString(h, "b", 0, 10), "<fail>");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error: Truncated contig b in FASTA file " + fa + "\n");
    // Follows a fetch that ran off the end of the file, so the handle must have recovered. Base 6
    // is at byte 3 + 6 = 9; the read takes GT, passes the line end and goes on with AC.
    EXPECT_EQ(fetchString(h, "a", 6, 10), "GTAC");
    // The same entry still serves the bases that are present: only a range reaching past the
    // file's end fails.
    EXPECT_EQ(fetchString(h, "b", 0, 2), "AC");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(fetchString(h, "z", 0, 4), "<fail>");
    // Some message has to be printed, but its wording is left open.
    EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
