/*
 * Writes the analysis tables as tab-separated text and reads the coverage table back into a
 * TargetWeightMatrix. Each writer opens a CnvTextFile, prints through its FILE and calls close
 * last; leaving early by an exception skips that commit. The reader goes line by line, checks
 * every number, and hands the matrix shared ownership of the records and names it created. Starts
 * are held zero-based in memory, and each format decides whether one is added or subtracted.
 */
#include "algo/cnv/cnv_text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "base/checked_close.h"
#include "base/err_fmt.h"

CnvTextFile::CnvTextFile(const std::string& path) : path_(path) {
    try {
        file_.open(path);
    } catch (const std::runtime_error&) {
        // errno is saved first, because building the message may itself change it.
        const int err = errno;
        throw std::runtime_error(err_fmt("%s: Failed to open file %s: %s\n", "CNV", path.c_str(), std::strerror(err)));
    }
}

void CnvTextFile::close() {
    checkedCommit(file_, "CNV", path_);
}

// Starts are written as stored, without adding one, so this table is read back with oneBasedStart
// false. targets must have an entry for every row. %g keeps six significant digits, so 1234567
// becomes 1.23457e+06 and reading back does not restore every value exactly.
void TargetWeightMatrix::writeCoverageTable(const char* path) const {
    CnvTextFile out(path);
    FILE* f = out.get();
    std::fputs("##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname", f);
    for (const char* s : sampleNames) std::fprintf(f, "\t%s", s);
    std::fputc('\n', f);
    for (int i = 0; i < rows; ++i) {
        const NamedInterval* t = targets[i];
        std::fprintf(f, "%s\t%d\t%d\t%s\t", t->contig, (int)t->start, (int)t->end, t->name.c_str());
        for (int j = 0; j < cols; ++j) std::fprintf(f, j + 1 < cols ? "%g\t" : "%g", rowData[i][j]);
        std::fputc('\n', f);
    }
    out.close();
}

namespace {
// Empty fields are kept: "a", tab, tab, "b" gives three fields. An empty line gives one empty
// field, so fields[0] exists after any call.
void splitTabs(const std::string& line, std::vector<std::string>& out) {
    out.clear();
    size_t from = 0;
    while (true) {
        const size_t tab = line.find('\t', from);
        out.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos) return;
        from = tab + 1;
    }
}
}  // namespace

namespace {
// A start or stop: an unsigned integer of strtoul's base rules (010 is 8, 0x10 is 16), nothing
// else in the field, within a 32-bit position.
bool positionField(const std::string& f, unsigned long long min, unsigned long long* out) {
    // strtoull would skip leading blanks and accept a sign, even negating a value into the
    // unsigned range, so these are refused beforehand.
    if (f.empty() || f[0] == '-' || f[0] == '+' || f[0] == ' ') return false;
    char* end = nullptr;
    // strtoull sets errno only on failure; an old ERANGE left standing would reject a good number.
    errno = 0;
    const unsigned long long v = std::strtoull(f.c_str(), &end, 0);
    if (end != f.c_str() + f.size() || errno == ERANGE || v < min || v > 0xffffffffull) return false;
    *out = v;
    return true;
}

bool valueField(const std::string& f, double* out) {
    char* end = nullptr;
    *out = std::strtod(f.c_str(), &end);
    // The empty test is needed because strtod on an empty text stops at its start, which is also
    // its end, and would look like a complete parse. out is written even when the result is false.
    return !f.empty() && end == f.c_str() + f.size();
}
}  // namespace

// Expects comment lines starting with #, then a header beginning with contig, then one line per
// target. The medians of the result are not computed yet.
std::unique_ptr<TargetWeightMatrix> readCoverageTable(const char* path, bool oneBasedStart) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A stream need not set errno on a failed open, so a zero falls back to ENOENT.
        const int err = errno;
        throw std::invalid_argument(err_fmt("Incorrect input target weights file. %s: %s\n", path,
                                            std::strerror(err ? err : ENOENT)));
    }
    auto records = std::make_shared<TargetRecords>();
    std::vector<const char*> samples;
    std::vector<NamedInterval*> targets;
    std::vector<std::vector<double>> rows;
    std::string line;
    std::vector<std::string> fields;
    long lineNo = 0;
    while (in && std::getline(in, line)) {
        ++lineNo;
        // Every line of a table is written whole: a last one without its line break was cut off.
        if (in.eof())
            throw std::invalid_argument(
                err_fmt("Ill-constructed input data file. %s line %ld: the file ends inside the line (truncated).\n",
                        path, lineNo));
        if (!line.empty() && line[0] == '#') continue;
        // Trimming removes the carriage return of a CRLF line, and also trailing tabs, so empty
        // fields at the end of a line disappear. A line of blanks is cleared instead, since substr
        // from npos would throw.
        const size_t first = line.find_first_not_of(" \t\r\n\v\f");
        if (first == std::string::npos) line.clear();
        else line = line.substr(first, line.find_last_not_of(" \t\r\n\v\f") - first + 1);
        splitTabs(line, fields);
        if (fields[0] == "contig") {
            if (fields.size() <= 4)
                throw std::invalid_argument(
                    err_fmt("Incomplete header in the input file. %s line %ld has no sample column.\n", path, lineNo));
            for (size_t k = 4; k < fields.size(); ++k) samples.push_back(records->addText(fields[k]));
            continue;
        }
        if (samples.empty())
            throw std::invalid_argument(
                err_fmt("Ill-constructed input data file. %s line %ld comes before the header line.\n", path, lineNo));
        // Lines too short for all samples are passed over, blank ones included; with two samples a
        // line needs six fields. Fields beyond that are not read.
        if (fields.size() < 4 + samples.size()) continue;
        unsigned long long start = 0, end = 0;
        // A one-based start must be at least 1, otherwise the subtraction below would wrap 0 to a
        // huge position.
        if (!positionField(fields[1], oneBasedStart ? 1 : 0, &start) || !positionField(fields[2], 0, &end))
            throw std::invalid_argument(err_fmt("Ill-constructed input data file. %s line %ld: start %s or stop %s is "
                                                "not a position.\n",
                                                path, lineNo, fields[1].c_str(), fields[2].c_str()));
        if (oneBasedStart) start -= 1;
        std::vector<double> v(samples.size());
        for (size_t k = 0; k < samples.size(); ++k)
            if (!valueField(fields[4 + k], &v[k]))
                throw std::invalid_argument(err_fmt("Ill-constructed input data file. %s line %ld: value %s of sample %s "
                                                    "is not a number.\n",
                                                    path, lineNo, fields[4 + k].c_str(), samples[k]));
        targets.push_back(records->add(fields[0], (Locus)start, (Locus)end, fields[3]));
        rows.push_back(std::move(v));
    }
    // The loop ends alike at the end of the file and on a read error; only bad() tells them apart,
    // and a partly read table must not be used.
    if (in.bad()) throw std::invalid_argument(err_fmt("Incorrect input target weights file. %s: %s\n", path, std::strerror(errno)));
    if (rows.empty())
        throw std::invalid_argument(err_fmt("Incorrect input target weights file. %s has no target line.\n", path));
    const int nRows = static_cast<int>(rows.size());
    auto m = std::make_unique<TargetWeightMatrix>(nRows, static_cast<int>(samples.size()), std::move(rows));
    m->sampleNames = samples;
    m->targets = targets;
    // The names and targets just assigned point into records, so the matrix has to share its
    // ownership before the local pointer goes away.
    m->records = records;
    return m;
}

void writeMatrixText(const Matrix& m, const char* path, const std::string& header,
                     const std::vector<std::string>& rowLabels) {
    CnvTextFile out(path);
    FILE* f = out.get();
    if (!header.empty()) std::fprintf(f, "%s\n", header.c_str());
    const std::vector<double> v = m.toRowMajorArray();
    for (int i = 0; i < m.rows; ++i) {
        // rowLabels is either empty or has one entry per row; an empty label is left out together
        // with its tab.
        if (!rowLabels.empty() && !rowLabels[i].empty()) std::fprintf(f, "%s\t", rowLabels[i].c_str());
        for (int j = 0; j < m.cols; ++j)
            std::fprintf(f, j + 1 < m.cols ? "%g\t" : "%g", v[static_cast<size_t>(i) * m.cols + j]);
        std::fputc('\n', f);
    }
    out.close();
}

void writeValues(const char* path, const double* values, int n) {
    CnvTextFile out(path);
    for (int i = 0; i < n; ++i) std::fprintf(out.get(), "%g\n", values[i]);
    out.close();
}

// Converts zero-based, end-exclusive intervals to one-based, end-inclusive ones: start 99 and end
// 200 print as 100 and 200, so only the start changes.
void writeTargetList(const char* path, const std::vector<NamedInterval*>& targets) {
    CnvTextFile out(path);
    for (const NamedInterval* t : targets)
        std::fprintf(out.get(), "%s\t%u\t%u\t%s\n", t->contig, t->start + 1, t->end, t->name.c_str());
    out.close();
}
