/*
 * Turns text into range-checked numbers. readWholeInt, readWholeReal and parseSize report failure
 * by their result; checkedInt and checkedReal call the first two and, only after a failure, read
 * the text again to choose the message they throw. Sizes from the environment never throw: envSize
 * fetches the text, and sizeSetting replaces an unusable value with a default or limit and warns
 * on stderr.
 */
#include "base/numbers.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

// Shortest text that reads back as the same double: "0.1", not "0.10000000000000001".
std::string realText(double v) {
    char buf[64];
    // to_chars adds no terminating zero; r.ptr marks the end of the text.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string prefix(const std::string& who, const std::string& what, const char* text) {
    std::string m;
    if (!who.empty()) m = who + ": ";
    if (!what.empty()) m += what + ": ";
    return m + "\"" + (text ? text : "") + "\"";
}

// Decimal digits only after an optional sign; the number must start at the first character.
bool startsLikeInt(const char* p) {
    // strtoll would skip leading blanks by itself, so this check is what refuses " 1".
    if (*p == '+' || *p == '-') ++p;
    return std::isdigit(static_cast<unsigned char>(*p)) != 0;
}

}  // namespace

bool readWholeInt(const char* text, long long min, long long max, long long* out) {
    if (!text || !startsLikeInt(text)) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success; a stale ERANGE would refuse
    // a good number.
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (errno == ERANGE || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

bool readWholeReal(const char* text, double min, double max, double* out) {
    if (!text || !*text || std::isspace(static_cast<unsigned char>(*text))) return false;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // strtod also accepts "inf" and "nan" and returns infinity for "1e999"; isfinite refuses all
    // three.
    if (end == text || *end != '\0' || !std::isfinite(v) || v < min || v > max) return false;
    *out = v;
    return true;
}

long long checkedInt(const std::string& who, const std::string& what, const char* text, long long min,
                     long long max) {
    long long v = 0;
    if (readWholeInt(text, min, max, &v)) return v;
    if (!text || !startsLikeInt(text)) throw std::invalid_argument(prefix(who, what, text) + " is not an integer");
    char* end = nullptr;
    // Tells bad text from a bad range: "12x" stops at the x, while a number too long for a long
    // long is read to its end and falls through to the range message.
    std::strtoll(text, &end, 10);
    if (*end != '\0') throw std::invalid_argument(prefix(who, what, text) + " is not an integer");
    throw std::invalid_argument(prefix(who, what, text) + " is out of range (" + std::to_string(min) + " to " +
                                std::to_string(max) + ")");
}

double checkedReal(const std::string& who, const std::string& what, const char* text, double min, double max) {
    double v = 0;
    if (readWholeReal(text, min, max, &v)) return v;
    const double any = std::numeric_limits<double>::max();
    // Retried over all finite values: success means that only the caller's range was missed.
    // Otherwise "1e999" is reported as not finite and "abc" as not a number.
    if (!readWholeReal(text, -any, any, &v)) {
        char* end = nullptr;
        const bool whole = text && *text && !std::isspace(static_cast<unsigned char>(*text)) &&
                           (std::strtod(text, &end), *end == '\0');
        throw std::invalid_argument(prefix(who, what, text) + (whole ? " is not a finite number" : " is not a number"));
    }
    throw std::invalid_argument(prefix(who, what, text) + " is out of range (" + realText(min) + " to " +
                                realText(max) + ")");
}

double optionReal(const std::string& who, const char* option, const char* text, double min, double max) {
    return checkedReal(who, std::string("--") + option, text, min, max);
}

int parseSize(const char* text, uint64_t* out) {
    if (!text || !std::isdigit(static_cast<unsigned char>(*text))) return EINVAL;
    const char* p = text;
    uint64_t v = 0;
    bool over = false;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        const unsigned d = static_cast<unsigned>(*p - '0');
        // Tests v * 10 + d against the 64-bit limit without computing it. The scan goes on after
        // an overflow, so that a bad suffix still gives EINVAL.
        if (v > (UINT64_MAX - d) / 10) over = true;
        else v = v * 10 + d;
    }
    unsigned shift = 0;
    switch (*p) {
    case '\0': break;
    case 'k': case 'K': shift = 10; ++p; break;
    case 'm': case 'M': shift = 20; ++p; break;
    case 'g': case 'G': shift = 30; ++p; break;
    default: return EINVAL;
    }
    if (*p != '\0') return EINVAL;
    // A larger v would lose high bits in the shift; "2K" passes and becomes 2 << 10 = 2048.
    if (over || v > (UINT64_MAX >> shift)) {
        *out = UINT64_MAX;
        return ERANGE;
    }
    *out = v << shift;
    return 0;
}

uint64_t envSize(const char* name, uint64_t def, uint64_t min, uint64_t max) {
    return sizeSetting(name, std::getenv(name), def, min, max);
}

uint64_t sizeSetting(const char* name, const char* text, uint64_t def, uint64_t min, uint64_t max) {
    if (!text || !*text) return def;
    uint64_t v = 0;
    const int status = parseSize(text, &v);
    // A text past 64 bits is not caught here: parseSize left UINT64_MAX in v, which the test
    // against max then handles.
    if (status == EINVAL || v < min) {
        std::fprintf(stderr, "Warning: environment variable %s=\"%s\" is not a size from %llu to %llu; using %llu\n",
                     name, text, (unsigned long long)min, (unsigned long long)max, (unsigned long long)def);
        return def;
    }
    if (v > max) {
        std::fprintf(stderr, "Warning: environment variable %s=\"%s\" is above %llu; using %llu\n", name, text,
                     (unsigned long long)max, (unsigned long long)max);
        return max;
    }
    return v;
}
