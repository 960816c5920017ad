#pragma once
// Option tables for getopt_long and the small text parsers used wherever options or key=value
// lists are read.

#include <getopt.h>

#include <cfloat>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

// One option row. Tables are static arrays of these ending with a row whose name is null.
struct OptionSpec {
    const char* name;     // long name without "--"
    int has_arg;          // no_argument (0), required_argument (1), optional_argument (2)
    char short_name;      // short letter, 0 for none
    const char* help;     // usage text; null hides the option from the usage (still accepted)
};

// Option collections: a family of options (the assembly settings, the genotyping settings...)
// declared once, each row with its name, value type, range and help text and the handler that
// stores the value into the family's settings object T. The defaults are T's member
// initializers. An algo takes the collections it needs, each bound to its settings object, plus
// rows of its own into one OptionSet, which reads the option segment and writes the usage.
//
// Values are read by the checked parsers of base/numbers.h: INT is a 32-bit integer (outside it:
// `Algo: --name: "text" is out of range (...)`), and then the row's own range [min, max]
// (outside it: "Algo: invalid name text", or with `statedRange` the number parser's message naming
// the range, `Algo: --name: "text" is out of range (min to max)`); REAL is a finite real in
// [realMin, realMax] (outside it: the number parser's message naming the range).
enum class OptionType { FLAG, INT, REAL, TEXT };

// One option's value, read by its row's type.
struct OptionValue {
    const char* name = "";  // the row's long name, for a handler's message
    const char* text = "";  // as given; "" for a flag
    long long integer = 0;  // INT
    double real = 0;        // REAL
};

// Thrown by a row's handler for a value it refuses; the OptionSet puts "<algo>: " in front.
struct OptionRefused : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

template <typename T>
struct OptionRow {
    using Target = T;
    const char* name;   // long name without "--"
    OptionType type;
    const char* help;   // usage text; null hides the option from the usage (still accepted)
    void (*apply)(T& target, const OptionValue& value);
    long long min = INT_MIN;  // INT only: the accepted range
    long long max = INT_MAX;
    char shortName = 0;
    bool statedRange = false;  // INT only: see above
    double realMin = -DBL_MAX;  // REAL only: the accepted range
    double realMax = DBL_MAX;
    // The name the value errors give in place of `name`, for an option whose declared name
    // (which getopt's own messages show) is not the one its users read in those errors.
    const char* messageName = nullptr;
};

template <typename T>
using OptionCollection = std::vector<OptionRow<T>>;

// The row makers of a collection over T, so that a table reads as one row a line.
template <typename T>
struct OptionRows {
    using Apply = void (*)(T&, const OptionValue&);
    static OptionRow<T> flag(const char* name, const char* help, Apply apply) {
        return {.name = name, .type = OptionType::FLAG, .help = help, .apply = apply};
    }
    static OptionRow<T> text(const char* name, const char* help, Apply apply, char shortName = 0) {
        return {.name = name, .type = OptionType::TEXT, .help = help, .apply = apply, .shortName = shortName};
    }
    static OptionRow<T> integer(const char* name, const char* help, Apply apply, long long min = INT_MIN,
                                long long max = INT_MAX) {
        return {.name = name, .type = OptionType::INT, .help = help, .apply = apply, .min = min, .max = max};
    }
    static OptionRow<T> real(const char* name, const char* help, Apply apply, double min = -DBL_MAX,
                             double max = DBL_MAX) {
        return {.name = name, .type = OptionType::REAL, .help = help, .apply = apply, .realMin = min, .realMax = max};
    }
    // A value stored in single precision: refused outside the float range rather than made infinite.
    static OptionRow<T> single(const char* name, const char* help, Apply apply) {
        return real(name, help, apply, -FLT_MAX, FLT_MAX);
    }
};

// Drives getopt_long over a list of OptionSpec rows and prints the option part of usage texts.
// getopt_long keeps process-wide state, so parse only on the main thread.
class OptionSet {
public:
    OptionSet() = default;
    explicit OptionSet(const OptionSpec* table) { add(table); }
    OptionSet(const OptionSet&) = delete;
    OptionSet& operator=(const OptionSet&) = delete;

    // Appends the rows up to the null-name row.
    OptionSet& add(const OptionSpec* table);

    // Appends a collection's rows, bound to the object their handlers set (which must outlive
    // the parse). The rows are OptionRow<T> or a type derived from it that carries more about
    // each option. A name taken twice is a programming error (std::logic_error).
    template <typename Row>
    OptionSet& take(const std::vector<Row>& rows, std::type_identity_t<typename Row::Target>& target) {
        using T = typename Row::Target;
        for (const OptionRow<T>& r : rows)
            addBound({r.name, r.type == OptionType::FLAG ? no_argument : required_argument, r.shortName, r.help},
                     {r.type, r.min, r.max, r.statedRange, r.realMin, r.realMax, r.messageName,
                      [&target, apply = r.apply](const OptionValue& v) { apply(target, v); }});
        return *this;
    }

    // Reads the option segment argv[1..argc) by the taken rows and returns the index of the first
    // word after the options. `who` (the algo's name) starts every message: std::invalid_argument
    // "who: unknown option" for an unknown option, a missing value or a row without a handler,
    // and the value errors of the rows.
    int parseAll(const std::string& who, int argc, char** argv);

    // The words after "who: " for an unknown option or a missing value (default "unknown option"),
    // for an algo whose users have long seen other words.
    OptionSet& unknownOptionText(std::string text) {
        unknownText_ = std::move(text);
        return *this;
    }

    // The first line of the usage, "%s" the algo's name (default "Usage for %s:\n"), for an algo
    // whose usage has long named its mode there.
    OptionSet& usageHeading(std::string format) {
        usageHeading_ = std::move(format);
        return *this;
    }

    // Prints "Options for <algo>:" also when there is no row at all.
    OptionSet& optionsHeadingWhenEmpty() {
        optionsHeadingWhenEmpty_ = true;
        return *this;
    }

    // Applies one taken option by its long name; false when no taken row has that name.
    bool apply(const std::string& who, const char* name, const char* text);

    // An algo's help: "Usage for <algo>:" and the synopsis (each "%s" in both becomes the algo's
    // name), then "Options for <algo>:" and the rows with a help text: the lead rows in the
    // order given, then the others by name.
    void printAlgoUsage(FILE* out, const std::string& algo, const std::string& synopsis,
                        const std::vector<std::string>& lead) const;
    // The same with the rows in the order they were taken.
    void printAlgoUsage(FILE* out, const std::string& algo, const std::string& synopsis) const;

    // getopt_long over the rows: a short letter, 0 for a long-only option (*longindex is then its
    // row index), '?' for an unknown option or a missing argument, -1 at the end. The first call
    // after a change of the rows builds the getopt arguments and restarts the scan at argv[1].
    int parse(int argc, char** argv, int* longindex);

    // Prints the optional header (a printf format) and every row that has a help text, with the
    // help texts starting at column 24. Prints nothing at all when there are no rows.
    void printUsage(FILE* out, const char* header_fmt, ...) const
        __attribute__((format(printf, 3, 4)));

    // Drops the built getopt arguments; the next parse rebuilds them.
    void invalidate();

    const std::vector<OptionSpec>& specs() const { return specs_; }
    const OptionSpec& spec(int index) const { return specs_.at(static_cast<size_t>(index)); }

private:
    struct Binding {
        OptionType type = OptionType::TEXT;
        long long min = 0, max = 0;
        bool statedRange = false;
        double realMin = 0, realMax = 0;
        const char* messageName = nullptr;
        std::function<void(const OptionValue&)> apply;  // empty for rows added by add()
    };
    void addBound(const OptionSpec& spec, Binding binding);
    void applyRow(const std::string& who, size_t row, const char* text);
    void printSynopsis(FILE* out, const std::string& algo, const std::string& synopsis) const;
    static void printRows(FILE* out, const std::vector<const OptionSpec*>& rows);

    std::vector<OptionSpec> specs_;
    std::vector<Binding> bindings_;  // one per row of specs_
    std::string shortopts_;
    std::string unknownText_ = "unknown option";
    std::string usageHeading_ = "Usage for %s:\n";
    bool optionsHeadingWhenEmpty_ = false;
    std::vector<struct option> longopts_;  // empty until built
};

// Splitters. The separator is a non-empty string; empty fields between separators are kept, an
// empty last field is dropped: "a,,b," gives "a", "", "b"; "" gives nothing; "," gives one "".
void splitFirst(const char* s, const char* sep, std::string& head, std::string& tail);
void splitInPlace(char* s, const char* sep, std::vector<char*>& out);
void split(const char* s, const char* sep, std::vector<std::string>& out);
void splitKeyValues(const char* s, const char* sep, const char* kvsep,
                    std::vector<std::pair<std::string, std::string>>& out);
void parseKeyValues(const char* s, const char* sep, const char* kvsep,
                    std::map<std::string, std::string>& out);

// Number parsers. Status 0 on success, EINVAL (22) when no number starts the text, ERANGE (34)
// when the value is out of range (the bound that was hit is stored). Text after the number is
// ignored. Integers: "0x"/"0X" selects base 16, a leading '0' base 8, else base 10.
int parseBool(const char* text, bool* out);
int parseInt(const char* text, int* out);
int parseInt(const char* text, const int& min, const int& max, int* out);
int parseUInt(const char* text, unsigned* out);
int parseLong(const char* text, long* out);
int parseDouble(const char* text, double* out);
int parseDouble(const char* text, const double& min, const double& max, double* out);

// Whole-text decimal integer: an optional sign and digits only, nothing before or after them.
// Returns true and stores the value when it lies in [min, max]; false otherwise (out unchanged).
// For option values where "3x" or "10abc" must be refused, not read as 3 or 10 (readWholeInt
// in base/numbers.h, which also has the throwing forms).
bool parseWholeInt(const char* text, long long min, long long max, long long* out);
