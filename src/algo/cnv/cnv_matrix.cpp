/*
 * Stores and edits the analysis matrices: index-checked row-major and column-major arrays, and a
 * table of separate row vectors whose targets, sample names and medians must stay parallel to it.
 * The base-class copies go through the virtual get, so they work for either layout. Edits of the
 * table keep rowMedians at rows entries and columnMedians at cols entries even while a flag marks
 * them stale, because the removals index them regardless. Code that reads medians after an edit
 * must call computeMedians first.
 */
#include "algo/cnv/cnv_matrix.h"

#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/cnv/order_stats.h"

// The record's contig points into texts_, so a record is usable only while this object lives. A
// deque does not relocate its elements on push_back, hence the returned pointer survives later
// calls. Each call stores its own copy of the contig text, so equal contigs have different
// addresses and must be compared by content.
NamedInterval* TargetRecords::add(const std::string& contig, Locus start, Locus end, const std::string& name) {
    NamedInterval r;
    r.contig = addText(contig);
    r.start = start;
    r.end = end;
    r.strand = 0;
    r.name = name;
    records_.push_back(std::move(r));
    return &records_.back();
}

const char* TargetRecords::addText(const std::string& text) {
    texts_.push_back(text);
    return texts_.back().c_str();
}

std::vector<std::vector<double>> Matrix::toRowArrays() const {
    std::vector<std::vector<double>> out(rows, std::vector<double>(cols));
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) out[i][j] = get(i, j);
    return out;
}

std::vector<double> Matrix::toRowMajorArray() const {
    // The cast comes before the multiplication so that the product is formed in size_t: 50000 x
    // 50000 is 2.5e9 and would overflow an int. The index expressions here cast for the same
    // reason.
    std::vector<double> out(static_cast<size_t>(rows) * cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) out[static_cast<size_t>(i) * cols + j] = get(i, j);
    return out;
}

std::vector<double> Matrix::toColumnMajorArray() const {
    std::vector<double> out(static_cast<size_t>(rows) * cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) out[i + static_cast<size_t>(j) * rows] = get(i, j);
    return out;
}

namespace {
void checkIndex(int row, int col, int rows, int cols) {
    if (row < 0 || row >= rows || col < 0 || col >= cols)
        throw std::invalid_argument("Row/Column index exceeds the matrix dimension.");
}
std::vector<double> sized(int rows, int cols, std::vector<double> data) {
    // Called from the constructors' initialiser lists, so an array of the wrong length is refused
    // before a matrix exists; get and set can then rely on rows * cols entries.
    if (data.size() != static_cast<size_t>(rows) * cols) throw std::invalid_argument("Invalid matrix dimension.");
    return data;
}
}  // namespace

RowMajorMatrix::RowMajorMatrix(int rows, int cols) : Matrix(rows, cols), data_(static_cast<size_t>(rows) * cols) {}
RowMajorMatrix::RowMajorMatrix(int rows, int cols, std::vector<double> data)
    : Matrix(rows, cols), data_(sized(rows, cols, std::move(data))) {}

double RowMajorMatrix::get(int row, int col) const {
    checkIndex(row, col, rows, cols);
    return data_[static_cast<size_t>(row) * cols + col];
}
void RowMajorMatrix::set(int row, int col, double value) {
    checkIndex(row, col, rows, cols);
    data_[static_cast<size_t>(row) * cols + col] = value;
}

// Two passes per row: the mean, then the squared deviations divided by cols - 1, so at least two
// columns are needed. The row 1, 2, 3 has mean 2 and deviations summing to 2, giving 2 / 2 = 1.
std::vector<double> RowMajorMatrix::rowVariances(bool asStandardDeviation) const {
    std::vector<double> out(rows);
    for (int i = 0; i < rows; ++i) {
        const double* r = data_.data() + static_cast<size_t>(i) * cols;
        double sum = 0;
        for (int j = 0; j < cols; ++j) sum += r[j];
        const double mean = sum / cols;
        double s = 0;
        for (int j = 0; j < cols; ++j) s += (r[j] - mean) * (r[j] - mean);
        s /= (cols - 1);
        const double sd = std::sqrt(s);
        // The variance is the square of the rounded root, which can differ from s in the last
        // bits; returning s instead would change results slightly.
        out[i] = asStandardDeviation ? sd : sd * sd;
    }
    return out;
}

ColumnMajorMatrix::ColumnMajorMatrix(int rows, int cols) : Matrix(rows, cols), data_(static_cast<size_t>(rows) * cols) {}
ColumnMajorMatrix::ColumnMajorMatrix(int rows, int cols, std::vector<double> data)
    : Matrix(rows, cols), data_(sized(rows, cols, std::move(data))) {}
// Transposes the storage, not the matrix: element (i, j) keeps its indices and moves to i + j *
// rows. In a 2 x 3 matrix, (1, 2) goes from offset 5 to offset 5, but (0, 1) goes from 1 to 2.
ColumnMajorMatrix::ColumnMajorMatrix(const RowMajorMatrix& m) : ColumnMajorMatrix(m.rows, m.cols) {
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) data_[i + static_cast<size_t>(j) * rows] = m.get(i, j);
}

double ColumnMajorMatrix::get(int row, int col) const {
    checkIndex(row, col, rows, cols);
    return data_[row + static_cast<size_t>(col) * rows];
}
void ColumnMajorMatrix::set(int row, int col, double value) {
    checkIndex(row, col, rows, cols);
    data_[row + static_cast<size_t>(col) * rows] = value;
}

void ColumnMajorMatrix::multiply(const Matrix& b, RowMajorMatrix& out) const {
    if (rows != out.rows || b.rows != cols || b.cols != out.cols) throw std::invalid_argument("Invalid matrix dimension.");
    // Working from a row-major copy avoids a virtual, checked get in the inner loop, and means
    // that writing to out cannot disturb the operand even if both are the same matrix.
    const std::vector<double> bv = b.toRowMajorArray();
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < out.cols; ++j) {
            double s = 0;
            for (int k = 0; k < cols; ++k) s += data_[i + static_cast<size_t>(k) * rows] * bv[static_cast<size_t>(k) * b.cols + j];
            out.set(i, j, s);
        }
}

// The median of zeros is zero, so both caches can start out valid without being computed.
TargetWeightMatrix::TargetWeightMatrix(int rows, int cols)
    : Matrix(rows, cols),
      rowData(rows, std::vector<double>(cols, 0.0)),
      rowMedians(rows, 0.0),
      columnMedians(cols, 0.0),
      rowMediansValid(true),
      columnMediansValid(true) {}

TargetWeightMatrix::TargetWeightMatrix(int rows, int cols, std::vector<std::vector<double>> rowArrays)
    : Matrix(rows, cols), rowData(std::move(rowArrays)), rowMedians(rows, 0.0), columnMedians(cols, 0.0) {
    // The table's own get and set do no index checks, so the shape is settled here: the number of
    // rows first, then the length of each.
    if (rowData.size() != static_cast<size_t>(rows)) throw std::invalid_argument("Invalid matrix dimension.");
    for (auto& r : rowData)
        if (r.size() != static_cast<size_t>(cols)) throw std::invalid_argument("Invalid matrix dimension.");
}

TargetWeightMatrix::TargetWeightMatrix(const RowMajorMatrix& m) : TargetWeightMatrix(m.rows, m.cols, m.toRowArrays()) {
    computeMedians("all");
}

// Values and medians are copied, but targets and sample names remain pointers to the same records
// and texts; sharing records keeps file-read ones alive for the copy. A stale cache is not copied:
// the clone has zeros there and a cleared flag.
std::unique_ptr<TargetWeightMatrix> TargetWeightMatrix::clone() const {
    auto c = std::make_unique<TargetWeightMatrix>(rows, cols, rowData);
    c->sampleNames = sampleNames;
    c->targets = targets;
    c->records = records;
    if (rowMediansValid) {
        c->rowMedians = rowMedians;
        c->rowMediansValid = true;
    }
    if (columnMediansValid) {
        c->columnMedians = columnMedians;
        c->columnMediansValid = true;
    }
    return c;
}

// Dropping a row leaves the other rows' medians correct, so only the column medians become stale.
// The index must be inside the table; targets may be empty when none were attached.
void TargetWeightMatrix::removeRow(int i) {
    rowData.erase(rowData.begin() + i);
    rowMedians.erase(rowMedians.begin() + i);
    if (!targets.empty()) targets.erase(targets.begin() + i);
    columnMediansValid = false;
    --rows;
}

void TargetWeightMatrix::removeColumn(int j) {
    for (auto& r : rowData) r.erase(r.begin() + j);
    columnMedians.erase(columnMedians.begin() + j);
    if (!sampleNames.empty()) sampleNames.erase(sampleNames.begin() + j);
    // The mirror case of removeRow: the remaining columns keep their medians, while each row has
    // lost a value.
    rowMediansValid = false;
    --cols;
}

// Compares texts, not addresses. Only the first column of that name goes, and an unknown name
// leaves the table as it is.
void TargetWeightMatrix::removeColumnByName(const char* name) {
    for (size_t j = 0; j < sampleNames.size(); ++j)
        if (std::strcmp(sampleNames[j], name) == 0) {
            removeColumn(static_cast<int>(j));
            return;
        }
}

void TargetWeightMatrix::removeRows(const std::vector<int>& indices) {
    std::vector<std::vector<double>> keptRows;
    std::vector<double> keptMedians;
    std::vector<NamedInterval*> keptTargets;
    size_t next = 0;
    for (int i = 0; i < rows; ++i) {
        // One cursor walks indices alongside the rows, which is why they must ascend without
        // repeats: with {1, 3} and five rows, rows 0, 2 and 4 stay, whereas a cursor waiting on an
        // index already passed would never advance again.
        if (next < indices.size() && indices[next] == i) {
            ++next;
            continue;
        }
        keptRows.push_back(std::move(rowData[i]));
        keptMedians.push_back(rowMedians[i]);
        if (!targets.empty()) keptTargets.push_back(targets[i]);
    }
    rowData = std::move(keptRows);
    rowMedians = std::move(keptMedians);
    if (!targets.empty()) targets = std::move(keptTargets);
    rows = static_cast<int>(rowData.size());
    columnMediansValid = false;
}

void TargetWeightMatrix::alignRows(const std::vector<NamedInterval*>& list) {
    std::map<std::string, int> byName;
    // emplace keeps the first row when names repeat. Rows beyond the end of targets have no name
    // and cannot be found.
    for (int i = 0; i < rows && i < static_cast<int>(targets.size()); ++i) byName.emplace(targets[i]->name, i);
    std::vector<std::vector<double>> rowsNew;
    rowsNew.reserve(list.size());
    for (NamedInterval* t : list) {
        auto it = byName.find(t->name);
        if (it == byName.end()) {
            rowsNew.emplace_back(cols, 0.0);
        } else {
            // The row is moved out, so its name has to leave the map: a second request must get
            // zeros, not an emptied vector. With rows A, B, C and the list C, D, A the result is
            // C, zeros, A, and B is dropped.
            rowsNew.push_back(std::move(rowData[it->second]));
            byName.erase(it);
        }
    }
    rowData = std::move(rowsNew);
    targets = list;
    rows = static_cast<int>(list.size());
    rowMedians.assign(rows, 0.0);
    rowMediansValid = columnMediansValid = false;
}

// Only the row counts are compared; the order of the targets is the caller's duty, which rowsMatch
// can check beforehand.
void TargetWeightMatrix::appendColumns(const TargetWeightMatrix& other) {
    if (other.rows != rows) throw std::invalid_argument("Invalid matrix dimension.");
    sampleNames.insert(sampleNames.end(), other.sampleNames.begin(), other.sampleNames.end());
    for (int i = 0; i < rows; ++i) rowData[i].insert(rowData[i].end(), other.rowData[i].begin(), other.rowData[i].end());
    cols += other.cols;
    columnMedians.resize(cols, 0.0);
    rowMediansValid = columnMediansValid = false;
}

bool TargetWeightMatrix::rowsMatch(const std::vector<NamedInterval*>& list, bool ordered, int debugLevel) const {
    if (list.size() != static_cast<size_t>(rows) || targets.size() != static_cast<size_t>(rows)) {
        if (debugLevel >= 1) std::fprintf(stderr, "Number of rows do not match: %u vs. %u.\n", (unsigned)list.size(), (unsigned)rows);
        return false;
    }
    if (ordered) {
        for (int k = 0; k < rows; ++k) {
            const NamedInterval* a = list[k];
            const NamedInterval* b = targets[k];
            if (std::strcmp(a->contig, b->contig) != 0 || a->start != b->start || a->end != b->end || a->name != b->name) {
                if (debugLevel >= 1)
                    std::fprintf(stderr, "mismatch row: %s:%u-%u vs. %s:%u-%u", a->contig, a->start, a->end, b->contig,
                                 b->start, b->end);
                return false;
            }
        }
        return true;
    }
    // The counts are already equal here, so with distinct names it is enough that each listed name
    // is found with the same position.
    std::map<std::string, const NamedInterval*> byName;
    for (const NamedInterval* t : targets) byName.emplace(t->name, t);
    for (const NamedInterval* a : list) {
        auto it = byName.find(a->name);
        if (it == byName.end()) return false;
        const NamedInterval* b = it->second;
        if (std::strcmp(a->contig, b->contig) != 0 || a->start != b->start || a->end != b->end) return false;
    }
    return true;
}

std::vector<double> TargetWeightMatrix::getColumn(int j) const {
    std::vector<double> out(rows);
    for (int i = 0; i < rows; ++i) out[i] = rowData[i][j];
    return out;
}

// An unrecognised word matches neither branch and changes nothing. With no columns the row medians
// become zeros and count as valid, and likewise for column medians with no rows.
void TargetWeightMatrix::computeMedians(const char* which) {
    const bool all = std::strcmp(which, "all") == 0;
    if ((all || std::strcmp(which, "row") == 0) && !rowMediansValid) {
        rowMedians.assign(rows, 0.0);
        if (cols > 0)
            for (int i = 0; i < rows; ++i) rowMedians[i] = median(rowData[i].data(), cols, false);
        rowMediansValid = true;
    }
    if ((all || std::strcmp(which, "column") == 0) && !columnMediansValid) {
        columnMedians.assign(cols, 0.0);
        std::vector<double> scratch(rows);
        if (rows > 0)
            for (int j = 0; j < cols; ++j) {
                // A column is spread over the row vectors and must be gathered first. scratch is
                // refilled completely each time, so nothing carries over from the previous column.
                for (int i = 0; i < rows; ++i) scratch[i] = rowData[i][j];
                columnMedians[j] = median(scratch.data(), rows, true);
            }
        columnMediansValid = true;
    }
}

// Computed afresh from the values without using or touching the caches. The table needs at least
// one row, as the sum is divided by the row count.
std::vector<double> TargetWeightMatrix::columnMeans(const TargetWeightMatrix& m) {
    std::vector<double> out(m.cols, 0.0);
    for (int j = 0; j < m.cols; ++j) {
        double s = 0;
        for (int i = 0; i < m.rows; ++i) s += m.get(i, j);
        out[j] = s / m.rows;
    }
    return out;
}

// Each element depends only on the same position of both operands and is read before it is
// written, which is what lets out be b.
void TargetWeightMatrix::subtract(const Matrix& b, RowMajorMatrix& out) const {
    if (b.rows != rows || b.cols != cols || out.rows != rows || out.cols != cols)
        throw std::invalid_argument("Invalid matrix dimension.");
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) out.set(i, j, get(i, j) - b.get(i, j));
}
