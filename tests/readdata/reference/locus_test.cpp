/*
 * Checks how a single locus text is parsed, how intervals are ordered, how a line is split into
 * fields and how names are joined. Parsing and splitting work in place, so their loops copy each
 * text into a writable, zero-terminated buffer first. The results point into that buffer, which
 * must stay alive while they are compared. Text positions are 1-based with an inclusive end and
 * stored ones 0-based half-open, so "chr1:100-200" gives 99 and 200.
 */
#include "readdata/reference/locus.h"

#include "readdata/reference/fa_handle.h"
#include "readdata/reference/interval_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One text with its expected result; contig, start and end are compared only when ok is true.
struct LocusCase {
    const char* text;
    bool ok;
    const char* contig;
    Locus start, end;
};

// After a plus sign comes a length: 100+50 gives 99 to 99 + 50 = 149. The last colon separates the
// position, so "HLA-A*01:01" is base 1 of contig "HLA-A*01". An end one below the start is an
// empty range, and 100-99 gives 99-99, but anything lower is refused. For NO_COOR the position
// text is ignored.
TEST(ParseLocus, AcceptedAndRejectedForms) {
    const LocusCase cases[] = {
        {"chr1", true, "chr1", 0, LOCUS_END},
        {"chr1:", true, "chr1", 0, LOCUS_END},
        {"chr1:  ", true, "chr1", 0, LOCUS_END},
        {"chr1:100", true, "chr1", 99, 100},
        {"chr1:100-200", true, "chr1", 99, 200},
        {"chr1:100+50", true, "chr1", 99, 149},
        {"chr1:100-", true, "chr1", 99, LOCUS_END},
        {"chr1:100+", true, "chr1", 99, LOCUS_END},
        {"chr1:100-99", true, "chr1", 99, 99},
        {"chr1:5-4", true, "chr1", 4, 4},
        {"chr1:1-4294967295", true, "chr1", 0, LOCUS_END},
        {"chr1: 100- 200 ", true, "chr1", 99, 200},
        {"NO_COOR:5-10", true, "NO_COOR", 0, LOCUS_END},
        {"NO_COOR:junk", true, "NO_COOR", 0, LOCUS_END},
        {"NO_COOR", true, "NO_COOR", 0, LOCUS_END},
        {"HLA-A*01:01:1-100", true, "HLA-A*01:01", 0, 100},
        {"HLA-A*01:01", true, "HLA-A*01", 0, 1},
        {"chr1:0", false, nullptr, 0, 0},
        {"chr1:0-10", false, nullptr, 0, 0},
        {"chr1:100-50", false, nullptr, 0, 0},
        {"chr1:abc", false, nullptr, 0, 0},
        {"chr1:100x200", false, nullptr, 0, 0},
        {"chr1:1,000-2,000", false, nullptr, 0, 0},
        {"chr1:1,000", false, nullptr, 0, 0},
        {"HLA-A*01:XY", false, nullptr, 0, 0},
        // Read whole and range-checked: no wrapped, truncated or half-read positions.
        {"chr1:100-abc", false, nullptr, 0, 0},
        {"chr1:1-100xyz", false, nullptr, 0, 0},
        {"chr1:-5", false, nullptr, 0, 0},
        {"chr1:4294967297-4294977296", false, nullptr, 0, 0},
        {"chr1:1-4294967296", false, nullptr, 0, 0},
        {"chr1:4294967296", false, nullptr, 0, 0},
        {"chr1:2+4294967295", false, nullptr, 0, 0},
        {"chr1:100 -200", false, nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        Interval iv{};
        bool ok = parseLocus(iv, buf.data());
        ASSERT_EQ(ok, c.ok) << c.text;
        if (ok) {
            // Compares addresses: the contig is not copied but is the start of the buffer itself.
            EXPECT_EQ(iv.contig, buf.data()) << c.text;
            EXPECT_STREQ(iv.contig, c.contig) << c.text;
            EXPECT_EQ(iv.start, c.start) << c.text;
            EXPECT_EQ(iv.end, c.end) << c.text;
        } else {
            EXPECT_EQ(std::string(buf.data()), text) << "a failed parse must leave the text unchanged";
        }
    }
}

TEST(IntervalOrder, StartThenEndIgnoringContig) {
    // a and b share start 10, so the end decides; c starts first and wins despite its larger end.
    // The contig names run the other way and must have no influence.
    Interval a{"z", 10, 20}, b{"a", 10, 30}, c{"a", 5, 100};
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(c < a);
    EXPECT_FALSE(a < a);
    // Unsigned: the whole-contig end sorts last.
    EXPECT_TRUE((Interval{"a", 0, 5} < Interval{"a", 0, LOCUS_END}));
}

// A tab directly after a separator means an empty column and ends the list, so "a", two tabs and
// "c" give one field. Leading blanks and a trailing line end add no field.
TEST(SplitFields, BlankRunsSeparateButEmptyTabFieldsEndTheList) {
    struct Case {
        const char* line;
        std::vector<std::string> fields;
    } cases[] = {
        {"a  b\tc", {"a", "b", "c"}},
        {"a\t\tc", {"a"}},
        {"a  \tc", {"a"}},
        {"   ", {}},
        {"", {}},
        {"  chr1\t10\t20\tname  \r\n", {"chr1", "10", "20", "name"}},
        {"chr1 10 20", {"chr1", "10", "20"}},
    };
    for (const auto& c : cases) {
        std::string s = c.line;
        std::vector<char> buf(s.begin(), s.end());
        buf.push_back('\0');
        std::vector<char*> fields;
        int n = splitFields(buf.data(), fields);
        ASSERT_EQ(n, (int)c.fields.size()) << c.line;
        ASSERT_EQ(fields.size(), c.fields.size()) << c.line;
        // The left side is a char* into the buffer and the right side a std::string, so this
        // compares text, not addresses.
        for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(fields[i], c.fields[i]) << c.line;
    }
}

TEST(AppendName, JoinsWithBar) {
    // The bar is added only between two non-empty names; an empty name on either side leaves the
    // other one as it is.
    std::string x = "x";
    appendName(x, "");
    EXPECT_EQ(x, "x");
    std::string e;
    appendName(e, "y");
    EXPECT_EQ(e, "y");
    appendName(x, "y");
    EXPECT_EQ(x, "x|y");
}

}  // namespace
