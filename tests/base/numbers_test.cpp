/*
 * Checks the strict number readers, which accept a text when all of it is a number within the
 * given range, and the size parsers that take binary suffixes. Each table row goes through a form
 * that reports success by its return value, and for integers and reals also through a form that
 * throws a message naming the algo and option. thrown turns that exception into text so both forms
 * can be checked from the same row. The environment test sets a process-wide variable per row and
 * removes it at the end.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

// The message of the exception `f` throws, or "" when it returns.
template <typename F>
std::string thrown(F f) {
    // Another exception type is not caught here and escapes to the test, so a wrong type cannot
    // pass for a wrong message.
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(CheckedNumbers, IntegersAreReadWholeAndInRange) {
    // An empty message marks a text that must be accepted. The large rows guard against narrowing
    // before the range check: 4294967297 would wrap to 1 in 32 bits, and 4294967296 to 0, which
    // lies inside 0 to 255.
    struct Case {
        const char* text;
        long long min, max;
        long long value;      // when message is empty
        const char* message;  // what the throwing form says after `Algo: --opt: `
    } cases[] = {
        {"42", INT_MIN, INT_MAX, 42, ""},
        {"-7", INT_MIN, INT_MAX, -7, ""},
        {"+7", INT_MIN, INT_MAX, 7, ""},
        {"007", INT_MIN, INT_MAX, 7, ""},  // decimal, not octal
        {"2147483647", INT_MIN, INT_MAX, INT_MAX, ""},
        {"-2147483648", INT_MIN, INT_MAX, INT_MIN, ""},
        {"2147483648", INT_MIN, INT_MAX, 0, "\"2147483648\" is out of range (-2147483648 to 2147483647)"},
        {"4294967297", INT_MIN, INT_MAX, 0, "\"4294967297\" is out of range (-2147483648 to 2147483647)"},
        {"4294967296", 0, 255, 0, "\"4294967296\" is out of range (0 to 255)"},
        {"99999999999999999999", INT_MIN, INT_MAX, 0, "is out of range"},
        {"9223372036854775807", LLONG_MIN, LLONG_MAX, LLONG_MAX, ""},
        {"0", 1, INT_MAX, 0, "\"0\" is out of range (1 to 2147483647)"},
        {"1x", INT_MIN, INT_MAX, 0, "\"1x\" is not an integer"},
        {"abc", INT_MIN, INT_MAX, 0, "\"abc\" is not an integer"},
        {"", INT_MIN, INT_MAX, 0, "\"\" is not an integer"},
        {" 1", INT_MIN, INT_MAX, 0, "\" 1\" is not an integer"},
        {"1 ", INT_MIN, INT_MAX, 0, "\"1 \" is not an integer"},
        {"1.0", INT_MIN, INT_MAX, 0, "\"1.0\" is not an integer"},
        {"0x10", INT_MIN, INT_MAX, 0, "\"0x10\" is not an integer"},
        {"--1", INT_MIN, INT_MAX, 0, "\"--1\" is not an integer"},
        {"-", INT_MIN, INT_MAX, 0, "\"-\" is not an integer"},
        {"1e3", INT_MIN, INT_MAX, 0, "\"1e3\" is not an integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A sentinel that no row has as its value, so a write on failure would show.
        long long v = 12345;
        const bool ok = readWholeInt(c.text, c.min, c.max, &v);
        EXPECT_EQ(ok, *c.message == 0);
        EXPECT_EQ(v, ok ? c.value : 12345);  // unchanged on failure
        // Accepted texts leave m empty; the call is repeated below to look at the returned value.
        const std::string m = thrown([&] { checkedInt("Weftcall", "--ploidy", c.text, c.min, c.max); });
        if (ok) {
            EXPECT_EQ(checkedInt("Weftcall", "--ploidy", c.text, c.min, c.max), c.value);
        } else {
            // rfind with position 0 can match at the start and nowhere else, which makes it a
            // prefix test.
            EXPECT_EQ(m.rfind("Weftcall: --ploidy: ", 0), 0u) << m;
            EXPECT_NE(m.find(c.message), std::string::npos) << m;
        }
    }
}

TEST(CheckedNumbers, OptionIntUsesTheTargetTypesRangeAndNamesTheOption) {
    // Without explicit bounds the limits come from the template type, so the same text can pass
    // for one type and fail for another.
    EXPECT_EQ(optionInt<int>("Weftcall", "ploidy", "2"), 2);
    EXPECT_EQ(thrown([] { optionInt<int>("Weftcall", "ploidy", "4294967297"); }),
              "Weftcall: --ploidy: \"4294967297\" is out of range (-2147483648 to 2147483647)");
    EXPECT_EQ(thrown([] { optionInt<int>("Weftcall", "ploidy", "1x", 1); }),
              "Weftcall: --ploidy: \"1x\" is not an integer");
    EXPECT_EQ(thrown([] { optionInt<uint8_t>("Weftcall", "min_base_qual", "256"); }),
              "Weftcall: --min_base_qual: \"256\" is out of range (0 to 255)");
    // A negative text must not wrap: -1 cast to 32 unsigned bits would be 4294967295, which the
    // next check accepts as a legitimate value.
    EXPECT_EQ(thrown([] { optionInt<uint32_t>("X", "n", "-1"); }), "X: --n: \"-1\" is out of range (0 to 4294967295)");
    EXPECT_EQ(optionInt<uint32_t>("X", "n", "4294967295"), 4294967295u);
    EXPECT_EQ(optionInt<int64_t>("X", "n", "-9223372036854775808"), INT64_MIN);
    // No name before the message when there is none to give.
    EXPECT_EQ(thrown([] { checkedInt("", "MIN", "q", 0, 1); }), "MIN: \"q\" is not an integer");
}

TEST(CheckedNumbers, RealsAreReadWholeFiniteAndInRange) {
    // Overflow counts as not finite and not as out of range: 1e309 exceeds the largest double,
    // about 1.8e308, so it is refused before the bounds are considered. The bounds are printed in
    // short form, 0.1 as 0.1.
    struct Case {
        const char* text;
        double min, max;
        double value;
        const char* message;
    } cases[] = {
        {"0.5", 0, 1, 0.5, ""},
        {"-1e-3", -1, 1, -1e-3, ""},
        {"3", 0, 10, 3, ""},
        {".25", 0, 1, .25, ""},
        {"1e308", 0, 1.7976931348623157e308, 1e308, ""},
        {"1e309", -1e308, 1e308, 0, "\"1e309\" is not a finite number"},
        {"inf", 0, 1, 0, "\"inf\" is not a finite number"},
        {"nan", 0, 1, 0, "\"nan\" is not a finite number"},
        {"abc", 0, 1, 0, "\"abc\" is not a number"},
        {"0.5x", 0, 1, 0, "\"0.5x\" is not a number"},
        {"", 0, 1, 0, "\"\" is not a number"},
        {" 0.5", 0, 1, 0, "\" 0.5\" is not a number"},
        {"0.5 ", 0, 1, 0, "\"0.5 \" is not a number"},
        {"1.5", 0, 1, 0, "\"1.5\" is out of range (0 to 1)"},
        {"-0.1", 0, 0.1, 0, "\"-0.1\" is out of range (0 to 0.1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        double v = 12345;
        const bool ok = readWholeReal(c.text, c.min, c.max, &v);
        EXPECT_EQ(ok, *c.message == 0);
        // Exact comparison works because text and literal are expected to round to the same
        // double.
        EXPECT_EQ(v, ok ? c.value : 12345);
        if (ok) {
            EXPECT_EQ(optionReal("Weftcall", "prior", c.text, c.min, c.max), c.value);
        } else {
            const std::string m = thrown([&] { optionReal("Weftcall", "prior", c.text, c.min, c.max); });
            EXPECT_EQ(m.rfind("Weftcall: --prior: ", 0), 0u) << m;
            EXPECT_NE(m.find(c.message), std::string::npos) << m;
        }
    }
}

TEST(CheckedNumbers, SizesTakeBinarySuffixes) {
    // Status is 0 or an errno value. Suffixes multiply by powers of 1024 in either case, so 8k is
    // 8 * 1024 = 8192. 17179869184G is 2^34 * 2^30 = 2^64, one more than a uint64_t holds.
    struct Case {
        const char* text;
        int status;
        uint64_t value;
    } cases[] = {
        {"100", 0, 100},
        {"0", 0, 0},
        {"8k", 0, 8192},
        {"4M", 0, 4u << 20},
        {"4m", 0, 4u << 20},
        {"1G", 0, 1u << 30},
        {"16777216", 0, 16777216},
        {"18446744073709551615", 0, UINT64_MAX},
        {"18446744073709551616", ERANGE, UINT64_MAX},
        {"17179869184G", ERANGE, UINT64_MAX},
        {"", EINVAL, 7},
        {"x", EINVAL, 7},
        {"-5", EINVAL, 7},
        {"+5", EINVAL, 7},
        {" 5", EINVAL, 7},
        {"5 ", EINVAL, 7},
        {"1.5M", EINVAL, 7},
        {"12Q", EINVAL, 7},
        {"4KB", EINVAL, 7},
        {"K", EINVAL, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Malformed text must leave this 7 in place, whereas overflow stores UINT64_MAX; that
        // differs from readWholeInt, which writes nothing on either failure.
        uint64_t v = 7;
        EXPECT_EQ(parseSize(c.text, &v), c.status);
        EXPECT_EQ(v, c.value);
    }
}

TEST(CheckedNumbers, EnvironmentSizesFallBackOrClampWithAWarning) {
    // With default 1000 and range 1 to 2^20, an unset or empty variable gives the default
    // silently. Malformed text and 0 give the default with a warning; 0 is not raised to the
    // minimum 1. Values above the maximum are cut to 1048576, also with a warning.
    struct Case {
        const char* text;  // null: unset
        uint64_t value;
        bool warns;
    } cases[] = {
        {nullptr, 1000, false}, {"", 1000, false},       {"64K", 65536, false},  {"10", 10, false},
        {"12Q", 1000, true},    {"-5", 1000, true},      {"0", 1000, true},      {"2G", 1u << 20, true},
        {"99999999999999999999", 1u << 20, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        if (c.text) {
            // The last argument 1 overwrites the value left by the previous row.
            setenv("MORVATEL_TEST_SIZE", c.text, 1);
        } else {
            unsetenv("MORVATEL_TEST_SIZE");
        }
        // Capture starts just before the call and ends just after it, so err holds the output of
        // this row alone.
        testing::internal::CaptureStderr();
        const uint64_t v = envSize("MORVATEL_TEST_SIZE", 1000, 1, 1u << 20);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(v, c.value);
        if (c.warns) {
            // Building a string from c.text is valid here because the one row with a null text
            // expects no warning.
            EXPECT_NE(err.find("MORVATEL_TEST_SIZE=\"" + std::string(c.text) + "\""), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
    // The environment outlives the test, so the last row's value is taken out again.
    unsetenv("MORVATEL_TEST_SIZE");
}

}  // namespace
