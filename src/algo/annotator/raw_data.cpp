/*
 * Turns the text values of one annotation ID into running state and back into a single text. The
 * scalar accumulators read one number per input, while the allele-specific ones cut the text with
 * splitRaw, first at '|' into alleles and then at ',' into numbers, and place the fields by the
 * allele map. Both kinds share the parsers at the top, which take an empty piece as zero but
 * refuse trailing characters. State grows in accumulate and is only read in format, so reset has
 * to come between sites.
 */
#include "algo/annotator/raw_data.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Formats without a fixed-size buffer, so no number is ever cut.
std::string fmtDouble(const char* fmt, double v) {
    // The first call writes nothing and only returns the length needed. A negative result, an
    // encoding error, becomes an empty string. The second call puts its terminator into the extra
    // byte that std::string keeps after its characters.
    int n = std::snprintf(nullptr, 0, fmt, v);
    std::string s((size_t)std::max(n, 0), '\0');
    std::snprintf(s.data(), s.size() + 1, fmt, v);
    return s;
}

// A whole-text number, parsed with strtod rules.
bool parseScalar(const char* text, size_t len, double& out) {
    // An empty text counts as 0 rather than as a failure, but otherwise the parse must reach the
    // last character: "12x" and "." are refused.
    if (len == 0) {
        out = 0;
        return true;
    }
    std::string s(text, len);
    char* end;
    out = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size();
}

bool allDigits(const char* text, size_t len) {
    for (size_t i = 0; i < len; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

void updateFlag(int& flag, const char* text, size_t len) {
    // The flag starts at -1, becomes 1 on a digits-only text and drops to 0 for good on the first
    // other one. Empty texts leave it alone. A sign is no digit, so "-3" also selects the
    // three-decimal form.
    if (flag == 0 || len == 0) return;
    flag = allDigits(text, len) ? 1 : 0;
}

template <class T>
bool parsePiece(const char* text, size_t len, T& out);

template <>
bool parsePiece<int>(const char* text, size_t len, int& out) {
    if (len == 0) {
        out = 0;
        return true;
    }
    std::string s(text, len);
    char* end;
    errno = 0;
    // Base 0 lets the prefix choose the base, so "0x10" gives 16 and "010" gives 8. The int range
    // is tested separately because long can be wider than int, and errno then stays 0.
    long v = std::strtol(s.c_str(), &end, 0);
    if (end != s.c_str() + s.size() || errno || v < INT32_MIN || v > INT32_MAX) return false;
    out = (int)v;
    return true;
}

template <>
bool parsePiece<double>(const char* text, size_t len, double& out) {
    return parseScalar(text, len, out);
}

std::string fmtValue(int v) { return std::to_string((long)v); }
std::string fmtValue(double v) { return fmtDouble("%.3f", v); }

}  // namespace

void splitRaw(const char* text, size_t len, char sep, std::vector<std::pair<const char*, size_t>>& out) {
    out.clear();
    if (len == 0) return;
    // Pieces point into the caller's text, which must outlive them. The loop stops once start
    // reaches len, so for "a,b," it yields "a" and "b", and the empty third piece is added after
    // it.
    size_t start = 0;
    while (start < len) {
        size_t e = start;
        while (e < len && text[e] != sep) ++e;
        out.emplace_back(text + start, e - start);
        start = e + 1;
    }
    if (text[len - 1] == sep) out.emplace_back(text + len, 0);
}

// ---- SumRawData ----------------------------------------------------------------------------

void SumRawData::reset() {
    integer = -1;
    total = 0;
}

bool SumRawData::accumulate(const std::vector<int>&, const char* text, size_t len) {
    double v;
    if (!parseScalar(text, len, v)) return false;
    total += v;
    updateFlag(integer, text, len);
    return true;
}

bool SumRawData::format(std::string& key, std::string& text) const {
    // Still -1 means that no non-empty text has arrived, so inputs that were all empty write
    // nothing although each was accepted as 0.
    if (integer == -1) return false;
    key = id;
    // A total beyond int is written whole as well ("%.0f" of the truncated value).
    text = integer == 1 ? fmtDouble("%.0f", (double)(long long)total) : fmtDouble("%.3f", total);
    return true;
}

// ---- MedianRawData -------------------------------------------------------------------------

void MedianRawData::reset() {
    integer = -1;
    values.clear();
}

bool MedianRawData::accumulate(const std::vector<int>&, const char* text, size_t len) {
    double v;
    if (!parseScalar(text, len, v)) return false;
    values.push_back(v);
    updateFlag(integer, text, len);
    return true;
}

bool MedianRawData::format(std::string& key, std::string& text) const {
    if (values.empty()) return false;
    // Sorting a copy keeps this method const. For 1, 2, 3, 4 the index 4 / 2 picks 3, the higher
    // of the two middle values.
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    double m = v[v.size() / 2];
    key = id;
    // The test is against 0, not 1, so a set made only of empty texts (flag still -1) is written
    // as "0", unlike the sum, which writes nothing.
    text = integer != 0 ? fmtDouble("%.0f", (double)(long long)m) : fmtDouble("%.3f", m);
    return true;
}

Annotator::RawData* newMedianRawData(const char* id) { return new MedianRawData(id); }

// ---- ASSumRawData --------------------------------------------------------------------------

template <class T>
bool ASSumRawData<T>::accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) {
    std::vector<std::pair<const char*, size_t>> fields, pieces;
    splitRaw(text, len, '|', fields);
    if (!values.empty() && values.size() != alleleMap.size() * (size_t)dimension) return false;
    for (size_t i = 0; i < alleleMap.size(); ++i) {
        const int j = alleleMap[i];
        if (j < 0) continue;
        if ((size_t)j >= fields.size()) return false;
        // Zeroed storage is made at the first allele present, so inputs lacking every allele leave
        // values empty and format returns false. With dimension 2, map {0, -1, 1} and text
        // "3,4|5,6", values become 3, 4, 0, 0, 5, 6.
        if (values.empty()) values.assign(alleleMap.size() * (size_t)dimension, T());
        splitRaw(fields[j].first, fields[j].second, ',', pieces);
        for (size_t k = 0; k < pieces.size(); ++k) {
            T v{};
            if (k >= (size_t)dimension || !parsePiece<T>(pieces[k].first, pieces[k].second, v)) return false;
            values[i * dimension + k] += v;
        }
        // Too many numbers fail inside the loop and too few fail here, so a field must hold
        // exactly dimension of them.
        if (pieces.size() < (size_t)dimension) return false;
    }
    return true;
}

template <class T>
bool ASSumRawData<T>::format(std::string& key, std::string& text) const {
    if (values.empty()) return false;
    std::string s;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) s += i % dimension == 0 ? '|' : ',';
        s += fmtValue(values[i]);
    }
    key = id;
    text = std::move(s);
    return true;
}

// The bodies of accumulate and format live in this source file, so other sources can link only
// against the types instantiated here.
template class ASSumRawData<int>;
template class ASSumRawData<double>;

// ---- ASKVRawData ---------------------------------------------------------------------------

bool ASKVRawData::accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) {
    if (alleleMap.empty()) return true;
    std::vector<std::pair<const char*, size_t>> fields, pieces;
    splitRaw(text, len, '|', fields);
    if (!histograms.empty() && histograms.size() != alleleMap.size()) return false;
    for (size_t i = 0; i < alleleMap.size(); ++i) {
        const int j = alleleMap[i];
        if (j < 0) continue;
        if ((size_t)j >= fields.size()) return false;
        if (histograms.size() < alleleMap.size()) histograms.resize(alleleMap.size());
        splitRaw(fields[j].first, fields[j].second, ',', pieces);
        // Numbers come in pairs of value and count, so an odd number of pieces is malformed. An
        // empty field has no pieces and is accepted as an empty histogram.
        if (pieces.size() % 2) return false;
        for (size_t k = 0; k < pieces.size(); k += 2) {
            int v, c;
            if (!parsePiece<int>(pieces[k].first, pieces[k].second, v) ||
                !parsePiece<int>(pieces[k + 1].first, pieces[k + 1].second, c))
                return false;
            // A new value starts at count 0, so repeats merge: "20,1" and later "20,2" for one
            // allele leave 20 with count 3.
            histograms[i][v] += c;
        }
    }
    return true;
}

bool ASKVRawData::format(std::string& key, std::string& text) const {
    if (histograms.empty()) return false;
    std::string s;
    for (size_t i = 0; i < histograms.size(); ++i) {
        // The bar is written even next to an empty histogram, which keeps later alleles in their
        // places.
        if (i) s += '|';
        bool first = true;
        for (const auto& [v, c] : histograms[i]) {
            if (c == 0) continue;
            if (!first) s += ',';
            first = false;
            s += std::to_string((long)v) + "," + std::to_string((long)c);
        }
    }
    key = id;
    text = std::move(s);
    return true;
}
