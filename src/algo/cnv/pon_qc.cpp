/*
 * Prepares a matrix of targets (rows) by samples (columns) for a panel of normals and flags
 * samples that stand out after tangent normalization. One step drops targets with low medians and
 * divides the rest by their medians; another filters samples and targets, fills zeros, clips
 * outliers and moves the values to a centred log2 scale. Both change the caller's matrix in place
 * and throw when a filter leaves no row or column, by which time the matrix is already cut down.
 * The last step only reads a finished result and returns names. Code that writes rowData directly
 * must clear the median flags itself before medians are computed again.
 */
#include "algo/cnv/pon_qc.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/cnv/order_stats.h"
#include "algo/cnv/panel_of_normals.h"

namespace {
// The zero filters and the imputation share this test, so what is counted as zero is also what
// gets filled.
bool isZero(double v) { return std::fabs(v) < 1e-10; }

// Rounds values between 1e-10 and 1 to four significant digits, others to three decimals.
// 0.00123456 is scaled by 1000 to 1.23456, rounded to 1.235 and scaled back to 0.001235.
double roundValue(double v) {
    double scale = 1;
    // The lower bound keeps zero out of the loop, which multiplying by 10 would never bring up to
    // 1.
    if (v > 1e-10 && v < 1)
        while (v < 1) {
            v *= 10;
            scale *= 10;
        }
    return std::round(v * 1000) / 1000 / scale;
}
}  // namespace

// Returns the row medians of the kept targets, in the order of the remaining rows, and leaves each
// row divided by its median. The factors are taken after rounding and before the division.
std::vector<double> computeTargetFactors(TargetWeightMatrix& m, double p, int debugLevel) {
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j) m.set(i, j, roundValue(m.get(i, j)));
    m.computeMedians("all");
    // percentile gets a copy, as the medians must stay in row order for the loop and the factors
    // below.
    std::vector<double> medians = m.rowMedians;
    const double threshold = m.rows > 0 ? percentile(medians.data(), m.rows, true, p) : 0;
    if (debugLevel >= 1) {
        std::fprintf(stderr, "Column medians: ");
        for (double c : m.columnMedians) std::fprintf(stderr, "%g, ", c);
        std::fprintf(stderr, "\nRemoving targets with low medians (threshold = %g).\n", threshold);
    }
    std::vector<int> removed;
    for (int r = 0; r < m.rows; ++r) {
        const double mr = m.rowMedians[r];
        // The relative margin keeps rows that differ from the threshold only by rounding noise: at
        // threshold 200 a median of 199.99 (-5e-5) goes, 199.999 (-5e-6) stays. With a threshold
        // of 0, non-negative medians give NaN or +inf, so no row is removed.
        if ((mr - threshold) / threshold < -1e-5) {
            if (debugLevel >= 2) std::fprintf(stderr, "Remove target #%d with median = %g.\n", r, mr);
            removed.push_back(r);
        }
    }
    const unsigned long before = m.rows;
    m.removeRows(removed);
    std::fprintf(stderr, "Removed %lu out of %lu targets with low medians below threshold %g.\n",
                 (unsigned long)removed.size(), before, threshold);
    if (m.rows == 0) throw std::runtime_error("All target probes are removed. Cannot perform CNV PoN creation. Exiting.");
    // Relies on removeRows dropping the medians along with their rows, so that factors[i] belongs
    // to row i.
    std::vector<double> factors = m.rowMedians;
    for (int i = 0; i < m.rows; ++i) {
        const double mi = factors[i];
        // A row with median 0 becomes all zeros instead of NaN or infinity.
        for (int j = 0; j < m.cols; ++j) m.rowData[i][j] = mi == 0 ? 0 : m.rowData[i][j] / mi;
    }
    // The values changed; the row medians returned above belong to the counts before the division.
    m.rowMediansValid = m.columnMediansValid = false;
    return factors;
}

// All four limits are percentages: a of the targets, b of the remaining samples, c and d as
// percentiles cut at both ends. The order matters, since each filter counts over what the previous
// one left, and zeros must be filled before the logarithm.
void performQC(TargetWeightMatrix& m, double a, double b, double c, double d, int debugLevel) {
    // Sample zeros.
    int maxZeros = static_cast<int>(std::ceil(a * m.rows / 100));
    if (debugLevel >= 1) std::fprintf(stderr, "Remove samples with too many zeros. Max # of zeros = %d.\n", maxZeros);
    int examined = m.cols, removed = 0;
    // j advances only when a column is kept, because a removal moves the next one into its place;
    // pos keeps the original number for the message.
    for (int pos = 0, j = 0; pos < examined; ++pos) {
        int zeros = 0;
        for (int i = 0; i < m.rows; ++i) zeros += isZero(m.rowData[i][j]);
        if (zeros > maxZeros) {
            if (debugLevel >= 2) std::fprintf(stderr, "Remove sample #%d with # of zeros = %d.\n", pos, zeros);
            m.removeColumn(j);
            ++removed;
        } else {
            ++j;
        }
    }
    std::fprintf(stderr, "Removed %d out of %d samples with too many zeros (>%d).\n", removed, examined, maxZeros);
    if (m.cols == 0) throw std::runtime_error("All samples are removed. Cannot perform CNV PoN creation. Exiting.");

    // Target zeros.
    maxZeros = static_cast<int>(std::ceil(m.cols * b / 100));
    if (debugLevel >= 1) std::fprintf(stderr, "Remove targets with too many zeros. Max # of zeros = %d.\n", maxZeros);
    examined = m.rows;
    removed = 0;
    for (int pos = 0, i = 0; pos < examined; ++pos) {
        int zeros = 0;
        for (int j = 0; j < m.cols; ++j) zeros += isZero(m.rowData[i][j]);
        // A row of zeros only has no non-zero median to impute from: it goes whatever the limit.
        if (zeros > maxZeros || zeros == m.cols) {
            if (debugLevel >= 2) std::fprintf(stderr, "Remove target #%d with # of zeros = %d.\n", pos, zeros);
            m.removeRow(i);
            ++removed;
        } else {
            ++i;
        }
    }
    std::fprintf(stderr, "Removed %d out of %d targets with too many zeros (>%d).\n", removed, examined, maxZeros);
    if (m.rows == 0) throw std::runtime_error("All target probes are removed. Cannot perform CNV PoN creation. Exiting.");

    // Extreme sample medians.
    m.computeMedians("column");
    {
        // Both bounds are fixed from a copy before any removal, so dropping a sample doesn't shift
        // the limits for those after it.
        std::vector<double> med = m.columnMedians;
        const double upper = percentile(med.data(), m.cols, false, 100 - c);
        const double lower = percentile(med.data(), m.cols, false, c);
        if (debugLevel >= 1) std::fprintf(stderr, "Remove samples with extreme median (%g - %g).\n", lower, upper);
        examined = m.cols;
        removed = 0;
        for (int pos = 0, j = 0; pos < examined; ++pos) {
            const double mj = m.columnMedians[j];
            if (mj < lower || mj > upper) {
                if (debugLevel >= 2)
                    std::fprintf(stderr, "Remove sample #%d (%s) with median = %g.\n", pos,
                                 m.sampleNames.empty() ? "" : m.sampleNames[j], mj);
                // Removing a column leaves the medians of the other columns true, so the flag is
                // put back to its earlier state.
                const bool colValid = m.columnMediansValid;
                m.removeColumn(j);
                m.columnMediansValid = colValid;
                ++removed;
            } else {
                ++j;
            }
        }
        std::fprintf(stderr, "Removed %d out of %d samples with extreme medians (>%g or <%g).\n", removed, examined, upper,
                     lower);
    }
    if (m.cols == 0) throw std::runtime_error("All samples are removed. Cannot perform CNV PoN creation. Exiting.");

    // Imputation.
    if (debugLevel >= 1) std::fprintf(stderr, "Impute the elements of zero values with non-zero sample median.\n");
    int imputed = 0;
    for (int i = 0; i < m.rows; ++i) {
        std::vector<double> nonZero;
        for (int j = 0; j < m.cols; ++j)
            if (!isZero(m.rowData[i][j])) nonZero.push_back(m.rowData[i][j]);
        if (nonZero.size() == static_cast<size_t>(m.cols) || nonZero.empty()) continue;
        // The median runs across the samples of this target, zeros left out: a row 0, 2, 4, 6
        // becomes 4, 2, 4, 6.
        const double D = median(nonZero.data(), static_cast<int>(nonZero.size()), true);
        for (int j = 0; j < m.cols; ++j)
            if (isZero(m.rowData[i][j])) {
                if (debugLevel >= 2) std::fprintf(stderr, "Set element (%d, %d) %g -> %g.\n", i, j, m.rowData[i][j], D);
                m.set(i, j, D);
                ++imputed;
            }
    }
    std::fprintf(stderr, "Imputed %d elements with row medians.\n", imputed);

    // Truncation.
    {
        std::vector<double> all;
        all.reserve(static_cast<size_t>(m.rows) * m.cols);
        for (const auto& r : m.rowData) all.insert(all.end(), r.begin(), r.end());
        const int n = static_cast<int>(all.size());
        // The bounds come from the whole matrix, not per row or column. With bounds 0.2 and 3, a 5
        // becomes 3 and a 0.1 becomes 0.2.
        const double lower = percentile(all.data(), n, false, d);
        const double upper = percentile(all.data(), n, false, 100 - d);
        if (debugLevel >= 1) std::fprintf(stderr, "Truncate outlier elements (%g - %g).\n", lower, upper);
        int truncated = 0;
        for (int i = 0; i < m.rows; ++i)
            for (int j = 0; j < m.cols; ++j) {
                const double v = m.rowData[i][j];
                const double w = v > upper ? upper : v < lower ? lower : v;
                if (w != v) {
                    if (debugLevel >= 2) std::fprintf(stderr, "Truncate element (%d, %d) %g -> %g\n", i, j, v, w);
                    m.set(i, j, w);
                    ++truncated;
                }
            }
        std::fprintf(stderr, "Truncated %d elements outside the bound [%g, %g].\n", truncated, lower, upper);
    }

    // Log2 of the ratio to the column median, then centring on the median of the column medians.
    m.computeMedians("column");
    if (debugLevel >= 1) std::fprintf(stderr, "Normalize by column median and apply log_2.\n");
    // A copy, since the medians are computed anew after the logarithm. A value of 3 in a column
    // with median 1.5 becomes log2(2) = 1.
    const std::vector<double> colMed = m.columnMedians;
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j) m.rowData[i][j] = std::log2(m.rowData[i][j] / colMed[j]);
    // Without this the next call could take the medians from before the logarithm as current.
    m.rowMediansValid = m.columnMediansValid = false;
    m.computeMedians("column");
    std::vector<double> med = m.columnMedians;
    // One value is subtracted from the whole matrix, so differences between samples remain: column
    // medians -0.02, 0.01 and 0.04 give M = 0.01 and become -0.03, 0 and 0.03.
    const double M = median(med.data(), m.cols, true);
    if (debugLevel >= 1) std::fprintf(stderr, "subtract all matrix values with median of colMedians %g.\n", M);
    for (auto& r : m.rowData)
        for (double& v : r) v -= M;
    m.rowMediansValid = m.columnMediansValid = false;
}

// Compares parts of each sample with the median of all samples over the same run of targets. The
// input's targets must be in the row order of the tangent normals. The returned pointers are those
// held in the input's sampleNames; no text is copied.
std::vector<const char*> findSuspiciousSamples(const TangentNormalization& result) {
    const RowMajorMatrix& T = *result.tangentNormals;
    const TargetWeightMatrix& in = *result.input;
    if (in.sampleNames.size() != static_cast<size_t>(T.cols))
        throw std::invalid_argument(
            "The number of targets in the input tangent normalization result does not match the number of samples");
    std::vector<const char*> found;
    // Cleared once a sample is reported, so later runs skip it and it is listed at most once.
    std::vector<bool> candidate(T.cols, true);
    const int n = T.rows;
    if (n == 0) return found;
    int runStart = 0;
    const char* runContig = in.targets[0]->contig;
    auto examine = [&](int begin, int end) {
        const int h = end - begin;
        std::vector<double> all;
        all.reserve(static_cast<size_t>(h) * T.cols);
        // The log2 values are turned back into ratios, so the 0.12 limit below applies on the
        // linear scale, where 0 in T is 1.
        for (int i = begin; i < end; ++i)
            for (int j = 0; j < T.cols; ++j) all.push_back(std::pow(2.0, T.get(i, j)));
        const double C = median(all.data(), static_cast<int>(all.size()), true);
        for (int s = 0; s < T.cols; ++s) {
            if (!candidate[s]) continue;
            std::vector<double> col(h);
            for (int i = 0; i < h; ++i) col[i] = std::pow(2.0, T.get(begin + i, s));
            for (int q = 0; q < 4; ++q) {
                // Four pieces of equal length that never pass the end of the run: h = 10 gives
                // starts 0, 2, 5 and 7 with length 2, so rows 4 and 9 are not looked at.
                const int from = static_cast<int>(std::floor(static_cast<double>(q) * h / 4));
                const int len = h / 4;
                const double B = median(col.data() + from, len, false);
                // Deviations in both directions count: with C = 1, partial medians of 1.15 and
                // 0.85 are both reported, 1.05 is not. One such quarter is enough.
                if (std::fabs(B - C) >= 0.12) {
                    std::fprintf(stderr, "Sample #%d %s is suspicious at contig %s with partial median %g larger than %g.\n",
                                 s, in.sampleNames[s], runContig, B - C, 0.12);
                    found.push_back(in.sampleNames[s]);
                    candidate[s] = false;
                    break;
                }
            }
        }
    };
    for (int t = 1; t < n; ++t) {
        int end;
        if (t == n - 1) end = n;
        else if (std::strcmp(in.targets[t]->contig, runContig) != 0) end = t;
        else continue;
        // With fewer than four targets the quarter length h / 4 would be 0, leaving no values for
        // a median.
        if (end - runStart < 4) continue;
        examine(runStart, end);
        runStart = t;
        runContig = in.targets[t]->contig;
    }
    return found;
}
