/*
 * Supplies the default thresholds, option names and strict option readers for a graded mode of
 * Duoweft. The thresholds form a grid of four variant classes by a list of entries, and the same
 * two indices pick a value and build its option name, so the tables here must keep one common
 * order. The readers turn option text into a number within bounds or throw a message naming the
 * algorithm and option. synModeLevel settles the level, which applySynLevel then writes into the
 * parameters.
 */
#include "algo/zadu/duoweft_novo.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <stdexcept>

#include "base/err_fmt.h"
#include "base/options.h"

const char* const DuoweftNovoBase::kSynClassPrefix[kSynClasses] = {"snv:", "snv:chrx:", "indel:", "indel:chrx:"};

// Row e of kDefaults below holds the values for name e. An entry left out at the end would be a
// null pointer, which optionName cannot append.
const char* const DuoweftNovoBase::kSynEntryName[kSynEntries] = {
    "syn_min_tlod_lowmq",
    "syn_min_taf_lowmq",
    "syn_min_nlodf_lowmq",
    "syn_min_nlod_lowmq_db",
    "syn_max_pv",
    "syn_max_pv2",
    "syn_alt_in_normal_qss",
    "syn_alt_in_normal_nafhc_lowmq",
    "syn_alt_in_normal_nhc_lowmq",
    "syn_cluster_ecnt",
    "syn_cluster_min_ed",
    "syn_homologuous_ecnt",
    "syn_multievents_alt_in_normal_ecnt",
    "syn_multievents_alt_in_normal_nhc_lowmq",
};

DuoweftNovoBase::SynThresholds::SynThresholds() {
    // Columns: snv, snv on X, indel, indel on X.
    static const double kDefaults[kSynEntries][kSynClasses] = {
        {16.8, 12.3, 20.55, 20.3},   {0.055, 0.06, 0.045, 0},    {0.45, 4.2, 2.95, 4.2},
        {6.95, 9.7, 11.95, 9.7},     {0.0075, 0.05, 0.01, 0.05}, {0.0075, 0.05, 0.0075, 0.05},
        {0, 40, 0, 40},              {0.01, 0.03, 0.02, 0.03},   {1.5, 1.5, 1.5, 1.5},
        {0.5, 0.5, 0.5, 0.5},        {12.5, 7.5, 17, 0},         {2.5, 2.5, 7.5, 4.5},
        {1.5, 1.5, 2.5, 1.5},        {0.5, 0.5, 3.5, 0.5},
    };
    // The defaults are written one row per entry but stored by class first. Class 2, entry 0
    // becomes 20.55, the value behind indel:syn_min_tlod_lowmq.
    for (int c = 0; c < kSynClasses; ++c)
        for (int e = 0; e < kSynEntries; ++e) values_[c][e] = kDefaults[e][c];
}

std::string DuoweftNovoBase::SynThresholds::optionName(SynClass c, SynEntry e) {
    return std::string(kSynClassPrefix[c]) + kSynEntryName[e];
}

int DuoweftNovoBase::readInt(const std::string& algo, const char* opt, const char* text, int lo, int hi) {
    long v = 0;
    const int rc = parseLong(text, &v);
    if (rc == EINVAL) throw std::runtime_error(err_fmt("%s: Invalid %s value %s\n", algo.c_str(), opt, text));
    // A parse failure other than EINVAL falls through to the range message.
    if (rc == 0 && v >= lo && v <= hi) return (int)v;
    char desc[96];
    if (hi == INT_MAX && lo != INT_MIN) std::snprintf(desc, sizeof desc, "not an integer >= %d", lo);
    else if (lo == INT_MIN && hi != INT_MAX) std::snprintf(desc, sizeof desc, "not an integer <= %d", hi);
    else std::snprintf(desc, sizeof desc, "out of range [%d, %d]", lo, hi);
    throw std::runtime_error(err_fmt("%s: %s val %s is %s\n", algo.c_str(), opt, text, desc));
}

double DuoweftNovoBase::readReal(const std::string& algo, const char* opt, const char* text, double lo, double hi) {
    double v = 0;
    const int rc = parseDouble(text, &v);
    if (rc == EINVAL) throw std::runtime_error(err_fmt("%s: Invalid %s value %s\n", algo.c_str(), opt, text));
    // NaN fails both comparisons and is refused too.
    if (rc == 0 && v >= lo && v <= hi) return v;
    char desc[128];
    if (hi == DBL_MAX && lo != -DBL_MAX) std::snprintf(desc, sizeof desc, "not a double >= %f", lo);
    else if (lo == -DBL_MAX && hi != DBL_MAX) std::snprintf(desc, sizeof desc, "not a double <= %f", hi);
    else std::snprintf(desc, sizeof desc, "out of range [%f, %f]", lo, hi);
    throw std::runtime_error(err_fmt("%s: %s val %s is %s\n", algo.c_str(), opt, text, desc));
}

int DuoweftNovoBase::synModeLevel(const std::string& algo, bool synModeOption, const char* syndbgmode) {
    // An explicit syndbgmode outranks the switch, so 0 turns the mode off even when synModeOption
    // is set.
    if (!syndbgmode) return synModeOption ? 4 : 0;
    return readInt(algo, "syndbgmode", syndbgmode, 0, 4);
}

void DuoweftNovoBase::applySynLevel(Param& p, int level) {
    p.synMode = level;
    // Level 0 must leave the other parameters as they were; levels 1 to 4 all receive the same
    // overrides.
    if (level == 0) return;
    p.filterFlags |= NO_MAPQ_CAP | IGNORE_NORMAL_LOD_LOC;
    p.pcrIndelModel = 0;
    p.minMapQual = 6;
    p.maxErrorPerRead = 3.0;
    p.assembleMode = 4;
}
