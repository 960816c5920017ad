// Text tables of the copy-number analysis: the target coverage table (written in every CNV run,
// read back by --coverage), plain matrices, value lists and target lists. Every file is written
// under a temporary name beside its path and appears under the path only once complete; a
// failure throws std::runtime_error "Error: CNV: Failed to open|close file <path>: <reason>".
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/cnv_matrix.h"
#include "base/temp_files.h"

// One output text file, written through stdio and published complete.
class CnvTextFile {
public:
    explicit CnvTextFile(const std::string& path);
    FILE* get() const { return file_.get(); }
    // Flushes, checks for write errors, closes and publishes.
    void close();

private:
    std::string path_;
    StagedFile file_;
};

// Reads a coverage or tangent-normal table; oneBasedStart subtracts one from every start.
// Throws std::invalid_argument for an unusable file (see the messages in the .cpp).
std::unique_ptr<TargetWeightMatrix> readCoverageTable(const char* path, bool oneBasedStart);

// An optional header line, then per row an optional label and a tab, then "%g" values by tabs.
void writeMatrixText(const Matrix& m, const char* path, const std::string& header,
                     const std::vector<std::string>& rowLabels);
// One "%g" value per line.
void writeValues(const char* path, const double* values, int n);
// "%s\t%u\t%u\t%s\n": contig, 1-based start, end, name.
void writeTargetList(const char* path, const std::vector<NamedInterval*>& targets);
