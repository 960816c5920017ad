/*
 * Turns the text of each segmentation option into a field of one settings block and hands the
 * block to a segmentation. Each row pairs an option name with a small function that parses the
 * text into its field, and a bad value leaves as an exception. Limits that concern one option are
 * enforced while its row is read; check() covers the remaining ones, so it belongs after the last
 * option and before applyTo().
 */
#include "algo/cnv/segmentation_settings.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/cnv/segments.h"
#include "base/err_fmt.h"
#include "base/numbers.h"

namespace {
// Nothing but blanks may follow the number: "12abc" or "1e999" is not 12 or 1.
bool wholeNumber(const char* text, bool real) {
    char* end = nullptr;
    // Base 0 lets strtoll take hexadecimal and octal forms, so "0x10" counts as a whole number.
    // Only the end position matters here; the value comes from parseInt or parseDouble.
    if (real) std::strtod(text, &end);
    else std::strtoll(text, &end, 0);
    if (end == text) return false;
    while (*end == ' ' || *end == '\t') ++end;
    return *end == '\0';
}
}  // namespace

void cnvIntOption(const std::string& algo, const char* opt, const char* text, int min, int max, int* out) {
    // The codes are used like errno values: 22 (EINVAL) for text that is no number, 34 (ERANGE)
    // for a number outside the limits. Text that fails wholeNumber never reaches parseInt.
    const int rc = wholeNumber(text, false) ? parseInt(text, min, max, out) : 22;
    if (rc == 22) throw std::invalid_argument(err_fmt("%s: Invalid %s value %s.\n", algo.c_str(), opt, text));
    if (rc == 34) {
        if (min == INT_MIN && max == INT_MAX)
            throw std::invalid_argument(err_fmt("%s: %s value %s is out of range.\n", algo.c_str(), opt, text));
        char buf[80];
        // The wording follows the bounds that are real: nperm 50 is "not an integer >= 100",
        // min_target_per_segment 6 is "out of range [2, 5]".
        if (max == INT_MAX) std::snprintf(buf, sizeof buf, "not an integer >= %d", min);
        else if (min == INT_MIN) std::snprintf(buf, sizeof buf, "not an integer <= %d", max);
        else std::snprintf(buf, sizeof buf, "out of range [%d, %d]", min, max);
        throw std::invalid_argument(err_fmt("%s: %s value %s is %s.\n", algo.c_str(), opt, text, buf));
    }
}

void cnvRealOption(const std::string& algo, const char* opt, const char* text, bool ranged, double min, double max,
                   double* out) {
    double v = 0;
    int rc = ranged ? parseDouble(text, min, max, &v) : parseDouble(text, &v);
    // strtod reads "nan" as a complete number, and NaN compares false with any limit, so it is
    // refused explicitly.
    if (!wholeNumber(text, true) || std::isnan(v)) rc = 22;
    if (rc != 22) *out = v;
    if (rc == 22) throw std::invalid_argument(err_fmt("%s: Invalid %s value %s.\n", algo.c_str(), opt, text));
    if (rc == 34) {
        if (!ranged) throw std::invalid_argument(err_fmt("%s: %s value %s is out of range.\n", algo.c_str(), opt, text));
        char buf[120];
        std::snprintf(buf, sizeof buf, "out of range [%f, %f]", min, max);
        throw std::invalid_argument(err_fmt("%s: %s value %s is %s.\n", algo.c_str(), opt, text, buf));
    }
}

namespace {

using S = SegmentationSettings;
using V = const OptionValue&;

// The numbers are read by CNV's own reading and messages, so the rows take text.
OptionCollection<S> makeRows(bool listed) {
    auto help = [listed](const char* text) { return listed ? text : nullptr; };
    return {
        {"alpha", OptionType::TEXT, help("Significance level of a split (default 0.01)"),
         [](S& s, V v) { cnvRealOption(s.algo, v.name, v.text, false, 0, 0, &s.alpha); }},
        {"nperm", OptionType::TEXT, help("Permutations per test (default 10000)"),
         [](S& s, V v) {
             // Only the lower bound goes to the parser, so a refusal names just that bound; the
             // upper one has its own message below. Passing both would give the two-ended range
             // form for either.
             cnvIntOption(s.algo, v.name, v.text, 100, INT_MAX, &s.nperm);
             // A hundred times the default; more only keeps every test busy for hours.
             constexpr int kMaxPermutations = 1000000;
             if (s.nperm > kMaxPermutations)
                 throw std::invalid_argument(err_fmt("%s: %s value %s is not an integer <= %d.\n", s.algo.c_str(), v.name,
                                                     v.text, kMaxPermutations));
         }},
        {"min_target_per_segment", OptionType::TEXT, help("Fewest probes of a segment (default 2)"),
         [](S& s, V v) { cnvIntOption(s.algo, v.name, v.text, 2, 5, &s.minTargetPerSegment); }},
        {"kmax", OptionType::TEXT, help("Longest arc of the permutation test in hybrid mode (default 25)"),
         [](S& s, V v) { cnvIntOption(s.algo, v.name, v.text, INT_MIN, INT_MAX, &s.kmax); }},
        {"nmin", OptionType::TEXT, help("Shortest range tested in hybrid mode (default 200)"),
         [](S& s, V v) { cnvIntOption(s.algo, v.name, v.text, INT_MIN, INT_MAX, &s.nmin); }},
        {"trim", OptionType::TEXT, help("Share trimmed at each end for the signal's deviation (default 0.025)"),
         [](S& s, V v) { cnvRealOption(s.algo, v.name, v.text, false, 0, 0, &s.trim); }},
        {"undo_splits", OptionType::TEXT, help("Undo splits: prune or sdundo (default none)"),
         [](S& s, V v) {
             // The default of no undo is reached only by leaving the option out.
             // Segments::segment() compares the same words again, so a new mode has to be added in
             // both places.
             if (std::strcmp(v.text, "prune") != 0 && std::strcmp(v.text, "sdundo") != 0)
                 throw OptionRefused("undoSplits option can only be 'prune' or 'sdundo'.");
             s.undoSplits = v.text;
         }},
        {"undo_prune", OptionType::TEXT, help("Residual share of the prune undo (default 0.05)"),
         [](S& s, V v) { cnvRealOption(s.algo, v.name, v.text, false, 0, 0, &s.undoPrune); }},
        {"undo_SD", OptionType::TEXT, help("Deviations apart a split must be for the SD undo (default 3)"),
         [](S& s, V v) { cnvIntOption(s.algo, v.name, v.text, 1, INT_MAX, &s.undoSD); }},
        {"outlier_cutoff", OptionType::TEXT, help("Log2 mean below which a segment gives no neutral value (default 0.1)"),
         [](S& s, V v) { cnvRealOption(s.algo, v.name, v.text, false, 0, 0, &s.outlierCutoff); }},
        {"neutral_threshold", OptionType::TEXT, help("Deviations around the neutral mean called 0 (default 2.0)"),
         [](S& s, V v) { cnvRealOption(s.algo, v.name, v.text, false, 0, 0, &s.neutralThreshold); }},
    };
}

}  // namespace

const OptionCollection<S>& SegmentationSettings::rows(bool listed) {
    // Both tables are built on the first call, whichever is asked for, and live until the program
    // ends, so callers may keep the reference.
    static const OptionCollection<S> hidden = makeRows(false), shown = makeRows(true);
    return listed ? shown : hidden;
}

const OptionCollection<S>& SegmentationSettings::etaRow() {
    // Open at both ends: 0 stops no test early and 1 leaves no boundary to fit.
    static const OptionCollection<S> rows = {
        {"eta", OptionType::TEXT, "Early-stopping level of the permutation tests (default 0.05)",
         [](S& s, V v) { cnvRealOption(s.algo, v.name, v.text, true, 1e-9, 0.999999, &s.eta); }},
    };
    return rows;
}

void SegmentationSettings::check() const {
    // The bound is strict: kmax 25 needs nmin of at least 101, and the defaults pass with 200 >
    // 100.
    if (!(nmin > 4 * kmax)) throw std::invalid_argument(algo + ": nmin should be larger than 4 * kmax.");
    // Outside these ranges the segmentation has no stopping boundary or no trimmed deviation (a
    // trim of 0 puts the normal quantile of the deviation's inflation factor at infinity).
    if (!(alpha >= 0 && alpha <= 1)) throw std::invalid_argument(algo + ": alpha must lie between 0 and 1.");
    // The negated form refuses a NaN too, since comparisons with it are false.
    if (!(trim > 0 && trim < 0.5)) throw std::invalid_argument(algo + ": trim must lie in (0, 0.5).");
}

// Call this before Segments::prepare(), which derives the stopping boundary and the trimmed
// deviation from these values. outlierCutoff and neutralThreshold are not passed on, because they
// are arguments of Segments::callSegments().
void SegmentationSettings::applyTo(Segments& segments) const {
    segments.setParameters(minTargetPerSegment, nperm, kmax, nmin, undoSplits, alpha, eta, trim, undoPrune, undoSD);
}
