/*
 * Writes a panel of normals to an HDF5 file and reads it back with cross-checks.
 * PanelOfNormalsFile wraps the store: its write helpers create the group when needed, skip
 * datasets already there and turn a failed call into PanelStoreError, while its read helpers
 * return false and leave the error to the loader. save fills a temporary file, closes it and then
 * commits it under the real name. load reads the lists first, builds and checks the targets, then
 * reads the tables and last the matrices, whose sizes are tested against those tables.
 * checkContigs works on the loaded raw targets.
 */
#include "algo/cnv/panel_of_normals_file.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

#include "algo/cnv/panel_of_normals.h"
#include "base/err_fmt.h"
#include "base/numbers.h"
#include "base/temp_files.h"

namespace {
// 1.8.5 or later; H5check_version would abort the process on any other version than the
// headers', so the library's own version is compared instead.
void checkLibraryVersion(PanelFileStore& store) {
    unsigned maj = 0, min = 0, rel = 0;
    store.libraryVersion(maj, min, rel);
    if (maj < 1 || (maj == 1 && (min < 8 || (min == 8 && rel < 5))))
        throw std::runtime_error("CNV: the HDF5 library is older than 1.8.5");
}
}  // namespace

void PanelOfNormalsFile::open(const std::string& p, PanelFileStore::Mode mode) {
    path = p;
    store = makePanelFileStore();
    checkLibraryVersion(*store);
    // Cleared so that a value found after a failed open comes from that open.
    errno = 0;
    if (store->open(p, mode)) return;
    if (mode == PanelFileStore::CREATE) throw PanelStoreError(store->lastError());
    // Tell a file that cannot be read from one that is not a whole panel.
    const int err = errno;
    // If plain fopen can read the file, access is not the trouble and the contents are blamed.
    if (FILE* probe = std::fopen(p.c_str(), "rb")) {
        std::fclose(probe);
        throw std::invalid_argument(err_fmt("Failed to open Panel of Normals input file. Panel of Normals file %s is "
                                            "corrupted (not a whole HDF5 file).",
                                            p.c_str()));
    }
    // The reason is taken from fopen first, then from the store's open, and is ENOENT when neither
    // set errno.
    throw std::invalid_argument(err_fmt("Failed to open Panel of Normals input file. %s: %s", p.c_str(),
                                        std::strerror(errno ? errno : err ? err : ENOENT)));
}

void PanelOfNormalsFile::close() {
    if (!store->close()) throw PanelStoreError(store->lastError());
}

bool PanelOfNormalsFile::exists(const char* p) {
    // The store answers -1 for an error, which must not pass for a missing link: the writers would
    // then try to create it.
    const int r = store->exists(p);
    if (r < 0) throw PanelStoreError(store->lastError());
    return r == 1;
}

void PanelOfNormalsFile::ensureGroup(const char* group) {
    if (!exists(group) && !store->createGroup(group)) throw PanelStoreError(store->lastError());
}

void PanelOfNormalsFile::writeDoubles(const char* group, const char* dataset, const double* values, size_t n) {
    if (!values || n == 0) return;
    ensureGroup(group);
    // A dataset already there is kept as it is, so a second write to the same path does nothing;
    // writeTargetTriples relies on this for /num_target_cols.
    if (exists(dataset)) return;
    const uint64_t dims[1] = {n};
    if (!store->writeDoubles(dataset, values, dims, 1)) throw PanelStoreError(store->lastError());
}

void PanelOfNormalsFile::writeMatrix(const char* group, const char* dataset, const Matrix& m, bool transposed) {
    ensureGroup(group);
    if (exists(dataset)) return;
    // Transposed, a matrix of 1000 targets x 40 samples is stored as 40 x 1000. The file's rows
    // come one after another, and the column-major array of m is exactly the row-major array of
    // its transpose, so the same values serve with the dimensions exchanged.
    const uint64_t dims[2] = {(uint64_t)(transposed ? m.cols : m.rows), (uint64_t)(transposed ? m.rows : m.cols)};
    const std::vector<double> v = transposed ? m.toColumnMajorArray() : m.toRowMajorArray();
    if (!store->writeDoubles(dataset, v.empty() ? nullptr : v.data(), dims, 2)) throw PanelStoreError(store->lastError());
}

void PanelOfNormalsFile::writeStrings(const char* group, const char* dataset, const std::vector<const char*>& texts) {
    if (texts.empty()) return;
    ensureGroup(group);
    if (exists(dataset)) return;
    if (!store->writeStrings(dataset, texts.data(), texts.size())) throw PanelStoreError(store->lastError());
}

void PanelOfNormalsFile::writeTargetTriples(const char* group, const char* dataset,
                                            const std::vector<NamedInterval*>& targets) {
    if (targets.empty()) return;
    const double three = 3.0;
    // Each call with targets asks for this count of columns; the first one writes it and later
    // ones find it there.
    writeDoubles("/num_target_cols", "/num_target_cols/values", &three, 1);
    std::vector<std::string> texts;
    texts.reserve(targets.size() * 3);
    for (const NamedInterval* t : targets) {
        texts.emplace_back(t->contig);
        // The file holds 1-based starts: [99, 200) becomes "100" and "200". buildTargets takes the
        // 1 off again.
        texts.push_back(std::to_string(t->start + 1u));
        texts.push_back(std::to_string(t->end));
    }
    // Pointers are taken only once texts is complete, because a string that moves while the vector
    // grows can leave its c_str() dangling.
    std::vector<const char*> ptrs;
    for (const auto& s : texts) ptrs.push_back(s.c_str());
    writeStrings(group, dataset, ptrs);
}

void PanelOfNormalsFile::writeTargetNames(const char* group, const char* dataset,
                                          const std::vector<NamedInterval*>& targets) {
    std::vector<const char*> ptrs;
    for (const NamedInterval* t : targets) ptrs.push_back(t->name.c_str());
    writeStrings(group, dataset, ptrs);
}

// Adds no message of its own; the caller decides whether a missing dataset matters. load treats
// the singular values as optional this way.
bool PanelOfNormalsFile::readDoubles(const char* dataset, std::vector<double>& out) {
    std::vector<uint64_t> dims;
    return store->readDoubles(dataset, 1, dims, out);
}

bool PanelOfNormalsFile::readMatrix(const char* dataset, int& rows, int& cols, std::vector<double>& values) {
    std::vector<uint64_t> dims;
    // Rows and columns are held as int, so larger dimensions count as a failed read.
    if (store->readDoubles(dataset, 2, dims, values) && dims[0] <= 0x7fffffff && dims[1] <= 0x7fffffff) {
        rows = static_cast<int>(dims[0]);
        cols = static_cast<int>(dims[1]);
        return true;
    }
    // Values can be filled by now, for instance when only the dimensions were too large; a false
    // result comes with an empty vector.
    values.clear();
    // Only a missing dataset is reported here; the load names a damaged one as corrupted.
    if (store->exists(dataset) == 0) std::fprintf(stderr, "Dataset at %s is not found.\n", dataset);
    return false;
}

bool PanelOfNormalsFile::readStrings(const char* dataset, std::vector<std::string>& out) {
    if (store->readStrings(dataset, out)) return true;
    out.clear();
    if (store->exists(dataset) == 0) std::fprintf(stderr, "Dataset at %s is not found.\n", dataset);
    return false;
}

namespace {
// Without the matrix the list is empty, and the writers then leave its dataset out.
std::vector<const char*> namesOf(const TargetWeightMatrix* m) {
    return m ? m->sampleNames : std::vector<const char*>{};
}
const std::vector<NamedInterval*>& targetsOf(const TargetWeightMatrix* m) {
    static const std::vector<NamedInterval*> none;
    return m ? m->targets : none;
}
}  // namespace

void PanelOfNormals::save(const char* path) const {
    // Written under a new name beside the output and renamed once closed, so that a failed
    // run never leaves a panel that looks whole.
    const std::string tmp = uniqueFileBeside(path, ".tmp_");
    try {
        // The catch below reports errno if it is set, so an earlier, unrelated value must go.
        errno = 0;
        PanelOfNormalsFile f;
        f.open(tmp, PanelFileStore::CREATE);
        const double v = version;
        f.writeDoubles("/version", "/version/values", &v, 1);
        f.writeTargetTriples("/targets", "/targets/block0_values", targetsOf(fntControlMatrix));
        f.writeTargetTriples("/raw_targets", "/raw_targets/block0_values", rawTargets);
        f.writeTargetTriples("/log_normals_targets", "/log_normals_targets/block0_values", targetsOf(logNormals));
        f.writeDoubles("/target_factors", "/target_factors/values", targetFactors.data(), targetFactors.size());
        // At most targetCount variances are stored, even if the vector is longer.
        f.writeDoubles("/target_variances", "/target_variances/block0_values", targetVariances.data(),
                       std::min(targetVariances.size(), static_cast<size_t>(targetCount)));
        // The matrix datasets below all have targets as their columns. Matrices held as targets x
        // samples or targets x k are therefore stored transposed, while the two pseudo-inverses
        // already have that shape.
        if (fntControlMatrix) f.writeMatrix("/fnt_control_matrix", "/fnt_control_matrix/block0_values", *fntControlMatrix, true);
        if (logNormals) f.writeMatrix("/log_normals", "/log_normals/block0_values", *logNormals, true);
        if (logNormalsPinv) f.writeMatrix("/log_normals_pinv", "/log_normals_pinv/block0_values", *logNormalsPinv, false);
        if (reducedPon) f.writeMatrix("/reduced_pon", "/reduced_pon/block0_values", *reducedPon, true);
        if (reducedPonPinv) f.writeMatrix("/reduced_pon_pinv", "/reduced_pon_pinv/block0_values", *reducedPonPinv, false);
        f.writeTargetNames("/target_factors", "/target_factors/index", targetsOf(fntControlMatrix));
        f.writeTargetNames("/raw_targets", "/raw_targets/index", rawTargets);
        f.writeTargetNames("/reduced_pon", "/reduced_pon/axis1", targetsOf(logNormals));
        f.writeStrings("/fnt_control_matrix", "/fnt_control_matrix/axis0", namesOf(fntControlMatrix));
        f.writeStrings("/log_normals", "/log_normals/block0_items", namesOf(logNormals));
        f.writeDoubles("/log_normals_singular_values", "/log_normals_singular_values/block0_values",
                       singularValues.data(), singularValues.size());
        // Closed within the try: data the library writes only on closing can still fail, and such
        // a file must not be committed.
        f.close();
    } catch (const PanelStoreError& e) {
        // errno is saved before anything else can change it. A full disk, say, is reported by the
        // system's text; without errno the library's own text is used.
        const int err = errno;
        throw std::runtime_error(
            err_fmt("%s: Failed to write to file %s: %s\n", "CNV", path, err ? std::strerror(err) : e.what()));
    }
    // Reached only when everything was written and closed; an exception above leaves the file at
    // path as it was.
    commitFile(tmp, path);
}

namespace {
[[noreturn]] void refuse(const char* path, const std::string& why) {
    throw std::runtime_error(err_fmt("%s: Panel of Normals file %s is not usable: %s\n", "CNV", path, why.c_str()));
}

// A dataset that could not be read: missing, or there but damaged.
[[noreturn]] void unreadable(PanelOfNormalsFile& f, const char* dataset, const char* message) {
    std::string text(message);
    // The load's messages end in a newline, which would split the sentence joined to them here.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // Only a clear 1 is reported as damage; 0 and -1 both end in the message that the file has no
    // such dataset.
    if (f.store->exists(dataset) == 1)
        throw std::runtime_error(err_fmt("%s Panel of Normals file %s is corrupted: %s\n", text.c_str(),
                                         f.path.c_str(), f.store->lastError().c_str()));
    throw std::runtime_error(err_fmt("%s Panel of Normals file %s has no %s\n", text.c_str(), f.path.c_str(), dataset));
}

// The three target lists of a panel: the triple table, the name list beside it, and the group
// that messages name the list by.
struct TargetListPaths {
    const char* triples;
    const char* names;
    const char* group;
};
// Two name lists live in a group other than their triples: the factor targets' names beside the
// factors and the panel targets' names beside the reduced panel.
constexpr TargetListPaths kFntList{"/targets/block0_values", "/target_factors/index", "/targets"};
constexpr TargetListPaths kLogList{"/log_normals_targets/block0_values", "/reduced_pon/axis1", "/log_normals_targets"};
constexpr TargetListPaths kRawList{"/raw_targets/block0_values", "/raw_targets/index", "/raw_targets"};

// "name (contig:start-end)", start 1-based as the file stores it.
std::string describe(const NamedInterval& t) {
    // 1ull makes the addition 64 bits wide, so no 32-bit start can wrap to 0.
    return t.name + " (" + t.contig + ":" + std::to_string(t.start + 1ull) + "-" + std::to_string(t.end) + ")";
}

// Rebuilds target records from contig/start/end triples and names: one name per triple, each
// target named and starting before its end.
std::vector<NamedInterval*> buildTargets(const char* path, TargetRecords& records, const TargetListPaths& list,
                                         const std::vector<std::string>& triples,
                                         const std::vector<std::string>& names) {
    // The table is read as a flat list, target i at 3i, 3i + 1 and 3i + 2; 7 strings cannot be
    // split that way.
    if (triples.size() % 3 != 0)
        refuse(path, std::string("a target table is not made of whole triples: ") + list.triples);
    const size_t n = triples.size() / 3;
    if (names.size() != n)
        refuse(path, std::string("a target name list is ") + (names.size() < n ? "shorter" : "longer") +
                         " than its target table: " + list.names + " holds " + std::to_string(names.size()) +
                         " names for the " + std::to_string(n) + " targets of " + list.triples);
    std::vector<NamedInterval*> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        long long start = 0, end = 0;
        // "100" and "200" become [99, 200). The lower limit of 1 keeps start - 1 from going below
        // zero. An end of 0 gets past this test but fails the start-before-end test below.
        if (!readWholeInt(triples[3 * i + 1].c_str(), 1, 0xffffffffLL, &start) ||
            !readWholeInt(triples[3 * i + 2].c_str(), 0, 0xffffffffLL, &end))
            refuse(path, "a target start or end is not a 1-based position: target " + names[i] + " of " + list.group +
                             " starts at \"" + triples[3 * i + 1] + "\" and ends at \"" + triples[3 * i + 2] + "\"");
        // The record is made before its remaining checks, since describe needs one to name the
        // target. It is kept in records, and out holds only pointers.
        out.push_back(records.add(triples[3 * i], (Locus)(start - 1), (Locus)end, names[i]));
        const NamedInterval& t = *out.back();
        if (t.name.empty())
            refuse(path, "target " + std::to_string(i + 1) + " of " + list.group + " (" + t.contig + ":" +
                             std::to_string(start) + "-" + std::to_string(end) + ") has no name in " + list.names);
        if (t.contig[0] == '\0') refuse(path, "target " + describe(t) + " of " + list.group + " has no contig");
        // A target of one base, "5" to "5", is [4, 5) and passes; "6" to "5" is [5, 5) and does
        // not.
        if (t.start >= t.end)
            refuse(path, "target " + describe(t) + " of " + list.group + " does not start before its end");
    }
    return out;
}

// Names are unique, each contig's targets come together, sorted by start and without overlap,
// as every panel made from a target list or coverage table of the system holds them.
void checkTargetOrder(const char* path, const TargetListPaths& list, const std::vector<NamedInterval*>& targets) {
    // contigsDone takes a contig when its run begins, so in chr1, chr2, chr1 the third insert
    // fails and shows that the contig was split.
    std::set<std::string> names, contigsDone;
    const NamedInterval* before = nullptr;
    for (const NamedInterval* t : targets) {
        if (!names.insert(t->name).second) refuse(path, "target name " + t->name + " is not unique in " + list.names);
        if (before && std::strcmp(before->contig, t->contig) == 0) {
            // Targets may touch: [20, 30) after [10, 20) passes, [19, 30) does not. As
            // buildTargets allows no empty target, this also makes starts strictly rising within a
            // contig.
            if (t->start < before->end)
                refuse(path, "target " + describe(*t) + " of " + list.group + " starts before the end of the target " +
                                 "before it, " + describe(*before));
        } else {
            if (!contigsDone.insert(t->contig).second)
                refuse(path, std::string("the targets of contig ") + t->contig + " in " + list.group +
                                 " are not together: target " + describe(*t) + " follows targets of other contigs");
        }
        before = t;
    }
}

// Every target of a list is the target of that name in the list it was taken from: the panel's
// targets are a selection of its factor targets, and those a selection of its raw targets.
void checkSelection(const char* path, const TargetListPaths& list, const std::vector<NamedInterval*>& targets,
                    const TargetListPaths& from, const std::vector<NamedInterval*>& source) {
    std::map<std::string, const NamedInterval*> byName;
    // emplace would silently keep the first of two equal names; load runs checkTargetOrder on the
    // source list first, so names are unique here.
    for (const NamedInterval* t : source) byName.emplace(t->name, t);
    for (const NamedInterval* t : targets) {
        const auto it = byName.find(t->name);
        if (it == byName.end())
            refuse(path, "target " + describe(*t) + " of " + list.group + " is not in " + from.group);
        const NamedInterval& s = *it->second;
        // The two records are separate objects, so contigs are compared as text, not by pointer.
        if (std::strcmp(s.contig, t->contig) != 0 || s.start != t->start || s.end != t->end)
            refuse(path, "target " + describe(*t) + " of " + list.group + " is " + describe(s) + " in " + from.group);
    }
}

// Tangent normalisation projects the sample on the reduced panel through its pseudo-inverse, so
// pinv x panel is the K x K identity up to rounding; rounding grows with the panel's condition
// number, which ||pinv|| ||panel|| (Frobenius norms) bounds from above. A value changed or read
// from the wrong place breaks the identity.
void checkReducedPanel(const char* path, const ColumnMajorMatrix& panel, const ColumnMajorMatrix& pinv) {
    const int T = panel.rows, K = panel.cols;
    double panelNorm = 0, pinvNorm = 0;
    for (const auto& [m, dataset, norm] : {std::tuple{&panel, "/reduced_pon/block0_values", &panelNorm},
                                           std::tuple{&pinv, "/reduced_pon_pinv/block0_values", &pinvNorm}})
        for (double x : m->data()) {
            // This has to come before the comparison: an infinite value would make the tolerance
            // infinite as well, and then every finite difference would pass.
            if (!std::isfinite(x)) refuse(path, std::string(dataset) + " holds a value that is not a finite number");
            *norm += x * x;
        }
    // With norms of 200 and 0.1 the tolerance is 1e-10 * 200 * 0.1 = 2e-9.
    const double tolerance = 1e-10 * std::sqrt(panelNorm) * std::sqrt(pinvNorm);
    const std::vector<double>& a = panel.data();  // (t, k) at t + k * T
    const std::vector<double>& p = pinv.data();   // (k, t) at k + t * K
    std::vector<double> product(static_cast<size_t>(K) * K, 0.0);
    for (int j = 0; j < K; ++j)
        for (int t = 0; t < T; ++t) {
            // Column j of the product is built as a sum of pinv's columns, each weighted by one
            // element of the panel, so the inner loop runs over adjacent memory on both sides.
            const double x = a[t + static_cast<size_t>(j) * T];
            double* column = product.data() + static_cast<size_t>(j) * K;
            const double* row = p.data() + static_cast<size_t>(t) * K;
            for (int i = 0; i < K; ++i) column[i] += row[i] * x;
        }
    for (int j = 0; j < K; ++j)
        for (int i = 0; i < K; ++i) {
            const double want = i == j ? 1.0 : 0.0, got = product[i + static_cast<size_t>(j) * K];
            // Written as a negated <= so that a NaN, for which the comparison is false, is refused
            // too.
            if (!(std::fabs(got - want) <= tolerance)) {
                char text[64];
                std::snprintf(text, sizeof text, "%.12g, not %g", got, want);
                refuse(path, "/reduced_pon_pinv/block0_values is not the pseudo-inverse of /reduced_pon/block0_values: "
                             "element [" + std::to_string(i) + "][" + std::to_string(j) + "] of their product is " +
                                 text);
            }
        }
}

// A [samples, targets] matrix into a targets x samples table with its labels.
std::unique_ptr<TargetWeightMatrix> loadTable(PanelOfNormalsFile& f, const char* dataset,
                                              const std::vector<NamedInterval*>& targets,
                                              const std::vector<std::string>& samples,
                                              const std::shared_ptr<TargetRecords>& records) {
    int r = 0, c = 0;
    std::vector<double> values;
    if (!f.readMatrix(dataset, r, c, values))
        unreadable(f, dataset, "Failed to load target normalized count from Panel of Normals input file.\n");
    // The file has one row per sample and one column per target. Names and targets are attached by
    // position below, so unequal counts would put labels on the wrong values.
    if (static_cast<size_t>(r) != samples.size() || static_cast<size_t>(c) != targets.size())
        refuse(f.path.c_str(), std::string("a matrix is not sized like its sample and target lists: ") + dataset);
    RowMajorMatrix transposed(c, r);
    // With 3 targets per sample, the value of sample 1 and target 2 (both 0-based) is at 1 * 3 + 2
    // = 5 and goes to row 2, column 1.
    for (int s = 0; s < r; ++s)
        for (int t = 0; t < c; ++t) transposed.set(t, s, values[static_cast<size_t>(s) * c + t]);
    auto m = std::make_unique<TargetWeightMatrix>(transposed);
    // Sample names are plain pointers to text kept in records; sharing records with the table
    // keeps them valid as long as the table lives.
    for (const auto& s : samples) m->sampleNames.push_back(records->addText(s));
    m->targets = targets;
    m->records = records;
    return m;
}

// The [rows, T] matrix "<group>/block0_values"; rows is the wanted count, or 0 for any but none.
// message is the load's text for a matrix that cannot be read, shape the one for a wrong size.
RowMajorMatrix loadMatrix(PanelOfNormalsFile& f, const std::string& group, const char* message, int rows, int T,
                          const char* shape) {
    const std::string dataset = group + "/block0_values";
    int r = 0, c = 0;
    std::vector<double> values;
    if (!f.readMatrix(dataset.c_str(), r, c, values)) unreadable(f, dataset.c_str(), message);
    // rows = 0 serves the reduced panel, whose count of eigen-samples is taken from this dataset
    // itself.
    if (c != T || (rows > 0 ? r != rows : r < 1)) refuse(f.path.c_str(), group + " is not sized " + shape);
    return RowMajorMatrix(r, c, std::move(values));
}
}  // namespace

void PanelOfNormals::load(const char* path) {
    PanelOfNormalsFile f;
    errno = 0;
    f.open(path, PanelFileStore::READ);
    try {
        std::vector<double> v;
        if (!f.readDoubles("/version/values", v) || v.empty()) refuse(path, "it has no /version/values");
        version = v[0];
        ownsMatrices = true;
        // Has to exist before buildTargets and loadTable, which put their targets and sample names
        // into it.
        records = std::make_shared<TargetRecords>();
        // The code below picks the entries by position: 0 to 2 are the name lists of the factor,
        // raw and panel targets, 3 to 5 the triples of the same three, 6 and 7 the sample names of
        // the two tables. Reordering them would pair names with the wrong targets.
        struct StringList {
            const char* dataset;
            const char* message;
            std::vector<std::string> texts;
        } lists[] = {
            {"/target_factors/index", "Failed to load target names from Panel of Normals input file.\n", {}},
            {"/raw_targets/index", "Failed to load raw target names from Panel of Normals input file.\n", {}},
            {"/reduced_pon/axis1", "Failed to load panel target names from Panel of Normals input file.\n", {}},
            {"/targets/block0_values", "Failed to load target list from Panel of Normals input file.\n", {}},
            {"/raw_targets/block0_values", "Failed to load raw target list from Panel of Normals input file.\n", {}},
            {"/log_normals_targets/block0_values", "Failed to load panel target list from Panel of Normals input file.\n", {}},
            {"/fnt_control_matrix/axis0", "Failed to load sample names from Panel of Normals input file.\n", {}},
            {"/log_normals/block0_items", "Failed to load panel sample names from Panel of Normals input file.\n", {}},
        };
        for (auto& l : lists)
            if (!f.readStrings(l.dataset, l.texts)) unreadable(f, l.dataset, l.message);
        if (!f.readDoubles("/target_factors/values", targetFactors))
            unreadable(f, "/target_factors/values",
                       "Failed to load target factors (raw target count medians values) from Panel of Normals input file.\n");
        if (!f.readDoubles("/target_variances/block0_values", targetVariances))
            unreadable(f, "/target_variances/block0_values",
                       "Failed to load target variances from Panel of Normals input file.\n");
        const auto fntTargets = buildTargets(path, *records, kFntList, lists[3].texts, lists[0].texts);
        const auto logTargets = buildTargets(path, *records, kLogList, lists[5].texts, lists[2].texts);
        rawTargets = buildTargets(path, *records, kRawList, lists[4].texts, lists[1].texts);
        // The order checks come first because checkSelection looks targets up by name and needs
        // those names to be unique.
        checkTargetOrder(path, kRawList, rawTargets);
        checkTargetOrder(path, kFntList, fntTargets);
        checkTargetOrder(path, kLogList, logTargets);
        checkSelection(path, kFntList, fntTargets, kRawList, rawTargets);
        checkSelection(path, kLogList, logTargets, kFntList, fntTargets);
        ownedFnt = loadTable(f, "/fnt_control_matrix/block0_values", fntTargets, lists[6].texts, records);
        ownedLogNormals = loadTable(f, "/log_normals/block0_values", logTargets, lists[7].texts, records);
        fntControlMatrix = ownedFnt.get();
        logNormals = ownedLogNormals.get();
        // Comes after the rest, since it measures its matrices against the two tables and checks
        // the factors and variances read above.
        loadMatrices(f);
        f.close();
    } catch (const PanelStoreError& e) {
        // The library's own failures inside a file it opened are damage, whatever errno it left.
        throw std::runtime_error(err_fmt("%s: Panel of Normals file %s is corrupted: %s\n", "CNV", path, e.what()));
    }
}

void PanelOfNormals::loadMatrices(PanelOfNormalsFile& f) {
    const char* path = f.path.c_str();
    const int T = ownedLogNormals->rows;
    RowMajorMatrix pinv = loadMatrix(f, "/log_normals_pinv",
                                     "Failed to load target count inverse matrix from Panel of Normals input file.\n",
                                     ownedLogNormals->cols, T, "samples x panel targets");
    logNormalsPinv = std::make_unique<ColumnMajorMatrix>(pinv);
    RowMajorMatrix reduced =
        loadMatrix(f, "/reduced_pon", "Failed to load reduced target count matrix from Panel of Normals input file.\n",
                   0, T, "eigen-samples x panel targets");
    // K comes from this matrix and then binds the pseudo-inverse, so that the two can be
    // multiplied in checkReducedPanel.
    const int K = reduced.rows;
    // The stored [K, targets] rows read as the columns of the targets x K panel.
    reducedPon = std::make_unique<ColumnMajorMatrix>(T, K, reduced.data());
    RowMajorMatrix reducedPinv =
        loadMatrix(f, "/reduced_pon_pinv",
                   "Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n", K, T,
                   "like /reduced_pon");
    reducedPonPinv = std::make_unique<ColumnMajorMatrix>(reducedPinv);
    checkReducedPanel(path, *reducedPon, *reducedPonPinv);
    const std::vector<NamedInterval*>& fntTargets = ownedFnt->targets;
    // The message below finds a target by the index of its factor, so the counts have to agree
    // first.
    if (targetFactors.size() != fntTargets.size()) refuse(path, "/target_factors/values is not one per target");
    // A factor is the median share of a target's reads over the panel's samples.
    for (size_t i = 0; i < targetFactors.size(); ++i)
        if (!(std::isfinite(targetFactors[i]) && targetFactors[i] >= 0))
            refuse(path, "the factor of target " + describe(*fntTargets[i]) +
                             " in /target_factors/values is not a finite number of 0 or more");
    if (targetVariances.size() != static_cast<size_t>(T)) refuse(path, "/target_variances is not one per panel target");
    // The stored matrix is samples x targets, so its rows are the samples.
    sampleCount = logNormalsPinv->rows;
    targetCount = logNormalsPinv->cols;
    eigenSampleCount = reducedPonPinv->rows;
    // The singular values may be absent: the panel is still loaded, and -1 marks their count as
    // unknown.
    if (f.readDoubles("/log_normals_singular_values/block0_values", singularValues))
        singularValueCount = static_cast<int>(singularValues.size());
    else
        singularValueCount = -1;
}

void PanelOfNormals::checkContigs(const char* path, const std::vector<Contig>& contigs) const {
    std::map<std::string, uint32_t> lengths;
    for (const Contig& c : contigs) lengths.emplace(c.name, c.length);
    // Only the raw targets are walked: load has already shown that the factor and panel targets
    // are taken from them with the same coordinates. Starts are 0-based, so on a contig of 1000
    // bases 999 is the last one allowed.
    for (const NamedInterval* t : rawTargets) {
        const auto it = lengths.find(t->contig);
        if (it == lengths.end())
            refuse(path, "target " + describe(*t) + " of " + kRawList.group + " is on contig " + t->contig +
                             ", which the reference does not have");
        // The end is not held to the contig: padding may carry a target past the contig's end.
        if (t->start >= it->second)
            refuse(path, "target " + describe(*t) + " of " + kRawList.group + " starts past the end of contig " +
                             t->contig + " (" + std::to_string(it->second) + " bases)");
    }
}
