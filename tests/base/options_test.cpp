/*
 * Pins down the lenient number parsers, the string splitters and the option set that reads command
 * lines and prints usage. Parser tests run tables of text, status and value, starting the output
 * from a sentinel so that an untouched output shows. Option tests build an argument vector with
 * Argv, hand it to an OptionSet, and look either at the codes returned by parse or at the settings
 * objects that parseAll fills through the rows' handlers. Parsing works through getopt's globals
 * optarg, optind and opterr, so state can carry from one call to the next. Usage text is captured
 * in memory streams and compared whole.
 */
#include "base/options.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// --- number parsers ---------------------------------------------------------------------------

struct IntCase {
    // The text follows strtol's rules with base detection: leading blanks, a sign and a 0x prefix
    // are accepted, and trailing characters are ignored.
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
        // Malformed text leaves -777 in place, while a text out of range stores the nearest limit
        // together with ERANGE.
        int v = -777;
        EXPECT_EQ(parseInt(c.text, &v), c.status) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(NumberParsers, ParseIntRange) {
    // Results outside 1 to 10 are clamped to the nearer bound and still report ERANGE: 0 gives 1
    // and 11 gives 10. The caller gets a usable value but has to check the status to notice the
    // change.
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
    // 4294967296 is one above the largest 32-bit value and is clamped, not wrapped to 0.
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
        // Survives in the row "q", the one without any digits.
        unsigned v = 123;
        EXPECT_EQ(parseUInt(c.text, &v), c.status) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(NumberParsers, ParseLongTable) {
    // The limits assume a 64-bit long, as on 64-bit Linux; 0x7fffffffffffffff is exactly LONG_MAX.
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
        // No row expects 55 back: unlike parseInt, even a failed conversion stores a result.
        long v = 55;
        EXPECT_EQ(parseLong(c.text, &v), c.status) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(NumberParsers, ParseDoubleTable) {
    // Overflow and a spelled-out infinity both become the largest finite double with ERANGE, so
    // callers do not receive an infinity. Underflow also reports ERANGE but stores 0.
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
    // NaN is unequal to itself, so it cannot be a row compared with EXPECT_EQ. It is accepted with
    // status 0, unlike infinity.
    double v = 0;
    EXPECT_EQ(parseDouble("nan", &v), 0);
    EXPECT_TRUE(std::isnan(v));
}

TEST(NumberParsers, ParseDoubleRange) {
    // Clamping follows the conversion, so inf ends at the upper bound 1. The underflowing 1e-999
    // keeps its ERANGE although the stored 0 lies within the range.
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
        // Starts as true so that "FALSE" has to write and the malformed rows have to leave it
        // alone.
        bool v = true;
        EXPECT_EQ(parseBool(c.text, &v), c.status) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

// --- splitters --------------------------------------------------------------------------------

TEST(Splitters, EmptyFieldRules) {
    // A separator ends a field, and a last field is added just when it has characters. So "a,,b,"
    // gives three fields, "," gives one empty field and an empty text gives none. A lone ":" is
    // ordinary text when the separator is "::".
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
        // The element already present shows that split appends to the vector and does not clear
        // it.
        std::vector<std::string> out{"keep"};
        split(c.text, c.sep, out);
        std::vector<std::string> expect{"keep"};
        expect.insert(expect.end(), c.fields.begin(), c.fields.end());
        EXPECT_EQ(out, expect) << '"' << c.text << '"';

        // The in-place splitter finds the same fields in the same buffer.
        std::string buf = c.text;
        std::vector<char*> ptrs;
        // The fields come back as pointers into buf, so buf has to outlive ptrs and must not be
        // resized while they are in use.
        splitInPlace(buf.data(), c.sep, ptrs);
        // Reading the pointers as C strings works just when each field has its own terminator
        // inside the buffer.
        std::vector<std::string> got(ptrs.begin(), ptrs.end());
        EXPECT_EQ(got, c.fields) << '"' << c.text << '"';
        // The upper bound is inclusive because buf.data() + buf.size() is the address of the
        // string's terminator, still a readable position.
        for (char* p : ptrs) EXPECT_TRUE(p >= buf.data() && p <= buf.data() + buf.size());
    }
}

TEST(Splitters, SplitFirst) {
    // Both start non-empty, so the later checks for "" show that the outputs are assigned even
    // when a part is missing.
    std::string head = "x", tail = "y";
    // The split happens at the first separator; later ones stay in the tail.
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
    // A vector of pairs keeps order and repeated keys, so "a" appears twice. "b" and "c=" both
    // give an empty value, "=d" an empty key, and the trailing comma adds no pair.
    std::vector<std::pair<std::string, std::string>> pairs;
    splitKeyValues("a=1,b,c=,=d,a=2,", ",", "=", pairs);
    const std::vector<std::pair<std::string, std::string>> expect{
        {"a", "1"}, {"b", ""}, {"c", ""}, {"", "d"}, {"a", "2"}};
    EXPECT_EQ(pairs, expect);

    // In a map the later assignment wins: a becomes 1 and then 3. Keys already there are
    // overwritten when named, like b, and kept otherwise, like z.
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
    // open_memstream allocates the buffer and updates buf and len when the stream is flushed or
    // closed. That is why the text is read after fclose and why the caller frees it.
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    // printUsage takes a format, so the header goes through "%s" to keep any percent sign in it
    // literal.
    if (header) set.printUsage(f, "%s", header);
    else set.printUsage(f, nullptr);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// Columns are the name, the argument kind (0 none, 1 required, 2 optional), the short letter or 0,
// and the help. A null help hides the row from the usage while parse still accepts it. The row
// with a null name ends the table.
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
    // The lead-in "      --" takes 8 columns, so a name of 15 characters plus one space reaches
    // column 24 exactly. One more character leaves no room for the space, and the help moves to
    // its own line. A newline at the end of a help text still produces an indented, otherwise
    // empty line.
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
    // A set whose rows are all hidden still prints its header, whereas a set without rows prints
    // nothing.
    const OptionSpec hiddenOnly[] = {{"quiet", 0, 0, nullptr}, {nullptr, 0, 0, nullptr}};
    OptionSet hidden(hiddenOnly);
    EXPECT_EQ(usageOf(hidden, "Header\n"), "Header\n");
    OptionSet empty;
    EXPECT_EQ(usageOf(empty, "Header\n"), "");
}

// A writable argument vector in the shape main receives. store owns the words and ptrs points into
// them, ending with the null that C code expects. Parsing may reorder ptrs, but store must not
// change after construction, and a copy would keep pointing at the strings of the original.
struct Argv {
    explicit Argv(std::vector<std::string> words) : store(std::move(words)) {
        for (auto& w : store) ptrs.push_back(w.data());
        ptrs.push_back(nullptr);
    }
    // Counts the words without the terminating null.
    int argc() const { return static_cast<int>(store.size()); }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> store;
    std::vector<char*> ptrs;
};

TEST(OptionSetParse, ShortLongAbbreviationsAndPermutation) {
    OptionSet set(kTable);
    // "--ref" and "--a_very" are unique prefixes of their names. The option with an optional
    // argument appears twice because its value is taken just from the "=" form.
    Argv a({"prog", "word1", "--ref", "R.fa", "-v", "--hidden_one=H", "word2", "--a_very", "L",
            "--sixteen_chars_xx=opt", "--sixteen_chars_xx"});
    std::vector<std::string> seen;
    int idx = -1, c;
    while ((c = set.parse(a.argc(), a.argv(), &idx)) != -1) {
        // A row without a short letter returns 0 and is identified through idx; a row with one
        // returns the letter. optarg is null when no value was given, hence the placeholder.
        if (c == 0) seen.push_back(std::string(set.spec(idx).name) + "=" + (optarg ? optarg : "(none)"));
        else seen.push_back(std::string(1, static_cast<char>(c)) + "=" + (optarg ? optarg : "(none)"));
    }
    const std::vector<std::string> expect{
        "r=R.fa", "v=(none)", "hidden_one=H", "a_very_long_option_name=L",
        "sixteen_chars_xx=opt", "sixteen_chars_xx=(none)"};
    EXPECT_EQ(seen, expect);
    // Non-options are moved behind the options.
    ASSERT_EQ(a.argc() - optind, 2);
    // optind is the index of the first word left over after the options, and the leftover words
    // keep their relative order.
    EXPECT_STREQ(a.argv()[optind], "word1");
    EXPECT_STREQ(a.argv()[optind + 1], "word2");
}

TEST(OptionSetParse, UnknownAmbiguousAndMissingArgument) {
    const OptionSpec table[] = {{"alpha", 1, 'a', "A"}, {"alps", 0, 0, "B"}, {nullptr, 0, 0, nullptr}};
    // In order: an unknown name, "--al" which fits both alpha and alps, a required argument that
    // is missing, and an unknown letter. All four come back as '?', so the code alone does not
    // tell them apart.
    const char* bad[][2] = {{"prog", "--bogus"}, {"prog", "--al"}, {"prog", "-a"}, {"prog", "-z"}};
    for (auto& words : bad) {
        OptionSet set(table);
        Argv a({words[0], words[1]});
        // opterr is global to the process, so it is set back to 1 after the call to leave later
        // tests as they were.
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
    // Runs the first command line to its end, which leaves getopt's position behind the four
    // words.
    while (set.parse(first.argc(), first.argv(), &idx) != -1) {}
    // Static storage keeps these rows alive for as long as the set may refer to them.
    static const OptionSpec extra[] = {{"extra", 0, 'e', "E"}, {nullptr, 0, 0, nullptr}};
    set.add(extra);
    // Only two words long: continuing from the earlier position would skip "-e" and report the end
    // at once.
    Argv second({"prog", "-e"});
    EXPECT_EQ(set.parse(second.argc(), second.argv(), &idx), 'e');
    EXPECT_EQ(set.parse(second.argc(), second.argv(), &idx), -1);
}

// --- option collections -----------------------------------------------------------------------

// Two settings objects, as an algo holds them: rows of two families, each bound to its own.
struct Assembly {
    int kmer = 25;
    double rate = 1e-9;
    bool trim = false;
};
struct Output {
    std::string path;
    std::vector<std::string> words;
};

// The handlers capture nothing and receive the settings object as an argument, so one table can
// serve many objects. The two numbers after a handler are the inclusive range, here 1 to 255;
// "rate" has no help and therefore stays out of the usage.
const OptionCollection<Assembly> kAssemblyRows = {
    {"kmer", OptionType::INT, "K-mer size (default: 25)",
     [](Assembly& a, const OptionValue& v) { a.kmer = (int)v.integer; }, 1, 255},
    {"rate", OptionType::REAL, nullptr, [](Assembly& a, const OptionValue& v) { a.rate = v.real; }},
    {"trim", OptionType::FLAG, "Trim", [](Assembly& a, const OptionValue&) { a.trim = true; }},
};
// The integer limits in the "out" row have no bearing on a text value; they are written out
// because the short letter follows them in positional order. "word" appends, so repeating the
// option collects its values, whereas "out" replaces.
const OptionCollection<Output> kOutputRows = {
    {"out", OptionType::TEXT, "Output file",
     [](Output& o, const OptionValue& v) {
         // The refusal carries just the reason; parseAll puts the algo's name in front, so a
         // handler need not know it.
         if (!*v.text) throw OptionRefused("empty output name");
         o.path = v.text;
     },
     INT_MIN, INT_MAX, 'o'},
    {"word", OptionType::TEXT, "Repeatable", [](Output& o, const OptionValue& v) { o.words.emplace_back(v.text); }},
};

// The set writes into its neighbours through the bindings made here, so a Bound has to stay where
// it was built. Declaring set last means the two objects exist before it and are destroyed after
// it.
struct Bound {
    Assembly assembly;
    Output output;
    OptionSet set;
    Bound() { set.take(kAssemblyRows, assembly).take(kOutputRows, output); }
};

TEST(OptionCollections, RowsSetTheirOwnObjects) {
    Bound b;
    Argv a({"Algo", "--kmer", "31", "-o", "x.vcf", "pos1", "--rate=0.5", "--trim", "--word", "a", "--word", "b",
            "pos2"});
    // The return value is the index of the first positional word after reordering, so pos1 and
    // pos2 are found there although options stood between them.
    const int first = b.set.parseAll("Algo", a.argc(), a.argv());
    EXPECT_EQ(b.assembly.kmer, 31);
    EXPECT_EQ(b.assembly.rate, 0.5);
    EXPECT_TRUE(b.assembly.trim);
    EXPECT_EQ(b.output.path, "x.vcf");
    EXPECT_EQ(b.output.words, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(a.argc() - first, 2);
    EXPECT_STREQ(a.argv()[first], "pos1");
    EXPECT_STREQ(a.argv()[first + 1], "pos2");

    // Not given: the objects keep their defaults.
    Bound d;
    // "out" without dashes is a positional word even though an option has that name, so parsing
    // stops at index 1 and changes nothing.
    Argv none({"Algo", "out"});
    EXPECT_EQ(d.set.parseAll("Algo", none.argc(), none.argv()), 1);
    EXPECT_EQ(d.assembly.kmer, 25);
    EXPECT_FALSE(d.assembly.trim);
}

TEST(OptionCollections, RefusedValuesNameTheAlgoAndOption) {
    // Two ranges apply in turn. 4294967297 fails the int range and gets the number parser's
    // wording; 0 and 256 are valid ints outside 1 to 255 and get the shorter "invalid kmer"
    // wording. A missing value reads the same as an unknown option.
    struct Case {
        std::vector<std::string> words;
        const char* message;
    };
    const Case cases[] = {
        // The type's range and syntax: the checked number parser's messages.
        {{"--kmer", "3x"}, "Algo: --kmer: \"3x\" is not an integer"},
        {{"--kmer", "4294967297"}, "Algo: --kmer: \"4294967297\" is out of range (-2147483648 to 2147483647)"},
        {{"--kmer", ""}, "Algo: --kmer: \"\" is not an integer"},
        {{"--rate", "0.1x"}, "Algo: --rate: \"0.1x\" is not a number"},
        // The row's own range.
        {{"--kmer", "0"}, "Algo: invalid kmer 0"},
        {{"--kmer", "256"}, "Algo: invalid kmer 256"},
        // A handler's refusal gets the algo's name.
        {{"--out", ""}, "Algo: empty output name"},
        // Unknown, missing value, ambiguous.
        {{"--bogus"}, "Algo: unknown option"},
        {{"--kmer"}, "Algo: unknown option"},
        {{"-z"}, "Algo: unknown option"},
    };
    opterr = 0;
    for (const Case& c : cases) {
        // A fresh set and fresh objects per case, so a value applied by one case cannot affect the
        // next.
        Bound b;
        // The first word takes the place of the program name, which the parser skips.
        std::vector<std::string> words{"Algo"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Argv a(words);
        try {
            b.set.parseAll("Algo", a.argc(), a.argv());
            // Reached when parseAll returns normally; without it an accepted bad value would pass
            // unnoticed.
            ADD_FAILURE() << c.words[0] << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message) << c.words[0];
        }
    }
    opterr = 1;
}

TEST(OptionCollections, RowsOfPlainTablesAreNotApplied) {
    // A row added from an OptionSpec table has no handler: parseAll refuses it rather than
    // dropping the value unseen.
    Bound b;
    static const OptionSpec plain[] = {{"plain", 1, 0, nullptr}, {nullptr, 0, 0, nullptr}};
    b.set.add(plain);
    Argv a({"Algo", "--plain", "v"});
    EXPECT_THROW(b.set.parseAll("Algo", a.argc(), a.argv()), std::invalid_argument);
}

TEST(OptionCollections, ApplyByNameAndTakenTwice) {
    Bound b;
    // apply runs the same range check and handler as a command line, but reports an unknown name
    // by returning false and leaves the decision to the caller.
    EXPECT_TRUE(b.set.apply("Algo", "kmer", "17"));
    EXPECT_EQ(b.assembly.kmer, 17);
    EXPECT_FALSE(b.set.apply("Algo", "bogus", "1"));
    EXPECT_THROW(b.set.apply("Algo", "kmer", "0"), std::invalid_argument);
    Assembly other;
    // The names are in the set already, and binding them to a second object would leave it unclear
    // which one a value belongs to.
    EXPECT_THROW(b.set.take(kAssemblyRows, other), std::logic_error);
}

std::string algoUsageOf(const OptionSet& set, const std::vector<std::string>& lead) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    // The synopsis is a format that names the algo twice, and both places are filled. The lead
    // names are printed first, in the order given.
    set.printAlgoUsage(f, "Algo", "  driver --algo %s out\n  or --algo %s -o out\n\n", lead);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// "out" leads although it was taken after the assembly rows; the others follow alphabetically, and
// "rate" is absent because it has no help.
TEST(OptionCollections, UsageLeadRowsThenByName) {
    Bound b;
    const std::string expect =
        "Usage for Algo:\n"
        "  driver --algo Algo out\n"
        "  or --algo Algo -o out\n\n"
        "Options for Algo:\n"
        "  -o, --out             Output file\n"
        "      --kmer            K-mer size (default: 25)\n"
        "      --trim            Trim\n"
        "      --word            Repeatable\n";
    EXPECT_EQ(algoUsageOf(b.set, {"out"}), expect);
    // A lead name that is hidden or not taken is skipped.
    EXPECT_EQ(algoUsageOf(b.set, {"rate", "nothing", "out"}), expect);
    OptionSet empty;
    EXPECT_EQ(algoUsageOf(empty, {}), "Usage for Algo:\n  driver --algo Algo out\n  or --algo Algo -o out\n\n");
}

// The row attributes that keep an algo's older wording: a range stated by the number parser, a
// real range, other words for an unknown option, and the usage in the order taken.
struct Counts {
    // Defaults that stay in place when the option is not given.
    int depth = 0;
    double fraction = 0;
};
// statedRange changes the wording of a refusal: -1 is reported with the range 0 to 2147483647 and
// not as "invalid depth -1". The upper end comes from the default, since the row sets just min.
// Reals take their bounds from realMin and realMax, both inclusive, so 1 is accepted.
const OptionCollection<Counts> kCountRows = {
    {.name = "depth",
     .type = OptionType::INT,
     .help = "Depth",
     .apply = [](Counts& c, const OptionValue& v) { c.depth = (int)v.integer; },
     .min = 0,
     .statedRange = true},
    {.name = "fraction",
     .type = OptionType::REAL,
     .help = "Fraction",
     .apply = [](Counts& c, const OptionValue& v) { c.fraction = v.real; },
     .realMin = 0,
     .realMax = 1},
};

TEST(OptionCollections, StatedRangesAndOtherUnknownWords) {
    struct Case {
        std::vector<std::string> words;
        const char* message;  // null: accepted
    };
    const Case cases[] = {
        {{"--depth", "-1"}, "Algo: --depth: \"-1\" is out of range (0 to 2147483647)"},
        {{"--depth", "4294967297"}, "Algo: --depth: \"4294967297\" is out of range (0 to 2147483647)"},
        {{"--depth", "0"}, nullptr},
        {{"--fraction", "1.5"}, "Algo: --fraction: \"1.5\" is out of range (0 to 1)"},
        {{"--fraction", "-0.1"}, "Algo: --fraction: \"-0.1\" is out of range (0 to 1)"},
        {{"--fraction", "1"}, nullptr},
        {{"--bogus"}, "Algo: unknown option or missing argument"},
        {{"--depth"}, "Algo: unknown option or missing argument"},
    };
    opterr = 0;
    for (const Case& c : cases) {
        Counts counts;
        OptionSet set;
        // take returns the set, which lets the replacement text be chained on. The same text
        // covers an unknown name and a missing value, as the last two cases show.
        set.take(kCountRows, counts).unknownOptionText("unknown option or missing argument");
        std::vector<std::string> words{"Algo"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Argv a(words);
        // A null message marks a command line that must go through, so it is handled before the
        // block that expects an exception.
        if (!c.message) {
            EXPECT_NO_THROW(set.parseAll("Algo", a.argc(), a.argv())) << c.words[0];
            continue;
        }
        try {
            set.parseAll("Algo", a.argc(), a.argv());
            ADD_FAILURE() << c.words[0] << " " << c.words.back() << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    opterr = 1;
}

TEST(OptionCollections, UsageInTheOrderTaken) {
    Bound b;
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    // Without a list of lead names the rows keep the order in which they were taken: the assembly
    // rows first, then "out" and "word". With {"out"} as the list, "out" came first.
    b.set.printAlgoUsage(f, "Algo", "  driver --algo %s out\n\n");
    std::fclose(f);
    const std::string s(buf, len);
    std::free(buf);
    EXPECT_EQ(s,
              "Usage for Algo:\n"
              "  driver --algo Algo out\n\n"
              "Options for Algo:\n"
              "      --kmer            K-mer size (default: 25)\n"
              "      --trim            Trim\n"
              "  -o, --out             Output file\n"
              "      --word            Repeatable\n");
}

// The attributes for names and headings that an algo's users have long seen: value errors under
// another name than the declared one, the row's name handed to its handler, another first usage
// line, and the options heading of an algo without options.
struct Named {
    // Holds what the handlers store: the number given, and the row name that was passed along with
    // the value.
    int cap = 0;
    std::string switchedBy;
};
// The first name is declared with a trailing space, so a typed "--cap" matches it as a prefix, the
// way other abbreviations do. messageName supplies the form without the space for error texts. The
// second row stores v.name instead of the text, which lets one handler tell which row called it.
const OptionCollection<Named> kNamedRows = {
    {.name = "cap ",
     .type = OptionType::INT,
     .help = "Cap",
     .apply = [](Named& n, const OptionValue& v) { n.cap = (int)v.integer; },
     .min = 1,
     .messageName = "cap"},
    {"switch", OptionType::TEXT, nullptr, [](Named& n, const OptionValue& v) { n.switchedBy = v.name; }},
};

TEST(OptionCollections, MessageNameAndTheNameHandedToTheHandler) {
    // All three messages must show the name from messageName, whether the refusal comes from the
    // syntax, the int range or the row's own minimum of 1.
    struct Case {
        std::vector<std::string> words;
        const char* message;
    };
    const Case cases[] = {
        {{"--cap", "3x"}, "Algo: --cap: \"3x\" is not an integer"},
        {{"--cap", "4294967297"}, "Algo: --cap: \"4294967297\" is out of range (-2147483648 to 2147483647)"},
        {{"--cap", "0"}, "Algo: invalid cap 0"},
    };
    opterr = 0;
    for (const Case& c : cases) {
        Named named;
        OptionSet set;
        set.take(kNamedRows, named);
        std::vector<std::string> words{"Algo"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Argv a(words);
        try {
            set.parseAll("Algo", a.argc(), a.argv());
            ADD_FAILURE() << c.words.back() << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    opterr = 1;
    Named named;
    OptionSet set;
    set.take(kNamedRows, named);
    Argv a({"Algo", "--cap", "7", "--sw", "on"});
    set.parseAll("Algo", a.argc(), a.argv());
    EXPECT_EQ(named.cap, 7);
    EXPECT_EQ(named.switchedBy, "switch");  // the declared name, also when abbreviated
}

// Passes no lead names, so rows appear in the order taken; the synopsis may contain %s for the
// algo's name.
std::string synopsisUsageOf(const OptionSet& set, const char* synopsis) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    set.printAlgoUsage(f, "Algo", synopsis);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

TEST(OptionCollections, UsageHeadingAndTheHeadingOfNoOptions) {
    Named named;
    OptionSet set;
    // Replaces just the first line of the usage, again as a format filled with the algo's name.
    // "switch" does not appear below because it has no help.
    set.take(kNamedRows, named).usageHeading("Usage for %s (first mode):\n");
    EXPECT_EQ(synopsisUsageOf(set, "  driver --algo %s out\n\n"),
              "Usage for Algo (first mode):\n"
              "  driver --algo Algo out\n\n"
              "Options for Algo:\n"
              "      --cap             Cap\n");
    // Without rows the options heading is left out by default, and optionsHeadingWhenEmpty brings
    // it back with nothing after it.
    OptionSet none;
    EXPECT_EQ(synopsisUsageOf(none, "  driver --algo %s x\n"), "Usage for Algo:\n  driver --algo Algo x\n");
    none.optionsHeadingWhenEmpty();
    EXPECT_EQ(synopsisUsageOf(none, "  driver --algo %s x\n"), "Usage for Algo:\n  driver --algo Algo x\nOptions for Algo:\n");
}

}  // namespace
