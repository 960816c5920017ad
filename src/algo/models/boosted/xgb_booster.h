// Owning wrappers over xgboost's C library: a data matrix and a booster, each freed with its
// handle. Every library call's status is checked; a failure throws std::runtime_error naming the
// step and the library's own message, so no caller can go on with a half-built model. The library
// lives in a module loaded by the first matrix or booster made (xgb_library.h); when it cannot be
// loaded, that construction throws std::runtime_error naming the module.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Throws std::runtime_error "<step>: <library message>" when status is not 0.
void xgbCheck(int status, const char* step);

// The row-major values of a matrix in the library's form: NaN stays (missing), and an infinity
// becomes the largest finite float of its sign, which the library accepts and orders the same.
std::vector<float> xgbMatrixValues(const std::vector<double>& values);

class XgbMatrix {
public:
    // rows x cols values, row-major, as xgbMatrixValues gives them; NaN is missing.
    XgbMatrix(const std::vector<float>& values, uint64_t rows, uint64_t cols);
    ~XgbMatrix();
    XgbMatrix(const XgbMatrix&) = delete;
    XgbMatrix& operator=(const XgbMatrix&) = delete;

    void setLabels(const std::vector<float>& labels) { setFloatInfo("label", labels); }
    void setWeights(const std::vector<float>& weights) { setFloatInfo("weight", weights); }
    // One type per column: "q" numeric, "c" categorical.
    void setFeatureTypes(const std::vector<std::string>& types);

    uint64_t rows() const { return rows_; }
    uint64_t cols() const { return cols_; }

private:
    void setFloatInfo(const char* field, const std::vector<float>& values);

    friend class XgbBooster;
    void* handle_ = nullptr;
    uint64_t rows_ = 0, cols_ = 0;
};

class XgbBooster {
public:
    // A booster that caches the given matrices (the training one first, then the evaluated ones).
    explicit XgbBooster(const std::vector<const XgbMatrix*>& cached);
    // A booster holding a saved model (JSON or the library's binary form).
    static XgbBooster fromBuffer(const std::string& model);
    // A booster holding xgboost's JSON model text, handed to the library in its binary form
    // (xgb_model_binary.h), which loads several times faster; text that the conversion does not
    // take, or whose binary form the library refuses, is loaded as it is, so that the library's
    // own message names the fault. `nthread` is set before the model is read.
    static XgbBooster fromJsonModel(const std::string& text, int nthread);
    ~XgbBooster();
    XgbBooster(XgbBooster&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    XgbBooster& operator=(XgbBooster&&) = delete;
    XgbBooster(const XgbBooster&) = delete;
    XgbBooster& operator=(const XgbBooster&) = delete;

    void setParam(const std::string& key, const std::string& value);
    // One boosting round on train (rounds count from 0).
    void updateOneIter(int iteration, const XgbMatrix& train);
    // The library's evaluation line of round `iteration` over the named matrices, e.g.
    // "[3]\ttrain-mlogloss:0.93\tvalid-mlogloss:1.01".
    std::string evalOneIter(int iteration, const std::vector<const XgbMatrix*>& sets,
                            const std::vector<std::string>& names);
    // A new booster holding rounds [begin, end) of this one.
    XgbBooster slice(int begin, int end) const;
    // The model as xgboost's JSON text, without a trailing NUL.
    std::string saveJson() const;
    // Predictions of every round for each row, row-major (rows x classes for multi:softprob).
    std::vector<float> predict(const XgbMatrix& m) const;
    // The same for `rows` rows of `cols` values (row-major, as xgbMatrixValues gives them), read
    // where they lie, without a data matrix. Several threads may call it at once on one booster
    // that nothing else changes meanwhile: the library keeps each thread's output apart.
    std::vector<float> predictRows(const std::vector<float>& values, uint64_t rows, uint64_t cols) const;

private:
    struct Adopt {};
    XgbBooster(Adopt, void* h) : handle_(h) {}
    void* handle_ = nullptr;
};

// The data matrix of `rows` rows of feature values (row-major doubles), as trained and as scored:
// NaN is missing, an infinity the largest float of its sign (xgbMatrixValues), and column i is
// categorical where categorical[i] is 1, numeric otherwise.
std::unique_ptr<XgbMatrix> xgbRowMatrix(const std::vector<double>& values, uint64_t rows,
                                        const std::vector<int>& categorical);
