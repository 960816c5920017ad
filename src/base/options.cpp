/*
 * Turns command lines into typed values for handlers, writes usage text from the same rows, and
 * supplies the splitters and number parsers. Rows go into specs_ and bindings_ in step, so one
 * index serves both. parse builds the getopt arrays from specs_ on demand, parseAll maps what
 * getopt returns back to a row index, and applyRow reads the value and calls the row's handler.
 * Whatever changes the rows must call invalidate, because an empty longopts_ is the sole signal to
 * rebuild. The splitters share forEachField and differ in what they keep of each field.
 */
#include "base/options.h"

#include "base/numbers.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <algorithm>
#include <string_view>

OptionSet& OptionSet::add(const OptionSpec* table) {
    for (const OptionSpec* row = table; row && row->name; ++row) {
        specs_.push_back(*row);
        // An empty binding keeps the indices matched; having no handler, such a row is refused by
        // applyRow and serves callers that use parse directly.
        bindings_.emplace_back();
    }
    invalidate();
    return *this;
}

void OptionSet::addBound(const OptionSpec& spec, Binding binding) {
    // Checked before either push, so a throw leaves both vectors at equal length.
    for (const OptionSpec& s : specs_)
        if (std::strcmp(s.name, spec.name) == 0)
            throw std::logic_error(std::string("option taken twice: ") + spec.name);
    specs_.push_back(spec);
    bindings_.push_back(std::move(binding));
    invalidate();
}

void OptionSet::applyRow(const std::string& who, size_t row, const char* text) {
    const Binding& b = bindings_.at(row);
    // Only the value errors use messageName; the handler still gets the declared name in v.name.
    const char* name = b.messageName ? b.messageName : specs_[row].name;
    if (!b.apply) throw std::invalid_argument(who + ": " + unknownText_);
    OptionValue v;
    v.name = specs_[row].name;
    v.text = text ? text : "";
    if (b.type == OptionType::INT) {
        if (b.statedRange)
            v.integer = checkedInt(who, std::string("--") + name, v.text, b.min, b.max);
        else
            v.integer = optionInt<int32_t>(who, name, v.text);
        // The 32-bit read comes first, then the row's own range: with min 1 and max 10, "12" is
        // read without complaint and refused here as "who: invalid name 12".
        if (v.integer < b.min || v.integer > b.max)
            throw std::invalid_argument(who + ": invalid " + name + " " + v.text);
    } else if (b.type == OptionType::REAL) {
        v.real = optionReal(who, name, v.text, b.realMin, b.realMax);
    }
    // Only OptionRefused gets the "who: " prefix; other exceptions of a handler pass through
    // unchanged.
    try {
        b.apply(v);
    } catch (const OptionRefused& e) {
        throw std::invalid_argument(who + ": " + e.what());
    }
}

int OptionSet::parseAll(const std::string& who, int argc, char** argv) {
    int li = -1;
    for (int c; (c = parse(argc, argv, &li)) != -1;) {
        // One past the last row means "no row found", so '?' and an unmatched letter end in the
        // same throw below.
        size_t row = specs_.size();
        if (c == 0) {
            // longopts_ is built in the order of specs_, so getopt's long index is also the row
            // index.
            row = static_cast<size_t>(li);
        } else if (c != '?') {
            // A row with a short letter comes back as that letter even when its long name was
            // typed, so it is found by letter here.
            for (size_t i = 0; i < specs_.size(); ++i)
                if (specs_[i].short_name == c) row = i;
        }
        if (row >= specs_.size()) throw std::invalid_argument(who + ": " + unknownText_);
        // optarg is null for an option without an argument; applyRow turns that into "".
        applyRow(who, row, optarg);
    }
    return optind;
}

// Bypasses getopt and its global state. False means only that the name is unknown; a bad value or
// a row without a handler throws.
bool OptionSet::apply(const std::string& who, const char* name, const char* text) {
    for (size_t i = 0; i < specs_.size(); ++i) {
        if (std::strcmp(specs_[i].name, name) != 0) continue;
        applyRow(who, i, text);
        return true;
    }
    return false;
}

void OptionSet::printSynopsis(FILE* out, const std::string& algo, const std::string& synopsis) const {
    std::string text;
    // Substituted by hand rather than through printf, so other percent signs stay literal. For
    // "Usage for %s:\n" and the name "map", the hit is at 10: "Usage for " and "map" are appended
    // and the search resumes at 12. The name itself is not searched for "%s".
    for (const std::string* part : {&usageHeading_, &synopsis})
        for (size_t at = 0;;) {
            const size_t hit = part->find("%s", at);
            text.append(*part, at, hit == std::string::npos ? std::string::npos : hit - at);
            if (hit == std::string::npos) break;
            text += algo;
            at = hit + 2;
        }
    std::fputs(text.c_str(), out);
}

void OptionSet::printAlgoUsage(FILE* out, const std::string& algo, const std::string& synopsis) const {
    printSynopsis(out, algo, synopsis);
    // printUsage prints nothing without rows, so the heading cannot appear twice.
    if (specs_.empty() && optionsHeadingWhenEmpty_) std::fprintf(out, "Options for %s:\n", algo.c_str());
    printUsage(out, "Options for %s:\n", algo.c_str());
}

void OptionSet::printAlgoUsage(FILE* out, const std::string& algo, const std::string& synopsis,
                               const std::vector<std::string>& lead) const {
    printSynopsis(out, algo, synopsis);
    if (specs_.empty() && !optionsHeadingWhenEmpty_) return;
    std::fprintf(out, "Options for %s:\n", algo.c_str());
    std::vector<const OptionSpec*> rows;
    // The outer loop runs over lead to give its order; names that match no row, or a hidden one,
    // are skipped.
    for (const std::string& name : lead)
        for (const OptionSpec& s : specs_)
            if (s.help && name == s.name) rows.push_back(&s);
    std::vector<const OptionSpec*> rest;
    for (const OptionSpec& s : specs_)
        if (s.help && std::find(lead.begin(), lead.end(), s.name) == lead.end()) rest.push_back(&s);
    // Byte order, so capitals sort before small letters. Rows c, a, b with lead {b} print as b, a,
    // c.
    std::sort(rest.begin(), rest.end(),
              [](const OptionSpec* a, const OptionSpec* b) { return std::strcmp(a->name, b->name) < 0; });
    rows.insert(rows.end(), rest.begin(), rest.end());
    printRows(out, rows);
}

// Both must go together: parse appends to shortopts_, so leftover letters would be listed again on
// a rebuild.
void OptionSet::invalidate() {
    longopts_.clear();
    shortopts_.clear();
}

int OptionSet::parse(int argc, char** argv, int* longindex) {
    // With unchanged rows the scan continues where the last call stopped; starting on another
    // argument vector needs invalidate first.
    if (longopts_.empty()) {
        longopts_.reserve(specs_.size() + 1);
        for (const OptionSpec& s : specs_) {
            if (s.short_name) {
                // A letter k becomes "k", "k:" for a required argument or "k::" for an optional
                // one.
                shortopts_ += s.short_name;
                if (s.has_arg == required_argument) shortopts_ += ':';
                else if (s.has_arg == optional_argument) shortopts_ += "::";
            }
            // With a null flag pointer getopt_long returns the last member, the letter or 0. The
            // cast keeps a char with its high bit set from turning negative and being taken for
            // the -1 that ends the scan.
            longopts_.push_back({s.name, s.has_arg, nullptr, static_cast<unsigned char>(s.short_name)});
        }
        // The all-zero row ends the table for getopt_long, and also makes longopts_ non-empty when
        // there are no rows, so the scan is not restarted on every call.
        longopts_.push_back({nullptr, 0, nullptr, 0});
        // 0 rather than 1: glibc then also forgets a half-scanned group of short options left over
        // from a previous argument vector; it sets optind to 1 itself.
        optind = 0;
    }
    return getopt_long(argc, argv, shortopts_.c_str(), longopts_.data(), longindex);
}

void OptionSet::printUsage(FILE* out, const char* header_fmt, ...) const {
    if (specs_.empty()) return;
    if (header_fmt) {
        va_list ap;
        va_start(ap, header_fmt);
        std::vfprintf(out, header_fmt, ap);
        va_end(ap);
    }
    std::vector<const OptionSpec*> rows;
    for (const OptionSpec& s : specs_)
        if (s.help) rows.push_back(&s);
    printRows(out, rows);
}

void OptionSet::printRows(FILE* out, const std::vector<const OptionSpec*>& rows) {
    constexpr int kHelpColumn = 24;
    for (const OptionSpec* row : rows) {
        const OptionSpec& s = *row;
        // Both forms put 8 characters before the name, so long names line up with or without a
        // letter.
        int w = s.short_name ? std::fprintf(out, "  -%c, --%s", s.short_name, s.name)
                             : std::fprintf(out, "      --%s", s.name);
        // At least one space must precede the help: a 15-letter name gives w = 23 and fits, a
        // 16-letter one gives 24 and sends the help to the next line.
        if (w > kHelpColumn - 1) {
            std::fputc('\n', out);
            w = 0;
        }
        const char* p = s.help;
        for (;;) {
            for (; w < kHelpColumn; ++w) std::fputc(' ', out);
            const char* nl = std::strchr(p, '\n');
            size_t len = nl ? static_cast<size_t>(nl - p) : std::strlen(p);
            std::fwrite(p, 1, len, out);
            std::fputc('\n', out);
            if (!nl) break;
            p = nl + 1;
            // Each further line of the help starts at column 0 and is padded to the help column
            // again.
            w = 0;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Splitters

void splitFirst(const char* s, const char* sep, std::string& head, std::string& tail) {
    // Only the first separator counts: "a=b=c" split at "=" gives "a" and "b=c".
    const char* hit = std::strstr(s, sep);
    if (!hit) {
        head = s;
        tail.clear();
        return;
    }
    head.assign(s, static_cast<size_t>(hit - s));
    tail = hit + std::strlen(sep);
}

namespace {

// Calls fn(begin, length) for every field of s by the shared empty-field rules.
template <typename Fn>
void forEachField(const char* s, const char* sep, Fn&& fn) {
    const size_t seplen = std::strlen(sep);
    if (seplen == 0) {  // no caller passes an empty separator; treat the text as one field
        if (*s) fn(s, std::strlen(s));
        return;
    }
    const char* p = s;
    for (;;) {
        const char* hit = std::strstr(p, sep);
        if (!hit) {
            if (*p) fn(p, std::strlen(p));
            return;
        }
        // The callback runs before p moves on, and the next search starts behind the separator, so
        // splitInPlace may overwrite the separator here.
        fn(p, static_cast<size_t>(hit - p));
        p = hit + seplen;
    }
}

}  // namespace

// The pointers in out refer into s, which must be writable and outlive them.
void splitInPlace(char* s, const char* sep, std::vector<char*>& out) {
    forEachField(s, sep, [&](const char* begin, size_t len) {
        char* field = const_cast<char*>(begin);
        if (field[len] != '\0') field[len] = '\0';  // the first character of the separator
        out.push_back(field);
    });
}

void split(const char* s, const char* sep, std::vector<std::string>& out) {
    forEachField(s, sep, [&](const char* begin, size_t len) { out.emplace_back(begin, len); });
}

namespace {

// Calls fn(key, value) for every field of s, split at the first kvsep inside the field (a field
// without it is a key with an empty value). Views only: the callers copy what they keep, once.
template <typename Fn>
void forEachKeyValue(const char* s, const char* sep, const char* kvsep, Fn&& fn) {
    const std::string_view kv(kvsep);
    forEachField(s, sep, [&](const char* begin, size_t len) {
        const std::string_view field(begin, len);
        // The search is confined to this field. "a=1=2" gives key "a" and value "1=2"; an empty
        // kvsep gives an empty key and the whole field as value.
        const size_t at = kv.empty() ? 0 : field.find(kv);
        if (at == std::string_view::npos)
            fn(field, std::string_view());
        else
            fn(field.substr(0, at), field.substr(at + kv.size()));
    });
}

}  // namespace

void splitKeyValues(const char* s, const char* sep, const char* kvsep,
                    std::vector<std::pair<std::string, std::string>>& out) {
    forEachKeyValue(s, sep, kvsep, [&](std::string_view key, std::string_view value) {
        // Keeps repeated keys and their order, unlike parseKeyValues.
        out.emplace_back(std::string(key), std::string(value));
    });
}

// A key given twice keeps its last value.
void parseKeyValues(const char* s, const char* sep, const char* kvsep,
                    std::map<std::string, std::string>& out) {
    forEachKeyValue(s, sep, kvsep, [&](std::string_view key, std::string_view value) {
        // Also replaces entries that were in out before the call, so a map may be filled with
        // defaults first.
        out.insert_or_assign(std::string(key), std::string(value));
    });
}

// ---------------------------------------------------------------------------------------------
// Number parsers

namespace {

// Signs and blanks are skipped only to find the prefix, so "-0x1F" selects 16; the caller's strtol
// still reads from the start of the text.
int integerBase(const char* text) {
    const char* p = text;
    while (*p == '+' || *p == '-' || std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return 16;
    if (p[0] == '0') return 8;
    return 10;
}

}  // namespace

int parseBool(const char* text, bool* out) {
    if (strcasecmp(text, "true") == 0) {
        *out = true;
        return 0;
    }
    if (strcasecmp(text, "false") == 0) {
        *out = false;
        return 0;
    }
    // Words such as "1" or "yes" end here, with *out untouched.
    return EINVAL;
}

int parseInt(const char* text, int* out) {
    return parseInt(text, INT_MIN, INT_MAX, out);
}

int parseInt(const char* text, const int& min, const int& max, int* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, integerBase(text));
    if (end == text) return EINVAL;
    // errno is not needed where long is wider than int: strtol saturates on overflow, which lands
    // outside the bounds. With [0, 255], "300" stores 255 and returns ERANGE.
    if (v < min) {
        *out = min;
        return ERANGE;
    }
    if (v > max) {
        *out = max;
        return ERANGE;
    }
    *out = static_cast<int>(v);
    return 0;
}

int parseUInt(const char* text, unsigned* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, integerBase(text));
    if (end == text) return EINVAL;
    // strtoul accepts a minus sign and wraps: "-1" becomes ULONG_MAX and, where unsigned long is
    // wider than unsigned, is reported as out of range.
    if (errno == ERANGE || v > UINT_MAX) {
        *out = UINT_MAX;
        return ERANGE;
    }
    *out = static_cast<unsigned>(v);
    return 0;
}

int parseLong(const char* text, long* out) {
    char* end = nullptr;
    errno = 0;
    *out = std::strtol(text, &end, integerBase(text));
    // strtol has already stored LONG_MIN or LONG_MAX in *out. When no number is found *out becomes
    // 0, whereas parseInt leaves it alone.
    if (errno == ERANGE) return ERANGE;
    if (end == text) return EINVAL;
    return 0;
}

int parseDouble(const char* text, double* out) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    // ERANGE with a nonzero result, as for a subnormal number, does not count as underflow and is
    // accepted.
    const bool underflow = errno == ERANGE && v == 0.0;
    *out = v;
    if (end == text) return EINVAL;
    // Reached by an overflow such as "1e999" and by a literal "inf" alike; both store the largest
    // finite value of that sign.
    if (std::isinf(v)) {
        *out = v > 0 ? DBL_MAX : -DBL_MAX;
        return ERANGE;
    }
    if (underflow) return ERANGE;
    return 0;
}

int parseDouble(const char* text, const double& min, const double& max, double* out) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    const bool underflow = errno == ERANGE && v == 0.0;
    *out = v;
    if (end == text) return EINVAL;
    if (v < min) {
        *out = min;
        return ERANGE;
    }
    if (v > max) {
        *out = max;
        return ERANGE;
    }
    // The bounds are tested before underflow: "1e-400" with [1, 2] reads as 0 and stores 1, while
    // a range holding 0 keeps the 0. Both return ERANGE.
    return underflow ? ERANGE : 0;
}

bool parseWholeInt(const char* text, long long min, long long max, long long* out) {
    return readWholeInt(text, min, max, out);
}
