/*
 * Wraps the library's C calls in owning objects and turns failed statuses into exceptions. Doubles
 * are narrowed to row-major floats, put into a matrix and given labels, weights and column types;
 * a booster then trains on it round by round. A booster can also be filled from a saved model and
 * used to predict, from a matrix or straight from rows in memory. Results that the library returns
 * by pointer are copied before a method returns, because that memory stays the library's.
 */
#include "algo/models/boosted/xgb_booster.h"

#include "algo/models/boosted/xgb_library.h"
#include "algo/models/boosted/xgb_model_binary.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>

// The message is fetched right after the failed call, before another library call can replace it.
void xgbCheck(int status, const char* step) {
    if (status != 0) throw std::runtime_error(std::string(step) + ": " + xgbLibrary().getLastError());
}

std::vector<float> xgbMatrixValues(const std::vector<double>& values) {
    std::vector<float> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // A finite double beyond float's range would become an infinity too.
        const double v = values[i];
        // 1e300 becomes FLT_MAX. NaN fails both comparisons and reaches the cast, which keeps it
        // NaN.
        if (v > FLT_MAX)
            out[i] = FLT_MAX;
        else if (v < -FLT_MAX)
            out[i] = -FLT_MAX;
        else
            out[i] = static_cast<float>(v);
    }
    return out;
}

XgbMatrix::XgbMatrix(const std::vector<float>& values, uint64_t rows, uint64_t cols) : rows_(rows), cols_(cols) {
    // The library gets a bare pointer and reads rows * cols floats from it, so a short vector
    // would be read past its end.
    if (values.size() != rows * cols)
        throw std::invalid_argument("xgboost matrix: " + std::to_string(values.size()) + " values for " +
                                    std::to_string(rows) + " rows of " + std::to_string(cols) + " columns");
    xgbCheck(xgbLibrary().matrixCreateFromMat(values.data(), rows, cols, NAN, &handle_), "creating a data matrix");
}

XgbMatrix::~XgbMatrix() {
    // The handle is still null if the object was never given one.
    if (handle_) xgbLibrary().matrixFree(handle_);
}

void XgbMatrix::setFloatInfo(const char* field, const std::vector<float>& values) {
    // Labels and weights both come through here, and each needs exactly one value per row.
    if (values.size() != rows_)
        throw std::invalid_argument(std::string("xgboost matrix: ") + std::to_string(values.size()) + " " + field +
                                    " values for " + std::to_string(rows_) + " rows");
    xgbCheck(xgbLibrary().matrixSetFloatInfo(handle_, field, values.data(), values.size()),
             (std::string("setting the ") + field + " values").c_str());
}

void XgbMatrix::setFeatureTypes(const std::vector<std::string>& types) {
    if (types.size() != cols_)
        throw std::invalid_argument("xgboost matrix: " + std::to_string(types.size()) + " column types for " +
                                    std::to_string(cols_) + " columns");
    // The pointers borrow the strings of `types`, which stay alive until the call returns.
    std::vector<const char*> ptrs;
    for (const std::string& t : types) ptrs.push_back(t.c_str());
    xgbCheck(xgbLibrary().matrixSetStrFeatureInfo(handle_, "feature_type", ptrs.data(), ptrs.size()),
             "setting the column types");
}

// The handles keep the order of `cached`. An empty list gives a booster without data, which is how
// the loaders below start.
XgbBooster::XgbBooster(const std::vector<const XgbMatrix*>& cached) {
    std::vector<void*> hs;
    for (const XgbMatrix* m : cached) hs.push_back(m->handle_);
    xgbCheck(xgbLibrary().boosterCreate(hs.data(), hs.size(), &handle_), "creating the booster");
}

XgbBooster XgbBooster::fromBuffer(const std::string& model) {
    XgbBooster b(std::vector<const XgbMatrix*>{});
    // If the load fails, the exception destroys b and frees its handle.
    xgbCheck(xgbLibrary().boosterLoadModelFromBuffer(b.handle_, model.data(), model.size()), "loading a model");
    return b;
}

XgbBooster XgbBooster::fromJsonModel(const std::string& text, int nthread) {
    std::string binary;
    try {
        // Only std::invalid_argument leads to the text fallback. The std::runtime_error for a
        // corrupt tree or a split beyond the model's features goes on to the caller; catching it
        // too would hand that same tree to the library as text.
        binary = xgbBinaryModel(text);
    } catch (const std::invalid_argument&) {
        binary.clear();
    }
    if (!binary.empty()) {
        XgbBooster b(std::vector<const XgbMatrix*>{});
        b.setParam("nthread", std::to_string(nthread));
        // The status is tested without xgbCheck because a refusal is no error yet: this booster is
        // dropped and the text is tried.
        if (xgbLibrary().boosterLoadModelFromBuffer(b.handle_, binary.data(), binary.size()) == 0) return b;
    }
    // A fresh booster, so that nothing of a refused load carries over.
    XgbBooster b(std::vector<const XgbMatrix*>{});
    b.setParam("nthread", std::to_string(nthread));
    xgbCheck(xgbLibrary().boosterLoadModelFromBuffer(b.handle_, text.data(), text.size()), "loading a model");
    return b;
}

XgbBooster::~XgbBooster() {
    // A moved-from booster has a null handle, so each handle is freed once.
    if (handle_) xgbLibrary().boosterFree(handle_);
}

void XgbBooster::setParam(const std::string& key, const std::string& value) {
    xgbCheck(xgbLibrary().boosterSetParam(handle_, key.c_str(), value.c_str()), ("setting the parameter " + key).c_str());
}

void XgbBooster::updateOneIter(int iteration, const XgbMatrix& train) {
    xgbCheck(xgbLibrary().boosterUpdateOneIter(handle_, iteration, train.handle_), "boosting a round");
}

std::string XgbBooster::evalOneIter(int iteration, const std::vector<const XgbMatrix*>& sets,
                                    const std::vector<std::string>& names) {
    // The library takes one count for both arrays, so they must be equally long.
    if (sets.size() != names.size()) throw std::invalid_argument("xgboost evaluation: one name per data set");
    std::vector<void*> hs;
    std::vector<const char*> ns;
    for (size_t i = 0; i < sets.size(); ++i) {
        hs.push_back(sets[i]->handle_);
        ns.push_back(names[i].c_str());
    }
    const char* line = nullptr;
    xgbCheck(xgbLibrary().boosterEvalOneIter(handle_, iteration, hs.data(), ns.data(), hs.size(), &line),
             "evaluating a round");
    // Copied into a string of its own; a null line gives an empty one.
    return line ? line : "";
}

XgbBooster XgbBooster::slice(int begin, int end) const {
    void* out = nullptr;
    // Step 1 keeps each round of the range. The new handle belongs to the returned booster, which
    // frees it apart from this one.
    xgbCheck(xgbLibrary().boosterSlice(handle_, begin, end, 1, &out), "keeping the best rounds");
    return XgbBooster(Adopt{}, out);
}

std::string XgbBooster::saveJson() const {
    uint64_t len = 0;
    const char* data = nullptr;
    xgbCheck(xgbLibrary().boosterSaveModelToBuffer(handle_, R"({"format":"json"})", &len, &data), "saving the model");
    // The library's buffer is reused by its next call: copy it now.
    return std::string(data, len);
}

std::vector<float> XgbBooster::predict(const XgbMatrix& m) const {
    const uint64_t* shape = nullptr;
    uint64_t dim = 0;
    const float* result = nullptr;
    xgbCheck(xgbLibrary().boosterPredictFromDMatrix(
                 handle_, m.handle_,
                 R"({"type":0,"training":false,"iteration_begin":0,"iteration_end":0,"strict_shape":false})", &shape,
                 &dim, &result),
             "predicting");
    // The result's length is the product of its shape: 10 rows by 3 classes give 30 floats. An
    // iteration range of 0 to 0 asks the library for all rounds.
    size_t n = 1;
    for (uint64_t i = 0; i < dim; ++i) n *= shape[i];
    return std::vector<float>(result, result + n);
}

std::vector<float> XgbBooster::predictRows(const std::vector<float>& values, uint64_t rows, uint64_t cols) const {
    // The array text below carries only an address and a shape, so the library could not notice a
    // vector that is too short.
    if (values.size() != rows * cols)
        throw std::invalid_argument("xgboost prediction: " + std::to_string(values.size()) + " values for " +
                                    std::to_string(rows) + " rows of " + std::to_string(cols) + " columns");
    // An empty vector may have a null address, so the library is not asked at all.
    if (rows == 0) return {};
    // The library's array interface: the address, read-only, and the shape of 32-bit floats.
    const std::string array = "{\"data\":[" + std::to_string(reinterpret_cast<uintptr_t>(values.data())) +
                              ",true],\"shape\":[" + std::to_string(rows) + "," + std::to_string(cols) +
                              "],\"typestr\":\"<f4\",\"version\":3}";
    const uint64_t* shape = nullptr;
    uint64_t dim = 0;
    const float* result = nullptr;
    // The null argument is the proxy matrix, which is not needed here. `values` must stay
    // unchanged until the call returns, since the library reads it in place.
    xgbCheck(xgbLibrary().boosterPredictFromDense(
                 handle_, array.c_str(),
                 R"({"type":0,"training":false,"iteration_begin":0,"iteration_end":0,"strict_shape":false,)"
                 R"("missing":NaN,"cache_id":0})",
                 nullptr, &shape, &dim, &result),
             "predicting");
    size_t n = 1;
    for (uint64_t i = 0; i < dim; ++i) n *= shape[i];
    return std::vector<float>(result, result + n);
}

std::unique_ptr<XgbMatrix> xgbRowMatrix(const std::vector<double>& values, uint64_t rows,
                                        const std::vector<int>& categorical) {
    // The column count is the length of `categorical`, so that vector needs an entry for numeric
    // columns too.
    auto m = std::make_unique<XgbMatrix>(xgbMatrixValues(values), rows, categorical.size());
    std::vector<std::string> types;
    for (int c : categorical) types.push_back(c ? "c" : "q");
    m->setFeatureTypes(types);
    return m;
}
