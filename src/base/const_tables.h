// Constant numeric tables that the likelihood code reads on its hot paths (the log10-sum table and
// the pair-HMM probability tables), computed once when the program is built and mapped read-only
// with the executable: a start of the program then costs no log or pow calls and no writes, and a
// run that never reads a table never touches its pages.
//
// The entry formulas live here so that the build step and the tests use the same expressions, in
// the same precision, as a computation at run time would.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace const_tables {

// log10(1 + 10^(-i/10000)): differences 0..8 in steps of 1e-4.
constexpr int kLog10AddEntries = 80001;
inline double log10AddEntry(int i) { return std::log10(1.0 + std::pow(10.0, -i / 10000.0)); }

// Phred error probabilities 10^(-q/10) for every uint8_t quality.
constexpr int kErrEntries = 256;
inline double errEntry(int q) { return std::pow(10.0, -q / 10.0); }
inline float errEntryFloat(int q) { return std::pow(10.0f, -static_cast<float>(q) / 10.0f); }

// Match-to-match probabilities 1 - 10^(-b/10) (1 + 10^(-(a-b)/10)) at a(a+1)/2 + b, b <= a <= 254.
constexpr int kPairMax = 254;
constexpr int kPairEntries = (kPairMax + 1) * (kPairMax + 2) / 2;
// Fills out[kPairEntries]. The sum term depends on a - b alone and is computed once per difference.
inline void pairEntries(double* out) {
    double sumTerm[81];
    for (int d = 0; d <= 80; ++d) sumTerm[d] = std::log10(1.0 + std::pow(10.0, -d / 10.0));
    for (int a = 0; a <= kPairMax; ++a)
        for (int b = 0; b <= a; ++b) {
            const double e = a - b <= 80 ? std::pow(10.0, -b / 10.0 + sumTerm[a - b]) : std::pow(10.0, -b / 10.0);
            out[a * (a + 1) / 2 + b] = e >= 1.0 ? 0.0 : 1.0 - e;
        }
}

// Where each table lies in the built image; every table starts on a 64-byte boundary.
constexpr size_t alignUp(size_t n) { return (n + 63) & ~size_t{63}; }
constexpr size_t kLog10AddOffset = 0;
constexpr size_t kLog10AddFloatOffset = alignUp(kLog10AddOffset + kLog10AddEntries * sizeof(double));
constexpr size_t kErrOffset = alignUp(kLog10AddFloatOffset + kLog10AddEntries * sizeof(float));
constexpr size_t kErrFloatOffset = alignUp(kErrOffset + kErrEntries * sizeof(double));
constexpr size_t kPairOffset = alignUp(kErrFloatOffset + kErrEntries * sizeof(float));
constexpr size_t kPairFloatOffset = alignUp(kPairOffset + kPairEntries * sizeof(double));
constexpr size_t kImageBytes = alignUp(kPairFloatOffset + kPairEntries * sizeof(float));

// The image as the build step writes it (zero padding between tables).
void fillImage(uint8_t* image);

// The tables of the built image.
const double* log10Add();
const float* log10AddFloat();
const double* err();
const float* errFloat();
const double* pair();
const float* pairFloat();
// The size of the image embedded in the program: kImageBytes unless the build went wrong.
size_t embeddedBytes();

}  // namespace const_tables
