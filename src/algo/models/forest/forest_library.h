// Random forests of the model filters. OpenCV's ml module, which trains, stores and scores them,
// lives in the module morvatel_opencv.so, loaded on first use: OpenCV brings some twenty libraries
// with it (X11, GL, TBB, LAPACK...), and a run that never touches a forest must not load them.
//
// A forest is OpenCV's RTrees: a two-class classifier whose text is the YAML that OpenCV writes
// under the node "my_model". Its probability for a row is the share of trees voting for class 1.
// Feature values are single precision; a missing value (NaN) is encoded as OpenCV's missing value
// (TrainData::missingValue()) both when training and when scoring (encodeFeature), so that a
// missing value takes the same branch in every tree.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// OpenCV's TrainData::missingValue(): the value that stands for a missing feature.
constexpr float kForestMissingValue = FLT_MAX;

inline float encodeFeature(double v) { return std::isnan(v) ? kForestMissingValue : (float)v; }

// The learner's settings of one training call (one forest of `trees` trees).
struct ForestParams {
    int maxDepth = 15;
    int minSampleCount = 5;
    float regressionAccuracy = 0;
    int maxCategories = 10;
    bool calcVarImportance = true;
    int nactiveVars = 1;
    int trees = 1;
    float forestAccuracy = 0.0005f;
};

class Forest {
public:
    virtual ~Forest() = default;
    // Features the forest reads per row.
    virtual int varCount() const = 0;
    virtual int treeCount() const = 0;
    // The share of trees voting for class 1 on one row of varCount() encoded values. Read-only:
    // several threads score one forest at once.
    virtual float probability(const float* row) const = 0;
    // The probabilities of n rows of varCount() values each (row-major) into out[0..n): the values
    // probability() gives row by row, in one call of the library.
    virtual void probabilities(const float* rows, int n, float* out) const = 0;
};

// Training rows made ready once for many training calls (OpenCV's TrainData over the caller's
// matrix, which it does not copy): the caller keeps X and Y alive and unchanged while the set
// lives. Training only reads a set, so the trees of a forest train on one set at once.
class ForestTrainingSet {
public:
    virtual ~ForestTrainingSet() = default;
    virtual int rows() const = 0;
    virtual int cols() const = 0;
};

class ForestLibrary {
public:
    virtual ~ForestLibrary() = default;
    // The forest under "my_model" of a YAML text. Null, with *error set, when the text does not
    // parse or is not a two-class classifier of at least one tree.
    virtual std::unique_ptr<Forest> read(const std::string& text, std::string* error) = 0;
    // Trains one forest on rows x cols encoded values X (row-major) with labels Y (0 or 1), with
    // OpenCV's generator of the calling thread seeded with `seed`; *text receives its YAML under
    // "my_model". False, with *error set, on failure.
    virtual bool train(const ForestParams& params, const float* X, const float* Y, int rows, int cols, uint64_t seed,
                       std::string* text, std::string* error) = 0;
    // The set of rows x cols values X (row-major) with labels Y (0 or 1) for train() below; null,
    // with *error set, on failure.
    virtual std::unique_ptr<ForestTrainingSet> prepare(const float* X, const float* Y, int rows, int cols,
                                                       std::string* error) = 0;
    // Trains one forest on a prepared set: the same forest as train() on the set's X and Y with
    // the same seed. Safe to call from several threads on one set.
    virtual bool train(const ForestParams& params, const ForestTrainingSet& set, uint64_t seed, std::string* text,
                       std::string* error) = 0;
    // Joins forest texts into one forest: the first text's settings, every text's trees in order,
    // "ntrees" the tree total, "oob_error" the mean of the texts' errors and "var_importance" the
    // sum of the texts' vectors, each weighted by its tree count. False, *error set, on failure.
    virtual bool join(const std::vector<std::string>& texts, std::string* out, std::string* error) = 0;
};

// The library of the module, loaded the first time; std::runtime_error naming the module when it
// cannot be loaded.
ForestLibrary& forestLibrary();

// The forest texts joined (ForestLibrary::join); std::runtime_error on failure.
std::string joinForestTexts(const std::vector<std::string>& texts);
