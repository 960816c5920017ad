// The HDF5 file of a panel of normals: exactly the 18 datasets of the panel (pandas-style names,
// contiguous, no attributes), written by PanelOfNormals::save and read by PanelOfNormals::load.
#pragma once

#include <H5Cpp.h>

#include <string>
#include <vector>

#include "algo/cnv/cnv_matrix.h"

class PanelOfNormalsFile {
public:
    // Turns off HDF5's own error printing; std::invalid_argument "Failed to open Panel of Normals
    // input file." when the file cannot be opened or created.
    void open(const std::string& path, unsigned flags);
    void close() { file.close(); }

    // Each write creates the group when missing and the dataset only when missing; nothing is
    // written for an empty list.
    void writeDoubles(const char* group, const char* dataset, const double* values, size_t n);
    void writeMatrix(const char* group, const char* dataset, const Matrix& m, bool transposed);
    void writeStrings(const char* group, const char* dataset, const std::vector<const char*>& texts);
    void writeTargetTriples(const char* group, const char* dataset, const std::vector<NamedInterval*>& targets);
    void writeTargetNames(const char* group, const char* dataset, const std::vector<NamedInterval*>& targets);

    // False on any HDF5 error or a dataset that is not one-dimensional doubles (no message).
    bool readDoubles(const char* dataset, std::vector<double>& out);
    // Two-dimensional doubles; prints "Dataset at %s is not found.\n" and returns false otherwise.
    bool readMatrix(const char* dataset, int& rows, int& cols, std::vector<double>& values);
    // One-dimensional variable-length strings; same message and false otherwise.
    bool readStrings(const char* dataset, std::vector<std::string>& out);
    bool exists(const char* path);

    std::string path;
    H5::H5File file;

private:
    void ensureGroup(const char* group);
};
