// Options of the BasetuneFilter read filter.

#include "algo/qcal/basetune_filter.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "algo/qcal/read_basetune.h"
#include "base/numbers.h"
#include "base/options.h"

namespace {
// Turns the option string of a read filter into typed fields and flag bits, and later hands them
// to a recalibration table. parse splits the string into the map `given`, converts the values in
// one pass and settles the two removal switches in a second, then checks that exactly one source,
// a table or use_oq, was chosen. An error is printed and remembered while parsing goes on.
// configure asks `given` to tell a given value from a default.
TemplateReadFilterBuilder<BasetuneFilter> registerBasetuneFilter("BasetuneFilter");
}  // namespace

bool BasetuneFilter::parse(const char* options) {
    if (!options) return true;
    parseKeyValues(options, ",", "=", given);
    const char* n = name.c_str();
    bool ok = true;
    auto boolOf = [&](const std::string& key, const std::string& value, bool& out) {
        if (parseBool(value.c_str(), &out) != 0) {
            std::fprintf(stderr, "%s: Unknown %s val %s\n", n, key.c_str(), value.c_str());
            ok = false;
            return false;
        }
        return true;
    };
    // Numbers are read whole: "0x" or "abc" is refused, not taken as 0.
    auto numberOf = [&](const std::string& key, const std::string& value, bool real, double& out) {
        long long i = 0;
        const bool good = real ? readWholeReal(value.c_str(), -1e308, 1e308, &out)
                               : readWholeInt(value.c_str(), INT32_MIN, INT32_MAX, &i);
        if (!good) {
            std::fprintf(stderr, "%s: Invalid %s val %s\n", n, key.c_str(), value.c_str());
            ok = false;
            return false;
        }
        // The int32 range accepted above fits a double exactly, so the callers' casts back to int
        // lose nothing.
        if (!real) out = (double)i;
        return true;
    };
    auto setFlag = [&](int32_t bit, bool on) { flags = on ? (flags | bit) : (flags & ~bit); };
    for (const auto& [key, value] : given) {
        bool b = false;
        if (key == "table") table = value;
        else if (key == "prior") {
            double v = 0;
            if (numberOf(key, value, true, v)) prior = v;
        } else if (key == "min_qual") {
            double v = 0;
            if (numberOf(key, value, false, v)) minQual = (int32_t)v;
        } else if (key == "indel") {
            // The option is positive and the bit negative: indel=false sets kNoIndel.
            if (boolOf(key, value, b)) setFlag(kNoIndel, !b);
        } else if (key == "levels") {
            // For example 10/20/30 appends 10, 20 and 30. A bad part is reported and skipped while
            // the rest are still read. Order does not matter, as the table sorts the levels before
            // use.
            std::vector<std::string> parts;
            split(value.c_str(), "/", parts);
            for (const std::string& p : parts) {
                double d = 0;
                if (!numberOf("levels", p, false, d)) continue;
                const int v = (int)d;
                if (v < 0) {
                    std::fprintf(stderr, "%s: Negative level %s\n", n, p.c_str());
                    ok = false;
                    continue;
                }
                levels.push_back(v);
            }
        } else if (key == "rounding_down") {
            if (boolOf(key, value, b)) roundingDown = b;
        } else if (key == "keep_oq") {
            if (boolOf(key, value, b)) setFlag(kKeepOq, b);
        } else if (key == "use_oq") {
            // use_oq=true also switches on both removals, so BI, BD and OQ tags go by default.
            if (boolOf(key, value, b)) setFlag(kUseOq | kRemoveBiBd | kRemoveOq, b);
        } else if (key == "remove_bi_bd" || key == "remove_oq") {
            // After use_oq: see below.
        } else {
            std::fprintf(stderr, "%s: Unknown param %s\n", n, key.c_str());
            ok = false;
        }
    }
    // The map hands out its keys sorted, so remove_oq comes before use_oq, whose setFlag would
    // overwrite it. This second pass runs once use_oq is settled: use_oq=true,remove_oq=false ends
    // with kUseOq and kRemoveBiBd set and kRemoveOq clear.
    for (const char* key : {"remove_bi_bd", "remove_oq"}) {
        auto it = given.find(key);
        if (it == given.end()) continue;
        if (!(flags & kUseOq)) {
            std::fprintf(stderr, "%s: %s should be used with use_oq=true\n", n, key);
            ok = false;
            continue;
        }
        bool b = false;
        // Index 7 is the first character after the prefix remove_: b for remove_bi_bd, o for
        // remove_oq.
        if (boolOf(key, it->second, b)) setFlag(key[7] == 'b' ? kRemoveBiBd : kRemoveOq, b);
    }
    if (!table.empty() && (flags & kUseOq)) {
        std::fprintf(stderr, "%s: table and use_oq cannot be used together\n", n);
        ok = false;
    } else if (table.empty() && !(flags & kUseOq)) {
        std::fprintf(stderr, "%s: missing param table\n", n);
        ok = false;
    }
    return ok;
}

void BasetuneFilter::printHelp() {
    const char* n = name.c_str();
    std::fprintf(stderr, "%s option:\n", n);
    std::fprintf(stderr,
                 "\n  --read_filter %s,table=qctable_file,prior=FLOAT,min_qual=INT,indel=true/false,levels=l1/l2/l3,"
                 "rounding_down=true/false,keep_oq=true/false\n",
                 n);
    std::fprintf(stderr, "\n  --read_filter %s,use_oq=true", n);
    std::fprintf(stderr, "\n");
}

void BasetuneFilter::configure(ReadBasetune* t) const {
    if (!levels.empty()) t->setStaticQuantization(levels);
    // Without the option the table keeps its own setting instead of taking this filter's default.
    if (given.count("rounding_down")) t->roundingDown = roundingDown;
    if (given.count("prior")) t->args().prior = prior;
    if (given.count("min_qual")) t->args().minQual = minQual;
}
