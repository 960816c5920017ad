// Dense matrices of the copy-number analysis. Two plain matrices (row-major and column-major)
// carry the results of linear algebra; TargetWeightMatrix is the working table: one row per
// target, one column per sample, with the targets, the sample names and cached row (per-target)
// and column (per-sample) medians. Every change of values or shape clears the flag of the cache
// it makes stale, and computeMedians refills exactly the stale caches.
//
// Target records and sample-name texts are not owned by a matrix: they belong to the algo's
// target list or, for matrices read from files, to a TargetRecords store that every clone shares.
#pragma once

#include <cstdio>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reference/interval_list.h"

// Owner of target records and name texts made by the readers of the copy-number files.
class TargetRecords {
public:
    NamedInterval* add(const std::string& contig, Locus start, Locus end, const std::string& name);
    const char* addText(const std::string& text);

private:
    std::deque<NamedInterval> records_;
    std::list<std::string> texts_;  // list: the texts never move
};

class Matrix {
public:
    Matrix(int rows, int cols) : rows(rows), cols(cols) {}
    virtual ~Matrix() = default;
    virtual double get(int row, int col) const = 0;
    virtual void set(int row, int col, double value) = 0;
    // Copies: rows arrays of cols values; rows x cols with (i, j) at i * cols + j; and with (i, j)
    // at i + j * rows.
    virtual std::vector<std::vector<double>> toRowArrays() const;
    virtual std::vector<double> toRowMajorArray() const;
    virtual std::vector<double> toColumnMajorArray() const;

    int rows;
    int cols;
};

class RowMajorMatrix : public Matrix {
public:
    // Uninitialised (zeros) unless data is given, which must hold rows * cols values.
    RowMajorMatrix(int rows, int cols);
    RowMajorMatrix(int rows, int cols, std::vector<double> data);
    double get(int row, int col) const override;
    void set(int row, int col, double value) override;
    std::vector<double> toRowMajorArray() const override { return data_; }
    // Per row: the sample variance over the columns, or its square root.
    std::vector<double> rowVariances(bool asStandardDeviation) const;
    const std::vector<double>& data() const { return data_; }

private:
    std::vector<double> data_;
};

class ColumnMajorMatrix : public Matrix {
public:
    ColumnMajorMatrix(int rows, int cols);
    ColumnMajorMatrix(int rows, int cols, std::vector<double> data);
    explicit ColumnMajorMatrix(const RowMajorMatrix& m);
    double get(int row, int col) const override;
    void set(int row, int col, double value) override;
    std::vector<double> toColumnMajorArray() const override { return data_; }
    // out = this x b, summed in ascending k from 0.
    void multiply(const Matrix& b, RowMajorMatrix& out) const;
    const std::vector<double>& data() const { return data_; }
    double* raw() { return data_.data(); }

private:
    std::vector<double> data_;
};

class TargetWeightMatrix : public Matrix {
public:
    // All zeros; both caches zero and valid.
    TargetWeightMatrix(int rows, int cols);
    // Adopts the rows (each of cols values); caches invalid.
    TargetWeightMatrix(int rows, int cols, std::vector<std::vector<double>> rowArrays);
    explicit TargetWeightMatrix(const RowMajorMatrix& m);

    // No index checks: callers stay inside the dimensions.
    double get(int row, int col) const override { return rowData[row][col]; }
    void set(int row, int col, double value) override {
        rowData[row][col] = value;
        rowMediansValid = columnMediansValid = false;
    }
    std::vector<std::vector<double>> toRowArrays() const override { return rowData; }

    std::unique_ptr<TargetWeightMatrix> clone() const;
    void removeRow(int i);
    void removeColumn(int j);
    void removeColumnByName(const char* name);
    // indices ascending and distinct.
    void removeRows(const std::vector<int>& indices);
    // Row k becomes the row of list[k]'s name (each old row used once), or zeros.
    void alignRows(const std::vector<NamedInterval*>& list);
    // other has the same rows in the same order.
    void appendColumns(const TargetWeightMatrix& other);

    // Same targets: in order (contig, start, end, name) or found by name anywhere (contig, start,
    // end). debugLevel >= 1 prints why a list does not match.
    bool rowsMatch(const std::vector<NamedInterval*>& list, bool ordered, int debugLevel = 0) const;
    std::vector<double> getColumn(int j) const;
    // "all", "row" or "column"; a valid cache is never recomputed.
    void computeMedians(const char* which);
    static std::vector<double> columnMeans(const TargetWeightMatrix& m);
    // out(i, j) = this(i, j) - b(i, j); out may be b.
    void subtract(const Matrix& b, RowMajorMatrix& out) const;

    // The coverage table of the matrix (see coverage_table.h).
    void writeCoverageTable(const char* path) const;

    std::vector<const char*> sampleNames;
    std::vector<NamedInterval*> targets;
    std::vector<std::vector<double>> rowData;
    std::vector<double> rowMedians;
    std::vector<double> columnMedians;
    bool rowMediansValid = false;
    bool columnMediansValid = false;
    // Keeps file-read target records and names alive for as long as any clone uses them.
    std::shared_ptr<TargetRecords> records;
};
