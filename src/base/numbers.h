#pragma once
// Checked numbers for option values, settings from the environment and numeric fields of text
// files. The whole text is the number: "1x", "abc", "", " 1" and "1 " are refused, and a value
// outside the target's range is refused rather than wrapped (4294967297 is not an int, and is
// never read as 1). Integers are decimal with an optional sign; reals are what strtod reads, and
// must be finite.
//
// The option forms throw std::invalid_argument in the style of every algo's messages:
//   Weftcall: --ploidy: "1x" is not an integer
//   Weftcall: --ploidy: "0" is out of range (1 to 2147483647)

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

// Non-throwing forms: true and *out set when the whole text is a number in [min, max]; false
// otherwise, *out unchanged.
bool readWholeInt(const char* text, long long min, long long max, long long* out);
bool readWholeReal(const char* text, double min, double max, double* out);

// Throwing forms: `who` starts the message (an algo's name; may be empty), `what` names the value
// (an option as written, "--ploidy", or a variable or field name).
long long checkedInt(const std::string& who, const std::string& what, const char* text, long long min,
                     long long max);
double checkedReal(const std::string& who, const std::string& what, const char* text, double min, double max);

// An option's value as an integer of type T, by default over T's whole range. `option` is the
// long name without dashes.
template <typename T>
T optionInt(const std::string& who, const char* option, const char* text, T min = std::numeric_limits<T>::min(),
            T max = std::numeric_limits<T>::max()) {
    static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(long long) &&
                      (std::is_signed_v<T> || sizeof(T) < sizeof(long long)),
                  "the value must fit a long long");
    return static_cast<T>(checkedInt(who, std::string("--") + option, text, static_cast<long long>(min),
                                     static_cast<long long>(max)));
}

// An option's value as a finite real in [min, max].
double optionReal(const std::string& who, const char* option, const char* text,
                  double min = -std::numeric_limits<double>::max(),
                  double max = std::numeric_limits<double>::max());

// Sizes: decimal digits with an optional suffix K, M or G (either case; powers of 1024).
// Status 0 with *out set; EINVAL when the text is not a size (empty, sign, blank, fraction, other
// suffix); ERANGE when it does not fit 64 bits (*out = UINT64_MAX).
int parseSize(const char* text, uint64_t* out);

// A size setting's text (null when unset) read by the rule of envSize; `name` is for the warning.
uint64_t sizeSetting(const char* name, const char* text, uint64_t def, uint64_t min, uint64_t max);

// The environment variable `name` read as a size. Unset or empty: def. A text that is not a size,
// or a value below min: a warning naming the variable and its text, and def. A value above max
// (also one past 64 bits): a warning, and max. Settings from the environment are tuning, so a
// careless one is reported and the run goes on with a value that works.
uint64_t envSize(const char* name, uint64_t def, uint64_t min, uint64_t max);
