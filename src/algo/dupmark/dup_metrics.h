// Duplicate metrics of Twinmark: per-library counters, the optical-cluster histogram, the
// library-size estimate, the close-time report, and the metrics files (final table, or the raw
// counters of a sharded run that a later --merge run adds up).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/part_coverage.h"

// Counter name -> count; a counter never touched reads as 0.
using LibraryCounters = std::map<std::string, int64_t>;

inline int64_t counterOf(const LibraryCounters& c, const char* name) {
    auto it = c.find(name);
    return it == c.end() ? 0 : it->second;
}

struct Histogram {
    std::vector<int> bins;
    double binsize = 1.0;
    double min = 1.0;
    double max = 2147483647.0;  // values above it go into its bin
    double largest = 1.0;

    // Counts one value.
    void add(double value);
    // Empty again, largest back at min.
    void reset();
    // Bins added element by element; both must have the same min and bin width.
    Histogram& operator+=(const Histogram& other);
    long long total() const;
};

// The library size from the examined pairs, its optical duplicates and its duplicate pairs:
// 0 without unique pairs to spare, -1 (after a message on stderr) when the equation has no
// bracketed root.
int64_t estimateLibrarySize(int64_t pairsExamined, int64_t opticalDuplicates, int64_t duplicatePairs);

// PERCENT_DUPLICATION: "duped" over the examined primary reads, 0 when there are none.
double percentDuplication(const LibraryCounters& c);

// The close-time report on stderr.
void printDuplicateReport(FILE* out, const std::vector<LibraryCounters>& counters, const std::vector<std::string>& libraries,
                          const std::vector<Histogram>* histograms, bool printHistogram);

// Writes the metrics file: the raw counters when partial (with the stretches of the genome in
// coverage, and an end line with a checksum), else the final table. Throws std::runtime_error
// when the file cannot be written; a failed file is not left behind.
void writeDuplicateMetrics(const std::string& path, const std::string& cmdline, bool partial,
                           const std::vector<LibraryCounters>& counters, const std::vector<std::string>& libraries,
                           const PartCoverage* coverage = nullptr);

// Adds the counters of one partial metrics file; libraries gets the file's names when it is
// still empty, and coverage (when given) the stretches it covers. Throws std::invalid_argument
// naming the file on any fault of its format, when it is cut short or damaged, when it is a
// final metrics file, and when it names other libraries than earlier parts.
void readPartialMetricsFile(const std::string& path, std::vector<LibraryCounters>& counters,
                            std::vector<std::string>& libraries, PartCoverage* coverage = nullptr);
