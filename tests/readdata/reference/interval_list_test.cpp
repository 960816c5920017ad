// concurrency tests: IntervalListConcurrency.*
#include "readdata/reference/interval_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.h"

namespace {

using testsupport::writeTemp;

// "contig:start-end/name/strand" per interval, 0-based half-open, in list order.
std::string dump(const IntervalList& l) {
    // contigIndex maps a contig name to its position in intervals; this inverts it so that the
    // loop below can look up the name by position. Positions must lie below contigIndex.size(), or
    // the write runs past the vector.
    std::vector<std::string> names(l.contigIndex.size());
    for (const auto& [n, p] : l.contigIndex) names[p] = n;
    std::string out;
    for (size_t p = 0; p < l.intervals.size(); ++p)
        for (const auto& iv : l.intervals[p]) {
            // The text is compared first, as std::string. The check after it compares two const
            // char* values, which EXPECT_EQ does by address, so an equal string stored elsewhere
            // would fail it.
            EXPECT_EQ(std::string(iv.contig), names[p]);
            EXPECT_EQ(iv.contig, l.contigIndex.find(names[p])->first.c_str()) << "contig must point to the map key";
            if (!out.empty()) out += ' ';
            out += std::string(iv.contig) + ":" + std::to_string(iv.start) + "-" + std::to_string(iv.end);
            if (!iv.name.empty()) out += "/" + iv.name;
            // Only a set strand leaves a mark, so plus-strand intervals and those from sources
            // without a strand print the same.
            if (iv.strand) out += "/-";
        }
    return out;
}

// Outcome of one load: its return value together with what it printed to stderr meanwhile.
struct Loaded {
    bool ok;
    std::string err;
};

// Writes content to a temporary file and loads that into l. The caller must not have a stderr
// capture open, because gtest allows only one at a time.
Loaded loadText(IntervalList& l, const std::string& name, const std::string& content) {
    std::string p = writeTemp(name, content);
    ::testing::internal::CaptureStderr();
    // The load has to finish before the capture is read in the return statement, otherwise its
    // messages would be missing from err.
    bool ok = l.load(p.c_str());
    return {ok, ::testing::internal::GetCapturedStderr()};
}

// Text is 1-based with an inclusive end, so chr1:100-200 is stored as 99-200 and chr1:5 as 4-5. A
// bare contig covers 0 to LOCUS_END. Empty pieces between commas are skipped, and a second call
// appends to what is already there.
TEST(IntervalList, AddString) {
    IntervalList l;
    EXPECT_TRUE(l.addString("chr1:100-200,chr2"));
    EXPECT_TRUE(l.addString(",,chr1:5,"));
    // Intervals are grouped by contig, so the chr1 locus of the second call is listed ahead of
    // chr2 from the first call.
    EXPECT_EQ(dump(l), "chr1:99-200 chr1:4-5 chr2:0-4294967295");
    EXPECT_EQ(l.kind, IntervalList::LOCI);
    EXPECT_TRUE(l.path.empty());

    // Digit grouping splits into three loci, two of them contigs that do not exist.
    IntervalList g;
    EXPECT_TRUE(g.addString("chr1:1,000-2,000"));
    // The pieces are "chr1:1", "000-2" and "000"; the last two have no colon and are taken as
    // whole contigs. The order is that of first appearance, since sorting by name would put "000"
    // in front.
    EXPECT_EQ(dump(g), "chr1:0-1 000-2:0-4294967295 000:0-4294967295");

    IntervalList bad;
    std::string text = "chr1:1-10,chr1:0-5,chr2";
    ::testing::internal::CaptureStderr();
    // Position 0 does not exist in 1-based text, so the second locus is refused. Parsing stops
    // there: the first locus stays in the list and chr2 is not reached.
    EXPECT_FALSE(bad.addString(text.c_str()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to parse interval string chr1:0-5\n");
    EXPECT_EQ(text, "chr1:1-10,chr1:0-5,chr2") << "the caller's text is not changed";
    EXPECT_EQ(dump(bad), "chr1:0-10");
}

// A tab after @HD is what makes a file Picard; "@HD VN:1" with a space, or @SQ without @HD, falls
// to BED. One locus line does not settle the matter, as "chr1:1-5" followed by "chr1 0 10" is BED,
// and an @HD line is still found after a line of 2000 characters. An empty file counts as loci.
TEST(IntervalList, DetectKind) {
    struct Case {
        std::string content;
        int kind;
    } cases[] = {
        {"", IntervalList::LOCI},
        {"#c\nchr1:1-10\nchr2\n", IntervalList::LOCI},
        {"#c\n@HD\tVN:1.6\n@SQ\tSN:c\tLN:10\nc\t1\t5\t+\tt\n", IntervalList::PICARD},
        {"@SQ\tSN:c\tLN:10\nc\t1\t5\t+\tt\n", IntervalList::BED},
        {"@HD VN:1\nchr1\t0\t10\n", IntervalList::BED},
        {"track name=x\nchr1\t0\t10\n", IntervalList::BED},
        {"chr1:1-5\nchr1 0 10\n", IntervalList::BED},
        {std::string(2000, 'x') + "\n@HD\tVN:1\n", IntervalList::PICARD},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::string p = writeTemp("kind" + std::to_string(i++), c.content);
        FILE* f = fopen(p.c_str(), "r");
        IntervalList l;
        // Starts from a value that no case expects, so the check below passes only if the
        // detection itself stored a kind.
        l.kind = -1;
        EXPECT_TRUE(l.detectIntervalFileKind(f));
        EXPECT_EQ(l.kind, c.kind) << c.content;
        fclose(f);
    }
}

// Comment and blank lines are skipped, and size counts intervals across all contigs: two on chr1
// and one on chr2 give 3.
TEST(IntervalList, LoadLoci) {
    IntervalList l;
    auto r = loadText(l, "loci.txt", "#comment\nchr1:100-200\n\nchr2\nchr1:5\n");
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(dump(l), "chr1:99-200 chr1:4-5 chr2:0-4294967295");
    EXPECT_EQ(l.size, 3u);
    IntervalList b;
    r = loadText(b, "badloci.txt", "chr1:1-5\nchr1:9-3\n");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "Failed to parse string chr1:9-3 at line 2\nFailed to load intervals from file " +
                         testsupport::sharedTempDir() + "/badloci.txt\n");
}

TEST(IntervalList, LoadBed) {
    IntervalList l;
    // Browser, track, comment and blank lines yield no interval and no message. Columns may be
    // separated by tabs or by runs of spaces, the fourth column becomes the name, and the empty
    // range 100-100 is kept. The end 99999999999 does not fit a Locus and is capped at 4294967295
    // instead of wrapping.
    auto r = loadText(l, "a.bed",
                      "browser position chr1\ntrack name=t\n#c\nchr1\t10\t20\tgeneA\t0\t+\n"
                      "chr2 5  6\n\n   \nchr1\t100\t100\nchr1\t0\t99999999999\n");
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(l.kind, IntervalList::BED);
    EXPECT_EQ(dump(l), "chr1:10-20/geneA chr1:100-100 chr1:0-4294967295 chr2:5-6");
    EXPECT_EQ(l.size, 4u);

    // Decimal only: a leading zero is not octal.
    IntervalList z;
    r = loadText(z, "zero.bed", "c\t010\t020\n");
    EXPECT_TRUE(r.ok) << r.err;
    // Read as octal, the same text would have given 8-16.
    EXPECT_EQ(dump(z), "c:10-20");
}

TEST(IntervalList, BedErrorsAreAllReportedAndNothingIsStoredAfterThem) {
    IntervalList l;
    std::string p = testsupport::sharedTempDir() + "/bad.bed";
    auto r = loadText(l, "bad.bed",
                      "c\t1\t5\n"
                      "c\t\t7\t9\n"
                      "c\tx\t5\n"
                      "c\t9\t8\n"
                      "c\t1\t5\n"
                      "c 1\n"
                      "c\t1\t5x\n");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err,
              "Error: BED: Invalid line \"c\t\t7\t9\" at line 2\n"
              "Error: BED: Invalid locus value x\n"
              "Error: BED: chromStart > chromEnd for line \"c\t9\t8\" at line 4\n"
              "Error: BED: Invalid line \"c 1\" at line 6\n"
              "Error: BED: Invalid locus value 5x\n"
              "Failed to load BED file " +
                  p + "\n");
    EXPECT_EQ(dump(l), "c:1-5");
}

TEST(IntervalList, BedLongNameContinues) {
    IntervalList l;
    // One line has a name of 1500 characters and the other a last column of that length. Neither
    // may be cut short, nor may its rest be taken for a further line, so exactly two intervals
    // must come out.
    std::string name(1500, 'n');
    auto r = loadText(l, "long.bed", "c\t1\t5\t" + name + "\nc\t7\t9\tb\t0\t" + std::string(1500, 's') + "\n");
    EXPECT_TRUE(r.ok) << r.err;
    ASSERT_EQ(l.intervals.size(), 1u);
    ASSERT_EQ(l.intervals[0].size(), 2u);
    EXPECT_EQ(l.intervals[0][0].name, name);
    EXPECT_EQ(l.intervals[0][1].name, "b");
}

const char* kPicardHeader =
    "@HD\tVN:1.6\tSO:coordinate\n"
    "@SQ\tSN:chr1\tLN:1000\tM5:abc\n"
    "@SQ\tSN:chr2\tLN:500\n"
    "@SQ\tSN:chr3\tLN:10\n"
    "@RG\tID:x\n";

TEST(IntervalList, LoadPicard) {
    IntervalList l;
    // Records are 1-based with an inclusive end, so 5 to 1001 is stored as 4-1001. That end
    // exceeds the chr1 length of 1000, which gives a warning but no failure. The line is number 8:
    // five header lines, the chr2 record and the comment come before it. Blanks around a record
    // are trimmed, and 20 to 19 is kept as the empty range 19-19.
    auto r = loadText(l, "a.interval_list",
                      std::string(kPicardHeader) + "chr2\t1\t10\t+\tt1\n#c\n  chr1\t5\t1001\t-\tt2  \nchr2\t20\t19\t+\tempty\n");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.err, "Warning: target out of bound at line 8\n");
    EXPECT_EQ(l.kind, IntervalList::PICARD);
    EXPECT_EQ(dump(l), "chr1:4-1001/t2/- chr2:0-10/t1 chr2:19-19/empty");
    ASSERT_EQ(l.headerContigs.size(), 3u);
    EXPECT_STREQ(l.headerContigs[1].name, "chr2");
    EXPECT_EQ(l.headerContigs[1].length, 500u);
    // Contigs are registered from the header, in header order. That is why chr1 is dumped before
    // chr2 although its record comes later, and why chr3 has a list without any interval.
    EXPECT_EQ(l.intervals.size(), 3u);

    IntervalList h;
    // A header without records is a valid file: the contigs are known and size is 0.
    r = loadText(h, "header_only.interval_list", kPicardHeader);
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(h.headerContigs.size(), 3u);
    EXPECT_EQ(h.intervals.size(), 3u);
    EXPECT_EQ(h.size, 0u);
}

TEST(IntervalList, PicardErrors) {
    struct Case {
        std::string content;
        std::string message;
    } cases[] = {
        {"@HD\tVN:1\n@SQ\tLN:5\n@SQ\tSN:a\n@SQ\tSN:b\tLN:5\n@SQ\tSN:b\tLN:6\n",
         "Missing SN in @SQ header at line 2\nMissing LN in @SQ header at line 3\n"
         "Inconsistent LN in @SQ header at line 5\n"},
        {std::string(kPicardHeader) + "chr1\t1\t5\t+\n", "5 tab separated columns expected, got 4 at line 6\n"},
        {std::string(kPicardHeader) + "chr1\t1\t\t5\t+\tx\t\n", "5 tab separated columns expected, got 6 at line 6\n"},
        {std::string(kPicardHeader) + "chrX\t1\t5\t+\tx\n", "Cannot find contig chrX at line 6\n"},
        {std::string(kPicardHeader) + "chr1\t1\t5\t*\tx\n", "Invalid strand flag * at line 6\n"},
        {std::string(kPicardHeader) + "chr1\t0\t5\t+\tx\n", "Invalid start value 0 at line 6\n"},
        {std::string(kPicardHeader) + "chr1\t1\tfive\t+\tx\n", "Invalid end value five at line 6\n"},
    };
    int i = 0;
    for (const auto& c : cases) {
        IntervalList l;
        // The name goes into the expected message, so it is built here and handed to loadText
        // unchanged.
        std::string name = "bad" + std::to_string(i++) + ".interval_list";
        auto r = loadText(l, name, c.content);
        EXPECT_FALSE(r.ok) << c.content;
        EXPECT_EQ(r.err, c.message + "Failed to load Picard style interval list " + testsupport::sharedTempDir() + "/" + name + "\n");
    }
}

TEST(IntervalList, OpenFailure) {
    IntervalList l;
    std::string p = testsupport::sharedTempDir() + "/absent.bed";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(l.load(p.c_str()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to open file " + p + ": No such file or directory\n");
}

// Builds a list of one contig from (start, end, name) triples.
void fill(IntervalList& l, const std::vector<std::tuple<Locus, Locus, std::string>>& ivs, const char* contig = "c") {
    // Adds the placeholder "c:1" through addString, so that the class itself sets up the contig
    // entry and the contig pointer, then overwrites the values. Names cannot be given in locus
    // text, hence the detour. addString appends, so back() is the interval just added.
    for (auto& [s, e, n] : ivs) {
        std::string text = std::string(contig) + ":1";
        l.addString(text.c_str());
        auto& iv = l.intervals[l.contigIndex.at(contig)].back();
        iv.start = s;
        iv.end = e;
        iv.name = n;
    }
}

// Padding by 100 turns 50-60 into 0-160: the start stops at 0 and the end may not pass LOCUS_END.
// An empty range such as 70-70 is not widened. Merging sorts by position, joins ranges that
// overlap or merely touch, and joins names in sorted order, so "b" at 0 precedes "a" at 10.
TEST(IntervalListOps, Examples) {
    using T = std::vector<std::tuple<Locus, Locus, std::string>>;
    // Splitting an overlap moves both edges to its midpoint: 0-100 and 90-200 meet at (90 + 100) /
    // 2 = 95. Near the top, 4294967285 and 4294967295 must give 4294967290 although their sum
    // exceeds 32 bits. Only adjacent list entries are compared, so 0-100 and 50-150 stay as they
    // are with 300-400 between them.
    struct Case {
        const char* what;
        T input;
        // The operation runs on the filled list and may hold checks of its own, as the negative
        // padding case does for the state between its two steps.
        std::function<void(IntervalList&)> op;
        std::string expected;
    } cases[] = {
        {"pad 100", T{{50, 60, ""}, {70, 70, ""}, {0, LOCUS_END, ""}, {LOCUS_END - 5, LOCUS_END - 1, ""}},
         [](IntervalList& l) { l.pad(100); }, "c:0-160 c:70-70 c:0-4294967295 c:4294967190-4294967295"},
        {"pad -10 then merge", T{{100, 115, ""}, {0, 5, ""}, {200, 300, ""}},
         [](IntervalList& l) {
             // Shrinking can turn a range inside out: 100-115 becomes 110-105, and 0-5 becomes
             // 10-0 because the end stops at 0. pad leaves such ranges in the list.
             l.pad(-10);
             EXPECT_EQ(dump(l), "c:110-105 c:10-0 c:210-290");
             // Merging drops ranges whose start is not below their end, so only 210-290 survives.
             l.sortAndMerge();
         },
         "c:210-290"},
        {"merge names", T{{10, 20, "a"}, {0, 10, "b"}, {15, 30, ""}}, [](IntervalList& l) { l.sortAndMerge(); },
         "c:0-30/b|a"},
        {"merge touching, keep apart", T{{20, 30, "x"}, {0, 10, "y"}, {10, 15, "z"}, {16, 17, ""}},
         [](IntervalList& l) { l.sortAndMerge(); }, "c:0-15/y|z c:16-17 c:20-30/x"},
        {"split overlap", T{{0, 100, ""}, {90, 200, ""}}, [](IntervalList& l) { l.splitOverlaps(); },
         "c:0-95 c:95-200"},
        {"split touching", T{{0, 100, ""}, {100, 200, ""}}, [](IntervalList& l) { l.splitOverlaps(); },
         "c:0-100 c:100-200"},
        {"split only neighbours", T{{0, 100, ""}, {300, 400, ""}, {50, 150, ""}},
         [](IntervalList& l) { l.splitOverlaps(); }, "c:0-100 c:300-400 c:50-150"},
        {"split overlap near the top", T{{0, LOCUS_END, ""}, {LOCUS_END - 10, LOCUS_END, ""}},
         [](IntervalList& l) { l.splitOverlaps(); }, "c:0-4294967290 c:4294967290-4294967295"},
        {"split long named", T{{1000, 1200, "t"}}, [](IntervalList& l) { l.splitLong(100); },
         "c:1000-1100/t_0 c:1100-1200/t_1"},
        {"split long 399", T{{0, 399, ""}, {1000, 1199, "u"}}, [](IntervalList& l) { l.splitLong(100); },
         "c:0-133 c:133-266 c:266-399 c:1000-1199/u"},
        {"split long ten", T{{0, 1000, ""}}, [](IntervalList& l) { l.splitLong(100); },
         "c:0-100 c:100-200 c:200-300 c:300-400 c:400-500 c:500-600 c:600-700 c:700-800 c:800-900 c:900-1000"},
        {"split long by 0 leaves the list", T{{0, 1000, ""}}, [](IntervalList& l) { l.splitLong(0); }, "c:0-1000"},
    };
    // For splitLong the number of pieces is the length divided by the limit, rounded down, so
    // pieces can be longer than the limit: 399 / 100 gives 3 pieces of 133. With 199 / 100 = 1 the
    // interval is left whole and its name gets no _0 suffix.
    for (const auto& c : cases) {
        IntervalList l;
        fill(l, c.input);
        c.op(l);
        EXPECT_EQ(dump(l), c.expected) << c.what;
    }
}

// Padding and merging against an independent computation: mark every covered base of the padded
// intervals and read the runs back.
TEST(IntervalListOps, PadAndMergeMatchBaseCoverage) {
    // A fixed seed repeats the same rounds in each run, so a failure can be reproduced.
    std::mt19937 rng(11);
    for (int round = 0; round < 50; ++round) {
        const int span = 2000;
        // Gives -20 to 39, so shrinking is exercised as well as growing.
        int padding = int(rng() % 60) - 20;
        IntervalList l;
        std::vector<std::tuple<Locus, Locus, std::string>> ivs;
        // The highest end is 1999 + 49 + 39 = 2087, which stays inside the 2200 entries, so
        // marking needs no upper bound check.
        std::vector<bool> covered(span + 200, false);
        for (int i = 0; i < 40; ++i) {
            Locus s = rng() % span, e = s + rng() % 50;
            ivs.push_back({s, e, ""});
            // Empty ranges go into the list but mark no base, because pad does not widen them and
            // the merge drops them.
            if (s >= e) continue;
            // Computed in signed long so that start minus padding can go below 0 before it is
            // clamped. With padding -10 the range 5-10 gives ps 15 and pe 0, and the loop then
            // marks nothing, just as the merge discards the inverted range.
            long ps = std::max<long>(0, long(s) - padding), pe = long(e) + padding;
            for (long b = ps; b < pe; ++b) covered[b] = true;
        }
        fill(l, ivs);
        l.pad(padding);
        l.sortAndMerge();
        std::string expected;
        // A run ends at the first unmarked base. Touching intervals leave no gap and so read back
        // as one run, which matches sortAndMerge joining them.
        for (int b = 0; b < (int)covered.size();) {
            if (!covered[b]) {
                ++b;
                continue;
            }
            int e = b;
            while (e < (int)covered.size() && covered[e]) ++e;
            if (!expected.empty()) expected += ' ';
            expected += "c:" + std::to_string(b) + "-" + std::to_string(e);
            b = e;
        }
        EXPECT_EQ(dump(l), expected) << "padding " << padding;
    }
}

// The same through bedtools, on a BED file: slop -b N | sort | merge.
TEST(IntervalListOps, PadAndMergeMatchBedtools) {
    ASSERT_TRUE(testsupport::toolPresent("bedtools"));
    // pad knows no contig lengths, whereas bedtools slop clips at them. The largest padded end is
    // 39999 + 1 + 399 + 50 = 40449, below both lengths, so that clipping does not come into play.
    std::string genome = writeTemp("g.txt", "c1\t100000\nc2\t50000\n");
    std::mt19937 rng(3);
    std::ostringstream bed;
    for (int i = 0; i < 300; ++i) {
        Locus s = rng() % 40000, e = s + 1 + rng() % 400;
        // Every third interval goes to c2, and the end is at least start + 1, so no empty range
        // enters the comparison.
        bed << (i % 3 ? "c1" : "c2") << '\t' << s << '\t' << e << '\n';
    }
    std::string p = writeTemp("slop.bed", bed.str());
    // bedtools merge needs its input ordered by contig and start, hence the sort in between.
    std::string cmd = "bedtools slop -b 50 -i " + p + " -g " + genome + " | sort -k1,1 -k2,2n | bedtools merge -i -";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_TRUE(pipe);
    std::map<std::string, std::string> expected;
    char buf[256], name[64];
    unsigned s, e;
    while (fgets(buf, sizeof buf, pipe))
        if (sscanf(buf, "%63s %u %u", name, &s, &e) == 3) {
            auto& x = expected[name];
            if (!x.empty()) x += ' ';
            x += std::string(name) + ":" + std::to_string(s) + "-" + std::to_string(e);
        }
    // The shell reports the status of the last command in the pipe, so this covers bedtools merge;
    // a fault further up shows as a difference in the ranges.
    ASSERT_EQ(pclose(pipe), 0);
    IntervalList l;
    ASSERT_TRUE(l.load(p.c_str()));
    l.pad(50);
    l.sortAndMerge();
    std::map<std::string, std::vector<Interval>> byContig;
    l.indexContigs(byContig);
    for (auto& [contig, ivs] : byContig) {
        std::string got;
        for (auto& iv : ivs) {
            // indexContigs has to point the copied intervals at the keys of the map it fills, not
            // at those of the list. The comparison is by address.
            EXPECT_EQ(iv.contig, byContig.find(contig)->first.c_str());
            if (!got.empty()) got += ' ';
            got += contig + ":" + std::to_string(iv.start) + "-" + std::to_string(iv.end);
        }
        EXPECT_EQ(got, expected[contig]) << contig;
    }
    // Looking up expected[contig] creates missing entries, and a contig found only here already
    // fails on the empty text. This check catches contigs that only bedtools returned.
    EXPECT_EQ(byContig.size(), expected.size());
}

TEST(IntervalListOps, IndexContigsAppends) {
    IntervalList l;
    l.addString("b:1-10,a:5-6,b:20-30");
    std::map<std::string, std::vector<Interval>> out;
    // The range already present must stay first: a:5-6 is stored as 4-6 and goes behind 100-200,
    // without sorting.
    out["a"].push_back({"a", 100, 200});
    l.indexContigs(out);
    ASSERT_EQ(out["a"].size(), 2u);
    EXPECT_EQ(out["a"][1].start, 4u);
    ASSERT_EQ(out["b"].size(), 2u);
    EXPECT_EQ(out["b"][1].end, 30u);
}

// Algos open in parallel and each may build the driver's target map: every caller gets the whole
// map, never one another thread is still filling.
TEST(IntervalListConcurrency, TargetMapBuiltByManyThreadsAtOnceIsWholeForEach) {
    // Starts run downwards from 20000 to 1000 within each contig, so building the map has real
    // sorting to do, which widens the time in which threads can meet.
    std::string text;
    for (int c = 0; c < 200; ++c)
        for (int t = 0; t < 20; ++t)
            text += "chr" + std::to_string(c) + "\t" + std::to_string(1000 * (20 - t)) + "\t" +
                    std::to_string(1000 * (20 - t) + 100) + "\n";
    for (int round = 0; round < 20; ++round) {
        // A new list per round means that its target map does not exist yet when the threads
        // start; a reused list would test the first build only once.
        IntervalList bed;
        ASSERT_TRUE(loadText(bed, "many.bed", text).ok);
        // Each thread writes only the elements at its own index, so the vectors need no lock. They
        // are read after the joins.
        std::vector<size_t> contigs(8), intervals(8);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                const auto map = bed.buildTargetMap();  // a copy, as an algo keeps it
                contigs[i] = map.size();
                for (const auto& [name, list] : map) intervals[i] += list.size();
            });
        for (std::thread& t : threads) t.join();
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(contigs[i], 200u) << "round " << round << " thread " << i;
            EXPECT_EQ(intervals[i], 4000u) << "round " << round << " thread " << i;
        }
    }
}

TEST(IntervalListOps, BuildTargetMap) {
    IntervalList loci;
    loci.addString("c:1-10");
    // Loci carry no targets, so the call must throw. ADD_FAILURE is reached only if it returns
    // normally.
    try {
        loci.buildTargetMap();
        ADD_FAILURE() << "a list of loci has no targets";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error: Interval list has no target information");
    }
    IntervalList bed;
    ASSERT_TRUE(loadText(bed, "t.bed", "c\t50\t60\tb\nc\t10\t20\ta\nd\t1\t2\n").ok);
    // Targets are sorted by start within a contig: the file lists b at 50 before a at 10, and the
    // map gives a first.
    const auto& t = bed.buildTargetMap();
    ASSERT_EQ(t.size(), 2u);
    ASSERT_EQ(t.at("c").size(), 2u);
    EXPECT_EQ(t.at("c")[0].name, "a");
    EXPECT_EQ(t.at("c")[1].start, 50u);
    // Padding after a map was built must show in the next call: 10 - 5 = 5 for the start of a, and
    // 2 + 5 = 7 for the end on d. The earlier reference t is not read again after this point.
    bed.pad(5);
    const auto& padded = bed.buildTargetMap();
    EXPECT_EQ(padded.at("c")[0].start, 5u);
    EXPECT_EQ(padded.at("d")[0].end, 7u);

    IntervalList picard;
    ASSERT_TRUE(loadText(picard, "t.interval_list", std::string(kPicardHeader) + "chr2\t1\t10\t+\tt\n").ok);
    const auto& pt = picard.buildTargetMap();
    // Contigs known only from the header get an empty entry, so lookups of chr1 and chr3 succeed.
    EXPECT_EQ(pt.size(), 3u);
    EXPECT_TRUE(pt.at("chr1").empty());
    EXPECT_EQ(pt.at("chr2").size(), 1u);
}

std::vector<Contig> refContigs() { return {{"chr1", 0, 1000}, {"chr2", 0, 500}, {"chr3", 0, 10}}; }

TEST(IntervalListOps, CheckContigsOfLoci) {
    IntervalList l;
    l.addString("chrZ:1-5,chr1,NO_COOR,chrY");
    ::testing::internal::CaptureStderr();
    // All missing contigs are reported, in name order, and NO_COOR is exempt. The second call,
    // with true, accepts the same list and prints nothing, so the captured text comes from the
    // first call alone.
    EXPECT_FALSE(l.checkContigs(refContigs(), false));
    EXPECT_TRUE(l.checkContigs(refContigs(), true));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error: Interval: Contig chrY is not present in reference\n"
              "Error: Interval: Contig chrZ is not present in reference\n");
    IntervalList b;
    std::string p = writeTemp("check.bed", "chrQ\t1\t2\nchr2\t1\t2\n");
    ASSERT_TRUE(b.load(p.c_str()));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(b.checkContigs(refContigs(), false));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error: Interval: Contig chrQ from file " + p + " is not present in reference\n");
    // A list without contigs has nothing that could be missing, so it passes.
    IntervalList empty;
    EXPECT_TRUE(empty.checkContigs(refContigs(), false));
}

TEST(IntervalListOps, CheckContigsOfPicardHeader) {
    IntervalList l;
    ASSERT_TRUE(loadText(l, "chk.interval_list", kPicardHeader).ok);
    // With fromInputs false, the contigs must equal the header in number, order, name and length.
    // With true they may be a subset, even an empty one, but must keep the header's order and
    // lengths: chr1, chr3 passes while chr2, chr1 does not.
    struct Case {
        std::vector<Contig> contigs;
        bool fromInputs;
        bool ok;
        std::string message;
    } cases[] = {
        {refContigs(), false, true, ""},
        {{{"chr1", 0, 1000}}, false, false,
         "interval list header and ref contigs have different number of contigs, 3 vs 1\n"},
        {{{"chr1", 0, 1000}, {"chr3", 0, 10}, {"chr2", 0, 500}}, false, false,
         "interval list header and ref contigs have different contig name for contig 1, chr2 vs chr3\n"},
        {{{"chr1", 0, 1000}, {"chr2", 0, 501}, {"chr3", 0, 10}}, false, false,
         "interval list header and ref contigs have different length for contig chr2, 500 vs 501\n"},
        {{{"chr1", 0, 1000}, {"chr3", 0, 10}}, true, true, ""},
        {{}, true, true, ""},
        {{{"chr1", 0, 1000}, {"chrM", 0, 10}}, true, false, "Contig chrM in bam files is not in interval list file header\n"},
        {{{"chr2", 0, 500}, {"chr1", 0, 1000}}, true, false,
         "Contig chr1 in bam files is out of order compared to interval list file header\n"},
        {{{"chr2", 0, 50}}, true, false, "Contig chr2 in bam file has different size then in the interval list file header\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(l.checkContigs(c.contigs, c.fromInputs), c.ok) << c.message;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    }
}

TEST(ShardList, ParseAndNormalize) {
    ShardList shards;
    char a[] = "chr1:1-10,chr1:6-20,,chr2:5-4";
    char b[] = "chr1:21-30,";
    ASSERT_TRUE(parseShardString(a, shards));
    ASSERT_TRUE(parseShardString(b, shards));
    // Creates an entry that has held no range at all. normalize removes it, unlike chr2, whose
    // only range 5-4 parses to the empty 4-4.
    shards["chr3"];
    EXPECT_EQ(shards.normalize(), 1);
    ASSERT_EQ(shards.size(), 2u);
    // The ranges 0-10, 5-20 and 20-30 come from two separate parse calls and merge into 0-30,
    // since they overlap or touch.
    ASSERT_EQ(shards["chr1"].size(), 1u);
    EXPECT_EQ(shards["chr1"][0].start, 0u);
    EXPECT_EQ(shards["chr1"][0].end, 30u);
    EXPECT_EQ(shards.find("chr1")->first.c_str(), shards["chr1"][0].contig);
    EXPECT_TRUE(shards["chr2"].empty()) << "a contig whose ranges were all empty keeps an empty entry";
    EXPECT_EQ(shards.count("chr3"), 0u);

    char bad[] = "chr1:1-10,chr1:x";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(parseShardString(bad, shards));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to parse interval string chr1:x\n");
}

}  // namespace
