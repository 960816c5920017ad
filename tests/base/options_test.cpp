#include "base/options.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// --- number parsers ---------------------------------------------------------------------------

struct IntCase {
    const char* text;
    int status;
    int value;  // expected output (the sentinel when the status leaves it unchanged)
};

TEST(NumberParsers, ParseIntTable) {
    const IntCase cases[] = {
        {"42", 0, 42},
        {"010", 0, 8},              // leading zero: octal
        {"09", 0, 0},               // octal conversion stops at the 9
        {"0x1f", 0, 31},
        {"-0X10", 0, -16},
        {"  +7", 0, 7},
        {"12abc", 0, 12},
        {"-2147483648", 0, INT_MIN},
        {"2147483647", 0, INT_MAX},
        {"2147483648", ERANGE, INT_MAX},
        {"-2147483649", ERANGE, INT_MIN},
        {"99999999999999999999999", ERANGE, INT_MAX},  // strtol overflow
        {"-99999999999999999999999", ERANGE, INT_MIN},
        {"", EINVAL, -777},
        {"abc", EINVAL, -777},
        {"   ", EINVAL, -777},
        {"0", 0, 0},
    };
    for (const IntCase& c : cases) {
        int v = -777;
        EXPECT_EQ(parseInt(c.text, &v), c.status) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(NumberParsers, ParseIntRange) {
    const struct {
        const char* text;
        int status, value;
    } cases[] = {
        {"5", 0, 5},        {"1", 0, 1},          {"10", 0, 10},   {"0", ERANGE, 1},
        {"11", ERANGE, 10}, {"-3", ERANGE, 1},    {"x", EINVAL, -1},
        {"99999999999999999999", ERANGE, 10},  // overflow result counts as above max
    };
    for (const auto& c : cases) {
        int v = -1;
        EXPECT_EQ(parseInt(c.text, 1, 10, &v), c.status) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(NumberParsers, ParseUIntTable) {
    const struct {
        const char* text;
        int status;
        unsigned value;
    } cases[] = {
        {"4294967295", 0, 4294967295u},
        {"4294967296", ERANGE, 4294967295u},
        {"-1", ERANGE, 4294967295u},  // strtoul wraps negative texts
        {"0x10", 0, 16u},
        {"017", 0, 15u},
        {"7z", 0, 7u},
        {"q", EINVAL, 123u},
        {"999999999999999999999999", ERANGE, 4294967295u},
    };
    for (const auto& c : cases) {
        unsigned v = 123;
        EXPECT_EQ(parseUInt(c.text, &v), c.status) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(NumberParsers, ParseLongTable) {
    const struct {
        const char* text;
        int status;
        long value;
    } cases[] = {
        {"9223372036854775807", 0, LONG_MAX},
        {"9223372036854775808", ERANGE, LONG_MAX},
        {"-9223372036854775809", ERANGE, LONG_MIN},
        {"0x7fffffffffffffff", 0, LONG_MAX},
        {"nope", EINVAL, 0},  // the output always takes strtol's result
        {"-12", 0, -12},
    };
    for (const auto& c : cases) {
        long v = 55;
        EXPECT_EQ(parseLong(c.text, &v), c.status) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(NumberParsers, ParseDoubleTable) {
    const struct {
        const char* text;
        int status;
        double value;
    } cases[] = {
        {"1.5", 0, 1.5},
        {"-2e3x", 0, -2000.0},
        {"1e999", ERANGE, DBL_MAX},
        {"-1e999", ERANGE, -DBL_MAX},
        {"inf", ERANGE, DBL_MAX},
        {"-Infinity", ERANGE, -DBL_MAX},
        {"1e-999", ERANGE, 0.0},
        {"abc", EINVAL, 0.0},
        {"", EINVAL, 0.0},
    };
    for (const auto& c : cases) {
        double v = 42.0;
        EXPECT_EQ(parseDouble(c.text, &v), c.status) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    double v = 0;
    EXPECT_EQ(parseDouble("nan", &v), 0);
    EXPECT_TRUE(std::isnan(v));
}

TEST(NumberParsers, ParseDoubleRange) {
    const struct {
        const char* text;
        int status;
        double value;
    } cases[] = {
        {"0.5", 0, 0.5},     {"0", 0, 0.0},         {"1", 0, 1.0},     {"-0.1", ERANGE, 0.0},
        {"1.5", ERANGE, 1.0}, {"1e-999", ERANGE, 0.0}, {"x", EINVAL, 0.0}, {"inf", ERANGE, 1.0},
    };
    for (const auto& c : cases) {
        double v = 42.0;
        EXPECT_EQ(parseDouble(c.text, 0.0, 1.0, &v), c.status) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(NumberParsers, ParseBool) {
    const struct {
        const char* text;
        int status;
        bool value;
    } cases[] = {
        {"true", 0, true}, {"True", 0, true},     {"FALSE", 0, false},
        {"1", EINVAL, true}, {"yes", EINVAL, true}, {"truex", EINVAL, true}, {"", EINVAL, true},
    };
    for (const auto& c : cases) {
        bool v = true;
        EXPECT_EQ(parseBool(c.text, &v), c.status) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

// --- splitters --------------------------------------------------------------------------------

TEST(Splitters, EmptyFieldRules) {
    const struct {
        const char* text;
        const char* sep;
        std::vector<std::string> fields;
    } cases[] = {
        {"a,,b,", ",", {"a", "", "b"}},
        {"", ",", {}},
        {",", ",", {""}},
        {",,", ",", {"", ""}},
        {"abc", ",", {"abc"}},
        {",a", ",", {"", "a"}},
        {"a::b::::c", "::", {"a", "b", "", "c"}},
        {"a:b", "::", {"a:b"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> out{"keep"};
        split(c.text, c.sep, out);
        std::vector<std::string> expect{"keep"};
        expect.insert(expect.end(), c.fields.begin(), c.fields.end());
        EXPECT_EQ(out, expect) << '"' << c.text << '"';

        // The in-place splitter finds the same fields in the same buffer.
        std::string buf = c.text;
        std::vector<char*> ptrs;
        splitInPlace(buf.data(), c.sep, ptrs);
        std::vector<std::string> got(ptrs.begin(), ptrs.end());
        EXPECT_EQ(got, c.fields) << '"' << c.text << '"';
        for (char* p : ptrs) EXPECT_TRUE(p >= buf.data() && p <= buf.data() + buf.size());
    }
}

TEST(Splitters, SplitFirst) {
    std::string head = "x", tail = "y";
    splitFirst("key=value=more", "=", head, tail);
    EXPECT_EQ(head, "key");
    EXPECT_EQ(tail, "value=more");
    splitFirst("novalue", "=", head, tail);
    EXPECT_EQ(head, "novalue");
    EXPECT_EQ(tail, "");
    splitFirst("=v", "=", head, tail);
    EXPECT_EQ(head, "");
    EXPECT_EQ(tail, "v");
}

TEST(Splitters, KeyValues) {
    std::vector<std::pair<std::string, std::string>> pairs;
    splitKeyValues("a=1,b,c=,=d,a=2,", ",", "=", pairs);
    const std::vector<std::pair<std::string, std::string>> expect{
        {"a", "1"}, {"b", ""}, {"c", ""}, {"", "d"}, {"a", "2"}};
    EXPECT_EQ(pairs, expect);

    std::map<std::string, std::string> m{{"z", "old"}, {"b", "old"}};
    parseKeyValues("a=1,b=2,a=3", ",", "=", m);
    const std::map<std::string, std::string> expectMap{{"a", "3"}, {"b", "2"}, {"z", "old"}};
    EXPECT_EQ(m, expectMap);

    std::map<std::string, std::string> single;
    parseKeyValues("x", ",", "=", single);
    EXPECT_EQ(single, (std::map<std::string, std::string>{{"x", ""}}));
}

// --- OptionSet --------------------------------------------------------------------------------

std::string usageOf(const OptionSet& set, const char* header) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (header) set.printUsage(f, "%s", header);
    else set.printUsage(f, nullptr);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

const OptionSpec kTable[] = {
    {"reference", 1, 'r', "Reference file"},
    {"verbose", 0, 'v', "Be chatty\nsecond line"},
    {"hidden_one", 1, 0, nullptr},
    {"a_very_long_option_name", 1, 0, "Wraps to the next line"},
    {"sixteen_chars_xx", 2, 0, "Sixteen characters put the help on the next line"},
    {"fifteen_chars_x", 0, 0, "Fits\n"},
    {nullptr, 0, 0, nullptr},
};

TEST(OptionSetUsage, LayoutAtColumn24) {
    OptionSet set(kTable);
    const std::string expect =
        "\nOptions:\n"
        "  -r, --reference       Reference file\n"
        "  -v, --verbose         Be chatty\n"
        "                        second line\n"
        "      --a_very_long_option_name\n"
        "                        Wraps to the next line\n"
        "      --sixteen_chars_xx\n"
        "                        Sixteen characters put the help on the next line\n"
        "      --fifteen_chars_x Fits\n"
        "                        \n";
    EXPECT_EQ(usageOf(set, "\nOptions:\n"), expect);
}

TEST(OptionSetUsage, HeaderOnlyOrNothing) {
    const OptionSpec hiddenOnly[] = {{"quiet", 0, 0, nullptr}, {nullptr, 0, 0, nullptr}};
    OptionSet hidden(hiddenOnly);
    EXPECT_EQ(usageOf(hidden, "Header\n"), "Header\n");
    OptionSet empty;
    EXPECT_EQ(usageOf(empty, "Header\n"), "");
}

struct Argv {
    explicit Argv(std::vector<std::string> words) : store(std::move(words)) {
        for (auto& w : store) ptrs.push_back(w.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(store.size()); }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> store;
    std::vector<char*> ptrs;
};

TEST(OptionSetParse, ShortLongAbbreviationsAndPermutation) {
    OptionSet set(kTable);
    Argv a({"prog", "word1", "--ref", "R.fa", "-v", "--hidden_one=H", "word2", "--a_very", "L",
            "--sixteen_chars_xx=opt", "--sixteen_chars_xx"});
    std::vector<std::string> seen;
    int idx = -1, c;
    while ((c = set.parse(a.argc(), a.argv(), &idx)) != -1) {
        if (c == 0) seen.push_back(std::string(set.spec(idx).name) + "=" + (optarg ? optarg : "(none)"));
        else seen.push_back(std::string(1, static_cast<char>(c)) + "=" + (optarg ? optarg : "(none)"));
    }
    const std::vector<std::string> expect{
        "r=R.fa", "v=(none)", "hidden_one=H", "a_very_long_option_name=L",
        "sixteen_chars_xx=opt", "sixteen_chars_xx=(none)"};
    EXPECT_EQ(seen, expect);
    // Non-options are moved behind the options.
    ASSERT_EQ(a.argc() - optind, 2);
    EXPECT_STREQ(a.argv()[optind], "word1");
    EXPECT_STREQ(a.argv()[optind + 1], "word2");
}

TEST(OptionSetParse, UnknownAmbiguousAndMissingArgument) {
    const OptionSpec table[] = {{"alpha", 1, 'a', "A"}, {"alps", 0, 0, "B"}, {nullptr, 0, 0, nullptr}};
    const char* bad[][2] = {{"prog", "--bogus"}, {"prog", "--al"}, {"prog", "-a"}, {"prog", "-z"}};
    for (auto& words : bad) {
        OptionSet set(table);
        Argv a({words[0], words[1]});
        opterr = 0;  // keep the test output quiet
        int idx = -1;
        EXPECT_EQ(set.parse(a.argc(), a.argv(), &idx), '?') << words[1];
        opterr = 1;
    }
}

TEST(OptionSetParse, RestartsAfterAChangeOfRows) {
    OptionSet set(kTable);
    Argv first({"prog", "-v", "-r", "x"});
    int idx;
    while (set.parse(first.argc(), first.argv(), &idx) != -1) {}
    static const OptionSpec extra[] = {{"extra", 0, 'e', "E"}, {nullptr, 0, 0, nullptr}};
    set.add(extra);
    Argv second({"prog", "-e"});
    EXPECT_EQ(set.parse(second.argc(), second.argv(), &idx), 'e');
    EXPECT_EQ(set.parse(second.argc(), second.argv(), &idx), -1);
}

}  // namespace
