#include "algo/cnv/panel_of_normals_file.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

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
    errno = 0;
    if (store->open(p, mode)) return;
    if (mode == PanelFileStore::CREATE) throw PanelStoreError(store->lastError());
    // Tell a file that cannot be read from one that is not a whole panel.
    const int err = errno;
    if (FILE* probe = std::fopen(p.c_str(), "rb")) {
        std::fclose(probe);
        throw std::invalid_argument(err_fmt("Failed to open Panel of Normals input file. Panel of Normals file %s is "
                                            "corrupted (not a whole HDF5 file).",
                                            p.c_str()));
    }
    throw std::invalid_argument(err_fmt("Failed to open Panel of Normals input file. %s: %s", p.c_str(),
                                        std::strerror(errno ? errno : err ? err : ENOENT)));
}

void PanelOfNormalsFile::close() {
    if (!store->close()) throw PanelStoreError(store->lastError());
}

bool PanelOfNormalsFile::exists(const char* p) {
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
    if (exists(dataset)) return;
    const uint64_t dims[1] = {n};
    if (!store->writeDoubles(dataset, values, dims, 1)) throw PanelStoreError(store->lastError());
}

void PanelOfNormalsFile::writeMatrix(const char* group, const char* dataset, const Matrix& m, bool transposed) {
    ensureGroup(group);
    if (exists(dataset)) return;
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
    writeDoubles("/num_target_cols", "/num_target_cols/values", &three, 1);
    std::vector<std::string> texts;
    texts.reserve(targets.size() * 3);
    for (const NamedInterval* t : targets) {
        texts.emplace_back(t->contig);
        texts.push_back(std::to_string(t->start + 1u));
        texts.push_back(std::to_string(t->end));
    }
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

bool PanelOfNormalsFile::readDoubles(const char* dataset, std::vector<double>& out) {
    std::vector<uint64_t> dims;
    return store->readDoubles(dataset, 1, dims, out);
}

bool PanelOfNormalsFile::readMatrix(const char* dataset, int& rows, int& cols, std::vector<double>& values) {
    std::vector<uint64_t> dims;
    if (store->readDoubles(dataset, 2, dims, values) && dims[0] <= 0x7fffffff && dims[1] <= 0x7fffffff) {
        rows = static_cast<int>(dims[0]);
        cols = static_cast<int>(dims[1]);
        return true;
    }
    values.clear();
    std::fprintf(stderr, "Dataset at %s is not found.\n", dataset);
    return false;
}

bool PanelOfNormalsFile::readStrings(const char* dataset, std::vector<std::string>& out) {
    if (store->readStrings(dataset, out)) return true;
    out.clear();
    std::fprintf(stderr, "Dataset at %s is not found.\n", dataset);
    return false;
}

namespace {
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
        errno = 0;
        PanelOfNormalsFile f;
        f.open(tmp, PanelFileStore::CREATE);
        const double v = version;
        f.writeDoubles("/version", "/version/values", &v, 1);
        f.writeTargetTriples("/targets", "/targets/block0_values", targetsOf(fntControlMatrix));
        f.writeTargetTriples("/raw_targets", "/raw_targets/block0_values", rawTargets);
        f.writeTargetTriples("/log_normals_targets", "/log_normals_targets/block0_values", targetsOf(logNormals));
        f.writeDoubles("/target_factors", "/target_factors/values", targetFactors.data(), targetFactors.size());
        f.writeDoubles("/target_variances", "/target_variances/block0_values", targetVariances.data(),
                       std::min(targetVariances.size(), static_cast<size_t>(targetCount)));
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
        f.close();
    } catch (const PanelStoreError& e) {
        const int err = errno;
        throw std::runtime_error(
            err_fmt("%s: Failed to write to file %s: %s\n", "CNV", path, err ? std::strerror(err) : e.what()));
    }
    commitFile(tmp, path);
}

namespace {
[[noreturn]] void refuse(const char* path, const char* why) {
    throw std::runtime_error(err_fmt("%s: Panel of Normals file %s is not usable: %s\n", "CNV", path, why));
}

// A dataset that could not be read: missing, or there but damaged.
[[noreturn]] void unreadable(PanelOfNormalsFile& f, const char* dataset, const char* message) {
    std::string text(message);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (f.store->exists(dataset) == 1)
        throw std::runtime_error(err_fmt("%s Panel of Normals file %s is corrupted: %s\n", text.c_str(),
                                         f.path.c_str(), f.store->lastError().c_str()));
    throw std::runtime_error(err_fmt("%s Panel of Normals file %s has no %s\n", text.c_str(), f.path.c_str(), dataset));
}

// Rebuilds target records from contig/start/end triples and names.
std::vector<NamedInterval*> buildTargets(const char* path, TargetRecords& records, const std::vector<std::string>& triples,
                                         const std::vector<std::string>& names) {
    if (triples.size() % 3 != 0) refuse(path, "a target table is not made of whole triples");
    const size_t n = triples.size() / 3;
    if (names.size() < n) refuse(path, "a target name list is shorter than its target table");
    std::vector<NamedInterval*> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        long long start = 0, end = 0;
        if (!readWholeInt(triples[3 * i + 1].c_str(), 1, 0xffffffffLL, &start) ||
            !readWholeInt(triples[3 * i + 2].c_str(), 0, 0xffffffffLL, &end))
            refuse(path, "a target start or end is not a 1-based position");
        out.push_back(records.add(triples[3 * i], (Locus)(start - 1), (Locus)end, names[i]));
    }
    return out;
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
        records = std::make_shared<TargetRecords>();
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
        const std::vector<NamedInterval*> fntTargets = buildTargets(path, *records, lists[3].texts, lists[0].texts);
        const std::vector<NamedInterval*> logTargets = buildTargets(path, *records, lists[5].texts, lists[2].texts);
        rawTargets = buildTargets(path, *records, lists[4].texts, lists[1].texts);
        auto names = [&](const std::vector<std::string>& texts) {
            std::vector<const char*> out;
            for (const auto& t : texts) out.push_back(records->addText(t));
            return out;
        };
        // A [samples, targets] matrix into a targets x samples table with its labels.
        auto table = [&](const char* dataset, const std::vector<NamedInterval*>& targets,
                         const std::vector<std::string>& samples) {
            int r = 0, c = 0;
            std::vector<double> values;
            if (!f.readMatrix(dataset, r, c, values))
                unreadable(f, dataset, "Failed to load target normalized count from Panel of Normals input file.\n");
            if (static_cast<size_t>(r) != samples.size() || static_cast<size_t>(c) != targets.size())
                refuse(path, "a matrix is not sized like its sample and target lists");
            RowMajorMatrix transposed(c, r);
            for (int s = 0; s < r; ++s)
                for (int t = 0; t < c; ++t) transposed.set(t, s, values[static_cast<size_t>(s) * c + t]);
            auto m = std::make_unique<TargetWeightMatrix>(transposed);
            m->sampleNames = names(samples);
            m->targets = targets;
            m->records = records;
            return m;
        };
        ownedFnt = table("/fnt_control_matrix/block0_values", fntTargets, lists[6].texts);
        ownedLogNormals = table("/log_normals/block0_values", logTargets, lists[7].texts);
        fntControlMatrix = ownedFnt.get();
        logNormals = ownedLogNormals.get();
        const int T = ownedLogNormals->rows;
        int r = 0, c = 0;
        std::vector<double> values;
        if (!f.readMatrix("/log_normals_pinv/block0_values", r, c, values))
            unreadable(f, "/log_normals_pinv/block0_values",
                       "Failed to load target count inverse matrix from Panel of Normals input file.\n");
        if (r != ownedLogNormals->cols || c != T) refuse(path, "/log_normals_pinv is not sized samples x panel targets");
        logNormalsPinv = std::make_unique<ColumnMajorMatrix>(RowMajorMatrix(r, c, std::move(values)));
        if (!f.readMatrix("/reduced_pon/block0_values", r, c, values))
            unreadable(f, "/reduced_pon/block0_values",
                       "Failed to load reduced target count matrix from Panel of Normals input file.\n");
        if (c != T || r < 1) refuse(path, "/reduced_pon is not sized eigen-samples x panel targets");
        const int K = r;
        reducedPon = std::make_unique<ColumnMajorMatrix>(c, r, std::move(values));
        if (!f.readMatrix("/reduced_pon_pinv/block0_values", r, c, values))
            unreadable(f, "/reduced_pon_pinv/block0_values",
                       "Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n");
        if (r != K || c != T) refuse(path, "/reduced_pon_pinv is not sized like /reduced_pon");
        reducedPonPinv = std::make_unique<ColumnMajorMatrix>(RowMajorMatrix(r, c, std::move(values)));
        if (targetFactors.size() != fntTargets.size()) refuse(path, "/target_factors/values is not one per target");
        if (targetVariances.size() != static_cast<size_t>(T))
            refuse(path, "/target_variances is not one per panel target");
        sampleCount = logNormalsPinv->rows;
        targetCount = logNormalsPinv->cols;
        eigenSampleCount = reducedPonPinv->rows;
        if (f.readDoubles("/log_normals_singular_values/block0_values", singularValues))
            singularValueCount = static_cast<int>(singularValues.size());
        else
            singularValueCount = -1;
        f.close();
    } catch (const PanelStoreError& e) {
        // The library's own failures inside a file it opened are damage, whatever errno it left.
        throw std::runtime_error(err_fmt("%s: Panel of Normals file %s is corrupted: %s\n", "CNV", path, e.what()));
    }
}
