/*
 * Turns a record's feature values into a model row, and a scored record into its output line.
 * Column names become positions through boostColumns, appendFeatureRow picks the values at them,
 * and splitPredictions cuts the booster's flat output back into one class and one reject
 * probability per row. The class and the text from firstSampleGenotype go through boostGenotype,
 * and formatBoostedLine joins the line from the event's columns, with a helper each for FILTER,
 * INFO and the samples. No state is kept between calls; the helpers append to the caller's string
 * and read views into the event's line, which must stay in place meanwhile.
 */
#include "algo/models/boosted/boostfilter_rows.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

const char kBoostVersionMismatch[] =
    "Boostmodel: model file does not match the software version. You may want to use a newer software version.";

namespace {

// Calls f(field) for each field of text between separators, the empty ones included.
template <typename F>
void eachField(std::string_view text, char sep, F f) {
    // An empty text still gives one call with an empty field, and "a;" gives "a" and then "", so
    // callers that cannot use empty fields test for them.
    for (size_t at = 0;;) {
        const size_t hit = text.find(sep, at);
        f(text.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
        if (hit == std::string_view::npos) return;
        at = hit + 1;
    }
}

// A column's text without the line end that the last column of a line may carry.
std::string_view column(const char* text) {
    std::string_view v(text);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
    return v;
}

// Two passes are needed because the decision must be settled before the first filter is copied:
// PASS may stand ahead of an MLrejected that makes it wrong. "q10;MLrejected" stays so even when
// the new decision keeps the record.
void appendFilter(const VCFCache::Event& e, bool rejected, std::string& s) {
    // A record an earlier model rejected stays rejected: filtering again never un-filters.
    eachField(column(e.FILTER()), ';', [&](std::string_view f) { rejected = rejected || f == "MLrejected"; });
    // The string already holds the earlier columns, so whether this column is still empty is
    // judged from here.
    const size_t start = s.size();
    eachField(column(e.FILTER()), ';', [&](std::string_view f) {
        if (f.empty() || f == "." || f == "MLrejected") return;
        if (rejected && f == "PASS") return;
        if (s.size() > start) s += ';';
        s += f;
    });
    if (rejected) {
        if (s.size() > start) s += ';';
        s += "MLrejected";
    } else if (s.size() == start) {
        // No filter was left to write, and a VCF column may not be empty.
        s += '.';
    }
}

// Allele counts of a set of genotypes: per ALT allele its calls, and the called alleles of any
// kind (REF included). An allele that is missing or names no allele of the record is not counted.
struct AlleleCounts {
    std::vector<int> ac;
    int an = 0;
    explicit AlleleCounts(size_t alts) : ac(alts, 0) {}
    bool operator==(const AlleleCounts& o) const { return an == o.an && ac == o.ac; }

    void add(std::string_view gt) {
        size_t at = 0;
        for (;;) {
            const size_t hit = gt.find_first_of("/|", at);
            const std::string_view a = gt.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at);
            size_t index = 0;
            // At most eight digits keep the index below 100000000, so it cannot overflow. A
            // character that is no digit still goes through the sum, but the index is then not
            // used.
            bool number = !a.empty() && a.size() < 9;
            for (char c : a) {
                number = number && c >= '0' && c <= '9';
                index = index * 10 + (size_t)(c - '0');
            }
            // Index 0 is REF and counts only in the total. With two ALT alleles, "1/2" gives an =
            // 2 and ac = {1, 1}, while "./3" adds nothing.
            if (number && index <= ac.size()) {
                ++an;
                if (index > 0) ++ac[index - 1];
            }
            if (hit == std::string_view::npos) return;
            at = hit + 1;
        }
    }
};

size_t altCount(const VCFCache::Event& e) {
    const std::string_view alt = column(e.ALT());
    if (alt.empty() || alt == ".") return 0;
    return (size_t)std::count(alt.begin(), alt.end(), ',') + 1;
}

// The AC, AN and AF texts of the written genotypes when the first sample's new genotype changes
// its allele counts; nullopt when the counts stay and the record's own values still hold.
struct Recount {
    std::string ac, an, af;
};

// Compares the first sample alone, the only one rewritten, and counts the whole site only when
// that differs. "0/1" to "1/1" needs new counts; "0|1" to "0/1" does not.
std::optional<Recount> recountAlleles(const VCFCache::Event& e, const std::string& newGt) {
    if (newGt.empty()) return std::nullopt;
    const size_t alts = altCount(e);
    AlleleCounts before(alts), after(alts);
    before.add(firstSampleGenotype(e));
    after.add(newGt);
    if (before == after) return std::nullopt;
    // The other samples' genotypes as they are written: missing where the line has no GT.
    int gtIndex = -1, n = 0;
    eachField(column(e.FORMAT()), ':', [&](std::string_view k) {
        if (k == "GT" && gtIndex < 0) gtIndex = n;
        ++n;
    });
    // The first sample's new genotype is already in the counts, so its column is skipped here.
    if (gtIndex >= 0) {
        int sample = 0;
        eachField(column(e.samples()), '\t', [&](std::string_view v) {
            if (sample++ == 0) return;
            int i = 0;
            eachField(v, ':', [&](std::string_view sub) {
                if (i++ == gtIndex) after.add(sub);
            });
        });
    }
    // As bcftools +fill-tags writes them: AF is "." without called alleles, floats as %g of the
    // single-precision value.
    Recount r;
    r.an = std::to_string(after.an);
    for (size_t i = 0; i < alts; ++i) {
        if (i) {
            r.ac += ',';
            r.af += ',';
        }
        r.ac += std::to_string(after.ac[i]);
        if (after.an == 0) {
            r.af += '.';
        } else {
            char buf[32];
            // One call among three alleles prints as 0.333333.
            std::snprintf(buf, sizeof buf, "%g", (double)(float)((double)after.ac[i] / after.an));
            r.af += buf;
        }
    }
    return r;
}

void appendInfo(const VCFCache::Event& e, double reject, const std::optional<Recount>& recount, std::string& s) {
    const size_t start = s.size();
    const std::string_view info = column(e.INFO());
    if (info != "." && !info.empty())
        eachField(info, ';', [&](std::string_view item) {
            // The comparison includes the '=', so a longer key that merely begins with ML_PROB is
            // kept.
            if (item.empty() || item == "ML_PROB" || item.substr(0, 8) == "ML_PROB=") return;
            if (s.size() > start) s += ';';
            // For a flag without '=' the search gives npos, and the whole item is the key.
            const std::string_view key = item.substr(0, item.find('='));
            // The counts of a record without ALT alleles have no per-allele values to give.
            if (recount && key == "AN") {
                s += "AN=" + recount->an;
            } else if (recount && !recount->ac.empty() && (key == "AC" || key == "AF")) {
                s += key;
                s += '=';
                s += key == "AC" ? recount->ac : recount->af;
            } else {
                s += item;
            }
        });
    if (s.size() > start) s += ';';
    char buf[64];
    std::snprintf(buf, sizeof buf, "ML_PROB=%.2f", reject);
    s += buf;
}

// FORMAT and the sample columns, the first sample's GT set to gt.
void appendSamples(std::string_view format, std::string_view samples, const std::string& gt, std::string& s) {
    int gtIndex = -1, n = 0;
    if (format != ".")
        eachField(format, ':', [&](std::string_view k) {
            if (k == "GT" && gtIndex < 0) gtIndex = n;
            ++n;
        });
    const bool keyless = format.empty() || format == ".";
    // FORMAT "DP" with the columns "12" and "8" and the genotype "0/1" becomes "GT:DP" with
    // "0/1:12" and "./.:8".
    if (gtIndex < 0) {
        // GT goes first, as VCF asks; the other samples get it as missing.
        s += keyless ? "GT" : "GT:" + std::string(format);
        int column = 0;
        eachField(samples, '\t', [&](std::string_view v) {
            s += '\t';
            s += column++ == 0 ? gt : "./.";
            if (!keyless) {
                s += ':';
                s += v;
            }
        });
        return;
    }
    s += format;
    int column = 0;
    eachField(samples, '\t', [&](std::string_view v) {
        s += '\t';
        if (column++ != 0) {
            s += v;
            return;
        }
        // After the fields are copied, i is the number of values the column held. With the keys
        // DP:GT and a column of just "12" it is 1, and the loop below completes the column to
        // "12:0/1".
        int i = 0;
        eachField(v, ':', [&](std::string_view sub) {
            if (i) s += ':';
            s += i == gtIndex ? std::string_view(gt) : sub;
            ++i;
        });
        // A column cut short before its GT value.
        for (; i <= gtIndex; ++i) {
            if (i) s += ':';
            s += i == gtIndex ? gt : ".";
        }
    });
}

}  // namespace

std::string getSampleFormatValue(const VCFRecord& rec, const std::string& sample, const std::string& key,
                                 const std::string& fallback) {
    const auto s = rec.samples.find(sample);
    if (s == rec.samples.end()) return fallback;
    const auto k = s->second.find(key);
    if (k == s->second.end() || k->second.empty()) return fallback;
    std::string out;
    for (size_t i = 0; i < k->second.size(); ++i) {
        if (i) out += ',';
        out += k->second[i];
    }
    return out;
}

// The result follows the order of the model's names, not the vector's: {"b", "a"} over {"a", "b",
// "c"} gives {1, 0}.
std::vector<int> boostColumns(const std::vector<std::string>& names, const std::vector<std::string>& vectorNames) {
    std::vector<int> cols;
    if (names.empty()) {
        for (size_t i = 0; i < vectorNames.size(); ++i) cols.push_back((int)i);
        return cols;
    }
    for (const std::string& n : names) {
        const auto it = std::find(vectorNames.begin(), vectorNames.end(), n);
        if (it == vectorNames.end()) throw std::invalid_argument(kBoostVersionMismatch);
        cols.push_back((int)(it - vectorNames.begin()));
    }
    return cols;
}

void appendFeatureRow(const FeatureRecord& record, const std::vector<int>& columns, std::vector<double>& matrix) {
    for (int c : columns) {
        // A value vector shorter than the name list behind the columns ends in this exception, not
        // in a read past its end. Values pushed before it stay in the matrix.
        if (c < 0 || (size_t)c >= record.values.size()) throw std::invalid_argument(kBoostVersionMismatch);
        matrix.push_back(record.values[(size_t)c]);
    }
}

// The row {0.1, 0.6, 0.2, 0.1} gives class 1 with reject 0.1. Results are appended, so a caller
// that wants only this call's rows passes empty vectors.
void splitPredictions(const std::vector<float>& out, std::vector<int>& classes, std::vector<double>& rejects) {
    for (size_t row = 0; row + kBoostClasses <= out.size(); row += kBoostClasses) {
        int best = 0;
        for (int c = 1; c < kBoostClasses; ++c)
            if (out[row + c] > out[row + best]) best = c;
        classes.push_back(best);
        rejects.push_back(out[row]);
    }
}

std::string firstSampleGenotype(const VCFCache::Event& e) {
    int gtIndex = -1, n = 0;
    eachField(column(e.FORMAT()), ':', [&](std::string_view k) {
        if (k == "GT" && gtIndex < 0) gtIndex = n;
        ++n;
    });
    if (gtIndex < 0) return "./.";
    const std::string_view samples = column(e.samples());
    const std::string_view first = samples.substr(0, samples.find('\t'));
    // Stays the answer when the first column ends before its GT value.
    std::string gt = "./.";
    int i = 0;
    eachField(first, ':', [&](std::string_view v) {
        if (i++ == gtIndex) gt = v;
    });
    return gt;
}

std::string boostGenotype(int cls, const std::string& gt) {
    if (cls != 1 && cls != 2) return "";
    const size_t sep = gt.find_first_of("/|");
    // Exactly one separator means two alleles, so "1" and "0/1/1" keep their genotype.
    if (sep == std::string::npos || gt.find_first_of("/|", sep + 1) != std::string::npos) return "";
    bool called = false;
    for (const std::string_view a : {std::string_view(gt).substr(0, sep), std::string_view(gt).substr(sep + 1)}) {
        if (a != "0" && a != "1" && a != ".") return "";
        called = called || a != ".";
    }
    if (!called) return "";
    // Phase is not carried over: class 1 turns "1|0" into "0/1".
    return cls == 1 ? "0/1" : "1/1";
}

void formatBoostedLine(const VCFCache::Event& e, bool rejected, double reject, const std::string& newGt,
                       std::string& s) {
    // Each column in the event's line ends in a NUL, so this copies CHROM alone, and POS begins
    // one past that NUL. Assigning drops what the caller's buffer held before.
    s.assign(e.line);
    s += '\t';
    s += e.line + std::strlen(e.line) + 1;  // POS
    for (uint32_t col : {e.id, e.ref, e.alt, e.qual}) {
        s += '\t';
        s += e.line + col;
    }
    s += '\t';
    appendFilter(e, rejected, s);
    s += '\t';
    appendInfo(e, reject, recountAlleles(e, newGt), s);
    const std::string_view format = column(e.FORMAT());
    // A line without FORMAT ends at INFO, with no tab after it.
    if (!format.empty()) {
        const std::string_view samples = column(e.samples());
        s += '\t';
        if (newGt.empty() || samples.empty()) {
            s += format;
            if (!samples.empty()) {
                s += '\t';
                s += samples;
            }
        } else {
            appendSamples(format, samples, newGt, s);
        }
    }
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    // The last column, copied as read, may bring its own line end; with that stripped, the line
    // ends in exactly one newline.
    s += '\n';
}
