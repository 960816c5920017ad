// The HDF5 file of a panel of normals: exactly the 18 datasets of the panel (pandas-style names,
// contiguous, no attributes), written by PanelOfNormals::save and read by PanelOfNormals::load.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/cnv/cnv_matrix.h"
#include "algo/cnv/panel_file_store.h"

// A failed HDF5 operation, with the library's message.
class PanelStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PanelOfNormalsFile {
public:
    // Reading: std::invalid_argument "Failed to open Panel of Normals input file." followed by the
    // path and why (the system's reason, or that it is no whole HDF5 file). Creating, the writes
    // and close: PanelStoreError on an HDF5 failure (errno kept for the caller's message).
    void open(const std::string& path, PanelFileStore::Mode mode);
    void close();

    // Each write creates the group when missing and the dataset only when missing; nothing is
    // written for an empty list.
    void writeDoubles(const char* group, const char* dataset, const double* values, size_t n);
    void writeMatrix(const char* group, const char* dataset, const Matrix& m, bool transposed);
    void writeStrings(const char* group, const char* dataset, const std::vector<const char*>& texts);
    void writeTargetTriples(const char* group, const char* dataset, const std::vector<NamedInterval*>& targets);
    void writeTargetNames(const char* group, const char* dataset, const std::vector<NamedInterval*>& targets);

    // False on any HDF5 error or a dataset that is not one-dimensional doubles (no message).
    bool readDoubles(const char* dataset, std::vector<double>& out);
    // Two-dimensional doubles; false otherwise, after "Dataset at %s is not found.\n" when the
    // dataset is missing (a damaged one is left to the caller's message).
    bool readMatrix(const char* dataset, int& rows, int& cols, std::vector<double>& values);
    // One-dimensional variable-length strings; false otherwise, with the same message.
    bool readStrings(const char* dataset, std::vector<std::string>& out);
    bool exists(const char* path);

    std::string path;
    std::unique_ptr<PanelFileStore> store;

private:
    void ensureGroup(const char* group);
};
