/*
 * Builds VCF data lines from fields gathered in memory and prints them, tab-separated, to an
 * output handle. The add functions format their arguments into text at once, so INFO and the
 * sample columns hold only lists of strings, and the writer joins those lists without knowing
 * their types. Symbolic alleles travel as one byte below 32 that indexes a constant table, and
 * become text again when printed or converted. REF and ALT are views, so the bytes behind them
 * must stay alive until the line has been written.
 */
#include "readdata/vcf/vcf_record.h"

#include <algorithm>
#include <cstdio>

#include "readdata/io/iohandle.h"

namespace {

const char* const kSymbolic[32] = {
    nullptr, nullptr, nullptr, nullptr, "<*:DEL>", nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr, "<NON_REF>", nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr, nullptr, nullptr,
};

// The byte at index i holds i, so the allele of code i is {&kCodes[i], 1}.
const char kCodes[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                         16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// The first vsnprintf both fills the 64-byte buffer and measures: it returns the full length even
// when the text was cut. A length of 63 still fits beside the NUL, while 64 takes a second pass
// into a buffer of 65. A formatting error gives an empty string.
std::string formatValue(const char* fmt, va_list args) {
    char small[64];
    va_list again;
    // The first vsnprintf uses up args, so the second pass needs a copy taken before it.
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, fmt, args);
    std::string out;
    if (n < 0) {
        va_end(again);
        return out;
    }
    if (n < (int)sizeof small) {
        out.assign(small, n);
    } else {
        std::vector<char> big(n + 1);
        std::vsnprintf(big.data(), big.size(), fmt, again);
        out.assign(big.data(), n);
    }
    va_end(again);
    return out;
}

// The order of FORMAT keys: "GT" compares as the empty string, so it comes first.
struct FormatKeyLess {
    // With keys AD, DP and GT, "GT" is compared as "" and sorts below both, giving GT:AD:DP; the
    // other keys keep plain string order.
    bool operator()(const std::string& a, const std::string& b) const {
        const std::string& x = a == "GT" ? empty : a;
        const std::string& y = b == "GT" ? empty : b;
        return x < y;
    }
    static inline const std::string empty;
};

}  // namespace

const Allele EMPTY_ALLELE{&kCodes[0], 0, 0};
const Allele STAR_ALLELE{"*", 1, 0};
const Allele NON_REF_ALLELE{&kCodes[14], 1, 0};

const char* symbolicAlleleText(int code) {
    if (code < 0 || code > 31) return nullptr;
    return kSymbolic[code];
}

// The search starts at 1 because code 0 means "no match". The result points into a static table,
// so an Allele can view it for the whole run with nothing to free.
const char* encodeSymbolicAllele(const char* text, int len) {
    for (int i = 1; i < 32; ++i) {
        const char* s = kSymbolic[i];
        if (s && (int)std::strlen(s) == len && std::memcmp(s, text, len) == 0) return &kCodes[i];
    }
    return &kCodes[0];
}

std::string alleleToString(const Allele& a) {
    // The casts keep a byte above 127 from turning negative where char is signed, which would pass
    // the bound and index before the table. An ordinary base such as 'A' (65) is past the bound
    // and falls through to the plain copy.
    if (a.len == 1 && (unsigned char)a.bases[0] <= 31 && kSymbolic[(unsigned char)a.bases[0]])
        return kSymbolic[(unsigned char)a.bases[0]];
    return std::string(a.bases, a.len);
}

const std::vector<std::string>& VCFRecord::getFormat(const std::string& sample, const std::string& key) const {
    // Static, so the returned reference stays valid; a found list is valid only until the record's
    // samples are changed or cleared.
    static const std::vector<std::string> none;
    auto s = samples.find(sample);
    if (s == samples.end()) return none;
    auto k = s->second.find(key);
    return k == s->second.end() ? none : k->second;
}

void VCFRecord::clear() {
    ALT.clear();
    CHROM.clear();
    ID.clear();
    FILTER.clear();
    INFO.clear();
    samples.clear();
    pos = end = 0;
    // NaN marks a missing QUAL: write prints it as ".", whereas 0 would come out as "0.00".
    QUAL = NAN;
}

void VCFRecord::write(IOHandle* out, const std::vector<std::string>& sampleNames) const {
    // pos counts from 0 and VCF from 1, so a pos of 99 is printed as 100.
    out->printf("%s\t%d\t%s\t", CHROM.empty() ? "." : CHROM.c_str(), pos + 1, ID.empty() ? "." : ID.c_str());
    if (REF.len > 0) {
        // Written in pieces of a small stack buffer: REF of a long deletion can be large.
        char buf[256];
        int n = 0;
        for (int i = 0; i < REF.len; ++i) {
            char c = REF.bases[i];
            // Case is folded before the test, and whatever is not A, C, G or T then becomes N:
            // "acRt" is written as "ACNT".
            if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
            buf[n++] = (c == 'A' || c == 'C' || c == 'G' || c == 'T') ? c : 'N';
            if (n == (int)sizeof buf) {
                out->write(buf, n);
                n = 0;
            }
        }
        if (n) out->write(buf, n);
    }
    out->write("\t", 1);
    {
        // A zero-length ALT is an allele a caller dropped: it is skipped, never written as an
        // empty entry between commas.
        bool first = true;
        for (const Allele& a : ALT) {
            if (a.len <= 0) continue;
            if (!first) out->write(",", 1);
            first = false;
            const char* sym = a.len == 1 && (unsigned char)a.bases[0] < 32 ? kSymbolic[(unsigned char)a.bases[0]]
                                                                           : nullptr;
            if (sym)
                out->write(sym, std::strlen(sym));
            else if (a.len > 0)
                out->write(a.bases, a.len);
        }
        if (first) out->write(".", 1);
    }
    out->write("\t", 1);
    if (std::isnan(QUAL))
        out->write(".", 1);
    else
        out->printf("%4.2f", QUAL);
    out->write("\t", 1);
    if (FILTER.empty()) {
        out->write(".", 1);
    } else {
        bool first = true;
        for (const std::string& f : FILTER) {
            if (!first) out->write(";", 1);
            first = false;
            out->write(f.data(), f.size());
        }
    }
    out->write("\t", 1);
    if (INFO.empty()) {
        out->write(".", 1);
    } else {
        bool first = true;
        for (const auto& [key, values] : INFO) {
            if (!first) out->write(";", 1);
            first = false;
            out->write(key.data(), key.size());
            // A key with an empty list is a flag and gets no "=". The values 1 and 2 give
            // "KEY=1,2".
            for (size_t i = 0; i < values.size(); ++i) {
                out->write(i == 0 ? "=" : ",", 1);
                out->write(values[i].data(), values[i].size());
            }
        }
    }
    if (sampleNames.empty()) {
        out->write("\n", 1);
        return;
    }
    std::vector<const std::string*> keys;
    {
        // The union runs over all samples of the record, including ones not in sampleNames,
        // because one FORMAT column must serve the whole line.
        std::set<std::string, FormatKeyLess> all;
        for (const auto& s : samples)
            for (const auto& kv : s.second) all.insert(kv.first);
        static const std::string gt = "GT";
        if (all.empty()) all.insert(gt);
        // The set's strings die with it; keep copies in a thread-local list reused line after line.
        thread_local std::vector<std::string> store;
        store.assign(all.begin(), all.end());
        // Pointers are taken only once the list is complete; growing it afterwards could move the
        // strings and leave them dangling.
        for (const std::string& k : store) keys.push_back(&k);
    }
    out->write("\t", 1);
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i) out->write(":", 1);
        out->write(keys[i]->data(), keys[i]->size());
    }
    for (const std::string& name : sampleNames) {
        out->write("\t", 1);
        auto s = samples.find(name);
        // A sample without data gets a lone "./." whatever the number of keys, as VCF lets
        // trailing fields be dropped.
        if (s == samples.end() || s->second.empty()) {
            out->write("./.", 3);
            continue;
        }
        for (size_t i = 0; i < keys.size(); ++i) {
            if (i) out->write(":", 1);
            auto kv = s->second.find(*keys[i]);
            if (kv == s->second.end() || kv->second.empty()) {
                if (i == 0)
                    out->write("./.", 3);
                else
                    out->write(".", 1);
                continue;
            }
            for (size_t j = 0; j < kv->second.size(); ++j) {
                if (j) out->write(",", 1);
                out->write(kv->second[j].data(), kv->second[j].size());
            }
        }
    }
    out->write("\n", 1);
}

// A flag is stored as a key with an empty list, so switching it on also discards values added
// under that key before.
void VCFRecord::setInfoFlag(const std::string& key, bool on) {
    if (on)
        INFO[key].clear();
    else
        INFO.erase(key);
}

// Appends, never replaces: adding 3 and then 5 under DP is written as "DP=3,5".
void VCFRecord::addInfoV(const std::string& key, const char* fmt, va_list args) {
    INFO[key].push_back(formatValue(fmt, args));
}

void VCFRecord::addInfo(const std::string& key, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    addInfoV(key, fmt, ap);
    va_end(ap);
}

void VCFRecord::addInfo(const std::string& key, int v) { addInfo(key, "%d", v); }
void VCFRecord::addInfo(const std::string& key, long v) { addInfo(key, "%ld", v); }
void VCFRecord::addInfo(const std::string& key, size_t v) { addInfo(key, "%zu", v); }
void VCFRecord::addInfo(const std::string& key, double v) { addInfo(key, "%.2f", v); }

// The first value creates the sample and the key. A key added for one sample widens the FORMAT
// column for all of them, and the others show a placeholder there.
void VCFRecord::addFormatV(const std::string& sample, const std::string& key, const char* fmt, va_list args) {
    samples[sample][key].push_back(formatValue(fmt, args));
}

void VCFRecord::addFormat(const std::string& sample, const std::string& key, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    addFormatV(sample, key, fmt, ap);
    va_end(ap);
}

void VCFRecord::addFormat(const std::string& sample, const std::string& key, int v) { addFormat(sample, key, "%d", v); }
void VCFRecord::addFormat(const std::string& sample, const std::string& key, long v) { addFormat(sample, key, "%ld", v); }
void VCFRecord::addFormat(const std::string& sample, const std::string& key, size_t v) {
    addFormat(sample, key, "%zu", v);
}
void VCFRecord::addFormat(const std::string& sample, const std::string& key, double v) {
    addFormat(sample, key, "%.2f", v);
}
